// pngpages.h - PNG previews of fax pages and PNG images as pages.
//
// PngWritePages writes the first page, reduced by the smallest integer
// factor that fits the limits, as 8-bit RGBA with the software text; the
// web pages show it as the fax preview. ImgLoadFile reads a PNG file into a
// one-page array (freed with BmpFreeArray(page, 1)).
#pragma once

#include "fax/bmppage.h"

int PngWritePages(const char* path, const BmpPage* pages, int maxWidth, int maxHeight);
// 1 with a new one-page array, -1 otherwise.
int ImgLoadFile(BmpPage** page, const char* path);
