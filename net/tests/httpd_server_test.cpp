// The web server through the server program: `zuva` runs on this test's data
// root with [http] online and two host sections on a free loopback port; the
// curl table over IPv4 and IPv6, the request log it writes, and the commands
// that stop and start the web server through its process entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/procinfo.h"
#include "common/profile.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

int gPort = 0;
std::unique_ptr<zt::ServerProcess> gServer;

std::string HttpLog() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/http.log"); }

// curl's exit code for a plain GET on the address.
int CurlExit(const std::string& address) {
  return zt::Shell("curl -s -o /dev/null --max-time 10 'http://" + address + ":" +
                   std::to_string(gPort) + "/'");
}

class HttpThroughServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zt::Shell("mkdir -p '" + zt::Root() + "/lib/ZUVABOX'");
    httptest::WriteDocroots(zt::Root() + "/wwwa/", zt::Root() + "/wwwb/");
    gPort = zt::FreeLoopbackPort();
    ASSERT_GT(gPort, 0);
    // The sections are written into the server's profile before it starts.
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    httptest::Host(0, zt::Root() + "/wwwa/", "box.test", gPort);
    httptest::Host(1, zt::Root() + "/wwwb/", "", gPort);
    ProfileSetYesNo("http01", "acceptAll", 1);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP server listening on port " + std::to_string(gPort) +
                                     " (hostname: 'box.test')",
                                 10000))
        << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

TEST_F(HttpThroughServer, CurlTableOverBothFamiliesAndTheRequestLog) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  httptest::CurlTable("127.0.0.1", gPort);
  httptest::CurlTable("[::1]", gPort);
  EXPECT_EQ(httptest::Curl("", "127.0.0.1", gPort).status, 200);
  EXPECT_EQ(httptest::Curl("-H 'Host: box.test'", "[::1]", gPort, "/missing").status, 404);
  // each answered request is logged once its answer has gone out
  const std::string port = std::to_string(gPort);
  const std::string ok = "] 127.0.0.1\t200  GET 127.0.0.1:" + port + "/\r\n";
  const std::string missing = "] [::1]\t404  GET box.test/missing\r\n";
  std::string log;
  EXPECT_TRUE(zt::WaitFor(
      [&] {
        log = HttpLog();
        return log.find(ok) != std::string::npos && log.find(missing) != std::string::npos;
      },
      5000))
      << log;
}

TEST_F(HttpThroughServer, StopAndStartCommandsCloseAndReopenThePort) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  ASSERT_EQ(CurlExit("127.0.0.1"), 0);
  const uint32_t done = PROCINFO_TAKEN | PROCINFO_DONE;
  EXPECT_EQ(gServer->Command(PROCINFO_CMD_STOP_HTTP) & 0x3FF, PROCINFO_CMD_STOP_HTTP | done);
  EXPECT_EQ(gServer->Count("HTTP interface stopped"), 1) << gServer->Log();
  EXPECT_EQ(CurlExit("127.0.0.1"), 7);  // refused
  EXPECT_EQ(CurlExit("[::1]"), 7);
  EXPECT_EQ(gServer->Command(PROCINFO_CMD_START_HTTP) & 0x3FF, PROCINFO_CMD_START_HTTP | done);
  EXPECT_EQ(gServer->Count("HTTP interface started"), 2) << gServer->Log();
  EXPECT_EQ(CurlExit("127.0.0.1"), 0);
  EXPECT_EQ(CurlExit("[::1]"), 0);
  EXPECT_EQ(httptest::Curl("", "[::1]", gPort, "/note.txt").body, "text\n");
}

}  // namespace
