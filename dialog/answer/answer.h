// answer.h - the voicemail dialog "ZUVABOX Voicemail" (answer.zbd).
//
// A call to a mailbox's number hears its greeting and may leave a message,
// which the module runtime records, stores and mails. The owner who calls
// in (from his own number, or anywhere with the PIN) hears his new messages
// and changes his PIN and greeting. The dialog runs on the server's dialog
// thread and reaches the server only through the context; it ends when
// AnswerStart returns or through DialogEnd.
//
// The steps live in a static library of their own, so the tests run them on
// a context of their own; the plug-in only exports them.
#pragma once

#include <cstddef>

#include "dialog/runtime/dlgruntime.h"

// The module's whole dialog (Start) and its admission (StartRequest: 0).
void AnswerStart(DialogContext* ctx);
int AnswerStartRequest(DialogContext* ctx);

// The steps of the dialog. Each ends the call itself where the dialog says
// so (DlgAnswerGoodbye never returns).
void DlgAnswerTakeMessage(DialogContext* ctx, const char* number, const DlgContact* contacts, int count,
                          int sayName);
// 1 when the entered PIN names a mailbox (its number in out), 0 otherwise.
int DlgAnswerEnterPin(DialogContext* ctx, char* out, size_t size);
// Draws a new PIN for the mailbox and stores it; 1 when stored, 0 when 20
// updates failed (the old PIN stays).
int DlgAnswerNewPin(DialogContext* ctx, DlgMailbox* box);
void DlgAnswerPinMenu(DialogContext* ctx, DlgMailbox* box);
void DlgAnswerGreetingMenu(DialogContext* ctx, DlgMailbox* box);
int DlgAnswerPlayGreeting(DialogContext* ctx, const DlgMailbox* box);
[[noreturn]] void DlgAnswerGoodbye(DialogContext* ctx);
