// Tests of page images, fitting, drawing and SFF coding. The line coder is
// checked against libtiff's CCITT RLE coder and decoder, and whole
// documents against sfftobmp.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fax/bmppage.h"
#include "fax/raster.h"
#include "fax/sff.h"
#include "fax/tests/faxtestutil.h"
#include "fax/tiffpages.h"
#include "testsupport/testsupport.h"

using faxtest::FirstDiff;
using faxtest::MakePage;
using faxtest::Tmp;

namespace {

// Rows that together use every white and black run length of a fax line,
// alternating single pixels and random runs.
BmpPage RunRows(int from, int count) {
  std::mt19937 rng(12345 + from);
  std::vector<std::vector<bool>> rows;
  for (int k = 0; k < 1728; ++k) {
    std::vector<bool> r(1728);
    for (int x = k; x < 1728; ++x) r[x] = true;  // white k, black 1728 - k
    rows.push_back(r);
    std::vector<bool> s(1728);
    for (int x = 0; x < k + 1; ++x) s[x] = true;  // black k + 1, then white
    rows.push_back(s);
  }
  for (int k = 0; k < 200; ++k) {
    std::vector<bool> r(1728);
    bool black = rng() & 1;
    for (int x = 0; x < 1728;) {
      int run = 1 + static_cast<int>(rng() % (k < 100 ? 8 : 300));
      for (int i = 0; i < run && x < 1728; ++i) r[x++] = black;
      black = !black;
    }
    rows.push_back(r);
  }
  std::vector<bool> alt(1728);
  for (int x = 0; x < 1728; ++x) alt[x] = x & 1;
  rows.push_back(alt);
  if (from + count > static_cast<int>(rows.size())) count = static_cast<int>(rows.size()) - from;
  return MakePage(1728, count, [&](int x, int y) { return rows[from + y][x]; });
}

int TotalRunRows() { return 2 * 1728 + 200 + 1; }

std::vector<uint8_t> Doc(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> d = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 1, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& p : parts) d.insert(d.end(), p.begin(), p.end());
  return d;
}

std::vector<uint8_t> PageHeader(int vres, int lineLength) {
  return {254, 16, static_cast<uint8_t>(vres), 0, 0, 0, static_cast<uint8_t>(lineLength),
          static_cast<uint8_t>(lineLength >> 8), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// A coded line: white `white` pixels, then black `black` pixels.
std::vector<uint8_t> Line(int white, int black) {
  uint8_t buf[64] = {};
  int pos = FaxMhEncodeRun(buf, 0, FAX_WHITE, white);
  pos = FaxMhEncodeRun(buf, pos, FAX_BLACK, black);
  size_t n = std::min(static_cast<size_t>((pos + 7) / 8), sizeof buf);
  std::vector<uint8_t> out(n + 1);
  out[0] = static_cast<uint8_t>(n);
  memcpy(out.data() + 1, buf, n);
  return out;
}

std::vector<uint8_t> WhiteLines(int n) {
  std::vector<uint8_t> out;
  for (; n >= 37; n -= 37) out.push_back(253);
  if (n) out.push_back(static_cast<uint8_t>(216 + n));
  return out;
}

bool RowHasBlack(const BmpPage& p, int y) {
  const uint32_t* r = BmpRow(&p, y);
  for (int x = 0; x < p.width; ++x)
    if ((r[x] & 0xFFFFFF) == 0) return true;
  return false;
}

// Every row of the page (none white) is coded as libtiff's CCITT RLE coder
// codes it.
void ExpectLibtiffCodes(const BmpPage& page, const char* tag) {
  const std::string path = Tmp(std::string(tag) + "-rle.tif");
  // libtiff codes the rows: every strip must equal our coded line.
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  std::vector<uint8_t> bits(216);
  for (int y = 0; y < page.height; ++y) {
    std::fill(bits.begin(), bits.end(), 0);
    for (int x = 0; x < 1728; ++x)
      if (BmpRow(&page, y)[x] == BMP_BLACK) bits[x >> 3] |= 0x80 >> (x & 7);
    ASSERT_EQ(TIFFWriteScanline(tif, bits.data(), y, 0), 1);
  }
  TIFFClose(tif);
  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> theirs(4096);
  uint8_t ours[1024];
  int compared = 0;
  for (int y = 0; y < page.height; ++y) {
    tmsize_t n = TIFFReadRawStrip(tif, y, theirs.data(), static_cast<tmsize_t>(theirs.size()));
    int m = FaxMhEncodeRow(&page, y, ours);
    ASSERT_GT(m, 0) << tag << " row " << y;
    ASSERT_EQ(n, m) << tag << " row " << y;
    ASSERT_EQ(memcmp(theirs.data(), ours, static_cast<size_t>(m)), 0) << tag << " row " << y;
    ++compared;
  }
  TIFFClose(tif);
  EXPECT_EQ(compared, page.height);
}

// libtiff decodes our lines, and a white line after them, to the same pixels.
void ExpectLibtiffDecodes(const BmpPage& page, const char* tag) {
  std::vector<uint8_t> bits(216);
  uint8_t ours[1024];
  const std::string ours_path = Tmp(std::string(tag) + "-ours.tif");
  TIFF* tif = TIFFOpen(ours_path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height + 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  for (int y = 0; y < page.height; ++y) {
    int m = FaxMhEncodeRow(&page, y, ours);
    ASSERT_EQ(TIFFWriteRawStrip(tif, y, ours, m), m);
  }
  uint8_t white[8] = {};
  int wpos = FaxMhEncodeRun(white, 0, FAX_WHITE, 1728);
  TIFFWriteRawStrip(tif, page.height, white, (wpos + 7) / 8);
  TIFFClose(tif);
  tif = TIFFOpen(ours_path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  for (int y = 0; y <= page.height; ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, bits.data(), y, 0), 1) << tag << " " << y;
    for (int x = 0; x < 1728; ++x) {
      bool black = bits[x >> 3] & (0x80 >> (x & 7));
      bool want = y < page.height && BmpRow(&page, y)[x] == BMP_BLACK;
      ASSERT_EQ(black, want) << tag << " " << x << "," << y;
    }
  }
  TIFFClose(tif);
}

TEST(Sff, RoundTripIsExact) {
  // Two pages so that every row fits under the decoder's line clamp.
  BmpPage pages[2] = {RunRows(0, 2000), RunRows(2000, TotalRunRows() - 2000)};
  size_t len = 0;
  uint8_t* data = SffWrite(pages, 2, &len);
  ASSERT_NE(data, nullptr);
  BmpPage* got = nullptr;
  ASSERT_EQ(SffDecode(&got, data, len), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].width, 1728);
    EXPECT_EQ(got[i].height, 2292);
    EXPECT_EQ(FirstDiff(pages[i], got[i], pages[i].height), "") << "page " << i;
    for (int y = pages[i].height; y < got[i].height; ++y) ASSERT_FALSE(RowHasBlack(got[i], y)) << y;
  }
  BmpFreeArray(got, 2);
  free(data);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
}

