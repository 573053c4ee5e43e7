// The CAPI adapter's open, close and message thread against capisim through
// the real libcapi20, in this process: the profile names the library and
// the peer, capisim records what the adapter sent and decodes it with its
// own codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capi/capiconn.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capiloop.h"
#include "audio/capi/capimsg.h"
#include "common/csection.h"
#include "common/profile.h"
#include "sim/capisim/capisim.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Builds a controller from its option bits, which the tests below combine: 0x08 is DTMF, 0x10
// supplementary services, 0x80 line interconnect. So 0x19 has services and 0x09 has none. Whatever
// is not set here keeps capisim's default.
capisim::Controller Ctrl(uint32_t options, uint32_t services = 0) {
  capisim::Controller c;
  c.globalOptions = options;
  c.supplementaryServices = services;
  c.b1Protocols = 0x13;  // with the T.30 modem
  c.b2Protocols = 0x13;
  c.b3Protocols = 0x31;  // transparent, T.30 and T.30 extended
  return c;
}

// SetUp only names the profile; a test must call StartSim or WriteProfile before CapiOpen, which
// finds its library and peer through that file. The members are public because the setup functions
// of kOpenCases work on the fixture from outside.
class CapiOpenTest : public ::testing::Test {
 public:
  void SetUp() override {
    profile_ = zt::Root() + "/open.zbp";
    ProfileSetFileName(profile_.c_str());
    CapiLogSetSettings({1, 0, 0});
    CapiSetLoopTiming(20, 5);
  }
  // The adapter closes first, while capisim can still take its release. The result of CapiClose is
  // ignored since many tests have closed already, and sim_ is null where no peer was started.
  void TearDown() override {
    CapiClose();
    if (sim_) sim_->Stop();
  }

  // Starts capisim with these controllers and points the profile at it.
  void StartSim(std::vector<capisim::Controller> controllers, const std::string& extraKeys = "") {
    capisim::Options o;
    o.controllers = std::move(controllers);
    sim_ = std::make_unique<capisim::Sim>(o);
    std::string why;
    ASSERT_TRUE(sim_->Start(&why)) << why;
    // The port is known only once capisim has started, so the profile can't be written earlier.
    WriteProfile("capi_remote=rcapi 127.0.0.1 " + std::to_string(sim_->Port()) + "\n" + extraKeys);
  }
  // Writes the section header anew each time, so a caller passes all the keys it needs,
  // capi_remote included.
  void WriteProfile(const std::string& keys) { zt::WriteFile(profile_, "[lindra.zba]\n" + keys); }

  // Filters everything capisim has recorded since its start, in order of arrival. A second
  // CapiOpen on the same capisim adds to the same record.
  std::vector<capisim::Message> Sent(uint8_t command, uint8_t subcommand) const {
    std::vector<capisim::Message> out;
    for (const capisim::Message& m : sim_->Received())
      if (m.command == command && m.subcommand == subcommand) out.push_back(m);
    return out;
  }

  // Gives an empty string while there is no log file yet, so that it can be polled from the start.
  static std::string Log() { return zt::FileExists(CapiLogPath()) ? zt::ReadFile(CapiLogPath()) : ""; }

  std::string profile_;
  std::unique_ptr<capisim::Sim> sim_;
};

// The cases of the open results, each in a process of its own: the Linux
// library keeps its remote connection once it has used it, so a process
// meets one peer only.
struct OpenCase {
  // Also the argument by which the child process finds its case.
  const char* name;
  std::function<void(CapiOpenTest&)> setup;
  int want;
  // A part of the text the log must contain, which tells apart cases with the same result, such as
  // nofile and ninefunctions.
  const char* logged;
};

