// process.cpp - process start, restart, the start-up batch and the system
// description lines (see process.h).
#include "common/process.h"

#include <cpuid.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/profile.h"
#include "platform/ipc/ipc.h"

// Starts and restarts programs, decides which files may be loaded or run, and builds the lines
// that describe machine and user. Starts go through SysSpawn, which forks and learns over a pipe
// whether exec worked; Spawn adds a pidfd, and the child then goes to WaitChild, for a wait with a
// limit, or to ReapLater, whose thread collects it. The startup batch and trusted libraries pass
// SysPathTrusted first, and the resolved path it hands back is what gets opened. The description
// functions send their text through Emit to a file or the log, and to a buffer if one is given.
extern char** environ;

#ifndef P_PIDFD
// A plain number, hence the casts to idtype_t where waitid is called.
#define P_PIDFD 3
#endif

namespace {

// The installed path, taken once: after an upgrade replaced the binary, the
// link names the new file's path with " (deleted)" behind it.
const std::string& SelfPathString() {
  // The initialiser of a local static runs once even when several threads arrive together. A
  // failed readlink is kept as an empty string, so callers test for empty before they start
  // anything.
  static const std::string path = [] {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // For example "/opt/x/server (deleted)" becomes "/opt/x/server", the path where an upgrade has
    // put the new binary.
    if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
      p.resize(p.size() - deleted.size());
    return p;
  }();
  return path;
}

// Gives -1 with errno when the kernel refuses; ReapLater then falls back to waitpid on the number,
// and WaitChild gives up with ECHILD.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The child's part of SysSpawn: only system calls, since the parent may be
// any thread of a multi-threaded program, or a signal handler. Reports the
// errno of what failed through `report` and ends.
[[noreturn]] void SpawnChild(const SysSpawnSpec& spec, int report) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // exec resets caught signals by itself but keeps ignored ones ignored, so each is set to default
  // here. SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  // The first errno that goes wrong; once it is set the later steps are skipped and control falls
  // through to the report at the end.
  int e = 0;
  if (spec.session && setsid() < 0) e = errno;
  // A new session already makes the child leader of its own group, and setpgid on a session leader
  // fails, so the two are not combined.
  if (!e && spec.processGroup && !spec.session && setpgid(0, 0) != 0) e = errno;
  const int want[3] = {spec.in, spec.out, spec.err};
  for (int target = 0; target < 3 && !e; ++target) {
    int from = want[target];
    if (from == SYS_SPAWN_KEEP) continue;
    bool opened = false;
    if (from == SYS_SPAWN_NULL) {
      from = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) {
        e = errno;
        break;
      }
      // With the target stream closed, open may return just that number. It is then the stream
      // itself and must not be closed below.
      opened = from != target;
    }
    if (from == target) {
      // dup2 onto itself would leave close-on-exec set
      if (fcntl(from, F_SETFD, 0) != 0) e = errno;
    } else if (dup2(from, target) < 0) {
      e = errno;
    }
    if (opened) close(from);
  }
  if (!e) {
    // Everything above standard error goes, but the report pipe, which
    // closes itself at exec.
    if (report > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    // With report at 5 the two calls close 3 to 4 and 6 upwards. SysSpawn has moved the pipe to 3
    // or higher, so the standard streams are never in either range.
    syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  }
  if (!e && spec.folder && *spec.folder && chdir(spec.folder) != 0) e = errno;
  // The server's ambient capabilities are its own; a child that kept them
  // would get them back in its effective set at exec.
  if (!e && !spec.keepAmbient && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
    e = errno;
  if (!e) {
    // The child was forked with every signal blocked, and exec hands the mask on. It is emptied
    // only now, when all dispositions are back to default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const* av = const_cast<char* const*>(spec.argv);
    char* const* ev = spec.envp ? const_cast<char* const*>(spec.envp) : environ;
    if (spec.searchPath && !strchr(spec.argv[0], '/')) execvpe(spec.argv[0], av, ev);
    else execve(spec.argv[0], av, ev);
    // Reached only when exec failed, since a successful exec does not return.
    e = errno;
  }
  while (write(report, &e, sizeof e) < 0 && errno == EINTR) {
  }
  // Unlike exit, _exit neither runs the exit handlers copied from the parent nor writes out its
  // buffered stdio output a second time.
  _exit(127);
}

// A started child. The pidfd is owned by whoever holds the record until WaitChild has reaped the
// child or ReapLater has taken over.
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts argv with every descriptor above standard error closed, default
// signal dispositions and an empty signal mask; `self` marks a start of the
// server itself, which keeps its ambient capabilities. 0 with errno on
// failure.
int Spawn(const char* const* argv, const char* folder, Started* out, bool self = false) {
  SysSpawnSpec spec;
  spec.argv = argv;
  spec.folder = folder;
  spec.searchPath = true;
  spec.keepAmbient = self;
  pid_t pid;
  int rc = SysSpawn(spec, &pid);
  // SysSpawn returns the error number; it is put into errno here because the callers of Spawn read
  // it there.
  if (rc != 0) {
    errno = rc;
    return 0;
  }
  out->pid = pid;
  // The child has not been reaped yet, so its number cannot have been reused, even if it has
  // already ended.
  out->pidfd = PidfdOpen(pid);
  return 1;
}

// Reaps one child when it ends, so that nobody has to wait for it.
void ReapLater(Started s) {
  // The record is captured by value because the thread outlives the caller's variable.
  auto reap = [s] {
    if (s.pidfd >= 0) {
      // A pidfd becomes readable when its process ends, so the poll without a limit sleeps until
      // then and waitid only collects the result.
      struct pollfd p = {s.pidfd, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      siginfo_t si;
      waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd), &si, WEXITED);
      close(s.pidfd);
    } else {
      while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  };
  try {
    // The thread constructor throws when no thread can be had. That is swallowed, as the child
    // itself was started and the caller's success stands.
    std::thread(reap).detach();
  } catch (...) {
    if (s.pidfd >= 0) close(s.pidfd);
  }
}

// Waits up to ms for the child; 1 when it ended (and was reaped), its exit
// status in *status when asked (-1 when a signal ended it).
int WaitChild(Started s, int ms, int* status = nullptr) {
  if (s.pidfd < 0) {
    errno = ECHILD;
    return 0;
  }
  struct pollfd p = {s.pidfd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (n < 0) return 0;
  if (n == 0) {
    // On a timeout the pidfd stays open, so that the caller can still pass the record to
    // ReapLater.
    errno = ETIMEDOUT;
    return 0;
  }
  siginfo_t si = {};
  int rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd), &si, WEXITED);
  // Kept across close, which may change errno.
  int e = errno;
  close(s.pidfd);
  if (status) *status = si.si_code == CLD_EXITED ? si.si_status : -1;
  errno = e;
  return rc == 0 ? 1 : 0;
}

