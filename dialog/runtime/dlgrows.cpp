// dlgrows.cpp - prompts, records of the modules' tables, contacts and the
// directory attribute map (see dlgruntime.h).
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/dlgsql.h"

namespace dlg {

std::string Quoted(const char* value) {
  // The first call has no buffer and only asks for the length. The string then gets one byte more
  // for the terminator, which the last resize cuts off again.
  size_t need = OdbcQuote(value, nullptr, 0);
  std::string out(need + 1, '\0');
  OdbcQuote(value, out.data(), out.size());
  out.resize(need);
  return out;
}

// Goes through DlgCopyField, so a null or overlong column leaves an empty string and returns 0.
int Rows::Field(char* out, size_t size, const char* column) const {
  return DlgCopyField(out, size, ctx_->services.OdbcGetString(statement_, column));
}

int Exec(DialogContext* ctx, const Sql& sql) { return ctx->services.DialogDbExec(ctx, sql.c_str()); }

// Splits at commas and semicolons, trims each entry and drops empty ones: "a, b;;c" gives "a", "b"
// and "c". A null list gives an empty vector.
std::vector<std::string> ListEntries(const char* list) {
  std::vector<std::string> out;
  StrList split;
  StrListSplit(&split, list ? list : "", ",;");
  for (int32_t k = 0; k < StrListCount(&split); k++) {
    std::string entry = StrListGet(&split, k);
    StrTrimWhite(entry.data());
    // The trim works on the characters and cannot change the length the string object keeps, so
    // that is set again from the terminator.
    entry.resize(strlen(entry.c_str()));
    if (!entry.empty()) out.push_back(entry);
  }
  // The entries have been copied into out by now, so the split list can go.
  StrListFree(&split);
  return out;
}

// Formats in the local time zone. tm_mon counts from 0 and tm_year from 1900, hence the two
// additions; in UTC, time 0 gives "01.01.1970 00:00:00".
std::string LogTime(int32_t time) {
  time_t t = time;
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace dlg

using dlg::Rows;
using dlg::Sql;

namespace {

// Null stands for the system clock. The hooks are atomic so that one can be replaced while other
// threads read it.
std::atomic<int32_t (*)(void)> g_clock{nullptr};
std::atomic<void (*)(int)> g_sleep{nullptr};

bool Empty(const char* s) { return !s || !*s; }

// A column name given by a module goes into SQL as it stands: only plain
// identifiers are taken.
bool PlainIdentifier(const char* s) {
  if (Empty(s)) return false;
  // isalnum is undefined for negative values, so each character is made unsigned first.
  for (const char* p = s; *p; p++)
    if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '_')) return false;
  return true;
}

// Results of the single copies are not checked: a column that is null or too long leaves its field
// empty, and the rest is still filled.
void FillContact(const Rows& r, DlgContact* c) {
  r.Field(c->userid, sizeof c->userid, "userid");
  r.Field(c->contactid, sizeof c->contactid, "contactid");
  r.Field(c->parentid, sizeof c->parentid, "parentid");
  r.Field(c->gender, sizeof c->gender, "gender");
  r.Field(c->title1, sizeof c->title1, "title1");
  r.Field(c->title2, sizeof c->title2, "title2");
  r.Field(c->firstname1, sizeof c->firstname1, "firstname1");
  r.Field(c->firstname2, sizeof c->firstname2, "firstname2");
  r.Field(c->lastname1, sizeof c->lastname1, "lastname1");
  r.Field(c->lastname2, sizeof c->lastname2, "lastname2");
  r.Field(c->department, sizeof c->department, "department");
  r.Field(c->phone_int, sizeof c->phone_int, "phone_int");
  r.Field(c->phone_ext, sizeof c->phone_ext, "phone_ext");
  r.Field(c->phone_fax, sizeof c->phone_fax, "phone_fax");
  r.Field(c->email, sizeof c->email, "email");
  c->away = DlgIsYes(r.Text("away"));
  c->visible = DlgIsYes(r.Text("visible"));
  c->used = DlgIsYes(r.Text("used"));
  c->deny_msg = DlgIsYes(r.Text("deny_msg"));
}

void FillRights(const Rows& r, DlgNumberRights* rights) {
  rights->allow_ext = DlgIsYes(r.Text("allow_ext"));
  rights->allow_mobile = DlgIsYes(r.Text("allow_mobile"));
  rights->allow_special = DlgIsYes(r.Text("allow_special"));
  rights->allow_abroad = DlgIsYes(r.Text("allow_abroad"));
}

// The directory attribute map: contact column -> directory attribute.
std::mutex g_adMutex;
// The map and g_adLoaded change together under g_adMutex.
std::map<std::string, std::string> g_adMap;
// Kept apart from the map because a table without rows also counts as loaded and need not be asked
// again.
bool g_adLoaded = false;

}  // namespace

