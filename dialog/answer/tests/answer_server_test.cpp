// End to end: the real `zuva +r` with lindra.zba over the real libcapi20
// against the capisim program runs the voicemail on SQLite through
// unixODBC. A caller leaves a message (stored, logged, spooled as mail); the
// owner calls in from elsewhere and enters his PIN by DTMF; the lockout of
// PIN entries holds across calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/profile.h"
#include "common/scramble.h"
#include "db/tests/odbc_testdb.h"
#include "dialog/runtime/tests/capibox.h"
#include "dialog/runtime/tests/mailcheck.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using capibox::At;
using capibox::Line;
using capibox::Tone;
using mailcheck::Checker;
using mailcheck::FileIn;
using mailcheck::Parse;
using mailcheck::Parsed;
using mailcheck::Sha256;

std::string Db() { return At("lib/ZUVABOX/zuvabox.db"); }
std::string Static() { return At("static/"); }
std::string Record() { return At("record/"); }
std::string Spool() { return At("spool/"); }
std::string Sqlite(const std::string& sql) { return capibox::Sqlite(Db(), sql); }

// The files of a folder with this ending, with their folder.
std::vector<std::string> FilesWith(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file(ec) && name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      out.push_back(dir + name);
  }
  return out;
}

const char kRule[] = "ZUVABOX Voicemail";

// The mailbox 555 belongs to contact c1 (userid 7, PIN 24680); 556 is the
// box's own number, which no contact has. Prompts are short tones, the
// announcement and the message tone each its own.
class VoicemailServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::Shell("rm -rf '" + Record() + "' '" + Spool() + "' && mkdir -p '" + Static() + "' '" + Record() + "' '" +
              Spool() + "' '" + At("cache") + "'");
    std::string why;
    ASSERT_TRUE(capibox::CreateSqlite(Db(), &why)) << why;
    Sqlite("INSERT INTO contact (userid, contactid, lastname1, phone_int, email, used) VALUES "
           "('7', 'c1', 'Meier', '555', 'meier@example.org', 'yes');"
           "INSERT INTO answer VALUES('555', '24680', 'meier@example.org', '', '', '');"
           "INSERT INTO prompts VALUES('p_ab_noonehere', 'ansage');"
           "INSERT INTO prompts VALUES('p_ab_enter_pin', 'ansage');"
           "INSERT INTO prompts VALUES('p_ab_msgbeep', 'beep');");
    zt::WriteOdbcConfig({zt::SqliteDataSource("zuvabox", Db())});
    zt::WriteFile(Static() + "ansage.pcm", announcement_);
    zt::WriteFile(Static() + "beep.pcm", Tone(800, 6000, 4));
    capibox::Setup setup;
    setup.controller = "channels=16";  // sixteen calls at once
    setup.profile = "[tts]\r\npcm_static=" + Static() + "\r\npcm_record=" + Record() + "\r\npcm_dynamic=" +
                    At("cache/") +
                    "\r\n"
                    "[smtp]\r\nonline=yes\r\noutpath=" + Spool() + "\r\nmailer=127.0.0.1:" +
                    std::to_string(zt::FreeLoopbackPort()) +
                    "\r\nfrom=box@example.org\r\n"
                    "[script00]\r\nname=" + kRule + "\r\nflags=" + std::to_string(0x100 | 0x200 | 0x20000 | 0x10) +
                    "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=55*\r\ndsn=zuvabox\r\n";
    ASSERT_TRUE(box_.Start(setup, &why)) << why;
  }

  std::string Call(const std::string& ring) { return box_.Call(ring); }
  std::string Played(const std::string& plci) { return box_.Played(plci); }
  bool WaitPlayed(const std::string& plci, const std::string& pcm) { return box_.WaitPlayed(plci, pcm); }
  bool WaitFinished(int count, int ms = 60000) const { return box_.WaitFinished(kRule, count, ms); }

  const std::string announcement_ = Tone(2400, 5000, 8);  // 0.3 s
  capibox::Box box_;
  zt::ServerProcess& server_ = box_.server;
  SimLineDriver& control_ = box_.control;
};

