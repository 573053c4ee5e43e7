// module.cpp - the exports of merlo.zbd (see merlo.h).
#include "dialog/merlo/merlo.h"
#include "server/dialog_module.h"

// flags may be null when only the name is wanted. The dialog both answers and places calls because
// a call-back starts it on an outgoing call.
ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  if (flags)
    *flags = DMF_ADDITIONAL_LINE | DMF_NEEDS_AUDIO | DMF_NEEDS_TTS | DMF_USES_ODBC | DMF_ANSWERS_CALLS |
             DMF_PLACES_CALLS | DMF_ACCEPT_SPEECH;
  return "ZUVABOX Merlo";
}

ZUVA_EXPORT int StartRequest(DialogContext* ctx) { return MerloStartRequest(ctx); }

ZUVA_EXPORT void Start(DialogContext* ctx) { MerloStart(ctx); }
