// tts.cpp - text-to-speech voices, locale names and the adapter binding.
//
// Stateless apart from the adapters a caller holds in its own
// TtsAdapterInfo records. Adapters are loaded and unloaded only by the
// thread that starts and stops dialog handling.
#include "audio/tts.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/files.h"
#include "common/process.h"
#include "common/strings.h"

// ---------------------------------------------------------------- voices

void TtsVoiceInit(TtsVoiceParams* voice) {
  if (!voice) return;
  *voice = TtsVoiceParams{};
  // All four values are stored without the preferred bit, so each one is required when this record
  // is used as the wanted voice, and a voice missing any of them scores 0.
  voice->language = TTS_LANG_GERMAN;
  voice->sublanguage = 1;
  voice->gender = TTS_GENDER_FEMALE;
  voice->age = 30;
}

// Builds on TtsVoiceInit and then sets the preferred bit in each word, which leaves the values
// readable through the 0x7FFF mask in PartScore.
void TtsVoiceInitPreferred(TtsVoiceParams* voice) {
  // This may run before the null check because TtsVoiceInit returns at once on null.
  TtsVoiceInit(voice);
  if (!voice) return;
  voice->language |= TTS_VOICE_PREFERRED;
  voice->sublanguage |= TTS_VOICE_PREFERRED;
  voice->gender |= TTS_VOICE_PREFERRED;
  voice->age |= TTS_VOICE_PREFERRED;
}

namespace {

// One word's part of the score: any, match, missed preferred, missed
// required. Bit 15 only means something in a wanted record; an offered
// voice that carries it (a cache entry made for a preferred record) is
// compared by its value, as it will be after the index is reloaded.
int PartScore(uint16_t value, uint16_t wanted, int any, int match, int missRequired) {
  // Only an exact 0 means any. A word holding nothing but the preferred bit goes on to the
  // comparison and matches an offered 0.
  if (wanted == 0) return any;
  const bool equal = (value & 0x7FFF) == (wanted & 0x7FFF);
  // A missed preference earns the same as no wish at all, so it can lower a voice's rank but not
  // rule it out.
  if (wanted & TTS_VOICE_PREFERRED) return equal ? match : any;
  return equal ? match : missRequired;
}

}  // namespace

int TtsVoiceParamScore(uint16_t value, uint16_t wanted) { return PartScore(value, wanted, 1, 3, 4096); }

// Adds up the four words, with language counting double. A full match with flag bit 0 set gives
// 6+3+3+3+1 = 16; a wanted record of zeros gives at least 2+1+1+1 = 5, so a result of 0 is left to
// mean unsuitable or null input.
int TtsVoiceScore(const TtsVoiceParams* voice, const TtsVoiceParams* wanted) {
  if (!voice || !wanted) return 0;
  int sum = PartScore(voice->language, wanted->language, 2, 6, 8192);
  sum += PartScore(voice->sublanguage, wanted->sublanguage, 1, 3, 4096);
  sum += PartScore(voice->gender, wanted->gender, 1, 3, 4096);
  sum += PartScore(voice->age, wanted->age, 1, 3, 4096);
  // Hits and misses differ by 2 or 4 points, so this single point only decides between voices that
  // are otherwise equal.
  sum += voice->flags & 1;
  // One missed required word adds at least 4096, far above the 16 that a qualifying voice can
  // reach, so a single comparison finds any miss.
  return sum >= 4096 ? 0 : sum;
}

int TtsAdapterScore(const TtsVoiceInfo* voices, int count, const TtsVoiceParams* wanted, int* score) {
  int best = 0;
  // A null array or a count of 0 or less skips the loop and leaves the result at 0.
  for (int i = 0; voices && i < count; ++i) best = std::max(best, TtsVoiceScore(&voices[i].params, wanted));
  if (score) *score = best;
  return best;
}

// ---------------------------------------------------------------- locale names

