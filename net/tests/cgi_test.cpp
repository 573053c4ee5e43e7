// The CGI runner: small shell programs run through the runner and their
// output relayed over a socket pair; the environment block; header lines.
#include "net/cgi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "testsupport/testsupport.h"

namespace {

// A program of the test: a shell script in the test root.
std::string Program(const std::string& name, const std::string& script) {
  // Cases that pass the same name share one path in the test root, so a script stays in place only
  // until the next call with its name.
  const std::string path = zt::Root() + "/" + name;
  zt::WriteFile(path, "#!/bin/sh\n" + script);
  // The runner starts the path itself, not a shell with the path as argument. Without an execute
  // bit the start would fail with EACCES, as ProgramThatCannotStart shows.
  chmod(path.c_str(), 0700);
  return path;
}

// Log callback for CgiExecute: the context is the address of RunResult::log, and each line is
// copied into a string, so the pointer need not outlive the call.
void Collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

struct RunResult {
  // The status comes from CgiExecute, not from the relay. With a status other than 200 nothing is
  // relayed and the response stays empty.
  int status = 0;
  std::string response;  // what the relay sent, Date line blanked
  std::vector<std::string> log;
};

// Runs the program and, after a 200, relays its output over a socket pair.
RunResult Execute(const std::string& program, const std::string& body, char* const* env = nullptr) {
  RunResult r;
  MemBuf out;
  MemBufInit(&out);
  r.status = CgiExecute(program.c_str(), env, body.data(), body.size(), &out, Collect, &r.log);
  if (r.status == 200) {
    int fd[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    // The reader has to run while CgiRelay writes: a response larger than the socket buffer, such
    // as the 1 MiB echo, would otherwise block the relay with nobody to empty the socket. Until
    // the join only this thread touches r.response.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd[1], buf, sizeof buf)) > 0) r.response.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(CgiRelay(fd[0], nullptr, out.data, out.total), 200);
    // Gives the reader its end of file. Without it the last read would wait forever and the join
    // below would not return.
    shutdown(fd[0], SHUT_WR);
    reader.join();
    close(fd[0]);
    close(fd[1]);
    const size_t date = r.response.find("\r\nDate: ");
    if (date != std::string::npos) {
      // The match begins with the line end before "Date", so the search for the closing one starts
      // two characters later.
      const size_t end = r.response.find("\r\n", date + 2);
      // 37 is 2 for the line end, 6 for "Date: " and 29 for the value, which begins at date + 8. A
      // value of another length stays as it is, and the comparison with kTail then fails.
      if (end - date == 37) r.response.replace(date + 8, 29, "D");  // "Sun, 06 Nov 1994 08:49:37 GMT"
    }
  }
  MemBufFree(&out);
  return r;
}

// The limits are set through a global call, so they outlast a test: SetUp shortens them and
// TearDown puts the defaults back for the tests outside this fixture.
class CgiRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    CgiLimits limits;
    limits.idleMs = 1000;
    // 2 << 20 is 2097152, the number in the endless writer's log line. The 1 MiB echo stays below
    // it.
    limits.outputMax = 2 << 20;
    CgiSetLimits(limits);
  }
  void TearDown() override { CgiSetLimits(CgiLimits{}); }
};

// The end of each expected header block, with the date as Execute leaves it. A case appends its
// expected body directly after it.
constexpr char kTail[] = "Server: ZUVABOX/3.0.27-34\r\nDate: D\r\n\r\n";

