// Tests of the dialog runtime's service functions against a context driven
// directly: calls come from the simulated line, whose events a small
// callback routes into the context the way the server's event handling
// does (play progress, keys, received audio, hang-ups).
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread.h"
#include "common/profile.h"
#include "server/dialoglist.h"
#include "db/odbc.h"
#include "db/tests/odbc_testdb.h"
#include "server/plugins.h"
#include "server/runtime.h"
#include "audio/ttscache.h"
#include "audio/wav.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"

namespace {

std::atomic<DialogContext*> g_ctx{nullptr};
std::atomic<int> g_released{0};

void Release(DialogContext*) { g_released++; }

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/runtime_test.log"); }
bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

template <typename F>
bool WaitFor(F cond, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The server's routing of line events into the one context under test.
int Callback(int ch, int event, int p1, int p2, const void* data) {
  DialogContext* c = g_ctx.load();
  if (!c) return event == AUDIOCB_RING ? AUDIO_RING_REJECT : 0;
  ConnectionEntry& e = c->connections[0];
  switch (event) {
    case AUDIOCB_RING:
      return AUDIO_CONN_SPEECH;
    case AUDIOCB_CALL:
      e.callType = p1;
      e.primary = 1;
      DialogStore(e.stateBits, AUDIO_STATE_CONNECTED);
      DialogStore(e.callHandle, ch);
      break;
    case AUDIOCB_HANGUP:
      if (DialogLoad(e.callHandle) == ch) {
        DialogStore(e.stateBits, 0);
        DialogStore(e.callHandle, -1);
        DialogWake(c);
      }
      break;
    case AUDIOCB_DATA:
      if (DialogLoad(c->silenceMs) >= 0)
        DialogStore(c->silenceMs, WavSilenceRun(DialogLoad(c->silenceMs),
                                                static_cast<const uint8_t*>(data), p2, -1, p1));
      DialogRecordData(c, data, static_cast<size_t>(p2) * 2);
      break;
    case AUDIOCB_PLAY_END:
      DialogStore(c->bytesToPlay, 0);
      DialogWake(c);
      break;
    case AUDIOCB_PLAY_PROGRESS:
      DialogStore(c->bytesToPlay, p2);
      if (p2 == 0) DialogWake(c);
      break;
    case AUDIOCB_DTMF:
      for (const char* k = static_cast<const char*>(data); *k; k++) DialogPutKey(c, *k);
      break;
    default:
      break;
  }
  return 0;
}

struct ContextFree {
  void operator()(DialogContext* c) const { free(c); }
};
using ContextPtr = std::unique_ptr<DialogContext, ContextFree>;

ContextPtr NewContext() {
  auto* c = static_cast<DialogContext*>(calloc(1, sizeof(DialogContext)));
  DialogContextInit(c);
  for (auto& e : c->connections) e.callHandle = -1;
  c->silenceMs = -1;
  c->recognizerHandle = -1;
  c->faxBuffer = -1;
  c->odbcConnection = -1;
  c->state = DIALOG_IN_USE;
  snprintf(c->ruleName, sizeof c->ruleName, "Ablauf");
  return ContextPtr(c);
}

std::string Pattern(size_t bytes, int seed) {
  std::string s(bytes, 0);
  for (size_t i = 0; i < bytes; i++) s[i] = static_cast<char>((i * 7 + seed) % 251 + 1);
  return s;
}

class Runtime : public ::testing::Test {
 protected:
  static std::string Static() { return zt::Root() + "/static/"; }
  static std::string Record() { return zt::Root() + "/record/"; }
  static std::string Cache() { return zt::Root() + "/cache/"; }

  static void SetUpTestSuite() {
    std::string profile = zt::Root() + "/zuva.zbp";
    zt::WriteFile(profile, "[main]\r\n");
    ProfileSetFileName(profile.c_str());
    for (const std::string& d : {Static(), Record(), Cache(), zt::Root() + "/tts/"})
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    ProfileSetString("tts", "pcm_static", Static().c_str());
    ProfileSetString("tts", "pcm_record", Record().c_str());
    ProfileSetString("tts", "pcm_dynamic", Cache().c_str());
    ASSERT_EQ(zt::Shell("cp '" + zt::BinDir() + "/ttsespeak.zba' '" + zt::Root() + "/tts/'"), 0);
    AdapterScanFolder((zt::Root() + "/tts").c_str());
    ASSERT_EQ(TtsSetup(), 1);

    ProfileSetString("audio", "dll", (zt::BinDir() + "/simline.zba").c_str());
    ASSERT_EQ(AudioAdapterLoad(), 1);
    const AudioAdapter* a = AudioAdapterGet();
    ASSERT_EQ(a->AudioSetCallback(Callback), 0);
    ASSERT_EQ(a->AudioOpen(), 0);
    driver_ = new SimLineDriver;
    ASSERT_TRUE(driver_->Connect(SimLineDriver::DefaultPath()));
    driver_->Command("timing 20 50 20 200");

    ProfileSetString("recog", "dll", (zt::BinDir() + "/.fixtures/runtime_recognizer.so").c_str());
    ASSERT_EQ(RecAdapterLoad(), 1);
    RuntimeServicesInstall(Release);
  }

  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
    RecAdapterUnload();
    AudioAdapterUnload();
    TtsShutdown();
    AdapterScanFolder("");
  }

  void SetUp() override {
    ctx_ = NewContext();
    g_ctx = ctx_.get();
  }

  void TearDown() override {
    if (channel_ >= 0) {
      Command("hangup " + std::to_string(channel_));
      WaitFor([&] { return DialogLoad(ctx_->connections[0].callHandle) == -1; }, 3000);
    }
    DialogCloseFile(ctx_.get());
    g_ctx = nullptr;
  }

  static std::string Command(const std::string& line) { return driver_->Command(line); }

  // An incoming speech call, connected and in entry 0.
  int Call() {
    std::string r = Command("ring 1 0301234 0309999");
    EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
    channel_ = std::stoi(r.substr(3));
    driver_->ClearEvents();
    EXPECT_TRUE(WaitFor([&] { return DialogLoad(ctx_->connections[0].callHandle) == channel_; }, 5000));
    return channel_;
  }

  std::string Played() {
    std::string path = zt::Root() + "/played.raw";
    unlink(path.c_str());
    EXPECT_EQ(Command("played " + std::to_string(channel_) + " " + path).rfind("ok", 0), 0u);
    return zt::ReadFile(path);
  }

  static SimLineDriver* driver_;
  ContextPtr ctx_;
  int channel_ = -1;
};
SimLineDriver* Runtime::driver_ = nullptr;

TEST(RuntimeKeys, RingHolds127KeysInOrder) {
  ContextPtr c = NewContext();
  DialogContext* ctx = c.get();
  EXPECT_EQ(DialogGetKey(ctx), 0);
  EXPECT_EQ(DialogPeekKey(ctx), 0);
  // Start near the end of the ring so the indices wrap.
  ctx->keyRead = ctx->keyWrite = 120;
  const char keys[] = "0123456789*#ABCD";
  for (int i = 0; i < 127; i++) EXPECT_EQ(DialogPutKey(ctx, keys[i % 16]), 1) << i;
  EXPECT_EQ(DialogPutKey(ctx, 'X'), 0);  // the 128th: dropped
  EXPECT_EQ(DialogPeekKey(ctx), '0');
  for (int i = 0; i < 127; i++) ASSERT_EQ(DialogGetKey(ctx), keys[i % 16]) << i;
  EXPECT_EQ(DialogGetKey(ctx), 0);
  EXPECT_EQ(ctx->keyRead, (120 + 127) % 128);

  EXPECT_EQ(DialogPutKey(ctx, '7'), 1);
  EXPECT_EQ(DialogPutKey(ctx, '8'), 1);
  EXPECT_EQ(DialogClearKeys(ctx), ctx->keyWrite);
  EXPECT_EQ(DialogPeekKey(ctx), 0);
  EXPECT_NE(ctx->heartbeat, 0);
}

TEST(RuntimeKeys, WaitKeyWaitsForThePromptAndTheTimeOut) {
  ContextPtr c = NewContext();
  DialogContext* ctx = c.get();
  // Empty ring: the time-out plus what the prompt still needs (8000 / 8 ms).
  ctx->bytesToPlay = 8000;
  int64_t t0 = NowMs();
  EXPECT_EQ(DialogWaitKey(ctx, 300), 0);
  int64_t waited = NowMs() - t0;
  EXPECT_GE(waited, 1250);
  EXPECT_LT(waited, 4000);

  // A key arriving while waiting is returned.
  ctx->bytesToPlay = 0;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    DialogPutKey(ctx, '#');
  });
  EXPECT_EQ(DialogWaitKey(ctx, 5000), '#');
  t.join();
  EXPECT_EQ(DialogGetKey(ctx), 0);

  // The abort flag ends the wait with 0 and the caller goes on.
  ctx->abortFlag = 1;
  t0 = NowMs();
  EXPECT_EQ(DialogWaitKey(ctx, 10000), 0);
  EXPECT_LT(NowMs() - t0, 2000);
}

