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
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// Compression level of libdeflate for the page strips: 9, the level also
// set for libtiff's own Deflate (ZIPQUALITY) below. Levels 10 and up cost
// as much time as zlib.
constexpr int kDeflateLevel = 9;

// A rendered page, packed and compressed by the thread that rendered it,
// waiting for its turn in the file.
struct Strip {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;  // one zlib stream: the whole page
  int error = 0;               // 0, or the result to give (1 read, 2 write)
  bool done = false;
};

// What one rendering thread keeps from page to page: its compressor and
// an output buffer of the worst-case size, allocated without being cleared
// so that only the bytes written are ever touched.
struct Compressor {
  libdeflate_compressor* z = libdeflate_alloc_compressor(kDeflateLevel);
  std::unique_ptr<uint8_t[]> buffer;
  size_t capacity = 0;

  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (z) libdeflate_free_compressor(z);
  }
};

// Renders page p of the document and compresses its pixels into one strip.
// Nothing is thrown: a failure is kept in the strip's error.
void RenderPage(poppler::document* doc, poppler::page_renderer& renderer, Compressor& c, int p, int r,
                Strip* out) {
  try {
    std::unique_ptr<poppler::page> page(doc ? doc->create_page(p) : nullptr);
    poppler::image img;
    if (page) img = renderer.render_page(page.get(), r, r, -1, -1, -1, -1, poppler::rotate_0);
    if (!page || !img.is_valid() || img.format() != poppler::image::format_rgb24) {
      out->error = 1;
      return;
    }
    out->width = static_cast<uint32_t>(img.width());
    out->height = static_cast<uint32_t>(img.height());
    // Rows are top-down, three bytes per pixel in red, green, blue order, but
    // padded to whole words by the renderer: they are packed in place (each
    // row moves towards the start, never over a row still to be moved).
    uint8_t* data = reinterpret_cast<uint8_t*>(img.data());
    const size_t stride = static_cast<size_t>(img.bytes_per_row()), packed = size_t{out->width} * 3;
    const size_t size = packed * out->height;
    if (!data || stride < packed || !c.z) {
      out->error = 2;
      return;
    }
    if (stride != packed)
      for (uint32_t y = 1; y < out->height; ++y) memmove(data + y * packed, data + y * stride, packed);
    const size_t bound = libdeflate_zlib_compress_bound(c.z, size);
    if (bound > c.capacity) {
      c.buffer.reset();
      c.capacity = 0;
      c.buffer.reset(new uint8_t[bound]);
      c.capacity = bound;
    }
    const size_t n = libdeflate_zlib_compress(c.z, data, size, c.buffer.get(), bound);
    if (n == 0) {
      out->error = 2;
      return;
    }
    out->bytes.assign(c.buffer.get(), c.buffer.get() + n);
  } catch (...) {
    out->bytes = std::vector<uint8_t>();
    if (!out->error) out->error = 2;
  }
}

bool WritePage(TIFF* tif, Strip& strip, int index, int count, int r) {
  const uint32_t w = strip.width, h = strip.height;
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
  // libtiff stores the coded bytes of a directory whose fill order is not
  // the file's own bit-reversed, and reverses them again when reading; a
  // strip written raw gets the same treatment here.
  if (TIFFIsMSB2LSB(tif)) TIFFReverseBits(strip.bytes.data(), static_cast<tmsize_t>(strip.bytes.size()));
  if (TIFFWriteRawStrip(tif, 0, strip.bytes.data(), static_cast<tmsize_t>(strip.bytes.size())) < 0) return false;
  return TIFFWriteDirectory(tif) != 0;
}

// Pixel size of a page's crop box at r dpi, as the renderer rounds it.
bool PageTooLarge(const poppler::page& page, int r, double* w, double* h) {
  poppler::rectf box = page.page_rect(poppler::crop_box);
  *w = std::ceil(box.width() * r / 72.0);
  *h = std::ceil(box.height() * r / 72.0);
  return *w * *h > static_cast<double>(TESSEL_MAX_PIXELS) || *w > 1e6 || *h > 1e6;
}

