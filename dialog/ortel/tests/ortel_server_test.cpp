// End to end: the real `zuva +r` with lindra.zba over libcapi20 against
// capisim, SQLite through unixODBC, jobs from the DMTP client, and the
// mails as the server's spooler delivered them to a loopback relay.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/profile.h"
#include "common/scramble.h"
#include "common/shm.h"
#include "db/tests/odbc_testdb.h"
#include "directory/tests/adsi_slapd.h"
#include "dialog/runtime/tests/capibox.h"
#include "dialog/runtime/tests/mailcheck.h"
#include "fax/bmppage.h"
#include "fax/pdfwrite.h"
#include "fax/tiffpages.h"
#include "server/dialog_rule.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/kdc.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using mailcheck::Checker;
using mailcheck::Parse;
using mailcheck::Parsed;
using mailcheck::Sha256;

constexpr int kFinishedBit = 0x10000000;

std::string At(const std::string& name) { return zt::Root() + "/" + name; }
std::string Db() { return At("lib/ZUVABOX/zuvabox.db"); }
std::string FaxOut() { return At("fax.out/"); }
std::string RelayDir() { return At("relay/"); }

// The database of the running test: SQLite, or the private PostgreSQL
// cluster (one for the program, started by the first test that needs it).
zt::PgCluster* g_pg = nullptr;
bool g_onPg = false;

// Runs SQL on the test's database; rows with columns joined by '|'.
std::string Sql(const std::string& sql) {
  std::string out;
  if (g_onPg)
    g_pg->Psql("fax", sql, &out);
  else
    zt::Shell("sqlite3 -cmd '.timeout 10000' '" + Db() + "' \"" + sql + "\"", &out);
  return out;
}

// Stops the cluster once the program's tests are through.
class StopCluster : public testing::Environment {
 public:
  void TearDown() override {
    delete g_pg;
    g_pg = nullptr;
  }
};
const testing::Environment* const g_stopCluster = testing::AddGlobalTestEnvironment(new StopCluster);

// The fax database on the cluster, tables emptied; false with the reason.
bool PgFaxDatabase(std::string* error) {
  if (!g_pg) {
    g_pg = new zt::PgCluster;
    if (!g_pg->Start(error) || !g_pg->CreateDatabase("fax", "zuva", "zuva-secret", error) ||
        g_pg->Psql("fax", "SET ROLE zuva;\n" + zt::ReadFile(zt::SourceDir() + "/dialog/schema/postgresql.sql"),
                   error) != 0)
      return false;
  }
  return g_pg->Psql("fax", "DELETE FROM account; DELETE FROM config; DELETE FROM config_local; "
                           "DELETE FROM ortel; DELETE FROM dunmor;", error) == 0;
}

std::vector<std::string> WaitMails(size_t count, int ms) { return mailcheck::WaitMails(RelayDir(), count, ms); }

// Two pages with stripes, as PDF or TIFF.
void Document(const std::string& path, bool pdf) {
  BmpPage pages[2];
  for (int i = 0; i < 2; i++) {
    BmpInitPage(&pages[i], 1728, 1100, BMP_WHITE);
    for (int y = 100; y < 900; y += 3 + i)
      for (int x = 200; x < 1500; ++x)
        if (x % 16 < 8) BmpRow(&pages[i], y)[x] = BMP_BLACK;
  }
  EXPECT_EQ(pdf ? PdfWritePages(path.c_str(), pages, 2) : TiffSavePages(path.c_str(), pages, 2), 1);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
}

struct Answer {
  int rc = -1;
  std::string out;
  bool Has(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
};

// The rule sections' database password, scrambled with the key of the root
// (the box's, which may be another than this program's).
void RulePasswords(const std::string& root, const std::string& rules) {
  for (const char* rule : {"script00", "script01"}) {
    if (rules.find(std::string("[") + rule + "]") == std::string::npos) continue;
    zt::RunResult r = zt::Run({zt::SelfPath(), "--zt-child=rule_password", rule, "zuva-secret"}, 30000,
                              {"ZUVA_ROOT=" + root});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
}

// The queue rule of the server on that root: "due" makes it come at the
// scheduler's next pass; "started" waits until a run has started.
bool QueueRuleNext(const std::string& root, const char* what) {
  zt::RunResult r = zt::Run({zt::SelfPath(), "--zt-child=rule_next", "ZUVABOX Faxwarteschlange", what}, 90000,
                            {"ZUVA_ROOT=" + root});
  EXPECT_EQ(r.exitCode, 0) << what << r.output;
  return r.exitCode == 0;
}

// The fax rule; login: the keys of a rule's database log-in.
std::string FaxRule(const std::string& login) {
  constexpr unsigned kRule = 0x304612 | 0x100;
  return "[script00]\r\nname=ZUVABOX Faxversand\r\nflags=" + std::to_string(kRule) +
         "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ndsn=faxdb\r\n" + login;
}
// The queue's timed rule. It comes again only after a day; tests make it
// due in the server's shared rule store.
std::string QueueRule(const std::string& login) {
  constexpr unsigned kActive = 0x100, kOdbc = 0x10, kTimed = 0x800, kInternal = 0x2000;
  return "[script01]\r\nname=ZUVABOX Faxwarteschlange\r\nflags=" +
         std::to_string(kActive | kOdbc | kTimed | kInternal) +
         "\r\nrepeat=1440\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ndsn=faxdb\r\n" + login;
}
// A controller that offers the fax protocols (T.30 in B1 to B3).
const char kFaxController[] = "b1=0x13,b2=0x13,b3=0x31";

class FaxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::Shell("rm -rf '" + FaxOut() + "' '" + RelayDir() + "' '" + At("spool") + "' '" + Db() + "' '" + At("got.sff") +
              "' '" + At("got.tif") + "'");
    zt::Shell("mkdir -p '" + At("lib/ZUVABOX") + "' '" + FaxOut() + "' '" + RelayDir() + "' '" + At("spool") + "'");
    g_onPg = Postgres();
    std::string login;
    if (g_onPg) {
      std::string error;
      ASSERT_TRUE(PgFaxDatabase(&error)) << error;
      zt::WriteOdbcConfig({g_pg->DataSource("faxdb", "fax")});
      login = "dsnuser=zuva\r\n";
    } else {
      std::string why;
      ASSERT_TRUE(capibox::CreateSqlite(Db(), &why)) << why;
      zt::WriteOdbcConfig({zt::SqliteDataSource("faxdb", Db())});
    }
    Sql("INSERT INTO account VALUES ('u1', 'Anna Alt', 'anna', 'Geheim', 'yes', 'yes', 'yes', 'yes');"
           "INSERT INTO account VALUES ('u2', 'Bert Bald', 'bert', 'pw2', 'no', 'no', 'no', 'no');"
           "INSERT INTO account VALUES ('u4', 'Carla', 'carla', 'pw4', 'yes', 'yes', 'yes', 'yes');"
           "INSERT INTO config (label, value) VALUES ('number_prefix', '0');"
           "INSERT INTO config (label, value) VALUES ('number_cc_prefix', '00');");
    ASSERT_TRUE(StartRelay());
    port_ = zt::FreeLoopbackPort();
    capibox::Setup setup;
    setup.controller = Controller();
    setup.profile = "[dmtp]\r\nport=" + std::to_string(port_) + "\r\nconntype=2\r\n"
                    "[odbc]\r\ndsn=faxdb\r\n"
                    "[spool]\r\nfax.out=" + FaxOut() + "\r\n"
                    "[smtp]\r\nonline=yes\r\nno_ssl=1\r\noutpath=" + At("spool/") +
                        "\r\nmailer=localhost:" + std::to_string(relayPort_) + "\r\nfrom=box@example.org\r\n" +
                    FaxRule(login) + Extra(login);
    if (g_onPg) setup.beforeServer = [&setup] { RulePasswords(zt::Root(), setup.profile); };
    std::string why;
    ASSERT_TRUE(box_.Start(setup, &why)) << why;
    Document(At("doc.pdf"), true);
  }
  // Further profile sections of a test; login: the keys of a rule's
  // database log-in.
  virtual std::string Extra(const std::string& /*login*/) const { return ""; }
  // capisim's controller.
  virtual std::string Controller() const { return kFaxController; }
  // The server's database is the PostgreSQL cluster's.
  virtual bool Postgres() const { return false; }
  void TearDown() override {
    box_.Stop();
    if (relay_.pid > 0) relay_.Kill(SIGKILL);
  }

