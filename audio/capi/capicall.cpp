/*
 * Carries calls through their life on CAPI: rings the server for incoming ones, places and clears
 * outgoing ones, plays files, passes blocks both ways and turns the controller's indications into
 * server events. Each call is a record in the shared table, found by its channel, whose state and
 * flags are accessed atomically because exports, message handling, ring threads and sending
 * threads work on it together. Exports mostly just send a request; the indication that follows
 * makes the change. Ring and sending threads remember the record's generation and give up once it
 * differs. The play lock guards the play buffer, the table lock line choice and bridging.
 */
#include "audio/capi/capicall.h"

#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "audio/capi/capiadapter.h"
#include "audio/capi/capiconn.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capiservice.h"
#include "audio/wav.h"
#include "common/log.h"
#include "common/profile.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Length of one ring step in milliseconds. CapiRingCall waits 31 steps before the first ring event
// and 26 before each later one, so 100 gives 3.1 s and then 2.6 s.
std::atomic<int> g_ringStepMs{100};

CapiTables& T() { return CapiGetTables(); }

// Answers null for a number outside the table, so a channel of -1 (no call found, no bridge
// partner) can be passed in without a check before.
CapiConnection* Rec(int channel) {
  return channel >= 0 && channel < T().connectionCount ? &T().connections[channel] : nullptr;
}

// Flags are changed by an atomic read-modify-write: different threads set different bits of the
// same word, and a plain load and store could lose one of them.
uint32_t SetFlags(CapiConnection& c, uint32_t bits) { return std::atomic_ref<uint32_t>(c.flags).fetch_or(bits); }
void ClearFlags(CapiConnection& c, uint32_t bits) { std::atomic_ref<uint32_t>(c.flags).fetch_and(~bits); }
bool HasFlag(const CapiConnection& c, uint32_t bit) { return Load(c.flags) & bit; }

// Flags of this module besides those of capiconn.h.
enum : uint32_t {
  // Needed when the B3 connection was opened early: it tells the CONNECT_B3_ACTIVE handling
  // whether AUDIOCB_CALL is due now or has to wait until the call is answered.
  kConnActive = 1u << 8,        // CONNECT_ACTIVE_IND came
  kConnHangupWanted = 1u << 9,  // AudioHangup before the PLCI was known
};

// A channel of the exports: in range and holding a call that has not ended.
// Once the server heard of the end, the channel is no call's any more.
CapiConnection* Busy(int channel) {
  // OnDisconnect and CapiOnConnectConf set kConnEnded before they send AUDIOCB_HANGUP, so an
  // export called from inside that event is refused although the record is not free yet.
  CapiConnection* c = Rec(channel);
  return c && Load(c->state) != CAPI_IDLE && !HasFlag(*c, kConnEnded) ? c : nullptr;
}

// CAPI keeps the controller number in the low seven bits of a PLCI: 0x0102 belongs to controller
// 2.
int ControllerOf(const CapiConnection& c) { return int(Load(c.plci) & 0x7F); }

// Callers type PINs and access codes as keys, and the CAPI log is written
// at every debug level a site runs with: it shows how many keys, never which.
std::string DtmfMasked(size_t count) { return std::string(count, '*'); }

// Copies at most 31 bytes of a number into a 32-byte field.
void SetNumber(char* field, const uint8_t* digits, size_t n) {
  // One byte is kept back for the terminator: of 40 digits the first 31 remain, and a length of 0
  // gives an empty string.
  n = std::min(n, size_t(AUDIO_NUMBER_SIZE - 1));
  memcpy(field, digits, n);
  field[n] = 0;
}

// Fills the server's record with pointers into the connection itself, not copies. The connection
// must therefore stay taken until the callback has returned, which is why the hang-up events are
// sent before CapiFreeConnection. The fax result is attached on request, for the hang-up of a fax
// call.
struct CallInfoRecord {
  AudioCallInfo info{};
  explicit CallInfoRecord(CapiConnection& c, bool withFax = false) {
    info.calling = c.calling;
    info.called = c.called;
    info.redirecting = c.third;
    info.fourth = c.fourth;
    info.faxStationId = c.remoteFaxId;
    if (withFax) info.fax = &c.faxResult;
  }
};

// --------------------------------------------------------------- tables

int16_t g_decode[256];
// Indexed by sample + 32768, so -32768 is entry 0, silence entry 32768 and 32767 entry 65535. Like
// g_decode it has the reversed bit order of the line built in, so a conversion is one lookup per
// sample.
uint8_t g_encode[65536];

void BuildTables() {
  static std::once_flag once;
  // Several channels may convert their first block at the same moment; one fills the tables and
  // the others wait here until they are complete.
  std::call_once(once, [] {
    for (int b = 0; b < 256; ++b) g_decode[b] = G711AlawToLinear(WavReverseBits(uint8_t(b)));
    for (int s = -32768; s < 32768; ++s) g_encode[s + 32768] = WavReverseBits(G711LinearToAlaw(int16_t(s)));
  });
}

// Applies a volume as a fixed-point factor of 1/256. At 50 per cent the factor is 128 and a sample
// of 1000 becomes 500; at 200 per cent it is 512 and 20000 would become 40000, which is clamped to
// 32767. The clamp also keeps the index into g_encode within the table.
int Scale(int sample, int factor) { return std::clamp((sample * factor) >> 8, -32768, 32767); }
// 100 per cent gives 256, which leaves samples unchanged. The division cuts off: 33 per cent gives
// 84, not 84.48.
int Factor(int volume) { return (volume * 256) / 100; }

// --------------------------------------------------------------- sending

// The sending thread's channel (-1 on other threads): a stop asked from
// inside its own callback must not wait for itself.
thread_local int t_sendChannel = -1;

// Takes the audio away but does not wait. The sending thread finds no buffer on its next turn and
// ends through GoesOn, which sends the final progress and play-end events. A second call changes
// nothing more, since free accepts null.
void StopPlay(CapiConnection& c) {
  if (Load(c.state) == CAPI_IDLE) return;
  CSectionEnter(&c.playLock, 30000, "capicall.cpp", __LINE__);
  free(c.playBuffer);
  // Stored atomically: AudioGetState reads them without the lock.
  Store(c.playBuffer, static_cast<uint8_t*>(nullptr));
  Store(c.playLength, 0u);
  Store(c.playPosition, 0u);
  // The sending thread writes it outside the lock.
  Store(c.lastSendTime, 0u);
  CSectionLeave(&c.playLock, "capicall.cpp", __LINE__);
}

// Stops playing and waits until the channel's sending thread has ended:
// before the record is freed without limit, else for at most 1000 ms. Not
// from inside a callback: the sending thread may wait for the adapter lock
// that the caller holds.
void StopAndWait(int channel, CapiConnection& c, bool freeing) {
  StopPlay(c);
  if (t_sendChannel == channel || CapiInCallback()) return;
  // sendThread is a mark, not a handle: CapiSendFile sets it, and GoesOn or the end of
  // SendFileLoop clears it. Polling it is how the end of the thread is noticed here.
  for (int i = 0; Load(c.sendThread) && (freeing || i < 1000); ++i) std::this_thread::sleep_for(1ms);
}

// The 32-bit count wraps after about 49.7 days. Callers take unsigned differences, which stay
// right across the wrap: 5 minus 0xFFFFFFFB is 10.
uint32_t NowMs() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

