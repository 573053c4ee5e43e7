// pdfwrite.cpp - the PDF writer of fax pages.
//
// Objects: 1 info, 2 catalog, 3 page tree, then n pages, n content streams
// and n images; the cross-reference lists each object's offset as noted
// while writing. The creation date carries the time-zone offset in force on
// that date (summer time included).
#include "fax/pdfwrite.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "common/log.h"
#include "fax/faxfile.h"
#include "fax/faxversion.h"

// Formats into a fixed buffer first, so the fwrite result can be compared with a known length; a
// format error gives 0 and writes nothing.
int PdfPrintf(FILE* file, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return 0;
  // vsnprintf returns the length the whole text would need, so a longer text is clipped to the
  // 1023 characters that are really in the buffer.
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  return fwrite(text, 1, len, file) == len ? 1 : 0;
}

std::string PdfDateText(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  // Bias as the system defines it: UTC minus local time, in minutes.
  long bias = -tm.tm_gmtoff / 60;
  // The sign is printed on its own, so hours and minutes come from the absolute value. At five and
  // a half hours east of UTC, tm_gmtoff is 19800, bias is -330 and a is 330, which prints +05'30'.
  long a = bias < 0 ? -bias : bias;
  char text[64];
  snprintf(text, sizeof text, "D:%04d%02d%02d%02d%02d%02d%s%02ld'%02ld'", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, bias < 0 ? "+" : "-", a / 60,
           a % 60);
  return text;
}

// Unpacks the page into tightly packed rows of the smallest format BmpColorKind allows, then
// deflates them all at once. *data is cleared before any check, so a caller that starts with a
// valid pointer may free it after every return.
size_t PdfImageData(uint8_t** data, const BmpPage* page, int* kind) {
  if (data) *data = nullptr;
  if (!data || !page || !page->pixels) return 0;
  int k = BmpColorKind(page);
  if (kind) *kind = k;
  const size_t w = static_cast<size_t>(page->width), h = static_cast<size_t>(page->height);
  // PDF rows end on whole bytes and have no further padding. A row of 10 pixels takes 2 bytes as
  // kind 0, 10 as grey and 30 as RGB.
  const size_t stride = k == 0 ? (w + 7) / 8 : k == 1 ? w : 3 * w;
  // Every byte of the rows is written below: no fill beforehand.
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[stride * h]);
  if (!raw) {
    LogWrite("BmpInit: out of memory error");
    return 0;
  }
  for (size_t y = 0; y < h; ++y) {
    const uint32_t* row = BmpRow(page, static_cast<int>(y));
    uint8_t* out = raw.get() + y * stride;
    if (k == 0) {
      // Eight pixels to a byte, the first in the highest bit; any colour
      // but black is a set bit.
      for (size_t x = 0; x < w; x += 8) {
        const size_t end = x + 8 < w ? x + 8 : w;
        unsigned bits = 0;
        // The mask drops the top byte, so only the colour decides the bit. With 10 pixels the
        // second byte covers pixels 8 and 9 in bits 7 and 6, and its unused low bits stay 0.
        for (size_t i = x; i < end; ++i) bits |= ((row[i] & 0x00FFFFFFu) != 0) << (7 - (i - x));
        out[x >> 3] = static_cast<uint8_t>(bits);
      }
      continue;
    }
    for (size_t x = 0; x < w; ++x) {
      uint32_t px = row[x];
      if (k == 1) {
        // One channel is enough for a grey page; the green byte is the one taken.
        out[x] = static_cast<uint8_t>(px >> 8);
      } else {
        // Pixels are words with red in bits 16 to 23, so the bytes are picked out in the red,
        // green, blue order of DeviceRGB.
        out[3 * x] = static_cast<uint8_t>(px >> 16);
        out[3 * x + 1] = static_cast<uint8_t>(px >> 8);
        out[3 * x + 2] = static_cast<uint8_t>(px);
      }
    }
  }
  const size_t rawSize = stride * h;
  uLongf bound = compressBound(static_cast<uLong>(rawSize));
  auto* buf = static_cast<uint8_t*>(malloc(bound ? bound : 1));
  if (!buf) {
    LogWrite("BmpInit: out of memory error");
    return 0;
  }
  // On entry bound is the room in buf, and on success compress2 replaces it with the compressed
  // length, which is what gets returned.
  if (compress2(buf, &bound, raw.get(), static_cast<uLong>(rawSize), 6) != Z_OK) bound = 0;
  *data = buf;
  return bound;
}

// Numbers as PDF reads them: up to four decimals, no trailing zeros.
static std::string Num(double v) {
  char text[64];
  snprintf(text, sizeof text, "%.4f", v);
  // Stripping stops at the decimal point, so zeros of the whole part survive: 595.3 gives
  // "595.3000" and then "595.3", while 100 gives "100.", which loses its point below.
  char* end = text + strlen(text) - 1;
  while (*end == '0') *end-- = 0;
  if (*end == '.') *end = 0;
  // A tiny negative value such as -0.00001 rounds to "-0.0000" and would otherwise come out as
  // "-0".
  if (strcmp(text, "-0") == 0) return "0";
  return text;
}