TEST_F(VoicemailServer, MessageFromANationalNumberIsStoredLoggedAndSpooled) {
  const std::string plci = Call("ring speech 301234 555 national");
  ASSERT_FALSE(plci.empty());
  // The greeting's prompts reach the line before the recording starts.
  std::string pcm;
  for (int waited = 0; waited < 30000 && (pcm = FileIn(Record(), ".pcm")).empty(); waited += 20) usleep(20 * 1000);
  ASSERT_FALSE(pcm.empty()) << server_.Log();
  EXPECT_NE(Played(plci).find(Line(announcement_)), std::string::npos);
  // Three seconds of speech and a second of silence, then the caller hangs
  // up (the silence pushes the speech through the recording's buffer).
  zt::WriteFile(At("speech.raw"), Line(Tone(24000, 7000, 8)));
  ASSERT_EQ(control_.Command("play " + plci + " " + At("speech.raw")).substr(0, 2), "ok");
  ASSERT_EQ(control_.Command("silence " + plci + " 1000").substr(0, 2), "ok");
  for (int waited = 0; waited < 30000 && zt::ReadFile(pcm).size() < 56000; waited += 50) usleep(50 * 1000);
  ASSERT_EQ(control_.Command("hangup " + plci).substr(0, 2), "ok");
  ASSERT_TRUE(WaitFinished(1)) << server_.Log();

  const std::string mp3 = FileIn(Record(), ".mp3"), wav = FileIn(Record(), ".wav");
  ASSERT_FALSE(mp3.empty()) << Checker("ls '" + Record() + "'") << server_.Log();
  const double seconds = atof(Checker("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mp3 + "'").c_str());
  // Trimming keeps a little of the silence after the speech.
  EXPECT_GT(seconds, 2.8);
  EXPECT_LT(seconds, 4.0);
  EXPECT_EQ(Checker("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + wav + "'"), "pcm_alaw\n");
  const std::string name = mp3.substr(Record().size(), mp3.size() - Record().size() - 4);
  EXPECT_EQ(Sqlite("SELECT userid || '|' || phone_remote || '|' || phone_local || '|' || result || '|' || record || "
                   "'|' || rec_ext FROM logfile"),
            "7|0301234|555|Anrufbeantworter|" + name + "|mp3");

  const std::string mail = FileIn(Spool(), ".out");
  ASSERT_FALSE(mail.empty()) << Checker("ls '" + Spool() + "'") << server_.Log();
  Parsed parsed = Parse(mail);
  EXPECT_EQ(parsed.subject, "Anruf in Abwesenheit von 0301234");
  EXPECT_NE(parsed.text["text/plain"].find("Das Voicemail-System hat eine Sprachnachricht entgegengenommen."),
            std::string::npos)
      << parsed.text["text/plain"];
  EXPECT_EQ(parsed.tree.back(), "1 audio/mpeg " + name + ".mp3 " + Sha256(mp3));
  EXPECT_EQ(control_.Command("errors").substr(0, 4), "ok 0") << control_.Command("errors");
}

// The owner calls the box's own number from elsewhere and logs in with his
// PIN; before that a caller one failure below the limit locks his number.
TEST_F(VoicemailServer, RemoteQueryByPinAndTheLockout) {
  const std::string message = Tone(8000, 4000, 16);  // 1 s
  zt::WriteFile(Record() + "nachricht.pcm", message);
  Sqlite("INSERT INTO logfile VALUES('7', 'a0000000', '', '0309999', '555', '', '', 'Anrufbeantworter', "
         "'nachricht', '', 'mp3');"
         "INSERT INTO pin_lock VALUES('answer', '0309999', 9, CAST(strftime('%s','now') AS INTEGER) - 60)");
  struct Step {
    const char* caller;
    const char* keys;
    bool logsIn;
    const char* before;  // SQL run before the call
  } steps[] = {
      // "#" alone is a wrong entry, never the PIN of a mailbox without one;
      // five of them end the call.
      {"0307777", "#####", false, "INSERT INTO answer VALUES('557', '', '', '', '', '')"},
      // One wrong PIN locks; the right one is refused in the same call.
      {"0309999", "11111#24680#", false, ""},
      // Another number is not locked.
      {"0308888", "24680#", true, ""},
      // Locked in a later call too, until an administrator deletes the row.
      {"0309999", "24680#", false, ""},
      {"0309999", "24680#", true, "DELETE FROM pin_lock"},
  };
  int finished = 0, loggedIn = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(std::string(s.caller) + " " + s.keys + " " + s.before);
    if (*s.before) Sqlite(s.before);
    const std::string plci = Call(std::string("ring speech ") + s.caller + " 556");
    ASSERT_FALSE(plci.empty());
    ASSERT_EQ(control_.Command("dtmf " + plci + " " + s.keys).substr(0, 2), "ok");
    if (s.logsIn) {
      ++loggedIn;
      // The message plays, then its menu takes "3" (heard) on the first
      // login; the second login finds nothing new.
      if (loggedIn == 1) {
        ASSERT_TRUE(WaitPlayed(plci, message)) << server_.Log();
        ASSERT_EQ(control_.Command("dtmf " + plci + " 3").substr(0, 2), "ok");
        for (int waited = 0; waited < 30000 && Sqlite("SELECT played FROM logfile WHERE record='nachricht'") != "yes";
             waited += 50)
          usleep(50 * 1000);
      }
      for (int waited = 0; waited < 30000 && Sqlite("SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'") !=
                                                 std::to_string(loggedIn);
           waited += 50)
        usleep(50 * 1000);
      ASSERT_EQ(control_.Command("hangup " + plci).substr(0, 2), "ok");
    }
    ASSERT_TRUE(WaitFinished(++finished)) << server_.Log();
    EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage'"), std::to_string(loggedIn));
  }
  EXPECT_EQ(Sqlite("SELECT played FROM logfile WHERE record='nachricht'"), "yes");
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM logfile WHERE result='AB-Abfrage' AND phone_local='555' AND userid='0'"), "2");
  EXPECT_EQ(server_.Count(std::string(kRule) + ": PIN entry locked for caller '0309999'"), 2);
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM pin_lock"), "0");
}

// Sixteen callers ring the mailbox within one second, each speaks and hangs
// up: every message keeps its row, its recording and its mail, the rows of
// the same second are retries and no database errors, and every dialog ends
// soon after its caller.
TEST_F(VoicemailServer, SixteenCallsOfOneSecondKeepTheirMessages) {
  constexpr int kCalls = 16;
  std::vector<std::string> plcis;
  const auto rung = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; i++) {
    const std::string answer = control_.Command("ring speech 3010" + std::to_string(100 + i) + " 555 national");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    plcis.push_back(answer.substr(3));
  }
  ASSERT_LT(std::chrono::steady_clock::now() - rung, std::chrono::seconds(1));
  for (const std::string& plci : plcis) {
    ASSERT_FALSE(control_.WaitEvent("answered " + plci, 30000).empty()) << plci << server_.Log();
    ASSERT_EQ(control_.Command("b3 " + plci).substr(0, 2), "ok");
  }
  auto recordings = [&] { return FilesWith(Record(), ".pcm"); };
  for (int waited = 0; waited < 60000 && recordings().size() < kCalls; waited += 50) usleep(50 * 1000);
  ASSERT_EQ(recordings().size(), size_t(kCalls)) << server_.Log();
  zt::WriteFile(At("speech.raw"), Line(Tone(24000, 7000, 8)));
  for (const std::string& plci : plcis) {
    ASSERT_EQ(control_.Command("play " + plci + " " + At("speech.raw")).substr(0, 2), "ok");
    ASSERT_EQ(control_.Command("silence " + plci + " 1000").substr(0, 2), "ok");
  }
  auto spoken = [&] {
    for (const std::string& pcm : recordings())
      if (zt::ReadFile(pcm).size() < 56000) return false;
    return true;
  };
  for (int waited = 0; waited < 60000 && !spoken(); waited += 50) usleep(50 * 1000);
  ASSERT_TRUE(spoken()) << server_.Log();
  for (const std::string& plci : plcis) ASSERT_EQ(control_.Command("hangup " + plci).substr(0, 2), "ok");
  const auto hungUp = std::chrono::steady_clock::now();
  // The messages are converted and mailed after the hang-up, sixteen at once.
  EXPECT_TRUE(WaitFinished(kCalls, 10000)) << server_.Count(std::string("dialog ") + kRule + " finished") << "\n"
                                            << server_.Log();
  RecordProperty("ms_from_hangup_to_the_last_end",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - hungUp)
                                    .count()));

  EXPECT_EQ(Sqlite("SELECT COUNT(DISTINCT sortid) || '|' || COUNT(DISTINCT record) FROM logfile WHERE "
                   "result='Anrufbeantworter' AND rec_ext='mp3' AND phone_local='555'"),
            std::to_string(kCalls) + "|" + std::to_string(kCalls));
  EXPECT_EQ(FilesWith(Record(), ".mp3").size(), size_t(kCalls));
  EXPECT_EQ(FilesWith(Spool(), ".out").size(), size_t(kCalls));
  EXPECT_EQ(server_.Count("odbc error"), 0) << server_.Log();
}

