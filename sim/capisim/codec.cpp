#include "sim/capisim/codec.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace capisim {
namespace {

// One row per command and subcommand, in the letters of DecodeLayout
// (codec.h). DATA_B3's 64-bit data pointer may be absent (the 22-byte form).
struct Row {
  uint8_t command;
  uint8_t subcommand;
  const char* name;
  const char* layout;
};

constexpr Row kTable[] = {
    {kAlert, kReq, "ALERT_REQ", "DS"},
    {kAlert, kConf, "ALERT_CONF", "DW"},
    // controller, CIP, called, calling, called sub, calling sub, B protocol,
    // BC, LLC, HLC, additional info
    {kConnect, kReq, "CONNECT_REQ", "DWSSSSSSSSS"},
    {kConnect, kConf, "CONNECT_CONF", "DW"},
    // PLCI, CIP, called, calling, called sub, calling sub, BC, LLC, HLC,
    // additional info, second calling party number
    {kConnect, kInd, "CONNECT_IND", "DWSSSSSSSSS"},
    // PLCI, reject, B protocol, connected number, connected sub, LLC,
    // additional info
    {kConnect, kResp, "CONNECT_RESP", "DWSSSSS"},
    {kConnectActive, kInd, "CONNECT_ACTIVE_IND", "DSSS"},
    {kConnectActive, kResp, "CONNECT_ACTIVE_RESP", "D"},
    {kDisconnect, kReq, "DISCONNECT_REQ", "DS"},
    {kDisconnect, kConf, "DISCONNECT_CONF", "DW"},
    {kDisconnect, kInd, "DISCONNECT_IND", "DW"},
    {kDisconnect, kResp, "DISCONNECT_RESP", "D"},
    // controller, info mask, CIP mask, CIP mask 2, calling, calling sub
    {kListen, kReq, "LISTEN_REQ", "DDDDSS"},
    {kListen, kConf, "LISTEN_CONF", "DW"},
    {kInfo, kReq, "INFO_REQ", "DSS"},
    {kInfo, kConf, "INFO_CONF", "DW"},
    {kInfo, kInd, "INFO_IND", "DWS"},
    {kInfo, kResp, "INFO_RESP", "D"},
    {kSelectBProtocol, kReq, "SELECT_B_PROTOCOL_REQ", "DS"},
    {kSelectBProtocol, kConf, "SELECT_B_PROTOCOL_CONF", "DW"},
    {kFacility, kReq, "FACILITY_REQ", "DWS"},
    {kFacility, kConf, "FACILITY_CONF", "DWWS"},
    {kFacility, kInd, "FACILITY_IND", "DWS"},
    {kFacility, kResp, "FACILITY_RESP", "DWS"},
    {kConnectB3, kReq, "CONNECT_B3_REQ", "DS"},
    {kConnectB3, kConf, "CONNECT_B3_CONF", "DW"},
    {kConnectB3, kInd, "CONNECT_B3_IND", "DS"},
    {kConnectB3, kResp, "CONNECT_B3_RESP", "DWS"},
    {kConnectB3Active, kInd, "CONNECT_B3_ACTIVE_IND", "DS"},
    {kConnectB3Active, kResp, "CONNECT_B3_ACTIVE_RESP", "D"},
    {kDisconnectB3, kReq, "DISCONNECT_B3_REQ", "DS"},
    {kDisconnectB3, kConf, "DISCONNECT_B3_CONF", "DW"},
    {kDisconnectB3, kInd, "DISCONNECT_B3_IND", "DWS"},
    {kDisconnectB3, kResp, "DISCONNECT_B3_RESP", "D"},
    // NCCI, data pointer, data length, data handle, flags, 64-bit pointer
    {kDataB3, kReq, "DATA_B3_REQ", "DDWWW?Q"},
    {kDataB3, kConf, "DATA_B3_CONF", "DWW"},
    {kDataB3, kInd, "DATA_B3_IND", "DDWWW?Q"},
    {kDataB3, kResp, "DATA_B3_RESP", "DW"},
    {kResetB3, kReq, "RESET_B3_REQ", "DS"},
    {kResetB3, kConf, "RESET_B3_CONF", "DW"},
    {kResetB3, kInd, "RESET_B3_IND", "DS"},
    {kResetB3, kResp, "RESET_B3_RESP", "D"},
    {kConnectB3T90Active, kInd, "CONNECT_B3_T90_ACTIVE_IND", "DS"},
    {kConnectB3T90Active, kResp, "CONNECT_B3_T90_ACTIVE_RESP", "D"},
    // controller, manufacturer id, manufacturer-specific rest
    {kManufacturer, kReq, "MANUFACTURER_REQ", "DDR"},
    {kManufacturer, kConf, "MANUFACTURER_CONF", "DDR"},
    {kManufacturer, kInd, "MANUFACTURER_IND", "DDR"},
    {kManufacturer, kResp, "MANUFACTURER_RESP", "DDR"},
};

constexpr size_t kHeaderSize = 8;

const Row* FindRow(uint8_t command, uint8_t subcommand) {
  for (const Row& r : kTable)
    if (r.command == command && r.subcommand == subcommand) return &r;
  return nullptr;
}

size_t NumberSize(char kind) {
  switch (kind) {
    case 'B': return 1;
    case 'W': return 2;
    case 'D': return 4;
    default: return 8;
  }
}

uint64_t GetLe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void PutLe(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

Param::Kind KindOf(char c) {
  switch (c) {
    case 'B': return Param::Byte;
    case 'W': return Param::Word;
    case 'D': return Param::Dword;
    case 'S': return Param::Struct;
    case 'R': return Param::Tail;
    default: return Param::Qword;
  }
}

// Index of the ')' that closes the '(' at `open` (the layouts are ours:
// a missing one ends the group at the end of the layout).
size_t GroupEnd(std::string_view l, size_t open) {
  int depth = 0;
  for (size_t i = open; i < l.size(); ++i) {
    if (l[i] == '(') ++depth;
    if (l[i] == ')' && --depth == 0) return i;
  }
  return l.size() - 1;
}

bool DecodeSeq(std::string_view layout, const uint8_t* d, size_t size, std::vector<Param>* out, const char* what,
               std::string& why);

// One element of a layout (a letter or a group) at d[pos], moving pos.
bool DecodeElement(std::string_view elem, const uint8_t* d, size_t size, size_t& pos, Param& p, const char* what,
                   std::string& why) {
  const size_t left = size - pos;
  const char c = elem[0];
  if (c == 'S' || c == '(') {
    p.kind = Param::Struct;
    if (left < 1) return why = "struct past the end", false;
    size_t len = d[pos];
    size_t head = 1;
    if (len == 0xFF) {
      if (left < 3) return why = "long struct length past the end", false;
      len = GetLe(d + pos + 1, 2);
      head = 3;
      p.longForm = true;
    }
    if (left - head < len) return why = "struct past the end", false;
    p.bytes.assign(d + pos + head, d + pos + head + len);
    pos += head + len;
    if (c == 'S') return true;
    p.shaped = true;
    return DecodeSeq(elem.substr(1, elem.size() - 2), p.bytes.data(), p.bytes.size(), &p.fields, "content", why);
  }
  if (c == 'R') {
    p.kind = Param::Tail;
    p.bytes.assign(d + pos, d + size);
    pos = size;
    return true;
  }
  p.kind = KindOf(c);
  const size_t n = NumberSize(c);
  if (left < n) return why = std::string(what) + " shorter than its parameters", false;
  p.value = GetLe(d + pos, n);
  pos += n;
  return true;
}

bool DecodeSeq(std::string_view layout, const uint8_t* d, size_t size, std::vector<Param>* out, const char* what,
               std::string& why) {
  size_t pos = 0;
  bool optional = false;
  for (size_t i = 0; i < layout.size();) {
    if (layout[i] == '?') {
      optional = true;
      ++i;
      continue;
    }
    if (optional && pos == size) break;
    const bool repeat = layout[i] == '*';
    if (repeat) ++i;
    const size_t len = layout[i] == '(' ? GroupEnd(layout, i) - i + 1 : 1;
    const std::string_view elem = layout.substr(i, len);
    i += len;
    do {
      if (repeat && pos == size) break;
      Param p;
      if (!DecodeElement(elem, d, size, pos, p, what, why)) return false;
      out->push_back(std::move(p));
    } while (repeat);
  }
  if (pos != size) return why = std::string(what) + " longer than its parameters", false;
  return true;
}

constexpr uint16_t kAnyFunction = 0xFFFF;
constexpr uint32_t Fac(uint16_t selector, uint8_t subcommand) { return uint32_t(selector) << 8 | subcommand; }

// The layouts of struct contents, from the CAPI 2.0 parameter descriptions.
// Facility rows of selectors 3 and 5 are picked by the function word that
// starts the content; a function without a row of its own still has its
// struct checked.
struct ShapeRow {
  Shape shape;
  uint32_t key;
  uint16_t function;
  const char* layout;
};

constexpr ShapeRow kShapes[] = {
    // B1, B2, B3 protocol, their configurations, global configuration.
    {Shape::BProtocol, 0, kAnyFunction, "WWWSSS?S"},
    {Shape::B1Config, 0, kAnyFunction, ""},      // 64 kbit/s with HDLC framing
    {Shape::B1Config, 1, kAnyFunction, ""},      // 64 kbit/s transparent
    {Shape::B1Config, 2, kAnyFunction, "WWWW"},  // V.110 async: rate, bits, parity, stop bits
    {Shape::B1Config, 3, kAnyFunction, "WWWW"},  // V.110 sync
    {Shape::B1Config, 4, kAnyFunction, "WWWW"},  // T.30 fax: rate, transmit level, 2 reserved
    {Shape::B2Config, 0, kAnyFunction, "BBBBS"},  // X.75: address A, B, modulo, window, XID
    {Shape::B2Config, 1, kAnyFunction, ""},       // transparent
    {Shape::B2Config, 4, kAnyFunction, ""},       // T.30 fax
    {Shape::B3Config, 0, kAnyFunction, ""},       // transparent
    // Fax: resolution, format, station id, head line.
    {Shape::B3Config, 4, kAnyFunction, "WWSS"},
    {Shape::B3Config, 5, kAnyFunction, "WWSS"},
    // Fax NCPI: rate, options (resolution), format, pages, remote station id;
    // the extended protocol may add non-standard facilities.
    {Shape::Ncpi, 4, kAnyFunction, "WWWWS"},
    {Shape::Ncpi, 5, kAnyFunction, "WWWWS?S"},
    // Selector 1, DTMF: function, tone and gap duration, digits,
    // characteristics; the confirmation's DTMF information; the digits.
    {Shape::Facility, Fac(1, kReq), kAnyFunction, "WWWS?S"},
    {Shape::Facility, Fac(1, kConf), kAnyFunction, "W"},
    {Shape::Facility, Fac(1, kInd), kAnyFunction, "R"},
    {Shape::Facility, Fac(1, kResp), kAnyFunction, ""},
    // Selector 3, supplementary services: function, then its own struct.
    {Shape::Facility, Fac(3, kReq), 0x0000, "W()"},         // Get Supported Services
    {Shape::Facility, Fac(3, kReq), 0x0001, "W(D)"},        // Listen: notification mask
    {Shape::Facility, Fac(3, kReq), 0x0002, "W()"},         // Hold
    {Shape::Facility, Fac(3, kReq), 0x0003, "W()"},         // Retrieve
    {Shape::Facility, Fac(3, kReq), 0x0006, "W(D)"},        // ECT: PLCI
    {Shape::Facility, Fac(3, kReq), 0x0007, "W(D)"},        // 3PTY Begin: PLCI
    {Shape::Facility, Fac(3, kReq), 0x0008, "W(D)"},        // 3PTY End: PLCI
    // Call deflection: presentation allowed, party number (type of party
    // number, type/plan, presentation, digits), subaddress.
    {Shape::Facility, Fac(3, kReq), 0x000D, "W(W(BBBR)S)"},
    {Shape::Facility, Fac(3, kReq), kAnyFunction, "WS"},
    {Shape::Facility, Fac(3, kConf), 0x0000, "W(WD)"},      // info, services mask
    {Shape::Facility, Fac(3, kConf), kAnyFunction, "W(W)"},  // supplementary service info
    {Shape::Facility, Fac(3, kInd), 0x0002, "W(W)"},
    {Shape::Facility, Fac(3, kInd), 0x0003, "W(W)"},
    {Shape::Facility, Fac(3, kInd), 0x0006, "W(W)"},
    {Shape::Facility, Fac(3, kInd), 0x0007, "W(W)"},
    {Shape::Facility, Fac(3, kInd), 0x0008, "W(W)"},
    // CF deactivated: forwarding type, basic service, served user number.
    {Shape::Facility, Fac(3, kInd), 0x8007, "W(WWS)"},
    {Shape::Facility, Fac(3, kInd), kAnyFunction, "WS"},
    {Shape::Facility, Fac(3, kResp), kAnyFunction, "W()"},
    // Selector 5, line interconnect: supported services; connect (data
    // path, participants, each {PLCI, data path}); disconnect (participants
    // {PLCI}); confirmations with an info and the participants' infos.
    {Shape::Facility, Fac(5, kReq), 0x0000, "W()"},
    {Shape::Facility, Fac(5, kReq), 0x0001, "W(D(*(DD)))"},
    {Shape::Facility, Fac(5, kReq), 0x0002, "W(*(D))"},
    {Shape::Facility, Fac(5, kReq), kAnyFunction, "WS"},
    // info, services mask, interconnects and participants (controller and
    // PLCI limits)
    {Shape::Facility, Fac(5, kConf), 0x0000, "W(WDDDDD)"},
    {Shape::Facility, Fac(5, kConf), 0x0001, "W(W(*(DW)))"},
    {Shape::Facility, Fac(5, kConf), 0x0002, "W(W(*(DW)))"},
    {Shape::Facility, Fac(5, kConf), kAnyFunction, "WS"},
    {Shape::Facility, Fac(5, kInd), 0x0001, "W(D)"},   // connect active: PLCI
    {Shape::Facility, Fac(5, kInd), 0x0002, "W(DW)"},  // disconnect: PLCI, reason
    {Shape::Facility, Fac(5, kInd), kAnyFunction, "WS"},
    {Shape::Facility, Fac(5, kResp), kAnyFunction, "W?S"},
    // INFO_IND elements (Q.931 contents after the element's length).
    {Shape::InfoElement, 0x0008, kAnyFunction, "BB?R"},     // cause: location, value, diagnostics
    {Shape::InfoElement, 0x0018, kAnyFunction, "B?R"},      // channel identification
    {Shape::InfoElement, 0x001E, kAnyFunction, "BB"},       // progress: location, description
    {Shape::InfoElement, 0x0029, kAnyFunction, "BBBBB?B"},  // date/time: y m d h m [s]
    {Shape::InfoElement, 0x006C, kAnyFunction, "B?R"},      // calling party number
    {Shape::InfoElement, 0x0070, kAnyFunction, "BR"},       // called party number: type/plan, digits
    // redirecting number: type/plan, presentation/screening, reason, digits
    {Shape::InfoElement, 0x0074, kAnyFunction, "BBBR"},
    {Shape::InfoElement, 0x00A1, kAnyFunction, ""},    // sending complete
    {Shape::InfoElement, 0x4000, kAnyFunction, "D"},   // charge units
    {Shape::InfoElement, 0x8001, kAnyFunction, ""},    // message types carry nothing
    {Shape::InfoElement, 0x8002, kAnyFunction, ""},
    {Shape::InfoElement, 0x8003, kAnyFunction, ""},
    {Shape::InfoElement, 0x8005, kAnyFunction, ""},
    {Shape::InfoElement, 0x8007, kAnyFunction, ""},
    {Shape::InfoElement, 0x800D, kAnyFunction, ""},
    {Shape::InfoElement, 0x800F, kAnyFunction, ""},
    {Shape::InfoElement, 0x8045, kAnyFunction, ""},
    // Called: type/plan, digits; calling and connected: type/plan,
    // presentation/screening, digits.
    {Shape::PartyNumber, 0, kAnyFunction, "BR"},
    {Shape::PartyNumber, 1, kAnyFunction, "BBR"},
    // Q.931 contents: coding and capability, mode and rate, then the
    // optional octets (user layer 1 protocol, ...).
    {Shape::BearerCapability, 0, kAnyFunction, "BB?R"},
    {Shape::LowLayer, 0, kAnyFunction, "BB?R"},
    {Shape::HighLayer, 0, kAnyFunction, "BB?R"},
};

const ShapeRow* FindShape(Shape shape, uint32_t key, uint16_t function) {
  const ShapeRow* any = nullptr;
  for (const ShapeRow& r : kShapes) {
    if (r.shape != shape || r.key != key) continue;
    if (r.function == function) return &r;
    if (r.function == kAnyFunction) any = &r;
  }
  return any;
}

// Where the structs with a shape sit in the messages. Key: a fixed value,
// or taken from the message (below).
enum KeyFrom : int { kFixed, kB3Protocol, kSelector, kInfoNumber };
struct NestedRow {
  uint8_t command;
  uint8_t subcommand;
  uint8_t index;
  Shape shape;
  KeyFrom from;
  uint32_t key;
};

constexpr NestedRow kNested[] = {
    {kConnect, kReq, 2, Shape::PartyNumber, kFixed, 0},
    {kConnect, kReq, 3, Shape::PartyNumber, kFixed, 1},
    {kConnect, kReq, 6, Shape::BProtocol, kFixed, 0},
    {kConnect, kReq, 7, Shape::BearerCapability, kFixed, 0},
    {kConnect, kReq, 8, Shape::LowLayer, kFixed, 0},
    {kConnect, kReq, 9, Shape::HighLayer, kFixed, 0},
    {kConnect, kInd, 2, Shape::PartyNumber, kFixed, 0},
    {kConnect, kInd, 3, Shape::PartyNumber, kFixed, 1},
    {kConnect, kInd, 6, Shape::BearerCapability, kFixed, 0},
    {kConnect, kInd, 7, Shape::LowLayer, kFixed, 0},
    {kConnect, kInd, 8, Shape::HighLayer, kFixed, 0},
    {kConnect, kInd, 10, Shape::PartyNumber, kFixed, 1},
    {kConnect, kResp, 2, Shape::BProtocol, kFixed, 0},
    {kConnect, kResp, 3, Shape::PartyNumber, kFixed, 1},
    {kConnect, kResp, 5, Shape::LowLayer, kFixed, 0},
    {kConnectActive, kInd, 1, Shape::PartyNumber, kFixed, 1},
    {kConnectActive, kInd, 3, Shape::LowLayer, kFixed, 0},
    {kInfo, kReq, 1, Shape::PartyNumber, kFixed, 0},
    {kInfo, kInd, 2, Shape::InfoElement, kInfoNumber, 0},
    {kSelectBProtocol, kReq, 1, Shape::BProtocol, kFixed, 0},
    {kFacility, kReq, 2, Shape::Facility, kSelector, 0},
    {kFacility, kConf, 3, Shape::Facility, kSelector, 0},
    {kFacility, kInd, 2, Shape::Facility, kSelector, 0},
    {kFacility, kResp, 2, Shape::Facility, kSelector, 0},
    {kConnectB3, kReq, 1, Shape::Ncpi, kB3Protocol, 0},
    {kConnectB3, kInd, 1, Shape::Ncpi, kB3Protocol, 0},
    {kConnectB3, kResp, 2, Shape::Ncpi, kB3Protocol, 0},
    {kConnectB3Active, kInd, 1, Shape::Ncpi, kB3Protocol, 0},
    {kDisconnectB3, kReq, 1, Shape::Ncpi, kB3Protocol, 0},
    {kDisconnectB3, kInd, 2, Shape::Ncpi, kB3Protocol, 0},
};

}  // namespace

bool DecodeLayout(const char* layout, const uint8_t* data, size_t size, std::vector<Param>* out,
                  std::string* error) {
  std::vector<Param> params;
  std::string why;
  if (!DecodeSeq(layout, data, size, &params, "content", why)) {
    if (error) *error = why;
    return false;
  }
  *out = std::move(params);
  return true;
}

std::vector<uint8_t> EncodeParams(const std::vector<Param>& params) {
  std::vector<uint8_t> out;
  for (const Param& p : params) {
    switch (p.kind) {
      case Param::Struct: PutStruct(out, p.bytes, p.longForm); break;
      case Param::Tail: out.insert(out.end(), p.bytes.begin(), p.bytes.end()); break;
      default: PutLe(out, p.value, NumberSize(char(p.kind))); break;
    }
  }
  return out;
}

Param StructOf(std::vector<Param> fields) {
  Param p;
  p.kind = Param::Struct;
  p.bytes = EncodeParams(fields);
  p.shaped = true;
  p.fields = std::move(fields);
  return p;
}

const char* ShapeName(Shape shape) {
  switch (shape) {
    case Shape::BProtocol: return "B protocol";
    case Shape::B1Config: return "B1 configuration";
    case Shape::B2Config: return "B2 configuration";
    case Shape::B3Config: return "B3 configuration";
    case Shape::Ncpi: return "NCPI";
    case Shape::Facility: return "facility parameter";
    case Shape::InfoElement: return "info element";
    case Shape::PartyNumber: return "party number";
    case Shape::BearerCapability: return "BC";
    case Shape::LowLayer: return "LLC";
    case Shape::HighLayer: return "HLC";
  }
  return "struct";
}

bool DecodeShaped(Shape shape, uint32_t key, const std::vector<uint8_t>& bytes, std::vector<Param>* out,
                  std::string* error) {
  std::vector<Param> fields;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!bytes.empty()) {
    // Selector 1 has no function word in its confirmation and indication.
    const bool byFunction = shape == Shape::Facility && (key >> 8) != 1;
    const uint16_t function = byFunction && bytes.size() >= 2 ? uint16_t(bytes[0] | bytes[1] << 8) : kAnyFunction;
    const ShapeRow* row = FindShape(shape, key, function);
    std::string why;
    if (!row) {
      Param raw;
      raw.kind = Param::Tail;
      raw.bytes = bytes;
      fields.push_back(std::move(raw));
    } else if (!DecodeSeq(row->layout, bytes.data(), bytes.size(), &fields, "content", why)) {
      return fail(why);
    }
    if (shape == Shape::BProtocol) {
      constexpr Shape kConfigs[] = {Shape::B1Config, Shape::B2Config, Shape::B3Config};
      for (size_t i = 0; i < 3; ++i) {
        Param& c = fields[3 + i];
        if (!DecodeShaped(kConfigs[i], uint32_t(fields[i].value), c.bytes, &c.fields, &why))
          return fail(std::string(ShapeName(kConfigs[i])) + ": " + why);
        c.shaped = true;
      }
    }
  }
  *out = std::move(fields);
  return true;
}

