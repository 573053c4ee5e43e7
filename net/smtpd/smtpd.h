// smtpd.h - the SMTP server: mail clients of the local network send faxes
// by mail.
//
// Owns: the listeners of section "smtpd" (plain port, and the TLS port when
// section "http" gives a TLS context) on the shared listener layer, which
// closes peers outside the local ranges unread unless acceptAll is set,
// one thread per session, the temporary files of large mails, the call handles 0x30000-0x3FFFF, the dialog manager's
// callback (registered here, called under the callback lock), the job
// records made from mails and "smtp_server.log".
//
// A session takes one mail: greeting, EHLO, optional STARTTLS, AUTH, MAIL,
// RCPT, DATA, then one more command. The mail becomes a fax job record that
// passes to a dialog of the fax module with call event 16; the reply to
// DATA is the job's outcome. A mail above SMTPD_SYNC_MAX is answered 250
// at once; when its job is then refused by a module that took the job's
// login (any final status but 401 and 403), a failure notice goes to the
// envelope sender through the mail spool (MailQueue). A mail of more than
// maxMimeParts MIME entities (default MIME_DEFAULT_MAX_ENTITIES) is refused
// as unreadable.
//
// A record passed to a dialog has two owners, the session and the dialog;
// whoever lets go last frees it (the dialog manager calls SmtpdJobReleased
// when the dialog is released). A session whose wait ran out (408) so
// leaves the record to the dialog still running.
//
// Results: 1/0 for start, stop and registration, SMTP reply codes from the
// mail-to-fax step. Nothing is thrown. Callers: the dialog manager (start
// and stop with dialog handling, release), tests and the fuzz target.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/dmtp_request.h"

typedef int (*SmtpdCallbackFn)(int handle, int event, int value, int length, const void* data);

enum : int {
  SMTPD_DEFAULT_PORT = 25,
  SMTPD_DEFAULT_SSLPORT = 465,
  SMTPD_FIRST_HANDLE = 0x30000,
  SMTPD_LAST_HANDLE = 0x3FFFF,
  // The advertised SIZE: more data is counted but not kept, and refused.
  SMTPD_SIZE_MAX = 51200000,
  // Above this the client is answered before the fax job runs.
  SMTPD_SYNC_MAX = 1000000,
  // Simultaneous sessions (key sessionMax) and sessions of one peer address
  // (sessionMaxPerPeer); one more is answered 421 and closed on the plain
  // port, closed unanswered on the TLS port.
  SMTPD_DEFAULT_SESSION_MAX = 32,
  SMTPD_DEFAULT_SESSION_MAX_PER_PEER = 16,
  // Limits in seconds of the data phase (dataTimeout) and of a whole
  // session (sessionTimeout): when one strikes the client gets 421 and the
  // session ends.
  SMTPD_DEFAULT_DATA_TIMEOUT = 600,
  SMTPD_DEFAULT_SESSION_TIMEOUT = 900,
  // Mail data beyond this is kept in an unlinked temporary file.
  SMTPD_MEMORY_MAIL = 1 << 20,
  // Commands of one session; the next is answered 421 and the session ends.
  SMTPD_DEFAULT_COMMAND_MAX = 64,
};

int SmtpdStart();
int SmtpdStop();
int SmtpdRunning();
// 1, or 0 for a pointer that lies in no loaded object; null unregisters.
int SmtpdSetInfoCallback(SmtpdCallbackFn callback);
// The callback's answer, -1 when the callback lock could not be had within
// 30 s, 0 without a callback.
int SmtpdCallInfoCallback(int handle, int event, int value, int length, const void* data);
// The next handle of 0x30000-0x3FFFF (after the last comes the first).
int SmtpdNewHandle();
void SmtpdLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One reply line with CR LF, logged; the send result.
int SmtpdSendReply(int socket, SSL* tls, const char* peer, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Serves one connection on the calling thread to its end and closes the
// socket. tlsPort: the session starts with a TLS handshake (needs the
// running server's TLS context). Accept threads call it; tests and the
// fuzz target call it on a socket pair.
void SmtpdServeConnection(int socket, bool tlsPort);

// A job record for a session (zeroed, version 32) and its release by the
// session: freed unless a dialog still holds it.
DmtpRequest* SmtpdJobNew();
void SmtpdJobDone(DmtpRequest* job);
// The dialog that held the record was released: 1 when the record is one
// of this server's (then let go here), 0 for any other record.
int SmtpdJobReleased(DmtpRequest* job);

// Turns the received data (lines with CR LF, dots unstuffed) into a fax job
// for the record from SmtpdJobNew and waits for its outcome: 250, 421, 451,
// 530 or 554. *domain (the recipient's) becomes the module's file name when
// the mail is taken; *status gets the job's final status, 0 when no dialog
// took the job.
int SmtpdMailToFax(std::string* domain, DmtpRequest* job, std::string_view data, int* status);

// Test hooks: the length of a second of the job's watch and retry pauses
// (beatMs), the read and handshake limits and the command cap of the next
// sessions, the total session cap of the next start where the profile
// names none; null restores the defaults.
struct SmtpdTestTimes {
  int beatMs = 1000;
  int readMs = 30000;
  int handshakeMs = 30000;
  int sessionMax = SMTPD_DEFAULT_SESSION_MAX;
  int commandMax = SMTPD_DEFAULT_COMMAND_MAX;
};
void SmtpdSetTestTimes(const SmtpdTestTimes* times);
// Session threads running, and job records not yet freed.
int SmtpdSessionCount();
int SmtpdJobCount();
