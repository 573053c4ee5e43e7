// The fax-sending module in process, through a dialog context whose slots
// are the server's (its runtime, ODBC layer, fax pipeline and mail spool),
// on SQLite and on PostgreSQL. The one slot put in by the test is the fax
// call itself: a line that plays a list of outcomes and fails the test when
// a call comes that the list does not expect. Sends over a real line are
// the end-to-end test's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/profile.h"
#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "dialog/ortel/ortel.h"
#include "dialog/runtime/tests/mailcheck.h"
#include "fax/bmppage.h"
#include "fax/faxpipeline.h"
#include "fax/tiffpages.h"
#include "net/mail.h"
#include "server/dialoglist.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

using mailcheck::Parse;
using mailcheck::Parsed;

const char kUser[] = "zuva";
const char kPass[] = "zuva-secret";
// The clock every test sees. With it fixed, the next try of a queued job can be compared to the
// second, such as kNow + 300 after a wait of five minutes.
constexpr int32_t kNow = 1700000000;
constexpr uint32_t kFinished = 0x10000000;

// Created in Databases::SetUp and deleted in its TearDown. Outside uses it whenever the backend is
// PostgreSQL.
zt::PgCluster* g_pg = nullptr;

std::string At(const std::string& name) { return zt::Root() + "/" + name; }
std::string SqlitePath() { return At("lib/ZUVABOX/zuvabox.db"); }
std::string Schema(const char* name) { return zt::SourceDir() + "/dialog/schema/" + name; }
std::string FaxOut() { return At("fax.out/"); }
std::string Spool() { return At("spool/"); }
std::string LogText() { return zt::ReadFile(At("lib/ZUVABOX/log/ortel_test.log")); }

// Stands in for the module's pause through OrtelSetPause, so a run that pauses goes straight on.
void NoPause(DialogContext*, int) {}
int32_t TestNow() { return kNow; }

// Runs once for the whole program, before the first test and after the last. Both databases
// therefore outlive the single test, which is why FaxModule::SetUp has to empty the tables itself.
class Databases : public testing::Environment {
 public:
  void SetUp() override {
    std::string out;
    // mkdir makes one level only, so lib has to come before lib/ZUVABOX. The result is not
    // checked, and a directory that already exists does no harm.
    for (const std::string& d : {At("lib"), At("lib/ZUVABOX"), FaxOut(), Spool()}) mkdir(d.c_str(), 0770);
    // The paths reach the shell as $0 and $1 instead of being pasted into the command, so blanks
    // or quotes in them cannot break it.
    zt::RunResult r = zt::Run({"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", SqlitePath(), Schema("sqlite.sql")}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    g_pg = new zt::PgCluster;
    ASSERT_TRUE(g_pg->Start(&out)) << out;
    ASSERT_TRUE(g_pg->CreateDatabase("zuva", kUser, kPass, &out)) << out;
    // SET ROLE makes the tables belong to the account under which the tests connect later. Without
    // it they would belong to the role psql logs in with.
    ASSERT_EQ(g_pg->Psql("zuva", std::string("SET ROLE ") + kUser + ";\n" + zt::ReadFile(Schema("postgresql.sql")), &out), 0)
        << out;
    // The names faxsqlite and faxpg are the ones the Backend values give to OdbcConnect, and the
    // file has to be written before OdbcInit below.
    zt::WriteOdbcConfig({zt::SqliteDataSource("faxsqlite", SqlitePath()), g_pg->DataSource("faxpg", "zuva")});
    const std::string profile = At("zuva.zbp");
    zt::WriteFile(profile, "[main]\n");
    ProfileSetFileName(profile.c_str());
    ProfileSetString("spool", "fax.out", FaxOut().c_str());
    ASSERT_EQ(OdbcInit(), 1);
    RuntimeServicesInstall(nullptr);
    MailSetOutPath(Spool().c_str());
    OrtelSetPause(NoPause);
  }
  void TearDown() override {
    // The connections are closed while the PostgreSQL cluster still exists.
    OdbcCloseAll();
    delete g_pg;
    g_pg = nullptr;
  }
};

// Initialised at namespace scope, so the environment is registered before the tests are run.
// GoogleTest owns the object and deletes it.
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new Databases);

// The tests count on this leaving the spool empty: each count of mails covers only what came since
// the previous call.
std::vector<std::string> TakeSpool() { return mailcheck::TakeSpool(Spool(), At("taken/")); }