TEST(RuntimeText, CauseTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{0, "Ohne Fehler"},        {1, "Unbekannter Fehler"},  {2, "Verbindungsfehler"},
               {3, "Anschluss besetzt"},  {4, "Nummer unbekannt"},    {5, "Nummer falsch"},
               {6, "Keine Leitung frei"}, {7, "Teilnehmer antwortet nicht"},
               {8, "Unbekannter Fehler"}, {-1, "Unbekannter Fehler"}, {0x3490, "Unbekannter Fehler"}};
  for (const auto& c : cases) EXPECT_STREQ(DialogCauseText(c.code), c.text) << c.code;
}

TEST(RuntimeServices, InstalledIntoNewContexts) {
  RuntimeServicesInstall(Release);
  ContextPtr c = NewContext();
  EXPECT_EQ(c->services.DialogSay, &DialogSay);
  EXPECT_EQ(c->services.DialogWaitKey, &DialogWaitKey);
  EXPECT_EQ(c->services.DialogAdFindUsers, &DialogAdFindUsers);
  EXPECT_STREQ(c->services.DialogCauseText(3), "Anschluss besetzt");
}

// ---------------------------------------------------------------- ending

struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

struct AbortRun {
  void (*fn)(DialogContext*);
  DialogContext* ctx;
  std::atomic<bool> unwound{false};
  std::atomic<bool> returned{false};
};

void* AbortThread(void* p) {
  auto* run = static_cast<AbortRun*>(p);
  Unwound guard{&run->unwound};
  run->fn(run->ctx);
  run->returned = true;
  return nullptr;
}

TEST(RuntimeEnd, WaitsEndTheThreadWhenAborted) {
  const struct {
    const char* name;
    void (*fn)(DialogContext*);
    bool beats;
  } cases[] = {
      {"WaitPrompt", [](DialogContext* c) { WaitPrompt(c); }, true},
      {"DialogWaitSilence", [](DialogContext* c) { DialogWaitSilence(c, 5000, 60000); }, true},
      {"DialogWaitEnd", [](DialogContext* c) { DialogWaitEnd(c); }, false},
      {"DialogEnd", [](DialogContext* c) { DialogEnd(c); }, false},
  };
  // The abort's wake alone ends the waits before their own limits.
  RuntimeSetWaitBeat(600000);
  for (const auto& c : cases) {
    ContextPtr ctx = NewContext();
    ctx->connections[0].callHandle = 4711;  // a call that plays a long prompt
    ctx->bytesToPlay = 1 << 20;
    AbortRun run;
    run.fn = c.fn;
    run.ctx = ctx.get();
    const int before = g_released;
    RuntimeServicesInstall(Release);
    ASSERT_EQ(DialogOpenFile(ctx.get(), (zt::Root() + "/end-" + c.name + ".raw").c_str(), 0), 1);
    ctx->heartbeat = 0;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, AbortThread, &run), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int32_t beat = DialogLoad(ctx->heartbeat);
    DialogAbort(ctx.get());
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_TRUE(run.unwound) << c.name;
    EXPECT_FALSE(run.returned) << c.name;
    EXPECT_EQ(g_released, before + 1) << c.name;
    EXPECT_EQ(beat != 0, c.beats) << c.name;
    EXPECT_EQ(ctx->recordingFile, nullptr) << c.name;  // closed before the release
  }
  RuntimeSetWaitBeat(0);
}

