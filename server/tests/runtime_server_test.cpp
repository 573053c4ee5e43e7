// End to end: `zuva +r` with the simulated line runs the scripted dialog
// "Testablauf" (greeting, keys, recording, a row in its rule's database).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/procinfo.h"
#include "db/tests/odbc_testdb.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

std::string Static() { return zt::Root() + "/static/"; }
std::string Record() { return zt::Root() + "/record/"; }
std::string Db() { return zt::Root() + "/ablauf.db"; }

std::string Sqlite(const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + Db() + "' \"" + sql + "\"", &out);
  return out;
}

std::string Pattern(size_t bytes, int seed) {
  std::string s(bytes, 0);
  for (size_t i = 0; i < bytes; i++) s[i] = static_cast<char>((i * 7 + seed) % 251 + 1);
  return s;
}

std::string Tone(int samples) {
  std::string t;
  for (int i = 0; i < samples; i++) {
    int16_t v = (i / 8) % 2 ? 7000 : -7000;
    t.append(reinterpret_cast<const char*>(&v), 2);
  }
  return t;
}

class RuntimeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = zt::Root() + "/lib/ZUVABOX";
    zt::Shell("rm -rf '" + Static() + "' '" + Record() + "' '" + Db() + "' && mkdir -p '" + dir +
              "' '" + Static() + "' '" + Record() + "' '" + zt::Root() + "/cache'");
    Sqlite("CREATE TABLE testablauf (anrufer TEXT, tasten TEXT, datei TEXT, bytes INTEGER)");
    zt::WriteOdbcConfig({zt::SqliteDataSource("ablauf", Db())});
    zt::WriteFile(dir + "/zuva.zbp",
                  "[audio]\r\ndll=simline.zba\r\n"
                  "[tts]\r\npcm_static=" + Static() + "\r\npcm_record=" + Record() +
                      "\r\npcm_dynamic=" + zt::Root() + "/cache/\r\n"
                  "[script00]\r\nname=Testablauf\r\nflags=" + std::to_string(0x100 | 0x200 | 0x20000 | 0x10) +
                      "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=0*\r\ndsn=ablauf\r\n");
    zt::WriteFile(Static() + "begruessung.pcm", greeting_);
    zt::WriteFile(Static() + "danke.pcm", Pattern(1600, 8));
    ASSERT_TRUE(server_.Start({"+r"})) << Log();
    ASSERT_TRUE(WaitLog("dialog module started", 30000)) << Log();
    ASSERT_TRUE(line_.Connect(SimLineDriver::DefaultPath(), 10000));
    ASSERT_EQ(line_.Command("timing 200 200").substr(0, 2), "ok");
  }

  void TearDown() override {
    line_.Disconnect();
    if (child_.pid > 0) {
      child_.Kill(SIGTERM);
      child_.Wait(60000);
    }
  }

  std::string Log() const { return server_.Log(); }
  bool WaitLog(const std::string& text, int ms) const { return server_.WaitLog(text, ms); }
  int Count(const std::string& text) const { return server_.Count(text); }
  bool WaitCount(const std::string& text, int count, int ms) const {
    for (int waited = 0; waited < ms; waited += 50) {
      if (Count(text) >= count) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // The recordings the dialogs opened so far.
  static int Recordings() {
    std::string list;
    zt::Shell("ls '" + Record() + "'", &list);
    int n = 0;
    for (size_t p = list.find("aufnahme-"); p != std::string::npos; p = list.find("aufnahme-", p + 1)) n++;
    return n;
  }
  // Waits until the dialogs opened `count` recordings: audio sent before a
  // dialog records would not reach its file.
  static bool WaitRecordings(int count, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (Recordings() >= count) return true;
      usleep(20 * 1000);
    }
    return false;
  }
  // Rings until the server answers; the channel.
  std::string Ring(const std::string& caller = "0301") {
    std::string r = line_.Command("ring 1 " + caller + " 0123");
    EXPECT_EQ(r.substr(0, 3), "ok ") << r;
    std::string ch = r.size() > 3 ? r.substr(3) : "-1";
    for (int i = 0; i < 40; i++) {
      auto ev = line_.WaitEvent("ring " + ch, 10000);
      if (ev.size() < 4) break;
      if (std::stoi(ev[3]) >= 0) {
        EXPECT_EQ(ev[3], "1") << Log();
        break;
      }
    }
    return ch;
  }
  std::string Played(const std::string& ch) {
    std::string path = zt::Root() + "/played.raw";
    unlink(path.c_str());
    line_.Command("played " + ch + " " + path);
    return zt::ReadFile(path);
  }

  const std::string greeting_ = Pattern(8000, 7);  // 0.5 s
  zt::ServerProcess server_;
  zt::Child& child_ = server_.child;
  SimLineDriver line_;
};

