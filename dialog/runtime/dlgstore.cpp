// dlgstore.cpp - the call log, the daily cleanup and the small text rules
// of the notifications (see dlgruntime.h).
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/dlgsql.h"

using dlg::Rows;
using dlg::Sql;

int NotifyMediaKind(const char* extension) {
  if (!extension) return 0;
  for (const char* audio : {"wav", "pcm", "mp3"})
    if (strcasecmp(extension, audio) == 0) return 1;
  for (const char* fax : {"tif", "pdf"})
    if (strcasecmp(extension, fax) == 0) return 2;
  return 0;
}

int NotifyCheckMailAddress(const char* text) {
  if (!text) return 0;
  int at = 0, dots = 0;
  for (const char* p = text; *p; p++) {
    if (isalnum(static_cast<unsigned char>(*p))) continue;
    at += *p == '@';
    dots += *p == '.';
  }
  return at == 1 && dots >= 1 ? 1 : 0;
}

// ------------------------------------------------------------------ log row

namespace {

// New log rows of this module's dialogs choose their sortid one at a time.
std::mutex g_sortIdLock;

// Whether a row holds this sortid already.
bool SortIdTaken(DialogContext* ctx, const char* sortid) {
  Rows r(ctx, Sql("SELECT sortid FROM logfile WHERE sortid = ").Value(sortid));
  return r.Next();
}

}  // namespace

uint32_t NotifyLogEntry(DialogContext* ctx, uint32_t sortid, const DlgContact* contact,
                        const char* result, const char* recordFile, int flag) {
  const char* userid = flag || !contact ? "0" : contact->userid;
  char called[512] = "";
  if (contact && contact->lastname1[0]) DlgContactDisplayName(ctx, contact, called, sizeof called);
  std::string record, ext;
  if (recordFile) {
    record = recordFile;
    size_t dot = record.rfind('.');
    if (dot != std::string::npos) {
      ext = record.substr(dot + 1);
      record.resize(dot);
    }
  }

  if (sortid) {
    char id[9];
    snprintf(id, sizeof id, "%08x", sortid);
    Sql sql("UPDATE logfile SET userid=");
    sql.Value(userid);
    if (contact) {
      if (contact->phone_int[0]) sql.Raw(", phone_local=").Value(contact->phone_int);
      if (called[0]) sql.Raw(", called=").Value(called);
      sql.Raw(", calledid=").Value(contact->contactid);
    }
    if (result) sql.Raw(", result=").Value(result);
    if (recordFile) sql.Raw(", record=").Value(record.c_str()).Raw(", rec_ext=").Value(ext.c_str());
    sql.Raw(" WHERE sortid=").Value(id);
    if (!dlg::Exec(ctx, sql)) {
      LogWrite("error: ODBCExec: %s", sql.c_str());
      return 0;
    }
    return sortid;
  }

  // Rows are updated and deleted by their sortid, so a new row takes one no
  // other row has: the time of a later second when this one is taken (the
  // unique index refuses the second row of a second). A taken second is
  // looked for before the insert, so calls of the same second (which the
  // dialogs of this module share one lock for) are a retry and no refused
  // statement; only a writer outside the lock can still meet the index, and
  // then the database's refusal is followed by the retry.
  std::lock_guard<std::mutex> g(g_sortIdLock);
  int32_t now = DlgNow();
  const std::string when = dlg::LogTime(now);
  char first[9];
  DlgSortId(first, now);
  for (int attempt = 0; attempt < 120; attempt++) {
    char id[9];
    DlgSortId(id, now + attempt);
    if (SortIdTaken(ctx, id)) continue;
    Sql sql("INSERT INTO logfile VALUES(");
    sql.Value(userid).Raw(", ").Value(id).Raw(", ").Value(when.c_str()).Raw(", ").Value(ctx->caller);
    sql.Raw(", ").Value(contact ? contact->phone_int : "").Raw(", ").Value(called);
    sql.Raw(", ").Value(contact ? contact->contactid : "").Raw(", ").Value(result ? result : "");
    sql.Raw(", ").Value(record.c_str()).Raw(", '', ").Value(ext.c_str()).Raw(")");
    if (dlg::Exec(ctx, sql)) {
      if (attempt > 0) LogWrite("%s: log row: sortid %s taken, retried as %s", ctx->ruleName, first, id);
      return ~static_cast<uint32_t>(now + attempt);
    }
    if (!SortIdTaken(ctx, id)) {
      LogWrite("error: ODBCExec: %s", sql.c_str());
      return 0;
    }
  }
  LogWrite("error: ODBCExec: no free sortid for a log row");
  return 0;
}

