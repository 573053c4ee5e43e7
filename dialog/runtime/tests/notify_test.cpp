// The notifications of the module runtime through a dialog context with the
// server's own slots: mails spooled by the mail library and read back by
// Python's email package, and the job notification request against a
// loopback HTTP peer.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog/runtime/dlgruntime.h"
#include "common/profile.h"
#include "fax/bmppage.h"
#include "fax/faxpipeline.h"
#include "fax/tests/cupsd.h"
#include "fax/tiffpages.h"
#include "net/dmtp_request.h"
#include "net/dmtp_request.h"
#include "net/mail.h"
#include "server/dialoglist.h"
#include "db/odbc.h"
#include "server/runtime.h"
#include "db/tests/odbc_testdb.h"
#include "testsupport/testsupport.h"
#include "dialog/runtime/tests/mailcheck.h"

namespace {

using mailcheck::Checker;
using mailcheck::FileIn;
using mailcheck::Parse;
using mailcheck::Parsed;
using mailcheck::Sha256;

std::string DbPath() { return zt::Root() + "/lib/ZUVABOX/zuvabox.db"; }
std::string Spool() { return zt::Root() + "/spool/"; }
// The log grows over the whole run, so tests note its size before an action and search only the
// text appended after it. A line from an earlier case then can't satisfy a later check.
std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/notify_test.log"); }

// Set up once before the first test, and its order matters. Directories go parent first because
// mkdir makes only one level, the schema must be loaded before a connection uses the tables, and
// the ODBC configuration must be written before OdbcInit.
class Database : public testing::Environment {
 public:
  void SetUp() override {
    mkdir((zt::Root() + "/lib").c_str(), 0770);
    mkdir((zt::Root() + "/lib/ZUVABOX").c_str(), 0770);
    mkdir(Spool().c_str(), 0700);
    // The shell takes the words after its script as $0 and $1, so the database path and the schema
    // path need no quoting inside the script text.
    zt::RunResult r = zt::Run(
        {"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", DbPath(), zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    zt::WriteOdbcConfig({zt::SqliteDataSource("notifydb", DbPath())});
    ASSERT_EQ(OdbcInit(), 1);
    RuntimeServicesInstall(nullptr);
    // Mails are written to the directory that TakeSpool empties, which is how every test sees what
    // was sent.
    MailSetOutPath(Spool().c_str());
  }
  void TearDown() override { OdbcCloseAll(); }
};

// Registered during static initialisation, so it is in place before the tests run. googletest owns
// the object and deletes it, so nothing here may.
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new Database);

// The date texts the tests expect are built on this value: 22:13:20 UTC plus one hour of winter
// time gives "14.11.2023, 23:13 Uhr".
int32_t FixedNow() { return 1700000000; }  // 14.11.2023 23:13:20 in Berlin

// The spooled mails, moved out of the spool.
std::vector<std::string> TakeSpool() { return mailcheck::TakeSpool(Spool(), zt::Root() + "/taken/"); }

// The context comes from calloc, hence free and not delete. The connection handle lives inside the
// context, so it is released first. Handle 0 is a valid connection; only a negative one means
// there is none.
struct ContextFree {
  void operator()(DialogContext* c) const {
    if (c->odbcConnection >= 0) OdbcRelease(c->odbcConnection);
    free(c);
  }
};

// Gives each test a fresh zeroed context with its own database connection, a fixed clock, and
// empty config, contact and logfile tables. The table config_local is not cleared here; a test
// that uses it has to empty it itself.
class Notify : public testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(static_cast<DialogContext*>(calloc(1, sizeof(DialogContext))));
    // Must come before the first Exec, which calls through the services of this context; after
    // calloc they are still zero.
    DialogContextInit(ctx_.get());
    snprintf(ctx_->ruleName, sizeof ctx_->ruleName, "Fax");
    ctx_->odbcConnection = OdbcConnect("notifydb", nullptr, nullptr);
    ASSERT_GE(ctx_->odbcConnection, 0);
    DlgSetClock(FixedNow);
    for (const char* table : {"config", "contact", "logfile"}) Exec(std::string("DELETE FROM ") + table);
    // The result is dropped on purpose: this only clears mails that an earlier test left behind,
    // which would upset the counts of this one.
    TakeSpool();
  }
  // Null takes the fixed clock away again, so the setting doesn't outlast the test.
  void TearDown() override { DlgSetClock(nullptr); }
  DialogContext* ctx() { return ctx_.get(); }
  // A failed ASSERT in a helper returns from the helper only. The test is marked as failed but
  // goes on with its next statement.
  void Exec(const std::string& sql) { ASSERT_EQ(ctx()->services.DialogDbExec(ctx(), sql.c_str()), 1) << sql; }

  std::unique_ptr<DialogContext, ContextFree> ctx_;
};

// All fields not set here stay zero through the empty braces. snprintf cuts a value that is too
// long for its field and still terminates it.
DlgContact Contact(const char* userid, const char* phone, const char* email, const char* lastname) {
  DlgContact c{};
  snprintf(c.userid, sizeof c.userid, "%s", userid);
  snprintf(c.phone_int, sizeof c.phone_int, "%s", phone);
  snprintf(c.email, sizeof c.email, "%s", email);
  snprintf(c.lastname1, sizeof c.lastname1, "%s", lastname);
  return c;
}

