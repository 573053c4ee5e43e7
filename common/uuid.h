// uuid.h - new GUIDs and their UUID texts.
//
// A Guid holds the fields of the suite's GUID record in their native order:
// a 32-bit field, two 16-bit fields and eight bytes. UuidNew fills one from
// the system's UUID generator (libuuid); its 16 bytes are big-endian, so
// the three numeric fields are read big-endian and the text of the Guid is
// the text libuuid itself gives for the same bytes.
//
// Texts are "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" in lower-case
// hexadecimal, 36 characters (37 with the terminator); a smaller buffer gets
// the cut text (StrLCpy). Callers: job and message ids of the mail, DMTP
// and web code; UuidFormat also shows other 16-byte values (digests) as
// GUID texts.
#pragma once

#include "common/sysdefs.h"

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "Guid is the 16-byte record");

enum : size_t { UUID_TEXT_SIZE = 37 };

// Returns 0 (the system's success) and fills *guid.
int UuidNew(Guid* guid);
// A new GUID as UUID text; returns UuidNew's result.
int UuidCreateText(char* out, size_t size);
int UuidCreateTextW(char16_t* out, size_t size);
// Formats the given GUID; returns out.
char* UuidFormat(char* out, size_t size, const Guid* guid);
char16_t* UuidFormatW(char16_t* out, size_t size, const Guid* guid);
