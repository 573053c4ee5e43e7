// dlgconfig.cpp - configuration rows with per-user overrides and the
// number rules (see dlgruntime.h).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/profile.h"
#include "common/strings.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/dlgsql.h"

using dlg::Rows;
using dlg::Sql;

namespace {

bool Empty(const char* s) { return !s || !*s; }

// The value of the global row; nothing when missing or empty.
std::optional<std::string> GlobalValue(DialogContext* ctx, const char* label) {
  // No query is sent for a null or empty label, so callers need no check of their own.
  if (Empty(label)) return std::nullopt;
  Rows r(ctx, Sql("SELECT * FROM config WHERE label = ").Value(label));
  // A row whose value is empty counts the same as no row. AnyValue depends on this to move on to
  // the next level.
  if (!r.Next() || !*r.Text("value")) return std::nullopt;
  return std::string(r.Text("value"));
}

// Matches all three keys exactly. The contactid "*" that AnyValue passes is compared as plain
// text: it marks the row for all contacts of a user and is no wildcard.
std::optional<std::string> LocalValue(DialogContext* ctx, const char* userid, const char* contactid,
                                      const char* label) {
  Rows r(ctx, Sql("SELECT * FROM config_local WHERE userid = ")
                  .Value(userid)
                  .Raw(" AND contactid = ")
                  .Value(contactid)
                  .Raw(" AND label = ")
                  .Value(label));
  if (!r.Next() || !*r.Text("value")) return std::nullopt;
  return std::string(r.Text("value"));
}

// Searches from narrow to wide: the row of user and contact, the user's "*" row, then the global
// row. If only the "*" row holds "5", the first look-up gives nothing and "5" is returned without
// asking the global table.
std::optional<std::string> AnyValue(DialogContext* ctx, const char* userid, const char* contactid,
                                    const char* label) {
  if (Empty(label)) return std::nullopt;
  std::optional<std::string> v;
  if (!Empty(userid) && !Empty(contactid)) v = LocalValue(ctx, userid, contactid, label);
  if (!v && !Empty(userid)) v = LocalValue(ctx, userid, "*", label);
  if (!v) v = GlobalValue(ctx, label);
  return v;
}

// Only "yes" and "true" count, in any letter case. A missing value and a stored "1" are both
// false.
bool IsTrue(const std::optional<std::string>& v) {
  return v && (strcasecmp(v->c_str(), "yes") == 0 || strcasecmp(v->c_str(), "true") == 0);
}

// Writes the value at one level; nothing when its look-up fails.
std::optional<int> SetAt(DialogContext* ctx, const char* userid, const char* contactid,
                         const char* label, const char* value) {
  // A null userid selects the global table, and contactid is then unused.
  bool global = userid == nullptr;
  Sql lookup = global ? Sql("SELECT * FROM config WHERE label = ").Value(label)
                      : Sql("SELECT * FROM config_local WHERE userid = ")
                            .Value(userid)
                            .Raw(" AND contactid = ")
                            .Value(contactid)
                            .Raw(" AND label = ")
                            .Value(label);
  bool exists;
  {
    // The inner block ends the look-up's Rows object before the write is sent.
    Rows r(ctx, lookup);
    // Only a failed look-up gives nothing, which makes DlgConfigLocalSet try the next level. A row
    // that is simply absent is no failure and leads to an INSERT.
    if (!r.Ok()) return std::nullopt;
    exists = r.Next();
  }
  Sql sql;
  // An existing row is updated and a missing one inserted, so setting a label again does not add a
  // second row. The column desc is quoted because DESC is a reserved word in SQL.
  if (global && exists)
    sql.Raw("UPDATE config SET value=").Value(value).Raw(" WHERE label = ").Value(label);
  else if (global)
    sql.Raw("INSERT INTO config (\"desc\", label, value) VALUES ('',").Value(label).Raw(",").Value(value).Raw(")");
  else if (exists)
    sql.Raw("UPDATE config_local SET value=")
        .Value(value)
        .Raw(" WHERE userid = ")
        .Value(userid)
        .Raw(" AND contactid = ")
        .Value(contactid)
        .Raw(" AND label = ")
        .Value(label);
  else
    sql.Raw("INSERT INTO config_local (userid, contactid, label, value) VALUES (")
        .Value(userid)
        .Raw(",")
        .Value(contactid)
        .Raw(",")
        .Value(label)
        .Raw(",")
        .Value(value)
        .Raw(")");
  // The result of the write is passed on as it is, even when it is 0, so a failed write does not
  // fall through to a wider level.
  return dlg::Exec(ctx, sql);
}

// The two prefixes of the number rules, shared by the dialogs of a module.
std::mutex g_prefixMutex;
// An empty first character means "not read yet" to DlgCheckNumberRules. Both arrays must keep the
// size of the local buffers there and in DlgReadNumberPrefixes, as they are copied whole.
char g_numberPrefix[16];
char g_ccPrefix[16];

bool StartsWith(const char* text, const char* prefix) {
  size_t n = strlen(prefix);
  // An empty prefix matches nothing. Without the test of n, strncasecmp over zero characters would
  // match every number.
  return n && strlen(text) >= n && strncasecmp(text, prefix, n) == 0;
}

}  // namespace

