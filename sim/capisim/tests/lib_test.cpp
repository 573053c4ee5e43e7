// capisim against the installed libcapi20: the library is loaded with dlopen
// and steered to capisim with its setters, as the adapter does. The client's
// messages are laid out by hand here, apart from capisim's codec.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "sim/capisim/capisim.h"
#include "sim/capisim/tests/capi_client.h"

namespace {

using namespace capitest;
using namespace std::chrono_literals;

// Drives one simulator through the library, one message at a time, and checks both what the
// adapter receives and what the simulator recorded. The suite shares a single simulator and a
// single loaded library, so a test that changes a simulator-wide setting puts it back before it
// ends. A test registers an application, sends requests with Put and takes the answers with
// Expect, in the exact order in which they arrive. Each indication is answered under its own
// message number, because the simulator keeps track of unanswered ones and logs wrong answers as
// protocol errors.
class CapisimLib : public ::testing::Test {
 protected:
  // Runs once for all tests. The simulator has to start first, since the port handed to the
  // library is known only then, and the setters have to run before the first call into the
  // library.
  static void SetUpTestSuite() {
    capisim::Options o;
    // The vector index is the controller number minus one: controllers[1] is the controller that
    // tests address as 2, and controllers[3] is controller 4. Controller 1 stays mostly at its
    // defaults and carries all the calls.
    o.controllers.resize(4);
    o.controllers[1].profileInfo = 0x1101;  // a profile that cannot be read
    o.controllers[2].listenInfo = 0x2007;   // LISTEN refused
    o.controllers[3].answerListen = false;  // LISTEN never answered
    o.controllers[3].manufacturer = "Other maker";
    o.controllers[3].versionMajor = 3;
    o.controllers[3].versionMinor = 1;
    o.controllers[3].serial = "7654321";
    o.controllers[3].bChannels = 30;
    // Goes over the wire low byte first, so the test of supported services expects it as 0x7F,
    // 0x03, 0, 0.
    o.controllers[0].supplementaryServices = 0x0000037F;
    o.controllers[3].answerSupportedServices = false;
    sim_ = new capisim::Sim(o);
    std::string why;
    // The reason text is streamed after the call has filled it, so a failed start says why. An
    // assertion here leaves the function early, with the library not yet loaded.
    ASSERT_TRUE(sim_->Start(&why)) << why;
    ASSERT_TRUE(LoadCapi(&capi_, &loadError_)) << loadError_;
    // Steered by the setters before its first call, never by a file.
    char driver[] = "rcapi", host[] = "127.0.0.1";
    capi_.setDriver(driver);
    capi_.setHost(host);
    capi_.setPort(sim_->Port());
    capi_.setTrace(0);
  }
  // Runs after the last TearDown, so the applications have been released while the simulator still
  // exists.
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // One engine serves the whole program: each test looks at the protocol
  // errors it caused.
  void SetUp() override { errorsBefore_ = sim_->ProtocolErrors().size(); }
  // Returns the errors logged since SetUp by cutting off the first errorsBefore_ entries. With 3
  // errors before the test and 5 now, it returns the last 2. The min keeps the start iterator
  // within the list should it ever be shorter than the baseline.
  std::vector<std::string> NewErrors() const {
    auto all = sim_->ProtocolErrors();
    return std::vector<std::string>(all.begin() + long(std::min(errorsBefore_, all.size())), all.end());
  }

  // The results of release are ignored, because a test may have lost its connection on purpose, as
  // the dead peer test does.
  void TearDown() override {
    for (unsigned a : appls_) capi_.release(a);
  }

  // Registers for 2 logical connections, 7 unconfirmed data blocks and blocks of up to 2048 bytes;
  // the fax tests rely on that last figure. Returns 0 on failure, which callers must check. A
  // valid number is remembered so that TearDown releases it even when the test stops early.
  unsigned Register() {
    unsigned appl = 0;
    EXPECT_EQ(capi_.reg(2, 7, 2048, &appl), 0u);
    if (appl) appls_.push_back(appl);
    return appl;
  }

  // The payload argument is the number of data bytes that come with a DATA_B3_REQ; other messages
  // leave it at 0. A failed assertion leaves only this helper, so the calling test goes on.
  void Put(unsigned appl, Bytes m, size_t payload = 0) { ASSERT_EQ(PutMessage(capi_, appl, m, payload), 0u); }
  // An empty result means that no message came within the limit. Tests pass 50 ms when they expect
  // silence, and leave the long default when an answer is due.
  Bytes Get(unsigned appl, std::chrono::milliseconds limit = 5000ms) { return GetMessage(capi_, appl, limit); }

  // Waits for a message of the given command and subcommand.
  Bytes Expect(unsigned appl, uint8_t cmd, uint8_t sub) {
    // Takes the next message whatever it is. One of another kind is reported and consumed, not
    // skipped, so a test has to expect messages in their order of arrival. When nothing comes, the
    // 64 zero bytes let the caller go on reading fixed offsets.
    Bytes m = Get(appl);
    EXPECT_GE(m.size(), 8u) << "protocol errors: " << ::testing::PrintToString(sim_->ProtocolErrors());
    if (m.size() < 8) return Bytes(64, 0);  // the failure is recorded; nothing reads past it
    // Byte 4 is the command and byte 5 the subcommand. Comparing names instead of numbers makes a
    // failure readable.
    EXPECT_EQ(capisim::CommandName(m[4], m[5]), capisim::CommandName(cmd, sub));
    return m;
  }

  // Sends LISTEN_REQ only. The caller has to fetch the confirmation itself, since some controllers
  // refuse it or give none.
  void Listen(unsigned appl, unsigned ctrl) {
    Bytes p;
    Put32(p, ctrl);
    Put32(p, 0x3FF);  // info mask
    // One bit for each CIP value: bits 0 to 9 and 16 to 28 are set. That covers the values the
    // tests ring with: 1, 4 and 17.
    Put32(p, 0x1FFF03FF);
    Put32(p, 0);
    p.push_back(0);
    p.push_back(0);
    Put(appl, Msg(appl, 0x05, 0x80, 1, p));
  }

  // Listens on controller 1, and the call rings and is answered: its PLCI.
  uint32_t AnsweredCall(unsigned appl, const capisim::IncomingCall& call) {
    // Listening is repeated for each call, so a test can call this helper several times. Its
    // LISTEN_CONF must be read before ringing, or it would be taken for the CONNECT_IND.
    Listen(appl, 1);
    Expect(appl, 0x05, 0x81);
    const uint32_t plci = sim_->Ring(call);
    EXPECT_NE(plci, 0u);
    Bytes ind = Expect(appl, 0x02, 0x82);
    // A reject value of 0 accepts the call. Only after this response does the simulator report the
    // call as active.
    Put(appl, Msg(appl, 0x02, 0x83, U16(ind, 6), ConnectResp(plci, 0)));
    Bytes active = Expect(appl, 0x03, 0x82);
    EXPECT_EQ(U32(active, 8), plci);
    Put(appl, Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plci)));
    return plci;
  }

  // The network clears: the adapter answers DISCONNECT_B3_IND (when B3 is
  // up) and DISCONNECT_IND.
  void NetworkClears(unsigned appl, uint32_t plci, uint16_t reason, bool b3) {
    // The b3 argument must match the state of the call. With B3 up and false passed, the
    // DISCONNECT_B3_IND would turn up where DISCONNECT_IND is expected.
    ASSERT_TRUE(sim_->HangUp(plci, reason));
    if (b3) {
      Bytes db3 = Expect(appl, 0x84, 0x82);
      // An NCCI carries its PLCI in the low 16 bits: 0x00010101 & 0xFFFF gives 0x0101.
      EXPECT_EQ(U32(db3, 8) & 0xFFFF, plci);
      Put(appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(U32(db3, 8))));
    }
    Bytes disc = Expect(appl, 0x04, 0x82);
    EXPECT_EQ(U32(disc, 8), plci);
    EXPECT_EQ(U16(disc, 12), reason);
    Put(appl, Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plci)));
    // Put returns before the simulator has handled the response, so wait here. Otherwise a check
    // that follows could still see the call's last indication as unanswered.
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  }

  // CONNECT_REQ for a speech call to `number` on controller 1.
  void Dial(unsigned appl, const std::string& number, uint16_t msgNumber) {
    // The parameters are the controller, the CIP value 1 for speech, and the called number as a
    // struct. For "200" that struct is 4, 0x81, '2', '0', '0': its length counts the type byte as
    // well as the digits. The confirmation is left to the caller, because it may carry a refusal.
    Bytes p;
    Put32(p, 1);
    Put16(p, 1);
    p.push_back(uint8_t(1 + number.size()));
    p.push_back(0x81);
    p.insert(p.end(), number.begin(), number.end());
    p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // calling .. additional info
    Put(appl, Msg(appl, 0x02, 0x80, msgNumber, p));
  }

  // The adapter brings up B3 on an active call: its NCCI.
  uint32_t ConnectB3(unsigned appl, uint32_t plci) {
    // Valid only while the call has no B3 connection. The request is the PLCI with an empty struct
    // behind it. The NCCI is taken from the confirmation and used to answer the
    // CONNECT_B3_ACTIVE_IND that follows.
    Bytes b3 = Ident(plci);
    b3.push_back(0);
    Put(appl, Msg(appl, 0x82, 0x80, 90, b3));
    Bytes conf = Expect(appl, 0x82, 0x81);
    EXPECT_EQ(U16(conf, 12), 0);
    Bytes active = Expect(appl, 0x83, 0x82);
    Put(appl, Msg(appl, 0x83, 0x83, U16(active, 6), Ident(U32(conf, 8))));
    return U32(conf, 8);
  }

  // FACILITY_REQ of selector 3 or 5: the function and its struct.
  void Facility(unsigned appl, uint32_t ident, uint16_t selector, uint16_t function, const Bytes& param,
                uint16_t number) {
    Bytes p = Ident(ident);
    Put16(p, selector);
    // Two nested lengths: the outer one counts the 16-bit function, the inner length byte and the
    // parameter. A four-byte PLCI gives 7, function, 4, PLCI; an empty parameter gives 3,
    // function, 0.
    p.push_back(uint8_t(3 + param.size()));
    Put16(p, function);
    p.push_back(uint8_t(param.size()));
    p.insert(p.end(), param.begin(), param.end());
    Put(appl, Msg(appl, 0x80, 0x80, number, p));
  }

  // The next FACILITY_IND, answered as the adapter does: {function, empty}.
  Bytes FacilityIndAnswered(unsigned appl) {
    Bytes ind = Expect(appl, 0x80, 0x82);
    Bytes resp = Ident(U32(ind, 8));
    Put16(resp, U16(ind, 12));
    // The indication has its selector at offset 12, the struct length at 14 and the function at 15
    // and 16. The response repeats selector and function. This fits selectors 3 and 5; DTMF
    // indications carry no function and are answered separately.
    resp.insert(resp.end(), {3, ind[15], ind[16], 0});
    Put(appl, Msg(appl, 0x80, 0x83, U16(ind, 6), resp));
    return ind;
  }

  // The adapter answers the network's DISCONNECT_IND for `plci`.
  void Disconnected(unsigned appl, uint32_t plci) {
    // For calls that end as the result of an earlier step, such as a transfer or a deflection.
    // Unlike NetworkClears it neither starts the clearing, checks the reason nor waits for the
    // response to be taken.
    Bytes disc = Expect(appl, 0x04, 0x82);
    EXPECT_EQ(U32(disc, 8), plci);
    Put(appl, Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plci)));
  }

  // Static because the library is steered to one port for the whole suite; a new simulator for
  // each test would listen elsewhere.
  static capisim::Sim* sim_;
  static Capi capi_;
  static std::string loadError_;
  // Applications that TearDown still has to release, in the order of registration.
  std::vector<unsigned> appls_;
  size_t errorsBefore_ = 0;
};

