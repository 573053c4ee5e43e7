// Hostile peers against the DMTP service of a running `zuva +r` on loopback
// (simline as the line, the stub job module as "ortel.zbd"): requests that
// forge log lines, peers that stay silent, peers that hold every place of
// their address or of the listener, peers that send the largest contents at
// once, and a peer from outside the local ranges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/dmtp/tests/dmtptest.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using zt::Connect;
using zt::SendAll;
using zt::RssKiB;
using zt::WaitFor;

using dmtptest::kActive;
using dmtptest::kAnswers;
using dmtptest::kNetwork;
using dmtptest::Rule;
using dmtptest::WithoutContinue;

// Limits of the test's profile.
constexpr int kPerPeer = 3;
constexpr int kTotal = 8;
constexpr int kLineSeconds = 1;
constexpr int64_t kLargest = int64_t{64} << 20;  // the largest content a job may have

int gPort = 0;
std::unique_ptr<zt::ServerProcess> gServer;

// A program folder with the server, the line and the stub module, and the
// profile of a server on `root` listening on `port`.
bool PrepareRoot(const std::string& root, int port) {
  const std::string prog = root + "/prog";
  const std::string dir = root + "/lib/ZUVABOX";
  if (zt::Shell("mkdir -p '" + prog + "' '" + dir + "' && cp '" + zt::BinDir() + "/zuva' '" + zt::BinDir() +
                "/simline.zba' '" + prog + "/' && cp '" + zt::BinDir() + "/dmtpstub.zbd' '" + prog +
                "/ortel.zbd'") != 0)
    return false;
  zt::WriteFile(dir + "/zuva.zbp", "[audio]\r\ndll=simline.zba\r\n[dmtp]\r\nport=" + std::to_string(port) +
                                       "\r\nconntype=2\r\nlineTimeout=" + std::to_string(kLineSeconds) +
                                       "\r\nmaxConnections=" + std::to_string(kTotal) +
                                       "\r\nmaxConnectionsPerPeer=" + std::to_string(kPerPeer) + "\r\n" +
                                       Rule(0, "DMTP stub ortel", kActive | kAnswers | kNetwork));
  return true;
}

std::string DmtpLog(const std::string& root = zt::Root()) {
  return zt::ReadFile(root + "/lib/ZUVABOX/log/dmtp.log");
}

// What the server sends until it closes (closed = true) or nothing came for
// waitMs; with `answer`, until the end of the first final answer's head.
std::string Receive(int s, int waitMs, bool* closed, bool answer = false) {
  std::string out;
  *closed = false;
  char buf[16384];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) break;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (answer) {
      const std::string final = WithoutContinue(out);
      if (final.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  return out;
}

const std::string kOptions = "OPTIONS * DMTP/1.1\r\n\r\n";
const std::string kOptionsAnswer = "DMTP/1.1 200 OK\r\n";

class HostileDmtp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gPort = zt::FreeLoopbackPort();
    ASSERT_GT(gPort, 0);
    ASSERT_TRUE(PrepareRoot(zt::Root(), gPort));
    gServer = std::make_unique<zt::ServerProcess>();
    gServer->program = zt::Root() + "/prog/zuva";
    ASSERT_TRUE(gServer->Start({"+r"})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("dialog module started", 30000)) << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

// Requests whose method, target and header values carry control bytes: the
// bytes reach dmtp.log as blanks, and every line there is one line.
TEST_F(HostileDmtp, ControlBytesOfRequestsBecomeBlanksInTheLog) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  struct Row {
    const char* name;
    std::string bytes;
    std::string answer;  // the answer's first line
    std::string logged;  // what dmtp.log shows of it
  };
  const std::vector<Row> rows = {
      {"header values", "OPTIONS * DMTP/1.1\r\nuser-agent: a\rFORGED-AGENT\x7f\r\nuser-id: b\x02" "c\r\n"
       "os-user: d\x1b[2Je\r\n\r\n",
       kOptionsAnswer, "os:d [2Je client:a FORGED-AGENT  id:b c"},
      {"method and target", "SE\x01ND x\x1b" "FORGED-TARGET\x7f DMTP/1.1\r\nto: t\x03o\r\n\r\n",
       "DMTP/1.1 400 Bad Request\r\n", "400 SE ND x FORGED-TARGET  t o"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int s = Connect("127.0.0.2", gPort);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendAll(s, r.bytes));
    bool closed = false;
    const std::string out = Receive(s, 5000, &closed, true);
    close(s);
    EXPECT_EQ(out.substr(0, out.find("\r\n") + 2), r.answer) << out;
    EXPECT_TRUE(WaitFor([&] { return DmtpLog().find(r.logged) != std::string::npos; }, 5000)) << DmtpLog();
  }
  const std::string log = DmtpLog();
  for (size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << log.substr(start);
    const std::string line = log.substr(start, end - start);
    EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    for (unsigned char c : line) EXPECT_TRUE((c >= 0x20 || c == '\t') && c != 0x7f) << line;
  }
}

