// socket.h - the socket layer under every network service of the server.
//
// Owns: the TCP, UDP and TLS helpers on BSD sockets and OpenSSL, the
// process-wide table of this machine's own addresses (refreshed by a watcher
// thread on an rtnetlink socket), the address texts and the local-range
// test, and the TLS contexts built from section "http" of the profile.
//
// Conventions: a socket is a descriptor, -1 none; a TLS session is an SSL*
// or null, and every stream helper uses TLS when it is given. Every socket
// made here is non-blocking and close-on-exec. A failing call leaves its
// error code in errno (resolver failures as getaddrinfo's negative EAI_*
// codes), which NetErrorName turns into a text for the log. Ports are host
// order. Nothing is thrown.
//
// Stream readers return -1 when the peer closed, -2 on error, -3 when the
// line does not fit, -4 when the time limit (ms, counted from the start of
// the call; 0 or below: none) was reached. They take no byte beyond the
// line they return, so a protocol may switch to TLS right after a line.
//
// Callers: SMTP client and server, POP3, DMTP, both web servers, SSDP, SNTP.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/sysdefs.h"

// The address record of the layer and of every listener; part of the public
// client records of the shared DMTP client list, so its layout is fixed.
struct NetAddress {
  int32_t family;       // 1 IPv4, 2 IPv6, 0 none or unknown
  uint8_t address[16];  // network order; IPv4 in bytes 0-3 (4-7: netmask
                        // in the local address table, else 0)
  uint32_t scope;       // IPv6 scope id (interface index), 0 for IPv4
};
static_assert(sizeof(NetAddress) == 24);
static_assert(offsetof(NetAddress, address) == 4);
static_assert(offsetof(NetAddress, scope) == 20);

enum : int {
  NET_MAX_LOCAL_ADDRESSES = 64,
  // A line read by NetRecvLongLine may hold at most this many bytes with
  // its CR LF; a longer one gives -3.
  NET_LONG_LINE_MAX = 1 << 20,
};

int NetFamilyToAf(int family);

// Start and addresses.
int NetInit();
// Stops the address watcher thread and waits for it; NetInit does not
// start it again. For programs that unload the layer's users cleanly.
void NetAddressWatchStop();
const char* NetErrorName(int code);
int NetGetLocalAddress(int socket, NetAddress* out, uint16_t* port);
int NetGetPeerAddress(int socket, NetAddress* out, uint16_t* port);
int NetGetLocalAddresses(NetAddress* table, int capacity);
void NetLogLocalAddresses();
int NetIsOwnAddress(const NetAddress* address);
int NetResolve(NetAddress* out, int family, const char* host);
int NetGetNameInfo(char* host, size_t size, const NetAddress* address);

// TCP and UDP.
int NetListenTcp(int family, uint16_t port);
// The next waiting connection of a listener (non-blocking, close-on-exec),
// its peer in *peer / *port when given; -1 with errno EAGAIN when none waits.
int NetAccept(int listener, NetAddress* peer, uint16_t* port);
int NetConnectAddress(const NetAddress* address, uint16_t port);
int NetConnectHost(const char* host, uint16_t port);
int NetBindUdp(int family, uint16_t port);
int NetBindUdpAddress(const NetAddress* address, uint16_t port);
int NetRecvFrom(int socket, void* buf, int size, NetAddress* from, uint16_t* port);
int NetRecvFromTimeout(int socket, void* buf, int size, int seconds, NetAddress* from,
                       uint16_t* port);
int NetSendTo(int socket, const NetAddress* to, uint16_t port, const void* data, int length);

// Time limits of connects and sends (ms). A connect gives up after the
// connect limit (-1, errno ETIMEDOUT); a send that cannot hand over a single
// byte for the send limit gives -2 (errno ETIMEDOUT). Defaults 20 s and 60 s.
void NetSetTimeLimits(int connectMs, int sendMs);

// Stream reading and writing.
int NetRecvLine(int socket, SSL* tls, char* buf, int size, int timeoutMs);
int NetRecvLongLine(int socket, SSL* tls, char** out, int timeoutMs);
int NetRecvExact(int socket, SSL* tls, void* buf, int n, int timeoutMs);

