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

#include "fax/bmppage.h"

int PdfWritePages(const char* path, const BmpPage* pages, int count);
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