// ------------------------------------------------------------ small rules

int DlgCopyField(char* out, size_t size, const char* value) {
  if (!out || !size) return 0;
  // Set before any other test, so every later failure leaves an empty string.
  out[0] = 0;
  if (!value) return 0;
  size_t n = strlen(value);
  // A value that does not fit is dropped, not cut: a field of 64 bytes takes up to 63 characters.
  if (n >= size) {
    LogWrite("error: DB field too long (> %d)", static_cast<int>(size - 1));
    return 0;
  }
  memcpy(out, value, n + 1);
  return 1;
}

int DlgIsYes(const char* text) { return text && strcasecmp(text, "yes") == 0 ? 1 : 0; }

// Unlike DlgIsYes, this keeps numbers: "3" gives 3. Other words give 0, "true" among them.
int DlgParseBool(const char* text) {
  if (Empty(text) || strcasecmp(text, "no") == 0) return 0;
  if (strcasecmp(text, "yes") == 0) return 1;
  return static_cast<int>(strtol(text, nullptr, 10));
}

// Windows security identifiers begin with "S-1-". DlgGetContact uses this to tell directory users
// from contacts kept in the database alone.
int DlgIsSid(const char* text) { return text && strncmp(text, "S-1-", 4) == 0 ? 1 : 0; }

// Inverting the bits makes later times sort first: time 1 gives "fffffffe" and time 2 "fffffffd".
// The buffer holds eight digits and the terminator.
void DlgSortId(char out[9], int32_t time) { snprintf(out, 9, "%08x", ~static_cast<uint32_t>(time)); }

// Undoes DlgSortId: "fffffffe" gives 1. Null or empty text parses as 0 and so gives -1.
int32_t DlgSortIdTime(const char* sortid) {
  return static_cast<int32_t>(~static_cast<uint32_t>(strtoul(sortid ? sortid : "", nullptr, 16)));
}

// Passing null brings the system clock back.
void DlgSetClock(int32_t (*now)(void)) { g_clock = now; }

int32_t DlgNow(void) {
  // The pointer is loaded once, so the test and the call see the same hook even if it is replaced
  // in between.
  int32_t (*now)(void) = g_clock.load();
  return now ? now() : static_cast<int32_t>(::time(nullptr));
}

void DlgSetSleep(void (*sleep)(int ms)) { g_sleep = sleep; }