namespace {

struct Locale {
  // The low ten bits hold the language and the upper six the sublanguage: 0x0C07 is language 7,
  // sublanguage 3.
  unsigned langid;
  const char* name;
};

// The LANGIDs the suite's voices and cache names meet, with the names
// Windows gives them. The first entry of a language stands for it when the
// sublanguage is 0.
constexpr Locale kLocales[] = {
    {0x0407, "de-DE"}, {0x0807, "de-CH"}, {0x0C07, "de-AT"}, {0x1007, "de-LU"}, {0x1407, "de-LI"},
    {0x0409, "en-US"}, {0x0809, "en-GB"}, {0x0C09, "en-AU"}, {0x1009, "en-CA"}, {0x1409, "en-NZ"},
    {0x1809, "en-IE"}, {0x040C, "fr-FR"}, {0x080C, "fr-BE"}, {0x0C0C, "fr-CA"}, {0x100C, "fr-CH"},
    {0x140C, "fr-LU"}, {0x0410, "it-IT"}, {0x0810, "it-CH"}, {0x0C0A, "es-ES"}, {0x080A, "es-MX"},
    {0x0413, "nl-NL"}, {0x0813, "nl-BE"}, {0x0816, "pt-PT"}, {0x0416, "pt-BR"}, {0x0415, "pl-PL"},
    {0x0405, "cs-CZ"}, {0x041B, "sk-SK"}, {0x040E, "hu-HU"}, {0x0424, "sl-SI"}, {0x041A, "hr-HR"},
    {0x0418, "ro-RO"}, {0x0402, "bg-BG"}, {0x0408, "el-GR"}, {0x041F, "tr-TR"}, {0x0419, "ru-RU"},
    {0x0422, "uk-UA"}, {0x0406, "da-DK"}, {0x041D, "sv-SE"}, {0x0414, "nb-NO"}, {0x040B, "fi-FI"},
    {0x0425, "et-EE"}, {0x0426, "lv-LV"}, {0x0427, "lt-LT"}, {0x040F, "is-IS"},
};

std::string LocaleOf(unsigned langid) {
  // Keeping 16 bits limits the hex fallback to four digits.
  langid &= 0xFFFF;
  for (const auto& l : kLocales) {
    if (l.langid == langid) return l.name;
  }
  // Sublanguage 0 yields the bare language, so 0x0007 becomes "de". A LANGID with a sublanguage
  // the table lacks, such as 0x2007, falls through to "2007".
  if ((langid >> 10) == 0) {
    for (const auto& l : kLocales) {
      // The name is cut at its hyphen, so every table entry must contain one; without it strchr
      // would return null as the end of the range.
      if ((l.langid & 0x3FF) == langid) return std::string(l.name, strchr(l.name, '-'));
    }
  }
  char hex[8];
  snprintf(hex, sizeof hex, "%04x", langid);
  return hex;
}

}  // namespace

char* TtsLocaleName(char* buffer, size_t size, unsigned langid) {
  if (!buffer || size == 0) return buffer;
  snprintf(buffer, size, "%s", LocaleOf(langid).c_str());
  return buffer;
}

// The size counts char16_t units, not bytes. A name that does not fit is cut short, and the
// terminator is still written.
char16_t* TtsLocaleNameW(char16_t* buffer, size_t size, unsigned langid) {
  if (!buffer || size == 0) return buffer;
  const std::string s = LocaleOf(langid);
  size_t i = 0;
  for (; i + 1 < size && i < s.size(); ++i) buffer[i] = static_cast<unsigned char>(s[i]);
  buffer[i] = 0;
  return buffer;
}