// The one mail about a call to a single contact (Meier, "55").
Parsed MailToOne(DialogContext* ctx, const char* attachment, int kind, int value) {
  DlgContact one = Contact("1", "55", "box@example.de", "Meier");
  // The count passed is 1 even when the attachment is null, so a null entry has to be taken as "no
  // attachment".
  const char* attachments[] = {attachment};
  EXPECT_EQ(NotifyBuildMail(ctx, &one, 1, attachments, 1, nullptr, kind, value), 1);
  std::vector<std::string> files = TakeSpool();
  EXPECT_EQ(files.size(), 1u);
  // With any other number of mails the caller gets an empty result, so its checks fail one by one
  // and files[0] is not read out of range.
  return files.size() == 1 ? Parse(files[0]) : Parsed{};
}

TEST_F(Notify, ReceivedFaxMailsEachAddressOnceWithAttachmentAndPreview) {
  const std::string pdf = zt::Root() + "/fax_1.pdf", png = zt::Root() + "/fax_1.png";
  zt::WriteFile(pdf, "%PDF-1.4 fax\n");
  // The length 8 covers exactly the signature bytes. The filler is not text, so the hash
  // comparison below shows that binary data survives the mail encoding unchanged.
  zt::WriteFile(png, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01'));
  // Stored as HTML, the signature must show up in the text part as plain lines: the tags go, the
  // entity becomes "&" and <br> starts a new line.
  Exec("INSERT INTO config VALUES('', 'editSignature', '<b>Firma</b> &amp; Co<br>Berlin')");
  // The caller's number names one contact, whose name joins the number.
  Exec("INSERT INTO contact (userid, contactid, lastname1, phone_int, used) VALUES ('9', 'c9', 'K\xE4ser', '0301234', 'yes')");
  snprintf(ctx()->caller, sizeof ctx()->caller, "0301234");
  snprintf(ctx()->remoteStationId, sizeof ctx()->remoteStationId, "<b>");
  // With the clock fixed, the difference of 42 is exactly the duration the mail must report.
  ctx()->startedTime = FixedNow() - 42;
  DlgContact to[3] = {Contact("1", "55", "A@Example.de; HP LaserJet", "Meier"),
                      Contact("2", "56", "a@example.de", "Schulz"),
                      Contact("3", "57", " b@example.de ,/srv/fax", "Weber")};
  const char* attachments[] = {pdf.c_str(), nullptr};
  // The attachment list has two entries, the second one null, which must add no part to the mail.
  ASSERT_EQ(NotifyBuildMail(ctx(), to, 3, attachments, 2, png.c_str(), NOTIFY_FAX_RECEIVED, 2), 2);

  std::vector<std::string> files = TakeSpool();
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> recipients;
  for (const std::string& f : files) {
    Parsed p = Parse(f);
    recipients.push_back(p.to);
    // Each entry reads depth, type, file name and hash. Containers have no content of their own,
    // so they carry the hash of /dev/null. The hashes of the two text parts are copied from the
    // result itself and so compare equal; their content is checked further down.
    EXPECT_EQ(p.tree, (std::vector<std::string>{
                          "0 multipart/mixed - " + Sha256("/dev/null"),
                          "1 multipart/alternative - " + Sha256("/dev/null"),
                          "2 text/plain - " + p.tree[2].substr(p.tree[2].rfind(' ') + 1),
                          "2 multipart/related - " + Sha256("/dev/null"),
                          "3 text/html - " + p.tree[4].substr(p.tree[4].rfind(' ') + 1),
                          "3 image/png fax_1.png " + Sha256(png),
                          "1 application/pdf fax_1.pdf " + Sha256(pdf),
                      }));
    // The contact was stored with the single Latin-1 byte E4, while the mail must carry the UTF-8
    // pair C3 A4, so the name is converted on its way from the database.
    EXPECT_EQ(p.subject, "Fax empfangen von 0301234 (K\xC3\xA4ser) ('<b>')");
    const std::string& text = p.text["text/plain"];
    const std::string& html = p.text["text/html"];
    for (const char* sentence :
         {"Der Faxserver hat ein Fax entgegengenommen.", "Datum/Uhrzeit:\n\t14.11.2023, 23:13 Uhr\n",
          "Dauer:\n\t42 Sekunden\n", "Umfang:\n\t2 Seiten\n", "Senderkennung:\n\t<b>\n",
          "Anrufernummer:\n\t0301234 (K\xC3\xA4ser)\n", "Faxanschluss:\n\t55\n",
          "Das empfangene Fax wurde als Dateianhang an diese Benachrichtigung angef\xC3\xBCgt.",
          "Diese Benachrichtigung wurde an die folgenden Empf\xC3\xA4nger verschickt:\n\tA@Example.de\n\tb@example.de\n",
          "---\nFirma & Co\nBerlin"})
      EXPECT_NE(text.find(sentence), std::string::npos) << sentence << "\n" << text;
    // Outside text is escaped in HTML; the picture is the part it refers to.
    EXPECT_NE(html.find("<td class=\"data\">&lt;b&gt;</td>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b></td>"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"cid:fax_1.png\""), std::string::npos);
    EXPECT_NE(html.find("<li><i>b@example.de</i></li>"), std::string::npos);
    // The id must equal the name after "cid:" in the image tag, or a mail reader could not place
    // the picture in the HTML.
    EXPECT_EQ(p.cids, std::vector<std::string>{"<fax_1.png>"});
  }
  // The order in which the mails leave the spool is not part of the check. Sorting is by byte
  // value, so the capital "A" comes before "b".
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"A@Example.de", "b@example.de"}));
}

