// A plug-in with its own linked copy of the common library, for the test of
// what that copy leaves behind when it is unloaded: it enters locks the way
// adapters do, keeps one section to the end, and enters a lock again from a
// static destructor that runs after its copy's owner table is gone.
#include "common/csection.h"
#include "common/sysdefs.h"

// Called by the test through dlsym.
ZUVA_EXPORT int UnloadPluginUseLocks(int* lateResults);

namespace {

// Initialised and used but never deleted, as a plug-in's static sections
// are: its owner entry is still in the table at the unload, and an owner
// record made for it after the table is gone would be left behind.
CriticalSection g_kept;

// Where the late enter and leave write their results (enter, leave).
int* g_lateResults = nullptr;

// Built when the plug-in is loaded, before its owner table exists, so its
// destructor runs after the table's at the unload.
struct LateLocker {
  ~LateLocker() {
    CriticalSection late;
    CriticalSectionInit(&late);
    int entered = CSectionEnter(&late, 1000, "late_locker.cpp", 1);
    int again = CSectionEnter(&g_kept, 1000, "late_locker.cpp", 2);
    int left = entered ? CSectionLeave(&late, "late_locker.cpp", 3) : 0;
    int leftKept = again ? CSectionLeave(&g_kept, "late_locker.cpp", 4) : 0;
    CriticalSectionDelete(&late);  // g_kept is never deleted
    if (g_lateResults) {
      g_lateResults[0] = entered && again;
      g_lateResults[1] = left && leftKept;
    }
  }
} g_lateLocker;

}  // namespace

// Enters and leaves the kept section and a short-lived one; 1 when every
// enter and leave succeeded.
ZUVA_EXPORT int UnloadPluginUseLocks(int* lateResults) {
  g_lateResults = lateResults;
  CriticalSectionInit(&g_kept);
  CriticalSection section;
  CriticalSectionInit(&section);
  int ok = CSectionEnter(&g_kept, 1000, "plugin_user.cpp", 1) &&
           CSectionEnter(&section, 1000, "plugin_user.cpp", 2) &&
           CSectionLeave(&section, "plugin_user.cpp", 3) &&
           CSectionLeave(&g_kept, "plugin_user.cpp", 4);
  CriticalSectionDelete(&section);
  return ok;
}
