// FaxConvertData against stored results: a three-page PDF and a ten-page
// SFF document (fax/tests/data) converted to every output, each output
// decoded and compared with the stored one: page count and sizes, the tags
// of every TIFF directory, every image's decoded rows. The PDF's creation
// date and nothing else may differ.
//
// ZUVA_FAX_GOLDEN_WRITE=1 writes the stored files anew from this build.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fax/bmppage.h"
#include "fax/faxpipeline.h"
#include "fax/pngpages.h"
#include "fax/sff.h"
#include "fax/tests/faxtestutil.h"
#include "testsupport/testsupport.h"

using faxtest::FirstDiff;
using faxtest::Tmp;

namespace {

std::string DataDir() { return zt::SourceDir() + "/fax/tests/data/"; }
bool Writing() { return getenv("ZUVA_FAX_GOLDEN_WRITE") != nullptr; }

// Three pages of vector drawing (no text, so no font on the system plays a
// part): an A4 page just over the fax height with grey and colour fills, a
// letter page with hairlines, a landscape page that must be scaled down.
std::string MakeInputPdf() {
  const char* boxes[] = {"0 0 595 842", "0 0 612 792", "0 0 842 595"};
  const char* contents[] = {
      "0.5 g 50 600 80 60 re f 0 0 1 rg 300 650 50 50 re f 0 g 4 w 60 100 m 500 400 l S "
      "1 0 0 RG 2 w 100 300 m 200 500 400 100 500 300 c S 0 g 20 20 555 10 re f",
      "0.6 G 0.5 w 40 40 m 572 40 l S 40 60 m 572 61 l S 0 G 1 w 100 100 412 592 re S "
      "0.8 g 150 150 60 100 re f 0 g 300 400 m 400 700 l 500 400 l h f",
      "0 g 30 30 782 535 re S 0.3 g 100 100 100 100 re f 0 1 0 rg 500 200 80 80 re f "
      "0 g 3 w 50 550 m 800 50 l S",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> off;
  auto obj = [&](const std::string& body) {
    off.push_back(out.size());
    out += std::to_string(off.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Count 3 /Kids [3 0 R 5 0 R 7 0 R] >>");
  for (int i = 0; i < 3; ++i) {
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [" + std::string(boxes[i]) + "] /Contents " +
        std::to_string(4 + 2 * i) + " 0 R >>");
    obj("<< /Length " + std::to_string(strlen(contents[i])) + " >>\nstream\n" + contents[i] + "\nendstream");
  }
  const size_t xref = out.size();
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

// Ten pages of patterns; pages 3 and 7 in normal resolution (their rows
// are drawn twice when decoded), page 5 blank.
std::string MakeInputSff() {
  std::vector<BmpPage> pages;
  for (int i = 0; i < 10; ++i) {
    const int h = i == 3 || i == 7 ? 1146 : 2292 - 40 * i;
    pages.push_back(faxtest::MakePage(1728, h, [i](int x, int y) {
      if (i == 5) return false;
      return ((x / (16 + 4 * i) + y / 24) % 5 == 0 && y % 200 < 30 && x > 60 + i * 10 && x < 900) ||
             (y > 200 && y < 205 + i) || (y < 600 && x == y * (i + 1) / 3);
    }));
  }
  size_t len = 0;
  uint8_t* sff = SffWrite(pages.data(), 10, &len);
  std::string data(reinterpret_cast<char*>(sff), len);
  free(sff);
  for (auto& p : pages) BmpFree(&p);
  // Walk the page records and mark pages 3 and 7 normal resolution.
  size_t pos = 20 + 40;
  for (int i = 0; i < 10 && pos + 18 <= data.size(); ++i) {
    if (i == 3 || i == 7) data[pos + 2] = 0;
    int lines = 0;
    size_t used = SffDecodeLines(nullptr, reinterpret_cast<const uint8_t*>(data.data()) + pos + 18,
                                 data.size() - pos - 18, &lines, 0);
    pos += 18 + used;
  }
  return data;
}

// ------------------------------------------------------------------ PDF

struct PdfImage {
  std::string header;  // the image dictionary (sizes, colour space, depth)
  std::string pixels;  // the inflated stream
};

std::vector<PdfImage> PdfImages(const std::string& pdf, std::string* boxes) {
  std::vector<PdfImage> out;
  for (size_t at = pdf.find("/MediaBox"); at != std::string::npos; at = pdf.find("/MediaBox", at + 1))
    *boxes += pdf.substr(at, pdf.find(']', at) - at) + ";";
  for (size_t at = pdf.find("/Subtype /Image"); at != std::string::npos;
       at = pdf.find("/Subtype /Image", at + 1)) {
    const size_t len = pdf.find("/Length ", at), stream = pdf.find("stream\r\n", at);
    if (len == std::string::npos || stream == std::string::npos) break;
    PdfImage img;
    img.header = pdf.substr(at, len - at);
    const size_t n = strtoul(pdf.c_str() + len + 8, nullptr, 10);
    const std::string coded = pdf.substr(stream + 8, n);
    img.pixels.resize(64u << 20);
    uLongf size = img.pixels.size();
    if (uncompress(reinterpret_cast<Bytef*>(&img.pixels[0]), &size,
                   reinterpret_cast<const Bytef*>(coded.data()), coded.size()) != Z_OK)
      size = 0;
    img.pixels.resize(size);
    out.push_back(std::move(img));
  }
  return out;
}

void ComparePdf(const std::string& got, const std::string& want) {
  std::string gotBoxes, wantBoxes;
  auto a = PdfImages(zt::ReadFile(got), &gotBoxes), b = PdfImages(zt::ReadFile(want), &wantBoxes);
  ASSERT_FALSE(b.empty()) << want;
  EXPECT_EQ(gotBoxes, wantBoxes);
  ASSERT_EQ(a.size(), b.size()) << got;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].header, b[i].header) << "image " << i;
    EXPECT_FALSE(b[i].pixels.empty());
    EXPECT_TRUE(a[i].pixels == b[i].pixels) << "image " << i << " of " << got;
  }
}

// ----------------------------------------------------------------- TIFF

std::string TiffTags(TIFF* tif) {
  uint32_t w = 0, h = 0;
  uint16_t bps = 0, spp = 0, comp = 0, photo = 0, unit = 0, fill = 0, page = 0, pages = 0;
  float xres = 0, yres = 0;
  char* desc = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &comp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &pages);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
  TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc);
  char text[512];
  snprintf(text, sizeof text, "%ux%u bps %u spp %u comp %u photo %u unit %u fill %u page %u/%u res %.3f %.3f %s", w,
           h, bps, spp, comp, photo, unit, fill, page, pages, xres, yres, desc ? desc : "-");
  return text;
}

