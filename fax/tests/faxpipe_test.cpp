// Tests of the receive slots and the conversion of fax documents, checked
// with the peers people use on the files (pdfinfo, qpdf, tiffinfo,
// pngcheck, sfftobmp).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fax/bmppage.h"
#include "fax/faxpipeline.h"
#include "fax/pdfwrite.h"
#include "fax/pngpages.h"
#include "fax/sff.h"
#include "fax/tests/faxtestutil.h"
#include "fax/tiffpages.h"
#include "testsupport/testsupport.h"

using faxtest::Count;
using faxtest::Field;
using faxtest::FirstDiff;
using faxtest::Peer;
using faxtest::LogText;
using faxtest::MakePage;
using faxtest::Tmp;

namespace {

std::string SlotBytes(int slot) {
  const uint8_t* d = FaxBufferData(slot);
  return d ? std::string(reinterpret_cast<const char*>(d), FaxBufferLength(slot)) : "";
}

// An 8-bit grey TIFF with the given resolution, one directory per page.
void WriteGreyTiff(const std::string& path, const std::vector<BmpPage>& pages, float xres, float yres) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (const BmpPage& p : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, xres);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, yres);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(static_cast<size_t>(p.width));
    for (int y = 0; y < p.height; ++y) {
      const uint32_t* src = BmpRow(&p, y);
      for (int x = 0; x < p.width; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>(src[x] & 0xFF);
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

std::vector<BmpPage> TwoPages() {
  std::vector<BmpPage> v;
  v.push_back(MakePage(1728, 2338, [](int x, int y) { return (x / 64 + y / 64) % 2 == 0 && y < 1200; }));
  v.push_back(MakePage(1728, 2338, [](int x, int y) { return x > 100 && x < 1600 && y % 97 < 5; }));
  return v;
}

void FreePages(std::vector<BmpPage>& v) {
  for (auto& p : v) BmpFree(&p);
}

// Lowest row of the page (from the top) with a black pixel, -1 for none.
int LowestBlackRow(const BmpPage& p) {
  for (int y = p.height - 1; y >= 0; --y) {
    const uint32_t* r = BmpRow(&p, y);
    for (int x = 0; x < p.width; ++x)
      if ((r[x] & 0x00FFFFFFu) == 0) return y;
  }
  return -1;
}

class FaxSlots : public testing::Test {
 protected:
  void SetUp() override { FaxInit(); }
  void TearDown() override { FaxInit(); }
};

TEST_F(FaxSlots, AllSlotsTakenThenRefusedAndReused) {
  for (int i = 0; i < FAX_SLOTS; ++i) ASSERT_EQ(FaxAllocBuffer(), i);
  EXPECT_EQ(FaxAllocBuffer(), -1);
  EXPECT_EQ(Count(LogText(), "fax error: no resources available"), 1u);
  FaxFreeBuffer(17);
  EXPECT_EQ(FaxAllocBuffer(), 17);
}

// -1 is what a dialog without a buffer holds; it must not reach the table.
TEST_F(FaxSlots, IndicesOutsideTheTableAndFreeSlotsAreRefused) {
  int used = FaxAllocBuffer();
  ASSERT_EQ(FaxAppendData(used, "Sfffxxxx", 8), 1);
  const char sff[] = "Sfff";
  for (int bad : {-1, 256, 257, INT_MIN, INT_MAX, 5 /* free */}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(FaxAppendData(bad, sff, 4), 0);
    EXPECT_EQ(FaxBufferLength(bad), 0u);
    EXPECT_EQ(FaxBufferData(bad), nullptr);
    int pages = 7;
    EXPECT_EQ(FaxSaveReceived(bad, Tmp("bad").c_str(), 15, &pages), 0);
    EXPECT_EQ(pages, 7);
    EXPECT_EQ(FaxPrintReceived(bad, "nowhere", "doc"), 0);
    FaxFreeBuffer(bad);
  }
  EXPECT_EQ(SlotBytes(used), "Sfffxxxx");
}

// Whatever the blocks look like, the buffer starts at the header and holds
// everything from there on.
TEST_F(FaxSlots, HeaderFoundAtEverySplit) {
  const std::string stream = "junk-Sff-more junkSfff\x01\x02payloadSfffagain";
  const std::string want = stream.substr(stream.find("Sfff"));
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    int s = FaxAllocBuffer();
    ASSERT_GE(s, 0);
    EXPECT_EQ(FaxAppendData(s, stream.data(), cut), 1);
    EXPECT_EQ(FaxAppendData(s, stream.data() + cut, stream.size() - cut), 1);
    EXPECT_EQ(SlotBytes(s), want);
    FaxFreeBuffer(s);
  }
  // Byte by byte.
  int s = FaxAllocBuffer();
  for (char c : stream) ASSERT_EQ(FaxAppendData(s, &c, 1), 1);
  EXPECT_EQ(SlotBytes(s), want);
}

TEST_F(FaxSlots, BlocksWithoutHeaderLeaveTheBufferEmpty) {
  int s = FaxAllocBuffer();
  EXPECT_EQ(FaxAppendData(s, "no header here", 14), 1);
  EXPECT_EQ(FaxBufferLength(s), 0u);
  EXPECT_EQ(FaxAppendData(s, "Sfff", 4), 1);
  EXPECT_EQ(SlotBytes(s), "Sfff");
  // Once the buffer holds the header, later blocks go in whole.
  EXPECT_EQ(FaxAppendData(s, "abcSf", 5), 1);
  EXPECT_EQ(SlotBytes(s), "SfffabcSf");
}

TEST_F(FaxSlots, CapacityGrowsInSteps) {
  int s = FaxAllocBuffer();
  std::string block(40000, 'x');
  memcpy(block.data(), "Sfff", 4);
  ASSERT_EQ(FaxAppendData(s, block.data(), block.size()), 1);
  EXPECT_EQ(FaxBufferCapacity(s), 49152u);
  ASSERT_EQ(FaxAppendData(s, block.data(), 9152), 1);
  EXPECT_EQ(FaxBufferCapacity(s), 49152u);
  ASSERT_EQ(FaxAppendData(s, "y", 1), 1);
  EXPECT_EQ(FaxBufferCapacity(s), 65536u);
}

// A remote station that never stops sending fills the slot up to the cap;
// the rest is dropped with one log line.
TEST_F(FaxSlots, DataBeyondTheCapIsDropped) {
  int s = FaxAllocBuffer();
  std::vector<char> block(size_t{3} << 20, 'z');
  memcpy(block.data(), "Sfff", 4);
  size_t before = Count(LogText(), "fax error: received fax data beyond");
  int last = 1;
  for (int i = 0; i < 25; ++i) last = FaxAppendData(s, block.data(), block.size());
  EXPECT_EQ(last, 0);
  EXPECT_EQ(FaxBufferLength(s), FAX_SLOT_MAX_BYTES);
  EXPECT_EQ(FaxBufferData(s)[FAX_SLOT_MAX_BYTES - 1], 'z');
  EXPECT_EQ(Count(LogText(), "fax error: received fax data beyond"), before + 1);
  FaxFreeBuffer(s);
  // A new dialog on that slot starts empty and may log again.
  s = FaxAllocBuffer();
  EXPECT_EQ(FaxBufferLength(s), 0u);
}

TEST(FaxDataKindTest, FirstFourBytes) {
  struct Case {
    const char* data;
    int want;
  } cases[] = {
      {"II*\0rest", 2}, {"MM\0*rest", 2}, {"Sfff", 1}, {"%PDF-1.4", 0},
      {"II\0*", 0},     {"MM*\0", 0},     {"sfff", 0}, {"\0\0\0\0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(FaxDataKind(c.data), c.want);
  }
  EXPECT_EQ(FaxDataKind(nullptr), 0);
}

TEST(FaxConvert, TwoPageTiffGivesEveryOutput) {
  auto pages = TwoPages();
  std::string tif = Tmp("two.tif");
  ASSERT_EQ(TiffSavePages(tif.c_str(), pages.data(), 2), 1);
  std::string data = zt::ReadFile(tif);
  std::string base = Tmp("out15.any");
  int n = 0;
  ASSERT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), base.c_str(), 15, &n), 15);
  EXPECT_EQ(n, 2);
  std::string stem = Tmp("out15");
  int rc = 0;
  std::string info = Peer("pdfinfo " + stem + ".pdf", &rc);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_EQ(Field(info, "Pages:"), "2") << info;
  info = Peer("qpdf --check " + stem + ".pdf", &rc);
  EXPECT_EQ(rc, 0) << info;
  info = Peer("tiffinfo " + stem + ".tif", &rc);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_EQ(Count(info, "TIFF Directory"), 2u) << info;
  info = Peer("pngcheck -v " + stem + ".png", &rc);
  EXPECT_EQ(rc, 0) << info;
  // sfftobmp reads our SFF back to the same black-and-white pages.
  info = Peer("sfftobmp -q -t " + stem + ".sff -o " + stem + ".back.tif", &rc);
  ASSERT_EQ(rc, 0) << info;
  BmpPage* back = nullptr;
  ASSERT_EQ(TiffReadPages(&back, (stem + ".back.tif").c_str()), 2);
  for (int i = 0; i < 2; ++i) {
    // White rows at the foot of a page are not coded.
    const BmpPage& want = pages[static_cast<size_t>(i)];
    EXPECT_EQ(back[i].width, 1728);
    EXPECT_GT(back[i].height, LowestBlackRow(want));
    EXPECT_EQ(FirstDiff(back[i], want, back[i].height), "") << "page " << i;
  }
  BmpFreeArray(back, 2);

  std::string base14 = Tmp("out14");
  ASSERT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), base14.c_str(), 14, &n), 14);
  EXPECT_FALSE(zt::FileExists(base14 + ".sff"));
  EXPECT_TRUE(zt::FileExists(base14 + ".tif"));
  FreePages(pages);
}

