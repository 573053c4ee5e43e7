// dialogmgr.cpp - dialog handling, dialog threads, release and scheduler
// (see dialogmgr.h).
#include "server/dialogmgr.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/binlog.h"
#include "common/csection.h"
#include "common/files.h"
#include "common/log.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/thread.h"
#include "common/time.h"
#include "fax/faxpipeline.h"
#include "net/ssdp/ssdp.h"
#include "net/dmtp/dmtp.h"
#include "net/dmtp_request.h"
#include "net/smtpd/smtpd.h"
#include "platform/power/power.h"
#include "server/admission.h"
#include "server/calls.h"
#include "server/dialoglist.h"
#include "db/odbc.h"
#include "server/plugins.h"
#include "server/rules.h"
#include "server/runtime.h"

namespace {

std::atomic<int> g_running{0};
std::atomic<int> g_accepting{0};
DialogServiceState g_services{0, 0, 0, 0, 0, -1};
SysThreadHandle g_scheduler = nullptr;
// The scheduler sleeps a second between passes; a stop wakes it at once.
std::mutex g_schedulerMutex;
std::condition_variable g_schedulerWake;
bool g_schedulerStop = false;  // guarded by g_schedulerMutex
// What the scheduler takes as now (DialogSetClock); null: TimeNow.
std::atomic<int32_t (*)(void)> g_clock{nullptr};

int32_t Now() {
  auto fn = g_clock.load();
  return fn ? fn() : TimeNow();
}

void SetSchedulerStop(bool stop) {
  {
    std::lock_guard<std::mutex> g(g_schedulerMutex);
    g_schedulerStop = stop;
  }
  if (stop) g_schedulerWake.notify_all();
}
// Per slot: its thread was terminated (the slot stays taken until the
// process ends).
std::atomic<int> g_dead[DIALOG_SLOTS];
// The state of a slot while it is being released: still taken for every
// search, and a second release of it returns at once.
constexpr int32_t kReleasing = -1;
// Set when a dialog thread crashed: its dialog was released and the other
// calls go on, but whatever the thread held (a plain lock, a half-made
// change) stays as it was, so the server restarts once no dialog runs.
std::atomic<int> g_restartWhenIdle{0};
std::atomic<DialogReleaseHook> g_releaseHook{nullptr};

// Fax buffers of released dialogs whose line calls have not reported their
// end yet, with those calls' handles (-1 once ended).
struct PendingFax {
  int buffer;
  int32_t handles[DIALOG_CONNECTIONS];
};
std::mutex g_pendingFaxMutex;
std::vector<PendingFax> g_pendingFax;  // guarded by g_pendingFaxMutex

void ForgetPendingFax() {
  std::lock_guard<std::mutex> g(g_pendingFaxMutex);
  g_pendingFax.clear();
}

void SetOptionBit(bool on) {
  if (ProcInfoEntry* e = ProcInfoGetCurrent()) {
    std::atomic_ref<uint32_t> o(e->options);
    if (on)
      o.fetch_or(1u);
    else
      o.fetch_and(~1u);
  }
}

bool HasThread(const DialogContext* c) {
  return std::atomic_ref<void*>(const_cast<DialogContext*>(c)->threadHandle).load() != nullptr;
}

// Hangs up what a dead slot's calls still hold; the adapter refuses free
// handles, so only real ones are passed.
void HangupCalls(DialogContext* c) {
  const AudioAdapter* a = AudioAdapterGet();
  if (!a) return;
  for (auto& e : c->connections) {
    int32_t h = DialogLoad(e.callHandle);
    if (h != -1) a->AudioHangup(h);
  }
}

// Ends a dialog thread that does not end by itself. What the thread held
// (module, locks, memory, ODBC statements) stays as it was: the slot is kept
// as a dead slot and the process restarts.
void KillDialogThread(int slot, DialogContext* c) {
  SysRestartFlag().store(1);
  g_dead[slot].store(1);
  auto* t = static_cast<SysThreadHandle>(std::atomic_ref<void*>(c->threadHandle).load());
  if (t) SysTerminateThread(t);
  HangupCalls(c);
}

unsigned DialogThreadProc(void* arg) {
  auto* c = static_cast<DialogContext*>(arg);
  // The creator stores handle and id under the list lock; wait for it.
  DIALOG_LIST_LOCK();
  DIALOG_LIST_UNLOCK();
  DialogModuleRun(c);
  DialogRelease(c);
  return 0;
}

unsigned SchedulerProc(void*) {
  std::unique_lock<std::mutex> g(g_schedulerMutex);
  while (!g_schedulerStop && g_running.load()) {
    g.unlock();
    DialogSchedulerPass();
    g.lock();
    g_schedulerWake.wait_for(g, std::chrono::seconds(1), [] { return g_schedulerStop; });
  }
  return 0;
}

bool ModuleRunsNotIncoming(const char* modulePath) {
  for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
    DialogContext* c = DialogSlot(i);
    if (c && DialogLoad(c->state) != DIALOG_FREE && !c->incoming &&
        strcasecmp(c->modulePath, modulePath) == 0)
      return true;
  }
  return false;
}

