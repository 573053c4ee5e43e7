// httpd.cpp - host table, listeners, connections and static files of the
// socket web server (contract in httpd.h).
#include "net/httpd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/thread.h"
#include "common/time.h"
#include "net/cgi.h"
#include "net/htaccess.h"
#include "net/httpsys.h"
#include "net/listener.h"
#include "net/fwexception.h"
#include "net/mail.h"
#include "net/template.h"
#include "db/odbc.h"

namespace {

constexpr char kServerLine[] = "Server: ZUVABOX/3.0.27-34";
constexpr char kApiLibrary[] = "libzuvahttpapi.so";

// What the connections of one start share: the table, with the hosts'
// database slots, and the TLS context. Connections hold it while they run,
// so a stop and a new start never pull any of them from under them: a slot
// goes back to the ODBC layer, which hands it out again, only when the last
// connection of its start has ended, even one that outlived the stop's wait.
struct Shared {
  HttpHost hosts[HTTP_HOST_COUNT] = {};
  SSL_CTX* tls = nullptr;
  ~Shared() {
    for (HttpHost& h : hosts) {
      if (h.dsn[0] && h.odbc >= 0) OdbcRelease(h.odbc);
    }
    if (tls) SSL_CTX_free(tls);
  }
};

std::mutex gLock;  // start and stop, and the pointer below
std::shared_ptr<Shared> gShared;
NetListener gListeners[HTTP_HOST_COUNT][2];  // under gLimitsLock
// The firewall exception of a socket host's port (0 none), under gLock.
int gSocketFirewall[HTTP_HOST_COUNT];
std::atomic<int> gRunning{0};
std::atomic<int> gDebug{0};
std::atomic<bool> gApiHidden{false};
int gServerOdbc = -1;
HttpSysServer* gApiServer = nullptr;  // under gLock
std::mutex gLimitsLock;  // the limits below and the listeners' caps
int gMaxConnections = HTTP_MAX_CONNECTIONS;
int gMaxPerPeer = HTTP_MAX_PER_PEER;
HttpReadLimits gLimits;  // the profile's, read at each start
bool gTestLimits = false;  // the test setter's replace them

HttpReadLimits Limits() {
  std::lock_guard<std::mutex> hold(gLimitsLock);
  return gLimits;
}

void Idle() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19); }

// The keys of one host section; the text keys left empty are deleted
// again, as the section would otherwise fill with empty keys.
void ReadHost(int n, int version, int apiVersion, HttpHost* h) {
  char section[16];
  snprintf(section, sizeof section, "http%02d", n);
  *h = HttpHost{};
  ProfileGetString(section, "docroot", h->docroot, sizeof h->docroot);
  ProfileGetString(section, "host", h->host, sizeof h->host);
  ProfileGetString(section, "dsn", h->dsn, sizeof h->dsn);
  ProfileGetString(section, "dsnuser", h->dsnuser, sizeof h->dsnuser);
  ProfileGetPassword(section, "dsnpass", h->dsnpass, sizeof h->dsnpass);
  h->port = ProfileGetInt(section, "port");
  h->requLogin = ProfileGetInt(section, "requLogin");
  h->serverType = ProfileGetInt(section, "serverType");
  h->adProfile = ProfileGetInt(section, "adProfile");
  h->usessl = ProfileGetYesNo(section, "usessl");
  h->acceptAll = ProfileGetYesNo(section, "acceptAll");
  h->odbc = -1;
  HttpTurnSlashes(h->docroot);
  if (version == 0 && strcmp(h->docroot, "htdocs/zuvabox/") == 0) {
    snprintf(h->docroot, sizeof h->docroot, "htdocs/zuvabox3/");
    const int mode = apiVersion < 2 && h->usessl ? 0 : 1;
    h->requLogin = h->serverType = mode;
    ProfileSetString(section, "docroot", h->docroot);
    ProfileSetInt(section, "requLogin", mode);
    ProfileSetInt(section, "serverType", mode);
  }
  const struct {
    const char* key;
    const char* value;
  } texts[] = {{"docroot", h->docroot}, {"host", h->host}, {"dsn", h->dsn},
               {"dsnuser", h->dsnuser}, {"dsnpass", h->dsnpass}};
  for (const auto& t : texts) {
    if (t.value[0] == 0) ProfileSetString(section, t.key, nullptr);
  }
  size_t len = strlen(h->docroot);
  if (len > 0 && h->docroot[len - 1] != '/' && len + 1 < sizeof h->docroot) {
    h->docroot[len] = '/';
    h->docroot[len + 1] = 0;
  }
}

