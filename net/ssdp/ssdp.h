// ssdp.h - the server's announcements on the local network (SSDP) and the
// client side that finds other such servers.
//
// Owns: the roles (1 server: announce as "upnp:rootdevice" with the
// headers X-DM-ROLE and X-DM-STATE, answer searches; 2 client: search and
// keep a table of the servers seen), this server's uuid (profile
// `ssdp`.`uuid`, made once), the state sent as X-DM-STATE, the snapshot of
// the local IPv4 addresses with their netmasks (plus 127.0.0.1/8) taken at
// the start, the receive threads (one on the multicast port 1900, in the
// client role one more per local address) and the peer table.
//
// SsdpStart returns 1 (0 when `ssdp`.`disable` is "yes": then no socket is
// opened), also when a socket could not be opened; SsdpStop sends byebye in
// the server role and waits for the module's threads. The peer table is
// bounded (SSDP_MAX_PEERS): a local sender that invents USNs cannot grow it
// without end. Lines of "ssdp.log" go through SsdpLog (ssdplog.h).
//
// Callers: the server thread (start and stop, role 1), the dialog manager
// (SsdpSetState) and client programs. The description server (ssdpweb.h)
// is started with the uuid and calls nothing here.
// Nothing is thrown.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "net/ssdp/ssdplog.h"

enum : int {
  SSDP_ROLE_SERVER = 1,
  SSDP_ROLE_CLIENT = 2,
  SSDP_PORT = 1900,
  SSDP_DATAGRAM_SIZE = 8192,
  SSDP_MAX_AGE = 1800,           // s between announcements, and their max-age
  SSDP_CHECK_INTERVAL = 360,     // s between the client's expiry checks
  SSDP_PEER_LIFETIME = 2160,     // s a peer lives without news
  SSDP_JUMP = 3,                 // s a round may move the clock before the timers pause
  SSDP_PAUSE_SERVER = 60,        // rounds
  SSDP_PAUSE_CLIENT = 90,
  SSDP_MAX_PEERS = 256,
};

// Change flags given to the callback.
enum : int {
  SSDP_CHANGE_ADDED = 1,
  SSDP_CHANGE_REMOVED = 2,
  SSDP_CHANGE_UPDATED = 4,
  SSDP_CHANGE_STATE = 8,
};

typedef void (*SsdpChangeCallback)(int flags);

// The first 24 bytes of a peer record: what SsdpGetPeers copies.
struct SsdpPeerInfo {
  int32_t family;       // as NetAddress
  uint8_t address[12];  // NetAddress bytes 0-11 (IPv4 in 0-3)
  uint16_t port;
  uint8_t reserved[6];
};
static_assert(sizeof(SsdpPeerInfo) == 24);

struct SsdpPeer {
  SsdpPeerInfo info;
  int64_t lastSeen;  // seconds since 1970
  uint32_t state;    // the peer's X-DM-STATE
};

int SsdpStart(int roles, SsdpChangeCallback callback);
int SsdpSetState(uint32_t state);
int SsdpStop();
// Peers copied into out (null: how many would be); serversOnly: only those
// whose state has bit 0 set.
int SsdpGetPeers(SsdpPeerInfo* out, int capacity, int serversOnly);
// 1 with the first local IPv4 entry of the start's table in the same
// subnet as address (by that entry's netmask) in *out, or address itself
// for 127.0.0.1; else 0.
int SsdpLocalAddressFor(NetAddress* out, const NetAddress* address);
// The same over a given table (netmasks in bytes 4-7 of each entry).
int SsdpLocalAddressIn(const NetAddress* table, int count, NetAddress* out,
                       const NetAddress* address);
// The uuid of the announcements ("" before the first server-role start).
std::string SsdpUuid();

// --- packets and lines -----------------------------------------------------

// Appends text and CR LF at buf when both fit into size bytes (with room
// for a terminating zero): the bytes written, else 0 and nothing written.
size_t SsdpAppendLine(char* buf, size_t size, const char* text);
// One line (without its end: CR LF, LF or a lone CR; the rest when there
// is none) into out: the bytes consumed.
size_t SsdpReadLine(std::string* out, const char* data, size_t length);
void SsdpTrim(std::string* text);
void SsdpTrimLeft(std::string* text);
void SsdpTrimRight(std::string* text);
void SsdpSplit(std::vector<std::string>* out, const std::string& text, char separator);
void SsdpLowerInPlace(std::string* text);
std::string SsdpLowerCopy(const std::string& text);
// Bounded copy (cut to max - 1 characters): the length copied.
size_t SsdpCopyText(char* dst, size_t max, const char* text);

// --- messages ---------------------------------------------------------------

enum : int {
  SSDP_H_LOCATION, SSDP_H_SERVER, SSDP_H_HOST, SSDP_H_CACHE_CONTROL, SSDP_H_EXT, SSDP_H_ST,
  SSDP_H_NT, SSDP_H_NTS, SSDP_H_USN, SSDP_H_DATE, SSDP_H_MAN, SSDP_H_MX, SSDP_H_OPT,
  SSDP_H_ROLE, SSDP_H_STATE, SSDP_H_COUNT
};

struct SsdpMessage {
  int kind = 0;  // 1 request, 2 response
  std::string method, target;  // request: method in lower case
  unsigned status = 0;         // response
  std::string reason;
  std::vector<std::pair<int, std::string>> headers;  // in their order
  NetAddress from{};
  uint16_t port = 0;
};

// 1 when the datagram is a request or response (start line of at least
// three words, a response's status a decimal number other than 0), else 0.
int SsdpMessageParse(SsdpMessage* msg, const char* data, size_t length);
// The first header of the id, "" when none.
const std::string& SsdpMessageHeader(const SsdpMessage* msg, int id);
size_t SsdpMessageCopyHeader(const SsdpMessage* msg, int id, char* dst, size_t max);
// The value as an unsigned decimal (0 when none or not a number).
uint32_t SsdpMessageHeaderNumber(const SsdpMessage* msg, int id);
// The (id, value) pair, null when none.
const std::pair<int, std::string>* SsdpMessageGetHeader(const SsdpMessage* msg, int id);

// The datagrams, into buf (SSDP_DATAGRAM_SIZE): their length. `local` is
// the sending socket's address (NOTIFY) or the searcher's (response): the
// LOCATION line names the local address for it and is left out when none.
size_t SsdpFormatNotify(char* buf, size_t size, const NetAddress* local, int alive);
size_t SsdpFormatSearchResponse(char* buf, size_t size, const NetAddress* searcher);
size_t SsdpFormatSearch(char* buf, size_t size);

// --- the parts of a receive round that depend on the time --------------------

// Per receive thread. Time in seconds since 1970, given by the caller.
struct SsdpTimers {
  int64_t previous = 0;  // the previous round's time, 0 none
  int pause = 0;         // rounds left without timers
  int64_t lastCheck = 0;
};
enum : int { SSDP_DUE_ANNOUNCE = 1, SSDP_DUE_EXPIRY = 2 };
// Steps 1 to 4 of a round without their actions: what is due now.
int SsdpTimersRound(SsdpTimers* timers, int roles, int64_t now, int64_t lastAnnounce);

// The peer table (under the module's lock). `how` names the message in the
// log ("notify", "search"). Each returns the change flags.
int SsdpPeerSeen(const char* usn, const NetAddress* from, uint16_t port, uint32_t state,
                 int64_t now, const char* how);
int SsdpPeerGone(const char* usn, const NetAddress* from);
int SsdpPeersExpire(int64_t now);
