// service.cpp - the watchdog as a systemd service (see service.h).
#include "platform/service/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/scramble.h"

namespace {

const char kSystemctl[] = "/usr/bin/systemctl";
const char kSysusers[] = "/usr/bin/systemd-sysusers";
const char kUnitFolder[] = "/etc/systemd/system";
// The account file beside the programs, as the installation puts it.
const char kAccountFile[] = "sysusers.d/zuva.conf";
const char kServerProgram[] = "zuva";
const char kServiceAccount[] = "zuva";
// LSB exit status of systemctl for a unit it does not know.
constexpr int kNotInstalled = 5;

std::string g_systemctl = kSystemctl;
std::string g_sysusers = kSysusers;
std::string g_passwdFile, g_groupFile;  // "": the system's account database

// The account and its group exist (in the files set for tests, else in the
// system's database); the group's id goes to gid.
bool AccountExists(const char* name, gid_t* gid) {
  if (g_passwdFile.empty()) {
    struct group* g = getpwnam(name) ? getgrnam(name) : nullptr;
    if (g) *gid = g->gr_gid;
    return g != nullptr;
  }
  bool user = false, group = false;
  if (FILE* f = fopen(g_passwdFile.c_str(), "re")) {
    while (struct passwd* p = fgetpwent(f)) user = user || strcmp(p->pw_name, name) == 0;
    fclose(f);
  }
  if (FILE* f = fopen(g_groupFile.c_str(), "re")) {
    while (struct group* g = fgetgrent(f)) {
      if (strcmp(g->gr_name, name) == 0 && !group) {
        group = true;
        *gid = g->gr_gid;
      }
    }
    fclose(f);
  }
  return user && group;
}
std::string g_unitFolder = kUnitFolder;
// The reason of the last failure, for ServiceLastError.
std::string g_lastError;

bool Printable(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return false;
  return true;
}

// A value in double quotes as systemd reads it: backslash and quote escaped,
// '%' doubled (specifiers) and, for command lines, '$' doubled (variables).
std::string Quoted(const char* s, bool command) {
  std::string q = "\"";
  for (; *s; ++s) {
    if (*s == '\\' || *s == '"') q += '\\';
    if (*s == '%') q += '%';
    if (command && *s == '$') q += '$';
    q += *s;
  }
  return q + '"';
}

void ReadInto(int fd, std::string& to, bool& open) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) to.append(buf, static_cast<size_t>(n));
  else if (n == 0 || errno != EINTR) open = false;
}

std::string FirstLine(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line;
    pos = end + 1;
  }
  return {};
}

// Logs the manager line and the caller's own line for a systemctl that did
// not run, or the caller's line with systemctl's answer.
void LogFailure(const ServiceRun& run, const char* what, const char* managerWhat) {
  if (!run.ran) {
    char text[256];
    SysErrorText(static_cast<unsigned>(run.error), text, sizeof text);
    LogWrite("Service Fehler (OpenSCManager): (%u) %s", static_cast<unsigned>(run.error), text);
    LogWrite("Service %s Fehler (OpenManager): (%u) %s", managerWhat,
             static_cast<unsigned>(run.error), text);
    g_lastError = g_systemctl + ": " + text;
    return;
  }
  LogWrite("Service %s: (%u) %s", what, static_cast<unsigned>(run.status), run.firstLine.c_str());
  g_lastError = run.firstLine.empty() ? "systemctl: exit status " + std::to_string(run.status) : run.firstLine;
}

std::string UnitName(const char* name) { return std::string(name) + ".service"; }

}  // namespace

const char kServiceUnitTemplate[] = "systemd/zuvaWatchService.service.in";

