// Tests of the process-info table and named sections, with real helper
// processes where the behaviour is between processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/procinfo.h"
#include "common/profile.h"
#include "common/shm.h"
#include "platform/ipc/ipc.h"
#include "testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Reads one line a helper prints on its standard output.
std::string ReadLine(zt::Child& c, int timeoutMs = 10000) {
  // One byte is read at a time so that nothing past the newline is taken from the pipe; later
  // output stays there for the next reader. On a timeout or at end of output the part collected so
  // far is returned, so callers have to compare the text.
  std::string line;
  auto start = Clock::now();
  while (MsSince(start) < timeoutMs) {
    // The poll waits in slices of 100 ms so that the loop gets back to the deadline check even if
    // the helper prints nothing.
    struct pollfd p = {c.outFd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char ch;
    if (read(c.outFd, &ch, 1) != 1) break;
    if (ch == '\n') return line;
    line += ch;
  }
  return line;
}

// Writes straight to descriptor 1. Buffered output on a pipe could stay in the helper until it
// exits, while the test waits for the line from a helper that is still running.
void Say(const std::string& s) {
  std::string l = s + "\n";
  ssize_t n = write(1, l.data(), l.size());
  (void)n;
}

// Helpers end when this file appears (or after half a minute).
std::string GoFile() { return zt::Root() + "/go"; }
void WaitGo() {
  for (int i = 0; i < 300 && access(GoFile().c_str(), F_OK) != 0; ++i) usleep(100000);
}

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// The slot number, unlike the pointer, can be compared between processes, since each may map the
// table at another address.
int EntryIndex(ProcInfoEntry* e) { return static_cast<int>(e - ProcInfoBase()->entries); }

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/procinfo_test.log"); }

}  // namespace

// Opens the table, tells whether it was all zero, claims an entry and
// holds it until told to go.
ZT_CHILD(holder) {
  if (!ProcInfoOpen()) return 2;
  // This has to run before ProcInfoGetEntry, which writes the claim into the table.
  bool zero = AllZero(ProcInfoBase(), sizeof(ProcInfoTable));
  ProcInfoEntry* e = ProcInfoGetEntry(nullptr);
  if (!e) return 3;
  // Both words are four letters and a blank, so a test can split the line at 5: "zero 0" gives
  // "zero " and "0".
  Say(std::string(zero ? "zero " : "used ") + std::to_string(EntryIndex(e)));
  WaitGo();
  ProcInfoClose();
  return 0;
}

// Reports the number of used entries and whether the table is all zero.
ZT_CHILD(peek) {
  if (!ProcInfoOpen()) return 2;
  int used = 0;
  // Counts entries with a nonzero process id. The helper claims none itself, so looking does not
  // change the count.
  for (auto& e : ProcInfoBase()->entries) used += e.processId != 0;
  printf("used %d zero %d\n", used, AllZero(ProcInfoBase(), sizeof(ProcInfoTable)) ? 1 : 0);
  return 0;
}

// Takes the table mutex and keeps it until killed.
ZT_CHILD(mutexholder) {
  if (!ProcInfoOpen() || !ProcInfoEnter()) return 2;
  Say("held");
  // The helper never leaves the mutex, so killing it ends a process that still owns it. The loop
  // is needed because pause returns after a handled signal.
  for (;;) pause();
}

// The serving side: takes one command, answers taken, then done.
ZT_CHILD(server) {
  if (!ProcInfoOpen()) return 2;
  ProcInfoEntry* e = ProcInfoGetEntry(nullptr);
  if (!e) return 3;
  Say("ready");
  for (int i = 0; i < 200; ++i) {
    uint32_t code = ProcInfoTakeCommand(e);
    if (code) {
      // The delay keeps the command in its taken state for a while, so the requester has to wait
      // for the answer and not just for the taking.
      usleep(300000);
      ProcInfoSetStatus(e, PROCINFO_DONE);
      // The command code becomes the exit code, which lets the test see what arrived. An exit
      // status keeps 8 bits, so the code must fit in them; 100 stands for no command within 200
      // rounds of 50 ms, about ten seconds.
      return static_cast<int>(code);
    }
    usleep(50000);
  }
  return 100;
}

ZT_CHILD(waiter) {
  if (!ProcInfoOpen()) return 2;
  Say("waiting");
  return ProcInfoWaitChange(10000) ? 0 : 1;
}

