// One restart flag per process. Built twice: as a program that exports the
// flag's accessor (ZT_SHARED_RESTART_FLAG=1, as the server does), where a
// lock that times out inside a plug-in sets the program's flag, and as one
// that does not, where the plug-in falls back to a flag of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "common/csection.h"
#include "testsupport/testsupport.h"

TEST(RestartFlag, PluginLockTimeOutReachesTheProgramOnlyWhenExported) {
  std::string path = zt::BinDir() + "/csection_flag_plugin.so";
  void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  auto timeOut = reinterpret_cast<int (*)(int, int)>(dlsym(plugin, "FlagPluginTimeOut"));
  auto pluginFlag = reinterpret_cast<int (*)()>(dlsym(plugin, "FlagPluginGet"));
  ASSERT_NE(timeOut, nullptr);
  ASSERT_NE(pluginFlag, nullptr);
  // The plug-in hides its copy of the accessor whatever the program does.
  EXPECT_EQ(dlsym(plugin, ZUVA_RESTART_FLAG_SYMBOL), nullptr);

  SysRestartFlag().store(0);
  ASSERT_EQ(pluginFlag(), 0);
  EXPECT_EQ(timeOut(100, 400), 1);  // reported, flag set, still entered
  EXPECT_EQ(pluginFlag(), 1);

#if ZT_SHARED_RESTART_FLAG
  EXPECT_NE(dlsym(RTLD_DEFAULT, ZUVA_RESTART_FLAG_SYMBOL), nullptr);
  EXPECT_EQ(SysRestartFlag().load(), 1);
  SysRestartFlag().store(0);  // the server clears it at start
  EXPECT_EQ(pluginFlag(), 0);
#else
  EXPECT_EQ(dlsym(RTLD_DEFAULT, ZUVA_RESTART_FLAG_SYMBOL), nullptr);
  EXPECT_EQ(SysRestartFlag().load(), 0);
#endif
  dlclose(plugin);
}