std::string ServiceUnitText(const ServiceUnit& unit) {
  const char* root = unit.root ? unit.root : "";
  const char* user = unit.user ? unit.user : "";
  // Never a unit that runs as root: without an account there is no unit.
  if (!unit.unitTemplate || !unit.description || !unit.execStart || unit.execStart[0] != '/' ||
      !*user || !Printable(unit.description) || !Printable(unit.execStart) || !Printable(root) ||
      !Printable(user) || strpbrk(user, " \t\"'\\%$"))
    return {};
  std::string writable;
  for (const std::string& folder : unit.writable) {
    if (folder.empty() || folder[0] != '/' || !Printable(folder.c_str())) return {};
    // "-": a folder that does not exist (yet) must not keep the service
    // from starting.
    writable += (writable.empty() ? "" : " ") + Quoted(("-" + folder).c_str(), false);
  }
  const std::pair<const char*, std::string> values[] = {
      {"@DESCRIPTION@", unit.description},
      {"@EXEC_START@", Quoted(unit.execStart, true)},
      {"@ENVIRONMENT@",
       *root ? "Environment=" + Quoted((std::string("ZUVA_ROOT=") + root).c_str(), false) : ""},
      {"@USER@", user},
      {"@READ_WRITE_PATHS@", writable},
  };
  std::string t;
  for (const char* p = unit.unitTemplate; *p;) {
    bool replaced = false;
    if (*p == '@') {
      for (const auto& [name, value] : values) {
        size_t n = strlen(name);
        if (strncmp(p, name, n) == 0) {
          t += value;
          p += n;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) t += *p++;
  }
  return t;
}

void ServiceSetSystemctl(const char* path) { g_systemctl = path ? path : kSystemctl; }
void ServiceSetSysusers(const char* path) { g_sysusers = path ? path : kSysusers; }
void ServiceSetAccountFiles(const char* passwd, const char* group) {
  g_passwdFile = passwd ? passwd : "";
  g_groupFile = group ? group : "";
}
void ServiceSetUnitFolder(const char* path) { g_unitFolder = path ? path : kUnitFolder; }

namespace {

// Runs program with the arguments and waits for its end, its output and
// error streams read apart; it gets none of our ambient capabilities.
ServiceRun RunTool(const std::string& program, const std::vector<std::string>& args) {
  ServiceRun run;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    run.error = errno;
    for (int fd : {out[0], out[1]}) if (fd >= 0) close(fd);
    return run;
  }
  std::vector<const char*> argv;
  argv.push_back(program.c_str());
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  SysSpawnSpec spec;
  spec.argv = argv.data();
  spec.in = SYS_SPAWN_NULL;
  spec.out = out[1];
  spec.err = err[1];
  pid_t pid = -1;
  int rc = SysSpawn(spec, &pid);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    run.error = rc;
    close(out[0]);
    close(err[0]);
    return run;
  }
  std::string errText;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) ReadInto(out[0], run.out, outOpen);
    if (p[1].revents) ReadInto(err[0], errText, errOpen);
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      run.error = errno;
      return run;
    }
  }
  run.ran = true;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  run.firstLine = FirstLine(errText);
  if (run.firstLine.empty()) run.firstLine = FirstLine(run.out);
  return run;
}

}  // namespace

ServiceRun ServiceSystemctl(const std::vector<std::string>& args) { return RunTool(g_systemctl, args); }

namespace {

// The rule for what root runs, loads or applies: the file (wantFile) or
// folder, after symbolic links, and every folder above it owned by root
// alone and writable by neither group nor others (a sticky folder counts as
// closed).
int PathTrusted(const char* path, bool wantFile, std::string* why) {
  return SysPathTrusted(path, SYS_TRUST_ROOT_ONLY | (wantFile ? 0 : SYS_TRUST_FOLDER), nullptr, why);
}

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// What the server loads from the program folder: plug-ins by extension,
// shared libraries by name (libx.so, libx.so.1).
bool Loaded(const std::string& name) {
  return EndsWith(name, ".zba") || EndsWith(name, ".zbd") || EndsWith(name, ".so") ||
         name.find(".so.") != std::string::npos;
}

// Walks the folder as the plug-in scan does: hidden entries passed over,
// links to folders not followed.
int TreeTrusted(const std::string& folder, int depth, std::string* why) {
  if (depth > 64) return 1;
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    if (why) *why = folder + ": " + strerror(errno);
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = folder + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!PathTrusted(path.c_str(), false, why) || !TreeTrusted(path + "/", depth + 1, why))
        return 0;
    } else if (Loaded(name) && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      // A link that leads to no file is not loaded; anything it leads to is
      // judged where it lies.
      if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
      if (!PathTrusted(path.c_str(), true, why)) return 0;
    }
  }
  return 1;
}

}  // namespace