capisim::Sim* CapisimLib::sim_ = nullptr;
Capi CapisimLib::capi_{};
std::string CapisimLib::loadError_;

// These queries need no registered application; they ask the library about controllers directly.
TEST_F(CapisimLib, ManagementCommands) {
  ASSERT_EQ(capi_.isinstalled(), 0u);

  unsigned char buf[128] = {};
  ASSERT_EQ(capi_.profile(0, buf), 0u);
  EXPECT_EQ(buf[0] | buf[1] << 8, 4) << "number of controllers";

  // The fill pattern shows any of the checked fields that the library leaves unwritten, which a
  // zeroed buffer would hide.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(capi_.profile(1, buf), 0u);
  Bytes p(buf, buf + 64);
  EXPECT_EQ(U16(p, 0), 4);
  EXPECT_EQ(U16(p, 2), 2) << "B channels";
  EXPECT_EQ(U32(p, 4), 0x19u) << "global options";
  EXPECT_EQ(U32(p, 8), 0x03u);
  EXPECT_EQ(U32(p, 12), 0x03u);
  EXPECT_EQ(U32(p, 16), 0x01u);

  ASSERT_EQ(capi_.profile(4, buf), 0u);
  EXPECT_EQ(buf[2] | buf[3] << 8, 30);
  // Controllers 2 and 9 fail differently: controller 2 exists but is set to return 0x1101, while
  // controller 9 is beyond the four that exist.
  EXPECT_EQ(capi_.profile(2, buf), 0x1101u) << "the profile that cannot be read";
  EXPECT_EQ(capi_.profile(9, buf), 0x2002u) << "no such controller";

  unsigned char text[64] = {};
  ASSERT_NE(capi_.manufacturer(1, text), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "capisim");
  ASSERT_NE(capi_.manufacturer(4, text), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Other maker");

  unsigned char version[16] = {};
  ASSERT_NE(capi_.version(1, version), nullptr);
  Bytes v(version, version + 16);
  // The first two 32-bit values are the major and minor version: 2 and 0 by default, 3 and 1 as
  // set for controller 4.
  EXPECT_EQ(U32(v, 0), 2u);
  EXPECT_EQ(U32(v, 4), 0u);
  ASSERT_NE(capi_.version(4, version), nullptr);
  v.assign(version, version + 16);
  EXPECT_EQ(U32(v, 0), 3u);
  EXPECT_EQ(U32(v, 4), 1u);

  // Eight bytes hold exactly seven digits and the terminating zero.
  unsigned char serial[8] = {};
  ASSERT_NE(capi_.serial(4, serial), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(serial), "7654321");
}

TEST_F(CapisimLib, RegisterAndReleaseEachOnItsOwnConnection) {
  // Counts are compared with this starting value, not with fixed numbers, because the simulator is
  // shared with the other tests.
  const size_t before = sim_->Applications();
  unsigned a = Register(), b = Register();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(sim_->Applications(), before + 2);
  ASSERT_EQ(capi_.release(a), 0u);
  // Application a was registered first and so is the first entry. Removing it keeps TearDown from
  // releasing it a second time.
  appls_.erase(appls_.begin());
  // The simulator notices the closed connection on its own time, so the count is waited for and
  // not read at once.
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Applications() == before + 1; }, 5000ms));
}

TEST_F(CapisimLib, ListenAnsweredOkRefusedOrNotAtAll) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  struct Case {
    unsigned ctrl;
    int info;  // -1: no LISTEN_CONF
  };
  for (Case c : {Case{1, 0}, Case{3, 0x2007}, Case{9, 0x2002}, Case{4, -1}}) {
    SCOPED_TRACE(c.ctrl);
    // Marks the end of the log, so that WaitFor finds this request and not the LISTEN_REQ of an
    // earlier case.
    const size_t from = sim_->Received().size();
    Listen(appl, c.ctrl);
    // capisim logs and answers under one lock: once the request is in the
    // log, an answer is already on the socket.
    ASSERT_TRUE(sim_->WaitFor(0x05, 0x80, 5000ms, from));
    if (c.info < 0) {
      EXPECT_TRUE(Get(appl, 50ms).empty());
      continue;
    }
    Bytes conf = Expect(appl, 0x05, 0x81);
    // Fourteen bytes: the 8-byte header, the 4-byte controller and the 2-byte info.
    ASSERT_EQ(conf.size(), 14u);
    EXPECT_EQ(U32(conf, 8), c.ctrl);
    EXPECT_EQ(U16(conf, 12), c.info);
  }
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, IncomingCallCarriesDataBothWaysAndClears) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  Listen(appl, 1);
  Expect(appl, 0x05, 0x81);

  capisim::IncomingCall call;
  call.called = "4711";
  call.calling = "0301234567";
  const uint32_t plci = sim_->Ring(call);
  ASSERT_NE(plci, 0u);
  Bytes ind = Expect(appl, 0x02, 0x82);
  ASSERT_GE(ind.size(), 14u);
  EXPECT_EQ(U32(ind, 8), plci);
  EXPECT_EQ(U16(ind, 12), 1) << "CIP speech";
  // Called and calling numbers have different prefixes, one byte against two. The ten digits of
  // the caller therefore give a length of 12, and the structs take offsets 14 to 19 and 20 to 32.
  const Bytes called{5, 0x81, '4', '7', '1', '1'};
  const Bytes calling{12, 0x01, 0x80, '0', '3', '0', '1', '2', '3', '4', '5', '6', '7'};
  EXPECT_EQ(Bytes(ind.begin() + 14, ind.begin() + 20), called);
  EXPECT_EQ(Bytes(ind.begin() + 20, ind.begin() + 33), calling);

  // Accept, then the B3 connection from the adapter's side.
  Put(appl, Msg(appl, 0x02, 0x83, U16(ind, 6), ConnectResp(plci, 0)));
  Bytes active = Expect(appl, 0x03, 0x82);
  EXPECT_EQ(U32(active, 8), plci);
  Put(appl, Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plci)));
  Bytes b3 = Ident(plci);
  b3.push_back(0);
  Put(appl, Msg(appl, 0x82, 0x80, 7, b3));
  Bytes conf = Expect(appl, 0x82, 0x81);
  EXPECT_EQ(U16(conf, 6), 7) << "a confirmation carries its request's number";
  const uint32_t ncci = U32(conf, 8);
  Bytes b3active = Expect(appl, 0x83, 0x82);
  Put(appl, Msg(appl, 0x83, 0x83, U16(b3active, 6), Ident(ncci)));

  // Adapter to line: the 30-byte DATA_B3_REQ with its 64-bit pointer.
  Bytes audio(160);
  // Multiplying by 7 gives 160 different byte values, so a lost, repeated or swapped byte cannot
  // go unnoticed.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 7 + 3);
  // The handle 0x55 differs from the message number 8, so that a confirmation that mixed up the
  // two would fail.
  Put(appl, Msg(appl, 0x86, 0x80, 8, DataB3Req(ncci, 0x55, audio)), audio.size());
  Bytes dconf = Expect(appl, 0x86, 0x81);
  EXPECT_EQ(U16(dconf, 12), 0x55) << "handle";
  EXPECT_EQ(U16(dconf, 14), 0) << "info";
  // Read right after the confirmation, without waiting: by then the block must have been recorded.
  EXPECT_EQ(sim_->Call(plci)->played, audio);

  // Line to adapter: 30 bytes, the payload behind the pointer at 22.
  Bytes line(200);
  for (size_t i = 0; i < line.size(); ++i) line[i] = uint8_t(255 - i);
  ASSERT_TRUE(sim_->SendData(plci, line));
  Bytes dind = Expect(appl, 0x86, 0x82);
  // The message length covers the 30 header and parameter bytes only. The client puts the payload
  // behind them, which is why the data is read from offset 30.
  ASSERT_EQ(U16(dind, 0), 30);
  EXPECT_EQ(U16(dind, 16), line.size());
  EXPECT_EQ(Bytes(dind.begin() + 30, dind.end()), line);
  Put(appl, Msg(appl, 0x86, 0x83, U16(dind, 6), DataB3Resp(dind)));

  // The network clears: B3 first, then the call.
  NetworkClears(appl, plci, 0x3490, true);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
  // The record outlives the call. Its flags say what was reached, so active, b3Active and cleared
  // are all true at the end.
  auto record = sim_->Call(plci);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->active);
  EXPECT_TRUE(record->b3Active);
  EXPECT_TRUE(record->cleared);
}

