// End to end: `zuva +r` with lindra.zba over the real libcapi20 against the
// capisim program runs the scripted dialog "Testablauf" through a whole
// call (greeting heard, keys, recording, its row).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/wav.h"
#include "db/tests/odbc_testdb.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

// Runs the server as a child process with the CAPI adapter loaded and lets capisim, a second
// process, play the telephone line. The fixture starts capisim first because its port goes into
// the server's profile, then lays out audio files, database and script settings, and starts the
// server last. Tests steer the line through the control socket and judge the outcome from log
// files, the recorded audio and the database row. The final test uses no fixture: it brings the
// server up through zt::MakeRun and places its call with the capiring program.
std::string Static() { return zt::Root() + "/static/"; }
std::string Record() { return zt::Root() + "/record/"; }
std::string Db() { return zt::Root() + "/ablauf.db"; }

// The statement is placed between double quotes in a shell command, so it must not contain double
// quotes, dollar signs or backticks. The timeout lets sqlite3 wait up to 10 seconds for a lock the
// server may hold on the same file.
std::string Sqlite(const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + Db() + "' \"" + sql + "\"", &out);
  return out;
}

// 16-bit samples of a square tone.
std::string Tone(int samples, int amplitude) {
  // The sign changes every 8 samples, starting negative, so one period is 16 samples. Each sample
  // adds two bytes: 4000 samples make 8000 bytes.
  std::string t;
  for (int i = 0; i < samples; i++) {
    int16_t v = int16_t((i / 8) % 2 ? amplitude : -amplitude);
    t.append(reinterpret_cast<const char*>(&v), 2);
  }
  return t;
}

// The line bytes of 16-bit samples: bit-reversed A-law.
std::string Line(const std::string& pcm) {
  // Two bytes of PCM become one line byte, so 8000 bytes of tone give 4000 on the line. An odd
  // last byte is dropped by the loop condition.
  std::string out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int16_t s;
    memcpy(&s, pcm.data() + i, 2);
    out += char(WavReverseBits(G711LinearToAlaw(s)));
  }
  return out;
}

class CapiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = zt::Spawn({zt::BinDir() + "/capisim", "--port", "0"});
    // With port 0 the system picks a free port, and capisim prints it as its first line. Reading
    // that line also waits for the process to get that far; substr(5) below cuts off "port ".
    const std::string first = zt::ReadLine(sim_.outFd);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const std::string dir = zt::Root() + "/lib/ZUVABOX";
    zt::Shell("mkdir -p '" + dir + "' '" + Static() + "' '" + Record() + "' '" + zt::Root() + "/cache'");
    // The script inserts its row into this table, so it has to exist before a call runs.
    Sqlite("CREATE TABLE testablauf (anrufer TEXT, tasten TEXT, datei TEXT, bytes INTEGER)");
    zt::WriteOdbcConfig({zt::SqliteDataSource("ablauf", Db())});
    // The flags are combined in hex but written in decimal: 0x20310 becomes 131856. The dsn must
    // match the data source name registered just above.
    zt::WriteFile(dir + "/zuva.zbp",
                  "[audio]\r\ndll=lindra.zba\r\n"
                  "[lindra.zba]\r\ncapi_remote=rcapi 127.0.0.1 " + first.substr(5) + "\r\ndebug=1\r\n"
                  "[tts]\r\npcm_static=" + Static() + "\r\npcm_record=" + Record() +
                      "\r\npcm_dynamic=" + zt::Root() + "/cache/\r\n"
                  "[script00]\r\nname=Testablauf\r\nflags=" + std::to_string(0x100 | 0x200 | 0x20000 | 0x10) +
                      "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=0*\r\ndsn=ablauf\r\n");
    zt::WriteFile(Static() + "begruessung.pcm", greeting_);
    zt::WriteFile(Static() + "danke.pcm", Tone(800, 3000));
    ASSERT_TRUE(control_.Connect(zt::Root() + "/run/capisim.sock", 10000));
    ASSERT_TRUE(server_.Start({"+r"})) << server_.Log();
    ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
  }
  void TearDown() override {
    control_.Disconnect();
    // gtest calls TearDown even when an assertion in SetUp failed, so either process may never
    // have been started. The server goes first, while capisim is still there to answer the release
    // of its calls.
    if (server_.child.pid > 0) {
      server_.child.Kill(SIGTERM);
      server_.child.Wait(60000);
    }
    if (sim_.pid > 0) {
      sim_.Kill(SIGTERM);
      sim_.Wait(10000);
    }
  }
  // A call from `caller`, answered, its B3 connection up and its dialog
  // started.
  void DialogStarted(const std::string& caller, std::string* plci) {
    // The ASSERT macros need a void function, so the PLCI is handed back through the pointer and
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE. The answer to ring is "ok " and the PLCI,
    // which substr(3) takes out.
    const std::string ring = control_.Command("ring speech " + caller + " 0123");
    ASSERT_EQ(ring.rfind("ok ", 0), 0u) << ring;
    *plci = ring.substr(3);
    ASSERT_FALSE(control_.WaitEvent("answered " + *plci, 20000).empty()) << server_.Log();
    // The B3 connection can be set up only on an answered call, hence the wait for the event
    // before it.
    ASSERT_EQ(control_.Command("b3 " + *plci).substr(0, 2), "ok");
    ASSERT_TRUE(server_.WaitLog("dialog Testablauf started", 20000)) << server_.Log();
  }
  std::string Played(const std::string& plci) {
    const std::string path = zt::Root() + "/played.raw";
    // Removing the old file keeps a failed command from passing off the audio of an earlier poll
    // as new.
    unlink(path.c_str());
    control_.Command("played " + plci + " " + path);
    return zt::ReadFile(path);
  }

  const std::string greeting_ = Tone(4000, 5000);  // 0.5 s
  zt::Child sim_;
  zt::ServerProcess server_;
  SimLineDriver control_;
};

