// End-to-end tests of calls and fax reception: the real `zuva +r` on this
// test's data root, simline.zba as the line and the scripted dialog, whose
// rule resource names what it does and where its result goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fax/bmppage.h"
#include "fax/faxpipeline.h"
#include "fax/pdfwrite.h"
#include "fax/sff.h"
#include "fax/tiffpages.h"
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
  // audio: more keys of the profile's audio section.
  void Start(const std::string& rules, const std::string& audio = "") {
    std::string dir = zt::Root() + "/lib/ZUVABOX";
    zt::Shell("mkdir -p '" + dir + "' '" + zt::Root() + "/out'");
    zt::WriteFile(dir + "/zuva.zbp", "[audio]\r\ndll=simline.zba\r\n" + audio + rules);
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
  // Scripted rules that the called numbers 5<n> reach, n from 0, each with
  // the command given; a command's "@" stands for its result file
  // out/<name>.txt.
  std::string NumberedRules(const std::vector<std::pair<std::string, std::string>>& commands) const {
    std::string rules;
    int n = 0;
    for (const auto& [name, command] : commands) {
      std::string text = command;
      text.replace(text.find('@'), 1, Out(name + ".txt"));
      rules += Rule(n, "Testablauf", kActiveAnswers | kSpeech,
                    "target=5" + std::to_string(n) + "*\r\n" + Command(name, text));
      n++;
    }
    return rules;
  }
  void Ok(const std::string& command) { ASSERT_EQ(line_.Command(command).substr(0, 2), "ok") << command; }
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
    bool occupy = false;  // a call no rule takes holds the line's other B channel
  } cases[] = {
      // Nobody answers: the 6 s run out and the server clears the call.
      {"noanswer", "timing 200 200 200 60000", "outcome 700 noanswer", "connect 700 6", "connect 0 3492 1"},
      // A negative time-out returns as soon as the callee is alerted.
      {"ringing", "timing 200 200 2000 60000", "outcome 701 noanswer", "connect 701 -6", "connect 1 0000 1"},
      // Alerted after 4 s, answered 4 s later: alerting starts the 6 s again.
      {"answer", "timing 200 200 4000 60000", "outcome 702 answer", "connect 702 6", "connect 1 0000 1"},
      // Busy: the line's cause stays for the module.
      {"busy", "timing 200 200 200 60000", "outcome 703 busy", "connect 703 6", "connect 0 3491 1"},
      {"rejected", "timing 200 200 200 60000", "outcome 706 reject 300 cause 0x34AC", "connect 706 6",
       "connect 0 34AC 1"},
      // Cleared as soon as it is placed: the end may come before the
      // placement has stored the call's handle, and its cause still stands.
      {"rejectedatonce", "timing 200 200 200 60000", "outcome 708 reject 0 cause 0x34AC", "connect 708 6",
       "connect 0 34AC 1"},
      // The adapter has no free line (-3), or refuses the number (-5).
      {"full", "timing 200 200 200 60000", "outcome 707 answer", "connect 707 6", "connect 0 34A2 1", true},
      {"wrongnumber", "timing 200 200 200 60000", "outcome 12a answer", "connect 12a 6", "connect 0 3481 1"},
      // No call placed: nothing to hang up, and the caller's call stays.
      {"hangup", "timing 200 200 200 60000", "outcome 704 answer", "hangup", "hangup 1"},
  };
  std::vector<std::pair<std::string, std::string>> commands;
  for (const Case& c : cases) {
    std::string command = c.command;
    std::string verb = command.substr(0, command.find(' '));
    commands.emplace_back(c.name, verb + " @" + command.substr(verb.size()));
  }
  Start(NumberedRules(commands));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(line_.Command(c.timing).substr(0, 2), "ok");
    ASSERT_EQ(line_.Command(c.outcome).substr(0, 2), "ok");
    std::string other = c.occupy ? line_.Command("ring 1 0309999 999") : "";
    std::string ch = RingAnswered("1", "0301234", "5" + std::to_string(n++));
    ASSERT_FALSE(ch.empty());
    EXPECT_EQ(WaitFile(Out(std::string(c.name) + ".txt"), 60000), std::string(c.want) + "\n") << Log();
    if (c.occupy) {
      ASSERT_EQ(other.substr(0, 3), "ok ");
      line_.Command("hangup " + other.substr(3));
      EXPECT_FALSE(line_.WaitEvent("cleared " + other.substr(3), 20000).empty());
    }
    // The dialog never clears its caller on its own.
    EXPECT_TRUE(line_.WaitEvent("hangup " + ch, 300).empty());
    ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
    // the next case may need both B channels
    EXPECT_FALSE(line_.WaitEvent("cleared " + ch, 20000).empty()) << Log();
  }
}

