// conformance.cpp - the adapter conformance tests (see conformance.h).
#include "audio/tests/conformance.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audioapi.h"
#include "testsupport/testsupport.h"

namespace {

struct Api {
  void* lib = nullptr;
  AudioGetInfoFn GetInfo = nullptr;
  AudioOpenFn Open = nullptr;
  AudioCloseFn Close = nullptr;
  AudioGetVerboseInfoFn GetVerboseInfo = nullptr;
  AudioHangupFn Hangup = nullptr;
  AudioConnectFn Connect = nullptr;
  AudioReconnectFn Reconnect = nullptr;
  AudioDebugFn Debug = nullptr;
  AudioSendDataFn SendData = nullptr;
  AudioSendFileFn SendFile = nullptr;
  AudioSendDTMFFn SendDTMF = nullptr;
  AudioServiceRequestFn ServiceRequest = nullptr;
  AudioCallTransferFn CallTransfer = nullptr;
  AudioConferenceFn Conference = nullptr;
  AudioSetParamFn SetParam = nullptr;
  AudioGetParamFn GetParam = nullptr;
  AudioGetStateFn GetState = nullptr;
  AudioSetCallbackFn SetCallback = nullptr;
};

// One event as the callback saw it, with copies of what its record held.
struct Event {
  int channel, event, p1, p2;
  std::string n0, n1, n2, n3, n4;  // texts of words 0 to 4
  intptr_t w5 = 0, w6 = 0, w7 = 0, w8 = 0;
  const void* record = nullptr;
  std::string bytes;               // DTMF digits, received data, display text
  AudioFaxResult fax{};
  bool hasFax = false;
  int stateInside = 0;             // AudioGetState called from inside the callback
};

Api g_api;
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Event> g_events;
std::atomic<int> g_inside{0};
std::atomic<int> g_overlap{0};
std::atomic<int> g_threadEvents{0};
// The ring answer for an incoming call's round; may change the record.
std::function<int(const Event&, AudioRingInfo*)> g_ringAnswer;
// Runs inside the callback after the event was recorded.
std::function<void(const Event&)> g_onEvent;

std::string Text(const char* p) { return p ? std::string(p) : std::string("(null)"); }

int Callback(int channel, int event, int p1, int p2, const void* data) {
  if (g_inside.fetch_add(1) != 0) g_overlap++;
  Event e{channel, event, p1, p2, {}, {}, {}, {}, {}, 0, 0, 0, 0, data, {}, {}, false, 0};
  e.stateInside = g_api.GetState(channel);  // an export called from inside
  int answer = 0;
  switch (event) {
    case AUDIOCB_CALL:
    case AUDIOCB_HANGUP:
    case AUDIOCB_RING:
    case AUDIOCB_REDIRECT:
      if (data) {
        auto words = static_cast<const char* const*>(data);
        e.n0 = Text(words[0]);
        e.n1 = Text(words[1]);
        e.n2 = Text(words[2]);
        e.n3 = Text(words[3]);
        e.n4 = Text(words[4]);
        auto ring = static_cast<const AudioRingInfo*>(data);
        e.w5 = ring->ringStart;
        e.w6 = ring->ringCount;
        e.w7 = ring->word7;
        e.w8 = ring->word8;
        if (event == AUDIOCB_HANGUP || event == AUDIOCB_CALL) {
          auto info = static_cast<const AudioCallInfo*>(data);
          if (info->fax) {
            e.fax = *info->fax;
            e.hasFax = true;
          }
        }
      }
      // An incoming call's ring record counts its rounds (word 6 from 1 on);
      // the call record of an outgoing call has 0 there.
      if (event == AUDIOCB_RING && e.w6 > 0) {
        answer = g_ringAnswer ? g_ringAnswer(e, static_cast<AudioRingInfo*>(const_cast<void*>(data)))
                              : -1;
      }
      break;
    case AUDIOCB_DTMF:
    case AUDIOCB_DISPLAYMSG:
      if (data) e.bytes = static_cast<const char*>(data);
      break;
    case AUDIOCB_DATA:
      if (data && p2 > 0) e.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(p2) * 2);
      break;
    default:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(e);
  }
  if (g_onEvent) g_onEvent(e);
  g_cv.notify_all();
  g_inside.fetch_sub(1);
  return answer;
}

// Waits for the first event not yet taken that matches; removes and returns it.
bool TakeEvent(std::function<bool(const Event&)> match, int timeoutMs, Event* out) {
  std::unique_lock<std::mutex> lock(g_mutex);
  bool found = g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (auto it = g_events.begin(); it != g_events.end(); ++it)
      if (match(*it)) {
        if (out) *out = *it;
        g_events.erase(it);
        return true;
      }
    return false;
  });
  return found;
}

bool TakeEvent(int channel, int event, int timeoutMs, Event* out = nullptr) {
  return TakeEvent([&](const Event& e) { return e.channel == channel && e.event == event; }, timeoutMs,
                   out);
}

// Events of the channel seen so far (not taken).
std::vector<Event> EventsOf(int channel) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Event> out;
  for (auto& e : g_events)
    if (e.channel == channel) out.push_back(e);
  return out;
}

template <typename F>
void Bind(void* lib, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(dlsym(lib, name));
  ASSERT_NE(*slot, nullptr) << "export " << name << " missing";
}

class Adapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    line_ = ConformanceLineMake().release();
    std::string path = line_->AdapterPath();
    g_api.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(g_api.lib, nullptr) << dlerror();
    Bind(g_api.lib, "GetInfo", &g_api.GetInfo);
    Bind(g_api.lib, "AudioOpen", &g_api.Open);
    Bind(g_api.lib, "AudioClose", &g_api.Close);
    Bind(g_api.lib, "AudioGetVerboseInfo", &g_api.GetVerboseInfo);
    Bind(g_api.lib, "AudioHangup", &g_api.Hangup);
    Bind(g_api.lib, "AudioConnect", &g_api.Connect);
    Bind(g_api.lib, "AudioReconnect", &g_api.Reconnect);
    Bind(g_api.lib, "AudioDebug", &g_api.Debug);
    Bind(g_api.lib, "AudioSendData", &g_api.SendData);
    Bind(g_api.lib, "AudioSendFile", &g_api.SendFile);
    Bind(g_api.lib, "AudioSendDTMF", &g_api.SendDTMF);
    Bind(g_api.lib, "AudioServiceRequest", &g_api.ServiceRequest);
    Bind(g_api.lib, "AudioCallTransfer", &g_api.CallTransfer);
    Bind(g_api.lib, "AudioConference", &g_api.Conference);
    Bind(g_api.lib, "AudioSetParam", &g_api.SetParam);
    Bind(g_api.lib, "AudioGetParam", &g_api.GetParam);
    Bind(g_api.lib, "AudioGetState", &g_api.GetState);
    Bind(g_api.lib, "AudioSetCallback", &g_api.SetCallback);
  }
  static void TearDownTestSuite() {
    delete line_;
    line_ = nullptr;
  }

  // Opens the adapter with the recording callback and attaches the line.
  void Open(bool fastRings = true) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_events.clear();
    }
    g_ringAnswer = nullptr;
    g_onEvent = nullptr;
    ASSERT_EQ(g_api.SetCallback(Callback), 0);
    ASSERT_EQ(g_api.Open(), 0);
    opened_ = true;
    ASSERT_TRUE(line_->Attach());
    if (fastRings) line_->FastRings();
  }
  void TearDown() override {
    if (opened_) {
      line_->Detach();
      EXPECT_EQ(g_api.Close(), 0);
    }
    EXPECT_EQ(g_overlap.load(), 0) << "callback entered twice at the same time";
  }

  // Channel count N: the first channel that AudioGetState refuses.
  int Channels() {
    int n = 0;
    while (n < 4096 && g_api.GetState(n) >= 0) n++;
    return n;
  }

  // An incoming call answered with `type` in its first round; returns the
  // adapter's channel (connected) or -1.
  int IncomingConnected(const std::string& caller, const std::string& called, int type,
                        int* lineCall, const std::string& redirecting = "") {
    g_ringAnswer = [caller, type](const Event& e, AudioRingInfo*) {
      return e.n0 == caller ? type : -1;
    };
    *lineCall = line_->Ring(type, caller, called, redirecting);
    if (*lineCall < 0) return -1;
    Event ring, call;
    if (!TakeEvent([&](const Event& e) { return e.event == AUDIOCB_RING && e.n0 == caller; }, 10000,
                   &ring))
      return -1;
    if (!TakeEvent(ring.channel, AUDIOCB_CALL, 5000, &call)) return -1;
    return ring.channel;
  }

  int Place(const std::string& number, int type = AUDIO_CONN_SPEECH, int ref = -1) {
    return g_api.Connect(number.c_str(), "4711", 0, ref, type, nullptr);
  }

  // An incoming call, connected, and a call placed for it and answered:
  // the pair that transfers and conferences join.
  void CallPair(int* first, int* second, int* lineCall) {
    *first = IncomingConnected("0307777", "500", AUDIO_CONN_SPEECH, lineCall);
    ASSERT_GE(*first, 0);
    *second = Place("0308888", AUDIO_CONN_SPEECH, *first);
    ASSERT_GE(*second, 0);
    ASSERT_TRUE(TakeEvent(*second, AUDIOCB_CALL, 5000));
  }

  static ConformanceLine* line_;
  bool opened_ = false;
};
ConformanceLine* Adapter::line_ = nullptr;

