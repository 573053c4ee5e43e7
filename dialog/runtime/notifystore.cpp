// notifystore.cpp - what a call leaves behind: a recorded voice message and
// a received fax, each stored, logged and mailed (see dlgruntime.h).
//
// A caller who hangs up ends the dialog thread in the runtime's waiting
// services. The recording therefore waits in a loop of its own over the
// context's silence and call entries, and nothing that may end the thread
// (WaitPrompt) comes before the message is stored, logged and mailed.
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>

#include "audio/wav.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "dialog/runtime/dlgruntime.h"
#include "fax/faxpipeline.h"

namespace {

// Turns the end of a call into files, log rows, jobs and mails for a list of contacts. The voice
// path waits for playback to end, records until silence or a time limit, trims and converts the
// file, then logs it per contact and mails it. The fax path writes the received buffer in several
// formats, then logs, mails and hands the result on for printing or copying. Both give the
// caller's sortid to the first contact's log row alone and pass the row number returned for each
// contact to NotifyJob.
constexpr int kPcmFormat = 264;  // 16-bit PCM, 8 kHz
constexpr int kMp3Format = 1552;
constexpr int kWavFormat = 520;
constexpr int kPcmBytesPerSecond = 16000;

// The abort flag overrides the handles; otherwise one connection entry whose handle is not -1 is
// enough for the call to count as present.
bool CallPresent(const DialogContext* ctx) {
  if (DialogLoad(ctx->abortFlag)) return false;
  for (const ConnectionEntry& e : ctx->connections)
    if (DialogLoad(e.callHandle) != -1) return true;
  return false;
}

// Until the prompt has played or the call is gone; never ends the thread.
void WaitPlayed(const DialogContext* ctx) {
  // The call is tested in every round because a hang-up may leave bytes that are never played.
  while (CallPresent(ctx) && DialogLoad(ctx->bytesToPlay) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// An empty result means the path could not be mapped, so callers test for it before they build on
// the path.
std::string Mapped(const std::string& virtualPath) {
  char out[1024];
  return FileSpoolPath(out, sizeof out, virtualPath.c_str()) ? out : "";
}

// The millisecond tick count of the name, as a 32-bit word.
uint32_t Tick() {
  // The cast keeps the low 32 bits, so the value fits the eight hex digits of the name and wraps
  // after about 49.7 days.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A file that cannot be read counts as 0 bytes, so an unmapped recording ends up on the same path
// as one that is too short.
uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Sends the mail without an attachment, and only where the dialog's configuration asks for it; the
// voice path uses it wherever it has no converted recording to send.
void MailAlways(DialogContext* ctx, const DlgContact* contacts, int count, int kind) {
  if (DlgConfigGetBool(ctx, "boolMailNotifyAlways")) NotifyBuildMail(ctx, contacts, count, nullptr, 0, nullptr, kind, 0);
}

}  // namespace

void NotifyVoiceMessage(DialogContext* ctx, uint32_t sortid, const DlgContact* contacts, int count, int kind) {
  if (!contacts || count <= 0) return;
  if (!CallPresent(ctx)) {
    MailAlways(ctx, contacts, count, kind);
    return;
  }
  uint32_t id = sortid;
  // The random number serves the file name only; the log row further down still gets the original
  // sortid, even when that is 0.
  if (!id) id = std::random_device{}();
  char name[256];
  snprintf(name, sizeof name, "%08x_%s_%08x", id, contacts[0].phone_int, Tick());
  StrToFileName(name);
  WaitPlayed(ctx);
  // The wait also ends on a hang-up, so the call is tested again before a file is opened.
  if (!CallPresent(ctx)) {
    MailAlways(ctx, contacts, count, kind);
    return;
  }
  const std::string virtualPath = std::string("/record/") + name + ".pcm";
  if (!ctx->services.DialogOpenFile(ctx, virtualPath.c_str(), 0)) {
    MailAlways(ctx, contacts, count, kind);
    return;
  }
  // Yields milliseconds, with -1 read as "not configured": a missing answerphone_timeout gives
  // 8000. A configured 0 stays 0 and ends the recording loop at once.
  auto seconds = [ctx](const char* label, int missing) {
    int v = DlgConfigGetInt(ctx, label);
    return (v == -1 ? missing : v) * 1000;
  };
  const int maxMs = seconds("answerphone_maxtime", 60);
  const int firstMs = seconds("answerphone_timeout", 8);
  const int endMs = seconds("answerphone_endtimeout", 3);
  // Silence from before the recording must not count towards the limits. This function only resets
  // and compares the entry; it never advances it.
  DialogStore(ctx->silenceMs, 0);
  for (int elapsed = 0; CallPresent(ctx) && elapsed < maxMs; elapsed += 100) {
    // With the defaults, 8000 ms of silence are allowed while elapsed is at most 8000, and 3000 ms
    // from 8100 on. A caller who falls silent at 6000 is therefore cut off at about 9000, not at
    // 8100.
    const int limit = elapsed <= firstMs ? firstMs : endMs;
    if (limit <= 0 || DialogLoad(ctx->silenceMs) >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  DialogStore(ctx->silenceMs, -1);
  ctx->services.DialogCloseFile(ctx);
  // Only the thanks depend on the caller still being there; trimming, logging and mailing go on
  // after a hang-up.
  if (CallPresent(ctx)) DlgPlayPrompt(ctx, "p_thankyou", 500);

  const std::string pcm = Mapped(virtualPath);
  if (!pcm.empty()) WavTrimSilence(pcm.c_str(), kPcmFormat, -1);
  // Taken after trimming, in whole seconds: 31999 bytes give 1 and are dropped, 32000 give 2 and
  // are kept.
  const int length = static_cast<int>(SizeOf(pcm) / kPcmBytesPerSecond);
  if (length > 1) {
    // Cuts the four characters of ".pcm" so that the converted files lie beside the recording.
    const std::string base = pcm.substr(0, pcm.size() - 4);
    std::string attachment, record;
    if (!DlgConfigGetBool(ctx, "boolNoMP3")) {
      if (WavConvertFile((base + ".mp3").c_str(), kMp3Format, pcm.c_str(), kPcmFormat)) {
        attachment = base + ".mp3";
        record = std::string(name) + ".mp3";
      } else {
        LogWrite("warning: can't convert to mp3. codec missing?");
      }
    }
    // The WAV file is made even when an MP3 exists, since the conversion stands first in the
    // condition; the MP3 then remains the attachment.
    if (WavConvertFile((base + ".wav").c_str(), kWavFormat, pcm.c_str(), kPcmFormat) && attachment.empty()) {
      attachment = base + ".wav";
      record = std::string(name) + ".wav";
    }
    // With no converted file the log rows name the raw recording, and the mail is left to
    // MailAlways below.
    if (record.empty()) record = std::string(name) + ".pcm";
    for (int i = 0; i < count; i++) {
      uint32_t row = NotifyLogEntry(ctx, i == 0 ? sortid : 0, &contacts[i], kind == -1 ? "Anrufbeantworter" : nullptr,
                                    record.c_str(), 0);
      NotifyJob(ctx, row, contacts[i].userid);
    }
    if (!attachment.empty()) {
      const char* files[] = {attachment.c_str()};
      NotifyBuildMail(ctx, contacts, count, files, 1, nullptr, kind, length);
      DlgDailyCleanup(ctx);
      ctx->services.WaitPrompt(ctx);
      return;
    }
  } else if (!pcm.empty()) {
    // Recordings under two seconds leave neither a file nor a log row.
    unlink(pcm.c_str());
  }
  MailAlways(ctx, contacts, count, kind);
  DlgDailyCleanup(ctx);
  ctx->services.WaitPrompt(ctx);
}

void NotifyInFax(DialogContext* ctx, uint32_t sortid, const DlgContact* contacts, int count) {
  const char* dialog = ctx->ruleName;
  time_t now = DlgNow();
  struct tm local {};
  localtime_r(&now, &local);
  char name[512];
  snprintf(name, sizeof name, "fax_%04d%02d%02d_%02d%02d%02d_(%s)", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ctx->caller);
  StrToFileName(name);
  std::string folder = Mapped("/fax.in/");
  if (folder.empty()) {
    char temp[1024];
    if (SysTempFolder(temp, sizeof temp)) folder = temp;
  }
  // Without the slash the folder's last part would run into the file name.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string base = folder + name;

  int pages = 0;
  int made = ctx->services.FaxSaveReceived(ctx->faxBuffer, base.c_str(), FAX_OUT_PDF | FAX_OUT_TIF | FAX_OUT_PNG, &pages);
  // The returned mask has one bit per format written, so each missing format gets its own warning.
  for (auto [bit, kind] : {std::pair{FAX_OUT_PDF, "PDF"}, std::pair{FAX_OUT_TIF, "TIFF"}, std::pair{FAX_OUT_PNG, "PNG"}})
    if (!(made & bit)) LogWrite("%s: warning: can't convert data to %s file", dialog, kind);
  // SFF is the fallback for when none of the three formats could be made.
  if (!made) ctx->services.FaxSaveReceived(ctx->faxBuffer, base.c_str(), FAX_OUT_SFF, &pages);

  // 0 pages give "Faxempfang", 1 gives "Faxempfang (1 Seite)", 2 give "Faxempfang (2 Seiten)".
  std::string result = pages ? "Faxempfang (" + std::to_string(pages) + " Seite" + (pages >= 2 ? "n" : "") + ")"
                             : std::string("Faxempfang");
  const std::string pdf = base + ".pdf", tif = base + ".tif", png = base + ".png";
  const std::string record = std::string(name) + ".pdf";
  // A null contact list skips the rows and jobs, but the mail and print calls below still run.
  for (int i = 0; i < count && contacts; i++) {
    uint32_t row = NotifyLogEntry(ctx, i == 0 ? sortid : 0, &contacts[i], result.c_str(), record.c_str(), 0);
    NotifyJob(ctx, row, contacts[i].userid);
  }
  const bool noPdf = DlgConfigGetBool(ctx, "boolNoPDFMail"), noTif = DlgConfigGetBool(ctx, "boolNoTIFFMail"),
             noPng = DlgConfigGetBool(ctx, "boolNoPNGMail");
  // A format that is switched off or was not made leaves a null in its slot; the count passed on
  // stays 2.
  const char* attachments[] = {!noPdf && (made & FAX_OUT_PDF) ? pdf.c_str() : nullptr,
                               !noTif && (made & FAX_OUT_TIF) ? tif.c_str() : nullptr};
  const char* preview = !noPng && (made & FAX_OUT_PNG) ? png.c_str() : nullptr;
  const int kind = strcasecmp(ctx->ruleName, "ZUVABOX Ticket-Faxempfang") == 0 ? NOTIFY_TICKET_FAX : NOTIFY_FAX_RECEIVED;
  NotifyBuildMail(ctx, contacts, count, attachments, 2, preview, kind, pages);
  // Built from the configuration alone, unlike the attachments, which also depend on what was
  // made.
  const int mask = (noPdf ? 0 : FAX_OUT_PDF) | (noTif ? 0 : FAX_OUT_TIF) | (noPng ? 0 : FAX_OUT_PNG);
  NotifyPrintOrCopy(ctx, contacts, count, pdf.c_str(), mask);
}
