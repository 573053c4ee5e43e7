// runtime.cpp - the dialog runtime's service functions (see runtime.h).
#include "server/runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/time.h"
#include "fax/faxpipeline.h"
#include "directory/adsi.h"
#include "audio/audioformat.h"
#include "server/dialoglist.h"
#include "db/odbc.h"
#include "server/plugins.h"
#include "audio/tts.h"
#include "audio/ttscache.h"
#include "audio/wav.h"

namespace {

std::atomic<RuntimeReleaseFn> g_release{nullptr};

// Recordings are written by the event callback on the adapter's threads and
// opened and closed by the dialog thread; a lock per dialog keeps a close
// from landing in the middle of a block without making one dialog's disk
// write wait for another's. Contexts outside the dialog list (a test's own)
// share the last one. Only the hand-over of the stream is done under the
// lock: the callback takes it for every block, so it must never be held
// while a module's input is read (a fault there would leave it held and
// freeze the line), nor while a recording is synced.
std::mutex g_recordLocks[DIALOG_SLOTS + 1];
std::atomic<RuntimeRecordHook> g_recordHook{nullptr};

class RecordLock {
 public:
  explicit RecordLock(DialogContext* ctx) : mutex_(Mutex(ctx)) {
    if (mutex_.try_lock()) return;
    if (RuntimeRecordHook hook = g_recordHook.load()) hook(ctx, RUNTIME_RECORD_WAITING);
    mutex_.lock();
  }
  ~RecordLock() { mutex_.unlock(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  static std::mutex& Mutex(const DialogContext* ctx) {
    const int slot = DialogSlotOf(ctx);
    return g_recordLocks[slot >= 0 ? slot : static_cast<int>(DIALOG_SLOTS)];
  }
  std::mutex& mutex_;
};

// What the dialog's waits look at is stored by the adapter's callback and
// the dialog manager, which wake the waits (DialogWake): a key, a hang-up,
// the end of a prompt or the abort flag is seen at once. Silence and the
// recognizer's state are not signalled and are looked at every kStepMs;
// every wait also looks again and beats the heartbeat at least every beat
// (kBeatMs; the scheduler's watch of dead dialogs reads the heartbeat).
constexpr int kStepMs = 100;
constexpr int kBeatMs = 1000;
std::atomic<int> g_beatMs{kBeatMs};

// The recording's stream; the release of a dialog may take it too.
FILE* Recording(DialogContext* ctx) {
  return static_cast<FILE*>(std::atomic_ref<void*>(ctx->recordingFile).load());
}
// Takes the stream from the context (or puts another in its place) under
// the dialog's lock: once taken, no block is being written into it, and the
// caller owns it.
FILE* SwapRecording(DialogContext* ctx, FILE* next) {
  RecordLock g(ctx);
  return static_cast<FILE*>(std::atomic_ref<void*>(ctx->recordingFile).exchange(next));
}

// Ends a recording taken from its context: on disk before it is closed, so
// a row or a mail that names it after the close finds it whole even after a
// power cut. 0, or EOF when it could not be written or synced.
int FinishRecording(const DialogContext* ctx, FILE* f) {
  bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0) ok = false;
  if (!ok) LogWrite("dialog %s: error writing data to file", ctx->ruleName);
  return ok ? 0 : EOF;
}

// The dialog's recording closed, if one is open: 0 or FinishRecording's.
int CloseRecording(DialogContext* ctx) {
  FILE* f = SwapRecording(ctx, nullptr);
  return f ? FinishRecording(ctx, f) : 0;
}

const char* Name(const DialogContext* ctx) { return ctx->ruleName; }

void Heartbeat(DialogContext* ctx) { DialogStore(ctx->heartbeat, TimeNow()); }

int64_t TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Holds(const DialogContext* ctx, int i) {
  return DialogLoad(ctx->connections[i].callHandle) != -1;
}

bool AnyCall(const DialogContext* ctx) {
  for (int i = 0; i < static_cast<int>(DIALOG_CONNECTIONS); i++)
    if (Holds(ctx, i)) return true;
  return false;
}

// Sleeps until the dialog is woken or ms passed, at most one beat; `seen`
// is the wake count read before the caller's last check, and comes back as
// the count read before the caller's next one.
void Nap(DialogContext* ctx, uint32_t& seen, int64_t ms) {
  const int beat = g_beatMs.load(std::memory_order_relaxed);
  DialogWakeWait(ctx, seen, static_cast<int>(ms < beat ? ms : beat));
  seen = DialogWakeCount(ctx);
}

// One polling step: at most kStepMs, then the abort rule.
void Step(DialogContext* ctx, uint32_t& seen) {
  Nap(ctx, seen, kStepMs);
  if (DialogLoad(ctx->abortFlag)) RuntimeEndDialog(ctx);
}

void StopPlayback(DialogContext* ctx) {
  const AudioAdapter* a = AudioAdapterGet();
  if (!a) return;
  for (int i = 0; i < static_cast<int>(DIALOG_CONNECTIONS); i++) {
    int32_t h = DialogLoad(ctx->connections[i].callHandle);
    if (h != -1) a->AudioSendFile(h, nullptr, 0);
  }
}

bool KeyWaiting(const DialogContext* ctx) {
  int32_t r = DialogLoad(ctx->keyRead);
  int32_t w = DialogLoad(ctx->keyWrite);
  return r != w && ctx->keyRing[r & 127] != 0;
}

// WaitPrompt from its second step: the wait for the prompt that plays.
void WaitPlaying(DialogContext* ctx) {
  Heartbeat(ctx);
  const int32_t b = DialogLoad(ctx->bytesToPlay);
  const int64_t t0 = TickMs();
  if (b == 0) return;
  const int64_t limit = t0 + (static_cast<int64_t>(b) + 1000) / 8 + 1000;
  uint32_t seen = DialogWakeCount(ctx);
  for (;;) {
    if (TickMs() > limit) {
      LogWrite("dialog %s warning: WaitPrompt exceeded timeout (%u left)", Name(ctx),
               static_cast<unsigned>(DialogLoad(ctx->bytesToPlay)));
      return;
    }
    if (!AnyCall(ctx)) return;
    Heartbeat(ctx);
    if (KeyWaiting(ctx)) StopPlayback(ctx);
    if (DialogLoad(ctx->bytesToPlay) == 0) return;
    Nap(ctx, seen, limit + 1 - TickMs());
    if (DialogLoad(ctx->abortFlag)) RuntimeEndDialog(ctx);
  }
}

// A prompt file name that a "{name}" text asks for: the text comes from
// modules and their databases, so only a plain name inside the prompt's own
// folder is taken.
bool PlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Copies src over dst through a committed temporary file in dst's folder,
// so a failed copy or a power cut leaves dst as it was and a copy onto the
// file itself cannot empty it. 0 or the system error.
int CopyPromptFile(const char* src, const std::string& dst) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  FileCommitter out;
  // A prompt is read like its neighbours.
  if (!out.Open(dst.c_str(), 0644, FILE_COMMIT_EXACT_MODE)) {
    int e = errno;
    close(in);
    return e;
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!out.Write(buf, static_cast<size_t>(n))) {
      err = errno;
      break;
    }
  }
  close(in);
  if (err) return err;
  return out.Commit() ? 0 : errno;
}