// Tags and decoded rows of every directory.
std::vector<std::string> TiffDirs(const std::string& path) {
  std::vector<std::string> out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  do {
    std::string dir = TiffTags(tif) + "\n";
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    for (uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif, row.data(), y, 0) < 0) {
        dir += "unreadable row " + std::to_string(y);
        break;
      }
      dir.append(reinterpret_cast<char*>(row.data()), row.size());
    }
    out.push_back(dir);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return out;
}

void CompareTiff(const std::string& got, const std::string& want) {
  auto a = TiffDirs(got), b = TiffDirs(want);
  ASSERT_FALSE(b.empty()) << want;
  ASSERT_EQ(a.size(), b.size()) << got;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].substr(0, a[i].find('\n')), b[i].substr(0, b[i].find('\n'))) << "directory " << i;
    EXPECT_TRUE(a[i] == b[i]) << "rows of directory " << i << " of " << got;
  }
}

// ------------------------------------------------------------------ PNG

void ComparePng(const std::string& got, const std::string& want) {
  const std::string a = zt::ReadFile(got), b = zt::ReadFile(want);
  ASSERT_GE(b.size(), 33u) << want;
  ASSERT_GE(a.size(), 33u) << got;
  // Signature and the header chunk: size, depth, colour type.
  EXPECT_EQ(a.substr(0, 33), b.substr(0, 33));
  BmpPage *pa = nullptr, *pb = nullptr;
  ASSERT_EQ(ImgLoadFile(&pa, got.c_str()), 1);
  ASSERT_EQ(ImgLoadFile(&pb, want.c_str()), 1);
  EXPECT_EQ(pa->width, pb->width);
  EXPECT_EQ(pa->height, pb->height);
  if (pa->width == pb->width && pa->height == pb->height) {
    EXPECT_EQ(FirstDiff(*pa, *pb, pb->height, 0xFFFFFFFFu), "");
  }
  BmpFreeArray(pa, 1);
  BmpFreeArray(pb, 1);
}

void Store(const std::string& from, const std::string& to) {
  zt::WriteFile(to, zt::ReadFile(from));
}