// Gives -1 when the label is not set, while text without leading digits gives 0: "12ab" reads as
// 12 and "abc" as 0.
int DlgConfigGetInt(DialogContext* ctx, const char* label) {
  auto v = GlobalValue(ctx, label);
  return v ? static_cast<int>(strtol(v->c_str(), nullptr, 10)) : -1;
}

int DlgConfigGetBool(DialogContext* ctx, const char* label) { return IsTrue(GlobalValue(ctx, label)) ? 1 : 0; }

void DlgConfigGetString(DialogContext* ctx, char* buffer, size_t size, const char* label) {
  if (!buffer || !size) return;
  auto v = GlobalValue(ctx, label);
  // The buffer is written in either case, so a missing value leaves an empty string and no old
  // content.
  StrLCpy(buffer, v ? v->c_str() : "", size);
}

char* DlgConfigLocalGet(DialogContext* ctx, const char* userid, const char* contactid,
                        const char* label) {
  auto v = AnyValue(ctx, userid, contactid, label);
  // The text held by v ends with this function, so the caller gets a duplicate, or null when no
  // level has a value.
  return v ? ctx->services.Duplicate(v->c_str()) : nullptr;
}

// A stored "-1" cannot be told from a label that is not set.
int DlgConfigLocalGetInt(DialogContext* ctx, const char* userid, const char* contactid,
                         const char* label) {
  auto v = AnyValue(ctx, userid, contactid, label);
  return v ? static_cast<int>(strtol(v->c_str(), nullptr, 10)) : -1;
}

int64_t DlgConfigLocalGetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                               const char* label) {
  auto v = AnyValue(ctx, userid, contactid, label);
  return v ? static_cast<int64_t>(strtoll(v->c_str(), nullptr, 10)) : -1;
}

int DlgConfigLocalGetBool(DialogContext* ctx, const char* userid, const char* contactid,
                          const char* label) {
  return IsTrue(AnyValue(ctx, userid, contactid, label)) ? 1 : 0;
}

void DlgConfigLocalGetString(DialogContext* ctx, char* buffer, size_t size, const char* userid,
                             const char* contactid, const char* label) {
  if (!buffer || !size) return;
  auto v = AnyValue(ctx, userid, contactid, label);
  StrLCpy(buffer, v ? v->c_str() : "", size);
}

// Writes at one level only, the narrowest the arguments allow: without a userid it goes straight
// to the global row. The wider levels are tried just when a look-up fails, and 0 is returned when
// all of them do.
int DlgConfigLocalSet(DialogContext* ctx, const char* userid, const char* contactid,
                      const char* label, const char* value) {
  if (Empty(label)) return 0;
  // Null is stored as empty text, which the readers treat as not set.
  if (!value) value = "";
  std::optional<int> done;
  if (!Empty(userid) && !Empty(contactid)) done = SetAt(ctx, userid, contactid, label, value);
  if (!done && !Empty(userid)) done = SetAt(ctx, userid, "*", label, value);
  if (!done) done = SetAt(ctx, nullptr, nullptr, label, value);
  return done ? *done : 0;
}

int DlgConfigLocalSetInt(DialogContext* ctx, const char* userid, const char* contactid,
                         const char* label, int value) {
  // The temporary string lives until the call has returned, so its c_str() stays valid throughout.
  return DlgConfigLocalSet(ctx, userid, contactid, label, std::to_string(value).c_str());
}

int DlgConfigLocalSetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                           const char* label, int64_t value) {
  return DlgConfigLocalSet(ctx, userid, contactid, label, std::to_string(value).c_str());
}

int DlgConfigLocalSetBool(DialogContext* ctx, const char* userid, const char* contactid,
                          const char* label, int value) {
  return DlgConfigLocalSet(ctx, userid, contactid, label, value ? "yes" : "");
}

