// Hostile peers against the SMTP server of a running `zuva +r` on loopback
// (the DMTP tests' stub job module as "ortel.zbd", so that no fax is
// converted): sessions that forge log lines, trickle their data or their
// commands, mails with too many MIME entities, refused logins that would
// have the box mail a notice to anyone; a peer holding all the places of
// its address, on the plain and on the TLS port; many large mails at once;
// and a peer from outside the local ranges in a network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using zt::RssKiB;
using zt::WaitFor;

using Clock = std::chrono::steady_clock;

constexpr int kPerPeer = 3;         // sessionMaxPerPeer of the test's profile
constexpr int kDataSeconds = 3;     // dataTimeout of the test's profile
constexpr int kSessionSeconds = 6;  // sessionTimeout of the test's profile
constexpr unsigned kActive = 0x100, kAnswers = 0x200, kInternalRequests = 0x200000;
const char kGreeting[] = "220 This is ZUVABOX ";
const char kTimeLimit[] = "421 Time limit reached";

int gPort = 0, gSslPort = 0;
std::unique_ptr<zt::ServerProcess> gServer;

std::string SmtpLog() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/smtp_server.log"); }

std::string Base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// A raw SMTP client: lines out, whole replies in.
class Client {
 public:
  // a loopback peer connects to 127.0.0.1, any other to its own address
  Client(const char* from, int port)
      : fd_(zt::Connect(from, port, strncmp(from, "127.", 4) == 0 ? "127.0.0.1" : from)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& text) { return zt::SendAll(fd_, text); }
  // The next whole reply (all its lines), "" when none came within ms or
  // the server closed first (then closed() is true).
  std::string Reply(int ms = 10000) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t start = 0;;) {
        const size_t eol = have_.find("\r\n", start);
        if (eol == std::string::npos) break;
        if (eol - start >= 4 && have_[start + 3] == ' ') {
          std::string reply = have_.substr(0, eol + 2);
          have_.erase(0, eol + 2);
          return reply;
        }
        start = eol + 2;
      }
      if (closed_) return "";
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        closed_ = true;
      else
        have_.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server closes within ms; what it sent until then in rest.
  bool ClosesWithin(int ms, std::string* rest = nullptr) {
    std::string got;
    for (std::string reply = Reply(ms); !reply.empty(); reply = Reply(ms)) got += reply;
    if (rest) *rest = got + have_;
    return closed_;
  }

 private:
  int fd_;
  std::string have_;
  bool closed_ = false;
};

std::string Login() { return "AUTH PLAIN " + Base64(std::string("\0anna\0Geheim-7", 14)); }

// A mail of `entities` MIME entities: the multipart mail itself, a PDF and
// text parts.
std::string MultipartMail(int entities) {
  std::string mail = "From: <anna@example.test>\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  mail += "--b\r\nContent-Type: application/pdf\r\n\r\n%PDF-1.4 parts\r\n";
  for (int i = 2; i < entities; ++i) mail += "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  return mail + "--b--\r\n";
}

// A mail carrying `doc` base64-encoded as its PDF, at 76 characters a line.
std::string PdfMail(const std::string& doc) {
  std::string mail = "From: <anna@example.test>\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = Base64(doc);
  for (size_t i = 0; i < encoded.size(); i += 76) mail += encoded.substr(i, 76) + "\r\n";
  return mail;
}

// The commands of one mail up to DATA, each answered in turn.
std::vector<std::string> Envelope(const std::string& from, const std::string& to) {
  return {"EHLO hostile", Login(), "MAIL FROM:<" + from + ">", "RCPT TO:<" + to + ">", "DATA"};
}

// The test's own program folder (zuva, simline.zba, the stub as ortel.zbd),
// a key pair for the TLS port and the profile; the server program's path,
// "" when the folder could not be made.
std::string Prepare(int port, int sslport, const std::string& limits) {
  const std::string prog = zt::Root() + "/prog";
  const std::string dir = zt::Root() + "/lib/ZUVABOX";
  std::string out;
  if (zt::Shell("mkdir -p '" + prog + "' '" + dir + "' && cp '" + zt::BinDir() + "/zuva' '" + zt::BinDir() +
                    "/simline.zba' '" + prog + "/' && cp '" + zt::BinDir() + "/dmtpstub.zbd' '" + prog +
                    "/ortel.zbd' && cd '" + zt::Root() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout key.pem -subj /CN=localhost -days 2 -out cert.pem 2>&1",
                &out) != 0) {
    fprintf(stderr, "%s\n", out.c_str());
    return "";
  }
  zt::WriteFile(dir + "/zuva.zbp",
                "[audio]\r\ndll=simline.zba\r\n[http]\r\ncertfile=" + zt::Root() + "/cert.pem\r\nkeyfile=" +
                    zt::Root() + "/key.pem\r\n[smtpd]\r\nonline=yes\r\nport=" + std::to_string(port) +
                    "\r\nsslport=" + std::to_string(sslport) + "\r\nsecure=no\r\nsessionMaxPerPeer=" +
                    std::to_string(kPerPeer) + "\r\n" + limits + "[script00]\r\nname=DMTP stub ortel\r\nflags=" +
                    std::to_string(kActive | kAnswers | kInternalRequests) +
                    "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n");
  return prog + "/zuva";
}

