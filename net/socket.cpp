// socket.cpp - the socket layer: see socket.h for the contract.
//
// Waiting is done with poll, never by sleeping in a loop: a reader or writer
// that finds its socket not ready waits on it for the rest of its time
// limit, so results are the same as with a polling back-off, only sooner.
// Lines are found with MSG_PEEK (SSL_peek under TLS) and then taken off the
// socket exactly up to their LF, so no byte of the next line or of a TLS
// handshake that follows is ever consumed.
#include "net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/thread.h"
#include "net/hosts.h"

namespace {

// The clock is monotonic on purpose: it does not jump when the system time is set, as the SNTP
// client does with its clock step. A deadline built on the wall clock would expire at once or far
// too late after such a step.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before the multiplication, so the product cannot overflow where tv_sec is a
  // 32-bit type.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Deadline of a time limit in ms counted from now; 0 means none.
int64_t DeadlineOf(int timeoutMs) { return timeoutMs > 0 ? NowMs() + timeoutMs : 0; }

// Milliseconds left until the deadline for poll: -1 without one.
int PollLeft(int64_t deadline) {
  // Zero is the mark for no limit throughout this layer, and poll waits without end on a negative
  // timeout.
  if (deadline == 0) return -1;
  int64_t left = deadline - NowMs();
  // A passed deadline gives 0, which makes poll look once without waiting. A time left above the
  // largest int is cut to that value, because poll takes an int.
  return left > 0 ? static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left) : 0;
}

bool DeadlinePassed(int64_t deadline) { return deadline != 0 && NowMs() >= deadline; }

// Waits until the socket is ready for `events` or the deadline passes:
// 1 ready (errors and hang-ups count as ready: the next call reports them),
// 0 time out, -1 error.
int WaitFd(int fd, short events, int64_t deadline) {
  // The time left is worked out anew on each round, so a signal that interrupts poll neither ends
  // the wait nor stretches it beyond the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, PollLeft(deadline));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Atomic because NetSetTimeLimits may change the limits while other threads connect or send. A
// wait that is already running keeps the deadline it computed from the older value.
std::atomic<int> g_connectLimitMs{20000};
std::atomic<int> g_sendLimitMs{60000};

// One step of stream I/O. Results beside counts and 0 (closed):
enum : int { kErr = -2, kWantRead = -10, kWantWrite = -11 };

// Must follow the failed call directly and on the same thread, since SSL_get_error looks at the
// session's state and at the thread's error queue. Only the peer's orderly close becomes 0;
// protocol and system errors alike become kErr.
int TlsResult(SSL* tls, int r) {
  switch (SSL_get_error(tls, r)) {
    case SSL_ERROR_WANT_READ: return kWantRead;
    case SSL_ERROR_WANT_WRITE: return kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: return kErr;
  }
}

// One attempt that never waits: a byte count, 0 when the peer closed, or one of the codes above.
// With peek set the bytes stay queued, so a later call sees them again.
int StreamRecv(int fd, SSL* tls, void* buf, int n, bool peek) {
  if (tls) {
    // SSL_get_error also reads this thread's error queue. An entry left there by an earlier
    // OpenSSL call would make a harmless "want read" look like a failure.
    ERR_clear_error();
    int r = peek ? SSL_peek(tls, buf, n) : SSL_read(tls, buf, n);
    return r > 0 ? r : TlsResult(tls, r);
  }
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the socket is in, so the time
    // limits hold for descriptors opened elsewhere too.
    ssize_t r = recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWantRead : kErr;
  }
}

