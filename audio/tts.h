// tts.h - text-to-speech voices and the binding of text-to-speech adapters.
//
// Voices: the default wanted records, the match score of an offered voice
// against a wanted one, and the locale names of LANGIDs that cache file
// names carry. Adapters: TtsLoadAdapter binds one adapter plug-in by its
// export names (declared in audio/ttsapi.h) into a TtsAdapterInfo and asks
// for its voices; TtsUnloadAdapter closes and frees it. The server's binding
// of all adapters (TtsSetup) and the prompt lookup call these; adapters link
// the voice part to score their own voices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/ttsapi.h"
#include "audio/ttsvoice.h"

// ---------------------------------------------------------------- voices

// German, sublanguage 1, female, 30 years; all required.
void TtsVoiceInit(TtsVoiceParams* voice);
// The same four values, each only preferred.
void TtsVoiceInitPreferred(TtsVoiceParams* voice);
// Score of an offered voice against a wanted one; 0 when a required value
// does not match. The best score is 16.
int TtsVoiceScore(const TtsVoiceParams* voice, const TtsVoiceParams* wanted);
// The highest TtsVoiceScore over an adapter's voices (0 when none
// qualifies or count is 0), also written into *score when given.
int TtsAdapterScore(const TtsVoiceInfo* voices, int count, const TtsVoiceParams* wanted, int* score);
// The rule for one of words 1 to 3: 1 for any, 3 on a match, 1 for a missed
// preferred value, 4096 for a missed required one.
int TtsVoiceParamScore(uint16_t value, uint16_t wanted);

// Locale name of a LANGID ("de-DE"), or the LANGID as "%04x" when the table
// does not know it. Returns buffer.
char* TtsLocaleName(char* buffer, size_t size, unsigned langid);
char16_t* TtsLocaleNameW(char16_t* buffer, size_t size, unsigned langid);
// The LANGID of a locale name (case ignored; "de" alone gives the first
// table entry of that language), 0 when unknown. Adapters use it to describe
// their voices.
unsigned TtsLocaleLangId(const char* name);

// ---------------------------------------------------------------- index text helpers

// The parts of text between separators, each trimmed of white space; an
// empty text gives one empty part.
std::vector<std::string> TtsSplitList(const std::string& text, char separator);
std::string TtsTrimLeft(const std::string& text);
std::string TtsTrimRight(const std::string& text);
std::string TtsTrim(const std::string& text);
// An unsigned decimal number; no digits, other characters or overflow fail.
bool TtsParseUnsigned(const std::string& text, unsigned* value);

// ---------------------------------------------------------------- adapters

struct TtsAdapterInfo {
  char name[128];          // display name from GetInfo
  TtsVoiceInfo* voices;    // count records, owned
  int voiceCount;
  void* module;            // dlopen handle
  TtsInitFn TtsInit;
  TtsCloseFn TtsClose;
  TtsOutputFn TtsOutput;
  TtsAudiotypeFn TtsAudiotype;
  TtsGetVoicesFn TtsGetVoices;
  TtsOutputExFn TtsOutputEx;
};

// Loads and binds the adapter at path; 1 on success, else 0 with the
// adapter unloaded and the reason logged ("TTS error: ...").
int TtsLoadAdapter(const char* path, TtsAdapterInfo* info);
// TtsClose, then frees the library and the voices; 0 for a null record.
int TtsUnloadAdapter(TtsAdapterInfo* info);
