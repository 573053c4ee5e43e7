// watchns.h - the watchdog tests' installation in a mount namespace: empty
// /var/lib, /run and /dev/shm as a fresh machine has them (no ZUVA_ROOT),
// and a child body of the test program run inside such a namespace.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace watchns {

// The installation's folders, empty, in this mount namespace; the per-user
// folders below the test's root.
inline int PrivateFolders(const char* testRoot) {
  for (const char* folder : {"/var/lib", "/run", "/dev/shm"})
    if (mount("none", folder, "tmpfs", 0, "mode=0755") != 0) {
      perror(folder);
      return 0;
    }
  std::string home = std::string(testRoot) + "/home";
  mkdir(home.c_str(), 0755);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  unsetenv("ZUVA_ROOT");
  return 1;
}

// Runs a child body of this program in a mount namespace of its own; an
// empty result where the machine allows none.
inline zt::RunResult InNamespace(const std::string& child, int timeoutMs) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--mount"});
  if (cmd.empty()) return {};
  cmd.insert(cmd.end(), {zt::SelfPath(), "--zt-child=" + child, zt::Root()});
  return zt::Run(cmd, timeoutMs);
}

}  // namespace watchns
