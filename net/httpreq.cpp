// httpreq.cpp - request reading, variables, dates, ranges and error pages of
// the socket web server (contract in httpreq.h).
#include "net/httpreq.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/time.h"
#include "net/cgi.h"

namespace {

// Reads a request from a socket in two steps, head then body, and supplies what an answer needs:
// the host, a byte range, dates, error pages and log lines. HttpReadRequest fills an HttpRequest
// line by line through HandleHeader, which puts header values into the variable table;
// HttpReadBody comes after it, since it relies on the length found there. HttpParseQuery adds
// parameters to the same kind of table. Tables and bodies own heap memory or a descriptor, so the
// caller releases them with the matching free call.
constexpr char kServerLine[] = "Server: ZUVABOX/3.0.27-34";

// A length above 0 copies that many bytes, NULs included; otherwise value is taken as terminated
// text. The added terminator lets a binary copy be handed to text functions too. The caller frees
// the copy.
char* Dup(const char* value, int32_t length) {
  size_t n = length > 0 ? static_cast<size_t>(length) : strlen(value);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return nullptr;
  memcpy(copy, value, n);
  copy[n] = 0;
  return copy;
}

// A linear search that ignores case, so "Host" and "HOST" are one entry. TplVarsSet searches here
// before it adds, which keeps names unique. -1 when absent.
int Find(const HttpVarTable* table, const char* name) {
  for (uint32_t i = 0; i < table->count; ++i) {
    if (strcasecmp(table->names[i], name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// The steady clock is used because deadlines are built on it: setting the machine's time must not
// shorten or stretch them.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims blanks, tabs, CR and LF at both ends, in place.
char* Trim(char* s) {
  while (IsTrimmed(*s)) ++s;
  size_t n = strlen(s);
  while (n > 0 && IsTrimmed(s[n - 1])) s[--n] = 0;
  return s;
}

// Cuts silently and always terminates. size must be at least 1, as size - 1 would wrap around for
// 0.
void CopyCut(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// A decimal number of only digits; -1 for anything else or an overflow.
int64_t Digits(const char* s, size_t n) {
  // 18 digits at most stay below 10^18, so the sum below cannot overflow an int64_t.
  if (n == 0 || n > 18) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The leading decimal digits of s, as the header's first word gives them;
// an overflow saturates so that a huge length stays huge.
int64_t LeadingNumber(const char* s) {
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Up to this bound, v * 10 + 9 still fits; one step above it might not.
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (*s - '0');
  }
  return v;
}

// Takes only the first range of a list, and a side that is absent keeps the -1 set by
// HttpReadRequest. "bytes=500-999,2000-" gives 500 and 999; "bytes=-500" gives -1 and 500, which
// HttpResolveRange reads as the last 500 bytes.
void ParseRange(HttpRequest* req, const char* value) {
  if (strncasecmp(value, "bytes=", 6) != 0) return;
  char spec[32];
  CopyCut(spec, sizeof spec, value + 6);
  if (char* comma = strchr(spec, ',')) *comma = 0;
  char* hyphen = strchr(spec, '-');
  if (!hyphen) return;
  *hyphen = 0;
  const char* left = spec;
  const char* right = hyphen + 1;
  if (*left) req->rangeFirst = LeadingNumber(left);
  if (*right) req->rangeLast = LeadingNumber(right);
}

struct HeaderVar {
  const char* header;
  const char* var;
};
// These headers are stored as plain text without further checks. If one comes twice, the later
// value replaces the earlier.
constexpr HeaderVar kStoredHeaders[] = {
    {"referer", "HTTP_REFERER"},
    {"user-agent", "HTTP_USER_AGENT"},
    {"accept", "HTTP_ACCEPT"},
    {"accept-charset", "HTTP_ACCEPT_CHARSET"},
    {"accept-encoding", "HTTP_ACCEPT_ENCODING"},
    {"accept-language", "HTTP_ACCEPT_LANGUAGE"},
    {"content-type", "CONTENT_TYPE"},
    {"cookie", "HTTP_COOKIE"},
};

// Handles one header line; a status when the request is to be refused.
int HandleHeader(HttpRequest* req, char* line) {
  // The name ends at the first blank or colon. For "Host: x" the colon is overwritten with the
  // terminator and the value starts behind it; saved keeps the overwritten character, or 0 when
  // the line has no separator and thus no value.
  size_t nameLen = strcspn(line, " \t:");
  char* rest = line + nameLen;
  char saved = *rest;
  *rest = 0;
  const char* name = line;
  char* value = saved ? rest + 1 : rest;
  if (saved && saved != ':') {
    // "Name : value": the colon after the blanks is not part of the value
    value += strspn(value, " \t");
    if (*value == ':') ++value;
  }
  value = Trim(value);
  // A header without a value is treated as not sent, so it creates no variable.
  if (*value == 0) return 0;
  for (const HeaderVar& h : kStoredHeaders) {
    if (strcasecmp(name, h.header) == 0) {
      TplVarsSet(&req->vars, h.var, value, 0);
      return 0;
    }
  }
  if (strcasecmp(name, "transfer-encoding") == 0) {
    // A coded body is not read here: left on the connection, it would be
    // taken as the next request.
    return 501;
  }
  if (strcasecmp(name, "content-length") == 0) {
    // Keeps the first word only, so the variable and the number come from the same text: "12 34"
    // becomes "12".
    value[strcspn(value, " \t\r\n")] = 0;
    // A length too big for int64_t comes back as INT64_MAX, which HttpReadBodyOf then refuses with
    // 413.
    const int64_t length = LeadingNumber(value);
    // Two lengths that differ leave the body's end to whoever reads it: a
    // proxy before us and we could split the bytes differently.
    if (TplVarsLookup(&req->vars, "CONTENT_LENGTH") && length != req->contentLength) return 400;
    req->contentLength = length;
    // The variable's presence also tells a later Content-Length line that one was seen;
    // contentLength alone could not, as 0 is a valid length.
    TplVarsSet(&req->vars, "CONTENT_LENGTH", value, 0);
  } else if (strcasecmp(name, "host") == 0) {
    // Refused rather than cut, because HttpChooseHost compares whole names and a shortened one
    // could match another host.
    if (strlen(value) > HTTP_HOST_MAX) return 400;
    CopyCut(req->host, sizeof req->host, value);
    TplVarsSet(&req->vars, "HTTP_HOST", value, 0);
  } else if (strcasecmp(name, "if-modified-since") == 0) {
    req->ifModifiedSince = HttpParseDate(value);
  } else if (strcasecmp(name, "connection") == 0) {
    TplVarsSet(&req->vars, "HTTP_CONNECTION", value, 0);
    if (strcasecmp(value, "close") == 0) req->close = 1;
  } else if (strcasecmp(name, "range") == 0) {
    ParseRange(req, value);
  }
  return 0;
}

// Turns a negative result of the line reader into the status to answer. -1 passes through
// unchanged: it is no HTTP status and means there is nothing to answer.
int ReadErrorStatus(int r) {
  switch (r) {
    case -3: return 400;
    case -4: return 408;
    case -1: return -1;
    default: return 500;
  }
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so a leap day falls at its end; January and February belong to
  // the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. The -399 makes the
  // division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year from 1 March: 1 March gives 0, 1 January gives 1532 / 5 = 306. For 1970-01-01
  // the year is 1969, era 4, yoe 369 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The order of both tables matters: they are indexed by tm_wday (Sunday is 0) and tm_mon (January
// is 0), and Prefix returns the same indexes when a date is parsed.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Compares three letters only, so "Sun" and "Sunday" both give 0. The word is not terminated at n;
// the length check keeps a shorter word from matching with characters that follow it.
int Prefix(const char* word, size_t n, const char* const* names, int count) {
  if (n < 3) return -1;
  for (int i = 0; i < count; ++i) {
    if (strncasecmp(word, names[i], 3) == 0) return i;
  }
  return -1;
}

}  // namespace

// Frees nothing, so it is for a fresh table; entries of a used one would leak.
void TplVarsInit(HttpVarTable* table) { *table = HttpVarTable{}; }

// Leaves an empty table that can be filled again or freed once more without harm.
void TplVarsFree(HttpVarTable* table) {
  for (uint32_t i = 0; i < table->count; ++i) {
    free(table->names[i]);
    free(table->values[i]);
  }
  free(table->names);
  free(table->values);
  free(table->lengths);
  TplVarsInit(table);
}

// Adds or replaces a variable and returns 0 when memory runs out, with the stored entries
// unchanged. A length of 0 marks text and a positive one binary data, which is how the lookups
// tell them apart. A null value is kept as null and read back as "".
int TplVarsSet(HttpVarTable* table, const char* name, const char* value, int32_t length) {
  char* copy = nullptr;
  if (value) {
    copy = Dup(value, length);
    if (!copy) return 0;
  } else {
    length = 0;
  }
  if (length < 0) length = 0;
  int i = Find(table, name);
  if (i >= 0) {
    // The copy was made before this free, so value may point at the very entry being replaced.
    free(table->values[i]);
    table->values[i] = copy;
    table->lengths[i] = length;
    return 1;
  }
  const size_t n = table->count + 1;
  char* ownName = Dup(name, 0);
  char** names = static_cast<char**>(realloc(table->names, n * sizeof(char*)));
  // Each successful realloc is stored at once, because the old block is gone by then. If a later
  // one fails, count stays as it was and the arrays merely have spare room.
  if (names) table->names = names;
  char** values = static_cast<char**>(realloc(table->values, n * sizeof(char*)));
  if (values) table->values = values;
  int32_t* lengths = static_cast<int32_t*>(realloc(table->lengths, n * sizeof(int32_t)));
  if (lengths) table->lengths = lengths;
  if (!ownName || !names || !values || !lengths) {
    free(ownName);
    free(copy);
    return 0;
  }
  table->names[table->count] = ownName;
  table->values[table->count] = copy;
  table->lengths[table->count] = length;
  // Raised last, so an entry counts only when all three arrays hold its part.
  ++table->count;
  return 1;
}

int TplVarsSetInt(HttpVarTable* table, const char* name, int64_t n) {
  // The longest int64_t takes 20 characters with its sign, plus the terminator.
  char text[24];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
  return TplVarsSet(table, name, text, 0);
}

// For text only: a binary value gives null just as a missing name does, while a null value gives
// "". The pointer belongs to the table and ends when that variable is set again or the table is
// freed.
const char* TplVarsLookup(const HttpVarTable* table, const char* name) {
  int i = Find(table, name);
  if (i < 0 || table->lengths[i] != 0) return nullptr;
  return table->values[i] ? table->values[i] : "";
}

// Returns binary values as well, so the caller must look at length: 0 means terminated text.
// *length stays untouched when the name is missing.
const char* TplVarsGet(const HttpVarTable* table, const char* name, int32_t* length) {
  int i = Find(table, name);
  if (i < 0) return nullptr;
  if (length) *length = table->lengths[i];
  return table->values[i] ? table->values[i] : "";
}

// On equal names the values of other win. Everything is copied, so other still has to be freed by
// its owner.
void TplVarsMerge(HttpVarTable* table, const HttpVarTable* other) {
  for (uint32_t i = 0; i < other->count; ++i) {
    TplVarsSet(table, other->names[i], other->values[i], other->lengths[i]);
  }
}

void TplVarsDump(const HttpVarTable* table) {
  for (uint32_t i = 0; i < table->count; ++i) {
    const char* v = table->values[i] ? table->values[i] : "";
    LogWrite("#%u: '%s' = '%s'", i, table->names[i], table->lengths[i] ? "(binary)" : v);
  }
}

int HttpIsServerVariable(const char* name) { return CgiIsServerVariable(name); }

// Splits first and decodes after, so an encoded "&" stays within its value. Null text counts as
// empty, and of repeated names the last one stays.
void HttpParseQuery(HttpVarTable* table, const char* text) {
  std::string all(text ? text : "");
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find_first_of("&;\r\n", start);
    if (end == std::string::npos) end = all.size();
    std::string piece = all.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives "b=c" for a. A piece without one is a name with
    // an empty value.
    size_t eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    // Decoding works in place and does not update the strings' size, so only the C pointers are
    // used from here on.
    NetUrlDecode(name.data());
    NetUrlDecode(value.data());
    // Trimmed after decoding, so that the check below sees the name exactly as it would be stored.
    char* n = Trim(name.data());
    char* v = Trim(value.data());
    // A name the server sets itself is its word to the programs (the
    // login's AUTH_STATUS, REMOTE_ADDR, ...): a parameter must not forge it.
    if (*n == 0 || HttpIsServerVariable(n)) continue;
    TplVarsSet(table, n, v, 0);
  }
}

HttpReadLimits HttpProfileLimits() {
  HttpReadLimits limits;
  const int seconds = ProfileGetInt("http", "headTimeout");
  // Zero, negative or missing settings keep the default; the upper bound keeps the milliseconds
  // within an int.
  if (seconds > 0 && seconds <= INT32_MAX / 1000) limits.headMs = seconds * 1000;
  const int lines = ProfileGetInt("http", "maxHeaderLines");
  if (lines > 0) limits.maxHeaderLines = lines;
  return limits;
}

// Reads one head and returns 0 to serve it, a status to refuse it, or -1 to end without an answer.
// The request is overwritten without being freed, so an earlier one must be released first.
// Variables may already be set when an error is returned, so HttpRequestFree is due after any
// result.
int HttpReadRequest(int socket, SSL* tls, HttpRequest* req, int later, int debug,
                    const HttpReadLimits& limits) {
  *req = HttpRequest{};
  // -1 means "not given"; 0 would be a real byte position.
  req->rangeFirst = req->rangeLast = -1;
  strcpy(req->url, "?");
  // One time limit for the whole head, not one per line: a peer sending a
  // line now and then would otherwise keep its connection for ever.
  const int64_t deadline = NowMs() + limits.headMs;
  // (a reader's limit of 0 would be none at all: a head whose time is up
  // between two lines still gets its 1 ms)
  auto left = [&] {
    const int64_t ms = deadline - NowMs();
    return ms > 0 ? static_cast<int>(ms) : 1;
  };
  // The head's lines come from one look at the socket where they are there
  // together; the body stays in the socket.
  struct Reader : NetLineReader {
    // Releases the reader on all the return paths below.
    ~Reader() { NetLineReaderDone(this); }
  } reader;
  NetLineReaderInit(&reader, socket, tls);
  char line[HTTP_LINE_SIZE];
  int r = NetLineReaderNext(&reader, line, sizeof line, left());
  // On a kept connection a failed first line just means that no further request came, so no error
  // page is sent.
  if (r < 0) return later ? -1 : ReadErrorStatus(r);
  if (debug) LogWrite("%s", line);

  size_t methodLen = strcspn(line, " ");
  line[methodLen] = 0;
  CopyCut(req->method, sizeof req->method, line);
  TplVarsSet(&req->vars, "REQUEST_METHOD", req->method, 0);
  // For "GET /a HTTP/1.1" the URL starts at index 4 and is cut at the next blank, which drops the
  // version. A line without a blank leaves the pointer on the terminator, giving an empty URL.
  char* url = line + methodLen + (r > static_cast<int>(methodLen) ? 1 : 0);
  url[strcspn(url, " ")] = 0;
  CopyCut(req->url, sizeof req->url, url);
  TplVarsSet(&req->vars, "REQUEST_URL", req->url, 0);
  // The headers are still read to their end, so that the refusal reaches a
  // client that is still sending them.
  int status = strcmp(req->method, "GET") == 0 || strcmp(req->method, "POST") == 0 ? 0 : 405;

  for (int lines = 0;; ++lines) {
    r = NetLineReaderNext(&reader, line, sizeof line, left());
    if (r < 0) return ReadErrorStatus(r);
    if (debug) LogWrite("%s", line);
    // An empty line ends the head. It is tested before the limit, so exactly maxHeaderLines
    // headers are still accepted.
    if (r == 0) break;
    if (lines >= limits.maxHeaderLines) return 400;
    int refused = HandleHeader(req, line);
    // The first refusal wins: a 405 from the request line is not replaced by a later 501.
    if (refused && !status) status = refused;
  }
  return status;
}

void HttpRequestFree(HttpRequest* req) { TplVarsFree(&req->vars); }

// Resetting the record afterwards keeps the old pointer and descriptor from being released twice.
void HttpBodyFree(HttpBody* body) {
  free(body->memory);
  if (body->fd >= 0) close(body->fd);
  *body = HttpBody{};
}

int HttpReadBody(int socket, SSL* tls, const HttpRequest* req, HttpBody* body, int timeoutMs) {
  return HttpReadBodyOf(socket, tls, req->contentLength, body, timeoutMs);
}

// A body up to HTTP_MEMORY_BODY is held in memory, a larger one in a temporary file. Returns 0,
// 408 when it did not arrive whole, 413 when too large, or 500. On failure nothing is left to
// free; on success the caller owns the body.
int HttpReadBodyOf(int socket, SSL* tls, int64_t length, HttpBody* body, int timeoutMs) {
  *body = HttpBody{};
  if (length <= 0) return 0;
  if (length > HTTP_BODY_MAX) return 413;
  if (length <= HTTP_MEMORY_BODY) {
    // One byte more for a terminator, so the body can be parsed as text; body->length does not
    // count it.
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!buf) return 500;
    const int n = static_cast<int>(length);
    if (NetRecvExact(socket, tls, buf, n, timeoutMs) != n) {
      free(buf);
      return 408;
    }
    buf[n] = 0;
    body->memory = buf;
    body->length = length;
    return 0;
  }
  const int fd = SysUnlinkedTempFile("httpbody");
  if (fd < 0) {
    LogWrite("HTTP error: no temporary file for a body (%d)", errno);
    return 500;
  }
  // The body owns the descriptor from here, so the error paths below close it through
  // HttpBodyFree.
  body->fd = fd;
  body->length = length;
  // One deadline for the whole body, as when it is read in one piece.
  const int64_t deadline = NowMs() + timeoutMs;
  static constexpr int kBlock = 64 * 1024;
  std::string block(kBlock, 0);
  for (int64_t stored = 0; stored < length;) {
    const int64_t ms = deadline - NowMs();
    // Never asks for more than is left of this body, as further bytes on the connection belong to
    // the next request. 150000 bytes are read as 65536, 65536 and 18928.
    const int n = static_cast<int>(length - stored < kBlock ? length - stored : kBlock);
    if (ms <= 0 || NetRecvExact(socket, tls, block.data(), n, static_cast<int>(ms)) != n) {
      HttpBodyFree(body);
      return 408;
    }
    for (int done = 0; done < n;) {
      // write may store only part of the block or be interrupted by a signal; the loop goes on
      // from what was stored.
      const ssize_t w = write(fd, block.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        LogWrite("HTTP error: can't store a body (%d)", errno);
        HttpBodyFree(body);
        return 500;
      }
      done += static_cast<int>(w);
    }
    stored += n;
  }
  // The file offset now stands at the end, so whoever reads from this descriptor must set the
  // position first.
  return 0;
}

// A name match on the port beats the unnamed host, wherever they stand in the table; the first
// unnamed one is the fallback, and -1 means neither exists. The whole Host value is compared, so
// "a:8080" does not match a host named "a".
int HttpChooseHost(const HttpHostKey* hosts, int count, int port, const char* host) {
  int unnamed = -1;
  for (int i = 0; i < count; ++i) {
    if (hosts[i].port != port) continue;
    const char* name = hosts[i].name ? hosts[i].name : "";
    if (*name == 0) {
      if (unnamed < 0) unnamed = i;
    } else if (strcasecmp(name, host ? host : "") == 0) {
      return i;
    }
  }
  return unnamed;
}

// Turns the header's two numbers into inclusive positions within the file. 0 means that the whole
// file is to be sent, and the outputs are then not written.
int HttpResolveRange(int64_t first, int64_t last, int64_t size, int64_t* outFirst,
                     int64_t* outLast) {
  if ((first < 0 && last < 0) || size <= 0) return 0;
  if (first < 0) {
    // Only a suffix length was given: 300 of 1000 bytes gives 700 to 999, and 5000 gives the whole
    // 0 to 999.
    first = size - (last < size ? last : size);
    last = size - 1;
  } else if (last < 0) {
    first = first < size - 1 ? first : size - 1;
    last = size - 1;
  } else {
    // Positions behind the end are pulled back to the last byte: 990-2000 of 1000 bytes becomes
    // 990 to 999. A reversed range such as 500-100 shrinks to the single byte 500.
    first = first < size - 1 ? first : size - 1;
    last = last < size - 1 ? last : size - 1;
    if (first > last) last = first;
  }
  // a suffix of 0 bytes leaves nothing to send: the whole file is answered
  if (first > last) return 0;
  *outFirst = first;
  *outLast = last;
  return 1;
}

// File times count 100 ns steps from 1601, Unix times seconds from 1970; the sum is the gap in
// seconds. Times before 1601 would wrap around in the unsigned result.
uint64_t HttpUnixToFileTime(int64_t seconds) {
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

// Reads seven values in fixed order and returns 0 for anything else. "Sun, 06 Nov 1994 08:49:37
// GMT" gives 0, 6, 10, 1994, 8, 49, 37. The zone is not read and the time is taken as GMT; the
// weekday must be a valid name but is not compared with the date.
uint64_t HttpParseDate(const char* text) {
  if (!text) return 0;
  int value[7];  // weekday, day, month, year, hour, minute, second
  int n = 0;
  const char* p = text;
  while (n < 7) {
    p += strspn(p, " ,:;-");
    size_t len = strcspn(p, " ,:;-");
    // The text ended before all seven values were found.
    if (len == 0) return 0;
    int v;
    if (n == 0) {
      v = Prefix(p, len, kDays, 7);
    } else if (n == 2) {
      v = Prefix(p, len, kMonths, 12);
    } else {
      int64_t d = Digits(p, len);
      v = d > 9999 ? -1 : static_cast<int>(d);
    }
    if (v < 0) return 0;
    value[n++] = v;
    p += len;
  }
  const int day = value[1], month = value[2], year = value[3];
  // The lowest year accepted lies well after 1601, so a valid date never yields 0, the value for
  // "no date".
  if (day < 1 || day > 31 || year < 1901 || year > 2100 || value[4] > 23 || value[5] > 59 ||
      value[6] > 59) {
    return 0;
  }
  int64_t seconds =
      DaysFromCivil(year, month + 1, day) * 86400 + value[4] * 3600 + value[5] * 60 + value[6];
  return HttpUnixToFileTime(seconds);
}

char* HttpFormatNow(char* buf, size_t size) {
  return TimeFormatRfc1123(static_cast<int32_t>(time(nullptr)), buf, size);
}

char* HttpFormatFileTime(uint64_t fileTime, char* buf, size_t size) {
  time_t t = static_cast<time_t>(FileTimeToUnix(fileTime));
  struct tm tm {};
  gmtime_r(&t, &tm);
  // The names come from the fixed tables, not from strftime, whose day and month names follow the
  // locale.
  snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char* HttpStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Authorization required";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 406: return "Not acceptable";
    case 408: return "Request timeout";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Codes from 900 on are internal: HttpErrorPageWith sends them as 403 but keeps their own
    // text.
    case 900: return "Session error";
    case 901: return "Invalid session";
    case 902: return "Invalid Remote IP";
    case 903: return "Session decryption error";
    case 904: return "Invalid session time";
    case 905: return "Session timeout";
    case 906: return "Session username too long";
    case 907: return "Session password too long";
    default: return "Unknown";
  }
}

int HttpErrorPage(int socket, SSL* tls, const char* docroot, int status) {
  return HttpErrorPageWith(socket, tls, docroot, status, HttpStatusText);
}

// Sends the page docroot + "404.html" when that regular file exists, else a short built-in one;
// docroot must therefore end with "/", and null asks for the built-in page. The result is the
// status passed in, whether or not sending worked.
int HttpErrorPageWith(int socket, SSL* tls, const char* docroot, int status,
                      const char* (*statusText)(int)) {
  char date[64];
  std::string head = "HTTP/1.1 ";
  // Status 905 goes out as "403 Session timeout", while its page is still looked up as "905.html".
  head += std::to_string(status >= 900 ? 403 : status);
  head += ' ';
  head += statusText(status);
  head += "\r\n";
  head += kServerLine;
  head += "\r\nDate: ";
  head += HttpFormatNow(date, sizeof date);
  head += "\r\n";
  // A 304 has no body by the HTTP standard. It also leaves out "Connection: close", so the
  // connection can be kept.
  if (status == 304) {
    head += "\r\n";
    NetSendAll(socket, tls, head.data(), static_cast<int>(head.size()));
    return status;
  }
  // The built-in page is sent without a Content-Length, so closing the connection is what marks
  // its end.
  head += "Content-Type: text/html\r\nConnection: close\r\n";
  // Without this header a browser would not ask for a login.
  if (status == 401) head += "WWW-Authenticate: Basic realm=\"ZUVABOX\"\r\n";
  // Names the same methods that HttpReadRequest accepts; both must change together.
  if (status == 405) head += "Allow: GET, POST\r\n";
  std::string page;
  struct stat st {};
  if (docroot) {
    page = std::string(docroot) + std::to_string(status) + ".html";
    if (stat(page.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) page.clear();
  }
  if (!page.empty()) {
    head += "Content-Length: " + std::to_string(static_cast<unsigned>(st.st_size)) + "\r\n\r\n";
    NetSendAll(socket, tls, head.data(), static_cast<int>(head.size()));
    NetSendFile(socket, tls, page.c_str());
  } else {
    head += "\r\n<h1>\r\n" + std::to_string(status) + " " + statusText(status) + "\r\n</h1>\r\n";
    NetSendAll(socket, tls, head.data(), static_cast<int>(head.size()));
  }
  return status;
}

void HttpLog(const NetAddress* peer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HttpLogTo("http.log", peer, format, args);
  va_end(args);
}

// The message is cut at 1023 characters, and a null peer leaves the address empty. args is used up
// here; the caller still has to call va_end.
void HttpLogTo(const char* fileName, const NetAddress* peer, const char* format, va_list args) {
  char message[1024];
  vsnprintf(message, sizeof message, format, args);
  // URLs and header values come from the peer: a CR or LF among them would
  // start a line of its own in the file
  StrBlankControls(message);
  char address[64] = "";
  if (peer) NetAddressToText(address, sizeof address, peer);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char line[1200];
  int n = snprintf(line, sizeof line, "[%02d.%02d.%04d %02d:%02d:%02d] %s\t%s\r\n", tm.tm_mday, tm.tm_mon + 1,
                   tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, address, message);
  if (n < 0) return;
  // snprintf returns the length the full line would have had, so it is capped at what the buffer
  // really holds.
  LogAppendLine(fileName, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}
