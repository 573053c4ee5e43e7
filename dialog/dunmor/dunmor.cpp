// dunmor.cpp - the fax queue module "ZUVABOX Faxwarteschlange" (dunmor.zbd).
//
// A timed rule starts it, typically once a minute. Each run hands the due
// jobs of the table `dunmor` to the fax-sending module "ortel.zbd" as
// internal job records; that module claims a job's row, sends, counts the
// attempt and plans the next one. This module keeps no state between runs:
// the queue lives in the table alone.
//
// A job is due when it is not finished (repeat_count below the finished
// bit), its nexttry is unset or past, and no dialog works on it (status
// below 100 or from 200). nexttry is the box's local time, as the fax
// module writes it, so "past" is judged by the box's clock as well: the
// database's NOW() runs in its session's time zone, which on a database
// server elsewhere is not ours and would make every retry early or late by
// the difference. The first run after dialog handling started sets
// every status below 200 back to 0, so that jobs a stop interrupted become
// due again; that assumes one server per database.
//
// It reaches the server only through the slots of its dialog context (the
// rule's ODBC connection, the heap, the internal request); it links the
// common library only.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/sysdefs.h"
#include "net/dmtp_request.h"
#include "server/dialog_context.h"
#include "server/dialog_module.h"

namespace {

// A finished job carries this bit in repeat_count.
constexpr uint32_t kFinished = 0x10000000;
// Jobs handed over per run at most; the next run takes the rest. The
// server refuses a job earlier, as busy, while no outgoing line is left for
// it (the lines are taken by calls or promised to jobs about to dial).
constexpr int kJobsPerRun = 10;

const char kSourceLabel[] = "dunmor.zbd";
const char kFaxModule[] = "ortel.zbd";

void Beat(DialogContext* ctx) { DialogStore(ctx->heartbeat, static_cast<int32_t>(time(nullptr))); }

// The box's local time as SQL text in the form nexttry is written in.
void LocalNow(char (&text)[32]) {
  const time_t now = time(nullptr);
  struct tm tm {};
  if (!localtime_r(&now, &tm) || !strftime(text, sizeof text, "'%Y-%m-%d %H:%M:%S'", &tm))
    StrLCpy(text, "NULL", sizeof text);
}

class Row {
 public:
  Row(DialogContext* ctx, int statement) : s_(ctx->services), statement_(statement) {}
  const char* Text(const char* column) const {
    const char* v = s_.OdbcGetString(statement_, column);
    return v ? v : "";
  }
  uint32_t UInt(const char* column) const { return s_.OdbcGetUInt(statement_, column); }
  int32_t Int(const char* column) const { return s_.OdbcGetInt(statement_, column); }
  // The column into a record field, cut to at most limit characters.
  template <size_t N>
  void Copy(char (&field)[N], const char* column, size_t limit) const {
    StrLCpy(field, Text(column), (limit + 1 < N ? limit + 1 : N));
  }

 private:
  const DialogServices& s_;
  int statement_;
};

// The job record of one row, from the server's heap (it frees it once the
// request is handed over).
DmtpRequest* RecordOf(DialogContext* ctx, const Row& row) {
  auto* r = static_cast<DmtpRequest*>(ctx->services.Allocate(sizeof(DmtpRequest)));
  if (!r) return nullptr;
  memset(static_cast<void*>(r), 0, sizeof *r);
  r->version = DMTP_V20;
  row.Copy(r->source, "source", 127);
  row.Copy(r->clip, "clip", 127);
  row.Copy(r->target, "target", 127);
  row.Copy(r->email, "email", 127);
  row.Copy(r->client, "useragent", 127);
  row.Copy(r->clientId, "clientid", 127);
  row.Copy(r->sourceName, "sourcename", 127);
  row.Copy(r->targetName, "targetname", 127);
  row.Copy(r->guid, "guid", 39);
  // The stored job must not run as a module-internal dialog: the internal
  // request takes it to the rule of the fax module like a network job.
  r->options = row.UInt("options") & ~static_cast<uint32_t>(DMTP_OPT_INTERNAL);
  r->RepeatAfter = row.UInt("repeat_timeout");
  r->RepeatMax = row.UInt("repeat_max");
  r->RepeatCount = row.UInt("repeat_count");
  row.Copy(r->tsid, "tsid", 127);
  r->authType = row.Int("auth_type");
  if (r->authType == 2) {
    row.Copy(r->iwa_sid, "userid", 63);
    // "domain/name"; without a "/" all of it is the name.
    const char* account = row.Text("account");
    const char* slash = strchr(account, '/');
    if (slash) {
      size_t n = static_cast<size_t>(slash - account);
      size_t keep = n < sizeof r->iwa_domain - 1 ? n : sizeof r->iwa_domain - 1;
      memcpy(r->iwa_domain, account, keep);
      r->iwa_domain[keep] = 0;
      StrLCpy(r->iwa_name, slash + 1, sizeof r->iwa_name);
    } else {
      StrLCpy(r->iwa_name, account, sizeof r->iwa_name);
    }
  } else if (r->authType == 1) {
    row.Copy(r->user, "userid", 63);
  }
  return r;
}

// One run over the queue: the number of jobs handed over, -1 when the
// queue cannot be read.
int RunQueue(DialogContext* ctx) {
  const DialogServices& s = ctx->services;
  if (ctx->ruleFlags & DMF_FIRST_START) s.DialogDbExec(ctx, "UPDATE dunmor SET status=0 WHERE status<200");
  // Without the spool folder no job can be sent: none is handed over (the
  // mapping logs the missing folder once per run, not once per job).
  char path[ZUVA_MAX_PATH];
  if (!FileSpoolPath(path, sizeof path, "/fax.out/")) return 0;
  char now[32];
  LocalNow(now);
  char sql[256];
  snprintf(sql, sizeof sql,
           "SELECT * FROM dunmor WHERE repeat_count<%u AND (nexttry IS NULL OR nexttry<%s) AND "
           "(status<100 OR status>=200)",
           kFinished, now);
  const int statement = s.DialogDbQuery(ctx, sql);
  if (statement < 0) return -1;
  const Row row(ctx, statement);
  int handed = 0;
  while (handed < kJobsPerRun && !DialogLoad(ctx->abortFlag) && s.OdbcFetch(statement) == 1) {
    Beat(ctx);
    // The fax module reads the job's document from the spool folder; a name
    // too long for a path skips the job.
    std::string virt = std::string("/fax.out/") + row.Text("filename") + ".tif";
    if (!FileSpoolPath(path, sizeof path, virt.c_str())) continue;
    DmtpRequest* r = RecordOf(ctx, row);
    if (!r) break;
    char label[128];
    StrLCpy(label, row.Text("clientip"), sizeof label);
    // The record is the server's from here, also when it is refused.
    if (s.DmtpInternalRequest(label[0] ? label : kSourceLabel, kFaxModule, r) == DMTP_LINE_UNAVAILABLE) break;
    handed++;
  }
  s.OdbcCloseQuery(statement);
  LogWrite("%s: %d job(s) handed over", ctx->ruleName, handed);
  return handed;
}

}  // namespace

ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  if (flags) *flags = DMF_USES_ODBC | DMF_TIMED | DMF_INTERNAL;
  return "ZUVABOX Faxwarteschlange";
}

ZUVA_EXPORT int StartRequest(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  return START_ACCEPT;
}

ZUVA_EXPORT void Start(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  // The handed-over jobs start their dialogs meanwhile.
  if (RunQueue(ctx) > 0) sleep(1);
}
