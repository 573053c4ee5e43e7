// tarvik.cpp - the event-log message library.
//
// Loading the library registers the event source "ZUVABOX" with the
// library's own path as message and category file (the watchdog loads it by
// name for that); InitEventSource does the same for any path, for an
// installer. An existing registration is never changed. The message table
// is the one the common library compiles in; TarvikMessage hands it out.
#include "tarvik/tarvik.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "common/eventlog.h"
#include "common/files.h"
#include "common/log.h"

namespace {

constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZUVABOX";

}  // namespace

ZUVA_EXPORT int InitEventSource(const char* messageFile) {
  char existing[ZUVA_MAX_PATH * 4];
  if (RegQueryValue(REG_ROOT_LOCAL_MACHINE, kSourceKey, "EventMessageFile", existing,
                    sizeof existing, nullptr) ||
      errno == ERANGE) {
    return 1;  // registered already, perhaps with another path: leave it
  }
  const char* path = messageFile ? messageFile : "";
  uint32_t types = 7;  // error, warning, information
  uint32_t categories = 4;
  long pathSize = static_cast<long>(strlen(path) + 1);
  if (!RegCreateKey(REG_ROOT_LOCAL_MACHINE, kSourceKey) ||
      !RegSetValue(REG_ROOT_LOCAL_MACHINE, kSourceKey, "EventMessageFile", path, pathSize,
                   REG_TYPE_EXPAND_SZ) ||
      !RegSetValue(REG_ROOT_LOCAL_MACHINE, kSourceKey, "TypesSupported", &types, sizeof types,
                   REG_TYPE_DWORD) ||
      !RegSetValue(REG_ROOT_LOCAL_MACHINE, kSourceKey, "CategoryMessageFile", path, pathSize,
                   REG_TYPE_EXPAND_SZ) ||
      !RegSetValue(REG_ROOT_LOCAL_MACHINE, kSourceKey, "CategoryCount", &categories,
                   sizeof categories, REG_TYPE_DWORD)) {
    LogWrite("tarvik.dll: could not create registry key (Error %u)", static_cast<unsigned>(errno));
    return 0;
  }
  return 1;
}

// Text of a category (1 to 4) or event id in German (1031) or English
// (1033), ending with "\r\n"; none when unknown.
ZUVA_EXPORT const char* TarvikMessage(uint32_t id, unsigned language) {
  return EventLogMessage(id, language);
}

// The entry point: registers the source at load and always allows the load.
__attribute__((constructor)) static void TarvikDllMain() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&InitEventSource), &info) && info.dli_fname)
    InitEventSource(info.dli_fname);
}
