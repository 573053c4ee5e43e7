// smtpc.cpp - the SMTP client and its spooler thread.
//
// One spooler thread owns the delivery state: the relay-failed flag of the
// running round, the TLS state of each destination and the back-off of the
// domains whose direct delivery failed. The server thread only starts and
// stops it; dialog threads only drop ".out" files and move the next run.
#include "net/smtpc.h"

#include <arpa/nameser.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <resolv.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysdefs.h"
#include "common/thread.h"
#include "common/time.h"
#include "net/mail.h"
#include "net/socket.h"

namespace {

constexpr int kRingSize = 32;
// The first back-off of a domain skips one round; each further failure
// doubles it up to four hours.
std::atomic<int32_t> g_backoffFirst{1800};
std::atomic<int32_t> g_backoffMax{4 * 3600};

struct FailedDomain {
  uint8_t digest[16];
  int32_t until;     // no direct delivery before this time
  int32_t failures;  // consecutive failures
};

std::mutex g_lock;  // guards everything below except the atomics
std::condition_variable g_wake;
SysThreadHandle g_thread = nullptr;
std::atomic<bool> g_threadAlive{false};
std::atomic<bool> g_run{false};
bool g_keepDelivered = false;
SSL_CTX* g_tls = nullptr;
std::atomic<bool> g_relayFailed{false};
// Destinations that offered no STARTTLS or refused it, with the time they
// did; they are reached without TLS until the mark is an hour old.
std::map<std::string, int32_t> g_tlsOff;
constexpr int32_t kTlsOffSeconds = 3600;
std::atomic<int32_t (*)(void)> g_clock{nullptr};
FailedDomain g_ring[kRingSize];
int g_ringNext = 0;
std::atomic<int> g_replyMs{30000};
std::atomic<int> g_dataEndMs{600000};
std::atomic<uint16_t> g_mxPort{25};

SSL_CTX* TakeTls() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_tls) SSL_CTX_up_ref(g_tls);
  return g_tls;
}

int32_t Now() {
  auto fn = g_clock.load();
  return fn ? fn() : TimeNow();
}

bool TlsOff(const std::string& destination) {
  int32_t now = Now();
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_tlsOff.find(destination);
  if (it == g_tlsOff.end()) return false;
  if (now - it->second < kTlsOffSeconds) return true;
  g_tlsOff.erase(it);
  return false;
}

void SetTlsOff(const std::string& destination) {
  int32_t now = Now();
  std::lock_guard<std::mutex> g(g_lock);
  g_tlsOff[destination] = now;
}

// Wakes the spooler to look at its run flag and next run time again. The
// lock is taken first, so that a spooler between its look and its wait
// cannot miss the call.
void WakeSpooler() {
  { std::lock_guard<std::mutex> g(g_lock); }
  g_wake.notify_all();
}

std::string Destination(const char* host, int port) {
  return std::string(host ? host : "") + ":" + std::to_string(port);
}

std::string ProfileText(const char* key, size_t size) {
  std::string buf(size + 1, '\0');
  ProfileGetString("smtp", key, buf.data(), buf.size());
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// The keys of section "smtp" that a delivery needs, read once per round of
// the spooler (each read of the profile takes its lock and the whole file).
struct Settings {
  std::string mailer;
  std::string user;
  std::string pass;
  bool noSsl = false;
};

Settings ReadSettings() {
  Settings s;
  s.mailer = ProfileText("mailer", 260);
  s.user = ProfileText("user", 64);
  s.pass.assign(65, '\0');
  ProfileGetPassword("smtp", "pass", s.pass.data(), s.pass.size());
  s.pass.resize(strlen(s.pass.c_str()));
  s.noSsl = ProfileGetInt("smtp", "no_ssl") != 0;
  return s;
}

int DeliverFile(const char* path, const Settings& settings);

std::string Base64(const std::string& data) {
  if (data.empty()) return "";
  std::string out(MailBase64Encode(nullptr, data.data(), data.size(), 0), '\0');
  out.resize(MailBase64Encode(out.data(), data.data(), data.size(), 0));
  return out;
}

void LogTlsErrors(FILE* log, int sslError) {
  if (!log) return;
  fprintf(log, "SSL error: %d\n", sslError);
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    fprintf(log, "%s\n", text);
  }
}

std::string SpoolSibling(const char* path, const char* extension) {
  std::string s = path;
  size_t slash = s.rfind('/');
  size_t dot = s.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.resize(dot);
  return s + "." + extension;
}

void RenameTo(const char* path, const char* extension) {
  std::string to = SpoolSibling(path, extension);
  rename(path, to.c_str());
}

