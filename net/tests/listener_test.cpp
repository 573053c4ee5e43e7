// The accept loop shared by the TCP services: caps in total and per peer
// address, refusals off the accept thread, foreign peers, stop.
#include "net/listener.h"

#include "testsupport/testsupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <map>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A blocking client socket from the given loopback address.
int Connect(uint16_t port, const char* from = "127.0.0.1") { return zt::Connect(from, port); }

// What the peer reads within ms, "<closed>" at the end; returns early once
// the text holds as many bytes as the caller expects.
std::string ReadSome(int s, int ms, size_t enough = 6) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return got;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return got;
    char buf[256];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return got + "<closed>";
    got.append(buf, static_cast<size_t>(n));
    if (got.size() >= enough) return got;
  }
}

// A service whose connections say hello and then wait until released.
struct Service {
  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  bool refusalsGo = false;
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::vector<std::string> logs;
  std::thread::id refuseThread;

  NetListenerConfig Config(int total, int perPeer) {
    NetListenerConfig c;
    c.name = "test";
    c.maxConnections = total;
    c.maxPerPeer = perPeer;
    c.serve = [this](int s, const NetAddress&) {
      served.fetch_add(1);
      send(s, "hello\n", 6, MSG_NOSIGNAL);
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [&] { return release; });
    };
    c.refuse = [this](int s, const NetAddress&) {
      refused.fetch_add(1);
      // a refusal that takes its time must not hold up the accept thread
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [&] { return refusalsGo; });
      hold.unlock();
      send(s, "busy\n", 5, MSG_NOSIGNAL);
    };
    c.log = [this](const char* line) {
      std::lock_guard<std::mutex> hold(lock);
      logs.emplace_back(line);
    };
    return c;
  }
  void LetRefusalsGo() {
    std::lock_guard<std::mutex> hold(lock);
    refusalsGo = true;
    wake.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
    wake.notify_all();
  }
};

struct Started {
  NetListener listener;
  uint16_t port = 0;
};

Started Start(NetListenerConfig config) {
  Started s;
  const int sock = NetListenTcp(1, 0);
  EXPECT_GE(sock, 0);
  NetGetLocalAddress(sock, nullptr, &s.port);
  s.listener = NetListenerStart(sock, std::move(config));
  EXPECT_TRUE(s.listener);
  return s;
}

TEST(Listener, CapsPerPeerAndInTotalWhileOthersAreServed) {
  ASSERT_TRUE(NetInit());
  Service svc;
  Started l = Start(svc.Config(5, 3));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect(l.port, "127.0.0.1"));
    EXPECT_EQ(ReadSome(held.back(), 2000), "hello\n");
  }
  // the fourth from the same address goes to the refusal thread, which
  // hangs in it; a second address is served meanwhile
  const int over = Connect(l.port, "127.0.0.1");
  const int other = Connect(l.port, "127.0.0.2");
  EXPECT_EQ(ReadSome(other, 5000), "hello\n");
  // the refusal thread takes the fourth up in its own time
  for (int i = 0; i < 250 && svc.refused.load() == 0; ++i) usleep(20000);
  EXPECT_EQ(svc.refused.load(), 1);
  svc.LetRefusalsGo();
  EXPECT_EQ(ReadSome(over, 5000, 100), "busy\n<closed>");
  held.push_back(other);
  held.push_back(Connect(l.port, "127.0.0.3"));
  EXPECT_EQ(ReadSome(held.back(), 2000), "hello\n");
  // five are served: the total cap refuses a sixth address too
  const int full = Connect(l.port, "127.0.0.4");
  EXPECT_EQ(ReadSome(full, 5000, 100), "busy\n<closed>");
  EXPECT_EQ(NetListenerConnections(l.listener), 5);
  EXPECT_EQ(svc.served.load(), 5);
  EXPECT_EQ(svc.refused.load(), 2);
  {
    std::lock_guard<std::mutex> hold(svc.lock);
    std::string all;
    for (auto& s : svc.logs) all += s + "\n";
    EXPECT_NE(all.find("too many connections from one address"), std::string::npos) << all;
    EXPECT_NE(all.find("limit 5"), std::string::npos) << all;
  }
  // a closed connection frees its place
  svc.Release();
  for (int s : held) close(s);
  for (int i = 0; i < 100 && NetListenerConnections(l.listener) > 0; ++i) usleep(20000);
  EXPECT_EQ(NetListenerConnections(l.listener), 0);
  const int again = Connect(l.port, "127.0.0.1");
  EXPECT_EQ(ReadSome(again, 5000, 100), "hello\n<closed>");
  close(again);
  close(over);
  close(full);
  NetListenerStop(l.listener);
}

