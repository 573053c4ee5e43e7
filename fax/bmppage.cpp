// bmppage.cpp - the page record, fitting to the fax size, shrinking, black
// and white conversion and colour classification.
//
// Size arithmetic is done in size_t and capped (BMP_MAX_PIXELS) before any
// allocation: page sizes come from outside files (TIFF, SFF, PNG).
#include "fax/bmppage.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/log.h"

// Set by the drawing layer before any page has a drawing context.
static std::atomic<void (*)(BmpDC*)> gDeleteDC{nullptr};

void BmpSetDCDeleter(void (*deleteDC)(BmpDC* dc)) { gDeleteDC.store(deleteDC, std::memory_order_release); }

static void DropDC(BmpPage* page) {
  if (page->dc) gDeleteDC.load(std::memory_order_acquire)(page->dc);
  page->dc = nullptr;
}

static bool PixelCount(int width, int height, size_t* count) {
  if (width <= 0 || height <= 0) return false;
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (n > BMP_MAX_PIXELS) return false;
  *count = n;
  return true;
}

static void FillWords(uint32_t* p, size_t n, uint32_t value) {
  if (value == 0 || value == 0xFFFFFFFFu) {
    memset(p, static_cast<int>(value & 0xFF), n * 4);
    return;
  }
  for (size_t i = 0; i < n; ++i) p[i] = value;
}

// The page's pixels allocated; filled with `value` when fill is set.
static int AllocPage(BmpPage* page, int width, int height, bool fill, uint32_t value) {
  if (!page) return 0;
  memset(page, 0, sizeof *page);
  if (width <= 0 || height <= 0) return 0;
  if (width > BMP_MAX_SIDE) width = BMP_MAX_SIDE;
  if (height > BMP_MAX_SIDE) height = BMP_MAX_SIDE;
  size_t n;
  if (!PixelCount(width, height, &n)) {
    LogWrite("BmpInit: page of %d x %d pixels refused (too large)", width, height);
    return 0;
  }
  auto* p = static_cast<uint32_t*>(malloc(n * 4));
  if (!p) {
    LogWrite("BmpInit: out of memory error");
    return 0;
  }
  if (fill) FillWords(p, n, value);
  page->pixels = p;
  page->width = width;
  page->height = height;
  return 1;
}

int BmpInitPage(BmpPage* page, int width, int height, uint32_t value) {
  return AllocPage(page, width, height, true, value);
}

int BmpInitPageUnfilled(BmpPage* page, int width, int height) {
  return AllocPage(page, width, height, false, 0);
}

BmpPage* BmpInit(int width, int height, uint32_t value) {
  auto* page = static_cast<BmpPage*>(calloc(1, sizeof(BmpPage)));
  if (!page) {
    LogWrite("BmpInit: out of memory error");
    return nullptr;
  }
  if (!BmpInitPage(page, width, height, value)) {
    free(page);
    return nullptr;
  }
  return page;
}

void BmpFree(BmpPage* page) {
  if (!page) return;
  DropDC(page);
  page->section = nullptr;
  free(page->pixels);
  page->pixels = nullptr;
  free(page->text);
  page->text = nullptr;
}

void BmpDestroy(BmpPage* page) {
  if (!page) return;
  BmpFree(page);
  free(page);
}

void BmpFreeArray(BmpPage* pages, int count) {
  if (!pages) return;
  for (int i = 0; i < count; ++i) BmpFree(&pages[i]);
  free(pages);
}

uint32_t* BmpRow(BmpPage* page, int y) {
  if (!page || !page->pixels || y < 0 || y >= page->height) return nullptr;
  return page->pixels + static_cast<size_t>(page->height - 1 - y) * static_cast<size_t>(page->width);
}

const uint32_t* BmpRow(const BmpPage* page, int y) {
  return BmpRow(const_cast<BmpPage*>(page), y);
}

int BmpSetText(BmpPage* page, const char* text) {
  if (!page) return 0;
  free(page->text);
  page->text = nullptr;
  if (!text) return 1;
  page->text = strdup(text);
  return page->text != nullptr;
}

