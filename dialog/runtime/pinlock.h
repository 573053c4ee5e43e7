// pinlock.h - the persistent lockout of PIN and access-code entries.
//
// A PIN or access code opens a mailbox or call-through on its own, so the
// number of wrong entries is kept across calls in the table pin_lock, per
// module and calling number (callers without a number share the empty
// key). A wrong entry counts one failure; a failure more than a day after
// the previous one starts again at 1. At DLG_PIN_LOCK_LIMIT failures the
// number is locked until a day after its last failure: the module refuses
// every entry, right or wrong, without counting it, and ends the call. A
// right entry leaves the count as it is: a caller who knows one PIN would
// otherwise reset it between guesses at the others. Only the day without
// failures ends it; an administrator lifts a lock by deleting the row.
//
// Runs on the dialog thread over the dialog's ODBC connection; the counting
// is one statement, so two calls from one number never lose a failure.
#pragma once

#include "server/dialog_context.h"

enum : int {
  DLG_PIN_LOCK_LIMIT = 10,
  DLG_PIN_LOCK_SECONDS = 86400,
};

// 1 when caller may not enter a PIN for module now; it then logs
// "<dialog>: PIN entry locked for caller '<caller>'" (the module ends the
// call after it, so the line comes once per call).
int DlgPinLocked(DialogContext* ctx, const char* module, const char* caller);
// Counts a wrong entry; the failures now counted, 0 when the database
// could not be written.
int DlgPinCountFailure(DialogContext* ctx, const char* module, const char* caller);
