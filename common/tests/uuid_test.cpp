// Tests of GUIDs and their texts.
//
// The test program supplies its own uuid_generate in front of libuuid's, so
// a test can hand UuidNew chosen bytes and compare with libuuid's own text
// of the same bytes.
#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <cstring>
#include <set>
#include <string>

#include "common/uuid.h"

namespace {
// Points at the caller's bytes without copying them. While it is null, GUIDs are random; a test
// that sets it must reset it, or later tests would get the same GUID every time.
const unsigned char* g_fixedBytes = nullptr;
}

// C linkage gives this the symbol name that callers of libuuid use. The random branch calls
// uuid_generate_random because uuid_generate would be this function again.
extern "C" void uuid_generate(uuid_t out) {
  if (g_fixedBytes)
    memcpy(out, g_fixedBytes, 16);
  else
    uuid_generate_random(out);
}

TEST(Uuid, TextEqualsLibuuidTextOfTheSameBytes) {
  const unsigned char cases[][16] = {
      {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
      {0xF4, 0x7A, 0xC1, 0x0B, 0x58, 0xCC, 0x43, 0x72, 0xA5, 0x67, 0x0E, 0x02, 0xB2, 0xC3, 0xD4, 0x79},
      {0x80, 0, 0, 0x01, 0xFF, 0x00, 0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8},
  };
  for (const auto& bytes : cases) {
    char want[UUID_TEXT_SIZE];
    uuid_unparse_lower(bytes, want);
    g_fixedBytes = bytes;
    Guid g;
    EXPECT_EQ(UuidNew(&g), 0);
    char text[UUID_TEXT_SIZE];
    EXPECT_EQ(UuidFormat(text, sizeof text, &g), text);
    EXPECT_STREQ(text, want);
    // UuidCreateText makes a GUID of its own, but the bytes are still fixed, so its text must
    // match as well.
    char created[UUID_TEXT_SIZE];
    EXPECT_EQ(UuidCreateText(created, sizeof created), 0);
    EXPECT_STREQ(created, want);
    char16_t wide[UUID_TEXT_SIZE];
    // The size counts char16_t units, not bytes; sizeof wide would claim twice the room.
    EXPECT_EQ(UuidCreateTextW(wide, UUID_TEXT_SIZE), 0);
    EXPECT_EQ(std::u16string(wide), std::u16string(want, want + 36));
    g_fixedBytes = nullptr;
  }
  // The numeric fields carry the bytes big-endian.
  g_fixedBytes = cases[0];
  Guid g;
  UuidNew(&g);
  g_fixedBytes = nullptr;
  // Bytes 00 11 22 33 must read as 0x00112233. Copying them straight into the field would give
  // 0x33221100 on a little-endian machine.
  EXPECT_EQ(g.data1, 0x00112233u);
  EXPECT_EQ(g.data2, 0x4455);
  EXPECT_EQ(g.data3, 0x6677);
  EXPECT_EQ(g.data4[0], 0x88);
  EXPECT_EQ(g.data4[7], 0xFF);
}

TEST(Uuid, FormatOfGivenGuids) {
  struct Case { Guid g; size_t size; const char* want; } cases[] = {
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, 37, "00000000-0000-0000-0000-000000000000"},
      {{0xDEADBEEF, 0xABCD, 0x0123, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}}, 37,
       "deadbeef-abcd-0123-fedc-ba9876543210"},
      {{0xDEADBEEF, 0xABCD, 0x0123, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}}, 9,
       "deadbeef"},
  };
  // Size 9 leaves room for eight characters and the terminator, so only the first group remains,
  // in the narrow and the wide text alike.
  for (const auto& c : cases) {
    char text[40];
    UuidFormat(text, c.size, &c.g);
    EXPECT_STREQ(text, c.want);
    char16_t wide[40];
    UuidFormatW(wide, c.size, &c.g);
    std::string w(c.want);
    EXPECT_EQ(std::u16string(wide), std::u16string(w.begin(), w.end()));
  }
}

TEST(Uuid, NewGuidsAreRandomVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char text[UUID_TEXT_SIZE];
    ASSERT_EQ(UuidCreateText(text, sizeof text), 0);
    // Stops the test on a wrong length before fixed positions are read. Position 14 opens the
    // third group and holds the version; position 19 opens the fourth, where the variant bits 10
    // allow only 8, 9, a or b.
    ASSERT_EQ(strlen(text), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(strchr("89ab", text[19]), nullptr) << text;
    seen.insert(text);
  }
  // The set drops duplicates, so a size of 50 proves that no text came twice.
  EXPECT_EQ(seen.size(), 50u);
}
