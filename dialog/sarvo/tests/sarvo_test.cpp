// The fax reception dialog in process, on SQLite and on PostgreSQL: its
// admission by the dialled numbers, the end of a fax call by its cause and
// the spoken hint of a speech call, on a context whose database slots are
// the server's and whose prompts, hang-up and recording are recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dialog/runtime/tests/moddb.h"
#include "dialog/runtime/tests/scriptedcall.h"
#include "dialog/sarvo/sarvo.h"
#include "testsupport/testsupport.h"

namespace {

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/sarvo_test.log"); }

const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new moddb::Databases("fxsqlite", "fxpg"));

constexpr int32_t kNow = 0x65000000;
int32_t TestNow() { return kNow; }

std::vector<std::string> g_said;
int RecordSay(DialogContext*, const char* text) {
  g_said.emplace_back(text);
  return 1;
}
int RecordOpen(DialogContext*, const char* path, int) {
  g_said.push_back(std::string("open ") + path);
  return 1;
}
int RecordClose(DialogContext*) {
  g_said.emplace_back("close");
  return 0;
}
int RecordHangup(DialogContext*) {
  g_said.emplace_back("hangup");
  return 1;
}
using scripted::Backend;

// Contact c1 has phone 0301111 and fax 0302222, c2 only phone 0303333.
class FaxReception : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ctx_ = moddb::NewContext("Faxempfang", GetParam().dsn);
    ASSERT_GE(ctx_->odbcConnection, 0);
    DialogServices& s = ctx_->services;
    s.DialogSay = RecordSay;
    s.DialogOpenFile = RecordOpen;
    s.DialogCloseFile = RecordClose;
    s.DialogHangup = RecordHangup;
    s.WaitPrompt = scripted::Nothing;
    DlgSetClock(TestNow);
    DlgSetSleep(scripted::NoSleep);
    g_said.clear();
    for (const char* table : {"contact", "logfile", "config"})
      ASSERT_TRUE(Exec(std::string("DELETE FROM ") + table)) << table;
    ASSERT_TRUE(Exec("INSERT INTO contact (userid, contactid, lastname1, phone_int, phone_fax, used) "
                     "VALUES ('1', 'c1', 'Meier', '0301111', '0302222', 'yes')"));
    ASSERT_TRUE(Exec("INSERT INTO contact (userid, contactid, lastname1, phone_int, phone_fax, used) "
                     "VALUES ('2', 'c2', 'Schulz', '0303333', '', 'yes')"));
  }
  void TearDown() override {
    DlgSetClock(nullptr);
    DlgSetSleep(nullptr);
  }
  DialogContext* ctx() { return ctx_.get(); }
  bool Exec(const std::string& sql) { return moddb::Exec(ctx(), sql); }
  std::string Value(const std::string& sql) { return moddb::Value(ctx(), sql); }

  moddb::ContextPtr ctx_;
};

INSTANTIATE_TEST_SUITE_P(Db, FaxReception, testing::Values(Backend{"sqlite", "fxsqlite"}, Backend{"postgres", "fxpg"}),
                         scripted::BackendName);

