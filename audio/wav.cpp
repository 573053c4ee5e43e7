// wav.cpp - audio-file library: G.711 coders and tables, sample readers and
// writers, whole-file conversion with peak normalisation and the integer
// resampler, WAV headers, silence trimming and measuring, MP3 output.
//
// State: the six conversion tables, built once (std::call_once) and never
// freed, and the silence level read once from the profile. Everything else
// lives on the caller's stack or in buffers owned by one call.
#include "audio/wav.h"

#include <fcntl.h>
#include <lame/lame.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"

namespace {

// ---------------------------------------------------------------- tables

struct Tables {
  // Decode tables are indexed by the code byte as it stands in the data; isdnDecode therefore
  // takes the bit-reversed byte directly.
  std::array<int16_t, 256> alawDecode;
  std::array<int16_t, 256> ulawDecode;
  std::array<int16_t, 256> isdnDecode;
  // Encode tables are indexed by the sample's bit pattern read as unsigned 16-bit: sample 1 is
  // entry 1, sample -1 is entry 65535. An index that kept its sign would reach in front of the
  // array.
  std::array<uint8_t, 65536> alawEncode;
  std::array<uint8_t, 65536> ulawEncode;
  std::array<uint8_t, 65536> isdnEncode;
};

// All zeros until WavBuildTables has run, and the G.711 readers and writers below don't check for
// that. Code that uses a table must call WavBuildTables first or get its function from
// WavGetReader or WavGetWriter, which do so.
Tables g_tables;
std::once_flag g_tablesOnce;

// ---------------------------------------------------------------- bytes

inline int16_t GetLe16(const uint8_t* p) {
  // The bytes are joined as unsigned and then reinterpreted, so FF FF becomes 65535 and then -1,
  // whatever the byte order of the machine.
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline void PutLe16(uint8_t* p, int v) {
  // Stores the low 16 bits of v and drops the rest, so it serves signed samples and unsigned
  // header fields alike.
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------- readers and writers

int16_t WavReadPcm16(const uint8_t* p) { return GetLe16(p); }
int16_t WavReadAlaw(const uint8_t* p) { return g_tables.alawDecode[*p]; }
int16_t WavReadUlaw(const uint8_t* p) { return g_tables.ulawDecode[*p]; }
int16_t WavReadIsdnAlaw(const uint8_t* p) { return g_tables.isdnDecode[*p]; }
int16_t WavReadStereo16(const uint8_t* p) {
  // The sum is formed in int and cannot overflow. The shift rounds down: 3 and -4 give -1.
  return static_cast<int16_t>((GetLe16(p) + GetLe16(p + 2)) >> 1);
}

void WavWritePcm16(uint8_t* p, int16_t s) { PutLe16(p, s); }
void WavWriteAlaw(uint8_t* p, int16_t s) { *p = g_tables.alawEncode[static_cast<uint16_t>(s)]; }
void WavWriteUlaw(uint8_t* p, int16_t s) { *p = g_tables.ulawEncode[static_cast<uint16_t>(s)]; }
void WavWriteIsdnAlaw(uint8_t* p, int16_t s) { *p = g_tables.isdnEncode[static_cast<uint16_t>(s)]; }
void WavWriteStereo16(uint8_t* p, int16_t s) {
  // A mono sample goes into both channels, the counterpart of the mixing in WavReadStereo16.
  PutLe16(p, s);
  PutLe16(p + 2, s);
}

// ---------------------------------------------------------------- files

struct FileCloser {
  // Covers reading and early returns. Code that writes a file releases the pointer and calls
  // fclose itself, because a failed close has to be reported.
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool HasWavExtension(const char* path) {
  const char* dot = strrchr(path, '.');
  const char* slash = strrchr(path, '/');
  // The dot must lie behind the last slash, so "/a.wav/prompt" has no extension here.
  return dot && (!slash || dot > slash) && strcasecmp(dot + 1, "wav") == 0;
}

bool ReadWholeFile(const char* path, std::vector<uint8_t>* out) {
  FilePtr f(fopen(path, "rb"));
  if (!f) return false;
  struct stat st;
  // Only a regular file has a size that tells how much to read. An empty one succeeds with an
  // empty vector; a short read fails the whole call.
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->resize(static_cast<size_t>(st.st_size));
  if (!out->empty() && fread(out->data(), 1, out->size(), f.get()) != out->size()) return false;
  return true;
}

// Writes the bytes into path through a committed temporary file, so a
// failed write or a power cut leaves the old file as it was; the file keeps
// its mode.
bool ReplaceFile(const char* path, const uint8_t* data, size_t size) {
  return FileCommit(path, data, size, 0600, FILE_COMMIT_KEEP_MODE) != 0;
}

// The sample rate in Hz that a rate byte stands for in an MP3 stream.
int Mp3SampleRate(int rateKHz) {
  // The rate byte holds whole kHz, so the three rates with a fraction are mapped by hand: 11 gives
  // 11025, while 8 gives 8000.
  switch (rateKHz) {
    case 11: return 11025;
    case 22: return 22050;
    case 44: return 44100;
    default: return rateKHz * 1000;
  }
}

// The RIFF/WAVE header in front of dataSize bytes of the format. PCM and
// G.711 get the classic 44 bytes. The bit-reversed A-law is stored as plain
// A-law (the caller reverses the bytes back), since no player knows the line
// order; MP3 is stored with the MPEG Layer-3 tag, its format extension and a
// "fact" chunk with the count of PCM samples, as players expect it.
std::vector<uint8_t> MakeWavHeader(int format, uint32_t dataSize, uint32_t pcmSamples) {
  const int enc = AudioFormatEncoding(format);
  const int rate = AudioFormatRate(format);
  std::vector<uint8_t> h;
  h.reserve(80);  // room for the longest header (MP3 with its extension and "fact")
  auto put4 = [&](const char* tag) { h.insert(h.end(), tag, tag + 4); };
  auto put32 = [&](uint32_t v) {
    uint8_t b[4];
    PutLe32(b, v);
    h.insert(h.end(), b, b + 4);
  };
  auto put16 = [&](int v) {
    uint8_t b[2];
    PutLe16(b, v);
    h.insert(h.end(), b, b + 2);
  };
  put4("RIFF");
  put32(0);  // patched below
  put4("WAVE");
  put4("fmt ");
  if (enc == AUDIO_ENC_MP3) {
    const int hz = Mp3SampleRate(rate);
    // MPEG-1 frames carry 1152 samples, MPEG-2 and 2.5 frames 576.
    const int frameSamples = hz >= 32000 ? 1152 : 576;
    // Bytes of one frame, rounded down. The division by 8 comes first and is exact (144 or 72),
    // and hz divides last so that little precision is lost. At 8000 Hz and a bit rate of 32 this
    // would be 72 * 32 * 1000 / 8000 = 288.
    const int blockSize = frameSamples / 8 * WAV_MP3_KBPS * 1000 / hz;
    // 16 bytes of basic fields, the 2-byte extension size and the 12 bytes of extension make 30; a
    // field added or removed below changes both numbers.
    put32(30);
    put16(0x55);                        // MPEG Layer 3
    put16(1);                           // mono
    put32(static_cast<uint32_t>(hz));
    put32(WAV_MP3_KBPS * 1000 / 8);     // bytes per second
    put16(1);                           // block align
    put16(0);                           // bits per sample
    put16(12);                          // size of the extension
    put16(1);                           // MPEG id
    put32(0);                           // padding by the ISO rule
    put16(blockSize);
    put16(1);                           // frames per block
    put16(1393);                        // codec delay in samples
    put4("fact");
    put32(4);
    put32(pcmSamples);
  } else {
    int size = 0;
    // size becomes the bytes of one sample over all channels: 1 for G.711, 2 for mono PCM, 4 for
    // stereo. Block align and byte rate below follow from it.
    WavGetWriter(format, &size);
    int tag = 1, channels = 1;
    if (enc == AUDIO_ENC_ALAW || enc == AUDIO_ENC_ISDN_ALAW) tag = 6;
    if (enc == AUDIO_ENC_ULAW) tag = 7;
    if (enc == AUDIO_ENC_PCM16_STEREO) channels = 2;
    put32(16);
    put16(tag);
    put16(channels);
    put32(static_cast<uint32_t>(rate * 1000));
    put32(static_cast<uint32_t>(rate * 1000 * size));
    put16(size);
    // Bits are counted per channel, so stereo with its size of 4 has to be named apart: 8 * 4
    // would claim 32 bits.
    put16(channels == 2 ? 16 : 8 * size);
  }
  put4("data");
  put32(dataSize);
  // The RIFF size counts everything behind its own field, hence the 8 less: a 44-byte header and
  // 1000 data bytes give 1036. WavConvertFile bounds dataSize so that this sum fits in 32 bits.
  PutLe32(h.data() + 4, static_cast<uint32_t>(h.size() - 8 + dataSize));
  return h;
}

bool Loud(int16_t sample, int level) {
  // As an unsigned pattern the quiet samples lie at both ends of the range, and one range test
  // covers both signs. With level 1500, 1500 is quiet and 1501 loud; on the negative side -1501 is
  // quiet and -1502 loud. With level 32767 no sample is loud.
  const int u = static_cast<uint16_t>(sample);
  return level < u && u < 65535 - level;
}

}  // namespace

// ---------------------------------------------------------------- G.711

uint8_t G711LinearToAlaw(int16_t sample) {
  static constexpr int kSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  // Works on 13 bits. Sample 1000 becomes 125, which falls into segment 2 (64 to 127); the step
  // bits are 125 >> 2 & 15 = 15, the code is 0x2F, and with the mask 0xFA. G711AlawToLinear turns
  // that back into 1008.
  int pcm = sample >> 3;
  int mask;
  if (pcm >= 0) {
    mask = 0xD5;  // sign bit set, then the even bits inverted
  } else {
    mask = 0x55;
    // Mirrors -1 to 0 and -4096 to 4095, so the most negative sample still fits in the last
    // segment. A plain negation would give 4096, one too many.
    pcm = -pcm - 1;
  }
  int seg = 0;
  while (seg < 8 && pcm > kSegEnd[seg]) ++seg;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int code = seg << 4;
  // Segments 0 and 1 share the same step width, so both shift by 1; from segment 2 on the step
  // doubles with each segment.
  code |= seg < 2 ? (pcm >> 1) & 0x0F : (pcm >> seg) & 0x0F;
  return static_cast<uint8_t>(code ^ mask);
}

int16_t G711AlawToLinear(uint8_t code) {
  // Undoes the inversion of the even bits; after it a set top bit means a positive sample.
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) {
    // Half of the 16-wide step, so the result lies in the middle of the range that was coded.
    t += 8;
  } else {
    // 0x100 is the leading bit that the encoder leaves out for segments above 0, and 8 is again
    // half a step. The shift then scales both to the segment.
    t += 0x108;
    t <<= seg - 1;
  }
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

uint8_t G711LinearToUlaw(int16_t sample) {
  static constexpr int kSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  // Works on 14 bits. Sample 1000 becomes 250, with the bias 283, which falls into segment 3 (256
  // to 511); the step bits are 283 >> 4 & 15 = 1, the code is 0x31, and inverted 0xCE.
  // G711UlawToLinear turns that back into 988.
  int pcm = sample >> 2;
  int mask;
  if (pcm < 0) {
    pcm = -pcm;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  int code;
  // 8158 plus the bias of 33 is 8191, the end of the last segment. Anything larger, up to the 8192
  // of sample -32768, gets the loudest code of its sign.
  if (pcm > 8158) {
    code = 0x7F ^ mask;
  } else {
    // The bias lifts even 0 to 33, so each segment begins at a power of two and its leading bit
    // need not be stored.
    pcm += 33;
    int seg = 0;
    while (seg < 8 && pcm > kSegEnd[seg]) ++seg;
    code = seg >= 8 ? 0x7F ^ mask : ((seg << 4) | ((pcm >> (seg + 1)) & 0x0F)) ^ mask;
  }
  // 0x00 and 0x01 would break the line's zero-code suppression.
  if (code < 2) code = 0x02;
  return static_cast<uint8_t>(code);
}

int16_t G711UlawToLinear(uint8_t code) {
  const int u = ~code & 0xFF;
  // 0x84 is the encoder's bias of 33 in 16-bit scale (33 * 4). It is added before the shift and
  // taken off after it, so code 0xFF gives exactly 0.
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  // The code was inverted above, so here a set top bit means negative, the opposite of A-law.
  return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

uint8_t WavReverseBits(uint8_t value) {
  // Bit 0 moves to bit 7 and so on: 0xD5 becomes 0xAB. Applied twice it gives the value back, so
  // one function serves both directions.
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (value & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
  }
  return r;
}

void WavBuildTables() {
  // Concurrent first callers wait here until the tables are complete; later calls pass straight
  // through, and the tables can then be read without a lock.
  std::call_once(g_tablesOnce, [] {
    for (int c = 0; c < 256; ++c) {
      const uint8_t code = static_cast<uint8_t>(c);
      g_tables.alawDecode[c] = G711AlawToLinear(code);
      g_tables.ulawDecode[c] = G711UlawToLinear(code);
      // The line sends the reversed byte, so the index is reversed and the value is that of the
      // plain A-law code.
      g_tables.isdnDecode[WavReverseBits(code)] = G711AlawToLinear(code);
    }
    for (int p = 0; p < 65536; ++p) {
      const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(p));
      g_tables.alawEncode[p] = G711LinearToAlaw(s);
      g_tables.ulawEncode[p] = G711LinearToUlaw(s);
      // Uses the A-law entry set two lines earlier in the same round, so the order of these
      // assignments matters.
      g_tables.isdnEncode[p] = WavReverseBits(g_tables.alawEncode[p]);
    }
  });
}

// ---------------------------------------------------------------- readers and writers

WavSampleReader WavGetReader(int format, int* size) {
  // Must come before a reader is handed out, since the readers look into the tables unchecked. An
  // encoding without a reader, MP3 among them, gives null and leaves *size untouched.
  WavBuildTables();
  WavSampleReader r = nullptr;
  int n = 0;
  switch (AudioFormatEncoding(format)) {
    case AUDIO_ENC_PCM16: r = WavReadPcm16; n = 2; break;
    case AUDIO_ENC_ALAW: r = WavReadAlaw; n = 1; break;
    case AUDIO_ENC_ULAW: r = WavReadUlaw; n = 1; break;
    case AUDIO_ENC_ISDN_ALAW: r = WavReadIsdnAlaw; n = 1; break;
    case AUDIO_ENC_PCM16_STEREO: r = WavReadStereo16; n = 4; break;
    default: break;
  }
  if (r && size) *size = n;
  return r;
}

WavSampleWriter WavGetWriter(int format, int* size) {
  WavBuildTables();
  WavSampleWriter w = nullptr;
  int n = 0;
  switch (AudioFormatEncoding(format)) {
    case AUDIO_ENC_PCM16:
    // MP3 has no writer for single samples. They are collected as 16-bit PCM, and WavConvertFile
    // encodes the whole buffer afterwards.
    case AUDIO_ENC_MP3: w = WavWritePcm16; n = 2; break;
    case AUDIO_ENC_ALAW: w = WavWriteAlaw; n = 1; break;
    case AUDIO_ENC_ULAW: w = WavWriteUlaw; n = 1; break;
    case AUDIO_ENC_ISDN_ALAW: w = WavWriteIsdnAlaw; n = 1; break;
    case AUDIO_ENC_PCM16_STEREO: w = WavWriteStereo16; n = 4; break;
    default: break;
  }
  if (w && size) *size = n;
  return w;
}

int WavSampleCount(int format, int bytes) {
  switch (AudioFormatEncoding(format)) {
    case AUDIO_ENC_PCM16: return bytes / 2;
    case AUDIO_ENC_PCM16_STEREO: return bytes / 4;
    // Counts one sample per byte, which fits the G.711 encodings. In the cases above, the bytes of
    // an incomplete last sample are not counted.
    default: return bytes;
  }
}

int WavConvertSamples(uint8_t* dst, int dstFormat, const uint8_t* src, int srcFormat, int count) {
  // This path converts the encoding sample by sample and cannot resample; WavConvertFile handles
  // differing rates.
  if (AudioFormatRate(dstFormat) != AudioFormatRate(srcFormat)) return 0;
  int rsize = 0, wsize = 0;
  WavSampleReader rd = WavGetReader(srcFormat, &rsize);
  WavSampleWriter wr = WavGetWriter(dstFormat, &wsize);
  if (!rd || !wr) return 0;
  // Comes after the check of both formats, so a call without buffers or samples tells whether the
  // conversion is possible. Otherwise dst needs room for count times the destination's sample
  // size.
  if (count <= 0 || !dst || !src) return 1;
  for (int i = 0; i < count; ++i) wr(dst + static_cast<size_t>(i) * wsize, rd(src + static_cast<size_t>(i) * rsize));
  return 1;
}

// ---------------------------------------------------------------- headers

int WavReadHeader(const char* path, int64_t* dataOffset, int64_t* dataLength) {
  if (!path) return 0;
  FilePtr f(fopen(path, "rb"));
  if (!f) return 0;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) return 0;
  const int64_t fileSize = st.st_size;
  // 12 bytes of RIFF header, 8 of chunk header and the 16 basic format fields. "fmt " must be the
  // first chunk, and a file shorter than this is refused.
  uint8_t h[36];
  if (fread(h, 1, sizeof h, f.get()) != sizeof h) return 0;
  if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 || memcmp(h + 12, "fmt ", 4) != 0) return 0;
  const uint32_t fmtSize = GetLe32(h + 16);
  if (fmtSize < 16) return 0;
  const int tag = static_cast<uint16_t>(GetLe16(h + 20));
  const int channels = static_cast<uint16_t>(GetLe16(h + 22));
  const uint32_t hz = GetLe32(h + 24);
  const int bits = static_cast<uint16_t>(GetLe16(h + 34));

  int enc = 0;
  if (tag == 1 && channels == 1 && bits == 16) enc = AUDIO_ENC_PCM16;
  else if (tag == 1 && channels == 2 && bits == 16) enc = AUDIO_ENC_PCM16_STEREO;
  else if (tag == 6 && channels == 1 && bits == 8) enc = AUDIO_ENC_ALAW;
  else if (tag == 7 && channels == 1 && bits == 8) enc = AUDIO_ENC_ULAW;
  if (!enc) return 0;

  // Walk the chunks behind "fmt " (each padded to an even size) to "data".
  int64_t pos = 20 + static_cast<int64_t>(fmtSize) + (fmtSize & 1);
  // Each round moves pos forward by at least 8, so the walk ends at "data" or, with 0, at the end
  // of the file. pos is 64-bit, so a huge chunk size cannot wrap it back.
  for (;;) {
    uint8_t ch[8];
    if (pos + 8 > fileSize || fseeko(f.get(), pos, SEEK_SET) != 0 || fread(ch, 1, 8, f.get()) != 8) return 0;
    const uint32_t size = GetLe32(ch + 4);
    pos += 8;
    if (memcmp(ch, "data", 4) == 0) {
      // Streaming writers leave 0 or 0xFFFFFFFF in the size; a size that
      // does not fit in the file belongs to a cut-off file. Both read to the
      // end; otherwise trailing chunks stay out of the samples.
      const int64_t rest = fileSize - pos;
      const int64_t len = (size != 0 && size != 0xFFFFFFFFu && size <= rest) ? size : rest;
      if (dataOffset) *dataOffset = pos;
      if (dataLength) *dataLength = len;
      // The rate is rounded to whole kHz for the format's rate byte: 11025 gives 11, 22050 gives
      // 22 and 44100 gives 44. Mp3SampleRate maps these three back.
      return AudioFormatMake(enc, static_cast<int>(((hz + 500) / 1000) & 0xFF));
    }
    pos += static_cast<int64_t>(size) + (size & 1);
  }
}

// ---------------------------------------------------------------- MP3

uint8_t* AcmPcmToMp3(const uint8_t* pcm, int format, int count, int* bytes) {
  const int enc = AudioFormatEncoding(format);
  // count is in sample frames, so for stereo each one stands for two 16-bit values.
  if ((enc != AUDIO_ENC_PCM16 && enc != AUDIO_ENC_PCM16_STEREO) || !pcm || count <= 0) return nullptr;
  const int channels = enc == AUDIO_ENC_PCM16_STEREO ? 2 : 1;
  const int hz = Mp3SampleRate(AudioFormatRate(format));

  lame_global_flags* gf = lame_init();
  if (!gf) return nullptr;
  // Closes the encoder on every return below, the failures included.
  struct LameCloser {
    lame_global_flags* gf;
    ~LameCloser() { lame_close(gf); }
  } closer{gf};
  lame_set_num_channels(gf, channels);
  lame_set_in_samplerate(gf, hz);
  lame_set_out_samplerate(gf, hz);
  // The output is mono even for stereo input; lame mixes the two channels.
  lame_set_mode(gf, MONO);
  lame_set_VBR(gf, vbr_off);
  lame_set_brate(gf, WAV_MP3_KBPS);
  lame_set_bWriteVbrTag(gf, 0);
  // Rates that no MPEG version carries make this fail.
  if (lame_init_params(gf) < 0 || lame_get_out_samplerate(gf) != hz) return nullptr;

  constexpr int kChunk = 1 << 16;  // sample frames handed to the encoder at once
  std::vector<int16_t> in(static_cast<size_t>(kChunk) * channels);
  std::vector<uint8_t> out;
  // The worst case that lame names for one call: 1.25 times the samples plus 7200 bytes, here
  // 89120. Raising kChunk raises it along.
  std::vector<uint8_t> buf(kChunk * 5 / 4 + 7200);
  // done is 64-bit so that the byte offset done * 2 * channels cannot overflow for long
  // recordings.
  for (int64_t done = 0; done < count;) {
    const int n = static_cast<int>(std::min<int64_t>(kChunk, count - done));
    const uint8_t* p = pcm + done * 2 * channels;
    for (int i = 0; i < n * channels; ++i) in[i] = GetLe16(p + 2 * i);
    const int got = channels == 2
        ? lame_encode_buffer_interleaved(gf, in.data(), n, buf.data(), static_cast<int>(buf.size()))
        : lame_encode_buffer(gf, in.data(), nullptr, n, buf.data(), static_cast<int>(buf.size()));
    if (got < 0) return nullptr;
    out.insert(out.end(), buf.data(), buf.data() + got);
    done += n;
  }
  // The encoder holds samples back until a frame is full; without the flush the end of the
  // recording would be missing.
  const int got = lame_encode_flush(gf, buf.data(), static_cast<int>(buf.size()));
  if (got < 0) return nullptr;
  out.insert(out.end(), buf.data(), buf.data() + got);
  if (out.empty() || out.size() > INT_MAX) return nullptr;

  // The result comes from malloc and belongs to the caller, who releases it with free, as
  // WavConvertFile does through mp3Owner.
  uint8_t* result = static_cast<uint8_t*>(malloc(out.size()));
  if (!result) return nullptr;
  memcpy(result, out.data(), out.size());
  if (bytes) *bytes = static_cast<int>(out.size());
  return result;
}

// ---------------------------------------------------------------- whole files

int WavConvertFile(const char* dstPath, int dstFormat, const char* srcPath, int srcFormat) {
  // A length of -1 stands for a raw file, which is used from its first byte to its end;
  // WavReadHeader replaces both values.
  int64_t offset = 0, length = -1;
  // For a source named .wav the header decides, and the caller's srcFormat is ignored. Format 0
  // also asks for the header, whatever the name.
  if (srcPath && (srcFormat == 0 || HasWavExtension(srcPath))) {
    srcFormat = WavReadHeader(srcPath, &offset, &length);
    if (!srcFormat) return 0;
  }
  int rsize = 0, wsize = 0;
  WavSampleReader rd = WavGetReader(srcFormat, &rsize);
  WavSampleWriter wr = WavGetWriter(dstFormat, &wsize);
  if (!rd || !wr) return 0;
  // With a path missing, the call only answers whether a reader and a writer exist for the two
  // formats.
  if (!dstPath || !srcPath) return 1;
  const int64_t srcRate = AudioFormatRate(srcFormat);
  const int64_t dstRate = AudioFormatRate(dstFormat);
  if (srcRate == 0 || dstRate == 0) return 0;

  std::vector<uint8_t> raw;
  if (!ReadWholeFile(srcPath, &raw)) return 0;
  if (length < 0) length = static_cast<int64_t>(raw.size());
  if (offset > static_cast<int64_t>(raw.size())) return 0;
  // The header was read through a separate open, so the range is checked again against the bytes
  // actually loaded.
  length = std::min<int64_t>(length, static_cast<int64_t>(raw.size()) - offset);
  const int64_t n = length / rsize;
  if (n <= 0) return 0;

  std::vector<int16_t> x(static_cast<size_t>(n));
  int peak = 0;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = rd(raw.data() + offset + i * rsize);
    // abs works on int, so -32768 gives 32768 and not an overflow.
    peak = std::max(peak, std::abs(static_cast<int>(x[i])));
  }
  raw.clear();
  raw.shrink_to_fit();
  // Raises quiet recordings to a peak of 28000 and leaves louder ones alone: with a peak of 14000
  // every sample doubles. Total silence has peak 0 and is left out, which also avoids dividing by
  // zero. The product stays below 28000 * 28000 and fits in an int.
  if (peak >= 1 && peak < 28000) {
    for (auto& s : x) s = static_cast<int16_t>(s * 28000 / peak);
  }

  // n x dstRate overflows 32 bits for long recordings: 64-bit throughout.
  const int64_t m = n * dstRate / srcRate - 1;
  // m can be -1, as for a single sample going from 16 to 8 kHz, so it is held at 0 before it
  // becomes a size.
  std::vector<uint8_t> out(static_cast<size_t>(std::max<int64_t>(m, 0)) * wsize);
  int64_t produced = 0;
  if (srcRate == dstRate) {
    for (; produced < m; ++produced) wr(out.data() + produced * wsize, x[produced]);
  } else {
    // Linear interpolation to srcRate x dstRate points per input interval,
    // then the mean of every group of srcRate points.
    int64_t sum = 0, counter = 0;
    // From 8 to 16 kHz each interval gives 16 points, and each group of 8 gives one output: two
    // per input. From 16 to 8 kHz it is 8 points and groups of 16: one output per two inputs. sum
    // and counter run on across intervals, because a group may span several.
    for (int64_t i = 0; i + 1 < n && produced < m; ++i) {
      int64_t v = x[i];
      // The step is cut to an integer, but v starts again from the true sample in each interval,
      // so the error does not add up. Between 0 and 100 at 16 points the step is 6, and groups of
      // 8 give the means 21 and 69.
      const int64_t step = (x[i + 1] - x[i]) / dstRate;
      for (int64_t k = 0; k < dstRate && produced < m; ++k) {
        sum += v;
        if (++counter == srcRate) {
          wr(out.data() + produced * wsize, static_cast<int16_t>(sum / srcRate));
          ++produced;
          sum = 0;
          counter = 0;
        }
        v += step;
      }
    }
  }
  // n samples have only n - 1 intervals, so the loop can end before m: 100 samples from 8 to 16
  // kHz give m = 199 but 99 * 16 / 8 = 198 outputs. The unused rest is cut off here.
  out.resize(static_cast<size_t>(produced) * wsize);

  const int dstEnc = AudioFormatEncoding(dstFormat);
  const bool wav = HasWavExtension(dstPath);
  uint8_t* mp3 = nullptr;
  const uint8_t* data = out.data();
  size_t dataSize = out.size();
  if (dstEnc == AUDIO_ENC_MP3) {
    int bytes = 0;
    if (produced <= 0 || produced > INT_MAX) return 0;
    // out holds 16-bit PCM at this point, so the encoder is given that format: 0x100 is the PCM
    // encoding above the rate byte.
    mp3 = AcmPcmToMp3(out.data(), static_cast<int>(dstRate) | 0x100, static_cast<int>(produced), &bytes);
    if (!mp3) return 0;
    data = mp3;
    dataSize = static_cast<size_t>(bytes);
  } else if (dstEnc == AUDIO_ENC_ISDN_ALAW && wav) {
    // Players know plain A-law only: turn the line order back.
    for (auto& b : out) b = WavReverseBits(b);
  }
  // data may point into this buffer, so the owner has to live until the file is written. For other
  // encodings it holds null.
  std::unique_ptr<uint8_t, decltype(&free)> mp3Owner(mp3, &free);
  // The longest header, MP3, has 70 bytes, of which 62 count towards the RIFF size, so a margin of
  // 64 keeps that field within 32 bits.
  if (wav && dataSize > 0xFFFFFFFFu - 64) return 0;

  // The destination is opened after reading, converting and encoding have succeeded, so a failure
  // up to here leaves an existing file alone.
  FilePtr f(fopen(dstPath, "wb"));
  if (!f) return 0;
  bool ok = true;
  if (wav) {
    const auto header = MakeWavHeader(dstFormat, static_cast<uint32_t>(dataSize), static_cast<uint32_t>(produced));
    ok = fwrite(header.data(), 1, header.size(), f.get()) == header.size();
  }
  if (ok && dataSize) ok = fwrite(data, 1, dataSize, f.get()) == dataSize;
  // Buffered bytes may reach the disk only at the close, so its result counts too. release keeps
  // FilePtr from closing a second time.
  if (fclose(f.release()) != 0) ok = false;
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------- silence

int WavTrimSilence(const char* path, int format, int level) {
  if (!path) return 0;
  // -1 asks for the level from the profile; other negative values are refused.
  if (level == -1) level = WavSilenceLevel();
  if (level < 0) return 0;
  int size = 0;
  WavSampleReader rd = WavGetReader(format, &size);
  if (!rd) return 0;
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, &data)) return 0;
  const int64_t len = static_cast<int64_t>(data.size());
  if (len == 0) return 1;