void ReadHostProfiles(Shared* s) {
  const int version = ProfileGetInt("http", "version");
  ProfileSetInt("http", "version", 3);
  const int api = HttpApiVersion();
  if (version != 0 || api > 1) {
    LogWrite("HTTAPI version %d", api < 2 ? 1 : api);
  } else {
    LogWrite("warning: HTTAPI is not version 2 or higher");
  }
  for (int n = 0; n < HTTP_HOST_COUNT; ++n) {
    HttpHost h;
    ReadHost(n, version, api, &h);
    if (h.docroot[0] == 0 || h.port <= 0) continue;
    bool conflict = false;
    for (int i = 0; i < n; ++i) {
      const HttpHost& e = s->hosts[i];
      if (e.port != h.port) continue;
      if (strcasecmp(e.host, h.host) == 0) {
        LogWrite("HTTP error: host entry #%d: duplicated port and host name", n + 1);
        conflict = true;
      }
      if ((e.usessl != 0) != (h.usessl != 0)) {
        LogWrite("HTTP error: host entry #%d: conflicting SSL setting for port %d", n + 1, h.port);
        conflict = true;
      }
    }
    if (!conflict) s->hosts[n] = h;
  }
}

// --- static files ---------------------------------------------------------

// A file's answer up to this size (head and body) leaves in one write.
constexpr size_t kOneWriteMax = 64 * 1024;

// The file sent from first for count bytes: sendfile on a plain
// connection, the socket layer's blocks under TLS.
void SendBody(int socket, SSL* tls, const char* path, int fd, int64_t first, int64_t count) {
  if (tls) {
    NetSendFileRange(socket, tls, path, first, first + count - 1);
    return;
  }
  off_t offset = static_cast<off_t>(first);
  while (count > 0) {
    ssize_t n = sendfile(socket, fd, &offset, static_cast<size_t>(count));
    if (n > 0) {
      count -= n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (NetWaitWritable(socket, 60) != 1) return;
    } else {
      return;  // the peer went away; the next read shows it
    }
  }
}