TEST(FaxConvert, SffInputIsCopiedByteForByte) {
  auto pages = TwoPages();
  size_t len = 0;
  uint8_t* sff = SffWrite(pages.data(), 2, &len);
  ASSERT_NE(sff, nullptr);
  std::string in = Tmp("copy.in.sff");
  zt::WriteFile(in, std::string(reinterpret_cast<char*>(sff), len));
  std::string base = Tmp("copy");
  int n = 0;
  EXPECT_EQ(FaxConvertData(sff, static_cast<int>(len), base.c_str(), 1, &n), 1);
  EXPECT_EQ(n, 2);
  int rc = 0;
  std::string out = Peer("cmp " + in + " " + base + ".sff", &rc);
  EXPECT_EQ(rc, 0) << out;
  free(sff);
  FreePages(pages);
}

// Inputs that fail: result 0, page count 0, the line that says why, and no
// temporary file left behind.
TEST(FaxConvert, FailuresAreLoggedAndLeaveNothing) {
  std::string badTiff("II*\0\x08\0\0\0garbage", 16);
  std::string badSff = "Sfff not really a document";
  std::string other = "plain text is not a fax";
  struct Case {
    std::string data;
    int length;
    const char* line;
  } cases[] = {
      {badTiff, 16, "fax error: bad TIFF format"},
      {badSff, static_cast<int>(badSff.size()), "fax error: bad SFF format"},
      {other, static_cast<int>(other.size()), "fax error: input is not TIFF, SFF or PDF"},
      {other, 0, nullptr},
      {other, -5, nullptr},
  };
  std::string tmpdir = zt::Root() + "/tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " " + std::to_string(c.length));
    size_t before = c.line ? Count(LogText(), c.line) : 0;
    int n = 9;
    EXPECT_EQ(FaxConvertData(c.data.data(), c.length, Tmp("fail").c_str(), 15, &n), 0);
    EXPECT_EQ(n, 0);
    if (c.line) {
      EXPECT_EQ(Count(LogText(), c.line), before + 1) << LogText();
    }
    EXPECT_FALSE(zt::FileExists(Tmp("fail.pdf")));
  }
  int n = 9;
  EXPECT_EQ(FaxConvertData(nullptr, 10, Tmp("fail").c_str(), 15, &n), 0);
  EXPECT_EQ(n, 0);
  std::string left;
  zt::Shell("find " + zt::Root() + " -name 'zuva*.tif' -o -name 'zuva*.pdf'", &left);
  EXPECT_EQ(left, "");
}

