/*
 * Opens and closes the CAPI session and runs the thread that reads its messages. CapiOpen loads
 * the library, reads the controllers, allocates the connection table, registers, starts the
 * message thread and then sends listen requests whose confirmations arrive on that thread.
 * MessageLoop waits, fetches one message at a time and passes it to CapiDispatch, which sorts
 * confirmations and indications to their handlers. The application id in the globals is the shared
 * switch: non-zero means registered, and setting it to 0 tells the threads to end. CapiClose
 * clears it first, waits for the threads and only then releases the registration and the table.
 */
#include "audio/capi/capiloop.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capi/capicall.h"
#include "audio/capi/capiconn.h"
#include "audio/capi/capilib.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capimsg.h"
#include "audio/capi/capiservice.h"
#include "audio/capi/capistatus.h"
#include "common/profile.h"

namespace {

using namespace std::chrono_literals;

// Started, joined and replaced only with g_openMu held, so open and close never work on the thread
// object at the same time.
std::thread g_messageThread;
// Wakes the message thread's wait when the adapter closes; open while the
// thread may run.
int g_stopFd = -1;
std::mutex g_openMu;  // one open or close at a time

// Used just when there is no descriptor to poll: it then bounds how long the loop can miss a
// cleared registration. Atomic, because CapiSetLoopTiming may change it while the loop runs.
std::atomic<int> g_waitMs{100};
// The number of successive wake-ups with an empty queue after which the loop takes the peer for
// dead.
std::atomic<int> g_deadRounds{5};

CapiGlobals& G() { return CapiGetGlobals(); }
CapiTables& T() { return CapiGetTables(); }

bool Registered() { return G().appl.load() != 0; }

// Turns a channel into its record. Channel -1, which stands for none, and numbers past the table
// give null, so callers test the pointer instead of the range.
CapiConnection* Record(int channel) {
  return channel >= 0 && channel < T().connectionCount ? &T().connections[channel] : nullptr;
}

// Writes the lowest count bits with the highest first: value 5 with count 8 gives "00000101". Bits
// above count are not shown.
std::string Bits(uint32_t value, int count) {
  std::string s;
  for (int i = count - 1; i >= 0; --i) s += (value >> i & 1) ? '1' : '0';
  return s;
}

// --------------------------------------------------------------- dispatch

void LogConf(const char* name, uint16_t number, uint16_t info, int channel = -1) {
  CapiLog(1, channel, "%04x %s (info %04x) %s", number, name, info, CapiCodeText(info));
}

// Hands the answer to OpenLocked, which runs on another thread and polls listenState. The info
// value itself is stored: 0 means the controller listens, and another value ends the pending state
// as a refusal.
void OnListenConf(CapiReader& r) {
  uint32_t ctrl = 0;
  uint16_t info = 0;
  if (!r.R32(&ctrl) || !r.R16(&info)) {
    CapiLog(0, -1, "LISTEN_CONF: message too short, dropped");
    return;
  }
  CapiLog(1, -1, "LISTEN_CONF (ctrl %lu, info %04x) %s", (unsigned long)ctrl, info, CapiCodeText(info));
  // The low seven bits hold the controller number. The table is used from index 1, so 0 and
  // numbers above controllerCount are ignored rather than used as an index.
  const uint32_t n = ctrl & 0x7F;
  if (n >= 1 && int(n) <= T().controllerCount) Store(T().controllers[n].listenState, info);
}

void OnFacilityConf(CapiReader& r) {
  uint32_t ident = 0;
  uint16_t info = 0, selector = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (!r.R32(&ident) || !r.R16(&info) || !r.R16(&selector)) {
    CapiLog(0, -1, "FACILITY_CONF: message too short, dropped");
    return;
  }
  LogConf("FACILITY_CONF", r.Number(), info, CapiFindChannel(ident));
  // A missing or broken parameter struct does not end the handling: the handlers below get null
  // and length 0, and so still learn the info value.
  const bool withParameter = r.Struct(&p, &n);
  if (selector == 1) {
    CapiOnDtmfConf(CapiFindChannel(ident), info, withParameter ? p : nullptr, withParameter ? n : 0);
    return;
  }
  // CapiOnServiceConf is asked first for both selectors. When it returns true the message is used
  // up; otherwise a supplementary answer falls through to the decoding of the service mask, and an
  // interconnect answer ends there.
  if ((selector == kCapiSelectorSupplementary || selector == kCapiSelectorInterconnect) &&
      CapiOnServiceConf(r.Number(), ident, info, selector, withParameter ? p : nullptr, withParameter ? n : 0))
    return;
  if (selector != 1 && selector != kCapiSelectorSupplementary && selector != kCapiSelectorInterconnect) {
    CapiLog(1, -1, "<- FACILITY_CONF sel=%d (info %04x) %s", selector, info, CapiCodeText(info));
    if (withParameter) CapiLogStruct(-1, "facility", n, p);
    return;
  }
  if (selector != kCapiSelectorSupplementary || !withParameter) return;
  // {function, struct {info, ...}}; Get Supported Services carries the mask.
  if (n < 3) return;
  // Layout of the bytes: function in 0 and 1, inner length in 2, info in 3 and 4, mask in 5 to 8,
  // low byte first. The inner struct must hold at least 6 bytes and lie wholly within n, so n is
  // at least 9 before p[8] is read.
  const uint16_t function = uint16_t(p[0] | p[1] << 8);
  const size_t inner = p[2];
  if (function != 0 || inner < 6 || n < 3 + inner) return;
  const uint32_t mask = p[5] | p[6] << 8 | p[7] << 16 | uint32_t(p[8]) << 24;
  CapiLog(1, -1, " supported services (mask=%04x):", mask);
  static const char* const kServices[] = {"  hold/retrieve", "  terminal portability", "  ECT", "  3PTY",
                                          "  Call-forwarding", "  Call-deflection", "  MCID", "  CCBS",
                                          "  MWI", "  CCNR", "  CONF"};
  // Bit numbers are the indexes of kServices. A mask of 0x21 has bits 0 and 5 set and logs
  // hold/retrieve and Call-deflection. Higher bits are stored with the mask but have no name here.
  for (size_t bit = 0; bit < std::size(kServices); ++bit)
    if (mask >> bit & 1u) CapiLog(1, -1, "%s", kServices[bit]);
  const uint32_t ctrl = ident & 0x7F;
  // OpenLocked waits for this value to become non-zero, then asks for notifications with the same
  // mask.
  if (ctrl >= 1 && int(ctrl) <= T().controllerCount) Store(T().controllers[ctrl].supportedServices, mask);
}

void OnManufacturer(CapiReader& r, bool indication) {
  uint32_t ctrl = 0, id = 0;
  if (!r.R32(&ctrl) || !r.R32(&id)) {
    CapiLog(0, -1, "MANUFACTURER_%s: message too short, dropped", indication ? "IND" : "CONF");
    return;
  }
  CapiLog(1, -1, "%04x MANUFACTURER_%s (ctrl %u, id %08x)", r.Number(), indication ? "IND" : "CONF", ctrl, id);
  // Other manufacturers' messages are not decoded, because the fields that follow have a meaning
  // only under this id. An indication is still answered, with its own message number and id.
  if (id != kCapiExtTeSystems) {
    if (indication) ReplyManufacturerInd(r.Number(), ctrl, id);
    return;
  }
  uint16_t feature = 0, function = 0;
  if (!r.R16(&feature) || !r.R16(&function)) return;
  if (!indication) {
    uint16_t info = 0;
    if (r.R16(&info)) CapiLog(1, -1, " feature=%d function=%d info %04x %s", feature, function, info, CapiCodeText(info));
    return;
  }
  if (feature != 12 || function != 2) {
    CapiLog(1, -1, " feature=%d function=%d", feature, function);
    return;
  }
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (!r.Struct(&p, &n) || n < 2) {
    CapiLog(0, -1, " Extended fax information: ill-formed, dropped");
    return;
  }
  const uint16_t selector = uint16_t(p[0] | p[1] << 8);
  // Reads four bytes, low byte first, without a check of its own: the caller must know that at + 4
  // does not exceed n. The last use reads from offset 10, hence the demand for 14 bytes. The top
  // byte is widened before the shift, so a value of 0x80 or more does not run into the sign of an
  // int.
  auto u32 = [&](size_t at) { return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24; };
  if (selector == 2 && n >= 14) {
    CapiLog(1, -1, " Fax page meta information:");
    CapiLog(1, -1, "  Lines transmitted: %u", u32(2));
    CapiLog(1, -1, "  Errors detected: %u", u32(6));
    CapiLog(1, -1, "  Frames retransmitted: %u", u32(10));
  } else if (selector == 3 && n >= 4) {
    const int code = p[2] | p[3] << 8;
    CapiLog(1, -1, " T.30 error code: %d ('%s')", code, CapiCodeText(code));
  } else if (selector == 2 || selector == 3) {
    CapiLog(0, -1, " Extended fax information: selector %d too short, dropped", selector);
  } else {
    CapiLog(1, -1, " Extended fax information: unknown selector %d", selector);
  }
}

// Confirmations addressed by PLCI or NCCI.
void OnAddressedConf(CapiReader& r) {
  // Reads the identifier, for DATA_B3 the handle, and then the info, and drops the message when
  // one is missing. The order matters: a data block's slot is freed first, a refusal leaves next,
  // and only an accepted request changes the connection's state.
  uint32_t ident = 0;
  uint16_t info = 0;
  const std::string name = CapiMessageName(r.Command(), CAPI_CONF);
  if (!r.R32(&ident)) {
    CapiLog(0, -1, "%s: message too short, dropped", name.c_str());
    return;
  }
  // DATA_B3_CONF carries the data handle before its info.
  uint16_t handle = 0;
  if (r.Command() == CAPI_CMD_DATA_B3 && !r.R16(&handle)) {
    CapiLog(0, -1, "%s: message too short, dropped", name.c_str());
    return;
  }
  if (!r.R16(&info)) {
    CapiLog(0, -1, "%s: message too short, dropped", name.c_str());
    return;
  }
  const int channel = CapiFindChannel(ident);
  CapiConnection* c = Record(channel);
  if (r.Command() == CAPI_CMD_DATA_B3) {
    // Data confirmations come with each block, so they are logged as traffic at level 2. Info
    // values above 0x2000, such as 0x2001, are raised to level 1 to be seen without the traffic.
    if (info <= 0x2000)
      CapiLog(2, channel, "%04x %s (handle %04x, info %04x) %s", r.Number(), name.c_str(), handle, info,
              CapiCodeText(info));
    else
      CapiLog(1, channel, "%04x %s (info %04x) %s", r.Number(), name.c_str(), info, CapiCodeText(info));
    // A block the controller refused is lost, not pending: its slot is free
    // all the same, or the channel would stick at 0x1103.
    if (c && !CapiFreeSendSlot(*c, handle)) CapiLog(1, channel, "DATA_B3_CONF for nonexisting handle (%d)", handle);
  } else {
    CapiLog(1, channel, "%04x %s (info %04x) %s", r.Number(), name.c_str(), info, CapiCodeText(info));
  }
  // Values below 0x1000 mean the request was accepted, perhaps with a remark such as 0x0001 for an
  // ignored NCPI. From 0x1000 on it was refused, and the record keeps its state.
  if (info >= 0x1000) return;
  if (!c) {
    const bool ncci = r.Command() > CAPI_CMD_CONNECT_B3;
    CapiLog(1, -1, "%s for nonexisting %s (%08x)", name.c_str(), ncci ? "NCCI" : "PLCI", ident);
    return;
  }
  switch (r.Command()) {
    case CAPI_CMD_DISCONNECT:
      CapiOnDisconnectConf(channel);
      break;
    case CAPI_CMD_SELECT_B_PROTOCOL:
      // The new type takes effect only now that the controller has confirmed the switch. A refused
      // request returned above, so the old type stays in force.
      Store(c->type, Load(c->requestedType));
      Store(c->requestedType, 0);
      break;
    case CAPI_CMD_CONNECT_B3:
      Store(c->state, CAPI_CONNECT_B3);
      // The identifier in this confirmation is kept as the NCCI, by which later messages of the
      // data connection are addressed.
      Store(c->ncci, ident);
      break;
    case CAPI_CMD_DISCONNECT_B3:
      // Only the B3 connection has ended; the call itself goes back to the connected state and
      // still has to be disconnected on its own.
      Store(c->state, CAPI_CONNECT_ACTIVE);
      break;
  }
}

// Hands the call to a thread of its own, so that ringing does not hold up the messages of other
// channels. The bytes are copied because that thread goes on after this function returns, when the
// library may reuse its buffer. The shared pointer keeps the signal alive for whichever side
// finishes last.
void OnConnectInd(const uint8_t* message, size_t size) {
  CapiReader r(message, size);
  std::vector<uint8_t> copy(message, message + r.Length());
  auto taken = std::make_shared<CapiRingTaken>();
  // Without a thread nobody would give the signal, so the function must return here and not reach
  // the wait.
  if (!CapiStartThread([copy = std::move(copy), taken]() mutable { CapiRingCall(std::move(copy), taken); })) {
    CapiLog(0, -1, "CONNECT_IND: fatal: no ring thread");
    return;
  }
  // Records are taken in the order the calls arrive; the calls then ring in
  // parallel.
  taken->Wait();
}

// Runs on the message thread when the peer is lost. It ends each connection that is not idle, then
// gives up the registration. It cannot join its own thread; the next open or close does that
// through JoinMessageThread.
void EmergencyStop() {
  CapiLog(0, -1, "Fatal error: Emergency stop");
  CapiTableSync();
  for (int i = 0; i < T().connectionCount; ++i) {
    CapiConnection& c = T().connections[i];
    if (Load(c.state) == CAPI_IDLE) continue;
    // The hang-up goes only to records flagged as outgoing or signalled. The remaining busy
    // records are cleaned up without a callback.
    if (Load(c.flags) & (kConnOutgoing | kConnSignalled)) {
      CapiLog(1, i, "send callback AUDIOCB_HANGUP (%04x)", unsigned(AUDIO_REASON_FATAL));
      CapiCallback(i, AUDIOCB_HANGUP, 0, AUDIO_REASON_FATAL, nullptr);
    }
    CapiOnDisconnectConf(i);
    CapiFreeConnection(i);
  }
  // A registered adapter without a message thread hears nothing: have the
  // server restart the process, and release it, so the exports say so. The
  // restart is asked for first: whoever sees the adapter closed finds it.
  SysRestartFlag().store(1);
  // The exchange hands the id to one caller only. If a close runs at the same moment, just one of
  // the two gets a non-zero value and releases it.
  const unsigned appl = G().appl.exchange(0);
  if (appl) {
    const unsigned r = CapiRelease(appl);
    if (r) CapiLog(0, -1, "CapiRelease(): 0x%04x", r);
  }
}

// 0 when a message is there. With the library's descriptor the wait blocks
// on it and on the stop descriptor, so an idle line costs no wake-ups and a
// close is seen at once; without one (a stand-in) it is the library's wait
// of g_waitMs, after which the loop looks at the registration again.
unsigned WaitMessage(unsigned appl, int stopFd) {
  const int fd = CapiFileno(appl);
  if (fd < 0 || stopFd < 0) return CapiWait(appl, g_waitMs.load());
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  // There is no time-out, so a close must write to the stop descriptor. A failed poll, for
  // instance one broken by a signal, and a stop both count as an empty queue, which sends the loop
  // back to its registration check. The stop is tested first and wins over a waiting message.
  if (poll(p, 2, -1) <= 0 || p[1].revents) return 0x1104;
  return p[0].revents ? 0 : 0x1104;
}

void MessageLoop(int stopFd) {
  CapiLog(1, -1, "start of message thread");
  int emptyRounds = 0;
  while (Registered()) {
    // The id is read anew in each round and tested again, since a close may clear it between the
    // loop condition and this line.
    const unsigned appl = G().appl.load();
    if (!appl) break;
    if (WaitMessage(appl, stopFd) != 0) {
      // A wait that ends without a message shows that the descriptor is not stuck readable, so the
      // count of empty rounds starts again.
      emptyRounds = 0;
      continue;
    }
    if (!Registered()) break;
    uint8_t* msg = nullptr;
    unsigned r = CapiGet(appl, &msg);
    // With the default of 5, the first four empty reads in a row each lead to a pause of 10 ms and
    // another try. The fifth is turned into 0x1109, the same value as a missing CAPI, and takes
    // the path to EmergencyStop.
    if (r == 0x1104) {
      // The wait said a message is there, yet the queue is empty: once is
      // chance, again and again is a peer that is gone.
      if (++emptyRounds >= g_deadRounds.load()) r = 0x1109;
    } else {
      emptyRounds = 0;
    }
    if (r == 0x1109) {
      CapiLog(0, -1, "MessageLoop: CapiGetMessage: error #%04x", r);
      EmergencyStop();
      break;
    }
    if (r != 0) {
      // 0x1104 and 0x1101 are left out of the log, so repeated rounds do not fill it, but they
      // still go through the pause below.
      if (r != 0x1104 && r != 0x1101) CapiLog(0, -1, "MessageLoop: CapiGetMessage: error #%04x", r);
      std::this_thread::sleep_for(10ms);  // never spin on an error
      continue;
    }
    if (!msg) continue;
    // The first two bytes are the message length, low byte first: 1E 00 means 30 bytes. The
    // message is handled fully before the next CapiGet, so handlers may read the library's buffer
    // in place.
    CapiDispatch(msg, size_t(msg[0] | msg[1] << 8));
  }
  CapiLog(1, -1, "end of message loop");
}

// Declared early because OpenLocked undoes a half-finished open with it.
int CloseLocked();

// Ends (after a close or a fatal error) and collects the message thread.
void JoinMessageThread() {
  // The registration must be cleared before this is called. The descriptor only wakes the thread,
  // and the loop ends because Registered() is then false; otherwise the join would not return.
  // Nobody reads the counter back, so the wake-up also holds for a thread that has not reached its
  // poll yet.
  if (g_stopFd >= 0) {
    const uint64_t one = 1;
    if (write(g_stopFd, &one, sizeof one) < 0) CapiLog(0, -1, "message thread: stop not signalled");
  }
  if (g_messageThread.joinable()) g_messageThread.join();
  // Closed after the join: while the thread may still poll it, the number must not be freed and
  // given to another file.
  if (g_stopFd >= 0) close(g_stopFd);
  g_stopFd = -1;
}

}  // namespace

