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

// Polls an adapter-side condition (capisim's WaitUntil checks only when its
// own loop turns).
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

auto Is(int event) {
  return [event](const Event& e) { return e.event == event; };
}

class CapiCallTest : public ::testing::Test {
 public:
  void SetUp() override {
    profile_ = zt::Root() + "/call.zbp";
    ProfileSetFileName(profile_.c_str());
    CapiLogSetSettings({1, 0, 0});
    CapiSetLoopTiming(20, 5);
    CapiSetRingStep(1);
    g_server = &server_;
  }
  void TearDown() override {
    CapiClose();
    if (sim_) sim_->Stop();
    g_server = nullptr;
  }
  void Open(capisim::Controller ctrl = {}, const std::string& keys = "") {
    capisim::Options o;
    o.controllers = {ctrl};
    sim_ = std::make_unique<capisim::Sim>(o);
    std::string why;
    ASSERT_TRUE(sim_->Start(&why)) << why;
    zt::WriteFile(profile_, "[lindra.zba]\ncapi_remote=rcapi 127.0.0.1 " + std::to_string(sim_->Port()) + "\n" + keys);
    CapiSetCallback(&OnEvent);
    ASSERT_EQ(CapiOpen(), AUDIO_OK);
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
  void ExpectCleanProtocol() {
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms))
        << ::testing::PrintToString(sim_->PendingResponses());
    EXPECT_TRUE(sim_->ProtocolErrors().empty()) << ::testing::PrintToString(sim_->ProtocolErrors());
  }

  std::string profile_;
  std::unique_ptr<capisim::Sim> sim_;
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
  capisim::Controller ctrl;
  ctrl.b1Protocols = 0x13;
  ctrl.b2Protocols = 0x13;
  ctrl.b3Protocols = 0x31;
  Open(ctrl);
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
  EXPECT_TRUE(Eventually([&] { return Load(CapiGetTables().connections[ch].state) == CAPI_IDLE; }));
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
  EXPECT_TRUE(Eventually([&] { return Load(CapiGetTables().connections[ch].state) == CAPI_IDLE; }));
}

}  // namespace