bool DecodeNested(Message* m, uint16_t b3Protocol, std::string* error) {
  for (const NestedRow& r : kNested) {
    if (r.command != m->command || r.subcommand != m->subcommand || r.index >= m->params.size()) continue;
    Param& p = m->params[r.index];
    uint32_t key = r.key;
    if (r.from == kB3Protocol) key = b3Protocol;
    // FACILITY_CONF has its info before the selector.
    if (r.from == kSelector) key = Fac(m->Word(m->subcommand == kConf ? 2 : 1), m->subcommand);
    if (r.from == kInfoNumber) key = m->Word(1);
    std::string why;
    if (!DecodeShaped(r.shape, key, p.bytes, &p.fields, &why)) {
      if (error) *error = m->Name() + ": " + ShapeName(r.shape) + ": " + why;
      return false;
    }
    p.shaped = true;
  }
  return true;
}

uint32_t Message::Dword(size_t i) const { return i < params.size() ? uint32_t(params[i].value) : 0; }
uint16_t Message::Word(size_t i) const { return i < params.size() ? uint16_t(params[i].value) : 0; }
const std::vector<uint8_t>& Message::Bytes(size_t i) const {
  static const std::vector<uint8_t> kNone;
  return i < params.size() ? params[i].bytes : kNone;
}
std::string Message::Name() const { return CommandName(command, subcommand); }

