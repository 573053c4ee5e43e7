// adsi.cpp - the directory mirror (see adsi.h).
#include "directory/adsi.h"

#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/csection.h"
#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/thread.h"
#include "common/uuid.h"
#include "platform/directory/directory.h"

namespace {

constexpr const char* kDefaultFilter = "(&(objectClass=user)(objectCategory=person))";
constexpr int kCycleSteps = 15 * 60 * 10;  // 15 minutes in 100-ms steps
constexpr int kWriteBackDelayMs = 2000;
constexpr size_t kMultiValueMax = 255;      // characters of a joined multi-valued text

// --- Text helpers --------------------------------------------------------------

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string Latin1ToUtf8(const char* s) {
  std::string out;
  for (; s && *s; ++s) {
    auto c = static_cast<unsigned char>(*s);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 to code points; a broken sequence gives U+FFFD for its first byte.
std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    char32_t cp = n <= 0 ? c : c & (0x3F >> n);
    bool ok = n >= 0 && i + n < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out += U'\xFFFD';
      ++i;
      continue;
    }
    out += cp;
    i += n + 1;
  }
  return out;
}

std::string Encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string Utf8ToLatin1(const std::string& s) {
  std::string out;
  for (char32_t cp : Decode(s)) out += cp < 256 ? static_cast<char>(cp) : '?';
  return out;
}

