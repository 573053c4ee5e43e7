// watch.cpp - the watchdog service (see watch.h).
#include "watch/watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/eventlog.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "platform/service/service.h"
#include "server/rules.h"
#include "watch/watchwindow.h"

extern char** environ;

namespace {

constexpr size_t kStateSize = sizeof(ProcInfoEntry) * PROCINFO_ENTRIES;
static_assert(kStateSize == 21888);

std::atomic<bool> g_threadRunning{false};
std::atomic<bool> g_mainRunning{false};
std::atomic<bool> g_busy{false};
bool g_underSystemd = false;
std::mutex g_doneMutex;
std::condition_variable g_doneCv;
bool g_threadDone = true;

// Children this watchdog started, by pid, with their pidfds: only the watch
// thread touches them. A child's pid cannot be reused before it is reaped
// here, so a pid found in this map is that child.
std::map<uint32_t, int> g_children;

int PidfdOpen(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::atomic_ref<uint32_t> Word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }
uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

uint64_t RecordedStart(const ProcInfoEntry* e) {
  return (static_cast<uint64_t>(e->kernelStartHi) << 32) | e->kernelStartLo;
}

void Notify(const char* state) {
  if (g_underSystemd) ServiceNotify(state);
}

std::string InstallFolder() {
  char real[PATH_MAX];
  if (!realpath(SysProgramFolder(), real)) return {};
  return std::string(real) + "/";
}

// The resolved path of an entry's program when it is a regular file inside
// the installation folder; "" otherwise. Whatever the table or the state
// file names would otherwise run with the watchdog's rights.
std::string TrustedModule(const char* modulePath) {
  char path[sizeof(ProcInfoEntry::modulePath) + 1];
  StrLCpy(path, modulePath, sizeof path);
  char real[PATH_MAX];
  struct stat st;
  std::string folder = InstallFolder();
  if (folder.empty() || !realpath(path, real) || stat(real, &st) != 0 || !S_ISREG(st.st_mode) ||
      strncmp(real, folder.c_str(), folder.size()) != 0)
    return {};
  return real;
}

// Waits until the process behind the pidfd has ended, at most ms.
bool Ended(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Exit code of an ended process: 128 + signal for one killed. Only our own
// children can be asked; for any other process it reads 0.
unsigned ExitCode(uint32_t pid) {
  auto it = g_children.find(pid);
  if (it == g_children.end()) return 0;
  siginfo_t si{};
  unsigned code = 0;
  if (waitid(P_PIDFD, static_cast<id_t>(it->second), &si, WEXITED | WNOHANG) == 0 && si.si_pid != 0)
    code = si.si_code == CLD_EXITED ? static_cast<unsigned>(si.si_status)
                                    : 128u + static_cast<unsigned>(si.si_status);
  close(it->second);
  g_children.erase(it);
  return code;
}

// Children that ended while no entry names them any more (a server stopped
// by command) are reaped, so no zombie stays behind.
void ReapForgotten(ProcInfoTable* t) {
  for (auto it = g_children.begin(); it != g_children.end();) {
    bool named = false;
    for (auto& e : t->entries)
      if (Word(e.processId).load() == it->first) named = true;
    if (!named && Ended(it->second, 0)) {
      siginfo_t si{};
      waitid(P_PIDFD, static_cast<id_t>(it->second), &si, WEXITED | WNOHANG);
      close(it->second);
      it = g_children.erase(it);
    } else {
      ++it;
    }
  }
}

void WriteStateFile(ProcInfoTable* t) {
  const char* path = WatchStateFilePath();
  if (!*path) return;
  // A durable commit: a crash or power cut mid-pass leaves the previous
  // image, never an empty or torn file that brings nothing back.
  if (!FileCommit(path, t->entries, kStateSize, 0600, FILE_COMMIT_EXACT_MODE))
    LogWrite("error: can't write '%s' (%d)", path, errno);
}

// The table outlived the last watchdog and still holds this record's entry.
bool InTable(const ProcInfoEntry& r) {
  ProcInfoTable* t = ProcInfoBase();
  if (!t) return false;
  for (auto& e : t->entries)
    if (Word(e.processId).load() == r.processId && RecordedStart(&e) == RecordedStart(&r) &&
        strncmp(e.modulePath, r.modulePath, sizeof e.modulePath) == 0)
      return true;
  return false;
}

void ReplayStateFile() {
  const char* path = WatchStateFilePath();
  if (!*path) return;
  // The service account may write the folder: a link or a FIFO in the
  // state file's place is refused, never followed.
  int fd = FileOpenNoLink(path, O_RDONLY, 0);
  if (fd < 0) return;
  static ProcInfoEntry records[PROCINFO_ENTRIES];
  memset(records, 0, sizeof records);
  size_t got = 0;
  while (got < kStateSize) {
    ssize_t n = read(fd, reinterpret_cast<char*>(records) + got, kStateSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  for (ProcInfoEntry& r : records) {
    if (r.processId == 0) continue;
    r.modulePath[sizeof r.modulePath - 1] = 0;
    r.profilePath[sizeof r.profilePath - 1] = 0;
    // A program that still runs is not doubled, nor one whose entry the
    // passes will look after.
    if (r.processId != PROCINFO_PLACEHOLDER && RecordedStart(&r) != 0 &&
        ProcInfoProcessStartTime(r.processId) == RecordedStart(&r))
      continue;
    if (InTable(r)) continue;
    int held = ProcInfoEnter();
    WatchStartProcess(&r);
    if (held) ProcInfoLeave();
  }
}

void NoSuchProcess(ProcInfoEntry* e) {
  if (!(Word(e->command).load() & (PROCINFO_RESTARTING | PROCINFO_NOT_STARTED)))
    LogWrite("error: OpenProcess(): ERROR_INVALID_PARAMETER");
  WatchRestartProcess(e);
}

void CheckEntry(ProcInfoEntry* e, uint32_t pid) {
  if (pid == PROCINFO_PLACEHOLDER) {
    NoSuchProcess(e);
    return;
  }
  auto own = g_children.find(pid);
  int pidfd = own != g_children.end() ? own->second : PidfdOpen(pid);
  if (pidfd < 0) {
    if (errno == ESRCH) NoSuchProcess(e);
    else LogWrite("error: unknown result from OpenProcess(): %u", static_cast<unsigned>(errno));
    return;
  }
  struct FdGuard {
    int fd;
    bool owned;
    ~FdGuard() {
      if (owned) close(fd);
    }
  } guard{pidfd, own == g_children.end()};

  // The pid must still be the entry's process: the start time is read after
  // the pidfd pins the process, so a signal below reaches the one checked.
  uint64_t recorded = RecordedStart(e);
  uint64_t current = ProcInfoProcessStartTime(pid);
  if (own == g_children.end() && recorded != 0 && current != recorded) {
    LogWrite("process exit (pid=%08x, code=%u)", pid, 0u);
    WatchRestartProcess(e);
    return;
  }
  if (PidfdSignal(pidfd, 0) != 0 && errno == EPERM) {
    LogWrite("error: OpenProcess(): ERROR_ACCESS_DENIED");
    return;
  }
  uint32_t h = Word(e->heartbeat).load();
  uint32_t now = Now();
  if (h < now && now - h > PROCINFO_WATCHDOG_TIMEOUT && !Ended(pidfd, 0)) {
    // The server's own clock step makes a live heartbeat look old until its
    // next beat: look again before calling it a hang.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (Word(e->heartbeat).load() == h) {
      LogWrite("terminate zombie process (pid=%08x, idle=%u, last_alive=%u)", pid, now - h, h);
      if (PidfdSignal(pidfd, SIGKILL) == 0) {
        LogWrite("process terminated (pid=%08x)", pid);
        Ended(pidfd, 5000);
      } else {
        LogWrite("error: can't terminate process (pid=%08x): %u", pid, static_cast<unsigned>(errno));
      }
    }
  }
  if (Ended(pidfd, 0)) {
    guard.owned = false;
    if (own == g_children.end()) close(pidfd);
    LogWrite("process exit (pid=%08x, code=%u)", pid, ExitCode(pid));
    WatchRestartProcess(e);
  }
}

void Pass() {
  ProcInfoTable* t = ProcInfoBase();
  if (!t) return;
  WriteStateFile(t);
  Word(t->watchdogTime).store(Now());
  uint32_t count = 0;
  for (auto& e : t->entries) {
    uint32_t pid = Word(e.processId).load();
    if (pid == 0) continue;
    count++;
    CheckEntry(&e, pid);
  }
  ReapForgotten(t);
  uint32_t live = Word(t->liveEntries).load();
  if (count != live) {
    LogWrite(count > live ? "process started, count=%d" : "process stopped, count=%d",
             static_cast<int>(count));
    Word(t->liveEntries).store(count);
  }
}

void WatchThread() {
  ReplayStateFile();
  unsigned c = 0;
  while (g_threadRunning.load()) {
    if (ProcInfoWaitChange(1000)) {
      // Let the program that changed the table finish its update first.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    } else {
      c = (c + 1) % 32;
      if (c != 0) continue;
    }
    if (!g_threadRunning.load()) break;
    Pass();
  }
  std::lock_guard<std::mutex> lock(g_doneMutex);
  g_threadDone = true;
  g_doneCv.notify_all();
}

// Under systemd a SIGTERM while the manager is "stopping" is the shutdown
// of the machine.
bool SystemStopping() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  char* state = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool stopping = false;
  if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "SystemState", &error,
                                 &state) >= 0)
    stopping = state && strcmp(state, "stopping") == 0;
  free(state);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return stopping;
}

