// Supplementary services and the network's information of a call in the
// CAPI adapter against capisim over the real libcapi20: the FACILITY_REQ
// bytes of hold, retrieve, both transfers, the conference, line
// interconnect and call deflection as capisim decoded them, the outcomes as
// events 9 to 13, the state checks, the reservation of a line, and the
// INFO_IND elements with their events and log lines. Each test runs in a process of its own (the Linux
// library keeps its remote connection once used).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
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
#include "audio/capi/capiservice.h"
#include "audio/capi/tests/capisim_fixture.h"
#include "common/profile.h"
#include "sim/capisim/capisim.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Calls the adapter's functions directly while capisim plays the network, and compares the
// requests capisim decoded with the events the adapter reported. Recorder stores each callback in
// order; a test notes the count, triggers something, and waits for a match from that index on, so
// older events cannot satisfy it. Callbacks arrive while the test goes on, so the list is guarded
// by a mutex and results are awaited, not read at once. Tables of cases drive most tests, and
// calls are cleared between cases so that the next one finds its lines free.
struct Event {
  int channel, event, p1, p2;
  // AUDIOCB_DATETIME's bytes; the redirecting number of AUDIOCB_REDIRECT,
  // the calling number of an incoming call's AUDIOCB_RING.
  std::string data;
  std::string called;  // of the AudioCallInfo of AUDIOCB_REDIRECT and an outgoing call's AUDIOCB_RING
};

// The server's side: every event; ring answers from `answer`, with
// `deflectTo` written into the ring record for answer 32.
class Recorder {
 public:
  // The adapter's side of the callback. The return value matters for the ring of an incoming call;
  // for other events it is 0. The event is stored after its data has been copied, as the record is
  // not kept beyond the call.
  int On(int channel, int event, int p1, int p2, const void* data) {
    std::lock_guard<std::mutex> g(mu_);
    Event e{channel, event, p1, p2, {}, {}};
    int result = 0;
    // AUDIOCB_RING comes with two kinds of record. A ringCount other than 0 marks the
    // AudioRingInfo of an incoming call; 0 marks the AudioCallInfo of an outgoing one, handled
    // further down.
    if (event == AUDIOCB_RING && data && static_cast<const AudioRingInfo*>(data)->ringCount) {
      auto* ring = static_cast<AudioRingInfo*>(const_cast<void*>(data));
      e.data = ring->calling;
      // The ring record is also the way back: the target of a deflection is written over the
      // called number, cut to the field's size by snprintf.
      if (answer == AUDIO_RING_DEFLECT) snprintf(ring->called, AUDIO_RING_NUMBER_SIZE, "%s", deflectTo.c_str());
      // -1 leaves the call ringing and undecided. Once keepRinging is false, the next ring event
      // for the same call gets the normal answer.
      result = e.data == kUndecided && keepRinging ? -1 : answer.load();
    }
    // The date is p2 raw bytes and not a C string, so the length has to be given.
    if (event == AUDIOCB_DATETIME && data) e.data.assign(static_cast<const char*>(data), size_t(p2));
    if (event == AUDIOCB_REDIRECT && data) {
      e.data = static_cast<const AudioCallInfo*>(data)->redirecting;
      e.called = static_cast<const AudioCallInfo*>(data)->called;
    }
    if (event == AUDIOCB_RING && data && !static_cast<const AudioRingInfo*>(data)->ringCount)
      e.called = static_cast<const AudioCallInfo*>(data)->called;
    events_.push_back(e);
    cv_.notify_all();
    return result;
  }
  // A negative channel matches an event on whichever channel it comes.
  std::optional<Event> Wait(int channel, int event, size_t from) {
    return WaitFor([&](const Event& e) { return e.event == event && (channel < 0 || e.channel == channel); }, from);
  }
  std::optional<Event> WaitFor(const std::function<bool(const Event&)>& match, size_t from) {
    // The match function runs with the mutex held, so it must not call back into the Recorder. On
    // a timeout of 10 seconds the result is empty. The event is returned as a copy, since the
    // vector may move its elements when it grows.
    std::unique_lock<std::mutex> g(mu_);
    std::optional<Event> found;
    cv_.wait_for(g, 10s, [&] {
      // Each wake-up scans again from the caller's mark, so an event that arrived before the wait
      // began is found as well.
      for (size_t i = from; i < events_.size(); ++i)
        if (match(events_[i])) return found = events_[i], true;
      return false;
    });
    return found;
  }
  // Calls from this number ring on undecided.
  static constexpr const char* kUndecided = "309999";
  std::vector<Event> Since(size_t from) {
    std::lock_guard<std::mutex> g(mu_);
    return from < events_.size() ? std::vector<Event>(events_.begin() + long(from), events_.end()) : std::vector<Event>{};
  }
  // Take this mark before the action whose events are awaited; taken afterwards, it could already
  // lie behind them.
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return events_.size();
  }

  // Changed by the test while On may be reading it during a callback, hence atomic.
  std::atomic<int> answer{0};
  std::atomic<bool> keepRinging{true};  // for calls from kUndecided
  // A plain string without a lock: it has to be set before the call that will be deflected starts
  // to ring.
  std::string deflectTo;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// OnEvent is a plain function without a context argument, so the recorder is reached through this
// pointer. It is used without a null check and therefore must be set as long as the adapter can
// report events.
Recorder* g_recorder = nullptr;
int OnEvent(int channel, int event, int p1, int p2, const void* data) {
  return g_recorder->On(channel, event, p1, p2, data);
}