  bool StartRelay() {
    relayPort_ = mailcheck::StartRelay(RelayDir(), &relay_);
    return relayPort_ > 0;
  }

  // One job through the DMTP client: version, headers "name=value".
  Answer Send(const std::string& version, const std::vector<std::string>& headers, const std::string& file) {
    std::string command = "/usr/bin/python3 '" + zt::SourceDir() + "/net/dmtp/tests/dmtpclient.py' --port " +
                          std::to_string(port_) + " --version " + version;
    for (const std::string& h : headers) command += " --header '" + h + "'";
    if (!file.empty()) command += " --file '" + file + "'";
    Answer a;
    a.rc = zt::Shell(command + " ortel.zbd", &a.out);
    return a;
  }
  bool WaitFinished(int count) const { return box_.WaitFinished("ZUVABOX Faxversand", count); }

  zt::Child relay_;
  int relayPort_ = 0;
  int port_ = 0;
  capibox::Box box_;
  zt::ServerProcess& server_ = box_.server;
  SimLineDriver& control_ = box_.control;
};

// The cases whose jobs go through the database, on SQLite and on PostgreSQL.
class FaxDb : public FaxServer, public testing::WithParamInterface<bool> {
 protected:
  bool Postgres() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Sqlite, FaxDb, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Postgres, FaxDb, testing::Values(true));

TEST_P(FaxDb, PdfIsSentFiledJournalledAndMailed) {
  // The far end answers after a moment, so that the dialling shows.
  ASSERT_EQ(control_.Command("outcome 0301234 answer 1500"), "ok");
  Answer a = Send("1.1", {"to=0301234", "from=0307777", "user=anna", "pass=geheim", "email=anna@example.de",
                          "content-type=application/pdf"},
                  At("doc.pdf"));
  EXPECT_EQ(a.rc, 0) << a.out << server_.Log();
  EXPECT_TRUE(a.Has("DMTP/1.1 101 Dialing")) << a.out;
  EXPECT_TRUE(a.Has("DMTP/1.1 103 Transmitting")) << a.out;
  EXPECT_TRUE(a.Has("DMTP/1.1 200 OK")) << a.out;
  std::vector<std::string> dialled = control_.WaitEvent("dialled", 1000);
  ASSERT_EQ(dialled.size(), 3u);
  EXPECT_EQ(dialled[2], "0301234");

  // What the far end received: two pages that a foreign decoder reads.
  ASSERT_EQ(control_.Command("faxsave " + dialled[1] + " " + At("got.sff")).substr(0, 3), "ok ");
  EXPECT_EQ(Checker("cd '" + zt::Root() + "' && sfftobmp -q -t got.sff -o got.tif && tiffinfo got.tif 2>/dev/null | "
                    "grep -c 'TIFF Directory'"),
            "2\n");

  const std::string record = Sql("SELECT record FROM ortel").substr(0, Sql("SELECT record FROM ortel").size() - 1);
  ASSERT_EQ(record.rfind("fax_", 0), 0u) << record << server_.Log();
  const std::string base = FaxOut() + record;
  EXPECT_NE(Checker("pdfinfo '" + base + ".pdf'").find("Pages:           2\n"), std::string::npos);
  EXPECT_NE(Checker("pdfinfo '" + base + ".report.pdf'").find("Pages:           1\n"), std::string::npos);
  EXPECT_EQ(Checker("tiffinfo '" + base + ".tif' 2>/dev/null | grep -c 'TIFF Directory'"), "2\n");
  EXPECT_EQ(Checker("pngcheck -q '" + base + ".png' && echo ok"), "ok\n");
  EXPECT_EQ(Sql("SELECT userid, account, phone_remote FROM ortel WHERE status IS NULL"), "u1|Anna Alt|0301234\n");

  std::vector<std::string> mails = WaitMails(1, 60000);
  ASSERT_EQ(mails.size(), 1u) << server_.Log();
  Parsed mail = Parse(mails[0]);
  EXPECT_EQ(mail.subject, "Fax versandt an 0301234");
  EXPECT_EQ(mail.to, "anna@example.de");
  std::string tree;
  for (const std::string& part : mail.tree) tree += part + "\n";
  EXPECT_NE(tree.find("application/pdf " + record + ".pdf " + Sha256(base + ".pdf")), std::string::npos) << tree;
  EXPECT_NE(tree.find("image/tiff " + record + ".tif " + Sha256(base + ".tif")), std::string::npos) << tree;
  EXPECT_NE(tree.find("application/pdf " + record + ".report.pdf " + Sha256(base + ".report.pdf")),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find("image/png"), std::string::npos) << tree;
  EXPECT_FALSE(mail.cids.empty());

  // A busy target: 602 and the failure mail.
  ASSERT_EQ(control_.Command("outcome 0301234 busy"), "ok");
  a = Send("1.1", {"to=0301234", "user=anna", "pass=Geheim", "email=anna@example.de"}, At("doc.pdf"));
  EXPECT_TRUE(a.Has("DMTP/1.1 602 Busy")) << a.out << server_.Log();
  mails = WaitMails(2, 60000);
  ASSERT_EQ(mails.size(), 2u) << server_.Log();
  EXPECT_EQ(Parse(mails[1]).subject, "Fax nicht versandt an 0301234");
  EXPECT_EQ(control_.Command("errors").substr(0, 4), "ok 0") << control_.Command("errors");
}

