// End to end: the real `zuva +r` with simline.zba as the line runs the
// scripted dialog, whose "receive" and "message" commands hand the call to
// the module runtime. What the call leaves is read back from the files: the
// fax in its formats, the log rows, the print job on a private cupsd, the
// copy in a folder, and the mails as the server's spooler delivered them to
// a loopback relay.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/tests/odbc_testdb.h"
#include "dialog/runtime/tests/faxpages.h"
#include "dialog/runtime/tests/mailcheck.h"
#include "fax/tests/cupsd.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

using faxpages::TwoPageFax;
using mailcheck::Checker;
using mailcheck::FileIn;
using mailcheck::Parse;
using mailcheck::Parsed;
using mailcheck::Sha256;

std::string At(const std::string& name) { return zt::Root() + "/" + name; }
std::string Db() { return At("lib/ZUVABOX/zuvabox.db"); }
std::string FaxIn() { return At("fax.in/"); }
std::string Record() { return At("record/"); }
std::string Copies() { return At("kopie"); }
std::string RelayDir() { return At("relay/"); }

std::string Sqlite(const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + Db() + "' \"" + sql + "\"", &out);
  return out;
}

std::vector<std::string> WaitMails(size_t count, int ms) { return mailcheck::WaitMails(RelayDir(), count, ms); }

// The line's 16-bit samples of a square tone.
std::string Tone(int tenths) {
  std::string t;
  for (int i = 0; i < tenths * 800; i++) {
    int16_t v = (i / 8) % 2 ? 7000 : -7000;
    t.append(reinterpret_cast<const char*>(&v), 2);
  }
  return t;
}