TEST_F(CapisimLib, RejectedCallIsClearedAndStrayResponsesAreErrors) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  Listen(appl, 1);
  Expect(appl, 0x05, 0x81);
  capisim::IncomingCall call;
  call.called = "1";
  const uint32_t plci = sim_->Ring(call);
  Bytes ind = Expect(appl, 0x02, 0x82);
  const Bytes reject = ConnectResp(plci, 3);  // user busy
  Put(appl, Msg(appl, 0x02, 0x83, U16(ind, 6), reject));
  // A rejected call never becomes active; the next message is DISCONNECT_IND. It is left
  // unanswered for now, since the steps below need it pending.
  Bytes disc = Expect(appl, 0x04, 0x82);
  EXPECT_EQ(U32(disc, 8), plci);
  EXPECT_EQ(sim_->Call(plci)->rejectValue, 3);

  const size_t errors = NewErrors().size();
  ASSERT_EQ(errors, 0u);
  // The same CONNECT_RESP again, and a DISCONNECT_RESP for another PLCI.
  Put(appl, Msg(appl, 0x02, 0x83, U16(ind, 6), reject));
  // Adding 0x100 changes the call part of the PLCI and keeps the controller: 0x0101 becomes
  // 0x0201.
  Put(appl, Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plci + 0x100)));
  // The result is not checked here, because the size assertion below reports a shortfall with the
  // actual count.
  sim_->WaitUntil([&] { return NewErrors().size() >= 2; }, 5000ms);
  auto all = NewErrors();
  ASSERT_EQ(all.size(), errors + 2);
  EXPECT_NE(all[errors].find("CONNECT_RESP"), std::string::npos) << all[errors];
  EXPECT_NE(all[errors + 1].find("answers an indication for"), std::string::npos) << all[errors + 1];
  // The response with the wrong PLCI did not settle the indication. It stays pending until the
  // correct response below.
  EXPECT_EQ(sim_->PendingResponses(), std::vector<std::string>{"DISCONNECT_IND"});
  Put(appl, Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plci)));
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
}

TEST_F(CapisimLib, OutgoingCallOutcomesByNumber) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  // An outcome is the kind, the delay before it takes effect and the info value used for a
  // refusal.
  sim_->SetOutcome("200", {capisim::Outcome::Answer, 30ms, 0});
  sim_->SetOutcome("201", {capisim::Outcome::Busy, 0ms, 0});
  sim_->SetOutcome("202", {capisim::Outcome::NoAnswer, 30ms, 0});
  sim_->SetOutcome("203", {capisim::Outcome::Refuse, 0ms, 0x2003});
  struct Case {
    const char* number;
    uint16_t confInfo;
    bool alerting;
    int reason;  // -1: answered
  };
  // For the network's reasons the low byte is the cause value with its top bit set: 0x3491 is 0x80
  // + 17, user busy, and 0x3493 is 0x80 + 19, no answer. A busy number clears without ALERTING,
  // while one that nobody answers alerts first.
  const Case cases[] = {
      {"200", 0, true, -1},
      {"201", 0, false, 0x3491},
      {"202", 0, true, 0x3493},
      {"203", 0x2003, false, 0},
      {"299", 0, true, -1},  // not set: answered at once
  };
  uint16_t number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Dial(appl, c.number, ++number);
    Bytes conf = Expect(appl, 0x02, 0x81);
    EXPECT_EQ(U16(conf, 6), number);
    EXPECT_EQ(U16(conf, 12), c.confInfo);
    // A refused request creates no call, so nothing follows the confirmation and there is no PLCI
    // to read.
    if (c.confInfo) continue;
    const uint32_t plci = U32(conf, 8);
    // The low byte of the PLCI is the controller, the next one the number of the call on it, which
    // is never 0. The first call on controller 1 could be 0x0101.
    EXPECT_EQ(plci & 0xFF, 1u);
    EXPECT_NE(plci & 0xFF00, 0u);
    if (c.alerting) {
      Bytes info = Expect(appl, 0x08, 0x82);
      EXPECT_EQ(U16(info, 12), 0x8001) << "ALERTING";
      Put(appl, Msg(appl, 0x08, 0x83, U16(info, 6), Ident(plci)));
    }
    if (c.reason < 0) {
      Bytes active = Expect(appl, 0x03, 0x82);
      EXPECT_EQ(U32(active, 8), plci);
      Put(appl, Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plci)));
      EXPECT_EQ(sim_->Call(plci)->number, c.number);
      // The adapter clears: confirmed, then DISCONNECT_IND.
      Bytes req = Ident(plci);
      req.push_back(0);
      // An answered call would stay up, so the adapter ends it. The DISCONNECT_IND then carries
      // reason 0, because the network did not cause it.
      Put(appl, Msg(appl, 0x04, 0x80, 77, req));
      Bytes dconf = Expect(appl, 0x04, 0x81);
      EXPECT_EQ(U16(dconf, 12), 0);
    }
    Bytes disc = Expect(appl, 0x04, 0x82);
    EXPECT_EQ(U32(disc, 8), plci);
    EXPECT_EQ(U16(disc, 12), c.reason < 0 ? 0 : c.reason);
    Put(appl, Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plci)));
  }
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, BChannelsAreCountedPerController) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  // Controller 1 has two B channels: the third call finds none.
  std::vector<uint32_t> plcis;
  for (uint16_t i = 0; i < 3; ++i) {
    Dial(appl, "299", uint16_t(200 + i));
    Bytes conf = Expect(appl, 0x02, 0x81);
    ASSERT_EQ(U16(conf, 12), 0);
    plcis.push_back(U32(conf, 8));
    // The third call is confirmed like the others; the lack of a channel shows only later, in its
    // DISCONNECT_IND. It gets neither ALERTING nor an active indication, so these are read for the
    // first two calls only.
    if (i < 2) {
      Bytes info = Expect(appl, 0x08, 0x82);
      Put(appl, Msg(appl, 0x08, 0x83, U16(info, 6), Ident(plcis.back())));
      Bytes active = Expect(appl, 0x03, 0x82);
      Put(appl, Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plcis.back())));
    }
  }
  EXPECT_NE(plcis[0], plcis[1]);
  Bytes disc = Expect(appl, 0x04, 0x82);
  EXPECT_EQ(U32(disc, 8), plcis[2]);
  // The low byte 0xA2 is 0x80 + 34, the cause for no channel being available.
  EXPECT_EQ(U16(disc, 12), 0x34A2) << "no circuit/channel available";
  Put(appl, Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plcis[2])));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sim_->HangUp(plcis[i], 0x3490));
    Bytes d = Expect(appl, 0x04, 0x82);
    Put(appl, Msg(appl, 0x04, 0x83, U16(d, 6), Ident(plcis[i])));
  }
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
}