// Transfers through the scripted dialog to 705, which answers, with the
// line's transfer mode and its refusals set per case.
TEST_F(CallsServer, Transfers) {
  struct Case {
    const char* name;
    int mode;             // the line's transfer mode (parameter 3)
    const char* refuse;   // the service the network refuses, or null
    const char* number;   // transfer target
    bool hold;            // the caller's call is held first
    int transferred;      // the mode the line is asked to transfer with, -1 not asked
    bool joined;          // both calls stay joined until the caller hangs up
    const char* want;     // result, cause of entry 1, job status
  } cases[] = {
      // Explicit transfer: held, consulted, handed on; the line then
      // clears both calls, and the module still learns that it worked.
      {"ect", 2, nullptr, "705", true, 2, false, "transfer 1 3490 0"},
      // The line joins the calls itself: no hold, and the dialog stays
      // with the job status set until a side clears.
      {"joined", 3, nullptr, "705", false, 3, true, "transfer 1 3490 200"},
      // Bridged here (mode 5) at once, before the consultation call is
      // answered; the dialog stays while both calls last.
      {"bridged", 5, nullptr, "705", false, 5, true, "transfer 1 0000 200"},
      // A hold the network refuses: no consultation call.
      {"holdrefused", 2, "hold", "705", true, -1, false, "transfer 0 3603 0"},
      // A transfer the network refuses: the consultation call is hung up
      // and the caller retrieved.
      {"transferrefused", 2, "transfer", "705", true, 2, false, "transfer 0 3490 0"},
      // A number another rule takes: the call is redirected to its dialog.
      {"redirect", 2, nullptr, "770", false, -1, false, "transfer 1 0000 0"},
  };
  std::vector<std::pair<std::string, std::string>> commands;
  for (const Case& c : cases) commands.emplace_back(c.name, std::string("transfer @ ") + c.number + " 6");
  Start(NumberedRules(commands) +
        Rule(static_cast<int>(commands.size()), "Demo Dialog", kActiveAnswers | kSpeech,
             "target=77*\r\nresource=" + Out("demo.txt") + "\r\n"));
  Ok("timing 200 200 200 60000");
  Ok("outcome 705 answer");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ok("param -1 3 " + std::to_string(c.mode));
    Ok("refuse hold 0");
    Ok("refuse transfer 0");
    if (c.refuse) Ok(std::string("refuse ") + c.refuse + " 0x3011");
    std::string ch = RingAnswered("1", "0301234", "5" + std::to_string(n++));
    ASSERT_FALSE(ch.empty());
    if (c.hold) {
      auto hold = line_.WaitEvent("service " + ch + " 1", 20000);
      ASSERT_EQ(hold.size(), 4u) << Log();
      EXPECT_EQ(hold[3], "0");
    }
    std::string placed;
    if (c.transferred >= 0) {
      auto connect = line_.WaitEvent("connect", 20000);
      ASSERT_GE(connect.size(), 3u) << Log();
      EXPECT_EQ(connect[2], c.number);
      placed = connect[1];
      auto transfer = line_.WaitEvent("transfer " + ch, 20000);
      ASSERT_EQ(transfer.size(), 4u) << Log();
      EXPECT_EQ(transfer[2], placed);
      EXPECT_EQ(transfer[3], std::to_string(c.transferred));
    }
    std::string result = Out(std::string(c.name) + ".txt");
    if (c.joined) {
      // The dialog waits; the caller's hang-up ends it, and the consultation
      // call goes too (cleared by the line, or by the release).
      EXPECT_EQ(WaitFile(result, 500), "");
      Ok("hangup " + ch);
      EXPECT_FALSE(line_.WaitEvent("cleared " + placed, 10000).empty());
    }
    EXPECT_EQ(WaitFile(result, 60000), std::string(c.want) + "\n") << Log();
    if (std::string(c.name) == "transferrefused") {
      EXPECT_FALSE(line_.WaitEvent("hangup " + placed, 1000).empty());
      auto retrieve = line_.WaitEvent("service " + ch + " 2", 1000);
      ASSERT_EQ(retrieve.size(), 4u);
      EXPECT_EQ(retrieve[3], "0");
    }
    if (!c.hold) {
      EXPECT_TRUE(line_.WaitEvent("service " + ch + " 1", 0).empty());
    }
    if (c.transferred < 0) {
      EXPECT_TRUE(line_.WaitEvent("connect", 0).empty());
    }
    if (std::string(c.name) == "redirect") {
      EXPECT_TRUE(WaitLog("redirected dialog Testablauf to dialog Demo Dialog", 10000)) << Log();
    }
    // Where the call is still up, its caller ends it.
    if (c.transferred != 2 || c.refuse) line_.Command("hangup " + ch);
    ASSERT_TRUE(WaitLog("dialog Testablauf finished", 20000)) << Log();
    ASSERT_TRUE(line_.WaitEvent("cleared " + ch, 20000).size() >= 3u) << Log();
  }
}

