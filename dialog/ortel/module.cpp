// module.cpp - the exports of ortel.zbd (see ortel.h).
#include "dialog/ortel/ortel.h"
#include "server/dialog_module.h"

ZUVA_EXPORT const char* GetInfo(uint32_t* flags) { return OrtelGetInfo(flags); }

ZUVA_EXPORT int StartRequest(DialogContext* ctx) {
  // Each request is accepted once the versions match; login and target checks follow in OrtelStart
  // and are reported through the record's status.
  ctx->checkVersion(ctx, DIALOG_INTERFACE_VERSION, DIALOG_CONTEXT_SIZE);
  return START_ACCEPT;
}

ZUVA_EXPORT void Start(DialogContext* ctx) { OrtelStart(ctx); }
