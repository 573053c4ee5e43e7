// listener.cpp - the one accept loop of the server's TCP services.
#include "net/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "common/thread.h"

namespace {

// Refused connections waiting for their answer; beyond this they are
// closed at once (a flood must not grow a queue).
constexpr size_t kRefusalQueue = 64;

// A connection thread that is done waits this long for the next connection
// of its listener before it ends, and at most this many wait: starting a
// thread costs more than the answer to a small request.
constexpr auto kParkTime = std::chrono::seconds(5);
constexpr int kParkedMax = 64;

// Pause of the accept thread while accept fails for want of descriptors or
// memory: the listener stays readable, and polling it again at once spins.
constexpr int kAcceptPauseMs = 100;

struct Connection;

enum Kind { kForeign, kTotal, kPerPeer, kKinds };
const char* const kKindText[kKinds] = {"foreign peer closed", "too many connections",
                                       "too many connections from one address"};

// An IPv4 peer by its address, an IPv6 peer by its /64: a site's prefix is
// a /64, and any host in it may take as many of its addresses as it likes.
std::string PeerKey(const NetAddress& a) {
  std::string key(1, static_cast<char>(a.family));
  key.append(reinterpret_cast<const char*>(a.address), a.family == 1 ? 4 : 8);
  return key;
}

bool OutOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

struct NetListenerCounts {
  std::mutex lock;
  int total = 0;
  std::map<std::string, int> perPeer;
  int maxConnections = 0;
  int maxPerPeer = 0;

  void Release(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock);
    --total;
    auto it = perPeer.find(key);
    if (it != perPeer.end() && --it->second <= 0) perPeer.erase(it);
  }
};

NetListenerShare NetListenerNewShare() { return std::make_shared<NetListenerCounts>(); }

struct NetListenerState : std::enable_shared_from_this<NetListenerState> {
  NetListenerConfig config;
  int socket = -1;
  int stopFd = -1;
  SysThreadHandle acceptThread = nullptr;
  std::atomic<bool> stopping{false};

  NetListenerShare counts;  // its own lock; never taken under `lock`

  std::mutex lock;  // refusal queue, log state, parked threads, live sockets
  int served = 0;   // connections of this listener being served
  std::set<int> live;  // their sockets; closed only under lock
  std::condition_variable servedWake;

  std::condition_variable refusalWake;
  std::deque<std::pair<int, NetAddress>> refusals;
  std::thread refuser;
  bool refuserEnds = false;

  std::chrono::steady_clock::time_point lastLog[kKinds]{};
  unsigned unlogged[kKinds]{};

  // Connections handed to threads that wait for one; `waiting` counts the
  // waiting threads that no connection was promised to yet.
  std::condition_variable parkWake;
  std::deque<Connection*> handed;
  int waiting = 0;

  ~NetListenerState() {
    {
      std::lock_guard<std::mutex> hold(lock);
      refuserEnds = true;
    }
    refusalWake.notify_all();
    if (refuser.joinable()) refuser.join();
    for (auto& r : refusals) close(r.first);
    if (stopFd >= 0) close(stopFd);
  }

  // Counts one refusal of a kind and logs it when the last line of that
  // kind is a second old. Called under lock.
  void Strike(Kind kind, const NetAddress& peer, int limit = 0) {
    ++unlogged[kind];
    const auto now = std::chrono::steady_clock::now();
    if (!config.log || now - lastLog[kind] < std::chrono::seconds(1)) return;
    char address[64] = "";
    NetAddressToText(address, sizeof address, &peer);
    char line[256];
    if (kind == kForeign) {
      snprintf(line, sizeof line, "%s: %s %s (%u since the last line)", config.name, kKindText[kind], address,
               unlogged[kind]);
    } else {
      snprintf(line, sizeof line, "%s: %s (%s, limit %d), refused %s (%u since the last line)", config.name,
               kKindText[kind], kind == kTotal ? "in total" : "per address",
               limit, address, unlogged[kind]);
    }
    lastLog[kind] = now;
    unlogged[kind] = 0;
    config.log(line);
  }

