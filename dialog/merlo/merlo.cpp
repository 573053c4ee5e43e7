// merlo.cpp - the call-through and call-back dialog (see merlo.h).
//
// Keys: DialogWaitKey first waits out the prompts queued before it, so a key
// pressed during a prompt is seen and the prompts still play. A wait that
// ends because the caller hung up ends the dialog.
//
// Access code: wrong entries count against the calling number across calls
// (pin_lock, see pinlock.h); a locked number is refused without counting.
//
// Redirect mode connects to the stored last target without asking; that
// number is checked against the caller's rights like any other, since the
// row may have been written when the rights were wider.
#include "dialog/merlo/merlo.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"
#include "dialog/runtime/dlgsql.h"
#include "dialog/runtime/pinlock.h"

using dlg::Sql;

namespace {

// Counts all tries, the first included.
constexpr int kCallbackTries = 3;
constexpr int kCodeTries = 3;
constexpr int kTimeouts = 4;
// With four time-outs in a row, a silent caller is kept for about a minute of waiting plus the
// prompts.
constexpr int kKeyWaitMs = 15000;
// Together with the calling number this is the key under which wrong codes are counted.
const char kModule[] = "merlo";

bool CallPresent(const DialogContext* ctx) { return DlgCallPresent(ctx) != 0; }

// Callers rely on this not returning: several branches have no return after it and would otherwise
// run on.
[[noreturn]] void End(DialogContext* ctx) { DlgEnd(ctx); }

void Say(DialogContext* ctx, const char* label, int pauseMs) { DlgPlayPrompt(ctx, label, pauseMs); }
void SayText(DialogContext* ctx, const char* text) { ctx->services.DialogSay(ctx, text); }

// The caller's own number passes his rights (he may be called back).
bool MayCallBack(DialogContext* ctx, const DlgMerloRow& row) {
  // A withheld number cannot be called back, and the stored permission alone is not enough: the
  // rights must allow dialling the caller's own number as well.
  return row.allow_callback && ctx->caller[0] && DlgCheckNumberRules(ctx, ctx->caller, &row.rights);
}

struct Settings {
  int setupTimeout;
  char pin[16];
  bool autoentry;
  bool copytarget;
};

Settings ReadSettings(DialogContext* ctx) {
  Settings s{};
  const int timeout = DlgConfigGetInt(ctx, "connsetup_timeout");
  // Only -1 is replaced by 20; any other value, 0 included, goes to the transfer unchanged.
  s.setupTimeout = timeout == -1 ? 20 : timeout;
  // The number rules depend on these prefixes, so they are read before the first rights check.
  // MerloStartRequest does the same for its own check.
  DlgReadNumberPrefixes(ctx);
  // Stays empty when no code is configured, and MerloStart then turns unknown callers away without
  // asking.
  DlgConfigGetString(ctx, s.pin, sizeof s.pin, "merlo_pin");
  s.autoentry = DlgConfigGetBool(ctx, "merlo_autoentry") > 0;
  s.copytarget = DlgConfigGetBool(ctx, "merlo_copytarget") > 0;
  return s;
}

// Calls the caller back; false after the last failed try.
bool CallBack(DialogContext* ctx) {
  // Three failed tries cost 5 + 10 + 10 = 25 seconds of pauses on top of the dialling itself.
  DlgSleep(5000);
  for (int tries = 1;; tries++) {
    if (ctx->services.DialogConnect(ctx, "", ctx->caller, 0)) return true;
    if (tries >= kCallbackTries) return false;
    DlgSleep(10000);
  }
}

// The access code of an unknown caller; ends the call when it is not given.
void CheckAccessCode(DialogContext* ctx, uint32_t sortid, const char* pin) {
  for (int tries = 1;; tries++) {
    char code[16];
    DlgMerloEnterNumber(ctx, code, sizeof code, MERLO_ASK_CODE, nullptr);
    // Checked after the entry but before the comparison, so a locked number is refused even with
    // the right code and hears the same prompt as for a wrong one.
    if (DlgPinLocked(ctx, kModule, ctx->caller)) {
      Say(ctx, "p_pin_wrong", 0);
      ctx->services.WaitPrompt(ctx);
      DlgMerloGoodbye(ctx);
    }
    // An empty entry, just "#", counts as a wrong code.
    if (code[0] && strcmp(code, pin) == 0) return;
    // Comes before the limit is tested, so the last wrong code of a call is counted too.
    DlgPinCountFailure(ctx, kModule, ctx->caller);
    if (tries >= kCodeTries) {
      DlgMerloLogEntry(ctx, sortid, nullptr, "Zugangsnummer falsch");
      DlgMerloGoodbye(ctx);
    }
    Say(ctx, "p_pin_wrong", 0);
    ctx->services.WaitPrompt(ctx);
  }
}

// Leaves its result in ctx->ruleSource, so it has to run before the transfer. "remote" is a
// keyword there and is replaced by the caller's number; other text is kept as the number to show.
void SetShownNumber(DialogContext* ctx, bool redirect) {
  const char* dialog = ctx->ruleName;
  if (redirect || strcmp(ctx->ruleSource, "remote") == 0) {
    StrLCpy(ctx->ruleSource, ctx->caller, sizeof ctx->ruleSource);
    LogWrite("%s: displaying callers number to called party", dialog);
  } else if (!ctx->ruleSource[0]) {
    LogWrite("%s: displaying default number to called party", dialog);
  } else {
    LogWrite("%s: displaying %s to called party", dialog, ctx->ruleSource);
  }
}

struct Failure {
  int cause;
  const char* prompt;
  const char* message;
};

// Matched on the whole cause value; a cause not listed gets only the general prompt and its hex
// value in the log.
const Failure kFailures[] = {
    {0x3481, "p_numberwrong", "Nummer falsch"},
    {0x349C, "p_numberwrong", "Nummer falsch"},
    {0x3490, "p_noanswer", "Teilnehmer antwortet nicht"},
    {0x3491, "p_busy", "Anschluss besetzt"},
    {0x3492, "p_nophone", "Anschluss nicht verbunden"},
    {0x34A2, "p_nofreeline", "Keine freie Leitung"},
};

void ReportFailure(DialogContext* ctx, uint32_t sortid, const char* target) {
  DlgSleep(1000);
  const int cause = DialogLoad(ctx->connections[1].cause);
  // Both entries use the same sortid, so the second replaces the first. For 0x3491 the row reads
  // "Durchwahl fehlgeschlagen (3491)" until "Anschluss besetzt" takes its place.
  DlgMerloLogEntry(ctx, sortid, target, "Durchwahl fehlgeschlagen (%04x)", cause);
  Say(ctx, "p_callfailed", 500);
  for (const Failure& f : kFailures) {
    if (f.cause != cause) continue;
    Say(ctx, f.prompt, 500);
    DlgMerloLogEntry(ctx, sortid, target, "%s", f.message);
    return;
  }
  DlgMerloLogEntry(ctx, sortid, target, "Verbindungsfehler (%04x)", cause);
}

}  // namespace