// The sending twin of StreamRecv. It may take fewer than n bytes, so a caller that needs them all
// has to loop, as SendAllLimited does.
int StreamSend(int fd, SSL* tls, const void* data, int n) {
  if (tls) {
    ERR_clear_error();
    int r = SSL_write(tls, data, n);
    return r > 0 ? r : TlsResult(tls, r);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into the error EPIPE. SSL_write above
    // cannot pass that flag, which is why NetInit also ignores SIGPIPE.
    ssize_t r = send(fd, data, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWantWrite : kErr;
  }
}

// Waits for what a stream step asked for; returns 1 to retry, -4 when the
// deadline passed, -2 on error.
int WaitStream(int fd, int want, int64_t deadline) {
  // The direction comes from the code and not from the operation in progress: a TLS read may have
  // to write first, and a TLS write may have to read.
  int r = WaitFd(fd, want == kWantWrite ? POLLOUT : POLLIN, deadline);
  return r > 0 ? 1 : r == 0 ? -4 : -2;
}

// Takes exactly n bytes that a peek has shown to be there.
int Consume(int fd, SSL* tls, char* buf, int n) {
  int done = 0;
  while (done < n) {
    int r = StreamRecv(fd, tls, buf + done, n - done, false);
    if (r > 0) {
      done += r;
    } else if (r == kWantRead || r == kWantWrite) {
      // Waits without a deadline, since the caller has just seen these bytes in a peek and they
      // are already queued.
      if (WaitStream(fd, r, 0) < 0) return -2;
    } else {
      return r == 0 ? -1 : -2;
    }
  }
  return n;
}

// Reads one CR LF line into buf, taking at most `limit` bytes: the line
// length with CR LF, -3 when `limit` bytes hold no line end, else -1/-2/-4.
// grow (when given) is asked for more room before buf is full.
template <typename Grow>
int ReadLine(int fd, SSL* tls, char*& buf, int& cap, int limit, int timeoutMs, Grow grow) {
  if (fd < 0) return -2;
  int64_t deadline = DeadlineOf(timeoutMs);
  int stored = 0;
  for (;;) {
    if (DeadlinePassed(deadline)) return -4;
    // Without this check a full buffer would leave a room of 0, and the read of nothing that
    // follows would pass for a closed connection.
    if (stored == cap && !grow(stored)) return -2;
    int room = (cap < limit ? cap : limit) - stored;
    int r = StreamRecv(fd, tls, buf + stored, room, true);
    if (r == kWantRead || r == kWantWrite) {
      int w = WaitStream(fd, r, deadline);
      if (w < 0) return w;
      continue;
    }
    if (r < 0) return -2;
    if (r == 0) return -1;
    int take = r;
    bool line = false;
    for (int i = 0; i < r; ++i) {
      int pos = stored + i;
      // Tested before the line end, so an LF that is byte number `limit` no longer counts. With a
      // limit of 9 the longest line accepted has 8 bytes including CR LF; nine bytes are taken and
      // -3 is returned.
      if (pos + 1 == limit) {
        take = i + 1;
        break;
      }
      // Looks back into buf and not just into the new bytes, so a CR LF split over two arrivals is
      // found. After "QUIT\r" five bytes are stored; the "\n" that follows is at pos 5, sees the
      // CR at 4 and ends a line of 6 bytes. An LF without CR is ordinary data.
      if (buf[pos] == '\n' && pos > 0 && buf[pos - 1] == '\r') {
        take = i + 1;
        line = true;
        break;
      }
    }
    // Bytes without a line end are taken as well. Left in the socket they would keep it readable,
    // and the next round would peek at the same bytes again instead of waiting for new ones.
    int c = Consume(fd, tls, buf + stored, take);
    if (c < 0) return c;
    stored += take;
    if (line) return stored;
    if (stored == limit) return -3;
  }
}

// Sends all bytes, waiting while the socket takes nothing; gives up with
// -2 (errno ETIMEDOUT) when nothing could be sent for the send limit.
int SendAllLimited(int fd, SSL* tls, const char* data, int length) {
  if (fd < 0) return -2;
  int sent = 0;
  int64_t deadline = DeadlineOf(g_sendLimitMs.load());
  while (sent < length) {
    // After a want code the loop repeats the call with the same pointer and length, because sent
    // has not moved. OpenSSL by default demands exactly that when SSL_write is retried.
    int r = StreamSend(fd, tls, data + sent, length - sent);
    if (r > 0) {
      sent += r;
      // Each bit of progress starts the limit again. It bounds a standstill and not the whole
      // transfer, so a large file to a slow but living peer is not cut off.
      deadline = DeadlineOf(g_sendLimitMs.load());
    } else if (r == kWantRead || r == kWantWrite) {
      int w = WaitStream(fd, r, deadline);
      if (w == -4) errno = ETIMEDOUT;
      if (w < 0) return -2;
    } else {
      return r == 0 ? 0 : -2;
    }
  }
  return length;
}

// Returns the length to hand to bind, connect or sendto, or 0 for a family other than 1 (IPv4) and
// 2 (IPv6), which callers use as their validity test. The address bytes are already in network
// order and are copied as they are; only the port is converted.
socklen_t FillSockaddr(sockaddr_storage* ss, const NetAddress* a, uint16_t port) {
  memset(ss, 0, sizeof *ss);
  if (a->family == 1) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    memcpy(&s4->sin_addr, a->address, 4);
    return sizeof(sockaddr_in);
  }
  if (a->family == 2) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    memcpy(&s6->sin6_addr, a->address, 16);
    // A link-local address is unique on one interface only, so the kernel needs the scope to know
    // which one is meant.
    s6->sin6_scope_id = a->scope;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// Fills a NetAddress from a socket address; false for other families.
bool FromSockaddr(const sockaddr* sa, NetAddress* out, uint16_t* port) {
  NetAddress a{};
  uint16_t p = 0;
  if (sa->sa_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = 1;
    memcpy(a.address, &s4->sin_addr, 4);
    p = ntohs(s4->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = 2;
    memcpy(a.address, &s6->sin6_addr, 16);
    a.scope = s6->sin6_scope_id;
    p = ntohs(s6->sin6_port);
  } else {
    return false;
  }
  if (out) *out = a;
  if (port) *port = p;
  return true;
}

const char* FamilyText(int family) { return family == 2 ? "IPv6" : "IPv4"; }

// For error paths whose caller reads errno afterwards: close may overwrite it with its own result.
void CloseKeepErrno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
}

// Connects a fresh TCP socket within the connect limit; -1 and errno.
int ConnectSockaddr(const sockaddr_storage* ss, socklen_t len) {
  int fd = socket(ss->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    LogWrite("network error: TCP system failed: %s", NetErrorName(e));
    errno = e;
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(ss), len) == 0) return fd;
  // Neither code is a failure. On a non-blocking socket the handshake goes on in the background,
  // and a connect interrupted by a signal also completes by itself, so both are waited for below.
  if (errno != EINPROGRESS && errno != EINTR) {
    CloseKeepErrno(fd);
    return -1;
  }
  int w = WaitFd(fd, POLLOUT, DeadlineOf(g_connectLimitMs.load()));
  if (w <= 0) {
    if (w == 0) errno = ETIMEDOUT;
    CloseKeepErrno(fd);
    return -1;
  }
  int err = 0;
  socklen_t elen = sizeof err;
  // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the real
  // outcome, such as ECONNREFUSED, and it is handed on through errno.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Chooses the socket type, the length of the listen queue and the wording of the log lines;
// binding itself is the same for all four. Tcp4 and UdpAddress differ from Tcp and Udp in those
// details only.
enum class BindKind { Tcp, Udp, Tcp4, UdpAddress };

// Creates, binds (with the retry while the port is in use) and, for TCP,
// listens. The messages differ a little between the families of callers.
int OpenBound(BindKind kind, const NetAddress* address, uint16_t port) {
  bool tcp = kind == BindKind::Tcp || kind == BindKind::Tcp4;
  int af = NetFamilyToAf(address->family);
  int fd = socket(af, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    LogWrite(tcp ? "network error: TCP system failed: %s" : "network error: UDP system failed: %s",
             NetErrorName(e));
    errno = e;
    return -1;
  }
  int one = 1;
  // Lets a restarted server bind while connections of its former run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Without it an IPv6 wildcard socket also takes the IPv4 side of its port
  // and collides with the IPv4 listener that every service opens beside it.
  if (af == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);

  sockaddr_storage ss;
  socklen_t len = FillSockaddr(&ss, address, port);
  int64_t start = NowMs();
  bool warned = false;
  for (int attempt = 1;; ++attempt) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) break;
    int e = errno;
    // Two bounds end the retry: attempts 1 to 50 may be repeated, and only within five seconds of
    // the first. At 100 ms a pause, 50 pauses last at least 5 s, so the clock normally decides.
    // Other errors, such as a missing privilege, fail at once.
    if (e == EADDRINUSE && attempt < 51 && NowMs() - start < 5000) {
      if (!warned) {
        LogWrite("network warning: port %d already in use, retrying ...", port);
        warned = true;
      }
      usleep(100000);
      continue;
    }
    if (kind == BindKind::Tcp4) {
      LogWrite("network error: unable to bind to port %d: %s", port, NetErrorName(e));
    } else if (kind == BindKind::UdpAddress) {
      char text[64];
      NetAddressToText(text, sizeof text, address);
      LogWrite("network error: unable to bind to port %s:%d: %s", text, port, NetErrorName(e));
    } else {
      LogWrite("network error: unable to bind to port %d (%s): %s", port,
               FamilyText(address->family), NetErrorName(e));
    }
    close(fd);
    // Saved right after bind and put back here, because the logging and close in between may
    // change errno.
    errno = e;
    return -1;
  }
  if (tcp && listen(fd, kind == BindKind::Tcp4 ? 10 : SOMAXCONN) != 0) {
    int e = errno;
    if (kind == BindKind::Tcp4) {
      LogWrite("network error: unable to listen to port %d: %s", port, NetErrorName(e));
    } else {
      LogWrite("network error: unable to listen to port %d (%s): %s", port,
               FamilyText(address->family), NetErrorName(e));
    }
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// An address of all zero bytes is the "any" address in both families, so setting the family is
// enough.
NetAddress Wildcard(int family) {
  NetAddress a{};
  a.family = family;
  return a;
}

NetAddress FromIpv4(uint32_t address) {
  NetAddress a{};
  a.family = 1;
  memcpy(a.address, &address, 4);
  return a;
}

// ---- local address table and its watcher ----

std::mutex g_localMutex;
// The last table read, replaced as a whole under g_localMutex by NetLogLocalAddresses and searched
// under the same lock by NetIsOwnAddress. Entries from g_localCount on are stale.
NetAddress g_local[NET_MAX_LOCAL_ADDRESSES];
int g_localCount = 0;

// Shared by NetInit, which starts the thread, and NetAddressWatchStop, which ends it; the mutex
// orders the two. A null thread means that none is running. The thread reads stopFd without the
// lock, which works because it is set before the thread is created.
struct Watcher {
  std::mutex mutex;
  SysThreadHandle thread = nullptr;
  int stopFd = -1;
};
// Never destroyed: the watcher may still run while static objects go.
Watcher& TheWatcher() {
  static Watcher* w = new Watcher;
  return *w;
}

// Opens the rtnetlink socket that reports address changes. It is bound
// before the watcher thread starts, so a change made right after NetInit
// returns is never missed.
int OpenAddressNotifier() {
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (nl < 0 || bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    LogWrite("error: NotifyAddrChange(): %u", static_cast<unsigned>(errno));
    if (nl >= 0) close(nl);
    return -1;
  }
  return nl;
}

// The watcher thread: waits on the rtnetlink socket for address changes and
// reads the table again after each, until NetAddressWatchStop.
unsigned WatchAddresses(void* arg) {
  Watcher& w = TheWatcher();
  // The descriptor itself travels in the pointer argument, so there is nothing to allocate or
  // free. From here on it belongs to the thread, which closes it on leaving the loop.
  int nl = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    pollfd p[2] = {{nl, POLLIN, 0}, {w.stopFd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      LogWrite("error: NotifyAddrChange(): %u", static_cast<unsigned>(errno));
      break;
    }
    // Looked at before the address messages, so a stop request wins when both are ready.
    if (p[1].revents) break;
    // One change often comes as several messages: take them all, then read
    // the table once. An overrun (ENOBUFS) is a change as well.
    char buf[8192];
    while (recv(nl, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == ENOBUFS || errno == EINTR) {
    }
    NetLogLocalAddresses();
  }
  close(nl);
  return 0;
}

// One buffer per thread, so threads do not disturb each other. Within a thread the next call that
// needs it overwrites the text: two addresses in one log call need buffers of their own.
thread_local char t_errorText[256];
thread_local char t_addressText[64];

bool IsHex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that IsHex has accepted; others give meaningless values.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Resolves through getaddrinfo to the first result of the wanted family.
bool ResolveSystem(NetAddress* out, int family, const char* host) {
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, nullptr, &res);
  if (rc != 0) {
    // Puts resolver codes and system errors into the one errno. They cannot be confused, as errno
    // values are positive and glibc's resolver codes negative, and NetErrorName knows both.
    errno = rc == EAI_SYSTEM ? errno : rc;
    return false;
  }
  bool found = false;
  for (addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    // Family 0 lets both tests through, so the first IPv4 or IPv6 result in the system's order
    // wins.
    if (ai->ai_family == AF_INET && family != 2) found = FromSockaddr(ai->ai_addr, out, nullptr);
    if (ai->ai_family == AF_INET6 && family != 1) found = FromSockaddr(ai->ai_addr, out, nullptr);
  }
  freeaddrinfo(res);
  if (!found) errno = EAI_NODATA;
  return found;
}

}  // namespace

