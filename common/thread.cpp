// thread.cpp - SysCreateThread and its companions (see thread.h).
#include "common/thread.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct SysThread {
  std::atomic<int> refs{2};  // the handle and the thread itself
  pthread_t thread{};
  SysThreadProc proc = nullptr;
  void* arg = nullptr;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  unsigned exitCode = 259;  // "still active" until it ends
  pid_t tid = 0;
  sigjmp_buf recover;
  std::atomic<bool> armed{false};  // the recovery point may be used
};

namespace {

constexpr size_t kAltStackSize = 64 * 1024;

int TerminateSignal() { return SIGRTMIN + 4; }

thread_local SysThread* t_self = nullptr;

void OnTerminate(int) {
  SysThread* self = t_self;
  // A thread not started here, or one past its work, goes on.
  if (self && self->armed.load()) {
    self->armed.store(false);
    siglongjmp(self->recover, 1);
  }
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = OnTerminate;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(TerminateSignal(), &sa, nullptr);
  });
}

void Release(SysThread* t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

// Runs the thread's body between the recovery point and the end; kept apart
// so that nothing but plain values lives across sigsetjmp.
unsigned RunBody(SysThread* self) {
  volatile unsigned code = 0;
  if (sigsetjmp(self->recover, 1) == 0) {
    self->armed.store(true);
    code = self->proc(self->arg);
    self->armed.store(false);
  } else {
    code = 0;  // ended through SysTerminateThread
  }
  return code;
}

// What every thread of this helper leaves behind when it ends: the
// alternate stack given back, the record marked done for its waiters, the
// thread's own reference dropped.
struct ThreadEnd {
  SysThread* self;
  void* alt;
  bool haveAlt;
  stack_t old;

  void Finish(unsigned code) {
    // Past its work: a terminate signal from here on leaves it alone.
    self->armed.store(false);
    if (haveAlt) {
      // Give back the stack that was there before (the runtime may own it).
      sigaltstack(&old, nullptr);
    }
    if (alt != MAP_FAILED) munmap(alt, kAltStackSize);
    {
      std::lock_guard<std::mutex> g(self->lock);
      self->exitCode = code;
      self->done = true;
    }
    self->cv.notify_all();
    t_self = nullptr;
    Release(self);
  }
};

void* ThreadMain(void* p) {
  auto* self = static_cast<SysThread*>(p);
  t_self = self;
  // The crash handler needs a stack of its own when this one overflowed.
  ThreadEnd end{self, mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                false, {}};
  if (end.alt != MAP_FAILED) {
    stack_t mine = {};
    mine.ss_sp = end.alt;
    mine.ss_size = kAltStackSize;
    end.haveAlt = sigaltstack(&mine, &end.old) == 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, TerminateSignal());
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  {
    std::lock_guard<std::mutex> g(self->lock);
    self->tid = gettid();
  }
  self->cv.notify_all();

  unsigned code = 0;
  try {
    code = RunBody(self);
  } catch (...) {
    // pthread_exit deep inside the body (a dialog that ends itself) unwinds
    // to here (abi::__forced_unwind, caught as anything: it is no object to
    // bind to); the thread ends with code 0 like one that returned it, and
    // the unwinding must go on.
    end.Finish(0);
    throw;
  }
  end.Finish(code);
  return nullptr;
}

}  // namespace

SysThreadHandle SysCreateThread(SysThreadProc proc, void* arg, unsigned* threadId) {
  if (!proc) {
    errno = EINVAL;
    return nullptr;
  }
  InstallHandler();
  auto* t = new SysThread;
  t->proc = proc;
  t->arg = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t->thread, &attr, ThreadMain, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    errno = rc;
    return nullptr;
  }
  if (threadId) {
    std::unique_lock<std::mutex> g(t->lock);
    t->cv.wait(g, [t] { return t->tid != 0 || t->done; });
    *threadId = static_cast<unsigned>(t->tid);
  }
  return t;
}

int SysTerminateThread(SysThreadHandle t) {
  if (!t) return 0;
  std::unique_lock<std::mutex> g(t->lock);
  // The thread cannot be gone while it has not marked itself done, and it
  // marks that under this lock.
  if (t->done) return 0;
  if (t->thread == pthread_self()) {
    g.unlock();
    OnTerminate(TerminateSignal());
    return 0;
  }
  return pthread_kill(t->thread, TerminateSignal()) == 0 ? 1 : 0;
}

int SysWaitThread(SysThreadHandle t, unsigned ms) {
  if (!t) return 0;
  std::unique_lock<std::mutex> g(t->lock);
  return t->cv.wait_for(g, std::chrono::milliseconds(ms), [t] { return t->done; }) ? 1 : 0;
}

unsigned SysThreadExitCode(SysThreadHandle t) {
  if (!t) return 0;
  std::lock_guard<std::mutex> g(t->lock);
  return t->exitCode;
}

void SysCloseThread(SysThreadHandle t) {
  if (t) Release(t);
}

int SysWaitFlag(const uint32_t* word, int waitForSet, unsigned ms) {
  if (!word) return 0;
  std::atomic_ref<uint32_t> w(*const_cast<uint32_t*>(word));
  for (unsigned waited = 0;; waited += 10) {
    bool set = w.load() != 0;
    if (set == (waitForSet != 0)) return 1;
    if (waited >= ms) return 0;
    usleep(10 * 1000);
  }
}
