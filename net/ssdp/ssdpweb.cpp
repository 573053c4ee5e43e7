// ssdpweb.cpp - the description server of the SSDP announcements (contract
// in ssdpweb.h). Request reading, paths, static files, ranges and 304 are
// the socket web server's own (net/httpd.h).
#include "net/ssdp/ssdpweb.h"

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/profile.h"
#include "net/cgi.h"
#include "net/httpd.h"
#include "net/listener.h"
#include "net/ssdp/ssdplog.h"

namespace {

// Serves static files, programs and PHP scripts from one folder over plain HTTP, on a port the
// system picks. SsdpWebStart settles the folder and the uuid, starts the listener and then
// publishes the port. Each connection runs through ServeConnection, whose hooks pass requests to
// SsdpWebDispatch; that answers with a file or an error page, or goes on to SsdpWebRunCgi.
// Connection code takes copies of the shared settings under gLock, while the port is atomic and is
// read without it. SsdpWebStop ends the listener, after which a new start reads the profile again.
constexpr char kSoftware[] = "ZUVABOX/3.0.27";

std::mutex gLock;  // start, stop and the values below
std::atomic<uint16_t> gPort{0};
NetListener gListener;
int gFirewall;  // the port of the listener's firewall exception, 0 none
std::string gDocroot;  // with "/" at its end; fixed while the server runs
std::string gUuid;     // of the announcements; fixed while the server runs
HttpReadLimits gLimits;

// On Linux, setpriority with a thread id changes that thread alone, so the rest of the process
// keeps its priority; 19 is the lowest.
void Idle() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19); }

std::string Docroot() {
  std::lock_guard<std::mutex> hold(gLock);
  return gDocroot;
}

std::string Uuid() {
  std::lock_guard<std::mutex> hold(gLock);
  return gUuid;
}

HttpReadLimits Limits() {
  std::lock_guard<std::mutex> hold(gLock);
  return gLimits;
}

// A cap of section "ssdp"; missing, 0 or below: the default.
int Cap(const char* key, int fallback) {
  const int n = ProfileGetInt("ssdp", key);
  return n > 0 ? n : fallback;
}

// The hooks capture s and peer by reference, so they must not outlive this call.
void ServeConnection(int s, const NetAddress& peer) {
  Idle();
  HttpConnectionHooks hooks;
  hooks.admit = [](HttpRequest*) { return 0; };
  hooks.dispatch = [&](HttpRequest* req, const HttpBody& body) {
    return SsdpWebDispatch(s, &peer, req, &body);
  };
  hooks.log = [&](int status, const HttpRequest* req) {
    SsdpLog(&peer, "%d %4s %s%s", status, req->method, req->host, req->url);
  };
  hooks.statusText = SsdpWebStatusText;
  HttpServeRequests(s, nullptr, 0, Limits(), hooks);
}

bool IsExt(const char* ext, const char* want) { return strcasecmp(ext, want) == 0; }

}  // namespace

// Returns 1 on every path, so the result does not tell whether the server runs; SsdpWebPort does,
// being 0 until a listener has started. A call while one is running changes nothing, and its uuid
// is ignored.
int SsdpWebStart(const std::string& uuid) {
  std::lock_guard<std::mutex> hold(gLock);
  if (gListener) return 1;
  gUuid = uuid;
  char folder[ZUVA_MAX_PATH] = "";
  ProfileGetPath("ssdp", "docroot", folder, sizeof folder);
  gDocroot = folder[0] ? folder : "./htdocs/ssdp";
  for (char& c : gDocroot) {
    if (c == '\\') c = '/';
  }
  // The fallback above keeps the string from being empty, so back() is valid. Dispatch appends
  // ".htaccess" directly and needs this slash: "www\ssdp" ends up as "www/ssdp/".
  if (gDocroot.back() != '/') gDocroot += '/';
  const int socket = NetListenTcp(1, 0);
  if (socket < 0) return 1;
  uint16_t port = 0;
  // The listener was opened with port 0, so the number actually assigned has to be read back from
  // the socket.
  NetGetLocalAddress(socket, nullptr, &port);
  NetListenerConfig config;
  config.name = "ssdp";
  config.maxConnections = Cap("maxConnections", SSDP_WEB_MAX_CONNECTIONS);
  config.maxPerPeer = Cap("maxConnectionsPerPeer", SSDP_WEB_MAX_CONNECTIONS_PER_PEER);
  config.nice = 19;
  // the port is announced to whoever searches: a peer outside the local
  // networks is closed unread
  config.admitsForeign = [] { return false; };
  config.serve = ServeConnection;
  // The line goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  config.log = [](const char* line) { SsdpLog(nullptr, "%s", line); };
  gListener = NetListenerStart(socket, std::move(config));
  if (!gListener) return 1;
  gPort.store(port);
  LogWrite("SSDP http server listening on port %u (IPv4)", static_cast<unsigned>(port));
  // Remembered only when the exception was really opened, so that SsdpWebStop closes none that
  // this server did not open.
  gFirewall = HttpOpenFirewallPort(port, 1) ? port : 0;
  return 1;
}

void SsdpWebStop() {
  std::lock_guard<std::mutex> hold(gLock);
  if (!gListener) return;
  NetListenerStop(gListener);
  gListener.reset();
  gPort.store(0);
  if (gFirewall) HttpCloseFirewallPort(gFirewall, 1);
  gFirewall = 0;
}

uint16_t SsdpWebPort() { return gPort.load(); }

void SsdpWebSetTestLimits(const HttpReadLimits& limits) {
  std::lock_guard<std::mutex> hold(gLock);
  gLimits = limits;
}