// The receiving station breaks off the transfer after the last page (B3
// reason 0x3314): with ignore3314 the job counts as sent, without it it
// fails with the code of its cause.
TEST_P(FaxDb, RemoteAbortAfterTheLastPage) {
  const struct {
    bool ignore;
    const char* status;
    const char* journal;  // rows; a failure that may be retried is not journalled
  } cases[] = {
      {true, "DMTP/1.1 200 OK", "1"},
      {false, "DMTP/1.1 600 Call error", "0"},
  };
  int failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Sql("DELETE FROM ortel");
    ASSERT_EQ(ProfileSetYesNo("audio", "ignore3314", c.ignore), 1);
    ASSERT_EQ(control_.Command("outcome 0301234 answer 1500"), "ok");
    control_.ClearEvents();
    Answer a;
    std::thread job([&] {
      a = Send("1.1", {"to=0301234", "user=anna", "pass=Geheim", "content-type=application/pdf"}, At("doc.pdf"));
    });
    const std::vector<std::string> dialled = control_.WaitEvent("dialled", 60000);
    if (dialled.size() == 3) {
      EXPECT_EQ(control_.Command("fax " + dialled[1] + " - reason=0x3314"), "ok 0");
    }
    job.join();
    ASSERT_EQ(dialled.size(), 3u) << server_.Log();
    EXPECT_EQ(control_.WaitEvent("fax-end " + dialled[1], 60000),
              (std::vector<std::string>{"fax-end", dialled[1], std::to_string(0x3314)}));
    EXPECT_TRUE(a.Has(c.status)) << a.out << server_.Log();
    // Both name the cause; only the one taken as sent says so.
    EXPECT_EQ(server_.Count("ZUVABOX Faxversand: fax send failed: 3314 (to 0301234)"), ++failed) << server_.Log();
    EXPECT_EQ(server_.Count("fax send failed: 3314 (to 0301234), but no retry allowed"), 1) << server_.Log();
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM ortel WHERE status IS NULL"), std::string(c.journal) + "\n");
  }
}

TEST_P(FaxDb, RefusedJobsPlaceNoCall) {
  struct {
    std::vector<std::string> headers;
    std::string status;
  } cases[] = {
      {{"to=0301234", "user=anna", "pass=falsch"}, "DMTP/1.0 401"},
      {{"to=0301234", "user=niemand", "pass=x"}, "DMTP/1.0 401"},
      {{"to=0301234", "user=bert", "pass=pw2"}, "DMTP/1.0 403"},
  };
  int finished = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.headers[1]);
    Answer a = Send("1.0", c.headers, At("doc.pdf"));
    EXPECT_NE(a.out.find(c.status), std::string::npos) << a.out << server_.Log();
    ASSERT_TRUE(WaitFinished(++finished)) << server_.Log();
  }
  EXPECT_TRUE(control_.WaitEvent("dialled", 200).empty());
}

