// Tests of the firewall exceptions against the kernel's nftables in a
// network namespace of the test's own, on a chain "inet filter input" that
// drops what it does not accept, as a guarded machine would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/profile.h"
#include "platform/firewall/firewall.h"
#include "testsupport/testsupport.h"

namespace {

const char* kGuardedChain =
    "add table inet filter\n"
    "add chain inet filter input { type filter hook input priority 0; policy drop; }\n"
    "add rule inet filter input ct state established,related accept\n";

std::string Chain() {
  std::string out;
  zt::Shell("nft -a list chain inet filter input", &out);
  return out;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

bool Nft(const std::string& commands) {
  zt::WriteFile(zt::Root() + "/rules.nft", commands);
  return zt::Shell("nft -f " + zt::Root() + "/rules.nft") == 0;
}

// Whether a TCP connection to 127.0.0.1:port is set up. A dropped SYN gets
// no answer: 300 ms without one count as refused.
bool Reachable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  const bool up = poll(&p, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  close(fd);
  return up;
}

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return -1;
  return fd;
}

void UseChain(const char* chain) {
  ProfileSetFileName((zt::Root() + "/firewall.zbp").c_str());
  ProfileSetString("firewall", "chain", chain);
}

// Without a chain nothing is touched: every call but the query succeeds.
ZT_CHILD(off) {
  CHILD_CHECK(Nft(kGuardedChain));
  const std::string before = Chain();
  UseChain("");
  int open = -1;
  CHILD_CHECK(FirewallIsPortOpen(6, 8080, &open) == 0);
  CHILD_CHECK(FirewallOpenPort(6, 8080, "web") == 1 && FirewallClosePort(6, 8080) == 1);
  CHILD_CHECK(FirewallAddRule(nullptr, "x", 6, "80") == 1 && FirewallFindRules(nullptr, "x", 0, nullptr, 1) == 0);
  CHILD_CHECK(FirewallEnsureRules("/opt/zuva", "ZUVABOX Server") == 0);
  CHILD_CHECK(Chain() == before);
  return 0;
}

ZT_CHILD(ports) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0 && Nft(kGuardedChain));
  UseChain("inet filter input");
  const int listener = Listen(8080);
  CHILD_CHECK(listener >= 0);
  int open = -1;
  CHILD_CHECK(FirewallIsPortOpen(6, 8080, &open) == 1 && open == 0);
  CHILD_CHECK(!Reachable(8080));

  // Opened once however often asked, for TCP only.
  CHILD_CHECK(FirewallOpenPort(6, 8080, "web") == 1 && FirewallOpenPort(6, 8080, "web") == 1);
  CHILD_CHECK(Occurrences(Chain(), "tcp dport 8080 accept comment \"ZUVABOX Server\"") == 1);
  CHILD_CHECK(FirewallIsPortOpen(6, 8080, &open) == 1 && open == 1);
  CHILD_CHECK(FirewallIsPortOpen(17, 8080, &open) == 1 && open == 0);
  CHILD_CHECK(Reachable(8080));

  CHILD_CHECK(FirewallClosePort(6, 8080) == 1);
  CHILD_CHECK(Chain().find("8080") == std::string::npos);
  CHILD_CHECK(FirewallIsPortOpen(6, 8080, &open) == 1 && open == 0);
  CHILD_CHECK(!Reachable(8080));
  close(listener);

  // An operator's rules count, in sets and ranges too; they are neither
  // doubled nor removed.
  CHILD_CHECK(Nft("add rule inet filter input tcp dport 9090 accept\n"
                  "add rule inet filter input tcp dport { 443, 8000-8100 } accept\n"));
  const std::string before = Chain();
  for (int port : {9090, 443, 8000, 8050, 8100}) {
    CHILD_CHECK(FirewallIsPortOpen(6, port, &open) == 1 && open == 1);
    CHILD_CHECK(FirewallOpenPort(6, port, "web") == 1 && FirewallClosePort(6, port) == 1);
  }
  CHILD_CHECK(FirewallIsPortOpen(6, 8101, &open) == 1 && open == 0);
  CHILD_CHECK(Chain() == before);

  // A UDP exception beside them.
  CHILD_CHECK(FirewallOpenPort(17, 5060, "sip") == 1);
  CHILD_CHECK(Occurrences(Chain(), "udp dport 5060 accept comment \"ZUVABOX Server\"") == 1);
  CHILD_CHECK(FirewallClosePort(17, 5060) == 1 && Chain() == before);
  return 0;
}

ZT_CHILD(named) {
  CHILD_CHECK(Nft(kGuardedChain));
  UseChain("inet filter input");
  for (int i = 0; i < 3; i++) CHILD_CHECK(FirewallAddRule(nullptr, "fax relay", 6, "9100") == 1);
  CHILD_CHECK(FirewallAddRule(nullptr, "fax relay", 17, "9100,9200-9210") == 1);
  CHILD_CHECK(FirewallAddRule(nullptr, "other", 6, "9100") == 1);
  CHILD_CHECK(FirewallFindRules(nullptr, "fax relay", 0, nullptr, 0) == 4);
  CHILD_CHECK(FirewallFindRules(nullptr, "fax relay", 17, "9100, 9200-9210", 0) == 1);
  CHILD_CHECK(FirewallFindRules(nullptr, "fax relay", 6, nullptr, 1) == 3);
  CHILD_CHECK(FirewallFindRules(nullptr, "fax relay", 6, nullptr, 0) == 0);
  const std::string chain = Chain();
  CHILD_CHECK(Occurrences(chain, "comment \"other\"") == 1 && Occurrences(chain, "comment \"fax relay\"") == 1);

  // Program rules have no inbound counterpart and count as present.
  CHILD_CHECK(FirewallEnsureRules("/opt/zuva/bin/zuva", "ZUVABOX Server") == 0);
  CHILD_CHECK(FirewallAddRule("/opt/zuva/bin/zuva", "ZUVABOX Server", 6, nullptr) == 1);
  CHILD_CHECK(Chain() == chain);

  // Names, ports and the chain key go into nft commands: what could end a
  // quote or a command is refused and changes nothing.
  const char* badNames[] = {"x\"; flush ruleset; \"", "a\\b", "line\nbreak", ""};
  for (const char* name : badNames) CHILD_CHECK(FirewallAddRule(nullptr, name, 6, "9300") == 0);
  const char* badPorts[] = {"9300; flush ruleset", "9300 }", "-", "80,,81"};
  for (const char* ports : badPorts) CHILD_CHECK(FirewallAddRule(nullptr, "ok", 6, ports) == 0);
  UseChain("inet filter input; flush ruleset");
  CHILD_CHECK(FirewallOpenPort(6, 9300, "web") == 0 && FirewallClosePort(6, 9300) == 0);
  CHILD_CHECK(Chain() == chain);
  return 0;
}

class Firewall : public ::testing::TestWithParam<const char*> {};

TEST_P(Firewall, InOwnNamespace) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back(std::string("--zt-child=") + GetParam());
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Chains, Firewall, ::testing::Values("off", "ports", "named"));

}  // namespace