void SetLimits(int dataSeconds, int sessionSeconds) {
  ProfileSetFileName(zt::ServerProfilePath().c_str());
  ProfileSetInt("smtpd", "dataTimeout", dataSeconds);
  ProfileSetInt("smtpd", "sessionTimeout", sessionSeconds);
}

class HostileSmtp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gPort = zt::FreeLoopbackPort();
    do {
      gSslPort = zt::FreeLoopbackPort();
    } while (gSslPort == gPort);
    const std::string program =
        Prepare(gPort, gSslPort,
                "dataTimeout=" + std::to_string(kDataSeconds) + "\r\nsessionTimeout=" +
                    std::to_string(kSessionSeconds) + "\r\n");
    ASSERT_FALSE(program.empty());
    // The sanitizer of the test build keeps freed blocks in a quarantine
    // (256 MiB by default) that counts as resident; kept small here so that
    // VmRSS shows what the server holds.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=8").c_str(), 1);
    gServer = std::make_unique<zt::ServerProcess>();
    gServer->program = program;
    ASSERT_TRUE(gServer->Start({"+r"})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("dialog module started", 30000)) << gServer->Log();
    ASSERT_TRUE(WaitFor([] { return SmtpLog().find("SMTP server listening on ports") != std::string::npos; },
                        5000))
        << SmtpLog();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

