// tiffpages.cpp - TIFF writers and readers over libtiff.
//
// Every file is opened with its own error and warning handlers
// (TIFFOpenOptions): writers keep libtiff quiet, readers log errors through
// TiffErrorHandler. Writers work on a temporary file that replaces the
// destination only when every page was written. Readers refuse images whose
// size would overflow or exceed the page cap before allocating anything.
#include "fax/tiffpages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tiffio.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/log.h"
#include "fax/faxfile.h"
#include "fax/faxversion.h"
#include "fax/pdfwrite.h"

namespace {

int QuietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

int LogHandler(TIFF*, void*, const char* module, const char* format, va_list args) {
  TiffErrorHandler(module, format, args);
  return 1;
}

struct Options {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  Options(bool logErrors) {
    if (!opts) return;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, logErrors ? LogHandler : QuietHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, QuietHandler, nullptr);
    // A few hundred bytes of header may claim strips of gigabytes; no
    // buffer of libtiff needs more than the largest page we accept.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(BMP_MAX_PIXELS * 4));
  }
  ~Options() {
    if (opts) TIFFOpenOptionsFree(opts);
  }
};

bool CopyInto(const char* from, int toFd) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == ENOENT;  // appending to a missing file makes it
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while ((n = read(in, buf, sizeof buf)) > 0) {
    if (write(toFd, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  if (n < 0) ok = false;
  close(in);
  return ok && lseek(toFd, 0, SEEK_SET) == 0;
}

bool WritePage(TIFF* tif, const BmpPage* page, int index, int count, int level, const char* software) {
  const int kind = page->kind <= 3 ? static_cast<int>(page->kind) : 0;
  const uint32_t w = static_cast<uint32_t>(page->width), h = static_cast<uint32_t>(page->height);
  const uint16_t spp = kind == 0 || kind == 1 ? 1 : kind == 2 ? 3 : 4;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind == 0 ? 1 : 8) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  if (kind == 0) {
    ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
         TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NORTC) && TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
  } else {
    ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
         TIFFSetField(tif, TIFFTAG_ZIPQUALITY, level) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (spp == 4) {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      ok = ok && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
  }
  const float res = static_cast<float>(page->width * 200.0 / 1728.0);
  ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
       TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu) &&
       TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
       TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB) && TIFFSetField(tif, TIFFTAG_SOFTWARE, software) &&
       TIFFSetField(tif, TIFFTAG_XRESOLUTION, res) && TIFFSetField(tif, TIFFTAG_YRESOLUTION, res) &&
       TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
       TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
       TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index), static_cast<uint16_t>(count));
  if (page->text) ok = ok && TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, page->text);
  if (!ok) return false;
  std::vector<uint8_t> line(kind == 0 ? (w + 7) / 8 : static_cast<size_t>(w) * spp);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t* row = BmpRow(page, static_cast<int>(y));
    if (kind == 0) {
      std::fill(line.begin(), line.end(), 0);
      int e = 0;
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t px = row[x];
        // The error stays within -127..127: pure white (grey 255) and pure
        // black pixels keep their colour and leave the error unchanged.
        const uint32_t colour = px & 0x00FFFFFFu;
        if (colour == 0x00FFFFFFu) continue;
        if (colour == 0) {
          line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | (0x80 >> (x & 7)));
          continue;
        }
        e += static_cast<int>((((px >> 16) & 0xFF) + ((px >> 8) & 0xFF) + (px & 0xFF)) / 3);
        if (e > 127) {
          e -= 255;
        } else {
          line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | (0x80 >> (x & 7)));
        }
      }
    } else {
      uint8_t* out = line.data();
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t px = row[x];
        uint32_t r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
        if (kind == 1) {
          *out++ = static_cast<uint8_t>((3 * r + 6 * g + b) / 10);
        } else {
          *out++ = static_cast<uint8_t>(r);
          *out++ = static_cast<uint8_t>(g);
          *out++ = static_cast<uint8_t>(b);
          if (spp == 4) *out++ = static_cast<uint8_t>(px >> 24);
        }
      }
    }
    if (TIFFWriteScanline(tif, line.data(), y, 0) < 0) return false;
  }
  return TIFFWriteDirectory(tif) != 0;
}

}  // namespace

void TiffErrorHandler(const char* module, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  LogWrite("TIFF error in %s: %s", module ? module : "", text);
}

TiffPageWriter::~TiffPageWriter() {
  if (tif_) TIFFClose(tif_);
  delete file_;
}