// A caller who hangs up while the dialog waits for his keys ends it: in the
// PIN entry and in the menu of a message.
TEST_F(VoicemailServer, HangUpWhileKeysAreAwaitedEndsTheDialog) {
  const std::string message = Tone(8000, 4000, 16);  // 1 s
  zt::WriteFile(Record() + "nachricht.pcm", message);
  Sqlite("INSERT INTO logfile VALUES('7', 'a0000000', '', '0309999', '555', '', '', 'Anrufbeantworter', "
         "'nachricht', '', 'mp3')");
  struct Case {
    const char* name;
    const char* keys;
    const std::string* heard;  // played before the hang-up
  } cases[] = {
      {"PIN entry half typed", "24", &announcement_},
      {"menu of a message", "24680#", &message},
  };
  int finished = 0;
  // Prompts go out at the pace of the line, as on a card: the dialog's
  // prompts stay queued when the caller hangs up.
  ASSERT_EQ(control_.Command("confirm line").substr(0, 2), "ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plci = Call("ring speech 0308888 556");
    ASSERT_FALSE(plci.empty());
    ASSERT_TRUE(WaitPlayed(plci, announcement_)) << server_.Log();
    ASSERT_EQ(control_.Command(std::string("dtmf ") + plci + " " + c.keys).substr(0, 2), "ok");
    ASSERT_TRUE(WaitPlayed(plci, *c.heard)) << server_.Log();
    ASSERT_EQ(control_.Command("hangup " + plci).substr(0, 2), "ok");
    // Its prompts queued up to a minute; the dialog waits for none of them.
    EXPECT_TRUE(WaitFinished(++finished, 5000)) << server_.Log();
    ASSERT_TRUE(WaitFinished(finished)) << server_.Log();
  }
  // Two owners of the same second call their mailbox, log in by a key in the
  // greeting (their log rows of the same second go again) and hang up in
  // the PIN entry.
  std::vector<std::string> plcis;
  for (const char* caller : {"0307001", "0307002"}) {
    const std::string answer = control_.Command(std::string("ring speech ") + caller + " 555");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    plcis.push_back(answer.substr(3));
  }
  for (const std::string& plci : plcis) {
    ASSERT_FALSE(control_.WaitEvent("answered " + plci, 30000).empty()) << server_.Log();
    ASSERT_EQ(control_.Command("b3 " + plci).substr(0, 2), "ok");
  }
  for (const std::string& plci : plcis) {
    ASSERT_TRUE(WaitPlayed(plci, announcement_)) << server_.Log();
    ASSERT_EQ(control_.Command("dtmf " + plci + " 1").substr(0, 2), "ok");
  }
  for (const std::string& plci : plcis) {
    ASSERT_TRUE(WaitPlayed(plci, announcement_ + announcement_)) << server_.Log();
    ASSERT_EQ(control_.Command("dtmf " + plci + " 24").substr(0, 2), "ok");
  }
  usleep(300 * 1000);
  for (const std::string& plci : plcis) ASSERT_EQ(control_.Command("hangup " + plci).substr(0, 2), "ok");
  finished += 2;
  EXPECT_TRUE(WaitFinished(finished, 5000)) << server_.Log();
  ASSERT_TRUE(WaitFinished(finished)) << server_.Log();
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM logfile WHERE result='Anrufbeantworter'"), "1");
}

