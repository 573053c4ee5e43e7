// sarvo.h - the fax reception dialog "ZUVABOX Faxempfang" (sarvo.zbd).
//
// Admission decides by the dialled number: a call for which no contact is
// found is refused before it is answered. A fax call is received by the
// server into the dialog's fax buffer; once it has ended the module stores,
// logs, mails, prints and copies the fax through the module runtime. A
// speech call hears a short spoken hint, repeated, while the server listens
// for fax tones (a fax tone makes it a fax dialog of its own).
//
// The steps live in a static library of their own, so the tests run them on
// a context of their own; the plug-in only exports them.
#pragma once

#include "dialog/runtime/dlgruntime.h"

int SarvoStartRequest(DialogContext* ctx);
void SarvoStart(DialogContext* ctx);

// Contacts by the redirecting number (fax, then phone number), else by the
// called number (fax number); each one's phone_int becomes the number it was
// found by. The number found.
int DlgInFaxFindContacts(DialogContext* ctx, DlgContact* out, int capacity);
void DlgInFaxVoiceHint(DialogContext* ctx);
// 0 for a cause of a complete reception, 1 otherwise.
int DlgInFaxIsOkCause(int cause);
void DlgInFaxWaitAndStore(DialogContext* ctx, const DlgContact* contacts, int count);
