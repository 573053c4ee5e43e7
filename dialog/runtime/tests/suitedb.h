// The database of an end-to-end suite that runs once on SQLite and once on
// a private PostgreSQL cluster (the suite whose name begins "Postgres"):
// the modules' schema under one ODBC data source, the statements of the
// test, and the login a rule on it needs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/profile.h"
#include "common/scramble.h"
#include "db/tests/odbc_testdb.h"
#include "dialog/runtime/tests/capibox.h"
#include "testsupport/testsupport.h"

namespace suitedb {

// True in the suite that runs on PostgreSQL.
inline bool PostgresSuite() {
  return std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()).rfind("Postgres", 0) == 0;
}

class Db {
 public:
  ~Db() { Close(); }

  // Makes the database under the data source `name` (the SQLite file in
  // the root's lib folder); false with the reason in `why`.
  bool Open(const std::string& name, bool postgres, std::string* why) {
    name_ = name;
    if (!postgres) {
      if (!capibox::CreateSqlite(File(), why)) return false;
      zt::WriteOdbcConfig({zt::SqliteDataSource(name, File())});
      return true;
    }
    pg_ = new zt::PgCluster;
    std::string out;
    if (!pg_->Start(why) || !pg_->CreateDatabase(name, "zuva", kPassword, why)) return false;
    if (pg_->Psql(name, "SET ROLE zuva;\n" + zt::ReadFile(zt::SourceDir() + "/dialog/schema/postgresql.sql"), &out) !=
        0) {
      *why = out;
      return false;
    }
    zt::WriteOdbcConfig({pg_->DataSource(name, name)});
    return true;
  }
  void Close() {
    delete pg_;
    pg_ = nullptr;
  }
  bool Postgres() const { return pg_ != nullptr; }

  // Runs statements; the rows with their columns joined by '|'.
  std::string Sql(const std::string& sql) const {
    if (!pg_) return capibox::Sqlite(File(), sql);
    std::string out;
    pg_->Psql(name_, sql, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The rule's login lines, and a Setup::beforeServer hook that stores its
  // password as the profile keeps it (scrambled with the installation's
  // key, which it makes). Nothing on SQLite.
  std::string Login() const { return pg_ ? "dsnuser=zuva\r\n" : ""; }
  std::function<void()> StorePassword(const char* section = "script00") const {
    if (!pg_) return nullptr;
    return [section] {
      char key[ZUVA_MAX_PATH];
      ScrambleKeyFilePath(key, sizeof key);
      ScrambleCreateKeyFile(key);
      ProfileSetPassword(section, "dsnpass", kPassword);
    };
  }

 private:
  static constexpr const char* kPassword = "zuva-secret";
  static std::string File() { return capibox::At("lib/ZUVABOX/zuvabox.db"); }

  std::string name_;
  zt::PgCluster* pg_ = nullptr;
};

}  // namespace suitedb
