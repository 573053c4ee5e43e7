// Tests of process start, restart, the start-up batch and the thread helper.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/thread.h"
#include "testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so setting the system time during a test does not disturb the
// measured spans.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string LogPath() { return zt::Root() + "/lib/ZUVABOX/log/process_test.log"; }

class Process : public ::testing::Test {
 protected:
  // The folder is wanted before each test, and with -p it is no error when an earlier one has made
  // it.
  void SetUp() override { zt::Shell("mkdir -p " + zt::Root() + "/lib/ZUVABOX/log"); }
};

// Children of this process (of every thread), with their states.
std::vector<std::pair<int, char>> MyChildren() {
  // Linux lists children under the thread that started them, so the lists of all threads are put
  // together. Each entry is the pid and the state letter, 'Z' for a zombie.
  std::vector<std::pair<int, char>> kids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return kids;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string list = zt::ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
    size_t pos = 0;
    while (pos < list.size()) {
      int pid = atoi(list.c_str() + pos);
      if (pid > 0) {
        std::string stat = zt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name in stat stands in parentheses and may itself contain blanks or a ')',
        // so the last ')' is taken. The state is two characters on: in "12 (a) b) Z 1" that is the
        // Z. A process that ended in between gives '?'.
        size_t close = stat.rfind(')');
        kids.emplace_back(pid, close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?');
      }
      // The pids are separated by blanks, "12 34 ", and the step past the last blank ends the
      // loop.
      size_t next = list.find(' ', pos);
      if (next == std::string::npos) break;
      pos = next + 1;
    }
  }
  closedir(d);
  return kids;
}

}  // namespace

TEST_F(Process, StartupBatchRunsLinesLogsOutcomesAndLeavesNoZombie) {
  std::string dir = zt::Root() + "/batch";
  mkdir(dir.c_str(), 0755);
  std::string batch = dir + "/setup.cmd";
  // The lines mix the forms the reader has to cope with: CRLF and LF, comments, a number without a
  // command, blanks or a tab around the fields, and an "x" where the wait time belongs.
  zt::WriteFile(batch,
                "# comment\r\n"
                "\r\n"
                "; another comment\n"
                "5\n"
                "  0 touch " + dir + "/quick  \r\n"
                "1\tsleep 3\n"
                "x touch " + dir + "/nowait\n");
  // Sets the mode outright, since a batch that its group or others can write is skipped, and the
  // umask could have left it so.
  chmod(batch.c_str(), 0644);
  auto t = Clock::now();
  EXPECT_EQ(SysRunStartupBatch(batch.c_str(), 1), 1);
  long long ms = MsSince(t);
  // Only the sleep is waited for, 1 of its 3 seconds. The upper bound stays below 3 seconds to
  // show that the wait was cut off.
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2900) << "a line without a wait time was waited for";
  std::string log = zt::ReadFile(LogPath());
  EXPECT_NE(log.find("process startup batch <" + batch + ">"), std::string::npos);
  EXPECT_NE(log.find("process <touch " + dir + "/quick> OK"), std::string::npos) << log;
  // 110 is ETIMEDOUT on Linux: the command was started, but had not ended when its wait time ran
  // out.
  EXPECT_NE(log.find("process <sleep 3> FAILED: 110"), std::string::npos) << log;
  EXPECT_NE(log.find("process <touch " + dir + "/nowait> OK"), std::string::npos) << log;
  EXPECT_NE(log.find("process startup batch <" + batch + "> deleted"), std::string::npos);
  EXPECT_FALSE(zt::FileExists(batch));
  // The line holding just "5" has no command, so nothing may be logged as run for it.
  EXPECT_EQ(log.find("<5>"), std::string::npos);
  // The sleep outlives its wait; once it has ended nothing of it is left.
  for (int i = 0; i < 60 && !MyChildren().empty(); ++i) usleep(100000);
  // The message after << is evaluated only when the check fails, so the [0] is not reached with an
  // empty list.
  EXPECT_TRUE(MyChildren().empty()) << MyChildren().size() << " child(ren) left, first state "
                                    << MyChildren()[0].second;
  EXPECT_TRUE(zt::FileExists(dir + "/quick"));
  EXPECT_TRUE(zt::FileExists(dir + "/nowait"));
}

