// binlog.h - the binary log: fixed records appended to "<program>.binlog".
//
// Records are copied onto a queue and written by a writer thread every
// 100 ms (idle priority) and by BinLogFlush, which the end of the process
// calls; records of one process reach the file in queue order. The binary
// log never reports failures: records wait in memory until the file can be
// written. Layout (little-endian): an 8-byte header of the local time taken
// as if it were UTC in milliseconds since 1970 (low 48 bits) and the record
// size including the header.
#pragma once

#include "common/sysdefs.h"

#pragma pack(push, 2)
struct BinLogHeader {
  uint8_t time[6];
  uint16_t size;
};

enum : uint32_t {
  BINLOG_STARTED = 1,
  BINLOG_STOPPED = 2,
  BINLOG_KILLED = 3,
  BINLOG_RESTARTING = 4,
  BINLOG_DIALOGS_STARTED = 0x1000001,
  BINLOG_DIALOGS_STOPPED = 0x1000002,
};

struct BinLogStateRecord {
  BinLogHeader header;
  uint32_t state;
};

enum : size_t { BINLOG_STRING_AREA = 512 };

struct BinLogStrings {
  uint16_t used;
  char text[BINLOG_STRING_AREA];
};

struct BinLogCallRecord {
  BinLogHeader header;
  int32_t value1;
  int32_t value2;
  int32_t value3;
  BinLogStrings strings;
};
#pragma pack(pop)

static_assert(sizeof(BinLogHeader) == 8);
static_assert(sizeof(BinLogStateRecord) == 12);
static_assert(offsetof(BinLogStateRecord, state) == 8);
static_assert(sizeof(BinLogCallRecord) == 534);
static_assert(offsetof(BinLogCallRecord, strings) == 20);
static_assert(offsetof(BinLogCallRecord, strings.text) == 22);

// Stamps the header's time and queues a copy (its size from the header,
// which the caller sets).
void BinLogWrite(void* record);
void BinLogWriteState(uint32_t state);
// Five strings (entries may be none); together they are cut to fit.
void BinLogWriteCall(int32_t value1, int32_t value2, int32_t value3, const char* const strings[5]);
void BinLogAppendString(BinLogStrings* area, const char* text);
void BinLogAppendNul(BinLogStrings* area);
// The binlog folder (created when missing) and a file in it: the given name
// or "<program>.binlog". Return 1 or 0.
int BinLogGetFolder(char* out, size_t size);
int BinLogGetPath(char* out, size_t size, const char* name);
// Writes every queued record now.
void BinLogFlush();
void BinLogQueueInit();
