// loginguard.cpp - the brake on password guessing (see loginguard.h).
#include "common/loginguard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/log.h"
#include "common/profile.h"

namespace {

using Key = std::array<uint8_t, 17>;

struct KeyHash {
  size_t operator()(const Key& k) const {
    // FNV-1a: keys are addresses, not chosen to collide with each other.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : k) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct Entry {
  int failures = 0;
  int64_t lastFailure = 0;  // ms on the guard's clock
  bool busy = false;        // an attempt of this key is being checked
  int waiters = 0;
  bool delayLogged = false;
};

// A table beyond this many keys drops the one whose last failure is oldest.
constexpr size_t kMaxKeys = 16384;
constexpr int kFreeFailures = 3;  // failures before attempts wait
constexpr int kPollMs = 200;      // how often a waiter asks stop()

std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t Now() {
  if (auto fn = g_clock.load()) return fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Table {
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_map<Key, Entry, KeyHash> entries;
};

Table& T() {
  static Table* t = new Table;  // never destroyed: attempts may still run at exit
  return *t;
}

std::string KeyText(const Key& k) {
  char text[INET6_ADDRSTRLEN + 4] = {};
  if (k[0] == 4) {
    inet_ntop(AF_INET, k.data() + 1, text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, k.data() + 1, text, sizeof text);
  return std::string(text) + "/64";
}

bool MakeKey(const sockaddr* peer, socklen_t length, Key* key) {
  key->fill(0);
  if (!peer) return false;
  if (peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
    (*key)[0] = 4;
    memcpy(key->data() + 1, &in->sin_addr, 4);
    return true;
  }
  if (peer->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
    const uint8_t* a = in6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      (*key)[0] = 4;
      memcpy(key->data() + 1, a + 12, 4);
    } else {
      (*key)[0] = 6;
      memcpy(key->data() + 1, a, 8);
    }
    return true;
  }
  return false;
}

int64_t MaxDelayMs() {
  int32_t seconds = ProfileGetInt("login", "maxDelay");
  if (seconds <= 0) seconds = LOGIN_GUARD_MAX_DELAY_DEFAULT;
  return int64_t{std::min(seconds, 86400)} * 1000;
}

// When the next attempt of an entry may be checked.
int64_t AllowedAt(const Entry& e, int64_t maxDelayMs) {
  if (e.failures < kFreeFailures) return 0;
  const int doublings = std::min(e.failures - kFreeFailures, 30);
  return e.lastFailure + std::min<int64_t>(int64_t{1000} << doublings, maxDelayMs);
}

bool Lapsed(const Entry& e, int64_t now) {
  return e.failures > 0 && now - e.lastFailure >= int64_t{LOGIN_GUARD_LAPSE_SECONDS} * 1000;
}

// Forgets counts that lapsed; drops entries nobody needs. Under the lock.
void Sweep(Table& t, int64_t now) {
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    Entry& e = it->second;
    if (Lapsed(e, now)) {
      if (e.delayLogged) LogWrite("login: %s: delay of log-in attempts lapsed", KeyText(it->first).c_str());
      e.failures = 0;
      e.lastFailure = 0;
      e.delayLogged = false;
    }
    if (e.failures == 0 && !e.busy && e.waiters == 0)
      it = t.entries.erase(it);
    else
      ++it;
  }
}

// Room for one more key: the idle entry whose last failure is oldest goes.
bool MakeRoom(Table& t) {
  if (t.entries.size() < kMaxKeys) return true;
  auto oldest = t.entries.end();
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    const Entry& e = it->second;
    if (e.busy || e.waiters) continue;
    if (oldest == t.entries.end() || e.lastFailure < oldest->second.lastFailure) oldest = it;
  }
  if (oldest == t.entries.end()) return false;
  t.entries.erase(oldest);
  return true;
}

int OwnEnter(const sockaddr* peer, socklen_t length, LoginGuardTicket* ticket, int (*stop)(void*), void* arg) {
  if (!ticket) return 0;
  Key key;
  ticket->held = false;
  if (!MakeKey(peer, length, &key)) {
    memset(ticket->key, 0, sizeof ticket->key);
    return 1;
  }
  memcpy(ticket->key, key.data(), key.size());
  const int64_t maxDelayMs = MaxDelayMs();
  Table& t = T();
  std::unique_lock<std::mutex> hold(t.lock);
  Sweep(t, Now());
  auto it = t.entries.find(key);
  if (it == t.entries.end()) {
    // Every key serialises its attempts, also before its first failure:
    // otherwise parallel first attempts would all be checked at once.
    if (!MakeRoom(t)) return 1;
    it = t.entries.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;  // stays in place: entries with waiters are never erased
  e.waiters++;
  for (;;) {
    const int64_t now = Now();
    if (Lapsed(e, now)) Sweep(t, now);
    const int64_t allowed = AllowedAt(e, maxDelayMs);
    if (!e.busy && now >= allowed) break;
    if (stop && stop(arg)) {
      e.waiters--;
      Sweep(t, now);
      t.changed.notify_all();
      return 0;
    }
    const int64_t waitMs = e.busy ? kPollMs : std::clamp<int64_t>(allowed - now, 1, kPollMs);
    t.changed.wait_for(hold, std::chrono::milliseconds(waitMs));
  }
  e.waiters--;
  e.busy = true;
  ticket->held = true;
  return 1;
}

void OwnLeave(LoginGuardTicket* ticket, int outcome) {
  if (!ticket || !ticket->held) return;
  ticket->held = false;
  Key key;
  memcpy(key.data(), ticket->key, key.size());
  Table& t = T();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.entries.find(key);
  if (it != t.entries.end()) {
    Entry& e = it->second;
    e.busy = false;
    if (outcome == LOGIN_FAILED) {
      e.failures++;
      e.lastFailure = Now();
      if (e.failures >= kFreeFailures && !e.delayLogged) {
        e.delayLogged = true;
        LogWrite("login: %s: log-in attempts delayed after %d failures", KeyText(key).c_str(), e.failures);
      }
    }
    Sweep(t, Now());
  }
  t.changed.notify_all();
}

const LoginGuardOps kOwnOps = {sizeof(LoginGuardOps), OwnEnter, OwnLeave};

const LoginGuardOps& Ops() {
  static const LoginGuardOps* const ops = [] {
    using Accessor = const LoginGuardOps* (*)();
    if (void* sym = dlsym(RTLD_DEFAULT, LOGIN_GUARD_SYMBOL)) {
      const LoginGuardOps* shared = reinterpret_cast<Accessor>(sym)();
      if (shared && shared->size >= sizeof(LoginGuardOps)) return shared;
    }
    return &kOwnOps;
  }();
  return *ops;
}

}  // namespace

const LoginGuardOps* ZuvaLoginGuard(void) { return &kOwnOps; }

int LoginGuardEnter(const sockaddr* peer, socklen_t length, LoginGuardTicket* ticket, int (*stop)(void*),
                    void* arg) {
  return Ops().enter(peer, length, ticket, stop, arg);
}

void LoginGuardLeave(LoginGuardTicket* ticket, int outcome) { Ops().leave(ticket, outcome); }

int LoginPasswordEqual(const char* a, const char* b) {
  // Both folded into buffers of one size, so the comparison's time tells
  // neither where they differ nor how long the stored one is.
  constexpr size_t kRoom = 256;
  unsigned char x[kRoom] = {}, y[kRoom] = {};
  const size_t la = a ? strnlen(a, kRoom) : 0, lb = b ? strnlen(b, kRoom) : 0;
  // Longer texts than the room never occur in the records; they are refused.
  if (la >= kRoom || lb >= kRoom) return 0;
  auto fold = [](unsigned char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (size_t i = 0; i < la; i++) x[i] = fold(static_cast<unsigned char>(a[i]));
  for (size_t i = 0; i < lb; i++) y[i] = fold(static_cast<unsigned char>(b[i]));
  const int same = CRYPTO_memcmp(x, y, kRoom) == 0;
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(y, sizeof y);
  return same && la == lb;
}

void LoginGuardSetClock(int64_t (*nowMs)()) { g_clock.store(nowMs); }