// "@" followed by a decimal number: 1 with the number (which may be
// negative), 0 for any other text.
bool SilenceText(const char* text, long* ms) {
  if (text[0] != '@') return false;
  const char* p = text + 1;
  const char* digits = (*p == '-') ? p + 1 : p;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  long n = strtol(p, &end, 10);
  if (*end != 0 || errno == ERANGE) return false;
  *ms = n;
  return true;
}

void LogNoTypeFor(int format) {
  LogWrite("TTS error: don't know how to create audio type %d, %d kHz", format & 0xFF00,
           format & 0xFF);
}

const char* CacheText(const char* path, const char* text, int format, int kind,
                      const TtsVoiceParams* voice) {
  const char* stored = TtsCacheAdd(path, text, format, kind, voice);
  TtsCacheSave();
  return stored;
}

const RecAdapter* Recognizer(const DialogContext* ctx) {
  const RecAdapter* r = RecAdapterGet();
  return r && ctx->recognizerHandle >= 0 ? r : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- ending

void RuntimeSetWaitBeat(int ms) { g_beatMs = ms > 0 ? ms : kBeatMs; }

void RuntimeServicesInstall(RuntimeReleaseFn release) {
  g_release = release;
  // Filled through the typed table, so a signature that drifts from the
  // context's does not compile.
  DialogServices s{};
  s.DialogWaitEnd = DialogWaitEnd;
  s.DialogEnd = DialogEnd;
  s.DialogCauseText = DialogCauseText;
  s.DialogDbQuery = DialogDbQuery;
  s.DialogDbExec = DialogDbExec;
  s.OdbcCloseQuery = OdbcCloseQuery;
  s.OdbcGetString = OdbcGetString;
  s.OdbcGetText = OdbcGetText;
  s.OdbcGetInt = OdbcGetInt;
  s.OdbcGetDouble = OdbcGetDouble;
  s.OdbcGetUInt = OdbcGetUInt;
  s.OdbcSetColumn = OdbcSetColumn;
  s.OdbcFetch = OdbcFetch;
  s.DialogSay = DialogSay;
  s.DialogSetVolume = DialogSetVolume;
  s.WaitPrompt = WaitPrompt;
  s.DialogWaitSilence = DialogWaitSilence;
  s.DialogOpenFile = DialogOpenFile;
  s.DialogCloseFile = DialogCloseFile;
  s.DialogRecognize = DialogRecognize;
  s.DialogRecSetParam = DialogRecSetParam;
  s.DialogRecAddRulePattern = DialogRecAddRulePattern;
  s.DialogRecGetNumResults = DialogRecGetNumResults;
  s.DialogRecGetResultConf = DialogRecGetResultConf;
  s.DialogRecGetUtterance = DialogRecGetUtterance;
  s.DialogRecGetKeyValue = DialogRecGetKeyValue;
  s.DialogRecSetGrammar = DialogRecSetGrammar;
  s.DialogGetKey = DialogGetKey;
  s.DialogWaitKey = DialogWaitKey;
  s.DialogPeekKey = DialogPeekKey;
  s.DialogClearKeys = DialogClearKeys;
  s.FaxSaveReceived = FaxSaveReceived;
  s.FaxConvertData = FaxConvertData;
  s.FaxWriteSendReport = FaxWriteSendReport;
  s.FaxPrintReceived = FaxPrintReceived;
  s.DialogAdGetAttribute = DialogAdGetAttribute;
  s.DialogAdFindUsers = DialogAdFindUsers;
  s.DialogAdProfileStatus = DialogAdProfileStatus;
  void* const* slots = reinterpret_cast<void* const*>(&s);
  for (int i = 0; i < static_cast<int>(DIALOG_SERVICE_COUNT); i++)
    if (slots[i]) DialogServiceSet(i, slots[i]);
}

namespace {
// The release frees the module's library while the thread still stands in
// the module's frames, which the unwinding of pthread_exit has to walk. An
// extra reference keeps the library mapped until the thread has ended.
struct ModuleKeeper {
  void* library = nullptr;
  ~ModuleKeeper() {
    if (library) dlclose(library);
  }
};
thread_local ModuleKeeper t_keeper;
}  // namespace

void RuntimeEndDialog(DialogContext* ctx) {
  RuntimeReleaseFn release = g_release.load();
  if (ctx && std::atomic_ref<void*>(ctx->moduleHandle).load() && ctx->modulePath[0] && !t_keeper.library)
    t_keeper.library = dlopen(ctx->modulePath, RTLD_NOW | RTLD_NOLOAD);
  // Closed first, so the release never finds a recording still open.
  if (ctx) CloseRecording(ctx);
  if (release && ctx) release(ctx);
  pthread_exit(nullptr);
}

void DialogWaitEnd(DialogContext* ctx) {
  // No heartbeat: a dialog that only waits for its end is left to the
  // scheduler's watch like one that hangs.
  uint32_t seen = DialogWakeCount(ctx);
  while (!DialogLoad(ctx->abortFlag)) Nap(ctx, seen, INT32_MAX);
  RuntimeEndDialog(ctx);
}

void DialogEnd(DialogContext* ctx) { RuntimeEndDialog(ctx); }

const char* DialogCauseText(int code) {
  static const char* const kTexts[] = {"Ohne Fehler",        "Unbekannter Fehler",
                                       "Verbindungsfehler",  "Anschluss besetzt",
                                       "Nummer unbekannt",   "Nummer falsch",
                                       "Keine Leitung frei", "Teilnehmer antwortet nicht"};
  if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
    return "Unbekannter Fehler";
  return kTexts[code];
}

int DialogDbQuery(DialogContext* ctx, const char* sql) {
  Heartbeat(ctx);
  return OdbcQuery(ctx->odbcConnection, sql);
}

int DialogDbExec(DialogContext* ctx, const char* sql) {
  Heartbeat(ctx);
  return OdbcExecute(ctx->odbcConnection, sql);
}

// ---------------------------------------------------------------- prompts

const char* PromptFindOrCreate(const char* text, int format, int persistent,
                               const TtsVoiceParams* voice) {
  if (!text) return nullptr;
  const TtsVoiceParams zero{};
  // Recorded prompts: the static folder, then the record folder.
  for (int which : {1, 2}) {
    const char* folder = TtsPromptFolder(which);
    if (!folder || !folder[0]) continue;
    for (const char* ext : {"", ".pcm"}) {
      std::string path = std::string(folder) + text + ext;
      struct stat st{};
      // A plain file only: an empty text names the folder itself. Its entry
      // has no text and so no line in the index: the index is not written
      // for it (it was per play, under the cache's one lock).
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return TtsCacheAdd(path.c_str(), nullptr, 0, TTS_KIND_FILE, &zero);
    }
  }
  const char* dynamic = TtsPromptFolder(0);
  if (!dynamic || !dynamic[0]) return nullptr;
  TtsVoiceParams wanted{};
  if (voice) wanted = *voice;
  else TtsVoiceInitPreferred(&wanted);
  if (const char* hit = TtsCacheLookup(text, format, &wanted, persistent)) return hit;

  const int kind = persistent ? TTS_KIND_GENERATED : TTS_KIND_GENERATED | TTS_KIND_TEMPORARY;
  char file[ZUVA_MAX_PATH];
  long ms = 0;
  if (SilenceText(text, &ms)) {
    if (ms < 0 || ms > 24L * 3600 * 1000) return nullptr;
    if (!TtsCacheFileName(file, sizeof file, format, &zero)) return nullptr;
    if (!WavWriteSilence(file, format, static_cast<int>(ms))) {
      unlink(file);
      return nullptr;
    }
    return CacheText(file, text, format, kind, &zero);
  }

  // The adapter whose voices fit best; the first of equal scores wins.
  const TtsAdapterInfo* best = nullptr;
  int bestScore = 0;
  for (int i = 0; const TtsAdapterInfo* a = TtsAdapterAt(i); i++) {
    int score = TtsAdapterScore(a->voices, a->voiceCount, &wanted, nullptr);
    if (score > bestScore) {
      best = a;
      bestScore = score;
    }
  }
  if (!best || !best->TtsAudiotype || !best->TtsOutputEx) return nullptr;
  const int made = best->TtsAudiotype();
  if (made == format) {
    if (!TtsCacheFileName(file, sizeof file, format, &wanted)) return nullptr;
    if (!best->TtsOutputEx(text, file, &wanted)) {
      unlink(file);
      return nullptr;
    }
    WavTrimSilence(file, format, 200);
    return CacheText(file, text, format, kind, &wanted);
  }

  // Speak in the adapter's own format, then let the cache convert.
  const int rate = format & 0xFF;
  if (rate > 48) {
    LogNoTypeFor(format);
    return nullptr;
  }
  int source = 0;
  for (int r = rate; r <= 48 && !source; r++)
    for (int code = 0x100; code <= 0x600 && !source; code += 0x100)
      if ((code | r) == made && WavConvertFile(nullptr, format, nullptr, code | r)) source = code | r;
  if (!source) {
    LogNoTypeFor(format);
    return nullptr;
  }
  if (!TtsCacheFileName(file, sizeof file, source, &wanted)) return nullptr;
  if (!best->TtsOutputEx(text, file, &wanted)) {
    unlink(file);
    return nullptr;
  }
  WavTrimSilence(file, source, 200);
  CacheText(file, text, source, TTS_KIND_GENERATED | TTS_KIND_TEMPORARY, &wanted);
  return TtsCacheLookup(text, format, &wanted, persistent);
}

int DialogSay(DialogContext* ctx, const char* text) {
  Heartbeat(ctx);
  if (!text) return 0;
  std::string copyName;
  const char* prompt = text;
  if (text[0] == '{') {
    const char* close = static_cast<const char*>(memchr(text + 1, '}', strnlen(text + 1, 260)));
    if (close && close - (text + 1) <= 259) {
      copyName.assign(text + 1, close);
      prompt = close + 1;
      if (!PlainFileName(copyName)) {
        LogWrite("dialog error: prompt file name '%s' is not a plain file name", copyName.c_str());
        return 0;
      }
    }
  }
  if (ctx->ttsVoice.language == 0) TtsVoiceInit(&ctx->ttsVoice);
  const char* file = PromptFindOrCreate(prompt, AUDIO_FORMAT_PCM16_8K, 1, &ctx->ttsVoice);
  if (!file) {
    LogWrite("dialog error: can't find or create prompt for '%s'", prompt);
    return 0;
  }
  if (!copyName.empty()) {
    std::string dst(file);
    size_t slash = dst.rfind('/');
    dst = (slash == std::string::npos ? std::string() : dst.substr(0, slash + 1)) + copyName;
    if (int err = CopyPromptFile(file, dst)) {
      LogWrite("CopyFile failed %d", err);
      LogWrite(" dst=%s", dst.c_str());
      LogWrite(" src=%s", file);
    }
    return 1;
  }

  const AudioAdapter* a = AudioAdapterGet();
  bool anyCall = false;
  for (int i = 0; i < static_cast<int>(DIALOG_CONNECTIONS); i++) {
    const ConnectionEntry& e = ctx->connections[i];
    int32_t h = DialogLoad(e.callHandle);
    if (h == -1) continue;
    anyCall = true;
    int32_t bits = DialogLoad(const_cast<int32_t&>(e.stateBits));
    if (!(bits & 0x4) || (bits & 0x10)) continue;
    // The adapter reports what is left to play from its own threads; the
    // prompt's length is known before that, so a wait that follows at once
    // does not take a prompt just handed over for one that has ended. The
    // adapter's reports overwrite it.
    const int32_t before = DialogLoad(ctx->bytesToPlay);
    const int64_t size = static_cast<int64_t>(FileSize(file));
    int32_t preset = before;
    if (size > before) {
      preset = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
      DialogStore(ctx->bytesToPlay, preset);
    }
    int r = a ? a->AudioSendFile(h, file, AUDIO_FORMAT_PCM16_8K) : AUDIO_ERR_NOT_ACTIVE;
    if (r != 0) {
      DialogAtomic(ctx->bytesToPlay).compare_exchange_strong(preset, before);
      LogWrite("dialog error: AudioSendFile('%s') failed: error %d", file, r);
      return 0;
    }
    return 1;
  }
  if (anyCall) LogWrite("dialog warning: no connection in right state for audio output");
  return 0;
}

void WaitPrompt(DialogContext* ctx) {
  if (DialogLoad(ctx->abortFlag)) RuntimeEndDialog(ctx);
  WaitPlaying(ctx);
}

int DialogSetVolume(DialogContext* ctx, int volume) {
  Heartbeat(ctx);
  const AudioAdapter* a = AudioAdapterGet();
  int own = -1, first = -1;
  bool haveOwn = false, haveFirst = false;
  for (int i = 0; i < static_cast<int>(DIALOG_CONNECTIONS); i++) {
    int32_t h = DialogLoad(ctx->connections[i].callHandle);
    if (h == -1) continue;
    int r = a ? a->AudioSetParam(h, AUDIO_PARAM_SEND_VOLUME, volume < 0 ? 0 : volume)
              : AUDIO_ERR_NOT_ACTIVE;
    if (!haveFirst) {
      first = r;
      haveFirst = true;
    }
    if (!haveOwn && ctx->connections[i].primary == 1) {
      own = r;
      haveOwn = true;
    }
  }
  return haveOwn ? own : first;
}

int DialogWaitSilence(DialogContext* ctx, int silenceMs, int timeoutMs) {
  Heartbeat(ctx);
  if (!AnyCall(ctx)) return 0;
  DialogStore(ctx->silenceMs, 0);
  int result = silenceMs;
  const int64_t t0 = TickMs();
  uint32_t seen = DialogWakeCount(ctx);
  do {
    Step(ctx, seen);
    Heartbeat(ctx);
    if (!AnyCall(ctx)) {
      result = 0;
      break;
    }
  } while (DialogLoad(ctx->silenceMs) < silenceMs && TickMs() - t0 < timeoutMs);
  DialogStore(ctx->silenceMs, -1);
  return result;
}

// ---------------------------------------------------------------- recording

int DialogOpenFile(DialogContext* ctx, const char* path, int append) {
  Heartbeat(ctx);
  // The previous recording ends before the path is even looked at, so a
  // reopened file gets its data before the new stream appends.
  CloseRecording(ctx);
  if (!path) {
    LogWrite("dialog %s: error opening file", Name(ctx));
    return 0;
  }
  char mapped[ZUVA_MAX_PATH];
  const char* real = FileSpoolPath(mapped, sizeof mapped, path) ? mapped : path;
  if (real == path && FileIsVirtualPath(path)) {
    // "/record/x" taken literally would write below the file-system root
    LogWrite("dialog %s: error opening file: no folder for '%s'", Name(ctx), path);
    return 0;
  }
  FILE* f = fopen(real, append && FileExists(real) ? "ab" : "wb");
  if (!f) {
    LogWrite("dialog %s: error opening file", Name(ctx));
    return 0;
  }
  snprintf(ctx->recordingPath, sizeof ctx->recordingPath, "%s", real);
  // Only the dialog's thread opens; a stream found here all the same is
  // ended rather than lost.
  if (FILE* other = SwapRecording(ctx, f)) FinishRecording(ctx, other);
  return 1;
}

int DialogCloseFile(DialogContext* ctx) {
  Heartbeat(ctx);
  return CloseRecording(ctx);
}

void RuntimeSetRecordHook(RuntimeRecordHook hook) { g_recordHook.store(hook); }

int DialogRecordData(DialogContext* ctx, const void* data, size_t bytes) {
  RecordLock g(ctx);
  FILE* f = Recording(ctx);
  if (!f) return -1;
  if (bytes == 0 || !data) return 0;
  if (RuntimeRecordHook hook = g_recordHook.load()) hook(ctx, RUNTIME_RECORD_WRITING);
  size_t written = fwrite(data, 1, bytes, f);
  if (written != bytes) LogWrite("dialog %s: error writing data to file", Name(ctx));
  return static_cast<int>(written);
}

// ---------------------------------------------------------------- recognition

void DialogRecognize(DialogContext* ctx, const char* rule, int timeoutMs) {
  Heartbeat(ctx);
  const RecAdapter* rec = Recognizer(ctx);
  if (!rec) return;
  const int h = ctx->recognizerHandle;
  for (;;) {
    if (!rec->RecSetRule(h, rule)) LogWrite("%s: error setting rule", Name(ctx));
    rec->RecSetParam(h, 5, timeoutMs + DialogLoad(ctx->bytesToPlay) / 8);
    if (!rec->RecStart(h)) {
      if (DialogLoad(ctx->abortFlag)) RuntimeEndDialog(ctx);
      WaitPlaying(ctx);
      return;
    }
    uint32_t seen = DialogWakeCount(ctx);
    for (;;) {
      Step(ctx, seen);
      Heartbeat(ctx);
      if (!AnyCall(ctx)) {
        rec->RecAbort(h);
        break;
      }
      int state = rec->RecGetState(h);
      if (state != 2 && state != 3) break;
    }
    if (DialogLoad(ctx->bytesToPlay) == 0) break;
    if (rec->RecGetNumResults(h) < 1) continue;
    const char* u = rec->RecGetUtterance(h, 0);
    if (u && u[0]) break;
  }
  if (timeoutMs >= 1) StopPlayback(ctx);
}

int DialogRecSetParam(DialogContext* ctx, int parameter, int value) {
  Heartbeat(ctx);
  const RecAdapter* r = Recognizer(ctx);
  return r ? r->RecSetParam(ctx->recognizerHandle, parameter, value) : 0;
}

int DialogRecAddRulePattern(DialogContext* ctx, const char* rule, const char* pattern,
                            const char* value) {
  Heartbeat(ctx);
  const RecAdapter* r = Recognizer(ctx);
  return r ? r->RecAddRulePattern(ctx->recognizerHandle, rule, pattern, value) : 0;
}

int DialogRecGetNumResults(DialogContext* ctx) {
  Heartbeat(ctx);
  const RecAdapter* r = Recognizer(ctx);
  return r ? r->RecGetNumResults(ctx->recognizerHandle) : 0;
}

int DialogRecGetResultConf(DialogContext* ctx, int index) {
  Heartbeat(ctx);
  const RecAdapter* r = Recognizer(ctx);
  return r ? r->RecGetResultConf(ctx->recognizerHandle, index) : 0;
}

const char* DialogRecGetUtterance(DialogContext* ctx, int index) {
  Heartbeat(ctx);
  const RecAdapter* r = Recognizer(ctx);
  const char* u = r ? r->RecGetUtterance(ctx->recognizerHandle, index) : nullptr;
  return u ? u : "";
}

int DialogRecGetKeyValue(DialogContext* ctx, int index, const char* key, char* value) {
  Heartbeat(ctx);
  const RecAdapter* r = Recognizer(ctx);
  return r ? r->RecGetKeyValue(ctx->recognizerHandle, index, key, value) : 0;
}

int DialogRecSetGrammar(DialogContext* ctx, const char* grammar) {
  Heartbeat(ctx);
  const RecAdapter* r = Recognizer(ctx);
  return r ? r->RecSetGrammar(ctx->recognizerHandle, grammar) : 0;
}

// ---------------------------------------------------------------- keys

int DialogPutKey(DialogContext* ctx, int key) {
  Heartbeat(ctx);
  const int32_t w = DialogLoad(ctx->keyWrite) & 127;
  if ((w + 1) % 128 == (DialogLoad(ctx->keyRead) & 127)) return 0;
  ctx->keyRing[w] = static_cast<char>(key);
  DialogStore(ctx->keyWrite, (w + 1) % 128);
  DialogWake(ctx);
  return 1;
}

int DialogGetKey(DialogContext* ctx) {
  Heartbeat(ctx);
  const int32_t r = DialogLoad(ctx->keyRead) & 127;
  if (r == (DialogLoad(ctx->keyWrite) & 127)) return 0;
  const int key = static_cast<unsigned char>(ctx->keyRing[r]);
  DialogStore(ctx->keyRead, (r + 1) % 128);
  return key;
}

int DialogPeekKey(DialogContext* ctx) {
  Heartbeat(ctx);
  const int32_t r = DialogLoad(ctx->keyRead) & 127;
  if (r == (DialogLoad(ctx->keyWrite) & 127)) return 0;
  return static_cast<unsigned char>(ctx->keyRing[r]);
}

int DialogClearKeys(DialogContext* ctx) {
  Heartbeat(ctx);
  const int32_t w = DialogLoad(ctx->keyWrite);
  DialogStore(ctx->keyRead, w);
  return w;
}

int DialogWaitKey(DialogContext* ctx, int timeoutMs) {
  Heartbeat(ctx);
  const int64_t end = TickMs() + static_cast<int64_t>(timeoutMs) + DialogLoad(ctx->bytesToPlay) / 8;
  uint32_t seen = DialogWakeCount(ctx);
  while (DialogLoad(ctx->keyRead) == DialogLoad(ctx->keyWrite)) {
    if (DialogLoad(ctx->abortFlag)) return 0;
    Nap(ctx, seen, end - TickMs());
    Heartbeat(ctx);
    // At the limit a key that came with it is left in the ring.
    if (DialogLoad(ctx->abortFlag) || TickMs() >= end) return 0;
  }
  const int key = DialogGetKey(ctx);
  StopPlayback(ctx);
  return key;
}

// ---------------------------------------------------------------- directory

int DialogAdProfile(const DialogContext* ctx) {
  int profile = ctx->adProfile - 1;
  return profile >= 0 ? profile : ProfileGetInt("ad", "standard");
}

int DialogAdGetAttribute(DialogContext* ctx, const char* user, const char* attribute,
                         char* buffer, int size) {
  Heartbeat(ctx);
  return AdUserAttribute(DialogAdProfile(ctx), user, attribute, buffer,
                         buffer && size > 0 ? static_cast<size_t>(size) : 0);
}

int DialogAdFindUsers(DialogContext* ctx, int first, int count, const char* filter,
                      char* result) {
  Heartbeat(ctx);
  if (first < 0 || count <= 0 || !result) return 0;
  std::string attribute, value;
  bool haveValue = false;
  if (filter) {
    const char* eq = strchr(filter, '=');
    attribute.assign(filter, eq ? static_cast<size_t>(eq - filter) : strlen(filter));
    if (eq) {
      value = eq + 1;
      haveValue = true;
    }
  }
  std::vector<AdFindResult> found(static_cast<size_t>(first) + static_cast<size_t>(count));
  int n = AdFindUsers(DialogAdProfile(ctx), found.data(), static_cast<int>(found.size()),
                      attribute.empty() ? nullptr : attribute.c_str(),
                      haveValue ? value.c_str() : nullptr);
  int filled = n > first ? n - first : 0;
  if (filled > 0) memcpy(result, found.data() + first, static_cast<size_t>(filled) * sizeof(AdFindResult));
  return filled;
}

int DialogAdProfileStatus(DialogContext* ctx) {
  Heartbeat(ctx);
  return AdProfileStatus(DialogAdProfile(ctx));
}