// Codes outside the list read "Unknown", even if HttpStatusText has a text for them.
const char* SsdpWebStatusText(int status) {
  switch (status) {
    case 100: case 200: case 304: case 400: case 401: case 403: case 404: case 405:
    case 406: case 408: case 500: case 501: case 503: case 505:
      return HttpStatusText(status);
    default:
      return "Unknown";
  }
}

int SsdpWebErrorPage(int socket, SSL* tls, int status) {
  return HttpErrorPageWith(socket, tls, nullptr, status, SsdpWebStatusText);
}

namespace {
void LogCgiLine(void* context, const char* line) {
  SsdpLog(static_cast<const NetAddress*>(context), "%s", line);
}
}  // namespace

// Returns the status for the log: what CgiRelay reports if the program ran with 200, else the
// failure status, whose error page has then been sent.
int SsdpWebRunCgi(int socket, const NetAddress* peer, HttpVarTable* vars, const char* program,
                  const char* interpreter, const HttpBody* body) {
  // a PHP script runs through its interpreter, which finds the script by
  // SCRIPT_FILENAME; a program runs by itself
  char** env = CgiBuildEnvironment(vars);
  MemBuf out;
  MemBufInit(&out);
  const char* run = interpreter ? interpreter : program;
  auto* context = const_cast<NetAddress*>(peer);
  // A body held in a file (fd 0 or above) is passed as a descriptor, otherwise from memory.
  // Without a body or its memory the length is forced to 0, so null never comes with a nonzero
  // size.
  int status = body && body->fd >= 0
                   ? CgiExecuteFile(run, env, body->fd, &out, LogCgiLine, context)
                   : CgiExecute(run, env, body ? body->memory : nullptr,
                                body && body->memory ? static_cast<size_t>(body->length) : 0,
                                &out, LogCgiLine, context);
  CgiFreeEnvironment(env);
  if (status == 200) {
    status = CgiRelay(socket, nullptr, out.data, out.total);
  } else {
    SsdpWebErrorPage(socket, nullptr, status);
  }
  // Only now, since the relay above reads straight from this buffer.
  MemBufFree(&out);
  return status;
}

int SsdpWebDispatch(int socket, const NetAddress* peer, HttpRequest* req, const HttpBody* body) {
  const std::string docroot = Docroot();
  const std::string htaccess = docroot + ".htaccess";
  // Has to come before the path is resolved, so that the file is looked up by the rewritten URL.
  HttpRewriteUrl(req, htaccess.c_str());
  std::string path;
  if (int status = HttpResolvePath(req, peer, docroot.c_str(), 0, &path, 0)) {
    return SsdpWebErrorPage(socket, nullptr, status);
  }
  // May point into path's own buffer, so it must not be read once path has been assigned anew; the
  // branches below test it first.
  const char* ext = HttpFileExtension(path.c_str());
  enum { kStatic, kProgram, kScript } kind = kStatic;
  if (HttpFileExists(path)) {
    if (IsExt(ext, ".exe")) kind = kProgram;
    if (IsExt(ext, ".php")) kind = kScript;
  } else {
    // a missing page may stand for the script or program that makes it
    const std::string stem = path.substr(0, path.size() - strlen(ext));
    // The extension is cut off and replaced: with no "desc.xml" on disk but a "desc.php", the stem
    // is "desc" and the script answers. An existing "desc.xml" is sent as a file instead, as this
    // branch is reached only for missing ones.
    if ((IsExt(ext, ".html") || IsExt(ext, ".xml")) && HttpFileExists(stem + ".php")) {
      path = stem + ".php";
      kind = kScript;
    } else if (IsExt(ext, ".cgi") && HttpFileExists(stem + ".exe")) {
      path = stem + ".exe";
      kind = kProgram;
    } else {
      return SsdpWebErrorPage(socket, nullptr, 404);
    }
  }
  if (kind == kStatic) {
    return HttpSendStaticFile(socket, nullptr, req, path, htaccess.c_str());
  }
  HttpVarTable* vars = &req->vars;
  // Set in the request's own table, which becomes the environment of the program or script; static
  // files have already returned and need none of it.
  TplVarsSet(vars, "ZBP_FILENAME", ProfileGetFileName(), 0);
  TplVarsSet(vars, "SSDP_UUID", Uuid().c_str(), 0);
  if (kind == kProgram) {
    return SsdpWebRunCgi(socket, peer, vars, path.c_str(), nullptr, body);
  }
  char interpreter[ZUVA_MAX_PATH] = "";
  CgiPhpInterpreter(interpreter, sizeof interpreter);
  // Without an interpreter the script cannot run, and it must not fall back to the static path,
  // which would send its source.
  if (interpreter[0] == 0) return SsdpWebErrorPage(socket, nullptr, 500);
  char cgiBin[ZUVA_MAX_PATH] = "";
  ProfileGetPath("http", "cgi-bin", cgiBin, sizeof cgiBin);
  // PHP's CGI binary, when built or set to require a redirect, refuses to run a script unless this
  // variable is present.
  TplVarsSet(vars, "REDIRECT_STATUS", "200", 0);
  TplVarsSet(vars, "SCRIPT_FILENAME", path.c_str(), 0);
  TplVarsSet(vars, "AUTH_TYPE", "0", 0);
  TplVarsSet(vars, "GATEWAY_INTERFACE", "CGI/1.1", 0);
  TplVarsSet(vars, "SERVER_PROTOCOL", "HTTP/1.1", 0);
  TplVarsSet(vars, "CGI-BIN", cgiBin, 0);
  TplVarsSet(vars, "SERVER_SOFTWARE", kSoftware, 0);
  return SsdpWebRunCgi(socket, peer, vars, path.c_str(), interpreter, body);
}
