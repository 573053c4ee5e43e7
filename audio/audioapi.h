// audioapi.h - the contract between the server and an audio adapter.
//
// An audio adapter is a plug-in (".zba") that connects the server to a
// telephone line; it includes this header, which declares its exports. The
// server binds the 17 Audio* exports and GetInfo by name, registers one
// event callback (AudioSetCallback) and opens the adapter (AudioOpen); from
// then on the adapter reports what happens on its lines as events to the
// callback and the server drives calls through the exports.
// Every adapter of the suite (the CAPI adapter, the simulated line) is
// written from this header alone and must pass the adapter conformance test
// (audio/tests/conformance.*).
//
// Calling order: AudioSetCallback, then AudioOpen; AudioClose before the
// library is freed. GetInfo, AudioSetCallback, AudioDebug and
// AudioGetVerboseInfo work while the adapter is closed; every other export
// answers AUDIO_ERR_NOT_ACTIVE (-2) then.
//
// Threading: the adapter calls the callback on its own threads, always while
// holding its one adapter lock, so the callback is never entered twice at the
// same time by one adapter. The exports may be called from any thread, also
// from inside the callback. Records passed with an event belong to the
// adapter and are valid only until the callback returns.
//
// The records that carry pointers (AudioCallInfo, AudioRingInfo) are nine
// pointer-sized words; the length the events pass with them (p2) is their
// sizeof, 72 on 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/adapterinfo.h"
#include "common/sysdefs.h"
#include "audio/audioformat.h"

// Audio formats (AudioFormat, audio/audioformat.h): the adapter delivers
// every received block as AUDIO_FORMAT_PCM16_8K (264) and sends
// AUDIO_FORMAT_ISDN_ALAW_8K (1032), the line's own format, unchanged.

// A channel addresses one call: 0 to N - 1, valid from the event or the
// AudioConnect result that announces it until its AUDIOCB_HANGUP.

// The type of a connection.
enum AudioConnType : int32_t {
  AUDIO_CONN_SPEECH = 1,
  AUDIO_CONN_DATA = 2,
  AUDIO_CONN_FAX = 3,
};

// The state of a channel as AudioGetState reports it.
enum AudioStateBits : int32_t {
  AUDIO_STATE_IDLE = 0,
  AUDIO_STATE_SETUP = 1,       // a connection record was taken
  AUDIO_STATE_RINGING = 2,     // incoming call rings / remote side alerted
  AUDIO_STATE_CONNECTED = 4,   // the B-channel connection is up
  AUDIO_STATE_PLAYING = 8,     // only in AudioGetState: a file is playing
  AUDIO_STATE_HELD = 16,       // the call is on hold
};

// Parameter indices of AudioSetParam and AudioGetParam. Channel -1 reads and
// sets the defaults that every channel copies when its record is taken.
enum AudioParam : int32_t {
  AUDIO_PARAM_RECEIVE_VOLUME = 0,  // per cent, default 100
  AUDIO_PARAM_SEND_VOLUME = 1,     // per cent, default 100
  AUDIO_PARAM_BLOCK_SIZE = 2,      // stored and reported, default 2048
  AUDIO_PARAM_TRANSFER_MODE = 3,   // mode used for AudioCallTransfer mode 0
  AUDIO_PARAM_UNCONFIRMED = 4,     // per channel read only: blocks in flight
  AUDIO_PARAM_COUNT = 5,
};

// Services of AudioServiceRequest.
enum AudioService : int32_t {
  AUDIO_SERVICE_HOLD = 1,      // 0 when sent; outcome as AUDIOCB_HOLD
  AUDIO_SERVICE_RETRIEVE = 2,  // 0 when sent; outcome as AUDIOCB_RETRIEVE
  AUDIO_SERVICE_RESERVE = 3,   // reserve one more line: 0, 1 already, -3 none
  // Gives back the additional line reserved with service 3 for this call: 0
  // (also when the call holds no reservation). The server gives a reserved
  // line back when a call moves to a dialog that does not need it; without
  // this the line stayed blocked until the call ended.
  AUDIO_SERVICE_RELEASE = 4,
  // With channel -1: how many calls could be placed now, that is the free
  // B channels of the controllers that take outgoing calls (0 or more). An
  // adapter without the count answers AUDIO_ERR_PARAM.
  AUDIO_SERVICE_FREE_LINES = 5,
};

// Modes of AudioCallTransfer.
enum AudioTransferMode : int32_t {
  AUDIO_TRANSFER_DEFAULT = 0,   // parameter 3, or 2 when that is 0 too
  AUDIO_TRANSFER_EXPLICIT = 1,
  AUDIO_TRANSFER_IMPLICIT = 2,
  AUDIO_TRANSFER_INTERCONNECT = 3,
  AUDIO_TRANSFER_THREE_PARTY = 4,
  AUDIO_TRANSFER_BRIDGE = 5,    // local bridging of the two channels
};

