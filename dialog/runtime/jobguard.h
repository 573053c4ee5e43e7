// jobguard.h - a job's password log-in under the login guard.
//
// A job that logs in with an account's name and password came from a
// network peer: DMTP over TCP or over HTTP, or a mail whose SMTP AUTH
// credentials the fax module checks. Its modules check the password inside
// a LoginAttempt (common/loginguard.h) keyed by the record's client
// address, so guesses are counted with every other service's and slowed;
// DlgJobLoginStop ends the wait when the dialog is to end. Used by the fax
// sending and the call-back order modules on the dialog thread.
#pragma once

#include <sys/socket.h>

#include "net/dmtp_request.h"

// The record's client address as a socket address; its length, or 0 when
// the record carries none (internal requests), which the guard lets pass.
socklen_t DlgJobPeer(const DmtpRequest* request, sockaddr_storage* out);
// The stop test of LoginGuardEnter for a DialogContext*: non-zero once the
// dialog's abort flag is set.
int DlgJobLoginStop(void* ctx);