TEST_F(CapisimLib, DtmfBothWaysAndInfoIndications) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t plci = AnsweredCall(appl, {});

  // Start listening, then send "12#" with 80 ms tones and 60 ms gaps.
  auto facility = [&](uint16_t function, const std::string& digits, uint16_t number) {
    // Builds the DTMF struct: function, tone and gap length as 16-bit values, the digits as a
    // struct of their own, then the characteristics. For "12#" the length is 2 + 2 + 2 + 4 + 1 =
    // 11; without digits it is 8.
    Bytes p = Ident(plci);
    Put16(p, 1);
    Bytes f;
    Put16(f, function);
    Put16(f, 80);
    Put16(f, 60);
    f.push_back(uint8_t(digits.size()));
    f.insert(f.end(), digits.begin(), digits.end());
    f.push_back(0);  // characteristics
    p.push_back(uint8_t(f.size()));
    p.insert(p.end(), f.begin(), f.end());
    Put(appl, Msg(appl, 0x80, 0x80, number, p));
    Bytes conf = Expect(appl, 0x80, 0x81);
    EXPECT_EQ(U16(conf, 6), number);
    EXPECT_EQ(U16(conf, 12), 0) << "info";
    EXPECT_EQ(U16(conf, 14), 1) << "selector";
    // The struct starts at offset 16, behind the selector: length 2, then a 16-bit info of 0.
    EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()), (Bytes{2, 0, 0})) << "DTMF info";
  };
  // Function 1 starts listening and 3 sends digits. Only the second adds an entry to the record's
  // dtmf list; the first sets dtmfListening.
  facility(1, "", 30);
  facility(3, "12#", 31);
  auto record = sim_->Call(plci);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->dtmfListening);
  ASSERT_EQ(record->dtmf.size(), 1u);
  EXPECT_EQ(record->dtmf[0].digits, "12#");
  EXPECT_EQ(record->dtmf[0].toneMs, 80);
  EXPECT_EQ(record->dtmf[0].gapMs, 60);

  // Received digits, fax tones among them.
  ASSERT_TRUE(sim_->SendDtmf(plci, "4*X"));
  Bytes dind = Expect(appl, 0x80, 0x82);
  EXPECT_EQ(U16(dind, 12), 1);
  EXPECT_EQ(Bytes(dind.begin() + 14, dind.end()), (Bytes{3, '4', '*', 'X'}));
  // The response repeats selector 1 and has an empty struct. FacilityIndAnswered would not do
  // here, as it reads a function that this indication does not have.
  Bytes fresp = Ident(plci);
  Put16(fresp, 1);
  fresp.push_back(0);
  Put(appl, Msg(appl, 0x80, 0x83, U16(dind, 6), fresp));

  // INFO_IND to the call and to the bare controller: a display text and a
  // charge element.
  struct Info {
    uint32_t ident;
    uint16_t number;
    Bytes element;
  };
  for (const Info& i : {Info{plci, 0x0028, {'H', 'a', 'l', 'l', 'o'}}, Info{1, 0x4000, {0x05, 0, 0, 0}}}) {
    ASSERT_TRUE(sim_->SendInfo(i.ident, i.number, i.element));
    Bytes info = Expect(appl, 0x08, 0x82);
    // The element is a struct with its length at offset 14. The response goes to the same
    // identifier as the indication, be it the PLCI or the bare controller.
    EXPECT_EQ(U32(info, 8), i.ident);
    EXPECT_EQ(U16(info, 12), i.number);
    EXPECT_EQ(info[14], i.element.size());
    EXPECT_EQ(Bytes(info.begin() + 15, info.end()), i.element);
    Put(appl, Msg(appl, 0x08, 0x83, U16(info, 6), Ident(i.ident)));
  }
  NetworkClears(appl, plci, 0, false);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, PlayedAudioArrivesInBlocksAndRequestsAreConfirmedAsSet) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t plci = AnsweredCall(appl, {});
  // Here the simulator opens B3, so the adapter gets a CONNECT_B3_IND and has to accept it; in
  // ConnectB3 of the fixture the request comes from the adapter.
  ASSERT_TRUE(sim_->ConnectB3(plci));
  Bytes b3 = Expect(appl, 0x82, 0x82);
  const uint32_t ncci = U32(b3, 8);
  Bytes b3resp = Ident(ncci);
  // Reject value 0 accepts the connection; the empty struct after it means that no NCPI is given.
  Put16(b3resp, 0);
  b3resp.push_back(0);
  Put(appl, Msg(appl, 0x82, 0x83, U16(b3, 6), b3resp));
  Bytes b3active = Expect(appl, 0x83, 0x82);
  Put(appl, Msg(appl, 0x83, 0x83, U16(b3active, 6), Ident(ncci)));

  // 400 bytes in 160-byte blocks: 160, 160, 80, in order.
  Bytes audio(400);
  // The pattern repeats after 251 bytes, not after a whole block. The first block starts with 0,
  // the second with 160 and the third with 320 % 251 = 69, so blocks in the wrong order would be
  // noticed.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i % 251);
  ASSERT_TRUE(sim_->Play(plci, audio, 160, 1ms));
  Bytes got;
  for (size_t want : {160u, 160u, 80u}) {
    Bytes d = Expect(appl, 0x86, 0x82);
    EXPECT_EQ(U16(d, 16), want);
    got.insert(got.end(), d.begin() + 30, d.end());
    Put(appl, Msg(appl, 0x86, 0x83, U16(d, 6), DataB3Resp(d)));
  }
  EXPECT_EQ(got, audio);
  // With the last block delivered nothing may be left waiting to be played.
  EXPECT_EQ(sim_->Queued(plci), 0u);

  // The adapter's blocks confirmed at once, at line pace, late, with an
  // error, or never.
  using C = capisim::DataConfirm;
  struct Case {
    C confirm;
    int info;  // -1: never confirmed
  };
  const Case cases[] = {
      {{C::AtOnce, 0ms, 0}, 0},
      {{C::LinePace, 0ms, 0}, 0},
      {{C::Late, 5ms, 0}, 0},
      {{C::Error, 0ms, 0x300D}, 0x300D},
      {{C::Never, 0ms, 0}, -1},
  };
  Bytes block(512, 0xD5);
  uint16_t handle = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.confirm.mode));
    sim_->SetDataConfirm(c.confirm);
    const size_t from = sim_->Received().size();
    // Two blocks: their confirmations come in order.
    for (int i = 0; i < 2; ++i) {
      // Message number and handle are the same value here. The pairs run 40 and 41, 42 and 43 and
      // so on, so a late confirmation from one case cannot pass for one of the next.
      Put(appl, Msg(appl, 0x86, 0x80, uint16_t(handle + i), DataB3Req(ncci, uint16_t(handle + i), block)),
          block.size());
    }
    // Both requests have to be in the log first, or 50 ms of silence would prove nothing in the
    // case that is never confirmed.
    ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->Received().size() >= from + 2; }, 5000ms));
    if (c.info < 0) {
      EXPECT_TRUE(Get(appl, 50ms).empty());
    } else {
      for (int i = 0; i < 2; ++i) {
        Bytes conf = Expect(appl, 0x86, 0x81);
        EXPECT_EQ(U16(conf, 12), handle + i);
        EXPECT_EQ(U16(conf, 14), c.info);
      }
    }
    handle += 2;
  }
  // Five cases of two 512-byte blocks make 5120 bytes. The audio that Play sent goes the other way
  // and is not counted here.
  EXPECT_EQ(sim_->Call(plci)->played.size(), 10 * 512u) << "every block is recorded, confirmed or not";
  // Puts back the default, since the simulator serves the following tests too.
  sim_->SetDataConfirm({});
  NetworkClears(appl, plci, 0x3490, true);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, HostileAndSilentPeer) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t plci = AnsweredCall(appl, {});

  // Ill-formed or misaddressed messages go out as given: a DATA_B3_CONF
  // with a handle the adapter never used, a CONNECT_CONF for a message
  // number no request had, a DTMF indication of 40 digits.
  Bytes dataConfParams = Ident(plci | 0x10000);
  Put16(dataConfParams, 0x1234);
  Put16(dataConfParams, 0);
  Bytes connectConfParams = Ident(0x0501);
  Put16(connectConfParams, 0);
  const Bytes dataConf = Msg(appl, 0x86, 0x81, 9, dataConfParams);
  const Bytes connectConf = Msg(appl, 0x02, 0x81, 0x7777, connectConfParams);
  for (const Bytes& raw : {dataConf, connectConf}) {
    ASSERT_TRUE(sim_->SendRaw(0, raw));
    // The whole message is compared, so neither the simulator nor the library may have altered a
    // byte.
    EXPECT_EQ(Get(appl), raw);
  }
  const std::string digits(40, '7');
  ASSERT_TRUE(sim_->SendDtmf(plci, digits));
  Bytes dtmf = Expect(appl, 0x80, 0x82);
  EXPECT_EQ(dtmf[14], 40);
  Bytes fresp = Ident(plci);
  Put16(fresp, 1);
  fresp.push_back(0);
  Put(appl, Msg(appl, 0x80, 0x83, U16(dtmf, 6), fresp));

  // Silent: the request is logged, nothing answers it.
  sim_->SetSilent(true);
  // Taken before the request so that WaitFor can prove its arrival; the silence after it is then
  // the simulator's doing.
  const size_t from = sim_->Received().size();
  Bytes req = Ident(plci);
  req.push_back(0);
  Put(appl, Msg(appl, 0x04, 0x80, 3, req));
  ASSERT_TRUE(sim_->WaitFor(0x04, 0x80, 5000ms, from));
  EXPECT_TRUE(Get(appl, 50ms).empty());
  // Silence applies to the whole simulator and has to end here for the tests that follow.
  sim_->SetSilent(false);

  // A dead peer: the connection ends; the library then reports an empty
  // queue, never a message.
  const size_t before = sim_->Applications();
  // Ends the connections of all applications. TearDown still calls release for this one afterwards
  // and ignores the result.
  sim_->DropApplications();
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Applications() == 0; }, 5000ms));
  EXPECT_GE(before, 1u);
  EXPECT_TRUE(Get(appl, 1000ms).empty());
  EXPECT_TRUE(sim_->PendingResponses().empty()) << "a dead application's indications are gone with it";
}

TEST_F(CapisimLib, SupplementaryServicesSupportedAndListen) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  struct Case {
    unsigned ctrl;
    uint16_t function;
    Bytes parameter;
    Bytes answer;  // the confirmation's parameter struct; empty: no answer
  };
  // The answers are nested structs. In the first row 9 counts the function, the inner length and
  // its 6 bytes; those 6 are a 16-bit info and the 32-bit mask 0x37F. Controller 3 has no services
  // set, so its mask is 0, and controller 4 is configured not to answer.
  const Case cases[] = {
      {1, 0, {}, {9, 0, 0, 6, 0, 0, 0x7F, 0x03, 0, 0}},                // the mask
      {3, 0, {}, {9, 0, 0, 6, 0, 0, 0, 0, 0, 0}},                      // none
      {4, 0, {}, {}},                                                  // silence
      {1, 1, {0x7F, 0x03, 0, 0}, {5, 1, 0, 2, 0, 0}},                  // Listen
  };
  uint16_t number = 60;
  for (const Case& c : cases) {
    // Joins both numbers for the failure text: controller 1 with function 1 reads as 11.
    SCOPED_TRACE(c.ctrl * 10 + c.function);
    Bytes p = Ident(c.ctrl);
    Put16(p, 3);
    p.push_back(uint8_t(3 + c.parameter.size()));
    Put16(p, c.function);
    p.push_back(uint8_t(c.parameter.size()));
    p.insert(p.end(), c.parameter.begin(), c.parameter.end());
    const size_t from = sim_->Received().size();
    Put(appl, Msg(appl, 0x80, 0x80, ++number, p));
    ASSERT_TRUE(sim_->WaitFor(0x80, 0x80, 5000ms, from));
    if (c.answer.empty()) {
      EXPECT_TRUE(Get(appl, 50ms).empty());
    } else {
      Bytes conf = Expect(appl, 0x80, 0x81);
      EXPECT_EQ(U16(conf, 6), number);
      EXPECT_EQ(U32(conf, 8), c.ctrl);
      EXPECT_EQ(U16(conf, 12), 0);
      EXPECT_EQ(U16(conf, 14), 3);
      EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()), c.answer);
    }
    // Checked for the silent controller as well: a request is recorded whether or not it gets an
    // answer.
    auto recorded = sim_->SupplementaryRequests();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().ident, c.ctrl);
    EXPECT_EQ(recorded.back().function, c.function);
    EXPECT_EQ(recorded.back().parameter, c.parameter);
  }
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, CallElementsGoOutAndNestedStructsAreChecked) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  Listen(appl, 1);
  Expect(appl, 0x05, 0x81);
  capisim::IncomingCall in;
  in.cip = 4;
  in.called = "7";
  in.calling = "8";
  in.bc = {0x80, 0x90, 0xA3};
  in.llc = {0x88, 0x90};
  in.hlc = {0x91, 0x81};
  const uint32_t plci = sim_->Ring(in);
  ASSERT_NE(plci, 0u);
  Bytes ind = Expect(appl, 0x02, 0x82);
  // PLCI, CIP, called {0x81 '7'}, calling {0x01 0x80 '8'}, two empty
  // subaddresses, then BC, LLC, HLC, additional info, second number.
  ASSERT_EQ(ind.size(), 35u);
  // Offset 23 is reached as 14 bytes up to the CIP value, 3 for the called number, 4 for the
  // caller and 2 for the empty subaddresses. The 12 bytes compared from there make up the total of
  // 35.
  EXPECT_EQ(Bytes(ind.begin() + 23, ind.end()),
            (Bytes{3, 0x80, 0x90, 0xA3, 2, 0x88, 0x90, 2, 0x91, 0x81, 0, 0}));

  // Accepted with a fax B protocol whose station id struct runs past its
  // B3 configuration: the answer stands, the struct is reported.
  Bytes resp = Ident(plci);
  Put16(resp, 0);
  // Three 16-bit protocols of 4, two empty configurations, then a B3 configuration of 6 bytes.
  // After its two 16-bit values the station id claims 9 characters, but only 'A' is left.
  const Bytes bp{4, 0, 4, 0, 4, 0, 0, 0, 6, 1, 0, 0, 0, 9, 'A'};
  resp.push_back(uint8_t(bp.size()));
  resp.insert(resp.end(), bp.begin(), bp.end());
  // Four empty structs complete the CONNECT_RESP behind the B protocol.
  resp.insert(resp.end(), {0, 0, 0, 0});
  Put(appl, Msg(appl, 0x02, 0x83, U16(ind, 6), resp));
  Bytes active = Expect(appl, 0x03, 0x82);
  Put(appl, Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plci)));
  auto record = sim_->Call(plci);
  ASSERT_TRUE(record);
  // The record keeps the B protocol as received, without the outer length byte, even though it is
  // ill-formed.
  EXPECT_EQ(record->bProtocol, bp);
  EXPECT_EQ(NewErrors(),
            std::vector<std::string>{"CONNECT_RESP: B protocol: B3 configuration: struct past the end"});
  NetworkClears(appl, plci, 0x3490, false);
}

