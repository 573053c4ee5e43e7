// mail.cpp - the mail object, its MIME writer and the outgoing spool.
//
// A message is written once, into a ".tmp" file that nobody else looks at,
// and becomes visible to the spooler only by its commit to ".out" (synced,
// then renamed; common/files). The spool
// name carries a process-wide counter taken atomically, and the ".tmp" file
// is created exclusively, so two dialogs queueing in the same millisecond
// never write into one file.
#include "net/mail.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/checksum.h"
#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysdefs.h"
#include "common/time.h"

namespace {

// Builds mail messages in memory, writes them as MIME text and queues them as spool files.
// MailCreate starts a message, MailAddPart hangs parts into a tree with part 0 as its root, and
// MailQueue checks the result and sends it through MailWriteMessage and the recursive
// MailWriteBody into a stream that turns LF into CRLF. After the commit it moves the next run
// time. MailSetOutPath has to come before queueing, and the message stays the caller's to free.
// The process-wide state is atomic or locked, but a message has no lock of its own.
std::atomic<uint32_t> g_spoolCounter{0};
// MailSetNextRun overwrites this time, MailMoveNextRun changes it only from the value its caller
// expects.
std::atomic<int32_t> g_nextRun{0};
std::atomic<void (*)(void)> g_nextRunMoved{nullptr};
std::atomic<int> g_spoolerRunning{0};
// Guards g_outPath: a path read while another thread writes it could mix both values, so MailQueue
// takes its own copy under the lock.
std::mutex g_outPathLock;
char g_outPath[ZUVA_MAX_PATH];

// The sender when neither the message nor the profile names one.
constexpr const char* kDefaultSender = "zuvabox@localhost";
// The right-hand word of every Message-ID of this installation.
constexpr const char* kMessageIdDomain = "zuvabox.mail";

// Null stays null, so callers compare with the source to tell a missing value from a failed
// strdup.
char* Dup(const char* s) { return s ? strdup(s) : nullptr; }

// Header values come from the profile, from modules and from the line (a
// fax station id): a CR or LF in them would start a header of its own.
// Control characters are dropped; tabs become blanks.
std::string HeaderValue(const char* text) {
  std::string out;
  if (!text) return out;
  // Read as unsigned: where char is signed, a byte such as 0xE9 would be negative and be dropped
  // as a control character.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '\t') {
      out += ' ';
    } else if (*p < 32 || *p == 127) {
      continue;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

// A subject with bytes outside ASCII goes out as RFC 2047 encoded words of
// ISO-8859-1 (the suite's text), each short enough for a header line.
std::string EncodeSubject(const std::string& subject) {
  bool plain = true;
  for (unsigned char c : subject) {
    if (c >= 128) plain = false;
  }
  if (plain) return subject;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out, word;
  // Closes the current encoded word. The line break and blank between two words fold the header,
  // and a reader drops that gap when it joins the words.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += "\n ";
    out += "=?ISO-8859-1?Q?" + word + "?=";
    word.clear();
  };
  for (unsigned char c : subject) {
    std::string enc;
    if (c == ' ') {
      // In Q encoding an underscore stands for a blank, so a real underscore goes out as =5F.
      enc = "_";
    } else if (c >= 128 || c == '=' || c == '?' || c == '_' || c < 32 ||
               !(isalnum(c) || strchr("!*+-/.,:;()", c))) {
      enc = {'=', kHex[c >> 4], kHex[c & 15]};
    } else {
      enc = static_cast<char>(c);
    }
    // A word holds at most 45 encoded characters: with 15 in front and 2 behind that makes 62, or
    // 71 after "Subject: ". The test comes before the append, so an =XX triple is never split
    // between two words.
    if (word.size() + enc.size() > 45) flush();
    word += enc;
  }
  flush();
  return out;
}

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && StrIsSpace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && StrIsSpace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string ProfileText(const char* key, size_t size = 512) {
  std::string buf(size, '\0');
  ProfileGetString("smtp", key, buf.data(), buf.size());
  // Cuts the buffer at the first NUL. It started out filled with zeros, so an untouched buffer
  // becomes an empty string.
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// Write hook of the stream: puts a CR in front of each LF and passes other bytes on, a CR too.
// Writers must therefore send a bare LF, because CR LF would leave here as CR CR LF. Nothing is
// remembered between calls, so it does not matter where stdio cuts the data.
ssize_t CrLfWrite(void* cookie, const char* data, size_t size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  char out[8192];
  size_t used = 0, done = 0;
  auto flush = [&]() -> bool {
    if (!FileWriteAll(fd, out, used)) return false;
    used = 0;
    return true;
  };
  for (; done < size; ++done) {
    // One input byte can take two output bytes, so there must be room for two before each.
    if (used + 2 > sizeof out && !flush()) return done ? static_cast<ssize_t>(done) : -1;
    if (data[done] == '\n') out[used++] = '\r';
    out[used++] = data[done];
  }
  if (!flush()) return -1;
  return static_cast<ssize_t>(size);
}

int CrLfClose(void* cookie) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  return close(fd);
}

// The spool's stream leaves the descriptor to its committer.
int CrLfKeep(void*) { return 0; }

// The descriptor itself travels in the cookie pointer, so no cookie has to be allocated or freed.
// With closeFd false, fclose still flushes but leaves the descriptor open.
FILE* OpenCrLf(int fd, bool closeFd) {
  cookie_io_functions_t io{};
  io.write = CrLfWrite;
  io.close = closeFd ? CrLfClose : CrLfKeep;
  FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
  if (f) setvbuf(f, nullptr, _IOFBF, 65536);
  return f;
}

void Put(FILE* f, const char* s) { fputs(s, f); }

// Computed in 64 bits and then cut to 32, so the value wraps about every 49.7 days. It can tell
// names apart but not order them.
uint32_t TickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec / 1000000));
}