TEST_F(CapiServer, ScriptedCallOverCapisim) {
  std::string plci;
  ASSERT_NO_FATAL_FAILURE(DialogStarted("0301", &plci));
  // The greeting reaches the line whole, as A-law.
  std::string played;
  // Polls up to 200 times with 50 ms between, until 4000 line bytes, half of the 8000 PCM bytes,
  // have been played.
  for (int i = 0; i < 200 && (played = Played(plci)).size() < greeting_.size() / 2; ++i) usleep(50 * 1000);
  ASSERT_EQ(played.size(), greeting_.size() / 2);
  EXPECT_TRUE(played == Line(greeting_));
  // capisim's recording of it has the greeting's length and level.
  const std::string wav = zt::Root() + "/greeting.wav";
  ASSERT_EQ(control_.Command("record " + plci + " " + wav).substr(0, 2), "ok");
  std::string stat;
  zt::Shell("sox '" + wav + "' -n stat 2>&1", &stat);
  // Finds the label in the sox output and reads the number after the next colon. A missing label
  // gives -1, which none of the expected values comes near.
  auto value = [&](const std::string& name) {
    const size_t at = stat.find(name);
    return at == std::string::npos ? -1.0 : atof(stat.c_str() + stat.find(':', at) + 1);
  };
  // A-law is coarse, so the expected level goes through the same coding: 5000 comes back as 4992,
  // about 0.1523 of full scale. A square tone has equal peak and RMS, which is why both are held
  // against this one value.
  const double level = G711AlawToLinear(G711LinearToAlaw(5000)) / 32768.0;
  EXPECT_NEAR(value("Length (seconds)"), 0.5, 1e-6) << stat;
  EXPECT_NEAR(value("Maximum amplitude"), level, 1e-5) << stat;
  EXPECT_NEAR(value("RMS     amplitude"), level, 1e-5) << stat;
  ASSERT_EQ(control_.Command("dtmf " + plci + " 42#").substr(0, 2), "ok");
  usleep(300 * 1000);
  // Two seconds of speech, then silence until the recording stops.
  zt::WriteFile(zt::Root() + "/spricht.raw", Line(Tone(16000, 7000)));
  // 16000 samples are one line byte each, 2 seconds of audio. The test sends no hangup of its own;
  // the event awaited below comes from the server's side.
  ASSERT_EQ(control_.Command("play " + plci + " " + zt::Root() + "/spricht.raw").substr(0, 2), "ok");
  ASSERT_EQ(control_.Command("silence " + plci + " 6000").substr(0, 2), "ok");
  ASSERT_FALSE(control_.WaitEvent("hangup " + plci, 40000).empty()) << server_.Log();
  ASSERT_TRUE(server_.WaitLog("dialog Testablauf finished", 20000)) << server_.Log();
  const std::string row = Sqlite("SELECT anrufer, tasten, datei, bytes FROM testablauf");
  // sqlite3 separates columns with a bar. The keys sent were 42#, and the row holds 42 without the
  // closing #. The rest of the file name and the byte count are left unchecked.
  EXPECT_NE(row.find("0301|42|" + Record() + "aufnahme-"), std::string::npos) << row << server_.Log();
  EXPECT_EQ(control_.Command("errors").substr(0, 4), "ok 0") << control_.Command("errors");
}

