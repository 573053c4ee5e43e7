// Tests of the binary log: records checked byte by byte in the file that a
// helper process leaves behind when it ends.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "common/binlog.h"
#include "testsupport/testsupport.h"

namespace {

uint64_t LocalMillisNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return static_cast<uint64_t>((ts.tv_sec + tm.tm_gmtoff) * 1000 + ts.tv_nsec / 1000000);
}

uint64_t U48(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 5; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

unsigned U16(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}

}  // namespace

// Writes records and ends at once: they reach the file through the flush at
// exit, not through the writer's next pass.
ZT_CHILD(writer) {
  BinLogWriteState(BINLOG_STARTED);
  BinLogWriteState(BINLOG_DIALOGS_STARTED);
  const char* strings[5] = {"abc", nullptr, "", "de", "f"};
  BinLogWriteCall(1, -2, 0x01020304, strings);
  return 0;
}

TEST(BinLog, RecordsReachTheFileAtExitByteExact) {
  uint64_t before = LocalMillisNow();
  zt::RunResult r = zt::RunChild("writer", {}, 20000);
  uint64_t after = LocalMillisNow();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  char path[1024];
  ASSERT_TRUE(BinLogGetPath(path, sizeof path, nullptr));
  EXPECT_EQ(std::string(path), zt::Root() + "/lib/ZUVABOX/log/binlog_test.binlog");
  std::string f = zt::ReadFile(path);
  ASSERT_EQ(f.size(), 12u + 12u + 534u);

  // State records: 48-bit local milliseconds, size 12, the code.
  for (size_t at : {size_t{0}, size_t{12}}) {
    uint64_t t = U48(f, at);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(U16(f, at + 6), 12u);
  }
  EXPECT_LE(U48(f, 0), U48(f, 12));
  EXPECT_EQ(U32(f, 8), 1u);
  EXPECT_EQ(U32(f, 20), 0x1000001u);

  const size_t c = 24;
  EXPECT_EQ(U16(f, c + 6), 534u);
  EXPECT_EQ(U32(f, c + 8), 1u);
  EXPECT_EQ(U32(f, c + 12), 0xFFFFFFFEu);
  EXPECT_EQ(U32(f, c + 16), 0x01020304u);
  EXPECT_EQ(U16(f, c + 20), 11u);
  EXPECT_EQ(f.substr(c + 22, 11), std::string("abc\0\0\0de\0f\0", 11));
  EXPECT_EQ(f.substr(c + 33), std::string(534 - 33, '\0'));
}

// The writer sleeps until a record is queued: each of two records, the
// second after the writer has gone back to sleep, reaches the file while
// the process runs on.
ZT_CHILD(woken) {
  char path[1024];
  if (!BinLogGetPath(path, sizeof path, nullptr)) return 2;
  for (size_t want : {size_t{12}, size_t{24}}) {
    BinLogWriteState(BINLOG_STARTED);
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = zt::FileExists(path) && zt::ReadFile(path).size() == want;
      if (!seen) usleep(10 * 1000);
    }
    if (!seen) return static_cast<int>(want);
  }
  return 0;
}

TEST(BinLog, WriterWritesQueuedRecordsWithoutAFlush) {
  // A root of its own: the other tests read this program's binary log whole.
  const std::string root = zt::Root() + "/woken";
  ASSERT_EQ(zt::Shell("mkdir -p '" + root + "'"), 0);
  zt::RunResult r = zt::Run({zt::SelfPath(), "--zt-child=woken"}, 30000, {"ZUVA_ROOT=" + root});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

ZT_CHILD(calls) {
  const std::string l200[5] = {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c'),
                               std::string(200, 'd'), std::string(200, 'e')};
  const std::string l600 = std::string(600, 'x');
  const char* cases[][5] = {
      {"", "", "", "", ""},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {l600.c_str(), "b", "c", "d", "e"},
      {l200[0].c_str(), l200[1].c_str(), l200[2].c_str(), l200[3].c_str(), l200[4].c_str()},
  };
  for (const auto& c : cases) BinLogWriteCall(0, 0, 0, c);
  return 0;
}

TEST(BinLog, CallRecordStringsAreCutToFitAllFive) {
  char path[1024];
  ASSERT_TRUE(BinLogGetPath(path, sizeof path, nullptr));
  unlink(path);
  ASSERT_EQ(zt::RunChild("calls", {}, 20000).exitCode, 0);
  std::string f = zt::ReadFile(path);
  ASSERT_EQ(f.size(), 4 * 534u);
  struct Want {
    unsigned used;
    std::string head;  // the start of the string area
  } want[] = {
      {5, std::string(5, '\0')},
      {5, std::string(5, '\0')},
      // Cut in turn: what the earlier strings take, the later ones lack.
      {512, std::string(507, 'x') + std::string(5, '\0')},
      {512, std::string(200, 'a') + '\0' + std::string(200, 'b') + '\0' + std::string(107, 'c') + std::string(3, '\0')},
  };
  for (size_t i = 0; i < 4; ++i) {
    size_t at = i * 534;
    EXPECT_EQ(U16(f, at + 6), 534u) << i;
    EXPECT_EQ(U16(f, at + 20), want[i].used) << i;
    EXPECT_EQ(f.substr(at + 22, want[i].head.size()), want[i].head) << i;
  }
}

TEST(BinLog, AppendAdvancesTheUsedCount) {
  BinLogStrings a = {};
  BinLogAppendNul(&a);
  BinLogAppendString(&a, "xy");
  EXPECT_EQ(a.used, 4u);
  EXPECT_EQ(std::string(a.text, 4), std::string("\0xy\0", 4));
  BinLogAppendString(&a, std::string(600, 'z').c_str());
  EXPECT_EQ(a.used, 512u);
  EXPECT_EQ(a.text[511], 0);
  BinLogAppendString(&a, "more");
  EXPECT_EQ(a.used, 512u);
}
