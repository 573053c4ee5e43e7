// A plug-in with its own linked copy of the common library, for the test of
// the one restart flag per process.
#include <chrono>
#include <future>
#include <thread>

#include "common/csection.h"
#include "common/sysdefs.h"

// Called by the test through dlsym.
ZUVA_EXPORT int FlagPluginTimeOut(int limitMs, int holdMs);
ZUVA_EXPORT int FlagPluginGet();

// Times out a lock inside the plug-in: another thread holds the section for
// holdMs, this one enters with a limit of limitMs. Returns CSectionEnter's
// result (1: the wait went on until the holder left).
ZUVA_EXPORT int FlagPluginTimeOut(int limitMs, int holdMs) {
  CriticalSection section;
  CriticalSectionInit(&section);
  std::promise<void> entered;
  std::thread holder([&] {
    CSectionEnter(&section, 30000, "plugin_holder.cpp", 1);
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    CSectionLeave(&section, "plugin_holder.cpp", 2);
  });
  entered.get_future().wait();
  int rc = CSectionEnter(&section, limitMs, "plugin_waiter.cpp", 3);
  if (rc) CSectionLeave(&section, "plugin_waiter.cpp", 4);
  holder.join();
  CriticalSectionDelete(&section);
  return rc;
}

ZUVA_EXPORT int FlagPluginGet() { return SysRestartFlag().load(); }
