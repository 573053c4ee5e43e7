// httpsys.h - the web server of the HTTP server API: hosts with serverType
// 1 served through libzuvahttpapi.so (platform/httpapi/httpapi.h), bound by
// name at run time once per process.
//
// Owns: the binding of the library's functions, the server object (session,
// URL group with the Negotiate and NTLM schemes, one request queue and one
// request thread), the answers of that thread (static files, PHP scripts
// and CGI programs through the runner of cgi.h, error documents) and its
// lines in "http.log".
//
// The request thread serves one request at a time, except a request whose
// login waits its turn under the login guard (common/loginguard.h): it is
// served aside, on a thread of its own, so that one address's delayed
// guesses hold up no other address. HttpSysStop makes waiting logins give
// up, closes the URL group, the queue (which ends the thread's pending
// receive) and the session, then waits for the request thread and every
// thread serving aside, and frees the object.
//
// Callers: HttpInterfaceStart / HttpInterfaceStop (httpd.cpp) and the DMTP
// service (its DMTP/2.0 side). Nothing is thrown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "net/httphost.h"
#include "platform/httpapi/httpapi.h"

// What every request of one host shares, found when the request thread
// starts instead of for each request (the data folder is made on the way).
struct HttpSysHostValues {
  std::string htaccess;    // the docroot's .htaccess
  std::string serverName;  // SERVER_NAME
  std::string installDir;  // INSTALL_DIR, with a trailing slash
  std::string dataDir;     // DATA_DIR, with a trailing slash
};

struct HttpSysServer {
  int32_t running;
  int32_t requestLoopActive;
  HTTP_ID serverSession;
  HTTP_ID urlGroup;
  HTTP_QUEUE requestQueue;
  uint32_t authSchemes;
  SysThreadHandle requestThread;
  // the host table the request thread serves (URL context = host number)
  HttpHost hosts[HTTP_HOST_COUNT];
  HttpSysHostValues values[HTTP_HOST_COUNT];  // set by HttpSysStartRequestThread
  // set first by HttpSysStop: logins waiting their turn give up
  std::atomic<int> stopping;
  // the threads of requests served aside, ended ones reaped at the next
  std::mutex asideLock;
  std::vector<SysThreadHandle> asides;
};

// The library's functions, bound by HttpSysLoad.
struct HttpSysApi {
  decltype(&HttpInitialize) Initialize;
  decltype(&HttpTerminate) Terminate;
  decltype(&HttpSetServiceConfiguration) SetServiceConfiguration;
  decltype(&HttpDeleteServiceConfiguration) DeleteServiceConfiguration;
  decltype(&HttpReceiveHttpRequest) ReceiveHttpRequest;
  decltype(&HttpReceiveRequestEntityBody) ReceiveRequestEntityBody;
  decltype(&HttpSendHttpResponse) SendHttpResponse;
  decltype(&HttpSetUrlGroupProperty) SetUrlGroupProperty;
  decltype(&HttpCreateUrlGroup) CreateUrlGroup;
  decltype(&HttpCloseUrlGroup) CloseUrlGroup;
  decltype(&HttpAddUrlToUrlGroup) AddUrlToUrlGroup;
  decltype(&HttpCreateRequestQueue) CreateRequestQueue;
  decltype(&HttpCloseRequestQueue) CloseRequestQueue;
  decltype(&HttpCreateServerSession) CreateServerSession;
  decltype(&HttpCloseServerSession) CloseServerSession;
};
// The bound functions; null before a successful HttpSysLoad.
const HttpSysApi* HttpSysFunctions();