TEST_F(RuntimeServer, ScriptedCallPlaysRecordsAndWritesItsRow) {
  const std::string ch = Ring();
  ASSERT_TRUE(WaitLog("dialog Testablauf started", 20000)) << Log();
  // The greeting plays whole when no key stops it.
  ASSERT_FALSE(line_.WaitEvent("play-end " + ch, 10000).empty()) << Log();
  EXPECT_TRUE(Played(ch) == greeting_);
  line_.Command("dtmf " + ch + " 42#");
  ASSERT_TRUE(WaitRecordings(1)) << Log();
  const std::string tone = Tone(16000);  // 2 s
  zt::WriteFile(zt::Root() + "/spricht.raw", tone);
  zt::WriteFile(zt::Root() + "/still.raw", std::string(64000, '\0'));
  line_.Command("audio " + ch + " " + zt::Root() + "/spricht.raw");
  ASSERT_FALSE(line_.WaitEvent("audio-done " + ch, 10000).empty());
  line_.Command("audio " + ch + " " + zt::Root() + "/still.raw");
  // After the thanks the dialog ends and the server clears the call.
  ASSERT_FALSE(line_.WaitEvent("hangup " + ch, 30000).empty()) << Log();
  ASSERT_TRUE(WaitLog("dialog Testablauf finished", 20000)) << Log();

  std::string row = Sqlite("SELECT anrufer, tasten, datei, bytes FROM testablauf");
  ASSERT_NE(row.find("0301|42|" + Record() + "aufnahme-"), std::string::npos) << row << Log();
  std::string file = row.substr(row.find(Record()));
  file = file.substr(0, file.find('|'));
  std::string got = zt::ReadFile(file);
  EXPECT_NE(row.find("|" + std::to_string(got.size()) + "\n"), std::string::npos) << row;
  EXPECT_TRUE(got.size() >= 32000 && got.substr(0, 32000) == tone);  // 2 s: 32,000 bytes
  EXPECT_EQ(got.size() % 320, 0u);
}

TEST_F(RuntimeServer, HangUpDuringRecordingLeavesItClosedAndWhole) {
  const std::string ch = Ring();
  ASSERT_TRUE(WaitLog("dialog Testablauf started", 20000)) << Log();
  line_.Command("dtmf " + ch + " #");
  ASSERT_TRUE(WaitRecordings(1)) << Log();
  const std::string tone = Tone(40000);  // 5 s
  zt::WriteFile(zt::Root() + "/lang.raw", tone);
  line_.Command("audio " + ch + " " + zt::Root() + "/lang.raw");
  // hang up once part of the tone is recorded
  for (int waited = 0; waited < 20000; waited += 20) {
    std::string size;
    zt::Shell("cat '" + Record() + "'aufnahme-* | wc -c", &size);
    if (atol(size.c_str()) >= 8000) break;
    usleep(20 * 1000);
  }
  line_.Command("hangup " + ch);
  ASSERT_TRUE(WaitLog("dialog Testablauf finished", 20000)) << Log();
  std::string list;
  zt::Shell("ls '" + Record() + "'", &list);
  ASSERT_NE(list.find("aufnahme-"), std::string::npos) << list;
  std::string file = Record() + list.substr(0, list.find('\n'));
  std::string got = zt::ReadFile(file);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), tone.size());
  EXPECT_EQ(got.size() % 320, 0u);
  EXPECT_TRUE(got == tone.substr(0, got.size()));
  usleep(300 * 1000);
  EXPECT_EQ(zt::ReadFile(file).size(), got.size());  // closed: nothing more arrives
  // The dialog ended inside its wait: no row.
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM testablauf"), "0\n");
}

