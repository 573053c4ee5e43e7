// sff.cpp - SFF documents and the modified-Huffman code of ITU-T T.4.
//
// The code table below lists every code as transmitted (first bit first);
// at start-up it is turned into values with the first transmitted bit in
// the lowest bit, as SFF stores them, and into two 8192-entry decode tables
// indexed by code value. Lines that end on an unknown code are counted and
// reported once per page in the log (never on standard output, which may
// be a CGI response).
#include "fax/sff.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/log.h"
#include "common/membuf.h"
#include "fax/faxfile.h"

namespace {

// Codes page rows as black and white run lengths inside SFF records and turns such documents back
// into pages. The code tables are built on first use and then only read. Writing runs Begin, Add
// for the pages in order, then Finish; a row becomes a bit mask, then runs, then codes, then a
// record. Reading starts with Open, which walks the records to find the pages and their sizes
// without drawing. DecodeInto then fills a page of the caller's, while Next reuses one buffer from
// page to page.
struct CodeText {
  int run;
  const char* bits;
};

// Terminating codes 0..63, make-up codes 64..1728 for white.
const CodeText kWhite[] = {
    {0, "00110101"},   {1, "000111"},     {2, "0111"},       {3, "1000"},       {4, "1011"},
    {5, "1100"},       {6, "1110"},       {7, "1111"},       {8, "10011"},      {9, "10100"},
    {10, "00111"},     {11, "01000"},     {12, "001000"},    {13, "000011"},    {14, "110100"},
    {15, "110101"},    {16, "101010"},    {17, "101011"},    {18, "0100111"},   {19, "0001100"},
    {20, "0001000"},   {21, "0010111"},   {22, "0000011"},   {23, "0000100"},   {24, "0101000"},
    {25, "0101011"},   {26, "0010011"},   {27, "0100100"},   {28, "0011000"},   {29, "00000010"},
    {30, "00000011"},  {31, "00011010"},  {32, "00011011"},  {33, "00010010"},  {34, "00010011"},
    {35, "00010100"},  {36, "00010101"},  {37, "00010110"},  {38, "00010111"},  {39, "00101000"},
    {40, "00101001"},  {41, "00101010"},  {42, "00101011"},  {43, "00101100"},  {44, "00101101"},
    {45, "00000100"},  {46, "00000101"},  {47, "00001010"},  {48, "00001011"},  {49, "01010010"},
    {50, "01010011"},  {51, "01010100"},  {52, "01010101"},  {53, "00100100"},  {54, "00100101"},
    {55, "01011000"},  {56, "01011001"},  {57, "01011010"},  {58, "01011011"},  {59, "01001010"},
    {60, "01001011"},  {61, "00110010"},  {62, "00110011"},  {63, "00110100"},
    {64, "11011"},     {128, "10010"},    {192, "010111"},   {256, "0110111"},  {320, "00110110"},
    {384, "00110111"}, {448, "01100100"}, {512, "01100101"}, {576, "01101000"}, {640, "01100111"},
    {704, "011001100"},  {768, "011001101"},  {832, "011010010"},  {896, "011010011"},
    {960, "011010100"},  {1024, "011010101"}, {1088, "011010110"}, {1152, "011010111"},
    {1216, "011011000"}, {1280, "011011001"}, {1344, "011011010"}, {1408, "011011011"},
    {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"}, {1664, "011000"},
    {1728, "010011011"},
};

// Terminating codes 0..63, make-up codes 64..1728 for black.
const CodeText kBlack[] = {
    {0, "0000110111"},    {1, "010"},           {2, "11"},            {3, "10"},
    {4, "011"},           {5, "0011"},          {6, "0010"},          {7, "00011"},
    {8, "000101"},        {9, "000100"},        {10, "0000100"},      {11, "0000101"},
    {12, "0000111"},      {13, "00000100"},     {14, "00000111"},     {15, "000011000"},
    {16, "0000010111"},   {17, "0000011000"},   {18, "0000001000"},   {19, "00001100111"},
    {20, "00001101000"},  {21, "00001101100"},  {22, "00000110111"},  {23, "00000101000"},
    {24, "00000010111"},  {25, "00000011000"},  {26, "000011001010"}, {27, "000011001011"},
    {28, "000011001100"}, {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"},
    {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"}, {35, "000011010011"},
    {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"},
    {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"},
    {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"},
    {48, "000001100100"}, {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"},
    {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"}, {55, "000000100111"},
    {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"},
    {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
    {64, "0000001111"},      {128, "000011001000"},   {192, "000011001001"},
    {256, "000001011011"},   {320, "000000110011"},   {384, "000000110100"},
    {448, "000000110101"},   {512, "0000001101100"},  {576, "0000001101101"},
    {640, "0000001001010"},  {704, "0000001001011"},  {768, "0000001001100"},
    {832, "0000001001101"},  {896, "0000001110010"},  {960, "0000001110011"},
    {1024, "0000001110100"}, {1088, "0000001110101"}, {1152, "0000001110110"},
    {1216, "0000001110111"}, {1280, "0000001010010"}, {1344, "0000001010011"},
    {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// Extended make-up codes 1792..2560 and the end-of-line code, both colours.
const CodeText kCommon[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},
    {1984, "000000010010"}, {2048, "000000010011"}, {2112, "000000010100"},
    {2176, "000000010101"}, {2240, "000000010110"}, {2304, "000000010111"},
    {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"}, {FAX_EOL_RUN, "000000000001"},
};

struct Code {
  uint16_t run;
  uint16_t code;  // first transmitted bit lowest
  uint8_t len;
};

// len is stored beside the run because a code value alone is ambiguous while bits are still
// arriving: trailing zero bits do not change it.
struct DecodeEntry {
  int16_t run;  // -1: no code
  uint8_t len;
};

// The order of codes is what CodeFor computes its index from: runs 0 to 63, then 64 to 1728 in
// steps of 64, then 1792 to 2560, then end of line.
struct Tables {
  Code codes[2][105];  // [colour]: 64 terminating, 27 make-up, 13 extended, EOL
  DecodeEntry decode[2][8192];
};

// Bit i of the value is the i-th transmitted bit, so "1100" becomes 3 and "0111" becomes 14, both
// with length 4.
Code MakeCode(const CodeText& t) {
  Code c{static_cast<uint16_t>(t.run), 0, static_cast<uint8_t>(strlen(t.bits))};
  for (int i = 0; i < c.len; ++i)
    if (t.bits[i] == '1') c.code = static_cast<uint16_t>(c.code | (1u << i));
  return c;
}

void Build(Tables* t) {
  for (int colour = 0; colour < 2; ++colour) {
    const CodeText* own = colour == FAX_WHITE ? kWhite : kBlack;
    int k = 0;
    for (int i = 0; i < 91; ++i) t->codes[colour][k++] = MakeCode(own[i]);
    for (const auto& c : kCommon) t->codes[colour][k++] = MakeCode(c);
    // Unused slots must say -1 before the codes go in. The codes do not collide, since two codes
    // with equal values would differ only in trailing zeros and one would be a prefix of the
    // other.
    for (auto& e : t->decode[colour]) e = DecodeEntry{-1, 0};
    for (const Code& c : t->codes[colour])
      t->decode[colour][c.code] = DecodeEntry{static_cast<int16_t>(c.run), c.len};
  }
}

// The static initialiser runs once even when threads arrive together. The tables are deliberately
// kept for the life of the process and are not written after Build.
const Tables& GetTables() {
  static const Tables* tables = [] {
    auto* t = new Tables;
    Build(t);
    return t;
  }();
  return *tables;
}

// Terminating code of run (0..63) or make-up code (multiple of 64).
inline const Code& CodeFor(int colour, int run) {
  const Tables& t = GetTables();
  // Run 64 is at index 64 and run 1728 at 63 + 27 = 90; the extended codes follow from 91, so 2560
  // is at 103. A run of 64 or more must be a multiple of 64 here.
  return run < 64 ? t.codes[colour][run] : t.codes[colour][63 + run / 64];
}

// ORs the code into the buffer, so the bytes it reaches must be zero beforehand. A 13-bit code
// starting at bit 7 spans 20 bits and therefore three bytes; the later bytes are touched only when
// they receive a set bit.
inline int PutCode(uint8_t* buf, int pos, const Code& c) {
  uint32_t v = static_cast<uint32_t>(c.code) << (pos & 7);
  uint8_t* p = buf + (pos >> 3);
  p[0] |= static_cast<uint8_t>(v);
  if (v >> 8) p[1] |= static_cast<uint8_t>(v >> 8);
  if (v >> 16) p[2] |= static_cast<uint8_t>(v >> 16);
  return pos + c.len;
}

// Overwrites bytes already in the buffer, low byte first; it does not extend it.
inline void Put16(MemBuf* out, size_t at, uint32_t v) {
  out->data[at] = static_cast<uint8_t>(v);
  out->data[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(MemBuf* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->data[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutByte(MemBuf* out, int v) {
  uint8_t b = static_cast<uint8_t>(v);
  MemBufAppend(out, &b, 1);
}

inline uint32_t Get16(const uint8_t* p) { return p[0] | (p[1] << 8); }

constexpr size_t kDocHeader = 20;
constexpr size_t kProducer = 40;
constexpr size_t kPageHeader = 18;
constexpr int kFaxWidth = 1728;

// Appends the 18 header bytes as zeros and fills in some of them. A lengthByte of 16 counts the
// bytes after the first two, which is how Open finds the line data at 2 + 16 = 18. The fields at
// 10 and 14 stay zero for SffPageWriter::Add.
void PageHeader(MemBuf* out, int lengthByte, int height) {
  size_t at = out->total;
  const uint8_t zero[kPageHeader] = {};
  MemBufAppend(out, zero, kPageHeader);
  out->data[at] = 254;
  out->data[at + 1] = static_cast<uint8_t>(lengthByte);
  out->data[at + 2] = 1;  // fine resolution
  Put16(out, at + 6, kFaxWidth);
  Put16(out, at + 8, static_cast<uint32_t>(std::clamp(height, 0, 65535)));
}

void EncodePage(MemBuf* out, const BmpPage* page) {
  // Without a page this writes the end marker: a header whose length byte is 0, which stops the
  // loop in Open, with 1 in its last four bytes.
  if (!page) {
    PageHeader(out, 0, 0);
    Put32(out, out->total - 4, 1);
    return;
  }
  PageHeader(out, 16, page->height);
  // A line record is written with one append: up to 3 bytes of length
  // (and a skip byte before them) in front of the coded line.
  uint8_t record[4 + 1024];
  // The line is coded at offset 4, which leaves room to put the skip byte and the three length
  // bytes in front of it without moving it.
  uint8_t* const line = record + 4;
  int pending = 0;
  for (int y = 0; y < page->height; ++y) {
    int n = FaxMhEncodeRow(page, y, line);
    if (n == 0) {
      // White rows are only counted, and a skip byte stands for at most 37 of them: 216 + 37 =
      // 253. The next value, 254, already marks a page header.
      if (++pending == 37) {
        PutByte(out, 253);
        pending = 0;
      }
      continue;
    }
    uint8_t* head = line;
    // Up to 216 the length fits in one byte. Longer lines get a 0 byte, then the length low byte
    // first; the bytes are stored backwards here because head moves down. A length of 300 is
    // written as 0, 44, 1.
    if (n <= 216) {
      *--head = static_cast<uint8_t>(n);
    } else {
      *--head = static_cast<uint8_t>(n >> 8);
      *--head = static_cast<uint8_t>(n & 0xFF);
      *--head = 0;
    }
    // Goes in front of the length, as the skipped rows lie above this line. Five white rows give
    // 221.
    if (pending) *--head = static_cast<uint8_t>(216 + pending);
    pending = 0;
    MemBufAppend(out, head, static_cast<size_t>(line + n - head));
  }
}

// Hands the buffer's data to the caller (who frees it with free()).
uint8_t* Release(MemBuf* buf, size_t* length) {
  // The length is read before the fields are cleared. Clearing them leaves the buffer without the
  // data, so freeing the buffer later cannot release what the caller now owns.
  if (length) *length = buf->total;
  uint8_t* data = buf->data;
  buf->data = nullptr;
  buf->total = buf->capacity = 0;
  return data;
}

}  // namespace

// Touching the tables here moves the cost of building them to a moment the caller chooses; other
// functions would build them on demand.
void FaxMhBuildTables() { (void)GetTables(); }

int FaxMhLookup(uint32_t code, int colour, int bits) {
  if (colour < 0 || colour > 1 || code >= 8192) return -1;
  const DecodeEntry& e = GetTables().decode[colour][code];
  // The length must match as well: white run 3, "1000", has value 1 and already hits its slot
  // after one bit, but counts as found only at four.
  return e.run >= 0 && e.len == bits ? e.run : -1;
}

int FaxGetBit(const uint8_t* bytes, int n) { return (bytes[n >> 3] >> (n & 7)) & 1; }

// Appends the run at bit position pos and returns the next free position; the target bytes must be
// zero, as PutCode ORs into them.
int FaxMhEncodeRun(uint8_t* buffer, int pos, int colour, int run) {
  colour = colour ? FAX_BLACK : FAX_WHITE;
  while (run >= 64) {
    // Long runs are split into make-up codes of at most 1728, and a terminating code follows even
    // for a rest of 0. Run 2000 becomes 1728, 256 and 16.
    int m = std::min(run, kFaxWidth) / 64 * 64;
    pos = PutCode(buffer, pos, CodeFor(colour, m));
    run -= m;
  }
  return PutCode(buffer, pos, CodeFor(colour, run < 0 ? 0 : run));
}

namespace {

constexpr int kMaskWords = kFaxWidth / 64;

// Codes of whole runs 0..1728 per colour (make-up and terminating code
// joined, at most 25 bits), so that a run costs one table read.
struct RunCode {
  uint32_t code;
  uint8_t len;
};

struct RunTable {
  RunCode run[2][kFaxWidth + 1];
};

// Joins both codes with the make-up code in the low bits, so it is sent first: run 100 is the code
// for 64 followed by the code for 36. Runs below 64 have just the terminating code.
const RunTable& RunCodes() {
  static const RunTable* table = [] {
    auto* t = new RunTable;
    for (int colour = 0; colour < 2; ++colour)
      for (int run = 0; run <= kFaxWidth; ++run) {
        uint32_t code = 0;
        int len = 0;
        if (run >= 64) {
          const Code& m = CodeFor(colour, run / 64 * 64);
          code = m.code;
          len = m.len;
        }
        const Code& term = CodeFor(colour, run % 64);
        code |= static_cast<uint32_t>(term.code) << len;
        t->run[colour][run] = RunCode{code, static_cast<uint8_t>(len + term.len)};
      }
    return t;
  }();
  return *table;
}

// One bit per pixel of a row, set for black (all three colour bytes 0);
// pixels beyond w are white.
void BlackMask(const uint32_t* row, int w, uint64_t* mask) {
  int x = 0;
#if defined(__SSE2__)
  // Masks away the top byte before comparing with zero, so it has no say in what counts as black.
  // Four pixels give four mask bits, and 16 rounds fill one word.
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF), zero = _mm_setzero_si128();
  for (; x + 64 <= w; x += 64) {
    uint64_t m = 0;
    for (int k = 0; k < 64; k += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + k));
      const __m128i black = _mm_cmpeq_epi32(_mm_and_si128(v, colour), zero);
      m |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(black))) << k;
    }
    mask[x >> 6] = m;
  }
#endif
  // x is a multiple of 64 here, so this clears the words not yet written. It must come before the
  // tail loop, which only sets bits.
  for (int i = x >> 6; i < kMaskWords; ++i) mask[i] = 0;
  for (; x < w; ++x)
    if ((row[x] & 0x00FFFFFFu) == 0) mask[x >> 6] |= uint64_t{1} << (x & 63);
}

// First pixel at or after x whose mask bit differs from `flip` (0: find
// black, all ones: find white), or the line width.
inline int NextChange(const uint64_t* mask, int x, uint64_t flip) {
  int i = x >> 6;
  // The mask is inverted when searching for white, so both searches look for a set bit. Bits below
  // x are cleared to keep the search from going backwards. x must be less than the line width, or
  // the read would pass the last word.
  uint64_t word = (mask[i] ^ flip) & (~uint64_t{0} << (x & 63));
  while (word == 0) {
    if (++i == kMaskWords) return kFaxWidth;
    word = mask[i] ^ flip;
  }
  return i * 64 + __builtin_ctzll(word);
}

// Codes gathered in a 64-bit accumulator and stored four bytes at a time,
// first transmitted bit lowest, as FaxMhEncodeRun lays them out.
struct BitWriter {
  uint8_t* out;
  uint64_t acc = 0;
  int bits = 0;

  void Put(const RunCode& c) {
    // At most 31 bits are waiting on entry and a run code has at most 25, so 56 bits are the most
    // the accumulator must hold.
    acc |= static_cast<uint64_t>(c.code) << bits;
    bits += c.len;
    if (bits >= 32) {
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(acc >> (8 * i));
      out += 4;
      acc >>= 32;
      bits -= 32;
    }
  }
  // Writes the remaining bits, with the last byte filled up with zeros. Call it once, after the
  // last Put; the returned pointer is the end of the line.
  uint8_t* Finish() {
    for (; bits > 0; bits -= 8, acc >>= 8) *out++ = static_cast<uint8_t>(acc);
    bits = 0;
    return out;
  }
};

}  // namespace

// Returns the byte count, or 0 for a white or absent row, which EncodePage takes as a row to skip.
// Pixels past column 1728 are left out. The buffer need not be zeroed, since BitWriter stores
// whole bytes.
int FaxMhEncodeRow(const BmpPage* page, int y, uint8_t* buffer) {
  const uint32_t* row = BmpRow(page, y);
  if (!row) return 0;
  // Pixels beyond the page width count as white.
  uint64_t mask[kMaskWords];
  BlackMask(row, std::min<int>(page->width, kFaxWidth), mask);
  int x = NextChange(mask, 0, 0);
  if (x >= kFaxWidth) return 0;
  // Longest line: 1728 alternating runs of 1 pixel, under 8 bytes per pair.
  const auto& codes = RunCodes().run;
  BitWriter out{buffer};
  // A line starts with a white run, so a row that is black at column 0 begins with the code for
  // white 0.
  out.Put(codes[FAX_WHITE][x]);
  // Colours alternate until the runs add up to 1728. A black run that reaches the edge ends the
  // line without a white run after it.
  while (x < kFaxWidth) {
    int start = x;
    x = NextChange(mask, x, ~uint64_t{0});
    out.Put(codes[FAX_BLACK][x - start]);
    if (x >= kFaxWidth) break;
    start = x;
    x = NextChange(mask, x, 0);
    out.Put(codes[FAX_WHITE][x - start]);
  }
  return static_cast<int>(out.Finish() - buffer);
}

namespace {

// Row y of the page, or null when y lies outside it (as any row number of a
// hostile document may).
uint32_t* RowAt(BmpPage* page, int64_t y) {
  return page && y >= 0 && y < page->height ? BmpRow(page, static_cast<int>(y)) : nullptr;
}

}  // namespace

// Draws only black runs, so the page must already be white. With doubled set, line n goes to rows
// 2n and 2n + 1. Rows outside the page are null and skipped, while the codes are still read to
// their end. Returns 0 when no code fits, keeping the runs drawn before that.
int FaxMhDecodeRow(BmpPage* page, int64_t line, const uint8_t* bytes, size_t length, int doubled) {
  const Tables& t = GetTables();
  uint32_t* rows[2] = {nullptr, nullptr};
  if (doubled) {
    rows[0] = RowAt(page, 2 * line);
    rows[1] = RowAt(page, 2 * line + 1);
  } else {
    rows[0] = RowAt(page, line);
  }
  const int width = page ? page->width : 0;
  int colour = FAX_WHITE, x = 0;
  uint32_t code = 0;
  int bits = 0;
  const size_t total = length * 8;
  for (size_t n = 0; n < total; ++n) {
    code |= static_cast<uint32_t>((bytes[n >> 3] >> (n & 7)) & 1) << bits;
    ++bits;
    // The shortest codes have two bits, black runs 2 and 3, so a single bit need not be looked up.
    if (bits < 2) continue;
    const DecodeEntry& e = t.decode[colour][code];
    if (e.run >= 0 && e.len == bits) {
      if (e.run == FAX_EOL_RUN) return 1;
      if (colour == FAX_BLACK) {
        int end = std::min(x + e.run, width);
        for (uint32_t* r : rows)
          if (r)
            for (int i = x; i < end; ++i) r[i] = BMP_BLACK;
      }
      x += e.run;
      if (x > (1 << 20)) x = 1 << 20;  // keeps a stream of make-up codes bounded
      // A make-up code keeps the colour because its terminating code is still to come; only runs
      // below 64 end the run.
      if (e.run < 64) colour ^= 1;
      code = 0;
      bits = 0;
    } else if (bits >= 13) {
      return 0;
    }
  }
  // Bits left over at the end without completing a code are accepted, as zero padding in the last
  // byte looks just like that.
  return 1;
}

namespace {

// SffDecodeLines; `inked` (given) collects the lines (from the top) that
// were drawn, as the rows they went to.
size_t DecodeLines(BmpPage* page, const uint8_t* data, size_t length, int* lines, int doubled,
                   std::vector<int32_t>* inked) {
  size_t pos = 0;
  // Skip records count 37 lines a byte, so a document of some tens of MB
  // counts past the range of int (and twice that for a doubled page).
  int64_t index = 0;
  int unknown = 0;
  while (pos < length) {
    uint8_t b = data[pos];
    // Stops on the header of the next page without consuming it, so the returned position is where
    // Open continues.
    if (b == 254) break;
    if (b == 0 || b <= 216) {
      size_t n = b, skip = 1;
      if (b == 0) {
        if (length - pos < 3) break;
        n = Get16(data + pos + 1);
        skip = 3;
      }
      if (n > length - pos - skip) break;  // stated length beyond the data
      if (page) {
        if (!FaxMhDecodeRow(page, index, data + pos + skip, n, doubled)) ++unknown;
        const int64_t row = doubled ? 2 * index : index;
        // Rows beyond the page were not drawn and are left out, so the list holds only rows that
        // exist in the pixel buffer.
        if (inked && n > 0 && row < page->height) {
          inked->push_back(static_cast<int32_t>(row));
          if (doubled && row + 1 < page->height) inked->push_back(static_cast<int32_t>(row + 1));
        }
      }
      ++index;
      pos += skip + n;
    } else if (b <= 253) {
      // A byte of 217 skips one white line and 253 skips 37; the rows are not drawn, so they keep
      // the page's white.
      index += b - 216;
      ++pos;
    } else {  // 255
      if (length - pos < 2) {
        pos = length;
        break;
      }
      uint8_t n = data[pos + 1];
      // After 255, a 0 counts as one line left white. Another value is the length of extra data,
      // which is passed over without counting a line and is cut at the end of the input.
      if (n == 0) {
        ++index;
        pos += 2;
      } else {
        pos = std::min(length, pos + 2 + n);
      }
    }
  }
  if (page && unknown > 0)
    LogWrite("fax error: SFF page of %lld lines: %d line(s) end on an unknown code", static_cast<long long>(index),
             unknown);
  if (lines) *lines = static_cast<int>(std::min<int64_t>(index, INT_MAX));
  return pos;
}

}  // namespace

size_t SffDecodeLines(BmpPage* page, const uint8_t* data, size_t length, int* lines, int doubled) {
  return DecodeLines(page, data, length, lines, doubled, nullptr);
}

int SffDecode(BmpPage** pages, const uint8_t* data, size_t length) {
  return SffDecodeCapped(pages, data, length, SFF_MAX_PAGES, SFF_MAX_PIXELS);
}

SffPageReader::~SffPageReader() {
  free(entries_);
  free(page_.pixels);
  free(inked_);
}

// Keeps a pointer to data instead of a copy, so the bytes must outlive the reader's use. Returns
// -1 for something that is not such a document, otherwise the number of pages found, which may be
// 0. Reopening drops the old page list but keeps the pixel buffer for Next.
int SffPageReader::Open(const uint8_t* data, size_t length, int maxPages, size_t maxPixels) {
  free(entries_);
  entries_ = nullptr;
  count_ = next_ = 0;
  if (!data || length < kDocHeader) return -1;
  if (memcmp(data, "Sfff", 4) != 0 || data[4] != 1) return -1;
  FaxMhBuildTables();
  data_ = data;
  length_ = length;
  size_t pos = Get16(data + 10);
  size_t pixels = 0;
  while (pos < length && length - pos > kPageHeader) {
    const uint8_t* h = data + pos;
    if (h[0] != 254 || h[1] == 0 || h[2] == 255 || h[3] != 0 || h[4] != 0) break;
    int lineLength = static_cast<int>(Get16(h + 6));
    if (lineLength > 2432) break;
    if (lineLength < kFaxWidth) lineLength = kFaxWidth;
    const bool fine = h[2] >= 1;
    size_t start = pos + 2 + h[1];
    if (start >= length) break;
    int lines = 0;
    // The null page makes this a counting pass; used is the distance to the next header or to
    // where the records stop.
    size_t used = SffDecodeLines(nullptr, data + start, length - start, &lines, 0);
    const int b = (lineLength + 7) / 8 * 8;
    // The height follows the lines found, kept between a minimum and 107 percent of it. At width
    // 1728 a fine page has 2292 to 2452 rows; a coarse one has 1146 to 1226 lines, each shown as
    // two rows.
    int minimum = b * (fine ? 2292 : 1146) / kFaxWidth;
    int L = std::min(std::max(lines, minimum), minimum * 107 / 100);
    int rows = fine ? L : 2 * L;
    // Checked before the page is entered, so the limits hold for the whole list and the pages
    // found earlier remain usable.
    if (count_ >= maxPages || pixels + static_cast<size_t>(b) * rows > maxPixels) {
      LogWrite("fax error: SFF document cut after %d pages (size limit)", count_);
      break;
    }
    auto* grown = static_cast<Entry*>(realloc(entries_, sizeof(Entry) * (count_ + 1)));
    if (!grown) {
      LogWrite("BmpInit: out of memory error");
      break;
    }
    entries_ = grown;
    entries_[count_++] = Entry{start, b, rows, fine};
    pixels += static_cast<size_t>(b) * rows;
    // The next page is found by the record walk; the offsets that the writer stores in the headers
    // are not used.
    pos = start + used;
  }
  return count_;
}

// Works on a page of the caller's and leaves the state of Next alone. The page is made white first
// because decoding draws only black.
int SffPageReader::DecodeInto(int i, BmpPage* page) const {
  if (i < 0 || i >= count_ || !BmpInitPage(page, entries_[i].width, entries_[i].rows, BMP_WHITE)) return 0;
  int lines = 0;
  const Entry& e = entries_[i];
  DecodeLines(page, data_ + e.start, length_ - e.start, &lines, e.fine ? 0 : 1, nullptr);
  return 1;
}

// Returns the reader's own page, which the next call overwrites and the destructor frees, so the
// caller must neither keep nor free it. whiteWords_ counts the words from the start of the buffer
// that are white apart from the rows listed in inked_.
const BmpPage* SffPageReader::Next() {
  if (next_ >= count_) return nullptr;
  const Entry& e = entries_[next_];
  const size_t words = static_cast<size_t>(e.width) * static_cast<size_t>(e.rows);
  if (words > capacity_) {
    BmpPage grown;
    if (!BmpInitPageUnfilled(&grown, e.width, e.rows)) return nullptr;
    // The new buffer takes the old one's place; its white part is copied
    // rather than filled again.
    if (page_.pixels) memcpy(grown.pixels, page_.pixels, whiteWords_ * 4);
    free(page_.pixels);
    page_.pixels = grown.pixels;
    capacity_ = words;
  }
  // The last page's black rows become white again, at the places they had
  // in the buffer; the words never used so far are filled once.
  for (size_t k = 0; k < inkedCount_; ++k) {
    uint32_t* row = page_.pixels + static_cast<size_t>(page_.height - 1 - inked_[k]) * lastWidth_;
    memset(row, 0xFF, static_cast<size_t>(lastWidth_) * 4);
  }
  inkedCount_ = 0;
  // Only the part beyond the white prefix is filled, so later pages of the same size cost no full
  // fill.
  if (words > whiteWords_) {
    memset(page_.pixels + whiteWords_, 0xFF, (words - whiteWords_) * 4);
    whiteWords_ = words;
  }
  page_.width = e.width;
  page_.height = e.rows;
  page_.kind = 0;
  std::vector<int32_t> inked;
  int lines = 0;
  DecodeLines(&page_, data_ + e.start, length_ - e.start, &lines, e.fine ? 0 : 1, &inked);
  if (inked.size() > inkedCapacity_) {
    auto* grown = static_cast<int32_t*>(realloc(inked_, inked.size() * sizeof(int32_t)));
    if (!grown) {
      // Without the list the whole page is made white before the next.
      whiteWords_ = 0;
    } else {
      inked_ = grown;
      inkedCapacity_ = inked.size();
    }
  }
  // False only when the list could not grow. inkedCount_ is then 0, and whiteWords_ of 0 makes the
  // next call fill its page completely.
  if (inked.size() <= inkedCapacity_) {
    if (!inked.empty()) memcpy(inked_, inked.data(), inked.size() * sizeof(int32_t));
    inkedCount_ = inked.size();
  }
  lastWidth_ = e.width;
  ++next_;
  return &page_;
}

// Passes on -1 or 0 from Open. If a page cannot be set up, the ones before it are still returned,
// and *pages stays null when there are none.
int SffDecodeCapped(BmpPage** pages, const uint8_t* data, size_t length, int maxPages, size_t maxPixels) {
  if (pages) *pages = nullptr;
  if (!pages) return -1;
  SffPageReader reader;
  const int n = reader.Open(data, length, maxPages, maxPixels);
  if (n <= 0) return n;
  auto* list = static_cast<BmpPage*>(calloc(static_cast<size_t>(n), sizeof(BmpPage)));
  if (!list) {
    LogWrite("BmpInit: out of memory error");
    return 0;
  }
  int count = 0;
  while (count < n && reader.DecodeInto(count, &list[count])) ++count;
  if (count == 0) {
    free(list);
    list = nullptr;
  }
  *pages = list;
  return count;
}

// Gives one page with its header but without document header or end marker; the header's fields at
// 10 and 14 stay 0.
uint8_t* SffEncodePage(const BmpPage* page, size_t* length) {
  MemBuf out;
  MemBufInit(&out);
  EncodePage(&out, page);
  return Release(&out, length);
}

SffPageWriter::SffPageWriter() : out_(new MemBuf) { MemBufInit(out_); }

SffPageWriter::~SffPageWriter() {
  MemBufFree(out_);
  delete out_;
}

// Must come first on an empty buffer, because the two Put16 calls use positions from its start.
// The first page header then lies at 20 + 40 = 60, the value stored at 10 and read by Open.
void SffPageWriter::Begin(int count) {
  uint8_t header[kDocHeader] = {'S', 'f', 'f', 'f', 1};
  MemBufAppend(out_, header, kDocHeader);
  Put16(out_, 8, static_cast<uint32_t>(std::min(count, 65535)));
  Put16(out_, 10, kDocHeader + kProducer);
  char producer[kProducer + 1];
  // Pads with blanks to exactly 40 characters; the extra byte of the array holds the terminator,
  // which is not appended.
  snprintf(producer, sizeof producer, "%-40s", " created by ZUVADM, OSKAVEL GmbH ");
  MemBufAppend(out_, producer, kProducer);
  index_ = 0;
}

void SffPageWriter::Add(const BmpPage* page) {
  size_t at = out_->total;
  EncodePage(out_, page);
  if (index_ == 0) Put32(out_, at + 10, 1);
  // The offset of the following header is known only after the page is coded, so it is filled in
  // afterwards. After the last page it points to the end marker from Finish.
  Put32(out_, at + 14, out_->total);
  ++index_;
}

// Adds the end marker and hands over the data, which the caller releases with free().
uint8_t* SffPageWriter::Finish(size_t* length) {
  EncodePage(out_, nullptr);
  return Release(out_, length);
}

uint8_t* SffWrite(const BmpPage* pages, int count, size_t* length) {
  if (length) *length = 0;
  if (!pages || count <= 0) return nullptr;
  SffPageWriter writer;
  writer.Begin(count);
  for (int i = 0; i < count; ++i) writer.Add(&pages[i]);
  return writer.Finish(length);
}

int SffWriteFile(const char* path, const BmpPage* pages, int count) {
  size_t length = 0;
  uint8_t* data = SffWrite(pages, count, &length);
  if (!data) return 0;
  FaxOutFile file;
  // Commit is reached only after the file was opened and fully written; the coded data is freed
  // whichever step fails.
  bool ok = file.Open(path) && file.Write(data, length) && file.Commit();
  free(data);
  return ok ? 1 : 0;
}
