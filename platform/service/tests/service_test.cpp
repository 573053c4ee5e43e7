// service_test.cpp - the service layer against a fake systemctl that
// records its argument arrays and answers from files beside it: the unit
// that install writes from the template (checked by systemd-analyze), the
// key file install makes, the systemctl calls of install, start and stop,
// the mapping of answers to results and log lines, what install refuses to
// trust, and sd_notify messages to a socket of the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "platform/service/service.h"
#include "platform/service/tests/fake_systemctl.h"
#include "testsupport/testsupport.h"

namespace {

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/service_test.log"); }

std::string UnitTemplate() { return zt::ReadFile(zt::BinDir() + "/systemd/zuvaWatchService.service.in"); }

TEST_F(FakeSystemctl, InstallWritesAVerifiedUnitThenReloadsAndEnables) {
  std::string root = zt::Root() + "/a b%c$d";
  LogWrite("install");  // the log stays on the test's root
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

  // The key file for stored secrets: made once, the account's group, 0640.
  const std::string key = root + "/lib/ZUVABOX/zuva.key";
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 24);
  EXPECT_EQ(st.st_uid, geteuid());
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_gid, 999u);  // zuva in the fixture's group file
  }
  const std::string first = zt::ReadFile(key);
  ASSERT_EQ(setenv("ZUVA_ROOT", root.c_str(), 1), 0);
  ok = WatchInstallService("zuvaWatchService", "ZUVA Watch");
  ASSERT_EQ(setenv("ZUVA_ROOT", zt::Root().c_str(), 1), 0);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(zt::ReadFile(key), first);  // never replaced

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
    const char* writable;
    bool ok;
  } cases[] = {
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva", nullptr, true},
      {"/opt/zuvabox/zuvawatch", "/srv/r", "zuva", "/srv/spool", true},
      // no account: never a unit that runs as root
      {"/opt/zuvabox/zuvawatch", nullptr, nullptr, nullptr, false},
      {"/opt/zuvabox/zuvawatch", nullptr, "", nullptr, false},
      {"zuvawatch", nullptr, "zuva", nullptr, false},
      {"/opt/zuva\nbox/zuvawatch", nullptr, "zuva", nullptr, false},
      {"/opt/zuvabox/zuvawatch", "/srv/r\n[Service]\nExecStartPre=/bin/sh", "zuva", nullptr, false},
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva\nUser=root", nullptr, false},
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva root", nullptr, false},
      // a profile's folder must not add a line or name a relative place
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva", "/srv/x\nUser=root", false},
      {"/opt/zuvabox/zuvawatch", nullptr, "zuva", "spool", false},
  };
  const std::string unitTemplate = UnitTemplate();
  for (const Case& c : cases) {
    ServiceUnit u;
    u.unitTemplate = unitTemplate.c_str();
    u.description = "ZUVA Watch";
    u.execStart = c.exec;
    u.root = c.root;
    u.user = c.user;
    if (c.writable) u.writable = {c.writable};
    std::string text = ServiceUnitText(u);
    EXPECT_EQ(!text.empty(), c.ok) << c.exec << " / " << (c.root ? c.root : "-") << " / "
                                   << (c.user ? c.user : "-") << " / " << (c.writable ? c.writable : "-");
    if (c.ok) {
      EXPECT_NE(text.find("User=zuva\nGroup=zuva\n"), std::string::npos) << text;
      // the server's capabilities, and no others for anything it starts
      EXPECT_NE(text.find("\nAmbientCapabilities=CAP_NET_BIND_SERVICE CAP_SYS_TIME CAP_NET_ADMIN\n"
                          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SYS_TIME CAP_NET_ADMIN\n"),
                std::string::npos)
          << text;
    }
  }
  ServiceUnit none;
  none.description = "ZUVA Watch";
  none.execStart = "/opt/zuvabox/zuvawatch";
  none.user = "zuva";
  EXPECT_EQ(ServiceUnitText(none), "");  // no template, no unit
}

