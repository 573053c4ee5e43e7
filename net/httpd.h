// httpd.h - the HTTP interface and its socket web server.
//
// Owns: the host table read from sections "http00".."http07" at every start,
// the IPv4 and IPv6 listeners (the listener layer of listener.h: capped in
// total and per peer address, a connection over a cap is answered 503 off
// the accept thread; foreign peers are closed unread on a port where no
// host has acceptAll), the shared TLS context of section "http", and the
// dispatch of a request to a static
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
#include <functional>
#include <string>

#include "net/httphost.h"
#include "net/httpreq.h"
#include "net/socket.h"

int HttpInterfaceStart();
int HttpInterfaceStop();
// 0 when the HTTP API library is not beside the program, 2 when it exports
// the group property call, else 1.
int HttpApiVersion();
// Test hook: with hidden set the library counts as not beside the program.
void HttpSetApiLibraryHidden(int hidden);
void HttpLogListening(const HttpHost* host);

// Serves one request whose headers (and body) were read: the status.
// body may be null.
int HttpDispatchRequest(int socket, SSL* tls, const NetAddress* peer, const HttpHost* host,
                        HttpRequest* req, const HttpBody* body);

// Runs a CGI program (or the PHP interpreter) for the request: the
// variables become its environment, the body its input, and its output is
// relayed. 200 after a relayed response; 408 (time-out) and 500 (not
// started, too much output) after their error page. Log lines go to
// "http.log" with the peer.
int CgiRun(int socket, SSL* tls, const NetAddress* peer, const HttpVarTable* vars,
           const char* commandLine, const HttpBody* body);

// Test hooks: the reader's limits (in place of the profile's from here on)
// and the cap of connections per listener, for the running listeners too
// (a cap below 1 restores the default).
void HttpSetTestLimits(const HttpReadLimits& limits, int maxConnections);
// A copy of host entry n of the running table; 0 when the interface is off.
int HttpGetHost(int n, HttpHost* out);

// --- the parts the SSDP description server shares -------------------------

// The request loop of one accepted connection (a TLS session or null):
// each request's headers are read, `admit` may refuse it with a status
// before its body is read, `resolve` (when set) may answer it itself and
// return that status (0: it will be served), so that the body of a request
// that is not served is never read, `dispatch` answers it; read errors and refusals
// are answered with an error page of `statusText`'s texts, every answered
// request goes to `log`, and the connection is kept after 200, 206 and 304
// unless the client asked to close. A later request that does not come
// ends the connection silently.
struct HttpConnectionHooks {
  std::function<int(HttpRequest*)> admit;
  std::function<int(HttpRequest*)> resolve;
  std::function<int(HttpRequest*, const HttpBody& body)> dispatch;
  std::function<void(int status, const HttpRequest*)> log;
  const char* (*statusText)(int) = HttpStatusText;
};
void HttpServeRequests(int socket, SSL* tls, int debug, const HttpReadLimits& limits,
                       const HttpConnectionHooks& hooks);

// The static response of a regular file: 200 or 206 with the resolved
// range, 304 when not modified since, 404 (without custom pages) for
// anything but a regular file; the charset from the .htaccess file, else
// UTF-8. Returns the status.
int HttpSendStaticFile(int socket, SSL* tls, const HttpRequest* req, const std::string& path,
                       const char* htaccess);

// Temporary firewall exceptions for a TCP port of the web server: 1 when
// one was made (not when the port was open already or the firewall is
// off) or removed; failures are logged when asked.
int HttpOpenFirewallPort(int port, int logFailures);
int HttpCloseFirewallPort(int port, int logFailures);