bool TiffPageWriter::Open(const char* path, bool append) {
  path_ = path;
  file_ = new FaxOutFile;
  int fd = -1;
  if (file_->Open(path) && (!append || CopyInto(path, file_->Fd()))) fd = dup(file_->Fd());
  Options options(false);
  tif_ = fd >= 0 && options.opts ? TIFFFdOpenExt(fd, path, append ? "a" : "w", options.opts) : nullptr;
  if (!tif_) {
    if (fd >= 0) close(fd);
    LogWrite("file write error: can't open <%s>", path);
    return false;
  }
  FaxSoftwareText(software_, sizeof software_);
  ok_ = true;
  return true;
}

bool TiffPageWriter::Add(const BmpPage* page, int index, int count, int level) {
  if (!ok_) return false;
  ok_ = page && page->pixels && WritePage(tif_, page, index, count, level, software_);
  return ok_;
}

int TiffPageWriter::Finish() {
  if (!tif_) return 0;
  bool ok = ok_ && TIFFFlush(tif_) != 0;
  TIFFClose(tif_);
  tif_ = nullptr;
  if (!ok || !file_->Commit()) {
    LogWrite("file write error: can't write <%s>", path_);
    return 0;
  }
  return 1;
}

int TiffWritePages(const char* path, const char* mode, const BmpPage* pages, int count, int level) {
  if (!path || !mode || !pages || count <= 0) return 0;
  TiffPageWriter writer;
  if (!writer.Open(path, mode[0] == 'a')) return 0;
  for (int i = 0; i < count; ++i)
    if (!writer.Add(&pages[i], i, count, level)) break;
  return writer.Finish();
}

static int ClampLevel(int level) { return level < 3 ? 3 : level > 9 ? 9 : level; }

int TiffSavePages(const char* path, const BmpPage* pages, int count) {
  return TiffWritePages(path, "w", pages, count, 3);
}
int TiffSavePagesLevel(const char* path, const BmpPage* pages, int count, int level) {
  return TiffWritePages(path, "w", pages, count, ClampLevel(level));
}
int TiffAppendPages(const char* path, const BmpPage* pages, int count) {
  return TiffWritePages(path, "a", pages, count, 3);
}
int TiffAppendPagesLevel(const char* path, const BmpPage* pages, int count, int level) {
  return TiffWritePages(path, "a", pages, count, ClampLevel(level));
}

// Red, green, blue bytes to blue-first words with full alpha.
static void RgbToWordsPlain(const uint8_t* in, uint32_t* out, uint32_t w) {
  for (uint32_t x = 0; x < w; ++x, in += 3)
    out[x] = 0xFF000000u | static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
}

// The same four pixels at a time with a byte shuffle, where the processor
// has one; 16 bytes are loaded for every 12 used, so the last pixels (that
// would read past the row) go the plain way.
__attribute__((target("ssse3"))) static void RgbToWordsShuffle(const uint8_t* in, uint32_t* out, uint32_t w) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t x = 0;
  for (; x + 6 <= w; x += 4, in += 12) {
    const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(_mm_shuffle_epi8(rgb, order), alpha));
  }
  RgbToWordsPlain(in, out + x, w - x);
}

static void RgbToWords(const uint8_t* in, uint32_t* out, uint32_t w) {
  static const bool shuffle = __builtin_cpu_supports("ssse3");
  if (shuffle) {
    RgbToWordsShuffle(in, out, w);
  } else {
    RgbToWordsPlain(in, out, w);
  }
}

// RGB bytes straight to the black and white words that RgbToWords and
// then BmpToFaxPage make of them (BmpFaxColour along the row from an error
// of 0). Blocks of 16 white pixels are written white at once: white leaves
// the error as it was.
static void RgbToFaxWords(const uint8_t* in, uint32_t* out, uint32_t w) {
  int e = 0;
  uint32_t x = 0;
  while (x < w) {
    uint32_t end = w;
    if (x + 16 <= w) {
      const __m128i ones = _mm_set1_epi8(-1);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x + 32));
      const __m128i all = _mm_and_si128(_mm_and_si128(a, b), c);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(all, ones)) == 0xFFFF) {
        for (int k = 0; k < 16; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + k), ones);
        x += 16;
        continue;
      }
      end = x + 16;
    }
    for (; x < end; ++x) {
      const uint8_t* p = in + 3 * x;
      out[x] = 0xFF000000u | BmpFaxColour(p[0], p[1], p[2], &e);
    }
  }
}

