// smtpd.cpp - the SMTP server: listeners, sessions, the data phase and the
// hand-over of a mail's fax job to the dialog manager (contract in smtpd.h).
#include "net/smtpd/smtpd.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audioapi.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/files.h"
#include "common/strings.h"
#include "common/thread.h"
#include "net/jobservice.h"
#include "net/listener.h"
#include "net/mail.h"
#include "net/smtpd/mailjob.h"
#include "net/smtpd/mime.h"
#include "net/smtpd/smtpauth.h"
#include "net/fwexception.h"
#include "net/socket.h"

namespace {

constexpr int kVersion[3] = {3, 0, 27};
constexpr char kModule[] = "ortel.zbd";
constexpr int kWatchSeconds = 60;
// A command line holds at most this many characters before its CR LF.
constexpr size_t kCommandMax = 1022;
// Ring value 5: the dialog manager chooses the rule by the module's name.
constexpr int kRingByModule = 5;
constexpr int kRingAccepted = 4;
constexpr int kCallTypeNetwork = 4;
constexpr uint32_t kJobOptions = 0xE3;

// --- settings and state ----------------------------------------------------------

std::mutex g_timesLock;
SmtpdTestTimes g_times;

SmtpdTestTimes Times() {
  std::lock_guard<std::mutex> g(g_timesLock);
  return g_times;
}

std::mutex g_startLock;  // start and stop
NetListener g_listeners[2];  // the plain port's and the TLS port's
int g_firewall[2];           // their firewall exceptions' ports, 0 none
// Guarded by g_startLock; sessions hold references of their own, so the context lives until the last of them ends.
// Set and cleared under g_startLock and g_tlsLock; read by sessions under
// g_tlsLock alone, since a stop waits for the sessions under g_startLock.
SSL_CTX* g_tls = nullptr;
std::mutex g_tlsLock;

void SetTls(SSL_CTX* tls) {
  std::lock_guard<std::mutex> hold(g_tlsLock);
  if (g_tls) SSL_CTX_free(g_tls);
  g_tls = tls;
}
std::atomic<int> g_running{0};
std::atomic<int> g_sessions{0};

std::mutex g_handleLock;
int g_nextHandle = SMTPD_FIRST_HANDLE;

// The callback's lock lets mail jobs enter the dialog manager one at a time.
JobCallback g_callback;

void SleepBeats(int beats) {
  if (beats > 0) usleep(static_cast<useconds_t>(beats) * static_cast<useconds_t>(Times().beatMs) * 1000u);
}

// --- job records and their owners ----------------------------------------------

struct Job {
  DmtpRequest request;   // first: the dialog sees only this
  std::string document;  // the content's bytes, moved out of the mail
};

JobOwners g_owners;  // records handed to dialogs
std::atomic<int> g_jobs{0};

void FreeJob(DmtpRequest* r) {
  free(r->response.data);
  delete reinterpret_cast<Job*>(r);
  g_jobs.fetch_sub(1);
}

// --- log and replies ----------------------------------------------------------------

void WriteLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  JobLogLine("smtp_server.log", format, args);
  va_end(args);
}

// A session's line is its peer, a tab and the text. Control bytes of what
// the peer sent (commands, names, addresses) become blanks, so that no
// peer text starts a line of its own; the tab after the peer stays.
void VLog(const char* format, va_list args) {
  char text[1024];
  if (strncmp(format, "%s\t", 3) == 0) {
    const char* peer = va_arg(args, const char*);
    char rest[1024];
    vsnprintf(rest, sizeof rest, format + 3, args);
    StrLCpy(text, peer ? peer : "", sizeof text);
    StrBlankControls(text);
    StrBlankControls(rest);
    StrLCat(text, "\t", sizeof text);
    StrLCat(text, rest, sizeof text);
  } else {
    vsnprintf(text, sizeof text, format, args);
    StrBlankControls(text);
  }
  WriteLine("%s", text);
}

// --- the dialog manager's side ----------------------------------------------------

// Waits for the dialog's final status: every second status and progress
// are read; 60 s without a change give 408.
int WatchJob(DmtpRequest* r) {
  std::atomic_ref<int32_t> status(r->status);
  std::atomic_ref<uint32_t> progress(r->progress);
  int32_t lastStatus = status.load(std::memory_order_acquire);
  uint32_t lastProgress = progress.load(std::memory_order_relaxed);
  int deadline = kWatchSeconds;
  // Read before the first pause: a job the module queues at once is
  // answered at once.
  for (int second = 0;; second++) {
    int32_t s = status.load(std::memory_order_acquire);
    if (s > 199) return s;
    uint32_t p = progress.load(std::memory_order_relaxed);
    if (s != lastStatus || p != lastProgress) {
      lastStatus = s;
      lastProgress = p;
      deadline = second + kWatchSeconds;
    }
    if (second >= deadline) return DMTP_TIMEOUT;
    SleepBeats(1);
  }
}

// Whether the module took the job's login: it gave a final status, and not
// 401 or 403. Only then is the envelope sender someone the box knows; any
// other sender could have the box mail a notice to any address.
bool LoginAccepted(int status) {
  return status >= 200 && status != DMTP_UNAUTHORIZED && status != DMTP_FORBIDDEN;
}

