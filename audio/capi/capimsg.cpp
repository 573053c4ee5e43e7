/*
 * Builds CAPI messages byte by byte, sends them, and takes received ones apart. A Make function
 * checks the call's record, fills a CapiMsg and passes it through Send to CapiPutMessage, which
 * stamps length and application id just before the put; the Reply functions take the same path
 * without a record. No builder waits for an answer: a return of 0 means that the put was accepted,
 * or that there was nothing to send. Shared state is the globals, the number counter and the put
 * lock, plus the connection records, whose send slots are claimed under the record's own play
 * lock.
 */
#include "audio/capi/capimsg.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/capi/capiconn.h"
#include "audio/capi/capilib.h"
#include "audio/capi/capilog.h"
#include "common/csection.h"

namespace {

// Only appl is atomic. The other fields are plain and are read here without a lock, so they must
// be settled before threads start building messages.
CapiGlobals g_globals;
std::atomic<uint32_t> g_counter{1024};

// The lock is initialised on first use, and only once even if two threads send their first message
// together, so no caller needs a setup step.
CriticalSection& PutLock() {
  static CriticalSection lock;
  static std::once_flag once;
  std::call_once(once, [] { CriticalSectionInit(&lock); });
  return lock;
}

// Answers null for a negative or too large channel and while there is no table. The pointer holds
// no lock on the record, so the call in it can change after the lookup.
CapiConnection* Record(int channel) {
  CapiTables& t = CapiGetTables();
  return t.connections && channel >= 0 && channel < t.connectionCount ? &t.connections[channel] : nullptr;
}

// Sends and logs the failure under the builder's name.
int Send(const char* builder, int channel, const CapiMsg& m, size_t payload = 0) {
  // A put error comes back as a positive value, 0x1101 for example, so callers can tell it from
  // the negative codes of the guards.
  const unsigned r = CapiPutMessage(m, payload);
  if (r) CapiLog(0, channel, "%s: CapiPutMessage: error #%04x", builder, r);
  return int(r);
}

}  // namespace

CapiGlobals& CapiGetGlobals() { return g_globals; }

// Compares the whole string without regard to case; a longer or shortened name gives 0, and with
// an id of 0 MakeManufacturerReq refuses to send. The argument must not be null.
uint32_t CapiExtensionId(const char* manufacturer) {
  if (strcasecmp(manufacturer, "TE-SYSTEMS GmbH") == 0) return kCapiExtTeSystems;
  if (strcasecmp(manufacturer, "LANCOM Systems GmbH") == 0) return kCapiExtLancom;
  return 0;
}

// Hands out the current value and stores its successor: at 0xFFFF the caller gets 0xFFFF and 1024
// is stored. When another thread gets in between, the exchange fails, reloads cur and the
// successor is worked out again, so two threads don't get the same number from one step.
uint16_t CapiNextNumber() {
  uint32_t cur = g_counter.load();
  uint32_t next;
  do {
    next = cur >= 0xFFFF ? 1024 : cur + 1;
  } while (!g_counter.compare_exchange_weak(cur, next));
  return uint16_t(cur);
}

// Values under 1024 are raised to it, which keeps the counter out of the low numbers that serve as
// channels.
void CapiSetNextNumber(uint16_t next) { g_counter = next < 1024 ? 1024 : next; }