TEST(Sff, LinesMatchLibtiffRle) {
  BmpPage page = RunRows(0, TotalRunRows());
  ExpectLibtiffCodes(page, "runs");
  ExpectLibtiffDecodes(page, "runs");
  BmpFree(&page);
}

// The row coder works on 64-pixel words of a black mask: runs that start,
// end or lie right at word edges, and rows that stay in one colour across
// words, must code as libtiff codes them.
TEST(Sff, RunsAcrossWordBoundariesMatchLibtiff) {
  const int lengths[] = {1, 31, 32, 33, 63, 64, 65};
  std::vector<std::vector<bool>> rows;
  for (int len : lengths) {
    for (bool blackFirst : {false, true}) {  // alternating runs of len
      std::vector<bool> r(1728);
      for (int x = 0; x < 1728; ++x) r[x] = ((x / len) % 2 == 1) != blackFirst;
      rows.push_back(r);
    }
    for (int at : {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 1663, 1664, 1727}) {
      std::vector<bool> black(1728), white(1728, true);  // one run of len
      for (int x = at; x < std::min(at + len, 1728); ++x) {
        black[x] = true;
        white[x] = false;
      }
      rows.push_back(black);
      rows.push_back(white);
    }
  }
  rows.emplace_back(1728, true);  // all black
  std::vector<bool> alt(1728);
  for (int x = 0; x < 1728; ++x) alt[x] = x & 1;
  rows.push_back(alt);
  BmpPage page = MakePage(1728, static_cast<int>(rows.size()), [&](int x, int y) { return bool(rows[y][x]); });
  ExpectLibtiffCodes(page, "word edges");
  // libtiff's decoder refuses a line of 1728 single-pixel runs after a white
  // run of 0 (one run more than it keeps room for), so the lines go back
  // through our own decoder.
  size_t len = 0;
  uint8_t* data = SffWrite(&page, 1, &len);
  ASSERT_NE(data, nullptr);
  BmpPage* got = nullptr;
  ASSERT_EQ(SffDecode(&got, data, len), 1);
  EXPECT_EQ(FirstDiff(page, got[0], page.height), "");
  BmpFreeArray(got, 1);
  free(data);
  BmpFree(&page);

  // All white codes to nothing, whatever the width.
  uint8_t buf[1024];
  for (int width : {1, 63, 64, 65, 1728, 2000}) {
    BmpPage white = MakePage(width, 1, [](int, int) { return false; });
    EXPECT_EQ(FaxMhEncodeRow(&white, 0, buf), 0) << width;
    BmpFree(&white);
  }
}