// The refusal of a mail's job that was answered 250 before, told to its
// envelope sender.
void QueueFailureNotice(const std::string& sender, const DmtpRequest* r, int status) {
  if (sender.empty()) return;
  char subject[256], text[1024];
  snprintf(subject, sizeof subject, "Fax to %s not sent", r->target);
  snprintf(text, sizeof text, "Your mail to the fax number %s was accepted, but the fax job was refused:\n%d %s\n",
           r->target, status, DmtpStatusTextDe(status));
  MailMessage* m = MailCreate(nullptr, sender.c_str(), subject);
  if (!m) return;
  char spool[ZUVA_MAX_PATH];
  if (MailAddPart(m, 0, "text/plain; charset=ISO-8859-1", text, 0) >= 0 && MailQueue(m, spool, sizeof spool))
    SmtpdLog("%s\tfailure notice to %s queued", r->target, sender.c_str());
  else
    SmtpdLog("%s\terror: failure notice to %s not queued", r->target, sender.c_str());
  MailFree(m);
}

// --- the session --------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Read results besides the byte counts.
enum : int {
  kClosed = -1,
  kReadError = -2,
  kTooLong = -3,
  kReadLimit = -4,     // the read's own limit
  kSessionLimit = -5,  // the whole session's limit
  kDataLimit = -6,     // the data phase's limit
};

struct Session {
  int fd = -1;
  SSL* tls = nullptr;
  SSL_CTX* ctx = nullptr;  // own reference, null without TLS
  char peer[64] = "";
  bool secure = false;
  bool tlsPort = false;
  bool greeted = false, authed = false, sender = false, recipient = false, encrypted = false;
  SmtpdAuthStep step = SMTPD_AUTH_NONE;
  DmtpRequest* job = nullptr;
  std::string domain, envelopeFrom;
  SmtpdTestTimes times;
  // The whole session's end, and the data phase's while it runs (else the
  // latest time): reads stop at the earlier of the two.
  Clock::time_point sessionEnd = Clock::time_point::max();
  Clock::time_point dataEnd = Clock::time_point::max();
  int sessionSeconds = SMTPD_DEFAULT_SESSION_TIMEOUT;
  int dataSeconds = SMTPD_DEFAULT_DATA_TIMEOUT;
  // Received bytes not yet taken: [head, tail) of buf.
  std::vector<char> buf = std::vector<char>(16384);
  size_t head = 0, tail = 0;
};

// The session's or the data phase's limit when it is reached, else 0.
int LimitReached(const Session& s, Clock::time_point now) {
  if (now >= s.sessionEnd) return kSessionLimit;
  if (now >= s.dataEnd) return kDataLimit;
  return 0;
}

// Reads more bytes into the buffer: 1, or one of the read results. A
// client that keeps sending is stopped at the session's and the data
// phase's limits all the same.
int Fill(Session& s, int timeoutMs) {
  if (s.head > 0) {
    memmove(s.buf.data(), s.buf.data() + s.head, s.tail - s.head);
    s.tail -= s.head;
    s.head = 0;
  }
  if (s.tail == s.buf.size()) return kTooLong;
  const Clock::time_point readEnd = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (int limit = LimitReached(s, now)) return limit;
    int r = NetRecvRaw(s.fd, s.tls, s.buf.data() + s.tail, static_cast<int>(s.buf.size() - s.tail));
    if (r > 0) {
      s.tail += static_cast<size_t>(r);
      return 1;
    }
    if (r == 0) return kClosed;
    if (r != -1) return kReadError;
    if (now >= readEnd) return kReadLimit;
    const Clock::time_point end = std::min({readEnd, s.sessionEnd, s.dataEnd});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    pollfd p{s.fd, POLLIN, 0};
    int w = poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, 1 << 30)));
    if (w < 0 && errno != EINTR) return kReadError;
  }
}

// A time limit that struck: answered 421 and logged; the session ends.
void TimeLimitReached(Session& s, int which) {
  const bool data = which == kDataLimit;
  SmtpdSendReply(s.fd, s.tls, s.peer, "421 Time limit reached, closing transmission channel.");
  SmtpdLog("%s\terror: %s time limit (%d s) reached", s.peer, data ? "data" : "session",
           data ? s.dataSeconds : s.sessionSeconds);
}

// One CR LF line of at most kCommandMax characters: its length, else a read
// result (kReadLimit counted for the whole line, so a client trickling
// bytes cannot hold the session longer).
int ReadCommand(Session& s, std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.times.readMs);
  for (;;) {
    std::string_view have(s.buf.data() + s.head, s.tail - s.head);
    size_t end = have.find("\r\n");
    if (end != std::string_view::npos) {
      if (end > kCommandMax) return -3;
      line.assign(have.substr(0, end));
      s.head += end + 2;
      return static_cast<int>(end);
    }
    if (have.size() > kCommandMax + 1) return -3;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -4;
    int r = Fill(s, static_cast<int>(left.count()));
    if (r < 0) return r;
  }
}

