// service.cpp - the watchdog as a systemd service (see service.h).
#include "platform/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"

extern char** environ;

namespace {

const char kSystemctl[] = "/usr/bin/systemctl";
const char kUnitFolder[] = "/etc/systemd/system";
// LSB exit status of systemctl for a unit it does not know.
constexpr int kNotInstalled = 5;

std::string g_systemctl = kSystemctl;
std::string g_unitFolder = kUnitFolder;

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
    return;
  }
  LogWrite("Service %s: (%u) %s", what, static_cast<unsigned>(run.status), run.firstLine.c_str());
}

std::string UnitName(const char* name) { return std::string(name) + ".service"; }

}  // namespace

std::string ServiceUnitText(const ServiceUnit& unit) {
  const char* root = unit.root ? unit.root : "";
  const char* user = unit.user ? unit.user : "";
  if (!unit.description || !unit.execStart || unit.execStart[0] != '/' ||
      !Printable(unit.description) || !Printable(unit.execStart) || !Printable(root) ||
      !Printable(user))
    return {};
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + std::string(unit.description) + "\n";
  // The server asks the bus whether the machine shuts down; it must answer
  // until the watchdog has stopped.
  t += "After=dbus.service\n\n";
  t += "[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + Quoted(unit.execStart, true) + "\n";
  if (*root) t += "Environment=" + Quoted((std::string("ZUVA_ROOT=") + root).c_str(), false) + "\n";
  // Stopping the watchdog must not take the server it started with it.
  t += "KillMode=process\n";
  t += "Restart=on-failure\n";
  if (*user) {
    t += "User=" + std::string(user) + "\n";
    t += "Group=" + std::string(user) + "\n";
    // What the server needs as root otherwise: its low ports, the clock and
    // the firewall.
    t += "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_SYS_TIME CAP_NET_ADMIN\n";
  }
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

void ServiceSetSystemctl(const char* path) { g_systemctl = path ? path : kSystemctl; }
void ServiceSetUnitFolder(const char* path) { g_unitFolder = path ? path : kUnitFolder; }

ServiceRun ServiceSystemctl(const std::vector<std::string>& args) {
  ServiceRun run;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    run.error = errno;
    for (int fd : {out[0], out[1]}) if (fd >= 0) close(fd);
    return run;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(g_systemctl.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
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

int WatchInstallService(const char* name, const char* displayName) {
  char self[ZUVA_MAX_PATH];
  if (!SysSelfPath(self, sizeof self)) {
    char text[256];
    LogWrite("Service Install Fehler (CreateService): (%u) %s", static_cast<unsigned>(errno),
             SysErrorText(static_cast<unsigned>(errno), text, sizeof text));
    return 0;
  }
  ServiceUnit unit;
  unit.description = displayName;
  unit.execStart = self;
  unit.root = getenv("ZUVA_ROOT");
  unit.user = getpwnam("zuva") ? "zuva" : nullptr;
  std::string text = ServiceUnitText(unit);
  std::string path = g_unitFolder + "/" + UnitName(name);
  if (text.empty() || !FileCommit(path.c_str(), text.data(), text.size(), 0644,
                                  FILE_COMMIT_EXACT_MODE)) {
    unsigned code = text.empty() ? EINVAL : static_cast<unsigned>(errno);
    char msg[256];
    LogWrite("Service Install Fehler (CreateService): (%u) %s", code,
             SysErrorText(code, msg, sizeof msg));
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
  ServiceRun run = ServiceSystemctl({"stop", UnitName(name)});
  if (run.ran && run.status == 0) return 1;
  LogFailure(run, run.ran && run.status == kNotInstalled ? "Stop Fehler (OpenService)"
                                                         : "Stop Fehler (ControlService)",
             "Stop");
  return 0;
}

int WatchQueryService(const char* name) {
  ServiceRun run = ServiceSystemctl({"show", "-p", "LoadState,ActiveState", UnitName(name)});
  if (!run.ran) {
    char text[256];
    LogWrite("Service Fehler (OpenSCManager): (%u) %s", static_cast<unsigned>(run.error),
             SysErrorText(static_cast<unsigned>(run.error), text, sizeof text));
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
    return -2;
  }
  if (load == "not-found") return -1;
  return active == "active" ? 1 : 0;
}

int ServiceNotify(const char* state) {
  int rc = sd_notify(0, state);
  return rc > 0 ? 1 : rc == 0 ? 0 : -1;
}