void StartTimedRules() {
  const int32_t t = Now();
  const int m = TimeSecondsOfDay(t) / 60;
  const int32_t M = t / 60;
  const int weekday = TimeWeekday(t);
  const int count = RuleCount();
  for (int i = 0; i < count && g_running.load(); i++) {
    DialogRule rule;
    if (!RuleCopy(i, &rule)) break;
    if (rule.repeat == 0 ||
        (rule.flags & (DMF_MODULE_MISSING | DMF_TIMED | DMF_RULE_ACTIVE)) != (DMF_TIMED | DMF_RULE_ACTIVE))
      continue;
    if (!(rule.weekDayMask & (1u << weekday))) continue;
    if (!(rule.startTime <= m && m < rule.endTime) || M < rule.nextStart) continue;
    const char* modulePath = DialogModulePath(&rule);
    if (!modulePath) continue;
    DialogRule* live = RuleGet(i);
    if (((rule.flags & DMF_INTERNAL) || rule.fOnce) && ModuleRunsNotIncoming(modulePath)) continue;
    if ((rule.flags & DMF_NEEDS_AUDIO) && !g_services.audio) continue;
    if ((rule.flags & DMF_NEEDS_TTS) && !g_services.tts) continue;
    if ((rule.flags & DMF_NEEDS_RECOGNIZER) && !g_services.recognizer) continue;
    if ((rule.flags & DMF_TAKES_FAX) && !g_services.fax) continue;
    int ownOdbc = -1;
    if (rule.flags & DMF_USES_ODBC) {
      if (rule.dsn[0]) {
        ownOdbc = OdbcConnect(rule.dsn, rule.dsnuser, rule.dsnpass);
        if (ownOdbc < 0) {
          LogWrite("dialog error: %s: can't open DSN %s, set to inactive", rule.name, rule.dsn);
          if (live) std::atomic_ref<uint32_t>(live->flags).fetch_and(~static_cast<uint32_t>(DMF_RULE_ACTIVE));
          continue;
        }
      } else if (!g_services.odbc) {
        LogWrite("dialog error: %s: ODBC not available, set to inactive", rule.name);
        if (live) std::atomic_ref<uint32_t>(live->flags).fetch_and(~static_cast<uint32_t>(DMF_RULE_ACTIVE));
        continue;
      }
    }
    int recognizer = -1;
    if (rule.flags & DMF_NEEDS_RECOGNIZER) {
      const RecAdapter* r = RecAdapterGet();
      recognizer = r ? r->RecGetHandle() : -1;
      if (recognizer == -1) {
        if (ownOdbc != -1) OdbcRelease(ownOdbc);
        continue;
      }
    }
    // A timed rule that takes faxes gets its buffer as a call's would.
    int faxBuffer = -1;
    if (rule.flags & DMF_TAKES_FAX) {
      faxBuffer = FaxAllocBuffer();
      if (faxBuffer == -1) {
        if (recognizer != -1) RecAdapterGet()->RecCloseHandle(recognizer);
        if (ownOdbc != -1) OdbcRelease(ownOdbc);
        continue;
      }
    }
    DIALOG_LIST_LOCK();
    int slot = -1;
    for (int s = 0; s < static_cast<int>(DIALOG_SLOTS) && slot < 0; s++)
      if (DialogLoad(DialogSlot(s)->state) == DIALOG_FREE && !g_dead[s].load()) slot = s;
    if (slot < 0) {
      DIALOG_LIST_UNLOCK();
      if (recognizer != -1) RecAdapterGet()->RecCloseHandle(recognizer);
      if (ownOdbc != -1) OdbcRelease(ownOdbc);
      FaxFreeBuffer(faxBuffer);
      break;
    }
    DialogContext* c = DialogSlot(slot);
    DialogFillSlot(c, rule, modulePath, recognizer, faxBuffer, ownOdbc);
    StrLCpy(c->ruleSource, rule.source, sizeof c->ruleSource);
    if (live) std::atomic_ref<uint32_t>(live->flags).fetch_and(~static_cast<uint32_t>(DMF_FIRST_START));
    int answer = DialogModuleAdmit(c);
    bool release = true;
    if (answer == START_ACCEPT) {
      if (DialogStartThread(slot)) {
        release = false;
        if (!(rule.flags & DMF_INTERNAL)) DialogCounterAdd(DIALOG_COUNT_TIMED_DIALOGS);
        if (live) std::atomic_ref<int32_t>(live->nextStart).store(M + rule.repeat);
        DIALOG_LIST_UNLOCK();
        RuleSaveAll();
        continue;
      }
    } else if (live) {
      std::atomic_ref<int32_t>(live->nextStart).store(M + rule.repeat);
    }
    DIALOG_LIST_UNLOCK();
    if (release) DialogRelease(c);
  }
}

