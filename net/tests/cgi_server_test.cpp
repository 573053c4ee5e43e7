// CGI programs and PHP scripts through the server program: `zuva` serves a
// docroot with a PHP page, a PHP twin of a missing ".html", and a program in
// the cgi-bin folder named by pages with ".exe" and ".cgi"; curl is the
// client and Debian's php-cgi the interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/profile.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

int gPort = 0;
std::string gDocroot, gCgiBin, gFaxIn;
std::unique_ptr<zt::ServerProcess> gServer;

httptest::Response Get(const std::string& path, const std::string& args = "") {
  return httptest::Curl(args, "127.0.0.1", gPort, path);
}

class CgiThroughServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string root = zt::Root();
    zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + root + "/www' '" + root + "/cgi' '" +
              root + "/fax.in'");
    gDocroot = root + "/www/";
    gCgiBin = root + "/cgi";
    gFaxIn = root + "/fax.in";
    zt::WriteFile(gDocroot + "info.php",
                  "<?php header('X-Php: 1'); echo $_SERVER['REDIRECT_STATUS'], '|', "
                  "$_SERVER['PDO_DSN'], '|', $_SERVER['GATEWAY_INTERFACE'], '|', "
                  "$_SERVER['SERVER_SOFTWARE'], '|', $_SERVER['AUTH_TYPE'], '|', "
                  "$_SERVER['CGI-BIN'], '|', basename($_SERVER['SCRIPT_FILENAME']);\n");
    zt::WriteFile(gDocroot + "twin.php", "<?php echo 'twin ', $_SERVER['REQUEST_METHOD'];\n");
    // the suite's programs have no ".exe"
    zt::WriteFile(gCgiBin + "/x", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv\n");
    chmod((gCgiBin + "/x").c_str(), 0700);
    zt::WriteFile(gCgiBin + "/echo",
                  "#!/bin/sh\nprintf 'Status: 201 Made\\n\\n'\nexec cat\n");
    chmod((gCgiBin + "/echo").c_str(), 0700);
    gPort = zt::FreeLoopbackPort();
    ASSERT_GT(gPort, 0);
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetPath("http", "cgi-bin", gCgiBin.c_str());
    ProfileSetPath("http", "php-cgi", "/usr/bin/php-cgi");
    ProfileSetPath("spool", "fax.in", gFaxIn.c_str());
    // a data source name for PDO_DSN; nothing connects to it here
    ProfileSetString("odbc", "dsn", "zuva-pages");
    httptest::Host(0, gDocroot, "", gPort);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP server listening on port " + std::to_string(gPort), 10000))
        << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

TEST_F(CgiThroughServer, PhpPagesAndTwins) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  struct Case {
    std::string path, args;
    int status;
    std::string inHead, body;
  } cases[] = {
      {"/info.php", "", 200, "X-Php: 1\r\n",
       "200|odbc:zuva-pages|CGI/1.1|ZUVABOX/3.0.27|0|" + gCgiBin + "|info.php"},
      {"/twin.html", "", 200, "text/html", "twin GET"},
      {"/twin.html", "-d a=1", 200, "", "twin POST"},
      {"/none.php", "", 404, "", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    httptest::Response r = Get(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_NE(r.head.find("Server: ZUVABOX/3.0.27-34\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find(c.inHead), std::string::npos) << r.head;
    if (c.body != "-") {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(CgiThroughServer, ProgramsNamedWithExeAndCgi) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  for (const char* path : {"/cgi-bin/x.exe", "/cgi-bin/x.cgi"}) {
    SCOPED_TRACE(path);
    httptest::Response r =
        Get(std::string(path) + "?LD_PRELOAD=/x&PHPRC=/y&HTTP_COOKIE=z&file=/fax.in/a",
            "-H 'Cookie: own=1'");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body.find("\nLD_PRELOAD="), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("\nPHPRC="), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nHTTP_COOKIE=own=1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nfile=" + gFaxIn + "/a\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nZBP_FILENAME=" + zt::ServerProfilePath() + "\n"), std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("REDIRECT_STATUS"), std::string::npos) << r.body;
  }
  // the body reaches the program, its own status comes back
  httptest::Response r = Get("/cgi-bin/echo.exe", "--data-binary 'posted data'");
  EXPECT_EQ(r.head.rfind("HTTP/1.1 201 Made\r\n", 0), 0u) << r.head;
  EXPECT_EQ(r.body, "posted data");
  EXPECT_EQ(Get("/cgi-bin/missing.exe").status, 404);
  EXPECT_EQ(Get("/cgi-bin/missing.cgi").status, 404);
}

}  // namespace
