// calls.cpp - placing calls and hanging them up for dialog modules (see
// calls.h).
#include "server/calls.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/profile.h"
#include "common/time.h"
#include "server/dialog_context.h"
#include "server/dialoglist.h"
#include "server/plugins.h"
#include "server/runtime.h"

namespace {

enum : int32_t {
  STATE_DIALLING = 2,
  STATE_WAIT_CONNECT = 3,
  STATE_HANGUP = 6,
};

constexpr int kStepMs = 100;

void Beat(DialogContext* ctx) { DialogStore(ctx->heartbeat, TimeNow()); }
void SetState(DialogContext* ctx, int32_t state) { DialogStore(ctx->state, state); }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One wait step: beats, and a set abort flag releases the dialog and ends
// its thread.
void Step(DialogContext* ctx) {
  Sleep(kStepMs);
  Beat(ctx);
  if (DialogLoad(ctx->abortFlag)) RuntimeEndDialog(ctx);
}

int32_t Handle(DialogContext* ctx, int entry) { return DialogLoad(ctx->connections[entry].callHandle); }
int32_t Bits(DialogContext* ctx, int entry) { return DialogLoad(ctx->connections[entry].stateBits); }

// Set-up limits below 6 s are taken for unset: 30 s.
int SetupTimeout(const char* key) {
  int t = ProfileGetInt("audio", key);
  return t < 6 ? 30 : t;
}

}  // namespace

int DialogDial(DialogContext* ctx, const char* calling, const char* called, int restrict, int type,
               const char* faxId) {
  Beat(ctx);
  SetState(ctx, STATE_DIALLING);
  int entry = -1;
  for (int i = 0; i < 4 && entry < 0; i++)
    if (Handle(ctx, i) == -1) entry = i;
  if (entry < 0) return -1;
  ConnectionEntry& e = ctx->connections[entry];
  DialogStore(e.cause, 0);
  if (!calling || !*calling) calling = ctx->ruleSource;
  const AudioAdapter* a = AudioAdapterGet();
  if (!a) return -1;
  int h = a->AudioConnect(called ? called : "", calling, restrict, Handle(ctx, 0), type, faxId);
  if (h >= 0) {
    DialogStore(e.callType, type);
    DialogStore(e.primary, 0);
    DialogStore(e.callHandle, h);
    DialogStore(e.stateBits, a->AudioGetState(h));
    return entry;
  }
  if (h == -3) DialogStore(e.cause, CALL_CAUSE_NO_LINE);
  if (h == -5) DialogStore(e.cause, CALL_CAUSE_WRONG_NUMBER);
  return -1;
}

int DialogWaitConnect(DialogContext* ctx, int entry, int timeoutSeconds) {
  if (entry < 0) return entry;
  if (entry > 3) return -1;
  SetState(ctx, STATE_WAIT_CONNECT);
  const int limitMs = std::max(std::abs(timeoutSeconds), 5) * 1000;
  int32_t previous = Bits(ctx, entry);
  int waited = 0;
  for (;;) {
    int32_t bits = Bits(ctx, entry);
    if (bits == 0 || Handle(ctx, entry) == -1) return -1;
    if ((bits & AUDIO_STATE_CONNECTED) || (timeoutSeconds < 0 && (bits & AUDIO_STATE_RINGING))) return entry;
    // Leaving the set-up phase (the callee rings) starts the time again.
    if ((previous & AUDIO_STATE_SETUP) && !(bits & AUDIO_STATE_SETUP))
      waited = 0;
    else
      waited += kStepMs;
    previous = bits;
    if (waited >= limitMs) {
      DialogHangup(ctx);
      DialogStore(ctx->connections[entry].cause, CALL_CAUSE_NO_ANSWER);
      return -1;
    }
    // The caller hung up during a consultation call.
    if (entry >= 1 && Handle(ctx, 0) == -1) {
      DialogHangup(ctx);
      return -1;
    }
    Step(ctx);
  }
}

int DialogConnectTimeout(DialogContext* ctx, const char* calling, const char* called, int restrict,
                         int timeoutSeconds) {
  return DialogWaitConnect(ctx, DialogDial(ctx, calling, called, restrict, CALL_TYPE_SPEECH, nullptr),
                           timeoutSeconds) >= 0
             ? 1
             : 0;
}

int DialogConnect(DialogContext* ctx, const char* calling, const char* called, int restrict) {
  return DialogConnectTimeout(ctx, calling, called, restrict, SetupTimeout("conn_setup_timeout"));
}

int DialogHangup(DialogContext* ctx) {
  Beat(ctx);
  SetState(ctx, STATE_HANGUP);
  // Only calls the dialog placed; its own call ends with its release.
  int entry = -1;
  for (int i = 3; i >= 0 && entry < 0; i--)
    if (Handle(ctx, i) != -1 && !DialogLoad(ctx->connections[i].primary)) entry = i;
  const AudioAdapter* a = AudioAdapterGet();
  if (entry < 0 || !a) return 1;
  int32_t h = Handle(ctx, entry);
  a->AudioHangup(h);
  for (int waited = 0; waited < 30000 && Handle(ctx, entry) == h; waited += kStepMs) {
    Sleep(kStepMs);
    Beat(ctx);
  }
  return 1;
}

void CallServicesInstall() {
  DialogServices s{};
  s.DialogConnect = DialogConnect;
  s.DialogConnectTimeout = DialogConnectTimeout;
  s.DialogHangup = DialogHangup;
  void* const* slots = reinterpret_cast<void* const*>(&s);
  for (int i = 0; i < static_cast<int>(DIALOG_SERVICE_COUNT); i++)
    if (slots[i]) DialogServiceSet(i, slots[i]);
}
