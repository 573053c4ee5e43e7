// sff_fuzz.cpp - SFF documents and modified-Huffman lines from outside.
//
// SFF arrives from the line, so the decoder must stay inside its buffers
// for any bytes. Beyond that, every page it makes must survive a round
// trip: coded again with SffWrite and decoded, the first 1728 columns (all
// a fax line holds) come back pixel for pixel.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fax/bmppage.h"
#include "fax/sff.h"
#include "fuzz/fuzzsupport.h"

namespace {

// Small caps keep one run fast: a decoded page is 1728 x 2292 to
// 2432 x 3450 pixels, so the pixel cap lets one page of any size through
// and cuts the document after the first or second page.
constexpr int kMaxPages = 2;
constexpr size_t kMaxPixels = size_t{2432} * 3450;

// The rows of a decoded page down to its last black pixel, cut to the
// 1728 columns a fax line holds: coding the white rest again would only
// slow the fuzzer down.
BmpPage Inked(const BmpPage& page) {
  const std::vector<uint32_t> white(1728, BMP_WHITE);
  const size_t bytes = sizeof(uint32_t) * 1728;
  int rows = page.height;
  while (rows > 1 && memcmp(BmpRow(&page, rows - 1), white.data(), bytes) == 0) --rows;
  BmpPage out;
  FuzzCheck(BmpInitPage(&out, 1728, rows, BMP_WHITE));
  for (int y = 0; y < rows; ++y) memcpy(BmpRow(&out, y), BmpRow(&page, y), bytes);
  return out;
}

void CheckRoundTrip(const BmpPage* pages, int count) {
  std::vector<BmpPage> inked;
  for (int i = 0; i < count; ++i) {
    FuzzCheck(pages[i].width >= 1728);
    inked.push_back(Inked(pages[i]));
  }
  size_t length = 0;
  uint8_t* coded = SffWrite(inked.data(), count, &length);
  FuzzCheck(coded != nullptr);
  BmpPage* again = nullptr;
  int n = SffDecodeCapped(&again, coded, length, count, SFF_MAX_PIXELS);
  FuzzCheck(n == count);
  const std::vector<uint32_t> white(1728, BMP_WHITE);
  const size_t bytes = sizeof(uint32_t) * 1728;
  for (int i = 0; i < count; ++i) {
    // decoded pixels are exactly white or black: rows compare as bytes,
    // and every row below the inked ones is white on both pages
    const BmpPage& a = pages[i];
    const BmpPage& b = again[i];
    // (the reader keeps at most 2452 lines of a 1728-pixel page, while a
    // wider page may have up to 3450: those are cut on the way back)
    FuzzCheck(b.width == 1728 && b.height >= std::min(inked[i].height, 2452));
    for (int y = 0; y < b.height; ++y) {
      const uint32_t* want = y < a.height ? BmpRow(&a, y) : white.data();
      FuzzCheck(memcmp(BmpRow(&b, y), want, bytes) == 0);
    }
    BmpFree(&inked[i]);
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