// The row coder looks at the colour bytes only: black is all three 0, any
// other value is white, whatever the alpha byte. Pages of other widths are
// cut at or filled up to 1728 pixels with white. Every row must code as the
// same row in pure black and white does (checked against libtiff above).
TEST(Sff, RowCoderReadsColourBytesOnly) {
  BmpPage pure = RunRows(0, TotalRunRows());
  struct Case {
    const char* name;
    uint32_t white, black;
    int width;
  } cases[] = {
      {"pure", BMP_WHITE, BMP_BLACK, 1728},
      {"no alpha", 0x00FFFFFFu, 0x00000000u, 1728},
      {"almost black is white", 0xFF000001u, 0x7F000000u, 1728},
      {"grey white, odd width", 0x12808080u, 0x34000000u, 1001},
      {"one short", 0xFF010000u, BMP_BLACK, 1727},
      {"wider than a line", 0x00000100u, 0xFF000000u, 2051},
  };
  uint8_t want[1024], got[1024];
  for (const auto& c : cases) {
    // The case's values are mixed with pure ones so that runs change their
    // kind of pixel anywhere; beyond 1728 pixels the row is black.
    BmpPage page = MakePage(c.width, pure.height, [](int, int) { return false; });
    for (int y = 0; y < pure.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const bool black = x >= 1728 || BmpRow(&pure, y)[x] == BMP_BLACK;
        const bool mixed = black ? (x + y) % 3 == 0 : (x * y) % 5 == 0;
        BmpRow(&page, y)[x] = black ? (mixed ? c.black : BMP_BLACK) : (mixed ? c.white : BMP_WHITE);
      }
    BmpPage ref = MakePage(1728, pure.height,
                           [&](int x, int y) { return x < c.width && BmpRow(&pure, y)[x] == BMP_BLACK; });
    for (int y = 0; y < pure.height; ++y) {
      const int n = FaxMhEncodeRow(&ref, y, want);
      ASSERT_EQ(FaxMhEncodeRow(&page, y, got), n) << c.name << " row " << y;
      ASSERT_EQ(memcmp(want, got, static_cast<size_t>(n)), 0) << c.name << " row " << y;
    }
    BmpFree(&page);
    BmpFree(&ref);
  }
  BmpFree(&pure);
}

TEST(Sff, SfftobmpReadsOurDocument) {
  BmpPage page = MakePage(1728, 1500, [](int x, int y) {
    return (y % 97 < 3) || (x / 40 + y / 40) % 5 == 0 || (y > 1400 && x % 2 == 0);
  });
  const std::string sff = Tmp("peer.sff"), pbm = Tmp("peer.pbm");
  ASSERT_EQ(SffWriteFile(sff.c_str(), &page, 1), 1);
  std::string out;
  ASSERT_EQ(zt::Shell("sfftobmp -q -p '" + sff + "' -o '" + pbm + "'", &out), 0) << out;
  std::string img = zt::ReadFile(pbm);
  ASSERT_EQ(img.compare(0, 3, "P4\n"), 0);
  size_t pos = 3;
  auto next = [&]() {
    while (img[pos] == '#' || isspace(static_cast<unsigned char>(img[pos]))) {
      if (img[pos] == '#') pos = img.find('\n', pos);
      ++pos;
    }
    int v = atoi(img.c_str() + pos);
    while (isdigit(static_cast<unsigned char>(img[pos]))) ++pos;
    return v;
  };
  int w = next(), h = next();
  ++pos;
  ASSERT_EQ(w, 1728);
  ASSERT_GE(h, 1);
  const size_t stride = (static_cast<size_t>(w) + 7) / 8;
  ASSERT_GE(img.size(), pos + stride * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool black = static_cast<uint8_t>(img[pos + y * stride + (x >> 3)]) & (0x80 >> (x & 7));
      bool want = y < page.height && BmpRow(&page, y)[x] == BMP_BLACK;
      ASSERT_EQ(black, want) << x << "," << y;
    }
  }
  EXPECT_GE(h, 1500);
  BmpFree(&page);
}