// A batch that somebody other than root and our own user could change, by
// its file or a folder above it, is skipped with the reason.
TEST_F(Process, StartupBatchOthersCanChangeIsSkipped) {
  struct Case {
    const char* name;
    mode_t fileMode, folderMode;
    uid_t folderOwner;  // 0: ours
    const char* reason;
  } cases[] = {
      {"others", 0666, 0755, 0, "setup.cmd: writable by every user"},
      {"group", 0664, 0755, 0, "setup.cmd: writable by its group"},
      {"folder", 0644, 0775, 0, "/folder: writable by its group"},
      {"owner", 0644, 0755, 65534, "/owner: owned by user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the chown below would fail, so the case is passed over and the remaining ones
    // still run.
    if (c.folderOwner && geteuid() != 0) continue;  // another owner needs root
    std::string dir = zt::Root() + "/" + c.name;
    mkdir(dir.c_str(), 0755);
    std::string batch = dir + "/setup.cmd";
    zt::WriteFile(batch, "1 touch " + dir + "/ran\n");
    // The modes are set by chmod because those given at creation are reduced by the umask; 0775
    // could otherwise end as 0755 and the case would test nothing.
    ASSERT_EQ(chmod(batch.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.folderMode), 0);
    if (c.folderOwner) {
      ASSERT_EQ(chown(dir.c_str(), c.folderOwner, c.folderOwner), 0);
    }
    EXPECT_EQ(SysRunStartupBatch(batch.c_str(), 0), 0);
    // A command started by mistake needs a moment to create its file, so looking at once could
    // miss it.
    usleep(200000);
    EXPECT_FALSE(zt::FileExists(dir + "/ran"));
    std::string log = zt::ReadFile(LogPath());
    EXPECT_NE(log.find("startup batch <" + batch + "> skipped: "), std::string::npos) << log;
    // The log grows over all cases, so each reason has to differ from the others for this to prove
    // anything.
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
  EXPECT_EQ(SysRunStartupBatch((zt::Root() + "/missing.cmd").c_str(), 0), 0);
}

TEST_F(Process, ArgumentsReachTheProgramUnsplit) {
  std::string out = zt::Root() + "/args.txt";
  // A quote or blank in an argument (a profile path, say) stays inside it.
  const char* argv[] = {"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.c_str(),
                        "a\" \"b", "c d", nullptr};
  // The shell takes the output path as $0 and the last two arguments as "$@". printf repeats its
  // format for each argument, so every argument ends in one bar, and a split would show as an
  // extra bar.
  ASSERT_EQ(SysRunProgram(argv, 1, 10), 1);
  EXPECT_EQ(zt::ReadFile(out), "a\" \"b|c d|");

  const char* missing[] = {"/nonexistent/program", nullptr};
  // The failed start has to reach the caller through errno, although the exec takes place after
  // the call has begun.
  EXPECT_EQ(SysRunProgram(missing, 1, 1), 0);
  EXPECT_EQ(errno, ENOENT);

  const char* slow[] = {"sleep", "5", nullptr};  // found through PATH
  auto t = Clock::now();
  // The program sleeps for 5 seconds and the limit is 1, so returning within 4 shows that the call
  // did not wait for its end.
  EXPECT_EQ(SysRunProgram(slow, 1, 1), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(MsSince(t), 4000);
}

// Started again by RestartProcess: records what it got.
ZT_CHILD(restarted) {
  std::string dir = argv[0];
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    // Reading the folder opens a descriptor too, which is left out so that the list shows only
    // what was open before.
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      fds += std::string(e->d_name) + " ";
    }
    closedir(d);
  }
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  zt::WriteFile(dir + "/restarted.tmp",
                std::to_string(getpid()) + "\n" + fds + "\n" + cwd + "\n" + (argc > 1 ? argv[1] : "") + "\n");
  // The test polls for this name, and the rename makes the finished file appear at once, so it
  // cannot read half of it.
  rename((dir + "/restarted.tmp").c_str(), (dir + "/restarted").c_str());
  return 0;
}

// Restarts itself with a descriptor open that would be inherited if the
// start did not close it.
ZT_CHILD(restarter) {
  std::string dir = argv[0];
  int leak = open("/dev/null", O_RDONLY);  // no close-on-exec
  if (leak < 0) return 2;
  // The pid is saved before the restart, because on success RestartProcess does not come back.
  zt::WriteFile(dir + "/restarter", std::to_string(getpid()));
  // The list starts with the first real argument; the program itself is not named. The quotes and
  // the blank in the last one show whether it arrives whole.
  const char* args[] = {"--zt-child=restarted", dir.c_str(), "x \"y\"", nullptr};
  RestartProcess(args);
  return 3;  // only reached when the start failed
}

TEST_F(Process, RestartedProgramHasNewPidAndNoInheritedDescriptors) {
  std::string dir = zt::Root() + "/restart";
  mkdir(dir.c_str(), 0755);
  // The old process has to end with 0; the 3 behind RestartProcess would mean that the start
  // failed.
  zt::RunResult r = zt::RunChild("restarter", {dir}, 10000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The new process is not a child of this one and cannot be waited for, so its file is polled for
  // up to about 10 seconds.
  for (int i = 0; i < 100 && !zt::FileExists(dir + "/restarted"); ++i) usleep(100000);
  std::string got = zt::ReadFile(dir + "/restarted");
  ASSERT_FALSE(got.empty());
  std::string oldPid = zt::ReadFile(dir + "/restarter");
  std::string newPid = got.substr(0, got.find('\n'));
  EXPECT_NE(newPid, oldPid);
  std::string rest = got.substr(got.find('\n') + 1);
  // Just the three standard descriptors may be left; the /dev/null opened by the restarter would
  // add a fourth number.
  EXPECT_EQ(rest.substr(0, rest.find('\n')), "0 1 2 ");
  std::string bin = zt::SelfPath().substr(0, zt::SelfPath().rfind('/'));
  EXPECT_NE(got.find("\n" + bin + "\n"), std::string::npos) << "works in the program folder: " << got;
  EXPECT_NE(got.find("\nx \"y\"\n"), std::string::npos);
}

namespace {

int g_pipe[2];

// Blocks in read until the thread is terminated, so the 7 must not turn up as an exit code.
unsigned Blocked(void*) {
  char c;
  ssize_t n = read(g_pipe[0], &c, 1);  // never written
  (void)n;
  return 7;
}

// Reads the caller's variable from the new thread, so that variable has to live until the thread
// has ended.
unsigned Quick(void* arg) { return *static_cast<unsigned*>(arg); }

}  // namespace

TEST_F(Process, TerminatedThreadEndsAndProcessRuns) {
  ASSERT_EQ(pipe(g_pipe), 0);
  unsigned tid = 0;
  SysThreadHandle t = SysCreateThread(Blocked, nullptr, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_GT(tid, 0u);
  EXPECT_NE(tid, static_cast<unsigned>(gettid()));
  EXPECT_EQ(SysWaitThread(t, 100), 0);
  // 259 is what the call reports as long as the thread is running, so a thread should not return
  // this value itself.
  EXPECT_EQ(SysThreadExitCode(t), 259u);
  EXPECT_EQ(SysTerminateThread(t), 1);
  EXPECT_EQ(SysWaitThread(t, 5000), 1);
  // A terminated thread reports 0, neither the 259 from before nor the 7 of its function.
  EXPECT_EQ(SysThreadExitCode(t), 0u);
  EXPECT_EQ(SysTerminateThread(t), 0) << "an ended thread is not signalled";
  SysCloseThread(t);
  // The pipe is closed only after the thread has ended, as it was still reading from it.
  close(g_pipe[0]);
  close(g_pipe[1]);

  // Several waiters of one thread all see its end.
  unsigned code = 42;
  t = SysCreateThread(Quick, &code, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(SysWaitThread(t, 5000), 1);
  // Waiting does not use up the end of the thread: a second wait without any time succeeds as
  // well.
  EXPECT_EQ(SysWaitThread(t, 0), 1);
  EXPECT_EQ(SysThreadExitCode(t), 42u);
  SysCloseThread(t);
}

TEST_F(Process, WaitFlag) {
  uint32_t word = 0;
  EXPECT_EQ(SysWaitFlag(&word, 0, 0), 1);
  EXPECT_EQ(SysWaitFlag(&word, 1, 30), 0);
  word = 5;
  // The word holds 5 and 1 is asked for, so the condition is not plain equality.
  EXPECT_EQ(SysWaitFlag(&word, 1, 0), 1);
}

TEST_F(Process, ErrorLinesAndDescriptions) {
  SysLogError("RestartProcess", 5);
  SysLogError("GetTokenInformation():", 0x80070005);
  std::string log = zt::ReadFile(LogPath());
  char text[128];
  SysErrorText(5, text, sizeof text);
  EXPECT_STREQ(text, "Input/output error");
  EXPECT_NE(log.find("RestartProcess 5 Input/output error"), std::string::npos) << log;
  // A small code such as 5 is logged in decimal, this one in hexadecimal. The check stops at the
  // blank and leaves the description open.
  EXPECT_NE(log.find("GetTokenInformation(): 80070005 "), std::string::npos) << log;

  char line[256];
  SysUserInfo(nullptr, line, sizeof line);
  EXPECT_EQ(std::string(line).rfind("User: ", 0), 0u) << line;
  EXPECT_NE(strchr(line, '\\'), nullptr);
  SysOsInfo(nullptr, line, sizeof line);
  EXPECT_NE(strstr(line, "Linux"), nullptr) << line;
  EXPECT_NE(zt::ReadFile(LogPath()).find("running on "), std::string::npos);
  EXPECT_EQ(SysCpuUsage(), 0);
  EXPECT_GT(SysWorkingSet(), 0u);

  unsigned char a[64] = {}, b[64] = {};
  SysRandomBytes(a, sizeof a);
  SysRandomBytes(b, sizeof b);
  // Two equal draws of 64 random bytes are too unlikely to matter, so equality means the buffers
  // were not filled.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// ---- ambient capabilities of children ----

namespace {

// The ambient set the test gives its helper: setting the clock and binding
// low ports, as the service unit gives the server.
const char kAmbient[] = "0000000002000400";
// The kernel lets a capability into the ambient set only if it is inheritable as well, hence both
// options. In the mask above, bit 25 is CAP_SYS_TIME (0x2000000) and bit 10 is
// CAP_NET_BIND_SERVICE (0x400), together 0x2000400.
const std::vector<std::string> kSetpriv = {"/usr/bin/setpriv", "--inh-caps=+sys_time,+net_bind_service",
                                           "--ambient-caps=+sys_time,+net_bind_service"};

// Returns the hexadecimal digits behind "CapAmb:", whose 7 characters and following tab are
// skipped. A status without the line gives "?", which equals no expected value.
std::string CapAmb(const std::string& status) {
  size_t at = status.find("CapAmb:");
  if (at == std::string::npos) return "?";
  at += 7;
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) at++;
  return status.substr(at, status.find('\n', at) - at);
}

// A signal handler receives only the signal number, so path and result pass through globals. The
// path must be set before the signal is raised.
std::string g_handlerOut;
pid_t g_handlerPid = -1;

// What the crash handler does: a helper started from a signal handler.
void StartFromHandler(int) {
  const char* argv[] = {"/bin/sh", "-c", "cat /proc/self/status > \"$0\"", g_handlerOut.c_str(), nullptr};
  SysSpawnSpec spec;
  spec.argv = argv;
  spec.in = SYS_SPAWN_NULL;
  if (SysSpawn(spec, &g_handlerPid) != 0) g_handlerPid = -1;
}

// Tries again when a signal interrupts the wait. The result is the raw wait status, not an exit
// code.
int WaitFor(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

}  // namespace

ZT_CHILD(write_status) {
  // Written under another name and renamed, because the starter polls for the final one.
  const std::string tmp = std::string(argv[0]) + ".tmp";
  zt::WriteFile(tmp, zt::ReadFile("/proc/self/status"));
  return rename(tmp.c_str(), argv[0]) == 0 ? 0 : 1;
}

// Runs with ambient capabilities: each way of starting a child writes the
// child's /proc/self/status into a file of its own in the folder argv[0].
ZT_CHILD(ambient_children) {
  const std::string dir = argv[0];
  auto status = [&](const char* name) { return dir + "/" + name; };
  const std::string script = "cat /proc/self/status > \"$0\"";

  const std::string spawnOut = status("spawn");
  const char* plain[] = {"/bin/sh", "-c", script.c_str(), spawnOut.c_str(), nullptr};
  SysSpawnSpec spec;
  spec.argv = plain;
  pid_t pid;
  CHILD_CHECK(SysSpawn(spec, &pid) == 0);
  // The shell has to be finished before the file is read, and waiting also collects the child.
  WaitFor(pid);

  // The program started again as itself, as the server restarts.
  const std::string selfOut = status("self");
  const char* again[] = {"--zt-child=write_status", selfOut.c_str(), nullptr};
  // Unlike RestartProcess this call returns, so the old process goes on and checks the other ways
  // of starting.
  CHILD_CHECK(RespawnProcess(again) == 1);
  for (int i = 0; i < 100 && !zt::FileExists(selfOut); ++i) usleep(100000);

  g_handlerOut = status("handler");
  signal(SIGUSR1, StartFromHandler);
  // raise returns only after the handler has run in this thread, so g_handlerPid is settled on the
  // next line.
  raise(SIGUSR1);
  CHILD_CHECK(g_handlerPid > 0);
  WaitFor(g_handlerPid);

  const std::string programOut = status("program");
  const char* program[] = {"/bin/sh", "-c", script.c_str(), programOut.c_str(), nullptr};
  CHILD_CHECK(SysRunProgram(program, 1, 10) == 1);

  const std::string batch = dir + "/setup.cmd";
  // The wait time of 10 makes the batch call wait for cat, so the file is complete when it
  // returns.
  zt::WriteFile(batch, "10 cat /proc/self/status > " + status("batch") + "\n");
  chmod(batch.c_str(), 0644);
  CHILD_CHECK(SysRunStartupBatch(batch.c_str(), 0) == 1);

  // Taken last, after all starts, to show that none of them cost the starter its own capabilities.
  zt::WriteFile(status("parent"), zt::ReadFile("/proc/self/status"));
  return 0;
}

TEST_F(Process, ChildrenStartWithoutAmbientCapabilities) {
  std::vector<std::string> probe = kSetpriv;
  probe.push_back("/bin/true");
  // Tried with a harmless program first, so that a machine without setpriv or the needed rights
  // skips the test instead of failing it.
  if (zt::Run(probe, 10000).exitCode != 0)
    GTEST_SKIP() << "this machine grants no ambient capabilities (needs CAP_SYS_TIME, "
                    "CAP_NET_BIND_SERVICE)";
  const std::string dir = zt::Root() + "/ambient";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::vector<std::string> cmd = kSetpriv;
  cmd.insert(cmd.end(), {zt::SelfPath(), "--zt-child=ambient_children", dir});
  zt::RunResult r = zt::Run(cmd, 60000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  struct Case {
    const char* file;  // whose status
    const char* want;  // its ambient set
  } cases[] = {
      {"spawn", "0000000000000000"},    // SysSpawn (the converters)
      {"handler", "0000000000000000"},  // SysSpawn in a signal handler (the crash helper)
      {"program", "0000000000000000"},  // SysRunProgram
      {"batch", "0000000000000000"},    // the start-up batch
      {"self", kAmbient},               // the program started again as itself
      {"parent", kAmbient},             // the starter keeps its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(CapAmb(zt::ReadFile(dir + "/" + c.file)), c.want);
  }
}
