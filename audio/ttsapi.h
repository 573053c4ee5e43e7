// ttsapi.h - the exports of a text-to-speech adapter.
//
// A text-to-speech adapter is a plug-in (".zba", kind 3) that speaks a text
// into a raw audio file. It includes this header, which declares its
// exports, so a definition that strays from them does not compile; the
// server's binding (TtsLoadAdapter, audio/tts.h) takes its pointer types
// from the same declarations.
//
// What the binding relies on: GetInfo writes TTS_ADAPTER_TYPE and gives the
// display name; TtsInit nonzero when usable; TtsGetVoices(nullptr, 0) the
// number of voices, with a buffer the records written; TtsAudiotype the
// AudioFormat of what TtsOutput and TtsOutputEx write; those two nonzero on
// success; TtsClose ends one TtsInit.
#pragma once

#include "common/adapterinfo.h"
#include "common/sysdefs.h"
#include "audio/ttsvoice.h"

ZUVA_EXPORT int TtsInit(void);
ZUVA_EXPORT void TtsClose(void);
ZUVA_EXPORT int TtsOutput(const char* text, const char* path);
ZUVA_EXPORT int TtsAudiotype(void);
ZUVA_EXPORT int TtsGetVoices(TtsVoiceInfo* buffer, int count);
ZUVA_EXPORT int TtsOutputEx(const char* text, const char* path, const TtsVoiceParams* voice);

using TtsGetInfoFn = AdapterGetInfoFn;
using TtsInitFn = decltype(&TtsInit);
using TtsCloseFn = decltype(&TtsClose);
using TtsOutputFn = decltype(&TtsOutput);
using TtsAudiotypeFn = decltype(&TtsAudiotype);
using TtsGetVoicesFn = decltype(&TtsGetVoices);
using TtsOutputExFn = decltype(&TtsOutputEx);

// The GetInfo type word of a text-to-speech adapter.
constexpr int TTS_ADAPTER_TYPE = 3;
