// testsupport.cpp - per-test data roots, child processes and file helpers.
#include "testsupport/testsupport.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

// Starts helper processes, collects their output and exit status and cleans up after them, next to
// small file, port and socket helpers. Spawn connects a program's output to a pipe and hands back
// a Child; Wait empties the pipe and reaps the process, and Run, RunChild and Shell build on that
// pair. The test main has to set g_root before StartReaper, which puts a mark with that root into
// the environment; Spawn copies the environment, so the reaper can later find what was started.
// Helper bodies register themselves by name during static initialization, and RunChildMain looks
// them up.
extern char** environ;

namespace zt {

std::string g_root;  // set by the test main
std::string g_self;

const std::string& Root() { return g_root; }

std::string BinDir() {
  const char* b = getenv("ZUVA_BIN_DIR");
  return b ? b : "";
}

std::string SourceDir() {
  const char* s = getenv("ZUVA_SOURCE_DIR");
  return s ? s : "";
}

std::string SelfPath() { return g_self; }

static std::map<std::string, ChildFn>& Children() {
  // A local static is built at its first use. Registrations run while other source files
  // initialize their globals, when a global map might not be constructed yet.
  static std::map<std::string, ChildFn> m;
  return m;
}

// The result only gives ZT_CHILD a value to initialize its static with, which is what makes the
// call run before main. A second body of the same name replaces the first.
bool RegisterChild(const char* name, ChildFn fn) {
  Children()[name] = fn;
  return true;
}

int RunChildMain(const std::string& name, int argc, char** argv) {
  auto it = Children().find(name);
  if (it == Children().end()) {
    fprintf(stderr, "no child named %s\n", name.c_str());
    return 127;
  }
  return it->second(argc, argv);
}

// Every process started on behalf of a test program carries this
// variable from its exec (the environment is inherited), also a grandchild
// in a session of its own, such as the server a watchdog started.
static const char kOwnerVariable[] = "ZUVA_TEST_OWNER";

// Whether /proc/<pid>/environ holds "NAME=value" as a whole entry.
static bool EnvironHolds(const char* pid, const std::string& entry) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/environ", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[8192];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(got));
  close(fd);
  // Entries end with a zero byte, and the comparison includes it, so "A=/tmp/x" does not match
  // "A=/tmp/xy".
  for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
    if (env.compare(at, entry.size() + 1, entry.c_str(), entry.size() + 1) == 0) return true;
    // Without this stop, npos + 1 would wrap to 0 and the walk would start over for ever.
    if (env.find('\0', at) == std::string::npos) break;
  }
  return false;
}

// Kills every process that carries the entry, round after round until a
// round finds none (a dying parent may have started another meanwhile).
static void KillCarriers(const std::string& entry) {
  // At most 50 rounds with pauses of 100 ms, so the sweep sleeps for about five seconds at the
  // longest.
  for (int round = 0; round < 50; ++round) {
    int found = 0;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        if (atoi(e->d_name) == getpid() || !EnvironHolds(e->d_name, entry)) continue;
        // Only a signal that was delivered counts, so a process that may not be signalled does not
        // cause further rounds.
        if (kill(atoi(e->d_name), SIGKILL) == 0) ++found;
      }
      closedir(d);
    }
    if (!found) return;
    usleep(100 * 1000);
  }
}

void StartReaper() {
  setenv(kOwnerVariable, g_root.c_str(), 1);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t first = fork();
  if (first == 0) {
    // Not our child (no waitpid of a test meets it), in a session of its
    // own, holding none of our files: the output pipe of CTest must end
    // with the test program.
    if (fork() != 0) _exit(0);
    // In a session of its own, a signal to the test program's process group does not end the
    // reaper too.
    setsid();
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    // This also closes the inherited write end, fds[1]. If the reaper kept it, its own read below
    // would never see the end of the pipe.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != fds[0]) close(fd);
    // The write end closes when the test program ends, however it ends.
    char c;
    // Nothing is ever written to the pipe: read blocks until the last write end is closed and then
    // returns 0. Only an interrupted read is repeated.
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    KillCarriers(std::string(kOwnerVariable) + "=" + g_root);
    _exit(0);
  }
  close(fds[0]);
  // The first child exits right after its own fork, so this wait is short and leaves no zombie for
  // a test to meet.
  if (first > 0) waitpid(first, nullptr, 0);
  // fds[1] stays open (close-on-exec) for the life of the program.
}