std::string CapiMessageName(uint8_t command, uint8_t subcommand) {
  const char* name = nullptr;
  switch (command) {
    case CAPI_CMD_ALERT: name = "ALERT"; break;
    case CAPI_CMD_CONNECT: name = "CONNECT"; break;
    case CAPI_CMD_CONNECT_ACTIVE: name = "CONNECT_ACTIVE"; break;
    case CAPI_CMD_DISCONNECT: name = "DISCONNECT"; break;
    case CAPI_CMD_LISTEN: name = "LISTEN"; break;
    case CAPI_CMD_INFO: name = "INFO"; break;
    case CAPI_CMD_SELECT_B_PROTOCOL: name = "SELECT_B_PROTOCOL"; break;
    case CAPI_CMD_FACILITY: name = "FACILITY"; break;
    case CAPI_CMD_CONNECT_B3: name = "CONNECT_B3"; break;
    case CAPI_CMD_CONNECT_B3_ACTIVE: name = "CONNECT_B3_ACTIVE"; break;
    case CAPI_CMD_DISCONNECT_B3: name = "DISCONNECT_B3"; break;
    case CAPI_CMD_DATA_B3: name = "DATA_B3"; break;
    case CAPI_CMD_MANUFACTURER: name = "MANUFACTURER"; break;
  }
  const char* sub = subcommand == CAPI_REQ ? "REQ" : subcommand == CAPI_CONF ? "CONF"
                    : subcommand == CAPI_IND ? "IND" : subcommand == CAPI_RESP ? "RESP" : nullptr;
  char text[32];
  // An unknown command or subcommand is shown as two hex bytes, so 0x99 with 0x80 gives "99 80".
  if (!name || !sub) {
    snprintf(text, sizeof text, "%02x %02x", command, subcommand);
    return text;
  }
  return std::string(name) + "_" + sub;
}

// ---------------------------------------------------------------- CapiMsg

CapiMsg::CapiMsg(uint8_t command, uint8_t subcommand, uint16_t number) {
  // Bytes 0 to 3, length and application id, stay zero until Finish fills them. The number goes
  // low byte first: 1024 becomes 00 04.
  bytes_ = {0, 0, 0, 0, command, subcommand, uint8_t(number), uint8_t(number >> 8)};
}

CapiMsg& CapiMsg::W8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
// Wider values are split low half first down to single bytes, so the result doesn't depend on the
// host's byte order: 0x1FFF03FF becomes FF 03 FF 1F.
CapiMsg& CapiMsg::W16(uint16_t v) { return W8(uint8_t(v)).W8(uint8_t(v >> 8)); }
CapiMsg& CapiMsg::W32(uint32_t v) { return W16(uint16_t(v)).W16(uint16_t(v >> 16)); }
CapiMsg& CapiMsg::W64(uint64_t v) { return W32(uint32_t(v)).W32(uint32_t(v >> 32)); }

CapiMsg& CapiMsg::Struct(const uint8_t* bytes, size_t length) {
  // A length byte of 255 would be read as the mark of the 16-bit form, so 254 is the most one byte
  // can state. With length 0 the pointer isn't touched and may be null.
  if (length > 254) length = 254;
  W8(uint8_t(length));
  if (length) bytes_.insert(bytes_.end(), bytes, bytes + length);
  return *this;
}

// Works on a copy, so the message itself keeps its blank header. The length is taken before the
// resize: the zero-filled room behind the message isn't counted in it.
std::vector<uint8_t> CapiMsg::Finish(unsigned appl, size_t room) const {
  std::vector<uint8_t> out(bytes_);
  const size_t n = out.size();
  out[0] = uint8_t(n);
  out[1] = uint8_t(n >> 8);
  out[2] = uint8_t(appl);
  out[3] = uint8_t(appl >> 8);
  out.resize(n + room);
  return out;
}

// ---------------------------------------------------------------- CapiReader

CapiReader::CapiReader(const uint8_t* message, size_t size) : p_(message), end_(size) {
  if (size < 8) {
    ok_ = false;
    end_ = 0;
    return;
  }
  // The header can shorten the readable range but not extend it: with 100 bytes delivered, a
  // header length of 30 gives 30 and one of 200 gives 100.
  const size_t own = size_t(message[0] | message[1] << 8);
  if (own < end_) end_ = own;
  // Reading starts at offset 8, so a shorter length would make the subtraction in Skip wrap
  // around; clearing ok_ stops Skip before it gets there.
  if (end_ < 8) {
    ok_ = false;
    return;
  }
  command_ = message[4];
  subcommand_ = message[5];
  number_ = uint16_t(message[6] | message[7] << 8);
}

