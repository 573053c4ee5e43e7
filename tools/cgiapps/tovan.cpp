// tovan - CGI tool: a text spoken by the configured text-to-speech adapter
// (profile tts dll) into the voice file `dest` (16-bit PCM at 8 kHz, a WAV
// header for a ".wav" name, raw for a ".pcm" name). The answer is one text without line end.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "audio/ttsapi.h"
#include "audio/wav.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/profile.h"
#include "common/strings.h"
#include "tools/cgiapps/cgitool.h"

namespace {

constexpr size_t kTextMax = 4096;  // the text must be shorter
constexpr int kVoiceFormat = 264;
constexpr int kTrimLevel = 200;
constexpr uint32_t kLeastAdapterVersion = 0x00030000;  // 3.0

struct Adapter {
  void* module = nullptr;
  decltype(&TtsInit) init = nullptr;
  decltype(&TtsClose) close = nullptr;
  decltype(&TtsOutput) output = nullptr;
  decltype(&TtsAudiotype) audiotype = nullptr;
};

// Binds the adapter of the profile; true when its TtsInit reported success.
// Otherwise message holds the reason (empty when TtsInit failed).
bool ToolTtsLoadAdapter(Adapter* a, std::string* message) {
  char path[ZUVA_MAX_PATH];
  ProfileGetPath("tts", "dll", path, sizeof path);
  if (!*path) {
    *message = "TTS error: adapter not specified in config file";
    return false;
  }
  if (!FileExists(path)) {
    *message = std::string("TTS error: adapter '") + path + "' not found";
    return false;
  }
  uint32_t fileHigh = 0, productHigh = 0;
  if (SysFileVersion(path, &fileHigh, &productHigh) && fileHigh < kLeastAdapterVersion) {
    *message = "TTS error: conflicting product and adapter versions";
    return false;
  }
  // Run by the web server with its rights: only an adapter that nobody else
  // can change, whoever may edit the profile.
  a->module = SysLoadTrustedLibrary(path, "TTS ");
  if (!a->module) {
    *message = "TTS error loading adapter";
    return false;
  }
  a->init = reinterpret_cast<decltype(a->init)>(dlsym(a->module, "TtsInit"));
  a->close = reinterpret_cast<decltype(a->close)>(dlsym(a->module, "TtsClose"));
  a->output = reinterpret_cast<decltype(a->output)>(dlsym(a->module, "TtsOutput"));
  a->audiotype = reinterpret_cast<decltype(a->audiotype)>(dlsym(a->module, "TtsAudiotype"));
  if (!a->init || !a->close || !a->output || !a->audiotype) {
    // all four or none
    a->init = nullptr;
    a->close = nullptr;
    a->output = nullptr;
    a->audiotype = nullptr;
    *message = "TTS error: function not found, incompatible adapter";
    return false;
  }
  message->clear();
  return a->init() != 0;
}

std::string Speak(Adapter* a, char* text, const std::string& dest) {
  StrUtf8ToLatin1(text);
  char folder[ZUVA_MAX_PATH];
  if (!SysTempFolder(folder, sizeof folder)) return "Fehler beim Erzeugen der Sprachausgabe";
  std::string raw = std::string(folder) + "VM_XXXXXX";
  int fd = mkstemp(raw.data());
  if (fd < 0) return "Fehler beim Erzeugen der Sprachausgabe";
  close(fd);
  if (!a->output(text, raw.c_str())) {
    unlink(raw.c_str());
    return "Fehler beim Erzeugen der Sprachausgabe";
  }
  const int format = a->audiotype();
  std::string temp = CgiTempBeside(dest);
  if (temp.empty() || !WavTrimSilence(raw.c_str(), format, kTrimLevel) ||
      !WavConvertFile(temp.c_str(), kVoiceFormat, raw.c_str(), format) || !CgiReplace(temp, dest)) {
    if (!temp.empty()) unlink(temp.c_str());
    return "Fehler beim Konvertieren der TTS-Ausgabe";  // the raw file stays for a look
  }
  unlink(raw.c_str());
  return "OK";
}

}  // namespace

int main() {
  // Only this program's own log: a lock that silences every program of the
  // suite would also silence a server started while this runs, for life.
  LogSetOwnOff();
  CgiDrainInput();
  std::string answer, dest;
  const char* text = CgiParam("text");
  Adapter adapter;
  if (!text) {
    answer = "Parameter 'text' fehlt";
  } else if (strlen(text) >= kTextMax) {
    answer = "Text zu lang";
  } else if (!CgiParam("ZBP_FILENAME")) {
    answer = "Parameter 'ZBP_FILENAME' fehlt";
  } else if (!CgiConfineDest(CgiParam("dest"), {".wav", ".pcm"}, &dest)) {
    // a destination outside the spool folders is treated as not given
    answer = "Parameter 'dest' fehlt";
  } else if (ToolTtsLoadAdapter(&adapter, &answer)) {
    std::string copy = text;
    answer = Speak(&adapter, copy.data(), dest);
  }
  if (adapter.close) adapter.close();
  if (adapter.module) dlclose(adapter.module);
  fputs(answer.c_str(), stdout);
  fflush(stdout);
  return 0;
}
