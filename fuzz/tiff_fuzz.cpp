// tiff_fuzz.cpp - TIFF documents handed over in memory.
//
// Fax documents come in as TIFF from mail and the web interface; the
// reader must refuse or read any bytes without touching memory it does not
// own, and every page it returns is fitted to the fax size.
#include "fax/bmppage.h"
#include "fax/tiffpages.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRoot();
  BmpPage* pages = nullptr;
  // at most two pages: the reader's loop over directories is what matters
  int n = TiffParseBuffer(&pages, data, size, 1, 2);
  FuzzCheck(n >= 0 && n <= 2);
  FuzzCheck((n > 0) == (pages != nullptr));
  for (int i = 0; i < n; ++i) {
    FuzzCheck(pages[i].width == 1728 && pages[i].height == 2338);
  }
  if (n > 0) BmpFreeArray(pages, n);
  // a later page only
  n = TiffParseBuffer(&pages, data, size, 2, 1);
  FuzzCheck(n >= 0 && n <= 1);
  if (n > 0) BmpFreeArray(pages, n);
  return 0;
}
