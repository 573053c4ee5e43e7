// watchlock_test.cpp - one watchdog per machine, on the folders of an
// installation (no ZUVA_ROOT). Each case runs in a mount namespace of its
// own with empty /var/lib, /run and /dev/shm, so the machine's own folders
// and shared memory are never touched: the lock's path stays the same
// whoever asks, and a second watchdog whose runtime folder differs from the
// first one's is refused.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"
#include "watch/tests/watchns.h"
#include "watch/watch.h"

namespace {

const char kLock[] = "/var/lib/ZUVABOX/zuvawatch.lock";
const char kLog[] = "/var/lib/ZUVABOX/log/zuvawatch.log";

using watchns::InNamespace;
using watchns::PrivateFolders;

bool Wait(const char* path, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (zt::ReadFile(path).find(text) != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

}  // namespace

// Prints the lock path for each effective user and runtime folder; a user
// this namespace cannot become is left out with a line that says so.
ZT_CHILD(lock_paths) {
  CHILD_CHECK(argc == 1 && PrivateFolders(argv[0]));
  struct Row {
    uid_t euid;
    const char* runtimeDir;  // XDG_RUNTIME_DIR, null: unset
  } rows[] = {
      {0, nullptr},
      {0, "/run/user/0"},
      {65534, "/run/user/65534"},
      {65534, nullptr},
  };
  // The folder exists once, as an installation makes it, so that another
  // user only has to find it.
  CHILD_CHECK(WatchLockPath() == kLock);
  int wrong = 0;
  for (const Row& r : rows) {
    if (r.runtimeDir) setenv("XDG_RUNTIME_DIR", r.runtimeDir, 1);
    else unsetenv("XDG_RUNTIME_DIR");
    if (r.euid != 0 && seteuid(r.euid) != 0) {
      printf("user %u left out: this namespace has no such user\n", static_cast<unsigned>(r.euid));
      continue;
    }
    std::string path = WatchLockPath();
    CHILD_CHECK(seteuid(0) == 0);
    printf("user %u, XDG_RUNTIME_DIR %s: %s\n", static_cast<unsigned>(r.euid),
           r.runtimeDir ? r.runtimeDir : "(unset)", path.c_str());
    if (path != kLock) wrong++;
  }
  return wrong ? 1 : 0;
}

TEST(WatchLock, PathIsTheSameForEveryUserAndRuntimeFolder) {
  zt::RunResult r = InNamespace("lock_paths", 30000);
  if (r.exitCode == -1 && r.output.empty()) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// The second watchdog: a mount namespace of its own below the first one's,
// with a runtime folder of its own (a fresh /run, another XDG_RUNTIME_DIR),
// as a watchdog of another user or session has; then `zuvawatch`.
ZT_CHILD(other_runtime) {
  CHILD_CHECK(argc == 1);
  CHILD_CHECK(unshare(CLONE_NEWNS) == 0);
  CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
  CHILD_CHECK(mount("none", "/run", "tmpfs", 0, "mode=0755") == 0);
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  execl(argv[0], argv[0], "--foreground", static_cast<char*>(nullptr));
  perror(argv[0]);
  return 1;
}

// A watchdog runs; a second one is refused although its runtime folder is
// another, and the first one goes on.
ZT_CHILD(two_watchdogs) {
  CHILD_CHECK(argc == 1 && PrivateFolders(argv[0]));
  const std::string watch = zt::BinDir() + "/zuvawatch";
  zt::Child first = zt::Spawn({watch, "--foreground"});
  bool started = Wait(kLog, "-- ZUVA Watch started", 20000);
  if (!started) fprintf(stderr, "%s\n", zt::ReadFile(kLog).c_str());
  CHILD_CHECK(started);
  size_t before = zt::ReadFile(kLog).size();
  zt::RunResult second = zt::Run({zt::SelfPath(), "--zt-child=other_runtime", watch}, 20000);
  std::string log = zt::ReadFile(kLog).substr(before);
  fprintf(stderr, "second watchdog: exit %d\n%s%s\n", second.exitCode, second.output.c_str(),
          log.c_str());
  CHILD_CHECK(second.exitCode == 1);
  CHILD_CHECK(log.find("ZUVA Watch already running") != std::string::npos);
  CHILD_CHECK(log.find("-- ZUVA Watch started") == std::string::npos);
  first.Kill(SIGTERM);
  zt::RunResult end = first.Wait(20000);
  CHILD_CHECK(end.exitCode == 0);
  return 0;
}

TEST(WatchLock, SecondWatchdogWithAnotherRuntimeFolderIsRefused) {
  zt::RunResult r = InNamespace("two_watchdogs", 90000);
  if (r.exitCode == -1 && r.output.empty()) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
