// calls.cpp - placing calls, hold, retrieve, transfer, hang-up and fax
// sending for dialog modules (see calls.h).
#include "server/calls.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/time.h"
#include "fax/faxpipeline.h"
#include "net/dmtp_request.h"
#include "server/admission.h"
#include "server/dialog_context.h"
#include "server/dialoglist.h"
#include "server/plugins.h"
#include "server/runtime.h"

namespace {

enum : int32_t {
  STATE_DIALLING = 2,
  STATE_WAIT_CONNECT = 3,
  STATE_SENDING_FAX = 4,
  STATE_FAX_SENT = 5,
  STATE_HANGUP = 6,
  STATE_RETRIEVE = 7,
  STATE_TRANSFER = 8,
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

// Placements under way and the ends of calls that came before their
// placement stored the handle (handle -> cause). Ends kept for handles no
// placement took are dropped when the last placement is through.
std::mutex g_placingLock;
int g_placing = 0;
std::map<int32_t, int32_t> g_earlyEnds;

int32_t Handle(DialogContext* ctx, int entry) { return DialogLoad(ctx->connections[entry].callHandle); }
int32_t Bits(DialogContext* ctx, int entry) { return DialogLoad(ctx->connections[entry].stateBits); }

// Set-up limits below 6 s are taken for unset: 30 s.
int SetupTimeout(const char* key) {
  int t = ProfileGetInt("audio", key);
  return t < 6 ? 30 : t;
}

int TransferMode() {
  const AudioAdapter* a = AudioAdapterGet();
  return a ? a->AudioGetParam(-1, AUDIO_PARAM_TRANSFER_MODE) : 0;
}

bool SentFaxCause(int32_t cause) {
  switch (cause) {
    case 0: case 0x3400: case 0x3410: case 0x341F: case 0x3480: case 0x3490: case 0x349F: case 0x34E4:
      return true;
    case 0x3314:
      return ProfileGetYesNo("audio", "ignore3314") == 1;
    case 0x34D8:
      return ProfileGetYesNo("audio", "ignore34d8") == 1;
    default:
      return false;
  }
}

// After a transfer the adapter completed: the dialog stays while both
// sides are joined, so that it does not clear the call it handed on.
void Stay(DialogContext* ctx) {
  if (ctx->job) std::atomic_ref<int32_t>(ctx->job->status).store(200);
  Beat(ctx);
  while (Handle(ctx, 0) != -1 && Handle(ctx, 1) != -1 && !DialogLoad(ctx->abortFlag)) {
    Sleep(kStepMs);
    Beat(ctx);
  }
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
  {
    std::lock_guard<std::mutex> g(g_placingLock);
    ++g_placing;
  }
  int h = a->AudioConnect(called ? called : "", calling, restrict, Handle(ctx, 0), type, faxId);
  std::lock_guard<std::mutex> g(g_placingLock);
  const bool last = --g_placing == 0;
  if (h >= 0) {
    DialogStore(e.callType, type);
    DialogStore(e.primary, 0);
    DialogStore(e.callHandle, h);
    DialogStore(e.stateBits, a->AudioGetState(h));
    // The call ended before its handle was stored here: its cause stands,
    // and the wait for it sees the call gone.
    auto early = g_earlyEnds.find(h);
    if (early != g_earlyEnds.end()) {
      DialogStore(e.cause, early->second);
      DialogStore(e.stateBits, 0);
      DialogStore(e.callHandle, -1);
      g_earlyEnds.erase(early);
    }
    if (last) g_earlyEnds.clear();
    return entry;
  }
  if (last) g_earlyEnds.clear();
  if (h == -3) DialogStore(e.cause, CALL_CAUSE_NO_LINE);
  if (h == -5) DialogStore(e.cause, CALL_CAUSE_WRONG_NUMBER);
  return -1;
}

int DialogTakeEarlyEnd(int32_t handle, int32_t cause, int* slot, int* entry) {
  std::lock_guard<std::mutex> g(g_placingLock);
  *slot = DialogFindCall(handle, entry);
  if (*slot >= 0 || g_placing == 0) return 0;
  g_earlyEnds[handle] = cause;
  return 1;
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

int DialogHold(DialogContext* ctx) {
  Beat(ctx);
  int32_t h = Handle(ctx, 0);
  const AudioAdapter* a = AudioAdapterGet();
  if (h == -1 || !a) return 0;
  int32_t bits = a->AudioGetState(h);
  DialogStore(ctx->connections[0].stateBits, bits);
  if (bits >= 0 && (bits & AUDIO_STATE_HELD)) return 1;
  if (a->AudioServiceRequest(h, AUDIO_SERVICE_HOLD) != 0) return 0;
  for (int waited = 0; waited < 3000; waited += kStepMs) {
    Step(ctx);
    bits = Bits(ctx, 0);
    if (Handle(ctx, 0) == -1 || bits < 0) return 0;
    if (bits & AUDIO_STATE_HELD) return 1;
  }
  return 0;
}

int DialogRetrieve(DialogContext* ctx) {
  Beat(ctx);
  SetState(ctx, STATE_RETRIEVE);
  int32_t h = Handle(ctx, 0);
  const AudioAdapter* a = AudioAdapterGet();
  if (h == -1 || !a) return 0;
  if (!(Bits(ctx, 0) & AUDIO_STATE_HELD)) return 1;
  if (a->AudioServiceRequest(h, AUDIO_SERVICE_RETRIEVE) != 0) return 0;
  for (int waited = 0; waited < 5000; waited += kStepMs) {
    Step(ctx);
    int32_t bits = Bits(ctx, 0);
    if (Handle(ctx, 0) == -1 || bits < 0) return 0;
    if ((bits & AUDIO_STATE_CONNECTED) && !(bits & AUDIO_STATE_HELD)) return 1;
  }
  return 0;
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

int DialogCompleteTransfer(DialogContext* ctx) {
  Beat(ctx);
  SetState(ctx, STATE_TRANSFER);
  const AudioAdapter* a = AudioAdapterGet();
  if (!a || Handle(ctx, 0) == -1 || Handle(ctx, 1) == -1) return 0;
  const int mode = TransferMode();
  const bool adapterJoins = mode == 3 || mode == 5;
  if (!adapterJoins && !DialogHold(ctx)) return 0;
  int32_t second = Handle(ctx, 1);
  if (a->AudioCallTransfer(Handle(ctx, 0), second, mode) == 0) {
    if (adapterJoins) return 1;
    // Having joined the calls the line clears both, and the clearing of the
    // caller's call sets the abort flag: that is the transfer succeeding,
    // so this wait does not end the dialog on it, and the module learns
    // its result.
    for (int waited = 0; waited < 5000; waited += kStepMs) {
      if (Handle(ctx, 1) != second) return 1;
      Sleep(kStepMs);
      Beat(ctx);
    }
  }
  DialogHangup(ctx);
  DialogRetrieve(ctx);
  return 0;
}

int DialogTransferTimeout(DialogContext* ctx, const char* number, int restrict, int timeoutSeconds) {
  Beat(ctx);
  // A number that another rule of this server takes gets the call directly.
  if (DialogRedirect(Handle(ctx, 0), number, ctx->caller, ctx->called,
                     DialogLoad(ctx->connections[0].callType)))
    return 1;
  DialogStore(ctx->connections[1].cause, 0);
  const int mode = TransferMode();
  auto dial = [&] { return DialogDial(ctx, nullptr, number, restrict, CALL_TYPE_SPEECH, nullptr); };
  if (mode == 5) {
    int e = dial();
    if (e >= 0) {
      if (!DialogCompleteTransfer(ctx)) {
        DialogHangup(ctx);
      } else if (DialogWaitConnect(ctx, e, timeoutSeconds) >= 0) {
        Stay(ctx);
        return 1;
      }
    }
  } else if (mode == 3) {
    if (DialogWaitConnect(ctx, dial(), timeoutSeconds) >= 0) {
      if (DialogCompleteTransfer(ctx)) {
        Stay(ctx);
        return 1;
      }
      DialogHangup(ctx);
    }
  } else {
    if (!DialogHold(ctx)) {
      DialogStore(ctx->connections[1].cause, CALL_CAUSE_HOLD_FAILED);
      return 0;
    }
    const int e = dial();
    if (DialogWaitConnect(ctx, e, timeoutSeconds) >= 0 && DialogCompleteTransfer(ctx)) return 1;
    // Only the consultation call, while it lasts: once it is gone the last
    // placed call is the held one, which a call-back placed itself and which
    // is to be retrieved, not cleared.
    if (e >= 0 && Handle(ctx, e) != -1) DialogHangup(ctx);
  }
  DialogRetrieve(ctx);
  return 0;
}

int DialogTransfer(DialogContext* ctx, const char* number, int restrict) {
  return DialogTransferTimeout(ctx, number, restrict, SetupTimeout("conn_setup_timeout"));
}

int DialogSendFax(DialogContext* ctx, const char* number, int restrict, DmtpRequest* job) {
  Beat(ctx);
  if (!job || !job->content || !job->contentSize) return 0;
  // The document goes out as SFF: TIFF and PDF are converted, SFF is sent
  // as it is; anything else would reach the remote station as garbage, so
  // it fails before a call is placed.
  const auto* content = static_cast<const uint8_t*>(job->content);
  const size_t contentSize = job->contentSize;
  uint8_t* converted = nullptr;
  size_t length = 0;
  int pages = 0;
  const int kind = contentSize >= 4 ? FaxDataKind(content) : 0;
  if (kind == 2)
    converted = FaxTiffToSff(content, contentSize, &length, &pages);
  else if (contentSize >= 4 && memcmp(content, "%PDF", 4) == 0)
    converted = FaxPdfToSff(content, contentSize, &length, &pages);
  else if (kind == 1)
    length = contentSize;
  if (kind != 1 && !converted) {
    LogWrite("dialog %s: fax error: document is not TIFF, SFF or PDF or can't be converted", ctx->ruleName);
    return 0;
  }
  struct Owned {
    uint8_t* data;
    ~Owned() { free(data); }
  } owned{converted};
  const uint8_t* data = converted ? converted : content;

  const int timeout = SetupTimeout("fax_setup_timeout");
  StrLCpy(ctx->ownFaxId, job->tsid[0] ? job->tsid : job->source, sizeof ctx->ownFaxId);
  int entry = DialogWaitConnect(ctx, DialogDial(ctx, job->clip, number, restrict, CALL_TYPE_FAX, ctx->ownFaxId),
                                timeout);
  if (entry < 0) return 0;
  std::atomic_ref<int32_t>(job->status).store(103);
  std::atomic_ref<uint32_t> progress(job->progress);
  const AudioAdapter* a = AudioAdapterGet();
  const int32_t h = Handle(ctx, entry);
  if (!a) return 0;
  int block = a->AudioGetParam(h, AUDIO_PARAM_BLOCK_SIZE);
  if (block <= 0 || block > 2048) block = 2048;
  SetState(ctx, STATE_SENDING_FAX);
  uint8_t buffer[2048];
  size_t offset = 0;
  auto lastSent = std::chrono::steady_clock::now();
  while (offset < length) {
    size_t n = std::min(static_cast<size_t>(block), length - offset);
    memcpy(buffer, data + offset, n);
    int rc = a->AudioSendData(h, buffer, static_cast<int>(n), 3);
    progress.fetch_add(1);
    Beat(ctx);
    if (DialogLoad(ctx->abortFlag)) RuntimeEndDialog(ctx);
    if (Handle(ctx, entry) != h) return 0;
    if (rc == 0) {
      offset += n;
      lastSent = std::chrono::steady_clock::now();
      continue;
    }
    // The adapter is full: the same block again a little later.
    if (std::chrono::steady_clock::now() - lastSent >= std::chrono::seconds(60)) return 0;
    Sleep(10);
  }
  SetState(ctx, STATE_FAX_SENT);
  bool hungUp = false;
  for (int waited = 0; waited < 600000; waited += kStepMs) {
    progress.fetch_add(1);
    if (Handle(ctx, entry) != h) {
      if (!SentFaxCause(DialogLoad(ctx->connections[entry].cause))) return 0;
      DialogHangup(ctx);
      return 1;
    }
    // Every block confirmed: the server clears the call.
    if (!hungUp && a->AudioGetParam(h, AUDIO_PARAM_UNCONFIRMED) == 0) {
      a->AudioHangup(h);
      hungUp = true;
    }
    Step(ctx);
  }
  return 0;
}

void CallServicesInstall() {
  DialogServices s{};
  s.DialogConnect = DialogConnect;
  s.DialogConnectTimeout = DialogConnectTimeout;
  s.DialogTransfer = DialogTransfer;
  s.DialogTransferTimeout = DialogTransferTimeout;
  s.DialogCompleteTransfer = DialogCompleteTransfer;
  s.DialogHangup = DialogHangup;
  s.DialogHold = DialogHold;
  s.DialogRetrieve = DialogRetrieve;
  s.DialogSendFax = DialogSendFax;
  void* const* slots = reinterpret_cast<void* const*>(&s);
  for (int i = 0; i < static_cast<int>(DIALOG_SERVICE_COUNT); i++)
    if (slots[i]) DialogServiceSet(i, slots[i]);
}
