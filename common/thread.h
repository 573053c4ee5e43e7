// thread.h - the one way the suite starts threads.
//
// Every thread gets an alternate signal stack (for the crash handler) and a
// recovery point. SysTerminateThread sends the thread a dedicated signal
// whose handler leaves the thread through that point: what the thread held
// stays held, which is why callers of it set the restart flag. A thread is
// joinable with a time limit by any number of waiters; the handle is given
// back with SysCloseThread. A thread that leaves its body by pthread_exit
// (a dialog that ends itself) ends like one that returned 0: its waiters see
// it end and its record and alternate stack go.
#pragma once

#include <cstdint>

#include "common/sysdefs.h"

typedef unsigned (*SysThreadProc)(void* arg);
struct SysThread;
typedef SysThread* SysThreadHandle;

// Starts the thread at once; the thread id (the kernel's) is stored when
// asked for. None when it cannot be started (errno).
SysThreadHandle SysCreateThread(SysThreadProc proc, void* arg, unsigned* threadId);
// Ends the thread with exit code 0; 1 when it was asked to, 0 when it has
// ended already or is no thread of this helper.
int SysTerminateThread(SysThreadHandle thread);
// 1 when the thread has ended or ends within the time, else 0.
int SysWaitThread(SysThreadHandle thread, unsigned ms);
// Exit code of an ended thread; 259 while it runs.
unsigned SysThreadExitCode(SysThreadHandle thread);
void SysCloseThread(SysThreadHandle thread);
// 1 when the word is non-zero (waitForSet) or zero (otherwise) at once or
// within the time, checked every 10 ms; else 0.
int SysWaitFlag(const uint32_t* word, int waitForSet, unsigned ms);
