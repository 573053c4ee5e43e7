// Tests of the server's own hosts file: lookups, reloads on a new
// modification time, the fallback to the system resolver, and the field
// splitter that the mail code shares.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "net/hosts.h"
#include "net/socket.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

using namespace nettest;

namespace {

std::string HostsPath() {
  char folder[ZUVA_MAX_PATH];
  EXPECT_EQ(SysAppDataFolder(folder, sizeof folder, 0), 1);
  return std::string(folder) + "hosts";
}

// Writes the file and sets its modification time explicitly: reloads
// compare whole seconds, so two writes within one second must differ here.
void WriteHosts(const std::string& text, time_t mtime) {
  std::string path = HostsPath();
  zt::WriteFile(path + ".new", text);
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string Lookup(int family, const char* name) {
  NetAddress a;
  if (!HostsLookup(&a, family, name)) return "-";
  char text[64];
  return NetAddressToText(text, sizeof text, &a);
}

// Which of the two listeners the connection reached: 1 IPv4, 2 IPv6.
int Reached(int v4, int v6, int client) {
  if (client < 0) return 0;
  pollfd p[2] = {{v4, POLLIN, 0}, {v6, POLLIN, 0}};
  int which = 0;
  if (poll(p, 2, 5000) > 0) {
    int listener = p[0].revents ? v4 : v6;
    which = p[0].revents ? 1 : 2;
    int s = NetAccept(listener, nullptr, nullptr);
    if (s >= 0) close(s);
  }
  close(client);
  return which;
}

TEST(Hosts, NamesReachListenersAndFollowTheFile) {
  const time_t t0 = 1700000000;
  WriteHosts("127.0.0.1 relay.test\n::1 relay.test\n192.0.2.7 localhost\n", t0);
  int v4 = NetListenTcp(1, 0);
  uint16_t port = 0;
  ASSERT_EQ(NetGetLocalAddress(v4, nullptr, &port), 1);
  int v6 = NetListenTcp(2, port);
  ASSERT_GE(v6, 0);

  NetAddress a;
  char text[64];
  ASSERT_EQ(NetResolve(&a, 2, "relay.test"), 1);
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &a), "[::1]");
  ASSERT_EQ(NetResolve(&a, 0, "relay.test"), 1);
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &a), "127.0.0.1");
  EXPECT_EQ(Reached(v4, v6, NetConnectHost("relay.test", port)), 1);
  // The file wins over the system's resolver.
  ASSERT_EQ(NetResolve(&a, 1, "localhost"), 1);
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &a), "192.0.2.7");

  // A new modification time brings the new contents in.
  WriteHosts("::1 relay.test\n127.0.0.1 relay.test\n", t0 + 10);
  EXPECT_EQ(Reached(v4, v6, NetConnectHost("relay.test", port)), 2);
  ASSERT_EQ(NetResolve(&a, 1, "localhost"), 1);
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &a), "127.0.0.1");

  // Without the file the system resolver answers, at once.
  WriteHosts("192.0.2.7 localhost\n", t0 + 20);
  ASSERT_EQ(NetResolve(&a, 1, "localhost"), 1);
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &a), "192.0.2.7");
  ASSERT_EQ(unlink(HostsPath().c_str()), 0);
  EXPECT_FALSE(HostsLocateFile());
  EXPECT_EQ(NetResolve(&a, 0, "relay.test"), 0);
  EXPECT_EQ(NetConnectHost("relay.test", port), -1);
  ASSERT_EQ(NetResolve(&a, 1, "localhost"), 1);
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &a), "127.0.0.1");

  // And when it comes back it is read again, whatever its time.
  WriteHosts("::1 relay.test\n", t0 + 20);
  EXPECT_TRUE(HostsLocateFile());
  EXPECT_EQ(Reached(v4, v6, NetConnectHost("relay.test", port)), 2);
  close(v4);
  close(v6);
}

// "10.7.7.7 long0 long1 ... long199", far beyond 511 characters.
std::string LongLine() {
  std::string line = "10.7.7.7";
  for (int i = 0; i < 200; ++i) line += " long" + std::to_string(i);
  return line + "\n";
}

TEST(Hosts, LookupRules) {
  const time_t t0 = 1600000000;
  WriteHosts(
      "10.1.2.3 box BOX 'quoted name' #tail\n"
      "fd00::5 dual\n"
      "10.0.0.5\tdual\r\n"
      "notanaddress lost\n"
      "10.0.0.9\n"
      "\n"
      "   192.0.2.1    spaced   \n" +
          LongLine(),
      t0);
  struct Case {
    int family;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {0, "box", "10.1.2.3"},
      {0, "BOX", "10.1.2.3"},
      {0, "Box", "-"},
      {0, "'quoted name'", "10.1.2.3"},
      {0, "quoted", "-"},
      {0, "#tail", "10.1.2.3"},
      {2, "box", "-"},
      {1, "dual", "10.0.0.5"},
      {2, "dual", "[fd00::5]"},
      {0, "dual", "[fd00::5]"},
      {3, "dual", "[fd00::5]"},
      {0, "lost", "-"},
      {0, "10.0.0.9", "-"},
      {0, "spaced", "192.0.2.1"},
      // A line of any length belongs to its address, the names behind the
      // 511th character included.
      {0, "long0", "10.7.7.7"},
      {0, "long199", "10.7.7.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lookup(c.family, c.name), c.want) << c.family << " " << c.name;
  }
  // New contents under the same time are not read; a new time reads them.
  WriteHosts("10.9.9.9 box\n", t0);
  EXPECT_EQ(Lookup(0, "box"), "10.1.2.3");
  WriteHosts("10.9.9.9 box\n", t0 + 1);
  EXPECT_EQ(Lookup(0, "box"), "10.9.9.9");
  EXPECT_EQ(Lookup(0, "BOX"), "-");
  EXPECT_TRUE(HostsLoad());
}

// Lookups from several threads while the file keeps changing: every answer
// is one of the file's versions, and no lookup meets a table half rebuilt.
TEST(Hosts, LookupsWhileTheFileChanges) {
  const time_t t0 = 1500000000;
  std::string names;
  for (int i = 0; i < 50; ++i) names += " n" + std::to_string(i);
  WriteHosts("10.0.0.1" + names + "\n", t0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, hits{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        std::string got = Lookup(1, ("n" + std::to_string((t * 37 + hits) % 50)).c_str());
        if (got != "10.0.0.1" && got != "10.0.0.2") ++bad;
        ++hits;
      }
    });
  }
  for (int i = 1; i <= 40; ++i) {
    WriteHosts((i % 2 ? "10.0.0.2" : "10.0.0.1") + names + "\n", t0 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 40);
}

TEST(Hosts, Split) {
  struct Case {
    const char* line;
    const char* delimiters;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a  b\tc\r\n", " \t\r\n", {"a", "b", "c"}},
      {"", " ", {""}},
      {"   ", " ", {""}},
      {"x 'a b' y", " ", {"x", "'a b'", "y"}},
      {"<a b>c d", " ", {"<a b>c", "d"}},
      {"\"a 'b\" c", " ", {"\"a 'b\"", "c"}},
      {"<a <b> c>", " ", {"<a <b>", "c>"}},
      {"'open to the end", " ", {"'open to the end"}},
      {"text/plain; charset=\"a;b\" ;x", ";", {"text/plain", "charset=\"a;b\"", "x"}},
      {" a ; b ", ";", {"a", "b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields = {"stale"};
    HostsSplit(fields, c.line, c.delimiters);
    EXPECT_EQ(fields, c.want) << c.line;
  }
}

}  // namespace