// The voicemail on a private PostgreSQL cluster, one rule with its own
// connection (mailbox 555) and one on the server-wide connection (557), with
// a statement time-out of 2 s. Sessions terminated by the database, a
// restarted cluster and a table lock held by another session are all met by
// the running server, without restarting its dialog handling.
class VoicemailPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::Shell("rm -rf '" + Record() + "' '" + Spool() + "' && mkdir -p '" + Static() + "' '" + Record() + "' '" +
              Spool() + "' '" + At("cache") + "'");
    std::string why, out;
    ASSERT_TRUE(pg_.Start(&why)) << why;
    ASSERT_TRUE(pg_.CreateDatabase("zuvabox", "zuva", kPassword, &why)) << why;
    ASSERT_EQ(pg_.Psql("zuvabox", "SET ROLE zuva;\n" + zt::ReadFile(zt::SourceDir() + "/dialog/schema/postgresql.sql"), &out), 0)
        << out;
    ASSERT_EQ(Sql("SET ROLE zuva;"
                  "INSERT INTO contact (userid, contactid, lastname1, phone_int, email, used) VALUES "
                  "('7', 'c1', 'Meier', '555', 'meier@example.org', 'yes'), "
                  "('8', 'c2', 'Schulz', '557', 'schulz@example.org', 'yes');"
                  "INSERT INTO answer VALUES('555', '24680', 'meier@example.org', '', '', ''), "
                  "('557', '13579', 'schulz@example.org', '', '', '');"
                  "INSERT INTO prompts VALUES('p_ab_noonehere', 'ansage'), ('p_ab_msgbeep', 'beep');"),
              "");
    zt::WriteOdbcConfig({pg_.DataSource("zuvabox", "zuvabox")});
    zt::WriteFile(Static() + "ansage.pcm", Tone(2400, 5000, 8));
    zt::WriteFile(Static() + "beep.pcm", Tone(800, 6000, 4));
    const std::string rule = "name=" + std::string(kRule) + "\r\nflags=" + std::to_string(0x100 | 0x200 | 0x20000 | 0x10) +
                             "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n";
    capibox::Setup setup;
    setup.profile = "[odbc]\r\ndsn=zuvabox\r\nuser=zuva\r\nquerytimeout=2\r\n"
                    "[tts]\r\npcm_static=" + Static() + "\r\npcm_record=" + Record() + "\r\npcm_dynamic=" +
                    At("cache/") + "\r\n"
                    "[smtp]\r\nonline=yes\r\noutpath=" + Spool() + "\r\nmailer=127.0.0.1:" +
                    std::to_string(zt::FreeLoopbackPort()) + "\r\nfrom=box@example.org\r\n"
                    "[script00]\r\n" + rule + "target=555\r\ndsn=zuvabox\r\ndsnuser=zuva\r\n"
                    "[script01]\r\n" + rule + "target=557\r\n";
    setup.beforeServer = [] {
      char key[ZUVA_MAX_PATH];
      ScrambleKeyFilePath(key, sizeof key);
      ScrambleCreateKeyFile(key);
      ProfileSetPassword("script00", "dsnpass", kPassword);
      ProfileSetPassword("odbc", "pass", kPassword);
    };
    ASSERT_TRUE(box_.Start(setup, &why)) << why;
    ASSERT_TRUE(box_.server.WaitLog("ODBC: connected to DSN zuvabox", 10000)) << box_.server.Log();
    starts_ = box_.server.Count("dialog module started");
  }

  std::string Sql(const std::string& sql) {
    std::string out;
    pg_.Psql("zuvabox", sql, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Ends every session of the suite's login; how many there were.
  int TerminateSessions() {
    return atoi(Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'zuva'").c_str());
  }
  int Messages() { return atoi(Sql("SELECT count(*) FROM logfile WHERE record <> ''").c_str()); }

  // A caller leaves a message on the mailbox; `during` runs while it is
  // recorded. Returns when the dialog (the n-th) has finished.
  void Message(const std::string& mailbox, int finished, const std::function<void()>& during = nullptr) {
    zt::Shell("rm -f '" + Record() + "'*");
    const std::string plci = box_.Call("ring speech 301234 " + mailbox + " national");
    ASSERT_FALSE(plci.empty());
    std::string pcm;
    for (int waited = 0; waited < 30000 && (pcm = FileIn(Record(), ".pcm")).empty(); waited += 20) usleep(20 * 1000);
    ASSERT_FALSE(pcm.empty()) << box_.server.Log();
    if (during) during();
    zt::WriteFile(At("speech.raw"), Line(Tone(24000, 7000, 8)));
    ASSERT_EQ(box_.control.Command("play " + plci + " " + At("speech.raw")).substr(0, 2), "ok");
    ASSERT_EQ(box_.control.Command("silence " + plci + " 1000").substr(0, 2), "ok");
    for (int waited = 0; waited < 30000 && zt::ReadFile(pcm).size() < 56000; waited += 50) usleep(50 * 1000);
    ASSERT_EQ(box_.control.Command("hangup " + plci).substr(0, 2), "ok");
    ASSERT_TRUE(box_.WaitFinished(kRule, finished)) << box_.server.Log();
  }

  static constexpr const char* kPassword = "zuva-secret";
  zt::PgCluster pg_;
  capibox::Box box_;
  int starts_ = 0;
};

TEST_F(VoicemailPostgres, LostConnectionsAndAHeldLock) {
  // The rule's and the server-wide sessions end while a message is
  // recorded: the rest of the call stores its row on new ones.
  int ended = 0;
  Message("555", 1, [&] { ended = TerminateSessions(); });
  EXPECT_GE(ended, 1);
  EXPECT_EQ(Messages(), 1) << box_.server.Log();
  // The idle server-wide session ends between calls.
  EXPECT_GE(TerminateSessions(), 1);
  Message("557", 2);
  EXPECT_EQ(Messages(), 2) << box_.server.Log();
  EXPECT_NE(box_.server.Log().find("lost"), std::string::npos) << box_.server.Log();
  EXPECT_NE(box_.server.Log().find("connected again"), std::string::npos) << box_.server.Log();

  // The cluster restarts: both connections work again at their next use.
  std::string why;
  ASSERT_TRUE(pg_.Restart(&why)) << why;
  Message("557", 3);
  Message("555", 4);
  EXPECT_EQ(Messages(), 4) << box_.server.Log();

  // Another session holds the mailbox table: the call's lookup ends at the
  // statement time-out instead of waiting for the holder (10 minutes), its
  // dialog ends, and once the lock is gone the line's next call is served.
  {
    zt::Child holder = pg_.PsqlChild("zuvabox", "BEGIN; LOCK TABLE answer IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);");
    const std::string held = "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                             "WHERE c.relname = 'answer' AND l.mode = 'AccessExclusiveLock' AND l.granted";
    for (int waited = 0; waited < 20000 && Sql(held) != "1"; waited += 50) usleep(50 * 1000);
    ASSERT_EQ(Sql(held), "1");
    const auto start = std::chrono::steady_clock::now();
    const std::string plci = box_.Call("ring speech 301234 555 national");
    ASSERT_FALSE(plci.empty());
    ASSERT_TRUE(box_.WaitFinished(kRule, 5, 30000)) << box_.server.Log();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 25.0);
    EXPECT_NE(box_.server.Log().find("canceling statement"), std::string::npos) << box_.server.Log();
    // The holder's session sleeps on without its client: it is ended.
    Sql("SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
        "WHERE c.relname = 'answer' AND l.mode = 'AccessExclusiveLock' AND l.granted");
    for (int waited = 0; waited < 20000 && Sql(held) != "0"; waited += 50) usleep(50 * 1000);
    ASSERT_EQ(Sql(held), "0");
  }
  Message("557", 6);
  EXPECT_EQ(Messages(), 5) << box_.server.Log();
  // Dialog handling never restarted.
  EXPECT_EQ(box_.server.Count("dialog module started"), starts_) << box_.server.Log();
}

}  // namespace

