// Tests of the POP3 client: a scripted server for the protocol's corners,
// and a private dovecot (POP3 and POP3S on loopback) for the real thing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/profile.h"
#include "common/strings.h"
#include "net/pop3.h"
#include "net/socket.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

// Checks the POP3 client at three levels: single reply lines over a socket pair, the identity and
// known-list helpers alone, and whole fetches against a server. Fetch tests start the client with
// StartClient, call Pop3Fetch, copy the returned ids with Ids, free the list and read the stored
// mails through MailFile. The known list and the inbox folder persist from one fetch to the next,
// so the order of fetches matters: later expectations count what earlier ones for the same account
// already took. ScriptServer plays one scripted session in a thread, while the Dovecot fixture
// runs a real daemon that needs root.
std::string InPath() { return zt::Root() + "/in/"; }

// Stops the client before changing the profile, so a second call works as a restart with another
// root file. An ASSERT here leaves only this helper; the calling test goes on.
void StartClient(const std::string& rootfile) {
  // The static initializer runs once per process, so the profile file and inbox folder stay the
  // same across restarts and earlier mails remain known.
  static bool once = [] {
    ProfileSetFileName((zt::Root() + "/zuva.zbp").c_str());
    mkdir(InPath().c_str(), 0770);
    return true;
  }();
  (void)once;
  Pop3InterfaceStop();
  ProfileSetYesNo("pop3", "online", 1);
  ProfileSetPath("pop3", "inpath", InPath().c_str());
  ProfileSetPath("smtp", "rootfile", rootfile.c_str());
  ASSERT_EQ(Pop3InterfaceStart(), 1);
}

// Copies the strings out, so the result stays valid after the caller has freed the list.
std::vector<std::string> Ids(const StrList& l) {
  std::vector<std::string> out;
  for (int i = 0; i < StrListCount(&l); ++i) out.push_back(StrListGet(&l, i));
  return out;
}

std::string MailFile(const std::string& id) {
  char path[ZUVA_MAX_PATH];
  EXPECT_EQ(Pop3MailFileName(path, sizeof path, id.c_str()), 1);
  return zt::ReadFile(path);
}

// Expects bare LF input: a CR already present would be doubled, "\r\n" becoming "\r\r\n".
std::string CrLf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A POP3 server of the test's own that serves a fixed mailbox; with
// uidl=false it answers UIDL with -ERR; breakAt closes the connection
// in the middle of RETR of that message number.
struct Script {
  // Each entry needs an empty line after its headers, because TOP cuts there, and a final CR LF,
  // because RETR puts the closing dot right behind it.
  std::vector<std::string> messages;  // transfer form, dot-stuffed, CR LF
  bool uidl = true;
  int breakAt = 0;
};

struct ScriptServer {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  // Port 0 lets the system choose a free port, which is then read back for the test. The listener
  // exists before the thread starts, so a client may connect as soon as the constructor returns.
  explicit ScriptServer(Script s) {
    listener = NetListenTcp(1, 0);
    NetGetLocalAddress(listener, nullptr, &port);
    // The script is captured by value because the parameter is gone once the constructor returns,
    // while the thread still reads it.
    thread = std::thread([this, s] {
      // Without a connection the wait runs out and the thread ends, so the join in the destructor
      // does not block for good.
      if (NetWaitReadable(listener, 10) != 1) return;
      int fd = NetAccept(listener, nullptr, nullptr);
      if (fd < 0) return;
      NetSendLine(fd, nullptr, "+OK ready");
      char line[512];
      while (NetRecvLine(fd, nullptr, line, sizeof line, 10000) >= 0) {
        std::string cmd = line;
        // Message number of the command, counted from 1: "TOP 2 0" gives 2. Without a blank, find
        // returns npos, npos + 1 wraps to 0, and atoi reads the command word itself, giving 0 for
        // "STAT".
        int n = atoi(cmd.c_str() + cmd.find(' ') + 1);
        if (cmd.rfind("STAT", 0) == 0) {
          NetSendLine(fd, nullptr, ("+OK " + std::to_string(s.messages.size()) + " 0").c_str());
        } else if (cmd.rfind("UIDL", 0) == 0) {
          NetSendLine(fd, nullptr,
                      s.uidl ? ("+OK " + std::to_string(n) + " uid" + std::to_string(n)).c_str()
                             : "-ERR not supported");
        } else if (cmd.rfind("TOP", 0) == 0) {
          const std::string& m = s.messages[n - 1];
          // Keeps the headers with the CR LF of their last line but not the empty line, which is
          // sent separately below. For the first scripted message the blank line is found at 12,
          // so 14 bytes remain: "Subject: one" and its CR LF.
          std::string head = m.substr(0, m.find("\r\n\r\n") + 2);
          NetSendLine(fd, nullptr, "+OK");
          NetSendAll(fd, nullptr, head.data(), static_cast<int>(head.size()));
          NetSendLine(fd, nullptr, "");
          NetSendLine(fd, nullptr, ".");
        } else if (cmd.rfind("RETR", 0) == 0) {
          const std::string& m = s.messages[n - 1];
          NetSendLine(fd, nullptr, "+OK");
          // Half the message goes out and the connection closes without the final dot. Message 2
          // has 29 bytes, so 14 are sent, which is exactly its subject line.
          if (n == s.breakAt) {
            NetSendAll(fd, nullptr, m.data(), static_cast<int>(m.size() / 2));
            break;
          }
          NetSendAll(fd, nullptr, m.data(), static_cast<int>(m.size()));
          NetSendLine(fd, nullptr, ".");
        } else {
          // USER, PASS, DELE and QUIT all land here: every login is accepted and deleting changes
          // nothing. The session ends when the client closes or a read fails or times out.
          NetSendLine(fd, nullptr, "+OK");
        }
      }
      close(fd);
    });
  }
  // Joins before closing, since the thread may still be waiting on the listener. The client must
  // have closed its connection by then, or the join lasts until the read times out.
  ~ScriptServer() {
    thread.join();
    close(listener);
  }
};