// The value is the length of the message in seconds. With 12 the mail has a "Dauer:" line; with 0
// that line is missing, the subject ends in "ohne Nachricht" and the closing sentence says that no
// message was left.
TEST_F(Notify, VoiceMailKindsSubjectsAndSentences) {
  struct {
    int kind, value;
    bool attachment;
    const char *subject, *first, *closing;
  } cases[] = {
      {NOTIFY_VOICE_MESSAGE, 12, true, "Anruf in Abwesenheit von 0301234",
       "Das Voicemail-System hat eine Sprachnachricht entgegengenommen.",
       "Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angef\xC3\xBCgt."},
      {NOTIFY_VOICE_MESSAGE, 0, false, "Anruf in Abwesenheit von 0301234 ohne Nachricht",
       "Das Voicemail-System hat einen Anruf entgegengenommen.", "Der Anrufer hat keine Nachricht hinterlassen."},
      {0x3491, 5, true, "Anruf in Abwesenheit von 0301234",
       "Das Vermittlungssystem konnte einen Anruf nicht durchstellen und hat eine Sprachnachricht entgegengenommen. "
       "Der entsprechende Anschluss war besetzt.",
       "Die Sprachnachricht"},
  };
  const std::string mp3 = zt::Root() + "/msg.mp3";
  zt::WriteFile(mp3, "ID3");
  snprintf(ctx()->caller, sizeof ctx()->caller, "0301234");
  for (auto& c : cases) {
    Parsed p = MailToOne(ctx(), c.attachment ? mp3.c_str() : nullptr, c.kind, c.value);
    EXPECT_EQ(p.subject, c.subject);
    const std::string& text = p.text["text/plain"];
    // rfind with start position 0 can only match at the beginning, so this asks whether the text
    // starts with the sentence.
    EXPECT_EQ(text.rfind(c.first, 0), 0u) << text;
    EXPECT_NE(text.find(c.closing), std::string::npos) << text;
    EXPECT_EQ(text.find("Dauer:") != std::string::npos, c.value > 0) << text;
    EXPECT_EQ(p.tree.back().find("audio/mpeg msg.mp3") != std::string::npos, c.attachment) << p.tree.back();
  }
  // A signature of 4095 characters arrives whole beside the recipient list.
  std::string signature(4095, 'x');
  // Blanks at 100, 200 and so on up to 4000 split the text into words of at most 100 characters.
  // The checks below look for it in one piece, so it may be neither cut nor rewrapped in either
  // part.
  for (size_t i = 100; i < signature.size(); i += 100) signature[i] = ' ';
  Exec("INSERT INTO config VALUES('', 'editSignature', '" + signature + "')");
  DlgContact two[2] = {Contact("1", "55", "box@example.de", "Meier"), Contact("2", "56", "zwei@example.de", "Ott")};
  ASSERT_EQ(NotifyBuildMail(ctx(), two, 2, nullptr, 0, nullptr, NOTIFY_VOICE_MESSAGE, 0), 2);
  for (const std::string& f : TakeSpool()) {
    Parsed p = Parse(f);
    EXPECT_NE(p.text["text/plain"].find(signature), std::string::npos);
    EXPECT_NE(p.text["text/html"].find(signature), std::string::npos);
  }
  // Takes the long signature out again before the next mail is built.
  Exec("DELETE FROM config");

  // No address: no mail.
  DlgContact printerOnly = Contact("1", "55", "HP LaserJet", "Meier");
  // A contact that names only a printer is no failure: the result is 0 mails and the spool stays
  // empty.
  EXPECT_EQ(NotifyBuildMail(ctx(), &printerOnly, 1, nullptr, 0, nullptr, NOTIFY_VOICE_MESSAGE, 0), 0);
  EXPECT_TRUE(TakeSpool().empty());
}

