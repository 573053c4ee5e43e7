// httpd.h - the HTTP interface and its socket web server.
//
// Owns: the host table read from sections "http00".."http07" at every start,
// the IPv4 and IPv6 listeners with their accept threads, the connection
// threads (capped; a connection over the cap is answered 503), the shared
// TLS context of section "http", and the dispatch of a request to a static
// file, a page template (template.h), a CGI program, a PHP script (through
// the runner of cgi.h) or an error page.
//
// HttpInterfaceStart returns 1 when the interface runs (or is not wanted),
// 0 when nothing listens; HttpInterfaceStop returns 1 and waits at most 5 s
// for each accept thread. Hosts of one port share its listener and are told
// apart by the whole Host value.
//
// Callers: the server thread at start-up and end, and the commands to start
// and stop HTTP. Nothing is thrown.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "net/httpreq.h"
#include "net/socket.h"

enum : int {
  HTTP_HOST_COUNT = 8,
  // Connection threads at one time; each may idle up to the request-line
  // limit on a kept connection, so without a cap idle peers could pile up
  // threads without end.
  HTTP_MAX_CONNECTIONS = 256,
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

int HttpInterfaceStart();
int HttpInterfaceStop();
// 0 when the HTTP API library is not beside the program, 2 when it exports
// the group property call, else 1.
int HttpApiVersion();
void HttpLogListening(const HttpHost* host);

// Serves one request whose headers (and body) were read: the status.
int HttpDispatchRequest(int socket, SSL* tls, const NetAddress* peer, const HttpHost* host,
                        HttpRequest* req, const char* body, int64_t bodyLength);

// Runs a CGI program (or the PHP interpreter) for the request: the
// variables become its environment, the body its input, and its output is
// relayed. 200 after a relayed response; 408 (time-out) and 500 (not
// started, too much output) after their error page. Log lines go to
// "http.log" with the peer.
int CgiRun(int socket, SSL* tls, const NetAddress* peer, const HttpVarTable* vars,
           const char* commandLine, const char* body, int64_t bodyLength);

// Test hooks: the reader's limits and the connection cap of the next
// connections (a cap below 1 restores the default).
void HttpSetTestLimits(const HttpReadLimits& limits, int maxConnections);
// A copy of host entry n of the running table; 0 when the interface is off.
int HttpGetHost(int n, HttpHost* out);
