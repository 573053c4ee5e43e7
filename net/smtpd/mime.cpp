// mime.cpp - mail addresses, header parameters and the MIME entity tree.
#include "net/smtpd/mime.h"

#include <cctype>
#include <cstdint>

#include "net/hosts.h"
#include "net/mail.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAddressChar(char c) {
  // The cast matters: isalnum is undefined for negative values, which bytes above 127 have where
  // char is signed.
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Matches "local@domain" at `pos` with both runs non-empty; returns the
// position after the domain, or npos.
size_t MatchAddress(std::string_view s, size_t pos, MimeAddress* a) {
  size_t p = pos;
  while (p < s.size() && IsAddressChar(s[p])) ++p;
  if (p == pos || p >= s.size() || s[p] != '@') return std::string_view::npos;
  size_t d = p + 1, e = d;
  while (e < s.size() && IsAddressChar(s[e])) ++e;
  if (e == d) return std::string_view::npos;
  // The record is written only here, after both runs are known to be non-empty, so a failed match
  // leaves it as it was.
  a->local.assign(s.substr(pos, p - pos));
  a->domain.assign(s.substr(d, e - d));
  return e;
}

bool OnlySpaceFrom(std::string_view s, size_t pos) {
  for (; pos < s.size(); ++pos)
    if (!IsSpace(s[pos])) return false;
  return true;
}

// Base64 lines are decoded one by one, each straight into the body (four
// characters give at most three bytes); a line that does not decode is
// skipped.
void DecodeBase64(std::string& out, const std::vector<std::string_view>& lines, size_t first, size_t end) {
  size_t total = out.size();
  // This upper bound lets the body be reserved once: a line of 76 characters adds 76 / 4 * 3 = 57
  // bytes.
  for (size_t i = first; i < end; ++i) total += lines[i].size() / 4 * 3;
  out.reserve(total);
  for (size_t i = first; i < end; ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    const size_t old = out.size();
    out.resize(old + line.size() / 4 * 3);
    uint32_t n = MailBase64Decode(out.data() + old, line.data(), line.size());
    // Shrinks the body to what was really decoded. On the failure value it goes back to the old
    // size, which also drops bytes the decoder may have written before it gave up.
    out.resize(n == 0xFFFFFFFFu ? old : old + n);
  }
}

void DecodeQuotedPrintable(std::string& out, const std::vector<std::string_view>& lines, size_t first,
                           size_t end) {
  std::string line;
  for (size_t i = first; i < end; ++i) {
    std::string_view raw = lines[i];
    while (!raw.empty() && IsSpace(raw.back())) raw.remove_suffix(1);
    line.assign(raw);
    // The line end is added before decoding so that a soft break needs no special scan: "abc="
    // becomes "abc=" CR LF, and the "=" step skips all three characters, joining the next line
    // directly. An escape such as "=41" gives 4 * 16 + 1 = 65, the letter A.
    line += "\r\n";
    for (size_t k = 0; k < line.size();) {
      if (line[k] == '=' && k + 2 < line.size()) {
        if (line[k + 1] != '\r' || line[k + 2] != '\n')
          out += static_cast<char>(MimeHexValue(line[k + 1]) * 16 + MimeHexValue(line[k + 2]));
        k += 3;
      } else {
        out += line[k++];
      }
    }
  }
}

// The entities of one parse: a count beyond the maximum fails the whole
// mail, not only the child that went over.
struct Entities {
  // One counter is passed by reference through the whole recursion, so the limit applies to the
  // mail and not to each level.
  size_t seen = 0;
  size_t max = 0;
  bool over() const { return seen > max; }
};