// One hostile session per row, each from an address of its own: its
// commands answered in turn, then `trickle` sent a byte at a time (every
// 250 ms) until the reply `want` comes - within `withinSeconds` when given
// - and the server closes.
TEST_F(HostileSmtp, SessionTable) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  SetLimits(kDataSeconds, kSessionSeconds);
  struct Row {
    const char* name;
    std::vector<std::string> commands;
    std::string data;     // sent whole after the commands ("" none)
    std::string trickle;  // then sent a byte at a time ("" none)
    std::string want;     // the start of the last reply
    int withinSeconds;    // the last reply's time limit after the commands; 0 none
    int sessionSeconds = kSessionSeconds;  // the session's limit in the profile
  };
  auto mail = [](const std::string& from, const std::string& to) { return Envelope(from, to); };
  std::string big = "Content-Type: application/pdf\r\n\r\n";
  while (big.size() < 1200000) big += std::string(76, 'n') + "\r\n";
  const std::vector<Row> rows = {
      {"forged lines in the hello and the user name",
       {"EHLO x\nFORGED-HELLO\x01", "AUTH LOGIN", Base64("anna\r\n[01.01.2026 00:00:00] FORGED-USER\x1b[2J\x7f"),
        Base64("Geheim-7")},
       "", "", "235 ", 0},
      {"slow data closed by its limit", mail("anna@example.test", "0301111@fax.test"), "",
       "Content-Type: application/pdf\r\n\r\n" + std::string(200, 'x'), kTimeLimit, kDataSeconds + 3,
       // far above the data's limit: only that limit can end it in time
       10 * kSessionSeconds},
      {"slow commands closed by the session's limit", {"EHLO x"}, "", std::string(400, ' '), kTimeLimit,
       kSessionSeconds + 3},
      {"1000 MIME entities", mail("anna@example.test", "0302000@fax.test"), MultipartMail(1000) + ".\r\n", "",
       "250 ", 0},
      {"1001 MIME entities", mail("anna@example.test", "0302001@fax.test"), MultipartMail(1001) + ".\r\n", "",
       "554 ", 0},
      {"large mail refused for its login", mail("victim401@example.test", "401@fax.test"), big + ".\r\n", "",
       "250 ", 0},
      {"large mail refused for its number", mail("victim403@example.test", "403@fax.test"), big + ".\r\n", "",
       "250 ", 0},
      {"large mail refused after the login", mail("anna611@example.test", "611@fax.test"), big + ".\r\n", "",
       "250 ", 0},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    SetLimits(kDataSeconds, r.sessionSeconds);
    const std::string from = "127.0.1." + std::to_string(i + 1);
    Client c(from.c_str(), gPort);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.Reply().rfind(kGreeting, 0), 0u);
    std::string last;
    for (const std::string& command : r.commands) {
      ASSERT_TRUE(c.Send(command + "\r\n"));
      last = c.Reply();
      EXPECT_NE(last.substr(0, 1), "5") << command << ": " << last;
    }
    const Clock::time_point start = Clock::now();
    if (!r.data.empty()) {
      ASSERT_TRUE(c.Send(r.data));
      last = c.Reply(60000);
    }
    if (!r.trickle.empty()) {
      last.clear();
      // replies other than 421 (to trickled commands) are passed over
      const Clock::time_point giveUp = start + std::chrono::seconds(r.withinSeconds + 5);
      for (size_t k = 0; k < r.trickle.size() && last.rfind("421", 0) != 0 && Clock::now() < giveUp; ++k) {
        if (!c.Send(r.trickle.substr(k, 1))) break;
        last = c.Reply(250);
      }
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_EQ(last.rfind(r.want, 0), 0u) << last;
    if (r.withinSeconds) {
      EXPECT_LE(took, r.withinSeconds) << last;
      EXPECT_TRUE(c.ClosesWithin(5000));
    } else {
      c.Send("QUIT\r\n");
      EXPECT_EQ(c.Reply().rfind("221 ", 0), 0u);
    }
  }

  // The refused logins of large mails got no notice; the refusal after a
  // taken login did, which shows the notices are made at all.
  EXPECT_TRUE(WaitFor([] { return SmtpLog().find("failure notice to anna611@example.test") != std::string::npos; },
                      60000))
      << SmtpLog();
  for (const char* status : {"401", "403"}) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return SmtpLog().find(std::string("responds status ") + status + " for target " + status) !=
                 std::string::npos;
        },
        60000));
  }
  usleep(500 * 1000);
  std::string log = SmtpLog();
  EXPECT_EQ(log.find("notice to victim"), std::string::npos) << log;
  EXPECT_NE(log.find("\terror parsing mail data\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tthe mail is unreadable or has more than 1000 MIME entities"), std::string::npos);
  EXPECT_NE(log.find("\terror: data time limit (3 s) reached"), std::string::npos);
  EXPECT_NE(log.find("\terror: session time limit (6 s) reached"), std::string::npos);
  EXPECT_EQ(zt::ReadFile(zt::Root() + "/dmtpstub-0302000.doc"), "%PDF-1.4 parts\r\n");
  EXPECT_FALSE(zt::FileExists(zt::Root() + "/dmtpstub-0302001.txt"));

  // Every line of the log is the server's own: a date, then text without
  // control bytes but the one tab after the peer. The forged text stays
  // inside its line.
  EXPECT_NE(log.find("FORGED-USER"), std::string::npos);
  EXPECT_NE(log.find("FORGED-HELLO"), std::string::npos);
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(start, end - start);
    EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    int tabs = 0;
    for (unsigned char ch : line) {
      tabs += ch == '\t';
      EXPECT_TRUE((ch >= 0x20 || ch == '\t') && ch != 0x7f) << line;
    }
    EXPECT_LE(tabs, 1) << line;
    start = end + 1;
  }
}

// 127.0.0.3 holds every place its address may have; one more of its own is
// refused, 127.0.0.4 is served at once, and the held sessions end at the
// session's limit.
TEST_F(HostileSmtp, PeerHoldsOnlyItsOwnPlaces) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  SetLimits(kDataSeconds, kSessionSeconds);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kPerPeer; ++i) {
    held.push_back(std::make_unique<Client>("127.0.0.3", gPort));
    ASSERT_TRUE(held.back()->ok());
    EXPECT_EQ(held.back()->Reply().rfind(kGreeting, 0), 0u);
  }
  const Clock::time_point heldSince = Clock::now();
  Client own("127.0.0.3", gPort);
  EXPECT_EQ(own.Reply(), "421 Service not available.\r\n");
  EXPECT_TRUE(own.ClosesWithin(5000));
  Client other("127.0.0.4", gPort);
  EXPECT_EQ(other.Reply(3000).rfind(kGreeting, 0), 0u);
  for (auto& c : held) {
    EXPECT_EQ(c->Reply((kSessionSeconds + 5) * 1000).rfind(kTimeLimit, 0), 0u);
    EXPECT_TRUE(c->ClosesWithin(5000));
  }
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - heldSince).count(),
            kSessionSeconds + 5);
  EXPECT_NE(SmtpLog().find("smtpd: too many connections from one address (per address, limit 3), refused "
                           "127.0.0.3"),
            std::string::npos);
}

