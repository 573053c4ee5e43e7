// log.cpp - the text log: line form, first-line set-up, rotation, direct
// and queued writing, write-error reports.
//
// Direct mode opens the log with O_APPEND for every line and writes the
// whole line in one write(), so every process and every linked copy of the
// library can share one file without tearing lines. The first line of a
// process runs the set-up exactly once; lines that the set-up itself logs
// (the profile read of maxlogfilesize) are kept aside and written when it is
// complete, so the set-up never waits for itself.
#include "common/log.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/csection.h"
#include "common/files.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/thread.h"

// The binary log is flushed with the text log when the program has it
// linked in; a weak reference keeps it out of binaries that do not use it.
void BinLogFlush() __attribute__((weak));

namespace {

enum : size_t { kMessageSize = 224, kCutAt = 219 };
constexpr int kLockTimeoutMs = 30000;
constexpr long long kDefaultMaxSize = 2097152;
constexpr uint32_t kEventWriteError = 0xC00203F5;
constexpr int kEventTypeError = 1;
constexpr int kEventCategoryLog = 4;

struct LogState {
  std::atomic<int> mode{0};
  std::atomic<uint32_t> flags{0};
  std::atomic<const void*> module{nullptr};
  char path[ZUVA_MAX_PATH] = "";

  std::mutex initMutex;
  std::atomic<bool> ready{false};
  std::vector<std::string> pending;  // lines logged by the set-up itself

  CriticalSection lock;  // guards the queue and the direct write
  bool echo = false;
  std::list<std::string> queue;  // allocates nothing while empty
  bool writerStarted = false;

  // The writer sleeps until a line is queued; `queued` is set under
  // wakeMutex by Emit and cleared by the writer before it drains.
  std::mutex wakeMutex;
  std::condition_variable wake;
  bool queued = false;

  std::mutex errorMutex;
  uint32_t lastError = 0;
  std::atomic<LogEventSink> sink{nullptr};

  int noLogFd = -1;  // held while this process keeps logging off

