// profile.cpp - the INI engine of the suite's profile.
//
// Every operation is one transaction: take an flock on "<profile>.lock",
// read the whole file, look up or change lines, and when something changed
// commit it through a synced temporary file beside it (old mode and group),
// so a power cut leaves the old profile or the new one. A getter's read and its write-back are one transaction, so
// programs that write different keys at the same time never lose each
// other's keys. Nothing is logged while the lock is held: the log's first
// line reads the profile itself.
#include "common/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/scramble.h"
#include "common/strings.h"

namespace {

// ---------------------------------------------------------------- names

unsigned char Fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

const char* Sec(const char* section) { return section && *section ? section : "main"; }

// ---------------------------------------------------------------- the file

struct Line {
  size_t begin, end;  // the line's text without its line end
  enum Kind { kOther, kSection, kKey } kind;
  std::string_view name;  // section or key name
  std::string_view value;  // key value, blanks and one pair of quotes stripped
};

class IniText {
 public:
  explicit IniText(std::string text) : text_(std::move(text)) { Parse(); }

  const std::string& text() const { return text_; }
  bool changed() const { return changed_; }

  // Index of the key's line in the section, -1 when missing.
  long FindKey(const char* section, const char* key) const {
    long sec = FindSection(section);
    if (sec < 0) return -1;
    for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
      if (lines_[i].kind == Line::kSection) break;
      if (lines_[i].kind == Line::kKey && SameName(lines_[i].name, key)) return static_cast<long>(i);
    }
    return -1;
  }

  bool Get(const char* section, const char* key, std::string& value) const {
    long i = FindKey(section, key);
    if (i < 0) return false;
    value = std::string(lines_[static_cast<size_t>(i)].value);
    return true;
  }

  // Sets (value non-null) or deletes (value null) the key.
  void Set(const char* section, const char* key, const char* value) {
    std::string clean;
    if (value) {
      // one value per line: line breaks inside a value would forge keys
      clean = value;
      for (char& c : clean) {
        if (c == '\r' || c == '\n') c = ' ';
      }
    }
    long i = FindKey(section, key);
    if (i >= 0) {
      const Line& l = lines_[static_cast<size_t>(i)];
      if (!value) {
        size_t end = l.end;
        if (end < text_.size() && text_[end] == '\r') ++end;
        if (end < text_.size() && text_[end] == '\n') ++end;
        text_.erase(l.begin, end - l.begin);
      } else {
        if (l.value == clean) return;  // already exactly that
        std::string line = std::string(l.name) + "=" + clean;
        text_.replace(l.begin, l.end - l.begin, line);
      }
      Changed();
      return;
    }
    if (!value) return;
    std::string line = std::string(key) + "=" + clean + Eol();
    long sec = FindSection(section);
    if (sec < 0) {
      EndLastLine();
      text_ += "[" + std::string(section) + "]" + Eol() + line;
      Changed();
      return;
    }
    size_t after = static_cast<size_t>(sec);
    for (size_t j = after + 1; j < lines_.size() && lines_[j].kind != Line::kSection; ++j) {
      if (lines_[j].kind == Line::kKey) after = j;
    }
    size_t pos = LineEnd(after);
    if (pos == text_.size()) {
      EndLastLine();
      pos = text_.size();
    }
    text_.insert(pos, line);
    Changed();
  }

  // Removes the section: its header and every line up to the next section
  // (keys and comments). A name that occurs more than once loses every
  // occurrence, so a later one does not take the deleted one's place.
  void DeleteSection(const char* section) {
    for (long sec; (sec = FindSection(section)) >= 0;) {
      size_t next = static_cast<size_t>(sec) + 1;
      while (next < lines_.size() && lines_[next].kind != Line::kSection) ++next;
      size_t begin = lines_[static_cast<size_t>(sec)].begin;
      size_t end = next < lines_.size() ? lines_[next].begin : text_.size();
      text_.erase(begin, end - begin);
      Changed();
    }
  }