int NetFamilyToAf(int family) { return family == 1 ? AF_INET : family == 2 ? AF_INET6 : 0; }

// A value of zero or less restores the default of 20 or 60 seconds. It cannot switch a limit off,
// although 0 means "no limit" to DeadlineOf.
void NetSetTimeLimits(int connectMs, int sendMs) {
  g_connectLimitMs = connectMs > 0 ? connectMs : 20000;
  g_sendLimitMs = sendMs > 0 ? sendMs : 60000;
}

// ---- start and addresses ----

int NetInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL writes to its sockets with write(); a peer that went away
    // must give an error there, not end the process.
    signal(SIGPIPE, SIG_IGN);
    NetLogLocalAddresses();
    Watcher& w = TheWatcher();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int nl = OpenAddressNotifier();
    if (nl < 0) return;
    w.thread = SysCreateThread(WatchAddresses, reinterpret_cast<void*>(static_cast<intptr_t>(nl)),
                               nullptr);
    if (!w.thread) {
      LogWrite("error: NotifyAddrChange(): %u", static_cast<unsigned>(errno));
      // No thread took the descriptor over, so it has to be closed here.
      close(nl);
    }
  });
  return 1;
}

// Writing to the eventfd makes it readable, which wakes the thread out of its endless poll.
// Clearing the handle at the end makes a second call do nothing, and so does a call made when no
// watcher was started.
void NetAddressWatchStop() {
  Watcher& w = TheWatcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.thread) return;
  uint64_t one = 1;
  ssize_t n = write(w.stopFd, &one, sizeof one);
  (void)n;
  SysWaitThread(w.thread, 60000);
  SysCloseThread(w.thread);
  w.thread = nullptr;
}

// Gives Linux error numbers their Winsock names. Known codes return constant strings; an unknown
// one is formatted into the calling thread's buffer and is valid until the next unknown code
// there.
const char* NetErrorName(int code) {
  switch (code) {
    case 0: return "No Error";
    case EINTR: return "WSAEINTR";
    case EBADF: return "WSAEBADF";
    case EACCES: return "WSAEACCES";
    case EFAULT: return "WSAEFAULT";
    case EINVAL: return "WSAEINVAL";
    case EMFILE: return "WSAEMFILE";
    // On Linux this is the same number as EAGAIN, so both are covered; a second case label would
    // not compile.
    case EWOULDBLOCK: return "WSAEWOULDBLOCK";
    case EINPROGRESS: return "WSAEINPROGRESS";
    case EALREADY: return "WSAEALREADY";
    case ENOTSOCK: return "WSAENOTSOCK";
    case EDESTADDRREQ: return "WSAEDESTADDRREQ";
    case EMSGSIZE: return "WSAEMSGSIZE";
    case EPROTOTYPE: return "WSAEPROTOTYPE";
    case ENOPROTOOPT: return "WSAENOPROTOOPT";
    case EPROTONOSUPPORT: return "WSAEPROTONOSUPPORT";
    case ESOCKTNOSUPPORT: return "WSAESOCKTNOSUPPORT";
    case EOPNOTSUPP: return "WSAEOPNOTSUPP";
    case EPFNOSUPPORT: return "WSAEPFNOSUPPORT";
    case EAFNOSUPPORT: return "WSAEAFNOSUPPORT";
    case EADDRINUSE: return "WSAEADDRINUSE";
    case EADDRNOTAVAIL: return "WSAEADDRNOTAVAIL";
    case ENETDOWN: return "WSAENETDOWN";
    case ENETUNREACH: return "WSAENETUNREACH";
    case ENETRESET: return "WSAENETRESET";
    case ECONNABORTED: return "WSAECONNABORTED";
    case ECONNRESET: return "WSAECONNRESET";
    case ENOBUFS: return "WSAENOBUFS";
    case EISCONN: return "WSAEISCONN";
    case ENOTCONN: return "WSAENOTCONN";
    // A send on a connection the peer has closed: on Linux EPIPE.
    case ESHUTDOWN: case EPIPE: return "WSAESHUTDOWN";
    case ETOOMANYREFS: return "WSAETOOMANYREFS";
    case ETIMEDOUT: return "WSAETIMEDOUT";
    case ECONNREFUSED: return "WSAECONNREFUSED";
    case ELOOP: return "WSAELOOP";
    case ENAMETOOLONG: return "WSAENAMETOOLONG";
    case EHOSTDOWN: return "WSAEHOSTDOWN";
    case EHOSTUNREACH: return "WSAEHOSTUNREACH";
    case ENOTEMPTY: return "WSAENOTEMPTY";
    case EUSERS: return "WSAEUSERS";
    case EDQUOT: return "WSAEDQUOT";
    case ESTALE: return "WSAESTALE";
    case EREMOTE: return "WSAEREMOTE";
    // The resolver's codes (getaddrinfo, negative in glibc).
    case EAI_NONAME: return "WSAHOST_NOT_FOUND";
    case EAI_AGAIN: return "WSATRY_AGAIN";
    case EAI_FAIL: return "WSANO_RECOVERY";
    case EAI_NODATA: case EAI_ADDRFAMILY: return "WSANO_DATA";
    default: break;
  }
  snprintf(t_errorText, sizeof t_errorText, "Unknown Error (%d)", code);
  return t_errorText;
}

