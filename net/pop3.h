// pop3.h - the POP3 client: fetches new mail of a mailbox into the
// incoming folder.
//
// Owns: the incoming folder (`inpath` of section "pop3"), the known-mails
// list "known_mails.list" in it with the set of identities read from it,
// and the client TLS context (CA list `rootfile` of section "smtp"). Mail
// stays on the server; the list makes every fetch bring only new mail.
//
// A message's identity is 32 hex digits: MD5(host) ^ MD5(user) ^ the digest
// of the message (MD5 of its UIDL id, else the XOR of the MD5s of its
// header lines), as four little-endian words. A fetched message is the file
// "<inpath><identity>.mail" with CR LF line ends and dot-stuffing removed.
//
// Pop3Fetch returns 0 with the identities fetched, or -1 (not started, a
// missing argument, no connection), -2 (TLS failed), -3 (protocol). When a
// message fails after others were fetched, those others are kept and
// returned with 0; the error is logged and the failed one is tried again
// next time.
//
// Callers: the server thread (start, stop), dialog modules (fetch, names).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "common/strings.h"

int Pop3InterfaceStart();
int Pop3InterfaceStop();
int Pop3Fetch(StrList* newMail, const char* host, int port, const char* user,
              const char* password, int useTls);
int Pop3MailFileName(char* buf, size_t size, const char* identity);
int Pop3ReadReply(int socket, SSL* tls, int timeoutMs, int* number, char* text, size_t textSize);
int Pop3LoadKnownList(StrSet* set, const char* path);
int Pop3AppendKnownList(const char* path, const char* identity, const char* host,
                        const char* user);
int Pop3CreateTlsContext();
// The identity text (33 bytes with the terminator) of a message digest.
void Pop3FormatIdentity(char out[33], const char* host, const char* user,
                        const uint8_t digest[16]);