const std::vector<std::string> kScripted = {
    "Subject: one\r\n\r\nfirst\r\n..dotted\r\n",
    "Subject: two\r\n\r\nsecond body\r\n",
    "Subject: three\r\n\r\nthird\r\n",
};

}  // namespace

// The number starts at -5 so that a case can show it was left alone: only the +OK replies with a
// complete line may change it. The status word is matched without regard to case, and a bare "+OK"
// cut off before its line end counts as broken, not as success.
TEST(Pop3Reply, RepliesWholeAndTrickled) {
  struct {
    std::string input;
    int want;
    int number;
    std::string text;
  } cases[] = {
      {"+OK 3 abc\r\n", 1, 3, "abc"},
      {"+ok 7\r\n", 1, 7, ""},
      {"-ERR no\r\n", 0, -5, ""},
      {"* what\r\n", -1, -5, ""},
      {"   \r\n", -1, -5, ""},
      {"+OK", -1, -5, ""},  // peer closed before the line end
  };
  for (bool trickle : {false, true}) {
    for (auto& c : cases) {
      nettest::Pair pair(1);
      nettest::Feeder feed(pair.server, c.input, trickle, true);
      int number = -5;
      char text[32] = "";
      EXPECT_EQ(Pop3ReadReply(pair.client, nullptr, 5000, &number, text, sizeof text), c.want)
          << c.input;
      EXPECT_EQ(number, c.number) << c.input;
      EXPECT_EQ(std::string(text), c.text) << c.input;
    }
  }
}

TEST(Pop3Identity, FormAndKnownList) {
  uint8_t digest[16] = {};
  // 32 hex digits and the terminating zero.
  char a[33], b[33];
  Pop3FormatIdentity(a, "pop.example", "anna", digest);
  Pop3FormatIdentity(b, "pop.example", "bert", digest);
  EXPECT_EQ(strlen(a), 32u);
  EXPECT_STRNE(a, b);
  // Four little-endian words: the first byte of the XOR is the low byte of
  // the first word (MD5("") ^ MD5("") is zero, so only the digest shows).
  uint8_t one[16] = {0x01, 0x02, 0x03, 0x04};
  Pop3FormatIdentity(a, "", "", one);
  EXPECT_STREQ(a, "04030201000000000000000000000000");

  std::string list = zt::Root() + "/known.list";
  StrSet set;
  StrSetInit(&set, STR_OWNED, STR_UNIQUE);
  // Loading a list that does not exist yet yields no entries and creates the file with its header
  // line.
  EXPECT_EQ(Pop3LoadKnownList(&set, list.c_str()), 0);
  EXPECT_EQ(zt::ReadFile(list), "# generated file. do not delete!\r\n");
  EXPECT_EQ(Pop3AppendKnownList(list.c_str(), "aaaa", "h", "u"), 1);
  // Adds what a loader must cope with: an empty line, a comment, an entry with trailing blanks, an
  // overlong line and a normal entry behind it.
  zt::WriteFile(list, zt::ReadFile(list) + "\r\n# note\r\nbbbb host user 1.2.2026, 9:05:00   \r\n" +
                          std::string(300, 'c') + "\r\ndddd\r\n");
  // The four are aaaa, bbbb, the line of 300 letters and dddd. The overlong line counts once
  // instead of breaking into several entries, and the header, the note and the empty line do not
  // count.
  EXPECT_EQ(Pop3LoadKnownList(&set, list.c_str()), 4);
  EXPECT_EQ(StrSetContains(&set, "aaaa"), 1);
  EXPECT_EQ(StrSetContains(&set, "bbbb"), 1);
  EXPECT_EQ(StrSetContains(&set, "dddd"), 1);
  StrSetFree(&set);
  EXPECT_NE(zt::ReadFile(list).find("aaaa h u "), std::string::npos);
}