// The SFF coder keeps only exact black: grey strokes must be made black and
// white first or they vanish.
TEST(FaxConvert, GreyHairlineSurvivesIntoSff) {
  std::vector<BmpPage> v;
  v.push_back(MakePage(1728, 2338, [](int, int) { return false; }));
  for (int x = 200; x < 1500; ++x) BmpRow(&v[0], 1000)[x] = 0xFF505050u;
  std::string tif = Tmp("grey.tif");
  WriteGreyTiff(tif, v, 204, 196);
  std::string data = zt::ReadFile(tif);
  int n = 0;
  ASSERT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), Tmp("grey").c_str(), 1, &n), 1);
  std::string sff = zt::ReadFile(Tmp("grey.sff"));
  BmpPage* pages = nullptr;
  ASSERT_EQ(SffDecode(&pages, reinterpret_cast<const uint8_t*>(sff.data()), sff.size()), 1);
  EXPECT_EQ(LowestBlackRow(pages[0]), 1000);
  BmpFreeArray(pages, 1);
  FreePages(v);
}

// Rows of a 204 x 98 dpi page are twice as high as its pixels are wide; the
// page is drawn at full height, so a mark at its bottom stays at the bottom.
TEST(FaxConvert, NormalResolutionTiffKeepsItsHeight) {
  std::vector<BmpPage> v;
  v.push_back(MakePage(1728, 1144, [](int x, int y) { return y >= 1130 && x < 800; }));
  std::string tif = Tmp("normal.tif");
  WriteGreyTiff(tif, v, 204, 98);
  std::string data = zt::ReadFile(tif);
  int n = 0;
  ASSERT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), Tmp("normal").c_str(), 1, &n), 1);
  std::string sff = zt::ReadFile(Tmp("normal.sff"));
  BmpPage* pages = nullptr;
  ASSERT_EQ(SffDecode(&pages, reinterpret_cast<const uint8_t*>(sff.data()), sff.size()), 1);
  // 2288 doubled rows centred in 2338: the mark ends 25 rows above the foot.
  EXPECT_EQ(LowestBlackRow(pages[0]), 2312);
  BmpFreeArray(pages, 1);
  FreePages(v);
}

