// module.cpp - the exports of answer.zbd (see answer.h).
#include "dialog/answer/answer.h"
#include "server/dialog_module.h"

// The exports only hand over to the dialog's library; GetInfo gives the dialog's name and fills in
// its flags unless the pointer is null.
ZUVA_EXPORT const char* GetInfo(uint32_t* flags) {
  if (flags)
    *flags = DMF_NEEDS_AUDIO | DMF_NEEDS_TTS | DMF_USES_ODBC | DMF_ANSWERS_CALLS | DMF_DIRECTORY |
             DMF_ACCEPT_SPEECH;
  return "ZUVABOX Voicemail";
}

ZUVA_EXPORT int StartRequest(DialogContext* ctx) { return AnswerStartRequest(ctx); }

ZUVA_EXPORT void Start(DialogContext* ctx) { AnswerStart(ctx); }