int ServiceProgramTrusted(const char* path, std::string* why) { return PathTrusted(path, true, why); }

int ServiceInstallationTrusted(const char* programFolder, std::string* why) {
  std::string folder = programFolder ? programFolder : "";
  if (folder.empty()) {
    if (why) *why = ": no program folder";
    return 0;
  }
  if (folder.back() != '/') folder += '/';
  for (const char* file : {kServerProgram, kAccountFile, kServiceUnitTemplate})
    if (!PathTrusted((folder + file).c_str(), true, why)) return 0;
  if (!PathTrusted(folder.c_str(), false, why)) return 0;
  return TreeTrusted(folder, 0, why);
}

namespace {

// One value of an INI file as the profile reads it: sections and keys
// without regard to case, the first match, blanks and one pair of quotes
// stripped, backslashes turned into slashes.
std::string IniValue(const std::string& text, const char* section, const char* key) {
  bool in = false;
  size_t pos = 0;
  auto trim = [](std::string v) {
    size_t a = v.find_first_not_of(" \t\r");
    size_t b = v.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      in = close != std::string::npos && strcasecmp(line.substr(1, close - 1).c_str(), section) == 0;
      continue;
    }
    size_t eq = line.find('=');
    if (!in || eq == std::string::npos || strcasecmp(trim(line.substr(0, eq)).c_str(), key) != 0)
      continue;
    std::string v = trim(line.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (char& c : v)
      if (c == '\\') c = '/';
    return v;
  }
  return {};
}

// A folder value without its trailing slashes.
std::string Folder(std::string v) {
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace

std::string ServiceProfilePath(const char* programFolder) {
  std::string program = programFolder ? programFolder : "";
  if (!program.empty() && program.back() != '/') program += '/';
  for (const char* up : {"", "../", "../../"}) {
    char real[PATH_MAX];
    std::string candidate = program + up + "zuva.zbp";
    if (realpath(candidate.c_str(), real)) return real;
  }
  char folder[ZUVA_MAX_PATH];
  if (SysCommonAppDataFolder(folder, sizeof folder)) {
    std::string candidate = std::string(folder) + "zuva.zbp";
    if (FileExists(candidate.c_str())) return candidate;
  }
  return {};
}

std::vector<std::string> ServiceWritableFolders(const char* profilePath, const char* root,
                                                const char* programFolder) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return;
    for (const std::string& have : out)
      if (have == folder) return;
    out.push_back(folder);
  };
  if (root && *root) add(Folder(root));
  size_t size = 0;
  char* text = profilePath && *profilePath ? FileRead(profilePath, &size) : nullptr;
  if (!text) return out;
  std::string profile(text, size);
  free(text);
  std::string base = IniValue(profile, "main", "basedir");
  if (base.empty() || base[0] != '/') base = programFolder ? programFolder : "";
  if (!base.empty() && base.back() != '/') base += '/';
  static const char* const keys[][2] = {
      {"spool", "voice.in"}, {"spool", "voice.out"}, {"spool", "mail.in"},
      {"spool", "mail.out"}, {"spool", "fax.in"},    {"spool", "fax.out"},
      {"tts", "pcm_record"}, {"tts", "pcm_dynamic"}, {"smtp", "outpath"},
      {"pop3", "inpath"},
  };
  for (const auto& k : keys) {
    std::string v = IniValue(profile, k[0], k[1]);
    if (v.empty()) continue;
    add(Folder(v[0] == '/' ? v : base + v));
  }
  return out;
}

