// module.cpp - the exports of sarvo.zbd (see sarvo.h).
#include "dialog/sarvo/sarvo.h"
#include "server/dialog_module.h"

// Tells the server the module's capabilities and name; the call entry points only forward to the
// sarvo library.
ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  // A caller may pass null to get just the name.
  if (flags)
    *flags = DMF_NEEDS_AUDIO | DMF_USES_ODBC | DMF_TAKES_FAX | DMF_ANSWERS_CALLS | DMF_DIRECTORY | DMF_ACCEPT_FAX;
  return "ZUVABOX Faxempfang";
}

ZUVA_EXPORT int StartRequest(DialogContext* ctx) { return SarvoStartRequest(ctx); }

ZUVA_EXPORT void Start(DialogContext* ctx) { SarvoStart(ctx); }
