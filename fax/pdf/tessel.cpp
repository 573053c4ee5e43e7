// tessel.cpp - PDF pages rendered through poppler, written with libtiff.
//
// The TIFF is written into a temporary file beside the destination and
// renamed into place only when every write succeeded, so a full disk gives
// result 2 and no truncated file. libtiff's messages are silenced per file
// (TIFFOpenOptions), leaving the process-wide handlers alone. Page sizes
// are checked before rendering so a hostile page size cannot ask for
// gigabytes.
#include "fax/pdf/tessel.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "fax/faxfile.h"

namespace {

std::mutex g_call;

void NoPopplerMessages(const std::string&, void*) {}

// Stands for the library's entry point: at load, the log is named after
// this library (any address inside it identifies the module) and kept in
// the common log folder; poppler's own messages stay off standard error,
// which may belong to a CGI response.
__attribute__((constructor)) void TesselAttach() {
  LogSetModule(reinterpret_cast<const void*>(&TesselAttach));
  LogSetMode(1);
  poppler::set_debug_error_function(NoPopplerMessages, nullptr);
}

int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// One page's pixels as a zlib stream at level 9. Level 9 through zlib
// runs at some 15 MB/s and a page at 200 dpi is 11 MB, so the page is cut
// into pieces of at least 1 MiB that are compressed on several threads,
// each primed with the 32 KiB before it as its dictionary and ended on a
// byte boundary by a sync flush; joined behind one header and the Adler-32
// of the whole page they form a single stream, compressed as zlib would
// compress it alone but for a few bytes per cut.
bool DeflateLevel9(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  constexpr size_t kMinPiece = size_t{1} << 20, kWindow = 32768;
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  const size_t count = std::clamp<size_t>(size / kMinPiece, 1, threads);
  struct Piece {
    size_t from = 0, length = 0;
    std::vector<uint8_t> bytes;
    bool ok = false;
  };
  std::vector<Piece> pieces(count);
  for (size_t i = 0; i < count; ++i) {
    pieces[i].from = size / count * i;
    pieces[i].length = (i + 1 == count ? size : size / count * (i + 1)) - pieces[i].from;
  }
  auto compress = [&](Piece& piece) {
    z_stream z = {};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    // Room for the worst case plus the empty block a sync flush appends;
    // nothing may be thrown out of a worker thread.
    try {
      piece.bytes.resize(deflateBound(&z, piece.length) + 16);
    } catch (const std::bad_alloc&) {
      deflateEnd(&z);
      return;
    }
    const size_t dict = std::min(piece.from, kWindow);
    bool ok = dict == 0 || deflateSetDictionary(&z, data + piece.from - dict, static_cast<uInt>(dict)) == Z_OK;
    z.next_in = const_cast<uint8_t*>(data + piece.from);
    z.avail_in = static_cast<uInt>(piece.length);
    z.next_out = piece.bytes.data();
    z.avail_out = static_cast<uInt>(piece.bytes.size());
    const bool last = &piece == &pieces.back();
    const int rc = ok ? deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
    ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0 && z.avail_out > 0;
    piece.bytes.resize(piece.bytes.size() - z.avail_out);
    deflateEnd(&z);
    piece.ok = ok;
  };
  std::vector<std::thread> workers;
  workers.reserve(count);  // no reallocation once threads run
  for (size_t i = 1; i < count; ++i) {
    try {
      workers.emplace_back(compress, std::ref(pieces[i]));
    } catch (const std::system_error&) {
      compress(pieces[i]);  // no thread to be had: this one does it
    }
  }
  compress(pieces[0]);
  for (auto& t : workers) t.join();
  // Header of a 32 KiB window at the highest level, then the pieces.
  out->assign({0x78, 0xDA});
  for (const Piece& piece : pieces) {
    if (!piece.ok) return false;
    out->insert(out->end(), piece.bytes.begin(), piece.bytes.end());
  }
  uLong sum = adler32(0L, Z_NULL, 0);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min<size_t>(size - done, 1u << 30);
    sum = adler32(sum, data + done, static_cast<uInt>(n));
    done += n;
  }
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(sum >> shift));
  return true;
}