static inline bool IsWhite(uint32_t px) {
  return (px & 0xFF) >= 248 && ((px >> 8) & 0xFF) >= 248 && ((px >> 16) & 0xFF) >= 248;
}

int BmpBlankBottomRows(const BmpPage* page) {
  if (!page || !page->pixels) return 0;
  int rows = 0;
  for (int y = page->height - 1; y >= 0; --y) {
    const uint32_t* row = BmpRow(page, y);
    for (int x = 0; x < page->width; ++x) {
      if (!IsWhite(row[x])) return rows;
    }
    ++rows;
  }
  return rows;
}

int BmpReservePage(BmpPage* page, size_t* capacity, int width, int height) {
  if (!page || !capacity) return 0;
  size_t n;
  if (width <= 0 || height <= 0 || width > BMP_MAX_SIDE || height > BMP_MAX_SIDE || !PixelCount(width, height, &n)) {
    LogWrite("BmpInit: page of %d x %d pixels refused (too large)", width, height);
    return 0;
  }
  if (n > *capacity || !page->pixels) {
    auto* p = static_cast<uint32_t*>(malloc(n * 4));
    if (!p) {
      LogWrite("BmpInit: out of memory error");
      return 0;
    }
    free(page->pixels);
    page->pixels = p;
    *capacity = n;
  }
  DropDC(page);
  page->width = width;
  page->height = height;
  return 1;
}

// Copies a content block of cw x ch pixels, whose top row lies at stored row
// `topStored` of `src` (rows going down towards stored row 0), centred into
// a new white W x H bitmap that replaces the page's pixels. Only the
// margins around the content are filled white. With a spare (and the
// capacities), the bitmap is made in the spare's buffer and the two
// buffers trade places.
static void PlaceContent(BmpPage* page, int W, int H, int cw, int ch, int topStored, BmpPage* spare = nullptr,
                         size_t* capacity = nullptr, size_t* spareCapacity = nullptr) {
  BmpPage fresh;
  if (spare) {
    if (!BmpReservePage(spare, spareCapacity, W, H)) return;
    fresh = *spare;
  } else if (!BmpInitPageUnfilled(&fresh, W, H)) {
    return;  // page keeps its content
  }
  if (cw > W) cw = W;
  if (ch > H) ch = H;
  int left = (W - cw) / 2;
  int top = (H - ch) / 2;
  // Rows are stored bottom-up: the rows below the content come first.
  const size_t below = static_cast<size_t>(H - top - ch) * W, above = static_cast<size_t>(top) * W;
  FillWords(fresh.pixels, below, BMP_WHITE);
  FillWords(fresh.pixels + static_cast<size_t>(H - top) * W, above, BMP_WHITE);
  for (int y = 0; y < ch; ++y) {
    const uint32_t* from = page->pixels + static_cast<size_t>(topStored - y) * page->width;
    uint32_t* to = BmpRow(&fresh, top + y);
    FillWords(to, static_cast<size_t>(left), BMP_WHITE);
    memcpy(to + left, from, static_cast<size_t>(cw) * 4);
    FillWords(to + left + cw, static_cast<size_t>(W - left - cw), BMP_WHITE);
  }
  DropDC(page);
  page->section = nullptr;
  if (spare) {
    spare->pixels = page->pixels;
    const size_t held = *capacity;
    *capacity = *spareCapacity;
    *spareCapacity = held;
  } else {
    free(page->pixels);
  }
  page->pixels = fresh.pixels;
  page->width = W;
  page->height = H;
}

