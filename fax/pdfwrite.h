// pdfwrite.h - PDF documents of fax pages.
//
// PdfWritePages writes pages as a PDF 1.2 file with CR LF lines: one image
// per page filling an A4 media box, Flate-compressed, 1-bit for black and
// white content, 8-bit grey or RGB otherwise. Used by the fax pipeline and
// the upload tool; printing uses PdfWriteLayout with its own placement.
// The file appears whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fax/bmppage.h"

int PdfWritePages(const char* path, const BmpPage* pages, int count);

class FaxOutFile;
// PdfWritePages a page at a time: Open logs and returns false when the file
// cannot be made; Finish commits it (1) or logs the failure (0).
class PdfPageFile {
 public:
  PdfPageFile() = default;
  PdfPageFile(const PdfPageFile&) = delete;
  PdfPageFile& operator=(const PdfPageFile&) = delete;
  ~PdfPageFile();
  bool Open(const char* path, int count);
  bool Add(const BmpPage* page);
  int Finish();

 private:
  const char* path_ = nullptr;
  FaxOutFile* file_ = nullptr;
  struct Stream;
  Stream* pdf_ = nullptr;
  bool ok_ = false;
};
// Writes one formatted text of at most 1023 characters; 1/0.
int PdfPrintf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Compressed image data of a page in a new buffer (free()); *kind receives
// 0 (1 bit), 1 (grey) or 2 (RGB). Returns the compressed length.
size_t PdfImageData(uint8_t** data, const BmpPage* page, int* kind);
// The creation date text "D:YYYYMMDDhhmmss+hh'mm'" of local time t, with
// the offset in force at that date.
std::string PdfDateText(time_t t);

// Where each page's image goes on its sheet (points, origin bottom left).
struct PdfLayout {
  double mediaWidth, mediaHeight;
  // Returns the image rectangle of page i: x, y of its lower-left corner,
  // its width and height.
  void (*place)(const PdfLayout* layout, const BmpPage* page, int index, double* x, double* y,
                double* w, double* h);
  const void* context;
};
// The PDF writer with a chosen layout, into a file that the caller commits.
int PdfWriteLayout(FILE* file, const BmpPage* pages, int count, const PdfLayout* layout);

// The same document written a page at a time: Begin with the page count,
// Add each page (its page, content and image objects go out at once), then
// Finish with the cross-reference. Each returns false once anything failed.
class PdfPageStream {
 public:
  bool Begin(FILE* file, int count, const PdfLayout* layout);
  bool Add(const BmpPage* page);
  bool Finish();

 private:
  void Mark(int obj);
  FILE* f_ = nullptr;
  const PdfLayout* layout_ = nullptr;
  long base_ = 0;
  int n_ = 0, index_ = 0;
  std::vector<long> offsets_;
  bool ok_ = false;
};
