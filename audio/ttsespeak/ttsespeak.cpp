// ttsespeak.cpp - the suite's text-to-speech adapter over espeak-ng.
//
// Exports what the server and the tool tovan bind by name: GetInfo (type
// 3), TtsInit, TtsClose, TtsGetVoices, TtsAudiotype, TtsOutputEx and
// TtsOutput. It writes raw signed 16-bit mono PCM at espeak's own rate and
// reports the matching AudioFormat, so prompts without a recording are
// spoken.
//
// Voices: every espeak language voice whose language the suite can name
// (its LANGID), once as espeak defines it and once with a variant of the
// other gender, so that German is offered as the suite's default voice
// (language 7, sublanguage 1, female, 30 years). espeak's gender codes
// (1 male, 2 female) become the suite's (2 male, 1 female).
//
// espeak-ng keeps global state and is not thread-safe: one lock guards
// every call into it. Texts arrive in the suite's Latin-1 and are handed to
// espeak as UTF-8.
#include <dlfcn.h>
#include <espeak-ng/speak_lib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/sysdefs.h"
#include "audio/audioformat.h"
#include "audio/tts.h"
#include "audio/ttsapi.h"
#include "audio/ttsvoice.h"

namespace {

struct Voice {
  std::string espeakName;  // for espeak_SetVoiceByName, "<voice>+<variant>"
  TtsVoiceInfo info;
};

std::mutex g_lock;
int g_users = 0;       // TtsInit calls without their TtsClose
int g_sampleRate = 0;  // Hz, from espeak_Initialize
std::vector<Voice> g_voices;

int SuiteGender(int espeakGender) {
  switch (espeakGender) {
    case 1: return TTS_GENDER_MALE;
    case 2: return TTS_GENDER_FEMALE;
    default: return 0;
  }
}

// The first language of an espeak voice: its languages field is a list of
// (priority byte, NUL-terminated name), ended by a zero priority.
const char* FirstLanguage(const espeak_VOICE* v) {
  return v->languages && v->languages[0] ? v->languages + 1 : "";
}

void AddVoice(const std::string& espeakName, const std::string& display, unsigned langid, int gender, int age) {
  Voice v;
  v.espeakName = espeakName;
  v.info = TtsVoiceInfo{};
  // espeak names its voices in UTF-8 ("Norwegian Bokm\xC3\xA5l")
  StrUtf8ToWide(v.info.name, sizeof v.info.name, display.c_str());
  v.info.params.language = static_cast<uint16_t>(langid & 0x3FF);
  v.info.params.sublanguage = static_cast<uint16_t>(langid >> 10);
  v.info.params.gender = static_cast<uint16_t>(gender);
  v.info.params.age = static_cast<uint16_t>(age ? age : 30);
  g_voices.push_back(v);
}

// Builds the voice list from espeak's voices and variants (lock held).
void ListVoices() {
  g_voices.clear();
  int femaleGender = 0, maleGender = 0;
  espeak_VOICE wanted{};
  wanted.languages = "variant";
  if (const espeak_VOICE** vars = espeak_ListVoices(&wanted)) {
    for (int i = 0; vars[i]; ++i) {
      const char* id = vars[i]->identifier ? vars[i]->identifier : "";
      const char* base = strrchr(id, '/');
      base = base ? base + 1 : id;
      if (strcmp(base, "f3") == 0) femaleGender = SuiteGender(vars[i]->gender);
      if (strcmp(base, "m3") == 0) maleGender = SuiteGender(vars[i]->gender);
    }
  }
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  if (!voices) return;
  std::vector<unsigned> seen;
  for (int i = 0; voices[i]; ++i) {
    const espeak_VOICE* v = voices[i];
    const char* lang = FirstLanguage(v);
    const unsigned langid = TtsLocaleLangId(lang);
    if (!langid || !v->name) continue;
    bool dup = false;
    for (unsigned s : seen) dup = dup || s == langid;
    if (dup) continue;
    seen.push_back(langid);
    char locale[32];
    TtsLocaleName(locale, sizeof locale, langid);
    const int gender = SuiteGender(v->gender ? v->gender : 1);  // espeak's voices are male unless told
    const char* genderText = gender == TTS_GENDER_FEMALE ? "female" : "male";
    AddVoice(v->name, std::string(v->name) + " (" + locale + ") " + genderText, langid, gender, v->age);
    // The same voice with a variant of the other gender.
    const bool toFemale = gender != TTS_GENDER_FEMALE;
    const int otherGender = toFemale ? femaleGender : maleGender;
    if (otherGender) {
      AddVoice(std::string(v->name) + (toFemale ? "+f3" : "+m3"),
               std::string(v->name) + " (" + locale + ") " + (toFemale ? "female" : "male"), langid, otherGender,
               v->age);
    }
  }
}

int Collect(short* wav, int count, espeak_EVENT* events) {
  auto* out = static_cast<std::vector<int16_t>*>(events ? events->user_data : nullptr);
  if (out && wav && count > 0) out->insert(out->end(), wav, wav + count);
  return 0;
}

std::string Latin1ToUtf8(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Speaks text with the best of our voices for wanted into a raw PCM file.
int Speak(const char* text, const char* path, const TtsVoiceParams* wanted) {
  if (!text || !path) return 0;
  TtsVoiceParams def;
  TtsVoiceInit(&def);
  if (!wanted) wanted = &def;

  std::vector<int16_t> samples;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_users == 0) return 0;
    const Voice* best = nullptr;
    int bestScore = 0;
    for (const Voice& v : g_voices) {
      const int s = TtsVoiceScore(&v.info.params, wanted);
      if (s > bestScore) {
        best = &v;
        bestScore = s;
      }
    }
    if (!best) return 0;
    if (espeak_SetVoiceByName(best->espeakName.c_str()) != EE_OK) {
      LogWrite("espeak: voice %s not available", best->espeakName.c_str());
      return 0;
    }
    const std::string utf8 = Latin1ToUtf8(text);
    // Synchronous output: the callback has seen every sample on return.
    if (espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &samples) != EE_OK) {
      return 0;
    }
  }
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
  }
  bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}

}  // namespace