  void Log(const char* format, const char* detail) {
    if (!config.log) return;
    char line[256];
    snprintf(line, sizeof line, format, config.name, detail);
    config.log(line);
  }

  // A connection is done: its place is free before the peer can see the
  // close, so a peer that reconnects on the close is never refused. Returns
  // with lock held, so that the caller can park in the same step.
  std::unique_lock<std::mutex> Finish(int s, const std::string& key) {
    counts->Release(key);
    std::unique_lock<std::mutex> hold(lock);
    live.erase(s);
    close(s);
    --served;
    servedWake.notify_all();
    return hold;
  }

  void RefusalLoop() {
    for (;;) {
      std::pair<int, NetAddress> next;
      {
        std::unique_lock<std::mutex> hold(lock);
        refusalWake.wait(hold, [&] { return refuserEnds || !refusals.empty(); });
        if (refusals.empty()) return;
        next = refusals.front();
        refusals.pop_front();
      }
      if (config.refuse && !stopping.load()) config.refuse(next.first, next.second);
      close(next.first);
    }
  }

  void Refuse(int s, const NetAddress& peer) {
    // under lock
    if (!config.refuse || refusals.size() >= kRefusalQueue) {
      close(s);
      return;
    }
    if (!refuser.joinable()) {
      auto self = this;
      try {
        refuser = std::thread([self] { self->RefusalLoop(); });
      } catch (const std::system_error& e) {
        // No thread to be had: this peer gets the close, the next refusal
        // tries again.
        Log("%s: can't start the refusal thread (%s)", e.what());
        close(s);
        return;
      }
    }
    refusals.emplace_back(s, peer);
    refusalWake.notify_one();
  }
};

namespace {

struct Connection {
  NetListener state;
  int socket;
  NetAddress peer;
  std::string key;
};

// Serves its connection, then waits a while for the next one of the same
// listener (the same service, so what serve leaves set on the thread, such as
// its priority, stays right).
unsigned ConnectionThread(void* arg) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
  const NetListener l = c->state;
  for (;;) {
    l->config.serve(c->socket, c->peer);
    // Free and parked in one step: whoever sees this connection counted
    // free finds the thread waiting for the next.
    std::unique_lock<std::mutex> hold = l->Finish(c->socket, c->key);
    c.reset();
    if (l->stopping.load() || l->waiting >= kParkedMax) break;
    ++l->waiting;
    l->parkWake.wait_for(hold, kParkTime, [&] { return !l->handed.empty() || l->stopping.load(); });
    if (l->handed.empty()) {
      --l->waiting;
      break;
    }
    c.reset(l->handed.front());
    l->handed.pop_front();
  }
  return 0;
}

// One accepted connection: closed, refused or served.
void Take(const NetListener& l, int s, const NetAddress& peer) {
  const bool local = NetIsLocalAddress(&peer);
  if (!local && l->config.admitsForeign && !l->config.admitsForeign()) {
    std::lock_guard<std::mutex> hold(l->lock);
    l->Strike(kForeign, peer);
    close(s);
    return;
  }
  std::string key = PeerKey(peer);
  Kind over = kKinds;
  int limit = 0;
  {
    NetListenerCounts& n = *l->counts;
    std::lock_guard<std::mutex> hold(n.lock);
    int& mine = n.perPeer[key];
    if (n.maxConnections > 0 && n.total >= n.maxConnections) {
      over = kTotal;
      limit = n.maxConnections;
    } else if (n.maxPerPeer > 0 && mine >= n.maxPerPeer) {
      over = kPerPeer;
      limit = n.maxPerPeer;
    }
    if (over == kKinds) {
      ++mine;
      ++n.total;
    } else if (mine == 0) {
      n.perPeer.erase(key);
    }
  }
  {
    std::lock_guard<std::mutex> hold(l->lock);
    if (over != kKinds) {
      l->Strike(over, peer, limit);
      l->Refuse(s, peer);
      return;
    }
    ++l->served;
    l->live.insert(s);
    if (l->waiting > 0) {
      --l->waiting;
      l->handed.push_back(new Connection{l, s, peer, std::move(key)});
      l->parkWake.notify_one();
      return;
    }
  }
  auto* c = new Connection{l, s, peer, key};
  SysThreadHandle t = SysCreateThread(ConnectionThread, c, nullptr);
  if (t) {
    SysCloseThread(t);
    return;
  }
  l->Log("%s: can't start a connection thread (%s)", strerror(errno));
  delete c;
  l->Finish(s, key);
}

