// End to end: the real `zuva +r` with lindra.zba over the real libcapi20
// against capisim (a controller with the fax protocols) runs the fax
// reception on SQLite. capisim's fax station sends two pages to a contact's
// fax number, on a fax call or after the spoken hint of a speech call; the
// B3 reason that ends the fax decides whether it is stored; a number that no
// contact has is refused at admission.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "db/tests/odbc_testdb.h"
#include "dialog/runtime/tests/capibox.h"
#include "dialog/runtime/tests/faxpages.h"
#include "dialog/runtime/tests/mailcheck.h"
#include "testsupport/testsupport.h"

namespace {

using capibox::At;
using capibox::Tone;
using faxpages::TwoPageFax;
using mailcheck::Checker;
using mailcheck::FileIn;
using mailcheck::Parse;
using mailcheck::Parsed;
using mailcheck::Sha256;

std::string Db() { return At("lib/ZUVABOX/zuvabox.db"); }
std::string FaxIn() { return At("fax.in/"); }
std::string Spool() { return At("spool/"); }
std::string Record() { return At("record/"); }
std::string Sqlite(const std::string& sql) { return capibox::Sqlite(Db(), sql); }

const char kRule[] = "ZUVABOX Faxempfang";
// The texts of the spoken hint, lying as recordings in the static prompt
// folder (ISO-8859-1, as every text inside the box).
const char kHint1[] = "Dies ist eine Faxnummer.";
const char kHint2[] = "Falls sie ein Fax versenden m\xF6" "chten, dann starten sie bitte jetzt die \xDC" "bertragung.";

bool WaitFor(const std::function<bool()>& done, int ms = 60000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    usleep(50 * 1000);
  }
  return done();
}

// The fax number 60 belongs to contact c1 (userid 7). Two rules of the
// module answer 6*: the first takes speech calls only (they hear the hint),
// the second fax calls and the calls a fax tone turned into fax.
class FaxInServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::Shell("rm -rf '" + FaxIn() + "' '" + Spool() + "' '" + Record() + "' && mkdir -p '" + FaxIn() + "' '" +
              Spool() + "' '" + Record() + "' '" + At("cache") + "' '" + At("static") + "'");
    std::string why;
    ASSERT_TRUE(capibox::CreateSqlite(Db(), &why)) << why;
    Sqlite("INSERT INTO contact (userid, contactid, lastname1, phone_int, phone_fax, email, used) VALUES "
           "('7', 'c1', 'Meier', '555', '60', 'meier@example.org', 'yes')");
    zt::WriteOdbcConfig({zt::SqliteDataSource("zuvabox", Db())});
    zt::WriteFile(At("static/") + kHint1 + ".pcm", hint1_);
    zt::WriteFile(At("static/") + kHint2 + ".pcm", hint2_);
    const std::string times = "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=6*\r\ndsn=zuvabox\r\n";
    capibox::Setup setup;
    setup.controller = "b1=0x13,b2=0x13,b3=0x31";
    setup.modules = {"sarvo.zbd"};
    setup.profile =
        "[tts]\r\npcm_static=" + At("static/") + "\r\npcm_record=" + Record() + "\r\npcm_dynamic=" + At("cache/") +
        "\r\n[spool]\r\nfax.in=" + FaxIn() + "\r\n[smtp]\r\nonline=yes\r\noutpath=" + Spool() +
        "\r\nmailer=127.0.0.1:" + std::to_string(zt::FreeLoopbackPort()) + "\r\nfrom=box@example.org\r\n" +
        "[script00]\r\nname=" + kRule + "\r\nflags=" + std::to_string(0x100 | 0x200 | 0x10 | 0x20000) + times +
        "[script01]\r\nname=" + kRule + "\r\nflags=" + std::to_string(0x100 | 0x200 | 0x10 | 0x40 | 0x80000) + times;
    ASSERT_TRUE(box_.Start(setup, &why)) << why;
    zt::WriteFile(At("fax.sff"), TwoPageFax());
  }

  // The far end sends the two pages as a fax station ending with `fax`'s
  // B3 reason, then its network clears the call with `hangup`'s reason.
  void SendFax(const std::string& plci, const std::string& fax, const std::string& hangup) {
    ASSERT_EQ(box_.control.Command("fax " + plci + " " + At("fax.sff") + fax + " +49 30 1234").substr(0, 2), "ok");
    ASSERT_FALSE(box_.control.WaitEvent("fax-end " + plci, 60000).empty()) << box_.server.Log();
    ASSERT_EQ(box_.control.Command("hangup " + plci + hangup).substr(0, 2), "ok");
  }

  // The fax of the caller 0301234 lies in the spool folder as PDF, TIFF and
  // PNG, with its log row and its mail.
  void ExpectStored() {
    const std::string pdf = FileIn(FaxIn(), ".pdf"), tiff = FileIn(FaxIn(), ".tif"), png = FileIn(FaxIn(), ".png");
    ASSERT_FALSE(pdf.empty()) << Checker("ls '" + FaxIn() + "'") << box_.server.Log();
    EXPECT_NE(Checker("pdfinfo '" + pdf + "'").find("Pages:           2\n"), std::string::npos);
    EXPECT_EQ(Checker("tiffinfo '" + tiff + "' >/dev/null 2>&1 && echo ok"), "ok\n");
    EXPECT_EQ(Checker("pngcheck -q '" + png + "' && echo ok"), "ok\n");
    const std::string name = pdf.substr(FaxIn().size(), pdf.size() - FaxIn().size() - 4);
    EXPECT_EQ(Sqlite("SELECT userid || '|' || phone_remote || '|' || phone_local || '|' || result || '|' || record "
                     "FROM logfile"),
              "7|0301234|60|Faxempfang (2 Seiten)|" + name);
    std::string mail;
    ASSERT_TRUE(WaitFor([&] { return !(mail = FileIn(Spool(), ".out")).empty(); }, 30000)) << box_.server.Log();
    Parsed parsed = Parse(mail);
    EXPECT_EQ(parsed.subject, "Fax empfangen von 0301234 ('+49 30 1234')");
    bool withPdf = false;
    for (const std::string& part : parsed.tree) withPdf |= part == "1 application/pdf " + name + ".pdf " + Sha256(pdf);
    EXPECT_TRUE(withPdf) << ::testing::PrintToString(parsed.tree);
  }

  const std::string hint1_ = Tone(2400, 5000, 8), hint2_ = Tone(1600, 5000, 12);
  capibox::Box box_;
};

