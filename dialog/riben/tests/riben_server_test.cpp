// Call-back orders end to end: the real `zuva +r` with lindra.zba over the
// real libcapi20 against the capisim program runs riben.zbd from its program
// folder; the orders come from the DMTP client, and capisim's events show
// which calls the server placed and how it joined them. The cases run on
// SQLite (suite Sqlite/Riben) and on a private PostgreSQL cluster
// (Postgres/Riben), one server each.
//
// The controller has two B channels; the adapter joins the source's held
// call and the target's call by its default, implicit ECT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "dialog/runtime/tests/capibox.h"
#include "dialog/runtime/tests/suitedb.h"
#include "testsupport/testsupport.h"

namespace {

using capibox::At;

constexpr unsigned kRuleActive = 0x100, kRiben = 0x10061B;
const char kRule[] = "ZUVABOX Riben";

suitedb::Db g_db;  // the suite's database

std::string Sql(const std::string& sql) { return g_db.Sql(sql); }

struct Order {
  std::string from, to, user, pass, version = "1.1";
};

// The prompts the module says, each recorded as a short tone of its own.
const char* const kPrompts[] = {"p_connecting", "p_callfailed", "p_noanswer", "p_nofreeline",
                                "p_numberwrong", "p_busy", "p_nophone", "p_bye"};
std::string PromptTone(const std::string& label) {
  for (size_t i = 0; i < std::size(kPrompts); ++i)
    if (label == kPrompts[i]) return capibox::Tone(800, 5000, int(2 + i));
  return "";
}

class Riben : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(zt::Shell("mkdir -p '" + At("lib/ZUVABOX") + "' '" + At("static") + "' '" + At("record") + "' '" +
                        At("cache") + "'"),
              0);
    std::string why;
    ASSERT_TRUE(g_db.Open("riben", suitedb::PostgresSuite(), &why)) << why;
    // Outside numbers need the prefix 0; mobile numbers (001...) need
    // allow_mobile, which no account has. "lang" has a password longer
    // than the account record holds.
    Sql("INSERT INTO account VALUES ('u1', 'Meier Konto', 'meier', 'Geheim', 'yes', 'no', 'no', 'no'), "
        "('u2', 'Lang Konto', 'lang', 'ein-viel-zu-langes-passwort', 'yes', 'yes', 'yes', 'yes'); "
        "INSERT INTO config VALUES ('', 'number_prefix', '0'), ('', 'number_cc_prefix', '00'), "
        "('', 'connsetup_timeout', '10')");
    for (const char* label : kPrompts) {
      Sql(std::string("INSERT INTO prompts VALUES ('") + label + "', '" + label + "')");
      zt::WriteFile(At("static/") + label + ".pcm", PromptTone(label));
    }
    port_ = zt::FreeLoopbackPort();
    capibox::Setup setup;
    setup.controller = "channels=2";
    setup.modules = {"riben.zbd"};
    // The server gives up on a source that does not answer after 15 s, on a
    // target after the order's 10 s.
    setup.audio = "conn_setup_timeout=15\r\n";
    setup.profile = "[tts]\r\npcm_static=" + At("static") + "\r\npcm_record=" + At("record") +
                    "\r\npcm_dynamic=" + At("cache") + "\r\n"
                    "[dmtp]\r\nport=" + std::to_string(port_) + "\r\n"
                    "[script00]\r\nname=" + kRule + "\r\nflags=" + std::to_string(kRuleActive | kRiben) +
                    "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ndsn=riben\r\nsource=0309999\r\n" +
                    g_db.Login();
    setup.beforeServer = g_db.StorePassword();
    box_ = new capibox::Box;
    ASSERT_TRUE(box_->Start(setup, &why)) << why;
    server_ = &box_->server;
    line_ = &box_->control;
  }
  static void TearDownTestSuite() {
    if (box_ && box_->server.child.pid > 0) {
      EXPECT_EQ(box_->server.Stop().exitCode, 0);
    }
    delete box_;
    box_ = nullptr;
    server_ = nullptr;
    line_ = nullptr;
    g_db.Close();
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    line_->ClearEvents();
    Sql("DELETE FROM logfile");
  }
  // capisim saw no fault in what the adapter sent.
  void TearDown() override {
    if (line_) {
      EXPECT_EQ(line_->Command("errors").substr(0, 4), "ok 0") << line_->Command("errors");
    }
  }

  static std::vector<std::string> Command(const Order& o) {
    std::vector<std::string> argv{"/usr/bin/python3", zt::SourceDir() + "/net/dmtp/tests/dmtpclient.py", "--port",
                                  std::to_string(port_), "--version", o.version, "--to", o.to, "--from", o.from,
                                  "--header", "user=" + o.user, "--header", "pass=" + o.pass, "riben.zbd"};
    return argv;
  }
  // The client's answer lines without the keep-alive lines.
  static std::string Send(const Order& o) {
    zt::RunResult r = zt::Run(Command(o), 120000);
    return WithoutContinue(r.output);
  }
  static std::string WithoutContinue(const std::string& text) {
    std::string out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      if (line.find(" 100 Continue") == std::string::npos) out += line + "\n";
    }
    return out;
  }
  static bool Outcome(const std::string& number, const std::string& how) {
    return line_->Command("outcome " + number + " " + how).substr(0, 2) == "ok";
  }
  // The next call the adapter placed: {plci, number}; empty when none came.
  static std::vector<std::string> Dialled(int ms) {
    auto e = line_->WaitEvent("dialled", ms);
    return e.size() == 3 ? std::vector<std::string>{e[1], e[2]} : std::vector<std::string>{};
  }
  // Whether any call was placed or refused since the events were cleared.
  static bool AnyConnectRequest() {
    return !line_->WaitEvent("dialled", 0).empty() || !line_->WaitEvent("refused", 0).empty();
  }
  // The log rows of orders from 0301111 (the holding orders in FailedCalls
  // have their own numbers).
  static std::string Row() {
    return Sql("SELECT userid, phone_remote, phone_local, called, result FROM logfile WHERE phone_remote = '0301111'");
  }
  // Waits until n orders have ended their dialogs in all.
  static bool WaitFinished(int n) { return box_->WaitFinished(kRule, n); }
  static int Finished() { return server_->Count(std::string("dialog ") + kRule + " finished"); }
  // The adapter's log of the CAPI messages it sent and received.
  static std::string CapiLog() {
    std::string out;
    zt::Shell("cat '" + At("lib/ZUVABOX/log") + "'/_capitmp_*.log 2>/dev/null", &out);
    return out;
  }

  static inline int port_ = 0;
  static inline capibox::Box* box_ = nullptr;
  static inline zt::ServerProcess* server_ = nullptr;
  static inline SimLineDriver* line_ = nullptr;
};

