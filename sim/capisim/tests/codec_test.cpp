// The codec against messages laid out by hand from the CAPI 2.0 message
// tables: decoded whole and fed byte by byte through the framing, encoded
// back to the same bytes; ill-formed ones are reported, not crashed on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/capisim/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header with the length filled in from the parameter bytes.
Bytes Msg(uint8_t cmd, uint8_t sub, uint16_t number, Bytes params) {
  Bytes m{0, 0, 0x01, 0x00, cmd, sub, uint8_t(number), uint8_t(number >> 8)};
  m.insert(m.end(), params.begin(), params.end());
  m[0] = uint8_t(m.size());
  m[1] = uint8_t(m.size() >> 8);
  return m;
}

struct WellFormed {
  const char* name;
  Bytes bytes;
  size_t params;
};

std::vector<WellFormed> WellFormedTable() {
  Bytes longStruct{0xFF, 0x03, 0x00, 'a', 'b', 'c'};
  Bytes listen{0x01, 0, 0, 0, 0xFF, 0x03, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes connectInd{0x01, 0x01, 0, 0, 0x01, 0x00,
                   0x04, 0x81, '1', '2', '3',          // called: type/plan, digits
                   0x05, 0x01, 0x80, '4', '5', '6',    // calling: + presentation
                   0, 0, 0, 0, 0, 0, 0};
  Bytes connectResp{0x01, 0x01, 0, 0, 0x00, 0x00,
                    0x09, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0,  // B protocol 1/1/0
                    0, 0, 0, 0};
  Bytes dataReq30{0x01, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0xA0, 0x00, 0x07, 0x00, 0x00, 0x00,
                  1, 2, 3, 4, 5, 6, 7, 8};
  Bytes dataReq22(dataReq30.begin(), dataReq30.end() - 8);
  Bytes facility{0x01, 0x01, 0, 0, 0x01, 0x00, 0x08, 0x01, 0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00};
  Bytes manufacturer{0x01, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x09, 0x08, 0x07};
  Bytes disconnectB3{0x01, 0x01, 0x01, 0x00, 0x00, 0x00};
  disconnectB3.insert(disconnectB3.end(), longStruct.begin(), longStruct.end());
  return {
      {"LISTEN_REQ", Msg(0x05, 0x80, 1, listen), 6},
      {"CONNECT_IND", Msg(0x02, 0x82, 2, connectInd), 11},
      {"CONNECT_RESP", Msg(0x02, 0x83, 2, connectResp), 7},
      {"DATA_B3_REQ", Msg(0x86, 0x80, 3, dataReq30), 6},
      {"DATA_B3_REQ", Msg(0x86, 0x80, 4, dataReq22), 5},
      {"FACILITY_REQ", Msg(0x80, 0x80, 5, facility), 3},
      {"MANUFACTURER_IND", Msg(0xFF, 0x82, 6, manufacturer), 3},
      {"DISCONNECT_B3_IND", Msg(0x84, 0x82, 7, disconnectB3), 3},
      {"DISCONNECT_RESP", Msg(0x04, 0x83, 8, {0x01, 0x01, 0, 0}), 1},
  };
}

TEST(CapisimCodec, DecodesAndReencodesWholeAndByteByByte) {
  for (const WellFormed& c : WellFormedTable()) {
    SCOPED_TRACE(c.name);
    capisim::Message m;
    std::string why;
    ASSERT_TRUE(capisim::Decode(c.bytes.data(), c.bytes.size(), &m, &why)) << why;
    EXPECT_EQ(m.Name(), c.name);
    EXPECT_EQ(m.params.size(), c.params);
    EXPECT_EQ(capisim::Encode(m), c.bytes);

    // Through the remote-CAPI framing, one byte at a time, after a frame
    // that is already whole.
    capisim::FrameReader reader;
    const Bytes frame = capisim::Frame(c.bytes);
    Bytes twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    Bytes body;
    int whole = 0;
    for (size_t i = 0; i < twice.size(); ++i) {
      reader.Feed(&twice[i], 1);
      while (reader.Next(&body)) {
        ++whole;
        EXPECT_EQ(body, c.bytes);
        EXPECT_EQ(i + 1, whole * frame.size());
      }
    }
    EXPECT_EQ(whole, 2);
  }
}

TEST(CapisimCodec, FieldsLandWhereTheLayoutPutsThem) {
  const auto table = WellFormedTable();
  capisim::Message m;
  ASSERT_TRUE(capisim::Decode(table[1].bytes.data(), table[1].bytes.size(), &m, nullptr));
  EXPECT_EQ(m.number, 2);
  EXPECT_EQ(m.Dword(0), 0x101u);
  EXPECT_EQ(m.Word(1), 1);
  EXPECT_EQ(m.Bytes(2), (Bytes{0x81, '1', '2', '3'}));
  EXPECT_EQ(m.Bytes(3), (Bytes{0x01, 0x80, '4', '5', '6'}));

  ASSERT_TRUE(capisim::Decode(table[3].bytes.data(), table[3].bytes.size(), &m, nullptr));
  EXPECT_EQ(m.Dword(0), 0x10101u);
  EXPECT_EQ(m.Word(2), 0xA0);
  EXPECT_EQ(m.Word(3), 7);
  EXPECT_EQ(m.params[5].value, 0x0807060504030201ull);

  ASSERT_TRUE(capisim::Decode(table[7].bytes.data(), table[7].bytes.size(), &m, nullptr));
  EXPECT_TRUE(m.params[2].longForm);
  EXPECT_EQ(m.Bytes(2), (Bytes{'a', 'b', 'c'}));
}

TEST(CapisimCodec, ReportsIllFormedMessages) {
  const Bytes good = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 'x', 'y'});
  struct Case {
    const char* what;
    Bytes bytes;
    const char* says;
  };
  Bytes lengthLies = good;
  lengthLies[0] += 1;
  Bytes structPast = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 'x', 'y'});
  Bytes longPast = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x10, 0x00, 'x'});
  Bytes longCut = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01});
  Bytes extra = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 'x', 'y', 0x00});
  Bytes shortWord = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00});
  Bytes dataOdd = Msg(0x86, 0x80, 1, {1, 1, 1, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0, 1, 2, 3});
  const Case cases[] = {
      {"length field", lengthLies, "length field"},
      {"struct past the end", structPast, "struct past the end"},
      {"long struct past the end", longPast, "struct past the end"},
      {"long struct length cut", longCut, "long struct length past the end"},
      {"trailing byte", extra, "longer than its parameters"},
      {"word cut", shortWord, "shorter than its parameters"},
      {"DATA_B3 pointer cut", dataOdd, "shorter than its parameters"},
      {"unknown command", Msg(0x77, 0x80, 1, {1, 0, 0, 0}), "unknown command 0x77_0x80"},
      {"header cut", Bytes{6, 0, 1, 0, 0x05, 0x80}, "shorter than its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capisim::Message m;
    m.command = 0x42;
    std::string why;
    EXPECT_FALSE(capisim::Decode(c.bytes.data(), c.bytes.size(), &m, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(m.command, 0x42) << "a failed decode leaves the output alone";
  }
}

TEST(CapisimCodec, StructFormsAndBrokenFrames) {
  Bytes out;
  capisim::PutStruct(out, Bytes(254, 1));
  EXPECT_EQ(out.size(), 255u);
  EXPECT_EQ(out[0], 254);
  out.clear();
  capisim::PutStruct(out, Bytes(255, 1));
  ASSERT_EQ(out.size(), 258u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x00);

  capisim::FrameReader reader;
  const uint8_t broken[] = {0x00, 0x01, 0x00};
  reader.Feed(broken, sizeof broken);
  Bytes body;
  EXPECT_FALSE(reader.Next(&body));
  EXPECT_TRUE(reader.Broken());
}

}  // namespace