static void FitPage(BmpPage* page, int W, int H, BmpPage* spare, size_t* capacity, size_t* spareCapacity) {
  if (!page || !page->pixels || W <= 0 || H <= 0) return;
  if (page->width == W && page->height == H) return;
  bool scale = false;
  if (page->width > W) {
    scale = true;
  } else if (page->height > H) {
    int blank = BmpBlankBottomRows(page);
    if (blank >= page->height - H) {
      // The rows below H are white: keep the top H rows unscaled.
      PlaceContent(page, W, H, page->width, H, page->height - 1, spare, capacity, spareCapacity);
      return;
    }
    scale = true;
  }
  if (!scale) {
    PlaceContent(page, W, H, page->width, page->height, page->height - 1, spare, capacity, spareCapacity);
    return;
  }
  double f = static_cast<double>(W) / page->width;
  double fh = static_cast<double>(H) / page->height;
  if (fh < f) f = fh;
  int nw = static_cast<int>(page->width * f);
  int nh = static_cast<int>(page->height * f);
  if (nw < 1) nw = 1;
  if (nh < 1) nh = 1;
  if (!BmpShrink(page, nw, nh)) return;
  page->kind = page->kind <= 1 ? 1 : 2;
  // The shrunk content lies in the first nw pixels of the first nh stored
  // rows; its top row is stored row nh - 1.
  PlaceContent(page, W, H, nw, nh, nh - 1, spare, capacity, spareCapacity);
}

void BmpFitPage(BmpPage* page, int W, int H) { FitPage(page, W, H, nullptr, nullptr, nullptr); }

void BmpFitPageSpare(BmpPage* page, size_t* capacity, int W, int H, BmpPage* spare, size_t* spareCapacity) {
  if (!capacity || !spare || !spareCapacity) return BmpFitPage(page, W, H);
  FitPage(page, W, H, spare, capacity, spareCapacity);
}

static inline void AddPixel(uint32_t px, uint32_t* sum) {
  sum[0] += px & 0xFF;
  sum[1] += (px >> 8) & 0xFF;
  sum[2] += (px >> 16) & 0xFF;
}

static inline void PutMean(uint32_t* dst, const uint32_t* sum, uint32_t n) {
  uint32_t v = (sum[0] / n) | ((sum[1] / n) << 8) | ((sum[2] / n) << 16);
  *dst = (*dst & 0xFF000000u) | v;
}

int BmpShrink(BmpPage* page, int nw, int nh) {
  if (!page || !page->pixels || nw <= 0 || nh <= 0) return 0;
  if (nw > page->width || nh > page->height) return 0;
  const int width = page->width, height = page->height;
  // Horizontal pass, row by row, in place (an output pixel never lies to the
  // right of the source pixel just read).
  const uint32_t hstep = static_cast<uint32_t>(((static_cast<uint64_t>(nw) + 1) * 1024) / width);
  for (int r = 0; r < height; ++r) {
    uint32_t* row = page->pixels + static_cast<size_t>(r) * width;
    uint32_t sum[3] = {0, 0, 0};
    uint32_t n = 0, acc = 0;
    int out = 0;
    for (int x = 0; x < width - 1; ++x) {
      AddPixel(row[x], sum);
      ++n;
      acc += hstep;
      if (acc >= 1024) {
        PutMean(&row[out++], sum, n);
        sum[0] = sum[1] = sum[2] = 0;
        n = 0;
        acc -= 1024;
      }
    }
    if (n > 0) {
      PutMean(&row[out], sum, n);
    } else {
      row[out] = (row[out] & 0xFF000000u) | (row[width - 1] & 0x00FFFFFFu);
    }
  }
  // Vertical pass over the first nw columns, in stored order.
  const uint32_t vstep = static_cast<uint32_t>(((static_cast<uint64_t>(nh) + 1) * 1024) / height);
  uint32_t* sums = static_cast<uint32_t*>(calloc(static_cast<size_t>(nw) * 3, sizeof(uint32_t)));
  if (!sums) {
    LogWrite("BmpInit: out of memory error");
    return 0;
  }
  uint32_t n = 0, acc = 0;
  int out = 0;
  for (int r = 0; r < height; ++r) {
    const uint32_t* row = page->pixels + static_cast<size_t>(r) * width;
    for (int x = 0; x < nw; ++x) AddPixel(row[x], sums + 3 * x);
    ++n;
    acc += vstep;
    if (acc >= 1024 || r == height - 1) {
      uint32_t* dst = page->pixels + static_cast<size_t>(out) * width;
      for (int x = 0; x < nw; ++x) PutMean(&dst[x], sums + 3 * x, n);
      memset(sums, 0, static_cast<size_t>(nw) * 3 * sizeof(uint32_t));
      ++out;
      n = 0;
      if (acc >= 1024) acc -= 1024;
    }
  }
  free(sums);
  return 1;
}

