// smtpd_test.cpp - the SMTP server in this process with a scripted callback
// as dialog manager: sessions fed whole and byte by byte over loopback
// pairs, the server's log, large mails, the watch of a job that falls
// silent, the session cap, TLS (STARTTLS and the TLS port) and a peer from
// outside in a network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audioapi.h"
#include "common/log.h"
#include "common/profile.h"
#include "net/mail.h"
#include "net/smtpd/smtpd.h"
#include "net/dmtp/tests/dmtptest.h"
#include "net/smtpd/tests/smtpdtest.h"
#include "net/socket.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

// --- the scripted dialog manager ------------------------------------------------

struct Script {
  // The callback runs on a thread other than the test's, so it holds this lock throughout, and the
  // test takes it to read or reset the fields.
  std::mutex lock;
  // 4 lets the job through. 36 makes the session answer 421, and -1 gives 451 once the ring has
  // been tried five times.
  int ringAnswer = 4;     // answer to event 7
  // On small mails the client sees 210 and 211 as 250, 401 and 403 as 530, and 611 as 554.
  int finalStatus = 210;  // written at event 1; 0: none (the job falls silent)
  // seen
  int rings = 0;
  // The records belong to the server. Each one has to go back through SmtpdJobReleased, or
  // SmtpdJobCount stays above 0 and TearDown fails.
  std::vector<DmtpRequest*> jobs;  // taken with event 16, not yet released
  std::string content, target, user, pass, contentType;
  uint32_t options = 0;
};
// The callback's signature has no room for a context pointer, so the script it plays has to be a
// global.
Script g_script;

// Plays one dialog: the ring gets the scripted answer, the job event keeps the record and copies
// its fields, and the call event writes the final status. It checks with EXPECT because ASSERT
// would need a function that returns void.
int ScriptedCallback(int handle, int event, int value, int length, const void* data) {
  Script& s = g_script;
  std::lock_guard<std::mutex> g(s.lock);
  EXPECT_GE(handle, SMTPD_FIRST_HANDLE);
  EXPECT_LE(handle, SMTPD_LAST_HANDLE);
  switch (event) {
    case AUDIOCB_RING: {
      EXPECT_EQ(value, 5);
      EXPECT_EQ(length, AUDIO_INFO_SIZE);
      EXPECT_STREQ(static_cast<const AudioRingInfo*>(data)->called, "ortel.zbd");
      s.rings++;
      return s.ringAnswer;
    }
    case AUDIOCB_JOB: {
      EXPECT_EQ(length, static_cast<int>(sizeof(DmtpRequest)));
      // The event passes its data as const, but the record is written to later (its status) and
      // handed back by address, so the const has to go.
      auto* r = static_cast<DmtpRequest*>(const_cast<void*>(data));
      s.jobs.push_back(r);
      // Copied by size, not up to a zero byte, so binary documents compare whole. The tests read
      // these copies and do not need the record to live on.
      s.content.assign(static_cast<const char*>(r->content), r->contentSize);
      s.target = r->target;
      s.user = r->user;
      s.pass = r->pass;
      s.contentType = r->contentType;
      s.options = r->options;
      return 0;
    }
    case AUDIOCB_CALL:
      // The status goes to the newest job, which is right as long as jobs come one after another.
      // With finalStatus 0 nothing is written, and that is how a test makes a job fall silent. The
      // release order makes earlier writes visible to a reader that loads the status with acquire.
      if (s.finalStatus && !s.jobs.empty())
        std::atomic_ref<int32_t>(s.jobs.back()->status).store(s.finalStatus, std::memory_order_release);
      return 0;
    default:
      return 0;
  }
}

// The dialogs end: the records they hold are let go.
void ReleaseDialogs() {
  std::vector<DmtpRequest*> jobs;
  {
    std::lock_guard<std::mutex> g(g_script.lock);
    // The list is taken out under the lock and worked through without it. The mutex is not
    // recursive, so calling the server while holding it would hang if that call led back into the
    // callback.
    jobs.swap(g_script.jobs);
  }
  for (DmtpRequest* r : jobs) EXPECT_EQ(SmtpdJobReleased(r), 1);
}

// Leaves jobs alone, because those records still have to be released. The content is emptied so
// that an empty string afterwards means no job has come since.
void SetScript(int ring, int status) {
  std::lock_guard<std::mutex> g(g_script.lock);
  g_script.ringAnswer = ring;
  g_script.finalStatus = status;
  g_script.rings = 0;
  g_script.content.clear();
}

// Reads the file anew at each call, so a test that polls sees lines written in the meantime.
std::string ServerLog() {
  char path[ZUVA_MAX_PATH];
  LogGetPath(path, sizeof path, "smtp_server.log");
  return zt::ReadFile(path);
}

std::string Base64(const std::string& data) {
  // Twice the size plus 8 is more than base64 needs: "anna" has 4 bytes, gets 16 and uses 8. The
  // encoder's return value then cuts the string to its real length.
  std::string out(data.size() * 2 + 8, '\0');
  out.resize(MailBase64Encode(out.data(), data.data(), data.size(), 0));
  return out;
}