int NetGetLocalAddress(int socket, NetAddress* out, uint16_t* port) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out, port) ? 1 : 0;
}

// Fails on a socket that is not connected, which NetIsConnected relies on. On failure the family
// is set to 0, so that an old address in *out is not mistaken for the peer.
int NetGetPeerAddress(int socket, NetAddress* out, uint16_t* port) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      !FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out, port)) {
    if (out) out->family = 0;
    return 0;
  }
  return 1;
}

// Returns the number of entries written, at most `capacity`, or -1 when the system gives no list.
// Interfaces without an address and entries of other families, such as link-layer ones, are
// skipped.
int NetGetLocalAddresses(NetAddress* table, int capacity) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LogWrite("error getting local ip addresses: code %d", errno);
    return -1;
  }
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  int count = 0;
  for (ifaddrs* ifa = list; ifa && count < capacity; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    NetAddress a;
    if (!FromSockaddr(ifa->ifa_addr, &a, nullptr)) continue;
    // The loopback addresses are nobody's to reach us by; other addresses
    // on the loopback interface are.
    if (a.family == 1 && a.address[0] == 127) continue;
    if (a.family == 2 && memcmp(a.address, kLoop6, 16) == 0) continue;
    if (a.family == 1 && ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET) {
      memcpy(a.address + 4, &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr, 4);
    }
    table[count++] = a;
  }
  freeifaddrs(list);
  return count;
}

// Run at the start by NetInit and after each change by the watcher. When the list cannot be read
// the previous table stays in force, rather than the server suddenly having no address of its own.
void NetLogLocalAddresses() {
  NetAddress table[NET_MAX_LOCAL_ADDRESSES];
  int count = NetGetLocalAddresses(table, NET_MAX_LOCAL_ADDRESSES);
  if (count < 0) return;
  int previous;
  {
    // The system is asked before the lock is taken and the log written after it is released, so
    // NetIsOwnAddress waits for no more than the copying.
    std::lock_guard<std::mutex> lock(g_localMutex);
    previous = g_localCount;
    memcpy(g_local, table, sizeof(NetAddress) * static_cast<size_t>(count));
    g_localCount = count;
  }
  if (count == 0 && previous == 0) return;
  char line[ZUVA_MAX_PATH];
  snprintf(line, sizeof line, "host address%s: ", count > 1 ? "es" : "");
  if (count == 0) StrLCat(line, "<none>", sizeof line);
  for (int i = 0; i < count; ++i) {
    char text[64];
    if (i > 0) StrLCat(line, ", ", sizeof line);
    StrLCat(line, NetAddressToText(text, sizeof text, &table[i]), sizeof line);
  }
  LogWrite("%s", line);
}

int NetIsOwnAddress(const NetAddress* address) {
  if (!address) return 0;
  std::lock_guard<std::mutex> lock(g_localMutex);
  for (int i = 0; i < g_localCount; ++i) {
    if (NetAddressEqual(&g_local[i], address)) return 1;
  }
  return 0;
}

// HostsLookup is asked first, and the system's resolver only when it finds nothing. An empty or
// null argument returns 0 without touching errno.
int NetResolve(NetAddress* out, int family, const char* host) {
  if (!out || !host || !*host) return 0;
  if (HostsLookup(out, family, host)) return 1;
  return ResolveSystem(out, family, host) ? 1 : 0;
}

// Gives the host part only: "mail.example.org" becomes "mail". NI_NAMEREQD makes an address
// without a name fail, where the digits would otherwise come back as text and be cut at their
// first dot.
int NetGetNameInfo(char* host, size_t size, const NetAddress* address) {
  if (!host || size == 0) return 0;
  host[0] = 0;
  sockaddr_storage ss;
  socklen_t len = address ? FillSockaddr(&ss, address, 0) : 0;
  char name[NI_MAXHOST];
  if (len == 0 || getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr,
                              0, NI_NAMEREQD) != 0) {
    return 0;
  }
  char* dot = strchr(name, '.');
  if (dot) *dot = 0;
  StrLCpy(host, name, size);
  return 1;
}

// ---- TCP and UDP ----

int NetListenTcp(int family, uint16_t port) {
  if (family != 1 && family != 2) return -1;
  NetAddress any = Wildcard(family);
  return OpenBound(BindKind::Tcp, &any, port);
}

// Listeners made here are non-blocking, so -1 with EAGAIN just means that no connection is
// waiting. Peer and port are optional outputs.
int NetAccept(int listener, NetAddress* peer, uint16_t* port) {
  sockaddr_storage ss;
  for (;;) {
    socklen_t len = sizeof ss;
    // accept4: an accepted socket does not inherit the listener's mode.
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (!FromSockaddr(reinterpret_cast<sockaddr*>(&ss), peer, port) && peer) peer->family = 0;
    return fd;
  }
}

int NetConnectAddress(const NetAddress* address, uint16_t port) {
  if (!address || port == 0 || (address->family != 1 && address->family != 2)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage ss;
  socklen_t len = FillSockaddr(&ss, address, port);
  return ConnectSockaddr(&ss, len);
}

int NetConnectHost(const char* host, uint16_t port) {
  if (!host || !*host || port == 0) {
    errno = EINVAL;
    return -1;
  }
  NetAddress a;
  // One address is chosen and tried. When it does not answer, further addresses of the host are
  // not attempted.
  if (!NetResolve(&a, 0, host)) return -1;
  return NetConnectAddress(&a, port);
}

int NetBindUdp(int family, uint16_t port) {
  if (family != 1 && family != 2) return -1;
  NetAddress any = Wildcard(family);
  return OpenBound(BindKind::Udp, &any, port);
}

int NetBindUdpAddress(const NetAddress* address, uint16_t port) {
  if (!address || (address->family != 1 && address->family != 2)) return -1;
  return OpenBound(BindKind::UdpAddress, address, port);
}

// Never waits. A result of 0 stands for "nothing there" as well as for an empty datagram, and a
// datagram longer than size loses its tail.
int NetRecvFrom(int socket, void* buf, int size, NetAddress* from, uint16_t* port) {
  if (!buf || size < 1) return -1;
  sockaddr_storage ss;
  for (;;) {
    socklen_t len = sizeof ss;
    ssize_t r = recvfrom(socket, buf, static_cast<size_t>(size), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&ss), &len);
    if (r >= 0) {
      if (!FromSockaddr(reinterpret_cast<sockaddr*>(&ss), from, port) && from) from->family = 0;
      return static_cast<int>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    int e = errno;
    LogWrite("network error: recvfrom(): %s", NetErrorName(e));
    errno = e;
    return -1;
  }
}

int NetRecvFromTimeout(int socket, void* buf, int size, int seconds, NetAddress* from,
                       uint16_t* port) {
  if (!buf || size < 1) return -1;
  // Zero or negative seconds become 1 ms, because DeadlineOf would read 0 as no limit and the call
  // could then wait forever.
  int w = WaitFd(socket, POLLIN, DeadlineOf(seconds > 0 ? seconds * 1000 : 1));
  if (w < 0) {
    int e = errno;
    LogWrite("network error: recvfrom(): %s", NetErrorName(e));
    errno = e;
    return -1;
  }
  if (w == 0) return 0;
  return NetRecvFrom(socket, buf, size, from, port);
}

// A datagram goes out whole or not at all, so there is no loop for a rest. A full send buffer
// gives 0 and is not logged; the caller may try again.
int NetSendTo(int socket, const NetAddress* to, uint16_t port, const void* data, int length) {
  sockaddr_storage ss;
  socklen_t len = to ? FillSockaddr(&ss, to, port) : 0;
  if (len == 0 || !data || length < 0) {
    LogWrite("network error: UDPWrite(): %s", NetErrorName(EINVAL));
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t r = sendto(socket, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&ss), len);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    int e = errno;
    LogWrite("network error: UDPWrite(): %s", NetErrorName(e));
    errno = e;
    return -1;
  }
}

