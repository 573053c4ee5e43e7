// tesselrun.cpp - the renderer of libtessel.so, run as a child process of
// each conversion so that its caller can stop it at the time budget and a
// document that crashes poppler ends only this process.
//
//   tesselrun <pdf> <dpi> <maxPixels> [check]
//
// Renders every page of the PDF at dpi (already clamped by the library) and
// writes the multi-page TIFF to standard output, which is the library's
// temporary file (seekable; the library commits it). With "check" it only
// opens the document and checks the page sizes. Log lines go to standard
// error, one per line, and the library copies them into its log. Exit code:
// 0 done, 1 the PDF cannot be read (or a page is too large), 2 the TIFF
// cannot be written, 3 check passed.
//
// Memory: the pages rendered, compressed or waiting to be written hold at
// most maxPixels pixels between them (a page larger than that renders
// alone, one over it is refused), about six bytes per pixel at the peak of
// a page (the renderer's bitmap, its copy, the compressed strip).
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <signal.h>
#include <tiffio.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// fontconfig keeps caches for the life of the process (loaded by poppler);
// a leak checker of the sanitizer builds is told they are not ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((visibility("default"), weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

// One log line for the library, written whole so that lines of several
// threads never interleave.
__attribute__((format(printf, 1, 2))) void Note(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
  while (len && line[len - 1] == '\n') --len;
  line[len++] = '\n';
  for (size_t off = 0; off < len;) {
    ssize_t w = write(2, line + off, len - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

void NoPopplerMessages(const std::string&, void*) {}

int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Compression level of libdeflate for the page strips: 9, the level also
// set for libtiff's own Deflate (ZIPQUALITY) below. Levels 10 and up cost
// as much time as zlib.
constexpr int kDeflateLevel = 9;

// A rendered page, packed and compressed by the thread that rendered it,
// waiting for its turn in the file. The buffer has the compressor's
// worst-case size but is never cleared: only the bytes written are touched.
struct Strip {
  uint32_t width = 0, height = 0;
  std::unique_ptr<uint8_t[]> bytes;  // one zlib stream: the whole page
  size_t size = 0;
  int error = 0;  // 0, or the result to give (1 read, 2 write)
  bool done = false;
};

struct Compressor {
  libdeflate_compressor* z = libdeflate_alloc_compressor(kDeflateLevel);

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
    out->bytes.reset(new uint8_t[bound]);
    out->size = libdeflate_zlib_compress(c.z, data, size, out->bytes.get(), bound);
    if (out->size == 0) {
      out->bytes.reset();
      out->error = 2;
    }
  } catch (...) {
    out->bytes.reset();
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
  if (TIFFIsMSB2LSB(tif)) TIFFReverseBits(strip.bytes.get(), static_cast<tmsize_t>(strip.size));
  if (TIFFWriteRawStrip(tif, 0, strip.bytes.get(), static_cast<tmsize_t>(strip.size)) < 0) return false;
  return TIFFWriteDirectory(tif) != 0;
}

// Pixel size of a page's crop box at r dpi, as the renderer rounds it.
bool PageTooLarge(const poppler::page& page, int r, unsigned long long maxPixels, double* w, double* h) {
  poppler::rectf box = page.page_rect(poppler::crop_box);
  *w = std::ceil(box.width() * r / 72.0);
  *h = std::ceil(box.height() * r / 72.0);
  return *w * *h > static_cast<double>(maxPixels) || *w > 1e6 || *h > 1e6;
}

// Pages are rendered on several threads, each with its own document and
// renderer (poppler documents are not shared between threads), and taken
// in page order by the writer. A thread starts the next page only while
// fewer than kAhead pages wait to be written and the pixels of every page
// started and not yet written, this one included, stay within the cap; with
// none under way any page may start, so a large page renders alone. The
// calling thread renders too, with the document it opened: a page nobody
// has started when the writer needs it is rendered there, which also covers
// a system that gives no threads.
class RenderPool {
 public:
  RenderPool(const char* path, poppler::document* own, std::vector<unsigned long long> pixels, int r,
             unsigned long long maxPixels)
      : path_(path),
        own_(own),
        strips_(pixels.size()),
        pixels_(std::move(pixels)),
        r_(r),
        maxPixels_(maxPixels) {
    const int pages = static_cast<int>(strips_.size());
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

  // The strip of page p, rendered here if no thread has started it. Pages
  // start in order and every page before p is written, so nothing holds
  // pixels when this thread starts p.
  Strip& Take(int p) {
    std::unique_lock<std::mutex> lock(mutex_);
    Strip& strip = strips_[static_cast<size_t>(p)];
    while (!strip.done) {
      if (next_ == p) {
        ++next_;
        held_ += pixels_[static_cast<size_t>(p)];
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

  // Page p is written: its bytes and pixels are given back and a thread may
  // start another.
  void Done(int p) {
    std::lock_guard<std::mutex> lock(mutex_);
    strips_[static_cast<size_t>(p)].bytes.reset();
    held_ -= pixels_[static_cast<size_t>(p)];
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

  // Whether a thread may start page next_ now (under the lock).
  bool MayStart() const {
    const unsigned long long want = pixels_[static_cast<size_t>(next_)];
    return next_ - written_ < ahead_ && (held_ == 0 || held_ + want <= maxPixels_);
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
          changed_.wait(lock, [&] { return stop_ || next_ >= pages || MayStart(); });
          if (stop_ || next_ >= pages) break;
          p = next_++;
          held_ += pixels_[static_cast<size_t>(p)];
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
  const std::vector<unsigned long long> pixels_;
  const int r_;
  const unsigned long long maxPixels_;
  int ahead_ = 2;
  poppler::page_renderer renderer_;
  Compressor compressor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_ = 0, written_ = 0;
  unsigned long long held_ = 0;
  bool stop_ = false;
};

int Convert(const char* pdfPath, int r, unsigned long long maxPixels, bool checkOnly) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdfPath));
  if (!doc || doc->is_locked()) {
    Note("error reading PDF file");
    return 1;
  }
  const int n = doc->pages();
  std::vector<unsigned long long> pixels(static_cast<size_t>(std::max(n, 0)));
  for (int p = 0; p < n; ++p) {
    std::unique_ptr<poppler::page> page(doc->create_page(p));
    double w = 0, h = 0;
    if (!page) {
      Note("error reading PDF file");
      return 1;
    }
    if (PageTooLarge(*page, r, maxPixels, &w, &h)) {
      Note("error: page %d of %.0f x %.0f pixels at %d dpi is too large", p + 1, w, h, r);
      return 1;
    }
    pixels[static_cast<size_t>(p)] = static_cast<unsigned long long>(w * h);
  }
  if (checkOnly) return 3;

  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFF* tif = nullptr;
  if (opts) {
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
    tif = TIFFFdOpenExt(1, "tessel", "w", opts);
  }
  if (!tif) {
    if (opts) TIFFOpenOptionsFree(opts);
    Note("error opening TIFF file");
    return 2;
  }

  RenderPool pool(pdfPath, doc.get(), std::move(pixels), r, maxPixels);
  bool ok = true;
  for (int p = 0; p < n && ok; ++p) {
    Strip& strip = pool.Take(p);
    if (strip.error == 1) {
      Note("error reading PDF file");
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
  if (!ok) {
    Note("error writing TIFF file");
    return 2;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Note("converted %d page(s) in %.1f seconds (%.3f seconds/page)", n, secs, n ? secs / n : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    Note("usage: tesselrun <pdf> <dpi> <maxPixels> [check]");
    return 1;
  }
  poppler::set_debug_error_function(NoPopplerMessages, nullptr);
  // A file size limit inherited from the caller fails the write (result 2)
  // instead of killing the renderer.
  signal(SIGXFSZ, SIG_IGN);
  const int r = std::clamp(atoi(argv[2]), 200, 1200);
  const unsigned long long maxPixels = strtoull(argv[3], nullptr, 10);
  const bool check = argc > 4 && strcmp(argv[4], "check") == 0;
  try {
    return Convert(argv[1], r, maxPixels ? maxPixels : 1, check);
  } catch (...) {
    Note("error reading PDF file");
    return 1;
  }
}
