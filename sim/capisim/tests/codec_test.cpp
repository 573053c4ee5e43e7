// The codec against messages laid out by hand from the CAPI 2.0 message
// tables: decoded whole and fed byte by byte through the framing, encoded
// back to the same bytes; ill-formed ones are reported, not crashed on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/capisim/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header with the length filled in from the parameter bytes.
Bytes Msg(uint8_t cmd, uint8_t sub, uint16_t number, Bytes params) {
  // The length stays 0 until the parameters are appended, because it counts the 8 header bytes as
  // well: four parameter bytes give 12, stored low byte first. The application number is fixed at
  // 1.
  Bytes m{0, 0, 0x01, 0x00, cmd, sub, uint8_t(number), uint8_t(number >> 8)};
  m.insert(m.end(), params.begin(), params.end());
  m[0] = uint8_t(m.size());
  m[1] = uint8_t(m.size() >> 8);
  return m;
}

// One message and what decoding it must show: `name` is compared with the decoded message's
// Name(), and `params` is the number of top-level parameters, a struct counting as one whatever it
// contains.
struct WellFormed {
  const char* name;
  Bytes bytes;
  size_t params;
};

// The order of the rows matters: FieldsLandWhereTheLayoutPutsThem picks rows 1, 3 and 7 by index,
// so a new row belongs at the end.
std::vector<WellFormed> WellFormedTable() {
  // The long struct form: 0xFF, a 16-bit length, then the content. Three bytes would also fit the
  // one-byte form, so encoding back to the same bytes works only if the decoder remembers which
  // form it met.
  Bytes longStruct{0xFF, 0x03, 0x00, 'a', 'b', 'c'};
  // Three masks follow the controller, each a dword, then two empty structs: 4 + 4 + 4 + 4 + 1 + 1
  // = 18 bytes in six parameters. The 0xFF here is part of a mask, not a long struct's marker.
  Bytes listen{0x01, 0, 0, 0, 0xFF, 0x03, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes connectInd{0x01, 0x01, 0, 0, 0x01, 0x00,
                   0x04, 0x81, '1', '2', '3',          // called: type/plan, digits
                   0x05, 0x01, 0x80, '4', '5', '6',    // calling: + presentation
                   0, 0, 0, 0, 0, 0, 0};
  Bytes connectResp{0x01, 0x01, 0, 0, 0x00, 0x00,
                    0x09, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0,  // B protocol 1/1/0
                    0, 0, 0, 0};
  // Fixed fields up to the flags take 14 bytes, then comes the 64-bit pointer: 8 + 14 + 8 = 30
  // bytes. The pointer bytes count up from 1 so that a wrong byte order would show. Nothing here
  // follows the pointer.
  Bytes dataReq30{0x01, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0xA0, 0x00, 0x07, 0x00, 0x00, 0x00,
                  1, 2, 3, 4, 5, 6, 7, 8};
  // The same request without its 64-bit pointer, 22 bytes in all and one parameter fewer.
  Bytes dataReq22(dataReq30.begin(), dataReq30.end() - 8);
  Bytes facility{0x01, 0x01, 0, 0, 0x01, 0x00, 0x08, 0x01, 0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00};
  // After the two dwords the rest has no length byte of its own: read as a struct length, the 9
  // would run past the end, since only two bytes follow it.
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

// Each row goes through the codec twice: as a whole message, which must encode back to the same
// bytes, and then through the frame reader, which must hand the same message out again.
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
    // Two frames back to back show that the reader takes just one frame's bytes and starts cleanly
    // on the next.
    Bytes twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    Bytes body;
    int whole = 0;
    for (size_t i = 0; i < twice.size(); ++i) {
      reader.Feed(&twice[i], 1);
      // Next is asked until it declines, after each single byte, so a message handed out too early
      // is noticed as well as one that is missing.
      while (reader.Next(&body)) {
        ++whole;
        EXPECT_EQ(body, c.bytes);
        // A message has to appear exactly with the last byte of its frame: for a frame of n bytes,
        // after n and after 2n bytes fed.
        EXPECT_EQ(i + 1, whole * frame.size());
      }
    }
    // Without this count the test would pass if Next never returned a message, as the checks
    // inside the loop would not run.
    EXPECT_EQ(whole, 2);
  }
}

