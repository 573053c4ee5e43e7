// watch_test.cpp - the watchdog end to end: `zuvawatch --foreground` on this
// test's root watching the real `zuva`. The test holds the process-info
// table open, makes entries as the GUI would, kills or stops the server and
// reads both logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/procinfo.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

std::string LogDir() { return zt::Root() + "/lib/ZUVABOX/log/"; }
std::string StatePath() { return zt::Root() + "/lib/ZUVABOX/zuvawatch.state"; }
std::string Profile() { return zt::Root() + "/lib/ZUVABOX/zuva.zbp"; }
std::string Zuva() { return zt::BinDir() + "/zuva"; }

std::atomic_ref<uint32_t> Word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }
uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// A log read from where it stood when the reader was made.
struct LogReader {
  std::string path;
  size_t start;
  explicit LogReader(const std::string& name) : path(LogDir() + name), start(zt::ReadFile(path).size()) {}
  std::string Text() const {
    std::string all = zt::ReadFile(path);
    return all.size() > start ? all.substr(start) : "";
  }
  bool Wait(const std::string& text, int ms) const {
    for (int waited = 0; waited < ms; waited += 50) {
      if (Text().find(text) != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }
};

std::string Hex(uint32_t pid) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08x", pid);
  return buf;
}

class Watch : public testing::Test {
 protected:
  void SetUp() override {
    zt::Shell("mkdir -p '" + zt::Root() + "/lib/ZUVABOX'");
    // Dialog handling can start (the simulated line), as it must for the
    // server to record that it ran it: an internal module in the program
    // folder always brings a rule.
    zt::WriteFile(Profile(), "[main]\r\n[audio]\r\ndll=simline.zba\r\n");
    zt::ServerProfileDefaults();
    zt::SetServicePorts(Profile());
    ASSERT_EQ(ProcInfoOpen(), 1);
  }
  void TearDown() override {
    if (watchdog_.pid > 0) {
      watchdog_.Kill(SIGTERM);
      watchdog_.Wait(20000);
    }
    // No server outlives the test, also when it failed while the table was
    // closed.
    if (!ProcInfoBase() && ProcInfoOpen() != 1) return;
    for (auto& e : ProcInfoBase()->entries) {
      uint32_t pid = Word(e.processId).load();
      if (pid && pid != PROCINFO_PLACEHOLDER && ProcInfoEntryAlive(&e)) kill(static_cast<pid_t>(pid), SIGKILL);
      Word(e.processId).store(0);
    }
    ProcInfoClose();
  }

  void StartWatchdog(const std::vector<std::string>& env = {}) {
    LogReader log("zuvawatch.log");
    watchdog_ = zt::Spawn({zt::BinDir() + "/zuvawatch", "--foreground"}, env);
    ASSERT_TRUE(log.Wait("-- ZUVA Watch started", 20000)) << log.Text();
  }
  // A placeholder entry for the server, as the GUI makes one.
  ProcInfoEntry* Placeholder(const std::string& module, uint32_t options) {
    ProcInfoEntry* e = ProcInfoAddEntry(module.c_str());
    if (!e) return nullptr;
    snprintf(e->profilePath, sizeof e->profilePath, "%s", Profile().c_str());
    Word(e->options).store(options);
    return e;
  }
  // Waits until the entry holds a running process other than notPid.
  uint32_t WaitRunning(ProcInfoEntry* e, uint32_t notPid, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
      uint32_t pid = Word(e->processId).load();
      if (pid && pid != notPid && pid != PROCINFO_PLACEHOLDER && ProcInfoEntryAlive(e)) return pid;
      usleep(50 * 1000);
    }
    return 0;
  }
  // Runs one pass soon: a change of the table wakes the watchdog.
  void Poke() { ProcInfoSignal(); }
  // The server entered as a placeholder (entry_) and started by a new
  // watchdog; its pid once its log says it started, else 0.
  uint32_t ServerUnderWatch(uint32_t options) {
    entry_ = Placeholder(Zuva(), options);
    if (!entry_) return 0;
    LogReader server("zuva.log");
    StartWatchdog();
    Poke();
    uint32_t pid = WaitRunning(entry_, 0, 20000);
    if (pid && !server.Wait("-- ZUVA server started", 30000)) {
      ADD_FAILURE() << server.Text();
      return 0;
    }
    return pid;
  }