// Where a page read for fitting is to go: the fax size, whether a placed
// page is to be made black and white too, and the reader's buffer for the
// decoded bytes, kept from page to page.
struct FitTarget {
  int width, height;
  bool blackWhite;
  std::unique_ptr<uint8_t[]>* bytes;
  size_t* size;
};

// Rows at the bottom of w x h RGB bytes whose colour bytes are all 248 or
// more (BmpBlankBottomRows' white), counted up to `enough`.
static uint32_t BlankBottomRows(const uint8_t* rgb, uint32_t w, uint32_t h, uint32_t enough) {
  const size_t rowBytes = static_cast<size_t>(w) * 3;
  uint32_t rows = 0;
  for (; rows < enough && rows < h; ++rows) {
    const uint8_t* row = rgb + rowBytes * (h - 1 - rows);
    uint8_t low = 255;
    for (size_t i = 0; i < rowBytes; ++i) low = std::min(low, row[i]);
    if (low < 248) break;
  }
  return rows;
}

// Pixels of a directory in 8-bit RGB, one plane, rows from the top and a
// plain codec (the pages tessel and this writer make) are decoded strip by
// strip and turned straight into the page's blue-first words: the same
// values as libtiff's RGBA raster, without the raster's own pass and a
// second one to exchange red and blue. With a fit target (and a capacity),
// a page that BmpFitPage would only place (no wider than the target, and
// not higher or with the rows beyond white) is written straight into a
// page of the target size in the place and with the white margins that
// BmpFitPage gives it, so that fitting finds nothing left to do; each row
// is made black and white there too when the target asks (2 then). 1 done,
// 0 a strip could not be read, -1 the directory is of another form.
static int ReadRgbStrips(TIFF* tif, BmpPage* page, const FitTarget* fit = nullptr, size_t* capacity = nullptr) {
  uint16_t bps = 0, spp = 0, photometric = 0, planar = 0, orientation = 0, compression = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return -1;
  const bool plainCodec = compression == COMPRESSION_NONE || compression == COMPRESSION_ADOBE_DEFLATE ||
                          compression == COMPRESSION_DEFLATE || compression == COMPRESSION_LZW ||
                          compression == COMPRESSION_PACKBITS;
  if (bps != 8 || spp != 3 || photometric != PHOTOMETRIC_RGB || planar != PLANARCONFIG_CONTIG ||
      orientation != ORIENTATION_TOPLEFT || !plainCodec || TIFFIsTiled(tif))
    return -1;
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  const uint32_t w = static_cast<uint32_t>(page->width), h = static_cast<uint32_t>(page->height);
  if (rowsPerStrip == 0 || rowsPerStrip > h) rowsPerStrip = h;
  const size_t rowBytes = static_cast<size_t>(w) * 3;
  // A page to fit is decoded whole first (whether it can be placed may
  // depend on its bottom rows); otherwise every strip is decoded into the
  // same buffer. The buffer is kept when the target holds one; only a
  // strip that comes out short leaves bytes to clear.
  const bool whole = fit && capacity && static_cast<int>(w) <= fit->width;
  const size_t need = rowBytes * (whole ? h : rowsPerStrip);
  std::unique_ptr<uint8_t[]> own;
  uint8_t* buffer;
  if (fit) {
    if (*fit->size < need) {
      fit->bytes->reset(new (std::nothrow) uint8_t[need]);
      *fit->size = *fit->bytes ? need : 0;
    }
    buffer = fit->bytes->get();
  } else {
    own.reset(new (std::nothrow) uint8_t[need]);
    buffer = own.get();
  }
  if (!buffer) return 0;
  for (uint32_t top = 0, index = 0; top < h; top += rowsPerStrip, ++index) {
    const uint32_t rows = std::min(rowsPerStrip, h - top);
    const size_t size = rowBytes * rows;
    uint8_t* strip = whole ? buffer + rowBytes * top : buffer;
    const tmsize_t got = TIFFReadEncodedStrip(tif, index, strip, static_cast<tmsize_t>(size));
    if (got < 0) return 0;
    if (static_cast<size_t>(got) < size) memset(strip + got, 0, size - static_cast<size_t>(got));
    if (whole) continue;
    for (uint32_t r = 0; r < rows; ++r) RgbToWords(strip + rowBytes * r, BmpRow(page, static_cast<int>(top + r)), w);
  }
  if (!whole) return 1;
  const uint32_t W = static_cast<uint32_t>(fit->width), H = static_cast<uint32_t>(fit->height);
  uint32_t ch = h;
  if (h > H && BlankBottomRows(buffer, w, h, h - H) >= h - H) ch = H;
  // To be scaled (or no room for the placed page): the page as read, for
  // BmpFitPage.
  if (ch > H || !BmpReservePage(page, capacity, static_cast<int>(W), static_cast<int>(H))) {
    for (uint32_t r = 0; r < h; ++r) RgbToWords(buffer + rowBytes * r, BmpRow(page, static_cast<int>(r)), w);
    return 1;
  }
  const uint32_t left = (W - w) / 2, top = (H - ch) / 2;
  for (uint32_t y = 0; y < H; ++y) {
    uint32_t* out = BmpRow(page, static_cast<int>(y));
    if (y < top || y >= top + ch) {
      memset(out, 0xFF, static_cast<size_t>(W) * 4);
      continue;
    }
    // The white margin on the left leaves the row's error at 0.
    memset(out, 0xFF, static_cast<size_t>(left) * 4);
    if (fit->blackWhite) {
      RgbToFaxWords(buffer + rowBytes * (y - top), out + left, w);
    } else {
      RgbToWords(buffer + rowBytes * (y - top), out + left, w);
    }
    memset(out + left + w, 0xFF, static_cast<size_t>(W - left - w) * 4);
  }
  return fit->blackWhite ? 2 : 1;
}