// Decides whether the call is refused for a call-back. Only exec_callback 1 can lead there:
// redirect mode, 2, is accepted like an ordinary call, and so is a caller whose rights no longer
// cover his own number.
int MerloStartRequest(DialogContext* ctx) {
  ctx->checkVersion(ctx, static_cast<int>(DIALOG_INTERFACE_VERSION), static_cast<int>(DIALOG_CONTEXT_SIZE));
  if (!ctx->caller[0]) return START_ACCEPT;
  DlgMerloRow row;
  if (!DlgMerloLookup(ctx, &row, ctx->caller) || row.exec_callback != 1) return START_ACCEPT;
  DlgReadNumberPrefixes(ctx);
  return MayCallBack(ctx, row) ? START_CALL_BACK : START_ACCEPT;
}

void DlgMerloGoodbye(DialogContext* ctx) {
  SayText(ctx, "@500");
  Say(ctx, "p_bye", 1000);
  // Without this wait End would cut off the goodbye still in the queue.
  ctx->services.WaitPrompt(ctx);
  End(ctx);
}

void DlgMerloEchoDigit(DialogContext* ctx, int key) {
  if (key < '0' || key > '9') return;
  const char text[2] = {static_cast<char>(key), 0};
  SayText(ctx, text);
}

uint32_t DlgMerloLogEntry(DialogContext* ctx, uint32_t sortid, const char* target, const char* format, ...) {
  const char* text = DialogLoad(ctx->incoming) ? "Merlo (eingehend)" : "Merlo (ausgehend)";
  // Holds the longest case: 17 characters of direction, ": " and a message of up to 1023, 1042 in
  // all plus the terminator.
  char result[1024 + 32];
  StrLCpy(result, text, sizeof result);
  if (format) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    snprintf(result, sizeof result, "%s: %s", text, message);
  }
  DlgContact row{};
  StrLCpy(row.userid, "0", sizeof row.userid);
  // The row was zeroed, so without a target the number stays empty.
  if (target) StrLCpy(row.phone_int, target, sizeof row.phone_int);
  return NotifyLogEntry(ctx, sortid, &row, result, nullptr, 1);
}