bool WritePage(TIFF* tif, poppler::image& img, int index, int count, int r) {
  const uint32_t w = static_cast<uint32_t>(img.width()), h = static_cast<uint32_t>(img.height());
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
            TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9) && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB) && TIFFSetField(tif, TIFFTAG_SOFTWARE, "tessel") &&
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(r)) &&
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(r)) &&
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index), static_cast<uint16_t>(count));
  if (!ok) return false;
  // Rows are top-down, three bytes per pixel in red, green, blue order, but
  // padded to whole words by the renderer: they are packed in place (each
  // row moves towards the start, never over a row still to be moved).
  uint8_t* data = reinterpret_cast<uint8_t*>(img.data());
  const size_t stride = static_cast<size_t>(img.bytes_per_row()), packed = static_cast<size_t>(w) * 3;
  if (!data || stride < packed) return false;
  if (stride != packed)
    for (uint32_t y = 1; y < h; ++y) memmove(data + y * packed, data + y * stride, packed);
  std::vector<uint8_t> strip;
  if (!DeflateLevel9(data, packed * h, &strip)) return false;
  // libtiff stores the coded bytes of a directory whose fill order is not
  // the file's own bit-reversed, and reverses them again when reading; a
  // strip written raw gets the same treatment here.
  if (TIFFIsMSB2LSB(tif)) TIFFReverseBits(strip.data(), static_cast<tmsize_t>(strip.size()));
  if (TIFFWriteRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) return false;
  return TIFFWriteDirectory(tif) != 0;
}

// Pixel size of a page's crop box at r dpi, as the renderer rounds it.
bool PageTooLarge(const poppler::page& page, int r, double* w, double* h) {
  poppler::rectf box = page.page_rect(poppler::crop_box);
  *w = std::ceil(box.width() * r / 72.0);
  *h = std::ceil(box.height() * r / 72.0);
  return *w * *h > static_cast<double>(TESSEL_MAX_PIXELS) || *w > 1e6 || *h > 1e6;
}

int Convert(const char* tiffPath, const char* pdfPath, int dpi) {
  LogWrite("convert: %s", pdfPath);
  LogWrite("to: %s", tiffPath);
  LogWrite("resolution: %d dpi", dpi);
  const auto start = std::chrono::steady_clock::now();
  const int r = dpi < 200 ? 200 : dpi > 1200 ? 1200 : dpi;

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdfPath));
  if (!doc || doc->is_locked()) {
    LogWrite("error reading PDF file");
    return 1;
  }
  const int n = doc->pages();
  for (int p = 0; p < n; ++p) {
    std::unique_ptr<poppler::page> page(doc->create_page(p));
    double w = 0, h = 0;
    if (!page) {
      LogWrite("error reading PDF file");
      return 1;
    }
    if (PageTooLarge(*page, r, &w, &h)) {
      LogWrite("error: page %d of %.0f x %.0f pixels at %d dpi is too large", p + 1, w, h, r);
      return 1;
    }
  }

  FaxOutFile file;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFF* tif = nullptr;
  if (opts) {
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
    if (file.Open(tiffPath)) {
      int fd = dup(file.Fd());
      tif = fd >= 0 ? TIFFFdOpenExt(fd, tiffPath, "w", opts) : nullptr;
      if (!tif && fd >= 0) close(fd);
    }
  }
  if (!tif) {
    if (opts) TIFFOpenOptionsFree(opts);
    LogWrite("error opening TIFF file");
    return 2;
  }

  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_paper_color(0xFFFFFFFFu);
  renderer.set_image_format(poppler::image::format_rgb24);
  bool ok = true;
  for (int p = 0; p < n && ok; ++p) {
    std::unique_ptr<poppler::page> page(doc->create_page(p));
    poppler::image img = renderer.render_page(page.get(), r, r, -1, -1, -1, -1, poppler::rotate_0);
    if (!img.is_valid() || img.format() != poppler::image::format_rgb24) {
      LogWrite("error reading PDF file");
      TIFFClose(tif);
      TIFFOpenOptionsFree(opts);
      return 1;
    }
    ok = WritePage(tif, img, p, n, r);
  }
  ok = ok && TIFFFlush(tif) != 0;
  TIFFClose(tif);
  TIFFOpenOptionsFree(opts);
  if (!ok || !file.Commit()) {
    LogWrite("error writing TIFF file");
    return 2;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LogWrite("converted %d page(s) in %.1f seconds (%.3f seconds/page)\n", n, secs, n ? secs / n : 0.0);
  return 0;
}

}  // namespace

ZUVA_EXPORT int tessel(const char* tiffPath, const char* pdfPath, int dpi) {
  if (!pdfPath || !tiffPath) return -1;
  // Rendering and libtiff state are not shared between calls, but callers
  // run one conversion at a time; keep it so inside the library too.
  std::lock_guard<std::mutex> lock(g_call);
  try {
    return Convert(tiffPath, pdfPath, dpi);
  } catch (...) {
    // Nothing is thrown across the library boundary.
    LogWrite("error reading PDF file");
    return 1;
  }
}

ZUVA_EXPORT int PdfGrayValue(unsigned int colour) {
  unsigned r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  return static_cast<int>((6 * g + 3 * r + b) / 10);
}
