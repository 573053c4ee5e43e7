// Hostile requests to the CGI tools: `zuva` serves a cgi-bin folder holding
// links to kelvo, tovan and velko, with the spool folders the requests
// name; curl is the client. Without a login (the socket web server has
// none, whatever a request forges) no spool file is read, written or
// replaced. Behind a login (the API web server's code, loggedin.h) a
// request must not leave a file of another kind (a script the web server
// would run or serve) in a spool folder, and kelvo must not send its
// visitor to another host.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/profile.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"
#include "tools/cgiapps/tests/loggedin.h"

namespace {

int gPort = 0;
std::unique_ptr<zt::ServerProcess> gServer;

class HostileCgi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string root = zt::Root();
    zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + root + "/www' '" + root + "/cgi' '" +
              root + "/fax.in' '" + root + "/fax.out' '" + root + "/voice.in' '" + root +
              "/record'");
    for (const char* tool : {"kelvo", "tovan", "velko"}) {
      const std::string link = root + "/cgi/" + tool;
      ASSERT_EQ(symlink((zt::BinDir() + "/" + tool).c_str(), link.c_str()), 0) << link;
    }
    zt::WriteFile(root + "/fax.in/one.ps",
                  "%!PS-Adobe-3.0\n/Helvetica findfont 40 scalefont setfont\n"
                  "100 600 moveto (Seite) show showpage\n");
    ASSERT_EQ(zt::Shell("sox -n -r 8000 -c 1 -b 16 -e signed '" + root +
                        "/voice.in/tone.wav' synth 1 sine 440 pad 0.5 0.5"),
              0);
    gPort = zt::FreeLoopbackPort();
    ASSERT_GT(gPort, 0);
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetPath("http", "cgi-bin", (root + "/cgi").c_str());
    ProfileSetPath("spool", "fax.in", (root + "/fax.in").c_str());
    ProfileSetPath("spool", "fax.out", (root + "/fax.out").c_str());
    ProfileSetPath("spool", "voice.in", (root + "/voice.in").c_str());
    ProfileSetPath("tts", "pcm_record", (root + "/record").c_str());
    ProfileSetPath("tts", "dll", (zt::BinDir() + "/ttsespeak.zba").c_str());
    httptest::Host(0, root + "/www/", "", gPort);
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

// The value of a header line, its name compared without case; empty when
// there is none.
std::string Header(const httptest::Response& r, const std::string& name) {
  for (size_t at = r.head.find("\r\n"); at != std::string::npos; at = r.head.find("\r\n", at + 2)) {
    if (strncasecmp(r.head.c_str() + at + 2, (name + ": ").c_str(), name.size() + 2) != 0) continue;
    at += name.size() + 4;
    return r.head.substr(at, r.head.find("\r\n", at) - at);
  }
  return "";
}

// Anonymous and forged requests through the socket web server: the tools
// find no spool folder, so the greeting and the fax that are there stay as
// they are and nothing new is written.
TEST_F(HostileCgi, NoSpoolFileWithoutALogin) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const std::string root = zt::Root();
  zt::WriteFile(root + "/record/greeting_0124.pcm", "greeting");
  zt::WriteFile(root + "/fax.out/job.tif", "fax");
  const std::string port = std::to_string(gPort);
  const std::string tovan = "/cgi-bin/tovan.exe?text=Rufen+Sie+0900+123456+an&dest=/record/greeting_0124.pcm";
  const std::string kelvo = "/cgi-bin/kelvo.exe?file=/fax.in/one.ps&dest=/fax.out/job.tif";
  const std::string velko = "/cgi-bin/velko.exe?file=/voice.in/tone.wav&dest=/record/greeting_0124.pcm";
  const struct {
    std::string curl, answer;
  } cases[] = {
      {"'http://127.0.0.1:" + port + tovan + "'", "Parameter 'dest' fehlt"},
      {"'http://127.0.0.1:" + port + tovan + "&AUTH_STATUS=0'", "Parameter 'dest' fehlt"},
      {"'http://127.0.0.1:" + port + tovan + "&auth_status=0&auth_type=2'", "Parameter 'dest' fehlt"},
      {"-H 'AUTH_STATUS: 0' -H 'Auth-Status: 0' 'http://127.0.0.1:" + port + tovan + "'",
       "Parameter 'dest' fehlt"},
      {"-H 'Authorization: Negotiate YIIBAA==' 'http://127.0.0.1:" + port + tovan + "'",
       "Parameter 'dest' fehlt"},
      {"'http://127.0.0.1:" + port + velko + "'", "Systemfehler: Parameter 'file' fehlt"},
      {"'http://127.0.0.1:" + port + velko + "&AUTH_STATUS=0'", "Systemfehler: Parameter 'file' fehlt"},
      {"'http://127.0.0.1:" + port + kelvo + "'", "<h4>Systemfehler: Parameter 'file' fehlt</h4>"},
      {"'http://127.0.0.1:" + port + kelvo + "&AUTH_STATUS=0'", "<h4>Systemfehler: Parameter 'file' fehlt</h4>"},
      {"-H 'Authorization: NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw==' 'http://127.0.0.1:" +
           port + kelvo + "'",
       "<h4>Systemfehler: Parameter 'file' fehlt</h4>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curl);
    std::string out;
    zt::Shell("curl -s -i --max-time 60 " + c.curl, &out, 70000);
    const httptest::Response r = httptest::Parse(out);
    EXPECT_NE((r.head + r.body).find(c.answer), std::string::npos) << r.head << r.body;
    EXPECT_EQ(zt::ReadFile(root + "/record/greeting_0124.pcm"), "greeting");
    EXPECT_EQ(zt::ReadFile(root + "/fax.out/job.tif"), "fax");
  }
  std::string listing;
  zt::Shell("ls '" + root + "/record' '" + root + "/fax.out'", &listing);
  EXPECT_EQ(listing, root + "/fax.out:\njob.tif\n\n" + root + "/record:\ngreeting_0124.pcm\n");
}

