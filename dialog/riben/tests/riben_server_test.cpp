// Call-back orders end to end: the real `zuva +r` with simline.zba as the
// line runs riben.zbd from its program folder, the orders come from the
// DMTP client, and the line's events show which calls the server placed.
// The cases run on SQLite (suite Sqlite/Riben) and on a private PostgreSQL
// cluster (Postgres/Riben), one server each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/profile.h"
#include "common/scramble.h"
#include "server/tests/odbc_testdb.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

constexpr unsigned kRuleActive = 0x100, kRiben = 0x10061B;

std::string At(const std::string& name) { return zt::Root() + "/" + name; }
std::string Db() { return At("lib/ZUVABOX/zuvabox.db"); }

zt::PgCluster* g_pg = nullptr;  // the Postgres suite's database

// Runs SQL on the suite's database; its rows with columns joined by '|'.
std::string Sql(const std::string& sql) {
  std::string out;
  if (g_pg)
    g_pg->Psql("riben", sql, &out);
  else
    zt::Shell("sqlite3 -cmd '.timeout 10000' '" + Db() + "' \"" + sql + "\"", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Order {
  std::string from, to, user, pass, version = "1.1";
};

class Riben : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    const bool postgres =
        std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()).rfind("Postgres", 0) == 0;
    const std::string prog = At("prog");
    ASSERT_EQ(zt::Shell("rm -rf '" + prog + "' && mkdir -p '" + prog + "' '" + At("lib/ZUVABOX") + "' '" +
                        At("static") + "' '" + At("record") + "' '" + At("cache") + "' && cp '" + zt::BinDir() +
                        "/zuva' '" + zt::BinDir() + "/simline.zba' '" + zt::BinDir() + "/riben.zbd' '" + prog + "/'"),
              0);
    std::string login;
    if (postgres) {
      std::string error;
      g_pg = new zt::PgCluster;
      ASSERT_TRUE(g_pg->Start(&error)) << error;
      ASSERT_TRUE(g_pg->CreateDatabase("riben", "zuva", "zuva-secret", &error)) << error;
      ASSERT_EQ(g_pg->Psql("riben", "SET ROLE zuva;\n" + zt::ReadFile(zt::SourceDir() + "/dialog/schema/postgresql.sql"),
                           &error),
                0)
          << error;
      zt::WriteOdbcConfig({g_pg->DataSource("riben", "riben")});
      login = "dsnuser=zuva\r\n";
    } else {
      zt::RunResult r = zt::Run(
          {"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", Db(), zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
      ASSERT_EQ(r.exitCode, 0) << r.output;
      zt::WriteOdbcConfig({zt::SqliteDataSource("riben", Db())});
    }
    // Outside numbers need the prefix 0; mobile numbers (001...) need
    // allow_mobile, which no account has. "lang" has a password longer
    // than the account record holds.
    Sql("INSERT INTO account VALUES ('u1', 'Meier Konto', 'meier', 'Geheim', 'yes', 'no', 'no', 'no'), "
           "('u2', 'Lang Konto', 'lang', 'ein-viel-zu-langes-passwort', 'yes', 'yes', 'yes', 'yes'); "
           "INSERT INTO config VALUES ('', 'number_prefix', '0'), ('', 'number_cc_prefix', '00'), "
           "('', 'connsetup_timeout', '10')");
    port_ = zt::FreeLoopbackPort();
    zt::WriteFile(At("lib/ZUVABOX/zuva.zbp"),
                  "[audio]\r\ndll=simline.zba\r\n"
                  "[tts]\r\npcm_static=" + At("static") + "\r\npcm_record=" + At("record") +
                      "\r\npcm_dynamic=" + At("cache") + "\r\n"
                  "[dmtp]\r\nport=" + std::to_string(port_) + "\r\n"
                  "[script00]\r\nname=ZUVABOX Riben\r\nflags=" + std::to_string(kRuleActive | kRiben) +
                      "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ndsn=riben\r\nsource=0309999\r\n" + login);
    if (postgres) {
      char key[ZUVA_MAX_PATH];
      ScrambleKeyFilePath(key, sizeof key);
      ScrambleCreateKeyFile(key);  // the rule's password is stored scrambled
      ProfileSetPassword("script00", "dsnpass", "zuva-secret");
    }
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
    delete g_pg;
    g_pg = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    line_->ClearEvents();
    Sql("DELETE FROM logfile");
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
  static std::string Row() { return Sql("SELECT userid, phone_remote, phone_local, called, result FROM logfile"); }
  // Waits until n orders have ended their dialogs in all.
  static bool WaitFinished(int n) {
    for (int waited = 0; waited < 30000; waited += 50) {
      if (server_->Count("dialog ZUVABOX Riben finished") >= n) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  static inline int port_ = 0;
  static inline zt::ServerProcess* server_ = nullptr;
  static inline SimLineDriver* line_ = nullptr;
};

const std::string kFinal = "Server: ZUVABOX/3.0.27-34\n\n";

// The DMTP service looks at a job's status once a second: a source that
// answers after 1.5 s shows the progress line.
TEST_P(Riben, SourceIsCalledThenPutThroughToTheTarget) {
  ASSERT_EQ(line_->Command("outcome 0301111 answer 100 1500").substr(0, 2), "ok");
  ASSERT_EQ(line_->Command("outcome 0302222 answer 100 100").substr(0, 2), "ok");
  const std::string out = Send({"0301111", "0302222", "meier", "geheim"});
  EXPECT_EQ(out, "DMTP/1.1 101 Dialing\nDMTP/1.1 200 OK\n" + kFinal) << server_->Log();
  auto source = line_->WaitEvent("connect", 10000);
  ASSERT_GE(source.size(), 4u) << server_->Log();
  EXPECT_EQ(source[2], "0301111");
  EXPECT_EQ(source[3], "0309999");
  auto target = line_->WaitEvent("connect", 10000);
  ASSERT_GE(target.size(), 3u) << server_->Log();
  EXPECT_EQ(target[2], "0302222");
  auto transfer = line_->WaitEvent("transfer", 10000);
  ASSERT_GE(transfer.size(), 3u) << server_->Log();
  EXPECT_EQ(transfer[1], source[1]);
  EXPECT_EQ(transfer[2], target[1]);
  EXPECT_EQ(Row(), "0|0301111|0302222|Meier Konto|Riben");
  EXPECT_TRUE(server_->WaitLog("ZUVABOX Riben: connect from 0301111 to 0302222", 1000));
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
  const int finished = server_->Count("dialog ZUVABOX Riben finished");
  int n = 0;
  for (auto& c : cases) {
    Sql("DELETE FROM logfile");
    EXPECT_EQ(Send(c.order), "DMTP/1.1 403 Forbidden\n" + kFinal) << c.name << server_->Log();
    ASSERT_TRUE(WaitFinished(finished + ++n)) << c.name << server_->Log();
    EXPECT_TRUE(line_->WaitEvent("connect", 0).empty()) << c.name;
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
  EXPECT_TRUE(line_->WaitEvent("connect", 0).empty());
}

// A failed call to the source fails the order ("R\u00fcckruf
// fehlgeschlagen"); a failed call to the target after the source answered
// says why. Each by its cause.
TEST_P(Riben, FailedCalls) {
  struct {
    const char* name;
    const char* sourceOutcome;
    const char* targetOutcome;
    const char* final;
    const char* result;
    const char* log;
    size_t calls;
  } cases[] = {
      {"source busy", "busy 100", "answer 100 100", "DMTP/1.1 602 Busy\n",
       "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: 0301111 busy", 1},
      {"source not connected", "reject 100 cause 0x3492", "answer 100 100", "DMTP/1.1 608 Not connected\n",
       "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: 0301111 not connected", 1},
      {"source other cause", "reject 100 cause 0x3301", "answer 100 100", "DMTP/1.1 600 Call error\n",
       "Riben: R\u00fcckruf fehlgeschlagen", "ZUVABOX Riben: callback failed (3301)", 1},
      {"target busy", "answer 100 100", "busy 100", "DMTP/1.1 602 Busy\n",
       "Riben: Anschluss besetzt", "ZUVABOX Riben: 0302222 busy", 2},
      {"target bad address", "answer 100 100", "reject 100 cause 0x349C", "DMTP/1.1 604 Bad address\n",
       "Riben: Nummer falsch", "ZUVABOX Riben: 0302222: bad address", 2},
  };
  for (auto& c : cases) {
    Sql("DELETE FROM logfile");
    line_->ClearEvents();
    ASSERT_EQ(line_->Command(std::string("outcome 0301111 ") + c.sourceOutcome).substr(0, 2), "ok");
    ASSERT_EQ(line_->Command(std::string("outcome 0302222 ") + c.targetOutcome).substr(0, 2), "ok");
    const std::string out = Send({"0301111", "0302222", "meier", "geheim"});
    const std::string final = c.final + kFinal;
    EXPECT_TRUE(out.size() >= final.size() && out.compare(out.size() - final.size(), final.size(), final) == 0)
        << c.name << "\n" << out << server_->Log();
    EXPECT_EQ(Row(), std::string("0|0301111|0302222|Meier Konto|") + c.result) << c.name;
    EXPECT_NE(server_->Log().find(c.log), std::string::npos) << c.name << server_->Log();
    size_t calls = 0;
    while (!line_->WaitEvent("connect", 0).empty()) calls++;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// The source hangs up while the target rings: the order was cancelled
// (201), which a DMTP/0.9 client is told as 200.
TEST_P(Riben, SourceHangsUpWhileTheTargetRings) {
  ASSERT_EQ(line_->Command("outcome 0301111 answer 100 1500").substr(0, 2), "ok");
  ASSERT_EQ(line_->Command("outcome 0302222 noanswer 100 none").substr(0, 2), "ok");
  const int aborts = server_->Count("ZUVABOX Riben: 0302222: user abort");
  for (const char* version : {"1.1", "0.9"}) {
    Sql("DELETE FROM logfile");
    line_->ClearEvents();
    zt::Child client = zt::Spawn(Command({"0301111", "0302222", "meier", "geheim", version}));
    auto source = line_->WaitEvent("connect", 20000);
    ASSERT_GE(source.size(), 3u) << server_->Log();
    auto target = line_->WaitEvent("connect", 20000);
    ASSERT_GE(target.size(), 3u) << server_->Log();
    EXPECT_EQ(target[2], "0302222");
    ASSERT_EQ(line_->Command("hangup " + source[1]).substr(0, 2), "ok");
    const std::string out = WithoutContinue(client.Wait(60000).output);
    const std::string v = std::string("DMTP/") + version;
    EXPECT_EQ(out, v + " 101 Dialing\n" + v + (std::string(version) == "1.1" ? " 201 User abort\n" : " 200 OK\n") + kFinal)
        << version << server_->Log();
    EXPECT_EQ(Row(), "0|0301111|0302222|Meier Konto|Riben: Vorgang abgebrochen") << version;
    // The target's ringing call is cleared.
    EXPECT_FALSE(line_->WaitEvent("hangup " + target[1], 10000).empty()) << version << server_->Log();
  }
  EXPECT_EQ(server_->Count("ZUVABOX Riben: 0302222: user abort"), aborts + 2) << server_->Log();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Riben, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Postgres, Riben, testing::Values(true));

}  // namespace