void DlgSleep(int ms) {
  if (void (*hook)(int) = g_sleep.load())
    hook(ms);
  else
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// ---------------------------------------------------------------- prompts

int DlgSayGreeting(DialogContext* ctx, int secondsOfDay) {
  const char* prompt = nullptr;
  // The limits are hours in seconds: 18000 is 5:00, 32400 is 9:00, 64800 is 18:00 and 75600 is
  // 21:00. Before 5:00 nothing is said and 0 is returned.
  if (secondsOfDay < 18000) return 0;
  if (secondsOfDay < 32400)
    prompt = "p_hello_morning";
  else if (secondsOfDay < 64800)
    prompt = "p_hello";
  else if (secondsOfDay < 75600)
    prompt = "p_hello_evening";
  else
    prompt = "p_hello_neutral";
  return DlgPlayPrompt(ctx, prompt, 0);
}

// Says each digit on its own with a pause text after it and skips all other characters, so "12-3"
// is said as 1, 2, 3. Text without digits returns 0.
int DlgSayDigits(DialogContext* ctx, const char* text) {
  int said = 0;
  for (const char* p = text ? text : ""; *p; p++) {
    if (*p < '0' || *p > '9') continue;
    const char digit[2] = {*p, 0};
    ctx->services.DialogSay(ctx, digit);
    said = ctx->services.DialogSay(ctx, "@400");
  }
  return said;
}

static int SayPause(DialogContext* ctx, int said, int pauseMs) {
  // The pause follows only when the text before it was said, so a result of 0 reaches the caller
  // unchanged. A pauseMs of 400 becomes the text "@400".
  if (said && pauseMs > 0) {
    char pause[16];
    snprintf(pause, sizeof pause, "@%d", pauseMs);
    said = ctx->services.DialogSay(ctx, pause);
  }
  return said;
}

int DlgPlayPrompt(DialogContext* ctx, const char* label, int pauseMs) {
  if (Empty(label)) return 0;
  // Copied out of the row so that the query is finished before speaking starts.
  std::string text;
  {
    Rows r(ctx, Sql("SELECT * FROM prompts WHERE label = ").Value(label));
    if (!r.Ok()) return 0;
    // A missing label is logged here, while a failed query returns 0 above without this message.
    if (!r.Next()) {
      LogWrite("dialog error: prompt '%s' missing in database", label);
      return 0;
    }
    text = r.Text("text");
  }
  if (text.empty()) {
    LogWrite("dialog warning: prompt '%s': text field is empty", label);
    return 0;
  }
  return SayPause(ctx, ctx->services.DialogSay(ctx, text.c_str()), pauseMs);
}

// The first non-empty transcription of a token, "" when none.
static std::string SoundsLike(DialogContext* ctx, const char* token) {
  // Only the first row by rank is fetched.
  Rows r(ctx, Sql("SELECT trans FROM soundslike WHERE token = ").Value(token).Raw(" ORDER BY rank"));
  return r.Next() ? std::string(r.Text("trans")) : std::string();
}

int DlgSayToken(DialogContext* ctx, const char* token, int pauseMs) {
  if (!token) return 0;
  std::string trans = SoundsLike(ctx, token);
  // Without a transcription the token itself is said.
  return SayPause(ctx, ctx->services.DialogSay(ctx, trans.empty() ? token : trans.c_str()), pauseMs);
}

// Returns 1 only when the token was replaced; otherwise it stays as it was. The new text may be
// longer, so size must be that of the whole buffer.
int DlgSoundsLikeInPlace(DialogContext* ctx, char* token, size_t size) {
  if (!token || !size || !*token) return 0;
  std::string trans = SoundsLike(ctx, token);
  if (trans.empty()) return 0;
  StrLCpy(token, trans.c_str(), size);
  return 1;
}

// A name part as spoken: through soundslike.
static std::string Spoken(DialogContext* ctx, const char* part) {
  // The copy is needed because the replacement is done in place and the contact must stay
  // unchanged.
  char buffer[64];
  StrLCpy(buffer, part, sizeof buffer);
  DlgSoundsLikeInPlace(ctx, buffer, sizeof buffer);
  return buffer;
}

// Puts a space only between words, so empty parts leave no gaps.
static void AddWord(std::string& text, const std::string& word) {
  if (word.empty()) return;
  if (!text.empty()) text += ' ';
  text += word;
}

// The second first name and second last name are said only when the first of each is set. Title
// "Dr.", first name "A", last name "B" and department "C" give "Dr. A B, C" when no transcription
// exists. Title and department are not looked up in soundslike.
int DlgSayContactName(DialogContext* ctx, const DlgContact* c) {
  if (!c) return 0;
  std::string text = c->title1;
  if (c->firstname1[0]) {
    AddWord(text, Spoken(ctx, c->firstname1));
    if (c->firstname2[0]) AddWord(text, Spoken(ctx, c->firstname2));
  }
  if (c->lastname1[0]) {
    AddWord(text, Spoken(ctx, c->lastname1));
    if (c->lastname2[0]) AddWord(text, Spoken(ctx, c->lastname2));
  }
  if (c->department[0]) text += std::string(", ") + c->department;
  ctx->services.DialogSay(ctx, text.c_str());
  return ctx->services.DialogSay(ctx, "@100");
}

// The first name is used only when both gender and title are empty. Here only the gender goes
// through soundslike; the names are said as stored.
int DlgSayContactSalutation(DialogContext* ctx, const DlgContact* c) {
  if (!c) return 0;
  std::string text;
  if (c->gender[0]) text += Spoken(ctx, c->gender) + " ";
  if (c->title1[0])
    text += std::string(c->title1) + " ";
  else if (!c->gender[0] && c->firstname1[0])
    text += std::string(c->firstname1) + " ";
  if (c->lastname1[0]) {
    text += std::string(c->lastname1) + " ";
    if (c->lastname2[0]) text += std::string(c->lastname2) + " ";
  }
  ctx->services.DialogSay(ctx, text.c_str());
  return ctx->services.DialogSay(ctx, "@200");
}

void DlgGenerateNamePrompts(DialogContext* ctx) {
  // A steady clock keeps the logged duration right when the system time is changed meanwhile.
  auto start = std::chrono::steady_clock::now();
  // The identifiers are collected first, so the list query is finished before DlgGetContact runs
  // queries of its own.
  std::vector<std::string> ids;
  {
    Rows r(ctx, Sql("SELECT contactid FROM contact ORDER BY lastname1"));
    while (r.Next()) ids.emplace_back(r.Text("contactid"));
  }
  DlgContact c;
  for (const std::string& id : ids) {
    // Contacts that cannot be read are skipped, among them database contacts not marked as used.
    if (!DlgGetContact(ctx, &c, id.c_str())) continue;
    DlgSayContactName(ctx, &c);
    DlgSayContactSalutation(ctx, &c);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  LogWrite("generated all prompts in %d ms", static_cast<int>(ms.count()));
}

// Builds the written form, so nothing goes through soundslike. It returns the buffer it was given,
// which allows use inside an expression; a null contact gives an empty name.
char* DlgContactDisplayName(DialogContext*, const DlgContact* c, char* buffer, size_t size) {
  if (!buffer || !size) return buffer;
  std::string name;
  if (c) {
    AddWord(name, c->title1);
    AddWord(name, c->firstname1);
    AddWord(name, c->lastname1);
    if (c->lastname2[0]) {
      // Two last names are joined by a hyphen only for the genders "herr" and "frau", in any
      // letter case: "A" and "B" give "A-B", otherwise "A B".
      bool hyphen = c->lastname1[0] && (strcasecmp(c->gender, "herr") == 0 || strcasecmp(c->gender, "frau") == 0);
      if (hyphen)
        name += std::string("-") + c->lastname2;
      else
        AddWord(name, c->lastname2);
    }
  }
  StrLCpy(buffer, name.c_str(), size);
  return buffer;
}

void DlgSetVoiceParams(DialogContext* ctx, uint16_t language, uint16_t sublanguage, uint16_t gender,
                       uint16_t age) {
  ctx->ttsVoice.language = language;
  ctx->ttsVoice.sublanguage = sublanguage;
  ctx->ttsVoice.gender = gender;
  ctx->ttsVoice.age = age;
}

// ------------------------------------------------------------------- rows

int DlgGetAccount(DialogContext* ctx, DlgAccount* out, const char* column, const char* value) {
  if (!out) return 0;
  // Cleared first, so a search that finds nothing leaves an empty record.
  memset(out, 0, sizeof *out);
  if (!column || !value) return 0;
  // "sid" is no column of the account table: it asks the directory for the account name instead.
  // No rights are read on this path, so all four are set.
  if (strcmp(column, "sid") == 0) {
    if (ctx->services.DialogAdGetAttribute(ctx, value, "sAMAccountName", out->account, sizeof out->account) != 1)
      return 0;
    DlgCopyField(out->userid, sizeof out->userid, value);
    out->rights = {1, 1, 1, 1};
    return 1;
  }
  // The column name goes into the statement unquoted, so it must pass this test before the query
  // is built.
  if (!PlainIdentifier(column)) return 0;
  Rows r(ctx, Sql("SELECT * FROM account WHERE ").Raw(column).Raw(" = ").Value(value));
  if (!r.Next()) return 0;
  r.Field(out->userid, sizeof out->userid, "userid");
  r.Field(out->account, sizeof out->account, "account");
  r.Field(out->dbusername, sizeof out->dbusername, "dbusername");
  r.Field(out->dbpassword, sizeof out->dbpassword, "dbpassword");
  FillRights(r, &out->rights);
  return 1;
}

// Returns 0 with a cleared record when no row fits.
int DlgGetMailbox(DialogContext* ctx, DlgMailbox* out, const char* phoneInt) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  Rows r(ctx, Sql("SELECT * FROM answer WHERE phone_int = ").Value(phoneInt));
  if (!r.Next()) return 0;
  r.Field(out->phone_int, sizeof out->phone_int, "phone_int");
  r.Field(out->pin, sizeof out->pin, "pin");
  r.Field(out->email, sizeof out->email, "email");
  r.Field(out->greeting, sizeof out->greeting, "greeting");
  out->pin_always = DlgIsYes(r.Text("pin_always"));
  out->deny_msg = DlgIsYes(r.Text("deny_msg"));
  return 1;
}

int DlgMerloLookup(DialogContext* ctx, DlgMerloRow* out, const char* phoneRemote) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  Rows r(ctx, Sql("SELECT * FROM merlo WHERE phone_remote = ").Value(phoneRemote));
  if (!r.Next()) return 0;
  r.Field(out->phone_remote, sizeof out->phone_remote, "phone_remote");
  r.Field(out->phone_last, sizeof out->phone_last, "phone_last");
  // Read as a number, since DlgMerloInsert can store values other than 0 and 1 here.
  out->exec_callback = DlgParseBool(r.Text("exec_callback"));
  out->allow_callback = DlgIsYes(r.Text("allow_callback"));
  FillRights(r, &out->rights);
  return 1;
}

