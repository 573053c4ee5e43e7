// The voicemail dialog in process, on SQLite and on PostgreSQL: the whole
// dialog runs on a thread of its own against a context whose database slots
// are the server's and whose prompts, keys and recordings are scripted. Each
// prompt label's text is the label itself, so what the dialog says reads as
// the labels it played; "wait N" marks a key wait of N ms.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/profile.h"
#include "db/odbc.h"
#include "dialog/answer/answer.h"
#include "dialog/runtime/pinlock.h"
#include "dialog/runtime/tests/moddb.h"
#include "dialog/runtime/tests/scriptedcall.h"
#include "server/dialoglist.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

using moddb::ContextPtr;

// Seeds the tables, puts one call through AnswerStart with scripted keys, then checks what was
// said and which rows are left. The fixture replaces file services, clock and sleep, so
// recordings, dates and pauses come out the same in each run. The script, the exec hook and the
// log belong to the whole process, so the tests have to run one after another. Drawing a new PIN
// is tested without a call, straight on DlgAnswerNewPin.
std::string RecordDir() { return zt::Root() + "/record/"; }

// Registered during static initialization, so the databases are set up before the first test runs.
// GoogleTest owns the object. The two names are the DSNs that the instantiation of the suite uses
// again below.
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new moddb::Databases("vmsqlite", "vmpg"));

// Reads the whole log written so far. A test that wants only the lines of one call notes the size
// before it and cuts there.
std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/answer_test.log"); }

// 14 March 2024 (a Thursday), 10:00 local time.
int32_t LocalTime(int day, int hour, int minute) {
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for March 2024.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value lets mktime find out itself whether daylight saving time applies on that day.
  t.tm_isdst = -1;
  return static_cast<int32_t>(mktime(&t));
}
// The frozen present that the expected dates are measured from: the 13th is spoken as yesterday,
// the 12th as Tuesday with its date.
const int32_t kNow = LocalTime(14, 10, 0);
int32_t TestNow() { return kNow; }

// The script of one call.
struct Script : scripted::Caller {
  int greetingBytes = 0;  // what a greeting recording holds (loud noise)
};
// Global because ScriptOpenFile is called with the context and a path only and has no other way to
// reach the script. Call replaces it before each run.
Script g_script;

// Stands in for opening a recording: the complete file is written at once, so the dialog finds its
// content without any audio having arrived. Only the last part of the path is kept and the file
// goes to the test's record folder.
int ScriptOpenFile(DialogContext* ctx, const char* path, int) {
  const char* name = strrchr(path, '/');
  std::string file = RecordDir() + (name ? name + 1 : path);
  // The fixed seed gives the same samples in each run.
  std::mt19937 noise(7);
  std::string data(static_cast<size_t>(g_script.greetingBytes), '\0');
  // Fills whole 16-bit samples; the bound i + 1 keeps the two-byte copy inside the buffer if the
  // size is odd, and an empty greeting skips the loop.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    // The cast to int comes before the subtraction because the generator's numbers are unsigned
    // and would wrap below zero. The samples lie between -10000 and 9999.
    int16_t sample = static_cast<int16_t>(static_cast<int>(noise() % 20000) - 10000);
    memcpy(&data[i], &sample, 2);
  }
  zt::WriteFile(file, data);
  // Leaves the real location in the context, since it can differ from the path the dialog asked
  // for.
  snprintf(ctx->recordingPath, sizeof ctx->recordingPath, "%s", file.c_str());
  return 1;
}

using scripted::Backend;
using scripted::ExpectRuns;
using scripted::Joined;

