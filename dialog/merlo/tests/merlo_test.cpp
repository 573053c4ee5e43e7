// The call-through and call-back dialog in process, on SQLite and on
// PostgreSQL: the whole dialog runs on a thread of its own against a context
// whose database slots are the server's and whose prompts, keys and calls
// are scripted. Each prompt label's text is the label itself, so what the
// dialog says reads as the labels it played; "wait N" marks a key wait of N
// ms, "connect N" a call placed to N and "transfer N shown S" a transfer to
// N that shows S to the called party.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dialog/merlo/merlo.h"
#include "dialog/runtime/tests/moddb.h"
#include "dialog/runtime/tests/scriptedcall.h"
#include "testsupport/testsupport.h"

namespace {

using moddb::ContextPtr;

const testing::Environment* const g_env =
    testing::AddGlobalTestEnvironment(new moddb::Databases("merlosqlite", "merlopg"));

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/merlo_test.log"); }

constexpr int32_t kNow = 1710406800;  // March 2024
int32_t TestNow() { return kNow; }

// The script of one call.
struct Script : scripted::Caller {
  std::deque<int> transfers;   // per transfer: 0 connected, else the cause; none left: not connected (0x3490)
  int connectFailures = 0;     // placed calls that fail before one connects
};
Script g_script;

int ScriptConnect(DialogContext* ctx, const char*, const char* called, int) {
  g_script.said.push_back(std::string("connect ") + called);
  if (g_script.connectFailures > 0) {
    g_script.connectFailures--;
    return 0;
  }
  ctx->connections[0].callHandle = 1;
  return 1;
}

int ScriptTransfer(DialogContext* ctx, const char* number, int, int timeoutS) {
  g_script.said.push_back(std::string("transfer ") + number + " shown " + ctx->ruleSource + " in " +
                          std::to_string(timeoutS));
  int cause = 0x3490;
  if (!g_script.transfers.empty()) {
    cause = g_script.transfers.front();
    g_script.transfers.pop_front();
  }
  DialogStore(ctx->connections[1].cause, cause);
  return cause == 0 ? 1 : 0;
}

using scripted::Backend;
using scripted::ExpectRuns;
using scripted::Joined;

const char* const kLabels[] = {
    "p_hello_callthrough", "p_hello_callback", "p_system_down", "p_system_denied", "p_pin_wrong",
    "p_enter_phone", "p_enter_pin", "p_redial", "p_callback_off", "p_callback_on", "p_nr_cleared",
    "p_no_digits_entered", "p_choice_denied", "p_choice_forbidden", "p_next_callback", "p_next_no_callback",
    "p_phonenr_forbidden", "p_connecting", "p_callfailed", "p_numberwrong", "p_noanswer", "p_busy", "p_nophone",
    "p_nofreeline", "p_other_phonenr", "p_canthelpyou", "p_bye"};

// The caller known by the tables (rights for outside numbers only) and an
// unknown one.
const char kKnown[] = "0309999";
const char kUnknown[] = "0307777";
const char kKnownRow[] = "INSERT INTO merlo VALUES('0309999', '', '', 'yes', 'yes', '', '', '')";
const char kStarRow[] = "INSERT INTO merlo VALUES('*', '', '', '', 'yes', '', '', '')";

class Merlo : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ctx_ = moddb::NewContext("Merlo", GetParam().dsn);
    ASSERT_GE(ctx_->odbcConnection, 0);
    DialogServices& s = ctx_->services;
    scripted::Install(s);
    s.DialogConnect = ScriptConnect;
    s.DialogTransferTimeout = ScriptTransfer;
    DlgSetClock(TestNow);
    DlgSetSleep(scripted::NoSleep);
  }
  void TearDown() override {
    DlgSetClock(nullptr);
    DlgSetSleep(nullptr);
    DlgResetNumberPrefixes();
  }
  // Empty tables, the prompts, the prefixes "0" and "00" and the rows.
  void Reset(const std::vector<std::string>& rows) {
    for (const char* table : {"merlo", "logfile", "prompts", "config", "config_local", "pin_lock"})
      ASSERT_TRUE(Exec(std::string("DELETE FROM ") + table)) << table;
    for (const char* label : kLabels)
      ASSERT_TRUE(Exec(std::string("INSERT INTO prompts VALUES('") + label + "', '" + label + "')"));
    ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'number_prefix', '0')"));
    ASSERT_TRUE(Exec("INSERT INTO config VALUES('', 'number_cc_prefix', '00')"));
    DlgResetNumberPrefixes();
    for (const std::string& row : rows) ASSERT_TRUE(Exec(row)) << row;
  }

  DialogContext* ctx() { return ctx_.get(); }
  bool Exec(const std::string& sql) { return ctx()->services.DialogDbExec(ctx(), sql.c_str()) == 1; }
  // The first column of the first row, "" when none.
  std::string Value(const std::string& sql) {
    int st = ctx()->services.DialogDbQuery(ctx(), sql.c_str());
    EXPECT_GE(st, 0) << sql;
    std::string v;
    if (st >= 0 && ctx()->services.OdbcFetch(st) == 1) {
      const char* text = ctx()->services.OdbcGetString(st, "#0");
      v = text ? text : "";
    }
    if (st >= 0) ctx()->services.OdbcCloseQuery(st);
    return v;
  }
  void Prepare(const char* caller, const char* called, const char* source, int incoming) {
    snprintf(ctx()->caller, sizeof ctx()->caller, "%s", caller);
    snprintf(ctx()->called, sizeof ctx()->called, "%s", called);
    snprintf(ctx()->ruleSource, sizeof ctx()->ruleSource, "%s", source);
    DialogStore(ctx()->incoming, incoming);
    DialogStore(ctx()->abortFlag, 0);
    for (auto& e : ctx()->connections) e.callHandle = -1;
    if (incoming) {
      ctx()->connections[0].callHandle = 1;
      ctx()->connections[0].primary = 1;
    }
  }
  // Runs one call on a thread of its own until the dialog ends.
  std::vector<std::string> Call(const char* caller, const char* called, const char* source, int incoming,
                                Script script) {
    Prepare(caller, called, source, incoming);
    g_script = std::move(script);
    return scripted::Run(ctx(), MerloStart, g_script);
  }

  ContextPtr ctx_;
};

