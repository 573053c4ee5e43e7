// watchtrust_test.cpp - the watchdog's files in the common data folder,
// which the service account (and so everybody who runs code as it) may
// write: the lock keeps the shared mode whoever made it, and a link planted
// in the place of the lock, the state file or the key file is refused by a
// root process, which leaves the link's target as it was.
//
// Each case runs in a mount namespace of its own with empty /var/lib, /run
// and /dev/shm, so the machine's own folders are never touched.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/scramble.h"
#include "testsupport/testsupport.h"
#include "watch/tests/watchns.h"

namespace {

const char kFolder[] = "/var/lib/ZUVABOX";
const char kLock[] = "/var/lib/ZUVABOX/zuvawatch.lock";
const char kState[] = "/var/lib/ZUVABOX/zuvawatch.state";
const char kKey[] = "/var/lib/ZUVABOX/zuva.key";
const char kLog[] = "/var/lib/ZUVABOX/log/zuvawatch.log";
const char kProfile[] = "/var/lib/ZUVABOX/zuva.zbp";
// The second account: nobody, in the group the lock was given.
constexpr uid_t kOther = 65534;

using watchns::InNamespace;
using watchns::PrivateFolders;

bool WaitLog(size_t from, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    std::string log = zt::ReadFile(kLog);
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string content;
  bool operator==(const Stat&) const = default;
};
Stat Of(const char* path) {
  struct stat st {};
  lstat(path, &st);
  return {st.st_uid, st.st_gid, st.st_mode, zt::ReadFile(path)};
}

// A watchdog in the foreground, started through prefix when given.
zt::Child StartWatchdog(const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {zt::BinDir() + "/zuvawatch", "--foreground"});
  return zt::Spawn(argv);
}

bool StopWatchdog(zt::Child& w) {
  w.Kill(SIGTERM);
  zt::RunResult end = w.Wait(20000);
  if (end.exitCode != 0) fprintf(stderr, "watchdog ended with %d (signal %d):\n%s\n", end.exitCode, end.signal, end.output.c_str());
  return end.exitCode == 0;
}

}  // namespace

// The second account's watchdog: drops to nobody in the lock's group.
ZT_CHILD(as_other) {
  CHILD_CHECK(argc >= 2);
  gid_t group = static_cast<gid_t>(atoi(argv[0]));
  CHILD_CHECK(setgroups(1, &group) == 0 && setresgid(group, group, group) == 0 &&
              setresuid(kOther, kOther, kOther) == 0);
  execv(argv[1], argv + 1);
  perror(argv[1]);
  return 1;
}

// The first watchdog (root) leaves the lock 0660 with the suite's group,
// and another account of that group runs the next watchdog.
ZT_CHILD(lock_mode) {
  CHILD_CHECK(argc == 1 && PrivateFolders(argv[0]));
  zt::Child first = StartWatchdog();
  bool up = WaitLog(0, "-- ZUVA Watch started", 20000);
  if (!up) fprintf(stderr, "%s\n", zt::ReadFile(kLog).c_str());
  CHILD_CHECK(up);
  struct stat st {};
  CHILD_CHECK(stat(kLock, &st) == 0);
  const SysSecurity* sec = SysOpenSecurity(0);
  gid_t group = sec->haveGroup ? sec->group : getegid();
  fprintf(stderr, "lock mode %o group %u (wanted 660, %u)\n", st.st_mode & 07777,
          static_cast<unsigned>(st.st_gid), static_cast<unsigned>(group));
  CHILD_CHECK((st.st_mode & 07777) == 0660 && st.st_gid == group);
  CHILD_CHECK(StopWatchdog(first));

  // The account also needs a home of its own for its per-user folders.
  std::string home = "/run/otherhome";
  CHILD_CHECK(mkdir(home.c_str(), 0700) == 0 && chown(home.c_str(), kOther, group) == 0);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  size_t from = zt::ReadFile(kLog).size();
  zt::Child second = StartWatchdog({zt::SelfPath(), "--zt-child=as_other", std::to_string(group)});
  bool started = WaitLog(from, "-- ZUVA Watch started", 20000);
  std::string log = zt::ReadFile(kLog);
  fprintf(stderr, "second watchdog:\n%s\n", log.substr(std::min(from, log.size())).c_str());
  CHILD_CHECK(started);
  // Its end status is not asked: libtarvik leaks at its load when an
  // account other than root cannot register the event source.
  second.Kill(SIGTERM);
  second.Wait(20000);
  return 0;
}

