// sarvo.cpp - the fax reception dialog (see sarvo.h).
//
// A fax call ends with the hang-up, which sets the abort flag; a runtime
// wait under the abort rule would end the thread there and drop the fax, so
// the module waits in a loop of its own (500 ms, with heartbeat) and stores
// the fax afterwards.
#include "dialog/sarvo/sarvo.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strings.h"

namespace {

constexpr int kMaxContacts = 64;
constexpr int kHintRounds = 10;

bool CallPresent(const DialogContext* ctx) {
  for (const ConnectionEntry& e : ctx->connections)
    if (DialogLoad(e.callHandle) != -1) return true;
  return false;
}

struct IdleOnExit {
  // No request thread of the runtime may outlive the module's library.
  ~IdleOnExit() { NotifyJobWaitIdle(30000); }
};

}  // namespace

int DlgInFaxFindContacts(DialogContext* ctx, DlgContact* out, int capacity) {
  int n = 0;
  const char* by = ctx->redirecting;
  if (by[0]) {
    n = DlgFindContactsByFax(ctx, out, capacity, by);
    if (!n) n = DlgFindContactsByPhone(ctx, out, capacity, by);
  }
  if (!n) {
    by = ctx->called;
    n = DlgFindContactsByFax(ctx, out, capacity, by);
  }
  // Logs and mails show the fax line that was dialled.
  for (int i = 0; i < n; i++) StrLCpy(out[i].phone_int, by, sizeof out[i].phone_int);
  return n;
}

int SarvoStartRequest(DialogContext* ctx) {
  ctx->checkVersion(ctx, static_cast<int>(DIALOG_INTERFACE_VERSION), static_cast<int>(DIALOG_CONTEXT_SIZE));
  std::vector<DlgContact> contacts(kMaxContacts);
  if (DlgInFaxFindContacts(ctx, contacts.data(), kMaxContacts) > 0) return START_ACCEPT;
  LogWrite("%s: no matching phone or fax number", ctx->ruleName);
  return START_DENY;
}

int DlgInFaxIsOkCause(int cause) {
  switch (static_cast<uint16_t>(cause)) {
    case 0:
    case 0x3400:
    case 0x3410:
    case 0x341F:
    case 0x3458:
    case 0x3490:
    case 0x349F:
    case 0x34AA:
      return 0;
    default:
      return 1;
  }
}

void DlgInFaxVoiceHint(DialogContext* ctx) {
  const DialogServices& s = ctx->services;
  char name[256];
  snprintf(name, sizeof name, "faxlog_%08x_(%s)", static_cast<unsigned>(DlgNow()), ctx->caller);
  StrToFileName(name);
  const std::string path = std::string("/record/") + name + ".pcm";
  s.DialogOpenFile(ctx, path.c_str(), 0);
  s.DialogSay(ctx, "@10000");
  for (int round = 0; round < kHintRounds; round++) {
    s.DialogSay(ctx, "Dies ist eine Faxnummer.");
    s.DialogSay(ctx, "@1000");
    s.DialogSay(ctx, "Falls sie ein Fax versenden m\xF6" "chten, dann starten sie bitte jetzt die \xDC" "bertragung.");
    s.DialogSay(ctx, "@10000");
    s.WaitPrompt(ctx);
  }
  s.DialogCloseFile(ctx);
}

void DlgInFaxWaitAndStore(DialogContext* ctx, const DlgContact* contacts, int count) {
  if (count <= 0) {
    ctx->services.DialogHangup(ctx);
    LogWrite("%s: error: no matching phone or fax number", ctx->ruleName);
    return;
  }
  while (!DialogLoad(ctx->abortFlag) && CallPresent(ctx)) {
    DialogStore(ctx->heartbeat, static_cast<int32_t>(time(nullptr)));
    DlgSleep(500);
  }
  const int cause = static_cast<uint16_t>(DialogLoad(ctx->connections[0].cause));
  if (cause == 0x3314 || cause == 0x3315) {
    LogWrite("%s: fax receive warning: early remote hangup, maybe not complete (code %04x)", ctx->ruleName, cause);
  } else if (DlgInFaxIsOkCause(cause)) {
    LogWrite("%s: fax receive error: %04x", ctx->ruleName, cause);
    return;
  }
  NotifyInFax(ctx, 0, contacts, count);
}

void SarvoStart(DialogContext* ctx) {
  ctx->checkVersion(ctx, static_cast<int>(DIALOG_INTERFACE_VERSION), static_cast<int>(DIALOG_CONTEXT_SIZE));
  IdleOnExit idle;
  std::vector<DlgContact> contacts(kMaxContacts);
  const int count = DlgInFaxFindContacts(ctx, contacts.data(), kMaxContacts);
  switch (DialogLoad(ctx->connections[0].callType)) {
    case CALL_TYPE_SPEECH:
      DlgInFaxVoiceHint(ctx);
      break;
    case CALL_TYPE_FAX:
      DlgInFaxWaitAndStore(ctx, contacts.data(), count);
      break;
    default:
      break;
  }
  DlgDailyCleanup(ctx);
  DlgSleep(2000);
}