// An RGB TIFF page as tessel writes it (Deflate, rows from the top), in
// strips of the given number of rows.
void WriteRgbTiff(const std::string& path, const BmpPage& p, uint32_t rowsPerStrip) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  std::vector<uint8_t> row(static_cast<size_t>(p.width) * 3);
  for (int y = 0; y < p.height; ++y) {
    const uint32_t* src = BmpRow(&p, y);
    for (int x = 0; x < p.width; ++x)
      for (int c = 0; c < 3; ++c) row[static_cast<size_t>(x) * 3 + c] = static_cast<uint8_t>(src[x] >> (16 - 8 * c));
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
  }
  TIFFClose(tif);
}

// RGB pages are placed on the fax page while they are read (and made black
// and white there when SFF is the only output); every size comes out as
// reading the page and fitting it afterwards gives it: placed in the
// middle, cut to the fax height when the rows beyond are white (248 and
// up), scaled otherwise, in one strip or many.
TEST(FaxConvert, RgbPagesPlacedAsFittingPlacesThem) {
  struct Case {
    int w, h;
    uint32_t rowsPerStrip;
    uint32_t bottom;  // colour of the rows below the fax height
  } cases[] = {
      {1700, 2200, 0xFFFFFFFFu, 0},   {1653, 2339, 0xFFFFFFFFu, 0xFFFFFFu}, {1653, 2339, 0xFFFFFFFFu, 0xF8F8F8u},
      {1653, 2339, 0xFFFFFFFFu, 0xF8F7F8u}, {1728, 2338, 0xFFFFFFFFu, 0}, {1728, 2400, 64, 0xFFFFFFu},
      {1600, 2400, 100, 0x000000u},  {2339, 1653, 0xFFFFFFFFu, 0},     {1201, 1001, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", bottom " << std::hex << c.bottom);
    // Grey and colour steps everywhere, so that black and white coding
    // depends on every pixel.
    BmpPage page;
    ASSERT_EQ(BmpInitPage(&page, c.w, c.h, BMP_WHITE), 1);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        uint32_t v = static_cast<uint32_t>((x * 7 + y * 3) % 256);
        uint32_t px = y >= 2338 ? c.bottom : (x / 50 + y / 50) % 3 == 0 ? 0xFFFFFFu : v | v << 8 | (255 - v) << 16;
        BmpRow(&page, y)[x] = 0xFF000000u | px;
      }
    const std::string tif = Tmp("rgbfit.tif");
    WriteRgbTiff(tif, page, c.rowsPerStrip);
    BmpFree(&page);
    BmpPage* want = nullptr;
    ASSERT_EQ(TiffReadPages(&want, tif.c_str()), 1);
    BmpFitPage(want, 1728, 2338);
    std::string data = zt::ReadFile(tif);
    int n = 0;
    ASSERT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), Tmp("rgbfitted").c_str(), 5, &n), 5);
    BmpPage* got = nullptr;
    ASSERT_EQ(TiffReadPages(&got, Tmp("rgbfitted.tif").c_str()), 1);
    EXPECT_EQ(got->width, want->width);
    EXPECT_EQ(got->height, want->height);
    if (got->width == want->width && got->height == want->height) {
      EXPECT_EQ(FirstDiff(*got, *want, want->height), "");
    }
    BmpToFaxPage(want);
    const std::string sff = zt::ReadFile(Tmp("rgbfitted.sff"));
    // Coded alone, a page is made black and white while it is read.
    ASSERT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), Tmp("rgbcoded").c_str(), 1, &n), 1);
    EXPECT_TRUE(zt::ReadFile(Tmp("rgbcoded.sff")) == sff);
    BmpPage* coded = nullptr;
    if (SffDecode(&coded, reinterpret_cast<const uint8_t*>(sff.data()), sff.size()) == 1) {
      EXPECT_EQ(FirstDiff(*coded, *want, std::min(coded->height, want->height)), "");
      BmpFreeArray(coded, 1);
    } else {
      ADD_FAILURE() << "SFF not decoded";
    }
    BmpFreeArray(got, 1);
    BmpFreeArray(want, 1);
  }
}

