// Calls through the CAPI adapter against capisim over the real libcapi20:
// ringing and the ring answers, incoming and outgoing calls with their
// audio, DTMF and clearing. Each test runs in a process of its own (the
// Linux library keeps its remote connection once used); the ring wait runs
// with a short step, so a round lasts a few milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capi/capicall.h"
#include "audio/capi/capiconn.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capiloop.h"
#include "audio/capi/capimsg.h"
#include "audio/capi/tests/capisim_fixture.h"
#include "audio/wav.h"
#include "common/profile.h"
#include "sim/capisim/capisim.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Event {
  int channel = -1, event = 0, p1 = 0, p2 = 0;
  std::string data;  // digits of AUDIOCB_DTMF, samples or bytes of AUDIOCB_DATA
  intptr_t ringCount = 0;
  // AUDIOCB_HANGUP: the remote fax station id and the fax result.
  std::string faxId;
  std::optional<AudioFaxResult> fax;
};

// What the server would see; the ring answers come from `answers` in turn
// (the last one repeats).
class Server {
 public:
  void SetAnswers(std::vector<int> answers) {
    std::lock_guard<std::mutex> g(mu_);
    answers_ = std::move(answers);
    rings_ = 0;
  }

  int On(int channel, int event, int p1, int p2, const void* data) {
    std::lock_guard<std::mutex> g(mu_);
    Event e;
    e.channel = channel;
    e.event = event;
    e.p1 = p1;
    e.p2 = p2;
    int result = 0;
    if (event == AUDIOCB_DTMF) e.data = static_cast<const char*>(data);
    if (event == AUDIOCB_CALL) types_[channel] = p1;
    if (event == AUDIOCB_DATA)
      e.data.assign(static_cast<const char*>(data), size_t(p2) * (types_[channel] == AUDIO_CONN_SPEECH ? 2 : 1));
    if (event == AUDIOCB_HANGUP && data) {
      const AudioCallInfo* info = static_cast<const AudioCallInfo*>(data);
      e.faxId = info->faxStationId;
      if (info->fax) e.fax = *info->fax;
    }
    if (event == AUDIOCB_RING && p2 == AUDIO_INFO_SIZE && data) {
      // An incoming call's record counts its rings (an outgoing call's
      // alerting record has 0 there).
      const AudioRingInfo* ring = static_cast<const AudioRingInfo*>(data);
      if (ring->ringCount) {
        e.ringCount = ring->ringCount;
        e.data = ring->calling;
        result = answers_[std::min(rings_, answers_.size() - 1)];
        ++rings_;
      }
    }
    events_.push_back(e);
    cv_.notify_all();
    return result;
  }
  // Waits for an event matching `match`, from index `from` on.
  std::optional<Event> Wait(std::function<bool(const Event&)> match, size_t from = 0) {
    std::unique_lock<std::mutex> g(mu_);
    std::optional<Event> found;
    cv_.wait_for(g, 10s, [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (match(events_[i])) return found = events_[i], true;
      return false;
    });
    return found;
  }
  std::vector<Event> All() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<int, int> types_;
  std::vector<int> answers_ = {0};
  size_t rings_ = 0;
};

Server* g_server = nullptr;
int OnEvent(int channel, int event, int p1, int p2, const void* data) {
  return g_server->On(channel, event, p1, p2, data);
}

auto Is(int event) {
  return [event](const Event& e) { return e.event == event; };
}
auto On(int channel, int event) {
  return [channel, event](const Event& e) { return e.channel == channel && e.event == event; };
}

// A controller with the fax protocols besides speech.
capisim::Controller FaxController() {
  capisim::Controller ctrl;
  ctrl.b1Protocols = 0x13;
  ctrl.b2Protocols = 0x13;
  ctrl.b3Protocols = 0x31;
  return ctrl;
}

// The record of a channel is free again.
bool Idle(int channel) {
  return Eventually([&] { return Load(CapiGetTables().connections[channel].state) == CAPI_IDLE; });
}

class CapiCallTest : public CapisimFixture {
 public:
  void SetUp() override {
    CapisimFixture::SetUp();
    g_server = &server_;
  }
  void TearDown() override {
    CapisimFixture::TearDown();
    g_server = nullptr;
  }
  void Open(capisim::Controller ctrl = {}, const std::string& keys = "") { OpenOn(std::vector{ctrl}, keys); }
  void OpenOn(std::vector<capisim::Controller> ctrls, const std::string& keys = "") {
    capisim::Options o;
    o.controllers = ctrls;
    CapisimFixture::OpenOn(o, &OnEvent, keys);
  }
  // Messages of one kind the adapter sent from index `from` on.
  std::vector<capisim::Message> Sent(uint8_t command, uint8_t subcommand, size_t from = 0) const {
    std::vector<capisim::Message> out;
    const auto all = sim_->Received();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].command == command && all[i].subcommand == subcommand) out.push_back(all[i]);
    return out;
  }
  // Rings and waits until the adapter answered (or cleared) the call.
  uint32_t RingAndWait(const capisim::IncomingCall& call) {
    const uint32_t plci = sim_->Ring(call);
    EXPECT_NE(plci, 0u);
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci) && sim_->Call(plci)->rejectValue >= 0; }, 10000ms));
    return plci;
  }
  // An accepted speech call with its B3 connection up: its channel.
  int Connected(uint32_t* plci) {
    server_.SetAnswers({0});
    capisim::IncomingCall call;
    call.called = "99";
    call.calling = "301234";
    const size_t from = server_.Count();
    *plci = RingAndWait(call);
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(*plci)->active; }, 5000ms));
    EXPECT_TRUE(sim_->ConnectB3(*plci));
    const auto e = server_.Wait(Is(AUDIOCB_CALL), from);
    EXPECT_TRUE(e);
    return e ? e->channel : -1;
  }
  static std::string Log() { return zt::FileExists(CapiLogPath()) ? zt::ReadFile(CapiLogPath()) : ""; }
  // The events of one kind from index `from` on.
  std::vector<Event> EventsOf(int event, size_t from = 0) {
    std::vector<Event> out;
    const auto all = server_.All();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].event == event) out.push_back(all[i]);
    return out;
  }
  Server server_;
};