int Reply(Session& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Reply(Session& s, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return SmtpdSendReply(s.fd, s.tls, s.peer, "%s", text);
}

// Reads one line after the mail: QUIT is answered. 1 for QUIT, else 0.
int RecvCommand(Session& s) {
  std::string line;
  int n = ReadCommand(s, line);
  if (n < 0) {
    SmtpdLog("%s\t<= receive error %d", s.peer, n);
    SmtpdLog("%s\terror receiving line %d", s.peer, n);
    if (n == kSessionLimit || n == kDataLimit) TimeLimitReached(s, n);
    return 0;
  }
  SmtpdLog("%s\t<= %s", s.peer, SmtpdLogText(line, SMTPD_AUTH_NONE).c_str());
  std::string_view word(line);
  word = word.substr(0, word.find(' '));
  if (word.size() == 4 && MimeStartsWithNoCase(word, "quit")) {
    Reply(s, "221 Closing transmission channel, goodbye.");
    return 1;
  }
  return 0;
}

// The server side of a TLS handshake: 1, or 0 after the failure was logged
// (at connect with the TLS port's texts, after STARTTLS with its own).
int StartTls(Session& s, bool atConnect) {
  s.tls = s.ctx ? SSL_new(s.ctx) : nullptr;
  if (!s.tls) {
    SmtpdLog(atConnect ? "%s\tSSL_new() failed" : "%s\terror: SSL_new() returns NULL", s.peer);
    return 0;
  }
  if (SSL_set_fd(s.tls, s.fd) != 1) {
    SmtpdLog(atConnect ? "%s\tSSL_set_fd() failed" : "%s\terror: SSL_set_fd() returns FALSE", s.peer);
    SSL_free(s.tls);
    s.tls = nullptr;
    return 0;
  }
  SSL_set_accept_state(s.tls);
  int sslError = 0;
  // Waits with poll and gives up at the limit: a client that never
  // completes its handshake does not hold its thread for ever.
  int r = NetTlsHandshake(s.tls, s.times.handshakeMs, &sslError);
  if (r == 1) return 1;
  const int code = r == -4 ? -4 : sslError;
  if (atConnect) {
    if (sslError == SSL_ERROR_SYSCALL)
      SmtpdLog("%s\tSSL error syscall: %d", s.peer, errno);
    else
      SmtpdLog("%s\tSSL error: %d", s.peer, code);
  } else {
    char text[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    SmtpdLog("%s\tSSL error %d %s", s.peer, code, r == -4 ? "time limit reached" : text);
  }
  SSL_free(s.tls);
  s.tls = nullptr;
  return 0;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

// An AUTH answer line: the first word decoded and stored.
void AuthAnswer(Session& s, std::string_view answer) {
  static const char* const kDecodeError[] = {"", "error: can't decode parameter of AUTH PLAIN",
                                             "error: can't decode username parameter of AUTH LOGIN",
                                             "error: can't decode password parameter of AUTH LOGIN"};
  const SmtpdAuthStep step = s.step;
  s.step = SMTPD_AUTH_NONE;
  std::string decoded;
  if (!SmtpdDecodeAuthAnswer(answer, &decoded)) {
    Reply(s, "501 Syntax error in parameters or arguments.");
    SmtpdLog("%s\t%s", s.peer, kDecodeError[step]);
    return;
  }
  std::string user, password;
  if (step == SMTPD_AUTH_PLAIN) {
    SmtpdSplitAuthPlain(decoded, &user, &password);
  } else if (step == SMTPD_AUTH_LOGIN_USER) {
    user = decoded.substr(0, 63);
    if (s.job) Put(s.job->user, user);
    SmtpdLog("%s\tuser:%s", s.peer, user.c_str());
    s.step = SMTPD_AUTH_LOGIN_PASS;
    Reply(s, "334 UGFzc3dvcmQ6");
    return;
  } else {
    password = std::move(decoded);
  }
  if (s.job) {
    if (step == SMTPD_AUTH_PLAIN) Put(s.job->user, user);
    SmtpdPasswordDigest(s.job->pass, password);
  }
  std::fill(password.begin(), password.end(), '\0');
  if (step == SMTPD_AUTH_PLAIN) SmtpdLog("%s\tuser:%s", s.peer, user.c_str());
  Reply(s, "235 Authentication successful.");
  s.authed = true;
}

// The mail as received: in memory up to SMTPD_MEMORY_MAIL bytes, beyond
// that in an unlinked temporary file, so that large mails received side by
// side do not grow the server.
class MailData {
 public:
  MailData() = default;
  MailData(const MailData&) = delete;
  MailData& operator=(const MailData&) = delete;
  ~MailData() {
    if (fd_ >= 0) close(fd_);
  }

  void Append(std::string_view bytes) {
    if (failed_) return;
    // Room for all a mail may keep in memory, taken at once: growing in
    // steps would hold the old block beside the new one each time (pages
    // not written to are not taken from the system).
    if (fd_ < 0 && memory_.capacity() < SMTPD_MEMORY_MAIL) memory_.reserve(SMTPD_MEMORY_MAIL);
    // The file is opened before the memory would grow past the limit.
    if (fd_ < 0 && memory_.size() + bytes.size() > SMTPD_MEMORY_MAIL) {
      fd_ = SysUnlinkedTempFile("smtpmail");
      if (fd_ < 0) {
        failed_ = true;
        memory_ = std::string();
        return;
      }
      Flush();
    }
    memory_.append(bytes);
    if (fd_ >= 0 && memory_.size() >= kBlock) Flush();
  }
  // Writes what is still in memory to the file; false when the mail could
  // not be kept whole.
  bool Finish() {
    if (fd_ >= 0 && !failed_) Flush();
    return !failed_;
  }
  bool spooled() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t stored() const { return stored_; }
  std::string& memory() { return memory_; }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  void Flush() {
    for (size_t done = 0; done < memory_.size();) {
      const ssize_t w = write(fd_, memory_.data() + done, memory_.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        memory_ = std::string();
        return;
      }
      done += static_cast<size_t>(w);
      stored_ += static_cast<uint64_t>(w);
    }
    memory_.clear();
    if (memory_.capacity() > 2 * kBlock) {
      memory_ = std::string();
      memory_.reserve(2 * kBlock);
    }
  }
  std::string memory_;
  int fd_ = -1;
  uint64_t stored_ = 0;
  bool failed_ = false;
};

// Mails kept in files become fax jobs one at a time: each one's text and
// document are in memory only then, however many arrive together.
std::mutex g_spooledMails;

int MailToFax(std::string* domain, DmtpRequest* r, std::string_view data, const std::function<void()>& parsed,
              int* status);

// A mail kept in a file, mapped for the mail-to-fax step and let go as soon
// as the mail is parsed (the tree holds what it needs).
int SpooledMailToFax(Session& s, MailData& mail, int* status) {
  // Held while the mail is mapped and parsed, not through the job's wait:
  // the job holds its document alone, and a job that waits for a line must
  // not hold up the mails behind it.
  std::unique_lock<std::mutex> one(g_spooledMails);
  const size_t size = static_cast<size_t>(mail.stored());
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, mail.fd(), 0);
  if (map == MAP_FAILED) {
    SmtpdLog("%s\terror: can't map the mail data (%d)", s.peer, errno);
    return 451;
  }
  bool mapped = true;
  auto unmap = [&] {
    if (mapped) munmap(map, size);
    mapped = false;
    if (one.owns_lock()) one.unlock();
  };
  const int code =
      MailToFax(&s.domain, s.job, std::string_view(static_cast<const char*>(map), size), unmap, status);
  unmap();
  return code;
}

// The data phase: false when the session ends without a reply (read
// failure).
bool DataPhase(Session& s) {
  Reply(s, "354 Start mail input; end with <CRLF>.<CRLF>");
  s.dataEnd = Clock::now() + std::chrono::seconds(s.dataSeconds);
  MailData data;  // the mail, held once: lines with CR LF, dots unstuffed
  uint64_t count = 0;
  // Data beyond the size limit is counted, not kept: such a mail is
  // refused whole.
  auto keep = [&](std::string_view bytes, bool lineEnd) {
    count += bytes.size() + (lineEnd ? 2 : 0);
    if (count > SMTPD_SIZE_MAX) return;
    data.Append(bytes);
    if (lineEnd) data.Append("\r\n");
  };
  bool midLine = false;  // a line longer than the buffer is taken in pieces
  for (;;) {
    std::string_view have(s.buf.data() + s.head, s.tail - s.head);
    size_t end = have.find("\r\n");
    if (end == std::string_view::npos) {
      if (have.size() == s.buf.size()) {
        // The last byte stays: it may be the CR of the line's end.
        std::string_view piece = have.substr(0, have.size() - 1);
        s.head += piece.size();
        if (!midLine && piece.size() >= 2 && piece[0] == '.' && piece[1] == '.') piece.remove_prefix(1);
        midLine = true;
        keep(piece, false);
        continue;
      }
      int r = Fill(s, s.times.readMs);
      if (r < 0) {
        SmtpdLog("%s\t<= receive error %d", s.peer, r);
        if (r == kSessionLimit || r == kDataLimit) TimeLimitReached(s, r);
        return false;
      }
      continue;
    }
    std::string_view line = have.substr(0, end);
    s.head += end + 2;
    if (!midLine) {
      // Only CR LF "." CR LF ends the data; a lone CR or LF never does.
      if (line == ".") break;
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    }
    midLine = false;
    keep(line, true);
  }
  s.dataEnd = Clock::time_point::max();
  const unsigned size = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(count);
  SmtpdLog("%s\t%u bytes of data received", s.peer, size);
  if (count > SMTPD_SIZE_MAX) {
    Reply(s, "452 Requested action not taken: insufficient system storage.");
    SmtpdLog("%s\terror: mail data size (%u) exceeds max size (%u)", s.peer, size, SMTPD_SIZE_MAX);
    return true;
  }
  if (!data.Finish()) {
    Reply(s, "452 Requested action not taken: insufficient system storage.");
    SmtpdLog("%s\terror: mail data could not be stored", s.peer);
    return true;
  }
  if (!s.job) {
    Reply(s, "451 %s.", SmtpdReplyText(451));
    return true;
  }
  int status = 0;
  if (count > SMTPD_SYNC_MAX) {
    Reply(s, "250 Requested mail action okay, completed.");
    SmtpdLog("%s\tmail data size (%u) exceeds max size for synchronous operation (%u)", s.peer, size,
             SMTPD_SYNC_MAX);
    RecvCommand(s);
    // The client has its answer: it need not wait for the job.
    if (s.tls) SSL_shutdown(s.tls);
    shutdown(s.fd, SHUT_WR);
    const int code = data.spooled() ? SpooledMailToFax(s, data, &status)
                                    : MailToFax(&s.domain, s.job, data.memory(), [] {}, &status);
    // Told 250 already: a refusal goes back as a mail, as a mail server
    // bounces what it accepted - to a sender whose login the module took.
    if (code != 250 && LoginAccepted(status)) QueueFailureNotice(s.envelopeFrom, s.job, status);
    return false;
  }
  int code = MailToFax(&s.domain, s.job, data.memory(), [] {}, &status);
  Reply(s, "%d %s.", code, SmtpdReplyText(code));
  return true;
}

bool IsWordEnd(char c) { return c == ' ' || c == '\r' || c == '\n'; }

bool Is(std::string_view word, std::string_view name) {
  return word.size() == name.size() && MimeStartsWithNoCase(word, name);
}

// The command loop; returns whether one more command is read after it.
bool CommandLoop(Session& s) {
  std::string line;
  for (int commands = 0;; commands++) {
    int n = ReadCommand(s, line);
    if (n < 0) {
      SmtpdLog("%s\t<= receive error %d", s.peer, n);
      SmtpdLog("%s\terror receiving line %d", s.peer, n);
      if (n == kSessionLimit || n == kDataLimit) TimeLimitReached(s, n);
      return false;
    }
    SmtpdLog("%s\t<= %s", s.peer, SmtpdLogText(line, s.step).c_str());
    if (commands >= s.times.commandMax) {
      Reply(s, "421 Service not available.");
      SmtpdLog("%s\terror: too many commands", s.peer);
      return false;
    }
    std::string_view text(line);
    size_t b = 0;
    while (b < text.size() && IsWordEnd(text[b])) ++b;
    size_t e = b;
    while (e < text.size() && !IsWordEnd(text[e])) ++e;
    const std::string_view word = text.substr(b, e - b);
    std::string_view rest = text.substr(e);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

    if (word.empty()) {
      Reply(s, "500 Syntax error, command unrecognized.");
      SmtpdLog("%s\terror: empty line", s.peer);
    } else if (Is(word, "QUIT")) {
      Reply(s, "221 Closing transmission channel, goodbye.");
      return false;
    } else if (Is(word, "HELO") || Is(word, "EHLO")) {
      if (rest.empty()) {
        Reply(s, "501 Please state your domain or ip address.");
        continue;
      }
      const std::string hello(rest);
      if (Is(word, "HELO")) {
        Reply(s, "250 Hello %s, nice to meet you.", hello.c_str());
      } else {
        Reply(s, "250-Hello %s, nice to meet you.", hello.c_str());
        if (!s.encrypted && s.ctx) Reply(s, "250-STARTTLS");
        // With `secure`, AUTH is offered only where it may be used: a
        // client never sends its password in clear only to learn 538.
        if (!s.secure || s.encrypted) Reply(s, "250-AUTH PLAIN LOGIN");
        Reply(s, "250 SIZE %u", static_cast<unsigned>(SMTPD_SIZE_MAX));
      }
      s.greeted = true;
    } else if (Is(word, "STARTTLS")) {
      if (s.encrypted) {
        Reply(s, "503 Already encrypted.");
        SmtpdLog("%s\terror: SSL already enabled", s.peer);
        continue;
      }
      Reply(s, "220 Domain service ready.");
      // Bytes sent before the handshake are never read as commands.
      s.head = s.tail = 0;
      if (!StartTls(s, false)) return false;
      s.encrypted = true;
      s.greeted = s.authed = s.sender = s.recipient = false;
      s.step = SMTPD_AUTH_NONE;
    } else if (!s.greeted) {
      Reply(s, "530 Access Denied. Authentication required.");
      SmtpdLog("%s\terror: access denied", s.peer);
    } else if (s.step != SMTPD_AUTH_NONE) {
      AuthAnswer(s, word);
    } else if (Is(word, "AUTH")) {
      size_t m = 0;
      while (m < rest.size() && !IsWordEnd(rest[m])) ++m;
      const std::string_view mech = rest.substr(0, m);
      std::string_view answer = rest.substr(m);
      while (!answer.empty() && answer.front() == ' ') answer.remove_prefix(1);
      answer = answer.substr(0, answer.find(' '));
      if (s.secure && !s.encrypted) {
        Reply(s, "538 Encryption required for requested authentication mechanism.");
      } else if (mech.empty()) {
        Reply(s, "501 Syntax error in parameters or arguments.");
        SmtpdLog("%s\terror: parameter of AUTH command missing", s.peer);
      } else if (Is(mech, "PLAIN")) {
        s.step = SMTPD_AUTH_PLAIN;
        if (answer.empty())
          Reply(s, "334");
        else
          AuthAnswer(s, answer);
      } else if (Is(mech, "LOGIN")) {
        s.step = SMTPD_AUTH_LOGIN_USER;
        Reply(s, "334 VXNlcm5hbWU6");
      } else {
        Reply(s, "504 Command parameter not implemented.");
      }
    } else if (!s.authed) {
      Reply(s, "530 Access Denied. Authentication required.");
      SmtpdLog("%s\terror: access denied", s.peer);
    } else if (Is(word, "RCPT") && !s.sender) {
      // A recipient needs its sender first (the order of the transaction).
      Reply(s, "503 Sender address missing.");
      SmtpdLog("%s\terror: sender address missing", s.peer);
    } else if (Is(word, "MAIL") || Is(word, "RCPT")) {
      const bool rcpt = Is(word, "RCPT");
      MimeAddress address;
      std::string error;
      if (!SmtpdParsePathCommand(rest, rcpt, &address, &error)) {
        Reply(s, "501 Syntax error in parameters or arguments.");
        SmtpdLog("%s\t%s", s.peer, error.c_str());
        continue;
      }
      if (rcpt) {
        if (s.job) {
          Put(s.job->target, address.local);
          if (!address.name.empty()) Put(s.job->targetName, address.name);
        }
        s.domain = address.domain;
        s.recipient = true;
      } else {
        if (s.job) {
          Put(s.job->source, address.local);
          if (!address.name.empty()) Put(s.job->sourceName, address.name);
        }
        s.envelopeFrom = address.local + "@" + address.domain;
        s.sender = true;
      }
      Reply(s, "250 Requested mail action okay, completed.");
    } else if (!s.sender) {
      Reply(s, "503 Sender address missing.");
      SmtpdLog("%s\terror: sender address missing", s.peer);
    } else if (!s.recipient) {
      Reply(s, "503 Recipient address missing.");
      SmtpdLog("%s\terror: recipient address missing", s.peer);
    } else if (Is(word, "DATA")) {
      return DataPhase(s);
    } else {
      Reply(s, "500 Syntax error, command unrecognized.");
    }
  }
}

void Serve(Session& s) {
  NetAddress peer{};
  NetGetPeerAddress(s.fd, &peer, nullptr);
  NetAddressToText(s.peer, sizeof s.peer, &peer);
  s.secure = ProfileGetYesNo("smtpd", "secure") != 0;
  if (s.tlsPort && !StartTls(s, true)) return;
  SmtpdLog("%s\tconnection opened", s.peer);
  s.job = SmtpdJobNew();
  if (s.job) {
    if (peer.family == 1) memcpy(&s.job->ip, peer.address, 4);
    s.job->clientAddress = peer;
    s.job->authType = 1;
  }
  s.encrypted = s.tlsPort;
  bool more = true;
  if (s.job) {
    Reply(s, "220 This is ZUVABOX %d.%d.%d ESMTP server", kVersion[0], kVersion[1], kVersion[2]);
    more = CommandLoop(s);
  } else {
    SmtpdLog("%s\terror: out of memory", s.peer);
  }
  if (more) RecvCommand(s);
  if (s.job) SmtpdJobDone(s.job);
  s.job = nullptr;
}

// A connection over a cap of the plain port: told so in clear (the TLS
// port's are closed unanswered, as nothing may go out before the
// handshake).
void RefuseSession(int socket, const NetAddress& peer) {
  char text[64] = "";
  NetAddressToText(text, sizeof text, &peer);
  SmtpdSendReply(socket, nullptr, text, "421 Service not available.");
  SmtpdLog("%s\terror: too many sessions", text);
}

// A profile key in seconds, the default when missing or not positive.
int ProfileSeconds(const char* key, int fallback) {
  const int seconds = ProfileGetInt("smtpd", key);
  return seconds > 0 ? seconds : fallback;
}

void ServeSocket(int socket, bool tlsPort);

int ProfilePort(const char* key, int fallback) {
  int port = ProfileGetInt("smtpd", key);
  return port > 0 && port <= 65535 ? port : fallback;
}

// A listener for IPv4, else IPv6, on the shared listener layer: foreign
// peers are closed unread unless acceptAll, the caps come from the profile
// (sessionMax in total, sessionMaxPerPeer per address) and hold for both
// ports together through their shared count. 1 or 0.
int OpenListener(NetListener& l, int port, bool tls, const NetListenerShare& share) {
  int sock = -1;
  for (int family : {1, 2}) {
    sock = NetListenTcp(family, static_cast<uint16_t>(port));
    if (sock >= 0) break;
    SmtpdLog("SMTP server error: unable to bind to port %d (%s)", port, family == 1 ? "ipv4" : "ipv6");
  }
  if (sock < 0) return 0;
  NetListenerConfig config;
  config.name = "smtpd";
  config.nice = 5;
  const int total = ProfileGetInt("smtpd", "sessionMax");
  config.maxConnections = total > 0 ? total : Times().sessionMax;
  const int perPeer = ProfileGetInt("smtpd", "sessionMaxPerPeer");
  config.maxPerPeer = perPeer > 0 ? perPeer : SMTPD_DEFAULT_SESSION_MAX_PER_PEER;
  config.share = share;
  config.admitsForeign = [] { return ProfileGetYesNo("smtpd", "acceptAll") != 0; };
  config.serve = [tls](int socket, const NetAddress&) {
    g_sessions.fetch_add(1);
    ServeSocket(socket, tls);
    g_sessions.fetch_sub(1);
  };
  if (!tls) config.refuse = RefuseSession;
  config.log = [](const char* line) { SmtpdLog("%s", line); };
  l = NetListenerStart(sock, std::move(config));
  if (!l) {
    SmtpdLog("SMTP server error: %s", strerror(errno));
    return 0;
  }
  return 1;
}

SSL_CTX* SessionContext() {
  std::lock_guard<std::mutex> hold(g_tlsLock);
  if (g_tls) SSL_CTX_up_ref(g_tls);
  return g_tls;
}

}  // namespace

namespace {

// One session on the calling thread; the socket stays open.
void ServeSocket(int socket, bool tlsPort) {
  Session s;
  s.fd = socket;
  s.times = Times();
  s.sessionSeconds = ProfileSeconds("sessionTimeout", SMTPD_DEFAULT_SESSION_TIMEOUT);
  s.dataSeconds = ProfileSeconds("dataTimeout", SMTPD_DEFAULT_DATA_TIMEOUT);
  s.sessionEnd = Clock::now() + std::chrono::seconds(s.sessionSeconds);
  s.ctx = SessionContext();
  s.tlsPort = tlsPort;
  // Replies go out as they are made: the lines of a multi-line reply would
  // otherwise wait for the client's delayed acknowledgement.
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tlsPort && !s.ctx) {
    SmtpdLog("SMTP server error: no TLS context");
  } else {
    Serve(s);
  }
  SmtpdLog("%s\tconnection closed", s.peer);
  if (s.tls) {
    if (!(SSL_get_shutdown(s.tls) & SSL_SENT_SHUTDOWN)) SSL_shutdown(s.tls);
    SSL_free(s.tls);
  }
  if (s.ctx) SSL_CTX_free(s.ctx);
}

}  // namespace