// ---- stream reading and writing ----

int NetRecvLine(int socket, SSL* tls, char* buf, int size, int timeoutMs) {
  if (!buf) return -2;
  // Too small to hold any line: the reader would take a byte and give -3.
  if (size < 2) return -3;
  int cap = size - 1;
  // The buffer size is also the limit, so ReadLine gives -3 before it could ask for room, and grow
  // is never called. The byte held back is for the terminating zero. With size 10 the longest text
  // is 6 characters, 8 bytes with CR LF.
  int r = ReadLine(socket, tls, buf, cap, size - 1, timeoutMs, [](int) { return false; });
  if (r < 0) return r;
  buf[r - 2] = 0;
  return r - 2;
}

// Starts with no bytes seen. The reader does not take ownership of the socket or the session and
// must not outlive them.
void NetLineReaderInit(NetLineReader* reader, int socket, SSL* tls) {
  reader->socket = socket;
  reader->tls = tls;
  reader->have = reader->used = 0;
}

// Takes the lines already handed out off the socket, where they still lie because Next has only
// peeked at them. Call it before anything else reads from the socket, or those lines are read a
// second time.
int NetLineReaderDone(NetLineReader* reader) {
  const int n = reader->used;
  // Reset before the reading, so that a failure does not lead to the same bytes being taken twice.
  reader->have = reader->used = 0;
  if (n == 0) return 0;
  const int c = Consume(reader->socket, reader->tls, reader->seen, n);
  return c < 0 ? c : 0;
}

// Serves several lines from one peek, which saves the two reads per line of NetRecvLine. `seen`
// holds the peeked bytes, of which those before `used` have been returned. Results are the same as
// those of NetRecvLine, to which long and incomplete lines are handed over.
int NetLineReaderNext(NetLineReader* reader, char* buf, int size, int timeoutMs) {
  if (!buf) return -2;
  if (size < 2) return -3;
  if (reader->socket < 0) return -2;
  const int64_t deadline = DeadlineOf(timeoutMs);
  // NetRecvLine takes a line of at most size - 2 bytes and its CR LF
  for (int look = 0; look < 2; ++look) {
    const char* start = reader->seen + reader->used;
    const int n = reader->have - reader->used;
    int length = 0;
    for (int i = 1; i < n && i < size - 1; ++i) {
      if (start[i] == '\n' && start[i - 1] == '\r') {
        length = i + 1;
        break;
      }
    }
    if (length > 0 && length <= size - 2) {
      memcpy(buf, start, static_cast<size_t>(length - 2));
      buf[length - 2] = 0;
      reader->used += length;
      return length - 2;
    }
    if (length > 0 || n >= size - 1) break;  // too long: the plain reader says so
    // The used lines have to leave the socket before the next peek, which starts at the front of
    // the queue and would show them again.
    if (int c = NetLineReaderDone(reader); c < 0) return c;
    if (look == 1) break;  // half a line: the plain reader waits for its end
    for (;;) {
      if (DeadlinePassed(deadline)) return -4;
      const int r = StreamRecv(reader->socket, reader->tls, reader->seen,
                               static_cast<int>(sizeof reader->seen), true);
      if (r == kWantRead || r == kWantWrite) {
        if (int w = WaitStream(reader->socket, r, deadline); w < 0) return w;
        continue;
      }
      if (r < 0) return -2;
      if (r == 0) return -1;
      reader->have = r;
      break;
    }
  }
  // NetRecvLine reads from the socket itself, so the lines already returned must be gone by now.
  // When the loop has done this already, nothing is left and the call has no effect.
  if (int c = NetLineReaderDone(reader); c < 0) return c;
  int left = 0;
  if (deadline != 0) {
    const int64_t ms = deadline - NowMs();
    // A time left of 0 must not be passed on: NetRecvLine would take it for no limit.
    if (ms <= 0) return -4;
    left = static_cast<int>(ms);
  }
  return NetRecvLine(reader->socket, reader->tls, buf, size, left);
}

// On success the caller owns *out and releases it with free. The result is the length without CR
// LF, so an empty line gives 0 and still a buffer. On failure *out is null.
int NetRecvLongLine(int socket, SSL* tls, char** out, int timeoutMs) {
  if (!out) return -2;
  *out = nullptr;
  int cap = 1024;
  // One byte more than cap is allocated here and in grow, so the terminating zero fits even when
  // the line fills the buffer.
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(cap) + 1));
  if (!buf) return -2;
  auto grow = [&](int stored) {
    // Doubles the room from 1024 to 2048 and so on, and stops at the limit. When realloc fails the
    // old block stays valid, and the error path below frees it.
    int want = stored * 2 > NET_LONG_LINE_MAX ? NET_LONG_LINE_MAX : stored * 2;
    char* bigger = static_cast<char*>(realloc(buf, static_cast<size_t>(want) + 1));
    if (!bigger) return false;
    buf = bigger;
    cap = want;
    return true;
  };
  int r = ReadLine(socket, tls, buf, cap, NET_LONG_LINE_MAX, timeoutMs, grow);
  if (r < 0) {
    free(buf);
    return r;
  }
  buf[r - 2] = 0;
  *out = buf;
  return r - 2;
}

// All n bytes have to arrive within one deadline that progress does not extend. On failure the
// bytes received so far have left the socket and their number is not reported, so the stream
// cannot be resumed.
int NetRecvExact(int socket, SSL* tls, void* buf, int n, int timeoutMs) {
  if (n <= 0) return 0;
  if (socket < 0 || !buf) return -2;
  char* p = static_cast<char*>(buf);
  int64_t deadline = DeadlineOf(timeoutMs);
  int stored = 0;
  while (stored < n) {
    if (DeadlinePassed(deadline)) return -4;
    int r = StreamRecv(socket, tls, p + stored, n - stored, false);
    if (r == kWantRead || r == kWantWrite) {
      int w = WaitStream(socket, r, deadline);
      if (w < 0) return w;
      continue;
    }
    if (r < 0) return -2;
    if (r == 0) return -1;
    stored += r;
  }
  return n;
}

int NetSendAll(int socket, SSL* tls, const void* data, int length) {
  if (socket < 0 || (!data && length > 0) || length < 0) return -2;
  return SendAllLimited(socket, tls, static_cast<const char*>(data), length);
}

int NetSendLine(int socket, SSL* tls, const char* text) {
  if (!text) text = "";
  size_t len = strlen(text);
  // The largest length that still fits an int once CR LF is added: 0x7ffffffd + 2 = 0x7fffffff.
  if (len > static_cast<size_t>(0x7ffffffd)) return -2;
  char local[1024];
  std::string heap;
  char* line = local;
  // Text and CR LF are joined first so that they go out in a single send. Up to 1021 characters
  // fit the stack buffer; longer lines use the heap.
  if (len + 3 > sizeof local) {
    heap.resize(len + 2);
    line = heap.data();
  }
  memcpy(line, text, len);
  line[len] = '\r';
  line[len + 1] = '\n';
  return NetSendAll(socket, tls, line, static_cast<int>(len + 2));
}