// Must run right before an object's body is written, because the current position becomes its
// cross-reference entry. Offsets count from base_, so the document may start anywhere in the file.
void PdfPageStream::Mark(int obj) {
  offsets_[static_cast<size_t>(obj)] = ftell(f_) - base_;
  ok_ = ok_ && PdfPrintf(f_, "%d 0 obj\r\n", obj);
}

bool PdfPageStream::Begin(FILE* f, int n, const PdfLayout* layout) {
  f_ = f;
  layout_ = layout;
  n_ = n;
  index_ = 0;
  ok_ = f && layout && n > 0;
  if (!ok_) return false;
  base_ = ftell(f);
  // There are 3n + 3 objects, and slot 0 stands for the free entry, so an object number indexes
  // the table directly. Two pages use objects 4 to 9 and a table of 10.
  offsets_.assign(3 * static_cast<size_t>(n) + 4, 0);
  // The second line is a comment of bytes above 127, the usual sign to transfer programs that the
  // file is binary.
  ok_ = ok_ && PdfPrintf(f, "%%PDF-1.2\r\n%%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");
  char producer[128];
  FaxProducerText(producer, sizeof producer);
  Mark(1);
  ok_ = ok_ && PdfPrintf(f, " << /Producer (%s)\r\n /CreationDate (%s)\r\n >>\r\nendobj\r\n", producer,
                         PdfDateText(time(nullptr)).c_str());
  Mark(2);
  ok_ = ok_ && PdfPrintf(f, " << /Type /Catalog\r\n /Pages 3 0 R\r\n");
  if (n > 1) ok_ = ok_ && PdfPrintf(f, " /PageLayout /OneColumn\r\n /PageMode /UseThumbs\r\n");
  ok_ = ok_ && PdfPrintf(f, " >>\r\nendobj\r\n");
  Mark(3);
  ok_ = ok_ && PdfPrintf(f,
                         " << /Type /Pages\r\n /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n"
                         " /Count %d\r\n /Kids [",
                         n);
  // The page objects are named before they exist; this works because their numbers follow from n
  // alone, and it is why Add must later be called exactly n times.
  for (int j = 0; j < n; ++j) ok_ = ok_ && PdfPrintf(f, "%s%d 0 R", j ? " " : "", 4 + j);
  ok_ = ok_ && PdfPrintf(f, "]\r\n >>\r\nendobj\r\n");
  return ok_;
}

// Page j's objects keep their numbers (page 4 + j, content n + 4 + j, image
// 2n + 4 + j); the cross-reference notes where each went.
bool PdfPageStream::Add(const BmpPage* page) {
  // A refused page also clears ok_, so every later Add and Finish fails too. The index check keeps
  // extra pages from taking the object numbers of others.
  if (!ok_ || index_ >= n_ || !page || !page->pixels || page->width <= 0 || page->height <= 0) return ok_ = false;
  const int j = index_++, n = n_;
  FILE* f = f_;
  const std::string mw = Num(layout_->mediaWidth), mh = Num(layout_->mediaHeight);
  Mark(4 + j);
  ok_ = ok_ && PdfPrintf(f,
                         " << /Type /Page\r\n /Parent 3 0 R\r\n /Resources << /XObject << /Im%d %d 0 R >> >>\r\n"
                         " /MediaBox [0 0 %s %s]\r\n /Contents %d 0 R\r\n >>\r\nendobj\r\n",
                         j, 2 * n + 4 + j, mw.c_str(), mh.c_str(), n + 4 + j);
  double x, y, w, h;
  layout_->place(layout_, page, j, &x, &y, &w, &h);
  char content[256];
  // An image is drawn in the unit square, and the matrix "w 0 0 h x y" stretches and moves that
  // square onto the rectangle chosen by place.
  snprintf(content, sizeof content, "q 1 0 0 1 0 0 cm %s 0 0 %s %s %s cm /Im%d Do Q", Num(w).c_str(),
           Num(h).c_str(), Num(x).c_str(), Num(y).c_str(), j);
  Mark(n + 4 + j);
  ok_ = ok_ && PdfPrintf(f, " << /Length %zu >>\r\nstream\r\n%s\r\nendstream\r\nendobj\r\n", strlen(content),
                         content);
  if (!ok_) return false;
  uint8_t* data = nullptr;
  int kind = 0;
  // The whole image is compressed in memory first because its /Length stands in the dictionary
  // ahead of the data.
  size_t len = PdfImageData(&data, page, &kind);
  Mark(2 * n + 4 + j);
  ok_ = ok_ && PdfPrintf(f,
                         " << /Type /XObject\r\n /Subtype /Image\r\n /Width %d\r\n /Height %d\r\n"
                         " /ColorSpace %s\r\n /BitsPerComponent %d\r\n /Filter /FlateDecode\r\n"
                         " /Length %zu\r\n >>\r\nstream\r\n",
                         page->width, page->height, kind == 2 ? "/DeviceRGB" : "/DeviceGray", kind == 0 ? 1 : 8,
                         len);
  if (ok_ && len) ok_ = fwrite(data, 1, len, f) == len;
  free(data);
  ok_ = ok_ && PdfPrintf(f, "\r\nendstream\r\nendobj\r\n");
  return ok_;
}