void SmtpdServeConnection(int socket, bool tlsPort) {
  ServeSocket(socket, tlsPort);
  close(socket);
}

int SmtpdStart() {
  std::lock_guard<std::mutex> hold(g_startLock);
  if (!ProfileGetYesNo("smtpd", "online") || g_running.load()) return 1;
  if (!NetInit()) return 0;
  const int port = ProfilePort("port", SMTPD_DEFAULT_PORT);
  const int sslport = ProfilePort("sslport", SMTPD_DEFAULT_SSLPORT);
  SetTls(HttpCreateServerTlsContext("http"));
  g_running.store(1);
  const NetListenerShare share = NetListenerNewShare();
  int open = OpenListener(g_listeners[0], port, false, share);
  int openTls = g_tls ? OpenListener(g_listeners[1], sslport, true, share) : 0;
  if (open + openTls == 0) {
    g_running.store(0);
    SetTls(nullptr);
    SmtpdLog("SMTP server error: can't open port(s)");
    return 0;
  }
  g_firewall[0] = open && NetOpenFirewallException(6, port, 1) ? port : 0;
  g_firewall[1] = openTls && NetOpenFirewallException(6, sslport, 1) ? sslport : 0;
  if (open && openTls)
    SmtpdLog("SMTP server listening on ports %u, %u", static_cast<unsigned>(port), static_cast<unsigned>(sslport));
  else
    SmtpdLog("SMTP server listening on port %u", static_cast<unsigned>(open ? port : sslport));
  return 1;
}