// One session over a loopback pair: the client's bytes fed whole or one at
// a time, then its side closed; what the server answered.
std::string Session(const std::string& input, bool trickle) {
  nettest::Pair pair(1);
  // The descriptor is captured by value because pair.server is overwritten right after the thread
  // starts; a reference could read the -1.
  std::thread server([fd = pair.server] { SmtpdServeConnection(fd, false); });
  pair.server = -1;  // the session closes it
  std::string got;
  {
    // The feeder sends while this thread reads. With mails of megabytes, writing everything first
    // and reading afterwards could leave both ends stuck on full socket buffers.
    nettest::Feeder feed(pair.client, input, trickle, true);
    got = dmtptest::ReadAll(pair.client);
  }
  server.join();
  return got;
}

const std::string kGreet = "220 This is ZUVABOX 3.0.27 ESMTP server\r\n";
const std::string kOk = "250 Requested mail action okay, completed.\r\n";
const std::string kBye = "221 Closing transmission channel, goodbye.\r\n";
const std::string kDenied = "530 Access Denied. Authentication required.\r\n";
const std::string kSyntax = "501 Syntax error in parameters or arguments.\r\n";
const std::string kPassword = "geheim-42";
// AUTH PLAIN takes an empty identity, a zero byte, the user, a zero byte and the password. The
// explicit length 6 (1 + 4 + 1) keeps the zero bytes, at the first of which a plain C string would
// end. kPassword must be defined above, since these constants are initialised in the order they
// stand.
const std::string kPlain = Base64(std::string("\0anna\0", 6) + kPassword);

// The reply to "EHLO x" without a STARTTLS line. "250-" marks a line with more to follow and "250
// " the last one, so the SIZE line has to stay at the end.
std::string Ehlo(bool auth) {
  return std::string("250-Hello x, nice to meet you.\r\n") + (auth ? "250-AUTH PLAIN LOGIN\r\n" : "") +
         "250 SIZE 51200000\r\n";
}

// A whole session with one mail. The body must end with CRLF, because the closing dot is appended
// directly: "x\r\n" becomes "x\r\n.\r\n". Leading dots are not doubled here; a caller whose text
// has them must do that first.
std::string Mail(const std::string& to, const std::string& body) {
  return "EHLO x\r\nAUTH PLAIN " + kPlain + "\r\nMAIL FROM:<anna@example.test>\r\nRCPT TO:<" + to +
         ">\r\nDATA\r\n" + body + ".\r\nQUIT\r\n";
}

// Ends with the empty line that closes the header, so whatever a test appends is the document
// itself.
const std::string kPdfMail =
    "From: Anna <anna@example.test>\r\nMessage-ID: <1@x>\r\nContent-Type: application/pdf\r\n\r\n";
// The replies to Mail() up to the start of the data: EHLO, AUTH, MAIL, RCPT, DATA. Each test adds
// the answer to the mail itself and, where the session gets that far, kBye.
const std::string kMailReplies = Ehlo(true) + "235 Authentication successful.\r\n" + kOk + kOk +
                                 "354 Start mail input; end with <CRLF>.<CRLF>\r\n";

// Sets up the server's sessions without listening on a port: tests hand sockets to
// SmtpdServeConnection themselves. SmtpdServer below builds on it and adds the ports.
class Smtpd : public testing::Test {
 protected:
  // SmtpdServer inherits this, so it runs for that suite too; mkdir -p accepts the folder that is
  // already there.
  static void SetUpTestSuite() {
    ProfileSetFileName((zt::Root() + "/zuva.zbp").c_str());
    ASSERT_EQ(zt::Shell("mkdir -p '" + Spool() + "'"), 0);
    MailSetOutPath((Spool() + "/").c_str());
  }
  static std::string Spool() { return zt::Root() + "/spool"; }
  void SetUp() override {
    SmtpdTestTimes t;
    // Waits are counted in beats. A refused ring costs 20 of them, so 20 ms here, which keeps the
    // cases that retry short.
    t.beatMs = 1;
    t.handshakeMs = 2000;
    SmtpdSetTestTimes(&t);
    ASSERT_EQ(SmtpdSetInfoCallback(ScriptedCallback), 1);
    // Profile values outlive a test. Both the session table and StartTls switch this on, so each
    // test starts by switching it off.
    ProfileSetYesNo("smtpd", "secure", 0);
    SetScript(4, 210);
  }
  void TearDown() override {
    SmtpdStop();
    // Sessions may still be ending after the stop; they get up to 5 seconds (500 times 10 ms).
    // Only when none is left can no further job arrive, so the records are released after this
    // wait, and the callback is taken away after that.
    for (int i = 0; i < 500 && SmtpdSessionCount() > 0; i++) usleep(10 * 1000);
    EXPECT_EQ(SmtpdSessionCount(), 0);
    ReleaseDialogs();
    EXPECT_EQ(SmtpdJobCount(), 0);
    SmtpdSetInfoCallback(nullptr);
    SmtpdSetTestTimes(nullptr);
  }
};