TEST_F(Adapter, InfoAndClosedAdapter) {
  int kind = 99;
  const char* name = g_api.GetInfo(nullptr);  // writes nothing
  ASSERT_NE(name, nullptr);
  EXPECT_GT(strlen(name), 0u);
  EXPECT_STREQ(g_api.GetInfo(&kind), name);
  EXPECT_EQ(kind, AUDIO_ADAPTER_KIND);

  // Before AudioOpen every function that needs the line answers -2.
  static const char digits[] = "1";
  struct {
    const char* what;
    std::function<int()> call;
  } closed[] = {
      {"AudioClose", [] { return g_api.Close(); }},
      {"AudioHangup", [] { return g_api.Hangup(0); }},
      {"AudioConnect", [] { return g_api.Connect("123", "", 0, -1, 1, nullptr); }},
      {"AudioReconnect", [] { return g_api.Reconnect(0, 1, nullptr); }},
      {"AudioSendData", [] { return g_api.SendData(0, digits, 1, 264); }},
      {"AudioSendFile", [] { return g_api.SendFile(0, "x", 264); }},
      {"AudioSendDTMF", [&] { return g_api.SendDTMF(0, digits); }},
      {"AudioServiceRequest", [] { return g_api.ServiceRequest(0, 1); }},
      {"AudioCallTransfer", [] { return g_api.CallTransfer(0, 1, 1); }},
      {"AudioConference", [] { return g_api.Conference(0, 1, 1); }},
      {"AudioSetParam", [] { return g_api.SetParam(-1, 0, 50); }},
      {"AudioGetParam", [] { return g_api.GetParam(-1, 0); }},
      {"AudioGetState", [] { return g_api.GetState(0); }},
  };
  for (auto& c : closed) EXPECT_EQ(c.call(), AUDIO_ERR_NOT_ACTIVE) << c.what;

  // These work while closed.
  g_api.Debug(-3);
  EXPECT_STREQ(g_api.GetVerboseInfo(0), "No Error");
  EXPECT_STREQ(g_api.GetVerboseInfo(-5), "Wrong argument in function call");
  EXPECT_STREQ(g_api.GetVerboseInfo(-10), "Value is read-only");
  EXPECT_STREQ(g_api.GetVerboseInfo(-23), "WRONG CAPI version (not 2.x)");
  EXPECT_STREQ(g_api.GetVerboseInfo(0x7777), "unknown code 7777");
  // A callback that is not code is refused and the previous one stays.
  static int notCode = 0;
  EXPECT_EQ(g_api.SetCallback(reinterpret_cast<AudioCallbackFn>(&notCode)), AUDIO_ERR_POINTER);
  EXPECT_EQ(g_api.SetCallback(nullptr), 0);

  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(g_api.Open(), AUDIO_ERR_ACTIVE);
  line_->Detach();
  EXPECT_EQ(g_api.Close(), 0);
  opened_ = false;
  EXPECT_EQ(g_api.Close(), AUDIO_ERR_NOT_ACTIVE);
}

TEST_F(Adapter, Parameters) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int n = Channels();
  ASSERT_GT(n, 0);
  EXPECT_EQ(g_api.GetParam(-1, AUDIO_PARAM_RECEIVE_VOLUME), 100);
  EXPECT_EQ(g_api.GetParam(-1, AUDIO_PARAM_SEND_VOLUME), 100);
  EXPECT_EQ(g_api.GetParam(-1, AUDIO_PARAM_BLOCK_SIZE), 2048);
  EXPECT_EQ(g_api.SetParam(-1, AUDIO_PARAM_UNCONFIRMED, 7), 0);  // a plain default
  EXPECT_EQ(g_api.GetParam(-1, AUDIO_PARAM_UNCONFIRMED), 7);
  EXPECT_EQ(g_api.SetParam(-1, AUDIO_PARAM_SEND_VOLUME, 80), 0);
  struct {
    int channel, index, want;
  } bad[] = {{-2, 0, AUDIO_ERR_PARAM}, {n, 0, AUDIO_ERR_PARAM}, {-1, 5, AUDIO_ERR_PARAM},
             {0, 0, AUDIO_ERR_STATE}};  // channel 0 is free
  for (auto& b : bad) {
    EXPECT_EQ(g_api.SetParam(b.channel, b.index, 1), b.want) << b.channel << "/" << b.index;
    EXPECT_EQ(g_api.GetParam(b.channel, b.index), b.want) << b.channel << "/" << b.index;
  }
  EXPECT_EQ(g_api.GetState(-1), AUDIO_ERR_PARAM);
  EXPECT_EQ(g_api.GetState(n), AUDIO_ERR_PARAM);
  EXPECT_EQ(g_api.GetState(0), AUDIO_STATE_IDLE);

  // A busy channel copies the defaults; its counter of blocks is read only.
  int ch = Place("555");
  ASSERT_GE(ch, 0);
  EXPECT_EQ(g_api.GetParam(ch, AUDIO_PARAM_SEND_VOLUME), 80);
  EXPECT_EQ(g_api.SetParam(ch, AUDIO_PARAM_UNCONFIRMED, 3), AUDIO_ERR_READONLY);
  EXPECT_EQ(g_api.SetParam(ch, AUDIO_PARAM_RECEIVE_VOLUME, 50), 0);
  EXPECT_EQ(g_api.GetParam(ch, AUDIO_PARAM_RECEIVE_VOLUME), 50);
  EXPECT_EQ(g_api.GetParam(-1, AUDIO_PARAM_RECEIVE_VOLUME), 100);
  g_api.Hangup(ch);
  EXPECT_TRUE(TakeEvent(ch, AUDIOCB_HANGUP, 5000));
}