TEST(ProcInfo, FirstOpenerZeroesSecondSeesEntryLastCloseDropsContents) {
  zt::Child a = zt::SpawnChild("holder", {});
  std::string first = ReadLine(a);
  ASSERT_EQ(first.substr(0, 5), "zero ") << first;

  struct stat st;
  ASSERT_EQ(stat(IpcObjectPath("Global\\zuva_shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 21896);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  zt::Child b = zt::SpawnChild("holder", {});
  std::string second = ReadLine(b);
  EXPECT_EQ(second.substr(0, 5), "used ") << second;
  // Only the part behind the first word is compared, which is the slot number. The holders are
  // both still running, so their claims exist at the same time.
  EXPECT_NE(second.substr(5), first.substr(5)) << "both took the same entry";

  zt::RunResult p = zt::RunChild("peek", {}, 10000);
  EXPECT_EQ(p.output, "used 2 zero 0\n");

  zt::WriteFile(GoFile(), "");
  EXPECT_EQ(a.Wait(10000).exitCode, 0);
  EXPECT_EQ(b.Wait(10000).exitCode, 0);
  // WaitGo looks only for the file's existence, so one left under the same root would release
  // later holders at once.
  unlink(GoFile().c_str());

  // Every opener has ended: the next one starts from zeros.
  p = zt::RunChild("peek", {}, 10000);
  EXPECT_EQ(p.output, "used 0 zero 1\n");
}

TEST(ProcInfo, FirstOpenersAtOnceShareOneConsistentTable) {
  constexpr int kN = 6;
  // Children are not copyable safely: a copy's end kills the process.
  std::vector<std::unique_ptr<zt::Child>> kids;
  for (int i = 0; i < kN; ++i) kids.emplace_back(new zt::Child(zt::SpawnChild("holder", {})));
  std::vector<std::string> entries;
  int zeroSeen = 0;
  for (auto& k : kids) {
    // The go file is not there yet, so each helper still holds its claim while the lines are
    // collected.
    std::string l = ReadLine(*k);
    ASSERT_GT(l.size(), 5u) << l;
    zeroSeen += l.compare(0, 5, "zero ") == 0;
    entries.push_back(l.substr(5));
  }
  std::sort(entries.begin(), entries.end());
  // After sorting, equal slot numbers are neighbours; unique returns the old end only if it found
  // no such pair.
  EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end()) << "an entry was claimed twice";
  // More than one helper may report zeros, because each looks at the table before it claims, and
  // several can look before the first claim is written.
  EXPECT_GE(zeroSeen, 1);
  zt::RunResult p = zt::RunChild("peek", {}, 10000);
  EXPECT_EQ(p.output, "used " + std::to_string(kN) + " zero 0\n");
  zt::WriteFile(GoFile(), "");
  for (auto& k : kids) EXPECT_EQ(k->Wait(10000).exitCode, 0);
  unlink(GoFile().c_str());
}

TEST(ProcInfo, MutexOfKilledHolderIsTakenWithinTwoSeconds) {
  zt::Child h = zt::SpawnChild("mutexholder", {});
  ASSERT_EQ(ReadLine(h), "held");
  // Opened before the kill, so that the table has a living opener throughout and the mutex entered
  // below is the one the dead helper held.
  ASSERT_TRUE(ProcInfoOpen());
  h.Kill(SIGKILL);
  h.Wait(5000);
  auto t = Clock::now();
  EXPECT_EQ(ProcInfoEnter(), 1);
  EXPECT_LT(MsSince(t), 2000);
  // Recursive, and usable as ever after the owner's death.
  EXPECT_EQ(ProcInfoEnter(), 1);
  // Two successful enters need two leaves; after one the mutex would still be held here.
  ProcInfoLeave();
  ProcInfoLeave();
  ProcInfoClose();
}

TEST(ProcInfo, NoClaimWithoutTheMutex) {
  zt::Shell("mkdir -p " + zt::Root() + "/lib/ZUVABOX/log");
  zt::Child h = zt::SpawnChild("mutexholder", {});
  ASSERT_EQ(ReadLine(h), "held");
  ASSERT_TRUE(ProcInfoOpen());
  auto t = Clock::now();
  EXPECT_EQ(ProcInfoGetEntry(nullptr), nullptr);
  EXPECT_EQ(ProcInfoAddEntry("/opt/zuvabox/bin/zuva"), nullptr);
  // The clock covers both refused claims, so this is a lower bound for their summed wait, not for
  // each one.
  EXPECT_GE(MsSince(t), 1900);
  // A refused claim must leave no trace; the mutex holder has claimed no entry either, so the
  // table has to be unused.
  for (auto& e : ProcInfoBase()->entries) EXPECT_EQ(e.processId, 0u);
  // A leave after a failed enter releases nothing it does not hold.
  ProcInfoLeave();
  EXPECT_NE(LogText().find("error: ProcInfoEnter(): WAIT_TIMEOUT:"), std::string::npos);
  h.Kill(SIGKILL);
  h.Wait(5000);
  ProcInfoClose();
}

TEST(ProcInfo, RequestRoundTrip) {
  zt::Child s = zt::SpawnChild("server", {});
  ASSERT_EQ(ReadLine(s), "ready");
  ASSERT_TRUE(ProcInfoOpen());
  // This process has claimed no entry of its own, so the lookup by name must find the helper's, as
  // the pid check confirms.
  ProcInfoEntry* e = ProcInfoGetEntry("procinfo_test");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->processId, static_cast<uint32_t>(s.pid));
  // ProcInfoRequest takes no entry argument and works on the current one, so this call has to come
  // first.
  ProcInfoSetCurrent(e);
  EXPECT_TRUE(ProcInfoServerRunning());
  EXPECT_EQ(ProcInfoRequest(PROCINFO_CMD_STOP_SMTP), 1);
  EXPECT_EQ(e->command, 0u) << "the requester clears the word";
  EXPECT_EQ(s.Wait(10000).exitCode, static_cast<int>(PROCINFO_CMD_STOP_SMTP));
  ProcInfoClose();
}

static std::string g_box;
static void Box(const char* text, const char* caption) { g_box = std::string(caption) + ": " + text; }

TEST(ProcInfo, UntakenRequestFailsAndIsWithdrawn) {
  ASSERT_TRUE(ProcInfoOpen());
  // No process stands behind a placeholder entry, so the request below stays untaken and runs into
  // its time limit.
  ProcInfoEntry* e = ProcInfoAddEntry("/opt/zuvabox/bin/zuva");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->processId, PROCINFO_PLACEHOLDER);
  EXPECT_EQ(e->command, PROCINFO_NOT_STARTED);
  ProcInfoSetCurrent(e);
  ProcInfoSetMessageHook(Box);
  auto t = Clock::now();
  EXPECT_EQ(ProcInfoRequest(PROCINFO_CMD_START_DIALOGS), 0);
  long long ms = MsSince(t);
  EXPECT_GE(ms, 2900);
  EXPECT_LT(ms, 6000);
  EXPECT_EQ(g_box, "Fehler: Der Server reagiert nicht auf die Anforderung.");
  // A server coming up later finds nothing to run.
  EXPECT_EQ(e->command, 0u);
  EXPECT_EQ(ProcInfoTakeCommand(e), 0u);
  // The hook stays set for the whole process until it is replaced, so it is removed before other
  // tests run.
  ProcInfoSetMessageHook(nullptr);
  EXPECT_TRUE(ProcInfoFreeEntry(e));
  ProcInfoClose();
}

