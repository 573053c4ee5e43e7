// The module runtime through a dialog context whose slots are the server's
// (its dialog runtime on the ODBC layer), on SQLite and on PostgreSQL, each
// database made from the schema files the way an installation makes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/profile.h"
#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/pinlock.h"
#include "dialog/runtime/tests/moddb.h"
#include "server/dialoglist.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

using moddb::ContextPtr;
using moddb::Pg;
using moddb::SqlitePath;

// Registered during static initialisation, so gtest runs its set-up before the first test and
// later deletes it, since gtest takes ownership. The two names have to match the data sources in
// the Backend values below.
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new moddb::Databases("modsqlite", "modpg"));

// Reads the whole log on every call. The fixture does not clear the log between tests, so a test
// that has to see just its own lines notes the size beforehand and cuts the text there.
std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/modrt_test.log"); }

// The runtime's clock.
std::atomic<int32_t> g_now{0};
// The clock hook is a plain function pointer and takes no context, which is why the time it
// returns lives in a global.
int32_t TestNow() { return g_now.load(); }

// What the context was asked to say.
std::vector<std::string> g_said;
// Sits in the context's DialogSay slot. Pauses come through the same slot as texts such as "@300",
// so g_said shows texts and pauses in the order they were asked for.
int RecordSay(DialogContext*, const char* text) {
  g_said.emplace_back(text);
  return 1;
}

// One database to run the tests on. The name becomes the suffix of the test, dsn is what the
// context connects to, and sqlite selects the command-line client in Outside().
struct Backend {
  const char* name;
  const char* dsn;
  bool sqlite;
};