// Least significant byte first, as CAPI messages carry a dword: 0x1234 becomes 34 12 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// capisim numbers a call's NCCI so.
uint32_t NcciOf(uint32_t plci) { return plci | 0x10000; }

// The first call is named held from the start, even in cases that never put it on hold. -1 marks a
// call that did not come about. The PLCIs are kept here so that they can still be compared after
// the network has cleared the calls.
struct Pair {
  int held = -1, active = -1;
  uint32_t heldPlci = 0, activePlci = 0;
};

// Adds the recorder and helpers for placing, holding and clearing calls to the common capisim
// fixture.
class CapiServiceTest : public CapisimFixture {
 public:
  void SetUp() override {
    CapisimFixture::SetUp();
    g_recorder = &events_;
  }
  void TearDown() override {
    // The adapter is taken down first; only then may the recorder's pointer go, as late events
    // still pass through it.
    CapisimFixture::TearDown();
    g_recorder = nullptr;
  }
  // Offers one controller with a chosen set of services. The mask 0x2F set here is the one the log
  // must show as 002f. The keys are additional profile lines for a single test.
  void Open(const std::string& keys = "") {
    capisim::Options o;
    capisim::Controller ctrl;
    ctrl.supplementaryServices = 0x2F;
    ctrl.globalOptions |= 0x80;  // line interconnect
    o.controllers = {ctrl};
    OpenOn(o, &OnEvent, keys);
  }
  // stateBits holds AUDIO_STATE values as the server sees them; the separate state field, compared
  // with CAPI_IDLE elsewhere, is the adapter's own.
  static int State(int channel) { return Load(CapiGetTables().connections[channel].stateBits); }
  static uint32_t Plci(int channel) { return Load(CapiGetTables().connections[channel].plci); }

  // An incoming call, accepted; connected (B3 up) unless `ringing`.
  int Incoming(uint32_t* plci, bool ringing = false) {
    // Returns the channel, or -1 when an expected event stayed out. The ringing variant uses the
    // number that Recorder leaves undecided and returns before anything is accepted.
    capisim::IncomingCall call;
    call.called = "99";
    call.calling = ringing ? Recorder::kUndecided : "301234";
    const size_t from = events_.Count();
    events_.answer = 0;
    *plci = sim_->Ring(call);
    EXPECT_NE(*plci, 0u);
    // Matched by calling number, because another call may be ringing on and repeating its own ring
    // events at the same time.
    const auto ring =
        events_.WaitFor([&](const Event& e) { return e.event == AUDIOCB_RING && e.data == call.calling; }, from);
    if (!ring || ringing) return ring ? ring->channel : -1;
    // The adapter must have accepted the call before the caller's side can bring up B3;
    // AUDIOCB_CALL follows from that.
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(*plci)->active; }, 5000ms));
    EXPECT_TRUE(sim_->ConnectB3(*plci));
    const auto e = events_.Wait(ring->channel, AUDIOCB_CALL, from);
    return e ? e->channel : -1;
  }
  // An outgoing call on the controller of `ref`, connected.
  int Outgoing(int ref) {
    // A ref of -1 names no other call and leaves the choice of the controller to the adapter. A
    // negative result of CapiConnect is an error code and not a channel.
    const size_t from = events_.Count();
    const int ch = CapiConnect("0308888", "", 0, ref, AUDIO_CONN_SPEECH, nullptr);
    EXPECT_GE(ch, 0);
    return ch >= 0 && events_.Wait(ch, AUDIOCB_CALL, from) ? ch : -1;
  }
  // The outgoing call is placed only when the incoming one stands, so a caller that finds active
  // at 0 or above knows that both calls are up.
  Pair MakePair() {
    Pair p;
    p.held = Incoming(&p.heldPlci);
    if (p.held >= 0) p.active = Outgoing(p.held);
    // Read only after Outgoing has seen AUDIOCB_CALL, when the connection has its PLCI.
    if (p.active >= 0) p.activePlci = Plci(p.active);
    return p;
  }
  void Hold(int channel) {
    const size_t from = events_.Count();
    // A result of 0 says no more than that the request went out. Whether the network agreed is
    // told by p2 of the event, 0 for success.
    ASSERT_EQ(CapiServiceRequest(channel, AUDIO_SERVICE_HOLD), 0);
    const auto e = events_.Wait(channel, AUDIOCB_HOLD, from);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->p2, 0);
  }
  // Clears what is left of the calls and waits for their ends.
  void Clear(std::vector<int> channels) {
    for (int ch : channels) {
      // Channels that were never set or are already idle are skipped, so a case may pass its
      // channels even when the network has cleared them.
      if (ch < 0 || Load(CapiGetTables().connections[ch].state) == CAPI_IDLE) continue;
      const size_t from = events_.Count();
      CapiHangup(ch);
      EXPECT_TRUE(events_.Wait(ch, AUDIOCB_HANGUP, from)) << "channel " << ch;
    }
    // The hangup event can precede the release of the record. Waiting until each connection is
    // idle keeps a later case from running into a line still in use.
    EXPECT_TRUE(Eventually([&] {
      for (int ch = 0; ch < CapiGetTables().connectionCount; ++ch)
        if (Load(CapiGetTables().connections[ch].state) != CAPI_IDLE) return false;
      return true;
    }));
  }
  Recorder events_;
};

// ------------------------------------------------------------- services

enum Address { kHeldPlci, kActivePlci, kActiveNcci, kFirstNcci };