int SendChecked(int channel, CapiConnection& c, const uint8_t* data, size_t length, uint32_t generation) {
  const int partner = Load(c.loopbackPartner);
  // A bridged channel gets its audio from the partner through OnDataB3, so the server's own blocks
  // are refused while the partner's B3 connection is up. Once that is down, sending works again.
  if (partner >= 0 && Rec(partner) && Load(Rec(partner)->state) == CAPI_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
  if (Load(c.state) != CAPI_CONNECT_B3_ACTIVE || HasFlag(c, kConnDisconnectPending)) return AUDIO_ERR_STATE;
  if (Load(c.type) < AUDIO_CONN_SPEECH || Load(c.type) > AUDIO_CONN_FAX) return AUDIO_ERR_STATE;
  // SendFileLoop takes a positive result as "not yet" and tries the same block again; 0 and
  // negative results are final.
  return MakeDataB3Req(channel, data, length, generation);
}

// Must be called without the play lock: the callback may answer with AudioSendFile, which takes
// that lock. The zero progress comes first, so the server sees the count run out before it hears
// of the end.
void PlayEnded(int channel) {
  CapiCallback(channel, AUDIOCB_PLAY_PROGRESS, 0, 0, nullptr);
  CapiCallback(channel, AUDIOCB_PLAY_END, 0, 0, nullptr);
}

// The sending thread ends: its events, then, under the play lock, either a
// file appended meanwhile keeps it going (true) or the channel forgets it,
// so the next AudioSendFile starts a new one.
bool GoesOn(int channel, CapiConnection& c, uint32_t generation) {
  // The events go out while the sendThread mark is still set. A server that answers the play end
  // with its next AudioSendFile thus appends to the buffer without starting a second thread, and
  // the check below finds the new audio and keeps this thread going.
  PlayEnded(channel);
  CSectionEnter(&c.playLock, 30000, "capicall.cpp", __LINE__);
  const bool more = CapiIsOpen() && Load(c.generation) == generation && c.playBuffer &&
                    c.playPosition < c.playLength && Load(c.state) == CAPI_CONNECT_B3_ACTIVE &&
                    !HasFlag(c, kConnDisconnectPending);
  // Cleared under the lock that CapiSendFile holds while it appends and looks at the mark. Either
  // its audio was there in time for the check above, or it finds no mark and starts a thread; no
  // file is left lying without a sender.
  if (!more) Store(c.sendThread, nullptr);
  CSectionLeave(&c.playLock, "capicall.cpp", __LINE__);
  return more;
}

// Each turn takes one block out of the play buffer under the lock, reports the progress and offers
// the block to the controller until it is taken. Neither callback nor sending happens under the
// play lock, so a stop or an append gets through in between.
void SendFileLoop(int channel, uint32_t generation) {
  t_sendChannel = channel;
  // Time-critical where the system allows it; elsewhere the thread keeps
  // its normal priority without a word.
  sched_param priority{};
  priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
  CapiConnection& c = T().connections[channel];
  // Speech is 8000 bytes a second on the line, so 512 bytes last 64 ms. Data and fax go out in
  // larger blocks.
  const size_t block = Load(c.type) == AUDIO_CONN_SPEECH ? 512 : 2048;
  uint8_t data[2048];
  uint32_t lastAttempt = NowMs();
  bool forgotten = false;  // GoesOn took the mark away
  while (CapiIsOpen() && Load(c.generation) == generation) {
    if (Load(c.state) != CAPI_CONNECT_B3_ACTIVE) {
      StopPlay(c);
      if (GoesOn(channel, c, generation)) continue;
      forgotten = true;
      break;
    }
    CSectionEnter(&c.playLock, 30000, "capicall.cpp", __LINE__);
    if (!c.playBuffer || c.playLength == 0 || c.playPosition >= c.playLength || HasFlag(c, kConnDisconnectPending)) {
      // Tells audio that has run out or is cut off by the clearing of the call from audio that
      // StopPlay has already taken away. StopPlay takes the lock itself, so it is called after the
      // lock has been left.
      const bool stop = c.playBuffer != nullptr;
      CSectionLeave(&c.playLock, "capicall.cpp", __LINE__);
      if (stop) StopPlay(c);
      if (GoesOn(channel, c, generation)) continue;
      forgotten = true;
      break;
    }
    // Counted before this block is taken: 1200 bytes of speech are reported as 1200, 688 and 176,
    // and PlayEnded adds the 0.
    const uint32_t remaining = c.playLength - c.playPosition;
    const size_t n = std::min<size_t>(block, remaining);
    // Copied out because the lock is released before sending, and StopPlay or an append may free
    // the buffer while this block still waits for the controller.
    memcpy(data, c.playBuffer + c.playPosition, n);
    // The position moves on before the block is sent, still under the lock. An append in the
    // meantime then carries over just the bytes behind this block and does not queue it twice.
    Store(c.playPosition, c.playPosition + uint32_t(n));
    CSectionLeave(&c.playLock, "capicall.cpp", __LINE__);
    CapiCallback(channel, AUDIOCB_PLAY_PROGRESS, 0, int(remaining), nullptr);
    int r;
    for (;;) {
      r = SendChecked(channel, c, data, n, generation);
      const uint32_t now = NowMs();
      if (now - lastAttempt > 250) CapiLog(2, channel, "AudioSendData late %u ms", now - lastAttempt - 250);
      lastAttempt = now;
      if (r <= 0) break;
      // Paced by the confirmations: 7 blocks wait in the controller.
      std::this_thread::sleep_for(10ms);
      // Leaves with r still positive. The test behind the loop then goes back to the outer loop,
      // which drops this block and finds out why the playing has to end.
      if (!CapiIsOpen() || Load(c.generation) != generation) break;
      if (Load(c.state) != CAPI_CONNECT_B3_ACTIVE || !Load(c.playBuffer) || HasFlag(c, kConnDisconnectPending)) break;
    }
    if (r > 0) continue;
    const uint32_t now = NowMs();
    const uint32_t last = Load(c.lastSendTime);
    // lastSendTime is 0 for the first block and after StopPlay, so the pause between two files
    // does not count as lateness. Otherwise a gap of 300 ms between two blocks counts as 50 ms
    // late.
    if (last && now - last > 250) {
      const uint32_t lag = now - last - 250;
      ++c.lateBlocks;
      c.lagSum += lag;
      c.maxLag = std::max(c.maxLag, lag);
      CapiLog(1, channel, "buffer late %u ms", lag);
    }
    Store(c.lastSendTime, now);
    ++c.blocksOut;
    // The exchange takes the time and clears it in one step, so the delay is logged for one block
    // after playing was requested and not for the blocks that follow.
    if (const uint32_t requested = std::atomic_ref<uint32_t>(c.playRequested).exchange(0))
      CapiLog(1, channel, "first block %u ms after AudioSendFile", now - requested);
  }
  // The loop also ends without GoesOn, when the adapter closes or the call's
  // record moved on: the mark goes all the same, or a hang-up handled on the
  // message thread would wait for this thread for ever and the close with it.
  // Once GoesOn has let it go, the mark may be a new sending thread's; so may
  // it be in a record that moved on, which its release has cleared already.
  if (!forgotten) {
    CSectionEnter(&c.playLock, 30000, "capicall.cpp", __LINE__);
    if (Load(c.generation) == generation) Store(c.sendThread, nullptr);
    CSectionLeave(&c.playLock, "capicall.cpp", __LINE__);
  }
  CapiLog(1, channel, "end of sendfile loop");
}

void LogStatistics(int channel, const CapiConnection& c) {
  CapiLog(1, channel, "=== connection statistics");
  // Connected sets the start time, so a call that was never connected shows a duration of 0.
  if (c.startTime)
    CapiLog(1, channel, "duration:   %u seconds", uint32_t(time(nullptr)) - c.startTime);
  else
    CapiLog(1, channel, "duration:   0");
  CapiLog(1, channel, "buffer out: %u", c.blocksOut);
  // The test also keeps the divisor of the average lag from being 0. Three late blocks of 200 are
  // printed as 1.50%.
  if (c.lateBlocks) {
    CapiLog(1, channel, " late:    %u (%.2f%%)", c.lateBlocks, c.blocksOut ? 100.0 * c.lateBlocks / c.blocksOut : 0.0);
    CapiLog(1, channel, " max lag: %u ms", c.maxLag);
    CapiLog(1, channel, " avg lag: %u ms", c.lagSum / c.lateBlocks);
  }
  CapiLog(1, channel, "buffer in:  %u", c.blocksIn);
}

// --------------------------------------------------------------- ringing

// The CONNECT_IND's numbers: the digits behind the struct's leading bytes.
void LogNumberType(int channel, uint8_t octet) {
  CapiLog(1, channel, " type   %02x (%s)", octet, CapiNumberTypeText(octet).c_str());
}

void LogScreening(int channel, uint8_t octet) {
  CapiLog(1, channel, " screen %02x (%s)", octet, CapiScreeningText(octet).c_str());
}

// The first byte holds the number's type and plan, the digits follow: 81 31 32 33 gives "123". An
// empty struct leaves the field as it is.
void ReadCalled(CapiConnection& c, const uint8_t* p, size_t n, int channel) {
  if (n < 1) return;
  LogNumberType(channel, p[0]);
  SetNumber(c.called, p + 1, n - 1);
}

// The calling number has two leading bytes, type and screening, before its digits; anything
// shorter holds no number and is passed over.
void ReadCalling(CapiConnection& c, const uint8_t* p, size_t n, int channel) {
  if (n < 2) return;
  LogNumberType(channel, p[0]);
  LogScreening(channel, p[1]);
  std::string number;
  // 0x21 marks a national number in the ISDN numbering plan, which comes without its leading zero:
  // the digits 301234 become 0301234, as they would be dialled.
  if (p[0] == 0x21) number = "0";
  number.append(reinterpret_cast<const char*>(p + 2), n - 2);
  char prefix[AUDIO_NUMBER_SIZE] = {};
  ProfileGetString(kCapiSection, "ignore_prefix", prefix, sizeof prefix);
  // Compared after the zero was put in front, so the configured prefix has to include it. With a
  // prefix of "0" the number 0301234 goes back to 301234; a number shorter than the prefix does
  // not match.
  if (prefix[0] && number.compare(0, strlen(prefix), prefix) == 0) number.erase(0, strlen(prefix));
  SetNumber(c.calling, reinterpret_cast<const uint8_t*>(number.data()), number.size());
  if (prefix[0])
    CapiLog(1, channel, " calling number = '[%s]%s'", prefix, CapiPrintable(c.calling, sizeof c.calling).c_str());
  else
    CapiLog(1, channel, " calling number = '%s'", CapiPrintable(c.calling, sizeof c.calling).c_str());
}

// The callback of a ring: with no callback set the call stays undecided.
int RingCallback(int channel, int p1, AudioRingInfo* info) {
  // AUDIO_INFO_SIZE is the size of AudioCallInfo but holds for AudioRingInfo too, as both are nine
  // pointer-sized words.
  return CapiRingCallback(channel, AUDIOCB_RING, p1, AUDIO_INFO_SIZE, info);
}

// Turns the server's answer into the reject value of the CAPI response: 1 ignore, 2 normal
// clearing, 3 busy. The answers 1 to 5 pass through unchanged although they mean "accept as this
// type"; CapiRingCall has to replace them before the value is used.
int RejectOf(int answer) {
  switch (answer) {
    case AUDIO_RING_REJECT_BUSY: return 3;
    case AUDIO_RING_REJECT:
    case AUDIO_RING_REJECT_CALLBACK: return 2;
    case AUDIO_RING_IGNORE: return 1;
    default: return answer;
  }
}

}  // namespace

// Read anew for each step, so a change also reaches calls that are already ringing. A step of 10
// ms brings the first ring event after 310 ms.
void CapiSetRingStep(int ms) { g_ringStepMs = ms; }

// One line byte becomes one 16-bit sample, so the output needs room for twice as many bytes as the
// input has.
void CapiAlawToPcm(int volume, const uint8_t* line, int16_t* samples, size_t count) {
  BuildTables();
  const int f = Factor(volume);
  for (size_t i = 0; i < count; ++i) samples[i] = int16_t(Scale(g_decode[line[i]], f));
}

