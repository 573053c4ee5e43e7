// Windows logins on API hosts through a real Kerberos realm: a KDC of the
// test's own (testsupport/kdc.h) with the users u1001 and u2002 and the
// services HTTP/localhost (in the server's keytab, `[http] keytab`) and
// host/localhost (not in it); a private slapd holds u1001 ("Anna Alt"),
// which the server's directory mirror reads. `zuva` serves three API hosts,
// requLogin 0, 1 and 2, each on a port of its own; a CGI program shows what
// the login gave it. curl is the client: with --negotiate and a ticket
// from kinit, with a token this test makes for a service (for hosts that
// never ask), with garbage, or without anything; with --ntlm where
// gss-ntlmssp is installed. Recordings and faxes in the spool folders go
// only to a request that logged in. Failed logins count as guesses
// ([login] maxDelay 1 s here).
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/profile.h"
#include "directory/tests/adsi_slapd.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/kdc.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

constexpr char kAnnaSid[] = "S-1-5-21-1-2-3-1001";

std::unique_ptr<zt::Kdc> gKdc;
std::unique_ptr<zt::Slapd> gSlapd;
std::unique_ptr<zt::ServerProcess> gServer;
int gPort[3] = {0, 0, 0};  // by requLogin

std::string Cache(const std::string& user) { return zt::Root() + "/kdc/" + user + ".cc"; }

std::string Base64(const void* data, size_t size) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t n = (p[i] << 16) | (i + 1 < size ? p[i + 1] << 8 : 0) | (i + 2 < size ? p[i + 2] : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < size ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return out;
}

// A SPNEGO token of the user's ticket cache for a service ("HTTP@localhost"),
// as a browser sends it; "" when none could be made.
std::string Token(const std::string& user, const std::string& service) {
  OM_uint32 minor = 0;
  const std::string cache = "FILE:" + Cache(user);
  gss_key_value_element_desc element{"ccache", cache.c_str()};
  gss_key_value_set_desc store{1, &element};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  if (GSS_ERROR(gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                                      &store, &cred, nullptr, nullptr)))
    return "";
  gss_buffer_desc text{service.size(), const_cast<char*>(service.data())};
  gss_name_t target = GSS_C_NO_NAME;
  gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &target);
  gss_OID_desc spnego{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc out{0, nullptr};
  const OM_uint32 major = gss_init_sec_context(&minor, cred, &context, target, &spnego, 0, 0,
                                               GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out, nullptr,
                                               nullptr);
  std::string token = GSS_ERROR(major) ? "" : Base64(out.value, out.length);
  gss_release_buffer(&minor, &out);
  gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  gss_release_name(&minor, &target);
  gss_release_cred(&minor, &cred);
  return token;
}

// An Authorization header with a fresh token of the user for the service:
// the acceptor keeps what it saw, and a token sent twice is a replay.
std::string Fresh(const std::string& user, const std::string& service) {
  return "-H 'Authorization: Negotiate " + Token(user, service) + "'";
}

// curl's arguments: "{anna}", "{bernd}" and "{other}" become fresh tokens
// (u1001 and u2002 for HTTP/localhost, u1001 for host/localhost).
std::string Args(std::string args) {
  const struct {
    const char* mark;
    const char* user;
    const char* service;
  } kMarks[] = {{"{anna}", "u1001", "HTTP@localhost"},
                {"{bernd}", "u2002", "HTTP@localhost"},
                {"{other}", "u1001", "host@localhost"}};
  for (const auto& m : kMarks) {
    const size_t at = args.find(m.mark);
    if (at != std::string::npos) args.replace(at, strlen(m.mark), Fresh(m.user, m.service));
  }
  return args;
}

httptest::Response Get(const std::string& user, const std::string& rawArgs, int port, const std::string& path) {
  const std::string args = Args(rawArgs);
  std::string out;
  zt::Shell("KRB5CCNAME='FILE:" + Cache(user.empty() ? "none" : user) + "' curl -s -i --max-time 30 " + args +
                " 'http://localhost:" + std::to_string(port) + path + "'",
            &out, 40000);
  return httptest::Parse(out);
}