TEST_F(FaxInServer, TwoPagesAreStoredLoggedAndSpooled) {
  const std::string plci = box_.Call("ring fax 301234 60 national");
  ASSERT_FALSE(plci.empty());
  SendFax(plci, "", "");
  ASSERT_TRUE(box_.WaitFinished(kRule, 1)) << box_.server.Log();
  ExpectStored();
}

// A speech call to the fax number hears the spoken hint while the caller is
// recorded; then the caller's fax station sends its tone, the adapter turns
// the call to fax and the fax is stored as that of a fax call.
TEST_F(FaxInServer, ASpeechCallHearsTheHintThenItsFaxIsStored) {
  const std::string plci = box_.Call("ring speech 301234 60 national");
  ASSERT_FALSE(plci.empty());
  ASSERT_TRUE(box_.WaitPlayed(plci, hint1_)) << box_.server.Log();
  ASSERT_TRUE(box_.WaitPlayed(plci, hint2_)) << box_.server.Log();
  std::string pcm;
  ASSERT_TRUE(WaitFor([&] { return !(pcm = FileIn(Record(), ".pcm")).empty(); })) << box_.server.Log();
  // "faxlog_<8 hex digits>_(<caller>).pcm"
  const std::string name = pcm.substr(Record().size());
  EXPECT_TRUE(name.size() == 29 && name.rfind("faxlog_", 0) == 0 &&
              name.find_first_not_of("0123456789abcdef", 7) == 15 && name.substr(15) == "_(0301234).pcm")
      << pcm;
  // What the caller says goes into the recording.
  zt::WriteFile(At("speech.raw"), capibox::Line(Tone(8000, 7000, 8)));
  ASSERT_EQ(box_.control.Command("play " + plci + " " + At("speech.raw")).substr(0, 2), "ok");
  SendFax(plci, "", "");
  ASSERT_TRUE(box_.WaitFinished(kRule, 2)) << box_.server.Log();
  EXPECT_EQ(box_.server.Count(std::string("dialog ") + kRule + ": fax tone detected"), 1);
  EXPECT_GT(zt::ReadFile(pcm).size(), 0u);
  ExpectStored();
  EXPECT_EQ(box_.control.Command("errors").substr(0, 4), "ok 0") << box_.control.Command("errors");
}

