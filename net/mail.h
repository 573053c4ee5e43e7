// mail.h - outgoing mail: the mail object, the MIME writer and the spool.
//
// Owns: MailMessage with its MailPart tree (built by MailCreate/MailAddPart,
// freed by MailFree), the writer that turns a message into a complete MIME
// message, and the queueing of that message as a spool file in the outgoing
// folder: "<outpath>%08x%08x%08x.tmp" (time, millisecond tick, spool counter),
// written whole and synced, then renamed to ".out". From ".out" on the file belongs to
// the spooler (smtpc.h). Spool files hold CR LF line ends and already carry
// the doubled dots of the SMTP transfer.
//
// Also shared with the web servers: MimeTypeByExtension and base64.
//
// Callers: dialog modules through the dialog runtime (create, add parts,
// queue, free), the SMTP client (outgoing folder, next spooler run), the
// web servers (MIME types, base64). Every function copies the texts it is
// given; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : int32_t {
  MAIL_PART_FILE = 1,        // data is the path of a file to attach
  MAIL_PART_MULTIPART = 2,   // container of the parts that name it as parent
  MAIL_PART_BINARY = 4,      // written base64 as an attachment
  MAIL_PART_CONTENT_ID = 8,  // also a Content-ID header (pictures of an HTML part)
};

struct MailPart {
  int32_t parent;     // index of the containing multipart; the root (0) has 0
  char* contentType;  // owned, always set
  char* data;         // owned: inline text or file path; null for a multipart
  int32_t flags;      // MAIL_PART_*
};

struct MailMessage {
  char* from;     // owned or null (the profile's sender)
  char* to;       // owned; one address
  char* subject;  // owned or null
  int32_t partCount;
  MailPart* parts;  // room for partCount rounded up to a multiple of 16
  // Drawn at creation; gives the boundaries and the Message-ID of this
  // message, so two messages never share them.
  uint8_t nonce[16];
};

MailMessage* MailCreate(const char* from, const char* to, const char* subject);
int MailAddPart(MailMessage* message, int parent, const char* contentType, const char* data,
                int flags);
// 1 and the ".out" path in spoolName (when given) once the message is queued,
// else 0 with a log line.
int MailQueue(MailMessage* message, char* spoolName, size_t size);
void MailFree(MailMessage* message);

// Writers. They write '\n' for a line end; the spool writer's stream turns
// it into CR LF (MailOpenTextFile).
void MailWriteMessage(FILE* file, const MailMessage* message);
void MailWriteBody(FILE* file, const MailMessage* message, int index);
void MailWriteText(FILE* file, const char* text);
void MailWriteQuotedPrintable(FILE* file, const char* text);
void MailWriteBase64(FILE* file, const char* text);
int MailWriteBase64File(FILE* file, const char* path);
char* MailFormatDate(char* buf, size_t size);
// The zone part of the Date header of a bias (minutes, UTC minus local):
// "+0200" for -120, "-0500" for 300, "-0000" for 0.
void MailFormatZone(char* buf, size_t size, int biasMinutes);

// A stream that writes like a text-mode file: every '\n' becomes CR LF.
// Close it with fclose; ferror/fclose report failed writes.
FILE* MailOpenTextFile(int fd);

const char* MimeTypeByExtension(const char* name, const char* defaultType);

size_t MailBase64Encode(char* dst, const void* data, size_t length, int lineLength);
uint32_t MailBase64Decode(void* dst, const char* text, size_t length);
int MailBase64Value(int c);

// Process-wide spool state shared with the SMTP client.
void MailSetOutPath(const char* path);  // read by the SMTP client's start
const char* MailGetOutPath();
void MailSetSpoolerRunning(int running);
void MailSetNextRun(int32_t time);
int32_t MailGetNextRun();
// Sets the next run to `time` only while it is still `expected`: 1 when it
// did. A round's closing time must not push back the sooner run that a mail
// queued during the round asked for.
int MailMoveNextRun(int32_t expected, int32_t time);
// Called after every change of the next run time, by the thread that made
// it (the SMTP client wakes its spooler with it); null for none.
void MailSetNextRunHook(void (*moved)(void));