INSTANTIATE_TEST_SUITE_P(Db, Merlo, testing::Values(Backend{"sqlite", "merlosqlite"}, Backend{"postgres", "merlopg"}),
                         scripted::BackendName);

// The entries of said that begin with prefix.
std::vector<std::string> Starting(const std::vector<std::string>& said, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& s : said)
    if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
  return out;
}

TEST_P(Merlo, DialledInCalls) {
  const std::string pinConfig = "INSERT INTO config VALUES('', 'merlo_pin', '4711')";
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    const char* caller;
    const char* called;
    std::string keys;
    std::deque<int> transfers;
    std::vector<std::vector<std::string>> runs;       // each found whole in what was said, in this order
    std::vector<std::string> placed;                  // the transfers asked for
    std::vector<std::pair<std::string, std::string>> values;  // query -> value afterwards
    const char* logLine;                              // found in the log (null: none asked)
  } cases[] = {
      {"known caller: the target is connected",
       {kKnownRow}, kKnown, "", "0301234#", {0},
       {{"@700", "p_hello_callthrough"}, {"@1000", "p_enter_phone", "@500", "p_callback_on", "wait 15000"},
        {"0", "wait 15000", "3"}, {"4", "wait 15000"}, {"p_connecting", "@500"}, {"RETURN"}},
       {"transfer 0301234 shown 0309999 in 20"},
       {{"SELECT phone_last FROM merlo WHERE phone_remote='0309999'", "0301234"},
        {"SELECT result FROM logfile WHERE phone_local='0301234'", "Merlo (eingehend)"}},
       "Merlo: Callthrough from 0309999 to 0301234"},
      {"an emergency number is refused",
       {kKnownRow}, kKnown, "", "0112#", {},
       {{"p_phonenr_forbidden"}, {"p_enter_phone"}}, {},
       {{"SELECT result FROM logfile WHERE phone_local='0112'", "Merlo (eingehend): Durchwahl nicht erlaubt"},
        {"SELECT phone_last FROM merlo WHERE phone_remote='0309999'", ""}},
       nullptr},
      {"a 0900 number without allow_special is refused",
       {kKnownRow}, kKnown, "", "00900123456#", {},
       {{"p_phonenr_forbidden"}}, {},
       {{"SELECT result FROM logfile WHERE phone_local='00900123456'",
         "Merlo (eingehend): Durchwahl nicht erlaubt"}},
       nullptr},
      {"a busy target, then the next one",
       {kKnownRow}, kKnown, "", "0301234#0305555#", {0x3491, 0},
       {{"p_callfailed", "@500", "p_busy", "@500", "p_other_phonenr", "@1000", "p_enter_phone", "@500", "p_redial"},
        {"RETURN"}},
       {"transfer 0301234 shown 0309999 in 20", "transfer 0305555 shown 0309999 in 20"},
       {{"SELECT result FROM logfile WHERE phone_local='0301234'", "Merlo (eingehend): Anschluss besetzt"},
        {"SELECT result FROM logfile WHERE phone_local='0305555'", "Merlo (eingehend)"},
        {"SELECT phone_last FROM merlo WHERE phone_remote='0309999'", "0305555"}},
       nullptr},
      {"an unknown cause ends in the row message only",
       {kKnownRow}, kKnown, "", "0301234#", {0x3301},
       {{"p_callfailed", "@500", "p_other_phonenr"}}, {"transfer 0301234 shown 0309999 in 20"},
       {{"SELECT result FROM logfile WHERE phone_local='0301234'", "Merlo (eingehend): Verbindungsfehler (3301)"}},
       nullptr},
      {"\"*\" clears, an empty entry redials the last number",
       {"INSERT INTO merlo VALUES('0309999', '0305555', '', '', 'yes', '', '', '')"}, kKnown, "", "03*#", {0},
       {{"0", "wait 15000", "3", "wait 15000", "p_nr_cleared"}}, {"transfer 0305555 shown 0309999 in 20"},
       {}, nullptr},
      {"switching call-back on",
       {kKnownRow}, kKnown, "", "2#", {},
       {{"p_next_callback", "@500"}}, {},
       {{"SELECT exec_callback FROM merlo WHERE phone_remote='0309999'", "1"}}, nullptr},
      {"switching call-back off",
       {"INSERT INTO merlo VALUES('0309999', '', 'yes', 'yes', 'yes', '', '', '')"}, kKnown, "", "1#", {},
       {{"p_callback_off"}, {"p_next_no_callback", "@500"}}, {},
       {{"SELECT exec_callback FROM merlo WHERE phone_remote='0309999'", ""}}, nullptr},
      {"call-back without the right",
       {"INSERT INTO merlo VALUES('0309999', '', '', '', 'yes', '', '', '')"}, kKnown, "", "2#", {},
       {{"p_choice_forbidden"}}, {},
       {{"SELECT exec_callback FROM merlo WHERE phone_remote='0309999'", ""}}, nullptr},
      {"four time-outs end the call",
       {kKnownRow}, kKnown, "", "....", {},
       {{"p_enter_phone"}, {"p_enter_phone"}, {"p_enter_phone"}, {"p_enter_phone"},
        {"wait 15000", "p_canthelpyou", "@500", "p_bye", "@1000", "END"}}, {}, {}, nullptr},
      {"redirect mode connects to the last number at once",
       {"INSERT INTO merlo VALUES('0309999', '0305555', '2', '', 'yes', '', '', '')"}, kKnown, "", "", {0},
       {{"p_connecting"}}, {"transfer 0305555 shown 0309999 in 20"}, {}, "Merlo: redirect 0309999 to 0305555"},
      {"redirect mode to a forbidden last number",
       {"INSERT INTO merlo VALUES('0309999', '0112', '2', '', 'yes', '', '', '')"}, kKnown, "", "", {},
       {{"p_phonenr_forbidden", "p_canthelpyou", "@500", "p_bye", "RETURN"}}, {},
       {{"SELECT result FROM logfile WHERE phone_local='0112'", "Merlo (eingehend): Durchwahl nicht erlaubt"}},
       nullptr},
      {"a failed redirect ends the loop",
       {"INSERT INTO merlo VALUES('0309999', '0305555', '2', '', 'yes', '', '', '')"}, kKnown, "", "", {0x3492},
       {{"p_callfailed", "@500", "p_nophone", "@500", "p_canthelpyou", "@500", "p_bye", "RETURN"}},
       {"transfer 0305555 shown 0309999 in 20"},
       {{"SELECT result FROM logfile WHERE phone_local='0305555'", "Merlo (eingehend): Anschluss nicht verbunden"}},
       nullptr},
      {"the called number is taken as the first target",
       {kKnownRow, "INSERT INTO config VALUES('', 'merlo_copytarget', 'yes')"}, kKnown, "0306666", "", {0},
       {{"p_connecting"}}, {"transfer 0306666 shown 0309999 in 20"}, {}, nullptr},
      {"unknown caller with the access code",
       {kStarRow, pinConfig}, kUnknown, "", "4711#0301234#", {0},
       {{"p_enter_pin", "wait 15000", "wait 15000"}, {"p_enter_phone", "wait 15000", "0"}},
       {"transfer 0301234 shown 0307777 in 20"},
       {{"SELECT COUNT(*) FROM merlo", "1"}, {"SELECT COUNT(*) FROM pin_lock", "0"}}, nullptr},
      {"unknown caller taken into the table",
       {kStarRow, pinConfig, "INSERT INTO config VALUES('', 'merlo_autoentry', 'yes')"}, kUnknown, "",
       "4711#0301234#", {0}, {{"p_connecting"}}, {"transfer 0301234 shown 0307777 in 20"},
       {{"SELECT phone_last FROM merlo WHERE phone_remote='0307777'", "0301234"}}, nullptr},
      {"an unknown caller may not switch call-back",
       {kStarRow, pinConfig}, kUnknown, "", "4711#2#", {}, {{"p_choice_denied", "@500"}}, {}, {}, nullptr},
      {"three wrong access codes",
       {kStarRow, pinConfig}, kUnknown, "", "1#2#3#", {},
       {{"p_pin_wrong"}, {"p_pin_wrong"}, {"wait 15000", "@500", "p_bye", "@1000", "END"}}, {},
       {{"SELECT result FROM logfile", "Merlo (eingehend): Zugangsnummer falsch"},
        {"SELECT failures FROM pin_lock WHERE module='merlo' AND caller='0307777'", "3"}},
       nullptr},
      {"a locked caller is refused with the right code",
       {kStarRow, pinConfig, "INSERT INTO pin_lock VALUES('merlo', '0307777', 10, " + std::to_string(kNow) + ")"},
       kUnknown, "", "4711#0301234#", {0},
       {{"wait 15000", "p_pin_wrong", "@500", "p_bye", "@1000", "END"}}, {},
       {{"SELECT failures FROM pin_lock WHERE caller='0307777'", "10"}},
       "Merlo: PIN entry locked for caller '0307777'"},
      {"a right code leaves the count of wrong ones",
       {kStarRow, pinConfig, "INSERT INTO pin_lock VALUES('merlo', '0307777', 2, " + std::to_string(kNow) + ")"},
       kUnknown, "", "1#4711#0301234#", {0}, {{"p_pin_wrong"}, {"p_enter_phone"}},
       {"transfer 0301234 shown 0307777 in 20"},
       {{"SELECT failures FROM pin_lock WHERE caller='0307777'", "3"}}, nullptr},
      {"one below the limit: a wrong code locks, the right one is then refused",
       {kStarRow, pinConfig, "INSERT INTO pin_lock VALUES('merlo', '0307777', 9, " + std::to_string(kNow) + ")"},
       kUnknown, "", "1#4711#0301234#", {0},
       {{"p_pin_wrong"}, {"wait 15000", "p_pin_wrong", "@500", "p_bye", "@1000", "END"}}, {},
       {{"SELECT failures FROM pin_lock WHERE caller='0307777'", "10"}},
       "Merlo: PIN entry locked for caller '0307777'"},
      {"unknown caller without an access code",
       {kStarRow}, kUnknown, "", "", {}, {{"p_system_denied", "@500", "p_bye", "@1000", "END"}}, {},
       {{"SELECT result FROM logfile", "Merlo (eingehend): Anrufende Nummer unbekannt"}}, nullptr},
      {"unknown caller without the \"*\" row",
       {pinConfig}, kUnknown, "", "", {}, {{"p_system_down", "@500", "p_bye", "@1000", "END"}}, {},
       {{"SELECT result FROM logfile", "Merlo (eingehend): DB-Fehler: merlo.* fehlt"}}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.rows);
    Script script;
    script.keys = c.keys;
    script.transfers = c.transfers;
    const size_t logBefore = LogText().size();
    const auto said = Call(c.caller, c.called, "remote", 1, script);
    ExpectRuns(c.name, said, c.runs);
    EXPECT_EQ(Starting(said, "transfer "), c.placed) << Joined(said);
    for (auto& [query, value] : c.values) EXPECT_EQ(Value(query), value) << query;
    const std::string log = LogText().substr(logBefore);
    if (c.logLine) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
    const std::string locked = "PIN entry locked for caller";
    EXPECT_EQ(log.find(locked), log.rfind(locked)) << "at most once per call\n" << log;
  }
}

