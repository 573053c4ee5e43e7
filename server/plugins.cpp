// plugins.cpp - plug-in scan and binding (see plugins.h).
#include "server/plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/profile.h"
#include "common/strings.h"
#include "audio/ttscache.h"

namespace {

// Finds plug-ins below a folder and keeps the adapters the server works with bound. A scan loads
// each candidate file, asks its GetInfo for name and kind, and appends it to one list per kind,
// which the AdapterScan accessors and the module lookup then read. The audio and recognizer
// adapters come from the profile instead: path, version check, load, then each export resolved
// into a function table. The text-to-speech map is filled from the scan lists, so a scan has to
// run before TtsSetup or TtsReloadAdapters can find anything.
struct ScanList {
  // Parallel to paths: entry i of both vectors describes the same plug-in, so they have to be
  // filled and cleared together.
  std::vector<std::string> names;
  std::vector<std::string> paths;
};

// Guards g_lists. It is not recursive, so code that runs during a scan must not call the
// AdapterScan accessors.
std::mutex g_scanMutex;
ScanList g_lists[PLUGIN_KINDS];

AudioAdapter g_audio{};
// Guards the text-to-speech map. It is held while the scan accessors take g_scanMutex, so the lock
// order is this one first; taking it with g_scanMutex held could deadlock.
std::mutex g_ttsMutex;
std::map<std::string, TtsAdapterInfo> g_tts;  // by display name, iterated in name order
std::string g_ttsFolders[3];
RecAdapter g_rec{};

// The order must be that of the members of AudioAdapter, because AudioAdapterLoad stores the
// address of name i in pointer slot i.
const char* const kAudioNames[] = {
    "AudioOpen", "AudioClose", "AudioGetVerboseInfo", "AudioHangup", "AudioConnect",
    "AudioReconnect", "AudioDebug", "AudioSendData", "AudioSendFile", "AudioSendDTMF",
    "AudioServiceRequest", "AudioCallTransfer", "AudioConference", "AudioSetParam",
    "AudioGetParam", "AudioGetState", "AudioSetCallback"};
static_assert(sizeof kAudioNames / sizeof kAudioNames[0] == 17);
// The asserts catch a missing or surplus entry but not two swapped ones: those would still compile
// and bind each function under the other's type.
static_assert(offsetof(AudioAdapter, module) == 17 * sizeof(void*));

// Same rule as for the audio names: position i here is slot i of RecAdapter.
const char* const kRecNames[] = {
    "RecInit", "RecClose", "RecGetFreeHandles", "RecGetHandle", "RecCloseHandle", "RecSetParam",
    "RecSetGrammar", "RecSetRule", "RecAddRulePattern", "RecTransferAudioData", "RecAudiotype",
    "RecStart", "RecAbort", "RecSetCallback", "RecGetState", "RecGetNumResults",
    "RecGetResultConf", "RecGetUtterance", "RecGetKeyValue"};
static_assert(sizeof kRecNames / sizeof kRecNames[0] == 19);
static_assert(offsetof(RecAdapter, module) == 19 * sizeof(void*));

// The profile that names adapters may be writable by more people than the
// server's account: only a library that nobody else can change is loaded.
void* Load(const char* path, const char* logPrefix = "") { return SysLoadTrustedLibrary(path, logPrefix); }

// An adapter's GetInfo; dialog modules have their own (modulebind.cpp).
const char* CallGetInfo(void* lib, int* type, char* buffer, size_t size) {
  auto getInfo = reinterpret_cast<AdapterGetInfoFn>(dlsym(lib, "GetInfo"));
  if (!getInfo) return nullptr;
  const char* name = getInfo(type);
  if (!name) return nullptr;
  // With a buffer the name is copied, cut to size - 1 characters; without one the caller gets the
  // module's own string, which is usable only while the library stays loaded.
  if (buffer && size) {
    StrLCpy(buffer, name, size);
    return buffer;
  }
  return name;
}

// Expects folder to end in '/', since entry names are appended directly. The caller holds
// g_scanMutex.
void ScanFolder(const std::string& folder, int depth) {
  if (depth > 64) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> entries;
  while (struct dirent* e = readdir(dir)) entries.emplace_back(e->d_name);
  // The names are collected and the directory closed before any recursion, so a deep tree does not
  // keep one open handle per level.
  closedir(dir);
  // Directory order is the file system's; a sorted order makes "first found"
  // the same on every machine.
  std::sort(entries.begin(), entries.end());
  for (const std::string& name : entries) {
    if (name == "." || name == "..") continue;
    std::string path = folder + name;
    struct stat st;
    // lstat reports the link itself, which is what lets the code below tell a linked folder from a
    // real one.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name[0] != '.') ScanFolder(path + "/", depth + 1);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link to a file counts; a link to a folder is not followed.
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    } else if (!S_ISREG(st.st_mode)) {
      continue;
    }
    const char* ext = FileExtension(path.c_str());
    if (!ext) continue;
    if (strcasecmp(ext, "zba") == 0) {
      void* lib = Load(path.c_str());
      if (!lib) continue;
      // The start value -1 is outside the valid range, so an adapter that never writes its kind is
      // dropped by the range check below.
      int32_t kind = -1;
      char display[128];
      if (!CallGetInfo(lib, &kind, display, sizeof display)) continue;
      if (kind < 0 || kind >= PLUGIN_KINDS) continue;
      g_lists[kind].names.emplace_back(display);
      g_lists[kind].paths.push_back(path);
    } else if (strcasecmp(ext, "zbd") == 0) {
      char display[128];
      if (DialogModuleGetInfo(path.c_str(), display, sizeof display, nullptr)) {
        g_lists[PLUGIN_KIND_MODULE].names.emplace_back(display);
        g_lists[PLUGIN_KIND_MODULE].paths.push_back(path);
      }
    }
  }
}