bool WaitReadableMs(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

void Cork(int socket, SSL* tls, int on) {
  if (!tls) setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// How a file is served, by its extension.
enum class Kind { kStatic, kTemplate, kProgram, kPhp };

Kind KindOf(const char* ext) {
  static const struct {
    const char* ext;
    Kind kind;
  } kKinds[] = {{".dbhtml", Kind::kTemplate}, {".dbxml", Kind::kTemplate},
                {".dbxsl", Kind::kTemplate},  {".dbrdf", Kind::kTemplate},
                {".exe", Kind::kProgram},     {".php", Kind::kPhp}};
  for (const auto& k : kKinds) {
    if (strcasecmp(ext, k.ext) == 0) return k.kind;
  }
  return Kind::kStatic;
}

// A missing file served by its twin (a template, script or program): the
// twin's path and kind, or false when there is none.
bool FindTwin(std::string* path, Kind* kind) {
  static const struct {
    const char* ext;
    const char* twins[2];
  } kTwins[] = {{".html", {".dbhtml", ".php"}},
                {".xml", {".dbxml", nullptr}},
                {".xsl", {".dbrdf", nullptr}},
                {".cgi", {".exe", nullptr}}};
  const char* ext = HttpFileExtension(path->c_str());
  for (const auto& t : kTwins) {
    if (strcasecmp(ext, t.ext) != 0) continue;
    const std::string stem = path->substr(0, path->size() - strlen(ext));
    for (const char* twin : t.twins) {
      if (!twin) continue;
      std::string candidate = stem + twin;
      *kind = KindOf(twin);
      if (*kind == Kind::kProgram ? HttpFindProgram(&candidate) : HttpIsRegularFile(candidate)) {
        *path = candidate;
        return true;
      }
    }
  }
  return false;
}

std::string FullPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[ZUVA_MAX_PATH];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

void LogToHttp(void* peer, const char* line) {
  HttpLog(static_cast<const NetAddress*>(peer), "%s", line);
}

// The status line, Server, Date and Content-Type (with the charset of the
// .htaccess, else UTF-8) of a file's response.
std::string HeadStart(const char* statusLine, int32_t now, const std::string& path,
                      const char* htaccess) {
  char charset[HTTP_CHARSET_MAX + 1];
  if (!HttpAddCharset(htaccess, path.c_str(), charset, sizeof charset)) {
    snprintf(charset, sizeof charset, "UTF-8");
  }
  char date[64];
  std::string head = statusLine;
  head += "\r\n";
  head += kServerLine;
  head += "\r\nDate: ";
  head += TimeFormatRfc1123(now, date, sizeof date);
  head += "\r\nContent-Type: ";
  head += MimeTypeByExtension(path.c_str(), "text/plain");
  head += "; charset=";
  head += charset;
  head += "\r\n";
  return head;
}

// A template's head (no length, ranges or expiry: the page is made now),
// then the page from the engine.
int TemplatePage(int socket, SSL* tls, const HttpHost* host, const HttpRequest* req,
                 const std::string& path, const char* htaccess) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  char date[64];
  std::string head = HeadStart("HTTP/1.1 200 OK", now, path, htaccess);
  head += "Last-Modified: ";
  head += TimeFormatRfc1123(now, date, sizeof date);
  head += "\r\nCache-Control: no-cache\r\n";
  head += req->close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  Cork(socket, tls, 1);
  NetSendAll(socket, tls, head.data(), static_cast<int>(head.size()));
  TplRender(socket, tls, host->odbc, &req->vars, path.c_str());
  Cork(socket, tls, 0);
  return 200;
}

int StaticFile(int socket, SSL* tls, const HttpHost* host, const HttpRequest* req,
               const std::string& path, const char* htaccess) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return HttpErrorPage(socket, tls, host ? host->docroot : nullptr, 404);
  }
  const uint64_t fileTime = HttpUnixToFileTime(st.st_mtime);
  if (req->ifModifiedSince != 0 && fileTime <= req->ifModifiedSince) {
    close(fd);
    return HttpErrorPage(socket, tls, host ? host->docroot : nullptr, 304);
  }
  int64_t first = 0, last = st.st_size - 1;
  const bool ranged = HttpResolveRange(req->rangeFirst, req->rangeLast, st.st_size, &first, &last);
  char modified[64], expires[64];
  const int32_t now = static_cast<int32_t>(time(nullptr));
  std::string head = HeadStart(ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK", now,
                               path, htaccess);
  // files beyond 4 GiB keep their true sizes
  char lengths[128];
  snprintf(lengths, sizeof lengths, "Content-Length: %" PRId64 "\r\n",
           static_cast<int64_t>(ranged ? last - first + 1 : st.st_size));
  head += lengths;
  if (ranged) {
    snprintf(lengths, sizeof lengths, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n",
             first, last, static_cast<int64_t>(st.st_size));
    head += lengths;
  }
  head += "Last-Modified: ";
  head += HttpFormatFileTime(fileTime, modified, sizeof modified);
  head += "\r\nExpires: ";
  head += TimeFormatRfc1123(now + 86400, expires, sizeof expires);
  head += req->close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
  // Head and body leave together: with the head alone in flight, a kept
  // connection would wait for the client's delayed acknowledgement before
  // the body's first bytes. A small answer is one write; a larger body
  // goes by sendfile with the socket corked around head and body.
  const int64_t count = ranged ? last - first + 1 : st.st_size;
  if (count >= 0 && static_cast<size_t>(count) + head.size() <= kOneWriteMax) {
    const size_t headSize = head.size();
    head.resize(headSize + static_cast<size_t>(count));
    size_t got = 0;
    while (got < static_cast<size_t>(count)) {
      ssize_t n = pread(fd, &head[headSize + got], static_cast<size_t>(count) - got,
                        static_cast<off_t>(first) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the file shrank: what there is
      got += static_cast<size_t>(n);
    }
    NetSendAll(socket, tls, head.data(), static_cast<int>(headSize + got));
  } else {
    Cork(socket, tls, 1);
    NetSendAll(socket, tls, head.data(), static_cast<int>(head.size()));
    if (count > 0) SendBody(socket, tls, path.c_str(), fd, first, count);
    Cork(socket, tls, 0);
  }
  close(fd);
  return ranged ? 206 : 200;
}