// A run of CR LF lines (a request's head) read with one look at the socket
// for all the lines already there, instead of a look and a take per line:
// the lines handed out are taken from the socket together when the next
// look needs room and when NetLineReaderDone is called, so bytes past the
// last line handed out stay in the socket (a body, or TLS after a line).
// Each line follows NetRecvLine's rules and results.
struct NetLineReader {
  int socket = -1;
  SSL* tls = nullptr;
  int have = 0;  // bytes seen by the last look
  int used = 0;  // of them handed out as lines, still to be taken
  char seen[4096];
};
void NetLineReaderInit(NetLineReader* reader, int socket, SSL* tls);
int NetLineReaderNext(NetLineReader* reader, char* buf, int size, int timeoutMs);
// Takes the lines handed out from the socket: 0, else -1/-2.
int NetLineReaderDone(NetLineReader* reader);
int NetSendLine(int socket, SSL* tls, const char* text);
int NetSendAll(int socket, SSL* tls, const void* data, int length);
int64_t NetSendFile(int socket, SSL* tls, const char* path);
int64_t NetSendFileRange(int socket, SSL* tls, const char* path, int64_t first, int64_t last);
int NetSendRaw(int socket, SSL* tls, const void* data, int length);
int NetRecvRaw(int socket, SSL* tls, void* buf, int size);
int NetIsConnected(int socket);
int NetWaitReadable(int socket, int seconds);
int NetWaitWritable(int socket, int seconds);
int NetMakeSockaddr(sockaddr* out, int* length, const NetAddress* address, uint16_t port);
// The NetAddress (and port, when asked for) of an IPv4 or IPv6 socket
// address: 1, else 0 for other families.
int NetAddressFromSockaddr(const sockaddr* sa, NetAddress* out, uint16_t* port);

// TLS sessions. NetTlsSetHost names the server a client session expects:
// SNI for a host name, and the certificate must carry that name (or that IP
// address). NetTlsHandshake runs the handshake of a session whose accept or
// connect state is set, waiting with poll while it wants to read or write:
// 1 done, 0 failed (*sslError: SSL_get_error's code), -4 time limit reached.
int NetTlsSetHost(SSL* tls, const char* host);
int NetTlsHandshake(SSL* tls, int timeoutMs, int* sslError);

// Texts and tests.
const char* NetAddressToText(char* out, size_t size, const NetAddress* address);
const char* NetIpv4ToText(char* out, size_t size, uint32_t address);
const char* NetIpv6ToText(char* out, size_t size, const uint8_t* address, uint32_t scope);
int NetIsLocalAddress(const NetAddress* address);
int NetIsLocalIpv4(uint32_t address);
int NetIsLocalIpv6(const uint8_t* address);
int NetAddressEqual(const NetAddress* a, const NetAddress* b);
void NetUrlDecode(char* text);
char* NetSlashToBackslash(char* text);
int NetHexEncode(char* dst, const void* data, int length);
// Hex digits (blanks and tabs between them skipped) into at most size
// bytes of dst, up to the first other character; an odd last digit fills
// the high half of a byte. Returns the bytes written; digits beyond size
// are left unread.
int NetHexDecode(void* dst, size_t size, const char* text);

// IPv4-only family. Addresses are u32 in network order (as in_addr.s_addr).
int Net4GetLocalPort(int socket, uint32_t* address, uint16_t* port);
int Net4GetPeerPort(int socket, uint32_t* address, uint16_t* port);
int Net4ListenTcp(uint16_t port);
int Net4ConnectAddress(uint32_t address, uint16_t port);
int Net4ConnectHost(const char* host, uint16_t port);
int Net4BindUdp(uint32_t address, uint16_t port);
int Net4RecvFrom(int socket, void* buf, int size, uint32_t* address, uint16_t* port);
int Net4RecvFromTimeout(int socket, void* buf, int size, int seconds, uint32_t* address,
                        uint16_t* port);
int Net4SendTo(int socket, uint32_t address, uint16_t port, const void* data, int length);
uint32_t Net4Resolve(const char* host);
int Net4ReverseLookup(char* out, size_t size, uint32_t address);

// TLS contexts.
SSL_CTX* HttpCreateServerTlsContext(const char* section);
SSL_CTX* HttpCreateClientTlsContext();
int HttpTlsPassphraseCallback(char* buf, int size);
