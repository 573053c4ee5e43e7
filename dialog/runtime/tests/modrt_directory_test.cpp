// Contacts of the module runtime that live in the directory: the attribute
// map from the database, a private slapd behind the server's directory
// mirror, and the runtime's directory slots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/profile.h"
#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "dialog/runtime/dlgruntime.h"
#include "directory/adsi.h"
#include "directory/tests/adsi_slapd.h"
#include "server/dialoglist.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

// Checks that contacts and accounts are found in a directory as well as in the database. The suite
// starts a private slapd with two users, waits until the server's mirror has loaded them, and
// fills an SQLite database with the attribute map and one contact. Each test then gets a fresh
// context with its own connection to that database, while slapd, mirror and data source are shared
// by the suite.
constexpr const char* kAnna = "S-1-5-21-1-2-3-1001";

class DirectoryContacts : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Points Kerberos at a ticket cache inside the test's root, so that tickets of the user
    // running the test play no part.
    setenv("KRB5CCNAME", (zt::Root() + "/no-ticket").c_str(), 1);
    slapd_ = new zt::Slapd;
    std::string error;
    ASSERT_TRUE(slapd_->Start(zt::Root() + "/slapd",
                              zt::Slapd::User("Anna Alt", 1001, 512, "department: Vertrieb\ntelephoneNumber: 0301234\n") +
                                  zt::Slapd::User("Bernd Bald", 1002, 512, "telephoneNumber: 0309999\n"),
                              &error))
        << error;
    std::string profile = zt::Root() + "/zuva.zbp";
    zt::WriteFile(profile, "[main]\n");
    ProfileSetFileName(profile.c_str());
    // The profile has to be complete, including the port slapd was given, before AdStart is
    // called.
    ProfileSetString("ad01", "enabled", "yes");
    ProfileSetString("ad01", "host", "127.0.0.1");
    ProfileSetString("ad01", "port", std::to_string(slapd_->port()).c_str());
    ProfileSetString("ad01", "filter", "(objectClass=user)");
    ASSERT_EQ(AdStart(), 1);
    // Waits at most 750 times 20 ms, about 15 seconds. Any positive status ends the loop, so the
    // exact value is asserted afterwards.
    for (int i = 0; i < 750 && AdProfileStatus(1) <= 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(AdProfileStatus(1), 2);

    const std::string db = zt::Root() + "/contacts.db";
    zt::RunResult r = zt::Run(
        {"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", db, zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Meier gets the same number as Anna Alt, so one phone search has to return a database row and
    // a directory entry. The empty mapping for gender covers an attribute the directory does not
    // supply.
    r = zt::Run({"/usr/bin/sqlite3", db,
                 "INSERT INTO ad_attributes VALUES('phone_int', 'telephoneNumber');"
                 "INSERT INTO ad_attributes VALUES('lastname1', 'sn');"
                 "INSERT INTO ad_attributes VALUES('department', 'department');"
                 "INSERT INTO ad_attributes VALUES('gender', '');"
                 "INSERT INTO contact (userid, contactid, lastname1, phone_int, used) "
                 "VALUES ('7', 'c1', 'Meier', '0301234', 'yes');"},
                30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The data source must be written before the ODBC layer starts and SetUp connects to it by
    // name.
    zt::WriteOdbcConfig({zt::SqliteDataSource("contacts", db)});
    ASSERT_EQ(OdbcInit(), 1);
    RuntimeServicesInstall(nullptr);
  }
  static void TearDownTestSuite() {
    OdbcCloseAll();
    // The mirror stops before the slapd it reads from is deleted.
    AdStop();
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    DialogContextInit(&ctx_);
    // This index counts one higher than the one AdProfileStatus takes, where the same profile is
    // 1.
    ctx_.adProfile = 2;  // the profile "ad01"
    ctx_.odbcConnection = OdbcConnect("contacts", nullptr, nullptr);
    ASSERT_GE(ctx_.odbcConnection, 0);
  }
  void TearDown() override { OdbcRelease(ctx_.odbcConnection); }

  static zt::Slapd* slapd_;
  DialogContext ctx_{};
};
zt::Slapd* DirectoryContacts::slapd_ = nullptr;

TEST_F(DirectoryContacts, FoundByPhoneAfterTheDatabaseRows) {
  DlgContact found[4];
  // Two hits: Meier from the database comes first, then Anna from the directory. Bernd has another
  // number and must not appear.
  ASSERT_EQ(DlgFindContactsByPhone(&ctx_, found, 4, "0301234"), 2);
  EXPECT_STREQ(found[0].lastname1, "Meier");
  EXPECT_STREQ(found[1].contactid, kAnna);
  // A directory contact carries its SID both as contactid and as userid.
  EXPECT_STREQ(found[1].userid, kAnna);
  EXPECT_STREQ(found[1].lastname1, "Anna Alt");
  EXPECT_STREQ(found[1].department, "Vertrieb");
  EXPECT_STREQ(found[1].phone_int, "0301234");
  EXPECT_EQ(found[1].used, 1);
  // A full list asks the directory for nobody.
  ASSERT_EQ(DlgFindContactsByPhone(&ctx_, found, 1, "0301234"), 1);
  EXPECT_STREQ(found[0].lastname1, "Meier");

  DlgContact one;
  ASSERT_EQ(DlgGetContact(&ctx_, &one, kAnna), 1);
  EXPECT_STREQ(one.department, "Vertrieb");
  // No user was created with the number 4242, so a well-formed but unknown SID must give 0.
  EXPECT_EQ(DlgGetContact(&ctx_, &one, "S-1-5-21-1-2-3-4242"), 0);
  char attribute[64];
  DlgAdMapAttribute("gender", attribute, sizeof attribute);
  EXPECT_STREQ(attribute, "");

  DlgAccount account;
  ASSERT_EQ(DlgGetAccount(&ctx_, &account, "sid", kAnna), 1);
  EXPECT_STREQ(account.account, "u1001");
  EXPECT_STREQ(account.userid, kAnna);
  EXPECT_EQ(account.rights.allow_abroad, 1);
  EXPECT_EQ(DlgGetAccount(&ctx_, &account, "sid", "S-1-5-21-1-2-3-4242"), 0);
  // The field to search by is passed as text, so a name that carries further SQL must find no
  // account.
  EXPECT_EQ(DlgGetAccount(&ctx_, &account, "userid; DROP TABLE account", "7"), 0);
}

}  // namespace