TEST(Sff, DecodeRecordsAndClamps) {
  struct Case {
    const char* name;
    std::vector<uint8_t> doc;
    int pages, width, height;
    std::vector<int> blackRows;  // rows that must hold black
    std::vector<int> whiteRows;
  };
  std::vector<uint8_t> hundred;
  for (int i = 0; i < 100; ++i) {
    auto l = Line(10, 20);
    hundred.insert(hundred.end(), l.begin(), l.end());
  }
  std::vector<uint8_t> skips;
  for (auto part : {Line(0, 5), std::vector<uint8_t>{217}, Line(0, 5), std::vector<uint8_t>{253}, Line(0, 5),
                    std::vector<uint8_t>{255, 0}, Line(0, 5), std::vector<uint8_t>{255, 3, 1, 1, 1}, Line(0, 5)})
    skips.insert(skips.end(), part.begin(), part.end());
  std::vector<uint8_t> normal1200 = WhiteLines(1199), normal1300 = WhiteLines(1299);
  for (auto* v : {&normal1200, &normal1300}) {
    auto l = Line(0, 8);
    v->insert(v->end(), l.begin(), l.end());
  }
  auto longLine = Line(1000, 1000);
  std::vector<Case> cases = {
      {"fine 100 lines", Doc({PageHeader(1, 1728), hundred}), 1, 1728, 2292, {0, 99}, {100, 2291}},
      {"normal 1200 lines doubled", Doc({PageHeader(0, 1728), normal1200}), 1, 1728, 2400, {2398, 2399}, {2397}},
      {"normal 1300 lines cut", Doc({PageHeader(0, 1728), normal1300}), 1, 1728, 2452, {}, {2451}},
      {"line length 2048", Doc({PageHeader(1, 2048), longLine}), 1, 2048, 2716, {0}, {1}},
      {"line length 2560 ends", Doc({PageHeader(1, 2560), longLine}), 0, 0, 0, {}, {}},
      {"short line length", Doc({PageHeader(1, 1000), longLine}), 1, 1728, 2292, {0}, {}},
      {"skip records", Doc({PageHeader(1, 1728), skips}), 1, 1728, 2292, {0, 2, 40, 42, 43}, {1, 3, 39, 41, 44}},
      {"two pages", Doc({PageHeader(1, 1728), Line(0, 3), PageHeader(0, 1728), Line(0, 3)}), 2, 1728, 2292, {0}, {1}},
      {"bad coding", Doc({{254, 16, 1, 0, 1, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Line(0, 3)}), 0, 0, 0, {}, {}},
      {"resolution 255", Doc({PageHeader(255, 1728), Line(0, 3)}), 0, 0, 0, {}, {}},
      {"end record", Doc({{254, 0, 1, 0, 0, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, Line(0, 3)}), 0, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    BmpPage* pages = nullptr;
    int n = SffDecode(&pages, c.doc.data(), c.doc.size());
    ASSERT_EQ(n, c.pages) << c.name;
    if (n > 0) {
      EXPECT_EQ(pages[0].width, c.width) << c.name;
      EXPECT_EQ(pages[0].height, c.height) << c.name;
      for (int y : c.blackRows) EXPECT_TRUE(RowHasBlack(pages[0], y)) << c.name << " row " << y;
      for (int y : c.whiteRows) EXPECT_FALSE(RowHasBlack(pages[0], y)) << c.name << " row " << y;
    }
    BmpFreeArray(pages, n);
  }
  struct Bad { const char* name; std::vector<uint8_t> doc; } bad[] = {
      {"short", {'S', 'f', 'f', 'f', 1, 0, 0}},
      {"magic", Doc({PageHeader(1, 1728), Line(0, 3)})},
      {"version", Doc({PageHeader(1, 1728), Line(0, 3)})},
  };
  bad[1].doc[0] = 'X';
  bad[2].doc[4] = 2;
  for (const auto& b : bad) {
    BmpPage* pages = nullptr;
    EXPECT_EQ(SffDecode(&pages, b.doc.data(), b.doc.size()), -1) << b.name;
    EXPECT_EQ(pages, nullptr);
  }
  BmpPage* none = nullptr;
  EXPECT_EQ(SffDecode(&none, nullptr, 100), -1);
}

TEST(Sff, UnknownCodesAreLoggedOncePerPageNotPrinted) {
  std::vector<uint8_t> garbage = {3, 0x00, 0x00, 0x00};  // 24 zero bits: no code
  auto doc = Doc({PageHeader(1, 1728), Line(0, 4), garbage, garbage, Line(5, 5)});
  testing::internal::CaptureStdout();
  BmpPage* pages = nullptr;
  ASSERT_EQ(SffDecode(&pages, doc.data(), doc.size()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(RowHasBlack(pages[0], 0));
  EXPECT_FALSE(RowHasBlack(pages[0], 1));
  EXPECT_TRUE(RowHasBlack(pages[0], 3));
  BmpFreeArray(pages, 1);
  std::string log = faxtest::LogText();
  size_t first = log.find("2 line(s) end on an unknown code");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("unknown code", first + 40), std::string::npos) << log;
}

TEST(Sff, HostileDocumentsAreBounded) {
  // Many pages of one line each: the page and pixel caps stop the decoder.
  std::vector<uint8_t> doc = Doc({});
  for (int i = 0; i < 50; ++i) {
    auto h = PageHeader(1, 1728);
    auto l = Line(0, 1);
    doc.insert(doc.end(), h.begin(), h.end());
    doc.insert(doc.end(), l.begin(), l.end());
  }
  BmpPage* pages = nullptr;
  EXPECT_EQ(SffDecodeCapped(&pages, doc.data(), doc.size(), 3, SIZE_MAX), 3);
  BmpFreeArray(pages, 3);
  EXPECT_EQ(SffDecodeCapped(&pages, doc.data(), doc.size(), 1000, size_t{1728} * 2292 * 2), 2);
  BmpFreeArray(pages, 2);
  // A line whose stated length runs past the data ends the page.
  auto cut = Doc({PageHeader(1, 1728), Line(0, 3), std::vector<uint8_t>{0, 0xFF, 0xFF, 1, 2}});
  EXPECT_EQ(SffDecode(&pages, cut.data(), cut.size()), 1);
  BmpFreeArray(pages, 1);
  // Endless make-up codes on one line paint nothing outside the page.
  std::vector<uint8_t> makeups(200);
  int pos = 0;
  for (int i = 0; i < 60; ++i) pos = FaxMhEncodeRun(makeups.data(), pos, FAX_WHITE, 1728 - 1728 % 64 + 0) - 8;
  auto doc2 = Doc({PageHeader(1, 1728), std::vector<uint8_t>{200}, makeups});
  EXPECT_EQ(SffDecode(&pages, doc2.data(), doc2.size()), 1);
  BmpFreeArray(pages, 1);
}

TEST(Sff, LineNumbersBeyondIntRowsOfADoubledPage) {
  // A normal-resolution page draws line n into rows 2n and 2n + 1. Skip
  // records of 37 lines a byte reach line 2^30 within 29 MB, where 2n no
  // longer fits an int; the lines behind it fall outside the page. The
  // document is made here rather than kept as a file.
  const int64_t skipped = int64_t{1} << 30;
  std::vector<uint8_t> doc = Doc({PageHeader(0, 1728), Line(0, 5)});
  doc.insert(doc.end(), static_cast<size_t>(skipped / 37), 253);
  const auto rest = WhiteLines(static_cast<int>(skipped % 37));
  doc.insert(doc.end(), rest.begin(), rest.end());
  for (int i = 0; i < 2; ++i) {
    const auto l = Line(0, 9);
    doc.insert(doc.end(), l.begin(), l.end());
  }
  const size_t start = 20 + 18;
  int lines = 0;
  EXPECT_EQ(SffDecodeLines(nullptr, doc.data() + start, doc.size() - start, &lines, 1), doc.size() - start);
  EXPECT_EQ(lines, skipped + 3);
  BmpPage* pages = nullptr;
  ASSERT_EQ(SffDecode(&pages, doc.data(), doc.size()), 1);
  EXPECT_EQ(pages[0].height, 2452);
  EXPECT_TRUE(RowHasBlack(pages[0], 0));
  EXPECT_TRUE(RowHasBlack(pages[0], 1));
  for (int y = 2; y < pages[0].height; ++y) ASSERT_FALSE(RowHasBlack(pages[0], y)) << y;
  BmpFreeArray(pages, 1);
}

TEST(Sff, DamagedDocumentsDecodeSafely) {
  // Prefixes and byte mutations of a real document: the
  // decoder must stay inside its input and its pages (checked by the
  // sanitizers) and keep what it decoded.
  BmpPage page = MakePage(1728, 60, [](int x, int y) { return (x * 3 + y * 5) % 17 < 4 || y == 59; });
  size_t len = 0;
  uint8_t* good = SffWrite(&page, 1, &len);
  ASSERT_NE(good, nullptr);
  std::vector<uint8_t> doc(good, good + len);
  free(good);
  for (size_t cut = 0; cut <= doc.size(); cut += doc.size() / 20 + 1) {
    BmpPage* pages = nullptr;
    int n = SffDecode(&pages, doc.data(), cut);
    EXPECT_LE(n, 1);
    BmpFreeArray(pages, n);
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> bad = doc;
    for (int k = 0; k < 4; ++k) bad[60 + rng() % (bad.size() - 60)] = static_cast<uint8_t>(rng());
    BmpPage* pages = nullptr;
    int n = SffDecode(&pages, bad.data(), bad.size());
    for (int i = 0; i < n; ++i) EXPECT_LE(pages[i].width, 2432);
    BmpFreeArray(pages, n);
  }
  BmpFree(&page);
}

TEST(Sff, WriterLayout) {
  // 100 white rows, a row that starts black, then white rows (not written).
  BmpPage page = MakePage(1728, 120, [](int x, int y) { return y == 100 && x < 3; });
  size_t len = 0;
  uint8_t* d = SffWrite(&page, 1, &len);
  ASSERT_NE(d, nullptr);
  ASSERT_GT(len, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 5), std::string("Sfff\x01", 5));
  EXPECT_EQ(d[8] | d[9] << 8, 1);
  EXPECT_EQ(d[10] | d[11] << 8, 60);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d) + 20, 40), " created by ZUVADM, OSKAVEL GmbH        ");
  const uint8_t* h = d + 60;
  const uint8_t wantHeader[14] = {254, 16, 1, 0, 0, 0, 0xC0, 6, 120, 0, 1, 0, 0, 0};
  EXPECT_EQ(memcmp(h, wantHeader, 14), 0);
  uint32_t next = h[14] | h[15] << 8 | h[16] << 16 | static_cast<uint32_t>(h[17]) << 24;
  const uint8_t* l = h + 18;
  EXPECT_EQ(l[0], 253);
  EXPECT_EQ(l[1], 253);
  EXPECT_EQ(l[2], 242);
  // White run 0 ("00110101" sent first bit first) then black 3 ("10").
  // then white 1725 (make-up 1664 "011000", terminating 61): three bytes.
  EXPECT_EQ(l[3], 3);
  EXPECT_EQ(l[4], 0xAC);
  EXPECT_EQ(l[5], 0x19);
  ASSERT_EQ(next, static_cast<uint32_t>(60 + 18 + 7));
  const uint8_t end[18] = {254, 0, 1, 0, 0, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(len, next + 18u);
  EXPECT_EQ(memcmp(d + next, end, 18), 0);
  free(d);

  // Long coded lines take the two-byte length form.
  BmpPage dense = MakePage(1728, 1, [](int x, int) { return x & 1; });
  d = SffWrite(&dense, 1, &len);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[78], 0);
  int n = d[79] | d[80] << 8;
  EXPECT_GT(n, 216);
  EXPECT_EQ(len, 81u + n + 18u);
  free(d);
  EXPECT_EQ(SffWrite(&page, 0, &len), nullptr);
  BmpFree(&dense);

  EXPECT_EQ(SffWriteFile((zt::Root() + "/no/such/folder/x.sff").c_str(), &page, 1), 0);
  const std::string path = Tmp("w.sff");
  ASSERT_EQ(SffWriteFile(path.c_str(), &page, 1), 1);
  EXPECT_EQ(zt::ReadFile(path).size(), 60u + 18 + 7 + 18);
  BmpFree(&page);
}