// Checks single values by parameter index. `m` is used again for each decode, so the parameters of
// the previous message must be replaced, not added to. The null error pointer is part of the test:
// the caller may decline the text.
TEST(CapisimCodec, FieldsLandWhereTheLayoutPutsThem) {
  const auto table = WellFormedTable();
  capisim::Message m;
  ASSERT_TRUE(capisim::Decode(table[1].bytes.data(), table[1].bytes.size(), &m, nullptr));
  EXPECT_EQ(m.number, 2);
  EXPECT_EQ(m.Dword(0), 0x101u);
  EXPECT_EQ(m.Word(1), 1);
  // Struct contents come back without their length byte: 0x04 is gone from the called number and
  // 0x05 from the calling one.
  EXPECT_EQ(m.Bytes(2), (Bytes{0x81, '1', '2', '3'}));
  EXPECT_EQ(m.Bytes(3), (Bytes{0x01, 0x80, '4', '5', '6'}));

  ASSERT_TRUE(capisim::Decode(table[3].bytes.data(), table[3].bytes.size(), &m, nullptr));
  EXPECT_EQ(m.Dword(0), 0x10101u);
  EXPECT_EQ(m.Word(2), 0xA0);
  EXPECT_EQ(m.Word(3), 7);
  // Little-endian across all eight bytes: the first one, 1, ends up lowest and the last one, 8,
  // highest.
  EXPECT_EQ(m.params[5].value, 0x0807060504030201ull);

  ASSERT_TRUE(capisim::Decode(table[7].bytes.data(), table[7].bytes.size(), &m, nullptr));
  // This flag is what tells the three-byte content apart from one sent with a one-byte length.
  EXPECT_TRUE(m.params[2].longForm);
  EXPECT_EQ(m.Bytes(2), (Bytes{'a', 'b', 'c'}));
}

// Each case breaks one rule and expects a piece of the matching error text, so a message rejected
// for a different reason still fails the test.
TEST(CapisimCodec, ReportsIllFormedMessages) {
  const Bytes good = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 'x', 'y'});
  struct Case {
    const char* what;
    Bytes bytes;
    const char* says;
  };
  // The good message is 17 bytes long; its length field now claims 18.
  Bytes lengthLies = good;
  lengthLies[0] += 1;
  Bytes structPast = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 'x', 'y'});
  // The long length says 0x0010, so 16 bytes, but one follows. In the next message the length
  // itself is cut after the first of its two bytes.
  Bytes longPast = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x10, 0x00, 'x'});
  Bytes longCut = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01});
  Bytes extra = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 'x', 'y', 0x00});
  Bytes shortWord = Msg(0x84, 0x82, 1, {0x01, 0x01, 0x01, 0x00, 0x00});
  // 17 parameter bytes fit neither form of DATA_B3_REQ: 14 would end at the flags and 22 would
  // include the pointer, but three bytes are only part of one.
  Bytes dataOdd = Msg(0x86, 0x80, 1, {1, 1, 1, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0, 1, 2, 3});
  // The last case has a length field of 6 that agrees with its 6 bytes, so it can only be rejected
  // for being shorter than the 8-byte header.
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
    // A marker that no case uses as its command, so that a decoder writing to the output before it
    // has finished checking is caught below.
    m.command = 0x42;
    std::string why;
    EXPECT_FALSE(capisim::Decode(c.bytes.data(), c.bytes.size(), &m, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(m.command, 0x42) << "a failed decode leaves the output alone";
  }
}

// 254 is the longest content with a one-byte length, since 255 would read as the long form's
// marker. At 255 bytes the prefix grows to three: 0xFF, then 0x00FF low byte first, 258 bytes in
// all.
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
  // A false from Next could also mean that more bytes are needed; Broken is what tells a stream
  // that cannot be read from one that is incomplete.
  EXPECT_FALSE(reader.Next(&body));
  EXPECT_TRUE(reader.Broken());
}