// The vector borrows its pointers: self and the strings in args must live until the start is done.
// The null at the end is what exec requires.
std::vector<const char*> SelfArgv(const std::string& self, const char* const* args) {
  std::vector<const char*> av{self.c_str()};
  for (const char* const* a = args; a && *a; ++a) av.push_back(*a);
  av.push_back(nullptr);
  return av;
}

// "/a/b" gives "/a", "/b" gives "/", and a name without a slash gives ".".
std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
}

// The program of that name in a folder of PATH; "" when none is.
std::string InPath(const char* program) {
  const char* path = getenv("PATH");
  std::string folders = path && *path ? path : "/usr/bin:/bin";
  // Using <= lets an empty entry after a trailing colon be seen too; it is skipped like any other
  // empty one. With "/usr/bin::bin" only /usr/bin is searched.
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;  // never relative to the working folder
    std::string candidate = folder + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Starts this program again; `elevated` goes through pkexec when the
// process is not root already, which asks the user as the shell verb did.
// pkexec is looked up in the caller's PATH as any program the user starts.
int StartSelf(const char* name, const char* const* args, bool elevated) {
  const std::string& self = SelfPathString();
  std::vector<const char*> av = SelfArgv(self, args);
  // Declared outside the branch because the argument vector keeps a pointer into it until Spawn
  // has returned.
  std::string pkexec;
  if (elevated && geteuid() != 0) {
    pkexec = InPath("pkexec");
    if (pkexec.empty()) {
      errno = EPERM;
      SysLogError(name, EPERM);
      return 0;
    }
    // The program's own path moves to second place and becomes the first argument of pkexec,
    // followed by the caller's arguments.
    av.insert(av.begin(), pkexec.c_str());
  }
  Started s;
  if (self.empty() || !Spawn(av.data(), Folder(self).c_str(), &s, true)) {
    unsigned code = self.empty() ? ENOENT : static_cast<unsigned>(errno);
    // A failure must not be logged or returned as code 0, which would read as success.
    if (code == 0) code = 8;
    SysLogError(name, code);
    errno = static_cast<int>(code);
    return 0;
  }
  ReapLater(s);
  return 1;
}

// exit runs the exit handlers and ends all threads, the reaper of the new process included; that
// process goes on by itself.
[[noreturn]] void EndForRestart() {
  LogFlushAll();  // the text log and the binary log
  exit(0);
}

// For reading only: quotes inside an argument are not escaped. An empty argument appears as "", so
// its place in the line stays visible.
std::string QuoteForLog(const char* const* argv) {
  std::string line;
  for (const char* const* a = argv; *a; ++a) {
    if (!line.empty()) line += ' ';
    bool plain = **a && strpbrk(*a, " \t\"'\\") == nullptr;
    if (plain) {
      line += *a;
    } else {
      line += '"';
      line += *a;
      line += '"';
    }
  }
  return line;
}

// The text goes either to the file or to the log, while the buffer is filled in both cases.
// logFormat must take exactly one string.
void Emit(FILE* file, char* out, size_t size, const char* fileText, const char* logFormat,
          const char* logText, const char* bufferText) {
  if (file) fprintf(file, "%s\n", fileText);
  else LogWrite(logFormat, logText);
  if (out && size) StrLCpy(out, bufferText, size);
}

}  // namespace

