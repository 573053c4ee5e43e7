/*
 * Keeps the controller table and the table of call records, and works out from both which lines
 * are free. A record goes from idle to taken in AllocConnection and back in CapiFreeConnection,
 * both under one table lock; incoming messages reach it through CapiFindChannel. Line counts are
 * not stored: they are added up from the records' states, flags and reservations each time they
 * are needed. CapiAllocTable has to run before records can be taken, and CapiSetServices reads
 * profiles that must already be filled in.
 */
#include "audio/capi/capiconn.h"

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <new>

#include "audio/capi/capilog.h"
#include "common/strings.h"

namespace {

CapiTables g_tables;
CriticalSection g_tableLock;
std::once_flag g_tableLockOnce;

// Initialises the lock on first use, so threads racing for it still get one ready lock and no
// start-up call is needed. CapiFreeLines holds it while Used enters it again, so the code relies
// on one thread being able to enter it twice.
CriticalSection& TableLock() {
  std::call_once(g_tableLockOnce, [] { CriticalSectionInit(&g_tableLock); });
  return g_tableLock;
}

bool ValidChannel(int channel) {
  return g_tables.connections && channel >= 0 && channel < g_tables.connectionCount;
}

// The low seven bits of a PLCI are the controller number: 0x0203 gives controller 3. Until a PLCI
// is known the requested controller answers instead, and 0 means the record belongs to none.
int ControllerOf(const CapiConnection& c) {
  const uint32_t plci = Load(c.plci);
  return int(plci ? plci & 0x7F : Load(c.requestController));
}

// Whether the record holds a B channel of its controller: outgoing from
// its request on (before its confirmation brings the PLCI, so that calls
// placed at once cannot take the same line), incoming once connected (a
// call that only rings holds none). An ended call holds none: the server
// already heard of its end.
bool Occupies(const CapiConnection& c) {
  if (!ControllerOf(c) || (Load(c.flags) & kConnEnded)) return false;
  const int32_t state = Load(c.state);
  // Both comparisons rely on the order of CapiConnState; on hold and external come after the
  // active states and so count as holding a line.
  return (Load(c.flags) & kConnOutgoing) ? state >= CAPI_CONNECTING : state >= CAPI_CONNECT_ACTIVE;
}

// Under the table lock: a record freed meanwhile is cleared field by field.
int Used(int controller, int skipChannel) {
  CSectionEnter(&TableLock(), 30000, "capiconn.cpp", __LINE__);
  int used = 0;
  for (int i = 0; i < g_tables.connectionCount; ++i) {
    const CapiConnection& c = g_tables.connections[i];
    // Controller 0 stands for all controllers together.
    if (!ControllerOf(c) || (Load(c.flags) & kConnEnded) || (controller && ControllerOf(c) != controller)) continue;
    // Reservations count on top of the call's own line. The skipped channel loses only its
    // reservations: a connected call with one reservation counts 2, or 1 when it is skipped.
    if (i != skipChannel) used += int(c.reservations);
    used += Occupies(c);
  }
  CSectionLeave(&TableLock(), "capiconn.cpp", __LINE__);
  return used;
}

}  // namespace

const char* CapiStateName(int32_t state) {
  static const char* const names[] = {"IDLE",          "CONNECTING", "RINGING", "CONNECT", "CONNECT ACTIVE",
                                      "CONNECT B3",    "CONNECT B3 ACTIVE", "ON HOLD", "EXTERNAL"};
  return state >= 0 && state <= 8 ? names[state] : "unknown";
}

CapiTables& CapiGetTables() { return g_tables; }

namespace {
std::atomic<CapiStepHook> g_stepHook{nullptr};
}

void CapiSetStepHook(CapiStepHook hook) { g_stepHook.store(hook); }

// The hook is loaded once, so resetting it between the test and the call cannot lead to a call
// through null.
void CapiStepPoint(int step, int channel) {
  if (CapiStepHook hook = g_stepHook.load()) hook(step, channel);
}