// Runs each row of the table twice, whole and byte by byte, and expects the same replies both
// times. A row that leads to a job also checks what the dialog manager was given.
TEST_F(Smtpd, SessionCases) {
  const std::string login = "EHLO x\r\nAUTH LOGIN\r\n" + Base64("anna") + "\r\n" + Base64(kPassword) + "\r\n";
  const std::string loginReplies = Ehlo(true) + "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 Authentication successful.\r\n";
  std::string tooMany = "EHLO x\r\n";
  std::string tooManyReplies = Ehlo(true);
  // Starts at 1 because the EHLO counts as well: with a limit of n, EHLO and n - 1 NOOPs are
  // answered and the next command gets 421. Without a login each NOOP is answered with kDenied.
  for (int i = 1; i < SMTPD_DEFAULT_COMMAND_MAX; i++) {
    tooMany += "NOOP\r\n";
    tooManyReplies += kDenied;
  }
  tooMany += "NOOP\r\n";  // one too many: the session ends
  tooManyReplies += "421 Service not available.\r\n";
  // The row "one mail per connection" cuts off the last 6 characters, "QUIT\r\n", and sends a
  // second MAIL FROM instead. That command gets no reply, since the session is over after the
  // first mail.
  const std::string oneMail = Mail("0301234@fax.test", kPdfMail + "x\r\n");  // ends with QUIT
  // The row "a pdf" shows how dots are undone: "..x" arrives as ".x", while ".y", whose dot was
  // not doubled, stays ".y". In the row after it, a dot between bare CRs or LFs is plain content,
  // as only CRLF, dot, CRLF ends the data.
  struct Case {
    const char* name;
    bool secure;
    int ring;    // the dialog manager's answer to the ring
    int status;  // the job's final status
    std::string input;
    std::string want;      // after the greeting
    std::string content;   // the document the dialog got ("-": no job)
  } const cases[] = {
      {"quit", false, 4, 210, "QUIT\r\n", kBye, "-"},
      {"empty line", false, 4, 210, "\r\nQUIT\r\n", "500 Syntax error, command unrecognized.\r\n" + kBye, "-"},
      {"mail before ehlo", false, 4, 210, "MAIL FROM:<a@b>\r\nQUIT\r\n", kDenied + kBye, "-"},
      {"mail before auth", false, 4, 210, "EHLO x\r\nMAIL FROM:<a@b>\r\nQUIT\r\n", Ehlo(true) + kDenied + kBye, "-"},
      {"helo without text", false, 4, 210, "HELO\r\nHELO  \r\nQUIT\r\n",
       "501 Please state your domain or ip address.\r\n501 Please state your domain or ip address.\r\n" + kBye, "-"},
      {"helo", false, 4, 210, "helo me\r\nQUIT\r\n", "250 Hello me, nice to meet you.\r\n" + kBye, "-"},
      {"auth without mechanism", false, 4, 210, "EHLO x\r\nAUTH\r\nAUTH CRAM-MD5\r\nQUIT\r\n",
       Ehlo(true) + kSyntax + "504 Command parameter not implemented.\r\n" + kBye, "-"},
      {"auth plain in two steps", false, 4, 210, "EHLO x\r\nAUTH PLAIN\r\n" + kPlain + "\r\nMAIL FROM:<a@b>\r\nQUIT\r\n",
       Ehlo(true) + "334\r\n235 Authentication successful.\r\n" + kOk + kBye, "-"},
      {"auth plain not base64", false, 4, 210, "EHLO x\r\nAUTH PLAIN dXNlcg\r\nMAIL FROM:<a@b>\r\nQUIT\r\n",
       Ehlo(true) + kSyntax + kDenied + kBye, "-"},
      {"auth login", false, 4, 210, login + "MAIL FROM:<a@b>\r\nQUIT\r\n", loginReplies + kOk + kBye, "-"},
      {"pending step lets quit through", false, 4, 210, "EHLO x\r\nAUTH LOGIN\r\nQUIT\r\n",
       Ehlo(true) + "334 VXNlcm5hbWU6\r\n" + kBye, "-"},
      {"rcpt before mail", false, 4, 210, login + "RCPT TO:<1@fax.x>\r\nQUIT\r\n",
       loginReplies + "503 Sender address missing.\r\n" + kBye, "-"},
      {"data before rcpt", false, 4, 210, login + "MAIL FROM: <a@b>\r\nDATA\r\nQUIT\r\n",
       loginReplies + kOk + "503 Recipient address missing.\r\n" + kBye, "-"},
      {"rcpt with a further parameter", false, 4, 210,
       login + "MAIL FROM:<a@b> SIZE=10\r\nRCPT TO:<0301234@fax.test> NOTIFY=NEVER\r\nQUIT\r\n",
       loginReplies + kOk + kSyntax + kBye, "-"},
      {"malformed addresses", false, 4, 210, login + "MAIL FROM:<a b@c>\r\nMAIL TO:<a@b>\r\nMAIL FROM:\r\nQUIT\r\n",
       loginReplies + kSyntax + kSyntax + kSyntax + kBye, "-"},
      {"a pdf", false, 4, 210, Mail("0301234@fax.test", kPdfMail + "%PDF-1.4\r\n..x\r\n.y\r\n"),
       kMailReplies + kOk + kBye, "%PDF-1.4\r\n.x\r\n.y\r\n"},
      {"no lone cr or lf ends the data", false, 4, 210,
       Mail("0301234@FAX.test", kPdfMail + "A\n.\nB\r.\rC\n.\r\nD\r\n"), kMailReplies + kOk + kBye,
       "A\n.\nB\r.\rC\n.\r\nD\r\n"},
      {"no fax domain", false, 4, 210, Mail("0301234@mail.test", kPdfMail + "x\r\n"),
       kMailReplies + "421 Service not available.\r\n" + kBye, "-"},
      {"no content type", false, 4, 210, Mail("0301234@fax.test", "Subject: x\r\n\r\nx\r\n"),
       kMailReplies + "554 Transaction failed.\r\n" + kBye, "-"},
      {"no document", false, 4, 210, Mail("0301234@fax.test", "Content-Type: text/plain\r\n\r\nx\r\n"),
       kMailReplies + "554 Transaction failed.\r\n" + kBye, "-"},
      {"dialog handling paused", false, 36, 210, Mail("0301234@fax.test", kPdfMail + "x\r\n"),
       kMailReplies + "421 Service not available.\r\n" + kBye, "-"},
      {"no decision", false, -1, 210, Mail("0301234@fax.test", kPdfMail + "x\r\n"),
       kMailReplies + "451 Requested action aborted: local error in processing.\r\n" + kBye, "-"},
      {"wrong password", false, 4, 401, Mail("0301234@fax.test", kPdfMail + "x\r\n"),
       kMailReplies + "530 .\r\n" + kBye, "x\r\n"},
      {"forbidden number", false, 4, 403, Mail("0301234@fax.test", kPdfMail + "x\r\n"),
       kMailReplies + "530 .\r\n" + kBye, "x\r\n"},
      {"refused", false, 4, 611, Mail("0301234@fax.test", kPdfMail + "x\r\n"),
       kMailReplies + "554 Transaction failed.\r\n" + kBye, "x\r\n"},
      {"already queued", false, 4, 211, Mail("0301234@fax.test", kPdfMail + "x\r\n"), kMailReplies + kOk + kBye,
       "x\r\n"},
      {"silent job", false, 4, 0, Mail("0301234@fax.test", kPdfMail + "x\r\n"),
       kMailReplies + "554 Transaction failed.\r\n" + kBye, "x\r\n"},
      {"one mail per connection", false, 4, 210,
       oneMail.substr(0, oneMail.size() - 6) + "MAIL FROM:<a@b>\r\n", kMailReplies + kOk, "x\r\n"},
      {"line too long", false, 4, 210, std::string(1023, 'x') + "\r\n", "", "-"},
      {"too many commands", false, 4, 210, tooMany, tooManyReplies, "-"},
      {"secure: no auth in clear", true, 4, 210, "EHLO x\r\nAUTH PLAIN " + kPlain + "\r\nQUIT\r\n",
       Ehlo(false) + "538 Encryption required for requested authentication mechanism.\r\n" + kBye, "-"},
  };
  // Byte by byte, a read can end anywhere, even between CR and LF or inside the closing dot
  // sequence, so this pass tests how the server puts lines together.
  for (bool trickle : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (trickle ? " byte by byte" : " whole"));
      ProfileSetYesNo("smtpd", "secure", c.secure);
      SetScript(c.ring, c.status);
      EXPECT_EQ(Session(c.input, trickle), kGreet + c.want);
      std::lock_guard<std::mutex> g(g_script.lock);
      if (c.content == "-") {
        // A ring without a decision is tried five times before the session gives up, so up to 5
        // rings are fine here as long as no document came through.
        EXPECT_TRUE(g_script.content.empty() && g_script.rings <= 5);
      } else {
        EXPECT_EQ(g_script.content, c.content);
        EXPECT_EQ(g_script.target, "0301234");
        EXPECT_EQ(g_script.user, "anna");
        // The job does not carry the password as the client sent it but a converted form, so it is
        // compared with a fixed string and not with kPassword.
        EXPECT_EQ(g_script.pass, "90095a647fb7ce9");
        EXPECT_EQ(g_script.contentType, "application/pdf");
        // All five bits of the mask have to be set; the other bits are left open.
        EXPECT_EQ(g_script.options & 0xE3u, 0xE3u);
      }
    }
    // Stands outside the inner loop, where the guard on the script's lock is gone. ReleaseDialogs
    // takes the same lock and would hang if called under it.
    ReleaseDialogs();
  }

  // The password never reaches the log, neither in clear nor as base64.
  const std::string log = ServerLog();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(Base64(kPassword)), std::string::npos);
  EXPECT_EQ(log.find(kPlain), std::string::npos);
  // The masked line has to be there, which shows that the login was logged at all. Without this
  // check an empty log would pass the three searches above.
  EXPECT_NE(log.find("\t<= AUTH PLAIN ***"), std::string::npos);
  EXPECT_NE(log.find("\tuser:anna"), std::string::npos);
  EXPECT_NE(log.find("\terror: no known action for url 'mail.test'"), std::string::npos);
  EXPECT_NE(log.find("\terror: 408 Timeout"), std::string::npos);
}