void WatchSlots() {
  const int32_t now = Now();
  for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
    DialogContext* c = DialogSlot(i);
    if (!c || DialogLoad(c->state) == DIALOG_FREE || g_dead[i].load()) continue;
    int32_t started = DialogLoad(c->startedTime);
    if (started != 0 && DialogLoad(c->heartbeat) + 600 < now) {
      int32_t state = DialogLoad(c->state);
      if (state <= 1)
        LogWrite("system error: dialog %s is dead", c->ruleName);
      else
        LogWrite("system error: dialog %s is dead (0x%08x)", c->ruleName, static_cast<unsigned>(state));
      if (HasThread(c)) {
        KillDialogThread(i, c);
      } else {
        DialogRelease(c);
        SysRestartFlag().store(1);
      }
    } else if (started == 0 && DialogLoad(c->createdTime) + 300 < now && !HasThread(c)) {
      LogWrite("dialog %s unused, removed", c->ruleName);
      DialogRelease(c);
    }
  }
}

}  // namespace

int DialogThreadCount() {
  int n = 0;
  for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
    DialogContext* c = DialogSlot(i);
    if (c && DialogLoad(c->state) != DIALOG_FREE && HasThread(c) && !g_dead[i].load()) n++;
  }
  return n;
}

namespace {
int SlotsWithThread() { return DialogThreadCount(); }
}  // namespace

const DialogServiceState& DialogServicesBound() { return g_services; }

namespace {

// Whether an active rule for network requests of that module places calls.
bool ModulePlacesCalls(const char* module) {
  for (int i = 0, n = RuleCount(); i < n; i++) {
    DialogRule rule;
    if (!RuleCopy(i, &rule)) break;
    constexpr uint32_t kNeeded = DMF_RULE_ACTIVE | DMF_NETWORK_REQUESTS | DMF_PLACES_CALLS;
    if ((rule.flags & kNeeded) != kNeeded || (rule.flags & DMF_MODULE_MISSING)) continue;
    const char* path = DialogModulePath(&rule);
    if (path && strcasecmp(FileNamePart(path), module) == 0) return true;
  }
  return false;
}

// Dialogs of requests for modules that place calls which have not dialled
// yet: each of them will take a line soon.
int DialogsAboutToDial() {
  int n = 0;
  DIALOG_LIST_LOCK();
  for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
    const DialogContext* c = DialogSlot(i);
    if (!c || DialogLoad(c->state) != DIALOG_IN_USE || !(c->ruleFlags & DMF_PLACES_CALLS)) continue;
    if (c->connections[3].callType == CALL_TYPE_NETWORK) n++;
  }
  DIALOG_LIST_UNLOCK();
  return n;
}

