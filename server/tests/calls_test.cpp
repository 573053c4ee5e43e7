// End-to-end tests of calls and fax reception: the real `zuva +r` on this
// test's data root, simline.zba as the line and the scripted dialog, whose
// rule resource names what it does and where its result goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fax/bmppage.h"
#include "fax/sff.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {


std::string Rule(int n, const std::string& name, unsigned flags, const std::string& extra) {
  char section[16];
  snprintf(section, sizeof section, "[script%02d]\r\n", n);
  return section + ("name=" + name + "\r\nflags=" + std::to_string(flags) +
                    "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n" + extra);
}

constexpr unsigned kActiveAnswers = 0x100 | 0x200;
constexpr unsigned kSpeech = 0x20000, kFax = 0x80000, kTakesFax = 0x40;

// One server process on a profile; the log is read from its start.
class CallsServer : public ::testing::Test {
 protected:
  void Start(const std::string& rules) {
    std::string dir = zt::Root() + "/lib/ZUVABOX";
    zt::Shell("mkdir -p '" + dir + "' '" + zt::Root() + "/out'");
    zt::WriteFile(dir + "/zuva.zbp", "[audio]\r\ndll=simline.zba\r\n" + rules);
    ASSERT_TRUE(server_.Start({"+r"})) << Log();
    ASSERT_TRUE(WaitLog("dialog module started", 30000)) << Log();
    ASSERT_TRUE(line_.Connect(SimLineDriver::DefaultPath(), 10000));
    ASSERT_EQ(line_.Command("timing 200 200").substr(0, 2), "ok");
  }
  void TearDown() override {
    line_.Disconnect();
    if (child_.pid > 0) {
      child_.Kill(SIGTERM);
      child_.Wait(60000);
    }
  }
  std::string Log() const { return server_.Log(); }
  bool WaitLog(const std::string& text, int ms) const { return server_.WaitLog(text, ms); }
  // Waits for a file to appear with content.
  std::string WaitFile(const std::string& path, int ms) const {
    for (int waited = 0; waited < ms; waited += 50) {
      std::string s = zt::ReadFile(path);
      if (!s.empty() && s.back() == '\n') return s;
      usleep(50 * 1000);
    }
    return "";
  }
  // Rings and returns the channel once the server has answered.
  std::string RingAnswered(const std::string& type, const std::string& caller, const std::string& called) {
    line_.ClearEvents();
    std::string answer = line_.Command("ring " + type + " " + caller + " " + called);
    EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
    if (answer.size() < 4) return "";
    std::string ch = answer.substr(3);
    for (int i = 0; i < 40; i++) {
      auto ev = line_.WaitEvent("ring " + ch, 10000);
      if (ev.size() < 4) break;
      int decided = std::stoi(ev[3]);
      // Accepted: the answer is the call's type.
      if (decided >= 0) {
        EXPECT_EQ(std::to_string(decided), type) << Log();
        return std::to_string(decided) == type ? ch : "";
      }
    }
    ADD_FAILURE() << "not answered: " << Log();
    return "";
  }
  std::string Out(const std::string& name) const { return zt::Root() + "/out/" + name; }
  // The scripted dialog's command file for a rule.
  std::string Command(const std::string& name, const std::string& command) const {
    zt::Shell("mkdir -p '" + zt::Root() + "/out'");
    zt::WriteFile(Out(name + ".cmd"), command + "\n");
    return "resource=" + Out(name + ".cmd") + "\r\n";
  }

  SimLineDriver line_;
  zt::ServerProcess server_;
  zt::Child& child_ = server_.child;
};

// Two fax pages as SFF, with line noise ahead whose block ends inside the
// "Sfff" header when fed in 1000-byte blocks.
std::string NoisyFax(std::string* sffOut) {
  BmpPage pages[2];
  BmpInitPage(&pages[0], 1728, 400, BMP_WHITE);
  BmpInitPage(&pages[1], 1728, 300, BMP_WHITE);
  for (int y = 10; y < 200; y += 7)
    for (int x = 100; x < 1600; ++x) BmpRow(&pages[y % 2], y)[x] = BMP_BLACK;
  size_t len = 0;
  uint8_t* sff = SffWrite(pages, 2, &len);
  *sffOut = std::string(reinterpret_cast<char*>(sff), len);
  free(sff);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
  std::string noise(1998, 'S');
  for (size_t i = 0; i < noise.size(); i += 3) noise[i] = 'f';
  return noise + *sffOut;
}

