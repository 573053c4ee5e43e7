// odbc_test.cpp - the ODBC layer against the SQLite driver and a private
// PostgreSQL server, with the same cases on both; rows are checked with
// isql, sqlite3 and psql as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "testsupport/testsupport.h"

namespace {

struct Backend {
  const char* label;
  const char* dsn;
  bool sqlite;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.label; }

const Backend kSqlite{"sqlite", "zuvalite", true};
const Backend kPostgres{"postgres", "zuvapg", false};

// Both back ends know the users zuva and zuva2; SQLite ignores credentials.
const char kUser[] = "zuva";
const char kPass[] = "zuva-secret";
const char kUser2[] = "zuva2";
const char kPass2[] = "other-secret";

zt::PgCluster* g_pg = nullptr;
// A host that accepts and never answers, behind the data source "silentpg".
zt::HeldListener* g_silent = nullptr;

std::string SqlitePath() { return zt::Root() + "/lib/ZUVABOX/test.db"; }

class OdbcEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_pg = new zt::PgCluster;
    std::string error;
    ASSERT_TRUE(g_pg->Start(&error)) << error;
    ASSERT_TRUE(g_pg->CreateDatabase("zuva", kUser, kPass, &error)) << error;
    std::string out;
    ASSERT_EQ(g_pg->Psql("postgres", std::string("CREATE ROLE ") + kUser2 + " LOGIN PASSWORD '" + kPass2 + "'", &out), 0)
        << out;
    ASSERT_EQ(g_pg->Psql("zuva", std::string("GRANT ALL ON SCHEMA public TO ") + kUser2, &out), 0) << out;
    g_silent = new zt::HeldListener;
    ASSERT_TRUE(g_silent->Start());
    zt::WriteOdbcConfig({zt::SqliteDataSource(kSqlite.dsn, SqlitePath()), g_pg->DataSource(kPostgres.dsn, "zuva"),
                         zt::PgDataSource("silentpg", g_silent->Port(), "zuva")});
    ASSERT_EQ(OdbcInit(), 1);
  }
  void TearDown() override {
    OdbcCloseAll();
    delete g_pg;
    g_pg = nullptr;
    delete g_silent;
    g_silent = nullptr;
  }
};

const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new OdbcEnvironment);

const char* Col(int n) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(n)); }

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/odbc_test.log"); }
// The log lines written since a LogText().size() taken before.
std::string LogSince(size_t from) { return LogText().substr(from); }