// The blocks build on each other: anna's three mails and bert's one are still in the inbox when
// the files are counted. The list is freed after each fetch that returns 0, not after the failing
// ones.
TEST(Pop3Fetch, ScriptedServerCorners) {
  StartClient("");
  StrList got;
  // Without UIDL the header lines identify a message, the same each time.
  std::vector<std::string> first;
  {
    ScriptServer srv({kScripted, false, 0});
    ASSERT_EQ(Pop3Fetch(&got, "127.0.0.1", srv.port, "anna", "pw", 0), 0);
    first = Ids(got);
    StrListFree(&got);
  }
  ASSERT_EQ(first.size(), 3u);
  // The doubled dot of the transfer form is single again, and the closing dot line is not stored.
  EXPECT_EQ(MailFile(first[0]), "Subject: one\r\n\r\nfirst\r\n.dotted\r\n");
  {
    // A new server with a port of its own, yet nothing is new: an identity is formed from host,
    // user and digest, not from the port.
    ScriptServer srv({kScripted, false, 0});
    ASSERT_EQ(Pop3Fetch(&got, "127.0.0.1", srv.port, "anna", "pw", 0), 0);
    EXPECT_EQ(StrListCount(&got), 0);
    StrListFree(&got);
  }
  // Another account on the same server gets identities of its own; a break
  // in the second message keeps the first and leaves no partial file.
  {
    ScriptServer srv({kScripted, true, 2});
    // The result is 0 although the session broke, because one message had already been stored.
    ASSERT_EQ(Pop3Fetch(&got, "127.0.0.1", srv.port, "bert", "pw", 0), 0);
    auto ids = Ids(got);
    StrListFree(&got);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).count(ids[0]), 0u);
    EXPECT_TRUE(nettest::WaitForLog("transaction error", 2000));
    size_t mails = 0;
    std::string out;
    zt::Shell("ls " + InPath() + " | grep -c '\\.mail$'", &out);
    mails = static_cast<size_t>(atoi(out.c_str()));
    EXPECT_EQ(mails, 4u);  // three of anna, one of bert
  }
  {
    // The failed message comes the next time, alone.
    ScriptServer srv({kScripted, true, 0});
    ASSERT_EQ(Pop3Fetch(&got, "127.0.0.1", srv.port, "bert", "pw", 0), 0);
    // Message 1 is known from the broken session. Message 2, which was cut, and message 3, which
    // was not reached, make two.
    EXPECT_EQ(StrListCount(&got), 2);
    StrListFree(&got);
  }
  {
    // A failure before any message is the fetch's failure.
    ScriptServer srv({kScripted, true, 1});
    // The account has to be a fresh one: had message 1 been known already, the break at its RETR
    // would not be reached.
    EXPECT_EQ(Pop3Fetch(&got, "127.0.0.1", srv.port, "carl", "pw", 0), -3);
  }
  EXPECT_EQ(Pop3Fetch(&got, "", 1, "u", "p", 0), -1);
  EXPECT_EQ(Pop3Fetch(&got, "127.0.0.1", 1, "u", "", 0), -1);
  {
    // A line break in the password is refused before anything is sent.
    ScriptServer srv({kScripted, true, 0});
    // Sent as it is, the line break would end the password line and turn "DELE 1" into a command
    // of its own.
    EXPECT_EQ(Pop3Fetch(&got, "127.0.0.1", srv.port, "dora", "pw\r\nDELE 1", 0), -1);
    // The refused fetch made no connection, so the server thread still waits to accept one.
    // Connecting and closing at once ends its session, and the destructor can join without sitting
    // out the wait.
    int s = Net4ConnectHost("127.0.0.1", srv.port);  // lets the server end
    if (s >= 0) close(s);
  }
}