// The relay of `mailer`: host and port (0 when none is given).
void SplitMailer(const std::string& mailer, std::string* host, int* port) {
  size_t colon = mailer.find(':');
  *host = mailer.substr(0, colon);
  *port = colon == std::string::npos ? 0 : atoi(mailer.c_str() + colon + 1);
}

int ConnectRelay(const std::string& host, int port, int* used) {
  if (port > 0) {
    *used = port;
    return Net4ConnectHost(host.c_str(), static_cast<uint16_t>(port));
  }
  for (int p : {25, 587}) {
    *used = p;
    int s = Net4ConnectHost(host.c_str(), static_cast<uint16_t>(p));
    if (s >= 0) return s;
  }
  return -1;
}

struct MxRecord {
  int preference;
  std::string host;
};

// The exchangers of a domain by preference (RFC 5321 section 5.1); records
// of one preference keep the order of the answer.
std::vector<MxRecord> LookupMx(const char* domain) {
  std::vector<MxRecord> out;
  struct __res_state res;
  memset(&res, 0, sizeof res);
  if (res_ninit(&res) != 0) return out;
  std::vector<unsigned char> answer(65536);
  int n = res_nquery(&res, domain, ns_c_in, ns_t_mx, answer.data(), static_cast<int>(answer.size()));
  if (n > 0) {
    ns_msg msg;
    if (ns_initparse(answer.data(), n, &msg) == 0) {
      int count = ns_msg_count(msg, ns_s_an);
      for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        char name[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 2, name, sizeof name) < 0) continue;
        out.push_back({static_cast<int>(ns_get16(rd)), name});
      }
    }
  }
  res_nclose(&res);
  std::stable_sort(out.begin(), out.end(),
                   [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
  return out;
}

int ConnectMx(const char* domain, std::string* host) {
  uint16_t port = g_mxPort.load();
  std::vector<MxRecord> mx = LookupMx(domain);
  if (mx.empty()) {
    *host = domain;
    return Net4ConnectHost(domain, port);
  }
  for (const MxRecord& r : mx) {
    int s = Net4ConnectHost(r.host.c_str(), port);
    if (s >= 0) {
      *host = r.host;
      return s;
    }
  }
  return -1;
}

std::string Envelope(const char* line) {
  std::string v = line;
  size_t colon = v.find(':');
  v = colon == std::string::npos ? "" : v.substr(colon + 1);
  while (!v.empty() && StrIsSpace(static_cast<unsigned char>(v.back()))) v.pop_back();
  size_t start = 0;
  while (start < v.size() && StrIsSpace(static_cast<unsigned char>(v[start]))) ++start;
  v = v.substr(start);
  size_t lt = v.find('<', 1);
  if (lt != std::string::npos) v = v.substr(lt);
  return v;
}

int32_t Backoff(int failures) {
  int32_t b = g_backoffFirst.load(), most = g_backoffMax.load();
  for (int i = 1; i < failures && b < most; ++i) b *= 2;
  return std::min(b, most);
}

int FindDomain(const uint8_t digest[16]) {
  for (int i = 0; i < kRingSize; ++i) {
    if (memcmp(g_ring[i].digest, digest, 16) == 0 && g_ring[i].failures > 0) return i;
  }
  return -1;
}

void DomainDigest(const char* domain, uint8_t out[16]) {
  // Domains compare without case.
  std::string d = domain ? domain : "";
  for (char& c : d) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  Md5Digest(out, d.data(), d.size());
}

void ClearFailedDomain(const char* domain) {
  uint8_t d[16];
  DomainDigest(domain, d);
  std::lock_guard<std::mutex> g(g_lock);
  int i = FindDomain(d);
  if (i >= 0) memset(&g_ring[i], 0, sizeof g_ring[i]);
}

void SpoolRound(const std::string& outPath, bool* folderGone) {
  *folderGone = false;
  std::string dir = outPath, prefix;
  size_t slash = outPath.rfind('/');
  if (slash != std::string::npos) {
    dir = outPath.substr(0, slash + 1);
    prefix = outPath.substr(slash + 1);
  } else {
    dir = ".";
    prefix = outPath;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) *folderGone = true;
    return;
  }
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < prefix.size() + 4 || n.compare(0, prefix.size(), prefix) != 0) continue;
    if (n.compare(n.size() - 4, 4, ".out") != 0) continue;
    files.push_back((slash == std::string::npos ? "" : dir) + n);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  const Settings settings = ReadSettings();
  for (const std::string& f : files) {
    if (!g_run.load()) return;
    struct stat st{};
    // Only mail files: a folder whose name ends in ".out" (the fax spool of
    // a set-up that shares the folder) is no mail and must never be renamed.
    if (stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(st.st_mtime) > 86400) {
      // Kept as ".error", not deleted: an outage of a day must not lose the
      // notifications silently.
      LogWrite("SMTP error: mail file '%s' too old", FileStripProgramFolder(f.c_str()));
      RenameTo(f.c_str(), "error");
      continue;
    }
    if (DeliverFile(f.c_str(), settings)) {
      bool keep;
      {
        std::lock_guard<std::mutex> g(g_lock);
        keep = g_keepDelivered;
      }
      if (!keep || rename(f.c_str(), SpoolSibling(f.c_str(), "sent").c_str()) != 0) {
        unlink(f.c_str());
      }
    }
  }
}

}  // namespace

