// dialoglist.h - the shared dialog list and the small operations on dialog
// contexts.
//
// Owns the 256 DialogContext records of "zuvaSharedDialogList" (or, when the
// section is refused, a private list of the same size), the dialog-list lock,
// the dialog counters and the template of the 57 service functions that
// DialogContextInit writes into a context. The server writes the list; the
// GUI maps it read-only in spirit and tolerates fields that change as it
// reads (DialogListMap).
//
// Service slots whose behaviour lives in other modules start as functions
// that log one line ("dialog <name>: service <slot name> not available") and
// return the slot's failure value (0, -1 or null); those modules install
// their functions with DialogServiceSet before dialog handling starts.
#pragma once

#include <cstdio>

#include "server/dialog_context.h"

// Creates or maps the list (zeroed); 1 shared, 0 private memory after the
// refusal was logged. Again while open: 1 or 0 as before, list zeroed.
int DialogListOpen();
void DialogListClose();
// Zeroes all 256 contexts (dialog manager start, dialog handling start).
void DialogListClear();
// Context of a slot 0 to 255, null outside or while closed.
DialogContext* DialogSlot(int slot);
// Slot of a context inside the list, -1 for any other pointer.
int DialogSlotOf(const DialogContext* ctx);
// 1 when the list lives in shared memory.
int DialogListShared();

// Wake-ups of a dialog thread that waits. Whoever changes what such a wait
// looks at (a key, a hang-up, the end of a prompt, the abort flag) calls
// DialogWake after the store. A wait reads DialogWakeCount before it checks
// its condition and then sleeps in DialogWakeWait until the count has moved
// on or timeoutMs passed, so a wake between check and sleep is not lost.
// One futex word per slot of this process's list; contexts outside the list
// share words by address, so a wait may also be woken for another context:
// it checks again and sleeps on.
uint32_t DialogWakeCount(const DialogContext* ctx);
void DialogWake(const DialogContext* ctx);
void DialogWakeWait(const DialogContext* ctx, uint32_t seen, int timeoutMs);
// abortFlag := 1, then DialogWake.
void DialogAbort(DialogContext* ctx);

// A reader in another program (the GUI): maps the section without zeroing
// it; null when it cannot be mapped. DialogListUnmap gives it back.
const DialogContext* DialogListMap();
void DialogListUnmap();

// The dialog-list lock ("dialog", 30000 ms).
int DialogListLock(const char* file, unsigned line);
void DialogListUnlock(const char* file, unsigned line);
#define DIALOG_LIST_LOCK() DialogListLock(__FILE__, __LINE__)
#define DIALOG_LIST_UNLOCK() DialogListUnlock(__FILE__, __LINE__)

// Writes version, size, checkVersion and the service table; returns ctx.
DialogContext* DialogContextInit(DialogContext* ctx);
// A module's check of the context it got. On a mismatch: logs "system
// error: dialog struct has wrong version or size" and marks the context
// refused. On the dialog's own thread the dialog is then ended through the
// end handler (DialogSetEndHandler: release and end of the thread). On any
// other thread (admission runs StartRequest on the adapter's or a network
// thread, holding the list and adapter locks) it returns after marking, and
// the caller treats the call like a module that failed to load.
void DialogCheckVersion(DialogContext* ctx, int version, int size);
// 1 when DialogCheckVersion refused this context since its last init.
int DialogVersionRefused(const DialogContext* ctx);
typedef void (*DialogEndHandler)(DialogContext* ctx);
void DialogSetEndHandler(DialogEndHandler handler);

// Installs a service function into the template (slot 0 to 56); 1 or 0.
int DialogServiceSet(int slot, void* function);
// The name of a service slot ("DialogSay", "allocate", ...).
const char* DialogServiceName(int slot);

// Context slot and entry index (0 to 3) that hold the call handle, probing
// from (handle & 0xFF) under the list lock; -1 and entry 0 when none.
int DialogFindCall(int32_t handle, int* entry);

// Counters. DialogUpdateCounters recounts the list and publishes running
// dialogs and the three event counters into the program's process entry.
enum DialogCounter : int {
  DIALOG_COUNT_INCOMING = 0,      // calls accepted, or refused while paused
  DIALOG_COUNT_CALL_DIALOGS = 1,  // dialog threads started for calls/requests
  DIALOG_COUNT_TIMED_DIALOGS = 2, // timed dialogs started
};
void DialogCounterAdd(int counter);
int DialogCounterGet(int counter);
void DialogUpdateCounters();
int DialogUsedCount();    // slots in use, as of the last recount
int DialogActiveCount();  // with a thread and not internal

// Writes the running dialogs into a crash report.
void DialogStatusDump(FILE* stream);

// "speech", "data", "fax", "network", else "unknown type".
const char* DialogCallTypeName(int type);
// 1 adapter channel, 2 DMTP request, 3 reserved, 4 SMTP-server request, 0 other.
int CallHandleClass(int32_t handle);
