// lindra.cpp - the exports of the CAPI adapter lindra.zba (audio/audioapi.h).
//
// The adapter's settings are read when the plug-in is loaded; AudioOpen
// binds the CAPI library and registers (capiloop.h); calls are driven
// through capicall.h, the supplementary services through capiservice.h.
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/audioapi.h"
#include "audio/capi/capicall.h"
#include "audio/capi/capiconn.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capiloop.h"
#include "audio/capi/capiservice.h"

namespace {

// Runs while the shared object is being loaded, before the server can call an export, so the debug
// level and log settings are in place from the first call.
__attribute__((constructor)) void LoadSettings() { CapiLogLoadSettings(); }

// Whether `p` lies in an executable mapping of this process.
bool Executable(const void* p) {
  // If the map cannot be read, the answer is no and AudioSetCallback refuses the pointer.
  FILE* f = fopen("/proc/self/maps", "re");
  if (!f) return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    // The end address of a mapping is exclusive. In permissions such as "r-xp" the third character
    // is the execute right.
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && at >= lo && at < hi) found = perms[2] == 'x';
  }
  fclose(f);
  return found;
}

int ChannelCount() { return CapiGetTables().connectionCount; }

}  // namespace

ZUVA_EXPORT const char* GetInfo(int* type) {
  if (type) *type = AUDIO_ADAPTER_KIND;
  return "Audio Adapter CAPI 2.0";
}

ZUVA_EXPORT int AudioSetCallback(AudioCallbackFn fn) {
  // Null skips the test and is passed on to CapiSetCallback; any other pointer must lie in
  // executable memory, since a wrong one would otherwise show up only when the first event is
  // delivered.
  if (fn && !Executable(reinterpret_cast<const void*>(fn))) {
    CapiLog(0, -1, "error: set info callback to invalid code pointer %p", reinterpret_cast<const void*>(fn));
    return AUDIO_ERR_POINTER;
  }
  CapiSetCallback(fn);
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioOpen(void) { return CapiOpen(); }

ZUVA_EXPORT int AudioClose(void) { return CapiClose(); }

ZUVA_EXPORT const char* AudioGetVerboseInfo(int code) { return CapiCodeText(code); }

// Needs no open adapter, unlike the parameter and state calls below.
ZUVA_EXPORT int AudioDebug(int level) {
  CapiLogSetDebug(level);
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioHangup(int channel) { return CapiHangup(channel); }
ZUVA_EXPORT int AudioConnect(const char* called, const char* calling, int restrict, int channelRef, int type,
                             const char* faxStationId) {
  return CapiConnect(called, calling, restrict, channelRef, type, faxStationId);
}
ZUVA_EXPORT int AudioReconnect(int channel, int type, const char* faxStationId) {
  return CapiReconnect(channel, type, faxStationId);
}
ZUVA_EXPORT int AudioSendData(int channel, const void* data, int length, int format) {
  return CapiSendData(channel, data, length, format);
}
ZUVA_EXPORT int AudioSendFile(int channel, const char* path, int format) { return CapiSendFile(channel, path, format); }
ZUVA_EXPORT int AudioSendDTMF(int channel, const char* digits) { return CapiSendDtmf(channel, digits); }
ZUVA_EXPORT int AudioServiceRequest(int channel, int service) { return CapiServiceRequest(channel, service); }
ZUVA_EXPORT int AudioCallTransfer(int heldChannel, int activeChannel, int mode) {
  return CapiCallTransfer(heldChannel, activeChannel, mode);
}
ZUVA_EXPORT int AudioConference(int heldChannel, int activeChannel, int begin) {
  return CapiConference(heldChannel, activeChannel, begin);
}

ZUVA_EXPORT int AudioSetParam(int channel, int index, int value) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  // Channel -1 is valid here and stands for the defaults, so the lower bound is -1 and not 0.
  if (index < 0 || index >= AUDIO_PARAM_COUNT || channel < -1 || channel >= ChannelCount()) return AUDIO_ERR_PARAM;
  CapiTables& t = CapiGetTables();
  if (channel == -1) {
    // Changes the default alone; the values held by the channels' own records are not touched
    // here.
    t.paramDefaults[index] = value;
    return AUDIO_OK;
  }
  CapiConnection& c = t.connections[channel];
  if (Load(c.state) == CAPI_IDLE) return AUDIO_ERR_STATE;
  // For a call this index is no stored setting: AudioGetParam answers it from the count of slots
  // in use, so there is nothing to write. The default under channel -1 can still be set.
  if (index == AUDIO_PARAM_UNCONFIRMED) return AUDIO_ERR_READONLY;
  Store(c.params[index], value);
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioGetParam(int channel, int index) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  if (index < 0 || index >= AUDIO_PARAM_COUNT || channel < -1 || channel >= ChannelCount()) return AUDIO_ERR_PARAM;
  CapiTables& t = CapiGetTables();
  if (channel == -1) return t.paramDefaults[index];
  const CapiConnection& c = t.connections[channel];
  // Under the table lock: a record being freed is cleared whole meanwhile.
  CapiTableLock();
  // The state and the value are read under one lock, so a value is not taken from a record that
  // was freed between the two reads.
  const int value = Load(c.state) == CAPI_IDLE                ? AUDIO_ERR_STATE
                    : index == AUDIO_PARAM_UNCONFIRMED ? int(Load(c.slotsInUse))
                                                       : Load(c.params[index]);
  CapiTableUnlock();
  return value;
}

ZUVA_EXPORT int AudioGetState(int channel) {
  if (!CapiIsOpen()) return AUDIO_ERR_NOT_ACTIVE;
  if (channel < 0 || channel >= ChannelCount()) return AUDIO_ERR_PARAM;
  const CapiConnection& c = CapiGetTables().connections[channel];
  // Under the table lock: a record being freed is cleared whole meanwhile.
  CapiTableLock();
  // An idle channel is a valid answer here, whereas AudioGetParam reports AUDIO_ERR_STATE for it.
  int state = AUDIO_STATE_IDLE;
  if (Load(c.state) != CAPI_IDLE) {
    // Playing is worked out on the spot and added to the stored bits: with position 800 of 1600
    // the bit is set, at 1600 of 1600 it is gone, even if the buffer is still there.
    const bool playing = Load(c.playBuffer) && Load(c.playPosition) < Load(c.playLength);
    state = Load(c.stateBits) | (playing ? AUDIO_STATE_PLAYING : 0);
  }
  CapiTableUnlock();
  return state;
}