// One row of the service table: what is asked, how the network answers, what capisim must have
// decoded, and what the adapter must report afterwards.
struct ServiceCase {
  const char* name;
  bool holdFirst;                     // the first call is put on hold before
  uint16_t selector, function;        // the request capisim must see
  // Empty braces let the network accept. {true, 0x3011, 0} refuses in the confirmation and {true,
  // 0, 0x3012} in the later indication.
  capisim::ServiceOutcome outcome;    // how the network answers it
  std::function<int(const Pair&)> request;
  // An index into the address array in the loop below, so the enum and that array have to keep the
  // same order.
  Address address;
  std::function<Bytes(const Pair&)> parameter;
  int event;                          // the outcome's event (0: none)
  // 0 on success, otherwise the reason the network gave, whichever of the two messages carried it.
  int p2;
  int heldState, activeState;         // afterwards; 0: cleared by the network
};

TEST_F(CapiServiceTest, ServicesOnTheLine) {
  Open();
  // What the controller offers, as the open learnt it (the line
  // interconnect query is answered after the open).
  std::string log;
  // The log is read afresh at each attempt, and the last copy is used by the checks that follow.
  EXPECT_TRUE(Eventually([&] {
    log = zt::ReadFile(CapiLogPath());
    return log.find(" Supported Participants") != std::string::npos;
  }));
  for (const char* line : {" supported services (mask=002f):", "  ECT", "  Call-deflection",
                           " Supported Services Mask: 000000011", " Supported Interconnects: 15/1",
                           " Supported Participants:  30/1"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("  MCID"), std::string::npos);
  const Bytes empty;
  auto plciOfHeld = [](const Pair& p) { return Le32(p.heldPlci); };
  const Bytes interconnectTail = {0x3C, 0, 0, 0, 9, 8};
  // Builds the expected parameter of 14 bytes: the six fixed ones, the held call's PLCI as four
  // bytes with the lowest first, and four more fixed ones. The PLCI differs from pair to pair, so
  // it is put in when the case runs.
  auto interconnect = [&](const Pair& p) {
    Bytes b = interconnectTail;
    const Bytes plci = Le32(p.heldPlci);
    b.insert(b.end(), plci.begin(), plci.end());
    b.insert(b.end(), {0x3F, 0, 0, 0});
    return b;
  };
  auto none = [](const Pair&) { return Bytes{}; };
  const int held = AUDIO_STATE_HELD, connected = AUDIO_STATE_CONNECTED;
  // Rows are independent of each other, as each gets a new pair of calls. In refused rows the
  // expected states are those from before the request, while the accepted transfers have 0 for
  // both because the two calls leave the adapter.
  const ServiceCase cases[] = {
      {"hold", false, 3, 2, {}, [](const Pair& p) { return CapiServiceRequest(p.held, AUDIO_SERVICE_HOLD); },
       kFirstNcci, none, AUDIOCB_HOLD, 0, held, connected},
      {"hold refused in the confirmation", false, 3, 2, {true, 0x3011, 0},
       [](const Pair& p) { return CapiServiceRequest(p.held, AUDIO_SERVICE_HOLD); }, kFirstNcci, none, AUDIOCB_HOLD,
       0x3011, connected, connected},
      {"hold refused in the indication", false, 3, 2, {true, 0, 0x3012},
       [](const Pair& p) { return CapiServiceRequest(p.held, AUDIO_SERVICE_HOLD); }, kFirstNcci, none, AUDIOCB_HOLD,
       0x3012, connected, connected},
      {"retrieve", true, 3, 3, {}, [](const Pair& p) { return CapiServiceRequest(p.held, AUDIO_SERVICE_RETRIEVE); },
       kHeldPlci, none, AUDIOCB_RETRIEVE, 0, connected, connected},
      {"retrieve refused", true, 3, 3, {true, 0, 0x3013},
       [](const Pair& p) { return CapiServiceRequest(p.held, AUDIO_SERVICE_RETRIEVE); }, kHeldPlci, none,
       AUDIOCB_RETRIEVE, 0x3013, held, connected},
      {"explicit ECT", true, 3, 6, {}, [](const Pair& p) { return CapiCallTransfer(p.held, p.active, 1); },
       kActivePlci, plciOfHeld, AUDIOCB_ECT, 0, 0, 0},
      // The line joins the held call with the active one beside it: both
      // leave the adapter.
      {"implicit ECT by mode 0", true, 3, 6, {}, [](const Pair& p) { return CapiCallTransfer(p.held, p.active, 0); },
       kHeldPlci, plciOfHeld, AUDIOCB_ECT, 0, 0, 0},
      {"ECT refused", true, 3, 6, {true, 0x3014, 0},
       [](const Pair& p) { return CapiCallTransfer(p.held, p.active, 1); }, kActivePlci, plciOfHeld, AUDIOCB_ECT,
       0x3014, held, connected},
      {"3PTY by transfer mode 4", true, 3, 7, {}, [](const Pair& p) { return CapiCallTransfer(p.held, p.active, 4); },
       kActivePlci, plciOfHeld, AUDIOCB_3PTY_BEGIN, 0, held, connected},
      {"conference with swapped arguments", true, 3, 7, {},
       [](const Pair& p) { return CapiConference(p.active, p.held, 1); }, kActiveNcci, plciOfHeld,
       AUDIOCB_3PTY_BEGIN, 0, held, connected},
      {"conference refused", true, 3, 7, {true, 0, 0x3015},
       [](const Pair& p) { return CapiConference(p.held, p.active, 1); }, kActiveNcci, plciOfHeld,
       AUDIOCB_3PTY_BEGIN, 0x3015, held, connected},
      // No conference to end: the network refuses the request as such,
      // without naming its function.
      {"3PTY End without conference", true, 3, 8, {},
       [](const Pair& p) { return CapiConference(p.held, p.active, 0); }, kActiveNcci, plciOfHeld, AUDIOCB_3PTY_END,
       0x2001, held, connected},
      {"line interconnect", false, 5, 1, {}, [](const Pair& p) { return CapiCallTransfer(p.held, p.active, 3); },
       kActivePlci, interconnect, 0, 0, connected, connected},
  };
  for (const ServiceCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    const Pair p = MakePair();
    ASSERT_GE(p.active, 0);
    if (sc.holdFirst) {
      ASSERT_NO_FATAL_FAILURE(Hold(p.held));
    }
    // Set after the preparing hold and taken back at the end of the case, so the outcome bears
    // only on the request under test.
    sim_->SetServiceOutcome(sc.selector, sc.function, sc.outcome);
    const size_t requests = sim_->SupplementaryRequests().size();
    const size_t sent = sim_->Received().size();
    // Noted after the preparing hold, so that the hold's own event is not taken for the answer to
    // this request.
    const size_t from = events_.Count();
    ASSERT_EQ(sc.request(p), 0);
    ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->SupplementaryRequests().size() > requests; }, 5000ms));
    // The count from before is the index of the first new request.
    const capisim::SupplementaryRequest req = sim_->SupplementaryRequests()[requests];
    EXPECT_EQ(req.selector, sc.selector);
    EXPECT_EQ(req.function, sc.function);
    // Listed in the order of the Address enum. An NCCI is the PLCI with bit 16 set: PLCI 0x101
    // gives 0x10101.
    const uint32_t address[] = {p.heldPlci, p.activePlci, NcciOf(p.activePlci), NcciOf(p.heldPlci)};
    EXPECT_EQ(req.ident, address[sc.address]);
    EXPECT_EQ(req.parameter, sc.parameter(p));
    if (sc.event) {
      // Decides which call reports the outcome. Hold and retrieve, functions 2 and 3, report on
      // the held call, and so does a transfer addressed to the held PLCI; the remaining ones
      // report on the active call.
      const int on = sc.function == 6 && sc.address == kHeldPlci ? p.held
                     : sc.function == 2 || sc.function == 3    ? p.held
                                                               : p.active;
      const auto e = events_.Wait(on, sc.event, from);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->p2, sc.p2);
    } else {
      // The line interconnect row expects no event, so its effect is read from capisim, where the
      // active call must name the held one as its partner.
      EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(p.activePlci)->interconnected == p.heldPlci; }, 5000ms));
    }
    if (sc.function == 3 && sc.p2 == 0) {
      // The retrieved call asks for its B channel again and is connected.
      EXPECT_TRUE(events_.Wait(p.held, AUDIOCB_CALL, from));
      // The search starts at the messages counted before the request, so a B3 connect from the
      // setup of the calls cannot match.
      const auto b3 = sim_->WaitFor(CAPI_CMD_CONNECT_B3, CAPI_REQ, 5000ms, sent);
      ASSERT_TRUE(b3);
      EXPECT_EQ(b3->Dword(0), p.heldPlci);
    }
    // Both calls are checked, the one not addressed too, as a service on one must not disturb the
    // state of the other.
    for (auto [ch, want] : {std::pair{p.held, sc.heldState}, std::pair{p.active, sc.activeState}}) {
      if (want == 0) {
        // In a completed transfer the network ends the calls. The server still gets a hangup for
        // each, and the record must become free afterwards.
        EXPECT_TRUE(events_.Wait(ch, AUDIOCB_HANGUP, from)) << "channel " << ch;
        EXPECT_TRUE(Eventually([&] { return Load(CapiGetTables().connections[ch].state) == CAPI_IDLE; }));
      } else {
        EXPECT_TRUE(Eventually([&] { return State(ch) == want; })) << "channel " << ch << ": " << State(ch);
      }
    }
    sim_->SetServiceOutcome(sc.selector, sc.function, {});
    Clear({p.active, p.held});
    ExpectCleanProtocol();
  }
}

