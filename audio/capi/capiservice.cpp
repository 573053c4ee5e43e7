/*
 * Builds FACILITY_REQ messages for supplementary services on existing calls and turns the replies
 * into log lines, state changes and callbacks. The request functions check the calls' states and
 * hand over to Send, which notes the message number so that CapiOnServiceConf can match the
 * confirmation to its call. That handler passes on refusals alone; success is taken from the later
 * indication in CapiOnServiceInd. Deflections are kept apart, by channel, until the network
 * decides, because a refused one must still answer the CONNECT_IND. Generation numbers keep a late
 * refusal from touching a newer call in the same channel.
 */
#include "audio/capi/capiservice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capi/capiadapter.h"
#include "audio/capi/capicall.h"
#include "audio/capi/capiconn.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capimsg.h"

namespace {

// Values repeat across selectors: 0x0001 is Listen under the supplementary selector but Line
// Interconnect under the interconnect one. A function value therefore means something only
// together with its selector.
enum : uint16_t {
  kFnSupported = 0x0000,
  kFnListen = 0x0001,
  kFnHold = 0x0002,
  kFnRetrieve = 0x0003,
  kFnEct = 0x0006,
  kFn3ptyBegin = 0x0007,
  kFn3ptyEnd = 0x0008,
  kFnCfInterrogate = 0x000C,
  kFnDeflect = 0x000D,
  kFnMwiActivate = 0x0013,
  kFnMwiDeactivate = 0x0014,
  kFnCfDeactivated = 0x8007,
  kFnLineConnect = 0x0001,
  kFnLineDisconnect = 0x0002,
};

constexpr uint32_t kDataPathCall = 0x3C;
constexpr uint32_t kDataPathParticipant = 0x3F;

CapiTables& T() { return CapiGetTables(); }

// The record of a channel that is in range and not idle, otherwise null, so callers may pass an
// unchecked channel, -1 included. No lock is held afterwards; code that acts on a remembered
// request also compares the generation.
CapiConnection* Busy(int channel) {
  if (channel < 0 || channel >= T().connectionCount) return nullptr;
  CapiConnection* c = &T().connections[channel];
  return Load(c->state) != CAPI_IDLE ? c : nullptr;
}

// The selector is tested first because two function values have a different meaning under each
// selector.
const char* FunctionName(uint16_t selector, uint16_t function) {
  if (selector == kCapiSelectorInterconnect) {
    switch (function) {
      case kFnSupported: return "Get Supported Services";
      case kFnLineConnect: return "Line Interconnect";
      case kFnLineDisconnect: return "Line Disconnect";
    }
    return "unknown";
  }
  switch (function) {
    case kFnSupported: return "Get Supported Services";
    case kFnListen: return "Listen";
    case kFnHold: return "Hold";
    case kFnRetrieve: return "Retrieve";
    case kFnEct: return "ECT";
    case kFn3ptyBegin: return "3PTY Begin";
    case kFn3ptyEnd: return "3PTY End";
    case kFnCfInterrogate: return "CF Interrogate numbers";
    case kFnDeflect: return "CD";
    case kFnMwiActivate: return "MWI Activate";
    case kFnMwiDeactivate: return "MWI Deactivate";
    case kFnCfDeactivated: return "CF Deactivate Notification";
  }
  return "unknown";
}

// The event that reports a function's outcome (0: none).
struct Outcome {
  int event;
  const char* name;
};
// Functions that give the server no event, deflection among them, fall through to event 0, which
// makes Report return without a callback.
Outcome OutcomeOf(uint16_t function) {
  switch (function) {
    case kFnHold: return {AUDIOCB_HOLD, "AUDIOCB_HOLD"};
    case kFnRetrieve: return {AUDIOCB_RETRIEVE, "AUDIOCB_RETRIEVE"};
    case kFnEct: return {AUDIOCB_ECT, "AUDIOCB_ECT"};
    case kFn3ptyBegin: return {AUDIOCB_3PTY_BEGIN, "AUDIOCB_3PTY_BEGIN"};
    case kFn3ptyEnd: return {AUDIOCB_3PTY_END, "AUDIOCB_3PTY_END"};
  }
  return {0, nullptr};
}

// Message fields are little-endian and may lie at odd offsets, so they are put together byte by
// byte: 02 00 gives 0x0002. The caller must have checked that the bytes are there.
uint16_t Word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t Dword(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void PutDword(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Requests waiting for their confirmation, by message number: a refusal
// without parameter names no function. Ring deflections wait on until the
// network's outcome, by channel: a refused one still owes CONNECT_RESP.
struct Request {
  int channel;
  uint32_t generation;
  uint16_t selector, function;
};
struct Deflection {
  uint32_t generation;
  uint32_t plci;
  uint16_t connectNumber;
};
// Guards both maps. It is released before a message is put or a callback runs, so neither happens
// with the lock held.
std::mutex g_mu;
// Send keeps this map at 256 entries at most by dropping the one with the lowest number before it
// adds another.
std::map<uint16_t, Request> g_requests;
std::map<int, Deflection> g_deflections;

// Sends FACILITY_REQ {function, parameter} to `address` for a channel and
// remembers it; 0 or the put result.
int Send(int channel, uint32_t address, uint16_t selector, uint16_t function, const std::vector<uint8_t>& parameter) {
  const uint16_t number = CapiNextNumber();
  // The function goes first, low byte first, and the parameter follows with its own length byte.
  // Hold with the parameter {0} gives 02 00 00.
  std::vector<uint8_t> content = {uint8_t(function), uint8_t(function >> 8)};
  content.insert(content.end(), parameter.begin(), parameter.end());
  CapiMsg m(CAPI_CMD_FACILITY, CAPI_REQ, number);
  m.W32(address).W16(selector).Struct(content);
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Confirmations that never came are forgotten in time.
    if (g_requests.size() >= 256) g_requests.erase(g_requests.begin());
    // Entered before the message is put, since the confirmation is handled on the message thread
    // and may arrive before CapiPutMessage returns.
    g_requests[number] = {channel, Load(T().connections[channel].generation), selector, function};
  }
  const unsigned r = CapiPutMessage(m);
  if (r) {
    CapiLog(0, channel, "MakeFacilityReq: CapiPutMessage: error #%04x", r);
    std::lock_guard<std::mutex> g(g_mu);
    // A message that was not accepted gets no confirmation, so its entry would stay behind.
    g_requests.erase(number);
  }
  return int(r);
}

// A struct of the other call's PLCI.
std::vector<uint8_t> PlciStruct(uint32_t plci) {
  // The leading 4 is the length byte of the struct; the PLCI follows low byte first, five bytes in
  // all.
  std::vector<uint8_t> s = {4};
  PutDword(s, plci);
  return s;
}

// Gives the outcome to the server as the function's event, with `info` as its value: 0 means
// success, anything else is the reason for the refusal.
void Report(int channel, uint16_t function, uint16_t info) {
  const Outcome o = OutcomeOf(function);
  if (!o.event) return;
  if (info)
    CapiLog(1, channel, "send callback %s (failed %04x) %s", o.name, info, CapiCodeText(info));
  else
    CapiLog(1, channel, "send callback %s (ok)", o.name);
  CapiCallback(channel, o.event, 0, info, nullptr);
}

// A deflection the network refused: the call is answered with reject 32.
void DeflectionFailed(int channel) {
  // Taking the entry out of the map under the lock makes this work once per deflection: if both
  // the confirmation and the indication report a refusal, the second finds nothing and sends no
  // second answer.
  Deflection d{};
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_deflections.find(channel);
    if (it == g_deflections.end()) return;
    d = it->second;
    g_deflections.erase(it);
  }
  CapiConnection* c = Busy(channel);
  // The call may have ended and the channel may have been taken by another one since; the stored
  // PLCI and message number would then belong to a call that is gone.
  if (!c || Load(c->generation) != d.generation) return;
  CapiLog(1, channel, "call deflection failed, call rejected");
  ReplyConnectInd(d.connectNumber, d.plci, AUDIO_RING_DEFLECT, nullptr, nullptr);
}

// For a deflection that succeeded or was never sent: drops the entry without answering the
// CONNECT_IND. A channel without an entry is no error.
void ForgetDeflection(int channel) {
  std::lock_guard<std::mutex> g(g_mu);
  g_deflections.erase(channel);
}

// Returns 0 when a line was newly reserved, 1 when this call already holds a reservation, and
// AUDIO_ERR_RESOURCE when no line is left or the controller is unknown.
int Reserve(int channel, CapiConnection& c) {
  // The low seven bits of a PLCI are the controller number. Controllers count from 1, so 0 is
  // refused as well.
  const int ctrl = int(Load(c.plci) & 0x7F);
  if (ctrl < 1 || ctrl > T().controllerCount) return AUDIO_ERR_RESOURCE;
  // Counting and taking under the table lock: two calls reserving at once
  // cannot both take the last line.
  CapiTableLock();
  int result = 1;
  if (!c.reservations) {
    const int used = CapiUsedBChannels(ctrl);
    const int own = CapiOccupiesBChannel(channel) ? 1 : 0;
    // The call's own B channel is taken out of the count and one line is added for the call
    // itself, whether or not it occupies one now. With two B channels and only this call using
    // one, 1 - 1 + 1 = 1 is below 2 and the line is reserved; with both in use, 2 - 1 + 1 = 2 is
    // refused.
    result = used - own + 1 >= int(T().controllers[ctrl].BChannels()) ? AUDIO_ERR_RESOURCE : 0;
    if (result == 0) c.reservations = 1;
  }
  CapiTableUnlock();
  CapiLog(1, channel, "AudioServiceRequest(reserve line): %d", result);
  return result;
}

}  // namespace