// Fixture that gives each test a fresh context on emptied tables. Tests change data through the
// runtime (Exec or the Dlg and Notify functions) and check it through Outside(), a second route
// that shares neither the connection nor its text conversion.
class ModuleRuntime : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ctx_ = moddb::NewContext("Modul", GetParam().dsn);
    // A negative number means there is no connection, and nothing after this line could work
    // without one.
    ASSERT_GE(ctx_->odbcConnection, 0);
    ctx_->services.DialogSay = RecordSay;
    g_said.clear();
    // This is 14.11.2023 22:13:20 UTC, day number 19675 since 1970. Tests move the clock by
    // assigning g_now; it does not advance by itself, so two calls in a row fall in the same
    // second.
    g_now = 1700000000;
    DlgSetClock(TestNow);
    // The prefixes are kept outside the context, as the missing argument shows, so those read by
    // an earlier test would otherwise still apply.
    DlgResetNumberPrefixes();
    // The databases are made once for the whole program, so rows of earlier tests are still there.
    // A table that a new test fills has to be added to this list.
    for (const char* table : {"account", "answer", "merlo", "logfile", "prompts", "soundslike", "contact",
                              "ad_attributes", "config", "config_local", "ortel", "dunmor", "pin_lock"})
      ASSERT_TRUE(Exec(std::string("DELETE FROM ") + table)) << table;
  }
  // The clock was set for the whole process and not for the context, so it has to be taken out
  // separately.
  void TearDown() override { DlgSetClock(nullptr); }

  DialogContext* ctx() { return ctx_.get(); }
  // SQL through the runtime's own slot.
  bool Exec(const std::string& sql) { return ctx()->services.DialogDbExec(ctx(), sql.c_str()) == 1; }
  // SQL through the database's own client (UTF-8, columns joined by '|').
  std::string Outside(const std::string& sql) {
    std::string out;
    if (GetParam().sqlite) {
      // The timeout is in milliseconds: the client waits up to ten seconds for a lock held by
      // another connection instead of failing at once with a busy database.
      zt::RunResult r = zt::Run({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", SqlitePath(), sql}, 30000);
      EXPECT_EQ(r.exitCode, 0) << r.output;
      out = r.output;
    } else {
      EXPECT_EQ(Pg()->Psql("zuva", sql, &out), 0) << out;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The line ends after the last row are gone, so a single value compares directly. Those
    // between rows stay, so an unexpected second row makes a comparison fail.
    return out;
  }

  ContextPtr ctx_;
};

// The lambda names the variants, giving for example Db/ModuleRuntime.NumberRules/sqlite and the
// same with /postgres.
INSTANTIATE_TEST_SUITE_P(Db, ModuleRuntime,
                         testing::Values(Backend{"sqlite", "modsqlite", true}, Backend{"postgres", "modpg", false}),
                         [](const testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

// The first two rows sit on either side of the limits: 15 and 255 characters are kept, 16 and 256
// leave the field empty instead of cut off. The row still counts as found, and its other fields
// are filled.
TEST_P(ModuleRuntime, RecordFieldsTakeWhatFitsAndEmptyTheRest) {
  struct {
    const char* phone;
    std::string pin, email;
    bool pinKept, emailKept;
  } cases[] = {
      {"100", std::string(15, '7'), std::string(255, 'e'), true, true},
      {"101", std::string(16, '7'), std::string(256, 'e'), false, false},
      {"102", "1234", "", true, true},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(Exec(std::string("INSERT INTO answer VALUES('") + c.phone + "', '" + c.pin + "', '" + c.email +
                     "', 'g', 'YES', 'no')"));
    DlgMailbox box;
    // Filled with 'x' so that an empty field below was really emptied by the call and was not zero
    // beforehand.
    memset(&box, 'x', sizeof box);
    ASSERT_EQ(DlgGetMailbox(ctx(), &box, c.phone), 1) << c.phone;
    EXPECT_EQ(box.pin, c.pinKept ? c.pin : "") << c.phone;
    EXPECT_EQ(box.email, c.emailKept ? c.email : "") << c.phone;
    EXPECT_STREQ(box.greeting, "g");
    // The columns hold words: 'YES' in capitals reads as 1 and 'no' as 0.
    EXPECT_EQ(box.pin_always, 1);
    EXPECT_EQ(box.deny_msg, 0);
  }
  std::string log = LogText();
  EXPECT_NE(log.find("error: DB field too long (> 15)"), std::string::npos);
  EXPECT_NE(log.find("error: DB field too long (> 255)"), std::string::npos);
  DlgMailbox none;
  // Without a row the result is 0. The record was not initialised, so its fields are not looked
  // at.
  EXPECT_EQ(DlgGetMailbox(ctx(), &none, "999"), 0);
}

TEST_P(ModuleRuntime, GreetingByTimeOfDayAndPromptRows) {
  ASSERT_TRUE(Exec("INSERT INTO prompts VALUES('p_hello_morning', 'Guten Morgen')"));
  ASSERT_TRUE(Exec("INSERT INTO prompts VALUES('p_hello_neutral', 'Guten Tag')"));
  ASSERT_TRUE(Exec("INSERT INTO prompts VALUES('p_leer', '')"));
  // The argument is the second of the day. 17999 (04:59:59) says nothing although a neutral
  // greeting exists, 18000 starts the morning, and 75600 (21:00) gets the neutral text.
  struct {
    int seconds;
    std::vector<std::string> said;
  } cases[] = {
      {4 * 3600 + 59 * 60 + 59, {}},
      {5 * 3600, {"Guten Morgen"}},
      {21 * 3600, {"Guten Tag"}},
  };
  for (auto& c : cases) {
    g_said.clear();
    DlgSayGreeting(ctx(), c.seconds);
    EXPECT_EQ(g_said, c.said) << c.seconds;
  }
  g_said.clear();
  // The second number comes back as the pause after the text. An empty prompt and a missing one
  // both return 0 and add neither text nor pause; they differ in the log, where one is a warning
  // and the other an error.
  EXPECT_EQ(DlgPlayPrompt(ctx(), "p_hello_morning", 300), 1);
  EXPECT_EQ(DlgPlayPrompt(ctx(), "p_leer", 300), 0);
  EXPECT_EQ(DlgPlayPrompt(ctx(), "p_fehlt", 300), 0);
  EXPECT_EQ(g_said, (std::vector<std::string>{"Guten Morgen", "@300"}));
  std::string log = LogText();
  EXPECT_NE(log.find("dialog warning: prompt 'p_leer': text field is empty"), std::string::npos);
  EXPECT_NE(log.find("dialog error: prompt 'p_fehlt' missing in database"), std::string::npos);

  // A transcription wins unless it is empty; digits only, each with a pause.
  ASSERT_TRUE(Exec("INSERT INTO soundslike VALUES('Meier', 'Maier', 2)"));
  // Inserted second but numbered 1, so 'Majer' has to win by its number and not by the order of
  // insertion.
  ASSERT_TRUE(Exec("INSERT INTO soundslike VALUES('Meier', 'Majer', 1)"));
  ASSERT_TRUE(Exec("INSERT INTO soundslike VALUES('Xu', '', 1)"));
  g_said.clear();
  DlgSayToken(ctx(), "Meier", 0);
  DlgSayToken(ctx(), "Xu", 0);
  // The plus sign, blanks and brackets are dropped without a pause of their own, which leaves 4,
  // 9, 3, 0 and 1.
  DlgSayDigits(ctx(), "+49 (30) 1");
  EXPECT_EQ(g_said, (std::vector<std::string>{"Majer", "Xu", "4", "@400", "9", "@400", "3", "@400", "0", "@400",
                                              "1", "@400"}));
}

TEST_P(ModuleRuntime, QuotesAndUmlautsRoundTrip) {
  // Values with "'" go into every statement whole, Latin-1 comes back as it went.
  const char* values[] = {"O'Brien", "K\xE4se", "'; DELETE FROM config; --"};
  for (const char* v : values) {
    // The same text serves as user id, label and value, so its quotes pass through several places
    // of the statement. The null contact puts the row at the user's "*" level.
    ASSERT_EQ(DlgConfigLocalSet(ctx(), v, nullptr, v, v), 1) << v;
    char got[64];
    // Contact "x" has no row, so the value is found through the fallback to the "*" level.
    DlgConfigLocalGetString(ctx(), got, sizeof got, v, "x", v);
    EXPECT_STREQ(got, v);
  }
  // The client speaks UTF-8, so the single Latin-1 byte E4 has to appear here as C3 A4. A round
  // trip through the runtime alone would not show bytes stored unconverted.
  EXPECT_EQ(Outside("SELECT value FROM config_local WHERE label = 'K\xC3\xA4se'"), "K\xC3\xA4se");
  ASSERT_TRUE(Exec("INSERT INTO contact (userid, contactid, lastname1, phone_int, used) "
                   "VALUES ('7', 'c1', 'O''Brien', '0301234', 'yes')"));
  DlgContact found[2];
  // Room for two, so a second, wrong match would show in the count.
  ASSERT_EQ(DlgFindContactsByPhone(ctx(), found, 2, "0301234"), 1);
  EXPECT_STREQ(found[0].lastname1, "O'Brien");
  snprintf(ctx()->caller, sizeof ctx()->caller, "0'1");
  // Id 0 asks for a new row. The file name is split at its extension, so "O'Brien.wav" is stored
  // as record O'Brien and rec_ext wav; the remote number comes from ctx()->caller.
  uint32_t id = NotifyLogEntry(ctx(), 0, &found[0], "Anrufbeantworter", "O'Brien.wav", 0);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Outside("SELECT userid, phone_remote, called, record, rec_ext FROM logfile"), "7|0'1|O'Brien|O'Brien|wav");
}

TEST_P(ModuleRuntime, CallThroughRowsAndContactNames) {
  DlgMerloRow row{};
  snprintf(row.phone_remote, sizeof row.phone_remote, "0301234");
  snprintf(row.phone_last, sizeof row.phone_last, "0171'5");
  row.exec_callback = 3;
  row.allow_callback = 1;
  row.rights = {1, 0, 1, 0};
  ASSERT_EQ(DlgMerloInsert(ctx(), &row), 1);
  // Flags are stored as text: 1 becomes 'yes' and 0 an empty column. The rights {1, 0, 1, 0} are
  // the last four columns, "yes||yes|".
  EXPECT_EQ(Outside("SELECT * FROM merlo"), "0301234|0171'5|3|yes|yes||yes|");
  DlgMerloRow back;
  ASSERT_EQ(DlgMerloLookup(ctx(), &back, "0301234"), 1);
  EXPECT_STREQ(back.phone_last, "0171'5");
  EXPECT_EQ(back.exec_callback, 3);
  EXPECT_EQ(back.allow_callback, 1);
  EXPECT_EQ(back.rights.allow_special, 1);
  EXPECT_EQ(back.rights.allow_mobile, 0);
  // The column takes a number or a word: '3' was read back as 3 above, and 'yes' has to read as 1.
  ASSERT_TRUE(Exec("UPDATE merlo SET exec_callback='yes'"));
  ASSERT_EQ(DlgMerloLookup(ctx(), &back, "0301234"), 1);
  EXPECT_EQ(back.exec_callback, 1);

  ASSERT_TRUE(Exec("INSERT INTO soundslike VALUES('Jorge', 'Chorche', 1)"));
  struct {
    const char *gender, *title1, *first1, *first2, *last1, *last2, *department;
    const char *display, *name, *salutation;
  } cases[] = {
      {"frau", "Dr.", "Anna", "Maria", "Meier", "Schulz", "Vertrieb", "Dr. Anna Meier-Schulz",
       "Dr. Anna Maria Meier Schulz, Vertrieb", "frau Dr. Meier Schulz "},
      {"", "", "Jorge", "", "Lopez", "Diaz", "", "Jorge Lopez Diaz", "Chorche Lopez Diaz", "Jorge Lopez Diaz "},
      // Second names only after first ones; the display name keeps what is there.
      {"HERR", "", "", "Ole", "", "Berg", "", "Berg", "", "HERR "},
  };
  // Three forms of one contact. The display name leaves out the second first name and the
  // department. The spoken name uses transcriptions, so Jorge becomes "Chorche", while the display
  // name and the salutation keep the spelling.
  for (auto& c : cases) {
    DlgContact k{};
    snprintf(k.gender, sizeof k.gender, "%s", c.gender);
    snprintf(k.title1, sizeof k.title1, "%s", c.title1);
    snprintf(k.firstname1, sizeof k.firstname1, "%s", c.first1);
    snprintf(k.firstname2, sizeof k.firstname2, "%s", c.first2);
    snprintf(k.lastname1, sizeof k.lastname1, "%s", c.last1);
    snprintf(k.lastname2, sizeof k.lastname2, "%s", c.last2);
    snprintf(k.department, sizeof k.department, "%s", c.department);
    char display[128];
    EXPECT_STREQ(DlgContactDisplayName(ctx(), &k, display, sizeof display), c.display);
    g_said.clear();
    DlgSayContactName(ctx(), &k);
    DlgSayContactSalutation(ctx(), &k);
    // The name is followed by a pause of 100 and the salutation by one of 200. In the last case
    // the name is empty, yet the empty text and its pause are still sent.
    EXPECT_EQ(g_said, (std::vector<std::string>{c.name, "@100", c.salutation, "@200"})) << c.display;
  }
}

TEST_P(ModuleRuntime, NewMessagesNewestFirstFilteredAndCollapsed) {
  // Each row tests a rule. 'd' is already played and the row at 5000 has no record, so both stay
  // out; "no" counts as unplayed like an empty column; the two 'c' rows share a record and have to
  // come back as one message.
  struct Row {
    int32_t time;
    const char *record, *ext, *played;
  } rows[] = {
      {1000, "a", "wav", ""},     {2000, "b", "pdf", ""},     {3000, "c", "mp3", "no"}, {3001, "c", "mp3", ""},
      {4000, "d", "wav", "yes"},  {5000, "", "wav", ""},      {6000, "e", "txt", ""},
  };
  for (auto& r : rows) {
    char id[9];
    DlgSortId(id, r.time);
    ASSERT_TRUE(Exec(std::string("INSERT INTO logfile VALUES('1', '") + id + "', '', '030', '55', '', '', '', '" +
                     r.record + "', '" + r.played + "', '" + r.ext + "')"));
  }
  struct {
    const char* filter;
    std::vector<std::string> records;
  } cases[] = {
      {"", {"e", "c", "b", "a"}},
      {"mp3", {"e", "c", "a"}},
      {"tif", {"e", "b"}},
  };
  // The filter names a kind of media and not an exact extension: "mp3" also lets the wav of 'a'
  // through, and "tif" the pdf of 'b'. 'e' with its txt belongs to neither kind and passes both.
  for (auto& c : cases) {
    DlgMessage m[8];
    int n = DlgGetNewMessages(ctx(), m, 8, "55", c.filter);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++) got.emplace_back(m[i].record);
    EXPECT_EQ(got, c.records) << c.filter;
  }
  // A full array ends the list. After 'e', the second entry is 'c' with time 3001, the newer of
  // its two rows.
  DlgMessage two[2];
  ASSERT_EQ(DlgGetNewMessages(ctx(), two, 2, "55", ""), 2);
  EXPECT_EQ(two[1].time, 3001);
  EXPECT_STREQ(two[1].phone_remote, "030");
}

TEST_P(ModuleRuntime, ConfigurationLevelsAndTheirWrites) {
  ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'answerphone_maxtime', '60')"));
  ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'merlo_pin', 'abc')"));
  ASSERT_TRUE(Exec("INSERT INTO config_local VALUES('u1', '*', 'answerphone_maxtime', '')"));
  ASSERT_TRUE(Exec("INSERT INTO config_local VALUES('u1', 'c1', 'answerphone_maxtime', '90')"));
  struct {
    const char *userid, *contactid, *label;
    int want;
  } reads[] = {
      {"u1", "c1", "answerphone_maxtime", 90},
      {"u1", "c2", "answerphone_maxtime", 60},  // past the empty "*" value
      {nullptr, nullptr, "answerphone_maxtime", 60},
      {"u1", "c1", "fehlt", -1},
  };
  // The search goes from the contact's row to the user's "*" row and then to config. An empty
  // value does not stop it, and a label found nowhere gives -1.
  for (auto& r : reads)
    EXPECT_EQ(DlgConfigLocalGetInt(ctx(), r.userid, r.contactid, r.label), r.want) << r.label;
  // A row whose text is not a number reads as 0, which keeps it apart from the -1 of a missing
  // one.
  EXPECT_EQ(DlgConfigGetInt(ctx(), "merlo_pin"), 0);
  EXPECT_EQ(DlgConfigGetInt(ctx(), "fehlt"), -1);

  // Each write lands at the most specific level named: updated or inserted.
  struct {
    const char *userid, *contactid, *value, *check;
  } writes[] = {
      {"u1", "c1", "120", "SELECT value FROM config_local WHERE userid='u1' AND contactid='c1'"},
      {"u1", "c9", "30", "SELECT value FROM config_local WHERE userid='u1' AND contactid='c9'"},
      {"u1", nullptr, "45", "SELECT value FROM config_local WHERE userid='u1' AND contactid='*'"},
      {"u2", nullptr, "50", "SELECT value FROM config_local WHERE userid='u2' AND contactid='*'"},
      {nullptr, nullptr, "75", "SELECT value FROM config WHERE label='answerphone_maxtime'"},
      {nullptr, "c1", "80", "SELECT value FROM config WHERE label='answerphone_maxtime'"},
  };
  // A contact without a user names no level in config_local, so the last write goes to config like
  // the one before it.
  for (auto& w : writes) {
    EXPECT_EQ(DlgConfigLocalSet(ctx(), w.userid, w.contactid, "answerphone_maxtime", w.value), 1) << w.value;
    EXPECT_EQ(Outside(w.check), w.value);
  }
  // Two rows existed. Of the six writes, two updated them, two inserted (u1 with c9, u2 with '*')
  // and two went to config, which makes four. A write that inserted instead of updating would
  // raise the count.
  EXPECT_EQ(Outside("SELECT COUNT(*) FROM config_local"), "4");
  EXPECT_EQ(DlgConfigLocalSetBool(ctx(), nullptr, nullptr, "boolNoMP3", 1), 1);
  // Written to config and read for a contact, so the value comes through both fallbacks.
  EXPECT_EQ(DlgConfigLocalGetBool(ctx(), "u1", "c1", "boolNoMP3"), 1);
  EXPECT_EQ(DlgConfigLocalSet(ctx(), "u1", nullptr, "", "x"), 0);
  // A signature of 4095 characters at the most specific level, twice (the
  // second time as an update, whose statement is the longest).
  const std::string signature(4095, 's');
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(DlgConfigLocalSet(ctx(), "u1", "c1", "editSignature", signature.c_str()), 1);
    // The query selects by label alone, so a second row from the second round would add a line and
    // fail the comparison.
    EXPECT_EQ(Outside("SELECT LENGTH(value) FROM config_local WHERE label='editSignature'"), "4095");
  }
  // The caller owns the returned string and has to release it through the context's own Free slot,
  // as below.
  char* copy = DlgConfigLocalGet(ctx(), "u1", "c9", "answerphone_maxtime");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "30");
  ctx()->services.Free(copy);
}

