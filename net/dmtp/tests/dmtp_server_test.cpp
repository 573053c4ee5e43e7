// dmtp_server_test.cpp - DMTP jobs through the real `zuva +r`: simline.zba
// as the line and the stub job module as "ortel.zbd" and "riben.zbd" in a
// program folder of this test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/dmtp/tests/dmtptest.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using dmtptest::Rule;
using dmtptest::kActive;
using dmtptest::kAnswers;
using dmtptest::kNetwork;
using dmtptest::kInternalRequests;

using dmtptest::Client;
using dmtptest::kServer;
using dmtptest::WithoutContinue;

std::string DmtpLog() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/dmtp.log"); }

bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(DmtpServer, JobsRunAsDialogs) {
  const std::string prog = zt::Root() + "/prog";
  const std::string dir = zt::Root() + "/lib/ZUVABOX";
  ASSERT_EQ(zt::Shell("mkdir -p '" + prog + "' '" + dir + "' && cp '" + zt::BinDir() + "/zuva' '" +
                      zt::BinDir() + "/simline.zba' '" + prog + "/' && cp '" + zt::BinDir() + "/dmtpstub.zbd' '" +
                      prog + "/ortel.zbd' && cp '" + zt::BinDir() + "/dmtpstub.zbd' '" + prog + "/riben.zbd'"),
            0);
  const int port = zt::FreeLoopbackPort();
  zt::WriteFile(dir + "/zuva.zbp", "[audio]\r\ndll=simline.zba\r\n[dmtp]\r\nport=" + std::to_string(port) +
                                       "\r\nconntype=2\r\n" + Rule(0, "DMTP stub ortel", kActive | kAnswers | kNetwork) +
                                       Rule(1, "DMTP stub riben", kActive | kAnswers | kInternalRequests));
  zt::ServerProcess server;
  server.program = prog + "/zuva";
  ASSERT_TRUE(server.Start({"+r"})) << server.Log();
  ASSERT_TRUE(server.WaitLog("dialog module started", 30000)) << server.Log();
  // no API library in this program folder
  EXPECT_NE(DmtpLog().find("DMTP service listening (compatibility mode)"), std::string::npos) << DmtpLog();

  {
    // The module sees the apostrophe as a backtick.
    Client client(2, port);
    client.Send("SEND ortel.zbd DMTP/1.1\r\nto: echo\r\nfrom: o'brien\r\n\r\n");
    EXPECT_EQ(WithoutContinue(client.Answer()),
              "DMTP/1.1 200 OK\r\n" + kServer + "Content-Length: 7\r\nContent-Type: text/plain\r\n\r\n")
        << server.Log();
    std::string body(7, 0);
    EXPECT_EQ(recv(client.fd, body.data(), body.size(), MSG_WAITALL), 7);
    EXPECT_EQ(body, "o`brien");
    EXPECT_TRUE(server.WaitLog("network connect from [::1] to ortel.zbd: accepted", 10000)) << server.Log();

    // Two jobs on one connection; the first dialog writes its final status
    // again while the second job runs, which must not reach that job.
    client.Send("SEND ortel.zbd DMTP/1.1\r\nto: twice\r\n\r\n");
    EXPECT_EQ(WithoutContinue(client.Answer()), "DMTP/1.1 200 OK\r\n" + kServer + "\r\n");
    client.Send("SEND ortel.zbd DMTP/1.1\r\nto: slow\r\n\r\n");
    EXPECT_EQ(WithoutContinue(client.Answer()), "DMTP/1.1 603 No answer\r\n" + kServer + "\r\n");

    // A module's own request to another module; its record goes with that
    // dialog (the sanitizer's leak check at the server's end sees it).
    client.Send("SEND ortel.zbd DMTP/1.1\r\nto: internal\r\n\r\n");
    EXPECT_EQ(WithoutContinue(client.Answer()), "DMTP/1.1 200 OK\r\n" + kServer + "\r\n");
  }
  for (int i = 0; i < 100 && DmtpLog().find("stub\tinternal DMTP request routed") == std::string::npos; i++)
    usleep(50 * 1000);
  EXPECT_NE(DmtpLog().find("stub\tinternal DMTP request routed"), std::string::npos) << DmtpLog();

  // The client written from the protocol's document, on one connection.
  const std::string client = "/usr/bin/python3 '" + zt::SourceDir() + "/net/dmtp/tests/dmtpclient.py' --port " +
                             std::to_string(port);
  std::string out;
  EXPECT_EQ(zt::Shell(client + " --version 2.0 options", &out), 0) << out;
  EXPECT_EQ(out, "DMTP/2.0 200 OK\nServer: ZUVABOX/3.0.27-34\nX-Options: 2047\nX-DM-Version: 32\n"
                 "X-DM-Options: 1\nConnection: Keep-Alive\nContent-Length: 0\n\n");
  EXPECT_EQ(zt::Shell(client + " --to echo --from 0301234 --count 2 ortel.zbd", &out), 0) << out;
  const std::string echo = "DMTP/1.1 200 OK\nServer: ZUVABOX/3.0.27-34\nContent-Length: 7\n"
                           "Content-Type: text/plain\n\n0301234\n";
  EXPECT_EQ(WithoutContinue(out), echo + echo);
  EXPECT_NE(zt::Shell(client + " unknown.zbd", &out), 0) << out;
  EXPECT_EQ(out, "DMTP/1.1 400 Bad Request\nServer: ZUVABOX/3.0.27-34\n\n");

  // Paused dialog handling takes no job.
  EXPECT_NE(server.Command(PROCINFO_CMD_PAUSE_DIALOGS) & PROCINFO_DONE, 0u);
  {
    Client client(1, port);
    client.Send("SEND ortel.zbd DMTP/1.1\r\nto: echo\r\n\r\n");
    EXPECT_EQ(WithoutContinue(client.Answer()), "DMTP/1.1 503 Service Unavailable\r\n" + kServer + "\r\n");
  }
  EXPECT_NE(server.Command(PROCINFO_CMD_RESUME_DIALOGS) & PROCINFO_DONE, 0u);

  // Stopping dialog handling stops the service and closes its ports.
  EXPECT_NE(server.Command(PROCINFO_CMD_STOP_DIALOGS) & PROCINFO_DONE, 0u);
  EXPECT_TRUE(server.WaitLog("dialog module stopped", 30000)) << server.Log();
  EXPECT_NE(DmtpLog().find("DMTP inactive"), std::string::npos) << DmtpLog();
  EXPECT_FALSE(Connects(port));
  zt::RunResult end = server.Stop();
  EXPECT_EQ(end.exitCode, 0) << end.output;
}

}  // namespace