int SmtpdStop() {
  std::lock_guard<std::mutex> hold(g_startLock);
  if (!g_running.load()) return 1;
  g_running.store(0);
  // The context goes after the accept threads (the sessions under way hold
  // their own references and run to their end).
  for (NetListener& l : g_listeners) {
    NetListenerStop(l);
    l.reset();
  }
  for (int& port : g_firewall) {
    if (port) NetCloseFirewallException(6, port, 1);
    port = 0;
  }
  SetTls(nullptr);
  SmtpdLog("SMTP server inactive");
  return 1;
}

int SmtpdRunning() { return g_running.load(); }

int SmtpdSetInfoCallback(SmtpdCallbackFn callback) {
  if (!g_callback.Set(callback)) {
    SmtpdLog("SMTP server error: set info callback to invalid code pointer %p", reinterpret_cast<void*>(callback));
    return 0;
  }
  return 1;
}

int SmtpdCallInfoCallback(int handle, int event, int value, int length, const void* data) {
  bool timedOut = false;
  int answer = g_callback.Call(handle, event, value, length, data, &timedOut);
  if (timedOut) SmtpdLog("SMTP server error: callback lock not available (%d, %d)", handle, event);
  return answer;
}

int SmtpdNewHandle() {
  std::lock_guard<std::mutex> g(g_handleLock);
  int handle = g_nextHandle;
  g_nextHandle = handle >= SMTPD_LAST_HANDLE ? SMTPD_FIRST_HANDLE : handle + 1;
  return handle;
}

void SmtpdLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(format, args);
  va_end(args);
}

int SmtpdSendReply(int socket, SSL* tls, const char* peer, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SmtpdLog("%s\t=> %s", peer, text);
  int r = NetSendLine(socket, tls, text);
  if (r < 0) SmtpdLog("%s\t=> send error %d", peer, r);
  return r;
}

DmtpRequest* SmtpdJobNew() {
  Job* job = new (std::nothrow) Job{};
  if (!job) return nullptr;
  g_jobs.fetch_add(1);
  job->request.version = 32;
  return &job->request;
}

void SmtpdJobDone(DmtpRequest* job) {
  if (job && g_owners.LetGo(job)) FreeJob(job);
}

int SmtpdJobReleased(DmtpRequest* job) {
  if (!job) return 0;
  const int released = g_owners.Release(job, nullptr);
  if (released == 1) FreeJob(job);
  return released < 0 ? 0 : 1;
}

int SmtpdMailToFax(std::string* domain, DmtpRequest* r, std::string_view data, int* status) {
  return MailToFax(domain, r, data, [] {}, status);
}

namespace {

// SmtpdMailToFax; `parsed` is called once the data is no longer looked at.
int MailToFax(std::string* domain, DmtpRequest* r, std::string_view data, const std::function<void()>& parsed,
              int* status) {
  *status = 0;
  char peer[64] = "";
  NetAddressToText(peer, sizeof peer, &r->clientAddress);
  // Lines are views into the data: the mail is held once.
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find("\r\n", start);
    if (end == std::string_view::npos) end = data.size();
    lines.push_back(data.substr(start, end - start));
    start = end + 2;
  }
  MimePart mail;
  const int maxParts = ProfileGetInt("smtpd", "maxMimeParts");
  const size_t maxEntities = maxParts > 0 ? static_cast<size_t>(maxParts) : MIME_DEFAULT_MAX_ENTITIES;
  const bool read = MimeParseLines(&mail, lines, maxEntities);
  lines = std::vector<std::string_view>();
  parsed();
  if (!read) {
    SmtpdLog("%s\terror parsing mail data", peer);
    SmtpdLog("%s\tthe mail is unreadable or has more than %zu MIME entities", peer, maxEntities);
    return 554;
  }
  SmtpdFillJobFromMail(r, &mail);
  if (!MimeStartsWithNoCase(*domain, "fax")) {
    SmtpdLog("%s\terror: no known action for url '%s'", peer, domain->c_str());
    return 421;
  }
  *domain = kModule;
  r->options |= kJobOptions;
  Job* job = reinterpret_cast<Job*>(r);
  if (!SmtpdTakeDocument(r, &mail, &job->document)) {
    SmtpdLog("%s\terror: no supported mime entity found", peer);
    return 554;
  }
  // The tree goes before the wait: the job holds the document alone.
  mail = MimePart();

