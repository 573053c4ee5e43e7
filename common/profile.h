// profile.h - the suite's profile "zuva.zbp": an INI file read and written
// by section and key.
//
// Sections and keys compare without regard to case, the first match wins,
// blanks and one pair of quotes around a value are stripped. A null section
// means "main". Every getter (except ProfileGetStruct) writes back the value
// it read, so every key a program asked for is present in the file. Writes
// change only their own line (comments, order and line ends stay; a new key
// goes behind the last key of its section, a new section at the end) and
// replace the file atomically (temporary file with the old mode and group,
// renamed over it) under an flock on "<profile>.lock"; a getter's read and
// its write-back hold the same lock. Secrets are stored as the 66-digit
// structure form of a scrambled 32-byte block.
//
// The profile path is fixed at the first use (ProfileLocate) or named with
// ProfileSetFileName. Nothing here fails towards the caller: a missing file
// reads as empty values and the first write creates it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/sysdefs.h"

int ProfileLocate(const char* fileName);
// Names the profile file explicitly (a restarted program passes it on, tests
// use their own); also forgets the cached base folder.
void ProfileSetFileName(const char* path);
const char* ProfileGetFileName();
void ProfileAppendFileName(char* buffer, size_t size, const char* fileName);
// The profile-path field of the program's own process entry: ProfileLocate
// copies the path into it on every call once it is set.
void ProfileSetEntryPathField(char* field, size_t size);

char* ProfileGetString(const char* section, const char* key, char* out, size_t size);
char* ProfileGetPath(const char* section, const char* key, char* out, size_t size);
int ProfileGetYesNo(const char* section, const char* key);
int32_t ProfileGetInt(const char* section, const char* key);
int64_t ProfileGetInt64(const char* section, const char* key);
char* ProfileGetPassword(const char* section, const char* key, char* out, size_t size);
int ProfileGetStruct(const char* section, const char* key, void* block, size_t size);

int ProfileSetString(const char* section, const char* key, const char* text);
int ProfileSetYesNo(const char* section, const char* key, int flag);
int ProfileSetInt(const char* section, const char* key, int32_t value);
int ProfileSetInt64(const char* section, const char* key, int64_t value);
int ProfileSetStruct(const char* section, const char* key, const void* block, size_t size);
int ProfileSetPath(const char* section, const char* key, const char* path);
int ProfileSetPassword(const char* section, const char* key, const char* text);
void ProfilePurgeSection(const char* section);
// Removes the whole section, its header, keys and comments, in one write;
// 1 when done or when there was no such section.
int ProfileDeleteSection(const char* section);
const char* ProfileReadName(const char* profileFile);

// Test seam: the profile's reads go through this function in the place of
// read(2) (an injected failing read); null restores read(2).
typedef ssize_t (*ProfileReadFn)(int fd, void* buffer, size_t size);
void ProfileSetReadHook(ProfileReadFn fn);
