// plugins.h - plug-in discovery and the binding of adapters and dialog
// modules.
//
// AdapterScan finds the suite's plug-ins below the program folder: dialog
// modules (".zbd", kind 0) and adapters (".zba", kind = the word their
// GetInfo writes: 1 audio, 2 speech recognizer, 3 text-to-speech), loads each
// with dlopen(RTLD_NOW | RTLD_LOCAL), so each keeps its own copy of the
// common library's state, and keeps it loaded for the life of the process.
// Folders whose name begins with "." are not entered and symbolic links to
// folders are not followed (they can loop).
//
// When dialog handling starts the server binds the one audio adapter of
// section `audio` key `dll`, the optional recognizer of `recog` `dll` and
// every text-to-speech adapter found by the scan, by export name
// (AudioAdapterLoad, RecAdapterLoad, TtsSetup); an adapter whose version
// record says below 3.0 is refused, one without a record is accepted. Dialog
// modules are bound per dialog: DialogModuleAdmit for admission and
// DialogModuleRun in the dialog thread (server/modulebind.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/audioapi.h"
#include "audio/recapi.h"
#include "server/dialog_context.h"
#include "server/dialog_rule.h"
#include "server/modulebind.h"
#include "audio/tts.h"

enum : int { PLUGIN_KINDS = 7, PLUGIN_KIND_MODULE = 0, PLUGIN_KIND_AUDIO = 1,
             PLUGIN_KIND_RECOGNIZER = 2, PLUGIN_KIND_TTS = 3 };

// The scan below the program folder; AdapterScanFolder scans below another
// folder (the same rules). A repeated scan empties the lists first.
void AdapterScan();
void AdapterScanFolder(const char* folder);
// The scan lists: count, display name and path of entry i of a kind.
int AdapterScanCount(int kind);
const char* AdapterScanName(int kind, int i);
const char* AdapterScanPath(int kind, int i);

// Loads an adapter (it stays loaded), calls GetInfo(type) and copies the
// display name into buffer (when given); the name or null. Dialog modules:
// DialogModuleGetInfo (server/modulebind.h).
const char* AdapterGetInfo(const char* path, char* buffer, size_t size, int* type);
// The path of the first scanned module whose display name equals the rule's
// name (case-sensitive); null when none.
const char* DialogModulePath(const DialogRule* rule);
const char* DialogModulePathByName(const char* name);

// The bound audio adapter.
struct AudioAdapter {
  AudioOpenFn AudioOpen;
  AudioCloseFn AudioClose;
  AudioGetVerboseInfoFn AudioGetVerboseInfo;
  AudioHangupFn AudioHangup;
  AudioConnectFn AudioConnect;
  AudioReconnectFn AudioReconnect;
  AudioDebugFn AudioDebug;
  AudioSendDataFn AudioSendData;
  AudioSendFileFn AudioSendFile;
  AudioSendDTMFFn AudioSendDTMF;
  AudioServiceRequestFn AudioServiceRequest;
  AudioCallTransferFn AudioCallTransfer;
  AudioConferenceFn AudioConference;
  AudioSetParamFn AudioSetParam;
  AudioGetParamFn AudioGetParam;
  AudioGetStateFn AudioGetState;
  AudioSetCallbackFn AudioSetCallback;
  void* module;  // null while not bound
};
// 1 bound (also when it was bound already), 0 after the failure was logged.
int AudioAdapterLoad();
// AudioClose, then the library is freed.
void AudioAdapterUnload();
// The table while bound, else null.
const AudioAdapter* AudioAdapterGet();

// The bound speech recognizer, in binding order (exports: audio/recapi.h).
struct RecAdapter {
  decltype(&::RecInit) RecInit;
  decltype(&::RecClose) RecClose;
  decltype(&::RecGetFreeHandles) RecGetFreeHandles;
  decltype(&::RecGetHandle) RecGetHandle;
  decltype(&::RecCloseHandle) RecCloseHandle;
  decltype(&::RecSetParam) RecSetParam;
  decltype(&::RecSetGrammar) RecSetGrammar;
  decltype(&::RecSetRule) RecSetRule;
  decltype(&::RecAddRulePattern) RecAddRulePattern;
  decltype(&::RecTransferAudioData) RecTransferAudioData;
  decltype(&::RecAudiotype) RecAudiotype;
  decltype(&::RecStart) RecStart;
  decltype(&::RecAbort) RecAbort;
  decltype(&::RecSetCallback) RecSetCallback;
  decltype(&::RecGetState) RecGetState;
  decltype(&::RecGetNumResults) RecGetNumResults;
  decltype(&::RecGetResultConf) RecGetResultConf;
  decltype(&::RecGetUtterance) RecGetUtterance;
  decltype(&::RecGetKeyValue) RecGetKeyValue;
  void* module;
};
// RecInit's result (nonzero: usable), or 0 after the failure was logged.
int RecAdapterLoad();
void RecAdapterUnload();
const RecAdapter* RecAdapterGet();

// Text-to-speech. TtsSetup binds every scanned text-to-speech adapter
// (kind 3) into the adapter map by display name (a later adapter of the same
// name replaces an earlier one), checks the prompt folders of section `tts`
// (pcm_dynamic, pcm_static, pcm_record: each kept with a trailing '/', or
// emptied after its log line) and opens the prompt cache in pcm_dynamic;
// 0 when the cache index cannot be written. TtsShutdown clears the
// temporary cache entries, frees the cache and unloads every adapter.
int TtsSetup();
void TtsShutdown();
// Unloads the adapters of the map and binds the scanned ones again; the
// number of scanned text-to-speech adapters.
int TtsReloadAdapters();
// The adapters of the map in name order; null beyond the last.
int TtsAdapterCount();
const TtsAdapterInfo* TtsAdapterAt(int i);
// The prompt folders after TtsSetup: 0 pcm_dynamic, 1 pcm_static,
// 2 pcm_record; "" when not usable.
const char* TtsPromptFolder(int which);

// The server's texts of adapter result codes.
const char* AudioErrorText(int code);
