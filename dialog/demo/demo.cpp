// demo.cpp - the demo dialog module "Demo Dialog" (demo.zbd).
//
// It answers calls, requests and timed starts and writes into the log what
// it was started with, so a person ringing the simulated line (or a test)
// can follow a call from the ring to its release. It holds a call until the
// caller hangs up or the server asks the dialog to end, and logs every key
// the caller presses.
//
// StartRequest answers by the caller number: "deny" refuses (1), "callback"
// asks for a call back after the hang-up (2), "next" passes the call on to
// the next rule (3); every other caller is accepted. A caller "stubborn"
// makes Start ignore the server's abort request (a module that hangs), a
// caller "crash" makes it fail with an access violation (a module that
// crashes), so the server's handling of both can be watched.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/sysdefs.h"
#include "server/dialog_context.h"
#include "server/dialog_module.h"

namespace {

// Appends one line with the local time to the record file.
__attribute__((format(printf, 2, 3))) void Record(const DialogContext* ctx, const char* format, ...) {
  if (!ctx->resourcePath[0]) return;
  FILE* f = fopen(ctx->resourcePath, "a");
  if (!f) return;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "[%d.%m.%Y %H:%M:%S] ", &local);
  fputs(stamp, f);
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fputc('\n', f);
  fclose(f);
}

const char* Or(const char* text) { return text && *text ? text : "-"; }

void Beat(DialogContext* ctx) { DialogStore(ctx->heartbeat, static_cast<int32_t>(time(nullptr))); }

int CallType(const DialogContext* ctx) {
  for (const auto& e : ctx->connections)
    if (e.primary) return e.callType;
  return 0;
}

}  // namespace

ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  if (flags) *flags = DMF_ANSWERS_CALLS | DMF_ACCEPT_SPEECH | DMF_TIMED | DMF_INTERNAL_REQUESTS;
  return "Demo Dialog";
}

ZUVA_EXPORT int StartRequest(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  Record(ctx, "demo %s: request from %s to %s, type %d", ctx->ruleName, Or(ctx->caller), Or(ctx->called),
           CallType(ctx));
  if (strcmp(ctx->caller, "deny") == 0) return START_DENY;
  if (strcmp(ctx->caller, "callback") == 0) return START_CALL_BACK;
  if (strcmp(ctx->caller, "next") == 0) return START_NEXT_RULE;
  return START_ACCEPT;
}

ZUVA_EXPORT void Start(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  Record(ctx, "demo %s: running for %s to %s, type %d, %s", ctx->ruleName, Or(ctx->caller),
         Or(ctx->called), CallType(ctx), ctx->incoming ? "incoming" : "timed");
  if (strcmp(ctx->caller, "stubborn") == 0) {
    for (;;) {
      Beat(ctx);
      usleep(100 * 1000);
    }
  }
  if (strcmp(ctx->caller, "crash") == 0) raise(SIGSEGV);
  if (!ctx->incoming) {
    usleep(200 * 1000);
  } else {
    while (!DialogLoad(ctx->abortFlag)) {
      Beat(ctx);
      int r = DialogLoad(ctx->keyRead);
      if (r != DialogLoad(ctx->keyWrite)) {
        Record(ctx, "demo %s: key %c", ctx->ruleName, ctx->keyRing[r]);
        DialogStore(ctx->keyRead, (r + 1) % static_cast<int>(DIALOG_KEY_RING));
      }
      usleep(50 * 1000);
    }
  }
  Record(ctx, "demo %s: ended", ctx->ruleName);
}
