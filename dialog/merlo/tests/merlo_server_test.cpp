// Call-through and call-back end to end: the real `zuva +r` with
// simline.zba as the line runs merlo.zbd from its program folder on SQLite;
// the test rings the rule's number, sends the caller's keys and reads from
// the line's events which calls the server placed and transferred.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/tests/odbc_testdb.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

constexpr unsigned kRuleActive = 0x100, kMerlo = 0x2061B;
const char kRule[] = "ZUVABOX Merlo";

std::string At(const std::string& name) { return zt::Root() + "/" + name; }
std::string Db() { return At("lib/ZUVABOX/zuvabox.db"); }

std::string Sql(const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + Db() + "' \"" + sql + "\"", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Polls sql until it gives want; true when it did within 30 s.
bool WaitSql(const std::string& sql, const std::string& want) {
  for (int waited = 0; waited < 30000; waited += 50) {
    if (Sql(sql) == want) return true;
    usleep(50 * 1000);
  }
  return false;
}

// The known caller 0309999 may dial outside numbers (prefix "0") but no
// special ones; unknown callers use "*" and the access code 4711.
class MerloServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string prog = At("prog");
    ASSERT_EQ(zt::Shell("rm -rf '" + prog + "' && mkdir -p '" + prog + "' '" + At("lib/ZUVABOX") + "' '" +
                        At("static") + "' '" + At("record") + "' '" + At("cache") + "' && cp '" + zt::BinDir() +
                        "/zuva' '" + zt::BinDir() + "/simline.zba' '" + zt::BinDir() + "/merlo.zbd' '" + prog + "/'"),
              0);
    zt::RunResult r = zt::Run(
        {"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", Db(), zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    zt::WriteOdbcConfig({zt::SqliteDataSource("merlo", Db())});
    Sql("INSERT INTO config VALUES ('', 'number_prefix', '0'), ('', 'number_cc_prefix', '00'), "
        "('', 'connsetup_timeout', '10'), ('', 'merlo_pin', '4711'), ('', 'merlo_autoentry', 'yes')");
    zt::WriteFile(At("lib/ZUVABOX/zuva.zbp"),
                  "[audio]\r\ndll=simline.zba\r\n"
                  "[tts]\r\npcm_static=" + At("static") + "\r\npcm_record=" + At("record") +
                      "\r\npcm_dynamic=" + At("cache") + "\r\n"
                  "[script00]\r\nname=" + kRule + "\r\nflags=" + std::to_string(kRuleActive | kMerlo) +
                      "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=0301000\r\ndsn=merlo\r\n"
                      "source=remote\r\n");
    server_ = new zt::ServerProcess;
    server_->program = prog + "/zuva";
    ASSERT_TRUE(server_->Start({"+r"})) << server_->Log();
    ASSERT_TRUE(server_->WaitLog("dialog module started", 30000)) << server_->Log();
    line_ = new SimLineDriver;
    ASSERT_TRUE(line_->Connect(SimLineDriver::DefaultPath(), 10000));
    ASSERT_EQ(line_->Command("timing 200 200").substr(0, 2), "ok");
  }
  static void TearDownTestSuite() {
    delete line_;
    line_ = nullptr;
    if (server_) {
      EXPECT_EQ(server_->Stop().exitCode, 0);
    }
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // A dialog of the test before may still be ending (it pauses after a
    // transfer); its finish must not count as one of this test's.
    ASSERT_TRUE(WaitIdle()) << server_->Log();
    line_->ClearEvents();
    Sql("DELETE FROM logfile; DELETE FROM merlo; DELETE FROM pin_lock; "
        "INSERT INTO merlo VALUES('0309999', '', '', 'yes', 'yes', '', '', ''), ('*', '', '', '', 'yes', '', '', '')");
  }

  // Rings the rule's number; the channel and the server's ring answer.
  static std::pair<std::string, std::string> Ring(const std::string& caller) {
    std::string r = line_->Command("ring 1 " + caller + " 0301000");
    EXPECT_EQ(r.substr(0, 3), "ok ") << r;
    std::string ch = r.size() > 3 ? r.substr(3) : "-1";
    for (int i = 0; i < 40; i++) {
      auto ev = line_->WaitEvent("ring " + ch, 10000);
      if (ev.size() < 4) break;
      if (std::stoi(ev[3]) >= 0) return {ch, ev[3]};
    }
    return {ch, ""};
  }
  static void Keys(const std::string& ch, const std::string& keys) {
    ASSERT_EQ(line_->Command("dtmf " + ch + " " + keys).substr(0, 2), "ok");
  }
  // The next call the server placed: its channel, called and calling number.
  static std::vector<std::string> Placed() {
    auto ev = line_->WaitEvent("connect", 20000);
    return ev.size() >= 4 ? std::vector<std::string>{ev[1], ev[2], ev[3]} : std::vector<std::string>{};
  }
  static bool WaitFinished(int n) {
    for (int waited = 0; waited < 30000; waited += 50) {
      if (server_->Count(std::string("dialog ") + kRule + " finished") >= n) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // Every dialog started has finished.
  static bool WaitIdle() {
    for (int waited = 0; waited < 30000; waited += 50) {
      if (server_->Count(std::string("dialog ") + kRule + " started") == Finished()) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  static int Finished() { return server_->Count(std::string("dialog ") + kRule + " finished"); }

  static inline zt::ServerProcess* server_ = nullptr;
  static inline SimLineDriver* line_ = nullptr;
};

// The target answers: the caller's call is transferred to it, showing his
// number; a busy target is said and the next one asked for first.
TEST_F(MerloServer, KnownCallerIsPutThroughAfterABusyTarget) {
  ASSERT_EQ(line_->Command("outcome 0305555 busy 100").substr(0, 2), "ok");
  ASSERT_EQ(line_->Command("outcome 0301234 answer 100 100").substr(0, 2), "ok");
  auto [ch, answer] = Ring("0309999");
  ASSERT_EQ(answer, "1") << server_->Log();
  Keys(ch, "0305555#");
  auto busy = Placed();
  ASSERT_EQ(busy.size(), 3u) << server_->Log();
  EXPECT_EQ(busy[1], "0305555");
  ASSERT_TRUE(WaitSql("SELECT result FROM logfile WHERE phone_local='0305555'", "Merlo (eingehend): Anschluss besetzt"))
      << server_->Log();
  Keys(ch, "0301234#");
  auto target = Placed();
  ASSERT_EQ(target.size(), 3u) << server_->Log();
  EXPECT_EQ(target[1], "0301234");
  EXPECT_EQ(target[2], "0309999");
  auto transfer = line_->WaitEvent("transfer", 20000);
  ASSERT_GE(transfer.size(), 3u) << server_->Log();
  EXPECT_EQ(transfer[1], ch);
  EXPECT_EQ(transfer[2], target[0]);
  EXPECT_EQ(Sql("SELECT phone_last FROM merlo WHERE phone_remote='0309999'"), "0301234");
  EXPECT_EQ(Sql("SELECT result FROM logfile WHERE phone_local='0301234'"), "Merlo (eingehend)");
  EXPECT_TRUE(server_->WaitLog("ZUVABOX Merlo: Callthrough from 0309999 to 0301234", 10000)) << server_->Log();
}

// Numbers outside the caller's rights place no call.
TEST_F(MerloServer, ForbiddenTargetsPlaceNoCall) {
  const int finished = Finished();
  auto [ch, answer] = Ring("0309999");
  ASSERT_EQ(answer, "1") << server_->Log();
  for (const char* number : {"0112", "00900123456"}) {
    SCOPED_TRACE(number);
    Keys(ch, std::string(number) + "#");
    ASSERT_TRUE(WaitSql(std::string("SELECT result FROM logfile WHERE phone_local='") + number + "'",
                        "Merlo (eingehend): Durchwahl nicht erlaubt"))
        << server_->Log();
  }
  ASSERT_EQ(line_->Command("hangup " + ch).substr(0, 2), "ok");
  ASSERT_TRUE(WaitFinished(finished + 1)) << server_->Log();
  EXPECT_TRUE(line_->WaitEvent("connect", 0).empty());
}

// Redirect mode to a last number outside the rights ends the call unplaced.
TEST_F(MerloServer, RedirectToAForbiddenLastNumber) {
  Sql("UPDATE merlo SET exec_callback='2', phone_last='0112' WHERE phone_remote='0309999'");
  const int finished = Finished();
  auto [ch, answer] = Ring("0309999");
  ASSERT_EQ(answer, "1") << server_->Log();
  ASSERT_TRUE(WaitFinished(finished + 1)) << server_->Log();
  EXPECT_FALSE(line_->WaitEvent("hangup " + ch, 10000).empty()) << server_->Log();
  EXPECT_TRUE(line_->WaitEvent("connect", 0).empty());
  EXPECT_EQ(Sql("SELECT result FROM logfile"), "Merlo (eingehend): Durchwahl nicht erlaubt");
}

// Call-back on: the call is refused; after it is cleared the server calls the
// caller and puts his call-back through.
TEST_F(MerloServer, CallerIsRefusedAndCalledBack) {
  Sql("UPDATE merlo SET exec_callback='yes' WHERE phone_remote='0309999'");
  ASSERT_EQ(line_->Command("outcome 0309999 answer 100 100").substr(0, 2), "ok");
  ASSERT_EQ(line_->Command("outcome 0301234 answer 100 100").substr(0, 2), "ok");
  auto [ch, answer] = Ring("0309999");
  // The line clears the refused call itself.
  ASSERT_EQ(answer, "35") << server_->Log();
  auto back = Placed();
  ASSERT_EQ(back.size(), 3u) << server_->Log();
  EXPECT_EQ(back[1], "0309999");
  Keys(back[0], "0301234#");
  auto target = Placed();
  ASSERT_EQ(target.size(), 3u) << server_->Log();
  EXPECT_EQ(target[1], "0301234");
  auto transfer = line_->WaitEvent("transfer", 20000);
  ASSERT_GE(transfer.size(), 3u) << server_->Log();
  EXPECT_EQ(transfer[1], back[0]);
  EXPECT_EQ(transfer[2], target[0]);
  EXPECT_EQ(Sql("SELECT result FROM logfile WHERE phone_local='0301234'"), "Merlo (ausgehend)");
  EXPECT_TRUE(server_->WaitLog("ZUVABOX Merlo: Callback from 0309999 to 0301234", 10000)) << server_->Log();
}

// An unknown caller enters the access code, is taken into the table and put
// through; a caller locked by wrong codes is refused even the right one.
TEST_F(MerloServer, AccessCodeAndItsLockout) {
  ASSERT_EQ(line_->Command("outcome 0301234 answer 100 100").substr(0, 2), "ok");
  {
    auto [ch, answer] = Ring("0307777");
    ASSERT_EQ(answer, "1") << server_->Log();
    Keys(ch, "4711#");
    ASSERT_TRUE(WaitSql("SELECT COUNT(*) FROM merlo WHERE phone_remote='0307777'", "1")) << server_->Log();
    Keys(ch, "0301234#");
    auto target = Placed();
    ASSERT_EQ(target.size(), 3u) << server_->Log();
    EXPECT_EQ(target[1], "0301234");
    EXPECT_FALSE(line_->WaitEvent("transfer", 20000).empty()) << server_->Log();
  }
  ASSERT_TRUE(WaitIdle()) << server_->Log();
  Sql("INSERT INTO pin_lock VALUES('merlo', '0306666', 10, CAST(strftime('%s','now') AS INTEGER) - 60)");
  const int finished = Finished();
  const int locked = server_->Count("ZUVABOX Merlo: PIN entry locked for caller '0306666'");
  auto [ch, answer] = Ring("0306666");
  ASSERT_EQ(answer, "1") << server_->Log();
  Keys(ch, "4711#");
  ASSERT_TRUE(WaitFinished(finished + 1)) << server_->Log();
  EXPECT_EQ(server_->Count("ZUVABOX Merlo: PIN entry locked for caller '0306666'"), locked + 1) << server_->Log();
  EXPECT_TRUE(line_->WaitEvent("connect", 0).empty());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM merlo WHERE phone_remote='0306666'"), "0");
}

}  // namespace