std::string CommandName(uint8_t command, uint8_t subcommand) {
  if (const Row* r = FindRow(command, subcommand)) return r->name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X_0x%02X", command, subcommand);
  return buf;
}

bool MakeMessage(uint8_t command, uint8_t subcommand, Message* out) {
  const Row* r = FindRow(command, subcommand);
  if (!r) return false;
  Message m;
  m.command = command;
  m.subcommand = subcommand;
  // What may be absent (the optional pointer) is added by who needs it.
  for (const char* c = r->layout; *c && *c != '?'; ++c) {
    Param p;
    p.kind = KindOf(*c);
    m.params.push_back(p);
  }
  *out = std::move(m);
  return true;
}

bool Decode(const uint8_t* data, size_t size, Message* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (size < kHeaderSize) return fail("message shorter than its header");
  const size_t declared = GetLe(data, 2);
  if (declared != size)
    return fail("length field " + std::to_string(declared) + " but " + std::to_string(size) + " bytes");
  Message m;
  m.appl = uint16_t(GetLe(data + 2, 2));
  m.command = data[4];
  m.subcommand = data[5];
  m.number = uint16_t(GetLe(data + 6, 2));
  const Row* r = FindRow(m.command, m.subcommand);
  if (!r) return fail("unknown command " + CommandName(m.command, m.subcommand));
  std::string why;
  if (!DecodeSeq(r->layout, data + kHeaderSize, size - kHeaderSize, &m.params, "message", why))
    return fail(std::string(r->name) + ": " + why);
  *out = std::move(m);
  return true;
}