// What a request resolved to: the file that serves it and how.
struct Route {
  std::string path;
  std::string htaccess;
  Kind kind = Kind::kStatic;
};

// Everything that decides whether the request is served, before its body
// is read: 0 with the route, else the status of the error page it sent.
int Resolve(int socket, SSL* tls, const NetAddress* peer, const HttpHost* host, HttpRequest* req,
            Route* route) {
  *route = Route{};
  route->htaccess = std::string(host->docroot) + ".htaccess";
  HttpRewriteUrl(req, route->htaccess.c_str());
  HttpVarTable* vars = &req->vars;
  TplVarsSet(vars, "REQUEST_URI", req->url, 0);
  TplVarsSet(vars, "SERVER_NAME", host->host[0] ? host->host : HttpServerFqdn(), 0);
  TplVarsSetInt(vars, "SERVER_PORT", host->port);
  std::string& path = route->path;
  HttpFolder folder = HTTP_FOLDER_DOCROOT;
  if (int status = HttpResolvePath(req, peer, host->docroot, 1, &path, 1, &folder)) {
    return HttpErrorPage(socket, tls, host->docroot, status);
  }
  if (HttpIsHtaccessPath(path)) return HttpErrorPage(socket, tls, host->docroot, 404);
  // Recordings, faxes and greetings go only to a logged-in request, and
  // this server has no login: an API host with requLogin serves them.
  if (folder == HTTP_FOLDER_SPOOL) {
    HttpLog(peer, "spool folder refused: no login (%s)", req->url);
    return HttpErrorPage(socket, tls, host->docroot, 403);
  }
  Kind& kind = route->kind;
  kind = KindOf(HttpFileExtension(path.c_str()));
  if (kind == Kind::kStatic) {
    if (HttpFileExists(path) || !FindTwin(&path, &kind)) {
      if (folder == HTTP_FOLDER_CGI_BIN || !HttpIsRegularFile(path)) {
        return HttpErrorPage(socket, tls, host->docroot, 404);
      }
      return 0;
    }
  } else if (!(kind == Kind::kProgram ? HttpFindProgram(&path) : HttpIsRegularFile(path))) {
    return HttpErrorPage(socket, tls, host->docroot, 404);
  }
  if (kind == Kind::kPhp) {
    char php[ZUVA_MAX_PATH];
    CgiPhpInterpreter(php, sizeof php);
    if (!php[0]) return HttpErrorPage(socket, tls, host->docroot, 404);
  }
  return 0;
}

// Answers a resolved request, its body read.
int Serve(int socket, SSL* tls, const NetAddress* peer, const HttpHost* host, HttpRequest* req,
          const Route& route, const HttpBody* body) {
  const std::string& path = route.path;
  if (route.kind == Kind::kStatic) return StaticFile(socket, tls, host, req, path, route.htaccess.c_str());
  HttpVarTable* vars = &req->vars;
  TplVarsSet(vars, "ZBP_FILENAME", FullPath(ProfileGetFileName()).c_str(), 0);
  if (route.kind == Kind::kProgram) {
    return CgiRun(socket, tls, peer, vars, path.c_str(), body);
  }
  if (route.kind == Kind::kPhp) {
    TplVarsSet(vars, "REDIRECT_STATUS", "200", 0);
    char php[ZUVA_MAX_PATH];
    CgiPhpInterpreter(php, sizeof php);
    if (!php[0]) return HttpErrorPage(socket, tls, host->docroot, 404);
    char cgiBin[ZUVA_MAX_PATH], dsn[128];
    ProfileGetPath("http", "cgi-bin", cgiBin, sizeof cgiBin);
    TplVarsSet(vars, "SCRIPT_FILENAME", FullPath(path).c_str(), 0);
    TplVarsSet(vars, "AUTH_TYPE", "0", 0);
    TplVarsSet(vars, "GATEWAY_INTERFACE", "CGI/1.1", 0);
    TplVarsSet(vars, "SERVER_PROTOCOL", "HTTP/1.1", 0);
    TplVarsSet(vars, "CGI-BIN", cgiBin, 0);
    TplVarsSet(vars, "SERVER_SOFTWARE", "ZUVABOX/3.0.27", 0);
    if (!host->dsn[0]) ProfileGetString("odbc", "dsn", dsn, sizeof dsn);
    const char* source = host->dsn[0] ? host->dsn : dsn;
    if (*source) {
      const std::string pdo = std::string("odbc:") + source;
      TplVarsSet(vars, "PDO_DSN", pdo.substr(0, 63).c_str(), 0);
    }
    return CgiRun(socket, tls, peer, vars, php, body);
  }
  return TemplatePage(socket, tls, host, req, path, route.htaccess.c_str());
}

