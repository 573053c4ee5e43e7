// The socket web server as a whole: profiles, listeners, host choice, static
// files, ranges, 304, error pages, .htaccess, limits and TLS, with curl and
// raw sockets as the peers.
#include "net/httpd.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/profile.h"
#include "common/scramble.h"
#include "net/tests/httpd_cases.h"
#include "net/tests/nettest.h"

namespace {

std::string gRootA, gRootB;  // docroots of the named and the unnamed host
int gPort = 0;
int gTlsPort = 0;  // a TLS host serving the unnamed host's folder
std::string gCert;

using httptest::Host;
using httptest::Parse;
using httptest::Response;
using httptest::Thousand;

void Mkdir(const std::string& path) { mkdir(path.c_str(), 0700); }

class HttpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gRootA = zt::Root() + "/wwwa/";
    gRootB = zt::Root() + "/wwwb/";
    httptest::WriteDocroots(gRootA, gRootB);
    gPort = zt::FreeLoopbackPort();
    ProfileSetYesNo("http", "online", 1);
    Host(0, gRootA, "box.test", gPort);
    // Windows-style separators in an older profile are turned into "/".
    std::string back = gRootB;
    for (char& c : back) {
      if (c == '/') c = '\\';
    }
    Host(1, back, "", gPort);
    ProfileSetYesNo("http01", "acceptAll", 1);
    // a duplicate of the first: refused
    Host(2, gRootA, "BOX.test", gPort);
    // the TLS host: its own port, a key pair made here
    const std::string tls = zt::Root() + "/tls";
    gCert = tls + "/cert.pem";
    std::string out;
    ASSERT_EQ(zt::Shell("mkdir -p '" + tls + "' && cd '" + tls +
                            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                            " -nodes -keyout key.pem -subj /CN=localhost"
                            " -addext subjectAltName=IP:127.0.0.1 -days 2 -out cert.pem 2>&1",
                        &out),
              0)
        << out;
    ProfileSetPath("http", "certfile", gCert.c_str());
    ProfileSetPath("http", "keyfile", (tls + "/key.pem").c_str());
    do {
      gTlsPort = zt::FreeLoopbackPort();
    } while (gTlsPort == gPort);
    Host(3, gRootB, "", gTlsPort);
    ProfileSetYesNo("http03", "usessl", 1);
    // an API host without the API library: served here instead, on the
    // shared listener of its port
    HttpSetApiLibraryHidden(1);
    Host(4, gRootA, "api.test", gPort);
    ProfileSetInt("http04", "serverType", 1);
    // plain HTTP on the TLS port: refused
    Host(5, gRootA, "plain.test", gTlsPort);
    HttpReadLimits limits;
    limits.headMs = 1500;
    limits.bodyMs = 1000;
    HttpSetTestLimits(limits, 0);
    ASSERT_EQ(HttpInterfaceStart(), 1);
  }
  static void TearDownTestSuite() { HttpInterfaceStop(); }
};

Response Curl(const std::string& args) { return httptest::Curl(args, "127.0.0.1", gPort); }