// A PDF before any attempt to bind the converter.
ZT_CHILD(pdf_unbound) {
  const char pdf[] = "%PDF-1.4\n%%EOF\n";
  int n = 5;
  int r = FaxConvertData(pdf, sizeof pdf - 1, argv[argc - 1], 15, &n);
  return r == 0 && n == 0 ? 0 : 1;
}

TEST(FaxConvert, PdfWithoutConverterFails) {
  size_t before = Count(LogText(), "fax error: no PDF support");
  zt::RunResult r = zt::RunChild("pdf_unbound", {Tmp("nopdf")}, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Count(LogText(), "fax error: no PDF support"), before + 1);
}

TEST(FaxConvert, TwoPagePdfThroughTheConverter) {
  size_t before = Count(LogText(), "PDF support enabled");
  FaxInit();
  EXPECT_EQ(Count(LogText(), "PDF support enabled"), before + 1);
  ASSERT_EQ(FaxPdfSupportCheck(), 1);
  auto pages = TwoPages();
  std::string pdf = Tmp("two.pdf");
  ASSERT_EQ(PdfWritePages(pdf.c_str(), pages.data(), 2), 1);
  std::string data = zt::ReadFile(pdf);
  int n = 0;
  EXPECT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), Tmp("frompdf").c_str(), 5, &n), 5);
  EXPECT_EQ(n, 2);
  BmpPage* out = nullptr;
  ASSERT_EQ(TiffReadPages(&out, Tmp("frompdf.tif").c_str()), 2);
  EXPECT_EQ(out[0].width, 1728);
  EXPECT_EQ(out[0].height, 2338);
  BmpFreeArray(out, 2);
  // A broken PDF: the converter's code is logged.
  size_t failed = Count(LogText(), "fax error: can't convert PDF to TIFF (error 1)");
  std::string junk = "%PDF-1.4 nothing more";
  EXPECT_EQ(FaxConvertData(junk.data(), static_cast<int>(junk.size()), Tmp("junkpdf").c_str(), 5, &n), 0);
  EXPECT_EQ(Count(LogText(), "fax error: can't convert PDF to TIFF (error 1)"), failed + 1);
  FreePages(pages);
}

TEST_F(FaxSlots, SavedSlotIsConverted) {
  auto pages = TwoPages();
  size_t len = 0;
  uint8_t* sff = SffWrite(pages.data(), 2, &len);
  int s = FaxAllocBuffer();
  int n = 0;
  EXPECT_EQ(FaxSaveReceived(s, Tmp("empty").c_str(), 15, &n), 0);
  ASSERT_EQ(FaxAppendData(s, "noise", 5), 1);
  for (size_t at = 0; at < len; at += 1000) ASSERT_EQ(FaxAppendData(s, sff + at, std::min<size_t>(1000, len - at)), 1);
  EXPECT_EQ(FaxSaveReceived(s, Tmp("saved").c_str(), 15, &n), 15);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(zt::ReadFile(Tmp("saved.sff")), std::string(reinterpret_cast<char*>(sff), len));
  free(sff);
  FreePages(pages);
}

