// cgi_caps_test.cpp - the server holds ambient capabilities (as its service
// unit grants them: setting the clock, binding low ports), and the programs
// it runs for web requests get none of them: a CGI program and a PHP page
// (php-cgi) answer with the ambient set of their own /proc/self/status,
// fetched with curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/profile.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

const char kAmbient[] = "0000000002000400";  // CAP_SYS_TIME, CAP_NET_BIND_SERVICE
const char kSetpriv[] =
    "/usr/bin/setpriv --inh-caps=+sys_time,+net_bind_service "
    "--ambient-caps=+sys_time,+net_bind_service";

std::string CapAmb(const std::string& status) {
  size_t at = status.find("CapAmb:");
  if (at == std::string::npos) return "?";
  at += 7;
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) at++;
  return status.substr(at, status.find('\n', at) - at);
}

TEST(CgiCapabilities, ChildrenOfTheServerHaveNoAmbientSet) {
  if (zt::Shell(std::string(kSetpriv) + " /bin/true") != 0)
    GTEST_SKIP() << "this machine grants no ambient capabilities (needs CAP_SYS_TIME, "
                    "CAP_NET_BIND_SERVICE)";
  const std::string root = zt::Root();
  zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + root + "/www' '" + root + "/cgi'");
  zt::WriteFile(root + "/www/status.php", "<?php readfile('/proc/self/status');\n");
  zt::WriteFile(root + "/cgi/status",
                "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nexec cat /proc/self/status\n");
  chmod((root + "/cgi/status").c_str(), 0700);
  // The server itself is started with the ambient set.
  const std::string launcher = root + "/zuva-with-caps";
  zt::WriteFile(launcher, "#!/bin/sh\nexec " + std::string(kSetpriv) + " '" + zt::BinDir() +
                              "/zuva' \"$@\"\n");
  chmod(launcher.c_str(), 0700);

  const int port = zt::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ProfileSetFileName(zt::ServerProfilePath().c_str());
  ProfileSetYesNo("http", "online", 1);
  ProfileSetPath("http", "cgi-bin", (root + "/cgi").c_str());
  ProfileSetPath("http", "php-cgi", "/usr/bin/php-cgi");
  httptest::Host(0, root + "/www/", "", port);
  zt::ServerProcess server;
  server.program = launcher;
  ASSERT_TRUE(server.Start({})) << server.Log();
  ASSERT_TRUE(server.WaitLog("HTTP server listening on port " + std::to_string(port), 10000))
      << server.Log();
  EXPECT_EQ(CapAmb(zt::ReadFile("/proc/" + std::to_string(server.child.pid) + "/status")), kAmbient)
      << "the server keeps its own ambient set";

  struct Case {
    const char* path;
  } cases[] = {
      {"/cgi-bin/status.cgi"},  // a CGI program
      {"/status.php"},          // a PHP page through php-cgi
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httptest::Response r = httptest::Curl("", "127.0.0.1", port, c.path);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(CapAmb(r.body), "0000000000000000") << r.body;
  }
  EXPECT_EQ(CapAmb(zt::ReadFile("/proc/" + std::to_string(server.child.pid) + "/status")), kAmbient);
  EXPECT_EQ(server.Stop().exitCode, 0) << server.Log();
}

}  // namespace