// While ok_ holds, at_ never passes end_, so the subtraction can't wrap, and a huge n can't
// overflow as at_ + n could. The failing return also assigns ok_, which makes the failure
// permanent.
bool CapiReader::Skip(size_t n) {
  if (!ok_ || end_ - at_ < n) return ok_ = false;
  at_ += n;
  return true;
}

bool CapiReader::R8(uint8_t* v) {
  if (!Skip(1)) return false;
  *v = p_[at_ - 1];
  return true;
}

bool CapiReader::R16(uint16_t* v) {
  if (!Skip(2)) return false;
  *v = uint16_t(p_[at_ - 2] | p_[at_ - 1] << 8);
  return true;
}

bool CapiReader::R32(uint32_t* v) {
  // Both halves go into locals first, so the caller's value stays unchanged when only the low half
  // fits.
  uint16_t lo = 0, hi = 0;
  if (!R16(&lo) || !R16(&hi)) return false;
  *v = lo | uint32_t(hi) << 16;
  return true;
}

bool CapiReader::R64(uint64_t* v) {
  uint32_t lo = 0, hi = 0;
  if (!R32(&lo) || !R32(&hi)) return false;
  *v = lo | uint64_t(hi) << 32;
  return true;
}

// Gives back a pointer into the message, not a copy, so it is valid only as long as the message
// buffer is.
bool CapiReader::Struct(const uint8_t** bytes, size_t* length) {
  uint8_t n8 = 0;
  if (!R8(&n8)) return false;
  size_t n = n8;
  // In the long form a 16-bit length follows the mark: FF 2C 01 announces 300 bytes.
  if (n8 == 0xFF) {
    uint16_t n16 = 0;
    if (!R16(&n16)) return false;
    n = n16;
  }
  const size_t start = at_;
  if (!Skip(n)) return false;
  *bytes = p_ + start;
  *length = n;
  return true;
}

// ---------------------------------------------------------------- sending

unsigned CapiPutMessage(const CapiMsg& message, size_t payload) {
  CSectionEnter(&PutLock(), 30000, "capimsg.cpp", __LINE__);
  // Read once under the lock, so the id in the header and the one given to CapiPut are the same.
  // With 0 the library isn't called and 0x1101 is returned.
  const unsigned appl = g_globals.appl.load();
  unsigned r = 0x1101;
  if (appl) {
    // A 30-byte DATA_B3_REQ with 160 bytes of payload gets a buffer of 192 bytes, while its length
    // field still says 30.
    std::vector<uint8_t> buf = message.Finish(appl, payload + 2);
    r = CapiPut(appl, buf.data());
  }
  CSectionLeave(&PutLock(), "capimsg.cpp", __LINE__);
  return r;
}

// Writes three protocol numbers, then four configuration structs in fixed order: B1, B2, B3,
// global. An unused one still needs its zero byte, or the later ones would shift. The speech entry
// gives ten bytes: 01 00 01 00 00 00 and four zeros.
std::vector<uint8_t> CapiEncodeBProtocol(const uint16_t* bp, const char* faxStationId, int faxMaxBitrate) {
  static const uint16_t speech[3] = {1, 1, 0};
  if (!bp) bp = speech;
  CapiMsg body(0, 0, 0);  // the header is dropped below
  body.W16(bp[0]).W16(bp[1]).W16(bp[2]);
  // The bit rate is written as 16 bits, low byte first, so 14400 becomes 40 38. A rate of 0 leaves
  // the struct empty.
  if (bp[0] == 4 && faxMaxBitrate != 0) {
    const uint8_t b1[8] = {uint8_t(faxMaxBitrate), uint8_t(faxMaxBitrate >> 8), 6, 0, 0, 0, 0, 0};
    body.Struct(b1, sizeof b1);
  } else {
    body.Empty();
  }
  body.Empty();  // B2 configuration
  if (bp[2] == 4 || bp[2] == 5) {
    std::vector<uint8_t> b3 = {1, 0, 0, 0};  // resolution high, format SFF
    uint8_t id[20];
    size_t n = 0;
    // Takes at most 20 characters and turns those outside 0x20 to 0x7F into spaces; a null id
    // gives length 0. The unsigned cast keeps bytes from 0x80 up from comparing as negative.
    for (const char* p = faxStationId; p && *p && n < sizeof id; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      id[n++] = c < 0x20 || c > 0x7F ? ' ' : c;
    }
    b3.push_back(uint8_t(n));
    b3.insert(b3.end(), id, id + n);
    b3.push_back(0);  // head line
    body.Struct(b3);
  } else {
    body.Empty();
  }
  body.Empty();  // global configuration
  std::vector<uint8_t> all = body.Finish(0, 0);
  // Drops the eight header bytes and leaves the content without a length byte, which the caller
  // adds through Struct.
  return std::vector<uint8_t>(all.begin() + 8, all.end());
}

