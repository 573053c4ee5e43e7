// Hostile peers against the web server of a running `zuva` on loopback: raw
// requests that smuggle, forge log lines or hide passwords in queries; peers
// that trickle their heads to hold every place of their address; and peers
// that send the largest bodies at once to grow the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using zt::Connect;
using zt::SendAll;
using zt::RssKiB;

constexpr int kPerPeer = 3;        // maxConnectionsPerPeer of the test's profile
constexpr int kHeadSeconds = 3;    // headTimeout of the test's profile
constexpr int64_t kBigFile = int64_t{5} << 30;
constexpr int64_t kBody = int64_t{120} << 20;

int gPort = 0;       // the unnamed host and its files
int gNamedPort = 0;  // only the host "only.test": any other Host gets 403
int gTlsPort = 0;    // a TLS host
std::string gDocroot;
std::unique_ptr<zt::ServerProcess> gServer;

std::string HttpLog() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/http.log"); }

// What the server sends until it closes the connection (closed = true), or
// until nothing came for waitMs, or - with headOnly - until the end of the
// first head.
std::string Receive(int s, int waitMs, bool* closed, bool headOnly = false) {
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
    if (headOnly && out.find("\r\n\r\n") != std::string::npos) break;
  }
  return out;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string Lines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "X-Filler-" + std::to_string(i) + ": x\r\n";
  return lines;
}

class HostileHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zt::Shell("mkdir -p '" + zt::Root() + "/lib/ZUVABOX'");
    gDocroot = zt::Root() + "/www/";
    mkdir(gDocroot.c_str(), 0700);
    zt::WriteFile(gDocroot + "note.txt", "text\n");
    // a sparse file beyond 4 GiB: its length, never its bytes, is looked at
    const int fd = open((gDocroot + "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kBigFile), 0);
    close(fd);
    // a CGI program that counts the bytes of its input
    zt::WriteFile(gDocroot + "count",
                  "#!/bin/sh\nn=$(cat | wc -c | tr -d ' ')\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' "
                  "\"$n\"\n");
    chmod((gDocroot + "count").c_str(), 0700);
    gPort = zt::FreeLoopbackPort();
    do {
      gNamedPort = zt::FreeLoopbackPort();
    } while (gNamedPort == gPort);
    ASSERT_GT(gPort, 0);
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetInt("http", "maxConnectionsPerPeer", kPerPeer);
    ProfileSetInt("http", "headTimeout", kHeadSeconds);
    ProfileSetString("http00", "docroot", gDocroot.c_str());
    ProfileSetInt("http00", "port", gPort);
    ProfileSetString("http01", "docroot", gDocroot.c_str());
    ProfileSetString("http01", "host", "only.test");
    ProfileSetInt("http01", "port", gNamedPort);
    const std::string tls = zt::Root() + "/tls";
    std::string out;
    ASSERT_EQ(zt::Shell("mkdir -p '" + tls + "' && cd '" + tls +
                            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                            " -nodes -keyout key.pem -subj /CN=localhost -days 2 -out cert.pem 2>&1",
                        &out),
              0)
        << out;
    ProfileSetPath("http", "certfile", (tls + "/cert.pem").c_str());
    ProfileSetPath("http", "keyfile", (tls + "/key.pem").c_str());
    do {
      gTlsPort = zt::FreeLoopbackPort();
    } while (gTlsPort == gPort || gTlsPort == gNamedPort);
    ProfileSetString("http02", "docroot", gDocroot.c_str());
    ProfileSetInt("http02", "port", gTlsPort);
    ProfileSetYesNo("http02", "usessl", 1);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP server listening on port " + std::to_string(gNamedPort), 10000))
        << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP server listening on port " + std::to_string(gTlsPort), 10000))
        << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

TEST_F(HostileHttp, RawRequestTable) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  struct Row {
    const char* name;
    int port;  // 0: gPort
    std::string bytes;
    std::string answer;  // the one answer's start
    std::string inHead;  // "" not looked at
    bool headOnly;       // a large file: its head is read, the rest not waited for
    std::string notInLog = "";
  };
  const std::vector<Row> rows = {
      // the chunked body must not become the next request
      {"chunked smuggling", 0,
       "POST /note.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "29\r\nGET /note.txt HTTP/1.1\r\nHost: smuggled\r\n\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 ", "", false},
      {"differing lengths", 0,
       "POST /note.txt?pass=secret400 HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 44\r\n\r\n"
       "GET /note.txt HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 ", "", false, "secret400"},
      {"101 header lines", 0, "GET /note.txt HTTP/1.1\r\n" + Lines(101) + "\r\n", "HTTP/1.1 400 ",
       "", false},
      {"method refused with a password in the query", 0,
       "PUT /note.txt?pass=secret405 HTTP/1.1\r\n\r\n", "HTTP/1.1 405 ", "", false, "secret405"},
      {"unknown host with a password in the query", gNamedPort,
       "GET /note.txt?pass=secret403 HTTP/1.1\r\nHost: other.test\r\n\r\n", "HTTP/1.1 403 ", "",
       false, "secret403"},
      {"forged lines in the URL and the Host value", 0,
       "GET /x\nFORGED-URL\x01\x1b[2J\x7f HTTP/1.1\r\nHost: h\rFORGED-HOST\r\n\r\n",
       "HTTP/1.1 404 ", "", false},
      // A request that is not served is answered on its head alone: the
      // peer sends no body, and a server waiting for it would answer nothing.
      {"large body to a missing file", 0,
       "POST /missing.txt HTTP/1.1\r\nContent-Length: 125829120\r\n\r\n", "HTTP/1.1 404 ", "", false},
      {"large body to a missing program", 0,
       "POST /missing.exe HTTP/1.1\r\nContent-Length: 125829120\r\n\r\n", "HTTP/1.1 404 ", "", false},
      {"large body to a refused method", 0,
       "PUT /count.exe HTTP/1.1\r\nContent-Length: 125829120\r\n\r\n", "HTTP/1.1 405 ", "", false},
      {"large body to an unknown host", gNamedPort,
       "POST /count.exe HTTP/1.1\r\nHost: other.test\r\nContent-Length: 125829120\r\n\r\n",
       "HTTP/1.1 403 ", "", false},
      {"file beyond 4 GiB", 0, "GET /big.bin HTTP/1.1\r\n\r\n", "HTTP/1.1 200 ",
       "\r\nContent-Length: 5368709120\r\n", true},
      {"range of a file beyond 4 GiB", 0,
       "GET /big.bin HTTP/1.1\r\nRange: bytes=5368709100-\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 206 ", "\r\nContent-Range: bytes 5368709100-5368709119/5368709120\r\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int s = Connect("127.0.0.1", r.port ? r.port : gPort);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendAll(s, r.bytes.data(), r.bytes.size()));
    bool closed = false;
    const std::string out = Receive(s, 5000, &closed, r.headOnly);
    close(s);
    EXPECT_EQ(out.rfind(r.answer, 0), 0u) << out.substr(0, 300);
    if (!r.inHead.empty()) {
      EXPECT_NE(out.substr(0, out.find("\r\n\r\n") + 2).find(r.inHead), std::string::npos)
          << out.substr(0, 300);
    }
    if (!r.headOnly) {
      EXPECT_EQ(Count(out, "HTTP/1.1 "), 1) << out.substr(0, 600);
      EXPECT_TRUE(closed);
    }
  }
  // Each answer is logged; the large file's once the server saw the close.
  std::string log = HttpLog();
  for (int i = 0; i < 100 && Count(log, "\r\n") < static_cast<int>(rows.size()); ++i) {
    usleep(50 * 1000);
    log = HttpLog();
  }
  EXPECT_NE(log.find("FORGED-HOST"), std::string::npos) << log;
  for (const Row& r : rows) {
    if (!r.notInLog.empty()) {
      EXPECT_EQ(log.find(r.notInLog), std::string::npos) << r.name;
    }
  }
  EXPECT_EQ(log.find("smuggled"), std::string::npos) << log;
  size_t start = 0;
  int lines = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << log.substr(start);
    const std::string line = log.substr(start, end - start);
    EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    for (unsigned char c : line) EXPECT_TRUE((c >= 0x20 || c == '\t') && c != 0x7f) << line;
    start = end + 2;
    ++lines;
  }
  EXPECT_GE(lines, static_cast<int>(rows.size())) << log;
}

// 127.0.0.3 holds every place its address may have by sending its heads a
// byte at a time; a new connection of its own is refused, 127.0.0.4 is
// served at once, and the held connections end at the head's time limit.
// (Each test has addresses of its own, so that what an earlier one left
// open counts against none of them.)
TEST_F(HostileHttp, SlowPeerHoldsOnlyItsOwnPlaces) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  // short header lines, each well within the head's time limit alone
  std::string head;
  for (int i = 0; i < 50; ++i) head += "X-" + std::to_string(i % 10) + ": y\r\n";
  std::vector<int> held;
  for (int i = 0; i < kPerPeer; ++i) {
    const int s = Connect("127.0.0.3", gPort);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendAll(s, "GET /note.txt HTTP/1.1\r\n", 24));
    held.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < head.size() && !stop.load(); ++i) {
      for (int s : held) send(s, &head[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // the held connections reach the server before the probes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool closed = false;
  const int own = Connect("127.0.0.3", gPort);
  ASSERT_GE(own, 0);
  const std::string get = "GET /note.txt HTTP/1.1\r\nConnection: close\r\n\r\n";
  SendAll(own, get.data(), get.size());
  const std::string refused = Receive(own, 5000, &closed);
  close(own);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;

  const int other = Connect("127.0.0.4", gPort);
  ASSERT_GE(other, 0);
  SendAll(other, get.data(), get.size());
  const std::string served = Receive(other, 5000, &closed);
  close(other);
  EXPECT_EQ(served.rfind("HTTP/1.1 200 ", 0), 0u) << served;
  EXPECT_EQ(served.substr(served.size() - 5), "text\n");
  // served while the slow peer still held its places
  for (int s : held) {
    char c;
    EXPECT_EQ(recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK), -1);
  }
  // each held connection gets its time-out within the limit (and a margin),
  // though it still sends
  for (int s : held) {
    const std::string out = Receive(s, (kHeadSeconds + 5) * 1000, &closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 408 ", 0), 0u) << out;
    EXPECT_TRUE(closed);
  }
  stop.store(true);
  trickle.join();
  for (int s : held) close(s);
}

// Over its address's cap a TLS port writes nothing in clear before a
// handshake: the connection is closed unanswered, where a plain port
// answers 503.
TEST_F(HostileHttp, TlsPortOverTheCapClosesWithoutClearText) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  std::vector<int> held;
  for (int i = 0; i < kPerPeer; ++i) {
    const int s = Connect("127.0.0.5", gTlsPort);
    ASSERT_GE(s, 0);
    held.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int over = Connect("127.0.0.5", gTlsPort);
  ASSERT_GE(over, 0);
  bool closed = false;
  const std::string got = Receive(over, 5000, &closed);
  close(over);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  for (int s : held) close(s);
}

// The largest bodies from as many connections as two peer addresses may
// hold, sent at once to a program that counts them: every byte arrives, the
// server's resident memory stays within 64 MiB of what it was, and one more
// connection is refused.
TEST_F(HostileHttp, LargeBodiesAtOnceDoNotGrowTheServer) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const pid_t pid = gServer->child.pid;
  const long before = RssKiB(pid);
  ASSERT_GT(before, 0);
  std::string block(1 << 20, 0);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  const std::string head = "POST /count.exe HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) +
                           "\r\nConnection: close\r\n\r\n";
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
  for (const char* from : {"127.0.0.5", "127.0.0.6"}) {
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
      if (!SendAll(s, head.data(), head.size())) return;
      for (int64_t sent = 0; sent < kBody; sent += static_cast<int64_t>(block.size())) {
        if (!SendAll(s, block.data(), block.size())) return;
      }
      bool closed = false;
      answers[i] = Receive(s, 60000, &closed);
    });
  }
  // one more from a full address while the others send
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int extra = Connect("127.0.0.5", gPort);
  ASSERT_GE(extra, 0);
  SendAll(extra, head.data(), head.size());
  bool closed = false;
  const std::string refused = Receive(extra, 10000, &closed);
  close(extra);
  for (std::thread& t : senders) t.join();
  done.store(true);
  sampler.join();
  for (int s : sockets) close(s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  for (const std::string& a : answers) {
    EXPECT_EQ(a.rfind("HTTP/1.1 200 ", 0), 0u) << a.substr(0, 300);
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), std::to_string(kBody)) << a.substr(0, 300);
  }
  EXPECT_LE(peak.load() - before, 64 * 1024) << "before " << before << " KiB, peak " << peak.load();
}

}  // namespace
