// ttsvoice.h - the voice records shared by the server and text-to-speech
// adapters.
//
// TtsVoiceParams describes a wanted or an offered voice (dialog contexts,
// prompt-cache entries, adapters' voice lists). TtsVoiceInfo is one entry of
// the list an adapter fills in its TtsGetVoices export; its layout is fixed
// because adapters built apart from the server fill it.
#pragma once

#include <cstddef>
#include <cstdint>

// Eight 16-bit words. In a wanted record bit 15 of words 0 to 3 marks the
// value as preferred rather than required; the value proper is the low 15
// bits. 0 means "any".
struct TtsVoiceParams {
  uint16_t language;     // primary language of a Windows LANGID: 7 German
  uint16_t sublanguage;  // sublanguage id: 1
  uint16_t gender;       // 1 female, 2 male
  uint16_t age;          // years: 6 child, 14 teen, 30 adult, 70 senior
  uint16_t reserved[3];
  uint16_t flags;        // bit 0 adds one point to the voice's score
};
static_assert(sizeof(TtsVoiceParams) == 16);

enum : uint16_t {
  TTS_VOICE_PREFERRED = 0x8000,
  TTS_LANG_GERMAN = 7,
  TTS_GENDER_FEMALE = 1,
  TTS_GENDER_MALE = 2,
};

// One voice as an adapter reports it: a NUL-terminated UTF-16 display name
// at the start, the voice's parameters at byte 1128, 2192 bytes in all.
struct TtsVoiceInfo {
  char16_t name[564];
  TtsVoiceParams params;
  uint8_t reserved[1048];
};
static_assert(sizeof(TtsVoiceInfo) == 2192);
static_assert(offsetof(TtsVoiceInfo, params) == 1128);