// Event codes of the callback (p1, p2, data as listed).
enum AudioEvent : int32_t {
  AUDIOCB_CALL = 1,           // conn type, sizeof(AudioCallInfo), AudioCallInfo
  AUDIOCB_HANGUP = 2,         // 0, reason (16 bits), AudioCallInfo or null
  AUDIOCB_DATA = 3,           // 264, samples (bytes for data/fax), block
  AUDIOCB_PLAY_END = 4,       // 0, 0, null
  AUDIOCB_PLAY_PROGRESS = 5,  // 0, bytes still to play, null
  AUDIOCB_CHARGE = 6,         // 0, charge units, null
  AUDIOCB_RING = 7,           // conn type, record size, AudioRingInfo (incoming)
                              // or AudioCallInfo (outgoing, remote alerted)
  AUDIOCB_DTMF = 8,           // 0, digits, NUL-terminated digits
  AUDIOCB_HOLD = 9,           // 0, 0 or the failure's info value, null
  AUDIOCB_RETRIEVE = 10,      // as 9
  AUDIOCB_ECT = 11,           // as 9
  AUDIOCB_3PTY_BEGIN = 12,    // as 9
  AUDIOCB_3PTY_END = 13,      // as 9
  AUDIOCB_DATETIME = 14,      // 0, 5, yy mm dd hh mi as binary bytes
  AUDIOCB_REDIRECT = 15,      // conn type, record size, AudioCallInfo or a
                              // record shaped like AudioRingInfo
  AUDIOCB_JOB = 16,           // never sent by an adapter: the server's job data
  AUDIOCB_DISPLAYMSG = 17,    // 0, 0, text for the operator
};

// Hang-up reasons that the adapter itself gives.
enum : int32_t {
  AUDIO_REASON_NOT_ANSWERED = 0x3400,  // incoming call could not be answered
  AUDIO_REASON_FATAL = 0x34EF,         // message thread stopped on a fatal error
  AUDIO_REASON_NORMAL = 0x3490,        // ISDN cause 16, normal call clearing
  AUDIO_REASON_BUSY = 0x3491,          // ISDN cause 17, user busy
  AUDIO_REASON_NO_ANSWER = 0x3493,     // ISDN cause 19, no answer
};

// Result codes of the exports. Texts: AudioResultText (the adapter's own
// AudioGetVerboseInfo); the server's texts for the same codes differ.
enum AudioResult : int32_t {
  AUDIO_OK = 0,
  AUDIO_ERR_ACTIVE = -1,        // already active
  AUDIO_ERR_NOT_ACTIVE = -2,    // not open
  AUDIO_ERR_RESOURCE = -3,      // no line / no resource
  AUDIO_ERR_MEMORY = -4,
  AUDIO_ERR_PARAM = -5,         // wrong argument (bad channel, service, ...)
  AUDIO_ERR_STATE = -6,         // connection in wrong state
  AUDIO_ERR_POINTER = -7,       // not a readable string of the allowed size
  AUDIO_ERR_UNSUPPORTED = -8,
  AUDIO_ERR_FILE = -9,
  AUDIO_ERR_READONLY = -10,
  AUDIO_ERR_CAPI_DLL = -20,
  AUDIO_ERR_CAPI_MISSING = -21,
  AUDIO_ERR_INIT = -22,
  AUDIO_ERR_CAPI_VERSION = -23,
};

// The texts of the adapter's own result codes, as AudioGetVerboseInfo gives
// them; null for a code outside the table (the adapter then names the code
// itself, or looks it up among its line's causes).
inline const char* AudioResultText(int code) {
  switch (code) {
    case 0: return "No Error";
    case -1: return "Function already active";
    case -2: return "Function not active";
    case -3: return "No suitable resource found";
    case -4: return "Out of memory";
    case -5: return "Wrong argument in function call";
    case -6: return "Connection is in wrong state";
    case -7: return "Illegal pointer value";
    case -8: return "Function not supported";
    case -9: return "Error opening or reading file";
    case -10: return "Value is read-only";
    case -20: return "CAPI dll not found";
    case -21: return "No CAPI controller or driver";
    case -22: return "Initialization error";
    case -23: return "WRONG CAPI version (not 2.x)";
    default: return nullptr;
  }
}

// Four unsigned 16-bit results of a fax connection, reported at its hang-up.
struct AudioFaxResult {
  uint16_t bitRate;     // bit/s
  uint16_t resolution;  // 0 standard, 1 high
  uint16_t format;      // as the line reports it, 0 SFF
  uint16_t pages;
};
static_assert(sizeof(AudioFaxResult) == 8);

// Passed with AUDIOCB_CALL, AUDIOCB_HANGUP, AUDIOCB_REDIRECT from the network
// and AUDIOCB_RING of an outgoing call. Numbers are 32-byte fields.
struct AudioCallInfo {
  const char* calling;         // word 0: remote number (incoming) / own (outgoing)
  const char* called;          // word 1: dialled-in number / dialled number
  const char* redirecting;     // word 2
  const char* fourth;          // word 3: always empty
  const char* faxStationId;    // word 4: remote fax station id
  uintptr_t reserved[3];       // words 5 to 7: 0
  const AudioFaxResult* fax;   // word 8: at the hang-up of a fax call, else null
};

