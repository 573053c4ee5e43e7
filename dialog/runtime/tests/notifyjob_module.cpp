// notifyjob_module.cpp - a library of the notify test, standing in for a
// dialog module: it starts a job notification request with its own copy
// of the module runtime, so the test can unload it while the request runs.
#include "common/sysdefs.h"
#include "dialog/runtime/dlgruntime.h"

ZUVA_EXPORT void StartJob(DialogContext* ctx) { NotifyJob(ctx, 0, "owner"); }
