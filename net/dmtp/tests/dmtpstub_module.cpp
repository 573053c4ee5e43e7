// dmtpstub_module.cpp - a job module for the DMTP tests: copied beside a
// test's own `zuva` as "ortel.zbd" and "riben.zbd", it takes network and
// internal requests and follows a script chosen by the job's `target`:
//   echo      answers 200 with the job's `source` as its response body
//   fields    answers 200 with version, authType, options, user and
//             content size of the job as its body
//   twice     writes 200, pauses 1.5 s, writes 200 again, then ends
//   slow      writes 603 after 2.5 s
//   later     writes 101 at once and 200 after 2 s
//   internal  routes a job "echo" to riben.zbd through DmtpInternalRequest
//             and answers with that call's result (0 routed: 200)
//   NNN       three digits: that status (a refusal such as 401)
//   other     200
// With a resource file on its rule it first appends a line there with the
// fields of the record it got, so a test sees what the sender filled in.
// Every job whose target is letters and digits only leaves what the module
// saw in ZUVA_ROOT: dmtpstub-<target>.txt (user, password digest, options
// in hex, content type, source) and dmtpstub-<target>.doc (the content).
// Its display name is "DMTP stub <file name>", so each copy has its own.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sysdefs.h"
#include "net/dmtp_request.h"
#include "server/dialog_context.h"
#include "server/dialog_module.h"

namespace {

void SetStatus(DmtpRequest* job, int status) {
  std::atomic_ref<int32_t>(job->status).store(status, std::memory_order_release);
}

void Pause(DialogContext* ctx, int ms) {
  for (int waited = 0; waited < ms && !DialogLoad(ctx->abortFlag); waited += 50) {
    DialogStore(ctx->heartbeat, static_cast<int32_t>(time(nullptr)));
    usleep(50 * 1000);
  }
}

void Record(const DialogContext* ctx, const DmtpRequest* job) {
  if (!ctx->resourcePath[0]) return;
  FILE* f = fopen(ctx->resourcePath, "a");
  if (!f) return;
  fprintf(f,
          "job %s from=%s version=%u options=0x%x target=%s source=%s user=%s authType=%d iwa_sid=%s "
          "iwa_domain=%s iwa_name=%s RepeatCount=%u RepeatMax=%u RepeatAfter=%u tsid=%s clip=%s\n",
          job->guid, ctx->caller, job->version, job->options, job->target, job->source, job->user, job->authType,
          job->iwa_sid, job->iwa_domain, job->iwa_name, job->RepeatCount, job->RepeatMax, job->RepeatAfter, job->tsid,
          job->clip);
  fclose(f);
}

void RecordFiles(const DmtpRequest* job) {
  const char* root = getenv("ZUVA_ROOT");
  const std::string target = job->target;
  if (!root || target.empty()) return;
  for (char c : target)
    if (!isalnum(static_cast<unsigned char>(c))) return;
  const std::string base = std::string(root) + "/dmtpstub-" + target;
  if (FILE* f = fopen((base + ".txt").c_str(), "w")) {
    fprintf(f, "%s\n%s\n%x\n%s\n%s\n", job->user, job->pass, job->options, job->contentType, job->source);
    fclose(f);
  }
  if (FILE* f = fopen((base + ".doc").c_str(), "wb")) {
    if (job->content && job->contentSize) fwrite(job->content, 1, job->contentSize, f);
    fclose(f);
  }
}

bool IsStatus(const std::string& s) {
  return s.size() == 3 && isdigit(static_cast<unsigned char>(s[0])) && isdigit(static_cast<unsigned char>(s[1])) &&
         isdigit(static_cast<unsigned char>(s[2]));
}

}  // namespace

ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  if (flags) *flags = DMF_ANSWERS_CALLS | DMF_NETWORK_REQUESTS | DMF_INTERNAL_REQUESTS;
  static char name[96];
  Dl_info info{};
  std::string file = "stub";
  if (dladdr(reinterpret_cast<void*>(&GetInfo), &info) && info.dli_fname) {
    file = info.dli_fname;
    file = file.substr(file.rfind('/') + 1);
    file = file.substr(0, file.find('.'));
  }
  snprintf(name, sizeof name, "DMTP stub %s", file.c_str());
  return name;
}

ZUVA_EXPORT int StartRequest(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  return START_ACCEPT;
}

ZUVA_EXPORT void Start(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  DmtpRequest* job = ctx->job;
  if (!job) return;
  Record(ctx, job);
  const std::string script = job->target;
  RecordFiles(job);
  if (IsStatus(script)) {
    SetStatus(job, atoi(script.c_str()));
  } else if (script == "echo") {
    size_t n = strlen(job->source);
    void* body = ctx->services.Allocate(n + 1);
    memcpy(body, job->source, n + 1);
    job->response.data = body;
    job->response.length = static_cast<uint32_t>(n);
    job->response.contentType = "text/plain";
    SetStatus(job, 200);
  } else if (script == "fields") {
    // what the service put into the record, as the body
    char text[512];
    const int n = snprintf(text, sizeof text, "#version: %x\n#authType: %d\n#options: %u\n#user: %s\n#size: %u\n",
                           job->version, job->authType, job->options, job->user, job->contentSize);
    void* body = ctx->services.Allocate(static_cast<size_t>(n) + 1);
    memcpy(body, text, static_cast<size_t>(n) + 1);
    job->response.data = body;
    job->response.length = static_cast<uint32_t>(n);
    job->response.contentType = "text/plain";
    SetStatus(job, 200);
  } else if (script == "twice") {
    SetStatus(job, 200);
    Pause(ctx, 1500);
    SetStatus(job, 200);
  } else if (script == "slow") {
    Pause(ctx, 2500);
    SetStatus(job, 603);
  } else if (script == "later") {
    SetStatus(job, 101);
    Pause(ctx, 2000);
    SetStatus(job, 200);
  } else if (script == "internal") {
    auto* r = static_cast<DmtpRequest*>(ctx->services.Allocate(sizeof(DmtpRequest)));
    memset(static_cast<void*>(r), 0, sizeof *r);
    r->version = 32;
    r->options = DMTP_OPT_INTERNAL;  // admitted by a rule that takes internal requests
    strcpy(r->target, "echo");
    strcpy(r->source, "queued");
    r->content = ctx->services.Allocate(8);
    r->contentSize = 8;
    int rc = ctx->services.DmtpInternalRequest("stub", "riben.zbd", r);
    SetStatus(job, rc == 0 ? 200 : rc);
  } else {
    SetStatus(job, 200);
  }
}
