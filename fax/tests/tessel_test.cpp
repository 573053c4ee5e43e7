// Tests of the PDF-to-TIFF converter, loaded by name from the build's bin
// folder as its callers load it. Pixels are checked against pdftoppm on
// the same PDF; encrypted input is made with qpdf.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/profile.h"
#include "fax/tests/faxtestutil.h"
#include "fax/tiffpages.h"
#include "testsupport/testsupport.h"

using faxtest::Tmp;

// Leaks of fontconfig's own caches (loaded by poppler) are not ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using TesselFn = int (*)(const char*, const char*, int);

TesselFn Load() {
  static TesselFn fn = [] {
    void* lib = dlopen((zt::BinDir() + "/libtessel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<TesselFn>(dlsym(lib, "tessel")) : nullptr;
  }();
  return fn;
}

struct PdfPage {
  std::string mediaBox, cropBox, content;
};

// A small PDF with a Helvetica font resource, offsets computed.
std::string MakePdf(const std::vector<PdfPage>& pages) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> off;
  auto obj = [&](const std::string& body) {
    off.push_back(out.size());
    out += std::to_string(off.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const int n = static_cast<int>(pages.size());
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  obj("<< /Type /Pages /Count " + std::to_string(n) + " /Kids [" + kids + "] >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    const PdfPage& p = pages[i];
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [" + p.mediaBox + "]" +
        (p.cropBox.empty() ? "" : " /CropBox [" + p.cropBox + "]") +
        " /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    obj("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" + p.content + "\nendstream");
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(off.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : off) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(off.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

const std::string kA4 = "0 0 595 842";

std::string TwoPages() {
  return MakePdf({
      {kA4, "36 36 559 806",
       "BT /F1 36 Tf 72 700 Td (Fax an Berlin) Tj ET 0.2 0.4 0.8 rg 100 100 200 300 re f "
       "1 0 0 RG 4 w 50 50 m 500 600 l S"},
      {kA4, "", "BT /F1 18 Tf 100 400 Td (Seite zwei) Tj ET 0 g 300 300 50 50 re f"},
  });
}

struct TiffPage {
  uint32_t w = 0, h = 0;
  uint16_t page = 0, pages = 0;
  float xres = 0;
  std::vector<uint8_t> rgb;
};

std::vector<TiffPage> ReadTiff(const std::string& path) {
  std::vector<TiffPage> out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  do {
    TiffPage p;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.h);
    TIFFGetField(tif, TIFFTAG_PAGENUMBER, &p.page, &p.pages);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xres);
    p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
    for (uint32_t y = 0; y < p.h; ++y) TIFFReadScanline(tif, p.rgb.data() + static_cast<size_t>(y) * p.w * 3, y, 0);
    out.push_back(std::move(p));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return out;
}

// A binary PPM (P6) file: width, height, pixels.
bool ReadPpm(const std::string& path, uint32_t* w, uint32_t* h, std::vector<uint8_t>* rgb) {
  std::string d = zt::ReadFile(path);
  unsigned maxval = 0;
  int used = 0;
  if (sscanf(d.c_str(), "P6 %u %u %u%n", w, h, &maxval, &used) != 3 || maxval != 255) return false;
  rgb->assign(d.begin() + used + 1, d.end());
  return rgb->size() == static_cast<size_t>(*w) * *h * 3;
}

std::string TesselLog() {
  return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/libtessel.log");
}

TEST(Tessel, TwoPagesMatchPdftoppm) {
  ASSERT_NE(Load(), nullptr) << dlerror();
  const std::string pdf = Tmp("two.pdf"), tif = Tmp("two.tif");
  zt::WriteFile(pdf, TwoPages());
  ASSERT_EQ(Load()(tif.c_str(), pdf.c_str(), 72), 0);
  auto pages = ReadTiff(tif);
  ASSERT_EQ(pages.size(), 2u);
  std::string out;
  ASSERT_EQ(zt::Shell("pdftoppm -r 200 -cropbox '" + pdf + "' '" + Tmp("ref") + "'", &out), 0) << out;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pages[i].page, i);
    EXPECT_EQ(pages[i].pages, 2);
    EXPECT_EQ(pages[i].xres, 200.0f);
    uint32_t w, h;
    std::vector<uint8_t> ref;
    ASSERT_TRUE(ReadPpm(Tmp("ref-" + std::to_string(i + 1) + ".ppm"), &w, &h, &ref));
    ASSERT_EQ(pages[i].w, w);
    ASSERT_EQ(pages[i].h, h);
    size_t diff = 0;
    for (size_t k = 0; k < ref.size(); ++k) diff += ref[k] != pages[i].rgb[k];
    EXPECT_EQ(diff, 0u) << "page " << i;
  }
  // The crop box, not the media box, gives the first page's size.
  EXPECT_EQ(pages[0].w, static_cast<uint32_t>((559 - 36) * 200 / 72 + 1));
  std::string info;
  ASSERT_EQ(zt::Shell("tiffinfo '" + tif + "'", &info), 0);
  for (const char* want : {"Compression Scheme: AdobeDeflate", "Photometric Interpretation: RGB color",
                           "FillOrder: lsb-to-msb", "Software: tessel", "Samples/Pixel: 3", "Bits/Sample: 8",
                           "Rows/Strip: (infinite)", "Subfile Type: multi-page document",
                           "Resolution: 200, 200 pixels/inch", "Page Number: 1-2"})
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
  std::string log = TesselLog();
  EXPECT_NE(log.find("convert: " + pdf), std::string::npos) << log;
  EXPECT_NE(log.find("to: " + tif), std::string::npos);
  EXPECT_NE(log.find("resolution: 72 dpi"), std::string::npos);
  EXPECT_NE(log.find("converted 2 page(s) in "), std::string::npos);
}

// Pages are rendered on several threads: each page of a longer document,
// with content that differs from page to page, comes out in its place and
// pixel for pixel as pdftoppm renders it alone.
TEST(Tessel, PagesRenderedInParallelMatchPdftoppm) {
  ASSERT_NE(Load(), nullptr) << dlerror();
  std::vector<PdfPage> content;
  for (int i = 0; i < 10; ++i)
    content.push_back({i % 3 ? kA4 : "0 0 612 792", "",
                       "BT /F1 " + std::to_string(20 + 3 * i) + " Tf 72 " + std::to_string(700 - 40 * i) +
                           " Td (Seite " + std::to_string(i + 1) + ") Tj ET " + std::to_string(i / 10.0) +
                           " 0.3 0.6 rg " + std::to_string(50 + 30 * i) + " 100 120 80 re f"});
  const std::string pdf = Tmp("ten.pdf"), tif = Tmp("ten.tif");
  zt::WriteFile(pdf, MakePdf(content));
  ASSERT_EQ(Load()(tif.c_str(), pdf.c_str(), 200), 0);
  auto pages = ReadTiff(tif);
  ASSERT_EQ(pages.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const std::string ref = Tmp("ten-" + std::to_string(i + 1));
    std::string out;
    ASSERT_EQ(zt::Shell("pdftoppm -r 200 -cropbox -singlefile -f " + std::to_string(i + 1) + " -l " +
                            std::to_string(i + 1) + " '" + pdf + "' '" + ref + "'",
                        &out),
              0)
        << out;
    uint32_t w, h;
    std::vector<uint8_t> want;
    ASSERT_TRUE(ReadPpm(ref + ".ppm", &w, &h, &want));
    EXPECT_EQ(pages[i].page, i);
    EXPECT_EQ(pages[i].pages, 10);
    ASSERT_EQ(pages[i].w, w) << i;
    ASSERT_EQ(pages[i].h, h) << i;
    EXPECT_TRUE(pages[i].rgb == want) << "page " << i;
  }
}

TEST(Tessel, ResolutionIsClampedAndLogged) {
  ASSERT_NE(Load(), nullptr);
  const std::string pdf = Tmp("small.pdf"), tif = Tmp("small.tif");
  zt::WriteFile(pdf, MakePdf({{"0 0 72 36", "", "0 g 0 0 36 36 re f"}}));
  ASSERT_EQ(Load()(tif.c_str(), pdf.c_str(), 2400), 0);
  auto pages = ReadTiff(tif);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 1200u);
  EXPECT_EQ(pages[0].h, 600u);
  EXPECT_EQ(pages[0].xres, 1200.0f);
  // Left half black, right half white.
  EXPECT_EQ(pages[0].rgb[3 * 100], 0);
  EXPECT_EQ(pages[0].rgb[3 * 1100], 255);
  EXPECT_NE(TesselLog().find("resolution: 2400 dpi"), std::string::npos);
}

TEST(Tessel, Failures) {
  ASSERT_NE(Load(), nullptr);
  const std::string good = Tmp("good.pdf"), tif = Tmp("f.tif");
  zt::WriteFile(good, TwoPages());
  std::string out;
  const std::string locked = Tmp("locked.pdf");
  ASSERT_EQ(zt::Shell("qpdf --encrypt geheim owner 256 -- '" + good + "' '" + locked + "'", &out), 0) << out;
  const std::string huge = Tmp("huge.pdf");
  zt::WriteFile(huge, MakePdf({{"0 0 14400 14400", "", "0 g 0 0 10 10 re f"}}));
  const std::string junk = Tmp("junk.pdf");
  zt::WriteFile(junk, "%PDF-1.4\nthis is not a document\n");
  struct Case {
    const char* name;
    const char* tiff;
    const char* pdf;
    int want;
  } cases[] = {
      {"null pdf path", tif.c_str(), nullptr, -1},
      {"null tiff path", nullptr, good.c_str(), -1},
      {"missing pdf", tif.c_str(), "/nonexistent/x.pdf", 1},
      {"not a pdf", tif.c_str(), junk.c_str(), 1},
      {"encrypted", tif.c_str(), locked.c_str(), 1},
      {"page too large", tif.c_str(), huge.c_str(), 1},
      {"tiff folder missing", "/nonexistent/folder/x.tif", good.c_str(), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Load()(c.tiff, c.pdf, 200), c.want) << c.name;
  EXPECT_FALSE(zt::FileExists(tif));
  std::string log = TesselLog();
  EXPECT_NE(log.find("error reading PDF file"), std::string::npos) << log;
  EXPECT_NE(log.find("error opening TIFF file"), std::string::npos) << log;
  EXPECT_NE(log.find("is too large"), std::string::npos) << log;
}

TEST(Tessel, PdfWithoutPagesGivesHeaderOnlyTiff) {
  ASSERT_NE(Load(), nullptr);
  const std::string pdf = Tmp("empty.pdf"), tif = Tmp("empty.tif");
  zt::WriteFile(pdf, MakePdf({}));
  ASSERT_EQ(Load()(tif.c_str(), pdf.c_str(), 200), 0);
  ASSERT_TRUE(zt::FileExists(tif));
  EXPECT_EQ(zt::ReadFile(tif).substr(0, 4), std::string("II*\0", 4));
  EXPECT_EQ(TiffPageCount(tif.c_str()), 0);
  // The elapsed time includes syncing the file to disk: any value.
  const std::string log = TesselLog();
  const size_t at = log.find("converted 0 page(s) in ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(" seconds (0.000 seconds/page)", at), std::string::npos) << log;
}

// A full disk: writes beyond a file size limit fail (EFBIG).
ZT_CHILD(fullDisk) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {20000, 20000};
  setrlimit(RLIMIT_FSIZE, &lim);
  return Load() ? Load()(argv[0], argv[1], 300) + 10 : 1;
}

TEST(Tessel, WriteErrorsGiveTwoAndLeaveNoFile) {
  const std::string pdf = Tmp("disk.pdf"), tif = Tmp("disk.tif");
  zt::WriteFile(pdf, TwoPages());
  auto r = zt::RunChild("fullDisk", {tif, pdf}, 60000);
  EXPECT_EQ(r.exitCode, 12) << r.output;
  EXPECT_FALSE(zt::FileExists(tif));
  for (const auto& e : std::filesystem::directory_iterator(Tmp("")))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  EXPECT_NE(TesselLog().find("error writing TIFF file"), std::string::npos);
}

// The renderer's limits come from the profile; each test that lowers them
// puts the defaults back.
class TesselLimits : public ::testing::Test {
 protected:
  void SetLimits(long long pixels, long long seconds) {
    ProfileSetInt64("tessel", "maxPixels", pixels);
    ProfileSetInt64("tessel", "maxSeconds", seconds);
  }
  void TearDown() override { SetLimits(1ll << 28, 120); }
};

// Pages of side x side points, each a square drawn at a corner: a small file
// that renders to pages of many pixels.
std::string LargePages(int count, int side) {
  const std::string box = "0 0 " + std::to_string(side) + " " + std::to_string(side);
  return MakePdf(std::vector<PdfPage>(static_cast<size_t>(count), PdfPage{box, "", "0 g 0 0 10 10 re f"}));
}

// Converts and reports the peak resident set of the renderer (the only
// child this process waits for) in kB, as the exit code's partner line.
ZT_CHILD(peakOfRenderer) {
  const int rc = Load() ? Load()(argv[0], argv[1], 200) : -2;
  struct rusage use {};
  getrusage(RUSAGE_CHILDREN, &use);
  printf("rc %d peak %ld\n", rc, use.ru_maxrss);
  return 0;
}

// Eight pages of 7223 x 7223 pixels (156 MB of RGB each) with room for one
// at a time: they render one after another, and the renderer's peak stays
// near one page's bitmap, its copy and its strip, where four threads at once
// took four times that.
TEST_F(TesselLimits, LargePagesRenderOneAtATimeUnderThePixelCap) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow takes several times every byte touched: the
  // resident set measures it, not the renderer (and the pages take minutes).
  GTEST_SKIP() << "peak memory is not measurable under ThreadSanitizer";
#endif
  const long long cap = 60'000'000;
  SetLimits(cap, 120);
  const std::string pdf = Tmp("large.pdf"), tif = Tmp("large.tif");
  zt::WriteFile(pdf, LargePages(8, 2600));
  ASSERT_LT(zt::ReadFile(pdf).size(), 4096u);
  auto r = zt::RunChild("peakOfRenderer", {tif, pdf}, 300000);
  int rc = -1;
  long peakKb = 0;
  ASSERT_EQ(sscanf(r.output.c_str() + r.output.find("rc "), "rc %d peak %ld", &rc, &peakKb), 2) << r.output;
  EXPECT_EQ(rc, 0) << TesselLog();
  // Stated bound: 8 bytes a pixel of the cap, plus 200 MB for the program,
  // poppler, fonts and the sanitizer's own heap.
  EXPECT_LT(peakKb, (cap * 8 + 200ll * 1024 * 1024) / 1024) << "peak " << peakKb << " kB";
  auto pages = ReadTiff(tif);
  ASSERT_EQ(pages.size(), 8u);
  const TiffPage& last = pages[7];
  ASSERT_EQ(last.w, 7222u);
  ASSERT_EQ(last.h, 7222u);
  // The square sits at the bottom left; the rest is white.
  EXPECT_EQ(last.rgb[3 * size_t{last.w} * (last.h - 1)], 0);
  EXPECT_EQ(last.rgb[0], 255);
  std::cout << "renderer peak " << peakKb << " kB\n";

  // A page of more pixels than the cap is refused before anything renders.
  zt::WriteFile(pdf, LargePages(1, 2800));
  EXPECT_EQ(Load()(tif.c_str(), pdf.c_str(), 200), 1);
  EXPECT_NE(TesselLog().find("error: page 1 of 7778 x 7778 pixels at 200 dpi is too large"), std::string::npos);
}

// A renderer process started by any thread of this program, or 0.
pid_t RendererChild() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(zt::ReadFile(task.path().string() + "/children"));
    pid_t pid;
    while (in >> pid)
      if (zt::ReadFile("/proc/" + std::to_string(pid) + "/comm").rfind("tesselrun", 0) == 0) return pid;
  }
  return 0;
}