// Sends the bytes on one connection and reads until the server closes it
// (or until the wait runs out, when the connection is kept).
std::string Raw(const std::string& bytes, int waitSeconds = 3) {
  NetAddress lo = nettest::Loopback(1);
  int s = NetConnectAddress(&lo, static_cast<uint16_t>(gPort));
  EXPECT_GE(s, 0);
  NetSendAll(s, nullptr, bytes.data(), static_cast<int>(bytes.size()));
  std::string out;
  char buf[8192];
  while (NetWaitReadable(s, waitSeconds) == 1) {
    int n = NetRecvRaw(s, nullptr, buf, sizeof buf);
    if (n <= 0 && n != -1) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  close(s);
  return out;
}

TEST_F(HttpServer, CurlTable) {
  httptest::CurlTable("127.0.0.1", gPort);
  // The same over IPv6.
  std::string out;
  zt::Shell("curl -s -i --max-time 10 -r -100 'http://[::1]:" + std::to_string(gPort) +
                "/1000.bin'",
            &out);
  EXPECT_EQ(Parse(out).status, 206) << out;
  EXPECT_EQ(Parse(out).body, Thousand().substr(900));
}

TEST_F(HttpServer, NotModifiedKeepsTheConnection) {
  struct stat st {};
  ASSERT_EQ(stat((gRootB + "note.txt").c_str(), &st), 0);
  char date[64];
  HttpFormatFileTime(HttpUnixToFileTime(st.st_mtime), date, sizeof date);
  // two requests on one connection: the 304 and then the file itself
  std::string out = Raw("GET /note.txt HTTP/1.1\r\nIf-Modified-Since: " + std::string(date) +
                        "\r\n\r\nGET /note.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(out.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << out;
  size_t second = out.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "text\n");
  // an RFC 850 date is no condition: the file is sent
  out = Raw("GET /note.txt HTTP/1.1\r\nConnection: close\r\n"
            "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
}

TEST_F(HttpServer, RequestLimits) {
  // a line beyond 4096 bytes
  std::string out = Raw("GET /" + std::string(5000, 'x') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out.substr(0, 200);
  // a body beyond the limit is refused at once, unread
  out = Raw("POST /note.txt HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << out;
  // no request line within the (shortened) limit
  out = Raw("", 5);
  EXPECT_EQ(out.rfind("HTTP/1.1 408 Request timeout\r\n", 0), 0u) << out;
  // a kept connection that stays idle is closed without a word
  out = Raw("GET /note.txt HTTP/1.1\r\n\r\n", 5);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_EQ(out.find("HTTP/1.1", 5), std::string::npos) << out;
}

TEST_F(HttpServer, ConnectionsOverTheCapGet503) {
  HttpReadLimits limits;
  limits.headMs = 1500;
  HttpSetTestLimits(limits, 1);
  NetAddress lo = nettest::Loopback(1);
  int idle = NetConnectAddress(&lo, static_cast<uint16_t>(gPort));
  ASSERT_GE(idle, 0);
  // The idle connection holds the only place once the accept loop took it;
  // until then a request may still be served. On a loaded machine the
  // server may still be ending an earlier test's connection (and refuse the
  // idle one), or let the idle one go at its time limit before the next
  // curl: an idle connection that the server closed is made again.
  Response r;
  for (int i = 0; i < 50 && r.status != 503; ++i) {
    if (NetWaitReadable(idle, 0) == 1) {
      close(idle);
      idle = NetConnectAddress(&lo, static_cast<uint16_t>(gPort));
      ASSERT_GE(idle, 0);
      usleep(100 * 1000);
    }
    r = Curl("");
  }
  EXPECT_EQ(r.status, 503) << r.head;
  EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
  close(idle);
  HttpSetTestLimits(limits, 0);
  // its thread ends when it sees the close; then requests are served again
  for (int i = 0; i < 50 && r.status != 200; ++i) {
    usleep(100 * 1000);
    r = Curl("");
  }
  EXPECT_EQ(r.status, 200);
}

TEST_F(HttpServer, QueryNeverReplacesServerVariables) {
  HttpHost host;
  ASSERT_EQ(HttpGetHost(1, &host), 1);
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  HttpRequest req;
  {
    nettest::Feeder feed(fd[1], "GET /note.txt?HTTP_COOKIE=x&SERVER_NAME=y&mine=1 HTTP/1.1\r\n"
                                "Host: box.test:1\r\n\r\n",
                         false, false);
    ASSERT_EQ(HttpReadRequest(fd[0], nullptr, &req, 0, 0, HttpReadLimits{}), 0);
  }
  NetAddress peer = nettest::Loopback(1);
  EXPECT_EQ(HttpDispatchRequest(fd[0], nullptr, &peer, &host, &req, nullptr), 200);
  EXPECT_EQ(TplVarsLookup(&req.vars, "HTTP_COOKIE"), nullptr);
  ASSERT_NE(TplVarsLookup(&req.vars, "SERVER_NAME"), nullptr);
  EXPECT_STRNE(TplVarsLookup(&req.vars, "SERVER_NAME"), "y");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "SERVER_PORT"), std::to_string(gPort).c_str());
  EXPECT_STREQ(TplVarsLookup(&req.vars, "QUERY_STRING"), "HTTP_COOKIE=x&SERVER_NAME=y&mine=1");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "mine"), "1");
  EXPECT_STREQ(TplVarsLookup(&req.vars, "REMOTE_ADDR"), "127.0.0.1");
  EXPECT_STREQ(req.url, "/note.txt");
  HttpRequestFree(&req);
  close(fd[0]);
  close(fd[1]);
}

