// Direct delivery to a domain's mail exchangers, in a network and mount
// namespace of the test's own: dnsmasq answers the MX records (through a
// bind-mounted resolv.conf) and scripted receivers listen on port 25 of
// two loopback addresses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "net/mail.h"
#include "net/smtpc.h"
#include "net/socket.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

// A receiver on one address: answers RCPT with rcptReply and counts the
// mails it took. With tlsCut it agrees to STARTTLS and hangs up.
struct Receiver {
  int listener = -1;
  int rcptReply;
  bool tlsCut;
  std::atomic<bool> stop{false};
  std::atomic<int> mails{0};
  std::string lastMail;
  std::thread thread;
  Receiver(const char* address, uint16_t port, int rcpt, bool cut = false)
      : rcptReply(rcpt), tlsCut(cut) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 8)) {
      perror("receiver bind");
      close(listener);
      listener = -1;
      return;
    }
    thread = std::thread([this] { Serve(); });
  }
  void Serve() {
    while (!stop) {
      if (NetWaitReadable(listener, 1) != 1) continue;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      NetSendLine(fd, nullptr, "220 mx ready");
      char line[1024];
      bool data = false;
      std::string mail;
      while (NetRecvLine(fd, nullptr, line, sizeof line, 5000) >= 0) {
        std::string l = line;
        if (data) {
          if (l == ".") {
            data = false;
            lastMail = mail;
            ++mails;
            NetSendLine(fd, nullptr, "250 taken");
          } else {
            mail += l + "\n";
          }
        } else if (l.rfind("EHLO", 0) == 0) {
          NetSendLine(fd, nullptr, "250-mx\r\n250 8BITMIME");
        } else if (l == "STARTTLS" && tlsCut) {
          NetSendLine(fd, nullptr, "220 go ahead");
          break;
        } else if (l == "STARTTLS") {
          NetSendLine(fd, nullptr, "502 not here");
        } else if (l.rfind("RCPT", 0) == 0) {
          NetSendLine(fd, nullptr, (std::to_string(rcptReply) + " rcpt").c_str());
        } else if (l == "DATA") {
          data = true;
          NetSendLine(fd, nullptr, "354 go");
        } else if (l == "QUIT") {
          NetSendLine(fd, nullptr, "221 bye");
          break;
        } else {
          NetSendLine(fd, nullptr, "250 ok");
        }
      }
      close(fd);
    }
  }
  ~Receiver() {
    stop = true;
    if (listener >= 0) shutdown(listener, SHUT_RDWR);  // wakes the waiting thread
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
};

int Fail(const std::string& what) {
  fprintf(stderr, "FAILED: %s\n", what.c_str());
  return 1;
}

std::string Queue(const std::string& to) {
  MailMessage* m = MailCreate(nullptr, to.c_str(), "MX");
  MailAddPart(m, 0, "text/plain", "direct", 0);
  char name[ZUVA_MAX_PATH] = "";
  MailQueue(m, name, sizeof name);
  MailFree(m);
  return name;
}

}  // namespace