int DlgMerloInsert(DialogContext* ctx, const DlgMerloRow* row) {
  if (!row) return 0;
  char callback[16] = "";
  // Zero is stored as empty text, which DlgParseBool reads back as 0; 3 is stored as "3" and comes
  // back as 3.
  if (row->exec_callback) snprintf(callback, sizeof callback, "%d", row->exec_callback);
  auto flag = [](int32_t f) { return f ? "yes" : ""; };
  // The statement names no columns, so the eight values must follow the order of the table's
  // columns.
  Sql sql("INSERT INTO merlo VALUES(");
  sql.Value(row->phone_remote).Raw(",").Value(row->phone_last).Raw(",").Value(callback);
  for (int32_t f : {row->allow_callback, row->rights.allow_ext, row->rights.allow_mobile,
                    row->rights.allow_special, row->rights.allow_abroad})
    sql.Raw(",").Value(flag(f));
  sql.Raw(")");
  return dlg::Exec(ctx, sql);
}

int DlgGetNewMessages(DialogContext* ctx, DlgMessage* out, int capacity, const char* phoneLocal,
                      const char* extension) {
  if (!out || capacity <= 0) return 0;
  // A filter of 0 lets every kind of recording through.
  int filter = NotifyMediaKind(extension);
  // Ascending sortid means newest first, because DlgSortId inverts the time. The test for NULL is
  // needed because in SQL a comparison with NULL is never true.
  Rows r(ctx, Sql("SELECT * FROM logfile WHERE phone_local=")
                  .Value(phoneLocal)
                  .Raw(" AND (played<>'yes' OR played IS NULL) ORDER BY sortid ASC"));
  int n = 0;
  while (n < capacity && r.Next()) {
    // The row is read straight into the next free slot. When it is skipped, n stays and the next
    // row overwrites it.
    DlgMessage& m = out[n];
    memset(&m, 0, sizeof m);
    r.Field(m.userid, sizeof m.userid, "userid");
    m.time = DlgSortIdTime(r.Text("sortid"));
    r.Field(m.phone_remote, sizeof m.phone_remote, "phone_remote");
    r.Field(m.phone_local, sizeof m.phone_local, "phone_local");
    r.Field(m.record, sizeof m.record, "record");
    r.Field(m.rec_ext, sizeof m.rec_ext, "rec_ext");
    if (!m.record[0]) continue;
    int kind = NotifyMediaKind(m.rec_ext);
    // A recording whose own kind is 0 is kept even when a filter is set.
    if (filter && kind && kind != filter) continue;
    // Several contacts of one message share its recording: one message.
    if (n > 0 && strcmp(out[n - 1].record, m.record) == 0) continue;
    // Repeated recordings are compared only with the last message kept, so they are joined only
    // when no other kept message lies between them.
    n++;
  }
  // Clears what a skipped row may have left and marks the end with an empty record. A full array
  // has no such mark, so callers must go by the returned count.
  if (n < capacity) memset(&out[n], 0, sizeof out[n]);
  return n;
}

