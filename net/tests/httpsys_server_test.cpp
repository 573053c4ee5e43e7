// The web server of the HTTP server API through the server program: `zuva`
// serves API hosts (serverType 1) on a free loopback port and two https
// ports, with error documents, PHP and program twins and the login modes;
// curl is the client and Debian's php-cgi the interpreter. Without the API
// library beside the program the socket web server serves the hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/profile.h"
#include "common/scramble.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

// Runs one server process for all tests below: the suite's set-up writes document folders, a TLS
// key and a profile with seven API hosts, then starts the program, and the tests ask it with curl
// and read its logs. The ports, the folder gA and the process are shared by every test. The last
// test stops the server, changes its settings and its program and leaves them so, which means it
// has to stay behind the tests that need the first configuration.
int gPort = 0, gTls1 = 0, gTls2 = 0;
std::string gA, gTlsDir;
std::unique_ptr<zt::ServerProcess> gServer;

std::string HttpLog() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/http.log"); }

// Adds the API settings to the section that belongs to host n. The name is made as "http0" and the
// number, so 5 gives "http05"; n has to stay a single digit.
void ApiHost(int n, const std::string& docroot, const char* name, int port, int requLogin) {
  httptest::Host(n, docroot, name, port);
  const std::string section = "http0" + std::to_string(n);
  ProfileSetInt(section.c_str(), "serverType", 1);
  ProfileSetInt(section.c_str(), "requLogin", requLogin);
}

// None of the ports is in use until the server starts, so the same free port could be found twice;
// ports already given out are therefore passed in and skipped.
int FreePortBut(std::initializer_list<int> taken) {
  for (;;) {
    const int p = zt::FreeLoopbackPort();
    if (std::find(taken.begin(), taken.end(), p) == taken.end()) return p;
  }
}

class ApiThroughServer : public ::testing::Test {
 protected:
  // The order matters: pages, key and profile have to be complete before the server is started,
  // and the profile file has to be chosen before the first setting is written.
  static void SetUpTestSuite() {
    const std::string root = zt::Root();
    gA = root + "/wwwa/";
    const std::string b = root + "/wwwb/", c = root + "/wwwc/";
    gTlsDir = root + "/tls";
    zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + gA + "' '" + b + "' '" + c + "' '" + gTlsDir + "'");
    zt::WriteFile(gA + "page.html", "page\n");
    zt::WriteFile(gA + "notfound.html", "not found page\n");
    zt::WriteFile(gA + "twin.php", "<?php echo 'twin php';\n");
    // A missing page in this folder is answered with notfound.html and status 200, as the request
    // table expects. The folder php.test uses spells the directive in lower case, so both
    // spellings are covered.
    zt::WriteFile(gA + ".htaccess", "ErrorDocument 404 /notfound.html\n");
    // a program named by pages with ".exe", as the suite's programs have none
    zt::WriteFile(gA + "prog", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
                               "echo \"status=$AUTH_STATUS type=$AUTH_TYPE\"\n");
    chmod((gA + "prog").c_str(), 0700);
    // Prints the host name and data folder the server hands to programs; the mixed.test row checks
    // both.
    zt::WriteFile(gA + "vars", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
                               "echo \"$SERVER_NAME $DATA_DIR\"\n");
    chmod((gA + "vars").c_str(), 0700);
    zt::WriteFile(b + "err.php", "<?php echo 'error page ', $_SERVER['REDIRECT_STATUS'];\n");
    zt::WriteFile(b + ".htaccess", "errordocument 404 /err.php\n");
    // The error document named here does not exist either, so looking it up could lead back to the
    // same rule. The request table checks that this ends in a single 404.
    zt::WriteFile(c + ".htaccess", "ErrorDocument 404 /gone.html\n");
    // the TLS key enciphered, its pass phrase stored as the server keeps it
    std::string out;
    ASSERT_EQ(zt::Shell("cd '" + gTlsDir +
                            "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256"
                            " -pass pass:Kennwort1 -out key.pem 2>&1 && openssl req -x509 -key key.pem"
                            " -passin pass:Kennwort1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                            " -days 2 -out cert.pem 2>&1",
                        &out),
              0)
        << out;
    char keyFile[ZUVA_MAX_PATH];
    ScrambleKeyFilePath(keyFile, sizeof keyFile);
    ScrambleCreateKeyFile(keyFile);

