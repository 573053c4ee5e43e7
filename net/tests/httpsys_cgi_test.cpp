// CGI on an API host (serverType 1) against the socket web server: one
// `zuva` serves the same folder through both, a PHP page prints the request
// variables it was given and a program prints header lines twice and ones
// the API does not know; curl is the client and Debian's php-cgi the
// interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/profile.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

int gSocketPort = 0, gApiPort = 0;
std::unique_ptr<zt::ServerProcess> gServer;

constexpr const char* kNames[] = {
    "HTTP_HOST",           "HTTP_CONNECTION",      "HTTP_COOKIE",          "HTTP_REFERER",
    "HTTP_USER_AGENT",     "HTTP_ACCEPT",          "HTTP_ACCEPT_CHARSET",  "HTTP_ACCEPT_ENCODING",
    "HTTP_ACCEPT_LANGUAGE", "HTTP_IF_MODIFIED_SINCE",
};

// "NAME=value" lines of the page, by name.
std::map<std::string, std::string> Variables(const std::string& body) {
  std::map<std::string, std::string> vars;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

class ApiCgi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string root = zt::Root();
    const std::string www = root + "/www/";
    zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + www + "'");
    std::string page = "<?php foreach ([";
    for (const char* n : kNames) page += std::string("'") + n + "',";
    page += "] as $n) echo $n, '=', getenv($n), \"\\n\";\n";
    zt::WriteFile(www + "env.php", page);
    // named by pages with ".exe", as the suite's programs have none
    zt::WriteFile(www + "heads",
                  "#!/bin/sh\nprintf 'Set-Cookie: sid=first\\nSet-Cookie: sid=second\\n"
                  "WWW-Authenticate: Basic realm=\"one\"\\nWWW-Authenticate: Negotiate\\n"
                  "Content-Disposition: attachment; filename=\"r.txt\"\\nX-Own: 1\\n"
                  "Accept: text/html\\nCache-Control: no-store\\n\\nbody'\n");
    chmod((www + "heads").c_str(), 0700);
    gSocketPort = zt::FreeLoopbackPort();
    do {
      gApiPort = zt::FreeLoopbackPort();
    } while (gApiPort == gSocketPort);
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetPath("http", "php-cgi", "/usr/bin/php-cgi");
    httptest::Host(0, www, "", gSocketPort);
    httptest::Host(1, www, "", gApiPort);
    ProfileSetInt("http01", "serverType", 1);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP interface started", 10000)) << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

// The same request to both hosts: the API host hands the program the same
// header variables as the socket web server, and If-Modified-Since besides;
// its log names each of them, the cookie without its value.
TEST_F(ApiCgi, RequestHeadersReachThePage) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const struct Row {
    const char* name;
    std::string header;
    std::string socket, api;
  } rows[] = {
      {"HTTP_HOST", "Host", "box.test", "box.test"},
      {"HTTP_CONNECTION", "Connection", "keep-alive", "keep-alive"},
      {"HTTP_COOKIE", "Cookie", "sid=abc", "sid=abc"},
      {"HTTP_REFERER", "Referer", "http://box.test/start.html", "http://box.test/start.html"},
      {"HTTP_USER_AGENT", "User-Agent", "tester/1.0", "tester/1.0"},
      {"HTTP_ACCEPT", "Accept", "text/html", "text/html"},
      {"HTTP_ACCEPT_CHARSET", "Accept-Charset", "utf-8", "utf-8"},
      {"HTTP_ACCEPT_ENCODING", "Accept-Encoding", "identity", "identity"},
      {"HTTP_ACCEPT_LANGUAGE", "Accept-Language", "de-DE", "de-DE"},
      {"HTTP_IF_MODIFIED_SINCE", "If-Modified-Since", "", "Sat, 01 Jan 2000 00:00:00 GMT"},
  };
  std::string args;
  for (const Row& r : rows) args += " -H '" + r.header + ": " + r.api + "'";
  const httptest::Response socket = httptest::Curl(args, "127.0.0.1", gSocketPort, "/env.php");
  const httptest::Response api = httptest::Curl(args, "127.0.0.1", gApiPort, "/env.php");
  ASSERT_EQ(socket.status, 200) << socket.head << socket.body;
  ASSERT_EQ(api.status, 200) << api.head << api.body;
  auto got = Variables(socket.body), gotApi = Variables(api.body);
  const std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/http.log");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(got[r.name], r.socket) << socket.body;
    EXPECT_EQ(gotApi[r.name], r.api) << api.body;
    const std::string line = std::string("\t") + r.name + (r.header == "Cookie" ? "" : ": " + r.api) + "\r\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("sid=abc"), std::string::npos) << log;
}

// A program's header lines on the API host: a known header by its id with
// the last line winning, every challenge, Content-Disposition, and nothing
// the API does not know as a response header.
TEST_F(ApiCgi, ProgramHeaderLines) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const httptest::Response r = httptest::Curl("", "127.0.0.1", gApiPort, "/heads.exe");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "body");
  const struct {
    const char* what;
    std::vector<std::string> in, out;
  } rows[] = {
      {"the last Set-Cookie", {"Set-Cookie: sid=second\r\n"}, {"sid=first"}},
      {"challenges and disposition kept, other names dropped",
       {"WWW-Authenticate: Basic realm=\"one\"\r\nWWW-Authenticate: Negotiate\r\n",
        "Content-Disposition: attachment; filename=\"r.txt\"\r\n", "Cache-Control: no-store\r\n"},
       {"X-Own"}},
      {"a request header's name is no response header", {}, {"text/html"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::string& text : row.in) EXPECT_NE(r.head.find(text), std::string::npos) << text << "\n" << r.head;
    for (const std::string& text : row.out) EXPECT_EQ(r.head.find(text), std::string::npos) << text << "\n" << r.head;
  }
}

}  // namespace
