// The fax queue over the real `zuva +r` on SQLite and on PostgreSQL: the
// timed rule runs dunmor.zbd, and the DMTP stub job module, copied into this
// test's program folder as "ortel.zbd", writes down each record it gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/profile.h"
#include "common/scramble.h"
#include "db/tests/odbc_testdb.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

// Runs the queue module end to end against a prepared database and compares the text the stub
// leaves behind with the rows that went in. SetUp builds a program folder, a database with the
// schema and a profile with two rules; the test then fills the table, starts the server and waits
// on the stub's output. Rows have to be inserted before the server starts, since the queue rule
// runs once and comes again only after a day. The same test body serves both databases, with Sql
// and Query hiding the difference.
constexpr unsigned kActive = 0x100, kAnswers = 0x200, kOdbc = 0x10, kTimed = 0x800, kInternal = 0x2000,
                   kNetwork = 0x100000;

std::string At(const std::string& name) { return zt::Root() + "/" + name; }
std::string Received() { return At("ortel.txt"); }

// Only text closed by a newline counts, so "a\nb" gives just "a". A record the stub is still
// writing while the test polls is therefore not taken for a finished one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

class QueueServer : public testing::TestWithParam<bool> {
 protected:
  bool Postgres() const { return GetParam(); }
  void SetUp() override {
    const std::string prog = At("prog");
    // The old record file must go, because the test counts its lines. The stub is copied under the
    // name the queue module passes to DmtpInternalRequest.
    ASSERT_EQ(zt::Shell("rm -rf '" + prog + "' '" + Received() + "' '" + At("lib") + "' && mkdir -p '" + prog + "' '" +
                        At("lib/ZUVABOX") + "' '" + At("fax.out") + "' && cp '" + zt::BinDir() + "/zuva' '" +
                        zt::BinDir() + "/simline.zba' '" + zt::BinDir() + "/dunmor.zbd' '" + prog + "/' && cp '" +
                        zt::BinDir() + "/dmtpstub.zbd' '" + prog + "/ortel.zbd'"),
              0);
    std::string error, login;
    if (Postgres()) {
      ASSERT_TRUE(pg_.Start(&error)) << error;
      ASSERT_TRUE(pg_.CreateDatabase("queue", "zuva", "zuva-secret", &error)) << error;
      // SET ROLE makes zuva the owner of the tables, the same user the rule logs in as.
      ASSERT_EQ(pg_.Psql("queue", "SET ROLE zuva;\n" + zt::ReadFile(zt::SourceDir() + "/dialog/schema/postgresql.sql"),
                         &error),
                0)
          << error;
      zt::WriteOdbcConfig({pg_.DataSource("queue", "queue")});
      login = "dsnuser=zuva\r\n";
    } else {
      zt::RunResult r = zt::Run({"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", At("lib/ZUVABOX/zuvabox.db"),
                                 zt::SourceDir() + "/dialog/schema/sqlite.sql"},
                                30000);
      ASSERT_EQ(r.exitCode, 0) << r.output;
      zt::WriteOdbcConfig({zt::SqliteDataSource("queue", At("lib/ZUVABOX/zuvabox.db"))});
    }
    const std::string common = "startTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n";
    // The fax.out entry matters even though no document is placed there: without a spool folder
    // RunQueue returns 0 before it reads a row.
    zt::WriteFile(At("lib/ZUVABOX/zuva.zbp"),
                  "[audio]\r\ndll=simline.zba\r\n[dmtp]\r\nport=" + std::to_string(zt::FreeLoopbackPort()) +
                      "\r\n[spool]\r\nfax.out=" + At("fax.out") + "\r\n"
                      "[script00]\r\nname=DMTP stub ortel\r\nflags=" + std::to_string(kActive | kAnswers | kNetwork) +
                      "\r\nresource=" + Received() + "\r\n" + common +
                      "[script01]\r\nname=ZUVABOX Faxwarteschlange\r\nflags=" +
                      std::to_string(kActive | kOdbc | kTimed | kInternal) + "\r\nrepeat=1440\r\ndsn=queue\r\n" + login +
                      common);
    if (Postgres()) {
      char key[ZUVA_MAX_PATH];
      ScrambleKeyFilePath(key, sizeof key);
      ScrambleCreateKeyFile(key);  // the rule's password is stored scrambled
      ProfileSetPassword("script01", "dsnpass", "zuva-secret");
    }
    server_.program = prog + "/zuva";
  }
  // Runs also when an ASSERT in SetUp failed, in which case no server has been started yet.
  void TearDown() override {
    if (server_.child.pid > 0) server_.Stop();
  }
  // A failed ASSERT leaves only this helper, not the calling test. For SQLite the statement sits
  // inside double quotes on a shell command line, so it must not contain double quotes, backticks
  // or dollar signs.
  void Sql(const std::string& sql) {
    std::string out;
    if (Postgres()) {
      ASSERT_EQ(pg_.Psql("queue", sql, &out), 0) << out;
    } else {
      ASSERT_EQ(zt::Shell("sqlite3 -cmd '.timeout 10000' '" + At("lib/ZUVABOX/zuvabox.db") + "' \"" + sql + "\"", &out), 0)
          << out;
    }
  }
  // Returns a value, so it cannot use ASSERT; exit codes are ignored and a failed query shows up
  // as an unexpected result text.
  std::string Query(const std::string& sql) {
    std::string out;
    if (Postgres())
      pg_.Psql("queue", sql, &out);
    else
      zt::Shell("sqlite3 -cmd '.timeout 10000' '" + At("lib/ZUVABOX/zuvabox.db") + "' \"" + sql + "\"", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Declared before server_, so it is destroyed after it and the database outlives the server
  // object.
  zt::PgCluster pg_;
  zt::ServerProcess server_;
};

INSTANTIATE_TEST_SUITE_P(Db, QueueServer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return std::string(i.param ? "postgres" : "sqlite"); });

// Twelve due jobs, one of them left at 105 by a stopped server; one finished
// and one planned for tomorrow. The first run takes the 105 back and hands
// ten jobs to the fax module.
TEST_P(QueueServer, FirstRunHandsTenDueJobsToTheFaxModule) {
  std::string values;
  // i=0 to 11 are the due jobs, job-10 to job-21. job-22 has count 0x10000001, which is not below
  // the finished bit 0x10000000. Starting at 10 keeps every number two digits wide, which the
  // substr below relies on.
  for (int i = 0; i < 14; i++) {
    const std::string n = std::to_string(10 + i);
    const int status = i == 0 ? 105 : 0;
    const int count = i == 12 ? 0x10000001 : 1;
    // SQLite's 'now' is UTC; 'localtime' turns it into the box's time, which the module compares
    // nexttry with.
    const std::string next = i == 13 ? (Postgres() ? "NOW() + INTERVAL '1 day'" : "datetime('now', 'localtime', '+1 day')")
                                     : "NULL";
    // Even rows get an empty clientip, so the module falls back to its own name as the label.
    // Options 38 is 0x26, which with the two added marks gives the expected 0x127.
    values += std::string(i ? "," : "") + "('job-" + n + "', " + std::to_string(status) + ", 38, 'job-" + n +
              "', '0301234', 'Meier', 'mailbox-" + n + "', '" + (i % 2 ? "192.0.2.7" : "") + "', 'CLIP', 'TSID', 1, 'u" +
              n + "', " + std::to_string(count) + ", 3, 5, " + next + ")";
  }
  Sql("INSERT INTO dunmor (guid, status, options, filename, target, targetname, source, clientip, clip, tsid, "
      "auth_type, userid, repeat_count, repeat_max, repeat_timeout, nexttry) VALUES " + values);

  ASSERT_TRUE(server_.Start({"+r"})) << server_.Log();
  // Gives up after about a minute without failing here; the size check below then reports the
  // shortfall.
  for (int waited = 0; waited < 60000 && Lines(zt::ReadFile(Received())).size() < 10; waited += 50) usleep(50 * 1000);
  // Stopping dialog handling waits for the run (its rule comes again only
  // after a day), so no job it still hands over goes unseen.
  EXPECT_NE(server_.Command(PROCINFO_CMD_STOP_DIALOGS) & PROCINFO_DONE, 0u);
  ASSERT_TRUE(server_.WaitLog("dialog module stopped", 30000)) << server_.Log();
  const std::vector<std::string> got = Lines(zt::ReadFile(Received()));
  EXPECT_EQ(got.size(), 10u) << server_.Log();
  // 105 is below 200, so the UPDATE of the first run resets it.
  EXPECT_EQ(Query("SELECT status FROM dunmor WHERE guid='job-10'"), "0");

  // The SELECT has no ORDER BY, so which ten of the twelve come is open. Six of the twelve are odd
  // and two stay behind, so at least four odd ones arrive.
  int fromClient = 0;
  for (const std::string& line : got) {
    const size_t at = line.find(" from=");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string n = line.substr(8, 2);  // "job job-NN"
    EXPECT_NE(n, "22") << "finished job handed over";
    EXPECT_NE(n, "23") << "job of tomorrow handed over";
    const bool odd = (std::stoi(n) - 10) % 2 == 1;
    fromClient += odd;
    // The internal request marks the record (0x100, 0x1) on top of the
    // stored options.
    EXPECT_EQ(line, "job job-" + n + " from=" + (odd ? "192.0.2.7" : "dunmor.zbd") +
                        " version=32 options=0x127 target=0301234 source=mailbox-" + n + " user=u" + n +
                        " authType=1 iwa_sid= iwa_domain= iwa_name= RepeatCount=1 RepeatMax=3 RepeatAfter=5 "
                        "tsid=TSID clip=CLIP");
  }
  EXPECT_GT(fromClient, 0);
}

}  // namespace