  std::vector<std::string> Keys(const char* section) const {
    std::vector<std::string> keys;
    long sec = FindSection(section);
    if (sec < 0) return keys;
    for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
      if (lines_[i].kind == Line::kSection) break;
      if (lines_[i].kind == Line::kKey) keys.emplace_back(lines_[i].name);
    }
    return keys;
  }

 private:
  void Changed() {
    changed_ = true;
    Parse();
  }

  long FindSection(const char* section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].kind == Line::kSection && SameName(lines_[i].name, section))
        return static_cast<long>(i);
    }
    return -1;
  }

  // Position behind the line end of line i.
  size_t LineEnd(size_t i) const {
    size_t end = lines_[i].end;
    if (end < text_.size() && text_[end] == '\r') ++end;
    if (end < text_.size() && text_[end] == '\n') ++end;
    return end;
  }

  // Ends the last line before anything goes behind it. A last line ending
  // in a bare CR gets just the LF: another line end after the CR would
  // leave the CR inside the line (a value "1" would read "1\r"), and a line
  // inserted between CR and LF would join the line before it.
  void EndLastLine() {
    if (text_.empty() || text_.back() == '\n') return;
    if (text_.back() == '\r') text_ += '\n';
    else text_ += Eol();
  }

  // New lines follow the file's own line ends; a new file gets CR LF.
  std::string Eol() const {
    size_t nl = text_.find('\n');
    if (nl == std::string::npos) return "\r\n";
    return nl > 0 && text_[nl - 1] == '\r' ? "\r\n" : "\n";
  }

  void Parse() {
    lines_.clear();
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t nl = text_.find('\n', pos);
      size_t next = nl == std::string::npos ? text_.size() : nl + 1;
      size_t end = nl == std::string::npos ? text_.size() : nl;
      if (end > pos && text_[end - 1] == '\r') --end;
      Line l{pos, end, Line::kOther, {}, {}};
      std::string_view s = Trim(std::string_view(text_).substr(pos, end - pos));
      if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close != std::string_view::npos) {
          l.kind = Line::kSection;
          l.name = Trim(s.substr(1, close - 1));
        }
      } else if (!s.empty() && s[0] != ';' && s[0] != '#') {
        size_t eq = s.find('=');
        if (eq != std::string_view::npos) {
          l.kind = Line::kKey;
          l.name = Trim(s.substr(0, eq));
          std::string_view v = Trim(s.substr(eq + 1));
          if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
            v = v.substr(1, v.size() - 2);
          l.value = v;
        }
      }
      lines_.push_back(l);
      pos = next;
    }
  }

  std::string text_;
  std::vector<Line> lines_;
  bool changed_ = false;
};

std::atomic<ProfileReadFn> g_readHook{nullptr};

// The log reads the profile itself: a failed read met while writing this
// line is not reported again from inside it.
thread_local bool t_reporting = false;

void ReportReadError(const std::string& path, int error) {
  if (t_reporting) return;
  t_reporting = true;
  LogWrite("error: config: can't read %s: %s; nothing is written to it", path.c_str(), strerror(error));
  t_reporting = false;
}