int CapiServiceRequest(int channel, int service) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  // The one service that concerns no call, so it is handled before the channel is looked up and
  // insists on channel -1.
  if (service == AUDIO_SERVICE_FREE_LINES) return channel == -1 ? CapiFreeLines() : AUDIO_ERR_PARAM;
  CapiConnection* c = Busy(channel);
  if (!c) return AUDIO_ERR_PARAM;
  switch (service) {
    case AUDIO_SERVICE_HOLD:
      if (Load(c->state) != CAPI_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
      CapiLog(1, channel, "-> FACILITY_REQ  Hold");
      // The parameter is an empty struct, a single length byte of 0. The state does not change
      // here; it becomes CAPI_ON_HOLD when the indication reports success.
      return Send(channel, Load(c->ncci), kCapiSelectorSupplementary, kFnHold, {0});
    case AUDIO_SERVICE_RETRIEVE:
      if (Load(c->state) != CAPI_ON_HOLD) return AUDIO_ERR_STATE;
      CapiLog(1, channel, "-> FACILITY_REQ  Retrieve");
      return Send(channel, Load(c->plci), kCapiSelectorSupplementary, kFnRetrieve, {0});
    case AUDIO_SERVICE_RESERVE:
      return Reserve(channel, *c);
    case AUDIO_SERVICE_RELEASE:
      CapiTableLock();
      // Releasing without a reservation is harmless and also answers AUDIO_OK.
      c->reservations = 0;
      CapiTableUnlock();
      return AUDIO_OK;
  }
  return AUDIO_ERR_PARAM;
}

