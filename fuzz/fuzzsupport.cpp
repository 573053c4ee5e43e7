// fuzzsupport.cpp - the private root folder and checks of the fuzz targets.
#include "fuzz/fuzzsupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/log.h"

namespace {

// Set once under FuzzRoot's call_once and not changed afterwards, so callers can keep the
// reference it returns.
std::string g_root;

// Returns 0 even when remove fails, since any other value would end the nftw walk early.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveRoot() {
  // FTW_DEPTH visits a folder's contents before the folder, which remove needs empty; FTW_PHYS
  // keeps the walk from following symbolic links out of the root.
  if (!g_root.empty()) nftw(g_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& FuzzRoot() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zuvafuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) {
      perror("fuzz: mkdtemp");
      abort();
    }
    g_root = pattern;
    // Exported before the slash is appended: ZUVA_ROOT has no trailing slash, the returned string
    // does.
    setenv("ZUVA_ROOT", g_root.c_str(), 1);
    setenv("TZ", "Europe/Berlin", 1);
    g_root += "/";
    atexit(RemoveRoot);
    LogSetMode(LOG_MODE_OFF);
  });
  return g_root;
}

void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) FuzzFail(__FILE__, __LINE__, path.c_str());
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) FuzzFail(__FILE__, __LINE__, path.c_str());
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void FuzzFail(const char* file, int line, const char* what) {
  fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  fflush(stderr);
  // abort runs no atexit handlers, so the root folder stays behind after a failed check.
  abort();
}

FuzzConnection::FuzzConnection(const uint8_t* data, size_t size) {
  int pair[2];
  FuzzCheck(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  fd = pair[0];
  peer = pair[1];
  // Nothing reads until the constructor returns, so a blocking send would hang on a full buffer;
  // non-blocking, it fails and ends the loop.
  for (int f : pair) fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
  int big = 1 << 20;
  setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);
}

FuzzConnection::~FuzzConnection() {
  close(fd);
  close(peer);
}
