// cgi.cpp - process handling and output relay of CGI runs (contract in
// cgi.h).
#include "net/cgi.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/process.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/time.h"
#include "net/socket.h"

extern char** environ;

namespace {

constexpr char kServerLine[] = "Server: ZUVABOX/3.0.27-34";

// Every variable that one of the web servers sets itself.
constexpr const char* kServerVariables[] = {
    "REQUEST_METHOD",    "REQUEST_URL",          "REQUEST_URI",         "QUERY_STRING",
    "SERVER_NAME",       "SERVER_PORT",          "SERVER_PROTOCOL",     "SERVER_SOFTWARE",
    "REMOTE_ADDR",       "CONTENT_LENGTH",       "CONTENT_TYPE",        "HTTP_REFERER",
    "HTTP_USER_AGENT",   "HTTP_ACCEPT",          "HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_ENCODING",
    "HTTP_ACCEPT_LANGUAGE", "HTTP_HOST",         "HTTP_CONNECTION",     "HTTP_COOKIE",
    "HTTP_IF_MODIFIED_SINCE", "REDIRECT_STATUS", "ZBP_FILENAME",        "SCRIPT_FILENAME",
    "AUTH_TYPE",         "AUTH_STATUS",          "AUTH_NAME",           "AUTH_DOMAIN",
    "AUTH_SID",          "INSTALL_DIR",          "DATA_DIR",            "GATEWAY_INTERFACE",
    "CGI-BIN",           "PDO_DSN",              "PDO_AD",              "SSDP_UUID",
};

std::mutex gLimitsLock;
CgiLimits gLimits;

// A name under which a query parameter may reach a program: the suite's
// tools read lower-case names; loader, interpreter and proxy settings are
// upper-case or end in "_proxy".
bool IsParameterName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')) return false;
  }
  const size_t n = strlen(name);
  return !(n >= 6 && strcmp(name + n - 6, "_proxy") == 0);
}

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

void Log(CgiLogFn log, void* context, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Log(CgiLogFn log, void* context, const char* format, ...) {
  if (!log) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log(context, line);
}

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The child of one run: ended with its group and reaped whatever happens.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  ~Child() { End(); }
  bool WaitExit(int ms) {
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  // 1 when it had to be killed.
  int End() {
    if (pid <= 0) return 0;
    int killed = 0;
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        si.si_pid == 0) {
      killed = 1;
    }
    // The group goes too: a program's own children must not outlive it.
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
    pid = -1;
    pidfd = -1;
    return killed;
  }
};

void IgnoreSigpipe() {
  static std::once_flag once;
  // A program that ends without reading its input must give EPIPE to the
  // writer, not end the server.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

void CgiSetLimits(const CgiLimits& limits) {
  std::lock_guard<std::mutex> hold(gLimitsLock);
  gLimits = limits;
}

CgiLimits CgiGetLimits() {
  std::lock_guard<std::mutex> hold(gLimitsLock);
  return gLimits;
}

int CgiIsServerVariable(const char* name) {
  for (const char* v : kServerVariables) {
    if (strcasecmp(name, v) == 0) return 1;
  }
  return 0;
}

char** CgiBuildEnvironment(const HttpVarTable* vars) {
  if (!vars) return nullptr;
  size_t own = 0;
  while (environ && environ[own]) ++own;
  char** env = static_cast<char**>(calloc(own + vars->count + 1, sizeof(char*)));
  if (!env) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < own; ++i) {
    // the login's variables come from this request only, never from the
    // server's own start
    if (strncasecmp(environ[i], "AUTH_", 5) == 0) continue;
    env[n++] = strdup(environ[i]);
  }
  for (uint32_t i = 0; i < vars->count; ++i) {
    const char* name = vars->names[i];
    if (vars->lengths[i] != 0) continue;
    if (!CgiIsServerVariable(name) && !IsParameterName(name)) continue;
    const char* value = vars->values[i] ? vars->values[i] : "";
    std::string entry = std::string(name) + "=" + value;
    env[n++] = strdup(entry.c_str());
  }
  for (size_t i = 0; i < n; ++i) {
    if (!env[i]) {
      CgiFreeEnvironment(env);
      return nullptr;
    }
  }
  return env;
}