int DlgGetContact(DialogContext* ctx, DlgContact* out, const char* contactid) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  if (DlgIsSid(contactid)) {
    // Directory values over what the database keeps for that user.
    Rows r(ctx, Sql("SELECT * FROM contact WHERE contactid = ").Value(contactid).Raw(" AND used = 'yes'"));
    // The database row is optional here; the directory alone decides whether the contact is found.
    if (r.Next()) FillContact(r, out);
    return DlgAdApplyItem(ctx, out, contactid);
  }
  Rows r(ctx, Sql("SELECT * FROM contact WHERE contactid = ").Value(contactid).Raw(" AND used = 'yes'"));
  if (!r.Next()) return 0;
  FillContact(r, out);
  return 1;
}

// Database contacts come first and the directory fills the slots left. The column goes into the
// statement unchecked, so callers must pass fixed names, as the two functions below do.
static int FindContacts(DialogContext* ctx, DlgContact* out, int capacity, const char* column,
                        const char* number) {
  if (!out || capacity <= 0 || Empty(number)) return 0;
  // Only identifiers are kept, so this query is finished before DlgGetContact starts the next.
  std::vector<std::string> ids;
  {
    Rows r(ctx, Sql("SELECT * FROM contact WHERE ").Raw(column).Raw(" = ").Value(number).Raw(" AND used = 'yes'"));
    while (static_cast<int>(ids.size()) < capacity && r.Next()) ids.emplace_back(r.Text("contactid"));
  }
  int n = 0;
  for (const std::string& id : ids)
    if (DlgGetContact(ctx, &out[n], id.c_str())) n++;
  if (n < capacity) n += DlgAdGetContacts(ctx, out + n, capacity - n, column, number);
  return n;
}