TEST(RuntimeEnd, WaitPromptGivesUpAfterItsLimit) {
  ContextPtr ctx = NewContext();
  ctx->connections[0].callHandle = 4711;
  ctx->bytesToPlay = 800;  // never reported as played
  int64_t t0 = NowMs();
  WaitPrompt(ctx.get());
  int64_t waited = NowMs() - t0;
  EXPECT_GE(waited, (800 + 1000) / 8 + 1000);
  EXPECT_LT(waited, 3500);
  EXPECT_TRUE(Logged("dialog Ablauf warning: WaitPrompt exceeded timeout (800 left)"));
  // Without a call the wait ends at its first step.
  ctx->connections[0].callHandle = -1;
  t0 = NowMs();
  WaitPrompt(ctx.get());
  EXPECT_LT(NowMs() - t0, 1000);
}

// Heap in use: the sanitizer's count where one runs (its allocator is not
// glibc's), else glibc's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t HeapInUse() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

size_t AddressSpace() {
  const std::string status = zt::ReadFile("/proc/self/status");
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7)) * 1024;
}

struct EndRun {
  int (*body)(DialogContext*, int);
  DialogContext* ctx;
  int end;
};

unsigned EndRunProc(void* p) {
  auto* run = static_cast<EndRun*>(p);
  run->body(run->ctx, run->end);
  return 7;
}