TEST_P(ModuleRuntime, NumberRules) {
  // The order of the fields is outside line, mobile, special, abroad. Each set but none includes
  // the outside line, since the other rights are tested on numbers that need it.
  const DlgNumberRights none{0, 0, 0, 0}, ext{1, 0, 0, 0}, abroad{1, 0, 0, 1}, mobile{1, 1, 0, 0},
      special{1, 0, 1, 0}, all{1, 1, 1, 1};
  // With prefix "0", a number without a leading 0 is internal: "23" passes even with null rights.
  // Otherwise the prefix comes off first: "001761234" becomes 01761234 and needs the mobile right,
  // "00044123" becomes 0044123, starts with "00" and needs abroad. 112 is refused even with all
  // rights.
  struct {
    const char *prefix, *cc, *number;
    const DlgNumberRights* rights;
    int want;
  } cases[] = {
      {"0", "00", "0112", &all, 0},       {"0", "00", "23", nullptr, 1},      {"0", "00", "00044123", &abroad, 1},
      {"0", "00", "00044123", &ext, 0},   {"0", "00", "001761234", &mobile, 1}, {"0", "00", "001761234", &ext, 0},
      {"0", "00", "00190123", &special, 1}, {"0", "00", "00190123", &mobile, 0}, {"0", "00", "0090123", &special, 1},
      {"0", "00", "0301234", &ext, 1},    {"0", "00", "0301234", &none, 0},   {"0", "00", "0118", &special, 1},
      {"", "00", "112", &all, 0},         {"", "00", "0301234", &ext, 1},     {"", "", "0301234", &abroad, 1},
      {"", "", "0301234", &ext, 0},
      // Every number then needs allow_abroad, and the later rules still hold.
      {"", "", "0900123", &abroad, 0},    {"", "", "0900123", &all, 1},       {"", "", "01761234", &abroad, 0},
  };
  for (auto& c : cases) {
    Exec("DELETE FROM config");
    Exec(std::string("INSERT INTO config VALUES('', 'number_prefix', '") + c.prefix + "')");
    Exec(std::string("INSERT INTO config VALUES('', 'number_cc_prefix', '") + c.cc + "')");
    // The check uses the prefixes read here and not the table, so they have to be read again after
    // each change of config.
    DlgReadNumberPrefixes(ctx());
    EXPECT_EQ(DlgCheckNumberRules(ctx(), c.number, c.rights), c.want)
        << "prefix '" << c.prefix << "' cc '" << c.cc << "' " << c.number;
  }
}