// The state checks of the exports; local bridging checks none.
TEST_F(CapiServiceTest, StateChecks) {
  // 9 is outside the range of transfer modes. Mode 0 takes its mode from this setting, so the row
  // below shows what such a value falls back to.
  Open("ect_type=9\n");
  uint32_t ringingPlci = 0, plci = 0;
  const int ringing = Incoming(&ringingPlci, true);
  ASSERT_GE(ringing, 0);
  // Only the held member is used here; the call is merely connected and is never put on hold.
  const Pair p = {Incoming(&plci), -1, 0, 0};
  ASSERT_GE(p.held, 0);
  // Compared after the table, to show that the refusals are decided in the adapter before anything
  // reaches the line.
  const size_t requests = sim_->SupplementaryRequests().size();
  const struct {
    const char* name;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"hold of a ringing call", [&] { return CapiServiceRequest(ringing, AUDIO_SERVICE_HOLD); }, AUDIO_ERR_STATE},
      {"retrieve of a connected call", [&] { return CapiServiceRequest(p.held, AUDIO_SERVICE_RETRIEVE); },
       AUDIO_ERR_STATE},
      {"unknown service", [&] { return CapiServiceRequest(p.held, 5); }, AUDIO_ERR_PARAM},
      {"service of a free channel", [&] { return CapiServiceRequest(3, AUDIO_SERVICE_HOLD); }, AUDIO_ERR_PARAM},
      {"ECT of a call not held", [&] { return CapiCallTransfer(p.held, ringing, 1); }, AUDIO_ERR_STATE},
      {"mode 0 with a default outside 0..5 is implicit ECT",
       [&] { return CapiCallTransfer(ringing, p.held, 0); }, AUDIO_ERR_STATE},
      {"unknown mode", [&] { return CapiCallTransfer(ringing, p.held, 6); }, AUDIO_ERR_PARAM},
      {"the same call twice", [&] { return CapiCallTransfer(p.held, p.held, 5); }, AUDIO_ERR_PARAM},
      {"conference without a held call", [&] { return CapiConference(ringing, p.held, 1); }, AUDIO_ERR_STATE},
      {"bridging a ringing and a connected call", [&] { return CapiCallTransfer(ringing, p.held, 5); }, AUDIO_OK},
  };
  // The bridging row comes last because it succeeds and ties the two calls together, which the
  // checks below rely on.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  // Bridging is entered on both sides: each record names the other channel as its partner.
  EXPECT_EQ(Load(CapiGetTables().connections[ringing].loopbackPartner), p.held);
  EXPECT_EQ(Load(CapiGetTables().connections[p.held].loopbackPartner), ringing);
  EXPECT_EQ(sim_->SupplementaryRequests().size(), requests) << "a refused export sends nothing";
  // The end of one partner unpairs the other.
  const size_t from = events_.Count();
  ASSERT_TRUE(sim_->HangUp(ringingPlci, 0x3490));
  ASSERT_TRUE(events_.Wait(ringing, AUDIOCB_HANGUP, from));
  // -1 means no partner. Without this the remaining call would go on pointing at a channel that
  // may soon carry another call.
  EXPECT_TRUE(Eventually([&] { return Load(CapiGetTables().connections[p.held].loopbackPartner) == -1; }));
  Clear({p.held});
  ExpectCleanProtocol();
}