// Dialog threads as the dialog manager starts them, whose module body
// returns or ends the dialog: both leave nothing behind, and their waiters
// see them end.
TEST(RuntimeEnd, DialogsEndedByEndLeaveWhatReturningOnesLeave) {
  void* module = dlopen((zt::BinDir() + "/.fixtures/runtime_endmodule.so").c_str(), RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  auto body = reinterpret_cast<int (*)(DialogContext*, int)>(dlsym(module, "FixtureDialogBody"));
  ASSERT_NE(body, nullptr);
  RuntimeServicesInstall(Release);
  ContextPtr ctx = NewContext();
  auto run = [&](int n, int end) {
    EndRun r{body, ctx.get(), end};
    const int released = g_released;
    for (int i = 0; i < n; i++) {
      SysThreadHandle t = SysCreateThread(EndRunProc, &r, nullptr);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(SysWaitThread(t, 10000), 1) << (end ? "ended" : "returning") << " dialog " << i;
      EXPECT_EQ(SysThreadExitCode(t), end ? 0u : 7u);
      SysCloseThread(t);
    }
    EXPECT_EQ(g_released, released + (end ? n : 0));
  };
  // The first of each kind loads what stays loaded (the unwinder, caches).
  run(50, 0);
  run(50, 1);
  constexpr int kDialogs = 5000;
  const size_t vm0 = AddressSpace(), heap0 = HeapInUse();
  run(kDialogs, 0);
  const size_t vm1 = AddressSpace(), heap1 = HeapInUse();
  run(kDialogs, 1);
  const size_t vm2 = AddressSpace(), heap2 = HeapInUse();
  const auto grew = [](size_t before, size_t after) { return after > before ? after - before : 0; };
  RecordProperty("returning_vm_growth", std::to_string(grew(vm0, vm1)));
  RecordProperty("ended_vm_growth", std::to_string(grew(vm1, vm2)));
  RecordProperty("returning_heap_growth", std::to_string(grew(heap0, heap1)));
  RecordProperty("ended_heap_growth", std::to_string(grew(heap1, heap2)));
  // A thread left behind keeps 64 KiB of alternate stack and its record:
  // 320 MB and more than a megabyte of heap for these.
  EXPECT_LE(grew(vm1, vm2), grew(vm0, vm1) + (16u << 20)) << vm0 << " " << vm1 << " " << vm2;
  EXPECT_LE(grew(heap1, heap2), grew(heap0, heap1) + (256u << 10)) << heap0 << " " << heap1 << " " << heap2;
  dlclose(module);
}

// Until thread tid sleeps in a futex wait (a waiting service's sleep).
bool SleepsInFutex(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int i = 0; i < 2000; i++) {
    if (zt::ReadFile(path).rfind(std::to_string(SYS_futex) + " ", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(RuntimeWake, WaitsEndOnTheirWakeAlone) {
  // Without a wake none of these waits looks again before its own limit.
  RuntimeSetWaitBeat(600000);
  const struct {
    const char* name;
    int32_t bytesToPlay;
    int (*wait)(DialogContext*);
    void (*act)(DialogContext*);
    int want;
  } cases[] = {
      {"key ends WaitKey", 0, [](DialogContext* c) { return DialogWaitKey(c, 20000); },
       [](DialogContext* c) { DialogPutKey(c, '5'); }, '5'},
      {"prompt end ends WaitPrompt", 80000,
       [](DialogContext* c) { WaitPrompt(c); return static_cast<int>(DialogLoad(c->bytesToPlay)); },
       [](DialogContext* c) {
         DialogStore(c->bytesToPlay, 0);
         DialogWake(c);
       },
       0},
      {"hang-up ends WaitPrompt", 80000,
       [](DialogContext* c) { WaitPrompt(c); return static_cast<int>(DialogLoad(c->connections[0].callHandle)); },
       [](DialogContext* c) {
         DialogStore(c->connections[0].callHandle, -1);
         DialogWake(c);
       },
       -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ContextPtr ctx = NewContext();
    snprintf(ctx->ruleName, sizeof ctx->ruleName, "%s", k.name);
    ctx->connections[0].callHandle = 4711;  // a call without an adapter behind it
    ctx->bytesToPlay = k.bytesToPlay;
    std::atomic<pid_t> tid{0};
    int got = -100;
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      got = k.wait(ctx.get());
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(SleepsInFutex(tid.load()));
    k.act(ctx.get());
    waiter.join();
    EXPECT_EQ(got, k.want);
    // A prompt wait that ran into its limit says so.
    EXPECT_FALSE(Logged(std::string("dialog ") + k.name + " warning: WaitPrompt exceeded timeout"));
  }
  RuntimeSetWaitBeat(0);
}

// ---------------------------------------------------------------- prompts

TEST_F(Runtime, PromptsFromTheFoldersAndSilence) {
  zt::WriteFile(Static() + "hallo.pcm", Pattern(640, 1));
  zt::WriteFile(Record() + "ansage", Pattern(320, 2));
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"hallo", Static() + "hallo.pcm"},
      {"hallo.pcm", Static() + "hallo.pcm"},
      {"ansage", Record() + "ansage"},
  };
  for (const auto& c : cases) {
    const char* p = PromptFindOrCreate(c.text, AUDIO_FORMAT_PCM16_8K, 1, nullptr);
    ASSERT_NE(p, nullptr) << c.text;
    EXPECT_EQ(std::string(p), c.want);
  }
  EXPECT_EQ(PromptFindOrCreate(nullptr, AUDIO_FORMAT_PCM16_8K, 1, nullptr), nullptr);
  // An empty text does not name the prompt folder itself.
  const char* empty = PromptFindOrCreate("", AUDIO_FORMAT_PCM16_8K, 1, nullptr);
  EXPECT_TRUE(empty == nullptr || (std::string(empty) != Static() && std::string(empty) != Record()));
  EXPECT_EQ(PromptFindOrCreate("@-5", AUDIO_FORMAT_PCM16_8K, 1, nullptr), nullptr);

  // 500 ms of silence, made once: whole blocks of 512 samples.
  const char* s = PromptFindOrCreate("@500", AUDIO_FORMAT_PCM16_8K, 1, nullptr);
  ASSERT_NE(s, nullptr);
  std::string first = s;
  EXPECT_EQ(first.rfind(Cache(), 0), 0u);
  EXPECT_TRUE(zt::ReadFile(first) == std::string(8192, '\0'));
  EXPECT_EQ(std::string(PromptFindOrCreate("@500", AUDIO_FORMAT_PCM16_8K, 1, nullptr)), first);
  EXPECT_NE(zt::ReadFile(Cache() + "cache3.list").find("@500"), std::string::npos);
}

// Plays of prompts the cache knows (static files, recordings, cached texts)
// leave its index file as it is; a new text writes it.
TEST_F(Runtime, KnownPromptsLeaveTheCacheIndexAlone) {
  zt::WriteFile(Static() + "gruss.pcm", Pattern(640, 4));
  zt::WriteFile(Record() + "nachricht", Pattern(320, 5));
  const char* const known[] = {"gruss", "gruss.pcm", "nachricht", "@300"};
  for (const char* text : known) ASSERT_NE(PromptFindOrCreate(text, AUDIO_FORMAT_PCM16_8K, 1, nullptr), nullptr) << text;
  const std::string index = Cache() + "cache3.list";
  struct stat before{};
  ASSERT_EQ(stat(index.c_str(), &before), 0);
  for (int i = 0; i < 20; i++)
    for (const char* text : known) ASSERT_NE(PromptFindOrCreate(text, AUDIO_FORMAT_PCM16_8K, 1, nullptr), nullptr) << text;
  struct stat after{};
  ASSERT_EQ(stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ASSERT_NE(PromptFindOrCreate("@301", AUDIO_FORMAT_PCM16_8K, 1, nullptr), nullptr);
  EXPECT_NE(zt::ReadFile(index).find(" @301"), std::string::npos);
}

TEST_F(Runtime, SpokenPromptIsCachedAndFoundAfterARestart) {
  TtsVoiceParams voice;
  TtsVoiceInit(&voice);
  const char* p = PromptFindOrCreate("Guten Tag", AUDIO_FORMAT_PCM16_8K, 1, &voice);
  ASSERT_NE(p, nullptr);
  std::string path = p;
  EXPECT_EQ(path.rfind(Cache(), 0), 0u);
  EXPECT_NE(path.find(".de-DE-f.8kHz.pcm"), std::string::npos) << path;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);

  // A new start: the cache is read again and there is no adapter any more.
  TtsShutdown();
  AdapterScanFolder("");
  ASSERT_EQ(TtsSetup(), 1);
  ASSERT_EQ(TtsAdapterCount(), 0);
  const char* again = PromptFindOrCreate("Guten Tag", AUDIO_FORMAT_PCM16_8K, 1, &voice);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again), path);
  // Nothing speaks a text the cache does not know.
  EXPECT_EQ(PromptFindOrCreate("Auf Wiedersehen", AUDIO_FORMAT_PCM16_8K, 1, &voice), nullptr);
  TtsShutdown();
  AdapterScanFolder((zt::Root() + "/tts").c_str());
  ASSERT_EQ(TtsSetup(), 1);
  EXPECT_EQ(TtsAdapterCount(), 1);
}

TEST_F(Runtime, SayPlaysThePromptOnTheConnectedCall) {
  const std::string pcm = Pattern(4000, 3);
  zt::WriteFile(Static() + "gruss.pcm", pcm);
  DialogContext* ctx = ctx_.get();
  // No call: nothing to play, no warning.
  EXPECT_EQ(DialogSay(ctx, "gruss"), 0);
  EXPECT_FALSE(Logged("no connection in right state"));
  Call();
  EXPECT_EQ(DialogSay(ctx, "gruss"), 1);
  EXPECT_EQ(ctx->ttsVoice.language, TTS_LANG_GERMAN);  // the default voice filled in
  WaitPrompt(ctx);
  EXPECT_EQ(DialogLoad(ctx->bytesToPlay), 0);
  EXPECT_TRUE(Played() == pcm);

  // "@500": 500 ms of silence in whole blocks.
  EXPECT_EQ(DialogSay(ctx, "@500"), 1);
  WaitPrompt(ctx);
  EXPECT_TRUE(Played() == pcm + std::string(8192, '\0'));

  // A held call is not played to.
  DialogStore(ctx->connections[0].stateBits, AUDIO_STATE_CONNECTED | AUDIO_STATE_HELD);
  EXPECT_EQ(DialogSay(ctx, "gruss"), 0);
  EXPECT_TRUE(Logged("dialog warning: no connection in right state for audio output"));
}

TEST_F(Runtime, KeyStopsThePrompt) {
  const std::string pcm = Pattern(64000, 4);  // 4 s
  zt::WriteFile(Static() + "lang.pcm", pcm);
  DialogContext* ctx = ctx_.get();
  const int ch = Call();
  ASSERT_EQ(DialogSay(ctx, "lang"), 1);
  // The wait right after the hand-over already knows the prompt plays.
  EXPECT_GT(DialogLoad(ctx->bytesToPlay), 0);
  std::thread press([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Command("dtmf " + std::to_string(ch) + " 5");
  });
  int64_t t0 = NowMs();
  WaitPrompt(ctx);
  press.join();
  EXPECT_LT(NowMs() - t0, 3000);
  std::string played = Played();
  EXPECT_LT(played.size(), pcm.size());
  EXPECT_TRUE(played == pcm.substr(0, played.size()));
  EXPECT_EQ(DialogGetKey(ctx), '5');

  // DialogWaitKey returns a key and stops the prompt it waits behind.
  ASSERT_EQ(DialogSay(ctx, "lang"), 1);
  std::thread press2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Command("dtmf " + std::to_string(ch) + " 9");
  });
  EXPECT_EQ(DialogWaitKey(ctx, 1000), '9');
  press2.join();
  EXPECT_TRUE(WaitFor([&] { return DialogLoad(ctx->bytesToPlay) == 0; }, 2000));
}