TEST_P(ModuleRuntime, LogRowsInsertedUpdatedAndDistinctWithinASecond) {
  DlgContact c{};
  strcpy(c.userid, "u1");
  strcpy(c.contactid, "c1");
  strcpy(c.phone_int, "55");
  strcpy(c.gender, "Frau");
  strcpy(c.lastname1, "Meier");
  strcpy(c.lastname2, "Schulz");
  strcpy(ctx()->caller, "0301234");
  const size_t logStart = LogText().size();
  uint32_t first = NotifyLogEntry(ctx(), 0, &c, "Anrufbeantworter", nullptr, 0);
  // The clock has not moved, so this row wants the same sort id as the first. Without a contact,
  // result and file the call still has to write a row.
  uint32_t second = NotifyLogEntry(ctx(), 0, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // The id is the complement of the time: 1700000000 is 6553f100 in hex, so the id is 9aac0eff. A
  // second later it would be 9aac0efe, so ascending order lists the newest row first.
  EXPECT_EQ(first, ~static_cast<uint32_t>(g_now.load()));
  EXPECT_NE(first, second);
  // The second row of the second is a retry, not a statement the database
  // refused.
  const std::string logged = LogText().substr(logStart);
  EXPECT_EQ(logged.find("odbc error"), std::string::npos) << logged;
  char taken[9], retried[9];
  snprintf(taken, sizeof taken, "%08x", first);
  snprintf(retried, sizeof retried, "%08x", second);
  EXPECT_NE(logged.find(std::string("Modul: log row: sortid ") + taken + " taken, retried as " + retried),
            std::string::npos)
      << logged;
  // An id other than 0 updates that row and is returned unchanged. The null result leaves the
  // stored text alone, as the query below shows with Anrufbeantworter still in place.
  EXPECT_EQ(NotifyLogEntry(ctx(), first, &c, nullptr, "abc_1.mp3", 0), first);
  char id[9];
  snprintf(id, sizeof id, "%08x", first);
  // The stored time is local: 22:13:20 UTC is expected as 23:13:20, so the test needs a time zone
  // one hour ahead of UTC on that date.
  EXPECT_EQ(Outside(std::string("SELECT userid, datetime, phone_remote, phone_local, called, calledid, result, "
                                "record, rec_ext FROM logfile WHERE sortid='") + id + "'"),
            "u1|14.11.2023 23:13:20|0301234|55|Meier-Schulz|c1|Anrufbeantworter|abc_1|mp3");
  // The first row now has a record, so the one left is the row retried under another id.
  EXPECT_EQ(Outside("SELECT COUNT(*) FROM logfile WHERE record=''"), "1");

  // A call-through message of 1023 characters goes in whole, as insert and
  // as update.
  const std::string message(1023, 'm');
  // The last argument marks the call-through entry, whose row gets user id 0 instead of the
  // contact's u1.
  uint32_t third = NotifyLogEntry(ctx(), 0, &c, message.c_str(), nullptr, 1);
  ASSERT_NE(third, 0u);
  snprintf(id, sizeof id, "%08x", third);
  EXPECT_EQ(Outside(std::string("SELECT userid, LENGTH(result) FROM logfile WHERE sortid='") + id + "'"), "0|1023");
  EXPECT_EQ(NotifyLogEntry(ctx(), third, &c, (message + "n").c_str(), "x.wav", 1), third);
  EXPECT_EQ(Outside(std::string("SELECT LENGTH(result) FROM logfile WHERE sortid='") + id + "'"), "1024");
}

TEST_P(ModuleRuntime, PinsAreUniqueExceptTheEmptyOne) {
  struct {
    const char* sql;
    bool ok;
  } steps[] = {
      {"INSERT INTO answer VALUES('1', '', '', '', '', '')", true},
      {"INSERT INTO answer VALUES('2', '', '', '', '', '')", true},
      {"UPDATE answer SET pin='4711' WHERE phone_int='1'", true},
      {"UPDATE answer SET pin='4711' WHERE phone_int='2'", false},
      {"UPDATE answer SET pin='4712' WHERE phone_int='2'", true},
  };
  // The refused update leaves row 2 with its empty PIN, and the last step shows that the
  // connection still takes statements after the error.
  for (auto& s : steps) EXPECT_EQ(Exec(s.sql), s.ok) << s.sql;
}

TEST_P(ModuleRuntime, PinLockCountsLocksAndExpires) {
  // One clock for all steps; "at" is seconds after the start.
  enum Op { kFail, kLocked };
  // The count restarts at 86411, reaches 9 at 86427, which does not lock yet, and 10 at 86428,
  // which does. The lock lasts a day from that failure: still closed 86399 seconds later, open at
  // 86400. Another caller or another module has its own count.
  struct {
    int at;
    Op op;
    const char *module, *caller;
    int want;  // kFail: failures now; kLocked: 1 locked
  } steps[] = {
      {0, kFail, "answer", "0301234", 1},
      {10, kFail, "answer", "0301234", 2},
      // More than a day after the previous failure: counted from 1 again.
      {10 + 86401, kFail, "answer", "0301234", 1},
      {86420, kFail, "answer", "0301234", 2},
      {86421, kFail, "answer", "0301234", 3},
      {86422, kFail, "answer", "0301234", 4},
      {86423, kFail, "answer", "0301234", 5},
      {86424, kFail, "answer", "0301234", 6},
      {86425, kFail, "answer", "0301234", 7},
      {86426, kFail, "answer", "0301234", 8},
      {86427, kFail, "answer", "0301234", 9},
      {86428, kLocked, "answer", "0301234", 0},
      {86428, kFail, "answer", "0301234", 10},
      {86429, kLocked, "answer", "0301234", 1},
      {86429, kLocked, "answer", "0309999", 0},
      {86429, kLocked, "merlo", "0301234", 0},
      {86428 + 86399, kLocked, "answer", "0301234", 1},
      {86428 + 86400, kLocked, "answer", "0301234", 0},
      // Callers without a number share one key; "'" stays inside its quotes.
      {200000, kFail, "merlo", nullptr, 1},
      {200001, kFail, "merlo", "", 2},
      {200002, kFail, "merlo", "0'1", 1},
      {200004, kFail, "merlo", nullptr, 3},
      {200005, kFail, "merlo", "0'1", 2},
  };
  const int32_t start = g_now.load();
  for (auto& s : steps) {
    // The clock has to be set before the call, and the steps have to stay in ascending time,
    // because each one builds on the rows left by those before it.
    g_now = start + s.at;
    int got = s.op == kFail ? DlgPinCountFailure(ctx(), s.module, s.caller)
                            : DlgPinLocked(ctx(), s.module, s.caller);
    EXPECT_EQ(got, s.want) << "at " << s.at << " op " << s.op << " " << s.module << " '"
                           << (s.caller ? s.caller : "(null)") << "'";
  }
  // Ten failures lock; a delete of the row lifts the lock.
  for (int i = 0; i < DLG_PIN_LOCK_LIMIT; i++) DlgPinCountFailure(ctx(), "merlo", "0'1");
  // The count stood at 2 before the loop, so it is now past the limit, and the lock has to hold
  // there too and not just at the limit itself.
  EXPECT_EQ(DlgPinLocked(ctx(), "merlo", "0'1"), 1);
  EXPECT_NE(LogText().find("Modul: PIN entry locked for caller '0'1'"), std::string::npos);
  ASSERT_TRUE(Exec("DELETE FROM pin_lock WHERE caller='0''1'"));
  EXPECT_EQ(DlgPinLocked(ctx(), "merlo", "0'1"), 0);
  // The row left is the one shared by the callers given as null and as an empty string.
  EXPECT_EQ(Outside("SELECT COUNT(*) FROM pin_lock WHERE module='merlo'"), "1");
}

TEST_P(ModuleRuntime, FaxQueueTimesCompareWithNow) {
  // NOW() is the database's clock and not g_now, so the two times are put centuries apart. SQLite
  // has no NOW() of its own, so the statement also shows that the runtime's route to the database
  // accepts it on both backends.
  ASSERT_TRUE(Exec("INSERT INTO dunmor (guid, status, repeat_count, created, nexttry) "
                   "VALUES ('due', 0, 0, NOW(), '2000-01-01 00:00:00')"));
  ASSERT_TRUE(Exec("INSERT INTO dunmor (guid, status, repeat_count, created, nexttry) "
                   "VALUES ('later', 0, 0, NOW(), '2999-01-01 00:00:00')"));
  int st = ctx()->services.DialogDbQuery(
      ctx(), "SELECT * FROM dunmor WHERE repeat_count<268435456 AND (nexttry IS NULL OR nexttry<NOW())");
  // A handle of 0 is valid; a negative one means the query failed. An open query has to be closed
  // after the last fetch.
  ASSERT_GE(st, 0);
  std::vector<std::string> due;
  while (ctx()->services.OdbcFetch(st) == 1) due.emplace_back(ctx()->services.OdbcGetString(st, "guid"));
  ctx()->services.OdbcCloseQuery(st);
  EXPECT_EQ(due, std::vector<std::string>{"due"});
  EXPECT_EQ(Outside("SELECT COUNT(*) FROM dunmor WHERE created IS NOT NULL"), "2");
}

TEST_P(ModuleRuntime, DailyCleanupOncePerDay) {
  // The folders carry the backend's name, so files left by one variant cannot affect the other.
  const std::string faxIn = zt::Root() + "/faxin-" + GetParam().name + "/";
  const std::string voice = zt::Root() + "/voice-" + GetParam().name + "/";
  mkdir(faxIn.c_str(), 0700);
  mkdir(voice.c_str(), 0700);
  ProfileSetString("spool", "fax.in", faxIn.c_str());
  ProfileSetString("tts", "pcm_record", voice.c_str());
  const int32_t now = g_now.load();
  const int32_t day = now / 86400;
  // nextCleanup holds a day number, seconds divided by 86400. Today's number makes the cleanup
  // due.
  ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'nextCleanup', '" + std::to_string(day) + "')"));
  ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'delInFaxDays', '3')"));
  ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'delInMsgDays', '3')"));
  // The limit is three days. altfax and altmsg are past it and neufax is not; altmp3 is as old as
  // altmsg, but its row and files have to stay; weg goes at age 0 because 'todel' asks for it.
  struct Row {
    const char *record, *ext;
    int ageDays;
    const char* folder;  // where its files lie
    bool gone;
  } rows[] = {
      {"altfax", "pdf", 5, "fax", true},   {"neufax", "pdf", 1, "fax", false},
      {"altmsg", "wav", 5, "voice", true}, {"altmp3", "mp3", 5, "voice", false},
      {"weg", "todel", 0, "voice", true},
  };
  int second = 0;
  for (auto& r : rows) {
    char id[9];
    // The counter keeps the sort ids apart for rows of the same age, and the 10 seconds put even a
    // row of age 0 in the past.
    DlgSortId(id, now - r.ageDays * 86400 - 10 - second++);
    ASSERT_TRUE(Exec(std::string("INSERT INTO logfile VALUES('1', '") + id + "', '', '', '', '', '', '', '" + r.record +
                     "', '', '" + r.ext + "')"));
    const std::string& dir = strcmp(r.folder, "fax") == 0 ? faxIn : voice;
    // Each record gets all four files, so the count in the log shows which extensions the cleanup
    // removes for a fax and for a voice message.
    for (const char* e : {".pdf", ".tif", ".wav", ".mp3"}) zt::WriteFile(dir + r.record + e, "x");
  }
  // A record that names a path is never followed.
  char id[9];
  // Nine days old, so age alone would make this row due and only its path can hold the cleanup
  // back.
  DlgSortId(id, now - 9 * 86400);
  const std::string outside = zt::Root() + "/outside-" + GetParam().name;
  zt::WriteFile(outside + ".pdf", "keep");
  ASSERT_TRUE(Exec(std::string("INSERT INTO logfile VALUES('1', '") + id + "', '', '', '', '', '', '', '../outside-" +
                   GetParam().name + "', '', 'pdf')"));

  const size_t logBefore = LogText().size();
  DlgDailyCleanup(ctx());
  const std::string log = LogText().substr(logBefore);
  for (auto& r : rows) {
    const std::string& dir = strcmp(r.folder, "fax") == 0 ? faxIn : voice;
    const char* ext = strcmp(r.folder, "fax") == 0 ? ".pdf" : ".wav";
    struct stat st;
    EXPECT_EQ(stat((dir + r.record + ext).c_str(), &st) != 0, r.gone) << r.record;
    // A cleaned row is not deleted; its rec_ext becomes 'del', so the entry stays in the log.
    EXPECT_EQ(Outside(std::string("SELECT rec_ext FROM logfile WHERE record='") + r.record + "'"),
              r.gone ? "del" : r.ext)
        << r.record;
  }
  EXPECT_EQ(zt::ReadFile(outside + ".pdf"), "keep");
  EXPECT_EQ(Outside("SELECT value FROM config WHERE label='nextCleanup'"), std::to_string(day + 1));
  // altfax .pdf .tif, altmsg .wav .mp3, weg's voice files .wav .mp3
  EXPECT_NE(log.find("database cleanup: 3 entries updated, 6 files deleted"), std::string::npos) << log;
  EXPECT_NE(log.find("record '../outside-"), std::string::npos) << log;

  // The same day again: nothing.
  ASSERT_TRUE(Exec("UPDATE logfile SET rec_ext='todel' WHERE record='neufax'"));
  DlgDailyCleanup(ctx());
  EXPECT_EQ(Outside("SELECT rec_ext FROM logfile WHERE record='neufax'"), "todel");
  // One day on, the clock reaches the stored day + 1 and the cleanup is due again.
  g_now = now + 86400;
  DlgDailyCleanup(ctx());
  EXPECT_EQ(Outside("SELECT rec_ext FROM logfile WHERE record='neufax'"), "del");
}