// ------------------------------------------------------------ send report

std::vector<BmpPage> SffPages(const uint8_t* sff, size_t len) {
  BmpPage* list = nullptr;
  int n = SffDecode(&list, sff, len);
  std::vector<BmpPage> v(list, list + std::max(n, 0));
  free(list);
  return v;
}


FaxReportInfo Report(uint16_t sent, uint32_t status, const char* remoteId, uint16_t resolution) {
  FaxReportInfo info;
  memset(&info, 0, sizeof info);
  info.start = 1700000000;
  info.end = 1700000095;
  // A sender filling its field without a terminating zero.
  memset(info.sender, 'S', sizeof info.sender);
  strcpy(info.recipient, "0301234");
  strcpy(info.remoteId, remoteId);
  info.status = status;
  info.bitRate = 9600;
  info.resolution = resolution;
  info.pagesSent = sent;
  return info;
}

TEST(FaxReport, Lines) {
  struct Case {
    int pages;
    FaxReportInfo info;
    const char* to;
    const char* size;
    const char* transfer;
    const char* status;
  } cases[] = {
      {2, Report(1, 0x3314, "", 1), "0301234", "2 Seiten (1 Seite \xFC" "bertragen)",
       "9600 bps, hohe Aufl\xF6sung",
       "3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch Gegenstelle)"},
      {1, Report(1, 0, "+49 30 1234", 0), "0301234 ('+49 30 1234')", "1 Seite",
       "9600 bps, normale Aufl\xF6sung", "OK"},
      {3, Report(3, 0x3301, "", 0), "0301234", "3 Seiten", "9600 bps, normale Aufl\xF6sung", "OK"},
      {1, Report(0, 0, "", 0), "0301234", "1 Seite (0 Seiten \xFC" "bertragen)",
       "9600 bps, normale Aufl\xF6sung", "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FaxReportLine lines[FAX_REPORT_LINES];
    FaxReportLines(&c.info, c.pages, lines);
    std::vector<std::string> labels, values;
    for (const auto& l : lines) {
      labels.push_back(l.label);
      values.push_back(l.value);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Von:", "An:", "Beginn:", "Ende:", "Umfang:",
                                                "\xDC" "bertragung:", "Status:"}));
    EXPECT_EQ(values, (std::vector<std::string>{std::string(128, 'S'), c.to,
                                                "14. November 2023, 23:13:20 Uhr",
                                                "14. November 2023, 23:14:55 Uhr", c.size, c.transfer,
                                                c.status}));
  }
}

// A PGM image of the first page of a PDF at fax size, rows from the top.
struct Grey {
  int w = 0, h = 0;
  std::string pixels;
  int At(int x, int y) const { return static_cast<uint8_t>(pixels[static_cast<size_t>(y) * w + x]); }
};

Grey Render(const std::string& pdf, int w, int h) {
  Grey g;
  int rc = 0;
  std::string out = Peer("pdftoppm -gray -scale-to-x " + std::to_string(w) + " -scale-to-y " + std::to_string(h) +
                             " -f 1 -l 1 -singlefile " + pdf + " " + pdf + ".render",
                         &rc);
  EXPECT_EQ(rc, 0) << out;
  std::string data = zt::ReadFile(pdf + ".render.pgm");
  int maxval = 0, consumed = 0;
  if (sscanf(data.c_str(), "P5 %d %d %d%n", &g.w, &g.h, &maxval, &consumed) != 3) return g;
  g.pixels = data.substr(static_cast<size_t>(consumed) + 1);
  return g;
}