int DlgFindContactsByPhone(DialogContext* ctx, DlgContact* out, int capacity, const char* number) {
  return FindContacts(ctx, out, capacity, "phone_int", number);
}

int DlgFindContactsByFax(DialogContext* ctx, DlgContact* out, int capacity, const char* number) {
  return FindContacts(ctx, out, capacity, "phone_fax", number);
}

// -------------------------------------------------------------- directory

int DlgAdLoadAttributes(DialogContext* ctx) {
  // Held during the whole query, so threads arriving together wait for one load and do not each
  // read the table.
  std::lock_guard<std::mutex> g(g_adMutex);
  if (g_adLoaded) return 1;
  Rows r(ctx, Sql("SELECT * FROM ad_attributes"));
  // A database that cannot be asked now is asked again next time.
  if (!r.Ok()) return 0;
  while (r.Next()) {
    const char* attrib = r.Text("attrib");
    // Rows without an attribute are left out, so their columns count as not mapped.
    if (*attrib) g_adMap[r.Text("key")] = attrib;
  }
  g_adLoaded = true;
  return 1;
}

// Gives empty text for a column without a mapping. It does not load the table itself, so
// DlgAdLoadAttributes must have run before. The text is copied under the lock because a reset may
// clear the map at any time.
void DlgAdMapAttribute(const char* column, char* out, size_t size) {
  if (!out || !size) return;
  out[0] = 0;
  std::lock_guard<std::mutex> g(g_adMutex);
  auto it = g_adMap.find(column ? column : "");
  if (it != g_adMap.end()) StrLCpy(out, it->second.c_str(), size);
}

void DlgAdResetAttributes(void) {
  std::lock_guard<std::mutex> g(g_adMutex);
  g_adMap.clear();
  g_adLoaded = false;
}

