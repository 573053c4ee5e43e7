// A host program loads libpellin.so as a setup program would: every export
// bound by name, the message boxes answered by a registered handler.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "testsupport/testsupport.h"
#include "tools/setup/pellin.h"

namespace {

using Entry = int (*)(void*, void*, const char*, const char*, const char*);

// The exports as function pointers, looked up at run time so that the test sees the library as a
// setup program does. All stay null until Load has bound them.
struct Pellin {
  // Never closed: the pointers below are valid only while the library stays loaded.
  void* library = nullptr;
  int (*GetDllVersion)() = nullptr;
  char* (*GetConditionAlias)(unsigned, char*) = nullptr;
  char* (*GetExecutionAlias)(unsigned, char*) = nullptr;
  Entry GetCondition_0 = nullptr, GetCondition_2 = nullptr, SetExecution_0 = nullptr,
        SetExecution_1 = nullptr, SetExecution_3 = nullptr, SetExecution_4 = nullptr, SetExecution_5 = nullptr,
        SetExecution_6 = nullptr, SetExecution_7 = nullptr;
  int (*SetupKillProcess)(const char*, unsigned) = nullptr;
  void (*SetupSetMessageHandler)(PellinMessageHandler) = nullptr;

  // T follows from the slot, so the cast accepts whatever symbol the name finds. A wrong name or a
  // changed signature is not caught by the compiler, only by a failing call.
  template <typename T>
  bool Bind(T* slot, const char* name) {
    *slot = reinterpret_cast<T>(dlsym(library, name));
    return *slot != nullptr;
  }
  // Stops at the first export that is missing, which leaves the later pointers null.
  // SetupSetMessageHandler is bound last, so it is set only when everything else is.
  bool Load() {
    // RTLD_NOW resolves the library's own undefined functions here, so a missing dependency fails
    // the load and not some later call. Opening it also runs the constructor that switches the
    // logs off.
    library = dlopen((zt::BinDir() + "/libpellin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return library && Bind(&GetDllVersion, "GetDllVersion") &&
           Bind(&GetConditionAlias, "GetConditionAlias") &&
           Bind(&GetExecutionAlias, "GetExecutionAlias") && Bind(&GetCondition_0, "GetCondition_0") &&
           Bind(&GetCondition_2, "GetCondition_2") && Bind(&SetExecution_0, "SetExecution_0") &&
           Bind(&SetExecution_1, "SetExecution_1") && Bind(&SetExecution_3, "SetExecution_3") &&
           Bind(&SetExecution_4, "SetExecution_4") &&
           Bind(&SetExecution_5, "SetExecution_5") && Bind(&SetExecution_6, "SetExecution_6") &&
           Bind(&SetExecution_7, "SetExecution_7") && Bind(&SetupKillProcess, "SetupKillProcess") &&
           Bind(&SetupSetMessageHandler, "SetupSetMessageHandler");
  }
};

// One message box as the handler received it. The comparison lets a test check a whole sequence of
// boxes, with order and count, in one expectation.
struct Box {
  std::string text, caption;
  int kind;
  bool operator==(const Box& o) const { return text == o.text && caption == o.caption && kind == o.kind; }
};
std::vector<Box> gBoxes;
// Set by each case before its call; the library receives it as the user's answer.
int gAnswer = PELLIN_ANSWER_OK;

int Handler(const char* text, const char* caption, int kind) {
  // The texts are copied because the pointers need not outlive the call: the note of an update
  // check lives in a local string of UpdateCheck.
  gBoxes.push_back({text, caption, kind});
  return gAnswer;
}

// Lets a failed comparison print the boxes in readable form instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "{" << b.text << " | " << b.caption << " | " << b.kind << "}";
}

// Loads the library on first use and shares it between the tests, with Handler registered. After a
// failed dlopen the handle is still null, so the next test tries again; each test asserts the
// handle before it uses the pointers.
Pellin& Library() {
  static Pellin p;
  if (!p.library) {
    EXPECT_TRUE(p.Load()) << dlerror();
    // The pointer is null when an earlier export was missing, and calling it would crash the run
    // instead of reporting the failed load.
    if (p.SetupSetMessageHandler) p.SetupSetMessageHandler(Handler);
  }
  return p;
}

// A copy of the library's standard text, which is not exported; both must change together.
const char kNewerText[] =
    "Es ist eine neuere Programmversion verfügbar. Neue Versionen erhalten Sie über dieselbe\n"
    "Bezugsquelle über die Sie auch diese Version erhalten haben. Falls Sie dies tun wollen,\n"
    "brechen Sie das Setup nun ab.\n"
    "Sie können eine neue Programmversion aber auch zu jedem späteren Zeitpunkt installieren.";
const int kInfo = PELLIN_BOX_OK | PELLIN_ICON_INFORMATION;

TEST(Pellin, ConditionsAndExecutionsThroughTheHandler) {
  Pellin& p = Library();
  ASSERT_TRUE(p.library);
  EXPECT_EQ(p.GetDllVersion(), 1);
  // The size the header demands. Alias 3 of the executions, with 33 characters, uses all of it.
  char buffer[34];
  EXPECT_EQ(p.GetConditionAlias(2, buffer), buffer);
  EXPECT_STREQ(buffer, "StringStartsWith");
  EXPECT_EQ(p.GetExecutionAlias(3, buffer), buffer);
  EXPECT_STREQ(buffer, "Add Application to Firewall Rules");
  EXPECT_EQ(p.GetExecutionAlias(7, buffer), buffer);
  EXPECT_STREQ(buffer, "KillProcess");
  // Number 1 is the gap in the table, 3 the first number past its end and 100 one far outside.
  for (unsigned n : {1u, 3u, 100u}) EXPECT_EQ(p.GetConditionAlias(n, buffer), nullptr) << n;
  // Number 2 is the gap and 8 the first number past the eight entries.
  for (unsigned n : {2u, 8u}) EXPECT_EQ(p.GetExecutionAlias(n, buffer), nullptr) << n;

  const std::string dir = zt::Root() + "/";
  // The commented lines carry 9 9 9, which would count as newer if they were not skipped. The
  // blank line has no key, and 3 0 27 equals the version the tests expect the library to have.
  zt::WriteFile(dir + "same.txt", "# zuva 9 9 9\n; zuva 9 9 9\n\nzuva 3 0 27 Dieselbe\n");
  // The first line is higher but has another key, the second is not newer. The third gives 3, 0,
  // 28 and the note "New~version": the spaces before it and the carriage return after it are
  // dropped, and the tilde becomes a line break.
  zt::WriteFile(dir + "two.txt", "other 9 0 0 Fremd\nzuva 3 0 27 Alt\r\nZUVA 3 0 28   New~version\r\n");
  // The first line is newer by its minor number and ends the search, so the standard text is
  // expected and not "Spaeter" from the higher second line.
  zt::WriteFile(dir + "std.txt", "zuva 3 1 0\nzuva 4 0 0 Spaeter\n");
  // 1024 characters is the shortest note that is dropped; 1023 would still be shown.
  zt::WriteFile(dir + "long.txt", "zuva 3 0 28 " + std::string(1024, 'x') + "\n");
  zt::WriteFile(dir + "major.txt", "zuva 4\n");
  // Never written, so that opening it fails.
  const std::string none = dir + "none.txt";
  const char kNoNewer[] = "Es sind keine neueren Programmversionen erhältlich";
  const char kNoInfo[] = "Es sind keine Update-Informationen verfügbar";
  // One call with the handler's answer, the expected result and the expected boxes. The calls
  // capture the library and the paths by reference, so they must run inside this test.
  struct Case {
    std::string name;
    std::function<int()> call;
    int answer;  // what the handler answers
    int result;
    // An empty list demands that no box appears at all, which is the point of the silent cases.
    std::vector<Box> boxes;
  } cases[] = {
      {"prefix without case", [&] { return p.GetCondition_2(nullptr, nullptr, "Hallo Welt", nullptr, "hALLO"); },
       0, 1, {}},
      {"no prefix", [&] { return p.GetCondition_2(nullptr, nullptr, "Hallo", nullptr, "Welt"); }, 0, 0, {}},
      {"prefix missing", [&] { return p.GetCondition_2(nullptr, nullptr, "Hallo", "Hallo", nullptr); }, 0, 0, {}},
      {"question yes", [&] { return p.GetCondition_0(nullptr, nullptr, "Titel", nullptr, "Frage?"); },
       PELLIN_ANSWER_YES, 1, {{"Frage?", "Titel", PELLIN_BOX_YESNO | PELLIN_ICON_QUESTION}}},
      {"question no", [&] { return p.GetCondition_0(nullptr, nullptr, "Titel", nullptr, "Frage?"); },
       PELLIN_ANSWER_NO, 0, {{"Frage?", "Titel", PELLIN_BOX_YESNO | PELLIN_ICON_QUESTION}}},
      {"same version is not newer",
       [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "same.txt").c_str(), "zuva", "show"); }, 1, 1,
       {{kNoNewer, "Update-Info", kInfo}}},
      {"older line first, newer second, key without case",
       [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "two.txt").c_str(), "zuva", "show"); }, 1, 1,
       {{"New\nversion", "Update-Info", kInfo}}},
      {"newer without note",
       [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "std.txt").c_str(), "zuva", "show"); }, 1, 1,
       {{kNewerText, "Update-Info", kInfo}}},
      {"note too long counts as none",
       [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "long.txt").c_str(), "zuva", "show"); }, 1, 1,
       {{kNewerText, "Update-Info", kInfo}}},
      {"missing numbers count as 0",
       [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "major.txt").c_str(), "zuva", "show"); }, 1, 1,
       {{kNewerText, "Update-Info", kInfo}}},
      {"hide mode",
       [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "same.txt").c_str(), "zuva", "HIDE"); }, 1, 1, {}},
      {"silent", [&] { return p.SetExecution_1(nullptr, nullptr, (dir + "same.txt").c_str(), "zuva", nullptr); },
       1, 1, {}},
      {"silent finds newer",
       [&] { return p.SetExecution_1(nullptr, nullptr, (dir + "two.txt").c_str(), "zuva", nullptr); }, 1, 1,
       {{"New\nversion", "Update-Info", kInfo}}},
      {"unknown key", [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "two.txt").c_str(), "x", "show"); },
       1, 1, {{kNoNewer, "Update-Info", kInfo}}},
      {"missing file", [&] { return p.SetExecution_0(nullptr, nullptr, none.c_str(), "zuva", "show"); }, 1, 0,
       {{kNoInfo, "Update-Info", kInfo}}},
      {"missing file, silent", [&] { return p.SetExecution_1(nullptr, nullptr, none.c_str(), "zuva", nullptr); },
       1, 0, {{kNoInfo, "Update-Info", kInfo}}},
      {"update check without mode",
       [&] { return p.SetExecution_0(nullptr, nullptr, (dir + "two.txt").c_str(), "zuva", nullptr); }, 1, 0, {}},
      {"box with icon", [&] { return p.SetExecution_6(nullptr, nullptr, "Text", "Titel", "mb_iconwarning"); },
       PELLIN_ANSWER_OK, 1, {{"Text", "Titel", PELLIN_BOX_OK | PELLIN_ICON_WARNING}}},
      {"box without icon", [&] { return p.SetExecution_6(nullptr, nullptr, "Text", "Titel", "bunt"); },
       PELLIN_ANSWER_OK, 1, {{"Text", "Titel", PELLIN_BOX_OK}}},
      {"box without caption", [&] { return p.SetExecution_6(nullptr, nullptr, "Text", nullptr, nullptr); },
       PELLIN_ANSWER_OK, 0, {}},
      {"firewall application",
       [&] { return p.SetExecution_3(nullptr, nullptr, "/opt/zuvabox/bin/zuva", "ZUVABOX", nullptr); }, 1, 1, {}},
      {"port monitor", [&] { return p.SetExecution_4(nullptr, nullptr, "Mon", "mon.dll", nullptr); }, 1, 0, {}},
      {"kill without name", [&] { return p.SetExecution_7(nullptr, nullptr, nullptr, "0", nullptr); }, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler only appends, so boxes of the case before would otherwise count for this one.
    gBoxes.clear();
    gAnswer = c.answer;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(gBoxes, c.boxes);
  }
}