const OpenCase kOpenCases[] = {
    {"nofile", [](CapiOpenTest& t) { t.WriteProfile("capi_library=" + zt::Root() + "/none.so\n"); },
     AUDIO_ERR_CAPI_DLL, "loading"},
    {"ninefunctions",
     [](CapiOpenTest& t) { t.WriteProfile("capi_library=" + zt::BinDir() + "/../testplugins/libcapifake_nine.so\n"); },
     AUDIO_ERR_CAPI_DLL, "Initializing CAPI functions of DLL failed"},
    {"nopeer",
     [](CapiOpenTest& t) {
       // A free port has no listener, so the library loads but reaches no peer.
       t.WriteProfile("capi_remote=rcapi 127.0.0.1 " + std::to_string(zt::FreeLoopbackPort()) + "\n");
     },
     AUDIO_ERR_CAPI_MISSING, "CapiInstalled(): 0x"},
    {"major3",
     [](CapiOpenTest& t) {
       capisim::Controller c = Ctrl(0x19);
       c.versionMajor = 3;
       t.StartSim({c});
     },
     AUDIO_ERR_CAPI_VERSION, "Wrong CAPI Version (not 2.x)"},
    {"listenrefused",
     [](CapiOpenTest& t) {
       capisim::Controller a = Ctrl(0x19), b = Ctrl(0x19);
       // Both controllers refuse the listen request; with one accepting, a suitable controller
       // would be left.
       a.listenInfo = b.listenInfo = 0x2007;
       t.StartSim({a, b});
     },
     AUDIO_ERR_CAPI_MISSING, "no suitable controller found"},
};

// Lets the child process use the fixture without the test runner: the empty TestBody makes the
// class concrete, and Run calls SetUp and TearDown itself.
class OpenCaseRunner : public CapiOpenTest {
 public:
  void TestBody() override {}
  int Run(const OpenCase& c) {
    SetUp();
    c.setup(*this);
    const int r = CapiOpen();
    bool ok = r == c.want && !CapiIsOpen() && Log().find(c.logged) != std::string::npos;
    // A failed open must not leave an application registered at the peer. The release arrives
    // there asynchronously, hence the wait; cases without capisim skip it.
    if (sim_) ok = ok && sim_->WaitUntil([&] { return sim_->Applications() == 0; }, 5000ms);
    // The parent prints the child's output when a case fails, so this shows the result actually
    // returned.
    printf("open result %d\n", r);
    TearDown();
    return ok ? 0 : 1;
  }
};

ZT_CHILD(capi_open_case) {
  for (const OpenCase& c : kOpenCases)
    if (argc > 0 && std::string(argv[0]) == c.name) return OpenCaseRunner().Run(c);
  // No case has this name; 2 keeps that apart from a failed case, which exits with 1.
  return 2;
}

TEST_F(CapiOpenTest, OpenResults) {
  for (const OpenCase& c : kOpenCases) {
    const zt::RunResult r = zt::RunChild("capi_open_case", {c.name}, 60000);
    EXPECT_EQ(r.exitCode, 0) << c.name << " (want " << c.want << "):\n" << r.output;
  }
  // After the failures in child processes, the good open runs in this process, followed by the
  // results of a second open and a second close.
  StartSim({Ctrl(0x19)});
  ASSERT_EQ(CapiOpen(), AUDIO_OK);
  EXPECT_EQ(CapiOpen(), AUDIO_ERR_ACTIVE) << "a second open";
  // The refused second open must not have registered a second application.
  EXPECT_EQ(sim_->Applications(), 1u);
  EXPECT_EQ(CapiClose(), AUDIO_OK);
  EXPECT_EQ(CapiClose(), AUDIO_ERR_NOT_ACTIVE);
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->Applications() == 0; }, 5000ms));
}