void PutStruct(std::vector<uint8_t>& out, const std::vector<uint8_t>& s, bool longForm) {
  if (longForm || s.size() >= 0xFF) {
    out.push_back(0xFF);
    PutLe(out, s.size(), 2);
  } else {
    out.push_back(uint8_t(s.size()));
  }
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> out(2, 0);
  PutLe(out, m.appl, 2);
  out.push_back(m.command);
  out.push_back(m.subcommand);
  PutLe(out, m.number, 2);
  const std::vector<uint8_t> params = EncodeParams(m.params);
  out.insert(out.end(), params.begin(), params.end());
  out[0] = uint8_t(out.size());
  out[1] = uint8_t(out.size() >> 8);
  return out;
}

void FrameReader::Feed(const uint8_t* data, size_t size) { buf_.insert(buf_.end(), data, data + size); }

bool FrameReader::Next(std::vector<uint8_t>* body) {
  if (broken_ || buf_.size() < 2) return false;
  const size_t len = (size_t(buf_[0]) << 8) | buf_[1];
  if (len < 2) {
    broken_ = true;
    return false;
  }
  if (buf_.size() < len) return false;
  body->assign(buf_.begin() + 2, buf_.begin() + len);
  buf_.erase(buf_.begin(), buf_.begin() + len);
  return true;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  const size_t len = body.size() + 2;
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace capisim