// Returns 0 or an error number and does not use errno for its result. *pid is written only on
// success.
int SysSpawn(const SysSpawnSpec& spec, pid_t* pid) {
  if (!spec.argv || !spec.argv[0] || !spec.argv[0][0] || !pid) return EINVAL;
  int report[2];
  // Close-on-exec is what makes the pipe a signal: a successful exec closes the child's end and
  // the parent reads end of file, while a failure arrives as one int.
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  // With a standard stream closed the pipe may have taken its number, which
  // the child's own streams would overwrite.
  for (int& fd : report) {
    // With standard input closed, for instance, the pipe may get number 0; that end is then
    // duplicated to 3 or above. fd is a reference, so report holds the new number afterwards.
    if (fd > 2) continue;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    close(fd);
    if (high < 0) {
      close(report[0] == fd ? report[1] : report[0]);
      return e;
    }
    fd = high;
  }
  // No handler of the parent may run in the child before the child has put
  // every disposition back to the default.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // _Fork runs no pthread_atfork handlers, so it can be used from a signal handler as well.
  pid_t child = _Fork();
  if (child == 0) SpawnChild(spec, report[1]);
  // Taken at once, before the calls that follow can change errno.
  int e = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Must happen before the read: while the parent holds a write end itself, the read would never
  // see end of file.
  close(report[1]);
  if (child > 0) {
    int childErr = 0;
    ssize_t n;
    while ((n = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      // It never ran: take its end here, nobody else knows of it.
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      e = childErr ? childErr : ECHILD;
    }
  }
  close(report[0]);
  if (e == 0) *pid = child;
  return e;
}

// Returns the length without the terminator. A path that does not fit gives 0 and an empty string,
// never a shortened path.
size_t SysSelfPath(char* out, size_t size) {
  const std::string& p = SelfPathString();
  if (!out || p.empty() || p.size() >= size) {
    if (out && size) *out = 0;
    return 0;
  }
  memcpy(out, p.c_str(), p.size() + 1);
  return p.size();
}

// With wait set, 1 means that the program ended within the time, whatever its exit status. Without
// it, 1 means that it was started.
int SysRunProgram(const char* const* argv, int wait, unsigned seconds) {
  Started s;
  if (!Spawn(argv, nullptr, &s)) return 0;
  if (!wait) {
    ReapLater(s);
    return 1;
  }
  long long ms = static_cast<long long>(seconds) * 1000;
  // poll takes an int: 3,000,000 seconds would be 3,000,000,000 ms and are cut to INT_MAX, about
  // 24.8 days.
  if (WaitChild(s, ms > INT_MAX ? INT_MAX : static_cast<int>(ms))) return 1;
  int e = errno;
  if (e == ETIMEDOUT) ReapLater(s);  // it goes on running; reap it when it ends
  errno = e;
  return 0;
}

// Unlike RestartProcess this returns after a successful start, so ending the old process is up to
// the caller. A null profilePath means the current profile, while an empty one is passed on as an
// empty argument.
int SysRestartSelf(int dialogsActive, const char* profilePath) {
  const std::string& self = SelfPathString();
  std::string profile = profilePath ? profilePath : "";
  if (!profilePath) {
    const char* current = ProfileGetFileName();
    profile = current ? current : "";
  }
  const char* argv[] = {self.c_str(), dialogsActive ? "+r" : "-r", profile.c_str(), nullptr};
  LogWrite("==> restarting %s", QuoteForLog(argv).c_str());
  Started s;
  if (self.empty() || !Spawn(argv, Folder(self).c_str(), &s, true)) return 0;
  ReapLater(s);
  return 1;
}

// Returns only on failure, with 0; after a successful start the process ends here.
int RestartProcess(const char* const* args) {
  if (!StartSelf("RestartProcess", args, false)) return 0;
  EndForRestart();
}

int RestartProcessElevated(const char* const* args) {
  if (!StartSelf("RestartProcessElevated", args, true)) return 0;
  EndForRestart();
}

int RespawnProcess(const char* const* args) { return StartSelf("RespawnProcess", args, false); }

// Fills *real only on success and *why only on refusal. Callers open *real, so that links in the
// given path are not followed again after the check.
int SysPathTrusted(const char* path, int flags, std::string* real, std::string* why) {
  auto refuse = [why](const std::string& where, const std::string& reason) {
    if (why) *why = where + ": " + reason;
    return 0;
  };
  if (!path || !*path) return refuse("", "no path");
  if (flags & SYS_TRUST_NO_LINKS) {
    if (path[0] != '/') return refuse(path, "not an absolute path");
    std::string p = path;
    // Tests each leading part in turn: for "/a/b/c" these are "/a", "/a/b" and "/a/b/c". A part
    // that cannot be read is passed over here, since realpath below reports it.
    for (size_t end = p.find('/', 1);; end = p.find('/', end + 1)) {
      std::string part = p.substr(0, end);
      struct stat st;
      if (!part.empty() && lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return refuse(part, "a symbolic link");
      if (end == std::string::npos) break;
    }
  }
  char resolved[PATH_MAX];
  if (!realpath(path, resolved)) {
    const int err = errno;  // before the strings of the refusal allocate
    return refuse(path, strerror(err));
  }
  const uid_t self = geteuid();
  std::string p = resolved;
  // Climbs from the target to "/", as whoever can write to a folder above can swap what lies below
  // it. For "/opt/x/a.so" it checks that file, "/opt/x", "/opt" and "/"; the type test applies to
  // the first only.
  for (bool first = true;; first = false) {
    struct stat st;
    std::string reason;
    if (lstat(p.c_str(), &st) != 0) {
      reason = strerror(errno);
    } else if (first && (flags & SYS_TRUST_FOLDER) && !S_ISDIR(st.st_mode)) {
      reason = "not a folder";
    } else if (first && !(flags & SYS_TRUST_FOLDER) && !S_ISREG(st.st_mode)) {
      reason = "not a regular file";
    } else if (st.st_uid != 0 && ((flags & SYS_TRUST_ROOT_ONLY) || st.st_uid != self)) {
      reason = "owned by user " + std::to_string(st.st_uid) +
               ((flags & SYS_TRUST_ROOT_ONLY) ? ", not by root" : ", neither by root nor by this program's user");
    } else if ((st.st_mode & 022) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && (st.st_mode & 002))) {
      // A folder with mode 1777 such as /tmp passes, because the sticky bit lets only owners
      // remove or rename entries. Mode 1775 is refused, since the exception asks for write access
      // by everyone.
      reason = (st.st_mode & 002) ? "writable by every user" : "writable by its group";
    }
    if (!reason.empty()) return refuse(p, reason);
    if (p == "/") break;
    size_t slash = p.rfind('/');
    // For "/opt" the slash is at 0, and keeping one character leaves "/", which ends the loop
    // after its own check.
    p.resize(slash ? slash : 1);
  }
  if (real) *real = resolved;
  return 1;
}

void* SysLoadTrustedLibrary(const char* path, const char* logPrefix) {
  std::string real, why;
  struct stat st;
  // One that is not there is no refusal: the caller reports a failed load
  // as it did before the rule.
  if (path && stat(path, &st) != 0 && errno == ENOENT) return nullptr;
  if (!SysPathTrusted(path, 0, &real, &why)) {
    LogWrite("%serror: refusing to load <%s>: %s", logPrefix ? logPrefix : "", path ? path : "",
             why.c_str());
    return nullptr;
  }
  // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call;
  // RTLD_LOCAL keeps its symbols from libraries loaded afterwards.
  return dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Each line is "<seconds> <command>", run in file order; blank lines and those starting with # or
// ; are skipped. Returns 1 once the file was opened, even if commands failed.
int SysRunStartupBatch(const char* path, int deleteAfter) {
  if (!path) return 0;
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  std::string real, why;
  if (!SysPathTrusted(path, 0, &real, &why)) {
    // Whoever may change the batch could run anything with our rights.
    LogWrite("warning: startup batch <%s> skipped: %s", path, why.c_str());
    return 0;
  }
  FILE* f = fopen(real.c_str(), "re");
  if (!f) return 0;
  LogWrite("process startup batch <%s>", path);
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    size_t len = strlen(p);
    while (len && (p[len - 1] == ' ' || p[len - 1] == '\t' || p[len - 1] == '\r' ||
                   p[len - 1] == '\n'))
      p[--len] = 0;
    if (!*p || *p == '#' || *p == ';') continue;
    char* sep = p + strcspn(p, " \t");
    if (!*sep) continue;  // a wait time without a command
    *sep = 0;
    const char* command = sep + 1;
    if (!*command) continue;
    char* end = nullptr;
    unsigned long wait = strtoul(p, &end, 10);
    // The digit test is needed because strtoul also takes a sign. "90 cmd" waits up to 90 seconds,
    // while "5s cmd" or a number above 86400 gives 0, and the command is started without waiting.
    unsigned seconds = (*p >= '0' && *p <= '9' && end && !*end && wait <= 86400) ? static_cast<unsigned>(wait) : 0;
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    if (SysRunProgram(argv, seconds != 0, seconds)) {
      LogWrite("process <%s> OK", command);
    } else {
      LogWrite("process <%s> FAILED: %u", command, static_cast<unsigned>(errno));
    }
  }
  fclose(f);
  // Removes the name that was given; if that is a symbolic link, the link goes and its target
  // stays.
  if (deleteAfter && unlink(path) == 0) LogWrite("process startup batch <%s> deleted", path);
  return 1;
}

// ---- system description ----

void SysCpuInfo(FILE* file, char* out, size_t size) {
  FILE* f = fopen("/proc/cpuinfo", "re");
  if (!f) return;
  char line[512], name[256] = "";
  int count = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "model name", 10) != 0) continue;
    const char* colon = strchr(line, ':');
    if (!colon) continue;
    colon++;
    while (*colon == ' ' || *colon == '\t') colon++;
    StrLCpy(name, colon, sizeof name);
    size_t n = strlen(name);
    while (n && (name[n - 1] == '\n' || name[n - 1] == ' ' || name[n - 1] == '\t')) name[--n] = 0;
    // There is one such line per logical processor, so eight of them give "CPU: 8 x <name>".
    count++;
  }
  fclose(f);
  // Nothing is written in these cases, and out keeps what it held.
  if (count == 0 || count >= 64) return;
  char text[320];
  if (count == 1) snprintf(text, sizeof text, "CPU: %s", name);
  else snprintf(text, sizeof text, "CPU: %d x %s", count, name);
  if (SysIsVirtualized()) StrLCat(text, " (virtualized)", sizeof text);
  Emit(file, out, size, text, "%s", text, text);
}

