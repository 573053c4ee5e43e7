// CGI programs, PHP scripts and templates through the server program: `zuva`
// serves a docroot with a PHP page, a PHP twin of a missing ".html", a
// program in the cgi-bin folder named by pages with ".exe" and ".cgi", and
// templates over the server-wide SQLite data source; curl and headless
// Chromium are the clients and Debian's php-cgi the interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/profile.h"
#include "db/tests/odbc_testdb.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

// State shared by the whole suite. SetUpTestSuite fills it once before the first test, and the
// tests only read it. Get and Dom build their requests from gPort, so they work only after the
// setup has run.
int gPort = 0;
std::string gDocroot, gCgiBin, gFaxIn;
std::unique_ptr<zt::ServerProcess> gServer;

// The arguments are extra curl options and change the request itself: "-d a=1" makes curl send a
// POST, which is how twin.php comes to answer "twin POST".
httptest::Response Get(const std::string& path, const std::string& args = "") {
  return httptest::Curl(args, "127.0.0.1", gPort, path);
}

class CgiThroughServer : public ::testing::Test {
 protected:
  // The profile, the ODBC configuration and the pages are written before Start, so the server
  // finds them from its first moment. A failed ASSERT only leaves this function: gServer may then
  // be null or hold a process that did not start, which is why each test checks it first.
  static void SetUpTestSuite() {
    const std::string root = zt::Root();
    zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + root + "/www' '" + root + "/cgi' '" +
              root + "/fax.in'");
    gDocroot = root + "/www/";
    gCgiBin = root + "/cgi";
    gFaxIn = root + "/fax.in";
    // The page prints seven values joined by "|", in the order the expected body of /info.php
    // lists them; X-Php shows that a header set by the script reaches the client.
    zt::WriteFile(gDocroot + "info.php",
                  "<?php header('X-Php: 1'); echo $_SERVER['REDIRECT_STATUS'], '|', "
                  "$_SERVER['PDO_DSN'], '|', $_SERVER['GATEWAY_INTERFACE'], '|', "
                  "$_SERVER['SERVER_SOFTWARE'], '|', $_SERVER['AUTH_TYPE'], '|', "
                  "$_SERVER['CGI-BIN'], '|', basename($_SERVER['SCRIPT_FILENAME']);\n");
    // No twin.html is written, so an answer to /twin.html can only come from this script; the
    // printed method tells GET from POST.
    zt::WriteFile(gDocroot + "twin.php", "<?php echo 'twin ', $_SERVER['REQUEST_METHOD'];\n");
    // the suite's programs have no ".exe"
    zt::WriteFile(gCgiBin + "/x", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv\n");
    chmod((gCgiBin + "/x").c_str(), 0700);
    // The program copies its input to its output after a Status line, so one request shows both
    // the body going in and the program's status coming out.
    zt::WriteFile(gCgiBin + "/echo",
                  "#!/bin/sh\nprintf 'Status: 201 Made\\n\\n'\nexec cat\n");
    chmod((gCgiBin + "/echo").c_str(), 0700);
    gPort = zt::FreeLoopbackPort();
    ASSERT_GT(gPort, 0);
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetPath("http", "cgi-bin", gCgiBin.c_str());
    ProfileSetPath("http", "php-cgi", "/usr/bin/php-cgi");
    // Besides being a setting, this folder is the expected replacement in a request value:
    // "/fax.in/a" has to reach the program as gFaxIn + "/a".
    ProfileSetPath("spool", "fax.in", gFaxIn.c_str());
    // the server-wide data source of the templates, also named in PDO_DSN
    const std::string db = root + "/pages.db";
    ASSERT_EQ(zt::Run({"/usr/bin/sqlite3", db,
                       "CREATE TABLE t (id INTEGER, name TEXT);"
                       "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');"},
                      30000)
                  .exitCode,
              0);
    zt::WriteOdbcConfig({zt::SqliteDataSource("zuva-pages", db)});
    ProfileSetString("odbc", "dsn", "zuva-pages");
    // An IF with a single operand is true when that operand is not empty, so "1" always shows the
    // text. The page is requested as /style.xsl.
    zt::WriteFile(gDocroot + "style.dbrdf", "<IF 1>rdf $REQUEST_METHOD$</IF>");
    // The end tag fetches the next row and jumps back to just after the opening tag. With three
    // rows the item is written for ids 1, 2 and 3, and the fourth fetch closes the block. ORDER BY
    // keeps the expected body fixed.
    zt::WriteFile(gDocroot + "list.dbhtml",
                  "<html><body><ul><SELECT id, name FROM t ORDER BY id>"
                  "<li id='row$id$'>$name$</li></SELECT></ul></body></html>");
    zt::WriteFile(gDocroot + "echo.dbhtml",
                  "<html><body><input id='in' value='$v$'><p id='text'>$t$</p></body></html>");
    httptest::Host(0, gDocroot, "", gPort);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    // Requests sent before the port is open would be refused, so the setup waits for the log line.
    ASSERT_TRUE(gServer->WaitLog("HTTP server listening on port " + std::to_string(gPort), 10000))
        << gServer->Log();
  }
  static void TearDownTestSuite() {
    // Null when the setup stopped before creating the server.
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

TEST_F(CgiThroughServer, PhpPagesTemplatesAndTwins) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  struct Case {
    std::string path, args;
    int status;
    // An empty inHead matches any head, since find("") gives 0, and a body of "-" skips the
    // comparison of the body.
    std::string inHead, body;
  } cases[] = {
      {"/info.php", "", 200, "X-Php: 1\r\n",
       "200|odbc:zuva-pages|CGI/1.1|ZUVABOX/3.0.27|0|" + gCgiBin + "|info.php"},
      {"/twin.html", "", 200, "text/html", "twin GET"},
      {"/twin.html", "-d a=1", 200, "", "twin POST"},
      {"/none.php", "", 404, "", "-"},
      {"/style.xsl", "", 200, "Cache-Control: no-cache\r\n", "rdf GET"},
      {"/list.html", "", 200, "Content-Type: text/html; charset=UTF-8\r\n",
       "<html><body><ul><li id='row1'>one</li><li id='row2'>two</li><li id='row3'>three</li>"
       "</ul></body></html>"},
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
    // The leading newline ties the match to the start of an output line, so the same text inside
    // another variable's value does not count.
    EXPECT_EQ(r.body.find("\nLD_PRELOAD="), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("\nPHPRC="), std::string::npos) << r.body;
    // The query also carries HTTP_COOKIE=z; the value from the real Cookie header has to win.
    EXPECT_NE(r.body.find("\nHTTP_COOKIE=own=1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nfile=" + gFaxIn + "/a\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nZBP_FILENAME=" + zt::ServerProfilePath() + "\n"), std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("REDIRECT_STATUS"), std::string::npos) << r.body;
  }
  // the body reaches the program, its own status comes back
  httptest::Response r = Get("/cgi-bin/echo.exe", "--data-binary 'posted data'");
  // rfind with position 0 can match only at the very start, so this checks the status line as a
  // prefix.
  EXPECT_EQ(r.head.rfind("HTTP/1.1 201 Made\r\n", 0), 0u) << r.head;
  EXPECT_EQ(r.body, "posted data");
  EXPECT_EQ(Get("/cgi-bin/missing.exe").status, 404);
  EXPECT_EQ(Get("/cgi-bin/missing.cgi").status, 404);
}

// The DOM that headless Chromium makes of a page of the server.
std::string Dom(const std::string& path) {
  // A random folder name keeps one browser run from sharing its profile with another.
  const std::string profile = zt::Root() + "/chromium-" + std::to_string(rand());
  zt::RunResult r = zt::Run({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                             "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--user-data-dir=" + profile,
                             "--dump-dom",
                             "http://127.0.0.1:" + std::to_string(gPort) + path},
                            60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

TEST_F(CgiThroughServer, BrowserSeesRowsAndRequestValuesAsText) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const std::string rows = Dom("/list.html");
  // Chromium writes the parsed page out again with double-quoted attributes, hence id="row1" where
  // the template has id='row1'.
  EXPECT_NE(rows.find("<li id=\"row1\">one</li><li id=\"row2\">two</li><li id=\"row3\">three</li>"),
            std::string::npos)
      << rows;
  // a value that tries to leave its single-quoted attribute, and one that
  // tries to become an element, stay text
  const std::string dom = Dom("/echo.html?v=%27%20onfocus=%27alert(1)&t=%3Cscript%3Edocument.title=1%3C/script%3E");
  // The browser decodes the escaped value into plain text and escapes "<" and ">" again when
  // dumping, so a real element would appear as "<script" instead.
  EXPECT_NE(dom.find("<p id=\"text\">&lt;script&gt;"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  // This form would appear only if onfocus had become an attribute of its own. As text, the
  // decoded value ' onfocus='alert(1) stays whole inside value="...", as the next check expects.
  EXPECT_EQ(dom.find("onfocus=\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("value=\"' onfocus='alert(1)\""), std::string::npos) << dom;
}

}  // namespace
