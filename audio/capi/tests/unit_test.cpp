// The CAPI adapter's modules without a peer: messages as capisim's own codec
// reads them, the reader's bounds, the tables, the code texts, the logs and
// the status rows. A stand-in library takes what the adapter sends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audio/capi/capicall.h"
#include "audio/capi/capiconn.h"
#include "audio/capi/capilib.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capimsg.h"
#include "audio/capi/capistatus.h"
#include "audio/wav.h"
#include "common/profile.h"
#include "sim/capisim/codec.h"
#include "testsupport/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The messages the adapter put, as the library would have taken them. Like
// the Linux library, the stand-in reads two bytes past every message and
// copies a DATA_B3_REQ's payload from its 64-bit pointer right behind it,
// into the caller's buffer.
std::vector<Bytes> g_sent;
// Holds the payload of the latest message alone: each put clears it first, so it stays empty after
// a message that is no DATA_B3_REQ and after a block of length 0.
Bytes g_payload;
// Installed as the library's put function. It returns 0 for every message, so a nonzero result in
// a test comes from the adapter itself. The length is read from the first two bytes, low byte
// first.
unsigned StandInPut(unsigned, unsigned char* m) {
  const size_t n = size_t(m[0] | m[1] << 8);
  // Volatile keeps the compiler from dropping a read whose value goes unused; the access itself is
  // the check that the buffer reaches this far.
  volatile unsigned char past = m[n + 1];
  (void)past;
  // Taken before the payload goes behind the message, and cut to n bytes, so a recorded
  // DATA_B3_REQ is the bare 30 bytes.
  g_sent.emplace_back(m, m + n);
  g_payload.clear();
  // 0x86 with 0x80 is DATA_B3_REQ. The 30 bytes are the 8-byte header, NCCI (4), 32-bit pointer
  // (4), length (2), handle (2), flags (2) and 64-bit pointer (8), which puts the length at offset
  // 16 and the long pointer at 22.
  if (m[4] == 0x86 && m[5] == 0x80 && n >= 30) {
    uint64_t p = 0;
    memcpy(&p, m + 22, 8);
    const size_t length = size_t(m[16] | m[17] << 8);
    // Writes into the buffer the adapter passed, so the buffer needs room for the message plus the
    // payload: 30 + 2048 bytes for the largest block tested here.
    memcpy(m + n, reinterpret_cast<const void*>(uintptr_t(p)), length);
    g_payload.assign(m + n, m + n + length);
  }
  return 0;
}

class CapiUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Value-initialised, so every entry but put is null; a test that reached another library
    // function through this table would have nothing to call.
    CapiFunctions f{};
    f.put = StandInPut;
    CapiLibInstall(&f);
    // The application number LastDecoded's messages must carry; the request and response test
    // compares it with 7.
    CapiGetGlobals().appl = 7;
    CapiGetGlobals().faxMaxBitrate = 0;
    CapiGetGlobals().extensionId = 0;
    g_sent.clear();
    CapiTables& t = CapiGetTables();
    t.controllerCount = 2;
    // Controllers are numbered from 1, so entry 0 of the array is left alone. Each gets two B
    // channels, which DuplicateRing relies on when two calls fill controller 1, and a B3 mask with
    // bits 4 and 5 set for both fax protocols.
    for (int n = 1; n <= 2; ++n) SetController(n, 2, 0x1F, 0x3FF, 0x1FFF, 0x3F);
    ASSERT_TRUE(CapiAllocTable(8));
  }
  // The tables and globals outlive a test, so the records are released and the library removed
  // here before the next SetUp builds them again.
  void TearDown() override {
    CapiFreeTable();
    CapiGetGlobals().appl = 0;
    CapiLibInstall(nullptr);
  }

  // Writes a profile in the CAPI layout: B channels at byte 2, global options at 4, then the B1,
  // B2 and B3 masks at 8, 12 and 16, low byte first. Services are not recomputed here; a test that
  // changes a mask calls CapiSetServices afterwards.
  static void SetController(int n, uint16_t b, uint32_t options, uint32_t b1, uint32_t b2, uint32_t b3) {
    CapiController& c = CapiGetTables().controllers[n];
    memset(c.profile, 0, sizeof c.profile);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(c.profile + at, &v, 4); };
    c.profile[2] = uint8_t(b);
    c.profile[3] = uint8_t(b >> 8);
    put32(4, options);
    put32(8, b1);
    put32(12, b2);
    put32(16, b3);
    Store(c.listenState, 0);
    c.excluded = 0;
  }

  // A record in the given state on controller `ctrl`.
  static int Call(uint32_t plci, int32_t state, uint32_t flags, int32_t bits = 1, const char* calling = "",
                  const char* called = "") {
    // The first free record is taken, so the result depends on which records earlier calls of the
    // test still hold.
    const int ch = AllocConnection();
    EXPECT_GE(ch, 0);
    CapiConnection& c = CapiGetTables().connections[ch];
    Store(c.plci, plci);
    Store(c.state, state);
    Store(c.flags, flags);
    Store(c.stateBits, bits);
    // Copied without a length check, so a test has to keep its numbers short enough for the
    // record's arrays.
    strcpy(c.calling, calling);
    strcpy(c.called, called);
    return ch;
  }

  // The last message sent, decoded by capisim.
  static capisim::Message LastDecoded() {
    // A function with a result cannot use the ASSERT macros, so an empty list is reported with
    // EXPECT and a default message is returned instead of touching back() of an empty vector.
    capisim::Message m;
    std::string why;
    EXPECT_FALSE(g_sent.empty());
    if (g_sent.empty()) return m;
    EXPECT_TRUE(capisim::Decode(g_sent.back().data(), g_sent.back().size(), &m, &why)) << why;
    return m;
  }
};