TEST_F(Adapter, ConnectArguments) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int n = Channels();
  std::string longNumber(128, '1');
  struct {
    const char* called;
    int ref, type, want;
  } cases[] = {
      {nullptr, -1, 1, AUDIO_ERR_POINTER},
      {longNumber.c_str(), -1, 1, AUDIO_ERR_POINTER},
      {"", -1, 1, AUDIO_ERR_PARAM},
      {"030-1234", -1, 1, AUDIO_ERR_PARAM},
      {"030 1234", -1, 1, AUDIO_ERR_PARAM},
      {"0301234", -1, 4, AUDIO_ERR_PARAM},  // no B protocol for a network request
      {"0301234", -1, 5, AUDIO_ERR_PARAM},
      {"0301234", n, 1, AUDIO_ERR_PARAM},   // a reference channel that cannot exist
      {"0301234", 0, 1, AUDIO_ERR_PARAM},   // a reference channel without call
  };
  for (auto& c : cases)
    EXPECT_EQ(g_api.Connect(c.called, "", 0, c.ref, c.type, nullptr), c.want)
        << (c.called ? c.called : "(null)") << " ref " << c.ref << " type " << c.type;
  EXPECT_EQ(g_api.Connect("123", longNumber.c_str(), 0, -1, 1, nullptr), AUDIO_ERR_POINTER);

  // Digits, "*", "#" and "+" are a valid number; the call is placed and
  // alerting, connection and hang-up follow.
  int ch = Place("+49*30#1");
  ASSERT_GE(ch, 0);
  ASSERT_LT(ch, n);
  Event ring, call, hangup;
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_RING, 5000, &ring));
  EXPECT_EQ(ring.p1, AUDIO_CONN_SPEECH);
  EXPECT_EQ(ring.n1, "+49*30#1");
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_CALL, 5000, &call));
  EXPECT_EQ(call.p1, AUDIO_CONN_SPEECH);
  EXPECT_EQ(call.p2, AUDIO_INFO_SIZE);
  EXPECT_EQ(call.n0, "4711");
  EXPECT_EQ(call.n1, "+49*30#1");
  EXPECT_EQ(call.stateInside & AUDIO_STATE_CONNECTED, AUDIO_STATE_CONNECTED);
  EXPECT_EQ(g_api.GetState(ch), AUDIO_STATE_CONNECTED);
  EXPECT_EQ(g_api.Hangup(ch), 0);
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_HANGUP, 5000, &hangup));
  EXPECT_EQ(g_api.GetState(ch), AUDIO_STATE_IDLE);
  EXPECT_EQ(g_api.Hangup(ch), AUDIO_ERR_PARAM);  // the channel is free again
}

TEST_F(Adapter, OutgoingOutcomes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(line_->SetOutcome("111", "busy"));
  ASSERT_TRUE(line_->SetOutcome("222", "noanswer"));
  ASSERT_TRUE(line_->SetOutcome("333", "answer"));
  int busy = Place("111");
  ASSERT_GE(busy, 0);
  Event e;
  ASSERT_TRUE(TakeEvent(busy, AUDIOCB_HANGUP, 5000, &e));
  EXPECT_NE(e.p2, 0);
  EXPECT_TRUE(EventsOf(busy).empty());

  int silent = Place("222");
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(TakeEvent(silent, AUDIOCB_RING, 5000));
  // Alerting ends the set-up phase.
  EXPECT_EQ(g_api.GetState(silent), AUDIO_STATE_RINGING);
  ASSERT_TRUE(TakeEvent(silent, AUDIOCB_HANGUP, 10000, &e));
  EXPECT_NE(e.p2, 0);
  for (auto& left : EventsOf(silent)) EXPECT_NE(left.event, AUDIOCB_CALL);

  int answered = Place("333", AUDIO_CONN_FAX);
  ASSERT_GE(answered, 0);
  ASSERT_TRUE(TakeEvent(answered, AUDIOCB_CALL, 5000, &e));
  EXPECT_EQ(e.p1, AUDIO_CONN_FAX);
  g_api.Hangup(answered);
  ASSERT_TRUE(TakeEvent(answered, AUDIOCB_HANGUP, 5000, &e));
  EXPECT_TRUE(e.hasFax) << "the hang-up of a fax call carries its fax result";

  // A rejected call with the network's cause; a cleared call with the
  // cause the network reports for it.
  ASSERT_TRUE(line_->SetOutcome("444", "reject 50 cause 0x34AC"));
  ASSERT_TRUE(line_->SetOutcome("555", "answer 50 50 clear 0x3314"));
  int rejected = Place("444");
  ASSERT_GE(rejected, 0);
  ASSERT_TRUE(TakeEvent(rejected, AUDIOCB_HANGUP, 5000, &e));
  EXPECT_EQ(e.p2, 0x34AC);
  int cleared = Place("555", AUDIO_CONN_FAX);
  ASSERT_GE(cleared, 0);
  ASSERT_TRUE(TakeEvent(cleared, AUDIOCB_CALL, 5000, &e));
  g_api.Hangup(cleared);
  ASSERT_TRUE(TakeEvent(cleared, AUDIOCB_HANGUP, 5000, &e));
  EXPECT_EQ(e.p2, 0x3314);
}