namespace {

// `make run` as a person uses it: setup-root and start-server on a new root;
// capiring rings the voicemail's number 0124, speaks a recording after the
// greeting and hangs up; the mail waits in the spool.
TEST(VoicemailRun, CapiringLeavesAMessageThatWaitsInTheSpool) {
  capibox::MakeRun run;
  const std::string& root = run.root;
  std::string why;
  ASSERT_TRUE(run.Start(&why)) << why;
  // Every prompt label a call module says has a text.
  std::string missing;
  const std::string d = zt::SourceDir() + "/dialog/";
  zt::Shell("grep -oh '\"p_[a-z0-9_]*\"' '" + d + "answer/'*.cpp '" + d + "merlo/'*.cpp '" + d + "sarvo/'*.cpp '" + d +
            "runtime/'*.cpp | tr -d '\"' | sort -u |"
            " while read l; do sqlite3 '" + root + "/lib/ZUVABOX/zuvabox.db' \"SELECT 1 FROM prompts WHERE"
            " label='$l' AND text<>''\" | grep -q 1 || echo \"$l\"; done",
            &missing);
  EXPECT_EQ(missing, "");
  auto waitFor = [](const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (done()) return true;
      usleep(100 * 1000);
    }
    return false;
  };
  const std::string log = root + "/lib/ZUVABOX/log/zuva.log";

