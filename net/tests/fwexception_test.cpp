// The server's program rule as port exceptions: in a network namespace of
// the test's own, whose chain "inet filter input" drops what it does not
// accept, every service that listens (socket web server, SMTP and its TLS
// port, DMTP and its TLS port, the SSDP description port and UDP 1900)
// gets its exception at its start and loses it at its stop; an operator's
// rule for a port stays alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/profile.h"
#include "net/dmtp/dmtp.h"
#include "net/httpd.h"
#include "net/smtpd/smtpd.h"
#include "net/ssdp/ssdp.h"
#include "net/ssdp/ssdpweb.h"
#include "net/tests/httpd_cases.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

std::string Chain() {
  std::string out;
  zt::Shell("nft list chain inet filter input", &out);
  return out;
}

std::string Exception(const char* protocol, int port) {
  return std::string(protocol) + " dport " + std::to_string(port) + " accept comment \"ZUVABOX Server\"";
}

ZT_CHILD(services) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  zt::WriteFile(zt::Root() + "/rules.nft",
                "add table inet filter\n"
                "add chain inet filter input { type filter hook input priority 0; policy drop; }\n"
                "add rule inet filter input ct state established,related accept\n"
                "add rule inet filter input tcp dport 4501 accept\n");
  CHILD_CHECK(zt::Shell("nft -f '" + zt::Root() + "/rules.nft'") == 0);
  const std::string tls = zt::Root() + "/tls";
  CHILD_CHECK(zt::Shell("mkdir -p '" + tls + "' && cd '" + tls +
                        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                        " -days 2 -subj /CN=localhost 2>/dev/null") == 0);
  const std::string www = zt::Root() + "/www/";
  zt::Shell("mkdir -p '" + www + "' '" + zt::Root() + "/sdoc'");
  ProfileSetFileName((zt::Root() + "/services.zbp").c_str());
  ProfileSetString("firewall", "chain", "inet filter input");
  ProfileSetPath("http", "certfile", (tls + "/cert.pem").c_str());
  ProfileSetPath("http", "keyfile", (tls + "/key.pem").c_str());
  ProfileSetYesNo("http", "online", 1);
  httptest::Host(0, www, "", 8080);
  ProfileSetYesNo("smtpd", "online", 1);
  ProfileSetInt("smtpd", "port", 2525);
  ProfileSetInt("smtpd", "sslport", 4650);
  ProfileSetInt("dmtp", "port", 4500);
  ProfileSetInt("dmtp", "sslport", 4501);
  ProfileSetYesNo("dmtp", "usessl", 1);
  ProfileSetYesNo("ssdp", "disable", 0);
  ProfileSetPath("ssdp", "docroot", (zt::Root() + "/sdoc").c_str());

  CHILD_CHECK(HttpInterfaceStart() == 1);
  CHILD_CHECK(SmtpdStart() == 1);
  CHILD_CHECK(DmtpStart() == 1);
  CHILD_CHECK(SsdpStart(SSDP_ROLE_SERVER, nullptr) == 1);
  const int description = SsdpWebPort();
  CHILD_CHECK(description > 0);
  std::string chain = Chain();
  struct Want {
    const char* protocol;
    int port;
  } const wants[] = {{"tcp", 8080}, {"tcp", 2525}, {"tcp", 4650}, {"tcp", 4500}, {"tcp", description}, {"udp", 1900}};
  for (const Want& w : wants) {
    if (chain.find(Exception(w.protocol, w.port)) == std::string::npos) {
      fprintf(stderr, "no exception for %s port %d:\n%s", w.protocol, w.port, chain.c_str());
      return 1;
    }
  }
  // the operator's rule admits the DMTP TLS port already: none of ours
  CHILD_CHECK(httptest::Occurrences(chain, "dport 4501") == 1);
  CHILD_CHECK(nettest::WaitForLog("created temporary firewall exception for UDP port 1900", 100));

  SsdpStop();
  DmtpStop();
  SmtpdStop();
  HttpInterfaceStop();
  chain = Chain();
  if (chain.find("ZUVABOX Server") != std::string::npos || httptest::Occurrences(chain, "dport 4501") != 1) {
    fprintf(stderr, "left after the stop:\n%s", chain.c_str());
    return 1;
  }
  CHILD_CHECK(nettest::WaitForLog("removed temporary firewall exception for port 2525", 100));
  return 0;
}

TEST(FirewallExceptions, EveryListeningServiceOpensAndClosesItsPorts) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=services");
  zt::RunResult r = zt::Run(cmd, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