  // Byte offsets of the first and last loud sample, or -1 when there is none.
  int64_t first = -1, last = -1;
  for (int64_t off = 0; off + size <= len; off += size) {
    if (Loud(rd(data.data() + off), level)) {
      if (first < 0) first = off;
      last = off;
    }
  }
  // Half a second in bytes, kept on both sides of the loud part: 8 * 2 * 500 = 8000 for 16-bit PCM
  // at 8 kHz. A file without a loud sample keeps about its first half second.
  const int64_t margin = static_cast<int64_t>(AudioFormatRate(format)) * size * 500;
  const int64_t start = std::max<int64_t>(first - margin, 0);
  int64_t end = last + margin;
  if (end >= len) end = len - size;
  // Keep whole samples: without a loud sample the end lies one byte short
  // of the margin.
  end -= end % size;
  if (end < start) end = start;
  return ReplaceFile(path, data.data() + start, static_cast<size_t>(end - start)) ? 1 : 0;
}

int WavWriteSilence(const char* path, int format, int ms) {
  if (!path) return 0;
  // Needed here because the fill bytes are taken from the tables directly, without WavGetWriter.
  WavBuildTables();
  FilePtr f(fopen(path, "wb"));
  if (!f) return 0;
  uint8_t fill = 0;
  int blockBytes = 0;
  switch (AudioFormatEncoding(format)) {
    case AUDIO_ENC_PCM16: blockBytes = 1024; break;
    case AUDIO_ENC_PCM16_STEREO: blockBytes = 2048; break;
    // Silence in G.711 is the code of sample 0, not a zero byte: 0xD5 for A-law, 0xFF for u-law
    // and 0xAB for the reversed order.
    case AUDIO_ENC_ALAW: blockBytes = 512; fill = g_tables.alawEncode[0]; break;
    case AUDIO_ENC_ULAW: blockBytes = 512; fill = g_tables.ulawEncode[0]; break;
    case AUDIO_ENC_ISDN_ALAW: blockBytes = 512; fill = g_tables.isdnEncode[0]; break;
    default: return 0;
  }
  // No duration still makes a file, an empty one, and counts as success.
  if (ms <= 0) return fclose(f.release()) == 0 ? 1 : 0;
  const int64_t samples = static_cast<int64_t>(ms) * AudioFormatRate(format);
  // Whole blocks of 512 samples, rounded up: 100 ms at 8 kHz are 800 samples, which become 2
  // blocks or 128 ms.
  const int64_t blocks = (samples + 511) / 512;
  std::vector<uint8_t> block(static_cast<size_t>(blockBytes), fill);
  for (int64_t i = 0; i < blocks; ++i) {
    if (fwrite(block.data(), 1, block.size(), f.get()) != block.size()) return 0;
  }
  return fclose(f.release()) == 0 ? 1 : 0;
}

