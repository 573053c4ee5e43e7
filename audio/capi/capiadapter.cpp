// capiadapter.cpp - the adapter's open state, callback and threads (see
// capiadapter.h).
#include "audio/capi/capiadapter.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/capi/capilog.h"
#include "audio/capi/capimsg.h"
#include "common/csection.h"

namespace {

// The lock is set up on first use, and call_once makes other threads wait until
// CriticalSectionInit has returned, so no caller enters a lock that is half prepared.
CriticalSection& AdapterLock() {
  static CriticalSection lock;
  static std::once_flag once;
  std::call_once(once, [] { CriticalSectionInit(&lock); });
  return lock;
}

AudioCallbackFn g_callback = nullptr;  // under the adapter lock

struct AdapterThread {
  std::thread thread;
  // Shared between the list entry and the thread's own lambda, so the flag stays alive for
  // whichever of the two lasts longer.
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_threadsMu;
std::list<AdapterThread> g_threads;

// A depth and not a flag: an export called from inside the callback may raise an event itself, as
// CapiSendFile does with its progress, and the inner return must not end the outer mark.
thread_local int t_inCallback = 0;

int CallbackOr(int none, int channel, int event, int p1, int p2, const void* data) {
  CSectionEnter(&AdapterLock(), 30000, "capiadapter.cpp", __LINE__);
  int r = none;
  if (g_callback) {
    ++t_inCallback;
    r = g_callback(channel, event, p1, p2, data);
    --t_inCallback;
    CapiLog(3, channel, "return from callback (event %d): %d", event, r);
  }
  CSectionLeave(&AdapterLock(), "capiadapter.cpp", __LINE__);
  return r;
}

}  // namespace

bool CapiIsOpen() { return CapiGetGlobals().appl.load() != 0; }

void CapiSetCallback(AudioCallbackFn fn) {
  CSectionEnter(&AdapterLock(), 30000, "capiadapter.cpp", __LINE__);
  g_callback = fn;
  CSectionLeave(&AdapterLock(), "capiadapter.cpp", __LINE__);
}

int CapiCallback(int channel, int event, int p1, int p2, const void* data) {
  return CallbackOr(0, channel, event, p1, p2, data);
}

int CapiRingCallback(int channel, int event, int p1, int p2, const void* data) {
  return CallbackOr(-1, channel, event, p1, p2, data);
}

bool CapiInCallback() { return t_inCallback > 0; }

bool CapiStartThread(std::function<void()> body) {
  std::lock_guard<std::mutex> g(g_threadsMu);
  // Threads that ended are joined here, so a long-open adapter does not
  // collect them.
  for (auto it = g_threads.begin(); it != g_threads.end();) {
    // The flag is the last thing a thread sets, so this join has next to nothing to wait for while
    // g_threadsMu is held.
    if (it->done->load()) {
      it->thread.join();
      it = g_threads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([body = std::move(body), done] {
      body();
      done->store(true);
    });
    g_threads.push_back({std::move(t), done});
  } catch (...) {
    return false;
  }
  return true;
}

void CapiJoinThreads() {
  std::list<AdapterThread> all;
  {
    std::lock_guard<std::mutex> g(g_threadsMu);
    // The list is emptied under the mutex but joined outside it, so a running thread that calls
    // CapiStartThread meanwhile is not blocked by the one waiting for it.
    all.swap(g_threads);
  }
  for (AdapterThread& t : all)
    if (t.thread.joinable()) t.thread.join();
}