const std::string kFinal = "Server: ZUVABOX/3.0.27-34\n\n";

// The DMTP service looks at a job's status once a second: a source that
// answers after 1.5 s shows the progress line. The source's call is held
// while the target is called, and the network joins the two (ECT), which
// clears both from the server's line.
TEST_P(Riben, SourceIsCalledThenPutThroughToTheTarget) {
  ASSERT_TRUE(Outcome("0301111", "answer 1500"));
  ASSERT_TRUE(Outcome("0302222", "answer 100"));
  const int finished = Finished();
  const std::string out = Send({"0301111", "0302222", "meier", "geheim"});
  EXPECT_EQ(out, "DMTP/1.1 101 Dialing\nDMTP/1.1 200 OK\n" + kFinal) << server_->Log();
  auto source = Dialled(10000);
  ASSERT_EQ(source.size(), 2u) << server_->Log();
  EXPECT_EQ(source[1], "0301111");
  EXPECT_FALSE(line_->WaitEvent("held " + source[0], 10000).empty()) << server_->Log();
  auto target = Dialled(10000);
  ASSERT_EQ(target.size(), 2u) << server_->Log();
  EXPECT_EQ(target[1], "0302222");
  // The source hears that the call is being put through.
  EXPECT_TRUE(box_->WaitPlayed(source[0], PromptTone("p_connecting"))) << server_->Log();
  auto transfer = line_->WaitEvent("transferred", 10000);
  ASSERT_EQ(transfer.size(), 3u) << server_->Log();
  EXPECT_EQ(transfer[1], source[0]);
  EXPECT_EQ(transfer[2], target[0]);
  // The source is called from the rule's own number.
  EXPECT_NE(CapiLog().find("CONNECT_REQ (from 0309999 to 0301111)"), std::string::npos) << CapiLog();
  EXPECT_EQ(Row(), "0|0301111|0302222|Meier Konto|Riben");
  EXPECT_TRUE(server_->WaitLog("ZUVABOX Riben: connect from 0301111 to 0302222", 1000));
  ASSERT_TRUE(WaitFinished(finished + 1)) << server_->Log();
}

