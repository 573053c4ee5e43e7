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
#include <memory>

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

typedef struct tiff TIFF;
class FaxOutFile;

// Writes pages one at a time into a new (or appended) file that replaces
// the destination at Finish. Failures are logged as TiffWritePages does.
class TiffPageWriter {
 public:
  TiffPageWriter() = default;
  TiffPageWriter(const TiffPageWriter&) = delete;
  TiffPageWriter& operator=(const TiffPageWriter&) = delete;
  ~TiffPageWriter();
  bool Open(const char* path, bool append);
  // Page `index` of `count`; false once any page failed.
  bool Add(const BmpPage* page, int index, int count, int level);
  // Commits the file; 1/0. Without it the destination stays as it was.
  int Finish();

 private:
  const char* path_ = nullptr;
  FaxOutFile* file_ = nullptr;
  TIFF* tif_ = nullptr;
  bool ok_ = false;
  char software_[64] = "";
};

// Reads a TIFF file's directories one at a time.
class TiffPageReader {
 public:
  TiffPageReader() = default;
  TiffPageReader(const TiffPageReader&) = delete;
  TiffPageReader& operator=(const TiffPageReader&) = delete;
  ~TiffPageReader();
  // false when the file cannot be opened.
  bool Open(const char* path);
  // The directories that reading them in turn reaches (a broken link in
  // the chain ends the file there, as TiffReadPages has it).
  int Count();
  // The next directory into a new page of the caller's: 1, 0 at the end,
  // or a TIFF_READ_* code. *halfHeight (given) tells whether its rows are
  // about twice as high as its pixels are wide. With a capacity, the page's
  // buffer of that many pixels is reused when large enough (BmpReservePage)
  // and stays the caller's also on failure. With a fit size (and not half
  // height), a page that BmpFitPage would only place may come back placed
  // already, at the fit size, exactly as BmpFitPage would place it. Such a
  // page comes back black and white too (as BmpToFaxPage makes it) when
  // *blackWhite is set; *blackWhite (given) tells whether it did.
  int Next(BmpPage* page, bool* halfHeight, size_t* capacity = nullptr, int fitWidth = 0, int fitHeight = 0,
           bool* blackWhite = nullptr);

 private:
  TIFF* tif_ = nullptr;
  const char* path_ = nullptr;
  int dir_ = 0;
  bool end_ = false;
  // Decoded bytes of the page being read, kept from page to page.
  std::unique_ptr<uint8_t[]> bytes_;
  size_t bytesSize_ = 0;
};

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