// The session gives up on a job without a status, yet the record has to stay valid until the
// dialog lets go of it.
TEST_F(Smtpd, SilentJobLeavesItsRecordToTheDialog) {
  SetScript(4, 0);
  EXPECT_EQ(Session(Mail("0301234@fax.test", kPdfMail + "x\r\n"), false),
            kGreet + kMailReplies + "554 Transaction failed.\r\n" + kBye);
  // The dialog still runs: the session let go, the record lives on.
  EXPECT_EQ(SmtpdJobCount(), 1);
  DmtpRequest* r;
  {
    std::lock_guard<std::mutex> g(g_script.lock);
    ASSERT_EQ(g_script.jobs.size(), 1u);
    r = g_script.jobs[0];
    // The record is taken out of the script because this test releases it itself; otherwise
    // TearDown would release it a second time and fail.
    g_script.jobs.clear();
  }
  std::atomic_ref<int32_t>(r->status).store(200);  // the dialog writes on
  EXPECT_EQ(SmtpdJobReleased(r), 1);
  EXPECT_EQ(SmtpdJobCount(), 0);
  DmtpRequest other{};
  EXPECT_EQ(SmtpdJobReleased(&other), 0);  // not one of this server's
}

// Gives bare names in whatever order the folder lists them, so callers rely on the count or on a
// single entry. A folder that can't be opened counts as empty.
std::vector<std::string> SpoolFiles() {
  std::vector<std::string> names;
  if (DIR* d = opendir((zt::Root() + "/spool").c_str())) {
    while (dirent* e = readdir(d))
      if (strstr(e->d_name, ".out")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST_F(Smtpd, LargeMails) {
  // 2 MB (kept in a file): answered at once; the refusal that follows goes
  // back as a mail when the module took the login.
  SetScript(4, 611);
  std::string body = kPdfMail;
  // Each line starts with its number, so a block that is lost, doubled or swapped on its way
  // through the file shows up in the comparison below.
  for (int i = 0; body.size() < 2000000; ++i) body += std::to_string(i) + std::string(70, 'p') + "\r\n";
  const std::string big = Mail("0301234@fax.test", body);
  // The client gets 250 although the job ends with 611, for which a small mail gets 554: a large
  // one is answered before its outcome is known.
  EXPECT_EQ(Session(big, false), kGreet + kMailReplies + kOk + kBye);
  std::vector<std::string> spool = SpoolFiles();
  // No wait is needed. Session joins the server's thread, and the session returns only after the
  // job is done and the notice written.
  ASSERT_EQ(spool.size(), 1u);
  const std::string notice = zt::ReadFile(Spool() + "/" + spool[0]);
  EXPECT_NE(notice.find("anna@example.test"), std::string::npos) << notice;
  EXPECT_NE(notice.find("0301234"), std::string::npos);
  EXPECT_NE(notice.find("611"), std::string::npos);
  {
    std::lock_guard<std::mutex> g(g_script.lock);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MB.
    EXPECT_TRUE(g_script.content == body.substr(kPdfMail.size()));
  }
  // Taken, or refused for the login (the sender is nobody the box knows):
  // no notice.
  for (int status : {210, 401, 403}) {
    SCOPED_TRACE(status);
    SetScript(4, status);
    EXPECT_EQ(Session(big, false), kGreet + kMailReplies + kOk + kBye);
    // The notice from the first mail is still in the folder, so a count of 1 means that none was
    // added.
    EXPECT_EQ(SpoolFiles().size(), 1u);
  }

  // 60 MB: over the advertised size, refused without a job.
  SetScript(4, 210);
  // 60,000,000 bytes against the 51,200,000 the EHLO reply announces. The refusal comes after the
  // data, so the client can send everything and still reads an orderly reply.
  std::string huge = kPdfMail;
  const std::string line = std::string(998, 'h') + "\r\n";
  while (huge.size() < 60000000) huge += line;
  EXPECT_EQ(Session(Mail("0301234@fax.test", huge), false),
            kGreet + kMailReplies + "452 Requested action not taken: insufficient system storage.\r\n" + kBye);
  std::lock_guard<std::mutex> g(g_script.lock);
  // SetScript has put the counter back to 0, so this shows that the dialog manager was not even
  // asked.
  EXPECT_EQ(g_script.rings, 0);
  EXPECT_NE(ServerLog().find("exceeds max size (51200000)"), std::string::npos);
}

// Large mails wait for each other only while they are parsed: with the ring
// refused (each job then waits through its five tries), three at once end
// in about the time of one, not three.
TEST_F(Smtpd, LargeMailsDoNotWaitForEachOthersJobs) {
  SmtpdTestTimes t;
  // At 150 ms a beat, each refused ring takes 3 seconds. The waiting then far outweighs the
  // parsing, and the time measured shows whether the jobs wait side by side.
  t.beatMs = 150;  // a refused ring: 20 beats
  SmtpdSetTestTimes(&t);
  SetScript(-1, 210);
  std::string body = kPdfMail;
  for (int i = 0; body.size() < 1500000; ++i) body += std::to_string(i) + std::string(70, 'p') + "\r\n";
  const std::string big = Mail("0301234@fax.test", body);
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // The reply comes early, but Session returns only when the server's thread ends, so the time
  // taken includes all the tries of the job.
  EXPECT_EQ(Session(big, false), kGreet + kMailReplies + kOk + kBye);
  const auto one = Clock::now() - start;
  std::vector<std::thread> senders;
  // Sized before the threads start: each one writes its own element, so no lock is needed and
  // nothing moves in memory.
  std::vector<Clock::duration> took(3);
  start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      EXPECT_EQ(Session(big, false), kGreet + kMailReplies + kOk + kBye);
      took[i] = Clock::now() - start;
    });
  }
  for (std::thread& s : senders) s.join();
  const auto last = *std::max_element(took.begin(), took.end());
  // Jobs queued one behind the other would take about 3 times as long as one. The bound of 2
  // leaves room for the parsing, which does happen in turn.
  EXPECT_LT(last, 2 * one) << "one job " << std::chrono::duration_cast<std::chrono::milliseconds>(one).count()
                           << " ms, the last of three "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(last).count() << " ms";
  std::lock_guard<std::mutex> g(g_script.lock);
  // Four mails, the single one and the three together, with five tries each: 20 rings.
  EXPECT_EQ(g_script.rings, 4 * 5);
}

