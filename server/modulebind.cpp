// modulebind.cpp - the binding of dialog modules (see modulebind.h).
//
// This file includes the module exports' header and no adapter header, so
// the module's GetInfo is the only one declared here.
#include "server/modulebind.h"

#include <dlfcn.h>

#include <atomic>

#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "server/dialog_module.h"
#include "server/dialoglist.h"

namespace {

// Only a module that nobody but root and the server's account can change.
void* Load(const char* path) { return SysLoadTrustedLibrary(path, ""); }

}  // namespace

const char* DialogModuleGetInfo(const char* path, char* buffer, size_t size, uint32_t* flags) {
  if (!path) return nullptr;
  void* lib = Load(path);  // stays loaded
  if (!lib) return nullptr;
  auto getInfo = reinterpret_cast<DialogGetInfoFn>(dlsym(lib, "GetInfo"));
  if (!getInfo) return nullptr;
  uint32_t ignored = 0;
  const char* name = getInfo(flags ? flags : &ignored);
  if (!name) return nullptr;
  if (buffer && size) {
    StrLCpy(buffer, name, size);
    return buffer;
  }
  return name;
}

int DialogModuleAdmit(DialogContext* ctx) {
  DialogContextInit(ctx);
  void* lib = Load(ctx->modulePath);
  if (!lib) return DIALOG_ADMIT_LOAD_FAILED;
  auto startRequest = reinterpret_cast<DialogStartRequestFn>(dlsym(lib, "StartRequest"));
  if (!startRequest) return START_ACCEPT;  // the reference stays with the accepted call
  int answer = startRequest(ctx);
  if (DialogVersionRefused(ctx)) answer = DIALOG_ADMIT_LOAD_FAILED;
  if (answer != START_ACCEPT) dlclose(lib);
  return answer;
}

int DialogModuleRun(DialogContext* ctx) {
  DialogContextInit(ctx);
  void* lib = Load(ctx->modulePath);
  std::atomic_ref<void*>(ctx->moduleHandle).store(lib);
  if (!lib) {
    LogWrite("error loading library %s", ctx->modulePath);
    return 0;
  }
  auto start = reinterpret_cast<DialogStartFn>(dlsym(lib, "Start"));
  if (!start) {
    LogWrite("error: library %s has no start function", ctx->modulePath);
    return 0;
  }
  start(ctx);
  return 1;
}
