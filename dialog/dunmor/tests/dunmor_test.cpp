// The fax queue module dunmor.zbd loaded into this test, on SQLite and on
// PostgreSQL, its context's slots the server's own (dialog runtime and ODBC
// layer) except the internal request, which keeps a copy of every record the
// module hands over.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "dialog/runtime/tests/schemadbs.h"
#include "net/dmtp_request.h"
#include "server/dialog_module.h"
#include "server/dialoglist.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

using schemadbs::kPass;
using schemadbs::kUser;

// Registered during static initialisation, so the databases are known to gtest before any test
// runs. gtest owns the object; the pointer stays here because FaxQueueZones casts it back to reach
// the PostgreSQL cluster.
const testing::Environment* const g_env =
    testing::AddGlobalTestEnvironment(new schemadbs::Environment("qsqlite", "qpg"));

std::string Profile() { return zt::Root() + "/lib/ZUVABOX/zuva.zbp"; }

// What the module handed over.
struct Handed {
  // Both texts are copied, so they can be compared after the module's own strings are gone. The
  // record is copied member by member, which leaves its char arrays readable once the original is
  // freed.
  std::string label, module;
  DmtpRequest record;
};
std::vector<Handed> g_handed;
// Null until SetUp takes the slot from the context, so RecordRequest may run only after that.
void (*g_free)(void*) = nullptr;

int RecordRequest(const char* label, const char* module, DmtpRequest* r) {
  // A null pointer must not reach std::string, hence the visible "(null)" in its place.
  g_handed.push_back({label ? label : "(null)", module ? module : "(null)", *r});
  g_free(r);  // the server owns the record from here
  return 0;
}

// The box's local time as the fax module writes nexttry, seconds from now.
std::string IsoIn(int seconds) {
  time_t t = time(nullptr) + seconds;
  struct tm local {};
  // Follows TZ as last read by tzset, which is how FaxQueueZones moves the box to another zone.
  localtime_r(&t, &local);
  char text[32];
  // The quotes belong to the format, so the result goes into an INSERT as a finished literal. It
  // takes 21 characters and the terminator, which fits the 32 bytes.
  strftime(text, sizeof text, "'%Y-%m-%d %H:%M:%S'", &local);
  return text;
}
std::string Iso(int days) { return IsoIn(days * 86400); }

struct Backend {
  const char* name;
  const char* dsn;
};