// Version check of an adapter file: 1 accepted (3.0 or newer, or no version
// record), 0 refused after the log line with the given prefix.
bool VersionAccepted(const char* path, const char* prefix) {
  // The high word is the major and the low word the minor version: 0x30000 is 3.0, while 0x2000A
  // is below it and is logged as 2.10.
  uint32_t fileHigh = 0, productHigh = 0;
  if (!SysFileVersion(path, &fileHigh, &productHigh)) return true;
  if (fileHigh >= 0x30000) return true;
  LogWrite("%s error: product version is %d.%d, but adapter version is %d.%d", prefix, 3, 0,
           static_cast<int>(fileHigh >> 16), static_cast<int>(fileHigh & 0xFFFF));
  return false;
}

std::string ConfiguredPath(const char* section) {
  char path[ZUVA_MAX_PATH] = "";
  ProfileGetPath(section, "dll", path, sizeof path);
  return path;
}

}  // namespace

void AdapterScanFolder(const char* folder) {
  std::lock_guard<std::mutex> g(g_scanMutex);
  // Emptied before the folder is checked, so a null or empty folder leaves empty lists and not the
  // results of the previous scan.
  for (auto& l : g_lists) {
    l.names.clear();
    l.paths.clear();
  }
  if (!folder || !*folder) return;
  std::string root = folder;
  if (root.back() != '/') root += '/';
  ScanFolder(root, 0);
}

void AdapterScan() { AdapterScanFolder(SysProgramFolder()); }

int AdapterScanCount(int kind) {
  std::lock_guard<std::mutex> g(g_scanMutex);
  return kind >= 0 && kind < PLUGIN_KINDS ? static_cast<int>(g_lists[kind].names.size()) : 0;
}

const char* AdapterScanName(int kind, int i) {
  std::lock_guard<std::mutex> g(g_scanMutex);
  if (kind < 0 || kind >= PLUGIN_KINDS || i < 0 || i >= static_cast<int>(g_lists[kind].names.size()))
    return nullptr;
  // Points into the list entry, so the next scan invalidates it; a caller that needs the name
  // longer has to copy it.
  return g_lists[kind].names[static_cast<size_t>(i)].c_str();
}

const char* AdapterScanPath(int kind, int i) {
  std::lock_guard<std::mutex> g(g_scanMutex);
  if (kind < 0 || kind >= PLUGIN_KINDS || i < 0 || i >= static_cast<int>(g_lists[kind].paths.size()))
    return nullptr;
  return g_lists[kind].paths[static_cast<size_t>(i)].c_str();
}

const char* AdapterGetInfo(const char* path, char* buffer, size_t size, int* type) {
  if (!path) return nullptr;
  void* lib = Load(path);  // stays loaded
  if (!lib) return nullptr;
  return CallGetInfo(lib, type, buffer, size);
}