// Runs SQL through the outside client of the back end and returns its
// output (UTF-8, one row per line, columns joined by '|').
std::string OutsideQuery(const Backend& b, const std::string& sql) {
  std::string out;
  if (b.sqlite) {
    zt::RunResult r = zt::Run({"/usr/bin/sqlite3", SqlitePath(), sql}, 30000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    out = r.output;
  } else {
    EXPECT_EQ(g_pg->Psql("zuva", sql, &out), 0) << out;
  }
  return out;
}

std::string Isql(const Backend& b, const std::string& sql) {
  std::string cmd = "printf '%s\\n' \"$0\" | " + zt::OdbcEnvPrefix() + "isql -b -d'|' " + b.dsn + " " +
                    kUser + " " + kPass;
  // the SQL goes in as $0 so that the shell never parses it
  zt::RunResult r = zt::Run({"/bin/sh", "-c", cmd, sql}, 30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

class OdbcTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    conn_ = OdbcConnect(B().dsn, kUser, kPass);
    ASSERT_GE(conn_, 0) << B().label;
  }
  void TearDown() override { OdbcRelease(conn_); }
  const Backend& B() const { return GetParam(); }
  void Exec(const std::string& sql) { ASSERT_EQ(OdbcExecute(conn_, sql.c_str()), 1) << sql << "\n" << LogText(); }
  // A fresh table for one test (the name carries the back end).
  std::string Table(const std::string& name, const std::string& columns) {
    std::string t = name + "_" + B().label;
    Exec("DROP TABLE IF EXISTS " + t);
    Exec("CREATE TABLE " + t + " (" + columns + ")");
    return t;
  }
  int conn_ = -1;
};

TEST_P(OdbcTest, ReadsEveryTypeAsTextAndNumber) {
  std::string t = Table("vals", "id INTEGER, n INTEGER, s SMALLINT, d DOUBLE PRECISION, ts TIMESTAMP, v VARCHAR(20)");
  Exec("INSERT INTO " + t + " VALUES (1, 42, -7, 2.5, '2012-03-04 05:06:07', '123abc')");
  Exec("INSERT INTO " + t + " VALUES (2, NULL, NULL, NULL, NULL, NULL)");
  Exec("INSERT INTO " + t + " VALUES (3, -1, 0, -1e300, '2012-07-01 12:00:00', '-1')");
  int st = OdbcQuery(conn_, ("SELECT n, s, d, ts, v FROM " + t + " ORDER BY id").c_str());
  ASSERT_GE(st, 0) << LogText();

  std::vector<OdbcColumnInfo> info(5);
  ASSERT_EQ(OdbcGetColumns(st, info.data()), 5);
  EXPECT_STRCASEEQ(info[0].name, "n");
  EXPECT_EQ(info[0].sqlType, 4);
  EXPECT_EQ(info[3].sqlType, 93);
  EXPECT_STRCASEEQ(info[4].name, "v");
  EXPECT_EQ(info[4].columnSize, 20u);

  struct Want {
    const char* column;
    const char* text;  // null: no such column
    int32_t i;
    uint32_t u;
    double d;
  };
  // row 1: values; row 2: NULLs; row 3: signs and limits
  const std::vector<std::vector<Want>> rows = {
      {{Col(0), "42", 42, 42, 42},
       {"N", "42", 42, 42, 42},
       {"#1", "-7", -7, 4294967289u, -7},
       {"d", "2.500000", 2, 2, 2.5},
       {"ts", "04.03.2012 05:06:07", 1330833967, 1330833967u, 1330833967},
       {"#4", "123abc", 123, 123, 123},
       {"#9", nullptr, 0, 0, 0},
       {"#", nullptr, 0, 0, 0},
       {"#1x", nullptr, 0, 0, 0},
       {Col(5), nullptr, 0, 0, 0},
       {"nosuch", nullptr, 0, 0, 0}},
      {{"n", "", 0, 0, 0}, {"s", "", 0, 0, 0}, {"d", "", 0, 0, 0}, {"ts", "", 0, 0, 0}, {"v", "", 0, 0, 0}},
      {{"n", "-1", -1, 4294967295u, -1},
       {"d", nullptr, INT32_MIN, 0, -1e300},
       {"ts", "01.07.2012 12:00:00", 1341136800, 1341136800u, 1341136800},
       {"v", "-1", -1, 4294967295u, -1}},
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(OdbcFetch(st), 1) << "row " << r << LogText();
    for (const Want& w : rows[r]) {
      SCOPED_TRACE(testing::Message() << "row " << r << " column "
                                      << (reinterpret_cast<uintptr_t>(w.column) < 100
                                              ? std::to_string(reinterpret_cast<uintptr_t>(w.column))
                                              : std::string(w.column)));
      const char* got = OdbcGetString(st, w.column);
      if (w.text) {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, w.text);
        EXPECT_STREQ(OdbcGetText(st, w.column), w.text);
      } else if (w.i == 0 && w.d == 0) {
        EXPECT_EQ(got, nullptr);
      }
      EXPECT_EQ(OdbcGetInt(st, w.column), w.i);
      EXPECT_EQ(OdbcGetUInt(st, w.column), w.u);
      EXPECT_DOUBLE_EQ(OdbcGetDouble(st, w.column), w.d);
    }
  }
  // -1e300 as "%f": the whole number, never cut or overflowing
  std::string big = OdbcGetString(st, "d");
  EXPECT_EQ(big.size(), 1u + 301u + 7u);
  EXPECT_EQ(big.substr(0, 3), "-10");
  EXPECT_EQ(OdbcFetch(st), 0);
  EXPECT_EQ(OdbcCloseQuery(st), 1);
  EXPECT_EQ(OdbcCloseQuery(st), 0);
  EXPECT_EQ(OdbcGetString(st, "n"), nullptr);
}

