// uuid.cpp - GUIDs from libuuid and their texts.
#include "common/uuid.h"

#include <uuid/uuid.h>

#include <cstdio>

#include "common/strings.h"

// Draws GUIDs from libuuid and writes them as narrow or wide text. The create functions chain
// generator and formatter, and the wide formatter goes through the narrow one, so both share one
// layout.
int UuidNew(Guid* guid) {
  uuid_t b;
  uuid_generate(b);
  // Widening comes before the shift, as b[0] << 24 in a signed int would overflow from 0x80 up.
  // Bytes 12 34 56 78 give 0x12345678.
  guid->data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  guid->data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  guid->data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) guid->data4[i] = b[8 + i];
  return 0;
}

char* UuidFormat(char* out, size_t size, const Guid* guid) {
  // Holds the full text, so cutting is left to StrLCpy.
  char text[UUID_TEXT_SIZE];
  snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           guid->data1, guid->data2, guid->data3, guid->data4[0], guid->data4[1],
           guid->data4[2], guid->data4[3], guid->data4[4], guid->data4[5], guid->data4[6],
           guid->data4[7]);
  StrLCpy(out, text, size);
  return out;
}

char16_t* UuidFormatW(char16_t* out, size_t size, const Guid* guid) {
  char text[UUID_TEXT_SIZE];
  UuidFormat(text, sizeof text, guid);
  char16_t wide[UUID_TEXT_SIZE];
  StrLatin1ToWide(wide, sizeof wide, text);
  StrLCpyW(out, wide, size);
  return out;
}

int UuidCreateText(char* out, size_t size) {
  Guid g;
  int rc = UuidNew(&g);
  UuidFormat(out, size, &g);
  return rc;
}

int UuidCreateTextW(char16_t* out, size_t size) {
  Guid g;
  int rc = UuidNew(&g);
  UuidFormatW(out, size, &g);
  return rc;
}