TEST(Listener, RefusalsBeyondTheQueueAreClosedAtOnce) {
  Service svc;
  NetListenerConfig c = svc.Config(1, 0);
  Started l = Start(std::move(c));
  const int first = Connect(l.port);
  EXPECT_EQ(ReadSome(first, 2000), "hello\n");
  // the refusal thread hangs in its first refusal: the queue fills, and
  // what comes after it is closed without an answer, quickly
  std::vector<int> rest;
  for (int i = 0; i < 80; ++i) rest.push_back(Connect(l.port));
  EXPECT_EQ(ReadSome(rest.back(), 5000), "<closed>");
  // the refusal thread may take up its first connection only now; it stays
  // the only one refused with an answer
  for (int i = 0; i < 250 && svc.refused.load() == 0; ++i) usleep(20000);
  EXPECT_EQ(svc.refused.load(), 1);
  svc.LetRefusalsGo();
  svc.Release();
  for (int s : rest) close(s);
  close(first);
  NetListenerStop(l.listener);
}

// In a network namespace of its own, with a public address on its loopback:
// a peer from there is closed unread unless the service admits foreign
// peers; the question is asked at each accept, local peers never ask it.
ZT_CHILD(listenerforeign) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.7/32 dev lo") == 0);
  CHILD_CHECK(NetInit());
  Service svc;
  NetListenerConfig c = svc.Config(0, 0);
  std::atomic<int> asked{0};
  std::atomic<bool> admit{false};
  c.admitsForeign = [&] {
    asked.fetch_add(1);
    return admit.load();
  };
  Started l = Start(std::move(c));
  const int local = Connect(l.port, "127.0.0.1");
  CHILD_CHECK(ReadSome(local, 5000) == "hello\n");
  CHILD_CHECK(asked.load() == 0);
  const int foreign = Connect(l.port, "203.0.113.7");
  CHILD_CHECK(ReadSome(foreign, 5000) == "<closed>");
  CHILD_CHECK(asked.load() == 1);
  admit.store(true);
  const int welcome = Connect(l.port, "203.0.113.7");
  CHILD_CHECK(ReadSome(welcome, 5000) == "hello\n");
  svc.Release();
  close(local);
  close(foreign);
  close(welcome);
  NetListenerStop(l.listener);
  CHILD_CHECK(Connect(l.port) < 0);  // the port is closed
  bool logged = false;
  for (auto& line : svc.logs) logged = logged || line.find("foreign peer closed 203.0.113.7") != std::string::npos;
  CHILD_CHECK(logged);
  return 0;
}