int CapiCallTransfer(int heldChannel, int activeChannel, int mode) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  CapiConnection* held = Busy(heldChannel);
  CapiConnection* active = Busy(activeChannel);
  if (!held || !active || heldChannel == activeChannel) return AUDIO_ERR_PARAM;
  // The default is resolved in two steps: first the active call's own parameter, then implicit ECT
  // if that says default too. The range check comes afterwards, so it also covers a value taken
  // from the parameter.
  if (mode == AUDIO_TRANSFER_DEFAULT) mode = Load(active->params[AUDIO_PARAM_TRANSFER_MODE]);
  if (mode == AUDIO_TRANSFER_DEFAULT) mode = AUDIO_TRANSFER_IMPLICIT;
  if (mode < AUDIO_TRANSFER_EXPLICIT || mode > AUDIO_TRANSFER_BRIDGE) return AUDIO_ERR_PARAM;
  // These three modes need one call on hold and the other with an active B3 connection. Line
  // interconnect and bridging only need two different channels that are not idle.
  if ((mode == AUDIO_TRANSFER_EXPLICIT || mode == AUDIO_TRANSFER_IMPLICIT || mode == AUDIO_TRANSFER_THREE_PARTY) &&
      (Load(held->state) != CAPI_ON_HOLD || Load(active->state) != CAPI_CONNECT_B3_ACTIVE))
    return AUDIO_ERR_STATE;
  const uint32_t heldPlci = Load(held->plci), activePlci = Load(active->plci);
  switch (mode) {
    case AUDIO_TRANSFER_EXPLICIT:
      CapiLog(1, activeChannel, "AudioCallTransfer() to (%04d): Use explicit ECT", heldChannel);
      CapiLog(1, activeChannel, "-> FACILITY_REQ  ECT");
      // Explicit ECT is addressed to the active call and names the held one in its parameter.
      return Send(activeChannel, activePlci, kCapiSelectorSupplementary, kFnEct, PlciStruct(heldPlci));
    case AUDIO_TRANSFER_IMPLICIT:
      CapiLog(1, activeChannel, "AudioCallTransfer() to (%04d): Use implicit ECT", heldChannel);
      CapiLog(1, heldChannel, "-> FACILITY_REQ  ECT");
      // Implicit ECT is addressed to the held call and carries that same call's PLCI, so its
      // confirmation and event belong to the held channel, not the active one.
      return Send(heldChannel, heldPlci, kCapiSelectorSupplementary, kFnEct, PlciStruct(heldPlci));
    case AUDIO_TRANSFER_INTERCONNECT: {
      CapiLog(1, activeChannel, "AudioCallTransfer() to (%04d): Use Line Interconnect", heldChannel);
      // {data path, {participant {PLCI, data path}}}
      std::vector<uint8_t> participant = {8};
      PutDword(participant, heldPlci);
      PutDword(participant, kDataPathParticipant);
      std::vector<uint8_t> request;
      PutDword(request, kDataPathCall);
      request.push_back(uint8_t(participant.size()));
      request.insert(request.end(), participant.begin(), participant.end());
      // The length is put in front last, when the size is known: 4 bytes of data path, 1 length
      // byte for the participant list and 9 bytes of participant make 14.
      request.insert(request.begin(), uint8_t(request.size()));
      CapiLog(1, activeChannel, "-> FACILITY_REQ  Line Interconnect");
      return Send(activeChannel, activePlci, kCapiSelectorInterconnect, kFnLineConnect, request);
    }
    case AUDIO_TRANSFER_THREE_PARTY:
      CapiLog(1, activeChannel, "AudioCallTransfer() to (%04d): Use 3PTY", heldChannel);
      CapiLog(1, activeChannel, "-> FACILITY_REQ  3PTY Begin");
      return Send(activeChannel, activePlci, kCapiSelectorSupplementary, kFn3ptyBegin, PlciStruct(heldPlci));
  }
  // Local bridging: each channel's received blocks go to the other.
  return CapiBridge(activeChannel, heldChannel);
}

