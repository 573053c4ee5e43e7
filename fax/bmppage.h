// bmppage.h - fax page images: the 32-bit page record and its operations.
//
// Every fax conversion works on BmpPage records: 32-bit pixels (blue in the
// lowest byte, then green, red, alpha), stored bottom-up, at most 32768 per
// side. White is 0xFFFFFFFF, the black of decoded fax lines 0xFF000000.
// Readers allocate arrays of pages; the caller frees each with BmpFree and
// then the array with free(). A page belongs to one thread.
//
// BmpFitPage brings a page to the fax size (1728 x 2338) by dropping white
// bottom rows or scaling, then centring; BmpToFaxPage makes it pure black
// and white. Drawing on a page goes through its drawing context (raster.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct BmpDC;

struct BmpPage {
  BmpDC* dc;         // drawing context, made on demand by BmpCreateDC
  void* section;     // reserved: pixel memory is always owned by `pixels`
  uint32_t* pixels;  // width x height words, bottom-up
  int32_t width;
  int32_t height;
  uint32_t kind;     // 0 black and white, 1 grey, 2 colour, 3 colour with alpha
  char* text;        // page description (TIFF ImageDescription), owned
};

enum : int32_t { BMP_MAX_SIDE = 32768 };
// Pixel cap per page (1 GiB of pixels); larger requests are refused before
// any allocation so that hostile sizes cannot ask for gigabytes.
constexpr size_t BMP_MAX_PIXELS = size_t{1} << 28;

constexpr uint32_t BMP_WHITE = 0xFFFFFFFFu;
constexpr uint32_t BMP_BLACK = 0xFF000000u;

// How a page's drawing context is deleted: handed in by the drawing layer
// (raster.h) before it makes the first one, and called wherever a page
// drops its context (freed, resized, replaced). A page never has a context
// before that, so the page code needs nothing else of the drawing layer.
void BmpSetDCDeleter(void (*deleteDC)(BmpDC* dc));

int BmpInitPage(BmpPage* page, int width, int height, uint32_t value);
// BmpInitPage without the fill: for callers that then write every pixel.
int BmpInitPageUnfilled(BmpPage* page, int width, int height);
BmpPage* BmpInit(int width, int height, uint32_t value);
void BmpFree(BmpPage* page);
void BmpDestroy(BmpPage* page);
// Frees `count` pages and the array (malloc'd) that holds them.
void BmpFreeArray(BmpPage* pages, int count);
// Row y counted from the top, or null.
uint32_t* BmpRow(BmpPage* page, int y);
const uint32_t* BmpRow(const BmpPage* page, int y);

// Gives the page room for width x height pixels (no fill), keeping its
// buffer of *capacity pixels when that is large enough; 1/0 (refused or out
// of memory: the page keeps its buffer).
int BmpReservePage(BmpPage* page, size_t* capacity, int width, int height);

void BmpFitPage(BmpPage* page, int w, int h);
// BmpFitPage for a page read into a kept buffer (*capacity pixels): where a
// new bitmap is needed it is made in spare's buffer, which then trades
// places with the page's, so that pages in turn reuse the same two buffers.
void BmpFitPageSpare(BmpPage* page, size_t* capacity, int w, int h, BmpPage* spare, size_t* spareCapacity);
int BmpShrink(BmpPage* page, int newWidth, int newHeight);
void BmpToFaxPage(BmpPage* page);
// BmpToFaxPage's rule for one pixel of a row: its grey less the error
// carried along the row from the pixel before (0 at the row's start) makes
// it white (0x00FFFFFF is returned) or black (0), and the error moves on.
inline uint32_t BmpFaxColour(uint32_t red, uint32_t green, uint32_t blue, int* error) {
  const int v = static_cast<int>((77 * red + 153 * green + 26 * blue) / 256) - *error;
  const uint32_t white = 0u - static_cast<uint32_t>(v >= 128);
  *error = static_cast<int>(white & 255u) - v;
  return white & 0x00FFFFFFu;
}
int BmpColorKind(const BmpPage* page);
int BmpKindBits(int kind);

void BmpFill(BmpPage* page, uint32_t value);
uint32_t BmpGetPixel(const BmpPage* page, int x, int y);
void BmpSetPixel(BmpPage* page, int x, int y, uint32_t value);
// Number of white rows at the bottom (all rows of an all-white page).
int BmpBlankBottomRows(const BmpPage* page);
void BmpSwapRedBlue(BmpPage* page);
uint32_t BmpGrayOfColour(uint32_t pixel);
// Sets the page description (copied; null clears it). 1/0.
int BmpSetText(BmpPage* page, const char* text);
