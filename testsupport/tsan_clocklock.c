/* tsan_clocklock.c - pthread_mutex_clocklock as ThreadSanitizer sees it.
 *
 * The ThreadSanitizer runtime of g++ 12 intercepts pthread_mutex_timedlock
 * but not pthread_mutex_clocklock, which the timed sections and the
 * shared-memory mutex use: it would miss every lock taken that way, report
 * its unlock as one of an unlocked mutex and miss the ordering the lock
 * gives. Linked into every program and plug-in of the tsan build only
 * (cmake/ZuvaBuild.cmake), this definition takes the lock through the C
 * library's own function and tells the runtime about it, as its
 * interceptors do for a timed lock; a lock inherited from an owner that died
 * (EOWNERDEAD) is held as well. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

typedef int (*ClockLockFn)(pthread_mutex_t*, clockid_t, const struct timespec*);

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
  static ClockLockFn found;
  ClockLockFn real = __atomic_load_n(&found, __ATOMIC_ACQUIRE);
  if (!real) {
    real = (ClockLockFn)dlsym(RTLD_NEXT, "pthread_mutex_clocklock");
    if (!real) return ENOSYS;
    __atomic_store_n(&found, real, __ATOMIC_RELEASE);
  }
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  int rc = real(mutex, clock, abstime);
  int held = rc == 0 || rc == EOWNERDEAD;
  __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (held ? 0 : __tsan_mutex_try_lock_failed), 0);
  return rc;
}