int CapiConference(int heldChannel, int activeChannel, int begin) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  if (!Busy(heldChannel) || !Busy(activeChannel) || heldChannel == activeChannel) return AUDIO_ERR_PARAM;
  // Arguments in the wrong order are recognised by the states and exchanged, so the request still
  // goes to the active call.
  if (Load(Busy(heldChannel)->state) == CAPI_CONNECT_B3_ACTIVE && Load(Busy(activeChannel)->state) == CAPI_ON_HOLD) {
    CapiLog(1, heldChannel, "warning: AudioConference(): swapped arguments");
    std::swap(heldChannel, activeChannel);
  }
  CapiConnection* held = Busy(heldChannel);
  CapiConnection* active = Busy(activeChannel);
  // The 3PTY indications leave both states as they are in CapiOnServiceInd, so the same check
  // serves for beginning and for ending a conference.
  if (Load(held->state) != CAPI_ON_HOLD || Load(active->state) != CAPI_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
  const uint16_t function = begin ? kFn3ptyBegin : kFn3ptyEnd;
  CapiLog(1, activeChannel, "-> FACILITY_REQ  %s", FunctionName(kCapiSelectorSupplementary, function));
  return Send(activeChannel, Load(active->ncci), kCapiSelectorSupplementary, function, PlciStruct(Load(held->plci)));
}

