// What a peer can write must never run, recordings and faxes go to no
// anonymous peer, and the SSDP description port serves its own folder only. `zuva` serves two named hosts on the socket
// web server and one API host; PHP scripts, a page template and copies of
// a CGI program lie in the spool folders, a program in the cgi-bin folder.
// Raw requests over loopback attack them: each answer is checked for its
// status, for the bytes coming back verbatim where a file is sent, and for
// the marker files that a script or program leaves when it runs. The SSDP
// description port is attacked from inside a network namespace of the
// test's own, as SSDP would announce the server on the machine's networks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/profile.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

// The seven spool folders by their names in URLs, and where each lives.
const struct {
  const char* url;
  const char* section;
  const char* key;
} kSpools[] = {{"/voice.in/", "spool", "voice.in"}, {"/voice.out/", "spool", "voice.out"},
               {"/mail.in/", "spool", "mail.in"},   {"/mail.out/", "spool", "mail.out"},
               {"/fax.in/", "spool", "fax.in"},     {"/fax.out/", "spool", "fax.out"},
               {"/record/", "tts", "pcm_record"}};

std::string MarkerDir() { return zt::Root() + "/ran"; }

// A PHP script and a CGI program that leave a marker when they run.
std::string PhpScript() { return "<?php touch('" + MarkerDir() + "/php'); echo 'ran';\n"; }
std::string Program() {
  return "#!/bin/sh\ntouch '" + MarkerDir() + "/program'\nprintf 'Content-Type: text/plain\\n\\nran'\n";
}
constexpr char kTemplate[] = "<IF 1>rendered</IF>";
const std::string kFax("II*\0fax", 7);

void WriteProgram(const std::string& path) {
  zt::WriteFile(path, Program());
  chmod(path.c_str(), 0755);
}

// Folders, files and profile keys shared by both servers: the spool
// folders with their plants, the cgi-bin folder with a copy of kelvo, the
// docroots of the two socket hosts and the API host, the interpreter.
bool Plant() {
  const std::string root = zt::Root();
  zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + MarkerDir() + "' '" + root + "/cgi' '" + root +
            "/wwwa' '" + root + "/wwwb' '" + root + "/wwwapi' '" + root + "/sdoc'");
  ProfileSetFileName(zt::ServerProfilePath().c_str());
  for (const auto& s : kSpools) {
    const std::string folder = root + "/spool" + s.url;
    zt::Shell("mkdir -p '" + folder + "'");
    ProfileSetPath(s.section, s.key, folder.c_str());
    zt::WriteFile(folder + "z.php", PhpScript());
  }
  const std::string record = root + "/spool/record/";
  zt::WriteFile(record + "t.dbhtml", kTemplate);
  WriteProgram(record + "prog.exe");
  WriteProgram(record + "prog");  // what "prog.exe" and ".cgi" names stand for
  zt::WriteFile(root + "/spool/fax.in/f.tif", kFax);
  // the tool under its own name and under the name pages give it
  if (zt::Shell("cp '" + zt::BinDir() + "/kelvo' '" + root + "/cgi/kelvo' && cp '" + zt::BinDir() +
                "/kelvo' '" + root + "/cgi/kelvo.exe'") != 0)
    return false;
  ProfileSetPath("http", "cgi-bin", (root + "/cgi").c_str());
  ProfileSetPath("http", "php-cgi", "/usr/bin/php-cgi");
  zt::WriteFile(root + "/wwwa/index.html", "host a\n");
  zt::WriteFile(root + "/wwwb/index.html", "host b only\n");
  zt::WriteFile(root + "/wwwapi/index.html", "api host\n");
  zt::WriteFile(root + "/sdoc/zuvabox.xml", "<root>description</root>\n");
  return true;
}

// One request as sent, byte for byte (curl would turn "\" into "/"), on a
// connection of its own; the answer as read until the server closes.
httptest::Response Raw(int port, const std::string& path, const std::string& host) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      pollfd p{s, POLLIN, 0};
      // a generous limit: php-cgi starts slowly in a loaded sanitizer run
      while (poll(&p, 1, 60000) == 1) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (s >= 0) close(s);
  return httptest::Parse(out);
}

struct Row {
  int port;
  std::string host, path;
  int status;
  std::string body;  // "-": not compared
};

// The rows, each answered as it should be, with no marker left: a failure
// text per row that fails, empty when all hold.
std::string Attack(const std::vector<Row>& rows) {
  std::string failures;
  for (const Row& r : rows) {
    const httptest::Response got = Raw(r.port, r.path, r.host);
    std::string ran;
    zt::Shell("ls '" + MarkerDir() + "'", &ran);
    if (got.status != r.status || (r.body != "-" && got.body != r.body) || !ran.empty()) {
      failures += std::to_string(r.port) + " Host: " + r.host + " GET " + r.path + " -> " +
                  std::to_string(got.status) + " (want " + std::to_string(r.status) + "), ran: [" + ran +
                  "]\n" + got.head + got.body.substr(0, 200) + "\n";
      zt::Shell("rm -f '" + MarkerDir() + "'/*");
    }
  }
  return failures;
}