// Whole responses are compared, so the order of the header lines counts too: the program's own
// lines, then a Content-Length and Content-Type it did not give, then the tail. Output that does
// not begin with header lines is all body: "Fehler\nzwei\n" gives 6 + 1 + 4 + 1 = 12 bytes.
TEST_F(CgiRunner, RelaysTheOutput) {
  struct Case {
    const char* name;
    const char* script;
    std::string response;
  } cases[] = {
      {"redirect", "printf 'Status: 302 Found\\nLocation: /next\\n\\n'",
       std::string("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n"
                   "Content-Type: text/plain\r\n") + kTail},
      {"status without blank", "printf 'status:404 Gone\\r\\n\\r\\nx'",
       std::string("HTTP/1.1 404 Gone\r\nContent-Length: 1\r\nContent-Type: text/plain\r\n") +
           kTail + "x"},
      {"own status line", "printf 'HTTP/1.0 201 Made\\nX-A: 1\\n\\nhi'",
       std::string("HTTP/1.0 201 Made\r\nX-A: 1\r\nContent-Length: 2\r\n"
                   "Content-Type: text/plain\r\n") + kTail + "hi"},
      {"own length and type, later status dropped",
       "printf 'content-length: 99\\nStatus: 500 No\\nContent-Type: text/html\\n\\nabc'",
       std::string("HTTP/1.1 200 OK\r\ncontent-length: 99\r\nContent-Type: text/html\r\n") +
           kTail + "abc"},
      {"no output", "exit 0",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n") + kTail},
      {"body only", "printf '\\nplain'",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n") +
           kTail + "plain"},
      {"bare answer without line end", "printf 'OK'",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n") +
           kTail + "OK"},
      {"bare answer lines", "printf 'Fehler\\nzwei\\n'",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n") +
           kTail + "Fehler\nzwei\n"},
      {"standard error is output", "printf 'X-B: 2\\n\\n'; echo oops >&2",
       std::string("HTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 5\r\n"
                   "Content-Type: text/plain\r\n") + kTail + "oops\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Execute(Program("relay", std::string(c.script) + "\n"), "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.response, c.response);
    EXPECT_TRUE(r.log.empty()) << r.log[0];
  }
}

TEST_F(CgiRunner, BodiesBeyondThePipeBuffer) {
  std::string body;
  // i * 7 alone repeats every 256 bytes, so a lost block of 65536 would go unseen. The i / 251
  // term moves the pattern by 261 or 262 over that distance, which is 5 or 6 modulo 256, and the
  // comparison notices.
  for (int i = 0; i < (1 << 20); ++i) body += static_cast<char>(i * 7 + i / 251);
  // the whole body comes back through cat
  RunResult r = Execute(Program("echo", "printf 'Content-Type: application/octet-stream\\n\\n'\nexec cat\n"),
                  body);
  ASSERT_EQ(r.status, 200);
  const size_t end = r.response.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(r.response.find("Content-Length: 1048576\r\n"), std::string::npos);
  // A plain truth test, so that a failure does not print two strings of a megabyte each.
  EXPECT_TRUE(r.response.substr(end + 4) == body);
  // a program that never reads its input still answers
  r = Execute(Program("deaf", "printf '\\nanswer'\n"), body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.response.substr(r.response.size() - 6), "answer");
}

// Processes of the group that still run (a killed one's zombie does not
// count: an orphan's is reaped by init, not by the server).
int Running(pid_t group) {
  int count = 0;
  DIR* proc = opendir("/proc");
  // If /proc cannot be opened the loop ends at once and the count is 0.
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = zt::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses. In "12 (a) b) S 1 12" only the last one marks where the fixed fields begin.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z' && state != 'X') {
      ++count;
    }
  }
  if (proc) closedir(proc);
  return count;
}

