// ipc.h - named shared memory, mutexes and events between the suite's
// programs.
//
// A named object lives in POSIX shared memory under the name prefix of the
// data root ("/zuva." by default, "/zuva.<hash>." under ZUVA_ROOT), so runs on
// different roots never meet. "Global\" and "Local\" in front of a name are
// dropped. Objects are created with mode 0660 for the suite's group and an
// object with any permission bit for others, or owned by an account outside
// the suite, is refused (the shared-memory folder is world-writable).
//
// Lifetime: every opener holds a shared flock on its descriptor. Under one
// init lock per data root, an opener that finds no other holder is the first
// opener: it resizes the object to the size it wants and zeroes it. So the
// contents vanish with the last opener, as the suite expects, and a stale
// object left by crashed programs is never taken for a live one.
//
// Mutex: a robust, recursive, process-shared pthread mutex in a section of
// its own. An owner that died leaves it abandoned; the next locker takes it
// and makes it consistent. Event: an auto-reset futex word; it holds no lock,
// so a crash never leaves a waiter blocked.
//
// Results are 1 or 0 with errno set; IPC_ERROR_INCOMPATIBLE tells an existing
// section smaller than the size asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t { IPC_ERROR_INCOMPATIBLE = 0x20000001 };

struct IpcSection {
  int fd = -1;
  void* view = nullptr;
  size_t size = 0;    // size of the mapping (the whole object)
  bool first = false; // this opener created or zeroed the contents
};

// The POSIX name of a named object ("Global\zuva_shared" -> "/zuva.zuva_shared").
std::string IpcObjectName(const char* name);
// Its path in the file system (for diagnostics and tests).
std::string IpcObjectPath(const char* name);

// Opens or creates a section of at least `size` bytes and maps all of it.
int IpcSectionOpen(IpcSection* s, const char* name, size_t size);
void IpcSectionClose(IpcSection* s);

// The suite's accounts: the user and group "zuva" where they exist,
// otherwise the running user and its group.
unsigned IpcSuiteUid();
unsigned IpcSuiteGid();
// 1 when a file of this owner and mode may be trusted by the suite: owner
// root or the suite's user, no permission bit for others where
// `strictOthers`, else at least not writable by others.
int IpcTrustedOwner(unsigned uid, unsigned mode, bool strictOthers);

struct IpcMutex {
  IpcSection sec;
};
int IpcMutexOpen(IpcMutex* m, const char* name);
void IpcMutexClose(IpcMutex* m);
// 1 taken (an abandoned mutex counts as taken), 0 timed out (errno
// ETIMEDOUT) or failed (errno). timeoutMs < 0 waits without limit.
int IpcMutexLock(IpcMutex* m, int timeoutMs);
// 1 released, 0 when this thread did not hold it.
int IpcMutexUnlock(IpcMutex* m);

struct IpcEvent {
  IpcSection sec;
};
int IpcEventOpen(IpcEvent* e, const char* name);
void IpcEventClose(IpcEvent* e);
// Sets the event; one waiter takes it and resets it.
void IpcEventSet(IpcEvent* e);
// 1 when the event was set within the time (and is now reset), else 0.
int IpcEventWait(IpcEvent* e, int timeoutMs);
