// sql and dsn on the test root's own ODBC files: sqlite3 makes the
// database, dsn enters it as a system data source, isql (unixODBC's own
// client) and sql read it back, and dsn removes it again. A source that
// dsn made is used as the suite uses its own: NOW() and a write while
// another connection writes; sql is also run on a pseudo-terminal
// (script(1)) as a person at a console runs it.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/tests/odbc_testdb.h"
#include "testsupport/testsupport.h"

namespace {

zt::RunResult Tool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{zt::BinDir() + "/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return zt::Run(argv, 60000);
}

// isql's rows of a query on the data source ("id,name" lines); the exit
// code through rc.
std::string Isql(const std::string& dsn, int* rc) {
  std::string out;
  *rc = zt::Shell("echo 'select id, name from t order by id' | " + zt::OdbcEnvPrefix() +
                      "isql -b -d, " + dsn + " 2>&1",
                  &out);
  return out;
}

const char kSyntax[] =
    "syntax:\n install database file with dsn name:\n  dsn -i <dsn name> <database file>\n"
    " remove dsn:\n  dsn -u <dsn name>\n";

TEST(ConsoleTools, DataSourceAddedQueriedAndRemoved) {
  const std::string db = zt::Root() + "/t.db";
  ASSERT_EQ(zt::Run({"/usr/bin/sqlite3", db,
                     "CREATE TABLE t (id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b');"},
                    30000)
                .exitCode,
            0);
  zt::WriteOdbcConfig({});
  // a name relative to the working folder is entered with its full path
  std::string out;
  EXPECT_EQ(zt::Shell("cd '" + zt::Root() + "' && '" + zt::BinDir() + "/dsn' -i ZT t.db", &out), 0);
  EXPECT_EQ(out, "set DSN <ZT> = <" + db + "> ... OK\n");
  int rc = -1;
  EXPECT_EQ(Isql("ZT", &rc), "1,a\n2,b\n");
  EXPECT_EQ(rc, 0);

  zt::RunResult r = Tool("sql", {"ZT", "select id, name from t order by id"});
  EXPECT_EQ(r.exitCode, 0);
  const std::string rows = "DSN=<ZT>\nselect id, name from t order by id\n"
                           "INT:id:1,STRING:name:\"a\"\nINT:id:2,STRING:name:\"b\"\n";
  EXPECT_EQ(r.output, rows);
  // the same lines went into the tool's log
  const std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/sql.log");
  EXPECT_NE(log.find("] INT:id:2,STRING:name:\"b\"\r\n"), std::string::npos) << log;

  // every command of a file runs; the failing second one sets the exit code
  zt::WriteFile(zt::Root() + "/cmds.sql",
                "# comment\n; comment\n\ninsert into t values (3, 'c')  \t\r\n"
                "insert into nosuchtable values (1)\nselect id from t where id = 3\n");
  r = Tool("sql", {"ZT", "@" + zt::Root() + "/cmds.sql"});
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("\ninsert into t values (3, 'c')\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nINT:id:3\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("comment"), std::string::npos) << r.output;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{"ZT", "SELECT id FROM t WHERE id > 9"}, 0, "DSN=<ZT>\nSELECT id FROM t WHERE id > 9\n0 results\n"},
      {{"ZT", "select nothing from nowhere"}, 3,
       "DSN=<ZT>\nselect nothing from nowhere\nerror: HY000 [SQLite]near \"nothing\": syntax error (1)\n"},
      {{"NOPE", "select 1"}, 2, "DSN=<NOPE>\nerror: can't open dsn <NOPE>\n"},
      {{"ZT", "@/none.sql"}, 2, "DSN=<ZT>\nerror: can't open file </none.sql>\n"},
      {{"ZT"}, 0, "syntax:\n  sql <dsn name> <command>\n  sql <dsn name> @<commandfile>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    r = Tool("sql", c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output, c.output);
  }

  r = Tool("dsn", {"-u", "ZT"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "remove DSN <ZT> ... OK\n");
  Isql("ZT", &rc);
  EXPECT_NE(rc, 0);
}

TEST(ConsoleTools, DsnArgumentsAndDrivers) {
  zt::WriteOdbcConfig({});
  const std::string db = zt::Root() + "/u.db";
  zt::WriteFile(db, "");
  const std::string longName(250, 'n');
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{"-i", "X", "a.accdb"}, 2, "don't know driver for database file <a.accdb>\n"},
      {{"-i", "X", "/none/a.mdb"}, 1,
       "set DSN <X> = </none/a.mdb> ... failed\nerror: file does not exist\n"},
      // the attribute block would not fit its 260 bytes
      {{"-i", longName, db}, 1, "set DSN <" + longName + "> = <" + db + "> ... failed\n"},
      {{"-x"}, 0, ""},
      {{}, 0, kSyntax},
      {{"-h"}, 0, kSyntax},
      {{"-?"}, 0, kSyntax},
      {{"i", "X", "a.db"}, 0, kSyntax},
      {{"-i", "X"}, 0, kSyntax},
      {{"-u"}, 0, kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 8) : ""));
    zt::RunResult r = Tool("dsn", c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output, c.output);
  }
  EXPECT_EQ(zt::ReadFile(zt::OdbcConfigDir() + "/odbc.ini").find("nnnn"), std::string::npos);
}

