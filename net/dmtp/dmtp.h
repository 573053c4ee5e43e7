// dmtp.h - the DMTP job service over TCP (plain and TLS, IPv4 and IPv6).
//
// Owns: the listeners of section "dmtp" (through net/listener.h: keys
// maxConnections and maxConnectionsPerPeer cap each listening socket, a
// foreign peer is closed unread unless acceptAll is set), one thread per
// connection (closed after three line time-outs in a row; key lineTimeout
// sets that wait in seconds; a request head that is not complete within
// headTimeout seconds, default 20, or has more than DMTP_HEADER_LINES_MAX
// header lines closes it), the request ids 0x10000-0x1FFFF, the dialog
// manager's callback (registered here, called under the callback lock), the
// job records it fills from requests and their hand-over to dialogs, and
// "dmtp.log". The client table lives in dmtp_clients.h.
//
// A job record passes to a dialog with call event 16. The dialog manager
// calls DmtpJobReleased when that dialog is released; a record whose
// connection has answered by then is freed there, with its content and
// response body, else it goes back to its connection (which then frees
// it). A keep-alive connection therefore never reuses a record a dialog
// may still write into. Records of internal requests belong to the dialog
// manager once routed, and are freed the same way.
//
// Results: 1/0 for start and stop, DMTP status codes elsewhere. Nothing is
// thrown. Callers: the dialog manager (start and stop with dialog handling,
// slot 53, release), dialog modules through slot 53.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "net/dmtp_request.h"
#include "platform/httpapi/httpapi.h"

struct HttpSysServer;

typedef int (*DmtpCallbackFn)(int id, int event, int argument, int length, const void* data);

enum : int {
  DMTP_DEFAULT_PORT = 7667,
  DMTP_DEFAULT_SSLPORT = 7668,
  DMTP_METHOD_MAX = 15,
  DMTP_TARGET_MAX = 259,
  DMTP_VERSION_MAX = 15,
  // A line of this many bytes without its end is refused.
  DMTP_LINE_MAX = 259,
  // Header lines of one request; one more closes the connection.
  DMTP_HEADER_LINES_MAX = 100,
  // Content above this is refused before anything is allocated.
  DMTP_CONTENT_MAX = 64 << 20,
  // Content above this is kept in an unlinked temporary file.
  DMTP_MEMORY_CONTENT = 1 << 20,
  // Caps of a listening socket unless [dmtp] maxConnections and
  // maxConnectionsPerPeer set others.
  DMTP_MAX_CONNECTIONS = 256,
  DMTP_MAX_CONNECTIONS_PER_PEER = 16,
  DMTP_FIRST_REQUEST_ID = 0x10000,
  DMTP_LAST_REQUEST_ID = 0x1FFFF,
};

int DmtpStart();
int DmtpStop();
int DmtpRunning();
// 1, or 0 for a pointer that lies in no loaded object; null unregisters.
int DmtpSetInfoCallback(DmtpCallbackFn callback);
// The callback's answer, -1 when the callback lock could not be had within
// 30 s, 0 without a callback.
int DmtpInfoCallback(int id, int event, int argument, int length, const void* data);
// Routes a module's job to the module of that file name: 0 routed (the
// dialog manager owns the record now), else 200, 503 or 601 with the
// record freed. The record and its content come from the server's heap.
int DmtpInternalRequest(const char* source, const char* module, DmtpRequest* request);
int DmtpNewRequestId();
void DmtpLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends the final answer of the record's status with its response body;
// returns the status.
int DmtpSendResponse(int socket, SSL* tls, const DmtpRequest* request);
// The dialog that held the record was released.
void DmtpJobReleased(DmtpRequest* request);

// The request reader. The caller zeroes the record and sets the peer
// fields. Returns 0 with method, target and content read (free it with
// DmtpFreeContent); -1 the peer
// closed or the socket failed; -4 no complete line within its limit (the
// partial request is dropped; the service closes the connection after the
// third in a row); -5 the head ran past headMs from its request line or past
// DMTP_HEADER_LINES_MAX header lines (logged; the service closes the
// connection); 400 a refused request
// (already logged with peerText in front).
struct DmtpReadLimits {
  int firstLineMs = 100000;
  int lineMs = 10000;
  int contentMs = 10000;
  // The header lines after the request line, all together: a peer that
  // sends a line now and then would otherwise keep its place for ever.
  int headMs = 20000;
};
struct DmtpRequestLine {
  char method[DMTP_METHOD_MAX + 1];
  char target[DMTP_TARGET_MAX + 1];
};
int DmtpReadRequest(int socket, SSL* tls, const char* peerText, DmtpRequest* request, DmtpRequestLine* line,
                    const DmtpReadLimits& limits);
// Frees the content DmtpReadRequest read: up to DMTP_MEMORY_CONTENT bytes
// from the heap, more a read-only mapping of an unlinked temporary file.
void DmtpFreeContent(DmtpRequest* request);
// The version of a request line's version token.
uint32_t DmtpParseVersion(const char* token);

// Test hooks: the length of the watcher's second and the retry pauses
// (beatMs), the reader's limits and the TLS handshake limit of the next
// connections; null restores the defaults.
struct DmtpTestTimes {
  int beatMs = 1000;
  DmtpReadLimits read;
  int handshakeMs = 10000;
};
void DmtpSetTestTimes(const DmtpTestTimes* times);
// Connection threads still running.
int DmtpSessionCount();

// DMTP/2.0 over the HTTP server API (DmtpStart runs it when the API
// library is beside the program): the server object, a URL
// "http[s]://host-or-*:port/", the request thread, the stop; answers carry
// the status, "X-DM-Options: 2047", "X-DM-Version: 32" and the module's
// body. 1/0 or null.
HttpSysServer* DmtpHttpSysStart();
int DmtpHttpSysAddUrl(HttpSysServer* server, const char* host, int port, int tls);
int DmtpHttpSysRun(HttpSysServer* server);
int DmtpHttpSysStop(HttpSysServer* server);
int DmtpHttpSysSendResponse(HttpSysServer* server, HTTP_ID requestId, int status, const DmtpResponseBody* body);
// The request's peer into the record: ip for IPv4, clientAddress for both.
void DmtpHttpSysSetClientAddress(DmtpRequest* request, const HTTP_REQUEST* req);