// Binds the functions (first call only) and initialises the API for server
// use: 1, or 0 after the log line.
int HttpSysLoad();
// The web server's object, null after a failure. Section "http" gives every
// port of the API its TLS keys, its caps ("maxConnections", default
// HTTP_MAX_CONNECTIONS, and "maxConnectionsPerPeer") and the time an idle
// connection is kept ("headTimeout"); a cap that strikes is logged. Its URL
// group takes Windows logins with the keys of "keytab" (default: the
// system keytab) for HTTP/<host name>.
HttpSysServer* HttpSysStart();
// The URL of a host; a peer outside the local ranges is refused at the end
// of its head, its body unread, unless acceptAll.
int HttpSysAddUrl(HttpSysServer* server, const char* hostName, int port, int usessl, int hostNumber, int acceptAll);
int HttpSysStartRequestThread(HttpSysServer* server);
// Serves the request that fills *buffer (as HttpReceiveHttpRequest left
// it) with serve(server, request) on a thread of its own, and gives the
// caller a fresh buffer of the same size. 0 when no thread could be
// started: the buffer is left as it was, for the caller to serve it.
int HttpSysServeAside(HttpSysServer* server, std::vector<char>* buffer,
                      void (*serve)(HttpSysServer* server, const HTTP_REQUEST* request));
int HttpSysStop(HttpSysServer* server);
unsigned HttpSysRequestThread(void* server);

// A response without body; 401 carries one challenge per scheme of the
// server. 1 when sent.
int HttpSysSendResponse(HttpSysServer* server, const HTTP_REQUEST* req, int status);
// 1 when the .htaccess file has an "ErrorDocument <status> <url>" line.
int HttpErrorDocument(const char* htaccess, int status, char* url, size_t size);
// One line in "http.log": the request (peer, status, verb, URL without its
// query) when given with a status, then the message when given.
void HttpSysLog(const HTTP_REQUEST* req, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Runs a CGI program (or the PHP interpreter) for the request with its
// body and answers with its output: the status.
int HttpSysRunCgi(HttpSysServer* server, const HTTP_REQUEST* req, const HttpVarTable* vars,
                  const char* program);

// A request's Windows login: the status of the layer's entry (-1 when the
// request has none, else HttpAuthStatus*) and, on success, the account:
// its name, its domain (the domain's short name where the directory mirror
// holds the account, else the Kerberos realm or the NTLM domain) and its
// SID from the mirror ("" for an account the mirror does not hold).
struct HttpSysLogin {
  int status = -1;
  std::string name, domain, sid;
};
// The one place where the server takes the outcome of a login of the API
// (the web server's hosts and DMTP/2.0 alike). A request that carried a
// login (success or failure) takes it under the login guard keyed by its
// peer: it waits its turn (from the third failure on after the delay), and
// a failure is counted. Call it once per request. Once the server stops,
// a waiting login ends as a failure, not counted.
HttpSysLogin HttpSysRequestLogin(const HTTP_REQUEST* req, HttpSysServer* server);
// True when the request carried a login, so HttpSysRequestLogin may wait.
bool HttpSysCarriesLogin(const HTTP_REQUEST* req);
// The mirrored account of a client principal ("user@REALM" or
// "DOMAIN\user"): true with its SID and the domain's short name when a
// directory profile holds a user of that account name in that domain.
bool HttpSysMirroredAccount(const std::string& name, const std::string& domain, std::string* sid,
                            std::string* shortDomain);

// One "WWW-Authenticate" header per scheme of the mask, in the order
// Negotiate, NTLM, Digest, Basic.
void HttpSysAddChallenges(uint32_t schemes, std::vector<HTTP_UNKNOWN_HEADER>* headers);

// Small helpers.
void HttpSysSetString(HTTP_KNOWN_HEADER* header, const char* text);
// The status and its reason text.
void HttpSysSetStatus(HTTP_RESPONSE* response, int status);
size_t HttpSysCopyString(const char* text, uint16_t length, char* buf, size_t size);
void HttpSysCopyHeaderPair(const HTTP_UNKNOWN_HEADER* header, char* name, size_t nameSize,
                           char* value, size_t valueSize);
// Response header ids 0-29, then request header ids 20-40; else 999.
int HttpSysHeaderIndex(const char* name);
const char* HttpSysVerbName(int verb);
const char* HttpSysRemoteAddressText(char* buf, size_t size, const HTTP_REQUEST* req);
int HttpSysIsLocalRemote(const HTTP_REQUEST* req);
// The request's peer as a socket-layer address (family 0 for others).
NetAddress HttpSysRemoteAddress(const HTTP_REQUEST* req);