bool CapiAllocTable(int count) {
  CapiFreeTable();
  if (count <= 0) return false;
  void* mem = calloc(size_t(count), sizeof(CapiConnection));
  if (!mem) return false;
  g_tables.connections = static_cast<CapiConnection*>(mem);
  g_tables.connectionCount = count;
  // The locks must exist before the next loop, since freeing a record enters its play lock.
  for (int i = 0; i < count; ++i) CriticalSectionInit(&g_tables.connections[i].playLock);
  // Sets each partner to -1, which zeroed memory would not do: 0 is a valid channel. It also
  // brings each generation to 1.
  for (int i = 0; i < count; ++i) CapiFreeConnection(i);
  return true;
}

// Frees the records first, for their play buffers, and deletes the locks only afterwards because
// that freeing still uses them.
void CapiFreeTable() {
  if (!g_tables.connections) return;
  for (int i = 0; i < g_tables.connectionCount; ++i) CapiFreeConnection(i);
  for (int i = 0; i < g_tables.connectionCount; ++i) CriticalSectionDelete(&g_tables.connections[i].playLock);
  free(g_tables.connections);
  g_tables.connections = nullptr;
  g_tables.connectionCount = 0;
}

namespace {
// Zeroes a record: the fields other threads poll atomically, the rest at
// once; the generation and the play lock stay (threads of earlier calls
// compare the one under the other).
void ClearRecord(CapiConnection& c) {
  Store(c.plci, 0);
  Store(c.ncci, 0);
  Store(c.state, CAPI_IDLE);
  Store(c.stateBits, 0);
  Store(c.flags, 0);
  Store(c.requestedType, 0);
  Store(c.type, 0);
  Store(c.requestController, 0u);
  Store(c.sendThread, nullptr);
  for (int32_t& p : c.params) Store(p, 0);
  // Clears everything from startTime up to generation, so the field order in the struct matters. A
  // field placed before startTime needs its own Store above, and one placed after generation
  // survives. The play buffer pointer lies in this range, so the buffer must be freed beforehand.
  char* from = reinterpret_cast<char*>(&c.startTime);
  memset(from, 0, size_t(reinterpret_cast<char*>(&c.generation) - from));
}
}  // namespace

// Takes the first idle record and returns its channel, or -1 when all are in use. The search and
// the change of state share the table lock, so two threads cannot get the same record.
int AllocConnection() {
  CSectionEnter(&TableLock(), 30000, "capiconn.cpp", __LINE__);
  int found = -1;
  for (int i = 0; i < g_tables.connectionCount && found < 0; ++i) {
    CapiConnection& c = g_tables.connections[i];
    if (Load(c.state) != CAPI_IDLE) continue;
    ClearRecord(c);
    for (int k = 0; k < AUDIO_PARAM_COUNT; ++k) Store(c.params[k], g_tables.paramDefaults[k]);
    Store(c.loopbackPartner, -1);
    Store(c.stateBits, AUDIO_STATE_SETUP);
    // The state is written last, so a thread that polls it without the lock finds the parameters
    // and partner already set.
    Store(c.state, CAPI_CONNECTING);
    found = i;
  }
  CSectionLeave(&TableLock(), "capiconn.cpp", __LINE__);
  return found;
}

void CapiTableSync() {
  CSectionEnter(&TableLock(), 30000, "capiconn.cpp", __LINE__);
  CSectionLeave(&TableLock(), "capiconn.cpp", __LINE__);
}

void CapiTableLock() { CSectionEnter(&TableLock(), 30000, "capiconn.cpp", __LINE__); }
void CapiTableUnlock() { CSectionLeave(&TableLock(), "capiconn.cpp", __LINE__); }

void CapiFreeConnection(int channel) {
  if (!ValidChannel(channel)) return;
  CSectionEnter(&TableLock(), 30000, "capiconn.cpp", __LINE__);
  CapiConnection& c = g_tables.connections[channel];
  const int partner = Load(c.loopbackPartner);
  // Cuts the other side of a bridge, which would otherwise keep pointing at a channel the next
  // call may take.
  if (ValidChannel(partner) && partner != channel) Store(g_tables.connections[partner].loopbackPartner, int32_t(-1));
  // The order is table lock first, then play lock. Code that holds a play lock must not ask for
  // the table lock, or the two threads could wait for each other.
  CSectionEnter(&c.playLock, 30000, "capiconn.cpp", __LINE__);
  free(c.playBuffer);
  ClearRecord(c);
  Store(c.loopbackPartner, -1);
  std::atomic_ref<uint32_t>(c.generation).fetch_add(1);
  CSectionLeave(&c.playLock, "capiconn.cpp", __LINE__);
  CSectionLeave(&TableLock(), "capiconn.cpp", __LINE__);
}

