// checksum.cpp - CRC-32 (computed by zlib) and MD5.
#include "common/checksum.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace {

// Each index goes through eight steps, lowest bit first: a set low bit shifts right and mixes in
// the polynomial, a clear one only shifts. Index 0 therefore stays 0, and index 128 becomes
// 0xEDB88320, since its one bit reaches the bottom just before the eighth step.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

const uint32_t* Crc32Table() { return kCrcTable.data(); }

uint32_t Crc32Update(uint32_t crc, const void* data, size_t length) {
  // Null data gives 0 whatever crc was passed in, so a null piece in the middle of a continued sum
  // drops the value so far.
  if (!data) return 0;
  // zlib's crc32 is this very CRC (same table, same inversions), so its
  // continuation matches ours.
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

// --- MD5 (RFC 1321) ---------------------------------------------------------

namespace {

// n must lie between 1 and 31, because a shift by 32 is undefined for a 32-bit value. The amounts
// in kShift run from 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

}  // namespace

// Shifts instead of a memory copy keep the result the same on any byte order: 0x67452301 becomes
// 01 23 45 67.
void Md5Encode(uint8_t* out, const uint32_t* in, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    out[j] = static_cast<uint8_t>(in[i]);
    out[j + 1] = static_cast<uint8_t>(in[i] >> 8);
    out[j + 2] = static_cast<uint8_t>(in[i] >> 16);
    out[j + 3] = static_cast<uint8_t>(in[i] >> 24);
  }
}

void Md5Decode(uint32_t* out, const uint8_t* in, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    out[i] = uint32_t(in[j]) | (uint32_t(in[j + 1]) << 8) | (uint32_t(in[j + 2]) << 16) |
             (uint32_t(in[j + 3]) << 24);
  }
}

// Works on copies of the four state words and adds them back at the end. Each group of 16 steps
// reads all 16 words in an order of its own: step 17 takes word (5 * 17 + 1) % 16 = 6.
void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  Md5Decode(x, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Md5Init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bits = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void Md5Update(Md5Context* ctx, const void* data, size_t length) {
  if (!data || !length) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The bit count also tells how full the buffer is: after 70 bytes it is 560, and (560 >> 3) & 63
  // gives the 6 bytes still waiting.
  size_t have = static_cast<size_t>((ctx->bits >> 3) & 63);
  ctx->bits += static_cast<uint64_t>(length) << 3;
  size_t room = 64 - have;
  size_t i = 0;
  // With 6 bytes waiting and 130 new ones, 58 fill the buffer, one block is hashed straight from
  // the input, and the last 8 go to the start of the buffer.
  if (length >= room) {
    memcpy(ctx->buffer + have, p, room);
    Md5Transform(ctx->state, ctx->buffer);
    for (i = room; i + 63 < length; i += 64) Md5Transform(ctx->state, p + i);
    have = 0;
  }
  memcpy(ctx->buffer + have, p + i, length - i);
}

void Md5Final(uint8_t digest[16], Md5Context* ctx) {
  static const uint8_t kPadding[64] = {0x80};
  uint8_t bits[8];
  // The length is taken before the padding, because Md5Update counts the padding bytes in
  // ctx->bits too.
  uint32_t words[2] = {static_cast<uint32_t>(ctx->bits), static_cast<uint32_t>(ctx->bits >> 32)};
  Md5Encode(bits, words, 8);
  size_t have = static_cast<size_t>((ctx->bits >> 3) & 63);
  // Pads to 56 bytes within a block so that the 8 length bytes complete it. With 3 bytes waiting
  // the pad is 53; with 56 it is 64, the longest case and just the size of kPadding.
  size_t pad = have < 56 ? 56 - have : 120 - have;
  Md5Update(ctx, kPadding, pad);
  Md5Update(ctx, bits, 8);
  Md5Encode(digest, ctx->state, 16);
  memset(ctx, 0, sizeof *ctx);
}

// Null data gives the digest of an empty message, since Md5Update ignores it.
void Md5Digest(uint8_t digest[16], const void* data, size_t length) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, data, length);
  Md5Final(digest, &ctx);
}
