// membuf.cpp - the growable byte buffer.
#include "common/membuf.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace {

constexpr uint64_t kMinStep = 16384;
constexpr uint64_t kMaxStep = 1048576;

[[noreturn]] void Fail(uint64_t bytes) {
  LogWrite("MemBufAppend: cannot allocate %llu bytes", static_cast<unsigned long long>(bytes));
  abort();
}

}  // namespace

void MemBufInit(MemBuf* buf) {
  if (!buf) return;
  buf->total = 0;
  buf->capacity = 0;
  buf->data = nullptr;
}

void MemBufFree(MemBuf* buf) {
  if (!buf) return;
  free(buf->data);
  MemBufInit(buf);
}

void MemBufAppend(MemBuf* buf, const void* bytes, size_t length) {
  if (!buf || !bytes || !length) return;
  // Sizes are 32-bit in the record; do the arithmetic in 64 bits so that a
  // total that would pass 4 GiB is caught instead of wrapping round to a
  // small allocation that the copy then overruns.
  uint64_t need = uint64_t(buf->total) + length;
  if (length > UINT32_MAX || need > UINT32_MAX) Fail(need);
  if (need > buf->capacity) {
    uint64_t step = buf->total / 4;
    if (step < kMinStep) step = kMinStep;
    if (step > kMaxStep) step = kMaxStep;
    uint64_t capacity = need + step;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    void* p = realloc(buf->data, capacity);
    if (!p) Fail(capacity);
    buf->data = static_cast<uint8_t*>(p);
    buf->capacity = static_cast<uint32_t>(capacity);
  }
  memcpy(buf->data + buf->total, bytes, length);
  buf->total = static_cast<uint32_t>(need);
}
