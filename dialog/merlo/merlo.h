// merlo.h - the call-through and call-back dialog "ZUVABOX Merlo" (merlo.zbd).
//
// A caller enters a target number and the server connects his call to it.
// A known caller (a row of the table merlo) may switch on call-back: his
// call is then refused and he is called back after the hang-up; in redirect
// mode every call of his goes to his last target at once. Unknown callers
// use the row "*" and must enter the access code merlo_pin. Every target
// writes a call-log row.
//
// The steps live in a static library of their own, so the tests run them on
// a context of their own; the plug-in only exports them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dialog/runtime/dlgruntime.h"

enum : int {
  MERLO_ASK_NUMBER = 1,    // ask for a phone number and echo its digits
  MERLO_ASK_CODE = 2,      // ask for the access code
  MERLO_OFFER_SWITCH = 4,  // offer switching call-back on or off
};

// The module's whole dialog (Start) and its admission (StartRequest:
// START_CALL_BACK for a caller who gets called back, else START_ACCEPT).
void MerloStart(DialogContext* ctx);
int MerloStartRequest(DialogContext* ctx);

// Collects keys into buffer until "#" (flags as above; row: the caller's
// row, may be null). Four time-outs in a row end the call. Returns 1.
int DlgMerloEnterNumber(DialogContext* ctx, char* buffer, size_t size, int flags, const DlgMerloRow* row);
// Inserts (sortid 0) or updates the call's log row; target may be null,
// format may be null (no message). The sortid used.
uint32_t DlgMerloLogEntry(DialogContext* ctx, uint32_t sortid, const char* target, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void DlgMerloGoodbye(DialogContext* ctx);
void DlgMerloEchoDigit(DialogContext* ctx, int key);