// ---- texts, domains, time limits ----

const char* SmtpResultText(int code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "Verbindungsfehler";
    case 2: return "Zeit\xFC" "berschreitung";
    case 3: return "Protokollfehler";
    case 4: return "TLS-Fehler";
    case 5: return "Name oder Passwort nicht akzeptiert";
    case 6: return "Mail-Absender nicht erlaubt";
    case 7: return "Mail-Empf\xE4nger nicht erlaubt";
    case 8: return "Zur\xFC" "ckgewiesen";
    default: return "unknown";
  }
}

void SmtpSetTimeLimits(int replyMs, int dataEndMs) {
  g_replyMs.store(replyMs);
  g_dataEndMs.store(dataEndMs);
}

void SmtpSetMxPort(uint16_t port) { g_mxPort.store(port); }

void SmtpSetBackoff(int firstSeconds, int maxSeconds) {
  g_backoffFirst.store(firstSeconds);
  g_backoffMax.store(maxSeconds);
}

void SmtpSetClock(int32_t (*now)(void)) { g_clock.store(now); }

void SmtpSetTlsOff(const char* host, int port, int off) {
  std::string d = Destination(host, port);
  if (off) {
    SetTlsOff(d);
    return;
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_tlsOff.erase(d);
}

int SmtpIsTlsOff(const char* host, int port) { return TlsOff(Destination(host, port)) ? 1 : 0; }

void SmtpFreeTlsContext() {
  std::lock_guard<std::mutex> g(g_lock);
  // A session still running holds its own reference.
  if (g_tls) SSL_CTX_free(g_tls);
  g_tls = nullptr;
}

int MailAddressDomain(char* buf, size_t size, const char* address) {
  if (!buf || !size || !address) return 0;
  const char* at = strchr(address, '@');
  std::string d = at ? at + 1 : address;
  size_t gt = d.find('>');
  if (gt != std::string::npos) d.resize(gt);
  if (d.size() + 1 > size) {
    *buf = 0;
    return 0;
  }
  StrLCpy(buf, d.c_str(), size);
  return 1;
}

void SmtpAddFailedDomain(const char* domain) {
  uint8_t d[16];
  DomainDigest(domain, d);
  std::lock_guard<std::mutex> g(g_lock);
  int i = FindDomain(d);
  if (i < 0) {
    i = g_ringNext;
    g_ringNext = (g_ringNext + 1) % kRingSize;
    memcpy(g_ring[i].digest, d, 16);
    g_ring[i].failures = 0;
  }
  g_ring[i].failures++;
  g_ring[i].until = TimeNow() + Backoff(g_ring[i].failures);
}

int SmtpIsFailedDomain(const char* domain) {
  uint8_t d[16];
  DomainDigest(domain, d);
  std::lock_guard<std::mutex> g(g_lock);
  int i = FindDomain(d);
  return i >= 0 && TimeNow() < g_ring[i].until ? 1 : 0;
}

int MailConnectMx(const char* domain) {
  if (!domain || !*domain) return -1;
  std::string host;
  return ConnectMx(domain, &host);
}

// ---- the session ----

namespace {

// A reply line: at most this many bytes with its CR LF, and a buffer of
// 512 bytes for it without them.
constexpr int kReplyLineLimit = 510;
constexpr int kReplyLineBuffer = 512;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The lines of one reply from readLine(line, deadline), which gives a
// line's length or a negative result; the deadline is 0 without a limit.
template <class ReadLine>
int ReadReply(int timeoutMs, FILE* log, ReadLine readLine) {
  int64_t deadline = timeoutMs > 0 ? SteadyMs() + timeoutMs : 0;
  for (;;) {
    char line[kReplyLineBuffer];
    int r = readLine(line, deadline);
    if (r < 0) {
      if (log) fprintf(log, "recvline() error %d\n", r);
      return r;
    }
    if (log) fprintf(log, "%s\n", line);
    if (r >= 4 && line[3] == '-') continue;
    return atoi(line);
  }
}

}  // namespace

int SmtpReadReply(int socket, SSL* tls, int timeoutMs, FILE* log) {
  return ReadReply(timeoutMs, log, [&](char* line, int64_t deadline) {
    int left = 0;
    if (deadline) left = static_cast<int>(std::max<int64_t>(deadline - SteadyMs(), 1));
    return NetRecvLine(socket, tls, line, kReplyLineBuffer, left);
  });
}

int SmtpReplyReader::Reply(SSL* tls, int timeoutMs, FILE* log) {
  return ReadReply(timeoutMs, log,
                   [&](char* line, int64_t deadline) { return Line(tls, deadline, line); });
}

// The next CR LF line from the buffer, without its line end: its length,
// or -3 when the line is longer than the limit (its bytes are dropped),
// else Fill's result.
int SmtpReplyReader::Line(SSL* tls, int64_t deadline, char* line) {
  size_t scanned = 0;  // bytes from begin_ known to hold no line end
  for (;;) {
    for (size_t i = begin_ + scanned; i < end_; ++i) {
      size_t length = i - begin_ + 1;  // with this byte
      if (buf_[i] == '\n' && length >= 2 && buf_[i - 1] == '\r' &&
          length <= static_cast<size_t>(kReplyLineLimit)) {
        memcpy(line, buf_ + begin_, length - 2);
        line[length - 2] = 0;
        begin_ = i + 1;
        return static_cast<int>(length - 2);
      }
      if (length > static_cast<size_t>(kReplyLineLimit)) {
        begin_ = i + 1;
        return -3;
      }
    }
    scanned = end_ - begin_;
    if (begin_ > 0) {
      memmove(buf_, buf_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    int r = Fill(tls, deadline);
    if (r < 0) return r;
  }
}

// Receives what is there into the free end of the buffer, waiting for it
// until the deadline: the count, or -1 closed, -2 error, -4 time limit.
// In clear it waits first: we are asked when the buffer holds no whole
// line, mostly right after a command, before the server could answer.
// Under TLS the library is asked first, as it may hold bytes already.
int SmtpReplyReader::Fill(SSL* tls, int64_t deadline) {
  if (socket_ < 0) return -2;
  bool tryFirst = tls != nullptr;
  short want = POLLIN;
  for (;;) {
    int room = static_cast<int>(sizeof buf_ - end_);
    if (tryFirst && tls) {
      ERR_clear_error();
      int r = SSL_read(tls, buf_ + end_, room);
      if (r > 0) {
        end_ += static_cast<size_t>(r);
        return r;
      }
      int e = SSL_get_error(tls, r);
      if (e == SSL_ERROR_ZERO_RETURN) return -1;
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (e == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else {
        return -2;
      }
    } else if (tryFirst) {
      ssize_t r = recv(socket_, buf_ + end_, static_cast<size_t>(room), MSG_DONTWAIT);
      if (r > 0) {
        end_ += static_cast<size_t>(r);
        return static_cast<int>(r);
      }
      if (r == 0) return -1;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    }
    tryFirst = true;
    int left = -1;
    if (deadline) {
      int64_t ms = deadline - SteadyMs();
      if (ms <= 0) return -4;
      left = static_cast<int>(std::min<int64_t>(ms, 0x7fffffff));
    }
    pollfd p{socket_, want, 0};
    if (poll(&p, 1, left) < 0 && errno != EINTR) return -2;
  }
}

int SmtpSendLine(int socket, SSL* tls, const char* line, FILE* log) {
  if (log) fprintf(log, "%s\n", line);
  return NetSendLine(socket, tls, line);
}

namespace {

// Sends the spool file with every line whole, and the end-of-data line
// when asked to, in the same write as the last lines: a separate small
// write would wait for the peer's delayed acknowledgement. Returns the line
// count (without the dot line) or -1.
int SendFile(int socket, SSL* tls, const char* path, bool endOfData) {
  FILE* f = fopen(path, "rbe");
  if (!f) return -1;
  std::string out;
  out.reserve(1 << 17);
  int lines = 0;
  bool failed = false;
  bool pendingCr = false;
  bool open = false;  // a line has begun
  char buf[65536];
  size_t n;
  auto flush = [&] {
    if (out.empty() || failed) return;
    if (NetSendAll(socket, tls, out.data(), static_cast<int>(out.size())) < 0) failed = true;
    out.clear();
  };
  while (!failed && (n = fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (pendingCr) {
        pendingCr = false;
        if (c == '\n') continue;  // the LF of a CR LF
      }
      if (c == '\r' || c == '\n') {
        out += "\r\n";
        ++lines;
        open = false;
        pendingCr = c == '\r';
        continue;
      }
      out += c;
      open = true;
    }
    if (out.size() >= (1 << 16)) flush();
  }
  if (open) {
    out += "\r\n";
    ++lines;
  }
  if (endOfData) out += ".\r\n";
  bool readError = ferror(f) != 0;
  fclose(f);
  flush();
  return failed || readError ? -1 : lines;
}

struct Session {
  int socket;
  SmtpReplyReader reader{socket};
  SSL* tls = nullptr;
  FILE* log = nullptr;
  int last = 0;
  int Reply(int ms) {
    last = reader.Reply(tls, ms, log);
    return last;
  }
  int Send(const char* line) { return SmtpSendLine(socket, tls, line, log); }
  int SendQuiet(const char* line, const char* shown) {
    if (log && shown) fprintf(log, "%s\n", shown);
    return NetSendLine(socket, tls, line);
  }
};

// How a session ended: its result (as SmtpSession's) and last reply code.
struct Outcome {
  int result = -1;  // -1: not tried
  int lastReply = 0;
  bool secure = false;
  // The session went in clear because we left TLS out ourselves: the retry
  // after our failed handshake. (A marked destination is not: it refused
  // TLS itself.)
  bool downgraded = false;
};

// SmtpSession, with STARTTLS left out when withTls is false.
Outcome RunSession(int socket, const char* host, const char* sender, const char* recipient,
                   const char* spoolPath, int allowAuth, bool withTls,
                   const Settings& settings) {
  Outcome out;
  if (socket < 0) {
    out.result = 1;
    return out;
  }
  Session s{socket};
  // The transcript stays in memory; only a failed session appends it to
  // the protocol log beside the spool file.
  std::string logPath = SpoolSibling(spoolPath ? spoolPath : "mail", "log");
  char* transcript = nullptr;
  size_t transcriptSize = 0;
  s.log = spoolPath ? open_memstream(&transcript, &transcriptSize) : nullptr;
  if (s.log) fputs("---\n", s.log);
  const std::string& user = settings.user;
  const std::string& pass = settings.pass;
  const bool noSsl = settings.noSsl;
  const int replyMs = g_replyMs.load();
  uint16_t peerPort = 0;
  Net4GetPeerPort(socket, nullptr, &peerPort);
  std::string dest = Destination(host, peerPort);
  SSL_CTX* ctx = TakeTls();
  bool isSecure = false;
  char line[1200];
  int result = 0;

  auto run = [&]() -> int {
    if (s.Reply(replyMs) < 0) return 2;
    if (s.last != 220) return 3;
    uint32_t local = 0;
    char ip[64] = "127.0.0.1";
    if (Net4GetLocalPort(socket, &local, nullptr) == 1 && local) {
      NetIpv4ToText(ip, sizeof ip, local);
    }
    snprintf(line, sizeof line, "EHLO [%s]", ip);
    if (s.Send(line) < 0 || s.Reply(replyMs) < 0) return 2;
    if (s.last == 550) return 8;
    if (s.last != 250) return 3;

    if (ctx && withTls && !TlsOff(dest)) {
      // A time-out, a cut or a failed handshake here says nothing about the
      // server's TLS: the destination is not marked for it, so that the
      // next session tries again.
      if (s.Send("STARTTLS") < 0 || s.Reply(replyMs) < 0) return 2;
      if (s.last == 421) return 3;  // the server closes the session
      if (s.last == 220) {
        // Whatever came after the 220 was sent in clear: it must never be
        // read as a reply over TLS.
        s.reader.Forget();
        s.tls = SSL_new(ctx);
        int sslError = 0;
        int ok = 0;
        if (s.tls && SSL_set_fd(s.tls, socket) == 1) {
          SSL_set_connect_state(s.tls);
          if (host && *host) NetTlsSetHost(s.tls, host);
          ok = NetTlsHandshake(s.tls, replyMs, &sslError);
        }
        if (ok != 1) {
          LogTlsErrors(s.log, sslError);
          return 4;
        }
        snprintf(line, sizeof line, "EHLO [%s]", ip);
        if (s.Send(line) < 0 || s.Reply(replyMs) < 0) return 2;
        if (s.last != 250) return 3;
        isSecure = true;
      } else {
        // The server offered no STARTTLS or refused it: on in clear, and
        // not asked again for an hour.
        SetTlsOff(dest);
      }
    }

    if (allowAuth && !user.empty()) {
      if (!isSecure && !noSsl) {
        // Credentials go out only over TLS, unless the operator switched
        // TLS off for this installation.
        if (s.log) fputs("AUTH not sent: connection not secure\n", s.log);
      } else {
        std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + pass;
        std::string cmd = "AUTH PLAIN " + Base64(plain);
        if (s.SendQuiet(cmd.c_str(), "AUTH PLAIN") < 0 || s.Reply(replyMs) < 0) return 2;
        if (s.last != 235) {
          if (s.Send("AUTH LOGIN") < 0 || s.Reply(replyMs) < 0) return 2;
          if (s.last != 334) return 5;
          if (s.SendQuiet(Base64(user).c_str(), nullptr) < 0 || s.Reply(replyMs) < 0) return 2;
          if (s.last != 334) return 5;
          if (s.SendQuiet(Base64(pass).c_str(), nullptr) < 0 || s.Reply(replyMs) < 0) return 2;
          if (s.last != 235) return 5;
        }
      }
    }

    snprintf(line, sizeof line, "MAIL FROM:%s", sender);
    if (s.Send(line) < 0 || s.Reply(replyMs) < 0) return 2;
    if (s.last == 555) {
      snprintf(line, sizeof line, "MAIL FROM:<%s>", sender);
      if (s.Send(line) < 0 || s.Reply(replyMs) < 0) return 2;
    }
    if (s.last != 250) return 6;
    snprintf(line, sizeof line, "RCPT TO:%s", recipient);
    if (s.Send(line) < 0 || s.Reply(replyMs) < 0) return 2;
    if (s.last == 555) {
      snprintf(line, sizeof line, "RCPT TO:<%s>", recipient);
      if (s.Send(line) < 0 || s.Reply(replyMs) < 0) return 2;
    }
    if (s.last != 250) return 7;
    if (s.Send("DATA") < 0 || s.Reply(replyMs) < 0) return 2;
    if (s.last != 354) return 3;
    int lines = SendFile(socket, s.tls, spoolPath, true);
    if (lines < 0) return 2;
    if (s.log) fprintf(s.log, " %d lines\n.\n", lines);
    if (s.Reply(g_dataEndMs.load()) < 0) return 2;
    if (s.last != 250) return 3;
    if (s.Send("QUIT") >= 0) s.Reply(replyMs);
    return 0;
  };
  result = run();
  out.result = result;
  out.lastReply = s.last;
  out.secure = isSecure && result == 0;
  out.downgraded = ctx && !withTls;
  if (s.log) {
    fprintf(s.log, "TX result: %d\n\n", result);
    fclose(s.log);
    if (result != 0) {
      if (FILE* f = fopen(logPath.c_str(), "ae")) {
        fwrite(transcript, 1, transcriptSize, f);
        fclose(f);
      }
    } else if (access(logPath.c_str(), F_OK) == 0) {
      // The logs of earlier failed attempts. Looked for first: an unlink
      // locks the spool folder even when there is nothing to remove.
      unlink(logPath.c_str());
    }
    free(transcript);
  }
  if (s.tls) {
    SSL_shutdown(s.tls);
    SSL_free(s.tls);
  }
  if (ctx) SSL_CTX_free(ctx);
  close(socket);
  return out;
}

// Delivers over a connection that `connect` opens (a socket or -1; it names
// the host it reached and the port). A failed handshake is retried once in
// clear on a new connection, where no credentials go out; the destination
// is not marked for it, so the next mail tries TLS again.
template <class Connect>
Outcome Deliver(Connect connect, std::string* host, int* port, const char* sender,
                const char* recipient, const char* path, int allowAuth,
                const Settings& settings) {
  Outcome o;
  for (bool withTls : {true, false}) {
    int sock = connect(host, port);
    if (sock < 0) {
      o = Outcome{};
      o.result = 1;
      break;
    }
    o = RunSession(sock, host->c_str(), sender, recipient, path, allowAuth, withTls, settings);
    if (o.result != 4 || !withTls) break;
    LogWrite("SMTP warning: TLS handshake failed (%s:%d), retrying without TLS", host->c_str(),
             *port);
  }
  return o;
}

}  // namespace

int SmtpSendFileLines(int socket, SSL* tls, const char* path) {
  return SendFile(socket, tls, path, false);
}

int SmtpSession(int socket, const char* host, const char* sender, const char* recipient,
                const char* spoolPath, int allowAuth, int* secure, int* lastReply) {
  Outcome o =
      RunSession(socket, host, sender, recipient, spoolPath, allowAuth, true, ReadSettings());
  if (secure) *secure = o.secure ? 1 : 0;
  if (lastReply) *lastReply = o.lastReply;
  return o.result;
}

// ---- delivery of one file ----

int SmtpDeliverFile(const char* path) { return path ? DeliverFile(path, ReadSettings()) : 0; }

namespace {

int DeliverFile(const char* path, const Settings& settings) {
  NetInit();  // once per process: a peer that hangs up must not end it (SIGPIPE)
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  std::string sender, recipient;
  bool haveFrom = false, haveTo = false;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((!haveFrom || !haveTo) && (n = getline(&buf, &cap, f)) >= 0) {
    std::string l(buf, static_cast<size_t>(n));
    if (l.size() > 255) l.resize(255);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.empty()) break;  // the end of the header block
    if (!haveFrom && StrStartsWithNoCase(l.c_str(), "from:")) {
      sender = Envelope(l.c_str());
      haveFrom = true;
    } else if (!haveTo && StrStartsWithNoCase(l.c_str(), "to:")) {
      recipient = Envelope(l.c_str());
      haveTo = true;
    }
  }
  free(buf);
  fclose(f);
  const char* shown = FileStripProgramFolder(path);
  if (sender.empty()) {
    LogWrite("SMTP error: no sender in mail file '%s'", shown);
    RenameTo(path, "error");
    return 0;
  }
  if (recipient.empty()) {
    LogWrite("SMTP error: no recipient in mail file '%s'", shown);
    RenameTo(path, "error");
    return 0;
  }
  const char* rcpt = recipient.c_str();

  Outcome relay;
  const std::string& mailer = settings.mailer;
  if (!mailer.empty() && !g_relayFailed.load()) {
    std::string host, reached;
    int port = 0, used = 0;
    SplitMailer(mailer, &host, &port);
    relay = Deliver(
        [&](std::string* h, int* p) {
          *h = host;
          return ConnectRelay(host, port, p);
        },
        &reached, &used, sender.c_str(), rcpt, path, 1, settings);
    if (relay.result == 0) {
      LogWrite(relay.secure ? "SMTP: mail to '%s' sent successfully (secure connection)"
                            : "SMTP: mail to '%s' sent successfully",
               rcpt);
      return 1;
    }
    if (relay.result == 1) {
      if (port > 0) {
        LogWrite("SMTP error: mail to '%s' failed (via %s:%d, can't connect)", rcpt, host.c_str(),
                 port);
      } else {
        LogWrite("SMTP error: mail to '%s' failed (via %s:25/587, can't connect)", rcpt,
                 host.c_str());
      }
      g_relayFailed.store(true);
    } else {
      LogWrite("SMTP error: mail to '%s' failed (via %s:%d, %s)", rcpt, host.c_str(), used,
               SmtpResultText(relay.result));
    }
  }

  char domain[256];
  if (MailAddressDomain(domain, sizeof domain, rcpt) && *domain && !SmtpIsFailedDomain(domain)) {
    std::string mxHost;
    int mxPort = 0;
    Outcome mx = Deliver(
        [&](std::string* h, int* p) {
          *p = g_mxPort.load();
          return ConnectMx(domain, h);
        },
        &mxHost, &mxPort, sender.c_str(), rcpt, path, 0, settings);
    if (mx.result == 0) {
      LogWrite(mx.secure ? "SMTP: mail to '%s' sent successfully (secure connection)"
                         : "SMTP: mail to '%s' sent successfully",
               rcpt);
      ClearFailedDomain(domain);
      return 1;
    }
    if (mx.result == 1) {
      LogWrite("SMTP error: mail to '%s' failed (via MX, can't connect)", rcpt);
    } else {
      LogWrite("SMTP error: mail to '%s' failed (via MX, %s)", rcpt, SmtpResultText(mx.result));
    }
    SmtpAddFailedDomain(domain);
  }

  // Only a permanent refusal of the relay ends the mail; a 4xx asks us to
  // come back later, and so does a refusal of a session that we took to
  // clear ourselves: over TLS the relay may well take the mail.
  if ((relay.result == 6 || relay.result == 7) && relay.lastReply >= 500 &&
      relay.lastReply < 600 && !relay.downgraded) {
    RenameTo(path, "error");
  }
  return 0;
}

}  // namespace

// ---- TLS context, start and stop ----

// A client context for the mail peers (SMTP relays and exchangers, POP3
// servers): TLS 1.2 at least, the server's chain checked against smtp
// `rootfile` or, without one, the system's trust store. Null on failure
// (logged).
SSL_CTX* MailNewClientTlsContext() {
  OPENSSL_init_ssl(0, nullptr);
  const SSL_METHOD* method = TLS_client_method();
  if (!method) {
    LogWrite("ssl error: SSL/TLS_client_method() failed");
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) {
    LogWrite("ssl error: SSL_CTX_new() failed");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  char root[ZUVA_MAX_PATH];
  ProfileGetPath("smtp", "rootfile", root, sizeof root);
  if (*root) {
    if (SSL_CTX_load_verify_locations(ctx, root, nullptr) != 1) {
      LogWrite("ssl error: can't read CA list file '%s'", root);
      SSL_CTX_free(ctx);
      return nullptr;
    }
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

int SmtpCreateTlsContext() {
  int noSsl = ProfileGetInt("smtp", "no_ssl");
  if (noSsl != 0) return 0;
  SSL_CTX* ctx = MailNewClientTlsContext();
  if (!ctx) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_tls) SSL_CTX_free(g_tls);
  g_tls = ctx;
  return 1;
}

unsigned SmtpSpoolerThread(void*) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  MailSetSpoolerRunning(1);
  std::string outPath = MailGetOutPath();
  while (g_run.load()) {
    {
      // Asleep until the next run; queueing a mail moves it and wakes us
      // (WakeSpooler), and so does the stop.
      std::unique_lock<std::mutex> g(g_lock);
      int32_t left;
      while (g_run.load() && (left = MailGetNextRun() - TimeNow()) > 0) {
        g_wake.wait_for(g, std::chrono::seconds(left));
      }
    }
    if (!g_run.load()) break;
    g_relayFailed.store(false);
    bool gone = false;
    const int32_t due = MailGetNextRun();
    SpoolRound(outPath, &gone);
    if (gone) {
      LogWrite("SMTP error: outgoing directory <%s> does not exist",
               FileStripProgramFolder(outPath.c_str()));
      LogWrite("SMTP error: spooler stopped");
      break;
    }
    // A mail queued during the round has set a sooner run: it stays.
    MailMoveNextRun(due, TimeNow() + 900);
  }
  MailSetSpoolerRunning(0);
  g_threadAlive.store(false);
  return 0;
}

int SmtpInterfaceStart() {
  if (!ProfileGetYesNo("smtp", "online")) return 1;
  if (g_threadAlive.load()) return 1;
  if (!NetInit()) return 0;
  char out[ZUVA_MAX_PATH];
  ProfileGetPath("smtp", "outpath", out, sizeof out);
  if (!*out) {
    LogWrite("SMTP error: outgoing directory not set");
    return 0;
  }
  struct stat st{};
  if (stat(out, &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogWrite("SMTP error: outgoing directory <%s> does not exist", out);
    return 0;
  }
  // The folder is a prefix the spool names are joined to.
  if (out[strlen(out) - 1] != '/') StrLCat(out, "/", sizeof out);
  MailSetOutPath(out);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_tlsOff.clear();
    if (g_thread) {
      SysCloseThread(g_thread);
      g_thread = nullptr;
    }
  }
  g_relayFailed.store(false);
  MailSetNextRunHook(WakeSpooler);
  MailSetNextRun(TimeNow() + 900);
  g_run.store(true);
  g_threadAlive.store(true);
  SysThreadHandle t = SysCreateThread(SmtpSpoolerThread, nullptr, nullptr);
  if (!t) {
    g_threadAlive.store(false);
    g_run.store(false);
    LogWrite("SMTP error: can't start spooler (%u)", static_cast<unsigned>(errno));
    return 0;
  }
  bool haveTls;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_thread = t;
    haveTls = g_tls != nullptr;
  }
  if (!haveTls) haveTls = SmtpCreateTlsContext() == 1;
  int keep = ProfileGetYesNo("smtp", "nodelete");
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_keepDelivered = keep != 0;
  }
  LogWrite("SMTP interface started%s", haveTls ? " (with SSL)" : " (without SSL)");
  return 1;
}

int SmtpInterfaceStop() {
  SysThreadHandle t;
  {
    std::lock_guard<std::mutex> g(g_lock);
    t = g_thread;
  }
  if (!t) return 1;
  g_run.store(false);
  WakeSpooler();
  bool ended = SysWaitThread(t, 5000) == 1;
  std::lock_guard<std::mutex> g(g_lock);
  if (ended) {
    SysCloseThread(t);
    g_thread = nullptr;
  }
  // A delivery still running holds its own reference to the context.
  if (g_tls) SSL_CTX_free(g_tls);
  g_tls = nullptr;
  LogWrite("SMTP interface stopped");
  return 1;
}
