// strings.cpp - bounded string copies and the suite's string helpers.
#include "common/strings.h"

#include <cstring>

size_t StrLCpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
  }
  return len;
}

size_t StrLCat(char* dst, const char* src, size_t size) {
  size_t have = strnlen(dst, size);
  if (have == size) return size + strlen(src);
  return have + StrLCpy(dst + have, src, size - have);
}