  zt::Child watchdog_;
  ProcInfoEntry* entry_ = nullptr;
};

TEST_F(Watch, StartsPlaceholderRestartsKilledServerAndLeavesStoppedOne) {
  LogReader watch("zuvawatch.log"), server("zuva.log");
  uint32_t pid = ServerUnderWatch(1);
  ASSERT_NE(pid, 0u) << watch.Text();
  ProcInfoEntry* e = entry_;
  EXPECT_TRUE(watch.Has("start process '" + Zuva() + "'")) << watch.Text();
  EXPECT_TRUE(watch.Has("CreateProcess('\"" + Zuva() + "\" +r \"" + Profile() + "\"')")) << watch.Text();
  EXPECT_TRUE(watch.Has("process started (pid=" + Hex(pid) + ")")) << watch.Text();
  EXPECT_FALSE(watch.Has("] error")) << watch.Text();
  EXPECT_FALSE(server.Has("warning: ZUVAWatch is not running")) << server.Text();

  // Killed: the next regular pass (every 32 s) finds it and starts it again.
  LogReader restarted("zuva.log");
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  uint32_t again = WaitRunning(e, pid, 45000);
  ASSERT_NE(again, 0u) << watch.Text();
  EXPECT_TRUE(watch.Has("process exit (pid=" + Hex(pid) + ", code=137)")) << watch.Text();
  EXPECT_TRUE(watch.Has("restart process (pid=" + Hex(pid) + ")")) << watch.Text();
  EXPECT_FALSE(watch.Has("] error")) << watch.Text();

  // Stopped by command: its entry is freed and nothing comes back.
  ASSERT_TRUE(restarted.Wait("-- ZUVA server started", 30000)) << restarted.Text();
  LogReader afterStop("zuvawatch.log");
  Word(e->command).store(PROCINFO_CMD_STOP_SERVER);
  for (int waited = 0; waited < 30000 && Word(e->processId).load() != 0; waited += 50) usleep(50 * 1000);
  ASSERT_EQ(Word(e->processId).load(), 0u);
  Poke();
  ASSERT_TRUE(afterStop.Wait("process stopped, count=0", 10000)) << afterStop.Text();
  EXPECT_FALSE(afterStop.Has("CreateProcess")) << afterStop.Text();
}

TEST_F(Watch, HungServerIsKilledUnlessItsHeartbeatMoves) {
  LogReader watch("zuvawatch.log");
  uint32_t pid = ServerUnderWatch(0);
  ASSERT_NE(pid, 0u) << watch.Text();
  ProcInfoEntry* e = entry_;
  EXPECT_TRUE(watch.Has("-r \"" + Profile() + "\"')")) << watch.Text();

  // Stopped and its heartbeat renewed between the pass and the look again
  // 2 s later (the server's own clock step): not a hang.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  Word(e->heartbeat).store(Now() - 301);
  LogReader renewed("zuvawatch.log");
  Poke();
  usleep(1500 * 1000);
  Word(e->heartbeat).store(Now());
  usleep(3000 * 1000);
  EXPECT_FALSE(renewed.Has("terminate zombie process")) << renewed.Text();
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);

  // Left 301 s behind: killed and started again.
  LogReader hung("zuvawatch.log");
  Word(e->heartbeat).store(Now() - 301);
  Poke();
  uint32_t again = WaitRunning(e, pid, 20000);
  ASSERT_NE(again, 0u) << hung.Text();
  EXPECT_TRUE(hung.Has("terminate zombie process (pid=" + Hex(pid) + ", idle=30")) << hung.Text();
  EXPECT_TRUE(hung.Has("process terminated (pid=" + Hex(pid) + ")")) << hung.Text();
  EXPECT_TRUE(hung.Has("process exit (pid=" + Hex(pid) + ", code=137)")) << hung.Text();
}

