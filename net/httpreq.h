// httpreq.h - what the socket web server knows of one request: reading it,
// its variable table, host choice, dates, ranges, status texts and error
// pages.
//
// Owns: HttpVarTable (the request variables that the dispatch, the CGI
// runner and the template engine read), the reader of a request's line and
// header lines and of its body, the host choice among the profiles of one
// port, the RFC 1123 dates, the byte-range rules and HttpErrorPage.
//
// HttpReadRequest returns 0 when the request's headers are read and it may
// be served, -1 when the connection is to end without a response, else the
// status to answer with HttpErrorPage. The body is read apart
// (HttpReadBody), only after the host is chosen and the peer accepted, so a
// peer that reaches the port cannot make the server allocate what it claims.
//
// Callers: the connection thread of the web server, the dispatch, the CGI
// runner and the template engine. Nothing is thrown.
#pragma once

#include <openssl/ssl.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "net/socket.h"

enum : int {
  HTTP_LINE_SIZE = 4096,   // a request or header line with its CR LF
  HTTP_METHOD_MAX = 15,
  HTTP_URL_MAX = 1023,
  HTTP_HOST_MAX = 255,
  HTTP_CHARSET_MAX = 31,
  // The whole head (request line and header lines, on a kept connection
  // the wait for the next request line too): a peer that trickles its
  // lines must not hold a connection place for longer.
  HTTP_HEAD_MS = 20000,
  HTTP_MAX_HEADER_LINES = 100,  // after the request line
  HTTP_BODY_MS = 100000,
};
// The largest body taken; the HTTP Server API side takes no more either.
// Larger bodies are answered 413 without being read.
constexpr int64_t HTTP_BODY_MAX = int64_t{128} << 20;
// Bodies up to this size are held in memory, larger ones in an unlinked
// file of the private temporary folder: many peers sending large bodies at
// once must not grow the server by the sum of them.
constexpr int64_t HTTP_MEMORY_BODY = int64_t{1} << 20;

// Request variables. Names compare without regard to case and occur once;
// the table owns every text. lengths[i] is 0 for a text value, else the
// byte count of a binary value.
struct HttpVarTable {
  uint32_t count;
  char** names;
  char** values;
  int32_t* lengths;
};

void TplVarsInit(HttpVarTable* table);
void TplVarsFree(HttpVarTable* table);
// length 0 copies value as text, else length bytes; a null value stores
// null. 1, or 0 when memory ran out.
int TplVarsSet(HttpVarTable* table, const char* name, const char* value, int32_t length);
int TplVarsSetInt(HttpVarTable* table, const char* name, int64_t n);
// The text value, "" for null; null for a binary value or an unknown name.
const char* TplVarsLookup(const HttpVarTable* table, const char* name);
// The value ("" for null) and its length, null for an unknown name.
const char* TplVarsGet(const HttpVarTable* table, const char* name, int32_t* length);
void TplVarsMerge(HttpVarTable* table, const HttpVarTable* other);
void TplVarsDump(const HttpVarTable* table);

// 1 when the server itself sets a variable of this name (request line,
// header, server and CGI variables), compared without regard to case.
int HttpIsServerVariable(const char* name);
// Splits a query at "&", ";", CR and LF into URL-decoded, trimmed name and
// value pairs ("" for a name alone) and sets them into the table. A name
// the server sets itself is passed over: a parameter must not replace what
// the request carried or what CGI programs and templates rely on.
void HttpParseQuery(HttpVarTable* table, const char* text);

struct HttpRequest {
  char method[HTTP_METHOD_MAX + 1];
  char url[HTTP_URL_MAX + 1];
  char host[HTTP_HOST_MAX + 1];
  int64_t contentLength;
  int64_t rangeFirst, rangeLast;  // -1 unset
  int close;
  uint64_t ifModifiedSince;  // FILETIME, 0 none
  HttpVarTable vars;
};

// Limits of the reader (times in ms); the profile sets the head's, tests
// shorten them.
struct HttpReadLimits {
  int headMs = HTTP_HEAD_MS;
  int maxHeaderLines = HTTP_MAX_HEADER_LINES;
  int bodyMs = HTTP_BODY_MS;
};
// The head's limits of section "http" (keys "headTimeout" in seconds and
// "maxHeaderLines"), the defaults where a key is missing or not positive.
HttpReadLimits HttpProfileLimits();

// A request's body: in memory (zero-terminated) up to HTTP_MEMORY_BODY,
// else in an unlinked temporary file (fd, positioned anywhere; read it with
// pread or seek first). Empty: no memory, fd -1, length 0.
struct HttpBody {
  char* memory = nullptr;
  int fd = -1;
  int64_t length = 0;
};
void HttpBodyFree(HttpBody* body);

// Resets *req (its table must be empty or already freed), then reads the
// request line and the header lines within limits.headMs in all: 408 when
// they did not come in time, 400 for more than limits.maxHeaderLines header
// lines (nothing more is read), 501 for a request with Transfer-Encoding
// and 400 for Content-Length headers that differ (whose bodies cannot be
// told apart from the next request). `later`: a request after the first on
// a kept connection, whose missing request line ends the connection
// silently. `debug`: every line goes to the server log.
int HttpReadRequest(int socket, SSL* tls, HttpRequest* req, int later, int debug,
                    const HttpReadLimits& limits);
void HttpRequestFree(HttpRequest* req);

// Reads the request's body (contentLength bytes) into *body, which the
// caller frees with HttpBodyFree: 0 (*body empty without a body), 413 for a
// body above HTTP_BODY_MAX (nothing read), 408 when it did not come, 500
// when no temporary file could take it.
int HttpReadBody(int socket, SSL* tls, const HttpRequest* req, HttpBody* body, int timeoutMs);
// The same for a body of `length` bytes announced some other way.
int HttpReadBodyOf(int socket, SSL* tls, int64_t length, HttpBody* body, int timeoutMs);

// One host profile's fields that the host choice needs.
struct HttpHostKey {
  int port;
  const char* name;  // "" any host of the port
};
// The first host of the port whose name equals the whole Host value
// (without regard to case), else the port's first unnamed host, else -1.
int HttpChooseHost(const HttpHostKey* hosts, int count, int port, const char* host);

// Resolves a requested range against the file size into *first / *last:
// 1 when a range applies, 0 when the whole file is sent (no range, or an
// empty file).
int HttpResolveRange(int64_t first, int64_t last, int64_t size, int64_t* outFirst,
                     int64_t* outLast);

// Dates: FILETIME values (100 ns since 1601, UTC) in whole seconds.
uint64_t HttpUnixToFileTime(int64_t seconds);
// An RFC 1123 date, else 0 (RFC 850 and asctime forms give 0).
uint64_t HttpParseDate(const char* text);
char* HttpFormatNow(char* buf, size_t size);
char* HttpFormatFileTime(uint64_t fileTime, char* buf, size_t size);

const char* HttpStatusText(int status);

// Sends a complete error response and returns status. With a docroot, the
// page "<docroot><status>.html" is sent when it is a regular file.
int HttpErrorPage(int socket, SSL* tls, const char* docroot, int status);
// The same with another table of status texts (a server that knows fewer).
int HttpErrorPageWith(int socket, SSL* tls, const char* docroot, int status,
                      const char* (*statusText)(int));

// Appends "[dd.mm.yyyy hh:mm:ss] peer\tmessage" to "http.log" in the log
// folder; control bytes of the message become blanks, as in the server log,
// so that peer text cannot forge a line.
void HttpLog(const NetAddress* peer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same line format into another file of the log folder.
void HttpLogTo(const char* fileName, const NetAddress* peer, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