// A module that crashes in a service call while it records: only its
// dialog ends, its recording is closed whole, the line goes on carrying the
// other calls (their audio, a new ring), and the server restarts once no
// dialog runs.
TEST_F(RuntimeServer, CrashWhileRecordingEndsOnlyItsDialogAndTheServerRestartsWhenIdle) {
#ifdef __SANITIZE_THREAD__
  // The crash handler writes the log (memory, locks) inside the signal,
  // which ThreadSanitizer reports in the server it runs.
  GTEST_SKIP() << "the crash path logs inside the signal handler";
#endif
  const std::string other = Ring("0302");
  ASSERT_TRUE(WaitCount("dialog Testablauf started", 1, 20000)) << Log();
  const std::string ch = Ring("crash");
  ASSERT_TRUE(WaitCount("dialog Testablauf started", 2, 20000)) << Log();
  line_.Command("dtmf " + ch + " #");
  ASSERT_TRUE(WaitRecordings(1)) << Log();
  const std::string tone = Tone(40000);  // 5 s, longer than the module records
  zt::WriteFile(zt::Root() + "/lang.raw", tone);
  line_.Command("audio " + ch + " " + zt::Root() + "/lang.raw");
  ASSERT_TRUE(WaitLog("system error: abnormal termination Testablauf", 30000)) << Log();
  ASSERT_TRUE(WaitLog("dialog Testablauf finished", 20000)) << Log();
  EXPECT_FALSE(line_.WaitEvent("cleared " + ch, 20000).empty()) << Log();

  // A new call is answered while the other dialog still runs; no restart yet.
  const std::string third = Ring("0303");
  ASSERT_TRUE(WaitCount("dialog Testablauf started", 3, 20000)) << Log();
  line_.Command("hangup " + third);
  // The other call's audio still reaches its recording.
  // (its key wait may have run out already: then it records anyway)
  line_.Command("dtmf " + other + " #");
  ASSERT_TRUE(WaitRecordings(2)) << Log();
  zt::WriteFile(zt::Root() + "/spricht.raw", Tone(8000) + std::string(48000, '\0'));
  line_.Command("audio " + other + " " + zt::Root() + "/spricht.raw");
  ASSERT_TRUE(WaitCount("dialog Testablauf finished", 3, 60000)) << Log();
  const size_t lastFinished = Log().rfind("dialog Testablauf finished");

  auto r = child_.Wait(60000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  const std::string log = Log();
  const size_t restart = log.find("-- ZUVA server stopped for restart");
  ASSERT_NE(restart, std::string::npos) << log;
  EXPECT_GT(restart, lastFinished) << log;
  EXPECT_EQ(log.find("still active"), std::string::npos) << log;  // no dialog was cut off
  // The module's fault is the only one: nothing else crashed or was found by
  // the sanitizers.
  EXPECT_EQ(Count("system error: abnormal termination"), 1) << log;
  EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;

  // The crashed dialog's recording was closed with whole blocks of what the
  // caller said; the other call's row names its recording as it is on disk.
  std::string rows = Sqlite("SELECT anrufer, datei, bytes FROM testablauf WHERE anrufer = '0302'");
  ASSERT_NE(rows.find("0302|" + Record() + "aufnahme-"), std::string::npos) << rows << log;
  std::string file = rows.substr(rows.find('|') + 1);
  file = file.substr(0, file.find('|'));
  const std::string recorded = zt::ReadFile(file);
  EXPECT_GE(recorded.size(), 16000u);
  EXPECT_NE(rows.find("|" + std::to_string(recorded.size()) + "\n"), std::string::npos) << rows;
  std::string list;
  zt::Shell("ls '" + Record() + "'", &list);
  size_t n = 0;
  for (size_t p = list.find("aufnahme-"); p != std::string::npos; p = list.find("aufnahme-", p + 1)) {
    const std::string name = list.substr(p, list.find('\n', p) - p);
    if (Record() + name == file) continue;
    const std::string got = zt::ReadFile(Record() + name);
    EXPECT_GT(got.size(), 0u) << name;
    EXPECT_EQ(got.size() % 320, 0u) << name;
    EXPECT_TRUE(got == tone.substr(0, got.size())) << name;
    n++;
  }
  EXPECT_EQ(n, 1u) << list;
}

}  // namespace
