// Tests of the crash handler, the pruning of crash files and the log
// snapshot. The crashes are real: helper processes made of this program
// write through a null pointer, divide by zero, abort or overflow their
// stack, and the tests read the files they leave behind with gdb and unzip.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/crash.h"
#include "common/log.h"
#include "common/logsnapshot.h"
#include "common/procinfo.h"
#include "common/thread.h"
#include "testsupport/testsupport.h"

// ---------------------------------------------------------------- helpers
// The faulting functions are kept out of line and out of the sanitizers'
// checks, so the fault is the processor's and the report must name them.

extern "C" {

// External, so the optimiser keeps each one whole under its own name.
void CrashNullWrite();
int CrashDivide(int a);
void CrashAbort();
int CrashRecurse(int depth);

// Read at run time, so the optimiser cannot see the null pointer and drop
// the write (and every call of the function) as undefined.
int* volatile g_nullPointer = nullptr;

__attribute__((noinline, no_sanitize("undefined"))) void CrashNullWrite() {
  int* p = g_nullPointer;
  *p = 1;
}

__attribute__((noinline, no_sanitize("undefined"))) int CrashDivide(int a) {
  volatile int zero = 0;
  return a / zero;
}

__attribute__((noinline)) void CrashAbort() { abort(); }

// Recurses until the stack runs out (the limit only keeps the compiler from
// calling the recursion endless).
__attribute__((noinline)) int CrashRecurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return pad[0];
  return CrashRecurse(depth + 1) + pad[0];
}

}  // extern "C"

namespace {

std::string LogFolder() { return zt::Root() + "/lib/ZUVABOX/log/"; }

std::vector<std::string> FilesIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> out;
  std::string listing;
  zt::Shell("ls -1 '" + folder + "' 2>/dev/null", &listing);
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    if (nl == std::string::npos) nl = listing.size();
    std::string name = listing.substr(at, nl - at);
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(name);
    at = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The time field of "_crash_test.%08x.dmp".
uint32_t NameTime(const std::string& name) {
  size_t dot = name.find('.');
  return static_cast<uint32_t>(strtoul(name.substr(dot + 1, 8).c_str(), nullptr, 16));
}

void Say(const std::string& s) {
  std::string l = s + "\n";
  ssize_t n = write(1, l.data(), l.size());
  (void)n;
}

void ListDialogs(int fd) {
  static const char text[] = "* test rule (answer.zbd)\n";
  ssize_t n = write(fd, text, sizeof text - 1);
  (void)n;
}

// The dialog threads of the helpers and what the release hook saw.
std::atomic<SysThreadHandle> g_dialog{nullptr};
std::atomic<int> g_releases{0};
std::atomic<unsigned> g_releasedTid{0};

int ReleaseDialog(unsigned tid, SysThreadHandle* thread) {
  SysThreadHandle h = g_dialog.load();
  if (!h) return 0;
  g_releases.fetch_add(1);
  g_releasedTid.store(tid);
  *thread = h;
  return 1;
}

unsigned DialogBody(void*) {
  CrashNullWrite();
  return 7;  // never reached
}

// Runs one dialog thread that crashes; 1 when it ended and the process
// lives on.
int CrashDialogThread() {
  unsigned tid = 0;
  SysThreadHandle h = nullptr;
  // The thread waits for the go until its handle is where the release
  // hook looks for it.
  static std::atomic<bool> go{false};
  go = false;
  h = SysCreateThread(
      [](void*) -> unsigned {
        while (!go.load()) usleep(1000);
        return DialogBody(nullptr);
      },
      nullptr, &tid);
  if (!h) return 0;
  g_dialog.store(h);
  go = true;
  int ended = SysWaitThread(h, 30000);
  unsigned code = SysThreadExitCode(h);
  g_dialog.store(nullptr);
  SysCloseThread(h);
  return ended && code == 0 && g_releasedTid.load() == tid ? 1 : 0;
}

// Common start of the crash helpers: the process entry, the hooks, the
// handler.
int StartHelper(CrashForm form) {
  if (!ProcInfoOpen()) return 0;
  ProcInfoEntry* e = ProcInfoGetEntry(nullptr);
  if (!e) return 0;
  ProcInfoSetCurrent(e);
  CrashSetDialogHooks(ListDialogs, ReleaseDialog);
  LogWrite("helper started");
  return CrashInstallHandler(form);
}

}  // namespace

