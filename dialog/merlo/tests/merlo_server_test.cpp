// Call-through and call-back end to end: the real `zuva +r` with lindra.zba
// over the real libcapi20 against capisim runs merlo.zbd. The test rings the
// rule's number from capisim, sends the caller's keys by DTMF and reads from
// capisim's events which calls the server placed, refused and joined. The
// cases run twice, one server each: on SQLite with the calls joined by
// the network's implicit call transfer (suite Sqlite/MerloServer), and on a
// private PostgreSQL cluster with the calls joined by line interconnect
// (Postgres/MerloServer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialog/runtime/tests/capibox.h"
#include "dialog/runtime/tests/suitedb.h"
#include "testsupport/testsupport.h"

namespace {

using capibox::At;

constexpr unsigned kRuleActive = 0x100, kMerlo = 0x2061B;
const char kRule[] = "ZUVABOX Merlo";

suitedb::Db g_db;  // the suite's database

std::string Sql(const std::string& sql) { return g_db.Sql(sql); }

// Polls sql until it gives want; true when it did within 30 s.
bool WaitSql(const std::string& sql, const std::string& want) {
  for (int waited = 0; waited < 30000; waited += 50) {
    if (Sql(sql) == want) return true;
    usleep(50 * 1000);
  }
  return false;
}

std::string Now() { return g_db.Postgres() ? "CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)" : "CAST(strftime('%s','now') AS INTEGER)"; }

// The known caller 0309999 may dial outside numbers (prefix "0") but no
// special ones; unknown callers use "*" and the access code 4711. The
// suite's name picks the database and with it how calls are joined.
class MerloServer : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    const bool postgres = suitedb::PostgresSuite();
    interconnect_ = postgres;
    ASSERT_EQ(zt::Shell("mkdir -p '" + At("static") + "' '" + At("record") + "' '" + At("cache") + "'"), 0);
    std::string why;
    ASSERT_TRUE(g_db.Open("merlo", postgres, &why)) << why;
    Sql("INSERT INTO config VALUES ('', 'number_prefix', '0'), ('', 'number_cc_prefix', '00'), "
        "('', 'connsetup_timeout', '10'), ('', 'merlo_pin', '4711'), ('', 'merlo_autoentry', 'yes')");
    capibox::Setup setup;
    // A network that offers hold and call transfer (the adapter's default,
    // implicit transfer), or a controller that joins calls itself (options:
    // internal, DTMF, supplementary services, line interconnect), which the
    // adapter is told to use: the profile's first lines continue its
    // section.
    setup.controller = interconnect_ ? "options=0x99" : "services=0x5";
    setup.modules = {"merlo.zbd"};
    setup.profile = std::string(interconnect_ ? "ect_type=3\r\n" : "") +
                    "[tts]\r\npcm_static=" + At("static") + "\r\npcm_record=" + At("record") +
                    "\r\npcm_dynamic=" + At("cache") + "\r\n"
                    "[script00]\r\nname=" + kRule + "\r\nflags=" + std::to_string(kRuleActive | kMerlo) +
                    "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=0301000\r\ndsn=merlo\r\n"
                    "source=remote\r\n" + g_db.Login();
    setup.beforeServer = g_db.StorePassword();
    box_ = new capibox::Box;
    ASSERT_TRUE(box_->Start(setup, &why)) << why;
  }
  static void TearDownTestSuite() {
    if (box_) {
      EXPECT_EQ(box_->control.Command("errors").substr(0, 4), "ok 0") << box_->control.Command("errors");
    }
    delete box_;
    box_ = nullptr;
    g_db.Close();
  }
  void SetUp() override {
    ASSERT_NE(box_, nullptr);
    // A dialog of the test before may still be ending (it pauses after a
    // transfer); its finish must not count as one of this test's.
    ASSERT_TRUE(WaitIdle()) << box_->server.Log();
    box_->control.ClearEvents();
    Sql("DELETE FROM logfile; DELETE FROM merlo; DELETE FROM pin_lock; "
        "INSERT INTO merlo VALUES('0309999', '', '', 'yes', 'yes', '', '', ''), ('*', '', '', '', 'yes', '', '', '')");
  }

  static void Outcome(const std::string& number, const std::string& how) {
    ASSERT_EQ(box_->control.Command("outcome " + number + " " + how), "ok");
  }
  // Rings the rule's number and waits until the server took the call and
  // the B channel is up; its PLCI.
  static std::string Call(const std::string& caller) { return box_->Call("ring speech " + caller + " 0301000"); }
  static void Keys(const std::string& plci, const std::string& keys) {
    ASSERT_EQ(box_->control.Command("dtmf " + plci + " " + keys), "ok");
  }
  // The next call the server placed: its PLCI and number.
  static std::vector<std::string> Dialled() {
    auto ev = box_->control.WaitEvent("dialled", 30000);
    return ev.size() == 3 ? std::vector<std::string>{ev[1], ev[2]} : std::vector<std::string>{};
  }
  // The network joined two calls of the server: their PLCIs, in order.
  static std::vector<std::string> Joined() {
    auto ev = box_->control.WaitEvent(interconnect_ ? "interconnected" : "transferred", 30000);
    std::vector<std::string> plcis = ev.size() == 3 ? std::vector<std::string>{ev[1], ev[2]} : std::vector<std::string>{};
    std::sort(plcis.begin(), plcis.end());
    return plcis;
  }
  // The caller enters a target that answers: the server places the call and
  // has it joined with the caller's. Then the joined calls end (joined by
  // the network they are gone already; joined by the controller the caller
  // hangs up), and so does the dialog (the n-th to finish).
  static void PutThrough(const std::string& caller, const std::string& number, int finished) {
    Keys(caller, number + "#");
    auto target = Dialled();
    ASSERT_EQ(target.size(), 2u) << box_->server.Log();
    EXPECT_EQ(target[1], number);
    std::vector<std::string> both{target[0], caller};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Joined(), both) << box_->server.Log();
    if (interconnect_) {
      ASSERT_EQ(box_->control.Command("hangup " + caller), "ok");
    }
    ASSERT_TRUE(WaitFinished(finished)) << box_->server.Log();
  }
  static bool NothingDialled() {
    return box_->control.WaitEvent("dialled", 0).empty() && box_->control.WaitEvent("refused", 0).empty();
  }
  static int Finished() { return box_->server.Count(std::string("dialog ") + kRule + " finished"); }
  static bool WaitFinished(int n) { return box_->WaitFinished(kRule, n); }
  // Every dialog started has finished.
  static bool WaitIdle() {
    for (int waited = 0; waited < 60000; waited += 50) {
      if (box_->server.Count(std::string("dialog ") + kRule + " started") == Finished()) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  static inline bool interconnect_ = false;
  static inline capibox::Box* box_ = nullptr;
};

// The target answers: the caller's call is joined with it; a busy target is
// said and the next one asked for first.
TEST_P(MerloServer, KnownCallerIsPutThroughAfterABusyTarget) {
  Outcome("0305555", "busy 100");
  Outcome("0301234", "answer 100");
  const int finished = Finished();
  const std::string caller = Call("0309999");
  ASSERT_FALSE(caller.empty());
  Keys(caller, "0305555#");
  auto busy = Dialled();
  ASSERT_EQ(busy.size(), 2u) << box_->server.Log();
  EXPECT_EQ(busy[1], "0305555");
  ASSERT_TRUE(WaitSql("SELECT result FROM logfile WHERE phone_local='0305555'", "Merlo (eingehend): Anschluss besetzt"))
      << box_->server.Log();
  ASSERT_NO_FATAL_FAILURE(PutThrough(caller, "0301234", finished + 1));
  EXPECT_EQ(Sql("SELECT phone_last FROM merlo WHERE phone_remote='0309999'"), "0301234");
  EXPECT_EQ(Sql("SELECT result FROM logfile WHERE phone_local='0301234'"), "Merlo (eingehend)");
  EXPECT_EQ(box_->server.Count("ZUVABOX Merlo: Callthrough from 0309999 to 0301234"), 1) << box_->server.Log();
}

// Numbers outside the caller's rights place no call.
TEST_P(MerloServer, ForbiddenTargetsPlaceNoCall) {
  const int finished = Finished();
  const std::string caller = Call("0309999");
  ASSERT_FALSE(caller.empty());
  for (const char* number : {"0112", "00900123456"}) {
    SCOPED_TRACE(number);
    Keys(caller, std::string(number) + "#");
    ASSERT_TRUE(WaitSql(std::string("SELECT result FROM logfile WHERE phone_local='") + number + "'",
                        "Merlo (eingehend): Durchwahl nicht erlaubt"))
        << box_->server.Log();
  }
  ASSERT_EQ(box_->control.Command("hangup " + caller), "ok");
  ASSERT_TRUE(WaitFinished(finished + 1)) << box_->server.Log();
  EXPECT_TRUE(NothingDialled());
}

// Redirect mode to a last number outside the rights ends the call unplaced.
TEST_P(MerloServer, RedirectToAForbiddenLastNumber) {
  Sql("UPDATE merlo SET exec_callback='2', phone_last='0112' WHERE phone_remote='0309999'");
  const int finished = Finished();
  const std::string caller = Call("0309999");
  ASSERT_FALSE(caller.empty());
  ASSERT_TRUE(WaitFinished(finished + 1)) << box_->server.Log();
  EXPECT_FALSE(box_->control.WaitEvent("hangup " + caller, 10000).empty()) << box_->server.Log();
  EXPECT_TRUE(NothingDialled());
  EXPECT_EQ(Sql("SELECT result FROM logfile"), "Merlo (eingehend): Durchwahl nicht erlaubt");
}

// Call-back on: the call is refused; after it is cleared the server calls the
// caller and puts his call-back through.
TEST_P(MerloServer, CallerIsRefusedAndCalledBack) {
  Sql("UPDATE merlo SET exec_callback='yes' WHERE phone_remote='0309999'");
  Outcome("0309999", "answer 100");
  Outcome("0301234", "answer 100");
  const int finished = Finished();
  const std::string answer = box_->control.Command("ring speech 0309999 0301000");
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  EXPECT_FALSE(box_->control.WaitEvent("rejected " + answer.substr(3), 20000).empty()) << box_->server.Log();
  auto back = Dialled();
  ASSERT_EQ(back.size(), 2u) << box_->server.Log();
  EXPECT_EQ(back[1], "0309999");
  ASSERT_FALSE(box_->control.WaitEvent("b3-up " + back[0], 20000).empty()) << box_->server.Log();
  ASSERT_NO_FATAL_FAILURE(PutThrough(back[0], "0301234", finished + 1));
  EXPECT_EQ(Sql("SELECT result FROM logfile WHERE phone_local='0301234'"), "Merlo (ausgehend)");
  EXPECT_EQ(box_->server.Count("ZUVABOX Merlo: Callback from 0309999 to 0301234"), 1) << box_->server.Log();
}

// An unknown caller enters the access code, is taken into the table and put
// through.
TEST_P(MerloServer, UnknownCallerWithTheAccessCode) {
  Outcome("0301234", "answer 100");
  const int finished = Finished();
  const std::string caller = Call("0307777");
  ASSERT_FALSE(caller.empty());
  Keys(caller, "4711#");
  ASSERT_TRUE(WaitSql("SELECT COUNT(*) FROM merlo WHERE phone_remote='0307777'", "1")) << box_->server.Log();
  ASSERT_NO_FATAL_FAILURE(PutThrough(caller, "0301234", finished + 1));
  EXPECT_EQ(Sql("SELECT result FROM logfile WHERE phone_local='0301234'"), "Merlo (eingehend)");
}

// Wrong codes count across calls: a number one failure below the limit is
// locked by one wrong code and then refused the right one, in that call and
// later ones, until its row is deleted; another number is not locked.
TEST_P(MerloServer, AccessCodeLockout) {
  Sql("INSERT INTO pin_lock VALUES('merlo', '0306666', 9, " + Now() + " - 60)");
  const std::string lockedLine = "ZUVABOX Merlo: PIN entry locked for caller '0306666'";
  struct Step {
    const char* caller;
    const char* wrong;  // a wrong code entered first, or ""
    bool admitted;      // the right code lets the caller in
    const char* before;  // SQL run before the call
  } steps[] = {
      {"0306666", "1111", false, ""},
      {"0305050", "", true, ""},
      {"0306666", "", false, ""},
      {"0306666", "", true, "DELETE FROM pin_lock"},
  };
  int locked = box_->server.Count(lockedLine);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.caller) + " " + s.wrong + " " + s.before);
    if (*s.before) Sql(s.before);
    const int finished = Finished();
    const std::string caller = Call(s.caller);
    ASSERT_FALSE(caller.empty());
    if (*s.wrong) {
      Keys(caller, std::string(s.wrong) + "#");
      ASSERT_TRUE(WaitSql(std::string("SELECT failures FROM pin_lock WHERE module='merlo' AND caller='") + s.caller + "'",
                          "10"))
          << box_->server.Log();
    }
    Keys(caller, "4711#");
    if (s.admitted) {
      ASSERT_TRUE(WaitSql(std::string("SELECT COUNT(*) FROM merlo WHERE phone_remote='") + s.caller + "'", "1"))
          << box_->server.Log();
      ASSERT_EQ(box_->control.Command("hangup " + caller), "ok");
    } else {
      locked++;
    }
    ASSERT_TRUE(WaitFinished(finished + 1)) << box_->server.Log();
    EXPECT_EQ(box_->server.Count(lockedLine), locked) << box_->server.Log();
    EXPECT_EQ(Sql(std::string("SELECT COUNT(*) FROM merlo WHERE phone_remote='") + s.caller + "'"),
              s.admitted ? "1" : "0");
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM pin_lock"), "0");
  EXPECT_TRUE(NothingDialled());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, MerloServer, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Postgres, MerloServer, testing::Values(true));

}  // namespace