// The data handle is the index of the send slot. A second confirmation for the same slot finds it
// free and returns false, so the counters drop only once.
bool CapiFreeSendSlot(CapiConnection& c, uint16_t handle) {
  if (handle >= kCapiSendSlots) return false;
  CSectionEnter(&c.playLock, 30000, "capiconn.cpp", __LINE__);
  CapiSendSlot& slot = c.sendSlots[handle];
  const bool used = slot.inUse;
  if (used) {
    slot.inUse = 0;
    if (c.slotsInUse) Store(c.slotsInUse, c.slotsInUse - 1);
    // Stops at zero instead of wrapping: 100 bytes outstanding less a slot of 160 gives 0.
    c.bytesOutstanding -= std::min(c.bytesOutstanding, slot.length);
  }
  CSectionLeave(&c.playLock, "capiconn.cpp", __LINE__);
  return used;
}

int CapiFindChannel(uint32_t address) {
  if (!g_tables.connections) return -1;
  // An address above 16 bits is tried as an NCCI first. If no record has it, its low half is tried
  // as a PLCI: 0x00010203 falls back to 0x0203.
  if (address > 0xFFFF) {
    for (int i = 0; i < g_tables.connectionCount; ++i)
      if (Load(g_tables.connections[i].ncci) == address) return i;
  }
  // This also keeps address 0 from matching records whose PLCI is still 0.
  if ((address & 0xFF00) == 0) return -1;  // a bare controller number
  const uint32_t plci = address & 0xFFFF;
  for (int i = 0; i < g_tables.connectionCount; ++i)
    if (Load(g_tables.connections[i].plci) == plci) return i;
  return -1;
}

int CapiUsedBChannels(int controller) { return Used(controller, -1); }

bool CapiOccupiesBChannel(int channel) { return ValidChannel(channel) && Occupies(g_tables.connections[channel]); }

// Picks the controller with the most free lines, or 0 when none has one. With 2, 5 and 5 lines
// free it picks the second, as a tie stays with the lower number. The reservations of skipChannel
// are left out, so they do not stand in that call's own way.
int FindController(int skipChannel) {
  int best = 0, bestFree = 0;
  for (int n = 1; n <= g_tables.controllerCount; ++n) {
    const CapiController& ctrl = g_tables.controllers[n];
    if (ctrl.excluded || Load(ctrl.listenState) != 0) continue;
    const int free = int(ctrl.BChannels()) - Used(n, skipChannel);
    if (free >= 1 && free > bestFree) {
      best = n;
      bestFree = free;
    }
  }
  return best;
}

int CapiFreeLines() {
  // Counted under the table lock, as taking a record counts.
  CapiTableLock();
  int free = 0;
  for (int n = 1; n <= g_tables.controllerCount; ++n) {
    const CapiController& ctrl = g_tables.controllers[n];
    if (ctrl.excluded || Load(ctrl.listenState) != 0) continue;
    // A controller with more reserved than it has adds 0: with 2 channels and 3 used, the -1 must
    // not reduce the lines of the others.
    free += std::max(0, int(ctrl.BChannels()) - Used(n, -1));
  }
  CapiTableUnlock();
  return free;
}