namespace {
// A negative `remaining` means up to the end of the file, and it is never counted down, so the
// loop condition cannot stop it early. The result counts whole blocks that were sent; a block that
// failed midway adds nothing.
int64_t SendFileBlocks(int socket, SSL* tls, FILE* f, int64_t remaining) {
  char block[2048];
  int64_t sent = 0;
  while (remaining != 0) {
    size_t want = sizeof block;
    if (remaining > 0 && remaining < static_cast<int64_t>(want)) want = static_cast<size_t>(remaining);
    size_t got = fread(block, 1, want, f);
    if (got == 0) break;
    if (NetSendAll(socket, tls, block, static_cast<int>(got)) != static_cast<int>(got)) break;
    sent += static_cast<int64_t>(got);
    if (remaining > 0) remaining -= static_cast<int64_t>(got);
    if (got < want) break;
  }
  return sent;
}
}  // namespace

// 0 may mean a file that cannot be opened, an empty one or a failed first block. A caller that has
// announced a length should compare it with the result.
int64_t NetSendFile(int socket, SSL* tls, const char* path) {
  FILE* f = path ? fopen(path, "rbe") : nullptr;
  if (!f) return 0;
  int64_t sent = SendFileBlocks(socket, tls, f, -1);
  fclose(f);
  return sent;
}

int64_t NetSendFileRange(int socket, SSL* tls, const char* path, int64_t first, int64_t last) {
  if (first < 0 || last < first) return 0;
  FILE* f = path ? fopen(path, "rbe") : nullptr;
  if (!f) return 0;
  int64_t sent = 0;
  if (fseeko(f, static_cast<off_t>(first), SEEK_SET) == 0) {
    // Both ends are inclusive, as in an HTTP byte range: 100 to 2999 makes 2900 bytes, sent as
    // blocks of 2048 and 852. A file that ends earlier gives a smaller result.
    sent = SendFileBlocks(socket, tls, f, last - first + 1);
  }
  fclose(f);
  return sent;
}

// One attempt without waiting: the bytes taken, -1 for "try again" and -2 for an error. Under TLS
// the repeat has to offer the same data, as OpenSSL demands by default.
int NetSendRaw(int socket, SSL* tls, const void* data, int length) {
  if (socket < 0 || length < 0 || (!data && length > 0)) return -2;
  int r = StreamSend(socket, tls, data, length);
  if (r >= 0) return r;
  return r == kWantRead || r == kWantWrite ? -1 : -2;
}

// Here 0 is the closed connection and -1 means that nothing has arrived yet, unlike in NetRecvLine
// and NetRecvExact, where -1 says closed.
int NetRecvRaw(int socket, SSL* tls, void* buf, int size) {
  if (socket < 0 || !buf || size < 1) return -2;
  int r = StreamRecv(socket, tls, buf, size, false);
  if (r >= 0) return r;
  return r == kWantRead || r == kWantWrite ? -1 : -2;
}

int NetIsConnected(int socket) {
  if (socket < 0) return 0;
  // A send of no bytes puts nothing on the wire of a TCP connection but still reports an error
  // pending on the socket or a sending side already shut down.
  if (send(socket, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return 0;
  return NetGetPeerAddress(socket, nullptr, nullptr);
}

// A closed or broken connection counts as readable, and the next read tells which it is. Only the
// socket is watched: bytes that a TLS session has already decrypted and holds in its own buffer do
// not show here.
int NetWaitReadable(int socket, int seconds) {
  if (socket < 0) return 0;
  int r = WaitFd(socket, POLLIN, DeadlineOf(seconds > 0 ? seconds * 1000 : 1));
  return r > 0 ? 1 : 0;
}

int NetWaitWritable(int socket, int seconds) {
  if (socket < 0) return 0;
  int r = WaitFd(socket, POLLOUT, DeadlineOf(seconds > 0 ? seconds * 1000 : 1));
  return r > 0 ? 1 : 0;
}

// The buffer behind out must hold the structure of the family in use. For IPv6 that is
// sockaddr_in6 with 28 bytes, more than a plain sockaddr has.
int NetMakeSockaddr(sockaddr* out, int* length, const NetAddress* address, uint16_t port) {
  if (!out || !address) return 0;
  sockaddr_storage ss;
  socklen_t len = FillSockaddr(&ss, address, port);
  if (len == 0) return 0;
  memcpy(out, &ss, len);
  if (length) *length = static_cast<int>(len);
  return 1;
}

int NetAddressFromSockaddr(const sockaddr* sa, NetAddress* out, uint16_t* port) {
  return sa && FromSockaddr(sa, out, port) ? 1 : 0;
}

// ---- TLS sessions ----

int NetTlsSetHost(SSL* tls, const char* host) {
  if (!tls || !host || !*host) return 0;
  unsigned char ip[16];
  bool literal = inet_pton(AF_INET, host, ip) == 1 || inet_pton(AF_INET6, host, ip) == 1;
  // An address is compared with the IP entries of the certificate and is not sent as a server
  // name, since that TLS extension allows host names only.
  if (literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host) == 1 ? 1 : 0;
  if (SSL_set_tlsext_host_name(tls, host) != 1) return 0;
  return SSL_set1_host(tls, host) == 1 ? 1 : 0;
}

// Returns 1 when done, -4 on time out and 0 on failure. The session must already know whether it
// is client or server, or SSL_do_handshake fails.
int NetTlsHandshake(SSL* tls, int timeoutMs, int* sslError) {
  if (sslError) *sslError = 0;
  if (!tls) return 0;
  int fd = SSL_get_fd(tls);
  int64_t deadline = DeadlineOf(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(tls);
    if (r == 1) return 1;
    int e = SSL_get_error(tls, r);
    // A session without a descriptor has nothing to poll, so even a want code ends the attempt and
    // is passed to the caller through sslError.
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || fd < 0) {
      if (sslError) *sslError = e;
      return 0;
    }
    int w = WaitFd(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline);
    if (w == 0) {
      if (sslError) *sslError = e;
      errno = ETIMEDOUT;
      return -4;
    }
    if (w < 0) {
      if (sslError) *sslError = SSL_ERROR_SYSCALL;
      return 0;
    }
  }
}

// ---- texts and tests ----

const char* NetIpv4ToText(char* out, size_t size, uint32_t address) {
  if (!out) {
    out = t_addressText;
    size = 16;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  snprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return out;
}

const char* NetIpv6ToText(char* out, size_t size, const uint8_t* a, uint32_t scope) {
  if (!out) {
    out = t_addressText;
    size = sizeof t_addressText;
  }
  if (size == 0) return out;
  char text[64];
  static const uint8_t kZero[12] = {};
  uint32_t last;
  memcpy(&last, a + 12, 4);
  bool mapped = memcmp(a, kZero, 10) == 0 && a[10] == 0xff && a[11] == 0xff;
  bool compatible = memcmp(a, kZero, 12) == 0 && ntohl(last) > 1;
  if (mapped || compatible) {
    snprintf(text, sizeof text, "::%s%d.%d.%d.%d", mapped ? "ffff:" : "", a[12], a[13], a[14],
             a[15]);
  } else {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8; ++i) {
      int len = 0;
      while (i + len < 8 && groups[i + len] == 0) ++len;
      // Strictly greater, so the first of several equally long runs of zeros is the one shortened:
      // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A second "::" would make the text
      // ambiguous.
      if (len > bestLen) {
        bestStart = i;
        bestLen = len;
      }
    }
    size_t n = 0;
    text[0] = 0;
    for (int i = 0; i < 8;) {
      if (i == bestStart) {
        n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "::"));
        i += bestLen;
        continue;
      }
      // The gap has already written its closing colon, so the group right after it gets none in
      // front, and neither does the very first group.
      bool afterGap = i > 0 && i == bestStart + bestLen && bestStart >= 0;
      n += static_cast<size_t>(
          snprintf(text + n, sizeof text - n, "%s%x", (i == 0 || afterGap) ? "" : ":", groups[i]));
      ++i;
    }
    if (scope != 0) snprintf(text + n, sizeof text - n, "%%%u", scope);
  }
  snprintf(out, size, "[%s]", text);
  return out;
}