TEST_P(OdbcTest, Latin1TextRoundTripsThroughTheDatabaseAndItsTools) {
  std::string t = Table("texts", "id INTEGER, v VARCHAR(40)");
  // a literal, a parameter, and a row written by the outside client
  Exec("INSERT INTO " + t + " VALUES (1, 'K\xE4se')");
  const char* params[] = {"2", "\xC4rger \xFC" "ber M\xE4rz \xDF"};
  int st = OdbcExecuteParams(conn_, ("INSERT INTO " + t + " VALUES (?, ?)").c_str(), params, 2);
  ASSERT_GE(st, 0) << LogText();
  EXPECT_EQ(OdbcCloseQuery(st), 1);
  OutsideQuery(B(), "INSERT INTO " + t + " VALUES (3, 'K\xE2\x82\xACse')");

  st = OdbcQuery(conn_, ("SELECT v FROM " + t + " ORDER BY id").c_str());
  ASSERT_GE(st, 0);
  const char* want[] = {"K\xE4se", "\xC4rger \xFC" "ber M\xE4rz \xDF", "K se"};
  for (const char* w : want) {
    ASSERT_EQ(OdbcFetch(st), 1);
    EXPECT_STREQ(OdbcGetString(st, "v"), w);
  }
  OdbcCloseQuery(st);
  // Latin-1 inside the SQL text of a query
  st = OdbcQuery(conn_, ("SELECT id FROM " + t + " WHERE v = 'K\xE4se'").c_str());
  ASSERT_GE(st, 0);
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_EQ(OdbcGetInt(st, "id"), 1);
  OdbcCloseQuery(st);

  // the database holds UTF-8: its own client and isql show the same rows
  std::string select = "SELECT id, v FROM " + t + " WHERE id < 3 ORDER BY id";
  EXPECT_EQ(OutsideQuery(B(), select), "1|K\xC3\xA4se\n2|\xC3\x84rger \xC3\xBC" "ber M\xC3\xA4rz \xC3\x9F\n");
  std::string isql = Isql(B(), select);
  EXPECT_NE(isql.find("1|K\xC3\xA4se\n"), std::string::npos) << isql;
  EXPECT_NE(isql.find("2|\xC3\x84rger \xC3\xBC" "ber M\xC3\xA4rz \xC3\x9F\n"), std::string::npos) << isql;
}

TEST_P(OdbcTest, TextLongerThanItsColumn) {
  std::string t = Table("longs", "id INTEGER, v VARCHAR(5)");
  // five characters, ten bytes in UTF-8: the buffer holds the longer form
  Exec("INSERT INTO " + t + " VALUES (1, '\xC4\xD6\xDC\xE4\xF6')");
  if (B().sqlite) {
    // SQLite keeps longer values; the row arrives cut and the rows after
    // it are not lost
    Exec("INSERT INTO " + t + " VALUES (2, '" + std::string(30, 'x') + "')");
  } else {
    // PostgreSQL refuses them, and the connection keeps the reason
    EXPECT_EQ(OdbcExecute(conn_, ("INSERT INTO " + t + " VALUES (2, 'abcdefghij')").c_str()), 0);
    ASSERT_NE(OdbcLastError(conn_), nullptr);
    EXPECT_EQ(std::string(OdbcLastError(conn_)).substr(0, 6), "22001 ");
    Exec("INSERT INTO " + t + " VALUES (2, 'abcde')");
  }
  Exec("INSERT INTO " + t + " VALUES (3, 'last')");
  int st = OdbcQuery(conn_, ("SELECT id, v FROM " + t + " ORDER BY id").c_str());
  ASSERT_GE(st, 0);
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_STREQ(OdbcGetString(st, "v"), "\xC4\xD6\xDC\xE4\xF6");
  size_t logged = LogText().size();
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_EQ(OdbcGetInt(st, "id"), 2);
  if (B().sqlite) {
    EXPECT_EQ(std::string(OdbcGetString(st, "v")), std::string(20, 'x'));
    EXPECT_NE(LogSince(logged).find("odbc warning: column v truncated"), std::string::npos) << LogSince(logged);
  }
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_STREQ(OdbcGetString(st, "v"), "last");
  EXPECT_EQ(OdbcFetch(st), 0);
  OdbcCloseQuery(st);
}

