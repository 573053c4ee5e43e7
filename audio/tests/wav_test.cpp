// Tests of the audio-file library: G.711 tables against sox, the resampler's
// output counts, peak normalisation, WAV headers as soxi and ffprobe read
// them, header parsing, silence trimming, silence files and MP3 output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/profile.h"
#include "audio/wav.h"
#include "testsupport/testsupport.h"

namespace {

// Checks the audio-file library by feeding it small generated files and comparing the results with
// computed values or with what sox, soxi, mpg123, ffprobe and ffmpeg make of them. The helpers
// build little-endian samples and RIFF files, run shell commands and give each group of files its
// own folder, so that names like in.pcm do not collide. A format is a number with the encoding in
// the high byte and the rate in kHz in the low one: 0x0108 is 16-bit PCM at 8 kHz, and 02 to 06
// stand for A-law, μ-law, bit-reversed A-law, stereo PCM and MP3.
std::string Dir(const std::string& name) {
  std::string d = zt::Root() + "/wav_" + name;
  mkdir(d.c_str(), 0700);
  return d;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Puts the low byte first by hand, so the bytes do not depend on the host's order: -2 becomes FE
// FF.
std::string Pcm16(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) {
    s.push_back(static_cast<char>(x & 0xFF));
    s.push_back(static_cast<char>((x >> 8) & 0xFF));
  }
  return s;
}

// Reverses Pcm16 after dropping skip bytes; an odd byte at the end is ignored. The casts to
// uint8_t keep a low byte of 0x80 or more from sign-extending over the high byte, so F0 FF reads
// as -16.
std::vector<int16_t> ReadPcm16(const std::string& path, size_t skip = 0) {
  std::string d = zt::ReadFile(path).substr(skip);
  std::vector<int16_t> v(d.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<int16_t>(static_cast<uint8_t>(d[2 * i]) | (static_cast<uint8_t>(d[2 * i + 1]) << 8));
  }
  return v;
}

// The cast does not clamp, so the amplitude must stay within 32767.
std::vector<int16_t> Sine(int hz, int rate, int samples, int amplitude) {
  std::vector<int16_t> v(samples);
  for (int i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return v;
}

// A command that fails is recorded as a test failure but does not stop the test; its output is
// still returned. Newlines and spaces at the end are cut so that soxi's answers can be compared
// with plain words.
std::string Sh(const std::string& cmd) {
  std::string out;
  int rc = zt::Shell(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Gives -1 for a file that is not there, which keeps it apart from an empty one.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A RIFF/WAVE file made of the given chunks behind the "fmt " chunk.
std::string RiffFile(int tag, int channels, int hz, int bits, const std::string& fmtExtra,
                     const std::string& chunks) {
  auto le32 = [](uint32_t v) {
    std::string s(4, 0);
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; };
  // The byte rate and the block size follow from the other fields: 22050 Hz, 2 channels and 16
  // bits give 88200 and 4. The fields take 16 bytes, so two bytes of fmtExtra make the 18-byte
  // form.
  std::string fmt = le16(tag) + le16(channels) + le32(hz) + le32(hz * channels * bits / 8) +
                    le16(channels * bits / 8) + le16(bits) + fmtExtra;
  std::string body = "WAVEfmt " + le32(static_cast<uint32_t>(fmt.size())) + fmt + chunks;
  // The RIFF size counts from "WAVE" on and leaves out its own 8-byte header.
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// The default size is a marker for "the real length of data". Another value is written as given,
// which lets a test declare a size that the data does not have.
std::string Chunk(const char* id, const std::string& data, uint32_t size = 0xFFFFFFFE) {
  std::string s(id, 4);
  uint32_t n = size == 0xFFFFFFFE ? static_cast<uint32_t>(data.size()) : size;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(n >> (8 * i)));
  s += data;
  // RIFF chunks start at even offsets. The pad byte is not counted in the size: "abc" is stored
  // with size 3 but takes 4 bytes.
  if (data.size() & 1) s.push_back(0);
  return s;
}

}  // namespace

// sox decodes every code of the three 8-bit encodings as we do (the line's
// bit-reversed A-law through sox -X).
TEST(G711, DecodeTablesAgreeWithSox) {
  const std::string dir = Dir("decode");
  std::vector<uint8_t> codes(256);
  // Every byte value appears once and in order, so sample i of either decoder's output belongs to
  // code i.
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  zt::WriteFile(dir + "/codes.raw", Bytes(codes));
  struct Case { int format; const char* soxIn; } cases[] = {
      {0x0208, "-e a-law"},
      {0x0308, "-e u-law"},
      {0x0408, "-e a-law -X"},
  };
  for (const auto& c : cases) {
    const std::string out = dir + "/sox.raw";
    Sh("sox -t raw -r 8000 -c 1 -b 8 " + std::string(c.soxIn) + " " + dir +
       "/codes.raw -t raw -e signed -b 16 -L " + out);
    const std::vector<int16_t> want = ReadPcm16(out);
    ASSERT_EQ(want.size(), 256u) << c.soxIn;
    std::vector<uint8_t> got(512);
    ASSERT_EQ(WavConvertSamples(got.data(), 0x0108, codes.data(), c.format, 256), 1);
    for (int i = 0; i < 256; ++i) {
      const int16_t g = static_cast<int16_t>(got[2 * i] | (got[2 * i + 1] << 8));
      EXPECT_EQ(g, want[i]) << c.soxIn << " code " << i;
    }
  }
}

TEST(G711, EncodeRoundTripAndFixedCodes) {
  struct Case { int format; } cases[] = {{0x0208}, {0x0308}, {0x0408}};
  for (const auto& c : cases) {
    // Decoding a code and encoding the result must give the same code again, except where several
    // μ-law codes share one encoder result.
    for (int code = 0; code < 256; ++code) {
      const uint8_t in = static_cast<uint8_t>(code);
      uint8_t pcm[2], back;
      ASSERT_EQ(WavConvertSamples(pcm, 0x0108, &in, c.format, 1), 1);
      ASSERT_EQ(WavConvertSamples(&back, c.format, pcm, 0x0108, 1), 1);
      int want = code;
      // The μ-law encoder yields no code below 2, so 0x00 and 0x01 both come back as 0x02. The
      // loop over all 65536 sample values below holds it to that limit.
      if (c.format == 0x0308 && (code == 0x00 || code == 0x01)) want = 0x02;
      // Zero has two μ-law codes, 0x7F and 0xFF, and the encoder uses 0xFF.
      if (c.format == 0x0308 && code == 0x7F) want = 0xFF;  // decodes to 0
      EXPECT_EQ(back, want) << "format " << c.format << " code " << code;
    }
  }
  for (int p = 0; p < 65536; ++p) {
    const uint8_t u = G711LinearToUlaw(static_cast<int16_t>(static_cast<uint16_t>(p)));
    ASSERT_GE(u, 2) << p;
  }
  // A-law has no level for zero: 0 is encoded as 0xD5, which decodes to 8. With its bits reversed
  // 0xD5 is 0xAB, the quiet byte of format 0x0408.
  EXPECT_EQ(G711LinearToAlaw(0), 0xD5);
  EXPECT_EQ(G711AlawToLinear(0xD5), 8);
  EXPECT_EQ(G711LinearToUlaw(0), 0xFF);
  EXPECT_EQ(G711UlawToLinear(0xFF), 0);
  EXPECT_EQ(WavReverseBits(0x01), 0x80);
  EXPECT_EQ(WavReverseBits(0xD5), 0xAB);
}

TEST(WavReaders, SizesAndTheMp3Writer) {
  // The sizes are bytes per sample, with 0 where no reader or writer exists. MP3 can be written
  // but not read, and its writer takes 2 bytes because it stores plain 16-bit samples.
  struct Case { int format; int rsize; int wsize; } cases[] = {
      {0x0108, 2, 2}, {0x0208, 1, 1}, {0x0308, 1, 1}, {0x0408, 1, 1}, {0x0508, 4, 4}, {0x0608, 0, 2}, {0x0708, 0, 0},
  };
  for (const auto& c : cases) {
    int rs = 0, ws = 0;
    EXPECT_EQ(WavGetReader(c.format, &rs) != nullptr, c.rsize != 0) << c.format;
    EXPECT_EQ(WavGetWriter(c.format, &ws) != nullptr, c.wsize != 0) << c.format;
    EXPECT_EQ(rs, c.rsize) << c.format;
    EXPECT_EQ(ws, c.wsize) << c.format;
  }
  int size = 0;
  uint8_t out[2];
  WavGetWriter(0x0608, &size)(out, -2);
  EXPECT_EQ(out[0], 0xFE);
  EXPECT_EQ(out[1], 0xFF);
  // Stereo reads as the mean of both channels.
  const uint8_t st[4] = {0x10, 0x00, 0xF0, 0xFF};  // 16 and -16
  EXPECT_EQ(WavGetReader(0x0508, &size)(st), 0);
  // Counts are whole samples, and a stereo sample is a pair of 2-byte values: 10 bytes hold two
  // pairs, and the 2 bytes left over are dropped.
  EXPECT_EQ(WavSampleCount(0x0108, 10), 5);
  EXPECT_EQ(WavSampleCount(0x0508, 10), 2);
  EXPECT_EQ(WavSampleCount(0x0208, 10), 10);
  // Sample conversion changes only the encoding. A change of rate needs WavConvertFile, which
  // resamples.
  EXPECT_EQ(WavConvertSamples(out, 0x0110, st, 0x0108, 1), 0);  // rates differ
}

// Output counts of the resampler, with a constant signal that must come out
// constant at the normalised peak.
TEST(WavConvertFile, ResamplerCountsAndLevels) {
  const std::string dir = Dir("resample");
  // The output has (n - 1) x destination rate / source rate samples, rounded down: 16000 samples
  // from 16 to 8 kHz give 15999 / 2 = 7999.
  struct Case { int n; int src; int dst; int64_t wantSamples; } cases[] = {
      {8000, 0x0108, 0x0108, 7999},
      {8000, 0x0108, 0x0110, 15998},
      {16000, 0x0110, 0x0108, 7999},
      {8000, 0x0108, 0x010B, 10998},  // 11 kHz: (n - 1) x 11 / 8
  };
  for (const auto& c : cases) {
    zt::WriteFile(dir + "/in.pcm", Pcm16(std::vector<int16_t>(c.n, 14000)));
    ASSERT_EQ(WavConvertFile((dir + "/out.pcm").c_str(), c.dst, (dir + "/in.pcm").c_str(), c.src), 1);
    const auto out = ReadPcm16(dir + "/out.pcm");
    EXPECT_EQ(static_cast<int64_t>(out.size()), c.wantSamples) << c.n << " " << c.src << "->" << c.dst;
    // The peak of 14000 is doubled to 28000. As the signal is constant, each interpolated sample
    // must have that value too, including the first and the last.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 28000) << i;
  }
  // A rising ramp stays rising when upsampled and downsampled.
  std::vector<int16_t> ramp(800);
  // The last value is 799 x 35 = 27965, which still fits into 16 bits and lies just under the
  // normalised peak.
  for (int i = 0; i < 800; ++i) ramp[i] = static_cast<int16_t>(i * 35);
  zt::WriteFile(dir + "/ramp.pcm", Pcm16(ramp));
  for (int dst : {0x0110, 0x0104}) {
    ASSERT_EQ(WavConvertFile((dir + "/out.pcm").c_str(), dst, (dir + "/ramp.pcm").c_str(), 0x0108), 1);
    const auto out = ReadPcm16(dir + "/out.pcm");
    ASSERT_GT(out.size(), 100u);
    // Equal neighbours are allowed, since rounding can give two close positions the same value.
    for (size_t i = 1; i < out.size(); ++i) ASSERT_LE(out[i - 1], out[i]) << dst << " at " << i;
  }
}

TEST(WavConvertFile, PeakNormalisation) {
  const std::string dir = Dir("peak");
  // One factor applies to the whole file and follows from the largest magnitude: a peak of -14000
  // gives factor 2, so 100 becomes 200. Peaks of 28000 and -32768 leave the samples unchanged, and
  // a file of zeros must stay zero although no factor can be derived from it.
  struct Case { int16_t peak; int16_t other; int16_t wantPeak; int16_t wantOther; } cases[] = {
      {14000, 7000, 28000, 14000},
      {-14000, 100, -28000, 200},
      {28000, 1000, 28000, 1000},
      {-32768, 1000, -32768, 1000},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The closing 0 is filler: the conversion gives one sample less than it reads, so the three
    // samples before it are the ones that come out.
    zt::WriteFile(dir + "/in.pcm", Pcm16({c.other, c.peak, c.other, 0}));
    ASSERT_EQ(WavConvertFile((dir + "/out.pcm").c_str(), 0x0108, (dir + "/in.pcm").c_str(), 0x0108), 1);
    const auto out = ReadPcm16(dir + "/out.pcm");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], c.wantOther) << c.peak;
    EXPECT_EQ(out[1], c.wantPeak) << c.peak;
  }
}

// 8.5 million samples at 255 kHz: n x rate passes 2^31.
TEST(WavConvertFile, LongFileCountsIn64Bits) {
  const std::string dir = Dir("long");
  // 8500000 x 255 is 2167500000, above the signed 32-bit limit of 2147483647. Equal rates on both
  // sides make the expected count simply n - 1.
  const int n = 8500000;
  zt::WriteFile(dir + "/in.alaw", std::string(n, '\x55'));
  ASSERT_EQ(WavConvertFile((dir + "/out.alaw").c_str(), 0x02FF, (dir + "/in.alaw").c_str(), 0x02FF), 1);
  EXPECT_EQ(FileSize(dir + "/out.alaw"), n - 1);
}

TEST(WavConvertFile, ErrorsAndChecks) {
  const std::string dir = Dir("errors");
  zt::WriteFile(dir + "/raw.pcm", Pcm16({1, 2, 3, 4}));
  zt::WriteFile(dir + "/one.pcm", Pcm16({1}));
  zt::WriteFile(dir + "/empty.pcm", "");
  const std::string out = dir + "/out.pcm";
  // With both paths null nothing is converted; the result only tells whether the library can
  // handle this pair of formats.
  EXPECT_EQ(WavConvertFile(nullptr, 0x0108, nullptr, 0x0208), 1);
  EXPECT_EQ(WavConvertFile(nullptr, 0x0708, nullptr, 0x0208), 0);
  EXPECT_EQ(WavConvertFile(nullptr, 0x0108, nullptr, 0x0608), 0);  // MP3 cannot be read
  EXPECT_EQ(WavConvertFile(out.c_str(), 0x0100, (dir + "/raw.pcm").c_str(), 0x0108), 0);  // no rate
  EXPECT_EQ(WavConvertFile(out.c_str(), 0x0108, (dir + "/raw.pcm").c_str(), 0), 0);  // format 0: no RIFF
  EXPECT_EQ(WavConvertFile(out.c_str(), 0x0108, (dir + "/empty.pcm").c_str(), 0x0108), 0);
  EXPECT_EQ(WavConvertFile(out.c_str(), 0x0108, (dir + "/missing.pcm").c_str(), 0x0108), 0);
  // A single sample is valid input although n - 1 leaves nothing to write: the call succeeds with
  // an empty file, while an empty source is an error.
  EXPECT_EQ(WavConvertFile(out.c_str(), 0x0108, (dir + "/one.pcm").c_str(), 0x0108), 1);
  EXPECT_EQ(FileSize(out), 0);
}

// Every WAV the library writes reads back in soxi with its encoding, rate
// and sample count; the line's bit-reversed A-law is stored as plain A-law.
TEST(WavConvertFile, HeadersReadBySoxi) {
  const std::string dir = Dir("headers");
  // The odd count of 1001 leaves round numbers after conversion: 1000 samples at 8 kHz and 2000 at
  // 16 kHz.
  const auto sine = Sine(440, 8000, 1001, 20000);
  zt::WriteFile(dir + "/in.pcm", Pcm16(sine));
  struct Case { int format; const char* name; const char* encoding; int channels; const char* rate; } cases[] = {
      {0x0108, "pcm.wav", "Signed Integer PCM", 1, "8000"},
      {0x0110, "pcm16k.WAV", "Signed Integer PCM", 1, "16000"},
      {0x0208, "alaw.wav", "A-law", 1, "8000"},
      {0x0308, "ulaw.wav", "u-law", 1, "8000"},
      {0x0408, "isdn.wav", "A-law", 1, "8000"},
      {0x0508, "stereo.wav", "Signed Integer PCM", 2, "8000"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    // The destination's name decides about the header: ".wav" in either case gets one, while the
    // raw names further down do not.
    ASSERT_EQ(WavConvertFile(path.c_str(), c.format, (dir + "/in.pcm").c_str(), 0x0108), 1) << c.name;
    EXPECT_EQ(Sh("soxi -e " + path), c.encoding) << c.name;
    EXPECT_EQ(Sh("soxi -r " + path), c.rate) << c.name;
    EXPECT_EQ(Sh("soxi -c " + path), std::to_string(c.channels)) << c.name;
    const int want = c.format == 0x0110 ? 2000 : 1000;
    EXPECT_EQ(Sh("soxi -s " + path), std::to_string(want)) << c.name;
    int64_t off = 0, len = 0;
    const int back = WavReadHeader(path.c_str(), &off, &len);
    EXPECT_EQ(back, c.format == 0x0408 ? 0x0208 : c.format) << c.name;
    // 44 is 12 bytes of RIFF header, 8 + 16 of "fmt " and 8 of the data chunk's header. The A-law
    // and μ-law files must therefore carry no extra chunk before the data either.
    EXPECT_EQ(off, 44) << c.name;
  }
  // The A-law of the line order and the plain A-law file hold the same sound.
  ASSERT_EQ(WavConvertFile((dir + "/alaw.raw").c_str(), 0x0208, (dir + "/in.pcm").c_str(), 0x0108), 1);
  // Skipping the 44 header bytes leaves the samples alone. Both files come from the same input
  // with the same peak factor, so they must match byte for byte.
  EXPECT_EQ(zt::ReadFile(dir + "/isdn.wav").substr(44), zt::ReadFile(dir + "/alaw.raw"));
  // A raw destination gets no header.
  ASSERT_EQ(WavConvertFile((dir + "/raw.pcm").c_str(), 0x0108, (dir + "/in.pcm").c_str(), 0x0108), 1);
  EXPECT_EQ(FileSize(dir + "/raw.pcm"), 2000);
}

TEST(WavReadHeader, ChunkWalk) {
  const std::string dir = Dir("header");
  const std::string samples = Pcm16({1000, -1000, 2000, -2000});
  // Offsets count the chunks before the data: with an 18-byte "fmt " and a 4-byte "fact" it is 12
  // + 26 + 12 + 8 = 58, and a padded 3-byte "LIST" gives 12 + 24 + 12 + 8 = 56. Declared data
  // sizes of 0, -1 or more than the file holds fall back to the bytes really there. In the
  // huge-chunk row a 32-bit sum of 44 + 0xFFFFFFF0 would wrap to 28, back into the "fmt " chunk,
  // so the walk has to end without finding data.
  struct Case {
    const char* name;
    std::string file;
    int wantFormat;
    int64_t wantOffset;
    int64_t wantLength;
  } cases[] = {
      {"plain", RiffFile(1, 1, 8000, 16, "", Chunk("data", samples)), 0x0108, 44, 8},
      {"fmt 18 and fact", RiffFile(7, 1, 8000, 8, std::string(2, 0), Chunk("fact", "abcd") + Chunk("data", "xyz1")), 0x0308, 58, 4},
      {"odd chunk padded", RiffFile(6, 1, 16000, 8, "", Chunk("LIST", "abc") + Chunk("data", "12")), 0x0210, 56, 2},
      {"trailing chunk", RiffFile(1, 2, 22050, 16, "", Chunk("data", samples) + Chunk("LIST", "tail")), 0x0516, 44, 8},
      {"size 0 reads to end", RiffFile(1, 1, 8000, 16, "", Chunk("data", samples, 0)), 0x0108, 44, 8},
      {"size -1 reads to end", RiffFile(1, 1, 8000, 16, "", Chunk("data", samples, 0xFFFFFFFF)), 0x0108, 44, 8},
      {"size beyond the file", RiffFile(1, 1, 8000, 16, "", Chunk("data", samples, 1000)), 0x0108, 44, 8},
      {"huge chunk before data", RiffFile(1, 1, 8000, 16, "", Chunk("junk", "", 0xFFFFFFF0) + Chunk("data", samples)), 0, 0, 0},
      {"no data chunk", RiffFile(1, 1, 8000, 16, "", Chunk("LIST", "abcd")), 0, 0, 0},
      {"float", RiffFile(3, 1, 8000, 32, "", Chunk("data", samples)), 0, 0, 0},
      {"8-bit PCM", RiffFile(1, 1, 8000, 8, "", Chunk("data", samples)), 0, 0, 0},
      {"not RIFF", "RIFX" + RiffFile(1, 1, 8000, 16, "", Chunk("data", samples)).substr(4), 0, 0, 0},
      {"short", "RIFF", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/f.wav";
    zt::WriteFile(path, c.file);
    // The value -5 cannot come from a header, so it shows below that a refused file leaves the
    // offset untouched.
    int64_t off = -5, len = -5;
    EXPECT_EQ(WavReadHeader(path.c_str(), &off, &len), c.wantFormat) << c.name;
    if (c.wantFormat) {
      EXPECT_EQ(off, c.wantOffset) << c.name;
      EXPECT_EQ(len, c.wantLength) << c.name;
    } else {
      EXPECT_EQ(off, -5) << c.name;
    }
  }
  EXPECT_EQ(WavReadHeader((dir + "/missing.wav").c_str(), nullptr), 0);
}

// Trailing chunks stay out of the converted samples; a μ-law source with an
// 18-byte "fmt " and a "fact" chunk converts by its own header.
TEST(WavConvertFile, ReadsWavSourcesByHeader) {
  const std::string dir = Dir("wavsrc");
  const std::string samples = Pcm16({0, 14000, -14000, 7000, 0});
  // Read as samples, the bytes of the trailing chunk would be 0x7F7F = 32639. They would add to
  // the count and, being louder than 28000, also suppress the doubling expected here.
  zt::WriteFile(dir + "/in.wav", RiffFile(1, 1, 8000, 16, "", Chunk("data", samples) + Chunk("LIST", std::string(100, '\x7f'))));
  // The source format passed in says A-law on purpose; the header's 16-bit PCM must win over it.
  ASSERT_EQ(WavConvertFile((dir + "/out.pcm").c_str(), 0x0108, (dir + "/in.wav").c_str(), 0x0208), 1);
  EXPECT_EQ(ReadPcm16(dir + "/out.pcm"), (std::vector<int16_t>{0, 28000, -28000, 14000}));

  std::string ulaw;
  for (int16_t s : {0, 8000, -8000, 0}) ulaw.push_back(static_cast<char>(G711LinearToUlaw(s)));
  zt::WriteFile(dir + "/mu.wav", RiffFile(7, 1, 8000, 8, std::string(2, 0), Chunk("fact", "abcd") + Chunk("data", ulaw)));
  ASSERT_EQ(WavConvertFile((dir + "/out.pcm").c_str(), 0x0108, (dir + "/mu.wav").c_str(), 0x0108), 1);
  const auto out = ReadPcm16(dir + "/out.pcm");
  ASSERT_EQ(out.size(), 3u);
  // The μ-law level for 8000 is 7932, not 8000 itself, but as the file's peak it is still raised
  // to exactly 28000.
  EXPECT_EQ(out[1], 28000);
}

TEST(WavTrimSilence, KeptRanges) {
  const std::string dir = Dir("trim");
  const std::string path = dir + "/t.pcm";
  // What is kept runs from one margin before the first loud sample to one margin after the last,
  // limited to the file. In the middle row sample 10000 is byte 20000, so the start is 12000;
  // sample 12000 is byte 24000, so the end is 32000 and the size 20000. Near the start, byte 200
  // less the margin is below 0, which leaves bytes 0 to 8200.
  struct Case {
    const char* name;
    int samples;
    std::vector<std::pair<int, int16_t>> loud;  // sample index, value
    int64_t wantStart;  // in bytes of the original file
    int64_t wantSize;
  } cases[] = {
      // 500 ms margin at 8 kHz 16-bit: 8000 bytes; whole samples only.
      {"all quiet", 16000, {}, 0, 7998},
      {"only the last sample loud", 6000, {{5999, 5000}}, 3998, 8000},
      {"loud in the middle", 24000, {{10000, 5000}, {12000, -5000}}, 12000, 20000},
      {"loud near the start", 24000, {{100, 5000}}, 0, 8200},
      {"quiet file shorter than the margin", 100, {}, 0, 198},
  };
  for (const auto& c : cases) {
    // The background of 100 is not zero but lies below the level of 200 passed to the trim, so it
    // has to count as quiet.
    std::vector<int16_t> v(c.samples, 100);
    for (auto [i, s] : c.loud) v[i] = s;
    const std::string original = Pcm16(v);
    zt::WriteFile(path, original);
    ASSERT_EQ(WavTrimSilence(path.c_str(), 0x0108, 200), 1) << c.name;
    EXPECT_EQ(zt::ReadFile(path), original.substr(c.wantStart, c.wantSize)) << c.name;
  }
  // A-law: one byte per sample, the decoded value decides.
  std::string alaw(20000, static_cast<char>(G711LinearToAlaw(0)));
  // The margin is a time, so at one byte per sample it is 4000 bytes: bytes 6000 to 14000 stay,
  // which makes 8000.
  alaw[10000] = static_cast<char>(G711LinearToAlaw(9000));
  zt::WriteFile(path, alaw);
  ASSERT_EQ(WavTrimSilence(path.c_str(), 0x0208, 200), 1);
  EXPECT_EQ(FileSize(path), 8000);
  // Errors leave the file alone; an empty file is fine.
  zt::WriteFile(path, "abcd");
  EXPECT_EQ(WavTrimSilence(path.c_str(), 0x0108, -2), 0);
  EXPECT_EQ(WavTrimSilence(path.c_str(), 0x0708, 200), 0);
  EXPECT_EQ(zt::ReadFile(path), "abcd");
  zt::WriteFile(path, "");
  EXPECT_EQ(WavTrimSilence(path.c_str(), 0x0108, 200), 1);
  EXPECT_EQ(WavTrimSilence((dir + "/missing.pcm").c_str(), 0x0108, 200), 0);
}

TEST(WavWriteSilence, BlocksAndFill) {
  const std::string dir = Dir("silence");
  const std::string path = dir + "/s.raw";
  // Silence is written in whole blocks of 512 samples, whatever the encoding: 10 ms of stereo are
  // 80 samples, rounded up to 512 x 4 = 2048 bytes. The fill is the code for a sample of 0 in that
  // encoding. A duration of 0 or less succeeds with no bytes.
  struct Case { int format; int ms; int64_t bytes; char fill; } cases[] = {
      {0x0108, 100, 2048, 0},     // 800 samples round up to two blocks of 512
      {0x0108, 64, 1024, 0},
      {0x0208, 100, 1024, '\xD5'},
      {0x0308, 100, 1024, '\xFF'},
      {0x0408, 100, 1024, '\xAB'},
      {0x0508, 10, 2048, 0},
      {0x0110, 32, 1024, 0},
      {0x0108, 0, 0, 0},
      {0x0108, -5, 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WavWriteSilence(path.c_str(), c.format, c.ms), 1) << c.format << " " << c.ms;
    // All rows write to the same path, so the rows without bytes also show that the content of the
    // row before is gone.
    EXPECT_EQ(zt::ReadFile(path), std::string(c.bytes, c.fill)) << c.format << " " << c.ms;
  }
  EXPECT_EQ(WavWriteSilence(path.c_str(), 0x0708, 100), 0);
  EXPECT_EQ(WavWriteSilence((dir + "/no/such/dir").c_str(), 0x0108, 100), 0);
}

TEST(WavSilenceRun, CountsQuietMilliseconds) {
  std::vector<int16_t> quiet(800, 50);
  const std::string q = Pcm16(quiet);
  const auto* p = reinterpret_cast<const uint8_t*>(q.data());
  // The first argument is the quiet time so far. An all-quiet block adds its own length: 250 + 800
  // / 8 = 350 ms.
  EXPECT_EQ(WavSilenceRun(250, p, 800, 200, 0x0108), 350);
  std::vector<int16_t> loud = quiet;
  loud[400] = -3000;
  const std::string l = Pcm16(loud);
  // A loud sample ends the old run, and only the 399 samples behind it count: 399 / 8 = 49 ms. The
  // sample is negative, so the magnitude is what is compared.
  EXPECT_EQ(WavSilenceRun(250, reinterpret_cast<const uint8_t*>(l.data()), 800, 200, 0x0108), 399 / 8);
  // Input that cannot be judged returns the run as it was, neither reset nor extended.
  EXPECT_EQ(WavSilenceRun(250, nullptr, 800, 200, 0x0108), 250);
  EXPECT_EQ(WavSilenceRun(250, p, 0, 200, 0x0108), 250);
  EXPECT_EQ(WavSilenceRun(250, p, 800, -3, 0x0108), 250);
  EXPECT_EQ(WavSilenceRun(250, p, 800, 200, 0x0100), 250);  // no rate
  EXPECT_EQ(WavSilenceRun(250, p, 800, 200, 0x0608), 250);
  // This program has no profile value: the level is 1500.
  EXPECT_EQ(WavSilenceLevel(), 1500);
  std::vector<int16_t> mid(80, 1400);
  const std::string m = Pcm16(mid);
  // Level -1 stands for WavSilenceLevel(). At 1500 the samples of 1400 are quiet and give 80 / 8 =
  // 10 ms.
  EXPECT_EQ(WavSilenceRun(0, reinterpret_cast<const uint8_t*>(m.data()), 80, -1, 0x0108), 10);
  // The average is taken over magnitudes, so the -3000 adds to the sum: 42950 / 800 = 53.
  EXPECT_EQ(WavAverageLevel(reinterpret_cast<const uint8_t*>(l.data()), 800, 0x0108), (799u * 50 + 3000) / 800);
}

// A 3-second recording at 8 kHz (the line's format) and at 16 kHz (the
// module runtime's format) decode as MP3 at their rate and length.
TEST(Mp3, DecodesWithRateAndLength) {
  const std::string dir = Dir("mp3");
  struct Case { int src; int dst; int hz; const char* name; } cases[] = {
      {0x0108, 0x0608, 8000, "a.mp3"},
      {0x0110, 0x0610, 16000, "b.mp3"},
  };
  for (const auto& c : cases) {
    zt::WriteFile(dir + "/in.pcm", Pcm16(Sine(440, c.hz, 3 * c.hz, 12000)));
    const std::string path = dir + "/" + c.name;
    ASSERT_EQ(WavConvertFile(path.c_str(), c.dst, (dir + "/in.pcm").c_str(), c.src), 1);
    const std::string info = Sh("mpg123 -t " + path + " 2>&1");
    EXPECT_NE(info.find(" " + std::to_string(c.hz) + " mono"), std::string::npos) << info;
    Sh("mpg123 -q -s " + path + " > " + dir + "/dec.raw");
    // The decoded file has 2 bytes per sample. MP3 holds whole frames, 576 samples or 72 ms each
    // at 8 kHz, and the encoder adds a delay, so the length can only agree roughly.
    const double seconds = FileSize(dir + "/dec.raw") / 2.0 / c.hz;
    EXPECT_NEAR(seconds, 3.0, 0.2) << c.name;
  }
  // MP3 behind a RIFF header: ffprobe sees MPEG Layer 3 at the rate.
  zt::WriteFile(dir + "/in.pcm", Pcm16(Sine(440, 8000, 24000, 12000)));
  // The ".wav" name combined with an MP3 format is what puts the RIFF header in front of the
  // stream.
  ASSERT_EQ(WavConvertFile((dir + "/m.wav").c_str(), 0x0608, (dir + "/in.pcm").c_str(), 0x0108), 1);
  const std::string probe = Sh("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of default=nw=1 " + dir + "/m.wav");
  EXPECT_NE(probe.find("codec_name=mp3"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  Sh("ffmpeg -v error -y -i " + dir + "/m.wav -f s16le " + dir + "/dec.raw");
  EXPECT_NEAR(FileSize(dir + "/dec.raw") / 16000.0, 3.0, 0.2);
}

TEST(Mp3, StereoCountsFramesAndBadInput) {
  const std::string dir = Dir("mp3st");
  const auto mono = Sine(300, 16000, 32000, 10000);
  std::vector<int16_t> stereo;
  for (int16_t s : mono) {
    stereo.push_back(s);
    // The right channel is inverted at half level, so the mean of a pair is about s / 4. At full
    // level the two channels would cancel out to silence.
    stereo.push_back(static_cast<int16_t>(-s / 2));
  }
  const std::string pcm = Pcm16(stereo);
  int bytes = 0;
  // The count is in pairs: 32000 stand for 64000 values and for 2 seconds at 16 kHz. The result is
  // mono.
  uint8_t* mp3 = AcmPcmToMp3(reinterpret_cast<const uint8_t*>(pcm.data()), 0x0510, 32000, &bytes);
  ASSERT_NE(mp3, nullptr);
  zt::WriteFile(dir + "/s.mp3", std::string(reinterpret_cast<char*>(mp3), bytes));
  // The caller owns the returned buffer and has to release it with free.
  free(mp3);
  Sh("mpg123 -q -s " + dir + "/s.mp3 > " + dir + "/dec.raw");
  EXPECT_NEAR(FileSize(dir + "/dec.raw") / 32000.0, 2.0, 0.15);
  EXPECT_NE(Sh("mpg123 -t " + dir + "/s.mp3 2>&1").find(" 16000 mono"), std::string::npos);

  const uint8_t some[4] = {};
  EXPECT_EQ(AcmPcmToMp3(some, 0x0208, 2, &bytes), nullptr);
  EXPECT_EQ(AcmPcmToMp3(nullptr, 0x0108, 2, &bytes), nullptr);
  EXPECT_EQ(AcmPcmToMp3(some, 0x0108, 0, &bytes), nullptr);
  EXPECT_EQ(AcmPcmToMp3(some, 0x0109, 2, &bytes), nullptr);  // 9 kHz is no MPEG rate
}

// The profile's silence level, clamped, read once per process.
ZT_CHILD(silence_level) {
  // The order matters: the profile must be named and filled before the first WavSilenceLevel call,
  // because that call fixes the value for the process. The later 777 must therefore not show in
  // the second number.
  ProfileSetFileName(argv[0]);
  ProfileSetString("main", "silence_clip_value", argv[1]);
  const int first = WavSilenceLevel();
  ProfileSetString("main", "silence_clip_value", "777");
  printf("%d %d", first, WavSilenceLevel());
  return 0;
}

TEST(WavSilenceLevel, FromTheProfile) {
  const std::string profile = Dir("level") + "/zuva.zbp";
  // Values of 0 and below give the default of 1500, and 40000 is cut to 32767, the largest 16-bit
  // sample.
  struct Case { const char* value; const char* want; } cases[] = {
      {"800", "800 800"}, {"0", "1500 1500"}, {"-5", "1500 1500"}, {"40000", "32767 32767"}, {"", "1500 1500"},
  };
  for (const auto& c : cases) {
    // Each row needs a process of its own, since a level once read would hide the values of the
    // rows after it.
    const zt::RunResult r = zt::RunChild("silence_level", {profile, c.value}, 20000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << c.value << ": " << r.output;
  }
}
