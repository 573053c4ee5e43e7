// listener.h - the one accept loop of the server's TCP services.
//
// Owns: a listening socket, the thread that accepts on it, the counts of
// open connections in total and per peer address, and one refusal thread
// per listener. Used by the socket web server, the SSDP description server,
// DMTP over TCP and the SMTP server.
//
// What it does with a new connection, in this order:
//  - a peer outside the local and private ranges is closed unread when the
//    service says that nothing on this port admits foreign peers
//    (admitsForeign returns false; asked at every accept, so a profile
//    change counts at once);
//  - a connection over the total cap or over the cap of its peer address is
//    handed to the refusal thread (the service's refuse callback, which may
//    answer and drain for a moment), or closed at once when that thread's
//    queue is full: the accept thread never waits for a refused peer;
//  - any other connection is served by serve() on a thread of its own; the
//    layer closes the socket when serve returns and counts it free.
// A limit that strikes is logged through the log callback, at most once a
// second per listener and kind, with the number refused since the last line.
//
// The accept thread blocks on the listener and on a stop descriptor, so it
// costs no wake-ups while idle and NetListenerStop is seen at once.
// Connection threads keep the listener's state alive; NetListenerStop does
// not wait for them (NetListenerConnections tells how many still run).
#pragma once

#include <functional>
#include <memory>

#include "net/socket.h"

struct NetListenerConfig {
  const char* name = "";  // for the log lines ("http", "dmtp", ...)
  int maxConnections = 0;  // in total; 0 or below: no cap
  int maxPerPeer = 0;      // per peer address; 0 or below: no cap
  int nice = 0;            // priority of the accept thread (setpriority)
  std::function<bool()> admitsForeign;  // empty: foreign peers are served
  std::function<void(int socket, const NetAddress& peer)> serve;
  // Empty: a refused connection is closed at once.
  std::function<void(int socket, const NetAddress& peer)> refuse;
  std::function<void(const char* line)> log;  // empty: not logged
};

struct NetListenerState;
using NetListener = std::shared_ptr<NetListenerState>;

// Starts accepting on the listening socket, which the listener owns from
// here on (closed by NetListenerStop, or at once when no thread starts).
// Null when the accept thread cannot be started (errno).
NetListener NetListenerStart(int socket, NetListenerConfig config);
// Stops accepting and closes the listening socket; waits for the accept
// thread, not for the connections. Null is allowed.
void NetListenerStop(const NetListener& listener);
// Connections being served now (refused ones not counted).
int NetListenerConnections(const NetListener& listener);
// The caps can change while the listener runs (a profile re-read).
void NetListenerSetCaps(const NetListener& listener, int maxConnections, int maxPerPeer);
