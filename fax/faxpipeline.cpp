// faxpipeline.cpp - receive slots, conversion of fax documents, printing
// of received faxes and the binding of the PDF converter.
#include "fax/faxpipeline.h"

#include <dlfcn.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/csection.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "fax/bmppage.h"
#include "fax/imgprint.h"
#include "fax/pdfwrite.h"
#include "fax/pngpages.h"
#include "fax/sff.h"
#include "fax/tiffpages.h"

namespace {

struct FaxBufferSlot {
  int32_t used;
  uint8_t* data;
  size_t length;
  size_t capacity;
  // While the slot is empty: the tail of the last block searched for the
  // header, so that a "Sfff" split across two blocks is still found.
  uint8_t carry[3];
  uint8_t carryLength;
  bool capped;  // the cap was reached and logged once
};

FaxBufferSlot g_slots[FAX_SLOTS];

CSection& FaxLock() {
  static CSection lock;
  return lock;
}

using TesselFn = int (*)(const char*, const char*, int);
std::atomic<TesselFn> g_tessel{nullptr};
std::mutex g_tesselLoad;

// Binds the converter from the program folder (also right for programs
// started from elsewhere). Never by library search: a library of that name
// elsewhere on the system is not ours. The library stays loaded.
TesselFn BindTessel() {
  std::lock_guard<std::mutex> hold(g_tesselLoad);
  if (TesselFn fn = g_tessel.load()) return fn;
  std::string path = std::string(SysProgramFolder()) + "libtessel.so";
  if (!path.empty() && path[0] != '/') return nullptr;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  auto fn = reinterpret_cast<TesselFn>(dlsym(lib, "tessel"));
  if (!fn) {
    dlclose(lib);
    return nullptr;
  }
  g_tessel = fn;
  return fn;
}

FaxBufferSlot* SlotOf(int slot) {
  // -1 is the context's "no buffer" and must never index the table.
  if (slot < 0 || slot >= FAX_SLOTS) return nullptr;
  FaxBufferSlot* s = &g_slots[slot];
  return s->used ? s : nullptr;
}

void ClearSlot(FaxBufferSlot* s) {
  free(s->data);
  memset(s, 0, sizeof *s);
}

// Writes bytes to a new temporary file with the extension; its name goes
// to `name`. false (logged) when that fails; no file is left then.
bool WriteTemp(std::string* name, const void* data, size_t length, const char* extension) {
  char path[ZUVA_MAX_PATH];
  FILE* f = FileCreateTemp(path, sizeof path, extension);
  if (!f) {
    LogWrite("fax error: can't create temporary file");
    return false;
  }
  bool ok = fwrite(data, 1, length, f) == length;
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    unlink(path);
    LogWrite("fax error: can't create temporary file");
    return false;
  }
  *name = path;
  return true;
}

// Removes a temporary file when the holder goes, on every path.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

int QuietTiff(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Whether each directory of a TIFF file has rows about twice as high as its
// pixels are wide (a 204 x 98 dpi fax page): those rows are drawn twice so
// that the page keeps its proportions.
std::vector<bool> TiffHalfHeightPages(const char* path, int count) {
  std::vector<bool> half(static_cast<size_t>(std::max(count, 0)), false);
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return half;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, QuietTiff, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, QuietTiff, nullptr);
  TIFF* tif = TIFFOpenExt(path, "r", opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return half;
  int i = 0;
  do {
    float xres = 0, yres = 0;
    if (i < count && TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) && xres > 0 && yres > 0)
      half[static_cast<size_t>(i)] = yres <= xres * 0.6f;
    ++i;
  } while (i < count && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return half;
}

// Draws every row of the page twice; the page stays as it was when the
// doubled page would be too large.
void DoubleRows(BmpPage* page) {
  BmpPage tall;
  if (static_cast<int64_t>(page->height) * 2 > BMP_MAX_SIDE) return;
  if (!BmpInitPage(&tall, page->width, page->height * 2, BMP_WHITE)) return;
  for (int y = 0; y < page->height; ++y) {
    const uint32_t* src = BmpRow(page, y);
    memcpy(BmpRow(&tall, 2 * y), src, static_cast<size_t>(page->width) * 4);
    memcpy(BmpRow(&tall, 2 * y + 1), src, static_cast<size_t>(page->width) * 4);
  }
  tall.kind = page->kind;
  tall.text = page->text;
  page->text = nullptr;
  BmpFree(page);
  *page = tall;
}

// Reads the pages of a TIFF file, rows of half-height pages doubled; the
// page count, or 0 (logged).
int ReadTiffForFax(BmpPage** pages, const char* path) {
  int n = TiffReadPages(pages, path);
  if (n < 0) {
    LogWrite("fax error: bad TIFF format");
    return 0;
  }
  if (n == 0) {
    LogWrite("fax error: can't parse TIFF content or no content");
    return 0;
  }
  std::vector<bool> half = TiffHalfHeightPages(path, n);
  for (int i = 0; i < n; ++i)
    if (half[static_cast<size_t>(i)]) DoubleRows(&(*pages)[i]);
  return n;
}

std::string OutputPath(const char* base, const char* extension) {
  char path[ZUVA_MAX_PATH];
  snprintf(path, sizeof path, "%s", base);
  StrSetExtension(path, sizeof path, extension);
  return path;
}

}  // namespace

