// Tests of the PDF, TIFF and PNG writers and readers, checked with the
// peers people use on these files (pdfinfo, qpdf, pdfimages, tiffinfo,
// pngcheck).
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "fax/bmppage.h"
#include "fax/pdfwrite.h"
#include "fax/pngpages.h"
#include "fax/tests/faxtestutil.h"
#include "fax/tiffpages.h"
#include "testsupport/testsupport.h"

using faxtest::Count;
using faxtest::Field;
using faxtest::FirstDiff;
using faxtest::Peer;
using faxtest::MakePage;
using faxtest::Tmp;

namespace {

// Writes synthetic pages with the PDF, TIFF and PNG writers, then has external tools report on the
// files and, for TIFF and PNG, loads them back to compare pixels. Pages come from MakePage with a
// black-pixel rule or from ColourPage, whose values depend only on x, y and kind, so a test can
// recompute what it expects. Arrays built from existing pages copy the BmpPage structs, and
// afterwards only the single pages are freed. Arrays returned by the readers are released with
// BmpFreeArray before the pointer is used again.
BmpPage ColourPage(int w, int h, uint32_t kind) {
  BmpPage p;
  BmpInitPage(&p, w, h, BMP_WHITE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t v = static_cast<uint32_t>((x * 7 + y * 3) & 0xFF);
      BmpRow(&p, y)[x] = kind == 1 ? (0xFF000000u | v * 0x010101u)
                                   : (static_cast<uint32_t>((x + y) & 0xFF) << 24) | (v << 16) |
                                         (static_cast<uint32_t>(y & 0xFF) << 8) | (x & 0xFF);
    }
  p.kind = kind;
  return p;
}

TEST(Pdf, StructureAndPeersAccept) {
  // Squares of 50 pixels, black where the two square indexes add up to an even number, so row 0
  // starts with 50 black pixels followed by 50 white ones.
  BmpPage bw = MakePage(1728, 2338, [](int x, int y) { return (x / 50 + y / 50) % 2 == 0; });
  BmpPage grey = ColourPage(300, 200, 1);
  BmpPage rgb = ColourPage(200, 300, 2);
  BmpPage three[3] = {bw, grey, rgb};
  // The object counts follow 3 + 3 per page: 6 for one page, 12 for three. The images text matches
  // the pdfimages columns for colour, components and bits per component.
  struct Case { const char* name; const BmpPage* pages; int n; int objects; const char* images; } cases[] = {
      {"one page", &bw, 1, 6, "gray    1   1"},
      {"three pages", three, 3, 12, "rgb     3   8"},
  };
  for (const auto& c : cases) {
    const std::string path = Tmp(std::string(c.name) + ".pdf");
    ASSERT_EQ(PdfWritePages(path.c_str(), c.pages, c.n), 1) << c.name;
    std::string pdf = zt::ReadFile(path);
    EXPECT_EQ(pdf.compare(0, 20, "%PDF-1.2\r\n%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n"), 0);
    EXPECT_EQ(Count(pdf, " 0 obj\r\n"), static_cast<size_t>(c.objects)) << c.name;
    // The table has one entry more than there are objects, because entry 0 is the head of the free
    // list.
    EXPECT_NE(pdf.find("xref\r\n0 " + std::to_string(c.objects + 1) + "\r\n0000000000 65535 f\r\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("/Count " + std::to_string(c.n)), std::string::npos);
    EXPECT_EQ(pdf.find("/PageLayout") != std::string::npos, c.n > 1) << c.name;
    EXPECT_NE(pdf.find("/Producer (ZUVA Dialog Manager 3.0.27.34)"), std::string::npos);
    // A PDF image occupies the unit square, so the second matrix stretches it over the whole A4
    // sheet, whatever its size in pixels.
    EXPECT_NE(pdf.find("q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im0 Do Q"), std::string::npos);
    EXPECT_EQ(pdf.find('\n', 0) - 1, pdf.find('\r'));  // CR LF lines
    int rc;
    std::string info = Peer("pdfinfo '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << info;
    EXPECT_EQ(Field(info, "PDF version:"), "1.2");
    EXPECT_EQ(Field(info, "Pages:"), std::to_string(c.n));
    EXPECT_EQ(Field(info, "Page size:"), "595.3 x 841.9 pts (A4)");
    EXPECT_EQ(Field(info, "Producer:"), "ZUVA Dialog Manager 3.0.27.34");
    std::string check = Peer("qpdf --check '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << check;
    EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
    std::string list = Peer("pdfimages -list '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << list;
    EXPECT_NE(list.find(c.images), std::string::npos) << list;
    // The images text of this case covers only the RGB page; the grey one must be listed with 8
    // bits as well.
    if (c.n == 3) {
      EXPECT_NE(list.find("gray    1   8"), std::string::npos) << list;
    }
  }
  // A black-and-white fax page is 1 bit, 216 bytes per row.
  uint8_t* data = nullptr;
  int kind = -1;
  size_t len = PdfImageData(&data, &bw, &kind);
  EXPECT_EQ(kind, 0);
  // 1728 pixels / 8 = 216 bytes per row. The 10 spare bytes let slightly overlong data decompress,
  // so that it shows up as a wrong rawLen.
  std::vector<uint8_t> raw(216 * 2338 + 10);
  uLongf rawLen = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawLen, data, len), Z_OK);
  EXPECT_EQ(rawLen, 216u * 2338);
  EXPECT_EQ(raw[0], 0x00);  // black is 0
  // Byte 7 holds pixels 56 to 63, and the mask tests the last six of them; all lie in the white
  // square from 50 to 99.
  EXPECT_EQ(raw[7] & 0x3F, 0x3F);  // pixels 50.. are white (1)
  free(data);
  // No pages at all, or one page without pixels among good ones, fails the whole write, and
  // neither attempt may leave a file behind.
  EXPECT_EQ(PdfWritePages(Tmp("none.pdf").c_str(), &bw, 0), 0);
  BmpPage empty[2] = {bw, BmpPage{}};
  EXPECT_EQ(PdfWritePages(Tmp("none.pdf").c_str(), empty, 2), 0);
  EXPECT_FALSE(zt::FileExists(Tmp("none.pdf")));
  EXPECT_EQ(PdfWritePages((zt::Root() + "/missing/x.pdf").c_str(), &bw, 1), 0);
  EXPECT_NE(faxtest::LogText().find("file write error: can't open <"), std::string::npos);
  BmpFree(&bw);
  BmpFree(&grey);
  BmpFree(&rgb);
}

TEST(Pdf, CreationDateCarriesTheOffsetOfThatDate) {
  // These offsets hold only where the process runs in a zone with Central European time: one hour
  // ahead of UTC in January, two in July.
  struct Case { int month; const char* offset; } cases[] = {{1, "+01'00'"}, {7, "+02'00'"}};
  for (const auto& c : cases) {
    struct tm tm = {};
    tm.tm_year = 126;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    // A value of -1 makes mktime work out for itself whether summer time applies on that date.
    tm.tm_isdst = -1;
    std::string text = PdfDateText(mktime(&tm));
    EXPECT_EQ(text, std::string("D:2026") + (c.month == 1 ? "01" : "07") + "15120000" + c.offset);
  }
}

TEST(Tiff, WritesTheTagsAndReadsBack) {
  BmpPage bw = MakePage(1728, 2338, [](int x, int y) { return (x * y) % 11 == 0; });
  // The text has to appear as the ImageDescription tag in the file and come back in the text field
  // of the page read.
  BmpSetText(&bw, "Seite 1");
  BmpPage grey = ColourPage(1728, 2338, 1);
  BmpPage rgb = ColourPage(640, 480, 2);
  BmpPage rgba = ColourPage(64, 48, 3);
  BmpPage pages[4] = {bw, grey, rgb, rgba};
  const std::string path = Tmp("pages.tif");
  ASSERT_EQ(TiffSavePagesLevel(path.c_str(), pages, 4, 12), 1);
  int rc;
  std::string info = Peer("tiffinfo '" + path + "'", &rc);
  ASSERT_EQ(rc, 0) << info;
  // Counts are totals over the four pages. The black-and-white page supplies the single Group 4
  // and 1-bit entries, the other three are Deflate with 8 bits, and rgb and rgba together make the
  // two RGB entries. A count of 4 stands for a tag present on every page.
  struct Want { const char* text; size_t count; } wants[] = {
      {"Compression Scheme: CCITT Group 4", 1},
      {"Photometric Interpretation: min-is-white", 1},
      {"Compression Scheme: AdobeDeflate", 3},
      {"Photometric Interpretation: min-is-black", 1},
      {"Photometric Interpretation: RGB color", 2},
      {"Bits/Sample: 1", 1},
      {"Bits/Sample: 8", 3},
      {"Samples/Pixel: 4", 1},
      {"Extra Samples: 1<unassoc-alpha>", 1},
      {"FillOrder: lsb-to-msb", 4},
      {"Software: ZUVADM 3.0.27-34", 4},
      {"Resolution: 200, 200 pixels/inch", 2},
      {"Page Number: 0-4", 1},
      {"Page Number: 3-4", 1},
      {"Subfile Type: multi-page document (2 = 0x2)", 4},
      {"ImageDescription: Seite 1", 1},
      {"Orientation: row 0 top, col 0 lhs", 4},
  };
  for (const auto& w : wants) EXPECT_EQ(Count(info, w.text), w.count) << w.text << "\n" << info;
  EXPECT_EQ(TiffPageCount(path.c_str()), 4);

  BmpPage* got = nullptr;
  ASSERT_EQ(TiffReadPages(&got, path.c_str()), 4);
  EXPECT_EQ(FirstDiff(bw, got[0], bw.height), "");
  EXPECT_STREQ(got[0].text, "Seite 1");
  EXPECT_EQ(got[0].kind, 0u);
  EXPECT_EQ(got[1].kind, 1u);
  EXPECT_EQ(got[2].kind, 2u);
  // ColourPage also varies the top byte of kind 2 pages, but a file with three samples per pixel
  // has no place for it, so this comparison keeps the default mask.
  EXPECT_EQ(FirstDiff(rgb, got[2], rgb.height), "");
  // libtiff's RGBA reader premultiplies unassociated alpha: compare alpha.
  EXPECT_EQ(FirstDiff(rgba, got[3], rgba.height, 0xFF000000u), "");
  // Grey pages carry the weighted grey of the pixel.
  EXPECT_EQ(BmpGetPixel(&got[1], 10, 10) & 0xFF, BmpGetPixel(&grey, 10, 10) & 0xFF);
  BmpFreeArray(got, 4);

  // A range of pages, and the second of three.
  ASSERT_EQ(TiffReadPagesEx(&got, path.c_str(), 2, 1), 1);
  EXPECT_EQ(got[0].width, 1728);
  EXPECT_EQ(got[0].kind, 1u);
  BmpFreeArray(got, 1);
  // A start of 0 begins at the first page, and a count of 0 means all remaining pages.
  ASSERT_EQ(TiffReadPagesEx(&got, path.c_str(), 0, 0), 4);
  BmpFreeArray(got, 4);
  // Five pages are asked for from page 4 on, but only the 64-pixel-wide last one exists, so the
  // count is cut to 1.
  ASSERT_EQ(TiffReadPagesEx(&got, path.c_str(), 4, 5), 1);
  EXPECT_EQ(got[0].width, 64);
  BmpFreeArray(got, 1);

  EXPECT_EQ(TiffReadPagesEx(nullptr, path.c_str(), 1, 0), TIFF_READ_BAD_ARGUMENT);
  EXPECT_EQ(TiffReadPagesEx(&got, nullptr, 1, 0), TIFF_READ_BAD_ARGUMENT);
  EXPECT_EQ(TiffReadPages(&got, Tmp("missing.tif").c_str()), TIFF_READ_CANT_OPEN);
  EXPECT_EQ(TiffPageCount(Tmp("missing.tif").c_str()), 0);

  // Appending adds directories to the existing file.
  ASSERT_EQ(TiffAppendPages(path.c_str(), &rgb, 1), 1);
  EXPECT_EQ(TiffPageCount(path.c_str()), 5);
  BmpFree(&bw);
  BmpFree(&grey);
  BmpFree(&rgb);
  BmpFree(&rgba);
}

// RGB files from other writers: several strips, other codecs, rows stored
// from the bottom. Every form reads as the same picture, alpha 255.
TEST(Tiff, ReadsRgbOfAnyStripLayoutAndOrientation) {
  // 23 rows divide evenly into neither strips of 5 nor strips of 4, so both layouts end in a short
  // strip of 3 rows.
  const uint32_t w = 37, h = 23;
  // Each channel follows its own formula, so swapped channels, shifted columns or a flipped
  // picture change the values.
  auto colour = [](uint32_t x, uint32_t y) {
    return 0xFF000000u | ((x * 7) & 0xFF) << 16 | ((y * 11) & 0xFF) << 8 | ((x * y) & 0xFF);
  };
  struct Case {
    const char* name;
    uint16_t compression;
    uint32_t rowsPerStrip;
    uint16_t orientation;
  } cases[] = {
      {"deflate, one strip", COMPRESSION_ADOBE_DEFLATE, h, ORIENTATION_TOPLEFT},
      {"LZW, strips of 5 rows", COMPRESSION_LZW, 5, ORIENTATION_TOPLEFT},
      {"uncompressed, strips of 1 row", COMPRESSION_NONE, 1, ORIENTATION_TOPLEFT},
      {"packbits, bottom row first", COMPRESSION_PACKBITS, 4, ORIENTATION_BOTLEFT},
  };
  for (const auto& c : cases) {
    const std::string path = Tmp("rgb.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
    std::vector<uint8_t> line(w * 3);
    for (uint32_t row = 0; row < h; ++row) {
      const uint32_t y = c.orientation == ORIENTATION_BOTLEFT ? h - 1 - row : row;
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t px = colour(x, y);
        line[3 * x] = static_cast<uint8_t>(px >> 16);
        line[3 * x + 1] = static_cast<uint8_t>(px >> 8);
        line[3 * x + 2] = static_cast<uint8_t>(px);
      }
      ASSERT_EQ(TIFFWriteScanline(tif, line.data(), row, 0), 1) << c.name;
    }
    TIFFClose(tif);
    BmpPage* got = nullptr;
    ASSERT_EQ(TiffReadPages(&got, path.c_str()), 1) << c.name;
    ASSERT_EQ(got[0].width, static_cast<int>(w));
    ASSERT_EQ(got[0].height, static_cast<int>(h));
    EXPECT_EQ(got[0].kind, 2u);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(BmpRow(&got[0], static_cast<int>(y))[x], colour(x, y)) << c.name << " at " << x << "," << y;
    BmpFreeArray(got, 1);
  }
}

TEST(Tiff, FailedWritesLeaveNoPartialFile) {
  BmpPage good = ColourPage(100, 100, 2);
  BmpPage pages[2] = {good, BmpPage{}};  // the second page has no pixels
  const std::string path = Tmp("keep.tif");
  // Existing contents make it visible whether a failed save touches the target before all pages
  // are written.
  zt::WriteFile(path, "old contents");
  EXPECT_EQ(TiffSavePages(path.c_str(), pages, 2), 0);
  EXPECT_EQ(zt::ReadFile(path), "old contents");
  EXPECT_EQ(TiffSavePages((zt::Root() + "/missing/x.tif").c_str(), &good, 1), 0);
  EXPECT_NE(faxtest::LogText().find("file write error: can't open <"), std::string::npos);
  // Neither failed save may leave a file with .part in its name in the test folder.
  for (const auto& e : std::filesystem::directory_iterator(Tmp("")))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  BmpFree(&good);
}

TEST(Tiff, HostileSizesAreRefusedBeforeAllocating) {
  // 40000 x 2 pixels is small on disk but wider than a page may be; an
  // image whose pixel count overflows 32 bits likewise.
  struct Case { uint32_t w, h; } cases[] = {{40000, 2}, {30000, 30000}};
  for (const auto& c : cases) {
    const std::string path = Tmp("wide.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.h);
    std::vector<uint8_t> row((c.w + 7) / 8, 0);
    // Only the first row is stored, while the tags declare the full height as one strip; the file
    // stays small and the refusal has to come from the declared size.
    TIFFWriteScanline(tif, row.data(), 0, 0);
    TIFFClose(tif);
    BmpPage* got = nullptr;
    EXPECT_EQ(TiffReadPages(&got, path.c_str()), TIFF_READ_BAD_IMAGE) << c.w;
    EXPECT_EQ(got, nullptr);
  }
}

TEST(Tiff, ParseFitsPagesFromMemory) {
  // One page is smaller than 1728 x 2338 and the other is taller, yet both must come out at
  // exactly that size.
  BmpPage pages[2] = {ColourPage(800, 1000, 2), MakePage(1728, 2400, [](int x, int) { return x < 10; })};
  const std::string path = Tmp("parse.tif");
  ASSERT_EQ(TiffSavePages(path.c_str(), pages, 2), 1);
  std::string data = zt::ReadFile(path);
  BmpPage* got = nullptr;
  ASSERT_EQ(TIFFParse(&got, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].width, 1728);
    EXPECT_EQ(got[i].height, 2338);
  }
  BmpFreeArray(got, 2);
  // The first four bytes are a valid little-endian TIFF signature. The next four, read as the
  // offset of the first directory, point far beyond the data, so parsing fails after the signature
  // has matched.
  const uint8_t junk[] = "II*\0garbage that is no TIFF";
  EXPECT_EQ(TIFFParse(&got, junk, sizeof junk), 0);
  EXPECT_NE(faxtest::LogText().find("error: TIFFParse: bad format"), std::string::npos);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
}

TEST(Png, PreviewIsReducedAndReadable) {
  BmpPage page = ColourPage(1728, 2338, 3);
  const std::string path = Tmp("preview.png");
  // 1728 / 216 = 8 and 2338 / 292 is just over 8, so the reduction works on blocks of 8 x 8 and
  // two source rows are left over.
  ASSERT_EQ(PngWritePages(path.c_str(), &page, 216, 292), 1);
  int rc;
  std::string check = Peer("pngcheck -v '" + path + "'", &rc);
  EXPECT_EQ(rc, 0) << check;
  EXPECT_NE(check.find("216 x 292 image, 32-bit RGB+alpha, non-interlaced"), std::string::npos) << check;
  EXPECT_NE(check.find("Software"), std::string::npos) << check;
  BmpPage* got = nullptr;
  ASSERT_EQ(ImgLoadFile(&got, path.c_str()), 1);
  EXPECT_EQ(got->width, 216);
  EXPECT_EQ(got->height, 292);
  // Every output pixel is the mean of its 8 x 8 block, byte by byte.
  for (int s = 0; s < 32; s += 8) {
    // Output pixel (2, 1) covers x 16 to 23 and y 8 to 15. The sum of 64 values is divided as
    // integers, so the expected mean is rounded down. The alpha byte is averaged like the colours.
    unsigned sum = 0;
    for (int y = 8; y < 16; ++y)
      for (int x = 16; x < 24; ++x) sum += (BmpGetPixel(&page, x, y) >> s) & 0xFF;
    EXPECT_EQ((BmpGetPixel(got, 2, 1) >> s) & 0xFF, sum / 64) << s;
  }
  BmpFreeArray(got, 1);

  // Unreduced, the pixels come back as they were.
  BmpPage small = ColourPage(50, 40, 3);
  // A target size of 0 x 0 turns the reduction off; the full mask below therefore compares alpha
  // too.
  ASSERT_EQ(PngWritePages(path.c_str(), &small, 0, 0), 1);
  ASSERT_EQ(ImgLoadFile(&got, path.c_str()), 1);
  EXPECT_EQ(FirstDiff(small, *got, 40, 0xFFFFFFFFu), "");
  BmpFreeArray(got, 1);

  const std::string jpeg = Tmp("photo.jpg");
  // The length is given because the text contains zero bytes; without it the string would end at
  // the first one.
  zt::WriteFile(jpeg, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20));
  EXPECT_EQ(ImgLoadFile(&got, jpeg.c_str()), -1);
  // A truncated PNG fails cleanly.
  std::string png = zt::ReadFile(path);
  // Half of the small picture's file keeps the PNG signature and header but lacks its end, so the
  // loader starts on it and must still return -1.
  zt::WriteFile(jpeg, png.substr(0, png.size() / 2));
  EXPECT_EQ(ImgLoadFile(&got, jpeg.c_str()), -1);
  EXPECT_EQ(PngWritePages((zt::Root() + "/missing/p.png").c_str(), &small, 0, 0), 0);
  BmpFree(&page);
  BmpFree(&small);
}

}  // namespace
