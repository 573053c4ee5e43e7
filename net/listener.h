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
//  - a connection over the total cap or over the cap of its peer address
//    (an IPv6 peer counts with every address of its /64: one host holds a
//    whole /64, and each of its addresses would otherwise get a cap of its
//    own) is handed to the refusal thread (the service's refuse callback, which may
//    answer and drain for a moment), or closed at once when that thread's
//    queue is full: the accept thread never waits for a refused peer;
//  - any other connection is served by serve() on a thread of its own; the
//    layer counts it free when serve returns and only then closes the
//    socket, so that a peer which sees the close may connect again at once.
// Listeners that serve one service on several ports may share their counts
// (NetListenerShare): the caps then hold for all of them together.
// A limit that strikes is logged through the log callback, at most once a
// second per listener and kind, with the number refused since the last line.
//
// The accept thread blocks on the listener and on a stop descriptor, so it
// costs no wake-ups while idle and NetListenerStop is seen at once. When the
// process runs out of descriptors or memory, accept fails at once while the
// listener stays readable: the thread then pauses between tries instead of
// spinning, and logs the episode once.
// Connection threads keep the listener's state alive. NetListenerStop shuts
// down the socket of every connection being served, so that its thread ends
// its request, and waits for them (bounded; what is left is logged): after
// the stop, nothing of the service runs on for an old connection.
#pragma once

#include <functional>
#include <memory>

#include "net/socket.h"

// Counts and caps that several listeners share.
struct NetListenerCounts;
using NetListenerShare = std::shared_ptr<NetListenerCounts>;
NetListenerShare NetListenerNewShare();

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
  // Set: the caps count the connections of every listener of this share
  // (the caps above become the share's); empty: this listener's alone.
  NetListenerShare share;
};

struct NetListenerState;
using NetListener = std::shared_ptr<NetListenerState>;

// Starts accepting on the listening socket, which the listener owns from
// here on (closed by NetListenerStop, or at once when no thread starts).
// Null when the accept thread cannot be started (errno).
NetListener NetListenerStart(int socket, NetListenerConfig config);
// Stops accepting and closes the listening socket, shuts down the sockets of
// the connections being served and waits up to kNetListenerStopMs for their
// threads. Null is allowed.
constexpr int kNetListenerStopMs = 5000;
void NetListenerStop(const NetListener& listener);
// Connections of this listener being served now (refused ones not counted).
int NetListenerConnections(const NetListener& listener);
// The caps can change while the listener runs (a profile re-read); for a
// shared count they change for every listener of the share.
void NetListenerSetCaps(const NetListener& listener, int maxConnections, int maxPerPeer);
