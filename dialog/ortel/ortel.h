// ortel.h - the fax-sending module: runs the fax job of a DMTP, mail or
// queue request (the record behind the context's `job`).
//
// OrtelStart logs the requesting user in, checks the target number, then
// sends the document through the server (DialogSendFax), hands it to the
// fax-to-mail gateway, or enters, reports, runs or cancels a queued job.
// Progress and the final DMTP result go into the record's `status`; after a
// send the document is filed under "/fax.out/", journalled in `ortel` and
// mailed. The plug-in's exports (module.cpp) call these functions.
#pragma once

#include <cstdint>

#include "dialog/runtime/dlgruntime.h"
#include "net/dmtp_request.h"

const char* OrtelGetInfo(uint32_t* flags);
void OrtelStart(DialogContext* ctx);

int DlgOutFaxMapCause(int cause);
void DlgOutFaxStoreSent(DialogContext* ctx, const DlgAccount* account, const char* baseName);
void DlgOutFaxStoreFailed(DialogContext* ctx, const DlgAccount* account, int status, const char* baseName);
void DlgOutFaxMailFailure(DialogContext* ctx, const DlgAccount* account, int status, const char* baseName);
int DlgOutFaxSimulate(DialogContext* ctx, DmtpRequest* request);
int DlgOutFaxUpdateJob(DialogContext* ctx, DmtpRequest* request, int status, int finished);
int DlgOutFaxRunJob(DialogContext* ctx, DmtpRequest* request, const DlgAccount* account);
int DlgOutFaxJobRequest(DialogContext* ctx, DmtpRequest* request, const DlgAccount* account);

// The module's waits (the pauses before a dialog ends and the rounds of a
// simulated job) go through this function; tests put in one that does not
// wait. Null restores the real one.
void OrtelSetPause(void (*pause)(DialogContext* ctx, int ms));