// The boxes without a handler: text on standard error, and a question that
// no terminal answers is No.
ZT_CHILD(nohandler) {
  // Opened directly and not through Library(), which would register Handler and so bypass the
  // output under test.
  void* library = dlopen((zt::BinDir() + "/libpellin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return 10;
  auto box = reinterpret_cast<Entry>(dlsym(library, "SetExecution_6"));
  auto question = reinterpret_cast<Entry>(dlsym(library, "GetCondition_0"));
  // Without a handler a plain box yields PELLIN_ANSWER_OK, which is 1. The codes 10, 11 and 12
  // tell which step failed.
  if (box(nullptr, nullptr, "Hinweistext", "Titel", nullptr) != 1) return 11;
  return question(nullptr, nullptr, "Titel", nullptr, "Weiter?") == 0 ? 0 : 12;
}

TEST(Pellin, BoxesWithoutHandlerGoToStandardError) {
  zt::RunResult r = zt::RunChild("nohandler", {}, 30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Both lines read caption first, although the two exports take caption and text in opposite
  // order.
  EXPECT_NE(r.output.find("Titel: Hinweistext\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Titel: Weiter?\n"), std::string::npos) << r.output;
}

ZT_CHILD(logline) {
  LogWrite("a line while setup runs");
  return 0;
}

TEST(Pellin, ProgramsStartedWhileLoadedWriteNoLog) {
  // The library must be loaded before the child starts, since loading is what switches the logs
  // off.
  ASSERT_TRUE(Library().library);
  // The exit code shows that the child really ran; otherwise the missing line would prove nothing.
  EXPECT_EQ(zt::RunChild("logline", {}, 30000).exitCode, 0);
  EXPECT_EQ(zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/pellin_test.log").find("a line while setup runs"),
            std::string::npos);
}

// A copy of sleep under a name of its own, started as `count` children;
// those with ignoreTerm set ignore SIGTERM (kept across exec).
std::vector<zt::Child> Sleepers(const std::string& program, const std::vector<bool>& ignoreTerm) {
  std::vector<zt::Child> children;
  for (bool ignore : ignoreTerm) {
    const std::string trap = ignore ? "trap '' TERM; " : "";
    // exec keeps the process number, so the child's pid is the sleeper's own and its end is seen
    // directly. The 300 seconds outlast the test but let a sleeper that was missed end by itself.
    children.push_back(zt::Spawn({"/bin/sh", "-c", trap + "exec '" + program + "' 300"}));
    // the name counts once the shell has become the program
    const std::string exe = "/proc/" + std::to_string(children.back().pid) + "/exe";
    // Waits at most 2000 times 5 ms, about 10 seconds, for each child. Running out is not reported
    // here; the expectations of the caller then fail.
    for (int i = 0; i < 2000; ++i) {
      char target[4096];
      ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == program) break;
      usleep(5000);
    }
  }
  return children;
}

TEST(Pellin, KillProcessEndsEveryInstance) {
  Pellin& p = Library();
  ASSERT_TRUE(p.library);
  // The process number makes the name unique to this run, so the kill cannot hit a program of
  // another run or of the system.
  const std::string name = "ZuvaSleeper" + std::to_string(getpid());
  const std::string program = zt::Root() + "/" + name;
  ASSERT_EQ(zt::Shell("cp /bin/sleep '" + program + "'"), 0);
  std::vector<zt::Child> two = Sleepers(program, {false, true});
  // The first sleeper ends on SIGTERM; the second ignores it, so the call waits 500 ms and then
  // sends SIGKILL.
  EXPECT_EQ(p.SetupKillProcess(name.c_str(), 500), 1);
  // The signal that ended each child shows which of the two steps did it, which the result 1 alone
  // does not.
  EXPECT_EQ(two[0].Wait(5000).signal, SIGTERM);
  EXPECT_EQ(two[1].Wait(5000).signal, SIGKILL);
  // a hung one with a null time-out; the name without case
  std::vector<zt::Child> hung = Sleepers(program, {true});
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // The null time becomes 0, yet the sleeper still gets the minimum grace of 100 ms before
  // SIGKILL. The name in lower case must match the mixed-case file name.
  EXPECT_EQ(p.SetExecution_7(nullptr, nullptr, lower.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(hung[0].Wait(5000).signal, SIGKILL);
  // Every instance has ended by now, so nothing matches and the result is 0.
  EXPECT_EQ(p.SetupKillProcess(name.c_str(), 0), 0);
}

// An update replaces the program's file while it runs: the running one is
// still found by its name.
TEST(Pellin, KillProcessEndsAProgramWhoseFileWasReplaced) {
  Pellin& p = Library();
  ASSERT_TRUE(p.library);
  const std::string name = "ZuvaUpdated" + std::to_string(getpid());
  const std::string program = zt::Root() + "/" + name;
  ASSERT_EQ(zt::Shell("cp /bin/sleep '" + program + "'"), 0);
  // Must return before the file is replaced: Sleepers waits for a link equal to the plain path,
  // and afterwards it carries the " (deleted)" suffix.
  std::vector<zt::Child> running = Sleepers(program, {false});
  // The rename puts a new file under the name while the running process keeps the old one. Copying
  // straight onto a running executable would be refused as busy.
  ASSERT_EQ(zt::Shell("cp /bin/sleep '" + program + ".new' && mv '" + program + ".new' '" + program + "'"), 0);
  EXPECT_EQ(p.SetupKillProcess(name.c_str(), 500), 1);
  // The old process ended on the first signal, so it was found by its name with the suffix
  // removed.
  EXPECT_EQ(running[0].Wait(5000).signal, SIGTERM);
}

}  // namespace