TEST_F(Runtime, CopyFormNamesAPlainFileBesideThePrompt) {
  zt::WriteFile(Static() + "willkommen.pcm", Pattern(320, 5));
  DialogContext* ctx = ctx_.get();
  Call();
  EXPECT_EQ(DialogSay(ctx, "{welcome.pcm}willkommen"), 1);
  EXPECT_EQ(zt::ReadFile(Static() + "welcome.pcm"), Pattern(320, 5));
  EXPECT_EQ(Played(), "");  // nothing is played
  // Onto the prompt itself: the file stays whole.
  EXPECT_EQ(DialogSay(ctx, "{willkommen.pcm}willkommen"), 1);
  EXPECT_EQ(zt::ReadFile(Static() + "willkommen.pcm"), Pattern(320, 5));

  // Names from outside that would leave the folder are refused.
  for (const char* text : {"{../boese.pcm}willkommen", "{sub/x.pcm}willkommen", "{..}willkommen",
                           "{}willkommen"}) {
    EXPECT_EQ(DialogSay(ctx, text), 0) << text;
  }
  EXPECT_FALSE(zt::FileExists(zt::Root() + "/boese.pcm"));
  EXPECT_TRUE(Logged("dialog error: prompt file name '../boese.pcm' is not a plain file name"));
  EXPECT_EQ(Played(), "");
}

TEST_F(Runtime, VolumeIsTheAnswerForTheDialogsCall) {
  DialogContext* ctx = ctx_.get();
  EXPECT_EQ(DialogSetVolume(ctx, 50), -1);  // no call
  const int ch = Call();
  const AudioAdapter* a = AudioAdapterGet();
  EXPECT_EQ(DialogSetVolume(ctx, 70), 0);  // entry 3 is free: still the call's answer
  EXPECT_EQ(a->AudioGetParam(ch, AUDIO_PARAM_SEND_VOLUME), 70);
  EXPECT_EQ(DialogSetVolume(ctx, -20), 0);
  EXPECT_EQ(a->AudioGetParam(ch, AUDIO_PARAM_SEND_VOLUME), 0);
}

// ---------------------------------------------------------------- recording

TEST_F(Runtime, RecordingOfTwoSecondsAndTheSilenceThatEndsIt) {
  // 2 s of a loud tone, then 1 s of silence.
  std::string tone;
  for (int i = 0; i < 16000; i++) {
    int16_t v = (i / 8) % 2 ? 8000 : -8000;
    tone.append(reinterpret_cast<const char*>(&v), 2);
  }
  zt::WriteFile(zt::Root() + "/tone.raw", tone);
  zt::WriteFile(zt::Root() + "/quiet.raw", std::string(16000, '\0'));
  DialogContext* ctx = ctx_.get();
  const int ch = Call();
  ASSERT_EQ(DialogOpenFile(ctx, "/record/nachricht.raw", 0), 1);
  EXPECT_EQ(std::string(ctx->recordingPath), Record() + "nachricht.raw");
  std::thread caller([&] {
    Command("audio " + std::to_string(ch) + " " + zt::Root() + "/tone.raw");
    driver_->WaitEvent("audio-done", 10000);
    Command("audio " + std::to_string(ch) + " " + zt::Root() + "/quiet.raw");
    driver_->WaitEvent("audio-done", 10000);
  });
  int64_t t0 = NowMs();
  EXPECT_EQ(DialogWaitSilence(ctx, 500, 10000), 500);
  int64_t waited = NowMs() - t0;
  EXPECT_GE(waited, 2000);  // not before the tone is over
  EXPECT_LT(waited, 8000);
  EXPECT_EQ(DialogLoad(ctx->silenceMs), -1);
  caller.join();
  EXPECT_EQ(DialogCloseFile(ctx), 0);
  EXPECT_EQ(DialogCloseFile(ctx), 0);  // nothing open
  std::string got = zt::ReadFile(Record() + "nachricht.raw");
  EXPECT_EQ(got.size(), 48000u);
  EXPECT_TRUE(got.substr(0, 32000) == tone);  // 2 s: 32,000 bytes
  EXPECT_TRUE(got.substr(32000) == std::string(16000, '\0'));
  std::string stat;
  zt::Shell("sox -t raw -r 8000 -e signed -b 16 -c 1 '" + Record() + "nachricht.raw' -n stat 2>&1", &stat);
  EXPECT_NE(stat.find("Length (seconds):      3.000000"), std::string::npos) << stat;

  // Appending keeps what was there; a new recording replaces it.
  ASSERT_EQ(DialogOpenFile(ctx, (Record() + "nachricht.raw").c_str(), 1), 1);
  EXPECT_EQ(DialogRecordData(ctx, "ab", 2), 2);
  DialogCloseFile(ctx);
  EXPECT_EQ(zt::ReadFile(Record() + "nachricht.raw").size(), 48002u);
  ASSERT_EQ(DialogOpenFile(ctx, (Record() + "nachricht.raw").c_str(), 0), 1);
  DialogCloseFile(ctx);
  EXPECT_EQ(zt::ReadFile(Record() + "nachricht.raw"), "");
  EXPECT_EQ(DialogRecordData(ctx, "ab", 2), -1);

  EXPECT_EQ(DialogOpenFile(ctx, (zt::Root() + "/nowhere/x.raw").c_str(), 0), 0);
  EXPECT_TRUE(Logged("dialog Ablauf: error opening file"));
}