void SysOsInfo(FILE* file, char* out, size_t size) {
  char name[256] = "Linux";
  if (FILE* f = fopen("/etc/os-release", "re")) {
    char line[512];
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "PRETTY_NAME=", 12) != 0) continue;
      char* v = line + 12;
      size_t n = strlen(v);
      while (n && (v[n - 1] == '\n' || v[n - 1] == '\r' || v[n - 1] == ' ')) v[--n] = 0;
      // Strips one pair of matching quotes, so "Some Linux" in quotes is stored without them.
      if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
        v[n - 1] = 0;
        v++;
      }
      StrLCpy(name, v, sizeof name);
    }
    fclose(f);
  }
  struct utsname u;
  char text[400];
  if (uname(&u) == 0) snprintf(text, sizeof text, "%s (%s %s)", name, u.sysname, u.release);
  else StrLCpy(text, name, sizeof text);
  Emit(file, out, size, text, "running on %s", text, text);
}

// "host\user" of the process: the host name cut to 15 characters, the user
// name to 127.
static void UserText(char* both, size_t size) {
  char host[16] = "";
  char hostFull[256] = "";
  if (gethostname(hostFull, sizeof hostFull) == 0) {
    // gethostname need not terminate a name that it had to cut.
    hostFull[sizeof hostFull - 1] = 0;
    StrLCpy(host, hostFull, sizeof host);
  }
  char user[128] = "";
  struct passwd pw, *ppw = nullptr;
  char buf[4096];
  // A user id without an account entry is a success with a null result, hence the second test; the
  // number then serves as the name.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &ppw) == 0 && ppw)
    StrLCpy(user, ppw->pw_name, sizeof user);
  else snprintf(user, sizeof user, "%u", static_cast<unsigned>(geteuid()));
  snprintf(both, size, "%s\\%s", host, user);
}

