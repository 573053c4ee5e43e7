// The login guard on a clock of the test's own: attempts run on threads and
// the test moves the clock; an attempt is let through when its Enter
// returns. Each test uses addresses of its own, since the table is the
// program's.
#include "common/loginguard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> g_now{1000000000};
int64_t FakeNow() { return g_now.load(); }

std::string LogText() {
  const std::string self = zt::SelfPath();
  const std::string path = zt::Root() + "/lib/ZUVABOX/log/" + self.substr(self.rfind('/') + 1) + ".log";
  return zt::FileExists(path) ? zt::ReadFile(path) : "";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

sockaddr_storage Addr(const char* text) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    in6->sin6_family = AF_INET6;
  }
  return s;
}

// One log-in attempt on a thread of its own.
class Attempt {
 public:
  explicit Attempt(const char* peer) : peer_(Addr(peer)) {
    thread_ = std::thread([this] {
      const socklen_t len = peer_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      const int r = LoginGuardEnter(reinterpret_cast<sockaddr*>(&peer_), len, &ticket_, Stop, this);
      state_ = r == 1 ? kAdmitted : kStopped;
    });
  }
  ~Attempt() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    LoginGuardLeave(&ticket_, LOGIN_NOT_CHECKED);
  }
  // Let through within a generous time.
  bool Admitted() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (state_ == kAdmitted) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Still waiting a while later (the guard looks at the clock every 200 ms).
  bool Waits() {
    std::this_thread::sleep_for(500ms);
    return state_ == kWaiting;
  }
  void Leave(int outcome) {
    thread_.join();
    LoginGuardLeave(&ticket_, outcome);
  }
  void StopWaiting() {
    stop_ = true;
    thread_.join();
  }
  bool Stopped() const { return state_ == kStopped; }

 private:
  enum { kWaiting, kAdmitted, kStopped };
  static int Stop(void* self) { return static_cast<Attempt*>(self)->stop_.load(); }
  sockaddr_storage peer_;
  LoginGuardTicket ticket_{};
  std::atomic<int> state_{kWaiting};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fails `count` attempts of a peer whose turn comes at once.
void FailAtOnce(const char* peer, int count) {
  for (int i = 0; i < count; i++) {
    Attempt a(peer);
    ASSERT_TRUE(a.Admitted()) << peer << " failure " << i + 1;
    a.Leave(LOGIN_FAILED);
  }
}

struct Step {
  int64_t delayMs;  // after the last failure
  int outcome;
};
// Each step's attempt waits until its delay after the last failure has
// passed, and no longer; another address is let through meanwhile.
void StepThrough(const char* peer, std::initializer_list<Step> steps) {
  int64_t last = g_now;
  for (const Step& s : steps) {
    SCOPED_TRACE("delay " + std::to_string(s.delayMs) + " outcome " + std::to_string(s.outcome));
    g_now = last + s.delayMs - 1;
    Attempt a(peer);
    EXPECT_TRUE(a.Waits());
    Attempt other("192.0.2.99");
    EXPECT_TRUE(other.Admitted());
    other.Leave(LOGIN_OK);
    g_now = last + s.delayMs;
    ASSERT_TRUE(a.Admitted());
    a.Leave(s.outcome);
    if (s.outcome == LOGIN_FAILED) last = g_now;
  }
}

class LoginGuard : public testing::Test {
 protected:
  void SetUp() override { LoginGuardSetClock(FakeNow); }
  void TearDown() override { LoginGuardSetClock(nullptr); }
};

// From the third failure on the next attempt waits 1 s after the last
// failure, doubling up to the default 15 s. A right password in between
// waits the same and neither clears nor shortens what comes after it.
TEST_F(LoginGuard, DelayTableAndARightPasswordInBetween) {
  const char* peer = "192.0.2.10";
  FailAtOnce(peer, 3);
  StepThrough(peer, {{1000, LOGIN_FAILED}, {2000, LOGIN_FAILED}, {4000, LOGIN_OK}, {4000, LOGIN_FAILED},
                     {8000, LOGIN_FAILED}, {15000, LOGIN_OK}, {15000, LOGIN_FAILED}, {15000, LOGIN_FAILED}});
  EXPECT_EQ(Count(LogText(), "login: 192.0.2.10: log-in attempts delayed after 3 failures"), 1u) << LogText();
}