TEST_F(Runtime, RecordingToAVirtualFolderThatCannotBeMappedIsRefused) {
  // Taken literally, these would be opened below the file-system root.
  DialogContext* ctx = ctx_.get();
  const std::string tooLong = "/record/" + std::string(ZUVA_MAX_PATH, 'x') + ".raw";
  struct Case { const char* name; const char* pcmRecord; std::string path; } cases[] = {
      {"folder not configured", "", "/record/x.raw"},
      {"mapped path too long", nullptr, tooLong},
      {"upper case", "", "/RECORD/x.raw"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(DialogOpenFile(ctx, (Record() + "open.raw").c_str(), 0), 1);
    if (c.pcmRecord) ProfileSetString("tts", "pcm_record", c.pcmRecord);
    EXPECT_EQ(DialogOpenFile(ctx, c.path.c_str(), 0), 0) << c.name;
    ProfileSetString("tts", "pcm_record", Record().c_str());
    // (the log cuts long lines: the start of the path names it)
    EXPECT_TRUE(Logged("dialog Ablauf: error opening file: no folder for '" + c.path.substr(0, 40))) << c.name;
    EXPECT_EQ(DialogRecordData(ctx, "ab", 2), -1) << c.name;  // the earlier recording is closed
  }
}

TEST_F(Runtime, HangUpDuringRecordingLeavesWholeBlocks) {
  std::string tone;
  for (int i = 0; i < 40000; i++) {
    int16_t v = (i / 4) % 2 ? 6000 : -6000;
    tone.append(reinterpret_cast<const char*>(&v), 2);
  }
  zt::WriteFile(zt::Root() + "/long.raw", tone);
  DialogContext* ctx = ctx_.get();
  const int ch = Call();
  ASSERT_EQ(DialogOpenFile(ctx, "/record/abbruch.raw", 0), 1);
  Command("audio " + std::to_string(ch) + " " + zt::Root() + "/long.raw");
  std::thread hangup([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Command("hangup " + std::to_string(ch));
  });
  EXPECT_EQ(DialogWaitSilence(ctx, 1000, 20000), 0);  // no call left
  hangup.join();
  channel_ = -1;
  EXPECT_EQ(DialogCloseFile(ctx), 0);
  std::string got = zt::ReadFile(Record() + "abbruch.raw");
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), tone.size());
  EXPECT_EQ(got.size() % 320, 0u);  // blocks of 160 samples
  EXPECT_TRUE(got == tone.substr(0, got.size()));
  EXPECT_EQ(DialogWaitSilence(ctx, 100, 1000), 0);
}

// The recording lock, watched through the runtime's seam: the callback's
// writer is stopped between taking the stream and writing its block while
// another thread acts on the recording.
struct RecordWatch {
  std::mutex lock;
  std::condition_variable cv;
  DialogContext* stopAt = nullptr;  // the writer to stop
  bool stopped = false, go = false;
  std::vector<DialogContext*> waited;  // threads that found a lock taken

  static RecordWatch* current;
  static void Hook(DialogContext* ctx, int step) {
    RecordWatch* w = current;
    std::unique_lock<std::mutex> g(w->lock);
    if (step == RUNTIME_RECORD_WAITING) {
      w->waited.push_back(ctx);
    } else if (step == RUNTIME_RECORD_WRITING && ctx == w->stopAt) {
      w->stopped = true;
      w->cv.notify_all();
      w->cv.wait(g, [w] { return w->go; });
    }
    w->cv.notify_all();
  }
  // Waits for cond (checked under the lock, also for changes that the hook
  // does not see); false after a minute, so a broken lock fails the test
  // instead of hanging it.
  template <typename F>
  bool Until(F cond) {
    std::unique_lock<std::mutex> g(lock);
    for (int i = 0; i < 6000; i++)
      if (cv.wait_for(g, std::chrono::milliseconds(10), cond)) return true;
    return false;
  }
  bool Waited(const DialogContext* ctx) {
    std::lock_guard<std::mutex> g(lock);
    for (const DialogContext* c : waited)
      if (c == ctx) return true;
    return false;
  }
  void Go() {
    std::lock_guard<std::mutex> g(lock);
    go = true;
    cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    stopAt = nullptr;
    stopped = go = false;
    waited.clear();
  }
};
RecordWatch* RecordWatch::current = nullptr;

// fsync, seen through the linker's --wrap: the file and its size on disk
// at each call.
struct SyncSeen {
  ino_t inode;
  off_t size;
};
std::mutex g_syncLock;
std::vector<SyncSeen> g_syncs;

off_t SyncedSize(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -1;
  std::lock_guard<std::mutex> g(g_syncLock);
  off_t size = -1;
  for (const SyncSeen& s : g_syncs)
    if (s.inode == st.st_ino) size = s.size;
  return size;
}

class RuntimeRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    DialogListOpen();
    for (int i = 0; i < 2; i++) {
      ctx_[i] = DialogContextInit(DialogSlot(i));
      snprintf(ctx_[i]->ruleName, sizeof ctx_[i]->ruleName, "Ablauf%d", i);
      ctx_[i]->state = DIALOG_IN_USE;
    }
    RecordWatch::current = &watch_;
    RuntimeSetRecordHook(RecordWatch::Hook);
  }
  void TearDown() override {
    watch_.Go();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    RuntimeSetRecordHook(nullptr);
    RecordWatch::current = nullptr;
    for (DialogContext* c : ctx_) DialogCloseFile(c);
    DialogListClose();
  }
  static std::string File(const std::string& name) { return zt::Root() + "/" + name; }
  // The callback's writer for ctx, stopped with the lock held and the
  // stream taken; true once it stands there.
  bool StopWriter(DialogContext* ctx, const std::string& block) {
    {
      std::lock_guard<std::mutex> g(watch_.lock);
      watch_.stopAt = ctx;
    }
    threads_.emplace_back([ctx, block] { DialogRecordData(ctx, block.data(), block.size()); });
    return watch_.Until([&] { return watch_.stopped; });
  }

  DialogContext* ctx_[2] = {};
  RecordWatch watch_;
  std::vector<std::thread> threads_;
};

TEST_F(RuntimeRecording, EveryCloseWaitsForTheBlockBeingWrittenAndSyncsIt) {
  const struct {
    const char* name;
    void (*close)(DialogContext*);
    bool opensAnother;
  } closers[] = {
      {"DialogCloseFile", [](DialogContext* c) { DialogCloseFile(c); }, false},
      {"DialogOpenFile", [](DialogContext* c) { DialogOpenFile(c, File("next.raw").c_str(), 0); }, true},
      {"RuntimeEndDialog", [](DialogContext* c) { RuntimeEndDialog(c); }, false},
  };
  const std::string block = Pattern(320, 3);
  for (const auto& k : closers) {
    SCOPED_TRACE(k.name);
    DialogContext* ctx = ctx_[0];
    const std::string path = File(std::string("closed-by-") + k.name + ".raw");
    ASSERT_EQ(DialogOpenFile(ctx, path.c_str(), 0), 1);
    ASSERT_EQ(DialogRecordData(ctx, "head", 4), 4);  // still in the stream's buffer
    watch_.Reset();
    ASSERT_TRUE(StopWriter(ctx, block));
    AbortRun run;  // the closer's thread; unwound: it has ended
    run.fn = k.close;
    run.ctx = ctx;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, AbortThread, &run), 0);
    // The closer either waits for the lock or, without it, gets through.
    ASSERT_TRUE(watch_.Until([&] {
      return run.unwound.load() ||
             std::find(watch_.waited.begin(), watch_.waited.end(), ctx) != watch_.waited.end();
    }));
    EXPECT_FALSE(run.unwound.load());
    watch_.Go();
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    threads_.back().join();
    EXPECT_EQ(ctx->recordingFile != nullptr, k.opensAnother);
    // The block was written whole before the close, and was on disk when
    // the file was synced.
    EXPECT_TRUE(zt::ReadFile(path) == "head" + block);
    EXPECT_EQ(SyncedSize(path), static_cast<off_t>(4 + block.size()));
    DialogCloseFile(ctx);
  }
}

TEST_F(RuntimeRecording, DialogsWriteWithoutWaitingForEachOther) {
  ASSERT_EQ(DialogOpenFile(ctx_[0], File("eins.raw").c_str(), 0), 1);
  ASSERT_EQ(DialogOpenFile(ctx_[1], File("zwei.raw").c_str(), 0), 1);
  ASSERT_TRUE(StopWriter(ctx_[0], Pattern(320, 1)));
  // The second dialog's block goes to disk while the first one's writer
  // stands inside its lock.
  std::atomic<int> wrote{-2};
  const std::string block = Pattern(320, 2);
  threads_.emplace_back([&] { wrote = DialogRecordData(ctx_[1], block.data(), block.size()); });
  ASSERT_TRUE(watch_.Until([&] { return wrote.load() != -2 || !watch_.waited.empty(); }));
  EXPECT_EQ(wrote.load(), 320);
  EXPECT_FALSE(watch_.Waited(ctx_[1]));
  watch_.Go();
  threads_.back().join();
  EXPECT_EQ(DialogCloseFile(ctx_[1]), 0);
  EXPECT_TRUE(zt::ReadFile(File("zwei.raw")) == block);
}

// ---------------------------------------------------------------- recognition

TEST_F(Runtime, RecognizeReturnsTheUtterance) {
  const RecAdapter* rec = RecAdapterGet();
  ASSERT_NE(rec, nullptr);
  auto starts = reinterpret_cast<int (*)(int)>(dlsym(rec->module, "FixtureRecStarts"));
  auto timeout = reinterpret_cast<int (*)(int)>(dlsym(rec->module, "FixtureRecTimeout"));
  ASSERT_NE(starts, nullptr);
  DialogContext* ctx = ctx_.get();
  EXPECT_STREQ(DialogRecGetUtterance(ctx, 0), "");  // no handle
  EXPECT_EQ(DialogRecSetParam(ctx, 5, 100), 0);
  ctx->recognizerHandle = rec->RecGetHandle();
  ASSERT_GE(ctx->recognizerHandle, 0);
  Call();

  DialogRecognize(ctx, "ja", 1000);
  EXPECT_EQ(DialogRecGetNumResults(ctx), 1);
  EXPECT_STREQ(DialogRecGetUtterance(ctx, 0), "ja");
  EXPECT_EQ(DialogRecGetResultConf(ctx, 0), 80);
  EXPECT_STREQ(DialogRecGetUtterance(ctx, 1), "");
  EXPECT_EQ(timeout(ctx->recognizerHandle), 1000);

  // While a prompt plays, a start without an utterance is started again,
  // and the prompt is stopped at the end.
  const std::string pcm = Pattern(64000, 6);
  zt::WriteFile(Static() + "frage.pcm", pcm);
  ASSERT_EQ(DialogSay(ctx, "frage"), 1);
  const int before = starts(ctx->recognizerHandle);
  DialogRecognize(ctx, "!nein", 2000);
  EXPECT_EQ(starts(ctx->recognizerHandle), before + 2);
  EXPECT_GT(timeout(ctx->recognizerHandle), 2000);  // plus what was still to play / 8
  EXPECT_STREQ(DialogRecGetUtterance(ctx, 0), "nein");
  EXPECT_TRUE(WaitFor([&] { return DialogLoad(ctx->bytesToPlay) == 0; }, 2000));
  EXPECT_LT(Played().size(), pcm.size());

  // A rule the recognizer refuses is logged; the one set before stays.
  DialogRecognize(ctx, "", 500);
  EXPECT_TRUE(Logged("Ablauf: error setting rule"));
  rec->RecCloseHandle(ctx->recognizerHandle);
}