// Reset stores each of these with itself as its text. A label that an expectation names has to be
// in this list, or it has no row in prompts.
const char* const kLabels[] = {
    "p_ab_changegreeting", "p_ab_changepin", "p_ab_enter_pin", "p_ab_enter_pin_more", "p_ab_greetingwasrecorded",
    "p_ab_hangupifyouwant", "p_ab_heargreeting", "p_ab_hearorchangegreeting", "p_ab_hearorchangepin",
    "p_ab_hearpinagain", "p_ab_iamthemailbox", "p_ab_invalidchoice", "p_ab_leaveyourmsg", "p_ab_mainmenu",
    "p_ab_more_than", "p_ab_msg_again", "p_ab_msg_next", "p_ab_msg_save", "p_ab_msg_saved", "p_ab_msgbeep",
    "p_ab_newmsg", "p_ab_nextmsg", "p_ab_nomsg", "p_ab_noonehere", "p_ab_nowplaying1msg", "p_ab_nowplayingmsg",
    "p_ab_pin_not_found", "p_ab_playgreeting", "p_ab_press0", "p_ab_press1", "p_ab_press2", "p_ab_press3",
    "p_ab_received", "p_ab_recordgreeting", "p_ab_recordgreeting2", "p_ab_relogin", "p_ab_returntomain",
    "p_ab_saygreeting", "p_ab_setredirect", "p_ab_thisismailboxof", "p_ab_thisismailboxofnr", "p_ab_youhave",
    "p_ab_youhaveonemsg", "p_ab_yournewpinis", "p_ab_yourpinis", "p_attime", "p_bye", "p_canthelpyou", "p_clock",
    "p_den", "p_hello_morning", "p_hello", "p_hello_evening", "p_hello_neutral", "p_thankyou", "p_today",
    "p_yesterday"};

// Runs each test once per database. The context lasts for one test, but a test makes several calls
// on it, so Reset clears the tables between cases and Call clears the state of the previous call.
class Voicemail : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ctx_ = moddb::NewContext("Voicemail", GetParam().dsn);
    // The result is not checked because the folder may already exist from an earlier test.
    mkdir(RecordDir().c_str(), 0770);
    ProfileSetString("tts", "pcm_record", RecordDir().c_str());
    ASSERT_GE(ctx_->odbcConnection, 0);
    DialogServices& s = ctx_->services;
    scripted::Install(s);
    // The two file services are set after Install, so they replace whatever it put there.
    s.DialogOpenFile = ScriptOpenFile;
    s.DialogCloseFile = scripted::Zero;
    DlgSetClock(TestNow);
    DlgSetSleep(scripted::NoSleep);
  }
  // Empty tables, the prompts and the owner's rows.
  void Reset() {
    // The cases of a table share one database, so nothing may carry over. A row left in pin_lock,
    // for example, would add the failures of one case to the next.
    for (const char* table : {"answer", "logfile", "prompts", "contact", "config", "config_local", "pin_lock"})
      ASSERT_TRUE(Exec(std::string("DELETE FROM ") + table)) << table;
    for (const char* label : kLabels) ASSERT_TRUE(Exec(std::string("INSERT INTO prompts VALUES('") + label + "', '" + label + "')"));
    // The owner: a contact with mailbox 0301234, PIN 24680.
    ASSERT_TRUE(Exec("INSERT INTO contact (userid, contactid, lastname1, phone_int, email, used) "
                     "VALUES ('7', 'c1', 'Meier', '0301234', 'meier@example.org', 'yes')"));
    ASSERT_TRUE(Exec("INSERT INTO answer VALUES('0301234', '24680', 'meier@example.org', '', '', '')"));
  }
  // The clock and sleep hooks are set outside the context and would outlive it, so they are taken
  // back here.
  void TearDown() override {
    DlgSetClock(nullptr);
    DlgSetSleep(nullptr);
  }

  DialogContext* ctx() { return ctx_.get(); }
  bool Exec(const std::string& sql) { return moddb::Exec(ctx(), sql); }
  std::string Value(const std::string& sql) { return moddb::Value(ctx(), sql); }
  // Adds a message for the owner's mailbox that has not been heard. The row holds its time in the
  // sort id alone, so that is where the spoken date and time come from.
  void Message(int32_t time, const std::string& record) {
    char id[9];
    DlgSortId(id, time);
    ASSERT_TRUE(Exec(std::string("INSERT INTO logfile VALUES('7', '") + id + "', '', '0309999', '0301234', '', '', "
                     "'Anrufbeantworter', '" + record + "', '', 'mp3')"));
  }
  // Runs one call on a thread of its own until the dialog ends.
  std::vector<std::string> Call(const char* caller, const char* called, const std::string& keys, int greetingBytes = 0) {
    // The caller and called numbers decide the path through the dialog: 0309999 calling 0301234
    // hears the greeting, while 0301234 calling 0300000 is the owner and goes straight to his
    // messages.
    snprintf(ctx()->caller, sizeof ctx()->caller, "%s", caller);
    snprintf(ctx()->called, sizeof ctx()->called, "%s", called);
    // An earlier call on the same context may have left its abort flag and connections behind, so
    // both are put back before the new one starts.
    DialogStore(ctx()->abortFlag, 0);
    for (auto& e : ctx()->connections) e.callHandle = -1;
    // The first entry becomes the only live connection and the primary one; the loop above marked
    // the others as unused with -1.
    ctx()->connections[0].callHandle = 1;
    ctx()->connections[0].primary = 1;
    // A new script drops what the last call left in the old one; keys and greeting size must be
    // set after this.
    g_script = Script{};
    g_script.keys = keys;
    g_script.greetingBytes = greetingBytes;
    return scripted::Run(ctx(), AnswerStart, g_script);
  }

  ContextPtr ctx_;
};

