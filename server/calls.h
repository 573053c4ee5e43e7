// calls.h - the dialog runtime's call services: placing calls, hold,
// retrieve, transfer, hang-up of placed calls and fax sending.
//
// Called on a dialog's thread through the services of its context. They
// drive the bound audio adapter and follow each call through the context's
// connection entries, which the event callback keeps current; every wait
// goes in 100 ms steps that beat the heartbeat, and a set abort flag ends
// the dialog. A failed call leaves its reason in the entry's cause.
#pragma once

#include <cstdint>

struct DialogContext;
struct DmtpRequest;

// Causes the server writes into an entry.
enum : int32_t {
  CALL_CAUSE_NO_LINE = 0x34A2,
  CALL_CAUSE_WRONG_NUMBER = 0x3481,
  CALL_CAUSE_NO_ANSWER = 0x3492,
  CALL_CAUSE_HOLD_FAILED = 0x3603,
};

// Entry index of the placed call, or -1.
int DialogDial(DialogContext* ctx, const char* calling, const char* called, int restrict, int type,
               const char* faxId);
// The end (AUDIOCB_HANGUP) of a call no dialog holds: while a call is being
// placed, the adapter's events for it may come before DialogDial has stored
// its handle. Looks the handle up again under the placements' lock: found,
// 0 with the slot and entry to deliver to; else, while a placement is under
// way, the cause is kept for it and 1 (nothing more to do); else 0 with
// slot -1.
int DialogTakeEarlyEnd(int32_t handle, int32_t cause, int* slot, int* entry);
// The entry once connected (negative timeout: once it rings), or -1.
int DialogWaitConnect(DialogContext* ctx, int entry, int timeoutSeconds);
int DialogConnect(DialogContext* ctx, const char* calling, const char* called, int restrict);
int DialogConnectTimeout(DialogContext* ctx, const char* calling, const char* called, int restrict,
                         int timeoutSeconds);
// The caller's call (entry 0) held / connected again; 1 or 0.
int DialogHold(DialogContext* ctx);
int DialogRetrieve(DialogContext* ctx);
// Hangs up the highest placed call and waits for it to clear; 1.
int DialogHangup(DialogContext* ctx);
// Hands entry 0's call to entry 1's by the line's transfer mode; 1 or 0
// (refused: the consultation call hung up, the caller retrieved).
int DialogCompleteTransfer(DialogContext* ctx);
// Redirects to another rule's dialog, else consults the number and
// transfers; 1 or 0 (0x3603 in entry 1 when the hold failed).
int DialogTransfer(DialogContext* ctx, const char* number, int restrict);
int DialogTransferTimeout(DialogContext* ctx, const char* number, int restrict, int timeoutSeconds);
// Sends the job's TIFF, PDF or SFF document as SFF; 1 sent, 0 not.
int DialogSendFax(DialogContext* ctx, const char* number, int restrict, DmtpRequest* job);

// Puts the functions above into the context's service table.
void CallServicesInstall();
