// API hosts in a network namespace of the test's own, whose chain "inet
// filter input" drops what it does not accept, as a guarded machine would:
// the temporary firewall exception of an API host's port, an operator's
// rule for a port kept as it is, and a peer from outside answered 403.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/profile.h"
#include "net/httpd.h"
#include "net/tests/httpd_cases.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

using httptest::Occurrences;

std::string Chain() {
  std::string out;
  zt::Shell("nft -a list chain inet filter input", &out);
  return out;
}

// curl's status for the URL ("000" when nothing answered).
std::string Status(const std::string& args) {
  std::string out;
  zt::Shell("curl -s -o /dev/null -w '%{http_code}' --connect-timeout 2 --max-time 10 " + args, &out);
  return out;
}

ZT_CHILD(guarded) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.5/32 dev lo") == 0);
  zt::WriteFile(zt::Root() + "/rules.nft",
                "add table inet filter\n"
                "add chain inet filter input { type filter hook input priority 0; policy drop; }\n"
                "add rule inet filter input ct state established,related accept\n"
                "add rule inet filter input tcp dport 8081 accept\n");
  CHILD_CHECK(zt::Shell("nft -f " + zt::Root() + "/rules.nft") == 0);
  const std::string root = zt::Root() + "/www/";
  zt::Shell("mkdir -p '" + root + "'");
  zt::WriteFile(root + "index.html", "local only\n");
  ProfileSetFileName((zt::Root() + "/guarded.zbp").c_str());
  ProfileSetString("firewall", "chain", "inet filter input");
  ProfileSetYesNo("http", "online", 1);
  for (int n : {0, 1}) {
    httptest::Host(n, root, "", 8080 + n);
    ProfileSetInt(("http0" + std::to_string(n)).c_str(), "serverType", 1);
  }
  CHILD_CHECK(HttpInterfaceStart() == 1);
  CHILD_CHECK(nettest::WaitForLog("created temporary firewall exception for port 8080", 100));
  CHILD_CHECK(ProfileGetInt("http00", "fwException") == 8080);
  // the operator's rule already opens 8081: no exception of ours beside it
  CHILD_CHECK(ProfileGetInt("http01", "fwException") == 0);
  CHILD_CHECK(Occurrences(Chain(), "dport 8081") == 1);
  CHILD_CHECK(Status("http://127.0.0.1:8080/") == "200");
  CHILD_CHECK(Status("http://127.0.0.1:8081/") == "200");
  CHILD_CHECK(Status("--interface 203.0.113.5 http://203.0.113.5:8080/") == "403");
  HttpInterfaceStop();
  CHILD_CHECK(nettest::WaitForLog("removed temporary firewall exception for port 8080", 100));
  CHILD_CHECK(ProfileGetInt("http00", "fwException") == 0);
  const std::string chain = Chain();
  CHILD_CHECK(chain.find("8080") == std::string::npos && Occurrences(chain, "dport 8081") == 1);
  return 0;
}

TEST(ApiHostGuarded, FirewallExceptionAndForeignPeer) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=guarded");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