INSTANTIATE_TEST_SUITE_P(Db, Voicemail, testing::Values(Backend{"sqlite", "vmsqlite"}, Backend{"postgres", "vmpg"}),
                         scripted::BackendName);

// The main menu as the owner of a mailbox without a greeting hears it.
const std::vector<std::string> kMainMenu = {
    "p_ab_mainmenu", "@1000", "p_ab_hearorchangepin", "@200", "p_ab_press1", "@1000", "p_ab_recordgreeting", "@200",
    "p_ab_press2",   "@1000", "p_ab_relogin",         "@200", "p_ab_press3", "@1000", "p_ab_hangupifyouwant", "@1000",
    "wait 10000"};
// The menu after a message.
const std::vector<std::string> kMessageMenu = {
    "p_ab_msg_again", "@200", "p_ab_press1", "@1000", "p_ab_msg_save",     "@200", "p_ab_press2", "@1000",
    "p_ab_msg_next",  "@200", "p_ab_press3", "@1000", "p_ab_returntomain", "@200", "p_ab_press0", "@1000",
    "@10000",         "wait 0"};

// Joins runs that must follow each other without a gap. Given separately, ExpectRuns would accept
// other prompts between them.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Goes through the table with one call per case. The "@" entries in the runs are pauses in
// milliseconds, so a changed pause fails a case just as a changed prompt does.
TEST_P(Voicemail, PromptSequences) {
  struct Case {
    const char* name;
    // These statements run after Reset, so they can change the owner's rows as well as add new
    // ones.
    std::vector<std::string> setup;
    std::vector<std::pair<int32_t, std::string>> messages;  // time, record (of mailbox 0301234)
    int bulk;                                               // that many messages of today besides
    // 0300000 belongs to no contact and acts as the box's own number; calling it leads to the
    // messages or the PIN entry instead of a greeting.
    const char *caller, *called;
    // The literals are split by purpose and joined by the compiler: "1" "24680#" is a key pressed
    // in the greeting, then the PIN with its closing "#". A "." is a wait that runs out without a
    // key.
    std::string keys;
    // One second takes 16000 bytes, 8000 samples of two bytes. So 8000 bytes are half a second,
    // which is refused, and 32000 bytes are two seconds, which are kept.
    int greetingBytes;
    std::vector<std::vector<std::string>> runs;  // each found whole in what was said, in this order
    std::vector<std::pair<std::string, std::string>> rows;  // query -> value afterwards
  } cases[] = {
      {"owner's key during the greeting",
       {},
       {},
       0,
       "0309999",
       "0301234",
       "1" "24680#",
       0,
       {{"@700", "p_ab_thisismailboxofnr", "@200", "0", "@400", "3", "@400", "0", "@400", "1", "@400", "2", "@400",
         "3", "@400", "4", "@400", "@700", "p_ab_noonehere", "@200", "p_ab_leaveyourmsg", "@200", "wait 0",
         "p_hello", "@500", "p_ab_iamthemailbox", "@500", "p_ab_enter_pin", "wait 10000"},
        {"p_ab_nomsg", "@1000"},
        kMainMenu},
       {{"SELECT COUNT(*) FROM logfile WHERE result='Anrufbeantworter'", "0"},
        {"SELECT phone_local FROM logfile WHERE result='AB-Abfrage' AND userid='0'", "0301234"}}},
      {"message of 23:59 yesterday, then one of Tuesday",
       {},
       {{LocalTime(13, 23, 59), "gestern"}, {LocalTime(12, 8, 5), "dienstag"}},
       0,
       "0301234",
       "0300000",
       "3" "0",
       0,
       {{"p_hello", "@500", "p_ab_youhave", "2", "p_ab_newmsg", "@500", "p_ab_nowplayingmsg", "@500",
         "p_ab_received", "p_yesterday", "@500", "p_attime", "23", "p_clock", "59", "@1000", "gestern.pcm", "@1000"},
        kMessageMenu,
        {"p_ab_nextmsg", "@1000", "p_ab_received", "Dienstag", "@100", "p_den", "@100", "12.", "@100", "M\xE4rz",
         "@100", "p_attime", "8", "p_clock", "5", "@1000", "dienstag.pcm", "@1000"},
        Concat({kMessageMenu, kMainMenu})},
       {{"SELECT played FROM logfile WHERE record='gestern'", "yes"},
        {"SELECT played FROM logfile WHERE record='dienstag'", ""}}},
      {"75 new messages",
       {},
       {},
       75,
       "0301234",
       "0300000",
       "",
       0,
       {{"p_ab_youhave", "p_ab_more_than", "59", "p_ab_newmsg", "@500", "p_ab_nowplayingmsg", "@500",
         "p_ab_received", "p_today", "@500"}},
       {}},
      {"the owner behind the ignored prefix needs no PIN",
       {"INSERT INTO config VALUES('', 'ignore_prefix', '9')"},
       {},
       0,
       "90301234",
       "0300000",
       "",
       0,
       {{"p_hello", "@500", "p_ab_nomsg", "@1000", "p_ab_mainmenu"}},
       {{"SELECT phone_remote FROM logfile WHERE result='AB-Abfrage'", "0301234"}}},
      {"known caller without a mailbox",
       {"INSERT INTO contact (userid, contactid, lastname1, phone_int, used) VALUES ('8', 'c2', 'Neu', '0305555', 'yes')"},
       {},
       0,
       "0305555",
       "0300000",
       "",
       0,
       {{"p_hello", "@500", "p_ab_iamthemailbox", "@500", "p_ab_setredirect", "@1000", "p_ab_mainmenu"}},
       {{"SELECT LENGTH(pin) FROM answer WHERE phone_int='0305555'", "5"}}},
      {"greeting under one second",
       {"UPDATE answer SET greeting='greeting_0301234'"},
       {},
       0,
       "0301234",
       "0300000",
       "2" "1",
       8000,
       {{"p_ab_hearorchangegreeting"},
        {"p_ab_saygreeting", "@500", "p_ab_msgbeep", "p_thankyou", "@500", "p_ab_recordgreeting2", "@200"}},
       {{"SELECT greeting FROM answer WHERE phone_int='0301234'", ""}}},
      {"greeting of two seconds",
       {},
       {},
       0,
       "0301234",
       "0300000",
       "2" "1" "2" ".",
       32000,
       {{"p_ab_saygreeting", "@500", "p_ab_msgbeep", "p_thankyou", "@500", "p_ab_greetingwasrecorded", "@500",
         "p_ab_changegreeting", "@200", "p_ab_press1", "@1000", "p_ab_heargreeting", "@200", "p_ab_press2", "@1000",
         "p_ab_returntomain", "@200", "p_ab_press0", "@1000", "wait 10000", "p_ab_playgreeting", "@500",
         "greeting_0301234.pcm", "@1000", "wait 0", "p_ab_changegreeting"}},
       {{"SELECT greeting FROM answer WHERE phone_int='0301234'", "greeting_0301234"}}},
  };
  for (auto& c : cases) {
    Reset();
    for (const std::string& sql : c.setup) ASSERT_TRUE(Exec(sql)) << sql;
    for (auto& [time, record] : c.messages) Message(time, record);
    // Gives each message a second of its own and thus its own sort id. With 75 messages they run
    // from 09:59:00 back to 09:57:46, all of today.
    for (int i = 0; i < c.bulk; i++) Message(kNow - 60 - i, "m" + std::to_string(i));
    std::vector<std::string> said = Call(c.caller, c.called, c.keys, c.greetingBytes);
    ExpectRuns(c.name, said, c.runs);
    // The runs may match anywhere in what was said, so the end of the dialog is checked on its
    // own.
    EXPECT_EQ(said.back(), "END") << c.name;
    for (auto& [sql, want] : c.rows) EXPECT_EQ(Value(sql), want) << c.name << ": " << sql;
  }
}