void CapiPcmToAlaw(int volume, const int16_t* samples, uint8_t* line, size_t count) {
  BuildTables();
  const int f = Factor(volume);
  for (size_t i = 0; i < count; ++i) line[i] = g_encode[Scale(samples[i], f) + 32768];
}

// Runs for as long as the call rings, so it owns the message: the reader's pointers lead into it.
// Each path sets `taken` once, as soon as the record is filled in or given up, so that whoever
// waits for it is not held up by the ringing.
void CapiRingCall(std::vector<uint8_t> message, std::shared_ptr<CapiRingTaken> taken) {
  CapiReader r(message.data(), message.size());
  const int channel = AllocConnection();
  if (channel < 0) {
    CapiLog(0, -1, "CONNECT_IND: fatal: no connection resources");
    taken->Set();
    return;
  }
  CapiConnection& c = T().connections[channel];
  // Freeing and reusing the record changes its generation. Comparing with this value is how the
  // thread learns later that the channel has become another call's.
  const uint32_t generation = Load(c.generation);
  uint32_t plci = 0;
  uint16_t cip = 0;
  const uint8_t *called = nullptr, *calling = nullptr, *p = nullptr, *bc = nullptr;
  size_t calledN = 0, callingN = 0, n = 0, bcN = 0;
  const bool head = r.R32(&plci) && r.R16(&cip) && r.Struct(&called, &calledN) && r.Struct(&calling, &callingN);
  if (!head) {
    CapiLog(0, channel, "CONNECT_IND: message too short, dropped");
    CapiFreeConnection(channel);
    taken->Set();
    // The PLCI may have been read although the rest was cut off. The controller then still gets
    // its answer, 1 for ignore; with a PLCI of 0 there is nothing to address.
    if (plci) ReplyConnectInd(r.Number(), plci, 1, nullptr, nullptr);
    return;
  }
  Store(c.plci, plci & 0xFFFF);
  Store(c.state, CAPI_CONNECT);
  Store(c.type, AUDIO_CONN_SPEECH);
  CapiLog(1, channel, "%04x CONNECT_IND", r.Number());
  ReadCalled(c, called, calledN, channel);
  ReadCalling(c, calling, callingN, channel);
  // In the order in which CONNECT_IND carries these structs. The loop stops at the first one that
  // is absent, so a message that ends early is still accepted. Only the bearer capability (BC) is
  // kept for use below.
  static const char* const kDumps[] = {"called sub", "calling sub", "BC", "LLC", "HLC", "additional info", "second number"};
  for (const char* title : kDumps) {
    if (!r.Struct(&p, &n)) break;
    if (n) CapiLogStruct(channel, title, n, p);
    if (strcmp(title, "BC") == 0) bc = p, bcN = n;
  }
  if (!ProfileGetInt(kCapiSection, "allow_dup_ring") && CapiIsDuplicateRing(channel)) {
    CapiLog(1, channel, "CONNECT_IND for duplicate connection, ignoring");
    CapiFreeConnection(channel);
    taken->Set();
    ReplyConnectInd(r.Number(), plci, 1, nullptr, nullptr);
    return;
  }
  // A third octet of 0xA3 in the bearer capability means A-law audio. It decides for CIP 4 and 16,
  // which have no line of their own below: with the capability 80 90 A3 they count as speech,
  // without one the type stays 0 and the call is refused. CIP 1, 2 and 17 name the type themselves
  // and override it.
  int type = bcN == 3 && bc[2] == 0xA3 ? AUDIO_CONN_SPEECH : 0;
  if (cip == 1) type = AUDIO_CONN_SPEECH;
  if (cip == 2) type = AUDIO_CONN_DATA;
  if (cip == 17) type = AUDIO_CONN_FAX;
  Store(c.type, type);
  CapiLog(1, channel, " called number  = '%s'", CapiPrintable(c.called, sizeof c.called).c_str());
  CapiLog(1, channel, " CIP            = %d '%s'", cip, CapiCipName(cip));
  static const char* const kTypeNames[] = {"???", "voice", "data", "fax"};
  CapiLog(1, channel, " speech type    = %s", kTypeNames[type]);
  // The tests go from cheap to specific, and a missing protocol must be found before
  // CapiControllerSupports is asked about it. Just the first text has a place for the CIP; for the
  // others the extra argument is ignored.
  const char* refusal = nullptr;
  const int ctrl = int(plci & 0x7F);
  if (cip != 0 && cip != 1 && cip != 2 && cip != 4 && cip != 16 && cip != 17)
    refusal = "call rejected (not compatible, CIP=%d)";
  else if (type < 1 || type > 3)
    refusal = "call rejected (not speech, data or fax)";
  else if (!CapiGetBProtocol(type))
    refusal = "call rejected (no suitable b-protocol)";
  else if (!CapiControllerSupports(ctrl, CapiGetBProtocol(type)))
    refusal = "call rejected (b-protocol not supported by controller)";
  if (refusal) {
    CapiLog(1, channel, refusal, cip);
    taken->Set();
    // Kept until DISCONNECT_IND, as every reject but "ignore".
    ReplyConnectInd(r.Number(), plci, 7, nullptr, nullptr);
    return;
  }
  // The ring loop takes this exact value as "still ringing". It has to be set before the loop
  // starts, or `gone` would end the thread at once.
  Store(c.stateBits, AUDIO_STATE_RINGING);
  char ringCalling[AUDIO_RING_NUMBER_SIZE], ringCalled[AUDIO_RING_NUMBER_SIZE], ringThird[AUDIO_RING_NUMBER_SIZE];
  // One record on this thread's stack serves all rounds, so what the callback leaves in words 7
  // and 8 is still there at the next ring.
  AudioRingInfo ring{ringCalling, ringCalled, ringThird, "", "", intptr_t(time(nullptr)), 0, 0, 0};
  taken->Set();

  // The three ways in which ringing ends without an answer from here: the adapter was closed, the
  // record now belongs to another call, or the call was cleared and OnDisconnect set its state
  // bits to idle.
  auto gone = [&] {
    return !CapiIsOpen() || Load(c.generation) != generation || Load(c.stateBits) != AUDIO_STATE_RINGING;
  };
  int answer = -1;
  for (int round = 0; answer < 0; ++round) {
    const int steps = round == 0 ? 31 : 26;
    // The alert is sent from the second round on. A server that decides at the first ring event,
    // for example to reject, does so before the caller's side has been alerted.
    if (round == 1) MakeAlertReq(channel);
    // Each step ends at its time from the start of the round, so a late
    // wake-up (hundreds of ringing threads on a busy machine) does not make
    // the round longer.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
      // Looked at in each step and not once a round, so the thread ends about 100 ms after the
      // caller gives up and not after 2.6 s.
      if (gone()) return;
      next += std::chrono::milliseconds(g_ringStepMs.load());
      std::this_thread::sleep_until(next);
    }
    if (gone()) return;
    // With knocking switched off, a call that finds all B channels of its controller in use is not
    // shown to the server. It goes on ringing, and a later round signals it if a channel has
    // become free by then.
    const int used = CapiUsedBChannels(ctrl);
    if (!CapiLogGetSettings().knocking && ctrl >= 1 && ctrl <= T().controllerCount &&
        used >= int(T().controllers[ctrl].BChannels())) {
      CapiLog(1, channel, "call not signaled (all B-channels of Ctrl used/requested)");
      continue;
    }
    // Copied again for each round, because the callback may have written a forwarding number into
    // `called` and a number may have grown by overlap digits since.
    snprintf(ringCalling, sizeof ringCalling, "%s", c.calling);
    snprintf(ringCalled, sizeof ringCalled, "%s", c.called);
    snprintf(ringThird, sizeof ringThird, "%s", c.third);
    ++ring.ringCount;
    // Set before the callback, so that a call cleared while the server is still deciding is
    // followed by AUDIOCB_HANGUP; OnDisconnect sends none for a call the server never heard of.
    SetFlags(c, kConnSignalled);
    CapiLog(1, channel, "send callback AUDIOCB_RING");
    answer = RingCallback(channel, type, &ring);
    CapiLog(1, channel, "return from callback AUDIOCB_RING (return=0x%04x)", unsigned(answer));
    // The callback may take long, and the caller can hang up meanwhile. If the record was freed
    // then, the answer no longer belongs to a call.
    if (Load(c.generation) != generation) return;
  }
  int reject = RejectOf(answer);
  // An answer of 3 takes a call that rang as speech as a fax, if the controller can do it. The
  // type is stored here because the B protocol of the reply is looked up from it further down. 7
  // is CAPI's "incompatible destination".
  if (answer >= 1 && answer <= 5) {
    reject = 0;
    const uint16_t* bp = CapiGetBProtocol(answer);
    if (!bp) {
      reject = 7;
    } else if (!CapiControllerSupports(ctrl, bp)) {
      CapiCallback(channel, AUDIOCB_DISPLAYMSG, 0, 0, "CAPI error: protocol not supported by controller");
      reject = 7;
    } else {
      Store(c.type, answer);
    }
  } else if (answer == AUDIO_RING_DEFLECT) {
    // After a successful deflection there is nothing left to answer, so the thread ends without a
    // CONNECT response of its own.
    if (CapiDeflect(channel, r.Number(), ringCalled) == 0) return;
  }
  // Once answered, the call belongs to the message thread, which may clear
  // and free it at once: what the answer needs is taken before.
  const uint16_t* bp = CapiGetBProtocol(c.type);
  char ownFaxId[AUDIO_NUMBER_SIZE];
  memcpy(ownFaxId, c.ownFaxId, sizeof ownFaxId);
  const int callType = Load(c.type);
  const bool redirected = reject == 0 && HasFlag(c, kConnRedirected);
  char numbers[4][AUDIO_NUMBER_SIZE];
  memcpy(numbers[0], c.calling, AUDIO_NUMBER_SIZE);
  memcpy(numbers[1], c.called, AUDIO_NUMBER_SIZE);
  memcpy(numbers[2], c.third, AUDIO_NUMBER_SIZE);
  memcpy(numbers[3], c.remoteFaxId, AUDIO_NUMBER_SIZE);
  // Stored before the reply goes out. Afterwards the message thread may report the call as
  // connected at any moment, and a late store here would overwrite that.
  if (reject == 0) Store(c.stateBits, AUDIO_STATE_SETUP);
  // An ignored call gives up its record at once. For the other rejections the record stays taken
  // until DISCONNECT_IND reaches OnDisconnect.
  if (reject == 1) CapiFreeConnection(channel);
  const unsigned put = ReplyConnectInd(r.Number(), plci, uint16_t(reject), reject == 0 ? bp : nullptr, ownFaxId);
  if (put) {
    CapiLog(0, channel, "ReplyConnectInd: CapiPutMessage: error #%04x", put);
    // Value 1 has already freed its record above, and a changed generation means somebody else
    // did. In the remaining cases the call ends here, since the answer did not reach the
    // controller.
    if (reject != 1 && Load(c.generation) == generation) {
      CapiCallback(channel, AUDIOCB_HANGUP, 0, AUDIO_REASON_NOT_ANSWERED, nullptr);
      CapiFreeConnection(channel);
    }
    return;
  }
  // Tells the server once more of a redirection, now that the call is accepted. It works from the
  // local copies, because the message thread may free the record at any time after the reply.
  if (redirected && Load(c.generation) == generation) {
    AudioCallInfo info{};
    info.calling = numbers[0];
    info.called = numbers[1];
    info.redirecting = numbers[2];
    info.fourth = "";
    info.faxStationId = numbers[3];
    CapiCallback(channel, AUDIOCB_REDIRECT, callType, AUDIO_INFO_SIZE, &info);
  }
}