// --------------------------------------------------------------- ringing

struct RingCase {
  const char* name;
  std::vector<int> answers;
  uint16_t cip;
  Bytes bc;
  uint8_t callingType;
  int wantReject;        // of CONNECT_RESP
  int wantRings;         // AUDIOCB_RING events
  bool wantAlert;        // ALERT_REQ sent
  const char* wantCalling;
};

TEST_F(CapiCallTest, RingRoundsAndAnswers) {
  Open({}, "ignore_prefix=49\n");
  const RingCase cases[] = {
      {"accept at once", {0}, 1, {}, 0x01, 0, 1, false, "301234"},
      {"three times undecided, then speech", {-1, -1, -1, 1}, 1, {}, 0x01, 0, 4, true, "301234"},
      {"fax answer to a speech call", {3}, 1, {}, 0x01, 7, 1, false, "301234"},
      {"type 4 has no B protocol", {4}, 1, {}, 0x01, 7, 1, false, "301234"},
      {"data answer to a speech call", {2}, 1, {}, 0x01, 0, 1, false, "301234"},
      {"busy", {33}, 1, {}, 0x01, 3, 1, false, "301234"},
      {"normal clearing", {34}, 1, {}, 0x01, 2, 1, false, "301234"},
      {"ignore", {36}, 1, {}, 0x01, 1, 1, false, "301234"},
      {"CIP 4 with an A-law BC is speech", {0}, 4, {0x80, 0x90, 0xA3}, 0x01, 0, 1, false, "301234"},
      {"CIP 4 without BC is refused", {0}, 4, {}, 0x01, 7, 0, false, nullptr},
      {"CIP 3 is refused", {0}, 3, {}, 0x01, 7, 0, false, nullptr},
      {"national number gets its 0", {0}, 1, {}, 0x21, 0, 1, false, "0301234"},
  };
  for (const RingCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    server_.SetAnswers(rc.answers);
    const size_t from = sim_->Received().size();
    const size_t events = server_.Count();
    capisim::IncomingCall call;
    call.cip = rc.cip;
    call.bc = rc.bc;
    call.called = "99";
    call.callingType = rc.callingType;
    call.calling = rc.callingType == 0x21 ? "301234" : "49301234";
    const uint32_t plci = RingAndWait(call);
    ASSERT_TRUE(sim_->Call(plci));
    EXPECT_EQ(sim_->Call(plci)->rejectValue, rc.wantReject);
    EXPECT_EQ(Sent(CAPI_CMD_ALERT, CAPI_REQ, from).size(), rc.wantAlert ? 1u : 0u);
    const auto all = server_.All();
    std::vector<Event> mine(all.begin() + long(events), all.end());
    int ringEvents = 0;
    for (const Event& e : mine) {
      if (e.event != AUDIOCB_RING) continue;
      ++ringEvents;
      EXPECT_EQ(e.ringCount, ringEvents) << "word 6 counts the rings";
      EXPECT_EQ(e.data, rc.wantCalling);
    }
    EXPECT_EQ(ringEvents, rc.wantRings);
    if (rc.wantReject == 0) {
      EXPECT_TRUE(sim_->HangUp(plci, 0x3490));
      EXPECT_TRUE(server_.Wait(Is(AUDIOCB_HANGUP), events));
    }
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->cleared; }, 5000ms));
    ExpectCleanProtocol();
  }
  // Every record is free again.
  EXPECT_TRUE(Eventually([&] {
    for (int ch = 0; ch < CapiGetTables().connectionCount; ++ch)
      if (Load(CapiGetTables().connections[ch].state) != CAPI_IDLE) return false;
    return true;
  }));
}

// The caller hangs up while the call still waits for its first ring: no
// event, no CONNECT_RESP, and the DISCONNECT_IND is answered.
TEST_F(CapiCallTest, CallerHangsUpBeforeTheFirstRing) {
  Open();
  CapiSetRingStep(100);
  capisim::IncomingCall call;
  call.called = "99";
  call.calling = "301234";
  const uint32_t plci = sim_->Ring(call);
  ASSERT_NE(plci, 0u);
  ASSERT_TRUE(sim_->WaitUntil([&] { return !Sent(CAPI_CMD_CONNECT, CAPI_RESP).empty() ||
                                            sim_->PendingResponses().size() == 1; }, 5000ms));
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  CapiSetRingStep(1);
  // A later call on the same record rings and is answered once.
  const uint32_t next = RingAndWait(call);
  EXPECT_EQ(sim_->Call(next)->rejectValue, 0);
  EXPECT_EQ(Sent(CAPI_CMD_CONNECT, CAPI_RESP).size(), 1u);
  for (const Event& e : server_.All()) EXPECT_NE(e.event, AUDIOCB_HANGUP);
  ExpectCleanProtocol();
}

// ----------------------------------------------------------- audio, DTMF