// The ring rounds at their real pace: the first question after about 3 s,
// then about every 2.5 s, one record across the rounds with words 7 and 8
// kept, until an answer that is not negative.
TEST_F(Adapter, RingRounds) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  std::vector<Event> rounds;
  std::vector<std::chrono::steady_clock::time_point> when;
  g_ringAnswer = [&](const Event& e, AudioRingInfo* r) {
    rounds.push_back(e);
    when.push_back(std::chrono::steady_clock::now());
    if (e.w6 == 1) {
      r->word7 = -3;
      r->word8 = 12345;
      snprintf(r->called, AUDIO_RING_NUMBER_SIZE, "scribbled");  // made afresh next round
    }
    return e.w6 < 3 ? -1 : AUDIO_CONN_SPEECH;
  };
  auto start = std::chrono::steady_clock::now();
  int32_t before = static_cast<int32_t>(time(nullptr));
  int call = line_->Ring(AUDIO_CONN_SPEECH, "0301111", "200", "0302222");
  ASSERT_GE(call, 0);
  Event connected;
  ASSERT_TRUE(TakeEvent([](const Event& e) { return e.event == AUDIOCB_CALL; }, 15000, &connected));
  ASSERT_EQ(rounds.size(), 3u);
  auto ms = [](auto a, auto b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
  };
  EXPECT_GE(ms(start, when[0]), 2000);
  EXPECT_LE(ms(start, when[0]), 6000);
  EXPECT_GE(ms(when[0], when[1]), 1500);
  EXPECT_LE(ms(when[0], when[1]), 5000);
  for (size_t i = 0; i < rounds.size(); i++) {
    const Event& e = rounds[i];
    EXPECT_EQ(e.channel, connected.channel);
    EXPECT_EQ(e.p1, AUDIO_CONN_SPEECH);
    EXPECT_EQ(e.p2, AUDIO_INFO_SIZE);
    EXPECT_EQ(e.record, rounds[0].record) << "one ring record for the whole call";
    EXPECT_EQ(e.n0, "0301111");
    EXPECT_EQ(e.n1, "200");
    EXPECT_EQ(e.n2, "0302222");
    EXPECT_EQ(e.n3, "");
    EXPECT_EQ(e.n4, "");
    EXPECT_GE(e.w5, before);
    EXPECT_LE(e.w5, before + 2);
    EXPECT_EQ(e.w5, rounds[0].w5);
    EXPECT_EQ(e.w6, static_cast<intptr_t>(i + 1));
    EXPECT_EQ(e.w7, i == 0 ? 0 : -3);
    EXPECT_EQ(e.w8, i == 0 ? 0 : 12345);
  }
  EXPECT_EQ(connected.p1, AUDIO_CONN_SPEECH);
  EXPECT_EQ(connected.n0, "0301111");
  EXPECT_EQ(connected.n1, "200");
  // The redirecting number reported by the network follows the acceptance.
  Event redirect;
  ASSERT_TRUE(TakeEvent(connected.channel, AUDIOCB_REDIRECT, 5000, &redirect));
  EXPECT_EQ(redirect.n2, "0302222");
  EXPECT_EQ(redirect.w5, 0);
  EXPECT_EQ(redirect.w6, 0);
  ASSERT_TRUE(line_->RemoteHangup(call, 0x3490));
  Event hangup;
  ASSERT_TRUE(TakeEvent(connected.channel, AUDIOCB_HANGUP, 5000, &hangup));
  EXPECT_EQ(hangup.p2, 0x3490);
  EXPECT_EQ(hangup.n0, "0301111");
}

// Which ends of an incoming call produce a hang-up event.
TEST_F(Adapter, HangupEventOnlyForSignalledCalls) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  // Ends before its first ring question: nothing at all.
  g_ringAnswer = [](const Event&, AudioRingInfo*) { return -1; };
  int early = line_->Ring(AUDIO_CONN_SPEECH, "0309001", "200", "");
  ASSERT_GE(early, 0);
  usleep(300000);
  ASSERT_TRUE(line_->RemoteHangup(early, 0x3490));
  usleep(4000000);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& e : g_events) EXPECT_NE(e.n0, "0309001") << "event " << e.event;
  }
  line_->FastRings();

  // Ends after ringing unanswered: a hang-up event.
  int rung = line_->Ring(AUDIO_CONN_SPEECH, "0309002", "200", "");
  Event ring, e;
  ASSERT_TRUE(TakeEvent([](const Event& x) { return x.event == AUDIOCB_RING && x.n0 == "0309002"; },
                        5000, &ring));
  ASSERT_TRUE(line_->RemoteHangup(rung, 0x3490));
  ASSERT_TRUE(TakeEvent(ring.channel, AUDIOCB_HANGUP, 5000, &e));
  EXPECT_EQ(e.p2, 0x3490);

  // Ignored (36) and deflected (32): the adapter leaves the call, no hang-up.
  g_ringAnswer = [](const Event& x, AudioRingInfo* r) {
    if (x.n0 == "0309003") return static_cast<int>(AUDIO_RING_IGNORE);
    snprintf(r->called, AUDIO_RING_NUMBER_SIZE, "0309999");
    return static_cast<int>(AUDIO_RING_DEFLECT);
  };
  int ignored = line_->Ring(AUDIO_CONN_SPEECH, "0309003", "200", "");
  int deflected = line_->Ring(AUDIO_CONN_SPEECH, "0309004", "200", "");
  ASSERT_GE(ignored, 0);
  ASSERT_GE(deflected, 0);
  EXPECT_EQ(line_->DeflectedTo(deflected, 5000), "0309999");
  usleep(500000);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& x : g_events) EXPECT_NE(x.event, AUDIOCB_HANGUP) << x.n0;
  }
  line_->RemoteHangup(ignored, 0x3490);
  line_->RemoteHangup(deflected, 0x3490);
  usleep(200000);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& x : g_events) EXPECT_NE(x.event, AUDIOCB_HANGUP) << x.n0;
}