// utime + stime of the whole process, in clock ticks.
long CpuTicks() {
  std::string stat = zt::ReadFile("/proc/self/stat");
  size_t at = stat.rfind(')');
  std::vector<std::string> f;
  for (size_t p = at + 2; p < stat.size();) {
    size_t e = stat.find(' ', p);
    if (e == std::string::npos) e = stat.size();
    f.push_back(stat.substr(p, e - p));
    p = e + 1;
  }
  return atol(f[11].c_str()) + atol(f[12].c_str());  // fields 14 and 15
}

TEST_F(HttpServer, Tls) {
  std::string out;
  zt::Shell("curl -s -i --max-time 10 --cacert '" + gCert + "' 'https://127.0.0.1:" +
                std::to_string(gTlsPort) + "/note.txt'",
            &out);
  Response r = Parse(out);
  EXPECT_EQ(r.status, 200) << out;
  EXPECT_EQ(r.body, "text\n");

  // A client that connects and says nothing holds its thread, but no core,
  // and is let go at the handshake's limit.
  NetAddress lo = nettest::Loopback(1);
  int silent = NetConnectAddress(&lo, static_cast<uint16_t>(gTlsPort));
  ASSERT_GE(silent, 0);
  usleep(100 * 1000);
  const long before = CpuTicks();
  usleep(1000 * 1000);
  const long spent = CpuTicks() - before;
  // a thread that retried the handshake at once would burn the whole second
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << spent << " ticks";
  EXPECT_EQ(NetWaitReadable(silent, 10), 1);
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // closed, nothing sent
  close(silent);
}

TEST_F(HttpServer, PhpWithoutInterpreterIsNotFound) {
  // this profile names no php-cgi: the script is neither run nor sent
  zt::WriteFile(gRootB + "script.php", "<?php echo 'source';\n");
  for (const char* path : {"/script.php", "/script.html"}) {
    SCOPED_TRACE(path);
    Response r = httptest::Curl("", "127.0.0.1", gPort, path);
    EXPECT_EQ(r.status, 404) << r.head;
    EXPECT_EQ(r.body.find("source"), std::string::npos) << r.body;
  }
}

TEST_F(HttpServer, LogsAndProfile) {
  Curl("");
  LogFlushAll();
  char folder[ZUVA_MAX_PATH];
  LogGetFolder(folder, sizeof folder);
  // the line is written once the answer has gone out
  const std::string line = "] 127.0.0.1\t200  GET 127.0.0.1:" + std::to_string(gPort) + "/\r\n";
  std::string log;
  EXPECT_TRUE(zt::WaitFor(
      [&] {
        log = zt::ReadFile(std::string(folder) + "/http.log");
        return log.find(line) != std::string::npos;
      },
      5000))
      << log;
  EXPECT_TRUE(nettest::WaitForLog(
      "HTTP server listening on port " + std::to_string(gPort) + " (hostname: 'box.test')", 100));
  EXPECT_TRUE(nettest::WaitForLog("HTTP error: host entry #3: duplicated port and host name", 100));
  EXPECT_TRUE(nettest::WaitForLog("HTTP interface started", 100));
  EXPECT_TRUE(nettest::WaitForLog(
      "warning: http profile #5: server api 2.0 requested, but not present", 100));
  EXPECT_TRUE(nettest::WaitForLog("HTTP server listening on port " + std::to_string(gPort) +
                                      " (hostname: 'api.test')",
                                  100));
  EXPECT_TRUE(nettest::WaitForLog("HTTP error: host entry #6: conflicting SSL setting for port " +
                                      std::to_string(gTlsPort),
                                  100));
  EXPECT_TRUE(nettest::WaitForLog(
      "HTTP server listening on port " + std::to_string(gTlsPort) + " [SSL]", 100));
  EXPECT_EQ(Curl("-H 'Host: api.test'").body, "named host\n");
  EXPECT_EQ(nettest::CountInLog("invalid pattern '([' in .htaccess ignored"), 1);
  EXPECT_EQ(ProfileGetInt("http", "version"), 3);
  // empty keys of a host section do not stay behind
  std::string profile = zt::ReadFile(ProfileGetFileName());
  size_t at = profile.find("[http01]");
  ASSERT_NE(at, std::string::npos);
  std::string section = profile.substr(at, profile.find("[", at + 1) - at);
  EXPECT_NE(section.find("docroot"), std::string::npos) << section;
  for (const char* key : {"\nhost", "\ndsn"}) {
    EXPECT_EQ(section.find(key), std::string::npos) << section;
  }
}

