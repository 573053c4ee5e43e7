// script.cpp - the dialog module "Testablauf": a short scripted dialog.
//
// For an incoming speech call: play the prompt "begruessung" (a key stops
// it), read keys until "#" or 5 seconds without one (at most 20), record
// what the caller says until 2 seconds of silence or the hang-up into
// /record/aufnahme-<start>-<thread>.raw, write one row into the table
// "testablauf" of the rule's data source (caller, keys, recording, bytes
// recorded) and, while the caller is still there, thank him ("danke").
// Everything goes through the services of the dialog context; the module
// holds no state between dialogs.
//
// Commands: a rule whose resource names a file gets its command from the
// file's first line and writes what happened into a result file:
//   receive <base>                    waits for the end of a fax call, saves
//       what the server collected (FaxSaveReceived, every output) and writes
//       "receive <written mask> <pages>" into base + ".result"
//   connect <result> <number> <T>     DialogConnectTimeout, then DialogHangup:
//       "connect <result> <cause of the placed call, hex> <hang-up result>"
//   hangup <result>                   DialogHangup without a placed call:
//       "hangup <result>"; the caller's call stays
//   transfer <result> <number> <T>    DialogTransferTimeout:
//       "transfer <result> <cause of entry 1, hex> <job status>"; a call has
//       no job record, so the module lends the dialog one of its own for
//       the transfer, to show the job status a transfer sets
//   sendfax <result> <number> <document>  DialogSendFax with a job record of
//       its own: "sendfax <result> <job status> <progress>"
//   buffer <result>                   "buffer 1" when the dialog has a fax
//       receive buffer, else "buffer 0" (also for timed rules)
//
// Test switch: for the caller "crash" the module faults while it records,
// half a second into the recording, inside a service call (it hands
// DialogOpenFile a path that cannot be read), so the server's handling of a
// module that crashes in the middle of a call can be watched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sysdefs.h"
#include "net/dmtp_request.h"
#include "server/dialog_context.h"
#include "server/dialog_module.h"

namespace {

// Caller numbers come from the line and keys from the caller: only the
// characters a number or a key can have go into the row's SQL text.
std::string DialChars(const char* text) {
  std::string out;
  for (const char* p = text; *p && out.size() < 64; p++)
    if ((*p >= '0' && *p <= '9') || *p == '+' || *p == '*' || *p == '#' ||
        (*p >= 'A' && *p <= 'D'))
      out += *p;
  return out;
}

bool CallPresent(const DialogContext* ctx) {
  for (const ConnectionEntry& e : ctx->connections)
    if (DialogLoad(e.callHandle) != -1) return true;
  return false;
}

// The first line of the rule's command file ("" without one).
std::string Command(const char* path) {
  char line[512] = "";
  if (FILE* f = path[0] ? fopen(path, "r") : nullptr) {
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
  }
  line[strcspn(line, "\r\n")] = 0;
  return line;
}

void WriteResult(const std::string& path, const std::string& line) {
  if (FILE* f = fopen(path.c_str(), "w")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

std::string Hex(int32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%04X", static_cast<unsigned>(v));
  return text;
}

// The calls commands; false when the command is not one of them.
bool RunCallCommand(DialogContext* ctx, const std::string& command) {
  const DialogServices& s = ctx->services;
  char verb[16] = "", result[256] = "", number[64] = "", arg[256] = "";
  if (sscanf(command.c_str(), "%15s %255s %63s %255s", verb, result, number, arg) < 2) return false;
  const std::string v = verb;
  if (v == "connect") {
    int r = s.DialogConnectTimeout(ctx, "", number, 0, atoi(arg));
    int32_t cause = DialogLoad(ctx->connections[1].cause);
    int h = s.DialogHangup(ctx);
    WriteResult(result, "connect " + std::to_string(r) + " " + Hex(cause) + " " + std::to_string(h));
  } else if (v == "buffer") {
    WriteResult(result, std::string("buffer ") + (ctx->faxBuffer != -1 ? "1" : "0"));
  } else if (v == "hangup") {
    WriteResult(result, "hangup " + std::to_string(s.DialogHangup(ctx)));
  } else if (v == "transfer") {
    DmtpRequest job;
    memset(&job, 0, sizeof job);
    job.version = 32;
    DmtpRequest* const own = ctx->job;
    if (!own) ctx->job = &job;
    int r = s.DialogTransferTimeout(ctx, number, 0, atoi(arg));
    const int32_t status = ctx->job->status;
    ctx->job = own;
    WriteResult(result, "transfer " + std::to_string(r) + " " + Hex(DialogLoad(ctx->connections[1].cause)) +
                            " " + std::to_string(status));
  } else if (v == "sendfax") {
    std::string document;
    if (FILE* f = fopen(arg, "rb")) {
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) document.append(buf, n);
      fclose(f);
    }
    DmtpRequest job;
    memset(&job, 0, sizeof job);
    job.version = 32;
    job.content = document.data();
    job.contentSize = static_cast<uint32_t>(document.size());
    snprintf(job.tsid, sizeof job.tsid, "+49 30 1234");
    int r = s.DialogSendFax(ctx, number, 0, &job);
    WriteResult(result, "sendfax " + std::to_string(r) + " " + std::to_string(job.status) + " " +
                            std::to_string(job.progress));
  } else {
    return false;
  }
  return true;
}

// The call's data arrives through the server's event path; the module only
// waits for the end of the call (at most ten minutes).
void Receive(DialogContext* ctx, const char* base) {
  for (int waited = 0; CallPresent(ctx) && waited < 600000; waited += 20) usleep(20 * 1000);
  int pages = 0;
  int written = ctx->services.FaxSaveReceived(ctx->faxBuffer, base, 15, &pages);
  std::string result = std::string(base) + ".result";
  if (FILE* f = fopen(result.c_str(), "w")) {
    fprintf(f, "receive %d %d\n", written, pages);
    fclose(f);
  }
}

}  // namespace

ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  if (flags)
    *flags = DMF_NEEDS_AUDIO | DMF_NEEDS_TTS | DMF_USES_ODBC | DMF_ANSWERS_CALLS | DMF_ACCEPT_SPEECH;
  return "Testablauf";
}