TEST_F(Notify, SentAndUnsentFaxMailsNameTheJobAndItsStatus) {
  auto job = std::make_unique<DmtpRequest>();
  memset(job.get(), 0, sizeof *job);
  job->version = 32;
  snprintf(job->targetName, sizeof job->targetName, "Muster & Sohn");
  // The context only points to the job and does not own it. The pointer is set back to null below,
  // because the job is destroyed at the end of the test while the context lives on until the
  // fixture goes.
  ctx()->job = job.get();
  snprintf(ctx()->caller, sizeof ctx()->caller, "0301234");
  snprintf(ctx()->remoteStationId, sizeof ctx()->remoteStationId, "+49 30 1234");
  const std::string pdf = zt::Root() + "/job.pdf";
  zt::WriteFile(pdf, "%PDF-1.4 job\n");
  // One expected text is written as two adjacent literals after \xBC. A hex escape takes in every
  // hex digit that follows, so the "c" of "ckrufnummer" would otherwise become part of the byte.
  struct {
    int kind, value;
    uint32_t options;
    const char *subject, *first, *closing;
  } cases[] = {
      {NOTIFY_FAX_SENT, 0, 0, "Fax versandt an 0301234 (Muster & Sohn)", "Der Faxserver hat ein Fax versandt.",
       "Das versandte Fax wurde als Dateianhang"},
      {NOTIFY_FAX_NOT_SENT, 602, 0x8, "Fax nicht versandt an 0301234 (Muster & Sohn) [Wird wiederholt]",
       "Der Faxserver konnte ein Fax nicht zustellen. Letzter Status: Gegenstelle besetzt. Der Versandversuch wird "
       "wiederholt.",
       "Das nicht versandte Fax wurde als Dateianhang"},
      {NOTIFY_FAX_NOT_SENT, 610, 0x10, "Fax nicht versandt an 0301234 (Muster & Sohn)  [Letzter Versuch]",
       "Der Faxserver konnte ein Fax nicht zustellen. Letzter Status: R\xC3\xBC" "ckrufnummer nicht konfiguriert. Dies "
       "war der letzte Versandversuch.",
       "Das nicht versandte Fax wurde als Dateianhang"},
  };
  for (auto& c : cases) {
    // The option bits choose the ending of a failed fax's mail: 0x8 gives "[Wird wiederholt]" and
    // 0x10 gives "[Letzter Versuch]". The status text comes from the value, for example 602 for
    // "Gegenstelle besetzt".
    job->options = c.options;
    Parsed p = MailToOne(ctx(), pdf.c_str(), c.kind, c.value);
    EXPECT_EQ(p.subject, c.subject);
    const std::string& text = p.text["text/plain"];
    EXPECT_EQ(text.rfind(c.first, 0), 0u) << text;
    for (const char* field : {"Empf\xC3\xA4ngerkennung:\n\t+49 30 1234\n", "Gegenstelle:\n\t0301234\n",
                              "Empf\xC3\xA4nger:\n\tMuster & Sohn\n", "Benutzer:\n\t55\n", c.closing})
      EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    // In HTML the status is set in italics, so the sentence is broken by a tag and can't be
    // compared in the form the text part has.
    if (c.kind == NOTIFY_FAX_NOT_SENT) {
      EXPECT_NE(p.text["text/html"].find("Letzter Status: <i>"), std::string::npos);
    }
    EXPECT_NE(p.text["text/html"].find("Muster &amp; Sohn"), std::string::npos);
  }
  ctx()->job = nullptr;
  struct {
    int code;
    const char* text;
  } texts[] = {{100, "Unbekannt"}, {602, "Gegenstelle besetzt"}, {404, "Funktion nicht verf\xFCgbar"}, {999, "Unbekannt"}};
  // The status texts are Latin-1, with \xFC for the umlaut, unlike the UTF-8 in the mails. Codes
  // without a text of their own, here 100 and 999, give "Unbekannt".
  for (auto& t : texts) EXPECT_STREQ(DmtpStatusTextDe(t.code), t.text) << t.code;
}

// The recipient is built as number, "@" and configured domain. A target that brings its own "@" or
// a comma could name other recipients, so it is refused with a log line and no mail. An empty
// domain or sender stops the mail as well.
TEST_F(Notify, FaxToMailGoesToTheNumberAtTheDomainOnly) {
  BmpPage page;
  ASSERT_EQ(BmpInitPage(&page, 1728, 400, BMP_WHITE), 1);
  for (int y = 100; y < 140; y++)
    for (int x = 200; x < 1500; x++) BmpRow(&page, y)[x] = BMP_BLACK;
  const std::string tif = zt::Root() + "/job.tif";
  ASSERT_EQ(TiffSavePages(tif.c_str(), &page, 1), 1);
  BmpFree(&page);
  const std::string document = zt::ReadFile(tif);
  auto job = std::make_unique<DmtpRequest>();
  memset(job.get(), 0, sizeof *job);
  job->version = 32;
  // The job points into the string, so the document must neither change nor go away while the job
  // is in use.
  job->content = document.data();
  job->contentSize = static_cast<uint32_t>(document.size());
  snprintf(job->sourceName, sizeof job->sourceName, "Muster GmbH");
  snprintf(job->tsid, sizeof job->tsid, "4930");
  struct {
    const char *target, *domain, *from, *logged;
    // Serves both as the expected return value and as the expected number of mails in the spool.
    int want;
  } cases[] = {
      {"0301234", "fax.example.de", "gw@example.de", nullptr, 1},
      {"a@b", "fax.example.de", "gw@example.de", "Fax: error: fax2mail target 'a@b' is not a number", 0},
      {"1,2@x.de", "fax.example.de", "gw@example.de", "is not a number", 0},
      {"0301234", "", "gw@example.de", "Fax: error: receiving domain for fax2mail not set", 0},
      {"0301234", "fax.example.de", "", "Fax: error: sender for fax2mail not set", 0},
  };
  for (auto& c : cases) {
    // The fixture leaves this table alone, so the rows of the previous case have to go before the
    // new ones are added.
    Exec("DELETE FROM config_local");
    Exec(std::string("INSERT INTO config_local VALUES('u1', '*', 'f2mDomain', '") + c.domain + "')");
    Exec(std::string("INSERT INTO config_local VALUES('u1', '*', 'f2mFrom', '") + c.from + "')");
    const size_t before = LogText().size();
    EXPECT_EQ(NotifyFaxToMail(ctx(), "u1", c.target, job.get()), c.want) << c.target;
    if (c.logged) {
      EXPECT_NE(LogText().substr(before).find(c.logged), std::string::npos) << c.logged;
    }
    std::vector<std::string> files = TakeSpool();
    ASSERT_EQ(files.size(), static_cast<size_t>(c.want)) << c.target;
    if (!c.want) continue;
    Parsed p = Parse(files[0]);
    EXPECT_EQ(p.to, "0301234@fax.example.de");
    EXPECT_EQ(p.subject, "Internet-Fax Muster GmbH 4930");
    EXPECT_EQ(p.text["text/html"].rfind("Bilddaten im Anhang\n", 0), 0u) << p.text["text/html"];
    // Three entries are expected: the container, the HTML text and the image. The image is
    // therefore the third, at depth 1.
    ASSERT_EQ(p.tree.size(), 3u);
    EXPECT_EQ(p.tree[2].rfind("1 image/tiff fax", 0), 0u) << p.tree[2];
  }
}

