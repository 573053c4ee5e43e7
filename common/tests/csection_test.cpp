// Tests of the timed critical sections: owner records, time-out reports in
// the log, the restart flag, recursion and refused leaves.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/csection.h"
#include "common/time.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

// The lines this program logged since the object was made, without stamps.
class LogTail {
 public:
  LogTail() : start_(Start()) {}
  std::vector<std::string> Lines() const {
    std::string text = Read();
    std::vector<std::string> out;
    size_t pos = start_;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      size_t msg = line.find("] ");
      out.push_back(msg == std::string::npos ? line : line.substr(msg + 2));
      pos = end + 2;
    }
    return out;
  }

 private:
  static std::string Path() {
    std::string self = zt::SelfPath();
    return zt::Root() + "/lib/ZUVABOX/log/" + self.substr(self.rfind('/') + 1) + ".log";
  }
  static size_t Start() {
    // The log creates only its last two folders.
    std::filesystem::create_directories(zt::Root() + "/lib/ZUVABOX/log");
    return Read().size();
  }
  static std::string Read() { return zt::FileExists(Path()) ? zt::ReadFile(Path()) : ""; }
  size_t start_;
};

// Runs a thread that enters the section, reports that it holds it, and
// leaves only when told to, writing `guarded` just before it leaves.
class Holder {
 public:
  enum Kind { kNoted, kPlain };
  Holder(CriticalSection* s, Kind kind, int* guarded) : section_(s) {
    std::promise<void> entered;
    auto ready = entered.get_future();
    thread_ = std::thread([this, kind, guarded, &entered] {
      if (kind == kNoted) {
        CSectionEnter(section_, 30000, "holder.cpp", 42);
      } else {
        CriticalSectionEnter(section_);
      }
      entered.set_value();
      release_.get_future().wait();
      *guarded = 42;
      if (kind == kNoted) {
        CSectionLeave(section_, "holder.cpp", 43);
      } else {
        CriticalSectionLeave(section_);
      }
    });
    ready.wait();
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  ~Holder() {
    Release();
    thread_.join();
  }

 private:
  CriticalSection* section_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

bool HeldElsewhere(CriticalSection* s) {
  int got = 0;
  std::thread([&] {
    got = CriticalSectionTryEnter(s);
    if (got) CriticalSectionLeave(s);
  }).join();
  return !got;
}

bool Contains(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}

// The number N of the line "<prefix>N<suffix>", or -1 when there is none.
long long NumberIn(const std::vector<std::string>& lines, const std::string& prefix,
                   const std::string& suffix) {
  for (const auto& l : lines) {
    if (l.size() > prefix.size() + suffix.size() && l.compare(0, prefix.size(), prefix) == 0 &&
        l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return std::stoll(l.substr(prefix.size(), l.size() - prefix.size() - suffix.size()));
    }
  }
  return -1;
}

}  // namespace

TEST(CSectionEnter, TimeOutReportsSetsFlagAndKeepsWaitingOrGivesUp) {
  enum Owner { kHeldNoted, kHeldPlain, kLeftThenPlain, kStaleThenPlain };
  struct Case {
    const char* name;
    Owner owner;
    bool giveUp;
  } cases[] = {
      {"owner recorded", kHeldNoted, false},
      {"plain enter, no owner entry", kHeldPlain, false},
      {"owner left, time cleared", kLeftThenPlain, false},
      {"deleted section's owner forgotten", kStaleThenPlain, false},
      {"log variant gives up", kHeldNoted, true},
  };
  const std::string forced = "warning: forced to wait more than 1 seconds in module waiter.cpp, l.7";
  const std::string unknown = "warning: no known information about mutex";
  const std::string acquired = "warning: mutex was acquired in module holder.cpp, l.42, ";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(CriticalSection) unsigned char storage[sizeof(CriticalSection)];
    auto* section = new (storage) CriticalSection;
    CriticalSectionInit(section);
    if (c.owner == kLeftThenPlain || c.owner == kStaleThenPlain) {
      ASSERT_EQ(CSectionEnter(section, 30000, "holder.cpp", 42), 1);
      ASSERT_EQ(CSectionLeave(section, "holder.cpp", 43), 1);
    }
    if (c.owner == kStaleThenPlain) {
      // A new section at the same address must not inherit the old owner.
      CriticalSectionDelete(section);
      section = new (storage) CriticalSection;
      CriticalSectionInit(section);
    }
    SysRestartFlag().store(0);
    LogTail log;
    int guarded = 0;
    {
      Holder holder(section, c.owner == kHeldNoted ? Holder::kNoted : Holder::kPlain, &guarded);
      std::thread releaser([&] {
        // The holder lets go once the waiter has written its whole report
        // (the flag is raised before the report reads the owner table, so
        // letting go on the flag alone could clear the owner first).
        for (int i = 0; i < 1000 && (SysRestartFlag().load() == 0 || log.Lines().size() < 2); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        if (!c.giveUp) holder.Release();
      });
      auto t0 = std::chrono::steady_clock::now();
      int rc = c.giveUp ? CSectionEnterOrGiveUp(section, 1000, "waiter.cpp", 7)
                        : CSectionEnter(section, 1000, "waiter.cpp", 7);
      auto waited = std::chrono::steady_clock::now() - t0;
      releaser.join();
      EXPECT_GE(waited, 900ms);
      EXPECT_EQ(SysRestartFlag().load(), 1);
      if (c.giveUp) {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(HeldElsewhere(section));  // the waiter does not hold it
        EXPECT_EQ(guarded, 0);
        holder.Release();
      } else {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(guarded, 42);  // entered only after the holder left
        EXPECT_TRUE(HeldElsewhere(section));
        EXPECT_EQ(CSectionLeave(section, "waiter.cpp", 8), 1);
      }
    }
    auto lines = log.Lines();
    EXPECT_TRUE(Contains(lines, forced));
    switch (c.owner) {
      case kHeldNoted: {
        long long ago = NumberIn(lines, acquired, " seconds ago");
        EXPECT_GE(ago, 0);
        EXPECT_LE(ago, 5);
        break;
      }
      case kLeftThenPlain: {
        // A released entry has time 0: the seconds since 1970.
        long long ago = NumberIn(lines, acquired, " seconds ago");
        EXPECT_NEAR(static_cast<double>(ago), static_cast<double>(TimeNow()), 10.0);
        break;
      }
      case kHeldPlain:
      case kStaleThenPlain:
        EXPECT_TRUE(Contains(lines, unknown));
        EXPECT_EQ(NumberIn(lines, acquired, " seconds ago"), -1);
        break;
    }
    EXPECT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines.back());
    EXPECT_FALSE(HeldElsewhere(section));
    CriticalSectionDelete(section);
  }
}

