// shm.h - named shared memory sections of the suite.
//
// ShmOpen maps "Global\<name>" (platform/ipc), creating it zeroed when no
// other program has it open; an existing section smaller than asked for is
// refused with SHM_ERROR_INCOMPATIBLE in errno. A larger one is mapped whole
// and the record holds the whole size. Used for "zuvaSharedDialogList",
// "shared_dialog_info" and "dmtpSharedClientList"; the record belongs to the
// caller and is all zero while closed.
#pragma once

#include "common/sysdefs.h"

enum : uint32_t { SHM_ERROR_INCOMPATIBLE = 0x20000001 };

struct ShmSection {
  int handle;   // descriptor of the section (holds its lifetime lock)
  void* view;   // the mapping, none while closed
  size_t size;  // bytes mapped
};

// 1 or 0 (errno tells why).
int ShmOpen(ShmSection* section, const char* name, size_t size);
// Unmaps, closes and zeroes the record.
void ShmClose(ShmSection* section);
// Size of an open section as the system reports it, 0 when unknown.
size_t ShmSectionSize(int handle);