// Runs inside the namespaces: argv[0] is the folder for the files.
ZT_CHILD(mx) {
  std::string dir = argv[0];
  if (zt::Shell("ip link set lo up") != 0) return Fail("lo up");
  zt::WriteFile(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n");
  if (zt::Shell("mount --bind " + dir + "/resolv.conf /etc/resolv.conf") != 0)
    return Fail("bind mount");
  // dnsmasq answers the records of a name in the reverse order of its
  // options: the backup exchanger comes first, not in preference order.
  std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                                   "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--port=53", "--user=root",
                                   "--pid-file="};
  for (const char* d : {"d1.test", "d2.test", "d3.test", "d4.test", "d5.test", "d6.test"}) {
    args.push_back(std::string("--mx-host=") + d + ",mxa.test,10");
    args.push_back(std::string("--mx-host=") + d + ",mxb.test,20");
  }
  args.push_back("--host-record=mxa.test,127.0.0.3");
  args.push_back("--host-record=mxb.test,127.0.0.2");
  zt::Child dns = zt::Spawn(args);
  for (int i = 0; i < 100 && zt::Shell("getent ahostsv4 mxa.test >/dev/null") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ProfileSetFileName((dir + "/zuva.zbp").c_str());
  ProfileSetString("smtp", "from", "box@example.org");
  ProfileSetInt("smtp", "no_ssl", 0);
  mkdir((dir + "/spool").c_str(), 0770);
  MailSetOutPath((dir + "/spool/").c_str());
  SmtpCreateTlsContext();
  int failures = 0;

  struct Case {
    const char* domain;
    bool primary, backup;  // which exchangers listen
    int mxRcpt;            // their answer to RCPT
    int relayRcpt;         // 0: no relay
    int delivered;
    const char* fileAfter;
    int wantPrimary, wantBackup;
    bool tlsCut = false;  // the exchangers cut the TLS handshake
  } cases[] = {
      // A failed handshake is retried in clear at once. (First: the others
      // refuse STARTTLS, which keeps it off their exchangers for an hour.)
      {"d6.test", true, false, 250, 0, 1, ".out", 1, 0, true},
      {"d1.test", true, true, 250, 0, 1, ".out", 1, 0},
      {"d2.test", false, true, 250, 0, 1, ".out", 0, 1},
      // The relay refuses the recipient, an exchanger takes the mail.
      {"d3.test", true, true, 250, 550, 1, ".out", 1, 0},
      // Neither takes it: the relay's permanent refusal ends the mail...
      {"d4.test", false, false, 250, 550, 0, ".error", 0, 0},
      // ...a temporary one keeps it queued.
      {"d5.test", false, false, 250, 450, 0, ".out", 0, 0},
  };
  for (const Case& c : cases) {
    Receiver* primary = c.primary ? new Receiver("127.0.0.3", 25, c.mxRcpt, c.tlsCut) : nullptr;
    Receiver* backup = c.backup ? new Receiver("127.0.0.2", 25, c.mxRcpt, c.tlsCut) : nullptr;
    Receiver* relay = c.relayRcpt ? new Receiver("127.0.0.4", 2525, c.relayRcpt) : nullptr;
    ProfileSetString("smtp", "mailer", c.relayRcpt ? "127.0.0.4:2525" : "");
    std::string spool = Queue(std::string("anna@") + c.domain);
    int got = SmtpDeliverFile(spool.c_str());
    std::string after = spool.substr(0, spool.size() - 4) + c.fileAfter;
    std::string tag = std::string(c.domain) + ": ";
    if (got != c.delivered) failures += Fail(tag + "delivered " + std::to_string(got));
    if (!zt::FileExists(after)) failures += Fail(tag + "no " + after);
    // A failed attempt before the delivery (the relay's, a cut handshake)
    // leaves no protocol log behind it.
    std::string log = spool.substr(0, spool.size() - 4) + ".log";
    if (c.delivered && zt::FileExists(log)) failures += Fail(tag + "protocol log left");
    unlink(log.c_str());
    if (primary && primary->mails != c.wantPrimary) failures += Fail(tag + "primary count");
    if (backup && backup->mails != c.wantBackup) failures += Fail(tag + "backup count");
    if (primary && c.wantPrimary && primary->lastMail.find("direct") == std::string::npos)
      failures += Fail(tag + "mail text");
    unlink(after.c_str());
    delete primary;
    delete backup;
    delete relay;
  }
  dns.Kill(15);
  return failures;
}

TEST(SmtpMx, DeliversToExchangersByPreference) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--mount", "--net"});
  if (cmd.empty()) GTEST_SKIP() << "namespaces need root or unprivileged user namespaces";
  std::string dir = zt::Root() + "/mx";
  mkdir(dir.c_str(), 0700);
  cmd.insert(cmd.end(), {zt::SelfPath(), "--zt-child=mx", dir});
  zt::RunResult r = zt::Run(cmd, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string log = zt::ReadFile(nettest::LogPath());
  EXPECT_NE(log.find("SMTP: mail to '<anna@d1.test>' sent successfully"), std::string::npos)
      << log;
  EXPECT_NE(log.find("SMTP error: mail to '<anna@d4.test>' failed (via MX, can't connect)"),
            std::string::npos)
      << log;
}