const char* DialogModulePathByName(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(g_scanMutex);
  const ScanList& l = g_lists[PLUGIN_KIND_MODULE];
  // The first match in scan order wins. As entries are sorted within each folder, of two modules
  // with one name in a/ and b/ the one in a/ is taken.
  for (size_t i = 0; i < l.names.size(); i++)
    if (l.names[i] == name) return l.paths[i].c_str();
  return nullptr;
}

const char* DialogModulePath(const DialogRule* rule) {
  if (!rule) return nullptr;
  char name[RULE_TEXT_SIZE];
  // The name is copied and terminated here because a rule's text field may fill its array without
  // a final zero, and the comparison would then read past it.
  memcpy(name, rule->name, sizeof name);
  name[sizeof name - 1] = 0;
  return DialogModulePathByName(name);
}

int AudioAdapterLoad() {
  if (g_audio.module) return 1;
  std::string path = ConfiguredPath("audio");
  if (path.empty()) {
    LogWrite("AUDIO error: adapter not specified in config file");
    return 0;
  }
  const char* relative = FileStripProgramFolder(path.c_str());
  LogWrite("AUDIO adapter <%s>", relative);
  if (!FileExists(path.c_str())) {
    LogWrite("AUDIO error: adapter not found: <%s>", relative);
    return 0;
  }
  if (!VersionAccepted(path.c_str(), "AUDIO")) return 0;
  void* lib = Load(path.c_str(), "AUDIO ");
  if (!lib) {
    LogWrite("AUDIO error loading adapter <%s>", relative);
    return 0;
  }
  // The table is built locally and assigned to g_audio only once all 17 exports are found, so
  // AudioAdapterGet never hands out a partly filled one.
  AudioAdapter table{};
  void** slots = reinterpret_cast<void**>(&table);
  for (size_t i = 0; i < 17; i++) {
    slots[i] = dlsym(lib, kAudioNames[i]);
    if (!slots[i]) {
      LogWrite("AUDIO error: function <%s> not found", kAudioNames[i]);
      // Gives back only the reference taken by this load; one the scan took for the same file
      // keeps the library mapped.
      dlclose(lib);
      return 0;
    }
  }
  table.module = lib;
  g_audio = table;
  return 1;
}

void AudioAdapterUnload() {
  if (!g_audio.module) return;
  // AudioClose has to run while the library is still mapped. The table is then cleared before
  // dlclose, so that no pointer into unmapped code stays behind.
  g_audio.AudioClose();
  void* lib = g_audio.module;
  g_audio = AudioAdapter{};
  dlclose(lib);
}

const AudioAdapter* AudioAdapterGet() { return g_audio.module ? &g_audio : nullptr; }

int RecAdapterLoad() {
  if (g_rec.module) return 1;
  std::string path = ConfiguredPath("recog");
  if (path.empty()) {
    LogWrite("SR: adapter not specified in config file");
    return 0;
  }
  LogWrite("SR adapter <%s>", FileStripProgramFolder(path.c_str()));
  if (!FileExists(path.c_str())) {
    LogWrite("SR error: adapter not found: <%s>", path.c_str());
    return 0;
  }
  if (!VersionAccepted(path.c_str(), "SR")) return 0;
  void* lib = Load(path.c_str(), "SR ");
  if (!lib) {
    LogWrite("SR error loading adapter <%s>", FileStripProgramFolder(path.c_str()));
    return 0;
  }
  // Bound like the audio table: all 19 exports or nothing.
  RecAdapter table{};
  void** slots = reinterpret_cast<void**>(&table);
  for (size_t i = 0; i < 19; i++) {
    slots[i] = dlsym(lib, kRecNames[i]);
    if (!slots[i]) {
      LogWrite("SR error: function <%s> not found", kRecNames[i]);
      dlclose(lib);
      return 0;
    }
  }
  table.module = lib;
  g_rec = table;
  return g_rec.RecInit();
}

void RecAdapterUnload() {
  if (!g_rec.module) return;
  // Same order as for audio: close, clear the table, then release the library.
  g_rec.RecClose();
  void* lib = g_rec.module;
  g_rec = RecAdapter{};
  dlclose(lib);
}

const RecAdapter* RecAdapterGet() { return g_rec.module ? &g_rec : nullptr; }