// ------------------------------------------------------------ outgoing

int MakeConnectReq(int channel, unsigned controller, const char* called, const char* calling, int restrict, int type) {
  const CapiGlobals& g = CapiGetGlobals();
  uint16_t cip = type == AUDIO_CONN_DATA ? 2 : 1;
  // A configured CIP for fax wins; without one it is 4 for one kind of controller extension and 1,
  // plain speech, for the rest.
  if (type == AUDIO_CONN_FAX) cip = g.faxCip ? g.faxCip : g.extensionId == kCapiExtLancom ? 4 : 1;
  CapiConnection& c = T().connections[channel];
  // A leading octet of 0x80 means that type and plan are unknown, so the network reads the digits
  // as dialled: "123" becomes 80 31 32 33.
  std::vector<uint8_t> calledStruct = {0x80};
  calledStruct.insert(calledStruct.end(), called, called + strlen(called));
  std::vector<uint8_t> callingStruct;
  if (calling && *calling) {
    // The second octet carries the presentation: 0xA0 restricted, 0x80 allowed. A hidden number is
    // therefore still sent, just marked as not to be shown, and without an own number there is
    // nothing to carry the mark.
    callingStruct = {0x00, uint8_t(restrict ? 0xA0 : 0x80)};
    callingStruct.insert(callingStruct.end(), calling, calling + strlen(calling));
  }
  CapiLog(1, channel, "-> send message CONNECT_REQ (from %s%s to %s)", calling ? calling : "",
          restrict ? " [hidden]" : "", called);
  // The message number is the channel. CONNECT_CONF brings it back, and until the PLCI is known it
  // is the one link between the confirmation and the record.
  CapiMsg m(CAPI_CMD_CONNECT, CAPI_REQ, uint16_t(channel));
  // CAPI reads these parameters by position. The empty ones stand for the two subaddresses here
  // and, after the B protocol, for BC, LLC, HLC and additional info; leaving one out would shift
  // all that follow.
  m.W32(controller).W16(cip).Struct(calledStruct).Struct(callingStruct).Empty().Empty();
  m.Struct(CapiEncodeBProtocol(CapiGetBProtocol(type), c.ownFaxId, g.faxMaxBitrate));
  m.Empty().Empty().Empty().Empty();
  const unsigned r = CapiPutMessage(m);
  if (r) CapiLog(0, channel, "MakeConnectReq: CapiPutMessage: error #%04x", r);
  return int(r);
}

// Checks its arguments, picks a controller, takes a record under the table lock and sends
// CONNECT_REQ. The channel it returns is valid from then on, but the PLCI is still 0 until
// CapiOnConnectConf stores it; exports have to allow for that.
int CapiConnect(const char* called, const char* calling, int restrict, int channelRef, int type,
                const char* faxStationId) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  if (CapiCheckString(called, 128)) return AUDIO_ERR_POINTER;
  // Digits, #, * and + are allowed: "030-123" is refused because of the hyphen, and so is an empty
  // number.
  if (!*called || strspn(called, "0123456789#*+") != strlen(called)) return AUDIO_ERR_PARAM;
  if (calling && CapiCheckString(calling, 128)) return AUDIO_ERR_POINTER;
  // An unusable station id does not stop the call; the calling number takes its place below.
  if (faxStationId && CapiCheckString(faxStationId, 128)) faxStationId = nullptr;
  // A channelRef from 0 to 0xFFFF names a running call whose controller the new one must use.
  // Other values, such as -1, leave the choice to FindController.
  const bool anyController = channelRef < 0 || channelRef > 0xFFFF;
  if (!anyController && channelRef >= T().connectionCount) return AUDIO_ERR_PARAM;
  std::string number = called;
  char prefix[128] = {};
  ProfileGetString(kCapiSection, "target_prefix", prefix, sizeof prefix);
  const int needs = ProfileGetInt(kCapiSection, "needs_prefix_len");
  // Short numbers, such as internal extensions, can be left without the prefix. With prefix 0 and
  // a needed length of 4, "123" stays as it is and "5551" becomes "05551". The result is cut to
  // 127 characters.
  if (prefix[0] && int(number.size()) >= needs) number = (prefix + number).substr(0, 127);
  if (restrict && (!calling || !*calling)) LogWrite("%s error: number restriction needs own number", kCapiSection);
  const uint16_t* bp = CapiGetBProtocol(type);
  if (!bp) return AUDIO_ERR_PARAM;
  int ctrl = 0;
  if (!anyController) {
    const CapiConnection* ref = Busy(channelRef);
    // The controller is read out of the PLCI, so a call that has none yet cannot serve as the
    // reference.
    if (!ref || !Load(ref->plci)) return AUDIO_ERR_PARAM;
    ctrl = ControllerOf(*ref);
    if (!CapiControllerSupports(ctrl, bp)) return AUDIO_ERR_UNSUPPORTED;
  }
  // The controller is chosen and its line taken in one step under the table
  // lock: the record holds the line from here on (outgoing, with its
  // controller), so calls placed at once cannot both take the last one.
  CapiTableLock();
  if (anyController && !(ctrl = FindController(-1))) {
    CapiTableUnlock();
    CapiLog(1, -1, "FindController() failed");
    return AUDIO_ERR_RESOURCE;
  }
  // Needed for a controller that FindController has chosen; one taken from a reference call has
  // passed the same test above. Each way out from here on has to release the table lock.
  if (!CapiControllerSupports(ctrl, bp)) {
    CapiTableUnlock();
    return AUDIO_ERR_UNSUPPORTED;
  }
  CapiStepPoint(kCapiStepConnect, -1);
  const int channel = AllocConnection();
  if (channel < 0) {
    CapiTableUnlock();
    CapiLog(1, -1, "AllocConnection() failed");
    return AUDIO_ERR_RESOURCE;
  }
  CapiConnection& c = T().connections[channel];
  Store(c.type, type);
  SetFlags(c, kConnOutgoing);
  Store(c.requestController, uint32_t(ctrl));
  // the numbers too: the status file reads a taken record under this lock
  if (type == AUDIO_CONN_FAX) {
    // The station id falls back to the calling number and then to an empty string.
    const char* id = faxStationId && *faxStationId ? faxStationId : calling ? calling : "";
    snprintf(c.ownFaxId, sizeof c.ownFaxId, "%s", id);
  }
  snprintf(c.called, sizeof c.called, "%s", number.c_str());
  snprintf(c.calling, sizeof c.calling, "%s", calling ? calling : "");
  CapiTableUnlock();
  const int r = MakeConnectReq(channel, unsigned(ctrl), number.c_str(), calling, restrict, type);
  // A request that was not accepted brings no confirmation, so nothing else would give the record
  // back.
  if (r) {
    CapiFreeConnection(channel);
    return r;
  }
  return channel;
}

void CapiOnConnectConf(CapiReader& r) {
  uint32_t plci = 0;
  uint16_t info = 0;
  if (!r.R32(&plci) || !r.R16(&info)) {
    CapiLog(0, -1, "CONNECT_CONF: message too short, dropped");
    return;
  }
  const int channel = r.Number();
  CapiConnection* c = Rec(channel);
  // Only a record whose request is still pending owns the confirmation;
  // anything else is a number the adapter did not send.
  if (!c || Load(c->state) != CAPI_CONNECTING || Load(c->plci) != 0 || !HasFlag(*c, kConnOutgoing)) {
    CapiLog(0, -1, "%04x CONNECT_CONF (info %04x) for no pending request, dropped", r.Number(), info);
    return;
  }
  CapiLog(1, channel, "%04x CONNECT_CONF (info %04x) %s", r.Number(), info, CapiCodeText(info));
  // CAPI's info values below 0x1000 are success or mere notes, such as a parameter that was
  // ignored; from 0x1000 on the request has failed and there will be no call.
  if (info < 0x1000) {
    Store(c->plci, plci & 0xFFFF);
    Store(c->state, CAPI_CONNECT);
    // A hang-up asked before the PLCI was known clears now.
    if (HasFlag(*c, kConnHangupWanted)) MakeDisconnectReq(channel);
  } else {
    // The server holds this channel until it hears of its end.
    CallInfoRecord ci(*c);
    SetFlags(*c, kConnEnded);
    CapiCallback(channel, AUDIOCB_HANGUP, 0, info, &ci.info);
    CapiFreeConnection(channel);
  }
}

