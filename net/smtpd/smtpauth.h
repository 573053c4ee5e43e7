// smtpauth.h - the SMTP session's authentication answers and reply texts.
//
// Owns nothing: pure helpers of the session thread. The server does not
// check credentials itself; it stores the user name and a digest of the
// password in the job record for the fax module to compare. The password
// never reaches the log in any form: SmtpdLogText masks the lines that
// carry it.
#pragma once

#include <string>
#include <string_view>

#include "net/smtpd/mime.h"

// The AUTH step a session waits for.
enum SmtpdAuthStep { SMTPD_AUTH_NONE, SMTPD_AUTH_PLAIN, SMTPD_AUTH_LOGIN_USER, SMTPD_AUTH_LOGIN_PASS };

// 1 and the decoded bytes when `answer` is base64 of at most 255 bytes,
// else 0.
int SmtpdDecodeAuthAnswer(std::string_view answer, std::string* decoded);
// AUTH PLAIN's "authzid NUL user NUL password" (missing fields empty); user
// and password are cut to 63 characters.
void SmtpdSplitAuthPlain(std::string_view decoded, std::string* user, std::string* password);
// The first 15 lower-case hex digits of the MD5 digest of the password (cut
// to 63 characters), NUL-terminated.
void SmtpdPasswordDigest(char out[16], std::string_view password);
// The text of a received line as logged: the credentials of "AUTH PLAIN
// answer" and the answer lines of a pending PLAIN or LOGIN password step
// become "***" (commands that a pending step does not take stay visible).
std::string SmtpdLogText(std::string_view line, SmtpdAuthStep pending);
// The text of a reply code ("" for codes without one).
const char* SmtpdReplyText(int code);

// The address of "MAIL FROM:address" (the next word after "from") or
// "RCPT TO:address" (the whole rest of the line), given the text after the
// command word. 1 and the parsed address, else 0 and in `error` the log
// text ("%s" stands for the address where the text names it).
int SmtpdParsePathCommand(std::string_view args, bool recipient, MimeAddress* address, std::string* error);