std::u16string Utf8ToWide(const std::string& s) {
  std::u16string out;
  for (char32_t cp : Decode(s)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string WideToUtf8(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) {
    char32_t cp = *s;
    if (cp >= 0xD800 && cp < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    out += Encode(cp);
  }
  return out;
}

// Case folding of the ANSI range, as the suite compares names.
char32_t Fold(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  std::u32string x = Decode(a), y = Decode(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (Fold(x[i]) != Fold(y[i])) return false;
  return true;
}

// --- Property table ------------------------------------------------------------

enum : uint32_t {
  PROP_DEFAULT = 1,  // listed while the schema is unknown
  PROP_UNICODE = 2,  // the schema names it a Unicode string attribute
  PROP_SINGLE = 4,   // the schema marks it single-valued
};

struct Property {
  std::string name;
  uint32_t flags;
  uint32_t maxLength;  // 0: none given
};

std::vector<Property> PropertyTable() {
  static const char* const kNames[] = {
      "personalTitle", "givenName", "middleName", "sn", "generationQualifier", "initials",
      "title", "department", "departmentNumber", "division", "company", "telephoneNumber",
      "otherTelephone", "mobile", "otherMobile", "facsimileTelephoneNumber",
      "otherFacsimileTelephoneNumber", "homePhone", "otherHomePhone", "ipPhone",
      "otherIpPhone", "pager", "otherPager", "primaryInternationalISDNNumber",
      "primaryTelexNumber", "mail", "otherMailbox", "wWWHomePage", "url", "notes", "keywords",
      "description", "comment", "info", "location", "streetAddress", "homePostalAddress",
      "buildingName", "houseIdentifier", "c", "dc", "drink", "driverName", "carLicense",
      "preferredLanguage", "localizedDescription", "msDS-PhoneticFirstName",
      "msDS-PhoneticLastName", "msDS-PhoneticDepartment", "msDS-PhoneticCompanyName",
      "msDS-PhoneticDisplayName", "o", "organizationalStatus", "mailAddress", "postalAddress",
      "postalCode", "physicalDeliveryOfficeName", "postOfficeBox", "roomNumber", "l", "st",
      "street", "co", "textEncodedORAddress", "unstructuredAddress", "vendor"};
  std::vector<Property> table;
  for (const char* n : kNames) {
    std::string name = n;
    bool hidden = name == "mail" || name == "url" || name == "l" ||
                  name.rfind("msDS-Phonetic", 0) == 0;
    table.push_back({name, hidden ? 0u : PROP_DEFAULT, 0});
  }
  for (int i = 1; i <= 20; ++i)
    table.push_back({"msDS-cloudExtensionAttribute" + std::to_string(i), 0, 0});
  return table;
}

// --- Profile state -------------------------------------------------------------

struct User {
  std::string sid;
  std::vector<std::pair<std::string, std::string>> attrs;  // name, value (UTF-8)
  std::unordered_map<std::string, size_t> index;           // lower-case name -> attrs
  std::unordered_set<std::string> cut;                     // lower-case names of cut texts

  const std::string* Find(const std::string& name) const {
    auto it = index.find(Lower(name));
    return it == index.end() ? nullptr : &attrs[it->second].second;
  }
};

struct UserTable {
  std::vector<std::shared_ptr<const User>> users;  // in the order read
  std::unordered_map<std::string, size_t> bySid;
};

struct AdProfile {
  // Settings, read by AdStart only.
  bool enabled = false;
  std::string name, host, base, filter, user, password;
  int port = 0;
  bool useSsl = false;

  CSection lock;
  std::atomic<std::shared_ptr<const UserTable>> table;
  std::atomic<int> userCount{0};
  int64_t mirrorTime = 0;
  std::string dbPath;  // changed under both locks below, read under either
  // The web server asks for the path while the worker may hold the profile
  // lock through a slow directory write; the path has a lock of its own.
  std::mutex pathLock;
  std::vector<Property> props;
  std::atomic<bool> schemaRead{false};
  std::atomic<bool> running{false};
  SysThreadHandle worker = nullptr;
  std::atomic<uint32_t> lastResult{0};
  uint32_t lastLogged = 0;

  // The mirror: the connection the worker keeps open, the data version it
  // last saw, and the values as the mirror last held them ("sid\x1fkey").
  sqlite3* db = nullptr;
  int64_t dataVersion = -1;
  int64_t writeBackDue = 0;  // ms on the steady clock, 0: none due
  bool writeBackPending = false;  // changes left unsent: sent before the next read
  std::unordered_map<std::string, std::string> mirrored;
  std::unordered_set<std::string> mirroredCut;
  // Last codes of the lines logged once per error code.
  std::map<std::string, uint32_t> logged;
};

std::atomic<bool> g_run{false};
std::mutex g_startStop;
AdProfile g_profiles[AD_PROFILES];

bool Valid(int profile) { return profile >= 0 && profile < AD_PROFILES; }

struct Locked {
  explicit Locked(AdProfile& p, unsigned line) : p_(p), line_(line) { p_.lock.CSectionLock("adsi", line); }
  ~Locked() { p_.lock.CSectionUnlock("adsi", line_); }
  AdProfile& p_;
  unsigned line_;
};

// Logs a line once per change of its code: a failing directory is asked
// every cycle, and one line per failure mode is enough.
void LogOnce(AdProfile& p, const char* what, uint32_t code, const std::string& line) {
  auto [it, fresh] = p.logged.try_emplace(what, code);
  if (!fresh && it->second == code) return;
  it->second = code;
  if (code != 0) LogWrite("%s", line.c_str());
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// From the profile itself: the GUI asks without running the mirror.
std::string DisplayName(int profile) {
  char sec[16];
  snprintf(sec, sizeof sec, "ad%02d", profile);
  char buf[ZUVA_MAX_NAME + 1];
  std::string n = ProfileGetString(sec, "name", buf, ZUVA_MAX_NAME);
  if (n.empty()) n = Printf("AD-Profil #%d", profile + 1);
  if (!ProfileGetYesNo(sec, "enabled")) n += " (inaktiv)";
  ProfilePurgeSection(sec);  // as ReadSettings: no empty keys are left behind
  return n;
}

DirSettings Settings(const AdProfile& p) {
  DirSettings s;
  s.host = p.host;
  s.port = p.port;
  s.useSsl = p.useSsl;
  s.user = p.user;
  s.password = p.password;
  return s;
}

std::string Prefix(int profile) {
  char buf[ZUVA_MAX_PATH];
  AdPathPrefix(profile, buf, sizeof buf);
  return buf;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps in 100-ms steps while the run flag is set; false when it was cleared.
bool Pause(int steps) {
  for (int i = 0; i < steps; ++i) {
    if (!g_run.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return g_run.load();
}

// --- Value texts ----------------------------------------------------------------

std::string DateText(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  return Printf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool IsDateInteger(const std::string& name) {
  std::string n = Lower(name);
  return n == "accountexpires" || n == "lastlogon" || n == "pwdlastset";
}

std::string FileTimeText(uint64_t ft) {
  if (ft == 0x7FFFFFFFFFFFFFFFull) return "never";
  auto secs = static_cast<int64_t>(ft / 10000000ull) - 11644473600ll;
  return DateText(static_cast<time_t>(secs));
}

// "YYYYMMDDHHMMSS[.fff](Z|+hhmm|-hhmm)" or the UTC form "YYMMDDHHMM[SS](Z|...)".
std::string TimeText(const std::string& v) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  size_t i = 0;
  auto digits = [&](int n, int* out) {
    int r = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= v.size() || v[i] < '0' || v[i] > '9') return false;
      r = r * 10 + (v[i] - '0');
    }
    *out = r;
    return true;
  };
  size_t digitsTotal = 0;
  while (digitsTotal < v.size() && v[digitsTotal] >= '0' && v[digitsTotal] <= '9') ++digitsTotal;
  if (digitsTotal >= 14) {
    if (!digits(4, &y) || !digits(2, &mo) || !digits(2, &d) || !digits(2, &h) ||
        !digits(2, &mi) || !digits(2, &s))
      return v;
  } else {
    if (!digits(2, &y) || !digits(2, &mo) || !digits(2, &d) || !digits(2, &h) || !digits(2, &mi))
      return v;
    y += y < 50 ? 2000 : 1900;
    if (digitsTotal >= 12) digits(2, &s);
  }
  if (i < v.size() && (v[i] == '.' || v[i] == ','))
    for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    }
  int offset = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    int sign = v[i] == '-' ? -1 : 1, oh = 0, om = 0;
    ++i;
    if (digits(2, &oh)) {
      digits(2, &om);
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return DateText(timegm(&tm) - offset);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string SidText(const std::string& b) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 8 || b.size() != 8 + 4 * static_cast<size_t>(u(1))) return Hex(b);
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | u(i);
  std::string out = Printf("S-%u-%" PRIu64, u(0), authority);
  for (size_t k = 0; k < u(1); ++k) {
    size_t o = 8 + 4 * k;
    uint32_t sub = u(o) | (u(o + 1) << 8) | (u(o + 2) << 16) | (static_cast<uint32_t>(u(o + 3)) << 24);
    out += Printf("-%u", sub);
  }
  return out;
}

std::string GuidText(const std::string& b) {
  if (b.size() != 16) return Hex(b);
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  // Stored in the directory as the GUID record in memory: little-endian fields.
  Guid g;
  g.data1 = u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
  g.data2 = static_cast<uint16_t>(u(4) | (u(5) << 8));
  g.data3 = static_cast<uint16_t>(u(6) | (u(7) << 8));
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(u(8 + i));
  char text[UUID_TEXT_SIZE];
  return UuidFormat(text, sizeof text, &g);
}

std::string OneValueText(const DirAttribute& a, const std::string& v) {
  switch (a.kind) {
    case DirKind::String:
      return v;
    case DirKind::Boolean:
      return strcasecmp(v.c_str(), "TRUE") == 0 ? "1" : "0";
    case DirKind::Integer:
    case DirKind::LargeInteger: {
      long long n = strtoll(v.c_str(), nullptr, 10);
      if (IsDateInteger(a.name)) return FileTimeText(static_cast<uint64_t>(n));
      // An integer too wide for 32 bits is a large integer in the directory.
      if (a.kind == DirKind::Integer && n >= INT32_MIN && n <= static_cast<long long>(UINT32_MAX))
        return Printf("%u", static_cast<uint32_t>(n));
      return Printf("%llu", static_cast<unsigned long long>(n));
    }
    case DirKind::Time:
      return TimeText(v);
    case DirKind::Octets: {
      std::string n = Lower(a.name);
      if (n == "objectsid") return SidText(v);
      if (n == "objectguid") return GuidText(v);
      return Hex(v);
    }
  }
  return v;
}

// Cuts a UTF-8 text to at most max characters, never inside a sequence.
bool CutText(std::string* s, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < s->size(); ++i) {
    if ((static_cast<unsigned char>((*s)[i]) & 0xC0) == 0x80) continue;
    if (++chars > max) {
      s->resize(i);
      return true;
    }
  }
  return false;
}

// --- The mirror file ----------------------------------------------------------------

std::string MirrorKey(const std::string& sid, const std::string& key) {
  return sid + '\x1f' + Lower(key);
}

bool OpenMirror(AdProfile& p) {
  if (p.db) return true;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    LogOnce(p, "open", static_cast<uint32_t>(rc),
            Printf("error opening database file <%s>: %d", p.dbPath.c_str(), rc));
    sqlite3_close(db);
    return false;
  }
  LogOnce(p, "open", 0, "");
  // A reader's open transaction makes a rewrite wait this long.
  sqlite3_busy_timeout(db, 10000);
  p.db = db;
  return true;
}

void CloseMirror(AdProfile& p) {
  if (p.db) sqlite3_close(p.db);
  p.db = nullptr;
  p.dataVersion = -1;
}

int64_t DataVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

// True when another program committed to the mirror since the last look.
bool MirrorChanged(AdProfile& p) {
  if (!p.db) return false;
  int64_t v = DataVersion(p.db);
  if (v < 0 || v == p.dataVersion) return false;
  bool changed = p.dataVersion >= 0;
  p.dataVersion = v;
  return changed;
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int InsertUserRow(sqlite3_stmt* insert, const std::string& sid, const std::string& key,
                  const std::string& value, int64_t now) {
  sqlite3_bind_text(insert, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  sqlite3_bind_int64(insert, 4, now);
  int rc = sqlite3_step(insert);
  sqlite3_reset(insert);
  return rc == SQLITE_DONE ? 1 : 0;
}

// Rewrites the mirror in one transaction on the same file; a failure rolls
// back and leaves the old mirror. Called with the profile lock held.
bool WriteMirror(AdProfile& p, const UserTable& table, int64_t now) {
  if (!OpenMirror(p)) return false;
  sqlite3* db = p.db;
  int rc = SQLITE_OK;
  bool ok = Exec(db, "BEGIN IMMEDIATE TRANSACTION") &&
            Exec(db, "DROP TABLE IF EXISTS user") && Exec(db, "DROP TABLE IF EXISTS proplist") &&
            Exec(db, "CREATE TABLE user (sid TEXT, key TEXT, value TEXT, changed INTEGER)");
  sqlite3_stmt* insert = nullptr;
  if (ok) ok = sqlite3_prepare_v2(db, "INSERT INTO user VALUES (?,?,?,?)", -1, &insert, nullptr) == SQLITE_OK;
  for (size_t u = 0; ok && u < table.users.size(); ++u) {
    const User& user = *table.users[u];
    for (const auto& [key, value] : user.attrs)
      if (!InsertUserRow(insert, user.sid, key, value, now)) {
        ok = false;
        break;
      }
  }
  sqlite3_finalize(insert);
  if (ok) ok = Exec(db, "CREATE TABLE proplist (sort INTEGER, name TEXT, sngval INTEGER, maxlen INTEGER)");
  sqlite3_stmt* prop = nullptr;
  if (ok)
    ok = sqlite3_prepare_v2(db,
                            "INSERT INTO proplist ([sort],[name],[sngval],[maxlen]) VALUES (?,?,?,?)",
                            -1, &prop, nullptr) == SQLITE_OK;
  uint32_t listed = p.schemaRead ? PROP_UNICODE : PROP_DEFAULT;
  for (size_t i = 0; ok && i < p.props.size(); ++i) {
    const Property& pr = p.props[i];
    if (!(pr.flags & listed)) continue;
    sqlite3_bind_int(prop, 1, static_cast<int>(i));
    sqlite3_bind_text(prop, 2, pr.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(prop, 3, (pr.flags & PROP_SINGLE) ? 1 : 0);
    sqlite3_bind_int64(prop, 4, pr.maxLength);
    ok = sqlite3_step(prop) == SQLITE_DONE;
    sqlite3_reset(prop);
  }
  sqlite3_finalize(prop);
  if (ok) {
    rc = sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    ok = rc == SQLITE_OK;
  } else {
    rc = sqlite3_errcode(db);
  }
  if (!ok) {
    LogOnce(p, "write", static_cast<uint32_t>(rc),
            Printf("error writing database file <%s>: %d", p.dbPath.c_str(), rc));
    if (!sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK TRANSACTION");
    return false;
  }
  LogOnce(p, "write", 0, "");
  // Our own commit leaves the data version as it was; take it now so that
  // only later commits of others count as changes.
  p.dataVersion = DataVersion(db);
  p.mirrored.clear();
  p.mirroredCut.clear();
  for (const auto& user : table.users) {
    for (const auto& [key, value] : user->attrs) p.mirrored[MirrorKey(user->sid, key)] = value;
    for (const auto& key : user->cut) p.mirroredCut.insert(MirrorKey(user->sid, key));
  }
  return true;
}

// --- Directory operations ---------------------------------------------------------

uint32_t OpenSession(AdProfile& p, std::unique_ptr<DirSession>* session) {
  return DirSession::Open(Settings(p), session);
}

int SetAttribute(int profile, DirSession* session, const std::string& sid,
                 const std::string& attribute, const std::string& value) {
  AdProfile& p = g_profiles[profile];
  std::shared_ptr<const UserTable> table = p.table.load();
  if (!table) return 0;
  auto it = table->bySid.find(sid);
  if (it == table->bySid.end()) return 0;
  const std::string* dn = table->users[it->second]->Find("distinguishedName");
  if (!dn) return 0;
  std::unique_ptr<DirSession> own;
  if (!session) {
    uint32_t r = OpenSession(p, &own);
    if (r != DIR_OK) {
      p.lastResult = r;
      std::string path = Prefix(profile) + *dn;
      LogOnce(p, "bind", r, Printf("error: ADsGetObject(%s) hr=%08x", path.c_str(), r));
      return 0;
    }
    LogOnce(p, "bind", 0, "");
    session = own.get();
  }
  std::vector<std::string> values;
  for (const auto& part : AdSplit(Utf8ToWide(value), u';'))
    if (!part.empty()) values.push_back(WideToUtf8(part.c_str()));
  uint32_t r = session->Replace(*dn, attribute, values);
  // A single-valued attribute refuses a list: its value may hold ';' itself.
  if (r == DIR_E_CONSTRAINT_VIOLATION && !value.empty())
    r = session->Replace(*dn, attribute, {value});
  if (r != DIR_OK) {
    p.lastResult = r;
    LogOnce(p, "set", r, Printf("error writing AD attribute: %s (%08x)", DirResultText(r), r));
    return 0;
  }
  LogOnce(p, "set", 0, "");
  // The table is shared with lock-free readers: change a copy and swap it in.
  Locked hold(p, __LINE__);
  std::shared_ptr<const UserTable> current = p.table.load();
  auto found = current ? current->bySid.find(sid) : std::unordered_map<std::string, size_t>::const_iterator();
  if (current && found != current->bySid.end()) {
    auto copy = std::make_shared<UserTable>(*current);
    auto user = std::make_shared<User>(*current->users[found->second]);
    std::string lower = Lower(attribute);
    auto a = user->index.find(lower);
    if (value.empty()) {
      if (a != user->index.end()) {
        user->attrs.erase(user->attrs.begin() + static_cast<long>(a->second));
        user->index.clear();
        for (size_t i = 0; i < user->attrs.size(); ++i) user->index[Lower(user->attrs[i].first)] = i;
      }
    } else if (a != user->index.end()) {
      user->attrs[a->second].second = value;
    } else {
      user->index[lower] = user->attrs.size();
      user->attrs.emplace_back(attribute, value);
    }
    user->cut.erase(lower);
    copy->users[found->second] = std::move(user);
    p.table.store(std::move(copy));
  }
  return 1;
}

unsigned WorkerThread(void* arg) {
  int profile = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  AdProfile& p = g_profiles[profile];
  // The mirror is background work: it must never take time from calls.
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
  std::string name = DisplayName(profile);
  if (Pause(10)) {
    {
      Locked hold(p, __LINE__);
      p.props = PropertyTable();
      p.schemaRead = false;
    }
    p.lastLogged = 0xFFFFFFFF;
    while (g_run.load()) {
      if (!p.schemaRead) {
        p.lastResult = 0;
        AdReadSchema(profile);
        uint32_t r = p.lastResult;
        if (r != 0) {
          if (r != p.lastLogged)
            LogWrite("error listing attributes of AD-profile '%s': (%08x) %s", name.c_str(), r,
                     DirResultText(r));
          p.lastLogged = r;
          Pause(kCycleSteps);
          continue;
        }
      }
      p.lastResult = 0;
      AdReadUsers(profile);
      uint32_t r = p.lastResult;
      if (r != 0) {
        if (r != p.lastLogged)
          LogWrite("error using AD-profile '%s': (%08x) %s", name.c_str(), r, DirResultText(r));
        p.lastLogged = r;
        Pause(kCycleSteps);
        continue;
      }
      if (p.lastLogged != 0) {
        LogWrite("AD-profile '%s': information read successsfully", name.c_str());
        p.lastLogged = 0;
      }
      for (int step = 0; step < kCycleSteps && g_run.load(); ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bool due = false;
        {
          Locked hold(p, __LINE__);
          if (MirrorChanged(p)) p.writeBackDue = NowMs() + kWriteBackDelayMs;
          due = p.writeBackDue && NowMs() >= p.writeBackDue;
        }
        if (due) {
          int n = AdWriteBackChanges(profile);
          if (n > 0) LogWrite("AD-profile '%s': wrote %d change(s) back to server", name.c_str(), n);
        }
      }
    }
  }
  Locked hold(p, __LINE__);
  CloseMirror(p);
  if (!p.dbPath.empty()) unlink(p.dbPath.c_str());
  {
    std::lock_guard<std::mutex> pathHold(p.pathLock);
    p.dbPath.clear();
  }
  p.table.store(nullptr);
  p.userCount = 0;
  p.props.clear();
  p.mirrored.clear();
  p.mirroredCut.clear();
  p.running = false;
  return 0;
}

void ReadSettings(int profile) {
  AdProfile& p = g_profiles[profile];
  char sec[16];
  snprintf(sec, sizeof sec, "ad%02d", profile);
  char buf[ZUVA_MAX_NAME + 1];
  p.enabled = ProfileGetYesNo(sec, "enabled") != 0;
  p.name = ProfileGetString(sec, "name", buf, ZUVA_MAX_NAME);
  p.host = ProfileGetString(sec, "host", buf, ZUVA_MAX_NAME);
  p.port = ProfileGetInt(sec, "port");
  p.useSsl = ProfileGetYesNo(sec, "usessl") != 0;
  p.base = ProfileGetString(sec, "base", buf, ZUVA_MAX_NAME);
  p.filter = ProfileGetString(sec, "filter", buf, ZUVA_MAX_NAME);
  p.user = ProfileGetString(sec, "aduser", buf, ZUVA_MAX_NAME);
  p.password = ProfileGetPassword(sec, "adpass", buf, ZUVA_MAX_NAME);
  explicit_bzero(buf, sizeof buf);
  ProfilePurgeSection(sec);
}

}  // namespace

// --- Interface ------------------------------------------------------------------------

std::vector<std::u16string> AdSplit(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::u16string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string AdValueText(const DirAttribute& attribute, bool* cut) {
  if (cut) *cut = false;
  std::string out;
  for (size_t i = 0; i < attribute.values.size(); ++i) {
    if (i) out += ';';
    out += OneValueText(attribute, attribute.values[i]);
  }
  if (attribute.values.size() > 1 && CutText(&out, kMultiValueMax) && cut) *cut = true;
  return out;
}

int AdStart() {
  std::lock_guard<std::mutex> guard(g_startStop);
  g_run = true;
  for (int i = 0; i < AD_PROFILES; ++i) {
    AdProfile& p = g_profiles[i];
    if (p.running) continue;  // still ending from an earlier stop
    if (p.worker) SysCloseThread(p.worker);
    p.worker = nullptr;
    ReadSettings(i);
    if (!p.enabled) continue;
    char folder[ZUVA_MAX_PATH];
    if (!SysTempFolder(folder, sizeof folder)) continue;
    std::string path = std::string(folder) + "adbXXXXXX";
    int fd = mkstemp(path.data());  // mode 0600 in the private folder
    if (fd < 0) {
      LogWrite("AD error: can't start active directory thread for profile %d", i + 1);
      continue;
    }
    close(fd);
    {
      Locked hold(p, __LINE__);
      std::lock_guard<std::mutex> pathHold(p.pathLock);
      p.dbPath = path;
      p.table.store(nullptr);
      p.userCount = 0;
      p.logged.clear();
      p.writeBackDue = 0;
      p.writeBackPending = false;
    }
    p.running = true;
    p.worker = SysCreateThread(WorkerThread, reinterpret_cast<void*>(static_cast<intptr_t>(i)),
                               nullptr);
    if (!p.worker) {
      LogWrite("AD error: can't start active directory thread for profile %d", i + 1);
      p.running = false;
      unlink(path.c_str());
      Locked hold(p, __LINE__);
      std::lock_guard<std::mutex> pathHold(p.pathLock);
      p.dbPath.clear();
    }
  }
  LogWrite("Active Directory interface started");
  return 1;
}

int AdStop() {
  std::lock_guard<std::mutex> guard(g_startStop);
  g_run = false;
  for (int i = 0; i < AD_PROFILES; ++i) {
    AdProfile& p = g_profiles[i];
    if (!p.worker) continue;
    // A worker still busy ends by itself after its current directory
    // operation; AdStart leaves its profile alone until then.
    if (!SysWaitThread(p.worker, 5000))
      LogWrite("warning: AD worker thread %d didn't stop as requested", i);
    SysCloseThread(p.worker);
    p.worker = nullptr;
  }
  LogWrite("Active Directory interface stopped");
  return 1;
}

int AdProfileStatus(int profile) {
  if (!Valid(profile)) return -1;
  const AdProfile& p = g_profiles[profile];
  if (!p.enabled) return -2;
  if (!p.running) return -3;
  return p.userCount.load();
}

int AdProfileDbPath(int profile, char* buffer, size_t size) {
  if (!Valid(profile) || !buffer || size == 0) return 0;
  AdProfile& p = g_profiles[profile];
  if (!p.enabled || !p.running) return 0;
  std::lock_guard<std::mutex> pathHold(p.pathLock);
  if (p.dbPath.empty()) return 0;
  StrLCpy(buffer, p.dbPath.c_str(), size);
  return 1;
}

int AdProfileDisplayName(int profile, char* buffer, size_t size) {
  if (!Valid(profile) || !buffer || size == 0) return 0;
  StrLCpy(buffer, DisplayName(profile).c_str(), size);
  return 1;
}

namespace {

const std::string* FindValue(int profile, const std::string& sid, const std::string& attribute,
                             std::shared_ptr<const UserTable>* keep) {
  *keep = g_profiles[profile].table.load();
  if (!*keep) return nullptr;
  auto it = (*keep)->bySid.find(sid);
  if (it == (*keep)->bySid.end()) return nullptr;
  return (*keep)->users[it->second]->Find(attribute);
}

template <typename Item, typename Convert>
int FindUsers(int profile, Item* results, int max, const std::string* attribute,
              const std::string* value, Convert fill) {
  if (!Valid(profile) || !results || max <= 0) return 0;
  std::shared_ptr<const UserTable> table = g_profiles[profile].table.load();
  if (!table) return 0;
  int n = 0;
  for (const auto& user : table->users) {
    if (n >= max) break;
    if (attribute) {
      const std::string* v = user->Find(*attribute);
      if (!v) continue;
      if (value && !EqualNoCase(*v, *value)) continue;
    }
    const std::string* account = user->Find("sAMAccountName");
    fill(&results[n++], user->sid, account ? *account : std::string());
  }
  return n;
}

}  // namespace

int AdUserAttribute(int profile, const char* sid, const char* attribute, char* buffer,
                    size_t size) {
  if (!Valid(profile) || !sid || !attribute) return 0;
  std::shared_ptr<const UserTable> keep;
  const std::string* v = FindValue(profile, Latin1ToUtf8(sid), Latin1ToUtf8(attribute), &keep);
  if (!v) return 0;
  if (buffer && size) StrLCpy(buffer, Utf8ToLatin1(*v).c_str(), size);
  return 1;
}

int AdUserAttributeW(int profile, const char16_t* sid, const char16_t* attribute,
                     char16_t* buffer, size_t size) {
  if (!Valid(profile) || !sid || !attribute) return 0;
  std::shared_ptr<const UserTable> keep;
  const std::string* v = FindValue(profile, WideToUtf8(sid), WideToUtf8(attribute), &keep);
  if (!v) return 0;
  if (buffer && size) StrLCpyW(buffer, Utf8ToWide(*v).c_str(), size);
  return 1;
}

int AdFindUsers(int profile, AdFindResult* results, int max, const char* attribute,
                const char* value) {
  std::string a = attribute ? Latin1ToUtf8(attribute) : std::string();
  std::string v = value ? Latin1ToUtf8(value) : std::string();
  return FindUsers(profile, results, max, attribute && *attribute ? &a : nullptr,
                   value ? &v : nullptr,
                   [](AdFindResult* r, const std::string& sid, const std::string& name) {
                     memset(r, 0, sizeof *r);
                     StrLCpy(r->sid, Utf8ToLatin1(sid).c_str(), sizeof r->sid);
                     StrLCpy(r->name, Utf8ToLatin1(name).c_str(), sizeof r->name);
                   });
}

int AdFindUsersW(int profile, AdFindResultW* results, int max, const char16_t* attribute,
                 const char16_t* value) {
  std::string a = attribute ? WideToUtf8(attribute) : std::string();
  std::string v = value ? WideToUtf8(value) : std::string();
  return FindUsers(profile, results, max, attribute && *attribute ? &a : nullptr,
                   value ? &v : nullptr,
                   [](AdFindResultW* r, const std::string& sid, const std::string& name) {
                     memset(r, 0, sizeof *r);
                     StrLCpyW(r->sid, Utf8ToWide(sid).c_str(), 64);
                     StrLCpyW(r->name, Utf8ToWide(name).c_str(), 20);
                   });
}

int AdSetAttributeUtf8(int profile, const char* sid, const char* attribute, const char* value) {
  if (!Valid(profile) || !sid || !attribute || !*attribute) return 0;
  return SetAttribute(profile, nullptr, sid, attribute, value ? value : "");
}

int AdSetAttributeA(int profile, const char* sid, const char* attribute, const char* value) {
  if (!sid || !attribute) return 0;
  return AdSetAttributeUtf8(profile, Latin1ToUtf8(sid).c_str(), Latin1ToUtf8(attribute).c_str(),
                            value ? Latin1ToUtf8(value).c_str() : "");
}

int AdSetAttribute(int profile, const char16_t* sid, const char16_t* attribute,
                   const char16_t* value) {
  if (!sid || !attribute) return 0;
  return AdSetAttributeUtf8(profile, WideToUtf8(sid).c_str(), WideToUtf8(attribute).c_str(),
                            value ? WideToUtf8(value).c_str() : "");
}

void AdPathPrefix(int profile, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  *buffer = 0;
  if (!Valid(profile)) return;
  const AdProfile& p = g_profiles[profile];
  std::string s = p.useSsl ? "LDAPS://" : "LDAP://";
  if (!p.host.empty() && p.port) s += Printf("%s:%d/", p.host.c_str(), p.port);
  else if (!p.host.empty()) s += p.host + "/";
  StrLCpy(buffer, s.c_str(), size);
}

int AdNamingContext(int profile, char* buffer, size_t size, int which) {
  if (!Valid(profile) || !buffer || size == 0) return 0;
  AdProfile& p = g_profiles[profile];
  std::string value;
  uint32_t r = DirReadRootAttribute(Settings(p), which ? "schemaNamingContext" : "defaultNamingContext",
                                    &value);
  if (r != DIR_OK) {
    p.lastResult = r;
    LogOnce(p, "context", r, Printf("AD error: GetAttribute(): %s (%08x)", DirResultText(r), r));
    return 0;
  }
  LogOnce(p, "context", 0, "");
  StrLCpy(buffer, value.c_str(), size);
  return 1;
}

int AdReadSchema(int profile) {
  if (!Valid(profile)) return 0;
  AdProfile& p = g_profiles[profile];
  char context[1024];
  if (!AdNamingContext(profile, context, sizeof context, 1)) return 0;
  std::unique_ptr<DirSession> session;
  uint32_t r = OpenSession(p, &session);
  if (r != DIR_OK) {
    p.lastResult = r;
    return 0;
  }
  std::vector<Property> props = PropertyTable();
  std::unordered_map<std::string, size_t> byName;
  for (size_t i = 0; i < props.size(); ++i) byName[Lower(props[i].name)] = i;
  size_t rows = 0;
  // Unicode string attributes (oMSyntax 64). The syntax is compared here
  // rather than in the filter: not every directory server's schema gives
  // oMSyntax an equality rule, and there the filter would match nothing.
  r = session->Search(context, "(objectClass=attributeSchema)",
                      {"lDAPDisplayName", "oMSyntax", "isSingleValued", "rangeUpper"},
                      [&](const DirEntry& e) {
                        ++rows;
                        std::string name, syntax, single, upper;
                        for (const auto& a : e.attributes) {
                          std::string n = Lower(a.name);
                          if (n == "ldapdisplayname") name = AdValueText(a, nullptr);
                          else if (n == "omsyntax") syntax = AdValueText(a, nullptr);
                          else if (n == "issinglevalued") single = AdValueText(a, nullptr);
                          else if (n == "rangeupper") upper = AdValueText(a, nullptr);
                        }
                        if (syntax != "64") return true;
                        auto it = byName.find(Lower(name));
                        if (it == byName.end()) return true;
                        Property& pr = props[it->second];
                        pr.flags |= PROP_UNICODE;
                        if (single == "1") pr.flags |= PROP_SINGLE;
                        if (!upper.empty())
                          pr.maxLength = static_cast<uint32_t>(strtoul(upper.c_str(), nullptr, 10));
                        return true;
                      });
  if (r != DIR_OK) {
    if (rows == 0) {
      p.lastResult = r;
      return 0;
    }
    // Part of the schema arrived: use it, as a broken row ends the list.
    LogOnce(p, "row", r, Printf("AD error: GetNextRow(): %s (%08x)", DirResultText(r), r));
  }
  Locked hold(p, __LINE__);
  p.props = std::move(props);
  p.schemaRead = true;
  return 1;
}

int AdReadUsers(int profile) {
  if (!Valid(profile)) return 0;
  AdProfile& p = g_profiles[profile];
  // An edit made in the mirror just before the read goes out first, or the
  // new mirror would overwrite it.
  bool due;
  {
    Locked hold(p, __LINE__);
    due = MirrorChanged(p) || p.writeBackDue || p.writeBackPending;
  }
  if (due) {
    int n = AdWriteBackChanges(profile);
    if (n > 0)
      LogWrite("AD-profile '%s': wrote %d change(s) back to server", DisplayName(profile).c_str(), n);
  }
  std::string base = p.base;
  if (base.empty()) {
    char context[1024];
    if (!AdNamingContext(profile, context, sizeof context, 0)) return 0;
    base = context;
  }
  std::unique_ptr<DirSession> session;
  uint32_t r = OpenSession(p, &session);
  if (r != DIR_OK) {
    p.lastResult = r;
    return 0;
  }
  auto table = std::make_shared<UserTable>();
  size_t rows = 0;
  r = session->Search(base, p.filter.empty() ? kDefaultFilter : p.filter, {},
                      [&](const DirEntry& e) {
                        ++rows;
                        auto user = std::make_shared<User>();
                        for (const auto& a : e.attributes) {
                          bool cut = false;
                          std::string text = AdValueText(a, &cut);
                          std::string lower = Lower(a.name);
                          if (user->index.count(lower)) continue;
                          user->index[lower] = user->attrs.size();
                          user->attrs.emplace_back(a.name, std::move(text));
                          if (cut) user->cut.insert(lower);
                        }
                        const std::string* sid = user->Find("objectSid");
                        const std::string* control = user->Find("userAccountControl");
                        if (!sid || !control) return true;
                        unsigned long uac = strtoul(control->c_str(), nullptr, 10);
                        if ((uac & 0x2) || (uac & 0x10) || !(uac & 0x200)) return true;
                        user->sid = *sid;
                        auto [it, fresh] = table->bySid.try_emplace(user->sid, table->users.size());
                        if (fresh) table->users.push_back(std::move(user));
                        else table->users[it->second] = std::move(user);
                        return true;
                      });
  if (r != DIR_OK) {
    if (rows == 0) {
      p.lastResult = r;
      return 0;
    }
    LogOnce(p, "row", r, Printf("AD error: GetNextRow(): %s (%08x)", DirResultText(r), r));
  }
  Locked hold(p, __LINE__);
  int64_t now = time(nullptr);
  // The mirror first: a caller that sees the new count finds the file written.
  if (!p.dbPath.empty()) WriteMirror(p, *table, now);
  p.table.store(table);
  p.userCount = static_cast<int>(table->users.size());
  p.writeBackDue = 0;
  p.mirrorTime = now;
  return 1;
}

int AdWriteBackChanges(int profile) {
  if (!Valid(profile)) return 0;
  AdProfile& p = g_profiles[profile];
  Locked hold(p, __LINE__);
  p.writeBackDue = 0;
  p.writeBackPending = false;
  if (p.dbPath.empty() || !OpenMirror(p)) return 0;
  MirrorChanged(p);  // what is read now counts as seen
  struct Change {
    std::string sid, key, value;
  };
  std::vector<Change> changes;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(p.db, "SELECT sid, key, value FROM [user]", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(st, col);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      changes.push_back({text(0), text(1), text(2)});
    }
  }
  sqlite3_finalize(st);

  uint32_t listed = p.schemaRead ? PROP_UNICODE : PROP_DEFAULT;
  std::string name = DisplayName(profile);
  std::unique_ptr<DirSession> session;
  bool sessionTried = false;
  int count = 0;
  for (const auto& c : changes) {
    std::string key = MirrorKey(c.sid, c.key);
    auto was = p.mirrored.find(key);
    if (was != p.mirrored.end() && was->second == c.value) continue;  // unchanged
    if (p.mirroredCut.count(key)) {
      // The mirror showed this list cut short: writing it would drop values.
      LogWrite("AD-profile '%s': %s of %s not written back: the list was cut", name.c_str(),
               c.key.c_str(), c.sid.c_str());
      p.mirrored[key] = c.value;  // refused once, not again
      continue;
    }
    const Property* prop = nullptr;
    for (const auto& pr : p.props)
      if ((pr.flags & listed) && Lower(pr.name) == Lower(c.key)) prop = &pr;
    if (!prop) {
      LogWrite("AD-profile '%s': %s of %s not written back: not a listed property", name.c_str(),
               c.key.c_str(), c.sid.c_str());
      p.mirrored[key] = c.value;  // refused once, not again
      continue;
    }
    bool tooLong = false;
    if (prop->maxLength) {
      std::u16string whole = Utf8ToWide(c.value);
      if (prop->flags & PROP_SINGLE) {
        tooLong = whole.size() > prop->maxLength;
      } else {
        for (const auto& part : AdSplit(whole, u';'))
          if (part.size() > prop->maxLength) tooLong = true;
      }
    }
    if (tooLong) {
      LogWrite("AD-profile '%s': %s of %s not written back: longer than %u", name.c_str(),
               c.key.c_str(), c.sid.c_str(), prop->maxLength);
      p.mirrored[key] = c.value;  // refused once, not again
      continue;
    }
    if (!session && sessionTried) break;
    if (!sessionTried) {
      sessionTried = true;
      uint32_t r = OpenSession(p, &session);
      if (r != DIR_OK) {
        p.lastResult = r;
        LogOnce(p, "bind", r, Printf("error: ADsGetObject(%s) hr=%08x", Prefix(profile).c_str(), r));
      } else {
        LogOnce(p, "bind", 0, "");
      }
    }
    // Without a connection the change stays pending for the next read.
    if (!session) {
      p.writeBackPending = true;
      break;
    }
    p.mirrored[key] = c.value;  // tried once, as the mirror now holds it
    count += SetAttribute(profile, session.get(), c.sid, c.key, c.value);
  }
  p.mirrorTime = time(nullptr);
  return count;
}