// The confined unit: every key, systemd's own check of the file, and its
// exposure figure.
TEST(ServiceUnit, ConfinedUnitHasEveryKeyAndPassesVerify) {
  const std::string unitTemplate = UnitTemplate();
  const std::string program = zt::BinDir() + "/service_test";
  ServiceUnit u;
  u.unitTemplate = unitTemplate.c_str();
  u.description = "ZUVA Watch";
  u.execStart = program.c_str();
  u.user = "zuva";
  u.writable = {"/srv/zuva/spool", "/srv/a b%c"};
  const std::string text = ServiceUnitText(u);
  ASSERT_NE(text, "");
  for (const std::string& line : {
           "ExecStart=\"" + program + "\"",
           std::string("User=zuva"),
           std::string("Group=zuva"),
           std::string("StateDirectory=ZUVABOX"),
           std::string("StateDirectoryMode=0770"),
           std::string("RuntimeDirectory=ZUVABOX"),
           std::string("UMask=0007"),
           std::string("PrivateTmp=yes"),
           std::string("NoNewPrivileges=yes"),
           std::string("ProtectSystem=strict"),
           std::string("ReadWritePaths=\"-/srv/zuva/spool\" \"-/srv/a b%%c\""),
           std::string("ProtectHome=yes"),
           std::string("ProtectKernelTunables=yes"),
           std::string("ProtectControlGroups=yes"),
           std::string("RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"),
           std::string("LockPersonality=yes"),
           std::string("LimitNOFILE=16384"),
           std::string("LimitRTPRIO=1"),
           std::string("AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_SYS_TIME CAP_NET_ADMIN"),
       })
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " missing in\n" << text;
  // Nothing that takes away what the server needs: setting the clock, the
  // real-time audio thread, a CAPI card's device.
  for (const char* key : {"ProtectClock=", "RestrictRealtime=", "PrivateDevices=", "MemoryDenyWriteExecute=",
                          "PrivateUsers=", "RemoveIPC=", "@clock", "@resources", "@privileged", "@DESCRIPTION@",
                          "@EXEC_START@", "@ENVIRONMENT@", "@USER@", "@READ_WRITE_PATHS@"})
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in\n" << text;

  const std::string file = zt::Root() + "/zuvaWatchService.service";
  zt::WriteFile(file, text);
  std::string out;
  EXPECT_EQ(zt::Shell("systemd-analyze verify --man=no '" + file + "' 2>&1", &out), 0) << out;
  ASSERT_EQ(zt::Shell("systemd-analyze security --offline=yes --no-pager '" + file + "' 2>&1", &out), 0)
      << out;
  size_t at = out.find("Overall exposure level for zuvaWatchService.service: ");
  ASSERT_NE(at, std::string::npos) << out;
  double exposure = atof(out.c_str() + at + strlen("Overall exposure level for zuvaWatchService.service: "));
  printf("systemd-analyze security: exposure %.1f\n", exposure);
  EXPECT_LT(exposure, 4.0) << out;
}