// A killed process ends a moment after the signal: waits for that.
bool GroupEnds(pid_t group) {
  // At most 500 waits of 10 ms, about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    if (Running(group) == 0) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(CgiRunner, EndsProgramsAndTheirGroups) {
  const std::string pidFile = zt::Root() + "/pid";
  struct Case {
    const char* name;
    std::string script;
    int status;
    const char* log;  // the one line logged, "" none
  } cases[] = {
      // silent past the limit, with a child of its own holding the output
      {"silent", "sleep 30 &\necho $$ > " + pidFile + "\nwait\n", 408,
       "error: cgi: process timed out"},
      // the limit counts the time since the last output, not the whole run
      {"slow writer",
       "echo $$ > " + pidFile + "\nprintf '\\n'\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; "
       "do echo line; sleep 0.1; done\n",
       200, ""},
      {"endless writer", "echo $$ > " + pidFile + "\nyes\n", 500,
       "error: cgi: output exceeds 2097152 bytes"},
      // its output closed, it goes on running: ended after the grace
      {"closes its output", "echo $$ > " + pidFile + "\nexec >&- 2>&-\nsleep 30\n", 200,
       "error: cgi: process terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps a program that never wrote its pid from being judged by the pid of the case before.
    unlink(pidFile.c_str());
    RunResult r = Execute(Program("group", c.script), "");
    EXPECT_EQ(r.status, c.status);
    if (*c.log) {
      ASSERT_EQ(r.log.size(), 1u);
      EXPECT_EQ(r.log[0], c.log);
    } else {
      EXPECT_TRUE(r.log.empty()) << r.log[0];
    }
    const pid_t pid = atoi(zt::ReadFile(pidFile).c_str());
    // A missing or empty file gives 0, which waitpid would take as any child of the test's own
    // group.
    ASSERT_GT(pid, 0);
    // The shell's pid serves as the group's id, since a group is named after its leader. The
    // background sleep of the silent case is in that group and must end too.
    EXPECT_TRUE(GroupEnds(pid));
    // reaped: no zombie of ours is left to wait for
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(CgiRunner, ProgramThatCannotStart) {
  const std::string notExecutable = zt::Root() + "/plain.txt";
  // Exec refuses a file without any execute bit even to root, so the case holds for either user.
  zt::WriteFile(notExecutable, "text");
  struct Case {
    std::string path;
    unsigned error;
  } cases[] = {{zt::Root() + "/missing", ENOENT}, {notExecutable, EACCES}};
  for (const Case& c : cases) {
    RunResult r = Execute(c.path, "body");
    EXPECT_EQ(r.status, 500);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], "error: cgi: CreateProcess(" + c.path + ") = " + std::to_string(c.error));
  }
}

TEST(CgiEnvironment, OnlyServerVariablesAndPlainParameters) {
  // Puts the name into the server's own environment, so that the parameter ZT_OWN in the table
  // meets a name already taken.
  setenv("ZT_OWN", "server", 1);
  HttpVarTable vars;
  TplVarsInit(&vars);
  // The order matters: the entries marked as passed are expected behind the server's variables in
  // just this order.
  const struct {
    const char* name;
    const char* value;
    bool passed;
  } entries[] = {
      {"REQUEST_METHOD", "GET", true},
      {"HTTP_COOKIE", "z", true},
      {"CGI-BIN", "/cgi", true},
      {"QUERY_STRING", nullptr, true},  // null: "QUERY_STRING="
      {"file", "/spool/a", true},
      {"dest_2", "d", true},
      {"LD_PRELOAD", "/x", false},
      {"PHPRC", "/y", false},
      {"GCONV_PATH", "/g", false},
      {"http_proxy", "http://evil", false},
      {"all_proxy", "x", false},
      {"Mixed", "mixed case", false},
      {"a.b", "dot", false},
      {"ZT_OWN", "parameter", false},  // a parameter never shadows the server's
  };
  for (const auto& e : entries) TplVarsSet(&vars, e.name, e.value, 0);
  TplVarsSet(&vars, "blob", "\x01\x02", 2);  // binary: never passed
  char** env = CgiBuildEnvironment(&vars);
  ASSERT_NE(env, nullptr);
  std::vector<std::string> got;
  // The strings are copied here because the block is freed before they are compared.
  for (char** p = env; *p; ++p) got.push_back(*p);
  CgiFreeEnvironment(env);
  // the server's own environment first, in its order
  size_t own = 0;
  while (environ[own]) ++own;
  ASSERT_GE(got.size(), own);
  for (size_t i = 0; i < own; ++i) EXPECT_EQ(got[i], environ[i]);
  std::vector<std::string> want;
  for (const auto& e : entries) {
    if (e.passed) want.push_back(std::string(e.name) + "=" + (e.value ? e.value : ""));
  }
  // Comparing the whole rest also shows that nothing extra, such as the binary value, got in.
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(own), got.end()), want);
  TplVarsFree(&vars);
  EXPECT_EQ(CgiBuildEnvironment(nullptr), nullptr);
}

