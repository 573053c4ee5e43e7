// adapterinfo.h - the export that every adapter plug-in (".zba") shares.
//
// An audio adapter, a speech recognizer and a text-to-speech adapter each
// answer GetInfo with their display name and write their kind word into
// *type (1 audio, 2 recognizer, 3 text-to-speech); the plug-in scan sorts
// adapters by that word. The kind headers (audio/audioapi.h, audio/recapi.h,
// audio/ttsapi.h) include this one, so an adapter that defines GetInfo with
// another signature does not compile.
//
// A dialog module's GetInfo has its own signature (server/dialog_module.h).
// A C function has one declaration per translation unit, so no translation
// unit includes both this header and that one: the server binds modules in
// a file of their own (server/modulebind.cpp).
#pragma once

#include "common/sysdefs.h"

ZUVA_EXPORT const char* GetInfo(int* type);

using AdapterGetInfoFn = decltype(&GetInfo);
