// test_main.cpp - main of every GoogleTest program of the suite.
//
// Gives the program a data root of its own (ZUVA_ROOT) so that tests run in
// parallel without touching each other's files, shared memory or locks, and
// fixes the time zone. "--zt-child=NAME" runs a helper body instead. When
// every test that ran was skipped, the program ends with ZT_SKIP_RETURN_CODE,
// which CTest reports as a skipped test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "testsupport/testsupport.h"

namespace zt {
extern std::string g_root;
extern std::string g_self;
}  // namespace zt

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) { self[n] = 0; zt::g_self = self; }
  setenv("TZ", "Europe/Berlin", 1);
  tzset();

  if (argc > 1 && strncmp(argv[1], "--zt-child=", 11) == 0) {
    const char* root = getenv("ZUVA_ROOT");
    zt::g_root = root ? root : "";
    return zt::RunChildMain(argv[1] + 11, argc - 2, argv + 2);
  }

  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string name = zt::g_self.substr(zt::g_self.find_last_of('/') + 1);
  std::string templ = base + "/zuvatest-" + name + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    perror("mkdtemp");
    return 2;
  }
  zt::g_root = buf.data();
  setenv("ZUVA_ROOT", zt::g_root.c_str(), 1);
  zt::StartReaper();

  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  bool allSkipped = rc == 0 && unit.test_to_run_count() > 0 &&
                    unit.skipped_test_count() == unit.test_to_run_count();
  const char* keep = getenv("ZUVA_KEEP_ROOT");
  if (rc == 0 && !(keep && *keep == '1')) {
    std::error_code ec;
    std::filesystem::remove_all(zt::g_root, ec);
  } else {
    fprintf(stderr, "test root kept: %s\n", zt::g_root.c_str());
  }
  return allSkipped ? ZT_SKIP_RETURN_CODE : rc;
}
