// faxbench - speed of the fax conversions against their peers.
//
// Generates a corpus (text pages, a scanned-image page, a vector-heavy
// page, a broken PDF) in a temporary folder and runs, on the same input:
//   ours:  tessel at 200 dpi, then read, fit, black and white, SFF and G4 TIFF
//   peers: gs -sDEVICE=tiffg3 -r204x196, gs -sDEVICE=tiffg4, pdftoppm -mono
// and MH/SFF line coding against "tiffcp -c g3:1d" on the same pages.
// Beside them: real PDFs that Debian packages install, tessel against
// pdftoppm's RGB Deflate TIFF at 200 dpi (wall and CPU medians, peak
// memory, bytes), the same PDFs to SFF through FaxConvertData against
// gs -sDEVICE=tiffg3 -r204x196 (pages, wall and CPU medians, stages), and
// SffWrite against libtiff's G3 1-D coder, both called in this process on
// the same pages.
// Each run is a child process, so the peak memory (maximum resident set)
// is measured per run. Prints pages per second and the ratios.
// Usage: faxbench [repeat]   (run from the build's bin folder or give
// ZUVA_BIN_DIR so that libtessel.so is found)
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fax/bmppage.h"
#include "fax/faxpipeline.h"
#include "fax/pdfwrite.h"
#include "fax/sff.h"
#include "fax/tiffpages.h"

extern char** environ;