TEST_F(CapiCallTest, IncomingCallAudioAndDtmf) {
  Open();
  uint32_t plci = 0;
  const int ch = Connected(&plci);
  ASSERT_GE(ch, 0);
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->dtmfListening; }, 5000ms));

  // Received speech: decoded through the bit-reversed A-law table, halved at
  // receive volume 50.
  Bytes line = {WavReverseBits(G711LinearToAlaw(1000)), WavReverseBits(G711LinearToAlaw(-8000))};
  for (int volume : {100, 50}) {
    Store(CapiGetTables().connections[ch].params[AUDIO_PARAM_RECEIVE_VOLUME], volume);
    const size_t from = server_.Count();
    ASSERT_TRUE(sim_->SendData(plci, line));
    const auto e = server_.Wait(Is(AUDIOCB_DATA), from);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->p2, 2);
    int16_t s[2];
    memcpy(s, e->data.data(), sizeof s);
    EXPECT_EQ(s[0], G711AlawToLinear(G711LinearToAlaw(1000)) * volume / 100);
    EXPECT_EQ(s[1], G711AlawToLinear(G711LinearToAlaw(-8000)) * volume / 100);
  }

  // Digits: "12#" as one event; 40 digits whole, in events of at most 31.
  size_t from = server_.Count();
  ASSERT_TRUE(sim_->SendDtmf(plci, "12#"));
  auto d = server_.Wait(Is(AUDIOCB_DTMF), from);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->p2, 3);
  EXPECT_EQ(d->data, "12#");
  const std::string forty = "1234567890123456789012345678901234567890";
  from = server_.Count();
  ASSERT_TRUE(sim_->SendDtmf(plci, forty));
  ASSERT_TRUE(sim_->WaitUntil([&] {
    std::string got;
    for (const Event& e : server_.All())
      if (e.event == AUDIOCB_DTMF) got += e.data;
    return got.size() >= 3 + forty.size();
  }, 5000ms));
  std::string got;
  for (const Event& e : server_.All())
    if (e.event == AUDIOCB_DTMF && e.data != "12#") {
      EXPECT_LE(e.p2, 31);
      got += e.data;
    }
  EXPECT_EQ(got, forty);

  // Sending digits: 400 ms tones with 40 ms gaps.
  ASSERT_EQ(CapiSendDtmf(ch, "*5"), 0);
  ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->Call(plci)->dtmf.empty(); }, 5000ms));
  EXPECT_EQ(sim_->Call(plci)->dtmf[0].digits, "*5");
  EXPECT_EQ(sim_->Call(plci)->dtmf[0].toneMs, 400);

  // The log tells how many keys, never which: they are PINs and codes.
  const std::string log = Log();
  for (const std::string& line : std::vector<std::string>{"<- FACILITY_IND  DTMF (***)", "send callback AUDIOCB_DTMF (***)",
                                 "send callback AUDIOCB_DTMF (" + std::string(31, '*') + ")",
                                 "send callback AUDIOCB_DTMF (" + std::string(9, '*') + ")",
                                 "<- FACILITY_IND  DTMF (" + std::string(40, '*') + ")",
                                 "-> FACILITY_REQ  Send DTMF (**)"})
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  for (const char* digits : {"12#", "123456789", "*5"}) EXPECT_EQ(log.find(digits), std::string::npos) << digits;
  EXPECT_EQ(sim_->Call(plci)->dtmf[0].gapMs, 40);

  // 1600 bytes of 16-bit PCM: 800 line bytes in blocks of 512 and 288, the
  // progress 800 (the file added), 800, 288 (before each block), 0, then
  // the end; a second file follows without a gap.
  std::vector<int16_t> pcm(800);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i % 40) * 500 - 10000);
  const std::string file = zt::Root() + "/prompt.pcm";
  zt::WriteFile(file, std::string(reinterpret_cast<const char*>(pcm.data()), 1600));
  from = server_.Count();
  ASSERT_EQ(CapiSendFile(ch, file.c_str(), AUDIO_FORMAT_PCM16_8K), 0);
  ASSERT_TRUE(server_.Wait(Is(AUDIOCB_PLAY_END), from));
  std::vector<int> progress;
  for (size_t i = from; i < server_.All().size(); ++i)
    if (server_.All()[i].event == AUDIOCB_PLAY_PROGRESS) progress.push_back(server_.All()[i].p2);
  EXPECT_EQ(progress, (std::vector<int>{800, 800, 288, 0}));
  Bytes want(800);
  for (size_t i = 0; i < pcm.size(); ++i) want[i] = WavReverseBits(G711LinearToAlaw(pcm[i]));
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->played.size() >= 800; }, 5000ms));
  EXPECT_EQ(sim_->Call(plci)->played, want);

  from = server_.Count();
  ASSERT_EQ(CapiSendFile(ch, file.c_str(), AUDIO_FORMAT_PCM16_8K), 0);
  ASSERT_EQ(CapiSendFile(ch, file.c_str(), AUDIO_FORMAT_PCM16_8K), 0);
  ASSERT_TRUE(server_.Wait(Is(AUDIOCB_PLAY_END), from));
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->played.size() >= 2400; }, 5000ms));
  const Bytes played = sim_->Call(plci)->played;
  EXPECT_EQ(Bytes(played.begin() + 800, played.end()),
            [&] { Bytes two = want; two.insert(two.end(), want.begin(), want.end()); return two; }());

  // The network clears.
  from = server_.Count();
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  const auto h = server_.Wait(Is(AUDIOCB_HANGUP), from);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->p2, 0x3490);
  ExpectCleanProtocol();
}

// Key detection starts with the confirmation of its FACILITY_REQ: DTMF
// information 0 sets "active", anything else leaves it off, and "starting"
// ends either way, so the first prompt of a call is not held back by it.
TEST_F(CapiCallTest, DtmfStartIsConfirmed) {
  capisim::Controller ok, refusing;
  refusing.dtmfInfo = 0x3011;
  OpenOn({ok, refusing});
  struct Row {
    unsigned controller;
    bool active;
  };
  for (const Row& row : {Row{1, true}, Row{2, false}}) {
    SCOPED_TRACE(row.controller);
    server_.SetAnswers({0});
    capisim::IncomingCall call;
    call.controller = row.controller;
    call.called = "99";
    call.calling = "301234";
    const size_t from = server_.Count();
    const uint32_t plci = RingAndWait(call);
    ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->active; }, 5000ms));
    ASSERT_TRUE(sim_->ConnectB3(plci));
    const auto e = server_.Wait(Is(AUDIOCB_CALL), from);
    ASSERT_TRUE(e);
    const int ch = e->channel;
    const uint32_t dtmfBits = kConnDtmfStarting | kConnDtmfActive;
    auto flags = [&] { return Load(CapiGetTables().connections[ch].flags) & dtmfBits; };
    ASSERT_TRUE(Eventually([&] { return Log().find("<- FACILITY_CONF DTMF") != std::string::npos && !(flags() & kConnDtmfStarting); }))
        << Log();
    EXPECT_EQ(flags(), row.active ? uint32_t(kConnDtmfActive) : 0u);
    ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
    ASSERT_TRUE(server_.Wait(Is(AUDIOCB_HANGUP), from));
  }
  EXPECT_NE(Log().find("<- FACILITY_CONF DTMF (info 0000)"), std::string::npos) << Log();
  ExpectCleanProtocol();
}