TEST(BmpPage, InitRowAndLimits) {
  BmpPage p;
  EXPECT_EQ(BmpInitPage(&p, 0, 10, 0), 0);
  EXPECT_EQ(BmpInitPage(&p, 10, -1, 0), 0);
  EXPECT_EQ(BmpInitPage(nullptr, 10, 10, 0), 0);
  ASSERT_EQ(BmpInitPage(&p, 40000, 2, 0x11223344), 1);
  EXPECT_EQ(p.width, 32768);
  EXPECT_EQ(BmpRow(&p, 1)[5], 0x11223344u);
  // Row 0 (top) is the last stored row.
  EXPECT_EQ(BmpRow(&p, 0), p.pixels + 32768);
  EXPECT_EQ(BmpRow(&p, 2), nullptr);
  EXPECT_EQ(BmpRow(&p, -1), nullptr);
  BmpFree(&p);
  EXPECT_EQ(p.pixels, nullptr);
  // Sizes whose pixel count exceeds the cap are refused before allocating.
  EXPECT_EQ(BmpInitPage(&p, 32768, 32768, 0), 0);
  BmpPage* q = BmpInit(3, 3, BMP_WHITE);
  ASSERT_NE(q, nullptr);
  BmpSetPixel(q, 1, 0, 5);
  EXPECT_EQ(BmpGetPixel(q, 1, 0), 5u);
  EXPECT_EQ(BmpGetPixel(q, 3, 0), 0u);
  BmpDestroy(q);
}