TEST_P(OdbcTest, ParametersAndQuotingKeepOutsideTextOutOfTheSql) {
  std::string t = Table("params", "id INTEGER, name VARCHAR(40), note VARCHAR(40)");
  const char* hostile = "x' OR '1'='1";
  const char* row1[] = {"1", "O'Brien", nullptr};
  const char* row2[] = {"2", hostile, "M\xE4rz"};
  for (auto* row : {row1, row2}) {
    int st = OdbcExecuteParams(conn_, ("INSERT INTO " + t + " VALUES (?, ?, ?)").c_str(), row, 3);
    ASSERT_GE(st, 0) << LogText();
    EXPECT_EQ(OdbcGetColumns(st, nullptr), 0);
    OdbcCloseQuery(st);
  }
  // a quoted literal is the same text as the parameter
  char quoted[64];
  EXPECT_EQ(OdbcQuote(hostile, quoted, sizeof quoted), strlen(hostile) + 4);
  Exec("INSERT INTO " + t + " VALUES (3, '" + quoted + "', NULL)");

  const char* key[] = {hostile};
  int st = OdbcExecuteParams(conn_, ("SELECT id, note FROM " + t + " WHERE name = ? ORDER BY id").c_str(), key, 1);
  ASSERT_GE(st, 0) << LogText();
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_EQ(OdbcGetInt(st, "id"), 2);
  EXPECT_STREQ(OdbcGetString(st, "note"), "M\xE4rz");
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_EQ(OdbcGetInt(st, "id"), 3);
  EXPECT_EQ(OdbcFetch(st), 0);
  OdbcCloseQuery(st);

  // the same text without quoting would have matched every row
  st = OdbcQuery(conn_, ("SELECT count(*) AS c FROM " + t + " WHERE note IS NULL").c_str());
  ASSERT_GE(st, 0);
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_EQ(OdbcGetInt(st, "c"), 2);
  OdbcCloseQuery(st);

  // an UPDATE that matches nothing is no failure, and its (empty) result
  // is fetched without an error, also when it returns its rows
  Exec("UPDATE " + t + " SET note = 'x' WHERE id = 99");
  const size_t logged = LogText().size();
  st = OdbcQuery(conn_, ("UPDATE " + t + " SET note = 'x' WHERE id = 99 RETURNING id").c_str());
  ASSERT_GE(st, 0) << LogText();
  EXPECT_EQ(OdbcFetch(st), 0);
  OdbcCloseQuery(st);
  EXPECT_EQ(LogSince(logged), "");
  // wrong counts are refused before they reach the driver
  EXPECT_EQ(OdbcExecuteParams(conn_, "SELECT 1", nullptr, 1), -1);
  EXPECT_EQ(OdbcExecuteParams(conn_, "SELECT 1", key, -1), -1);
}