// --- connections ----------------------------------------------------------

void ServeConnection(int socket, const Shared& shared) {
  NetAddress local{}, peer{};
  uint16_t localPort = 0;
  NetGetLocalAddress(socket, &local, &localPort);
  NetGetPeerAddress(socket, &peer, nullptr);
  const HttpReadLimits limits = Limits();
  SSL* tls = nullptr;
  const HttpHost* first = nullptr;
  for (const HttpHost& h : shared.hosts) {
    if (h.port > 0 && h.port == localPort) {
      first = &h;
      break;
    }
  }
  if (first && first->usessl) {
    tls = shared.tls ? SSL_new(shared.tls) : nullptr;
    if (!tls || SSL_set_fd(tls, socket) != 1) {
      if (tls) SSL_free(tls);
      HttpLog(&peer, "%d %4s %s%s", 500, "", "", "");
      return;
    }
    SSL_set_accept_state(tls);
    int sslError = 0;
    // A silent client must not hold the thread, nor spin it, past the limit.
    const int r = NetTlsHandshake(tls, limits.headMs, &sslError);
    if (r != 1) {
      if (sslError == SSL_ERROR_SYSCALL) {
        HttpLog(&peer, "SSL error syscall: %lu", ERR_peek_last_error());
      } else {
        HttpLog(&peer, "SSL error: %d", r == -4 ? -4 : sslError);
      }
      SSL_free(tls);
      return;
    }
  }
  const HttpHost* host = nullptr;
  HttpConnectionHooks hooks;
  hooks.admit = [&](HttpRequest* req) {
    HttpHostKey keys[HTTP_HOST_COUNT];
    for (int i = 0; i < HTTP_HOST_COUNT; ++i) {
      keys[i] = {shared.hosts[i].port, shared.hosts[i].host};
    }
    const int chosen = HttpChooseHost(keys, HTTP_HOST_COUNT, localPort, req->host);
    host = chosen >= 0 ? &shared.hosts[chosen] : nullptr;
    return !host || (!host->acceptAll && !NetIsLocalAddress(&peer)) ? 403 : 0;
  };
  Route route;
  hooks.resolve = [&](HttpRequest* req) { return Resolve(socket, tls, &peer, host, req, &route); };
  hooks.dispatch = [&](HttpRequest* req, const HttpBody& body) {
    return Serve(socket, tls, &peer, host, req, route, &body);
  };
  hooks.log = [&](int status, const HttpRequest* req) {
    HttpLog(&peer, "%d %4s %s%s", status, req->method, req->host, req->url);
  };
  HttpServeRequests(socket, tls, gDebug.load(), limits, hooks);
  if (tls) {
    SSL_shutdown(tls);
    SSL_free(tls);
  }
}

