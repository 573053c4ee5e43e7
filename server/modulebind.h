// modulebind.h - the server's binding of dialog modules.
//
// Dialog modules are loaded by path with dlopen(RTLD_NOW | RTLD_LOCAL) and
// bound by export name (server/dialog_module.h): GetInfo by the plug-in scan
// and the rule store, StartRequest at admission, Start in the dialog thread.
// The binding lives apart from the adapters' (server/plugins.cpp) because a
// module's GetInfo and an adapter's have different signatures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/dialog_context.h"

// Loads a dialog module (it stays loaded), calls GetInfo(&flags) and copies
// the display name into buffer (when given); the name or null.
const char* DialogModuleGetInfo(const char* path, char* buffer, size_t size, uint32_t* flags);

// Admission of a call by a module: DialogContextInit, load the library of
// ctx->modulePath and ask its StartRequest. Returns the StartRequestResult
// (START_ACCEPT also for a module without StartRequest), or
// DIALOG_ADMIT_LOAD_FAILED when the library cannot be loaded or the module
// refused the context's version (DialogCheckVersion). After a nonzero answer
// the library reference taken for it is freed; after START_ACCEPT it stays
// (the dialog thread takes its own).
enum : int { DIALOG_ADMIT_LOAD_FAILED = -4 };
int DialogModuleAdmit(DialogContext* ctx);

// The module part of a dialog thread: DialogContextInit, load the library
// into ctx->moduleHandle and run its Start until the dialog is over. 1 when
// Start ran; 0 after "error loading library %s" or "error: library %s has
// no start function". The caller releases the dialog either way.
int DialogModuleRun(DialogContext* ctx);