// One input to every output, compared with (or stored as) <stem>.out.*.
void Check(const std::string& input, const std::string& stem, int pages) {
  const std::string data = zt::ReadFile(DataDir() + input);
  ASSERT_FALSE(data.empty()) << input;
  const std::string base = Tmp(stem);
  int n = 0;
  ASSERT_EQ(FaxConvertData(data.data(), static_cast<int>(data.size()), base.c_str(), 15, &n), 15);
  EXPECT_EQ(n, pages);
  const std::string want = DataDir() + stem + ".out";
  if (Writing()) {
    for (const char* ext : {".pdf", ".tif", ".png", ".sff"})
      if (strcmp(ext, ".sff") != 0 || input.find(".sff") == std::string::npos) Store(base + ext, want + ext);
    return;
  }
  ComparePdf(base + ".pdf", want + ".pdf");
  CompareTiff(base + ".tif", want + ".tif");
  ComparePng(base + ".png", want + ".png");
  // SFF carries no date: the same bytes (SFF input is copied as it is).
  const bool copied = input.find(".sff") != std::string::npos;
  EXPECT_TRUE(zt::ReadFile(base + ".sff") == (copied ? data : zt::ReadFile(want + ".sff"))) << base << ".sff";
}

TEST(FaxGolden, ThreePagePdfToEveryOutput) {
  FaxInit();
  ASSERT_EQ(FaxPdfSupportCheck(), 1);
  if (Writing()) zt::WriteFile(DataDir() + "golden3.pdf", MakeInputPdf());
  Check("golden3.pdf", "golden3", 3);
}

TEST(FaxGolden, TenPageSffToEveryOutput) {
  if (Writing()) zt::WriteFile(DataDir() + "golden10.sff", MakeInputSff());
  Check("golden10.sff", "golden10", 10);
}

// Converts the PDF named by the first argument to every output and
// prints the peak resident set (kB) of this process.
ZT_CHILD(convert_peak) {
  FaxInit();
  const std::string data = zt::ReadFile(argv[argc - 2]);
  int n = 0;
  const int written = FaxConvertData(data.data(), static_cast<int>(data.size()), argv[argc - 1], 15, &n);
  const std::string status = zt::ReadFile("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  CHILD_CHECK(at != std::string::npos);
  printf("written %d pages %d peak %ld\n", written, n, strtol(status.c_str() + at + 6, nullptr, 10));
  return 0;
}

// Peak memory (kB) and page count of converting `copies` times the three
// stored pages, in a child of its own.
long PeakOfCopies(int copies, int* pages) {
  std::string cmd = "qpdf --empty --pages";
  for (int i = 0; i < copies; ++i) cmd += " " + DataDir() + "golden3.pdf 1-z";
  const std::string pdf = Tmp("copies" + std::to_string(copies) + ".pdf");
  int rc = 0;
  const std::string out = faxtest::Peer(cmd + " -- " + pdf, &rc);
  if (rc != 0) {
    ADD_FAILURE() << out;
    return -1;
  }
  // Freed memory is handed back at once, so that the peak shows what is
  // held rather than what waits in the sanitizer's quarantine.
  zt::RunResult r = zt::Run({zt::SelfPath(), "--zt-child=convert_peak", pdf, Tmp("copies" + std::to_string(copies))},
                            600000, {"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"});
  int written = 0;
  long peak = -1;
  *pages = 0;
  const size_t at = r.output.find("written ");
  if (r.exitCode != 0 || at == std::string::npos ||
      sscanf(r.output.c_str() + at, "written %d pages %d peak %ld", &written, pages, &peak) != 3 || written != 15) {
    ADD_FAILURE() << r.output;
    return -1;
  }
  return peak;
}

// The pages go through one at a time: a hundred pages take no more memory
// than ten but for a few pages' worth (a fitted page is 16 MB).
TEST(FaxMemory, HundredPagePdfWithinTheMemoryOfTen) {
  int ten = 0, hundred = 0;
  const long small = PeakOfCopies(4, &ten);
  const long large = PeakOfCopies(34, &hundred);
  ASSERT_EQ(ten, 12);
  ASSERT_EQ(hundred, 102);
  EXPECT_LT(large, small + 96 * 1024) << "peak of 12 pages " << small << " kB, of 102 pages " << large << " kB";
  printf("peak of 12 pages %ld kB, of 102 pages %ld kB\n", small, large);
}

}  // namespace
