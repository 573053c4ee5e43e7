// smtpauth.cpp - AUTH answers, the password digest, log masking, reply texts.
#include "net/smtpd/smtpauth.h"

#include <cctype>
#include <cstdio>

#include "common/checksum.h"
#include "net/mail.h"

namespace {

// Longest user or password kept, in characters. The split and the digest share it, so an overlong
// password is cut at the same place in both.
constexpr size_t kFieldMax = 63;

bool IsWordEnd(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// The end position is relative to the view passed in, so a caller that goes on behind the word has
// to add up the offsets.
std::string_view FirstWord(std::string_view line, size_t* end) {
  size_t b = 0;
  while (b < line.size() && IsWordEnd(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !IsWordEnd(line[e])) ++e;
  *end = e;
  return line.substr(b, e - b);
}

bool Is(std::string_view word, std::string_view name) {
  if (word.size() != name.size()) return false;
  // Only the word is converted to upper case, so the name must be given in capitals to match.
  for (size_t i = 0; i < word.size(); ++i)
    if (toupper(static_cast<unsigned char>(word[i])) != name[i]) return false;
  return true;
}

}  // namespace

int SmtpdDecodeAuthAnswer(std::string_view answer, std::string* decoded) {
  decoded->clear();
  // The first call has no output buffer and gives the size, so an answer that is invalid or over
  // 255 bytes is refused before any room is made for it.
  uint32_t n = MailBase64Decode(nullptr, answer.data(), answer.size());
  if (n == 0xFFFFFFFFu || n > 255) return 0;
  decoded->resize(n);
  MailBase64Decode(decoded->data(), answer.data(), answer.size());
  return 1;
}

void SmtpdSplitAuthPlain(std::string_view decoded, std::string* user, std::string* password) {
  // The first field, up to the first NUL, is dropped. For NUL "bob" NUL "pw" the rest is "bob" NUL
  // "pw", b is 3, and the user is bob with password pw. Without any NUL both come out empty.
  size_t a = decoded.find('\0');
  std::string_view rest = a == std::string_view::npos ? std::string_view() : decoded.substr(a + 1);
  size_t b = rest.find('\0');
  std::string_view u = rest.substr(0, b);
  std::string_view p = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
  user->assign(u.substr(0, kFieldMax));
  password->assign(p.substr(0, kFieldMax));
}

void SmtpdPasswordDigest(char out[16], std::string_view password) {
  password = password.substr(0, kFieldMax);
  uint8_t digest[16];
  Md5Digest(digest, password.data(), password.size());
  // Seven bytes give 14 digits and the upper half of the eighth gives one more: 15 digits and the
  // terminator fill the 16 characters exactly. Each terminator is overwritten by the next pair.
  for (int i = 0; i < 7; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  snprintf(out + 14, 2, "%x", digest[7] >> 4);
}

std::string SmtpdLogText(std::string_view line, SmtpdAuthStep pending) {
  size_t end = 0;
  std::string_view word = FirstWord(line, &end);
  if (Is(word, "QUIT") || Is(word, "HELO") || Is(word, "EHLO") || Is(word, "STARTTLS")) return std::string(line);
  // While one of these answers is awaited, the line itself is the credential, so nothing of it is
  // logged.
  if (pending == SMTPD_AUTH_PLAIN || pending == SMTPD_AUTH_LOGIN_PASS) return "***";
  if (pending == SMTPD_AUTH_NONE && Is(word, "AUTH")) {
    size_t mechEnd = 0;
    std::string_view mech = FirstWord(line.substr(end), &mechEnd);
    std::string_view after = line.substr(end + mechEnd);
    size_t answerEnd = 0;
    if (Is(mech, "PLAIN") && !FirstWord(after, &answerEnd).empty())
      return std::string(line.substr(0, end + mechEnd)) + " ***";
  }
  return std::string(line);
}

const char* SmtpdReplyText(int code) {
  switch (code) {
    case 220: return "Service ready";
    case 221: return "Service closing transmission channel";
    case 250: return "Requested mail action okay, completed";
    case 421: return "Service not available";
    case 451: return "Requested action aborted: local error in processing";
    case 535: return "Authentication credentials invalid";
    case 554: return "Transaction failed";
    default: return "";
  }
}

int SmtpdParsePathCommand(std::string_view args, bool recipient, MimeAddress* address, std::string* error) {
  const char* noun = recipient ? "receipt" : "sender";
  size_t b = 0;
  while (b < args.size() && args[b] == ' ') ++b;
  size_t e = b;
  while (e < args.size() && args[e] != ' ' && args[e] != ':') ++e;
  if (!Is(args.substr(b, e - b), recipient ? "TO" : "FROM")) {
    *error = recipient ? "error: wrong parameter for RCPT" : "error: wrong parameter for MAIL";
    return 0;
  }
  while (e < args.size() && (args[e] == ' ' || args[e] == ':')) ++e;
  std::string_view text = args.substr(e);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (!recipient) text = text.substr(0, text.find(' '));
  if (text.empty()) {
    *error = std::string("error: missing ") + noun + " address";
    return 0;
  }
  // A malformed address leaves the caller's record cleared, while the earlier errors return
  // without touching it.
  if (!MimeParseAddress(address, text)) {
    *error = std::string("error: malformed ") + noun + " address '" + std::string(text) + "'";
    return 0;
  }
  error->clear();
  return 1;
}