TEST(BmpPage, FitPage) {
  struct Case {
    const char* name;
    int w, h;
    bool lastRowBlack;
    int wantLeft, wantTop, wantContentW, wantContentH;
  } cases[] = {
      {"white bottom rows dropped", 1728, 2376, false, 0, 0, 1728, 2338},
      {"content at bottom scales", 1728, 2376, true, 14, 0, 1700, 2338},
      {"small page centred", 800, 1000, false, 464, 669, 800, 1000},
  };
  for (const auto& c : cases) {
    // A black frame 4 pixels wide marks the content's edges (shrinking
    // averages single pixels away); a mark in the last row when asked.
    BmpPage p = MakePage(c.w, c.h, [&](int x, int y) {
      return y < 4 || x < 4 || x >= c.w - 4 || (c.lastRowBlack && y == c.h - 1);
    });
    if (!c.lastRowBlack && c.h > 2338) {
      for (int y = 2338; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) BmpRow(&p, y)[x] = BMP_WHITE;
    }
    BmpSetText(&p, "kept");
    BmpFitPage(&p, 1728, 2338);
    ASSERT_EQ(p.width, 1728) << c.name;
    ASSERT_EQ(p.height, 2338) << c.name;
    EXPECT_STREQ(p.text, "kept");
    auto dark = [&](int x, int y) { return (BmpGetPixel(&p, x, y) & 0xFF) < 128; };
    EXPECT_TRUE(dark(c.wantLeft, c.wantTop + c.wantContentH / 2)) << c.name;
    EXPECT_TRUE(dark(c.wantLeft + c.wantContentW - 1, c.wantTop + c.wantContentH / 2)) << c.name;
    EXPECT_TRUE(dark(c.wantLeft + c.wantContentW / 2, c.wantTop)) << c.name;
    if (c.wantLeft > 0) {
      EXPECT_FALSE(dark(c.wantLeft - 1, c.wantTop + c.wantContentH / 2)) << c.name;
    }
    if (c.wantLeft + c.wantContentW < 1728) {
      EXPECT_FALSE(dark(c.wantLeft + c.wantContentW, c.wantTop + c.wantContentH / 2)) << c.name;
    }
    if (c.wantTop > 0) {
      EXPECT_FALSE(dark(c.wantLeft + c.wantContentW / 2, c.wantTop - 1)) << c.name;
    }
    if (c.lastRowBlack) {
      EXPECT_TRUE(dark(c.wantLeft + c.wantContentW / 2, 2337)) << c.name;
      EXPECT_EQ(p.kind, 1u);
    } else {
      EXPECT_EQ(p.kind, 0u);
    }
    BmpFree(&p);
  }
  BmpPage exact = MakePage(1728, 2338, [](int, int) { return false; });
  uint32_t* before = exact.pixels;
  BmpFitPage(&exact, 1728, 2338);
  EXPECT_EQ(exact.pixels, before);
  BmpFree(&exact);
}