// A document of several hundred large pages takes minutes to render; with a
// budget of 2 s the conversion stops within seconds with result 1 and the
// read error, leaves no file and no renderer behind, and a conversion that
// waited behind it starts once it ended and succeeds.
TEST_F(TesselLimits, ConversionStopsAtItsBudget) {
  ASSERT_NE(Load(), nullptr);
  SetLimits(1ll << 28, 2);
  const std::string pdf = Tmp("long.pdf"), tif = Tmp("long.tif");
  zt::WriteFile(pdf, LargePages(400, 2000));
  const std::string small = Tmp("next.pdf"), smallTif = Tmp("next.tif");
  zt::WriteFile(small, TwoPages());
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return Load()(tif.c_str(), pdf.c_str(), 200); });
  // The second caller comes once the first one's renderer runs.
  for (int i = 0; i < 2000 && !RendererChild() && first.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
    usleep(10000);
  // The first conversion has read its budget; the second gets the default.
  SetLimits(1ll << 28, 120);
  auto second = std::async(std::launch::async, [&] { return Load()(smallTif.c_str(), small.c_str(), 200); });
  EXPECT_EQ(first.get(), 1);
  const double firstSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(second.get(), 0);
  const double bothSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Unbounded, the document renders for minutes.
  EXPECT_LT(firstSecs, 20.0);
  EXPECT_LT(bothSecs, 40.0);
  EXPECT_EQ(TiffPageCount(smallTif.c_str()), 2);
  EXPECT_FALSE(zt::FileExists(tif));
  for (const auto& e : std::filesystem::directory_iterator(Tmp("")))
    EXPECT_EQ(e.path().filename().string().rfind("long.tif", 0), std::string::npos) << e.path();
  EXPECT_EQ(RendererChild(), 0);
  const std::string log = TesselLog();
  const size_t at = log.find("error: conversion stopped after 2 seconds");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("error reading PDF file", at), std::string::npos) << log;
}

}  // namespace