// A null address or an unknown family gives an empty text, never a null pointer, so the result can
// go straight into a log line.
const char* NetAddressToText(char* out, size_t size, const NetAddress* address) {
  if (address && address->family == 1) {
    uint32_t v4;
    memcpy(&v4, address->address, 4);
    return NetIpv4ToText(out, size, v4);
  }
  if (address && address->family == 2) return NetIpv6ToText(out, size, address->address, address->scope);
  if (!out) {
    out = t_addressText;
    size = sizeof t_addressText;
  }
  if (size > 0) out[0] = 0;
  return out;
}

int NetIsLocalIpv4(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return 1;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return 1;
  if (b[0] == 169 && b[1] == 254) return 1;
  if (b[0] == 192 && b[1] == 0 && b[2] == 2) return 1;
  if (b[0] == 192 && b[1] == 88 && b[2] == 99) return 1;
  if (b[0] == 192 && b[1] == 168) return 1;
  if (b[0] == 198 && (b[1] & 0xfe) == 18) return 1;
  if ((b[0] & 0xf0) == 224 || (b[0] & 0xf0) == 240) return 1;
  return 0;
}

// Accepts addresses starting with fd, link-local ones and ::1. The mask 0xc0 compares the top two
// bits of the second byte, so fe80 to febf match and fec0 does not.
int NetIsLocalIpv6(const uint8_t* a) {
  if (!a) return 0;
  if (a[0] == 0xfd) return 1;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return 1;
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a, kLoop6, 16) == 0 ? 1 : 0;
}

int NetIsLocalAddress(const NetAddress* address) {
  if (!address) return 0;
  if (address->family == 1) {
    uint32_t v4;
    memcpy(&v4, address->address, 4);
    return NetIsLocalIpv4(v4);
  }
  if (address->family == 2) return NetIsLocalIpv6(address->address);
  return 0;
}

// Compares family and address bytes; the scope and the IPv4 mask are left out. Two addresses
// without a known family are not equal, so an unset one never matches.
int NetAddressEqual(const NetAddress* a, const NetAddress* b) {
  if (!a || !b || a->family != b->family) return 0;
  if (a->family == 1) return memcmp(a->address, b->address, 4) == 0 ? 1 : 0;
  if (a->family == 2) return memcmp(a->address, b->address, 16) == 0 ? 1 : 0;
  return 0;
}

// Works in place, which is possible because the output is never longer than the input: "%41+b"
// becomes "A b". A % without two hex digits stays as it is. The test of p[2] runs only when p[1]
// is a digit, so it does not read past the terminating zero.
void NetUrlDecode(char* text) {
  if (!text) return;
  char* out = text;
  for (const char* p = text; *p; ++p) {
    if (*p == '+') {
      *out++ = ' ';
    } else if (*p == '%' && IsHex(p[1]) && IsHex(p[2])) {
      *out++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      p += 2;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
}

// The pointer returned is the end of the text, at its terminating zero, and not its start.
char* NetSlashToBackslash(char* text) {
  if (!text) return text;
  for (; *text; ++text) {
    if (*text == '/') *text = '\\';
  }
  return text;
}

// dst needs 2 * length + 1 bytes. The high half of each byte comes first, so 0x3f becomes "3f"; a
// length of zero or less gives an empty text.
int NetHexEncode(char* dst, const void* data, int length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  for (int i = 0; i < length; ++i) {
    dst[2 * i] = kDigits[p[i] >> 4];
    dst[2 * i + 1] = kDigits[p[i] & 15];
  }
  dst[length > 0 ? 2 * length : 0] = 0;
  return length > 0 ? 2 * length : 0;
}

// Stops at the first character that is neither hex digit nor blank, or when dst is full, and
// returns the bytes written. Blanks are skipped even between the two digits of a byte.
int NetHexDecode(void* dst, size_t size, const char* text) {
  auto* out = static_cast<uint8_t*>(dst);
  size_t n = 0;
  bool high = true;
  for (const char* p = text; p && *p; ++p) {
    if (*p == ' ' || *p == '\t') continue;
    // Room is checked for the first digit only; the second one completes a byte that already has
    // its place.
    if (!IsHex(*p) || (high && n >= size)) break;
    int v = HexValue(*p);
    if (high) {
      out[n] = static_cast<uint8_t>(v << 4);
    } else {
      out[n++] |= static_cast<uint8_t>(v);
    }
    high = !high;
  }
  // A last single digit counts as the high half of a byte: "4a7" gives 4a 70 and the result 2.
  if (!high) ++n;
  return static_cast<int>(std::min<size_t>(n, INT_MAX));
}

// ---- IPv4-only family ----

int Net4GetLocalPort(int socket, uint32_t* address, uint16_t* port) {
  sockaddr_in s4;
  socklen_t len = sizeof s4;
  // For an IPv6 socket the kernel cuts the address to the size given, but the family at its front
  // is intact, so the test rejects it. The address is returned in network byte order, the port in
  // host order.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&s4), &len) != 0 || s4.sin_family != AF_INET)
    return 0;
  if (address) *address = s4.sin_addr.s_addr;
  if (port) *port = ntohs(s4.sin_port);
  return 1;
}

int Net4GetPeerPort(int socket, uint32_t* address, uint16_t* port) {
  sockaddr_in s4;
  socklen_t len = sizeof s4;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&s4), &len) != 0 || s4.sin_family != AF_INET)
    return 0;
  if (address) *address = s4.sin_addr.s_addr;
  if (port) *port = ntohs(s4.sin_port);
  return 1;
}

int Net4ListenTcp(uint16_t port) {
  NetAddress any = Wildcard(1);
  return OpenBound(BindKind::Tcp4, &any, port);
}

int Net4ConnectAddress(uint32_t address, uint16_t port) {
  // Address 0 is what Net4Resolve returns for a failure, so it is refused instead of being
  // connected to.
  if (address == 0 || port == 0) {
    errno = EINVAL;
    return -1;
  }
  NetAddress a = FromIpv4(address);
  return NetConnectAddress(&a, port);
}

// Returns network byte order, or 0 for a failure. Dotted addresses are converted without asking
// the resolver, and HostsLookup is not consulted here, unlike in NetResolve.
uint32_t Net4Resolve(const char* host) {
  if (!host || !*host) return 0;
  in_addr a;
  if (inet_pton(AF_INET, host, &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    errno = rc == EAI_SYSTEM ? errno : rc;
    return 0;
  }
  // The hints ask for IPv4 only, so the first result can be read as a sockaddr_in without a check
  // of its family.
  uint32_t v4 = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return v4;
}

int Net4ConnectHost(const char* host, uint16_t port) {
  uint32_t a = Net4Resolve(host);
  if (a == 0) return -1;
  return Net4ConnectAddress(a, port);
}

// Tries once and logs nothing, unlike OpenBound. Address 0 binds to all local addresses.
int Net4BindUdp(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Net4SendTo sends to 255.255.255.255 for address 0, which Linux allows
  // only on a socket that asked for it.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(port);
  s4.sin_addr.s_addr = address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&s4), sizeof s4) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    CloseKeepErrno(fd);
    return -1;
  }
  return fd;
}