std::string Real(const std::string& path) {
  char out[PATH_MAX];
  return realpath(path.c_str(), out) ? out : path;
}

bool Running(const zt::Child& child) {
  siginfo_t si{};
  return waitid(P_PID, static_cast<id_t>(child.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
}

TEST(ConsoleTools, DsnSourceServesTheSuite) {
  zt::WriteOdbcConfig({});
  const std::string root = zt::Root();
  zt::Shell("mkdir -p '" + root + "/data/sub'");
  const std::string db = root + "/data/s.db";
  ASSERT_EQ(zt::Run({"/usr/bin/sqlite3", db, "CREATE TABLE t (id INTEGER, name TEXT);"}, 30000).exitCode, 0);
  // ".", ".." and the folder's links resolved; the name kept
  ASSERT_EQ(symlink((root + "/data").c_str(), (root + "/link").c_str()), 0);
  std::string out;
  EXPECT_EQ(zt::Shell("cd '" + root + "/data/sub' && '" + zt::BinDir() + "/dsn' -i ZS ../../link/./s.db", &out), 0);
  EXPECT_EQ(out, "set DSN <ZS> = <" + Real(root) + "/data/s.db> ... OK\n");
  const std::string ini = zt::ReadFile(zt::OdbcConfigDir() + "/odbc.ini");
  EXPECT_NE(ini.find("\nTimeout=30000\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\nLoadExt=" + Real(zt::BinDir()) + "/libzuvasqlite.so\n"), std::string::npos) << ini;

  zt::RunResult r = Tool("sql", {"ZS", "select NOW() as now"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\nSTRING:now:\"20"), std::string::npos) << r.output;

  // another connection holds the write lock until told to let go; the
  // source waits for it rather than failing at once
  // (its commit may meet the waiting writer's read lock: it waits as well)
  zt::Child holder = zt::Spawn({"/usr/bin/sqlite3", db, ".timeout 30000", "BEGIN IMMEDIATE", "INSERT INTO t VALUES (1, 'a')",
                                ".shell cd '" + root + "' && touch held && while [ ! -e release ]; do sleep 0.05; done",
                                "COMMIT"});
  for (int i = 0; i < 600 && !zt::FileExists(root + "/held"); ++i) usleep(50 * 1000);
  ASSERT_TRUE(zt::FileExists(root + "/held"));
  zt::Child writer = zt::Spawn({zt::BinDir() + "/sql", "ZS", "insert into t values (2, 'b')"});
  const std::string log = root + "/lib/ZUVABOX/log/sql.log";
  for (int i = 0; i < 600 && zt::ReadFile(log).find("] insert into t values (2") == std::string::npos; ++i)
    usleep(50 * 1000);
  usleep(500 * 1000);
  EXPECT_TRUE(Running(writer)) << "the write did not wait for the other connection";
  zt::WriteFile(root + "/release", "");
  EXPECT_EQ(holder.Wait(30000).exitCode, 0);
  r = writer.Wait(30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = Tool("sql", {"ZS", "select id from t order by id"});
  EXPECT_EQ(r.output, "DSN=<ZS>\nselect id from t order by id\nINT:id:1\nINT:id:2\n");

  // on a terminal every line once, without the log's time stamps
  EXPECT_EQ(zt::Shell("script -qec \"'" + zt::BinDir() + "/sql' ZS 'select id from t order by id'\" /dev/null",
                      &out),
            0);
  EXPECT_EQ(out, "DSN=<ZS>\r\nselect id from t order by id\r\nINT:id:1\r\nINT:id:2\r\n");

  // a failed command's reason reaches standard error
  EXPECT_EQ(zt::Shell("'" + zt::BinDir() + "/sql' ZS 'insert into nosuchtable values (1)' 2>&1 >/dev/null", &out),
            3);
  EXPECT_EQ(out, "error: HY000 [SQLite]no such table: nosuchtable (1)\n");
}

}  // namespace