// The fax data a call brings is collected whole from its header on, even
// when the header is split across two blocks, and saved by the dialog.
TEST_F(CallsServer, FaxCallIsReceivedWhole) {
  Start(Rule(0, "Testablauf", kActiveAnswers | kFax | kTakesFax, Command("in", "receive " + Out("in"))));
  std::string sff;
  zt::WriteFile(Out("line.raw"), NoisyFax(&sff));
  std::string ch = RingAnswered("3", "0301234", "0405");
  ASSERT_FALSE(ch.empty());
  ASSERT_EQ(line_.Command("audio " + ch + " " + Out("line.raw") + " 1000").substr(0, 2), "ok");
  ASSERT_FALSE(line_.WaitEvent("audio-done " + ch, 30000).empty()) << Log();
  ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
  EXPECT_EQ(WaitFile(Out("in.result"), 30000), "receive 15 2\n") << Log();
  EXPECT_EQ(zt::ReadFile(Out("in.sff")), sff);
  EXPECT_TRUE(WaitLog("dialog Testablauf finished", 20000)) << Log();
}

// A fax tone in a speech call hands the call to a rule that takes faxes,
// which then receives the fax.
TEST_F(CallsServer, FaxToneReachesARuleThatTakesFaxes) {
  Start(Rule(0, "Demo Dialog", kActiveAnswers | kSpeech, "resource=" + Out("demo.txt") + "\r\n") +
        Rule(1, "Testablauf", kActiveAnswers | kFax | kTakesFax, Command("tone", "receive " + Out("tone"))));
  std::string sff;
  zt::WriteFile(Out("tone.raw"), NoisyFax(&sff));
  std::string ch = RingAnswered("1", "0301234", "0405");
  ASSERT_FALSE(ch.empty());
  ASSERT_EQ(line_.Command("faxtone " + ch).substr(0, 2), "ok");
  auto reconnect = line_.WaitEvent("reconnect " + ch, 20000);
  ASSERT_EQ(reconnect.size(), 3u) << Log();
  EXPECT_EQ(reconnect[2], "3");
  ASSERT_TRUE(WaitLog("dialog Testablauf started", 20000)) << Log();
  ASSERT_EQ(line_.Command("audio " + ch + " " + Out("tone.raw")).substr(0, 2), "ok");
  ASSERT_FALSE(line_.WaitEvent("audio-done " + ch, 30000).empty()) << Log();
  ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
  EXPECT_EQ(WaitFile(Out("tone.result"), 30000), "receive 15 2\n") << Log();
  EXPECT_EQ(zt::ReadFile(Out("tone.sff")), sff);
}

// Placed calls through the scripted dialog: each case rings the rule whose
// command places a call to a number with a set outcome on the line.
TEST_F(CallsServer, PlacedCalls) {
  struct Case {
    const char* name;
    const char* timing;   // ring, interval, alerting-to-answer, give-up (ms)
    const char* outcome;  // of the called number on the line
    const char* command;  // without the result file
    const char* want;
  } cases[] = {
      // Nobody answers: the 6 s run out and the server clears the call.
      {"noanswer", "timing 200 200 200 60000", "outcome 700 noanswer", "connect 700 6", "connect 0 3492 1"},
      // A negative time-out returns as soon as the callee is alerted.
      {"ringing", "timing 200 200 2000 60000", "outcome 701 noanswer", "connect 701 -6", "connect 1 0000 1"},
      // Alerted after 4 s, answered 4 s later: alerting starts the 6 s again.
      {"answer", "timing 200 200 4000 60000", "outcome 702 answer", "connect 702 6", "connect 1 0000 1"},
      // Busy: the line's cause stays for the module.
      {"busy", "timing 200 200 200 60000", "outcome 703 busy", "connect 703 6", "connect 0 3491 1"},
      // No call placed: nothing to hang up, and the caller's call stays.
      {"hangup", "timing 200 200 200 60000", "outcome 704 answer", "hangup", "hangup 1"},
  };
  std::string rules;
  int n = 0;
  for (const Case& c : cases) {
    std::string command = c.command;
    std::string verb = command.substr(0, command.find(' '));
    std::string rest = command.size() > verb.size() ? command.substr(verb.size()) : "";
    rules += Rule(n, "Testablauf", kActiveAnswers | kSpeech,
                  "target=5" + std::to_string(n) + "*\r\n" +
                      Command(c.name, verb + " " + Out(std::string(c.name) + ".txt") + rest));
    n++;
  }
  Start(rules);
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(line_.Command(c.timing).substr(0, 2), "ok");
    ASSERT_EQ(line_.Command(c.outcome).substr(0, 2), "ok");
    std::string ch = RingAnswered("1", "0301234", "5" + std::to_string(n++));
    ASSERT_FALSE(ch.empty());
    EXPECT_EQ(WaitFile(Out(std::string(c.name) + ".txt"), 60000), std::string(c.want) + "\n") << Log();
    // The dialog never clears its caller on its own.
    EXPECT_TRUE(line_.WaitEvent("hangup " + ch, 300).empty());
    ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
  }
}

}  // namespace
