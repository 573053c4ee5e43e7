// jobservice.h - what the two job services (DMTP and the SMTP server) share
// in their hand-over of jobs to the dialog manager and in their logs.
//
// Owns nothing process-wide: a JobCallback is the registered callback of
// one service with its lock; JobRingRecord is the call record a service
// passes with its ring; JobLogLine appends one time-stamped line to a
// service's log file. Callers: net/dmtp/dmtp.cpp, net/smtpd/smtpd.cpp.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "audio/audioapi.h"
#include "common/csection.h"

typedef int (*JobCallbackFn)(int handle, int event, int value, int length, const void* data);

// The dialog manager's callback of one service. Calls go one at a time
// under a timed lock (30 s), so jobs enter the dialog manager in turn.
class JobCallback {
 public:
  // 1, or 0 for a pointer that lies in no loaded object (then unchanged);
  // null unregisters.
  int Set(JobCallbackFn callback);
  // The callback's answer, 0 without a callback; -1 and *timedOut when the
  // lock could not be had within 30 s.
  int Call(int handle, int event, int value, int length, const void* data, bool* timedOut);

 private:
  CriticalSection lock_;
  std::once_flag once_;
  std::atomic<JobCallbackFn> callback_{nullptr};
};

// Job records handed to dialogs, each with its number of owners (the side
// that made it and the dialog); whoever lets go last frees it. Keyed by the
// address inverted, so the table does not keep a leaked record reachable
// for the leak checker. A tag rides along for the freeing side.
class JobOwners {
 public:
  void Share(const void* record, int owners, int tag = 0);
  // One owner lets go: true when no other holds the record, also for a
  // record never shared (the caller frees it).
  bool LetGo(const void* record);
  // A dialog's release: -1 a record not shared here, 0 still held, 1 the
  // last owner went (the caller frees it; *tag, when given, its tag).
  int Release(const void* record, int* tag);

 private:
  struct Entry {
    int owners;
    int tag;
  };
  std::mutex lock_;
  std::unordered_map<uintptr_t, Entry> entries_;
};

// The call record of a job's ring: the adapter's ring record with its
// three 128-byte number buffers, since the selection may write a
// forwarding number into `called` and keeps its own values in words 7 and
// 8 between the tries.
struct JobRingRecord {
  char calling[AUDIO_RING_NUMBER_SIZE] = "";
  char called[AUDIO_RING_NUMBER_SIZE] = "";
  char redirecting[AUDIO_RING_NUMBER_SIZE] = "";
  AudioRingInfo info{};
  JobRingRecord(const char* caller, const char* module);
};

// Appends "[dd.mm.yyyy hh:mm:ss] text" (local time, the text formatted, at
// most 1023 characters) to the file name of the log folder, opened for this
// line alone (it may be moved away between lines), in one write. False when
// the file cannot be opened.
bool JobLogLine(const char* name, const char* format, va_list args);