// Ring answer 32: the call is deflected to the number the server wrote
// into the ring record, without CONNECT_RESP and without events; a
// deflection the network refuses rejects the call with 32.
TEST_F(CapiServiceTest, CallDeflection) {
  Open();
  const struct {
    const char* name;
    capisim::ServiceOutcome outcome;
    const char* wantDeflectedTo;
    // -1 stands for a call that capisim never saw rejected, the value rejectValue keeps as long as
    // no response has set it.
    int wantReject;
  } cases[] = {
      {"accepted", {}, "0307777", -1},
      {"refused in the confirmation", {true, 0x3016, 0}, "", 32},
      {"refused in the indication", {true, 0, 0x3017}, "", 32},
  };
  for (const auto& dc : cases) {
    SCOPED_TRACE(dc.name);
    // 0x000D is the function number under which the deflection request must arrive.
    sim_->SetServiceOutcome(3, 0x000D, dc.outcome);
    // Target and answer are set before the call rings, since the ring callback reads both.
    events_.deflectTo = "0307777";
    events_.answer = AUDIO_RING_DEFLECT;
    const size_t requests = sim_->SupplementaryRequests().size();
    const size_t from = events_.Count();
    capisim::IncomingCall call;
    call.called = "99";
    call.calling = "301234";
    const uint32_t plci = sim_->Ring(call);
    ASSERT_NE(plci, 0u);
    ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->SupplementaryRequests().size() > requests; }, 5000ms));
    const capisim::SupplementaryRequest req = sim_->SupplementaryRequests()[requests];
    EXPECT_EQ(req.function, 0x000D);
    EXPECT_EQ(req.ident, plci);
    // The length byte 10 covers the 1, 0 and 0x80 and the seven digits of 0307777. The closing 0
    // is the length of an empty struct.
    EXPECT_EQ(req.parameter, (Bytes{1, 0, 10, 1, 0, 0x80, '0', '3', '0', '7', '7', '7', '7', 0}));
    if (dc.wantReject < 0) {
      EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->cleared; }, 5000ms));
      EXPECT_EQ(sim_->Call(plci)->deflectedTo, dc.wantDeflectedTo);
    } else {
      // The refusal arrives first and the rejection is sent in reply to it, so the value is
      // awaited.
      ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->rejectValue >= 0; }, 5000ms));
      EXPECT_EQ(sim_->Call(plci)->rejectValue, dc.wantReject);
    }
    // Checked for the accepted case as well: there it must still be -1, which shows that the
    // deflected call was not rejected besides.
    EXPECT_EQ(sim_->Call(plci)->rejectValue, dc.wantReject);
    Clear({});
    // Comes after Clear has waited for the idle records, so an event sent during the release would
    // be in the list by now.
    for (const Event& e : events_.Since(from)) EXPECT_NE(e.event, AUDIOCB_HANGUP);
    ExpectCleanProtocol();
  }
}

