// Tests of the local address table and its watcher, in a network namespace
// of the test's own where adding and removing addresses touches nobody, and
// of the names of addresses, with a system hosts file of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

using namespace nettest;

namespace {


bool Ip(const std::string& args) {
  std::string out;
  int rc = zt::Shell("ip " + args + " 2>&1", &out);
  if (rc != 0) fprintf(stderr, "ip %s: %s\n", args.c_str(), out.c_str());
  return rc == 0;
}

NetAddress V4(const char* text) {
  NetAddress a{};
  a.family = 1;
  inet_pton(AF_INET, text, a.address);
  return a;
}

// Runs inside a network namespace of its own: only the loopback interface
// exists.
ZT_CHILD(watch) {
  CHILD_CHECK(Ip("link set lo up"));
  CHILD_CHECK(NetInit() == 1);
  // Loopback addresses are nobody's to reach us by: the table starts empty.
  NetAddress table[NET_MAX_LOCAL_ADDRESSES];
  CHILD_CHECK(NetGetLocalAddresses(table, NET_MAX_LOCAL_ADDRESSES) == 0);
  NetAddress own = V4("10.9.8.7");
  NetAddress loop = V4("127.0.0.1");
  CHILD_CHECK(NetIsOwnAddress(&own) == 0);

  CHILD_CHECK(Ip("addr add 10.9.8.7/24 dev lo"));
  CHILD_CHECK(WaitForLog("host address: 10.9.8.7", 5000));
  CHILD_CHECK(NetIsOwnAddress(&own) == 1);
  CHILD_CHECK(NetIsOwnAddress(&loop) == 0);
  CHILD_CHECK(NetGetLocalAddresses(table, NET_MAX_LOCAL_ADDRESSES) == 1);
  CHILD_CHECK(memcmp(table[0].address + 4, "\xff\xff\xff\x00", 4) == 0);

  CHILD_CHECK(Ip("addr add fd00::7/64 dev lo"));
  CHILD_CHECK(WaitForLog("host addresses: 10.9.8.7, [fd00::7]", 5000));
  CHILD_CHECK(NetGetLocalAddresses(table, 1) == 1);  // the capacity holds

  CHILD_CHECK(Ip("addr del 10.9.8.7/24 dev lo"));
  CHILD_CHECK(Ip("addr del fd00::7/64 dev lo"));
  CHILD_CHECK(WaitForLog("host address: <none>", 5000));
  CHILD_CHECK(NetIsOwnAddress(&own) == 0);

  // The watcher can be stopped; a stopped watcher logs no more changes.
  NetAddressWatchStop();
  int before = CountInLog("host address");
  CHILD_CHECK(Ip("addr add 10.9.8.8/24 dev lo"));
  usleep(300000);
  CHILD_CHECK(CountInLog("host address") == before);
  return 0;
}

// Runs inside mount and network namespaces of its own, with a system hosts
// file of its own bound
// over /etc/hosts, so the system resolver knows the names asked for here.
ZT_CHILD(names) {
  std::string hosts = zt::Root() + "/etc-hosts";
  zt::WriteFile(hosts, "127.0.0.1 LOCALHOST\n10.1.1.1 relay.example.test\n");
  std::string out;
  if (zt::Shell("mount --bind '" + hosts + "' /etc/hosts 2>&1", &out) != 0) {
    fprintf(stderr, "mount: %s\n", out.c_str());
    return 1;
  }
  char name[64] = "junk";
  // Named LOCALHOST in capitals: still no name of its own.
  CHILD_CHECK(Net4ReverseLookup(name, sizeof name, htonl(INADDR_LOOPBACK)) == 0);
  CHILD_CHECK(name[0] == 0);
  CHILD_CHECK(Net4ReverseLookup(name, sizeof name, inet_addr("10.1.1.1")) == 1);
  CHILD_CHECK(strcmp(name, "relay.example.test") == 0);
  NetAddress relay = V4("10.1.1.1");
  CHILD_CHECK(NetGetNameInfo(name, sizeof name, &relay) == 1);
  CHILD_CHECK(strcmp(name, "relay") == 0);
  CHILD_CHECK(Net4Resolve("relay.example.test") == inet_addr("10.1.1.1"));
  return 0;
}

// This program's child in new namespaces (as root, or as root of a user
// namespace of its own); empty when the machine allows neither.
std::vector<std::string> InNamespaces(const std::vector<std::string>& options, const char* child) {
  std::vector<std::string> cmd = zt::UnshareCommand(options);
  if (cmd.empty()) return cmd;
  cmd.push_back(zt::SelfPath());
  cmd.push_back(std::string("--zt-child=") + child);
  return cmd;
}

TEST(AddressWatch, LogsChangesInItsOwnNetworkNamespace) {
  std::vector<std::string> cmd = InNamespaces({"--net"}, "watch");
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  zt::RunResult r = zt::Run(cmd, 30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_GE(CountInLog("host address: 10.9.8.7"), 1);
}

TEST(AddressNames, SystemNamesOfAddresses) {
  std::vector<std::string> cmd = InNamespaces({"--mount", "--net"}, "names");
  if (cmd.empty()) GTEST_SKIP() << "a mount namespace needs root or unprivileged user namespaces";
  zt::RunResult r = zt::Run(cmd, 30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