  LogState() { CriticalSectionInit(&lock); }
};

// The state is never destroyed: threads and static destructors may log
// while the process ends. It lives in static storage, not on the heap, so a
// library that is unloaded leaves nothing behind.
LogState& St() {
  alignas(LogState) static unsigned char storage[sizeof(LogState)];
  static LogState* s = new (storage) LogState;
  return *s;
}

thread_local bool tlInSetup = false;
// Set while this thread waits for the log lock: a line logged meanwhile is
// the lock's own time-out report, written without the lock.
thread_local bool tlWaitingForLock = false;

int EnterLock(unsigned line) {
  tlWaitingForLock = true;
  // A time-out is reported with this file and line and where the lock was
  // last entered, sets the restart flag and comes back without the lock.
  int held = CSectionEnterOrGiveUp(&St().lock, kLockTimeoutMs, __FILE__, line);
  tlWaitingForLock = false;
  return held;
}

void LeaveLock(unsigned line) { CSectionLeave(&St().lock, __FILE__, line); }

std::string NoLogPath() {
  char folder[ZUVA_MAX_PATH];
  if (!SysRuntimeFolder(folder, sizeof folder)) return std::string();
  return std::string(folder) + "MutexNoLog";
}

// True when another process holds "MutexNoLog". F_OFD_GETLK only asks: it
// takes nothing, so first lines of several processes never see each other.
bool NoLogHeld() {
  std::string path = NoLogPath();
  if (path.empty()) return false;
  int fd = FileOpenRegular(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

std::string FormatLine(const char* format, va_list ap) {
  char msg[kMessageSize];
  int n = vsnprintf(msg, sizeof msg, format, ap);
  if (n < 0 || n >= static_cast<int>(sizeof msg)) {
    if (n < 0) msg[0] = 0;  // a failed format leaves nothing to keep
    size_t have = strlen(msg);
    if (have > kCutAt) have = kCutAt;
    memcpy(msg + have, " ...", 5);
  }
  for (char* p = msg; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 1 && c <= 31) *p = ' ';
  }
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char line[kMessageSize + 64];  // room for any year the fields could hold
  snprintf(line, sizeof line, "[%02d.%02d.%04d %02d:%02d:%02d] %s\r\n", tm.tm_mday, tm.tm_mon + 1,
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
  return line;
}

// Opens the log for appending and holds a shared flock on it while the
// caller writes. A rotation moves the log aside and then takes the lock
// exclusively once: writers that had opened the old file finish first, and
// a writer that locks the old file afterwards finds that the name now means
// another file and opens that one. So no line goes into a file that is
// about to be zipped and deleted.
//
// The log folder is the group's, and a root process logs there too: a link,
// a FIFO or a second name planted in the log's place is refused like a
// folder that cannot be written (the write error is reported), never
// followed or waited on.
int OpenAppend(const char* path) {
  int fd = FileOpenRegular(path, O_WRONLY | O_APPEND, 0);
  if (fd < 0 && errno == ENOENT) {
    fd = FileOpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0660);
    if (fd >= 0) SysSecureFd(fd, SysOpenSecurity(0)->fileMode);
  }
  return fd;
}

int OpenLog(const char* path) {
  for (int tries = 0; tries < 100; ++tries) {
    int fd = OpenAppend(path);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    struct stat opened, named;
    if (fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
      return fd;
    }
    close(fd);
  }
  errno = ESTALE;
  return -1;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Echo(const std::string& line) {
  if (St().echo && !(St().flags & LOG_FLAG_NO_ECHO)) {
    ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    (void)n;
  }
}

// Writes one line; returns the error code of a failed open or write, else 0.
// The caller reports it once it no longer holds the log lock.
uint32_t WriteDirect(const std::string& line) {
  LogState& s = St();
  uint32_t err = 0;
  int fd = OpenLog(s.path);
  if (fd < 0) {
    err = static_cast<uint32_t>(errno);
  } else {
    if (!WriteAll(fd, line.data(), line.size())) err = static_cast<uint32_t>(errno);
    close(fd);
  }
  Echo(line);
  return err;
}

// One pass of the queue: open, write every queued line in order, close.
void DrainQueue() {
  LogState& s = St();
  if (!EnterLock(__LINE__)) return;
  bool empty = s.queue.empty();
  LeaveLock(__LINE__);
  if (empty) return;
  int fd = OpenLog(s.path);
  if (fd < 0) {
    LogReportWriteError(static_cast<uint32_t>(errno));
    return;  // the lines stay queued for the next pass
  }
  for (;;) {
    std::string line;
    if (!EnterLock(__LINE__)) break;
    bool empty = s.queue.empty();
    if (!empty) {
      line = std::move(s.queue.front());
      s.queue.pop_front();
    }
    LeaveLock(__LINE__);
    if (empty) break;
    if (!WriteAll(fd, line.data(), line.size())) LogReportWriteError(static_cast<uint32_t>(errno));
    Echo(line);
  }
  close(fd);
}

void WakeWriter() {
  LogState& s = St();
  {
    std::lock_guard<std::mutex> g(s.wakeMutex);
    if (s.queued) return;  // a pass is due already
    s.queued = true;
  }
  s.wake.notify_one();
}

// Sleeps until a line is queued, then gives the lines that follow it a
// tenth of a second to join before one pass writes them all: the same
// batches and delay as a pass every 100 ms, but an idle process is not
// woken. Lines that a pass could not write are tried again 100 ms later.
unsigned WriterThread(void*) {
  LogState& s = St();
  struct sched_param sp = {};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp);
  for (;;) {
    {
      std::unique_lock<std::mutex> g(s.wakeMutex);
      s.wake.wait(g, [&s] { return s.queued; });
      s.queued = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DrainQueue();
    if (EnterLock(__LINE__)) {
      bool left = !s.queue.empty();
      LeaveLock(__LINE__);
      if (left) WakeWriter();
    }
  }
  return 0;
}

void Setup() {
  LogState& s = St();
  if (NoLogHeld()) {
    s.mode = LOG_MODE_OFF;
    return;
  }
  LogGetPath(s.path, sizeof s.path, nullptr);
  long long limit = ProfileGetInt("main", "maxlogfilesize");
  if (limit == 0) limit = kDefaultMaxSize;
  struct stat st;
  // Only the log itself is rotated: never what a link or a second name
  // planted in the group's log folder leads to, which the archive would
  // hand to the group.
  if (limit > 0 && lstat(s.path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size > limit)
    LogRotateFile(s.path);
  if (s.flags & LOG_FLAG_QUEUED) {
    SysThreadHandle writer = SysCreateThread(WriterThread, nullptr, nullptr);
    s.writerStarted = writer != nullptr;
    if (writer) SysCloseThread(writer);  // runs for the life of the process
  }
  s.echo = isatty(STDERR_FILENO) == 1;
}

void Emit(const std::string& line) {
  LogState& s = St();
  uint32_t err = 0;
  bool queued = false;
  if (tlWaitingForLock || !EnterLock(__LINE__)) {
    // the lock's time-out report, or a line after the time-out: written
    // without the lock, which this thread does not hold
    err = WriteDirect(line);
  } else {
    if ((s.flags & LOG_FLAG_QUEUED) && s.writerStarted) {
      s.queue.push_back(line);
      queued = true;
    } else {
      err = WriteDirect(line);
    }
    LeaveLock(__LINE__);
  }
  if (queued) WakeWriter();
  if (err) LogReportWriteError(err);
}

std::string ExtensionReplaced(const char* name, const char* ext) {
  std::string n = name;
  const char* dot = FileExtension(name);
  if (dot) n.resize(static_cast<size_t>(dot - name - 1));
  return n + ext;
}

std::string LogFolder() {
  LogState& s = St();
  char folder[ZUVA_MAX_PATH];
  if (s.mode == LOG_MODE_MODULE) {
    if (SysModuleFolder(s.module, folder, sizeof folder)) return folder;
  } else if (SysAppDataFolder(folder, sizeof folder, s.mode == 0 ? 1 : s.mode.load())) {
    std::string f = std::string(folder) + "log/";
    if (SysMakeFolder(f.c_str())) return f;
  }
  if (SysModuleFolder(s.module, folder, sizeof folder)) {
    std::string f = std::string(folder) + "log/";
    if (SysMakeFolder(f.c_str())) return f;
  }
  // no usable data or program folder: the private temporary folder
  if (SysTempFolder(folder, sizeof folder)) return folder;
  return "/tmp/";
}

bool CopyFileTail(const char* from, off_t offset, const char* to) {
  int in = FileOpenRegular(from, O_RDONLY, 0);
  if (in < 0) return false;
  int out = OpenLog(to);
  bool ok = out >= 0 && lseek(in, offset, SEEK_SET) == offset;
  char buf[65536];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = WriteAll(out, buf, static_cast<size_t>(n));
  close(in);
  if (out >= 0) close(out);
  return ok;
}

// Zips `file` into `archive` as one entry named `entry`, deflated at level
// 9 and dated with the file's last-write time in local time; returns the
// number of bytes zipped, or -1.
off_t ZipOne(const char* archive, const char* file, const char* entry) {
  int in = FileOpenRegular(file, O_RDONLY, 0);
  if (in < 0) return -1;
  struct stat st;
  fstat(in, &st);
  struct tm tm;
  time_t mt = st.st_mtime;
  localtime_r(&mt, &tm);
  zip_fileinfo zi = {};
  zi.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
  zi.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
  zi.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
  zi.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
  zi.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
  zi.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
  // The archive's name was claimed before; whatever stands there now is
  // written only when it is that plain file.
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  io.zopen64_file = [](voidpf, const void* name, int) -> voidpf {
    int fd = FileOpenRegular(static_cast<const char*>(name), O_WRONLY | O_TRUNC, 0);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!f && fd >= 0) close(fd);
    return f;
  };
  zipFile zf = zipOpen2_64(archive, APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) {
    close(in);
    return -1;
  }
  off_t total = 0;
  bool ok = zipOpenNewFileInZip64(zf, entry, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                                  st.st_size >= 0xFFFFFFFFLL ? 1 : 0) == ZIP_OK;
  char buf[65536];
  ssize_t n = 0;
  while (ok && (n = read(in, buf, sizeof buf)) > 0) {
    ok = zipWriteInFileInZip(zf, buf, static_cast<unsigned>(n)) == ZIP_OK;
    total += n;
  }
  ok = ok && n == 0;
  if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
  if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
  close(in);
  return ok ? total : -1;
}

}  // namespace

void LogWrite(const char* format, ...) {
  LogState& s = St();
  if (s.mode == LOG_MODE_OFF) return;
  va_list ap;
  va_start(ap, format);
  std::string line = FormatLine(format, ap);
  va_end(ap);
  if (!s.ready.load(std::memory_order_acquire)) {
    if (tlInSetup) {
      s.pending.push_back(line);  // written when the set-up is complete
      return;
    }
    std::vector<std::string> pending;
    {
      std::lock_guard<std::mutex> g(s.initMutex);
      if (!s.ready.load(std::memory_order_relaxed)) {
        tlInSetup = true;
        Setup();
        tlInSetup = false;
        pending.swap(s.pending);
        s.ready.store(true, std::memory_order_release);
      }
    }
    if (s.mode == LOG_MODE_OFF) return;
    for (const auto& p : pending) Emit(p);
  }
  Emit(line);
}

void LogSetModule(const void* module) { St().module = module; }

void LogSetFlags(uint32_t flags) { St().flags = flags; }

void LogSetMode(int mode) {
  LogState& s = St();
  if (mode == LOG_MODE_OFF && s.noLogFd < 0) {
    // Held for the life of the process: every first line of the suite
    // finds it and stays silent.
    std::string path = NoLogPath();
    int fd = path.empty() ? -1 : FileOpenRegular(path.c_str(), O_RDWR | O_CREAT, 0660);
    if (fd >= 0) {
      SysSecureFd(fd, SysOpenSecurity(0)->fileMode);
      struct flock fl = {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        s.noLogFd = fd;
      } else {
        close(fd);
      }
    }
  }
  s.mode = mode;
}

void LogSetOwnOff() { St().mode = LOG_MODE_OFF; }

int LogGetMode() { return St().mode; }

namespace {

// The log folder as last found, with what it was found for: finding it
// makes every folder of the chain, which is too slow for each line of the
// busy service logs.
struct KeptFolder {
  std::mutex lock;
  int mode = -1;
  const void* module = nullptr;
  std::string root;
  std::string folder;
};

KeptFolder& Kept() {
  static KeptFolder* kept = new KeptFolder;  // never destroyed, like the state
  return *kept;
}

std::string KeptLogFolder(bool findAgain) {
  LogState& s = St();
  KeptFolder& k = Kept();
  const char* env = getenv("ZUVA_ROOT");
  const std::string root = env ? env : "";
  const int mode = s.mode.load();
  const void* module = s.module.load();
  {
    std::lock_guard<std::mutex> g(k.lock);
    if (!findAgain && !k.folder.empty() && k.mode == mode && k.module == module && k.root == root) return k.folder;
  }
  std::string folder = LogFolder();
  std::lock_guard<std::mutex> g(k.lock);
  k.mode = mode;
  k.module = module;
  k.root = root;
  k.folder = folder;
  return folder;
}

}  // namespace

bool LogAppendLine(const char* name, const char* line, size_t length) {
  if (!name || !*name) return false;
  int fd = OpenAppend((KeptLogFolder(false) + name).c_str());
  if (fd < 0 && errno == ENOENT) fd = OpenAppend((KeptLogFolder(true) + name).c_str());  // the folder was removed
  if (fd < 0) return false;
  const bool written = WriteAll(fd, line, length);
  close(fd);
  return written;
}

void LogGetFolder(char* out, size_t size) {
  if (!out || !size) return;
  StrLCpy(out, LogFolder().c_str(), size);
}

void LogGetPath(char* out, size_t size, const char* name) {
  if (!out || !size) return;
  std::string path = LogFolder();
  if (name) {
    path += name;
  } else {
    char module[ZUVA_MAX_PATH];
    if (!SysModuleName(St().module, module, sizeof module)) StrLCpy(module, "zuva", sizeof module);
    path += ExtensionReplaced(module, ".log");
  }
  StrLCpy(out, path.c_str(), size);
}

int LogRotateFile(const char* path) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char archive[ZUVA_MAX_PATH + 32];
  snprintf(archive, sizeof archive, "%s.%04d_%02d_%02d_%02d_%02d.zip", path, tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  // Claim the archive name first: of two starts in one minute only one
  // rotates, the other finds the name taken.
  int claim = open(archive, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (claim < 0) return 0;
  SysSecureFd(claim, SysOpenSecurity(0)->fileMode);
  close(claim);
  // Move the log aside before zipping: others keep appending to a fresh log
  // under the old name instead of losing lines to a deleted file.
  char aside[ZUVA_MAX_PATH + 32];
  snprintf(aside, sizeof aside, "%s.%d.rotating", path, static_cast<int>(getpid()));
  if (rename(path, aside) != 0) {
    unlink(archive);
    return 0;
  }
  int wait = FileOpenRegular(aside, O_RDONLY, 0);
  if (wait >= 0) {
    while (flock(wait, LOCK_EX) != 0 && errno == EINTR) {
    }
    close(wait);  // every writer of the old file is done with it
  }
  off_t zipped = ZipOne(archive, aside, FileNamePart(path));
  struct stat st;
  if (zipped >= 0) {
    // Lines added behind what was zipped (a writer without the lock, such
    // as another program on the file) go on in the current log.
    if (stat(aside, &st) == 0 && st.st_size > zipped) CopyFileTail(aside, zipped, path);
    unlink(aside);
    return 1;
  }
  unlink(archive);
  // The zip failed: the lines go back into the current log. The moved file
  // is deleted only when nothing was added to it meanwhile.
  off_t copied = 0;
  for (int tries = 0; tries < 10; ++tries) {
    if (stat(aside, &st) != 0) break;
    if (st.st_size > copied) {
      if (!CopyFileTail(aside, copied, path)) break;
      copied = st.st_size;
      continue;
    }
    struct stat again;
    if (stat(aside, &again) == 0 && again.st_size == copied) {
      unlink(aside);
      break;
    }
  }
  return 0;
}

void LogFlush() { DrainQueue(); }

void LogFlushAll() {
  LogFlush();
  if (BinLogFlush) BinLogFlush();
}

void LogReportWriteError(uint32_t code) {
  LogState& s = St();
  {
    std::lock_guard<std::mutex> g(s.errorMutex);
    if (code == s.lastError) return;
    s.lastError = code;
  }
  char msg[256];
  char sys[256];
  StrLCpy(msg, strerror_r(static_cast<int>(code), sys, sizeof sys), sizeof msg);
  size_t n = strlen(msg);
  while (n && (msg[n - 1] == ' ' || msg[n - 1] == '\r' || msg[n - 1] == '\n')) msg[--n] = 0;
  // bounded to the event text's 320 characters, cut rather than overflowed
  std::string full = std::string("\n'") + s.path + "'\n(" + std::to_string(code) + ") " + msg + "\n";
  char text[320];
  StrLCpy(text, full.c_str(), sizeof text);
  if (LogEventSink sink = s.sink.load()) {
    sink(kEventTypeError, kEventCategoryLog, kEventWriteError, text);
  } else if (isatty(STDERR_FILENO) == 1) {
    fprintf(stderr, "log file cannot be written:%s", text);
  }
}

void LogQueueInit() { St(); }

// Pulls the event-log client into every program that logs, so that its
// constructor connects the write-error report before the first line.
void EventLogLinkAnchor();
[[gnu::used]] static void (*const kEventLogAnchor)() = &EventLogLinkAnchor;

void LogSetEventSink(LogEventSink sink) { St().sink = sink; }