void CgiFreeEnvironment(char** env) {
  if (!env) return;
  for (char** p = env; *p; ++p) free(*p);
  free(env);
}

size_t CgiCopyHeaderValue(const char* data, size_t length, char* out, size_t size) {
  if (size > 0) out[0] = 0;
  if (!data || length == 0) return 0;
  const void* lf = memchr(data, '\n', length);
  const size_t taken = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : length;
  size_t n = 0;
  for (size_t i = 0; i < taken && size > 0; ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') continue;
    if (n + 1 < size) out[n++] = c;
  }
  if (size > 0) out[n] = 0;
  return taken;
}

namespace {

// A body in memory goes through a pipe; a body in a file (bodyFd) becomes
// the program's standard input as it stands, so that it is never copied
// into the server.
int Execute(const char* program, char* const* env, const char* body, size_t bodyLength,
            int bodyFd, MemBuf* out, CgiLogFn log, void* logContext) {
  IgnoreSigpipe();
  const CgiLimits limits = CgiGetLimits();
  int outPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    Log(log, logContext, "error: cgi: pipe = %u", static_cast<unsigned>(errno));
    return 500;
  }
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    Log(log, logContext, "error: cgi: pipe = %u", static_cast<unsigned>(errno));
    return 500;
  }
  Fd inRead{inPipe[0]}, inWrite{inPipe[1]};

  // The child leads a group of its own, so that a timed-out program is
  // ended with whatever it started; it gets none of the server's ambient
  // capabilities.
  SysSpawnSpec spec;
  const char* argv[] = {program, nullptr};
  spec.argv = argv;
  spec.envp = env ? env : environ;
  if (bodyFd >= 0) lseek(bodyFd, 0, SEEK_SET);
  spec.in = bodyFd >= 0 ? bodyFd : inRead.fd;
  spec.out = outWrite.fd;
  spec.err = outWrite.fd;
  spec.processGroup = true;
  Child child;
  const int rc = SysSpawn(spec, &child.pid);
  if (rc != 0) {
    child.pid = -1;
    Log(log, logContext, "error: cgi: CreateProcess(%s) = %u", program, static_cast<unsigned>(rc));
    return 500;
  }
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  inRead.Close();
  outWrite.Close();
  fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  if (bodyLength == 0 || !body || bodyFd >= 0) inWrite.Close();

  size_t written = 0;
  char chunk[CGI_READ_SIZE];
  auto idleEnd = Clock::now() + std::chrono::milliseconds(limits.idleMs);
  for (;;) {
    pollfd p[2] = {{outRead.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
    const int n = poll(p, inWrite.fd >= 0 ? 2 : 1, MsUntil(idleEnd));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      Log(log, logContext, "error: cgi: process timed out");
      return 408;  // the child and its group end with `child`
    }
    if (n < 0) break;
    if (inWrite.fd >= 0 && p[1].revents) {
      const ssize_t w = write(inWrite.fd, body + written, bodyLength - written);
      if (w > 0) written += static_cast<size_t>(w);
      // EPIPE: the program ended, or closed its input, without reading it all
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == bodyLength) inWrite.Close();
    }
    if (p[0].revents) {
      const ssize_t r = read(outRead.fd, chunk, sizeof chunk);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) break;
      if (out->total + static_cast<size_t>(r) > limits.outputMax) {
        Log(log, logContext, "error: cgi: output exceeds %zu bytes", limits.outputMax);
        return 500;
      }
      MemBufAppend(out, chunk, static_cast<size_t>(r));
      idleEnd = Clock::now() + std::chrono::milliseconds(limits.idleMs);
    }
  }
  inWrite.Close();
  if (!child.WaitExit(limits.graceMs) && child.End()) {
    Log(log, logContext, "error: cgi: process terminated");
  }
  child.End();
  return 200;
}

}  // namespace