// Two fax pages as a document: a TIFF, or a PDF (pdf true).
std::string FaxDocument(const std::string& path, bool pdf) {
  BmpPage pages[2];
  for (int i = 0; i < 2; i++) {
    BmpInitPage(&pages[i], 1728, 1100, BMP_WHITE);
    // Stripes: many runs a row, so that the SFF takes some dozen blocks.
    for (int y = 100; y < 900; y += 2 + i)
      for (int x = 200; x < 1500; ++x)
        if (x % 16 < 8) BmpRow(&pages[i], y)[x] = BMP_BLACK;
  }
  int written = pdf ? PdfWritePages(path.c_str(), pages, 2) : TiffSavePages(path.c_str(), pages, 2);
  EXPECT_EQ(written, 1);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
  return zt::ReadFile(path);
}

// Fax sending through the scripted dialog to 706 (707 and 708, whose line
// reports 0x3314 and 0x34D8 when the server clears): the document reaches the line as
// SFF in blocks the line's block size allows, sent again while the line's
// window is full.
class FaxSending : public CallsServer {
 protected:
  struct Case {
    const char* name;
    const char* document;  // tif, pdf, sff or txt (no fax document)
    const char* number;
    int block;             // the line's block size (parameter 2)
    const char* result;    // the result and the job status
  };
  void Run(const std::vector<Case>& cases, const std::string& audio) {
    zt::Shell("mkdir -p '" + zt::Root() + "/out'");
    std::string tiff = FaxDocument(Out("doc.tif"), false);
    FaxDocument(Out("doc.pdf"), true);
    size_t length = 0;
    int pages = 0;
    uint8_t* sff = FaxTiffToSff(tiff.data(), tiff.size(), &length, &pages);
    ASSERT_TRUE(sff);
    const std::string fromTiff(reinterpret_cast<char*>(sff), length);
    free(sff);
    zt::WriteFile(Out("doc.sff"), fromTiff);
    zt::WriteFile(Out("doc.txt"), "Sehr geehrte Damen und Herren,\n");
    std::vector<std::pair<std::string, std::string>> commands;
    for (const Case& c : cases)
      commands.emplace_back(c.name, std::string("sendfax @ ") + c.number + " " + Out(std::string("doc.") + c.document));
    Start(NumberedRules(commands), audio);
    Ok("timing 200 200 200 60000");
    Ok("outcome 707 answer clear 0x3314");
    Ok("outcome 708 answer clear 0x34D8");
    // Blocks wait for their confirmation long enough to fill the window.
    Ok("confirm 40");
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ok("param -1 2 " + std::to_string(c.block));
      std::string ch = RingAnswered("1", "0301234", "5" + std::to_string(n++));
      ASSERT_FALSE(ch.empty());
      std::string result = Out(std::string(c.name) + ".txt");
      if (std::string(c.document) == "txt") {
        // Refused before a call is placed.
        EXPECT_EQ(WaitFile(result, 20000), "sendfax 0 0 0\n") << Log();
        EXPECT_TRUE(line_.WaitEvent("connect", 0).empty());
        line_.Command("hangup " + ch);
        ASSERT_TRUE(WaitLog("dialog Testablauf finished", 20000)) << Log();
        continue;
      }
      auto connect = line_.WaitEvent("connect", 20000);
      ASSERT_EQ(connect.size(), 6u) << Log();
      EXPECT_EQ(connect[2], c.number);
      EXPECT_EQ(connect[4], "3");
      std::string line = WaitFile(result, 120000);
      int r = -1, status = -1;
      unsigned progress = 0;
      ASSERT_EQ(sscanf(line.c_str(), "sendfax %d %d %u", &r, &status, &progress), 3) << line << Log();
      EXPECT_EQ(std::to_string(r) + " " + std::to_string(status), c.result);
      // "ok <bytes> <largest block> <blocks refused while the window was full>"
      std::istringstream answer(line_.Command("played " + connect[1] + " " + Out("played.sff")));
      std::string ok;
      size_t bytes = 0;
      int largest = 0, refused = 0;
      ASSERT_TRUE(answer >> ok >> bytes >> largest >> refused);
      const std::string sent = zt::ReadFile(Out("played.sff"));
      if (std::string(c.document) != "pdf") {
        EXPECT_TRUE(sent == fromTiff) << sent.size() << " bytes sent, " << fromTiff.size() << " made";
      } else {
        BmpPage* decoded = nullptr;
        EXPECT_EQ(SffDecode(&decoded, reinterpret_cast<const uint8_t*>(sent.data()), sent.size()), 2);
        if (decoded) BmpFreeArray(decoded, 2);
      }
      EXPECT_EQ(largest, c.block > 0 && c.block <= 2048 ? c.block : 2048);
      // Offers into a full window were answered 0x1103 and made again.
      EXPECT_GT(refused, 0);
      // Every offer and every wait step after the last block.
      EXPECT_GT(progress, sent.size() / static_cast<size_t>(largest) + static_cast<size_t>(refused));
      line_.Command("hangup " + ch);
      ASSERT_TRUE(WaitLog("dialog Testablauf finished", 20000)) << Log();
    }
  }
};

