// End to end: the real `zuva +r` with lindra.zba over the real libcapi20
// against capisim (a controller with the fax protocols) runs the fax
// reception on SQLite: capisim's fax station sends two pages to a contact's
// fax number; a number that no contact has is refused at admission.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dialog/runtime/tests/faxpages.h"
#include "dialog/runtime/tests/mailcheck.h"
#include "server/tests/odbc_testdb.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using faxpages::TwoPageFax;
using mailcheck::Checker;
using mailcheck::FileIn;
using mailcheck::Parse;
using mailcheck::Parsed;
using mailcheck::Sha256;

std::string At(const std::string& name) { return zt::Root() + "/" + name; }
std::string Db() { return At("lib/ZUVABOX/zuvabox.db"); }
std::string FaxIn() { return At("fax.in/"); }
std::string Spool() { return At("spool/"); }

std::string Sqlite(const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + Db() + "' \"" + sql + "\"", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const char kRule[] = "ZUVABOX Faxempfang";

class FaxInServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = zt::Spawn({zt::BinDir() + "/capisim", "--port", "0", "--controller", "b1=0x13,b2=0x13,b3=0x31"});
    const std::string first = zt::ReadLine(sim_.outFd);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    zt::Shell("rm -rf '" + Db() + "' '" + FaxIn() + "' '" + Spool() + "' && mkdir -p '" + At("lib/ZUVABOX") + "' '" +
              FaxIn() + "' '" + Spool() + "' '" + At("record") + "' '" + At("cache") + "'");
    zt::RunResult schema = zt::Run(
        {"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", Db(), zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
    ASSERT_EQ(schema.exitCode, 0) << schema.output;
    Sqlite("INSERT INTO contact (userid, contactid, lastname1, phone_int, phone_fax, email, used) VALUES "
           "('7', 'c1', 'Meier', '555', '60', 'meier@example.org', 'yes')");
    zt::WriteOdbcConfig({zt::SqliteDataSource("zuvabox", Db())});
    zt::WriteFile(At("lib/ZUVABOX/zuva.zbp"),
                  "[audio]\r\ndll=lindra.zba\r\n"
                  "[lindra.zba]\r\ncapi_remote=rcapi 127.0.0.1 " + first.substr(5) + "\r\n"
                  "[tts]\r\npcm_record=" + At("record/") + "\r\npcm_dynamic=" + At("cache/") + "\r\n"
                  "[spool]\r\nfax.in=" + FaxIn() + "\r\n"
                  "[smtp]\r\nonline=yes\r\noutpath=" + Spool() + "\r\nmailer=127.0.0.1:" +
                      std::to_string(zt::FreeLoopbackPort()) + "\r\nfrom=box@example.org\r\n"
                  "[script00]\r\nname=" + kRule + "\r\nflags=" +
                      std::to_string(0x100 | 0x200 | 0x10 | 0x40 | 0x80000 | 0x20000) +
                      "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=6*\r\ndsn=zuvabox\r\n");
    ASSERT_TRUE(control_.Connect(zt::Root() + "/run/capisim.sock", 10000));
    ASSERT_TRUE(server_.Start({"+r"})) << server_.Log();
    ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
  }
  void TearDown() override {
    control_.Disconnect();
    if (server_.child.pid > 0) {
      server_.child.Kill(SIGTERM);
      server_.child.Wait(60000);
    }
    if (sim_.pid > 0) {
      sim_.Kill(SIGTERM);
      sim_.Wait(10000);
    }
  }

  zt::Child sim_;
  zt::ServerProcess server_;
  SimLineDriver control_;
};

TEST_F(FaxInServer, TwoPagesAreStoredLoggedAndSpooled) {
  zt::WriteFile(At("fax.sff"), TwoPageFax());
  const std::string answer = control_.Command("ring fax 301234 60 national");
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const std::string plci = answer.substr(3);
  ASSERT_FALSE(control_.WaitEvent("answered " + plci, 20000).empty()) << server_.Log();
  ASSERT_EQ(control_.Command("b3 " + plci).substr(0, 2), "ok");
  ASSERT_EQ(control_.Command("fax " + plci + " " + At("fax.sff") + " +49 30 1234").substr(0, 2), "ok");
  // The station's document is through when the adapter logs the fax
  // connection's end; then the caller's network clears the call.
  auto through = [] { return zt::Shell("cat '" + At("lib/ZUVABOX/log/") + "'*capi*.log | grep -q 'fax info: .*pages=2'") == 0; };
  for (int waited = 0; waited < 60000 && !through(); waited += 50) usleep(50 * 1000);
  ASSERT_TRUE(through()) << server_.Log();
  ASSERT_EQ(control_.Command("hangup " + plci).substr(0, 2), "ok");
  for (int waited = 0; waited < 60000 && server_.Count(std::string("dialog ") + kRule + " finished") < 1; waited += 50)
    usleep(50 * 1000);

  const std::string pdf = FileIn(FaxIn(), ".pdf"), tiff = FileIn(FaxIn(), ".tif"), png = FileIn(FaxIn(), ".png");
  ASSERT_FALSE(pdf.empty()) << Checker("ls '" + FaxIn() + "'") << server_.Log();
  EXPECT_NE(Checker("pdfinfo '" + pdf + "'").find("Pages:           2\n"), std::string::npos);
  EXPECT_EQ(Checker("tiffinfo '" + tiff + "' >/dev/null 2>&1 && echo ok"), "ok\n");
  EXPECT_EQ(Checker("pngcheck -q '" + png + "' && echo ok"), "ok\n");
  const std::string name = pdf.substr(FaxIn().size(), pdf.size() - FaxIn().size() - 4);
  EXPECT_EQ(Sqlite("SELECT userid || '|' || phone_remote || '|' || phone_local || '|' || result || '|' || record FROM "
                   "logfile"),
            "7|0301234|60|Faxempfang (2 Seiten)|" + name);
  std::string mail;
  for (int waited = 0; waited < 30000 && (mail = FileIn(Spool(), ".out")).empty(); waited += 50) usleep(50 * 1000);
  ASSERT_FALSE(mail.empty()) << server_.Log();
  Parsed parsed = Parse(mail);
  EXPECT_EQ(parsed.subject, "Fax empfangen von 0301234 ('+49 30 1234')");
  bool withPdf = false;
  for (const std::string& part : parsed.tree) withPdf |= part == "1 application/pdf " + name + ".pdf " + Sha256(pdf);
  EXPECT_TRUE(withPdf) << ::testing::PrintToString(parsed.tree);
}

TEST_F(FaxInServer, ANumberWithoutAContactIsRefusedAtAdmission) {
  const std::string answer = control_.Command("ring fax 301234 61 national");
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const std::string plci = answer.substr(3);
  ASSERT_FALSE(control_.WaitEvent("rejected " + plci, 20000).empty()) << server_.Log();
  EXPECT_TRUE(server_.WaitLog(std::string(kRule) + ": no matching phone or fax number", 10000)) << server_.Log();
  EXPECT_EQ(server_.Count(std::string("dialog ") + kRule + " started"), 0);
}

}  // namespace
