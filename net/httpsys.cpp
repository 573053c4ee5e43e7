// httpsys.cpp - the web server of the HTTP server API (contract in
// httpsys.h).
#include "net/httpsys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/loginguard.h"
#include "common/profile.h"
#include "common/time.h"
#include "directory/adsi.h"
#include "net/cgi.h"
#include "net/htaccess.h"
#include "net/mail.h"

namespace {

// Goes out as the Server header of each response built here: StaticFile, HttpSysSendResponse and
// HttpSysRunCgi all set it. Serve spells the SERVER_SOFTWARE variable on its own, so a new version
// number has to be changed in both places.
constexpr char kServer[] = "ZUVABOX/3.0.27-34";
constexpr char kLibrary[] = "libzuvahttpapi.so";
// The size the request thread's buffer starts with. A larger request makes the buffer grow for
// that one turn, after which the loop cuts it back to this size, so one big request does not keep
// its memory.
constexpr size_t kRequestBuffer = 16 * 1024;
// The longest URL that Serve looks at; the rest is cut off. Buffers for error document targets
// hold one byte more for the zero, and the width 259 in the sscanf format of HttpErrorDocument
// must change together with this number.
constexpr int kUrlMax = 259;

// Bind runs under this flag and writes gApi and gBound once. Callers reach the function table only
// after HttpSysLoad has passed the flag, so later reads need no lock.
std::once_flag gBindOnce;
HttpSysApi gApi;
bool gBound = false;

// The position in this table is the header id used to index KnownHeaders, so the order must not
// change: "Content-Type" is 12, "Server" 26, "WWW-Authenticate" 29. HttpSysRunCgi also compares
// against it to tell a response header from a request header with the same id.
const char* const kResponseNames[30] = {
    "Cache-Control",  "Connection",       "Date",          "Keep-Alive",       "Pragma",
    "Trailer",        "Transfer-Encoding", "Upgrade",      "Via",              "Warning",
    "Allow",          "Content-Length",   "Content-Type",  "Content-Encoding", "Content-Language",
    "Content-Location", "Content-Md5",    "Content-Range", "Expires",          "Last-Modified",
    "Accept-Ranges",  "Age",              "Etag",          "Location",         "Proxy-Authenticate",
    "Retry-After",    "Server",           "Set-Cookie",    "Vary",             "WWW-Authenticate"};
// Entry i has the id 20 + i, so these ids overlap with the last ten response names: id 20 is
// "Accept" in a request but "Accept-Ranges" in a response. "User-Agent", the last entry, is 40.
const char* const kRequestNames[21] = {
    "Accept",        "Accept-Charset", "Accept-Encoding",   "Accept-Language",     "Authorization",
    "Cookie",        "Expect",         "From",              "Host",                "If-Match",
    "If-Modified-Since", "If-None-Match", "If-Range",       "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Referer",  "Range",             "Te",                  "Translate",
    "User-Agent"};
// Indexed by the verb number of the request; HttpSysVerbName guards the range.
const char* const kVerbNames[20] = {"Unparsed", "Unknown", "Invalid", "OPTIONS",   "GET",
                                    "HEAD",     "POST",    "PUT",     "DELETE",    "TRACE",
                                    "CONNECT",  "TRACK",   "MOVE",    "COPY",      "PROPFIND",
                                    "PROPPATCH", "MKCOL",  "LOCK",    "UNLOCK",    "SEARCH"};

// Stores the symbol's address in a member of the function table and tells whether it was found.
// The type F comes from that member, so a wrong signature there shows up neither at compile time
// nor here.
template <typename F>
bool BindOne(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// Binds all or nothing. The addresses are collected in a local table, and gApi and gBound are
// written only when each name was found, so no caller ever sees a half-filled table.
void Bind() {
  std::string path = SysProgramFolder();
  if (!path.empty() && path.back() != '/') path += '/';
  // RTLD_NOW resolves the library's own undefined functions at once, so a library that lacks
  // something fails here and not in the middle of a request. RTLD_LOCAL keeps its symbols out of
  // the lookups of other libraries.
  void* lib = dlopen((path + kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;  // the library stays loaded when it binds
  HttpSysApi a{};
  // The chain stops at the first name that is not found; the members after it stay null, which
  // does not matter because the local table is then dropped.
  const bool ok = BindOne(lib, "HttpInitialize", &a.Initialize) && BindOne(lib, "HttpTerminate", &a.Terminate) &&
                  BindOne(lib, "HttpSetServiceConfiguration", &a.SetServiceConfiguration) &&
                  BindOne(lib, "HttpDeleteServiceConfiguration", &a.DeleteServiceConfiguration) &&
                  BindOne(lib, "HttpReceiveHttpRequest", &a.ReceiveHttpRequest) &&
                  BindOne(lib, "HttpReceiveRequestEntityBody", &a.ReceiveRequestEntityBody) &&
                  BindOne(lib, "HttpSendHttpResponse", &a.SendHttpResponse) &&
                  BindOne(lib, "HttpSetUrlGroupProperty", &a.SetUrlGroupProperty) &&
                  BindOne(lib, "HttpCreateUrlGroup", &a.CreateUrlGroup) &&
                  BindOne(lib, "HttpCloseUrlGroup", &a.CloseUrlGroup) &&
                  BindOne(lib, "HttpAddUrlToUrlGroup", &a.AddUrlToUrlGroup) &&
                  BindOne(lib, "HttpCreateRequestQueue", &a.CreateRequestQueue) &&
                  BindOne(lib, "HttpCloseRequestQueue", &a.CloseRequestQueue) &&
                  BindOne(lib, "HttpCreateServerSession", &a.CreateServerSession) &&
                  BindOne(lib, "HttpCloseServerSession", &a.CloseServerSession);
  if (!ok) {
    dlclose(lib);
    return;
  }
  gApi = a;
  gBound = true;
}

// Request texts come as pointer and length and need not end in a zero, so they are copied into a
// string before C functions see them. A null pointer gives an empty string.
std::string Text(const char* p, uint16_t n) { return p ? std::string(p, n) : std::string(); }

// The id must be a request header id, as the numbers from 20 on mean other headers in a response.
// A header the request did not carry gives "" when its pointer is null or its length 0.
std::string Header(const HTTP_REQUEST* r, int id) {
  return Text(r->KnownHeaders[id].pRawValue, r->KnownHeaders[id].RawValueLength);
}

// Appends to *out, so the caller passes an empty string. An empty path or a file that does not
// open gives false, an empty file gives true. The "e" in the mode closes the descriptor on exec,
// so a CGI program started meanwhile does not inherit the key file.
bool ReadFile(const char* path, std::string* out) {
  FILE* f = path[0] ? fopen(path, "rbe") : nullptr;
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

// The TLS keys of section "http" for every https port. Nothing is deleted
// when there was nothing to delete.
void ConfigureTls() {
  // The old setting is removed before the files are read, so when certfile or keyfile cannot be
  // read no earlier certificate stays in force. HTTPAPI_NOT_FOUND is the normal answer when
  // nothing was set before and is not logged.
  HTTP_TLS_CONFIG none{0, "", "", nullptr};
  const uint32_t del = gApi.DeleteServiceConfiguration(nullptr, HTTP_CONFIG_TLS, &none, sizeof none, nullptr);
  if (del != 0 && del != HTTPAPI_NOT_FOUND) LogWrite("HttpDeleteServiceConfiguration failed with %d", static_cast<int>(del));
  char certfile[ZUVA_MAX_PATH], keyfile[ZUVA_MAX_PATH], pass[256];
  ProfileGetPath("http", "certfile", certfile, sizeof certfile);
  ProfileGetPath("http", "keyfile", keyfile, sizeof keyfile);
  std::string cert, key;
  if (!ReadFile(certfile, &cert) || !ReadFile(keyfile, &key)) return;  // no https hosts then
  ProfileGetPassword("http", "passphrase", pass, sizeof pass);
  // The structure only points at cert, key and pass, so these must stay alive and unchanged until
  // SetServiceConfiguration has returned.
  HTTP_TLS_CONFIG tls{0, cert.c_str(), key.c_str(), pass};
  const uint32_t set = gApi.SetServiceConfiguration(nullptr, HTTP_CONFIG_TLS, &tls, sizeof tls, nullptr);
  memset(pass, 0, sizeof pass);
  if (set != 0) LogWrite("HttpSetServiceConfiguration failed with %d", static_cast<int>(set));
}

// Wraps the bare address in an otherwise empty request, so the library's peer test and the check
// in Serve follow the same rule in HttpSysIsLocalRemote.
int IsLocalPeer(const sockaddr* peer) {
  HTTP_REQUEST r{};
  r.pRemoteAddress = peer;
  return HttpSysIsLocalRemote(&r);
}

// The line is passed as an argument and not as the format, so a percent sign in it is not taken
// for a conversion.
void LogLine(const char* line) { LogWrite("%s", line); }

// The caps and the time limit of section "http" for every port, and the
// local-peer test for the URLs of hosts without acceptAll.
void ConfigurePeers() {
  // The zeroed structure first serves the delete call, then the same object is filled in for the
  // set call.
  HTTP_CONNECTIONS_CONFIG peers{};
  const uint32_t del =
      gApi.DeleteServiceConfiguration(nullptr, HTTP_CONFIG_CONNECTIONS, &peers, sizeof peers, nullptr);
  if (del != 0 && del != HTTPAPI_NOT_FOUND)
    LogWrite("HttpDeleteServiceConfiguration failed with %d", static_cast<int>(del));
  const int total = ProfileGetInt("http", "maxConnections");
  const int perPeer = ProfileGetInt("http", "maxConnectionsPerPeer");
  // A key that is absent or not positive falls back to the built-in cap, so a 0 in the profile
  // does not mean "no limit".
  peers.MaxConnections = static_cast<uint32_t>(total > 0 ? total : HTTP_MAX_CONNECTIONS);
  peers.MaxConnectionsPerPeer = static_cast<uint32_t>(perPeer > 0 ? perPeer : HTTP_MAX_PER_PEER);
  // The API counts in whole seconds and the reader's limits in milliseconds: the default of 20000
  // becomes 20. Anything below 1000 would divide to 0, which the next line raises to 1.
  peers.TimeoutSeconds = static_cast<uint32_t>(HttpProfileLimits().headMs / 1000);
  if (peers.TimeoutSeconds == 0) peers.TimeoutSeconds = 1;
  // Both function pointers stay with the library after this call, so they must be plain functions
  // that need no state of this one.
  peers.IsLocalPeer = IsLocalPeer;
  peers.Log = LogLine;
  const uint32_t set = gApi.SetServiceConfiguration(nullptr, HTTP_CONFIG_CONNECTIONS, &peers, sizeof peers, nullptr);
  if (set != 0) LogWrite("HttpSetServiceConfiguration failed with %d", static_cast<int>(set));
}

// Words for the codes that HttpSysAddUrl can meet when it registers a URL, for its log line; the
// number is logged next to them, so "error" for the rest loses nothing.
const char* ErrorText(uint32_t e) {
  switch (e) {
    case HTTPAPI_SHARING_VIOLATION: return "the port is in use";
    case HTTPAPI_ALREADY_EXISTS: return "the URL is already registered";
    case HTTPAPI_NOT_FOUND: return "no certificate for the port";
    case HTTPAPI_INVALID_PARAMETER: return "invalid parameter";
    default: return "error";
  }
}

// Has the shape of the log callback that CgiExecute takes; the void pointer is the request that
// HttpSysRunCgi passes in. Status 0 leaves out the status, verb and URL, so only the line itself
// is logged after the peer.
void LogToHttp(void* req, const char* line) {
  HttpSysLog(static_cast<const HTTP_REQUEST*>(req), 0, "%s", line);
}

// The whole body of the request, read from the queue.
std::string ReadBody(HttpSysServer* s, const HTTP_REQUEST* r) {
  std::string body;
  char piece[65536];
  uint32_t n = 0;
  // Each call brings at most 64 KiB and the first nonzero result ends the loop. The piece is
  // appended by its count n, so zero bytes inside a body survive.
  while (gApi.ReceiveRequestEntityBody(s->requestQueue, r->RequestId, 0, piece, sizeof piece, &n, nullptr) == 0)
    body.append(piece, n);
  return body;
}

// The request headers a program sees: the ones the socket web server hands
// on, and If-Modified-Since besides.
struct HeaderVariable {
  // The id indexes KnownHeaders of the request, the name is the variable that the CGI program
  // finds in its environment.
  int id;
  const char* name;
};
constexpr HeaderVariable kHeaderVariables[] = {
    {HttpHeaderContentLength, "CONTENT_LENGTH"},
    {HttpHeaderContentType, "CONTENT_TYPE"},
    {HttpHeaderIfModifiedSince, "HTTP_IF_MODIFIED_SINCE"},
    {HttpHeaderCookie, "HTTP_COOKIE"},
    {HttpHeaderConnection, "HTTP_CONNECTION"},
    {HttpHeaderReferer, "HTTP_REFERER"},
    {HttpHeaderHost, "HTTP_HOST"},
    {HttpHeaderUserAgent, "HTTP_USER_AGENT"},
    {HttpHeaderAccept, "HTTP_ACCEPT"},
    {HttpHeaderAcceptCharset, "HTTP_ACCEPT_CHARSET"},
    {HttpHeaderAcceptEncoding, "HTTP_ACCEPT_ENCODING"},
    {HttpHeaderAcceptLanguage, "HTTP_ACCEPT_LANGUAGE"},
};
// The longest header value handed to a program, in bytes. HeaderVariableValue applies it for the
// variables and for the log alike, so the log shows what the program was given.
constexpr size_t kHeaderVariableMax = 4095;

std::string HeaderVariableValue(const HTTP_REQUEST* r, const HeaderVariable& h) {
  return Header(r, h.id).substr(0, kHeaderVariableMax);
}

void SetHeaderVariables(const HTTP_REQUEST* r, HttpVarTable* vars) {
  // An empty header sets no variable at all, so a program can tell "not sent" from a value. Length
  // 0 in TplVarsSet means the value is copied as text.
  for (const HeaderVariable& h : kHeaderVariables) {
    const std::string value = HeaderVariableValue(r, h);
    if (!value.empty()) TplVarsSet(vars, h.name, value.c_str(), 0);
  }
}

// The headers a program is given, one line each in "http.log"; the cookie
// by its name only, as it carries the visitor's session.
void LogHeaderVariables(const HTTP_REQUEST* r) {
  for (const HeaderVariable& h : kHeaderVariables) {
    const std::string value = HeaderVariableValue(r, h);
    if (value.empty()) continue;
    if (h.id == HttpHeaderCookie) {
      HttpSysLog(r, 0, "%s", h.name);
    } else {
      HttpSysLog(r, 0, "%s: %s", h.name, value.c_str());
    }
  }
}

// The path of the directory mirror of the host's profile ("" none).
std::string MirrorPath(const HttpHost& h) {
  // The host's number counts from 1 and the directory's from 0: adProfile 3 means profile 2. With
  // 0 or less the profile is looked up by the display name stored under "standard" in section
  // "ad", among the numbers 0 to 7, regardless of case; without a match profile stays -1 and the
  // result is "".
  int profile = h.adProfile - 1;
  if (h.adProfile <= 0) {
    char standard[128];
    ProfileGetString("ad", "standard", standard, sizeof standard);
    profile = -1;
    for (int p = 0; standard[0] && p < 8 && profile < 0; ++p) {
      char name[128];
      if (AdProfileDisplayName(p, name, sizeof name) && strcasecmp(name, standard) == 0) profile = p;
    }
  }
  char path[ZUVA_MAX_PATH];
  if (profile < 0 || !AdProfileDbPath(profile, path, sizeof path)) return "";
  return path;
}

// Makes a relative path absolute by the current folder: "www/a.php" under "/srv/box" becomes
// "/srv/box/www/a.php". When getcwd fails the path is returned as it came.
std::string FullPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[ZUVA_MAX_PATH];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// An empty text stays empty, since adding the slash would turn an unknown folder into the root
// folder.
std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// Step 11: the file as the one entity chunk.
void StaticFile(HttpSysServer* s, const HTTP_REQUEST* r, const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of CGI programs that another thread may start while this
  // file is being sent.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A file that vanished or cannot be read after FindFileIn saw it is answered 500, not 404. The
  // descriptor is closed only if open gave one, as fstat may be the step that failed.
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    HttpSysSendResponse(s, r, 500);
    return;
  }
  const uint64_t fileTime = HttpUnixToFileTime(st.st_mtime);
  const uint64_t since = HttpParseDate(Header(r, HttpHeaderIfModifiedSince).c_str());
  // Both values are FILETIME numbers in whole seconds, so a client that sends back the
  // Last-Modified text it was given compares equal and gets 304. A header that is absent or not an
  // RFC 1123 date gives 0, and the file is sent in full.
  if (since != 0 && fileTime <= since) {
    close(fd);
    HttpSysSendResponse(s, r, 304);
    return;
  }
  HTTP_RESPONSE res{};
  res.StatusCode = 200;
  res.pReason = HttpStatusText(200);
  // The response keeps pointers and no copies, so these buffers and type have to live until
  // SendHttpResponse returns.
  char modified[64], expires[64];
  const std::string type = MimeTypeByExtension(path.c_str(), "text/plain");
  HttpSysSetString(&res.KnownHeaders[HttpHeaderServer], kServer);
  HttpSysSetString(&res.KnownHeaders[HttpHeaderContentType], type.c_str());
  HttpSysSetString(&res.KnownHeaders[HttpHeaderLastModified], HttpFormatFileTime(fileTime, modified, sizeof modified));
  // 86400 seconds: the file may be taken from a cache for one day.
  HttpSysSetString(&res.KnownHeaders[HttpHeaderExpires],
                   TimeFormatRfc1123(static_cast<int32_t>(time(nullptr)) + 86400, expires, sizeof expires));
  HTTP_DATA_CHUNK chunk{};
  chunk.DataChunkType = HttpDataChunkFromFileHandle;
  chunk.FileHandle = fd;
  // The largest length stands for "up to the end of the file", so the size from fstat is not
  // needed here.
  chunk.Length = UINT64_MAX;
  res.EntityChunkCount = 1;
  res.pEntityChunks = &chunk;
  // The chunk hands over the bare descriptor, so it can be closed only after this call has
  // returned.
  gApi.SendHttpResponse(s->requestQueue, r->RequestId, 0, &res, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  close(fd);
  HttpSysLog(r, 200, nullptr);
}

enum class Kind { kStatic, kProgram, kPhp };

// Only the extension decides, regardless of case: "A.PHP" is run by the interpreter, ".exe" as a
// program, and a name with any other or no extension is sent as a file.
Kind KindOf(const std::string& path) {
  const char* ext = HttpFileExtension(path.c_str());
  if (strcasecmp(ext, ".php") == 0) return Kind::kPhp;
  if (strcasecmp(ext, ".exe") == 0) return Kind::kProgram;
  return Kind::kStatic;
}

// Step 8: the file and how it runs; false when neither it nor a twin exists.
bool FindFile(std::string* path, Kind* kind) {
  *kind = KindOf(*path);
  // For a program HttpFindProgram gets the path itself and may change it, while a plain or PHP
  // file only has to be a regular file.
  if (*kind == Kind::kProgram ? HttpFindProgram(path) : HttpIsRegularFile(*path)) return true;
  const char* ext = HttpFileExtension(path->c_str());
  if (!*ext) return false;
  // The twin has the same name with another extension: when "list.html" does not exist, "list.php"
  // is tried and then "list.exe", and the first one found wins. A name without an extension has no
  // twin. HttpFindProgram works on the candidate, so *path and *kind change only on success.
  const std::string stem = path->substr(0, path->size() - strlen(ext));
  for (const char* twin : {".php", ".exe"}) {
    std::string candidate = stem + twin;
    const Kind k = KindOf(candidate);
    if (k == Kind::kProgram ? HttpFindProgram(&candidate) : HttpIsRegularFile(candidate)) {
      *path = candidate;
      *kind = k;
      return true;
    }
  }
  return false;
}

// FindFile by the folder: a spool file is only ever sent as it is (what a
// peer could have written never runs), a cgi-bin file only ever runs.
bool FindFileIn(HttpFolder folder, std::string* path, Kind* kind) {
  // This comes before FindFile, so for the spool folder neither the extension nor a twin is looked
  // at: a file "x.php" there is sent as its bytes.
  if (folder == HTTP_FOLDER_SPOOL) {
    *kind = Kind::kStatic;
    return HttpIsRegularFile(*path);
  }
  if (!FindFile(path, kind)) return false;
  // A static file in cgi-bin counts as not found, so the source or data of a program is not sent
  // to the peer; the caller answers 404 as for a file that does not exist.
  return folder != HTTP_FOLDER_CGI_BIN || *kind != Kind::kStatic;
}

// Steps 2-11 for one request.
void Serve(HttpSysServer* s, const HTTP_REQUEST* r) {
  // This is the host number that HttpSysAddUrl gave with the URL. It indexes hosts and values, so
  // a number out of range, such as a negative one turned unsigned, is answered before either is
  // touched.
  const uint64_t number = r->UrlContext;
  if (number >= HTTP_HOST_COUNT) {
    HttpSysSendResponse(s, r, 404);
    return;
  }
  const HttpHost& host = s->hosts[number];
  const HttpSysHostValues& values = s->values[number];
  // Host settings and values are read through references and without a lock, possibly by several
  // threads at once, so they must not change while requests are served.
  const std::string& htaccess = values.htaccess;
  std::string url = Text(r->pRawUrl, r->RawUrlLength).substr(0, kUrlMax);
  int status = 200;
  // Both flags only ever go from false to true, and that bounds the loop: each "continue" needs
  // errorDocument to be false and sets it, so a second pass is the last one. An error document
  // that does not exist itself therefore ends in a plain 404.
  bool rewritten = false, errorDocument = false;
  // taken once: a failure counts once, however often the loop comes round
  bool loginTaken = false;
  HttpSysLogin login;
  for (;;) {
    if (!host.acceptAll && !HttpSysIsLocalRemote(r)) {
      HttpSysSendResponse(s, r, 403);
      return;
    }
    // A rewrite is applied once per request, so a rule that matches its own result does not run
    // again. If no rule matched in the first pass, the URL of an error document can still be
    // rewritten in the second.
    if (!rewritten) {
      char out[HTTP_URL_MAX + 1];
      if (HttpRewriteMatch(htaccess.c_str(), url.c_str(), out, sizeof out)) {
        url = out;
        rewritten = true;
      }
    }
    // With requLogin 0 the login is not looked at and stays in its initial state. With 1 the
    // outcome is only passed on as variables and to the spool check, while 2 also refuses below.
    if (!loginTaken && host.requLogin > 0) login = HttpSysRequestLogin(r, s);
    loginTaken = true;
    const int authStatus = login.status;
    // The error document for 403 must be reachable by the very peer whose login failed, so the
    // second pass skips this check.
    if (!errorDocument && host.requLogin == 2) {
      if (authStatus == HttpAuthStatusNotAuthenticated) {
        // This 401 carries the challenges that HttpSysSendResponse adds; without them a browser
        // would not know how to log in.
        HttpSysSendResponse(s, r, 401);
        return;
      }
      if (authStatus == HttpAuthStatusFailure) {
        char doc[kUrlMax + 1];
        if (HttpErrorDocument(htaccess.c_str(), 403, doc, sizeof doc)) {
          errorDocument = true;
          status = 403;
          url = doc;
          continue;
        }
        HttpSysSendResponse(s, r, 403);
        return;
      }
    }
    // Made anew in each pass, as the URL may have changed. From here on each way out of the pass
    // has to call TplVarsFree, including the "continue" to an error document.
    HttpRequest req{};
    TplVarsInit(&req.vars);
    HttpVarTable* vars = &req.vars;
    if (!login.name.empty()) TplVarsSet(vars, "AUTH_NAME", login.name.c_str(), 0);
    if (!login.domain.empty()) TplVarsSet(vars, "AUTH_DOMAIN", login.domain.c_str(), 0);
    if (!login.sid.empty()) TplVarsSet(vars, "AUTH_SID", login.sid.c_str(), 0);
    // A negative status means that no outcome was found, and the variable is then left out.
    if (authStatus >= 0) TplVarsSetInt(vars, "AUTH_STATUS", authStatus);
    TplVarsSetInt(vars, "AUTH_TYPE", host.requLogin);
    snprintf(req.url, sizeof req.url, "%s", url.c_str());
    TplVarsSet(vars, "REQUEST_URI", req.url, 0);
    TplVarsSet(vars, "SERVER_NAME", values.serverName.c_str(), 0);
    TplVarsSetInt(vars, "SERVER_PORT", host.port);
    TplVarsSet(vars, "REQUEST_METHOD", HttpSysVerbName(r->Verb), 0);
    TplVarsSet(vars, "GATEWAY_INTERFACE", "CGI/1.1", 0);
    TplVarsSet(vars, "SERVER_PROTOCOL", "HTTP/1.1", 0);
    TplVarsSet(vars, "SERVER_SOFTWARE", "ZUVABOX/3.0.27", 0);
    TplVarsSet(vars, "INSTALL_DIR", values.installDir.c_str(), 0);
    TplVarsSet(vars, "DATA_DIR", values.dataDir.c_str(), 0);
    SetHeaderVariables(r, vars);
    const NetAddress peer = HttpSysRemoteAddress(r);
    std::string path;
    HttpFolder folder = HTTP_FOLDER_DOCROOT;
    // Nonzero means that the URL names no path that may be served. On success path and folder are
    // filled in, and folder decides about the login and the way the file is handled below.
    if (HttpResolvePath(&req, &peer, host.docroot, 0, &path, 1, &folder) != 0) {
      TplVarsFree(vars);
      // A parent-folder step in the URL is forbidden; one that only the
      // path's "\" makes (no separator in a URL) names no file here.
      HttpSysSendResponse(s, r, HttpHasParentStep(req.url) ? 403 : 404);
      return;
    }
    // Recordings, faxes and greetings are the callers' and users': a spool
    // file goes only to a request that logged in.
    if (folder == HTTP_FOLDER_SPOOL && authStatus != HttpAuthStatusSuccess) {
      TplVarsFree(vars);
      HttpSysLog(r, 0, "spool folder refused: no login");
      HttpSysSendResponse(s, r, 403);
      return;
    }
    Kind kind;
    // The .htaccess file gets the same answer as a file that does not exist, so the response does
    // not tell that it is there. The test comes first, so kind is set whenever the code below is
    // reached.
    if (HttpIsHtaccessPath(path) || !FindFileIn(folder, &path, &kind)) {
      TplVarsFree(vars);
      char doc[kUrlMax + 1];
      if (!errorDocument && HttpErrorDocument(htaccess.c_str(), 404, doc, sizeof doc)) {
        errorDocument = true;
        status = 404;
        url = doc;
        continue;
      }
      HttpSysSendResponse(s, r, 404);
      return;
    }
    if (kind == Kind::kStatic) {
      StaticFile(s, r, path);
    } else if (kind == Kind::kProgram) {
      TplVarsSet(vars, "ZBP_FILENAME", FullPath(ProfileGetFileName()).c_str(), 0);
      HttpSysRunCgi(s, r, vars, path.c_str());
    } else {
      // 200 for a direct request, 403 or 404 when this script is the error document, so the script
      // can tell why it was called. PHP's CGI binary by default also refuses to run when this
      // variable is not set.
      TplVarsSetInt(vars, "REDIRECT_STATUS", status);
      char php[ZUVA_MAX_PATH], cgiBin[ZUVA_MAX_PATH], dsn[128] = "";
      CgiPhpInterpreter(php, sizeof php);
      if (!php[0]) {
        TplVarsFree(vars);
        HttpSysSendResponse(s, r, 500);
        return;
      }
      // The program that runs is the interpreter, so the script reaches it only by this variable.
      // The path is made absolute, so that it does not depend on the folder the interpreter is
      // started in.
      TplVarsSet(vars, "SCRIPT_FILENAME", FullPath(path).c_str(), 0);
      if (!host.dsn[0]) ProfileGetString("odbc", "dsn", dsn, sizeof dsn);
      const char* source = host.dsn[0] ? host.dsn : dsn;
      // The host's own data source wins over the one of section "odbc"; with neither the variable
      // is not set. The text is cut to 63 characters with its prefix, which leaves 58 for the
      // name.
      if (*source) TplVarsSet(vars, "PDO_DSN", (std::string("odbc:") + source).substr(0, 63).c_str(), 0);
      const std::string mirror = MirrorPath(host);
      if (!mirror.empty()) TplVarsSet(vars, "PDO_AD", ("sqlite:" + mirror).c_str(), 0);
      ProfileGetPath("http", "cgi-bin", cgiBin, sizeof cgiBin);
      TplVarsSet(vars, "CGI-BIN", cgiBin, 0);
      TplVarsSet(vars, "ZBP_FILENAME", FullPath(ProfileGetFileName()).c_str(), 0);
      HttpSysRunCgi(s, r, vars, php);
    }
    TplVarsFree(vars);
    return;
  }
}

}  // namespace

// Null until HttpSysLoad has bound the library, so callers test the result before using a member.
const HttpSysApi* HttpSysFunctions() { return gBound ? &gApi : nullptr; }

// Binding is tried once in the life of the process: when it returned without success, later calls
// fail at once. Each successful call also initializes the API once more, and that use has to be
// ended by a Terminate with the same flag.
int HttpSysLoad() {
  std::call_once(gBindOnce, Bind);
  if (!gBound) {
    LogWrite("network error: can't load HTTPAPI.dll");
    return 0;
  }
  const uint32_t e = gApi.Initialize(2, HTTP_INITIALIZE_SERVER, nullptr);
  if (e != 0) {
    LogWrite("network error: HttpInitialize() failed: %u", e);
    return 0;
  }
  return 1;
}

HttpSysServer* HttpSysStart() {
  if (!HttpSysLoad()) return nullptr;
  // The second use is opened before the load's use is ended, so the count of uses does not drop to
  // zero in between.
  uint32_t e = gApi.Initialize(2, HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG, nullptr);
  gApi.Terminate(HTTP_INITIALIZE_SERVER, nullptr);  // the load's own use
  if (e != 0) {
    LogWrite("HttpInitialize: %u", e);
    return nullptr;
  }
  // Certificate and limits are in place before the caller can add URLs with HttpSysAddUrl, which
  // needs the server returned here.
  ConfigureTls();
  ConfigurePeers();
  auto* s = new HttpSysServer{};
  // Undoes what was set up so far, then deletes s, so a caller has to return right after it.
  // Handles that were not created yet are still 0 from the value initialization and are passed
  // over.
  auto fail = [&](const char* format, uint32_t error) -> HttpSysServer* {
    LogWrite(format, error);
    if (s->urlGroup) gApi.CloseUrlGroup(s->urlGroup);
    if (s->requestQueue) gApi.CloseRequestQueue(s->requestQueue);
    if (s->serverSession) gApi.CloseServerSession(s->serverSession);
    gApi.Terminate(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG, nullptr);
    delete s;
    return nullptr;
  };
  if ((e = gApi.CreateServerSession(2, &s->serverSession, 0)) != 0) return fail("HttpCreateServerSession: %u", e);
  if ((e = gApi.CreateRequestQueue(2, nullptr, nullptr, 0, &s->requestQueue)) != 0)
    return fail("HttpCreateRequestQueue: %u", e);
  if ((e = gApi.CreateUrlGroup(s->serverSession, &s->urlGroup, 0)) != 0) return fail("HttpCreateUrlGroup: %u", e);
  // Kept in the server because HttpSysSendResponse builds the challenges of a 401 from the same
  // mask; what is offered and what the API accepts thus stay the same.
  s->authSchemes = HTTP_AUTH_ENABLE_NEGOTIATE | HTTP_AUTH_ENABLE_NTLM;
  char keytab[ZUVA_MAX_PATH];
  ProfileGetPath("http", "keytab", keytab, sizeof keytab);
  HTTP_SERVER_AUTHENTICATION_INFO auth{1, s->authSchemes, keytab};
  if ((e = gApi.SetUrlGroupProperty(s->urlGroup, HttpServerAuthenticationProperty, &auth, sizeof auth)) != 0)
    return fail("HttpSetUrlGroupProperty1: %u", e);
  // Requests for the URLs of this group go to this queue, so without the binding the request
  // thread would receive none.
  HTTP_BINDING_INFO bind{1, s->requestQueue};
  if ((e = gApi.SetUrlGroupProperty(s->urlGroup, HttpServerBindingProperty, &bind, sizeof bind)) != 0)
    return fail("HttpSetUrlGroupProperty2: %u", e);
  s->running = 1;
  return s;
}

int HttpSysAddUrl(HttpSysServer* s, const char* hostName, int port, int usessl, int hostNumber, int acceptAll) {
  if (!s || !gBound) return 0;
  char url[300];
  if (hostName && hostName[0]) {
    snprintf(url, sizeof url, "http%s://%s:%d/", usessl ? "s" : "", hostName, port);
  } else {
    snprintf(url, sizeof url, "http%s://*:%d/", usessl ? "s" : "", port);
  }
  const uint32_t e = gApi.AddUrlToUrlGroup(s->urlGroup, url, static_cast<uint64_t>(hostNumber),
                                           acceptAll ? HTTP_URL_FLAG_FOREIGN_PEERS : 0);
  if (e != 0) {
    LogWrite("error listening for url '%s': (%u) %s", url, e, ErrorText(e));
    return 0;
  }
  return 1;
}

// Call it after the hosts are filled in, as the values are derived from them here once and only
// read afterwards. A second call while a thread exists does nothing and returns 0.
int HttpSysStartRequestThread(HttpSysServer* s) {
  if (!s || s->requestThread) return 0;
  char data[ZUVA_MAX_PATH] = "";
  SysCommonAppDataFolder(data, sizeof data);
  const std::string installDir = WithSlash(SysProgramFolder()), dataDir = WithSlash(data);
  for (int n = 0; n < HTTP_HOST_COUNT; ++n) {
    const HttpHost& h = s->hosts[n];
    HttpSysHostValues& v = s->values[n];
    // Nothing is put between the two parts, so docroot has to end in a slash: "/srv/www/" gives
    // "/srv/www/.htaccess".
    v.htaccess = std::string(h.docroot) + ".htaccess";
    v.serverName = h.host[0] ? h.host : HttpServerFqdn();
    v.installDir = installDir;
    v.dataDir = dataDir;
  }
  // Set before the thread is created, because the loop tests it first and would end at once if it
  // still found 0.
  s->requestLoopActive = 1;
  s->requestThread = SysCreateThread(HttpSysRequestThread, s, nullptr);
  if (!s->requestThread) s->requestLoopActive = 0;
  return s->requestThread ? 1 : 0;
}

// Must not be called from the request thread or from a thread started by HttpSysServeAside, since
// it waits for them and would wait for itself.
int HttpSysStop(HttpSysServer* s) {
  if (!s) return 0;
  // Comes first, so that logins waiting in the login guard can give up by way of Stopping;
  // otherwise the waits below could last as long as theirs.
  s->stopping.store(1);
  gApi.CloseUrlGroup(s->urlGroup);
  gApi.CloseRequestQueue(s->requestQueue);  // the pending receive returns 995
  gApi.CloseServerSession(s->serverSession);
  gApi.Terminate(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG, nullptr);
  if (s->requestThread) {
    SysWaitThread(s->requestThread, 0xFFFFFFFFu);
    SysCloseThread(s->requestThread);
  }
  // no new ones now that the request thread has ended
  std::vector<SysThreadHandle> asides;
  {
    std::lock_guard<std::mutex> hold(s->asideLock);
    // The list is taken out under the lock and waited for outside it, so the lock is not held for
    // the time the last requests take.
    asides.swap(s->asides);
  }
  for (SysThreadHandle t : asides) {
    SysWaitThread(t, 0xFFFFFFFFu);
    SysCloseThread(t);
  }
  // Only now, as both kinds of threads use the server until they end.
  delete s;
  return 1;
}

namespace {

// What a side thread needs for one request. It owns the bytes that the request and its pointers
// lie in, so the request lives as long as this object.
struct Aside {
  HttpSysServer* server;
  std::vector<char> buffer;
  void (*serve)(HttpSysServer*, const HTTP_REQUEST*);
};

unsigned AsideThread(void* arg) {
  // Takes over the object that HttpSysServeAside created, so it is freed when the request is done.
  std::unique_ptr<Aside> a(static_cast<Aside*>(arg));
  a->serve(a->server, reinterpret_cast<const HTTP_REQUEST*>(a->buffer.data()));
  return 0;
}

}  // namespace

// On success, 1, the caller's old request pointer leads into bytes that now belong to the other
// thread and must not be used again; *buffer is a new one of the same size. On 0 the caller still
// has its request and has to serve it itself.
int HttpSysServeAside(HttpSysServer* s, std::vector<char>* buffer,
                      void (*serve)(HttpSysServer*, const HTTP_REQUEST*)) {
  if (!s || !buffer || !serve) return 0;
  std::lock_guard<std::mutex> hold(s->asideLock);
  // the ended ones go first, so the list holds what runs
  std::erase_if(s->asides, [](SysThreadHandle t) {
    // A wait of 0 ms only asks whether the thread has ended. Without this step the handles of
    // ended threads would pile up until the server stops.
    if (!SysWaitThread(t, 0)) return false;
    SysCloseThread(t);
    return true;
  });
  // Read before the move, which leaves the vector empty.
  const size_t size = buffer->size();
  // the request's pointers lead into the buffer's bytes, which move along
  auto* a = new Aside{s, std::move(*buffer), serve};
  SysThreadHandle t = SysCreateThread(AsideThread, a, nullptr);
  // The bytes are moved back, and a moved vector keeps its storage, so the caller's request
  // pointer is valid again.
  if (!t) {
    *buffer = std::move(a->buffer);
    delete a;
    return 0;
  }
  s->asides.push_back(t);
  *buffer = std::vector<char>(size);
  return 1;
}

// Runs until the queue is closed or a receive fails. One buffer is used again and again, except
// when a request takes it along to a thread of its own.
unsigned HttpSysRequestThread(void* arg) {
  auto* s = static_cast<HttpSysServer*>(arg);
  std::vector<char> buffer(kRequestBuffer);
  while (s->requestLoopActive) {
    auto* r = reinterpret_cast<HTTP_REQUEST*>(buffer.data());
    uint32_t need = 0;
    uint32_t e = gApi.ReceiveHttpRequest(s->requestQueue, 0, 0, r, static_cast<uint32_t>(buffer.size()), &need,
                                         nullptr);
    if (e == HTTPAPI_MORE_DATA) {
      // a request past the buffer is taken with a buffer of its size
      const HTTP_ID id = r->RequestId;
      buffer.resize(need);
      r = reinterpret_cast<HTTP_REQUEST*>(buffer.data());
      e = gApi.ReceiveHttpRequest(s->requestQueue, id, 0, r, need, &need, nullptr);
    }
    if (e == HTTPAPI_OPERATION_ABORTED) break;
    if (e != 0) {
      LogWrite("HttpReceiveHttpRequest: %u", e);
      break;
    }
    // A login may wait its turn, and one address's delayed guesses must
    // not hold up everybody else's requests.
    const bool waits = r->UrlContext < HTTP_HOST_COUNT && s->hosts[r->UrlContext].requLogin > 0 &&
                       HttpSysCarriesLogin(r);
    // Requests without a login are served here one after the other. When no side thread can be
    // started, the request with a login is served here too, so it is late at worst but not lost.
    if (!waits || !HttpSysServeAside(s, &buffer, Serve)) Serve(s, r);
    if (buffer.size() > kRequestBuffer) {
      buffer.resize(kRequestBuffer);
      buffer.shrink_to_fit();
    }
  }
  return 0;
}

// A response without a body of its own, with the status, its reason and, for 401, the challenges.
// Returns 1 when it was sent, else 0 after logging the error.
int HttpSysSendResponse(HttpSysServer* s, const HTTP_REQUEST* r, int status) {
  HTTP_RESPONSE res{};
  HttpSysSetStatus(&res, status);
  HttpSysSetString(&res.KnownHeaders[HttpHeaderServer], kServer);
  std::vector<HTTP_UNKNOWN_HEADER> challenges;
  if (status == 401) HttpSysAddChallenges(s->authSchemes, &challenges);
  res.UnknownHeaderCount = static_cast<uint16_t>(challenges.size());
  // The response points into the vector, so nothing may be added to it from here until the send
  // has returned.
  res.pUnknownHeaders = challenges.data();
  const uint32_t e =
      gApi.SendHttpResponse(s->requestQueue, r->RequestId, 0, &res, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  if (e != 0) {
    HttpSysLog(r, 0, "HttpSendHttpResponse(%d): %u", status, e);
    return 0;
  }
  HttpSysLog(r, status, nullptr);
  return 1;
}

// Finds the first line like "ErrorDocument 404 /missing.php" whose number equals status, copies
// its target into url and returns 1. Without a file or such a line it returns 0 and leaves url
// alone.
int HttpErrorDocument(const char* htaccess, int status, char* url, size_t size) {
  FILE* f = htaccess ? fopen(htaccess, "re") : nullptr;
  if (!f) return 0;
  char line[1024];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) {
    char word[32], code[16], target[kUrlMax + 1];
    // Each width is one less than its buffer, for the closing zero. A line with fewer than three
    // words is passed over, and a commented-out line fails at the next test because its first word
    // differs.
    if (sscanf(line, "%31s %15s %259[^ \t\r\n]", word, code, target) != 3) continue;
    if (strcasecmp(word, "ErrorDocument") != 0 || atoi(code) != status) continue;
    snprintf(url, size, "%s", target);
    found = 1;
  }
  fclose(f);
  return found;
}

// The status, verb and URL are written only with a request and a nonzero status, the message only
// with a format, and both are joined by a blank: a plain access line passes a null format, a plain
// message the status 0.
void HttpSysLog(const HTTP_REQUEST* r, int status, const char* format, ...) {
  std::string line;
  if (r && status) {
    // without the query: a password sent by a GET form stays out of the log
    std::string url = Text(r->pFullUrl, r->FullUrlLength);
    url = url.substr(0, url.find('?'));
    line = std::to_string(status) + " " + HttpSysVerbName(r->Verb) + " " + url;
  }
  if (format) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // Cuts a message to 1023 characters, so long header values are shortened in the log but not in
    // the program's variables.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    line += line.empty() ? message : std::string(" ") + message;
  }
  const NetAddress peer = r ? HttpSysRemoteAddress(r) : NetAddress{};
  // The finished line may hold percent signs from the URL, so it goes through "%s" and is not used
  // as the format.
  HttpLog(r ? &peer : nullptr, "%s", line.c_str());
}

// Runs the program with the variables and the whole request body, and turns its output into a
// response. It returns the status that was sent or tried. The variables stay the caller's.
int HttpSysRunCgi(HttpSysServer* s, const HTTP_REQUEST* r, const HttpVarTable* vars, const char* program) {
  LogHeaderVariables(r);
  const std::string body = ReadBody(s, r);
  char** env = CgiBuildEnvironment(vars);
  MemBuf out;
  MemBufInit(&out);
  int status = CgiExecute(program, env, body.data(), body.size(), &out, LogToHttp, const_cast<HTTP_REQUEST*>(r));
  CgiFreeEnvironment(env);
  // Anything but 200 from CgiExecute means there is no usable output, and the number itself is the
  // status to answer with. The output buffer is freed on this way out too.
  if (status != 200) {
    MemBufFree(&out);
    HttpSysSendResponse(s, r, status);
    return status;
  }
  CgiHead head;
  CgiParseOutput(out.data, out.total, &head);
  // "HTTP/1.1 404 Not Found": the number and the reason
  const char* code = strchr(head.statusLine.c_str(), ' ');
  // atoi stops at the first character that is no digit, so "404 Not Found" gives 404. No blank in
  // the line, or a number outside 100 to 999, gives 200.
  status = code ? atoi(code + 1) : 200;
  if (status < 100 || status > 999) status = 200;
  // The program's header lines in the response: a header the API knows by
  // its id, the last line winning, except that every WWW-Authenticate line
  // is a challenge of its own; Content-Disposition as the one header the API
  // does not know; every other line is dropped. The layer counts the body
  // itself and passes over a Content-Length of the program's.
  std::string known[HttpHeaderResponseMaximum];
  bool isKnown[HttpHeaderResponseMaximum] = {};
  std::vector<std::string> challenges;
  std::string disposition;
  bool hasDisposition = false;
  for (const std::string& l : head.lines) {
    // The name ends at the first blank, tab or colon, then blanks around the colon are skipped:
    // "Location : /a" gives "Location" and "/a". A line without a value gives "", which also
    // replaces an earlier value.
    const size_t end = std::min(l.find_first_of(" \t:"), l.size());
    const std::string name = l.substr(0, end);
    size_t v = l.find_first_not_of(" \t", end);
    if (v != std::string::npos && l[v] == ':') v = l.find_first_not_of(" \t", v + 1);
    std::string value = v == std::string::npos ? "" : l.substr(v);
    const int id = HttpSysHeaderIndex(name.c_str());
    // request-only names have ids of response headers or none
    if (id < HttpHeaderResponseMaximum && strcasecmp(name.c_str(), kResponseNames[id]) == 0) {
      if (id == HttpHeaderWwwAuthenticate) {
        challenges.push_back(std::move(value));
      } else {
        known[id] = std::move(value);
        isKnown[id] = true;
      }
    } else if (strcasecmp(name.c_str(), "content-disposition") == 0) {
      disposition = std::move(value);
      hasDisposition = true;
    }
  }
  HTTP_RESPONSE res{};
  // From here until the send the response holds pointers into known, challenges, disposition and
  // out, so none of them may be changed or freed before.
  HttpSysSetStatus(&res, status);
  for (int id = 0; id < HttpHeaderResponseMaximum; ++id)
    if (isKnown[id]) HttpSysSetString(&res.KnownHeaders[id], known[id].c_str());
  // A program that names no type gets plain text, so a browser is not told to treat the output as
  // a page.
  if (!head.hasType) HttpSysSetString(&res.KnownHeaders[HttpHeaderContentType], "text/plain");
  // Comes after the program's own headers, so a Server line from the program is replaced.
  HttpSysSetString(&res.KnownHeaders[HttpHeaderServer], kServer);
  std::vector<HTTP_UNKNOWN_HEADER> headers;
  for (const std::string& c : challenges)
    headers.push_back({16, static_cast<uint16_t>(c.size()), "WWW-Authenticate", c.c_str()});
  if (hasDisposition)
    headers.push_back({19, static_cast<uint16_t>(disposition.size()), "Content-Disposition", disposition.c_str()});
  res.UnknownHeaderCount = static_cast<uint16_t>(headers.size());
  res.pUnknownHeaders = headers.data();
  HTTP_DATA_CHUNK chunk{};
  chunk.DataChunkType = HttpDataChunkFromMemory;
  // The output holds head and body in one piece; the body starts at bodyOffset and takes the rest
  // of total.
  chunk.pBuffer = out.data ? out.data + head.bodyOffset : nullptr;
  chunk.BufferLength = out.total - head.bodyOffset;
  res.EntityChunkCount = 1;
  res.pEntityChunks = &chunk;
  const uint32_t e =
      gApi.SendHttpResponse(s->requestQueue, r->RequestId, 0, &res, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  MemBufFree(&out);
  if (e != 0) {
    HttpSysLog(r, 0, "HttpSendHttpResponse(%d): %u", status, e);
  } else {
    HttpSysLog(r, status, nullptr);
  }
  return status;
}

namespace {

// The "DC=" parts of a distinguished name, joined by "." ("zuva.test").
std::string DnsDomainOf(const char* dn) {
  std::string out;
  for (const char* p = dn; *p;) {
    while (*p == ' ' || *p == ',') ++p;
    const char* end = p;
    while (*end && *end != ',') ++end;
    if (end - p > 3 && strncasecmp(p, "dc=", 3) == 0) {
      if (!out.empty()) out += '.';
      out.append(p + 3, static_cast<size_t>(end - p - 3));
    }
    p = end;
  }
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The first account with this name whose domain fits wins, in the order of the profiles. *sid and
// *shortDomain are written only on a match, so the caller's values stay as they were on false.
bool HttpSysMirroredAccount(const std::string& name, const std::string& domain, std::string* sid,
                            std::string* shortDomain) {
  if (name.empty() || domain.empty()) return false;
  // A realm names the domain by its DNS name, NTLM by its short name (the
  // first label of the DNS name, as the domain was set up).
  const bool dns = domain.find('.') != std::string::npos;
  // Profiles whose status is not positive are passed over, so their accounts are not found.
  for (int profile = 0; profile < AD_PROFILES; ++profile) {
    if (AdProfileStatus(profile) <= 0) continue;
    AdFindResult found[16];
    const int n = AdFindUsers(profile, found, 16, "sAMAccountName", name.c_str());
    // The second bound keeps the index inside found even if the returned count is larger than the
    // array.
    for (int i = 0; i < n && i < 16; ++i) {
      char dn[1024];
      if (!AdUserAttribute(profile, found[i].sid, "distinguishedName", dn, sizeof dn)) continue;
      const std::string dnsName = DnsDomainOf(dn);
      const std::string shortName = Upper(dnsName.substr(0, dnsName.find('.')));
      // For "DC=zuva,DC=test" a login with "ZUVA.TEST" is compared with "zuva.test" and one with
      // "zuva" with "ZUVA", both regardless of case. The same user name in another domain does not
      // match.
      if (dnsName.empty() || strcasecmp((dns ? dnsName : shortName).c_str(), domain.c_str()) != 0) continue;
      *sid = found[i].sid;
      *shortDomain = shortName;
      return true;
    }
  }
  return false;
}

namespace {

// Returns the first authentication entry, or null for a null request, an empty list or none of
// this type. The pointer leads into the request's own buffer.
const HTTP_REQUEST_INFO* AuthEntry(const HTTP_REQUEST* r) {
  for (uint16_t i = 0; r && i < r->RequestInfoCount && r->pRequestInfo; ++i) {
    if (r->pRequestInfo[i].InfoType == HttpRequestInfoTypeAuth) return &r->pRequestInfo[i];
  }
  return nullptr;
}

// The guard calls this while a login waits, to learn whether the server is about to stop; the flag
// is atomic because HttpSysStop sets it from another thread.
int Stopping(void* server) { return static_cast<HttpSysServer*>(server)->stopping.load() ? 1 : 0; }

// The outcome under the login guard: false when the wait was given up.
bool Guarded(const HTTP_REQUEST* r, HttpSysServer* s, bool ok) {
  const sockaddr* peer = r->pRemoteAddress;
  const socklen_t length = !peer                         ? 0
                           : peer->sa_family == AF_INET  ? sizeof(sockaddr_in)
                           : peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                         : 0;
  // Without a server there is nothing to ask about stopping, so the guard gets no callback.
  LoginAttempt attempt(peer, length, s ? Stopping : nullptr, s);
  if (!attempt.Admitted()) return false;
  // Tells the guard whether the login was right, and is reached only for an attempt that was
  // admitted.
  attempt.Checked(ok);
  return true;
}

}  // namespace

// True when the request brings an outcome to judge, good or bad, so that serving it may have to
// wait in the login guard. The request thread uses this to decide whether the request gets a
// thread of its own.
bool HttpSysCarriesLogin(const HTTP_REQUEST* r) {
  const HTTP_REQUEST_INFO* entry = AuthEntry(r);
  return entry && entry->AuthStatus != HttpAuthStatusNotAuthenticated;
}

HttpSysLogin HttpSysRequestLogin(const HTTP_REQUEST* r, HttpSysServer* s) {
  HttpSysLogin login;
  const HTTP_REQUEST_INFO* entry = AuthEntry(r);
  if (!entry) return login;
  login.status = static_cast<int>(entry->AuthStatus);
  // No credentials came, so there is nothing to count and this return comes before the guard: the
  // first request of a browser, which is answered 401, is not taken for a wrong guess.
  if (login.status == HttpAuthStatusNotAuthenticated) return login;
  // The layer checked the token as it came; its outcome reaches the peer
  // only through this answer, which waits as a password check would.
  if (!Guarded(r, s, login.status == HttpAuthStatusSuccess)) {
    // A wait that was given up counts as failed even if the token was good, so nobody is let in
    // past the guard.
    login.status = HttpAuthStatusFailure;
    return login;
  }
  if (login.status != HttpAuthStatusSuccess) return login;
  const std::string principal = Text(entry->pPrincipal, entry->PrincipalLength);
  // "DOMAIN\user" (NTLM) or "user@REALM" (Kerberos; the name may hold an
  // instance, "user/admin")
  const size_t backslash = principal.find('\\');
  const size_t at = principal.rfind('@');
  if (backslash != std::string::npos) {
    login.domain = principal.substr(0, backslash);
    login.name = principal.substr(backslash + 1);
  } else if (at != std::string::npos) {
    login.name = principal.substr(0, at);
    login.domain = principal.substr(at + 1);
  } else {
    login.name = principal;
  }
  login.name = login.name.substr(0, 127);
  login.domain = login.domain.substr(0, 127);
  std::string shortDomain;
  // A found account turns either form of the domain into the short one, so programs see the same
  // AUTH_DOMAIN for both schemes. Without a match the login still counts as successful, only the
  // sid stays empty.
  if (HttpSysMirroredAccount(login.name, login.domain, &login.sid, &shortDomain)) login.domain = shortDomain;
  return login;
}

// Adds one WWW-Authenticate header per scheme in the mask, in the order of the table, strongest
// first; Negotiate and NTLM together give two. The names are literals, so the pointers stay valid
// for as long as the headers are used.
void HttpSysAddChallenges(uint32_t schemes, std::vector<HTTP_UNKNOWN_HEADER>* headers) {
  static const struct {
    uint32_t scheme;
    const char* name;
  } kSchemes[] = {{HTTP_AUTH_ENABLE_NEGOTIATE, "Negotiate"},
                  {HTTP_AUTH_ENABLE_NTLM, "NTLM"},
                  {HTTP_AUTH_ENABLE_DIGEST, "Digest"},
                  {HTTP_AUTH_ENABLE_BASIC, "Basic"}};
  for (const auto& k : kSchemes) {
    if (schemes & k.scheme)
      headers->push_back({16, static_cast<uint16_t>(strlen(k.name)), "WWW-Authenticate", k.name});
  }
}

// Stores the pointer and does not copy, so the text must outlive the use of the header. Null gives
// length 0.
void HttpSysSetString(HTTP_KNOWN_HEADER* header, const char* text) {
  header->pRawValue = text;
  header->RawValueLength = static_cast<uint16_t>(text ? strlen(text) : 0);
}

void HttpSysSetStatus(HTTP_RESPONSE* res, int status) {
  res->StatusCode = static_cast<uint16_t>(status);
  res->pReason = HttpStatusText(status);
}

// Copies at most size - 1 bytes and closes with a zero: 10 bytes into a buffer of 8 leave 7 and
// the zero, and 7 is returned. A null text gives "", and without a buffer nothing is written.
size_t HttpSysCopyString(const char* text, uint16_t length, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const size_t n = text ? std::min<size_t>(length, size - 1) : 0;
  if (n) memcpy(buf, text, n);
  buf[n] = 0;
  return n;
}

void HttpSysCopyHeaderPair(const HTTP_UNKNOWN_HEADER* h, char* name, size_t nameSize, char* value,
                           size_t valueSize) {
  HttpSysCopyString(h->pName, h->NameLength, name, nameSize);
  HttpSysCopyString(h->pRawValue, h->RawValueLength, value, valueSize);
}

// Response names are searched first, then request names; 999 means unknown or null. "Server" gives
// 26, "User-Agent" 20 + 20 = 40. An id from 20 to 29 alone does not tell which kind of header was
// meant, so callers compare the name too where it matters.
int HttpSysHeaderIndex(const char* name) {
  if (!name) return 999;
  for (int i = 0; i < 30; ++i)
    if (strcasecmp(name, kResponseNames[i]) == 0) return i;
  for (int i = 0; i < 21; ++i)
    if (strcasecmp(name, kRequestNames[i]) == 0) return 20 + i;
  return 999;
}

const char* HttpSysVerbName(int verb) { return verb >= 0 && verb < 20 ? kVerbNames[verb] : "Unknown"; }

// Family 1 is IPv4 with 4 address bytes, 2 is IPv6 with 16 and the scope, which link-local
// addresses need. A null request, no address or another family leaves all at 0, which the
// functions below take as unknown.
NetAddress HttpSysRemoteAddress(const HTTP_REQUEST* r) {
  NetAddress a{};
  const sockaddr* sa = r ? r->pRemoteAddress : nullptr;
  if (sa && sa->sa_family == AF_INET) {
    a.family = 1;
    memcpy(a.address, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa && sa->sa_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = 2;
    memcpy(a.address, &six->sin6_addr, 16);
    a.scope = six->sin6_scope_id;
  }
  return a;
}

const char* HttpSysRemoteAddressText(char* buf, size_t size, const HTTP_REQUEST* r) {
  const NetAddress a = HttpSysRemoteAddress(r);
  if (a.family == 0) {
    snprintf(buf, size, "?");
    return buf;
  }
  return NetAddressToText(buf, size, &a);
}

// An unknown address counts as not local, so Serve refuses it with 403 unless the host accepts all
// peers.
int HttpSysIsLocalRemote(const HTTP_REQUEST* r) {
  const NetAddress a = HttpSysRemoteAddress(r);
  return a.family ? NetIsLocalAddress(&a) : 0;
}