// ------------------------------------------------------------------ public

void CapiDispatch(const uint8_t* message, size_t size) {
  // Checks the message and sends it on by subcommand and command. It runs on the calling thread,
  // and handlers get the reader placed after the header. Commands without a case leave the switch
  // and reach the log line at the end.
  CapiReader r(message, size);
  if (!r.Ok()) {
    CapiLog(0, -1, "message of %zu bytes, dropped", size);
    return;
  }
  const uint8_t cmd = r.Command(), sub = r.Subcommand();
  if (sub == CAPI_CONF) {
    switch (cmd) {
      case CAPI_CMD_ALERT:
      case CAPI_CMD_INFO: {
        uint32_t ident = 0;
        uint16_t info = 0;
        if (!r.R32(&ident) || !r.R16(&info)) {
          CapiLog(0, -1, "%s: message too short, dropped", CapiMessageName(cmd, sub).c_str());
          return;
        }
        LogConf(CapiMessageName(cmd, sub).c_str(), r.Number(), info, CapiFindChannel(ident));
        return;
      }
      case CAPI_CMD_CONNECT: return CapiOnConnectConf(r);
      case CAPI_CMD_LISTEN: return OnListenConf(r);
      case CAPI_CMD_FACILITY: return OnFacilityConf(r);
      case CAPI_CMD_MANUFACTURER: return OnManufacturer(r, false);
      case CAPI_CMD_DISCONNECT:
      case CAPI_CMD_SELECT_B_PROTOCOL:
      case CAPI_CMD_CONNECT_B3:
      case CAPI_CMD_DISCONNECT_B3:
      case CAPI_CMD_DATA_B3:
        return OnAddressedConf(r);
    }
  } else if (sub == CAPI_IND) {
    switch (cmd) {
      // Passes the length from the message and not size, so the copy for the ring thread ends
      // where the message does.
      case CAPI_CMD_CONNECT: return OnConnectInd(message, r.Length());
      case CAPI_CMD_MANUFACTURER: return OnManufacturer(r, true);
      case CAPI_CMD_CONNECT_ACTIVE:
      case CAPI_CMD_DISCONNECT:
      case CAPI_CMD_INFO:
      case CAPI_CMD_FACILITY:
      case CAPI_CMD_CONNECT_B3:
      case CAPI_CMD_CONNECT_B3_ACTIVE:
      case CAPI_CMD_DISCONNECT_B3:
      case CAPI_CMD_DATA_B3:
        return CapiOnCallIndication(r);
    }
  }
  CapiLog(1, -1, "unknown message %02x %02x", cmd, sub);
}