// --------------------------------------------------------------- clearing

int CapiHangup(int channel) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  CapiConnection* c = Busy(channel);
  if (!c) return AUDIO_ERR_PARAM;
  CapiLog(1, channel, "AudioHangup()");
  if (!Load(c->plci)) {
    // CONNECT_CONF still to come: it sends the DISCONNECT_REQ.
    SetFlags(*c, kConnHangupWanted);
    return AUDIO_OK;
  }
  // An outgoing fax clears its B3 connection first, so the fax result comes
  // with DISCONNECT_B3_IND; before that connection is up, the call itself.
  if (HasFlag(*c, kConnOutgoing) && Load(c->type) == AUDIO_CONN_FAX && Load(c->state) >= CAPI_CONNECT_B3)
    return MakeDisconnectB3Req(channel);
  return MakeDisconnectReq(channel);
}

// Changes the type of a connected call without dropping it. Only the B3 connection is cleared
// here; when its DISCONNECT_B3_IND arrives, CapiOnCallIndication finds the requested type and
// selects the new B protocol.
int CapiReconnect(int channel, int type, const char* faxStationId) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  CapiConnection* c = Busy(channel);
  if (!c) return AUDIO_ERR_PARAM;
  const uint16_t* bp = CapiGetBProtocol(type);
  if (!bp) return AUDIO_ERR_PARAM;
  if (Load(c->state) != CAPI_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
  if (!CapiControllerSupports(ControllerOf(*c), bp)) return AUDIO_ERR_UNSUPPORTED;
  CapiLog(1, channel, "AudioReconnect(type %d)", type);
  if (type == AUDIO_CONN_FAX && faxStationId && !CapiCheckString(faxStationId, 128))
    snprintf(c->ownFaxId, sizeof c->ownFaxId, "%s", faxStationId);
  // Stored before the request is sent, as the indication that looks at it may arrive on the
  // message thread right away.
  Store(c->requestedType, type);
  return MakeDisconnectB3Req(channel);
}

// --------------------------------------------------------------- sending

int CapiSendData(int channel, const void* data, int length, int format) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  CapiConnection* c = Busy(channel);
  if (!c || length < 0 || length > kCapiBlockSize) return AUDIO_ERR_PARAM;
  const uint32_t generation = Load(c->generation);
  if (!data && length > 0) return AUDIO_ERR_POINTER;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint8_t line[kCapiBlockSize];
  if (Load(c->type) == AUDIO_CONN_SPEECH && format != AUDIO_FORMAT_ISDN_ALAW_8K) {
    if (!WavConvertSamples(line, AUDIO_FORMAT_ISDN_ALAW_8K, bytes, format, length)) return AUDIO_ERR_PARAM;
    bytes = line;
  }
  const int r = SendChecked(channel, *c, bytes, size_t(length), generation);
  CapiLog(2, channel, "-> SendData (%04x)", unsigned(r));
  return r;
}

// Reads and converts the whole file before it takes the play lock, then appends the result to
// whatever is still unsent. Files sent one after the other so play without a gap on the same
// sending thread. A null path stops the playing.
int CapiSendFile(int channel, const char* path, int format) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  CapiConnection* c = Busy(channel);
  if (!c) return AUDIO_ERR_PARAM;
  const uint32_t generation = Load(c->generation);
  if (!path) {
    if (Load(c->playBuffer)) CapiLog(1, channel, "-> AudioSendFile(STOP)");
    StopAndWait(channel, *c, false);
    return AUDIO_OK;
  }
  if (Load(c->state) != CAPI_CONNECT_B3_ACTIVE || HasFlag(*c, kConnDisconnectPending)) return AUDIO_ERR_STATE;
  if (CapiCheckString(path, 260)) return AUDIO_ERR_POINTER;
  CapiLog(1, channel, "-> AudioSendFile('%s')", CapiPrintable(path, 260).c_str());
  FILE* f = fopen(path, "rb");
  if (!f) return AUDIO_ERR_FILE;
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + got);
  fclose(f);
  const bool speech = Load(c->type) == AUDIO_CONN_SPEECH;
  std::vector<uint8_t> add;
  if (!speech || format == AUDIO_FORMAT_ISDN_ALAW_8K) {
    add = std::move(file);
  } else {
    // A negative count means that samples of this format cannot be counted, and it must be caught
    // before it is used as a size.
    const int count = WavSampleCount(format, int(file.size()));
    if (count < 0) return AUDIO_ERR_PARAM;
    add.resize(size_t(count));
    // Only 16-bit PCM at 8 kHz passes through the channel's send volume; the other formats are
    // converted without it.
    if (format == AUDIO_FORMAT_PCM16_8K) {
      std::vector<int16_t> samples(static_cast<size_t>(count));
      if (count) memcpy(samples.data(), file.data(), size_t(count) * 2);
      CapiPcmToAlaw(Load(c->params[AUDIO_PARAM_SEND_VOLUME]), samples.data(), add.data(), size_t(count));
    } else if (count && !WavConvertSamples(add.data(), AUDIO_FORMAT_ISDN_ALAW_8K, file.data(), format, count)) {
      return AUDIO_ERR_PARAM;
    }
  }
  CapiStepPoint(kCapiStepSendFile, channel);
  // The state is checked again, and the buffer taken, under the play lock
  // that the release of the record takes: a call that ended while the file
  // was read (its record freed, perhaps taken by the next call) gets
  // nothing, and nothing is left in its record.
  CSectionEnter(&c->playLock, 30000, "capicall.cpp", __LINE__);
  if (Load(c->generation) != generation || Load(c->state) != CAPI_CONNECT_B3_ACTIVE ||
      (Load(c->flags) & (kConnDisconnectPending | kConnEnded))) {
    CSectionLeave(&c->playLock, "capicall.cpp", __LINE__);
    return AUDIO_ERR_STATE;
  }
  // A buffer that has been played to its end is dropped first, so the unsent count below starts
  // from 0.
  if (!c->playBuffer || c->playPosition >= c->playLength) {
    free(c->playBuffer);
    Store(c->playBuffer, static_cast<uint8_t*>(nullptr));
    Store(c->playLength, 0u);
    Store(c->playPosition, 0u);
  }
  // Only the part not yet sent is carried over. With 5000 bytes of which 3000 are sent, and 1000
  // new ones, the new buffer holds 2000 + 1000 bytes and starts again at position 0.
  const uint32_t unsent = c->playLength - c->playPosition;
  // 0 stands for "no request waiting" in SendFileLoop, so a clock that happens to read 0 is stored
  // as 1.
  if (!unsent) Store(c->playRequested, std::max(NowMs(), 1u));
  // The extra byte keeps the size above 0 for an empty file. A null result then means that memory
  // has run out and nothing else.
  uint8_t* buffer = static_cast<uint8_t*>(malloc(unsent + add.size() + 1));
  if (!buffer) {
    CSectionLeave(&c->playLock, "capicall.cpp", __LINE__);
    StopPlay(*c);
    return AUDIO_ERR_MEMORY;
  }
  if (unsent) memcpy(buffer, c->playBuffer + c->playPosition, unsent);
  if (!add.empty()) memcpy(buffer + unsent, add.data(), add.size());
  free(c->playBuffer);
  Store(c->playBuffer, buffer);
  Store(c->playLength, unsent + uint32_t(add.size()));
  Store(c->playPosition, 0u);
  const uint32_t remaining = c->playLength;
  // Looked up and marked while the lock is held, so of two files sent at the same time just one
  // starts a thread. The value 1 is only a mark and is never followed as a pointer.
  const bool start = !Load(c->sendThread);
  if (start) Store(c->sendThread, reinterpret_cast<void*>(1));
  CSectionLeave(&c->playLock, "capicall.cpp", __LINE__);
  // Before a new sending thread's own progress, so the server hears them in
  // order. The release of the record waits for the sending thread marked
  // above, so the call is still this one's until that thread has ended.
  if (start) CapiCallback(channel, AUDIOCB_PLAY_PROGRESS, 0, int(remaining), nullptr);
  if (start) {
    // Gives the DTMF listening that StartDtmf requested up to one second to be confirmed before
    // the first block goes out. CapiOnDtmfConf clears the flag on success and failure alike.
    for (int i = 0; i < 10 && HasFlag(*c, kConnDtmfStarting); ++i) std::this_thread::sleep_for(100ms);
    if (!CapiStartThread([channel, generation] { SendFileLoop(channel, generation); })) {
      // Without this the mark would stand for a thread that does not exist, and the release of the
      // record would wait for it without end.
      Store(c->sendThread, nullptr);
      CapiLog(0, channel, "start of sendfileloop failed");
      StopPlay(*c);
      return AUDIO_ERR_RESOURCE;
    }
  } else {
    CapiCallback(channel, AUDIOCB_PLAY_PROGRESS, 0, int(remaining), nullptr);
  }
  return AUDIO_OK;
}

// Pairs two calls so that OnDataB3 sends each one's received blocks straight to the other instead
// of to the server. Both directions are set, and SendChecked refuses the server's own audio on
// either side meanwhile.
int CapiBridge(int first, int second) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  if (first == second || !Busy(first) || !Busy(second)) return AUDIO_ERR_PARAM;
  CapiLog(1, first, "AudioCallTransfer() to (%04d): Use LOOPBACK", second);
  // Under the table lock: freeing either record unpairs the other.
  CapiTableLock();
  Store(T().connections[first].loopbackPartner, int32_t(second));
  Store(T().connections[second].loopbackPartner, int32_t(first));
  CapiTableUnlock();
  return AUDIO_OK;
}