bool ParsePart(MimePart* part, const std::vector<std::string_view>& lines, size_t first, size_t count,
               int depth, Entities& entities) {
  // Counted before anything is read, so entities that fail to parse use up the allowance too. With
  // a maximum of 1000 the 1001st entity fails.
  if (++entities.seen > entities.max) return false;
  const size_t end = first + count;
  // Headers, with folded lines joined (the first blank or tab dropped).
  std::vector<std::string> headers;
  size_t i = first;
  // The first empty line ends the headers, which also makes reading line[0] below valid.
  for (; i < end && !lines[i].empty(); ++i) {
    std::string_view line = lines[i];
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty())
      headers.back().append(line.substr(1));
    else
      headers.emplace_back(line);
  }
  // Skips the empty separator line. If the headers run to the end of the entity, the body range is
  // empty.
  const size_t bodyFirst = i < end ? i + 1 : end;

  std::string encoding = "7bit", boundary;
  bool haveType = false;
  std::vector<std::pair<std::string, std::string>> params;
  for (const std::string& h : headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    // Name and value are views into the joined header string, which stays unchanged in the vector
    // while this loop runs. Fields that must last are copied into the part.
    std::string_view name = Trim(std::string_view(h).substr(0, colon));
    std::string_view value = Trim(std::string_view(h).substr(colon + 1));
    if (EqualsNoCase(name, "content-type")) {
      MimeParseParams(value, &part->contentType, &params);
      haveType = true;
      // A repeated Content-Type counts as a whole: the charset and boundary of the earlier one are
      // cleared, not mixed with the new ones.
      part->charset.clear();
      boundary.clear();
      for (auto& [k, v] : params) {
        if (k == "charset") part->charset = v;
        if (k == "boundary") boundary = v;
      }
    } else if (EqualsNoCase(name, "content-transfer-encoding")) {
      encoding.assign(value);
      MimeLowerInPlace(encoding);
    } else if (EqualsNoCase(name, "content-disposition")) {
      std::string disposition;
      // This call clears and refills the shared params list, which is why charset and boundary are
      // copied out as soon as they are read.
      MimeParseParams(value, &disposition, &params);
      part->attachment = disposition == "attachment";
      part->fileName.clear();
      for (auto& [k, v] : params)
        if (k == "filename") part->fileName = v;
    } else if (EqualsNoCase(name, "subject")) {
      part->subject.assign(value);
    } else if (EqualsNoCase(name, "user-agent")) {
      part->userAgent.assign(value);
    } else if (EqualsNoCase(name, "message-id")) {
      part->messageId.assign(value);
    } else if (EqualsNoCase(name, "date")) {
      part->date.assign(value);
    } else if (EqualsNoCase(name, "from")) {
      MimeParseAddress(&part->from, value);
    } else if (EqualsNoCase(name, "to")) {
      MimeParseAddress(&part->to, value);
    } else if (EqualsNoCase(name, "reply-to")) {
      MimeParseAddress(&part->replyTo, value);
    }
  }
  // Without a content type the entity fails. For a child this means it is dropped by the loop
  // below, for the root that the whole parse fails.
  if (!haveType) return false;

  if (MimeStartsWithNoCase(part->contentType, "multipart/")) {
    if (boundary.empty()) return false;
    const std::string open = "--" + boundary;
    const std::string close = open + "--";
    // Index of the last opening boundary line, meaningful only once seen is set. Text before the
    // first boundary is therefore never parsed as a child.
    size_t previous = 0;
    bool seen = false;
    for (size_t k = bodyFirst; k < end; ++k) {
      const bool isClose = lines[k] == close;
      if (!isClose && lines[k] != open) continue;
      // The line break before a boundary line belongs to the boundary, so
      // an empty line there is not the child's: a quoted-printable or plain
      // document comes back byte for byte.
      size_t last = k;
      if (last > previous + 2 && lines[last - 1].empty()) --last;
      // The root has depth 0, so children are still parsed down to depth 16. Deeper ones are
      // skipped without being counted.
      if (seen && last > previous + 1 && depth < MIME_MAX_DEPTH) {
        MimePart child;
        if (ParsePart(&child, lines, previous + 1, last - previous - 1, depth + 1, entities))
          part->parts.push_back(std::move(child));
        // Tells a child that went over the limit from one that is merely malformed. Each enclosing
        // level tests the same counter after its child returns, so the failure travels up to the
        // root.
        if (entities.over()) return false;
      }
      // Lines after the closing boundary are not looked at.
      if (isClose) break;
      seen = true;
      previous = k;
    }
    return true;
  }

  if (encoding == "base64") {
    DecodeBase64(part->body, lines, bodyFirst, end);
  } else if (encoding == "quoted-printable") {
    DecodeQuotedPrintable(part->body, lines, bodyFirst, end);
  } else {
    // Any encoding other than the two above is taken as plain text. The original line ends were
    // lost in the split, so each line gets CR LF, whichever end it had.
    for (size_t k = bodyFirst; k < end; ++k) {
      part->body.append(lines[k]);
      part->body += "\r\n";
    }
  }
  return true;
}

}  // namespace

