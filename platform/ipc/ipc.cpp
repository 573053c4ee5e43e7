// ipc.cpp - named sections, robust mutexes and futex events (see ipc.h).
#include "platform/ipc/ipc.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Name prefix of the data root: a short hash keeps the POSIX name within
// NAME_MAX whatever the root's path.
const std::string& Prefix() {
  static const std::string prefix = [] {
    const char* root = getenv("ZUVA_ROOT");
    if (!root || !*root) return std::string("/zuva.");
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char* p = root; *p; ++p) {
      h ^= static_cast<unsigned char>(*p);
      h *= 1099511628211ull;
    }
    char buf[40];
    snprintf(buf, sizeof buf, "/zuva.%016llx.", static_cast<unsigned long long>(h));
    return std::string(buf);
  }();
  return prefix;
}

struct SuiteIds {
  uid_t uid;
  gid_t gid;
};

const SuiteIds& Suite() {
  static const SuiteIds ids = [] {
    SuiteIds s{geteuid(), getegid()};
    struct passwd pw, *ppw = nullptr;
    struct group gr, *pgr = nullptr;
    char buf[4096];
    if (getpwnam_r("zuva", &pw, buf, sizeof buf, &ppw) == 0 && ppw) s.uid = ppw->pw_uid;
    if (getgrnam_r("zuva", &gr, buf, sizeof buf, &pgr) == 0 && pgr) s.gid = pgr->gr_gid;
    return s;
  }();
  return ids;
}

// Owner of a descriptor left open on error paths.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