// Pages are rendered on several threads, each with its own document and
// renderer (poppler documents are not shared between threads), and taken
// in page order by the writer. A thread starts a page only while fewer than
// kAhead pages wait to be written, so memory stays bounded by the number of
// threads whatever the page count. The calling thread renders too, with the
// document it opened: a page nobody has started when the writer needs it is
// rendered there, which also covers a system that gives no threads.
class RenderPool {
 public:
  RenderPool(const char* path, poppler::document* own, int pages, int r)
      : path_(path), own_(own), strips_(static_cast<size_t>(pages)), r_(r) {
    const int threads = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, kThreads);
    ahead_ = 2 * threads;
    const int extra = std::min(threads, pages) - 1;
    if (extra > 0) WarmUp(own);
    workers_.reserve(static_cast<size_t>(std::max(extra, 0)));
    for (int i = 0; i < extra; ++i) {
      try {
        workers_.emplace_back(&RenderPool::Work, this);
      } catch (const std::system_error&) {
        break;  // fewer threads; the writer's thread fills in
      }
    }
    SetUp(renderer_);
  }
  ~RenderPool() { Stop(); }

  // The strip of page p, rendered here if no thread has started it.
  Strip& Take(int p) {
    std::unique_lock<std::mutex> lock(mutex_);
    Strip& strip = strips_[static_cast<size_t>(p)];
    while (!strip.done) {
      if (next_ == p) {
        ++next_;
        lock.unlock();
        RenderPage(own_, renderer_, compressor_, p, r_, &strip);
        lock.lock();
        strip.done = true;
      } else {
        changed_.wait(lock);
      }
    }
    return strip;
  }

  // Page p is written: its bytes are dropped and a thread may start another.
  void Done(int p) {
    std::lock_guard<std::mutex> lock(mutex_);
    strips_[static_cast<size_t>(p)].bytes = std::vector<uint8_t>();
    written_ = p + 1;
    changed_.notify_all();
  }

  // Ends the threads (pages under way are finished first); no thread is
  // left running when this returns.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

 private:
  static constexpr int kThreads = 4;

  // poppler creates its process-wide colour profile lazily, unguarded, with
  // the first graphics state: two threads drawing their first page at once
  // could both create it and free one the other uses. One tiny render on
  // this thread before any worker starts creates it once.
  static void WarmUp(poppler::document* doc) {
    static std::once_flag once;
    std::call_once(once, [doc] {
      std::unique_ptr<poppler::page> page(doc ? doc->create_page(0) : nullptr);
      if (!page) return;
      poppler::page_renderer renderer;
      renderer.render_page(page.get(), 1, 1, -1, -1, -1, -1, poppler::rotate_0);
    });
  }

  static void SetUp(poppler::page_renderer& renderer) {
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xFFFFFFFFu);
    renderer.set_image_format(poppler::image::format_rgb24);
  }

  void Work() {
    std::unique_ptr<poppler::document> doc;
    try {
      doc.reset(poppler::document::load_from_file(path_));
      // A thread that cannot open the document takes no page; the writer's
      // thread renders them with its own.
      if (!doc || doc->is_locked()) return;
      poppler::page_renderer renderer;
      SetUp(renderer);
      Compressor compressor;
      for (;;) {
        int p;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          const int pages = static_cast<int>(strips_.size());
          changed_.wait(lock, [&] { return stop_ || next_ >= pages || next_ - written_ < ahead_; });
          if (stop_ || next_ >= pages) break;
          p = next_++;
        }
        Strip& strip = strips_[static_cast<size_t>(p)];
        RenderPage(doc.get(), renderer, compressor, p, r_, &strip);
        std::lock_guard<std::mutex> lock(mutex_);
        strip.done = true;
        changed_.notify_all();
      }
    } catch (...) {
      // Only setting up can throw here (pages keep their own failures): the
      // thread takes no page then and the writer renders them itself.
    }
  }

  const char* path_;
  poppler::document* own_;
  std::vector<Strip> strips_;
  const int r_;
  int ahead_ = 2;
  poppler::page_renderer renderer_;
  Compressor compressor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_ = 0, written_ = 0;
  bool stop_ = false;
};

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

  RenderPool pool(pdfPath, doc.get(), n, r);
  bool ok = true;
  for (int p = 0; p < n && ok; ++p) {
    Strip& strip = pool.Take(p);
    if (strip.error == 1) {
      LogWrite("error reading PDF file");
      pool.Stop();
      TIFFClose(tif);
      TIFFOpenOptionsFree(opts);
      return 1;
    }
    ok = strip.error == 0 && WritePage(tif, strip, p, n, r);
    pool.Done(p);
  }
  pool.Stop();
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