TEST(BmpPage, ShrinkAveragesAndRefuses) {
  BmpPage p;
  ASSERT_EQ(BmpInitPage(&p, 4, 4, BMP_WHITE), 1);
  EXPECT_EQ(BmpShrink(&p, 5, 2), 0);
  EXPECT_EQ(BmpShrink(&p, 2, 0), 0);
  // Left half black: halving keeps black left, white right, alpha untouched.
  for (int y = 0; y < 4; ++y) BmpRow(&p, y)[0] = BmpRow(&p, y)[1] = 0x7F000000u;
  ASSERT_EQ(BmpShrink(&p, 2, 2), 1);
  EXPECT_EQ(p.pixels[0], 0x7F000000u);
  EXPECT_EQ(p.pixels[1] & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(p.pixels[4], 0x7F000000u);
  BmpFree(&p);
}

TEST(BmpPage, FaxConversionAndKinds) {
  BmpPage p;
  ASSERT_EQ(BmpInitPage(&p, 8, 1, 0xFF808080u), 1);
  BmpToFaxPage(&p);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(BmpRow(&p, 0)[x], x % 2 == 0 ? BMP_WHITE : BMP_BLACK) << x;
  BmpFree(&p);
  struct Case { uint32_t a, b; int kind; } kinds[] = {
      {BMP_WHITE, BMP_BLACK, 0},      {0xFF040404u, 0xFFFBFBFBu, 0}, {0xFF050505u, BMP_WHITE, 1},
      {0xFFFAFAFAu, BMP_BLACK, 1},    {0xFF000001u, BMP_WHITE, 2},   {0xFF808080u, 0xFF7F8080u, 2},
  };
  for (const auto& k : kinds) {
    BmpPage q;
    ASSERT_EQ(BmpInitPage(&q, 2, 1, k.a), 1);
    BmpRow(&q, 0)[1] = k.b;
    EXPECT_EQ(BmpColorKind(&q), k.kind) << std::hex << k.a << " " << k.b;
    BmpFree(&q);
  }
  EXPECT_EQ(BmpKindBits(0), 1);
  EXPECT_EQ(BmpKindBits(1), 8);
  EXPECT_EQ(BmpKindBits(2), 24);
  EXPECT_EQ(BmpKindBits(3), 32);
  EXPECT_EQ(BmpGrayOfColour(0x00030609u), 6u);
}

// Both black-and-white conversions carry an error term along the row: the
// page conversion (grey 77/153/26) and the 1-bit TIFF writer (mean of the
// three bytes). Pure white and pure black pixels, whatever their alpha,
// keep their colour and pass the error on unchanged to the next grey pixel.
TEST(BmpPage, BlackAndWhiteCarryTheErrorAcrossPureRuns) {
  constexpr uint32_t W = BMP_WHITE, B = BMP_BLACK, G128 = 0xFF808080u, G32 = 0xFF202020u;
  struct Case {
    const char* name;
    std::vector<uint32_t> row;
    const char* want;  // '#' black, '.' white
  } cases[] = {
      {"mid grey around white and black", {G128, 0x00FFFFFFu, W, G128, 0x80000000u, G128, G128, W}, "...##.#."},
      {"dark grey around white and black", {G32, W, G32, G32, G32, B, G32}, "#.##.##"},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.row.size());
    BmpPage page;
    ASSERT_EQ(BmpInitPage(&page, n, 1, W), 1);
    std::copy(c.row.begin(), c.row.end(), BmpRow(&page, 0));
    ASSERT_EQ(TiffSavePages(Tmp("bw.tif").c_str(), &page, 1), 1) << c.name;
    BmpToFaxPage(&page);
    BmpPage* read = nullptr;
    ASSERT_EQ(TiffReadPages(&read, Tmp("bw.tif").c_str()), 1) << c.name;
    for (int x = 0; x < n; ++x) {
      const bool black = c.want[x] == '#';
      const uint32_t in = c.row[static_cast<size_t>(x)];
      const bool pure = (in & 0xFFFFFF) == 0 || (in & 0xFFFFFF) == 0xFFFFFF;
      // Pure pixels are left exactly as they were, alpha included.
      const uint32_t expect = pure ? in : black ? B : W;
      EXPECT_EQ(BmpRow(&page, 0)[x], expect) << c.name << " page pixel " << x;
      EXPECT_EQ(BmpRow(&read[0], 0)[x] & 0xFFFFFF, black ? 0u : 0xFFFFFFu) << c.name << " TIFF pixel " << x;
    }
    BmpFreeArray(read, 1);
    BmpFree(&page);
  }
}