// Slot 53 (DmtpInternalRequest). The fax queue hands its due jobs over in
// one go; each would place a call at once, and every job beyond the free
// lines came back "no channel". So a job for a module that places calls is
// refused as busy (601) while the dialogs that are about to dial already
// take every free outgoing line; the queue stops its run there and the
// rest stay due for the next. One job always goes when none is about to
// dial, so a line that frees itself is found by the next run. Adapters
// that cannot count their lines are not limited.
int QueueInternalRequest(const char* source, const char* module, DmtpRequest* r) {
  const AudioAdapter* a = AudioAdapterGet();
  const int lines = a && r && module ? a->AudioServiceRequest(-1, AUDIO_SERVICE_FREE_LINES) : -1;
  if (lines >= 0 && ModulePlacesCalls(module)) {
    const int waiting = DialogsAboutToDial();
    if (waiting > 0 && waiting >= lines) {
      LogWrite("%s: internal request for %s waits: %d free line(s), %d dialog(s) about to dial",
               source ? source : "", module, lines, waiting);
      free(const_cast<void*>(r->content));
      free(r->response.data);
      free(r);
      return DMTP_LINE_UNAVAILABLE;
    }
  }
  return DmtpInternalRequest(source, module, r);
}

}  // namespace

int DialogDeadSlots() {
  int n = 0;
  for (auto& d : g_dead) n += d.load() ? 1 : 0;
  return n;
}

void DialogManagerInit() {
  DialogListOpen();
  DialogListClear();
  g_running = 0;
  // The runtime's services end a dialog through its release; a module that
  // refuses its context on its own thread ends the same way.
  RuntimeServicesInstall(DialogRelease);
  CallServicesInstall();
  DialogServiceSet(53, reinterpret_cast<void*>(QueueInternalRequest));  // slot DmtpInternalRequest
  DialogSetEndHandler([](DialogContext* c) { RuntimeEndDialog(c); });
  AdapterScan();
  RuleLoad(1);
  RuleValidateModules();
  DialogUpdateCounters();
}

int DialogModuleRunning() { return g_running.load(); }
int DialogAccepting() { return g_accepting.load(); }

void DialogSetAccepting(int flag) {
  g_accepting = flag ? 1 : 0;
  if (!flag) SetOptionBit(false);
}

int DialogModuleStart() {
  if (g_running.load()) return 1;
  if (DialogDeadSlots()) {
    // A terminated thread may still hold what a new start would bind.
    LogWrite("dialog error: killed dialog threads remain, the server has to be restarted");
    return 0;
  }
  SetOptionBit(true);
  g_running = 1;
  DialogListClear();
  DialogUpdateCounters();
  g_services.recognizer = RecAdapterLoad() ? 1 : 0;
  g_services.tts = TtsSetup() ? 1 : 0;
  g_services.audio = AudioAdapterLoad() ? 1 : 0;
  ForgetPendingFax();  // FaxInit clears every slot
  g_services.fax = FaxInit() ? 1 : 0;
  g_services.odbc = 0;
  g_services.odbcConnection = -1;
  // The file shows the limit in force, not the 0 a missing key reads as.
  ProfileSetInt("odbc", "logintimeout", OdbcSetLoginTimeout(ProfileGetInt("odbc", "logintimeout")));
  ProfileSetInt("odbc", "querytimeout", OdbcSetQueryTimeout(ProfileGetInt("odbc", "querytimeout")));
  if (OdbcInit()) {
    char dsn[128] = "", user[128] = "", pass[128] = "";
    ProfileGetString("odbc", "dsn", dsn, sizeof dsn);
    ProfileGetString("odbc", "user", user, sizeof user);
    ProfileGetPassword("odbc", "pass", pass, sizeof pass);
    if (dsn[0]) {
      int c = OdbcConnect(dsn, user, pass);
      if (c < 0) {
        LogWrite("ODBC error: can't open DSN %s", dsn);
      } else {
        LogWrite("ODBC: connected to DSN %s", dsn);
        g_services.odbc = 1;
        g_services.odbcConnection = c;
      }
    }
    memset(pass, 0, sizeof pass);
  }
  bool ok = false;
  if (const AudioAdapter* a = g_services.audio ? AudioAdapterGet() : nullptr) {
    int r = 0;
    if (a->AudioSetCallback(DialogCallEvent) != 0) {
      LogWrite("dialog error: audio module: can't set callback");
    } else if ((r = a->AudioOpen()) != 0) {
      LogWrite("dialog error: audio module: %s", AudioErrorText(r));
    } else if (!DmtpSetInfoCallback(DialogCallEvent)) {
      LogWrite("dialog error: can't set DMTP callback");
    } else if (!DmtpStart()) {
      LogWrite("dialog error: can't start DMTP module");
    } else if (!SmtpdSetInfoCallback(DialogCallEvent)) {
      LogWrite("dialog error: can't set SMTP server callback");
    } else if (!SmtpdStart()) {
      LogWrite("dialog error: can't start SMTP server");
    } else {
      for (int i = 0; i < RuleCount(); i++)
        if (DialogRule* rule = RuleGet(i))
          std::atomic_ref<uint32_t>(rule->flags).fetch_or(DMF_FIRST_START);
      SetSchedulerStop(false);
      g_scheduler = SysCreateThread(SchedulerProc, nullptr, nullptr);
      if (!g_scheduler) {
        LogWrite("dialog error: can't start outgoing dialog thread");
      } else {
        ok = true;
      }
    }
  }
  if (!ok) {
    DialogModuleStop();
    return 0;
  }
  LogWrite("dialog module started");
  BinLogWriteState(BINLOG_DIALOGS_STARTED);
  g_accepting = 1;
  PowerInhibitSleep(true);
  SsdpSetState(1);
  return 1;
}

