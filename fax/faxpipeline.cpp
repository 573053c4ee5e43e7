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
#include "common/time.h"
#include "fax/bmppage.h"
#include "fax/imgprint.h"
#include "fax/pdfwrite.h"
#include "fax/pngpages.h"
#include "fax/sff.h"
#include "fax/raster.h"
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
  if (!BmpInitPageUnfilled(&tall, page->width, page->height * 2)) return;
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

std::string OutputPath(const char* base, const char* extension) {
  char path[ZUVA_MAX_PATH];
  snprintf(path, sizeof path, "%s", base);
  StrSetExtension(path, sizeof path, extension);
  return path;
}

// Renders PDF data into a temporary TIFF file (200 dpi) through the
// converter; false (logged) when that fails.
bool PdfToTempTiff(const void* data, size_t size, TempFile* tif) {
  TesselFn tessel = g_tessel.load();
  if (!tessel) {
    LogWrite("fax error: no PDF support");
    return false;
  }
  TempFile pdf;
  if (!WriteTemp(&pdf.path, data, size, "pdf")) return false;
  tif->path = OutputPath(pdf.path.c_str(), ".tif");
  int rc = tessel(tif->path.c_str(), pdf.path.c_str(), 200);
  if (rc != 0) {
    LogWrite("fax error: can't convert PDF to TIFF (error %d)", rc);
    return false;
  }
  return true;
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

namespace {

// The pages of an input, one at a time: SFF pages as decoded, TIFF pages
// (also rendered PDF) with half-height rows doubled and fitted to the fax
// size, as ReadTiffForFax and BmpFitPage make them.
class PageSource {
 public:
  ~PageSource() {
    BmpFree(&page_);
    BmpFree(&spare_);
  }
  // The page count; 0 (logged) when there is nothing to convert.
  int OpenSff(const uint8_t* data, size_t size) {
    sff_ = true;
    const int n = sffReader_.Open(data, size);
    if (n < 0) LogWrite("fax error: bad SFF format");
    if (n == 0) LogWrite("fax error: can't parse SFF content or no content");
    return std::max(n, 0);
  }
  int OpenTiff(const char* path) {
    const int n = tiffReader_.Open(path) ? tiffReader_.Count() : -1;
    if (n < 0) LogWrite("fax error: bad TIFF format");
    if (n == 0) LogWrite("fax error: can't parse TIFF content or no content");
    return std::max(n, 0);
  }
  // Pages to be coded for SFF and nothing else may come from the reader in
  // black and white already.
  void BlackWhiteOnly() { blackWhiteOnly_ = true; }
  // Whether the last page came in black and white (BmpToFaxPage has made).
  bool BlackWhite() const { return blackWhite_; }
  // The next page, the source's until the next call; null (logged) when it
  // cannot be read.
  BmpPage* Next() {
    if (sff_) {
      // SFF pages are only read: they become no output that changes them.
      const BmpPage* page = sffReader_.Next();
      if (!page) LogWrite("fax error: bad SFF format");
      return const_cast<BmpPage*>(page);
    }
    // Pages in turn use the same two buffers: the one read into and the
    // one the fitted page is placed in.
    bool half = false;
    blackWhite_ = blackWhiteOnly_;
    if (tiffReader_.Next(&page_, &half, &capacity_, 1728, 2338, &blackWhite_) != 1) {
      LogWrite("fax error: bad TIFF format");
      return nullptr;
    }
    if (half) {
      DoubleRows(&page_);
      capacity_ = static_cast<size_t>(page_.width) * static_cast<size_t>(page_.height);
    }
    BmpFitPageSpare(&page_, &capacity_, 1728, 2338, &spare_, &spareCapacity_);
    return &page_;
  }

 private:
  bool sff_ = false, blackWhiteOnly_ = false, blackWhite_ = false;
  SffPageReader sffReader_;
  TiffPageReader tiffReader_;
  BmpPage page_{}, spare_{};
  size_t capacity_ = 0, spareCapacity_ = 0;
};

}  // namespace

// Each page goes to every wanted output as it is read, so that only one
// page is held whatever the page count.
// The outputs are committed in the order PDF, TIFF, PNG, SFF once every
// page has been read; a page that cannot be read leaves no output.
int FaxConvertData(const void* data, int length, const char* basePath, int wanted, int* pages) {
  if (pages) *pages = 0;
  if (!data || length <= 0 || !basePath) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t size = static_cast<size_t>(length);
  const int kind = size >= 4 ? FaxDataKind(data) : 0;
  PageSource source;
  TempFile tif;
  int n = 0;
  if (kind == 2) {
    if (!WriteTemp(&tif.path, bytes, size, "tif")) return 0;
    n = source.OpenTiff(tif.path.c_str());
  } else if (kind == 1) {
    n = source.OpenSff(bytes, size);
  } else if (size >= 4 && memcmp(bytes, "%PDF", 4) == 0) {
    if (!PdfToTempTiff(bytes, size, &tif)) return 0;
    n = source.OpenTiff(tif.path.c_str());
  } else {
    LogWrite("fax error: input is not TIFF, SFF or PDF");
    return 0;
  }
  if (n <= 0) return 0;

  const std::string pdfPath = OutputPath(basePath, ".pdf"), tifPath = OutputPath(basePath, ".tif");
  PdfPageFile pdf;
  TiffPageWriter tiff;
  const bool toPdf = (wanted & FAX_OUT_PDF) && pdf.Open(pdfPath.c_str(), n);
  const bool toTif = (wanted & FAX_OUT_TIF) && tiff.Open(tifPath.c_str(), false);
  const bool toPng = (wanted & FAX_OUT_PNG) != 0;
  // SFF input is stored as it came; other pages are coded here.
  const bool codeSff = (wanted & FAX_OUT_SFF) && kind != 1;
  SffPageWriter sff;
  if (codeSff) sff.Begin(n);
  if (codeSff && !toPdf && !toTif && !toPng) source.BlackWhiteOnly();
  // The preview is made from the first page and put in place in its turn.
  PngPageFile png;
  bool pngMade = false;
  for (int i = 0; i < n; ++i) {
    BmpPage* page = source.Next();
    if (!page) return 0;
    if (toPdf) pdf.Add(page);
    if (toTif) tiff.Add(page, i, n, 3);
    if (toPng && i == 0) pngMade = png.Write(OutputPath(basePath, ".png").c_str(), page, 216, 292);
    if (codeSff) {
      // The SFF coder keeps only exact black: fitted grey and colour pages
      // become black and white first, or scaled strokes vanish. This is the
      // last output, so the page may change in place.
      if (!source.BlackWhite()) BmpToFaxPage(page);
      sff.Add(page);
    }
  }

  if (pages) *pages = n;
  int written = 0;
  if (toPdf && pdf.Finish()) written |= FAX_OUT_PDF;
  if (toTif && tiff.Finish()) written |= FAX_OUT_TIF;
  if (pngMade && png.Commit()) written |= FAX_OUT_PNG;
  if (wanted & FAX_OUT_SFF) {
    std::string sffPath = OutputPath(basePath, ".sff");
    if (kind == 1) {
      if (FileCommit(sffPath.c_str(), bytes, size, 0666, 0)) written |= FAX_OUT_SFF;
    } else {
      size_t sffLength = 0;
      uint8_t* coded = sff.Finish(&sffLength);
      if (coded && FileCommit(sffPath.c_str(), coded, sffLength, 0666, 0)) written |= FAX_OUT_SFF;
      free(coded);
    }
  }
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

// ------------------------------------------------------------ send report

void FaxReportLines(const FaxReportInfo* info, int pages, FaxReportLine lines[FAX_REPORT_LINES]) {
  static const char* const kLabels[FAX_REPORT_LINES] = {"Von:",  "An:",          "Beginn:", "Ende:",
                                                        "Umfang:", "\xDC" "bertragung:", "Status:"};
  for (int i = 0; i < FAX_REPORT_LINES; ++i) {
    lines[i].label = kLabels[i];
    lines[i].value[0] = 0;
  }
  const size_t size = sizeof lines[0].value;
  // The text fields are fixed arrays that need not end in a zero byte.
  snprintf(lines[0].value, size, "%.*s", static_cast<int>(sizeof info->sender), info->sender);
  if (info->remoteId[0])
    snprintf(lines[1].value, size, "%.*s ('%.*s')", static_cast<int>(sizeof info->recipient),
             info->recipient, static_cast<int>(sizeof info->remoteId), info->remoteId);
  else
    snprintf(lines[1].value, size, "%.*s", static_cast<int>(sizeof info->recipient), info->recipient);
  TimeFormatDateTime(static_cast<int32_t>(info->start), lines[2].value, size);
  TimeFormatDateTime(static_cast<int32_t>(info->end), lines[3].value, size);
  const int sent = info->pagesSent;
  if (sent != pages)
    snprintf(lines[4].value, size, "%d Seite%s (%d Seite%s \xFC" "bertragen)", pages, pages != 1 ? "n" : "",
             sent, sent != 1 ? "n" : "");
  else
    snprintf(lines[4].value, size, "%d Seite%s", pages, pages != 1 ? "n" : "");
  snprintf(lines[5].value, size, "%d bps, %s Aufl\xF6sung", info->bitRate,
           info->resolution ? "hohe" : "normale");
  snprintf(lines[6].value, size, "%s",
           info->status == 0x3314
               ? "3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch Gegenstelle)"
               : "OK");
}

int FaxWriteSendReport(const FaxReportInfo* info, const void* data, int length, const char* basePath) {
  if (!info || !basePath) return 0;
  BmpPage* list = nullptr;
  int decoded = 0, n = 0;
  if (data && length > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length >= 4 && FaxDataKind(data) == 2) {
      decoded = TiffParseBuffer(&list, bytes, static_cast<size_t>(length), 1, 1);
      TempFile tif;
      if (decoded > 0 && WriteTemp(&tif.path, bytes, static_cast<size_t>(length), "tif"))
        n = TiffPageCount(tif.path.c_str());
    } else {
      decoded = SffDecode(&list, bytes, static_cast<size_t>(length));
      n = decoded;
    }
  }
  if (decoded <= 0) {
    LogWrite("error writing fax report: can't parse data");
    return 0;
  }
  std::string out = OutputPath(basePath, ".report.pdf");
  BmpPage* page = &list[0];
  int result = 0;
  if (BmpCreateDC(page)) {
    BmpDC* dc = page->dc;
    BmpFillRect(dc, 0, 0, page->width, 600, BMP_WHITE);
    BmpFrameRect(dc, 100, 100, page->width - 100, 550, BMP_BLACK);
    BmpSelectFont(dc, "Arial", 40, false, false);
    BmpSetTextColour(dc, BMP_BLACK);
    const char* title = "Faxsendebericht";
    BmpTextOut(dc, 370 - BmpTextWidth(dc, title) / 2, 120, title);
    FaxReportLine lines[FAX_REPORT_LINES];
    FaxReportLines(info, n, lines);
    for (int i = 0; i < FAX_REPORT_LINES; ++i) {
      int y = 184 + 48 * i;
      BmpTextOut(dc, 360 - BmpTextWidth(dc, lines[i].label), y, lines[i].label);
      BmpTextOut(dc, 370, y, lines[i].value);
    }
    result = PdfWritePages(out.c_str(), page, 1);
  }
  if (!result) LogWrite("error writing fax report: can't write pdf");
  BmpFreeArray(list, decoded);
  return result;
}

// ------------------------------------------------------------ TIFF to SFF

namespace {

// Pages wider than a fax line are scaled to it; the SFF writer would cut
// them at 1728 pixels.
void NarrowToFaxWidth(BmpPage* page) {
  if (page->width <= 1728) return;
  int64_t h = (static_cast<int64_t>(page->height) * 1728 + page->width / 2) / page->width;
  BmpShrink(page, 1728, static_cast<int>(std::max<int64_t>(h, 1)));
}

// Draws the headline on every page: left text, centre text and date with
// page number, in a bold monospace face without antialiasing, so that it
// survives on black-and-white pages.
void DrawHeadlines(BmpPage* pages, int n, const char* left, const char* centre) {
  char date[64];
  TimeFormat(0, date, sizeof date, "%d.%m.%Y %H:%M");
  const int width = pages[0].width;
  for (int i = 0; i < n; ++i) {
    if (!BmpCreateDC(&pages[i])) continue;
    BmpDC* dc = pages[i].dc;
    BmpSelectFont(dc, "DejaVu Sans Mono", 32, true, false);
    BmpSetAntialias(dc, false);
    BmpSetTextColour(dc, BMP_BLACK);
    char right[96];
    snprintf(right, sizeof right, "%s %d/%d", date, i + 1, n);
    const char* l = left ? left : "";
    const char* c = centre ? centre : "";
    int lw = BmpTextWidth(dc, l), cw = BmpTextWidth(dc, c), rw = BmpTextWidth(dc, right);
    BmpTextOut(dc, 100, 7, l);
    BmpTextOut(dc, lw + (width - rw - cw - lw - 200) / 2 + 100, 7, c);
    BmpTextOut(dc, width - 100 - rw, 7, right);
  }
}

// Reads a TIFF file's pages ready for sending; the page count, or 0.
int ReadPagesForSending(BmpPage** pages, const char* path) {
  int n = TiffReadPages(pages, path);
  if (n <= 0) return 0;
  std::vector<bool> half = TiffHalfHeightPages(path, n);
  for (int i = 0; i < n; ++i) {
    NarrowToFaxWidth(&(*pages)[i]);
    if (half[static_cast<size_t>(i)]) DoubleRows(&(*pages)[i]);
  }
  return n;
}

uint8_t* CodePages(BmpPage* list, int n, size_t* length, int* pages) {
  size_t len = 0;
  uint8_t* sff = SffWrite(list, n, &len);
  BmpFreeArray(list, n);
  if (!sff) return nullptr;
  if (length) *length = len;
  if (pages) *pages = n;
  return sff;
}

// A TIFF file as SFF for sending: its pages read, narrowed and stretched,
// the logo stamped, black and white, then (headline given) the headline.
uint8_t* TiffFileToSff(const char* path, size_t* length, int* pages, const char* missingFormat,
                       const char* const* headline) {
  if (length) *length = 0;
  if (pages) *pages = 0;
  if (!path || !FileExists(path)) {
    LogWrite(missingFormat, path ? path : "");
    return nullptr;
  }
  BmpPage* list = nullptr;
  int n = ReadPagesForSending(&list, path);
  if (n <= 0) return nullptr;
  FaxStampLogo(list, n);
  for (int i = 0; i < n; ++i) BmpToFaxPage(&list[i]);
  if (headline) DrawHeadlines(list, n, headline[0], headline[1]);
  return CodePages(list, n, length, pages);
}

}  // namespace

uint8_t* FaxTiffFileToSff(const char* path, size_t* length, int* pages) {
  return TiffFileToSff(path, length, pages, "error: can't open file '%s'", nullptr);
}

uint8_t* FaxTiffToSff(const void* data, size_t size, size_t* length, int* pages) {
  if (length) *length = 0;
  if (pages) *pages = 0;
  TempFile tif;
  if (!data || !size || !WriteTemp(&tif.path, data, size, "tif")) return nullptr;
  return FaxTiffFileToSff(tif.path.c_str(), length, pages);
}

uint8_t* FaxPdfToSff(const void* data, size_t size, size_t* length, int* pages) {
  if (length) *length = 0;
  if (pages) *pages = 0;
  TempFile tif;
  if (!data || !size || !PdfToTempTiff(data, size, &tif)) return nullptr;
  return FaxTiffFileToSff(tif.path.c_str(), length, pages);
}

uint8_t* FaxTiffFileToSffWithHeadline(const char* path, size_t* length, int* pages, const char* left,
                                      const char* centre) {
  const char* const headline[2] = {left, centre};
  return TiffFileToSff(path, length, pages, "error: can't open <%s>", headline);
}

int CopyTIFFWithHeadline(const char* dest, const char* source, const char* left, const char* centre) {
  if (!dest || !source || !FileExists(source)) {
    LogWrite("CopyTIFFWithHeadline: can't open <%s>", source ? source : "");
    return 0;
  }
  BmpPage* list = nullptr;
  int n = TiffReadPages(&list, source);
  if (n <= 0) return 0;
  DrawHeadlines(list, n, left, centre);
  int ok = TiffWritePages(dest, "w", list, n, 3);
  BmpFreeArray(list, n);
  return ok ? 1 : 0;
}

int FaxStampLogoFile(BmpPage* pages, int count, const char* pngPath) {
  if (!pages || count <= 0 || !pngPath || !FileExists(pngPath)) return 0;
  BmpPage* logo = nullptr;
  if (ImgLoadFile(&logo, pngPath) != 1 || !logo) return 0;
  for (int i = 0; i < count; ++i) {
    BmpPage* page = &pages[i];
    int w = std::min(page->width, logo->width), h = std::min(page->height, logo->height);
    for (int y = 0; y < h; ++y) {
      uint32_t* dst = BmpRow(page, y);
      const uint32_t* src = BmpRow(logo, y);
      for (int x = 0; x < w; ++x) {
        const uint32_t a = src[x] >> 24;
        uint32_t out = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
          uint32_t p = (dst[x] >> shift) & 0xFF, l = (src[x] >> shift) & 0xFF;
          out |= ((p * (255 - a) + l * a) / 255) << shift;
        }
        dst[x] = out;
      }
    }
    // A colour logo makes a black-and-white page a colour one.
    if (page->kind < logo->kind) page->kind = logo->kind;
  }
  BmpFreeArray(logo, 1);
  return 1;
}

int FaxStampLogo(BmpPage* pages, int count) {
  char name[ZUVA_MAX_PATH];
  if (!SysModuleName(nullptr, name, sizeof name)) return 0;
  std::string path = std::string(SysProgramFolder()) + name;
  char logo[ZUVA_MAX_PATH];
  snprintf(logo, sizeof logo, "%s", path.c_str());
  StrSetExtension(logo, sizeof logo, ".png");
  return FaxStampLogoFile(pages, count, logo);
}
