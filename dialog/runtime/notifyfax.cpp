// notifyfax.cpp - a fax job handed to the fax-to-mail gateway, and a
// received fax printed or copied into folders (see dlgruntime.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/dlgsql.h"
#include "fax/faxpipeline.h"
#include "net/dmtp_request.h"
#include "net/mail.h"
#include "platform/print/print.h"

namespace {

// A new empty file "<temp><prefix>XXXXXX<ext>"; "" when none can be made.
std::string TempFile(const char* prefix, const char* ext) {
  char folder[1024];
  if (!SysTempFolder(folder, sizeof folder)) return "";
  std::string path = std::string(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += std::string(prefix) + "XXXXXX" + ext;
  // mkstemps fills in the six X in front of the suffix and creates the file, which is why it needs
  // the suffix length. The empty file keeps the name taken; the caller has to unlink it.
  int fd = mkstemps(path.data(), static_cast<int>(strlen(ext)));
  if (fd < 0) return "";
  close(fd);
  return path;
}

// The gateway's address is built from the target: only a number may go
// there, never an address or a list of them.
bool IsDialString(const char* s) {
  // Null and empty are refused as well, so the part before the @ is never empty.
  if (!s || !*s) return false;
  for (const char* p = s; *p; p++)
    if (!((*p >= '0' && *p <= '9') || *p == '+' || *p == '*' || *p == '#')) return false;
  return true;
}

}  // namespace

// Returns 1 once the mail is queued, 0 otherwise. Target and settings are checked before the first
// temporary file is made; from then on each way out must unlink the files that exist by that
// point.
int NotifyFaxToMail(DialogContext* ctx, const char* userid, const char* target, const DmtpRequest* request) {
  const char* name = ctx->ruleName;
  if (!request) return 0;
  if (!IsDialString(target)) {
    LogWrite("%s: error: fax2mail target '%s' is not a number", name, target ? target : "");
    return 0;
  }
  char domain[256], from[256], subject[256], tsid[256];
  DlgConfigLocalGetString(ctx, domain, sizeof domain, userid, nullptr, "f2mDomain");
  DlgConfigLocalGetString(ctx, from, sizeof from, userid, nullptr, "f2mFrom");
  if (!domain[0]) {
    LogWrite("%s: error: receiving domain for fax2mail not set", name);
    return 0;
  }
  if (!from[0]) {
    LogWrite("%s: error: sender for fax2mail not set", name);
    return 0;
  }
  // The station id of the job wins; f2mTSID fills in only when the job has none.
  StrLCpy(tsid, request->tsid, sizeof tsid);
  if (!tsid[0]) DlgConfigLocalGetString(ctx, tsid, sizeof tsid, userid, nullptr, "f2mTSID");

  // The job's document as TIFF, then with the headline of sender and id.
  std::string converted = TempFile("faxTmp", ".tif");
  if (converted.empty()) {
    LogWrite("%s: error: can't create temporary tiff file", name);
    return 0;
  }
  // The converter takes the path without its extension, so the four characters of ".tif" come off:
  // "/tmp/faxTmpAb12Cd.tif" gives "/tmp/faxTmpAb12Cd". The result is read under the full name
  // again below.
  std::string base = converted.substr(0, converted.size() - 4);
  int pages = 0;
  int made = ctx->services.FaxConvertData(request->content, static_cast<int>(request->contentSize), base.c_str(),
                                          FAX_OUT_TIF, &pages);
  // The return value is a mask of the formats made, so only the TIFF bit counts here.
  if (!(made & FAX_OUT_TIF)) {
    LogWrite("%s: error: can't create temporary tiff file", name);
    unlink(converted.c_str());
    return 0;
  }
  std::string headed = TempFile("fax", ".tif");
  // An empty name skips the copy, so a missing file and a failed copy share the error branch
  // below.
  int copied = !headed.empty() && CopyTIFFWithHeadline(headed.c_str(), converted.c_str(), request->sourceName, tsid);
  unlink(converted.c_str());
  if (!copied) {
    LogWrite("%s: error: can't copy temporary tiff file", name);
    if (!headed.empty()) unlink(headed.c_str());
    return 0;
  }

  std::string to = std::string(target) + "@" + domain;
  DlgConfigLocalGetString(ctx, subject, sizeof subject, userid, nullptr, "f2mSubject");
  std::string title = subject[0] ? subject : std::string("Internet-Fax ") + request->sourceName + " " + request->tsid;
  auto& s = ctx->services;
  int result = 0;
  if (MailMessage* m = s.MailCreate(from, to.c_str(), title.c_str())) {
    int root = s.MailAddPart(m, 0, "multipart/mixed", nullptr, 0);
    // The chain stops at the first part that fails; the message is then freed without being
    // queued.
    bool built = root >= 0 &&
                 s.MailAddPart(m, root, "text/html; charset=ISO-8859-1", "Bilddaten im Anhang\r\n", 0) >= 0 &&
                 s.MailAddPart(m, root, "image/tiff", headed.c_str(), MAIL_PART_FILE | MAIL_PART_BINARY) >= 0;
    char spool[1024];
    result = built && s.MailQueue(m, spool, sizeof spool) ? 1 : 0;
    s.MailFree(m);
  }
  if (!result) LogWrite("%s: error: can't queue fax2mail message to %s", name, to.c_str());
  // Removed whether or not queueing worked, so MailQueue must be done with the file when it
  // returns.
  unlink(headed.c_str());
  return result;
}

// ------------------------------------------------------- print or copy

int NotifyPrinterExists(const char* name) {
  PrintDest* dest = PrintOpen(name);
  if (dest) {
    PrintClose(dest);
    return 0;
  }
  unsigned error = PrintLastError(nullptr);
  // ENOENT stands in when the print layer reports no error, because 0 would tell the caller that
  // the printer exists.
  return error ? static_cast<int>(error) : ENOENT;
}

// Copies the formats named in the mask, PDF before TIFF, and returns 0 or the first error number.
// A PDF already copied stays when the TIFF fails, and a mask with neither bit copies nothing and
// returns 0.
int NotifyCopyFaxFiles(const char* dialogName, const char* faxFile, const char* folder, int mask) {
  std::string base = faxFile;
  size_t dot = base.rfind('.');
  // Only a dot in the last path component starts an extension: "/in.box/fax1.tif" becomes
  // "/in.box/fax1", while "/in.box/fax1" stays whole.
  if (dot != std::string::npos && base.find('/', dot) == std::string::npos) base.resize(dot);
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  for (auto [bit, ext] : {std::pair{FAX_OUT_PDF, ".pdf"}, std::pair{FAX_OUT_TIF, ".tif"}}) {
    if (!(mask & bit)) continue;
    std::string from = base + ext;
    std::string to = dir + FileNamePart(from.c_str());
    size_t size = 0;
    char* data = FileRead(from.c_str(), &size);
    if (!data) return errno ? errno : ENOENT;
    // Never over a file that is there already.
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      if (!FileWriteAll(fd, data, size)) error = errno ? errno : EIO;
      // close can report a write error that came late; an error found earlier is kept.
      if (close(fd) != 0 && !error) error = errno;
      // Reached only if open created the file, so a partial copy is removed but never a file that
      // was there before.
      if (error) unlink(to.c_str());
    }
    free(data);
    if (error) return error;
    LogWrite("%s: file copied to '%s'", dialogName, to.c_str());
  }
  return 0;
}