    gPort = zt::FreeLoopbackPort();
    gTls1 = FreePortBut({gPort});
    gTls2 = FreePortBut({gPort, gTls1});
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetPath("http", "php-cgi", "/usr/bin/php-cgi");
    ProfileSetPath("http", "certfile", (gTlsDir + "/cert.pem").c_str());
    ProfileSetPath("http", "keyfile", (gTlsDir + "/key.pem").c_str());
    ProfileSetPassword("http", "passphrase", "Kennwort1");
    // Five hosts share one port and are told apart by the Host header; the unnamed host 0 takes
    // what no other name matches. Hosts 3 and 4 serve the same folder as host 0 and differ in
    // requLogin: 2 demands a login and 1 lets requests without one through.
    ApiHost(0, gA, "", gPort, 0);
    ApiHost(1, b, "php.test", gPort, 0);
    ApiHost(2, c, "gone.test", gPort, 0);
    ApiHost(3, gA, "iwa.test", gPort, 2);
    ApiHost(4, gA, "mixed.test", gPort, 1);
    ApiHost(5, gA, "", gTls1, 0);
    ApiHost(6, gA, "", gTls2, 0);
    ProfileSetYesNo("http05", "usessl", 1);
    ProfileSetYesNo("http06", "usessl", 1);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    // The first request must not come before the server listens, so set-up waits up to 10 seconds
    // for this line.
    ASSERT_TRUE(gServer->WaitLog("HTTP interface started", 10000)) << gServer->Log();
  }
  static void TearDownTestSuite() {
    // Set-up can end early at a failed assertion, before there is a process to stop.
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

TEST_F(ApiThroughServer, RequestTable) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  // "-r 0-1" still gets the whole page with 200, unlike on the socket web server. "-z" with the
  // file sends the file's own time and gets 304, with a date in 2000 it gets the page. The ".html"
  // names without such a file are answered by the PHP page or the program of the same name.
  const std::vector<httptest::CurlCase> cases = {
      {"", "/page.html", 200, "Content-Type: text/html\r\n", "page\n"},
      {"-r 0-1", "/page.html", 200, "Expires: ", "page\n"},  // no ranges
      {"-z '" + gA + "page.html'", "/page.html", 304, "", ""},
      {"-z 'Sat, 01 Jan 2000 00:00:00 GMT'", "/page.html", 200, "Last-Modified: ", "page\n"},
      {"", "/nothere.txt", 200, "", "not found page\n"},
      {"", "/.htaccess", 200, "", "not found page\n"},  // the rules are answered as a missing file
      {"-H 'Host: gone.test'", "/.htaccess", 404, "", ""},
      {"-H 'Host: php.test'", "/nothere.html", 200, "", "error page 404"},
      {"-H 'Host: gone.test'", "/nothere.txt", 404, "", ""},
      {"", "/twin.html", 200, "", "twin php"},
      {"", "/prog.html", 200, "", "status= type=0\n"},
      {"--path-as-is", "/../page.html", 403, "", ""},
      {"--path-as-is", "/x/../page.html", 403, "", ""},
      {"-H 'Host: iwa.test'", "/page.html", 401, "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n", ""},
      {"-H 'Host: iwa.test' -H 'Authorization: NTLM TlRMTVNTUAAB'", "/page.html", 403, "", ""},
      {"-H 'Host: mixed.test'", "/prog.html", 200, "", "status=1 type=1\n"},
      {"-H 'Host: mixed.test'", "/vars.html", 200, "", "mixed.test " + zt::Root() + "/lib/ZUVABOX/\n"},
      {"", "/page.html?pass=secret", 200, "", "page\n"},
  };
  // Rows without a Host header of their own send the address and port, which no host is named
  // after, so they reach host 0.
  httptest::RunCurlCases(cases, "127.0.0.1", gPort);
  // the missing error document is answered once, without a second turn
  const std::string log = HttpLog();
  EXPECT_EQ(httptest::Occurrences(log, "\t404 GET http://gone.test/nothere.txt\r\n"), 1) << log;
  // the query stays out of the log
  const std::string port = std::to_string(gPort);
  EXPECT_NE(log.find("] 127.0.0.1\t200 GET http://127.0.0.1:" + port + "/page.html\r\n"), std::string::npos) << log;
  // The first row logs the same page line as the row with the query, so only the absence of the
  // query's text shows that it was left out.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  const std::string server = gServer->Log();
  EXPECT_NE(server.find("HTTP server listening on port " + port + " (hostname: 'iwa.test') (API 2.0, IWA)"),
            std::string::npos)
      << server;
}