// Two dialogs end together: the second reads the due day, then the first
// runs the whole cleanup before the second claims the day. Only one runs it.
DialogContext* g_cleanupCtx = nullptr;
void CleanupMeanwhile(DialogContext*) {
  // The hook has to go first, or the cleanup called on the next line would enter it again without
  // end.
  DlgSetCleanupHook(nullptr);
  DlgDailyCleanup(g_cleanupCtx);
}

TEST_P(ModuleRuntime, DailyCleanupRunsOnceForDialogsEndingTogether) {
  const int32_t day = g_now.load() / 86400;
  // Due today, three days overdue and an empty value all have to run once and leave tomorrow's
  // number, not the old number plus one.
  for (const std::string& due : {std::to_string(day), std::to_string(day - 3), std::string()}) {
    SCOPED_TRACE("due '" + due + "'");
    ASSERT_TRUE(Exec("DELETE FROM config"));
    ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'nextCleanup', '" + due + "')"));
    const size_t before = LogText().size();
    g_cleanupCtx = ctx();
    DlgSetCleanupHook(&CleanupMeanwhile);
    // The outer call reads the due day and enters the hook, where the inner call cleans up and
    // moves the day on. The outer call then has to notice that the day is taken and stop without a
    // run of its own.
    DlgDailyCleanup(ctx());
    // Removes the hook in case the cleanup did not reach it, so that it cannot fire in a later
    // test.
    DlgSetCleanupHook(nullptr);
    const std::string log = LogText().substr(before);
    size_t runs = 0;
    // Counts the summary lines, one for each run, in the part of the log written since this round
    // began.
    for (size_t at = log.find("database cleanup: "); at != std::string::npos; at = log.find("database cleanup: ", at + 1))
      ++runs;
    EXPECT_EQ(runs, 1u) << log;
    EXPECT_EQ(Outside("SELECT value FROM config WHERE label='nextCleanup'"), std::to_string(day + 1));
  }
}

