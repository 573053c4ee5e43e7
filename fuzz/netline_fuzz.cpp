// netline_fuzz.cpp - the line readers of the socket layer on a byte stream.
//
// Every protocol of the server reads its peer through these readers, so
// they are driven here with arbitrary bytes over a socket pair: the first
// byte picks the buffer size and the order of the readers, the rest is
// what the peer sends before it closes. Each result is checked against the
// stream itself: a line is exactly the bytes up to the first CR LF, a line
// that does not fit takes exactly size - 1 bytes, and no reader takes a byte
// beyond what it returns.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/fuzzsupport.h"
#include "net/socket.h"

namespace {

constexpr int kTimeoutMs = 5000;

struct Pair {
  int fd[2] = {-1, -1};
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Position just behind the first CR LF at or after from, npos when none.
size_t LineEnd(std::string_view s, size_t from) {
  size_t p = s.find("\r\n", from);
  return p == std::string_view::npos ? p : p + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRoot();
  if (size == 0) return 0;
  const int mode = data[0];
  Pair pair;
  FuzzCheck(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fd) == 0);
  for (int f : pair.fd) fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
  // What fits into the socket's buffer is the stream; the peer then closes.
  size_t sent = 0;
  while (sent < size - 1) {
    ssize_t n = send(pair.fd[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair.fd[1], SHUT_WR);
  std::string_view stream(reinterpret_cast<const char*>(data + 1), sent);

  const int bufSize = 2 + (mode & 31);  // 2..33: lines that fit and lines that do not
  const int kinds = mode >> 5;          // bits pick the reader of each step
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(bufSize)));
  FuzzCheck(buf != nullptr);
  size_t off = 0;
  for (int step = 0;; ++step) {
    const int kind = (kinds >> (step % 3)) & 1 ? (step % 2 ? 2 : 1) : 0;
    const size_t end = LineEnd(stream, off);
    if (kind == 2) {
      // an exact count, as after a length prefix
      const int want = 1 + (step & 3);
      char exact[4];
      int r = NetRecvExact(pair.fd[0], nullptr, exact, want, kTimeoutMs);
      if (stream.size() - off < static_cast<size_t>(want)) {
        FuzzCheck(r == -1);
        break;
      }
      FuzzCheck(r == want && memcmp(exact, stream.data() + off, static_cast<size_t>(want)) == 0);
      off += static_cast<size_t>(want);
    } else if (kind == 1) {
      char* line = nullptr;
      int r = NetRecvLongLine(pair.fd[0], nullptr, &line, kTimeoutMs);
      if (end == std::string_view::npos) {
        FuzzCheck(r == -1 && line == nullptr);
        break;
      }
      FuzzCheck(r >= 0 && line != nullptr);
      FuzzCheck(static_cast<size_t>(r) + 2 == end - off);
      FuzzCheck(memcmp(line, stream.data() + off, static_cast<size_t>(r)) == 0 && line[r] == 0);
      free(line);
      off = end;
    } else {
      int r = NetRecvLine(pair.fd[0], nullptr, buf, bufSize, kTimeoutMs);
      FuzzCheck(r >= -3 && r != -2);
      if (r == -1) {
        // closed before a whole line: nothing of a line was left to take
        // that fitted into the buffer
        FuzzCheck(end == std::string_view::npos);
        break;
      }
      if (r == -3) {
        // The reader took size - 1 bytes without meeting a line end before
        // its last byte: a line of size - 3 characters with its CR LF is
        // taken whole this way, and the next read starts clean behind it.
        const size_t taken = static_cast<size_t>(bufSize - 1);
        FuzzCheck(stream.size() - off >= taken);
        FuzzCheck(end == std::string_view::npos || end - off >= taken);
        off += taken;
        continue;
      }
      FuzzCheck(end != std::string_view::npos && static_cast<size_t>(r) + 2 == end - off);
      FuzzCheck(r <= bufSize - 4);  // the longest line that fits
      FuzzCheck(memcmp(buf, stream.data() + off, static_cast<size_t>(r)) == 0 && buf[r] == 0);
      off = end;
    }
  }
  free(buf);
  return 0;
}
