// Tests of CRC-32 and MD5.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "common/checksum.h"

namespace {

// Takes the high four bits of each byte first, in lower case, so the result compares directly with
// the digest strings below.
std::string HexDigest(const uint8_t d[16]) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

}  // namespace

TEST(Crc32, CheckValueInOneAndInPieces) {
  const char* nine = "123456789";
  EXPECT_EQ(Crc32Update(0, nine, 9), 0xCBF43926u);
  // The value returned for the first part is passed in as the start of the second. Splits 0 and 9
  // make one part empty, which must leave the running value unchanged.
  for (size_t split = 0; split <= 9; ++split) {
    uint32_t crc = Crc32Update(0, nine, split);
    EXPECT_EQ(Crc32Update(crc, nine + split, 9 - split), 0xCBF43926u) << "split at " << split;
  }
  EXPECT_EQ(Crc32Update(0, "", 0), 0u);
  // Null data yields 0 whatever the running value and length, so 0x1234 is not carried on.
  EXPECT_EQ(Crc32Update(0x1234, nullptr, 5), 0u);
}

TEST(Crc32, TableIsTheStandardReflectedTable) {
  const uint32_t* t = Crc32Table();
  EXPECT_EQ(t[0], 0u);
  EXPECT_EQ(t[1], 0x77073096u);
  // Index 128 has only bit 7 set: seven shifts bring it down to 1, and the eighth shifts it out
  // and leaves the bare polynomial.
  EXPECT_EQ(t[128], 0xEDB88320u);
  EXPECT_EQ(t[255], 0x2D02EF8Du);
  const z_crc_t* z = get_crc_table();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], static_cast<uint32_t>(z[i])) << i;
}

TEST(Md5, Rfc1321SuiteWholeAndInPieces) {
  struct Case { std::string in; const char* want; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    uint8_t d[16];
    Md5Digest(d, c.in.data(), c.in.size());
    EXPECT_EQ(HexDigest(d), c.want) << c.in.substr(0, 20);
    // The million-byte input is hashed only whole; 70 more passes over it would be slow.
    if (c.in.size() > 1000) continue;
    // The same in pieces of every size from 1 to 70 bytes (across the
    // 64-byte block and the padding boundary at 56).
    for (size_t piece = 1; piece <= 70; ++piece) {
      Md5Context ctx;
      Md5Init(&ctx);
      // For the empty input this loop makes no call, so Md5Final must also work straight after
      // Md5Init.
      for (size_t at = 0; at < c.in.size(); at += piece)
        Md5Update(&ctx, c.in.data() + at, std::min(piece, c.in.size() - at));
      Md5Final(d, &ctx);
      ASSERT_EQ(HexDigest(d), c.want) << c.in << " in pieces of " << piece;
      // Md5Final has to zero the whole context, compared here as raw bytes, so a context needs
      // Md5Init before it is used again.
      const Md5Context zero = {};
      EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0) << "context not cleared";
    }
  }
}

TEST(Md5, EncodeAndDecodeAreLittleEndian) {
  // The second word's bytes are all above 0x7F, so a decode that sign-extended them would fail.
  // The length 8 counts bytes, not words.
  const uint32_t words[2] = {0x04030201u, 0xA0B0C0D0u};
  uint8_t bytes[8];
  Md5Encode(bytes, words, 8);
  const uint8_t want[8] = {1, 2, 3, 4, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(memcmp(bytes, want, 8), 0);
  uint32_t back[2];
  Md5Decode(back, bytes, 8);
  EXPECT_EQ(back[0], words[0]);
  EXPECT_EQ(back[1], words[1]);
}