// Seven blocks may wait for their confirmation, the eighth does not fit.
TEST_F(CapiCallTest, EighthUnconfirmedBlock) {
  Open();
  uint32_t plci = 0;
  const int ch = Connected(&plci);
  ASSERT_GE(ch, 0);
  sim_->SetDataConfirm({capisim::DataConfirm::Never});
  const Bytes block(160, 0x55);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(CapiSendData(ch, block.data(), 160, AUDIO_FORMAT_ISDN_ALAW_8K), 0) << i;
  EXPECT_EQ(CapiSendData(ch, block.data(), 160, AUDIO_FORMAT_ISDN_ALAW_8K), 0x1103);
  EXPECT_EQ(CapiSendData(ch, block.data(), 2049, AUDIO_FORMAT_ISDN_ALAW_8K), AUDIO_ERR_PARAM);
  sim_->ExpectResponseFaults(CAPI_CMD_DATA_B3, false);
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  EXPECT_TRUE(server_.Wait(Is(AUDIOCB_HANGUP)));
}

// A fax call: the document arrives byte for byte; the hang-up carries the
// remote station id and the fax result.
TEST_F(CapiCallTest, IncomingFaxArrivesWhole) {
  Open(FaxController());
  server_.SetAnswers({0});
  capisim::IncomingCall call;
  call.cip = 17;
  call.called = "99";
  call.calling = "301234";
  const uint32_t plci = RingAndWait(call);
  ASSERT_EQ(sim_->Call(plci)->rejectValue, 0);
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->active; }, 5000ms));
  ASSERT_TRUE(sim_->ConnectB3(plci));
  const auto connected = server_.Wait(Is(AUDIOCB_CALL));
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->p1, AUDIO_CONN_FAX);
  capisim::FaxParty party;
  // An SFF document of two pages: its header counts them at offset 8.
  party.document = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 2, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 5000; ++i) party.document.push_back(uint8_t(i * 7 + 3));
  party.blockInterval = 1ms;
  const Bytes document = party.document;
  ASSERT_TRUE(sim_->SetFax(plci, party));
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    got.clear();
    for (const Event& e : server_.All())
      if (e.event == AUDIOCB_DATA) got += e.data;
    return got.size() >= document.size();
  }));
  EXPECT_EQ(got, std::string(document.begin(), document.end()));
  ASSERT_TRUE(Eventually([&] { return Load(CapiGetTables().connections[connected->channel].state) == CAPI_CONNECT_ACTIVE; }));
  EXPECT_EQ(CapiHangup(connected->channel), 0);
  const auto h = server_.Wait(Is(AUDIOCB_HANGUP));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->faxId, "+49 30 9999");
  ASSERT_TRUE(h->fax);
  EXPECT_EQ(h->fax->bitRate, 14400);
  EXPECT_EQ(h->fax->resolution, 1);
  EXPECT_EQ(h->fax->pages, 2);
  ExpectCleanProtocol();
}

// ------------------------------------------------------------- outgoing

TEST_F(CapiCallTest, OutgoingCalls) {
  Open({}, "target_prefix=0\nneeds_prefix_len=4\n");
  struct Case {
    const char* number;
    const char* dialled;
  } cases[] = {{"123", "123"}, {"1234", "01234"}};
  for (const Case& oc : cases) {
    SCOPED_TRACE(oc.number);
    const size_t from = server_.Count();
    const size_t sent = sim_->Received().size();
    const int ch = CapiConnect(oc.number, "5550", 1, -1, AUDIO_CONN_SPEECH, nullptr);
    ASSERT_GE(ch, 0);
    ASSERT_TRUE(sim_->WaitFor(CAPI_CMD_CONNECT, CAPI_REQ, 5000ms, sent));
    const auto req = Sent(CAPI_CMD_CONNECT, CAPI_REQ, sent);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].number, ch) << "CONNECT_REQ carries its channel";
    EXPECT_EQ(req[0].Word(1), 1) << "CIP speech";
    Bytes called = {0x80};
    called.insert(called.end(), oc.dialled, oc.dialled + strlen(oc.dialled));
    EXPECT_EQ(req[0].Bytes(2), called);
    EXPECT_EQ(req[0].Bytes(3), (Bytes{0x00, 0xA0, '5', '5', '5', '0'}));
    ASSERT_TRUE(server_.Wait(Is(AUDIOCB_RING), from));
    const auto call = server_.Wait(Is(AUDIOCB_CALL), from);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->channel, ch);
    EXPECT_EQ(CapiHangup(ch), 0);
    const auto h = server_.Wait(Is(AUDIOCB_HANGUP), from);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->channel, ch);
  }
  // Refused by CONNECT_CONF: the server hears of it at once.
  sim_->SetOutcome("777", {capisim::Outcome::Refuse, 0ms, 0x2003});
  const size_t from = server_.Count();
  const int ch = CapiConnect("777", "", 0, -1, AUDIO_CONN_SPEECH, nullptr);
  ASSERT_GE(ch, 0);
  const auto h = server_.Wait(Is(AUDIOCB_HANGUP), from);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->channel, ch);
  EXPECT_EQ(h->p2, 0x2003);
  EXPECT_TRUE(Idle(ch));
  ExpectCleanProtocol();
}

// The network clears in the wrong order: DISCONNECT_IND while the B3
// connection is up still ends the call.
TEST_F(CapiCallTest, DisconnectWhileB3IsUp) {
  Open();
  uint32_t plci = 0;
  const int ch = Connected(&plci);
  ASSERT_GE(ch, 0);
  sim_->SetBrokenClearing(true);
  sim_->ExpectResponseFaults(CAPI_CMD_DISCONNECT_B3);
  const size_t from = server_.Count();
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  const auto h = server_.Wait(Is(AUDIOCB_HANGUP), from);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->channel, ch);
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms))
      << ::testing::PrintToString(sim_->PendingResponses());
  EXPECT_TRUE(Idle(ch));
}