ZUVA_EXPORT void Start(DialogContext* ctx) {
  ctx->checkVersion(ctx, static_cast<int>(DIALOG_INTERFACE_VERSION),
                    static_cast<int>(DIALOG_CONTEXT_SIZE));
  const DialogServices& s = ctx->services;
  std::string command = Command(ctx->resourcePath);
  if (command.rfind("receive ", 0) == 0) {
    Receive(ctx, command.c_str() + 8);
    return;
  }
  if (RunCallCommand(ctx, command)) {
    // The dialog keeps the caller until he hangs up.
    while (CallPresent(ctx) && !DialogLoad(ctx->abortFlag)) usleep(20 * 1000);
    return;
  }

  s.DialogClearKeys(ctx);
  s.DialogSay(ctx, "begruessung");
  std::string keys;
  // The first wait also covers the greeting; a key stops it.
  while (keys.size() < 20) {
    int key = s.DialogWaitKey(ctx, 5000);
    if (key == 0 || key == '#') break;
    keys += static_cast<char>(key);
  }

  char path[96];
  snprintf(path, sizeof path, "/record/aufnahme-%d-%u.raw", ctx->startedTime, ctx->threadId);
  std::string recording;
  if (CallPresent(ctx) && s.DialogOpenFile(ctx, path, 0)) {
    recording = ctx->recordingPath;
    if (strcmp(ctx->caller, "crash") == 0) {
      s.DialogWaitSilence(ctx, 60000, 500);
      s.DialogOpenFile(ctx, reinterpret_cast<const char*>(uintptr_t{16}), 1);
    }
    s.DialogWaitSilence(ctx, 2000, 60000);
    s.DialogCloseFile(ctx);
  }
  long bytes = 0;
  struct stat st{};
  if (!recording.empty() && stat(recording.c_str(), &st) == 0) bytes = static_cast<long>(st.st_size);

  // The recording's name is made here; it is quoted all the same.
  std::string file;
  for (char c : recording) file += c == '\'' ? std::string("''") : std::string(1, c);
  std::string sql = "INSERT INTO testablauf (anrufer, tasten, datei, bytes) VALUES ('" +
                    DialChars(ctx->caller) + "', '" + DialChars(keys.c_str()) + "', '" + file +
                    "', " + std::to_string(bytes) + ")";
  s.DialogDbExec(ctx, sql.c_str());

  if (CallPresent(ctx) && s.DialogSay(ctx, "danke")) s.WaitPrompt(ctx);
}
