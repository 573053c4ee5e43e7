// tiffpages.h - multi-page TIFF files of fax pages.
//
// Writers: one directory per page, CCITT group 4 for black-and-white pages
// (kind 0), Deflate for grey and colour pages. Readers turn every directory
// into a page through libtiff's RGBA interface. libtiff's messages go to the
// log through handlers set per open file, never process-wide, so calls on
// several threads do not disturb each other.
#pragma once

#include <cstddef>
#include <cstdarg>
#include <cstdint>

#include "fax/bmppage.h"

enum : int {
  TIFF_READ_BAD_ARGUMENT = -1,
  TIFF_READ_NO_MEMORY = -6,
  TIFF_READ_BAD_IMAGE = -103,
  TIFF_READ_BAD_PIXELS = -105,
  TIFF_READ_CANT_OPEN = -207,
};

// mode "w" (new file) or "a" (append); level 3..9 for Deflate pages.
int TiffWritePages(const char* path, const char* mode, const BmpPage* pages, int count, int level);
int TiffSavePages(const char* path, const BmpPage* pages, int count);
int TiffSavePagesLevel(const char* path, const BmpPage* pages, int count, int level);
int TiffAppendPages(const char* path, const BmpPage* pages, int count);
int TiffAppendPagesLevel(const char* path, const BmpPage* pages, int count, int level);

// Pages first .. first + count - 1 (first from 1; count <= 0: all) into a
// new array; number of pages or a TIFF_READ_* code.
int TiffReadPagesEx(BmpPage** pages, const char* path, int first, int count);
int TiffReadPages(BmpPage** pages, const char* path);
int TiffPageCount(const char* path);

// TIFF data in memory, every page fitted to 1728 x 2338; number of pages,
// 0 on failure (logged).
int TIFFParse(BmpPage** pages, const uint8_t* data, size_t length);
int TiffParseBuffer(BmpPage** pages, const uint8_t* data, size_t length, int first, int count);

// Logs "TIFF error in <module>: <message>".
void TiffErrorHandler(const char* module, const char* format, va_list args);

// A TIFF file's pages fitted to the fax size, written beside it with
// ".fit.tif" and ".fit.pdf" appended to its name. 1/0.
int BmpFitFile(const char* path);