int CapiDeflect(int channel, uint16_t connectNumber, const char* number) {
  CapiConnection* c = Busy(channel);
  if (!c) return AUDIO_ERR_PARAM;
  // The cap of 200 digits keeps the struct lengths within one byte: the whole parameter has n + 7
  // bytes, 207 at most. `number` must not be null.
  const size_t n = std::min<size_t>(strnlen(number, AUDIO_RING_NUMBER_SIZE - 1), 200);
  // Presentation allowed; party number {type 1, type/plan 0, presentation
  // allowed, digits}; no subaddress.
  std::vector<uint8_t> p = {1, 0, uint8_t(n + 3), 1, 0, 0x80};
  p.insert(p.end(), number, number + n);
  p.push_back(0);
  // With four digits the party number's length byte is 7 and the length put in front here is 11.
  p.insert(p.begin(), uint8_t(p.size()));
  {
    // Stored before the request is sent, because a refusal handled on the message thread may come
    // before Send returns and needs the entry to answer the call.
    std::lock_guard<std::mutex> g(g_mu);
    g_deflections[channel] = {Load(c->generation), Load(c->plci), connectNumber};
  }
  // A deflected call is no longer the server's: its end brings no event.
  std::atomic_ref<uint32_t>(c->flags).fetch_and(~uint32_t(kConnSignalled));
  CapiLog(1, channel, "-> FACILITY_REQ  CD (%s)", CapiPrintable(number, n).c_str());
  const int r = Send(channel, Load(c->plci), kCapiSelectorSupplementary, kFnDeflect, p);
  // Nothing was sent, so both steps are undone: the entry goes and the flag is set again, and the
  // call can still be answered in another way.
  if (r) {
    ForgetDeflection(channel);
    std::atomic_ref<uint32_t>(c->flags).fetch_or(kConnSignalled);
  }
  return r;
}