// {function, {16-bit info}}: the parameter of the supplementary services'
// confirmations and indications.
Bytes ServiceParam(uint16_t function, uint16_t info) {
  // The outer length 5 counts the function, the inner length and the info. ServiceParam(6, 0x3600)
  // gives 5, 6, 0, 2, 0x00, 0x36.
  return {5, uint8_t(function), uint8_t(function >> 8), 2, uint8_t(info), uint8_t(info >> 8)};
}

// A PLCI of 0 stands for a service without a parameter and gives no bytes; any other value gives
// its four bytes.
Bytes PlciParam(uint32_t plci) { return plci ? Ident(plci) : Bytes{}; }

TEST_F(CapisimLib, HoldRetrieveConferenceAndTransfer) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  // Call a has a B3 connection and call b does not, so the steps can show a hold that clears B3
  // and, later, one with nothing to clear.
  const uint32_t a = AnsweredCall(appl, {});
  const uint32_t ncciA = ConnectB3(appl, a);
  const uint32_t b = AnsweredCall(appl, {});
  ASSERT_NE(b, 0u);
  // One service request with everything it must lead to: the confirmation, the indication if there
  // is one, the end of B3 and the state of both calls.
  struct Step {
    const char* what;
    uint16_t function;
    uint32_t to;  // PLCI or NCCI the request goes to
    uint32_t other;  // parameter: the other call's PLCI (0: empty struct)
    capisim::ServiceOutcome outcome;
    uint16_t info;  // FACILITY_CONF's info
    int serviceInfo;  // the confirmation's service info; -1: no parameter
    int indication;  // the indication's info; -1: none
    bool b3Cleared;  // DISCONNECT_B3_IND follows
    bool heldA, conference;
  };
  // The order matters, as each row starts from the state the previous one left. Call a becomes
  // held in the fourth row, so the next hold is refused with 0x2001. The three-party conference
  // takes a off hold, and its end puts a back on hold. From the fourth row on B3 is gone, so later
  // requests for a name its PLCI and not ncciA.
  const Step steps[] = {
      {"retrieve of a call not held", 3, a, 0, {}, 0x2001, -1, -1, false, false, false},
      {"hold refused in the confirmation", 2, ncciA, 0, {true, 0x3303, 0}, 0, 0x3303, -1, false, false, false},
      {"hold failing in the indication", 2, ncciA, 0, {true, 0, 0x3304}, 0, 0, 0x3304, false, false, false},
      {"hold gives up the B channel", 2, ncciA, 0, {}, 0, 0, 0, true, true, false},
      {"hold of a held call", 2, a, 0, {}, 0x2001, -1, -1, false, true, false},
      {"retrieve", 3, a, 0, {}, 0, 0, 0, false, false, false},
      {"hold without B channel", 2, a, 0, {}, 0, 0, 0, false, true, false},
      {"3PTY end without conference", 8, b, a, {}, 0x2001, -1, -1, false, true, false},
      {"3PTY begin", 7, b, a, {}, 0, 0, 0, false, false, true},
      {"3PTY end", 8, b, a, {}, 0, 0, 0, false, true, false},
      {"ECT with an unknown call", 6, b, 0x7F01, {}, 0x2002, -1, -1, false, true, false},
      {"ECT failing", 6, b, a, {true, 0, 0x3600}, 0, 0, 0x3600, false, true, false},
  };
  uint16_t number = 100;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // Outcomes are set for a selector and function. The first field says whether to answer at all,
    // the second is the info in the confirmation and the third the info in the indication.
    sim_->SetServiceOutcome(3, st.function, st.outcome);
    Facility(appl, st.to, 3, st.function, PlciParam(st.other), ++number);
    Bytes conf = Expect(appl, 0x80, 0x81);
    EXPECT_EQ(U16(conf, 6), number);
    EXPECT_EQ(U32(conf, 8), st.to);
    EXPECT_EQ(U16(conf, 12), st.info);
    EXPECT_EQ(U16(conf, 14), 3);
    // Two kinds of refusal. A request invalid in the present state fails in the message's own info
    // and has an empty struct. A refusal by the service, such as 0x3303, leaves that info at 0 and
    // appears inside the struct.
    EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()),
              st.serviceInfo < 0 ? Bytes{0} : ServiceParam(st.function, uint16_t(st.serviceInfo)));
    if (st.indication >= 0) {
      Bytes ind = FacilityIndAnswered(appl);
      // The indication goes to the call even when the request named the NCCI; the mask reduces
      // either to the PLCI.
      EXPECT_EQ(U32(ind, 8), st.to & 0xFFFF);
      EXPECT_EQ(Bytes(ind.begin() + 14, ind.end()), ServiceParam(st.function, uint16_t(st.indication)));
    }
    if (st.b3Cleared) {
      Bytes db3 = Expect(appl, 0x84, 0x82);
      EXPECT_EQ(U32(db3, 8), ncciA);
      Put(appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncciA)));
    }
    // Responses have to be taken before the call records are compared and before the next step
    // builds on them.
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
    EXPECT_EQ(sim_->Call(a)->held, st.heldA);
    EXPECT_EQ(sim_->Call(a)->conference, st.conference);
    EXPECT_EQ(sim_->Call(b)->conference, st.conference);
    const auto recorded = sim_->SupplementaryRequests();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().ident, st.to);
    EXPECT_EQ(recorded.back().function, st.function);
    EXPECT_EQ(recorded.back().parameter, PlciParam(st.other));
    // Back to the default, so a failure set for one step does not affect a later step or test with
    // the same function.
    sim_->SetServiceOutcome(3, st.function, {});
  }
  // While held, the adapter cannot bring the B channel up.
  Bytes b3 = Ident(a);
  b3.push_back(0);
  Put(appl, Msg(appl, 0x82, 0x80, ++number, b3));
  // Refused with 0x2001, the same info that the steps above get for services requested in the
  // wrong state.
  EXPECT_EQ(U16(Expect(appl, 0x82, 0x81), 12), 0x2001);

  // A network that never answers, then the transfer that clears both.
  sim_->SetServiceOutcome(3, 6, {false, 0, 0});
  const size_t from = sim_->Received().size();
  Facility(appl, b, 3, 6, Ident(a), ++number);
  ASSERT_TRUE(sim_->WaitFor(0x80, 0x80, 5000ms, from));
  EXPECT_TRUE(Get(appl, 50ms).empty());
  sim_->SetServiceOutcome(3, 6, {});
  Facility(appl, b, 3, 6, Ident(a), ++number);
  Bytes conf = Expect(appl, 0x80, 0x81);
  EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()), ServiceParam(6, 0));
  Bytes ind = FacilityIndAnswered(appl);
  EXPECT_EQ(U32(ind, 8), b);
  EXPECT_EQ(Bytes(ind.begin() + 14, ind.end()), ServiceParam(6, 0));
  // The call that the request went to is cleared first, then the other one. Reading them the other
  // way round would fail.
  Disconnected(appl, b);
  Disconnected(appl, a);
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  EXPECT_EQ(sim_->Call(a)->transferredWith, b);
  EXPECT_EQ(sim_->Call(b)->transferredWith, a);
  EXPECT_TRUE(sim_->Call(a)->cleared);
  EXPECT_TRUE(sim_->Call(b)->cleared);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