namespace {

// The caller holds g_ttsMutex. Pointers handed out by TtsAdapterAt are invalid afterwards.
void TtsUnloadAll() {
  for (auto& [name, info] : g_tts) TtsUnloadAdapter(&info);
  g_tts.clear();
}

void TtsLoadScanned() {
  int n = AdapterScanCount(PLUGIN_KIND_TTS);
  for (int i = 0; i < n; i++) {
    const char* path = AdapterScanPath(PLUGIN_KIND_TTS, i);
    TtsAdapterInfo info{};
    if (!path || !TtsLoadAdapter(path, &info)) continue;
    // The map is keyed by the name the adapter reports, not by its file. Of two files with the
    // same name the later in scan order stays, the opposite of the module lookup, where the first
    // one wins.
    auto old = g_tts.find(info.name);
    if (old != g_tts.end()) {
      TtsUnloadAdapter(&old->second);  // replaced: no second copy stays bound
      old->second = info;
    } else {
      g_tts.emplace(info.name, info);
    }
  }
}

}  // namespace

int TtsSetup() {
  std::lock_guard<std::mutex> g(g_ttsMutex);
  TtsLoadScanned();
  static const char* const keys[3] = {"pcm_dynamic", "pcm_static", "pcm_record"};
  // An unusable folder is logged and left empty but does not end the setup; only the cache decides
  // the result.
  for (int k = 0; k < 3; k++) {
    char path[ZUVA_MAX_PATH] = "";
    ProfileGetPath("tts", keys[k], path, sizeof path);
    std::string folder = path;
    if (folder.empty()) {
      LogWrite("TTS error: %s path not specified in config file", keys[k]);
    } else {
      // Both separators count as an ending, so "/srv/pcm" becomes "/srv/pcm/" and a path that
      // already ends in one is kept as it is.
      if (folder.back() != '/' && folder.back() != '\\') folder += '/';
      struct stat st;
      if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogWrite("TTS error: %s path <%s> does not exist", keys[k], path);
        folder.clear();
      }
    }
    g_ttsFolders[k] = folder;
  }
  TtsCacheOpen(g_ttsFolders[0].c_str());
  // Saving directly after opening brings out an unwritable cache folder at startup and not at the
  // first prompt.
  if (!TtsCacheSave()) {
    LogWrite("TTS error: can't write tts cache file");
    return 0;
  }
  return 1;
}

void TtsShutdown() {
  std::lock_guard<std::mutex> g(g_ttsMutex);
  // Temporary entries are cleared while the cache still exists; after TtsCacheFree there would be
  // nothing left to go by.
  TtsCacheClearTemporary();
  TtsCacheFree();
  TtsUnloadAll();
}

int TtsReloadAdapters() {
  std::lock_guard<std::mutex> g(g_ttsMutex);
  TtsUnloadAll();
  TtsLoadScanned();
  // Counts scanned files, not bound adapters: with three files of which two share a name this
  // returns 3 while TtsAdapterCount returns 2. The folder is not scanned again here.
  return AdapterScanCount(PLUGIN_KIND_TTS);
}

int TtsAdapterCount() {
  std::lock_guard<std::mutex> g(g_ttsMutex);
  return static_cast<int>(g_tts.size());
}

const TtsAdapterInfo* TtsAdapterAt(int i) {
  std::lock_guard<std::mutex> g(g_ttsMutex);
  if (i < 0 || i >= static_cast<int>(g_tts.size())) return nullptr;
  auto it = g_tts.begin();
  // A map has no index access, so this walks i steps from the first name; the range check above
  // keeps it short of the end.
  std::advance(it, i);
  return &it->second;
}

const char* TtsPromptFolder(int which) {
  return which >= 0 && which < 3 ? g_ttsFolders[which].c_str() : "";
}

// Returns string literals, which the caller must not free. Codes in the gaps, such as -10 or -24,
// and all positive ones give the default text.
const char* AudioErrorText(int code) {
  switch (code) {
    case 0: return "no error";
    case -1: return "module already active";
    case -2: return "module not active";
    case -3: return "system resource missing";
    case -4: return "not enough memory";
    case -5: return "wrong parameter";
    case -6: return "module is in wrong state";
    case -7: return "illegal pointer value";
    case -8: return "function not supported";
    case -9: return "file read or write error";
    case -20: return "CAPI DLL not found";
    case -21: return "CAPI not installed or device not active";
    case -22: return "initialization failed";
    case -23: return "wrong CAPI version";
    case -100: return "call error";
    case -101: return "line unavailable";
    case -102: return "busy";
    case -103: return "no answer/timeout";
    case -104: return "wrong number";
    case -105: return "no dialtone";
    case -106: return "disconnected";
    case -107: return "destination not compatible";
    case -108: return "not connected";
    default: return "unknown error";
  }
}