TEST_F(HttpServer, RemovedLogFolderIsMadeAgain) {
  Curl("");  // the folder is known from here on
  char folder[ZUVA_MAX_PATH];
  LogGetFolder(folder, sizeof folder);
  std::string path(folder);
  if (path.back() == '/') path.pop_back();
  const std::string aside = path + ".aside";
  ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0) << path;
  EXPECT_EQ(Curl("").status, 200);
  // the line is written after the answer has gone out
  const std::string line = "] 127.0.0.1\t200  GET 127.0.0.1:" + std::to_string(gPort) + "/\r\n";
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = zt::ReadFile(path + "/http.log");
    if (log.find(line) != std::string::npos) break;
    usleep(50 * 1000);
  }
  // the folder taken back as it was, for the tests after this one
  zt::Shell("rm -rf '" + path + "' && mv '" + aside + "' '" + path + "'");
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(HttpServer, StopClosesAndStartReopensThePort) {
  ASSERT_EQ(HttpInterfaceStop(), 1);
  EXPECT_EQ(HttpInterfaceStop(), 1);  // nothing to stop
  NetAddress lo = nettest::Loopback(1);
  int s = NetConnectAddress(&lo, static_cast<uint16_t>(gPort));
  EXPECT_LT(s, 0);
  if (s >= 0) close(s);
  ASSERT_EQ(HttpInterfaceStart(), 1);
  EXPECT_EQ(HttpInterfaceStart(), 1);  // already running
  EXPECT_EQ(Curl("").status, 200);
}

// In a network namespace of its own: a peer with a public address is closed
// unread on a port where no host accepts it, and refused before its body
// where only another host of the port (chosen by the Host header) does.
ZT_CHILD(foreign) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.5/32 dev lo") == 0);
  const std::string root = zt::Root() + "/foreign/";
  Mkdir(root);
  zt::WriteFile(root + "index.html", "local only\n");
  ProfileSetFileName((zt::Root() + "/foreign.zbp").c_str());
  ProfileSetYesNo("http", "online", 1);
  Host(0, root, "", 8080);
  Host(1, root, "", 8081);
  Host(2, root, "open.test", 8081);
  ProfileSetYesNo("http02", "acceptAll", 1);
  CHILD_CHECK(HttpInterfaceStart() == 1);
  const std::string post = "curl -s -i --max-time 10 --interface 203.0.113.5 -X POST"
                           " -H 'Content-Length: 1000000000' http://203.0.113.5:";
  std::string out;
  zt::Shell(post + "8080/", &out);
  CHILD_CHECK(out.empty());
  zt::Shell(post + "8081/", &out);
  CHILD_CHECK(Parse(out).status == 403);
  zt::Shell("curl -s -i --max-time 10 http://127.0.0.1:8080/", &out);
  CHILD_CHECK(Parse(out).status == 200 && Parse(out).body == "local only\n");
  HttpInterfaceStop();
  return 0;
}

TEST(HttpForeignPeer, RefusedBeforeTheBody) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=foreign");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