int CapiSendDtmf(int channel, const char* digits) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  CapiConnection* c = Busy(channel);
  if (!c) return AUDIO_ERR_PARAM;
  if (CapiCheckString(digits, 128)) return AUDIO_ERR_POINTER;
  if (Load(c->state) != CAPI_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
  const int ctrl = ControllerOf(*c);
  // The controller number comes out of the PLCI, so it is checked against the table before it is
  // used as an index.
  if (ctrl < 1 || ctrl > T().controllerCount || !(T().controllers[ctrl].GlobalOptions() & kCapiOptDtmf))
    return AUDIO_ERR_UNSUPPORTED;
  const size_t n = strlen(digits);
  // Times are little-endian words in milliseconds: 144 + 1 * 256 is 400. The digits follow as a
  // struct with its length byte in front, which the limit on the string keeps within one byte.
  // "12#" gives 144 1 40 0 3 '1' '2' '#' 2 0 0.
  std::vector<uint8_t> p = {144, 1, 40, 0, uint8_t(n)};  // tone 400 ms, gap 40 ms
  p.insert(p.end(), digits, digits + n);
  p.insert(p.end(), {2, 0, 0});  // DTMF characteristics
  CapiLog(1, channel, "-> FACILITY_REQ  Send DTMF (%s)", DtmfMasked(n).c_str());
  return MakeFacilityReq(channel, Load(c->ncci), 1, 3, p.data(), p.size());
}

// ----------------------------------------------------------- indications

namespace {

void StartDtmf(int channel, CapiConnection& c) {
  // Set before the request, since its confirmation may arrive at once and clear the flag again. If
  // the request fails no confirmation follows, so the flag is taken back here, or CapiSendFile
  // would wait for nothing.
  SetFlags(c, kConnDtmfStarting);
  ClearFlags(c, kConnDtmfActive);
  // Tone and gap of 40 ms each, then an empty digit struct and two bytes of characteristics.
  const uint8_t p[] = {40, 0, 40, 0, 0, 2, 0, 0};
  CapiLog(1, channel, "-> FACILITY_REQ  Start DTMF listen");
  if (MakeFacilityReq(channel, Load(c.ncci), 1, 1, p, sizeof p) != 0) ClearFlags(c, kConnDtmfStarting);
}

// A fax NCPI of CONNECT_B3(_ACTIVE)_IND: the remote station id.
void ReadFaxNcpi(int channel, CapiConnection& c, const uint8_t* p, size_t n) {
  if (c.type != AUDIO_CONN_FAX || n < 9) {
    if (n) CapiLogStruct(channel, "NCPI", n, p);
    return;
  }
  // Eight fixed bytes come first, then the length of the station id and the id itself. With 20
  // bytes in all an id of 11 fits exactly; a stated length of 12 would reach past the end and is
  // refused.
  const size_t idLength = p[8];
  if (n < idLength + 9) {
    CapiLog(1, channel, "fax ncpi error: slen=%d < idlen=%d + 9", int(n), int(idLength));
    return;
  }
  SetNumber(c.remoteFaxId, p + 9, idLength);
  if (c.remoteFaxId[0])
    CapiLog(1, channel, "fax TSID <%s>", CapiPrintable(c.remoteFaxId, sizeof c.remoteFaxId).c_str());
}

// Reached again after CapiReconnect, so the server gets a second AUDIOCB_CALL with the new type.
// The start time is kept from the first one, and the logged duration covers the whole call.
void Connected(int channel, CapiConnection& c) {
  Store(c.stateBits, AUDIO_STATE_CONNECTED);
  if (!c.startTime) c.startTime = uint32_t(time(nullptr));
  CallInfoRecord info(c);
  CapiLog(1, channel, "send callback AUDIOCB_CALL");
  CapiCallback(channel, AUDIOCB_CALL, Load(c.type), AUDIO_INFO_SIZE, &info.info);
}

void B3Down(CapiConnection& c, uint16_t reason) {
  Store(c.ncci, 0);
  // A held call loses its B3 connection because of the hold. It keeps its state, and the reason is
  // not stored, or it would later appear as the reason for the hang-up.
  if (Load(c.state) != CAPI_ON_HOLD) {
    Store(c.state, CAPI_CONNECT_ACTIVE);
    c.b3Reason = reason;
  }
}

void OnDisconnect(int channel, CapiConnection& c, uint16_t reason, uint16_t number, uint32_t ident) {
  const int state = Load(c.state);
  if (state == CAPI_CONNECT_B3 || state == CAPI_CONNECT_B3_ACTIVE) {
    // The B3 connection's end never came: the call ends all the same.
    CapiLog(1, channel, "DISCONNECT_IND in state %s: B3 connection taken as cleared", CapiStateName(state));
    B3Down(c, 0);
  }
  // A ring thread that is still waiting for an answer sees the change at its next step and ends.
  Store(c.stateBits, AUDIO_STATE_IDLE);
  // The reason of the B3 connection says more than that of the call and goes first, unless it is 0
  // or 0x3301, which CAPI also gives when the signalling just took the B channel away. With 0x3301
  // stored and a call reason of 0x3490 the server gets 0x3490.
  uint16_t result = c.b3Reason != 0 && c.b3Reason != 0x3301 ? uint16_t(c.b3Reason) : reason;
  if (result == 0x3495) {
    CapiLog(1, channel, "%04x ignore reason 3495, replace with disconnect_b3_reason %04x", number, c.b3Reason);
    result = uint16_t(c.b3Reason);
  }
  // Has to come before the hang-up event and the release: the play-end events then reach the
  // server first, and the sending thread is done with the record before it is freed.
  StopAndWait(channel, c, true);
  SetFlags(c, kConnEnded);
  // True if either flag is set. An incoming call that was refused or given up before its first
  // ring event ends here without a word, since the server does not know the channel.
  if (HasFlag(c, kConnOutgoing | kConnSignalled)) {
    CallInfoRecord info(c, Load(c.type) == AUDIO_CONN_FAX);
    CapiLog(1, channel, "send callback AUDIOCB_HANGUP (%04x)", result);
    CapiCallback(channel, AUDIOCB_HANGUP, 0, result, &info.info);
  }
  ReplySimple(CAPI_CMD_DISCONNECT, number, ident);
  LogStatistics(channel, c);
  CapiFreeConnection(channel);
}

void OnDataB3(CapiReader& r, int channel, uint32_t ncci) {
  uint32_t data32 = 0;
  uint16_t length = 0, handle = 0, flags = 0;
  uint64_t data64 = 0;
  if (!r.R32(&data32) || !r.R16(&length) || !r.R16(&handle)) {
    CapiLog(0, channel, "DATA_B3_IND: message too short, dropped");
    return;
  }
  // Flags and the 64-bit address may be absent in a shorter message. They then stay 0, and the
  // 32-bit address is used below.
  r.R16(&flags);
  r.R64(&data64);
  CapiLog(2, channel, "%04x DATA_B3_IND (handle=%d size=%d)", r.Number(), handle, length);
  CapiConnection* c = Rec(channel);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(data64 ? data64 : data32));
  if (!c) {
    CapiLog(1, -1, "DATA_B3_IND for nonexisting NCCI (%08x)", ncci);
  } else if (Load(c->state) == CAPI_CONNECT_B3_ACTIVE && bytes) {
    if (length > kCapiBlockSize) {
      CapiLog(0, channel, "DATA_B3_IND of %d bytes cut to %d", length, kCapiBlockSize);
      length = kCapiBlockSize;
    }
    ++c->blocksIn;
    // For a bridged pair the block goes to the partner as it came, still in the line's format, and
    // the server gets no AUDIOCB_DATA for it.
    const int partner = Load(c->loopbackPartner);
    CapiConnection* other = Rec(partner);
    if (other && Load(other->state) == CAPI_CONNECT_B3_ACTIVE) {
      MakeDataB3Req(partner, bytes, length);
    } else {
      uint8_t* slot = c->receiveRing[c->receiveIndex];
      // Samples for speech, bytes for data and fax: 160 line bytes of speech fill 320 bytes of the
      // slot but are reported as 160.
      int count = length;
      if (Load(c->type) == AUDIO_CONN_SPEECH)
        CapiAlawToPcm(Load(c->params[AUDIO_PARAM_RECEIVE_VOLUME]), bytes, reinterpret_cast<int16_t*>(slot), length);
      else
        memcpy(slot, bytes, length);
      CapiLog(3, channel, "send callback AUDIOCB_DATA");
      const auto start = Clock::now();
      CapiCallback(channel, AUDIOCB_DATA, AUDIO_FORMAT_PCM16_8K, count, slot);
      // 512 bytes of speech last 64 ms. A callback that takes longer than that cannot keep up with
      // blocks of this size.
      if (Clock::now() - start > 64ms) CapiLog(1, channel, "WARNING: callback duration > 64ms");
      CapiLog(3, channel, "return from callback AUDIOCB_DATA");
      c->receiveIndex = (c->receiveIndex + 1) % kCapiRingSlots;
    }
  }
  // Every block is answered with its own handle: the library frees its copy
  // only then.
  ReplyDataB3Ind(r.Number(), ncci, handle);
}

