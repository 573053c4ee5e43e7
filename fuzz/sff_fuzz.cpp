// sff_fuzz.cpp - SFF documents and modified-Huffman lines from outside.
//
// SFF arrives from the line, so the decoder must stay inside its buffers
// for any bytes. Beyond that, every page it makes must survive a round
// trip: coded again with SffWrite and decoded, the first 1728 columns (all
// a fax line holds) come back pixel for pixel.
#include <cstdlib>
#include <cstring>

#include "fax/bmppage.h"
#include "fax/sff.h"
#include "fuzz/fuzzsupport.h"

namespace {

// Small caps keep one run fast: a decoded page is at least 1728 x 2292.
constexpr int kMaxPages = 3;
constexpr size_t kMaxPixels = size_t{3} * 1728 * 2452;

void CheckRoundTrip(const BmpPage* pages, int count) {
  size_t length = 0;
  uint8_t* coded = SffWrite(pages, count, &length);
  FuzzCheck(coded != nullptr);
  BmpPage* again = nullptr;
  int n = SffDecodeCapped(&again, coded, length, kMaxPages, kMaxPixels);
  FuzzCheck(n == count);
  for (int i = 0; i < count; ++i) {
    const BmpPage& a = pages[i];
    const BmpPage& b = again[i];
    FuzzCheck(b.width == 1728);
    int rows = a.height < b.height ? a.height : b.height;
    int cols = a.width < 1728 ? a.width : 1728;
    for (int y = 0; y < rows; ++y) {
      const uint32_t* ra = BmpRow(&a, y);
      const uint32_t* rb = BmpRow(&b, y);
      for (int x = 0; x < cols; ++x) FuzzCheck((ra[x] & 0xFFFFFF) == (rb[x] & 0xFFFFFF));
    }
    // rows the first page did not have are white in the second
    for (int y = rows; y < b.height; ++y) {
      const uint32_t* rb = BmpRow(&b, y);
      for (int x = 0; x < 1728; ++x) FuzzCheck(rb[x] == BMP_WHITE);
    }
  }
  BmpFreeArray(again, n);
  free(coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRoot();
  // The whole document.
  BmpPage* pages = nullptr;
  int n = SffDecodeCapped(&pages, data, size, kMaxPages, kMaxPixels);
  FuzzCheck(n >= -1 && n <= kMaxPages);
  FuzzCheck((n > 0) == (pages != nullptr));
  if (n > 0) {
    CheckRoundTrip(pages, n);
    BmpFreeArray(pages, n);
  }

  // The same bytes as the line records of one page: counted, then drawn on
  // a page far narrower than a fax line, doubled and not.
  int lines = 0;
  size_t end = SffDecodeLines(nullptr, data, size, &lines, 0);
  FuzzCheck(end <= size && lines >= 0);
  BmpPage narrow;
  FuzzCheck(BmpInitPage(&narrow, 40, 8, BMP_WHITE));
  int drawn = 0;
  FuzzCheck(SffDecodeLines(&narrow, data, size, &drawn, 1) == end && drawn == lines);
  // one line straight from the bytes
  FaxMhDecodeRow(&narrow, 3, data, size, 0);
  BmpFree(&narrow);
  return 0;
}