TEST(CSectionEnter, UncontendedEnterIsImmediateAndRecursive) {
  CriticalSection s;
  CriticalSectionInit(&s);
  SysRestartFlag().store(0);
  LogTail log;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(CSectionEnter(&s, 30000, "a.cpp", 1), 1);
  ASSERT_EQ(CSectionEnter(&s, 30000, "a.cpp", 2), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(HeldElsewhere(&s));
  EXPECT_EQ(CSectionLeave(&s, "a.cpp", 3), 1);
  EXPECT_TRUE(HeldElsewhere(&s));  // left once per enter
  EXPECT_EQ(CSectionLeave(&s, "a.cpp", 4), 1);
  EXPECT_FALSE(HeldElsewhere(&s));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(SysRestartFlag().load(), 0);
  CriticalSectionDelete(&s);
}

// Leaving a section this thread does not hold is refused by the mutex;
// ThreadSanitizer reports every such unlock, so its build skips the checks
// that do it on purpose.
#ifdef __SANITIZE_THREAD__
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

TEST(CSectionLeave, RefusedWithoutOwnerEntryOrByAnotherThread) {
  if (kTsan) GTEST_SKIP() << "unlocks a mutex it does not hold on purpose";
  struct Case {
    const char* name;
    std::function<void(CriticalSection*)> prepare;  // leaves the section held or not
    bool heldAfter;
  } cases[] = {
      {"never entered", [](CriticalSection*) {}, false},
      {"entered with the plain enter", [](CriticalSection* s) { CriticalSectionEnter(s); }, true},
      {"left once too often",
       [](CriticalSection* s) {
         CSectionEnter(s, 30000, "a.cpp", 1);
         CSectionLeave(s, "a.cpp", 2);
       },
       false},
      {"owner entry forgotten on delete",
       [](CriticalSection* s) {
         CSectionEnter(s, 30000, "a.cpp", 1);
         CSectionLeave(s, "a.cpp", 2);
         CriticalSectionDelete(s);
         CriticalSectionInit(s);
         CriticalSectionEnter(s);
       },
       true},
  };
  const std::string warning = "warning: trying to leave unused mutex in module b.cpp, l.9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CriticalSection s;
    CriticalSectionInit(&s);
    c.prepare(&s);
    LogTail log;
    EXPECT_EQ(CSectionLeave(&s, "b.cpp", 9), 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{warning});
    EXPECT_EQ(HeldElsewhere(&s), c.heldAfter);
    if (c.heldAfter) CriticalSectionLeave(&s);
    CriticalSectionDelete(&s);
  }

  // A thread that does not hold the section cannot leave it for the holder.
  CriticalSection s;
  CriticalSectionInit(&s);
  int guarded = 0;
  {
    Holder holder(&s, Holder::kNoted, &guarded);
    LogTail log;
    int rc = -1;
    std::thread([&] { rc = CSectionLeave(&s, "b.cpp", 9); }).join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{warning});
    EXPECT_TRUE(HeldElsewhere(&s));
  }
  EXPECT_FALSE(HeldElsewhere(&s));
  CriticalSectionDelete(&s);
}

namespace {

// What an enter does while another thread holds the section: its result,
// the restart flag after it and the lines it logged.
struct Blocked {
  int rc;
  int32_t restartFlag;
  std::vector<std::string> lines;
};
Blocked EnterWhileHeld(CriticalSection* s, const std::function<int(CriticalSection*)>& enter) {
  int guarded = 0;
  SysRestartFlag().store(0);
  LogTail log;
  Holder holder(s, Holder::kPlain, &guarded);
  Blocked b{enter(s), SysRestartFlag().load(), {}};
  b.lines = log.Lines();
  return b;
}

}  // namespace

