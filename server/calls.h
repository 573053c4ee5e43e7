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
// The entry once connected (negative timeout: once it rings), or -1.
int DialogWaitConnect(DialogContext* ctx, int entry, int timeoutSeconds);
int DialogConnect(DialogContext* ctx, const char* calling, const char* called, int restrict);
int DialogConnectTimeout(DialogContext* ctx, const char* calling, const char* called, int restrict,
                         int timeoutSeconds);
int DialogHold(DialogContext* ctx);
int DialogRetrieve(DialogContext* ctx);
int DialogHangup(DialogContext* ctx);
int DialogCompleteTransfer(DialogContext* ctx);
int DialogTransfer(DialogContext* ctx, const char* number, int restrict);
int DialogTransferTimeout(DialogContext* ctx, const char* number, int restrict, int timeoutSeconds);
int DialogSendFax(DialogContext* ctx, const char* number, int restrict, DmtpRequest* job);

// Puts the functions above into the context's service table.
void CallServicesInstall();