// Seeds the failure count instead of typing ten wrong PINs, which puts a case right at the limit:
// from 9, one wrong entry makes 10 and locks, and the right PIN after it is refused.
TEST_P(Voicemail, PinEntriesAndTheLockout) {
  // A refusal has to end in the goodbye and the end of the dialog, not in another prompt for the
  // PIN.
  const std::vector<std::string> refused = {"p_ab_pin_not_found", "@1000", "p_canthelpyou", "@500", "p_bye", "END"};
  const std::vector<std::string> loggedIn = {"p_ab_nomsg", "@1000", "p_ab_mainmenu"};
  struct Case {
    const char* name;
    int failures, age;  // the caller's pin_lock row (failures -1: none)
    std::vector<std::string> setup;
    // The seeded row is for 0309999 whatever stands here, so a case with another caller shows that
    // the lock goes by number.
    const char* caller;
    // In the case of fifteen keys, "24680" and ten zeros fill the entry, the "1" after them is
    // dropped and "#" submits it, so it matches the stored PIN of fifteen digits.
    std::string keys;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::pair<std::string, std::string>> rows;
    // False demands that the line is absent, so a lock reported for the wrong caller or too early
    // fails too.
    bool lockLogged;
  } cases[] = {
      {"one below the limit: a wrong PIN locks, the right one is then refused",
       9, 60, {}, "0309999", "11111#" "24680#",
       {{"wait 10000", "@1000", "p_ab_pin_not_found", "@1000", "p_ab_enter_pin"}, refused},
       {{"SELECT failures FROM pin_lock WHERE module='answer' AND caller='0309999'", "10"},
        {"SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'", "0"}},
       true},
      {"locked: the right PIN is refused and not counted",
       10, 60, {}, "0309999", "24680#",
       {{"p_ab_enter_pin", "wait 10000", "wait 10000", "wait 10000", "wait 10000", "wait 10000", "wait 10000"}, refused},
       {{"SELECT failures FROM pin_lock WHERE caller='0309999'", "10"},
        {"SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'", "0"}},
       true},
      {"another number is not locked",
       10, 60, {}, "0308888", "24680#", {loggedIn},
       {{"SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'", "1"}}, false},
      {"a lock runs out a day after the last failure",
       10, 86400, {}, "0309999", "24680#", {loggedIn},
       {{"SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'", "1"}}, false},
      {"a right PIN leaves the count of wrong ones",
       3, 60, {}, "0309999", "24680#", {loggedIn},
       {{"SELECT failures FROM pin_lock WHERE caller='0309999'", "3"}}, false},
      {"'#' alone never opens a mailbox with an empty PIN; five failures end the call",
       -1, 0, {"INSERT INTO answer VALUES('0307777', '', '', '', '', '')"}, "0309999", "#####",
       {{"p_ab_enter_pin", "wait 10000", "@1000", "p_ab_pin_not_found", "@1000", "p_ab_enter_pin", "wait 10000"},
        {"@1000", "p_ab_pin_not_found", "@1000", "p_canthelpyou", "@500", "p_bye", "END"}},
       {{"SELECT failures FROM pin_lock WHERE caller='0309999'", "5"},
        {"SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'", "0"}},
       false},
      {"keys after the fifteenth are dropped",
       -1, 0, {"UPDATE answer SET pin='246800000000000'"}, "0309999", "24680" "0000000000" "1" "#", {loggedIn},
       {{"SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'", "1"}}, false},
      {"the third time-out ends the entry uncounted",
       -1, 0, {}, "0309999", "." "2" "." ".",
       {{"p_ab_enter_pin", "wait 10000", "p_ab_enter_pin", "wait 10000", "wait 10000", "p_ab_enter_pin_more",
         "wait 10000", "p_canthelpyou", "@500", "p_bye", "END"}},
       {{"SELECT COUNT(*) FROM pin_lock", "0"}}, false},
  };
  for (auto& c : cases) {
    Reset();
    for (const std::string& sql : c.setup) ASSERT_TRUE(Exec(sql)) << sql;
    // With -1 the caller has no row at all, which also tests that the first failure creates one.
    if (c.failures >= 0) {
      // The age is turned into a time before the frozen clock. An age of 60 seconds keeps the
      // lock, while exactly 86400 already counts as run out.
      ASSERT_TRUE(Exec("INSERT INTO pin_lock VALUES('answer', '0309999', " + std::to_string(c.failures) + ", " +
                       std::to_string(kNow - c.age) + ")"));
    }
    // The log grows over all cases, so only what this call adds may be searched.
    const size_t logBefore = LogText().size();
    // Called directly: the box's own number has no contact.
    std::vector<std::string> said = Call(c.caller, "0300000", c.keys);
    ExpectRuns(c.name, said, c.runs);
    for (auto& [sql, want] : c.rows) EXPECT_EQ(Value(sql), want) << c.name << ": " << sql;
    const std::string log = LogText().substr(logBefore);
    const std::string line = std::string("Voicemail: PIN entry locked for caller '") + c.caller + "'";
    // Compares found with expected, which covers both the presence and the absence of the line.
    EXPECT_EQ(log.find(line) != std::string::npos, c.lockLogged) << c.name << "\n" << log;
    // The first and last match are at the same place when the line occurs once. Without a match
    // both are npos and the check holds as well.
    EXPECT_EQ(log.find(line), log.rfind(line)) << c.name << ": logged more than once";
  }
}

