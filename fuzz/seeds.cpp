// seeds.cpp - writes the seed inputs of the fuzz targets.
//
// Usage: fuzz_seeds <corpus folder>; makes <folder>/<target>/seed-*.
// Valid inputs come from the suite's own writers (profile setters, SffWrite,
// TiffWritePages, the WAV converter), so the fuzzers start from what the
// suite really reads; a few hostile variants (cut short, sizes that lie)
// start them off the main path.
//
// fuzz_seeds --large <folder> makes <folder>/<target>/large-* instead:
// inputs of many megabytes, far beyond what a fuzzer grows by itself, for
// the targets whose faults may need them (SFF, TIFF). They are too big for
// the saved corpora; scripts/fuzz makes them in its build folder and sets
// -max_len to reach them.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <iterator>
#include <string>
#include <vector>

#include "common/profile.h"
#include "fax/bmppage.h"
#include "fax/sff.h"
#include "fax/tiffpages.h"
#include "fuzz/fuzzsupport.h"
#include "audio/audioformat.h"
#include "audio/wav.h"

namespace {

std::string g_out;

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Seed(const char* target, const std::string& name, const Bytes& bytes, const char* prefix = "seed-") {
  std::string dir = g_out + "/" + target;
  mkdir(dir.c_str(), 0755);
  FuzzWriteFile(dir + "/" + prefix + name, bytes.data(), bytes.size());
}

void Seed(const char* target, const std::string& name, const std::string& text) {
  Seed(target, name, Bytes(text.begin(), text.end()));
}

Bytes Cut(Bytes b, size_t n) {
  if (b.size() > n) b.resize(n);
  return b;
}

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A small page: a frame, a diagonal and a few grey or coloured bars.
BmpPage Page(int w, int h, bool colour) {
  BmpPage p;
  BmpInitPage(&p, w, h, BMP_WHITE);
  for (int y = 0; y < h; ++y) {
    uint32_t* row = BmpRow(&p, y);
    for (int x = 0; x < w; ++x) {
      bool black = x == 0 || y == 0 || x == w - 1 || y == h - 1 || x == y || (x / 7 + y / 5) % 11 == 0;
      if (black) row[x] = BMP_BLACK;
      else if (colour && y > h / 2) row[x] = 0xFF000000u | (static_cast<uint32_t>(x * 255 / w) << 16) | 0x3080;
    }
  }
  p.kind = colour ? 2 : 0;
  return p;
}

void Profiles(const std::string& root) {
  std::string path = root + "seed.zbp";
  ProfileSetFileName(path.c_str());
  ProfileSetString("main", "name", "Zentrale");
  ProfileSetString(nullptr, "basedir", "/opt/zuvabox");
  ProfileSetYesNo("main", "debug", 1);
  ProfileSetInt("main", "maxlogfilesize", 1000000);
  ProfileSetInt64("capi", "controller", -2);
  ProfileSetPath("server", "recordings", "rec\\calls");
  uint8_t block[6] = {1, 2, 3, 250, 251, 252};
  ProfileSetStruct("server", "window", block, sizeof block);
  ProfileSetString("M\xE4rz", "\xC4nderung", "\"quoted value\"");
  Seed("profile", "written", ReadAll(path));
  Seed("profile", "lf-comments",
       "; comment\n# another\n[Main]\nName = 'single'\nempty=\n=no key\n[ spaced ]\n  k  =  v  \n"
       "[dup]\na=1\n[DUP]\nA=2\n");
  Seed("profile", "no-line-end", "[main]\r\nx=1\r\n[last]\r\ny=2");
  Seed("profile", "odd-lines", "[unclosed\nkey without equals\n[a]b]\nk=\"open\n\r\n\r[x]\r\n[]\nq=1");
}

void Sff(const std::string&) {
  BmpPage pages[2] = {Page(1728, 60, false), Page(300, 40, false)};
  size_t length = 0;
  uint8_t* data = SffWrite(pages, 2, &length);
  Bytes two(data, data + length);
  free(data);
  Seed("sff", "two-pages", two);
  data = SffWrite(pages + 1, 1, &length);
  Bytes one(data, data + length);
  free(data);
  Seed("sff", "one-page", one);
  Seed("sff", "cut", Cut(two, two.size() / 2));
  // normal resolution, a wide line length and a first page far behind
  Bytes odd = one;
  odd[60 + 2] = 0;
  odd[60 + 6] = 0x80;
  odd[60 + 7] = 0x09;
  Seed("sff", "normal-wide", odd);
  Bytes far = one;
  far[10] = 0xFF;
  far[11] = 0x7F;
  Seed("sff", "page-offset", far);
  for (int i = 0; i < 2; ++i) BmpFree(&pages[i]);
}

void Tiff(const std::string& root) {
  std::string path = root + "seed.tif";
  BmpPage bw = Page(120, 80, false), colour = Page(64, 48, true);
  BmpPage grey = Page(50, 30, false);
  grey.kind = 1;
  BmpPage both[2] = {bw, colour};
  TiffWritePages(path.c_str(), "w", both, 2, 6);
  Bytes two = ReadAll(path);
  Seed("tiff", "bw-colour", two);
  TiffWritePages(path.c_str(), "w", &grey, 1, 9);
  Seed("tiff", "grey", ReadAll(path));
  Seed("tiff", "cut", Cut(two, two.size() * 2 / 3));
  // a huge image size claimed by a small file
  Bytes huge = ReadAll(path);
  for (size_t i = 8; i + 12 <= huge.size(); ++i) {
    // tag ImageWidth (0x0100), type SHORT or LONG, one value
    if (huge[i] == 0x00 && huge[i + 1] == 0x01 && (huge[i + 2] == 3 || huge[i + 2] == 4) &&
        huge[i + 3] == 0 && huge[i + 4] == 1) {
      huge[i + 8] = 0x30;
      huge[i + 9] = 0x75;  // 30000
      break;
    }
  }
  Seed("tiff", "huge-width", huge);
  BmpFree(&bw);
  BmpFree(&colour);
  BmpFree(&grey);
}

void Wav(const std::string& root) {
  std::string raw = root + "seed.raw", wav = root + "seed.wav";
  Bytes pcm(800);
  for (size_t i = 0; i < pcm.size(); i += 2) {
    int16_t s = static_cast<int16_t>((i % 40 < 20 ? 1 : -1) * 9000);
    pcm[i] = static_cast<uint8_t>(s);
    pcm[i + 1] = static_cast<uint8_t>(s >> 8);
  }
  FuzzWriteFile(raw, pcm.data(), pcm.size());
  const int formats[] = {AudioFormatMake(AUDIO_ENC_PCM16, 8), AudioFormatMake(AUDIO_ENC_ALAW, 8),
                         AudioFormatMake(AUDIO_ENC_ULAW, 16), AudioFormatMake(AUDIO_ENC_PCM16_STEREO, 22)};
  Bytes first;
  for (int f : formats) {
    if (!WavConvertFile(wav.c_str(), f, raw.c_str(), AudioFormatMake(AUDIO_ENC_PCM16, 8))) continue;
    Bytes b = ReadAll(wav);
    if (first.empty()) first = b;
    Seed("wav", "format-" + std::to_string(f), Cut(b, 200));
  }
  if (first.size() >= 44) {
    Bytes lie = first;
    PutLe32(lie, 40, 0xFFFFFFF0u);  // data size beyond the file
    Seed("wav", "data-size-lies", Cut(lie, 120));
    Bytes chunk = first;
    PutLe32(chunk, 16, 0xFFFFFFFEu);  // fmt chunk size beyond the file
    Seed("wav", "fmt-size-lies", Cut(chunk, 80));
  }
}

// A normal-resolution page whose skip records reach line 2^30 before its
// last lines: the doubled row numbers of those no longer fit an int (29 MB).
void LargeSff() {
  BmpPage page = Page(1728, 40, false);
  size_t length = 0;
  uint8_t* data = SffWrite(&page, 1, &length);
  const Bytes one(data, data + length);
  free(data);
  BmpFree(&page);
  // document header and producer (60), page header (18), lines, end record (18)
  const size_t lines = 60 + 18, end = one.size() - 18;
  Bytes big(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(end));
  big[60 + 2] = 0;  // normal resolution: every line fills two rows
  big.insert(big.end(), ((size_t{1} << 30) + 36) / 37, 253);
  big.insert(big.end(), one.begin() + static_cast<std::ptrdiff_t>(lines),
             one.begin() + static_cast<std::ptrdiff_t>(end));
  big.insert(big.end(), one.begin() + static_cast<std::ptrdiff_t>(end), one.end());
  Seed("sff", "normal-2e30-lines", big, "large-");
}

// Full-size pages of noise, which Deflate cannot shrink: a grey page and a
// colour one, about 10 MB of strips.
void LargeTiff(const std::string& root) {
  std::mt19937 rng(2292);
  BmpPage pages[2];
  BmpInitPage(&pages[0], 1728, 2292, BMP_WHITE);
  BmpInitPage(&pages[1], 1728, 1146, BMP_WHITE);
  pages[0].kind = 1;
  pages[1].kind = 2;
  for (BmpPage& p : pages) {
    for (int y = 0; y < p.height; ++y) {
      uint32_t* row = BmpRow(&p, y);
      for (int x = 0; x < p.width; ++x) row[x] = 0xFF000000u | (rng() & 0xFFFFFFu);
    }
  }
  const std::string path = root + "large.tif";
  TiffWritePages(path.c_str(), "w", pages, 2, 3);
  Seed("tiff", "noise-pages", ReadAll(path), "large-");
  for (BmpPage& p : pages) BmpFree(&p);
}

void Hosts() {
  Seed("hosts", "plain",
       "# the server's own names\n127.0.0.1 localhost mail.intern\n::1 ip6-localhost mail.intern\n"
       "10.1.2.3\tfax.intern  fax\r\n\n192.168.7.1 fax\n");
  Seed("hosts", "odd", "fe80::1%lo scoped\n999.1.1.1 bad\nlocalhost byname\n1.2.3.4\n \"quoted name\" <x y>\n");
  Seed("hosts", "header-value", "\"M\xFCller, Hans\" <hans@example.org>, 'x;y' ; <a,b>,,");
}

void NetLines() {
  // first byte: buffer size and reader order (see netline_fuzz.cpp)
  Seed("netline", "smtp", std::string("\x08") + "EHLO host\r\nMAIL FROM:<a@b>\r\nDATA\r\nline\nbare\r\n.\r\n");
  Seed("netline", "long", std::string("\xE3") + std::string(70, 'x') + "\r\n\r\nab\r\r\n\n" + "tail");
  Seed("netline", "exact-fit", std::string("\x0A") + "abcdefg\r\nabcdef\r\nabcdefgh\r\n");
  // the replies of a server to the SMTP client, one after the other
  Seed("smtpreply", "session",
       "220 relay ESMTP\r\n250-relay\r\n250-PIPELINING\r\n250 STARTTLS\r\n220 go on\r\n"
       "250 2.1.0 Ok\r\n354 data\r\n250 2.0.0 Queued\r\n221 Bye\r\n");
  Seed("smtpreply", "long", "250-" + std::string(505, 'x') + "\r\n250-" + std::string(506, 'y') +
                                "\r\n550 " + std::string(600, 'z') + "\r\n\r\n354\r\r\n\n250 x");
}

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc == 3 && strcmp(argv[1], "--large") == 0;
  if (argc != 2 && !large) {
    fprintf(stderr, "usage: %s [--large] <corpus folder>\n", argv[0]);
    return 2;
  }
  g_out = argv[argc - 1];
  mkdir(g_out.c_str(), 0755);
  const std::string& root = FuzzRoot();
  if (large) {
    LargeSff();
    LargeTiff(root);
    return 0;
  }
  Profiles(root);
  Sff(root);
  Tiff(root);
  Wav(root);
  Hosts();
  NetLines();
  return 0;
}