// A peer that connects and says nothing is closed after three line
// time-outs in a row; one that sends a line now and then keeps its place.
TEST_F(HostileDmtp, SilentPeerIsClosedAfterThreeLineTimeOuts) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const int silent = Connect("127.0.0.3", gPort);
  ASSERT_GE(silent, 0);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  const std::string out = Receive(silent, (3 * kLineSeconds + 10) * 1000, &closed);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() /
      1000.0;
  close(silent);
  EXPECT_TRUE(closed);
  EXPECT_EQ(out, "");
  EXPECT_GE(seconds, 3 * kLineSeconds - 0.5);
  EXPECT_TRUE(WaitFor(
      [] { return DmtpLog().find("127.0.0.3\tclosed after 3 line time-outs") != std::string::npos; }, 5000))
      << DmtpLog();
}

// Peers that hold places: every place of one address (a new connection of
// that address is closed unread, another address is served at once), and
// every place of the listener (a new connection of any address is closed).
// Each refusal is logged.
TEST_F(HostileDmtp, HeldPlacesRefuseOnlyWhatIsOverTheirCap) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, int>> held;  // address, connections
    const char* refused;                           // a further peer, closed unread
    const char* served;                            // a peer served at once, or null
    std::string logLine;
  };
  const std::vector<Row> rows = {
      {"all places of one address", {{"127.0.0.4", kPerPeer}}, "127.0.0.4", "127.0.0.5",
       "dmtp: too many connections from one address (per address, limit " + std::to_string(kPerPeer) +
           "), refused 127.0.0.4"},
      {"all places of the listener",
       {{"127.0.0.6", kPerPeer}, {"127.0.0.7", kPerPeer}, {"127.0.0.8", kTotal - 2 * kPerPeer}},
       "127.0.0.9", nullptr,
       "dmtp: too many connections (in total, limit " + std::to_string(kTotal) + "), refused 127.0.0.9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<int> held;
    for (const auto& [from, n] : r.held) {
      for (int i = 0; i < n; ++i) {
        const int s = Connect(from, gPort);
        ASSERT_GE(s, 0);
        held.push_back(s);
      }
    }
    // the held connections reach the server before the probes (each holds
    // its place for three line time-outs)
    usleep(200 * 1000);
    bool closed = false;
    const int refused = Connect(r.refused, gPort);
    ASSERT_GE(refused, 0);
    SendAll(refused, kOptions);
    EXPECT_EQ(Receive(refused, 5000, &closed), "");
    EXPECT_TRUE(closed);
    close(refused);
    if (r.served) {
      const int served = Connect(r.served, gPort);
      ASSERT_GE(served, 0);
      SendAll(served, kOptions);
      const std::string out = Receive(served, 5000, &closed, true);
      close(served);
      EXPECT_EQ(out.rfind(kOptionsAnswer, 0), 0u) << out;
    }
    // still held while the others were answered
    for (int s : held) {
      char c;
      EXPECT_EQ(recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK), -1);
    }
    for (int s : held) close(s);
    EXPECT_TRUE(WaitFor([&] { return DmtpLog().find(r.logLine) != std::string::npos; }, 5000)) << DmtpLog();
    // the server sees the closes before the next row counts its places
    usleep(300 * 1000);
  }
}

