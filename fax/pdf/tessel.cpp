// tessel.cpp - PDF pages rendered into a multi-page TIFF, with a bound on
// time and memory whatever the document.
//
// The rendering itself (poppler, libtiff, libdeflate) runs in the child
// program tesselrun beside this library: a document that renders for ever
// is stopped at the time budget ([tessel] maxSeconds, default 120) and one
// that crashes the renderer ends only the child, never the server, the fax
// module or the upload tool that called. The child writes into a temporary
// file beside the destination that this library opened, and the file is
// renamed into place only when the child succeeded within its budget, so a
// full disk, a crash or a stop leave no partial file. Its log lines are
// copied into this library's log. The pixels rendered at once are capped by
// [tessel] maxPixels (default and most 256 M pixels); a page over the cap
// is refused.
//
// One conversion runs at a time in a process, so the memory bound holds
// for the process; a caller waits behind another at most that one's budget.
#include "fax/pdf/tessel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/profile.h"
#include "fax/faxfile.h"

namespace {

std::mutex g_call;

// Stands for the library's entry point: at load, the log is named after
// this library (any address inside it identifies the module) and kept in
// the common log folder.
__attribute__((constructor)) void TesselAttach() {
  LogSetModule(reinterpret_cast<const void*>(&TesselAttach));
  LogSetMode(1);
}

// A limit from the profile; a missing or unusable value gives the default,
// which is written back so that the file shows the limit in force.
long long Limit(const char* key, long long fallback, long long most) {
  long long v = ProfileGetInt64("tessel", key);
  if (v <= 0 || v > most) {
    v = std::min(fallback, most);
    ProfileSetInt64("tessel", key, v);
  }
  return v;
}

// The renderer program, in the folder this library was loaded from.
std::string RendererPath() {
  Dl_info info{};
  std::string folder;
  if (dladdr(reinterpret_cast<const void*>(&TesselAttach), &info) && info.dli_fname && info.dli_fname[0] == '/') {
    folder = info.dli_fname;
    folder.erase(folder.rfind('/') + 1);
  } else {
    folder = SysProgramFolder();
  }
  return folder + "tesselrun";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Copies complete lines of the child's standard error into the log; the
// rest waits for more. A line longer than the buffer is logged in parts.
class LineRelay {
 public:
  // false at the end of the stream.
  bool Read(int fd) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      Flush();
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    size_t at;
    while ((at = pending_.find('\n')) != std::string::npos) {
      LogWrite("%s", pending_.substr(0, at).c_str());
      pending_.erase(0, at + 1);
    }
    if (pending_.size() > 4096) Flush();
    return true;
  }
  void Flush() {
    if (!pending_.empty()) LogWrite("%s", pending_.c_str());
    pending_.clear();
  }

 private:
  std::string pending_;
};

enum Outcome { kExited, kStopped, kFailed };

// Runs the renderer with out as its standard output, relays its log and
// waits for its end, at most until the deadline; past it the child is
// killed. *code is the child's exit code (-1 when it died of a signal).
Outcome RunRenderer(const char* const* argv, int out, std::chrono::steady_clock::time_point deadline,
                    int* code) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return kFailed;
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  SysSpawnSpec spec;
  spec.argv = argv;
  spec.in = SYS_SPAWN_NULL;
  spec.out = out;
  spec.err = writeEnd.get();
  pid_t pid = -1;
  if (int rc = SysSpawn(spec, &pid); rc != 0) {
    LogWrite("error: can't start %s (%d)", argv[0], rc);
    return kFailed;
  }
  writeEnd.Reset();
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  LineRelay relay;
  bool open = true, stopped = false;
  // The pidfd tells the child's end (and covers a stream it left open);
  // without one the stream's end stands for it.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    struct pollfd set[2];
    nfds_t count = 0;
    int streamAt = -1, endAt = -1;
    if (open) {
      streamAt = static_cast<int>(count);
      set[count++] = {readEnd.get(), POLLIN, 0};
    }
    if (pidfd.get() >= 0) {
      endAt = static_cast<int>(count);
      set[count++] = {pidfd.get(), POLLIN, 0};
    }
    if (count == 0) break;
    const int n = poll(set, count, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (streamAt >= 0 && set[streamAt].revents) open = relay.Read(readEnd.get());
    if (endAt >= 0 && set[endAt].revents) break;
  }
  // Whatever the child wrote before it ended.
  if (!stopped)
    while (open && relay.Read(readEnd.get())) {
    }
  relay.Flush();
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // An end nobody could see (the child reaped elsewhere) is no success.
  *code = got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return stopped ? kStopped : kExited;
}

int Convert(const char* tiffPath, const char* pdfPath, int dpi) {
  LogWrite("convert: %s", pdfPath);
  LogWrite("to: %s", tiffPath);
  LogWrite("resolution: %d dpi", dpi);
  const int r = dpi < 200 ? 200 : dpi > 1200 ? 1200 : dpi;
  const long long seconds = Limit("maxSeconds", 120, 24 * 3600);
  const long long pixels = Limit("maxPixels", static_cast<long long>(TESSEL_MAX_PIXELS),
                                 static_cast<long long>(TESSEL_MAX_PIXELS));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string program = RendererPath();
  const std::string rText = std::to_string(r), pixelText = std::to_string(pixels);

  FaxOutFile file;
  const bool opened = file.Open(tiffPath);
  // A document that cannot be read is reported before an output that cannot
  // be created, as the renderer checks them in that order.
  const char* argv[] = {program.c_str(), pdfPath, rText.c_str(), pixelText.c_str(), opened ? nullptr : "check",
                        nullptr};
  int code = 0;
  const Outcome outcome = RunRenderer(argv, opened ? file.Fd() : SYS_SPAWN_NULL, deadline, &code);
  if (outcome == kStopped) {
    LogWrite("error: conversion stopped after %lld seconds", seconds);
    LogWrite("error reading PDF file");
    return 1;
  }
  if (outcome == kFailed) {
    LogWrite("error reading PDF file");
    return 1;
  }
  if (!opened) {
    if (code == 1) return 1;
    LogWrite("error opening TIFF file");
    return 2;
  }
  if (code == 2) return 2;  // logged by the renderer; the file goes
  if (code != 0) {
    // 1 is logged by the renderer; a crash is not.
    if (code != 1) LogWrite("error reading PDF file");
    return 1;
  }
  if (!file.Commit()) {
    LogWrite("error writing TIFF file");
    return 2;
  }
  return 0;
}

}  // namespace

ZUVA_EXPORT int tessel(const char* tiffPath, const char* pdfPath, int dpi) {
  if (!pdfPath || !tiffPath) return -1;
  // One conversion at a time, so that the pixel cap bounds the process.
  std::lock_guard<std::mutex> lock(g_call);
  try {
    return Convert(tiffPath, pdfPath, dpi);
  } catch (...) {
    // Nothing is thrown across the library boundary.
    LogWrite("error reading PDF file");
    return 1;
  }
}

ZUVA_EXPORT int PdfGrayValue(unsigned int colour) {
  unsigned r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  return static_cast<int>((6 * g + 3 * r + b) / 10);
}
