// faxversion.cpp - version texts of the fax writers.
#include "fax/faxversion.h"

#include <atomic>
#include <cstdio>

#include "common/sysdefs.h"

namespace {
// The parts are separate atomics, so a text formatted while FaxSetVersion runs can mix old and new
// numbers; set the version before writing starts.
std::atomic<int> g_version[4] = {ZUVA_VERSION_MAJOR, ZUVA_VERSION_MINOR, ZUVA_VERSION_PATCH,
                                 ZUVA_VERSION_BUILD};
}

void FaxSetVersion(int major, int minor, int release, int build) {
  g_version[0] = major;
  g_version[1] = minor;
  g_version[2] = release;
  g_version[3] = build;
}

void FaxSoftwareText(char* out, size_t size) {
  // Cut to size, terminator included; 3, 0, 27, 34 gives "ZUVADM 3.0.27-34".
  snprintf(out, size, "ZUVADM %d.%d.%d-%d", g_version[0].load(), g_version[1].load(),
           g_version[2].load(), g_version[3].load());
}

void FaxProducerText(char* out, size_t size) {
  // load() is needed because an atomic object can't pass through variadic arguments.
  snprintf(out, size, "ZUVA Dialog Manager %d.%d.%d.%d", g_version[0].load(), g_version[1].load(),
           g_version[2].load(), g_version[3].load());
}