// Selector 1 carries DTMF digits and is handled and answered here; other selectors belong to the
// supplementary services and go on to CapiOnServiceInd.
void OnFacility(CapiReader& r, int channel, uint32_t ident) {
  uint16_t selector = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (!r.R16(&selector) || !r.Struct(&p, &n)) {
    CapiLog(0, channel, "FACILITY_IND: message too short, dropped");
    return;
  }
  CapiConnection* c = Rec(channel);
  if (selector == 1) {
    CapiLog(1, channel, "<- FACILITY_IND  DTMF (%s)", DtmfMasked(n).c_str());
    if (!c) {
      CapiLog(1, -1, "FACILITY_IND for nonexisting NCCI (%08x)", ident);
      return;
    }
    // Events of at most 31 digits each.
    for (size_t at = 0; at < n; at += 31) {
      // Cleared for each part, so that 31 digits still leave a terminator in the last byte. 70
      // digits give events of 31, 31 and 8.
      char part[32] = {};
      const size_t k = std::min<size_t>(31, n - at);
      memcpy(part, p + at, k);
      CapiLog(1, channel, "send callback AUDIOCB_DTMF (%s)", DtmfMasked(k).c_str());
      CapiCallback(channel, AUDIOCB_DTMF, 0, int(k), part);
    }
    ReplyFacilityInd(r.Number(), ident, 1, 0);
    return;
  }
  CapiOnServiceInd(r.Number(), channel, ident, selector, p, n);
}

const char* ProgressLocation(int location) {
  switch (location) {
    case 0: return "user";
    case 1: return "private network to local user";
    case 2: return "public network to local user";
    case 4: return "public network to remote user";
    case 5: return "private network to remote user";
    case 10: return "network beyond interworking point";
  }
  return "unknown";
}

const char* ProgressDescription(int description) {
  switch (description) {
    case 1: return "call is not end-to-end ISDN";
    case 2: return "destination is non-ISDN";
    case 3: return "origin is non-ISDN";
    case 4: return "call returned to ISDN";
    case 8: return "in-band information available";
  }
  return "unknown";
}

const char* RedirectionReason(int reason) {
  switch (reason) {
    case 0: return "unknown";
    case 1: return "call forwarding busy";
    case 2: return "call forwarding no reply";
    case 4: return "call deflection";
    case 9: return "called DTE out of order";
    case 10: return "call forwarding by the called DTE";
    case 15: return "call forwarding unconditional";
  }
  return "reserved";
}

// Octet 3 of the channel identification element.
void LogChannelId(int channel, uint8_t octet) {
  CapiLog(1, channel, octet & 0x40 ? " interface explicitly identified" : " interface implicitly identified");
  CapiLog(1, channel, octet & 0x20 ? " other interface" : " basic interface");
  CapiLog(1, channel, octet & 0x08 ? " only the indicated channel is acceptable" : " indicated channel is preferred");
  static const char* const kChannels[] = {" no channel", " B1-channel", " B2-channel", " any channel"};
  CapiLog(1, channel, "%s", octet & 0x04 ? " D-channel" : kChannels[octet & 0x03]);
}

void OnInfo(CapiReader& r, int channel, uint32_t ident) {
  uint16_t number = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (!r.R16(&number) || !r.Struct(&p, &n)) {
    CapiLog(0, channel, "INFO_IND: message too short, dropped");
    return;
  }
  CapiConnection* c = Rec(channel);
  // Without a PLCI part the information concerns the controller and not a call. It is let through
  // with no record, so the cases below that use one ask needRecord first.
  if ((ident & 0xFF00) && !c) {
    CapiLog(1, -1, "INFO_IND %04x for nonexisting PLCI (%04x)", number, ident);
    if (n) CapiLogStruct(-1, "info", n, p);
    return;
  }
  const uint16_t msg = r.Number();
  auto needRecord = [&] {
    if (!c) CapiLog(1, -1, " error: unknown PLCI %08x", ident);
    return c != nullptr;
  };
  switch (number) {
    case 0x0008:
      CapiLog(1, channel, "%04x INFO_IND 0x08 (cause)", msg);
      CapiLogStruct(channel, "cause", n, p);
      break;
    case 0x0018:
      CapiLog(1, channel, "%04x INFO_IND 0x18 (channel identification)", msg);
      if (n >= 1) LogChannelId(channel, p[0]);
      break;
    case 0x001C:  // facility: a component behind the protocol profile
      CapiLog(1, channel, "%04x INFO_IND 0x1c (facility)", msg);
      if (n >= 3) {
        const int tag = p[1] & 0x1F;
        static const char* const kTags[] = {nullptr, "invoke", "return result", "return error", "reject"};
        if (tag >= 1 && tag <= 4)
          CapiLog(1, channel, " component tag: %s", kTags[tag]);
        else
          CapiLog(1, channel, " component tag: %02x (unknown)", tag);
        // The component is a tag, a length and its contents from the fourth byte on. The stated
        // length is cut to what has really arrived.
        CapiLogStruct(channel, "component", std::min<size_t>(p[2], n - 3), p + 3);
      }
      break;
    case 0x001E:  // progress indicator
      // Accepts just the two-octet form in the standard coding. The location is in the low four
      // bits of the first octet, the description in the low seven of the second, so 0x88 there
      // means 8.
      if (n == 2 && (p[0] & 0xE0) == 0x80) {
        CapiLog(1, channel, "%04x INFO_IND 0x1e (progress indicator)", msg);
        CapiLog(1, channel, " location:    %s", ProgressLocation(p[0] & 0x0F));
        CapiLog(1, channel, " description: %s", ProgressDescription(p[1] & 0x7F));
        // Tones or an announcement are on the line although the call is not answered yet. For an
        // outgoing speech call the B3 connection is opened now so they can be heard; earlyB3 makes
        // sure that this is asked for once.
        if ((p[1] & 0x7F) == 8 && needRecord() && HasFlag(*c, kConnOutgoing) && Load(c->type) == AUDIO_CONN_SPEECH &&
            Load(c->state) < CAPI_CONNECT_B3 && !c->earlyB3) {
          c->earlyB3 = 1;
          MakeConnectB3Req(channel);
        }
      } else {
        CapiLog(1, channel, "%04x INFO_IND 0x1e (progress indicator)", msg);
        CapiLogStruct(channel, "progress", n, p);
      }
      break;
    case 0x0028:
      CapiLog(1, channel, "%04x INFO_IND 0x28 (display <%s>)", msg,
              CapiPrintable(reinterpret_cast<const char*>(p), n).c_str());
      break;
    case 0x0029:
      // The bytes are year, month, day, hour and minute in plain binary. The log turns the date
      // round to start with the day, while the event passes on the line's order.
      if (n >= 5) {
        CapiLog(1, channel, "%04x INFO_IND 0x29 (date/time %02d.%02d.%02d %02d:%02d)", msg, p[2], p[1], p[0], p[3], p[4]);
        uint8_t when[5];
        memcpy(when, p, 5);
        CapiCallback(channel, AUDIOCB_DATETIME, 0, 5, when);
      } else {
        CapiLog(1, channel, "%04x INFO_IND 0x29 (date/time) too short", msg);
      }
      break;
    case 0x006C:
      CapiLog(1, channel, "%04x INFO_IND 0x6c (origination address)", msg);
      CapiLogStruct(channel, "origination", n, p);
      break;
    case 0x0070:  // overlap digits
      CapiLog(1, channel, "%04x INFO_IND 0x70 (called party number)", msg);
      if (n > 1 && needRecord()) {
        const std::string digits(reinterpret_cast<const char*>(p + 1), n - 1);
        // Further digits are added behind those already known: "12" and then "34" give "1234". A
        // repetition of the whole number so far is recognised and not added again.
        if (digits != c->called) {
          std::string all = std::string(c->called) + digits;
          SetNumber(c->called, reinterpret_cast<const uint8_t*>(all.data()), all.size());
          CapiLog(1, channel, " -> %s", CapiPrintable(c->called, sizeof c->called).c_str());
        }
      }
      break;
    case 0x0074:  // redirecting number
      CapiLog(1, channel, "%04x INFO_IND 0x74 (redirecting number)", msg);
      // Three bytes come before the digits here: type, screening and the reason for the
      // redirection.
      if (n >= 3 && needRecord()) {
        SetNumber(c->third, p + 3, n - 3);
        // Lets CapiRingCall report the redirection again once the call has been accepted.
        SetFlags(*c, kConnRedirected);
        CapiLog(1, channel, " redirecting number = '%s'", CapiPrintable(c->third, sizeof c->third).c_str());
        LogNumberType(channel, p[0]);
        LogScreening(channel, p[1]);
        CapiLog(1, channel, " cause  %02x (%s)", p[2], RedirectionReason(p[2] & 0x0F));
        CallInfoRecord info(*c);
        CapiLog(1, channel, "send callback AUDIOCB_REDIRECT");
        CapiCallback(channel, AUDIOCB_REDIRECT, Load(c->type), AUDIO_INFO_SIZE, &info.info);
      }
      break;
    case 0x00A1:
      CapiLog(1, channel, "%04x INFO_IND 0xa1 (called party number complete)", msg);
      break;
    case 0x4000:
      if (n >= 4) {
        // Little-endian: 05 01 00 00 is 5 + 256 = 261 units.
        const uint32_t units = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
        CapiLog(1, channel, "%04x INFO_IND 0x4000 (AOC %d units)", msg, int(units));
        CapiCallback(channel, AUDIOCB_CHARGE, 0, int(units), nullptr);
      } else {
        CapiLog(1, channel, "%04x INFO_IND 0x4000 (AOC) too short", msg);
      }
      break;
    case 0x4001:
      CapiLog(1, channel, "%04x INFO_IND 0x4001 (AOC currency)", msg);
      CapiLogStruct(channel, "charge", n, p);
      break;
    case 0x8001:  // ALERTING
      CapiLog(1, channel, "%04x INFO_IND 0x8001 (alerting)", msg);
      if (needRecord()) {
        Store(c->stateBits, AUDIO_STATE_RINGING);
        // From here on the server is told of the end of this call too, through the test in
        // OnDisconnect.
        SetFlags(*c, kConnSignalled);
        CallInfoRecord info(*c);
        CapiLog(1, channel, "send callback AUDIOCB_RING");
        CapiCallback(channel, AUDIOCB_RING, Load(c->type), AUDIO_INFO_SIZE, &info.info);
        if (Load(c->state) < CAPI_RINGING || Load(c->state) == CAPI_CONNECT) Store(c->state, CAPI_RINGING);
      }
      break;
    case 0x8002: CapiLog(1, channel, "%04x INFO_IND 0x8002 (call proceeding)", msg); break;
    case 0x8003: CapiLog(1, channel, "%04x INFO_IND 0x8003 (progress)", msg); break;
    case 0x8005: CapiLog(1, channel, "%04x INFO_IND 0x8005 (setup)", msg); break;
    case 0x8007: CapiLog(1, channel, "%04x INFO_IND 0x8007 (connect)", msg); break;
    case 0x800D: CapiLog(1, channel, "%04x INFO_IND 0x800d (setup acknowledge)", msg); break;
    case 0x800F: CapiLog(1, channel, "%04x INFO_IND 0x800f (connect acknowledge)", msg); break;
    case 0x8045:  // DISCONNECT
      CapiLog(1, channel, "%04x INFO_IND 0x8045 (disconnect)", msg);
      if (needRecord()) {
        // The other side is clearing the call. With this flag SendChecked and CapiSendFile refuse
        // further audio and the sending thread stops. A held call is marked but not cleared from
        // here.
        SetFlags(*c, kConnDisconnectPending);
        if (Load(c->state) != CAPI_ON_HOLD) MakeDisconnectReq(channel);
      }
      break;
    default:
      CapiLog(1, channel, "%04x INFO_IND (type 0x%04x)", msg, number);
      if (n) CapiLogStruct(channel, "info", n, p);
      break;
  }
  ReplySimple(CAPI_CMD_INFO, msg, ident);
}

}  // namespace

