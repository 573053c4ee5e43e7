// Mail intake: a load client runs whole SMTP transactions (EHLO, AUTH
// PLAIN, MAIL, RCPT, 100 KB of data, QUIT), one per connection over many
// connections at once, against our SMTP server (in this process, `secure`
// no, a dialog manager that queues every job at once) and against
// smtp-sink; prints sessions per second of both and their ratio. Then both
// hold as many idle sessions (greeted, after EHLO) and the resident memory
// each server gains per held session is printed. Not a test; run by hand:
//   build/run/bin/smtpd_bench [transactions] [concurrency] [held]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/audioapi.h"
#include "common/profile.h"
#include "net/mail.h"
#include "net/smtpd/smtpd.h"
#include "net/socket.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int QueueAtOnce(int, int event, int, int, const void* data) {
  if (event == AUDIOCB_RING) return 4;
  if (event == AUDIOCB_JOB) {
    auto* r = static_cast<DmtpRequest*>(const_cast<void*>(data));
    std::atomic_ref<int32_t>(r->status).store(DMTP_JOB_QUEUED, std::memory_order_release);
    // The dialog ends at once: its share of the record goes.
    std::thread([r] {
      usleep(100 * 1000);
      SmtpdJobReleased(r);
    }).detach();
  }
  return 0;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one whole reply (its last line has a blank after the code); the
// code, or -1.
int Reply(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    size_t last = text.rfind("\r\n", text.size() >= 3 ? text.size() - 3 : 0);
    size_t start = last == std::string::npos || text.size() < 3 ? 0 : last + 2;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 && text.size() - start >= 4 &&
        text[start + 3] == ' ')
      return atoi(text.c_str() + start);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return -1;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    text.append(buf, static_cast<size_t>(n));
  }
}