// The fields of a decoded content, written out: numbers with their letter,
// raw structs and rests as S/R with their text (or hex), shaped structs in
// parentheses.
std::string Dump(const std::vector<capisim::Param>& fields) {
  std::string out;
  for (const capisim::Param& p : fields) {
    if (!out.empty()) out += ' ';
    // Shaped structs are printed by recursion, so an empty one gives "()", while an empty struct
    // without a shape gives S"".
    if (p.kind == capisim::Param::Struct && p.shaped) {
      out += "(" + Dump(p.fields) + ")";
      continue;
    }
    // The kind's own value is the letter printed, so a word of 9600 becomes W9600.
    if (p.kind != capisim::Param::Struct && p.kind != capisim::Param::Tail) {
      out += char(p.kind) + std::to_string(p.value);
      continue;
    }
    out += char(p.kind);
    bool text = true;
    // One byte outside printable ASCII turns the entire content to hex. Empty content counts as
    // text and prints as "".
    for (uint8_t b : p.bytes) text = text && b >= 0x20 && b < 0x7F;
    if (text) {
      out += '"' + std::string(p.bytes.begin(), p.bytes.end()) + '"';
    } else {
      out += '{';
      for (size_t i = 0; i < p.bytes.size(); ++i) {
        // Room for a space, two hex digits and the terminating zero; the first byte is printed
        // without the space.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", p.bytes[i]);
        out += hex;
      }
      out += '}';
    }
  }
  return out;
}

// Every shaped struct encodes from its fields to the bytes it came from.
void ExpectReencodes(const std::vector<capisim::Param>& fields, const Bytes& bytes) {
  // The comparison is with the content alone, without a length prefix. A shaped field keeps both
  // its raw bytes and its decoded fields, and the recursion checks at each level that the two
  // agree.
  EXPECT_EQ(capisim::EncodeParams(fields), bytes);
  for (const capisim::Param& p : fields)
    if (p.shaped) ExpectReencodes(p.fields, p.bytes);
}

using capisim::Shape;
// Packs both values into one key, the subcommand in the low byte: Sel(3, 0x80) is 0x380. The same
// selector can so have a different layout for a request and its confirmation.
constexpr uint32_t Sel(uint16_t selector, uint8_t subcommand) { return uint32_t(selector) << 8 | subcommand; }

// `key` is read according to `shape`: the B3 protocol for an NCPI, a Sel value for a facility, the
// element's number for an information element.
struct ShapedCase {
  const char* what;
  Shape shape;
  uint32_t key;
  Bytes bytes;
  const char* fields;  // Dump of the decoded fields, or the error's text
};