// Passed with every AUDIOCB_RING of one incoming call: the same record in
// every round. The three number buffers hold 128 bytes each and are copied
// afresh before every round; the callback may write a forwarding number into
// `called` and answer 32. Words 7 and 8 are 0 when the call arrives and the
// adapter never writes them again: the callback may keep its own values there.
struct AudioRingInfo {
  char* calling;         // word 0
  char* called;          // word 1
  char* redirecting;     // word 2
  const char* empty3;    // word 3: ""
  const char* empty4;    // word 4: ""
  intptr_t ringStart;    // word 5: seconds since 1970 when ringing began
  intptr_t ringCount;    // word 6: rings so far, this one included
  intptr_t word7;        // word 7: the callback's own
  intptr_t word8;        // word 8: the callback's own
};

static_assert(sizeof(AudioCallInfo) == 9 * sizeof(void*));
static_assert(sizeof(AudioRingInfo) == 9 * sizeof(void*));
static_assert(offsetof(AudioCallInfo, faxStationId) == 4 * sizeof(void*));
static_assert(offsetof(AudioCallInfo, fax) == 8 * sizeof(void*));
static_assert(offsetof(AudioRingInfo, ringStart) == 5 * sizeof(void*));
static_assert(offsetof(AudioRingInfo, word7) == 7 * sizeof(void*));
enum : int32_t { AUDIO_INFO_SIZE = static_cast<int32_t>(sizeof(AudioCallInfo)) };
enum : int32_t { AUDIO_NUMBER_SIZE = 32, AUDIO_RING_NUMBER_SIZE = 128 };

// The ring answer (result of AUDIOCB_RING for an incoming call): negative no
// decision yet; 0 accept as derived; 1 to 5 accept as that type; 32 deflect
// to the number written into `called`; 33 reject busy; 34, 35 reject normal
// clearing; 36 ignore; others are passed on as the line's reject value.
enum : int32_t {
  AUDIO_RING_DEFLECT = 32,
  AUDIO_RING_REJECT_BUSY = 33,
  AUDIO_RING_REJECT = 34,
  AUDIO_RING_REJECT_CALLBACK = 35,
  AUDIO_RING_IGNORE = 36,
};

typedef int (*AudioCallbackFn)(int channel, int event, int p1, int p2, const void* data);

// The exports as the server binds them, in binding order, besides GetInfo
// (common/adapterinfo.h). An adapter defines them under these declarations,
// so a definition that strays from them does not compile; the server's
// pointer types are taken from the same declarations.
ZUVA_EXPORT int AudioOpen(void);
ZUVA_EXPORT int AudioClose(void);
ZUVA_EXPORT const char* AudioGetVerboseInfo(int code);
ZUVA_EXPORT int AudioHangup(int channel);
ZUVA_EXPORT int AudioConnect(const char* called, const char* calling, int restrict, int channelRef,
                             int type, const char* faxStationId);
ZUVA_EXPORT int AudioReconnect(int channel, int type, const char* faxStationId);
ZUVA_EXPORT int AudioDebug(int level);
ZUVA_EXPORT int AudioSendData(int channel, const void* data, int length, int format);
ZUVA_EXPORT int AudioSendFile(int channel, const char* path, int format);
ZUVA_EXPORT int AudioSendDTMF(int channel, const char* digits);
ZUVA_EXPORT int AudioServiceRequest(int channel, int service);
ZUVA_EXPORT int AudioCallTransfer(int heldChannel, int activeChannel, int mode);
ZUVA_EXPORT int AudioConference(int heldChannel, int activeChannel, int begin);
ZUVA_EXPORT int AudioSetParam(int channel, int index, int value);
ZUVA_EXPORT int AudioGetParam(int channel, int index);
ZUVA_EXPORT int AudioGetState(int channel);
ZUVA_EXPORT int AudioSetCallback(AudioCallbackFn fn);

using AudioGetInfoFn = AdapterGetInfoFn;
using AudioOpenFn = decltype(&AudioOpen);
using AudioCloseFn = decltype(&AudioClose);
using AudioGetVerboseInfoFn = decltype(&AudioGetVerboseInfo);
using AudioHangupFn = decltype(&AudioHangup);
using AudioConnectFn = decltype(&AudioConnect);
using AudioReconnectFn = decltype(&AudioReconnect);
using AudioDebugFn = decltype(&AudioDebug);
using AudioSendDataFn = decltype(&AudioSendData);
using AudioSendFileFn = decltype(&AudioSendFile);
using AudioSendDTMFFn = decltype(&AudioSendDTMF);
using AudioServiceRequestFn = decltype(&AudioServiceRequest);
using AudioCallTransferFn = decltype(&AudioCallTransfer);
using AudioConferenceFn = decltype(&AudioConference);
using AudioSetParamFn = decltype(&AudioSetParam);
using AudioGetParamFn = decltype(&AudioGetParam);
using AudioGetStateFn = decltype(&AudioGetState);
using AudioSetCallbackFn = decltype(&AudioSetCallback);

// The kind word that an audio adapter's GetInfo writes.
enum : int32_t { AUDIO_ADAPTER_KIND = 1 };
