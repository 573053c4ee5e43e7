// csection.h - timed critical sections, lock-owner diagnostics and the
// process's restart flag.
//
// Every lock of the suite is a CriticalSection (a recursive mutex: a thread
// may enter it again and leaves it once per enter) entered through
// CSectionEnter. The enter waits up to a limit (30000 ms everywhere); when
// the limit passes it logs where the caller waited and where and how long
// ago the last owner entered, sets the restart flag, and then goes on
// waiting: the caller always comes back holding the section, so no caller
// can touch guarded data unguarded or leave a section it does not hold. The
// server's control loop ends the process when it finds the flag set and the
// watchdog starts it again, so a hung lock holder costs one restart.
//
// The log's own lock is the one exception: a log line must not wait forever
// behind a hung writer, so the log enters through CSectionEnterOrGiveUp,
// which reports the same way and then returns 0 without the section.
//
// Each linked copy of the common library (each program and each plug-in)
// keeps its own lock-owner table, which goes away with the copy: at exit,
// or when the plug-in is unloaded. Sections entered later (from static
// destructors, or threads still running while the process ends) are entered
// and left without owner records. The restart flag is one per process: see
// SysRestartFlag below.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/sysdefs.h"

// A critical section: a recursive, process-private mutex.
struct CriticalSection {
  pthread_mutex_t mutex;
};

// The plain system operations, without owner records or time limit.
// CriticalSectionDelete also forgets the section's lock-owner entry, so a
// new section created later at the same address starts without an owner.
void CriticalSectionInit(CriticalSection* section);
void CriticalSectionDelete(CriticalSection* section);
void CriticalSectionEnter(CriticalSection* section);
// 1 when entered without waiting, else 0.
int CriticalSectionTryEnter(CriticalSection* section);
// 1 when left, 0 when the calling thread does not hold the section.
int CriticalSectionLeave(CriticalSection* section);

// Enters the section and records the caller (file cut to 259 characters,
// line, time) as its owner. After limitMs milliseconds without success the
// time-out is logged ("warning: forced to wait more than %d seconds in
// module %s, l.%u" and one line about the last owner), the restart flag is
// set, and the wait goes on without limit. Returns 1 with the section held.
int CSectionEnter(CriticalSection* section, int limitMs, const char* file, unsigned line);

// As CSectionEnter, but after the time-out report it returns 0 WITHOUT the
// section: the caller must neither touch the guarded data nor leave the
// section. Meant for the log's own lock, whose line is still written
// without the lock after a time-out, and for callers that fail their work
// instead (the DMTP client table).
int CSectionEnterOrGiveUp(CriticalSection* section, int limitMs, const char* file,
                          unsigned line);

// Leaves a section entered through CSectionEnter and clears its owner time.
// Returns 0 without leaving, after the warning "trying to leave unused mutex
// in module %s, l.%u", when the section has no owner entry or the calling
// thread does not hold it. Once the owner table is gone (see above) only
// the second condition applies.
int CSectionLeave(CriticalSection* section, const char* file, unsigned line);

// Shortens every limit of this linked copy's timed enters and waits to ms
// (limits already shorter stay); 0 restores the callers' limits. For tests,
// which reach a time-out this way without waiting half a minute; reports
// name the limit that applied.
void CSectionSetTimeLimit(int ms);

// Records the caller as the section's owner (CSectionEnter does this).
void CSectionNoteOwner(CriticalSection* section, const char* file, unsigned line);

// Simpler timed enters without owner records: 1 when entered within the
// given seconds, else the time-out is logged, the restart flag is set and 0
// is returned without the section. A section entered through them is left
// with CriticalSectionLeave.
int CSectionWait(CriticalSection* section, int seconds);
int CSectionWaitAt(CriticalSection* section, int seconds, const char* file, unsigned line);

// The process's restart flag: 0 at start, set to 1 by a timed-out lock, by
// the dialog manager when it kills a dialog thread and by the daily restart
// rule; the server's control loop ends the process when it is set.
//
// One flag per process, also across plug-ins: each linked copy of the
// common library looks up ZUVA_RESTART_FLAG_SYMBOL with
// dlsym(RTLD_DEFAULT, ...) at first use and uses the flag behind it; when
// no program exports it, the copy falls back to its own flag. The symbol is
// defined in every linked copy, but plug-ins and shared libraries hide it
// (--exclude-libs) and a program exports it only when it asks to: the
// server program calls zuva_export_restart_flag(<target>) in its CMake rules
// (common/csection.cmake), which links with
// --export-dynamic-symbol=ZuvaProcessRestartFlag.
std::atomic_ref<int32_t> SysRestartFlag();

#define ZUVA_RESTART_FLAG_SYMBOL "ZuvaProcessRestartFlag"
// The exported accessor: the address of the exporting copy's own flag.
ZUVA_EXPORT int32_t* ZuvaProcessRestartFlag(void);

// Holds one critical section for its lifetime; no copy or assignment.
// CSectionLock enters through CSectionEnter with 30000 ms and, unless the
// caller names itself, this header's name and line; it returns 1.
class CSection {
 public:
  CSection() { CriticalSectionInit(&section_); }
  ~CSection() { CriticalSectionDelete(&section_); }
  CSection(const CSection&) = delete;
  CSection& operator=(const CSection&) = delete;

  int CSectionLock(const char* file = "csection.h", unsigned line = __LINE__) {
    return CSectionEnter(&section_, 30000, file, line);
  }
  int CSectionUnlock(const char* file = "csection.h", unsigned line = __LINE__) {
    return CSectionLeave(&section_, file, line);
  }

 private:
  CriticalSection section_;
};
