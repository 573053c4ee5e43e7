// faxrender.cpp - document types by content and the rendering worker.
#include "fax/render/faxrender.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <magic.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "common/process.h"
#include "fax/bmppage.h"
#include "fax/pngpages.h"
#include "fax/tiffpages.h"

struct FaxRenderConnection {
  magic_t magic;
};

namespace {

constexpr const char* kGhostscript = "/usr/bin/gs";
constexpr const char* kCupsFilter = "/usr/sbin/cupsfilter";

// The worker's temporary files, removed when its time is up, and its
// running converter.
char g_tempPath[ZUVA_MAX_PATH];
char g_pdfPath[ZUVA_MAX_PATH];
volatile pid_t g_converter = -1;
volatile sig_atomic_t g_ownGroup = 0;

void OnWorkerAlarm(int) {
  unlink(g_tempPath);
  if (g_pdfPath[0]) unlink(g_pdfPath);
  // A worker that leads its group ends it whole: the converters' own
  // children (cupsfilter runs a chain of filters) go too. Without its own
  // group it must not hit the caller's. Either way the worker itself ends
  // by SIGKILL, which is how FaxRenderWait tells a time-out.
  if (g_ownGroup) kill(0, SIGKILL);
  if (g_converter > 0) kill(g_converter, SIGKILL);
  kill(getpid(), SIGKILL);
  _exit(1);
}

// Runs argv as a child with its standard output to out (or /dev/null) and
// waits for it; true when it exited with 0.
bool RunConverter(const char* const* argv, int out = SYS_SPAWN_NULL) {
  SysSpawnSpec spec;
  spec.argv = argv;
  spec.in = SYS_SPAWN_NULL;
  spec.out = out;
  spec.err = SYS_SPAWN_NULL;
  pid_t pid;
  if (SysSpawn(spec, &pid) != 0) return false;
  g_converter = pid;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  g_converter = -1;
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// cupsfilter reads a name that begins with '-' as an option.
std::string FilterOperand(const char* document) {
  return document[0] == '/' ? std::string(document) : std::string("./") + document;
}

// Whether the CUPS filter chain has a way from the document's type (as
// CUPS types it) to PDF; asks without converting anything.
bool FilterTakes(const char* document) {
  const std::string operand = FilterOperand(document);
  const char* argv[] = {kCupsFilter, "--list-filters", "-m", "application/pdf", operand.c_str(), nullptr};
  return access(kCupsFilter, X_OK) == 0 && RunConverter(argv);
}

bool RenderPdf(const char* document, const char* tiff) {
  using TesselFn = int (*)(const char*, const char*, int);
  // only the library of the program folder is ours
  std::string path = std::string(SysProgramFolder()) + "libtessel.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto tessel = reinterpret_cast<TesselFn>(dlsym(lib, "tessel"));
  return tessel && tessel(tiff, document, 200) == 0;
}

// The CUPS filter chain writes a PDF to a fresh file beside the TIFF, which
// then renders as any PDF. A4, the fax page's size, where the filter takes
// a page size.
bool RenderFiltered(const char* document, const char* tiff) {
  std::string pattern = std::string(tiff) + ".pdf.XXXXXX";
  if (pattern.size() >= sizeof g_pdfPath) return false;
  memcpy(g_pdfPath, pattern.c_str(), pattern.size() + 1);
  int fd = mkstemp(g_pdfPath);
  if (fd < 0) {
    g_pdfPath[0] = '\0';
    return false;
  }
  const std::string operand = FilterOperand(document);
  const char* argv[] = {kCupsFilter, "-m", "application/pdf", "-o", "media=A4", operand.c_str(), nullptr};
  bool ok = RunConverter(argv, fd);
  close(fd);
  ok = ok && RenderPdf(g_pdfPath, tiff);
  unlink(g_pdfPath);
  g_pdfPath[0] = '\0';
  return ok;
}

bool RenderPostScript(const char* document, const char* tiff) {
  std::string out = std::string("-sOutputFile=") + tiff;
  const char* argv[] = {kGhostscript, "-q",      "-dSAFER",  "-dBATCH",        "-dNOPAUSE",
                        "-sDEVICE=tiffg4", "-r204x196", out.c_str(), "-f", document, nullptr};
  return RunConverter(argv);
}

bool SavePages(BmpPage* pages, int count, const char* tiff) {
  if (count <= 0) return false;
  bool ok = TiffSavePages(tiff, pages, count) != 0;
  for (int i = 0; i < count; ++i) BmpFree(&pages[i]);
  free(pages);
  return ok;
}

bool RenderTiff(const char* document, const char* tiff) {
  BmpPage* pages = nullptr;
  return SavePages(pages, TiffReadPages(&pages, document), tiff);
}

bool RenderPng(const char* document, const char* tiff) {
  BmpPage* page = nullptr;
  return SavePages(page, ImgLoadFile(&page, document) == 1 ? 1 : 0, tiff);
}

// The worker's body: renders into a fresh file beside the recipient path
// and renames it over that path. Never returns.
[[noreturn]] void Work(FaxRenderKind kind, const char* document, const char* recipient) {
  g_ownGroup = setpgid(0, 0) == 0;
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    // the caller's standard output may be a CGI pipe that must see its end
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  std::string temp = std::string(recipient) + ".XXXXXX";
  if (temp.size() >= sizeof g_tempPath) _exit(1);
  memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
  int fd = mkstemp(g_tempPath);
  if (fd < 0) _exit(1);
  close(fd);
  signal(SIGALRM, OnWorkerAlarm);
  alarm(FAXRENDER_WORKER_SECONDS);
  bool ok = false;
  switch (kind) {
    case FAXRENDER_KIND_PDF: ok = RenderPdf(document, g_tempPath); break;
    case FAXRENDER_KIND_POSTSCRIPT: ok = RenderPostScript(document, g_tempPath); break;
    case FAXRENDER_KIND_TIFF: ok = RenderTiff(document, g_tempPath); break;
    case FAXRENDER_KIND_PNG: ok = RenderPng(document, g_tempPath); break;
    case FAXRENDER_KIND_FILTER: ok = RenderFiltered(document, g_tempPath); break;
    case FAXRENDER_KIND_NONE: break;
  }
  alarm(0);
  if (!ok || rename(g_tempPath, recipient) != 0) {
    unlink(g_tempPath);
    _exit(1);
  }
  _exit(0);
}

}  // namespace

FaxRenderConnection* FaxRenderConnect() {
  magic_t magic = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  if (!magic) return nullptr;
  if (magic_load(magic, nullptr) != 0) {
    magic_close(magic);
    return nullptr;
  }
  return new FaxRenderConnection{magic};
}

void FaxRenderClose(FaxRenderConnection* connection) {
  if (!connection) return;
  magic_close(connection->magic);
  delete connection;
}

int FaxRenderGetJobDefaults(FaxRenderConnection* connection, FaxRenderJob* job) {
  if (!connection || !job) return 0;
  job->recipient[0] = '\0';
  job->scheduleNow = 1;
  return 1;
}

FaxRenderKind FaxRenderKindOf(FaxRenderConnection* connection, const char* document) {
  if (!connection || !document) return FAXRENDER_KIND_NONE;
  const char* type = magic_file(connection->magic, document);
  if (!type) return FAXRENDER_KIND_NONE;
  static const struct {
    const char* mime;
    FaxRenderKind kind;
  } kKinds[] = {
      {"application/pdf", FAXRENDER_KIND_PDF},
      {"application/postscript", FAXRENDER_KIND_POSTSCRIPT},
      {"image/tiff", FAXRENDER_KIND_TIFF},
      {"image/png", FAXRENDER_KIND_PNG},
  };
  for (const auto& k : kKinds)
    if (strcmp(type, k.mime) == 0) return k.kind;
  return FilterTakes(document) ? FAXRENDER_KIND_FILTER : FAXRENDER_KIND_NONE;
}

int FaxRenderSendDocument(FaxRenderConnection* connection, const char* document,
                          const FaxRenderJob* job, pid_t* worker) {
  if (!connection || !document || !job || !job->recipient[0] || !job->scheduleNow)
    return FAXRENDER_FAILED;
  if (access(document, R_OK) != 0) return FAXRENDER_FAILED;
  FaxRenderKind kind = FaxRenderKindOf(connection, document);
  if (kind == FAXRENDER_KIND_NONE) return FAXRENDER_INVALID_DATA;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return FAXRENDER_FAILED;
  if (pid == 0) Work(kind, document, job->recipient);
  if (worker) *worker = pid;
  return FAXRENDER_OK;
}

int FaxRenderWait(pid_t worker, int milliseconds) {
  if (worker <= 0) return FAXRENDER_WORKER_FAILED;
  if (milliseconds < 0) milliseconds = 0;
  int status = 0;
  pid_t got;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (poll(&p, 1, milliseconds) < 0 && errno == EINTR) {
    }
    close(pidfd);
    while ((got = waitpid(worker, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
  } else {
    // a kernel without pidfds: looked at ten times a second
    for (int waited = 0;; waited += 100) {
      while ((got = waitpid(worker, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (got != 0 || waited >= milliseconds) break;
      usleep(100 * 1000);
    }
  }
  if (got == 0) return FAXRENDER_WORKER_RUNNING;
  if (got < 0) return FAXRENDER_WORKER_FAILED;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return FAXRENDER_WORKER_TIMED_OUT;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FAXRENDER_WORKER_DONE : FAXRENDER_WORKER_FAILED;
}