TEST_F(Adapter, KeysAudioAndPlaying) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int call;
  int ch = IncomingConnected("0305555", "300", AUDIO_CONN_SPEECH, &call);
  ASSERT_GE(ch, 0);

  ASSERT_TRUE(line_->Dtmf(call, "12#"));
  Event e;
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_DTMF, 5000, &e));
  EXPECT_EQ(e.bytes, "12#");
  EXPECT_EQ(e.p2, 3);

  // Received audio arrives in blocks of 160 samples in format 264.
  std::string pcm;
  for (int i = 0; i < 400; i++) {
    int16_t s = static_cast<int16_t>(i * 37);
    pcm.append(reinterpret_cast<const char*>(&s), 2);
  }
  std::string in = zt::Root() + "/in.pcm";
  zt::WriteFile(in, pcm);
  ASSERT_TRUE(line_->SendAudio(call, in));
  std::string received;
  while (received.size() < pcm.size()) {
    ASSERT_TRUE(TakeEvent(ch, AUDIOCB_DATA, 5000, &e)) << received.size();
    EXPECT_EQ(e.p1, 264);
    EXPECT_LE(e.p2, 160);
    received += e.bytes;
  }
  EXPECT_EQ(received, line_->LineCoded(pcm));

  // A file plays at line speed: progress counts from the whole length down
  // to 0, then the end; the line heard exactly the file. The prompt is
  // longer than the 448 ms an adapter may hand the line ahead of time.
  std::string out = zt::Root() + "/prompt.pcm";
  std::string prompt(2 * 8000, '\0');  // 8000 samples, 1 s
  for (size_t i = 0; i < prompt.size(); i++) prompt[i] = static_cast<char>(i * 7);
  zt::WriteFile(out, prompt);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(g_api.SendFile(ch, out.c_str(), 264), 0);
  EXPECT_EQ(g_api.GetState(ch), AUDIO_STATE_CONNECTED | AUDIO_STATE_PLAYING);
  std::vector<int> progress;
  for (;;) {
    ASSERT_TRUE(TakeEvent(
        [&](const Event& x) {
          return x.channel == ch && (x.event == AUDIOCB_PLAY_PROGRESS || x.event == AUDIOCB_PLAY_END);
        },
        5000, &e));
    if (e.event == AUDIOCB_PLAY_END) break;
    progress.push_back(e.p2);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    start).count();
  EXPECT_GE(took, 1000 - 448) << "played faster than the line carries it";
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 8000);
  EXPECT_EQ(progress.back(), 0);
  for (size_t i = 1; i < progress.size(); i++) EXPECT_LE(progress[i], progress[i - 1]);
  EXPECT_EQ(line_->Played(call), line_->LineCoded(prompt));
  EXPECT_EQ(g_api.GetState(ch), AUDIO_STATE_CONNECTED);

  // Arguments of AudioSendFile; a null path stops playing with the end event.
  std::string longPath(300, 'a');
  EXPECT_EQ(g_api.SendFile(ch, longPath.c_str(), 264), AUDIO_ERR_POINTER);
  EXPECT_EQ(g_api.SendFile(ch, (zt::Root() + "/missing.pcm").c_str(), 264), AUDIO_ERR_FILE);
  EXPECT_EQ(g_api.SendFile(ch + 1000, out.c_str(), 264), AUDIO_ERR_PARAM);
  std::string longPrompt(2 * 8000 * 5, '\x01');  // 5 s
  zt::WriteFile(out, longPrompt);
  ASSERT_EQ(g_api.SendFile(ch, out.c_str(), 264), 0);
  usleep(100000);
  ASSERT_EQ(g_api.SendFile(ch, nullptr, 0), 0);
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_PLAY_END, 2000));
  EXPECT_EQ(g_api.GetState(ch), AUDIO_STATE_CONNECTED);

  // A fax tone during a speech call, then the switch to fax.
  ASSERT_TRUE(line_->Dtmf(call, "X"));
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_DTMF, 5000, &e));
  EXPECT_EQ(e.bytes, "X");
  EXPECT_EQ(g_api.Reconnect(ch, 4, nullptr), AUDIO_ERR_PARAM);
  ASSERT_EQ(g_api.Reconnect(ch, AUDIO_CONN_FAX, "+49 30 1"), 0);
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_CALL, 5000, &e));
  EXPECT_EQ(e.p1, AUDIO_CONN_FAX);

  ASSERT_TRUE(line_->RemoteHangup(call, 0x3490));
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_HANGUP, 5000, &e));
  EXPECT_EQ(g_api.SendFile(ch, out.c_str(), 264), AUDIO_ERR_PARAM);
}