// On the TLS port nothing goes out in clear before the handshake: one more
// connection from a full address is closed without a byte, while another
// address gets its greeting through TLS.
TEST_F(HostileSmtp, TlsPortOverTheCapClosesWithoutClearText) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kPerPeer; ++i) {
    held.push_back(std::make_unique<Client>("127.0.0.5", gSslPort));
    ASSERT_TRUE(held.back()->ok());
  }
  usleep(300 * 1000);  // the held connections reach the server first
  Client over("127.0.0.5", gSslPort);
  ASSERT_TRUE(over.ok());
  std::string rest;
  EXPECT_TRUE(over.ClosesWithin(5000, &rest));
  EXPECT_EQ(rest, "");
  std::string out;
  zt::Shell("printf 'QUIT\\n' | timeout 20 openssl s_client -quiet -crlf -connect 127.0.0.1:" +
                std::to_string(gSslPort) + " 2>/dev/null",
            &out);
  EXPECT_EQ(out.rfind(kGreeting, 0), 0u) << out;
  EXPECT_NE(out.find("221 Closing transmission channel"), std::string::npos) << out;
}

// Large mails (a 4 MiB document each, answered before their jobs), from as many
// connections as five addresses may hold, sent together: every document
// reaches the module byte for byte, the server's resident memory stays
// within 64 MiB of what it was, and one more connection is refused.
TEST_F(HostileSmtp, LargeMailsAtOnceDoNotGrowTheServer) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  SetLimits(600, 900);
  const pid_t pid = gServer->child.pid;
  std::string doc(4 << 20, '\0');
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>((i * 7919) >> 5);
  const std::string data = PdfMail(doc) + ".\r\n";
  const long before = RssKiB(pid);
  ASSERT_GT(before, 0);
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const long now = RssKiB(pid);
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const char* const addresses[] = {"127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11"};
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> targets;
  for (const char* from : addresses) {
    for (int i = 0; i < kPerPeer; ++i) {
      clients.push_back(std::make_unique<Client>(from, gPort));
      targets.push_back("03070" + std::to_string(10 + clients.size()));
    }
  }
  std::vector<std::string> answers(clients.size());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < clients.size(); ++i) {
    senders.emplace_back([&, i] {
      Client& c = *clients[i];
      if (c.Reply().rfind(kGreeting, 0) != 0) return;
      for (const std::string& command : Envelope("anna@example.test", targets[i] + "@fax.test")) {
        if (!c.Send(command + "\r\n")) return;
        c.Reply();
      }
      if (!c.Send(data)) return;
      answers[i] = c.Reply(120000);
      c.Send("QUIT\r\n");
      answers[i] += c.Reply();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client extra("127.0.0.7", gPort);
  EXPECT_EQ(extra.Reply(), "421 Service not available.\r\n");
  for (std::thread& t : senders) t.join();
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(answers[i], "250 Requested mail action okay, completed.\r\n221 Closing transmission channel, goodbye.\r\n");
  }
  // the jobs are made after the answers
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string path = zt::Root() + "/dmtpstub-" + targets[i] + ".doc";
    EXPECT_TRUE(WaitFor([&] { return zt::ReadFile(path).size() == doc.size(); }, 120000));
    EXPECT_TRUE(zt::ReadFile(path) == doc);
  }
  done.store(true);
  sampler.join();
#ifndef __SANITIZE_THREAD__
  // Under ThreadSanitizer each byte the server touches has shadow memory
  // several times its size that is not given back at once; the bound is
  // checked in the other builds.
  EXPECT_LE(peak.load() - before, 64 * 1024) << "before " << before << " KiB, peak " << peak.load();
#endif
}

// --- a peer from outside ----------------------------------------------------------

// In a network namespace of its own with 203.0.113.7 on its loopback: a
// peer from there is closed unread (acceptAll is off), one from 127.0.0.1
// is greeted.
ZT_CHILD(hostilesmtpforeign) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.7/32 dev lo") == 0);
  const std::string program = Prepare(2525, 4465, "");
  CHILD_CHECK(!program.empty());
  zt::ServerProcess server;
  server.program = program;
  CHILD_CHECK(server.Start({"+r"}));
  CHILD_CHECK(server.WaitLog("dialog module started", 30000));
  {
    Client foreign("203.0.113.7", 2525);
    CHILD_CHECK(foreign.ok());
    std::string rest = "?";
    CHILD_CHECK(foreign.ClosesWithin(5000, &rest));
    CHILD_CHECK(rest.empty());
    Client local("127.0.0.1", 2525);
    CHILD_CHECK(local.Reply().rfind(kGreeting, 0) == 0);
  }
  CHILD_CHECK(WaitFor([] { return SmtpLog().find("smtpd: foreign peer closed 203.0.113.7") != std::string::npos; },
                      5000));
  CHILD_CHECK(SmtpLog().find("203.0.113.7\tconnection opened") == std::string::npos);
  CHILD_CHECK(server.Stop().exitCode == 0);
  return 0;
}

TEST(HostileSmtpForeignPeer, ClosedUnread) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=hostilesmtpforeign");
  zt::RunResult r = zt::Run(cmd, 90000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