void DialogModuleStop() {
  if (!g_running.load()) return;
  PowerInhibitSleep(false);
  g_accepting = 0;
  if (SysRestartFlag().load()) {
    LogWrite("dialog module stop requested (restart)");
  } else {
    LogWrite("dialog module stop requested");
    SetOptionBit(false);
  }
  DialogUpdateCounters();
  // Every dialog with a thread is asked to end, internal ones (fax sends of
  // the queue) as well: none may run on into the unbinding below.
  int n = SlotsWithThread();
  if (n > 0) {
    LogWrite("stopping dialog module, %d dialog%s still active", n, n == 1 ? "" : "s");
    for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) DialogAbort(DialogSlot(i));
    LogWrite("send abort command and wait for 30 seconds ...");
    for (int k = 0; k < 300 && SlotsWithThread() > 0; k++) usleep(100 * 1000);
    if (SlotsWithThread() > 0) {
      LogWrite("stopping dialog module, kill dialog threads ...");
      for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
        DialogContext* c = DialogSlot(i);
        if (DialogLoad(c->state) != DIALOG_FREE && HasThread(c) && !g_dead[i].load()) KillDialogThread(i, c);
      }
      DialogUpdateCounters();
      LogWrite("note: after killing threads, server has to be restarted");
    }
  }
  SetSchedulerStop(true);
  if (g_scheduler) {
    SysWaitThread(g_scheduler, 30000);
    SysCloseThread(g_scheduler);
    g_scheduler = nullptr;
  }
  if (DialogDeadSlots()) {
    // A terminated dialog thread may be stopped inside the adapter, the
    // recognizer or the ODBC driver: they stay bound until the restart.
    LogWrite("dialog module: adapters and ODBC stay bound until the restart");
  } else {
    for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
      DialogContext* c = DialogSlot(i);
      if (c && DialogLoad(c->state) != DIALOG_FREE) DialogRelease(c);
    }
    AudioAdapterUnload();
    RecAdapterUnload();
    TtsShutdown();
    if (g_services.odbcConnection != -1) OdbcRelease(g_services.odbcConnection);
    g_services = DialogServiceState{0, 0, 0, 0, 0, -1};
  }
  DmtpStop();
  SmtpdStop();
  LogWrite("dialog module stopped");
  BinLogWriteState(BINLOG_DIALOGS_STOPPED);
  g_running = 0;
  SetOptionBit(false);
  SsdpSetState(0);
}

int DialogStartThread(int slot) {
  DialogContext* c = DialogSlot(slot);
  if (!c) return 0;
  DIALOG_LIST_LOCK();
  if (!c->modulePath[0] || !FileExists(c->modulePath)) {
    DIALOG_LIST_UNLOCK();
    return 0;
  }
  int32_t now = TimeNow();
  DialogStore(c->startedTime, now);
  DialogStore(c->heartbeat, now);
  unsigned tid = 0;
  SysThreadHandle t = SysCreateThread(DialogThreadProc, c, &tid);
  if (!t) {
    LogWrite("error: cant't create dialog thread");
    DialogStore(c->startedTime, 0);
    DialogStore(c->heartbeat, 0);
    DIALOG_LIST_UNLOCK();
    return 0;
  }
  c->threadId = tid;
  std::atomic_ref<void*>(c->threadHandle).store(t);
  if (!(c->ruleFlags & DMF_INTERNAL)) LogWrite("dialog %s started", c->ruleName);
  DIALOG_LIST_UNLOCK();
  return 1;
}

