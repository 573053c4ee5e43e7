// procinfo.cpp - the process-info table (see procinfo.h).
#include "common/procinfo.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/log.h"
#include "common/process.h"
#include "common/profile.h"
#include "common/strings.h"
#include "platform/ipc/ipc.h"

namespace {

// Keeps a table of running programs in a named shared section and passes commands between them
// through one word per entry. ProcInfoOpen must come first: it publishes the mapping's address,
// and lookups, claims and the mutex calls fail until that is set. Entries are claimed and freed
// under the named mutex, and the event is set afterwards to wake waiters. For a command the
// requester stores a code, the serving side marks it taken and adds an answer bit, and the
// requester reads the answer and clears the word. The request calls work on the entry given to
// ProcInfoSetCurrent.
constexpr int kMutexWaitMs = 2000;
constexpr int kTakenPolls = 30;       // 30 x 100 ms
constexpr unsigned kDoneWaitMs = 10000;

// The pointers and hooks are atomic because they are read without the lock. A non-null base means
// that section, mutex and event are all open.
struct State {
  std::mutex lock;  // guards opening and closing within this process
  IpcSection table;
  IpcMutex mutex;
  IpcEvent event;
  std::atomic<ProcInfoTable*> base{nullptr};
  // Points into the mapping, so it must not outlive it; ProcInfoClose clears it.
  std::atomic<ProcInfoEntry*> current{nullptr};
  std::atomic<ProcInfoMessageHook> hook{nullptr};
  std::atomic<ProcInfoWithdrawHook> withdrawHook{nullptr};
};

State& S() {
  static State* s = new State;  // lives to the end: other threads may still ask
  return *s;
}

// Counted per thread, so a thread that holds nothing cannot release another thread's hold through
// ProcInfoLeave.
thread_local int t_held = 0;  // depth of this thread's hold of the table mutex

// The table's layout is fixed, so its fields stay plain integers and get atomic access here. This
// works between processes because the operation acts on the shared address itself.
std::atomic_ref<uint32_t> Word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// Kernel start time of a process in clock ticks since boot, 0 when unknown.
uint64_t KernelStartTime(uint32_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')');  // the command name may hold blanks and ')'
  if (!p) return 0;
  p++;
  // p stands on the blank before field 3 (the state), and each pass moves it to the blank before
  // the next field. After 19 passes it is before field 22, the start time.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return 0;
  }
  return strtoull(p + 1, nullptr, 10);
}

// Split in two because a 64-bit member would need 8-byte alignment and pad the entry from 684 to
// 688 bytes.
void SetKernelStart(ProcInfoEntry* e, uint64_t t) {
  e->kernelStartLo = static_cast<uint32_t>(t);
  e->kernelStartHi = static_cast<uint32_t>(t >> 32);
}

uint64_t GetKernelStart(const ProcInfoEntry* e) {
  return (static_cast<uint64_t>(e->kernelStartHi) << 32) | e->kernelStartLo;
}

const char* ProgramFileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A name with a slash is compared with the end of the path, so "bin/zuva" matches "/opt/bin/zuva".
// Without a slash the whole file name must be equal. The length test keeps the pointer from going
// before the start of a shorter path.
bool NameMatches(const char* modulePath, const char* name) {
  if (strchr(name, '/')) {
    size_t lp = strlen(modulePath), ln = strlen(name);
    return lp >= ln && strcasecmp(modulePath + lp - ln, name) == 0;
  }
  return strcasecmp(ProgramFileName(modulePath), name) == 0;
}

void Message(const char* text) {
  ProcInfoMessageHook hook = S().hook.load();
  if (hook) hook(text, "Fehler");
  else LogWrite("error: %s", text);
}

// Raises another instance's main window through X11, when a display exists.
// libX11 is bound at run time: programs without a GUI do not need it.
void RaiseWindow(uint32_t window) {
  const char* display = getenv("DISPLAY");
  if (!window || !display || !*display) return;
  // Loaded on first use and kept for the life of the process; a failed load is remembered as well
  // and not tried again.
  static void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11) return;
  using OpenFn = void* (*)(const char*);
  using WinFn = int (*)(void*, unsigned long);
  using FocusFn = int (*)(void*, unsigned long, int, unsigned long);
  using DpyFn = int (*)(void*);
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto mapRaised = reinterpret_cast<WinFn>(dlsym(x11, "XMapRaised"));
  auto focus = reinterpret_cast<FocusFn>(dlsym(x11, "XSetInputFocus"));
  auto flush = reinterpret_cast<DpyFn>(dlsym(x11, "XFlush"));
  auto closeDpy = reinterpret_cast<DpyFn>(dlsym(x11, "XCloseDisplay"));
  if (!open || !mapRaised || !focus || !flush || !closeDpy) return;
  void* dpy = open(display);
  if (!dpy) return;
  mapRaised(dpy, window);
  focus(dpy, window, 1 /* RevertToPointerRoot */, 0 /* CurrentTime */);
  flush(dpy);
  closeDpy(dpy);
}