// ---------------------------------------------------------------- the scripted module

struct ModuleRun {
  void (*start)(DialogContext*);
  DialogContext* ctx;
};

void* ModuleThread(void* p) {
  auto* run = static_cast<ModuleRun*>(p);
  run->start(run->ctx);
  return nullptr;
}

std::string Sqlite(const std::string& db, const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + db + "' \"" + sql + "\"", &out);
  return out;
}

TEST_F(Runtime, ScriptedDialogGreetsReadsKeysRecordsAndWritesARow) {
  const std::string db = zt::Root() + "/ablauf.db";
  Sqlite(db, "CREATE TABLE testablauf (anrufer TEXT, tasten TEXT, datei TEXT, bytes INTEGER)");
  zt::WriteOdbcConfig({zt::SqliteDataSource("ablauf", db)});
  ASSERT_EQ(OdbcInit(), 1);
  const std::string greeting = Pattern(16000, 7), thanks = Pattern(1600, 8);
  zt::WriteFile(Static() + "begruessung.pcm", greeting);
  zt::WriteFile(Static() + "danke.pcm", thanks);
  std::string tone;
  for (int i = 0; i < 8000; i++) {
    int16_t v = (i / 8) % 2 ? 7000 : -7000;
    tone.append(reinterpret_cast<const char*>(&v), 2);
  }
  zt::WriteFile(zt::Root() + "/spricht.raw", tone);
  zt::WriteFile(zt::Root() + "/still.raw", std::string(48000, '\0'));

  void* lib = dlopen((zt::BinDir() + "/testablauf.zbd").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  ModuleRun run{reinterpret_cast<void (*)(DialogContext*)>(dlsym(lib, "Start")), ctx_.get()};
  ASSERT_NE(run.start, nullptr);
  DialogContext* ctx = ctx_.get();
  // What the line reports goes into SQL with the characters of a number only.
  snprintf(ctx->caller, sizeof ctx->caller, "0301234'; DROP TABLE testablauf; --");
  ctx->startedTime = 1700000000;
  ctx->threadId = 42;
  ctx->odbcConnection = OdbcConnect("ablauf", nullptr, nullptr);
  ASSERT_GE(ctx->odbcConnection, 0);
  const int ch = Call();

  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, ModuleThread, &run), 0);
  // A key while the greeting plays stops it; then two more and "#".
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Command("dtmf " + std::to_string(ch) + " 4");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Command("dtmf " + std::to_string(ch) + " 2#");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Command("audio " + std::to_string(ch) + " " + zt::Root() + "/spricht.raw");
  driver_->WaitEvent("audio-done", 10000);
  Command("audio " + std::to_string(ch) + " " + zt::Root() + "/still.raw");
  ASSERT_EQ(pthread_join(t, nullptr), 0);

  const std::string recording = Record() + "aufnahme-1700000000-42.raw";
  std::string got = zt::ReadFile(recording);
  EXPECT_GE(got.size(), tone.size() + 2 * 16000);  // the speech and 2 s of silence
  EXPECT_TRUE(got.substr(0, tone.size()) == tone);
  EXPECT_EQ(Sqlite(db, "SELECT anrufer, tasten, datei, bytes FROM testablauf"),
            "0301234DAB|42|" + recording + "|" + std::to_string(got.size()) + "\n");
  // The greeting was cut short by the first key; the thanks were played whole.
  std::string played = Played();
  EXPECT_LT(played.size(), greeting.size() + thanks.size());
  EXPECT_TRUE(played.size() >= thanks.size() &&
              played.substr(played.size() - thanks.size()) == thanks);
  // The row reads back through the context's database slots, with columns
  // named by text, by "#n" and by number (counted from 0).
  int st = ctx->services.DialogDbQuery(ctx, "SELECT anrufer, tasten, bytes FROM testablauf");
  ASSERT_GE(st, 0);
  ASSERT_EQ(ctx->services.OdbcFetch(st), 1);
  EXPECT_STREQ(ctx->services.OdbcGetString(st, "anrufer"), "0301234DAB");
  EXPECT_STREQ(ctx->services.OdbcGetText(st, "#1"), "42");
  EXPECT_EQ(ctx->services.OdbcGetInt(st, reinterpret_cast<const char*>(intptr_t{1})), 42);
  EXPECT_EQ(ctx->services.OdbcGetUInt(st, "bytes"), got.size());
  EXPECT_EQ(ctx->services.OdbcGetDouble(st, "#2"), static_cast<double>(got.size()));
  EXPECT_EQ(ctx->services.OdbcSetColumn(st, "anrufer", "x"), 1);
  EXPECT_STREQ(ctx->services.OdbcGetString(st, "#0"), "x");
  EXPECT_EQ(ctx->services.OdbcFetch(st), 0);
  EXPECT_EQ(ctx->services.OdbcCloseQuery(st), 1);
  OdbcRelease(ctx->odbcConnection);
}

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd);
// Linked in place of fsync (runtime.cmake passes --wrap=fsync): records the
// file and what of it is on disk, then syncs.
extern "C" int __wrap_fsync(int fd) {
  struct stat st{};
  if (fstat(fd, &st) == 0) {
    std::lock_guard<std::mutex> g(g_syncLock);
    g_syncs.push_back({st.st_ino, st.st_size});
  }
  return __real_fsync(fd);
}
