// smtpc.h - the SMTP client and its spooler.
//
// Owns: the spooler thread that delivers the ".out" files of the outgoing
// folder (mail.h) every 900 s, or 5 s after a mail was queued; the session
// that speaks SMTP with STARTTLS and AUTH; the delivery of one file, first
// through the relay of `mailer`, then to the recipient domain's mail
// exchangers; the client TLS context; the protocol log "<spool>.log" beside
// a file whose delivery fails.
//
// TLS is kept per destination (relay host and port, or an exchanger): a
// server that offered no STARTTLS or refused it is reached without it for
// an hour, and no other destination is affected. A time-out or a failed
// handshake marks nothing: a failed handshake is retried once in clear at
// once, and the next mail tries TLS again. Authentication goes only over
// TLS, unless the operator switched TLS off altogether (`no_ssl`); a relay's
// refusal on that retry in clear keeps the mail queued instead of ending it.
//
// Results of an attempt: 0 delivered, 1 no connection, 2 no reply or time
// limit, 3 protocol error, 4 TLS failed, 5 authentication refused, 6 sender
// refused, 7 recipient refused, 8 EHLO refused (SmtpResultText).
//
// Callers: the server thread (start, stop), the spooler thread itself, the
// GUI's test mail (one session through the relay).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

int SmtpInterfaceStart();
int SmtpInterfaceStop();
int SmtpCreateTlsContext();
// A verifying client context for mail peers (smtp `rootfile` or the system's
// trust store); null on failure, logged. Shared with the POP3 client.
SSL_CTX* MailNewClientTlsContext();
unsigned SmtpSpoolerThread(void* arg);
int SmtpDeliverFile(const char* spoolPath);

// One SMTP transaction on a connected socket to `host` (the name the
// server's certificate must carry); always closes the socket. *secure
// becomes 1 when the mail went over TLS; *lastReply (when given) holds the
// code of the last reply read, so that callers can tell a temporary refusal
// (4xx) from a permanent one.
int SmtpSession(int socket, const char* host, const char* sender, const char* recipient,
                const char* spoolPath, int allowAuth, int* secure, int* lastReply = nullptr);
// One reply (lines of at most 508 characters; a "-" after the code is
// followed by more): the code of its last line, 0 when that has none, or the
// line reader's negative result (-1 closed, -2 error, -3 line too long, -4
// time limit). Takes no byte beyond the reply off the socket.
int SmtpReadReply(int socket, SSL* tls, int timeoutMs, FILE* protocolLog);

// The replies of one session, read as SmtpReadReply does, through a buffer
// of the session's own: a receive takes whatever the server has sent, and
// lines are cut from the buffer. Forget() drops what is held; the session
// calls it when TLS starts, so that no byte the server sent in clear is
// ever taken for a reply over TLS.
class SmtpReplyReader {
 public:
  explicit SmtpReplyReader(int socket) : socket_(socket) {}
  int Reply(SSL* tls, int timeoutMs, FILE* protocolLog);
  void Forget() { begin_ = end_ = 0; }

 private:
  int Line(SSL* tls, int64_t deadline, char* line);
  int Fill(SSL* tls, int64_t deadline);

  int socket_;
  size_t begin_ = 0, end_ = 0;  // what the buffer holds
  char buf_[4096];
};

int SmtpSendLine(int socket, SSL* tls, const char* line, FILE* protocolLog);
// Sends a spool file line by line with CR LF, each line whole; the count of
// lines, or -1 when the file cannot be read or the connection fails.
int SmtpSendFileLines(int socket, SSL* tls, const char* path);
const char* SmtpResultText(int code);

void SmtpAddFailedDomain(const char* domain);
int SmtpIsFailedDomain(const char* domain);
int MailAddressDomain(char* buf, size_t size, const char* address);
int MailConnectMx(const char* domain);

// The TLS mark of one destination (host and port as the session was given
// them): set, the destination is reached without STARTTLS for an hour;
// cleared, the next session tries TLS again. The GUI's test mail starts
// from a clear mark and sets it after a failed handshake.
void SmtpSetTlsOff(const char* host, int port, int off);
int SmtpIsTlsOff(const char* host, int port);
// Frees the client TLS context; SmtpCreateTlsContext makes a new one.
void SmtpFreeTlsContext();

// Time limits (ms) of a reply and of the reply to the end of the data
// (defaults 30 s and 10 min); for tests and slow relays.
void SmtpSetTimeLimits(int replyMs, int dataEndMs);
// The back-off of a domain whose direct delivery failed: the first (1800 s)
// doubles with every further failure up to the most (4 h); for tests.
void SmtpSetBackoff(int firstSeconds, int maxSeconds);
// The port the mail exchangers are reached on (25); for tests.
void SmtpSetMxPort(uint16_t port);
// The clock (seconds since 1970) that ages the marks of destinations
// reached without TLS; tests move it on by the hour. Null restores
// the system clock.
void SmtpSetClock(int32_t (*now)(void));