namespace {

// The suite's account, made from the account file of the installation
// when missing. 1 when the user and its group exist afterwards.
int EnsureAccount(gid_t* gid) {
  std::string file = std::string(SysProgramFolder()) + kAccountFile;
  ServiceRun run = RunTool(g_sysusers, {file});
  if (!run.ran || run.status != 0) {
    unsigned code = run.ran ? static_cast<unsigned>(run.status) : static_cast<unsigned>(run.error);
    char text[256];
    LogWrite("Service Install Fehler (CreateService): (%u) %s %s: %s", code, g_sysusers.c_str(),
             file.c_str(), run.ran ? run.firstLine.c_str() : SysErrorText(code, text, sizeof text));
    g_lastError = g_sysusers + ": " + (run.ran ? run.firstLine : std::string(text));
    return 0;
  }
  if (!AccountExists(kServiceAccount, gid)) {
    LogWrite("Service Install Fehler (CreateService): (%u) user or group %s missing after %s",
             static_cast<unsigned>(ENOENT), kServiceAccount, file.c_str());
    g_lastError = std::string("user or group ") + kServiceAccount + " missing after " + file;
    return 0;
  }
  return 1;
}

// The key file for stored secrets, made when missing with the account's
// group, so the service can read it and nobody else (0640, owner root).
// One that exists is kept, whatever it holds, since secrets stored with it
// must stay readable; a link there is refused and logged.
int MakeKeyFile(gid_t group) {
  char path[ZUVA_MAX_PATH];
  if (!ScrambleKeyFilePath(path, sizeof path)) {
    LogWrite("Service Install Fehler (CreateService): (%u) no common data folder for the key file",
             static_cast<unsigned>(errno));
    g_lastError = "no common data folder for the key file";
    return 0;
  }
  if (ScrambleCreateKeyFileGroup(path, group)) {
    LogWrite("key file %s created", path);
    return 1;
  }
  int err = errno;
  struct stat st;
  if (err == EEXIST && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) return 1;
  char text[256];
  const char* reason =
      err == EEXIST ? "not a regular file" : SysErrorText(static_cast<unsigned>(err), text, sizeof text);
  LogWrite("Service Install Fehler (CreateService): (%u) key file %s: %s", static_cast<unsigned>(err),
           path, reason);
  g_lastError = std::string("key file ") + path + ": " + reason;
  return 0;
}

}  // namespace

std::string ServiceLastError() { return g_lastError; }