// IPv6 peers share their /64, a v4-mapped address is its IPv4 address.
TEST_F(LoginGuard, AddressKeys) {
  struct Case {
    const char* failing;
    const char* same;   // waits after the failures of `failing`
    const char* other;  // let through at once
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:3::1"},
      {"198.51.100.7", "::ffff:198.51.100.7", "198.51.100.8"},
      {"::ffff:203.0.113.9", "203.0.113.9", "::ffff:203.0.113.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FailAtOnce(c.failing, 3);
    Attempt same(c.same);
    EXPECT_TRUE(same.Waits());
    Attempt other(c.other);
    EXPECT_TRUE(other.Admitted());
    other.Leave(LOGIN_FAILED);
    g_now += 1000;
    EXPECT_TRUE(same.Admitted());
    same.Leave(LOGIN_OK);
  }
  EXPECT_NE(LogText().find("login: 2001:db8:1:2::/64: log-in attempts delayed after 3 failures"), std::string::npos)
      << LogText();
  // Peers of other families are not guarded.
  sockaddr_un unix{};
  unix.sun_family = AF_UNIX;
  LoginGuardTicket t{};
  EXPECT_EQ(LoginGuardEnter(reinterpret_cast<sockaddr*>(&unix), sizeof unix, &t), 1);
  EXPECT_FALSE(t.held);
  EXPECT_EQ(LoginGuardEnter(nullptr, 0, &t), 1);
  LoginGuardLeave(&t, LOGIN_FAILED);
}

// The count lapses 15 minutes after the last failure, not before; the
// start and the lapse are logged once each.
TEST_F(LoginGuard, CountLapsesFifteenMinutesAfterTheLastFailure) {
  const char* peer = "192.0.2.20";
  FailAtOnce(peer, 3);
  g_now += 900000 - 1;
  {
    Attempt a(peer);
    ASSERT_TRUE(a.Admitted());
    a.Leave(LOGIN_FAILED);  // the fourth: the next one waits 2 s
  }
  {
    Attempt a(peer);
    EXPECT_TRUE(a.Waits());
    g_now += 900000;
    ASSERT_TRUE(a.Admitted());
    a.Leave(LOGIN_FAILED);  // counted from 1 again
  }
  FailAtOnce(peer, 2);
  Attempt a(peer);
  EXPECT_TRUE(a.Waits());
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "login: 192.0.2.20: log-in attempts delayed after 3 failures"), 2u) << log;
  EXPECT_EQ(Count(log, "login: 192.0.2.20: delay of log-in attempts lapsed"), 1u) << log;
  g_now += 1000;
  ASSERT_TRUE(a.Admitted());
  a.Leave(LOGIN_NOT_CHECKED);
}

// Attempts of one address are checked one at a time, also before any
// failure, however many come at once; one that gives up while it waits
// leaves no trace.
TEST_F(LoginGuard, AttemptsOfOneAddressTakeTurns) {
  const char* peer = "192.0.2.30";
  const sockaddr_storage a = Addr(peer);
  std::atomic<int> inside{0}, most{0}, checked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&] {
      for (int k = 0; k < 4; k++) {
        LoginAttempt attempt(reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in));
        const int now = ++inside;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(5ms);
        --inside;
        checked++;
        attempt.Checked(true);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(checked, 32);

  FailAtOnce(peer, 3);
  const int64_t last = g_now;
  {
    Attempt quitter(peer);
    ASSERT_TRUE(quitter.Waits());
    quitter.StopWaiting();
    EXPECT_TRUE(quitter.Stopped());
  }
  g_now = last + 1000;
  Attempt next(peer);
  ASSERT_TRUE(next.Admitted());
  next.Leave(LOGIN_FAILED);
  g_now += 2000 - 1;
  Attempt after(peer);
  EXPECT_TRUE(after.Waits());
  g_now += 1;
  EXPECT_TRUE(after.Admitted());
  after.Leave(LOGIN_OK);
}

// [login] maxDelay caps the doubling.
TEST_F(LoginGuard, MaxDelayFromTheProfile) {
  ASSERT_EQ(ProfileSetInt("login", "maxDelay", 2), 1);
  const char* peer = "192.0.2.40";
  FailAtOnce(peer, 3);
  StepThrough(peer, {{1000, LOGIN_FAILED}, {2000, LOGIN_FAILED}, {2000, LOGIN_FAILED}, {2000, LOGIN_OK}});
  ASSERT_EQ(ProfileSetString("login", "maxDelay", ""), 1);
}

TEST(LoginPassword, ComparedIgnoringAsciiCase) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"Geheim", "Geheim", 1}, {"Geheim", "gEHEIM", 1}, {"", "", 1},      {nullptr, "", 1},
      {"Geheim", "Geheim ", 0}, {"Geheim", "Gehei", 0}, {"Geheim", "", 0}, {"", "x", 0},
      {"\xC4rger", "\xE4rger", 0},  // ISO-8859-1 letters keep their case, as strcasecmp in the C locale
      {"a[", "A{", 0},                // '[' and '{' are 32 apart, but no letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginPasswordEqual(c.a, c.b), c.want) << (c.a ? c.a : "(null)") << " / " << c.b;
    EXPECT_EQ(LoginPasswordEqual(c.b, c.a), c.want) << c.b << " / " << (c.a ? c.a : "(null)");
  }
  const std::string longer(300, 'x');
  EXPECT_EQ(LoginPasswordEqual(longer.c_str(), longer.c_str()), 0);
}

}  // namespace