// The lock, held for the watchdog's run: its descriptor, kLockHeld when
// another watchdog holds it, or kLockFailed (logged) when it cannot be had.
constexpr int kLockHeld = -1, kLockFailed = -2;

int LockFd() {
  std::string path = WatchLockPath();
  if (path.empty()) return kLockFailed;
  // The service account may write the folder and plant a link there: the
  // lock is opened without following one (nor through a second name), and
  // changed only through its descriptor.
  int fd = FileOpenNoLink(path.c_str(), O_RDWR | O_CREAT, 0660);
  if (fd < 0) {
    if (errno != ELOOP && errno != EPERM && errno != EMLINK)
      LogWrite("error: can't open '%s': %s", path.c_str(), strerror(errno));
    return kLockFailed;
  }
  // Whichever account made it first, the other one must still open it.
  SysSecureFd(fd, 0660);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kLockHeld;
  }
  return fd;
}

}  // namespace

std::string WatchLockPath() {
  // The common data folder names the same place whoever asks; the runtime
  // folder differs with the user and XDG_RUNTIME_DIR, and a second
  // watchdog there would find no lock and take the table over.
  char folder[ZUVA_MAX_PATH];
  if (!SysCommonAppDataFolder(folder, sizeof folder)) return {};
  return std::string(folder) + "zuvawatch.lock";
}