// The called number 60 reaches the fax rule ("receive"), 61 the speech rule
// ("message"); contact "c1" has both as its numbers and lists a mail address,
// the private queue and a folder.
class AfterCall : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::Shell("rm -rf '" + FaxIn() + "' '" + Record() + "' '" + Copies() + "' '" + RelayDir() + "' '" + Db() +
              "' && mkdir -p '" + At("lib/ZUVABOX") + "' '" + FaxIn() + "' '" + Record() + "' '" + Copies() +
              "' '" + RelayDir() + "' '" + At("spool") + "' '" + At("cache") + "'");
    zt::RunResult schema = zt::Run(
        {"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", Db(), zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
    ASSERT_EQ(schema.exitCode, 0) << schema.output;
    Sqlite("INSERT INTO contact (userid, contactid, lastname1, phone_int, phone_fax, email, used) VALUES "
           "('1', 'c1', 'Meier', '61', '60', 'box@example.de; " + std::string(zt::Cupsd::kQueue) + "; " +
           Copies() + "', 'yes')");
    zt::WriteOdbcConfig({zt::SqliteDataSource("zuvabox", Db())});

    std::string error;
    // Before the server, which takes the scheduler from CUPS_SERVER.
    ASSERT_TRUE(cupsd_.Start(At("cups"), &error)) << error;
    ASSERT_TRUE(StartRelay());

    zt::WriteFile(At("receive.cmd"), "receive\n");
    zt::WriteFile(At("message.cmd"), "message\n");
    auto rule = [](int n, unsigned flags, const std::string& extra) {
      return "[script0" + std::to_string(n) + "]\r\nname=Testablauf\r\nflags=" + std::to_string(flags) +
             "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ndsn=zuvabox\r\n" + extra;
    };
    constexpr unsigned kActiveAnswers = 0x100 | 0x200 | 0x10, kSpeech = 0x20000, kFax = 0x80000, kTakesFax = 0x40;
    zt::WriteFile(At("lib/ZUVABOX/zuva.zbp"),
                  "[audio]\r\ndll=simline.zba\r\n"
                  "[tts]\r\npcm_record=" + Record() + "\r\npcm_dynamic=" + At("cache/") + "\r\n"
                  "[spool]\r\nfax.in=" + FaxIn() + "\r\n"
                  "[smtp]\r\nonline=yes\r\nno_ssl=1\r\noutpath=" + At("spool/") +
                      "\r\nmailer=localhost:" + std::to_string(relayPort_) + "\r\nfrom=box@example.org\r\n" +
                      rule(0, kActiveAnswers | kFax | kTakesFax, "target=60\r\nresource=" + At("receive.cmd") + "\r\n") +
                      rule(1, kActiveAnswers | kSpeech, "target=61\r\nresource=" + At("message.cmd") + "\r\n"));
    ASSERT_TRUE(server_.Start({"+r"})) << server_.Log();
    ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
    ASSERT_TRUE(line_.Connect(SimLineDriver::DefaultPath(), 10000));
    ASSERT_EQ(line_.Command("timing 200 200").substr(0, 2), "ok");
  }
  void TearDown() override {
    line_.Disconnect();
    if (server_.child.pid > 0) {
      server_.child.Kill(SIGTERM);
      server_.child.Wait(60000);
    }
    if (relay_.pid > 0) relay_.Kill(SIGKILL);
  }

  bool StartRelay() {
    relayPort_ = mailcheck::StartRelay(RelayDir(), &relay_);
    return relayPort_ > 0;
  }

  // Rings with the call type and returns the channel once answered.
  std::string Ring(const std::string& type, const std::string& called) {
    line_.ClearEvents();
    std::string answer = line_.Command("ring " + type + " 0301234 " + called);
    EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
    if (answer.size() < 4) return "";
    std::string ch = answer.substr(3);
    for (int i = 0; i < 40; i++) {
      auto ev = line_.WaitEvent("ring " + ch, 10000);
      if (ev.size() < 4) break;
      if (std::stoi(ev[3]) >= 0) return ev[3] == type ? ch : "";
    }
    return "";
  }
  bool WaitFinished(int count) const {
    for (int waited = 0; waited < 60000; waited += 50) {
      if (server_.Count("dialog Testablauf finished") >= count) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  zt::Cupsd cupsd_;
  zt::Child relay_;
  int relayPort_ = 0;
  zt::ServerProcess server_;
  SimLineDriver line_;
};

TEST_F(AfterCall, ReceivedFaxIsStoredLoggedMailedPrintedAndCopied) {
  zt::WriteFile(At("fax.sff"), TwoPageFax());
  const std::string ch = Ring("3", "60");
  ASSERT_FALSE(ch.empty()) << server_.Log();
  ASSERT_EQ(line_.Command("audio " + ch + " " + At("fax.sff") + " 1000").substr(0, 2), "ok");
  ASSERT_FALSE(line_.WaitEvent("audio-done " + ch, 30000).empty()) << server_.Log();
  ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
  ASSERT_TRUE(WaitFinished(1)) << server_.Log();

  const std::string pdf = FileIn(FaxIn(), ".pdf"), tiff = FileIn(FaxIn(), ".tif"), png = FileIn(FaxIn(), ".png");
  ASSERT_FALSE(pdf.empty()) << server_.Log();
  EXPECT_NE(Checker("pdfinfo '" + pdf + "'").find("Pages:           2\n"), std::string::npos);
  EXPECT_EQ(Checker("tiffinfo '" + tiff + "' >/dev/null 2>&1 && echo ok"), "ok\n");
  EXPECT_EQ(Checker("pngcheck -q '" + png + "' && echo ok"), "ok\n");
  const std::string name = pdf.substr(FaxIn().size(), pdf.size() - FaxIn().size() - 4);
  EXPECT_EQ(Sqlite("SELECT userid || '|' || result || '|' || record FROM logfile"),
            "1|Faxempfang (2 Seiten)|" + name + "\n");
  EXPECT_EQ(Sha256(Copies() + "/" + name + ".pdf"), Sha256(pdf));
  EXPECT_EQ(Sha256(Copies() + "/" + name + ".tif"), Sha256(tiff));
  cupsd_.WaitIdle();
  EXPECT_EQ(cupsd_.Jobs(), 1) << server_.Log();

  std::vector<std::string> mails = WaitMails(1, 60000);
  ASSERT_EQ(mails.size(), 1u) << server_.Log();
  Parsed mail = Parse(mails[0]);
  EXPECT_EQ(mail.subject, "Fax empfangen von 0301234");
  bool withPdf = false;
  for (const std::string& part : mail.tree) withPdf |= part == "1 application/pdf " + name + ".pdf " + Sha256(pdf);
  EXPECT_TRUE(withPdf) << ::testing::PrintToString(mail.tree);
}

// A second of speech leaves nothing behind; three seconds become an MP3 of
// that length, its row and a mail. The short case runs first, so that the
// relay, which gets every mail the spooler holds, shows there was only one.
TEST_F(AfterCall, VoiceMessageIsKeptOnlyAboveOneSecond) {
  struct {
    int tenths;
    bool kept;
  } cases[] = {{10, false}, {30, true}};
  int finished = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.tenths);
    zt::WriteFile(At("speech.raw"), Tone(c.tenths));
    const std::string ch = Ring("1", "61");
    ASSERT_FALSE(ch.empty()) << server_.Log();
    // Speech sent before the recording is open would not reach it.
    for (int waited = 0; waited < 20000 && FileIn(Record(), ".pcm").empty(); waited += 20) usleep(20 * 1000);
    ASSERT_FALSE(FileIn(Record(), ".pcm").empty()) << server_.Log();
    ASSERT_EQ(line_.Command("audio " + ch + " " + At("speech.raw")).substr(0, 2), "ok");
    ASSERT_FALSE(line_.WaitEvent("audio-done " + ch, 30000).empty()) << server_.Log();
    ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
    ASSERT_TRUE(WaitFinished(++finished)) << server_.Log();
    if (!c.kept) {
      EXPECT_EQ(Checker("ls '" + Record() + "'"), "");
      EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM logfile"), "0\n");
      continue;
    }
    const std::string mp3 = FileIn(Record(), ".mp3");
    ASSERT_FALSE(mp3.empty()) << Checker("ls '" + Record() + "'") << server_.Log();
    double duration = atof(Checker("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mp3 + "'").c_str());
    EXPECT_GT(duration, 2.5);
    EXPECT_LT(duration, 3.5);
    const std::string name = mp3.substr(Record().size());
    EXPECT_EQ(Sqlite("SELECT userid || '|' || result || '|' || record || '|' || rec_ext FROM logfile"),
              "1|Anrufbeantworter|" + name.substr(0, name.size() - 4) + "|mp3\n");
    std::vector<std::string> mails = WaitMails(1, 60000);
    ASSERT_EQ(mails.size(), 1u) << server_.Log();
    Parsed mail = Parse(mails[0]);
    EXPECT_EQ(mail.tree.back(), "1 audio/mpeg " + name + " " + Sha256(mp3));
  }
}

// The job notification's peer answers at once with a response head and
// then sends its body a byte every half second (fast enough for the
// request's lowest speed, 1 byte a second over 30 s) for 40 s, longer than
// the module's 30 s wait for its requests: the request gives up within its
// own limit, closing the connection before the peer, the dialog ends, and
// the server keeps running and takes the next call.
TEST_F(AfterCall, SlowNotificationPeerOutlivesNoModule) {
  zt::Child peer = zt::Spawn(
      {"/usr/bin/python3", "-c",
       "import select, socket, time\n"
       "s = socket.socket()\n"
       "s.bind(('127.0.0.1', 0))\n"
       "s.listen(4)\n"
       "print(s.getsockname()[1], flush=True)\n"
       "c, _ = s.accept()\n"
       "request = b''\n"
       "while b'\\r\\n\\r\\n' not in request: request += c.recv(4096)\n"
       "c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 1000\\r\\n\\r\\n')\n"
       "start = time.time()\n"
       "result = 'peer closed'\n"
       "try:\n"
       "    while time.time() - start < 40:\n"
       "        if select.select([c], [], [], 0.5)[0] and not c.recv(1):\n"
       "            result = 'client closed'\n"
       "            break\n"
       "        c.send(b'x')\n"
       "except OSError:\n"
       "    result = 'client closed'\n"
       "c.close()\n"
       "print(result, flush=True)\n"});
  auto line = [&] {
    std::string text;
    char ch;
    pollfd p{peer.outFd, POLLIN, 0};
    while (poll(&p, 1, 90000) == 1 && read(peer.outFd, &ch, 1) == 1 && ch != '\n') text += ch;
    return text;
  };
  const std::string port = line();
  ASSERT_GT(atoi(port.c_str()), 0);
  Sqlite("INSERT INTO config VALUES('', 'notifyEnable', 'yes'); INSERT INTO config VALUES('', 'notifyPort', '" + port +
         "'); INSERT INTO config VALUES('', 'notifyPath', 'web/activity')");

  zt::WriteFile(At("speech.raw"), Tone(30));
  std::string ch = Ring("1", "61");
  ASSERT_FALSE(ch.empty()) << server_.Log();
  for (int waited = 0; waited < 20000 && FileIn(Record(), ".pcm").empty(); waited += 20) usleep(20 * 1000);
  ASSERT_EQ(line_.Command("audio " + ch + " " + At("speech.raw")).substr(0, 2), "ok");
  ASSERT_FALSE(line_.WaitEvent("audio-done " + ch, 30000).empty()) << server_.Log();
  ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
  ASSERT_TRUE(WaitFinished(1)) << server_.Log();
  EXPECT_EQ(line(), "client closed");
  usleep(500 * 1000);
  EXPECT_TRUE(server_.WaitLog("error: job notification: WinHttpSendRequest(127.0.0.1:" + port, 1000)) << server_.Log();

  ch = Ring("1", "61");
  ASSERT_FALSE(ch.empty()) << server_.Log();
  ASSERT_EQ(line_.Command("hangup " + ch).substr(0, 2), "ok");
  EXPECT_TRUE(WaitFinished(2)) << server_.Log();
}

}  // namespace
