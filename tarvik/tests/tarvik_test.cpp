// Tests of the event-log message library: registration at load, never
// changing an existing registration, and a failed registration.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "testsupport/testsupport.h"

namespace {

// Checks what loading the library does to the registry by really loading it and reading the values
// back. The first test loads it into this process, calls both exports through dlsym and compares
// the store file across a second load; it needs a store that holds no registration at its start.
// The second test loads it in a child process, because that load needs another ZUVA_ROOT.
const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZUVABOX";

std::string Library() { return zt::BinDir() + "/libtarvik.so"; }

std::string Value(const char* name) {
  char buf[1024] = "";
  if (!RegQueryValue(REG_ROOT_LOCAL_MACHINE, kKey, name, buf, sizeof buf, nullptr)) return "<none>";
  return buf;
}

uint32_t Dword(const char* name) {
  uint32_t v = 0;
  uint32_t type = 0;
  // A value of another type counts as missing, so a 7 stored as text fails the check.
  if (!RegQueryValue(REG_ROOT_LOCAL_MACHINE, kKey, name, &v, sizeof v, &type) || type != REG_TYPE_DWORD)
    return 0xFFFFFFFF;
  return v;
}

}  // namespace

TEST(Tarvik, LoadRegistersOnceAndKeepsAnExistingRegistration) {
  void* lib = dlopen(Library().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(Value("EventMessageFile"), Library());
  EXPECT_EQ(Value("CategoryMessageFile"), Library());
  EXPECT_EQ(Dword("TypesSupported"), 7u);
  EXPECT_EQ(Dword("CategoryCount"), 4u);
  uint32_t type = 0;
  char buf[512];
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, kKey, "EventMessageFile", buf, sizeof buf, &type));
  EXPECT_EQ(type, REG_TYPE_EXPAND_SZ);

  auto init = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "InitEventSource"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init("/opt/other/libtarvik.so"), 1);
  EXPECT_EQ(Value("EventMessageFile"), Library());

  auto message = reinterpret_cast<const char* (*)(uint32_t, unsigned)>(dlsym(lib, "TarvikMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message(0x400203EA, 1033), "The ZUVA server was started:%1\r\n");
  EXPECT_STREQ(message(4, 1031), "Allgemein\r\n");
  EXPECT_EQ(message(0x400203FF, 1033), nullptr);
  dlclose(lib);

  // Loading it again changes nothing.
  char common[1024];
  ASSERT_TRUE(SysCommonAppDataFolder(common, sizeof common));
  std::string store = std::string(common) + "machine.reg";
  std::string before = zt::ReadFile(store);
  // ReadFile gives an empty string for a missing file; this makes sure the comparison below is not
  // between two empty strings.
  EXPECT_NE(before.find("EventMessageFile"), std::string::npos);
  lib = dlopen(Library().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  dlclose(lib);
  EXPECT_EQ(Value("EventMessageFile"), Library());
  EXPECT_EQ(zt::ReadFile(store), before);
}

ZT_CHILD(load) {
  void* lib = dlopen(argv[0], RTLD_NOW | RTLD_LOCAL);
  return lib ? 0 : 1;
}

TEST(Tarvik, UnwritableStoreStillLoadsAndLogs) {
  // A machine store that cannot be written: its file's place is a folder.
  std::string root = zt::Root() + "/readonly";
  char common[1024];
  ASSERT_TRUE(SysCommonAppDataFolder(common, sizeof common));
  std::string rel = std::string(common).substr(zt::Root().size());
  // A folder in the file's place stops the write even for root, whom permission bits would not
  // stop. The log folder is made along with it, since the log is read from there below.
  ASSERT_EQ(zt::Shell("mkdir -p '" + root + rel + "machine.reg' '" + root + "/lib/ZUVABOX/log'"), 0);
  zt::RunResult r = zt::Run({zt::SelfPath(), "--zt-child=load", Library()}, 20000, {"ZUVA_ROOT=" + root});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string log = zt::ReadFile(root + "/lib/ZUVABOX/log/tarvik_test.log");
  EXPECT_NE(log.find("tarvik.dll: could not create registry key (Error "), std::string::npos) << log;
}