TEST(FaxReport, DrawnOntoTheFirstPage) {
  auto pages = TwoPages();
  size_t len = 0;
  uint8_t* sff = SffWrite(pages.data(), 2, &len);
  FaxReportInfo info = Report(1, 0, "", 1);
  std::string base = Tmp("job.sff");
  ASSERT_EQ(FaxWriteSendReport(&info, sff, static_cast<int>(len), base.c_str()), 1);
  std::string pdf = Tmp("job.report.pdf");
  int rc = 0;
  std::string out = Peer("pdfinfo " + pdf, &rc);
  EXPECT_EQ(Field(out, "Pages:"), "1") << out;
  // Rendered at the size of the page the report was drawn on.
  auto drawn = SffPages(sff, len);
  ASSERT_EQ(drawn.size(), 2u);
  Grey g = Render(pdf, drawn[0].width, drawn[0].height);
  FreePages(drawn);
  ASSERT_EQ(g.w, 1728);
  ASSERT_GT(g.h, 1200);
  auto dark = [&](int x, int y) { return g.At(x, y) < 128; };
  EXPECT_TRUE(dark(864, 100) || dark(864, 101)) << "frame top";
  EXPECT_TRUE(dark(100, 300) || dark(101, 300)) << "frame left";
  // The page's own black above row 600 is painted over; below it stays.
  EXPECT_FALSE(dark(30, 30));
  EXPECT_FALSE(dark(1650, 580));
  EXPECT_TRUE(dark(30, 650));
  // The title and every line leave ink left and right of x 365.
  for (int i = -1; i < FAX_REPORT_LINES; ++i) {
    int top = i < 0 ? 120 : 184 + 48 * i;
    bool labelInk = false, valueInk = false;
    for (int y = top; y < top + 40; ++y)
      for (int x = 150; x < 1600; ++x) {
        if (!dark(x, y)) continue;
        if (x < 358) labelInk = true;
        if (x > 372) valueInk = true;
      }
    EXPECT_TRUE(labelInk || i < 0) << "line " << i;
    EXPECT_TRUE(valueInk) << "line " << i;
  }
  size_t before = Count(LogText(), "error writing fax report: can't parse data");
  EXPECT_EQ(FaxWriteSendReport(&info, "junk", 4, Tmp("junk").c_str()), 0);
  EXPECT_EQ(Count(LogText(), "error writing fax report: can't parse data"), before + 1);
  free(sff);
  FreePages(pages);
}

// ------------------------------------------------------------ TIFF to SFF

// Rightmost column with a black pixel, -1 for none.
int RightmostBlack(const BmpPage& p) {
  int best = -1;
  for (int y = 0; y < p.height; ++y) {
    const uint32_t* r = BmpRow(&p, y);
    for (int x = p.width - 1; x > best; --x)
      if ((r[x] & 0x00FFFFFFu) == 0) best = x;
  }
  return best;
}

TEST(FaxTiffToSffTest, TwoPagesCodedAsTheyAre) {
  auto pages = TwoPages();
  std::string tif = Tmp("send2.tif");
  ASSERT_EQ(TiffSavePages(tif.c_str(), pages.data(), 2), 1);
  std::string data = zt::ReadFile(tif);
  size_t len = 0;
  int n = 0;
  uint8_t* sff = FaxTiffToSff(data.data(), data.size(), &len, &n);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(n, 2);
  auto back = SffPages(sff, len);
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(FirstDiff(back[i], pages[i], back[i].height), "") << i;
  free(sff);
  FreePages(back);
  FreePages(pages);
  size_t before = Count(LogText(), "error: can't open file '");
  EXPECT_EQ(FaxTiffFileToSff(Tmp("missing.tif").c_str(), &len, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Count(LogText(), "error: can't open file '"), before + 1);
}

// Pages that are not fine-resolution fax pages keep their proportions and
// their content on the line.
TEST(FaxTiffToSffTest, PagesKeepHeightWidthAndGrey) {
  struct Case {
    const char* name;
    BmpPage page;
    float xres, yres;
    int lowest;  // -2: not checked
    int rightmostMin, rightmostMax;
  } cases[] = {
      {"204x98", MakePage(1728, 1144, [](int x, int y) { return y == 1143 && x < 100; }), 204, 98, 2287, 99, 99},
      // The bar at the right edge is scaled to the line's end, not cut off.
      {"300 dpi", MakePage(2480, 400, [](int x, int y) { return y < 100 && x >= 2400; }), 300, 300, -2, 1720,
       1727},
      {"grey", MakePage(1728, 800, [](int, int) { return false; }), 204, 196, 500, 1399, 1399},
  };
  for (int x = 300; x < 1400; ++x) BmpRow(&cases[2].page, 500)[x] = 0xFF505050u;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tif = Tmp(std::string("case-") + c.name + ".tif");
    WriteGreyTiff(tif, {c.page}, c.xres, c.yres);
    size_t len = 0;
    int n = 0;
    uint8_t* sff = FaxTiffFileToSff(tif.c_str(), &len, &n);
    ASSERT_NE(sff, nullptr);
    auto back = SffPages(sff, len);
    ASSERT_EQ(back.size(), 1u);
    if (c.lowest != -2) {
      EXPECT_EQ(LowestBlackRow(back[0]), c.lowest);
    }
    EXPECT_GE(RightmostBlack(back[0]), c.rightmostMin);
    EXPECT_LE(RightmostBlack(back[0]), c.rightmostMax);
    free(sff);
    FreePages(back);
    BmpFree(&c.page);
  }
}

