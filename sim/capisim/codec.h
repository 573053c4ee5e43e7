// capisim's own CAPI 2.0 message codec. It is written from the message
// layouts of the CAPI standard and shares nothing with the adapter's code,
// so a wrong builder on one side is not hidden by the same wrong parser on
// the other. Decoding checks every length; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capisim {

// Commands and subcommands as the CAPI header carries them.
enum Command : uint8_t {
  kAlert = 0x01, kConnect = 0x02, kConnectActive = 0x03, kDisconnect = 0x04,
  kListen = 0x05, kInfo = 0x08, kSelectBProtocol = 0x41, kFacility = 0x80,
  kConnectB3 = 0x82, kConnectB3Active = 0x83, kDisconnectB3 = 0x84,
  kDataB3 = 0x86, kResetB3 = 0x87, kConnectB3T90Active = 0x88,
  kManufacturer = 0xFF,
};
enum Subcommand : uint8_t { kReq = 0x80, kConf = 0x81, kInd = 0x82, kResp = 0x83 };

// One parameter of a message: a number (byte, word, dword, qword) or the
// bytes of a struct (or of the free-form tail of a MANUFACTURER message).
struct Param {
  enum Kind : char { Byte = 'B', Word = 'W', Dword = 'D', Qword = 'Q', Struct = 'S', Tail = 'R' };
  Kind kind = Dword;
  uint64_t value = 0;
  std::vector<uint8_t> bytes;
  // The struct came in the 0xFF + 16-bit length form; kept so that a decoded
  // message encodes to the same bytes.
  bool longForm = false;
  // A struct whose content has a known layout: its decoded parameters.
  // `bytes` stays the content as it came (or as built), so encoding never
  // depends on them.
  bool shaped = false;
  std::vector<Param> fields;
};

struct Message {
  uint16_t appl = 0;
  uint8_t command = 0;
  uint8_t subcommand = 0;
  uint16_t number = 0;
  std::vector<Param> params;
  // DATA_B3 payload that travels after the message on the wire.
  std::vector<uint8_t> payload;

  uint32_t Dword(size_t i) const;
  uint16_t Word(size_t i) const;
  const std::vector<uint8_t>& Bytes(size_t i) const;
  std::string Name() const;
};

// "CONNECT_IND" etc.; "0xCC_0xSS" for a pair the table lacks.
std::string CommandName(uint8_t command, uint8_t subcommand);

// Builds a message with the parameters of its table row, all zero or empty;
// false (and `out` untouched) for a pair the table lacks.
bool MakeMessage(uint8_t command, uint8_t subcommand, Message* out);

// Decodes one CAPI message (its 16-bit length field included) of exactly
// `size` bytes, followed by nothing. `error` says what is wrong when false.
bool Decode(const uint8_t* data, size_t size, Message* out, std::string* error);

// Encodes a message; the length field is computed. DATA_B3 payload is not
// part of the result.
std::vector<uint8_t> Encode(const Message& m);

// Puts the parameter bytes of a struct: short form up to 254 bytes, the
// 0xFF + 16-bit form above (or when asked).
void PutStruct(std::vector<uint8_t>& out, const std::vector<uint8_t>& s, bool longForm = false);

// Decodes bytes by a layout: the letters B W D Q (numbers), S (struct, its
// content not looked into), R (the rest, possibly nothing), "(...)" a struct
// whose content follows the inner layout, "*X" X repeated to the end, and
// "?" after which the rest may be absent. Every length is checked; the
// parameters must use the bytes exactly. `error` says what is wrong.
bool DecodeLayout(const char* layout, const uint8_t* data, size_t size, std::vector<Param>* out,
                  std::string* error);
// The bytes of parameters (structs from their `bytes`).
std::vector<uint8_t> EncodeParams(const std::vector<Param>& params);
// A struct parameter built from fields: shaped, its bytes encoded from them.
Param StructOf(std::vector<Param> fields);

// Contents of structs that have a layout of their own.
enum class Shape : uint8_t {
  BProtocol,       // key unused; configurations by their protocol
  B1Config,        // key: B1 protocol
  B2Config,        // key: B2 protocol
  B3Config,        // key: B3 protocol
  Ncpi,            // key: B3 protocol (fax: 4 and 5)
  Facility,        // key: selector << 8 | subcommand; the function picks the row
  InfoElement,     // key: info number
  PartyNumber,     // called: key 0; calling, connected: key 1
  BearerCapability,
  LowLayer,
  HighLayer,
};

// The name of a shape for messages ("B protocol", ...).
const char* ShapeName(Shape shape);
// Decodes the content of a struct of that shape into `out`. An empty
// content is always well formed (CAPI's "default"); a content whose key has
// no layout (an unknown protocol, a facility function not described) is
// kept as one raw R parameter. False and `error` for an ill-formed one.
bool DecodeShaped(Shape shape, uint32_t key, const std::vector<uint8_t>& bytes, std::vector<Param>* out,
                  std::string* error);
// Looks into the structs of a decoded message that have a shape and fills
// their fields; `b3Protocol` tells the NCPI's layout (0 for none known).
// False and `error` ("CONNECT_REQ: B protocol: B3 configuration: ...") for
// the first ill-formed one; the flat message stays as it was decoded.
bool DecodeNested(Message* m, uint16_t b3Protocol, std::string* error);

// Cuts frames of the remote-CAPI stream: a 2-byte big-endian length that
// counts itself, then the body. Feed any pieces; Next hands out whole bodies.
class FrameReader {
 public:
  void Feed(const uint8_t* data, size_t size);
  // true and the body when a whole frame is there; a length below 2 is a
  // broken stream (Broken() stays true).
  bool Next(std::vector<uint8_t>* body);
  bool Broken() const { return broken_; }

 private:
  std::vector<uint8_t> buf_;
  bool broken_ = false;
};

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body);

}  // namespace capisim
