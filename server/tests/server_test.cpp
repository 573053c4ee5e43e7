// End-to-end tests of the server program: `zuva` runs on this test's data
// root with the simulated line and the demo module; the tests ring it over
// the line's socket, write commands into its process entry and read its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "common/scramble.h"
#include "db/tests/odbc_testdb.h"
#include "server/dialoglist.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

std::string Rule(int n, const std::string& body) {
  char section[16];
  snprintf(section, sizeof section, "[script%02d]\r\n", n);
  return section + body;
}

// A rule of the demo module with the given flags and extra keys.
// The demo module records its steps in the rule's resource file.
std::string DemoPath() { return zt::Root() + "/demo.txt"; }

std::string DemoRule(int n, unsigned flags, const std::string& extra) {
  return Rule(n, "name=Demo Dialog\r\nflags=" + std::to_string(flags) +
                     "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\nresource=" + DemoPath() +
                     "\r\n" + extra);
}

void WriteProfile(const std::string& rules) {
  std::string dir = zt::Root() + "/lib/ZUVABOX";
  zt::Shell("mkdir -p '" + dir + "'");
  zt::WriteFile(dir + "/zuva.zbp", "[audio]\r\ndll=simline.zba\r\n" + rules);
}

constexpr unsigned kAnswersSpeech = 0x100 | 0x200 | 0x20000;

// One server process with the simulated line; the demo's record is read
// from where it stood at the start.
struct Server : zt::ServerProcess {
  size_t demoStart = 0;
  SimLineDriver line;