TEST_P(OdbcTest, SetColumnOverwritesTextColumnsOnly) {
  std::string t = Table("setcol", "n INTEGER, ts TIMESTAMP, v VARCHAR(8)");
  Exec("INSERT INTO " + t + " VALUES (5, '2012-03-04 05:06:07', 'old')");
  int st = OdbcQuery(conn_, ("SELECT n, ts, v FROM " + t).c_str());
  ASSERT_GE(st, 0);
  ASSERT_EQ(OdbcFetch(st), 1);
  struct {
    const char* column;
    const char* text;
    int want;
  } cases[] = {
      {"V", "new", 1},
      {"v", "0123456789abcdefghijklmnopqrstuvwxyz0123456789", 1},  // cut to the column
      {"ts", "0123456789abcdefghijklmnopqrstuvwxyz", 0},           // no text buffer
      {"n", "77", 0},
      {Col(2), "x", 0},  // names only
      {"#2", "x", 0},
      {"nosuch", "x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(OdbcSetColumn(st, c.column, c.text), c.want) << c.text;
  EXPECT_STREQ(OdbcGetString(st, "v"), "01234567");
  EXPECT_STREQ(OdbcGetString(st, "ts"), "04.03.2012 05:06:07");
  EXPECT_EQ(OdbcGetInt(st, "n"), 5);
  OdbcCloseQuery(st);
}

TEST_P(OdbcTest, TablesListsTheTables) {
  std::string t = Table("listed", "n INTEGER");
  int st = OdbcQuery(conn_, "tables");
  ASSERT_GE(st, 0) << LogText();
  bool found = false;
  while (OdbcFetch(st)) found = found || t == OdbcGetString(st, "table_name");
  EXPECT_TRUE(found);
  OdbcCloseQuery(st);
}

TEST_P(OdbcTest, ConnectionsAreSharedAndCountedAcrossThreads) {
  // conn_ holds one reference; eight threads take one each at once
  std::vector<int> got(8, -2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = OdbcConnect(B().dsn, kUser, kPass); });
  }
  for (auto& th : threads) th.join();
  for (int c : got) EXPECT_EQ(c, conn_);
  // the data source name is compared ignoring case
  std::string upper = B().dsn;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(OdbcConnect(upper.c_str(), kUser, kPass), conn_);

  // threads opening a connection not yet open end up sharing one as well
  std::vector<int> firsts(8, -2);
  threads.clear();
  for (size_t i = 0; i < firsts.size(); ++i) {
    threads.emplace_back([&, i] { firsts[i] = OdbcConnect(B().dsn, kUser2, kPass2); });
  }
  for (auto& th : threads) th.join();
  int other = firsts[0];
  ASSERT_GE(other, 0);
  EXPECT_NE(other, conn_);
  for (int c : firsts) EXPECT_EQ(c, other);
  for (size_t i = 1; i < firsts.size(); ++i) EXPECT_EQ(OdbcRelease(other), 1);
  EXPECT_NE(OdbcLastError(other), nullptr);  // one reference left
  size_t logged = LogText().size();
  int wrongPass = OdbcConnect(B().dsn, kUser, "not-the-password");
  if (B().sqlite) {
    // SQLite ignores credentials: another password is another connection
    EXPECT_GE(wrongPass, 0);
    EXPECT_NE(wrongPass, conn_);
    EXPECT_NE(wrongPass, other);
    EXPECT_EQ(OdbcRelease(wrongPass), 1);
  } else {
    EXPECT_EQ(wrongPass, -1);
    EXPECT_NE(LogSince(logged).find("odbc error "), std::string::npos);
  }

  // a statement on the shared connection lives until the last release
  int st = OdbcQuery(conn_, "SELECT 1 AS one");
  ASSERT_GE(st, 0);
  for (size_t i = 0; i < got.size() + 1; ++i) EXPECT_EQ(OdbcRelease(conn_), 1);
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_EQ(OdbcGetInt(st, "one"), 1);
  EXPECT_NE(OdbcLastError(conn_), nullptr);
  EXPECT_EQ(OdbcRelease(conn_), 1);  // the last one
  EXPECT_EQ(OdbcLastError(conn_), nullptr);
  EXPECT_EQ(OdbcGetInt(st, "one"), 0);
  EXPECT_EQ(OdbcCloseQuery(st), 0);
  EXPECT_EQ(OdbcQuery(conn_, "SELECT 1"), -1);
  EXPECT_EQ(OdbcExecute(conn_, "SELECT 1"), 0);
  EXPECT_EQ(OdbcRelease(other), 1);
  conn_ = OdbcConnect(B().dsn, kUser, kPass);  // for TearDown
  ASSERT_GE(conn_, 0);
}

int64_t g_fakeNow = 0;
int64_t FakeClock() { return g_fakeNow; }

TEST_P(OdbcTest, StatementsRunOutAndIdleOnesAreReclaimed) {
  g_fakeNow = 1000000;
  OdbcSetClock(FakeClock);
  std::vector<int> open;
  for (;;) {
    int st = OdbcQuery(conn_, "SELECT 1 AS one");
    if (st < 0) break;
    open.push_back(st);
    ASSERT_LE(open.size(), 1024u);
  }
  // every record is taken (other tests keep none open)
  EXPECT_EQ(open.size(), 1024u);
  g_fakeNow += 600;
  EXPECT_EQ(OdbcFetch(open[0]), 1);  // used: fresh again
  g_fakeNow += 301;                   // the others idle 901 seconds
  int st = OdbcQuery(conn_, "SELECT 2 AS two");
  ASSERT_GE(st, 0);
  // the first idle record was taken: open[1]'s, not the used open[0]'s
  EXPECT_EQ(st & 1023, open[1] & 1023);
  EXPECT_NE(st, open[1]);
  // the former owner's handle is refused, the new one works
  EXPECT_EQ(OdbcFetch(open[1]), 0);
  EXPECT_EQ(OdbcGetString(open[1], "one"), nullptr);
  EXPECT_EQ(OdbcGetColumns(open[1], nullptr), 0);
  EXPECT_EQ(OdbcCloseQuery(open[1]), 0);
  ASSERT_EQ(OdbcFetch(st), 1);
  EXPECT_EQ(OdbcGetInt(st, "two"), 2);
  EXPECT_STREQ(OdbcGetString(open[0], "one"), "1");
  EXPECT_EQ(OdbcCloseQuery(st), 1);
  for (size_t i = 0; i < open.size(); ++i) EXPECT_EQ(OdbcCloseQuery(open[i]), i == 1 ? 0 : 1);
  OdbcSetClock(nullptr);
}