// The server takes the command after the requester gave up waiting but
// before it withdrew it: the requester must see it taken and wait for the
// answer, never report a failure of a command that runs.
static uint32_t g_tookByServer;
static void ServerTakesAndAnswers(ProcInfoEntry* e) {
  std::thread server([e] {
    g_tookByServer = ProcInfoTakeCommand(e);
    if (g_tookByServer) ProcInfoSetStatus(e, PROCINFO_DONE);
  });
  // The join makes the command taken and answered before the hook returns, so the overlap happens
  // the same way in each run and does not depend on timing.
  server.join();
}

TEST(ProcInfo, CommandTakenWhileBeingWithdrawnIsAnswered) {
  // An entry on the stack is enough, since the request needs just the current entry and no open
  // table. The pointer must be taken back before this function returns, which the reset to null
  // below does.
  ProcInfoEntry e = {};
  ProcInfoSetCurrent(&e);
  ProcInfoSetMessageHook(Box);
  // An earlier test may have left its message here, which would spoil the check that no box
  // appeared.
  g_box.clear();
  ProcInfoSetWithdrawHook(ServerTakesAndAnswers);
  EXPECT_EQ(ProcInfoRequest(PROCINFO_CMD_STOP_HTTP), 1);
  ProcInfoSetWithdrawHook(nullptr);
  ProcInfoSetMessageHook(nullptr);
  ProcInfoSetCurrent(nullptr);
  EXPECT_EQ(g_tookByServer, uint32_t{PROCINFO_CMD_STOP_HTTP});
  EXPECT_EQ(g_box, "");
  EXPECT_EQ(e.command, 0u) << "the requester clears the word";
}