// ----------------------------------------------------------------- cleanup

namespace {

// A folder of the profile with its closing "/", "" when not configured.
std::string ProfileFolder(const char* section, const char* key) {
  char path[1024] = "";
  ProfileGetPath(section, key, path, sizeof path);
  std::string folder = path;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// A record names a file inside its folder: a plain name, never a path.
bool PlainRecord(const std::string& record) {
  return !record.empty() && record.find('/') == std::string::npos && record != "." && record != "..";
}

struct Cleanup {
  DialogContext* ctx;
  int marked = 0;
  int deleted = 0;

  void Delete(const std::string& folder, const std::string& record, std::initializer_list<const char*> exts) {
    if (folder.empty()) return;
    for (const char* ext : exts)
      if (unlink((folder + record + ext).c_str()) == 0) deleted++;
  }

  // The records of the rows that expired (time from the sortid) or, with
  // days 0, all rows of the query.
  std::vector<std::string> Expired(const Sql& query, const char* column, int days) {
    std::vector<std::string> records;
    Rows r(ctx, query);
    int32_t limit = DlgNow() - days * 86400;
    while (r.Next()) {
      if (days > 0 && DlgSortIdTime(r.Text("sortid")) >= limit) continue;
      std::string record = r.Text(column);
      if (record.empty()) continue;
      if (!PlainRecord(record)) {
        LogWrite("database cleanup: error: record '%s' is not a file name, skipped", record.c_str());
        continue;
      }
      records.push_back(record);
    }
    return records;
  }

  bool Mark(const char* table, const char* column, const std::string& record) {
    Sql sql("UPDATE ");
    sql.Raw(table).Raw(" SET ").Raw(column).Raw(" = 'del' WHERE record = ").Value(record.c_str());
    if (!dlg::Exec(ctx, sql)) return false;
    marked++;
    return true;
  }
};

}  // namespace

namespace {
std::atomic<void (*)(DialogContext*)> g_cleanupHook{nullptr};
std::atomic<unsigned> g_claims{0};

// Claims the day's cleanup for this dialog: of all dialogs that read the
// same due value, only the one whose conditional update still finds it
// changes the row. The update writes a mark of its own behind the next day
// (the value's number stays readable), which tells that dialog the row was
// its change; the plain next day replaces the mark afterwards.
bool ClaimCleanup(DialogContext* ctx, const std::string& read, int32_t day) {
  const std::string next = std::to_string(day + 1);
  char mark[64];
  snprintf(mark, sizeof mark, "%s/%lx.%x.%u", next.c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ctx)),
           static_cast<unsigned>(getpid()), g_claims.fetch_add(1));
  Sql claim("UPDATE config SET value = ");
  claim.Value(mark).Raw(" WHERE label = 'nextCleanup' AND ");
  if (read.empty())
    claim.Raw("(value IS NULL OR value = '')");
  else
    claim.Raw("value = ").Value(read.c_str());
  if (!dlg::Exec(ctx, claim)) return false;
  {
    Rows r(ctx, Sql("SELECT * FROM config WHERE label = 'nextCleanup' AND value = ").Value(mark));
    if (!r.Next()) return false;
  }
  dlg::Exec(ctx, Sql("UPDATE config SET value = ")
                     .Value(next.c_str())
                     .Raw(" WHERE label = 'nextCleanup' AND value = ")
                     .Value(mark));
  return true;
}
}  // namespace

