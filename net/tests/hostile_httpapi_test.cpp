// Hostile peers against the HTTP server API layer as the server runs it:
// DMTP/2.0 started in this process with the caps and the time limit of
// section "http" short, peers from several loopback addresses; and, in a
// network namespace of the test's own, a peer from outside the local ranges
// on DMTP/2.0 and on API web hosts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/profile.h"
#include "net/dmtp/dmtp.h"
#include "net/httpd.h"
#include "net/tests/httpd_cases.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

using zt::Connect;

constexpr int kPerPeer = 3;      // maxConnectionsPerPeer of the test's profile
constexpr int kTotal = 5;        // maxConnections of the test's profile
constexpr int kIdleSeconds = 3;  // headTimeout of the test's profile

std::string DmtpLog() {
  char path[ZUVA_MAX_PATH];
  LogGetPath(path, sizeof path, "dmtp.log");
  return zt::ReadFile(path);
}

bool SendText(int s, const std::string& text) {
  return send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the server sends until it closes the connection (closed = true) or
// nothing came for waitMs.
std::string Receive(int s, int waitMs, bool* closed) {
  std::string out;
  *closed = false;
  char buf[4096];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return out;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

int gDmtp2 = 0;

class HostileApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProfileSetFileName((zt::Root() + "/zuva.zbp").c_str());
    ProfileSetInt("dmtp", "port", zt::FreeLoopbackPort());
    ProfileSetInt("dmtp", "sslport", zt::FreeLoopbackPort());
    gDmtp2 = zt::FreeLoopbackPort();
    ProfileSetInt("dmtp2", "port", gDmtp2);
    ProfileSetInt("dmtp2", "sslport", zt::FreeLoopbackPort());
    ProfileSetInt("http", "maxConnectionsPerPeer", kPerPeer);
    ProfileSetInt("http", "maxConnections", kTotal);
    ProfileSetInt("http", "headTimeout", kIdleSeconds);
    ASSERT_EQ(DmtpStart(), 1);
    ASSERT_NE(DmtpLog().find("DMTP/2.0 service listening"), std::string::npos) << DmtpLog();
  }
  static void TearDownTestSuite() { DmtpStop(); }
};

// 127.0.0.1 holds every place its address may have with heads it never
// ends: one more of its own is closed unanswered (and logged), 127.0.0.2 is
// served at once. With 127.0.0.3 holding the rest of the port's places,
// 127.0.0.4 waits unaccepted. The held connections close at the time
// limit, and then 127.0.0.4 is served.
TEST_F(HostileApi, SlowPeersHoldOnlyTheirPlacesUntilTheTimeLimit) {
  std::vector<int> held;
  for (int i = 0; i < kPerPeer; ++i) {
    const int s = Connect("127.0.0.1", gDmtp2);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendText(s, "OPTIONS / HTTP/1.1\r\nHost: a\r\n"));
    held.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string options = "OPTIONS / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  bool closed = false;
  const int own = Connect("127.0.0.1", gDmtp2);
  ASSERT_GE(own, 0);
  SendText(own, options);
  const std::string refused = Receive(own, 5000, &closed);
  close(own);
  EXPECT_EQ(refused, "");
  EXPECT_TRUE(closed);

  const int other = Connect("127.0.0.2", gDmtp2);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(SendText(other, options));
  const std::string served = Receive(other, 5000, &closed);
  close(other);
  EXPECT_EQ(served.rfind("HTTP/1.1 200 ", 0), 0u) << served;
  EXPECT_NE(served.find("X-DM-Options: 2047\r\n"), std::string::npos) << served;
  for (int s : held) {
    char c;
    EXPECT_EQ(recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK), -1);  // still open
  }
  const std::string line = "http api: too many connections on port " + std::to_string(gDmtp2);
  EXPECT_TRUE(nettest::WaitForLog(line + " (per address, limit 3), refused (1 since the last line)", 2000));

  for (int i = kPerPeer; i < kTotal; ++i) {
    const int s = Connect("127.0.0.3", gDmtp2);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendText(s, "OPTIONS / HTTP/1.1\r\nHost: a\r\n"));
    held.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int full = Connect("127.0.0.4", gDmtp2);  // the kernel's backlog takes it
  ASSERT_GE(full, 0);
  SendText(full, options);
  EXPECT_EQ(Receive(full, 1000, &closed), "");
  EXPECT_FALSE(closed);
  for (int s : held) {
    const std::string out = Receive(s, (kIdleSeconds + 5) * 1000, &closed);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(closed);
    close(s);
  }
  const std::string late = Receive(full, 5000, &closed);
  close(full);
  EXPECT_EQ(late.rfind("HTTP/1.1 200 ", 0), 0u) << late;
}

// In a network namespace with 203.0.113.7 on its loopback: a POST from
// there announcing 100 MB without sending them is answered at once, as the
// server refuses such a peer, on DMTP/2.0 and on an API host without
// acceptAll; an API host with acceptAll reads the peer's body.
ZT_CHILD(apiforeign) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.7/32 dev lo") == 0);
  const std::string root = zt::Root() + "/www/";
  zt::Shell("mkdir -p '" + root + "'");
  zt::WriteFile(root + "count",
                "#!/bin/sh\nn=$(cat | wc -c | tr -d ' ')\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$n\"\n");
  chmod((root + "count").c_str(), 0700);
  ProfileSetFileName((zt::Root() + "/foreign.zbp").c_str());
  ProfileSetInt("dmtp2", "port", 8668);
  ProfileSetYesNo("http", "online", 1);
  for (int n : {0, 1}) {
    httptest::Host(n, root, "", 8080 + n);
    ProfileSetInt(("http0" + std::to_string(n)).c_str(), "serverType", 1);
  }
  ProfileSetYesNo("http01", "acceptAll", 1);
  CHILD_CHECK(DmtpStart() == 1);
  CHILD_CHECK(HttpInterfaceStart() == 1);
  const std::string announce = "Host: 203.0.113.7\r\nContent-Length: 100000000\r\n\r\n";
  const struct {
    int port;
    std::string request;
    std::string answer;  // its start
    std::string body;    // "": not looked at
  } cases[] = {
      {8668, "POST /ortel.zbd HTTP/1.1\r\n" + announce, "HTTP/1.1 403 ", ""},
      {8080, "POST /count.exe HTTP/1.1\r\n" + announce, "HTTP/1.1 403 ", ""},
      {8081,
       "POST /count.exe HTTP/1.1\r\nHost: 203.0.113.7\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 ", "5"},
  };
  for (const auto& c : cases) {
    const int s = Connect("203.0.113.7", c.port, "203.0.113.7");
    CHILD_CHECK(s >= 0 && SendText(s, c.request));
    bool closed = false;
    const std::string out = Receive(s, 5000, &closed);
    close(s);
    if (out.rfind(c.answer, 0) != 0 || (!c.body.empty() && out.substr(out.find("\r\n\r\n") + 4) != c.body)) {
      fprintf(stderr, "port %d: '%s'\n", c.port, out.c_str());
      return 1;
    }
    if (c.body.empty()) CHILD_CHECK(closed);
  }
  CHILD_CHECK(DmtpLog().find("denied connection from non-local ip 203.0.113.7") != std::string::npos);
  HttpInterfaceStop();
  DmtpStop();
  return 0;
}

TEST(ApiForeignPeer, RefusedBeforeItsBody) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=apiforeign");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