int MimeParseAddress(MimeAddress* address, std::string_view text) {
  *address = MimeAddress();
  // Matching works on a local record, so the caller's is filled only on success. As the caller's
  // record has already been cleared, the text must not be a view into it.
  MimeAddress a;
  // "name <local@domain>": the name is everything before the first "<".
  size_t lt = text.find('<');
  if (lt != std::string_view::npos) {
    size_t e = MatchAddress(text, lt + 1, &a);
    // The closing bracket must follow the domain directly, with nothing but white space after it.
    if (e != std::string_view::npos && e < text.size() && text[e] == '>' && OnlySpaceFrom(text, e + 1)) {
      a.name = MimeUnquote(text.substr(0, lt));
      MimeAddressFormat(&a, &a.text);
      *address = std::move(a);
      return 1;
    }
  }
  std::string_view bare = Trim(text);
  // The bracket attempt may have matched an address and then failed on what followed, so its
  // leftovers are dropped first.
  a = MimeAddress();
  // Requiring the match to end at the last character rejects trailing text, and covers npos too,
  // which never equals the size.
  if (!bare.empty() && MatchAddress(bare, 0, &a) == bare.size()) {
    MimeAddressFormat(&a, &a.text);
    *address = std::move(a);
    return 1;
  }
  return 0;
}

void MimeAddressFormat(const MimeAddress* address, std::string* out) {
  // Built apart and moved out last, because MimeParseAddress passes the text field of the very
  // record being formatted. Name Bob, local part 12 and domain fax give "Bob" <12@fax>, while an
  // empty name leaves out the quotes as well.
  std::string s;
  if (!address->name.empty()) s = "\"" + address->name + "\" ";
  s += "<" + address->local + "@" + address->domain + ">";
  *out = std::move(s);
}

std::string MimeAddressText(const MimeAddress* address) {
  std::string s;
  MimeAddressFormat(address, &s);
  return s;
}

void MimeParseParams(std::string_view header, std::string* value,
                     std::vector<std::pair<std::string, std::string>>* params) {
  std::vector<std::string> fields, pair;
  HostsSplit(fields, header, ";");
  *value = fields[0];
  MimeLowerInPlace(*value);
  params->clear();
  for (size_t i = 1; i < fields.size(); ++i) {
    HostsSplit(pair, fields[i], "=");
    std::string name = pair[0];
    MimeLowerInPlace(name);
    // A parameter without "=" is kept with an empty value.
    std::string v = pair.size() > 1 ? MimeUnquote(pair[1]) : std::string();
    bool replaced = false;
    for (auto& p : *params)
      if (p.first == name) {
        p.second = v;
        replaced = true;
      }
    if (!replaced) params->emplace_back(std::move(name), std::move(v));
  }
}

void MimeSplitLines(std::vector<std::string_view>& lines, std::string_view text) {
  lines.clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // Steps over the LF so that CR LF counts as one line end: "a" CR LF CR LF "b" gives "a", an
    // empty line and "b". That empty line must survive, since it separates headers from body.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
}

bool MimeParsePart(MimePart* part, const std::vector<std::string_view>& lines, size_t first,
                   size_t count, size_t maxEntities) {
  // Written as a subtraction because first + count could wrap around. The first test guarantees
  // that the subtraction itself cannot.
  if (first > lines.size() || count > lines.size() - first) return false;
  Entities entities;
  entities.max = maxEntities;
  return ParsePart(part, lines, first, count, 0, entities);
}

bool MimeParseLines(MimePart* part, const std::vector<std::string_view>& lines, size_t maxEntities) {
  return MimeParsePart(part, lines, 0, lines.size(), maxEntities);
}

bool MimeParseText(MimePart* part, std::string_view text) {
  // The views only have to last for this call, as the part keeps its own copies of what it needs.
  std::vector<std::string_view> lines;
  MimeSplitLines(lines, text);
  return MimeParseLines(part, lines);
}

void MimeFindParts(MimePart* part, std::vector<MimePart*>& result, std::string_view contentType, int depth) {
  // The comparison is exact and parsed types are lower case, so the type asked for must be lower
  // case too. The pointers lead into the tree and hold only while its part lists are not changed.
  if (part->contentType == contentType) result.push_back(part);
  if (depth <= 0) return;
  for (MimePart& child : part->parts) MimeFindParts(&child, result, contentType, depth - 1);
}

int MimeHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Other characters count as 0, so a malformed escape still yields a byte and does not stop the
  // decoding.
  return 0;
}

void MimeLowerInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

std::string MimeUnquote(std::string_view text) {
  text = Trim(text);
  // The length test keeps a lone quote from being taken as both the opening and the closing one.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

bool MimeStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return !prefix.empty() && text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}