TEST(CgiEnvironment, ReachesTheProgram) {
  // This test does not use the fixture, so it sets the limits it relies on itself.
  CgiSetLimits(CgiLimits{});
  HttpVarTable vars;
  TplVarsInit(&vars);
  TplVarsSet(&vars, "PATH", "/parameter", 0);  // after the server's PATH, never instead
  TplVarsSet(&vars, "text", "hello world", 0);
  TplVarsSet(&vars, "LD_PRELOAD", "/nonexistent.so", 0);
  char** env = CgiBuildEnvironment(&vars);
  // The empty line ends the header, which makes the whole listing body. The full path to env keeps
  // the script independent of the PATH under test.
  RunResult r = Execute(Program("env", "printf '\\n'\n/usr/bin/env\n"), "", env);
  CgiFreeEnvironment(env);
  TplVarsFree(&vars);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.response.find("\ntext=hello world\n"), std::string::npos) << r.response;
  EXPECT_EQ(r.response.find("LD_PRELOAD"), std::string::npos) << r.response;
  EXPECT_NE(r.response.find("PATH=" + std::string(getenv("PATH"))), std::string::npos);
}

TEST(CgiHeaderLine, CopiesOneLine) {
  const std::string longLine = std::string(600, 'x') + "\nnext";
  // The used count includes the line end, the output does not: "Location: /a" is 12 characters and
  // 14 with its line end. A line too long is cut but consumed whole: 600 + 1 = 601 used, 511
  // stored beside the terminator.
  struct Case {
    std::string data;
    size_t size;
    size_t used;
    std::string out;
  } cases[] = {
      {"Location: /a\r\nrest", 512, 14, "Location: /a"},
      {"\r\nbody", 512, 2, ""},
      {"\nbody", 512, 1, ""},
      {"no end", 512, 6, "no end"},
      {"", 512, 0, ""},
      {longLine, 512, 601, std::string(511, 'x')},
      {"a\rb\n", 512, 4, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    char out[512];
    // With the buffer filled, a missing terminator shows up as trailing # characters in the
    // comparison.
    memset(out, '#', sizeof out);
    EXPECT_EQ(CgiCopyHeaderValue(c.data.data(), c.data.size(), out, c.size), c.used);
    EXPECT_EQ(std::string(out), c.out);
  }
}

}  // namespace

// The PHP interpreter that the profile names runs with the server's rights:
// one that somebody other than root and the server's user could change is
// not taken (the page then has no interpreter), and the reason is logged.
TEST(CgiPhpInterpreter, TakenOnlyWhenNobodyElseCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root to make";
  const std::string dir = zt::Root() + "/php";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string profile = zt::Root() + "/php.zbp";
  zt::WriteFile(profile, "[main]\n");
  ProfileSetFileName(profile.c_str());
  struct Case {
    const char* name;
    // Changes the finished file in one respect and returns 0 on success, as chown and chmod do, so
    // the loop can check it.
    int (*spoil)(const char* path);
    const char* reason;  // null: taken
  } cases[] = {
      {"own", [](const char*) { return 0; }, nullptr},
      {"nobody's", [](const char* p) { return chown(p, 65534, 65534); },
       ": owned by user 65534, neither by root nor by this program's user"},
      {"group-writable", [](const char* p) { return chmod(p, 0775); }, ": writable by its group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string php = dir + "/" + c.name;
    zt::WriteFile(php, "#!/bin/sh\n");
    // Sets the mode explicitly, whatever the umask, so that only the spoiling step makes a case
    // differ.
    ASSERT_EQ(chmod(php.c_str(), 0755), 0);
    ASSERT_EQ(c.spoil(php.c_str()), 0);
    ProfileSetString("http", "php-cgi", php.c_str());
    // Starts out non-empty, so an empty result proves that the call cleared the buffer.
    char got[ZUVA_MAX_PATH] = "x";
    CgiPhpInterpreter(got, sizeof got);
    EXPECT_EQ(std::string(got), c.reason ? "" : php);
    if (c.reason) {
      const std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/net_cgi_test.log");
      // The log keeps the lines of earlier cases. The path, different in each case, ties the match
      // to this one.
      EXPECT_NE(log.find("error: refusing php-cgi <" + php + ">: " + php + c.reason), std::string::npos) << log;
    }
  }
  ProfileSetString("http", "php-cgi", "");
  char none[ZUVA_MAX_PATH] = "x";
  CgiPhpInterpreter(none, sizeof none);
  EXPECT_STREQ(none, "");
}
