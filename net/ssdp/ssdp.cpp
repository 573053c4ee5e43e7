// ssdp.cpp - announcements, search answers, the client's peer table and the
// receive threads (contract in ssdp.h).
#include "net/ssdp/ssdp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "common/csection.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/thread.h"
#include "common/uuid.h"
#include "net/fwexception.h"
#include "net/ssdp/ssdpweb.h"

namespace {

// In network order. The HOST lines of SsdpFormatNotify and SsdpFormatSearch spell the same address
// as text, so the two forms must change together.
constexpr uint8_t kGroup[4] = {239, 255, 255, 250};
constexpr char kServerHeader[] = "SERVER: ZUVABOX 3.0.27";
// Per thread: SsdpStop waits this long for each record in turn, so several stuck threads add up.
constexpr int kThreadWaitMs = 5000;

// One bound UDP socket and the thread that reads it. The thread holds a plain pointer to the
// record, so the record lives on the heap behind a unique_ptr and keeps its address while the
// vector of records grows. Once the thread runs, it alone closes the socket.
struct SocketRecord {
  int socket = -1;
  NetAddress local{};
  uint16_t port = 0;
  int roles = 0;
  int stopFd = -1;  // the module's stop descriptor when the thread started
  SysThreadHandle thread = nullptr;
};

// The state shared by the start and stop calls, the socket threads and the peer table. startStop
// is held through the whole of SsdpStart, SsdpSetState and SsdpStop. SsdpStop waits for the
// threads while holding it, so code that runs on a socket thread must not take it; the threads use
// the atomics, uuidLock and the peer table's lock instead.
struct Module {
  std::mutex startStop;  // start, stop and the records below
  std::atomic<int> running{0};
  // Signalled by the stop: every socket's thread waits on it beside its
  // socket, so a stop does not wait for the end of a round. Set by the start
  // before any thread runs.
  int stopFd = -1;
  std::atomic<int> roles{0};
  // Sent as X-DM-STATE in announcements and search answers. SsdpStart does not reset it, so a
  // restart announces the last value set.
  std::atomic<uint32_t> state{0};
  // Seconds of the last announcement, whoever sent it: the receiver's timer and SsdpSetState both
  // move it, so a state change also puts off the next periodic one.
  std::atomic<int64_t> lastAnnounce{0};
  std::atomic<SsdpChangeCallback> callback{nullptr};
  // Set by the start before any thread runs, read-only until the stop.
  std::vector<NetAddress> local;
  std::mutex uuidLock;
  std::string uuid;
  std::vector<std::unique_ptr<SocketRecord>> sockets;
  bool firewall = false;  // an exception for the receiver's port was made