// Both values are atomics read in each round, so a change takes effect while the loop runs. waitMs
// matters only without a descriptor to poll.
void CapiSetLoopTiming(int waitMs, int deadRounds) {
  g_waitMs = waitMs;
  g_deadRounds = deadRounds;
}

namespace {

// Runs with g_openMu held and works in numbered steps that build on each other. Failures before
// the registration return directly, after freeing the table if it exists; later ones go through
// CloseLocked. The result is AUDIO_OK, an adapter error or the value of CapiLibLoad.
int OpenLocked() {
  // The library writes to its remote socket without MSG_NOSIGNAL: a peer
  // that went away must give an error there, not end the process.
  struct sigaction old {};
  // The signal setting belongs to the whole process, so it is changed only from the default; a
  // handler the host has installed stays.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  // 1. The library.
  char library[ZUVA_MAX_PATH] = {};
  ProfileGetString(kCapiSection, "capi_library", library, sizeof library);
  if (!CapiLibLoaded()) {
    const int r = CapiLibLoad(library[0] ? library : "libcapi20.so.3");
    if (r) return r;
  }
  // 2.
  if (Registered()) return AUDIO_ERR_ACTIVE;
  // A message thread that ended on a fatal error is gone; collect it.
  JoinMessageThread();
  // Threads of an earlier session may still use the old connection table, so they are waited for
  // before a new one is allocated below.
  CapiJoinThreads();
  char remote[128] = {};
  ProfileGetString(kCapiSection, "capi_remote", remote, sizeof remote);
  CapiLibConfigure(remote);
  // 3.
  CapiPurgeTempLogs();
  CapiLogHeader();
  CapiLog(0, -1, "AudioOpen(): start initializing CAPI");
  // 4.
  unsigned r = CapiInstalled();
  if (r) {
    CapiLog(0, -1, "CapiInstalled(): 0x%04x", r);
    return AUDIO_ERR_CAPI_MISSING;
  }
  CapiLog(0, -1, "CAPI installed");
  // 5.
  CapiGlobals& g = G();
  if ((r = CapiGetVersion(g.version)) != 0) {
    CapiLog(0, -1, "CapiGetVersion(): 0x%04x", r);
    return AUDIO_ERR_INIT;
  }
  CapiLog(0, -1, "CAPI %u.%u (DLL %u.%u)", g.version[0], g.version[1], g.version[2], g.version[3]);
  if (g.version[0] != 2) {
    CapiLog(0, -1, "Wrong CAPI Version (not 2.x)");
    return AUDIO_ERR_CAPI_VERSION;
  }
  // 6.
  memset(g.manufacturer, 0, sizeof g.manufacturer);
  CapiGetManufacturer(g.manufacturer);
  CapiLog(0, -1, "Manufacturer <%s>", CapiPrintable(g.manufacturer, sizeof g.manufacturer).c_str());
  g.extensionId = CapiExtensionId(g.manufacturer);
  CapiLog(0, -1, g.extensionId ? "Using extensions for manufacturer" : "No known extensions for manufacturer");
  // 7.
  CapiTables& t = T();
  uint8_t profile[64] = {};
  if ((r = CapiGetProfile(0, profile)) != 0) {
    CapiLog(0, -1, "CapiGetProfile(0): 0x%04x", r);
    return AUDIO_ERR_INIT;
  }
  // Controllers are numbered from 1 and used as indexes into t.controllers, so the reported number
  // is capped at kCapiMaxControllers.
  t.controllerCount = std::min(int(profile[0] | profile[1] << 8), kCapiMaxControllers);
  CapiLog(0, -1, "number of controllers: %d", t.controllerCount);
  // 8.
  const uint32_t ctrlMask = uint32_t(ProfileGetInt(kCapiSection, "ctrl_mask"));
  t.totalBChannels = 0;
  for (int n = 1; n <= t.controllerCount; ++n) {
    CapiController& c = t.controllers[n];
    Store(c.listenState, kListenNoProfile);
    Store(c.supportedServices, 0);
    c.services = 0;
    // Bit n - 1 stands for controller n: a ctrl_mask of 5 excludes controllers 1 and 3. The test
    // for 32 keeps the shift within the width of the mask. Excluded controllers still listen for
    // incoming calls.
    c.excluded = n <= 32 && (ctrlMask >> (n - 1) & 1u);
    memset(c.profile, 0, sizeof c.profile);
    if ((r = CapiGetProfile(unsigned(n), c.profile)) != 0) {
      CapiLog(0, -1, "CapiGetProfile(%d): 0x%04x", n, r);
      // The state stays at kListenNoProfile, so the controller adds no B-channels and gets no
      // listen request later.
      continue;
    }
    CapiLog(0, -1, c.excluded ? "controller #%d is excluded from outgoing connections" : "controller #%d", n);
    CapiLog(0, -1, " number of B-channels  %d", c.BChannels());
    CapiLog(0, -1, " global options        %s", Bits(c.GlobalOptions(), 8).c_str());
    if (!(c.GlobalOptions() & kCapiOptDtmf)) CapiLog(0, -1, " warning: does not support DTMF");
    if (!(c.GlobalOptions() & kCapiOptSupplementary)) CapiLog(0, -1, " warning: does not support Supplementary Services");
    if (!(c.GlobalOptions() & kCapiOptInterconnect)) CapiLog(0, -1, " warning: does not support Line Interconnect");
    CapiLog(0, -1, " B1 protocol options   %s", Bits(c.B1Mask(), 10).c_str());
    CapiLog(0, -1, " B2 protocol options   %s", Bits(c.B2Mask(), 13).c_str());
    CapiLog(0, -1, " B3 protocol options   %s", Bits(c.B3Mask(), 8).c_str());
    // Set before the message thread exists. If it were set after the request, it could overwrite a
    // confirmation that had already come in.
    Store(c.listenState, kListenPending);
    t.totalBChannels += c.BChannels();
  }
  // 9.
  CapiSetServices();
  // 10.
  g.faxMaxBitrate = ProfileGetInt(kCapiSection, "fax_max_bitrate");
  if (g.faxMaxBitrate) CapiLog(0, -1, "max bitrate for fax set to %d", g.faxMaxBitrate);
  g.faxCip = uint16_t(ProfileGetInt(kCapiSection, "fax_cip"));
  if (g.faxCip) CapiLog(0, -1, "CIP for fax set to %d", g.faxCip);
  // 11.
  if (!CapiAllocTable(2 * t.totalBChannels)) {
    CapiLog(0, -1, "AudioOpen(): no memory for %d connections", 2 * t.totalBChannels);
    // With no B-channels the table has no records to hold, and a failure is then reported as
    // missing CAPI instead of missing memory.
    return t.totalBChannels ? AUDIO_ERR_MEMORY : AUDIO_ERR_CAPI_MISSING;
  }
  // 12.
  unsigned appl = 0;
  // Two B-channels in all give a table of four records and a registration for two connections,
  // each with 7 blocks of 2048 bytes. An id of 0 counts as a failure too, because 0 stands for
  // "not registered" everywhere else.
  if ((r = CapiRegister(unsigned(t.totalBChannels), 7, 2048, &appl)) != 0 || !appl) {
    CapiLog(0, -1, "CapiRegister(): 0x%04x", r);
    CapiFreeTable();
    return AUDIO_ERR_INIT;
  }
  // Stored before the thread starts, since MessageLoop would otherwise find no registration and
  // end at once.
  g.appl = appl;
  CapiLog(0, -1, "CAPI registered");
  // 13.
  try {
    g_stopFd = eventfd(0, EFD_CLOEXEC);
    // Not fatal: with -1 as the stop descriptor WaitMessage uses the library's timed wait, and a
    // close is noticed after that time at the latest.
    if (g_stopFd < 0) CapiLog(0, -1, "message thread: no stop descriptor, waits of %d ms", g_waitMs.load());
    g_messageThread = std::thread(MessageLoop, g_stopFd);
  } catch (...) {
    CapiLog(0, -1, "start of messageloop failed");
    // std::thread throws when no thread can be started. CloseLocked then releases the
    // registration, frees the table and closes the stop descriptor.
    CloseLocked();
    return AUDIO_ERR_RESOURCE;
  }
  // 14.
  int suitable = 0;
  for (int n = 1; n <= t.controllerCount; ++n) {
    CapiController& c = t.controllers[n];
    if (Load(c.listenState) == kListenNoProfile) continue;
    if ((r = unsigned(MakeListenReq(unsigned(n)))) != 0) {
      CapiLog(0, -1, "LISTEN_REQ(ctrl #%d): 0x%04x", n, r);
      continue;
    }
    // Waits up to 600 times 100 ms, one minute for each controller, and ends early when the answer
    // comes or an emergency stop clears the registration. The answer is stored by OnListenConf on
    // the message thread, so that thread must already run.
    for (int i = 0; i < 600 && Load(c.listenState) == kListenPending && Registered(); ++i) std::this_thread::sleep_for(100ms);
    // Only 0 counts as listening. A refusal with another info value also ends the wait and takes
    // the branch below. One suitable controller is enough for the open to succeed.
    if (Load(c.listenState) == 0) {
      ++suitable;
    } else {
      CapiLog(0, -1, "LISTEN_REQ timed out for ctrl #%d", n);
    }
  }
  // 15.
  if (!suitable) {
    CapiLog(0, -1, "no suitable controller found");
    // Calls CloseLocked and not CapiClose, which would try to take g_openMu a second time on this
    // thread and hang.
    CloseLocked();
    return AUDIO_ERR_CAPI_MISSING;
  }
  CapiLog(0, -1, "%d suitable controller found", suitable);
  CapiLog(0, -1, "listening for call");
  // 16.
  for (int n = 1; n <= t.controllerCount; ++n) {
    CapiController& c = t.controllers[n];
    if (Load(c.listenState) != 0 || !(c.GlobalOptions() & kCapiOptSupplementary)) continue;
    // Cleared before the question is sent, so that a non-zero value can only come from the answer.
    // The wait lasts at most 100 times 10 ms; a controller that stays silent is left without
    // notifications, and the open goes on.
    Store(c.supportedServices, 0);
    const uint8_t empty[1] = {0};
    if (MakeFacilityReq(-1, unsigned(n), kCapiSelectorSupplementary, 0, empty, 1) == 0) {
      for (int i = 0; i < 100 && !Load(c.supportedServices) && Registered(); ++i) std::this_thread::sleep_for(10ms);
      const uint32_t mask = Load(c.supportedServices);
      if (mask) {
        // A CAPI struct: the length 4, then the mask with its low byte first. A mask of 0x21
        // becomes 04 21 00 00 00.
        const uint8_t listen[5] = {4, uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24)};
        MakeFacilityReq(-1, unsigned(n), kCapiSelectorSupplementary, 1, listen, sizeof listen);
      }
    }
    if (c.GlobalOptions() & kCapiOptInterconnect)
      MakeFacilityReq(-1, unsigned(n), kCapiSelectorInterconnect, 0, empty, 1);
    if (g.extensionId == kCapiExtTeSystems) MakeManufacturerReq(unsigned(n));
  }
  // 17.
  const int ect = ProfileGetInt(kCapiSection, "ect_type");
  t.paramDefaults[0] = 100;
  t.paramDefaults[1] = 100;
  t.paramDefaults[2] = 2048;
  // An ect_type outside 0 to 5 falls back to 0.
  t.paramDefaults[3] = ect >= 0 && ect <= 5 ? ect : 0;
  t.paramDefaults[4] = 0;
  if (CapiLogGetSettings().debug > 0) CapiStatusStart();
  return AUDIO_OK;
}