bool Send(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

std::string g_mail;
std::string g_auth;

// smtp-sink answers AUTH with 250, a real server with 235: any 2xx passes.
bool Transaction(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  bool ok = Reply(fd) == 220 && Send(fd, "EHLO bench\r\n") && Reply(fd) == 250 && Send(fd, g_auth) &&
            Reply(fd) / 100 == 2 && Send(fd, "MAIL FROM:<bench@example.test>\r\n") && Reply(fd) == 250 &&
            Send(fd, "RCPT TO:<0301234@fax.test>\r\n") && Reply(fd) == 250 && Send(fd, "DATA\r\n") &&
            Reply(fd) == 354 && Send(fd, g_mail) && Reply(fd) == 250 && Send(fd, "QUIT\r\n") && Reply(fd) == 221;
  close(fd);
  return ok;
}

// Sessions per second of `count` transactions over `concurrency` clients.
double Rate(uint16_t port, int count, int concurrency, int* failed) {
  std::atomic<int> next{0}, bad{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < concurrency; c++)
    clients.emplace_back([&] {
      while (next.fetch_add(1) < count)
        if (!Transaction(port)) bad++;
    });
  for (std::thread& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *failed = bad.load();
  return count / seconds;
}

long RssKb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  fclose(f);
  return kb;
}

// Resident memory the server gains per greeted, idle session (kB).
double HeldKb(uint16_t port, pid_t server, int held, int* failed) {
  long before = RssKb(server);
  std::vector<int> fds;
  for (int i = 0; i < held; i++) {
    int fd = Connect(port);
    if (fd < 0 || Reply(fd) != 220 || !Send(fd, "EHLO bench\r\n") || Reply(fd) != 250) {
      fprintf(stderr, "held session %d failed\n", i);
      ++*failed;
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  usleep(200 * 1000);
  long after = RssKb(server);
  const size_t n = fds.size();
  for (int fd : fds) close(fd);
  return n ? static_cast<double>(after - before) / static_cast<double>(n) : 0;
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
  const int count = argc > 1 ? atoi(argv[1]) : 2000;
  const int concurrency = argc > 2 ? atoi(argv[2]) : 16;
  const int held = argc > 3 ? atoi(argv[3]) : 200;
  char root[] = "/tmp/smtpd_bench.XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("ZUVA_ROOT", root, 1);
  ProfileSetFileName((std::string(root) + "/zuva.zbp").c_str());
  const uint16_t ours = FreePort(), sink = FreePort();
  ProfileSetYesNo("smtpd", "online", 1);
  ProfileSetInt("smtpd", "port", ours);
  ProfileSetInt("smtpd", "sslport", FreePort());
  // Every client runs from 127.0.0.1: the per-address cap goes out of the
  // way as the total does, or refusals would be measured instead of mail.
  ProfileSetInt("smtpd", "sessionMaxPerPeer", held + concurrency + 8);
  SmtpdTestTimes times;
  times.sessionMax = held + concurrency + 8;
  SmtpdSetTestTimes(&times);
  SmtpdSetInfoCallback(QueueAtOnce);
  if (SmtpdStart() != 1) {
    fprintf(stderr, "SMTP server did not start\n");
    return 1;
  }

  std::string plain("\0bench\0secret", 13), b64(64, '\0');
  b64.resize(MailBase64Encode(b64.data(), plain.data(), plain.size(), 0));
  g_auth = "AUTH PLAIN " + b64 + "\r\n";
  g_mail = "From: <bench@example.test>\r\nTo: <0301234@fax.test>\r\nMessage-ID: <b@x>\r\n"
           "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  while (g_mail.size() < 100 * 1024) g_mail += std::string(76, 'A') + "\r\n";
  g_mail += ".\r\n";

  char sinkAddr[32], backlog[] = "1024";
  snprintf(sinkAddr, sizeof sinkAddr, "127.0.0.1:%u", sink);
  // -m: as many sessions at once as the load and the held sessions need.
  std::string maxConc = std::to_string(held + concurrency + 8);
  std::vector<char*> sinkArgv = {const_cast<char*>("/usr/sbin/smtp-sink"), const_cast<char*>("-m"), maxConc.data()};
  // As root it wants a user to run as.
  if (geteuid() == 0) {
    sinkArgv.push_back(const_cast<char*>("-u"));
    sinkArgv.push_back(const_cast<char*>("nobody"));
  }
  sinkArgv.push_back(sinkAddr);
  sinkArgv.push_back(backlog);
  sinkArgv.push_back(nullptr);
  pid_t sinkPid = -1;
  if (posix_spawn(&sinkPid, sinkArgv[0], nullptr, nullptr, sinkArgv.data(), environ) != 0) {
    fprintf(stderr, "smtp-sink did not start\n");
    return 1;
  }
  for (int i = 0; i < 100; i++) {
    int fd = Connect(sink);
    if (fd >= 0) {
      close(fd);
      break;
    }
    usleep(20 * 1000);
  }

  int badOurs = 0, badSink = 0;
  Rate(ours, concurrency * 4, concurrency, &badOurs);  // warm-up
  const double rateOurs = Rate(ours, count, concurrency, &badOurs);
  const double rateSink = Rate(sink, count, concurrency, &badSink);
  printf("transactions of 100 KB, %d clients at once, %d each side\n", concurrency, count);
  printf("  zuva smtpd: %8.1f sessions/s (%d failed)\n", rateOurs, badOurs);
  printf("  smtp-sink : %8.1f sessions/s (%d failed)\n", rateSink, badSink);
  printf("  ratio     : %8.2f\n", rateOurs / rateSink);
  int heldBad = 0;
  usleep(300 * 1000);
  const double kbOurs = HeldKb(ours, getpid(), held, &heldBad);
  const double kbSink = HeldKb(sink, sinkPid, held, &heldBad);
  printf("resident memory per held session (%d held): zuva smtpd %.1f kB, smtp-sink %.1f kB\n", held, kbOurs,
         kbSink);

  kill(sinkPid, SIGTERM);
  waitpid(sinkPid, nullptr, 0);
  SmtpdStop();
  if (badOurs || badSink || heldBad) {
    // a refused session makes every figure above meaningless
    fprintf(stderr, "FAILED: %d of our sessions, %d of smtp-sink's, %d held sessions refused or broken\n", badOurs,
            badSink, heldBad);
    return 1;
  }
  std::string rm = std::string("rm -rf '") + root + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