// Returns 0 for "nothing there" and -1 for an error, as NetRecvFrom does, but leaves the logging
// to its caller.
int Net4RecvFrom(int socket, void* buf, int size, uint32_t* address, uint16_t* port) {
  if (!buf || size < 1) return -1;
  for (;;) {
    sockaddr_in s4{};
    socklen_t len = sizeof s4;
    ssize_t r = recvfrom(socket, buf, static_cast<size_t>(size), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&s4), &len);
    if (r >= 0) {
      if (address) *address = s4.sin_addr.s_addr;
      if (port) *port = ntohs(s4.sin_port);
      return static_cast<int>(r);
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int Net4RecvFromTimeout(int socket, void* buf, int size, int seconds, uint32_t* address,
                        uint16_t* port) {
  // A time out and a failed wait both give 0 here, while NetRecvFromTimeout reports the latter as
  // -1.
  if (WaitFd(socket, POLLIN, DeadlineOf(seconds > 0 ? seconds * 1000 : 1)) <= 0) return 0;
  return Net4RecvFrom(socket, buf, size, address, port);
}

int Net4SendTo(int socket, uint32_t address, uint16_t port, const void* data, int length) {
  if (!data || length < 0) return -1;
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(port);
  s4.sin_addr.s_addr = address == 0 ? INADDR_BROADCAST : address;
  for (;;) {
    ssize_t r = sendto(socket, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&s4), sizeof s4);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Keeps the full name with its domain, unlike NetGetNameInfo. The answer "localhost" is treated as
// no name at all.
int Net4ReverseLookup(char* out, size_t size, uint32_t address) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_addr.s_addr = address;
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&s4), sizeof s4, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0 ||
      strcasecmp(name, "localhost") == 0) {
    return 0;
  }
  StrLCpy(out, name, size);
  return 1;
}

// ---- TLS contexts ----

namespace {

// The pass phrase of the server key, read from the profile by each creation
// of a server context; the lock keeps two creations from mixing theirs.
std::mutex g_passMutex;
// Filled and used while g_passMutex is held by HttpCreateServerTlsContext. The callback runs
// inside that section on the same thread and must not take the lock itself: a std::mutex is not
// recursive, so it would deadlock.
char g_passphrase[256];

int PassphraseCb(char* buf, int size, int, void*) { return HttpTlsPassphraseCallback(buf, size); }

void InitOpenSsl() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// A certificate or key path from the profile: the default file (the
// program's path with ".pem") stands in for an empty value or one that
// names no file. Empty when there is neither.
void PemPath(const char* section, const char* key, const char* fallback, char* out,
             size_t size) {
  ProfileGetPath(section, key, out, size);
  if (fallback[0] && (!out[0] || !FileExists(out))) StrLCpy(out, fallback, size);
}

// Both contexts speak TLS 1.2 at least, and a peer that closes without
// close_notify reads as closed rather than as an error.
void CommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

}  // namespace

// A phrase that does not fit together with its zero is refused and not shortened, since a part of
// it could not unlock the key.
int HttpTlsPassphraseCallback(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  size_t len = strlen(g_passphrase);
  if (len + 1 > static_cast<size_t>(size)) return 0;
  memcpy(buf, g_passphrase, len + 1);
  return static_cast<int>(len);
}

// Returns a context that the caller owns and frees with SSL_CTX_free, or null after logging the
// reason. Certificate and key may share one file, as the fallback path serves for both.
SSL_CTX* HttpCreateServerTlsContext(const char* section) {
  char fallback[ZUVA_MAX_PATH] = "";
  char self[ZUVA_MAX_PATH];
  // Five bytes are held back for ".pem" and its zero. readlink does not terminate what it writes,
  // hence the zero set by hand.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 5);
  if (n > 0) {
    self[n] = 0;
    // The program's path with its extension replaced by "pem"; Linux
    // programs have none, so it is appended.
    char* slash = strrchr(self, '/');
    char* dot = strrchr(slash ? slash : self, '.');
    // The dot is searched in the file name only, so /opt/v1.2/server gives /opt/v1.2/server.pem
    // and /opt/server.bin gives /opt/server.pem. A dot that begins the name is no extension and
    // stays.
    if (dot && dot != slash + 1) *dot = 0;
    StrLCpy(fallback, self, sizeof fallback);
    StrLCat(fallback, ".pem", sizeof fallback);
    if (!FileExists(fallback)) fallback[0] = 0;
  }
  char certfile[ZUVA_MAX_PATH];
  char keyfile[ZUVA_MAX_PATH];
  char rootfile[ZUVA_MAX_PATH];
  PemPath(section, "certfile", fallback, certfile, sizeof certfile);
  if (!certfile[0]) {
    LogWrite("SSL error: no certification file configured");
    return nullptr;
  }
  PemPath(section, "keyfile", fallback, keyfile, sizeof keyfile);
  if (!keyfile[0]) {
    LogWrite("SSL error: no key file configured");
    return nullptr;
  }
  ProfileGetPath(section, "rootfile", rootfile, sizeof rootfile);

  std::lock_guard<std::mutex> lock(g_passMutex);
  ProfileGetPassword(section, "passphrase", g_passphrase, sizeof g_passphrase);
  InitOpenSsl();
  const SSL_METHOD* method = TLS_server_method();
  if (!method) {
    LogWrite("SSL error: SSL/TLS_server_method() failed");
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) {
    LogWrite("SSL error: SSL_CTX_new() failed");
    return nullptr;
  }
  CommonOptions(ctx);
  bool ok = true;
  if (SSL_CTX_use_certificate_chain_file(ctx, certfile) != 1) {
    LogWrite("SSL error: can't read certificate file '%s'", certfile);
    ok = false;
  }
  // Always our callback: without one OpenSSL would ask for the pass phrase
  // on the terminal of a server that has none.
  if (ok) SSL_CTX_set_default_passwd_cb(ctx, PassphraseCb);
  // The callback has to be in place before this call, because an encrypted key is unlocked while
  // it is being loaded.
  if (ok && SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1) {
    LogWrite("SSL error: can't read key file '%s'", keyfile);
    ok = false;
  }
  if (ok && rootfile[0] && SSL_CTX_load_verify_locations(ctx, rootfile, nullptr) != 1) {
    LogWrite("SSL error: can't read CA list file '%s'", rootfile);
    ok = false;
  }
  // Loading may leave entries in this thread's error queue even when it succeeds; they must not
  // show up in the next TLS call on the thread.
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // In this mode the server does not ask its clients for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// The caller owns the context and frees it with SSL_CTX_free. It can serve many sessions, because
// the expected host name is set on each session and not here.
SSL_CTX* HttpCreateClientTlsContext() {
  InitOpenSsl();
  const SSL_METHOD* method = TLS_client_method();
  if (!method) {
    LogWrite("SSL error: SSL/TLS_client_method() failed");
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) {
    LogWrite("SSL error: SSL_CTX_new() failed");
    return nullptr;
  }
  CommonOptions(ctx);
  // The server's chain is checked against the system's trust store; its
  // name against the host each session names with NetTlsSetHost.
  SSL_CTX_set_default_verify_paths(ctx);
  // With this mode a chain that cannot be verified makes the handshake fail, which NetTlsHandshake
  // reports as 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}
