// eventlog.cpp - syslog datagrams to the local socket (see eventlog.h).
#include "platform/eventlog/eventlog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// Formats an event as a syslog line and sends it as one datagram over a Unix socket opened for
// that event alone. The only shared state is the socket path, which this lock guards; a send
// copies it under the lock and does its socket work outside.
std::mutex g_lock;
std::string g_path = "/dev/log";

}  // namespace

void EventLogSetSocketPath(const char* path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_path = path && *path ? path : "/dev/log";
}

// Cuts text that does not fit: with size 10 and a line of 50 characters, 9 are kept and 9 is
// returned. The zero at the end is not counted.
size_t EventLogFormatDatagram(char* out, size_t size, int priority, const char* ident,
                              const char* text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!out || !size) return 0;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  int n = snprintf(out, size, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %s", priority, kMonths[tm.tm_mon],
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ident ? ident : "",
                   static_cast<int>(getpid()), text ? text : "");
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

int EventLogSend(int priority, const char* ident, const char* text, EventLogStage* failedStage) {
  EventLogStage dummy;
  // Lets the code below set the stage even when the caller passed null.
  EventLogStage& stage = failedStage ? *failedStage : dummy;
  stage = EVENTLOG_STAGE_NONE;
  char datagram[2048];
  size_t len = EventLogFormatDatagram(datagram, sizeof datagram, priority, ident, text);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Equal length is refused too, as the ending zero needs a byte.
    if (g_path.size() >= sizeof addr.sun_path) {
      stage = EVENTLOG_STAGE_OPEN;
      errno = ENAMETOOLONG;
      return 0;
    }
    memcpy(addr.sun_path, g_path.c_str(), g_path.size() + 1);
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    stage = EVENTLOG_STAGE_OPEN;
    return 0;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the cause is saved first.
    int e = errno;
    close(fd);
    stage = EVENTLOG_STAGE_OPEN;
    errno = e;
    return 0;
  }
  ssize_t sent;
  // MSG_NOSIGNAL turns a SIGPIPE into an error; an interrupted send is repeated.
  while ((sent = send(fd, datagram, len, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  int e = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(len)) {
    stage = EVENTLOG_STAGE_SEND;
    errno = sent < 0 ? e : EMSGSIZE;
    return 0;
  }
  return 1;
}
