// Tests of the growable byte buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/membuf.h"
#include "testsupport/testsupport.h"

TEST(MemBuf, GrowthArithmetic) {
  struct Case { uint32_t total; size_t append; uint32_t wantCapacity; } cases[] = {
      {0, 10, 16394},                         // 10 + the minimum step of 16 KiB
      {0, 100000, 116384},
      {100000, 10, 100010 + 25000},           // a quarter of the total
      {65536, 1, 65537 + 16384},              // a quarter is exactly the minimum
      {8u << 20, 100, (8u << 20) + 100 + (1u << 20)},  // capped at 1 MiB
  };
  for (const auto& c : cases) {
    MemBuf b;
    MemBufInit(&b);
    std::vector<uint8_t> fill(c.total, 'f');
    if (c.total) {
      // Reach the total with a buffer that is exactly full.
      b.data = static_cast<uint8_t*>(malloc(c.total));
      memcpy(b.data, fill.data(), c.total);
      b.total = b.capacity = c.total;
    }
    std::vector<uint8_t> more(c.append);
    for (size_t i = 0; i < more.size(); ++i) more[i] = static_cast<uint8_t>(i * 7);
    MemBufAppend(&b, more.data(), more.size());
    EXPECT_EQ(b.capacity, c.wantCapacity) << c.total << "+" << c.append;
    ASSERT_EQ(b.total, c.total + c.append);
    if (c.total) {
      EXPECT_EQ(memcmp(b.data, fill.data(), c.total), 0);
    }
    EXPECT_EQ(memcmp(b.data + c.total, more.data(), c.append), 0);
    MemBufFree(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.total, 0u);
    EXPECT_EQ(b.capacity, 0u);
  }
}

TEST(MemBuf, AppendsWithinCapacityWithoutMoving) {
  MemBuf b;
  MemBufInit(&b);
  MemBufAppend(&b, "abc", 3);
  uint8_t* first = b.data;
  MemBufAppend(&b, "def", 3);
  EXPECT_EQ(b.data, first);
  EXPECT_EQ(b.capacity, 16387u);
  MemBufAppend(&b, "", 1);  // the caller's own terminator
  EXPECT_STREQ(reinterpret_cast<char*>(b.data), "abcdef");
  // Nothing to append.
  MemBufAppend(&b, nullptr, 5);
  MemBufAppend(&b, "x", 0);
  MemBufAppend(nullptr, "x", 1);
  EXPECT_EQ(b.total, 7u);
  MemBufFree(&b);
}

// A record whose total is a few bytes short of 4 GiB: the sum of total and
// length must not wrap round to a small number and overrun the buffer.
static void AppendPastFourGiB() {
  uint8_t small[16] = {};
  MemBuf b = {UINT32_MAX - 4, UINT32_MAX - 4, small};
  MemBufAppend(&b, "0123456789", 10);
}

TEST(MemBufDeathTest, OverflowingTotalEndsTheProcessWithALogLine) {
  // "fast" forks without a new exec, so the child keeps this program's test
  // root and its log file.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_EQ(zt::Shell("mkdir -p '" + zt::Root() + "/lib/ZUVABOX/log'"), 0);
  EXPECT_DEATH(AppendPastFourGiB(), "");
  std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/membuf_test.log");
  EXPECT_NE(log.find("MemBufAppend: cannot allocate 4294967301 bytes"), std::string::npos) << log;
}