TEST_F(Watch, StopDeletesStateFileShutdownKeepsItForTheNextStart) {
  LogReader watch("zuvawatch.log");
  uint32_t pid = ServerUnderWatch(1);
  ASSERT_NE(pid, 0u) << watch.Text();
  ProcInfoEntry* e = entry_;
  Poke();  // a pass with the server's own entry in the file
  ASSERT_TRUE(watch.Wait("process started, count=1", 10000)) << watch.Text();
  usleep(1500 * 1000);
  ASSERT_TRUE(zt::FileExists(StatePath()));

  // Stop: the file goes, the server stays.
  watchdog_.Kill(SIGTERM);
  zt::RunResult r = watchdog_.Wait(20000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(watch.Has("SERVICE_CONTROL_STOP")) << watch.Text();
  EXPECT_TRUE(watch.Has("-- ZUVA Watch finished")) << watch.Text();
  EXPECT_FALSE(zt::FileExists(StatePath()));
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(Word(ProcInfoBase()->watchdogTime).load(), 0u);

  // Shutdown: the file stays, a durable image of the table.
  StartWatchdog();
  Poke();
  usleep(2500 * 1000);
  watchdog_.Kill(SIGUSR1);
  r = watchdog_.Wait(20000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(watch.Has("SERVICE_CONTROL_SHUTDOWN")) << watch.Text();
  struct stat st {};
  ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 21888);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string image = zt::ReadFile(StatePath());
  ASSERT_EQ(image.size(), 21888u);
  for (int i = 0; i < static_cast<int>(PROCINFO_ENTRIES); i++) {
    const ProcInfoEntry& t = ProcInfoBase()->entries[i];
    ProcInfoEntry f;
    memcpy(&f, image.data() + i * sizeof f, sizeof f);
    EXPECT_EQ(f.processId, t.processId) << i;
    EXPECT_EQ(std::string(f.modulePath), std::string(t.modulePath)) << i;
    EXPECT_EQ(std::string(f.profilePath), std::string(t.profilePath)) << i;
    EXPECT_EQ(f.options, t.options) << i;
    EXPECT_EQ(f.kernelStartLo, t.kernelStartLo) << i;
  }

  // The machine goes down: the server ends by command, the table is gone;
  // the next watchdog brings the server back from the file.
  Word(e->command).store(PROCINFO_CMD_KILL_SERVER);
  for (int waited = 0; waited < 30000 && kill(static_cast<pid_t>(pid), 0) == 0; waited += 50) usleep(50 * 1000);
  ASSERT_NE(kill(static_cast<pid_t>(pid), 0), 0);
  ProcInfoClose();
  LogReader next("zuvawatch.log"), back("zuva.log");
  StartWatchdog();
  ASSERT_TRUE(next.Wait("CreateProcess('\"" + Zuva() + "\" +r \"" + Profile() + "\"')", 20000))
      << next.Text();
  ASSERT_TRUE(back.Wait("-- ZUVA server started", 30000)) << back.Text();
  ASSERT_EQ(ProcInfoOpen(), 1);
}

TEST_F(Watch, DeadWatchdogIsReplacedAndASecondOneRefused) {
  LogReader watch("zuvawatch.log");
  StartWatchdog();
  watchdog_.Kill(SIGKILL);
  watchdog_.Wait(10000);
  // The dead one left its watchdog time behind.
  ASSERT_NE(Word(ProcInfoBase()->watchdogTime).load(), 0u);
  StartWatchdog();
  ProcInfoEntry* e = Placeholder(Zuva(), 0);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(WaitRunning(e, 0, 20000), 0u) << watch.Text();

  LogReader second("zuvawatch.log");
  zt::RunResult r = zt::Run({zt::BinDir() + "/zuvawatch", "--foreground"}, 20000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(second.Has("ZUVA Watch already running")) << second.Text();
  EXPECT_FALSE(second.Has("-- ZUVA Watch started")) << second.Text();
}

TEST_F(Watch, AfterACrashedWatchdogEachProgramIsStartedOnce) {
  // The dead watchdog's state file and the table that outlived it name the
  // same program that is not running.
  ProcInfoEntry* e = Placeholder(Zuva(), 0);
  ASSERT_NE(e, nullptr);
  zt::WriteFile(StatePath(), std::string(reinterpret_cast<const char*>(ProcInfoBase()->entries),
                                         sizeof ProcInfoBase()->entries));
  LogReader watch("zuvawatch.log"), server("zuva.log");
  StartWatchdog();
  ASSERT_NE(WaitRunning(e, 0, 20000), 0u) << watch.Text();
  ASSERT_TRUE(server.Wait("-- ZUVA server started", 30000)) << server.Text();
  Poke();
  ASSERT_TRUE(watch.Wait("process started, count=1", 10000)) << watch.Text();
  std::string log = watch.Text();
  size_t first = log.find("CreateProcess(");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("CreateProcess(", first + 1), std::string::npos) << log;
}

TEST_F(Watch, ProgramsOutsideTheInstallationAreNotStarted) {
  std::string marker = zt::Root() + "/ran";
  std::string script = zt::Root() + "/evil.sh";
  zt::WriteFile(script, "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  std::string outside = zt::BinDir() + "/../../x";
  zt::WriteFile(outside, "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
  ASSERT_NE(Placeholder(script, 0), nullptr);
  ASSERT_NE(Placeholder(outside, 0), nullptr);
  LogReader watch("zuvawatch.log");
  StartWatchdog();
  Poke();
  EXPECT_TRUE(watch.Wait("error: not starting '" + script + "': outside the installation folder", 10000))
      << watch.Text();
  EXPECT_TRUE(watch.Wait("error: not starting '" + outside + "': outside the installation folder", 10000))
      << watch.Text();
  EXPECT_FALSE(watch.Has("CreateProcess")) << watch.Text();
  unlink(outside.c_str());
  EXPECT_FALSE(zt::FileExists(marker));
}

TEST_F(Watch, ReusedPidIsNeitherKilledNorTakenForTheServer) {
  zt::Child sleeper = zt::Spawn({"/bin/sleep", "1000"});
  ASSERT_GT(sleeper.pid, 0);
  ProcInfoEntry* e = Placeholder(Zuva(), 0);
  ASSERT_NE(e, nullptr);
  uint64_t start = ProcInfoProcessStartTime(static_cast<uint32_t>(sleeper.pid));
  ASSERT_NE(start, 0u);
  // The entry's process ended long ago; its pid now belongs to the sleep.
  e->kernelStartLo = static_cast<uint32_t>(start + 1);
  e->kernelStartHi = static_cast<uint32_t>((start + 1) >> 32);
  Word(e->heartbeat).store(Now() - 1000);
  Word(e->command).store(0);
  Word(e->processId).store(static_cast<uint32_t>(sleeper.pid));
  LogReader watch("zuvawatch.log");
  StartWatchdog();
  Poke();
  uint32_t pid = WaitRunning(e, static_cast<uint32_t>(sleeper.pid), 20000);
  ASSERT_NE(pid, 0u) << watch.Text();
  EXPECT_TRUE(watch.Has("process exit (pid=" + Hex(static_cast<uint32_t>(sleeper.pid)) + ", code=0)"))
      << watch.Text();
  EXPECT_FALSE(watch.Has("terminate zombie")) << watch.Text();
  EXPECT_EQ(kill(sleeper.pid, 0), 0);
  EXPECT_EQ(ProcInfoProcessStartTime(static_cast<uint32_t>(sleeper.pid)), start);
}

TEST_F(Watch, ServiceModeNotifiesReadyThenStopping) {
  std::string path = zt::Root() + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  LogReader watch("zuvawatch.log");
  // No switch and a notify socket: started by the service manager.
  watchdog_ = zt::Spawn({zt::BinDir() + "/zuvawatch"}, {"NOTIFY_SOCKET=" + path});
  char buf[256];
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "READY=1");
  EXPECT_TRUE(watch.Has("-- ZUVA Watch started")) << watch.Text();
  watchdog_.Kill(SIGTERM);
  n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n).rfind("STOPPING=1\n", 0), 0u) << std::string(buf, n);
  EXPECT_EQ(watchdog_.Wait(20000).exitCode, 0);
  // Without a shutting-down system manager a SIGTERM is a stop.
  EXPECT_TRUE(watch.Has("SERVICE_CONTROL_STOP")) << watch.Text();
  close(fd);
}