// The B protocol struct of a CONNECT_RESP as capisim decodes it: B1, B2, B3,
// then the B1 configuration and the station id of the B3 configuration.
struct BProtocol {
  uint16_t b[3];
  Bytes b1Config, stationId;
  // Tells a missing B3 configuration, as for speech, from one that is there with an empty station
  // id, as for fax with the id "". stationId is empty in both.
  bool b3Config = false;
};

// Reads three words, then four structs with a length byte each: B1, B2, B3 and global
// configuration. The at() calls throw when a length or word lies past the end, which fails the
// test.
BProtocol Parse(const Bytes& s) {
  BProtocol out{};
  size_t at = 6;
  for (int i = 0; i < 3; ++i) out.b[i] = uint16_t(s.at(2 * i) | s.at(2 * i + 1) << 8);
  // Takes the struct at the current offset and moves past it, so the order of the calls below is
  // the order on the wire. It knows the one-byte length alone, not the long form starting with
  // 0xFF.
  auto next = [&]() {
    const size_t n = s.at(at);
    Bytes v(s.begin() + long(at) + 1, s.begin() + long(at + 1 + n));
    at += 1 + n;
    return v;
  };
  out.b1Config = next();
  EXPECT_TRUE(next().empty()) << "B2 configuration";
  const Bytes b3 = next();
  if (!b3.empty()) {
    out.b3Config = true;
    EXPECT_EQ(b3.at(0) | b3.at(1) << 8, 1) << "resolution";
    EXPECT_EQ(b3.at(2) | b3.at(3) << 8, 0) << "format";
    // The station id follows the two words, and a zero length byte for the head line ends the
    // configuration. For "4930" n is 4 and the whole is 5 + 4 + 1 = 10 bytes.
    const size_t n = b3.at(4);
    out.stationId.assign(b3.begin() + 5, b3.begin() + 5 + long(n));
    EXPECT_EQ(b3.size(), 5 + n + 1);
    EXPECT_EQ(b3.back(), 0) << "head line";
  }
  EXPECT_TRUE(next().empty()) << "global configuration";
  // Having consumed exactly the whole struct shows that the outer length and the inner ones agree.
  EXPECT_EQ(at, s.size());
  return out;
}

