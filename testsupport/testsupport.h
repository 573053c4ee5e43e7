// testsupport.h - what every test program of the suite shares.
//
// The test main (test_main.cpp) gives each test program its own data root:
// a fresh folder set as ZUVA_ROOT before any test runs, removed afterwards
// when every test passed (kept when one failed, or with ZUVA_KEEP_ROOT=1).
// TZ is Europe/Berlin.
//
// Child processes: a test program can run parts of itself as real helper
// processes. ZT_CHILD(name) { ... return exit code; } defines one; RunChild
// or SpawnChild start the test program again with "--zt-child=name" and the
// given arguments, and the test main runs only that body.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zt {

// The data root of this test program (ZUVA_ROOT), without trailing slash.
const std::string& Root();
// The build tree's bin folder (programs and plug-ins of the suite).
std::string BinDir();
// The source tree (for fixtures).
std::string SourceDir();
// Path of the running test program.
std::string SelfPath();

struct RunResult {
  int exitCode = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;       // terminating signal, 0 when it exited
  bool timedOut = false;
  std::string output;   // standard output and standard error, interleaved
};

// Runs argv[0] (a path) with the arguments, standard input from /dev/null,
// waits at most timeoutMs and kills it (SIGKILL) beyond that.
// extraEnv entries "NAME=value" are added to the environment.
RunResult Run(const std::vector<std::string>& argv, int timeoutMs,
              const std::vector<std::string>& extraEnv = {});

// A child started without waiting; Wait reaps it with a time limit.
struct Child {
  int pid = -1;
  int pidfd = -1;
  int outFd = -1;  // read end of its standard output and error
  RunResult Wait(int timeoutMs);
  void Kill(int sig);
  // One owner per child: the owner's end kills and reaps it.
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();
};
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

// Helper processes made of this test program.
RunResult RunChild(const std::string& name, const std::vector<std::string>& args, int timeoutMs);
Child SpawnChild(const std::string& name, const std::vector<std::string>& args);

using ChildFn = int (*)(int argc, char** argv);
bool RegisterChild(const char* name, ChildFn fn);
// Runs the registered child body of that name (the test main, for
// "--zt-child=NAME"); 127 when none has the name.
int RunChildMain(const std::string& name, int argc, char** argv);

// Called by the test main once the root is set, before any thread starts:
// whatever runs on behalf of this program (children, and their children in
// sessions of their own) is killed once the program has ended, also when a
// time-out killed it.
void StartReaper();
// The environment of a process that is to outlive the program and clean up
// after it (such as a guard that stops a database): without the reaper's
// mark, so the reaper leaves it alone.
std::vector<std::string> GuardEnvironment();

// Small file helpers.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
// Runs a shell command line (for peers and checkers such as unzip or sox);
// returns its exit code and fills output when given.
int Shell(const std::string& command, std::string* output = nullptr, int timeoutMs = 60000);
// A TCP port on 127.0.0.1 that was free a moment ago (for peers started by
// tests); 0 when none could be had.
int FreeLoopbackPort();
// Gives the server's own listeners free ports in the profile at that path
// (sections "dmtp" and "dmtp2": port and sslport), so that servers of tests running side
// by side never meet on the fixed default ports. Keys the profile already
// holds stay as they are; a missing profile is left missing. Called by
// ServerProcess::Start for every test that starts `zuva`.
void SetServicePorts(const std::string& profilePath);

// The next line a child wrote to `fd` (without its newline), waiting at most
// timeoutMs for each byte; what came so far on time-out or end.
std::string ReadLine(int fd, int timeoutMs = 10000);

// The command that runs a program in new namespaces (unshare(1) options such
// as "--net", "--mount"): as root the namespaces alone; otherwise inside a
// new user namespace that maps the caller to root, which is enough for a
// network or mount namespace of its own. Empty when this machine allows
// neither (not root, and no unprivileged user namespaces): skip then.
std::vector<std::string> UnshareCommand(const std::vector<std::string>& options);

// A blocking TCP connection from the IPv4 address `from` (a 127.0.0.x
// address gives each peer of a test an address of its own) to `to` at the
// port; -1 when it cannot be made.
int Connect(const char* from, int port, const char* to = "127.0.0.1");
// Sends all bytes (no SIGPIPE); false when the peer stopped taking them.
bool SendAll(int s, const char* data, size_t n);
bool SendAll(int s, const std::string& text);
// The resident memory of a process in KiB (VmRSS), -1 when unreadable.
long RssKiB(int pid);
// Asks `done` every 50 ms for at most ms; its last answer.
bool WaitFor(const std::function<bool()>& done, int ms);

}  // namespace zt

#define ZT_CHILD(name)                                                  \
  static int zt_child_##name(int argc, char** argv);                    \
  static const bool zt_child_reg_##name = zt::RegisterChild(#name, zt_child_##name); \
  static int zt_child_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

// In a child body (ZT_CHILD): a failed check is printed and ends the child
// with exit code 1.
#define CHILD_CHECK(cond)                                      \
  do {                                                         \
    if (!(cond)) {                                             \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                \
    }                                                          \
  } while (0)