// The current directory (number dir, for the log) into a new page (or,
// with a capacity, into the page's kept buffer); 1 or a TIFF_READ_* code.
// A new page is freed on failure.
static int ReadDirectory(TIFF* tif, int dir, BmpPage* page, size_t* capacity = nullptr,
                         const FitTarget* fit = nullptr, bool* blackWhite = nullptr) {
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  char emsg[1024] = "";
  if (w == 0 || h == 0 || w > BMP_MAX_SIDE || h > BMP_MAX_SIDE || static_cast<size_t>(w) * h > BMP_MAX_PIXELS) {
    LogWrite("TIFF error in TiffReadPagesEx: page %d of %u x %u pixels refused", dir, w, h);
    return TIFF_READ_BAD_IMAGE;
  }
  if (!TIFFRGBAImageOK(tif, emsg)) {
    LogWrite("TIFF error in TiffReadPagesEx: %s", emsg);
    return TIFF_READ_BAD_IMAGE;
  }
  // Both ways of reading below write every pixel of the page.
  if (capacity) {
    BmpSetText(page, nullptr);
    if (!BmpReservePage(page, capacity, static_cast<int>(w), static_cast<int>(h))) return TIFF_READ_NO_MEMORY;
  } else if (!BmpInitPageUnfilled(page, static_cast<int>(w), static_cast<int>(h))) {
    return TIFF_READ_NO_MEMORY;
  }
  // Other forms go through libtiff's RGBA raster, bottom-up like the page:
  // rows copy straight over, with red and blue exchanged.
  const int fast = ReadRgbStrips(tif, page, fit, capacity);
  int result = 1;
  if (fast == 0 || (fast < 0 && !TIFFReadRGBAImage(tif, w, h, page->pixels, 1))) result = TIFF_READ_BAD_PIXELS;
  if (blackWhite) *blackWhite = fast == 2;
  if (result == 1 && fast < 0) BmpSwapRedBlue(page);
  char* desc = nullptr;
  if (result == 1 && TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc) && desc && !BmpSetText(page, desc))
    result = TIFF_READ_NO_MEMORY;
  if (result != 1) {
    if (!capacity) BmpFree(page);
    return result;
  }
  int bits = bps * spp;
  page->kind = bits == 8 ? 1 : bits > 23 ? 2 : 0;
  return 1;
}

static int ReadOpen(BmpPage** pages, TIFF* tif, int first, int count) {
  if (first <= 0 || first > 0xFFFFFFF) first = 1;
  BmpPage* list = nullptr;
  int n = 0, result = 0;
  int dir = 1;
  do {
    if (dir < first) continue;
    if (count > 0 && dir >= first + count) break;
    auto* grown = static_cast<BmpPage*>(realloc(list, sizeof(BmpPage) * (n + 1)));
    if (!grown) {
      result = TIFF_READ_NO_MEMORY;
      break;
    }
    list = grown;
    result = ReadDirectory(tif, dir, &list[n]);
    if (result < 0) break;
    ++n;
  } while (++dir > 0 && TIFFReadDirectory(tif));
  if (result < 0) {
    BmpFreeArray(list, n);
    return result;
  }
  if (n == 0) {
    free(list);
    list = nullptr;
  }
  *pages = list;
  return n;
}

TiffPageReader::~TiffPageReader() {
  if (tif_) TIFFClose(tif_);
}