// The controller's peer dies mid-call: the adapter ends the call with
// 0x34EF, stops, and the server stops for its restart.
TEST_F(CapiServer, DeadPeerMidCallRestartsTheServer) {
  std::string plci;
  ASSERT_NO_FATAL_FAILURE(DialogStarted("0302", &plci));
  // The control connection is closed first because its peer is about to vanish. SIGKILL gives
  // capisim no chance to end the CAPI connection in order, and Wait collects the dead process
  // before the logs are examined.
  control_.Disconnect();
  sim_.Kill(SIGKILL);
  sim_.Wait(10000);
  EXPECT_TRUE(server_.WaitLog("dialog module stop requested (restart)", 60000)) << server_.Log();
  EXPECT_TRUE(server_.WaitLog("-- ZUVA server stopped for restart", 60000)) << server_.Log();
  std::string capiLog;
  // The star stays outside the quotes so that the shell expands it, while the root path stays
  // quoted.
  zt::Shell("cat '" + zt::Root() + "'/lib/ZUVABOX/log/capi_*.log", &capiLog);
  EXPECT_NE(capiLog.find("Fatal error: Emergency stop"), std::string::npos) << capiLog;
  EXPECT_NE(capiLog.find("send callback AUDIOCB_HANGUP (34ef)"), std::string::npos) << capiLog;
}

}  // namespace

namespace {

// `make run` as a person uses it: setup-root and start-server on a new
// root bring up the server with lindra.zba over capisim; capiring rings,
// presses keys and hangs up.
TEST(CapiRun, StartServerRunsTheLineOverCapisim) {
  zt::MakeRun run;
  const std::string& root = run.root;
  std::string why;
  ASSERT_TRUE(run.Start(&why)) << why;
  const std::string text = zt::ReadFile(root + "/lib/ZUVABOX/zuva.zbp");
  ASSERT_NE(text.find("dll=lindra.zba"), std::string::npos) << text;
  ASSERT_NE(text.find("capi_remote=rcapi 127.0.0.1 "), std::string::npos) << text;
  const std::string log = root + "/lib/ZUVABOX/log/zuva.log";
  // Reads the file again every 100 ms, so 20000 ms means 200 attempts, and reports false when the
  // text never turned up.
  auto waitFor = [](const std::string& path, const std::string& text, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (zt::ReadFile(path).find(text) != std::string::npos) return true;
      usleep(100 * 1000);
    }
    return false;
  };
  std::string ring;
  // The subshell types for the user: 12 after 3 seconds, q after 2 more. The shell returns the
  // status of the last command in the pipe, so rc is capiring's own.
  const int rc = zt::Shell("cd '" + root + "' && (sleep 3; echo 12; sleep 2; echo q) | ZUVA_ROOT='" + root + "' '" +
                               zt::BinDir() + "/capiring' 0301 0123",
                           &ring);
  EXPECT_EQ(rc, 0) << ring;
  EXPECT_NE(ring.find("b3-up"), std::string::npos) << ring;
  EXPECT_TRUE(waitFor(log, "dialog Demo Dialog finished", 20000)) << zt::ReadFile(log);
  EXPECT_NE(zt::ReadFile(log).find("speech connect from 0301 to 0123: accepted"), std::string::npos);
  std::string capiLog;
  zt::Shell("cat '" + root + "'/lib/ZUVABOX/log/capi_*.log", &capiLog);
  EXPECT_NE(capiLog.find("send callback AUDIOCB_CALL"), std::string::npos) << capiLog;
  // The log shows the two keys 1 and 2 as two asterisks, not as digits.
  EXPECT_NE(capiLog.find("send callback AUDIOCB_DTMF (**)"), std::string::npos);
}

}  // namespace