// The caller must hold the table mutex, or two processes could claim the same free entry. Gives
// null when every entry is in use.
ProcInfoEntry* ClaimLocked(ProcInfoTable* t, const char* modulePath, uint32_t pid,
                           uint64_t kernelStart, uint32_t command) {
  for (auto& e : t->entries) {
    if (Word(e.processId).load() != 0) continue;
    uint32_t now = Now();
    // Freeing resets only the process id, so whatever the previous owner left is wiped here.
    memset(&e, 0, sizeof e);
    e.startTime = now;
    e.heartbeat = now;
    StrLCpy(e.modulePath, modulePath, sizeof e.modulePath);
    SetKernelStart(&e, kernelStart);
    Word(e.command).store(command);
    // Stored last: a reader without the mutex that sees the new pid also sees the path, start time
    // and command written before it.
    Word(e.processId).store(pid);
    return &e;
  }
  return nullptr;
}

}  // namespace

int ProcInfoOpen() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.base.load()) return 1;
  if (!IpcSectionOpen(&s.table, "Global\\zuva_shared", sizeof(ProcInfoTable))) return 0;
  if (!IpcMutexOpen(&s.mutex, "Global\\zuva_shared_mutex")) {
    // The closing calls may change errno, so the cause of the failure is saved and put back for
    // the caller.
    int e = errno;
    IpcSectionClose(&s.table);
    errno = e;
    return 0;
  }
  if (!IpcEventOpen(&s.event, "Global\\zuva_shared_event")) {
    int e = errno;
    IpcMutexClose(&s.mutex);
    IpcSectionClose(&s.table);
    errno = e;
    return 0;
  }
  // Published only after all three objects are open, since other threads take a non-null base as
  // leave to use them.
  s.base.store(static_cast<ProcInfoTable*>(s.table.view));
  return 1;
}

void ProcInfoClose() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.base.load()) return;
  // Cleared before anything is unmapped, so that calls starting from here on find the table
  // closed.
  s.base.store(nullptr);
  s.current.store(nullptr);
  // The profile module writes into the entry through this address, so it must let go before the
  // section is closed.
  ProfileSetEntryPathField(nullptr, 0);
  IpcSectionClose(&s.table);
  IpcMutexClose(&s.mutex);
  IpcEventSet(&s.event);
  IpcEventClose(&s.event);
  // Resets the calling thread's depth only; a later ProcInfoLeave in it then leaves the closed
  // mutex alone.
  t_held = 0;
}

ProcInfoTable* ProcInfoBase() { return S().base.load(); }

int ProcInfoEnter() {
  State& s = S();
  if (!s.base.load()) return 0;
  if (IpcMutexLock(&s.mutex, kMutexWaitMs)) {
    t_held++;
    return 1;
  }
  if (errno == ETIMEDOUT) LogWrite("error: ProcInfoEnter(): WAIT_TIMEOUT: %u", ETIMEDOUT);
  else LogWrite("error: ProcInfoEnter(): WAIT_FAILED: %u", static_cast<unsigned>(errno));
  return 0;
}

void ProcInfoLeave() {
  // Depth 0 means that this thread's ProcInfoEnter failed or was never called, so there is nothing
  // to unlock.
  if (t_held <= 0) return;
  t_held--;
  IpcMutexUnlock(&S().mutex);
}

void ProcInfoSignal() {
  if (S().base.load()) IpcEventSet(&S().event);
}

int ProcInfoWaitChange(unsigned ms) {
  if (!S().base.load()) return 0;
  return IpcEventWait(&S().event, static_cast<int>(ms));
}