// Two pages as TIFF bytes.
std::string TwoPageTiff() {
  BmpPage pages[2];
  for (int i = 0; i < 2; i++) {
    BmpInitPage(&pages[i], 1728, 400, BMP_WHITE);
    // The start row differs, so the two pages can be told apart: the first has black rows at 40,
    // 51 and so on up to 293 (24 rows), the second from 60 up to 291 (22 rows).
    for (int y = 40 + i * 20; y < 300; y += 11)
      for (int x = 100; x < 1600; ++x) BmpRow(&pages[i], y)[x] = BMP_BLACK;
  }
  const std::string path = At("doc.tif");
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string. The pages are also freed after a failure this way.
  EXPECT_EQ(TiffSavePages(path.c_str(), pages, 2), 1);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
  return zt::ReadFile(path);
}

// The line: each fax call takes the next outcome.
struct Outcome {
  bool sent;
  int cause;
  bool swapRecord = false;  // the call leaves another record in the context
};
// The record that swapRecord puts into the context. A test resets it first and then checks that
// its status is still 0, so the result did not land in the wrong record.
DmtpRequest g_decoy{};
// Used up from the front, one outcome for each fax call. Both directions are checked: a call too
// many fails in ScriptedSendFax, an outcome left over fails in TearDown.
std::vector<Outcome> g_line;
std::vector<std::string> g_dialled;

// Takes the place of the DialogSendFax slot. It notes the number before anything else, so
// g_dialled also shows a call that was not expected.
int ScriptedSendFax(DialogContext* ctx, const char* number, int, DmtpRequest* job) {
  g_dialled.emplace_back(number);
  // Holds for queued runs too. RunRecord carries no document, so the module must have loaded it
  // from the queue's file before it dials.
  EXPECT_TRUE(job->content && job->contentSize > 0) << number;
  if (g_line.empty()) {
    // The failure is recorded and the call reported as not sent. Going on would read the front of
    // an empty vector.
    ADD_FAILURE() << "fax call to " << number << " that nothing expects";
    return 0;
  }
  Outcome o = g_line.front();
  g_line.erase(g_line.begin());
  // The module derives the status of a failed call from this field: 0x3491 left here ends as 602,
  // and 0 ends as 606.
  DialogStore(ctx->connections[0].cause, o.cause);
  if (o.swapRecord) ctx->job = &g_decoy;
  return o.sent ? 1 : 0;
}

// A statement another server runs just before this run's claim of a row.
std::string g_meanwhile;
// The real query slot, kept while QueryAfterMeanwhile is installed. It has to be set before the
// hook goes in, since the hook calls it for each statement.
int (*g_query)(DialogContext*, const char*) = nullptr;

// Runs g_meanwhile once, just before the first query that begins with "WITH claim", then passes
// every query on. The hook depends on that wording: if the module's claim began differently,
// g_meanwhile would stay filled, and the test checks for that. The statement goes through the exec
// slot, so it does not come back into this function.
int QueryAfterMeanwhile(DialogContext* ctx, const char* sql) {
  if (!g_meanwhile.empty() && strncmp(sql, "WITH claim", 10) == 0) {
    EXPECT_EQ(ctx->services.DialogDbExec(ctx, g_meanwhile.c_str()), 1) << g_meanwhile;
    g_meanwhile.clear();
  }
  return g_query(ctx, sql);
}

// The context comes from calloc, so it is released with free and not delete. The database
// connection is handed back first; a negative number means that OdbcConnect failed and there is
// none.
struct ContextFree {
  void operator()(DialogContext* c) const {
    if (c->odbcConnection >= 0) OdbcRelease(c->odbcConnection);
    free(c);
  }
};

struct Backend {
  const char* name;
  const char* dsn;
  bool sqlite;
};