// In the first row the three words are 4, 4 and 5. Length 8 opens the B1 configuration, where 0x80
// 0x25 is 9600; length 0 leaves B2 as "()"; length 10 covers two words, the four-character id and
// an empty struct. The row ends there, whereas the second one goes on with a global configuration.
const ShapedCase kWellShaped[] = {
    {"fax B protocol 4/4/5 with rate, resolution and station id", Shape::BProtocol, 0,
     {4, 0, 4, 0, 5, 0, 8, 0x80, 0x25, 6, 0, 0, 0, 0, 0, 0, 10, 1, 0, 0, 0, 4, 'I', 'D', ' ', '1', 0},
     "W4 W4 W5 (W9600 W6 W0 W0) () (W1 W0 S\"ID 1\" S\"\")"},
    {"speech B protocol with defaults and a global configuration", Shape::BProtocol, 0,
     {1, 0, 1, 0, 0, 0, 0, 0, 0, 2, 1, 0}, "W1 W1 W0 () () () S{01 00}"},
    {"X.75 B2 configuration", Shape::BProtocol, 0,
     {0, 0, 0, 0, 0, 0, 0, 6, 3, 1, 8, 7, 1, 'x', 0}, "W0 W0 W0 () (B3 B1 B8 B7 S\"x\") ()"},
    {"configuration of a protocol without layout kept raw", Shape::BProtocol, 0,
     {9, 0, 1, 0, 0, 0, 2, 0xAB, 0xCD, 0, 0}, "W9 W1 W0 (R{ab cd}) () ()"},
    {"fax NCPI", Shape::Ncpi, 4, {0x40, 0x38, 1, 0, 0, 0, 3, 0, 6, 'R', 'E', 'M', 'O', 'T', 'E'},
     "W14400 W1 W0 W3 S\"REMOTE\""},
    {"extended fax NCPI with non-standard facilities", Shape::Ncpi, 5,
     {0x80, 0x25, 0, 0, 0, 0, 1, 0, 0, 2, 0x11, 0x22}, "W9600 W0 W0 W1 S\"\" S{11 22}"},
    {"NCPI of a protocol without layout", Shape::Ncpi, 0, {1, 2, 3}, "R{01 02 03}"},
    {"DTMF start listen", Shape::Facility, Sel(1, 0x80), {1, 0, 40, 0, 40, 0, 0, 2, 0, 0},
     "W1 W40 W40 S\"\" S{00 00}"},
    {"DTMF send without characteristics", Shape::Facility, Sel(1, 0x80),
     {3, 0, 0x90, 1, 40, 0, 3, '1', '2', '#'}, "W3 W400 W40 S\"12#\""},
    {"DTMF confirmation", Shape::Facility, Sel(1, 0x81), {1, 0}, "W1"},
    {"DTMF digits of an indication", Shape::Facility, Sel(1, 0x82), {'X', '1'}, "R\"X1\""},
    {"call deflection", Shape::Facility, Sel(3, 0x80),
     {0x0D, 0, 14, 1, 0, 10, 1, 0, 0x80, '0', '3', '0', '1', '2', '3', '4', 0},
     "W13 (W1 (B1 B0 B128 R\"0301234\") S\"\")"},
    {"ECT", Shape::Facility, Sel(3, 0x80), {6, 0, 4, 0x01, 0x02, 0, 0}, "W6 (D513)"},
    {"supplementary function without layout", Shape::Facility, Sel(3, 0x80), {9, 0, 2, 0xAA, 0xBB},
     "W9 S{aa bb}"},
    {"supported services", Shape::Facility, Sel(3, 0x81), {0, 0, 6, 0, 0, 0x7F, 3, 0, 0},
     "W0 (W0 D895)"},
    {"hold indication", Shape::Facility, Sel(3, 0x82), {2, 0, 2, 0x03, 0x36}, "W2 (W13827)"},
    {"CF deactivated", Shape::Facility, Sel(3, 0x82), {0x07, 0x80, 7, 1, 0, 1, 0, 2, '1', '2'},
     "W32775 (W1 W1 S\"12\")"},
    {"supplementary response", Shape::Facility, Sel(3, 0x83), {2, 0, 0}, "W2 ()"},
    {"line interconnect connect", Shape::Facility, Sel(5, 0x80),
     {1, 0, 14, 0x3C, 0, 0, 0, 9, 8, 0x01, 0x02, 0, 0, 0x3F, 0, 0, 0}, "W1 (D60 ((D513 D63)))"},
    {"line interconnect services", Shape::Facility, Sel(5, 0x81),
     {0, 0, 22, 0, 0, 0xFF, 1, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0},
     "W0 (W0 D511 D2 D3 D4 D5)"},
    {"redirecting number", Shape::InfoElement, 0x0074, {0x01, 0x80, 0x8F, '5', '5'}, "B1 B128 B143 R\"55\""},
    {"progress: in-band information", Shape::InfoElement, 0x001E, {0x82, 0x88}, "B130 B136"},
    {"date and time without seconds", Shape::InfoElement, 0x0029, {26, 12, 17, 14, 5},
     "B26 B12 B17 B14 B5"},
    {"charge units", Shape::InfoElement, 0x4000, {0x10, 0, 0, 0}, "D16"},
    {"overlap digits", Shape::InfoElement, 0x0070, {0x81, '4', '5'}, "B129 R\"45\""},
    {"display of no layout", Shape::InfoElement, 0x0028, {'H', 'i'}, "R\"Hi\""},
    {"A-law speech bearer", Shape::BearerCapability, 0, {0x80, 0x90, 0xA3}, "B128 B144 R{a3}"},
    {"calling number", Shape::PartyNumber, 1, {0x21, 0x80, '3', '0'}, "B33 B128 R\"30\""},
};