int CgiExecute(const char* program, char* const* env, const char* body, size_t bodyLength,
               MemBuf* out, CgiLogFn log, void* logContext) {
  return Execute(program, env, body, bodyLength, -1, out, log, logContext);
}

int CgiExecuteFile(const char* program, char* const* env, int bodyFd, MemBuf* out,
                   CgiLogFn log, void* logContext) {
  return Execute(program, env, nullptr, 0, bodyFd, out, log, logContext);
}

void CgiParseOutput(const void* output, size_t length, CgiHead* out) {
  const char* data = static_cast<const char*>(output);
  *out = CgiHead{};
  size_t pos = 0;
  bool first = true;
  char line[CGI_LINE_SIZE];
  // A bare answer (the tools' "OK"): a first line that is no header line
  // starts the body, so it never reaches the client as a broken header.
  const char* lf = length ? static_cast<const char*>(memchr(data, '\n', length)) : nullptr;
  size_t firstLength = lf ? static_cast<size_t>(lf - data) : length;
  if (firstLength > 0 && data[firstLength - 1] == '\r') --firstLength;
  const bool bare = firstLength > 0 && !memchr(data, ':', firstLength) &&
                    !(firstLength >= 7 && strncmp(data, "HTTP/1.", 7) == 0);
  while (!bare) {
    const size_t used = CgiCopyHeaderValue(data + pos, length - pos, line, sizeof line);
    pos += used;
    if (used == 0 || line[0] == 0) break;  // end of output, or the empty line
    if (first) {
      first = false;
      if (StartsWithNoCase(line, "status:")) {
        const char* text = line + 7;
        out->statusLine = "HTTP/1.1";
        if (*text != ' ') out->statusLine += ' ';
        out->statusLine += text;
        continue;
      }
      if (strncmp(line, "HTTP/1.", 7) == 0) {
        out->statusLine = line;
        continue;
      }
    }
    if (StartsWithNoCase(line, "status:")) continue;
    out->hasType = out->hasType || StartsWithNoCase(line, "content-type:");
    out->hasLength = out->hasLength || StartsWithNoCase(line, "content-length:");
    out->lines.emplace_back(line);
  }
  if (out->statusLine.empty()) out->statusLine = "HTTP/1.1 200 OK";
  out->bodyOffset = pos;
}

int CgiRelay(int socket, SSL* tls, const void* output, size_t length) {
  const char* data = static_cast<const char*>(output);
  CgiHead parsed;
  CgiParseOutput(output, length, &parsed);
  const size_t pos = parsed.bodyOffset;
  std::string head = parsed.statusLine + "\r\n";
  for (const std::string& l : parsed.lines) head += l + "\r\n";
  const size_t bodyLength = length - pos;
  if (!parsed.hasLength) head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  if (!parsed.hasType) head += "Content-Type: text/plain\r\n";
  char date[64];
  head += kServerLine;
  head += "\r\nDate: ";
  head += TimeFormatRfc1123(static_cast<int32_t>(time(nullptr)), date, sizeof date);
  head += "\r\n\r\n";
  int on = 1;
  if (!tls) setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  NetSendAll(socket, tls, head.data(), static_cast<int>(head.size()));
  if (bodyLength > 0) NetSendAll(socket, tls, data + pos, static_cast<int>(bodyLength));
  on = 0;
  if (!tls) setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  return 200;
}

void CgiPhpInterpreter(char* out, size_t size) {
  if (!out || size == 0) return;
  char php[ZUVA_MAX_PATH] = "";
  ProfileGetPath("http", "php-cgi", php, sizeof php);
  out[0] = 0;
  if (!php[0]) return;
  std::string real, why;
  if (!SysPathTrusted(php, 0, &real, &why)) {
    LogWrite("error: refusing php-cgi <%s>: %s", php, why.c_str());
    return;
  }
  if (real.size() < size) StrLCpy(out, real.c_str(), size);
}