const char* WatchStateFilePath() {
  static char path[ZUVA_MAX_PATH + 16];
  static std::once_flag once;
  std::call_once(once, [] {
    char folder[ZUVA_MAX_PATH];
    if (SysAppDataFolder(folder, sizeof folder, LOG_MODE_COMMON_1))
      snprintf(path, sizeof path, "%szuvawatch.state", folder);
  });
  return path;
}

int WatchStartProcess(ProcInfoEntry* entry) {
  std::string module = TrustedModule(entry->modulePath);
  if (module.empty()) {
    LogWrite("error: not starting '%s': outside the installation folder", entry->modulePath);
    return 0;
  }
  const char* mode = (entry->options & 1) ? "+r" : "-r";
  // The command line as the log shows it.
  char line[ZUVA_MAX_PATH + 2 * sizeof entry->modulePath];
  snprintf(line, sizeof line, "\"%s\" %s \"%s\"", entry->modulePath, mode, entry->profilePath);
  char* argv[] = {module.data(), const_cast<char*>(mode), entry->profilePath, nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: a Ctrl-C at the watchdog's terminal must not
  // reach the server.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    LogWrite("error: CreateProcess('%s'): %u", line, static_cast<unsigned>(rc));
    return 0;
  }
  int pidfd = PidfdOpen(static_cast<uint32_t>(pid));
  if (pidfd >= 0) g_children[static_cast<uint32_t>(pid)] = pidfd;
  uint64_t start = ProcInfoProcessStartTime(static_cast<uint32_t>(pid));
  entry->kernelStartLo = static_cast<uint32_t>(start);
  entry->kernelStartHi = static_cast<uint32_t>(start >> 32);
  Word(entry->processId).store(static_cast<uint32_t>(pid));
  LogWrite("CreateProcess('%s')", line);
  return 1;
}

