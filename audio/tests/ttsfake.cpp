// A text-to-speech adapter for the binding tests, built in several forms
// (FAKE_* definitions) that each break one step of the binding. The good
// form writes one second of a 16-bit 8 kHz tone.
#include <cmath>
#include <cstdio>

#include "common/sysdefs.h"
#include "audio/ttsapi.h"

#ifndef FAKE_TYPE
#define FAKE_TYPE 3
#endif

#ifndef FAKE_NO_GETINFO
ZUVA_EXPORT const char* GetInfo(int* type) {
  *type = FAKE_TYPE;
  return "fake voice";
}
#endif

ZUVA_EXPORT int TtsInit() {
#ifdef FAKE_INIT_FAILS
  return 0;
#else
  return 1;
#endif
}

static int g_closed = 0;
ZUVA_EXPORT int FakeClosedCount();  // read by the tests
ZUVA_EXPORT void TtsClose() { ++g_closed; }
ZUVA_EXPORT int FakeClosedCount() { return g_closed; }

ZUVA_EXPORT int TtsGetVoices(TtsVoiceInfo* buffer, int count) {
#ifdef FAKE_NO_VOICES
  (void)buffer;
  (void)count;
  return 0;
#else
  static const char16_t* names[2] = {u"Stimme M\u00fcller", u"Voice \u20ac"};
  if (!buffer) return 2;
  for (int i = 0; i < count && i < 2; ++i) {
    TtsVoiceInfo v{};
    for (int k = 0; names[i][k]; ++k) v.name[k] = names[i][k];
    v.params = TtsVoiceParams{7, 1, static_cast<uint16_t>(i == 0 ? 1 : 2), 30, {0, 0, 0}, 0};
    buffer[i] = v;
  }
  return count < 2 ? count : 2;
#endif
}

ZUVA_EXPORT int TtsAudiotype() { return 264; }

static int Write(const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  for (int i = 0; i < 8000; ++i) {
    const short s = static_cast<short>(8000 * std::sin(i * 0.3));
    fwrite(&s, 2, 1, f);
  }
  return fclose(f) == 0;
}

ZUVA_EXPORT int TtsOutput(const char*, const char* path) { return Write(path); }

#ifndef FAKE_NO_OUTPUTEX
ZUVA_EXPORT int TtsOutputEx(const char*, const char* path, const TtsVoiceParams*) { return Write(path); }
#endif
