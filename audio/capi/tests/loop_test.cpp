// The CAPI adapter's message thread over a stand-in library: what it does
// when the library reports errors, and that closing waits for a callback
// still running on an adapter thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capi/capiconn.h"
#include "audio/capi/capilib.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capiloop.h"
#include "audio/capi/capimsg.h"
#include "common/profile.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One controller with two B channels, answering LISTEN_REQ at once; when
// its queue is empty, get_message answers `g_empty`.
std::mutex g_mu;
std::deque<Bytes> g_queue;
Bytes g_current;
std::atomic<unsigned> g_empty{0x1104};
std::atomic<int> g_gets{0};

Bytes Message(uint8_t cmd, uint8_t sub, uint16_t number, Bytes params) {
  Bytes m = {0, 0, 1, 0, cmd, sub, uint8_t(number), uint8_t(number >> 8)};
  m.insert(m.end(), params.begin(), params.end());
  m[0] = uint8_t(m.size());
  return m;
}

unsigned Installed() { return 0; }
unsigned Register(unsigned, unsigned, unsigned, unsigned* appl) { return *appl = 1, 0; }
unsigned Release(unsigned) { return 0; }
unsigned Put(unsigned, unsigned char* m) {
  if (m[4] == 0x05 && m[5] == 0x80) {
    std::lock_guard<std::mutex> g(g_mu);
    g_queue.push_back(Message(0x05, 0x81, uint16_t(m[6] | m[7] << 8), {m[8], m[9], m[10], m[11], 0, 0}));
  }
  return 0;
}
unsigned Get(unsigned, unsigned char** out) {
  ++g_gets;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_queue.empty()) return g_empty.load();
  g_current = g_queue.front();
  g_queue.pop_front();
  *out = g_current.data();
  return 0;
}
// Readable when a message is queued or get_message answers an error; an
// empty queue waits out the time limit, as the library does.
unsigned Wait(unsigned, struct timeval* limit) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_queue.empty() || g_empty.load() != 0x1104) return 0;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(limit->tv_sec * 1000000 + limit->tv_usec));
  return 0x1104;
}
unsigned char* Manufacturer(unsigned, unsigned char* out) { return (unsigned char*)strcpy((char*)out, "stand-in"); }
unsigned char* Version(unsigned, unsigned char* out) {
  const uint32_t v[4] = {2, 0, 1, 0};
  memcpy(out, v, sizeof v);
  return out;
}
unsigned Profile(unsigned ctrl, unsigned char* out) {
  memset(out, 0, 64);
  out[0] = 1;
  if (ctrl == 1) {
    out[2] = 2;      // B channels
    out[4] = 0x09;   // DTMF, no supplementary services
    out[8] = out[12] = 0x03;
    out[16] = 0x01;
  }
  return 0;
}

class CapiLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static CapiFunctions f{Installed, Register, Release, Put, Get, Wait, Manufacturer, Version, nullptr, Profile,
                           nullptr, nullptr, nullptr, nullptr, nullptr};
    CapiLibInstall(&f);
    const std::string profile = zt::Root() + "/loop.zbp";
    zt::WriteFile(profile, "");
    ProfileSetFileName(profile.c_str());
    CapiLogSetSettings({1, 0, 0});
    CapiSetLoopTiming(20, 5);
    g_empty = 0x1104;
  }
  void TearDown() override {
    CapiClose();
    CapiLibInstall(nullptr);
  }
  static std::string Log() { return zt::FileExists(CapiLogPath()) ? zt::ReadFile(CapiLogPath()) : ""; }
};

TEST_F(CapiLoopTest, LibraryErrorsPauseTheLoop) {
  struct Case {
    unsigned error;
    bool logged;
  } cases[] = {{0x1101, false}, {0x1105, true}, {0x1108, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CapiLibInstall(nullptr);
    SetUp();
    g_empty = c.error;
    ASSERT_EQ(CapiOpen(), AUDIO_OK);
    // Each error round waits 10 ms: twenty rounds take 190 ms at least,
    // where a loop without the pause would have made thousands.
    const auto start = std::chrono::steady_clock::now();
    const int from = g_gets.load();
    while (g_gets.load() < from + 21) std::this_thread::sleep_for(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    char line[64];
    snprintf(line, sizeof line, "MessageLoop: CapiGetMessage: error #%04x", c.error);
    EXPECT_EQ(Log().find(line) != std::string::npos, c.logged) << line;
    EXPECT_TRUE(CapiIsOpen());
    EXPECT_EQ(CapiClose(), AUDIO_OK);
  }
}

std::atomic<bool> g_inside{false}, g_closing{false}, g_returned{false};
std::atomic<int> g_channel{-1};

int SlowCallback(int channel, int event, int, int p2, const void*) {
  if (event != AUDIOCB_HANGUP || p2 != 0x3490) return 0;
  g_inside = true;
  while (!g_closing) std::this_thread::sleep_for(1ms);
  // AudioClose has begun; the record must stay until this returns, also
  // beyond the fixed pause after which the table used to be freed.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(Load(CapiGetTables().connections[channel].plci), 0x0101u);
  g_returned = true;
  return 0;
}

TEST_F(CapiLoopTest, CloseWaitsForACallbackInProgress) {
  CapiSetCallback(SlowCallback);
  ASSERT_EQ(CapiOpen(), AUDIO_OK);
  const int ch = AllocConnection();
  ASSERT_GE(ch, 0);
  Store(CapiGetTables().connections[ch].plci, 0x0101u);
  Store(CapiGetTables().connections[ch].flags, kConnSignalled);
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_queue.push_back(Message(0x04, 0x82, 7, {0x01, 0x01, 0, 0, 0x90, 0x34}));
  }
  while (!g_inside) std::this_thread::sleep_for(1ms);
  g_closing = true;
  EXPECT_EQ(CapiClose(), AUDIO_OK);
  EXPECT_TRUE(g_returned) << "closed while the callback still ran";
}

TEST(CapiCodeTextThreads, UnknownCodeTextsAreTheCallersOwn) {
  const char* mine = CapiCodeText(0x1234);
  std::string other;
  std::thread t([&] { other = CapiCodeText(0x5678); });
  t.join();
  EXPECT_STREQ(mine, "unknown code 1234");
  EXPECT_EQ(other, "unknown code 5678");
}

}  // namespace