int FaxInit() {
  FaxLock().CSectionLock("fax", __LINE__);
  for (auto& s : g_slots) ClearSlot(&s);
  FaxLock().CSectionUnlock("fax", __LINE__);
  if (BindTessel()) LogWrite("PDF support enabled");
  return 1;
}

void FaxShutdown() {}

int FaxAllocBuffer() {
  int found = -1;
  FaxLock().CSectionLock("fax", __LINE__);
  for (int i = 0; i < FAX_SLOTS; ++i)
    if (!g_slots[i].used) {
      ClearSlot(&g_slots[i]);
      g_slots[i].used = 1;
      found = i;
      break;
    }
  FaxLock().CSectionUnlock("fax", __LINE__);
  if (found < 0) LogWrite("fax error: no resources available");
  return found;
}

void FaxFreeBuffer(int slot) {
  if (slot < 0 || slot >= FAX_SLOTS) return;
  FaxLock().CSectionLock("fax", __LINE__);
  if (g_slots[slot].used) ClearSlot(&g_slots[slot]);
  FaxLock().CSectionUnlock("fax", __LINE__);
}

int FaxAppendData(int slot, const void* data, size_t length) {
  FaxBufferSlot* s = SlotOf(slot);
  if (!s) return 0;
  if (!data || !length) return 1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Header search over the carried tail and this block.
  std::vector<uint8_t> joined;
  if (s->length == 0) {
    joined.assign(s->carry, s->carry + s->carryLength);
    joined.insert(joined.end(), bytes, bytes + length);
    static const uint8_t kMagic[4] = {'S', 'f', 'f', 'f'};
    auto at = std::search(joined.begin(), joined.end(), kMagic, kMagic + 4);
    if (at == joined.end()) {
      size_t keep = std::min<size_t>(3, joined.size());
      memcpy(s->carry, joined.data() + joined.size() - keep, keep);
      s->carryLength = static_cast<uint8_t>(keep);
      return 1;
    }
    s->carryLength = 0;
    bytes = &*at;
    length = static_cast<size_t>(joined.end() - at);
  }
  int result = 1;
  if (length > FAX_SLOT_MAX_BYTES - s->length) {
    length = FAX_SLOT_MAX_BYTES - s->length;
    result = 0;
    if (!s->capped) {
      s->capped = true;
      LogWrite("fax error: received fax data beyond %zu bytes dropped", FAX_SLOT_MAX_BYTES);
    }
  }
  if (!length) return result;
  size_t need = s->length + length;
  if (need > s->capacity) {
    size_t capacity = (need + FAX_SLOT_STEP - 1) / FAX_SLOT_STEP * FAX_SLOT_STEP;
    auto* grown = static_cast<uint8_t*>(realloc(s->data, capacity));
    if (!grown) return 0;
    s->data = grown;
    s->capacity = capacity;
  }
  memcpy(s->data + s->length, bytes, length);
  s->length = need;
  return result;
}

size_t FaxBufferLength(int slot) {
  FaxBufferSlot* s = SlotOf(slot);
  return s ? s->length : 0;
}

const uint8_t* FaxBufferData(int slot) {
  FaxBufferSlot* s = SlotOf(slot);
  return s && s->length ? s->data : nullptr;
}

size_t FaxBufferCapacity(int slot) {
  FaxBufferSlot* s = SlotOf(slot);
  return s ? s->capacity : 0;
}