int WatchRestartProcess(ProcInfoEntry* entry) {
  if (Word(entry->command).load() & PROCINFO_NOT_STARTED) {
    LogWrite("start process '%s'", entry->modulePath);
    Word(entry->command).fetch_and(~static_cast<uint32_t>(PROCINFO_NOT_STARTED));
  } else {
    LogWrite("restart process (pid=%08x)", Word(entry->processId).load());
  }
  int held = ProcInfoEnter();
  int ok = WatchStartProcess(entry);
  if (held) ProcInfoLeave();
  if (ok) LogWrite("process started (pid=%08x)", Word(entry->processId).load());
  Word(entry->command).fetch_and(~static_cast<uint32_t>(PROCINFO_RESTARTING));
  return ok;
}

void WatchServiceCtrlHandler(int control) {
  if (control != WATCH_CONTROL_STOP && control != WATCH_CONTROL_SHUTDOWN) return;
  g_busy = true;
  Notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=2000000");
  g_threadRunning = false;
  {
    std::unique_lock<std::mutex> lock(g_doneMutex);
    while (!g_doneCv.wait_for(lock, std::chrono::milliseconds(1000), [] { return g_threadDone; }))
      Notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=2000000");
  }
  if (control == WATCH_CONTROL_STOP) {
    // A stopped service must not bring the server back at the next boot.
    unlink(WatchStateFilePath());
    LogWrite("SERVICE_CONTROL_STOP");
  } else {
    LogWrite("SERVICE_CONTROL_SHUTDOWN");
  }
  g_mainRunning = false;
  g_busy = false;
}

