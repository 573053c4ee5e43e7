// riben.cpp - the call-back order module "ZUVABOX Riben" (riben.zbd).
//
// A DMTP client orders a call back (target "riben.zbd"): the server calls
// the order's source number and, once that person answers, puts the call
// through to the target. The order is the job record of the dialog's
// context; the module logs the account in, checks both numbers against the
// account's rights before it places any call (the source is dialled at the
// server's cost as much as the target), places the two calls and writes its
// progress and result into the record, where the DMTP service reads them.
// Every order that names both numbers writes one call-log row ("Riben",
// "Riben: <message>"); the module's texts are ISO-8859-1, as the suite's.
//
// Runs on the dialog thread of a network request; it reaches the server
// only through the slots of its context and the module runtime.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/loginguard.h"
#include "common/strings.h"
#include "common/sysdefs.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/dlgsql.h"
#include "dialog/runtime/jobguard.h"
#include "net/dmtp_request.h"
#include "server/dialog_context.h"
#include "server/dialog_module.h"

namespace {

void SetStatus(DmtpRequest* job, int status) {
  std::atomic_ref<int32_t>(job->status).store(status, std::memory_order_release);
}
void Progress(DmtpRequest* job) { std::atomic_ref<uint32_t>(job->progress).fetch_add(1); }

// Inserts the order's log row (sortid 0) or updates it; format (may be
// null) gives the message after "Riben: ". The sortid of the row.
__attribute__((format(printf, 4, 5))) uint32_t DlgRibenLogEntry(DialogContext* ctx, const DlgContact* contact,
                                                                uint32_t sortid, const char* format, ...) {
  char result[1024 + 8] = "Riben";
  if (format) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    snprintf(result, sizeof result, "Riben: %s", message);
  }
  return NotifyLogEntry(ctx, sortid, contact, result, nullptr, 1);
}

// The account's stored password is longer than its record field: the
// record reads it as empty, which must not let an empty password in.
bool StoredPasswordTooLong(DialogContext* ctx, const char* user) {
  dlg::Rows rows(ctx, dlg::Sql("SELECT dbpassword FROM account WHERE dbusername = ").Value(user));
  return rows.Next() && strlen(rows.Text("dbpassword")) >= sizeof(DlgAccount::dbpassword);
}

struct Outcome {
  int status;
  const char* prompt;  // null: none
  const char* log;     // with the dialog's name and the number
  const char* message;
};

// A failed second call (to the target) by its cause.
const Outcome* TargetOutcome(int cause) {
  static const Outcome noAnswer{603, "p_noanswer", "%s: %s: no answer", "Teilnehmer antwortet nicht"},
      noLine{601, "p_nofreeline", "%s: %s: no free line", "Keine freie Leitung"},
      badAddress{604, "p_numberwrong", "%s: %s: bad address", "Nummer falsch"},
      busy{602, "p_busy", "%s: %s busy", "Anschluss besetzt"},
      notConnected{608, "p_nophone", "%s: %s not connected", "Anschluss nicht verbunden"};
  switch (cause) {
    case 0: case 0x3490: return &noAnswer;
    case 0x3301: case 0x34A2: return &noLine;
    case 0x3481: case 0x3483: case 0x349C: return &badAddress;
    case 0x3491: return &busy;
    case 0x3492: case 0x349B: return &notConnected;
    default: return nullptr;
  }
}

// A failed first call (to the source) by its cause: status and log line.
Outcome SourceOutcome(int cause) {
  switch (cause) {
    case 0: case 0x3490: return {603, nullptr, "%s: %s: no answer", nullptr};
    case 0x3481: case 0x349C: return {604, nullptr, "%s: %s: bad address", nullptr};
    case 0x3491: return {602, nullptr, "%s: %s busy", nullptr};
    case 0x3492: return {608, nullptr, "%s: %s not connected", nullptr};
    case 0x34A2: return {601, nullptr, "%s: %s: no free line", nullptr};
    default: return {600, nullptr, nullptr, nullptr};
  }
}

// Both calls, once the order was checked. False when the order is over;
// true when its prompts are still to be waited for.
bool PlaceCalls(DialogContext* ctx, DmtpRequest* job, const DlgContact& row, uint32_t sortid, const char* source,
                const char* target, int setupTimeout) {
  const DialogServices& s = ctx->services;
  const char* dialog = ctx->ruleName;
  SetStatus(job, DMTP_DIALING);
  // The row was written before the log-in: it gets the account now, also
  // for an order that succeeds and writes no message.
  DlgRibenLogEntry(ctx, &row, sortid, nullptr);
  LogWrite("%s: connect from %s to %s", dialog, source, target);
  if (!s.DialogConnect(ctx, "", source, 0)) {
    DlgRibenLogEntry(ctx, &row, sortid, "R\xfc" "ckruf fehlgeschlagen");
    const int cause = DialogLoad(ctx->connections[0].cause);
    const Outcome o = SourceOutcome(cause);
    if (o.log)
      LogWrite(o.log, dialog, source);
    else
      LogWrite("%s: callback failed (%04x)", dialog, cause);
    SetStatus(job, o.status);
    return true;
  }
  Progress(job);
  s.DialogSay(ctx, "@1000");
  DlgPlayPrompt(ctx, "p_connecting", 500);
  s.WaitPrompt(ctx);
  Progress(job);
  if (s.DialogTransferTimeout(ctx, target, 0, setupTimeout)) {
    SetStatus(job, DMTP_OK);
    DlgSleep(2000);
    return false;
  }
  if (DialogLoad(ctx->connections[0].callHandle) == -1) {
    // The source hung up before the target answered.
    LogWrite("%s: %s: user abort", dialog, target);
    DlgRibenLogEntry(ctx, &row, sortid, "Vorgang abgebrochen");
    SetStatus(job, job->version == DMTP_V09 ? DMTP_OK : DMTP_USER_ABORT);
    DlgSleep(2000);
    return false;
  }
  DlgSleep(1000);
  DlgPlayPrompt(ctx, "p_callfailed", 500);
  const int cause = DialogLoad(ctx->connections[1].cause);
  if (const Outcome* o = TargetOutcome(cause)) {
    LogWrite(o->log, dialog, target);
    DlgRibenLogEntry(ctx, &row, sortid, "%s", o->message);
    SetStatus(job, o->status);
    DlgPlayPrompt(ctx, o->prompt, 500);
    DlgPlayPrompt(ctx, "p_bye", 500);
    return true;
  }
  LogWrite("%s: %s: error (%04x)", dialog, target, cause);
  DlgRibenLogEntry(ctx, &row, sortid, "Verbindungsfehler (%04x)", cause);
  SetStatus(job, DMTP_CALL_ERROR);
  DlgPlayPrompt(ctx, "p_bye", 500);
  return true;
}

