// checksum.h - CRC-32 and MD5 over byte buffers.
//
// Crc32Update is the reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320,
// initial and final inversion): start with 0 and pass the previous result on
// to continue over further pieces. Crc32Table is the standard 256-entry
// table behind it; StrSet hashes with the same table.
//
// The MD5 functions are the message digest of RFC 1321. Md5Digest hashes one
// buffer; Md5Init/Md5Update/Md5Final hash data in pieces (Md5Final clears the
// context). None of these can fail.
//
// Callers: StrSet (hash), the mail code (job GUIDs from message ids), the
// web servers and the log snapshot.
#pragma once

#include "common/sysdefs.h"

uint32_t Crc32Update(uint32_t crc, const void* data, size_t length);
const uint32_t* Crc32Table();

struct Md5Context {
  uint32_t state[4];
  uint64_t bits;        // message length in bits so far
  uint8_t buffer[64];   // the block being filled
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, size_t length);
void Md5Final(uint8_t digest[16], Md5Context* ctx);
void Md5Digest(uint8_t digest[16], const void* data, size_t length);
// The block step and the little-endian word/byte conversions of RFC 1321
// (length in bytes for both conversions; a multiple of 4).
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
void Md5Encode(uint8_t* out, const uint32_t* in, size_t length);
void Md5Decode(uint32_t* out, const uint8_t* in, size_t length);
