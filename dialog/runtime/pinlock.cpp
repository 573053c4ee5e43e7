// pinlock.cpp - the persistent lockout of PIN entries (see pinlock.h).
#include "dialog/runtime/pinlock.h"

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/dlgsql.h"

using dlg::Rows;
using dlg::Sql;

namespace {

// Keeps one pin_lock row per module and caller: one function reads it to decide on a lock, the
// other inserts it or raises its count. Both select through the same condition, and a null module
// or caller becomes the empty string for reading and writing alike, so they meet the same row.
const char* Key(const char* text) { return text ? text : ""; }

Sql Where(const char* module, const char* caller) {
  Sql sql(" WHERE module=");
  sql.Value(Key(module)).Raw(" AND caller=").Value(Key(caller));
  return sql;
}

}  // namespace

int DlgPinLocked(DialogContext* ctx, const char* module, const char* caller) {
  const int32_t now = DlgNow();
  bool locked = false;
  {
    Rows r(ctx, Sql("SELECT failures, last_failure FROM pin_lock").Raw(Where(module, caller).str()));
    if (r.Next()) {
      const long failures = strtol(r.Text("failures"), nullptr, 10);
      const long long last = strtoll(r.Text("last_failure"), nullptr, 10);
      // With ten failures, the last at 1000000, entry is locked while now is below 1086400 and
      // open from that second on.
      locked = failures >= DLG_PIN_LOCK_LIMIT && now < last + DLG_PIN_LOCK_SECONDS;
    }
  }
  if (locked) LogWrite("%s: PIN entry locked for caller '%s'", ctx->ruleName, Key(caller));
  return locked ? 1 : 0;
}

int DlgPinCountFailure(DialogContext* ctx, const char* module, const char* caller) {
  const std::string now = std::to_string(DlgNow());
  const std::string expired = std::to_string(static_cast<long long>(DlgNow()) - DLG_PIN_LOCK_SECONDS);
  // Inserted or counted in one statement (both databases know this form).
  Sql sql("INSERT INTO pin_lock (module, caller, failures, last_failure) VALUES(");
  sql.Value(Key(module)).Raw(",").Value(Key(caller)).Raw(",1,").Raw(now);
  // The CASE sees last_failure as stored before this update, although the same statement
  // overwrites it.
  sql.Raw(") ON CONFLICT (module, caller) DO UPDATE SET failures=CASE WHEN pin_lock.last_failure<")
      .Raw(expired)
      .Raw(" THEN 1 ELSE pin_lock.failures+1 END, last_failure=")
      .Raw(now);
  if (dlg::Exec(ctx, sql) != 1) return 0;
  // Read back separately, so the number may already include a failure from a parallel call.
  Rows r(ctx, Sql("SELECT failures FROM pin_lock").Raw(Where(module, caller).str()));
  return r.Next() ? static_cast<int>(strtol(r.Text("failures"), nullptr, 10)) : 0;
}