// Looks for another record still ringing with the same two numbers, compared without regard to
// case. A call without a calling number is never a duplicate.
int CapiIsDuplicateRing(int channel) {
  if (!ValidChannel(channel)) return 0;
  const CapiConnection& c = g_tables.connections[channel];
  if (!c.calling[0]) return 0;
  for (int i = 0; i < g_tables.connectionCount; ++i) {
    if (i == channel) continue;
    const CapiConnection& o = g_tables.connections[i];
    if (Load(o.state) != CAPI_CONNECT || Load(o.stateBits) != AUDIO_STATE_RINGING) continue;
    if (strcasecmp(o.calling, c.calling) != 0 || strcasecmp(o.called, c.called) != 0) continue;
    const int ctrl = ControllerOf(o);
    if (ctrl < 1 || ctrl > g_tables.controllerCount) continue;
    // A ring counts only while its controller still has a line free.
    if (CapiUsedBChannels(ctrl) < g_tables.controllers[ctrl].BChannels()) return 1;
  }
  return 0;
}

int CapiControllerSupports(int controller, const uint16_t* bp) {
  if (!bp || controller < 1 || controller > g_tables.controllerCount) return 0;
  const CapiController& c = g_tables.controllers[controller];
  // Protocol numbers are bit positions in the profile masks: {1, 1, 0} tests bit 1 of B1, bit 1 of
  // B2 and bit 0 of B3. Numbers from 32 on are refused because such a shift is undefined.
  auto has = [](uint32_t mask, uint16_t bit) { return bit < 32 && (mask >> bit & 1u); };
  return has(c.B1Mask(), bp[0]) && has(c.B2Mask(), bp[1]) && has(c.B3Mask(), bp[2]);
}

const uint16_t* CapiGetBProtocol(int type) {
  return type >= AUDIO_CONN_SPEECH && type <= AUDIO_CONN_FAX ? g_tables.bProtocol[type] : nullptr;
}

int CapiIsDialString(const char* text) {
  if (!text || !*text) return 0;
  for (const char* p = text; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '#' || *p == '*' || *p == '+')) return 0;
  return 1;
}

// Returns 0 for a usable string and 1 for a bad one. The length must stay below the limit, leaving
// room for the terminator: with limit 32, 31 characters pass and 32 fail.
int CapiCheckString(const char* text, size_t limit) {
  if (!text || !StrIsReadable(text)) return 1;
  return strnlen(text, limit) < limit ? 0 : 1;
}

void CapiSetServices() {
  CapiTables& t = g_tables;
  const uint16_t speech[3] = {1, 1, 0};
  memcpy(t.bProtocol[AUDIO_CONN_SPEECH], speech, sizeof speech);
  memcpy(t.bProtocol[AUDIO_CONN_DATA], speech, sizeof speech);
  const uint16_t fax[3] = {4, 4, 5};
  memcpy(t.bProtocol[AUDIO_CONN_FAX], fax, sizeof fax);
  t.servicesMask = 0;
  for (int n = 1; n <= t.controllerCount; ++n) {
    CapiController& c = t.controllers[n];
    c.services = 0;
    if (Load(c.listenState) == kListenNoProfile) continue;
    if (!(c.B3Mask() & (1u << 5))) {
      CapiLog(1, -1, "controller #%d does not support T.30 for Group 3 fax extended", n);
      // The row is shared, so one controller without bit 5 moves fax to B3 protocol 4 for all of
      // them.
      t.bProtocol[AUDIO_CONN_FAX][2] = 4;
      if (!(c.B3Mask() & (1u << 4))) CapiLog(1, -1, "controller #%d does not support T.30 for Group 3 fax", n);
    }
  }
  static const struct {
    int type;
    uint32_t bit;
    const char* name;
  } kinds[] = {{AUDIO_CONN_SPEECH, kCapiServiceSpeech, "audio"},
               {AUDIO_CONN_DATA, kCapiServiceData, "data"},
               {AUDIO_CONN_FAX, kCapiServiceFax, "fax"}};
  // A second pass, because the first may still change the fax row; here each controller is tested
  // against the final one. servicesMask collects what at least one controller offers.
  for (int n = 1; n <= t.controllerCount; ++n) {
    CapiController& c = t.controllers[n];
    if (Load(c.listenState) == kListenNoProfile) continue;
    for (const auto& k : kinds) {
      if (CapiControllerSupports(n, t.bProtocol[k.type])) {
        c.services |= k.bit;
        t.servicesMask |= k.bit;
      } else {
        CapiLog(1, -1, "controller #%d does not support %s", n, k.name);
      }
    }
  }
}