// ---------------------------------------------------------------- requests

int MakeAlertReq(int channel) {
  CapiConnection* c = Record(channel);
  if (!c || !Load(c->plci)) return -1;
  CapiLog(1, channel, "-> send message ALERT_REQ");
  CapiMsg m(CAPI_CMD_ALERT, CAPI_REQ, CapiNextNumber());
  m.W32(Load(c->plci)).Empty();
  return Send("MakeAlertReq", channel, m);
}

int MakeDisconnectReq(int channel) {
  CapiConnection* c = Record(channel);
  if (!c || Load(c->state) == CAPI_IDLE) return -6;
  CapiLog(1, channel, "-> send message DISCONNECT_REQ");
  CapiMsg m(CAPI_CMD_DISCONNECT, CAPI_REQ, CapiNextNumber());
  m.W32(Load(c->plci)).Empty();
  const int r = Send("MakeDisconnectReq", channel, m);
  // Set only once the put has succeeded, so a failed request doesn't mark the call as
  // disconnecting. The atomic OR leaves the other flag bits as they are.
  if (r == 0) std::atomic_ref<uint32_t>(c->flags).fetch_or(kConnDisconnectPending);
  return r;
}

int MakeListenReq(unsigned controller) {
  CapiLog(1, -1, "-> send message LISTEN_REQ (ctrl #%u)", controller);
  CapiMsg m(CAPI_CMD_LISTEN, CAPI_REQ, CapiNextNumber());
  // The order is the standard's: controller, info mask, two CIP masks, then empty structs for
  // calling number and subaddress.
  m.W32(controller).W32(0xFFFFFFFF).W32(0x1FFF03FF).W32(0).Empty().Empty();
  return Send("MakeListenReq", -1, m);
}

int MakeSelectBProtocolReq(int channel, int type) {
  CapiConnection* c = Record(channel);
  if (!c || Load(c->state) != CAPI_CONNECT_ACTIVE) return -6;
  const uint16_t* bp = CapiGetBProtocol(type);
  if (!bp) return -5;
  // The low seven bits of a PLCI are its controller: 0x0102 belongs to controller 2.
  if (!CapiControllerSupports(int(Load(c->plci) & 0x7F), bp)) return -8;
  CapiLog(1, channel, "-> send message SELECT_B_PROTOCOL_REQ (type %d)", type);
  CapiMsg m(CAPI_CMD_SELECT_B_PROTOCOL, CAPI_REQ, CapiNextNumber());
  m.W32(Load(c->plci)).Struct(CapiEncodeBProtocol(bp, c->ownFaxId, g_globals.faxMaxBitrate));
  const int r = Send("MakeSelectBProtocolReq", channel, m);
  // Remembers the type only for an accepted request; after a failed put the earlier value stays.
  if (r == 0) Store(c->requestedType, type);
  return r;
}

// The target is ident alone; channel serves only the log. With selector 0, function and parameters
// are dropped. Otherwise the function takes two bytes of the struct, so parameters beyond 252
// bytes are cut.
int MakeFacilityReq(int channel, uint32_t ident, uint16_t selector, uint16_t function, const uint8_t* parameters,
                    size_t length) {
  CapiLog(1, channel, "-> FACILITY_REQ  selector %u function %u (%08x)", selector, function, ident);
  CapiMsg m(CAPI_CMD_FACILITY, CAPI_REQ, CapiNextNumber());
  m.W32(ident).W16(selector);
  if (selector == 0) {
    m.Empty();
  } else {
    std::vector<uint8_t> p = {uint8_t(function), uint8_t(function >> 8)};
    if (length) p.insert(p.end(), parameters, parameters + length);
    m.Struct(p);
  }
  return Send("MakeFacilityReq", channel, m);
}