TEST(CSectionWait, TimesOutWithoutTheSection) {
  struct Case {
    const char* file;  // null: CSectionWait, else CSectionWaitAt
    std::string want;
  } cases[] = {
      {nullptr, "system error: can't acquire semaphore after 1 seconds"},
      {"w.cpp", "warning: forced to wait more than 1 seconds in module w.cpp, l.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CriticalSection s;
    CriticalSectionInit(&s);
    Blocked b = EnterWhileHeld(&s, [&c](CriticalSection* x) {
      return c.file ? CSectionWaitAt(x, 1, c.file, 9) : CSectionWait(x, 1);
    });
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.restartFlag, 1);
    EXPECT_EQ(b.lines, std::vector<std::string>{c.want});
    // Free: entered at once, left with the plain leave, no owner entry made.
    SysRestartFlag().store(0);
    EXPECT_EQ(c.file ? CSectionWaitAt(&s, 1, c.file, 9) : CSectionWait(&s, 1), 1);
    EXPECT_EQ(CriticalSectionLeave(&s), 1);
    EXPECT_EQ(CSectionLeave(&s, "w.cpp", 10), 0);
    EXPECT_EQ(SysRestartFlag().load(), 0);
    CriticalSectionDelete(&s);
  }
}

TEST(CSectionSetTimeLimit, ShortensLongerLimitsAndReportsTheOneThatApplied) {
  struct Case {
    const char* name;
    std::function<int(CriticalSection*)> enter;
    std::string want;
  } cases[] = {
      {"enter", [](CriticalSection* s) { return CSectionEnterOrGiveUp(s, 30000, "w.cpp", 3); },
       "warning: forced to wait more than 1 seconds in module w.cpp, l.3"},
      {"wait", [](CriticalSection* s) { return CSectionWaitAt(s, 30, "w.cpp", 4); },
       "warning: forced to wait more than 1 seconds in module w.cpp, l.4"},
      {"shorter limit kept", [](CriticalSection* s) { return CSectionWait(s, 0); },
       "system error: can't acquire semaphore after 0 seconds"},
  };
  CSectionSetTimeLimit(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CriticalSection s;
    CriticalSectionInit(&s);
    Blocked b = EnterWhileHeld(&s, c.enter);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.restartFlag, 1);
    EXPECT_TRUE(Contains(b.lines, c.want)) << ::testing::PrintToString(b.lines);
    CriticalSectionDelete(&s);
  }
  // Restored: a 30-second limit holds again past the test limit.
  CSectionSetTimeLimit(0);
  CriticalSection s;
  CriticalSectionInit(&s);
  int guarded = 0;
  SysRestartFlag().store(0);
  {
    Holder holder(&s, Holder::kNoted, &guarded);
    std::thread releaser([&] {
      std::this_thread::sleep_for(1500ms);
      holder.Release();
    });
    EXPECT_EQ(CSectionEnter(&s, 30000, "w.cpp", 5), 1);
    releaser.join();
    EXPECT_EQ(guarded, 42);
    EXPECT_EQ(SysRestartFlag().load(), 0);
    EXPECT_EQ(CSectionLeave(&s, "w.cpp", 6), 1);
  }
  CriticalSectionDelete(&s);
}

TEST(CSection, GuardsDataBetweenThreads) {
  CSection lock;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(lock.CSectionLock(), 1);
      ASSERT_EQ(lock.CSectionLock(), 1);  // recursive
      long v = counter;
      std::this_thread::yield();
      counter = v + 1;
      lock.CSectionUnlock();
      ASSERT_EQ(lock.CSectionUnlock(), 1);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
  if (kTsan) return;  // the leave below unlocks a mutex nobody holds
  LogTail log;
  EXPECT_EQ(lock.CSectionUnlock(), 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning: trying to leave unused mutex in module csection.h, l.", 0), 0u)
      << lines[0];
}

// A plug-in's copy of the library takes its owner table with it when the
// plug-in is unloaded (the leak checker runs when the child ends), and a
// lock entered from a static destructor after the table is gone still
// enters and leaves, without owner records.
ZT_CHILD(unload) {
  void* plugin = dlopen(argv[0], RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    fprintf(stderr, "%s\n", dlerror());
    return 10;
  }
  auto use = reinterpret_cast<int (*)(int*)>(dlsym(plugin, "UnloadPluginUseLocks"));
  if (!use) return 11;
  int late[2] = {-1, -1};
  if (use(late) != 1) return 12;
  dlclose(plugin);
  if (dlopen(argv[0], RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return 13;  // still mapped
  if (late[0] != 1) return 14;
  if (late[1] != 1) return 15;
  return 0;
}

TEST(CSection, UnloadedPluginLeavesNothingBehind) {
  zt::RunResult r =
      zt::RunChild("unload", {zt::BinDir() + "/csection_unload_plugin.so"}, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
}
