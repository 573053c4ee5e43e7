// scramble.h - the secret scrambler: Blowfish run as a byte stream whose
// feedback register is enciphered before every byte and fed with the plain
// byte, in place, the same routine both ways.
//
// The key (16 bytes) and the 64-bit start value are installation settings
// kept in one key file, the common data folder's "zuva.key" (24 bytes: the
// key, then the start value big-endian; mode 0640, group of the suite),
// created with random bytes by the installation. No program creates it on
// the fly: without it, secrets can be neither read nor stored, and that is
// logged once.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/sysdefs.h"

struct ScrambleContext {
  uint32_t p[18];
  uint32_t s[4][256];
};

void ScrambleSetKey(ScrambleContext* ctx, const uint8_t* key, size_t keyLength);
void ScrambleBlock(const ScrambleContext* ctx, uint32_t* left, uint32_t* right);
uint32_t ScrambleRound(const ScrambleContext* ctx, uint32_t half);
// Enciphers (decipher 0) or deciphers length bytes in place; the feedback
// register starts at `start` (left half in the upper 32 bits).
void ScrambleBuffer(const uint8_t* key, size_t keyLength, uint64_t start, uint8_t* data,
                    size_t length, int decipher);

enum : size_t { SCRAMBLE_KEY_SIZE = 16, SCRAMBLE_KEY_FILE_SIZE = 24 };
// Path of the installation's key file.
int ScrambleKeyFilePath(char* out, size_t size);
// Scrambles with the installation's key and start value (length 0 only
// loads the key); 0 when the key
// file is missing or unreadable (logged once per process).
int ScrambleSecret(uint8_t* data, size_t length, int decipher);
// Installation step: creates the key file with random bytes (O_EXCL, mode
// 0640, the suite's group). 0 when it exists already or cannot be made.
int ScrambleCreateKeyFile(const char* path);
// The same with the given group, which a process that cannot know the
// suite's group from its start (the installer, right after making the
// account) names itself; 0 also when the group cannot be set.
int ScrambleCreateKeyFileGroup(const char* path, gid_t group);