TEST_F(ApiThroughServer, HttpsOnTwoPortsAndIpv6) {
  for (int port : {gTls1, gTls2}) {
    std::string out;
    // The self-signed certificate is given as its own authority, so curl verifies it instead of
    // skipping the check. On a failed handshake the output stays empty and the comparison fails.
    // Both ports use the same certificate and the enciphered key.
    zt::Shell("curl -s --max-time 10 --cacert '" + gTlsDir + "/cert.pem' https://127.0.0.1:" +
                  std::to_string(port) + "/page.html",
              &out);
    EXPECT_EQ(out, "page\n") << port;
  }
  // "-g" stops curl from reading the brackets of the IPv6 address as a pattern.
  EXPECT_EQ(httptest::Curl("-g", "[::1]", gPort, "/page.html").body, "page\n");
}

// Restarted without php-cgi, a PHP page answers 500; then started from a
// program folder without the API library, the socket web server serves.
TEST_F(ApiThroughServer, WithoutInterpreterAndWithoutTheLibrary) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  ASSERT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
  // Changed while the server is stopped, so that the next start runs with it. The entry stays
  // empty for the second restart as well, which asks for a plain page only.
  ProfileSetPath("http", "php-cgi", "");
  ASSERT_TRUE(gServer->Start({})) << gServer->Log();
  ASSERT_TRUE(gServer->WaitLog("HTTP interface started", 10000)) << gServer->Log();
  EXPECT_EQ(httptest::Curl("", "127.0.0.1", gPort, "/twin.php").status, 500);
  ASSERT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();

  const std::string prog = zt::Root() + "/plain";
  // Only the program itself is copied, so the new folder holds no library beside it, while profile
  // and document folders stay the same.
  ASSERT_EQ(zt::Shell("mkdir -p '" + prog + "' && cp '" + zt::BinDir() + "/zuva' '" + prog + "/'"), 0);
  gServer->program = prog + "/zuva";
  ASSERT_TRUE(gServer->Start({})) << gServer->Log();
  ASSERT_TRUE(gServer->WaitLog("HTTP interface started", 10000)) << gServer->Log();
  EXPECT_NE(gServer->Log().find("warning: http profile #1: server api 2.0 requested, but not present"),
            std::string::npos)
      << gServer->Log();
  // the socket web server's answer: with a charset, and ranges served
  httptest::Response r = httptest::Curl("-r 0-1", "127.0.0.1", gPort, "/page.html");
  // The same request got 200 and the whole page from the API host in the request table, so 206
  // shows which of the two servers answered.
  EXPECT_EQ(r.status, 206) << r.head;
  EXPECT_NE(r.head.find("Content-Type: text/html; charset="), std::string::npos) << r.head;
}

}  // namespace