int DlgMerloEnterNumber(DialogContext* ctx, char* buffer, size_t size, int flags, const DlgMerloRow* row) {
  const DialogServices& s = ctx->services;
  size_t length = 0;
  if (size) buffer[0] = 0;
  bool prompt = true;
  for (int timeouts = 0; CallPresent(ctx);) {
    if (prompt) {
      // Tested when a prompt is due, so the fourth silent wait leads to the goodbye instead of a
      // fifth prompt. Any key sets the count back to 0.
      if (timeouts >= kTimeouts) {
        Say(ctx, "p_canthelpyou", 0);
        DlgMerloGoodbye(ctx);
      }
      if (flags & MERLO_ASK_NUMBER) Say(ctx, "p_enter_phone", 0);
      if (flags & MERLO_ASK_CODE) Say(ctx, "p_enter_pin", 0);
      if ((flags & MERLO_ASK_NUMBER) && row && row->phone_last[0]) {
        SayText(ctx, "@500");
        Say(ctx, "p_redial", 0);
      }
      if ((flags & MERLO_ASK_NUMBER) && (flags & MERLO_OFFER_SWITCH) && row) {
        // Offers only the change that is possible: off when call-back is on, on when the caller
        // may have it.
        if (row->exec_callback == 1) {
          SayText(ctx, "@500");
          Say(ctx, "p_callback_off", 0);
        } else if (MayCallBack(ctx, *row)) {
          SayText(ctx, "@500");
          Say(ctx, "p_callback_on", 0);
        }
      }
      prompt = false;
    }
    const int key = s.DialogWaitKey(ctx, kKeyWaitMs);
    if (!key) {
      // 0 means either a time-out or a hang-up, and only the time-out may go on to another prompt.
      if (!CallPresent(ctx)) End(ctx);
      timeouts++;
      prompt = true;
      continue;
    }
    timeouts = 0;
    if (key == '#') break;
    if (key == '*') {
      length = 0;
      if (size) buffer[0] = 0;
      Say(ctx, "p_nr_cleared", 0);
      continue;
    }
    // Keeps one byte for the terminator: a buffer of 16 takes 15 keys. Further keys are dropped
    // without ending the entry, and a size of 0 stores nothing.
    if (length + 1 < size) {
      buffer[length++] = static_cast<char>(key);
      buffer[length] = 0;
    }
    // The digits of an access code are not spoken back.
    if (flags & MERLO_ASK_NUMBER) DlgMerloEchoDigit(ctx, key);
  }
  if (!CallPresent(ctx)) End(ctx);
  s.WaitPrompt(ctx);
  // Drops keys still queued behind the "#", which would otherwise become the start of the next
  // entry.
  s.DialogClearKeys(ctx);
  DlgSleep(1500);
  return 1;
}