// The playing stops as soon as the controller has confirmed our request to clear. The record stays
// taken, because DISCONNECT_IND is still to come and frees it.
void CapiOnDisconnectConf(int channel) {
  if (CapiConnection* c = Busy(channel)) StopAndWait(channel, *c, true);
}

// Finds the call that an indication belongs to and moves its record on. Data, information and
// facility messages have their own functions, which also answer them; the rest is answered here,
// as CAPI expects a response to each indication.
void CapiOnCallIndication(CapiReader& r) {
  uint32_t ident = 0;
  const std::string name = CapiMessageName(r.Command(), CAPI_IND);
  if (!r.R32(&ident)) {
    CapiLog(0, -1, "%s: message too short, dropped", name.c_str());
    return;
  }
  const int channel = CapiFindChannel(ident);
  CapiConnection* c = Rec(channel);
  const uint16_t number = r.Number();
  switch (r.Command()) {
    case CAPI_CMD_DATA_B3: return OnDataB3(r, channel, ident);
    case CAPI_CMD_INFO: return OnInfo(r, channel, ident);
    case CAPI_CMD_FACILITY: return OnFacility(r, channel, ident);
  }
  CapiLog(1, channel, "%04x %s (%08x)", number, name.c_str(), ident);
  if (r.Command() == CAPI_CMD_DISCONNECT) {
    uint16_t reason = 0;
    // The result is not checked: without a reason in the message it stays 0, and the call is
    // cleared and answered all the same.
    r.R16(&reason);
    CapiLog(1, channel, "%04x DISCONNECT_IND (%04x) %s", number, reason, CapiCodeText(reason));
    if (c) return OnDisconnect(channel, *c, reason, number, ident);
    // Answered all the same: the controller frees the PLCI only then.
    CapiLog(1, -1, "DISCONNECT_IND for nonexisting PLCI (%08x)", ident);
    ReplySimple(CAPI_CMD_DISCONNECT, number, ident);
    return;
  }
  if (!c) {
    CapiLog(1, -1, "%s for nonexisting %s (%08x)", name.c_str(), ident > 0xFFFF ? "NCCI" : "PLCI", ident);
    return;
  }
  const uint8_t* p = nullptr;
  size_t n = 0;
  switch (r.Command()) {
    case CAPI_CMD_CONNECT_ACTIVE:
      if (r.Struct(&p, &n) && n >= 2) {
        LogNumberType(channel, p[0]);
        LogScreening(channel, p[1]);
        CapiLog(1, channel, " connected number = '%s'",
                CapiPrintable(reinterpret_cast<const char*>(p + 2), n - 2).c_str());
      }
      if (r.Struct(&p, &n) && n) CapiLogStruct(channel, "connected sub", n, p);
      if (r.Struct(&p, &n) && n) CapiLogStruct(channel, "LLC", n, p);
      SetFlags(*c, kConnActive);
      // Moves forward only. With an early B3 connection the state may already be
      // CAPI_CONNECT_B3_ACTIVE, and setting it back would make OnDataB3 drop the blocks.
      if (Load(c->state) < CAPI_CONNECT_ACTIVE) Store(c->state, CAPI_CONNECT_ACTIVE);
      ReplySimple(CAPI_CMD_CONNECT_ACTIVE, number, ident);
      // If the early B3 connection is already up, the server hears of the call now. An outgoing
      // call without one opens it now. If it was requested early but is not up yet, or the call is
      // incoming, the report waits for CONNECT_B3_ACTIVE_IND.
      if (c->earlyB3 && Load(c->state) == CAPI_CONNECT_B3_ACTIVE)
        Connected(channel, *c);
      else if (HasFlag(*c, kConnOutgoing) && !c->earlyB3)
        MakeConnectB3Req(channel);
      return;
    case CAPI_CMD_CONNECT_B3: {
      // Only a connected call (or one that opened B3 early) takes one.
      const bool takes = Load(c->state) == CAPI_CONNECT_ACTIVE || (c->earlyB3 && Load(c->state) < CAPI_CONNECT_B3);
      if (r.Struct(&p, &n)) ReadFaxNcpi(channel, *c, p, n);
      if (!takes) {
        ReplyConnectB3Ind(number, ident, 2);
        return;
      }
      Store(c->state, CAPI_CONNECT_B3);
      // After a CapiReconnect the reason of the previous B3 connection is still stored; left
      // there, it could become the reason for the hang-up.
      c->b3Reason = 0;
      Store(c->ncci, ident);
      ReplyConnectB3Ind(number, ident, 0);
      return;
    }
    case CAPI_CMD_CONNECT_B3_ACTIVE: {
      if (r.Struct(&p, &n)) ReadFaxNcpi(channel, *c, p, n);
      Store(c->state, CAPI_CONNECT_B3_ACTIVE);
      Store(c->ncci, ident);
      ReplySimple(CAPI_CMD_CONNECT_B3_ACTIVE, number, ident);
      const int ctrl = ControllerOf(*c);
      if (Load(c->type) == AUDIO_CONN_SPEECH && ctrl >= 1 && ctrl <= T().controllerCount &&
          (T().controllers[ctrl].GlobalOptions() & kCapiOptDtmf))
        StartDtmf(channel, *c);
      // An early connection is not reported before the call itself is answered; the
      // CONNECT_ACTIVE_IND case does so then. Blocks received until then still reach the server,
      // since the state is already set.
      if (!c->earlyB3 || HasFlag(*c, kConnActive)) Connected(channel, *c);
      return;
    }
    case CAPI_CMD_DISCONNECT_B3: {
      uint16_t reason = 0;
      r.R16(&reason);
      CapiLog(1, channel, "%04x DISCONNECT_B3_IND (%04x) %s", number, reason, CapiCodeText(reason));
      // The fax result is four little-endian words, then the length of the station id and the id:
      // 80 25 at the start means 9600 bit/s.
      if (r.Struct(&p, &n) && n >= 9) {
        AudioFaxResult& f = c->faxResult;
        f.bitRate = uint16_t(p[0] | p[1] << 8);
        f.resolution = uint16_t(p[2] | p[3] << 8) & 1;
        f.format = uint16_t(p[4] | p[5] << 8);
        f.pages = uint16_t(p[6] | p[7] << 8);
        // The smallest of the stated length, the 20 characters of a fax id and the bytes present.
        // A stated 30 in a struct of 19 bytes gives 10.
        const size_t idLength = std::min<size_t>({p[8], 20, n - 9});
        if (idLength) SetNumber(c->remoteFaxId, p + 9, idLength);
        CapiLog(1, channel, " fax info: bitrate=%d, %s resolution, format=%d, pages=%d, id='%s'", f.bitRate,
                f.resolution ? "high" : "standard", f.format, f.pages,
                CapiPrintable(c->remoteFaxId, sizeof c->remoteFaxId).c_str());
      }
      // The state is lowered before the wait, so the sending thread sees that the connection is
      // gone and ends instead of offering more blocks.
      B3Down(*c, reason);
      StopAndWait(channel, *c, false);
      ReplySimple(CAPI_CMD_DISCONNECT_B3, number, ident);
      // Second half of CapiReconnect: the call stays up and gets its new protocol. Otherwise an
      // outgoing fax is finished at this point, its result is stored, and the call itself is
      // cleared. Other calls stay connected without a B3 connection.
      if (Load(c->requestedType)) {
        MakeSelectBProtocolReq(channel, Load(c->requestedType));
      } else if (HasFlag(*c, kConnOutgoing) && Load(c->type) == AUDIO_CONN_FAX) {
        MakeDisconnectReq(channel);
      }
      return;
    }
  }
}

void CapiOnDtmfConf(int channel, uint16_t info, const uint8_t* p, size_t n) {
  CapiLog(1, channel, "<- FACILITY_CONF DTMF (info %04x) %s", info, CapiCodeText(info));
  if (p && n) CapiLogStruct(channel, "facility", n, p);
  CapiConnection* c = Rec(channel);
  if (!c) return;
  // the DTMF information word of the parameter; none counts as a failure
  const bool started = info == 0 && p && n >= 2 && (p[0] | p[1] << 8) == 0;
  if (started) SetFlags(*c, kConnDtmfActive);
  // Cleared after a failure too, so that a CapiSendFile waiting for the flag can go on.
  ClearFlags(*c, kConnDtmfStarting);
}
