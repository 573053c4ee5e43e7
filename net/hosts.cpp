// hosts.cpp - the server's own hosts file: see hosts.h for the contract.
#include "net/hosts.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/files.h"
#include "common/strings.h"

namespace {

struct HostsState {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<NetAddress>> table;
  char path[ZUVA_MAX_PATH] = "";
  int64_t fileTime = 0;
  HostsState() { table.reserve(8); }
};

HostsState& State() {
  static HostsState state;
  return state;
}

// Fixes the path on first use: the first place where a file exists, else
// the last place tried (the application data folder), which is then the
// only one watched.
void LocateLocked(HostsState& s) {
  if (s.path[0]) return;
  char folder[ZUVA_MAX_PATH];
  if (SysModuleFolder(nullptr, folder, sizeof folder)) {
    static const char* const kRelative[] = {"hosts", "../hosts", "../../hosts"};
    for (const char* rel : kRelative) {
      char candidate[ZUVA_MAX_PATH];
      StrLCpy(candidate, folder, sizeof candidate);
      StrLCat(candidate, rel, sizeof candidate);
      if (FileExists(candidate)) {
        StrLCpy(s.path, candidate, sizeof s.path);
        return;
      }
    }
  }
  if (SysAppDataFolder(folder, sizeof folder, 0)) {
    StrLCpy(s.path, folder, sizeof s.path);
    StrLCat(s.path, "hosts", sizeof s.path);
  }
}

bool ToAddress(const std::string& text, NetAddress* out) {
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, nullptr, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      ok = NetAddressFromSockaddr(ai->ai_addr, out, nullptr) == 1;
    }
  }
  freeaddrinfo(res);
  return ok;
}

bool LoadLocked(HostsState& s) {
  s.table.clear();
  FILE* f = s.path[0] ? fopen(s.path, "re") : nullptr;
  if (!f) return false;
  // Each line is taken whole: cut into pieces of a fixed size, the rest of
  // a long line would be read as a line of its own, and a name cut at the
  // seam ("n1|22") would pin its tail to a made-up address (0.0.0.22).
  char* line = nullptr;
  size_t cap = 0;
  std::vector<std::string> fields;
  while (getline(&line, &cap, f) >= 0) {
    HostsSplit(fields, line, " \t\r\n");
    if (fields.size() < 2) continue;
    NetAddress address;
    if (!ToAddress(fields[0], &address)) continue;
    for (size_t i = 1; i < fields.size(); ++i) s.table[fields[i]].push_back(address);
  }
  free(line);
  fclose(f);
  return true;
}

}  // namespace

int HostsLookup(NetAddress* out, int family, const char* name) {
  if (!out || !name) return 0;
  HostsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  LocateLocked(s);
  int64_t t = s.path[0] ? FileModTime(s.path) : 0;
  if (t == 0) {
    s.fileTime = 0;
    return 0;
  }
  if (t != s.fileTime) {
    LoadLocked(s);
    s.fileTime = t;
  }
  auto it = s.table.find(name);
  if (it == s.table.end()) return 0;
  for (const NetAddress& a : it->second) {
    if (family < 1 || family > 2 || a.family == family) {
      *out = a;
      return 1;
    }
  }
  return 0;
}

bool HostsLoad() {
  HostsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  LocateLocked(s);
  return LoadLocked(s);
}

bool HostsLocateFile() {
  HostsState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  LocateLocked(s);
  return s.path[0] && FileExists(s.path);
}

void HostsSplit(std::vector<std::string>& fields, std::string_view line, const char* delimiters) {
  fields.clear();
  if (!delimiters) delimiters = "";
  std::string field;
  auto store = [&] {
    size_t b = 0, e = field.size();
    while (b < e && isspace(static_cast<unsigned char>(field[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(field[e - 1]))) --e;
    fields.emplace_back(field, b, e - b);
    field.clear();
  };
  char close = 0;  // the character that ends the open group, 0 outside one
  for (char c : line) {
    if (close) {
      field += c;
      if (c == close) close = 0;
    } else if (c == '\'' || c == '"' || c == '<') {
      field += c;
      close = c == '<' ? '>' : c;
    } else if (c != 0 && strchr(delimiters, c)) {
      if (!field.empty()) store();
    } else {
      field += c;
    }
  }
  if (!field.empty()) store();
  if (fields.empty()) fields.emplace_back();
}
