// shm.cpp - ShmOpen, ShmClose, ShmSectionSize over platform/ipc.
#include "common/shm.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ipc/ipc.h"

// Copies fields between the caller's ShmSection and a temporary IpcSection around the platform
// calls, so the caller's record alone carries the mapping from open to close.
static_assert(static_cast<uint32_t>(SHM_ERROR_INCOMPATIBLE) == static_cast<uint32_t>(IPC_ERROR_INCOMPATIBLE));

int ShmOpen(ShmSection* section, const char* name, size_t size) {
  if (!section) {
    errno = EINVAL;
    return 0;
  }
  // Wiped before the other checks so that later failures leave a closed record; one still open
  // would lose its mapping here.
  memset(section, 0, sizeof *section);
  if (!name || !*name || size == 0) {
    errno = EINVAL;
    return 0;
  }
  std::string global = std::string("Global\\") + name;
  IpcSection s;
  if (!IpcSectionOpen(&s, global.c_str(), size)) return 0;
  section->handle = s.fd;
  section->view = s.view;
  section->size = s.size;
  return 1;
}

void ShmClose(ShmSection* section) {
  if (!section) return;
  // The view tells open from closed, because a zeroed handle equals 0, a valid descriptor number.
  if (section->view) {
    IpcSection s;
    s.fd = section->handle;
    s.view = section->view;
    s.size = section->size;
    IpcSectionClose(&s);
  }
  memset(section, 0, sizeof *section);
}

size_t ShmSectionSize(int handle) {
  struct stat st;
  if (handle < 0 || fstat(handle, &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}