  CSection lock;  // the peer table
  std::map<std::string, SsdpPeer> peers;
  // Limits the "table full" log to one line until a peer leaves the table.
  bool fullLogged = false;
};

// Never destroyed: a program that exits without the stop (or while a thread
// the stop gave up on still runs) must not free the records its threads use.
Module& M() {
  // A local static is set up once even when several threads arrive first together.
  static Module* m = new Module;
  return *m;
}

NetAddress GroupAddress() {
  NetAddress a{};
  a.family = 1;
  memcpy(a.address, kGroup, 4);
  return a;
}

// The IPv4 address of a table entry without its netmask.
NetAddress Bare(const NetAddress& entry) {
  NetAddress a{};
  a.family = entry.family;
  // For IPv4 only 4 bytes are copied, so the mask bytes 4-7 stay zero from the initializer.
  memcpy(a.address, entry.address, entry.family == 1 ? 4 : 16);
  a.scope = entry.family == 1 ? 0 : entry.scope;
  return a;
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Gives the URL of the description page on this machine's address in the same subnet as
// forAddress. Without such an address the text is empty, and FormatLines then leaves the whole
// line out.
std::string LocationLine(const NetAddress* forAddress) {
  NetAddress local{};
  if (!forAddress || !SsdpLocalAddressFor(&local, forAddress)) return "";
  char text[64];
  NetAddressToText(text, sizeof text, &local);
  char line[128];
  snprintf(line, sizeof line, "LOCATION: http://%s:%u/zuvabox.xml", text,
           static_cast<unsigned>(SsdpWebPort()));
  return line;
}

size_t FormatLines(char* buf, size_t size, const std::vector<std::string>& lines) {
  size_t used = 0;
  for (const std::string& line : lines) {
    // An empty text in the middle stands for an optional line that does not apply. Only the last
    // element may be empty and still be written, as the blank line that ends the message; it is
    // told apart by its address, not its content.
    if (line.empty() && &line != &lines.back()) continue;  // a line left out
    used += SsdpAppendLine(buf + used, size - used, line.c_str());
  }
  if (size > used) buf[used] = 0;
  return used;
}

// Receivers use this whole text after "USN:" as the key of their peer table, so it must stay the
// same between announcements, byebye and search answers.
std::string UsnLine() { return "USN: uuid:" + SsdpUuid() + "::upnp:rootdevice"; }
std::string StateLine() {
  return "X-DM-STATE: " + std::to_string(M().state.load());
}

void SendDatagram(int socket, const NetAddress* to, uint16_t port, const char* data, size_t length) {
  // A failed or short send is only logged: the next periodic announcement or search is the retry.
  const int r = NetSendTo(socket, to, port, data, static_cast<int>(length));
  if (r != static_cast<int>(length)) LogWrite("SSDP error: sending UDP packet: %d", r);
}

// Sends one NOTIFY per local IPv4 address, each from a socket of its own, so that every network
// hears a LOCATION it can reach. It reads the address table without a lock. That holds because its
// callers are the receiver's thread, SsdpSetState and SsdpStop under startStop, and the table
// changes only in SsdpStart before threads run.
void SsdpAnnounce(int alive) {
  Module& m = M();
  m.lastAnnounce.store(Now());
  const NetAddress group = GroupAddress();
  for (const NetAddress& entry : m.local) {
    if (entry.family != 1) continue;
    const NetAddress address = Bare(entry);
    const int s = NetBindUdpAddress(&address, SSDP_PORT);
    // An address that cannot be bound, such as one that has gone since the start, is skipped and
    // the others are still served.
    if (s < 0) continue;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    int ttl = 4;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Leaves by the interface of its address even without a multicast route.
    in_addr via{};
    memcpy(&via, address.address, 4);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    char buf[SSDP_DATAGRAM_SIZE];
    const size_t n = SsdpFormatNotify(buf, sizeof buf, &address, alive);
    SendDatagram(s, &group, SSDP_PORT, buf, n);
    close(s);
  }
}

void Notify(int flags) {
  if (!flags) return;
  // The pointer is loaded once, so the test and the call see the same value even if SsdpStop
  // clears it in between. The peer functions have released the table lock by now, so the callback
  // may call SsdpGetPeers.
  if (SsdpChangeCallback cb = M().callback.load()) cb(flags);
}

// A request or response on a socket of the given roles: the change flags.
int Handle(const SocketRecord& rec, const SsdpMessage& msg, int64_t now) {
  // The parser lowers the method and header names but not the values, so the values here are
  // compared with exact case.
  const std::string& st = SsdpMessageHeader(&msg, SSDP_H_ST);
  if (msg.kind == 1 && (rec.roles & SSDP_ROLE_SERVER) && msg.method == "m-search" &&
      st == "upnp:rootdevice") {
    char buf[SSDP_DATAGRAM_SIZE];
    const size_t n = SsdpFormatSearchResponse(buf, sizeof buf, &msg.from);
    // Answered from the receiving socket straight to the searcher's own address and port, not to
    // the group.
    SendDatagram(rec.socket, &msg.from, msg.port, buf, n);
    return 0;
  }
  if (!(rec.roles & SSDP_ROLE_CLIENT)) return 0;
  const std::string& usn = SsdpMessageHeader(&msg, SSDP_H_USN);
  // Answers and announcements of other UPnP devices lack the role header and are dropped here, so
  // only servers of this kind enter the peer table.
  if (usn.empty() || SsdpMessageHeader(&msg, SSDP_H_ROLE) != "server") return 0;
  const uint32_t state = SsdpMessageHeaderNumber(&msg, SSDP_H_STATE);
  if (msg.kind == 1 && msg.method == "notify" &&
      SsdpMessageHeader(&msg, SSDP_H_NT) == "upnp:rootdevice") {
    const std::string& nts = SsdpMessageHeader(&msg, SSDP_H_NTS);
    if (nts == "ssdp:alive") {
      return SsdpPeerSeen(usn.c_str(), &msg.from, msg.port, state, now, "notify");
    }
    if (nts == "ssdp:byebye") return SsdpPeerGone(usn.c_str(), &msg.from);
    return 0;
  }
  if (msg.kind == 2 && st == "upnp:rootdevice") {
    return SsdpPeerSeen(usn.c_str(), &msg.from, msg.port, state, now, "search");
  }
  return 0;
}

// Each round runs the timers, reports changes, then waits for a datagram, the stop or one second.
// Changes found by Handle are kept in flags and reported at the top of the next round, which
// follows at once, together with those of the expiry.
unsigned SsdpThread(void* arg) {
  SocketRecord& rec = *static_cast<SocketRecord*>(arg);
  Module& m = M();
  SsdpTimers timers;
  int flags = 0;
  std::vector<char> buf(SSDP_DATAGRAM_SIZE);
  while (m.running.load()) {
    const int64_t now = Now();
    const int due = SsdpTimersRound(&timers, rec.roles, now, m.lastAnnounce.load());
    if (due & SSDP_DUE_ANNOUNCE) SsdpAnnounce(1);
    if (due & SSDP_DUE_EXPIRY) flags |= SsdpPeersExpire(now);
    Notify(flags);
    flags = 0;
    // A round a second for the timers, and a datagram or the stop at once.
    pollfd wait[2] = {{rec.socket, POLLIN, 0}, {rec.stopFd, POLLIN, 0}};
    const int w = poll(wait, rec.stopFd >= 0 ? 2 : 1, 1000);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Logging may change errno, and the test below decides by it whether the thread goes on.
      const int e = errno;
      LogWrite("network error: recvfrom(): %s", NetErrorName(e));
      errno = e;
    }
    // The stop: the loop's own test of the flag ends it, which also orders
    // the stopping thread's last use of the socket before the close below.
    if (w > 0 && wait[1].revents) continue;
    SsdpMessage msg;
    // A wait that timed out leaves n at 0 and goes on to the next round; a failed poll makes it -1
    // and takes the error path.
    int n = w < 0 ? -1 : 0;
    if (w > 0) n = NetRecvFrom(rec.socket, buf.data(), static_cast<int>(buf.size()), &msg.from, &msg.port);
    if (n < 0) {
      // The socket is non-blocking, so a datagram that poll announced but the kernel then dropped
      // shows up as EAGAIN, which is no reason to end.
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // a real socket error ends this socket's thread
    }
    // Only senders in the local address ranges are heard; datagrams from elsewhere are dropped
    // before they are parsed.
    if (n == 0 || !NetIsLocalAddress(&msg.from)) continue;
    if (!SsdpMessageParse(&msg, buf.data(), static_cast<size_t>(n))) continue;
    // The time is taken again because the wait may have lasted up to a second since the round
    // began.
    flags |= Handle(rec, msg, Now());
  }
  close(rec.socket);
  rec.socket = -1;
  return 0;
}

// Takes over the record. On success it moves to the module's list, where SsdpStop finds it; on
// failure the socket is closed here, since no thread exists to do so, and the record is freed.
bool StartThread(std::unique_ptr<SocketRecord> rec) {
  Module& m = M();
  rec->stopFd = m.stopFd;
  rec->thread = SysCreateThread(SsdpThread, rec.get(), nullptr);
  if (!rec->thread) {
    close(rec->socket);
    return false;
  }
  m.sockets.push_back(std::move(rec));
  return true;
}

// The receiver on port 1900, joined to the group once per local IPv4
// address: a join on "any" needs a multicast route, which a host with only
// loopback does not have.
void StartReceiver(int roles) {
  // Failures here leave the service without a receiver, but SsdpStart still reports success and
  // any client sockets still work.
  Module& m = M();
  auto rec = std::make_unique<SocketRecord>();
  rec->roles = roles;
  rec->socket = NetBindUdp(1, SSDP_PORT);
  if (rec->socket < 0) return;
  NetGetLocalAddress(rec->socket, &rec->local, &rec->port);
  int joined = 0;
  for (const NetAddress& entry : m.local) {
    if (entry.family != 1) continue;
    ip_mreq req{};
    memcpy(&req.imr_multiaddr, kGroup, 4);
    memcpy(&req.imr_interface, entry.address, 4);
    if (setsockopt(rec->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0) {
      ++joined;
    } else {
      char text[64];
      const NetAddress bare = Bare(entry);
      LogWrite("SSDP error: joining the multicast group on %s: %s",
               NetAddressToText(text, sizeof text, &bare), NetErrorName(errno));
    }
  }
  if (joined == 0) {
    close(rec->socket);
    return;
  }
  // The exception is asked for only once a thread serves the port, and the result is kept so that
  // SsdpStop removes only what was made here.
  if (StartThread(std::move(rec))) m.firewall = NetOpenFirewallException(17, SSDP_PORT, 1) != 0;
}

// Opens one socket per local IPv4 address on a port the kernel picks, and sends one search from
// each. Search answers come back to that port, so they reach this socket's thread rather than the
// receiver on port 1900.
void StartClientSockets() {
  Module& m = M();
  const NetAddress group = GroupAddress();
  for (const NetAddress& entry : m.local) {
    if (entry.family != 1) continue;
    auto rec = std::make_unique<SocketRecord>();
    rec->roles = SSDP_ROLE_CLIENT;
    const NetAddress address = Bare(entry);
    rec->socket = NetBindUdpAddress(&address, 0);
    if (rec->socket < 0) continue;
    NetGetLocalAddress(rec->socket, &rec->local, &rec->port);
    in_addr via{};
    memcpy(&via, address.address, 4);
    setsockopt(rec->socket, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    // The record is moved into StartThread, so the descriptor must be copied before the call.
    const int s = rec->socket;
    if (!StartThread(std::move(rec))) continue;
    char buf[SSDP_DATAGRAM_SIZE];
    const size_t n = SsdpFormatSearch(buf, sizeof buf);
    SendDatagram(s, &group, SSDP_PORT, buf, n);
  }
}

void ReadLocalAddresses() {
  Module& m = M();
  NetAddress table[NET_MAX_LOCAL_ADDRESSES];
  int count = NetGetLocalAddresses(table, NET_MAX_LOCAL_ADDRESSES);
  // A negative count, an error, is treated as an empty table.
  m.local.assign(table, table + (count > 0 ? count : 0));
  NetAddress loop{};
  loop.family = 1;
  const uint8_t bytes[8] = {127, 0, 0, 1, 255, 0, 0, 0};
  memcpy(loop.address, bytes, 8);
  m.local.push_back(loop);
}

std::string PeerKey(const char* usn) { return usn ? usn : ""; }

}  // namespace

// --- lines ------------------------------------------------------------------

size_t SsdpAppendLine(char* buf, size_t size, const char* text) {
  const size_t len = strlen(text);
  if (!buf || len + 3 > size) return 0;
  memcpy(buf, text, len);
  buf[len] = '\r';
  buf[len + 1] = '\n';
  buf[len + 2] = 0;
  return len + 2;
}

// Accepts CR LF, a lone CR or a lone LF as the end of a line. Returns the bytes consumed with the
// line end, so "ab\r\ncd" gives "ab" and 4. With input left it consumes at least one byte, which
// keeps the loop of SsdpMessageParse moving.
size_t SsdpReadLine(std::string* out, const char* data, size_t length) {
  size_t i = 0;
  while (i < length && data[i] != '\r' && data[i] != '\n') ++i;
  out->assign(data, i);
  if (i < length && data[i] == '\r') {
    ++i;
    if (i < length && data[i] == '\n') ++i;
  } else if (i < length) {
    ++i;
  }
  return i;
}

void SsdpTrimLeft(std::string* text) {
  size_t i = 0;
  while (i < text->size() && isspace(static_cast<unsigned char>((*text)[i]))) ++i;
  text->erase(0, i);
}

void SsdpTrimRight(std::string* text) {
  size_t n = text->size();
  while (n > 0 && isspace(static_cast<unsigned char>((*text)[n - 1]))) --n;
  text->resize(n);
}

void SsdpTrim(std::string* text) {
  // The right end goes first, so that the erase at the left has fewer characters to move.
  SsdpTrimRight(text);
  SsdpTrimLeft(text);
}

// Empty parts are kept: "a  b" split at the blank gives "a", "" and "b", and an empty text gives
// one empty part. Callers that want words drop the empty ones.
void SsdpSplit(std::vector<std::string>* out, const std::string& text, char separator) {
  out->clear();
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    out->push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void SsdpLowerInPlace(std::string* text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : *text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

std::string SsdpLowerCopy(const std::string& text) {
  std::string copy = text;
  SsdpLowerInPlace(&copy);
  return copy;
}

// Cuts the text to max - 1 characters and ends it with a zero; a null text gives an empty string.
// Returns the characters copied, so a cut is not reported.
size_t SsdpCopyText(char* dst, size_t max, const char* text) {
  if (!dst || max == 0) return 0;
  const size_t n = text ? strnlen(text, max - 1) : 0;
  if (n) memcpy(dst, text, n);
  dst[n] = 0;
  return n;
}

// --- messages -----------------------------------------------------------------

int SsdpMessageParse(SsdpMessage* msg, const char* data, size_t length) {
  // The position in this table is the header id stored in the message, so the order must match the
  // SSDP_H_ constants.
  static const char* const kNames[SSDP_H_COUNT] = {
      "location", "server", "host", "cache-control", "ext", "st", "nt", "nts",
      "usn", "date", "man", "mx", "opt", "x-dm-role", "x-dm-state"};
  msg->kind = 0;
  msg->headers.clear();
  std::string line;
  size_t at = 0;
  bool started = false;
  while (at < length) {
    at += SsdpReadLine(&line, data + at, length - at);
    if (!started) {
      SsdpTrim(&line);
      // Blank lines before the start line are skipped.
      if (line.empty()) continue;
      started = true;
      std::vector<std::string> parts, words;
      SsdpSplit(&parts, line, ' ');
      for (std::string& w : parts) {
        if (!w.empty()) words.push_back(std::move(w));
      }
      // Both forms need three words: "NOTIFY * HTTP/1.1" or "HTTP/1.1 200 OK". A status line
      // without a reason text is refused.
      if (words.size() < 3) return 0;
      if (SsdpLowerCopy(words[0]) == "http/1.1") {
        const std::string& s = words[1];
        // At most nine digits, so the conversion below cannot overflow an unsigned int.
        if (s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
        msg->status = static_cast<unsigned>(strtoul(s.c_str(), nullptr, 10));
        if (msg->status == 0) return 0;
        msg->reason = words[2];
        for (size_t w = 3; w < words.size(); ++w) msg->reason += " " + words[w];
        msg->kind = 2;
      } else {
        msg->method = SsdpLowerCopy(words[0]);
        msg->target = words[1];
        msg->kind = 1;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    SsdpTrim(&name);
    SsdpLowerInPlace(&name);
    for (int id = 0; id < SSDP_H_COUNT; ++id) {
      if (name != kNames[id]) continue;
      std::string value = line.substr(colon + 1);
      SsdpTrim(&value);
      msg->headers.emplace_back(id, std::move(value));
      break;
    }
  }
  // Still 0 when the data held nothing but blank lines.
  return msg->kind != 0;
}

// When a header is repeated, the first one wins. The pointer leads into the message and lasts
// until its headers change.
const std::pair<int, std::string>* SsdpMessageGetHeader(const SsdpMessage* msg, int id) {
  for (const auto& h : msg->headers) {
    if (h.first == id) return &h;
  }
  return nullptr;
}

const std::string& SsdpMessageHeader(const SsdpMessage* msg, int id) {
  // A static empty string, so a reference can be returned for a missing header too. Callers
  // therefore cannot tell a missing header from an empty one.
  static const std::string kNone;
  const auto* h = SsdpMessageGetHeader(msg, id);
  return h ? h->second : kNone;
}

size_t SsdpMessageCopyHeader(const SsdpMessage* msg, int id, char* dst, size_t max) {
  return SsdpCopyText(dst, max, SsdpMessageHeader(msg, id).c_str());
}

uint32_t SsdpMessageHeaderNumber(const SsdpMessage* msg, int id) {
  // A header that is missing or does not start with a number gives 0.
  return static_cast<uint32_t>(strtoul(SsdpMessageHeader(msg, id).c_str(), nullptr, 10));
}

size_t SsdpFormatNotify(char* buf, size_t size, const NetAddress* local, int alive) {
  return FormatLines(buf, size,
                     {"NOTIFY * HTTP/1.1", kServerHeader, "HOST: 239.255.255.250:1900",
                      LocationLine(local), "NT: upnp:rootdevice",
                      alive ? "NTS: ssdp:alive" : "NTS: ssdp:byebye", UsnLine(),
                      "CACHE-CONTROL: max-age=" + std::to_string(SSDP_MAX_AGE),
                      "X-DM-ROLE: server", StateLine(), ""});
}

// The searcher's address selects the local address for LOCATION, so the answer names one on the
// searcher's own subnet.
size_t SsdpFormatSearchResponse(char* buf, size_t size, const NetAddress* searcher) {
  return FormatLines(buf, size,
                     {"HTTP/1.1 200 OK", kServerHeader, LocationLine(searcher),
                      "CACHE-CONTROL: max-age=" + std::to_string(SSDP_MAX_AGE), "EXT:",
                      "ST: upnp:rootdevice", UsnLine(), "X-DM-ROLE: server", StateLine(), ""});
}

size_t SsdpFormatSearch(char* buf, size_t size) {
  return FormatLines(buf, size,
                     {"M-SEARCH * HTTP/1.1", "Host: 239.255.255.250:1900", "ST: upnp:rootdevice",
                      "Man: \"ssdp:discover\"", "MX: 3", ""});
}

// --- timers and peers ---------------------------------------------------------

int SsdpTimersRound(SsdpTimers* t, int roles, int64_t now, int64_t lastAnnounce) {
  // previous is 0 only before the first round, when there is nothing to compare with. A jump of
  // the clock in either direction, as after a sleep, starts a pause, so that peers are not all
  // expired before they had a chance to announce themselves again.
  if (t->previous != 0) {
    const int64_t moved = now > t->previous ? now - t->previous : t->previous - now;
    if (moved > SSDP_JUMP) {
      t->pause = (roles & SSDP_ROLE_SERVER) ? SSDP_PAUSE_SERVER : SSDP_PAUSE_CLIENT;
    }
  }
  t->previous = now;
  int due = 0;
  if (t->pause == 0) {
    // Differences taken unsigned, as a clock set back must not stop the
    // timers for good: after the pause they run at once.
    if ((roles & SSDP_ROLE_SERVER) && static_cast<uint64_t>(now - lastAnnounce) > SSDP_MAX_AGE) {
      due |= SSDP_DUE_ANNOUNCE;
    }
    if ((roles & SSDP_ROLE_CLIENT) &&
        static_cast<uint64_t>(now - t->lastCheck) > SSDP_CHECK_INTERVAL) {
      due |= SSDP_DUE_EXPIRY;
      t->lastCheck = now;
    }
  } else {
    // Counted in rounds, not seconds: a round also ends early when a datagram arrives.
    --t->pause;
  }
  return due;
}

// Adds or refreshes a peer and returns the change flags. The caller passes them on after the lock
// is released, so the callback does not run under it.
int SsdpPeerSeen(const char* usn, const NetAddress* from, uint16_t port, uint32_t state,
                 int64_t now, const char* how) {
  Module& m = M();
  m.lock.CSectionLock("ssdp", __LINE__);
  int flags = 0;
  auto it = m.peers.find(PeerKey(usn));
  if (it == m.peers.end()) {
    // A full table refuses new peers only; known ones take the other branch and are still
    // refreshed.
    if (m.peers.size() >= SSDP_MAX_PEERS) {
      if (!m.fullLogged) {
        SsdpLog(from, "peer table full (%d): %s and further new peers not added", SSDP_MAX_PEERS,
                usn);
        m.fullLogged = true;
      }
    } else {
      SsdpPeer peer{};
      peer.info.family = from->family;
      memcpy(peer.info.address, from->address, sizeof peer.info.address);
      peer.info.port = port;
      peer.lastSeen = now;
      peer.state = state;
      m.peers.emplace(PeerKey(usn), peer);
      SsdpLog(from, "added %s (%s)", usn, how);
      flags = SSDP_CHANGE_ADDED;
    }
  } else {
    SsdpPeer& peer = it->second;
    peer.info.family = from->family;
    memcpy(peer.info.address, from->address, sizeof peer.info.address);
    peer.info.port = port;
    peer.lastSeen = now;
    // A refresh reports an update each time, and a state change as well when the number differs
    // from the stored one, so the comparison must come before the assignment below.
    flags = SSDP_CHANGE_UPDATED | (peer.state != state ? SSDP_CHANGE_STATE : 0);
    peer.state = state;
    SsdpLog(from, "updated %s (%s)", usn, how);
  }
  m.lock.CSectionUnlock("ssdp", __LINE__);
  return flags;
}

int SsdpPeerGone(const char* usn, const NetAddress* from) {
  Module& m = M();
  m.lock.CSectionLock("ssdp", __LINE__);
  // A byebye for an unknown peer erases nothing and returns 0, so no change is reported.
  const bool removed = m.peers.erase(PeerKey(usn)) > 0;
  if (removed) {
    SsdpLog(from, "removed %s (byebye)", usn);
    m.fullLogged = false;
  }
  m.lock.CSectionUnlock("ssdp", __LINE__);
  return removed ? SSDP_CHANGE_REMOVED : 0;
}

int SsdpPeersExpire(int64_t now) {
  Module& m = M();
  m.lock.CSectionLock("ssdp", __LINE__);
  int flags = 0;
  for (auto it = m.peers.begin(); it != m.peers.end();) {
    // A peer last seen exactly SSDP_PEER_LIFETIME seconds ago stays; it goes one second later.
    if (it->second.lastSeen + SSDP_PEER_LIFETIME < now) {
      NetAddress from{};
      from.family = it->second.info.family;
      memcpy(from.address, it->second.info.address, sizeof it->second.info.address);
      SsdpLog(&from, "removed %s (timeout)", it->first.c_str());
      // The log line above uses the key and the address, so it must come before the erase, which
      // returns the next valid position.
      it = m.peers.erase(it);
      flags = SSDP_CHANGE_REMOVED;
      m.fullLogged = false;
    } else {
      ++it;
    }
  }
  m.lock.CSectionUnlock("ssdp", __LINE__);
  return flags;
}

// With a null out it counts the matching peers and ignores capacity; otherwise it fills at most
// capacity records. The table may change between a counting call and a filling one, so the second
// result is the one to use.
int SsdpGetPeers(SsdpPeerInfo* out, int capacity, int serversOnly) {
  Module& m = M();
  m.lock.CSectionLock("ssdp", __LINE__);
  int n = 0;
  for (const auto& [usn, peer] : m.peers) {
    // Bit 0 of the announced state decides whether a peer counts as a server here.
    if (serversOnly && !(peer.state & 1)) continue;
    if (out) {
      if (n >= capacity) break;
      out[n] = peer.info;
    }
    ++n;
  }
  m.lock.CSectionUnlock("ssdp", __LINE__);
  return n;
}

// --- addresses ----------------------------------------------------------------

int SsdpLocalAddressIn(const NetAddress* table, int count, NetAddress* out,
                       const NetAddress* address) {
  if (!address || address->family != 1) return 0;
  static const uint8_t kLoop[4] = {127, 0, 0, 1};
  // Loopback is its own local address, whatever the table holds.
  if (memcmp(address->address, kLoop, 4) == 0) {
    *out = Bare(*address);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    const NetAddress& e = table[i];
    if (e.family != 1) continue;
    bool same = true;
    for (int b = 0; b < 4; ++b) {
      const uint8_t mask = e.address[4 + b];
      same = same && (e.address[b] & mask) == (address->address[b] & mask);
    }
    if (same) {
      *out = Bare(e);
      return 1;
    }
  }
  return 0;
}

int SsdpLocalAddressFor(NetAddress* out, const NetAddress* address) {
  const std::vector<NetAddress>& local = M().local;
  return SsdpLocalAddressIn(local.data(), static_cast<int>(local.size()), out, address);
}

std::string SsdpUuid() {
  Module& m = M();
  // Returns a copy made under the lock, as a start may replace the text.
  std::lock_guard<std::mutex> hold(m.uuidLock);
  return m.uuid;
}

// --- life cycle ---------------------------------------------------------------

int SsdpStart(int roles, SsdpChangeCallback callback) {
  // Returns 0 only when the profile disables the service, and 1 when it runs already; in that case
  // the new roles and callback are ignored.
  Module& m = M();
  std::lock_guard<std::mutex> hold(m.startStop);
  if (ProfileGetYesNo("ssdp", "disable")) return 0;
  if (m.running.load()) return 1;
  NetInit();
  m.roles.store(roles);
  m.callback.store(callback);
  // With 0 here the receiver's first round finds the announcement overdue and sends it at once.
  m.lastAnnounce.store(0);
  ReadLocalAddresses();
  // If this fails, the descriptor stays -1 and the threads poll their socket alone, noticing the
  // stop within a second.
  if (m.stopFd < 0) m.stopFd = eventfd(0, EFD_CLOEXEC);
  m.running.store(1);
  if (roles & SSDP_ROLE_SERVER) {
    char uuid[64] = "";
    ProfileGetString("ssdp", "uuid", uuid, sizeof uuid);
    // Made once and saved in the profile, so peers know this server by the same USN after a
    // restart.
    if (uuid[0] == 0) {
      UuidCreateText(uuid, sizeof uuid);
      ProfileSetString("ssdp", "uuid", uuid);
    }
    {
      std::lock_guard<std::mutex> u(m.uuidLock);
      m.uuid = uuid;
    }
    // Comes before the receiver, whose first announcement already puts the port from SsdpWebPort
    // into LOCATION.
    SsdpWebStart(uuid);
  }
  if (roles & (SSDP_ROLE_SERVER | SSDP_ROLE_CLIENT)) StartReceiver(roles);
  if (roles & SSDP_ROLE_CLIENT) StartClientSockets();
  LogWrite("SSDP service started");
  return 1;
}

int SsdpSetState(uint32_t state) {
  Module& m = M();
  // under the start's lock: the address table stays while this announces
  std::lock_guard<std::mutex> hold(m.startStop);
  if (!m.running.load()) return 0;
  // Stored before the announcement, which reads it for its X-DM-STATE line.
  m.state.store(state);
  if (m.roles.load() & SSDP_ROLE_SERVER) SsdpAnnounce(1);
  return 1;
}

int SsdpStop() {
  Module& m = M();
  std::lock_guard<std::mutex> hold(m.startStop);
  if (!m.running.load()) return 1;
  // Cleared first, so that threads still finishing a round report no more changes.
  m.callback.store(nullptr);
  m.running.store(0);
  if (m.stopFd >= 0) {
    const uint64_t one = 1;
    // Nobody reads the counter back, so the descriptor stays readable and this one write wakes
    // every thread. The flag is cleared before it, because a woken thread looks at the flag to
    // decide whether to end.
    if (write(m.stopFd, &one, sizeof one) < 0) LogWrite("SSDP error: stop not signalled: %s", strerror(errno));
  }
  // The threads see the stop at once (or the flag within their next round
  // of 1 s). Waiting for them keeps a new start from sharing its flag with
  // the old threads, and no round of theirs can announce "alive" behind the
  // byebye.
  bool allEnded = true;
  for (auto& rec : m.sockets) {
    if (!SysWaitThread(rec->thread, kThreadWaitMs)) {
      (void)rec.release();  // still in use by a thread that did not end
      allEnded = false;
      continue;
    }
    SysCloseThread(rec->thread);
  }
  m.sockets.clear();
  // A thread that did not end may still wait on the descriptor: it is left
  // to that thread, and the next start makes a new one.
  if (allEnded && m.stopFd >= 0) close(m.stopFd);
  m.stopFd = -1;
  if (m.roles.load() & SSDP_ROLE_SERVER) {
    // Sent after the wait for the threads and before the web server stops, since the byebye also
    // carries a LOCATION with its port.
    SsdpAnnounce(0);
    LogWrite("SSDP sending byebye");
  }
  SsdpWebStop();
  if (m.firewall) NetCloseFirewallException(17, SSDP_PORT, 1);
  m.firewall = false;
  LogWrite("SSDP service stopped");
  return 1;
}