int WavSilenceRun(int previousMs, const uint8_t* samples, int count, int level, int format) {
  // Meant to be chained: the result of one block goes in as previousMs of the next. Input that
  // cannot be measured returns the run unchanged.
  if (level == -1) level = WavSilenceLevel();
  if (level < 0 || !samples || count <= 0) return previousMs;
  int size = 0;
  WavSampleReader rd = WavGetReader(format, &size);
  const int rate = AudioFormatRate(format);
  if (!rd || rate == 0) return previousMs;
  int quiet = 0;
  for (int i = 0; i < count; ++i) {
    if (Loud(rd(samples + static_cast<size_t>(i) * size), level)) {
      quiet = 0;
      // A loud sample ends the run carried over from earlier blocks as well, so only the quiet
      // samples behind the last loud one count.
      previousMs = 0;
    } else {
      ++quiet;
    }
  }
  // The rate in kHz is the number of samples per millisecond: 160 quiet samples at 8 kHz add 20
  // ms, and 100 add 12, the rest being dropped.
  return previousMs + quiet / rate;
}

int WavSilenceLevel() {
  // Read on the first call and kept for the life of the process, so a later change in the profile
  // has no effect. Concurrent first calls wait for the one that reads.
  static const int level = [] {
    const int v = ProfileGetInt("main", "silence_clip_value");
    if (v < 1) return 1500;
    // The cap keeps both bounds in Loud meaningful; at 32767 everything counts as quiet.
    return std::min(v, 32767);
  }();
  return level;
}

unsigned WavAverageLevel(const uint8_t* samples, int count, int format) {
  int size = 0;
  WavSampleReader rd = WavGetReader(format, &size);
  if (!samples || count <= 0 || !rd) return 0;
  // 64-bit, since a few hundred thousand loud samples would already overflow 32 bits. Magnitudes
  // are summed, so opposite signs do not cancel: 1000, -1000, 500 and -500 average 750.
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<unsigned>(std::abs(static_cast<int>(rd(samples + static_cast<size_t>(i) * size))));
  const unsigned avg = static_cast<unsigned>(sum / static_cast<unsigned>(count));
  LogWrite("%u", avg);
  return avg;
}