// The B3 reason that ends the fax connection: the adapter reports it as the
// call's cause unless it is 0x3301, which it reports only when the network
// clears with 0x3495.
TEST_F(FaxInServer, TheCauseDecidesWhetherTheFaxIsStored) {
  struct Case {
    const char* fax;     // the station's ending
    const char* hangup;  // the network's clearing
    bool stored;
    const char* log;
  } cases[] = {
      {" reason=0x3315", "", true, ": fax receive warning: early remote hangup, maybe not complete (code 3315)"},
      {" reason=0x3314", "", true, ": fax receive warning: early remote hangup, maybe not complete (code 3314)"},
      {" reason=0x3301", " 0x3495", false, ": fax receive error: 3301"},
      {" reason=0x3311", "", false, ": fax receive error: 3311"},
  };
  int finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fax) + c.hangup);
    zt::Shell("rm -f '" + FaxIn() + "'* '" + Spool() + "'*.out");
    Sqlite("DELETE FROM logfile");
    const std::string plci = box_.Call("ring fax 301234 60 national");
    ASSERT_FALSE(plci.empty());
    SendFax(plci, c.fax, c.hangup);
    ASSERT_TRUE(box_.WaitFinished(kRule, ++finished)) << box_.server.Log();
    EXPECT_EQ(box_.server.Count(kRule + std::string(c.log)), 1) << box_.server.Log();
    if (c.stored) {
      ExpectStored();
    } else {
      EXPECT_EQ(Checker("ls '" + FaxIn() + "'"), "");
      EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM logfile"), "0");
    }
  }
}

TEST_F(FaxInServer, ANumberWithoutAContactIsRefusedAtAdmission) {
  const std::string answer = box_.control.Command("ring fax 301234 61 national");
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const std::string plci = answer.substr(3);
  ASSERT_FALSE(box_.control.WaitEvent("rejected " + plci, 20000).empty()) << box_.server.Log();
  EXPECT_TRUE(box_.server.WaitLog(std::string(kRule) + ": no matching phone or fax number", 10000))
      << box_.server.Log();
  EXPECT_EQ(box_.server.Count(std::string("dialog ") + kRule + " started"), 0);
}

// `make run` as a person uses it: setup-root and start-server on a new root;
// capiring rings the fax number 0126, hears the hint, sends a page made by
// ghostscript as a fax station and hangs up; the fax is filed and its mail
// waits in the spool.
TEST(FaxInRun, CapiringSendsAFaxThatIsStoredAndSpooled) {
  capibox::MakeRun run;
  std::string why;
  ASSERT_TRUE(run.Start(&why)) << why;
  const std::string root = run.root;
  const std::string sff = root + "/fax.sff", fifo = root + "/keys";
  ASSERT_EQ(zt::Shell("gs -q -sDEVICE=cfax -r204x196 -o '" + sff + "' -c '/Helvetica findfont 48 scalefont setfont "
                      "100 600 moveto (Ein Fax) show showpage' && mkfifo '" + fifo + "'"),
            0);
  zt::Child ring = zt::Spawn({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" 0301234 0126 < \"$2\"", root,
                              zt::BinDir() + "/capiring", fifo},
                             {"ZUVA_ROOT=" + root});
  FILE* keys = fopen(fifo.c_str(), "w");
  ASSERT_NE(keys, nullptr);
  // The caller is recorded while he hears the hint.
  const std::string record = root + "/lib/ZUVABOX/prompts/record/";
  ASSERT_TRUE(WaitFor([&] { return !FileIn(record, ".pcm").empty(); })) << run.Log();
  fprintf(keys, "f fax.sff\n");
  fflush(keys);
  // The adapter logs the fax connection's end with what the station sent.
  ASSERT_TRUE(WaitFor([&] { return zt::Shell("grep -q 'fax info: ' '" + root + "/lib/ZUVABOX/log/'capi_*.log") == 0; }))
      << run.Log();
  fputs("q\n", keys);
  fclose(keys);
  zt::RunResult rung = ring.Wait(30000);
  EXPECT_EQ(rung.exitCode, 0) << rung.output;
  EXPECT_NE(rung.output.find("fax-end "), std::string::npos) << rung.output;

  std::string pdf, mail;
  ASSERT_TRUE(WaitFor([&] { return !(pdf = FileIn(root + "/spool/fax.in/", ".pdf")).empty(); })) << run.Log();
  EXPECT_NE(Checker("pdfinfo '" + pdf + "'").find("Pages:           1\n"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return !(mail = FileIn(root + "/spool/", ".out")).empty(); })) << run.Log();
  EXPECT_EQ(Parse(mail).subject.rfind("Fax empfangen von 0301234", 0), 0u) << Parse(mail).subject;
  EXPECT_EQ(zt::Shell("sqlite3 '" + root + "/lib/ZUVABOX/zuvabox.db' \"SELECT 1 FROM logfile WHERE phone_local='0126' "
                      "AND result='Faxempfang (1 Seite)'\" | grep -q 1"),
            0);
}

}  // namespace