// argv[0]: what to do. Crashes never return; the rest prints its results.
ZT_CHILD(crasher) {
  std::string what = argc > 0 ? argv[0] : "";
  if (!StartHelper(what == "gui-dialog" ? CRASH_FORM_GUI : CRASH_FORM_SERVER)) return 2;
  if (what == "hook-crash") {
    // The handler's own work crashes: the server's dialog list faults.
    CrashSetDialogHooks([](int) { CrashNullWrite(); }, ReleaseDialog);
    CrashNullWrite();
  }
  if (what == "null") CrashNullWrite();
  if (what == "divide") return CrashDivide(argc);
  if (what == "abort") CrashAbort();
  if (what == "overflow") return CrashRecurse(0);
  if (what == "gui-dialog") return CrashDialogThread() ? 3 : 4;
  if (what == "dialog-thrice") {
    for (int i = 0; i < 2; ++i) {
      if (!CrashDialogThread()) return 5;
      Say("alive " + std::to_string(g_releases.load()) + " " + std::to_string(CrashCount()) + " " +
          std::to_string(ProcInfoGetCurrent()->crashCount));
    }
    CrashNullWrite();
  }
  return 9;
}

namespace {

struct Crashed {
  zt::RunResult run;
  uint32_t crashCount = 0;
  std::vector<std::string> dumps, reports;
  std::string report;  // the first
  std::string log;
};

Crashed RunCrasher(const std::string& what) {
  Crashed c;
  // The table lives while someone has it open: keep it for the helper's
  // entry to be read afterwards.
  EXPECT_EQ(ProcInfoOpen(), 1);
  zt::Child child = zt::SpawnChild("crasher", {what});
  int pid = child.pid;
  c.run = child.Wait(120000);
  for (const ProcInfoEntry& e : ProcInfoBase()->entries) {
    if (static_cast<int>(e.processId) == pid) c.crashCount = e.crashCount;
  }
  c.dumps = FilesIn(LogFolder(), ".dmp");
  c.reports = FilesIn(LogFolder(), ".report");
  if (!c.reports.empty()) c.report = zt::ReadFile(LogFolder() + c.reports[0]);
  c.log = zt::ReadFile(LogFolder() + "crash_test.log");
  return c;
}

void ClearLogFolder() { zt::Shell("rm -rf '" + LogFolder() + "'"); }

// The lines of the report's sections, in the order they must come.
void ExpectReportLayout(const std::string& r, const std::string& module, const std::string& codeLine,
                        bool dialogs) {
  std::string eq(70, '='), dash(70, '-');
  std::vector<std::string> order = {
      eq + "\n",
      "Error report ",
      "ZUVABOX 3.0.27.34 (",
      dash + "\nmodule: ",
      module + "\n",
      "thread: 0x",
      codeLine,
      "  addr: 0x",
      "  flag: continuable\n",
      "   sec: 0x000",
      "   ofs: 0x",
      dash + "\n rax:",
      " rsi:",
      "  r8:",
      "  cs:",
      "  ss:",
      "  ds:",
      " flg:",
      dash + "\nAddress          Frame            Location\n",
      dash + "\nAddress          Module\n",
  };
  if (dialogs) order.push_back(dash + "\nActive Dialogs:\n* test rule (answer.zbd)\n");
  order.push_back(dash + "\nAddress          Frame            Source\n");
  order.push_back("crash_test.cpp (l.");
  order.push_back(eq + "\n");
  size_t at = 0;
  for (const std::string& want : order) {
    size_t found = r.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << want << "\n" << r;
    at = found + want.size();
  }
  EXPECT_EQ(r.substr(r.size() - 71), eq + "\n") << "the report ends with its closing line";
  EXPECT_EQ(dialogs, r.find("Active Dialogs:") != std::string::npos);
  // The date line is today's local date.
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char date[64];
  snprintf(date, sizeof date, "Error report %d.%d.%d, ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  EXPECT_NE(r.find(date), std::string::npos) << date;
  // Every register in 16 digits.
  EXPECT_NE(r.find(" rip:"), std::string::npos);
  size_t rip = r.find(" rip:") + 5;
  EXPECT_EQ(r.substr(rip, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace

// Each helper crashes its main thread; the process ends with a non-zero
// code, counts the crash in its entry and leaves a dump and a report.
TEST(CrashHandler, CrashesOfTheMainThread) {
  struct Case {
    const char* what;
    int signal;
    const char* codeLine;
    const char* function;
    std::string module;  // of the faulting instruction
    bool gdb;
  } cases[] = {
      {"null", SIGSEGV,
       "  code: 0xc0000005 (ACCESS_VIOLATION)\n    op: write at 0x0000000000000000\n", "CrashNullWrite",
       zt::SelfPath(), true},
      {"divide", SIGFPE, "  code: 0xc0000094 (INT_DIVIDE_BY_ZERO)\n", "CrashDivide", zt::SelfPath(), true},
      {"abort", SIGABRT, "  code: 0xe0000001 (ABORT)\n", "CrashAbort", "/libc.so.6", true},
      {"overflow", SIGSEGV, "  code: 0xc00000fd (STACK_OVERFLOW)\n", "CrashRecurse", zt::SelfPath(), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClearLogFolder();
    Crashed c = RunCrasher(k.what);
    EXPECT_FALSE(c.run.timedOut);
    EXPECT_EQ(c.run.signal, 0) << "the handler ends the process itself";
    EXPECT_EQ(c.run.exitCode, 128 + k.signal) << c.run.output;
    EXPECT_EQ(c.crashCount, 1u);
    ASSERT_EQ(c.dumps.size(), 1u);
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_EQ(c.dumps[0].substr(0, c.dumps[0].size() - 4), c.reports[0].substr(0, c.reports[0].size() - 7));
    EXPECT_EQ(c.dumps[0].rfind("_crash_test.", 0), 0u) << c.dumps[0];
    ExpectReportLayout(c.report, k.module, k.codeLine, true);
    // The walk names the faulting function.
    size_t walk = c.report.find("Frame            Location\n");
    size_t modules = c.report.find("Address          Module\n");
    EXPECT_NE(c.report.substr(walk, modules - walk).find(k.function), std::string::npos) << c.report;
    EXPECT_NE(c.log.find(" error: exception raised"), std::string::npos) << c.log;
    EXPECT_NE(c.log.find(std::string(k.codeLine).substr(0, std::string(k.codeLine).find('\n'))),
              std::string::npos)
        << c.log;
    struct stat st;
    ASSERT_EQ(stat((LogFolder() + c.dumps[0]).c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1ll << 30);
    if (k.gdb) {
      std::string out;
      zt::Shell("gdb -nx -batch -ex 'bt 12' '" + zt::SelfPath() + "' '" + LogFolder() + c.dumps[0] + "' 2>&1",
                &out, 120000);
      EXPECT_NE(out.find(k.function), std::string::npos) << out;
      EXPECT_NE(out.find("Program terminated with signal"), std::string::npos) << out;
    }
  }
}

// A dialog thread's crash releases its dialog and ends only that thread,
// twice; the third crash of the process writes nothing and ends it.
TEST(CrashHandler, DialogThreadsSurviveUntilTheThirdCrash) {
  ClearLogFolder();
  Crashed c = RunCrasher("dialog-thrice");
  EXPECT_FALSE(c.run.timedOut);
  EXPECT_EQ(c.run.exitCode, 128 + SIGSEGV) << c.run.output;
  // After each dialog crash: one more release, one more crash, no crash
  // counted in the entry.
  EXPECT_NE(c.run.output.find("alive 1 1 0\n"), std::string::npos) << c.run.output;
  EXPECT_NE(c.run.output.find("alive 2 2 0\n"), std::string::npos) << c.run.output;
  ASSERT_EQ(c.dumps.size(), 2u);
  ASSERT_EQ(c.reports.size(), 2u);
  EXPECT_GT(NameTime(c.dumps[1]), NameTime(c.dumps[0])) << "one file name per crash";
  ExpectReportLayout(c.report, zt::SelfPath(), "  code: 0xc0000005 (ACCESS_VIOLATION)\n", true);
  EXPECT_NE(c.log.find(" error: exception in exception handler"), std::string::npos) << c.log;
}

// The GUI's form: no dialog section, and a crash in any thread ends the
// process without touching the process entry or the release hook.
TEST(CrashHandler, GuiFormEndsTheProcess) {
  ClearLogFolder();
  Crashed c = RunCrasher("gui-dialog");
  EXPECT_EQ(c.run.exitCode, 128 + SIGSEGV) << c.run.output;
  EXPECT_EQ(c.crashCount, 0u);
  ASSERT_EQ(c.reports.size(), 1u);
  ExpectReportLayout(c.report, zt::SelfPath(), "  code: 0xc0000005 (ACCESS_VIOLATION)\n", false);
}

// A fault inside the handling ends the process at once instead of looping
// or hanging; what was written before it stays.
TEST(CrashHandler, CrashInsideTheHandlerEndsTheProcess) {
  ClearLogFolder();
  Crashed c = RunCrasher("hook-crash");
  EXPECT_FALSE(c.run.timedOut);
  EXPECT_EQ(c.run.exitCode, 128 + SIGSEGV) << c.run.output;
  EXPECT_NE(c.run.output.find("exception in exception handler"), std::string::npos) << c.run.output;
  ASSERT_EQ(c.dumps.size(), 1u);
  ASSERT_EQ(c.reports.size(), 1u);
  EXPECT_NE(c.report.find("Active Dialogs:\n"), std::string::npos);
}

// A crash takes the first free time from now on for its name and leaves
// the files already there alone.
TEST(CrashHandler, DumpNameSkipsTakenTimes) {
  ClearLogFolder();
  zt::Shell("mkdir -p '" + LogFolder() + "'");
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  std::vector<std::string> taken;
  for (uint32_t t = now; t < now + 4; ++t) {
    char name[64];
    snprintf(name, sizeof name, "_crash_test.%08x.dmp", t);
    taken.push_back(name);
    zt::WriteFile(LogFolder() + name, "old");
  }
  Crashed c = RunCrasher("null");
  uint32_t after = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(c.dumps.size(), 5u);
  for (const std::string& t : taken) EXPECT_EQ(zt::ReadFile(LogFolder() + t), "old");
  std::string fresh;
  for (const std::string& d : c.dumps) {
    if (std::find(taken.begin(), taken.end(), d) == taken.end()) fresh = d;
  }
  EXPECT_GE(NameTime(fresh), now + 4);
  EXPECT_LE(NameTime(fresh), std::max(after, now + 4));
  ASSERT_EQ(c.reports.size(), 1u);
  EXPECT_EQ(c.reports[0], fresh.substr(0, fresh.size() - 4) + ".report");
}

// The module, load segment and offset of addresses, checked against the
// loader's own view of the program and the C library.
TEST(CrashHandler, ModuleOfAddress) {
  struct Want {
    uintptr_t address;
    std::string module;
    unsigned section = 0;
    uintptr_t offset = 0;
  };
  auto expected = [](uintptr_t address) {
    Want w;
    w.address = address;
    struct Ctx {
      Want* w;
    } ctx{&w};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
          Want* w = static_cast<Ctx*>(data)->w;
          unsigned n = 0;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            ++n;
            uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            if (w->address >= start && w->address < start + ph.p_memsz) {
              w->section = n;
              w->offset = w->address - start;
              w->module = info->dlpi_name;
              return 1;
            }
          }
          return 0;
        },
        &ctx);
    if (w.module.empty() && w.section) w.module = zt::SelfPath();
    return w;
  };
  std::vector<Want> cases = {
      expected(reinterpret_cast<uintptr_t>(&CrashNullWrite)),  // code of the program
      expected(reinterpret_cast<uintptr_t>(&environ)),         // data of the C library
  };
  for (const Want& w : cases) {
    SCOPED_TRACE(w.module);
    ASSERT_NE(w.section, 0u);
    char module[ZUVA_MAX_PATH] = "";
    unsigned section = 0;
    uintptr_t offset = 0;
    ASSERT_EQ(CrashModuleOfAddress(w.address, module, sizeof module, &section, &offset), 1);
    char real1[PATH_MAX], real2[PATH_MAX];
    ASSERT_TRUE(realpath(module, real1));
    ASSERT_TRUE(realpath(w.module.c_str(), real2));
    EXPECT_STREQ(real1, real2);
    EXPECT_EQ(section, w.section);
    EXPECT_EQ(offset, w.offset);
  }
  EXPECT_EQ(CrashModuleOfAddress(16, nullptr, 0, nullptr, nullptr), 0);
}

// The walk from given registers (here the caller's own) names the frames'
// functions and lists the modules.
TEST(CrashHandler, StackTraceFromRegisters) {
  ucontext_t uc;
  ASSERT_EQ(getcontext(&uc), 0);
  std::string path = zt::Root() + "/trace.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  CrashWriteStackTrace(fileno(f), &uc);
  fclose(f);
  std::string text = zt::ReadFile(path);
  EXPECT_NE(text.find("Address          Frame            Location\n"), std::string::npos) << text;
  EXPECT_NE(text.find("StackTraceFromRegisters"), std::string::npos) << text;
  EXPECT_NE(text.find("crash_test:0002:"), std::string::npos) << text;
  EXPECT_NE(text.find(" " + zt::SelfPath() + "\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------- pruning

namespace {

void MakeFile(const std::string& path, time_t mtime) {
  zt::WriteFile(path, "x");
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

}  // namespace

TEST(CrashFiles, CleanupKeepsTheNewestYoungFiles) {
  struct Case {
    const char* name;
    std::vector<int> ageHours;  // one crash file per entry, alternately .dmp and .report
    int keep;
    std::vector<bool> kept;     // per entry
  } cases[] = {
      // 20 files younger than 14 days: the 4 oldest go.
      {"twenty young", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 16,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
      // 15 days old goes whatever its rank; 13 days stays.
      {"too old", {15 * 24, 1, 13 * 24}, 16, {0, 1, 1}},
      {"keep none", {1, 2}, 0, {0, 0}},
  };
  time_t now = time(nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClearLogFolder();
    zt::Shell("mkdir -p '" + LogFolder() + "'");
    std::vector<std::string> names;
    for (size_t i = 0; i < k.ageHours.size(); ++i) {
      char name[64];
      snprintf(name, sizeof name, "_zuva.%08zx.%s", 0x60000000 + i, i % 2 ? "report" : "dmp");
      names.push_back(name);
      MakeFile(LogFolder() + name, now - k.ageHours[i] * 3600);
    }
    // Neither a folder nor another file counts or goes.
    ASSERT_EQ(mkdir((LogFolder() + "old.dmp").c_str(), 0770), 0);
    MakeFile(LogFolder() + "zuva.log", now - 30 * 86400);
    EXPECT_EQ(CrashCleanupDumps(14, k.keep), static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(zt::FileExists(LogFolder() + names[i]), k.kept[i]) << names[i];
    EXPECT_TRUE(zt::FileExists(LogFolder() + "old.dmp"));
    EXPECT_TRUE(zt::FileExists(LogFolder() + "zuva.log"));
  }
}

TEST(CrashFiles, ListFilesRecords) {
  ClearLogFolder();
  zt::Shell("mkdir -p '" + LogFolder() + "sub.dmp'");
  time_t t = 1700000000;
  MakeFile(LogFolder() + "a.dmp", t);
  MakeFile(LogFolder() + "b.dmp", t + 60);
  MakeFile(LogFolder() + "c.report", t);
  std::vector<CrashFileRecord> list;
  EXPECT_EQ(CrashListFiles(&list, (LogFolder() + "*.dmp").c_str()), 3);
  std::sort(list.begin(), list.end(), CrashCompareTime);
  ASSERT_EQ(list.size(), 3u);
  // Newest first; the folder is listed as such.
  std::vector<std::string> order;
  for (const auto& r : list) order.push_back(r.name);
  auto find = [&](const char* n) {
    return *std::find_if(list.begin(), list.end(), [&](const CrashFileRecord& r) { return !strcmp(r.name, n); });
  };
  EXPECT_LT(std::find(order.begin(), order.end(), "b.dmp"), std::find(order.begin(), order.end(), "a.dmp"));
  EXPECT_EQ(find("b.dmp").lastWriteTime, t + 60);
  EXPECT_EQ(find("a.dmp").size, 1u);
  EXPECT_EQ(find("a.dmp").attributes, CRASH_FILE_NORMAL);
  EXPECT_TRUE(find("sub.dmp").attributes & CRASH_FILE_DIRECTORY);
}

// ---------------------------------------------------------------- snapshot

namespace {

std::vector<std::string> ZipEntries(const std::string& zip) {
  std::string out;
  zt::Shell("unzip -Z1 '" + zip + "'", &out);
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    if (nl > at) entries.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

TEST(LogSnapshot, PacksTheDataRoot) {
  std::string base = zt::Root() + "/lib/ZUVABOX/";
  ClearLogFolder();
  zt::Shell("mkdir -p '" + base + "audio/sub.log' '" + base + "spool/mail/outgoing' '" + LogFolder() + "'");
  for (const char* f : {"zuva.zbp", "zuva.zbp.old", "Setup.log", "audio/a.log", "audio/b.txt",
                        "spool/mail/outgoing/m1.eml", "log/zuva.log", "log/_zuva.6000000a.dmp"})
    zt::WriteFile(base + f, std::string("content of ") + f);
  ASSERT_EQ(symlink("/etc/passwd", (LogFolder() + "link.log").c_str()), 0);

  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  struct Case {
    const char* comment;
    bool hasComment;
  } cases[] = {{"Fehler beim Faxempfang\r\nMaier, Tel. 123", true}, {"", false}, {nullptr, false}};
  std::vector<std::string> paths;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.comment ? k.comment : "(none)");
    char path[ZUVA_MAX_PATH] = "";
    ASSERT_EQ(SysCreateLogSnapshot(path, sizeof path, k.comment), 1);
    paths.push_back(path);
    std::string p = path;
    EXPECT_EQ(p.rfind(zt::Root() + "/tmp/ZUVABOX_Logfile_Snapshot_", 0), 0u) << p;
    EXPECT_EQ(p.substr(p.size() - 4), ".zip");
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> want = {"Setup.log", "audio/a.log", "log/_zuva.6000000a.dmp", "log/zuva.log",
                                     "spool/mail/outgoing/m1.eml", "zuva.zbp", "zuva.zbp.old"};
    if (k.hasComment) want.push_back("log/_comment.txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ZipEntries(p), want);
    std::string text;
    zt::Shell("unzip -p '" + p + "' audio/a.log", &text);
    EXPECT_EQ(text, "content of audio/a.log");
    if (k.hasComment) {
      zt::Shell("unzip -p '" + p + "' log/_comment.txt", &text);
      EXPECT_EQ(text, k.comment);
    }
    EXPECT_FALSE(zt::FileExists(LogFolder() + "_comment.txt"));
    char now[PATH_MAX];
    ASSERT_TRUE(getcwd(now, sizeof now));
    EXPECT_STREQ(now, cwd);
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
}

TEST(LogSnapshot, FailsWithoutItsFolder) {
  // No private temporary folder can be had (a file stands in its place):
  // no archive.
  std::string tmp = zt::Root() + "/tmp";
  zt::Shell("rm -rf '" + tmp + "' && touch '" + tmp + "'");
  char path[ZUVA_MAX_PATH] = "unchanged";
  EXPECT_EQ(SysCreateLogSnapshot(path, sizeof path, "x"), 0);
  EXPECT_STREQ(path, "unchanged");
  zt::Shell("rm -rf '" + tmp + "'");
}