int WatchInstallService(const char* name, const char* displayName) {
  g_lastError.clear();
  char self[ZUVA_MAX_PATH];
  if (!SysSelfPath(self, sizeof self)) {
    const unsigned code = static_cast<unsigned>(errno);
    char text[256];
    LogWrite("Service Install Fehler (CreateService): (%u) %s", code, SysErrorText(code, text, sizeof text));
    g_lastError = std::string("this program's path: ") + text;
    return 0;
  }
  // The service runs this program, the server and the plug-ins and
  // libraries beside them with the server's rights, and root applies the
  // account file and the unit template: whoever else may change one of
  // them, or a folder above it, would run code with those rights.
  std::string why;
  if (!ServiceProgramTrusted(self, &why) || !ServiceInstallationTrusted(SysProgramFolder(), &why)) {
    LogWrite("Service Install Fehler (CreateService): (%u) refusing %s: %s",
             static_cast<unsigned>(EPERM), self, why.c_str());
    g_lastError = "refusing " + std::string(self) + ": " + why;
    return 0;
  }
  std::string templatePath = std::string(SysProgramFolder()) + kServiceUnitTemplate;
  size_t templateSize = 0;
  char* templateText = FileRead(templatePath.c_str(), &templateSize);
  if (!templateText) {
    unsigned code = static_cast<unsigned>(errno);
    char msg[256];
    LogWrite("Service Install Fehler (CreateService): (%u) %s: %s", code, templatePath.c_str(),
             SysErrorText(code, msg, sizeof msg));
    g_lastError = templatePath + ": " + msg;
    return 0;
  }
  std::string unitTemplate(templateText, templateSize);
  free(templateText);
  gid_t group = 0;
  if (!EnsureAccount(&group)) return 0;
  if (!MakeKeyFile(group)) return 0;
  ServiceUnit unit;
  unit.unitTemplate = unitTemplate.c_str();
  unit.description = displayName;
  unit.execStart = self;
  unit.root = getenv("ZUVA_ROOT");
  unit.user = kServiceAccount;
  unit.writable = ServiceWritableFolders(ServiceProfilePath(SysProgramFolder()).c_str(), unit.root,
                                         SysProgramFolder());
  std::string text = ServiceUnitText(unit);
  std::string path = g_unitFolder + "/" + UnitName(name);
  if (text.empty() || !FileCommit(path.c_str(), text.data(), text.size(), 0644,
                                  FILE_COMMIT_EXACT_MODE)) {
    unsigned code = text.empty() ? EINVAL : static_cast<unsigned>(errno);
    char msg[256];
    LogWrite("Service Install Fehler (CreateService): (%u) %s", code,
             SysErrorText(code, msg, sizeof msg));
    g_lastError = path + ": " + msg;
    return 0;
  }
  ServiceRun run = ServiceSystemctl({"daemon-reload"});
  if (!run.ran || run.status != 0) {
    if (run.ran)
      LogWrite("Service Fehler (OpenSCManager): (%u) %s", static_cast<unsigned>(run.status),
               run.firstLine.c_str());
    LogFailure(run, "Install Fehler (OpenManager)", "Install");
    return 0;
  }
  run = ServiceSystemctl({"enable", UnitName(name)});
  if (!run.ran || run.status != 0) {
    LogFailure(run, "Install Fehler (CreateService)", "Install");
    return 0;
  }
  return 1;
}

int WatchStartService(const char* name) {
  g_lastError.clear();
  ServiceRun run = ServiceSystemctl({"start", UnitName(name)});
  if (run.ran && run.status == 0) return 1;
  if (run.ran && run.status == kNotInstalled) {
    LogFailure(run, "Start Fehler (OpenService)", "Start");
    return 0;
  }
  LogFailure(run, "Start Fehler (StartService)", "Start");
  // systemd knew the unit; only its start failed.
  return run.ran ? 1 : 0;
}

int WatchStopService(const char* name) {
  g_lastError.clear();
  ServiceRun run = ServiceSystemctl({"stop", UnitName(name)});
  if (run.ran && run.status == 0) return 1;
  LogFailure(run, run.ran && run.status == kNotInstalled ? "Stop Fehler (OpenService)"
                                                         : "Stop Fehler (ControlService)",
             "Stop");
  return 0;
}

int WatchQueryService(const char* name) {
  g_lastError.clear();
  ServiceRun run = ServiceSystemctl({"show", "-p", "LoadState,ActiveState", UnitName(name)});
  if (!run.ran) {
    char text[256];
    LogWrite("Service Fehler (OpenSCManager): (%u) %s", static_cast<unsigned>(run.error),
             SysErrorText(static_cast<unsigned>(run.error), text, sizeof text));
    g_lastError = g_systemctl + ": " + text;
    return -2;
  }
  std::string load, active;
  size_t pos = 0;
  while (pos < run.out.size()) {
    size_t end = run.out.find('\n', pos);
    if (end == std::string::npos) end = run.out.size();
    std::string line = run.out.substr(pos, end - pos);
    if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    pos = end + 1;
  }
  if (run.status != 0 || load.empty() || active.empty()) {
    LogWrite("Service Info Fehler: (%u) %s", static_cast<unsigned>(run.status),
             run.firstLine.c_str());
    g_lastError = run.firstLine;
    return -2;
  }
  if (load == "not-found") return -1;
  return active == "active" ? 1 : 0;
}

int ServiceNotify(const char* state) {
  int rc = sd_notify(0, state);
  return rc > 0 ? 1 : rc == 0 ? 0 : -1;
}