// Takes what the client sent within ms (at most a few blocks).
void Drain(int s, int ms) {
  char sink[4096];
  for (int i = 0; i < 4 && WaitReadableMs(s, ms); ++i) {
    if (recv(s, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
}

// Refuses a connection over a cap, on the listener's refusal thread (which
// closes it after). Closing a socket with unread request bytes resets the
// connection, and the reset may overtake the answer at the client: the
// request is given a moment to arrive and is taken, then the answer is
// sent, the end said, and what still comes taken before the close.
void Refuse(int s, const NetAddress& peer) {
  Drain(s, 100);
  HttpErrorPage(s, nullptr, nullptr, 503);
  HttpLog(&peer, "%d %4s %s%s", 503, "", "", "");
  shutdown(s, SHUT_WR);
  Drain(s, 25);
}

// Some host of the port serves peers outside the local and private ranges.
bool AdmitsForeign(const Shared& shared, int port) {
  for (const HttpHost& h : shared.hosts) {
    if (h.port == port && h.acceptAll) return true;
  }
  return false;
}

}  // namespace

// --- the parts the SSDP description server shares ---------------------------

int HttpOpenFirewallPort(int port, int logFailures) { return NetOpenFirewallException(6, port, logFailures); }

int HttpCloseFirewallPort(int port, int logFailures) { return NetCloseFirewallException(6, port, logFailures); }

int HttpSendStaticFile(int socket, SSL* tls, const HttpRequest* req, const std::string& path,
                       const char* htaccess) {
  return StaticFile(socket, tls, nullptr, req, path, htaccess);
}

void HttpServeRequests(int socket, SSL* tls, int debug, const HttpReadLimits& limits,
                       const HttpConnectionHooks& hooks) {
  for (int later = 0;; later = 1) {
    HttpRequest req;
    int status = HttpReadRequest(socket, tls, &req, later, debug, limits);
    HttpBody body;
    bool refused = false;
    bool answered = false;  // by resolve, its body unread
    if (status == 0) status = hooks.admit(&req);
    // A request that will not be served is answered before its body is
    // read: a peer must not make the server store what nothing will use.
    if (status == 0 && hooks.resolve) {
      status = hooks.resolve(&req);
      answered = status != 0;
      refused = answered && req.contentLength > 0;
    }
    if (status == 0) status = HttpReadBody(socket, tls, &req, &body, limits.bodyMs);
    if (status == 0) {
      status = hooks.dispatch(&req, body);
    } else if (status > 0 && !answered) {
      HttpErrorPageWith(socket, tls, nullptr, status, hooks.statusText);
      refused = true;
    }
    HttpBodyFree(&body);
    if (status > 0) {
      // a query may carry passwords; served requests lost it to the dispatch
      req.url[strcspn(req.url, "?#")] = 0;
      hooks.log(status, &req);
    }
    const bool keep = status > 0 && !req.close && (status == 200 || status == 206 || status == 304);
    HttpRequestFree(&req);
    if (keep) continue;
    if (refused && !tls) {
      // The refused request may have more bytes on their way (a body, the
      // rest of its lines): closing over unread bytes resets the connection,
      // and the reset can overtake the answer at the client.
      shutdown(socket, SHUT_WR);
      Drain(socket, 100);
    }
    break;
  }
}

void HttpSetApiLibraryHidden(int hidden) { gApiHidden.store(hidden != 0); }

int HttpApiVersion() {
  if (gApiHidden.load()) return 0;
  std::string path = std::string(SysProgramFolder());
  if (!path.empty() && path.back() != '/') path += '/';
  path += kApiLibrary;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 0;
  const int version = dlsym(lib, "HttpSetUrlGroupProperty") ? 2 : 1;
  dlclose(lib);
  return version;
}

void HttpLogListening(const HttpHost* h) {
  char line[128];
  int n = snprintf(line, sizeof line, "HTTP server listening on port %d", h->port);
  auto append = [&](const char* text) {
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s", text);
    }
  };
  if (h->usessl) append(" [SSL]");
  if (h->host[0]) {
    char named[160];
    snprintf(named, sizeof named, " (hostname: '%s')", h->host);
    append(named);
  }
  if (h->serverType == 1) {
    static const char* const kAuth[] = {" (API 2.0, standard auth)", " (API 2.0, mixed auth)",
                                        " (API 2.0, IWA)"};
    if (h->requLogin >= 0 && h->requLogin <= 2) append(kAuth[h->requLogin]);
  }
  LogWrite("%s", line);
}

int HttpDispatchRequest(int socket, SSL* tls, const NetAddress* peer, const HttpHost* host,
                        HttpRequest* req, const HttpBody* body) {
  Route route;
  if (int status = Resolve(socket, tls, peer, host, req, &route)) return status;
  return Serve(socket, tls, peer, host, req, route, body);
}

int CgiRun(int socket, SSL* tls, const NetAddress* peer, const HttpVarTable* vars,
           const char* commandLine, const HttpBody* body) {
  char** env = CgiBuildEnvironment(vars);
  MemBuf out;
  MemBufInit(&out);
  auto* context = const_cast<NetAddress*>(peer);
  int status =
      body && body->fd >= 0
          ? CgiExecuteFile(commandLine, env, body->fd, &out, LogToHttp, context)
          : CgiExecute(commandLine, env, body ? body->memory : nullptr,
                       body && body->memory ? static_cast<size_t>(body->length) : 0, &out,
                       LogToHttp, context);
  CgiFreeEnvironment(env);
  if (status == 200) {
    status = CgiRelay(socket, tls, out.data, out.total);
  } else {
    HttpErrorPage(socket, tls, nullptr, status);
  }
  MemBufFree(&out);
  return status;
}

int HttpInterfaceStart() {
  std::lock_guard<std::mutex> hold(gLock);
  if (!ProfileGetYesNo("http", "online") || gRunning.load()) return 1;
  if (!NetInit()) return 0;
  gDebug = ProfileGetYesNo("http", "debug");
  if (!OdbcInit()) {
    LogWrite("ODBC error: can't initialize");
    return 0;
  }
  if (gServerOdbc < 0) {
    char dsn[128], user[128], pass[128];
    ProfileGetString("odbc", "dsn", dsn, sizeof dsn);
    if (dsn[0]) {
      ProfileGetString("odbc", "user", user, sizeof user);
      ProfileGetPassword("odbc", "pass", pass, sizeof pass);
      gServerOdbc = OdbcConnect(dsn, user, pass);
      if (gServerOdbc >= 0) {
        LogWrite("ODBC: connected to DSN %s", dsn);
      } else {
        LogWrite("ODBC error: can't open DSN '%s'", dsn);
      }
    }
  }
  auto shared = std::make_shared<Shared>();
  ReadHostProfiles(shared.get());
  bool apiChecked = false;
  for (int n = 0; n < HTTP_HOST_COUNT && !apiChecked; ++n) {
    HttpHost& h = shared->hosts[n];
    if (h.port <= 0 || h.serverType != 1) continue;
    if (HttpApiVersion() < 2) {
      h.serverType = 0;
      LogWrite("warning: http profile #%d: server api 2.0 requested, but not present", n + 1);
    } else {
      gApiServer = HttpSysStart();
      apiChecked = true;
    }
  }
  int urls = 0;
  int count = 0;
  {
    std::lock_guard<std::mutex> hold(gLimitsLock);
    if (!gTestLimits) gLimits = HttpProfileLimits();
    const int perPeer = ProfileGetInt("http", "maxConnectionsPerPeer");
    gMaxPerPeer = perPeer > 0 ? perPeer : HTTP_MAX_PER_PEER;
  }
  for (int n = 0; n < HTTP_HOST_COUNT; ++n) {
    HttpHost& h = shared->hosts[n];
    if (h.port <= 0) continue;
    if (h.usessl && !shared->tls) {
      shared->tls = HttpCreateServerTlsContext("http");
      if (!shared->tls) continue;
    }
    if (h.dsn[0]) {
      h.odbc = OdbcConnect(h.dsn, h.dsnuser, h.dsnpass);
      if (h.odbc < 0) {
        LogWrite("ODBC error: can't open DSN '%s'", h.dsn);
        LogWrite("HTTP error: no DSN for host entry #%d", n + 1);
        continue;
      }
    } else {
      h.odbc = gServerOdbc;
      if (h.odbc < 0) LogWrite("HTTP warning: no DSN for host entry #%d", n + 1);
    }
    bool shares = false;
    for (int i = 0; i < n; ++i) {
      shares = shares || (shared->hosts[i].listening && shared->hosts[i].port == h.port);
    }
    // API hosts of one port are told apart by the API, each by its own URL
    if (shares && h.serverType != 1) {
      HttpLogListening(&h);
      continue;
    }
    if (h.serverType == 1) {
      if (!gApiServer) continue;
      if (!HttpSysAddUrl(gApiServer, h.host, h.port, h.usessl, n, h.acceptAll)) {
        LogWrite("HTTP error: can't start server thread for port %d", h.port);
        continue;
      }
      ++urls;
      h.listening = 1;
      ++count;
      HttpLogListening(&h);
      char section[16];
      snprintf(section, sizeof section, "http%02d", n);
      ProfileSetInt(section, "fwException", 0);
      if (HttpOpenFirewallPort(h.port, 1)) ProfileSetInt(section, "fwException", h.port);
      continue;
    }
    bool any = false;
    for (int f = 0; f < 2; ++f) {
      const int socket = NetListenTcp(f + 1, static_cast<uint16_t>(h.port));
      if (socket < 0) continue;
      NetListenerConfig config;
      config.name = "http";
      config.nice = 19;
      const int port = h.port;
      config.admitsForeign = [shared, port] { return AdmitsForeign(*shared, port); };
      config.serve = [shared](int s, const NetAddress&) {
        Idle();
        ServeConnection(s, *shared);
      };
      // A TLS port gets no clear-text 503 before the handshake: closed.
      if (!h.usessl) config.refuse = Refuse;
      config.log = [](const char* line) { LogWrite("%s", line); };
      std::lock_guard<std::mutex> hold(gLimitsLock);
      config.maxConnections = gMaxConnections;
      config.maxPerPeer = gMaxPerPeer;
      gListeners[n][f] = NetListenerStart(socket, std::move(config));
      any = any || gListeners[n][f] != nullptr;
    }
    if (!any) {
      if (h.dsn[0] && h.odbc >= 0) OdbcRelease(h.odbc);
      h.odbc = -1;
      continue;
    }
    h.listening = 1;
    ++count;
    HttpLogListening(&h);
    gSocketFirewall[n] = HttpOpenFirewallPort(h.port, 1) ? h.port : 0;
  }
  if (urls > 0) {
    memcpy(gApiServer->hosts, shared->hosts, sizeof gApiServer->hosts);
    HttpSysStartRequestThread(gApiServer);
  }
  if (count == 0) {
    HttpSysStop(gApiServer);
    gApiServer = nullptr;
    LogWrite("HTTP interface: not listening");
    return 0;
  }
  gShared = shared;
  gRunning.store(1);
  LogWrite("HTTP interface started");
  return 1;
}

int HttpInterfaceStop() {
  std::lock_guard<std::mutex> hold(gLock);
  if (!gRunning.load()) return 1;
  for (int n = 0; n < HTTP_HOST_COUNT; ++n) {
    for (NetListener& l : gListeners[n]) {
      NetListenerStop(l);
      std::lock_guard<std::mutex> hold(gLimitsLock);
      l.reset();
    }
    char section[16];
    snprintf(section, sizeof section, "http%02d", n);
    if (const int port = ProfileGetInt(section, "fwException"); port > 0) {
      HttpCloseFirewallPort(port, 1);
      ProfileSetInt(section, "fwException", 0);
    }
    if (gSocketFirewall[n] > 0) HttpCloseFirewallPort(gSocketFirewall[n], 1);
    gSocketFirewall[n] = 0;
  }
  HttpSysStop(gApiServer);
  gApiServer = nullptr;
  gShared.reset();  // the slots and the TLS context go with the last connection
  gRunning.store(0);
  LogWrite("HTTP interface stopped");
  return 1;
}

void HttpSetTestLimits(const HttpReadLimits& limits, int maxConnections) {
  std::lock_guard<std::mutex> hold(gLimitsLock);
  gLimits = limits;
  gTestLimits = true;
  gMaxConnections = maxConnections > 0 ? maxConnections : HTTP_MAX_CONNECTIONS;
  for (auto& pair : gListeners) {
    for (const NetListener& l : pair) NetListenerSetCaps(l, gMaxConnections, gMaxPerPeer);
  }
}

int HttpGetHost(int n, HttpHost* out) {
  std::lock_guard<std::mutex> hold(gLock);
  if (!gShared || n < 0 || n >= HTTP_HOST_COUNT) return 0;
  *out = gShared->hosts[n];
  return 1;
}