// Refused orders end before the server places any call.
TEST_P(Riben, RefusedOrdersPlaceNoCall) {
  struct {
    const char* name;
    Order order;
    const char* result;
    const char* log;
  } cases[] = {
      {"forbidden source", {"001761234", "0302222", "meier", "geheim"}, "Riben: R\u00fcckrufnummer nicht erlaubt",
       "ZUVABOX Riben: source number <001761234> is forbidden"},
      {"forbidden target", {"0301111", "001761234", "meier", "geheim"}, "Riben: Zielnummer nicht erlaubt",
       "ZUVABOX Riben: target number <001761234> is forbidden"},
      {"wrong password", {"0301111", "0302222", "meier", "falsch"}, "Riben: Passwort falsch",
       "ZUVABOX Riben: wrong password"},
      {"stored password too long", {"0301111", "0302222", "lang", ""}, "Riben: Passwort falsch",
       "ZUVABOX Riben: stored password of user <lang> is too long, password log-in refused"},
      {"unknown user", {"0301111", "0302222", "niemand", "x"}, "Riben: Benutzer niemand unbekannt",
       "ZUVABOX Riben: user <niemand> not found"},
  };
  const int finished = Finished();
  int n = 0;
  for (auto& c : cases) {
    Sql("DELETE FROM logfile");
    EXPECT_EQ(Send(c.order), "DMTP/1.1 403 Forbidden\n" + kFinal) << c.name << server_->Log();
    ASSERT_TRUE(WaitFinished(finished + ++n)) << c.name << server_->Log();
    EXPECT_FALSE(AnyConnectRequest()) << c.name;
    EXPECT_EQ(Sql("SELECT result FROM logfile"), c.result) << c.name;
    EXPECT_NE(server_->Log().find(c.log), std::string::npos) << c.name << server_->Log();
  }
}

