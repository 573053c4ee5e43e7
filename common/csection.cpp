// csection.cpp - timed critical sections, lock-owner diagnostics and the
// process's restart flag (contract in csection.h).
//
// The waits block in pthread_mutex_clocklock on the monotonic clock instead
// of polling: the time-out is the same, a section that becomes free is
// handed over at once, and setting the wall clock does not stretch a wait.
//
// Lock order: the owner-table lock is taken only for single lookups and
// updates, never while waiting for a section and never around LogWrite (the
// log enters its own section, which records its owner in this table).
#include "common/csection.h"

#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <map>

#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"

namespace {

struct LockOwner {
  char file[ZUVA_MAX_PATH];  // source file of the last successful enter
  uint32_t line;             // its line
  uint32_t time;             // seconds since 1970 of that enter; 0 after the leave
};

// The table of this linked copy of the library. Its storage is a static
// object destroyed with the copy (at exit, or when a plug-in holding the
// copy is unloaded), so an unloaded plug-in leaves nothing on the heap.
// Locks are still taken from static destructors and from threads that
// outlive main() after it is gone: the guard lock below is constant-
// initialised and never destroyed, and once `g_tableGone` is set sections
// are entered and left without owner records.
pthread_mutex_t g_tableLock = PTHREAD_MUTEX_INITIALIZER;
bool g_tableGone = false;  // guarded by g_tableLock

using OwnerMap = std::map<const void*, LockOwner>;

struct OwnerTable {
  OwnerMap entries;
  ~OwnerTable() {
    pthread_mutex_lock(&g_tableLock);
    g_tableGone = true;
    entries.clear();
    pthread_mutex_unlock(&g_tableLock);
  }
};

// Holds the guard lock for one lookup or update. `entries` is the table,
// or null once it is gone.
class Owners {
 public:
  Owners() {
    pthread_mutex_lock(&g_tableLock);
    entries = g_tableGone ? nullptr : &Table().entries;
  }
  ~Owners() { pthread_mutex_unlock(&g_tableLock); }
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;

  OwnerMap* entries;

