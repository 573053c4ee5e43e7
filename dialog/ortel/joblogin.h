// joblogin.h - the log-in of a job record's user, shared by the job modules
// that act on behalf of an account (fax sending, call-back orders).
//
// DlgJobLogin reads the account the record names, by its protocol version
// and authType, and fills *out. It returns 0 when the user is logged in,
// else the DMTP result (401 or 403) after a log line that starts with the
// dialog's name. An account whose stored password does not fit its record
// field (it would read as empty) refuses every password log-in. Password
// log-ins are checked under the login guard keyed by the record's client
// address (dialog/runtime/jobguard.h): they may wait for their turn.
#pragma once

#include "dialog/runtime/dlgruntime.h"
#include "net/dmtp_request.h"

int DlgJobLogin(DialogContext* ctx, const DmtpRequest* request, DlgAccount* out);