// The transfer's dot stuffing of a mail's text.
std::string DotStuffed(const std::string& mail) {
  std::string out;
  // True at the start, so a dot as the very first character is doubled too. For example ".a\n..b"
  // becomes "..a\n...b".
  bool lineStart = true;
  for (char c : mail) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

// Mails written by Python's email package, sent through a session: the
// module gets exactly the attached bytes.
TEST_F(Smtpd, MailsOfPythonsEmailPackage) {
  const std::string dir = zt::Root() + "/smtpd_mails";
  std::string out;
  // The script leaves three files for each name: the mail (.eml), the attached bytes (.doc) and
  // the type (.type). Its error output is captured as well, so a failing run explains itself in
  // the test's message.
  ASSERT_EQ(zt::Shell("mkdir -p '" + dir + "' && /usr/bin/python3 " + zt::SourceDir() +
                          "/net/smtpd/tests/mime_mails.py '" + dir + "' 2>&1",
                      &out),
            0)
      << out;
  for (const char* name : {"nested", "octet", "quoted", "noclose"}) {
    SCOPED_TRACE(name);
    const std::string base = dir + "/" + name;
    const std::string mail = zt::ReadFile(base + ".eml");
    // Without this check a file that was not written would go through as an empty mail, and the
    // failure would point at the server.
    ASSERT_FALSE(mail.empty());
    EXPECT_EQ(Session(Mail("0301234@fax.test", DotStuffed(mail)), false), kGreet + kMailReplies + kOk + kBye);
    std::lock_guard<std::mutex> g(g_script.lock);
    EXPECT_TRUE(g_script.content == zt::ReadFile(base + ".doc"));
    // Only image/tiff is passed on as it is; for whatever else the .type file names, the module is
    // expected to get application/pdf.
    EXPECT_EQ(g_script.contentType, zt::ReadFile(base + ".type") == "image/tiff" ? "image/tiff" : "application/pdf");
  }
}

// Hostile mails get a reply, never a crash: nesting far beyond the limit, a
// header line longer than the session's buffer.
TEST_F(Smtpd, HostileMailsGetAReply) {
  // 10,000 multiparts, each inside the one before and with a boundary of its own, come to about
  // 690 KB. The PDF sits in the innermost part, so the expected 554 shows that it is not reached.
  std::string nested;  // below the size answered at once
  for (int i = 0; i < 10000; ++i) {
    const std::string b = "b" + std::to_string(i);
    nested += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
  }
  nested += "Content-Type: application/pdf\r\n\r\nx\r\n";
  // The boundaries are closed from the inside out, so the mail is well formed and its depth is the
  // only thing unusual about it.
  for (int i = 9999; i >= 0; --i) nested += "--b" + std::to_string(i) + "--\r\n";
  EXPECT_EQ(Session(Mail("0301234@fax.test", nested), false),
            kGreet + kMailReplies + "554 Transaction failed.\r\n" + kBye);

  // A single header line of more than 200,000 bytes. Here the mail has to go through, and the
  // document behind the header must arrive undamaged.
  const std::string from = "From: " + std::string(100000, 'n') + " <" + std::string(100000, '7') + "@x.test>\r\n";
  EXPECT_EQ(Session(Mail("0301234@fax.test", from + kPdfMail + "..x\r\n"), false),
            kGreet + kMailReplies + kOk + kBye);
  std::lock_guard<std::mutex> g(g_script.lock);
  EXPECT_EQ(g_script.content, ".x\r\n");
}

// The read limit counts for a whole line: a client trickling bytes without
// ever ending the line is dropped at the limit.
TEST_F(Smtpd, TricklingClientIsDroppedAtTheLineLimit) {
  SmtpdTestTimes t;
  // Clearly longer than the 100 ms between two bytes below. A limit that started anew with each
  // byte would therefore never run out, while one for the whole line does after about three bytes.
  t.readMs = 300;
  SmtpdSetTestTimes(&t);
  nettest::Pair pair(1);
  std::thread server([fd = pair.server] { SmtpdServeConnection(fd, false); });
  pair.server = -1;
  bool dropped = false;
  std::string got;
  for (int i = 0; i < 100 && !dropped; i++) {
    // The server may already have closed its end; without MSG_NOSIGNAL the send would then raise
    // SIGPIPE and end the test program.
    send(pair.client, "x", 1, MSG_NOSIGNAL);
    pollfd p{pair.client, POLLIN, 0};
    // The poll also sets the pace, 100 ms for each byte once the greeting has been read. 100
    // rounds limit the test to about 10 seconds if the server never drops the client.
    while (!dropped && poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = recv(pair.client, buf, sizeof buf, 0);
      // 0 is an orderly close and -1 a reset, which TCP sends when the server closes with bytes
      // still unread. Both count as dropped.
      if (n <= 0)
        dropped = true;
      else
        got.append(buf, static_cast<size_t>(n));
    }
  }
  // If the server did not drop the client, this ends its input, so the join below returns and the
  // test fails instead of hanging.
  shutdown(pair.client, SHUT_WR);
  server.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(got, kGreet);
  EXPECT_NE(ServerLog().find("\t<= receive error -4"), std::string::npos);
}

// Handles go up by one and start again at SMTPD_FIRST_HANDLE after SMTPD_LAST_HANDLE. After 65,536
// steps the first handle is back, so the size of the range divides 65,536.
TEST_F(Smtpd, HandlesAndRegistration) {
  int first = SmtpdNewHandle();
  int last = first;
  for (int i = 0; i < 0x10000; i++) {
    int h = SmtpdNewHandle();
    ASSERT_EQ(h, last == SMTPD_LAST_HANDLE ? SMTPD_FIRST_HANDLE : last + 1);
    last = h;
  }
  EXPECT_EQ(last, first);
  // A block from the heap is an address that is valid but holds no code, which the registration
  // has to notice without calling it.
  auto heap = std::make_unique<char[]>(64);
  EXPECT_EQ(SmtpdSetInfoCallback(reinterpret_cast<SmtpdCallbackFn>(heap.get())), 0);
  EXPECT_NE(ServerLog().find("SMTP server error: set info callback to invalid code pointer"), std::string::npos);
}

// --- the running server --------------------------------------------------------

class SmtpdServer : public Smtpd {
 protected:
  int port = 0, sslport = 0;
  // Starts the server on two free ports and leaves their numbers in port and sslport. It returns
  // void because it uses ASSERT, so a failure here does not by itself stop the calling test.
  void Start(bool tls) {
    const std::string dir = zt::Root() + "/smtpdtls";
    if (tls) {
      std::string out;
      ASSERT_EQ(zt::Shell("mkdir -p '" + dir + "' && cd '" + dir +
                              "' && test -f cert.pem || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                              " -nodes -keyout key.pem -subj /CN=localhost -days 2 -out cert.pem 2>&1",
                          &out),
                0)
          << out;
    }
    ProfileSetPath("http", "certfile", tls ? (dir + "/cert.pem").c_str() : "");
    ProfileSetPath("http", "keyfile", tls ? (dir + "/key.pem").c_str() : "");
    // Both ports are chosen anew for each start and written to the profile before SmtpdStart,
    // which takes its settings from there.
    port = zt::FreeLoopbackPort();
    sslport = zt::FreeLoopbackPort();
    ProfileSetYesNo("smtpd", "online", 1);
    ProfileSetInt("smtpd", "port", port);
    ProfileSetInt("smtpd", "sslport", sslport);
    ASSERT_EQ(SmtpdStart(), 1);
  }
};

// The caps count the sessions of both ports together: a session held on
// one port takes the place a session on the other would need. Over the cap
// the plain port answers 421, the TLS port closes unanswered.
TEST_F(SmtpdServer, SessionCapOverBothPorts) {
  struct Row {
    const char* name;
    int total, perPeer;
    bool heldTls, refusedTls;
  } const rows[] = {
      {"in total, one port", 1, 16, false, false},
      {"in total, TLS held", 1, 16, true, false},
      {"in total, plain held", 1, 16, false, true},
      {"per address, TLS held", 32, 1, true, false},
  };
  // Each row starts a server of its own, holds one session and tries a second, then frees the
  // place and checks that a new client gets in.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SmtpdTestTimes t;
    t.beatMs = 1;
    t.sessionMax = row.total;
    SmtpdSetTestTimes(&t);
    ProfileSetInt("smtpd", "sessionMaxPerPeer", row.perPeer);
    Start(true);
    {
      dmtptest::Client held(1, row.heldTls ? sslport : port);
      if (!row.heldTls) {
        EXPECT_EQ(held.Line(), kGreet);
      }
      // A TLS client that has not begun its handshake gets no greeting to wait for, so the session
      // count tells when the place is taken.
      for (int i = 0; i < 500 && SmtpdSessionCount() == 0; i++) usleep(10 * 1000);
      dmtptest::Client refused(1, row.refusedTls ? sslport : port);
      EXPECT_EQ(refused.All(), row.refusedTls ? "" : "421 Service not available.\r\n");
    }
    // Both clients were closed at the end of the block. The next one may connect only when the
    // server has counted the held session out, or it would be refused as well.
    for (int i = 0; i < 500 && SmtpdSessionCount() > 0; i++) usleep(10 * 1000);
    dmtptest::Client next(1, port);
    EXPECT_EQ(next.Line(), kGreet);
    SmtpdStop();
  }
  // The value would stay in the profile for later tests, where several sessions come from the same
  // loopback address.
  ProfileSetInt("smtpd", "sessionMaxPerPeer", 0);
}