TEST_F(Notify, ReceivedFaxIsCopiedIntoTheFoldersOfTheContacts) {
  const std::string dir = zt::Root() + "/faxin/", folder = zt::Root() + "/ablage";
  mkdir(dir.c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  // The three files share this name and differ only in the extension. The call below is given the
  // .pdf path alone and has to find the .tif beside it.
  const std::string base = dir + "fax_20231114_231320_(0301234)";
  zt::WriteFile(base + ".pdf", "pdf");
  zt::WriteFile(base + ".tif", "tif");
  zt::WriteFile(base + ".png", "png");
  DlgContact c = Contact("1", "55", "", "Meier");
  // Three kinds of entry in one list: a mail address, an existing folder with blanks around it,
  // and a path that doesn't exist. The last one must be logged as an error without keeping the
  // folder from getting its copies.
  snprintf(c.email, sizeof c.email, "a@example.de; %s ;%s/fehlt", folder.c_str(), zt::Root().c_str());
  const size_t before = LogText().size();
  NotifyPrintOrCopy(ctx(), &c, 1, (base + ".pdf").c_str(), 2 | 4 | 8);
  EXPECT_EQ(zt::ReadFile(folder + "/fax_20231114_231320_(0301234).pdf"), "pdf");
  EXPECT_EQ(zt::ReadFile(folder + "/fax_20231114_231320_(0301234).tif"), "tif");
  struct stat st;
  // The picture lies beside the other two files but must not be copied, even with all three flags
  // given.
  EXPECT_NE(stat((folder + "/fax_20231114_231320_(0301234).png").c_str(), &st), 0);
  std::string log = LogText().substr(before);
  EXPECT_NE(log.find("Fax: file copied to '" + folder + "/fax_20231114_231320_(0301234).tif'"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Fax: error: '" + zt::Root() + "/fehlt': can't print (error #"), std::string::npos) << log;
  EXPECT_NE(log.find("or copy (error #2)"), std::string::npos) << log;
  // A copy never replaces a file that is there.
  zt::WriteFile(base + ".pdf", "neu");
  NotifyPrintOrCopy(ctx(), &c, 1, (base + ".pdf").c_str(), 2);
  // The source now holds "neu", so finding "pdf" here shows that the first copy was left as it
  // was.
  EXPECT_EQ(zt::ReadFile(folder + "/fax_20231114_231320_(0301234).pdf"), "pdf");
}

// A fax buffer holding what a call received: pages with a bar, as SFF.
int ReceivedFax(int count) {
  // Returns a buffer slot that the caller must give back with FaxFreeBuffer, or -1 if a step
  // fails. Callers therefore check for a value of at least 0.
  std::vector<BmpPage> pages(static_cast<size_t>(count));
  for (BmpPage& p : pages) {
    if (BmpInitPage(&p, 1728, 1100, BMP_WHITE) != 1) return -1;
    for (int y = 200; y < 260; y++)
      for (int x = 100; x < 1600; x++) BmpRow(&p, y)[x] = BMP_BLACK;
  }
  const std::string tif = zt::Root() + "/in.tif";
  int saved = TiffSavePages(tif.c_str(), pages.data(), count);
  // The pages are freed before the result of saving is looked at, so they don't leak when saving
  // failed.
  for (BmpPage& p : pages) BmpFree(&p);
  if (saved != 1) return -1;
  const std::string data = zt::ReadFile(tif);
  size_t length = 0;
  int got = 0;
  // The fax buffer is filled with SFF data, so the pages take the way over a TIFF file and are
  // converted here. The result is heap memory, freed below once the buffer has taken the data.
  uint8_t* sff = FaxTiffToSff(data.data(), data.size(), &length, &got);
  if (!sff) return -1;
  int slot = FaxAllocBuffer();
  int appended = FaxAppendData(slot, sff, length);
  free(sff);
  return appended == 1 ? slot : -1;
}

TEST_F(Notify, ReceivedFaxIsPrintedOncePerPrinterUnlessDuplicatesAreAsked) {
  zt::Cupsd cupsd;
  std::string error;
  ASSERT_TRUE(cupsd.Start(zt::Root() + "/cups", &error)) << error;
  ASSERT_EQ(FaxInit(), 1);
  ctx()->faxBuffer = ReceivedFax(1);
  ASSERT_GE(ctx()->faxBuffer, 0);
  // Both contacts name the same printer, the second one after a mail address.
  DlgContact two[2] = {Contact("1", "55", "zuvaq", "Meier"), Contact("2", "56", "a@example.de, zuvaq", "Ott")};
  struct {
    const char* duplicates;
    int jobs;
  } cases[] = {{"no", 1}, {"yes", 3}};
  // The job count runs on across both cases. With "no" the shared printer gets one job; with "yes"
  // each contact gets its own, so 1 + 2 = 3. The order of the cases matters for these numbers.
  for (auto& c : cases) {
    ProfileSetString("main", "print_duplicates", c.duplicates);
    const size_t before = LogText().size();
    // No file of this name is made here, so the printed page has to come from the fax buffer of
    // the context.
    NotifyPrintOrCopy(ctx(), two, 2, (zt::Root() + "/none.pdf").c_str(), 2 | 4);
    // The jobs are worked off by a separate server, so the count and the printed file are read
    // only once it is idle.
    cupsd.WaitIdle();
    EXPECT_EQ(cupsd.Jobs(), c.jobs) << c.duplicates;
    EXPECT_NE(LogText().substr(before).find("Fax: print job created for zuvaq"), std::string::npos);
  }
  EXPECT_EQ(Checker("pdfinfo '" + cupsd.printed() + "' | grep -c '^Pages: *1$'"), "1\n");
  FaxFreeBuffer(ctx()->faxBuffer);
  // The profile setting is not tied to the context and would otherwise still hold for later tests.
  ProfileSetString("main", "print_duplicates", "no");
}

// Runs the whole way of a received fax: the buffer is stored as PDF, TIFF and PNG, a log row is
// written, the mail goes to the address and the copies go to the folder.
TEST_F(Notify, ReceivedFaxIsStoredLoggedMailedAndCopied) {
  ASSERT_EQ(FaxInit(), 1);
  struct {
    int pages;
    const char* result;
  } cases[] = {{1, "Faxempfang (1 Seite)"}, {2, "Faxempfang (2 Seiten)"}};
  int n = 0;
  for (auto& c : cases) {
    const std::string dir = zt::Root() + "/fax.in" + std::to_string(n) + "/";
    // Each pass gets its own pair of directories, so a search by extension can only find files of
    // this pass. The counter goes up here, after both names have used the same number.
    const std::string folder = zt::Root() + "/kopie" + std::to_string(n++);
    mkdir(dir.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    ProfileSetString("spool", "fax.in", dir.c_str());
    ctx()->faxBuffer = ReceivedFax(c.pages);
    ASSERT_GE(ctx()->faxBuffer, 0);
    snprintf(ctx()->caller, sizeof ctx()->caller, "0301234");
    DlgContact to = Contact("1", "55", "", "Meier");
    snprintf(to.email, sizeof to.email, "box@example.de; %s", folder.c_str());
    Exec("DELETE FROM logfile");

    NotifyInFax(ctx(), 0, &to, 1);
    FaxFreeBuffer(ctx()->faxBuffer);
    const std::string pdf = FileIn(dir, ".pdf"), tiff = FileIn(dir, ".tif"), png = FileIn(dir, ".png");
    ASSERT_FALSE(pdf.empty());
    EXPECT_NE(Checker("pdfinfo '" + pdf + "'").find("Pages:           " + std::to_string(c.pages) + "\n"), std::string::npos);
    EXPECT_EQ(Checker("tiffinfo '" + tiff + "' >/dev/null 2>&1 && echo ok"), "ok\n");
    EXPECT_EQ(Checker("pngcheck -q '" + png + "' && echo ok"), "ok\n");
    std::string row;
    // Takes the bare name out of the full path by cutting the directory in front and the four
    // characters of ".pdf" at the end. The log row stores the name in this form, with the
    // extension in a column of its own.
    const std::string record = pdf.substr(dir.size(), pdf.size() - dir.size() - 4);
    zt::Shell("sqlite3 '" + DbPath() + "' \"SELECT result || '|' || record || '|' || rec_ext FROM logfile\"", &row);
    EXPECT_EQ(row, std::string(c.result) + "|" + record + "|pdf\n");
    std::vector<std::string> files = TakeSpool();
    ASSERT_EQ(files.size(), 1u);
    Parsed mail = Parse(files[0]);
    EXPECT_EQ(mail.subject, "Fax empfangen von 0301234");
    // Eight entries: three containers, two texts, the preview at index 5, then the PDF at 6 and
    // the TIFF at 7.
    ASSERT_EQ(mail.tree.size(), 8u);
    EXPECT_EQ(mail.tree[5].rfind("3 image/png", 0), 0u) << mail.tree[5];
    EXPECT_EQ(mail.tree[6], "1 application/pdf " + record + ".pdf " + Sha256(pdf));
    EXPECT_EQ(mail.tree[7], "1 image/tiff " + record + ".tif " + Sha256(tiff));
    EXPECT_EQ(Sha256(folder + "/" + record + ".pdf"), Sha256(pdf));
    EXPECT_EQ(Sha256(folder + "/" + record + ".tif"), Sha256(tiff));
  }
}

// Bundles the arguments because a thread function takes a single pointer. The object lives on the
// stack of the test, so the thread must be joined before it goes out of scope.
struct VoiceRun {
  DialogContext* ctx;
  DlgContact contact;
};

void* VoiceThread(void* arg) {
  auto* run = static_cast<VoiceRun*>(arg);
  NotifyVoiceMessage(run->ctx, 0, &run->contact, 1, NOTIFY_VOICE_MESSAGE);
  return nullptr;
}

TEST_F(Notify, VoiceMessageIsStoredWhenTheCallerHangsUp) {
  const std::string record = zt::Root() + "/record/";
  mkdir(record.c_str(), 0700);
  ProfileSetString("tts", "pcm_record", record.c_str());
  std::string tone;
  // Four seconds at 8000 samples per second. The sign changes every 8 samples, so a period is 16
  // samples and the tone is 500 Hz. Its 64000 bytes are more than the longest case needs, which is
  // 51200.
  for (int i = 0; i < 8000 * 4; i++) {
    int16_t v = (i / 8) % 2 ? 7000 : -7000;
    tone.append(reinterpret_cast<const char*>(&v), 2);
  }
  // Tenths of a second spoken.
  struct {
    int tenths;
    bool kept;
  } cases[] = {{32, true}, {10, false}};
  for (auto& c : cases) {
    Exec("DELETE FROM logfile");
    zt::Shell("rm -f '" + record + "'*");
    // All connections are marked as unused, then the first gets a live handle, so exactly one call
    // is active. The abort flag is cleared as well, since every pass ends with an abort.
    for (auto& e : ctx()->connections) e.callHandle = -1;
    ctx()->connections[0].callHandle = 77;
    ctx()->abortFlag = 0;
    snprintf(ctx()->caller, sizeof ctx()->caller, "0301234");
    VoiceRun run{ctx(), Contact("1", "55", "box@example.de", "Meier")};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, VoiceThread, &run), 0);
    // The caller speaks as soon as the recording is open, then hangs up.
    const size_t bytes = static_cast<size_t>(c.tenths) * 1600;
    while (DialogRecordData(ctx(), tone.data(), 1600) < 0) usleep(10000);
    // The loop above has already delivered the first block with the call that succeeded, so this
    // one starts at 1600. A block is 800 samples of two bytes, a tenth of a second; 32 tenths make
    // 51200 bytes.
    for (size_t at = 1600; at < bytes; at += 1600) ASSERT_EQ(DialogRecordData(ctx(), tone.data() + at, 1600), 1600);
    // The handle goes to -1 before the abort, so whatever reacts to the abort already finds the
    // call gone, as after a real hangup.
    DialogStore(ctx()->connections[0].callHandle, -1);
    DialogAbort(ctx());
    // Storing, logging and mailing happen in the thread, so nothing may be checked before it has
    // ended.
    ASSERT_EQ(pthread_join(t, nullptr), 0);

    const std::string mp3 = FileIn(record, ".mp3");
    std::vector<std::string> files = TakeSpool();
    std::string row;
    zt::Shell("sqlite3 '" + DbPath() + "' \"SELECT result || '|' || rec_ext FROM logfile\"", &row);
    // One second of speech is too short to keep: no file stays in the directory, no mail is sent
    // and no row is logged.
    if (!c.kept) {
      EXPECT_EQ(Checker("ls '" + record + "'"), "");
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(row, "");
      continue;
    }
    ASSERT_FALSE(mp3.empty());
    double duration = atof(Checker("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mp3 + "'").c_str());
    // 3.2 seconds were sent. The limits leave room for what recording and encoding add or cut,
    // while the mail reports whole seconds, here 3.
    EXPECT_GT(duration, 2.5);
    EXPECT_LT(duration, 3.5);
    EXPECT_FALSE(FileIn(record, ".wav").empty());
    EXPECT_EQ(row, "Anrufbeantworter|mp3\n");
    ASSERT_EQ(files.size(), 1u);
    Parsed mail = Parse(files[0]);
    EXPECT_EQ(mail.tree.back(), "1 audio/mpeg " + mp3.substr(record.size()) + " " + Sha256(mp3));
    EXPECT_NE(mail.text["text/plain"].find("Dauer:\n\t3 Sekunden"), std::string::npos) << mail.text["text/plain"];
  }
}

// A loopback HTTP peer answering with the given statuses.
struct HttpPeer {
  zt::Child child;
  int port = 0;
  std::string log;

  // The script prints its port as the first line, which is read byte by byte with up to 10 seconds
  // of patience for each. If it prints nothing, atoi gives 0 and the start counts as failed.
  bool Start(const std::string& statuses, const std::string& logPath) {
    log = logPath;
    child = zt::Spawn({"/usr/bin/python3", zt::SourceDir() + "/dialog/runtime/tests/http_peer.py", log, statuses});
    std::string line;
    char c;
    pollfd p{child.outFd, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(child.outFd, &c, 1) == 1 && c != '\n') line += c;
    port = atoi(line.c_str());
    return port > 0;
  }
  // Returns one entry per line of the peer's log. A newline at the end adds no empty entry, and a
  // last line without one is still taken whole.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::string text = zt::ReadFile(log);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  // Ends the peer on every way out of a test, including the early return of a failed ASSERT.
  ~HttpPeer() {
    if (child.pid > 0) child.Kill(SIGKILL);
  }
};

class NotifyJobTest : public Notify {
 protected:
  // The port is known only once the peer runs, so this comes after Start. The rows are added, not
  // replaced, so a test that calls it again clears the table first.
  void Configure(int port) {
    Exec("INSERT INTO config VALUES('', 'notifyEnable', 'yes')");
    Exec("INSERT INTO config VALUES('', 'notifyPort', '" + std::to_string(port) + "')");
    Exec("INSERT INTO config VALUES('', 'notifyPath', 'web/activity')");
    Exec("INSERT INTO config VALUES('', 'notifyDataSource', 'Zuva DB')");
  }
  // The path is configured without a leading slash and is expected with one. Blank, apostrophe and
  // "&" must arrive as %20, %27 and %26; a bare "&" would end the owner and start another
  // parameter.
  static constexpr const char* kTarget =
      "/web/activity?datasource=Zuva%20DB&operation=eFullSyncDataSourceOwnerNoData&owner=O%27Brien%26x ZUVABOX 3.0.25";
};

// A first 401 leads to one repeat of the same request, and if that gets 200 no error is logged. A
// second 401 ends it with an error, and a 500 is not repeated at all.
TEST_F(NotifyJobTest, RequestStatusesAndTheirLines) {
  struct {
    const char* statuses;
    size_t requests;
    bool errorLogged;
  } cases[] = {
      {"200", 1, false},
      {"401,200", 2, false},
      {"401,401", 2, true},
      {"500", 1, true},
  };
  int n = 0;
  for (auto& c : cases) {
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(c.statuses, zt::Root() + "/peer" + std::to_string(n++) + ".log"));
    Exec("DELETE FROM config");
    Configure(peer.port);
    const size_t before = LogText().size();
    NotifyJob(ctx(), 0, "O'Brien&x");
    // The request runs in the background after NotifyJob has returned, so the peer's log is
    // complete only after this wait.
    ASSERT_EQ(NotifyJobWaitIdle(30000), 1);
    EXPECT_EQ(peer.Requests(), std::vector<std::string>(c.requests, kTarget)) << c.statuses;
    std::string log = LogText().substr(before);
    EXPECT_NE(log.find("job notification: http://127.0.0.1:" + std::to_string(peer.port) + "/web/activity?"),
              std::string::npos);
    // Only the case "500" contains a 5, so that digit decides which status the error line must
    // name.
    std::string status = std::string("error: job notification: response status ") +
                         (strchr(c.statuses, '5') ? "500" : "401");
    EXPECT_EQ(log.find(status) != std::string::npos, c.errorLogged) << c.statuses << "\n" << log;
  }
  // Switched off: nothing is sent.
  HttpPeer peer;
  ASSERT_TRUE(peer.Start("200", zt::Root() + "/peer-off.log"));
  Exec("DELETE FROM config");
  // With the table empty, notifyEnable is missing, and that counts as switched off.
  NotifyJob(ctx(), 0, "x");
  ASSERT_EQ(NotifyJobWaitIdle(30000), 1);
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(NotifyJobTest, RequestArrivesWholeWhileTheDatabaseIsLocked) {
  HttpPeer peer;
  ASSERT_TRUE(peer.Start("200", zt::Root() + "/peer-locked.log"));
  // Has to come before the writer takes its lock, since these inserts go to the same database.
  Configure(peer.port);
  // Another writer holds the database for 6 s, longer than a starter ever
  // waited for its thread to take the arguments.
  zt::Child writer = zt::Spawn({"/usr/bin/python3", "-c",
                                "import sqlite3, sys, time\n"
                                "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                "c.execute('BEGIN EXCLUSIVE')\n"
                                "print('locked', flush=True)\n"
                                "time.sleep(6)\n"
                                "c.execute('COMMIT')\n",
                                DbPath()});
  std::string line;
  char ch;
  pollfd p{writer.outFd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1 && read(writer.outFd, &ch, 1) == 1 && ch != '\n') line += ch;
  // The line is printed after BEGIN EXCLUSIVE, so from here on the lock is surely held when the
  // job starts.
  ASSERT_EQ(line, "locked");
  NotifyJob(ctx(), 0, "O'Brien&x");
  // The limit of 30 seconds leaves room for the 6 seconds of the lock and the request after it.
  ASSERT_EQ(NotifyJobWaitIdle(30000), 1);
  EXPECT_EQ(peer.Requests(), std::vector<std::string>{kTarget});
  EXPECT_EQ(writer.Wait(30000).exitCode, 0);
}

// A module unloaded while its request runs (its dialog ended): the library
// stays mapped until the request has ended, then goes.
bool Mapped(const std::string& path) { return zt::ReadFile("/proc/self/maps").find(path) != std::string::npos; }

TEST_F(NotifyJobTest, LibraryStaysMappedWhileItsRequestRuns) {
  // This peer holds its answer back until the file named in its argument exists. The test thus
  // decides how long the request runs and does not depend on timing.
  zt::Child peer = zt::Spawn({"/usr/bin/python3", "-c",
                              "import os, socket, sys, time\n"
                              "s = socket.socket()\n"
                              "s.bind(('127.0.0.1', 0))\n"
                              "s.listen(4)\n"
                              "print(s.getsockname()[1], flush=True)\n"
                              "c, _ = s.accept()\n"
                              "request = b''\n"
                              "while b'\\r\\n\\r\\n' not in request: request += c.recv(4096)\n"
                              "while not os.path.exists(sys.argv[1]): time.sleep(0.05)\n"
                              "c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
                              "c.close()\n",
                              zt::Root() + "/answer-now"});
  std::string port;
  char ch;
  pollfd p{peer.outFd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1 && read(peer.outFd, &ch, 1) == 1 && ch != '\n') port += ch;
  ASSERT_GT(atoi(port.c_str()), 0);
  Configure(atoi(port.c_str()));
  const std::string path = zt::BinDir() + "/../testplugins/notifyjob_module.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto start = reinterpret_cast<void (*)(DialogContext*)>(dlsym(library, "StartJob"));
  ASSERT_NE(start, nullptr);
  start(ctx());
  // Drops the only reference the test holds. The library can still be mapped afterwards only
  // because the running request holds one of its own.
  dlclose(library);
  EXPECT_TRUE(Mapped("notifyjob_module.so")) << "unloaded while its request runs";
  // The peer answers; the request ends and its thread lets the library go.
  zt::WriteFile(zt::Root() + "/answer-now", "");
  bool gone = false;
  // The thread lets go at some moment after the answer, so the mapping is polled: 600 rounds of 50
  // ms, at most about 30 seconds.
  for (int i = 0; i < 600 && !gone; i++) {
    gone = !Mapped("notifyjob_module.so");
    if (!gone) usleep(50 * 1000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
