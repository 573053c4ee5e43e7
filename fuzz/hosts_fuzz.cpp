// hosts_fuzz.cpp - the server's hosts file and the field splitter under it.
//
// The splitter also cuts mail header values, so it gets the raw bytes with
// two sets of delimiters; the hosts file gets them as its text. Names
// pinned to plain numeric addresses must then be found with the address of
// their first line.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "fuzz/fuzzsupport.h"
#include "net/hosts.h"

namespace {

void CheckSplit(std::string_view text, const char* delimiters) {
  std::vector<std::string> fields;
  HostsSplit(fields, text, delimiters);
  FuzzCheck(!fields.empty());
  for (const auto& f : fields) {
    // a field of white space alone is stored, trimmed to nothing
    if (f.empty()) continue;
    FuzzCheck(!isspace(static_cast<unsigned char>(f.front())));
    FuzzCheck(!isspace(static_cast<unsigned char>(f.back())));
  }
}

struct Expect {
  bool plain = true;  // every line naming it has a numeric address
  int have4 = 0, have6 = 0;
  uint8_t a4[4] = {}, a6[16] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = FuzzRoot();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSplit(text, " \t\r\n");
  CheckSplit(text, ",;");

  char folder[ZUVA_MAX_PATH];
  FuzzCheck(SysAppDataFolder(folder, sizeof folder, 0) != 0);
  std::string path = std::string(folder) + "hosts";
  FuzzCheck(path.compare(0, root.size(), root) == 0);
  FuzzWriteFile(path, data, size);
  FuzzCheck(HostsLocateFile());
  FuzzCheck(HostsLoad());

  // What the file pins, from the lines whose address is plain numeric; a
  // name also named on a line with any other first field is left out (the
  // loader resolves those through the system).
  std::map<std::string, Expect> expect;
  size_t pos = 0;
  int lines = 0;
  while (pos < size && lines < 64) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? size : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    ++lines;
    // the loader reads each line as a C string
    size_t nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    std::vector<std::string> fields;
    HostsSplit(fields, line, " \t\r\n");
    if (fields.size() < 2) continue;
    uint8_t a4[4], a6[16];
    bool is4 = inet_pton(AF_INET, fields[0].c_str(), a4) == 1;
    bool is6 = !is4 && inet_pton(AF_INET6, fields[0].c_str(), a6) == 1;
    for (size_t i = 1; i < fields.size(); ++i) {
      Expect& e = expect[fields[i]];
      if (is4 && !e.have4) {
        memcpy(e.a4, a4, 4);
        e.have4 = 1;
      } else if (is6 && !e.have6) {
        memcpy(e.a6, a6, 16);
        e.have6 = 1;
      } else if (!is4 && !is6) {
        e.plain = false;
      }
    }
  }
  if (pos < size) return 0;  // checked only for the first 64 lines
  for (const auto& [name, e] : expect) {
    if (!e.plain || name.find('\0') != std::string::npos) continue;
    NetAddress a{};
    FuzzCheck(HostsLookup(&a, 1, name.c_str()) == e.have4);
    if (e.have4) FuzzCheck(a.family == 1 && memcmp(a.address, e.a4, 4) == 0);
    FuzzCheck(HostsLookup(&a, 2, name.c_str()) == e.have6);
    if (e.have6) FuzzCheck(a.family == 2 && memcmp(a.address, e.a6, 16) == 0);
  }
  return 0;
}
