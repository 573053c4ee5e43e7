// membuf.h - the growable byte buffer.
//
// MemBuf collects output whose size is not known beforehand: web pages,
// CGI output, rendered templates, fax files. The record is owned by the
// caller (MemBufInit before use, MemBufFree after); data is null until the
// first append and holds bytes without a terminator (append a zero byte for
// a text). Growth is geometric: a quarter of the current total, at least
// 16 KiB and at most 1 MiB beyond what the append needs.
//
// An append that cannot be satisfied - memory exhausted, or a total that
// would not fit the 32-bit size - is logged and ends the process: callers
// never see a buffer that silently lost bytes.
#pragma once

#include "common/sysdefs.h"

struct MemBuf {
  uint32_t total;     // bytes used
  uint32_t capacity;  // bytes allocated
  uint8_t* data;
};

void MemBufInit(MemBuf* buf);
void MemBufFree(MemBuf* buf);
// Appends length bytes; a missing buffer or bytes or a length of 0 does
// nothing.
void MemBufAppend(MemBuf* buf, const void* bytes, size_t length);