int WatchServiceMain(bool underSystemd) {
  g_underSystemd = underSystemd;
  if (chdir(SysProgramFolder()) != 0) LogWrite("error: chdir('%s'): %d", SysProgramFolder(), errno);
  WatchStateFilePath();

  // The signals that end us go to the main loop below, never to a thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (!underSystemd) sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!ProcInfoOpen()) return 1;
  // Only a held lock means another watchdog runs; a watchdog time without
  // one was left by a watchdog that died and is taken over.
  int lock = LockFd();
  if (lock < 0) {
    ProcInfoClose();
    if (lock == kLockHeld) LogWrite("ZUVA Watch already running");
    return 1;
  }
  ProcInfoTable* t = ProcInfoBase();
  Word(t->watchdogTime).store(Now());
  RuleLoad(0);
  LogWrite("-- ZUVA Watch started");
  LogReportEvent(EVENTLOG_INFORMATION_TYPE, EVENT_CATEGORY_WATCH, EVENT_WATCH_STARTED, nullptr);
  LogWrite("--");
  RegRegisterFileTypes();
  // Loaded for its side effect: it registers the event source.
  void* tarvik = SysLoadTrustedLibrary((std::string(SysProgramFolder()) + "libtarvik.so").c_str(), "");

  g_threadDone = false;
  g_threadRunning = true;
  g_mainRunning = true;
  std::thread watcher(WatchThread);
  Notify("READY=1");

  while (g_mainRunning.load()) {
    timespec wait{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGTERM) {
      WatchServiceCtrlHandler(underSystemd && SystemStopping() ? WATCH_CONTROL_SHUTDOWN
                                                               : WATCH_CONTROL_STOP);
    } else if (sig == SIGINT) {
      WatchServiceCtrlHandler(WATCH_CONTROL_STOP);
    } else if (sig == SIGUSR1) {
      WatchServiceCtrlHandler(WATCH_CONTROL_SHUTDOWN);
    }
  }
  watcher.join();
  while (g_busy.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  Word(t->watchdogTime).store(0);
  ProcInfoClose();
  LogWrite("-- ZUVA Watch finished");
  LogReportEvent(EVENTLOG_INFORMATION_TYPE, EVENT_CATEGORY_WATCH, EVENT_WATCH_STOPPED, nullptr);
  for (auto& [pid, fd] : g_children) close(fd);
  g_children.clear();
  if (tarvik) dlclose(tarvik);
  close(lock);
  return 0;
}

namespace {

const char kServiceName[] = "zuvaWatchService";

bool Switch(const char* arg, char letter) {
  return (arg[0] == '-' || arg[0] == '/') && (arg[1] == letter || arg[1] == letter - 'a' + 'A') &&
         arg[2] == 0;
}

const char kUsage[] =
    "Aufruf: zuvawatch [Schalter]\n"
    "  (ohne)         Fenster zum Verwalten des Dienstes (ohne Bildschirm: sein Status)\n"
    "  -i, -f         Dienst installieren und starten\n"
    "  -s             Dienst starten\n"
    "  -e             Dienst stoppen\n"
    "  --foreground   Watchdog im Vordergrund (ohne systemd)\n"
    "  -h, --help     diese Hilfe\n";

// What the console user can do about a failed switch: the likely causes
// that this process can see for itself.
void PrintHints() {
  if (!SysIsAdmin())
    fprintf(stderr, "Keine Administratorrechte: den Schalter als root aufrufen (etwa mit sudo).\n");
  if (sd_booted() <= 0)
    fprintf(stderr, "Kein systemd: auf diesem System gibt es keinen Dienst; "
                    "zuvawatch --foreground startet den Watchdog ohne ihn.\n");
}

// A switch's failure on the console: the Part's word for it, the reason
// systemctl or systemd-sysusers gave (their first line), and the hints.
int Failed(const char* what) {
  std::string why = ServiceLastError();
  if (why.empty()) why = "Grund im Log";
  fprintf(stderr, "Service %s Fehler: %s\n", what, why.c_str());
  if (strcmp(what, "Install") != 0 && WatchQueryService(kServiceName) == -1)
    fprintf(stderr, "Service nicht installiert\n");
  PrintHints();
  return 1;
}

// Without a display the state of the service is printed instead of shown.
int PrintStatus() {
  int state = WatchQueryService(kServiceName);
  if (state >= -1) {
    printf("%s\n", state == 1 ? "Service aktiv" : state == 0 ? "Service nicht aktiv" : "Service nicht installiert");
    return 0;
  }
  std::string why = ServiceLastError();
  if (sd_booted() <= 0) {
    // Not a question of rights: there is no service manager to ask.
    fprintf(stderr, "Fehler beim Abfragen des Dienst-Status: %s\n", why.c_str());
  } else {
    fprintf(stderr, "Fehler beim Abfragen des Dienst-Status. \nEventuell sind Administratorrechte erforderlich. \n%s\n",
            why.c_str());
  }
  PrintHints();
  return 1;
}

// The elevated copy learns the data root from its first argument, since
// pkexec passes no ZUVA_ROOT. It runs as root on what a desktop user asked
// for, so only a folder that nobody but root can change counts (no link on
// the way, no folder others may write), and its text is taken as it is (the
// names of the shared memory derive from it).
const char kRootSwitch[] = "--root=";

bool TakeRoot(const char* root, std::string* why) {
  for (const char* p = root; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
      *why = "control character in the path";
      return false;
    }
  if (!SysPathTrusted(root, SYS_TRUST_ROOT_ONLY | SYS_TRUST_FOLDER | SYS_TRUST_NO_LINKS, nullptr, why))
    return false;
  return setenv("ZUVA_ROOT", root, 1) == 0;
}

// The copy that pkexec started for a desktop user: it shows the control
// window and nothing else. pkexec runs any argument list the user's program
// gives it once the action is granted, so installing, starting, stopping and
// running the watchdog from here would do as root whatever the user chose;
// those take a root shell, as systemctl does.
int ElevatedCopy(int argc, char** argv) {
  const bool root = argc > 1 && strncmp(argv[1], kRootSwitch, sizeof kRootSwitch - 1) == 0;
  if (argc > (root ? 2 : 1)) {
    fprintf(stderr, "zuvawatch: %s refused: the copy started through pkexec only shows the "
                    "window; switches need a root shell\n", argv[root ? 2 : 1]);
    return 1;
  }
  if (root) {
    std::string why;
    if (!TakeRoot(argv[1] + sizeof kRootSwitch - 1, &why)) {
      fprintf(stderr, "zuvawatch: %s refused: %s\n", argv[1], why.c_str());
      return 1;
    }
    argv[1] = argv[0];
    argv++;
    argc--;
  }
  if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) {
    WatchControlWindowRun(argc, argv);
    return 0;
  }
  return PrintStatus();
}

}  // namespace

