/*
 * Helpers for the fax tests: they compare pages, read the test program's log, build paths and pick
 * values out of text reports. A global gtest environment makes the log folder before the first
 * test runs. The paths all start at zt::Root().
 */
#include "fax/tests/faxtestutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/testsupport.h"

namespace faxtest {

namespace {
// The log folder exists in an installed root; make it in the test root.
class LogFolder : public testing::Environment {
 public:
  void SetUp() override {
    // mkdir makes one level per call, so parents come first; an existing folder only makes the
    // call fail, which is ignored.
    for (const char* sub : {"/lib", "/lib/ZUVABOX", "/lib/ZUVABOX/log"}) mkdir((zt::Root() + sub).c_str(), 0770);
  }
};
const auto* g_env = testing::AddGlobalTestEnvironment(new LogFolder);
}  // namespace

std::string FirstDiff(const BmpPage& a, const BmpPage& b, int rows, uint32_t mask) {
  for (int y = 0; y < rows; ++y) {
    const uint32_t* ra = BmpRow(&a, y);
    const uint32_t* rb = BmpRow(&b, y);
    if (!ra || !rb) return "missing row " + std::to_string(y);
    // Only the common width is compared: pages 1728 and 1700 wide match if their first 1700
    // columns do.
    int w = a.width < b.width ? a.width : b.width;
    for (int x = 0; x < w; ++x)
      if ((ra[x] & mask) != (rb[x] & mask)) return std::to_string(x) + "," + std::to_string(y);
  }
  return "";
}

std::string LogText() {
  std::string self = zt::SelfPath();
  std::string name = self.substr(self.find_last_of('/') + 1);
  return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/" + name + ".log");
}

std::string Tmp(const std::string& name) {
  std::string dir = zt::Root() + "/fax";
  mkdir(dir.c_str(), 0700);
  return dir + "/" + name;
}

std::string Peer(const std::string& cmd, int* rc) {
  std::string out;
  int r = zt::Shell(cmd, &out);
  if (rc) *rc = r;
  return out;
}

std::string Field(const std::string& report, const std::string& name) {
  size_t p = report.find(name);
  if (p == std::string::npos) return "";
  p += name.size();
  while (report[p] == ' ') ++p;
  // Without a newline, npos - p exceeds what is left, so substr runs to the end.
  return report.substr(p, report.find('\n', p) - p);
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace faxtest