// One locked read-modify-write of a profile file.
class Transaction {
 public:
  explicit Transaction(const std::string& path) : path_(path) {
    if (path.empty()) {  // no profile could be located: empty values, no writes
      ini_ = std::make_unique<IniText>(std::string());
      return;
    }
    std::string lock = path + ".lock";
    // The profile's folder may be the group's: a link planted in the lock's
    // place would let a root reader make or regroup another file.
    lockFd_ = FileOpenNoLink(lock.c_str(), O_RDWR, 0);
    if (lockFd_ < 0 && errno == ENOENT) {
      lockFd_ = FileOpenNoLink(lock.c_str(), O_RDWR | O_CREAT, 0660);
      if (lockFd_ >= 0) SysSecureFd(lockFd_, SysOpenSecurity(0)->fileMode);
    }
    if (lockFd_ >= 0) {
      while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    // Only a missing file reads as empty. A file that is there and cannot
    // be read (no descriptor left, no permission, an I/O error) fails the
    // whole transaction: its getters give their defaults and nothing is
    // written back, since writing would replace every value with the few
    // of this one call.
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd < 0 && errno != ENOENT ? errno : 0;
    if (fd >= 0) {
      char buf[65536];
      auto reader = g_readHook.load();
      for (;;) {
        ssize_t n = reader ? reader(fd, buf, sizeof buf) : read(fd, buf, sizeof buf);
        if (n > 0) {
          text.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno ? errno : EIO;
        break;
      }
      close(fd);
    }
    if (error) {
      failed_ = true;
      text.clear();
      ReportReadError(path, error);
    }
    ini_ = std::make_unique<IniText>(std::move(text));
  }
  ~Transaction() {
    if (lockFd_ >= 0) close(lockFd_);
  }
  IniText& ini() { return *ini_; }

  // Writes the file when it changed; 1 on success or nothing to write.
  int Commit() {
    if (failed_) return 0;
    if (!ini_->changed()) return 1;
    if (path_.empty()) return 0;
    // A new profile gets the suite's mode and group; a rewritten one keeps
    // its own.
    const mode_t fileMode = SysOpenSecurity(0)->fileMode;
    FileCommitter file;
    if (!file.Open(path_.c_str(), fileMode, FILE_COMMIT_KEEP_MODE)) return 0;
    if (!file.Replacing()) SysSecureFd(file.Fd(), fileMode);
    const std::string& text = ini_->text();
    return file.Write(text.data(), text.size()) && file.Commit() ? 1 : 0;
  }

 private:
  std::string path_;
  int lockFd_ = -1;
  bool failed_ = false;
  std::unique_ptr<IniText> ini_;
};

// ---------------------------------------------------------------- state

struct State {
  std::mutex m;
  char path[ZUVA_MAX_PATH] = "";
  char base[ZUVA_MAX_PATH] = "";
  char* entryField = nullptr;
  size_t entryFieldSize = 0;
  std::string loggedSecrets;  // "\nsection.key\n" of secrets already reported
};

// Never destroyed: the log's first line may read the profile while the
// process ends.
State& St() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* s = new (storage) State;
  return *s;
}

std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string LocatedPath() {
  ProfileLocate(nullptr);
  State& s = St();
  std::lock_guard<std::mutex> g(s.m);
  return s.path;
}

std::string Cut(const std::string& s, size_t size) {
  if (size == 0) return std::string();
  return s.size() < size ? s : s.substr(0, size - 1);
}

// The getter's read and write-back: the value cut to size - 1 characters,
// written back when the file does not hold exactly that already.
std::string ReadBack(const std::string& path, const char* section, const char* key, size_t size) {
  Transaction tx(path);
  std::string v;
  tx.ini().Get(section, key, v);
  v = Cut(v, size);
  tx.ini().Set(section, key, v.c_str());
  tx.Commit();
  return v;
}

std::string StructForm(const uint8_t* block, size_t size) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) {
    out += hexd[block[i] >> 4];
    out += hexd[block[i] & 15];
    sum += block[i];
  }
  out += hexd[(sum >> 4) & 15];
  out += hexd[sum & 15];
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool AllHex(const std::string& s) {
  for (char c : s) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

bool ParseStruct(const std::string& s, uint8_t* block, size_t size) {
  if (s.size() != size * 2 + 2 || !AllHex(s)) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) {
    block[i] = static_cast<uint8_t>(HexDigit(s[2 * i]) * 16 + HexDigit(s[2 * i + 1]));
    sum += block[i];
  }
  return (sum & 0xFF) == static_cast<unsigned>(HexDigit(s[2 * size]) * 16 + HexDigit(s[2 * size + 1]));
}

// Reports a problem with a stored secret once per section and key.
void ReportSecretOnce(const char* section, const char* key, const char* what) {
  State& s = St();
  std::string tag = std::string("\n") + section + "." + key + "\n";
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.loggedSecrets.find(tag) != std::string::npos) return;
    s.loggedSecrets += tag;
  }
  LogWrite("error: config: %s.%s %s", section, key, what);
}

enum : size_t { SECRET_BLOCK = 32 };

void WriteValue(const char* section, const char* key, const char* value, int* result) {
  std::string path = LocatedPath();
  Transaction tx(path);
  tx.ini().Set(Sec(section), key, value);
  *result = tx.Commit();
}

void EnsureBase() {
  State& s = St();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.base[0]) return;
  }
  char base[ZUVA_MAX_PATH];
  ProfileGetString("main", "basedir", base, sizeof base);
  for (char* p = base; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  std::lock_guard<std::mutex> g(s.m);
  if (!s.base[0]) StrLCpy(s.base, base, sizeof s.base);
}

}  // namespace

// ---------------------------------------------------------------- location

int ProfileLocate(const char* fileName) {
  State& s = St();
  std::unique_lock<std::mutex> g(s.m);
  if (!s.path[0]) {
    g.unlock();
    const char* name = fileName && *fileName ? fileName : "zuva.zbp";
    std::string program = SysProgramFolder();
    std::string found;
    for (const char* up : {"", "../", "../../"}) {
      std::string candidate = Normalize(program + up + name);
      if (FileExists(candidate.c_str())) {
        found = candidate;
        break;
      }
    }
    char folder[ZUVA_MAX_PATH];
    if (found.empty() && SysAppDataFolder(folder, sizeof folder, 1)) {
      std::string candidate = std::string(folder) + name;
      if (FileExists(candidate.c_str())) found = candidate;
    }
    if (found.empty() && SysTempFolder(folder, sizeof folder)) found = std::string(folder) + name;
    g.lock();
    if (!s.path[0]) StrLCpy(s.path, found.c_str(), sizeof s.path);
  }
  if (s.entryField && s.entryFieldSize) StrLCpy(s.entryField, s.path, s.entryFieldSize);
  return 1;
}