int WatchMain(int argc, char** argv) {
  if (getenv("PKEXEC_UID") || (argc > 1 && strncmp(argv[1], kRootSwitch, sizeof kRootSwitch - 1) == 0))
    return ElevatedCopy(argc, argv);
  const char* arg = argc > 1 ? argv[1] : "";
  if (strcmp(arg, "--help") == 0 || Switch(arg, 'h') || strcmp(arg, "/?") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || (*arg && strcmp(arg, "--foreground") != 0 && !Switch(arg, 'e') && !Switch(arg, 'f') &&
                   !Switch(arg, 'i') && !Switch(arg, 's'))) {
    fprintf(stderr, "zuvawatch: unbekannter Schalter: %s\n", argc > 2 ? argv[2] : arg);
    fputs(kUsage, stderr);
    return 2;
  }
  if (strcmp(arg, "--foreground") == 0) return WatchServiceMain(false);
  if (Switch(arg, 'e')) {
    if (!WatchStopService(kServiceName)) return Failed("Stop");
    printf("Service gestoppt\n");
    return 0;
  }
  if (Switch(arg, 'f') || Switch(arg, 'i')) {
    if (!WatchInstallService(kServiceName, "ZUVA Watch")) return Failed("Install");
    printf("Service installiert\n");
    // A unit systemd took but could not start also counts as installed.
    if (!WatchStartService(kServiceName) || !ServiceLastError().empty()) return Failed("Start");
    printf("Service gestartet\n");
    return 0;
  }
  if (Switch(arg, 's')) {
    if (!WatchStartService(kServiceName) || !ServiceLastError().empty()) return Failed("Start");
    printf("Service gestartet\n");
    return 0;
  }
  if (getenv("NOTIFY_SOCKET")) return WatchServiceMain(true);
  if (!SysIsAdmin()) {
    // The copy keeps the display through the polkit action of zuvawatch
    // (allow_gui) and the data root through its argument.
    const char* root = getenv("ZUVA_ROOT");
    std::string rootArg = root && *root ? kRootSwitch + std::string(root) : std::string();
    const char* const args[] = {rootArg.empty() ? nullptr : rootArg.c_str(), nullptr};
    RestartProcessElevated(args);  // ends this process when it worked
  }
  if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) {
    WatchControlWindowRun(argc, argv);
    return 0;
  }
  return PrintStatus();
}