// A caller who knows one PIN guesses at others with his own between them,
// logging in again from the main menu ("3") and calling again: the wrong
// ones add up to the lock all the same, which then refuses his own PIN
// until a day after the last wrong one.
TEST_P(Voicemail, RightPinsBetweenWrongOnesDoNotResetTheCount) {
  Reset();
  // One round is two wrong PINs, the right one, and "3" in the main menu to log in again. It adds
  // two failures and one login.
  const std::string guesses = "1#" "2#" "24680#" "3";
  const std::vector<std::string> refused = {"p_ab_pin_not_found", "@1000", "p_canthelpyou", "@500", "p_bye", "END"};
  const std::string failures = "SELECT failures FROM pin_lock WHERE module='answer' AND caller='0309999'";
  const std::string logins = "SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'";

  // Three rounds in a single call make 6 failures and 3 logins. A count cleared by a right PIN
  // would stand at 2.
  Call("0309999", "0300000", guesses + guesses + guesses);
  EXPECT_EQ(Value(failures), "6");
  EXPECT_EQ(Value(logins), "3");

  const size_t logBefore = LogText().size();
  // Continues from 6: "3#" makes 7, the right PIN logs in for the fourth time, and "4#", "5#" and
  // "6#" make 8, 9 and 10. The last entry is right but meets the lock.
  std::vector<std::string> said = Call("0309999", "0300000", "3#" "24680#" "3" "4#" "5#" "6#" "24680#");
  ExpectRuns("locked in the second call", said, {refused});
  EXPECT_EQ(Value(failures), "10");
  EXPECT_EQ(Value(logins), "4");
  const std::string log = LogText().substr(logBefore);
  EXPECT_NE(log.find("Voicemail: PIN entry locked for caller '0309999'"), std::string::npos) << log;

  // Still locked in the next call, uncounted; open once the day has passed.
  said = Call("0309999", "0300000", "24680#");
  // The count stays at 10 because an entry refused by the lock is not counted.
  ExpectRuns("locked in the next call", said, {refused});
  EXPECT_EQ(Value(failures), "10");
  // The clock is frozen, so the last failure is moved back a day instead. Its age becomes 86400
  // seconds, the point at which the lock opens.
  ASSERT_TRUE(Exec("UPDATE pin_lock SET last_failure=last_failure-86400"));
  said = Call("0309999", "0300000", "24680#");
  ExpectRuns("open after the day", said, {{"p_ab_nomsg", "@1000", "p_ab_mainmenu"}});
  EXPECT_EQ(Value(logins), "5");
}

