// dmtp2_server_test.cpp - DMTP/2.0 over the HTTP server API through the real
// `zuva +r`: simline.zba as the line, the stub job module as "ortel.zbd" and
// "riben.zbd", and the API library in a program folder of this test's own;
// curl is the client, over http and https.
#include <gtest/gtest.h>

#include <string>

#include "common/profile.h"
#include "net/dmtp/tests/dmtptest.h"
#include "common/scramble.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using dmtptest::Rule;
using dmtptest::kActive;
using dmtptest::kAnswers;
using dmtptest::kNetwork;
using dmtptest::kInternalRequests;

// Reads the file anew at each call, so a loop around it sees the lines the server process has
// appended since the last look.
std::string DmtpLog() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/dmtp.log"); }

// What curl printed, cut into its parts. status stays 0 when the output does not begin with an
// HTTP/1.1 status line, as after a refused connection; the check after the stop of dialog handling
// relies on that.
struct Answer {
  int status = 0;
  std::string head, body;
};

// Lets curl print head and body together (-i) and splits them at the first empty line. args go
// into the shell command as they are, so a caller quotes header values itself; the url is quoted
// here.
Answer Curl(const std::string& args, const std::string& url) {
  std::string out;
  zt::Shell("curl -s -i --max-time 30 " + args + " '" + url + "'", &out);
  Answer a;
  const size_t end = out.find("\r\n\r\n");
  // The last header keeps its line end, so a search for a whole line with its \r\n finds that one
  // too: in "A: 1\r\n\r\nxy" end is 4, the head is 6 characters long and the body starts at 8.
  a.head = out.substr(0, end == std::string::npos ? out.size() : end + 2);
  a.body = end == std::string::npos ? "" : out.substr(end + 4);
  if (out.rfind("HTTP/1.1 ", 0) == 0) a.status = atoi(out.c_str() + 9);
  return a;
}

