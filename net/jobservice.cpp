// jobservice.cpp - the job services' callback, ring record and log line.
#include "net/jobservice.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "common/strings.h"

// Guards a service's callback, counts the owners of shared job records, prepares ring records and
// writes time-stamped log lines. JobCallback::Set swaps the pointer without taking the lock that
// Call holds, so it does not wait for a running callback. A JobOwners entry lives from Share until
// its last Release or LetGo, with one mutex over the table.
int JobCallback::Set(JobCallbackFn callback) {
  if (callback) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(callback), &info) == 0) return 0;
  }
  callback_.store(callback);
  return 1;
}

int JobCallback::Call(int handle, int event, int value, int length, const void* data, bool* timedOut) {
  *timedOut = false;
  std::call_once(once_, [this] { CriticalSectionInit(&lock_); });
  if (!CSectionWaitAt(&lock_, 30, __FILE__, __LINE__)) {
    *timedOut = true;
    return -1;
  }
  // Loaded only after the wait, so a callback changed in the meantime is the one used.
  JobCallbackFn fn = callback_.load();
  int answer = fn ? fn(handle, event, value, length, data) : 0;
  CriticalSectionLeave(&lock_);
  return answer;
}

namespace {

uintptr_t Key(const void* record) { return ~reinterpret_cast<uintptr_t>(record); }

}  // namespace

void JobOwners::Share(const void* record, int owners, int tag) {
  std::lock_guard<std::mutex> g(lock_);
  entries_[Key(record)] = Entry{owners, tag};
}

bool JobOwners::LetGo(const void* record) { return Release(record, nullptr) != 0; }

int JobOwners::Release(const void* record, int* tag) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(Key(record));
  if (it == entries_.end()) return -1;
  if (tag) *tag = it->second.tag;
  // With two owners the first release leaves 1 and answers 0, the second reaches 0 and erases the
  // entry.
  if (--it->second.owners > 0) return 0;
  entries_.erase(it);
  return 1;
}

JobRingRecord::JobRingRecord(const char* caller, const char* module) {
  StrLCpy(calling, caller ? caller : "", sizeof calling);
  StrLCpy(called, module ? module : "", sizeof called);
  // These point into the record itself, so a copied record would still point at the buffers of the
  // first.
  info.calling = calling;
  info.called = called;
  info.redirecting = redirecting;
  info.empty3 = "";
  info.empty4 = "";
}

bool JobLogLine(const char* name, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char line[1100];
  int n = snprintf(line, sizeof line, "[%02d.%02d.%04d %02d:%02d:%02d] %s\n", tm.tm_mday, tm.tm_mon + 1,
                   tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  if (n < 0) return false;
  return LogAppendLine(name, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}