// Gives each test a fresh context, emptied tables and the same three accounts, once per backend. A
// test builds a record with Job, QueueJob or RunRecord, passes it to Run, and then checks the
// status, the rows, the files, the spool and the log.
class FaxModule : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ctx_.reset(static_cast<DialogContext*>(calloc(1, sizeof(DialogContext))));
    DialogContextInit(ctx_.get());
    for (auto& e : ctx_->connections) e.callHandle = -1;
    ctx_->faxBuffer = -1;
    ctx_->recognizerHandle = -1;
    // The log lines begin with this name, so the texts the tests look for all start with "Fax: ".
    snprintf(ctx_->ruleName, sizeof ctx_->ruleName, "Fax");
    snprintf(ctx_->caller, sizeof ctx_->caller, "127.0.0.1");
    ctx_->odbcConnection = OdbcConnect(GetParam().dsn, kUser, kPass);
    ASSERT_GE(ctx_->odbcConnection, 0);
    // Has to follow DialogContextInit, which fills the slots, or the real fax call would be put
    // back.
    ctx_->services.DialogSendFax = ScriptedSendFax;
    g_line.clear();
    g_dialled.clear();
    DlgSetClock(TestNow);
    DlgResetNumberPrefixes();
    for (const char* table : {"account", "config", "config_local", "ortel", "dunmor"})
      ASSERT_TRUE(Exec(std::string("DELETE FROM ") + table)) << table;
    ASSERT_TRUE(Exec("INSERT INTO account VALUES ('u1', 'Anna Alt', 'anna', 'Geheim', 'yes', 'yes', 'yes', 'yes')"));
    // With "no" in its four permissions this account is refused an outside number such as 0301234.
    // The ownership test grants allow_ext before it uses the account.
    ASSERT_TRUE(Exec("INSERT INTO account VALUES ('u2', 'Bert Bald', 'bert', 'pw2', 'no', 'no', 'no', 'no')"));
    // Twenty characters are more than the module takes as a stored password, so this log-in must
    // be refused even when the password sent is empty.
    ASSERT_TRUE(Exec("INSERT INTO account VALUES ('u3', 'Lang', 'lang', '" + std::string(20, 'x') +
                     "', 'yes', 'yes', 'yes', 'yes')"));
    ASSERT_TRUE(Exec("INSERT INTO config (label, value) VALUES ('number_prefix', '0')"));
    ASSERT_TRUE(Exec("INSERT INTO config (label, value) VALUES ('number_cc_prefix', '00')"));
    // The asterisk stands outside the quotes so that the shell expands it. With -f an empty
    // directory is no error.
    zt::Shell("rm -f '" + FaxOut() + "'*");
    // Drops mails left by an earlier test, so they are not counted in this one.
    TakeSpool();
  }
  void TearDown() override {
    DlgSetClock(nullptr);
    // An outcome left over means that a fax call the test expected never came.
    EXPECT_TRUE(g_line.empty()) << "outcomes left: " << g_line.size();
  }

  DialogContext* ctx() { return ctx_.get(); }
  // Uses the module's own exec slot and connection; a result of 1 is success.
  bool Exec(const std::string& sql) { return ctx()->services.DialogDbExec(ctx(), sql.c_str()) == 1; }
  // SQL through the database's own client (columns joined by '|').
  std::string Outside(const std::string& sql) {
    std::string out;
    if (GetParam().sqlite) {
      // The module's connection is open on the same file, so the client waits up to ten seconds
      // for a lock instead of failing at once. Being a separate process, it sees only what the
      // module has committed.
      zt::RunResult r = zt::Run({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", SqlitePath(), sql}, 30000);
      EXPECT_EQ(r.exitCode, 0) << r.output;
      out = r.output;
    } else {
      EXPECT_EQ(g_pg->Psql("zuva", sql, &out), 0) << out;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A record as a client sends it, zeroed first, so that options, GUID, mail address and document
  // are empty until the test sets them. Version 32 is 0x20, which the module logs as 20. authType
  // 1 is the log-in with user and password.
  DmtpRequest Job(uint32_t version, const char* user, const char* pass, const char* target) {
    DmtpRequest r{};
    r.version = version;
    r.authType = 1;
    snprintf(r.user, sizeof r.user, "%s", user);
    snprintf(r.pass, sizeof r.pass, "%s", pass);
    snprintf(r.target, sizeof r.target, "%s", target);
    snprintf(r.source, sizeof r.source, "0307777");
    snprintf(r.sourceName, sizeof r.sourceName, "Buero");
    snprintf(r.tsid, sizeof r.tsid, "+49 30 7777");
    r.clientAddress.family = 1;
    r.clientAddress.address[0] = 127;
    r.clientAddress.address[3] = 1;
    return r;
  }
  // A job of the queue for Anna with the document.
  DmtpRequest QueueJob(const char* guid, uint32_t options) {
    DmtpRequest r = Job(32, "anna", "Geheim", "0301234");
    // 0x20 makes the record one for the queue: with a document it is stored and answered with 210,
    // and nothing is dialled.
    r.options = 0x20 | options;
    snprintf(r.guid, sizeof r.guid, "%s", guid);
    // Points into the fixture's document without copying it, so the record must not be used after
    // the test ends.
    r.content = document_.data();
    r.contentSize = static_cast<uint32_t>(document_.size());
    return r;
  }
  // The record with which the queue runs a job of Anna's.
  DmtpRequest RunRecord(const char* guid, uint32_t options) {
    // Unlike a client's record, this one has the userid in the user field, no password and no
    // document. The bit 0x100 set below makes the module accept that and look the account up by
    // userid.
    DmtpRequest r = Job(32, "u1", "", "0301234");
    r.options = 0x20 | 0x100 | options;
    snprintf(r.guid, sizeof r.guid, "%s", guid);
    return r;
  }
  // Returns the status the module left in the record. A test that runs a record twice sets the
  // status back to 0 first, so that an old result cannot pass for the new one.
  int Run(DmtpRequest* r) {
    ctx()->job = r;
    OrtelStart(ctx());
    // Also holds when the fax call swapped the pointer: the module has to put the caller's record
    // back.
    EXPECT_EQ(ctx()->job, r);
    return r->status;
  }
  std::string Row(const char* guid) {
    // Gives status, repeat_count, userid and a 1 when no next try is set. "603|1|u1|0" is one
    // failed attempt with another one due.
    return Outside(std::string("SELECT status, repeat_count, userid, CASE WHEN nexttry IS NULL THEN 1 ELSE 0 END FROM dunmor WHERE guid = '") +
                   guid + "'");
  }
  // Local time, the form in which the module stores the next try, so the expected text follows the
  // time zone of the machine.
  static std::string Iso(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char out[32];
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
  }

  const std::string document_ = TwoPageTiff();
  std::unique_ptr<DialogContext, ContextFree> ctx_;
};

INSTANTIATE_TEST_SUITE_P(Db, FaxModule,
                         testing::Values(Backend{"sqlite", "faxsqlite", true}, Backend{"postgres", "faxpg", false}),
                         [](const testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

TEST_P(FaxModule, LogInsAndRefusals) {
  struct {
    const char* what;
    uint32_t version;
    int authType;
    uint32_t options;
    const char* user;
    const char* pass;
    const char* target;
    const char* sid;
    bool useAd;
    // The statuses accepted. The simulated target may end as sent or as busy, so that case lists
    // both 200 and 602.
    std::vector<int> want;
    const char* logged;
  } cases[] = {
      {"wrong password", 16, 1, 0, "anna", "geheimx", "0301234", "", false, {401}, "Fax: wrong password"},
      {"password in any case, simulated target", 16, 1, 0, "anna", "GEHEIM", "00000123", "", false, {200, 602},
       "Fax: fax send"},
      {"unknown user", 16, 1, 0, "niemand", "x", "0301234", "", false, {401}, "Fax: user <niemand> not found"},
      {"forbidden target", 16, 1, 0, "bert", "pw2", "0301234", "", false, {403},
       "Fax: target number <0301234> is forbidden"},
      {"stored password too long, empty pass", 16, 1, 0, "lang", "", "0301234", "", false, {401},
       "Fax: stored password of user <lang> is too long, password log-in refused"},
      {"wrong password at 2.0", 32, 1, 0, "anna", "", "0301234", "", false, {401}, "Fax: wrong password"},
      {"authType 3", 32, 3, 0, "anna", "Geheim", "0301234", "", false, {403},
       "Fax: authentication type not understood"},
      {"authType 2 without boolUseAD", 32, 2, 0, "", "", "0301234", "S-1-5-21-1-2-3-1001", false, {403},
       "Fax: IWA login not possible, enable AD"},
      {"authType 2 without sid", 32, 2, 0, "", "", "0301234", "", true, {401}, "Fax: windows authentication failed"},
      {"authType 2 without directory profile", 32, 2, 0, "", "", "0301234", "S-1-5-21-1-2-3-1001", true, {403},
       "Fax: AD profile not configured"},
      {"queued run of an unknown userid", 32, 1, 0x120, "u9", "", "0301234", "", false, {403},
       "Fax: userid <u9> not found"},
      {"queue entry", 32, 1, 0x20, "anna", "Geheim", "0301234", "", false, {210},
       "Fax: fax to 0301234 queued for sending"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the setting of the case before; otherwise boolUseAD would stay on for the cases
    // that expect it off.
    ASSERT_TRUE(Exec("DELETE FROM config WHERE label = 'boolUseAD'"));
    if (c.useAd) {
      ASSERT_TRUE(Exec("INSERT INTO config (label, value) VALUES ('boolUseAD', 'yes')"));
    }
    DmtpRequest r = Job(c.version, c.user, c.pass, c.target);
    r.authType = c.authType;
    r.options = c.options;
    snprintf(r.iwa_sid, sizeof r.iwa_sid, "%s", c.sid);
    r.content = document_.data();
    r.contentSize = static_cast<uint32_t>(document_.size());
    // The search starts at this offset, so a message logged by an earlier case cannot satisfy a
    // later one.
    const size_t before = LogText().size();
    const int status = Run(&r);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), status), c.want.end()) << status;
    EXPECT_NE(LogText().find(c.logged, before), std::string::npos) << LogText().substr(before);
  }
  // Nothing reached the line; the simulated job left no row and no mail.
  EXPECT_TRUE(g_dialled.empty());
  EXPECT_EQ(Outside("SELECT COUNT(*) FROM ortel"), "0");
  EXPECT_TRUE(TakeSpool().empty());
}

TEST_P(FaxModule, InformationTargetLogsTheFieldsButNotThePassword) {
  // The password is not Anna's stored one, and the run still ends with 200: the info target
  // answers without a matching password. That lets the test look for this text in the log.
  DmtpRequest r = Job(32, "anna", "Sehr-Geheim-42", "info");
  snprintf(r.email, sizeof r.email, "anna@example.de");
  const size_t before = LogText().size();
  EXPECT_EQ(Run(&r), 200);
  const std::string log = LogText().substr(before);
  for (const char* line : {"Fax: request packet info:", "#version: 20", "#user: anna", "#email: anna@example.de",
                           "#ip: 127.0.0.1", "#target id: info", "#source name: Buero", "#authType: 1",
                           "#tsid: +49 30 7777"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("Sehr-Geheim-42"), std::string::npos) << log;
}

TEST_P(FaxModule, FaxToMailGatewayTakesTheJobAsTiff) {
  ASSERT_TRUE(Exec("INSERT INTO config_local VALUES ('u1', '*', 'f2mEnabled', 'yes')"));
  DmtpRequest r = Job(16, "anna", "Geheim", "0301234");
  r.content = document_.data();
  r.contentSize = static_cast<uint32_t>(document_.size());
  // Without the gateway's domain the hand-over fails.
  EXPECT_EQ(Run(&r), 609);
  EXPECT_NE(LogText().find("Fax: fax queueing to mail service failed (to 0301234)"), std::string::npos);
  EXPECT_TRUE(TakeSpool().empty());

  ASSERT_TRUE(Exec("INSERT INTO config_local VALUES ('u1', '*', 'f2mDomain', 'fax.example.de')"));
  ASSERT_TRUE(Exec("INSERT INTO config_local VALUES ('u1', '*', 'f2mFrom', 'box@example.org')"));
  // The same record goes in again, now with the domain configured, and 609 must not be left over
  // from the first run.
  r.status = 0;
  EXPECT_EQ(Run(&r), 220);
  std::vector<std::string> mails = TakeSpool();
  ASSERT_EQ(mails.size(), 1u);
  Parsed mail = Parse(mails[0]);
  EXPECT_EQ(mail.to, "0301234@fax.example.de");
  bool tiff = false;
  // The blanks around the type make sure the whole word is matched in the description of the part.
  for (const std::string& part : mail.tree) tiff |= part.find(" image/tiff ") != std::string::npos;
  EXPECT_TRUE(tiff) << testing::PrintToString(mail.tree);
  EXPECT_EQ(Outside("SELECT userid, phone_remote FROM ortel WHERE status IS NULL"), "u1|0301234");
  EXPECT_TRUE(g_dialled.empty());
}

TEST_P(FaxModule, DirectSendFilesJournalsAndMails) {
  DmtpRequest r = Job(17, "anna", "Geheim", "0301234");
  r.content = document_.data();
  r.contentSize = static_cast<uint32_t>(document_.size());
  snprintf(r.email, sizeof r.email, "anna@example.de");
  g_line = {{true, 0}};
  EXPECT_EQ(Run(&r), 200);
  const std::string record = Outside("SELECT record FROM ortel");
  ASSERT_FALSE(record.empty());
  // rfind with position 0 tests only the start of the string, so this means that the name begins
  // with "fax_".
  EXPECT_EQ(record.rfind("fax_", 0), 0u) << record;
  EXPECT_NE(record.find("(0301234)"), std::string::npos) << record;
  for (const char* ext : {".pdf", ".tif", ".png", ".report.pdf"})
    EXPECT_FALSE(zt::ReadFile(FaxOut() + record + ext).empty()) << ext;
  // A fax that was sent is journalled with a NULL status; a failed one carries its number, as the
  // 604 below does.
  EXPECT_EQ(Outside("SELECT userid, account, client, phone_remote, tsid FROM ortel WHERE status IS NULL"),
            "u1|Anna Alt|127.0.0.1|0301234|+49 30 7777");
  std::vector<std::string> mails = TakeSpool();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Parse(mails[0]).subject, "Fax versandt an 0301234");

  // A busy target: 602, retryable, so no journal row; the mail says so.
  r.status = 0;
  g_line = {{false, 0x3491}};
  EXPECT_EQ(Run(&r), 602);
  EXPECT_EQ(Outside("SELECT COUNT(*) FROM ortel"), "1");
  mails = TakeSpool();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Parse(mails[0]).subject, "Fax nicht versandt an 0301234");
  // A wrong number is final: journalled with its status.
  r.status = 0;
  g_line = {{false, 0x3481}};
  EXPECT_EQ(Run(&r), 604);
  // The record was built with no options, so the module itself set this bit in the caller's
  // record.
  EXPECT_EQ(r.options & 0x10, 0x10u);
  EXPECT_EQ(Outside("SELECT status FROM ortel WHERE status IS NOT NULL"), "604");
  EXPECT_EQ(g_dialled, (std::vector<std::string>{"0301234", "0301234", "0301234"}));
}

// The return value of the call decides, not the cause: a call reported as sent ends with 200 even
// with cause 0x3314, which is only logged. A failure without a cause becomes 606. In the last case
// the result must reach the caller's record although the context points to the decoy when the call
// returns.
TEST_P(FaxModule, SendResultsAndAChangedRecordPointer) {
  struct {
    Outcome line;
    int status;
    std::string logged;
  } cases[] = {
      {{true, 0x3314}, 200, "Fax: fax send failed: 3314 (to 0301234), but no retry allowed"},
      {{false, 0}, 606, "Fax: fax send failed (to 0301234)"},
      {{true, 0, true}, 200, "Fax: warning: dmtp data pointer changed ("},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.logged);
    DmtpRequest r = Job(16, "anna", "Geheim", "0301234");
    r.content = document_.data();
    r.contentSize = static_cast<uint32_t>(document_.size());
    g_decoy = DmtpRequest{};
    g_line = {c.line};
    const size_t before = LogText().size();
    EXPECT_EQ(Run(&r), c.status);
    EXPECT_EQ(g_decoy.status, 0);
    EXPECT_NE(LogText().find(c.logged, before), std::string::npos) << LogText().substr(before);
  }
}

TEST_P(FaxModule, CauseMap) {
  struct {
    // 0x3411 and 0x3491 differ only in bit 0x80 and both give 602. 0x3480 and 0x349F give 606, the
    // same as no cause at all.
    int cause, result;
  } cases[] = {{0, 606},      {0x3400, 606}, {0x3480, 606}, {0x349F, 606}, {0x3411, 602}, {0x3491, 602},
               {0x3481, 604}, {0x349C, 604}, {0x3483, 609}, {0x3490, 603}, {0x3492, 603}, {0x3493, 603},
               {0x34A2, 601}, {0x34AC, 503}, {0x3314, 600}, {0x34D8, 600}};
  for (auto& c : cases) EXPECT_EQ(DlgOutFaxMapCause(c.cause), c.result) << std::hex << c.cause;
}

TEST_P(FaxModule, QueueQueryAndCancelBelongToTheOwner) {
  DmtpRequest job = QueueJob("g-1", 0);
  job.RepeatMax = 3;
  job.RepeatAfter = 5;
  ASSERT_EQ(Run(&job), 210);
  const std::string file = Outside("SELECT filename FROM dunmor WHERE guid = 'g-1'");
  // "g-1" is not used as the file name; the module makes a name of 36 characters, the length of a
  // GUID in text form.
  EXPECT_EQ(file.size(), 36u) << file;
  EXPECT_FALSE(zt::ReadFile(FaxOut() + file + ".tif").empty());
  EXPECT_EQ(Outside("SELECT status, options, numpages, auth_type, userid, account, clientip, repeat_count, "
                    "repeat_max, repeat_timeout, target FROM dunmor"),
            "0|32|2|1|u1|Anna Alt|127.0.0.1|0|3|5|0301234");

  // The query answers the state as JSON, its length counting the NUL.
  DmtpRequest query = QueueJob("g-1", 0);
  // Without a document the same record is a query about the job instead of a new entry.
  query.content = nullptr;
  query.contentSize = 0;
  ASSERT_EQ(Run(&query), 211);
  ASSERT_NE(query.response.data, nullptr);
  std::string json(static_cast<const char*>(query.response.data));
  EXPECT_EQ(query.response.length, json.size() + 1);
  EXPECT_STREQ(query.response.contentType, "application/json");
  EXPECT_EQ(json.rfind("{\"RepeatCount\": 0, \"RepeatMax\": 3, \"DateChanged\": ", 0), 0u) << json;
  // The answer says 210 for a job that is waiting, although the row itself holds status 0.
  EXPECT_NE(json.find(", \"Status\": 210}"), std::string::npos) << json;
  // DateChanged has 11 characters, and the quote, colon and blank after it make 14, so atol starts
  // at the number.
  EXPECT_GT(atol(json.c_str() + json.find("DateChanged") + 14), 0) << json;
  // The response belongs to the caller and has to go back through the context's own Free slot.
  ctx()->services.Free(query.response.data);

  // Another account may neither read nor cancel it.
  ASSERT_TRUE(Exec("UPDATE account SET allow_ext = 'yes' WHERE userid = 'u2'"));
  const std::string row = Row("g-1");
  // 0 is the query and 0x200 the cancel; neither record has a document.
  for (uint32_t options : {0u, 0x200u}) {
    DmtpRequest other = Job(32, "bert", "pw2", "0301234");
    other.options = 0x20 | options;
    snprintf(other.guid, sizeof other.guid, "g-1");
    snprintf(other.email, sizeof other.email, "bert@example.de");
    EXPECT_EQ(Run(&other), 403) << options;
    EXPECT_EQ(other.response.data, nullptr);
  }
  EXPECT_EQ(Row("g-1"), row);
  EXPECT_TRUE(TakeSpool().empty());

  // Without a GUID a query names nothing, and new jobs get their own.
  DmtpRequest anonymous = QueueJob("", 0);
  anonymous.content = nullptr;
  anonymous.contentSize = 0;
  EXPECT_EQ(Run(&anonymous), 400);
  EXPECT_NE(LogText().find("Fax: error: unknown job GUID"), std::string::npos);
  std::string guids[2];
  for (std::string& guid : guids) {
    DmtpRequest fresh = QueueJob("", 0);
    ASSERT_EQ(Run(&fresh), 210);
    // The module writes the GUID it made into the record, and here it is the file name as well.
    guid = fresh.guid;
    EXPECT_EQ(Outside("SELECT filename FROM dunmor WHERE guid = '" + guid + "'"), guid);
  }
  EXPECT_NE(guids[0], guids[1]);
  EXPECT_EQ(Outside("SELECT COUNT(*) FROM dunmor"), "3");

  // The owner's cancel: the job is finished with 201 and journalled.
  DmtpRequest cancel = QueueJob("g-1", 0x200);
  cancel.content = nullptr;
  cancel.contentSize = 0;
  ASSERT_EQ(Run(&cancel), 211);
  json = static_cast<const char*>(cancel.response.data);
  // 268435456 is 0x10000000, the bit in repeat_count that marks a job as finished. The bits below
  // it count the attempts, none in this case.
  EXPECT_NE(json.find("\"RepeatCount\": 268435456"), std::string::npos) << json;
  EXPECT_NE(json.find("\"Status\": 201}"), std::string::npos) << json;
  ctx()->services.Free(cancel.response.data);
  EXPECT_EQ(Row("g-1"), "201|268435456|u1|1");
  EXPECT_EQ(Outside("SELECT status, record FROM ortel"), "201|" + file);
  EXPECT_TRUE(g_dialled.empty());
}

// Three runs of one job that allows two attempts. The first finds no free line and leaves the
// count at 0. The second counts 1 and is due again after 5 minutes, at kNow + 300. The third
// reaches the limit: 268435456 + 2 = 268435458, with no next try.
TEST_P(FaxModule, QueuedRunCountsAttemptsUntilRepeatMax) {
  DmtpRequest job = QueueJob("g-run", 0x6);
  job.RepeatMax = 2;
  job.RepeatAfter = 5;
  snprintf(job.email, sizeof job.email, "anna@example.de");
  ASSERT_EQ(Run(&job), 210);
  const std::string file = Outside("SELECT filename FROM dunmor");

  struct {
    Outcome line;
    int result;
    std::string row;
    std::string nexttry;  // "" for NULL
    const char* sentence;
  } steps[] = {
      // No free line: not an attempt, due again at once, and no mail.
      {{false, 0x34A2}, 601, "601|0|u1|0", Iso(kNow), nullptr},
      {{false, 0x3490}, 603, "603|1|u1|0", Iso(kNow + 300), "Der Versandversuch wird wiederholt."},
      {{false, 0x3490}, 603, "603|268435458|u1|1", "", "Dies war der letzte Versandversuch."},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.result);
    DmtpRequest run = RunRecord("g-run", 0x6);
    run.RepeatMax = 2;
    run.RepeatAfter = 5;
    snprintf(run.email, sizeof run.email, "anna@example.de");
    g_line = {s.line};
    EXPECT_EQ(Run(&run), s.result);
    EXPECT_EQ(Row("g-run"), s.row);
    if (!s.nexttry.empty()) {
      // Nineteen characters are the date and the time up to the seconds; whatever the database
      // prints after them is ignored.
      EXPECT_EQ(Outside("SELECT nexttry FROM dunmor").substr(0, 19), s.nexttry);
    }
    std::vector<std::string> mails = TakeSpool();
    ASSERT_EQ(mails.size(), s.sentence ? 1u : 0u);
    if (!s.sentence) continue;
    Parsed mail = Parse(mails[0]);
    EXPECT_EQ(mail.subject.rfind("Fax nicht versandt an 0301234", 0), 0u) << mail.subject;
    bool said = false;
    for (auto& [type, text] : mail.text) said |= text.find(s.sentence) != std::string::npos;
    EXPECT_TRUE(said) << s.sentence;
  }
  // One row for three runs: only the last failure is journalled, under the name of the queue's
  // file.
  EXPECT_EQ(Outside("SELECT status, record FROM ortel"), "603|" + file);

  // A finished job is not sent again.
  DmtpRequest again = RunRecord("g-run", 0x6);
  // g_line is empty here, so a call would also fail in ScriptedSendFax.
  EXPECT_EQ(Run(&again), 503);
  EXPECT_EQ(g_dialled.size(), 3u);
}

