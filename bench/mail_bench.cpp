// Mail throughput: the spooler drains 1,000 spool files into smtp-sink,
// then smtp-source sends as many mails of the same size into the same sink,
// one connection per mail as the spooler makes them. Prints mails per
// second of both and their ratio, over the whole drain and in the steady
// state (from 10 % to 90 % of the spool drained: the spooler's start and
// first look at the folder left out). The spooler thread runs at idle
// priority (nice 19), so smtp-source runs at nice 19 as well: on a busy
// machine the ratio would otherwise measure the priorities. Not a test;
// run by hand:
//   build/run/bin/mail_bench [count]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "common/time.h"
#include "net/mail.h"
#include "net/smtpc.h"
#include "net/socket.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int CountOut(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    size_t l = strlen(e->d_name);
    if (l > 4 && strcmp(e->d_name + l - 4, ".out") == 0) ++n;
  }
  closedir(d);
  return n;
}

uint16_t FreePort() {
  int l = NetListenTcp(1, 0);
  uint16_t p = 0;
  NetGetLocalAddress(l, nullptr, &p);
  close(l);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/zuvamailbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  setenv("ZUVA_ROOT", root.c_str(), 1);
  std::string spool = root + "/spool/";
  mkdir(spool.c_str(), 0770);
  NetInit();

  uint16_t port = FreePort();
  std::string hostPort = "127.0.0.1:" + std::to_string(port);
  // smtp-sink refuses to run as root without an account to switch to.
  std::vector<std::string> sinkArgs = {"/usr/sbin/smtp-sink"};
  if (geteuid() == 0) {
    sinkArgs.push_back("-u");
    sinkArgs.push_back("nobody");
  }
  sinkArgs.push_back(hostPort);
  sinkArgs.push_back("256");
  pid_t sink = Start(sinkArgs);
  if (sink < 0) {
    fprintf(stderr, "smtp-sink cannot be started\n");
    return 1;
  }
  for (int i = 0; i < 100; ++i) {
    int s = Net4ConnectHost("127.0.0.1", port);
    if (s >= 0) {
      close(s);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  ProfileSetFileName((root + "/zuva.zbp").c_str());
  ProfileSetYesNo("smtp", "online", 1);
  ProfileSetPath("smtp", "outpath", spool.c_str());
  ProfileSetString("smtp", "mailer", hostPort.c_str());
  ProfileSetString("smtp", "from", "box@example.org");
  ProfileSetInt("smtp", "no_ssl", 1);
  MailSetOutPath(spool.c_str());

  std::string text;
  for (int i = 0; i < 40; ++i) text += "Eine neue Sprachnachricht ist eingegangen, Zeile " +
                                       std::to_string(i) + ".\n";
  auto q0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    MailMessage* m = MailCreate(nullptr, "anna@example.org", "Neue Nachricht");
    MailAddPart(m, 0, "text/plain", text.c_str(), 0);
    if (!MailQueue(m, nullptr, 0)) return 1;
    MailFree(m);
  }
  double queueSecs = std::chrono::duration<double>(Clock::now() - q0).count();
  struct stat st{};
  std::string one;
  {
    DIR* d = opendir(spool.c_str());
    while (dirent* e = readdir(d)) {
      if (strstr(e->d_name, ".out")) {
        one = spool + e->d_name;
        break;
      }
    }
    closedir(d);
  }
  stat(one.c_str(), &st);

  auto d0 = Clock::now();
  Clock::time_point at10{}, at90{};
  int left10 = 0, left90 = 0;
  if (SmtpInterfaceStart() != 1) return 1;
  MailSetNextRun(0);
  for (;;) {
    const int left = CountOut(spool);
    if (at10 == Clock::time_point{} && left <= count - count / 10) at10 = Clock::now(), left10 = left;
    if (at90 == Clock::time_point{} && left <= count / 10) at90 = Clock::now(), left90 = left;
    if (left <= 0) break;
    if (waitpid(sink, nullptr, WNOHANG) == sink) {
      fprintf(stderr, "smtp-sink ended early\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double ourSecs = std::chrono::duration<double>(Clock::now() - d0).count();
  const double steadySecs = std::chrono::duration<double>(at90 - at10).count();
  const double steady = steadySecs > 0 ? (left10 - left90) / steadySecs : 0;
  SmtpInterfaceStop();

  auto s0 = Clock::now();
  pid_t src = Start({"/usr/bin/nice", "-n", "19", "/usr/sbin/smtp-source", "-s", "1", "-m", std::to_string(count), "-l",
                     std::to_string(st.st_size), "-f", "box@example.org", "-t",
                     "anna@example.org", hostPort});
  int status = 0;
  if (src > 0) waitpid(src, &status, 0);
  double theirSecs = std::chrono::duration<double>(Clock::now() - s0).count();
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);

  double ours = count / ourSecs, theirs = count / theirSecs;
  printf("mails:                %d of %lld bytes\n", count, static_cast<long long>(st.st_size));
  printf("queueing:             %.0f mails/s\n", count / queueSecs);
  printf("spooler -> smtp-sink: %.0f mails/s (%.2f s)\n", ours, ourSecs);
  printf("smtp-source -> sink:  %.0f mails/s (%.2f s)%s\n", theirs, theirSecs,
         WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (smtp-source failed)");
  printf("ratio spooler/smtp-source: %.2f\n", ours / theirs);
  printf("spooler steady state: %.0f mails/s (10 %% to 90 %% drained), ratio %.2f\n", steady, steady / theirs);
  std::string cleanup = "rm -rf '" + root + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root.c_str());
  return 0;
}