// The folders the service may write come from the profile, read without
// writing anything back.
TEST(ServiceUnit, WritableFoldersComeFromTheProfile) {
  const std::string profile = zt::Root() + "/writable.zbp";
  const std::string text =
      "[main]\r\nbasedir=/srv/box\r\n"
      "[spool]\r\nfax.in=/var/spool/zuva/fax.in/\r\nfax.out=\"fax out\"\r\nvoice.in=C:\\data\\voice\r\n"
      "[TTS]\r\nPCM_RECORD = /var/spool/zuva/record\r\npcm_static=/srv/static\r\n"
      "[smtp]\r\noutpath=/var/spool/zuva/fax.in\r\n"
      "[pop3]\r\n";
  zt::WriteFile(profile, text);
  std::vector<std::string> got = ServiceWritableFolders(profile.c_str(), "/srv/root/", "/opt/zuvabox/bin/");
  std::vector<std::string> want = {"/srv/root", "/srv/box/C:/data/voice", "/var/spool/zuva/fax.in",
                                   "/srv/box/fax out", "/var/spool/zuva/record"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(zt::ReadFile(profile), text);
  // without basedir, relative values count from the program folder
  zt::WriteFile(profile, "[spool]\r\nfax.in=spool/fax.in\r\n");
  got = ServiceWritableFolders(profile.c_str(), nullptr, "/opt/zuvabox/bin/");
  EXPECT_EQ(got, std::vector<std::string>{"/opt/zuvabox/bin/spool/fax.in"});
  EXPECT_EQ(ServiceWritableFolders((zt::Root() + "/missing.zbp").c_str(), nullptr, "/x/"),
            std::vector<std::string>{});
}

// What install refuses beside its own program: a server, plug-in, library,
// account file or unit template that a user other than root could change,
// or one in a folder such a user could change.
TEST(ServiceInstallation, FilesOthersMayChangeAreRefused) {
  struct stat st {};
  ASSERT_EQ(stat(zt::Root().c_str(), &st), 0);
  if (st.st_uid != 0) GTEST_SKIP() << "the test's root folder is not owned by root";
  const bool root = geteuid() == 0;
  struct Case {
    const char* change;  // below the program folder ("": none)
    mode_t mode;         // given to it; 0: handed to user 65534 instead
    const char* want;    // the refusal's path and reason below the tree, "" when trusted
  } cases[] = {
      {"", 0, ""},
      {"zuva", 0775, "/bin/zuva: writable by its group"},
      {"answer.zbd", 0664, "/bin/answer.zbd: writable by its group"},
      {"adapters/lindra.zba", 0666, "/bin/adapters/lindra.zba: writable by every user"},
      {"adapters", 0775, "/bin/adapters: writable by its group"},
      {"libtarvik.so", 0775, "/bin/libtarvik.so: writable by its group"},
      {"libtessel.so.1", 0775, "/bin/libtessel.so.1: writable by its group"},
      {"sysusers.d/zuva.conf", 0664, "/bin/sysusers.d/zuva.conf: writable by its group"},
      {"sysusers.d", 0777, "/bin/sysusers.d: writable by every user"},
      {"systemd/zuvaWatchService.service.in", 0664,
       "/bin/systemd/zuvaWatchService.service.in: writable by its group"},
      {"systemd", 0775, "/bin/systemd: writable by its group"},
      {".", 0775, "/bin: writable by its group"},
      // a plug-in reached through a link is judged where it lies
      {"../elsewhere/x.zba", 0664, "/elsewhere/x.zba: writable by its group"},
      {"../elsewhere", 0777, "/elsewhere: writable by every user"},
      {"answer.zbd", 0, "/bin/answer.zbd: owned by user 65534, not by root"},
      // what the server neither runs nor loads, and hidden folders
      {"readme.txt", 0666, ""},
      {".fixtures/x.zba", 0666, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " " + c.want);
    if (c.mode == 0 && !root) {
      printf("case %s left out: only root can hand a file to another user\n", c.change);
      continue;
    }
    const std::string t = zt::Root() + "/inst" + std::to_string(n++);
    const std::string bin = t + "/bin/";
    ASSERT_EQ(zt::Shell("umask 022 && mkdir -p '" + bin + "adapters' '" + bin + "sysusers.d' '" + bin +
                        "systemd' '" + bin + ".fixtures' '" + t + "/elsewhere' && cd '" + bin +
                        "' && touch zuva answer.zbd adapters/lindra.zba libtarvik.so libtessel.so.1"
                        " sysusers.d/zuva.conf systemd/zuvaWatchService.service.in readme.txt"
                        " .fixtures/x.zba ../elsewhere/x.zba && ln -s ../elsewhere/x.zba link.zba"),
              0);
    if (*c.change) {
      const std::string path = bin + c.change;
      if (c.mode)
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      else
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    std::string why;
    int ok = ServiceInstallationTrusted(bin.c_str(), &why);
    EXPECT_EQ(ok, *c.want ? 0 : 1) << why;
    if (*c.want) {
      EXPECT_EQ(why, t + c.want);
    }
  }
  // Without the server program or the template there is nothing to trust.
  const std::string bin = zt::Root() + "/inst0/bin/";
  for (const char* missing : {"zuva", "systemd/zuvaWatchService.service.in"}) {
    ASSERT_EQ(zt::Shell("mv '" + bin + missing + "' '" + bin + missing + ".away'"), 0);
    std::string why;
    EXPECT_EQ(ServiceInstallationTrusted(bin.c_str(), &why), 0);
    EXPECT_EQ(why, bin + missing + ": No such file or directory");
    ASSERT_EQ(zt::Shell("mv '" + bin + missing + ".away' '" + bin + missing + "'"), 0);
  }
}

// Install refuses such an installation before it makes the account, the
// key or the unit: this test program, copied into a program folder of the
// test's own, runs install there (the case below) once with a group-writable
// libtarvik.so beside it and once without.
TEST(ServiceInstallation, InstallRefusesAGroupWritableLibrary) {
  struct stat st {};
  ASSERT_EQ(stat(zt::Root().c_str(), &st), 0);
  if (st.st_uid != 0) GTEST_SKIP() << "the test's root folder is not owned by root";
  const std::string bin = zt::Root() + "/copy/bin/";
  ASSERT_EQ(zt::Shell("umask 022 && mkdir -p '" + bin + "systemd' '" + bin + "sysusers.d' && cp '" +
                      zt::BinDir() + "/service_test' '" + zt::BinDir() + "/zuva' '" + bin + "' && cp '" +
                      zt::BinDir() + "/systemd/zuvaWatchService.service.in' '" + bin + "systemd/' && cp '" +
                      zt::BinDir() + "/sysusers.d/zuva.conf' '" + bin + "sysusers.d/' && touch '" + bin +
                      "libtarvik.so' && chmod 0664 '" + bin + "libtarvik.so'"),
            0);
  for (const char* want : {"refused", "installed"}) {
    std::string out;
    int rc = zt::Shell("ZUVA_SERVICE_COPY=" + std::string(want) + " '" + bin +
                           "service_test' --gtest_filter=FakeSystemctl.InstallFromACopiedProgramFolder 2>&1",
                       &out, 120000);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    ASSERT_EQ(chmod((bin + "libtarvik.so").c_str(), 0644), 0);
  }
}

TEST_F(FakeSystemctl, InstallFromACopiedProgramFolder) {
  const char* want = getenv("ZUVA_SERVICE_COPY");
  if (!want) GTEST_SKIP() << "runs only in the copy made by InstallRefusesAGroupWritableLibrary";
  const bool refused = strcmp(want, "refused") == 0;
  EXPECT_EQ(WatchInstallService("zuvaWatchService", "ZUVA Watch"), refused ? 0 : 1);
  EXPECT_EQ(zt::FileExists(units_ + "/zuvaWatchService.service"), !refused);
  EXPECT_EQ(zt::FileExists(zt::Root() + "/lib/ZUVABOX/zuva.key"), !refused);
  if (refused) {
    EXPECT_EQ(Calls(), "");  // not even the account
    EXPECT_NE(LogText().find(std::string(SysProgramFolder()) + "libtarvik.so: writable by its group"),
              std::string::npos)
        << LogText();
    // and the console learns the same reason, not only the log
    EXPECT_NE(ServiceLastError().find(std::string(SysProgramFolder()) + "libtarvik.so: writable by its group"),
              std::string::npos)
        << ServiceLastError();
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
