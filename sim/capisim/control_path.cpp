/*
 * Works out the control socket's path; an environment override skips the folder lookup.
 */
#include "sim/capisim/control_path.h"

#include <cstdlib>

#include "common/files.h"

namespace capisim {

std::string ControlSocketPath() {
  if (const char* env = std::getenv("ZUVA_CAPISIM_SOCKET"); env && *env) return env;
  char folder[4096];
  if (!SysRuntimeFolder(folder, sizeof folder)) return "";
  // No separator is added, so `folder` must already end in one.
  return std::string(folder) + "capisim.sock";
}

}  // namespace capisim
