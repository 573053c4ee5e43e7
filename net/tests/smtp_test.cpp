// Tests of the SMTP client and spooler against a scripted relay on
// aiosmtpd (STARTTLS required, AUTH only over TLS, a CA of the test's own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "common/scramble.h"
#include "common/time.h"
#include "net/mail.h"
#include "net/smtpc.h"
#include "net/tests/nettest.h"
#include "net/tests/smtprelay.h"
#include "testsupport/testsupport.h"

namespace {

using smtprelay::Dir;
using smtprelay::Relay;
using smtprelay::Spool;

// Every AUTH the relay saw came over TLS.
void ExpectNoAuthInClear(const std::string& commands) {
  size_t pos = 0;
  while ((pos = commands.find("AUTH", pos)) != std::string::npos) {
    EXPECT_TRUE(pos >= 2 && commands[pos - 2] == '1') << commands;
    ++pos;
  }
}

void Profile(int relayPort) {
  smtprelay::OpenProfile();
  ProfileSetYesNo("smtp", "online", 1);
  ProfileSetPath("smtp", "outpath", Spool().c_str());
  ProfileSetString("smtp", "from", "box@example.org");
  ProfileSetString("smtp", "mailer", ("localhost:" + std::to_string(relayPort)).c_str());
  ProfileSetPath("smtp", "rootfile", (Dir() + "/ca.pem").c_str());
  ProfileSetString("smtp", "user", "box");
  ProfileSetPassword("smtp", "pass", "geheim");
  ProfileSetInt("smtp", "no_ssl", 0);
  MailSetOutPath(Spool().c_str());
}

std::string QueueMail(const char* to = "anna@mail.invalid") {
  MailMessage* m = MailCreate(nullptr, to, "Neue Nachricht");
  MailAddPart(m, 0, "text/plain", ".dot line\nsecond line\n", 0);
  char name[ZUVA_MAX_PATH];
  EXPECT_EQ(MailQueue(m, name, sizeof name), 1);
  MailFree(m);
  return name;
}

// The spool's bytes as the receiver must see them: dots unstuffed.
std::string Unstuffed(const std::string& spool) {
  std::string out;
  size_t p = 0;
  while (p < spool.size()) {
    size_t e = spool.find("\r\n", p);
    std::string line = spool.substr(p, e == std::string::npos ? std::string::npos : e + 2 - p);
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    out += line;
    if (e == std::string::npos) break;
    p = e + 2;
  }
  return out;
}

std::string WithExt(const std::string& path, const char* ext) {
  return path.substr(0, path.rfind('.')) + ext;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Starts a round of the spooler now and waits for its end (the spooler
// then sets its next run 900 s ahead).
bool RunRound() {
  MailSetNextRun(0);
  for (int i = 0; i < 600; ++i) {
    if (MailGetNextRun() > TimeNow() + 60) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A clock that stands still where the test puts it.
std::atomic<int32_t> g_now{0};
int32_t TestClock() { return g_now.load(); }

}  // namespace

TEST(SmtpReply, MultiLineRepliesWholeAndTrickled) {
  // Each case through the stand-alone reader and through a session's
  // buffered one; "wants" are the results of successive reads.
  struct {
    std::string input;
    std::vector<int> wants;
  } cases[] = {
      {"250-first\r\n250-second\r\n250 last\r\n", {250}},
      {"220 ready\r\n", {220}},
      {"250 a\r\n354 b\r\n", {250, 354}},  // two replies in one write
      {"abc\r\n", {0}},
      {"250-only continuation\r\n", {-1}},  // peer closes inside the reply
      {std::string(508, 'x') + "\r\n", {0}},
      {std::string(509, 'x') + "\r\n", {-3}},
      {std::string(600, 'x') + "\r\n", {-3}},
  };
  for (bool buffered : {false, true}) {
    for (bool trickle : {false, true}) {
      for (auto& c : cases) {
        SCOPED_TRACE(std::string(buffered ? "buffered " : "") + (trickle ? "trickled " : "") +
                     c.input.substr(0, 40));
        nettest::Pair pair(1);
        SmtpReplyReader reader(pair.client);
        std::string log = zt::Root() + "/reply.log";
        FILE* f = fopen(log.c_str(), "w");
        {
          nettest::Feeder feed(pair.server, c.input, trickle, true);
          for (int want : c.wants) {
            EXPECT_EQ(buffered ? reader.Reply(nullptr, 5000, f)
                               : SmtpReadReply(pair.client, nullptr, 5000, f),
                      want);
          }
        }
        fclose(f);
        if (c.wants[0] == 250 && c.wants.size() == 1) {
          EXPECT_EQ(zt::ReadFile(log), "250-first\n250-second\n250 last\n");
        }
      }
    }
  }
}

TEST(SmtpAddress, DomainsAndFailedRing) {
  struct {
    const char* address;
    int ok;
    const char* domain;
  } cases[] = {{"<anna@example.org>", 1, "example.org"},
               {"anna@example.org", 1, "example.org"},
               {"example.org", 1, "example.org"},
               {nullptr, 0, ""}};
  for (auto& c : cases) {
    char buf[64] = "x";
    EXPECT_EQ(MailAddressDomain(buf, sizeof buf, c.address), c.ok);
    if (c.ok) {
      EXPECT_STREQ(buf, c.domain);
    }
  }
  char small[4];
  EXPECT_EQ(MailAddressDomain(small, sizeof small, "a@example.org"), 0);
  EXPECT_STREQ(SmtpResultText(7), "Mail-Empf\xE4nger nicht erlaubt");
  EXPECT_STREQ(SmtpResultText(9), "unknown");

  SmtpAddFailedDomain("Down.example");
  EXPECT_EQ(SmtpIsFailedDomain("down.example"), 1);
  EXPECT_EQ(SmtpIsFailedDomain("up.example"), 0);
  for (int i = 0; i < 32; ++i) SmtpAddFailedDomain(("other" + std::to_string(i)).c_str());
  EXPECT_EQ(SmtpIsFailedDomain("down.example"), 0);  // pushed out of the ring

  // The back-off expires, and doubles with each further failure.
  // Times are whole seconds, so the waits keep a second of room.
  SmtpSetBackoff(2, 8);
  SmtpAddFailedDomain("flaky.example");
  EXPECT_EQ(SmtpIsFailedDomain("flaky.example"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(SmtpIsFailedDomain("flaky.example"), 0);
  SmtpAddFailedDomain("flaky.example");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(SmtpIsFailedDomain("flaky.example"), 1);  // now four seconds
  SmtpSetBackoff(1800, 4 * 3600);
}

TEST(SmtpSpooler, DeliversQueuedMailThroughTheRelay) {
  Relay relay("ok");
  Profile(relay.port);
  ASSERT_EQ(SmtpInterfaceStart(), 1);
  EXPECT_TRUE(nettest::WaitForLog("SMTP interface started (with SSL)", 2000));
  std::string spool = QueueMail();
  std::string bytes = zt::ReadFile(spool);
  auto start = std::chrono::steady_clock::now();
  while (zt::FileExists(spool) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(zt::FileExists(spool));
  EXPECT_FALSE(zt::FileExists(WithExt(spool, ".log")));
  EXPECT_TRUE(nettest::WaitForLog(
      "SMTP: mail to '<anna@mail.invalid>' sent successfully (secure connection)", 2000));
  EXPECT_EQ(relay.Envelope(1), "box@example.org\nanna@mail.invalid\n");
  EXPECT_EQ(relay.Mail(1), Unstuffed(bytes));
  EXPECT_NE(relay.Commands().find("1 AUTH PLAIN"), std::string::npos) << relay.Commands();
  ExpectNoAuthInClear(relay.Commands());

  // A file past a day is set aside as ".error" without a delivery attempt.
  ProfileSetYesNo("smtp", "nodelete", 1);
  std::string old = QueueMail();
  timeval tv[2] = {{time(nullptr) - 25 * 3600, 0}, {time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(utimes(old.c_str(), tv), 0);
  // A folder named like a mail (the fax spool of a shared folder) is no
  // mail: neither sent nor set aside.
  const std::string folder = old.substr(0, old.rfind('/') + 1) + "fax.out";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(utimes(folder.c_str(), tv), 0);
  MailSetNextRun(0);
  for (int i = 0; i < 300 && zt::FileExists(old); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(zt::FileExists(WithExt(old, ".error")));
  EXPECT_TRUE(nettest::WaitForLog("too old", 10000));
  struct stat st {};
  EXPECT_TRUE(stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_FALSE(zt::FileExists(WithExt(folder, ".error")));
  EXPECT_EQ(relay.Mail(2), "");
  EXPECT_EQ(SmtpInterfaceStop(), 1);
  EXPECT_TRUE(nettest::WaitForLog("SMTP interface stopped", 2000));
  unlink(WithExt(old, ".error").c_str());
  ProfileSetYesNo("smtp", "nodelete", 0);
}

TEST(SmtpSpooler, StarttlsHiccupLosesNoMail) {
  // The relay's first STARTTLS fails once (a cut handshake, no answer, a
  // closing 421), then TLS works: both mails queued meanwhile go out on
  // the next rounds, over TLS with AUTH, and neither is set aside.
  SmtpSetTimeLimits(3000, 10000);  // the unanswered STARTTLS waits this long
  for (const char* variant : {"starttls-cut-once", "starttls-silent-once", "starttls421-once"}) {
    SCOPED_TRACE(variant);
    Relay relay(variant);
    Profile(relay.port);
    SmtpAddFailedDomain("mail.invalid");  // the relay is the only road
    ASSERT_EQ(SmtpInterfaceStart(), 1);
    std::string first = QueueMail(), second = QueueMail();
    for (int round = 0; round < 3 && (zt::FileExists(first) || zt::FileExists(second)); ++round) {
      ASSERT_TRUE(RunRound());
      EXPECT_FALSE(zt::FileExists(WithExt(first, ".error")));
      EXPECT_FALSE(zt::FileExists(WithExt(second, ".error")));
    }
    EXPECT_FALSE(zt::FileExists(first));
    EXPECT_FALSE(zt::FileExists(second));
    // The protocol log of the failed attempt went with the delivery.
    EXPECT_FALSE(zt::FileExists(WithExt(first, ".log")));
    EXPECT_FALSE(zt::FileExists(WithExt(second, ".log")));
    std::string cmds = relay.Commands();
    EXPECT_EQ(Count(cmds, "STARTTLS"), 3) << cmds;  // the hiccup and two good ones
    EXPECT_EQ(Count(cmds, "1 AUTH PLAIN"), 2) << cmds;
    ExpectNoAuthInClear(cmds);
    EXPECT_NE(relay.Mail(2), "");
    EXPECT_EQ(SmtpInterfaceStop(), 1);
  }
  SmtpSetTimeLimits(30000, 600000);
}

// A mail queued while a round runs goes out in the next round, seconds
// later, not after the round's quarter of an hour.
TEST(SmtpSpooler, MailQueuedDuringARoundLeavesWithinSeconds) {
  SmtpSetTimeLimits(3000, 10000);  // the unanswered STARTTLS holds the round this long
  Relay relay("starttls-silent-once");
  Profile(relay.port);
  SmtpAddFailedDomain("mail.invalid");
  ASSERT_EQ(SmtpInterfaceStart(), 1);
  const std::string first = QueueMail();
  MailSetNextRun(0);
  for (int i = 0; i < 200 && relay.Commands().find("STARTTLS") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(relay.Commands().find("STARTTLS"), std::string::npos) << relay.Commands();
  // the round waits for the relay's answer now
  const std::string second = QueueMail();
  const auto queued = std::chrono::steady_clock::now();
  while ((zt::FileExists(first) || zt::FileExists(second)) &&
         std::chrono::steady_clock::now() - queued < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(zt::FileExists(second));
  EXPECT_FALSE(zt::FileExists(first));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::seconds(10));
  EXPECT_EQ(SmtpInterfaceStop(), 1);
  SmtpSetTimeLimits(30000, 600000);
}

TEST(SmtpSession, RelayVariants) {
  SmtpSetTimeLimits(10000, 1500);
  struct Case {
    const char* variant;
    const char* cert;
    int delivered;
    const char* fileAfter;  // extension the spool file has afterwards, "" none
    const char* logLine;
    const char* command;   // a command line the relay must have seen
    const char* protocol;  // a piece of the protocol log left beside a failed file
  } cases[] = {
      {"ok", "localhost", 1, ".out", "sent successfully (secure connection)", "1 AUTH PLAIN", ""},
      {"starttls454", "localhost", 1, ".out", "sent successfully", "0 STARTTLS", ""},
      // Bytes in clear behind the 220 to STARTTLS are dropped, not taken
      // for the reply to EHLO over TLS.
      {"starttls-extra", "localhost", 1, ".out", "sent successfully (secure connection)",
       "1 AUTH PLAIN", ""},
      {"mail555", "localhost", 1, ".out", "sent successfully (secure",
       "1 MAIL FROM:<<box@example.org>>", ""},
      {"mail550", "localhost", 0, ".error", "Mail-Absender nicht erlaubt", "1 MAIL",
       "AUTH PLAIN\n235"},
      {"rcpt550", "localhost", 0, ".error", "nicht erlaubt)", "1 RCPT", "TX result: 7"},
      {"rcpt450", "localhost", 0, ".out", "nicht erlaubt)", "1 RCPT", "450 4.2.0"},
      {"silent-data", "localhost", 0, ".out", "berschreitung)", "1 DATA",
       " 14 lines\n.\nrecvline() error -4\nTX result: 2"},
      // The wrong name fails the check; the retry goes without TLS, sends
      // no credentials, and the relay (which wants TLS) refuses the sender.
      // We went to clear ourselves, so the refusal does not end the mail.
      {"ok", "other.test", 0, ".out", "retrying without TLS", "0 STARTTLS",
       "AUTH not sent: connection not secure\nMAIL FROM:<box@example.org>\n530"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + "/" + c.cert);
    Relay relay(c.variant, c.cert);
    Profile(relay.port);
    ASSERT_EQ(SmtpCreateTlsContext(), 1);
    // Keep the direct route out of these cases.
    SmtpAddFailedDomain("mail.invalid");
    std::string spool = QueueMail();
    EXPECT_EQ(SmtpDeliverFile(spool.c_str()), c.delivered);
    std::string after = WithExt(spool, c.fileAfter);
    EXPECT_TRUE(zt::FileExists(after)) << after;
    if (std::string(c.fileAfter) != ".out") {
      EXPECT_FALSE(zt::FileExists(spool));
    }
    EXPECT_TRUE(nettest::WaitForLog(c.logLine, 2000)) << zt::ReadFile(nettest::LogPath());
    EXPECT_NE(relay.Commands().find(c.command), std::string::npos) << relay.Commands();
    ExpectNoAuthInClear(relay.Commands());
    EXPECT_EQ(zt::FileExists(WithExt(spool, ".log")), c.delivered == 0);
    std::string protocol = zt::ReadFile(WithExt(spool, ".log"));
    EXPECT_NE(protocol.find(c.protocol), std::string::npos) << protocol;
    EXPECT_EQ(protocol.find("Z2VoZWlt"), std::string::npos);  // no password in the log
    if (c.delivered) {
      EXPECT_EQ(relay.Mail(1), Unstuffed(zt::ReadFile(spool)));
    }
    if (std::string(c.variant) == "starttls454") {
      // The next session to this relay does not try STARTTLS again.
      std::string second = QueueMail();
      EXPECT_EQ(SmtpDeliverFile(second.c_str()), 1);
      std::string cmds = relay.Commands();
      EXPECT_EQ(cmds.find("STARTTLS"), cmds.rfind("STARTTLS")) << cmds;
      unlink(second.c_str());
    }
    unlink(after.c_str());
    unlink(WithExt(spool, ".log").c_str());
    SmtpInterfaceStop();
  }
  SmtpSetTimeLimits(30000, 600000);
}

TEST(SmtpSession, RefusedStarttlsIsMarkedForAnHour) {
  // A relay that offers no TLS yet wants AUTH: the password never goes out
  // in clear, and its refusal of the sender ends the mail. Its refusal of
  // STARTTLS marks it for an hour: no STARTTLS is asked until then.
  Relay relay("auth-notls");
  Profile(relay.port);
  ASSERT_EQ(SmtpCreateTlsContext(), 1);
  SmtpAddFailedDomain("mail.invalid");
  const int32_t start = TimeNow();
  SmtpSetClock(TestClock);
  struct {
    int32_t after;  // seconds since the first refusal
    int starttls;   // STARTTLS commands the relay has seen by then
  } steps[] = {{0, 1}, {3599, 1}, {3600, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after);
    g_now.store(start + step.after);
    std::string spool = QueueMail();
    EXPECT_EQ(SmtpDeliverFile(spool.c_str()), 0);
    EXPECT_TRUE(zt::FileExists(WithExt(spool, ".error")));
    EXPECT_EQ(Count(relay.Commands(), "STARTTLS"), step.starttls) << relay.Commands();
    EXPECT_NE(zt::ReadFile(WithExt(spool, ".log")).find("AUTH not sent"), std::string::npos);
    unlink(WithExt(spool, ".error").c_str());
    unlink(WithExt(spool, ".log").c_str());
  }
  ExpectNoAuthInClear(relay.Commands());
  EXPECT_EQ(relay.Mail(1), "");
  SmtpSetClock(nullptr);
}

TEST(SmtpSession, UnreachableRelayKeepsTheMail) {
  nettest::Pair unused(1);
  uint16_t port = 0;
  int l = NetListenTcp(1, 0);
  NetGetLocalAddress(l, nullptr, &port);
  close(l);  // nobody listens there now
  Profile(port);
  SmtpAddFailedDomain("mail.invalid");
  std::string spool = QueueMail();
  EXPECT_EQ(SmtpDeliverFile(spool.c_str()), 0);
  EXPECT_TRUE(zt::FileExists(spool));
  EXPECT_TRUE(nettest::WaitForLog(
      "SMTP error: mail to '<anna@mail.invalid>' failed (via localhost:" + std::to_string(port) +
          ", can't connect)",
      2000));
  unlink(spool.c_str());
}

TEST(SmtpSession, SpoolLinesGoOutWhole) {
  // Lines around the old piece size of 1023 must not gain a line break:
  // an extra empty line in the headers would end them early.
  std::vector<std::string> lines = {"Subject: " + std::string(1013, 's'),  // 1022
                                    "X-Long: " + std::string(1015, 'l'),   // 1023
                                    std::string(1024, 'c'), "", "..dot", std::string(5000, 'd'),
                                    "last"};
  std::string file;
  for (auto& l : lines) file += l + "\r\n";
  std::string path = zt::Root() + "/long.out";
  zt::WriteFile(path, file);
  for (int trailer = 0; trailer < 2; ++trailer) {
    nettest::Pair pair(1);
    std::vector<std::string> got;
    std::thread reader([&] {
      for (size_t i = 0; i < lines.size(); ++i) {
        char* line = nullptr;
        if (NetRecvLongLine(pair.server, nullptr, &line, 5000) < 0) break;
        got.push_back(line);
        free(line);
      }
    });
    EXPECT_EQ(SmtpSendFileLines(pair.client, nullptr, path.c_str()),
              static_cast<int>(lines.size()));
    reader.join();
    EXPECT_EQ(got, lines);
    // A file without the last line end still ends its last line.
    file.resize(file.size() - 2);
    zt::WriteFile(path, file);
  }
}
