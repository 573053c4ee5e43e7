// moduleconfig.h - how an adapter describes its own settings to the GUI.
//
// An adapter that has settings exports GetConfigInfo, which hands out a
// static table of ModuleConfigField, one per setting; the GUI builds a form
// from it, fills it from the profile and on "OK" writes every field back
// to its section and key, where the adapter reads it. The table stays
// owned by the adapter (the GUI keeps the library loaded while it runs).
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
  MODULE_CONFIG_INT = 1,     // a number, at most 9 digits
  MODULE_CONFIG_TEXT = 2,
  MODULE_CONFIG_DIGITS = 3,  // a text of digits
  MODULE_CONFIG_FOLDER = 4,  // a folder; empty = the program folder
};

// The layout for 64-bit adapters: three text pointers, a pointer-sized
// word the GUI does not read, the type, three more unread words and the
// maximum length of a text, digits or folder field (0 = none given).
struct ModuleConfigField {
  const char* section;
  const char* key;
  const char* label;  // left of the field, also the folder picker's title
  uintptr_t reserved;
  int32_t type;
  uint32_t unused[3];
  uint32_t maxLength;
};
static_assert(offsetof(ModuleConfigField, section) == 0);
static_assert(offsetof(ModuleConfigField, key) == 8);
static_assert(offsetof(ModuleConfigField, label) == 16);
static_assert(offsetof(ModuleConfigField, reserved) == 24);
static_assert(offsetof(ModuleConfigField, type) == 32);
static_assert(offsetof(ModuleConfigField, unused) == 36);
static_assert(offsetof(ModuleConfigField, maxLength) == 48);
static_assert(sizeof(ModuleConfigField) == 56);

// Nonzero on success with the table's address and its number of entries.
extern "C" int GetConfigInfo(const ModuleConfigField** table, int* count);
using GetConfigInfoFn = decltype(&GetConfigInfo);