bool CapiOnServiceConf(uint16_t number, uint32_t ident, uint16_t info, uint16_t selector, const uint8_t* p,
                       size_t n) {
  Request req{-1, 0, selector, 0};
  bool known = false;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_requests.find(number);
    // The selector must match too; an entry with the same number but another selector is left
    // alone and the confirmation counts as unknown.
    if (it != g_requests.end() && it->second.selector == selector) {
      req = it->second;
      known = true;
      g_requests.erase(it);
    }
  }
  const bool withParameter = p && n >= 2;
  // The function named in the message wins; the remembered one fills in when a refusal comes
  // without parameter.
  const uint16_t function = withParameter ? Word(p) : req.function;
  // Get Supported Services and Listen of selector 3 belong to the open.
  if (selector == kCapiSelectorSupplementary && (function == kFnSupported || function == kFnListen)) return false;
  if (selector == kCapiSelectorInterconnect && function == kFnSupported) {
    // {info, services mask, interconnects and participants: per controller, per call}
    if (n >= 3 && p[2] <= n - 3 && p[2] >= 22) {
      // The 22 bytes required are 2 of info, 4 of mask and four counts of 4, so the last read, at
      // q + 18, ends exactly at the limit.
      const uint8_t* q = p + 3;
      const uint32_t mask = Dword(q + 2);
      std::string bits;
      // Writes the lowest nine bits, highest first: a mask of 5 appears as 000000101.
      for (int i = 8; i >= 0; --i) bits += (mask >> i & 1u) ? '1' : '0';
      CapiLog(1, -1, " Supported Services Mask: %s", bits.c_str());
      CapiLog(1, -1, " Supported Interconnects: %u/%u", Dword(q + 6), Dword(q + 10));
      CapiLog(1, -1, " Supported Participants:  %u/%u", Dword(q + 14), Dword(q + 18));
    }
    return true;
  }
  // A remembered request knows its channel; otherwise the address in the message has to find it.
  int channel = known ? req.channel : CapiFindChannel(ident);
  CapiConnection* c = Busy(channel);
  // With the channel at -1 the confirmation is still logged, but it no longer leads to an event or
  // a rejected call.
  if (!c || (known && Load(c->generation) != req.generation)) channel = -1;
  // Neither the message nor a remembered request names the function, so there is no event to
  // choose and logging is all that is done.
  if (!withParameter && !known) {
    CapiLog(1, channel, "<- FACILITY_CONF sel=%d (info %04x) %s", selector, info, CapiCodeText(info));
    if (p && n) CapiLogStruct(channel, "facility", n, p);
    return true;
  }
  // The service's own info follows the function in a struct of its own.
  uint16_t serviceInfo = info;
  const uint8_t* inner = nullptr;
  size_t innerN = 0;
  if (withParameter && n >= 3 && p[2] <= n - 3) {
    inner = p + 3;
    innerN = p[2];
    // An error in the message's own info takes precedence; the inner one is used only when the
    // message itself was accepted.
    if (!serviceInfo && innerN >= 2) serviceInfo = Word(inner);
  }
  CapiLog(1, channel, "<- FACILITY_CONF %s (info %04x) %s", FunctionName(selector, function), serviceInfo,
          CapiCodeText(serviceInfo));
  if (selector == kCapiSelectorInterconnect) {
    // {info, {participant {PLCI, info}, ...}}
    if (inner && innerN >= 3 && inner[2] <= innerN - 3) {
      const uint8_t* q = inner + 3;
      size_t left = inner[2];
      // Each step checks that the participant's length byte fits into what is left, so a wrong
      // length ends the loop instead of reading past the list. A participant of length 6 takes 7
      // bytes: length, PLCI at 1, info at 5.
      while (left >= 1 && q[0] <= left - 1) {
        if (q[0] >= 6) {
          const uint16_t partInfo = Word(q + 5);
          CapiLog(1, channel, " Participant %08x (info %04d) %s", Dword(q + 1), partInfo, CapiCodeText(partInfo));
        }
        left -= size_t(q[0]) + 1;
        q += size_t(q[0]) + 1;
      }
    }
    return true;
  }
  // Success means only that the controller took the request; the event waits for the indication. A
  // refusal is reported now.
  if (channel < 0 || !serviceInfo) return true;
  // A refused deflection has no event of its own; the ringing call is rejected instead.
  if (function == kFnDeflect) {
    DeflectionFailed(channel);
    return true;
  }
  Report(channel, function, serviceInfo);
  return true;
}