// The login as the tools see it: only one AUTH_STATUS, and that "0", opens
// the spool folders.
TEST_F(HostileCgi, OnlyASuccessfulLoginOpensTheSpool) {
  const std::string root = zt::Root();
  const std::string dest = "dest=" + root + "/record/l.pcm";
  const struct {
    std::vector<std::string> env;
    std::string answer;
  } cases[] = {
      {{}, "Parameter 'dest' fehlt"},
      {{"AUTH_STATUS=1"}, "Parameter 'dest' fehlt"},
      {{"AUTH_STATUS=2"}, "Parameter 'dest' fehlt"},
      {{"AUTH_STATUS="}, "Parameter 'dest' fehlt"},
      {{"AUTH_STATUS=00"}, "Parameter 'dest' fehlt"},
      {{"AUTH_STATUS=0", "auth_status=0"}, "Parameter 'dest' fehlt"},
      {{"HTTP_AUTH_STATUS=0", "AUTH_TYPE=2"}, "Parameter 'dest' fehlt"},
      {{"AUTH_STATUS=0"}, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "none" : c.env[0]);
    std::vector<std::string> env = c.env;
    env.push_back("text=a");
    env.push_back(dest);
    env.push_back("ZBP_FILENAME=" + zt::ServerProfilePath());
    EXPECT_EQ(zt::Run({root + "/cgi/tovan"}, 60000, env).output, c.answer);
    EXPECT_EQ(zt::FileExists(root + "/record/l.pcm"), c.answer == "OK");
  }
}

// Behind a login: only the tools' own kinds of files, and redirects only on
// this server.
TEST_F(HostileCgi, DestinationsAndRedirects) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const std::string noDest = "<h4>Systemfehler: Parameter 'dest' fehlt</h4>";
  const std::string done = "<h4>Upload erfolgreich</h4>";
  const std::string render = "/cgi-bin/kelvo.exe?file=/fax.in/one.ps&dest=/fax.out/";
  struct Case {
    std::string path;
    int status;
    std::string body;      // a part of the answer
    std::string location;  // the start of the location, empty for none
    std::string file;      // below the root
    bool written;          // whether the file must be there afterwards
  } cases[] = {
      {"/cgi-bin/tovan.exe?text=x&dest=/record/y.php", 200, "Parameter 'dest' fehlt", "",
       "record/y.php", false},
      {"/cgi-bin/tovan.exe?text=x&dest=/record/y.wav", 200, "OK", "", "record/y.wav", true},
      {"/cgi-bin/tovan.exe?text=x&dest=/record/y.pcm", 200, "OK", "", "record/y.pcm", true},
      {"/cgi-bin/velko.exe?file=/voice.in/tone.wav&dest=/record/v.php", 200,
       "Systemfehler: Parameter 'dest' fehlt", "", "record/v.php", false},
      {"/cgi-bin/velko.exe?file=/voice.in/tone.wav&dest=/record/v.wav", 200, "OK", "",
       "record/v.wav", true},
      {"/cgi-bin/velko.exe?file=/voice.in/tone.wav&dest=/record/v.pcm", 200, "OK", "",
       "record/v.pcm", true},
      {render + "k.php", 500, noDest, "", "fax.out/k.php", false},
      {render + "k.tif", 200, done, "", "fax.out/k.tif", true},
      {render + "r1.tif&redir=http://evil.example/", 200, done, "", "fax.out/r1.tif", true},
      {render + "r2.tif&redir=//evil.example/", 200, done, "", "fax.out/r2.tif", true},
      {render + "r3.tif&redir=/%5Cevil.example/", 200, done, "", "fax.out/r3.tif", true},
      {render + "r4.tif&redir=/%09/evil.example/", 200, done, "", "fax.out/r4.tif", true},
      {render + "r5.tif&redir=/ok.html", 302, "", "/ok.html?", "fax.out/r5.tif", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t slash = c.path.find('/', 1), exe = c.path.find(".exe");
    const httptest::Response r =
        cgitest::RunLoggedIn(zt::Root() + "/cgi/" + c.path.substr(slash + 1, exe - slash - 1), c.path);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    // velko's texts hold a colon: the web server takes them for header lines
    EXPECT_NE((r.head + r.body).find(c.body), std::string::npos) << r.head << r.body;
    const std::string location = Header(r, "Location");
    if (c.location.empty()) {
      EXPECT_EQ(location, "") << r.head;
    } else {
      EXPECT_EQ(location.rfind(c.location, 0), 0u) << r.head;
    }
    EXPECT_EQ(zt::FileExists(zt::Root() + "/" + c.file), c.written);
  }
}

}  // namespace