TEST(NotifyText, HtmlToText) {
  struct {
    const char *html, *text;
  } cases[] = {
      {"&auml;&Auml;&#65;&unbekannt;x", "\xE4\xC4" "Ax"},
      {"  a   b<br>c<P>d</p>e", "a b\nc\nde"},
      {"&#0;&#256;&lt;b&gt; &amp; &euro;", "<b> & \x80"},
      {"a < b, AT&T gilt", "a < b, AT gilt"},
      {"<b>fett</b> &nbsp;&yuml;", "fett \xA0\x9F"},
  };
  for (auto& c : cases) {
    std::string buffer = c.html;
    // The text is converted in place and ends at its new terminator. The string object keeps its
    // old length, so the result has to be read through c_str().
    NotifyHtmlToText(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.text) << c.html;
  }
}

TEST(NotifyText, MailAddressesAndMediaKinds) {
  struct {
    const char* text;
    int want;
  } addresses[] = {{"a.b@c.de", 1}, {"ab@cde", 0}, {"a@b@c.de", 0}, {"HP LaserJet", 0}, {"/srv/fax", 0}};
  for (auto& a : addresses) EXPECT_EQ(NotifyCheckMailAddress(a.text), a.want) << a.text;
  // Kind 1 is sound and 2 a fax document, whatever the case of the letters. A png is neither and
  // gives 0, like an empty extension.
  struct {
    const char* ext;
    int kind;
  } kinds[] = {{"WAV", 1}, {"pcm", 1}, {"mp3", 1}, {"tif", 2}, {"PDF", 2}, {"png", 0}, {"", 0}};
  for (auto& k : kinds) EXPECT_EQ(NotifyMediaKind(k.ext), k.kind) << k.ext;
}

}  // namespace