// ------------------------------------------------------------ clearing

// The reason of the hang-up event: the B3 connection's unless it is 0 or
// 0x3301 (a normal end), else the call's; 0x3495 gives way to the B3 reason.
TEST_F(CapiCallTest, ClearingReasons) {
  Open();
  struct Case {
    uint16_t b3Reason, reason, want;
  } cases[] = {{0, 0x3490, 0x3490}, {0x3301, 0x3490, 0x3490}, {0x3302, 0x3490, 0x3302}, {0x3301, 0x3495, 0x3301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.b3Reason << "/" << c.reason);
    uint32_t plci = 0;
    const int ch = Connected(&plci);
    ASSERT_GE(ch, 0);
    const size_t from = server_.Count();
    ASSERT_TRUE(sim_->HangUp(plci, c.reason, c.b3Reason));
    const auto h = server_.Wait(Is(AUDIOCB_HANGUP), from);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->p2, c.want);
    EXPECT_TRUE(Idle(ch));
  }
  ExpectCleanProtocol();
}

// Hung up before CONNECT_CONF named the PLCI, or (a fax) before the B3
// connection: the call is cleared with DISCONNECT_REQ all the same, the
// server hears of its end and the record is free.
TEST_F(CapiCallTest, HangupBeforeTheConnection) {
  Open(FaxController());
  sim_->SetOutcome("200", {capisim::Outcome::Answer, 10000ms});  // alerting, answered late
  struct Case {
    const char* what;
    int type;
    bool alerting;  // hung up once the call alerts (its PLCI known)
  } cases[] = {{"speech, at once", AUDIO_CONN_SPEECH, false}, {"fax, while alerting", AUDIO_CONN_FAX, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t sent = sim_->Received().size();
    const size_t from = server_.Count();
    const int ch = CapiConnect("200", "5550", 0, -1, c.type, nullptr);
    ASSERT_GE(ch, 0);
    if (c.alerting) {
      ASSERT_TRUE(server_.Wait(On(ch, AUDIOCB_RING), from));
    }
    EXPECT_EQ(CapiHangup(ch), 0);
    EXPECT_TRUE(sim_->WaitFor(CAPI_CMD_DISCONNECT, CAPI_REQ, 5000ms, sent));
    EXPECT_TRUE(Sent(CAPI_CMD_DISCONNECT_B3, CAPI_REQ, sent).empty());
    EXPECT_TRUE(server_.Wait(On(ch, AUDIOCB_HANGUP), from));
    EXPECT_TRUE(Idle(ch));
  }
  ExpectCleanProtocol();
}

// ------------------------------------------------------ blocks, bridging

// A block longer than a ring slot is cut and logged, and answered like any
// other. A confirmation with an error frees its slot all the same; one for
// a handle not in use is logged.
TEST_F(CapiCallTest, DataBlockLimitsAndConfirmations) {
  Open();
  uint32_t plci = 0;
  const int ch = Connected(&plci);
  ASSERT_GE(ch, 0);
  size_t from = server_.Count();
  Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  ASSERT_TRUE(sim_->SendData(plci, big));
  const auto e = server_.Wait(Is(AUDIOCB_DATA), from);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->p2, 2048);
  std::vector<int16_t> want(2048);
  CapiAlawToPcm(100, big.data(), want.data(), want.size());
  EXPECT_EQ(e->data, std::string(reinterpret_cast<const char*>(want.data()), 2 * want.size()));
  EXPECT_TRUE(Eventually([&] { return Log().find("DATA_B3_IND of 3000 bytes cut to 2048") != std::string::npos; }));

  CapiConnection& c = CapiGetTables().connections[ch];
  sim_->SetDataConfirm({capisim::DataConfirm::Error, 0ms, 0x300D});
  const Bytes block(160, 0x55);
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(CapiSendData(ch, block.data(), 160, AUDIO_FORMAT_ISDN_ALAW_8K), 0) << i;
    ASSERT_TRUE(Eventually([&] { return Load(c.slotsInUse) == 0; })) << "block " << i << " keeps its slot";
  }
  sim_->SetDataConfirm({});

  const uint8_t appl = uint8_t(CapiGetGlobals().appl.load());
  const uint32_t ncci = plci | 0x10000;
  for (uint16_t handle : {uint16_t(9), uint16_t(3)}) {
    const Bytes conf = {16, 0, appl, 0, 0x86, 0x81, 0x21, 0x03, uint8_t(ncci), uint8_t(ncci >> 8),
                        uint8_t(ncci >> 16), uint8_t(ncci >> 24), uint8_t(handle), 0, 0, 0};
    ASSERT_TRUE(sim_->SendRaw(0, conf));
    const std::string line = "DATA_B3_CONF for nonexisting handle (" + std::to_string(handle) + ")";
    EXPECT_TRUE(Eventually([&] { return Log().find(line) != std::string::npos; })) << line;
  }
  EXPECT_EQ(Load(c.slotsInUse), 0u);
  from = server_.Count();
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  EXPECT_TRUE(server_.Wait(Is(AUDIOCB_HANGUP), from));
  ExpectCleanProtocol();
}

