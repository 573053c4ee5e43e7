// The server's timed paths on test clocks: the scheduler's watch of dead
// and unused dialogs (600 s and 300 s) driven pass by pass in this process,
// and the control loop's daily restart, run by the real ServerMain in a
// helper process whose clock jumps a day ahead once the loop runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/csection.h"
#include "common/procinfo.h"
#include "common/thread.h"
#include "common/time.h"
#include "server/control.h"
#include "server/dialoglist.h"
#include "server/dialogmgr.h"
#include "testsupport/testsupport.h"

namespace {

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/control_test.log"); }
bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

// A dialog thread that stays until it is ended from outside.
unsigned Hung(void* running) {
  static_cast<std::atomic<bool>*>(running)->store(true);
  for (;;) pause();
}

// ---------------------------------------------------------------- scheduler

std::atomic<int32_t> g_schedulerNow{0};
int32_t SchedulerClock() { return g_schedulerNow.load(); }

TEST(Scheduler, WatchReleasesDeadAndUnusedDialogsOnTheTestClock) {
  DialogListOpen();
  const int32_t now = TimeMake(10, 6, 2024) + 12 * 3600;
  g_schedulerNow = now;
  DialogSetClock(SchedulerClock);
  const struct {
    const char* name;
    int32_t startedAgo;    // 0: never started
    int32_t heartbeatAgo;  // of a started dialog
    int32_t createdAgo;
    int32_t state;
    bool withThread;
    bool released;
    bool restart;
    const char* line;  // logged, or null for none of the watch's lines
  } cases[] = {
      {"Quiet", 700, 600, 700, DIALOG_IN_USE, false, false, false, nullptr},
      {"Dead", 700, 601, 700, DIALOG_IN_USE, false, true, true, "system error: dialog Dead is dead"},
      {"Dialling", 700, 601, 700, DIALOG_DIALLING, false, true, true,
       "system error: dialog Dialling is dead (0x00000002)"},
      {"Fresh", 0, 0, 300, DIALOG_IN_USE, false, false, false, nullptr},
      {"Unused", 0, 0, 301, DIALOG_IN_USE, false, true, false, "dialog Unused unused, removed"},
      // Last: its slot stays a dead slot for the rest of this process.
      {"Hung", 700, 601, 700, DIALOG_IN_USE, true, false, true, "system error: dialog Hung is dead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogListClear();
    SysRestartFlag().store(0);
    DialogContext* ctx = DialogSlot(7);
    DialogContextInit(ctx);
    for (auto& e : ctx->connections) e.callHandle = -1;
    ctx->recognizerHandle = -1;
    ctx->odbcConnection = -1;
    snprintf(ctx->ruleName, sizeof ctx->ruleName, "%s", c.name);
    ctx->createdTime = now - c.createdAgo;
    ctx->startedTime = c.startedAgo ? now - c.startedAgo : 0;
    ctx->heartbeat = c.startedAgo ? now - c.heartbeatAgo : 0;
    SysThreadHandle thread = nullptr;
    std::atomic<bool> running{false};
    if (c.withThread) {
      thread = SysCreateThread(Hung, &running, nullptr);
      ASSERT_NE(thread, nullptr);
      while (!running.load()) usleep(1000);
      ctx->threadHandle = thread;
    }
    DialogStore(ctx->state, c.state);

    DialogSchedulerPass();
    EXPECT_EQ(DialogLoad(ctx->state) == DIALOG_FREE, c.released);
    EXPECT_EQ(SysRestartFlag().load(), c.restart ? 1 : 0);
    std::string log = LogText();
    if (c.line) {
      EXPECT_TRUE(Logged(c.line)) << log;
    } else {
      EXPECT_EQ(log.find(std::string("dialog ") + c.name + " "), std::string::npos) << log;
    }
    if (c.withThread) {
      // The thread is ended, its slot kept until the process restarts.
      EXPECT_EQ(SysWaitThread(thread, 20000), 1);
      SysCloseThread(thread);
      EXPECT_EQ(DialogDeadSlots(), 1);
      EXPECT_NE(DialogLoad(ctx->state), DIALOG_FREE);
    }
  }
  DialogSetClock(nullptr);
  SysRestartFlag().store(0);
  DialogListClose();
}

// ---------------------------------------------------------------- control loop

// The helper's clock: the fake start plus the real time since, plus the
// jump once the control loop has published its first heartbeat.
std::atomic<int32_t> g_start{0}, g_realStart{0}, g_jump{0};
int32_t ControlClock() { return g_start.load() + (TimeNow() - g_realStart.load()) + g_jump.load(); }

uint32_t Heartbeat(ProcInfoEntry* e) { return std::atomic_ref<uint32_t>(e->heartbeat).load(); }

// argv: start date (d m y) and second of the day, the jump in seconds,
// watchdog 0/1, dialog thread 0/1. Runs the server without dialogs; after
// the jump the server either restarts by itself or, once two passes of the
// loop have seen the new time, is told to stop.
ZT_CHILD(server) {
  if (argc != 7) return 90;
  const int32_t start = TimeMake(atoi(argv[0]), atoi(argv[1]), atoi(argv[2])) + atoi(argv[3]);
  const int32_t jump = atoi(argv[4]);
  const bool watchdog = atoi(argv[5]) != 0;
  const bool dialog = atoi(argv[6]) != 0;
  if (!ProcInfoOpen()) return 91;
  std::atomic_ref<uint32_t>(ProcInfoBase()->watchdogTime).store(watchdog ? 1 : 0);
  g_start = start;
  g_realStart = TimeNow();
  ServerSetClock(ControlClock);
  std::thread([jump, dialog] {
    // The entry is stamped when it is taken; the loop's first heartbeat is
    // the first one on this clock.
    ProcInfoEntry* self = nullptr;
    auto onClock = [](uint32_t beat) { return beat >= static_cast<uint32_t>(g_start.load()) && beat < static_cast<uint32_t>(g_start.load()) + 3600; };
    while (!(self = ProcInfoGetCurrent()) || !onClock(Heartbeat(self))) usleep(20 * 1000);
    if (dialog) {
      DialogContext* c = DialogSlot(3);
      static std::atomic<bool> running{false};
      c->threadHandle = SysCreateThread(Hung, &running, nullptr);
      DialogStore(c->state, DIALOG_IN_USE);
    }
    g_jump = jump;
    const uint32_t seen = static_cast<uint32_t>(ControlClock()) + 2;
    while (Heartbeat(self) < seen) usleep(20 * 1000);
    std::atomic_ref<uint32_t>(self->command).store(PROCINFO_CMD_STOP_SERVER);
  }).detach();
  char name[] = "zuva";
  char* args[] = {name, nullptr};
  return ServerMain(1, args);
}

TEST(ControlLoop, DailyRestartOnTheTestClock) {
  constexpr int kDay = 86400;
  const struct {
    const char* name;
    int startSecond;  // of 10 June 2024, local time
    int jump;         // the day's passing, in seconds
    bool watchdog;
    bool dialog;
    bool restart;
  } cases[] = {
      {"23 hours up, 03:21", 4 * 3600 + 20 * 60, 23 * 3600 + 100, true, false, true},
      {"a day up, 03:05", 3 * 3600 + 5 * 60, kDay, true, false, true},
      {"a little less than 23 hours up", 4 * 3600 + 30 * 60, 23 * 3600 - 100, true, false, false},
      {"04:20", 5 * 3600 + 10 * 60, 23 * 3600 + 600, true, false, false},
      {"02:59", 3 * 3600 + 58 * 60, 23 * 3600 + 60, true, false, false},
      {"without the watchdog", 4 * 3600 + 20 * 60, 23 * 3600 + 100, false, false, false},
      {"a dialog thread runs", 4 * 3600 + 20 * 60, 23 * 3600 + 100, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = LogText().size();
    zt::RunResult r = zt::RunChild("server",
                                   {"10", "6", "2024", std::to_string(c.startSecond), std::to_string(c.jump),
                                    c.watchdog ? "1" : "0", c.dialog ? "1" : "0"},
                                   60000);
    const std::string log = LogText().substr(before);
    EXPECT_EQ(r.exitCode, 0) << r.output << log;
    EXPECT_NE(log.find("-- ZUVA server started"), std::string::npos) << log;
    EXPECT_EQ(log.find("-- ZUVA server stopped for restart") != std::string::npos, c.restart) << log;
    EXPECT_EQ(log.find("-- ZUVA server stopped\r\n") != std::string::npos, !c.restart) << log;
  }
}

}  // namespace