  void Start(const std::vector<std::string>& args, bool withLine = true) {
    demoStart = zt::ReadFile(DemoPath()).size();
    ASSERT_TRUE(ServerProcess::Start(args)) << Log();
    if (withLine) {
      ASSERT_TRUE(WaitLog("dialog module started", 30000)) << Log();
      ASSERT_TRUE(line.Connect(SimLineDriver::DefaultPath(), 10000));
      // Ring rounds every 200 ms keep the tests short.
      ASSERT_EQ(line.Command("timing 200 200").substr(0, 2), "ok");
    }
  }
  std::string Demo() const {
    std::string all = zt::ReadFile(DemoPath());
    return all.size() > demoStart ? all.substr(demoStart) : "";
  }
  // Waits for a line of the server's log, or of the demo's record for
  // lines that begin "demo ".
  bool WaitLog(const std::string& text, int ms) const {
    if (text.rfind("demo ", 0) != 0) return ServerProcess::WaitLog(text, ms);
    for (int waited = 0; waited < ms; waited += 50) {
      if (Demo().find(text) != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // Rings and returns the first decided answer (or the last one seen).
  int Ring(const std::string& type, const std::string& caller, const std::string& called,
           std::string* channel, int rounds = 40) {
    line.ClearEvents();
    std::string answer = line.Command("ring " + type + " " + caller + " " + called);
    EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
    if (answer.size() < 4) return -100;
    *channel = answer.substr(3);
    int last = -100;
    for (int i = 0; i < rounds; i++) {
      auto ev = line.WaitEvent("ring " + *channel, 10000);
      if (ev.size() < 4) break;
      last = std::stoi(ev[3]);
      if (last >= 0) break;
    }
    return last;
  }
};

const DialogContext* SlotOfCaller(const char* caller) {
  const DialogContext* list = DialogListMap();
  if (!list) return nullptr;
  for (unsigned i = 0; i < DIALOG_SLOTS; i++)
    if (DialogLoad(list[i].state) != 0 && strcmp(list[i].caller, caller) == 0) return &list[i];
  return nullptr;
}

}  // namespace

TEST(Server, CallRunsItsDialogAndIsReleasedAtTheHangup) {
  WriteProfile(DemoRule(0, kAnswersSpeech, "target=0*=10*\r\n"));
  Server s;
  s.Start({"+r"});
  std::string ch;
  ASSERT_EQ(s.Ring("1", "0301", "0123", &ch), 1) << s.Log() << s.Demo();
  ASSERT_TRUE(s.WaitLog("demo Demo Dialog: running for 0301 to 10123, type 1, incoming", 20000)) << s.Log() << s.Demo();
  EXPECT_NE(s.Log().find("speech connect from 0301 to 0123 (=> 10123): accepted"), std::string::npos);
  EXPECT_NE(s.Log().find("dialog Demo Dialog started"), std::string::npos);
  const DialogContext* c = SlotOfCaller("0301");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->called, "10123");
  EXPECT_NE(std::atomic_ref<void*>(const_cast<DialogContext*>(c)->threadHandle).load(), nullptr);
  // Keys reach the dialog through its context.
  EXPECT_EQ(s.line.Command("dtmf " + ch + " 7").substr(0, 2), "ok");
  EXPECT_TRUE(s.WaitLog("demo Demo Dialog: key 7", 20000)) << s.Log() << s.Demo();
  EXPECT_EQ(s.line.Command("hangup " + ch).substr(0, 2), "ok");
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog finished", 20000)) << s.Log() << s.Demo();
  for (int i = 0; i < 200 && SlotOfCaller("0301"); i++) usleep(50 * 1000);
  EXPECT_EQ(SlotOfCaller("0301"), nullptr);
  auto r = s.Stop();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(s.WaitLog("-- ZUVA server stopped", 1000));
}

TEST(Server, RingAnswersAndTheirLogLines) {
  // Data calls match no rule; "next" passes on to the second rule.
  WriteProfile(DemoRule(0, kAnswersSpeech, "target=01*\r\n") + DemoRule(1, kAnswersSpeech, "target=02*\r\n") +
               DemoRule(2, kAnswersSpeech, "target=05*\r\ndelay=2\r\n"));
  Server s;
  s.Start({"+r"});
  struct Case {
    const char* type;
    const char* caller;
    const char* called;
    int answer;
    const char* line;
  };
  const Case cases[] = {
      {"2", "0301", "0123", -1, "data connect from 0301 to 0123: no dialog rule / no resources"},
      {"1", "deny", "0123", 34, "speech connect from deny to 0123: denied"},
      {"1", "callback", "0123", 35, "speech connect from callback to 0123: callback, wait for hangup"},
      {"1", "0302", "0999", -1, "speech connect from 0302 to 0999: no dialog rule / no resources"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::string ch;
    int rounds = k.answer < 0 ? 5 : 40;
    EXPECT_EQ(s.Ring(k.type, k.caller, k.called, &ch, rounds), k.answer);
    EXPECT_TRUE(s.WaitLog(k.line, 10000)) << s.Log() << s.Demo();
    s.line.Command("hangup " + ch);
    s.line.WaitEvent("cleared " + ch, 10000);
    // A call that keeps ringing is logged once per outcome.
    EXPECT_EQ(s.Count(k.line), 1) << s.Log() << s.Demo();
  }
  // A delayed rule answers "delayed" (once) until its delay has passed.
  std::string ch;
  EXPECT_EQ(s.Ring("1", "0303", "0555", &ch, 60), 1) << s.Log() << s.Demo();
  EXPECT_EQ(s.Count("speech connect from 0303 to 0555: delayed"), 1) << s.Log() << s.Demo();
  s.line.Command("hangup " + ch);
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog finished", 20000));

  // Paused: every ring is answered 36; resumed: accepted again.
  EXPECT_EQ(s.Command(PROCINFO_CMD_PAUSE_DIALOGS) & 0x3FF, uint32_t{PROCINFO_CMD_PAUSE_DIALOGS} | PROCINFO_TAKEN | PROCINFO_DONE);
  EXPECT_EQ(s.Ring("1", "0304", "0123", &ch), 36);
  s.line.Command("hangup " + ch);
  EXPECT_EQ(s.Command(PROCINFO_CMD_RESUME_DIALOGS) & 0x3FF, uint32_t{PROCINFO_CMD_RESUME_DIALOGS} | PROCINFO_TAKEN | PROCINFO_DONE);
  EXPECT_EQ(s.Ring("1", "0305", "0123", &ch), 1);
  s.line.Command("hangup " + ch);
  EXPECT_EQ(s.Stop().exitCode, 0);
}

TEST(Server, TimedRuleStartsItsDialog) {
  WriteProfile(DemoRule(0, 0x100 | 0x800, "repeat=1\r\nfOnce=1\r\n"));
  Server s;
  s.Start({"+r"});
  EXPECT_TRUE(s.WaitLog("demo Demo Dialog: running for - to -, type 0, timed", 20000)) << s.Log() << s.Demo();
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog finished", 20000)) << s.Log() << s.Demo();
  EXPECT_EQ(s.Stop().exitCode, 0);
}

TEST(Server, CommandsSecondStartAndSignals) {
  WriteProfile(DemoRule(0, kAnswersSpeech, ""));
  Server s;
  s.Start({"+r"});
  ProcInfoEntry* e = s.Entry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::atomic_ref<uint32_t>(e->options).load() & 1u, 1u);
  // The control loop publishes its heartbeat and the working set.
  for (int i = 0; i < 100 && std::atomic_ref<int32_t>(e->counters[5]).load() == 0; i++) usleep(50 * 1000);
  EXPECT_GT(std::atomic_ref<int32_t>(e->counters[5]).load(), 0);
  EXPECT_LE(std::abs(static_cast<long>(std::atomic_ref<uint32_t>(e->heartbeat).load()) - time(nullptr)), 10);
  // A second start forwards its switch and ends.
  auto second = zt::Run({zt::BinDir() + "/zuva", "-r"}, 30000);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(s.WaitLog("dialog stop requested", 10000)) << s.Log() << s.Demo();
  EXPECT_TRUE(s.WaitLog("dialog module stopped", 20000)) << s.Log() << s.Demo();
  second = zt::Run({zt::BinDir() + "/zuva", "+r"}, 30000);
  EXPECT_TRUE(s.WaitLog("dialog restart requested", 10000)) << s.Log() << s.Demo();
  for (int i = 0; i < 400 && s.Count("dialog module started") < 2; i++) usleep(50 * 1000);
  EXPECT_EQ(s.Count("dialog module started"), 2) << s.Log() << s.Demo();
  second = zt::Run({zt::BinDir() + "/zuva", "+x"}, 30000);
  EXPECT_TRUE(s.WaitLog("unknown command switch '+x'", 10000)) << s.Log();
  EXPECT_TRUE(s.WaitLog("error: server instance already running", 10000));

  // Every command is taken (0x80) and answered (0x100 done, 0x200 failed).
  const uint32_t codes[] = {5, 6, 7, 8, 9, 10, 12, 11, 2, 1};
  for (uint32_t code : codes) {
    uint32_t w = s.Command(code);
    SCOPED_TRACE(code);
    EXPECT_EQ(w & 0xFF, code | PROCINFO_TAKEN);
    EXPECT_NE(w & (PROCINFO_DONE | PROCINFO_FAILED), 0u);
  }
  // with section http not online, starting HTTP has nothing to do
  EXPECT_EQ(s.Command(7) & PROCINFO_DONE, PROCINFO_DONE);
  EXPECT_EQ(s.Command(2) & PROCINFO_DONE, PROCINFO_DONE);
  EXPECT_EQ(s.Command(1) & PROCINFO_DONE, PROCINFO_DONE);

  // Kill (4): the entry stays with its process id and the dialog bit.
  pid_t pid = s.child.pid;
  s.Command(PROCINFO_CMD_KILL_SERVER, 60000);
  auto r = s.child.Wait(60000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(s.WaitLog("-- ZUVA server killed", 1000));
  EXPECT_EQ(std::atomic_ref<uint32_t>(e->processId).load(), static_cast<uint32_t>(pid));
  EXPECT_EQ(std::atomic_ref<uint32_t>(e->options).load() & 1u, 1u);

  struct SignalCase {
    int sig;
    bool entryKept;
    const char* line;
  };
  for (SignalCase k : {SignalCase{SIGINT, false, "-- ZUVA server stopped"},
                       SignalCase{SIGTERM, true, "-- ZUVA server killed"}}) {
    SCOPED_TRACE(k.line);
    Server t;
    t.Start({}, false);
    ProcInfoEntry* te = t.Entry();
    ASSERT_NE(te, nullptr);
    pid_t tpid = t.child.pid;
    t.child.Kill(k.sig);
    EXPECT_EQ(t.child.Wait(60000).exitCode, 0);
    EXPECT_TRUE(t.WaitLog(k.line, 1000)) << t.Log();
    EXPECT_EQ(std::atomic_ref<uint32_t>(te->processId).load(), k.entryKept ? static_cast<uint32_t>(tpid) : 0u);
  }
}

// A server started with a low soft limit of descriptors takes the hard one
// and says both.
TEST(Server, OpenFileLimitIsRaisedToTheHardLimit) {
  WriteProfile("");
  struct rlimit own {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 256) GTEST_SKIP() << "hard limit " << own.rlim_max;
  struct rlimit low = own;
  low.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Server s;
  s.Start({}, false);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  EXPECT_TRUE(s.WaitLog("open file limit: soft 200 raised to the hard limit " + hard, 1000)) << s.Log();
  std::string limits = zt::ReadFile("/proc/" + std::to_string(s.child.pid) + "/limits");
  const size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos);
  limits = limits.substr(at + strlen("Max open files"));
  char softText[32] = "", hardText[32] = "";
  ASSERT_EQ(sscanf(limits.c_str(), "%31s %31s", softText, hardText), 2);
  EXPECT_EQ(std::string(softText), std::string(hardText));
  s.child.Kill(SIGINT);
  EXPECT_EQ(s.child.Wait(60000).exitCode, 0);
}

TEST(Server, ModuleIgnoringTheAbortIsKilledAndTheServerRestarts) {
  WriteProfile(DemoRule(0, kAnswersSpeech, ""));
  Server s;
  s.Start({"+r"});
  std::string ch;
  ASSERT_EQ(s.Ring("1", "stubborn", "0123", &ch), 1);
  ASSERT_TRUE(s.WaitLog("demo Demo Dialog: running for stubborn", 20000)) << s.Log() << s.Demo();
  ProcInfoEntry* e = s.Entry();
  ASSERT_NE(e, nullptr);
  std::atomic_ref<uint32_t>(e->command).store(PROCINFO_CMD_STOP_DIALOGS);
  auto r = s.child.Wait(120000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  std::string log = s.Log();
  for (const char* line : {"stopping dialog module, 1 dialog still active",
                           "send abort command and wait for 30 seconds ...",
                           "stopping dialog module, kill dialog threads ...",
                           "note: after killing threads, server has to be restarted",
                           "dialog module stopped", "-- ZUVA server stopped for restart"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("dialog Demo Dialog finished"), std::string::npos);
  EXPECT_NE(std::atomic_ref<uint32_t>(e->command).load() & PROCINFO_RESTARTING, 0u);
}

TEST(Server, AdditionalLineAndFaxTone) {
  WriteProfile(DemoRule(0, kAnswersSpeech | 0x1, ""));
  Server s;
  s.Start({"+r"});
  std::string ch;
  // The line reserved for the rule goes back when the module refuses.
  ASSERT_EQ(s.Ring("1", "deny", "0123", &ch), 34) << s.Log() << s.Demo();
  auto reserve = s.line.WaitEvent("service " + ch + " 3", 10000);
  ASSERT_EQ(reserve.size(), 4u);
  EXPECT_EQ(reserve[3], "0");
  EXPECT_EQ(s.line.WaitEvent("service " + ch + " 4", 10000).size(), 4u);
  s.line.WaitEvent("cleared " + ch, 10000);

  // An accepted call keeps its line; a fax tone in its speech dialog
  // without any fax rule ends the dialog.
  ASSERT_EQ(s.Ring("1", "0306", "0123", &ch), 1) << s.Log() << s.Demo();
  ASSERT_EQ(s.line.WaitEvent("service " + ch + " 3", 10000).size(), 4u);
  ASSERT_TRUE(s.WaitLog("demo Demo Dialog: running for 0306", 20000)) << s.Log() << s.Demo();
  EXPECT_TRUE(s.line.WaitEvent("service " + ch + " 4", 500).empty());
  s.line.Command("faxtone " + ch);
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog: fax tone detected", 20000)) << s.Log() << s.Demo();
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog: error: no fax dialog found", 20000)) << s.Log() << s.Demo();
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog finished", 20000)) << s.Log() << s.Demo();
  EXPECT_FALSE(s.line.WaitEvent("cleared " + ch, 20000).empty());
  EXPECT_EQ(s.Stop().exitCode, 0);
}

TEST(Server, CrashedDialogThreadIsReleasedAndTheServerRestartsWhenIdle) {
#ifdef __SANITIZE_THREAD__
  // The crash handler writes the log (memory, locks) inside the signal,
  // which ThreadSanitizer reports in the server it runs.
  GTEST_SKIP() << "the crash path logs inside the signal handler";
#endif
  WriteProfile(DemoRule(0, kAnswersSpeech, ""));
  Server s;
  s.Start({"+r"});
  std::string ch;
  ASSERT_EQ(s.Ring("1", "crash", "0123", &ch), 1) << s.Log() << s.Demo();
  ASSERT_TRUE(s.WaitLog("system error: abnormal termination Demo Dialog", 30000)) << s.Log() << s.Demo();
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog finished", 20000)) << s.Log() << s.Demo();
  // The call is hung up with the dialog; with no other dialog running, the
  // server restarts for what the crashed thread may still hold (calls taken
  // while other dialogs run: runtime_server_test).
  EXPECT_FALSE(s.line.WaitEvent("cleared " + ch, 20000).empty());
  ProcInfoEntry* e = s.Entry();
  ASSERT_NE(e, nullptr);
  auto r = s.child.Wait(60000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(s.WaitLog("-- ZUVA server stopped for restart (active dialogs)", 1000)) << s.Log();
  EXPECT_NE(std::atomic_ref<uint32_t>(e->command).load() & PROCINFO_RESTARTING, 0u);
}

TEST(Server, FaxToneHandsTheCallToAFaxDialog) {
  WriteProfile(DemoRule(0, kAnswersSpeech, "") + DemoRule(1, 0x100 | 0x200 | 0x80000, ""));
  Server s;
  s.Start({"+r"});
  std::string ch;
  ASSERT_EQ(s.Ring("1", "0308", "0123", &ch), 1) << s.Log() << s.Demo();
  ASSERT_TRUE(s.WaitLog("demo Demo Dialog: running for 0308 to 0123, type 1", 20000)) << s.Log() << s.Demo();
  s.line.Command("faxtone " + ch);
  auto reconnect = s.line.WaitEvent("reconnect " + ch, 20000);
  ASSERT_EQ(reconnect.size(), 3u) << s.Log();
  EXPECT_EQ(reconnect[2], "3");
  // The speech dialog ends without hanging up; the fax dialog has the call.
  EXPECT_TRUE(s.WaitLog("demo Demo Dialog: running for 0308 to 0123, type 3", 20000)) << s.Log() << s.Demo();
  EXPECT_TRUE(s.WaitLog("dialog Demo Dialog finished", 20000)) << s.Log();
  EXPECT_TRUE(s.line.WaitEvent("hangup " + ch, 1000).empty());
  s.line.Command("hangup " + ch);
  for (int i = 0; i < 400 && s.Count("dialog Demo Dialog finished") < 2; i++) usleep(50 * 1000);
  EXPECT_EQ(s.Count("dialog Demo Dialog finished"), 2) << s.Log();
  EXPECT_EQ(s.Stop().exitCode, 0);
}

// A rule's data source on a host that accepts and never answers: its ring is
// refused at the (default) login limit, and a ring on another rule meanwhile
// is answered while that connect still waits. The server-wide connect has the
// limit as well. A host that answers late has its call taken in a later
// ring round, with the rule's own connection.
TEST(Server, DataSourceThatDoesNotAnswerHoldsUpOnlyItsOwnCall) {
  zt::PgCluster pg;
  std::string error;
  ASSERT_TRUE(pg.Start(&error)) << error;
  ASSERT_TRUE(pg.CreateDatabase("calls", "zuva", "zuva-secret", &error)) << error;
  zt::HeldListener dead, late;
  ASSERT_TRUE(dead.Start());
  ASSERT_TRUE(late.Start());
  zt::WriteOdbcConfig({zt::PgDataSource("deadpg", dead.Port(), "calls"), zt::PgDataSource("latepg", late.Port(), "calls")});
  constexpr unsigned kUsesOdbc = 0x10;
  WriteProfile("[odbc]\r\ndsn=deadpg\r\n" +
               DemoRule(0, kAnswersSpeech | kUsesOdbc, "target=01*\r\ndsn=deadpg\r\n") +
               DemoRule(1, kAnswersSpeech | kUsesOdbc, "target=02*\r\ndsn=latepg\r\ndsnuser=zuva\r\n") +
               DemoRule(2, kAnswersSpeech, "target=03*\r\n"));
  char key[ZUVA_MAX_PATH];
  ScrambleKeyFilePath(key, sizeof key);
  ScrambleCreateKeyFile(key);  // the rule's password is stored scrambled
  ProfileSetPassword("script01", "dsnpass", "zuva-secret");

  Server s;
  s.Start({"+r"});
  EXPECT_NE(s.Log().find("ODBC error: can't open DSN deadpg"), std::string::npos) << s.Log();
  // The default limit, written back for the administrator to see.
  EXPECT_NE(zt::ReadFile(zt::Root() + "/lib/ZUVABOX/zuva.zbp").find("logintimeout=5\r\n"), std::string::npos);
  auto ringOnly = [&](const std::string& caller, const std::string& called) {
    std::string answer = s.line.Command("ring 1 " + caller + " " + called);
    EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
    return answer.size() > 3 ? answer.substr(3) : std::string("-1");
  };

  const std::string ch1 = ringOnly("0301", "0111");
  ASSERT_TRUE(dead.WaitAccepted(2, 20000)) << s.Log();  // the server's and this call's
  std::string ch2;
  ASSERT_EQ(s.Ring("1", "0302", "0333", &ch2), 1) << s.Log();
  EXPECT_TRUE(s.WaitLog("demo Demo Dialog: running for 0302 to 0333", 20000)) << s.Log() << s.Demo();
  EXPECT_EQ(s.Log().find("Demo Dialog: can't open DSN deadpg"), std::string::npos)
      << "the other call waited for the connect\n" << s.Log();

  ASSERT_TRUE(s.WaitLog("dialog error: Demo Dialog: can't open DSN deadpg", 30000)) << s.Log();
  EXPECT_TRUE(s.WaitLog("speech connect from 0301 to 0111: no dialog rule / no resources", 10000)) << s.Log();
  EXPECT_NE(s.Log().find("timeout expired"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Log().find("from 0301 to 0111: accepted"), std::string::npos) << s.Log();
  for (const std::string& ch : {ch1, ch2}) {
    s.line.Command("hangup " + ch);
    ASSERT_FALSE(s.line.WaitEvent("cleared " + ch, 10000).empty()) << s.Log();
  }

  // A call cleared while its connect waits leaves no connection behind.
  const std::string gone = ringOnly("0304", "0222");
  ASSERT_TRUE(late.WaitAccepted(1, 20000)) << s.Log();
  s.line.Command("hangup " + gone);
  ASSERT_FALSE(s.line.WaitEvent("cleared " + gone, 10000).empty());

  s.line.ClearEvents();
  const std::string ch3 = ringOnly("0303", "0222");
  ASSERT_TRUE(late.WaitAccepted(2, 20000)) << s.Log();
  auto first = s.line.WaitEvent("ring " + ch3, 10000);
  ASSERT_EQ(first.size(), 4u) << s.Log();
  EXPECT_LT(std::stoi(first[3]), 0);  // no decision while the connect waits
  late.Forward(pg.Port());
  int answer = -100;
  for (int i = 0; i < 40 && answer < 0; i++) {
    auto ev = s.line.WaitEvent("ring " + ch3, 10000);
    if (ev.size() < 4) break;
    answer = std::stoi(ev[3]);
  }
  ASSERT_EQ(answer, 1) << s.Log();
  ASSERT_TRUE(s.WaitLog("demo Demo Dialog: running for 0303 to 0222", 20000)) << s.Log() << s.Demo();
  const DialogContext* c = SlotOfCaller("0303");
  ASSERT_NE(c, nullptr);
  EXPECT_GE(c->odbcConnection, 0);
  s.line.Command("hangup " + ch3);
  for (int i = 0; i < 400 && s.Count("dialog Demo Dialog finished") < 2; i++) usleep(50 * 1000);
  EXPECT_EQ(s.Count("dialog Demo Dialog finished"), 2) << s.Log();
  std::string sessions;
  for (int i = 0; i < 200; i++) {
    pg.Psql("calls", "SELECT count(*) FROM pg_stat_activity WHERE usename = 'zuva'", &sessions);
    if (sessions == "0\n") break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(sessions, "0\n") << s.Log();
  EXPECT_EQ(s.Stop().exitCode, 0);
}