TEST(Raster, DrawsTextShapesAndPages) {
  BmpPage bw;
  ASSERT_EQ(BmpInitPage(&bw, 400, 100, BMP_WHITE), 1);
  ASSERT_EQ(BmpCreateDC(&bw), 1);
  ASSERT_EQ(BmpCreateDC(&bw), 1);
  ASSERT_EQ(BmpSelectFont(bw.dc, "Arial", 40, false, false), 1);
  int width = BmpTextOut(bw.dc, 10, 10, "Fax M\xE4rz");
  EXPECT_GT(width, 100);
  EXPECT_EQ(width, BmpTextWidth(bw.dc, "Fax M\xE4rz"));
  int black = 0, other = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 400; ++x) {
      uint32_t v = BmpRow(&bw, y)[x] & 0xFFFFFF;
      if (v == 0) ++black;
      else if (v != 0xFFFFFF) ++other;
    }
  EXPECT_GT(black, 200);
  EXPECT_EQ(other, 0);  // black-and-white pages stay pure
  // Nothing lands outside the text's box.
  for (int y = 0; y < 100; ++y)
    for (int x = 10 + width + 5; x < 400; ++x) ASSERT_EQ(BmpRow(&bw, y)[x], BMP_WHITE);

  BmpPage colour;
  ASSERT_EQ(BmpInitPage(&colour, 200, 60, BMP_WHITE), 1);
  colour.kind = 2;
  ASSERT_EQ(BmpCreateDC(&colour), 1);
  ASSERT_EQ(BmpSelectFont(colour.dc, "Times New Roman", 30, true, false), 1);
  BmpTextOut(colour.dc, 0, 0, "Grau");
  other = 0;
  for (int i = 0; i < 200 * 60; ++i) {
    uint32_t v = colour.pixels[i] & 0xFFFFFF;
    if (v != 0 && v != 0xFFFFFF) ++other;
  }
  EXPECT_GT(other, 0);  // antialiased edges

  BmpPage shapes;
  ASSERT_EQ(BmpInitPage(&shapes, 20, 20, BMP_WHITE), 1);
  ASSERT_EQ(BmpCreateDC(&shapes), 1);
  BmpFillRect(shapes.dc, 2, 2, 5, 4, 0);
  BmpFrameRect(shapes.dc, 10, 10, 14, 14, 0);
  BmpLine(shapes.dc, 0, 19, 5, 19, 0, 1);
  EXPECT_EQ(BmpGetPixel(&shapes, 4, 3) & 0xFFFFFF, 0u);
  EXPECT_EQ(BmpGetPixel(&shapes, 5, 3), BMP_WHITE);
  EXPECT_EQ(BmpGetPixel(&shapes, 4, 4), BMP_WHITE);
  EXPECT_EQ(BmpGetPixel(&shapes, 13, 12) & 0xFFFFFF, 0u);
  EXPECT_EQ(BmpGetPixel(&shapes, 12, 12), BMP_WHITE);
  EXPECT_EQ(BmpGetPixel(&shapes, 4, 19) & 0xFFFFFF, 0u);
  EXPECT_EQ(BmpGetPixel(&shapes, 5, 19), BMP_WHITE);
  // One page drawn into another, clipped at the target's edges.
  BmpDraw(bw.dc, 390, 95, &shapes);
  EXPECT_EQ(BmpGetPixel(&bw, 394, 98) & 0xFFFFFF, 0u);
  BmpDrawImage(bw.dc, -2, -2, 4, 4, &shapes);
  EXPECT_EQ(BmpGetPixel(&bw, 0, 0) & 0xFFFFFF, 0u);
  EXPECT_EQ(BmpGetPixel(&bw, 2, 0), BMP_WHITE);
  BmpFree(&bw);
  BmpFree(&colour);
  BmpFree(&shapes);
}

}  // namespace