int FaxDataKind(const void* data) {
  if (!data) return 0;
  const auto* b = static_cast<const uint8_t*>(data);
  if ((b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) ||
      (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A))
    return 2;
  if (memcmp(b, "Sfff", 4) == 0) return 1;
  return 0;
}

int FaxPdfSupportCheck() { return BindTessel() ? 1 : 0; }

int FaxConvertData(const void* data, int length, const char* basePath, int wanted, int* pages) {
  if (pages) *pages = 0;
  if (!data || length <= 0 || !basePath) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t size = static_cast<size_t>(length);
  BmpPage* list = nullptr;
  int n = 0;
  const int kind = size >= 4 ? FaxDataKind(data) : 0;
  if (kind == 2) {
    TempFile tif;
    if (!WriteTemp(&tif.path, bytes, size, "tif")) return 0;
    n = ReadTiffForFax(&list, tif.path.c_str());
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) BmpFitPage(&list[i], 1728, 2338);
  } else if (kind == 1) {
    n = SffDecode(&list, bytes, size);
    if (n < 0) {
      LogWrite("fax error: bad SFF format");
      return 0;
    }
    if (n == 0) {
      LogWrite("fax error: can't parse SFF content or no content");
      return 0;
    }
  } else if (size >= 4 && memcmp(bytes, "%PDF", 4) == 0) {
    TesselFn tessel = g_tessel.load();
    if (!tessel) {
      LogWrite("fax error: no PDF support");
      return 0;
    }
    TempFile pdf, tif;
    if (!WriteTemp(&pdf.path, bytes, size, "pdf")) return 0;
    tif.path = OutputPath(pdf.path.c_str(), ".tif");
    int rc = tessel(tif.path.c_str(), pdf.path.c_str(), 200);
    unlink(pdf.path.c_str());
    if (rc != 0) {
      LogWrite("fax error: can't convert PDF to TIFF (error %d)", rc);
      return 0;
    }
    n = ReadTiffForFax(&list, tif.path.c_str());
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) BmpFitPage(&list[i], 1728, 2338);
  } else {
    LogWrite("fax error: input is not TIFF, SFF or PDF");
    return 0;
  }

  if (pages) *pages = n;
  int written = 0;
  if ((wanted & FAX_OUT_PDF) && PdfWritePages(OutputPath(basePath, ".pdf").c_str(), list, n))
    written |= FAX_OUT_PDF;
  if ((wanted & FAX_OUT_TIF) &&
      TiffWritePages(OutputPath(basePath, ".tif").c_str(), "w", list, n, 3))
    written |= FAX_OUT_TIF;
  if ((wanted & FAX_OUT_PNG) && PngWritePages(OutputPath(basePath, ".png").c_str(), list, 216, 292))
    written |= FAX_OUT_PNG;
  if (wanted & FAX_OUT_SFF) {
    std::string sff = OutputPath(basePath, ".sff");
    if (kind == 1) {
      if (FileCommit(sff.c_str(), bytes, size, 0666, 0)) written |= FAX_OUT_SFF;
    } else {
      // The SFF coder keeps only exact black: fitted grey and colour pages
      // become black and white first, or scaled strokes vanish. This is the
      // last output, so the pages may change in place.
      for (int i = 0; i < n; ++i) BmpToFaxPage(&list[i]);
      size_t sffLength = 0;
      uint8_t* coded = SffWrite(list, n, &sffLength);
      if (coded && FileCommit(sff.c_str(), coded, sffLength, 0666, 0)) written |= FAX_OUT_SFF;
      free(coded);
    }
  }
  BmpFreeArray(list, n);
  return written;
}

int FaxSaveReceived(int slot, const char* basePath, int wanted, int* pages) {
  FaxBufferSlot* s = SlotOf(slot);
  if (!s || !s->length) return 0;
  return FaxConvertData(s->data, static_cast<int>(s->length), basePath, wanted, pages);
}

int FaxPrintReceived(int slot, const char* printer, const char* document) {
  FaxBufferSlot* s = SlotOf(slot);
  if (!s || !s->length) return 0;
  BmpPage* list = nullptr;
  int n = SffDecode(&list, s->data, s->length);
  if (n <= 0) return 0;
  int ok = ImgPrintPages(list, n, printer, document);
  BmpFreeArray(list, n);
  return ok ? 1 : 0;
}