TEST_F(FaxSending, DocumentsReachTheLineAsSff) {
  Run({{"tiff", "tif", "706", 0, "1 103"},
       {"small", "tif", "706", 512, "1 103"},
       {"large", "tif", "706", 4096, "1 103"},
       {"pdf", "pdf", "706", 2048, "1 103"},
       {"sff", "sff", "706", 2048, "1 103"},
       {"letter", "txt", "706", 2048, "0 0"},
       {"cleared3314", "tif", "707", 2048, "0 103"},
       {"cleared34d8", "tif", "708", 2048, "0 103"}},
      "");
}

TEST_F(FaxSending, IgnoredClearCausesCountAsSent) {
  Run({{"ignored3314", "tif", "707", 2048, "1 103"}, {"ignored34d8", "tif", "708", 2048, "1 103"}},
      "ignore3314=yes\r\nignore34d8=yes\r\n");
}

// A timed rule that takes faxes gets a receive buffer for its dialog, as a
// fax call's rule does; one that does not, none.
TEST_F(CallsServer, TimedRuleThatTakesFaxesGetsABuffer) {
  constexpr unsigned kTimed = 0x100 | 0x800;
  Start(Rule(0, "Testablauf", kTimed | kTakesFax, "repeat=1\r\nfOnce=1\r\n" + Command("fax", "buffer " + Out("fax.txt"))) +
        Rule(1, "Testablauf", kTimed, "repeat=1\r\nfOnce=1\r\n" + Command("plain", "buffer " + Out("plain.txt"))));
  EXPECT_EQ(WaitFile(Out("fax.txt"), 20000), "buffer 1\n") << Log();
  EXPECT_EQ(WaitFile(Out("plain.txt"), 20000), "buffer 0\n") << Log();
}

}  // namespace
