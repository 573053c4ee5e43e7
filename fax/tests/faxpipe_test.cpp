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
#include "fax/sff.h"
#include "fax/tests/faxtestutil.h"
#include "fax/tiffpages.h"
#include "testsupport/testsupport.h"

using faxtest::FirstDiff;
using faxtest::LogText;
using faxtest::MakePage;
using faxtest::Tmp;

namespace {

std::string Peer(const std::string& cmd, int* rc) {
  std::string out;
  *rc = zt::Shell(cmd, &out);
  return out;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The value of a "Name:   value" line of a peer's report.
std::string Field(const std::string& report, const std::string& name) {
  size_t p = report.find(name);
  if (p == std::string::npos) return "";
  p += name.size();
  while (report[p] == ' ') ++p;
  return report.substr(p, report.find('\n', p) - p);
}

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

}  // namespace