// An order without one of its numbers is refused before the log-in and
// writes no row.
TEST_P(Riben, OrderWithoutANumber) {
  struct {
    Order order;
    const char* log;
  } cases[] = {
      {{"0301111", "", "meier", "geheim"}, "ZUVABOX Riben: destination number missing"},
      {{"", "0302222", "meier", "geheim"}, "ZUVABOX Riben: originating number missing"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Send(c.order), "DMTP/1.1 400 Bad Request\n" + kFinal) << c.log << server_->Log();
    EXPECT_NE(server_->Log().find(c.log), std::string::npos) << server_->Log();
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM logfile"), "0");
  EXPECT_FALSE(AnyConnectRequest());
}

// Calls of another order that take B channels while a case runs: without
// a free one the adapter places no call.
enum Holder {
  kNoHolder,
  kHolderTargetRings,  // its source is held and its target rings: both B channels
};

// A failed call to the source fails the order ("R\u00fcckruf
// fehlgeschlagen"); a failed call to the target after the source answered
// says why. Each by its cause, as the line gives it: the far end is busy,
// the network clears a call that rang a while with a reason, the server
// gives up waiting, or no B channel is free.
//
// The network's reasons come after some ringing, never with the
// confirmation of the request: the server learns the handle of a call it
// places only once the adapter returned it, and an end reported before
// that is not the dialog's.
TEST_P(Riben, FailedCalls) {
  struct {
    const char* name;
    Holder holder;
    const char* sourceOutcome;
    const char* targetOutcome;
    const char* clear;  // "<source|target> <reason>": the network clears that ringing call
    const char* final;
    const char* result;
    const char* log;
    std::vector<std::string> dialled;
    const char* prompt;  // what the source hears why, after "p_callfailed"; null: the source never answered
  } cases[] = {
      {"source busy", kNoHolder, "busy 300", "answer 100", "", "DMTP/1.1 602 Busy\n",
       "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: 0301111 busy", {"0301111"}, nullptr},
      {"source not answering within the set-up time", kNoHolder, "noanswer 600000", "answer 100", "",
       "DMTP/1.1 608 Not connected\n", "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: 0301111 not connected",
       {"0301111"}, nullptr},
      {"source other cause", kNoHolder, "noanswer 600000", "answer 100", "source 0x3301", "DMTP/1.1 600 Call error\n",
       "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: callback failed (3301)", {"0301111"}, nullptr},
      {"source cleared while ringing", kNoHolder, "noanswer 600000", "answer 100", "source 0x3490",
       "DMTP/1.1 603 No answer\n", "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: 0301111: no answer",
       {"0301111"}, nullptr},
      {"source bad address", kNoHolder, "noanswer 600000", "answer 100", "source 0x3481",
       "DMTP/1.1 604 Bad address\n", "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: 0301111: bad address",
       {"0301111"}, nullptr},
      {"source without a free line", kHolderTargetRings, "answer 100", "answer 100", "",
       "DMTP/1.1 601 Line unavailable\n", "Riben: R\u00fcckruf fehlgeschlagen",
       "ZUVABOX Riben: 0301111: no free line", {}, nullptr},
      {"target busy", kNoHolder, "answer 100", "busy 300", "", "DMTP/1.1 602 Busy\n", "Riben: Anschluss besetzt",
       "ZUVABOX Riben: 0302222 busy", {"0301111", "0302222"}, "p_busy"},
      {"target bad address", kNoHolder, "answer 100", "noanswer 600000", "target 0x349C",
       "DMTP/1.1 604 Bad address\n", "Riben: Nummer falsch", "ZUVABOX Riben: 0302222: bad address",
       {"0301111", "0302222"}, "p_numberwrong"},
      {"target cleared while ringing", kNoHolder, "answer 100", "noanswer 600000", "target 0x3490",
       "DMTP/1.1 603 No answer\n", "Riben: Teilnehmer antwortet nicht", "ZUVABOX Riben: 0302222: no answer",
       {"0301111", "0302222"}, "p_noanswer"},
      {"target's B channel lost while ringing", kNoHolder, "answer 100", "noanswer 600000", "target 0x3301",
       "DMTP/1.1 601 Line unavailable\n", "Riben: Keine freie Leitung", "ZUVABOX Riben: 0302222: no free line",
       {"0301111", "0302222"}, "p_nofreeline"},
      {"target not answering within the order's set-up time", kNoHolder, "answer 100", "noanswer 600000", "",
       "DMTP/1.1 608 Not connected\n", "Riben: Anschluss nicht verbunden", "ZUVABOX Riben: 0302222 not connected",
       {"0301111", "0302222"}, "p_nophone"},
  };
  // The holding order calls its own numbers.
  ASSERT_TRUE(Outcome("0304444", "answer 100"));
  ASSERT_TRUE(Outcome("0305555", "noanswer 600000"));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM logfile");
    line_->ClearEvents();
    int finished = Finished();
    zt::Child holder;
    std::vector<std::string> held;  // the holder's calls: source, target
    if (c.holder != kNoHolder) {
      holder = zt::Spawn(Command({"0304444", "0305555", "meier", "geheim"}));
      while (held.size() < 2) {
        auto d = Dialled(20000);
        ASSERT_EQ(d.size(), 2u) << server_->Log();
        held.push_back(d[0]);
      }
    }
    ASSERT_TRUE(Outcome("0301111", c.sourceOutcome));
    ASSERT_TRUE(Outcome("0302222", c.targetOutcome));
    zt::Child client = zt::Spawn(Command({"0301111", "0302222", "meier", "geheim"}));
    std::vector<std::string> plcis, numbers;
    for (size_t i = 0; i < c.dialled.size(); ++i) {
      auto d = Dialled(20000);
      ASSERT_EQ(d.size(), 2u) << server_->Log();
      plcis.push_back(d[0]);
      numbers.push_back(d[1]);
    }
    EXPECT_EQ(numbers, c.dialled);
    if (*c.clear) {
      const std::string clear = c.clear;
      const std::string& plci = clear.rfind("source", 0) == 0 ? plcis.front() : plcis.back();
      usleep(300 * 1000);  // it rings a while
      ASSERT_EQ(line_->Command("hangup " + plci + clear.substr(clear.find(' '))).substr(0, 2), "ok");
    }
    const std::string out = WithoutContinue(client.Wait(120000).output);
    const std::string final = c.final + kFinal;
    EXPECT_TRUE(out.size() >= final.size() && out.compare(out.size() - final.size(), final.size(), final) == 0)
        << out << server_->Log();
    ASSERT_TRUE(WaitFinished(++finished)) << server_->Log();
    EXPECT_EQ(Row(), std::string("0|0301111|0302222|Meier Konto|") + c.result);
    EXPECT_NE(server_->Log().find(c.log), std::string::npos) << server_->Log();
    if (c.prompt) {
      const std::string heard = box_->Played(plcis.front());
      for (const char* label : {"p_callfailed", c.prompt, "p_bye"})
        EXPECT_NE(heard.find(capibox::Line(PromptTone(label))), std::string::npos) << label;
    }
    // No other call than those expected.
    const auto more = Dialled(0);
    EXPECT_TRUE(more.empty()) << more[0] << " " << more[1];
    if (c.holder != kNoHolder) {
      // The holder lets go: its source's line clears.
      line_->Command("hangup " + held.front());
      holder.Wait(120000);
      ASSERT_TRUE(WaitFinished(++finished)) << server_->Log();
      plcis.insert(plcis.end(), held.begin(), held.end());
    }
    // Every call of the case is gone before the next case.
    for (const std::string& plci : plcis)
      EXPECT_FALSE(line_->WaitEvent("cleared " + plci, 20000).empty()) << plci << server_->Log();
  }
}