namespace {

struct Result {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
  double cpu = 0;  // user and system seconds of the child
};

std::string g_dir;

Result Measure(const std::function<int()>& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  struct rusage ru = {};
  wait4(pid, &status, 0, &ru);
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKb = ru.ru_maxrss;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

int Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void Write(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

std::string ReadAll(const std::string& path) {
  std::string data;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return data;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
  fclose(f);
  return data;
}

std::string MakePdf(const std::vector<std::string>& contents) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> off;
  auto obj = [&](const std::string& body) {
    off.push_back(out.size());
    out += std::to_string(off.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  for (size_t i = 0; i < contents.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Count " + std::to_string(contents.size()) + " /Kids [" + kids + "] >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < contents.size(); ++i) {
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    obj("<< /Length " + std::to_string(contents[i].size()) + " >>\nstream\n" + contents[i] + "\nendstream");
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(off.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : off) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  return out + "trailer\n<< /Size " + std::to_string(off.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

struct Doc {
  std::string name, path;
  int pages;
};

std::vector<Doc> MakeCorpus() {
  std::vector<Doc> docs;
  // Text pages.
  std::vector<std::string> text;
  for (int p = 0; p < 5; ++p) {
    std::string c = "BT /F1 11 Tf 13 TL 56 780 Td ";
    for (int l = 0; l < 55; ++l)
      c += "(Zeile " + std::to_string(l) + ": Sehr geehrte Damen und Herren, anbei das Fax Nummer " +
           std::to_string(p * 100 + l) + ".) '\n";
    text.push_back(c + "ET");
  }
  std::string textPdf = MakePdf(text);
  Write(g_dir + "/text.pdf", textPdf);
  docs.push_back({"text (5 pages)", g_dir + "/text.pdf", 5});
  // Vector-heavy page: many strokes and curves.
  std::string v = "0.5 w ";
  for (int i = 0; i < 4000; ++i) {
    double a = i * 0.013;
    v += std::to_string(297 + 250 * std::cos(a)) + " " + std::to_string(421 + 350 * std::sin(a * 1.7)) + " m " +
         std::to_string(297 + 200 * std::sin(a * 2.3)) + " " + std::to_string(421 + 300 * std::cos(a * 0.7)) + " " +
         std::to_string(100 + (i % 400)) + " " + std::to_string(100 + (i * 7 % 600)) + " " +
         std::to_string(500 - (i % 300)) + " " + std::to_string(700 - (i * 3 % 500)) + " c S\n";
  }
  Write(g_dir + "/vector.pdf", MakePdf({v}));
  docs.push_back({"vector-heavy (1 page)", g_dir + "/vector.pdf", 1});
  // A scanned page: a noisy grey image written as an image PDF.
  BmpPage scan;
  BmpInitPage(&scan, 1654, 2339, 0xFFFFFFFF);
  uint32_t seed = 1;
  for (int y = 0; y < scan.height; ++y)
    for (int x = 0; x < scan.width; ++x) {
      seed = seed * 1103515245 + 12345;
      uint32_t g = static_cast<uint32_t>(200 + 40 * std::sin(x / 30.0) * std::cos(y / 40.0)) - ((seed >> 16) & 31);
      if ((y / 30) % 3 == 0 && x > 150 && x < 1500 && (x / 9) % 4) g = 30;
      BmpRow(&scan, y)[x] = 0xFF000000u | g * 0x010101u;
    }
  PdfWritePages((g_dir + "/scan.pdf").c_str(), &scan, 1);
  BmpFree(&scan);
  docs.push_back({"scanned image (1 page)", g_dir + "/scan.pdf", 1});
  Write(g_dir + "/broken.pdf", textPdf.substr(0, textPdf.size() / 2));
  docs.push_back({"broken PDF", g_dir + "/broken.pdf", 0});
  return docs;
}

using TesselFn = int (*)(const char*, const char*, int);

// Seconds per stage of the last run of our pipeline (shared with the parent
// through a pipe-less file, since the run is a child).
int OurPipeline(TesselFn tessel, const std::string& pdf, const std::string& tag) {
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  std::string tif = g_dir + "/ours-" + tag + ".tif";
  auto t0 = Clock::now();
  int rc = tessel(tif.c_str(), pdf.c_str(), 200);
  if (rc != 0) return rc == 1 ? 3 : 4;
  auto t1 = Clock::now();
  BmpPage* pages = nullptr;
  int n = TiffReadPages(&pages, tif.c_str());
  if (n <= 0) return 5;
  auto t2 = Clock::now();
  for (int i = 0; i < n; ++i) {
    BmpFitPage(&pages[i], 1728, 2338);
    BmpToFaxPage(&pages[i]);
    pages[i].kind = 0;
  }
  auto t3 = Clock::now();
  int ok = SffWriteFile((g_dir + "/ours-" + tag + ".sff").c_str(), pages, n);
  auto t4 = Clock::now();
  ok = ok && TiffSavePages((g_dir + "/ours-" + tag + "-g4.tif").c_str(), pages, n);
  auto t5 = Clock::now();
  BmpFreeArray(pages, n);
  FILE* f = fopen((g_dir + "/stages").c_str(), "w");
  if (f) {
    fprintf(f, "tessel %.3f, read %.3f, fit+b/w %.3f, SFF %.3f, G4 %.3f", secs(t0, t1), secs(t1, t2), secs(t2, t3),
            secs(t3, t4), secs(t4, t5));
    fclose(f);
  }
  return ok ? 0 : 6;
}

void Row(const char* what, const Result& r, int pages) {
  printf("  %-34s %8.3f s  %8.2f pages/s  peak %7ld KiB  exit %d\n", what, r.seconds,
         pages && r.seconds > 0 ? pages / r.seconds : 0.0, r.peakKb, r.status);
}


double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// libtiff writing into memory, so that its G3 coder is timed without a file.
struct MemTiff {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* data, tmsize_t n) {
  auto* m = static_cast<MemTiff*>(h);
  const size_t got = m->pos < m->bytes.size() ? std::min(static_cast<size_t>(n), m->bytes.size() - m->pos) : 0;
  memcpy(data, m->bytes.data() + m->pos, got);
  m->pos += got;
  return static_cast<tmsize_t>(got);
}
tmsize_t MemWrite(thandle_t h, void* data, tmsize_t n) {
  auto* m = static_cast<MemTiff*>(h);
  if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
  memcpy(m->bytes.data() + m->pos, data, static_cast<size_t>(n));
  m->pos += static_cast<size_t>(n);
  return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemTiff*>(h);
  size_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  m->pos = base + static_cast<size_t>(off);
  return m->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemTiff*>(h)->bytes.size(); }
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

// The pages coded by libtiff's Group 3 one-dimensional coder (CCITT T.4,
// 1-D, one strip per page) from rows of packed bits made beforehand.
size_t LibtiffG3(const std::vector<std::vector<uint8_t>>& packed, const BmpPage* pages, int count) {
  MemTiff mem;
  TIFF* tif = TIFFClientOpen("mem", "w", &mem, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  if (!tif) return 0;
  for (int i = 0; i < count; ++i) {
    const int h = pages[i].height;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    for (int y = 0; y < h; ++y)
      TIFFWriteScanline(tif, const_cast<uint8_t*>(packed[i].data()) + static_cast<size_t>(y) * 216, y, 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return mem.bytes.size();
}

// SffWrite against libtiff's G3 1-D coder, both in this process on the same
// fax pages (1728 pixels wide), each the median of several rounds.
void MhCoding(const BmpPage* pages, int count, int rounds) {
  std::vector<std::vector<uint8_t>> packed(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    packed[i].assign(static_cast<size_t>(pages[i].height) * 216, 0);
    for (int y = 0; y < pages[i].height; ++y) {
      const uint32_t* row = BmpRow(&pages[i], y);
      for (int x = 0; x < std::min(pages[i].width, 1728); ++x)
        if ((row[x] & 0xFFFFFF) == 0) packed[i][static_cast<size_t>(y) * 216 + x / 8] |= 0x80 >> (x % 8);
    }
  }
  const int loops = 10;
  std::vector<double> ours, theirs;
  size_t oursBytes = 0, theirBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < loops; ++k) {
      size_t len = 0;
      free(SffWrite(pages, count, &len));
      oursBytes = len;
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int k = 0; k < loops; ++k) theirBytes = LibtiffG3(packed, pages, count);
    auto t2 = std::chrono::steady_clock::now();
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  const double a = Median(ours), b = Median(theirs);
  const int n = count * loops;
  printf("MH coding in process, %d pages x %d, median of %d\n", count, loops, rounds);
  printf("  %-34s %8.3f s  %8.2f pages/s  %zu bytes\n", "ours: SffWrite", a, a > 0 ? n / a : 0.0, oursBytes);
  printf("  %-34s %8.3f s  %8.2f pages/s  %zu bytes\n", "libtiff G3 1-D", b, b > 0 ? n / b : 0.0, theirBytes);
  if (a > 0) printf("  ratio (libtiff time / our time): %.2f (goal 1.5)\n", b / a);
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Real documents that Debian packages install, most of them several pages.
const char* const kRealPdfs[] = {
    "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
    "/usr/share/doc/libtasn1-doc/libtasn1.pdf",
    "/usr/share/cups/data/default-testpage.pdf",
    "/usr/share/cups/data/form_english.pdf",
};

// kRealPdfs, each skipped with a line when its package is absent: tessel
// against pdftoppm's Deflate TIFF at the same resolution (wall and CPU
// medians, peak memory, bytes written).
void RealCorpus(TesselFn tessel, int rounds) {
  const auto& docs = kRealPdfs;
  printf("Real PDFs at 200 dpi, RGB Deflate TIFF, median of %d\n", rounds);
  struct Sum {
    double wall = 0, cpu = 0;
    long bytes = 0;
  } ours, peer;
  for (const char* path : docs) {
    if (access(path, R_OK) != 0) {
      printf("  skipped: %s is not installed\n", path);
      continue;
    }
    const std::string tif = g_dir + "/corpus.tif";
    std::vector<double> wall[2], cpu[2];
    long peak[2] = {0, 0}, bytes[2] = {0, 0};
    int status[2] = {0, 0};
    for (int r = 0; r < rounds; ++r) {
      Result a = Measure([&] { return tessel(tif.c_str(), path, 200); });
      bytes[0] = FileSize(tif);
      remove(tif.c_str());
      // pdftoppm writes one TIFF per page under -tiff; -singlefile is only
      // for one page, so its pages are written to a folder and summed.
      const std::string out = g_dir + "/ppm";
      if (system(("rm -rf '" + out + "' && mkdir -p '" + out + "'").c_str()) != 0) return;
      Result b = Measure([&] {
        return Exec({"pdftoppm", "-r", "200", "-tiff", "-tiffcompression", "deflate", path, out + "/p"});
      });
      bytes[1] = 0;
      for (int p = 1; p < 10000; ++p) {
        char name[64];
        bool any = false;
        for (int digits = 1; digits <= 4 && !any; ++digits) {
          snprintf(name, sizeof name, "/p-%0*d.tif", digits, p);
          long size = FileSize(out + name);
          if (size > 0) {
            bytes[1] += size;
            any = true;
          }
        }
        if (!any) break;
      }
      const Result* rs[2] = {&a, &b};
      for (int k = 0; k < 2; ++k) {
        wall[k].push_back(rs[k]->seconds);
        cpu[k].push_back(rs[k]->cpu);
        peak[k] = std::max(peak[k], rs[k]->peakKb);
        status[k] = rs[k]->status;
      }
    }
    const char* name = strrchr(path, '/') + 1;
    const char* who[2] = {"tessel", "pdftoppm -tiff deflate"};
    for (int k = 0; k < 2; ++k)
      printf("  %-26s %-24s wall %7.3f s  cpu %7.3f s  peak %7ld KiB  %9ld bytes  exit %d\n", name, who[k],
             Median(wall[k]), Median(cpu[k]), peak[k], bytes[k], status[k]);
    Sum* sums[2] = {&ours, &peer};
    for (int k = 0; k < 2; ++k) {
      sums[k]->wall += Median(wall[k]);
      sums[k]->cpu += Median(cpu[k]);
      sums[k]->bytes += bytes[k];
    }
  }
  if (ours.wall > 0 && ours.cpu > 0)
    printf("  corpus: wall ratio (pdftoppm / tessel) %.2f (goal 1.5), CPU ratio %.2f (goal >= 1), bytes %ld / %ld\n",
           peer.wall / ours.wall, peer.cpu / ours.cpu, ours.bytes, peer.bytes);
}

// kRealPdfs to fax pages: FaxConvertData on the PDF's bytes with the SFF
// output alone against ghostscript's G3 TIFF device at fax resolution (wall
// and CPU medians). The page counts are read back from both outputs. Tessel
// alone runs in the same rounds: FaxConvertData's wall less tessel's is the
// time of the stages after it, shown as a share of tessel's. One
// more run of OurPipeline splits our time into its stages (tessel, reading
// its TIFF, fitting and black and white, SFF; its G4 step is not part of
// FaxConvertData's SFF path).
void FaxPagesCorpus(TesselFn tessel, int rounds) {
  printf("Real PDFs to fax pages: FaxConvertData SFF against gs tiffg3 204x196, median of %d\n", rounds);
  if (!FaxPdfSupportCheck()) {
    printf("  skipped: FaxConvertData has no PDF support (libtessel.so not in the program folder)\n");
    return;
  }
  // status < 0: a sum, which has no exit status.
  auto line = [](const char* name, const char* who, int pages, double wall, double cpu, int status, long peakKb) {
    printf("  %-26s %-22s %4d pages  wall %7.3f s  cpu %7.3f s  %7.2f pages/s  cpu/page %6.3f s", name, who, pages,
           wall, cpu, wall > 0 ? pages / wall : 0.0, pages ? cpu / pages : 0.0);
    if (peakKb > 0) printf("  peak %7ld KiB", peakKb);
    if (status >= 0) printf("  exit %d", status);
    printf("\n");
  };
  struct Sum {
    double wall = 0, cpu = 0;
    int pages = 0;
  } sums[2];
  double tesselSum = 0;
  auto share = [](const char* name, double ours, double tesselWall) {
    printf("  %-26s after tessel (FaxConvertData wall - tessel wall) %.3f s, %.0f %% of tessel's %.3f s (goal <= 30 %%)\n",
           name, ours - tesselWall, tesselWall > 0 ? 100 * (ours - tesselWall) / tesselWall : 0.0, tesselWall);
  };
  for (const char* path : kRealPdfs) {
    if (access(path, R_OK) != 0) {
      printf("  skipped: %s is not installed\n", path);
      continue;
    }
    const std::string pdf = ReadAll(path);
    const std::string base = g_dir + "/faxpages", sff = base + ".sff", tif = g_dir + "/faxpages-gs.tif";
    std::vector<double> wall[2], cpu[2], tesselWall;
    int status[2] = {0, 0};
    long peak[2] = {0, 0};
    for (int r = 0; r < rounds; ++r) {
      remove(sff.c_str());
      remove(tif.c_str());
      Result a = Measure([&] {
        int n = 0;
        int written = FaxConvertData(pdf.data(), static_cast<int>(pdf.size()), base.c_str(), FAX_OUT_SFF, &n);
        return written == FAX_OUT_SFF && n > 0 ? 0 : 1;
      });
      Result b = Measure([&] {
        return Exec({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=tiffg3", "-r204x196",
                     "-sOutputFile=" + tif, path});
      });
      tesselWall.push_back(Measure([&] { return tessel((g_dir + "/faxpages-tessel.tif").c_str(), path, 200); }).seconds);
      const Result* rs[2] = {&a, &b};
      for (int k = 0; k < 2; ++k) {
        wall[k].push_back(rs[k]->seconds);
        cpu[k].push_back(rs[k]->cpu);
        status[k] = rs[k]->status;
        peak[k] = std::max(peak[k], rs[k]->peakKb);
      }
    }
    int pages[2] = {0, TiffPageCount(tif.c_str())};
    const std::string coded = ReadAll(sff);
    BmpPage* list = nullptr;
    const int decoded = SffDecode(&list, reinterpret_cast<const uint8_t*>(coded.data()), coded.size());
    if (decoded > 0) {
      pages[0] = decoded;
      BmpFreeArray(list, decoded);
    }
    if (pages[1] < 0) pages[1] = 0;
    const char* name = strrchr(path, '/') + 1;
    const char* who[2] = {"ours: FaxConvertData", "gs tiffg3 204x196"};
    for (int k = 0; k < 2; ++k) {
      line(name, who[k], pages[k], Median(wall[k]), Median(cpu[k]), status[k], peak[k]);
      sums[k].wall += Median(wall[k]);
      sums[k].cpu += Median(cpu[k]);
      sums[k].pages += pages[k];
    }
    if (Median(wall[0]) > 0)
      printf("  %-26s ratio (gs wall / our wall) %.2f (goal >= 1)\n", name, Median(wall[1]) / Median(wall[0]));
    share(name, Median(wall[0]), Median(tesselWall));
    tesselSum += Median(tesselWall);
    remove((g_dir + "/stages").c_str());
    Measure([&] { return OurPipeline(tessel, path, "stages"); });
    if (FILE* f = fopen((g_dir + "/stages").c_str(), "r")) {
      char text[256] = "";
      if (fgets(text, sizeof text, f)) printf("  %-26s stages (s): %s\n", name, text);
      fclose(f);
    }
  }
  if (sums[0].wall > 0) {
    line("corpus", "ours: FaxConvertData", sums[0].pages, sums[0].wall, sums[0].cpu, -1, 0);
    line("corpus", "gs tiffg3 204x196", sums[1].pages, sums[1].wall, sums[1].cpu, -1, 0);
    printf("  corpus: wall ratio (gs / ours) %.2f (goal >= 1), CPU ratio %.2f\n", sums[1].wall / sums[0].wall,
           sums[0].cpu > 0 ? sums[1].cpu / sums[0].cpu : 0.0);
    share("corpus", sums[0].wall, tesselSum);
  }
}

// A received fax (ten pages of SFF) into the files the suite stores: ours
// is FaxConvertData with PDF, TIFF and PNG preview (mask 14); the peer is
// sfftobmp -tif followed by tiff2pdf on the same file.
void ReceivedFaxBench(int repeat) {
  const int kPages = 10;
  std::vector<BmpPage> pages(kPages);
  for (int i = 0; i < kPages; ++i) {
    BmpInitPage(&pages[static_cast<size_t>(i)], 1728, 2200, BMP_WHITE);
    // Lines of "text": short black runs of varying length, as typed pages have.
    for (int y = 150; y < 2050; ++y) {
      if ((y / 12) % 4 == 3) continue;
      uint32_t* row = BmpRow(&pages[static_cast<size_t>(i)], y);
      for (int x = 120; x < 1600; ++x)
        if (((x * 7 + y * 3 + i) % 23) < 5 && ((x / 40 + i) % 9) != 0) row[x] = BMP_BLACK;
    }
  }
  size_t len = 0;
  uint8_t* sff = SffWrite(pages.data(), kPages, &len);
  for (auto& p : pages) BmpFree(&p);
  if (!sff) return;
  std::string in = g_dir + "/received.sff";
  Write(in, std::string(reinterpret_cast<char*>(sff), len));
  auto best = [&](const std::function<int()>& f) {
    Result b;
    for (int i = 0; i < repeat; ++i) {
      Result r = Measure(f);
      if (i == 0 || r.seconds < b.seconds) b = r;
    }
    return b;
  };
  Result ours = best([&] {
    int n = 0;
    int written = FaxConvertData(sff, static_cast<int>(len), (g_dir + "/received-ours").c_str(), 14, &n);
    return written == 14 && n == kPages ? 0 : 1;
  });
  Result peer = best([&] {
    // sfftobmp refuses to overwrite its output.
    remove((g_dir + "/received-peer.tif").c_str());
    if (Exec({"sfftobmp", "-q", "-tif", in, "-o", g_dir + "/received-peer.tif"}) != 0) return 1;
    return Exec({"tiff2pdf", "-o", g_dir + "/received-peer.pdf", g_dir + "/received-peer.tif"});
  });
  free(sff);
  printf("Received fax, %d pages of SFF to PDF, TIFF and PNG (%d run(s) each, best time)\n", kPages, repeat);
  Row("ours: FaxConvertData mask 14", ours, kPages);
  Row("sfftobmp -tif + tiff2pdf", peer, kPages);
  if (ours.seconds > 0) printf("  ratio (peer time / our time): %.2f\n", peer.seconds / ours.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // faxbench convert <input> <base> <mask>: one FaxConvertData in this
  // process, for a profiler.
  if (argc == 5 && strcmp(argv[1], "convert") == 0) {
    FaxInit();
    const std::string data = ReadAll(argv[2]);
    int n = 0;
    const int written = FaxConvertData(data.data(), static_cast<int>(data.size()), argv[3], atoi(argv[4]), &n);
    printf("written %d, %d pages\n", written, n);
    return written == atoi(argv[4]) ? 0 : 1;
  }
  int repeat = argc > 1 ? atoi(argv[1]) : 3;
  if (repeat < 1) repeat = 1;
  char templ[] = "/tmp/faxbench.XXXXXX";
  if (!mkdtemp(templ)) return 2;
  g_dir = templ;
  std::string bin = getenv("ZUVA_BIN_DIR") ? getenv("ZUVA_BIN_DIR") : "";
  if (bin.empty()) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      bin = std::string(self).substr(0, std::string(self).rfind('/'));
    }
  }
  void* lib = dlopen((bin + "/libtessel.so").c_str(), RTLD_NOW);
  auto tessel = lib ? reinterpret_cast<TesselFn>(dlsym(lib, "tessel")) : nullptr;
  if (!tessel) {
    fprintf(stderr, "faxbench: libtessel.so not found in %s\n", bin.c_str());
    return 2;
  }
  setenv("ZUVA_ROOT", g_dir.c_str(), 0);
  auto docs = MakeCorpus();
  RealCorpus(tessel, std::max(repeat, 5));
  FaxPagesCorpus(tessel, std::max(repeat, 5));
  printf("PDF to fax pages (%d run(s) each, best time)\n", repeat);
  for (const auto& d : docs) {
    printf("%s\n", d.name.c_str());
    auto best = [&](const std::function<int()>& f) {
      Result b;
      for (int i = 0; i < repeat; ++i) {
        Result r = Measure(f);
        if (i == 0 || r.seconds < b.seconds) b = r;
      }
      return b;
    };
    Result ours = best([&] { return OurPipeline(tessel, d.path, "x"); });
    Result g3 = best([&] {
      return Exec({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=tiffg3", "-r204x196",
                   "-sOutputFile=" + g_dir + "/gs-g3.tif", d.path});
    });
    Result g4 = best([&] {
      return Exec({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=tiffg4", "-r204x196",
                   "-sOutputFile=" + g_dir + "/gs-g4.tif", d.path});
    });
    Result ppm = best([&] { return Exec({"pdftoppm", "-mono", "-r", "200", d.path, g_dir + "/ppm"}); });
    Row("ours: tessel + fit + SFF + G4", ours, d.pages);
    if (FILE* f = fopen((g_dir + "/stages").c_str(), "r")) {
      char line[256] = "";
      if (fgets(line, sizeof line, f)) printf("    stages (s): %s\n", line);
      fclose(f);
      remove((g_dir + "/stages").c_str());
    }
    Row("gs tiffg3 204x196", g3, d.pages);
    Row("gs tiffg4 204x196", g4, d.pages);
    Row("pdftoppm -mono -r 200", ppm, d.pages);
    if (ours.seconds > 0)
      printf("  ratio (peer time / our time): gs g3 %.2f, gs g4 %.2f, pdftoppm %.2f\n", g3.seconds / ours.seconds,
             g4.seconds / ours.seconds, ppm.seconds / ours.seconds);
  }

  // MH/SFF line coding against tiffcp on the same pages. The pages are read
  // inside each measured child, so neither run carries the other's memory;
  // our coding time is taken inside the child, around the coding alone.
  std::string src = g_dir + "/ours-x-g4.tif";
  OurPipeline(tessel, docs[0].path, "x");
  const int n = TiffPageCount(src.c_str());
  if (n > 0) {
    std::string raw = g_dir + "/raw.tif";
    // An uncompressed bilevel copy is tiffcp's input.
    Exec({"tiffcp", "-c", "none", src, raw});
    const int loops = 20;
    Result oursMh = Measure([&] {
      BmpPage* pages = nullptr;
      int got = TiffReadPages(&pages, src.c_str());
      if (got <= 0) return 1;
      for (int i = 0; i < got; ++i) pages[i].kind = 0;
      auto t0 = std::chrono::steady_clock::now();
      size_t total = 0;
      for (int k = 0; k < loops; ++k) {
        size_t len = 0;
        uint8_t* d = SffWrite(pages, got, &len);
        total += len;
        free(d);
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (FILE* f = fopen((g_dir + "/mhtime").c_str(), "w")) {
        fprintf(f, "%.6f", secs);
        fclose(f);
      }
      BmpFreeArray(pages, got);
      return total > 0 ? 0 : 1;
    });
    if (FILE* f = fopen((g_dir + "/mhtime").c_str(), "r")) {
      if (fscanf(f, "%lf", &oursMh.seconds) != 1) oursMh.seconds = 0;
      fclose(f);
    }
    Result tiffcp = Measure([&] {
      for (int k = 0; k < loops; ++k)
        if (Exec({"tiffcp", "-c", "g3:1d", raw, g_dir + "/mh.tif"}) != 0) return 1;
      return 0;
    });
    printf("MH coding, %d pages x %d (tiffcp's time includes starting it and reading its input)\n", n, loops);
    Row("ours: SffWrite", oursMh, n * loops);
    Row("tiffcp -c g3:1d", tiffcp, n * loops);
    if (oursMh.seconds > 0) printf("  ratio (peer time / our time): %.2f\n", tiffcp.seconds / oursMh.seconds);
    BmpPage* pages = nullptr;
    const int got = TiffReadPages(&pages, src.c_str());
    if (got > 0) {
      for (int i = 0; i < got; ++i) pages[i].kind = 0;
      MhCoding(pages, got, std::max(repeat, 5));
      BmpFreeArray(pages, got);
    }
  }
  ReceivedFaxBench(repeat);
  std::string cleanup = "rm -rf '" + g_dir + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "faxbench: %s left behind\n", g_dir.c_str());
  return 0;
}