bool NtlmInstalled() {
  std::string out;
  zt::Shell("dpkg-query -W -f='${Status}' gss-ntlmssp 2>/dev/null", &out);
  return out == "install ok installed";
}

std::string NtlmVersion() {
  std::string out;
  zt::Shell("dpkg-query -W -f='${Version}' gss-ntlmssp 2>/dev/null", &out);
  return out;
}

class WindowsLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string root = zt::Root();
    std::string error;
    gKdc = std::make_unique<zt::Kdc>();
    ASSERT_TRUE(gKdc->Start(root + "/kdc", &error)) << error;
    for (const char* user : {"u1001", "u2002"})
      ASSERT_TRUE(gKdc->AddPrincipal(user, std::string("Geheim-") + (user + 1), &error)) << error;
    ASSERT_TRUE(gKdc->AddPrincipal("HTTP/localhost", "", &error)) << error;
    ASSERT_TRUE(gKdc->AddPrincipal("host/localhost", "", &error)) << error;
    ASSERT_TRUE(gKdc->Keytab("HTTP/localhost", root + "/kdc/http.keytab", &error)) << error;
    for (const char* user : {"u1001", "u2002"})
      ASSERT_TRUE(gKdc->Kinit(user, std::string("Geheim-") + (user + 1), Cache(user), &error)) << error;
    gSlapd = std::make_unique<zt::Slapd>();
    ASSERT_TRUE(gSlapd->Start(root + "/slapd", zt::Slapd::User("Anna Alt", 1001, 512), &error)) << error;
    // NTLM's accounts where gss-ntlmssp checks them without a domain member
    zt::WriteFile(root + "/ntlm.users", "ZUVA:u1001:Geheim-1001\n");
    setenv("NTLM_USER_FILE", (root + "/ntlm.users").c_str(), 1);

    const std::string www = root + "/www/";
    zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + www + "' '" + root + "/record' '" + root + "/fax.in'");
    zt::WriteFile(www + "who", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
                               "echo \"status=$AUTH_STATUS name=$AUTH_NAME domain=$AUTH_DOMAIN sid=$AUTH_SID "
                               "type=$AUTH_TYPE\"\n");
    chmod((www + "who").c_str(), 0700);
    zt::WriteFile(root + "/record/greeting_0124.pcm", "greeting");
    zt::WriteFile(root + "/fax.in/fax_20260101_120000_0301234.pdf", "fax");
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetInt("login", "maxDelay", 1);
    ProfileSetPath("http", "keytab", (root + "/kdc/http.keytab").c_str());
    ProfileSetPath("tts", "pcm_record", (root + "/record").c_str());
    ProfileSetPath("spool", "fax.in", (root + "/fax.in").c_str());
    ProfileSetString("ad00", "enabled", "yes");
    ProfileSetString("ad00", "host", "127.0.0.1");
    ProfileSetString("ad00", "port", std::to_string(gSlapd->port()).c_str());
    ProfileSetString("ad00", "filter", "(objectClass=user)");
    for (int n = 0; n < 3; ++n) {
      do {
        gPort[n] = zt::FreeLoopbackPort();
      } while ((n > 0 && gPort[n] == gPort[0]) || (n > 1 && gPort[n] == gPort[1]));
      httptest::Host(n, www, "", gPort[n]);
      const std::string section = "http0" + std::to_string(n);
      ProfileSetInt(section.c_str(), "serverType", 1);
      ProfileSetInt(section.c_str(), "requLogin", n);
    }
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP interface started", 10000)) << gServer->Log();
    // the mirror holds Anna once her SID comes with her login
    ASSERT_GT(Fresh("u1001", "HTTP@localhost").size(), 60u);
    ASSERT_GT(Fresh("u1001", "host@localhost").size(), 60u);
    ASSERT_TRUE(zt::WaitFor(
        [&] { return Get("", "{anna}", gPort[1], "/who.exe").body.find(kAnnaSid) != std::string::npos; }, 60000))
        << Get("", "{anna}", gPort[1], "/who.exe").body << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (gServer) {
      EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    }
    gServer.reset();
    gSlapd.reset();
    gKdc.reset();
  }
};

struct Row {
  int requLogin;
  std::string user;  // whose ticket cache curl and the token use
  std::string args;  // curl's
  std::string path;
  int status;
  std::string inHead, body;  // "-": body not compared
};