int MakeConnectB3Req(int channel) {
  CapiConnection* c = Record(channel);
  if (!c) return -6;
  if (Load(c->state) == CAPI_CONNECT_B3_ACTIVE) return 0;
  CapiLog(1, channel, "-> send message CONNECT_B3_REQ");
  CapiMsg m(CAPI_CMD_CONNECT_B3, CAPI_REQ, CapiNextNumber());
  m.W32(Load(c->plci)).Empty();
  return Send("MakeConnectB3Req", channel, m);
}

int MakeDisconnectB3Req(int channel) {
  CapiConnection* c = Record(channel);
  if (!c) return -6;
  // Relies on the order of the state values: those below CAPI_CONNECT_B3 count as having no B3
  // connection, and the answer is 0 without a message. A new state has to be placed with this in
  // mind.
  if (Load(c->state) < CAPI_CONNECT_B3) return 0;
  CapiLog(1, channel, "-> send message DISCONNECT_B3_REQ");
  CapiMsg m(CAPI_CMD_DISCONNECT_B3, CAPI_REQ, CapiNextNumber());
  m.W32(Load(c->ncci)).Empty();
  return Send("MakeDisconnectB3Req", channel, m);
}

int MakeManufacturerReq(unsigned controller) {
  if (g_globals.extensionId == 0) {
    CapiLog(0, -1, "MakeManufacturerReq: no known manufacturer id");
    return -5;
  }
  CapiLog(1, -1, "-> send message MANUFACTURER_REQ (ctrl #%u)", controller);
  CapiMsg m(CAPI_CMD_MANUFACTURER, CAPI_REQ, CapiNextNumber());
  m.W32(controller).W32(g_globals.extensionId);
  if (g_globals.extensionId == kCapiExtTeSystems) m.W16(12).W16(0).W32(12);
  return Send("MakeManufacturerReq", -1, m);
}

int MakeDataB3Req(int channel, const uint8_t* data, size_t length, int64_t generation) {
  CapiConnection* c = Record(channel);
  if (!c) return -6;
  // Taken before the lock, so if the record passes to another call while this thread waits, the
  // comparison under the lock notices it.
  if (generation < 0) generation = Load(c->generation);
  if (length > size_t(kCapiBlockSize) || (length && !data)) return -5;
  CapiStepPoint(kCapiStepDataB3, channel);
  // The state is checked, and the slot taken, under the play lock that
  // the release of the record takes: a call freed meanwhile or a later call
  // in the same record takes no slot here.
  CSectionEnter(&c->playLock, 30000, "capimsg.cpp", __LINE__);
  if (Load(c->state) != CAPI_CONNECT_B3_ACTIVE || Load(c->generation) != uint32_t(generation)) {
    CSectionLeave(&c->playLock, "capimsg.cpp", __LINE__);
    return -6;
  }
  int slot = -1;
  if (c->slotsInUse < 7) {
    // Searches round robin from the slot after the last one used, wrapping to 0 at the end; the
    // last used slot is tried last.
    for (int i = 1; i <= kCapiSendSlots && slot < 0; ++i) {
      const int s = int((c->lastSendSlot + unsigned(i)) % kCapiSendSlots);
      if (!c->sendSlots[s].inUse) slot = s;
    }
  }
  if (slot >= 0) {
    CapiSendSlot& s = c->sendSlots[slot];
    if (length) memcpy(s.data, data, length);
    s.length = uint32_t(length);
    s.inUse = 1;
    c->lastSendSlot = uint32_t(slot);
    Store(c->slotsInUse, c->slotsInUse + 1);
    c->bytesOutstanding += uint32_t(length);
  }
  CSectionLeave(&c->playLock, "capimsg.cpp", __LINE__);
  // Nothing has been sent or claimed at this point, so the caller can offer the same block again
  // later.
  if (slot < 0) return 0x1103;
  CapiLog(2, channel, "-> send message DATA_B3_REQ (handle %04x)", slot);
  CapiMsg m(CAPI_CMD_DATA_B3, CAPI_REQ, CapiNextNumber());
  m.W32(Load(c->ncci)).W32(0).W16(uint16_t(length)).W16(uint16_t(slot)).W16(0);
  // Points at the slot's copy, so the caller may reuse its own buffer as soon as this returns. The
  // slot must stay claimed while the library may still read from it.
  m.W64(reinterpret_cast<uintptr_t>(c->sendSlots[slot].data));
  const int r = Send("MakeDataB3Req", channel, m, length);
  // A refused message gets no confirmation, so the slot has to be given back here or it would stay
  // occupied.
  if (r) CapiFreeSendSlot(*c, uint16_t(slot));
  return r;
}