void MerloStart(DialogContext* ctx) {
  ctx->checkVersion(ctx, static_cast<int>(DIALOG_INTERFACE_VERSION), static_cast<int>(DIALOG_CONTEXT_SIZE));
  const DialogServices& s = ctx->services;
  const char* dialog = ctx->ruleName;
  const int volume = DlgConfigGetInt(ctx, "prompt_volume");
  s.DialogSetVolume(ctx, volume == -1 ? 100 : volume);
  const Settings settings = ReadSettings(ctx);
  const bool incoming = DialogLoad(ctx->incoming) != 0;

  const char* greeting = "p_hello_callthrough";
  if (incoming) {
    SayText(ctx, "@700");
  } else {
    // On an outgoing start nobody is on the line yet, so the caller has to be reached before
    // anything is played.
    if (!CallBack(ctx)) {
      // The literal is split because "c" is a hex digit and would be read as part of the escape
      // \xfc.
      DlgMerloLogEntry(ctx, 0, nullptr, "R\xfc" "ckruf fehlgeschlagen");
      return;
    }
    SayText(ctx, "@1500");
    greeting = "p_hello_callback";
  }
  Say(ctx, greeting, 0);
  uint32_t sortid = DlgMerloLogEntry(ctx, 0, nullptr, nullptr);

  DlgMerloRow row;
  // row has no contents until a lookup succeeds. If the caller's own lookup fails, the row "*"
  // must fill it, or the call ends here.
  bool known = ctx->caller[0] && DlgMerloLookup(ctx, &row, ctx->caller);
  if (!known) {
    if (!DlgMerloLookup(ctx, &row, "*")) {
      DlgMerloLogEntry(ctx, sortid, nullptr, "DB-Fehler: merlo.* fehlt");
      Say(ctx, "p_system_down", 0);
      DlgMerloGoodbye(ctx);
    }
    if (!settings.pin[0]) {
      DlgMerloLogEntry(ctx, sortid, nullptr, "Anrufende Nummer unbekannt");
      Say(ctx, "p_system_denied", 0);
      DlgMerloGoodbye(ctx);
    }
    CheckAccessCode(ctx, sortid, settings.pin);
    if (settings.autoentry && ctx->caller[0]) {
      // The new row is the "*" row under the caller's number, so he starts with its rights. Only a
      // successful insert makes him known for the rest of this call.
      StrLCpy(row.phone_remote, ctx->caller, sizeof row.phone_remote);
      known = DlgMerloInsert(ctx, &row) == 1;
    }
  }
  const bool redirect = known && row.exec_callback == 2;
  SetShownNumber(ctx, redirect);

  int targets = 0;
  for (int round = 0;; round++) {
    char target[128];
    if (redirect) {
      StrLCpy(target, row.phone_last, sizeof target);
      DlgSleep(1500);
    } else if (settings.copytarget && round == 0 && ctx->called[0]) {
      // The dialled number serves as target in the first round only; after a failure the caller is
      // asked, rather than the same number being tried again.
      StrLCpy(target, ctx->called, sizeof target);
      DlgSleep(1500);
    } else {
      SayText(ctx, "@1000");
      DlgMerloEnterNumber(ctx, target, sizeof target,
                          known ? MERLO_ASK_NUMBER | MERLO_OFFER_SWITCH : MERLO_ASK_NUMBER, &row);
      if (!target[0]) {
        // A bare "#" redials the last target, as the prompt offered.
        if (known && row.phone_last[0]) {
          StrLCpy(target, row.phone_last, sizeof target);
        } else {
          Say(ctx, "p_no_digits_entered", 0);
          continue;
        }
      }
    }
    if (strcmp(target, "1") == 0) {
      if (known) {
        // Table and copy are changed together, so the next prompt in this call already offers the
        // opposite switch.
        dlg::Exec(ctx, Sql("UPDATE merlo SET exec_callback='' WHERE phone_remote=").Value(ctx->caller));
        row.exec_callback = 0;
        Say(ctx, "p_next_no_callback", 500);
      } else {
        Say(ctx, "p_choice_denied", 500);
      }
      continue;
    }
    if (strcmp(target, "2") == 0) {
      if (!known) {
        Say(ctx, "p_choice_denied", 500);
      } else if (MayCallBack(ctx, row)) {
        dlg::Exec(ctx, Sql("UPDATE merlo SET exec_callback='1' WHERE phone_remote=").Value(ctx->caller));
        row.exec_callback = 1;
        Say(ctx, "p_next_callback", 500);
      } else {
        Say(ctx, "p_choice_forbidden", 0);
      }
      continue;
    }
    // The first target fills the row written at the greeting, and each later one gets a row of its
    // own. A busy 0305555 followed by 0301234 thus leaves two rows.
    if (targets++ > 0) sortid = DlgMerloLogEntry(ctx, 0, target, nullptr);
    DlgMerloLogEntry(ctx, sortid, target, nullptr);
    if (!DlgCheckNumberRules(ctx, target, &row.rights)) {
      DlgMerloLogEntry(ctx, sortid, target, "Durchwahl nicht erlaubt");
      Say(ctx, "p_phonenr_forbidden", 0);
      // Redirect mode asks for nothing, so another round would only take the same number again.
      if (redirect) break;
      continue;
    }
    Say(ctx, "p_connecting", 500);
    s.WaitPrompt(ctx);
    // Stored before the connection is tried, so a busy target can be redialled with "#". In
    // redirect mode the number came from this very column.
    if (known && !redirect) {
      dlg::Exec(ctx, Sql("UPDATE merlo SET phone_last=").Value(target).Raw(" WHERE phone_remote=").Value(ctx->caller));
      StrLCpy(row.phone_last, target, sizeof row.phone_last);
    }
    if (!CallPresent(ctx)) return;
    if (redirect)
      LogWrite("%s: redirect %s to %s", dialog, ctx->caller, target);
    else
      LogWrite("%s: %s from %s to %s", dialog, incoming ? "Callthrough" : "Callback", ctx->caller, target);
    // Non-zero means the calls were joined; the dialog then ends without a goodbye.
    if (s.DialogTransferTimeout(ctx, target, 0, settings.setupTimeout)) {
      DlgSleep(2000);
      return;
    }
    ReportFailure(ctx, sortid, target);
    if (redirect) break;
    Say(ctx, "p_other_phonenr", 0);
  }
  // Reached only through the two breaks of redirect mode; the other paths return or end the call
  // inside the loop.
  Say(ctx, "p_canthelpyou", 500);
  Say(ctx, "p_bye", 0);
  s.WaitPrompt(ctx);
  DlgSleep(2000);
}
