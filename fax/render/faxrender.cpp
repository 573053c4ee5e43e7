// faxrender.cpp - document types by content and the rendering worker.
#include "fax/render/faxrender.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// The converter child of the worker, killed when the worker's time is up.
volatile pid_t g_converter = -1;
char g_tempPath[ZUVA_MAX_PATH];

void OnWorkerAlarm(int) {
  if (g_converter > 0) kill(g_converter, SIGKILL);
  unlink(g_tempPath);
  _exit(1);
}

// Runs argv as a child and waits for it; true when it exited with 0.
bool RunConverter(const char* const* argv) {
  SysSpawnSpec spec;
  spec.argv = argv;
  pid_t pid;
  if (SysSpawn(spec, &pid) != 0) return false;
  g_converter = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  g_converter = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  return FAXRENDER_KIND_NONE;
}

int FaxRenderSendDocument(FaxRenderConnection* connection, const char* document,
                          const FaxRenderJob* job) {
  if (!connection || !document || !job || !job->recipient[0] || !job->scheduleNow)
    return FAXRENDER_FAILED;
  if (access(document, R_OK) != 0) return FAXRENDER_FAILED;
  FaxRenderKind kind = FaxRenderKindOf(connection, document);
  if (kind == FAXRENDER_KIND_NONE) return FAXRENDER_INVALID_DATA;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return FAXRENDER_FAILED;
  if (pid == 0) Work(kind, document, job->recipient);
  return FAXRENDER_OK;
}
