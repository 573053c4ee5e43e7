// smtpd_server_test.cpp - mails to fax through the real `zuva +r`:
// simline.zba as the line and the DMTP stub job module as "ortel.zbd" in a
// program folder of this test's own, reached by swaks and openssl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/smtpd/tests/smtpdtest.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

constexpr unsigned kActive = 0x100, kAnswers = 0x200, kInternalRequests = 0x200000;
const std::string kPassword = "Geheim-7";

std::string ServerLog() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/smtp_server.log"); }

// What the stub recorded for a target: user, digest, options, type, source.
std::string Seen(const std::string& target) { return zt::ReadFile(zt::Root() + "/dmtpstub-" + target + ".txt"); }

// The replies of a plain session that sends the lines one by one.
std::string PlainSession(int port, const std::vector<std::string>& lines) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  auto readReply = [&] {
    // A reply ends with a line whose fourth character is a blank.
    std::string reply;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      char c;
      if (recv(fd, &c, 1, 0) != 1) return;
      reply += c;
      size_t start = reply.rfind("\r\n", reply.size() - 3);
      start = start == std::string::npos ? 0 : start + 2;
      if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0 && reply.size() - start > 4 &&
          reply[start + 3] == ' ')
        break;
    }
    all += reply;
  };
  readReply();
  for (const std::string& line : lines) {
    std::string l = line + "\r\n";
    send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    readReply();
  }
  close(fd);
  return all;
}

// The test's own program folder (zuva, simline.zba, the stub as ortel.zbd),
// a key pair, a small PDF and the profile: the SMTP server on the two
// ports with `secure` yes, a rule taking the module's internal requests.
// The path of the server program, "" when the folder could not be made.
std::string Prepare(int port, int sslport) {
  const std::string prog = zt::Root() + "/prog";
  const std::string dir = zt::Root() + "/lib/ZUVABOX";
  std::string out;
  if (zt::Shell("mkdir -p '" + prog + "' '" + dir + "' && cp '" + zt::BinDir() + "/zuva' '" + zt::BinDir() +
                    "/simline.zba' '" + prog + "/' && cp '" + zt::BinDir() + "/dmtpstub.zbd' '" + prog +
                    "/ortel.zbd' && cd '" + zt::Root() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout key.pem -subj /CN=localhost -days 2 -out cert.pem 2>&1"
                    " && printf '%%PDF-1.4\\n%%\\342\\343\\n1 0 obj <<>> endobj\\ntrailer <<>>\\n%%%%EOF\\n' > doc.pdf",
                &out) != 0) {
    fprintf(stderr, "%s\n", out.c_str());
    return "";
  }
  zt::WriteFile(dir + "/zuva.zbp", "[audio]\r\ndll=simline.zba\r\n[http]\r\ncertfile=" + zt::Root() +
                                       "/cert.pem\r\nkeyfile=" + zt::Root() + "/key.pem\r\n[smtpd]\r\nonline=yes\r\nport=" +
                                       std::to_string(port) + "\r\nsslport=" + std::to_string(sslport) +
                                       "\r\nsecure=yes\r\n[script00]\r\nname=DMTP stub ortel\r\nflags=" +
                                       std::to_string(kActive | kAnswers | kInternalRequests) +
                                       "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n");
  return prog + "/zuva";
}