TEST_P(FaxReception, AdmissionByTheDialledNumbers) {
  struct {
    const char *redirecting, *called;
    const char *contactid, *line;  // the contact found and its phone_int afterwards (null: refused)
  } cases[] = {
      {"0302222", "999", "c1", "0302222"},      // forwarded from a fax number
      {"0303333", "999", "c2", "0303333"},      // forwarded from a phone number
      {"0301111", "0302222", "c1", "0301111"},  // the forwarding line wins over the called fax number
      {"0309999", "0302222", "c1", "0302222"},  // an unknown forwarding line: the called fax number
      {"", "0302222", "c1", "0302222"},
      {"", "0301111", nullptr, nullptr},  // a phone number called directly is no fax line
      {"", "0309999", nullptr, nullptr},
  };
  for (auto& c : cases) {
    snprintf(ctx()->redirecting, sizeof ctx()->redirecting, "%s", c.redirecting);
    snprintf(ctx()->called, sizeof ctx()->called, "%s", c.called);
    DlgContact found[4];
    const int n = DlgInFaxFindContacts(ctx(), found, 4);
    const size_t logBefore = LogText().size();
    const int admitted = SarvoStartRequest(ctx());
    const std::string log = LogText().substr(logBefore);
    if (!c.contactid) {
      EXPECT_EQ(n, 0) << c.called;
      EXPECT_EQ(admitted, START_DENY) << c.called;
      EXPECT_NE(log.find("Faxempfang: no matching phone or fax number"), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(n, 1) << c.redirecting << " " << c.called;
    EXPECT_STREQ(found[0].contactid, c.contactid);
    EXPECT_STREQ(found[0].phone_int, c.line);
    EXPECT_EQ(admitted, START_ACCEPT);
    EXPECT_EQ(log, "");
  }
}

TEST_P(FaxReception, TheCauseDecidesWhetherTheFaxIsStored) {
  struct {
    int cause;
    bool stored;
    const char* logged;  // "" for nothing
  } cases[] = {
      {0x3490, true, ""},
      {0x0000, true, ""},
      {0x34AA, true, ""},
      {0x3315, true, "Faxempfang: fax receive warning: early remote hangup, maybe not complete (code 3315)"},
      {0x3314, true, "(code 3314)"},
      {0x3301, false, "Faxempfang: fax receive error: 3301"},
      {0x13490, true, ""},  // compared as 16-bit values
  };
  snprintf(ctx()->called, sizeof ctx()->called, "0302222");
  snprintf(ctx()->caller, sizeof ctx()->caller, "0301234");
  DlgContact found[4];
  ASSERT_EQ(DlgInFaxFindContacts(ctx(), found, 4), 1);
  for (auto& c : cases) {
    ASSERT_TRUE(Exec("DELETE FROM logfile"));
    // The call has ended: the wait is over at once.
    DialogStore(ctx()->abortFlag, 1);
    DialogStore(ctx()->connections[0].cause, c.cause);
    const size_t logBefore = LogText().size();
    DlgInFaxWaitAndStore(ctx(), found, 1);
    const std::string log = LogText().substr(logBefore);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM logfile WHERE result LIKE 'Faxempfang%' AND phone_local='0302222'"),
              c.stored ? "1" : "0")
        << std::hex << c.cause;
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("fax receive error") != std::string::npos, !c.stored) << log;
  }
  // Without contacts the call is hung up and nothing is stored.
  ASSERT_TRUE(Exec("DELETE FROM logfile"));
  g_said.clear();
  const size_t logBefore = LogText().size();
  DlgInFaxWaitAndStore(ctx(), found, 0);
  EXPECT_EQ(g_said, std::vector<std::string>{"hangup"});
  EXPECT_NE(LogText().substr(logBefore).find("Faxempfang: error: no matching phone or fax number"), std::string::npos);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM logfile"), "0");
}

TEST_P(FaxReception, ASpeechCallHearsTheHintTenTimesWhileItIsRecorded) {
  // A caller number is no path.
  snprintf(ctx()->caller, sizeof ctx()->caller, "../../etc/x");
  DlgInFaxVoiceHint(ctx());
  ASSERT_EQ(g_said.size(), 1u + 1u + 10u * 4u + 1u);
  const std::string open = g_said.front();
  EXPECT_EQ(open.rfind("open /record/faxlog_65000000_(", 0), 0u) << open;
  EXPECT_EQ(open.find('/', strlen("open /record/")), std::string::npos) << open;
  EXPECT_EQ(open.substr(open.size() - 4), ".pcm");
  EXPECT_EQ(g_said[1], "@10000");
  for (int round = 0; round < 10; round++) {
    const std::vector<std::string> want = {
        "Dies ist eine Faxnummer.", "@1000",
        "Falls sie ein Fax versenden m\xF6" "chten, dann starten sie bitte jetzt die \xDC" "bertragung.", "@10000"};
    EXPECT_EQ(std::vector<std::string>(g_said.begin() + 2 + round * 4, g_said.begin() + 6 + round * 4), want) << round;
  }
  EXPECT_EQ(g_said.back(), "close");
}

}  // namespace