// A private dovecot serving one maildir over POP3 and POP3S.
class Dovecot : public ::testing::Test {
 protected:
  // Shared by the whole suite. An empty dir and a pid of 0 mean that the setup did not get that
  // far, and the teardown checks both.
  static inline std::string dir, certDir;
  static inline uint16_t plainPort = 0, tlsPort = 0;
  static inline int pid = 0;

  static void SetUpTestSuite() {
    if (geteuid() != 0) return;  // the mail account and its maildir need root
    // mkdtemp writes the final name into this array, so it must be writable.
    char tmpl[] = "/tmp/zuvapop.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // mkdtemp creates the folder with mode 0700, which would keep the unprivileged mail account
    // from reaching its maildir below.
    chmod(dir.c_str(), 0755);
    certDir = zt::Root() + "/certs";
    mkdir(certDir.c_str(), 0700);
    // Makes two authorities but signs the server certificate with "ca" alone, so trusting
    // wrongca.pem must make the handshake fail. The name in the certificate is localhost, hence
    // the tests connect by that name. The exit inside the loop is needed because a shell loop
    // reports only its last command, and a failure for the first authority would go unnoticed.
    ASSERT_EQ(zt::Shell(
                  "cd " + certDir +
                  " && for ca in ca wrongca; do openssl req -x509 -newkey rsa:2048 -nodes"
                  " -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca 2>/dev/null || exit 1; done"
                  " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
                  " -subj /CN=localhost 2>/dev/null"
                  " && printf 'subjectAltName=DNS:localhost\\n' > ext"
                  " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                  " -days 2 -extfile ext -out server.pem 2>/dev/null"
                  " && cp server.pem server.key " + dir + "/"),
              0);
    // Dovecot never serves mail as root: an unprivileged account owns the
    // maildir.
    ASSERT_EQ(zt::Shell("id zuvamailtest >/dev/null 2>&1 || useradd --system --no-create-home"
                        " --shell /usr/sbin/nologin zuvamailtest"),
              0);
    passwd* pw = getpwnam("zuvamailtest");
    ASSERT_NE(pw, nullptr);
    plainPort = static_cast<uint16_t>(zt::FreeLoopbackPort());
    tlsPort = static_cast<uint16_t>(zt::FreeLoopbackPort());
    std::string conf = dir + "/dovecot.conf";
    std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    // One line serves both the password and the user lookup: name, password, uid, gid, an empty
    // field, then the home folder.
    zt::WriteFile(dir + "/passwd", "anna:{PLAIN}geheim:" + uid + ":" + gid + "::" + dir +
                                       "/home::\n");
    // Runtime files, state and log all stay below dir, so this server keeps apart from an
    // installed one and goes away with the folder. first_valid_uid is lowered to the account's own
    // uid because system accounts usually lie below the accepted range. Plaintext login is allowed
    // since the test also logs in on the port without TLS.
    zt::WriteFile(conf,
                  "protocols = pop3\n"
                  "listen = 127.0.0.1\n"
                  "base_dir = " + dir + "/run\n"
                  "state_dir = " + dir + "/state\n"
                  "log_path = " + dir + "/dovecot.log\n"
                  "ssl = yes\n"
                  "ssl_cert = <" + dir + "/server.pem\n"
                  "ssl_key = <" + dir + "/server.key\n"
                  "disable_plaintext_auth = no\n"
                  "auth_mechanisms = plain\n"
                  "first_valid_uid = " + uid + "\n"
                  "mail_location = maildir:" + dir + "/home/Maildir\n"
                  "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir + "/passwd\n}\n"
                  "userdb {\n  driver = passwd-file\n  args = " + dir + "/passwd\n}\n"
                  "service pop3-login {\n"
                  "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                      std::to_string(plainPort) + "\n  }\n"
                  "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " +
                      std::to_string(tlsPort) + "\n    ssl = yes\n  }\n"
                  "}\n"
                  "service anvil {\n  chroot =\n}\n"
                  "service stats {\n  inet_listener http {\n    port = 0\n  }\n}\n");
    ASSERT_EQ(zt::Shell("mkdir -p " + dir + "/home/Maildir/new " + dir + "/home/Maildir/cur " +
                        dir + "/home/Maildir/tmp && chown -R zuvamailtest: " + dir + "/home"),
              0);
    std::string out;
    ASSERT_EQ(zt::Shell("/usr/sbin/dovecot -c " + conf + " 2>&1", &out), 0) << out;
    // Dovecot puts itself in the background, so its pid comes from the file it writes. The loop
    // waits up to 100 times 50 ms, five seconds; a file still missing or empty then gives pid 0
    // and the assertion below prints the server's log.
    for (int i = 0; i < 100 && !zt::FileExists(dir + "/run/master.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid = atoi(zt::ReadFile(dir + "/run/master.pid").c_str());
    ASSERT_GT(pid, 0) << zt::ReadFile(dir + "/dovecot.log");
    // Wait for the listeners.
    for (int i = 0; i < 100; ++i) {
      int s = Net4ConnectHost("127.0.0.1", tlsPort);
      if (s >= 0) {
        close(s);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static void TearDownTestSuite() {
    if (pid > 0) {
      // Signal 0 only asks whether the process still exists. Waiting for its end, for at most five
      // seconds, keeps the daemon from writing into the folder while it is being removed.
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!dir.empty()) zt::Shell("rm -rf " + dir);
  }

  // Delivers the maildir way: write in tmp, set the owner, then rename into new, so the server
  // cannot pick up a half-written or unreadable mail. The number must differ per mail, as it makes
  // the file name: 1 gives "170000001.M1P1.test".
  static void Seed(int n, const std::string& text) {
    std::string name = "17000000" + std::to_string(n) + ".M" + std::to_string(n) + "P1.test";
    std::string tmp = dir + "/home/Maildir/tmp/" + name;
    zt::WriteFile(tmp, text);
    ASSERT_EQ(zt::Shell("chown zuvamailtest: " + tmp + " && mv " + tmp + " " + dir +
                        "/home/Maildir/new/" + name),
              0);
  }
};

TEST_F(Dovecot, FetchesNewMailByteForByte) {
  if (geteuid() != 0) GTEST_SKIP() << "dovecot serves an account the test creates as root";
  // The second mail has lines starting with one and two dots, which must survive stuffing and
  // unstuffing; the third has a line of 3000 characters.
  const std::vector<std::string> seeds = {
      "From: a@example.org\nSubject: eins\n\nErste Nachricht.\n",
      "From: b@example.org\nSubject: zwei\n\n.Zeile mit Punkt\n..zwei Punkte\nEnde\n",
      "From: c@example.org\nSubject: drei\n\n" + std::string(3000, 'x') + "\n",
  };
  for (size_t i = 0; i < seeds.size(); ++i) Seed(static_cast<int>(i + 1), seeds[i]);
  StartClient(certDir + "/ca.pem");
  StrList got;
  ASSERT_EQ(Pop3Fetch(&got, "localhost", tlsPort, "anna", "geheim", 1), 0)
      << zt::ReadFile(dir + "/dovecot.log");
  auto ids = Ids(got);
  StrListFree(&got);
  ASSERT_EQ(ids.size(), 3u);
  // Multisets compare the mails without relying on their order, while a mail stored twice would
  // still show.
  std::multiset<std::string> want, have;
  for (auto& s : seeds) want.insert(CrLf(s));
  for (auto& id : ids) have.insert(MailFile(id));
  EXPECT_EQ(have, want);
  EXPECT_TRUE(nettest::WaitForLog("POP3: host localhost, user anna: 3 new mails", 2000));

  // Nothing new the second time, over plain POP3 as well.
  ASSERT_EQ(Pop3Fetch(&got, "localhost", plainPort, "anna", "geheim", 0), 0);
  EXPECT_EQ(StrListCount(&got), 0);
  StrListFree(&got);

  // One more message gives exactly that one, also after a restart that
  // reads the known list again.
  Seed(4, "Subject: vier\n\nneu\n");
  StartClient(certDir + "/ca.pem");
  ASSERT_EQ(Pop3Fetch(&got, "localhost", tlsPort, "anna", "geheim", 1), 0);
  ids = Ids(got);
  StrListFree(&got);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(MailFile(ids[0]), "Subject: vier\r\n\r\nneu\r\n");

  // A wrong password and a server certificate of a CA we do not trust fail.
  EXPECT_EQ(Pop3Fetch(&got, "localhost", plainPort, "anna", "falsch", 0), -3);
  // The restart puts the other root file into effect; account and password are right, so only the
  // certificate can cause the failure.
  StartClient(certDir + "/wrongca.pem");
  EXPECT_EQ(Pop3Fetch(&got, "localhost", tlsPort, "anna", "geheim", 1), -2);
  EXPECT_TRUE(nettest::WaitForLog("POP3 error: host localhost:" + std::to_string(tlsPort) +
                                      " SSL error",
                                  2000));
  Pop3InterfaceStop();
}