// The largest contents from as many connections as two addresses may hold,
// sent at once: each is read whole (a job answered, not 400), and the
// server's resident memory stays within 64 MiB of what it was.
TEST_F(HostileDmtp, LargestContentsAtOnceDoNotGrowTheServer) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const pid_t pid = gServer->child.pid;
  const long before = RssKiB(pid);
  ASSERT_GT(before, 0);
  std::string block(1 << 20, 0);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  // a target of other than letters and digits: the stub answers 200 and
  // reads nothing of the content
  const std::string head =
      "SEND ortel.zbd DMTP/1.1\r\nto: big-job\r\ncontent-length: " + std::to_string(kLargest) + "\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const long now = RssKiB(pid);
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<int> sockets;
  for (const char* from : {"127.0.0.10", "127.0.0.11"}) {
    for (int i = 0; i < kPerPeer; ++i) {
      const int s = Connect(from, gPort);
      ASSERT_GE(s, 0);
      sockets.push_back(s);
    }
  }
  std::vector<std::string> answers(sockets.size());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < sockets.size(); ++i) {
    senders.emplace_back([&, i] {
      const int s = sockets[i];
      if (!SendAll(s, head)) return;
      for (int64_t sent = 0; sent < kLargest; sent += static_cast<int64_t>(block.size())) {
        if (!SendAll(s, block)) return;
      }
      bool closed = false;
      answers[i] = Receive(s, 60000, &closed, true);
    });
  }
  for (std::thread& t : senders) t.join();
  done.store(true);
  sampler.join();
  for (int s : sockets) close(s);
  for (const std::string& a : answers) {
    const std::string final = WithoutContinue(a);
    EXPECT_EQ(final.rfind("DMTP/1.1 ", 0), 0u) << a.substr(0, 300);
    EXPECT_EQ(final.find(" 400 "), std::string::npos) << a.substr(0, 300);
  }
  EXPECT_LE(peak.load() - before, 64 * 1024) << "before " << before << " KiB, peak " << peak.load();
}

// A content past the memory limit reaches the job module byte for byte.
TEST_F(HostileDmtp, SpooledContentReachesTheJob) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  std::string content((3 << 20) + 17, 0);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  const int s = Connect("127.0.0.12", gPort);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(SendAll(s, "SEND ortel.zbd DMTP/1.1\r\nto: spooled\r\ncontent-length: " +
                             std::to_string(content.size()) + "\r\n\r\n" + content));
  bool closed = false;
  const std::string out = Receive(s, 30000, &closed, true);
  close(s);
  EXPECT_EQ(WithoutContinue(out).rfind("DMTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_TRUE(zt::ReadFile(zt::Root() + "/dmtpstub-spooled.doc") == content);
}

// --- a peer from outside ---------------------------------------------------------

// In a network namespace of its own, a server and a peer at 203.0.113.7
// (neither local nor private) while acceptAll is off.
ZT_CHILD(foreignpeer) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.7/32 dev lo") == 0);
  const std::string root = zt::Root();
  const int port = zt::FreeLoopbackPort();
  CHILD_CHECK(PrepareRoot(root, port));
  zt::ServerProcess server;
  server.program = root + "/prog/zuva";
  CHILD_CHECK(server.Start({"+r"}));
  CHILD_CHECK(server.WaitLog("dialog module started", 30000));
  const int s = Connect("203.0.113.7", port, "203.0.113.7");
  CHILD_CHECK(s >= 0);
  SendAll(s, kOptions);
  bool closed = false;
  const std::string out = Receive(s, 5000, &closed);
  close(s);
  if (!out.empty() || !closed) fprintf(stderr, "answered: '%s'\n", out.c_str());
  CHILD_CHECK(out.empty() && closed);
  // a local peer is still served
  const int local = Connect("127.0.0.1", port);
  CHILD_CHECK(local >= 0);
  SendAll(local, kOptions);
  CHILD_CHECK(Receive(local, 5000, &closed, true).rfind(kOptionsAnswer, 0) == 0);
  close(local);
  CHILD_CHECK(WaitFor(
      [&] { return DmtpLog(root).find("dmtp: foreign peer closed 203.0.113.7") != std::string::npos; }, 5000));
  CHILD_CHECK(server.Stop().exitCode == 0);
  return 0;
}