// The order up to its last prompt; as PlaceCalls.
bool RunOrder(DialogContext* ctx, DmtpRequest* job) {
  const char* dialog = ctx->ruleName;
  char target[128], source[128];
  StrLCpy(target, job->target, sizeof target);
  StrLCpy(source, job->source, sizeof source);
  if (!target[0]) {
    LogWrite("%s: destination number missing", dialog);
    SetStatus(job, DMTP_BAD_REQUEST);
    return true;
  }
  if (!source[0]) {
    LogWrite("%s: originating number missing", dialog);
    SetStatus(job, DMTP_BAD_REQUEST);
    return true;
  }

  // The row shows the source as the remote party and the target as the
  // local one.
  DlgContact row{};
  StrLCpy(row.phone_int, target, sizeof row.phone_int);
  StrLCpy(ctx->caller, source, sizeof ctx->caller);
  const uint32_t sortid = DlgRibenLogEntry(ctx, &row, 0, nullptr);

  const int volume = DlgConfigGetInt(ctx, "prompt_volume");
  ctx->services.DialogSetVolume(ctx, volume < 0 ? 100 : volume);
  const int configured = DlgConfigGetInt(ctx, "connsetup_timeout");
  const int setupTimeout = configured < 0 ? 20 : configured;
  DlgReadNumberPrefixes(ctx);

  // The log-in is checked under the login guard: an unknown user, a too
  // long stored password and a wrong one count as failures of the peer.
  sockaddr_storage peer;
  const socklen_t peerLength = DlgJobPeer(job, &peer);
  LoginAttempt attempt(reinterpret_cast<const sockaddr*>(&peer), peerLength, DlgJobLoginStop, ctx);
  if (!attempt.Admitted()) {
    LogWrite("%s: log-in given up (dialog ends)", dialog);
    SetStatus(job, DMTP_FORBIDDEN);
    return false;
  }
  DlgAccount account;
  if (!DlgGetAccount(ctx, &account, "dbusername", job->user)) {
    attempt.Checked(false);
    DlgRibenLogEntry(ctx, &row, sortid, "Benutzer %s unbekannt", job->user);
    LogWrite("%s: user <%s> not found", dialog, job->user);
    SetStatus(job, DMTP_FORBIDDEN);
    return false;
  }
  StrLCpy(row.lastname1, account.account, sizeof row.lastname1);
  if (!account.dbpassword[0] && StoredPasswordTooLong(ctx, job->user)) {
    attempt.Checked(false);
    LogWrite("%s: stored password of user <%s> is too long, password log-in refused", dialog, job->user);
    DlgRibenLogEntry(ctx, &row, sortid, "Passwort falsch");
    SetStatus(job, DMTP_FORBIDDEN);
    return true;
  }
  const bool passwordRight = LoginPasswordEqual(job->pass, account.dbpassword);
  attempt.Checked(passwordRight);
  if (!passwordRight) {
    DlgRibenLogEntry(ctx, &row, sortid, "Passwort falsch");
    LogWrite("%s: wrong password", dialog);
    SetStatus(job, DMTP_FORBIDDEN);
    return true;
  }
  if (!DlgCheckNumberRules(ctx, target, &account.rights)) {
    DlgRibenLogEntry(ctx, &row, sortid, "Zielnummer nicht erlaubt");
    LogWrite("%s: target number <%s> is forbidden", dialog, target);
    SetStatus(job, DMTP_FORBIDDEN);
    return true;
  }
  if (!DlgCheckNumberRules(ctx, source, &account.rights)) {
    DlgRibenLogEntry(ctx, &row, sortid, "R\xfc" "ckrufnummer nicht erlaubt");
    LogWrite("%s: source number <%s> is forbidden", dialog, source);
    SetStatus(job, DMTP_FORBIDDEN);
    return true;
  }
  return PlaceCalls(ctx, job, row, sortid, source, target, setupTimeout);
}

}  // namespace

ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  if (flags)
    *flags = DMF_ADDITIONAL_LINE | DMF_NEEDS_AUDIO | DMF_NEEDS_TTS | DMF_USES_ODBC | DMF_ANSWERS_CALLS |
             DMF_PLACES_CALLS | DMF_NETWORK_REQUESTS;
  return "ZUVABOX Riben";
}

ZUVA_EXPORT int StartRequest(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  return START_ACCEPT;
}

ZUVA_EXPORT void Start(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  DmtpRequest* job = ctx->job;
  if (!job) return;
  if (!RunOrder(ctx, job)) return;
  ctx->services.WaitPrompt(ctx);
  DlgSleep(1000);
}
