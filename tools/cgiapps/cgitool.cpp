// cgitool.cpp - standard input, parameters and spool-folder confinement of
// the CGI tools.
#include "tools/cgiapps/cgitool.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/profile.h"

extern char** environ;

namespace {

// The folders a request may name: every virtual folder's but "/cgi-bin/",
// whose programs a request must never replace.
constexpr struct {
  const char* section;
  const char* key;
} kSpoolFolders[] = {
    {"spool", "voice.in"}, {"spool", "voice.out"}, {"spool", "mail.in"}, {"spool", "mail.out"},
    {"spool", "fax.in"},   {"spool", "fax.out"},   {"tts", "pcm_record"},
};

bool Real(const std::string& path, std::string* out) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return false;
  *out = buffer;
  return true;
}

// The request logged in: the one AUTH_STATUS of the environment, which
// only the API web server sets (from the client's Windows login), is "0".
// Two of them (one inherited) are taken as none.
bool LoggedIn() {
  const char* status = nullptr;
  int count = 0;
  for (char** e = environ; e && *e; ++e) {
    if (strncasecmp(*e, "AUTH_STATUS=", 12) == 0) {
      status = *e + 12;
      ++count;
    }
  }
  return count == 1 && strcmp(status, "0") == 0;
}

// Recordings, faxes and greetings are read and written only for a request
// that logged in; for any other a spool path counts as outside.
bool InSpoolFolder(const std::string& real) {
  if (!LoggedIn()) return false;
  for (const auto& f : kSpoolFolders) {
    char folder[PATH_MAX];
    ProfileGetPath(f.section, f.key, folder, sizeof folder);
    std::string root;
    if (!*folder || !Real(folder, &root)) continue;
    if (root != "/") root += '/';
    if (real.size() > root.size() && real.compare(0, root.size(), root) == 0) return true;
  }
  return false;
}

}  // namespace

void CgiDrainInput() {
  char block[4096];
  for (;;) {
    ssize_t n = read(0, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

const char* CgiParam(const char* name) {
  size_t length = strlen(name);
  for (char** e = environ; e && *e; ++e)
    if (strncasecmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  return nullptr;
}

bool CgiConfineSource(const char* path, std::string* resolved) {
  std::string real;
  struct stat st;
  if (!path || !*path || !Real(path, &real) || stat(real.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || !InSpoolFolder(real))
    return false;
  *resolved = real;
  return true;
}

bool CgiConfineDest(const char* path, std::initializer_list<const char*> extensions,
                    std::string* resolved) {
  if (!path || !*path) return false;
  std::string p = path;
  size_t slash = p.rfind('/');
  std::string folder = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  bool known = false;
  for (const char* e : extensions) {
    const size_t n = strlen(e);
    known = known || (name.size() > n && strcasecmp(name.c_str() + name.size() - n, e) == 0);
  }
  std::string real;
  if (!known || !Real(folder, &real)) return false;
  real += (real == "/" ? "" : "/") + name;
  struct stat st;
  if (lstat(real.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  if (!InSpoolFolder(real)) return false;
  *resolved = real;
  return true;
}

std::string CgiTempBeside(const std::string& dest) {
  size_t slash = dest.rfind('/');
  size_t dot = dest.rfind('.');
  std::string extension = dot != std::string::npos && dot > slash ? dest.substr(dot) : "";
  std::string temp = dest.substr(0, slash + 1) + "zuvatmp_XXXXXX" + extension;
  int fd = mkstemps(temp.data(), static_cast<int>(extension.size()));
  if (fd < 0) return std::string();
  // the mode a plain new file would get, not mkstemps' private one
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  return temp;
}

int CgiReplace(const std::string& temp, const std::string& dest) {
  if (rename(temp.c_str(), dest.c_str()) == 0) return 1;
  unlink(temp.c_str());
  return 0;
}