std::vector<std::string> GuardEnvironment() {
  const std::string mark = std::string(kOwnerVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, mark.c_str(), mark.size()) != 0) env.emplace_back(*e);
  return env;
}

// A pidfd becomes readable when its process exits, which lets Wait poll for the exit and the
// output together.
static int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  int pipefd[2];
  // Close-on-exec keeps this pipe out of other children, whose copy of the write end would hold
  // the output open. The duplicates made at 1 and 2 do not inherit the flag and survive the exec.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extraEnv) {
    // The key keeps its "=": "ZUVA_ROOT=/x" gives "ZUVA_ROOT=", which removes an older ZUVA_ROOT
    // but not a longer name that starts the same way.
    std::string key = x.substr(0, x.find('=') + 1);
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, key.size(), key) == 0) it = env.erase(it); else ++it;
    }
    env.push_back(x);
  }
  std::vector<char*> av, ev;
  // The pointers borrow from argv and env, so neither may change until posix_spawn has returned.
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  Child c;
  pid_t pid;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end, or reading outFd would never reach the end.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + strerror(rc));
  }
  c.pid = pid;
  c.pidfd = PidfdOpen(pid);
  c.outFd = pipefd[0];
  return c;
}

// Reads while it waits, so a child that writes more than the pipe holds does not block until the
// time-out.
RunResult Child::Wait(int timeoutMs) {
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool exited = false;
  char buf[4096];
  while (!exited) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    // Past the deadline this branch is taken in each further round. Repeating the kill does no
    // harm: the process is not reaped yet, so its number cannot have been reused.
    if (left <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      left = 5000;  // collect what it wrote before it died
    }
    struct pollfd p[2] = {{pidfd, POLLIN, 0}, {outFd, POLLIN, 0}};
    int n = poll(p, outFd >= 0 ? 2 : 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (outFd >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
      ssize_t got = read(outFd, buf, sizeof buf);
      // End of file closes the descriptor and takes it out of the poll; a hung-up pipe would
      // otherwise make poll return at once in every round.
      if (got > 0) r.output.append(buf, static_cast<size_t>(got));
      else { close(outFd); outFd = -1; }
    }
    if (p[0].revents & POLLIN) exited = true;
    if (r.timedOut && n == 0) break;
  }
  // drain what is left in the pipe (grandchildren may keep it open: don't wait for them)
  while (outFd >= 0) {
    struct pollfd p = {outFd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t got = read(outFd, buf, sizeof buf);
    if (got <= 0) break;
    r.output.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  // The number may now go to another process, so Kill and the destructor must no longer use it.
  pid = -1;
  return r;
}

void Child::Kill(int sig) {
  // The test matters: kill with -1 would signal every process the caller may signal.
  if (pid > 0) kill(pid, sig);
}

// Shared by the destructor and move assignment. SIGKILL goes first because the waitpid after it
// blocks; after Wait has set pid to -1, only descriptors are left to close.
static void ReleaseChild(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.pidfd >= 0) close(c.pidfd);
  if (c.outFd >= 0) close(c.outFd);
  c.pid = c.pidfd = c.outFd = -1;
}

Child::Child(Child&& o) noexcept : pid(o.pid), pidfd(o.pidfd), outFd(o.outFd) {
  // The emptied source owns nothing, so its destructor leaves the child running.
  o.pid = o.pidfd = o.outFd = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  // The child held so far is killed and reaped before the new one is taken over; without this
  // test, self-assignment would kill the child being kept.
  if (this != &o) {
    ReleaseChild(*this);
    pid = o.pid;
    pidfd = o.pidfd;
    outFd = o.outFd;
    o.pid = o.pidfd = o.outFd = -1;
  }
  return *this;
}

Child::~Child() { ReleaseChild(*this); }

RunResult Run(const std::vector<std::string>& argv, int timeoutMs,
              const std::vector<std::string>& extraEnv) {
  Child c = Spawn(argv, extraEnv);
  return c.Wait(timeoutMs);
}

static std::vector<std::string> ChildArgv(const std::string& name,
                                          const std::vector<std::string>& args) {
  // The test main strips these two entries, so argv[0] of a helper body is its first argument, not
  // a program name.
  std::vector<std::string> argv{g_self, "--zt-child=" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult RunChild(const std::string& name, const std::vector<std::string>& args, int timeoutMs) {
  return Run(ChildArgv(name, args), timeoutMs);
}

Child SpawnChild(const std::string& name, const std::vector<std::string>& args) {
  return Spawn(ChildArgv(name, args));
}

// Reads to the end instead of asking for the size, which also works for files in /proc that report
// size 0. A missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int Shell(const std::string& command, std::string* output, int timeoutMs) {
  RunResult r = Run({"/bin/sh", "-c", command}, timeoutMs);
  if (output) *output = r.output;
  // Gives -2 for a time-out and -1 for a shell ended by another signal, so neither passes for an
  // exit code.
  return r.timedOut ? -2 : r.exitCode;
}

int FreeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 on): a port the kernel hands
  // out for "any port" may meanwhile become the source port of some other
  // test's outgoing connection and be taken when the server binds it.
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 500; attempt++) {
    // The remainder is 0 to 11999, so ports run from 20000 to 31999.
    const int port = 20000 + static_cast<int>(pick() % 12000);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

void SetServicePorts(const std::string& profilePath) {
  if (!FileExists(profilePath)) return;
  std::string text = ReadFile(profilePath);
  struct Key {
    const char* section;
    const char* key;
  } const keys[] = {{"dmtp", "port"}, {"dmtp", "sslport"}, {"dmtp2", "port"}, {"dmtp2", "sslport"}};
  std::vector<int> taken;
  for (const Key& k : keys) {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // Lowered again for each key, because an earlier key may have changed the text. Lowering works
    // byte by byte and keeps the length, so positions found here hold in text as well.
    const std::string low = lower(text);
    const std::string header = "[" + std::string(k.section) + "]";
    size_t at = low.find(header);
    size_t end = at == std::string::npos ? std::string::npos : low.find("\n[", at);
    std::string body = at == std::string::npos ? "" : low.substr(at, end == std::string::npos ? end : end - at);
    // The leading newline ties the match to the start of a line, so "port=" is not found inside
    // "sslport=".
    if (body.find("\n" + std::string(k.key) + "=") != std::string::npos) continue;
    int port = 0;
    // The probe releases its port again, so it may return the same number twice; up to 20 draws
    // look for one not yet given out in this call.
    for (int i = 0; i < 20 && (port == 0 || std::find(taken.begin(), taken.end(), port) != taken.end()); i++)
      port = FreeLoopbackPort();
    taken.push_back(port);
    const std::string line = std::string(k.key) + "=" + std::to_string(port) + "\r\n";
    // With no [dmtp] section, "port" appends the header and its line; "sslport" then finds that
    // header and goes in right below it, above "port".
    if (at == std::string::npos) {
      if (!text.empty() && text.back() != '\n') text += "\r\n";
      text += header + "\r\n" + line;
    } else {
      size_t next = text.find('\n', at);
      text.insert(next == std::string::npos ? text.size() : next + 1, line);
    }
  }
  WriteFile(profilePath, text);
}

// Reads single bytes so that nothing after the newline is taken from the pipe and the next call
// starts at the next line.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return line;
    char c;
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

std::vector<std::string> UnshareCommand(const std::vector<std::string>& options) {
  std::vector<std::string> cmd = {"/usr/bin/unshare"};
  if (geteuid() != 0) cmd.push_back("--map-root-user");
  cmd.insert(cmd.end(), options.begin(), options.end());
  std::vector<std::string> probe = cmd;
  probe.push_back("/bin/true");
  // A trial run with /bin/true shows whether the options work here; the command returned is the
  // one without it.
  if (Run(probe, 10000).exitCode != 0) return {};
  return cmd;
}

int Connect(const char* from, int port, const char* to) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to, &b.sin_addr);
  // The port in a stays 0, so the source address is fixed while the kernel picks the source port.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool SendAll(int s, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, so the loop goes on with the rest.
    const ssize_t w = send(s, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int s, const std::string& text) { return SendAll(s, text.data(), text.size()); }

long RssKiB(int pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops at the unit, so
  // "VmRSS:  5120 kB" gives 5120.
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  // Counts only the sleeps, not the time done itself takes. With ms = 120 it asks at 0, 50 and
  // 100, and once more after the third sleep; with 0 it asks once.
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    usleep(50 * 1000);
  }
  return done();
}

}  // namespace zt