void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE("requLogin " + std::to_string(r.requLogin) + " " + r.user + " " + r.args.substr(0, 60) + " " +
                 r.path);
    const httptest::Response got = Get(r.user, r.args, gPort[r.requLogin], r.path);
    EXPECT_EQ(got.status, r.status) << got.head << got.body;
    EXPECT_NE(got.head.find(r.inHead), std::string::npos) << got.head;
    if (r.body != "-") {
      EXPECT_EQ(got.body, r.body);
    }
  }
}

std::string Seen(int status, const std::string& name, const std::string& domain, const std::string& sid, int type) {
  return "status=" + (status < 0 ? std::string() : std::to_string(status)) + " name=" + name +
         " domain=" + domain + " sid=" + sid + " type=" + std::to_string(type) + "\n";
}

TEST_F(WindowsLogin, RequLoginByTicket) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const std::string anna = "{anna}", bernd = "{bernd}", otherService = "{other}";
  const std::string garbage = "-H 'Authorization: Negotiate YIIBAA=='";
  const std::string basic = "-u u1001:Geheim-1001";
  const std::string annaSeen = Seen(0, "u1001", "ZUVA", kAnnaSid, 1);
  const std::vector<Row> rows = {
      // requLogin 0: no login, whatever comes
      {0, "", "", "/who.exe", 200, "", Seen(-1, "", "", "", 0)},
      {0, "", anna, "/who.exe", 200, "", Seen(-1, "", "", "", 0)},
      {0, "", garbage, "/who.exe", 200, "", Seen(-1, "", "", "", 0)},
      {0, "", otherService, "/who.exe", 200, "", Seen(-1, "", "", "", 0)},
      // requLogin 1: served, AUTH_STATUS tells
      {1, "", "", "/who.exe", 200, "", Seen(1, "", "", "", 1)},
      {1, "", anna, "/who.exe", 200, "WWW-Authenticate: Negotiate ", annaSeen},
      {1, "", bernd, "/who.exe", 200, "", Seen(0, "u2002", "ZUVA.TEST", "", 1)},  // not mirrored
      {1, "", garbage, "/who.exe", 200, "", Seen(2, "", "", "", 1)},
      {1, "", otherService, "/who.exe", 200, "", Seen(2, "", "", "", 1)},
      {1, "", basic, "/who.exe", 200, "", Seen(2, "", "", "", 1)},
      // requLogin 2: the challenges, then the login or 403
      {2, "", "", "/who.exe", 401, "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n", "-"},
      {2, "u1001", "--negotiate -u :", "/who.exe", 200, "WWW-Authenticate: Negotiate ", Seen(0, "u1001", "ZUVA", kAnnaSid, 2)},
      {2, "", garbage, "/who.exe", 403, "", ""},
      {2, "", otherService, "/who.exe", 403, "", ""},
  };
  RunRows(rows);
}

// A recording, a received fax and a greeting by name: only for a login.
TEST_F(WindowsLogin, SpoolOnlyBehindALogin) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const std::string anna = "{anna}";
  const std::string greeting = "/record/greeting_0124.pcm", fax = "/fax.in/fax_20260101_120000_0301234.pdf";
  const std::string forged = "-H 'AUTH_STATUS: 0' -H 'Auth-Status: 0'";
  const std::vector<Row> rows = {
      {0, "", "", greeting, 403, "", "-"},
      {0, "", anna, greeting, 403, "", "-"},  // requLogin 0 takes no login
      {1, "", "", greeting, 403, "", "-"},
      {1, "", "", fax, 403, "", "-"},
      {1, "", forged, fax, 403, "", "-"},
      {1, "", "-H 'Authorization: Negotiate YIIBAA=='", fax, 403, "", "-"},
      {1, "", anna, greeting, 200, "", "greeting"},
      {1, "", anna, fax, 200, "", "fax"},
      {2, "", forged, greeting, 401, "", "-"},
      {2, "u1001", "--negotiate -u :", fax, 200, "", "fax"},
  };
  RunRows(rows);
  const std::string log = zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/http.log");
  EXPECT_NE(log.find("spool folder refused: no login"), std::string::npos) << log;
}

