// watchswitch_test.cpp - zuvawatch's switches as a console user meets them:
// the real program and the real systemctl, run as root on a machine without
// systemd and as a user without rights (nobody). Each row gives the exit
// status and what standard output and standard error say; a stand-in pkexec
// first in PATH records every call, so a row that must not elevate shows it.
//
// Everything runs in a mount namespace of the test's own: /run is empty
// (no systemd to talk to), the unit folder is an empty tmpfs, and
// systemd-sysusers and the account files are stand-ins bound over the
// machine's, so an install can get nowhere real.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

constexpr uid_t kNobody = 65534;

bool Bind(const std::string& from, const char* onto) {
  if (mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) == 0) return true;
  perror(onto);
  return false;
}

}  // namespace

// Runs argv[2...] as the user argv[0] with its standard error in argv[1].
ZT_CHILD(run_as) {
  CHILD_CHECK(argc >= 3);
  uid_t uid = static_cast<uid_t>(atoi(argv[0]));
  int err = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  CHILD_CHECK(err >= 0 && dup2(err, 2) == 2);
  if (uid != 0) {
    gid_t gid = uid;
    CHILD_CHECK(setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0);
  }
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}

ZT_CHILD(switch_table) {
  CHILD_CHECK(argc == 1);
  // No systemd, no unit folder of the machine's. The stand-ins live in the
  // new /run, where nobody can reach them too.
  CHILD_CHECK(mount("none", "/run", "tmpfs", 0, "mode=0755") == 0);
  CHILD_CHECK(mount("none", "/etc/systemd/system", "tmpfs", 0, "mode=0755") == 0);
  const std::string dir = "/run/switches";
  CHILD_CHECK(mkdir(dir.c_str(), 0755) == 0 && mkdir((dir + "/bin").c_str(), 0755) == 0);
  // The account exists; systemd-sysusers changes nothing.
  zt::WriteFile(dir + "/passwd", zt::ReadFile("/etc/passwd") + "zuva:x:999:999::/nonexistent:/usr/sbin/nologin\n");
  zt::WriteFile(dir + "/group", zt::ReadFile("/etc/group") + "zuva:x:999:\n");
  zt::WriteFile(dir + "/sysusers", "#!/bin/sh\nexit 0\n");
  const std::string calls = dir + "/pkexec.calls";
  zt::WriteFile(dir + "/bin/pkexec", "#!/bin/sh\necho \"$(id -u) $*\" >> " + calls + "\nexit 1\n");
  zt::WriteFile(calls, "");
  CHILD_CHECK(chmod((dir + "/sysusers").c_str(), 0755) == 0 && chmod((dir + "/bin/pkexec").c_str(), 0755) == 0 &&
              chmod(calls.c_str(), 0666) == 0);
  CHILD_CHECK(Bind(dir + "/passwd", "/etc/passwd") && Bind(dir + "/group", "/etc/group") &&
              Bind(dir + "/sysusers", "/usr/bin/systemd-sysusers"));
  // Data roots the two users can write.
  for (const char* root : {"/run/root0", "/run/root65534"}) CHILD_CHECK(mkdir(root, 0755) == 0);
  CHILD_CHECK(chown("/run/root65534", kNobody, kNobody) == 0);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("NOTIFY_SOCKET");
  unsetenv("PKEXEC_UID");
  setenv("PATH", (dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);

  const std::string booted = "System has not been booted with systemd";
  const std::string noSystemd = "Kein systemd";
  const std::string noRights = "Keine Administratorrechte";
  struct Row {
    uid_t uid;
    std::vector<std::string> args;
    int status;
    std::string out;               // standard output begins with it
    std::vector<std::string> err;  // standard error holds each
    std::vector<std::string> notErr;
    bool elevates;
  } rows[] = {
      {0, {"-i"}, 1, "", {"Service Install Fehler: " + booted, noSystemd}, {noRights}, false},
      {0, {"-s"}, 1, "", {"Service Start Fehler: " + booted, noSystemd}, {noRights}, false},
      {0, {"-e"}, 1, "", {"Service Stop Fehler: " + booted, noSystemd}, {noRights}, false},
      // No service manager: not a question of rights.
      {0, {}, 1, "", {"Fehler beim Abfragen des Dienst-Status: " + booted, noSystemd},
       {"Administratorrechte"}, false},
      {0, {"--help"}, 0, "Aufruf: zuvawatch", {}, {}, false},
      {0, {"-q"}, 2, "", {"unbekannter Schalter: -q", "Aufruf: zuvawatch"}, {}, false},
      // The key file comes before the unit; the user may not give it the
      // group zuva.
      {kNobody, {"-i"}, 1, "", {"Service Install Fehler: key file /run/root65534/lib/ZUVABOX/zuva.key: ", noRights},
       {}, false},
      {kNobody, {"-s"}, 1, "", {"Service Start Fehler: ", noRights}, {}, false},
      {kNobody, {"-e"}, 1, "", {"Service Stop Fehler: ", noRights}, {}, false},
      {kNobody, {"--help"}, 0, "Aufruf: zuvawatch", {}, {}, false},
      {kNobody, {"-h"}, 0, "Aufruf: zuvawatch", {}, {}, false},
      {kNobody, {"--bogus"}, 2, "", {"unbekannter Schalter: --bogus", "Aufruf: zuvawatch"}, {}, false},
      // Without a switch a user's copy hands over to pkexec and ends: the
      // stand-in records it, which shows that the rows above did not.
      {kNobody, {}, 0, "", {}, {}, true},
  };
  int failed = 0;
  for (const Row& r : rows) {
    std::string name = std::to_string(r.uid) + " zuvawatch" + (r.args.empty() ? "" : " " + r.args[0]);
    zt::WriteFile(calls, "");
    std::string errFile = "/run/root" + std::to_string(r.uid) + "/stderr";
    std::vector<std::string> cmd = {zt::SelfPath(), "--zt-child=run_as", std::to_string(r.uid), errFile,
                                    zt::BinDir() + "/zuvawatch"};
    cmd.insert(cmd.end(), r.args.begin(), r.args.end());
    setenv("ZUVA_ROOT", ("/run/root" + std::to_string(r.uid)).c_str(), 1);
    zt::RunResult got = zt::Run(cmd, 60000);
    std::string err = zt::ReadFile(errFile), pkexec = zt::ReadFile(calls);
    bool ok = got.exitCode == r.status && got.output.rfind(r.out, 0) == 0 && (r.out.empty() || err.empty()) &&
              (!pkexec.empty()) == r.elevates;
    for (const std::string& e : r.err) ok = ok && err.find(e) != std::string::npos;
    for (const std::string& e : r.notErr) ok = ok && err.find(e) == std::string::npos;
    printf("%s %s: exit %d\n--- stdout\n%s--- stderr\n%s--- pkexec\n%s\n", ok ? "ok  " : "FAIL", name.c_str(),
           got.exitCode, got.output.c_str(), err.c_str(), pkexec.c_str());
    if (!ok) failed++;
  }
  return failed ? 1 : 0;
}

TEST(WatchSwitches, ConsoleSaysWhatHappenedAndOnlyTheBareProgramElevates) {
  if (geteuid() != 0) GTEST_SKIP() << "the stand-ins and the second user need root";
  std::vector<std::string> cmd = zt::UnshareCommand({"--mount"});
  if (cmd.empty()) GTEST_SKIP() << "no mount namespace on this machine";
  cmd.insert(cmd.end(), {zt::SelfPath(), "--zt-child=switch_table", zt::Root()});
  zt::RunResult r = zt::Run(cmd, 240000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