void SysUserInfo(FILE* file, char* out, size_t size) {
  char both[160];
  UserText(both, sizeof both);
  char buffer[170];
  snprintf(buffer, sizeof buffer, "User: %s", both);
  Emit(file, out, size, both, "logged in as %s", both, buffer);
}

char* SysErrorText(unsigned code, char* out, size_t size) {
  if (!out || !size) return out;
  if (code == IPC_ERROR_INCOMPATIBLE) {
    StrLCpy(out, "incompatible section", size);
    return out;
  }
  char buf[256];
  // The GNU strerror_r may return a fixed string and leave buf untouched, so only the returned
  // pointer is used.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  StrLCpy(out, text, size);
  size_t n = strlen(out);
  while (n && (out[n - 1] == ' ' || out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == '.'))
    out[--n] = 0;
  return out;
}

void SysLogError(const char* text, unsigned code) {
  char msg[256];
  SysErrorText(code, msg, sizeof msg);
  // Code 2 is logged as "2", 0x80000001 as "80000001" in hexadecimal.
  if (code <= 0x80000000u) LogWrite("%s %u %s", text ? text : "", code, msg);
  else LogWrite("%s %08x %s", text ? text : "", code, msg);
}

// Percentage of one processor used since the previous call by any caller, as the last readings are
// shared. 250 ms of processor time in 1000 ms give 25. The first call only takes the readings and
// returns 0.
int SysCpuUsage() {
  static std::mutex lock;
  static long long lastCpu = -1, lastWall = 0;
  static int lastResult = 0;
  std::lock_guard<std::mutex> g(lock);
  struct timespec cpu, wall;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  clock_gettime(CLOCK_MONOTONIC, &wall);
  long long c = cpu.tv_sec * 1000LL + cpu.tv_nsec / 1000000;
  long long w = wall.tv_sec * 1000LL + wall.tv_nsec / 1000000;
  if (lastCpu < 0) {
    lastCpu = c;
    lastWall = w;
    return 0;
  }
  // No millisecond has passed since the last reading, and the division below would be by zero.
  if (w == lastWall) return lastResult;
  long long pct = (c - lastCpu) * 100 / (w - lastWall);
  lastCpu = c;
  lastWall = w;
  // Several busy threads can use more than 100 percent of one processor; the result is held
  // between 0 and 99.
  lastResult = static_cast<int>(pct > 99 ? 99 : pct < 0 ? 0 : pct);
  return lastResult;
}

