// kelvo - CGI tool: an uploaded document of any printable type becomes the
// fax files beside `dest` (SFF, PDF, TIFF and the PNG preview). The
// renderer writes the TIFF at `dest` (a ".tif" or ".tiff" name); the tool
// waits for its worker, converts the TIFF and answers with a redirect to
// `redir` when that is a path of this server, else with a page. A worker
// that fails is answered at once; only one still at work when the wait is
// up gets the time-out's message. Texts are Latin-1, lines end with a bare
// line feed.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/strings.h"
#include "fax/faxpipeline.h"
#include "fax/render/faxrender.h"
#include "tools/cgiapps/cgitool.h"

namespace {

constexpr int kWaitSeconds = 60;
constexpr size_t kQueryMax = 259;

const char kNoFile[] = "Systemfehler: Parameter 'file' fehlt";
const char kNoDest[] = "Systemfehler: Parameter 'dest' fehlt";
const char kBackLink[] = "<a href='javascript:history.back();'>Zur\xFC" "ck</a>\n";

void ToolFaxErrorPage(const char* message) {
  printf("status: 500 Internal Server Error\ncontent-type: text/html\n\n<center>\n<h4>%s</h4>\n%s</center>\n",
         message, kBackLink);
}

// A value for the location line without control characters, so that a
// request cannot add header lines of its own.
std::string HeaderSafe(const char* text, size_t max) {
  std::string out;
  for (const char* p = text; p && *p && out.size() < max; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  }
  return out;
}

std::string WithExtension(const std::string& path, const char* extension) {
  char buffer[ZUVA_MAX_PATH];
  snprintf(buffer, sizeof buffer, "%s", path.c_str());
  StrSetExtension(buffer, sizeof buffer, extension);
  return buffer;
}

// The fax forms of the TIFF at dest; the written mask. They are written at
// a fresh name beside dest and renamed into place one by one.
int ConvertBeside(const std::string& dest, const uint8_t* sff, size_t length) {
  std::string base = CgiTempBeside(dest);
  if (base.empty()) return 0;
  int written = FaxConvertData(sff, static_cast<int>(length), base.c_str(), 15, nullptr);
  int placed = 0;
  static const struct {
    int bit;
    const char* extension;
  } kOutputs[] = {{FAX_OUT_SFF, ".sff"}, {FAX_OUT_PDF, ".pdf"}, {FAX_OUT_TIF, ".tif"}, {FAX_OUT_PNG, ".png"}};
  for (const auto& o : kOutputs) {
    std::string temp = WithExtension(base, o.extension);
    if ((written & o.bit) && CgiReplace(temp, WithExtension(dest, o.extension))) placed |= o.bit;
    else unlink(temp.c_str());
  }
  unlink(base.c_str());
  return placed;
}

bool FreshFile(const std::string& path, time_t start) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_mtime >= start - 2;
}

}  // namespace

// The send step: the document handed to the renderer with the recipient
// as the path to write. 1 when handed on, the renderer's worker in *worker;
// else 0 with the message.
int ToolFaxPrintDocument(const char* recipient, const char* document, const char** message,
                         pid_t* worker);
int ToolFaxPrintDocument(const char* recipient, const char* document, const char** message,
                         pid_t* worker) {
  FaxRenderConnection* connection = FaxRenderConnect();
  if (!connection) {
    *message = "Verbindung zu Faxdienst fehlgeschlagen";
    return 0;
  }
  FaxRenderJob job;
  if (!FaxRenderGetJobDefaults(connection, &job)) {
    FaxRenderClose(connection);
    *message = "Faxparameterabfrage fehlgeschlagen";
    return 0;
  }
  StrLCpy(job.recipient, recipient, sizeof job.recipient);
  job.scheduleNow = 1;
  int rc = FaxRenderSendDocument(connection, document, &job, worker);
  FaxRenderClose(connection);
  if (rc == FAXRENDER_OK) return 1;
  *message = rc == FAXRENDER_INVALID_DATA
                 ? "Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist kein "
                   "geeignetes Programm installiert"
                 : "Faxumwandlung fehlgeschlagen";
  return 0;
}

int main() {
  CgiDrainInput();
  std::string file, dest;
  const char* message = nullptr;
  // paths outside the spool folders are treated as not given
  if (!CgiConfineSource(CgiParam("file"), &file)) message = kNoFile;
  else if (!CgiConfineDest(CgiParam("dest"), {".tif", ".tiff"}, &dest)) message = kNoDest;
  const time_t start = time(nullptr);
  pid_t worker = -1;
  if (!message && ToolFaxPrintDocument(dest.c_str(), file.c_str(), &message, &worker)) {
    switch (FaxRenderWait(worker, kWaitSeconds * 1000)) {
      case FAXRENDER_WORKER_DONE:
        if (FreshFile(dest, start)) break;
        [[fallthrough]];
      case FAXRENDER_WORKER_FAILED:
        message = "Faxumwandlung fehlgeschlagen";
        break;
      default:  // still at work, or out of its time just now
        message = "Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten";
        break;
    }
  }
  int pages = 0;
  if (!message) {
    size_t length = 0;
    uint8_t* sff = FaxTiffFileToSff(dest.c_str(), &length, &pages);
    if (!sff) {
      message = "Faxumwandlung fehlgeschlagen: TIFF-Lesefehler";
    } else {
      int written = ConvertBeside(dest, sff, length);
      free(sff);
      static const struct {
        int bit;
        const char* message;
      } kFirstMissing[] = {
          {FAX_OUT_SFF, "Faxumwandlung fehlgeschlagen: SFF-Schreibfehler"},
          {FAX_OUT_PDF, "Faxumwandlung fehlgeschlagen: PDF-Schreibfehler"},
          {FAX_OUT_PNG, "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler"},
          {FAX_OUT_TIF, "Faxumwandlung fehlgeschlagen: TIFF-Schreibfehler"},
      };
      for (const auto& m : kFirstMissing) {
        if (!(written & m.bit)) {
          message = m.message;
          break;
        }
      }
    }
  }
  // Only a path of this server is followed, else a link to the tool would
  // send its visitor anywhere; a browser reads "//" and "/" with a
  // backslash as the start of another host's address. Checked after the
  // control characters are gone, which a browser drops as well.
  const std::string redir = HeaderSafe(CgiParam("redir"), ZUVA_MAX_PATH);
  const bool local = redir[0] == '/' && redir[1] != '/' && redir[1] != '\\';
  if (message) {
    ToolFaxErrorPage(message);
  } else if (local) {
    printf("status: 302 Found\nlocation: %s?%s&pages=%d\n\n", redir.c_str(),
           HeaderSafe(CgiParam("query_string"), kQueryMax).c_str(), pages);
  } else {
    printf("status: 200 OK\ncontent-type: text/html\n\n<center>\n<h4>Upload erfolgreich</h4>\n%s</center>\n",
           kBackLink);
  }
  fflush(stdout);
  return 0;
}