TEST(WatchTrust, LockKeepsTheSharedModeForTheNextAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  zt::RunResult r = InNamespace("lock_mode", 90000);
  if (r.exitCode == -1 && r.output.empty()) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// Links planted by the service account where root's watchdog and root's
// key reader open their files: each is refused and logged, its target
// keeps its owner, mode and content.
ZT_CHILD(planted_links) {
  CHILD_CHECK(argc == 1 && PrivateFolders(argv[0]));
  CHILD_CHECK(mkdir(kFolder, 0770) == 0 && mkdir("/run/outside", 0755) == 0);
  auto target = [](const char* name, size_t size) {
    std::string path = std::string("/run/outside/") + name;
    zt::WriteFile(path, std::string(size, 'x'));
    if (chown(path.c_str(), 1234, 1234) != 0 || chmod(path.c_str(), 0600) != 0) return std::string();
    return path;
  };
  const std::string lockTarget = target("lock", 3), stateTarget = target("state", 21888),
                    keyTarget = target("key", SCRAMBLE_KEY_FILE_SIZE);
  CHILD_CHECK(!lockTarget.empty() && !stateTarget.empty() && !keyTarget.empty());
  const Stat lockBefore = Of(lockTarget.c_str()), stateBefore = Of(stateTarget.c_str()),
             keyBefore = Of(keyTarget.c_str());

  // The lock: the watchdog does not run.
  CHILD_CHECK(symlink(lockTarget.c_str(), kLock) == 0);
  zt::RunResult refused = zt::Run({zt::BinDir() + "/zuvawatch", "--foreground"}, 20000);
  std::string log = zt::ReadFile(kLog);
  fprintf(stderr, "lock link: exit %d\n%s\n", refused.exitCode, log.c_str());
  CHILD_CHECK(refused.exitCode == 1);
  CHILD_CHECK(log.find(std::string("refusing '") + kLock + "': a symbolic link") != std::string::npos);
  CHILD_CHECK(log.find("-- ZUVA Watch started") == std::string::npos);
  CHILD_CHECK(Of(lockTarget.c_str()) == lockBefore);
  CHILD_CHECK(unlink(kLock) == 0);

  // The state file: the watchdog runs without replaying it; its passes and
  // its stop replace or remove the link, never the target.
  CHILD_CHECK(symlink(stateTarget.c_str(), kState) == 0);
  size_t from = log.size();
  zt::Child w = StartWatchdog();
  bool up = WaitLog(from, "-- ZUVA Watch started", 20000) &&
            WaitLog(from, std::string("refusing '") + kState + "': a symbolic link", 20000);
  bool stopped = StopWatchdog(w);
  fprintf(stderr, "state link:\n%s\n", zt::ReadFile(kLog).substr(from).c_str());
  CHILD_CHECK(up && stopped);
  CHILD_CHECK(Of(stateTarget.c_str()) == stateBefore);

  // The key: neither read nor made through the link.
  CHILD_CHECK(symlink(keyTarget.c_str(), kKey) == 0);
  uint8_t secret[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CHILD_CHECK(ScrambleSecret(secret, sizeof secret, 0) == 0);
  CHILD_CHECK(ScrambleCreateKeyFile(kKey) == 0);
  char own[ZUVA_MAX_PATH];
  LogGetPath(own, sizeof own, nullptr);
  std::string ownLog = zt::ReadFile(own);
  fprintf(stderr, "key link:\n%s\n", ownLog.c_str());
  CHILD_CHECK(ownLog.find(std::string("refusing '") + kKey + "': a symbolic link") != std::string::npos);
  CHILD_CHECK(Of(keyTarget.c_str()) == keyBefore);
  return 0;
}

TEST(WatchTrust, PlantedLinksAreRefusedAndTheirTargetsStayAsTheyWere) {
  if (geteuid() != 0) GTEST_SKIP() << "targets of another owner need root";
  zt::RunResult r = InNamespace("planted_links", 90000);
  if (r.exitCode == -1 && r.output.empty()) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// The log folder is the group's too, and a root watchdog logs there: a link,
// a second name or a FIFO in the log's place is neither written, nor
// rotated into an archive the group can read, nor waited on. The locks of
// the profile and the machine's registry store lie beside them; a link
// there that leads nowhere yet makes no file.
ZT_CHILD(planted_log) {
  CHILD_CHECK(argc == 1 && PrivateFolders(argv[0]));
  const std::string logFolder = std::string(kFolder) + "/log";
  CHILD_CHECK(mkdir(kFolder, 0770) == 0 && mkdir(logFolder.c_str(), 0770) == 0 &&
              mkdir("/var/lib/outside", 0755) == 0);
  // Every log above 10 bytes is rotated at a program's first line.
  zt::WriteFile(kProfile, "[main]\r\nmaxlogfilesize=10\r\n");
  // Beside the data folder, on the same file system, so that a hard link
  // can reach it.
  const std::string target = "/var/lib/outside/secret";
  zt::WriteFile(target, std::string(100, 's'));
  CHILD_CHECK(chown(target.c_str(), 1234, 1234) == 0 && chmod(target.c_str(), 0600) == 0);
  const Stat before = Of(target.c_str());
  auto archives = [&logFolder] {
    std::vector<std::string> names;
    if (DIR* d = opendir(logFolder.c_str())) {
      while (struct dirent* e = readdir(d))
        if (strstr(e->d_name, ".zip")) names.emplace_back(e->d_name);
      closedir(d);
    }
    return names;
  };
  struct Plant {
    const char* what;
    int (*make)(const char* target, const char* at);
  } plants[] = {
      {"symbolic link", [](const char* t, const char* at) { return symlink(t, at); }},
      {"hard link", [](const char* t, const char* at) { return link(t, at); }},
      {"FIFO", [](const char*, const char* at) { return mkfifo(at, 0660); }},
  };
  int failed = 0;
  for (const Plant& p : plants) {
    CHILD_CHECK(p.make(target.c_str(), kLog) == 0);
    // No systemd here: the stop fails and says so in the log, as root.
    zt::RunResult r = zt::Run({zt::BinDir() + "/zuvawatch", "-e"}, 30000);
    const bool ok = r.exitCode == 1 && !r.timedOut && Of(target.c_str()) == before && archives().empty();
    fprintf(stderr, "%s %s: exit %d%s, archives %zu\n%s\n", ok ? "ok  " : "FAIL", p.what, r.exitCode,
            r.timedOut ? " (timed out)" : "", archives().size(), r.output.c_str());
    if (!ok) failed++;
    CHILD_CHECK(unlink(kLog) == 0);
    for (const std::string& name : archives()) unlink((logFolder + "/" + name).c_str());
  }
  CHILD_CHECK(failed == 0);

  // The watchdog reads the profile and registers its file types in the
  // machine's store, each under a lock file beside it.
  const std::string regLock = std::string(kFolder) + "/machine.reg.lock";
  const std::string profileLock = std::string(kProfile) + ".lock";
  unlink(regLock.c_str());  // made by the runs above
  unlink(profileLock.c_str());
  // No rotation from here on: libtarvik's own first line, right after the
  // watchdog's start line, would move that line into an archive.
  zt::WriteFile(kProfile, "[main]\r\n");
  CHILD_CHECK(symlink("/var/lib/outside/made-for-registry", regLock.c_str()) == 0 &&
              symlink("/var/lib/outside/made-for-profile", profileLock.c_str()) == 0);
  zt::Child w = StartWatchdog();
  bool up = WaitLog(0, "-- ZUVA Watch started", 20000);
  bool stopped = StopWatchdog(w);
  std::string log = zt::ReadFile(kLog);
  fprintf(stderr, "locks:\n%s\n", log.c_str());
  CHILD_CHECK(up && stopped);
  struct stat st;
  CHILD_CHECK(lstat("/var/lib/outside/made-for-registry", &st) != 0);
  CHILD_CHECK(lstat("/var/lib/outside/made-for-profile", &st) != 0);
  CHILD_CHECK(log.find("refusing '" + profileLock + "': a symbolic link") != std::string::npos);
  return 0;
}

TEST(WatchTrust, PlantedLogFilesAndLocksAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "targets of another owner need root";
  zt::RunResult r = InNamespace("planted_log", 120000);
  if (r.exitCode == -1 && r.output.empty()) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
