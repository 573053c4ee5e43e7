// Tests of the zip writer, checked with unzip and zipinfo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>

#include "common/zip.h"
#include "testsupport/testsupport.h"

namespace {

// Seconds since 1970 of a local (Europe/Berlin) time.
time_t Local(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

// Runs the tests inside a folder of the test root, so that entries can be
// named by relative paths.
class ZipTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    dir_ = zt::Root() + "/zip-" + testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(zt::Shell("mkdir -p '" + dir_ + "/log'"), 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(oldCwd_), 0); }
  // Runs a checker in the folder; its output comes back with every run of
  // blanks folded into one, so that column widths do not matter.
  int Check(const std::string& cmd, std::string* out) {
    std::string raw;
    int rc = zt::Shell("cd '" + dir_ + "' && " + cmd, &raw);
    out->clear();
    for (char c : raw)
      if (c != ' ' || out->empty() || out->back() != ' ') *out += c;
    return rc;
  }

  char oldCwd_[PATH_MAX];
  std::string dir_;
};

}  // namespace

TEST(ZipFileDate, DosDateAndTimeInLocalTime) {
  std::string f = zt::Root() + "/dated";
  zt::WriteFile(f, "x");
  struct Case { time_t t; uint32_t want; } cases[] = {
      {Local(2021, 7, 15, 13, 45, 30), 0x52EF6DAFu},  // summer time
      {Local(2020, 1, 2, 3, 4, 7), 0x50221883u},      // seconds in 2-second steps
      {Local(1980, 1, 1, 0, 0, 0), 0x00210000u},
      {Local(1975, 6, 1, 12, 0, 0), 0u},              // before DOS dates begin
  };
  for (const auto& c : cases) {
    SetMtime(f, c.t);
    EXPECT_EQ(ZipFileDate(f.c_str()), c.want) << c.t;
  }
  EXPECT_EQ(ZipFileDate((zt::Root() + "/missing").c_str()), 0u);
  EXPECT_EQ(ZipFileDate(nullptr), 0u);
}

TEST_F(ZipTest, ArchivePassesUnzipWithLevel9AndTheFileDate) {
  // Text that compresses, then bytes that do not, spanning several blocks.
  std::string log;
  for (int i = 0; i < 3000; ++i) log += "[15.07.2021 13:45:" + std::to_string(i % 60) + "] line\r\n";
  uint32_t x = 12345;
  for (int i = 0; i < 40000; ++i) {
    x = x * 1103515245u + 12345u;
    log += static_cast<char>(x >> 24);
  }
  zt::WriteFile(dir_ + "/log/zuva.log", log);
  SetMtime(dir_ + "/log/zuva.log", Local(2021, 7, 15, 13, 45, 30));
  zt::WriteFile(dir_ + "/empty.txt", "");
  SetMtime(dir_ + "/empty.txt", Local(2024, 12, 24, 18, 0, 0));

  ZipArchive* z = ZipOpen("out.zip", 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFile(z, "log/zuva.log"), 1);
  EXPECT_EQ(ZipAddFile(z, "empty.txt"), 1);
  EXPECT_EQ(ZipAddFile(z, "log/missing.log"), 0);
  EXPECT_EQ(ZipClose(z), 1);

  std::string out;
  EXPECT_EQ(Check("unzip -t out.zip", &out), 0) << out;
  EXPECT_EQ(Check("zipinfo -1 out.zip", &out), 0);
  EXPECT_EQ(out, "log/zuva.log\nempty.txt\n");
  EXPECT_EQ(Check("zipinfo out.zip", &out), 0);
  EXPECT_NE(out.find(" defX 21-Jul-15 13:45 log/zuva.log"), std::string::npos) << out;
  EXPECT_EQ(Check("zipinfo -v out.zip log/zuva.log", &out), 0);
  EXPECT_NE(out.find("compression sub-type (deflation): maximum"), std::string::npos) << out;
  EXPECT_NE(out.find("file last modified on (DOS date/time): 2021 Jul 15 13:45:30"), std::string::npos) << out;
  EXPECT_NE(out.find("length of extra field: 0 bytes"), std::string::npos) << out;
  EXPECT_EQ(Check("unzip -p out.zip log/zuva.log", &out), 0);
  EXPECT_TRUE(out == log) << "contents differ, " << out.size() << " bytes";
}

TEST_F(ZipTest, AppendAddsToAnExistingArchiveOrCreatesOne) {
  zt::WriteFile(dir_ + "/a.txt", "first");
  zt::WriteFile(dir_ + "/b.txt", "second");

  // Append to an archive that does not exist yet creates it.
  ZipArchive* z = ZipOpen("ring.zip", 1);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFile(z, "a.txt"), 1);
  EXPECT_EQ(ZipClose(z), 1);
  z = ZipOpen("ring.zip", 1);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFile(z, "b.txt"), 1);
  EXPECT_EQ(ZipClose(z), 1);

  std::string out;
  EXPECT_EQ(Check("unzip -t ring.zip", &out), 0) << out;
  EXPECT_EQ(Check("zipinfo -1 ring.zip", &out), 0);
  EXPECT_EQ(out, "a.txt\nb.txt\n");

  // Without append the archive starts afresh.
  z = ZipOpen("ring.zip", 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFile(z, "b.txt"), 1);
  EXPECT_EQ(ZipClose(z), 1);
  EXPECT_EQ(Check("zipinfo -1 ring.zip", &out), 0);
  EXPECT_EQ(out, "b.txt\n");
}

TEST_F(ZipTest, RefusedInputs) {
  zt::WriteFile(dir_ + "/old.txt", "from before 1980");
  SetMtime(dir_ + "/old.txt", Local(1979, 12, 31, 23, 0, 0));
  ZipArchive* z = ZipOpen("x.zip", 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFile(z, "old.txt"), 0);  // no DOS date for it
  EXPECT_EQ(ZipAddFile(z, nullptr), 0);
  EXPECT_EQ(ZipAddFile(z, "log"), 0);      // a folder cannot be read as a file
  EXPECT_EQ(ZipClose(z), 1);
  // Nothing refused left an entry behind.
  std::string out;
  EXPECT_EQ(Check("zipinfo -1 x.zip", &out), 1) << out;  // "Empty zipfile."
  EXPECT_EQ(ZipOpen("no/such/folder/x.zip", 0), nullptr);
  EXPECT_EQ(ZipAddFile(nullptr, "old.txt"), 0);
  EXPECT_EQ(ZipClose(nullptr), 0);
}
