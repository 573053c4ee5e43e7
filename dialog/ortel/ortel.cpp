// ortel.cpp - the fax-sending module (see ortel.h).
//
// The record behind ctx->job belongs to the service that received the job;
// the module reads its inputs from a private copy taken at the start and
// writes status, progress, options, RepeatCount and the response into the
// service's record. Texts of the record have had "'" replaced already; every
// value put into SQL is quoted all the same.
#include "dialog/ortel/ortel.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/uuid.h"
#include "dialog/ortel/joblogin.h"
#include "dialog/runtime/dlgsql.h"
#include "fax/faxpipeline.h"

namespace {

using dlg::Rows;
using dlg::Sql;

// Marks a finished job inside its attempt count. The bit lies above the counts in use, so
// "repeat_count < kFinished" finds the open jobs: two attempts are stored as 2 while the job is
// open and as 0x10000002 once it is finished.
constexpr uint32_t kFinished = 0x10000000;

// Sleeps in slices of 100 ms, so an abort ends the wait within one slice and the heartbeat stays
// fresh during long waits. A wait of 250 ms takes three slices, thus 300 ms; zero returns at once.
void RealPause(DialogContext* ctx, int ms) {
  for (int waited = 0; waited < ms && !DialogLoad(ctx->abortFlag); waited += 100) {
    DialogStore(ctx->heartbeat, static_cast<int32_t>(time(nullptr)));
    usleep(100 * 1000);
  }
}

std::atomic<void (*)(DialogContext*, int)> g_pause{RealPause};

void Pause(DialogContext* ctx, int ms) { g_pause.load()(ctx, ms); }

// The record belongs to the service, whose threads may look at it while the job runs. atomic_ref
// gives the plain field atomic access without changing the layout of the record.
void SetStatus(DmtpRequest* job, int status) { std::atomic_ref<int32_t>(job->status).store(status); }
void Progress(DmtpRequest* job) { std::atomic_ref<uint32_t>(job->progress).fetch_add(1); }

// The cause of a call is kept on the first connection. DlgOutFaxSimulate stores its outcome in the
// same place, so real and simulated sends are judged by the same code.
int32_t Cause(const DialogContext* ctx) { return DialogLoad(ctx->connections[0].cause); }

// The record has its own family numbers, 1 for IPv4 and 2 for IPv6, which must not be mixed up
// with the AF_ constants. Another family leaves the text empty.
std::string AddressText(const NetAddress& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.family == 1) inet_ntop(AF_INET, a.address, text, sizeof text);
  if (a.family == 2) inet_ntop(AF_INET6, a.address, text, sizeof text);
  return text;
}

std::string Ipv4Text(uint32_t ip) {
  char text[INET_ADDRSTRLEN] = "";
  // inet_ntop reads the four bytes as they lie in memory, so ip has to be in network byte order.
  inet_ntop(AF_INET, &ip, text, sizeof text);
  return text;
}

