#include "sim/capisim/codec.h"

#include <cstdio>
#include <cstring>

namespace capisim {
namespace {

// One row per command and subcommand. Layout letters: B byte, W word,
// D dword, Q qword, S struct, R the free-form rest of the message, q a
// qword that may be absent (the 64-bit data pointer of DATA_B3).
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
    {kDataB3, kReq, "DATA_B3_REQ", "DDWWWq"},
    {kDataB3, kConf, "DATA_B3_CONF", "DWW"},
    {kDataB3, kInd, "DATA_B3_IND", "DDWWWq"},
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

}  // namespace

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
  for (const char* c = r->layout; *c; ++c) {
    if (*c == 'q') continue;  // the optional pointer is added by who needs it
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
  size_t pos = kHeaderSize;
  for (const char* c = r->layout; *c; ++c) {
    const size_t left = size - pos;
    Param p;
    p.kind = KindOf(*c);
    if (*c == 'q') {
      if (left == 0) break;
    }
    if (*c == 'S') {
      if (left < 1) return fail(std::string(r->name) + ": struct past the end");
      size_t len = data[pos];
      size_t head = 1;
      if (len == 0xFF) {
        if (left < 3) return fail(std::string(r->name) + ": long struct length past the end");
        len = GetLe(data + pos + 1, 2);
        head = 3;
        p.longForm = true;
      }
      if (left - head < len) return fail(std::string(r->name) + ": struct past the end");
      p.bytes.assign(data + pos + head, data + pos + head + len);
      pos += head + len;
    } else if (*c == 'R') {
      p.bytes.assign(data + pos, data + size);
      pos = size;
    } else {
      const size_t n = NumberSize(char(p.kind));
      if (left < n) return fail(std::string(r->name) + ": message shorter than its parameters");
      p.value = GetLe(data + pos, n);
      pos += n;
    }
    m.params.push_back(std::move(p));
  }
  if (pos != size) return fail(std::string(r->name) + ": message longer than its parameters");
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
  for (const Param& p : m.params) {
    switch (p.kind) {
      case Param::Struct: PutStruct(out, p.bytes, p.longForm); break;
      case Param::Tail: out.insert(out.end(), p.bytes.begin(), p.bytes.end()); break;
      default: PutLe(out, p.value, NumberSize(char(p.kind))); break;
    }
  }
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
