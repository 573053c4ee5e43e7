// ssdpweb.h - the description server behind the LOCATION of the SSDP
// announcements.
//
// Owns: one IPv4 listener on a port the system chooses, on the listener
// layer (net/listener.h), capped in total (`ssdp`.`maxConnections`) and per
// peer address (`ssdp`.`maxConnectionsPerPeer`); a connection over a cap is
// closed without a byte. Serves the document folder `ssdp`.`docroot`
// (default "./htdocs/ssdp") and nothing else, no virtual folder, to local
// and private peers only: others are closed unread at the accept. The port
// is announced to anyone who searches, also while the web servers are
// off. Requests are read and answered as on the socket web server (GET
// and POST, ranges, 304, .htaccess) without host profiles, TLS and
// templates; ".exe" and ".php" files (and ".html"/".xml" standing for a
// ".php", ".cgi" for an ".exe") go to SsdpWebRunCgi with ZBP_FILENAME and
// SSDP_UUID set.
//
// SsdpWebStart takes the uuid of the announcements (the scripts' SSDP_UUID)
// and returns 1, also when no socket could be opened (the port then stays
// 0); SsdpWebStop ends the accept thread and waits for it.
//
// Callers: SsdpStart and SsdpStop. Nothing is thrown.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "net/httpreq.h"
#include "net/socket.h"

enum : int {
  // Connection threads at one time: each may idle up to the request-line
  // limit, so without a cap local peers could pile up threads without end.
  // The defaults of `ssdp`.`maxConnections` and `maxConnectionsPerPeer`
  // (missing, 0 or below: the default); one peer cannot take every place.
  SSDP_WEB_MAX_CONNECTIONS = 64,
  SSDP_WEB_MAX_CONNECTIONS_PER_PEER = 16,
};

int SsdpWebStart(const std::string& uuid);
void SsdpWebStop();
// The listening port, 0 when none.
uint16_t SsdpWebPort();

// Serves one request whose headers and body were read: the status. body
// may be null.
int SsdpWebDispatch(int socket, const NetAddress* peer, HttpRequest* req, const HttpBody* body);
// HttpErrorPage without custom pages, with SsdpWebStatusText's texts.
int SsdpWebErrorPage(int socket, SSL* tls, int status);
const char* SsdpWebStatusText(int status);
// Runs a CGI program, or with an interpreter a script, for the request:
// the status (CgiExecute's); its log lines go to the SSDP log, a failed
// run is answered with its error page.
int SsdpWebRunCgi(int socket, const NetAddress* peer, HttpVarTable* vars, const char* program,
                  const char* interpreter, const HttpBody* body);

// Test hook: the reader's limits of the next connections.
void SsdpWebSetTestLimits(const HttpReadLimits& limits);