int OpenChecked(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd >= 0) {
    // The umask may have taken bits away; the group shares the object.
    if (fchmod(fd, 0660) != 0 ||
        (Suite().gid != getegid() && fchown(fd, static_cast<uid_t>(-1), Suite().gid) != 0)) {
      int e = errno;
      close(fd);
      shm_unlink(name.c_str());
      errno = e;
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !IpcTrustedOwner(st.st_uid, st.st_mode, true) ||
      (st.st_gid != Suite().gid && st.st_gid != 0)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The init lock of the data root: serialises the first-opener decision of
// every section, so two first openers at once never both zero.
class InitLock {
 public:
  InitLock() {
    fd_ = OpenChecked(Prefix() + "#init");
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~InitLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::string IpcObjectName(const char* name) {
  std::string n = name ? name : "";
  for (const char* ns : {"Global\\", "Local\\"}) {
    size_t l = strlen(ns);
    if (n.compare(0, l, ns) == 0) {
      n.erase(0, l);
      break;
    }
  }
  for (char& c : n) {
    if (c == '/' || c == '\\') c = '_';
  }
  return Prefix() + n;
}

std::string IpcObjectPath(const char* name) { return "/dev/shm" + IpcObjectName(name); }

unsigned IpcSuiteUid() { return Suite().uid; }
unsigned IpcSuiteGid() { return Suite().gid; }

int IpcTrustedOwner(unsigned uid, unsigned mode, bool strictOthers) {
  if (uid != 0 && uid != Suite().uid) return 0;
  if (strictOthers ? (mode & 0007) != 0 : (mode & 0002) != 0) return 0;
  return 1;
}

namespace {

// Opens a section; the caller holds the init lock.
int SectionOpenLocked(IpcSection* s, const char* name, size_t size) {
  std::string posix = IpcObjectName(name);
  Fd fd;
  fd.fd = OpenChecked(posix);
  if (fd.fd < 0) return 0;
  bool first = flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
  if (first) {
    // Nobody else holds it: whatever is in it belongs to programs that
    // have ended. Start from zeros at the size asked for.
    if (ftruncate(fd.fd, 0) != 0 || ftruncate(fd.fd, static_cast<off_t>(size)) != 0) return 0;
  }
  // Downgrading is not atomic, but every opener decides under the init lock.
  if (flock(fd.fd, LOCK_SH) != 0) return 0;
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return 0;
  if (static_cast<size_t>(st.st_size) < size) {
    errno = static_cast<int>(IPC_ERROR_INCOMPATIBLE);
    return 0;
  }
  size_t mapSize = static_cast<size_t>(st.st_size);
  void* view = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
  if (view == MAP_FAILED) return 0;
  s->fd = fd.release();
  s->view = view;
  s->size = mapSize;
  s->first = first;
  return 1;
}

}  // namespace

int IpcSectionOpen(IpcSection* s, const char* name, size_t size) {
  if (!s || !name || !*name || size == 0) {
    errno = EINVAL;
    return 0;
  }
  *s = IpcSection{};
  InitLock init;
  if (!init.ok()) return 0;
  return SectionOpenLocked(s, name, size);
}

void IpcSectionClose(IpcSection* s) {
  if (!s) return;
  if (s->view) munmap(s->view, s->size);
  if (s->fd >= 0) close(s->fd);
  *s = IpcSection{};
}

// ---- mutex ----

namespace {

struct MutexBlock {
  uint32_t ready;
  uint32_t pad;
  pthread_mutex_t mutex;
};

pthread_mutex_t* MutexOf(IpcMutex* m) {
  return &static_cast<MutexBlock*>(m->sec.view)->mutex;
}

struct timespec Deadline(clockid_t clock, int ms) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

int IpcMutexOpen(IpcMutex* m, const char* name) {
  if (!m) {
    errno = EINVAL;
    return 0;
  }
  if (!name || !*name) {
    errno = EINVAL;
    return 0;
  }
  m->sec = IpcSection{};
  // A first opener initialises the mutex before anyone else can map it: the
  // next opener has to take the init lock that is held here.
  InitLock guard;
  if (!guard.ok()) return 0;
  if (!SectionOpenLocked(&m->sec, name, sizeof(MutexBlock))) return 0;
  auto* b = static_cast<MutexBlock*>(m->sec.view);
  if (m->sec.first || std::atomic_ref<uint32_t>(b->ready).load() == 0) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&b->mutex, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
      IpcSectionClose(&m->sec);
      errno = rc;
      return 0;
    }
    std::atomic_ref<uint32_t>(b->ready).store(1);
  }
  return 1;
}

void IpcMutexClose(IpcMutex* m) {
  if (m) IpcSectionClose(&m->sec);
}

int IpcMutexLock(IpcMutex* m, int timeoutMs) {
  if (!m || !m->sec.view) {
    errno = EINVAL;
    return 0;
  }
  int rc;
  if (timeoutMs < 0) {
    rc = pthread_mutex_lock(MutexOf(m));
  } else {
    struct timespec ts = Deadline(CLOCK_MONOTONIC, timeoutMs);
    rc = pthread_mutex_clocklock(MutexOf(m), CLOCK_MONOTONIC, &ts);
  }
  if (rc == EOWNERDEAD) {
    // The owner died holding it: the mutex is abandoned and now ours.
    pthread_mutex_consistent(MutexOf(m));
    return 1;
  }
  if (rc != 0) {
    errno = rc;
    return 0;
  }
  return 1;
}

int IpcMutexUnlock(IpcMutex* m) {
  if (!m || !m->sec.view) return 0;
  return pthread_mutex_unlock(MutexOf(m)) == 0 ? 1 : 0;
}

// ---- event ----

namespace {

uint32_t* WordOf(IpcEvent* e) { return static_cast<uint32_t*>(e->sec.view); }

long Futex(uint32_t* addr, int op, uint32_t val, const struct timespec* ts) {
  return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

}  // namespace

int IpcEventOpen(IpcEvent* e, const char* name) {
  if (!e) {
    errno = EINVAL;
    return 0;
  }
  return IpcSectionOpen(&e->sec, name, sizeof(uint32_t));
}

void IpcEventClose(IpcEvent* e) {
  if (e) IpcSectionClose(&e->sec);
}

void IpcEventSet(IpcEvent* e) {
  if (!e || !e->sec.view) return;
  std::atomic_ref<uint32_t>(*WordOf(e)).store(1);
  Futex(WordOf(e), FUTEX_WAKE, 1, nullptr);
}

int IpcEventWait(IpcEvent* e, int timeoutMs) {
  if (!e || !e->sec.view) return 0;
  std::atomic_ref<uint32_t> word(*WordOf(e));
  struct timespec end = Deadline(CLOCK_MONOTONIC, timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    uint32_t one = 1;
    if (word.compare_exchange_strong(one, 0)) return 1;
    struct timespec rel;
    if (timeoutMs >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long left = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
      if (left <= 0) return 0;
      rel.tv_sec = static_cast<time_t>(left / 1000000000LL);
      rel.tv_nsec = static_cast<long>(left % 1000000000LL);
    }
    Futex(WordOf(e), FUTEX_WAIT, 0, timeoutMs >= 0 ? &rel : nullptr);
  }
}
