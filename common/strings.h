// strings.h - bounded string copies and the suite's string helpers.
#pragma once

#include "common/sysdefs.h"

// Copies src into dst of `size` bytes (the size counts the terminator);
// returns strlen(src), the length that would have been needed.
size_t StrLCpy(char* dst, const char* src, size_t size);
// Appends src to dst of `size` bytes; returns the length that would have
// been needed for the whole text.
size_t StrLCat(char* dst, const char* src, size_t size);
