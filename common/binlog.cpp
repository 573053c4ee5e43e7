// binlog.cpp - the binary log (see binlog.h).
#include "common/binlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "common/files.h"

namespace {

struct Queue {
  std::mutex lock;  // guards the records and is held while a batch is written
  std::deque<std::vector<uint8_t>> records;
  // The writer sleeps until a record is queued; `queued` is guarded by lock.
  std::condition_variable wake;
  bool queued = false;
  std::once_flag started;
  std::string path;
};

Queue& Q() {
  static Queue* q = new Queue;  // the writer thread may outlive static destruction
  return *q;
}

bool MakeFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0770) == 0 || errno == EEXIST) {
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  char* slash = strrchr(buf, '/');
  if (!slash) return "";
  *slash = 0;
  return buf;
}

std::string ProgramBase() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "zuva";
  buf[n] = 0;
  std::string name = strrchr(buf, '/') ? strrchr(buf, '/') + 1 : buf;
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
    name.resize(name.size() - deleted.size());
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// "log/" in the suite's common data folder, else in the program's folder,
// else the private temporary folder.
std::string Folder() {
  char buf[PATH_MAX];
  if (SysAppDataFolder(buf, sizeof buf, 1)) {
    std::string dir = buf;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += "log";
    if (MakeFolder(dir)) return dir + "/";
  }
  std::string own = ProgramDir();
  if (!own.empty() && MakeFolder(own + "/log")) return own + "/log/";
  if (SysTempFolder(buf, sizeof buf)) {
    std::string dir = buf;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
  }
  return "/tmp/";
}

uint64_t LocalMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  int64_t local = static_cast<int64_t>(ts.tv_sec) + tm.tm_gmtoff;
  return static_cast<uint64_t>(local * 1000 + ts.tv_nsec / 1000000);
}

// Writes the queued records when the file opens; otherwise they stay.
void WriteQueued() {
  Queue& q = Q();
  {
    std::lock_guard<std::mutex> g(q.lock);
    if (q.records.empty()) return;
  }
  if (q.path.empty()) return;
  // The log folder is the group's: never through a planted link or FIFO.
  int fd = FileOpenRegular(q.path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0660);
  if (fd < 0) return;
  std::lock_guard<std::mutex> g(q.lock);
  while (!q.records.empty()) {
    const std::vector<uint8_t>& r = q.records.front();
    size_t done = 0;
    while (done < r.size()) {
      ssize_t n = write(fd, r.data() + done, r.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < r.size()) break;  // the disk is full: keep it for the next pass
    q.records.pop_front();
  }
  close(fd);
}

// Sleeps until a record is queued, then gives the records that follow it a
// tenth of a second to join the batch, as a pass every 100 ms would. An
// idle process is not woken; records kept by a failed write are tried again
// every 100 ms as before.
void WriterThread() {
  Queue& q = Q();
  struct sched_param sp = {};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp);
  for (;;) {
    {
      std::unique_lock<std::mutex> g(q.lock);
      q.wake.wait(g, [&q] { return q.queued; });
      q.queued = false;
    }
    usleep(100 * 1000);
    WriteQueued();
    std::lock_guard<std::mutex> g(q.lock);
    if (!q.records.empty()) q.queued = true;
  }
}

void Start() {
  Queue& q = Q();
  std::call_once(q.started, [&q] {
    char path[PATH_MAX];
    if (BinLogGetPath(path, sizeof path, nullptr)) q.path = path;
    atexit(BinLogFlush);
    try {
      std::thread(WriterThread).detach();
    } catch (...) {
      // Without the writer the records still reach the file at exit.
    }
  });
}

// Appends text with its terminator, leaving `reserve` bytes for what follows.
void Append(BinLogStrings* area, const char* text, size_t reserve) {
  size_t used = area->used;
  if (used + reserve >= BINLOG_STRING_AREA) return;
  size_t room = BINLOG_STRING_AREA - used - reserve;  // at least 1
  size_t n = text ? strlen(text) : 0;
  if (n > room - 1) n = room - 1;
  if (n) memcpy(area->text + used, text, n);
  area->text[used + n] = 0;
  area->used = static_cast<uint16_t>(used + n + 1);
}

}  // namespace

void BinLogQueueInit() { (void)Q(); }

// The queue exists before the program's entry point runs.
__attribute__((constructor)) static void BinLogStaticInit() { BinLogQueueInit(); }

int BinLogGetFolder(char* out, size_t size) {
  static const std::string folder = Folder();
  return StrLCpy(out, folder.c_str(), size) < size ? 1 : 0;
}

int BinLogGetPath(char* out, size_t size, const char* name) {
  if (!BinLogGetFolder(out, size)) return 0;
  std::string file = name && *name ? std::string(name) : ProgramBase() + ".binlog";
  return StrLCat(out, file.c_str(), size) < size ? 1 : 0;
}

void BinLogWrite(void* record) {
  if (!record) return;
  auto* h = static_cast<BinLogHeader*>(record);
  uint16_t size = h->size;
  if (size < sizeof(BinLogHeader)) return;
  Start();
  uint64_t ms = LocalMillis();
  for (int i = 0; i < 6; ++i) h->time[i] = static_cast<uint8_t>(ms >> (8 * i));
  const auto* bytes = static_cast<const uint8_t*>(record);
  std::vector<uint8_t> copy(bytes, bytes + size);
  Queue& q = Q();
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(q.lock);
    q.records.push_back(std::move(copy));
    wake = !q.queued;
    q.queued = true;
  }
  if (wake) q.wake.notify_one();
}

void BinLogWriteState(uint32_t state) {
  BinLogStateRecord r = {};
  r.header.size = sizeof r;
  r.state = state;
  BinLogWrite(&r);
}

void BinLogWriteCall(int32_t value1, int32_t value2, int32_t value3, const char* const strings[5]) {
  BinLogCallRecord r;
  memset(&r, 0, sizeof r);
  r.header.size = sizeof r;
  r.value1 = value1;
  r.value2 = value2;
  r.value3 = value3;
  for (size_t i = 0; i < 5; ++i) Append(&r.strings, strings ? strings[i] : nullptr, 4 - i);
  BinLogWrite(&r);
}

void BinLogAppendString(BinLogStrings* area, const char* text) {
  if (area) Append(area, text, 0);
}

void BinLogAppendNul(BinLogStrings* area) {
  if (area) Append(area, nullptr, 0);
}

void BinLogFlush() {
  if (Q().path.empty()) return;
  WriteQueued();
}
