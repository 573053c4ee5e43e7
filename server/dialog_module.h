// dialog_module.h - the exports of a dialog module.
//
// A dialog module is a plug-in (".zbd") that runs dialogs on the server's
// dialog contexts. It includes this header, which declares its exports, so
// a definition that strays from them does not compile; the server's module
// binding (server/modulebind.cpp) takes its pointer types from the same
// declarations.
//
// GetInfo writes the module's DialogModuleFlags into *flags (when given) and
// gives its display name, which rules name it by. StartRequest (optional)
// answers whether the module takes a dialog (StartRequestResult). Start runs
// the dialog in the server's dialog thread and returns when it is over.
// Both check the context first with ctx->checkVersion.
//
// This GetInfo differs from the adapters' (common/adapterinfo.h), and a C
// function has one declaration per translation unit: a module includes no
// adapter header (audio/audioapi.h, audio/recapi.h, audio/ttsapi.h,
// audio/tts.h, server/plugins.h).
#pragma once

#include <cstdint>

#include "common/sysdefs.h"
#include "server/dialog_context.h"

ZUVA_EXPORT const char* GetInfo(uint32_t* flags);
ZUVA_EXPORT int StartRequest(DialogContext* ctx);
ZUVA_EXPORT void Start(DialogContext* ctx);

using DialogGetInfoFn = decltype(&GetInfo);
using DialogStartRequestFn = decltype(&StartRequest);
using DialogStartFn = decltype(&Start);