bool PdfPageStream::Finish() {
  // The page tree already promised n pages, so a document with fewer is refused rather than
  // closed.
  if (!ok_ || index_ != n_) return ok_ = false;
  FILE* f = f_;
  const int n = n_;
  // Taken before the table is written, since startxref must give the position of the xref keyword,
  // again counted from base_.
  const long xref = ftell(f) - base_;
  ok_ = ok_ && PdfPrintf(f, "xref\r\n0 %d\r\n0000000000 65535 f\r\n", 3 * n + 4);
  for (int obj = 1; obj < 3 * n + 4; ++obj)
    ok_ = ok_ && PdfPrintf(f, "00%08ld 00000 n\r\n", offsets_[static_cast<size_t>(obj)]);
  ok_ = ok_ && PdfPrintf(f, "trailer\r\n << /Size %d /Info 1 0 R /Root 2 0 R >>\r\nstartxref\r\n%ld\r\n%%%%EOF\r\n",
                         3 * n + 4, xref);
  // ferror also reports a stream error that no single write result showed. Committing the file is
  // left to the caller.
  return ok_ = ok_ && !ferror(f);
}

int PdfWriteLayout(FILE* f, const BmpPage* pages, int n, const PdfLayout* layout) {
  if (!f || !pages || n <= 0 || !layout) return 0;
  // All pages are checked before the first byte goes out, so a bad page in the array leaves the
  // file untouched.
  for (int j = 0; j < n; ++j)
    if (!pages[j].pixels || pages[j].width <= 0 || pages[j].height <= 0) return 0;
  PdfPageStream pdf;
  bool ok = pdf.Begin(f, n, layout);
  for (int j = 0; j < n && ok; ++j) ok = pdf.Add(&pages[j]);
  return ok && pdf.Finish() ? 1 : 0;
}

static void PlaceA4(const PdfLayout* layout, const BmpPage*, int, double* x, double* y, double* w,
                    double* h) {
  // Every page fills the sheet, whatever its proportions.
  *x = 0;
  *y = 0;
  *w = layout->mediaWidth;
  *h = layout->mediaHeight;
}

// A4 in points of 1/72 inch: 210 mm / 25.4 * 72 is about 595.3, and 297 mm gives 841.9.
static const PdfLayout kA4{595.3, 841.9, PlaceA4, nullptr};

// Wraps the stream so that the header can hold a pointer to it ahead of the declaration of
// PdfPageStream.
struct PdfPageFile::Stream {
  PdfPageStream stream;
};

PdfPageFile::~PdfPageFile() {
  delete pdf_;
  delete file_;
}

// Only the pointer to path is kept, for the log line in Finish, so the string must outlive this
// object's use. A failure of Begin does not show in the result here; it stays in ok_ and makes
// Finish return 0.
bool PdfPageFile::Open(const char* path, int count) {
  path_ = path;
  file_ = new FaxOutFile;
  pdf_ = new Stream;
  if (!file_->Open(path) || !file_->Stream()) {
    LogWrite("file write error: can't open <%s>", path);
    return false;
  }
  ok_ = pdf_->stream.Begin(file_->Stream(), count, &kA4);
  return true;
}

bool PdfPageFile::Add(const BmpPage* page) { return ok_ = ok_ && pdf_->stream.Add(page); }

int PdfPageFile::Finish() {
  if (!file_) return 0;
  // The order matters: the cross-reference must be written before Commit, and any earlier failure
  // skips the commit.
  if (!ok_ || !pdf_->stream.Finish() || !file_->Commit()) {
    LogWrite("file write error: can't write <%s>", path_);
    return 0;
  }
  return 1;
}

// A failed Add only ends the loop; Finish then sees the failure, logs it and returns 0, so there
// is one place that reports write errors.
int PdfWritePages(const char* path, const BmpPage* pages, int count) {
  if (!path || !pages || count <= 0) return 0;
  PdfPageFile file;
  if (!file.Open(path, count)) return 0;
  for (int j = 0; j < count; ++j)
    if (!file.Add(&pages[j])) break;
  return file.Finish();
}
