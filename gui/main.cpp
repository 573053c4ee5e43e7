// main.cpp - the administration GUI `zuvagui`.
#include "gui/gui.h"

#ifdef ZUVA_TEST_BUILD
#include <sanitizer/lsan_interface.h>

// fontconfig keeps its caches for the life of the process, and under xcb
// libdbus keeps its connection data.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif

int main(int argc, char** argv) { return GuiWinMain(argc, argv); }
