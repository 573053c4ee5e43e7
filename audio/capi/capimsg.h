// capimsg.h - CAPI 2.0 messages: building, sending, reading.
//
// A message is a header (16-bit length, application id, command,
// subcommand, 16-bit number) and little-endian parameters; a struct is a
// length byte and its bytes (read also in the 0xFF + 16-bit form, written
// with one-byte lengths only). Buffers grow with their parameters, and the
// send buffer keeps the room the Linux library needs behind the message (2
// bytes it reads past the end, and a DATA_B3_REQ's payload).
//
// Requests take the next message number of a counter that runs from 1024
// to 0xFFFF and starts again at 1024; a CONNECT_REQ takes its channel
// instead, so CONNECT_CONF finds its record. A response carries the number
// of its indication.
//
// Every send goes through CapiPutMessage under the put lock; the builders
// log their message, and on failure an error line with their own name, and
// return the put result (0 or a CAPI info value) or a negative result code
// of a guard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t {
  CAPI_CMD_ALERT = 0x01, CAPI_CMD_CONNECT = 0x02, CAPI_CMD_CONNECT_ACTIVE = 0x03, CAPI_CMD_DISCONNECT = 0x04,
  CAPI_CMD_LISTEN = 0x05, CAPI_CMD_INFO = 0x08, CAPI_CMD_SELECT_B_PROTOCOL = 0x41, CAPI_CMD_FACILITY = 0x80,
  CAPI_CMD_CONNECT_B3 = 0x82, CAPI_CMD_CONNECT_B3_ACTIVE = 0x83, CAPI_CMD_DISCONNECT_B3 = 0x84,
  CAPI_CMD_DATA_B3 = 0x86, CAPI_CMD_MANUFACTURER = 0xFF,
};
enum : uint8_t { CAPI_REQ = 0x80, CAPI_CONF = 0x81, CAPI_IND = 0x82, CAPI_RESP = 0x83 };

constexpr uint32_t kCapiExtTeSystems = 0x54452D53;
constexpr uint32_t kCapiExtLancom = 0x4C432D53;
constexpr uint16_t kCapiSelectorSupplementary = 3;
constexpr uint16_t kCapiSelectorInterconnect = 5;

// Adapter-wide values the message layer reads.
struct CapiGlobals {
  std::atomic<unsigned> appl{0};  // 0 while not registered
  uint32_t version[4] = {};
  char manufacturer[64] = {};
  uint32_t extensionId = 0;
  int faxMaxBitrate = 0;
  uint16_t faxCip = 0;
};
CapiGlobals& CapiGetGlobals();

// The extension id of a manufacturer string (0 for none known).
uint32_t CapiExtensionId(const char* manufacturer);

uint16_t CapiNextNumber();
// For tests: the value the counter hands out next.
void CapiSetNextNumber(uint16_t next);

// "CONNECT_REQ" etc.
std::string CapiMessageName(uint8_t command, uint8_t subcommand);

class CapiMsg {
 public:
  CapiMsg(uint8_t command, uint8_t subcommand, uint16_t number);
  CapiMsg& W8(uint8_t v);
  CapiMsg& W16(uint16_t v);
  CapiMsg& W32(uint32_t v);
  CapiMsg& W64(uint64_t v);
  // A struct of up to 254 bytes (longer content is cut).
  CapiMsg& Struct(const uint8_t* bytes, size_t length);
  CapiMsg& Struct(const std::vector<uint8_t>& bytes) { return Struct(bytes.data(), bytes.size()); }
  CapiMsg& Empty() { return W8(0); }
  size_t Size() const { return bytes_.size(); }
  // The finished message for the given application, with `room` bytes
  // behind it.
  std::vector<uint8_t> Finish(unsigned appl, size_t room) const;

 private:
  std::vector<uint8_t> bytes_;
};

// Reads parameters within the message's own length; every read after one
// that did not fit fails too.
class CapiReader {
 public:
  // `message` holds at least `size` bytes; the header's length is used
  // when it is smaller.
  CapiReader(const uint8_t* message, size_t size);
  uint8_t Command() const { return command_; }
  uint8_t Subcommand() const { return subcommand_; }
  uint16_t Number() const { return number_; }
  size_t Length() const { return end_; }
  bool R8(uint8_t* v);
  bool R16(uint16_t* v);
  bool R32(uint32_t* v);
  bool R64(uint64_t* v);
  bool Struct(const uint8_t** bytes, size_t* length);
  bool Skip(size_t n);
  bool Ok() const { return ok_; }

 private:
  const uint8_t* p_;
  size_t end_;
  size_t at_ = 8;
  bool ok_ = true;
  uint8_t command_ = 0, subcommand_ = 0;
  uint16_t number_ = 0;
};

// Sends a finished message: 0 or the CAPI info value (0x1101 while not
// registered). `payload` bytes of room are kept behind the message.
unsigned CapiPutMessage(const CapiMsg& message, size_t payload = 0);

// The B protocol struct's content for an entry of the B-protocol table
// (null: the speech entry) and the own fax station id.
std::vector<uint8_t> CapiEncodeBProtocol(const uint16_t* bProtocol, const char* faxStationId, int faxMaxBitrate);

// Requests.
int MakeAlertReq(int channel);
int MakeDisconnectReq(int channel);
int MakeListenReq(unsigned controller);
int MakeSelectBProtocolReq(int channel, int type);
// FACILITY_REQ to a PLCI, NCCI or controller; selector 0: an empty struct,
// else {function, parameters}.
int MakeFacilityReq(int channel, uint32_t ident, uint16_t selector, uint16_t function, const uint8_t* parameters,
                    size_t length);
int MakeConnectB3Req(int channel);
int MakeDisconnectB3Req(int channel);
int MakeManufacturerReq(unsigned controller);
// One block of at most 2048 bytes in a free send slot of the channel: the
// 30-byte form (32-bit Data 0, Data64 the slot's copy), with the room
// behind the message into which the Linux library copies the payload. The
// slot is the data handle; 0x1103 when 7 blocks wait for their
// confirmation, -5 for a longer block, -6 without B3 connection or when
// the record no longer holds the call of that generation (-1: the one it
// holds on entry).
int MakeDataB3Req(int channel, const uint8_t* data, size_t length, int64_t generation = -1);

// Responses (number: the indication's).
unsigned ReplyConnectInd(uint16_t number, uint32_t plci, uint16_t reject, const uint16_t* bProtocol,
                         const char* faxStationId);
unsigned ReplySimple(uint8_t command, uint16_t number, uint32_t ident);  // ident only
unsigned ReplyFacilityInd(uint16_t number, uint32_t ident, uint16_t selector, uint16_t function);
unsigned ReplyConnectB3Ind(uint16_t number, uint32_t ncci, uint16_t reject);
unsigned ReplyDataB3Ind(uint16_t number, uint32_t ncci, uint16_t handle);
unsigned ReplyManufacturerInd(uint16_t number, uint32_t controller, uint32_t manufacturerId);