// The source hangs up while the target rings: the order was cancelled
// (201), which a DMTP/0.9 client is told as 200.
TEST_P(Riben, SourceHangsUpWhileTheTargetRings) {
  ASSERT_TRUE(Outcome("0301111", "answer 1500"));
  ASSERT_TRUE(Outcome("0302222", "noanswer 600000"));
  const int aborts = server_->Count("ZUVABOX Riben: 0302222: user abort");
  int finished = Finished();
  for (const char* version : {"1.1", "0.9"}) {
    SCOPED_TRACE(version);
    Sql("DELETE FROM logfile");
    line_->ClearEvents();
    zt::Child client = zt::Spawn(Command({"0301111", "0302222", "meier", "geheim", version}));
    auto source = Dialled(20000);
    ASSERT_EQ(source.size(), 2u) << server_->Log();
    auto target = Dialled(20000);
    ASSERT_EQ(target.size(), 2u) << server_->Log();
    EXPECT_EQ(target[1], "0302222");
    ASSERT_EQ(line_->Command("hangup " + source[0]).substr(0, 2), "ok");
    const std::string out = WithoutContinue(client.Wait(60000).output);
    const std::string v = std::string("DMTP/") + version;
    EXPECT_EQ(out, v + " 101 Dialing\n" + v + (std::string(version) == "1.1" ? " 201 User abort\n" : " 200 OK\n") + kFinal)
        << server_->Log();
    EXPECT_EQ(Row(), "0|0301111|0302222|Meier Konto|Riben: Vorgang abgebrochen");
    // The server clears the target's ringing call.
    EXPECT_FALSE(line_->WaitEvent("hangup " + target[0], 10000).empty()) << server_->Log();
    EXPECT_FALSE(line_->WaitEvent("cleared " + target[0], 10000).empty()) << server_->Log();
    ASSERT_TRUE(WaitFinished(++finished)) << server_->Log();
  }
  EXPECT_EQ(server_->Count("ZUVABOX Riben: 0302222: user abort"), aborts + 2) << server_->Log();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Riben, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Postgres, Riben, testing::Values(true));

}  // namespace