// Garbage tokens from 127.0.0.3 (an address the other cases do not use)
// over parallel connections are guesses: from the third failure on each
// waits 1 s after the one before, so the twelve take at least 9 s. A login
// from 127.0.0.2 meanwhile is served at once, not behind them.
TEST_F(WindowsLogin, GuessedTokensWaitOtherAddressesDoNot) {
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const std::string url = "'http://127.0.0.1:" + std::to_string(gPort[2]) + "/who.exe'";
  constexpr int kGuesses = 12;
  std::atomic<bool> guessing{true};
  std::string answers;
  long long tookMs = 0;
  std::thread guesser([&] {
    const auto start = std::chrono::steady_clock::now();
    zt::Shell("for i in $(seq " + std::to_string(kGuesses) +
                  "); do curl -s -o /dev/null --max-time 60 -w '%{http_code}\\n' --interface 127.0.0.3 "
                  "-H 'Authorization: Negotiate YIIBAA==' " + url + " & done; wait",
              &answers, 90000);
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    guessing = false;
  });
  const bool delayed = gServer->WaitLog("login: 127.0.0.3: log-in attempts delayed after 3 failures", 30000);
  httptest::Response other;
  bool servedAmidGuesses = false;
  long long otherMs = 0;
  if (delayed) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    zt::Shell("curl -s -i --max-time 30 --interface 127.0.0.2 " + Args("{anna}") + " " + url, &out, 40000);
    otherMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    servedAmidGuesses = guessing;
    other = httptest::Parse(out);
  }
  guesser.join();
  ASSERT_TRUE(delayed) << gServer->Log();
  EXPECT_EQ(other.status, 200) << other.head << other.body;
  EXPECT_EQ(other.body, Seen(0, "u1001", "ZUVA", kAnnaSid, 2));
  EXPECT_TRUE(servedAmidGuesses) << "the guesses were through before 127.0.0.2 was served";
  // behind the guesses queued before it, it would wait a second for each
  EXPECT_LT(otherMs, 4000);
  std::istringstream lines(answers);
  int refused = 0;
  for (std::string status; lines >> status;) refused += status == "403";
  EXPECT_EQ(refused, kGuesses) << answers;
  EXPECT_GE(tookMs, (kGuesses - 3) * 1000) << answers;
  EXPECT_EQ(gServer->Count("login: 127.0.0.2:"), 0);
}

// NTLM through gss-ntlmssp: a negotiate message as Windows clients send it
// (with its version field) is answered 401 with the server's challenge, on
// a connection that stays open for the handshake's next leg.
TEST_F(WindowsLogin, NtlmChallengeKeepsTheConnection) {
  if (!NtlmInstalled()) GTEST_SKIP() << "gss-ntlmssp is not installed";
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  const httptest::Response got =
      Get("", "-H 'Authorization: NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw=='", gPort[2], "/who.exe");
  EXPECT_EQ(got.status, 401) << got.head;
  EXPECT_NE(got.head.find("WWW-Authenticate: NTLM TlRMTVNTUAAC"), std::string::npos) << got.head;
  EXPECT_EQ(got.head.find("Connection: close"), std::string::npos) << got.head;
}

// NTLM through gss-ntlmssp with curl: its handshake of three legs on one
// connection.
TEST_F(WindowsLogin, Ntlm) {
  if (!NtlmInstalled()) GTEST_SKIP() << "gss-ntlmssp is not installed";
  if (NtlmVersion().rfind("1.2.", 0) == 0)
    GTEST_SKIP() << "gss-ntlmssp " << NtlmVersion()
                 << " refuses curl's NTLM messages as undecodable: a negotiate message without its version field "
                    "(32 bytes), and an authenticate message without the version field its challenge announced";
  ASSERT_TRUE(gServer && gServer->child.pid > 0);
  RunRows({
      {2, "", "--ntlm -u 'ZUVA\\u1001:Geheim-1001'", "/who.exe", 200, "", Seen(0, "u1001", "ZUVA", kAnnaSid, 2)},
      {2, "", "--ntlm -u 'ZUVA\\u1001:falsch'", "/who.exe", 403, "", ""},
  });
}

}  // namespace
