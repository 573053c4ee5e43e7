// capiconn.h - the controller table and the connection table of the CAPI
// adapter.
//
// One CapiController per CAPI controller (numbered from 1, up to 127),
// filled from its profile at AudioOpen; one CapiConnection per channel, 2 x
// the B channels of all controllers, allocated at open and freed at close.
// A connection is addressed from CAPI messages by PLCI or NCCI
// (CapiFindChannel). Taking and freeing a record hold the table lock; the other
// fields are read and written by the adapter's threads as the call's owner
// (the message thread, the call's ring or play thread, an export), and
// fields one thread polls while another writes are accessed atomically.
// Each record carries a generation that is raised when it is freed, so a
// thread that still holds a channel number can tell that its call is gone;
// the record's play lock, which the release takes around the clearing,
// makes that check and what follows it one step.
#pragma once

#include <atomic>
#include <type_traits>
#include <cstddef>
#include <cstdint>

#include "audio/audioapi.h"
#include "common/csection.h"

constexpr int kCapiMaxControllers = 127;
constexpr uint16_t kListenNoProfile = 0xFFFF;
constexpr uint16_t kListenPending = 0xFFFE;

// Global option bits of a profile.
enum : uint32_t {
  kCapiOptDtmf = 1u << 3,
  kCapiOptSupplementary = 1u << 4,
  kCapiOptInterconnect = 1u << 7,
};

// Service bits of a controller.
enum : uint32_t { kCapiServiceSpeech = 2, kCapiServiceData = 4, kCapiServiceFax = 8 };

struct CapiController {
  uint8_t profile[64];
  uint16_t listenState;        // polled by AudioOpen: Load/Store
  uint32_t supportedServices;   // polled by AudioOpen: Load/Store
  uint32_t services;
  uint32_t excluded;

  uint16_t BChannels() const { return uint16_t(profile[2] | profile[3] << 8); }
  uint32_t Word32(size_t at) const {
    return profile[at] | profile[at + 1] << 8 | profile[at + 2] << 16 | uint32_t(profile[at + 3]) << 24;
  }
  uint32_t GlobalOptions() const { return Word32(4); }
  uint32_t B1Mask() const { return Word32(8); }
  uint32_t B2Mask() const { return Word32(12); }
  uint32_t B3Mask() const { return Word32(16); }
};

enum CapiConnState : int32_t {
  CAPI_IDLE = 0,
  CAPI_CONNECTING = 1,
  CAPI_RINGING = 2,
  CAPI_CONNECT = 3,
  CAPI_CONNECT_ACTIVE = 4,
  CAPI_CONNECT_B3 = 5,
  CAPI_CONNECT_B3_ACTIVE = 6,
  CAPI_ON_HOLD = 7,
  CAPI_EXTERNAL = 8,
};
const char* CapiStateName(int32_t state);

// Flags of a connection.
enum : uint32_t {
  kConnOutgoing = 1,
  kConnSignalled = 2,
  kConnRedirected = 4,
  kConnDisconnectPending = 8,
  kConnDtmfStarting = 16,
  kConnDtmfActive = 32,
  // The call is over (its hang-up event is out); the record is freed next
  // and holds no line any more.
  kConnEnded = 1u << 10,
};

constexpr int kCapiRingSlots = 16;
constexpr int kCapiRingSlotSize = 4096;
constexpr int kCapiSendSlots = 8;
constexpr int kCapiBlockSize = 2048;

struct CapiSendSlot {
  uint8_t data[kCapiBlockSize];
  uint32_t length;
  uint32_t inUse;
};