ZT_CHILD(writer) {
  // argv: dsn user password table tag rows
  if (argc < 6 || OdbcInit() != 1) return 2;
  int c = OdbcConnect(argv[0], argv[1], argv[2]);
  if (c < 0) return 3;
  int rows = atoi(argv[5]);
  for (int i = 0; i < rows; ++i) {
    std::string sql = std::string("INSERT INTO ") + argv[3] + " VALUES ('" + argv[4] + "', " + std::to_string(i) + ")";
    if (OdbcExecute(c, sql.c_str()) != 1) return 4;
  }
  OdbcRelease(c);
  return 0;
}

TEST_P(OdbcTest, ConcurrentWritersLoseNoRow) {
  std::string t = Table("writers", "tag VARCHAR(10), n INTEGER");
  constexpr int kRows = 40;
  // other processes, each with its own connection
  // (a Child must not be copied: the copy's end would kill the process)
  std::vector<std::unique_ptr<zt::Child>> children;
  for (int i = 0; i < 4; ++i) {
    children.emplace_back(new zt::Child(
        zt::SpawnChild("writer", {B().dsn, kUser, kPass, t, "p" + std::to_string(i), std::to_string(kRows)})));
  }
  // and threads of this process on one shared connection
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      int c = OdbcConnect(B().dsn, kUser, kPass);
      for (int n = 0; n < kRows; ++n) {
        std::string sql = "INSERT INTO " + t + " VALUES ('t" + std::to_string(i) + "', " + std::to_string(n) + ")";
        if (OdbcExecute(c, sql.c_str()) != 1) ++failed;
      }
      OdbcRelease(c);
    });
  }
  for (auto& th : threads) th.join();
  for (auto& ch : children) {
    zt::RunResult r = ch->Wait(120000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(OutsideQuery(B(), "SELECT count(*), count(DISTINCT tag || '-' || n) FROM " + t), "320|320\n");
}

TEST_P(OdbcTest, BadHandlesAreRefused) {
  EXPECT_EQ(OdbcConnect("", kUser, kPass), -1);
  EXPECT_EQ(OdbcConnect(nullptr, kUser, kPass), -1);
  size_t logged = LogText().size();
  EXPECT_EQ(OdbcConnect("nosuchdsn", kUser, kPass), -1);
  EXPECT_NE(LogSince(logged).find("odbc error 0: <IM002 "), std::string::npos) << LogSince(logged);
  EXPECT_EQ(OdbcRelease(256), 0);
  EXPECT_EQ(OdbcRelease(-1), 0);
  EXPECT_EQ(OdbcLastError(256), nullptr);
  EXPECT_EQ(OdbcLastError(-1), nullptr);
  EXPECT_EQ(OdbcExecute(-1, "SELECT 1"), 0);
  EXPECT_EQ(OdbcQuery(256, "SELECT 1"), -1);
  EXPECT_EQ(OdbcQuery(conn_, nullptr), -1);
  for (int h : {-1, 0, 1023, 1024, 5000, INT32_MAX}) {
    EXPECT_EQ(OdbcFetch(h), 0) << h;
    EXPECT_EQ(OdbcGetString(h, "x"), nullptr) << h;
    EXPECT_EQ(OdbcGetInt(h, Col(0)), 0) << h;
    EXPECT_EQ(OdbcCloseQuery(h), 0) << h;
  }
  // a failed statement keeps its reason on the connection
  EXPECT_EQ(OdbcQuery(conn_, "SELECT * FROM no_such_table"), -1);
  ASSERT_NE(OdbcLastError(conn_), nullptr);
  EXPECT_GT(strlen(OdbcLastError(conn_)), 6u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcTest, testing::Values(kSqlite, kPostgres),
                         [](const testing::TestParamInfo<Backend>& i) { return std::string(i.param.label); });

TEST(OdbcListTest, ListsTheSystemDataSources) {
  StrList list;
  StrListInit(&list, STR_OWNED, 0);
  EXPECT_EQ(OdbcListDataSources(&list), 3);
  ASSERT_EQ(StrListCount(&list), 3);
  EXPECT_STREQ(StrListGet(&list, 0), kSqlite.dsn);
  EXPECT_STREQ(StrListGet(&list, 1), kPostgres.dsn);
  EXPECT_STREQ(StrListGet(&list, 2), "silentpg");
  StrListFree(&list);
  EXPECT_EQ(OdbcListDataSources(nullptr), 0);
}

TEST(OdbcQuoteTest, DoublesQuotesAndNeverCutsAPair) {
  struct {
    const char* text;
    size_t size;
    const char* want;
    size_t need;
  } cases[] = {
      {"", 8, "", 0},
      {"abc", 8, "abc", 3},
      {"O'Brien", 16, "O''Brien", 8},
      {"''", 8, "''''", 4},
      {"ab'c", 4, "ab", 5},    // the pair would not fit with its terminator
      {"ab'c", 5, "ab''", 5},  // cut after the pair
      {"'", 2, "", 2},
      {"abc", 0, nullptr, 3},
      {nullptr, 4, "", 0},
  };
  for (const auto& c : cases) {
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(OdbcQuote(c.text, out, c.size), c.need) << (c.text ? c.text : "null");
    if (c.want) EXPECT_STREQ(out, c.want) << (c.text ? c.text : "null");
    else EXPECT_EQ(out[0], '#');
  }
}

ZT_CHILD(silentconnect) {
  // argv: login limit in seconds
  if (argc < 1 || OdbcInit() != 1) return 2;
  OdbcSetLoginTimeout(atoi(argv[0]));
  return OdbcConnect("silentpg", kUser, kPass) == -1 ? 0 : 3;
}

TEST(OdbcLoginLimit, HostThatNeverAnswersIsGivenUpAtTheLimit) {
  // in a process of its own: without a limit the connect would never return
  size_t logged = LogText().size();
  zt::RunResult r = zt::RunChild("silentconnect", {"1"}, 60000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(g_silent->WaitAccepted(1, 0));  // it did reach the host
  EXPECT_NE(LogSince(logged).find("timeout expired"), std::string::npos) << LogSince(logged);
}

ZT_CHILD(rootsetup) {
  // ZUVA_ROOT is the root set up by the script: the layer must find its
  // files there without any other help
  if (OdbcInit() != 1) return 2;
  int c = OdbcConnect("ZUVABOX", nullptr, nullptr);
  if (c < 0) return 3;
  if (OdbcExecute(c, "CREATE TABLE probe (v VARCHAR(10))") != 1) return 4;
  if (OdbcExecute(c, "INSERT INTO probe VALUES ('K\xE4se')") != 1) return 5;
  OdbcCloseAll();
  // after the end of everything the layer can start again
  if (OdbcConnect("ZUVABOX", nullptr, nullptr) != -1) return 6;
  if (OdbcInit() != 1) return 7;
  c = OdbcConnect("ZUVABOX", nullptr, nullptr);
  int st = OdbcQuery(c, "SELECT v FROM probe");
  if (st < 0 || OdbcFetch(st) != 1 || strcmp(OdbcGetString(st, "v"), "K\xE4se") != 0) return 8;
  OdbcCloseAll();
  return OdbcGetString(st, "v") == nullptr ? 0 : 9;
}

TEST(OdbcRootTest, SetupScriptGivesTheRootItsOwnDataSource) {
  std::string root = zt::Root() + "/setup";
  zt::RunResult r =
      zt::Run({"/bin/bash", zt::SourceDir() + "/scripts/setup-root.d/20-odbc.sh", root, zt::BinDir()}, 30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  zt::Child child = zt::Spawn({zt::SelfPath(), "--zt-child=rootsetup"}, {"ZUVA_ROOT=" + root});
  r = child.Wait(60000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = zt::Run({"/usr/bin/sqlite3", root + "/lib/ZUVABOX/zuvabox.db", "SELECT v FROM probe"}, 30000);
  EXPECT_EQ(r.output, "K\xC3\xA4se\n");
  std::string out;
  EXPECT_EQ(zt::Shell(zt::OdbcEnvPrefix(root) + "odbcinst -q -s", &out), 0);
  EXPECT_EQ(out, "[ZUVABOX]\n");
}

}  // namespace

static int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A connection whose server session ends (terminated by an administrator,
// or the whole server restarted) is connected again by its next use, under
// the same index, so every holder of the index goes on working; the
// statement that met the loss runs once more on the new link.
TEST(OdbcLostConnection, TerminatedAndRestartedServerIsConnectedAgain) {
  const int conn = OdbcConnect(kPostgres.dsn, kUser, kPass);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(OdbcExecute(conn, "DROP TABLE IF EXISTS lost_t"), 1);
  ASSERT_EQ(OdbcExecute(conn, "CREATE TABLE lost_t (n INTEGER)"), 1);
  auto count = [&](int c) {
    const int st = OdbcQuery(c, "SELECT COUNT(*) AS n FROM lost_t");
    const int n = st >= 0 && OdbcFetch(st) == 1 ? OdbcGetInt(st, "n") : -1;
    OdbcCloseQuery(st);
    return n;
  };
  const std::string terminate =
      "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'zuva'";
  const struct {
    const char* what;
    std::function<void()> cut;
  } cases[] = {
      {"session terminated", [&] { EXPECT_EQ(OutsideQuery(kPostgres, terminate), "1\n"); }},
      {"server restarted",
       [&] {
         std::string error;
         EXPECT_TRUE(g_pg->Restart(&error)) << error;
       }},
  };
  int rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged = LogText().size();
    c.cut();
    // Every statement works, the first (a change) included.
    EXPECT_EQ(OdbcExecute(conn, "INSERT INTO lost_t VALUES (1)"), 1) << LogSince(logged);
    ++rows;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(count(conn), rows) << LogSince(logged);
    // A new holder of the source shares the working connection.
    const int again = OdbcConnect(kPostgres.dsn, kUser, kPass);
    EXPECT_EQ(again, conn);
    EXPECT_EQ(count(again), rows);
    OdbcRelease(again);
    const std::string log = LogSince(logged);
    EXPECT_EQ(Occurrences(log, "zuvapg lost"), 1) << log;
    EXPECT_EQ(Occurrences(log, "connected again"), 1) << log;
  }
  // The same data source for a new holder after the old ones let go.
  OdbcRelease(conn);
}

// A statement that waits for a lock another session holds ends at the
// statement time-out instead of waiting with it.
TEST(OdbcQueryTimeout, StatementBlockedByALockEndsAtItsTimeOut) {
  const int conn = OdbcConnect(kPostgres.dsn, kUser, kPass);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(OdbcExecute(conn, "DROP TABLE IF EXISTS held_t"), 1);
  ASSERT_EQ(OdbcExecute(conn, "CREATE TABLE held_t (n INTEGER)"), 1);
  zt::Child holder = g_pg->PsqlChild("zuva", "BEGIN; LOCK TABLE held_t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);");
  std::string out;
  for (int waited = 0; waited < 30000 && out != "1\n"; waited += 50) {
    usleep(50 * 1000);
    out.clear();
    g_pg->Psql("zuva", "SELECT COUNT(*) FROM pg_locks WHERE relation = 'held_t'::regclass AND granted", &out);
  }
  ASSERT_EQ(out, "1\n");
  EXPECT_EQ(OdbcSetQueryTimeout(2), 2);
  const auto start = std::chrono::steady_clock::now();
  const int st = OdbcQuery(conn, "SELECT COUNT(*) FROM held_t");
  const int ex = OdbcExecute(conn, "INSERT INTO held_t VALUES (1)");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(OdbcSetQueryTimeout(0), 10);  // the default again
  EXPECT_EQ(st, -1);
  EXPECT_EQ(ex, 0);
  // Two statements of two seconds each, where without the limit the first
  // would wait for the holder's two minutes.
  EXPECT_LT(seconds, 30.0);
  fprintf(stderr, "two blocked statements ended after %.1f s\n", seconds);
  g_pg->Psql("zuva", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(120)%' "
                     "AND pid <> pg_backend_pid()", &out);
  holder.Wait(30000);
  // The connection itself is fine.
  EXPECT_EQ(OdbcExecute(conn, "SELECT 1"), 1);
  OdbcRelease(conn);
}