TEST_F(SmtpdServer, StartTls) {
  ProfileSetYesNo("smtpd", "secure", 1);
  Start(true);
  EXPECT_NE(ServerLog().find("SMTP server listening on ports " + std::to_string(port) + ", " +
                             std::to_string(sslport)),
            std::string::npos);

  // A command sent behind STARTTLS in the same packet is never answered in
  // clear: the session waits for the handshake alone.
  {
    dmtptest::Client client(1, port);
    EXPECT_EQ(client.Line(), kGreet);
    // Both commands go out in one send, so the EHLO can already be in the server's buffer when it
    // handles STARTTLS.
    client.Send("STARTTLS\r\nEHLO x\r\n");
    // The server now meets the end of the input where it expects a handshake, so the session ends
    // and All() returns.
    shutdown(client.fd, SHUT_WR);
    EXPECT_EQ(client.All(), "220 Domain service ready.\r\n");
  }

  // Before STARTTLS the EHLO lists STARTTLS but not AUTH (secure), after
  // it AUTH but not STARTTLS.
  std::string out;
  // openssl reads the greeting and does the clear EHLO and STARTTLS itself, so only the replies
  // inside TLS are printed. -quiet also keeps the connection open after the end of its input, so
  // the answer to QUIT still arrives.
  zt::Shell("printf 'EHLO again\\nQUIT\\n' | openssl s_client -quiet -crlf -starttls smtp -connect 127.0.0.1:" +
                std::to_string(port) + " 2>/dev/null",
            &out);
  EXPECT_EQ(out, "250-Hello again, nice to meet you.\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 51200000\r\n" + kBye);
  // The clear EHLO is openssl's own and its reply is not printed, so the log is the place to see
  // that STARTTLS was offered.
  EXPECT_NE(ServerLog().find("\t=> 250-STARTTLS"), std::string::npos);

  // The TLS port: encrypted from the first byte, so AUTH is offered.
  zt::Shell("printf 'EHLO tls\\nQUIT\\n' | openssl s_client -quiet -crlf -connect 127.0.0.1:" +
                std::to_string(sslport) + " 2>/dev/null",
            &out);
  // Here the greeting is part of the output, because on this port it is sent inside TLS.
  EXPECT_EQ(out, kGreet + "250-Hello tls, nice to meet you.\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 51200000\r\n" + kBye);
}

// --- a peer from outside ----------------------------------------------------------

ZT_CHILD(smtpdforeign) {
  CHILD_CHECK(smtpdtest::AddForeignAddress());
  ProfileSetFileName((zt::Root() + "/foreign.zbp").c_str());
  ProfileSetYesNo("smtpd", "online", 1);
  ProfileSetInt("smtpd", "port", 2525);
  CHILD_CHECK(SmtpdStart() == 1);
  const bool denied = smtpdtest::ForeignPeerDenied(2525, ServerLog);
  SmtpdStop();
  // Checked only after the server has been stopped, so the stop also happens when the check fails.
  CHILD_CHECK(denied);
  return 0;
}

// Runs this test program again under unshare, where the argument selects the child above. An empty
// command means that no namespace can be made here, and the test is skipped.
TEST(SmtpdForeignPeer, Denied) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=smtpdforeign");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