// The first four nonce bytes. MailWriteBody XORs the part index into them, so the multiparts of
// one message get different boundaries: 12345678 with index 3 gives 1234567b.
uint32_t BoundaryBase(const MailMessage* m) {
  uint32_t v;
  memcpy(&v, m->nonce, 4);
  return v;
}

// Encodes the whole block in memory and sends it through MailWriteText, which turns the encoder's
// CR LF into the LF that the stream expects. Base64 has no dots, so dot doubling changes nothing
// here.
void WriteBase64Lines(FILE* f, const void* data, size_t length) {
  if (!data || !length) return;
  size_t need = MailBase64Encode(nullptr, data, length, 72);
  if (need == 0) return;
  char* text = static_cast<char*>(malloc(need));
  if (!text) return;
  MailBase64Encode(text, data, length, 72);
  MailWriteText(f, text);
  free(text);
}

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct MimeEntry {
  const char* ext;
  const char* type;
};
// Extensions stand without their dot. MimeTypeByExtension scans from the top and ignores case, so
// the first match wins.
const MimeEntry kMimeTable[] = {
    {"asc", "text/plain"}, {"txt", "text/plain"},
    {"au", "audio/basic"}, {"snd", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"bin", "application/octet-stream"}, {"exe", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"dbhtml", "text/html"}, {"htm", "text/html"}, {"html", "text/html"},
    {"dbxml", "application/atom+xml"},
    {"dbxsl", "text/xsl"},
    {"doc", "application/msword"},
    {"dvi", "application/x-dvi"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"}, {"ps", "application/postscript"},
    {"gif", "image/gif"},
    {"gz", "application/x-gzip"},
    {"ico", "image/ico"},
    {"jpe", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"mid", "audio/midi"}, {"midi", "audio/midi"},
    {"mov", "video/quicktime"}, {"qt", "video/quicktime"},
    {"mp2", "audio/mpeg"}, {"mp3", "audio/mpeg"},
    {"mpe", "video/mpeg"}, {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"},
    {"otf", "application/x-font-opentype"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd"}, {"xls", "application/vnd"},
    {"rtf", "text/rtf"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    {"ttf", "application/x-font-ttf"},
    {"wav", "audio/x-wav"},
    {"woff", "application/x-font-woff"},
    {"xml", "text/xml"}, {"xsl", "text/xml"},
    {"zip", "application/zip"},
};

// The position of a character is its 6-bit value, for the encoder and for MailBase64Value alike,
// so the order must not change.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- process-wide state ----

void MailSetOutPath(const char* path) {
  std::lock_guard<std::mutex> g(g_outPathLock);
  // Null becomes an empty path, with which MailQueue refuses to queue. The spool name is appended
  // directly, so the path has to bring its own trailing separator.
  StrLCpy(g_outPath, path ? path : "", sizeof g_outPath);
}

const char* MailGetOutPath() {
  std::lock_guard<std::mutex> g(g_outPathLock);
  return g_outPath;
}

void MailSetSpoolerRunning(int running) { g_spoolerRunning.store(running ? 1 : 0); }
// Stores before calling the hook, so a hook that asks MailGetNextRun gets the new time. The hook
// runs on the caller's thread.
void MailSetNextRun(int32_t time) {
  g_nextRun.store(time);
  if (auto moved = g_nextRunMoved.load()) moved();
}
void MailSetNextRunHook(void (*moved)(void)) { g_nextRunMoved.store(moved); }
int32_t MailGetNextRun() { return g_nextRun.load(); }
// Returns 0 and leaves the time alone when it is no longer the expected one. If a caller read 100
// and wants 400, but MailQueue has set 105 meanwhile, the exchange fails and 105 stays.
int MailMoveNextRun(int32_t expected, int32_t time) {
  if (!g_nextRun.compare_exchange_strong(expected, time)) return 0;
  if (auto moved = g_nextRunMoved.load()) moved();
  return 1;
}

// ---- the mail object ----

MailMessage* MailCreate(const char* from, const char* to, const char* subject) {
  // Zeroed memory lets MailFree run on a half-built message: pointers not yet set are null and the
  // part count is 0.
  MailMessage* m = static_cast<MailMessage*>(calloc(1, sizeof(MailMessage)));
  if (!m) return nullptr;
  m->from = Dup(from);
  m->to = Dup(to);
  m->subject = Dup(subject);
  if ((from && !m->from) || (to && !m->to) || (subject && !m->subject)) {
    MailFree(m);
    return nullptr;
  }
  if (getrandom(m->nonce, sizeof m->nonce, 0) != static_cast<ssize_t>(sizeof m->nonce)) {
    // Without the kernel's randomness the address, the time and the tick
    // still set messages apart.
    uint64_t v[2] = {reinterpret_cast<uintptr_t>(m) ^ static_cast<uint64_t>(time(nullptr)),
                     TickMs() ^ (static_cast<uint64_t>(g_spoolCounter.load()) << 32)};
    memcpy(m->nonce, v, sizeof m->nonce);
  }
  return m;
}

// Returns the index of the new part, or -1 with the counted parts unchanged. From the second part
// on, the parent must already exist, so it has a lower index than its child and the recursion in
// MailWriteBody comes to an end. Strings are copied; for a file part, data is the path and not the
// content.
int MailAddPart(MailMessage* m, int parent, const char* contentType, const char* data,
                int flags) {
  if (!m) return -1;
  if (m->partCount > 0) {
    if (parent < 0 || parent >= m->partCount) return -1;
  } else {
    parent = 0;
  }
  // A given type overrules the caller's flags: multipart/ sets the multipart flag, text/ clears
  // the binary flag and other types set it. Without a type the flags stay as passed.
  if (contentType) {
    if (StrStartsWithNoCase(contentType, "multipart/")) {
      flags |= MAIL_PART_MULTIPART;
    } else {
      flags &= ~MAIL_PART_MULTIPART;
      if (StrStartsWithNoCase(contentType, "text/")) {
        flags &= ~MAIL_PART_BINARY;
      } else {
        flags |= MAIL_PART_BINARY;
      }
    }
  }
  if (!data && !(flags & MAIL_PART_MULTIPART)) return -1;
  const char* type = contentType;
  if (!type) {
    if (flags & MAIL_PART_FILE) {
      if (!data) return -1;
      type = MimeTypeByExtension(data, "application/octet-stream");
    } else {
      type = "text/plain";
    }
  }
  int count = m->partCount + 1;
  // Room grows in steps of 16: the first part allocates 16 slots, parts 2 to 16 reuse them and the
  // 17th makes it 32. The capacity is not stored but worked out from partCount, so both formulas
  // must stay alike.
  int room = (count + 15) / 16 * 16;
  int oldRoom = (m->partCount + 15) / 16 * 16;
  if (room != oldRoom || !m->parts) {
    MailPart* grown =
        static_cast<MailPart*>(realloc(m->parts, sizeof(MailPart) * static_cast<size_t>(room)));
    // A failed growth leaves the parts added so far as they were.
    if (!grown) return -1;
    m->parts = grown;
  }
  MailPart& p = m->parts[m->partCount];
  p.parent = parent;
  p.contentType = strdup(type);
  p.data = Dup(data);
  p.flags = flags;
  // The part is not counted yet and MailFree looks only at counted parts, so its strings are freed
  // here.
  if (!p.contentType || (data && !p.data)) {
    free(p.contentType);
    free(p.data);
    return -1;
  }
  return m->partCount++;
}

void MailFree(MailMessage* m) {
  if (!m) return;
  for (int i = 0; i < m->partCount; ++i) {
    free(m->parts[i].contentType);
    free(m->parts[i].data);
  }
  free(m->parts);
  free(m->from);
  free(m->to);
  free(m->subject);
  free(m);
}

// ---- writers ----

FILE* MailOpenTextFile(int fd) { return OpenCrLf(fd, true); }

// The bias is in minutes west of UTC, so the sign turns round in the text: -60 gives +0100 and 300
// gives -0500.
void MailFormatZone(char* buf, size_t size, int bias) {
  int a = bias < 0 ? -bias : bias;
  snprintf(buf, size, "%s%02d%02d", bias < 0 ? "+" : "-", a / 60, a % 60);
}

char* MailFormatDate(char* buf, size_t size) {
  if (!buf || !size) return buf;
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char zone[16];
  // tm_gmtoff counts seconds east of UTC, hence the minus: 19800 becomes -330 and prints as +0530.
  MailFormatZone(zone, sizeof zone, static_cast<int>(-t.tm_gmtoff / 60));
  snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d %s", kWeekdays[t.tm_wday % 7], t.tm_mday,
           kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, zone);
  return buf;
}

// Accepts CR, LF or CR LF as a line end, writes LF and closes an unfinished last line. Empty or
// null text gives one empty line.
void MailWriteText(FILE* f, const char* text) {
  if (!text || !*text) {
    Put(f, "\n");
    return;
  }
  bool lineStart = true;
  const char* p = text;
  while (*p) {
    if (*p == '\r' || *p == '\n') {
      if (*p == '\r' && p[1] == '\n') ++p;
      ++p;
      fputc('\n', f);
      lineStart = true;
      continue;
    }
    // In SMTP a line with a lone dot ends the message, so a leading dot is doubled: ".b" goes out
    // as "..b".
    if (lineStart && *p == '.') fputc('.', f);
    fputc(*p, f);
    lineStart = false;
    ++p;
  }
  if (!lineStart) fputc('\n', f);
}

void MailWriteQuotedPrintable(FILE* f, const char* text) {
  int col = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p;
       ++p) {
    if (*p == '\r' || *p == '\n') {
      if (*p == '\r' && p[1] == '\n') ++p;
      fputc('\n', f);
      col = 0;
      continue;
    }
    // Soft break: the reader joins a line ending in = with the next one. It comes before the
    // character, so an =XX triple stays whole, and it sets the column to 0, where a dot has to be
    // doubled again.
    if (col > 73) {
      Put(f, "=\n");
      col = 0;
    }
    unsigned c = *p;
    // 0xE9 goes out as =E9 and the equals sign itself as =3D.
    if ((c < 32 && c != '\t') || c == 127 || c >= 128 || c == '=') {
      fprintf(f, "=%02X", c);
      col += 3;
    } else {
      if (c == '.' && col == 0) fputc('.', f);
      fputc(static_cast<int>(c), f);
      col += 1;
    }
  }
  fputc('\n', f);
}

void MailWriteBase64(FILE* f, const char* text) {
  if (text) WriteBase64Lines(f, text, strlen(text));
}

int MailWriteBase64File(FILE* f, const char* path) {
  size_t size = 0;
  char* data = path ? FileRead(path, &size) : nullptr;
  if (!data) return 0;
  WriteBase64Lines(f, data, size);
  free(data);
  return 1;
}

// Writes one part with its headers; a multipart calls this method again for each child, in the
// order the parts were added. An index out of range writes nothing.
void MailWriteBody(FILE* f, const MailMessage* m, int index) {
  if (!m || index < 0 || index >= m->partCount) return;
  const MailPart& p = m->parts[index];
  std::string type = HeaderValue(p.contentType);
  if (p.flags & MAIL_PART_MULTIPART) {
    uint32_t boundary = BoundaryBase(m) ^ static_cast<uint32_t>(index);
    fprintf(f, "Content-Type: %s; \n boundary=\"=_zuvabox.%08x\"\n", type.c_str(), boundary);
    Put(f, "\n");
    if (index == 0) Put(f, "This message is in MIME format.\n\n");
    for (int i = 0; i < m->partCount; ++i) {
      // Part 0 is its own parent, so without the first test it would call itself without end.
      if (i == index || m->parts[i].parent != index) continue;
      fprintf(f, "--=_zuvabox.%08x\n", boundary);
      MailWriteBody(f, m, i);
    }
    fprintf(f, "--=_zuvabox.%08x--\n\n", boundary);
    return;
  }
  if (p.flags & MAIL_PART_FILE) {
    if (p.flags & MAIL_PART_BINARY) {
      // The name sits inside quotes of a header: no quote, backslash or
      // control character of a file name may leave them.
      std::string name = HeaderValue(FileNamePart(p.data));
      for (char& c : name) {
        if (c == '"' || c == '\\') c = '_';
      }
      struct stat st{};
      unsigned size = stat(p.data, &st) == 0 ? static_cast<unsigned>(st.st_size) : 0;
      fprintf(f, "Content-Type: %s;\n name=\"%s\"\n", type.c_str(), name.c_str());
      Put(f, "Content-Transfer-Encoding: base64\n");
      fprintf(f, "Content-Disposition: attachment;\n filename=\"%s\";\n size=%u\n", name.c_str(),
              size);
      if (p.flags & MAIL_PART_CONTENT_ID) fprintf(f, "Content-ID: <%s>\n", name.c_str());
      Put(f, "\n");
      MailWriteBase64File(f, p.data);
    }
    Put(f, "\n");
    return;
  }
  if (!(p.flags & MAIL_PART_BINARY)) {
    fprintf(f, "Content-Type: %s\n", type.c_str());
    // Read anew for each text part. A missing or unknown value ends in quoted-printable.
    std::string enc = Trimmed(ProfileText("text-encoding", 20).c_str());
    if (strcasecmp(enc.c_str(), "8bit") == 0) {
      Put(f, "Content-Transfer-Encoding: 8bit\n\n");
      MailWriteText(f, p.data);
    } else if (strcasecmp(enc.c_str(), "base64") == 0) {
      Put(f, "Content-Transfer-Encoding: base64\n\n");
      MailWriteBase64(f, p.data);
    } else {
      Put(f, "Content-Transfer-Encoding: quoted-printable\n\n");
      MailWriteQuotedPrintable(f, p.data);
    }
  }
  Put(f, "\n");
}

void MailWriteMessage(FILE* f, const MailMessage* m) {
  if (!f || !m) return;
  std::string from = HeaderValue(m->from);
  // The message's own sender comes first, then the profile's, then the default. The test for empty
  // follows the cleaning, so a sender made of control characters alone counts as none.
  if (from.empty()) from = HeaderValue(Trimmed(ProfileText("from").c_str()).c_str());
  if (from.empty()) from = kDefaultSender;
  // A sender with a < is taken as complete; a bare address gets the display name and the brackets.
  if (from.find('<') != std::string::npos) {
    fprintf(f, "From: %s\n", from.c_str());
  } else {
    fprintf(f, "From: ZUVABOX <%s>\n", from.c_str());
  }
  std::string to = HeaderValue(m->to);
  fprintf(f, to.find('<') != std::string::npos ? "To: %s\n" : "To: <%s>\n", to.c_str());
  fprintf(f, "Subject: %s\n", EncodeSubject(HeaderValue(m->subject)).c_str());

  // The Message-ID digest: the message's own random value, folded with the
  // profile texts and every part's data.
  uint8_t id[16];
  memcpy(id, m->nonce, sizeof id);
  // XORs the MD5 of a text into the id. Two equal texts cancel each other out, but the nonce
  // remains underneath. For a file part it is the path that is folded in.
  auto fold = [&](const char* text) {
    if (!text) return;
    uint8_t d[16];
    Md5Digest(d, text, strlen(text));
    StrMemXor(id, d, sizeof id);
  };
  std::string agent = HeaderValue(Trimmed(ProfileText("agent").c_str()).c_str());
  if (!agent.empty()) fprintf(f, "X-User-Agent: %s\n", agent.c_str());
  fold(agent.c_str());
  if (ProfileGetYesNo("smtp", "use_returnpath")) {
    std::string rp = HeaderValue(Trimmed(ProfileText("returnpath").c_str()).c_str());
    if (!rp.empty()) {
      fprintf(f, rp.find('<') != std::string::npos ? "Return-Path: %s\n" : "Return-Path: <%s>\n",
              rp.c_str());
      fold(rp.c_str());
    }
  }
  for (int i = 0; i < m->partCount; ++i) fold(m->parts[i].data);
  uint32_t words[4];
  // Joins the bytes lowest first, whatever the byte order of the machine: 01 02 03 04 prints as
  // 04030201.
  for (int i = 0; i < 4; ++i) {
    words[i] = static_cast<uint32_t>(id[i * 4]) | static_cast<uint32_t>(id[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(id[i * 4 + 2]) << 16 |
               static_cast<uint32_t>(id[i * 4 + 3]) << 24;
  }
  fprintf(f, "Message-ID: <%08x%08x%08x%08x@%s>\n", words[0], words[1], words[2], words[3],
          kMessageIdDomain);
  char date[64];
  fprintf(f, "Date: %s\n", MailFormatDate(date, sizeof date));
  fprintf(f, "Mime-Version: 1.0\nX-Mailer: ZUVABOX v%d.%d.%d (%d)\n", 3, 0, 27, 34);
  // MailWriteBody adds the content headers and the blank line that ends the header block; without
  // parts that blank line is written here.
  if (m->partCount > 0) {
    MailWriteBody(f, m, 0);
  } else {
    Put(f, "\n");
  }
}

// ---- queueing ----

int MailQueue(MailMessage* m, char* spoolName, size_t size) {
  // Emptied first, so the caller finds an empty name after a failure.
  if (spoolName && size) *spoolName = 0;
  // Only a warning: the message is still written to the spool.
  if (!g_spoolerRunning.load()) LogWrite("SMTP warning: spooler not running");
  char outPath[ZUVA_MAX_PATH];
  {
    std::lock_guard<std::mutex> g(g_outPathLock);
    StrLCpy(outPath, g_outPath, sizeof outPath);
  }
  if (!*outPath) {
    LogWrite("SMTP error: outgoing directory not set");
    return 0;
  }
  if (!m || !m->to || !*m->to) {
    LogWrite("SMTP error: no recipient");
    return 0;
  }
  std::string to = HeaderValue(m->to);
  if (!strchr(m->to, '@')) {
    LogWrite("SMTP error: mail to '%s': invalid recipient", to.c_str());
    return 0;
  }
  if (m->partCount <= 0) {
    LogWrite("SMTP error: mail to '%s': no content", to.c_str());
    return 0;
  }
  // Checked before a spool name is taken, because MailWriteBody returns nothing that could report
  // an absent file later.
  for (int i = 0; i < m->partCount; ++i) {
    const MailPart& p = m->parts[i];
    if ((p.flags & MAIL_PART_FILE) && (!p.data || !FileExists(p.data))) {
      LogWrite("SMTP error: mail to '%s': file '%s' does not exist", to.c_str(),
               p.data ? p.data : "");
      return 0;
    }
  }

  // The ".out" name and its ".tmp" sibling are chosen together; the
  // message becomes ".out" only by its commit, synced first, so neither a
  // failed write nor a power cut leaves a short or empty ".out" that the
  // spooler would send as if it were whole.
  char tmp[ZUVA_MAX_PATH + 32];
  char out[ZUVA_MAX_PATH + 32];
  FileCommitter file;
  bool open = false;
  // Only a name that is already taken leads to another try, with a new counter value. Other errors
  // end the loop at once.
  for (int attempt = 0; attempt < 1000 && !open; ++attempt) {
    uint32_t n = g_spoolCounter.fetch_add(1) + 1;
    // Time, tick and counter give 24 hex digits; with ".tmp" and the NUL that is 29 bytes, within
    // the 32 added to the size of the path.
    snprintf(tmp, sizeof tmp, "%s%08x%08x%08x.tmp", outPath, static_cast<uint32_t>(TimeNow()),
             TickMs(), n);
    StrLCpy(out, tmp, sizeof out);
    out[strlen(out) - 3] = 0;
    StrLCat(out, "out", sizeof out);
    open = file.Open(out, 0660, 0, tmp);
    if (!open && errno == EEXIST) {
      LogWrite("SMTP error: mail to '%s': spooler file '%s' already exists", to.c_str(),
               FileStripProgramFolder(tmp));
      continue;
    }
    if (!open) break;
  }
  if (!open) {
    LogWrite("SMTP error: mail to '%s': can't write spooler file '%s' (error #%u)", to.c_str(),
             FileStripProgramFolder(tmp), static_cast<unsigned>(errno));
    return 0;
  }
  // The stream must leave the descriptor open, since the committer still works with the file after
  // fclose.
  FILE* f = OpenCrLf(file.Fd(), false);
  if (!f) {
    int e = errno;
    file.Abort();
    LogWrite("SMTP error: mail to '%s': can't write spooler file '%s' (error #%u)", to.c_str(),
             FileStripProgramFolder(tmp), static_cast<unsigned>(e));
    return 0;
  }
  MailWriteMessage(f, m);
  // Both checks are needed: ferror tells of writes that have failed so far, while fclose flushes
  // the rest and can fail by itself. The error number of the first failure is kept for the log.
  bool failed = ferror(f) != 0;
  int e = errno;
  if (fclose(f) != 0 && !failed) {
    failed = true;
    e = errno;
  }
  if (failed) {
    file.Abort();
    LogWrite("SMTP error: mail to '%s': can't write spooler file '%s' (error #%u)", to.c_str(),
             FileStripProgramFolder(tmp), static_cast<unsigned>(e ? e : EIO));
    return 0;
  }
  if (!file.Commit()) {
    LogWrite("SMTP error: mail to '%s': can't rename spooler file '%s' (error #%u)", to.c_str(),
             FileStripProgramFolder(tmp), static_cast<unsigned>(errno));
    return 0;
  }
  // Comes after the commit, because the hook is called at once and the ".out" file must exist by
  // then.
  MailSetNextRun(TimeNow() + 5);
  if (spoolName && size) StrLCpy(spoolName, out, size);
  return 1;
}

// ---- MIME types and base64 ----

const char* MimeTypeByExtension(const char* name, const char* defaultType) {
  if (!name) return defaultType;
  // The last dot counts, so "a.tar.gz" looks up "gz". A name that ends in a dot gets the default.
  const char* dot = strrchr(name, '.');
  if (!dot || !dot[1]) return defaultType;
  for (const MimeEntry& e : kMimeTable) {
    if (strcasecmp(dot + 1, e.ext) == 0) return e.type;
  }
  return defaultType;
}

// With a null dst it returns a buffer size that includes the NUL, otherwise the length written
// without it. For 54 bytes at line length 72 the estimate is 74 + 4 + 1 = 79, while 72 characters,
// CR LF and the NUL take 75. Empty input gives 0 in both cases.
size_t MailBase64Encode(char* dst, const void* data, size_t length, int lineLength) {
  if (!data || !length) {
    if (dst) *dst = 0;
    return 0;
  }
  if (!dst) {
    size_t n = (4 * length + 8) / 3;
    if (lineLength > 0) n += (static_cast<size_t>(lineLength) + n) * 2 / static_cast<size_t>(lineLength);
    return n + 1;
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t o = 0, col = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    size_t left = length - i;
    if (left > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    dst[o++] = kAlphabet[(v >> 18) & 63];
    dst[o++] = kAlphabet[(v >> 12) & 63];
    dst[o++] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[o++] = left > 2 ? kAlphabet[v & 63] : '=';
    col += 4;
    // Breaks only when another group would not fit and input remains; the last line gets its break
    // after the loop. At 72 a line holds 18 groups, or 54 bytes.
    if (lineLength > 0 && i + 3 < length && col + 4 > static_cast<size_t>(lineLength)) {
      dst[o++] = '\r';
      dst[o++] = '\n';
      col = 0;
    }
  }
  if (lineLength > 0) {
    dst[o++] = '\r';
    dst[o++] = '\n';
  }
  dst[o] = 0;
  return o;
}

int MailBase64Value(int c) {
  if (c < 0 || c >= 128) return -1;
  const char* p = strchr(kAlphabet, c);
  // strchr also finds the terminating NUL, so c = 0 has to be excluded.
  return (p && c) ? static_cast<int>(p - kAlphabet) : -1;
}

// Returns the number of bytes, or 0xFFFFFFFF for malformed text; a null dst only counts.
// Characters outside the alphabet, such as line breaks, are skipped. Earlier groups are already in
// dst when an error shows up later.
uint32_t MailBase64Decode(void* dst, const char* text, size_t length) {
  if (!text) return 0;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t n = 0;
  int values[4];
  int have = 0, pads = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v;
    if (c == '=') {
      v = 0;
      ++pads;
    } else {
      v = MailBase64Value(c);
      if (v < 0) continue;
      // After padding only more padding may complete the group.
      if (pads) return 0xFFFFFFFFu;
    }
    values[have++] = v;
    if (have == 4) {
      uint32_t w = static_cast<uint32_t>(values[0]) << 18 | static_cast<uint32_t>(values[1]) << 12 |
                   static_cast<uint32_t>(values[2]) << 6 | static_cast<uint32_t>(values[3]);
      // "TWE=" gives the values 19, 22, 4 and 0, so w is 0x4D6100; one pad leaves two bytes, 4D
      // 61.
      int bytes = pads == 0 ? 3 : pads == 1 ? 2 : 1;
      if (out) {
        out[n] = static_cast<uint8_t>(w >> 16);
        if (bytes > 1) out[n + 1] = static_cast<uint8_t>(w >> 8);
        if (bytes > 2) out[n + 2] = static_cast<uint8_t>(w);
      }
      n += static_cast<uint32_t>(bytes);
      have = 0;
      // A padded group ends the data, and text after it is not read.
      if (pads) return n;
    }
  }
  // One to three characters left over do not make a group.
  if (have != 0) return 0xFFFFFFFFu;
  return n;
}
