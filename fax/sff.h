// sff.h - Structured Fax File documents and modified-Huffman line coding.
//
// SFF is the document format of fax data on CAPI lines. SffDecode turns an
// SFF document into an array of white-backed black-and-white pages (the
// caller frees them with BmpFreeArray); SffWrite codes pages into a new
// document (the caller frees the data with free()). Lines are coded with
// the one-dimensional code of ITU-T T.4, first transmitted bit in the
// lowest bit of each byte.
//
// Hostile documents are bounded: at most SFF_MAX_PAGES pages and
// SFF_MAX_PIXELS pixels in all are decoded; the rest is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fax/bmppage.h"

struct MemBuf;

enum : int { SFF_MAX_PAGES = 1000 };
constexpr size_t SFF_MAX_PIXELS = size_t{1} << 29;

enum : int { FAX_WHITE = 0, FAX_BLACK = 1 };
enum : int { FAX_EOL_RUN = 4095 };

// Number of pages, or -1 for no data, fewer than 20 bytes, a wrong magic or
// version. *pages is a new array (null when no page was decoded).
int SffDecode(BmpPage** pages, const uint8_t* data, size_t length);
// SffDecode with other limits on the pages and pixels it decodes.
int SffDecodeCapped(BmpPage** pages, const uint8_t* data, size_t length, int maxPages, size_t maxPixels);
// Decodes (page given) or counts (null page) the lines of one page; returns
// the position of the next page header within data. *lines stops at
// INT_MAX; lines beyond the page's rows are counted, not drawn.
size_t SffDecodeLines(BmpPage* page, const uint8_t* data, size_t length, int* lines, int doubled);
// Decodes one coded line into row `line` (rows 2 line and 2 line + 1 when
// doubled; rows outside the page are left alone). Returns 1, or 0 when the
// line ended on an unknown code.
int FaxMhDecodeRow(BmpPage* page, int64_t line, const uint8_t* bytes, size_t length, int doubled);

// The pages of an SFF document one at a time. Open walks the page records
// (the same checks and limits as SffDecodeCapped, which is built on it);
// Next decodes the following page into one buffer that the reader keeps
// and reuses: between pages only the rows that got black pixels are made
// white again. The page stays the reader's, valid until the next call,
// and is read-only.
class SffPageReader {
 public:
  SffPageReader() = default;
  SffPageReader(const SffPageReader&) = delete;
  SffPageReader& operator=(const SffPageReader&) = delete;
  ~SffPageReader();
  // The page count, or -1 as SffDecode.
  int Open(const uint8_t* data, size_t length, int maxPages = SFF_MAX_PAGES, size_t maxPixels = SFF_MAX_PIXELS);
  // The next page, or null at the end or when out of memory (logged).
  const BmpPage* Next();
  // Page i decoded into a new white page of the caller's; 1/0.
  int DecodeInto(int i, BmpPage* page) const;

 private:
  struct Entry {
    size_t start;  // first line record
    int width, rows;
    bool fine;
  };
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  Entry* entries_ = nullptr;
  int count_ = 0, next_ = 0;
  BmpPage page_{};
  size_t capacity_ = 0, whiteWords_ = 0;  // words allocated, words known white from the start
  int32_t* inked_ = nullptr;              // stored rows of the last page that got black
  size_t inkedCount_ = 0, inkedCapacity_ = 0;
  int lastWidth_ = 0;
};

// Codes pages one by one into a document of `count` pages; Finish returns
// it (free()) or null.
class SffPageWriter {
 public:
  SffPageWriter();
  SffPageWriter(const SffPageWriter&) = delete;
  SffPageWriter& operator=(const SffPageWriter&) = delete;
  ~SffPageWriter();
  void Begin(int count);
  void Add(const BmpPage* page);
  uint8_t* Finish(size_t* length);

 private:
  MemBuf* out_;
  int index_ = 0;
};

uint8_t* SffWrite(const BmpPage* pages, int count, size_t* length);
// One page record (header and lines), or the end record for a null page.
// *length receives its size; the data is freed with free().
uint8_t* SffEncodePage(const BmpPage* page, size_t* length);
int SffWriteFile(const char* path, const BmpPage* pages, int count);

// Appends the codes of one run at bit position pos of a zeroed buffer;
// returns the new bit position.
int FaxMhEncodeRun(uint8_t* buffer, int pos, int colour, int run);
// Codes one row of 1728 pixels (beyond the page width: white) into buffer
// (at least 1024 bytes); returns its length in bytes, 0 for a white row.
int FaxMhEncodeRow(const BmpPage* page, int y, uint8_t* buffer);

void FaxMhBuildTables();
// Run length of `code` (its `bits` lowest bits) for the colour, or -1.
int FaxMhLookup(uint32_t code, int colour, int bits);
int FaxGetBit(const uint8_t* bytes, int n);