// A block for a connection the adapter does not know (its call already
// freed) is still answered, once, with its own handle: the library frees
// its copy only then.
TEST_F(CapiCallTest, DataWithoutRecordIsAnsweredOnce) {
  Open();
  sim_->ExpectResponseFaults(CAPI_CMD_DATA_B3);  // capisim did not send these itself
  const uint32_t ncci = 0x10077;
  const size_t from = sim_->Received().size();
  for (uint16_t handle : {uint16_t(0x1234), uint16_t(0x1235)}) {
    capisim::Message ind;
    ASSERT_TRUE(capisim::MakeMessage(CAPI_CMD_DATA_B3, CAPI_IND, &ind));
    ind.appl = uint16_t(CapiGetGlobals().appl.load());
    ind.number = handle;
    ind.params[0].value = ncci;
    ind.payload = Bytes(32, 0x55);
    ind.params[2].value = ind.payload.size();
    ind.params[3].value = handle;
    capisim::Param data64;  // the 30-byte form
    data64.kind = capisim::Param::Qword;
    ind.params.push_back(data64);
    Bytes body = capisim::Encode(ind);
    body.insert(body.end(), ind.payload.begin(), ind.payload.end());
    ASSERT_TRUE(sim_->SendRaw(0, body));
  }
  // The second answer follows any repetition of the first.
  ASSERT_TRUE(sim_->WaitUntil([&] {
    for (const auto& m : Sent(CAPI_CMD_DATA_B3, CAPI_RESP, from)) if (m.Word(1) == 0x1235) return true;
    return false;
  }, 5000ms));
  const auto answers = Sent(CAPI_CMD_DATA_B3, CAPI_RESP, from);
  ASSERT_EQ(answers.size(), 2u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].Dword(0), ncci);
    EXPECT_EQ(answers[i].Word(1), 0x1234 + i);
    EXPECT_EQ(answers[i].number, 0x1234 + i);
  }
  EXPECT_NE(Log().find("DATA_B3_IND for nonexisting NCCI (00010077)"), std::string::npos);
  EXPECT_TRUE(server_.All().empty());
}

// Two bridged calls: what one receives goes unchanged to the other and not
// to the server, and neither sends on its own meanwhile; once the partner
// is gone the call reaches the server again.
TEST_F(CapiCallTest, BridgedCallsForwardTheirAudio) {
  Open();
  uint32_t a = 0, b = 0;
  const int chA = Connected(&a);
  const int chB = Connected(&b);
  ASSERT_GE(chA, 0);
  ASSERT_GE(chB, 0);
  EXPECT_EQ(CapiBridge(chA, chA), AUDIO_ERR_PARAM);
  ASSERT_EQ(CapiBridge(chA, chB), 0);
  size_t from = server_.Count();
  Bytes there(160), back(100, 0x33);
  for (size_t i = 0; i < there.size(); ++i) there[i] = uint8_t(i);
  ASSERT_TRUE(sim_->SendData(a, there));
  ASSERT_TRUE(sim_->SendData(b, back));
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(b)->played == there; }, 5000ms));
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(a)->played == back; }, 5000ms));
  EXPECT_TRUE(EventsOf(AUDIOCB_DATA, from).empty());
  EXPECT_EQ(CapiSendData(chA, there.data(), 160, AUDIO_FORMAT_ISDN_ALAW_8K), AUDIO_ERR_STATE);

  ASSERT_TRUE(sim_->HangUp(b, 0x3490));
  ASSERT_TRUE(server_.Wait(On(chB, AUDIOCB_HANGUP), from));
  from = server_.Count();
  ASSERT_TRUE(sim_->SendData(a, there));
  const auto data = server_.Wait(Is(AUDIOCB_DATA), from);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->channel, chA);
  ASSERT_TRUE(sim_->HangUp(a, 0x3490));
  EXPECT_TRUE(server_.Wait(On(chA, AUDIOCB_HANGUP), from));
  ExpectCleanProtocol();
}

// ------------------------------------------------------------ controllers

// All B channels of the controller in use (one by a call, the other held
// for it by a reservation): a new call rings only with `knocking`; without
// it, once a channel is free again.
TEST_F(CapiCallTest, BusyControllerAndKnocking) {
  Open();
  capisim::IncomingCall waiting;
  waiting.called = "99";
  waiting.calling = "307777";
  auto ringsOf = [&](size_t from) {
    int n = 0;
    for (const Event& e : EventsOf(AUDIOCB_RING, from)) n += e.data == waiting.calling;
    return n;
  };
  auto skipped = [] {
    const std::string log = Log(), line = "call not signaled (all B-channels of Ctrl used/requested)";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };

  uint32_t first = 0;
  int ch = Connected(&first);
  ASSERT_GE(ch, 0);
  CapiGetTables().connections[ch].reservations = 1;
  server_.SetAnswers({-1});
  size_t from = server_.Count();
  const uint32_t second = sim_->Ring(waiting);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(Eventually([&] { return skipped() >= 3; }));
  EXPECT_EQ(ringsOf(from), 0);
  ASSERT_TRUE(sim_->HangUp(first, 0x3490));
  EXPECT_TRUE(server_.Wait([&](const Event& e) { return e.event == AUDIOCB_RING && e.data == waiting.calling; }, from));
  ASSERT_TRUE(sim_->HangUp(second, 0x3490));
  ASSERT_TRUE(Eventually([&] { return sim_->PendingResponses().empty(); }));

  CapiLogSetSettings({1, 0, 1});
  ch = Connected(&first);
  ASSERT_GE(ch, 0);
  CapiGetTables().connections[ch].reservations = 1;
  server_.SetAnswers({-1});
  from = server_.Count();
  const int before = skipped();
  const uint32_t third = sim_->Ring(waiting);
  ASSERT_NE(third, 0u);
  EXPECT_TRUE(server_.Wait([&](const Event& e) { return e.event == AUDIOCB_RING && e.data == waiting.calling; }, from));
  EXPECT_EQ(skipped(), before);
  ASSERT_TRUE(sim_->HangUp(third, 0x3490));
  ASSERT_TRUE(sim_->HangUp(first, 0x3490));
  ExpectCleanProtocol();
}

// Controller 1 excluded by ctrl_mask: calls are placed on 2, while calls
// coming in on 1 still ring and are answered.
TEST_F(CapiCallTest, ExcludedControllerStillRings) {
  OpenOn(std::vector<capisim::Controller>(2), "ctrl_mask=1\n");
  const size_t sent = sim_->Received().size();
  size_t from = server_.Count();
  const int ch = CapiConnect("123", "", 0, -1, AUDIO_CONN_SPEECH, nullptr);
  ASSERT_GE(ch, 0);
  ASSERT_TRUE(sim_->WaitFor(CAPI_CMD_CONNECT, CAPI_REQ, 5000ms, sent));
  EXPECT_EQ(Sent(CAPI_CMD_CONNECT, CAPI_REQ, sent)[0].Dword(0), 2u);
  ASSERT_TRUE(server_.Wait(On(ch, AUDIOCB_CALL), from));
  EXPECT_EQ(CapiHangup(ch), 0);
  ASSERT_TRUE(server_.Wait(On(ch, AUDIOCB_HANGUP), from));

  server_.SetAnswers({0});
  capisim::IncomingCall call;
  call.controller = 1;
  call.called = "99";
  call.calling = "301234";
  from = server_.Count();
  const uint32_t plci = RingAndWait(call);
  EXPECT_EQ(plci & 0x7F, 1u);
  EXPECT_EQ(sim_->Call(plci)->rejectValue, 0);
  EXPECT_EQ(EventsOf(AUDIOCB_RING, from).size(), 1u);
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  EXPECT_TRUE(server_.Wait(Is(AUDIOCB_HANGUP), from));
  ExpectCleanProtocol();
}