// The controllers differ in one respect each, so the lists of controller numbers below show which
// property triggers which request during CapiOpen.
TEST_F(CapiOpenTest, ListenServicesAndManufacturerExtension) {
  capisim::Controller c1 = Ctrl(0x01 | 0x08 | 0x10 | 0x80, 0x37F);  // services and line interconnect
  c1.manufacturer = "TE-SYSTEMS GmbH";
  capisim::Controller c2 = Ctrl(0x01 | 0x08 | 0x10, 0);             // services, none reported
  capisim::Controller c3 = Ctrl(0x01 | 0x08 | 0x80);                // interconnect, no services
  capisim::Controller c4 = Ctrl(0x19);
  // The profile request for this controller fails, so it must get no listen request and end as
  // kListenNoProfile.
  c4.profileInfo = 0x1101;                                          // no profile
  StartSim({c1, c2, c3, c4});
  ASSERT_EQ(CapiOpen(), AUDIO_OK);
  // The open ends with the manufacturer request of controller 2; one
  // socket keeps the order, so what came before has arrived with it.
  ASSERT_TRUE(sim_->WaitUntil([&] { return Sent(0xFF, 0x80).size() >= 2; }, 5000ms));

  std::vector<uint64_t> listened;
  for (const capisim::Message& m : Sent(0x05, 0x80)) {
    listened.push_back(m.Dword(0));
    EXPECT_EQ(m.Dword(1), 0xFFFFFFFFu) << "info mask";
    EXPECT_EQ(m.Dword(2), 0x1FFF03FFu) << "CIP mask";
  }
  // Controller 3 listens although it has no services; only controller 4, without a profile, is
  // left out.
  EXPECT_EQ(listened, (std::vector<uint64_t>{1, 2, 3}));

  struct Want {
    uint32_t ident;
    uint16_t function;
    Bytes parameter;
  };
  // Controller 1 gets function 0 and then function 1 with its reported services, 0x37F, as a
  // little-endian dword: 7F 03 00 00. Controller 2 reports none, so function 1 is left out;
  // controller 3 lacks the services bit and gets nothing.
  const std::vector<Want> want = {{1, 0, {}}, {1, 1, {0x7F, 0x03, 0, 0}}, {2, 0, {}}};
  // Supplementary services only (capisim lists line interconnect there too).
  std::vector<capisim::SupplementaryRequest> got;
  for (const capisim::SupplementaryRequest& r : sim_->SupplementaryRequests())
    if (r.selector == 3) got.push_back(r);
  // Must stop the test on a mismatch, as the loop below indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].ident, want[i].ident) << i;
    EXPECT_EQ(got[i].function, want[i].function) << i;
    EXPECT_EQ(got[i].parameter, want[i].parameter) << i;
  }
  std::vector<uint64_t> interconnect;
  // Word 1 of a facility request is its selector. Controller 2 lacks the interconnect bit and
  // controller 3 the services bit, so only controller 1 qualifies.
  for (const capisim::Message& m : Sent(0x80, 0x80))
    if (m.Word(1) == 5) interconnect.push_back(m.Dword(0));
  EXPECT_EQ(interconnect, (std::vector<uint64_t>{1})) << "only with supplementary services";
  std::vector<uint64_t> manufacturer;
  for (const capisim::Message& m : Sent(0xFF, 0x80)) {
    manufacturer.push_back(m.Dword(0));
    // The first four characters of the manufacturer name set on controller 1, high byte first. The
    // indications built below carry the same value in wire order, low byte first: 53 2D 45 54.
    EXPECT_EQ(m.Dword(1), 0x54452D53u);
    EXPECT_EQ(m.params.back().bytes, (Bytes{12, 0, 0, 0, 12, 0, 0, 0}));
  }
  EXPECT_EQ(manufacturer, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(CapiGetTables().connectionCount, 2 * 6);
  // The table is indexed by controller number, counted from 1, so this is c4.
  EXPECT_EQ(Load(CapiGetTables().controllers[4].listenState), kListenNoProfile);

  // Page statistics and a T.30 error from the manufacturer extension.
  auto manufacturerInd = [&](uint16_t number, Bytes info) {
    // The header is total length, application id, command, subcommand and message number, two
    // bytes for each number, low byte first. Only the low bytes are filled in, so id, number and
    // length must stay below 256; the length follows once the message is complete.
    Bytes m = {0, 0, uint8_t(CapiGetGlobals().appl.load()), 0, 0xFF, 0x82, uint8_t(number), 0};
    const Bytes fixed = {1, 0, 0, 0, 0x53, 0x2D, 0x45, 0x54, 12, 0, 2, 0, uint8_t(info.size())};
    m.insert(m.end(), fixed.begin(), fixed.end());
    m.insert(m.end(), info.begin(), info.end());
    m[0] = uint8_t(m.size());
    return m;
  };
  // The info starts with selector 2, then come three little-endian dwords: D2 04 00 00 is 1234
  // lines, then 7 errors and 1 retransmitted frame, as the log must show.
  ASSERT_TRUE(sim_->SendRaw(0, manufacturerInd(3, {2, 0, 0xD2, 4, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0})));
  // Selector 3 with the error code 0x3311, low byte first, which is the 13073 expected in the log.
  ASSERT_TRUE(sim_->SendRaw(0, manufacturerInd(4, {3, 0, 0x11, 0x33})));
  ASSERT_TRUE(sim_->SendRaw(0, manufacturerInd(5, {2, 0, 1})));  // cut short
  // Waits up to five seconds for the trace of the last message sent; the two before it have been
  // handled by then.
  for (int i = 0; i < 500 && Log().find(" selector 2 too short") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string log = Log();
  for (const char* line : {" Fax page meta information:", "  Lines transmitted: 1234", "  Errors detected: 7",
                           "  Frames retransmitted: 1",
                           " T.30 error code: 13073 ('Connecting not successful (remote station is no FAX G3 machine)')"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_TRUE(Sent(0xFF, 0x83).empty()) << "the extension's indications are not answered";
  EXPECT_EQ(sim_->ProtocolErrors(), std::vector<std::string>{});
}

// Writes call records straight into the adapter's table, with no real calls behind them, and
// checks which controller an outgoing call would get and how many B channels count as used.
TEST_F(CapiOpenTest, ControllerChoiceOnCapisimProfiles) {
  StartSim({Ctrl(0x09), Ctrl(0x09)});
  ASSERT_EQ(CapiOpen(), AUDIO_OK);
  struct Rec {
    // The low byte is the controller and the high byte the call: 0x0201 is call 2 on controller 1.
    // A request not yet confirmed has only the controller, as in 0x0001.
    uint32_t plci;
    int32_t state;
    uint32_t flags;
    uint32_t reservations;
  };
  // An incoming call in CAPI_CONNECT uses no channel, while an outgoing one in the same state
  // does. The reserving call takes two channels on controller 1, its own and the reserved one.
  const Rec ringing{0x0101, CAPI_CONNECT, 0, 0}, requested{0x0001, CAPI_CONNECTING, kConnOutgoing, 0},
      outgoing2{0x0102, CAPI_CONNECT_ACTIVE, kConnOutgoing, 0}, outgoing2b{0x0202, CAPI_CONNECT, kConnOutgoing, 0},
      reserving{0x0101, CAPI_CONNECT_B3_ACTIVE, 0, 1}, incoming{0x0201, CAPI_CONNECT_ACTIVE, 0, 0};
  struct Case {
    const char* what;
    std::vector<Rec> records;
    int skip;  // index into records, -1 none
    // want is the controller number, 0 when all are full. The used counts don't depend on skip:
    // the reservation case still has 2 and 2, though skipping its first call frees one channel for
    // the choice.
    int want, used1, used2;
  } cases[] = {
      {"both free: the lowest", {}, -1, 1, 0, 0},
      {"a call that only rings uses none", {ringing}, -1, 1, 0, 0},
      {"an outgoing request counts at once", {requested}, -1, 2, 1, 0},
      {"most free channels", {requested, incoming}, -1, 2, 2, 0},
      {"reservation of the skipped call left out", {reserving, outgoing2, outgoing2b}, 0, 1, 2, 2},
      {"without skipping: full", {reserving, outgoing2, outgoing2b}, -1, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the records of the case before, which would otherwise count as used channels.
    for (int i = 0; i < CapiGetTables().connectionCount; ++i) CapiFreeConnection(i);
    std::vector<int> channels;
    for (const Rec& r : c.records) {
      const int ch = AllocConnection();
      ASSERT_GE(ch, 0);
      CapiConnection& rec = CapiGetTables().connections[ch];
      Store(rec.plci, r.plci);
      Store(rec.state, r.state);
      Store(rec.flags, r.flags);
      rec.reservations = r.reservations;
      // AllocConnection picks the channel, so skip, an index into records, has to be translated
      // through this list.
      channels.push_back(ch);
    }
    EXPECT_EQ(FindController(c.skip >= 0 ? channels[size_t(c.skip)] : -1), c.want);
    EXPECT_EQ(CapiUsedBChannels(1), c.used1);
    EXPECT_EQ(CapiUsedBChannels(2), c.used2);
    // Controller 0 stands for the sum over all controllers.
    EXPECT_EQ(CapiUsedBChannels(0), c.used1 + c.used2);
  }
  // The made-up calls are unknown to capisim, so they leave the table before the adapter closes.
  for (int i = 0; i < CapiGetTables().connectionCount; ++i) CapiFreeConnection(i);
  ASSERT_EQ(CapiClose(), AUDIO_OK);

  // Controller 1 excluded: outgoing calls go to 2, yet 1 still listens.
  const size_t from = sim_->Received().size();
  WriteProfile("capi_remote=rcapi 127.0.0.1 " + std::to_string(sim_->Port()) + "\nctrl_mask=1\n");
  ASSERT_EQ(CapiOpen(), AUDIO_OK);
  // With both controllers free the lowest would win, as in the first case above; the mask moves
  // the choice to 2.
  EXPECT_EQ(FindController(-1), 2);
  EXPECT_NE(Log().find("controller #1 is excluded from outgoing connections"), std::string::npos);
  std::vector<uint64_t> listened;
  const auto received = sim_->Received();
  // Starts at the count taken before the second open, since the listen requests of the first are
  // still in capisim's record.
  for (size_t i = from; i < received.size(); ++i)
    if (received[i].command == 0x05 && received[i].subcommand == 0x80) listened.push_back(received[i].Dword(0));
  EXPECT_EQ(listened, (std::vector<uint64_t>{1, 2}));
}

// The callback of the emergency-stop test.
std::mutex g_eventsMu;
std::vector<std::string> g_events;
// Stores each event as one string, "channel event p1 p2", under the mutex because the adapter's
// threads call it while the test thread reads the list.
int RecordEvent(int channel, int event, int p1, int p2, const void*) {
  std::lock_guard<std::mutex> g(g_eventsMu);
  g_events.push_back(std::to_string(channel) + " " + std::to_string(event) + " " + std::to_string(p1) + " " +
                     std::to_string(p2));
  return 0;
}

// Sets up three calls by hand, cuts off the peer and expects the message thread to shut the
// adapter down by itself, with no CapiClose from the test.
TEST_F(CapiOpenTest, DeadPeerStopsTheAdapterAndAsksForARestart) {
  StartSim({Ctrl(0x19)});
  CapiSetCallback(RecordEvent);
  ASSERT_EQ(CapiOpen(), AUDIO_OK);
  // Cleared first, so that a 1 found later comes from this stop.
  SysRestartFlag().store(0);
  // One outgoing call, one that is neither outgoing nor signalled, and one signalled through the
  // callback. Only the first and the last are known to the application and may be reported as
  // ended.
  const int outgoing = AllocConnection(), quiet = AllocConnection(), signalled = AllocConnection();
  CapiConnection* t = CapiGetTables().connections;
  Store(t[outgoing].plci, 0x0101u);
  Store(t[outgoing].flags, kConnOutgoing);
  Store(t[quiet].plci, 0x0201u);
  Store(t[signalled].plci, 0x0301u);
  Store(t[signalled].flags, kConnSignalled);

  sim_->DropApplications();
  for (int i = 0; i < 1000 && CapiIsOpen(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(CapiIsOpen()) << "the application is released";
  EXPECT_NE(Log().find("Fatal error: Emergency stop"), std::string::npos);
  EXPECT_EQ(SysRestartFlag().load(), 1);
  {
    std::lock_guard<std::mutex> g(g_eventsMu);
    // Exactly two events in table order, each with 13551, which is 0x34EF, as p2; an event for the
    // quiet call would make the lists differ.
    EXPECT_EQ(g_events, (std::vector<std::string>{std::to_string(outgoing) + " 2 0 13551",
                                                  std::to_string(signalled) + " 2 0 13551"}));
  }
  // The quiet call gets no event, but its record must be freed like the others.
  for (int ch : {outgoing, quiet, signalled}) EXPECT_EQ(Load(t[ch].state), CAPI_IDLE);
  // The flag is global to the process and must not stay set after the test.
  SysRestartFlag().store(0);
  // The emergency stop has already closed the adapter, so there is nothing left to close.
  EXPECT_EQ(CapiClose(), AUDIO_ERR_NOT_ACTIVE);
  CapiSetCallback(nullptr);
}

// Sends messages that are cut short, unknown or match no request, then checks that no record
// changed and that a normal call still gets through.
TEST_F(CapiOpenTest, HostileMessagesAreDropped) {
  StartSim({Ctrl(0x19)});
  ASSERT_EQ(CapiOpen(), AUDIO_OK);
  const uint8_t appl = uint8_t(CapiGetGlobals().appl.load());
  auto msg = [&](uint8_t cmd, uint8_t sub, uint16_t number, Bytes params) {
    Bytes m = {0, 0, appl, 0, cmd, sub, uint8_t(number), uint8_t(number >> 8)};
    m.insert(m.end(), params.begin(), params.end());
    // Only the low length byte is set, which is enough for messages below 256 bytes; the longest
    // here has 18.
    m[0] = uint8_t(m.size());
    return m;
  };
  const std::vector<Bytes> hostile = {
      msg(0x02, 0x81, 0x7777, {1, 5, 0, 0, 0, 0}),         // CONNECT_CONF for no request
      msg(0x02, 0x81, 0, {1, 5, 0, 0, 0, 0}),              // for a free record
      msg(0x05, 0x81, 1, {0x7F, 0, 0, 0, 0, 0}),           // LISTEN_CONF for no controller
      msg(0x80, 0x81, 2, {1, 0, 0, 0, 0, 0, 3, 0, 9, 0}),  // FACILITY_CONF, struct cut
      msg(0x86, 0x81, 3, {1, 1, 1, 0, 0x34, 0x12, 0, 0}),  // DATA_B3_CONF, no record
      msg(0x33, 0x82, 4, {}),                              // unknown
      msg(0x84, 0x81, 5, {1}),                             // too short
  };
  for (const Bytes& m : hostile) ASSERT_TRUE(sim_->SendRaw(0, m));
  for (int i = 0; i < 500 && Log().find("unknown message 33 82") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string log = Log();
  EXPECT_NE(log.find("7777 CONNECT_CONF (info 0000) for no pending request, dropped"), std::string::npos);
  EXPECT_NE(log.find("0000 CONNECT_CONF (info 0000) for no pending request, dropped"), std::string::npos);
  EXPECT_NE(log.find("unknown message 33 82"), std::string::npos);
  EXPECT_NE(log.find("DISCONNECT_B3_CONF: message too short, dropped"), std::string::npos);
  // None of the messages may have taken or altered a record.
  for (int i = 0; i < CapiGetTables().connectionCount; ++i)
    EXPECT_EQ(Load(CapiGetTables().connections[i].state), CAPI_IDLE) << i;
  EXPECT_TRUE(CapiIsOpen());
  // Still listening: without a server to decide, an offered call rings on
  // unanswered; the caller's hang-up is answered and frees its record.
  const uint32_t plci = sim_->Ring({});
  ASSERT_NE(plci, 0u);
  // Adapter-side conditions are polled: capisim's WaitUntil checks only when
  // its own loop turns.
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    // Checks once more after the last pause, so done may run again after it was true and must have
    // no side effects.
    return done();
  };
  // The call has to show up in the table before the hang-up; otherwise the final check for idle
  // records could pass before the call had ever taken one.
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < CapiGetTables().connectionCount; ++i)
      if (Load(CapiGetTables().connections[i].stateBits) == AUDIO_STATE_RINGING) return true;
    return false;
  }));
  ASSERT_TRUE(sim_->HangUp(plci, 0x3490));
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, 5000ms));
  // The reject value stays at -1 as long as the adapter has not answered the offered call, so the
  // empty list of pending responses comes from the hang-up.
  EXPECT_EQ(sim_->Call(plci)->rejectValue, -1) << "no CONNECT_RESP";
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < CapiGetTables().connectionCount; ++i)
      if (Load(CapiGetTables().connections[i].state) != CAPI_IDLE) return false;
    return true;
  }));
}

}  // namespace