 private:
  // Built on first use, under the guard lock; its destructor takes that
  // lock itself, so it never runs while a lookup is under way.
  static OwnerTable& Table() {
    static OwnerTable table;
    return table;
  }
};

// Set while this thread writes a time-out report. A warning line whose own
// log lock times out in turn must not report again: that would nest one
// report inside the next for as long as the log's lock stays hung.
thread_local bool t_reporting = false;

int32_t g_ownRestartFlag = 0;

std::atomic<int> g_limitMs{0};  // CSectionSetTimeLimit; 0 none

int Limited(int ms) {
  int cap = g_limitMs.load(std::memory_order_relaxed);
  return cap > 0 && cap < ms ? cap : ms;
}

timespec DeadlineAfter(int ms) {
  if (ms < 0) ms = 0;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Tries at once, then waits until the deadline. 0 when entered, ETIMEDOUT
// when the limit passed, another error code when the mutex refused.
int TimedLock(CriticalSection* section, int limitMs) {
  int rc = pthread_mutex_trylock(&section->mutex);
  if (rc != EBUSY) return rc;
  timespec deadline = DeadlineAfter(limitMs);
  return pthread_mutex_clocklock(&section->mutex, CLOCK_MONOTONIC, &deadline);
}

void ReportTimeOut(CriticalSection* section, int limitMs, const char* file, unsigned line) {
  SysRestartFlag().store(1);
  if (t_reporting) return;
  t_reporting = true;
  LogWrite("warning: forced to wait more than %d seconds in module %s, l.%u", limitMs / 1000,
           file ? file : "", line);
  bool known = false;
  LockOwner owner{};
  {
    Owners owners;
    if (owners.entries) {
      auto it = owners.entries->find(section);
      if (it != owners.entries->end()) {
        known = true;
        owner = it->second;
      }
    }
  }
  uint32_t now = static_cast<uint32_t>(TimeNow());
  if (!known) {
    LogWrite("warning: no known information about mutex");
  } else if (owner.time <= now) {
    // A released entry has time 0 and so shows the seconds since 1970:
    // the line still names where the section was last entered.
    LogWrite("warning: mutex was acquired in module %s, l.%u, %u seconds ago", owner.file,
             owner.line, now - owner.time);
  } else {
    LogWrite("warning: mutex was last acquired in module %s, l.%u, %u seconds later", owner.file,
             owner.line, owner.time - now);
  }
  t_reporting = false;
}

enum class OnTimeOut { KeepWaiting, GiveUp };

int Enter(CriticalSection* section, int limitMs, const char* file, unsigned line,
          OnTimeOut mode) {
  limitMs = Limited(limitMs);
  int rc = TimedLock(section, limitMs);
  if (rc == ETIMEDOUT) {
    ReportTimeOut(section, limitMs, file, line);
    if (mode == OnTimeOut::GiveUp) return 0;
    rc = pthread_mutex_lock(&section->mutex);
  }
  if (rc != 0) return 0;
  CSectionNoteOwner(section, file, line);
  return 1;
}

int Wait(CriticalSection* section, int seconds, const char* file, unsigned line) {
  const int limitMs = Limited(seconds > 0 ? seconds * 1000 : 0);
  seconds = limitMs / 1000;
  int rc = TimedLock(section, limitMs);
  if (rc == 0) return 1;
  SysRestartFlag().store(1);
  if (!t_reporting) {
    t_reporting = true;
    if (file) {
      LogWrite("warning: forced to wait more than %d seconds in module %s, l.%u", seconds, file,
               line);
    } else {
      LogWrite("system error: can't acquire semaphore after %d seconds", seconds);
    }
    t_reporting = false;
  }
  return 0;
}

}  // namespace

void CriticalSectionInit(CriticalSection* section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void CriticalSectionDelete(CriticalSection* section) {
  {
    Owners owners;
    if (owners.entries) owners.entries->erase(section);
  }
  pthread_mutex_destroy(&section->mutex);
}

void CriticalSectionEnter(CriticalSection* section) { pthread_mutex_lock(&section->mutex); }

int CriticalSectionTryEnter(CriticalSection* section) {
  return pthread_mutex_trylock(&section->mutex) == 0 ? 1 : 0;
}

int CriticalSectionLeave(CriticalSection* section) {
  // A recursive mutex refuses (EPERM) a thread that does not hold it.
  return pthread_mutex_unlock(&section->mutex) == 0 ? 1 : 0;
}

int CSectionEnter(CriticalSection* section, int limitMs, const char* file, unsigned line) {
  return Enter(section, limitMs, file, line, OnTimeOut::KeepWaiting);
}

int CSectionEnterOrGiveUp(CriticalSection* section, int limitMs, const char* file,
                          unsigned line) {
  return Enter(section, limitMs, file, line, OnTimeOut::GiveUp);
}

void CSectionNoteOwner(CriticalSection* section, const char* file, unsigned line) {
  uint32_t now = static_cast<uint32_t>(TimeNow());
  Owners owners;
  if (!owners.entries) return;
  LockOwner& owner = (*owners.entries)[section];  // zeroed when new
  StrLCpy(owner.file, file ? file : "", sizeof owner.file);
  owner.line = line;
  owner.time = now;
}

int CSectionLeave(CriticalSection* section, const char* file, unsigned line) {
  bool left = false;
  {
    // The owner time is cleared under the table lock, so a thread that
    // enters the moment the section is free records itself after us.
    Owners owners;
    if (!owners.entries) {
      // Without the table (the process or plug-in is ending) any holder
      // may leave; the mutex still refuses a thread that does not hold it.
      left = pthread_mutex_unlock(&section->mutex) == 0;
    } else {
      auto it = owners.entries->find(section);
      if (it != owners.entries->end() && pthread_mutex_unlock(&section->mutex) == 0) {
        it->second.time = 0;
        left = true;
      }
    }
  }
  if (!left) {
    LogWrite("warning: trying to leave unused mutex in module %s, l.%u", file ? file : "", line);
  }
  return left ? 1 : 0;
}

int CSectionWait(CriticalSection* section, int seconds) {
  return Wait(section, seconds, nullptr, 0);
}

int CSectionWaitAt(CriticalSection* section, int seconds, const char* file, unsigned line) {
  return Wait(section, seconds, file ? file : "", line);
}

void CSectionSetTimeLimit(int ms) { g_limitMs.store(ms > 0 ? ms : 0); }

int32_t* ZuvaProcessRestartFlag(void) { return &g_ownRestartFlag; }

std::atomic_ref<int32_t> SysRestartFlag() {
  static int32_t* const flag = [] {
    using Accessor = int32_t* (*)();
    if (void* sym = dlsym(RTLD_DEFAULT, ZUVA_RESTART_FLAG_SYMBOL)) {
      if (int32_t* shared = reinterpret_cast<Accessor>(sym)()) return shared;
    }
    return &g_ownRestartFlag;
  }();
  return std::atomic_ref<int32_t>(*flag);
}
