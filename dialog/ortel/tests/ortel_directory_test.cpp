// Windows log-ins of fax jobs: the account is the directory user with the
// job's security identifier, from a private slapd behind the server's
// directory mirror; the job is entered into the fax queue under that user.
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
#include "dialog/ortel/ortel.h"
#include "directory/adsi.h"
#include "directory/tests/adsi_slapd.h"
#include "fax/bmppage.h"
#include "fax/tiffpages.h"
#include "server/dialoglist.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

// The last part, 1001, is the number under which the directory user is created in SetUpTestSuite;
// the two must agree for the login to find her.
constexpr const char* kAnna = "S-1-5-21-1-2-3-1001";

std::string Db() { return zt::Root() + "/fax.db"; }

std::string Sqlite(const std::string& sql) {
  // The server keeps its own connection to the same file, so the tool waits up to 10 seconds for a
  // lock instead of failing at once.
  zt::RunResult r = zt::Run({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", Db(), sql}, 30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

// Replaces the real waits, which would add a second to each run of OrtelStart.
void NoPause(DialogContext*, int) {}

class DirectoryLogin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Points Kerberos to a ticket file that the suite does not create, so a ticket of the user
    // running the tests has no influence.
    setenv("KRB5CCNAME", (zt::Root() + "/no-ticket").c_str(), 1);
    slapd_ = new zt::Slapd;
    std::string error;
    ASSERT_TRUE(slapd_->Start(zt::Root() + "/slapd", zt::Slapd::User("Anna Alt", 1001, 512), &error)) << error;
    const std::string profile = zt::Root() + "/zuva.zbp", out = zt::Root() + "/fax.out/";
    mkdir(out.c_str(), 0770);
    zt::WriteFile(profile, "[main]\n");
    ProfileSetFileName(profile.c_str());
    ProfileSetString("spool", "fax.out", out.c_str());
    ProfileSetString("ad01", "enabled", "yes");
    ProfileSetString("ad01", "host", "127.0.0.1");
    ProfileSetString("ad01", "port", std::to_string(slapd_->port()).c_str());
    ProfileSetString("ad01", "filter", "(objectClass=user)");
    ASSERT_EQ(AdStart(), 1);
    // The mirror fills in the background. The loop waits up to 750 times 20 ms, thus 15 seconds,
    // and ends early once the profile reports a positive status.
    for (int i = 0; i < 750 && AdProfileStatus(1) <= 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(AdProfileStatus(1), 1);  // one user
    zt::RunResult r = zt::Run(
        {"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", Db(), zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Switches directory logins on in the database, before the server's side opens it.
    Sqlite("INSERT INTO config (label, value) VALUES ('boolUseAD', 'yes')");
    zt::WriteOdbcConfig({zt::SqliteDataSource("faxdb", Db())});
    ASSERT_EQ(OdbcInit(), 1);
    RuntimeServicesInstall(nullptr);
    OrtelSetPause(NoPause);
  }
  static void TearDownTestSuite() {
    // Takes things down in the reverse order of the start: the mirror has to stop before the
    // directory server it reads from is deleted.
    OdbcCloseAll();
    AdStop();
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    DialogContextInit(&ctx_);
    for (auto& e : ctx_.connections) e.callHandle = -1;
    snprintf(ctx_.ruleName, sizeof ctx_.ruleName, "Fax");
    // This field counts one higher than the index given to AdProfileStatus, which is 1 for the
    // same profile.
    ctx_.adProfile = 2;  // the profile "ad01"
    ctx_.odbcConnection = OdbcConnect("faxdb", nullptr, nullptr);
    ASSERT_GE(ctx_.odbcConnection, 0);
  }
  void TearDown() override { OdbcRelease(ctx_.odbcConnection); }

  static zt::Slapd* slapd_;
  DialogContext ctx_{};
};
zt::Slapd* DirectoryLogin::slapd_ = nullptr;

TEST_F(DirectoryLogin, QueueJobOfADirectoryUser) {
  BmpPage page;
  BmpInitPage(&page, 1728, 400, BMP_WHITE);
  // One black line on the white page, so that the document is not blank.
  for (int x = 100; x < 1600; ++x) BmpRow(&page, 200)[x] = BMP_BLACK;
  const std::string tif = zt::Root() + "/doc.tif";
  ASSERT_EQ(TiffSavePages(tif.c_str(), &page, 1), 1);
  BmpFree(&page);
  // Read once and kept outside the loop, because the record of each case only points to these
  // bytes.
  const std::string document = zt::ReadFile(tif);

  struct {
    const char* sid;
    int status;
    const char* logged;
  } cases[] = {
      {"S-1-5-21-1-2-3-4242", 403, "Fax: no AD entry for user ZUVA/bernd"},
      {kAnna, 210, "Fax: fax to 0301234 queued for sending"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sid);
    DmtpRequest r{};
    r.version = 32;
    r.authType = 2;
    // Makes OrtelStart take the queue branch, so the job is entered and not sent.
    r.options = 0x20;
    snprintf(r.iwa_sid, sizeof r.iwa_sid, "%s", c.sid);
    snprintf(r.iwa_domain, sizeof r.iwa_domain, "ZUVA");
    snprintf(r.iwa_name, sizeof r.iwa_name, "bernd");
    snprintf(r.target, sizeof r.target, "0301234");
    r.content = document.data();
    r.contentSize = static_cast<uint32_t>(document.size());
    // The search starts at the old end of the log, so a line from an earlier case cannot satisfy
    // the check.
    const size_t before = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/ortel_directory_test.log").size();
    ctx_.job = &r;
    OrtelStart(&ctx_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/ortel_directory_test.log").find(c.logged, before),
              std::string::npos);
  }
  // Exactly one row shows that the refused login entered nothing. The job belongs to the directory
  // user: userid is the security identifier, and the account name comes from the directory and not
  // from the request.
  EXPECT_EQ(Sqlite("SELECT auth_type, userid, account FROM dunmor"), std::string("2|") + kAnna + "|u1001\n");
}

}  // namespace