TEST_F(CapiUnit, BProtocolAsCapisimDecodesIt) {
  const uint16_t fax5[3] = {4, 4, 5}, fax4[3] = {4, 4, 4}, speech[3] = {1, 1, 0};
  // In the fax row at 9600 the B1 configuration starts with 0x80, 0x25, which is 0x2580 = 9600 low
  // byte first. The umlaut literal is split in two because "\xE4c" would be read as one longer hex
  // escape.
  struct Case {
    const char* what;
    const uint16_t* bp;
    const char* id;
    int bitrate;
    Bytes b1Config;
    std::string station;
    bool b3Config;
  } cases[] = {
      {"speech", speech, "ignored", 9600, {}, "", false},
      {"no entry is speech", nullptr, "x", 9600, {}, "", false},
      {"fax at 9600", fax5, "4930", 9600, {0x80, 0x25, 6, 0, 0, 0, 0, 0}, "4930", true},
      {"fax without bitrate", fax4, "4930", 0, {}, "4930", true},
      {"tab and umlaut", fax5, "a\tb\xE4" "c", 0, {}, "a b c", true},
      {"25 characters cut to 20", fax5, "1234567890123456789012345", 0, {}, "12345678901234567890", true},
      {"empty id", fax5, "", 0, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for the speech rows too, where it must leave no trace: their B1 configuration stays
    // empty although 9600 is configured.
    CapiGetGlobals().faxMaxBitrate = c.bitrate;
    ASSERT_EQ(ReplyConnectInd(0x4711, 0x101, 0, c.bp, c.id), 0u);
    capisim::Message m = LastDecoded();
    ASSERT_EQ(m.Name(), "CONNECT_RESP");
    EXPECT_EQ(m.number, 0x4711);
    // Parameter 2 is the B protocol; the PLCI and the reject word come before it.
    const BProtocol got = Parse(m.Bytes(2));
    // A null protocol is answered as speech, so such a row is compared with 1, 1, 0.
    const uint16_t* want = c.bp ? c.bp : speech;
    EXPECT_EQ(got.b[0], want[0]);
    EXPECT_EQ(got.b[1], want[1]);
    EXPECT_EQ(got.b[2], want[2]);
    EXPECT_EQ(got.b1Config, c.b1Config);
    EXPECT_EQ(got.b3Config, c.b3Config);
    EXPECT_EQ(std::string(got.stationId.begin(), got.stationId.end()), c.station);
  }
}

// The fax protocol is common to all controllers, while the fax service is decided for each one.
// With 0x3F on controller 2, bit 5 allows B3 protocol 5; 0x1F leaves bit 4 and forces 4 on both;
// 0x0F has neither, so controller 2 loses fax and the protocol is still 4.
TEST_F(CapiUnit, FaxProtocolFallsBackWhenAControllerLacksExtendedT30) {
  struct Case {
    uint32_t b3Ctrl2;
    uint16_t wantB3;
    uint32_t wantFaxOnCtrl2;
  } cases[] = {{0x3F, 5, kCapiServiceFax}, {0x1F, 4, kCapiServiceFax}, {0x0F, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b3Ctrl2);
    SetController(2, 2, 0x1F, 0x3FF, 0x1FFF, c.b3Ctrl2);
    // Derives the services and the fax protocol from the profiles, so it has to follow
    // SetController.
    CapiSetServices();
    ASSERT_NE(CapiGetBProtocol(AUDIO_CONN_FAX), nullptr);
    EXPECT_EQ(CapiGetBProtocol(AUDIO_CONN_FAX)[2], c.wantB3);
    EXPECT_EQ(CapiGetTables().controllers[2].services & kCapiServiceFax, c.wantFaxOnCtrl2);
    // Controller 1 keeps its full profile in every row, and a weaker neighbour must not cost it a
    // service.
    EXPECT_EQ(CapiGetTables().controllers[1].services, kCapiServiceSpeech | kCapiServiceData | kCapiServiceFax);
  }
  // Connection types without an entry give null, which ReplyConnectInd answers as speech.
  EXPECT_EQ(CapiGetBProtocol(0), nullptr);
  EXPECT_EQ(CapiGetBProtocol(4), nullptr);
}

TEST_F(CapiUnit, RequestsAndResponsesAsCapisimDecodesThem) {
  // The addresses nest: the low byte of PLCI 0x0201 is controller 1, and NCCI 0x10201 carries that
  // PLCI in its low 16 bits.
  const int ch = Call(0x0201, CAPI_CONNECT_B3_ACTIVE, 0);
  Store(CapiGetTables().connections[ch].ncci, 0x10201u);
  // MakeManufacturerReq refuses with -5 while this is 0, as BuilderGuards shows.
  CapiGetGlobals().extensionId = kCapiExtTeSystems;
  struct Case {
    const char* name;
    // Runs when the loop reaches the row, not when the table is built. The rows share one record,
    // so the CONNECT_B3_REQ and DISCONNECT_B3_REQ rows first store the state in which their
    // builder really sends.
    std::function<int()> send;
    std::vector<uint64_t> numbers;  // the first parameters that are numbers
    std::vector<Bytes> structs;     // the struct parameters, in order
  } cases[] = {
      {"ALERT_REQ", [&] { return MakeAlertReq(ch); }, {0x0201}, {{}}},
      {"DISCONNECT_REQ", [&] { return MakeDisconnectReq(ch); }, {0x0201}, {{}}},
      {"LISTEN_REQ", [] { return MakeListenReq(2); }, {2, 0xFFFFFFFF, 0x1FFF03FF, 0}, {{}, {}}},
      {"FACILITY_REQ", [] { const uint8_t e[1] = {0}; return MakeFacilityReq(-1, 1, 3, 0, e, 1); }, {1, 3}, {{0, 0, 0}}},
      {"FACILITY_REQ", [] { return MakeFacilityReq(-1, 0x0201, 0, 0, nullptr, 0); }, {0x0201, 0}, {{}}},
      {"CONNECT_B3_REQ", [&] { Store(CapiGetTables().connections[ch].state, CAPI_CONNECT_ACTIVE); return MakeConnectB3Req(ch); }, {0x0201}, {{}}},
      {"DISCONNECT_B3_REQ", [&] { Store(CapiGetTables().connections[ch].state, CAPI_CONNECT_B3); return MakeDisconnectB3Req(ch); }, {0x10201}, {{}}},
      {"MANUFACTURER_REQ", [] { return MakeManufacturerReq(1); }, {1, kCapiExtTeSystems}, {}},
      {"CONNECT_ACTIVE_RESP", [] { return int(ReplySimple(CAPI_CMD_CONNECT_ACTIVE, 9, 0x0201)); }, {0x0201}, {}},
      {"DISCONNECT_RESP", [] { return int(ReplySimple(CAPI_CMD_DISCONNECT, 9, 0x0201)); }, {0x0201}, {}},
      {"INFO_RESP", [] { return int(ReplySimple(CAPI_CMD_INFO, 9, 1)); }, {1}, {}},
      {"CONNECT_B3_ACTIVE_RESP", [] { return int(ReplySimple(CAPI_CMD_CONNECT_B3_ACTIVE, 9, 0x10201)); }, {0x10201}, {}},
      {"DISCONNECT_B3_RESP", [] { return int(ReplySimple(CAPI_CMD_DISCONNECT_B3, 9, 0x10201)); }, {0x10201}, {}},
      {"FACILITY_RESP", [] { return int(ReplyFacilityInd(9, 0x0201, 3, 0x0D)); }, {0x0201, 3}, {{0x0D, 0, 0}}},
      {"FACILITY_RESP", [] { return int(ReplyFacilityInd(9, 0x10201, 1, 0)); }, {0x10201, 1}, {{}}},
      {"CONNECT_B3_RESP", [] { return int(ReplyConnectB3Ind(9, 0x10201, 0)); }, {0x10201, 0}, {{}}},
      {"DATA_B3_RESP", [] { return int(ReplyDataB3Ind(9, 0x10201, 0x1234)); }, {0x10201, 0x1234}, {}},
      {"MANUFACTURER_RESP", [] { return int(ReplyManufacturerInd(9, 1, 0x12345678)); }, {1, 0x12345678}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row so that the size check below proves one call puts exactly one message.
    g_sent.clear();
    ASSERT_EQ(c.send(), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const capisim::Message m = LastDecoded();
    EXPECT_EQ(m.Name(), c.name);
    EXPECT_EQ(m.appl, 7);
    std::vector<uint64_t> numbers;
    std::vector<Bytes> structs;
    // Splits the parameters by kind and keeps their order within each list. A tail belongs to
    // neither, and is compared further down for the manufacturer request.
    for (const capisim::Param& p : m.params) {
      if (p.kind == capisim::Param::Struct) {
        structs.push_back(p.bytes);
      } else if (p.kind != capisim::Param::Tail) {
        numbers.push_back(p.value);
      }
    }
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(structs, c.structs);
    if (std::string(c.name) == "MANUFACTURER_REQ") {
      EXPECT_EQ(m.params.back().bytes, (Bytes{12, 0, 0, 0, 12, 0, 0, 0})) << "feature 12, function 0, mask 12";
    }
  }
}

// Blocks up to 2048 bytes are taken, an empty one included; 2049 gives -5 and puts nothing. Each
// accepted block holds a send slot, whose number is the data handle in the message.
TEST_F(CapiUnit, DataBlocksInThe64BitForm) {
  const int ch = Call(0x0101, CAPI_CONNECT_B3_ACTIVE, 0);
  CapiConnection& c = CapiGetTables().connections[ch];
  Store(c.ncci, 0x10101u);
  struct Case {
    size_t length;
    int want;
  } cases[] = {{160, 0}, {2048, 0}, {0, 0}, {2049, -5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    Bytes data(k.length);
    // The factor 7 is odd, so the pattern 1, 8, 15 and so on repeats after 256 bytes at the
    // earliest, and a shifted or partly copied payload would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
    g_sent.clear();
    ASSERT_EQ(MakeDataB3Req(ch, data.data(), data.size()), k.want);
    if (k.want) {
      EXPECT_TRUE(g_sent.empty());
      continue;
    }
    const capisim::Message m = LastDecoded();
    EXPECT_EQ(m.Name(), "DATA_B3_REQ");
    EXPECT_EQ(g_sent.back().size(), 30u);
    EXPECT_EQ(m.Dword(0), 0x10101u);
    EXPECT_EQ(m.Dword(1), 0u) << "the 32-bit pointer";
    EXPECT_EQ(m.Word(2), k.length);
    const uint16_t handle = m.Word(3);
    // Fatal, because the handle is used as an index into the slots right below.
    ASSERT_LT(handle, kCapiSendSlots);
    EXPECT_EQ(m.params.back().value, uint64_t(uintptr_t(c.sendSlots[handle].data))) << "the slot's copy";
    EXPECT_EQ(g_payload, data);
    EXPECT_EQ(c.sendSlots[handle].inUse, 1u);
  }
  // Seven blocks wait for their confirmation at most; a confirmation frees
  // its slot.
  while (c.slotsInUse < 7) ASSERT_EQ(MakeDataB3Req(ch, nullptr, 0), 0);
  EXPECT_EQ(MakeDataB3Req(ch, nullptr, 0), 0x1103);
  // The handle of the last message put names a slot still in use; freeing it brings the count from
  // 7 to 6, and the next block is accepted again.
  const uint16_t handle = LastDecoded().Word(3);
  CapiFreeSendSlot(c, handle);
  EXPECT_EQ(c.slotsInUse, 6u);
  EXPECT_EQ(MakeDataB3Req(ch, nullptr, 0), 0);
  // Data needs an active B3 connection: with the state set back the result is -6, although the
  // physical connection stands.
  Store(c.state, CAPI_CONNECT_ACTIVE);
  EXPECT_EQ(MakeDataB3Req(ch, nullptr, 0), -6);
}

// Checks what the builders do when the record or the settings do not fit. A result of 0 with
// nothing sent means there was nothing to do, as with a B3 connect while B3 is already up;
// negative results are refusals.
TEST_F(CapiUnit, BuilderGuards) {
  // The last of the eight records; the three calls below take 0, 1 and 2.
  const int idle = 7;  // never allocated
  const int ringing = Call(0, CAPI_CONNECTING, 0);
  const int b3 = Call(0x0101, CAPI_CONNECT_B3_ACTIVE, 0);
  const int active = Call(0x0101, CAPI_CONNECT_ACTIVE, 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
    bool sends;
  } cases[] = {
      {"disconnect of a free record", [&] { return MakeDisconnectReq(idle); }, -6, false},
      {"alert without PLCI", [&] { return MakeAlertReq(ringing); }, -1, false},
      {"B3 disconnect below CONNECT B3", [&] { return MakeDisconnectB3Req(active); }, 0, false},
      {"B3 connect while B3 is up", [&] { return MakeConnectB3Req(b3); }, 0, false},
      {"select outside CONNECT ACTIVE", [&] { return MakeSelectBProtocolReq(b3, 1); }, -6, false},
      {"select a type without B protocol", [&] { return MakeSelectBProtocolReq(active, 4); }, -5, false},
      {"manufacturer request without extension", [] { return MakeManufacturerReq(1); }, -5, false},
  };
  // Fills in the B protocols first, so that the refused selections are judged against a complete
  // set.
  CapiSetServices();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_sent.clear();
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(g_sent.empty(), !c.sends);
  }
  // Mask 0x01 clears bits 4 and 5. The active call has PLCI 0x0101 and so lies on controller 1,
  // which makes the fax selection fail with -8.
  SetController(1, 2, 0x1F, 0x3FF, 0x1FFF, 0x01);  // no fax B3
  CapiSetServices();
  EXPECT_EQ(MakeSelectBProtocolReq(active, AUDIO_CONN_FAX), -8);
  EXPECT_EQ(MakeDisconnectReq(active), 0);
  // The request goes out once and the record is marked while it waits for the disconnect to
  // complete; the record itself is not freed here.
  EXPECT_TRUE(Load(CapiGetTables().connections[active].flags) & kConnDisconnectPending);
}

// Numbers 0 to 1023 are skipped when the 16-bit counter wraps: after 0xFFFF comes 1024, not 0.
TEST_F(CapiUnit, MessageNumbersWrapTo1024) {
  CapiSetNextNumber(0xFFFE);
  std::vector<int> numbers;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(MakeListenReq(1), 0);
    numbers.push_back(LastDecoded().number);
  }
  EXPECT_EQ(numbers, (std::vector<int>{0xFFFE, 0xFFFF, 1024}));
}

TEST_F(CapiUnit, ReaderStaysWithinTheMessage) {
  // header: length, appl, command, subcommand, number
  auto msg = [](Bytes params, int lengthDelta = 0) {
    // The last two header bytes are the message number 0x1234, low byte first. The length in the
    // first two is filled in below.
    Bytes m = {0, 0, 1, 0, 0x05, 0x81, 0x34, 0x12};
    m.insert(m.end(), params.begin(), params.end());
    // A delta of -1 wraps as size_t and the sum wraps back, giving the size less one. The length
    // field then reads 10 for 11 bytes, which leaves a struct of length 2 with one byte.
    const size_t n = m.size() + size_t(lengthDelta);
    m[0] = uint8_t(n);
    m[1] = uint8_t(n >> 8);
    return m;
  };
  // 0xFF announces the long form: the real length follows as a word, here 3, 0 for three bytes.
  Bytes longStruct = {0xFF, 3, 0, 'a', 'b', 'c'};
  struct Case {
    const char* what;
    Bytes message;
    bool wantStruct;
    size_t structLength;
  } cases[] = {
      {"short struct", msg({2, 'x', 'y'}), true, 2},
      {"long form", msg(longStruct), true, 3},
      {"struct longer than the message", msg({5, 'x'}), false, 0},
      {"long form cut", msg({0xFF, 9}), false, 0},
      {"length field below the bytes", msg({2, 'x', 'y'}, -1), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapiReader r(c.message.data(), c.message.size());
    EXPECT_EQ(r.Number(), 0x1234);
    const uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(r.Struct(&p, &n), c.wantStruct);
    if (c.wantStruct) {
      EXPECT_EQ(n, c.structLength);
    }
    uint8_t more = 0;
    // Must fail after a refused struct as well. In {5, 'x'} bytes of the message are still unread,
    // yet the reader may not hand them out once a length has proved wrong.
    EXPECT_FALSE(r.R8(&more)) << "nothing behind the message";
  }
  // Four bytes are less than the 8-byte header, so the reader reports the message as unusable from
  // the start.
  const Bytes tooShort = {4, 0, 1, 0};
  CapiReader r(tooShort.data(), tooShort.size());
  EXPECT_FALSE(r.Ok());
}

// Record a has an NCCI and is found by it or by its PLCI. Record b has none, so 0x20201 is matched
// through its low 16 bits, 0x0201. An address whose low word is just the controller, such as
// 0x0001 or 0x10001, matches no call.
TEST_F(CapiUnit, FindChannelByNcciThenPlci) {
  const int a = Call(0x0101, CAPI_CONNECT_B3_ACTIVE, 0);
  const int b = Call(0x0201, CAPI_CONNECT_ACTIVE, 0);
  Store(CapiGetTables().connections[a].ncci, 0x10101u);
  struct Case {
    uint32_t address;
    int want;
  } cases[] = {
      {0x10101, a}, {0x0101, a}, {0x20201, b}, {0x0201, b}, {0x0001, -1}, {0x10001, -1}, {0x0301, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CapiFindChannel(c.address), c.want) << std::hex << c.address;
}

// The same call can be offered on both controllers. The second ring counts as a duplicate if both
// numbers match, the calling number is not empty, the first offer still rings and its controller
// has a B channel left.
TEST_F(CapiUnit, DuplicateRing) {
  struct Case {
    const char* what;
    const char* calling;
    int32_t otherState, otherBits;
    const char* otherCalling;
    const char* otherCalled;
    int busyOnCtrl1;
    int want;
  } cases[] = {
      {"same numbers while the first rings", "0301", CAPI_CONNECT, AUDIO_STATE_RINGING, "0301", "4711", 0, 1},
      {"case does not matter", "03ab01", CAPI_CONNECT, AUDIO_STATE_RINGING, "03AB01", "4711", 0, 1},
      {"first offer's controller is full", "0301", CAPI_CONNECT, AUDIO_STATE_RINGING, "0301", "4711", 2, 0},
      {"first offer no longer rings", "0301", CAPI_CONNECT_ACTIVE, AUDIO_STATE_CONNECTED, "0301", "4711", 0, 0},
      {"other calling number", "0301", CAPI_CONNECT, AUDIO_STATE_RINGING, "0302", "4711", 0, 0},
      {"other called number", "0301", CAPI_CONNECT, AUDIO_STATE_RINGING, "0301", "4712", 0, 0},
      {"no calling number", "", CAPI_CONNECT, AUDIO_STATE_RINGING, "", "4711", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is shared by all rows, so every record is given back first; freeing one that is
    // already free does no harm.
    for (int i = 0; i < CapiGetTables().connectionCount; ++i) CapiFreeConnection(i);
    Call(0x0101, c.otherState, 0, c.otherBits, c.otherCalling, c.otherCalled);
    // PLCIs 0x0201 and 0x0301 both lie on controller 1, so two such calls use up its two B
    // channels.
    for (int i = 0; i < c.busyOnCtrl1; ++i) Call(0x0201 + 0x100 * i, CAPI_CONNECT_ACTIVE, kConnOutgoing, 4);
    // PLCI 0x0102 puts the second offer on controller 2, while the first, 0x0101, is on controller
    // 1.
    const int second = Call(0x0102, CAPI_CONNECT, 0, AUDIO_STATE_SETUP, c.calling, "4711");
    EXPECT_EQ(CapiIsDuplicateRing(second), c.want);
  }
}

// Freeing cuts the loopback pair on both sides, so the partner keeps no index of a record that may
// soon carry another call. The generation rises on freeing and not on allocation, which lets a
// holder of the old value notice that the record has changed hands.
TEST_F(CapiUnit, FreeingUnpairsAndRaisesTheGeneration) {
  const int a = Call(0x0101, CAPI_CONNECT_B3_ACTIVE, 0);
  const int b = Call(0x0201, CAPI_CONNECT_B3_ACTIVE, 0);
  CapiConnection* t = CapiGetTables().connections;
  t[a].loopbackPartner = b;
  t[b].loopbackPartner = a;
  const uint32_t gen = Load(t[a].generation);
  CapiFreeConnection(a);
  EXPECT_EQ(t[b].loopbackPartner, -1);
  EXPECT_EQ(t[a].loopbackPartner, -1);
  EXPECT_EQ(Load(t[a].state), CAPI_IDLE);
  EXPECT_EQ(Load(t[a].generation), gen + 1);
  EXPECT_EQ(AllocConnection(), a) << "the first free record";
  EXPECT_EQ(Load(t[a].generation), gen + 1) << "kept when taken again";
  EXPECT_EQ(t[a].params[0], 100);
  // Both indexes are just outside the table of eight and have to be ignored.
  CapiFreeConnection(-1);
  CapiFreeConnection(8);
}

// The two functions answer in opposite senses: CapiIsDialString gives 1 for a usable string,
// CapiCheckString gives 1 for one to refuse.
TEST_F(CapiUnit, StringChecks) {
  EXPECT_EQ(CapiIsDialString("0301234*#+"), 1);
  EXPECT_EQ(CapiIsDialString("030-1234"), 0);
  EXPECT_EQ(CapiIsDialString("030 1234"), 0);
  EXPECT_EQ(CapiIsDialString(""), 0);
  EXPECT_EQ(CapiCheckString(nullptr, 128), 1);
  // Not null, but far too low to be a real string; it has to be refused without being read.
  EXPECT_EQ(CapiCheckString(reinterpret_cast<const char*>(16), 128), 1);
  // The limit counts the terminating zero: 127 characters fit into 128 bytes, 128 do not.
  EXPECT_EQ(CapiCheckString(std::string(127, '1').c_str(), 128), 0);
  EXPECT_EQ(CapiCheckString(std::string(128, '1').c_str(), 128), 1);
}

// The line conversions with volume: one table look-up and a scale; loud
// volumes saturate instead of wrapping or reading past the table.
TEST(CapiConversion, VolumeScalesAndSaturates) {
  // Line bytes are A-law with the bit order reversed, so the expected values are built with both
  // steps.
  const uint8_t line1000 = WavReverseBits(G711LinearToAlaw(1000));
  const uint8_t lineLoud = WavReverseBits(G711LinearToAlaw(-30000));
  // A-law is lossy, so the expected samples are what 1000 and -30000 become after encoding and
  // decoding, not the numbers themselves.
  const int16_t dec1000 = G711AlawToLinear(G711LinearToAlaw(1000));
  const int16_t decLoud = G711AlawToLinear(G711LinearToAlaw(-30000));
  const struct {
    int volume;
    int16_t want1000, wantLoud;
  } receive[] = {
      {100, dec1000, decLoud},
      {50, int16_t(dec1000 / 2), int16_t(decLoud / 2)},
      {0, 0, 0},
      {300, int16_t(dec1000 * 3), -32768},
  };
  for (const auto& c : receive) {
    const uint8_t in[2] = {line1000, lineLoud};
    int16_t out[2] = {};
    // At volume 300 the loud sample would reach about -90000 and has to stop at -32768, while the
    // quiet one is simply tripled.
    CapiAlawToPcm(c.volume, in, out, 2);
    EXPECT_EQ(out[0], c.want1000) << "volume " << c.volume;
    EXPECT_EQ(out[1], c.wantLoud) << "volume " << c.volume;
  }
  const struct {
    int volume;
    int16_t sample;
    int16_t encodes;  // the sample the line byte should carry
  } send[] = {
      {100, 1000, 1000}, {50, 2000, 1000}, {200, 30000, 32767}, {200, -30000, -32768}, {100, -32768, -32768},
  };
  for (const auto& c : send) {
    uint8_t out = 0;
    // Scaled before encoding: 2000 at 50 gives the byte of 1000, and 30000 at 200 would be 60000,
    // so it is held at 32767.
    CapiPcmToAlaw(c.volume, &c.sample, &out, 1);
    EXPECT_EQ(out, WavReverseBits(G711LinearToAlaw(c.encodes))) << c.volume << " " << c.sample;
  }
}

// Covers the adapter's own negative codes, CAPI info values and 0x34xx disconnect reasons, whose
// low byte is the network's cause. A code without a text is shown as four lower-case hex digits,
// as 348e for 0x348E.
TEST(CapiCodeText, Texts) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {
      {0x3490, "Normal call clearing"},
      {0x1234, "unknown code 1234"},
      {-20, "CAPI dll not found"},
      {0, "No Error"},
      {0x3400, "Normal Disconnect, no reason available"},
      {0x3480, "Normal Disconnect"},
      {0x34A2, "No circuit/channel available"},
      {0x34FF, "Interworking, unspecified"},
      {0x3480 + 0x0E, "unknown code 348e"},
      {0x1109, "CAPI not installed"},
      {0x3318, "Disconnected during transfer (local abort)"},
  };
  for (const Case& c : cases) EXPECT_STREQ(CapiCodeText(c.code), c.want) << std::hex << c.code;
}

// The texts of the values a CONNECT_IND, an INFO_IND or a CONNECT_ACTIVE_IND
// carries: each field comes from its own bits of the byte.
TEST(CapiValueTexts, CipTypePlanPresentationScreening) {
  struct Cip {
    int cip;
    const char* want;
  } cips[] = {{0, "no predefined profile"}, {1, "speech"}, {4, "3.1 kHz audio"}, {16, "telephony"},
              {17, "group 2/3 facsimile"}, {28, "video telephony, second connection"},
              {10, "unknown"}, {29, "unknown"}, {-1, "unknown"}};
  for (const Cip& c : cips) EXPECT_STREQ(CapiCipName(c.cip), c.want) << c.cip;
  // One octet is read in two ways. As a number type, bits 4 to 6 are the type and bits 0 to 3 the
  // plan; as screening, bits 5 and 6 are the presentation and bits 0 and 1 the screening. 0x21
  // gives type 2, plan 1, presentation 1 and screening 1. The top bit changes neither: 0x83 still
  // has type 0.
  struct Octet {
    uint8_t octet;
    const char* type;
    const char* screen;
  } octets[] = {
      {0x00, "unknown type, unknown plan", "presentation allowed, user provided, not screened"},
      {0x21, "national number, ISDN/telephony", "presentation restricted, user provided, verified and passed"},
      {0x11, "international number, ISDN/telephony", "presentation allowed, user provided, verified and passed"},
      {0x41, "subscriber number, ISDN/telephony", "number not available, user provided, verified and passed"},
      {0x83, "unknown type, data", "presentation allowed, network provided"},
      {0xA0, "national number, unknown plan", "presentation restricted, user provided, not screened"},
      {0x69, "abbreviated number, private", "reserved presentation, user provided, verified and passed"},
      {0x38, "network specific number, national standard", "presentation restricted, user provided, not screened"},
      {0x72, "reserved type, reserved plan", "reserved presentation, user provided, verified and failed"},
  };
  for (const Octet& o : octets) {
    EXPECT_EQ(CapiNumberTypeText(o.octet), o.type) << std::hex << int(o.octet);
    EXPECT_EQ(CapiScreeningText(o.octet), o.screen) << std::hex << int(o.octet);
  }
}

// Works without the fixture and therefore allocates and frees its own table, here with six
// records.
TEST(CapiStatus, Rows) {
  ASSERT_TRUE(CapiAllocTable(6));
  CapiConnection* t = CapiGetTables().connections;
  // The declarators are evaluated from left to right, so these are records 0 to 3 and appear as
  // rows 1 to 4.
  const int in = AllocConnection(), out = AllocConnection(), freeGap = AllocConnection(), held = AllocConnection();
  Store(t[in].plci, 0x0101u);
  Store(t[in].state, CAPI_CONNECT_B3_ACTIVE);
  Store(t[in].stateBits, AUDIO_STATE_CONNECTED);
  strcpy(t[in].calling, "0301234");
  t[in].startTime = 1000;
  Store(t[out].plci, 0x0202u);
  Store(t[out].state, CAPI_RINGING);
  Store(t[out].stateBits, AUDIO_STATE_RINGING);
  Store(t[out].flags, kConnOutgoing);
  // Freed again to leave a gap: with a used record behind it, the row keeps its number 3, while
  // the untouched records 5 and 6 print tabs alone.
  CapiFreeConnection(freeGap);
  Store(t[held].state, CAPI_ON_HOLD);
  Store(t[held].stateBits, AUDIO_STATE_HELD);
  t[held].startTime = 1000;
  EXPECT_EQ(CapiStatusText(1000 + 86400 + 3723),
            "\t#\tCtrl\tStatus\tNummer\tDauer\n"
            "2\t1\t1\tVerbunden\t0301234\t1T 01:02:03\n"
            "1\t2\t2\tL\xE4uten\t???\t\n"
            "0\t3\t\t\t\t\n"
            "1\t4\t\tGehalten\t???\t1T 01:02:03\n"
            "\t\t\t\t\t\n"
            "\t\t\t\t\t\n");
  CapiFreeTable();
  struct Case {
    long seconds;
    const char* want;
  } durations[] = {{0, "00:00"}, {59, "00:59"}, {3599, "59:59"}, {3600, "01:00:00"}, {86400, "1T 00:00:00"},
                   {2 * 86400 + 61, "2T 00:01:01"}};
  // Hours appear from 3600 seconds on and the day part from 86400; with days present the hours are
  // printed even when zero, as in 2T 00:01:01.
  for (const Case& c : durations) EXPECT_EQ(CapiStatusDuration(c.seconds), c.want);
}

// ------------------------------------------------------------------- logs

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The rows follow two independent rules: the log takes a line whose level is at most debug, the
// temporary log takes levels 0 and 1 as long as tmplog_days is not 0.
TEST(CapiLogFiles, WhichFileTakesWhichLine) {
  struct Case {
    int debug, tmplogDays, level;
    bool inLog, inTemp;
  } cases[] = {
      {0, 3, 0, true, true},  {0, 3, 1, false, true}, {0, 3, 2, false, false}, {1, 3, 1, true, true},
      {2, 3, 2, true, false}, {3, 3, 3, true, false}, {1, 0, 1, true, false},  {0, 0, 1, false, false},
      {2, 0, 3, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug " << c.debug << " tmplog_days " << c.tmplogDays << " level " << c.level);
    CapiLogSetSettings({c.debug, c.tmplogDays, 0});
    // The files grow across rows, so each line needs its own mark to be told from earlier ones.
    const std::string mark = "line-" + std::to_string(++n) + "-end";
    CapiLog(c.level, 3, "%s", mark.c_str());
    // The channel is printed with four digits, 3 as (0003).
    EXPECT_EQ(Slurp(CapiLogPath()).find("(0003) " + mark + "\n") != std::string::npos, c.inLog);
    EXPECT_EQ(Slurp(CapiTempLogPath()).find(mark) != std::string::npos, c.inTemp);
  }
  const std::string log = CapiLogPath();
  EXPECT_EQ(log.substr(log.rfind('/') + 1, 5), "capi_");
  EXPECT_EQ(log.size() - log.rfind('/') - 1, std::string("capi_12345678.log").size());
  // 255 characters of text at most, control bytes as given.
  CapiLogSetSettings({1, 0, 0});
  CapiLog(1, -1, "%s", std::string(400, 'z').c_str());
  const std::string text = Slurp(log);
  // With channel -1 no number is printed and the text follows the bracket directly. The line break
  // in the pattern proves the cut at exactly 255 of the 400 characters.
  EXPECT_NE(text.find("] " + std::string(255, 'z') + "\n"), std::string::npos);
  const uint8_t bytes[] = {0x01, 0xAB, 0x00};
  CapiLogStruct(2, "B protocol", sizeof bytes, bytes);
  // Without a name the line starts at "struct:"; the call after it, with length 0, logs nothing at
  // all.
  CapiLogStruct(2, nullptr, 2, bytes);
  CapiLogStruct(2, "empty", 0, bytes);
  const std::string structs = Slurp(log);
  EXPECT_NE(structs.find("(0002) B protocol struct: [3] 01 ab 00\n"), std::string::npos);
  EXPECT_NE(structs.find("(0002) struct: [2] 01 ab\n"), std::string::npos);
  EXPECT_EQ(structs.find("empty struct"), std::string::npos);
}

// With three days to keep, the temporary log of four days goes and the one of two days stays.
// Prefix and extension must both match: the other two files are nine days old and are left alone.
TEST(CapiLogFiles, TempLogsPurgedAfterTheirDays) {
  CapiLogSetSettings({0, 3, 0});
  const std::string folder = CapiTempLogPath().substr(0, CapiTempLogPath().rfind('/') + 1);
  struct Case {
    const char* name;
    int daysOld;
    bool kept;
  } cases[] = {{"_capitmp_00000001.log", 4, false}, {"_capitmp_00000002.log", 2, true},
               {"capi_00000003.log", 9, true}, {"_capitmp_00000004.txt", 9, true}};
  for (const Case& c : cases) {
    zt::WriteFile(folder + c.name, "x\n");
    // Sets the file's time back instead of waiting; it has to happen after the write, which would
    // renew the time.
    const time_t when = time(nullptr) - time_t(c.daysOld) * 86400;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder + c.name).c_str(), times, 0), 0);
  }
  CapiPurgeTempLogs();
  for (const Case& c : cases) EXPECT_EQ(zt::FileExists(folder + c.name), c.kept) << c.name;
}

// An empty or missing tmplog_days becomes the default 3, whereas an explicit 0 is a valid setting
// and stays. Loading also writes the value in force back into the profile.
TEST(CapiLogFiles, SettingsFromTheProfile) {
  const std::string profile = zt::Root() + "/capi_settings.zbp";
  ProfileSetFileName(profile.c_str());
  struct Case {
    const char* file;
    CapiLogSettings want;
    const char* writtenBack;
  } cases[] = {
      {"[lindra.zba]\ndebug=2\ntmplog_days=\nknocking=yes\n", {2, 3, 1}, "tmplog_days=3"},
      {"[lindra.zba]\ndebug=0\ntmplog_days=0\n", {0, 0, 0}, "tmplog_days=0"},
      {"", {0, 3, 0}, "tmplog_days=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Replaces the whole profile, so nothing written back by the previous row is left when the
    // settings are loaded.
    zt::WriteFile(profile, c.file);
    CapiLogLoadSettings();
    const CapiLogSettings got = CapiLogGetSettings();
    EXPECT_EQ(got.debug, c.want.debug);
    EXPECT_EQ(got.tmplogDays, c.want.tmplogDays);
    EXPECT_EQ(got.knocking, c.want.knocking);
    EXPECT_NE(zt::ReadFile(profile).find(c.writtenBack), std::string::npos) << zt::ReadFile(profile);
  }
}

// Runs in a process of its own, so that its standard output is a pipe the parent can read. Debug 3
// makes sure that the level 1 line is really logged.
ZT_CHILD(capi_log_to_pipe) {
  CapiLogSetSettings({3, 3, 0});
  CapiLog(1, -1, "%s", "a line for the log file only");
  return 0;
}

TEST(CapiLogFiles, NothingOnAPipedStandardOutput) {
  const zt::RunResult r = zt::RunChild("capi_log_to_pipe", {}, 60000);
  // Shows that the child ran to its end; without this, missing output could simply mean that it
  // did not start.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.find("a line for the log file only"), std::string::npos) << r.output;
}

}  // namespace