  const int handle = SmtpdNewHandle();
  JobRingRecord ring(peer, kModule);
  int answer = -1;
  for (int i = 0; i < 5 && answer < 0; i++) {
    SleepBeats(2 * i);
    answer = SmtpdCallInfoCallback(handle, AUDIOCB_RING, kRingByModule, AUDIO_INFO_SIZE, &ring.info);
  }
  if (answer != kRingAccepted) {
    SmtpdLog("%s\terror: can't start dialog, result code %d", peer, answer);
    return answer == AUDIO_RING_REJECT || answer == AUDIO_RING_IGNORE ? 421 : 451;
  }
  g_owners.Share(r, 2);
  if (SmtpdCallInfoCallback(handle, AUDIOCB_JOB, 0, static_cast<int>(sizeof *r), r) < 0) {
    g_owners.LetGo(r);  // the dialog did not take it
    SmtpdLog("%s\terror: AUDIOCB_DMTP_DATA not accepted for connection", peer);
    return 451;
  }
  if (SmtpdCallInfoCallback(handle, AUDIOCB_CALL, kCallTypeNetwork, AUDIO_INFO_SIZE, &ring.info) < 0) {
    SmtpdLog("%s\terror: AUDIOCB_CALL not accepted for connection", peer);
    return 451;
  }
  const int final = WatchJob(r);
  *status = final;
  SmtpdLog("%s\tdialog %s responds status %d for target %s", peer, domain->c_str(), final, r->target);
  switch (final) {
    case DMTP_JOB_QUEUED:
      SmtpdLog("%s\tsuccess: fax job queued", peer);
      return 250;
    case DMTP_UNAUTHORIZED:
      SmtpdLog("%s\terror: authorization required", peer);
      return 530;
    case DMTP_FORBIDDEN:
      SmtpdLog("%s\terror: access forbidden", peer);
      return 530;
    default:
      if (final >= 400) {
        SmtpdLog("%s\terror: %d %s", peer, final, DmtpStatusTextDe(final));
        return 554;
      }
      return 250;
  }
}

}  // namespace

void SmtpdSetTestTimes(const SmtpdTestTimes* times) {
  std::lock_guard<std::mutex> g(g_timesLock);
  g_times = times ? *times : SmtpdTestTimes{};
}

int SmtpdSessionCount() { return g_sessions.load(); }
int SmtpdJobCount() { return g_jobs.load(); }
