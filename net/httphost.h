// httphost.h - what both web servers (the socket server of httpd.h and the
// HTTP API server of httpsys.h) share: the host record of a section
// "http00".."http07" and the way a request's URL becomes a file.
//
// The host table itself is read and kept by httpd.cpp; the API server gets
// a copy at its start. Nothing here keeps state but the machine's name,
// looked up once. Nothing is thrown.
#pragma once

#include <cstdint>
#include <string>

#include "common/sysdefs.h"
#include "net/httpreq.h"
#include "net/socket.h"

enum : int {
  HTTP_HOST_COUNT = 8,
  // Connection threads of one listener at one time; each may idle up to
  // the head's time limit on a kept connection, so without a cap idle peers
  // could pile up threads without end.
  HTTP_MAX_CONNECTIONS = 256,
  // Connections of one peer address at one time (profile key
  // "maxConnectionsPerPeer" of section "http"): one peer must not take
  // every place of the port.
  HTTP_MAX_PER_PEER = 16,
};

struct HttpHost {
  char docroot[ZUVA_MAX_PATH];  // with "/" at its end
  char host[128];
  int32_t port;
  int32_t serverType;
  int32_t adProfile;
  int32_t usessl;
  int32_t acceptAll;
  int32_t requLogin;
  char dsn[128], dsnuser[128], dsnpass[128];
  int32_t odbc;  // connection of the host's templates, -1 none
  int32_t listening;
};

// 1 when the .htaccess file's RewriteMatch replaced the URL.
int HttpRewriteUrl(HttpRequest* req, const char* htaccess);
// True for a path whose file name is ".htaccess" (in any case): a folder's
// rules are never sent, they are answered as a missing file.
bool HttpIsHtaccessPath(const std::string& path);
// Where a resolved path lies. A spool folder holds what callers and peers
// wrote (recordings, faxes, mails): its files are only ever sent as they
// are. The cgi-bin folder holds programs: they run, never download.
enum HttpFolder { HTTP_FOLDER_DOCROOT, HTTP_FOLDER_SPOOL, HTTP_FOLDER_CGI_BIN };
// Cuts the URL at "#", sets QUERY_STRING (virtual folders resolved; with
// parseQuery its parameters too) and REMOTE_ADDR, and makes the file path:
// a virtual folder's (unless virtualFolders is 0), else docroot + URL,
// "index.html" for a folder, and virtual folder values among the variables
// mapped; *folder (when given) tells which. 0, or 404 for a URL or path with
// a ".." segment.
int HttpResolvePath(HttpRequest* req, const NetAddress* peer, const char* docroot,
                    int parseQuery, std::string* path, int virtualFolders = 1,
                    HttpFolder* folder = nullptr);
// The file name's extension with its dot, "" for none.
const char* HttpFileExtension(const char* path);
bool HttpFileExists(const std::string& path);
// An existing regular file (not a folder or device).
bool HttpIsRegularFile(const std::string& path);
// Backslashes of paths written on Windows become slashes, in place.
void HttpTurnSlashes(char* text);
bool HttpHasParentStep(const std::string& path);
// Text variables that begin with a virtual folder get its folder's path.
void HttpMapPaths(HttpVarTable* vars);
// The program a ".exe" path names: the file, else the executable file
// without the extension; false when neither exists.
bool HttpFindProgram(std::string* path);
// The machine's fully qualified name (SERVER_NAME of unnamed hosts).
const char* HttpServerFqdn();