// The headline band at the top of each page.
int InkInBand(const BmpPage& p, int x0, int x1) {
  int ink = 0;
  for (int y = 0; y < 50 && y < p.height; ++y)
    for (int x = x0; x < x1; ++x)
      if ((BmpRow(&p, y)[x] & 0x00FFFFFFu) == 0) ++ink;
  return ink;
}

TEST(FaxTiffToSffTest, HeadlineOnEveryPage) {
  std::vector<BmpPage> blank;
  blank.push_back(MakePage(1728, 600, [](int, int) { return false; }));
  blank.push_back(MakePage(1728, 600, [](int, int) { return false; }));
  std::string tif = Tmp("headline.tif");
  ASSERT_EQ(TiffSavePages(tif.c_str(), blank.data(), 2), 1);
  size_t len = 0;
  int n = 0;
  uint8_t* sff = FaxTiffFileToSffWithHeadline(tif.c_str(), &len, &n, "Muster GmbH", "+49 30 1234");
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(n, 2);
  auto back = SffPages(sff, len);
  ASSERT_EQ(back.size(), 2u);
  for (const BmpPage& p : back) {
    // Left text from x 100, right text ending at x 1628, the margins empty.
    EXPECT_GT(InkInBand(p, 100, 300), 100);
    EXPECT_GT(InkInBand(p, 1450, 1628), 100);
    EXPECT_EQ(InkInBand(p, 0, 100), 0);
    EXPECT_EQ(InkInBand(p, 1628, 1728), 0);
    EXPECT_EQ(LowestBlackRow(p) < 50, true);
  }
  free(sff);
  FreePages(back);

  std::string copy = Tmp("headline.copy.tif");
  ASSERT_EQ(CopyTIFFWithHeadline(copy.c_str(), tif.c_str(), "Muster GmbH", "+49 30 1234"), 1);
  BmpPage* list = nullptr;
  ASSERT_EQ(TiffReadPages(&list, copy.c_str()), 2);
  EXPECT_GT(InkInBand(list[1], 100, 300), 100);
  BmpFreeArray(list, 2);
  EXPECT_EQ(CopyTIFFWithHeadline(copy.c_str(), Tmp("none.tif").c_str(), "a", "b"), 0);
  EXPECT_NE(LogText().find("CopyTIFFWithHeadline: can't open <"), std::string::npos);
  FreePages(blank);
}

TEST(FaxLogo, BlendedIntoTheTopLeftCorner) {
  BmpPage logo;
  BmpInitPage(&logo, 8, 4, 0x80FF0000u);  // half-transparent red
  logo.kind = 3;
  std::string png = Tmp("logo.png");
  ASSERT_EQ(PngWritePages(png.c_str(), &logo, 100, 100), 1);
  BmpPage page = MakePage(20, 20, [](int x, int y) { return x == 1 && y == 1; });
  ASSERT_EQ(FaxStampLogoFile(&page, 1, png.c_str()), 1);
  EXPECT_EQ(BmpRow(&page, 0)[0], 0xFFFF7F7Fu);
  EXPECT_EQ(BmpRow(&page, 1)[1], 0xFF800000u);
  EXPECT_EQ(BmpRow(&page, 3)[7], 0xFFFF7F7Fu);
  EXPECT_EQ(BmpRow(&page, 4)[7], BMP_WHITE);
  EXPECT_EQ(BmpRow(&page, 3)[8], BMP_WHITE);
  EXPECT_EQ(FaxStampLogoFile(&page, 1, Tmp("nologo.png").c_str()), 0);
  // The test program ships no logo of its own.
  EXPECT_EQ(FaxStampLogo(&page, 1), 0);
  BmpFree(&page);
  BmpFree(&logo);
}

}  // namespace