void DlgSetCleanupHook(void (*hook)(DialogContext* ctx)) { g_cleanupHook.store(hook); }

void DlgDailyCleanup(DialogContext* ctx) {
  const int32_t day = DlgNow() / 86400;
  std::string read;
  {
    Rows r(ctx, Sql("SELECT * FROM config WHERE label = 'nextCleanup'"));
    if (!r.Next()) return;
    read = r.Text("value");
    if (strtoul(read.c_str(), nullptr, 10) > static_cast<unsigned long>(day)) return;
  }
  if (void (*hook)(DialogContext*) = g_cleanupHook.load()) hook(ctx);
  if (!ClaimCleanup(ctx, read, day)) return;

  Cleanup c{ctx};
  const std::string faxIn = ProfileFolder("spool", "fax.in");
  const std::string voice = ProfileFolder("tts", "pcm_record");
  const std::string faxOut = ProfileFolder("spool", "fax.out");
  const auto faxFiles = {".pdf", ".tif", ".sff", ".png"};
  const auto voiceFiles = {".wav", ".pcm", ".mp3"};

  int days = DlgConfigGetInt(ctx, "delInFaxDays");
  if (days >= 1)
    for (const std::string& record : c.Expired(Sql("SELECT * FROM logfile WHERE rec_ext='pdf'"), "record", days))
      if (c.Mark("logfile", "rec_ext", record)) c.Delete(faxIn, record, faxFiles);
  days = DlgConfigGetInt(ctx, "delInMsgDays");
  if (days >= 1)
    for (const std::string& record : c.Expired(Sql("SELECT * FROM logfile WHERE rec_ext='wav'"), "record", days))
      if (c.Mark("logfile", "rec_ext", record)) c.Delete(voice, record, voiceFiles);
  days = DlgConfigGetInt(ctx, "delOutFaxDays");
  if (days >= 1)
    for (const std::string& record : c.Expired(Sql("SELECT * FROM ortel WHERE record <> 'del'"), "record", days))
      if (c.Mark("ortel", "record", record)) c.Delete(faxOut, record, faxFiles);
  for (const std::string& record : c.Expired(Sql("SELECT * FROM logfile WHERE rec_ext='todel'"), "record", 0))
    if (c.Mark("logfile", "rec_ext", record)) {
      c.Delete(faxIn, record, faxFiles);
      c.Delete(voice, record, voiceFiles);
    }
  LogWrite("database cleanup: %d entries updated, %d files deleted", c.marked, c.deleted);
}

// ------------------------------------------------------------ HTML to text