// Sorts the entries by trial: what opens as a printer is collected, what is neither printer nor
// mail address is taken as a folder and copied to at once. Printing waits until all contacts are
// read, so that repeated printers can fall together.
void NotifyPrintOrCopy(DialogContext* ctx, const DlgContact* contacts, int count, const char* faxFile, int mask) {
  const char* name = ctx->ruleName;
  // One job per printer unless the profile asks for one per entry.
  const bool duplicates = ProfileGetYesNo("main", "print_duplicates") == 1;
  StrList printList;
  StrListInit(&printList, STR_OWNED, duplicates ? 0 : STR_UNIQUE | STR_NOCASE);
  for (int i = 0; i < count && contacts; i++) {
    for (const std::string& entry : dlg::ListEntries(contacts[i].email)) {
      // NotifyBuildMail picks its recipients with the same test, so an entry is served either
      // there or here, not twice.
      if (NotifyCheckMailAddress(entry.c_str())) continue;
      int printError = NotifyPrinterExists(entry.c_str());
      if (printError == 0) {
        StrListAdd(&printList, entry.c_str());
        continue;
      }
      int copyError = NotifyCopyFaxFiles(name, faxFile, entry.c_str(), mask);
      // Both codes are logged because the entry may have been meant as a printer or as a folder.
      if (copyError)
        LogWrite("%s: error: '%s': can't print (error #%u) or copy (error #%u)", name, entry.c_str(),
                 static_cast<unsigned>(printError), static_cast<unsigned>(copyError));
    }
  }
  for (int32_t k = 0; k < StrListCount(&printList); k++) {
    const char* printer = StrListGet(&printList, k);
    if (ctx->services.FaxPrintReceived(ctx->faxBuffer, printer, "Fax"))
      LogWrite("%s: print job created for %s", name, printer);
    else
      LogWrite("%s: print job failed for %s", name, printer);
  }
  StrListFree(&printList);
}