void ProfileSetFileName(const char* path) {
  State& s = St();
  std::lock_guard<std::mutex> g(s.m);
  StrLCpy(s.path, path ? path : "", sizeof s.path);
  s.base[0] = 0;
  if (s.entryField && s.entryFieldSize) StrLCpy(s.entryField, s.path, s.entryFieldSize);
}

const char* ProfileGetFileName() {
  ProfileLocate(nullptr);
  return St().path;
}

void ProfileAppendFileName(char* buffer, size_t size, const char* fileName) {
  StrLCat(buffer, fileName && *fileName ? fileName : "zuva.zbp", size);
}

void ProfileSetEntryPathField(char* field, size_t size) {
  State& s = St();
  std::lock_guard<std::mutex> g(s.m);
  s.entryField = field;
  s.entryFieldSize = field ? size : 0;
}

// ---------------------------------------------------------------- getters

char* ProfileGetString(const char* section, const char* key, char* out, size_t size) {
  std::string v = ReadBack(LocatedPath(), Sec(section), key, size);
  if (out && size) StrLCpy(out, v.c_str(), size);
  return out;
}

char* ProfileGetPath(const char* section, const char* key, char* out, size_t size) {
  std::string v = ReadBack(LocatedPath(), Sec(section), key, ZUVA_MAX_PATH);
  for (char& c : v) {
    if (c == '\\') c = '/';
  }
  bool absolute = !v.empty() && (v[0] == '/' || (v.size() >= 2 && v[1] == ':'));
  if (!v.empty() && !absolute) {
    EnsureBase();
    std::string base;
    {
      State& s = St();
      std::lock_guard<std::mutex> g(s.m);
      base = s.base;
    }
    if (!base.empty()) {
      if (base.back() != '/') base += '/';
      v = base + v;
    } else {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd)) v = Normalize(std::string(cwd) + "/" + v);
    }
  }
  v = Cut(v, ZUVA_MAX_PATH);
  if (out && size) StrLCpy(out, v.c_str(), size);
  return out;
}

int ProfileGetYesNo(const char* section, const char* key) {
  std::string v = ReadBack(LocatedPath(), Sec(section), key, 16);
  if (strcasecmp(v.c_str(), "yes") == 0) return 1;
  if (v.empty() || strcasecmp(v.c_str(), "no") == 0) return 0;
  LogWrite("error: config: %s.%s is not 'yes', 'no' or empty", Sec(section), key);
  return 0;
}

