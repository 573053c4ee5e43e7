// log_test.cpp - the text log: line form and cut, rotation by size,
// "MutexNoLog", many writers on one file, write-error reports, queued mode
// and the log folders. Scenarios that depend on the first line of a process
// run in helper processes on roots of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "testsupport/testsupport.h"

namespace {

// Helper processes run this same binary, so they write a log of this name too, each under the root
// it was given.
const char* kLogName = "log_test.log";

// The result ends in a slash, so callers append a bare file name to it.
std::string LogDir(const std::string& root) { return root + "/lib/ZUVABOX/log/"; }

// A fresh root for helper processes, with a profile holding maxlogfilesize.
std::string NewRoot(const std::string& name, const char* maxSize = nullptr) {
  // Parents are made before children, because mkdir creates one level at a time. Without maxSize
  // the profile has no maxlogfilesize line at all, which RotationBySize tests as a case apart from
  // "0".
  std::string root = zt::Root() + "/" + name;
  mkdir(root.c_str(), 0700);
  mkdir((root + "/lib").c_str(), 0770);
  mkdir((root + "/lib/ZUVABOX").c_str(), 0770);
  mkdir((root + "/lib/ZUVABOX/log").c_str(), 0770);
  std::string profile = "[main]\r\n";
  if (maxSize) profile += std::string("maxlogfilesize=") + maxSize + "\r\n";
  zt::WriteFile(root + "/lib/ZUVABOX/zuva.zbp", profile);
  return root;
}

// Starts this test binary again as the named ZT_CHILD and returns when it has ended. A process of
// its own is needed because mode and rotation are settled at a process's first log line, which
// this process may have passed already.
zt::RunResult InRoot(const std::string& root, const std::string& child,
                     std::vector<std::string> args = {}) {
  std::vector<std::string> argv{zt::SelfPath(), "--zt-child=" + child};
  argv.insert(argv.end(), args.begin(), args.end());
  return zt::Run(argv, 60000, {"ZUVA_ROOT=" + root});
}

// As InRoot, but returns while the child is still running, so that a test can order the steps of
// several processes through marker files.
zt::Child SpawnInRoot(const std::string& root, const std::string& child,
                      std::vector<std::string> args = {}) {
  std::vector<std::string> argv{zt::SelfPath(), "--zt-child=" + child};
  argv.insert(argv.end(), args.begin(), args.end());
  return zt::Spawn(argv, {"ZUVA_ROOT=" + root});
}

// Looks ms / 10 times with a 10 ms sleep after each miss: 20000 gives 2000 looks. The time spent
// looking comes on top, so the real wait is rather longer than ms.
bool WaitFor(const std::string& path, int ms = 20000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (zt::FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Finds the final line break, then the one before it. In "one\r\ntwo\r\n" these are at 8 and 3, so
// the result is the 3 characters from 5 on, "two". With a single line there is no earlier break
// and the result starts at 0; an empty text gives an empty string.
std::string LastLine(const std::string& text) {
  size_t end = text.rfind("\r\n");
  size_t begin = text.rfind("\r\n", end - 1);
  return text.substr(begin == std::string::npos ? 0 : begin + 2,
                     end - (begin == std::string::npos ? 0 : begin + 2));
}

// "[dd.mm.yyyy hh:mm:ss] " at the start of a line.
bool HasStamp(const std::string& line) {
  // A 'd' stands for any digit, every other character for itself. The form is 22 characters long,
  // which is why the message of a line starts at index 22 throughout these tests.
  const char* form = "[dd.dd.dddd dd:dd:dd] ";
  if (line.size() < 22) return false;
  for (size_t i = 0; i < 22; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

// Returns full paths. When nothing matches, grep prints nothing and the list is empty; its exit
// code is not looked at.
std::vector<std::string> Archives(const std::string& root) {
  std::vector<std::string> found;
  std::string out;
  zt::Shell("ls " + LogDir(root) + " | grep '\\.zip$'", &out);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    found.push_back(LogDir(root) + out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return found;
}

// Writes one log line per argument. The text goes through "%s", so a percent sign in it is not
// taken for a format.
ZT_CHILD(log_lines) {
  for (int i = 0; i < argc; ++i) LogWrite("%s", argv[i]);
  return 0;
}

TEST(Log, LineFormAndCut) {
  struct Case {
    std::string message;
    std::string want;
  };
  // The longest message kept whole has 223 characters. At 224 it is cut to 219 plus the 4 of "
  // ...", which makes 223 again. CR, LF and tab each become one blank, while bytes from 0x7F up
  // pass unchanged.
  const Case cases[] = {
      {std::string(223, 'a'), std::string(223, 'a')},
      {std::string(224, 'b'), std::string(219, 'b') + " ..."},
      {std::string(500, 'c'), std::string(219, 'c') + " ..."},
      {"cr\rlf\ntab\tend", "cr lf tab end"},
      {"M\xE4rz \x7F\x80\xFF", "M\xE4rz \x7F\x80\xFF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    LogWrite("%s", c.message.c_str());
    std::string line = LastLine(zt::ReadFile(LogDir(zt::Root()) + kLogName));
    ASSERT_GE(line.size(), 22u);
    EXPECT_TRUE(HasStamp(line)) << line;
    EXPECT_EQ(line.substr(22), c.want);
  }
  // The width 5 counts the point and the decimal, so 3.14159 becomes 3.1 and is padded to 003.1.
  LogWrite("%d-%s-%05.1f", 42, "x", 3.14159);
  EXPECT_EQ(LastLine(zt::ReadFile(LogDir(zt::Root()) + kLogName)).substr(22), "42-x-003.1");

  // the stamp is local time
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char want[48];
  snprintf(want, sizeof want, "[%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  // Eleven characters cover the bracket and the date only, so the seconds passing between writing
  // and checking do not matter.
  EXPECT_EQ(LastLine(zt::ReadFile(LogDir(zt::Root()) + kLogName)).substr(0, 11), want);
}

TEST(Log, RotationBySize) {
  struct Case {
    const char* maxSize;  // main maxlogfilesize
    size_t logSize;
    bool rotated;
  };
  // The limit itself is still allowed: 100 bytes stay and 101 are rotated. "0", a text that is no
  // number and a missing key all lead to 2097152 bytes, while "-1" leaves even 3000000 bytes
  // alone.
  const Case cases[] = {
      {"-1", 3000000, false},  {"0", 2097152, false},  {"0", 2097153, true},
      {"100", 100, false},     {"100", 101, true},     {"abc", 2097153, true},
      {nullptr, 2097153, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The roots are numbered in table order, rot0 to rot6. The check after the loop relies on rot6
    // being the case without a key, so a new case must not move that one.
    std::string root = NewRoot("rot" + std::to_string(n++), c.maxSize);
    std::string log = LogDir(root) + kLogName;
    std::string old(c.logSize, 'o');
    for (size_t i = 99; i < old.size(); i += 100) old[i] = '\n';
    zt::WriteFile(log, old);
    auto r = InRoot(root, "log_lines", {"first line"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string now = zt::ReadFile(log);
    auto zips = Archives(root);
    const char* what = c.maxSize ? c.maxSize : "(missing)";
    if (!c.rotated) {
      EXPECT_TRUE(zips.empty()) << what;
      // Without rotation the old bytes stay at the front and the new line is appended after them.
      EXPECT_EQ(now.substr(0, old.size()), old) << what;
      continue;
    }
    ASSERT_EQ(zips.size(), 1u) << what;
    std::string zipName = FileNamePart(zips[0].c_str());
    // Only the length and the fixed front of the name are compared, since the digits depend on the
    // minute of the run.
    EXPECT_EQ(zipName.size(), strlen("log_test.log.2024_03_07_14_05.zip")) << zipName;
    EXPECT_EQ(zipName.rfind("log_test.log.20", 0), 0u) << zipName;
    std::string out;
    EXPECT_EQ(zt::Shell("unzip -tq " + zips[0], &out), 0) << out;
    // The -Z1 option prints bare entry names, so this also shows that the archive has one entry
    // and that it carries no folder.
    EXPECT_EQ(zt::Shell("unzip -Z1 " + zips[0], &out), 0);
    EXPECT_EQ(out, "log_test.log\n");
    std::string unzipped;
    zt::Shell("unzip -p " + zips[0] + " log_test.log", &unzipped);
    EXPECT_TRUE(unzipped == old) << what;
    EXPECT_EQ(now.find("oooo"), std::string::npos) << what;
    EXPECT_NE(now.find("] first line\r\n"), std::string::npos) << what;
    bool warned = now.find("error: config: main.maxlogfilesize is not a number") != std::string::npos;
    // Only a value that is present but not a number is worth a warning. It has to be in the new
    // log, because the old content has moved to the archive by then.
    EXPECT_EQ(warned, std::string(what) == "abc") << now;
  }
  // the key is in the profile as soon as a program has logged
  std::string profile = zt::ReadFile(zt::Root() + "/rot6/lib/ZUVABOX/zuva.zbp");
  EXPECT_NE(profile.find("maxlogfilesize=\r\n"), std::string::npos) << profile;
}

// Builds the archive path for a log rotated at t, in local time. The name goes down to the minute
// only, so two rotations within one minute ask for the same name. tm_mon counts from 0 and tm_year
// from 1900, hence the additions.
std::string ArchiveName(const std::string& log, time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char b[64];
  snprintf(b, sizeof b, ".%04d_%02d_%02d_%02d_%02d.zip", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min);
  return log + b;
}

TEST(Log, SecondStartInTheSameMinuteDoesNotRotate) {
  // The old content is 33 bytes, over the limit of 10, so only the archive name being taken can
  // keep the log from being rotated.
  std::string root = NewRoot("minute", "10");
  std::string log = LogDir(root) + kLogName;
  zt::WriteFile(log, "old content that is long enough\r\n");
  time_t now = time(nullptr);
  // the first start's archive (for this and the next minute, so that a
  // minute turning during the test changes nothing)
  for (time_t t : {now, now + 60}) zt::WriteFile(ArchiveName(log, t), "taken");
  auto r = InRoot(root, "log_lines", {"second start"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string text = zt::ReadFile(log);
  EXPECT_EQ(text.rfind("old content that is long enough\r\n", 0), 0u);
  EXPECT_NE(text.find("] second start\r\n"), std::string::npos);
  // The existing archive must not be overwritten either, or the lines of the first rotation would
  // be gone.
  EXPECT_EQ(zt::ReadFile(ArchiveName(log, now)), "taken");
}

ZT_CHILD(write_many) {
  // argv: tag, lines, threads
  int lines = atoi(argv[1]), threads = atoi(argv[2]);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // Captured by value, because t goes on counting while the threads run. Each line carries tag,
    // thread and number, such as "p0.1.37", so no two are alike, and 150 further characters that
    // show up any mixing of writers.
    ts.emplace_back([=] {
      for (int i = 0; i < lines; ++i)
        LogWrite("%s.%d.%d %s", argv[0], t, i, std::string(150, 'x').c_str());
    });
  }
  for (auto& t : ts) t.join();
  return 0;
}

TEST(Log, ManyWritersKeepEveryLineWhole) {
  std::string root = NewRoot("many");
  std::vector<std::unique_ptr<zt::Child>> children;
  for (const char* tag : {"p0", "p1", "p2", "p3"})
    children.emplace_back(new zt::Child(SpawnInRoot(root, "write_many", {tag, "250", "2"})));
  // The file is read only after all writers have ended; before that the last line could be
  // missing.
  for (auto& c : children) {
    auto r = c->Wait(120000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  std::string text = zt::ReadFile(LogDir(root) + kLogName);
  std::set<std::string> seen;
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string l = text.substr(pos, end - pos);
    ASSERT_TRUE(HasStamp(l)) << l;
    // The search starts behind the stamp, which contains blanks of its own at 11 and 21.
    size_t blank = l.find(' ', 22);
    ASSERT_NE(blank, std::string::npos) << l;
    ASSERT_EQ(l.substr(blank + 1), std::string(150, 'x')) << l;
    seen.insert(l.substr(22, blank - 22));
    ++count;
    pos = end + 2;
  }
  // Four processes with two threads of 250 lines each make 2000. The count shows lost lines, the
  // set shows lines that were written twice.
  EXPECT_EQ(count, 2000u);
  EXPECT_EQ(seen.size(), 2000u);
}

ZT_CHILD(rotate_when_grown) {
  // waits until the log has grown to argv[1] bytes, then rotates it
  long want = atol(argv[1]);
  // Gives up waiting after 20000 looks with 500 microseconds between them, at least 10 seconds,
  // and then tries the rotation anyway.
  for (int i = 0; i < 20000 && static_cast<long>(FileSize(argv[0])) < want; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  return LogRotateFile(argv[0]) ? 0 : 3;
}

TEST(Log, RotationWhileOthersWriteLosesNoLine) {
  // With "-1" size alone does not rotate the log, so the one archive expected below comes from the
  // helper's direct call.
  std::string root = NewRoot("busy", "-1");
  std::string log = LogDir(root) + kLogName;
  auto rotator = SpawnInRoot(root, "rotate_when_grown", {log, "100000"});
  // A line takes about 180 bytes, so 100000 bytes are reached after some 550 of the 10000 lines
  // and the rotation falls among the writes.
  auto writer = SpawnInRoot(root, "write_many", {"w", "10000", "1"});
  auto rw = writer.Wait(120000);
  auto r = rotator.Wait(120000);
  ASSERT_EQ(rw.exitCode, 0) << rw.output;
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto zips = Archives(root);
  ASSERT_EQ(zips.size(), 1u);
  std::string zipped;
  zt::Shell("unzip -p " + zips[0] + " log_test.log", &zipped);
  std::string current = zt::ReadFile(log);
  // Matches the end of the stamp together with the start of the message, so each line counts once.
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t p = text.find("] w.0."); p != std::string::npos; p = text.find("] w.0.", p + 1)) ++n;
    return n;
  };
  EXPECT_GT(count(zipped), 0u);
  EXPECT_GT(count(current), 0u);  // the writer went on after the rotation
  // A line lost during the switch makes the sum too small, one present in both files makes it too
  // large.
  EXPECT_EQ(count(zipped) + count(current), 10000u);
  std::string out;
  zt::Shell("ls " + LogDir(root), &out);
  EXPECT_EQ(out.find("rotating"), std::string::npos) << out;
}

ZT_CHILD(rotate_limited) {
  // a file-size limit that the archive of the log cannot stay under
  signal(SIGXFSZ, SIG_IGN);
  // The log of 59400 bytes fits under 59500, so it can be written back. A zip of the same bytes
  // uncompressed needs at least 122 more for its headers and the twice stored name, 59522 in all.
  // SIGXFSZ is ignored because it would otherwise end the process instead of letting the write
  // fail.
  struct rlimit rl = {59500, 59500};
  setrlimit(RLIMIT_FSIZE, &rl);
  // The exit codes are turned round: a rotation that succeeds means the limit did not bite, and
  // the test must fail.
  return LogRotateFile(argv[0]) ? 3 : 0;
}

TEST(Log, FailedZipPutsTheLinesBack) {
  std::string root = NewRoot("zipfail", "-1");
  std::string log = LogDir(root) + kLogName;
  std::string data(59400, 0);
  // A fixed seed gives the same bytes on every run. The unsigned product wraps by design, and bits
  // 16 to 23 are taken because the low bits of such a generator repeat quickly.
  unsigned x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);  // does not compress
  }
  zt::WriteFile(log, data);
  auto r = InRoot(root, "rotate_limited", {log});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(zt::ReadFile(log) == data);
  std::string out;
  zt::Shell("ls " + LogDir(root), &out);
  // The listing must hold the log alone, so neither a partial archive nor a file of an
  // intermediate step may remain.
  EXPECT_EQ(out, "log_test.log\n");
}

// The marker argv[0] is written after the mode is set, so whoever sees it knows logging is already
// held off. The hold lasts until argv[1] appears and the process ends.
ZT_CHILD(hold_nolog) {
  LogSetMode(LOG_MODE_OFF);
  zt::WriteFile(argv[0], "held");
  return WaitFor(argv[1]) ? 0 : 1;
}

ZT_CHILD(log_around) {
  // first line, then wait for the signal, then another line
  LogWrite("before");
  zt::WriteFile(argv[0], "logged");
  if (!WaitFor(argv[1])) return 1;
  LogWrite("after");
  return 0;
}

TEST(Log, NoLogHeldAtTheFirstLineSilencesTheProcess) {
  std::string root = NewRoot("nolog");
  std::string log = LogDir(root) + kLogName;
  auto holder = SpawnInRoot(root, "hold_nolog", {root + "/held", root + "/release"});
  ASSERT_TRUE(WaitFor(root + "/held"));
  auto writer = SpawnInRoot(root, "log_around", {root + "/logged", root + "/go"});
  ASSERT_TRUE(WaitFor(root + "/logged"));
  // The holder may go only now, after the writer's first LogWrite has met the hold.
  zt::WriteFile(root + "/release", "");
  auto rh = holder.Wait(30000);
  ASSERT_EQ(rh.exitCode, 0) << rh.output;
  zt::WriteFile(root + "/go", "");  // the holder is gone now
  auto rw = writer.Wait(30000);
  ASSERT_EQ(rw.exitCode, 0) << rw.output;
  // Neither line may be there. "after" was written with no holder left, which shows that the
  // decision of the first line stays for the life of the process.
  EXPECT_FALSE(zt::FileExists(log)) << zt::ReadFile(log);

  // a process started after the holder ended logs again
  auto r = InRoot(root, "log_lines", {"later"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(zt::ReadFile(log).find("] later\r\n"), std::string::npos);
}

TEST(Log, NoLogTakenAfterTheFirstLineChangesNothing) {
  std::string root = NewRoot("nolog2");
  std::string log = LogDir(root) + kLogName;
  // The reverse order of the test before: the writer logs first and the hold comes second, so
  // "after" must still be written.
  auto writer = SpawnInRoot(root, "log_around", {root + "/logged", root + "/go"});
  ASSERT_TRUE(WaitFor(root + "/logged"));
  auto holder = SpawnInRoot(root, "hold_nolog", {root + "/held", root + "/release"});
  ASSERT_TRUE(WaitFor(root + "/held"));
  zt::WriteFile(root + "/go", "");
  auto rw = writer.Wait(30000);
  ASSERT_EQ(rw.exitCode, 0) << rw.output;
  // while it is held, a new process stays silent
  auto r = InRoot(root, "log_lines", {"silenced"});
  // InRoot has waited for the silent process to end, so the hold covered its whole run.
  zt::WriteFile(root + "/release", "");
  holder.Wait(30000);
  std::string text = zt::ReadFile(log);
  EXPECT_NE(text.find("] before\r\n"), std::string::npos);
  EXPECT_NE(text.find("] after\r\n"), std::string::npos);
  EXPECT_EQ(text.find("silenced"), std::string::npos);
}

std::vector<std::string> g_reports;

// The sink is a plain function without a context argument, so it collects into a global. The
// numbers are put in front of the text to compare a report as one string.
void Capture(int type, int category, uint32_t id, const char* text) {
  char head[64];
  snprintf(head, sizeof head, "%d/%d/%08X", type, category, id);
  g_reports.push_back(std::string(head) + text);
}

TEST(Log, WriteErrorsAreReportedOncePerChange) {
  LogSetEventSink(Capture);
  g_reports.clear();
  // A report is due when the code differs from the one before: 13, 2, 13, 2 out of these seven
  // calls, so four reports.
  for (uint32_t code : {13u, 13u, 13u, 2u, 13u, 2u, 2u}) LogReportWriteError(code);
  char path[ZUVA_MAX_PATH];
  LogGetPath(path, sizeof path, nullptr);
  ASSERT_EQ(g_reports.size(), 4u);
  EXPECT_EQ(g_reports[0],
            std::string("1/4/C00203F5\n'") + path + "'\n(13) Permission denied\n");
  EXPECT_EQ(g_reports[1],
            std::string("1/4/C00203F5\n'") + path + "'\n(2) No such file or directory\n");
  // The sink belongs to the process, so it is taken out again before other tests run.
  LogSetEventSink(nullptr);
}

ZT_CHILD(log_into_folder) {
  // the log's path is taken by a folder: every line fails the same way
  LogSetEventSink([](int, int, uint32_t, const char* text) { printf("report:%s", text); });
  for (int i = 0; i < 5; ++i) LogWrite("line %d", i);
  return 0;
}

TEST(Log, RepeatedWriteFailureIsOneReport) {
  std::string root = NewRoot("blocked");
  // Opening a folder for writing fails with error 21, also for root, whom file permissions would
  // not stop.
  mkdir((LogDir(root) + kLogName).c_str(), 0700);
  auto r = InRoot(root, "log_into_folder");
  ASSERT_EQ(r.exitCode, 0);
  size_t reports = 0;
  for (size_t p = r.output.find("report:"); p != std::string::npos;
       p = r.output.find("report:", p + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << r.output;
  EXPECT_NE(r.output.find("(21) Is a directory"), std::string::npos) << r.output;
}

ZT_CHILD(queued) {
  LogSetFlags(LOG_FLAG_QUEUED);
  for (int i = 0; i < 50; ++i) LogWrite("queued %02d", i);
  LogFlush();
  std::string text = zt::ReadFile(LogDir(zt::Root()) + kLogName);
  size_t pos = 0;
  for (int i = 0; i < 50; ++i) {
    char want[32];
    snprintf(want, sizeof want, "queued %02d", i);
    pos = text.find(want, pos);
    if (pos == std::string::npos) return 10 + i;
  }
  // the writer thread empties the queue on its own too
  LogWrite("by the writer");
  // There is no LogFlush this time; the line has about 3 seconds to reach the file by itself.
  for (int i = 0; i < 300; ++i) {
    if (zt::ReadFile(LogDir(zt::Root()) + kLogName).find("by the writer") != std::string::npos)
      return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 2;
}

TEST(Log, QueuedModeWritesInOrder) {
  std::string root = NewRoot("queued");
  auto r = InRoot(root, "queued");
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

ZT_CHILD(folders) {
  char out[ZUVA_MAX_PATH];
  LogSetMode(LOG_MODE_USER);
  LogGetFolder(out, sizeof out);
  printf("user=%s\n", out);
  LogGetPath(out, sizeof out, "other.log");
  printf("named=%s\n", out);
  // The module mode puts the log next to the program, outside the test root, which is why only the
  // path is asked for and nothing is logged.
  LogSetMode(LOG_MODE_MODULE);
  LogGetPath(out, sizeof out, nullptr);
  printf("module=%s\n", out);
  return 0;
}

TEST(Log, FoldersOfTheModes) {
  std::string root = NewRoot("folders");
  auto r = InRoot(root, "folders");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "user=" + root + "/data/ZUVABOX/log/\n" + "named=" + root +
                          "/data/ZUVABOX/log/other.log\n" + "module=" + zt::BinDir() +
                          "/log_test.log\n");
}

}  // namespace