TEST_F(Adapter, ServicesAndReservation) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int call;
  int ch = IncomingConnected("0306666", "400", AUDIO_CONN_SPEECH, &call);
  ASSERT_GE(ch, 0);
  Event e;
  EXPECT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_RETRIEVE), AUDIO_ERR_STATE);  // not held
  ASSERT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_HOLD), 0);
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_HOLD, 5000, &e));
  EXPECT_EQ(e.p2, 0);
  EXPECT_EQ(g_api.GetState(ch) & AUDIO_STATE_HELD, AUDIO_STATE_HELD);
  ASSERT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_RETRIEVE), 0);
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_RETRIEVE, 5000, &e));
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_CALL, 5000, &e)) << "a retrieved call is connected again";
  EXPECT_EQ(g_api.GetState(ch), AUDIO_STATE_CONNECTED);
  EXPECT_EQ(g_api.ServiceRequest(ch, 5), AUDIO_ERR_PARAM);
  EXPECT_EQ(g_api.ServiceRequest(ch, 0), AUDIO_ERR_PARAM);

  // A reservation holds a line until it is given back (service 4): with it
  // one call fewer can be placed.
  auto fill = [&]() {
    std::vector<int> placed;
    for (int i = 0; i < 64; i++) {
      int c = g_api.Connect("777", "", 0, -1, AUDIO_CONN_SPEECH, nullptr);
      if (c < 0) {
        EXPECT_EQ(c, AUDIO_ERR_RESOURCE);
        break;
      }
      placed.push_back(c);
    }
    for (int c : placed) g_api.Hangup(c);
    for (int c : placed) EXPECT_TRUE(TakeEvent(c, AUDIOCB_HANGUP, 5000));
    return static_cast<int>(placed.size());
  };
  int without = fill();
  ASSERT_GE(without, 1) << "the line needs room for one more call";
  ASSERT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_RESERVE), 0);
  EXPECT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_RESERVE), 1);  // already holds one
  EXPECT_EQ(fill(), without - 1);
  EXPECT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_RELEASE), 0);
  EXPECT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_RELEASE), 0);  // nothing held: still 0
  EXPECT_EQ(fill(), without);

  // The reserved line carries the dialog's consultation call.
  ASSERT_EQ(g_api.ServiceRequest(ch, AUDIO_SERVICE_RESERVE), 0);
  std::vector<int> others;
  for (int i = 0; i < without - 1; i++) others.push_back(Place("888"));
  int consult = Place("999", AUDIO_CONN_SPEECH, ch);
  EXPECT_GE(consult, 0);
  for (int c : others) g_api.Hangup(c);
  if (consult >= 0) g_api.Hangup(consult);
  g_api.Hangup(ch);
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_HANGUP, 5000));
}

TEST_F(Adapter, TransferAndConference) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int call, held, active;
  ASSERT_NO_FATAL_FAILURE(CallPair(&held, &active, &call));
  Event e;

  EXPECT_EQ(g_api.CallTransfer(held, active, 1), AUDIO_ERR_STATE);  // first call not held
  EXPECT_EQ(g_api.CallTransfer(held, active, 6), AUDIO_ERR_PARAM);
  EXPECT_EQ(g_api.CallTransfer(held, held, 1), AUDIO_ERR_PARAM);
  EXPECT_EQ(g_api.Conference(held, active, 1), AUDIO_ERR_STATE);
  ASSERT_EQ(g_api.ServiceRequest(held, AUDIO_SERVICE_HOLD), 0);
  ASSERT_TRUE(TakeEvent(held, AUDIOCB_HOLD, 5000));

  // Arguments the other way round are taken as meant.
  ASSERT_EQ(g_api.Conference(active, held, 1), 0);
  ASSERT_TRUE(TakeEvent([](const Event& x) { return x.event == AUDIOCB_3PTY_BEGIN; }, 5000, &e));
  EXPECT_EQ(e.p2, 0);
  ASSERT_EQ(g_api.Conference(held, active, 0), 0);
  ASSERT_TRUE(TakeEvent([](const Event& x) { return x.event == AUDIOCB_3PTY_END; }, 5000, &e));

  ASSERT_EQ(g_api.CallTransfer(held, active, 1), 0);
  ASSERT_TRUE(TakeEvent([](const Event& x) { return x.event == AUDIOCB_ECT; }, 5000, &e));
  EXPECT_EQ(e.p2, 0);
  EXPECT_TRUE(TakeEvent(held, AUDIOCB_HANGUP, 5000));
  EXPECT_TRUE(TakeEvent(active, AUDIOCB_HANGUP, 5000));
}