// Implicit ECT goes to the held call and names it: the network joins it
// with the active call beside it; with no active call it is refused.
TEST_F(CapisimLib, ImplicitTransferJoinsTheHeldCallWithTheActiveOne) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t a = AnsweredCall(appl, {});
  ASSERT_NE(a, 0u);
  uint16_t number = 200;
  // Function 2 puts the call on hold and takes no parameter. No B3 connection is up, so no
  // DISCONNECT_B3_IND follows.
  Facility(appl, a, 3, 2, PlciParam(0), ++number);
  EXPECT_EQ(U16(Expect(appl, 0x80, 0x81), 12), 0);
  FacilityIndAnswered(appl);
  ASSERT_TRUE(sim_->Call(a)->held);
  // Alone on hold: nothing to join it with.
  Facility(appl, a, 3, 6, PlciParam(a), ++number);
  // Refused in the confirmation, so there is no indication to answer, and a stays up and held for
  // the second attempt.
  EXPECT_EQ(U16(Expect(appl, 0x80, 0x81), 12), 0x2001);

  const uint32_t b = AnsweredCall(appl, {});
  ASSERT_NE(b, 0u);
  Facility(appl, a, 3, 6, PlciParam(a), ++number);
  Bytes conf = Expect(appl, 0x80, 0x81);
  EXPECT_EQ(U16(conf, 12), 0);
  EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()), ServiceParam(6, 0));
  Bytes ind = FacilityIndAnswered(appl);
  EXPECT_EQ(U32(ind, 8), a);
  // The request went to a, so a is cleared first, before the active call that it was joined with.
  Disconnected(appl, a);
  Disconnected(appl, b);
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  EXPECT_EQ(sim_->Call(a)->transferredWith, b);
  EXPECT_EQ(sim_->Call(b)->transferredWith, a);
  EXPECT_TRUE(sim_->Call(a)->cleared);
  EXPECT_TRUE(sim_->Call(b)->cleared);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, CallDeflectionInsteadOfAnAnswer) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  Listen(appl, 1);
  Expect(appl, 0x05, 0x81);
  // Presentation allowed; party number {public, type/plan, presentation,
  // digits}; no subaddress.
  const std::string to = "0301234";
  // The party number's length counts three leading bytes and the digits: 3 + 7 = 10. The zero
  // appended last is the empty subaddress.
  Bytes param{1, 0, uint8_t(3 + to.size()), 1, 0, 0x80};
  param.insert(param.end(), to.begin(), to.end());
  param.push_back(0);
  struct Case {
    const char* what;
    capisim::ServiceOutcome outcome;
    bool deflected;
  };
  const Case cases[] = {
      {"deflected", {}, true},
      {"refused in the confirmation", {true, 0x3300, 0}, false},
      {"failing in the indication", {true, 0, 0x3301}, false},
  };
  uint16_t number = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->SetServiceOutcome(3, 0x000D, c.outcome);
    const uint32_t plci = sim_->Ring({});
    ASSERT_NE(plci, 0u);
    Expect(appl, 0x02, 0x82);
    Facility(appl, plci, 3, 0x000D, param, ++number);
    Bytes conf = Expect(appl, 0x80, 0x81);
    EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()), ServiceParam(0x000D, c.outcome.confirmInfo));
    // A refusal in the confirmation ends the service; only a confirmation with info 0 is followed
    // by an indication, which may still report failure.
    if (!c.outcome.confirmInfo) {
      Bytes ind = FacilityIndAnswered(appl);
      EXPECT_EQ(Bytes(ind.begin() + 14, ind.end()), ServiceParam(0x000D, c.outcome.indicationInfo));
    }
    // Deflected, the call leaves the adapter; otherwise the caller gives up.
    if (!c.deflected) {
      // A failed deflection leaves the call ringing, so the caller has to hang up before
      // DISCONNECT_IND can come.
      ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
    }
    Disconnected(appl, plci);
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms))
        << "the CONNECT_IND of a cleared call needs no answer";
    EXPECT_EQ(sim_->Call(plci)->deflectedTo, c.deflected ? to : "");
    EXPECT_EQ(sim_->SupplementaryRequests().back().parameter, param);
  }
  // The last case left a failure set for this function, and later tests must not inherit it.
  sim_->SetServiceOutcome(3, 0x000D, {});
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, LineInterconnectAndNotifications) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t a = AnsweredCall(appl, {});
  const uint32_t b = AnsweredCall(appl, {});
  ASSERT_NE(b, 0u);

  // Supported services of controller 1: info, mask, the four limits.
  Facility(appl, 1, 5, 0, {}, 300);
  Bytes conf = Expect(appl, 0x80, 0x81);
  EXPECT_EQ(U16(conf, 14), 5);
  // The inner length 22 is a 16-bit info and five 32-bit values, the mask and four limits; the
  // outer 25 adds the function and the inner length byte.
  EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()),
            (Bytes{25, 0, 0, 22, 0, 0, 3, 0, 0, 0, 15, 0, 0, 0, 1, 0, 0, 0, 30, 0, 0, 0, 1, 0, 0, 0}));

  // Connect: data path, participants {PLCI, data path}; an unknown
  // participant is refused in its own entry.
  Bytes connect;
  Put32(connect, 0x3C);
  // Two participants of 9 bytes each, a length byte of 8 followed by the PLCI and the data path,
  // make 18.
  connect.push_back(18);
  for (uint32_t plci : {b, 0x7F01u}) {
    connect.push_back(8);
    Put32(connect, plci);
    Put32(connect, 0x3F);
  }
  Facility(appl, a, 5, 1, connect, 301);
  conf = Expect(appl, 0x80, 0x81);
  // Each participant's entry is 6 bytes, PLCI and 16-bit info, plus its length, so two take 14.
  // With the overall info and the list length that is 17, and with function and inner length 20.
  // The overall info stays 0 although one participant is refused with 0x2002.
  Bytes expected{20, 1, 0, 17, 0, 0, 14, 6};
  Put32(expected, b);
  expected.insert(expected.end(), {0, 0, 6});
  Put32(expected, 0x7F01);
  Put16(expected, 0x2002);
  EXPECT_EQ(Bytes(conf.begin() + 16, conf.end()), expected);
  // One indication comes, for the participant that could be connected; the refused one gets none.
  Bytes ind = FacilityIndAnswered(appl);
  EXPECT_EQ(U16(ind, 12), 5);
  Bytes active{7, 1, 0, 4};
  Put32(active, b);
  EXPECT_EQ(Bytes(ind.begin() + 14, ind.end()), active);
  EXPECT_EQ(sim_->Call(a)->interconnected, b);
  EXPECT_EQ(sim_->Call(b)->interconnected, a);

  // Disconnect: participants {PLCI}; the indication with its reason.
  Bytes disconnect{4};
  Put32(disconnect, b);
  Facility(appl, a, 5, 2, disconnect, 302);
  Expect(appl, 0x80, 0x81);
  ind = FacilityIndAnswered(appl);
  Bytes ended{9, 2, 0, 6};
  Put32(ended, b);
  Put16(ended, 0);
  EXPECT_EQ(Bytes(ind.begin() + 14, ind.end()), ended);
  EXPECT_EQ(sim_->Call(a)->interconnected, 0u);
  EXPECT_EQ(sim_->SupplementaryRequests().back().selector, 5);
  EXPECT_EQ(sim_->SupplementaryRequests().back().parameter, disconnect);

  // Call forwarding and message waiting notifications, to the controller
  // and to a call.
  const Bytes cf{0, 0, 1, 0, 3, '1', '2', '3'};
  ASSERT_TRUE(sim_->SendSupplementary(1, 0x8007, cf));
  ind = FacilityIndAnswered(appl);
  EXPECT_EQ(U32(ind, 8), 1u);
  // The function 0x8007 is sent low byte first as 0x07, 0x80, and the outer length is 3 + 8 = 11.
  Bytes expectCf{uint8_t(3 + cf.size()), 0x07, 0x80, uint8_t(cf.size())};
  expectCf.insert(expectCf.end(), cf.begin(), cf.end());
  EXPECT_EQ(Bytes(ind.begin() + 14, ind.end()), expectCf);
  ASSERT_TRUE(sim_->SendSupplementary(a, 0x0013, {1, 0}));
  ind = FacilityIndAnswered(appl);
  EXPECT_EQ(U32(ind, 8), a);
  EXPECT_EQ(Bytes(ind.begin() + 14, ind.end()), (Bytes{5, 0x13, 0, 2, 1, 0}));
  // No call has this PLCI, so the simulator reports failure and sends nothing.
  EXPECT_FALSE(sim_->SendSupplementary(0x7F01, 0x0014, {}));

  NetworkClears(appl, a, 0, false);
  NetworkClears(appl, b, 0, false);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

// The fax NCPI capisim's station sends: rate, resolution, format, pages, id.
Bytes FaxNcpi(uint16_t pages, const std::string& id) {
  // Four 16-bit values and the id as a struct, with one length byte before it all. For "REMOTE 1"
  // that length is 8 + 1 + 8 = 17.
  Bytes n;
  Put16(n, 14400);
  Put16(n, 1);
  Put16(n, 0);
  Put16(n, pages);
  n.push_back(uint8_t(id.size()));
  n.insert(n.end(), id.begin(), id.end());
  Bytes s{uint8_t(n.size())};
  s.insert(s.end(), n.begin(), n.end());
  return s;
}

