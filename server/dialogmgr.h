// dialogmgr.h - the dialog manager's life cycle: start and stop of dialog
// handling, one thread per dialog, the release of a dialog and the
// scheduler of timed rules.
//
// Owns the module-global state of dialog handling (running, accepting, the
// bound services and the server-wide ODBC connection), the scheduler thread
// and the sleep inhibitor. The server's control loop calls DialogManagerInit
// once and switches dialog handling with DialogModuleStart/Stop; admission
// (server/admission.h) reads the service state and starts dialog threads.
//
// A dialog thread that does not end when asked (stop) or stops calling
// services (600 s) is ended with SysTerminateThread: the thread may still
// hold the module, its locks and its memory, so its slot is kept as a dead
// slot (nothing it may use is freed, its calls are hung up), the restart
// flag is set, and the adapter and the server-wide ODBC connection stay
// bound until the process ends for the restart.
//
// A dialog thread that crashed is released at once (the crash handler
// calls DialogReleaseCrashedThread on it) and the other calls go on; what
// it held may stay held, so the restart flag is set as soon as no dialog
// thread runs any more (at the end of that release or of a later one).
#pragma once

#include <cstdint>

#include "server/dialog_context.h"

void DialogManagerInit();
// 1 when dialog handling runs, 0 after a failed start step (stopped again).
int DialogModuleStart();
void DialogModuleStop();
int DialogModuleRunning();
// accepting := flag; 0 also clears bit 0 of the server entry's options.
void DialogSetAccepting(int flag);
int DialogAccepting();

int DialogStartThread(int slot);
void DialogRelease(DialogContext* ctx);
// Test seam: DialogRelease calls the hook once it has claimed the slot for
// its release, before anything goes back, so a test can release the same
// slot from another thread in between. Null (the default) calls nothing.
typedef void (*DialogReleaseHook)(DialogContext* ctx);
void DialogSetReleaseHook(DialogReleaseHook hook);
// The fax buffer of a dialog being released: freed at once when none of its
// line calls is up, else once the adapter has reported the end of each
// (DialogCallEnded), since a call's data keep coming until then.
void FaxFreeAfterCalls(int buffer, const DialogContext* ctx);
// The adapter reported the end of a call (its handle cleared in its entry).
void DialogCallEnded(int32_t handle);
// 1 when the thread was a dialog thread (its dialog released and the
// restart requested for when no dialog runs), else 0.
int DialogReleaseCrashedThread(uint32_t threadId);
// One pass of the scheduler (the thread runs it every second): starts the
// timed rules that are due and watches the slots: a started dialog whose
// heartbeat is more than 600 s old is dead (released, or its thread ended
// and the slot kept, see above; the restart flag is set either way), and a
// slot made more than 300 s ago whose dialog never started is released.
void DialogSchedulerPass();
// The clock of the scheduler's pass (seconds since 1970, as TimeNow); the
// stamps it compares (heartbeat, start and creation times) stay on the
// system clock, so a test that sets a clock some minutes ahead ages every
// dialog by that much. Null restores TimeNow.
void DialogSetClock(int32_t (*now)(void));

// The services bound at the start of dialog handling.
struct DialogServiceState {
  int recognizer;   // speech recognizer bound
  int tts;          // text-to-speech set up
  int audio;        // audio adapter bound
  int fax;          // fax support initialised
  int odbc;         // server-wide ODBC usable
  int odbcConnection;  // the server-wide connection, -1 none
};
const DialogServiceState& DialogServicesBound();

// Slots whose dialog thread runs (internal dialogs included).
int DialogThreadCount();
// Dead slots: slots whose thread was terminated; the process must restart.
int DialogDeadSlots();

// Fax support of this build: not available (logged once per start).
int FaxInit();
