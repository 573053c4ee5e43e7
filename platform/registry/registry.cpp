// registry.cpp - `.reg`-style text stores, read whole and replaced atomically.
//
// File form (ISO-8859-1 bytes, LF line ends):
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\OSKAVEL\ZUVADM]
//   @="ZUVABOX"
//   "Version"=dword:0003001b
//   "Secret"=hex:0a,1b,...
//   "Text"="with \"quotes\" and \\"
//   "List"=hex(7):61,00,00,00
// Texts that hold control bytes or no single terminator are written in the
// hex(1) form so that the file stays one value per line.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

struct Value {
  std::string name;  // empty: the default value
  uint32_t type = 0;
  std::string data;
};

// The path is relative to the hive, without the hive name, and keeps the spelling it was first
// created with; the empty path is the hive's own root key.
struct Key {
  std::string path;
  std::vector<Value> values;
};

// A flat list in creation order, not a tree: a key can exist merely because a longer path runs
// through it, so walks over subkeys work on path prefixes.
struct Hive {
  std::vector<Key> keys;
};

// Folds ASCII letters alone and ignores the locale, so bytes above 0x7F must match exactly: in
// ISO-8859-1 the bytes 0xC4 and 0xE4 count as different.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Key paths without leading, trailing or doubled backslashes.
std::string NormKey(const char* key) {
  std::string out;
  if (!key) return out;
  for (const char* p = key; *p; ++p) {
    if (*p == '\\' || *p == '/') {
      // A separator is added only after a name, so "\A//B\" becomes "A\B" once the loop below has
      // cut the last one.
      if (!out.empty() && out.back() != '\\') out += '\\';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexBytes(const char* p, std::string& out) {
  while (*p) {
    while (*p == ',' || *p == ' ') ++p;
    if (!*p) break;
    // The second digit is looked at only if the first one is valid, so a text ending after an odd
    // digit is refused without reading past its terminator.
    int a = Hex(p[0]), b = a >= 0 ? Hex(p[1]) : -1;
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
    p += 2;
  }
  return true;
}

// Parses a quoted name starting at p (on the opening quote); returns the
// position behind the closing quote or null.
const char* ParseQuoted(const char* p, std::string& out) {
  if (*p != '"') return nullptr;
  for (++p; *p; ++p) {
    if (*p == '\\' && p[1]) {
      // The byte after a backslash is taken as it is, whatever it is: \" gives a quote and \n
      // gives the letter n, not a line feed.
      out += *++p;
    } else if (*p == '"') {
      return p + 1;
    } else {
      out += *p;
    }
  }
  return nullptr;
}

void ParseValueLine(const std::string& line, Key& key) {
  Value v;
  const char* p = line.c_str();
  if (*p == '@') {
    ++p;
  } else {
    p = ParseQuoted(p, v.name);
    if (!p) return;
  }
  if (*p++ != '=') return;
  if (*p == '"') {
    std::string text;
    if (!ParseQuoted(p, text)) return;
    v.type = 1;
    v.data = text;
    // The file omits the terminator, so it is put back here: "ab" becomes 3 bytes, as PlainText
    // demands when the value is written again.
    v.data += '\0';
  } else if (strncmp(p, "dword:", 6) == 0) {
    uint32_t d = static_cast<uint32_t>(strtoul(p + 6, nullptr, 16));
    v.type = 4;
    v.data.assign(reinterpret_cast<const char*>(&d), 4);
  } else if (strncmp(p, "hex:", 4) == 0) {
    v.type = 3;
    if (!ParseHexBytes(p + 4, v.data)) return;
  } else if (strncmp(p, "hex(", 4) == 0) {
    char* end;
    v.type = static_cast<uint32_t>(strtoul(p + 4, &end, 16));
    if (strncmp(end, "):", 2) != 0) return;
    if (!ParseHexBytes(end + 2, v.data)) return;
  } else {
    return;
  }
  for (auto& old : key.values) {
    if (SameName(old.name, v.name)) return;  // the first one wins
  }
  key.values.push_back(std::move(v));
}

bool Load(const RegStore& store, Hive& hive) {
  hive.keys.clear();
  int fd = open(store.path, O_RDONLY | O_CLOEXEC);
  // A store that does not exist yet reads as an empty hive, so the first change can create it; any
  // other failure stops the caller before it saves over unread content.
  if (fd < 0) return errno == ENOENT;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // close may change errno, so the code of a failed read is kept across it.
  int err = errno;
  close(fd);
  if (n < 0) {
    errno = err;
    return false;
  }
  Key* cur = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[' && line.back() == ']') {
      std::string path = line.substr(1, line.size() - 2);
      size_t bs = path.find('\\');
      // What stands before the first backslash is taken for the hive name and dropped without
      // comparing; a header without a backslash, such as [HKEY_LOCAL_MACHINE], means the root key.
      path = bs == std::string::npos ? std::string() : NormKey(path.c_str() + bs + 1);
      cur = nullptr;
      for (auto& k : hive.keys) {
        if (SameName(k.path, path)) cur = &k;
      }
      if (!cur) {
        hive.keys.push_back(Key{path, {}});
        cur = &hive.keys.back();
      }
      continue;
    }
    // Lines ahead of the first header have no key to go to and are dropped; REGEDIT4 itself is one
    // of them.
    if (cur) ParseValueLine(line, *cur);
  }
  return true;
}

// Escapes exactly the two bytes that ParseQuoted treats specially inside the quotes.
void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The terminator must be the last byte and no other zero may occur, as every byte before it has to
// be at least 0x20 and not 0x7F; bytes from 0x80 up pass.
bool PlainText(const Value& v) {
  if (v.type != 1 || v.data.empty() || v.data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < v.data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v.data[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string Serialize(const RegStore& store, const Hive& hive) {
  std::string out = "REGEDIT4\n";
  static const char* hexd = "0123456789abcdef";
  for (const auto& k : hive.keys) {
    out += "\n[";
    out += store.hive;
    if (!k.path.empty()) out += '\\' + k.path;
    out += "]\n";
    for (const auto& v : k.values) {
      if (v.name.empty()) {
        out += '@';
      } else {
        AppendQuoted(out, v.name);
      }
      out += '=';
      if (PlainText(v)) {
        AppendQuoted(out, v.data.substr(0, v.data.size() - 1));
      } else if (v.type == 4 && v.data.size() == 4) {
        uint32_t d;
        memcpy(&d, v.data.data(), 4);
        char b[16];
        snprintf(b, sizeof b, "dword:%08x", d);
        out += b;
      } else {
        if (v.type == 3) {
          out += "hex:";
        } else {
          char b[16];
          snprintf(b, sizeof b, "hex(%x):", v.type);
          out += b;
        }
        for (size_t i = 0; i < v.data.size(); ++i) {
          unsigned char c = static_cast<unsigned char>(v.data[i]);
          if (i) out += ',';
          out += hexd[c >> 4];
          out += hexd[c & 15];
        }
      }
      out += '\n';
    }
  }
  return out;
}

bool Save(const RegStore& store, const Hive& hive) {
  std::string text = Serialize(store, hive);
  FileCommitter file;
  if (!file.Open(store.path, store.mode, FILE_COMMIT_KEEP_MODE | FILE_COMMIT_EXACT_MODE)) return false;
  // The configured group is given only to a store that is new, and before the commit puts the file
  // under its final name; failing to set it does not fail the save.
  if (!file.Replacing() && store.haveGroup) {
    if (fchown(file.Fd(), static_cast<uid_t>(-1), store.group) != 0) { /* keep ours */ }
  }
  return file.Write(text.data(), text.size()) && file.Commit();
}

// Holds the store's lock file locked for one operation.
class StoreLock {
 public:
  // The lock sits on a file of its own because each save renames a new file over the store: a lock
  // on the store itself would stay with the replaced one and no longer keep others out.
  StoreLock(const RegStore& store, bool exclusive) {
    std::string lock = std::string(store.path) + ".lock";
    // The machine store lies in the service account's folder, and root
    // gives the lock its group: a link planted there is refused, never
    // followed to another file.
    fd_ = FileOpenNoLink(lock.c_str(), O_RDWR | O_CREAT, store.mode);
    if (fd_ < 0) return;
    if (store.haveGroup) {
      struct stat st;
      if (fstat(fd_, &st) == 0 && st.st_gid != store.group &&
          fchown(fd_, static_cast<uid_t>(-1), store.group) != 0) { /* keep ours */ }
    }
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Key* FindKey(Hive& hive, const std::string& path) {
  for (auto& k : hive.keys) {
    if (SameName(k.path, path)) return &k;
  }
  return nullptr;
}

bool KeyExists(Hive& hive, const std::string& path) {
  if (path.empty() || FindKey(hive, path)) return true;
  // The closing backslash keeps siblings apart: with "A\" as prefix, "A\B" counts as below "A" and
  // "AB" does not.
  std::string prefix = path + '\\';
  for (auto& k : hive.keys) {
    if (k.path.size() > prefix.size() && SameName(k.path.substr(0, prefix.size()), prefix))
      return true;
  }
  return false;
}

// Adds just the named key; its parents get no entry and exist through the prefix test in
// KeyExists.
Key& MakeKey(Hive& hive, const std::string& path) {
  if (Key* k = FindKey(hive, path)) return *k;
  hive.keys.push_back(Key{path, {}});
  return hive.keys.back();
}

// Runs change on the loaded hive under the exclusive lock and saves it when
// change returns true.
template <typename F>
int Modify(const RegStore& store, F change) {
  // The exclusive lock spans load, change and save; were it released between them, another
  // writer's values could be overwritten by the older copy.
  StoreLock lock(store, true);
  if (!lock.ok()) return 0;
  Hive hive;
  if (!Load(store, hive)) return 0;
  // Above 0 means changed and to be saved, 0 means already as wanted, which succeeds without
  // writing, and below 0 means failed with errno set by the change.
  int result = change(hive);
  if (result < 0) return 0;
  if (result > 0 && !Save(store, hive)) return 0;
  return 1;
}

}  // namespace

int RegStoreQuery(const RegStore& store, const char* key, const char* name, void* buffer,
                  size_t size, uint32_t* type, size_t* needed) {
  StoreLock lock(store, false);
  if (!lock.ok()) return 0;
  Hive hive;
  if (!Load(store, hive)) return 0;
  Key* k = FindKey(hive, NormKey(key));
  std::string want = name ? name : "";
  const Value* found = nullptr;
  if (k) {
    for (const auto& v : k->values) {
      if (SameName(v.name, want)) found = &v;
    }
  }
  if (!found) {
    errno = ENOENT;
    return 0;
  }
  if (type) *type = found->type;
  if (needed) *needed = found->data.size();
  size_t n = found->data.size() < size ? found->data.size() : size;
  if (buffer && n) memcpy(buffer, found->data.data(), n);
  if (found->data.size() > size) {
    errno = ERANGE;
    return 0;
  }
  return 1;
}

int RegStoreSet(const RegStore& store, const char* key, const char* name, uint32_t type,
                const void* data, size_t size) {
  std::string path = NormKey(key);
  std::string vname = name ? name : "";
  std::string bytes(static_cast<const char*>(data), data ? size : 0);
  return Modify(store, [&](Hive& hive) {
    Key& k = MakeKey(hive, path);
    for (auto& v : k.values) {
      if (SameName(v.name, vname)) {
        if (v.type == type && v.data == bytes) return 0;
        v.type = type;
        v.data = bytes;
        return 1;
      }
    }
    k.values.push_back(Value{vname, type, bytes});
    return 1;
  });
}

int RegStoreDeleteValue(const RegStore& store, const char* key, const char* name) {
  std::string path = NormKey(key);
  std::string vname = name ? name : "";
  return Modify(store, [&](Hive& hive) {
    Key* k = FindKey(hive, path);
    if (k) {
      for (auto it = k->values.begin(); it != k->values.end(); ++it) {
        if (SameName(it->name, vname)) {
          k->values.erase(it);
          return 1;
        }
      }
    }
    errno = ENOENT;
    return -1;
  });
}

int RegStoreCreateKey(const RegStore& store, const char* key) {
  std::string path = NormKey(key);
  return Modify(store, [&](Hive& hive) {
    // Asks FindKey, not KeyExists: a key known merely as a parent still gets a header of its own,
    // so it outlives its subkeys.
    if (FindKey(hive, path)) return 0;
    MakeKey(hive, path);
    return 1;
  });
}

int RegStoreDeleteTree(const RegStore& store, const char* key) {
  std::string path = NormKey(key);
  return Modify(store, [&](Hive& hive) {
    // KeyExists lets a tree be deleted even if its top key has no entry of its own; an empty path
    // always passes and clears the hive.
    if (!KeyExists(hive, path)) {
      errno = ENOENT;
      return -1;
    }
    std::string prefix = path + '\\';
    std::erase_if(hive.keys, [&](const Key& k) {
      return path.empty() || SameName(k.path, path) ||
             (k.path.size() > prefix.size() && SameName(k.path.substr(0, prefix.size()), prefix));
    });
    return 1;
  });
}

// Each call loads the file again and counts afresh, so an index is valid as long as no key was
// added or removed in between.
int RegStoreEnumSubkey(const RegStore& store, const char* key, int index, char* out,
                       size_t size) {
  StoreLock lock(store, false);
  if (!lock.ok()) return 0;
  Hive hive;
  if (!Load(store, hive)) return 0;
  std::string path = NormKey(key);
  if (!KeyExists(hive, path)) {
    errno = ENOENT;
    return 0;
  }
  std::string prefix = path.empty() ? std::string() : path + '\\';
  std::vector<std::string> names;
  for (const auto& k : hive.keys) {
    if (k.path.size() <= prefix.size() || !SameName(k.path.substr(0, prefix.size()), prefix))
      continue;
    std::string child = k.path.substr(prefix.size());
    // For key "A" the path "A\B\C" leaves "B\C" and then "B"; without a backslash the whole rest
    // is the name.
    child = child.substr(0, child.find('\\'));
    bool seen = false;
    for (const auto& n : names) seen = seen || SameName(n, child);
    // Several paths can share a child, which is listed once, at its first place and in its first
    // spelling.
    if (!seen) names.push_back(child);
  }
  if (index < 0 || static_cast<size_t>(index) >= names.size()) {
    errno = ENOENT;
    return 0;
  }
  const std::string& n = names[static_cast<size_t>(index)];
  if (!out || n.size() >= size) {
    errno = ERANGE;
    return 0;
  }
  memcpy(out, n.c_str(), n.size() + 1);
  return 1;
}