TEST(Dmtp2Server, JobsOverHttpAndHttps) {
  const std::string prog = zt::Root() + "/prog", dir = zt::Root() + "/lib/ZUVABOX", tls = zt::Root() + "/tls";
  ASSERT_EQ(zt::Shell("mkdir -p '" + prog + "' '" + dir + "' '" + tls + "' && cd '" + zt::BinDir() +
                      "' && cp zuva simline.zba libzuvahttpapi.so '" + prog + "/' && cp dmtpstub.zbd '" + prog +
                      "/ortel.zbd' && cp dmtpstub.zbd '" + prog + "/riben.zbd'"),
            0);
  std::string out;
  ASSERT_EQ(zt::Shell("cd '" + tls +
                          "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256"
                          " -pass pass:Kennwort2 -out key.pem 2>&1 && openssl req -x509 -key key.pem"
                          " -passin pass:Kennwort2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                          " -days 2 -out cert.pem 2>&1",
                      &out),
            0)
      << out;
  const int port = zt::FreeLoopbackPort();
  int sslport = port;
  while (sslport == port) sslport = zt::FreeLoopbackPort();
  // Written whole before the Profile calls, which add the [http] entries to this same file; the
  // other way round they would be lost.
  zt::WriteFile(dir + "/zuva.zbp", "[audio]\r\ndll=simline.zba\r\n[dmtp]\r\nconntype=2\r\n[dmtp2]\r\nport=" +
                                       std::to_string(port) + "\r\nsslport=" + std::to_string(sslport) + "\r\n" +
                                       Rule(0, "DMTP stub ortel", kActive | kAnswers | kNetwork) +
                                       Rule(1, "DMTP stub riben", kActive | kAnswers | kInternalRequests));
  char keyFile[ZUVA_MAX_PATH];
  ScrambleKeyFilePath(keyFile, sizeof keyFile);
  ScrambleCreateKeyFile(keyFile);
  ProfileSetFileName((dir + "/zuva.zbp").c_str());
  ProfileSetPath("http", "certfile", (tls + "/cert.pem").c_str());
  ProfileSetPath("http", "keyfile", (tls + "/key.pem").c_str());
  ProfileSetPassword("http", "passphrase", "Kennwort2");
  zt::WriteFile(zt::Root() + "/doc.pdf", "%PDF-1.4 not much of a document\n");

  zt::ServerProcess server;
  server.program = prog + "/zuva";
  ASSERT_TRUE(server.Start({"+r"})) << server.Log();
  ASSERT_TRUE(server.WaitLog("dialog module started", 30000)) << server.Log();
  // The service writes to a log of its own, so its start is awaited separately: 100 looks 50 ms
  // apart, about 5 s in all.
  for (int i = 0; i < 100 && DmtpLog().find("DMTP/2.0 service listening") == std::string::npos; i++) usleep(50000);
  ASSERT_NE(DmtpLog().find("DMTP/2.0 service listening"), std::string::npos) << DmtpLog();

  const std::string http = "http://127.0.0.1:" + std::to_string(port);
  const std::string login = "-H 'X-DM-Auth: 1' -H 'X-DM-User: u' -H 'X-DM-Pass: p' ";
  const std::string fields = "#version: 20\n#authType: 1\n";
  // An empty inHead is found in any head and so tests nothing. The stub's #options show what
  // became of X-DM-Options: 0 without the header, else the client's bits less 0x100 and 0x80 and
  // with 32 added, so 385 (256 + 128 + 1) becomes 33. doc.pdf is 32 bytes long, hence #size: 32.
  const struct {
    std::string args;
    std::string path;
    int status;
    std::string inHead;
    std::string body;  // "-": not compared
  } cases[] = {
      {"-X OPTIONS", "/", 200, "", ""},
      {"--data-binary @" + zt::Root() + "/doc.pdf", "/ortel.zbd", 401,
       "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n", ""},
      {"-H 'X-DM-Auth: 2' -H 'Authorization: NTLM TlRMTVNTUAAB'", "/ortel.zbd", 403, "", ""},
      {"-H 'X-DM-Auth: 1' -H 'X-DM-User: u'", "/ortel.zbd", 403, "", ""},
      {login + "-H 'X-DM-To: fields' --data-binary @" + zt::Root() + "/doc.pdf", "/ortel.zbd", 200,
       "Content-Type: text/plain\r\n", fields + "#options: 0\n#user: u\n#size: 32\n"},
      // the bits only the service sets are filtered
      {login + "-H 'X-DM-To: fields' -H 'X-DM-Options: 385'", "/ortel.zbd", 200, "",
       fields + "#options: 33\n#user: u\n#size: 0\n"},
      {login + "-H 'X-DM-To: echo' -H 'X-DM-From: 0301234'", "/ortel.zbd", 200, "", "0301234"},
      {login, "/unknown.zbd", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.path);
    Answer a = Curl(c.args, http + c.path);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_NE(a.head.find("X-DM-Options: 2047\r\n"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("X-DM-Version: 32\r\n"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("Server: ZUVABOX/3.0.27-34\r\n"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find(c.inHead), std::string::npos) << a.head;
    if (c.body != "-") {
      EXPECT_EQ(a.body, c.body);
    }
  }
  Answer secure = Curl("--cacert '" + tls + "/cert.pem' " + login + "-H 'X-DM-To: fields' -H 'X-DM-Options: 2'",
                       "https://127.0.0.1:" + std::to_string(sslport) + "/ortel.zbd");
  EXPECT_EQ(secure.status, 200) << secure.head;
  EXPECT_EQ(secure.body, fields + "#options: 34\n#user: u\n#size: 0\n");
  // Of the requests above, the table's fields row with --data-binary is the one POST answered 200;
  // without a body curl sends GET.
  EXPECT_NE(DmtpLog().find("127.0.0.1\t200 POST ortel.zbd fields"), std::string::npos) << DmtpLog();

  // Stopping dialog handling ends DMTP/2.0 too.
  EXPECT_NE(server.Command(PROCINFO_CMD_STOP_DIALOGS) & PROCINFO_DONE, 0u);
  // The port is tried after this line has come, so that the stop is complete by then; status 0
  // below means that no HTTP answer came.
  EXPECT_TRUE(server.WaitLog("dialog module stopped", 30000)) << server.Log();
  EXPECT_EQ(Curl("-X OPTIONS", http + "/").status, 0);
  zt::RunResult end = server.Stop();
  EXPECT_EQ(end.exitCode, 0) << end.output;
}

}  // namespace