int CloseLocked() {
  CapiLog(0, -1, "AudioClose()");
  // Cleared before anything is waited for, because the loops of the threads test it. The old id is
  // kept for the release below.
  const unsigned appl = G().appl.exchange(0);
  // The message thread and the ring, play and status threads end at their
  // next check; each is waited for before the table goes.
  CapiStatusStop();
  JoinMessageThread();
  CapiJoinThreads();
  // Tested after the joins, so a close that follows an emergency stop still collects the ended
  // thread, although there is no registration left to release.
  if (!appl) return AUDIO_ERR_NOT_ACTIVE;
  const unsigned r = CapiRelease(appl);
  // A failed release is logged only; the table and the library go all the same, as the threads
  // that used them have ended.
  if (r) CapiLog(0, -1, "CapiRelease(): 0x%04x", r);
  CapiSetCallback(nullptr);
  CapiFreeTable();
  CapiLog(0, -1, "AudioClose() OK");
  CapiLibUnload();
  return AUDIO_OK;
}

}  // namespace

// With AUDIO_ERR_ACTIVE the library stays loaded, because the running session is still using it.
int CapiOpen() {
  std::lock_guard<std::mutex> openLock(g_openMu);
  const int r = OpenLocked();
  // The Linux library keeps its remote connection once it has used it; a
  // failed open unloads it, so the next open reaches a peer that came back.
  if (r != AUDIO_OK && r != AUDIO_ERR_ACTIVE && !Registered()) CapiLibUnload();
  return r;
}

// Waits for an open in progress, which may take a minute for each controller that does not answer.
// It must not be called on the message thread, since CloseLocked joins that thread and a thread
// cannot wait for itself.
int CapiClose() {
  std::lock_guard<std::mutex> openLock(g_openMu);
  return CloseLocked();
}