// Dialog handling stopped and started again twenty times, each `zuva +r`
// right after its `zuva -r`, with a connection of each service held open
// across the cycle: after every cycle DMTP, SMTP and the web server answer.
TEST(HostileDmtpRestart, EveryServiceAnswersAfterEachCycle) {
  const std::string root = zt::Root() + "/cycles";
  const int port = zt::FreeLoopbackPort(), smtpPort = zt::FreeLoopbackPort(), webPort = zt::FreeLoopbackPort();
  ASSERT_TRUE(PrepareRoot(root, port));
  ASSERT_EQ(zt::Shell("mkdir -p '" + root + "/www' && echo hello > '" + root + "/www/index.html'"), 0);
  const std::string profile = root + "/lib/ZUVABOX/zuva.zbp";
  zt::WriteFile(profile, zt::ReadFile(profile) + "[smtpd]\r\nonline=yes\r\nport=" + std::to_string(smtpPort) +
                             "\r\n[http]\r\nonline=yes\r\n[http00]\r\ndocroot=" + root + "/www/\r\nport=" +
                             std::to_string(webPort) + "\r\n");
  zt::ServerProcess server;
  server.program = root + "/prog/zuva";
  server.root = root;
  ASSERT_TRUE(server.Start({"+r"})) << server.Log();
  ASSERT_TRUE(server.WaitLog("dialog module started", 30000)) << server.Log();
  const std::vector<std::string> env = {"ZUVA_ROOT=" + root};
  auto dmtpAnswers = [&](int s) {
    bool closed = false;
    return SendAll(s, kOptions) && Receive(s, 10000, &closed, true).rfind(kOptionsAnswer, 0) == 0;
  };
  // what comes until `end` has come, the close, or 10 s
  auto until = [](int s, const std::string& end) {
    std::string out;
    char buf[4096];
    while (out.find(end) == std::string::npos) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  };
  auto smtpGreets = [&](int s) { return until(s, "\r\n").rfind("220 ", 0) == 0; };
  const std::string get = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
  auto webAnswers = [&](int s) { return SendAll(s, get) && until(s, "hello\n").rfind("HTTP/1.1 200", 0) == 0; };
  for (int cycle = 1; cycle <= 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const int dmtp = Connect("127.0.0.20", port), smtp = Connect("127.0.0.20", smtpPort),
              web = Connect("127.0.0.20", webPort);
    ASSERT_TRUE(dmtpAnswers(dmtp));
    ASSERT_TRUE(smtpGreets(smtp));
    ASSERT_TRUE(webAnswers(web));
    EXPECT_EQ(zt::Run({server.program, "-r"}, 150000, env).exitCode, 0);
    EXPECT_EQ(zt::Run({server.program, "+r"}, 150000, env).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return server.Count("dialog module started") == cycle + 1; }, 60000))
        << server.Log();
    // the kept web connection goes on; new connections of every service answer
    EXPECT_TRUE(webAnswers(web));
    const int dmtp2 = Connect("127.0.0.21", port), smtp2 = Connect("127.0.0.21", smtpPort),
              web2 = Connect("127.0.0.21", webPort);
    EXPECT_TRUE(dmtpAnswers(dmtp2));
    EXPECT_TRUE(smtpGreets(smtp2));
    EXPECT_TRUE(webAnswers(web2));
    for (int s : {dmtp, smtp, web, dmtp2, smtp2, web2}) close(s);
  }
  EXPECT_EQ(server.Count("dialog restart requested, but already running"), 0);
  // a server on a root of its own is asked to end by its signal
  kill(server.child.pid, SIGTERM);
  EXPECT_EQ(server.child.Wait(60000).exitCode, 0) << server.Log();
}

TEST(HostileDmtpForeign, ForeignPeerIsClosedUnread) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=foreignpeer");
  const zt::RunResult r = zt::Run(cmd, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
