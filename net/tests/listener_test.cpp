// The accept loop shared by the TCP services: caps in total and per peer
// address, refusals off the accept thread, foreign peers, stop.
#include "net/listener.h"

#include "testsupport/testsupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
