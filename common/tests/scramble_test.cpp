// scramble_test.cpp - the scrambler against an independent block cipher
// (OpenSSL's Blowfish, used here only as the reference), and the key file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scramble.h"
#include "testsupport/testsupport.h"

namespace {

// An empty vector may hold a null data pointer, so getrandom is called only for n above 0.
std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) {
    EXPECT_EQ(getrandom(v.data(), n, 0), static_cast<ssize_t>(n));
  }
  return v;
}

uint64_t RandomStart() {
  uint64_t s;
  getrandom(&s, sizeof s, 0);
  return s;
}

// The stream written from its description on top of the reference cipher.
void ReferenceStream(const std::vector<uint8_t>& key, uint64_t start, uint8_t* data, size_t n,
                     bool decipher) {
  BF_KEY bk;
  BF_set_key(&bk, static_cast<int>(key.size()), key.data());
  // reg is the 64-bit register of the stream, held as two 32-bit halves with the high one first. A
  // start of 0x0123456789ABCDEF gives 0x01234567 and 0x89ABCDEF.
  BF_LONG reg[2] = {static_cast<BF_LONG>(start >> 32), static_cast<BF_LONG>(start & 0xFFFFFFFF)};
  for (size_t i = 0; i < n; ++i) {
    // The register is encrypted forwards in both directions, because the cipher only supplies a
    // key byte. That byte, the lowest of the low half, is XORed into the data.
    BF_encrypt(reg, &bk);
    uint8_t in = data[i], out = in ^ static_cast<uint8_t>(reg[1] & 0xFF);
    data[i] = out;
    // The encrypted register moves up by 8 bits, losing its top byte, and takes the plain byte at
    // the bottom. The plain byte is the input when enciphering and the output when deciphering, so
    // both directions pass through the same register states.
    uint64_t r = (uint64_t{reg[0]} << 32 | reg[1]) << 8 | (decipher ? out : in);
    reg[0] = static_cast<BF_LONG>(r >> 32);
    reg[1] = static_cast<BF_LONG>(r & 0xFFFFFFFF);
  }
}

TEST(Scramble, BlockMatchesPublishedVectorsAndReference) {
  struct Vector {
    uint64_t key, plain, cipher;
  };
  const Vector published[] = {
      {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
      {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
      {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
  };
  for (const auto& v : published) {
    uint8_t key[8];
    // The key goes in most significant byte first: i = 0 shifts by 56 and takes the top byte.
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(v.key >> (56 - 8 * i));
    ScrambleContext ctx;
    ScrambleSetKey(&ctx, key, sizeof key);
    uint32_t l = static_cast<uint32_t>(v.plain >> 32), r = static_cast<uint32_t>(v.plain);
    ScrambleBlock(&ctx, &l, &r);
    EXPECT_EQ(uint64_t{l} << 32 | r, v.cipher) << std::hex << v.key;
  }
  for (int round = 0; round < 200; ++round) {
    // Key lengths run from 1 to 56 bytes, Blowfish's longest key, and 200 rounds reach each length
    // at least three times.
    auto key = Random(1 + round % 56);
    ScrambleContext ctx;
    ScrambleSetKey(&ctx, key.data(), key.size());
    BF_KEY bk;
    BF_set_key(&bk, static_cast<int>(key.size()), key.data());
    auto block = Random(8);
    uint32_t l, r;
    memcpy(&l, block.data(), 4);
    memcpy(&r, block.data() + 4, 4);
    // The halves are copied before ScrambleBlock overwrites l and r in place. Their byte order
    // does not matter, as both ciphers start from the same numbers.
    BF_LONG ref[2] = {l, r};
    BF_encrypt(ref, &bk);
    ScrambleBlock(&ctx, &l, &r);
    ASSERT_EQ(l, ref[0]) << round;
    ASSERT_EQ(r, ref[1]) << round;
  }
}

TEST(Scramble, StreamMatchesReferenceAndRoundTrips) {
  for (int round = 0; round < 100; ++round) {
    auto key = Random(16);
    uint64_t start = RandomStart();
    // 7 and 97 share no factor, so the first 97 rounds use each length from 0 to 96 once, the
    // empty buffer included.
    auto plain = Random(static_cast<size_t>(round * 7 % 97));
    auto ours = plain, ref = plain;
    ScrambleBuffer(key.data(), key.size(), start, ours.data(), ours.size(), 0);
    ReferenceStream(key, start, ref.data(), ref.size(), false);
    ASSERT_EQ(ours, ref) << round;
    auto again = plain;  // the same text gives the same bytes
    ScrambleBuffer(key.data(), key.size(), start, again.data(), again.size(), 0);
    ASSERT_EQ(again, ours);
    // A last argument of 1 deciphers in place. It needs the same key and start as the enciphering
    // call.
    ScrambleBuffer(key.data(), key.size(), start, ours.data(), ours.size(), 1);
    ASSERT_EQ(ours, plain) << round;
  }
}

TEST(Scramble, OnePlainByteChangesEveryLaterByte) {
  auto key = Random(16);
  uint64_t start = RandomStart();
  std::vector<uint8_t> a(64, 'x'), b = a;
  b[10] = 'y';
  ScrambleBuffer(key.data(), key.size(), start, a.data(), a.size(), 0);
  ScrambleBuffer(key.data(), key.size(), start, b.data(), b.size(), 0);
  // A key byte depends only on the plain bytes before it, so the first ten bytes must agree.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a[i], b[i]) << i;
  size_t differ = 0;
  for (size_t i = 10; i < a.size(); ++i) differ += a[i] != b[i];
  // Indexes 10 to 63 are 54 positions, so the limit of 50 allows four chance equalities, each with
  // odds of about 1 in 256.
  EXPECT_GE(differ, 50u);  // each later byte differs but for chance equalities
}

TEST(Scramble, InstallationKeyFile) {
  char path[ZUVA_MAX_PATH];
  ASSERT_TRUE(ScrambleKeyFilePath(path, sizeof path));
  EXPECT_EQ(std::string(path), zt::Root() + "/lib/ZUVABOX/zuva.key");
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // This must run before the key file is created below: it checks that a missing key makes the
  // call fail, creates no file and leaves a log line.
  EXPECT_FALSE(ScrambleSecret(data, sizeof data, 0));  // no key: nothing made up
  EXPECT_FALSE(zt::FileExists(path));
  std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/scramble_test.log");
  EXPECT_NE(log.find("key file"), std::string::npos);

  ASSERT_TRUE(ScrambleCreateKeyFile(path));
  EXPECT_FALSE(ScrambleCreateKeyFile(path));  // never replaced
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // 16 key bytes are followed by the 8 bytes of the start value.
  EXPECT_EQ(st.st_size, 24);

  std::string bytes = zt::ReadFile(path);
  std::vector<uint8_t> key(bytes.begin(), bytes.begin() + 16);
  uint64_t start = 0;
  // The start value is stored with its highest byte first. The cast to uint8_t keeps a byte such
  // as 0x80 from being sign-extended and setting the bits above it.
  for (int i = 16; i < 24; ++i) start = start << 8 | static_cast<uint8_t>(bytes[i]);
  uint8_t ours[8] = {1, 2, 3, 4, 5, 6, 7, 8}, ref[8];
  memcpy(ref, ours, 8);
  ASSERT_TRUE(ScrambleSecret(ours, sizeof ours, 0));
  // Recomputing the result from the bytes in the file shows that ScrambleSecret takes both key and
  // start from there.
  ReferenceStream(key, start, ref, sizeof ref, false);
  EXPECT_EQ(memcmp(ours, ref, 8), 0);
}

}  // namespace