TEST(CapisimCodec, NestedContentsDecodeByTheirLayout) {
  for (const ShapedCase& c : kWellShaped) {
    SCOPED_TRACE(c.what);
    std::vector<capisim::Param> fields;
    std::string why;
    ASSERT_TRUE(capisim::DecodeShaped(c.shape, c.key, c.bytes, &fields, &why)) << why;
    EXPECT_EQ(Dump(fields), c.fields);
    ExpectReencodes(fields, c.bytes);
    // Every cut of the content is reported or is a shorter well-formed form
    // (optional parts) that encodes to just the bytes it had.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      const Bytes cut(c.bytes.begin(), c.bytes.begin() + long(n));
      std::vector<capisim::Param> f;
      // Cleared for each cut, or the text of an earlier failure would satisfy the check that this
      // one gave a reason.
      why.clear();
      // A cut may succeed: the speech B protocol cut to 9 bytes ends just before its optional
      // global configuration and is complete without it.
      if (capisim::DecodeShaped(c.shape, c.key, cut, &f, &why))
        ExpectReencodes(f, cut);
      else
        EXPECT_FALSE(why.empty());
    }
  }
}

// Here the `fields` member holds a piece of the expected error. Text before the colon names the
// inner struct at fault. A struct whose length byte is absent counts as "struct past the end", as
// when the B protocol stops after its B2 configuration.
TEST(CapisimCodec, IllFormedNestedContentsAreReported) {
  const ShapedCase cases[] = {
      {"B3 configuration past the end of the B protocol", Shape::BProtocol, 0, {4, 0, 4, 0, 4, 0, 0, 0, 5, 1, 0},
       "struct past the end"},
      {"B3 configuration missing", Shape::BProtocol, 0, {1, 0, 1, 0, 0, 0, 0, 0}, "struct past the end"},
      {"T.30 B1 configuration cut", Shape::BProtocol, 0, {4, 0, 4, 0, 4, 0, 6, 0x80, 0x25, 6, 0, 0, 0, 0, 0},
       "B1 configuration: content shorter than its parameters"},
      {"transparent B1 with a configuration", Shape::BProtocol, 0, {1, 0, 1, 0, 0, 0, 1, 7, 0, 0},
       "B1 configuration: content longer than its parameters"},
      {"byte after the global configuration", Shape::BProtocol, 0, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9},
       "content longer than its parameters"},
      {"fax station id in the B3 configuration past the end", Shape::BProtocol, 0,
       {4, 0, 4, 0, 4, 0, 0, 0, 7, 1, 0, 0, 0, 21, 'A', 0}, "B3 configuration: struct past the end"},
      {"fax NCPI station id past the end", Shape::Ncpi, 4, {0, 0, 0, 0, 0, 0, 0, 0, 3, 'a'},
       "struct past the end"},
      {"fax NCPI cut in its words", Shape::Ncpi, 4, {0, 0, 0}, "content shorter than its parameters"},
      {"Listen mask of three bytes", Shape::Facility, Sel(3, 0x80), {1, 0, 3, 1, 2, 3},
       "content shorter than its parameters"},
      {"supplementary function without its struct", Shape::Facility, Sel(3, 0x80), {2, 0},
       "struct past the end"},
      {"supplementary function cut", Shape::Facility, Sel(3, 0x80), {2}, "content shorter than its parameters"},
      {"long struct length cut", Shape::Facility, Sel(3, 0x80), {9, 0, 0xFF, 4}, "long struct length past the end"},
      {"call deflection number past the end", Shape::Facility, Sel(3, 0x80),
       {0x0D, 0, 6, 1, 0, 9, 1, 0, 0x80}, "struct past the end"},
      {"hold indication with a byte too many", Shape::Facility, Sel(3, 0x82), {2, 0, 3, 0, 0, 1},
       "content longer than its parameters"},
      {"interconnect participant cut", Shape::Facility, Sel(5, 0x80),
       {1, 0, 13, 0x3C, 0, 0, 0, 8, 7, 1, 2, 0, 0, 0x3F, 0, 0}, "content shorter than its parameters"},
      {"DTMF confirmation of one byte", Shape::Facility, Sel(1, 0x81), {1}, "content shorter than its parameters"},
      {"progress indicator of three bytes", Shape::InfoElement, 0x001E, {0x82, 0x88, 0},
       "content longer than its parameters"},
      {"ALERTING with an element", Shape::InfoElement, 0x8001, {1}, "content longer than its parameters"},
      {"charge units cut", Shape::InfoElement, 0x4000, {1, 0}, "content shorter than its parameters"},
      {"redirecting number without its reason", Shape::InfoElement, 0x0074, {1, 0x80},
       "content shorter than its parameters"},
  };
  for (const ShapedCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with one default field, so the size check at the end notices both clearing and
    // appending by a decode that fails.
    std::vector<capisim::Param> fields{capisim::Param{}};
    std::string why;
    EXPECT_FALSE(capisim::DecodeShaped(c.shape, c.key, c.bytes, &fields, &why));
    EXPECT_NE(why.find(c.fields), std::string::npos) << why;
    EXPECT_EQ(fields.size(), 1u) << "a failed decode leaves the output alone";
  }
}