int gPort = 0, gApiPort = 0;
std::unique_ptr<zt::ServerProcess> gServer;

class SpoolAttack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Plant());
    const std::string root = zt::Root();
    gPort = zt::FreeLoopbackPort();
    do {
      gApiPort = zt::FreeLoopbackPort();
    } while (gApiPort == gPort);
    ProfileSetYesNo("http", "online", 1);
    httptest::Host(0, root + "/wwwa/", "a.test", gPort);
    httptest::Host(1, root + "/wwwb/", "b.test", gPort);
    httptest::Host(2, root + "/wwwapi/", "", gApiPort);
    ProfileSetInt("http02", "serverType", 1);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP interface started", 10000)) << gServer->Log();
    ASSERT_NE(gServer->Log().find("HTTP server listening on port " + std::to_string(gApiPort) + " (API 2.0"),
              std::string::npos)
        << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
};

TEST_F(SpoolAttack, WebServersSendSpoolFilesAsTheyAreAndNeverCgiBinFiles) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  std::vector<Row> rows = {
      // the hosts are there: what the attacks below must not reach
      {gPort, "a.test", "/index.html", 200, "host a\n"},
      {gPort, "b.test", "/index.html", 200, "host b only\n"},
      {gApiPort, "127.0.0.1", "/index.html", 200, "api host\n"},
  };
  for (int port : {gPort, gApiPort}) {
    const std::string host = port == gPort ? "a.test" : "127.0.0.1";
    // without a login a spool folder answers nothing but 403
    for (const auto& s : kSpools) rows.push_back({port, host, std::string(s.url) + "z.php", 403, "-"});
    const std::vector<Row> more = {
        {port, host, "/record/z.html", 403, "-"},     // the script's twin
        {port, host, "/record/prog.exe", 403, "-"},   // a program's copy
        {port, host, "/fax.in/f.tif", 403, "-"},      // a received fax by its name
        {port, host, "/cgi-bin/kelvo", 404, "-"},          // a program is no download
        {port, host, "/..\\wwwb\\index.html", 404, "-"},   // a step out spelled with "\"
        {port, host, "/..\\wwwb\\", 404, "-"},
    };
    rows.insert(rows.end(), more.begin(), more.end());
  }
  const std::vector<Row> socketOnly = {
      {gPort, "a.test", "/record/t.dbhtml", 403, "-"},  // a template is not rendered
      {gPort, "a.test", "/record/t.html", 403, "-"},    // nor found as a twin
      {gPort, "a.test", "/record/prog.cgi", 403, "-"},  // the program's twin
      {gPort, "a.test", "/RECORD/z.php", 403, "-"},
      {gPort, "a.test", "/fax.in/f.tif?AUTH_STATUS=0", 403, "-"},
      {gApiPort, "127.0.0.1", "/record/prog.txt", 403, "-"},  // the API server's twins
  };
  rows.insert(rows.end(), socketOnly.begin(), socketOnly.end());
  const std::string failures = Attack(rows);
  EXPECT_EQ(failures, "");
}

// The SSDP description server in a network namespace: the web servers off,
// the spool and cgi-bin folders configured and planted as above.
ZT_CHILD(ssdp) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  CHILD_CHECK(Plant());
  ProfileSetYesNo("http", "online", 0);
  ProfileSetYesNo("ssdp", "disable", 0);
  ProfileSetPath("ssdp", "docroot", (zt::Root() + "/sdoc").c_str());
  zt::ServerProcess server;
  CHILD_CHECK(server.Start({}));
  CHILD_CHECK(server.WaitLog("SSDP service started", 10000));
  const std::string log = server.Log();
  const std::string listening = "SSDP http server listening on port ";
  const size_t at = log.find(listening);
  CHILD_CHECK(at != std::string::npos);
  const int port = atoi(log.c_str() + at + listening.size());
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string failures = Attack({
      {port, host, "/zuvabox.xml", 200, "<root>description</root>\n"},
      {port, host, "/record/z.php", 404, "-"},
      {port, host, "/record/prog.exe", 404, "-"},
      {port, host, "/fax.in/f.tif", 404, "-"},
      {port, host, "/voice.in/z.php", 404, "-"},
      {port, host, "/cgi-bin/kelvo.exe", 404, "-"},
      {port, host, "/cgi-bin/kelvo", 404, "-"},
  });
  const int stopped = server.Stop().exitCode;
  if (!failures.empty()) {
    fwrite(failures.data(), 1, failures.size(), stderr);  // bodies may hold NUL
    return 1;
  }
  CHILD_CHECK(stopped == 0);
  return 0;
}

TEST(SpoolAttackSsdp, DescriptionPortServesItsOwnFolderOnly) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=ssdp");
  const zt::RunResult r = zt::Run(cmd, 180000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