// Whether the process has ended (gone, or a zombie nobody reaped).
bool Ended(uint32_t pid) {
  std::string stat = zt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// A run ended by a time-out: CTest kills the test program, and the watchdog
// it started and the server the watchdog started (in a session of its own)
// end with it.
TEST_F(Watch, ServerAndWatchdogEndWithAKilledTestProgram) {
  const std::string report = zt::Root() + "/left";
  zt::Child run = zt::Spawn({zt::SelfPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=Watch.DISABLED_LeftRunning"},
                            {"ZT_LEFT_REPORT=" + report});
  std::string text;
  for (int i = 0; i < 600 && text.find('\n') == std::string::npos; i++) {
    usleep(100 * 1000);
    text = zt::ReadFile(report);
  }
  ASSERT_NE(text.find('\n'), std::string::npos) << run.Wait(1000).output;
  uint32_t server = 0, watchdog = 0;
  char root[4096] = "";
  ASSERT_EQ(sscanf(text.c_str(), "%u %u %4095s", &server, &watchdog, root), 3) << text;
  run.Kill(SIGKILL);
  run.Wait(20000);
  bool ended = false;
  for (int i = 0; i < 300 && !ended; i++) {
    usleep(100 * 1000);
    ended = Ended(server) && Ended(watchdog);
  }
  EXPECT_TRUE(ended) << "server " << Ended(server) << ", watchdog " << Ended(watchdog);
  for (uint32_t pid : {server, watchdog})
    if (!Ended(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
  zt::Shell("rm -rf '" + std::string(root) + "'");
}

// The killed program of the case above: its server under watch, reported,
// and then it waits to be killed.
TEST_F(Watch, DISABLED_LeftRunning) {
  const char* report = getenv("ZT_LEFT_REPORT");
  if (!report) GTEST_SKIP();
  uint32_t pid = ServerUnderWatch(0);
  ASSERT_NE(pid, 0u);
  zt::WriteFile(std::string(report) + ".part",
                std::to_string(pid) + " " + std::to_string(watchdog_.pid) + " " + zt::Root() + "\n");
  ASSERT_EQ(rename((std::string(report) + ".part").c_str(), report), 0);
  for (;;) pause();
}

// The real wait: a hung server is killed once its heartbeat is 300 s old.
TEST_F(Watch, LongHungServerIsKilledAfterFiveMinutes) {
  LogReader watch("zuvawatch.log");
  uint32_t pid = ServerUnderWatch(0);
  ASSERT_NE(pid, 0u) << watch.Text();
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  uint32_t again = WaitRunning(entry_, pid, 400 * 1000);
  ASSERT_NE(again, 0u) << watch.Text();
  EXPECT_TRUE(watch.Has("terminate zombie process (pid=" + Hex(pid))) << watch.Text();
}

}  // namespace
