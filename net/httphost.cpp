// httphost.cpp - how a request's URL becomes a file, for both web servers
// (contract in httphost.h).
#include "net/httphost.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/files.h"
#include "net/htaccess.h"

namespace {

const std::string& Fqdn() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    name = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
      if (res->ai_canonname) name = res->ai_canonname;
      freeaddrinfo(res);
    }
  });
  return name;
}

}  // namespace

const char* HttpFileExtension(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* dot = strrchr(slash ? slash : path, '.');
  return dot ? dot : "";
}

bool HttpFileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool HttpIsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void HttpTurnSlashes(char* text) {
  for (char* p = text; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
}

// Any ".." segment between "/" (a trailing one included) leaves the folder.
bool HttpHasParentStep(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Text variables that begin with a virtual folder get its folder's path.
void HttpMapPaths(HttpVarTable* vars) {
  for (uint32_t i = 0; i < vars->count; ++i) {
    if (vars->lengths[i] != 0 || !vars->values[i] || !FileIsVirtualPath(vars->values[i])) continue;
    char path[ZUVA_MAX_PATH];
    if (FileSpoolPath(path, sizeof path, vars->values[i])) {
      std::string name = vars->names[i];
      TplVarsSet(vars, name.c_str(), path, 0);
    }
  }
}

// The suite's programs have no ".exe" while pages name them with it: a
// missing "x.exe" runs the executable regular file "x" beside it.
bool HttpFindProgram(std::string* path) {
  if (HttpIsRegularFile(*path)) return true;
  const std::string bare = path->substr(0, path->size() - strlen(HttpFileExtension(path->c_str())));
  if (HttpIsRegularFile(bare) && access(bare.c_str(), X_OK) == 0) {
    *path = bare;
    return true;
  }
  return false;
}

const char* HttpServerFqdn() { return Fqdn().c_str(); }

int HttpRewriteUrl(HttpRequest* req, const char* htaccess) {
  char rewritten[HTTP_URL_MAX + 1];
  if (!HttpRewriteMatch(htaccess, req->url, rewritten, sizeof rewritten)) return 0;
  snprintf(req->url, sizeof req->url, "%s", rewritten);
  return 1;
}

bool HttpIsHtaccessPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return strcasecmp(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), ".htaccess") == 0;
}

int HttpResolvePath(HttpRequest* req, const NetAddress* peer, const char* docroot,
                    int parseQuery, std::string* path, int virtualFolders, HttpFolder* folder) {
  HttpVarTable* vars = &req->vars;
  if (char* hash = strrchr(req->url, '#')) *hash = 0;
  if (char* q = strchr(req->url, '?')) {
    *q = 0;
    char query[4096];
    snprintf(query, sizeof query, "%s", q + 1);
    FileResolveVirtualFolders(query, sizeof query);
    TplVarsSet(vars, "QUERY_STRING", query, 0);
    if (parseQuery) {
      HttpVarTable params;
      TplVarsInit(&params);
      // (the parser keeps out every name the server sets itself, the
      // login's AUTH_* among them)
      HttpParseQuery(&params, q + 1);
      TplVarsMerge(vars, &params);
      TplVarsFree(&params);
    }
  } else {
    TplVarsSet(vars, "QUERY_STRING", nullptr, 0);
  }
  char address[64] = "";
  NetAddressToText(address, sizeof address, peer);
  TplVarsSet(vars, "REMOTE_ADDR", address, 0);

  // The guard works on the URL as given and on the path it becomes.
  if (HttpHasParentStep(req->url)) return 404;
  char spool[ZUVA_MAX_PATH];
  HttpFolder where = HTTP_FOLDER_DOCROOT;
  if (virtualFolders && FileIsVirtualPath(req->url) && FileSpoolPath(spool, sizeof spool, req->url)) {
    *path = spool;
    where = FileIsSpoolPath(req->url) ? HTTP_FOLDER_SPOOL : HTTP_FOLDER_CGI_BIN;
  } else {
    *path = std::string(docroot) + (req->url[0] == '/' ? req->url + 1 : req->url);
  }
  if (folder) *folder = where;
  HttpTurnSlashes(path->data());
  if (!path->empty() && path->back() == '/') *path += "index.html";
  if (HttpHasParentStep(*path)) return 404;
  HttpMapPaths(vars);
  return 0;
}