// Hold, retrieve and transfer that the network refuses: each request is
// sent, its event carries the network's info and the calls stay as they
// were.
TEST_F(Adapter, RefusedServicesLeaveTheCallsAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int call, held, active;
  ASSERT_NO_FATAL_FAILURE(CallPair(&held, &active, &call));
  Event e;
  ASSERT_TRUE(line_->Refuse("hold", 0x3011));
  ASSERT_EQ(g_api.ServiceRequest(held, AUDIO_SERVICE_HOLD), 0);
  ASSERT_TRUE(TakeEvent(held, AUDIOCB_HOLD, 5000, &e));
  EXPECT_EQ(e.p2, 0x3011);
  EXPECT_EQ(g_api.GetState(held), AUDIO_STATE_CONNECTED);
  ASSERT_TRUE(line_->Refuse("hold", 0));
  ASSERT_EQ(g_api.ServiceRequest(held, AUDIO_SERVICE_HOLD), 0);
  ASSERT_TRUE(TakeEvent(held, AUDIOCB_HOLD, 5000, &e));
  EXPECT_EQ(e.p2, 0);
  ASSERT_TRUE(line_->Refuse("retrieve", 0x3012));
  ASSERT_EQ(g_api.ServiceRequest(held, AUDIO_SERVICE_RETRIEVE), 0);
  ASSERT_TRUE(TakeEvent(held, AUDIOCB_RETRIEVE, 5000, &e));
  EXPECT_EQ(e.p2, 0x3012);
  EXPECT_EQ(g_api.GetState(held), AUDIO_STATE_HELD);
  ASSERT_TRUE(line_->Refuse("transfer", 0x3013));
  ASSERT_EQ(g_api.CallTransfer(held, active, AUDIO_TRANSFER_IMPLICIT), 0);
  ASSERT_TRUE(TakeEvent(held, AUDIOCB_ECT, 5000, &e));
  EXPECT_EQ(e.p2, 0x3013);
  EXPECT_FALSE(TakeEvent(held, AUDIOCB_HANGUP, 300));
  EXPECT_EQ(g_api.GetState(held), AUDIO_STATE_HELD);
  EXPECT_EQ(g_api.GetState(active), AUDIO_STATE_CONNECTED);
  for (const char* service : {"retrieve", "transfer"}) ASSERT_TRUE(line_->Refuse(service, 0));
  g_api.Hangup(active);
  g_api.Hangup(held);
  EXPECT_TRUE(TakeEvent(active, AUDIOCB_HANGUP, 5000));
  EXPECT_TRUE(TakeEvent(held, AUDIOCB_HANGUP, 5000));
}

// Mode 3: the line joins the two calls without a hold and keeps them until
// one side clears, then clears the other.
TEST_F(Adapter, JoinedCallsEndTogether) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int call, first, second;
  ASSERT_NO_FATAL_FAILURE(CallPair(&first, &second, &call));
  Event e;
  ASSERT_EQ(g_api.CallTransfer(first, second, AUDIO_TRANSFER_INTERCONNECT), 0);
  EXPECT_FALSE(TakeEvent(second, AUDIOCB_HANGUP, 300)) << "joined calls stay";
  EXPECT_EQ(g_api.GetState(first), AUDIO_STATE_CONNECTED);
  ASSERT_TRUE(line_->RemoteHangup(call, 0x3490));
  ASSERT_TRUE(TakeEvent(first, AUDIOCB_HANGUP, 5000, &e));
  ASSERT_TRUE(TakeEvent(second, AUDIOCB_HANGUP, 5000, &e));
  EXPECT_EQ(e.p2, 0x3490);
}

// Sent blocks wait for the line's confirmation; parameter 4 counts them,
// and a block offered while seven wait is answered 0x1103 and not taken.
// What a call sent stays readable after its clearing.
TEST_F(Adapter, SentBlocksWaitForConfirmation) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(line_->SetOutcome("333", "answer"));
  ASSERT_TRUE(line_->ConfirmDelay(1500));
  int ch = Place("333", AUDIO_CONN_FAX);
  ASSERT_GE(ch, 0);
  Event e;
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_CALL, 5000, &e));
  std::string sent;
  for (int i = 0; i < 7; i++) {
    std::string block(100, static_cast<char>('a' + i));
    ASSERT_EQ(g_api.SendData(ch, block.data(), 100, AUDIO_CONN_FAX), 0) << i;
    sent += block;
    EXPECT_EQ(g_api.GetParam(ch, AUDIO_PARAM_UNCONFIRMED), i + 1);
  }
  std::string last(100, 'z');
  EXPECT_EQ(g_api.SendData(ch, last.data(), 100, AUDIO_CONN_FAX), 0x1103);
  int waiting = 7;
  for (int i = 0; i < 400 && waiting > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiting = g_api.GetParam(ch, AUDIO_PARAM_UNCONFIRMED);
  }
  ASSERT_EQ(waiting, 0);
  ASSERT_EQ(g_api.SendData(ch, last.data(), 100, AUDIO_CONN_FAX), 0);
  sent += last;
  line_->ConfirmDelay(0);
  g_api.Hangup(ch);
  ASSERT_TRUE(TakeEvent(ch, AUDIOCB_HANGUP, 5000));
  EXPECT_TRUE(line_->Played(ch) == sent);
}

// Exports called from inside the callback do not dead-lock: the call is
// asked about while it rings and hung up from its own connect event.
TEST_F(Adapter, ExportsFromInsideTheCallback) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::atomic<int> hungUp{-100};
  g_ringAnswer = [&](const Event& e, AudioRingInfo*) {
    return g_api.GetState(e.channel) >= 0 ? AUDIO_CONN_SPEECH : -1;
  };
  g_onEvent = [&](const Event& e) {
    if (e.event == AUDIOCB_CALL) hungUp = g_api.Hangup(e.channel);
  };
  int call = line_->Ring(AUDIO_CONN_SPEECH, "0301234", "600", "");
  ASSERT_GE(call, 0);
  Event connected;
  ASSERT_TRUE(TakeEvent([](const Event& e) { return e.event == AUDIOCB_CALL; }, 10000, &connected));
  EXPECT_EQ(connected.stateInside & AUDIO_STATE_CONNECTED, AUDIO_STATE_CONNECTED);
  EXPECT_TRUE(TakeEvent(connected.channel, AUDIOCB_HANGUP, 5000));
  EXPECT_EQ(hungUp.load(), 0);
}

}  // namespace