namespace {
void RestartIfIdle() {
  if (g_restartWhenIdle.load() && DialogThreadCount() == 0) SysRestartFlag().store(1);
}
}  // namespace

void DialogRelease(DialogContext* c) {
  int slot = DialogSlotOf(c);
  if (!c || (slot >= 0 && g_dead[slot].load())) return;
  int32_t state = DialogLoad(c->state);
  do {
    if (state == DIALOG_FREE || state == kReleasing) return;
  } while (!DialogAtomic(c->state).compare_exchange_weak(state, kReleasing));
  if (DialogReleaseHook hook = g_releaseHook.load()) hook(c);
  if (c->recognizerHandle != -1) {
    if (const RecAdapter* r = RecAdapterGet()) {
      r->RecAbort(c->recognizerHandle);
      r->RecCloseHandle(c->recognizerHandle);
    }
  }
  if (c->odbcConnection != -1 && c->odbcConnection != g_services.odbcConnection)
    OdbcRelease(c->odbcConnection);
  DialogCloseFile(c);
  HangupCalls(c);
  // The hang-up does not wait for the call's end: until the adapter reports
  // it, the call's fax data may still come, so the buffer goes then.
  FaxFreeAfterCalls(DialogAtomic(c->faxBuffer).exchange(-1), c);
  if (void* lib = std::atomic_ref<void*>(c->moduleHandle).exchange(nullptr)) dlclose(lib);
  if (!(c->ruleFlags & DMF_INTERNAL) && DialogLoad(c->startedTime) != 0)
    LogWrite("dialog %s finished", c->ruleName);
  if (auto* t = static_cast<SysThreadHandle>(std::atomic_ref<void*>(c->threadHandle).exchange(nullptr)))
    SysCloseThread(t);
  // A job record the dialog owns (an internal request, or one its
  // connection has left to it) goes with the dialog.
  if (DmtpRequest* job = std::atomic_ref<DmtpRequest*>(c->job).exchange(nullptr))
    if (!SmtpdJobReleased(job)) DmtpJobReleased(job);
  DialogStore(c->state, DIALOG_FREE);
  RestartIfIdle();
}

void DialogSetReleaseHook(DialogReleaseHook hook) { g_releaseHook.store(hook); }


void FaxFreeAfterCalls(int buffer, const DialogContext* c) {
  if (buffer == -1) return;
  PendingFax p{buffer, {}};
  bool live = false;
  std::lock_guard<std::mutex> g(g_pendingFaxMutex);
  // Read under the lock: an end reported meanwhile clears its handle first
  // and then waits here, so it finds this entry.
  for (int e = 0; e < static_cast<int>(DIALOG_CONNECTIONS); e++) {
    int32_t h = DialogLoad(const_cast<DialogContext*>(c)->connections[e].callHandle);
    p.handles[e] = CallHandleClass(h) == 1 ? h : -1;
    live |= p.handles[e] != -1;
  }
  if (live)
    g_pendingFax.push_back(p);
  else
    FaxFreeBuffer(buffer);
}

void DialogCallEnded(int32_t handle) {
  if (handle == -1) return;
  std::lock_guard<std::mutex> g(g_pendingFaxMutex);
  for (size_t i = 0; i < g_pendingFax.size();) {
    PendingFax& p = g_pendingFax[i];
    bool live = false;
    for (int32_t& h : p.handles) {
      if (h == handle) h = -1;
      live |= h != -1;
    }
    if (live) {
      i++;
      continue;
    }
    FaxFreeBuffer(p.buffer);
    g_pendingFax.erase(g_pendingFax.begin() + static_cast<long>(i));
  }
}

int DialogReleaseCrashedThread(uint32_t threadId) {
  for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
    DialogContext* c = DialogSlot(i);
    if (!c || DialogLoad(c->state) == DIALOG_FREE || c->threadId != threadId) continue;
    LogWrite("system error: abnormal termination %s", c->ruleName);
    g_restartWhenIdle.store(1);
    DialogRelease(c);
    return 1;
  }
  return 0;
}

void DialogSetClock(int32_t (*now)(void)) { g_clock = now; }

void DialogSchedulerPass() {
  DialogUpdateCounters();
  if (g_accepting.load() && DialogUsedCount() < static_cast<int>(DIALOG_SLOTS)) StartTimedRules();
  WatchSlots();
  DialogUpdateCounters();
}