unsigned AcceptThread(void* arg) {
  NetListener l = *static_cast<NetListener*>(arg);
  delete static_cast<NetListener*>(arg);
  if (l->config.nice) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), l->config.nice);
  bool starved = false;  // accept fails for want of descriptors or memory
  while (!l->stopping.load()) {
    pollfd p[2] = {{l->socket, POLLIN, 0}, {l->stopFd, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) break;
    // take the whole burst before waiting again
    for (;;) {
      NetAddress peer{};
      const int s = NetAccept(l->socket, &peer, nullptr);
      if (s < 0) {
        const int e = errno;
        if (OutOfResources(e)) {
          if (!starved) l->Log("%s: can't accept connections (%s), pausing between tries", strerror(e));
          starved = true;
          pollfd stop{l->stopFd, POLLIN, 0};
          poll(&stop, 1, kAcceptPauseMs);
        }
        break;
      }
      if (starved) l->Log("%s: accepting connections again%s", "");
      starved = false;
      Take(l, s, peer);
      if (l->stopping.load()) break;
    }
  }
  return 0;
}

}  // namespace

NetListener NetListenerStart(int socket, NetListenerConfig config) {
  auto l = std::make_shared<NetListenerState>();
  l->config = std::move(config);
  l->socket = socket;
  l->counts = l->config.share ? l->config.share : NetListenerNewShare();
  {
    std::lock_guard<std::mutex> hold(l->counts->lock);
    l->counts->maxConnections = l->config.maxConnections;
    l->counts->maxPerPeer = l->config.maxPerPeer;
  }
  l->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->stopFd < 0) {
    close(socket);
    return nullptr;
  }
  auto* arg = new NetListener(l);
  l->acceptThread = SysCreateThread(AcceptThread, arg, nullptr);
  if (!l->acceptThread) {
    delete arg;  // no thread ran to take it
    close(socket);
    l->socket = -1;
    return nullptr;
  }
  return l;
}

void NetListenerStop(const NetListener& l) {
  if (!l || l->stopping.exchange(true)) return;
  const uint64_t one = 1;
  if (write(l->stopFd, &one, sizeof one) < 0) {
    // the flag alone ends the loop at its next wake-up
  }
  SysWaitThread(l->acceptThread, 5000);
  SysCloseThread(l->acceptThread);
  l->acceptThread = nullptr;
  close(l->socket);
  l->socket = -1;
  std::thread refuser;
  {
    std::lock_guard<std::mutex> hold(l->lock);
    l->refuserEnds = true;
    refuser = std::move(l->refuser);
  }
  l->refusalWake.notify_all();
  l->parkWake.notify_all();  // waiting connection threads end
  if (refuser.joinable()) refuser.join();
  // what the refusal thread did not take
  std::unique_lock<std::mutex> hold(l->lock);
  for (auto& r : l->refusals) close(r.first);
  l->refusals.clear();
  // The connections end their requests: reads and writes fail from here on.
  for (int s : l->live) shutdown(s, SHUT_RDWR);
  if (!l->servedWake.wait_for(hold, std::chrono::milliseconds(kNetListenerStopMs), [&] { return l->served == 0; })) {
    const std::string left = std::to_string(l->served);
    hold.unlock();
    l->Log("%s: %s connection(s) still running after the stop", left.c_str());
  }
}

int NetListenerConnections(const NetListener& l) {
  if (!l) return 0;
  std::lock_guard<std::mutex> hold(l->lock);
  return l->served;
}

void NetListenerSetCaps(const NetListener& l, int maxConnections, int maxPerPeer) {
  if (!l) return;
  std::lock_guard<std::mutex> hold(l->counts->lock);
  l->counts->maxConnections = maxConnections;
  l->counts->maxPerPeer = maxPerPeer;
}