// Service 3 reserves a line for a consultation call: u (lines in use on
// the controller, 2 here) - o (1 when the call holds one itself) + 1 must
// stay below 2; service 4 gives it back.
TEST_F(CapiServiceTest, Reservations) {
  Open();
  uint32_t plci = 0;
  // A call that only rings does not count as a line in use, so its first reservation computes 0 -
  // 0 + 1 = 1, which is below 2.
  const int ringing = Incoming(&plci, true);
  ASSERT_GE(ringing, 0);
  const uint32_t ringingPlci = plci;
  // Filled in by the third step, so that the call placed there can be cleared after the table.
  int placed = -1;
  const struct {
    const char* name;
    std::function<int()> call;
    int want;
  } steps[] = {
      {"a ringing call alone: 0 - 0 + 1", [&] { return CapiServiceRequest(ringing, AUDIO_SERVICE_RESERVE); }, 0},
      {"a second time", [&] { return CapiServiceRequest(ringing, AUDIO_SERVICE_RESERVE); }, 1},
      {"the reservation counts as a line: one call is left",
       [&] { return (placed = Outgoing(-1)) >= 0 ? 0 : -1; }, 0},
      {"no line for a second call", [&] { return CapiConnect("556", "", 0, -1, AUDIO_CONN_SPEECH, nullptr); },
       AUDIO_ERR_RESOURCE},
      {"given back", [&] { return CapiServiceRequest(ringing, AUDIO_SERVICE_RELEASE); }, 0},
      {"given back when none is held", [&] { return CapiServiceRequest(ringing, AUDIO_SERVICE_RELEASE); }, 0},
      {"with one line in use by another call: 1 - 0 + 1",
       [&] { return CapiServiceRequest(ringing, AUDIO_SERVICE_RESERVE); }, AUDIO_ERR_RESOURCE},
  };
  // The steps build on each other and must run in this order. In the last one the placed call is
  // in use and the ringing call holds no line: 1 - 0 + 1 = 2, which is no longer below 2.
  for (const auto& s : steps) EXPECT_EQ(s.call(), s.want) << s.name;
  ASSERT_TRUE(sim_->HangUp(ringingPlci, 0x3490));
  Clear({placed});
  // A connected call counts itself once: 1 - 1 + 1.
  const int ch = Incoming(&plci);
  ASSERT_GE(ch, 0);
  // The connected call is one of the lines in use, but it is also its own: 1 - 1 + 1 = 1, so the
  // reservation is granted.
  EXPECT_EQ(CapiServiceRequest(ch, AUDIO_SERVICE_RESERVE), 0);
  // The consultation call takes the call's controller without a count.
  EXPECT_EQ(CapiConnect("557", "", 0, -1, AUDIO_CONN_SPEECH, nullptr), AUDIO_ERR_RESOURCE);
  // Passing the channel makes this the consultation call the line was reserved for. The connect
  // before it, without a reference, was refused because one line was in use and the other
  // reserved.
  const int consult = Outgoing(ch);
  EXPECT_GE(consult, 0);
  Clear({consult, ch});
  // Calls placed at once hold their lines from the request on, before the
  // controller confirms them: the third finds none.
  const int first = CapiConnect("558", "", 0, -1, AUDIO_CONN_SPEECH, nullptr);
  const int second = CapiConnect("559", "", 0, -1, AUDIO_CONN_SPEECH, nullptr);
  EXPECT_GE(first, 0);
  EXPECT_GE(second, 0);
  // Neither of the first two calls has been awaited, so this refusal comes from the adapter's own
  // count and not from an answer of the controller.
  EXPECT_EQ(CapiConnect("560", "", 0, -1, AUDIO_CONN_SPEECH, nullptr), AUDIO_ERR_RESOURCE);
  Clear({first, second});
  ExpectCleanProtocol();
}