TEST(ProcInfo, TakeCommandOnlyOnce) {
  ProcInfoEntry e = {};
  e.command = PROCINFO_CMD_PAUSE_DIALOGS;
  EXPECT_EQ(ProcInfoTakeCommand(&e), PROCINFO_CMD_PAUSE_DIALOGS);
  // Taking keeps the command code and adds a flag bit to the same word. That bit makes the second
  // take return 0, and a status is added beside it later without erasing either.
  EXPECT_EQ(e.command, uint32_t{PROCINFO_CMD_PAUSE_DIALOGS} | PROCINFO_TAKEN);
  EXPECT_EQ(ProcInfoTakeCommand(&e), 0u);
  ProcInfoSetStatus(&e, PROCINFO_FAILED);
  EXPECT_EQ(e.command, uint32_t{PROCINFO_CMD_PAUSE_DIALOGS} | PROCINFO_TAKEN | PROCINFO_FAILED);
}

TEST(ProcInfo, ChangeEventWakesWaiterInAnotherProcess) {
  ASSERT_TRUE(ProcInfoOpen());
  zt::Child w = zt::SpawnChild("waiter", {});
  ASSERT_EQ(ReadLine(w), "waiting");
  // The helper prints before it starts to wait, so it gets a moment to reach the wait.
  usleep(200000);
  ProcInfoSignal();
  auto r = w.Wait(10000);
  EXPECT_EQ(r.exitCode, 0) << "the waiter was not woken";
  // Auto-reset: the waiter took the signal.
  EXPECT_EQ(ProcInfoWaitChange(100), 0);
  ProcInfoClose();
}

TEST(ProcInfo, OwnEntryVisitedAndStaleEntryOfReusedPidNotTaken) {
  ASSERT_TRUE(ProcInfoOpen());
  ProcInfoEntry* e = ProcInfoGetEntry(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(ProcInfoEntryAlive(e));
  EXPECT_EQ(ProcInfoGetEntry(nullptr), e);
  // The claim leaves the count at 0, and finding the same entry again raises it to 1. A fresh
  // claim can therefore be told from a second visit.
  EXPECT_EQ(e->visitCount, 1u);
  EXPECT_EQ(ProcInfoCountInstances(), 1);
  // Pretend the entry was left by an ended process that had our pid.
  e->kernelStartLo ^= 0x5a5a;
  EXPECT_FALSE(ProcInfoEntryAlive(e));
  EXPECT_EQ(ProcInfoCountInstances(), 0);
  ProcInfoEntry* fresh = ProcInfoGetEntry(nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->visitCount, 0u);
  EXPECT_TRUE(ProcInfoEntryAlive(fresh));
  int mine = 0;
  for (auto& x : ProcInfoBase()->entries) mine += x.processId == static_cast<uint32_t>(getpid());
  // The stale entry must not keep our pid beside the fresh one, or a search by pid could meet two.
  EXPECT_EQ(mine, 1);
  EXPECT_TRUE(ProcInfoFreeEntry(fresh));
  ProcInfoClose();
}

TEST(ProcInfo, PathsThatDoNotFitAreRefused) {
  ASSERT_TRUE(ProcInfoOpen());
  // With the terminating zero this makes 260 bytes. One character more has to be refused, not cut,
  // because a cut path would name another file.
  std::string fits = "/" + std::string(258, 'a');  // 259 characters
  std::string tooLong = fits + "b";
  EXPECT_EQ(ProcInfoAddEntry(tooLong.c_str()), nullptr);
  ProcInfoEntry* e = ProcInfoAddEntry(fits.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->modulePath), fits);
  EXPECT_TRUE(ProcInfoFreeEntry(e));
  ProcInfoClose();
}

