// schemadbs.h - the databases the module tests run on: an SQLite file and a
// database of a private PostgreSQL cluster, each made from the schema files
// the way an installation makes it, written as two ODBC data sources of the
// test's root. On PostgreSQL the tables belong to the login role kUser.
// Environment makes them once per test program and installs the server's
// ODBC layer and dialog runtime in the test's process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace schemadbs {

inline const char kUser[] = "zuva";
inline const char kPass[] = "zuva-secret";

inline std::string SqlitePath() { return zt::Root() + "/lib/ZUVABOX/zuvabox.db"; }
inline std::string Schema(const char* name) { return zt::SourceDir() + "/dialog/schema/" + name; }

// Starts the cluster, makes the database "zuva" on it and the SQLite file,
// and names them sqliteDsn and pgDsn.
inline void Make(zt::PgCluster* pg, const std::string& sqliteDsn, const std::string& pgDsn) {
  std::string out;
  mkdir((zt::Root() + "/lib").c_str(), 0770);
  mkdir((zt::Root() + "/lib/ZUVABOX").c_str(), 0770);
  zt::RunResult r = zt::Run({"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", SqlitePath(), Schema("sqlite.sql")}, 30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(pg->Start(&out)) << out;
  ASSERT_TRUE(pg->CreateDatabase("zuva", kUser, kPass, &out)) << out;
  // The tables belong to the login role, as when it runs the file itself.
  ASSERT_EQ(pg->Psql("zuva", std::string("SET ROLE ") + kUser + ";\n" + zt::ReadFile(Schema("postgresql.sql")), &out), 0)
      << out;
  zt::WriteOdbcConfig({zt::SqliteDataSource(sqliteDsn, SqlitePath()), pg->DataSource(pgDsn, "zuva")});
}

class Environment : public testing::Environment {
 public:
  Environment(std::string sqliteDsn, std::string pgDsn) : sqliteDsn_(std::move(sqliteDsn)), pgDsn_(std::move(pgDsn)) {}
  void SetUp() override {
    pg_ = new zt::PgCluster;
    Make(pg_, sqliteDsn_, pgDsn_);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(OdbcInit(), 1);
    RuntimeServicesInstall(nullptr);
  }
  void TearDown() override {
    OdbcCloseAll();
    delete pg_;
    pg_ = nullptr;
  }
  zt::PgCluster* pg() const { return pg_; }

 private:
  std::string sqliteDsn_, pgDsn_;
  zt::PgCluster* pg_ = nullptr;
};

}  // namespace schemadbs