// A request the library cannot send: the export answers the put result.
TEST_F(CapiServiceTest, RefusedPutIsReported) {
  const std::string fake = zt::BinDir() + "/../testplugins/libcapifake_put.so";
  capisim::Options o;
  o.controllers[0].bChannels = 3;  // a call rings beside the pair
  OpenOn(o, &OnEvent, "capi_library=" + fake + "\n");
  // RTLD_NOLOAD returns a handle only if the library is already in the process. That proves the
  // adapter uses it, and it makes failPut act on the very copy the adapter calls. The handle
  // counts as a reference, given back by dlclose at the end.
  void* lib = dlopen(fake.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(lib) << "the adapter loaded the fixture";
  auto failPut = reinterpret_cast<void (*)(unsigned, unsigned)>(dlsym(lib, "capifake_fail_put"));
  ASSERT_TRUE(failPut);
  const Pair p = MakePair();
  ASSERT_GE(p.active, 0);
  ASSERT_NO_FATAL_FAILURE(Hold(p.held));
  // The first argument selects the message, the second is the result its put shall give. It is set
  // after the hold above, which still has to get through.
  failPut(CAPI_CMD_FACILITY, 0x1103);
  const struct {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"hold", [&] { return CapiServiceRequest(p.active, AUDIO_SERVICE_HOLD); }},
      {"retrieve", [&] { return CapiServiceRequest(p.held, AUDIO_SERVICE_RETRIEVE); }},
      {"explicit ECT", [&] { return CapiCallTransfer(p.held, p.active, 1); }},
      {"implicit ECT", [&] { return CapiCallTransfer(p.held, p.active, 2); }},
      {"line interconnect", [&] { return CapiCallTransfer(p.held, p.active, 3); }},
      {"3PTY", [&] { return CapiCallTransfer(p.held, p.active, 4); }},
      {"conference end", [&] { return CapiConference(p.held, p.active, 0); }},
  };
  // The put result comes back unchanged and not as an AUDIO_ERR code. The order also shows that a
  // failed request leaves the state alone: after the failed hold and retrieve, the transfers still
  // find one call held and the other connected.
  for (const auto& c : cases) EXPECT_EQ(c.call(), 0x1103) << c.name;
  // A deflection that cannot be sent rejects the call with 32.
  events_.deflectTo = "0307777";
  events_.answer = AUDIO_RING_DEFLECT;
  capisim::IncomingCall call;
  call.called = "99";
  call.calling = "301234";
  const uint32_t plci = sim_->Ring(call);
  ASSERT_NE(plci, 0u);
  // The facility request still cannot be sent, so the adapter has to fall back on rejecting the
  // ringing call.
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->rejectValue >= 0; }, 5000ms));
  EXPECT_EQ(sim_->Call(plci)->rejectValue, 32);
  // An accepted call whose CONNECT_RESP cannot be sent: the server hears
  // of its end with 0x3400 and the record is free again.
  failPut(CAPI_CMD_CONNECT | CAPI_RESP << 8, 0x1108);
  events_.answer = 0;
  // A number of its own keeps the ring of this call apart from that of the deflected one.
  call.calling = "301235";
  const size_t from = events_.Count();
  const uint32_t unanswered = sim_->Ring(call);
  ASSERT_NE(unanswered, 0u);
  const auto ring =
      events_.WaitFor([&](const Event& e) { return e.event == AUDIOCB_RING && e.data == call.calling; }, from);
  ASSERT_TRUE(ring);
  // The end of the deflected call may still come in on the same channel:
  // only what follows the ring counts.
  size_t after = from;
  while (events_.Since(after).front().event != AUDIOCB_RING) ++after;
  // Starts just behind the first ring event since the mark, the index found by the loop above.
  const auto end = events_.Wait(ring->channel, AUDIOCB_HANGUP, after + 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->p2, AUDIO_REASON_NOT_ANSWERED);
  EXPECT_TRUE(Eventually([&] { return Load(CapiGetTables().connections[ring->channel].state) == CAPI_IDLE; }));
  // Sending has to work again before the caller hangs up, otherwise the adapter's answer to that
  // could not go out.
  failPut(0, 0);
  // The caller gives up; the adapter answers the end of the call it freed.
  ASSERT_TRUE(sim_->HangUp(unanswered, 0x3490));
  Clear({p.active, p.held});
  dlclose(lib);
  ExpectCleanProtocol();
}

// --------------------------------------------------------- information

struct InfoCase {
  // One row of the table for network information: the elements sent, the last event they must
  // cause, and a line of the log.
  const char* name;
  // Each pair is the number of the information element and its content.
  std::vector<std::pair<uint16_t, Bytes>> elements;  // sent in order
  int wantEvent;  // after the last element (0: none at all)
  int wantP2;
  std::string wantData, wantCalled;
  // Looked for as a part of the log text, so it may be the middle of a line.
  const char* wantLog;
};

// Three leading bytes and then the digits as characters. The table also passes digits as b and c,
// so 0x81, '6', '7' and a number give one byte followed by digits only.
Bytes Digits(uint8_t a, uint8_t b, uint8_t c, const std::string& digits) {
  Bytes e = {a, b, c};
  e.insert(e.end(), digits.begin(), digits.end());
  return e;
}

