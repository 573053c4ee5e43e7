// sql and dsn on the test root's own ODBC files: sqlite3 makes the
// database, dsn enters it as a system data source, isql (unixODBC's own
// client) and sql read it back, and dsn removes it again.
#include <gtest/gtest.h>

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
      {{"ZT", "select nothing from nowhere"}, 3, "DSN=<ZT>\nselect nothing from nowhere\n"},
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

}  // namespace