struct CapiConnection {
  // Fields other threads read at any time (Load/Store); cleared field by
  // field when the record is taken or freed.
  uint32_t plci;
  uint32_t ncci;
  int32_t state;       // CapiConnState
  int32_t stateBits;   // AudioStateBits without 8
  uint32_t flags;
  int32_t requestedType;
  int32_t type;        // AudioConnType
  // The controller of an outgoing request whose PLCI is not known yet: it
  // holds a line of that controller from the request on.
  uint32_t requestController;
  void* sendThread;
  int32_t params[AUDIO_PARAM_COUNT];
  // The rest belongs to the call's owner at a time.
  uint32_t startTime;
  uint32_t b3Reason;
  char calling[AUDIO_NUMBER_SIZE];
  char called[AUDIO_NUMBER_SIZE];
  char third[AUDIO_NUMBER_SIZE];
  char fourth[AUDIO_NUMBER_SIZE];
  uint32_t reservations;
  char ownFaxId[AUDIO_NUMBER_SIZE];
  char remoteFaxId[AUDIO_NUMBER_SIZE];
  AudioFaxResult faxResult;
  int32_t loopbackPartner;
  uint32_t earlyB3;
  uint8_t receiveRing[kCapiRingSlots][kCapiRingSlotSize];
  uint32_t receiveIndex;
  CapiSendSlot sendSlots[kCapiSendSlots];
  uint32_t lastSendSlot;
  uint32_t slotsInUse;  // changed under the play lock, read anywhere with Load
  uint32_t bytesOutstanding;
  uint8_t* playBuffer;
  uint32_t playLength;
  uint32_t playPosition;
  uint32_t lastSendTime;
  uint32_t blocksOut, lateBlocks, maxLag, lagSum;
  // When AudioSendFile started a play on an empty buffer (ms, steady
  // clock; 0 none): the first block sent after it logs the time between.
  uint32_t playRequested;
  uint32_t blocksIn;
  // Raised when the record is freed (not cleared with it).
  uint32_t generation;
  // Lives as long as the table (not cleared with the record): freeing the
  // record clears it and raises the generation under this lock, so a holder
  // that checks state and generation under it acts on its own call only.
  CriticalSection playLock;
};

// Test seam: the points of paths that another thread may meet halfway. A
// test's hook runs there and can let a second thread act (free the record,
// place a call) before the first goes on. Null (the default) calls nothing.
enum CapiStep : int {
  kCapiStepSendFile = 1,  // AudioSendFile: the file read, the play buffer not yet taken
  kCapiStepDataB3 = 2,    // MakeDataB3Req: before a send slot is taken
  kCapiStepConnect = 3,   // AudioConnect: the controller chosen, the record not yet taken
};
typedef void (*CapiStepHook)(int step, int channel);
void CapiSetStepHook(CapiStepHook hook);
void CapiStepPoint(int step, int channel);

// Fields that one thread writes while another polls them.
template <typename T>
T Load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}
template <typename T, typename V>
void Store(T& field, V value) {
  std::atomic_ref<T>(field).store(T(value));
}

struct CapiTables {
  CapiController controllers[kCapiMaxControllers + 1];  // [0] unused
  int controllerCount = 0;
  int totalBChannels = 0;
  uint32_t servicesMask = 0;
  // B protocol per connection type 1..3 (0 unused).
  uint16_t bProtocol[4][3] = {};
  CapiConnection* connections = nullptr;
  int connectionCount = 0;
  int32_t paramDefaults[AUDIO_PARAM_COUNT] = {100, 100, 2048, 0, 0};
};

CapiTables& CapiGetTables();

// Allocates (2 x B channels records) and clears the table: false when out
// of memory. CapiFreeTable frees it.
bool CapiAllocTable(int count);
void CapiFreeTable();

int AllocConnection();
// Enters and leaves the table lock: what threads did to records they took
// with AllocConnection is seen whole afterwards.
void CapiTableSync();
// The table lock itself, for a reader that needs whole records (the status
// view): taking and freeing a record wait meanwhile.
void CapiTableLock();
void CapiTableUnlock();
void CapiFreeConnection(int channel);
int CapiFindChannel(uint32_t address);
int FindController(int skipChannel);
// The B channels free for an outgoing call on all controllers that
// FindController would pick from.
int CapiFreeLines();
int CapiUsedBChannels(int controller);
// Whether the call holds a B channel of its own (a ringing call holds none).
bool CapiOccupiesBChannel(int channel);
int CapiIsDuplicateRing(int channel);
int CapiControllerSupports(int controller, const uint16_t* bProtocol);
// The table entry of a connection type; null for types without one.
const uint16_t* CapiGetBProtocol(int type);
int CapiIsDialString(const char* text);
int CapiCheckString(const char* text, size_t limit);

// DATA_B3_CONF: the slot of that data handle is free again (under the
// record's play lock, which also guards taking a slot). False when the
// handle names no slot in use.
bool CapiFreeSendSlot(CapiConnection& c, uint16_t handle);

// Fills the B-protocol table and every listening-capable controller's
// services from the profiles (with the fax B3 5 -> 4 fallback), logging
// what a controller lacks.
void CapiSetServices();