// Not an exact inverse of TtsLocaleName: 0x0007 gives "de", but "de" gives 0x0407. The hex
// fallback names are not read back and return 0.
unsigned TtsLocaleLangId(const char* name) {
  if (!name || !*name) return 0;
  for (const auto& l : kLocales) {
    if (strcasecmp(l.name, name) == 0) return l.langid;
  }
  if (!strchr(name, '-')) {
    const size_t n = strlen(name);
    for (const auto& l : kLocales) {
      // The hyphen test demands a whole language part, so "d" does not match "de-DE". It is
      // reached only when all n characters matched, which keeps the index inside the table name.
      if (strncasecmp(l.name, name, n) == 0 && l.name[n] == '-') return l.langid;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- index text helpers

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::string TtsTrimLeft(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

std::string TtsTrimRight(const std::string& text) {
  size_t n = text.size();
  while (n > 0 && IsBlank(text[n - 1])) --n;
  return text.substr(0, n);
}

std::string TtsTrim(const std::string& text) { return TtsTrimLeft(TtsTrimRight(text)); }

// Gives one part more than there are separators and keeps empty ones: "a, ,b," split at the comma
// becomes "a", "", "b", "".
std::vector<std::string> TtsSplitList(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(TtsTrim(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    // After a trailing separator start equals the text's length, which find and substr both
    // accept, giving the last empty part.
    start = end + 1;
  }
  return parts;
}

// On failure *value stays untouched. Signs and blanks are refused too, so callers trim first.
bool TtsParseUnsigned(const std::string& text, unsigned* value) {
  if (text.empty()) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Testing after every digit keeps v small enough that the next multiplication by ten cannot
    // overflow 64 bits.
    if (v > UINT_MAX) return false;
  }
  if (value) *value = static_cast<unsigned>(v);
  return true;
}

// ---------------------------------------------------------------- adapters

namespace {

// A UTF-16 voice name in the log's Latin-1, at most 255 characters (so at
// most 510 units are read, within the name field even when an adapter
// leaves it unterminated).
std::string VoiceNameLatin1(const TtsVoiceInfo& v) {
  char out[256];
  StrWideToLatin1(out, sizeof out, v.name);
  return out;
}

// An adapter reporting more voices than this is taken as broken.
constexpr int kMaxVoices = 4096;

}  // namespace

// The record is cleared without releasing what it held, so one that is already loaded must go
// through TtsUnloadAdapter first.
int TtsLoadAdapter(const char* path, TtsAdapterInfo* info) {
  if (!info) return 0;
  *info = TtsAdapterInfo{};
  if (!path || !FileExists(path)) {
    LogWrite("TTS error: adapter not found: <%s>", path ? FileStripProgramFolder(path) : "");
    return 0;
  }
  uint32_t fileHigh = 0, productHigh = 0;
  // The major version sits in the upper 16 bits, so 0x30000 is 3.0 and 0x2000A would be logged as
  // 2.10. If SysFileVersion returns false, the check is skipped.
  if (SysFileVersion(path, &fileHigh, &productHigh) && fileHigh < 0x30000) {
    LogWrite("TTS error: product version is %d.%d, but adapter version is %d.%d", 3, 0,
             static_cast<int>(fileHigh >> 16), static_cast<int>(fileHigh & 0xFFFF));
    return 0;
  }
  void* module = SysLoadTrustedLibrary(path, "TTS ");
  if (!module) {
    LogWrite("TTS error loading adapter <%s>", FileStripProgramFolder(path));
    return 0;
  }
  // Clearing the record matters as much as dlclose, because slots already bound would point into
  // an unloaded library. Messages are logged before this runs.
  auto fail = [&] {
    dlclose(module);
    *info = TtsAdapterInfo{};
    return 0;
  };
  auto getInfo = reinterpret_cast<TtsGetInfoFn>(dlsym(module, "GetInfo"));
  if (!getInfo) {
    LogWrite("TTS error: function 'GetInfo' not found in adapter");
    return fail();
  }
  int type = 0;
  const char* name = getInfo(&type);
  if (type != TTS_ADAPTER_TYPE) return fail();
  LogWrite("TTS adapter <%s>", FileStripProgramFolder(path));
  // The name is copied because the adapter's string may go away with the library.
  snprintf(info->name, sizeof info->name, "%s", name ? name : "");

  // Each entry pairs an export name with the address of its field in *info, so the loop below
  // fills the record directly.
  struct Binding {
    const char* name;
    void** slot;
  } bindings[] = {
      {"TtsInit", reinterpret_cast<void**>(&info->TtsInit)},
      {"TtsClose", reinterpret_cast<void**>(&info->TtsClose)},
      {"TtsOutput", reinterpret_cast<void**>(&info->TtsOutput)},
      {"TtsAudiotype", reinterpret_cast<void**>(&info->TtsAudiotype)},
      {"TtsGetVoices", reinterpret_cast<void**>(&info->TtsGetVoices)},
      {"TtsOutputEx", reinterpret_cast<void**>(&info->TtsOutputEx)},
  };
  for (auto& b : bindings) {
    *b.slot = dlsym(module, b.name);
    if (!*b.slot) {
      LogWrite("TTS error: function '%s' not found in adapter", b.name);
      return fail();
    }
  }
  // From here on the adapter is initialized, so later failures call TtsClose before fail; a failed
  // TtsInit does not.
  if (!info->TtsInit()) {
    LogWrite("TTS error: failure to initialize adapter");
    return fail();
  }
  // A null buffer with size 0 asks only for the number of voices, which sizes the array for the
  // second call.
  const int count = info->TtsGetVoices(nullptr, 0);
  if (count <= 0 || count > kMaxVoices) {
    LogWrite("TTS error: no voices installed for adapter");
    info->TtsClose();
    return fail();
  }
  // calloc zeroes the records, so any that the adapter leaves unfilled are still defined when
  // their names are logged.
  auto* voices = static_cast<TtsVoiceInfo*>(calloc(static_cast<size_t>(count), sizeof(TtsVoiceInfo)));
  if (!voices) {
    info->TtsClose();
    return fail();
  }
  info->TtsGetVoices(voices, count);
  for (int i = 0; i < count; ++i) LogWrite("#%u: %s", static_cast<unsigned>(i + 1), VoiceNameLatin1(voices[i]).c_str());
  info->voices = voices;
  info->voiceCount = count;
  // Handing over the handle passes ownership to the record; from now on TtsUnloadAdapter must
  // release it.
  info->module = module;
  return 1;
}

int TtsUnloadAdapter(TtsAdapterInfo* info) {
  if (!info) return 0;
  // TtsClose is code inside the library, so it has to run before dlclose. The null tests let a
  // cleared record through, so a second unload just returns 1.
  if (info->TtsClose) info->TtsClose();
  if (info->module) dlclose(info->module);
  free(info->voices);
  *info = TtsAdapterInfo{};
  return 1;
}