TEST(SmtpdServer, MailsBecomeFaxJobs) {
  const int port = zt::FreeLoopbackPort();
  const int sslport = zt::FreeLoopbackPort();
  const std::string program = Prepare(port, sslport);
  ASSERT_FALSE(program.empty());
  std::string out;
  zt::ServerProcess server;
  server.program = program;
  ASSERT_TRUE(server.Start({"+r"})) << server.Log();
  ASSERT_TRUE(server.WaitLog("dialog module started", 30000)) << server.Log();
  EXPECT_NE(ServerLog().find("SMTP server listening on ports"), std::string::npos) << ServerLog();

  const std::string swaks = "swaks --server 127.0.0.1 --auth LOGIN --auth-user anna --auth-password " + kPassword +
                            " --from anna@example.test --attach-type application/pdf --attach '" + zt::Root() +
                            "/doc.pdf' --timeout 60";
  const std::string pdf = zt::ReadFile(zt::Root() + "/doc.pdf");
  struct Case {
    const char* name;
    std::string options;
    const char* target;
    const char* reply;  // the reply to the data
  } const cases[] = {
      {"starttls", "--port " + std::to_string(port) + " --tls", "0301234@fax.test",
       "250 Requested mail action okay, completed."},
      {"tls port", "--port " + std::to_string(sslport) + " --tls-on-connect", "0307777@Fax.Test",
       "250 Requested mail action okay, completed."},
      {"refused by the module", "--port " + std::to_string(port) + " --tls", "401@fax.test", "530 ."},
      {"no fax domain", "--port " + std::to_string(port) + " --tls", "0301234@mail.test", "421 Service not available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::Shell(swaks + " " + c.options + " --to " + c.target + " 2>&1", &out);
    // swaks marks a refusal "<~*", an acceptance "<~ ".
    EXPECT_TRUE(out.find(std::string("<~  ") + c.reply) != std::string::npos ||
                out.find(std::string("<~* ") + c.reply) != std::string::npos)
        << out;
  }
  // What the module got: number, user, password digest, options, the PDF.
  for (const char* target : {"0301234", "0307777", "401"}) {
    SCOPED_TRACE(target);
    const std::string got = Seen(target);
    EXPECT_EQ(got.substr(0, got.find('\n') + 1), "anna\n");
    EXPECT_NE(got.find("\ne3\napplication/pdf\nanna\n"), std::string::npos) << got;
    EXPECT_EQ(zt::ReadFile(zt::Root() + "/dmtpstub-" + target + ".doc"), pdf);
  }
  // The digest is MD5's first 15 hex digits, the same in both sessions.
  const std::string a = Seen("0301234"), b = Seen("0307777");
  EXPECT_EQ(a.substr(0, a.find("\ne3")), b.substr(0, b.find("\ne3")));
  EXPECT_EQ(a.substr(5, 16), "2bc027d6523ee8b\n") << a;

  // In clear with secure yes: no AUTH offered, and AUTH answered 538.
  EXPECT_EQ(PlainSession(port, {"EHLO x", "AUTH LOGIN", "QUIT"}),
            "220 This is ZUVABOX 3.0.27 ESMTP server\r\n250-Hello x, nice to meet you.\r\n250-STARTTLS\r\n"
            "250 SIZE 51200000\r\n538 Encryption required for requested authentication mechanism.\r\n"
            "221 Closing transmission channel, goodbye.\r\n");
  // After STARTTLS the new EHLO lists AUTH and no STARTTLS.
  zt::Shell("printf 'EHLO again\\nQUIT\\n' | openssl s_client -quiet -crlf -starttls smtp -connect 127.0.0.1:" +
                std::to_string(port) + " 2>/dev/null",
            &out);
  EXPECT_EQ(out, "250-Hello again, nice to meet you.\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 51200000\r\n"
                 "221 Closing transmission channel, goodbye.\r\n");

  // Neither the password nor its base64 reaches the log.
  zt::Shell("printf '%s' '" + kPassword + "' | base64", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string log = ServerLog();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(out), std::string::npos);
  EXPECT_NE(log.find("\t<= ***"), std::string::npos);
  EXPECT_NE(log.find("\tuser:anna"), std::string::npos);

  // Stopping dialog handling stops the server.
  EXPECT_NE(server.Command(PROCINFO_CMD_STOP_DIALOGS) & PROCINFO_DONE, 0u);
  EXPECT_TRUE(server.WaitLog("dialog module stopped", 30000)) << server.Log();
  EXPECT_NE(ServerLog().find("SMTP server inactive"), std::string::npos);
  zt::RunResult end = server.Stop();
  EXPECT_EQ(end.exitCode, 0) << end.output;
}

// A client from 203.0.113.5, in a network namespace of its own: the
// address is this namespace's, but no local or private one.
ZT_CHILD(smtpdserverforeign) {
  CHILD_CHECK(smtpdtest::AddForeignAddress());
  const std::string program = Prepare(2525, 4465);
  CHILD_CHECK(!program.empty());
  zt::ServerProcess server;
  server.program = program;
  CHILD_CHECK(server.Start({"+r"}));
  CHILD_CHECK(server.WaitLog("dialog module started", 30000));
  CHILD_CHECK(smtpdtest::ForeignPeerDenied(2525, ServerLog));
  CHILD_CHECK(server.Stop().exitCode == 0);
  return 0;
}

TEST(SmtpdServerForeignPeer, Denied) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=smtpdserverforeign");
  zt::RunResult r = zt::Run(cmd, 90000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