void CapiOnServiceInd(uint16_t number, int channel, uint32_t ident, uint16_t selector, const uint8_t* p, size_t n) {
  const uint16_t function = n >= 2 ? Word(p) : 0;
  const uint8_t* inner = nullptr;
  size_t innerN = 0;
  if (n >= 3 && p[2] <= n - 3) {
    inner = p + 3;
    innerN = p[2];
  }
  CapiConnection* c = Busy(channel);
  // These notices belong to no call and may arrive without a channel, so `c` can be null in their
  // cases below. The remaining cases may rely on it.
  const bool unaddressed = selector == kCapiSelectorSupplementary &&
                           (function == kFnMwiActivate || function == kFnMwiDeactivate || function == kFnCfDeactivated);
  if (!c && !unaddressed) {
    CapiLog(1, -1, "FACILITY_IND for nonexisting NCCI (%08x)", ident);
    return;
  }
  if (selector == kCapiSelectorInterconnect) {
    CapiLog(1, channel, "<- FACILITY_IND  %s", FunctionName(selector, function));
    if (function == kFnLineDisconnect && innerN >= 4) CapiLog(1, channel, " Participant %08x", Dword(inner));
  } else if (selector != kCapiSelectorSupplementary) {
    CapiLog(1, channel, "<- FACILITY_IND  sel=%d", selector);
    if (n) CapiLogStruct(channel, "facility", n, p);
  } else {
    // An indication too short to carry an info counts as success.
    const uint16_t info = innerN >= 2 ? Word(inner) : 0;
    switch (function) {
      case kFnHold:
      case kFnRetrieve:
      case kFnEct:
      case kFn3ptyBegin:
      case kFn3ptyEnd:
        CapiLog(1, channel, "<- FACILITY_IND  %s %04x (%s)", FunctionName(selector, function), info, CapiCodeText(info));
        // The state is changed before Report, so the server already finds the call held when its
        // callback runs.
        if (!info && function == kFnHold) {
          Store(c->state, CAPI_ON_HOLD);
          Store(c->stateBits, AUDIO_STATE_HELD);
        }
        Report(channel, function, info);
        // The retrieved call gets its B channel again.
        if (!info && function == kFnRetrieve && Load(c->state) == CAPI_ON_HOLD) {
          Store(c->state, CAPI_CONNECT_ACTIVE);
          MakeConnectB3Req(channel);
        }
        break;
      case kFnDeflect:
        CapiLog(1, channel, "<- FACILITY_IND  CD %04x (%s)", info, CapiCodeText(info));
        if (info)
          DeflectionFailed(channel);
        else
          ForgetDeflection(channel);
        break;
      case kFnCfInterrogate:
        CapiLog(1, channel, "<- FACILITY_IND  %s %04x (%s)", FunctionName(selector, function), info, CapiCodeText(info));
        // The operation id follows the two bytes of info, hence the six bytes needed.
        if (info && innerN >= 6) CapiLog(1, channel, " op id 0x%08x", Dword(inner + 2));
        break;
      case kFnCfDeactivated: {
        CapiLog(1, channel, "<- FACILITY_IND  %s", FunctionName(selector, function));
        // {forwarding type, basic service, served user number}
        if (innerN >= 4) {
          static const char* const kTypes[] = {"CFU (Call Forwarding Unconditional)", "CFB (Call Forwarding Busy)",
                                               "CFNR (Call Forwarding No Reply)"};
          // The type is used as an index, so values from 3 upwards must be caught before the table
          // is read.
          const uint16_t type = Word(inner);
          CapiLog(1, channel, "  %s", type < 3 ? kTypes[type] : "unknown");
          CapiLog(1, channel, " basic service: %04x", Word(inner + 2));
          if (innerN >= 5 && inner[4] <= innerN - 5) {
            // The party number's digits follow its three leading bytes.
            const size_t len = inner[4];
            // The length byte is at 4 and the three leading bytes at 5 to 7, so digits begin at 8.
            // A length of 7 gives four digits; 3 or less gives an empty number.
            const std::string digits =
                len > 3 ? CapiPrintable(reinterpret_cast<const char*>(inner + 8), len - 3) : std::string();
            CapiLog(1, channel, "  party number: %s", digits.c_str());
          }
        }
        break;
      }
      case kFnMwiActivate:
      case kFnMwiDeactivate:
        CapiLog(1, channel, "<- FACILITY_IND  %s", FunctionName(selector, function));
        break;
      default:
        CapiLog(1, channel, "<- FACILITY_IND  %s %04x (%s)", FunctionName(selector, function), info, CapiCodeText(info));
        if (n) CapiLogStruct(channel, "facility", n, p);
        break;
    }
  }
  // The response goes out after the states and callbacks above and returns the same selector and
  // function.
  ReplyFacilityInd(number, ident, selector, function);
}
