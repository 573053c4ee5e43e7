// service_test.cpp - the service layer against a fake systemctl that
// records its argument arrays and answers from files beside it: the unit
// that install writes (checked by systemd-analyze), the systemctl calls of
// install, start and stop, the mapping of answers to results and log lines,
// and sd_notify messages to a socket of the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/service/service.h"
#include "platform/service/tests/fake_systemctl.h"
#include "testsupport/testsupport.h"

namespace {

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/service_test.log"); }

TEST_F(FakeSystemctl, InstallWritesAVerifiedUnitThenReloadsAndEnables) {
  std::string root = zt::Root() + "/a b%c$d";
  ASSERT_EQ(setenv("ZUVA_ROOT", root.c_str(), 1), 0);
  int ok = WatchInstallService("zuvaWatchService", "ZUVA Watch");
  ASSERT_EQ(setenv("ZUVA_ROOT", zt::Root().c_str(), 1), 0);
  ASSERT_EQ(ok, 1);
  // The account file beside the program is applied before the unit exists.
  EXPECT_EQ(Calls(), zt::BinDir() + "/sysusers.d/zuva.conf\n--\n"
                     "daemon-reload\n--\nenable\nzuvaWatchService.service\n--\n");

  std::string unit = units_ + "/zuvaWatchService.service";
  struct stat st {};
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string text = zt::ReadFile(unit);
  for (const char* line :
       {"Description=ZUVA Watch\n", "After=dbus.service\n", "Type=notify\n", "KillMode=process\n",
        "Restart=on-failure\n", "WantedBy=multi-user.target\n", "User=zuva\nGroup=zuva\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
  // The root is quoted with systemd's escapes, so it arrives unchanged.
  EXPECT_NE(text.find("Environment=\"ZUVA_ROOT=" + zt::Root() + "/a b%%c$d\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ExecStart=\"/"), std::string::npos) << text;

  std::string out;
  int rc = zt::Shell("systemd-analyze verify --man=no '" + unit + "' 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;

  Answer(0, "");
  EXPECT_EQ(WatchStartService("zuvaWatchService"), 1);
  EXPECT_EQ(WatchStopService("zuvaWatchService"), 1);
  EXPECT_NE(Calls().find("--\nstart\nzuvaWatchService.service\n--\nstop\nzuvaWatchService.service\n--\n"),
            std::string::npos)
      << Calls();
}

// Without the account the service is not installed at all: it never falls
// back to running as root.
TEST_F(FakeSystemctl, InstallWithoutTheAccountWritesNoUnit) {
  struct Case {
    int sysusersStatus;
    bool account;
    const char* logLine;
  } cases[] = {
      {0, false, "Service Install Fehler (CreateService): (2) user or group zuva missing after "},
      {1, true, "Service Install Fehler (CreateService): (1) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    Answer(c.sysusersStatus, "", "sysusers said no\n");
    Accounts(c.account);
    EXPECT_EQ(WatchInstallService("zuvaWatchService", "ZUVA Watch"), 0);
    EXPECT_FALSE(zt::FileExists(units_ + "/zuvaWatchService.service"));
    EXPECT_EQ(Calls().find("daemon-reload"), std::string::npos) << Calls();
    EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
  }
  EXPECT_NE(LogText().find("sysusers said no"), std::string::npos) << LogText();
}

// Programs that a user other than root could change, in a tree of the
// test's own below the (sticky) temporary folder.
TEST(ServiceProgram, ProgramsOthersMayChangeAreRefused) {
  const bool root = geteuid() == 0;
  const std::string t = zt::Root() + "/tree";
  struct Case {
    const char* path;  // below t
    const char* want;  // reason in the refusal, or "" when trusted
    bool needsRoot;    // the case hands a file to another user
  } cases[] = {
      {"/ok/prog", "", false},
      {"/groupfile/prog", "/groupfile/prog: writable by its group", false},
      {"/worldfile/prog", "/worldfile/prog: writable by every user", false},
      {"/groupdir/sub/prog", "/groupdir: writable by its group", false},
      {"/worlddir/sub/prog", "/worlddir: writable by every user", false},
      {"/sticky/prog", "", false},
      {"/link/prog", "/worldfile/prog: writable by every user", false},
      {"/missing/prog", "/missing/prog: No such file or directory", false},
      {"/ok", "/ok: not a regular file", false},
      {"/otherfile/prog", "/otherfile/prog: owned by user 65534, not by root", true},
      {"/otherdir/sub/prog", "/otherdir: owned by user 65534, not by root", true},
  };
  auto program = [](const std::string& path, mode_t mode) {
    zt::Shell("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
    zt::WriteFile(path, "#!/bin/sh\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  program(t + "/ok/prog", 0755);
  program(t + "/groupfile/prog", 0775);
  program(t + "/worldfile/prog", 0757);
  program(t + "/groupdir/sub/prog", 0755);
  ASSERT_EQ(chmod((t + "/groupdir").c_str(), 0775), 0);
  program(t + "/worlddir/sub/prog", 0755);
  ASSERT_EQ(chmod((t + "/worlddir").c_str(), 0777), 0);
  program(t + "/sticky/prog", 0755);
  ASSERT_EQ(chmod((t + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((t + "/link").c_str(), 0755), 0);
  ASSERT_EQ(symlink((t + "/worldfile/prog").c_str(), (t + "/link/prog").c_str()), 0);
  program(t + "/otherfile/prog", 0755);
  program(t + "/otherdir/sub/prog", 0755);
  if (root) {
    ASSERT_EQ(chown((t + "/otherfile/prog").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((t + "/otherdir").c_str(), 65534, 65534), 0);
  }
  // The tree itself must be root's for the trusted cases to mean anything.
  struct stat st {};
  ASSERT_EQ(stat(zt::Root().c_str(), &st), 0);
  if (st.st_uid != 0) GTEST_SKIP() << "the test's root folder is not owned by root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needsRoot && !root) {
      printf("case %s left out: only root can hand a file to another user\n", c.path);
      continue;
    }
    std::string why;
    int ok = ServiceProgramTrusted((t + c.path).c_str(), &why);
    EXPECT_EQ(ok, *c.want ? 0 : 1) << why;
    if (*c.want) {
      EXPECT_EQ(why, t + c.want);
    }
  }
}

TEST(ServiceUnit, ValuesThatCannotStandInAUnitAreRefused) {
  struct Case {
    const char* exec;
    const char* root;
    const char* user;
    bool ok;
  } cases[] = {
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva", true},
      {"/opt/zuvabox/zuvawatch", "/srv/r", "zuva", true},
      // no account: never a unit that runs as root
      {"/opt/zuvabox/zuvawatch", nullptr, nullptr, false},
      {"/opt/zuvabox/zuvawatch", nullptr, "", false},
      {"zuvawatch", nullptr, "zuva", false},
      {"/opt/zuva\nbox/zuvawatch", nullptr, "zuva", false},
      {"/opt/zuvabox/zuvawatch", "/srv/r\n[Service]\nExecStartPre=/bin/sh", "zuva", false},
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva\nUser=root", false},
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva root", false},
  };
  for (const Case& c : cases) {
    ServiceUnit u;
    u.description = "ZUVA Watch";
    u.execStart = c.exec;
    u.root = c.root;
    u.user = c.user;
    std::string text = ServiceUnitText(u);
    EXPECT_EQ(!text.empty(), c.ok) << c.exec << " / " << (c.root ? c.root : "-") << " / "
                                   << (c.user ? c.user : "-");
    if (c.ok) {
      EXPECT_NE(text.find("User=zuva\nGroup=zuva\n"), std::string::npos) << text;
      // the server's capabilities, and no others for anything it starts
      EXPECT_NE(text.find("\nAmbientCapabilities=CAP_NET_BIND_SERVICE CAP_SYS_TIME CAP_NET_ADMIN\n"
                          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SYS_TIME CAP_NET_ADMIN\n"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(FakeSystemctl, QueryMapsEachAnswer) {
  struct Case {
    int status;
    const char* out;
    const char* err;
    int want;
    const char* logLine;  // expected in the log, or null
  } cases[] = {
      {0, "LoadState=not-found\nActiveState=inactive\n", "", -1, nullptr},
      {0, "LoadState=loaded\nActiveState=active\n", "", 1, nullptr},
      {0, "ActiveState=inactive\nLoadState=loaded\n", "", 0, nullptr},
      {0, "LoadState=loaded\nActiveState=failed\n", "", 0, nullptr},
      {0, "LoadState=loaded\nActiveState=activating\n", "", 0, nullptr},
      {1, "", "\nSystem has not been booted with systemd as init system (PID 1). Can't operate.\n",
       -2, "Service Info Fehler: (1) System has not been booted with systemd as init system"},
      {0, "garbage\n", "", -2, "Service Info Fehler: (0) garbage"},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.out, c.err);
    EXPECT_EQ(WatchQueryService("zuvaWatchService"), c.want) << c.out << c.err;
    if (c.logLine) {
      EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
    }
  }
  EXPECT_NE(Calls().find("show\n-p\nLoadState,ActiveState\nzuvaWatchService.service\n--\n"),
            std::string::npos);

  ServiceSetSystemctl((dir_ + "/missing").c_str());
  EXPECT_EQ(WatchQueryService("zuvaWatchService"), -2);
  EXPECT_NE(LogText().find("Service Fehler (OpenSCManager): (2) "), std::string::npos);
}

TEST_F(FakeSystemctl, FailuresGiveTheResultsAndLinesOfTheServiceFunctions) {
  Answer(5, "", "Failed to start zuvaWatchService.service: Unit zuvaWatchService.service not found.\n");
  EXPECT_EQ(WatchStartService("zuvaWatchService"), 0);
  EXPECT_NE(LogText().find("Service Start Fehler (OpenService): (5) Failed to start"), std::string::npos);
  EXPECT_EQ(WatchStopService("zuvaWatchService"), 0);
  EXPECT_NE(LogText().find("Service Stop Fehler (OpenService): (5) Failed to start"), std::string::npos);

  // A known unit whose start fails still counts as started by the manager.
  Answer(1, "", "Job for zuvaWatchService.service failed.\n");
  EXPECT_EQ(WatchStartService("zuvaWatchService"), 1);
  EXPECT_NE(LogText().find("Service Start Fehler (StartService): (1) Job for"), std::string::npos);
  EXPECT_EQ(WatchStopService("zuvaWatchService"), 0);
  EXPECT_NE(LogText().find("Service Stop Fehler (ControlService): (1) Job for"), std::string::npos);

  Answer(1, "", "Failed to reload daemon: Access denied\n");
  ServiceSetSysusers("/bin/true");
  EXPECT_EQ(WatchInstallService("zuvaWatchService", "ZUVA Watch"), 0);
  EXPECT_NE(LogText().find("Service Fehler (OpenSCManager): (1) Failed to reload daemon: Access denied"),
            std::string::npos);
  EXPECT_NE(LogText().find("Service Install Fehler (OpenManager): (1) Failed to reload"),
            std::string::npos);

  // A unit folder that cannot be written.
  ServiceSetUnitFolder((dir_ + "/nowhere").c_str());
  Answer(0, "");
  EXPECT_EQ(WatchInstallService("zuvaWatchService", "ZUVA Watch"), 0);
  EXPECT_NE(LogText().find("Service Install Fehler (CreateService): (2) "), std::string::npos);

  ServiceSetSystemctl((dir_ + "/missing").c_str());
  EXPECT_EQ(WatchStartService("zuvaWatchService"), 0);
  EXPECT_NE(LogText().find("Service Start Fehler (OpenManager): (2) "), std::string::npos);
}

TEST(ServiceNotifyMessages, ReachTheSocketNamedByTheManager) {
  ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
  EXPECT_EQ(ServiceNotify("READY=1"), 0);

  std::string path = zt::Root() + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  memcpy(sa.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
  EXPECT_EQ(ServiceNotify("READY=1"), 1);
  EXPECT_EQ(ServiceNotify("STOPPING=1\nEXTEND_TIMEOUT_USEC=2000000"), 1);
  unsetenv("NOTIFY_SOCKET");
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "READY=1");
  n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "STOPPING=1\nEXTEND_TIMEOUT_USEC=2000000");
  close(fd);
}

}  // namespace