std::string Iso(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char out[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The time is local, and
  // the fixed width of the fields makes the text sort by time.
  snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// "fax_<date>_<time>_(<target>)" as a file name.
std::string LocalBaseName(const char* target) {
  const time_t now = DlgNow();
  struct tm tm;
  localtime_r(&now, &tm);
  char name[256];
  snprintf(name, sizeof name, "fax_%04d%02d%02d_%02d%02d%02d_(%s)", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, target);
  // The target is the client's text, so the finished name as a whole is turned into a valid file
  // name, in place.
  StrToFileName(name);
  return name;
}

// The folder path of "/fax.out/<base>" without extension; "" when the
// folder is not configured.
std::string OutBase(const std::string& baseName) {
  char out[1024];
  // The ".pdf" is there only for the path lookup. The last line cuts these four characters off
  // again, so that callers can append ".tif", ".png" or ".report.pdf" to one common base.
  const std::string virtualPath = "/fax.out/" + baseName + ".pdf";
  if (!FileSpoolPath(out, sizeof out, virtualPath.c_str())) return "";
  std::string path = out;
  return path.substr(0, path.size() - 4);
}

// Converts the document into the wanted formats beside base; each format
// not made is logged and left out of the result.
int Convert(DialogContext* ctx, const DmtpRequest* job, const std::string& base, int wanted, int* pages) {
  // Both wanted and the result are masks of FAX_OUT_ bits, so a partial success shows as missing
  // bits. pages may be null when the caller has no use for the page count.
  int made = ctx->services.FaxConvertData(job->content, static_cast<int>(job->contentSize), base.c_str(), wanted, pages);
  for (auto [bit, kind] : {std::pair{FAX_OUT_PDF, "PDF"}, std::pair{FAX_OUT_TIF, "TIFF"}, std::pair{FAX_OUT_PNG, "PNG"}})
    if ((wanted & bit) && !(made & bit)) LogWrite("%s: warning: can't convert data to %s file", ctx->ruleName, kind);
  return made;
}

// Writes one row for a fax that was sent or has failed. A null status means sent and leaves the
// status column out; a failure passes the address of its DMTP status.
void Journal(DialogContext* ctx, const DlgAccount* account, const char* client, const std::string& record,
             const int* status) {
  const DmtpRequest* job = ctx->job;
  const int32_t now = DlgNow();
  char sortid[9];
  DlgSortId(sortid, now);
  Sql sql("INSERT INTO ortel (userid, sortid, datetime, client, account, clip, tsid, phone_remote, record");
  // The column here and the value further down depend on the same pointer. Both tests have to stay
  // alike, or the numbers of columns and values differ and the INSERT fails.
  sql.Raw(status ? ", status) VALUES (" : ") VALUES (");
  sql.Value(account->userid).Raw(", ").Value(sortid).Raw(", ").Value(dlg::LogTime(now).c_str()).Raw(", ");
  sql.Value(client).Raw(", ").Value(account->account).Raw(", ").Value(job->clip).Raw(", ").Value(job->tsid);
  sql.Raw(", ").Value(job->target).Raw(", ").Value(record.c_str());
  if (status) sql.Raw(", ").Raw(std::to_string(*status));
  sql.Raw(")");
  // The notification goes out only for a row that was really written and that names a filed
  // document. It identifies the row by sortid, read back as a hexadecimal number.
  if (!dlg::Exec(ctx, sql)) LogWrite("%s: ODBC error: %s", ctx->ruleName, "INSERT INTO ortel failed");
  else if (!record.empty()) NotifyJob(ctx, static_cast<uint32_t>(strtoul(sortid, nullptr, 16)), account->userid);
}

// Files the document under "/fax.out/<name>" as PDF, TIFF and PNG, or as
// SFF when none of them can be made; the formats made. Without the folder
// the journal row (record empty) is all, and *base stays empty.
int FileDocument(DialogContext* ctx, const DlgAccount* account, const char* baseName, const int* status,
                 std::string* name, std::string* base) {
  DmtpRequest* job = ctx->job;
  *name = baseName ? baseName : LocalBaseName(job->target);
  *base = OutBase(*name);
  if (base->empty()) {
    Journal(ctx, account, ctx->caller, "", status);
    return 0;
  }
  Progress(job);
  int made = Convert(ctx, job, *base, FAX_OUT_PDF | FAX_OUT_TIF | FAX_OUT_PNG, nullptr);
  // The SFF file is a fallback for the folder only. It is not added to the result, so made stays 0
  // and the callers attach nothing to the mail.
  if (!made)
    ctx->services.FaxConvertData(job->content, static_cast<int>(job->contentSize), base->c_str(), FAX_OUT_SFF, nullptr);
  return made;
}

// The one contact a result mail goes to, and the caller it shows (the
// target). The dialog's caller text (the client's address) comes back
// afterwards.
void Mail(DialogContext* ctx, const DlgAccount* account, const std::vector<std::string>& files, const char* preview,
          int kind, int value) {
  const DmtpRequest* job = ctx->job;
  DlgContact contact{};
  StrLCpy(contact.email, job->email, sizeof contact.email);
  // Has to be built before ctx->caller is overwritten below, because it shows the client in
  // brackets. Records before DMTP_V20 show the user name they carry, later ones the account that
  // was logged in.
  const std::string who = std::string(job->version < DMTP_V20 ? job->user : account->account) + " (" + ctx->caller + ")";
  StrLCpy(contact.phone_int, who.c_str(), sizeof contact.phone_int);
  char client[sizeof ctx->caller];
  memcpy(client, ctx->caller, sizeof client);
  StrLCpy(ctx->caller, job->target, sizeof ctx->caller);
  // The pointers refer to the strings in files, so that vector must stay unchanged until
  // NotifyBuildMail has returned.
  std::vector<const char*> attachments;
  for (const std::string& f : files) attachments.push_back(f.c_str());
  NotifyBuildMail(ctx, &contact, 1, attachments.data(), static_cast<int>(attachments.size()), preview, kind, value);
  memcpy(ctx->caller, client, sizeof client);
}

// The GUID can be text chosen by the client, so it goes through Value, which quotes it, and not
// through Raw.
Sql SelectJob(const char* guid) { return Sql("SELECT * FROM dunmor WHERE guid = ").Value(guid); }

// The document of the record for the length of a queued run; the record's
// own pointer comes back when the run ends.
struct Document {
  DmtpRequest* job;
  const void* content;
  uint32_t size;
  char* loaded = nullptr;
  // Remembers the record's document at construction, so the object has to be created before
  // anything replaces job->content.
  explicit Document(DmtpRequest* j) : job(j), content(j->content), size(j->contentSize) {}
  // The record gets its own pointer back before the loaded buffer is freed, so it does not keep a
  // pointer to freed memory. free accepts the null of a run that loaded nothing.
  ~Document() {
    job->content = content;
    job->contentSize = size;
    free(loaded);
  }
  // Replaces the document only after the file was read. On failure the record keeps the document
  // it had, and an earlier loaded buffer stays valid.
  bool Load(const std::string& path) {
    size_t n = 0;
    char* data = FileRead(path.c_str(), &n);
    if (!data) return false;
    free(loaded);
    loaded = data;
    job->content = data;
    job->contentSize = static_cast<uint32_t>(n);
    return true;
  }
};

void LogSendResult(DialogContext* ctx, bool sent, int32_t cause, const char* target) {
  const char* name = ctx->ruleName;
  // A call can count as sent and still carry cause 0x3314. It is logged as a failure, but the
  // callers go by sent alone, so the job ends as DMTP_OK and is not dialed again.
  if (sent && cause == 0x3314)
    LogWrite("%s: fax send failed: %04x (to %s), but no retry allowed", name, cause, target);
  else if (sent)
    LogWrite("%s: fax send OK (to %s)", name, target);
  else if (cause)
    LogWrite("%s: fax send failed: %04x (to %s)", name, cause, target);
  else
    LogWrite("%s: fax send failed (to %s)", name, target);
}

// A service that swapped the record under the module gets its own back.
void CheckRecord(DialogContext* ctx, DmtpRequest* job) {
  // Must run right after DialogSendFax and before the filing and mailing functions, since those
  // take the record from ctx->job and not from a parameter.
  if (ctx->job == job) return;
  LogWrite("%s: warning: dmtp data pointer changed (%p -> %p)", ctx->ruleName, static_cast<void*>(job),
           static_cast<void*>(ctx->job));
  ctx->job = job;
}

void LogInfo(DialogContext* ctx, const DmtpRequest& r) {
  const char* name = ctx->ruleName;
  LogWrite("%s: request packet info:", name);
  LogWrite("#version: %02x", r.version);
  LogWrite("#client: %s", r.client);
  LogWrite("#client id: %s", r.clientId);
  LogWrite("#user: %s", r.user);
  LogWrite("#email: %s", r.email);
  // From DMTP_V20 on the client's address is read from clientAddress, which can hold IPv6; older
  // records are read through the plain IPv4 field.
  LogWrite("#ip: %s", (r.version >= DMTP_V20 ? AddressText(r.clientAddress) : Ipv4Text(r.ip)).c_str());
  LogWrite("#content type: %s", r.contentType);
  LogWrite("#content size: %d bytes", static_cast<int>(r.contentSize));
  if (r.version >= 18) LogWrite("#options: 0x%08x", r.options);
  if (r.version >= DMTP_V11) LogWrite("#guid: %s", r.guid);
  LogWrite("#source id: %s", r.source);
  if (r.version >= DMTP_V11) LogWrite("#source name: %s", r.sourceName);
  LogWrite("#target id: %s", r.target);
  if (r.version >= DMTP_V11) LogWrite("#target name: %s", r.targetName);
  if (r.version < DMTP_V20) return;
  LogWrite("#RepeatCount: %d", static_cast<int>(r.RepeatCount));
  LogWrite("#RepeatMax: %d", static_cast<int>(r.RepeatMax));
  LogWrite("#RepeatAfter: %d", static_cast<int>(r.RepeatAfter));
  LogWrite("#tsid: %s", r.tsid);
  LogWrite("#clip: %s", r.clip);
  LogWrite("#authType: %d", r.authType);
  LogWrite("#iwa_sid: %s", r.iwa_sid);
  LogWrite("#iwa_name: %s", r.iwa_name);
  LogWrite("#iwa_domain: %s", r.iwa_domain);
}

// Compares without regard to case and only over the length of the prefix, so "TEST1" matches
// "test" while "tes" does not.
bool StartsWith(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// Sends at once, without the queue, and returns the final DMTP status. One attempt is made per
// request; a failure that could be retried is only reported as such, not repeated here.
int SendDirect(DialogContext* ctx, DmtpRequest* job, const DlgAccount* account, const char* target, bool simulated) {
  SetStatus(job, DMTP_DIALING);
  const bool sent = simulated ? DlgOutFaxSimulate(ctx, job) == 1
                              : ctx->services.DialogSendFax(ctx, target, 0, job) == 1;
  CheckRecord(ctx, job);
  const int32_t cause = Cause(ctx);
  LogSendResult(ctx, sent, cause, target);
  if (sent) {
    // A simulated job leaves no files, no journal row and no mail, on success as well as on
    // failure.
    if (!simulated) DlgOutFaxStoreSent(ctx, account, nullptr);
    return DMTP_OK;
  }
  const int result = DlgOutFaxMapCause(cause);
  // The flag must be set before the failure is mailed: DlgOutFaxMailFailure files the document and
  // writes the journal row only for a final attempt. A retryable failure is therefore at most
  // mailed.
  if (!DmtpIsRetryable(result)) job->options |= DMTP_OPT_FINAL_ATTEMPT;
  if (!simulated) DlgOutFaxMailFailure(ctx, account, result, nullptr);
  return result;
}

}  // namespace

void OrtelSetPause(void (*pause)(DialogContext* ctx, int ms)) { g_pause = pause ? pause : RealPause; }

const char* OrtelGetInfo(uint32_t* flags) {
  if (flags)
    *flags = DMF_NEEDS_AUDIO | DMF_USES_ODBC | DMF_ANSWERS_CALLS | DMF_PLACES_CALLS | DMF_DIRECTORY |
             DMF_NETWORK_REQUESTS | DMF_INTERNAL_REQUESTS;
  return "ZUVABOX Faxversand";
}

// Turns the cause of a failed call into the DMTP status. The result also steers the queue, since
// DmtpIsBusy and DmtpIsRetryable decide by it whether and when a job is due again.
int DlgOutFaxMapCause(int cause) {
  switch (cause) {
    // Cause 0 stands here because the function is called only after a failed send: a failure
    // without a cause must still give an error status and not look like success.
    case 0: case 0x3400: case 0x3480: case 0x349F: return DMTP_DISCONNECTED;
    case 0x3411: case 0x3491: return DMTP_BUSY;
    case 0x3481: case 0x349C: return DMTP_BAD_ADDRESS;
    case 0x3483: return DMTP_GATEWAY_ERROR;
    case 0x3490: case 0x3492: case 0x3493: return DMTP_NO_ANSWER;
    case 0x34A2: return DMTP_LINE_UNAVAILABLE;
    case 0x34AC: return DMTP_UNAVAILABLE;
    default: return DMTP_CALL_ERROR;
  }
}

int DlgOutFaxSimulate(DialogContext* ctx, DmtpRequest* request) {
  // The thread id goes into the seed so that simulated jobs started in the same second on
  // different threads take different courses.
  unsigned seed = static_cast<unsigned>(ctx->threadId + time(nullptr));
  Pause(ctx, 2000);
  // The remainder runs from 0 to 99 and ten of these values pass the test, so about one job in ten
  // ends as busy: 0x3491 becomes DMTP_BUSY in DlgOutFaxMapCause.
  if (rand_r(&seed) % 100 <= 9) {
    DialogStore(ctx->connections[0].cause, 0x3491);
    return 0;
  }
  // Runs count rounds of a second each and gives false when the job was aborted. The check after
  // the loop catches an abort during the last pause; with a count of 0 it is the only check.
  auto rounds = [&](int count) {
    for (int i = 0; i < count; i++) {
      if (DialogLoad(ctx->abortFlag)) return false;
      Pause(ctx, 1000);
      Progress(request);
      // OrtelSetPause may have put in a pause that does not touch the heartbeat, so each round
      // refreshes it as well.
      DialogStore(ctx->heartbeat, static_cast<int32_t>(time(nullptr)));
    }
    return !DialogLoad(ctx->abortFlag);
  };
  // Gives 10 to 19 rounds for dialing, thus as many seconds with the real pause.
  bool done = rounds(rand_r(&seed) % 10 + 10);
  if (done) {
    SetStatus(request, DMTP_TRANSMITTING);
    // The sending time grows with the document. The divisor lies between 3300 and 4299, so 66000
    // bytes take 15 to 20 rounds, and a document below 3300 bytes takes none.
    done = rounds(static_cast<int>(request->contentSize / (rand_r(&seed) % 1000 + 3300)));
  }
  if (!done) {
    DialogStore(ctx->connections[0].cause, 0x349F);
    return 0;
  }
  DialogStore(ctx->connections[0].cause, 0);
  return 1;
}

// Files the document, draws the report, writes the journal row and then mails the result, in this
// order, because the report and the mail use the files made first. A null baseName makes a new
// name.
void DlgOutFaxStoreSent(DialogContext* ctx, const DlgAccount* account, const char* baseName) {
  DmtpRequest* job = ctx->job;
  std::string name, base;
  int made = FileDocument(ctx, account, baseName, nullptr, &name, &base);
  // An empty base means that FileDocument has already written the journal row; going on would
  // write a second one.
  if (base.empty()) return;

  Progress(job);
  FaxReportInfo info{};
  info.start = static_cast<uint32_t>(ctx->startedTime);
  info.end = static_cast<uint32_t>(DlgNow());
  // The sender falls back to the clip number when the record has no source id.
  StrLCpy(info.sender, job->source[0] ? job->source : job->clip, sizeof info.sender);
  StrLCpy(info.recipient, job->target, sizeof info.recipient);
  info.status = static_cast<uint32_t>(Cause(ctx));
  StrLCpy(info.remoteId, ctx->remoteStationId, sizeof info.remoteId);
  // The first four words of the result are copied as they are; their order here must match the
  // order in which the connection stores them.
  const uint16_t* fax = ctx->connections[0].faxResult;
  info.bitRate = fax[0];
  info.resolution = fax[1];
  info.format = fax[2];
  info.pagesSent = fax[3];
  // The report is drawn on the first page, which it reads as TIFF or SFF:
  // a PDF document is taken in the TIFF form just written.
  size_t pageBytes = 0;
  char* pages = (made & FAX_OUT_TIF) ? FileRead((base + ".tif").c_str(), &pageBytes) : nullptr;
  const void* data = pages ? pages : job->content;
  const int length = static_cast<int>(pages ? pageBytes : job->contentSize);
  // 0x10 is this module's own bit for the report, kept in the same mask as the FAX_OUT_ bits. It
  // must stay different from all of them, or the choice of attachments below goes wrong.
  if (ctx->services.FaxWriteSendReport(&info, data, length, base.c_str())) made |= 0x10;
  free(pages);

  Progress(job);
  Journal(ctx, account, ctx->caller, name, nullptr);

  if (!job->email[0]) return;
  // Records before version 18, and records with no options at all, get the success mail by
  // default. As soon as any option is set, the mail has to be asked for with
  // DMTP_OPT_SUCCESS_MAIL.
  if (job->version >= 18 && job->options != 0 && !(job->options & DMTP_OPT_SUCCESS_MAIL)) return;
  Progress(job);
  const char* user = account->userid;
  // The user's switches only take formats out of the mail. The files stay in the folder, as made
  // is no longer used for anything but the mail.
  if (DlgConfigLocalGetBool(ctx, user, nullptr, "boolNoPDFMail")) made &= ~FAX_OUT_PDF;
  if (DlgConfigLocalGetBool(ctx, user, nullptr, "boolNoTIFFMail")) made &= ~FAX_OUT_TIF;
  if (DlgConfigLocalGetBool(ctx, user, nullptr, "boolNoPNGMail")) made &= ~FAX_OUT_PNG;
  if (DlgConfigLocalGetBool(ctx, user, nullptr, "boolNoReportMail")) made &= ~0x10;
  std::vector<std::string> files;
  if (made & FAX_OUT_PDF) files.push_back(base + ".pdf");
  if (made & FAX_OUT_TIF) files.push_back(base + ".tif");
  if (made & 0x10) files.push_back(base + ".report.pdf");
  // The PNG is handed over as the preview of the mail and not as an attachment. The string is a
  // variable of its own because the call takes a pointer into it.
  const std::string png = base + ".png";
  Mail(ctx, account, files, (made & FAX_OUT_PNG) ? png.c_str() : nullptr, NOTIFY_FAX_SENT, 0);
}

void DlgOutFaxStoreFailed(DialogContext* ctx, const DlgAccount* account, int status, const char* baseName) {
  std::string name, base;
  // Passing the address of status makes the journal row a failure, here and when FileDocument
  // writes the row itself because there is no folder.
  FileDocument(ctx, account, baseName, &status, &name, &base);
  if (base.empty()) return;
  Progress(ctx->job);
  Journal(ctx, account, ctx->caller, name, &status);
}

// Files a final failure and mails it if the sender wants that. The options must be complete before
// the call: DMTP_OPT_FINAL_ATTEMPT decides on the filing as well as on the mail.
void DlgOutFaxMailFailure(DialogContext* ctx, const DlgAccount* account, int status, const char* baseName) {
  DmtpRequest* job = ctx->job;
  const uint32_t o = job->options;
  // Stands before the test for an address, so a job without one is still filed and journalled when
  // it has finally failed.
  if (o & DMTP_OPT_FINAL_ATTEMPT) DlgOutFaxStoreFailed(ctx, account, status, baseName);
  if (!job->email[0]) return;
  if (job->version >= 18 && o != 0) {
    const bool asked = (o & (DMTP_OPT_FAILURE_MAIL | DMTP_OPT_FAILURE_MAIL_FINAL)) != 0;
    // When both failure options are set, the one for the final attempt wins: a first failed
    // attempt of several sends nothing, and the mail goes out with the last. With
    // DMTP_OPT_FAILURE_MAIL alone each failure is mailed.
    const bool notYet = (o & DMTP_OPT_FAILURE_MAIL_FINAL) && !(o & DMTP_OPT_FINAL_ATTEMPT);
    if (!asked || notYet) return;
  }
  char folder[1024];
  // The attachments are made in the temporary folder, because an attempt that will be repeated
  // must leave nothing under "/fax.out/".
  if (!SysTempFolder(folder, sizeof folder)) return;
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  base += LocalBaseName(job->target);
  const char* user = account->userid;
  int wanted = 0;
  if (!DlgConfigLocalGetBool(ctx, user, nullptr, "boolNoPDFMail")) wanted |= FAX_OUT_PDF;
  if (!DlgConfigLocalGetBool(ctx, user, nullptr, "boolNoTIFFMail")) wanted |= FAX_OUT_TIF;
  if (!DlgConfigLocalGetBool(ctx, user, nullptr, "boolNoPNGMail")) wanted |= FAX_OUT_PNG;
  // With all formats switched off or no document at hand nothing is converted, but the mail about
  // the failure still goes out, without attachments.
  const int made = wanted && job->content && job->contentSize ? Convert(ctx, job, base, wanted, nullptr) : 0;
  std::vector<std::string> files;
  if (made & FAX_OUT_PDF) files.push_back(base + ".pdf");
  if (made & FAX_OUT_TIF) files.push_back(base + ".tif");
  const std::string png = base + ".png";
  Mail(ctx, account, files, (made & FAX_OUT_PNG) ? png.c_str() : nullptr, NOTIFY_FAX_NOT_SENT, status);
  // The spooled mail holds its own copies.
  for (const char* ext : {".pdf", ".tif", ".png"}) unlink((base + ext).c_str());
}

// Stores an intermediate or early final state of a job and leaves nexttry as it is. The finished
// bit is also set in the record, so later writes from it keep the job finished. Returns 1 when the
// statement ran, otherwise 0.
int DlgOutFaxUpdateJob(DialogContext* ctx, DmtpRequest* request, int status, int finished) {
  if (finished) request->RepeatCount |= kFinished;
  Sql sql("UPDATE dunmor SET repeat_count = ");
  sql.Raw(std::to_string(request->RepeatCount)).Raw(", status = ").Raw(std::to_string(status));
  sql.Raw(", changed = NOW() WHERE guid = ").Value(request->guid);
  if (dlg::Exec(ctx, sql)) return 1;
  LogWrite("%s: ODBC error: %s", ctx->ruleName, "UPDATE dunmor failed");
  return 0;
}

// One run of a queued job: it reads the row, checks the owner, claims the row, then sends or
// cancels and writes the outcome back. Returns before the claim leave the row untouched; after it,
// each path has to replace status 105, or the job stays taken.
int DlgOutFaxRunJob(DialogContext* ctx, DmtpRequest* request, const DlgAccount* account) {
  const char* name = ctx->ruleName;
  std::string filename, target = request->target, owner;
  uint32_t status = 0;
  {
    Rows q(ctx, SelectJob(request->guid));
    if (!q.Ok()) return DMTP_SERVER_ERROR;
    if (!q.Next()) {
      LogWrite("%s: error: job GUID not found in database", name);
      return DMTP_SERVER_ERROR;
    }
    // The count in the database replaces whatever the request brought along, because the claim
    // below compares with it and the limit of attempts depends on it.
    request->RepeatCount = q.UInt("repeat_count");
    status = q.UInt("status");
    filename = q.Text("filename");
    owner = q.Text("userid");
    // A target given in the request takes precedence; the one in the row is used only when the
    // request names none.
    if (target.empty()) target = q.Text("target");
  }
  // The GUID is the client's choice: only the account that entered the
  // job may run or cancel it.
  if (owner != account->userid) {
    LogWrite("%s: job %s belongs to another account", name, request->guid);
    return DMTP_FORBIDDEN;
  }
  char tif[1024];
  // The TIFF written when the job was entered is the source of each attempt. This is checked
  // before the claim, so a path that cannot be formed does not leave the row taken.
  if (!FileSpoolPath(tif, sizeof tif, ("/fax.out/" + filename + ".tif").c_str())) return DMTP_BAD_INPUT;
  const bool cancel = (request->options & DMTP_OPT_CANCEL_QUEUED) != 0;
  // The finished bit lies above the count, so ">=" finds it whatever the number of attempts.
  // Cancelling a finished job changes nothing and is answered like a cancel that worked.
  if (cancel && request->RepeatCount >= kFinished) return DMTP_USER_ABORT;

  // The claim: one statement moves the row to 105 only when it is neither
  // finished nor taken and still holds the attempts read above, so of two
  // runs (two servers on one database) only one gets the row back, and a
  // run that read the row before another's attempt ended does not send it
  // again. The leading WITH makes the SQLite driver hand out the RETURNING
  // rows, which it drops after a bare UPDATE; PostgreSQL takes the same
  // text.
  bool claimed = false;
  {
    Sql claim("WITH claim AS (SELECT 1) UPDATE dunmor SET status = 105, changed = NOW() WHERE guid = ");
    claim.Value(request->guid).Raw(" AND repeat_count < ").Raw(std::to_string(kFinished));
    claim.Raw(" AND repeat_count = ").Raw(std::to_string(request->RepeatCount));
    // NULL needs its own test, since a comparison with NULL is not true in SQL. Status 100 to 199
    // means taken, which includes the 105 set here, so a second claim finds no row.
    claim.Raw(" AND (status IS NULL OR status < 100 OR status > 199) RETURNING guid");
    Rows q(ctx, claim);
    int changed = 0;
    while (q.Next()) changed++;
    claimed = changed == 1;
  }
  if (!claimed) {
    LogWrite("%s: job %s is taken or finished (status %u), not sent", name, request->guid, status);
    return DMTP_UNAVAILABLE;
  }
  SetStatus(request, DMTP_PROCEEDING);

  // Lives until the function returns, so that filing and mailing after the send still find the
  // loaded document in the record.
  Document document(request);
  const int repeatAfter = static_cast<int>(request->RepeatAfter);
  if (cancel) {
    // A cancel counts as the final attempt. This makes DlgOutFaxMailFailure file the job, and it
    // also satisfies senders who want a mail only for the final failure.
    request->options |= DMTP_OPT_FINAL_ATTEMPT;
    // An unreadable file does not stop the cancel; the row must be closed in any case, so the
    // failure is only logged.
    if (!document.Load(tif)) LogWrite("%s: error reading TIFF input data", name);
    DlgOutFaxMailFailure(ctx, account, DMTP_USER_ABORT, filename.c_str());
    Sql sql("UPDATE dunmor SET repeat_count = ");
    // Cancelling makes no attempt, so the count is stored unchanged with the finished bit added.
    // Clearing nexttry takes away the time of the next run.
    sql.Raw(std::to_string(request->RepeatCount | kFinished)).Raw(", status = 201, changed = NOW(), nexttry = NULL");
    sql.Raw(" WHERE guid = ").Value(request->guid);
    if (!dlg::Exec(ctx, sql)) LogWrite("%s: ODBC error: %s", name, "UPDATE dunmor failed");
    return DMTP_USER_ABORT;
  }

  // Counted before the send, so that the row already shows this attempt while it is running. A
  // busy line takes it back below.
  request->RepeatCount++;
  char folder[1024];
  std::string headed;
  if (SysTempFolder(folder, sizeof folder)) {
    // The headline goes into a copy, because the filed TIFF is needed unchanged for the next
    // attempt; writing into it would add another headline each time.
    headed = std::string(folder) + "/" + filename + ".headline.tif";
    if (!CopyTIFFWithHeadline(headed.c_str(), tif, request->sourceName, request->tsid) || !document.Load(headed)) {
      unlink(headed.c_str());
      headed.clear();
    }
  }
  // Reached by three ways: no temporary folder, a failed copy, or a copy that could not be read
  // back.
  if (headed.empty()) {
    // A document that cannot be read never will be: the job ends here
    // rather than being due again at every run.
    LogWrite("%s: error reading TIFF input data", name);
    DlgOutFaxUpdateJob(ctx, request, DMTP_SERVER_ERROR, 1);
    return DMTP_SERVER_ERROR;
  }
  // The document is in memory now, so the temporary copy can go before the call, which may take
  // long.
  unlink(headed.c_str());
  DlgOutFaxUpdateJob(ctx, request, DMTP_TRANSMITTING, 0);
  SetStatus(request, DMTP_TRANSMITTING);
  const bool sent = ctx->services.DialogSendFax(ctx, target.c_str(), 0, request) == 1;
  // Restores ctx->job before the result is filed, since DlgOutFaxStoreSent and
  // DlgOutFaxMailFailure read the record from there.
  CheckRecord(ctx, request);
  const int32_t cause = Cause(ctx);
  LogSendResult(ctx, sent, cause, target.c_str());
  int result = DMTP_OK;
  bool finished = true;
  int delayMinutes = repeatAfter;
  if (sent) {
    DlgOutFaxStoreSent(ctx, account, filename.c_str());
  } else {
    result = DlgOutFaxMapCause(cause);
    if (DmtpIsBusy(result)) {
      // A busy line is no attempt: the job is due again at the next run,
      // whatever its attempts, and nobody is told of a failure that was none.
      request->RepeatCount--;
      delayMinutes = 0;
      finished = false;
    } else {
      // With RepeatMax 3 the third failed attempt gives 3 >= 3 and ends the job. With RepeatMax 0
      // the first failure already does, as the count is 1 by then.
      finished = !DmtpIsRetryable(result) || (request->RepeatCount & ~kFinished) >= request->RepeatMax;
      // Set before the mail, because DlgOutFaxMailFailure reads from these flags whether it has to
      // file the job and whether the mail is due.
      request->options |= finished ? DMTP_OPT_FINAL_ATTEMPT : DMTP_OPT_WILL_RETRY;
      DlgOutFaxMailFailure(ctx, account, result, filename.c_str());
    }
  }
  if (finished) request->RepeatCount |= kFinished;
  Sql sql("UPDATE dunmor SET repeat_count = ");
  sql.Raw(std::to_string(request->RepeatCount)).Raw(", status = ").Raw(std::to_string(result));
  sql.Raw(", changed = NOW(), nexttry = ");
  // RepeatAfter counts minutes: 5 puts the next try 300 seconds from now. After a busy line the
  // delay is 0 and the job is due at once. A finished job has no next try.
  if (finished) sql.Raw("NULL");
  else sql.Value(Iso(static_cast<time_t>(DlgNow()) + 60 * delayMinutes).c_str());
  sql.Raw(" WHERE guid = ").Value(request->guid);
  if (!dlg::Exec(ctx, sql)) LogWrite("%s: ODBC error: %s", name, "UPDATE dunmor failed");
  return result;
}

// Handles everything about the queue. A run request goes straight to DlgOutFaxRunJob, a known GUID
// is answered with the state of its job, and only a GUID without a row, or no GUID, enters a new
// job.
int DlgOutFaxJobRequest(DialogContext* ctx, DmtpRequest* request, const DlgAccount* account) {
  const char* name = ctx->ruleName;
  if (request->options & DMTP_OPT_RUN_QUEUED) return DlgOutFaxRunJob(ctx, request, account);
  const bool hasDocument = request->content && request->contentSize;
  // Without a GUID a query or cancel names no job; a new job gets one.
  if (!request->guid[0] && (!hasDocument || (request->options & DMTP_OPT_CANCEL_QUEUED))) {
    LogWrite("%s: error: unknown job GUID", name);
    return DMTP_BAD_REQUEST;
  }
  if (request->options & DMTP_OPT_CANCEL_QUEUED) {
    const int cancelled = DlgOutFaxRunJob(ctx, request, account);
    // Other results of the cancel, such as DMTP_USER_ABORT or DMTP_UNAVAILABLE, go on to the query
    // below, so the client gets the state the job is really in.
    if (cancelled == DMTP_FORBIDDEN || cancelled == DMTP_SERVER_ERROR) return cancelled;
  }
  if (request->guid[0]) {
    Rows q(ctx, SelectJob(request->guid));
    if (!q.Ok()) return DMTP_SERVER_ERROR;
    // A known GUID is answered with the job's state even when a document came along, so a client
    // that repeats its request does not queue the fax twice.
    if (q.Next()) {
      if (strcmp(q.Text("userid"), account->userid) != 0) {
        LogWrite("%s: job %s belongs to another account", name, request->guid);
        return DMTP_FORBIDDEN;
      }
      // The INSERT below does not fill changed, so a job that was not touched since shows the time
      // of its creation.
      uint32_t changed = q.UInt("changed");
      if (!changed) changed = q.UInt("created");
      const uint32_t status = q.UInt("status");
      char json[256];
      // The text has at most 104 characters, so the buffer holds it and n is its real length. The
      // count goes out as stored, with the finished bit: two attempts of a finished job appear as
      // 268435458. A status of 0 is reported as queued.
      const int n = snprintf(json, sizeof json, "{\"%s\": %d, \"%s\": %d, \"%s\": %u, \"%s\": %u}", "RepeatCount",
                             static_cast<int>(q.UInt("repeat_count")), "RepeatMax",
                             static_cast<int>(q.UInt("repeat_max")), "DateChanged", changed, "Status",
                             status ? status : static_cast<uint32_t>(DMTP_JOB_QUEUED));
      // The response is read after this function has returned, so it cannot point to the local
      // buffer; the server's own allocator provides the memory.
      void* body = ctx->services.Allocate(static_cast<size_t>(n) + 1);
      if (!body) return DMTP_SERVER_ERROR;
      memcpy(body, json, static_cast<size_t>(n) + 1);
      request->response.data = body;
      // The length includes the terminating zero.
      request->response.length = static_cast<uint32_t>(n) + 1;
      request->response.contentType = "application/json";
      return DMTP_JOB_INFO;
    }
  }
  if (!hasDocument) {
    LogWrite("%s: error: unknown job GUID", name);
    return DMTP_BAD_REQUEST;
  }
  if (!request->target[0]) {
    LogWrite("%s: error: no target number", name);
    return DMTP_BAD_ADDRESS;
  }
  // The new uuid names the files even when the client brought its own GUID. The client's text
  // identifies the row but does not become part of a path.
  char uuid[UUID_TEXT_SIZE] = "";
  UuidCreateText(uuid, sizeof uuid);
  if (!request->guid[0]) StrLCpy(request->guid, uuid, sizeof request->guid);
  const std::string base = OutBase(uuid);
  int pages = 0;
  const int made = base.empty() ? 0 : Convert(ctx, request, base, FAX_OUT_PDF | FAX_OUT_TIF | FAX_OUT_PNG, &pages);
  // Only the TIFF is indispensable, because DlgOutFaxRunJob sends from it. A missing PDF or PNG is
  // logged by Convert and the job is entered all the same.
  if (!(made & FAX_OUT_TIF)) {
    LogWrite("%s: error: can't convert data to TIFF file", name);
    return DMTP_BAD_REQUEST;
  }
  auto num = [](uint32_t v) { return std::to_string(v); };
  // The values below follow the order of these columns, so a new column needs its value at the
  // same place. The owner comes from the logged-in account and not from the request;
  // DlgOutFaxRunJob later checks against it.
  Sql sql("INSERT INTO dunmor (guid, status, options, size, numpages, filename, source, clip, sourcename, target, "
          "targetname, auth_type, userid, account, email, clientip, clientid, useragent, tsid, created, "
          "repeat_count, repeat_max, repeat_timeout) VALUES (");
  sql.Value(request->guid).Raw(", ").Raw(num(static_cast<uint32_t>(request->status))).Raw(", ");
  sql.Raw(num(request->options)).Raw(", ").Raw(num(request->contentSize)).Raw(", ").Raw(num(pages)).Raw(", ");
  sql.Value(uuid).Raw(", ").Value(request->source).Raw(", ").Value(request->clip).Raw(", ");
  sql.Value(request->sourceName).Raw(", ").Value(request->target).Raw(", ").Value(request->targetName).Raw(", ");
  sql.Raw(std::to_string(request->authType)).Raw(", ").Value(account->userid).Raw(", ").Value(account->account);
  sql.Raw(", ").Value(request->email).Raw(", ").Value(AddressText(request->clientAddress).c_str()).Raw(", ");
  sql.Value(request->clientId).Raw(", ").Value(request->client).Raw(", ").Value(request->tsid).Raw(", NOW(), 0, ");
  sql.Raw(std::to_string(static_cast<int>(request->RepeatMax))).Raw(", ");
  sql.Raw(std::to_string(static_cast<int>(request->RepeatAfter))).Raw(")");
  if (!dlg::Exec(ctx, sql)) {
    LogWrite("%s: error inserting fax job into output queue", name);
    return DMTP_SERVER_ERROR;
  }
  if (request->targetName[0])
    LogWrite("%s: fax to %s (%s) queued for sending", name, request->targetName, request->target);
  else
    LogWrite("%s: fax to %s queued for sending", name, request->target);
  // Nothing has been dialed yet; a later request with DMTP_OPT_RUN_QUEUED and this GUID sends the
  // fax.
  return DMTP_JOB_QUEUED;
}

// Runs one request from login to final status. Each way out with a record sets its status, as that
// is where the service finds the result.
void OrtelStart(DialogContext* ctx) {
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  const char* name = ctx->ruleName;
  DmtpRequest* job = ctx->job;
  if (!job) {
    LogWrite("%s: error: no data", name);
    return;
  }
  DmtpRequest saved;
  // Choices made here use this copy, while status, progress and response have to be written
  // through job into the service's record.
  memcpy(static_cast<void*>(&saved), job, sizeof saved);
  char target[sizeof saved.target];
  StrLCpy(target, saved.target, sizeof target);
  const bool simulated = StartsWith(target, "test") || StartsWith(target, "00000");
  if (StartsWith(target, "info") || StartsWith(target, "99999")) {
    LogInfo(ctx, saved);
    SetStatus(job, DMTP_OK);
    Pause(ctx, 1000);
    return;
  }
  DlgReadNumberPrefixes(ctx);
  DlgAccount account;
  // A value other than zero is already the DMTP status of the refusal and is passed on unchanged.
  if (int refused = DlgJobLogin(ctx, &saved, &account)) {
    SetStatus(job, refused);
    return;
  }
  if (!simulated && !DlgCheckNumberRules(ctx, target, &account.rights)) {
    LogWrite("%s: target number <%s> is forbidden", name, target);
    SetStatus(job, DMTP_FORBIDDEN);
    return;
  }
  int result;
  // Tested before the queue option: for a user with this setting the fax goes to the mail gateway
  // even if the request asked for the queue.
  if (DlgConfigLocalGetBool(ctx, account.userid, nullptr, "f2mEnabled")) {
    SetStatus(job, DMTP_TRANSMITTING);
    if (NotifyFaxToMail(ctx, account.userid, target, job)) {
      LogWrite("%s: fax queued to mail service (to %s)", name, target);
      DlgOutFaxStoreSent(ctx, &account, nullptr);
      result = DMTP_FORWARDED;
    } else {
      LogWrite("%s: fax queueing to mail service failed (to %s)", name, target);
      result = DMTP_GATEWAY_ERROR;
    }
  } else if (saved.version >= DMTP_V20 && (saved.options & DMTP_OPT_QUEUE)) {
    // Gets the service's record and not the copy, because the GUID, the attempt count and the
    // response are written into it.
    result = DlgOutFaxJobRequest(ctx, job, &account);
  } else {
    result = SendDirect(ctx, job, &account, target, simulated);
  }
  // The final status is set after filing and mailing but before the cleanup and the waits, so
  // those do not hold up the result.
  SetStatus(job, result);
  DlgDailyCleanup(ctx);
  // Nothing of this library may run once the server unloads it.
  NotifyJobWaitIdle(30000);
  Pause(ctx, 1000);
}
