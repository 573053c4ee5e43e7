// pngpages.h - PNG previews of fax pages and PNG images as pages.
//
// PngWritePages writes the first page, reduced by the smallest integer
// factor that fits the limits, as 8-bit RGBA with the software text; the
// web pages show it as the fax preview. ImgLoadFile reads a PNG file into a
// one-page array (freed with BmpFreeArray(page, 1)).
#pragma once

#include "fax/bmppage.h"

int PngWritePages(const char* path, const BmpPage* pages, int maxWidth, int maxHeight);

class FaxOutFile;
// PngWritePages in two steps: Write makes the file from the page (logged
// on failure, false), Commit puts it in place later (1/0, logged).
class PngPageFile {
 public:
  PngPageFile() = default;
  PngPageFile(const PngPageFile&) = delete;
  PngPageFile& operator=(const PngPageFile&) = delete;
  ~PngPageFile();
  bool Write(const char* path, const BmpPage* page, int maxWidth, int maxHeight);
  int Commit();

 private:
  FaxOutFile* file_ = nullptr;
};
// 1 with a new one-page array, -1 otherwise.
int ImgLoadFile(BmpPage** page, const char* path);