namespace {

struct Entity {
  const char* name;
  unsigned char code;
};

// Windows-1252 names, then the Latin-1 names from 160 on (not 171).
const Entity kEntities[] = {
    {"quot", 34},    {"amp", 38},     {"lt", 60},      {"gt", 62},      {"euro", 128},   {"sbquo", 130},
    {"fnof", 131},   {"bdquo", 132},  {"hellip", 133}, {"dagger", 134}, {"Dagger", 135}, {"circ", 136},
    {"permil", 137}, {"Scaron", 138}, {"lsaquo", 139}, {"OElig", 140},  {"lsquo", 145},  {"rsquo", 146},
    {"ldquo", 147},  {"rdquo", 148},  {"bull", 149},   {"ndash", 150},  {"mdash", 151},  {"tilde", 152},
    {"trade", 153},  {"scaron", 154}, {"rsaquo", 155}, {"oelig", 156},  {"yuml", 159},   {"nbsp", 160},
    {"iexcl", 161},  {"cent", 162},   {"pound", 163},  {"curren", 164}, {"yen", 165},    {"brvbar", 166},
    {"sect", 167},   {"uml", 168},    {"copy", 169},   {"ordf", 170},   {"not", 172},    {"shy", 173},
    {"reg", 174},    {"macr", 175},   {"deg", 176},    {"plusmn", 177}, {"sup2", 178},   {"sup3", 179},
    {"acute", 180},  {"micro", 181},  {"para", 182},   {"middot", 183}, {"cedil", 184},  {"sup1", 185},
    {"ordm", 186},   {"raquo", 187},  {"frac14", 188}, {"frac12", 189}, {"frac34", 190}, {"iquest", 191},
    {"Agrave", 192}, {"Aacute", 193}, {"Acirc", 194},  {"Atilde", 195}, {"Auml", 196},   {"Aring", 197},
    {"AElig", 198},  {"Ccedil", 199}, {"Egrave", 200}, {"Eacute", 201}, {"Ecirc", 202},  {"Euml", 203},
    {"Igrave", 204}, {"Iacute", 205}, {"Icirc", 206},  {"Iuml", 207},   {"ETH", 208},    {"Ntilde", 209},
    {"Ograve", 210}, {"Oacute", 211}, {"Ocirc", 212},  {"Otilde", 213}, {"Ouml", 214},   {"times", 215},
    {"Oslash", 216}, {"Ugrave", 217}, {"Uacute", 218}, {"Ucirc", 219},  {"Uuml", 220},   {"Yacute", 221},
    {"THORN", 222},  {"szlig", 223},  {"agrave", 224}, {"aacute", 225}, {"acirc", 226},  {"atilde", 227},
    {"auml", 228},   {"aring", 229},  {"aelig", 230},  {"ccedil", 231}, {"egrave", 232}, {"eacute", 233},
    {"ecirc", 234},  {"euml", 235},   {"igrave", 236}, {"iacute", 237}, {"icirc", 238},  {"iuml", 239},
    {"eth", 240},    {"ntilde", 241}, {"ograve", 242}, {"oacute", 243}, {"ocirc", 244},  {"otilde", 245},
    {"ouml", 246},   {"divide", 247}, {"oslash", 248}, {"ugrave", 249}, {"uacute", 250}, {"ucirc", 251},
    {"uuml", 252},   {"yacute", 253}, {"thorn", 254},
};
static_assert(sizeof kEntities / sizeof kEntities[0] == 123);

bool IsLetter(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }

// The tag name at p (after "<") is name, in any case.
bool TagIs(const char* p, const char* name) {
  size_t n = strlen(name);
  return strncasecmp(p, name, n) == 0 && !IsLetter(p[n]);
}

}  // namespace

void NotifyHtmlToText(char* text) {
  if (!text) return;
  const char* r = text;
  char* w = text;
  auto put = [&](char c) {
    if (c == ' ' && (w == text || w[-1] == ' ')) return;
    *w++ = c;
  };
  while (*r) {
    if (*r == '<' && (IsLetter(r[1]) || (r[1] == '/' && IsLetter(r[2])))) {
      if (r[1] != '/' && (TagIs(r + 1, "br") || TagIs(r + 1, "p"))) *w++ = '\n';
      const char* end = strchr(r, '>');
      r = end ? end + 1 : r + strlen(r);
      continue;
    }
    if (*r == '&' && (r[1] == '#' || IsLetter(r[1]))) {
      if (r[1] == '#') {
        long value = isdigit(static_cast<unsigned char>(r[2])) ? strtol(r + 2, nullptr, 10) : 0;
        if (value >= 1 && value <= 255) *w++ = static_cast<char>(value);
      } else {
        for (const Entity& e : kEntities)
          if (strncmp(r + 1, e.name, strlen(e.name)) == 0) {
            *w++ = static_cast<char>(e.code);
            break;
          }
      }
      // The entity ends at ";"; without one it ends with its name, so a
      // stray "&" in a signature ("AT&T") does not swallow the text after it.
      r += r[1] == '#' ? 2 : 1;
      while (isalnum(static_cast<unsigned char>(*r))) r++;
      if (*r == ';') r++;
      continue;
    }
    put(*r++);
  }
  *w = 0;
}
