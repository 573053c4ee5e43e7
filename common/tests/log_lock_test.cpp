// The log's own lock: a line that cannot get it within its limit reports
// the time-out once, with where the lock was entered, sets the restart flag
// and is written without the lock while the holder is still stuck. The
// limit (30 seconds) is shortened to two through the timed sections' test
// limit; a program of its own, as that limit holds for the whole process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/csection.h"
#include "common/log.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  if (!zt::FileExists(path)) return out;
  std::string text = zt::ReadFile(path);
  size_t pos = 0;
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

// True once a thread of this process waits for a file lock.
bool FlockWaiterSeen() {
  std::string locks = zt::ReadFile("/proc/locks");
  std::string pid = " " + std::to_string(getpid()) + " ";
  size_t pos = 0;
  while ((pos = locks.find("->", pos)) != std::string::npos) {
    size_t end = locks.find('\n', pos);
    if (locks.substr(pos, end - pos).find(pid) != std::string::npos) return true;
    pos = end;
  }
  return false;
}

// What follows "log.cpp, " in a report line naming the log's source file.
std::string AfterLogFile(const std::string& line) {
  size_t at = line.find("log.cpp, ");
  return at == std::string::npos ? std::string() : line.substr(at + 9);
}

}  // namespace

TEST(LogLock, TimedOutLineIsReportedOnceAndWrittenWithoutTheLock) {
  CSectionSetTimeLimit(2000);
  LogWrite("start");
  char buf[4096];
  LogGetPath(buf, sizeof buf, nullptr);
  const std::string path = buf;
  ASSERT_TRUE(zt::FileExists(path));

  // A writer that holds the log lock and hangs: it waits for the file lock
  // of a log that this test holds exclusively and then moves aside.
  int held = open(path.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<bool> stuckDone{false};
  std::thread stuck([&] {
    LogWrite("stuck line");
    stuckDone = true;
  });
  for (int i = 0; i < 200 && !FlockWaiterSeen(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(FlockWaiterSeen());
  ASSERT_EQ(rename(path.c_str(), (path + ".held").c_str()), 0);

  SysRestartFlag().store(0);
  LogWrite("waited line");  // comes back after the time-out
  EXPECT_FALSE(stuckDone.load());
  EXPECT_EQ(SysRestartFlag().load(), 1);

  std::vector<std::string> lines = Messages(path);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  unsigned line = 0, seconds = 0;
  const char* forced = "warning: forced to wait more than 2 seconds in module ";
  EXPECT_EQ(lines[0].rfind(forced, 0), 0u) << lines[0];
  EXPECT_EQ(sscanf(AfterLogFile(lines[0]).c_str(), "l.%u", &line), 1) << lines[0];
  // The holder entered from the log's own write path about 2 seconds ago.
  const char* acquired = "warning: mutex was acquired in module ";
  EXPECT_EQ(lines[1].rfind(acquired, 0), 0u) << lines[1];
  char tail[32] = "";
  EXPECT_EQ(sscanf(AfterLogFile(lines[1]).c_str(), "l.%u, %u seconds %31s", &line, &seconds, tail),
            3)
      << lines[1];
  EXPECT_STREQ(tail, "ago");
  EXPECT_GE(seconds, 1u);
  EXPECT_LE(seconds, 12u);
  EXPECT_EQ(lines[2], "waited line");

  // Let go: the stuck writer finds the log moved and writes to the new one,
  // and the lock is free again without another report.
  close(held);
  stuck.join();
  EXPECT_EQ(Messages(path + ".held"), std::vector<std::string>{"start"});
  SysRestartFlag().store(0);
  LogWrite("after");
  lines = Messages(path);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[3], "stuck line");
  EXPECT_EQ(lines[4], "after");
  EXPECT_EQ(SysRestartFlag().load(), 0);
}