TEST_P(FaxDb, QueueEntryQueryAndCancelOverTcp) {
  Document(At("doc.tif"), false);
  const std::vector<std::string> anna = {"to=0301234", "user=anna", "pass=Geheim", "email=anna@example.de",
                                         "job-guid=g-42"};
  auto with = [](std::vector<std::string> h, std::vector<std::string> more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  Answer a = Send("2.0", with(anna, {"x-options=38", "X-DM-Repeat-Max=2", "X-DM-Repeat-After=5"}), At("doc.tif"));
  EXPECT_TRUE(a.Has("DMTP/2.0 210 Job queued")) << a.out << server_.Log();
  const std::string file = Sql("SELECT filename FROM dunmor WHERE guid = 'g-42'");
  ASSERT_EQ(file.size(), 37u) << server_.Log();
  EXPECT_EQ(Checker("tiffinfo '" + FaxOut() + file.substr(0, 36) + ".tif' 2>/dev/null | grep -c 'TIFF Directory'"),
            "2\n");
  EXPECT_EQ(Sql("SELECT status, options, userid, repeat_max, repeat_timeout, target FROM dunmor"),
            "0|38|u1|2|5|0301234\n");

  a = Send("2.0", with(anna, {"x-options=32"}), "");
  EXPECT_TRUE(a.Has("DMTP/2.0 211 Job info")) << a.out;
  EXPECT_TRUE(a.Has("Content-Type: application/json")) << a.out;
  const size_t json = a.out.find("{\"RepeatCount\": 0, \"RepeatMax\": 2, \"DateChanged\": ");
  ASSERT_NE(json, std::string::npos) << a.out;
  const std::string body = a.out.substr(json, a.out.find('}', json) + 1 - json);
  EXPECT_TRUE(a.Has("Content-Length: " + std::to_string(body.size() + 1))) << a.out;
  EXPECT_NE(body.find("\"Status\": 210"), std::string::npos) << body;

  // Another account may neither read nor cancel it; nothing changes, no mail.
  const std::string row = Sql("SELECT * FROM dunmor");
  for (const char* options : {"x-options=32", "x-options=548"}) {
    a = Send("2.0", {"to=0301234", "user=carla", "pass=pw4", "email=carla@example.de", "job-guid=g-42", options}, "");
    EXPECT_TRUE(a.Has("DMTP/2.0 403 Forbidden")) << a.out;
  }
  EXPECT_EQ(Sql("SELECT * FROM dunmor"), row);

  // The owner's cancel: 211 with the cancelled state and the failure mail.
  a = Send("2.0", with(anna, {"x-options=548"}), "");
  EXPECT_TRUE(a.Has("DMTP/2.0 211 Job info")) << a.out << server_.Log();
  EXPECT_NE(a.out.find("\"Status\": 201}"), std::string::npos) << a.out;
  std::vector<std::string> mails = WaitMails(1, 60000);
  ASSERT_EQ(mails.size(), 1u) << server_.Log();
  Parsed mail = Parse(mails[0]);
  EXPECT_EQ(mail.to, "anna@example.de");
  EXPECT_EQ(mail.subject.rfind("Fax nicht versandt an 0301234", 0), 0u) << mail.subject;
  EXPECT_TRUE(control_.WaitEvent("dialled", 200).empty());
}

// Two distinct free loopback ports.
std::pair<int, int> TwoPorts() {
  const int a = zt::FreeLoopbackPort();
  int b = a;
  while (b == a) b = zt::FreeLoopbackPort();
  return {a, b};
}

// Mails to fax through the server's SMTP server and the real fax module.
class FaxMail : public FaxServer {
 protected:
  std::string Extra(const std::string&) const override {
    return "[smtpd]\r\nonline=yes\r\nport=" + std::to_string(ports_.first) +
           "\r\nsslport=" + std::to_string(ports_.second) + "\r\n";
  }
  std::pair<int, int> ports_ = TwoPorts();
};

TEST_F(FaxMail, MailIsQueuedOnceUnderItsGuid) {
  // A mail job carries the first 15 hex digits of the password's MD5; the
  // account holds them in capitals, which the module compares without case.
  std::string digest = Checker("printf %s Mail-Pw7 | md5sum | cut -c1-15 | tr a-f A-F");
  ASSERT_EQ(digest.size(), 16u);
  digest.pop_back();
  Sql("INSERT INTO account VALUES ('u5', 'Mara Mail', 'mara', '" + digest + "', 'yes', 'yes', 'yes', 'yes');");
  const std::string swaks = "swaks --server 127.0.0.1 --port " + std::to_string(ports_.first) +
                            " --auth LOGIN --auth-user mara --from mara@example.test --to 0301234@fax.test"
                            " --header 'Message-Id: <brief-1@example.test>' --attach-type application/pdf --attach '@" +
                            At("doc.pdf") + "' --timeout 60 --auth-password ";
  const struct {
    const char* password;
    const char* reply;  // to the data, the last before QUIT
    const char* rows;
  } cases[] = {
      {"Mail-Pw8", "<** 530 .", "0\n"},
      {"Mail-Pw7", "<-  250 Requested mail action okay, completed.", "1\n"},
      // the same mail again meets its row (211), and is not queued twice
      {"Mail-Pw7", "<-  250 Requested mail action okay, completed.", "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::string out;
    zt::Shell(swaks + c.password + " 2>&1", &out);
    EXPECT_NE(out.find(std::string(c.reply) + "\n -> QUIT"), std::string::npos) << out << server_.Log();
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM dunmor"), c.rows);
  }
  EXPECT_EQ(Sql("SELECT target, status, userid, length(guid) > 30 FROM dunmor"), "0301234|0|u5|1\n");
  EXPECT_EQ(Checker("cd '" + FaxOut() + "' && for f in *.pdf; do pdfinfo \"$f\" >/dev/null && echo ok; done"),
            "ok\n");
  EXPECT_TRUE(control_.WaitEvent("dialled", 200).empty());
}

// DMTP/2.0 over the HTTP server API to the real fax module.
class FaxHttp : public FaxServer {
 protected:
  std::string Extra(const std::string&) const override {
    return "[dmtp2]\r\nport=" + std::to_string(ports_.first) + "\r\nsslport=" + std::to_string(ports_.second) +
           "\r\n";
  }
  std::pair<int, int> ports_ = TwoPorts();
};

TEST_F(FaxHttp, OnlyASeededAccountQueues) {
  Document(At("doc.tif"), false);
  const std::string curl = "curl -s -i --max-time 60 --data-binary '@" + At("doc.tif") +
                           "' -H 'X-DM-Auth: 1' -H 'X-DM-To: 0301234' http://127.0.0.1:" +
                           std::to_string(ports_.first) + "/ortel.zbd ";
  const struct {
    const char* guid;
    std::string headers;
    const char* status;
    const char* rows;  // of this GUID
  } cases[] = {
      {"h-1", "-H 'X-DM-User: anna' -H 'X-DM-Pass: Geheim' -H 'X-DM-Options: 32'", "HTTP/1.1 210 ", "1\n"},
      {"h-2", "-H 'X-DM-User: anna' -H 'X-DM-Pass: falsch' -H 'X-DM-Options: 32'", "HTTP/1.1 401 ", "0\n"},
      // a client cannot have the module log it in by user id alone
      {"h-3", "-H 'X-DM-User: u1' -H 'X-DM-Pass: x' -H 'X-DM-Options: 288'", "HTTP/1.1 401 ", "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid);
    std::string out;
    zt::Shell(curl + c.headers + " -H 'X-DM-Job-GUID: " + c.guid + "'", &out);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out << server_.Log();
    EXPECT_EQ(Sql(std::string("SELECT COUNT(*) FROM dunmor WHERE guid = '") + c.guid + "'"), c.rows);
  }
  EXPECT_EQ(Sql("SELECT userid, status FROM dunmor"), "u1|0\n");
}

// DMTP/2.0 jobs with a Windows login: a KDC of the test's own (users
// u1001 and u2002, the server's key for HTTP/localhost) and a slapd behind
// the server's directory mirror that holds u1001 only. The fax module logs
// a job in by the SID that came with its login (boolUseAD).
class FaxWindowsLogin : public FaxServer {
 protected:
  void SetUp() override {
    const std::string root = zt::Root();
    std::string error;
    ASSERT_TRUE(kdc_.Start(root + "/kdc", &error)) << error;
    for (const char* user : {"u1001", "u2002"}) {
      ASSERT_TRUE(kdc_.AddPrincipal(user, std::string("Pw-") + user, &error)) << error;
      ASSERT_TRUE(kdc_.Kinit(user, std::string("Pw-") + user, Cache(user), &error)) << error;
    }
    ASSERT_TRUE(kdc_.AddPrincipal("HTTP/localhost", "", &error)) << error;
    ASSERT_TRUE(kdc_.Keytab("HTTP/localhost", root + "/kdc/http.keytab", &error)) << error;
    ASSERT_TRUE(slapd_.Start(root + "/slapd", zt::Slapd::User("Anna Alt", 1001, 512), &error)) << error;
    FaxServer::SetUp();
  }
  std::string Extra(const std::string&) const override {
    return "[dmtp2]\r\nport=" + std::to_string(ports_.first) + "\r\nsslport=" + std::to_string(ports_.second) +
           "\r\n[http]\r\nkeytab=" + zt::Root() + "/kdc/http.keytab\r\n"
           "[ad00]\r\nenabled=yes\r\nhost=127.0.0.1\r\nport=" + std::to_string(slapd_.port()) +
           "\r\nfilter=(objectClass=user)\r\n";
  }
  static std::string Cache(const std::string& user) { return zt::Root() + "/kdc/" + user + ".cc"; }
  // A queued fax job over DMTP/2.0 whose client logs in with the user's
  // ticket (after the server's 401); the final status line.
  std::string Job(const std::string& user, const std::string& guid) {
    std::string out;
    zt::Shell("KRB5CCNAME='FILE:" + Cache(user) + "' curl -s -i --max-time 60 --negotiate -u : --data-binary '@" +
                  At("doc.tif") + "' -H 'X-DM-Auth: 2' -H 'X-DM-To: 0301234' -H 'X-DM-Options: 32' "
                  "-H 'X-DM-Job-GUID: " + guid + "' http://localhost:" + std::to_string(ports_.first) + "/ortel.zbd",
              &out, 70000);
    const size_t last = out.rfind("HTTP/1.1 ");
    return last == std::string::npos ? out : out.substr(last, 12);
  }
  zt::Kdc kdc_;
  zt::Slapd slapd_;
  std::pair<int, int> ports_ = TwoPorts();
};

TEST_F(FaxWindowsLogin, AMirroredAccountQueuesUnderItsSid) {
  Document(At("doc.tif"), false);
  Sql("INSERT INTO config (label, value) VALUES ('boolUseAD', 'yes');");
  // until the mirror holds Anna, her login brings no SID
  int tries = 0;
  std::string anna;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((anna = Job("u1001", "iwa-" + std::to_string(++tries))) == "HTTP/1.1 401" &&
         std::chrono::steady_clock::now() < end)
    usleep(500 * 1000);
  ASSERT_EQ(anna, "HTTP/1.1 210") << server_.Log();
  // known to the realm, not to the mirror: no SID, no log-in
  EXPECT_EQ(Job("u2002", "iwa-bernd"), "HTTP/1.1 401");
  EXPECT_NE(server_.Log().find("windows authentication failed"), std::string::npos);
  // the queue keeps the log-in for the job's later runs
  EXPECT_EQ(Sql("SELECT auth_type, userid, account, guid FROM dunmor"),
            "2|S-1-5-21-1-2-3-1001|u1001|iwa-" + std::to_string(tries) + "\n");
  EXPECT_TRUE(control_.WaitEvent("dialled", 200).empty());
}

// Password guessing against every job service of one server: DMTP, the
// call-back orders over DMTP, DMTP/2.0 and SMTP AUTH, with [login]
// maxDelay 2 s.
class FaxLogin : public FaxServer {
 protected:
  std::string Extra(const std::string& login) const override {
    constexpr unsigned kRiben = 0x100 | 0x10061B;
    return "[smtpd]\r\nonline=yes\r\nport=" + std::to_string(smtp_.first) +
           "\r\nsslport=" + std::to_string(smtp_.second) + "\r\n"
           "[dmtp2]\r\nport=" + std::to_string(dmtp2_.first) + "\r\nsslport=" + std::to_string(dmtp2_.second) +
           "\r\n[login]\r\nmaxDelay=2\r\n"
           "[script01]\r\nname=ZUVABOX Riben\r\nflags=" + std::to_string(kRiben) +
           "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ndsn=faxdb\r\n" + login;
  }
  struct Result {
    std::string kind, source;
    int status = -1, ms = -1;
  };
  // All attempts at once (kind,source,user,password,target each).
  std::vector<Result> Flood(const std::vector<std::string>& attempts) {
    std::string command = "/usr/bin/python3 '" + zt::SourceDir() + "/dialog/ortel/tests/loginflood.py' --dmtp " +
                          std::to_string(port_) + " --dmtp2 " + std::to_string(dmtp2_.first) + " --smtp " +
                          std::to_string(smtp_.first) + " --pdf '" + At("doc.pdf") + "'";
    for (const std::string& a : attempts) command += " '" + a + "'";
    std::string out;
    EXPECT_EQ(zt::Shell(command + " 2>&1", &out), 0) << out;
    std::vector<Result> results;
    std::istringstream lines(out);
    for (Result r; lines >> r.kind >> r.source >> r.status >> r.ms;) results.push_back(r);
    EXPECT_EQ(results.size(), attempts.size()) << out;
    return results;
  }
  std::pair<int, int> smtp_ = TwoPorts(), dmtp2_ = TwoPorts();
};

// 16 connections from 127.0.0.1 guess at once over all four services, with
// one right password among them: the wrong ones are answered one after
// another, no faster than the delays after the third failure allow (1 s,
// then 2 s each), counted across connections and services, and the right
// one neither clears the count nor comes through without its turn. Right
// passwords from 127.0.0.2 are served meanwhile without waiting, over
// DMTP/2.0 too, whose jobs from 127.0.0.1 wait their turns meanwhile.
TEST_F(FaxLogin, GuessesAreSlowedAcrossConnectionsAndServices) {
  // SMTP AUTH carries the first 15 hex digits of the password's MD5.
  std::string digest = Checker("printf %s Mail-Pw7 | md5sum | cut -c1-15");
  ASSERT_EQ(digest.size(), 16u);
  digest.pop_back();
  Sql("INSERT INTO account VALUES ('u5', 'Mara Mail', 'mara', '" + digest + "', 'yes', 'yes', 'yes', 'yes');");

  std::vector<std::string> guesses;
  for (int i = 0; i < 4; i++) {
    guesses.push_back("dmtp,127.0.0.1,anna,falsch" + std::to_string(i) + ",0301234");
    guesses.push_back("riben,127.0.0.1,anna,falsch" + std::to_string(i) + ",0302222");
    guesses.push_back("smtp,127.0.0.1,mara,Mail-Pw" + std::to_string(i) + ",0301234");
    if (i < 3) guesses.push_back("dmtp2,127.0.0.1,anna,falsch" + std::to_string(i) + ",0301234");
  }
  guesses.insert(guesses.begin() + 8, "dmtp2,127.0.0.1,anna,Geheim,0301234");
  ASSERT_EQ(guesses.size(), 16u);

  std::atomic<bool> flooding{true};
  std::vector<Result> flood;
  std::thread guesser([&] {
    flood = Flood(guesses);
    flooding = false;
  });
  const std::string delayed = "login: 127.0.0.1: log-in attempts delayed after 3 failures";
  const bool sawDelay = server_.WaitLog(delayed, 60000);
  std::vector<Result> other;
  if (sawDelay) {
    // bert may not dial 0170: his order is refused after the log-in.
    other = Flood({"dmtp,127.0.0.2,anna,Geheim,0301234", "smtp,127.0.0.2,mara,Mail-Pw7,0301234",
                   "riben,127.0.0.2,bert,pw2,01701234567", "dmtp2,127.0.0.2,anna,GEHEIM,0301234"});
    EXPECT_TRUE(flooding) << "the guesses were through before the other address was served";
  }
  guesser.join();
  ASSERT_TRUE(sawDelay) << server_.Log();

  const std::map<std::string, int> refused = {{"dmtp", 401}, {"dmtp2", 401}, {"smtp", 530}, {"riben", 403}};
  const std::map<std::string, int> served = {{"dmtp", 210}, {"dmtp2", 210}, {"smtp", 250}, {"riben", 403}};
  std::vector<int> wrongTimes;
  for (size_t i = 0; i < flood.size(); i++) {
    const bool right = i == 8;
    SCOPED_TRACE(guesses[i]);
    EXPECT_EQ(flood[i].status, (right ? served : refused).at(flood[i].kind));
    if (!right) wrongTimes.push_back(flood[i].ms);
  }
  std::sort(wrongTimes.begin(), wrongTimes.end());
  // The k-th wrong answer (from 1) waits for the delays after failures 3 to
  // k-1: 1 s, then 2 s each.
  for (size_t k = 4; k <= wrongTimes.size(); k++)
    EXPECT_GE(wrongTimes[k - 1], 1000 + 2000 * static_cast<int>(k - 4)) << "wrong answer " << k << "\n"
                                                                        << server_.Log();
  for (const Result& r : other) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(r.status, served.at(r.kind));
    // The guesses take more than 20 s; a job of another address waits for
    // none of it (the bound leaves room for a fax job on a loaded machine).
    EXPECT_LT(r.ms, 15000);
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM logfile WHERE result='Riben: Zielnummer nicht erlaubt'"), "1\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM logfile WHERE result='Riben: Passwort falsch'"), "4\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM dunmor"), "4\n");  // the three right jobs of 127.0.0.2 and the one of 127.0.0.1
  EXPECT_EQ(server_.Count(delayed), 1);
  EXPECT_EQ(server_.Count("login: 127.0.0.2:"), 0);
  EXPECT_TRUE(control_.WaitEvent("dialled", 200).empty());
}

// The queue's timed rule beside the fax module. It comes again only after a
// day; the test has it run by restarting dialog handling with the rule made
// due in the server's shared rule store.
class FaxQueueRun : public FaxDb {
 protected:
  std::string Extra(const std::string& login) const override { return QueueRule(login); }
  // One run of the queue, the first after dialog handling started.
  void Run() {
    ASSERT_NE(server_.Command(PROCINFO_CMD_STOP_DIALOGS) & PROCINFO_DONE, 0u);
    ASSERT_TRUE(box_.WaitCount("dialog module stopped", ++stops_)) << server_.Log();
    EXPECT_TRUE(QueueRuleNext(zt::Root(), "due"));
    ASSERT_NE(server_.Command(PROCINFO_CMD_START_DIALOGS) & PROCINFO_DONE, 0u);
    EXPECT_TRUE(QueueRuleNext(zt::Root(), "started")) << server_.Log();
  }
  // The row once the fax module has written the run's outcome.
  std::string WaitRow(const std::string& guid, const std::string& row) {
    const std::string sql = "SELECT status, repeat_count FROM dunmor WHERE guid = '" + guid + "'";
    std::string now = Sql(sql);
    for (int waited = 0; waited < 60000 && now != row; waited += 50) {
      usleep(50 * 1000);
      now = Sql(sql);
    }
    return now;
  }
  int stops_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Sqlite, FaxQueueRun, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Postgres, FaxQueueRun, testing::Values(true));

TEST_P(FaxQueueRun, RetriesUntilRepeatMaxThenSendsALeftRow) {
  Document(At("doc.tif"), false);
  const std::vector<std::string> job = {"to=0301234", "user=anna", "pass=Geheim", "email=anna@example.de",
                                        "x-options=38", "X-DM-Repeat-Max=2", "X-DM-Repeat-After=0"};
  auto with = [&job](const std::string& guid) {
    std::vector<std::string> h = job;
    h.push_back("job-guid=" + guid);
    return h;
  };
  Answer a = Send("2.0", with("q-1"), At("doc.tif"));
  ASSERT_TRUE(a.Has("DMTP/2.0 210 Job queued")) << a.out << server_.Log();

  constexpr int kFinished = 0x10000000;
  const struct {
    const char* outcome;
    std::string row;  // status and attempts after the run
  } runs[] = {
      // no free line is no attempt, and due again at once
      {"outcome 0301234 refuse 0 0x34A2", "601|0\n"},
      {"outcome 0301234 noanswer 0", "603|1\n"},
      {"outcome 0301234 noanswer 0", "603|" + std::to_string(kFinished | 2) + "\n"},
  };
  control_.ClearEvents();
  for (const auto& r : runs) {
    SCOPED_TRACE(r.row);
    ASSERT_EQ(control_.Command(r.outcome), "ok");
    Run();
    EXPECT_EQ(WaitRow("q-1", r.row), r.row) << server_.Log();
  }
  // Two calls; a finished job is not dialled again.
  EXPECT_EQ(control_.WaitEvent("dialled", 1000).size(), 3u);
  EXPECT_EQ(control_.WaitEvent("dialled", 1000).size(), 3u);
  Run();
  EXPECT_TRUE(control_.WaitEvent("dialled", 500).empty());

  // Only the failure mail of the last attempt says it was the last.
  int last = 0;
  for (int waited = 0; waited < 60000 && last == 0; waited += 500) {
    for (const std::string& mail : WaitMails(1, 500)) {
      bool says = false;  // in any of its alternatives
      for (const auto& [type, text] : Parse(mail).text)
        says = says || text.find(" Dies war der letzte Versandversuch.") != std::string::npos;
      last += says;
    }
  }
  EXPECT_EQ(last, 1) << server_.Log();

  // A row a stopped server left at 105 is sent after the next start.
  a = Send("2.0", with("q-2"), At("doc.tif"));
  ASSERT_TRUE(a.Has("DMTP/2.0 210 Job queued")) << a.out << server_.Log();
  Sql("UPDATE dunmor SET status = 105 WHERE guid = 'q-2'");
  ASSERT_EQ(control_.Command("outcome 0301234 answer 0"), "ok");
  Run();
  EXPECT_EQ(control_.WaitEvent("dialled", 60000).size(), 3u);
  const std::string sent = "200|" + std::to_string(kFinished | 1) + "\n";
  EXPECT_EQ(WaitRow("q-2", sent), sent) << server_.Log();
}

// A queued job without a repeat count whose run finds no free line: no
// attempt is counted, the job is not finished and nobody gets a failure
// mail; the next run sends it.
TEST_P(FaxQueueRun, ABusyLineNeitherFinishesNorMailsAJob) {
  Document(At("doc.tif"), false);
  Answer a = Send("2.0", {"to=0301234", "user=anna", "pass=Geheim", "email=anna@example.de", "x-options=38",
                          "job-guid=b-1"},
                  At("doc.tif"));
  ASSERT_TRUE(a.Has("DMTP/2.0 210 Job queued")) << a.out << server_.Log();
  ASSERT_EQ(control_.Command("outcome 0301234 refuse 0 0x34A2"), "ok");
  Run();
  EXPECT_EQ(WaitRow("b-1", "601|0\n"), "601|0\n") << server_.Log();
  ASSERT_EQ(control_.Command("outcome 0301234 answer 0"), "ok");
  Run();
  const std::string sent = "200|" + std::to_string(kFinishedBit | 1) + "\n";
  EXPECT_EQ(WaitRow("b-1", sent), sent) << server_.Log();
  // The sent report only: a failure mail of the busy run would have been
  // spooled before it.
  ASSERT_EQ(WaitMails(1, 60000).size(), 1u);
  EXPECT_EQ(WaitMails(2, 2000).size(), 1u);
}

// Twenty jobs queued without a repeat count on a line of 1, 2 or 30 B
// channels: every run hands over no more jobs than there are free lines,
// no job is finished by a busy result, each is dialled once and sent, and
// the only mails are the twenty sent reports.
class FaxQueueLines : public FaxServer, public testing::WithParamInterface<int> {
 protected:
  std::string Extra(const std::string& login) const override { return QueueRule(login); }
  std::string Controller() const override { return std::string(kFaxController) + ",channels=" + std::to_string(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Channels, FaxQueueLines, testing::Values(1, 2, 30));

TEST_P(FaxQueueLines, EveryJobIsSentAndNoRunHandsOverMoreThanTheFreeLines) {
  const int lines = GetParam();
  constexpr int kJobs = 20;
  Document(At("doc.tif"), false);
  for (int i = 0; i < kJobs; i++) {
    Answer a = Send("2.0", {"to=0301234", "user=anna", "pass=Geheim", "email=anna@example.de", "x-options=38",
                            "job-guid=j-" + std::to_string(i)},
                    At("doc.tif"));
    ASSERT_TRUE(a.Has("DMTP/2.0 210 Job queued")) << a.out << server_.Log();
  }
  // The far end answers a little later, so that calls overlap.
  ASSERT_EQ(control_.Command("outcome 0301234 answer 300"), "ok");
  // The queue's line per run: "<rule>: <n> job(s) handed over".
  auto handedPerRun = [&] {
    std::vector<int> runs;
    const std::string log = server_.Log(), tag = "ZUVABOX Faxwarteschlange: ";
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at + tag.size(), end - at - tag.size());
      if (line.find(" job(s) handed over") != std::string::npos) runs.push_back(atoi(line.c_str()));
    }
    return runs;
  };
  const std::string sentSql = "SELECT COUNT(*) FROM dunmor WHERE status = 200 AND repeat_count = " +
                              std::to_string(kFinishedBit | 1);
  size_t runs = 0;
  for (; runs < 200 && Sql(sentSql) != std::to_string(kJobs) + "\n"; runs++) {
    EXPECT_TRUE(QueueRuleNext(zt::Root(), "due"));
    EXPECT_TRUE(QueueRuleNext(zt::Root(), "started"));
    for (int waited = 0; waited < 60000 && handedPerRun().size() <= runs; waited += 50) usleep(50 * 1000);
    ASSERT_GT(handedPerRun().size(), runs) << server_.Log();
    // No job may be finished other than sent.
    ASSERT_EQ(Sql("SELECT COUNT(*) FROM dunmor WHERE repeat_count >= " + std::to_string(kFinishedBit) +
                  " AND status <> 200"),
              "0\n")
        << Sql("SELECT guid, status, repeat_count FROM dunmor") << server_.Log();
  }
  int most = 0;
  for (int handed : handedPerRun()) {
    EXPECT_LE(handed, lines);
    most = std::max(most, handed);
  }
  EXPECT_EQ(Sql(sentSql), std::to_string(kJobs) + "\n") << Sql("SELECT guid, status, repeat_count FROM dunmor");
  EXPECT_GE(most, 1);
  fprintf(stderr, "%d line(s): %d jobs sent in %zu runs, at most %d per run\n", lines, kJobs, runs, most);
  int dialled = 0;
  while (!control_.WaitEvent("dialled", 2000).empty()) dialled++;
  EXPECT_EQ(dialled, kJobs);
  EXPECT_EQ(WaitMails(kJobs, 60000).size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(WaitMails(kJobs + 1, 2000).size(), static_cast<size_t>(kJobs));
}

// Helpers run as this program on another server's root (ZUVA_ROOT), whose
// shared memory and key file are that root's.
// rule_next <rule name> due|started: the timed rule comes at the
// scheduler's next pass; or wait until a run has started (the run sets the
// next start).
ZT_CHILD(rule_next) {
  CHILD_CHECK(argc == 2);
  ShmSection section{};
  CHILD_CHECK(ShmOpen(&section, "shared_dialog_info", sizeof(DialogRuleStore)));
  auto* store = static_cast<DialogRuleStore*>(section.view);
  DialogRule* rule = nullptr;
  for (int i = 0; i < store->count && !rule; i++)
    if (std::string(store->rules[i].name) == argv[0]) rule = &store->rules[i];
  CHILD_CHECK(rule);
  std::atomic_ref<int32_t> next(rule->nextStart);
  if (std::string(argv[1]) == "due") next.store(0);
  for (int waited = 0; waited < 60000 && next.load() == 0 && std::string(argv[1]) == "started"; waited += 50)
    usleep(50 * 1000);
  const bool started = next.load() != 0;
  ShmClose(&section);
  CHILD_CHECK(std::string(argv[1]) == "due" || started);
  return 0;
}
// rule_password <section> <password>: the rule's database password, scrambled.
ZT_CHILD(rule_password) {
  CHILD_CHECK(argc == 2);
  char key[ZUVA_MAX_PATH];
  CHILD_CHECK(ScrambleKeyFilePath(key, sizeof key));
  ScrambleCreateKeyFile(key);
  CHILD_CHECK(ProfileSetPassword(argv[0], "dsnpass", argv[1]) == 1);
  return 0;
}

// Two servers, each on its own root with its own capisim, share the fax
// queue on one PostgreSQL database and the folder of the queued documents.
// Jobs queued at one of them after both started, handed over by both queue
// rules at once, are each dialled exactly once in all and end sent.
TEST(FaxQueueTwoServers, EachJobIsDialledOnce) {
  std::string error;
  ASSERT_TRUE(PgFaxDatabase(&error)) << error;
  g_onPg = true;
  Sql("INSERT INTO account VALUES ('u1', 'Anna Alt', 'anna', 'Geheim', 'yes', 'yes', 'yes', 'yes');"
         "INSERT INTO config (label, value) VALUES ('number_prefix', '0');"
         "INSERT INTO config (label, value) VALUES ('number_cc_prefix', '00');");
  const std::string shared = At("shared.fax.out/");
  ASSERT_EQ(zt::Shell("rm -rf '" + shared + "' && mkdir -p '" + shared + "'"), 0);
  Document(At("doc.tif"), false);
  capibox::Box boxes[2];
  int dmtpPorts[2];
  for (int i = 0; i < 2; i++) {
    capibox::Box& b = boxes[i];
    b.root = At(i ? "box-b" : "box-a");
    ASSERT_EQ(zt::Shell("rm -rf '" + b.root + "'"), 0);
    // Each server's connections carry its name, so the database tells them apart.
    zt::OdbcDataSource source = g_pg->DataSource("faxdb", "fax");
    source.attributes.push_back({"ConnSettings", "SET application_name = 'box" + std::to_string(i) + "'"});
    zt::WriteOdbcConfig({source}, b.root);
    dmtpPorts[i] = zt::FreeLoopbackPort();
    capibox::Setup setup;
    setup.controller = std::string("channels=4,") + kFaxController;
    setup.profile = "[dmtp]\r\nport=" + std::to_string(dmtpPorts[i]) + "\r\nconntype=2\r\n"
                    "[odbc]\r\ndsn=faxdb\r\n"
                    "[spool]\r\nfax.out=" + shared + "\r\n" +
                    FaxRule("dsnuser=zuva\r\n") + QueueRule("dsnuser=zuva\r\n");
    setup.beforeServer = [&setup, &b] { RulePasswords(b.root, setup.profile); };
    std::string why;
    ASSERT_TRUE(b.Start(setup, &why)) << why;
  }
  // The queues' first runs, on the empty queue: the jobs come after both.
  auto rules = [&](const char* what) {
    for (capibox::Box& b : boxes) QueueRuleNext(b.root, what);
  };
  rules("started");

  const std::vector<std::string> targets = {"0301001", "0301002", "0301003"};
  for (const std::string& target : targets) {
    for (capibox::Box& b : boxes) ASSERT_EQ(b.control.Command("outcome " + target + " answer 0"), "ok");
    std::string out;
    zt::Shell("/usr/bin/python3 '" + zt::SourceDir() + "/net/dmtp/tests/dmtpclient.py' --port " +
                  std::to_string(dmtpPorts[0]) + " --version 2.0 --header to=" + target +
                  " --header user=anna --header pass=Geheim --header x-options=32 --header X-DM-Repeat-Max=1"
                  " --header job-guid=two-" + target + " --file '" + At("doc.tif") + "' ortel.zbd",
              &out);
    ASSERT_NE(out.find("DMTP/2.0 210 Job queued\n"), std::string::npos) << out << boxes[0].server.Log();
  }

  // Both queue rules come while a transaction holds the table against
  // writes: each server reads every job as due and hands it to its fax
  // module, whose claim waits. Once a claim of each server waits, the lock
  // goes: every job then meets two claims. (The holder gives up after 45 s,
  // within psql's time limit.)
  constexpr int kClaims = 2;  // servers with a waiting claim
  const std::string waiting =
      "(SELECT count(DISTINCT application_name) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
      "query LIKE 'WITH claim%' AND application_name LIKE 'box_')";
  std::string seen;
  std::thread holder([&] {
    g_pg->Psql("fax",
               "BEGIN; LOCK TABLE dunmor IN SHARE MODE;"
               "DO $$ BEGIN FOR i IN 1..900 LOOP PERFORM pg_stat_clear_snapshot(); EXIT WHEN " + waiting +
                   " >= " + std::to_string(kClaims) + "; PERFORM pg_sleep(0.05); END LOOP; END $$;"
                   "SELECT " + waiting + "; COMMIT;",
               &seen);
  });
  bool locked = false;
  for (int waited = 0; waited < 60000 && !locked; waited += 50) {
    locked = Sql("SELECT count(*) FROM pg_locks WHERE relation = 'dunmor'::regclass AND mode = 'ShareLock' "
                    "AND granted") == "1\n";
    if (!locked) usleep(50 * 1000);
  }
  EXPECT_TRUE(locked);
  rules("due");
  rules("started");
  holder.join();
  EXPECT_EQ(seen, std::to_string(kClaims) + "\n") << boxes[0].server.Log() << boxes[1].server.Log();

  const std::string sent = "200|" + std::to_string(kFinishedBit | 1);
  std::string rows;
  for (int waited = 0; waited < 120000; waited += 100) {
    rows = Sql("SELECT target, status, repeat_count FROM dunmor ORDER BY target");
    if (rows == "0301001|" + sent + "\n0301002|" + sent + "\n0301003|" + sent + "\n") break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(rows, "0301001|" + sent + "\n0301002|" + sent + "\n0301003|" + sent + "\n")
      << boxes[0].server.Log() << boxes[1].server.Log();

  // Each job: one claim lost, one sent.
  for (const std::string& target : targets) {
    int lost = 0;
    for (capibox::Box& b : boxes) lost += b.server.Count("job two-" + target + " is taken or finished");
    EXPECT_EQ(lost, 1) << target;
  }
  // Every CONNECT_REQ of both controllers: one per job.
  std::map<std::string, int> calls;
  for (capibox::Box& b : boxes)
    for (std::vector<std::string> e; !(e = b.control.WaitEvent("dialled", 500)).empty();)
      if (e.size() == 3) calls[e[2]]++;
  EXPECT_EQ(calls, (std::map<std::string, int>{{"0301001", 1}, {"0301002", 1}, {"0301003", 1}}));

  for (capibox::Box& b : boxes) b.Stop();
  g_onPg = false;
}

// `make run` as a person uses it: setup-root and start-server on a new root
// take a PDF from the DMTP client with the demo account, whose password the
// set-up drew and wrote beside the profile.
TEST(FaxRun, DemoAccountSendsAPdf) {
  capibox::MakeRun run;
  std::string why;
  ASSERT_TRUE(run.Start(&why)) << why;
  const std::string root = run.root;
  // The DMTP port the run's profile was given.
  const std::string profile = zt::ReadFile(root + "/lib/ZUVABOX/zuva.zbp");
  const size_t section = profile.find("[dmtp]");
  ASSERT_NE(section, std::string::npos) << profile;
  const int dmtpPort = atoi(profile.c_str() + profile.find("\nport=", section) + 6);
  ASSERT_GT(dmtpPort, 0) << profile;
  const std::string account = zt::ReadFile(root + "/lib/ZUVABOX/demo-account.txt");
  const size_t at = account.find("pass=");
  ASSERT_NE(at, std::string::npos) << account;
  const std::string pass = account.substr(at + 5, account.find('\n', at) - at - 5);
  EXPECT_EQ(pass.size(), 12u);
  Document(root + "/brief.pdf", true);

  std::string out;
  EXPECT_EQ(zt::Shell("/usr/bin/python3 '" + zt::SourceDir() + "/net/dmtp/tests/dmtpclient.py' --port " +
                          std::to_string(dmtpPort) + " --to 0301234 --header user=demo --header pass=" + pass +
                          " --file '" + root + "/brief.pdf' --content-type application/pdf ortel.zbd",
                      &out),
            0)
      << out << run.Log();
  EXPECT_NE(out.find("DMTP/1.1 200 OK\n"), std::string::npos) << out;
  std::string rows;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + root + "/lib/ZUVABOX/zuvabox.db' 'SELECT userid, record FROM ortel'",
            &rows);
  ASSERT_EQ(rows.rfind("demo|fax_", 0), 0u) << rows;
  const std::string record = rows.substr(5, rows.size() - 6);
  EXPECT_NE(Checker("pdfinfo '" + root + "/spool/fax.out/" + record + ".pdf'").find("Pages:           2\n"),
            std::string::npos);
}

}  // namespace