bool TiffPageReader::Open(const char* path) {
  path_ = path;
  Options options(true);
  tif_ = path && options.opts ? TIFFOpenExt(path, "r", options.opts) : nullptr;
  return tif_ != nullptr;
}

int TiffPageReader::Count() {
  if (!tif_) return 0;
  // A second, quiet look: what goes wrong is logged when the pages are read.
  Options options(false);
  TIFF* tif = options.opts ? TIFFOpenExt(path_, "r", options.opts) : nullptr;
  if (!tif) return 0;
  int n = 1;
  while (n < 0xFFFFFFF && TIFFReadDirectory(tif)) ++n;
  TIFFClose(tif);
  return n;
}

int TiffPageReader::Next(BmpPage* page, bool* halfHeight, size_t* capacity, int fitWidth, int fitHeight,
                         bool* blackWhite) {
  const bool wantBlackWhite = blackWhite && *blackWhite;
  if (blackWhite) *blackWhite = false;
  if (!tif_ || end_) return 0;
  if (dir_ > 0 && !TIFFReadDirectory(tif_)) {
    end_ = true;
    return 0;
  }
  ++dir_;
  float xres = 0, yres = 0;
  const bool half = TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &yres) &&
                    xres > 0 && yres > 0 && yres <= xres * 0.6f;
  if (halfHeight) *halfHeight = half;
  // Half-height pages have their rows doubled before they are fitted.
  const FitTarget fit{fitWidth, fitHeight, wantBlackWhite, &bytes_, &bytesSize_};
  const bool fitting = fitWidth > 0 && fitHeight > 0 && !half;
  const int result = ReadDirectory(tif_, dir_, page, capacity, fitting ? &fit : nullptr, blackWhite);
  if (result < 0) end_ = true;
  return result;
}

int TiffReadPagesEx(BmpPage** pages, const char* path, int first, int count) {
  if (pages) *pages = nullptr;
  if (!pages || !path) return TIFF_READ_BAD_ARGUMENT;
  Options options(true);
  TIFF* tif = options.opts ? TIFFOpenExt(path, "r", options.opts) : nullptr;
  if (!tif) return TIFF_READ_CANT_OPEN;
  int result = ReadOpen(pages, tif, first, count);
  TIFFClose(tif);
  return result;
}

int TiffReadPages(BmpPage** pages, const char* path) { return TiffReadPagesEx(pages, path, 1, 0); }

int TiffPageCount(const char* path) {
  if (!path) return 0;
  Options options(false);
  TIFF* tif = options.opts ? TIFFOpenExt(path, "r", options.opts) : nullptr;
  if (!tif) return 0;
  int n = TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
  return n;
}

int TiffParseBuffer(BmpPage** pages, const uint8_t* data, size_t length, int first, int count) {
  if (pages) *pages = nullptr;
  if (!pages) return 0;
  // The temporary file lives in memory only and vanishes with its descriptor.
  int fd = memfd_create("tiffparse", MFD_CLOEXEC);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < length;) {
    ssize_t n = write(fd, data + done, length - done);
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  if (!written || lseek(fd, 0, SEEK_SET) != 0) {
    if (fd >= 0) close(fd);
    LogWrite("error: TIFFParse: can't create temporary file");
    return 0;
  }
  Options options(true);
  TIFF* tif = options.opts ? TIFFFdOpenExt(fd, "TIFFParse", "r", options.opts) : nullptr;
  int result;
  if (!tif) {
    close(fd);
    result = TIFF_READ_CANT_OPEN;
  } else {
    result = ReadOpen(pages, tif, first, count);
    TIFFClose(tif);
  }
  if (result < 0) {
    LogWrite("error: TIFFParse: bad format");
    return 0;
  }
  if (result == 0) {
    LogWrite("error: TIFFParse: bad or no content");
    return 0;
  }
  for (int i = 0; i < result; ++i) BmpFitPage(&(*pages)[i], 1728, 2338);
  return result;
}

int TIFFParse(BmpPage** pages, const uint8_t* data, size_t length) {
  return TiffParseBuffer(pages, data, length, 1, 0);
}

int BmpFitFile(const char* path) {
  BmpPage* pages = nullptr;
  int n = TiffReadPages(&pages, path);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) BmpFitPage(&pages[i], 1728, 2338);
  std::string base(path);
  int ok = TiffSavePages((base + ".fit.tif").c_str(), pages, n) && PdfWritePages((base + ".fit.pdf").c_str(), pages, n);
  BmpFreeArray(pages, n);
  return ok;
}