ZUVA_EXPORT const char* GetInfo(int* type) {
  if (type) *type = TTS_ADAPTER_TYPE;
  return "espeak-ng";
}

// espeak-ng cannot be started a second time in one process (a restarted
// engine waits forever for its own worker), and espeak_Terminate leaves
// buffers behind. So the engine starts once per process: the adapter keeps
// itself, and with it libespeak-ng, mapped after its first TtsInit, and
// TtsClose only ends the use of it.
ZUVA_EXPORT int TtsInit() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_sampleRate == 0) {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&TtsInit), &self) || !self.dli_fname ||
        !dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
      LogWrite("espeak: adapter cannot stay loaded");
      return 0;
    }
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (rate <= 0) {
      LogWrite("espeak: initialisation failed (%d)", rate);
      return 0;
    }
    g_sampleRate = rate;
    espeak_SetSynthCallback(Collect);
    ListVoices();
  }
  ++g_users;
  return 1;
}

ZUVA_EXPORT void TtsClose() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_users > 0) --g_users;
}

ZUVA_EXPORT int TtsGetVoices(TtsVoiceInfo* buffer, int count) {
  std::lock_guard<std::mutex> lock(g_lock);
  const int n = static_cast<int>(g_voices.size());
  if (!buffer || count <= 0) return n;
  const int m = count < n ? count : n;
  for (int i = 0; i < m; ++i) buffer[i] = g_voices[i].info;
  return m;
}

ZUVA_EXPORT int TtsAudiotype() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_users == 0) return 0;
  return AudioFormatMake(AUDIO_ENC_PCM16, (g_sampleRate + 500) / 1000);
}

ZUVA_EXPORT int TtsOutputEx(const char* text, const char* path, const TtsVoiceParams* voice) {
  return Speak(text, path, voice);
}

ZUVA_EXPORT int TtsOutput(const char* text, const char* path) { return Speak(text, path, nullptr); }