// A connection thread that is done serves the next connection of its
// listener; the stop ends it at once rather than after its wait.
TEST(Listener, AFinishedThreadServesTheNextConnectionUntilTheStop) {
  std::mutex lock;
  std::vector<pid_t> tids;
  NetListenerConfig c;
  c.name = "test";
  c.serve = [&](int s, const NetAddress&) {
    {
      std::lock_guard<std::mutex> hold(lock);
      tids.push_back(gettid());
    }
    send(s, "hello\n", 6, MSG_NOSIGNAL);
  };
  Started l = Start(std::move(c));
  for (int i = 0; i < 3; ++i) {
    const int s = Connect(l.port);
    ASSERT_GE(s, 0);
    EXPECT_EQ(ReadSome(s, 5000, 7), "hello\n<closed>");
    close(s);
    for (int wait = 0; wait < 500 && NetListenerConnections(l.listener) > 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(tids.size(), 3u);
  EXPECT_EQ(tids[1], tids[0]);
  EXPECT_EQ(tids[2], tids[0]);
  const std::string task = "/proc/self/task/" + std::to_string(tids[0]);
  EXPECT_EQ(access(task.c_str(), F_OK), 0);
  const auto stopped = std::chrono::steady_clock::now();
  NetListenerStop(l.listener);
  while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(access(task.c_str(), F_OK), 0);
  // its wait is 5 s; a thread that missed the stop would still be there
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(4));
}

TEST(Listener, ForeignPeersAreClosedUnlessAdmitted) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=listenerforeign");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// A peer that reconnects as soon as it sees the close, at a cap of one per
// address: its place is free by then, so it is never refused.
TEST(Listener, AReconnectOnTheCloseIsNeverRefused) {
  std::atomic<int> refused{0};
  NetListenerConfig c;
  c.name = "test";
  c.maxPerPeer = 1;
  c.serve = [](int s, const NetAddress&) { send(s, "hello\n", 6, MSG_NOSIGNAL); };
  c.refuse = [&](int s, const NetAddress&) {
    refused.fetch_add(1);
    send(s, "busy\n", 5, MSG_NOSIGNAL);
  };
  Started l = Start(std::move(c));
  int bad = 0;
  for (int round = 0; round < 2000; ++round) {
    const int s = Connect(l.port);
    ASSERT_GE(s, 0) << round;
    if (ReadSome(s, 5000, 7) != "hello\n<closed>") ++bad;
    close(s);
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(refused.load(), 0);
  NetListenerStop(l.listener);
}

// Two listeners of one share: their caps hold for both together.
TEST(Listener, ASharedCountCapsTheListenersTogether) {
  struct Row {
    const char* name;
    int total, perPeer;
    const char* second;  // the address of the connection to the other port
  } const rows[] = {{"in total", 2, 0, "127.0.0.2"}, {"per address", 0, 2, "127.0.0.1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Service svc;
    NetListenerShare share = NetListenerNewShare();
    NetListenerConfig a = svc.Config(row.total, row.perPeer);
    a.share = share;
    NetListenerConfig b = svc.Config(row.total, row.perPeer);
    b.share = share;
    svc.LetRefusalsGo();
    Started one = Start(std::move(a));
    Started two = Start(std::move(b));
    const int first = Connect(one.port);
    EXPECT_EQ(ReadSome(first, 5000), "hello\n");
    const int second = Connect(two.port, row.second);
    EXPECT_EQ(ReadSome(second, 5000), "hello\n");
    // the third, on either port, is over the cap both listeners share
    const int third = Connect(two.port);
    EXPECT_EQ(ReadSome(third, 5000, 100), "busy\n<closed>");
    const int fourth = Connect(one.port);
    EXPECT_EQ(ReadSome(fourth, 5000, 100), "busy\n<closed>");
    EXPECT_EQ(NetListenerConnections(one.listener) + NetListenerConnections(two.listener), 2);
    svc.Release();
    for (int s : {first, second, third, fourth}) close(s);
    NetListenerStop(one.listener);
    NetListenerStop(two.listener);
  }
}

// The stop ends the connections being served: a service that waits for the
// peer's next request sees the end of its socket, and the stop waits for it.
TEST(Listener, TheStopEndsTheConnectionsAndWaitsForThem) {
  std::atomic<int> ended{0};
  NetListenerConfig c;
  c.name = "test";
  c.serve = [&](int s, const NetAddress&) {
    send(s, "hello\n", 6, MSG_NOSIGNAL);
    char buf[64];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      poll(&p, 1, 60000);  // a kept-alive connection waits long for its next request
      if (recv(s, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
    usleep(200 * 1000);  // the end of a request takes a moment
    ended.fetch_add(1);
  };
  Started l = Start(std::move(c));
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect(l.port));
    EXPECT_EQ(ReadSome(held.back(), 5000), "hello\n");
  }
  const auto stopped = std::chrono::steady_clock::now();
  NetListenerStop(l.listener);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(kNetListenerStopMs / 1000));
  // every thread had ended its request when the stop returned
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(NetListenerConnections(l.listener), 0);
  for (int s : held) {
    EXPECT_EQ(ReadSome(s, 5000), "<closed>");
    close(s);
  }
}

// A client socket from `from` to `to` over IPv6.
int Connect6(const char* from, uint16_t port, const char* to) {
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, from, &a.sin6_addr);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(port);
  inet_pton(AF_INET6, to, &b.sin6_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// In a network namespace of its own: forty addresses of one /64 share the
// cap of one address; another /64 has its own.
ZT_CHILD(listenerv6prefix) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  for (int i = 1; i <= 41; ++i) {
    const std::string net = i <= 40 ? "2001:db8:1:2::" : "2001:db8:1:3::";
    CHILD_CHECK(zt::Shell("ip -6 addr add " + net + std::to_string(i) + "/128 dev lo nodad") == 0);
  }
  CHILD_CHECK(NetInit());
  Service svc;
  svc.LetRefusalsGo();
  const int sock = NetListenTcp(2, 0);
  CHILD_CHECK(sock >= 0);
  uint16_t port = 0;
  NetGetLocalAddress(sock, nullptr, &port);
  NetListener l = NetListenerStart(sock, svc.Config(0, 3));
  CHILD_CHECK(l);
  std::vector<int> held;
  int served = 0, refused = 0;
  for (int i = 1; i <= 40; ++i) {
    const std::string from = "2001:db8:1:2::" + std::to_string(i);
    held.push_back(Connect6(from.c_str(), port, "2001:db8:1:2::1"));
    CHILD_CHECK(held.back() >= 0);
    const std::string got = ReadSome(held.back(), 5000);
    if (got == "hello\n") ++served;
    if (got == "busy\n<closed>") ++refused;
  }
  if (served != 3 || refused != 37) fprintf(stderr, "served %d, refused %d\n", served, refused);
  CHILD_CHECK(served == 3 && refused == 37);
  held.push_back(Connect6("2001:db8:1:3::41", port, "2001:db8:1:2::1"));
  CHILD_CHECK(ReadSome(held.back(), 5000) == "hello\n");
  svc.Release();
  for (int s : held) close(s);
  NetListenerStop(l);
  return 0;
}

TEST(Listener, IPv6PeersAreCountedPerSlash64) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=listenerv6prefix");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// The threads of this process, each with its stat file held open: with
// every descriptor taken, nothing more can be opened to read them.
std::map<std::string, int> OpenThreadStats() {
  std::map<std::string, int> stats;
  DIR* d = opendir("/proc/self/task");
  if (!d) return stats;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = open((std::string("/proc/self/task/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) stats[e->d_name] = fd;
  }
  closedir(d);
  return stats;
}

// CPU time of each of those threads, in clock ticks.
std::map<std::string, long> ThreadTicks(const std::map<std::string, int>& stats) {
  std::map<std::string, long> ticks;
  for (const auto& [tid, fd] : stats) {
    char buf[1024];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<size_t>(n));
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    // after the name: state is field 3, utime 14 and stime 15
    std::vector<std::string> f;
    size_t at = end + 2;
    while (at < stat.size()) {
      const size_t sp = stat.find(' ', at);
      f.push_back(stat.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (f.size() > 12) ticks[tid] = atol(f[11].c_str()) + atol(f[12].c_str());
  }
  return ticks;
}

// With every descriptor taken, connections wait in the backlog and accept
// fails at once: the accept thread pauses between tries instead of spinning.
ZT_CHILD(listenerstarved) {
  CHILD_CHECK(NetInit());
  std::vector<std::string> logs;
  std::mutex lock;
  NetListenerConfig c;
  c.name = "test";
  c.serve = [](int s, const NetAddress&) { send(s, "hello\n", 6, MSG_NOSIGNAL); };
  c.log = [&](const char* line) {
    std::lock_guard<std::mutex> hold(lock);
    logs.emplace_back(line);
  };
  Started l = Start(std::move(c));
  CHILD_CHECK(l.listener);
  const std::map<std::string, int> stats = OpenThreadStats();
  CHILD_CHECK(stats.size() >= 2);
  rlimit small{64, 64};
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &small) == 0);
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int s : clients) CHILD_CHECK(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
  usleep(300 * 1000);  // the accept thread meets the first failures
  const auto before = ThreadTicks(stats);
  usleep(2000 * 1000);
  const auto after = ThreadTicks(stats);
  long busiest = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    if (it != before.end()) busiest = std::max(busiest, t - it->second);
  }
  const double share = static_cast<double>(busiest) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 2.0;
  if (share >= 0.05) fprintf(stderr, "busiest thread: %.1f %% of a core\n", share * 100);
  CHILD_CHECK(share < 0.05);
  // descriptors again: the waiting clients are served
  for (int fd : filler) close(fd);
  for (int s : clients) CHILD_CHECK(ReadSome(s, 5000, 7) == "hello\n<closed>");
  NetListenerStop(l.listener);
  int starved = 0;
  for (const std::string& line : logs) starved += line.find("can't accept connections") != std::string::npos;
  CHILD_CHECK(starved == 1);
  return 0;
}

TEST(Listener, NoSpinWhileDescriptorsAreExhausted) {
  zt::RunResult r = zt::RunChild("listenerstarved", {}, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