int DlgAdApplyItem(DialogContext* ctx, DlgContact* c, const char* userSid) {
  if (!c || Empty(userSid)) return 0;
  DlgAdLoadAttributes(ctx);
  auto& s = ctx->services;
  // Also serves as the test that the user exists: without an objectSid nothing more is filled in.
  if (s.DialogAdGetAttribute(ctx, userSid, "objectSid", c->userid, sizeof c->userid) != 1) return 0;
  s.DialogAdGetAttribute(ctx, userSid, "objectSid", c->contactid, sizeof c->contactid);
  // Ties each contact column to its field and size, so a new directory field needs just one more
  // entry.
  struct {
    const char* column;
    char* field;
    size_t size;
  } fields[] = {
      {"gender", c->gender, sizeof c->gender},         {"title1", c->title1, sizeof c->title1},
      {"title2", c->title2, sizeof c->title2},         {"firstname1", c->firstname1, sizeof c->firstname1},
      {"firstname2", c->firstname2, sizeof c->firstname2}, {"lastname1", c->lastname1, sizeof c->lastname1},
      {"lastname2", c->lastname2, sizeof c->lastname2}, {"department", c->department, sizeof c->department},
      {"phone_int", c->phone_int, sizeof c->phone_int}, {"phone_ext", c->phone_ext, sizeof c->phone_ext},
      {"phone_fax", c->phone_fax, sizeof c->phone_fax}, {"email", c->email, sizeof c->email},
  };
  for (auto& f : fields) {
    char attribute[128];
    DlgAdMapAttribute(f.column, attribute, sizeof attribute);
    // A column without a mapping keeps what the caller put there, such as the database value from
    // DlgGetContact.
    if (!attribute[0]) continue;
    // For a mapped column the directory wins even when it has no value: the field is emptied and
    // the database value does not remain.
    if (s.DialogAdGetAttribute(ctx, userSid, attribute, f.field, static_cast<int>(f.size)) != 1) f.field[0] = 0;
  }
  // The directory path sets these two flags itself; away and deny_msg stay as the caller left
  // them.
  c->visible = 1;
  c->used = 1;
  return 1;
}

int DlgAdGetContacts(DialogContext* ctx, DlgContact* out, int capacity, const char* column,
                     const char* value) {
  if (!out || capacity <= 0) return 0;
  DlgAdLoadAttributes(ctx);
  char attribute[128];
  DlgAdMapAttribute(column, attribute, sizeof attribute);
  if (!attribute[0]) return 0;
  constexpr size_t kItem = 84;  // security identifier [64], name [20]
  // One block of fixed-size items: a capacity of 10 needs 840 bytes.
  std::vector<char> items(kItem * static_cast<size_t>(capacity), '\0');
  std::string filter = std::string(attribute) + "=" + (value ? value : "");
  int found = ctx->services.DialogAdFindUsers(ctx, 0, capacity, filter.c_str(), items.data());
  int n = 0;
  // Bounded by capacity as well as by found, so a larger count cannot lead past the buffer. A
  // negative count runs no round.
  for (int i = 0; i < found && i < capacity; i++) {
    // One byte more than the identifier part of an item, for the terminator.
    char sid[65];
    StrLCpy(sid, &items[kItem * static_cast<size_t>(i)], sizeof sid);
    // DlgAdApplyItem leaves unmapped fields alone, so old content must be cleared first.
    memset(&out[n], 0, sizeof out[n]);
    if (DlgAdApplyItem(ctx, &out[n], sid)) n++;
  }
  return n;
}

int DlgCallPresent(const DialogContext* ctx) {
  // An abort outweighs any connection that is still open.
  if (DialogLoad(ctx->abortFlag)) return 0;
  for (const ConnectionEntry& e : ctx->connections)
    if (DialogLoad(e.callHandle) != -1) return 1;
  return 0;
}

// Ends the calling thread, so a caller must finish its own clean-up before this call and not count
// on any statement after it.
void DlgEnd(DialogContext* ctx) {
  ctx->services.DialogEnd(ctx);
  pthread_exit(nullptr);  // the slot never returns; this only says so
}