// --------------------------------------------------------------- fax out

// An outgoing fax: the document sent with AudioSendFile in 2048-byte blocks
// is what the far end stores once the adapter ends the fax connection.
TEST_F(CapiCallTest, OutgoingFaxIsStoredWhole) {
  Open(FaxController());
  size_t from = server_.Count();
  const int ch = CapiConnect("300", "5550", 0, -1, AUDIO_CONN_FAX, "+49 30 1");
  ASSERT_GE(ch, 0);
  const auto call = server_.Wait(On(ch, AUDIOCB_CALL), from);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->p1, AUDIO_CONN_FAX);
  std::string document = "Sfff";
  for (int i = 0; i < 6000; ++i) document += char(i * 31 + 7);
  const std::string file = zt::Root() + "/out.sff";
  zt::WriteFile(file, document);
  from = server_.Count();
  ASSERT_EQ(CapiSendFile(ch, file.c_str(), AUDIO_FORMAT_ISDN_ALAW_8K), 0);
  ASSERT_TRUE(server_.Wait(Is(AUDIOCB_PLAY_END), from));
  std::vector<int> progress;
  for (const Event& e : EventsOf(AUDIOCB_PLAY_PROGRESS, from)) progress.push_back(e.p2);
  EXPECT_EQ(progress, (std::vector<int>{6004, 6004, 3956, 1908, 0}));
  EXPECT_EQ(CapiHangup(ch), 0);
  const auto h = server_.Wait(On(ch, AUDIOCB_HANGUP), from);
  ASSERT_TRUE(h);
  std::optional<capisim::CallRecord> placed;
  for (uint32_t plci = 0x101; plci < 0x110 && !placed; ++plci) {
    const auto r = sim_->Call(plci);
    if (r && r->outgoing && r->number == "300") placed = r;
  }
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->faxEnded);
  EXPECT_EQ(placed->faxReceived, Bytes(document.begin(), document.end()));
  ExpectCleanProtocol();
}

// ------------------------------------------------------------- races

// The test's action at a step point of the adapter (capiconn.h), run once.
std::function<void(int step)> g_stepAction;
std::atomic<int> g_stepWanted{0};
void OnStep(int step, int) {
  if (step != g_stepWanted.load() || !g_stepAction) return;
  g_stepWanted.store(0);
  g_stepAction(step);
}

class CapiRaceTest : public CapiCallTest {
 public:
  void SetUp() override {
    CapiCallTest::SetUp();
    CapiSetStepHook(&OnStep);
  }
  void TearDown() override {
    CapiSetStepHook(nullptr);
    g_stepWanted.store(0);
    g_stepAction = nullptr;
    CapiCallTest::TearDown();
  }
  // At `step`: the caller hangs up, the call's record is freed and, with
  // `next`, a new call takes it and connects. Returns nothing; `*after` is
  // the event index behind the hang-up, `*nextPlci` the new call's PLCI.
  void ReleaseAt(int step, int ch, uint32_t plci, bool next, size_t* after, uint32_t* nextPlci, size_t* sent) {
    g_stepWanted.store(step);
    g_stepAction = [=, this](int) {
      const uint32_t generation = Load(CapiGetTables().connections[ch].generation);
      const size_t from = server_.Count();
      ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
      ASSERT_TRUE(server_.Wait(On(ch, AUDIOCB_HANGUP), from));
      ASSERT_TRUE(Eventually([&] { return Load(CapiGetTables().connections[ch].generation) != generation; }));
      if (next) {
        ASSERT_EQ(Connected(nextPlci), ch) << "the next call takes the same record";
      }
      *after = server_.Count();
      *sent = sim_->Received().size();
    };
  }
  // Events of the channel from index `from` on that belong to playing.
  std::vector<Event> PlayEvents(int ch, size_t from) {
    std::vector<Event> out;
    const auto all = server_.All();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].channel == ch && (all[i].event == AUDIOCB_PLAY_PROGRESS || all[i].event == AUDIOCB_PLAY_END))
        out.push_back(all[i]);
    return out;
  }
};

// The call ends while AudioSendFile reads its file (and a new call may take
// the record meanwhile): the file is refused, the record keeps no buffer,
// and neither the ended call nor the next one hears of a play.
TEST_F(CapiRaceTest, SendFileMeetsTheEndOfItsCall) {
  Open();
  const std::string file = zt::Root() + "/prompt.al";
  zt::WriteFile(file, std::string(4000, '\x55'));
  for (bool next : {false, true}) {
    SCOPED_TRACE(next ? "record taken by the next call" : "record stays free");
    uint32_t plci = 0, nextPlci = 0;
    const int ch = Connected(&plci);
    ASSERT_GE(ch, 0);
    size_t after = 0, sent = 0;
    ReleaseAt(kCapiStepSendFile, ch, plci, next, &after, &nextPlci, &sent);
    EXPECT_EQ(CapiSendFile(ch, file.c_str(), AUDIO_FORMAT_ISDN_ALAW_8K), AUDIO_ERR_STATE);
    ASSERT_GT(after, 0u) << "the step point was not reached";
    const CapiConnection& c = CapiGetTables().connections[ch];
    EXPECT_EQ(Load(c.playBuffer), nullptr);
    EXPECT_EQ(Load(c.sendThread), nullptr);
    EXPECT_TRUE(PlayEvents(ch, after).empty());
    EXPECT_TRUE(Sent(CAPI_CMD_DATA_B3, CAPI_REQ, sent).empty());
    if (next) {
      const size_t from = server_.Count();
      ASSERT_TRUE(sim_->HangUp(nextPlci, 0x3490));
      ASSERT_TRUE(server_.Wait(On(ch, AUDIOCB_HANGUP), from));
    }
    ASSERT_TRUE(Idle(ch));
  }
  ExpectCleanProtocol();
}

