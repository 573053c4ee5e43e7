// mime.h - the mail reader of the mail-to-fax path.
//
// Owns: the parsed form of a received mail (a tree of MimePart records with
// the header fields the fax job needs, decoded bodies and nested
// multiparts) and the parser of mail addresses shared with the SMTP
// session. Pure functions over caller-owned text; no state, no log, no
// locks, so any session thread may call them.
//
// Lines are views into the caller's buffer (the received data), so a mail
// is held once; the decoded bodies are the only copies. Nesting is limited
// to MIME_MAX_DEPTH multipart levels so that outside text never drives the
// recursion deeper than that: a deeper entity fails like any child that
// does not parse, and is dropped. The entities parsed are counted: a mail
// with more than the caller's maximum fails whole, so that many small parts
// cannot hold a session's thread for long.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Multipart levels below the root that are still parsed.
constexpr int MIME_MAX_DEPTH = 16;
// Entities of one mail (the mail itself, containers and leaves) by default.
constexpr size_t MIME_DEFAULT_MAX_ENTITIES = 1000;

struct MimeAddress {
  std::string name;    // display name, unquoted; may be empty
  std::string local;   // local part (the fax number for a recipient)
  std::string domain;
  std::string text;    // formatted: ["name" ]<local@domain>
};

struct MimePart {
  MimeAddress from, to, replyTo;
  std::string subject, userAgent, messageId, date;
  std::string contentType;  // lower case, without parameters
  std::string charset;
  bool attachment = false;
  std::string fileName;
  std::string body;  // decoded bytes
  std::vector<MimePart> parts;
};

// 1 and the filled record when the whole text is "name <local@domain>" or a
// bare "local@domain" (local part and domain of letters, digits, "_", "-"
// and "."; blanks around allowed), else 0 and a cleared record.
int MimeParseAddress(MimeAddress* address, std::string_view text);
void MimeAddressFormat(const MimeAddress* address, std::string* out);
std::string MimeAddressText(const MimeAddress* address);

// A header value cut at ";": the first field lower-cased into `value`, the
// parameters as (lower-cased name, unquoted value) pairs; a later parameter
// of a name replaces an earlier one.
void MimeParseParams(std::string_view header, std::string* value,
                     std::vector<std::pair<std::string, std::string>>* params);

// The text cut at CR LF, lone CR and lone LF; a last line without line end
// is kept when not empty.
void MimeSplitLines(std::vector<std::string_view>& lines, std::string_view text);

// True when the entity parses: it needs a content type, and a multipart
// needs a boundary. Children that fail are dropped. False as well when the
// entity holds more than maxEntities entities (itself included).
bool MimeParsePart(MimePart* part, const std::vector<std::string_view>& lines, size_t first,
                   size_t count, size_t maxEntities = MIME_DEFAULT_MAX_ENTITIES);
bool MimeParseLines(MimePart* part, const std::vector<std::string_view>& lines,
                    size_t maxEntities = MIME_DEFAULT_MAX_ENTITIES);
bool MimeParseText(MimePart* part, std::string_view text);

// Appends the part itself when its content type equals `contentType`, then,
// while depth > 0, the same for each child with depth - 1: document order,
// a container before its children.
void MimeFindParts(MimePart* part, std::vector<MimePart*>& result, std::string_view contentType,
                   int depth);

int MimeHexValue(char c);
void MimeLowerInPlace(std::string& text);
// Trimmed of white space, then without one pair of surrounding " or '.
std::string MimeUnquote(std::string_view text);
// Whether `text` begins with the non-empty `prefix`, without case.
bool MimeStartsWithNoCase(std::string_view text, std::string_view prefix);