void DlgReadNotifySettings(DialogContext* ctx, DlgNotifySettings* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  out->enabled = DlgConfigGetBool(ctx, "notifyEnable");
  DlgConfigGetString(ctx, out->path, sizeof out->path, "notifyPath");
  if (!out->path[0]) StrLCpy(out->path, "/cgi-bin/activity", sizeof out->path);
  DlgConfigGetString(ctx, out->server, sizeof out->server, "notifyServer");
  if (!out->server[0]) StrLCpy(out->server, "127.0.0.1", sizeof out->server);
  out->port = DlgConfigGetInt(ctx, "notifyPort");
  // Catches the -1 of a missing label as well as the 0 of text that is no number.
  if (out->port <= 0) out->port = 80;
  DlgConfigGetString(ctx, out->dataSource, sizeof out->dataSource, "notifyDataSource");
  if (!out->dataSource[0]) ProfileGetString("odbc", "dsn", out->dataSource, sizeof out->dataSource);
}

// ------------------------------------------------------------ number rules

void DlgReadNumberPrefixes(DialogContext* ctx) {
  char prefix[16], cc[16];
  DlgConfigGetString(ctx, prefix, sizeof prefix, "number_prefix");
  DlgConfigGetString(ctx, cc, sizeof cc, "number_cc_prefix");
  // The configuration is read before the lock is taken, so other dialogs wait only for the two
  // copies.
  std::lock_guard<std::mutex> g(g_prefixMutex);
  memcpy(g_numberPrefix, prefix, sizeof prefix);
  memcpy(g_ccPrefix, cc, sizeof cc);
}

// Emptying the prefixes makes the next DlgCheckNumberRules read them from the configuration again.
void DlgResetNumberPrefixes(void) {
  std::lock_guard<std::mutex> g(g_prefixMutex);
  g_numberPrefix[0] = 0;
  g_ccPrefix[0] = 0;
}

// Returns 1 when the number may be dialled. The first rule that fits decides, so their order
// matters. With prefix "0" and international prefix "00", "00171555" leaves "0171555"; its third
// character is '7', so allow_mobile decides.
int DlgCheckNumberRules(DialogContext* ctx, const char* number, const DlgNumberRights* rights) {
  if (!number) return 0;
  char prefix[16], cc[16];
  {
    std::lock_guard<std::mutex> g(g_prefixMutex);
    memcpy(prefix, g_numberPrefix, sizeof prefix);
    memcpy(cc, g_ccPrefix, sizeof cc);
  }
  if (!prefix[0] || !cc[0]) {
    if (!prefix[0]) DlgConfigGetString(ctx, prefix, sizeof prefix, "number_prefix");
    if (!cc[0]) DlgConfigGetString(ctx, cc, sizeof cc, "number_cc_prefix");
    std::lock_guard<std::mutex> g(g_prefixMutex);
    // Fills only what is still empty, so a prefix stored by another dialog during the read is
    // kept.
    if (!g_numberPrefix[0]) memcpy(g_numberPrefix, prefix, sizeof prefix);
    if (!g_ccPrefix[0]) memcpy(g_ccPrefix, cc, sizeof cc);
  }
  if (prefix[0] && !StartsWith(number, prefix)) return 1;  // internal
  // Internal numbers have already returned, so they need no rights; null rights refuse all others.
  if (!rights || !rights->allow_ext) return 0;
  const char* rest = number + strlen(prefix);
  // Refused whatever the rights are. The test looks at the beginning only, so "1101" is refused
  // too.
  if (StartsWith(rest, "110") || StartsWith(rest, "112")) return 0;
  if (StartsWith(rest, "118")) return rights->allow_special ? 1 : 0;
  // Must come before the "01" and "090" rules: a number with the international prefix is decided
  // by allow_abroad alone.
  if (cc[0]) {
    if (StartsWith(rest, cc)) return rights->allow_abroad ? 1 : 0;
  } else if (!rights->allow_abroad) {
    // Without an international prefix every number may lead abroad; the
    // rules below still hold for it, so allow_abroad does not open 0900.
    return 0;
  }
  // The length test makes sure rest[2] is a real character. A third character of '0' fits none of
  // the ranges and falls through to the end.
  if (StartsWith(rest, "01") && strlen(rest) >= 3) {
    char third = rest[2];
    if (third >= '1' && third <= '4') return rights->allow_special ? 1 : 0;
    if (third >= '5' && third <= '7') return rights->allow_mobile ? 1 : 0;
    if (third == '8' || third == '9') return rights->allow_special ? 1 : 0;
  }
  if (StartsWith(rest, "090")) return rights->allow_special ? 1 : 0;
  // What no rule has caught needs no more than allow_ext.
  return 1;
}