// The same for one block: the call ends before the block takes its send
// slot.
TEST_F(CapiRaceTest, DataBlockMeetsTheEndOfItsCall) {
  Open();
  const Bytes block(160, 0x55);
  for (bool next : {false, true}) {
    SCOPED_TRACE(next ? "record taken by the next call" : "record stays free");
    uint32_t plci = 0, nextPlci = 0;
    const int ch = Connected(&plci);
    ASSERT_GE(ch, 0);
    size_t after = 0, sent = 0;
    ReleaseAt(kCapiStepDataB3, ch, plci, next, &after, &nextPlci, &sent);
    EXPECT_EQ(CapiSendData(ch, block.data(), 160, AUDIO_FORMAT_ISDN_ALAW_8K), AUDIO_ERR_STATE);
    ASSERT_GT(after, 0u) << "the step point was not reached";
    const CapiConnection& c = CapiGetTables().connections[ch];
    EXPECT_EQ(Load(c.slotsInUse), 0u);
    for (const CapiSendSlot& slot : c.sendSlots) EXPECT_EQ(slot.inUse, 0u);
    EXPECT_TRUE(Sent(CAPI_CMD_DATA_B3, CAPI_REQ, sent).empty());
    if (next) {
      const size_t from = server_.Count();
      ASSERT_TRUE(sim_->HangUp(nextPlci, 0x3490));
      ASSERT_TRUE(server_.Wait(On(ch, AUDIOCB_HANGUP), from));
    }
    ASSERT_TRUE(Idle(ch));
  }
  ExpectCleanProtocol();
}

// Two calls placed at once on a controller with one free line: while the
// first has chosen its controller, the second is placed; it either ends
// at once or waits for the first to take the line. One of them gets it.
TEST_F(CapiRaceTest, CallsPlacedAtOnceTakeOneLastLine) {
  capisim::Controller one;
  one.bChannels = 1;
  Open(one);
  std::atomic<int> second{1};
  std::thread other;
  std::mutex mu;
  std::condition_variable done;
  g_stepWanted.store(kCapiStepConnect);
  g_stepAction = [&](int) {
    other = std::thread([&] {
      const int r = CapiConnect("222", "5550", 0, -1, AUDIO_CONN_SPEECH, nullptr);
      std::lock_guard<std::mutex> g(mu);
      second.store(r);
      done.notify_all();
    });
    std::unique_lock<std::mutex> g(mu);
    done.wait_for(g, 2s, [&] { return second.load() != 1; });
  };
  const size_t from = server_.Count();
  const int first = CapiConnect("111", "5550", 0, -1, AUDIO_CONN_SPEECH, nullptr);
  ASSERT_TRUE(other.joinable()) << "the step point was not reached";
  other.join();
  const int results[] = {first, second.load()};
  int placed = -1, refused = 0;
  for (int r : results) {
    if (r >= 0) placed = r;
    refused += r == AUDIO_ERR_RESOURCE;
  }
  EXPECT_EQ(refused, 1) << first << " " << second.load();
  ASSERT_GE(placed, 0) << first << " " << second.load();
  // CapiConnect returns before the simulator has the request
  ASSERT_TRUE(sim_->WaitUntil([&] { return !Sent(CAPI_CMD_CONNECT, CAPI_REQ).empty(); }, 5000ms));
  ASSERT_TRUE(server_.Wait(On(placed, AUDIOCB_CALL), from));
  EXPECT_EQ(Sent(CAPI_CMD_CONNECT, CAPI_REQ).size(), 1u);
  EXPECT_EQ(CapiHangup(placed), 0);
  ASSERT_TRUE(server_.Wait(On(placed, AUDIOCB_HANGUP), from));
  ExpectCleanProtocol();
}

// The adapter closes a few milliseconds after the caller hung up while a
// long prompt plays, with the call's end indicated in either order: every
// close returns, however the sending thread meets it.
TEST_F(CapiRaceTest, CloseWhileTheSendLoopEnds) {
  capisim::Controller ctrl;
  ctrl.globalOptions = 0x01;  // no waits for services or DTMF in each round
  Open(ctrl);
  sim_->SetDataConfirm({capisim::DataConfirm::LinePace});
  const std::string file = zt::Root() + "/long.al";
  zt::WriteFile(file, std::string(8000 * 30, '\x55'));
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    sim_->SetBrokenClearing(round % 2 == 1);
    uint32_t plci = 0;
    const int ch = Connected(&plci);
    ASSERT_GE(ch, 0);
    const size_t sent = sim_->Received().size();
    ASSERT_EQ(CapiSendFile(ch, file.c_str(), AUDIO_FORMAT_ISDN_ALAW_8K), AUDIO_OK);
    // Seven blocks wait in the controller: the sending thread paces.
    ASSERT_TRUE(sim_->WaitUntil([&] { return Sent(CAPI_CMD_DATA_B3, CAPI_REQ, sent).size() >= 7; }, 5000ms));
    ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 5));
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::thread closer([&] {
      CapiClose();
      std::lock_guard<std::mutex> g(mu);
      closed = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> g(mu);
      if (!cv.wait_for(g, 2s, [&] { return closed; })) {
        ADD_FAILURE() << "AudioClose did not return within 2 s in round " << round;
        // The closing thread hangs for good; the process cannot end otherwise.
        fflush(nullptr);
        std::_Exit(1);
      }
    }
    closer.join();
    CapiSetCallback(&OnEvent);  // the close dropped it
    ASSERT_EQ(CapiOpen(), AUDIO_OK);
  }
}

}  // namespace