  const std::string speech = root + "/speech.wav", fifo = root + "/keys";
  ASSERT_EQ(zt::Shell("sox -n -r 8000 -c 1 -b 16 '" + speech + "' synth 3 square 440 vol 0.5 && mkfifo '" + fifo + "'"), 0);
  zt::Child ring = zt::Spawn({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" 0301234 0124 < \"$2\"", root,
                              zt::BinDir() + "/capiring", fifo},
                             {"ZUVA_ROOT=" + root});
  FILE* keys = fopen(fifo.c_str(), "w");
  ASSERT_NE(keys, nullptr);
  // The recording opens after the greeting and the beep.
  const std::string record = root + "/lib/ZUVABOX/prompts/record/";
  std::string pcm;
  ASSERT_TRUE(waitFor([&] { return !(pcm = FileIn(record, ".pcm")).empty(); }, 60000)) << zt::ReadFile(log);
  fprintf(keys, "p %s\n", speech.c_str());
  fflush(keys);
  // The recording is written in blocks: most of the three seconds is enough.
  ASSERT_TRUE(waitFor([&] { return zt::ReadFile(pcm).size() >= 40000; }, 30000)) << zt::ReadFile(log);
  fputs("q\n", keys);
  fclose(keys);
  zt::RunResult rung = ring.Wait(30000);
  EXPECT_EQ(rung.exitCode, 0) << rung.output;
  EXPECT_NE(rung.output.find("hung up"), std::string::npos) << rung.output;

  std::string mail;
  ASSERT_TRUE(waitFor([&] { return !(mail = FileIn(root + "/spool/", ".out")).empty(); }, 60000))
      << zt::ReadFile(log);
  EXPECT_EQ(Parse(mail).subject, "Anruf in Abwesenheit von 0301234");
  EXPECT_EQ(zt::Shell("sqlite3 '" + root + "/lib/ZUVABOX/zuvabox.db' \"SELECT 1 FROM logfile WHERE phone_local='0124' "
                      "AND rec_ext='mp3'\" | grep -q 1"),
            0);
}

}  // namespace