// ---------------------------------------------------------------- responses

unsigned ReplyConnectInd(uint16_t number, uint32_t plci, uint16_t reject, const uint16_t* bProtocol,
                         const char* faxStationId) {
  CapiMsg m(CAPI_CMD_CONNECT, CAPI_RESP, number);
  // The B protocol is encoded whatever the reject value is, since the message has a fixed
  // parameter order. The four empty structs after it stand for connected number, subaddress, LLC
  // and additional info.
  m.W32(plci).W16(reject).Struct(CapiEncodeBProtocol(bProtocol, faxStationId, g_globals.faxMaxBitrate));
  m.Empty().Empty().Empty().Empty();
  return unsigned(Send("ReplyConnectInd", -1, m));
}

unsigned ReplySimple(uint8_t command, uint16_t number, uint32_t ident) {
  CapiMsg m(command, CAPI_RESP, number);
  m.W32(ident);
  // The log name comes from the indication being answered, such as "ReplyDISCONNECT_IND"; the
  // temporary string lives until Send has returned.
  return unsigned(Send(("Reply" + CapiMessageName(command, CAPI_IND)).c_str(), -1, m));
}

unsigned ReplyFacilityInd(uint16_t number, uint32_t ident, uint16_t selector, uint16_t function) {
  CapiMsg m(CAPI_CMD_FACILITY, CAPI_RESP, number);
  m.W32(ident).W16(selector);
  if (selector == kCapiSelectorSupplementary || selector == kCapiSelectorInterconnect) {
    // The function is followed by a zero byte, an empty inner struct: function 1 gives 01 00 00.
    const uint8_t p[3] = {uint8_t(function), uint8_t(function >> 8), 0};
    m.Struct(p, sizeof p);
  } else {
    m.Empty();  // CAPI requires the parameter struct, empty or not
  }
  return unsigned(Send("ReplyFacilityInd", -1, m));
}

unsigned ReplyConnectB3Ind(uint16_t number, uint32_t ncci, uint16_t reject) {
  CapiMsg m(CAPI_CMD_CONNECT_B3, CAPI_RESP, number);
  m.W32(ncci).W16(reject).Empty();
  return unsigned(Send("ReplyConnectB3Ind", -1, m));
}

// This response gives the received block back to CAPI, so its data must be used or copied before
// the call. The handle has to be the one from the indication.
unsigned ReplyDataB3Ind(uint16_t number, uint32_t ncci, uint16_t handle) {
  CapiMsg m(CAPI_CMD_DATA_B3, CAPI_RESP, number);
  m.W32(ncci).W16(handle);
  return unsigned(Send("ReplyDataB3Ind", -1, m));
}

unsigned ReplyManufacturerInd(uint16_t number, uint32_t controller, uint32_t manufacturerId) {
  CapiMsg m(CAPI_CMD_MANUFACTURER, CAPI_RESP, number);
  m.W32(controller).W32(manufacturerId);
  return unsigned(Send("ReplyManufacturerInd", -1, m));
}
