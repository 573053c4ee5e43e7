// dmtp.cpp - the DMTP service over TCP: listeners, connections, the request
// reader, the hand-over of jobs to the dialog manager and the watch of
// their status, and DMTP/2.0 over the HTTP server API (contract in dmtp.h).
#include "net/dmtp/dmtp.h"

#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/audioapi.h"
#include "common/log.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/thread.h"
#include "net/dmtp/dmtp_clients.h"
#include "net/httpd.h"
#include "net/httpreq.h"
#include "net/httpsys.h"
#include "net/jobservice.h"
#include "net/listener.h"
#include "net/socket.h"

namespace {

constexpr char kServerLine[] = "Server: ZUVABOX/3.0.27-34";
constexpr uint32_t kClientOptionsMask = ~(DMTP_OPT_INTERNAL | DMTP_OPT_RUN_QUEUED);
constexpr int kProcCounterClients = 6;
constexpr int kWatchSeconds = 60;
// Line time-outs in a row after which a connection is closed.
constexpr int kSilentWaits = 3;
// Call types of the ring: a network request, or one admitted as internal.
constexpr int kCallTypeNetwork = 4;
constexpr int kCallTypeInternal = 5;

// --- settings, times and state ------------------------------------------------

std::mutex g_timesLock;
DmtpTestTimes g_times;

DmtpTestTimes Times() {
  std::lock_guard<std::mutex> g(g_timesLock);
  return g_times;
}

std::mutex g_startLock;  // start and stop
NetListener g_listeners[4];
int g_tcpFirewall[2];  // firewall exceptions of the plain and the TLS port, 0 none
SSL_CTX* g_tls = nullptr;  // guarded by g_startLock; the listeners hold their own reference
std::atomic<int> g_running{0};
std::atomic<int> g_connType{2};
std::atomic<int> g_acceptAll{0};
std::atomic<int> g_lineTimeoutMs{0};  // [dmtp] lineTimeout; 0: the reader's own limits
std::atomic<int> g_headTimeoutMs{0};  // [dmtp] headTimeout; 0: the reader's own limit
std::atomic<int> g_sessions{0};
std::atomic<uint32_t> g_serial{0};

std::mutex g_idLock;
int g_nextId = DMTP_FIRST_REQUEST_ID;

// Every call of the dialog manager's callback goes through its lock.
JobCallback g_callback;

void SleepBeats(int beats) {
  if (beats > 0) usleep(static_cast<useconds_t>(beats) * static_cast<useconds_t>(Times().beatMs) * 1000u);
}

// --- job records and their owners ----------------------------------------------
//
// A record handed to a dialog has two owners: the side that made it (a
// connection, or for an internal request the dialog manager alone) and the
// dialog. Whoever lets go last frees it.

struct Job {
  DmtpRequest request;  // first: the dialog sees only this
  bool mapped = false;  // the content is a mapping of its spool file
};

JobOwners g_owners;

void FreeJob(DmtpRequest* r, bool internal) {
  if (!internal && reinterpret_cast<Job*>(r)->mapped)
    DmtpFreeContent(r);
  else
    free(const_cast<void*>(r->content));
  free(r->response.data);
  if (internal)
    free(r);
  else
    delete reinterpret_cast<Job*>(r);
}

// Enters a record before it is passed with event 16.
void Share(DmtpRequest* r, int owners, bool internal) { g_owners.Share(r, owners, internal ? 1 : 0); }

// One owner lets go: true when no other holds the record (the caller frees
// it), also for a record that was never shared.
bool LetGo(DmtpRequest* r) { return g_owners.LetGo(r); }

// --- log ------------------------------------------------------------------------

void VLog(const char* format, va_list args) {
  JobLogLine("dmtp.log", format, args);
}

// A line "<peer>\t<message>" whose message carries text from the peer: its
// control bytes become blanks, so that a CR or LF cannot forge a line.
void LogPeer(const char* peer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogPeer(const char* peer, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  StrBlankControls(message);
  DmtpLog("%s\t%s", peer, message);
}

// --- sending ----------------------------------------------------------------------

int SendText(int socket, SSL* tls, const std::string& text) {
  return NetSendAll(socket, tls, text.data(), static_cast<int>(text.size())) < 0 ? -1 : 0;
}

std::string StatusLine(uint32_t version, int status) {
  char line[96];
  snprintf(line, sizeof line, "%s %d %s\r\n", DmtpVersionName(version), status, DmtpStatusText(status));
  return line;
}

int SendFinal(int socket, SSL* tls, uint32_t version, int status, const DmtpResponseBody* body) {
  std::string head = StatusLine(version, status);
  head += kServerLine;
  head += "\r\n";
  const bool hasBody = body && body->data && body->length > 0;
  if (hasBody) {
    char lines[256];
    snprintf(lines, sizeof lines, "Content-Length: %u\r\nContent-Type: %s\r\n", body->length,
             body->contentType ? body->contentType : "application/octet-stream");
    head += lines;
  }
  head += "\r\n";
  if (SendText(socket, tls, head) < 0) return -1;
  if (hasBody && NetSendAll(socket, tls, body->data, static_cast<int>(body->length)) < 0) return -1;
  return 0;
}

void SendOptions(int socket, SSL* tls, uint32_t version, int connType) {
  std::string head = StatusLine(version, DMTP_OK);
  char lines[256];
  snprintf(lines, sizeof lines, "%s\r\nX-Options: %u\r\n", kServerLine, 2047u);
  head += lines;
  if (version >= DMTP_V20) {
    snprintf(lines, sizeof lines, "X-DM-Version: %u\r\nX-DM-Options: %u\r\n", 32u, 1u);
    head += lines;
  }
  if (connType == 1) head += "Connection: Close\r\n";
  if (connType == 2) head += "Connection: Keep-Alive\r\n";
  head += "Content-Length: 0\r\n\r\n";
  SendText(socket, tls, head);
}

// Ends a connection whose peer may still be sending: a close with unread
// bytes resets the connection, and the reset may overtake the answer.
void CloseGently(int socket, SSL* tls) {
  if (tls) {
    SSL_shutdown(tls);
  }
  shutdown(socket, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; i++) {
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) break;
    if (recv(socket, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
}

// --- the request reader --------------------------------------------------------------

// Copies a token of at most max characters; the rest of a longer token is
// skipped. Returns the position after the token.
const char* Token(const char* p, char* out, size_t max) {
  while (*p == ' ' || *p == '\t') p++;
  size_t n = 0;
  while (*p && *p != ' ' && *p != '\t') {
    if (n < max) out[n++] = *p;
    p++;
  }
  out[n] = 0;
  return p;
}

std::string Trimmed(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  std::string v(p);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

std::string FirstWord(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  const char* e = p;
  while (*e && *e != ' ' && *e != '\t') e++;
  return std::string(p, static_cast<size_t>(e - p));
}

uint32_t Decimal(const std::string& v, bool* over = nullptr) {
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) {
      if (over) *over = true;
      return 0xFFFFFFFFu;
    }
  }
  return static_cast<uint32_t>(n);
}

struct HeaderRule {
  const char* name;
  size_t offset;    // field in DmtpRequest
  size_t size;      // field size
  size_t limit;     // characters kept
  const char* tooLong;  // name in the size-error line; null: cut to limit
};

#define FIELD(f) offsetof(DmtpRequest, f), sizeof(DmtpRequest::f)
const HeaderRule kTextHeaders[] = {
    {"from", FIELD(source), 127, "from"},
    {"fromname", FIELD(sourceName), 127, "fromname"},
    {"to", FIELD(target), 127, "to"},
    {"toname", FIELD(targetName), 127, "toname"},
    {"email", FIELD(email), 127, "email"},
    {"e-mail", FIELD(email), 127, "email"},
    {"user", FIELD(user), 63, "user"},
    {"pass", FIELD(pass), 63, "pass"},
    {"user-agent", FIELD(client), 127, nullptr},
    {"user-id", FIELD(clientId), 127, nullptr},
    {"os-user", FIELD(osUser), 127, nullptr},
    {"x-dm-tsid", FIELD(tsid), 127, nullptr},
    {"x-dm-clip", FIELD(clip), 127, nullptr},
    {"job-guid", FIELD(guid), 39, nullptr},
};
#undef FIELD

// One header line into the record: 0, or 400 after its size error was logged.
int ApplyHeader(const char* peer, const char* line, DmtpRequest* r) {
  const char* p = line;
  while (*p && *p != ' ' && *p != '\t' && *p != ':') p++;
  std::string name(line, static_cast<size_t>(p - line));
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  while (*p == ' ' || *p == '\t') p++;
  if (*p == ':') p++;
  if (name == "content-length") {
    bool over = false;
    uint32_t n = Decimal(FirstWord(p), &over);
    r->contentSize = n;
    return 0;
  }
  if (name == "content-type") {
    std::string v = FirstWord(p);
    if (v.size() > 127) {
      DmtpLog("%s\tsize error: content-type header too long (%d bytes)", peer, static_cast<int>(v.size()));
      return 400;
    }
    for (char& c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    StrLCpy(r->contentType, v.c_str(), sizeof r->contentType);
    return 0;
  }
  if (name == "x-options") {
    r->options = Decimal(Trimmed(p));
    return 0;
  }
  if (name == "x-dm-repeat-after") {
    r->RepeatAfter = Decimal(Trimmed(p));
    return 0;
  }
  if (name == "x-dm-repeat-max") {
    r->RepeatMax = Decimal(Trimmed(p));
    return 0;
  }
  for (const HeaderRule& h : kTextHeaders) {
    if (name != h.name) continue;
    std::string v = Trimmed(p);
    if (v.size() > h.limit && h.tooLong) {
      DmtpLog("%s\tsize error: %s header too long (%d bytes)", peer, h.tooLong, static_cast<int>(v.size()));
      return 400;
    }
    char* field = reinterpret_cast<char*>(r) + h.offset;
    size_t n = v.size() < h.limit ? v.size() : h.limit;
    memcpy(field, v.data(), n);
    memset(field + n, 0, h.size - n);
    return 0;
  }
  return 0;
}

// --- the dialog manager's side ----------------------------------------------------

using RingRecord = JobRingRecord;

// Event 7 with the tries after 0, 2, 4, 6 and 8 seconds.
int AskRing(int id, int callType, RingRecord& ring) {
  int answer = -1;
  for (int i = 0; i < 5; i++) {
    SleepBeats(2 * i);
    answer = DmtpInfoCallback(id, AUDIOCB_RING, callType, AUDIO_INFO_SIZE, &ring.info);
    if (answer >= 0) break;
  }
  return answer;
}

// Events 16 and 1 after the accept: 0, or 601 after the refusal was logged.
int PassJob(int id, const char* peer, DmtpRequest* r, RingRecord& ring) {
  if (DmtpInfoCallback(id, AUDIOCB_JOB, 0, static_cast<int>(sizeof *r), r) < 0) {
    LetGo(r);  // the dialog did not take it; the connection still holds it
    DmtpLog("%s\terror: AUDIOCB_DMTP_DATA not accepted for connection", peer);
    return DMTP_LINE_UNAVAILABLE;
  }
  if (DmtpInfoCallback(id, AUDIOCB_CALL, kCallTypeNetwork, AUDIO_INFO_SIZE, &ring.info) < 0) {
    DmtpLog("%s\terror: AUDIOCB_CALL not accepted for connection", peer);
    return DMTP_LINE_UNAVAILABLE;
  }
  return 0;
}

}  // namespace

uint32_t DmtpParseVersion(const char* token) {
  if (!token || strncasecmp(token, "dmtp/", 5) != 0) return DMTP_V09;
  const char* v = token + 5;
  if (!isdigit(static_cast<unsigned char>(v[0])) || v[1] != '.' || !isdigit(static_cast<unsigned char>(v[2])))
    return DMTP_V09;
  uint32_t version = static_cast<uint32_t>(v[0] - '0') * 16 + static_cast<uint32_t>(v[2] - '0');
  if (version == 0) return DMTP_V09;
  return version > DMTP_V20 ? DMTP_V20 : version;
}

int DmtpReadRequest(int socket, SSL* tls, const char* peer, DmtpRequest* r, DmtpRequestLine* out,
                    const DmtpReadLimits& limits) {
  // One byte more than a line may have: a line of DMTP_LINE_MAX bytes
  // without its end fills the reader's limit and is refused.
  char line[DMTP_LINE_MAX + 3];
  int n = NetRecvLine(socket, tls, line, sizeof line, limits.firstLineMs);
  if (n == -4) return -4;
  if (n == -3) return DMTP_BAD_REQUEST;
  if (n < 0) return -1;
  char version[DMTP_VERSION_MAX + 1];
  const char* p = Token(line, out->method, DMTP_METHOD_MAX);
  p = Token(p, out->target, DMTP_TARGET_MAX);
  Token(p, version, DMTP_VERSION_MAX);
  r->version = DmtpParseVersion(version);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point headEnd = Clock::now() + std::chrono::milliseconds(limits.headMs);
  for (int lines = 0;; lines++) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headEnd - Clock::now()).count();
    const int wait = left < limits.lineMs ? static_cast<int>(left > 0 ? left : 0) : limits.lineMs;
    n = wait > 0 ? NetRecvLine(socket, tls, line, sizeof line, wait) : -4;
    if (n == -4 && Clock::now() >= headEnd) {
      DmtpLog("%s	error: request head not complete within %d ms", peer, limits.headMs);
      return -5;
    }
    if (n == -4) return -4;
    if (n == -3) return DMTP_BAD_REQUEST;
    if (n < 0) return -1;
    if (n == 0) break;
    if (lines >= DMTP_HEADER_LINES_MAX) {
      DmtpLog("%s	error: more than %d header lines", peer, DMTP_HEADER_LINES_MAX);
      return -5;
    }
    if (ApplyHeader(peer, line, r) != 0) return DMTP_BAD_REQUEST;
  }
  // Only the service itself sets these: 0x100 has the module log a user in
  // by id alone, 0x80 admits the job as internal.
  r->options &= kClientOptionsMask;
  r->authType = 1;
  if (r->contentSize > 0) {
    // Refused before anything is allocated: the system promises memory it
    // may not have, and a few clients could take it all. Past
    // DMTP_MEMORY_CONTENT the bytes go to an unlinked temporary file, which
    // the job then sees as a read-only mapping: many large contents at once
    // cost disk, not the server's memory.
    HttpBody body;
    int code = r->contentSize <= static_cast<uint32_t>(DMTP_CONTENT_MAX)
                   ? HttpReadBodyOf(socket, tls, r->contentSize, &body, limits.contentMs)
                   : 413;
    const void* content = body.memory;
    if (code == 0 && body.fd >= 0) {
      void* map = mmap(nullptr, r->contentSize, PROT_READ, MAP_PRIVATE, body.fd, 0);
      if (map == MAP_FAILED) {
        code = 500;
      } else {
        content = map;
        madvise(map, r->contentSize, MADV_SEQUENTIAL);
      }
      close(body.fd);
      body.fd = -1;
    }
    if (code != 0) {
      HttpBodyFree(&body);
      DmtpLog("%s\terror receiving %u bytes of content data (%d)", peer, r->contentSize, code);
      return DMTP_BAD_REQUEST;
    }
    r->content = content;
  }
  return 0;
}

void DmtpFreeContent(DmtpRequest* r) {
  if (r->content && r->contentSize > static_cast<uint32_t>(DMTP_MEMORY_CONTENT))
    munmap(const_cast<void*>(r->content), r->contentSize);
  else
    free(const_cast<void*>(r->content));
  r->content = nullptr;
}

namespace {

struct Session {
  int socket;
  SSL_CTX* tls;  // null for a plain connection; the listener holds a reference
  uint32_t serial;
};

// Watches a handed-over job until its status is final or it falls silent;
// the status to answer, -1 when the client went away.
int Watch(int socket, SSL* tls, uint32_t serial, uint32_t service, DmtpRequest* r) {
  std::atomic_ref<int32_t> status(r->status);
  std::atomic_ref<uint32_t> progress(r->progress);
  int32_t lastStatus = 0;
  uint32_t lastProgress = progress.load(std::memory_order_relaxed);
  int deadline = kWatchSeconds;
  for (int second = 1;; second++) {
    SleepBeats(1);
    int32_t s = status.load(std::memory_order_acquire);
    if (s >= DMTP_OK) return s;
    if (s != lastStatus) {
      lastStatus = s;
      deadline = second + kWatchSeconds;
      if (SendText(socket, tls, StatusLine(r->version, s)) < 0) return -1;
      DmtpClientUpdate(serial, 0, service, static_cast<uint32_t>(s));
    }
    uint32_t p = progress.load(std::memory_order_relaxed);
    if (p != lastProgress) {
      lastProgress = p;
      deadline = second + kWatchSeconds;
    }
    if (second >= deadline) return DMTP_TIMEOUT;
    if (second % 10 == 1) {
      std::string line = std::string(DmtpVersionName(r->version)) + " 100 Continue\r\n";
      if (SendText(socket, tls, line) < 0) return -1;
    }
  }
}

// Hands a job to the dialog manager and answers it; the status answered,
// -1 when the client went away.
int RunJob(int socket, SSL* tls, uint32_t serial, const char* peer, uint32_t service, Job* job,
           const char* module) {
  DmtpRequest* r = &job->request;
  int id = DmtpNewRequestId();
  RingRecord ring(peer, module);
  int type = (r->options & DMTP_OPT_INTERNAL) ? kCallTypeInternal : kCallTypeNetwork;
  int answer = AskRing(id, type, ring);
  int status;
  if (answer == kCallTypeNetwork) {
    Share(r, 2, false);
    status = PassJob(id, peer, r, ring);
    if (status == 0) status = Watch(socket, tls, serial, service, r);
    if (status < 0) return status;
    // A final status set by the module: its response body goes with it.
    const DmtpResponseBody* body = status == std::atomic_ref<int32_t>(r->status).load(std::memory_order_acquire)
                                       ? &r->response
                                       : nullptr;
    return SendFinal(socket, tls, r->version, status, body) < 0 ? -1 : status;
  }
  if (answer == AUDIO_RING_REJECT_BUSY)
    status = DMTP_LINE_UNAVAILABLE;
  else if (answer == AUDIO_RING_REJECT_CALLBACK)
    status = DMTP_OK;
  else
    status = DMTP_UNAVAILABLE;
  return SendFinal(socket, tls, r->version, status, nullptr) < 0 ? -1 : status;
}

uint32_t ServiceOf(const char* module) {
  if (strcasecmp(module, "ortel.zbd") == 0) return DMTP_SERVICE_FAX;
  if (strcasecmp(module, "riben.zbd") == 0) return DMTP_SERVICE_RIBEN;
  return DMTP_SERVICE_UNKNOWN;
}

void LogClients() {
  int n = DmtpClientCount();
  ProcInfoSetCounter(kProcCounterClients, n);
  DmtpLog("clients active: %d", n);
}

void Serve(const Session& s) {
  NetAddress peer{};
  NetGetPeerAddress(s.socket, &peer, nullptr);
  char peerText[64] = "";
  NetAddressToText(peerText, sizeof peerText, &peer);
  const DmtpTestTimes times = Times();
  SSL* tls = nullptr;
  if (s.tls) {
    tls = SSL_new(s.tls);
    if (!tls) {
      DmtpLog("%s\tSSL_new() failed", peerText);
      return;
    }
    if (SSL_set_fd(tls, s.socket) != 1) {
      DmtpLog("%s\tSSL_set_fd() failed", peerText);
      SSL_free(tls);
      return;
    }
    SSL_set_accept_state(tls);
    int sslError = 0;
    // Waits with poll: a stalled handshake holds its thread, not a CPU.
    int r = NetTlsHandshake(tls, times.handshakeMs, &sslError);
    if (r != 1) {
      if (sslError == SSL_ERROR_SYSCALL)
        DmtpLog("%s\tSSL error syscall: %d", peerText, errno);
      else
        DmtpLog("%s\tSSL error: %d", peerText, r == -4 ? -4 : sslError);
      SSL_free(tls);
      return;
    }
  }
  DmtpLog("%s\tconnection opened", peerText);
  bool registered = false;
  int silent = 0;  // line time-outs in a row
  for (;;) {
    Job* job = new Job{};
    DmtpRequest* r = &job->request;
    if (peer.family == 1) memcpy(&r->ip, peer.address, 4);
    r->clientAddress = peer;
    DmtpRequestLine line{};
    int status;
    uint32_t service = DMTP_SERVICE_NONE;
    bool keep = false;
    DmtpReadLimits limits = Times().read;
    if (const int ms = g_lineTimeoutMs.load(); ms > 0) limits.firstLineMs = limits.lineMs = ms;
    if (const int ms = g_headTimeoutMs.load(); ms > 0) limits.headMs = ms;
    status = DmtpReadRequest(s.socket, tls, peerText, r, &line, limits);
    if (status == 0) job->mapped = r->contentSize > static_cast<uint32_t>(DMTP_MEMORY_CONTENT);
    if (status == -4) {
      // The partial request is dropped. A line that came resets the count
      // (the request line sets the version); a peer that stays silent
      // through three waits in a row is closed.
      silent = r->version != 0 ? 1 : silent + 1;
      FreeJob(r, false);
      if (silent < kSilentWaits) continue;
      DmtpLog("%s\tclosed after %d line time-outs", peerText, silent);
      break;
    }
    if (status == -5) {
      // The head's limits: the connection goes, as after three waits.
      FreeJob(r, false);
      DmtpLog("%s\tclosed: request head over its limits", peerText);
      CloseGently(s.socket, tls);
      break;
    }
    silent = 0;
    if (status == DMTP_BAD_REQUEST) {
      SendFinal(s.socket, tls, r->version, status, nullptr);
    } else if (status == 0) {
      LogPeer(peerText, "user:%s os:%s client:%s id:%s", r->user, r->osUser, r->client, r->clientId);
      if (!registered) {
        registered = DmtpClientAdd(s.serial, 0, &peer, r) != 0;
        if (registered) LogClients();
      }
      const int connType = g_connType.load();
      if (!registered) {
        // The client table stayed locked: the request is refused, not
        // served untracked.
        status = DMTP_UNAVAILABLE;
        SendFinal(s.socket, tls, r->version, status, nullptr);
      } else if (strcasecmp(line.method, "options") == 0) {
        service = DMTP_SERVICE_STATUS;
        status = DMTP_OK;
        SendOptions(s.socket, tls, r->version, connType);
        keep = connType == 2;
      } else {
        service = ServiceOf(line.target);
        if (service == DMTP_SERVICE_UNKNOWN) {
          status = DMTP_BAD_REQUEST;
          SendFinal(s.socket, tls, r->version, status, nullptr);
        } else {
          status = RunJob(s.socket, tls, s.serial, peerText, service, job, line.target);
        }
        keep = status > 0 && connType == 2 && !(status >= 400 && status <= 599);
      }
    }
    if (status > 0) {
      LogPeer(peerText, "%d %4s %s %s", status, line.method, line.target, r->target);
      if (registered) DmtpClientUpdate(s.serial, 0, service, static_cast<uint32_t>(status));
    }
    // Freed here unless a dialog still holds it; then its release frees it.
    if (LetGo(r)) FreeJob(r, false);
    if (!keep) {
      if (status == DMTP_BAD_REQUEST || status == DMTP_FORBIDDEN) CloseGently(s.socket, tls);
      break;
    }
  }
  LogClients();
  DmtpLog("%s\tconnection closed", peerText);
  if (tls) {
    // The peer learns the end was meant (close_notify), not cut.
    if (!(SSL_get_shutdown(tls) & SSL_SENT_SHUTDOWN)) SSL_shutdown(tls);
    SSL_free(tls);
  }
}

// One connection of a listener: its serial keys the client table (0 marks a
// free entry, so it is skipped when the counter wraps).
void ServeConnection(int socket, SSL_CTX* tls) {
  Session s{socket, tls, g_serial.fetch_add(1) + 1};
  if (s.serial == 0) s.serial = g_serial.fetch_add(1) + 1;
  g_sessions.fetch_add(1);
  Serve(s);
  g_sessions.fetch_sub(1);
}

// --- DMTP/2.0 over the HTTP server API ----------------------------------------------

constexpr int kDmtp2Port = 8668;
constexpr int kDmtp2SslPort = 8669;
constexpr size_t kDmtp2Buffer = 16 * 1024;

HttpSysServer* g_http = nullptr;  // guarded by g_startLock
int g_httpFirewall[2] = {0, 0};   // ports whose exception DMTP/2.0 made

struct Dmtp2Header {
  const char* name;
  size_t offset;  // field in DmtpRequest, or a number below
  size_t size;
  size_t limit;
};

#define FIELD(f) offsetof(DmtpRequest, f), sizeof(DmtpRequest::f)
const Dmtp2Header kDmtp2Texts[] = {
    {"X-DM-User", FIELD(user), 63},         {"X-DM-Pass", FIELD(pass), 63},
    {"X-DM-From", FIELD(source), 127},      {"X-DM-CLIP", FIELD(clip), 127},
    {"X-DM-FromName", FIELD(sourceName), 127}, {"X-DM-To", FIELD(target), 127},
    {"X-DM-ToName", FIELD(targetName), 127}, {"X-DM-User-ID", FIELD(clientId), 127},
    {"X-DM-Job-GUID", FIELD(guid), 39},     {"X-DM-E-Mail", FIELD(email), 127},
    {"X-DM-TSID", FIELD(tsid), 127},        {"X-DM-User-Agent", FIELD(client), 127},
    {"X-DM-OS-User", FIELD(osUser), 127},
};
#undef FIELD

// The X-DM headers into the record; the X-DM-Auth bits.
uint32_t ApplyDmtp2Headers(const HTTP_REQUEST* q, DmtpRequest* r) {
  uint32_t auth = 0;
  for (uint16_t i = 0; i < q->UnknownHeaderCount; i++) {
    char name[64], value[256];
    HttpSysCopyHeaderPair(&q->pUnknownHeaders[i], name, sizeof name, value, sizeof value);
    const std::string v = Trimmed(value);
    if (strcasecmp(name, "X-DM-Options") == 0) {
      r->options = (Decimal(v) | DMTP_OPT_QUEUE) & kClientOptionsMask;
    } else if (strcasecmp(name, "X-DM-Auth") == 0) {
      auth = Decimal(v);
    } else if (strcasecmp(name, "X-DM-Repeat-After") == 0) {
      r->RepeatAfter = Decimal(v);
    } else if (strcasecmp(name, "X-DM-Repeat-Max") == 0) {
      r->RepeatMax = Decimal(v);
    } else {
      for (const Dmtp2Header& h : kDmtp2Texts) {
        if (strcasecmp(name, h.name) != 0) continue;
        char* field = reinterpret_cast<char*>(r) + h.offset;
        const size_t n = v.size() < h.limit ? v.size() : h.limit;
        memcpy(field, v.data(), n);
        memset(field + n, 0, h.size - n);
      }
    }
  }
  if (r->user[0] && r->pass[0]) r->authType |= 1;
  const HTTP_KNOWN_HEADER& type = q->KnownHeaders[HttpHeaderContentType];
  HttpSysCopyString(type.pRawValue, type.RawValueLength, r->contentType, sizeof r->contentType);
  const HTTP_KNOWN_HEADER& length = q->KnownHeaders[HttpHeaderContentLength];
  char text[32];
  HttpSysCopyString(length.pRawValue, length.RawValueLength, text, sizeof text);
  bool over = false;
  r->contentSize = Decimal(Trimmed(text), &over);
  if (over) r->contentSize = 0xFFFFFFFFu;
  return auth;
}

// The API's login: 0 success (the account in the iwa_* fields, authType
// bit 2, and the display user "domain/name" when X-DM-User gave none), 1
// none, 2 failure.
int ApplyDmtp2Login(HttpSysServer* server, const HTTP_REQUEST* q, DmtpRequest* r) {
  const HttpSysLogin login = HttpSysRequestLogin(q, server);
  if (login.status != HttpAuthStatusSuccess)
    return login.status < 0 ? HttpAuthStatusNotAuthenticated : login.status;
  r->authType |= 2;
  snprintf(r->iwa_sid, sizeof r->iwa_sid, "%s", login.sid.c_str());
  snprintf(r->iwa_name, sizeof r->iwa_name, "%s", login.name.c_str());
  snprintf(r->iwa_domain, sizeof r->iwa_domain, "%s", login.domain.c_str());
  if (!r->user[0]) {
    const std::string display = login.domain.empty() ? login.name : login.domain + "/" + login.name;
    snprintf(r->user, sizeof r->user, "%.63s", display.c_str());
  }
  return HttpAuthStatusSuccess;
}

// The body (Content-Length bytes) into the record: false when it did not
// come whole or is too large.
bool ReadDmtp2Content(HttpSysServer* server, const HTTP_REQUEST* q, DmtpRequest* r) {
  if (r->contentSize == 0) return true;
  if (r->contentSize > static_cast<uint32_t>(DMTP_CONTENT_MAX)) return false;
  char* content = static_cast<char*>(malloc(r->contentSize));
  if (!content) return false;
  uint32_t got = 0, n = 0;
  while (got < r->contentSize &&
         HttpSysFunctions()->ReceiveRequestEntityBody(server->requestQueue, q->RequestId, 0, content + got,
                                                      r->contentSize - got, &n, nullptr) == 0)
    got += n;
  if (got != r->contentSize) {
    free(content);
    return false;
  }
  r->content = content;
  return true;
}

// Polls a handed-over job every tenth of a beat until its status is final or
// it falls silent for 60 s.
int PollJob(DmtpRequest* r) {
  std::atomic_ref<int32_t> status(r->status);
  std::atomic_ref<uint32_t> progress(r->progress);
  int32_t lastStatus = 0;
  uint32_t lastProgress = progress.load(std::memory_order_relaxed);
  const int ticksPerSecond = 10;
  int quiet = 0;
  for (;;) {
    usleep(static_cast<useconds_t>(Times().beatMs) * 100u);
    const int32_t s = status.load(std::memory_order_acquire);
    if (s >= DMTP_OK) return s;
    const uint32_t p = progress.load(std::memory_order_relaxed);
    if (s != lastStatus || p != lastProgress) {
      lastStatus = s;
      lastProgress = p;
      quiet = 0;
    } else if (++quiet >= kWatchSeconds * ticksPerSecond) {
      return DMTP_TIMEOUT;
    }
  }
}

// The hand-over of a DMTP/2.0 job: the status to answer and, for a final
// status the module set, its body.
int RunDmtp2Job(const char* peer, const char* module, DmtpRequest* r, const DmtpResponseBody** body) {
  const int id = DmtpNewRequestId();
  RingRecord ring(peer, module);
  const int answer = AskRing(id, (r->options & DMTP_OPT_INTERNAL) ? kCallTypeInternal : kCallTypeNetwork, ring);
  if (answer == AUDIO_RING_REJECT_BUSY) return DMTP_LINE_UNAVAILABLE;
  if (answer == AUDIO_RING_REJECT_CALLBACK) return DMTP_OK;
  if (answer != kCallTypeNetwork) return DMTP_UNAVAILABLE;
  Share(r, 2, false);
  int status = PassJob(id, peer, r, ring);
  if (status == 0) status = PollJob(r);
  if (status == std::atomic_ref<int32_t>(r->status).load(std::memory_order_acquire)) *body = &r->response;
  return status;
}

void ServeDmtp2(HttpSysServer* server, const HTTP_REQUEST* q) {
  Job* job = new Job{};
  DmtpRequest* r = &job->request;
  r->version = DMTP_V20;
  const NetAddress peer = HttpSysRemoteAddress(q);
  if (peer.family == 1) memcpy(&r->ip, peer.address, 4);
  r->clientAddress = peer;
  char peerText[64];
  HttpSysRemoteAddressText(peerText, sizeof peerText, q);
  const std::string path = std::string(q->pRawUrl, q->RawUrlLength);
  const std::string module = path.substr(path[0] == '/' ? 1 : 0, path.find('?') - (path[0] == '/' ? 1 : 0));
  const bool options = q->Verb == HttpVerbOPTIONS;
  // Keys of the client table: the connection id's halves, the second never
  // 0, which is the TCP connections' second key.
  const uint32_t key1 = static_cast<uint32_t>(q->ConnectionId);
  const uint32_t key2 = static_cast<uint32_t>(q->ConnectionId >> 32) | 0x80000000u;
  uint32_t service = DMTP_SERVICE_NONE;
  const DmtpResponseBody* body = nullptr;
  int status = 0;
  if (!g_acceptAll.load() && !NetIsLocalAddress(&peer)) {
    DmtpLog("denied connection from non-local ip %s", peerText);
    status = DMTP_FORBIDDEN;
  }
  const uint32_t auth = status ? 0 : ApplyDmtp2Headers(q, r);
  if (!status && !options && (auth == 0 || (auth & 2))) {
    const int login = ApplyDmtp2Login(server, q, r);
    if (login == HttpAuthStatusNotAuthenticated) status = DMTP_UNAUTHORIZED;
    if (login == HttpAuthStatusFailure) status = DMTP_FORBIDDEN;
  }
  if (!status && !options &&
      (((auth & 1) && !(r->authType & 1)) || ((auth & 2) && !(r->authType & 2)) || r->authType == 0))
    status = DMTP_FORBIDDEN;
  if (!status) {
    DmtpLog("%s\tuser:%s os:%s client:%s id:%s", peerText, r->user, r->osUser, r->client, r->clientId);
    DmtpClientAdd(key1, key2, &peer, r);
    LogClients();
    if (!ReadDmtp2Content(server, q, r)) {
      status = DMTP_BAD_REQUEST;
    } else if (options) {
      service = DMTP_SERVICE_STATUS;
      status = DMTP_OK;
    } else {
      service = ServiceOf(module.c_str());
      status = service == DMTP_SERVICE_UNKNOWN ? DMTP_BAD_REQUEST : RunDmtp2Job(peerText, module.c_str(), r, &body);
    }
  }
  DmtpHttpSysSendResponse(server, q->RequestId, status, body);
  DmtpLog("%s\t%d %4s %s %s", peerText, status, HttpSysVerbName(q->Verb), module.c_str(), r->target);
  DmtpClientUpdate(key1, key2, service, static_cast<uint32_t>(status));
  // Freed here unless a dialog still holds it; then its release frees it.
  if (LetGo(r)) FreeJob(r, false);
}

unsigned Dmtp2Thread(void* arg) {
  auto* server = static_cast<HttpSysServer*>(arg);
  std::vector<char> buffer(kDmtp2Buffer);
  const HttpSysApi* api = HttpSysFunctions();
  while (server->requestLoopActive) {
    auto* q = reinterpret_cast<HTTP_REQUEST*>(buffer.data());
    uint32_t need = 0;
    uint32_t e = api->ReceiveHttpRequest(server->requestQueue, 0, 0, q, static_cast<uint32_t>(buffer.size()), &need,
                                         nullptr);
    if (e == HTTPAPI_MORE_DATA) {
      // taken with a buffer of its size rather than ending the service
      const HTTP_ID id = q->RequestId;
      buffer.resize(need);
      q = reinterpret_cast<HTTP_REQUEST*>(buffer.data());
      e = api->ReceiveHttpRequest(server->requestQueue, id, 0, q, need, &need, nullptr);
    }
    if (e != 0) {
      if (e != HTTPAPI_OPERATION_ABORTED) LogWrite("HttpReceiveHttpRequest: %u", e);
      break;
    }
    // Each job on a thread of its own: a log-in waiting its turn under the
    // login guard (or a job waiting for its line) holds up no other client.
    if (!HttpSysServeAside(server, &buffer, ServeDmtp2)) ServeDmtp2(server, q);
  }
  return 0;
}

void StopDmtp2() {
  DmtpHttpSysStop(g_http);
  g_http = nullptr;
  for (int& port : g_httpFirewall) {
    if (port) HttpCloseFirewallPort(port, 1);
    port = 0;
  }
}

// DMTP/2.0 on both ports of section "dmtp2" with a temporary firewall
// exception each; true when it runs. Under g_startLock.
bool StartDmtp2() {
  if (HttpApiVersion() < 2) return false;
  g_http = DmtpHttpSysStart();
  if (!g_http) return false;
  const int port = ProfileGetInt("dmtp2", "port") > 0 ? ProfileGetInt("dmtp2", "port") : kDmtp2Port;
  const int sslport = ProfileGetInt("dmtp2", "sslport") > 0 ? ProfileGetInt("dmtp2", "sslport") : kDmtp2SslPort;
  int added = 0;
  const int ports[2] = {port, sslport};
  for (int i = 0; i < 2; i++) {
    if (!DmtpHttpSysAddUrl(g_http, nullptr, ports[i], i)) continue;
    added++;
    g_httpFirewall[i] = HttpOpenFirewallPort(ports[i], 1) ? ports[i] : 0;
  }
  if (added == 0 || !DmtpHttpSysRun(g_http)) {
    StopDmtp2();
    return false;
  }
  return true;
}

int ProfilePort(const char* key, int fallback) {
  int port = ProfileGetInt("dmtp", key);
  return port > 0 && port <= 65535 ? port : fallback;
}

}  // namespace

int DmtpStart() {
  std::lock_guard<std::mutex> hold(g_startLock);
  if (g_running.load()) return 1;
  if (!NetInit()) return 0;
  const int port = ProfilePort("port", DMTP_DEFAULT_PORT);
  const int sslport = ProfilePort("sslport", DMTP_DEFAULT_SSLPORT);
  int connType = ProfileGetInt("dmtp", "conntype");
  g_connType.store(connType == 0 ? 2 : connType);
  g_acceptAll.store(ProfileGetYesNo("dmtp", "acceptAll") ? 1 : 0);
  if (ProfileGetYesNo("dmtp", "usessl")) g_tls = HttpCreateServerTlsContext("http");
  struct Want {
    int family;
    int port;
    bool tls;
  } wants[4] = {{1, port, false}, {2, port, false}, {1, sslport, true}, {2, sslport, true}};
  // Caps per listening socket: in total and per peer address.
  const int maxConnections = ProfileGetInt("dmtp", "maxConnections");
  const int maxPerPeer = ProfileGetInt("dmtp", "maxConnectionsPerPeer");
  const int lineTimeout = ProfileGetInt("dmtp", "lineTimeout");
  g_lineTimeoutMs.store(lineTimeout > 0 ? lineTimeout * 1000 : 0);
  const int headTimeout = ProfileGetInt("dmtp", "headTimeout");
  g_headTimeoutMs.store(headTimeout > 0 ? headTimeout * 1000 : 0);
  // Every connection keeps the context alive until it ends.
  std::shared_ptr<SSL_CTX> tls;
  if (g_tls) {
    SSL_CTX_up_ref(g_tls);
    tls.reset(g_tls, SSL_CTX_free);
  }
  g_running.store(1);
  int open = 0;
  for (int i = 0; i < 4; i++) {
    const Want& w = wants[i];
    if (w.tls && !g_tls) continue;
    int sock = NetListenTcp(w.family, static_cast<uint16_t>(w.port));
    if (sock < 0) {
      DmtpLog("DMTP error: unable to bind to port %d (%s)", w.port, w.family == 1 ? "ipv4" : "ipv6");
      continue;
    }
    NetListenerConfig config;
    config.name = "dmtp";
    config.nice = 5;
    config.maxConnections = maxConnections > 0 ? maxConnections : DMTP_MAX_CONNECTIONS;
    config.maxPerPeer = maxPerPeer > 0 ? maxPerPeer : DMTP_MAX_CONNECTIONS_PER_PEER;
    config.admitsForeign = [] { return g_acceptAll.load() != 0; };
    std::shared_ptr<SSL_CTX> context = w.tls ? tls : nullptr;
    config.serve = [context](int s, const NetAddress&) { ServeConnection(s, context.get()); };
    config.log = [](const char* line) { DmtpLog("%s", line); };
    g_listeners[i] = NetListenerStart(sock, std::move(config));
    if (!g_listeners[i]) {
      DmtpLog("DMTP error: %s", strerror(errno));
      continue;
    }
    open++;
  }
  // one exception per port that has a listener (IPv4 or IPv6)
  for (int p = 0; p < 2; p++) {
    const int at = p * 2;
    g_tcpFirewall[p] = (g_listeners[at] || g_listeners[at + 1]) && HttpOpenFirewallPort(wants[at].port, 1)
                           ? wants[at].port
                           : 0;
  }
  const bool http = StartDmtp2();
  if (open == 0) {
    g_running.store(0);
    if (g_tls) SSL_CTX_free(g_tls);
    g_tls = nullptr;
    if (http) StopDmtp2();
    DmtpLog("DMTP error: can't open port(s)");
    return 0;
  }
  DmtpClientListOpen();
  if (http) {
    DmtpLog("%s service listening", "DMTP/2.0");
  } else {
    DmtpLog("%s service listening (compatibility mode)", "DMTP");
  }
  return 1;
}

int DmtpStop() {
  std::lock_guard<std::mutex> hold(g_startLock);
  if (!g_running.load()) return 1;
  g_running.store(0);
  for (NetListener& l : g_listeners) {
    NetListenerStop(l);
    l.reset();
  }
  for (int& port : g_tcpFirewall) {
    if (port) HttpCloseFirewallPort(port, 1);
    port = 0;
  }
  if (g_tls) SSL_CTX_free(g_tls);
  g_tls = nullptr;
  StopDmtp2();
  DmtpClientClear();
  DmtpClientListClose();
  DmtpLog("DMTP inactive");
  return 1;
}

int DmtpRunning() { return g_running.load(); }

int DmtpSetInfoCallback(DmtpCallbackFn callback) {
  if (!g_callback.Set(callback)) {
    DmtpLog("DMTP error: set info callback to invalid code pointer %p", reinterpret_cast<void*>(callback));
    return 0;
  }
  return 1;
}

int DmtpInfoCallback(int id, int event, int argument, int length, const void* data) {
  bool timedOut = false;
  int answer = g_callback.Call(id, event, argument, length, data, &timedOut);
  if (timedOut)
    DmtpLog("warning: DMTPInfoCBWrap(%d,%d,%d,%d,0x%08x) failed", id, event, argument, length,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
  return answer;
}

int DmtpNewRequestId() {
  std::lock_guard<std::mutex> g(g_idLock);
  int id = g_nextId;
  g_nextId = id >= DMTP_LAST_REQUEST_ID ? DMTP_FIRST_REQUEST_ID : id + 1;
  return id;
}

void DmtpLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(format, args);
  va_end(args);
}

int DmtpSendResponse(int socket, SSL* tls, const DmtpRequest* request) {
  int status = std::atomic_ref<int32_t>(const_cast<DmtpRequest*>(request)->status).load(std::memory_order_acquire);
  SendFinal(socket, tls, request->version, status, &request->response);
  return status;
}

int DmtpInternalRequest(const char* source, const char* module, DmtpRequest* r) {
  if (!r) return DMTP_UNAVAILABLE;
  const char* label = source ? source : "";
  r->options |= DMTP_OPT_RUN_QUEUED | DMTP_OPT_INTERNAL_MARK;
  int id = DmtpNewRequestId();
  RingRecord ring(label, module);
  int answer = AskRing(id, (r->options & DMTP_OPT_INTERNAL) ? kCallTypeInternal : kCallTypeNetwork, ring);
  int status = DMTP_UNAVAILABLE;
  switch (answer) {
    case kCallTypeNetwork:
      // From here the dialog manager owns the record.
      Share(r, 1, true);
      if (DmtpInfoCallback(id, AUDIOCB_JOB, 0, static_cast<int>(sizeof *r), r) < 0) {
        LetGo(r);
        DmtpLog("%s\terror: AUDIOCB_DMTP_DATA not accepted for connection", label);
        FreeJob(r, true);
        return DMTP_LINE_UNAVAILABLE;
      }
      if (DmtpInfoCallback(id, AUDIOCB_CALL, kCallTypeNetwork, AUDIO_INFO_SIZE, &ring.info) < 0) {
        // The dialog took the record with event 16: its release frees it.
        DmtpLog("%s\terror: AUDIOCB_CALL not accepted for connection", label);
        return DMTP_LINE_UNAVAILABLE;
      }
      DmtpLog("%s\tinternal DMTP request routed", label);
      return 0;
    case AUDIO_RING_REJECT_BUSY:
      DmtpLog("%s\tinternal DMTP request: dialog signals busy state", label);
      status = DMTP_LINE_UNAVAILABLE;
      break;
    case AUDIO_RING_REJECT:
      DmtpLog("%s\tinternal DMTP request: dialog denies request", label);
      break;
    case AUDIO_RING_REJECT_CALLBACK:
      DmtpLog("%s\tinternal DMTP request: dialog returns callback request", label);
      status = DMTP_OK;
      break;
    case AUDIO_RING_IGNORE:
      DmtpLog("%s\tinternal DMTP request: dialog ignores request", label);
      break;
    default:
      DmtpLog("%s\tinternal DMTP request: dialog response unknown", label);
      break;
  }
  FreeJob(r, true);
  return status;
}

void DmtpJobReleased(DmtpRequest* r) {
  if (!r) return;
  int internal = 0;
  // Not a record of this service, or another still holds it: nothing to do.
  if (g_owners.Release(r, &internal) == 1) FreeJob(r, internal != 0);
}

void DmtpSetTestTimes(const DmtpTestTimes* times) {
  std::lock_guard<std::mutex> g(g_timesLock);
  g_times = times ? *times : DmtpTestTimes{};
}

int DmtpSessionCount() { return g_sessions.load(); }

HttpSysServer* DmtpHttpSysStart() { return HttpSysStart(); }

int DmtpHttpSysAddUrl(HttpSysServer* server, const char* host, int port, int tls) {
  if (!server || !HttpSysFunctions()) return 0;
  char url[300];
  snprintf(url, sizeof url, "http%s://%s:%d/", tls ? "s" : "", host && *host ? host : "*", port);
  const uint32_t e = HttpSysFunctions()->AddUrlToUrlGroup(server->urlGroup, url, 0,
                                                          g_acceptAll.load() ? HTTP_URL_FLAG_FOREIGN_PEERS : 0);
  if (e != 0) LogWrite("HttpAddUrlToUrlGroup(%s): %u", url, e);
  return e == 0 ? 1 : 0;
}

int DmtpHttpSysRun(HttpSysServer* server) {
  if (!server || server->requestThread) return 0;
  server->requestLoopActive = 1;
  server->requestThread = SysCreateThread(Dmtp2Thread, server, nullptr);
  if (!server->requestThread) server->requestLoopActive = 0;
  return server->requestThread ? 1 : 0;
}

int DmtpHttpSysStop(HttpSysServer* server) { return HttpSysStop(server); }

int DmtpHttpSysSendResponse(HttpSysServer* server, HTTP_ID requestId, int status, const DmtpResponseBody* body) {
  const HttpSysApi* api = HttpSysFunctions();
  if (!server || !api) return 0;
  HTTP_RESPONSE res{};
  res.StatusCode = static_cast<uint16_t>(status);
  res.pReason = DmtpStatusText(status);
  HttpSysSetString(&res.KnownHeaders[HttpHeaderServer], "ZUVABOX/3.0.27-34");
  std::vector<HTTP_UNKNOWN_HEADER> headers = {{12, 4, "X-DM-Options", "2047"}, {12, 2, "X-DM-Version", "32"}};
  if (status == DMTP_UNAUTHORIZED) HttpSysAddChallenges(server->authSchemes, &headers);
  res.UnknownHeaderCount = static_cast<uint16_t>(headers.size());
  res.pUnknownHeaders = headers.data();
  HTTP_DATA_CHUNK chunk{};
  char type[64];
  if (body && body->data && body->length > 0) {
    snprintf(type, sizeof type, "%s", body->contentType && *body->contentType ? body->contentType
                                                                               : "application/octet-stream");
    HttpSysSetString(&res.KnownHeaders[HttpHeaderContentType], type);
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.pBuffer = body->data;
    chunk.BufferLength = body->length;
    res.EntityChunkCount = 1;
    res.pEntityChunks = &chunk;
  }
  const uint32_t e = api->SendHttpResponse(server->requestQueue, requestId, 0, &res, nullptr, nullptr, nullptr, 0,
                                           nullptr, nullptr);
  if (e != 0) LogWrite("DMTP error: HttpSendHttpResponse(%d): %u", status, e);
  return e == 0 ? 1 : 0;
}

void DmtpHttpSysSetClientAddress(DmtpRequest* request, const HTTP_REQUEST* req) {
  const NetAddress a = HttpSysRemoteAddress(req);
  request->clientAddress = a;
  request->ip = 0;
  if (a.family == 1) memcpy(&request->ip, a.address, 4);
}