TEST_F(CapiServiceTest, InformationOfACall) {
  Open();
  uint32_t plci = 0;
  const int ch = Incoming(&plci);
  ASSERT_GE(ch, 0);
  const std::string forty = "1234567890123456789012345678901234567890";
  const Bytes redirect = Digits(0x01, 0x80, 0x8F, "0301111");
  // The rows share one call, so the called number grows from row to row. 99 becomes 9912 and then
  // 9912345; sending 99912345 is not what the repeat does, it sends 9912345 whole and changes
  // nothing. The next row appends 67 and 40 digits and is cut to 31: 7 + 2 + 22. The redirect
  // element at the end of these rows brings the number out in an event.
  const InfoCase cases[] = {
      {"date and time", {{0x0029, {26, 12, 17, 18, 5}}}, AUDIOCB_DATETIME, 5, std::string("\x1a\x0c\x11\x12\x05"), "",
       "INFO_IND 0x29 (date/time 17.12.26 18:05)"},
      {"date and time too short", {{0x0029, {26, 12, 17}}}, 0, 0, "", "", "INFO_IND 0x29 (date/time) too short"},
      {"charge units", {{0x4000, {0x10, 0x27, 0, 0}}}, AUDIOCB_CHARGE, 10000, "", "", "INFO_IND 0x4000 (AOC 10000 units)"},
      {"charge units too short", {{0x4000, {0x10, 0x27}}}, 0, 0, "", "", "INFO_IND 0x4000 (AOC) too short"},
      {"redirecting number", {{0x0074, redirect}}, AUDIOCB_REDIRECT, AUDIO_INFO_SIZE, "0301111", "99",
       " cause  8f (call forwarding unconditional)"},
      {"redirecting number cut to 31", {{0x0074, Digits(0x01, 0x80, 0x81, forty)}}, AUDIOCB_REDIRECT,
       AUDIO_INFO_SIZE, forty.substr(0, 31), "99", " cause  81 (call forwarding busy)"},
      {"overlap digits run together, the whole number again changes nothing",
       {{0x0070, {0x81, '1', '2'}}, {0x0070, {0x81, '3', '4', '5'}}, {0x0070, {0x81, '9', '9', '1', '2', '3', '4', '5'}},
        {0x0074, redirect}},
       AUDIOCB_REDIRECT, AUDIO_INFO_SIZE, "0301111", "9912345", " -> 9912345"},
      {"overlap digits cut to 31", {{0x0070, Digits(0x81, '6', '7', forty)}, {0x0074, redirect}}, AUDIOCB_REDIRECT,
       AUDIO_INFO_SIZE, "0301111", ("9912345" + std::string("67") + forty).substr(0, 31), " -> 991234567123"},
      {"facility component read within its element", {{0x001C, {0x91, 0xA1, 0x40, 0x02, 0x01}}}, 0, 0, "", "",
       "component struct: [2] 02 01"},
      {"progress indicator", {{0x001E, {0x82, 0x88}}}, 0, 0, "", "",
       " description: in-band information available"},
      {"channel identification", {{0x0018, {0x89}}}, 0, 0, "", "", " only the indicated channel is acceptable"},
      {"cause", {{0x0008, {0x80, 0x90}}}, 0, 0, "", "", "INFO_IND 0x08 (cause)"},
      {"call proceeding", {{0x8002, {}}}, 0, 0, "", "", "INFO_IND 0x8002 (call proceeding)"},
      {"sending complete", {{0x00A1, {}}}, 0, 0, "", "", "INFO_IND 0xa1 (called party number complete)"},
  };
  for (const InfoCase& ic : cases) {
    SCOPED_TRACE(ic.name);
    const size_t from = events_.Count();
    for (const auto& [number, element] : ic.elements) ASSERT_TRUE(sim_->SendInfo(plci, number, element));
    // Events come before the response.
    ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
    // With the responses complete, the list needs no further waiting, which lets the rows without
    // an event be checked at once.
    const std::vector<Event> got = events_.Since(from);
    if (!ic.wantEvent) {
      EXPECT_TRUE(got.empty()) << got.front().event;
    } else {
      ASSERT_FALSE(got.empty());
      // Only the last event is compared, as a row may send several elements.
      EXPECT_EQ(got.back().event, ic.wantEvent);
      // For the date this is the number of bytes, 5. For the charge it is the amount: 10 27 00 00
      // read from the lowest byte is 0x2710, or 10000.
      EXPECT_EQ(got.back().p2, ic.wantP2);
      EXPECT_EQ(got.back().data, ic.wantData);
      EXPECT_EQ(got.back().called, ic.wantCalled);
    }
    EXPECT_NE(zt::ReadFile(CapiLogPath()).find(ic.wantLog), std::string::npos) << ic.wantLog;
  }
  // DISCONNECT: the adapter clears.
  size_t from = events_.Count();
  ASSERT_TRUE(sim_->SendInfo(plci, 0x8045, {}));
  EXPECT_TRUE(events_.Wait(ch, AUDIOCB_HANGUP, from));
  Clear({});

  // A call redirected while it rings: reported at once, and again once
  // accepted.
  const int ringing = Incoming(&plci, true);
  ASSERT_GE(ringing, 0);
  from = events_.Count();
  ASSERT_TRUE(sim_->SendInfo(plci, 0x0074, redirect));
  const auto first = events_.Wait(ringing, AUDIOCB_REDIRECT, from);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "0301111");
  const size_t answered = events_.Count();  // the second can only follow the answer
  // The call rings on until now. The next ring event gets the answer 0, which accepts it, and
  // capisim sees that as a reject value of 0.
  events_.keepRinging = false;
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->rejectValue == 0; }, 5000ms));
  const auto accepted = events_.Wait(ringing, AUDIOCB_REDIRECT, answered);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->data, "0301111");
  EXPECT_EQ(accepted->called, "99");
  // Put back, so that calls from the undecided number would ring on again.
  events_.keepRinging = true;
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  EXPECT_TRUE(events_.Wait(ringing, AUDIOCB_HANGUP, from));
  Clear({});

  // A national calling number of 40 digits: "0" in front, cut to 31.
  capisim::IncomingCall national;
  national.called = "99";
  national.calling = forty;
  national.callingType = 0x21;
  from = events_.Count();
  plci = sim_->Ring(national);
  ASSERT_NE(plci, 0u);
  // The channel is not known beforehand, so a ring on whichever channel is taken.
  const auto rang = events_.Wait(-1, AUDIOCB_RING, from);
  ASSERT_TRUE(rang);
  // The added 0 counts towards the limit of 31, which leaves room for 30 of the 40 digits.
  EXPECT_EQ(rang->data, "0" + forty.substr(0, 30));
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Call(plci)->rejectValue == 0; }, 5000ms));
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  EXPECT_TRUE(events_.Wait(rang->channel, AUDIOCB_HANGUP, from));
  Clear({});

  // ALERTING of an outgoing call: AUDIOCB_RING with its AudioCallInfo.
  sim_->SetOutcome("0304444", {capisim::Outcome::NoAnswer, 60000ms});
  const size_t placed = events_.Count();
  const int out = CapiConnect("0304444", "", 0, -1, AUDIO_CONN_SPEECH, nullptr);
  ASSERT_GE(out, 0);
  const auto ring = events_.Wait(out, AUDIOCB_RING, placed);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->p1, AUDIO_CONN_SPEECH);
  // p2 gives the size of the record passed along, here an AudioCallInfo and not the ring record of
  // an incoming call.
  EXPECT_EQ(ring->p2, AUDIO_INFO_SIZE);
  EXPECT_EQ(ring->called, "0304444");
  EXPECT_EQ(State(out), AUDIO_STATE_RINGING);
  Clear({out});
  ExpectCleanProtocol();
}

}  // namespace