TEST(ProcInfo, WatchdogAliveAndCounters) {
  ASSERT_TRUE(ProcInfoOpen());
  ProcInfoTable* t = ProcInfoBase();
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  // A stamp 300 seconds old still counts as alive and one 301 seconds old does not. The value 0
  // means not alive, while 1 counts as alive in spite of its age.
  struct Case { uint32_t value; int want; } cases[] = {
      {0, 0}, {1, 1}, {now - 300, 1}, {now - 301, 0}, {now, 1}};
  for (const auto& c : cases) {
    t->watchdogTime = c.value;
    EXPECT_EQ(ProcInfoWatchdogAlive(), c.want) << c.value;
  }
  t->watchdogTime = 0;

  ProcInfoEntry* e = ProcInfoGetEntry(nullptr);
  ASSERT_NE(e, nullptr);
  ProcInfoSetCurrent(e);
  EXPECT_EQ(ProcInfoSetCounter(3, 42), 1);
  EXPECT_EQ(ProcInfoGetCounter(3), 42);
  EXPECT_EQ(e->counters[3], 42);
  EXPECT_EQ(ProcInfoSetCounter(7, 1), 0);
  // An index outside the counters reads as 0, which looks the same as a counter at zero; the
  // setter does report the refusal.
  EXPECT_EQ(ProcInfoGetCounter(7), 0);
  EXPECT_EQ(ProcInfoGetCounter(-1), 0);
  ProfileSetFileName("/etc/zuva/zuva.zbp");
  // Naming the profile also fills the path in this process's entry.
  EXPECT_STREQ(e->profilePath, "/etc/zuva/zuva.zbp");
  EXPECT_TRUE(ProcInfoFreeEntry(e));
  ProcInfoClose();
}

TEST(Shm, SmallerExistingSectionIsRefusedLargerIsMappedWhole) {
  ShmSection a, b, c;
  ASSERT_EQ(ShmOpen(&a, "shmtest", 100), 1);
  EXPECT_EQ(a.size, 100u);
  EXPECT_TRUE(AllZero(a.view, 100));
  EXPECT_EQ(ShmSectionSize(a.handle), 100u);
  memcpy(a.view, "hello", 6);

  // Cleared first, so that a value left by an earlier call cannot satisfy the check of errno.
  errno = 0;
  EXPECT_EQ(ShmOpen(&b, "shmtest", 200), 0);
  EXPECT_EQ(static_cast<uint32_t>(errno), SHM_ERROR_INCOMPATIBLE);
  EXPECT_EQ(b.view, nullptr);

  ASSERT_EQ(ShmOpen(&c, "shmtest", 50), 1);
  // The size reported is that of the existing section, 100, not the 50 asked for.
  EXPECT_EQ(c.size, 100u);
  EXPECT_STREQ(static_cast<char*>(c.view), "hello");
  ShmClose(&c);
  ShmClose(&a);
  EXPECT_EQ(a.view, nullptr);
  EXPECT_EQ(a.size, 0u);

  // With every opener gone, the next one sets the size and starts at zero.
  ASSERT_EQ(ShmOpen(&b, "shmtest", 200), 1);
  EXPECT_EQ(b.size, 200u);
  EXPECT_TRUE(AllZero(b.view, 200));
  ShmClose(&b);

  EXPECT_EQ(ShmOpen(&a, "shmtest", 0), 0);
  EXPECT_EQ(ShmOpen(&a, nullptr, 10), 0);
}

TEST(Shm, ForeignOrOpenSectionIsRefused) {
  std::string name = IpcObjectName("Global\\opentoall");
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The umask can take bits away from the mode given to shm_open, so the wide mode is set
  // separately.
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(ftruncate(fd, 64), 0);
  ShmSection s;
  // The size asked for matches the object's, so the refusal comes from its mode and not from its
  // length.
  EXPECT_EQ(ShmOpen(&s, "opentoall", 64), 0);
  EXPECT_EQ(errno, EACCES);
  close(fd);
  // A shared memory object outlives its descriptors until it is unlinked.
  shm_unlink(name.c_str());
}

TEST(ProcInfo, StartServerEntersPlaceholderForTheWatchdog) {
  // No profile value main invoke_method = 1: the watchdog starts it.
  ASSERT_TRUE(ProcInfoOpen());
  ASSERT_EQ(ProcInfoStartServer(), 1);
  // The expected path is the test binary's own folder plus the program name: for /x/bin/t it is
  // /x/bin/zuva.
  std::string want = zt::SelfPath().substr(0, zt::SelfPath().rfind('/')) + "/zuva";
  ProcInfoEntry* e = ProcInfoGetEntry("zuva");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->modulePath), want);
  EXPECT_EQ(e->processId, PROCINFO_PLACEHOLDER);
  EXPECT_EQ(e->command, PROCINFO_NOT_STARTED);
  // A placeholder can be found by name but must not pass for a running server.
  EXPECT_FALSE(ProcInfoEntryAlive(e));
  EXPECT_TRUE(ProcInfoFreeEntry(e));
  ProcInfoClose();
}