TEST_P(Merlo, NumberShownToTheCalledParty) {
  struct Case {
    const char* source;
    const char* exec;  // the caller's exec_callback
    const char* shown;
    const char* logLine;
  } cases[] = {
      {"", "", "", "Merlo: displaying default number to called party"},
      {"remote", "", "0309999", "Merlo: displaying callers number to called party"},
      {"0301000", "", "0301000", "Merlo: displaying 0301000 to called party"},
      {"0301000", "2", "0309999", "Merlo: displaying callers number to called party"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "/" + c.exec);
    Reset({std::string("INSERT INTO merlo VALUES('0309999', '0305555', '") + c.exec + "', '', 'yes', '', '', '')"});
    Script script;
    script.keys = "0305555#";
    script.transfers = {0};
    const size_t logBefore = LogText().size();
    const auto said = Call(kKnown, "", c.source, 1, script);
    EXPECT_EQ(Starting(said, "transfer "),
              std::vector<std::string>{std::string("transfer 0305555 shown ") + c.shown + " in 20"});
    EXPECT_NE(LogText().substr(logBefore).find(c.logLine), std::string::npos);
  }
}

TEST_P(Merlo, CallBack) {
  struct Admission {
    const char* name;
    const char* row;
    const char* caller;
    int expected;
  } admissions[] = {
      {"call-back on with the right", "INSERT INTO merlo VALUES('0309999', '', 'yes', 'yes', 'yes', '', '', '')",
       kKnown, START_CALL_BACK},
      {"without the right", "INSERT INTO merlo VALUES('0309999', '', 'yes', '', 'yes', '', '', '')", kKnown,
       START_ACCEPT},
      {"own number outside the rights", "INSERT INTO merlo VALUES('0309999', '', 'yes', 'yes', '', '', '', '')",
       kKnown, START_ACCEPT},
      {"call-back off", kKnownRow, kKnown, START_ACCEPT},
      {"redirect mode", "INSERT INTO merlo VALUES('0309999', '', '2', 'yes', 'yes', '', '', '')", kKnown,
       START_ACCEPT},
      {"unknown caller", kKnownRow, kUnknown, START_ACCEPT},
      {"no number", kKnownRow, "", START_ACCEPT},
  };
  for (auto& a : admissions) {
    SCOPED_TRACE(a.name);
    Reset({a.row});
    Prepare(a.caller, "", "", 1);
    EXPECT_EQ(MerloStartRequest(ctx()), a.expected);
  }

  // The call-back dialog: connected on the third try, it asks for a target.
  Reset({"INSERT INTO merlo VALUES('0309999', '', 'yes', 'yes', 'yes', '', '', '')"});
  Script script;
  script.keys = "0301234#";
  script.transfers = {0};
  script.connectFailures = 2;
  const size_t logBefore = LogText().size();
  auto said = Call(kKnown, "", "", 0, script);
  ExpectRuns("called back", said,
             {{"connect 0309999", "connect 0309999", "connect 0309999", "@1500", "p_hello_callback"},
              {"p_callback_off"}, {"transfer 0301234 shown  in 20"}, {"RETURN"}});
  EXPECT_EQ(Value("SELECT result FROM logfile WHERE phone_local='0301234'"), "Merlo (ausgehend)");
  EXPECT_NE(LogText().substr(logBefore).find("Merlo: Callback from 0309999 to 0301234"), std::string::npos);

  // Three failed tries end it with the row message.
  Reset({"INSERT INTO merlo VALUES('0309999', '', 'yes', 'yes', 'yes', '', '', '')"});
  script = Script{};
  script.connectFailures = 3;
  said = Call(kKnown, "", "", 0, script);
  EXPECT_EQ(said, (std::vector<std::string>{"connect 0309999", "connect 0309999", "connect 0309999", "RETURN"}));
  EXPECT_EQ(Value("SELECT result FROM logfile"), "Merlo (ausgehend): R\xfc" "ckruf fehlgeschlagen");
}

}  // namespace