// DialogDbExec that refuses every PIN update.
int (*g_realExec)(DialogContext*, const char*) = nullptr;
// Counts the refused attempts; the test sets it to zero before it installs the hook.
int g_pinUpdates = 0;
// Reports failure for the PIN update without touching the database and passes other statements on
// to the real function, which must therefore be saved in g_realExec first.
int RefusePinUpdates(DialogContext* ctx, const char* sql) {
  // The 22 characters are the length of the compared text, so whatever PIN follows, the update is
  // recognised.
  if (strncmp(sql, "UPDATE answer SET pin=", 22) == 0) {
    g_pinUpdates++;
    return 0;
  }
  return g_realExec(ctx, sql);
}

// Draws PINs for two mailboxes in turn, then makes storing fail to see that the old PIN survives
// in the structure and in the table.
TEST_P(Voicemail, NewPinsAreFiveDigitsAndUniqueAndTwentyFailuresKeepTheOldOne) {
  Reset();
  DlgMailbox box, other;
  // The second mailbox starts with an empty PIN, so its first draw replaces nothing.
  ASSERT_TRUE(Exec("INSERT INTO answer VALUES('0302222', '', '', '', '', '')"));
  ASSERT_EQ(DlgGetMailbox(ctx(), &box, "0301234"), 1);
  ASSERT_EQ(DlgGetMailbox(ctx(), &other, "0302222"), 1);
  // The PINs are drawn at random, so one round would prove little; thirty rounds check the length,
  // the range and the difference between the two again and again.
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(DlgAnswerNewPin(ctx(), &box), 1);
    ASSERT_EQ(DlgAnswerNewPin(ctx(), &other), 1);
    EXPECT_EQ(strlen(box.pin), 5u) << box.pin;
    // Together with the length of five this rules out a leading zero: the PINs lie between 10000
    // and 99999.
    EXPECT_GE(atoi(box.pin), 10000);
    EXPECT_NE(strcmp(box.pin, other.pin), 0);
    // The structure and the row must agree, as the dialog can go on with the mailbox it holds
    // after the change.
    EXPECT_EQ(Value("SELECT pin FROM answer WHERE phone_int='0301234'"), box.pin);
  }
  // Copied into a string because box.pin is the mailbox's own buffer, which a draw can overwrite.
  const std::string old = box.pin;
  g_realExec = ctx()->services.DialogDbExec;
  g_pinUpdates = 0;
  ctx()->services.DialogDbExec = RefusePinUpdates;
  // An EXPECT and not an ASSERT, so the test goes on to the next line and puts the real function
  // back even if this fails.
  EXPECT_EQ(DlgAnswerNewPin(ctx(), &box), 0);
  ctx()->services.DialogDbExec = g_realExec;
  // One update per try: the limit is twenty, and no further update follows the last failure.
  EXPECT_EQ(g_pinUpdates, 20);
  // A PIN that was drawn but not stored must not stay in the structure, or the owner could be told
  // one that does not work.
  EXPECT_EQ(box.pin, old);
  EXPECT_EQ(Value("SELECT pin FROM answer WHERE phone_int='0301234'"), old);
  EXPECT_NE(LogText().find("Voicemail: error: no new PIN stored for mailbox '0301234' after 20 tries"),
            std::string::npos);
}

}  // namespace
