// Tests of the bounded copies and the string helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "common/strings.h"

TEST(StrLCpy, CutsAndReportsNeededLength) {
  struct Case { const char* src; size_t size; const char* want; size_t ret; } cases[] = {
      {"hello", 10, "hello", 5},
      {"hello", 6, "hello", 5},
      {"hello", 5, "hell", 5},
      {"hello", 1, "", 5},
      {"", 4, "", 0},
  };
  for (const auto& c : cases) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(StrLCpy(buf, c.src, c.size), c.ret) << c.src << "/" << c.size;
    EXPECT_STREQ(buf, c.want) << c.src << "/" << c.size;
  }
}

TEST(StrLCat, AppendsWithinSize) {
  char buf[8] = "abc";
  EXPECT_EQ(StrLCat(buf, "defgh", sizeof buf), 8u);
  EXPECT_STREQ(buf, "abcdefg");
}