TEST_P(FaxModule, QueuedRunSendsAndFilesUnderTheJobsName) {
  DmtpRequest job = QueueJob("g-ok", 0x2);
  job.RepeatMax = 2;
  snprintf(job.email, sizeof job.email, "anna@example.de");
  ASSERT_EQ(Run(&job), 210);
  const std::string file = Outside("SELECT filename FROM dunmor");
  DmtpRequest run = RunRecord("g-ok", 0x2);
  snprintf(run.email, sizeof run.email, "anna@example.de");
  g_line = {{true, 0}};
  EXPECT_EQ(Run(&run), 200);
  // 268435457 is the finished bit plus one attempt.
  EXPECT_EQ(Row("g-ok"), "200|268435457|u1|1");
  // A queued fax is filed under the name given when it was queued, not under a new "fax_" name as
  // in a direct send.
  EXPECT_EQ(Outside("SELECT record FROM ortel WHERE status IS NULL"), file);
  EXPECT_FALSE(zt::ReadFile(FaxOut() + file + ".report.pdf").empty());
  std::vector<std::string> mails = TakeSpool();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Parse(mails[0]).subject, "Fax versandt an 0301234");
}

// A row that another run has taken (105) or that is finished is left as it
// is, and nothing is dialled; an unknown GUID is a server error.
TEST_P(FaxModule, QueuedRunClaimsTheRowOrLeavesIt) {
  DmtpRequest job = QueueJob("g-claim", 0);
  ASSERT_EQ(Run(&job), 210);
  struct {
    // No WHERE is needed, since SetUp emptied the table and it holds just this job.
    const char* update;
    const char* guid;
    int result;
  } cases[] = {
      {"UPDATE dunmor SET status = 105", "g-claim", 503},
      {"UPDATE dunmor SET status = 103", "g-claim", 503},
      {"UPDATE dunmor SET status = 603, repeat_count = 268435457", "g-claim", 503},
      {"UPDATE dunmor SET status = 0", "g-fehlt", 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.update);
    ASSERT_TRUE(Exec(c.update));
    const std::string row = Row("g-claim");
    DmtpRequest run = RunRecord(c.guid, 0);
    EXPECT_EQ(Run(&run), c.result);
    EXPECT_EQ(Row("g-claim"), row);
  }
  // A job whose document is gone ends with 500 instead of staying due.
  ASSERT_TRUE(Exec("UPDATE dunmor SET status = 0, repeat_count = 0"));
  ASSERT_EQ(unlink((FaxOut() + Outside("SELECT filename FROM dunmor") + ".tif").c_str()), 0);
  DmtpRequest run = RunRecord("g-claim", 0);
  EXPECT_EQ(Run(&run), 500);
  // Counted as one attempt and finished, although nothing was dialled.
  EXPECT_EQ(Row("g-claim"), "500|268435457|u1|1");
  EXPECT_TRUE(g_dialled.empty());
}

// Another server's attempt ends between this run's read of the row and its
// claim: the row has moved on, and this run leaves it to the next due run.
TEST_P(FaxModule, QueuedRunLeavesARowThatMovedOnSinceItWasRead) {
  DmtpRequest job = QueueJob("g-race", 0);
  job.RepeatMax = 3;
  ASSERT_EQ(Run(&job), 210);
  // The hook goes in after the job is queued and with the real slot saved first. It needs no
  // undoing, because the next test gets a new context.
  g_query = ctx()->services.DialogDbQuery;
  ctx()->services.DialogDbQuery = QueryAfterMeanwhile;
  g_meanwhile = "UPDATE dunmor SET status = 603, repeat_count = 1 WHERE guid = 'g-race'";
  DmtpRequest run = RunRecord("g-race", 0);
  EXPECT_EQ(Run(&run), 503);
  // Shows that the hook met the claim; otherwise the 503 would say nothing about the race.
  EXPECT_TRUE(g_meanwhile.empty());
  // The values the other server wrote, untouched by this run.
  EXPECT_EQ(Row("g-race"), "603|1|u1|1");
  EXPECT_TRUE(g_dialled.empty());
}

}  // namespace