TEST(CapisimCodec, MessagesAreLookedIntoByTheirStructs) {
  // SELECT_B_PROTOCOL_REQ with a fax B protocol whose station id struct
  // runs past its B3 configuration.
  const Bytes badFax = Msg(0x41, 0x80, 1, {0x01, 0x01, 0, 0, 12, 4, 0, 4, 0, 4, 0, 0, 0, 3, 1, 0, 0});
  capisim::Message m;
  std::string why;
  // Decode succeeds because the outer lengths add up: the B protocol struct holds its 12 bytes.
  // What is inside it is examined only by DecodeNested.
  ASSERT_TRUE(capisim::Decode(badFax.data(), badFax.size(), &m, &why)) << why;
  EXPECT_FALSE(capisim::DecodeNested(&m, 0, &why));
  // The B3 configuration has three bytes, 1 0 0: the first word takes two, leaving one for the
  // second word. The whole text is compared, since it must lead from the message through each
  // struct down to the fault.
  EXPECT_EQ(why, "SELECT_B_PROTOCOL_REQ: B protocol: B3 configuration: content shorter than its parameters");

  // The NCPI is read by the call's B3 protocol: a fax NCPI under protocol
  // 4, raw without one; the message encodes as it came either way.
  const Bytes ncpi{0x80, 0x25, 0, 0, 0, 0, 2, 0, 2, 'I', 'D'};
  Bytes params{0x01, 0x01, 0x01, 0x00, 0x00, 0x00, uint8_t(ncpi.size())};
  params.insert(params.end(), ncpi.begin(), ncpi.end());
  const Bytes disc = Msg(0x84, 0x82, 2, params);
  ASSERT_TRUE(capisim::Decode(disc.data(), disc.size(), &m, &why)) << why;
  ASSERT_TRUE(capisim::DecodeNested(&m, 4, &why)) << why;
  EXPECT_EQ(Dump(m.params[2].fields), "W9600 W0 W0 W2 S\"ID\"");
  EXPECT_EQ(capisim::Encode(m), disc);
  // Decoded afresh so that the fields from the pass under protocol 4 cannot carry over into the
  // one without a protocol.
  ASSERT_TRUE(capisim::Decode(disc.data(), disc.size(), &m, &why)) << why;
  ASSERT_TRUE(capisim::DecodeNested(&m, 0, &why)) << why;
  EXPECT_EQ(Dump(m.params[2].fields), "R{80 25 00 00 00 00 02 00 02 49 44}");

  // FACILITY_CONF: its parameter is the fourth, shaped by the selector.
  const Bytes conf = Msg(0x80, 0x81, 3, {0x01, 0, 0, 0, 0, 0, 3, 0, 9, 0, 0, 6, 0, 0, 1, 0, 0, 0});
  ASSERT_TRUE(capisim::Decode(conf.data(), conf.size(), &m, &why)) << why;
  ASSERT_TRUE(capisim::DecodeNested(&m, 0, &why)) << why;
  // Selector 3 with subcommand 0x81 picks the layout: function 0, then a 6-byte struct of a word 0
  // and a dword 1. Index 3 is the fourth parameter, after the controller, the info word and the
  // selector.
  EXPECT_EQ(Dump(m.params[3].fields), "W0 (W0 D1)");
}

}  // namespace