class FaxQueue : public testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every symbol here, so a module that lacks one fails with dlerror's text
    // instead of in the middle of a test.
    module_ = dlopen((zt::BinDir() + "/dunmor.zbd").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    start_ = reinterpret_cast<DialogStartFn>(dlsym(module_, "Start"));
    ASSERT_NE(start_, nullptr);
  }
  void SetUp() override {
    // Plain zeroed memory, not a constructed object, which is why ContextFree gives it back with
    // free.
    ctx_.reset(static_cast<DialogContext*>(calloc(1, sizeof(DialogContext))));
    DialogContextInit(ctx_.get());
    snprintf(ctx_->ruleName, sizeof ctx_->ruleName, "Faxwarteschlange");
    ctx_->odbcConnection = OdbcConnect(GetParam().dsn, kUser, kPass);
    ASSERT_GE(ctx_->odbcConnection, 0);
    // Has to follow DialogContextInit, which fills the slots; replaced earlier, the recorder would
    // be overwritten and the module would hand its records to the server's own function.
    ctx_->services.DmtpInternalRequest = RecordRequest;
    g_free = ctx_->services.Free;
    g_handed.clear();
    SpoolFolder(true);
    // The table outlives a test, so rows left by the one before would turn up in this one's Run.
    ASSERT_TRUE(Exec("DELETE FROM dunmor"));
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped at a failed assertion, so the connection may be
    // negative here.
    if (ctx_ && ctx_->odbcConnection >= 0) OdbcRelease(ctx_->odbcConnection);
  }

  static void SpoolFolder(bool set) {
    // Without the flag the section stays but the key fax.out is absent. The file is written anew
    // each time, so a test can switch between both states.
    zt::WriteFile(Profile(), set ? "[spool]\r\nfax.out=" + zt::Root() + "/fax.out\r\n" : "[spool]\r\n");
  }
  bool Exec(const std::string& sql) { return ctx_->services.DialogDbExec(ctx_.get(), sql.c_str()) == 1; }
  // A queued job with its status; the further columns, else those of a
  // fresh job.
  void Job(const std::string& guid, int status = 0, const std::string& columns = ", repeat_count",
           const std::string& values = ", 0") {
    // The extra columns and values are pasted in as they are: both must begin with a comma, match
    // in number and bring their own quotes. The guid doubles as the file name, and 38 is 0x26, the
    // options without the bit that the record test adds.
    ASSERT_TRUE(Exec("INSERT INTO dunmor (guid, status, options, filename, target, auth_type, userid, repeat_max, "
                     "repeat_timeout" + columns + ") VALUES ('" + guid + "', " + std::to_string(status) + ", 38, '" +
                     guid + "', '0301234', 1, 'u1', 3, 5" + values + ")"))
        << guid;
  }
  // Runs the module once; the guids handed over, in order.
  std::vector<std::string> Run(bool firstStart) {
    g_handed.clear();
    // The flags are replaced rather than added to, so a first start does not linger into the next
    // Run on the same context.
    ctx_->ruleFlags = DMF_USES_ODBC | DMF_TIMED | DMF_INTERNAL | (firstStart ? uint32_t{DMF_FIRST_START} : 0u);
    start_(ctx_.get());
    std::vector<std::string> guids;
    for (auto& h : g_handed) guids.push_back(h.record.guid);
    // Sorted because the order of handing over is not part of what is tested; expected lists must
    // therefore be written alphabetically.
    std::sort(guids.begin(), guids.end());
    return guids;
  }
  std::string Status(const std::string& guid) {
    int q = ctx_->services.DialogDbQuery(ctx_.get(), ("SELECT status FROM dunmor WHERE guid='" + guid + "'").c_str());
    // "-" stands for a failed query as well as for a missing row, so neither can pass for a status
    // such as "0".
    std::string s = q >= 0 && ctx_->services.OdbcFetch(q) == 1 ? ctx_->services.OdbcGetString(q, "status") : "-";
    if (q >= 0) ctx_->services.OdbcCloseQuery(q);
    return s;
  }

  struct ContextFree {
    void operator()(DialogContext* c) const { free(c); }
  };
  std::unique_ptr<DialogContext, ContextFree> ctx_;
  static inline void* module_ = nullptr;
  static inline DialogStartFn start_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Db, FaxQueue, testing::Values(Backend{"sqlite", "qsqlite"}, Backend{"postgres", "qpg"}),
                         [](const testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

TEST_P(FaxQueue, DueJobsAndTheResetOfTheFirstRun) {
  Job("new");
  Job("worked-100", 100);
  Job("worked-105", 105);
  Job("worked-199", 199);
  Job("failed-603", 603, ", repeat_count, nexttry", ", 1, " + Iso(-1));
  Job("retry-later", 603, ", repeat_count, nexttry", ", 1, " + Iso(1));
  // Two counts on either side of bit 28: 0x10000001 has it set and the job with status 200 stays
  // put, 0x0FFFFFFF has all the bits below it and the job is still handed over.
  Job("finished", 200, ", repeat_count", ", " + std::to_string(0x10000001));
  Job("count-below-bit", 200, ", repeat_count", ", " + std::to_string(0x0FFFFFFF));

  // A later run leaves the jobs that dialogs work on alone.
  EXPECT_EQ(Run(false), (std::vector<std::string>{"count-below-bit", "failed-603", "new"}));
  EXPECT_EQ(Status("worked-105"), "105");
  // The first run after dialog handling started takes them back first.
  EXPECT_EQ(Run(true), (std::vector<std::string>{"count-below-bit", "failed-603", "new", "worked-100", "worked-105",
                                                 "worked-199"}));
  // The reset writes 0 only to jobs in the range 100 to 199. The due job keeps its 603, which also
  // shows that handing a job over does not change its status.
  for (auto [guid, status] : {std::pair{"worked-105", "0"}, {"worked-199", "0"}, {"failed-603", "603"},
                              {"finished", "200"}, {"count-below-bit", "200"}})
    EXPECT_EQ(Status(guid), status) << guid;
}

TEST_P(FaxQueue, AtMostTenJobsARun) {
  // Two more than one run takes. Only the number is checked, not which ten are chosen.
  for (int i = 0; i < 12; i++) Job("job-" + std::to_string(100 + i));
  EXPECT_EQ(Run(false).size(), 10u);
}

TEST_P(FaxQueue, NothingHandedOverWithoutTheSpoolFolderOrTheTable) {
  Job("waiting");
  // Each obstacle is tried alone, with the other one removed. The last run shows that neither
  // failed run used up the job, and the table must have its name back by then, since later tests
  // empty it in SetUp.
  SpoolFolder(false);
  EXPECT_TRUE(Run(true).empty());
  SpoolFolder(true);
  ASSERT_TRUE(Exec("ALTER TABLE dunmor RENAME TO dunmor_away"));
  EXPECT_TRUE(Run(true).empty());
  ASSERT_TRUE(Exec("ALTER TABLE dunmor_away RENAME TO dunmor"));
  EXPECT_EQ(Run(false), std::vector<std::string>{"waiting"});
}

TEST_P(FaxQueue, RecordIsFilledFromTheRow) {
  // Each text is longer than the field it ends up in: 130 characters against 127, 70 against 63,
  // and a guid of 45 against 39.
  const std::string t130(130, 't'), s70(70, 's'), g45 = "{" + std::string(44, 'a');
  const std::string all = ", source, clip, sourcename, targetname, email, useragent, clientid, tsid, clientip, account";
  // Builds the values in the column order of "all": eight equal texts from source to tsid, then
  // the client address and the account.
  auto texts = [&](const std::string& fill, const std::string& ip, const std::string& account) {
    std::string v;
    for (int i = 0; i < 8; i++) v += ", '" + fill + "'";
    return v + ", '" + ip + "', '" + account + "'";
  };
  // guid, auth_type, userid, account, client address; options 0xA6.
  ASSERT_TRUE(Exec("INSERT INTO dunmor (guid, status, options, filename, target, auth_type, userid, repeat_count, "
                   "repeat_max, repeat_timeout" + all + ") VALUES ('" + g45 + "', 0, 166, 'f', '" + t130 +
                   "', 1, '" + s70 + "', 2, 3, 5" + texts(t130, "", "EXAMPLE/meier") + ")"));
  Job("sid-domain", 0, ", repeat_count" + all, ", 0" + texts("x", "192.0.2.7", "EXAMPLE/meier"));
  Job("sid-plain", 0, ", repeat_count" + all, ", 0" + texts("x", "", "meier"));
  Job("sid-two", 0, ", repeat_count" + all, ", 0" + texts("x", "", "DOM/a/b"));
  // Job writes auth_type 1 and user 'u1', so the three rows are turned into SID logins afterwards.
  // The long guid starts with "{" and is not matched.
  ASSERT_TRUE(Exec("UPDATE dunmor SET auth_type=2, userid='S-1-5-21-7' WHERE guid LIKE 'sid-%'"));

  Run(false);
  // The pointers lead into g_handed and hold only until the next Run clears it.
  std::map<std::string, const Handed*> by;
  for (auto& h : g_handed) by[h.record.guid] = &h;
  ASSERT_EQ(by.size(), 4u);

  // Looked up by the shortened guid, "{" and 38 times "a". operator[] adds a null entry for a
  // missing key, hence the check before it is used.
  const Handed* h = by[g45.substr(0, 39)];
  ASSERT_NE(h, nullptr);
  const DmtpRequest& r = h->record;
  EXPECT_EQ(h->label, "dunmor.zbd");
  EXPECT_EQ(h->module, "ortel.zbd");
  EXPECT_EQ(r.version, 32u);
  for (const char* field : {r.source, r.clip, r.target, r.email, r.client, r.clientId, r.sourceName, r.targetName,
                            r.tsid})
    EXPECT_EQ(std::string(field), t130.substr(0, 127));
  // The row holds 166, which is 0xA6; the module drops bit 0x80 and passes the rest, 0x26.
  EXPECT_EQ(r.options, 0x26u);
  EXPECT_EQ(r.RepeatAfter, 5u);
  EXPECT_EQ(r.RepeatMax, 3u);
  EXPECT_EQ(r.RepeatCount, 2u);
  EXPECT_EQ(r.authType, 1);
  EXPECT_EQ(std::string(r.user), s70.substr(0, 63));
  // With auth_type 1 the userid goes to user, and the account in the row leaves the iwa fields
  // empty.
  EXPECT_STREQ(r.iwa_sid, "");
  EXPECT_STREQ(r.iwa_name, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.content, nullptr);

  // The account is split at its first slash, so "DOM/a/b" gives "DOM" and "a/b", and without a
  // slash the domain is empty. The label is the client's address, or the module's name when the
  // row has none.
  struct {
    const char* guid;
    const char* label;
    const char* domain;
    const char* name;
  } sids[] = {
      {"sid-domain", "192.0.2.7", "EXAMPLE", "meier"},
      {"sid-plain", "dunmor.zbd", "", "meier"},
      {"sid-two", "dunmor.zbd", "DOM", "a/b"},
  };
  for (auto& c : sids) {
    ASSERT_NE(by[c.guid], nullptr) << c.guid;
    const DmtpRequest& s = by[c.guid]->record;
    EXPECT_EQ(by[c.guid]->label, c.label) << c.guid;
    EXPECT_EQ(s.authType, 2) << c.guid;
    EXPECT_STREQ(s.iwa_sid, "S-1-5-21-7") << c.guid;
    EXPECT_STREQ(s.iwa_domain, c.domain) << c.guid;
    EXPECT_STREQ(s.iwa_name, c.name) << c.guid;
    EXPECT_STREQ(s.user, "") << c.guid;
  }
}

// The box and its database server in different time zones: a job is due
// by the box's clock, whatever zone the database session runs in (the
// database's default, or the client's PGTZ).
class FaxQueueZones : public FaxQueue {
 protected:
  void TearDown() override {
    FaxQueue::TearDown();
    // The base class has just released this connection, so its handle must not be used again.
    ctx_->odbcConnection = -1;
    setenv("TZ", "Europe/Berlin", 1);
    // TZ belongs to the whole process, and localtime_r need not notice a change until tzset has
    // run. Left out, later tests would compute nexttry in the last case's zone.
    tzset();
    unsetenv("PGTZ");
    std::string out;
    EXPECT_EQ(Pg()->Psql("zuva", "ALTER DATABASE zuva RESET timezone", &out), 0) << out;
  }
  // The cast is valid because g_env was created as exactly this type.
  static zt::PgCluster* Pg() { return static_cast<const schemadbs::Environment*>(g_env)->pg(); }
};

INSTANTIATE_TEST_SUITE_P(Db, FaxQueueZones, testing::Values(Backend{"postgres", "qpg"}),
                         [](const testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

TEST_P(FaxQueueZones, RetryIsDueByTheBoxsClock) {
  struct Case {
    const char* box;       // TZ of the box
    const char* database;  // the database's timezone setting
    const char* pgtz;      // the client's PGTZ, null: unset
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin", nullptr},
      {"Europe/Berlin", "Asia/Tokyo", nullptr},          // the database ahead
      {"Europe/Berlin", "America/New_York", nullptr},    // the database behind
      {"UTC", "Pacific/Kiritimati", nullptr},            // 14 hours ahead
      {"Asia/Kolkata", "UTC", nullptr},                  // half an hour off
      {"America/Sao_Paulo", "Europe/Berlin", "Asia/Kathmandu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + " / " + c.database + " / " + (c.pgtz ? c.pgtz : "-"));
    std::string out;
    // Changes only the default for sessions that start later, which is why the connection is
    // replaced further down.
    ASSERT_EQ(Pg()->Psql("zuva", std::string("ALTER DATABASE zuva SET timezone TO '") + c.database + "'", &out), 0)
        << out;
    setenv("TZ", c.box, 1);
    tzset();
    // libpq reads PGTZ when it connects and lets it override the database's default, so it has to
    // be set or removed before OdbcConnect.
    if (c.pgtz) setenv("PGTZ", c.pgtz, 1);
    else unsetenv("PGTZ");
    // A session of its own, which takes the zone at its start.
    OdbcRelease(ctx_->odbcConnection);
    ctx_->odbcConnection = OdbcConnect(GetParam().dsn, kUser, kPass);
    ASSERT_GE(ctx_->odbcConnection, 0);
    ASSERT_TRUE(Exec("DELETE FROM dunmor"));
    // As the fax module plans retries: ten minutes past and ten to come.
    Job("due", 603, ", repeat_count, nexttry", ", 1, " + IsoIn(-600));
    // Ten minutes is less than any zone difference in the cases. With the database in Tokyo, hours
    // ahead of Berlin, comparing against its clock would make this job due too early; with New
    // York behind, the job "due" would still seem to lie in the future.
    Job("later", 603, ", repeat_count, nexttry", ", 1, " + IsoIn(600));
    EXPECT_EQ(Run(false), std::vector<std::string>{"due"});
  }
}

}  // namespace