TEST_F(CapisimLib, FaxCallSendsItsDocumentWithItsResult) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  Listen(appl, 1);
  Expect(appl, 0x05, 0x81);
  // The extended fax information: feature 12, listen, selectors 2 and 3.
  Bytes manu = Ident(1);
  Put32(manu, 0x54452D53);
  Put16(manu, 12);
  Put16(manu, 0);
  Put32(manu, 12);
  Put(appl, Msg(appl, 0xFF, 0x80, 50, manu));
  Bytes mconf = Expect(appl, 0xFF, 0x81);
  EXPECT_EQ(Bytes(mconf.begin() + 16, mconf.end()), (Bytes{12, 0, 0, 0, 0, 0}));

  capisim::IncomingCall in;
  // A CIP value from the upper half of the mask that Listen sends, so this call is offered as
  // well.
  in.cip = 17;
  const uint32_t plci = sim_->Ring(in);
  ASSERT_NE(plci, 0u);
  Bytes ind = Expect(appl, 0x02, 0x82);
  Bytes resp = Ident(plci);
  Put16(resp, 0);
  const Bytes bp = FaxBProtocol(4, "ZUVA FAX");
  // FaxBProtocol already begins with its own length byte, so the bytes are inserted as they are.
  resp.insert(resp.end(), bp.begin(), bp.end());
  resp.insert(resp.end(), {0, 0, 0, 0});
  Put(appl, Msg(appl, 0x02, 0x83, U16(ind, 6), resp));
  Bytes active = Expect(appl, 0x03, 0x82);
  Put(appl, Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plci)));

  capisim::FaxParty party;
  party.stationId = "REMOTE 1";
  party.document = Sff(2, 5000);
  party.blockInterval = 1ms;
  party.reason = 0x3311;
  // These figures come back in the extended information below: 2200 is 0x0898 and appears there as
  // 0x98, 0x08, 0, 0.
  party.lines = 2200;
  party.errors = 3;
  party.retransmitted = 1;
  party.t30Error = 12;
  // The party has to be set before B3 comes up, because the connect indication already carries its
  // station id. The page count is 0 at that point, as nothing has been sent.
  ASSERT_TRUE(sim_->SetFax(plci, party));
  ASSERT_TRUE(sim_->ConnectB3(plci));
  Bytes b3 = Expect(appl, 0x82, 0x82);
  const uint32_t ncci = U32(b3, 8);
  EXPECT_EQ(Bytes(b3.begin() + 12, b3.end()), FaxNcpi(0, "REMOTE 1"));
  Bytes b3resp = Ident(ncci);
  b3resp.insert(b3resp.end(), {0, 0, 0});
  Put(appl, Msg(appl, 0x82, 0x83, U16(b3, 6), b3resp));
  Bytes b3active = Expect(appl, 0x83, 0x82);
  EXPECT_EQ(Bytes(b3active.begin() + 12, b3active.end()), FaxNcpi(0, "REMOTE 1"));
  Put(appl, Msg(appl, 0x83, 0x83, U16(b3active, 6), Ident(ncci)));

  // The document in blocks of at most 2048 bytes.
  Bytes got;
  // Counts bytes and not messages, as the number of blocks depends on how the document is cut up.
  // The break leaves the loop on a message too short to carry data.
  while (got.size() < party.document.size()) {
    Bytes data = Expect(appl, 0x86, 0x82);
    if (data.size() < 30) break;
    EXPECT_LE(U16(data, 16), 2048);
    got.insert(got.end(), data.begin() + 30, data.end());
    Put(appl, Msg(appl, 0x86, 0x83, U16(data, 6), DataB3Resp(data)));
  }
  EXPECT_EQ(got, party.document);

  // The extended fax information, then the end with the result NCPI.
  const Bytes extended[] = {
      {2, 0, 0x98, 0x08, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0},
      {3, 0, 12, 0},
  };
  for (const Bytes& info : extended) {
    Bytes mind = Expect(appl, 0xFF, 0x82);
    EXPECT_EQ(U32(mind, 8), plci);
    EXPECT_EQ(U32(mind, 12), 0x54452D53u);
    // The tail behind the manufacturer id is the feature 12, a 16-bit 2 and the length of the
    // information. Both indications must be answered and come before B3 ends.
    Bytes tail{12, 0, 2, 0, uint8_t(info.size())};
    tail.insert(tail.end(), info.begin(), info.end());
    EXPECT_EQ(Bytes(mind.begin() + 16, mind.end()), tail);
    Bytes mresp = Ident(plci);
    Put32(mresp, 0x54452D53);
    Put(appl, Msg(appl, 0xFF, 0x83, U16(mind, 6), mresp));
  }
  Bytes db3 = Expect(appl, 0x84, 0x82);
  EXPECT_EQ(U16(db3, 12), 0x3311) << "reason";
  // Now the page count is 2, the number of pages in the document.
  EXPECT_EQ(Bytes(db3.begin() + 14, db3.end()), FaxNcpi(2, "REMOTE 1"));
  Put(appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci)));
  // B3 has ended already, so only DISCONNECT_IND is expected.
  NetworkClears(appl, plci, 0x3490, false);
  EXPECT_EQ(sim_->Call(plci)->faxStationId, "ZUVA FAX");
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, SpeechCallTurnsToFaxAndTheFaxIsStoredWhole) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t plci = AnsweredCall(appl, {});
  const uint32_t ncci = ConnectB3(appl, plci);

  capisim::FaxParty party;
  party.stationId = "CALLER";
  // Setting a fax party on a connected speech call makes the fax tone arrive as the DTMF character
  // 'X'. This test never asked for DTMF listening.
  ASSERT_TRUE(sim_->SetFax(plci, party));
  Bytes tone = Expect(appl, 0x80, 0x82);
  EXPECT_EQ(Bytes(tone.begin() + 12, tone.end()), (Bytes{1, 0, 1, 'X'}));
  Bytes fresp = Ident(U32(tone, 8));
  fresp.insert(fresp.end(), {1, 0, 0});
  Put(appl, Msg(appl, 0x80, 0x83, U16(tone, 6), fresp));

  // The adapter gives up the speech connection and chooses fax.
  Bytes empty = Ident(ncci);
  empty.push_back(0);
  Put(appl, Msg(appl, 0x84, 0x80, 60, empty));
  EXPECT_EQ(U16(Expect(appl, 0x84, 0x81), 12), 0);
  Bytes db3 = Expect(appl, 0x84, 0x82);
  EXPECT_EQ(Bytes(db3.begin() + 12, db3.end()), (Bytes{0, 0, 0})) << "a speech connection has no fax NCPI";
  // The speech connection is closed completely, response included, before another B protocol is
  // selected for the call.
  Put(appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci)));
  Bytes select = Ident(plci);
  const Bytes bp = FaxBProtocol(5, "+49 30 1234");
  select.insert(select.end(), bp.begin(), bp.end());
  Put(appl, Msg(appl, 0x41, 0x80, 61, select));
  EXPECT_EQ(U16(Expect(appl, 0x41, 0x81), 12), 0);

  // capisim's station brings up the fax connection; the adapter sends.
  Bytes b3 = Expect(appl, 0x82, 0x82);
  EXPECT_EQ(Bytes(b3.begin() + 12, b3.end()), FaxNcpi(0, "CALLER"));
  // The fax connection is addressed with the NCCI of the former speech connection, which the call
  // uses again.
  Bytes b3resp = Ident(ncci);
  b3resp.insert(b3resp.end(), {0, 0, 0});
  Put(appl, Msg(appl, 0x82, 0x83, U16(b3, 6), b3resp));
  Bytes b3active = Expect(appl, 0x83, 0x82);
  Put(appl, Msg(appl, 0x83, 0x83, U16(b3active, 6), Ident(ncci)));
  const Bytes sff = Sff(3, 3000);
  // Sends blocks of 2048 bytes, the size given at registration; min shortens the last one. The
  // offset serves as the handle, so the handles are 0, 2048, 4096 and so on, and each block is
  // confirmed before the next goes out.
  for (size_t at = 0; at < sff.size(); at += 2048) {
    const Bytes block(sff.begin() + long(at), sff.begin() + long(std::min(at + 2048, sff.size())));
    Put(appl, Msg(appl, 0x86, 0x80, uint16_t(70 + at), DataB3Req(ncci, uint16_t(at), block)), block.size());
    EXPECT_EQ(U16(Expect(appl, 0x86, 0x81), 14), 0);
  }
  Put(appl, Msg(appl, 0x84, 0x80, 80, empty));
  Expect(appl, 0x84, 0x81);
  db3 = Expect(appl, 0x84, 0x82);
  EXPECT_EQ(U16(db3, 12), 0);
  // Three pages, the number in the document the adapter sent. On connecting, the same field was 0.
  EXPECT_EQ(Bytes(db3.begin() + 14, db3.end()), FaxNcpi(3, "CALLER"));
  Put(appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci)));
  NetworkClears(appl, plci, 0x3490, false);
  auto record = sim_->Call(plci);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->faxReceived, sff);
  EXPECT_TRUE(record->faxEnded);
  EXPECT_EQ(record->faxStationId, "+49 30 1234");
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, FaxBProtocolsAreChecked) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t plci = AnsweredCall(appl, {});
  const Bytes transparentB3{17, 4, 0, 4, 0, 0, 0, 8, 0x80, 0x25, 6, 0, 0, 0, 0, 0, 0, 0};
  Bytes noB3Config = FaxBProtocol(4, "");
  // Replaces the B3 configuration by an empty struct. The outer length in the first byte has to be
  // worked out again, or the message would fail for a wrong length and not for the missing
  // configuration.
  noB3Config.resize(noB3Config.size() - 7);  // the B3 configuration of an empty id
  noB3Config.push_back(0);
  noB3Config[0] = uint8_t(noB3Config.size() - 1);
  const struct {
    Bytes bProtocol;
    const char* error;
  } cases[] = {
      {transparentB3, "fax B protocol: protocols 4/4/0, not 4/4/4 or 4/4/5"},
      {FaxBProtocol(4, std::string(21, 'A')), "fax B protocol: station id of 21 characters"},
      {FaxBProtocol(5, "A\tB"), "fax B protocol: station id with byte 9"},
      {FaxBProtocol(4, "ID", 1, 1), "fax B protocol: format 1, not SFF"},
      {FaxBProtocol(4, "ID", 2), "fax B protocol: resolution 2"},
      {noB3Config, "fax B protocol: no B3 configuration"},
  };
  uint16_t number = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Counts from here on, not from SetUp, because every case adds an error and exactly one is
    // allowed.
    const size_t before = sim_->ProtocolErrors().size();
    Bytes select = Ident(plci);
    select.insert(select.end(), c.bProtocol.begin(), c.bProtocol.end());
    Put(appl, Msg(appl, 0x41, 0x80, ++number, select));
    // A faulty B protocol is still confirmed with 0; the fault shows only in the error list. The
    // confirmation also tells that the request has been checked, so the list can be read without
    // waiting.
    EXPECT_EQ(U16(Expect(appl, 0x41, 0x81), 12), 0);
    const auto errors = sim_->ProtocolErrors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back(), c.error);
  }
  // 20 characters are allowed.
  Bytes select = Ident(plci);
  // The other side of the limit: the case above with 21 characters is an error, 20 is not.
  const Bytes fits = FaxBProtocol(4, std::string(20, 'A'));
  select.insert(select.end(), fits.begin(), fits.end());
  const size_t before = sim_->ProtocolErrors().size();
  Put(appl, Msg(appl, 0x41, 0x80, ++number, select));
  EXPECT_EQ(U16(Expect(appl, 0x41, 0x81), 12), 0);
  EXPECT_EQ(sim_->ProtocolErrors().size(), before);
  EXPECT_EQ(sim_->Call(plci)->faxStationId, std::string(20, 'A'));
  NetworkClears(appl, plci, 0x3490, false);
}