int32_t ProfileGetInt(const char* section, const char* key) {
  std::string v = ReadBack(LocatedPath(), Sec(section), key, 16);
  long long n = strtoll(v.c_str(), nullptr, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  if (n == 0 && !v.empty() && v != "0")
    LogWrite("error: config: %s.%s is not a number", Sec(section), key);
  return static_cast<int32_t>(n);
}

int64_t ProfileGetInt64(const char* section, const char* key) {
  std::string v = ReadBack(LocatedPath(), Sec(section), key, 64);
  const char* p = v.c_str();
  while (Blank(*p)) ++p;
  int64_t n;
  if (*p >= '0' && *p <= '9') {
    // written as "%llu": a negative value comes back in its unsigned form
    n = static_cast<int64_t>(strtoull(p, nullptr, 10));
  } else {
    n = strtoll(p, nullptr, 10);
  }
  if (n == 0 && !v.empty() && v != "0")
    LogWrite("error: config: %s.%s is not a number", Sec(section), key);
  return n;
}

int ProfileGetStruct(const char* section, const char* key, void* block, size_t size) {
  std::string path = LocatedPath();
  std::string v;
  {
    Transaction tx(path);
    if (!tx.ini().Get(Sec(section), key, v)) return 0;
  }
  std::vector<uint8_t> tmp(size);
  if (!ParseStruct(v, tmp.data(), size)) return 0;
  memcpy(block, tmp.data(), size);
  return 1;
}

char* ProfileGetPassword(const char* section, const char* key, char* out, size_t size) {
  const char* sec = Sec(section);
  if (out && size) *out = 0;
  std::string path = LocatedPath();
  const char* problem = nullptr;
  char text[SECRET_BLOCK] = "";
  // Load the key (and report a missing one) before the profile is locked:
  // the report's log line may read the profile itself.
  ScrambleSecret(nullptr, 0, 0);
  {
    Transaction tx(path);
    std::string v;
    tx.ini().Get(sec, key, v);
    uint8_t block[SECRET_BLOCK];
    if (ParseStruct(v, block, sizeof block)) {
      if (ScrambleSecret(block, sizeof block, 1)) {
        memcpy(text, block, sizeof text - 1);
        text[sizeof text - 1] = 0;
      }
    } else if (v.size() == 2 * SECRET_BLOCK + 2 && AllHex(v)) {
      // A damaged enciphered value: deciphering or re-enciphering it would
      // turn it into garbage, so it is reported and left as it is.
      problem = "holds a damaged enciphered secret, not used";
    } else if (v.size() > SECRET_BLOCK - 1) {
      // A plain secret too long for the enciphered form: cutting it would
      // silently change the password.
      problem = "holds a plain secret longer than 31 characters, not used";
    } else if (!v.empty()) {
      memcpy(block, v.c_str(), v.size() + 1);
      memset(block + v.size() + 1, 0, sizeof block - v.size() - 1);
      if (ScrambleSecret(block, sizeof block, 0)) {
        tx.ini().Set(sec, key, StructForm(block, sizeof block).c_str());
      }
      StrLCpy(text, v.c_str(), sizeof text);
    } else {
      tx.ini().Set(sec, key, "");
    }
    memset(block, 0, sizeof block);
    tx.Commit();
  }
  if (problem) ReportSecretOnce(sec, key, problem);
  if (out && size) StrLCpy(out, text, size);
  memset(text, 0, sizeof text);
  return out;
}

// ---------------------------------------------------------------- setters

int ProfileSetString(const char* section, const char* key, const char* text) {
  int result = 0;
  WriteValue(section, key, text, &result);
  return result;
}

int ProfileSetYesNo(const char* section, const char* key, int flag) {
  return ProfileSetString(section, key, flag ? "yes" : "no");
}

int ProfileSetInt(const char* section, const char* key, int32_t value) {
  char b[16];
  snprintf(b, sizeof b, "%d", value);
  return ProfileSetString(section, key, b);
}

int ProfileSetInt64(const char* section, const char* key, int64_t value) {
  char b[32];
  snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(value));
  return ProfileSetString(section, key, b);
}

int ProfileSetStruct(const char* section, const char* key, const void* block, size_t size) {
  return ProfileSetString(section, key,
                          StructForm(static_cast<const uint8_t*>(block), size).c_str());
}

int ProfileSetPath(const char* section, const char* key, const char* path) {
  EnsureBase();
  bool haveBase;
  {
    State& s = St();
    std::lock_guard<std::mutex> g(s.m);
    haveBase = s.base[0] != 0;
  }
  return ProfileSetString(section, key, haveBase ? FileStripProgramFolder(path) : path);
}

int ProfileSetPassword(const char* section, const char* key, const char* text) {
  if (!text || !*text) return ProfileSetString(section, key, "");
  ScrambleSecret(nullptr, 0, 0);  // a missing key is reported before any lock is taken
  uint8_t block[SECRET_BLOCK] = {};
  StrLCpy(reinterpret_cast<char*>(block), text, sizeof block);
  // never stored in the clear: without the installation's key nothing is written
  int ok = ScrambleSecret(block, sizeof block, 0);
  if (ok) ok = ProfileSetString(section, key, StructForm(block, sizeof block).c_str());
  memset(block, 0, sizeof block);
  return ok;
}

void ProfilePurgeSection(const char* section) {
  const char* sec = Sec(section);
  Transaction tx(LocatedPath());
  for (const auto& key : tx.ini().Keys(sec)) {
    std::string v;
    if (tx.ini().Get(sec, key.c_str(), v) && v.empty()) tx.ini().Set(sec, key.c_str(), nullptr);
  }
  tx.Commit();
}

int ProfileDeleteSection(const char* section) {
  Transaction tx(LocatedPath());
  tx.ini().DeleteSection(Sec(section));
  return tx.Commit();
}

const char* ProfileReadName(const char* profileFile) {
  static char name[ZUVA_MAX_NAME];
  std::string v = ReadBack(profileFile, "main", "name", sizeof name);
  StrLCpy(name, v.c_str(), sizeof name);
  return name;
}

void ProfileSetReadHook(ProfileReadFn fn) { g_readHook = fn; }