size_t SysWorkingSet() {
  FILE* f = fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long total = 0, resident = 0;
  int n = fscanf(f, "%llu %llu", &total, &resident);
  fclose(f);
  if (n != 2) return 0;
  // The second field of statm counts resident pages: 2560 pages of 4096 bytes are 10,485,760
  // bytes.
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

int SysTimeZoneBias() {
  time_t now = time(nullptr);
  struct tm tm;
  if (!localtime_r(&now, &tm)) return 0;
  // tm_gmtoff is seconds east of UTC, the result minutes west of it: 3600 gives -60. Daylight
  // saving time in force now is included.
  return static_cast<int>(-tm.tm_gmtoff / 60);
}

unsigned SysWindowsVersion() {
  static const unsigned version = [] {
    struct utsname u;
    unsigned major = 0, minor = 0;
    if (uname(&u) == 0) sscanf(u.release, "%u.%u", &major, &minor);
    // Built from the Linux kernel release: "6.8.0" gives 6 * 256 + 8 = 1544. It stays 0 when uname
    // fails.
    return major * 256 + minor;
  }();
  return version;
}

// Fixed when compiled, so it tells what the program was built for.
unsigned SysProcessorArchitecture() {
#if defined(__x86_64__)
  return 9;
#elif defined(__aarch64__)
  return 12;
#else
  return 0;
#endif
}

int SysIsVirtualized() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  // Bit 31 of ECX in CPUID leaf 1 is the bit by which hypervisors announce themselves to a guest.
  return (c >> 31) & 1;
}

int SysIsAdmin() { return geteuid() == 0 ? 1 : 0; }

int SysGetUserNameEx(char* out, size_t size) {
  if (!out || !size) return 0;
  UserText(out, size);
  return 1;
}

int SysReboot() {
  const char* plain[] = {"systemctl", "reboot", nullptr};
  const char* forced[] = {"systemctl", "reboot", "--force", nullptr};
  for (const char* const* argv : {plain, forced}) {
    Started s;
    int status = -1;
    // WaitChild only tells that the command ended, so its exit status must be 0 as well. Otherwise
    // the forced form is tried, each with up to 30 seconds.
    if (Spawn(argv, nullptr, &s) && WaitChild(s, 30000, &status) && status == 0) return 1;
  }
  return 0;
}

int SysConsole(int open) {
  if (!open) return 1;
  // Static because stdout goes on using the buffer after this function has returned.
  static char buffer[8192];
  return setvbuf(stdout, buffer, _IOLBF, sizeof buffer) == 0 ? 1 : 0;
}

void SysRandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length) {
    // getrandom may deliver fewer bytes than asked, so the loop moves on by what came and asks for
    // the rest.
    ssize_t n = getrandom(p, length, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  for (; length; --length) *p++ = static_cast<unsigned char>(rand());
}