ProcInfoEntry* ProcInfoGetEntry(const char* name) {
  ProcInfoTable* t = ProcInfoBase();
  if (!t) return nullptr;
  if (name && *name) {
    // The search only reads, so it goes on even when the mutex was not taken; held makes sure that
    // only a real hold is released. The entry can be freed or claimed anew once the mutex is
    // released.
    int held = ProcInfoEnter();
    ProcInfoEntry* found = nullptr;
    for (auto& e : t->entries) {
      if (Word(e.processId).load() != 0 && NameMatches(e.modulePath, name)) {
        found = &e;
        break;
      }
    }
    if (held) ProcInfoLeave();
    return found;
  }
  uint32_t pid = static_cast<uint32_t>(getpid());
  uint64_t kstart = KernelStartTime(pid);
  char self[ZUVA_MAX_PATH];
  if (!SysSelfPath(self, sizeof self)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (!ProcInfoEnter()) return nullptr;  // never claim without the mutex
  ProcInfoEntry* found = nullptr;
  for (auto& e : t->entries) {
    if (Word(e.processId).load() != pid) continue;
    // The same pid with another start time belongs to an ended process. The entry is freed and the
    // search goes on; ClaimLocked may then use it again.
    if (GetKernelStart(&e) != kstart) {
      // A process that ended left this entry; its pid is ours now.
      Word(e.processId).store(0);
      continue;
    }
    found = &e;
    uint32_t now = Now();
    // Counts repeated calls only: a freshly claimed entry starts with visitCount and lastVisit at
    // 0.
    Word(e.visitCount).fetch_add(1);
    Word(e.lastVisit).store(now);
    Word(e.heartbeat).store(now);
    break;
  }
  if (!found) found = ClaimLocked(t, self, pid, kstart, 0);
  ProcInfoLeave();
  // Signalled after the release, so a woken waiter does not run straight into the held mutex.
  ProcInfoSignal();
  if (found) {
    // The profile module writes the profile path into our own entry from
    // now on (at this mapping's address), and once at once.
    ProfileSetEntryPathField(found->profilePath, sizeof found->profilePath);
    ProfileLocate(nullptr);
  }
  return found;
}

// Does not look for an existing entry, so two calls with the same path take two entries.
ProcInfoEntry* ProcInfoAddEntry(const char* modulePath) {
  ProcInfoTable* t = ProcInfoBase();
  if (!t || !modulePath) return nullptr;
  if (strlen(modulePath) >= sizeof(ProcInfoEntry::modulePath)) {
    // A cut path would make the watchdog start another program.
    LogWrite("error: ProcInfoAddEntry(): path too long: %s", modulePath);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (!ProcInfoEnter()) return nullptr;
  // No process exists yet, so the start time is 0. The command word holds only a status bit and no
  // code, so ProcInfoTakeCommand finds nothing to run in it.
  ProcInfoEntry* e = ClaimLocked(t, modulePath, PROCINFO_PLACEHOLDER, 0, PROCINFO_NOT_STARTED);
  ProcInfoLeave();
  ProcInfoSignal();
  return e;
}

int ProcInfoFreeEntry(ProcInfoEntry* entry) {
  if (!entry || !ProcInfoBase()) return 0;
  if (!ProcInfoEnter()) return 0;
  // When the entry is our own, the profile module must stop writing into it before another process
  // can claim it.
  if (Word(entry->processId).load() == static_cast<uint32_t>(getpid()))
    ProfileSetEntryPathField(nullptr, 0);
  Word(entry->processId).store(0);
  ProcInfoLeave();
  ProcInfoSignal();
  return 1;
}

int ProcInfoEntryAlive(const ProcInfoEntry* entry) {
  if (!entry) return 0;
  uint32_t pid = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(entry->processId)).load();
  if (pid == 0 || pid == PROCINFO_PLACEHOLDER) return 0;
  uint64_t now = KernelStartTime(pid);
  if (now == 0) return 0;
  uint64_t recorded = GetKernelStart(entry);
  // With no recorded start time there is nothing to compare, and an existing process with this pid
  // is enough.
  return recorded == 0 || recorded == now;
}

uint64_t ProcInfoProcessStartTime(uint32_t pid) { return KernelStartTime(pid); }

int ProcInfoWatchdogAlive() {
  ProcInfoTable* t = ProcInfoBase();
  if (!t) return 0;
  uint32_t w = Word(t->watchdogTime).load();
  if (w == 0) return 0;
  if (w == 1) return 1;
  // Signed 64-bit arithmetic keeps a time slightly in the future from wrapping: a stamp 10 s ahead
  // gives -10 and counts as alive. An age of 300 is still alive, 301 is not.
  int64_t age = static_cast<int64_t>(Now()) - static_cast<int64_t>(w);
  return age <= PROCINFO_WATCHDOG_TIMEOUT ? 1 : 0;
}

int ProcInfoCountInstances() {
  ProcInfoTable* t = ProcInfoBase();
  char self[ZUVA_MAX_PATH];
  if (!t || !SysSelfPath(self, sizeof self)) return 0;
  uint32_t me = static_cast<uint32_t>(getpid());
  // Each entry adds at most one window, so the array cannot overflow.
  uint32_t windows[PROCINFO_ENTRIES];
  int nwin = 0, count = 0;
  int held = ProcInfoEnter();
  for (auto& e : t->entries) {
    uint32_t pid = Word(e.processId).load();
    if (pid == 0 || strcasecmp(e.modulePath, self) != 0) continue;
    // An entry left by an ended process whose pid now belongs to another
    // program is no instance.
    if (pid != PROCINFO_PLACEHOLDER && !ProcInfoEntryAlive(&e)) continue;
    // Includes this process's own entry and placeholders for the same path.
    count++;
    if (pid != me && e.window) windows[nwin++] = e.window;
  }
  if (held) ProcInfoLeave();
  // Done after the mutex is released, so a slow X server does not hold up other programs waiting
  // for the table.
  for (int i = 0; i < nwin; ++i) RaiseWindow(windows[i]);
  return count;
}

ProcInfoEntry* ProcInfoGetCurrent() { return S().current.load(); }
void ProcInfoSetCurrent(ProcInfoEntry* entry) { S().current.store(entry); }

int ProcInfoServerRunning() {
  ProcInfoEntry* e = ProcInfoGetCurrent();
  return e && Word(e->processId).load() != 0 ? 1 : 0;
}

int ProcInfoDialogsActive() {
  ProcInfoEntry* e = ProcInfoGetCurrent();
  return e && (Word(e->options).load() & 1) ? 1 : 0;
}

int ProcInfoGetCounter(int index) {
  ProcInfoEntry* e = ProcInfoGetCurrent();
  // Matches the seven counters, 0 to 6. A bad index gives 0, which a caller cannot tell from a
  // counter that is 0.
  if (!e || index < 0 || index > 6) return 0;
  return std::atomic_ref<int32_t>(e->counters[index]).load();
}

int ProcInfoSetCounter(int index, int value) {
  ProcInfoEntry* e = ProcInfoGetCurrent();
  if (!e || index < 0 || index > 6) return 0;
  std::atomic_ref<int32_t>(e->counters[index]).store(value);
  return 1;
}

int ProcInfoStartServer() {
  char self[ZUVA_MAX_PATH];
  if (!SysSelfPath(self, sizeof self)) return 0;
  char* slash = strrchr(self, '/');
  if (!slash) return 0;
  // Keeps the slash: "/opt/suite/gui" becomes "/opt/suite/", and the server path
  // "/opt/suite/zuva".
  slash[1] = 0;
  char server[ZUVA_MAX_PATH];
  if (StrLCpy(server, self, sizeof server) >= sizeof server ||
      StrLCat(server, "zuva", sizeof server) >= sizeof server) {
    errno = ENAMETOOLONG;
    return 0;
  }
  if (ProfileGetInt("main", "invoke_method") == 1) {
    const char* argv[] = {server, nullptr};
    return SysRunProgram(argv, 0, 0);
  }
  // Here 1 means only that the placeholder was entered, not that the server is running.
  return ProcInfoAddEntry(server) ? 1 : 0;
}

// Tests before each sleep and once more after the last, so the time is rounded up to 100 ms steps:
// 250 gives tests at 0, 100, 200 and 300 ms. The bits are left set.
int ProcInfoWaitFlags(uint32_t bits, unsigned ms) {
  ProcInfoEntry* e = ProcInfoGetCurrent();
  if (!e) return 0;
  for (unsigned waited = 0;; waited += 100) {
    if (Word(e->command).load() & bits) return 1;
    if (waited >= ms) return 0;
    usleep(100 * 1000);
  }
}

int ProcInfoRequest(uint32_t code) {
  ProcInfoEntry* e = ProcInfoGetCurrent();
  if (!e) return 0;
  // Removes status bits from the caller's value, which would otherwise look like a command already
  // taken.
  code &= PROCINFO_CMD_MASK;
  auto word = Word(e->command);
  // Replaces the whole word, so an answer bit left by an earlier command cannot be read as the
  // answer to this one.
  word.store(code);
  bool taken = false;
  for (int i = 0; i < kTakenPolls && !taken; ++i) {
    usleep(100 * 1000);
    taken = (word.load() & PROCINFO_TAKEN) != 0;
  }
  if (!taken) {
    if (ProcInfoWithdrawHook hook = S().withdrawHook.load()) hook(e);
    // Withdraw the command, unless the server took it this very moment: a
    // command reported as failed must never run later.
    uint32_t expected = code;
    if (word.compare_exchange_strong(expected, 0)) {
      Message("Der Server reagiert nicht auf die Anforderung.");
      return 0;
    }
    // The failed exchange has put the current word into expected. If command 3 was taken meanwhile
    // it reads 0x83, and the wait for the answer goes on as usual.
    if (!(expected & PROCINFO_TAKEN)) {
      Message("Der Server reagiert nicht auf die Anforderung.");
      return 0;  // someone else replaced the command
    }
  }
  if (!ProcInfoWaitFlags(PROCINFO_DONE | PROCINFO_FAILED, kDoneWaitMs)) {
    // The hex escape is the single Latin-1 byte for the umlaut; it ends there because the
    // following t is no hex digit.
    Message("Der Server ben\xF6tigt zu lange um die Anforderung zu bearbeiten.");
    return 0;
  }
  // Reads the answer and empties the word in one step, ready for the next command. After a
  // time-out above, the word is left as it is.
  uint32_t answer = word.exchange(0);
  return (answer & PROCINFO_DONE) ? 1 : 0;
}

namespace {
// Idle means no code, or an answered one: 0x800 and 0x183 are idle, while 0x03 (waiting) and 0x83
// (running) are not.
bool CommandIdle(uint32_t w) {
  return (w & PROCINFO_CMD_MASK) == 0 || (w & (PROCINFO_DONE | PROCINFO_FAILED)) != 0;
}
}  // namespace

// The result holds for the moment of the test only; another requester may post right after it.
// With ms 0 it tests once.
bool ProcInfoWaitCommandIdle(ProcInfoEntry* entry, unsigned ms) {
  if (!entry) return false;
  for (unsigned waited = 0;; waited += 20) {
    if (CommandIdle(Word(entry->command).load())) return true;
    if (waited >= ms) return false;
    usleep(20 * 1000);
  }
}

int ProcInfoPostCommand(ProcInfoEntry* entry, uint32_t code, unsigned ms) {
  if (!entry) return 0;
  auto word = Word(entry->command);
  for (unsigned waited = 0;; waited += 20) {
    uint32_t w = word.load();
    // The exchange succeeds only if the word is still the one judged idle, so of two requesters
    // posting at once one wins and the other tries again after 20 ms. It also overwrites old
    // answer bits.
    if (CommandIdle(w) && word.compare_exchange_strong(w, code)) return 1;
    if (waited >= ms) return 0;
    usleep(20 * 1000);
  }
}

uint32_t ProcInfoTakeCommand(ProcInfoEntry* entry) {
  if (!entry) return 0;
  auto word = Word(entry->command);
  uint32_t w = word.load();
  for (;;) {
    uint32_t code = w & PROCINFO_CMD_MASK;
    // Only a command that nobody has taken yet; the status bits above the
    // code byte tell a taken or answered one.
    if (code == 0 || (w & ~PROCINFO_CMD_MASK) != 0) return 0;
    // Competes with the withdrawal in ProcInfoRequest on the same word, so only one of them
    // succeeds. A failed exchange reloads w, and the next pass then sees a withdrawn command as 0.
    if (word.compare_exchange_weak(w, w | PROCINFO_TAKEN)) return code;
  }
}

void ProcInfoSetStatus(ProcInfoEntry* entry, uint32_t bits) {
  // An atomic OR keeps the code and the taken mark: 0x83 with PROCINFO_DONE becomes 0x183, which
  // ends the requester's wait.
  if (entry) Word(entry->command).fetch_or(bits);
}

// May be called before ProcInfoOpen, as the state is created on first use. Null brings back
// logging.
void ProcInfoSetMessageHook(ProcInfoMessageHook hook) { S().hook.store(hook); }

void ProcInfoSetWithdrawHook(ProcInfoWithdrawHook hook) { S().withdrawHook.store(hook); }