// One row of BmpToFaxPage; rows are made black and white each on its own.
static void BmpToFaxRow(uint32_t* row, int w) {
#if defined(__SSE2__)
  const __m128i colourBits = _mm_set1_epi32(0x00FFFFFF), zero = _mm_setzero_si128();
#endif
  int e = 0;
  for (int x = 0; x < w;) {
    // The error stays within -127..127, so a pure white pixel (grey 255)
    // stays white and a pure black one stays black, both leaving the error
    // as it was: blocks of eight with nothing else (most of a page) are
    // passed over.
    int end = w;
#if defined(__SSE2__)
    if (x + 8 <= w) {
      const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), colourBits);
      const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 4)), colourBits);
      const __m128i plain = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi32(a, colourBits), _mm_cmpeq_epi32(a, zero)),
                                          _mm_or_si128(_mm_cmpeq_epi32(b, colourBits), _mm_cmpeq_epi32(b, zero)));
      if (_mm_movemask_epi8(plain) == 0xFFFF) {
        x += 8;
        continue;
      }
      end = x + 8;
    }
#endif
    // Without branches: white and black pixels come out of the arithmetic
    // as they were, with the error unchanged (grey 255 less an error of at
    // most 127 stays at 128 or more, grey 0 stays below).
    for (; x < end; ++x) {
      const uint32_t px = row[x];
      row[x] = (px & 0xFF000000u) | BmpFaxColour((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF, &e);
    }
  }
}

void BmpToFaxPage(BmpPage* page) {
  if (!page || !page->pixels) return;
  for (int y = 0; y < page->height; ++y) BmpToFaxRow(BmpRow(page, y), page->width);
}

int BmpColorKind(const BmpPage* page) {
  if (!page || !page->pixels) return 0;
  size_t n = static_cast<size_t>(page->width) * page->height;
  bool grey = false;
  for (size_t i = 0; i < n; ++i) {
    uint32_t px = page->pixels[i];
    uint32_t b = px & 0xFF, g = (px >> 8) & 0xFF, r = (px >> 16) & 0xFF;
    if (b != g || g != r) return 2;
    if (b >= 5 && b <= 250) grey = true;
  }
  return grey ? 1 : 0;
}

int BmpKindBits(int kind) {
  switch (kind) {
    case 1: return 8;
    case 2: return 24;
    case 3: return 32;
    default: return 1;
  }
}

void BmpFill(BmpPage* page, uint32_t value) {
  if (!page || !page->pixels) return;
  FillWords(page->pixels, static_cast<size_t>(page->width) * page->height, value);
}

uint32_t BmpGetPixel(const BmpPage* page, int x, int y) {
  const uint32_t* row = BmpRow(page, y);
  if (!row || x < 0 || x >= page->width) return 0;
  return row[x];
}

void BmpSetPixel(BmpPage* page, int x, int y, uint32_t value) {
  uint32_t* row = BmpRow(page, y);
  if (!row || x < 0 || x >= page->width) return;
  row[x] = value;
}

void BmpSwapRedBlue(BmpPage* page) {
  if (!page || !page->pixels) return;
  size_t n = static_cast<size_t>(page->width) * page->height;
  for (size_t i = 0; i < n; ++i) {
    uint32_t px = page->pixels[i];
    page->pixels[i] = (px & 0xFF00FF00u) | ((px >> 16) & 0xFF) | ((px & 0xFF) << 16);
  }
}

uint32_t BmpGrayOfColour(uint32_t px) {
  return (((px >> 16) & 0xFF) + ((px >> 8) & 0xFF) + (px & 0xFF)) / 3;
}