TEST_F(CapisimLib, DeclaredResponseFaultsTimeLimitAndClearingOrder) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t plci = AnsweredCall(appl, {});
  auto info = [&] {
    // Sends an INFO_IND and fetches it but leaves the answer to the caller, because the missing,
    // repeated and late answers are what is tested.
    EXPECT_TRUE(sim_->SendInfo(plci, 0x0028, {'a'}));
    return Expect(appl, 0x08, 0x82);
  };

  // Declared expected: a missing, a repeated and a misaddressed INFO_RESP
  // pass without protocol errors.
  const size_t from = sim_->Received().size();
  // Applies to one command, here INFO. While it is on, faulty responses cause no errors and
  // unanswered indications do not count as pending.
  sim_->ExpectResponseFaults(0x08);
  Bytes unanswered = info();
  Bytes twice = info();
  Put(appl, Msg(appl, 0x08, 0x83, U16(twice, 6), Ident(plci)));
  Put(appl, Msg(appl, 0x08, 0x83, U16(twice, 6), Ident(plci)));
  Bytes misaddressed = info();
  Put(appl, Msg(appl, 0x08, 0x83, U16(misaddressed, 6), Ident(plci + 0x100)));
  auto responses = [&] {
    const auto all = sim_->Received();
    return std::count_if(all.begin() + long(std::min(from, all.size())), all.end(),
                         [](const capisim::Message& m) { return m.Name() == "INFO_RESP"; });
  };
  // Three responses are due: two for the repeated one and one with a wrong PLCI. All must have
  // been handled before the exemption ends, or a straggler would be logged as an error.
  EXPECT_TRUE(sim_->WaitUntil([&] { return responses() == 3; }, 5000ms));
  EXPECT_TRUE(sim_->PendingResponses().empty());
  sim_->ExpectResponseFaults(0x08, false);

  // Once declared no longer, a response not given in time is an error; a
  // late one is still taken.
  sim_->SetResponseLimit(30ms);
  Bytes late = info();
  const std::string missing = "no response to INFO_IND number " + std::to_string(U16(late, 6)) + " within 30 ms";
  EXPECT_TRUE(sim_->WaitUntil([&] { return !NewErrors().empty(); }, 5000ms));
  EXPECT_EQ(NewErrors(), std::vector<std::string>{missing});
  // Taken away before the late response, so the rest of this test and the tests after it do not
  // run against 30 ms.
  sim_->SetResponseLimit(0ms);
  Put(appl, Msg(appl, 0x08, 0x83, U16(late, 6), Ident(plci)));
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));

  // Clearing in the wrong order on request: the call's end first.
  const uint32_t ncci = ConnectB3(appl, plci);
  sim_->SetBrokenClearing(true);
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  // The reverse of the order in NetworkClears: the call ends first, and the indication for its B3
  // connection still comes and has to be answered.
  Disconnected(appl, plci);
  Bytes db3 = Expect(appl, 0x84, 0x82);
  EXPECT_EQ(U32(db3, 8), ncci);
  Put(appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci)));
  sim_->SetBrokenClearing(false);
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  // Still only the one error from above: neither the late response nor the reversed clearing added
  // another.
  EXPECT_EQ(NewErrors(), std::vector<std::string>{missing});
}

TEST_F(CapisimLib, LineUnderrunsAreCountedAndSilenceIsPlayed) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  const uint32_t plci = AnsweredCall(appl, {});
  const uint32_t ncci = ConnectB3(appl, plci);
  const uint32_t other = AnsweredCall(appl, {});
  const uint32_t otherNcci = ConnectB3(appl, other);
  uint16_t number = 500;
  auto send = [&](uint32_t to, size_t bytes) {
    // Waiting for the confirmation makes sure the block has reached the line before a pause begins
    // or the count is read. One number serves as message number and handle.
    const Bytes block(bytes, 0x55);
    ++number;
    Put(appl, Msg(appl, 0x86, 0x80, number, DataB3Req(to, number, block)), block.size());
    Expect(appl, 0x86, 0x81);
  };
  // 1 ms of line, then a block at least 20 ms later: the stream stalled.
  send(ncci, 8);
  usleep(20 * 1000);
  send(ncci, 8);
  EXPECT_EQ(sim_->Call(plci)->underruns, 1u);
  // A pause longer than the window is a new stream, not an underrun.
  sim_->SetUnderrunWindow(5ms);
  usleep(30 * 1000);
  send(ncci, 8);
  EXPECT_EQ(sim_->Call(plci)->underruns, 1u);
  sim_->SetUnderrunWindow(1000ms);
  // Blocks of 256 ms each, one behind the other: the line never runs dry.
  for (int i = 0; i < 3; ++i) send(otherNcci, 2048);
  EXPECT_EQ(sim_->Call(other)->underruns, 0u);
  NetworkClears(appl, other, 0x3490, true);

  // Silence: A-law zero, bit-reversed, in 160-byte blocks.
  ASSERT_TRUE(sim_->PlaySilence(plci, 40ms));
  // 40 ms are 320 bytes, so exactly two blocks are due.
  for (int i = 0; i < 2; ++i) {
    Bytes d = Expect(appl, 0x86, 0x82);
    ASSERT_EQ(U16(d, 16), 160);
    // The expected byte is computed from the linear value 0, with the bit order reversed as CAPI
    // carries audio. The payload starts at offset 30.
    for (size_t at = 30; at < d.size(); ++at) ASSERT_EQ(d[at], WavReverseBits(G711LinearToAlaw(0)));
    Put(appl, Msg(appl, 0x86, 0x83, U16(d, 6), DataB3Resp(d)));
  }
  NetworkClears(appl, plci, 0x3490, true);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(CapisimLib, InBandInformationBeforeTheAnswer) {
  unsigned appl = Register();
  ASSERT_NE(appl, 0u);
  // Never answered while the test runs: the adapter clears.
  sim_->SetOutcome("210", {capisim::Outcome::NoAnswer, 60000ms, 0, true});
  sim_->SetOutcome("211", {capisim::Outcome::NoAnswer, 60000ms, 0, false});
  uint16_t number = 600;
  for (const bool inBand : {true, false}) {
    SCOPED_TRACE(inBand);
    Dial(appl, inBand ? "210" : "211", ++number);
    const uint32_t plci = U32(Expect(appl, 0x02, 0x81), 8);
    Bytes alerting = Expect(appl, 0x08, 0x82);
    EXPECT_EQ(U16(alerting, 12), 0x8001);
    Put(appl, Msg(appl, 0x08, 0x83, U16(alerting, 6), Ident(plci)));
    if (inBand) {
      Bytes progress = Expect(appl, 0x08, 0x82);
      EXPECT_EQ(U16(progress, 12), 0x001E);
      // The element is compared with its length byte, which sits at offset 14.
      EXPECT_EQ(Bytes(progress.begin() + 14, progress.end()), (Bytes{2, 0x82, 0x88}));
      Put(appl, Msg(appl, 0x08, 0x83, U16(progress, 6), Ident(plci)));
    }
    // B3 before the answer: only with in-band information.
    Bytes b3 = Ident(plci);
    b3.push_back(0);
    Put(appl, Msg(appl, 0x82, 0x80, ++number, b3));
    Bytes conf = Expect(appl, 0x82, 0x81);
    // Without in-band information the call has no audio to offer yet, so the request is refused
    // with 0x2002 and the NCCI read below is not used.
    EXPECT_EQ(U16(conf, 12), inBand ? 0 : 0x2002);
    const uint32_t ncci = U32(conf, 8);
    if (inBand) {
      Bytes active = Expect(appl, 0x83, 0x82);
      Put(appl, Msg(appl, 0x83, 0x83, U16(active, 6), Ident(ncci)));
      const Bytes ringback(160, 0x2A);
      ASSERT_TRUE(sim_->Play(plci, ringback));
      Bytes d = Expect(appl, 0x86, 0x82);
      EXPECT_EQ(Bytes(d.begin() + 30, d.end()), ringback);
      Put(appl, Msg(appl, 0x86, 0x83, U16(d, 6), DataB3Resp(d)));
      // B3 is up and audio has been heard, yet the call itself does not count as active until it
      // is answered.
      EXPECT_FALSE(sim_->Call(plci)->active) << "heard before the answer";
    }
    // The bytes in b3 are a PLCI and an empty struct, which is also the layout of DISCONNECT_REQ,
    // so they are used again.
    Put(appl, Msg(appl, 0x04, 0x80, ++number, b3));
    EXPECT_EQ(U16(Expect(appl, 0x04, 0x81), 12), 0);
    if (inBand) {
      // As with a call cleared by the network, the B3 connection ends first. It exists only in the
      // in-band case, so the other one goes straight to DISCONNECT_IND.
      Bytes db3 = Expect(appl, 0x84, 0x82);
      Put(appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci)));
    }
    Disconnected(appl, plci);
  }
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

}  // namespace
