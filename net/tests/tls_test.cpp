// Tests of the TLS contexts and sessions: a server context from the profile
// with an enciphered key, checked by the openssl command-line client; the
// client context's checks of the server's chain and name; handshakes and
// line reading under TLS with time limits.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/profile.h"
#include "common/scramble.h"
#include "net/socket.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

using namespace nettest;

namespace {

const char* const kPass = "Zugang-7 mit Leer";

// A self-signed certificate for "localhost" and 127.0.0.1 with its key
// enciphered under kPass, made once per test program.
struct Keys {
  std::string dir, cert, key, other;
  Keys() {
    dir = zt::Root() + "/tls";
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    other = dir + "/other.pem";
    std::string out;
    std::string cmd =
        "mkdir -p '" + dir + "' && cd '" + dir +
        "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256"
        " -pass 'pass:" + kPass + "' -out key.pem"
        " && openssl req -x509 -new -key key.pem -passin 'pass:" + kPass +
        "' -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2"
        " -out cert.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -keyout otherkey.pem -subj /CN=localhost -days 2 -out other.pem";
    EXPECT_EQ(zt::Shell(cmd + " 2>&1", &out), 0) << out;
    // The installation's key for stored secrets such as the pass phrase.
    char keyFile[ZUVA_MAX_PATH];
    ScrambleKeyFilePath(keyFile, sizeof keyFile);
    ScrambleCreateKeyFile(keyFile);
  }
};

const Keys& TheKeys() {
  static Keys keys;
  return keys;
}

void ConfigureHttp(const std::string& cert, const std::string& key, const char* pass) {
  ProfileSetPath("http", "certfile", cert.c_str());
  ProfileSetPath("http", "keyfile", key.c_str());
  ProfileSetPassword("http", "passphrase", pass);
}

// A TLS echo server on its own thread: for each connection it completes
// the handshake, then answers every line with "echo " and the line until
// the peer closes. Results of the handshakes are counted.
struct TlsServer {
  SSL_CTX* ctx;
  int listener;
  uint16_t port = 0;
  int handshakeLimitMs;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0}, timedOut{0}, finished{0}, lastRead{0};
  std::thread thread;

  TlsServer(SSL_CTX* c, int family, int limitMs = 5000) : ctx(c), handshakeLimitMs(limitMs) {
    listener = NetListenTcp(family, 0);
    EXPECT_GE(listener, 0);
    NetGetLocalAddress(listener, nullptr, &port);
    thread = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    stop = true;
    thread.join();
    close(listener);
  }
  void Run() {
    while (!stop) {
      if (NetWaitReadable(listener, 1) <= 0) continue;
      int fd = NetAccept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_accept_state(ssl);
      int err = 0;
      int r = NetTlsHandshake(ssl, handshakeLimitMs, &err);
      if (r == 1) {
        ++done;
        char line[256];
        int r;
        while ((r = NetRecvLine(fd, ssl, line, sizeof line, 5000)) >= 0 &&
               std::string(line) != "QUIT") {
          NetSendLine(fd, ssl, ("echo " + std::string(line)).c_str());
        }
        lastRead = r;
        SSL_shutdown(ssl);
      } else if (r == -4) {
        ++timedOut;
      } else {
        ++failed;
      }
      SSL_free(ssl);
      close(fd);
      ++finished;
    }
  }
  void WaitFinished(int n) {
    for (int i = 0; i < 200 && finished < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

class Tls : public testing::Test {
 protected:
  static void SetUpTestSuite() { NetInit(); }
};

TEST_F(Tls, OpensslClientVerifiesServerWithEncipheredKey) {
  const Keys& k = TheKeys();
  ConfigureHttp(k.cert, k.key, kPass);
  SSL_CTX* ctx = HttpCreateServerTlsContext("http");
  ASSERT_NE(ctx, nullptr);
  {
    TlsServer server(ctx, 1);
    zt::WriteFile(k.dir + "/input", "hello\nsecond line\nQUIT\n");
    std::string out;
    int rc = zt::Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                           " -CAfile '" + k.cert +
                           "' -verify_return_error -verify_hostname localhost -quiet -crlf < '" +
                           k.dir + "/input' 2>&1",
                       &out, 20000);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("echo hello\r\necho second line\r\n"), std::string::npos) << out;
  }
  SSL_CTX_free(ctx);
}

TEST_F(Tls, ServerContextRefusesBadSettings) {
  const Keys& k = TheKeys();
  struct Case {
    const char* name;
    std::string cert, key;
    const char* pass;
    std::string logLine;
    std::string root = "";
  };
  const Case cases[] = {
      {"wrong pass phrase", k.cert, k.key, "falsch",
       "SSL error: can't read key file '" + k.key + "'"},
      {"no pass phrase", k.cert, k.key, "", "SSL error: can't read key file '" + k.key + "'"},
      {"no certificate", "", k.key, kPass, "SSL error: no certification file configured"},
      {"no key", k.cert, "", kPass, "SSL error: no key file configured"},
      {"missing certificate", k.dir + "/none.pem", k.key, kPass,
       "SSL error: can't read certificate file '" + k.dir + "/none.pem'"},
      {"key of another certificate", k.other, k.key, kPass,
       "SSL error: can't read key file '" + k.key + "'"},
      {"missing CA list", k.cert, k.key, kPass,
       "SSL error: can't read CA list file '" + k.dir + "/noca.pem'", k.dir + "/noca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureHttp(c.cert, c.key, c.pass);
    ProfileSetPath("http", "rootfile", c.root.c_str());
    int before = CountInLog(c.logLine);
    SSL_CTX* ctx = HttpCreateServerTlsContext("http");
    EXPECT_EQ(ctx, nullptr);
    if (ctx) SSL_CTX_free(ctx);
    EXPECT_TRUE(WaitForLog(c.logLine, 2000));
    EXPECT_EQ(CountInLog(c.logLine), before + 1);
  }
  ProfileSetPath("http", "rootfile", "");
  // The pass phrase reaches neither the log nor the profile in the clear.
  EXPECT_EQ(CountInLog(kPass), 0);
  EXPECT_EQ(zt::ReadFile(ProfileGetFileName()).find(kPass), std::string::npos);
}

// Without settings, or with settings naming no file, the program's own
// path with ".pem" serves as certificate chain and key in one file.
TEST_F(Tls, ProgramPemFileIsTheDefault) {
  const Keys& k = TheKeys();
  std::string pem = zt::SelfPath() + ".pem";
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove{pem};
  zt::WriteFile(pem, zt::ReadFile(k.cert) + zt::ReadFile(k.key));
  for (const std::string& setting : {std::string(), k.dir + "/gone.pem"}) {
    ConfigureHttp(setting, setting, kPass);
    SSL_CTX* ctx = HttpCreateServerTlsContext("http");
    EXPECT_NE(ctx, nullptr) << setting;
    if (ctx) SSL_CTX_free(ctx);
  }
  unlink(pem.c_str());
  ConfigureHttp("", "", kPass);
  EXPECT_EQ(HttpCreateServerTlsContext("http"), nullptr);
}

// Connects a client session with the client context and runs its
// handshake; returns the handshake result and the verification result.
int ClientHandshake(SSL_CTX* ctx, int family, uint16_t port, const char* host, long* verify) {
  NetAddress lo = Loopback(family);
  int fd = NetConnectAddress(&lo, port);
  EXPECT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_connect_state(ssl);
  EXPECT_EQ(NetTlsSetHost(ssl, host), 1);
  int err = 0;
  int r = NetTlsHandshake(ssl, 5000, &err);
  *verify = SSL_get_verify_result(ssl);
  if (r == 1) {
    // Lines go both ways under TLS, each written in small records.
    for (char c : std::string("abc\ndef\r\nrest\r\n")) EXPECT_EQ(NetSendAll(fd, ssl, &c, 1), 1);
    char line[64];
    EXPECT_EQ(NetRecvLine(fd, ssl, line, sizeof line, 5000), 12);
    EXPECT_STREQ(line, "echo abc\ndef");
    EXPECT_EQ(NetRecvLine(fd, ssl, line, sizeof line, 5000), 9);
    EXPECT_STREQ(line, "echo rest");
    // Gone without close_notify, as many clients go.
  }
  SSL_free(ssl);
  close(fd);
  return r;
}

TEST_F(Tls, ClientContextChecksChainAndName) {
  const Keys& k = TheKeys();
  ConfigureHttp(k.cert, k.key, kPass);
  SSL_CTX* server = HttpCreateServerTlsContext("http");
  ASSERT_NE(server, nullptr);
  for (int family : {1, 2}) {
    SCOPED_TRACE(family);
    TlsServer tls(server, family);
    long verify = 0;
    SSL_CTX* client = HttpCreateClientTlsContext();
    ASSERT_NE(client, nullptr);
    // Not signed by anyone the system trusts.
    EXPECT_EQ(ClientHandshake(client, family, tls.port, "localhost", &verify), 0);
    EXPECT_NE(verify, X509_V_OK);
    ASSERT_EQ(SSL_CTX_load_verify_locations(client, k.cert.c_str(), nullptr), 1);
    EXPECT_EQ(ClientHandshake(client, family, tls.port, "localhost", &verify), 1);
    EXPECT_EQ(verify, X509_V_OK);
    // The server read that as a peer that closed, not as an error.
    tls.WaitFinished(2);
    EXPECT_EQ(tls.lastRead.load(), -1);
    EXPECT_EQ(ClientHandshake(client, family, tls.port, "relay.example", &verify), 0);
    EXPECT_EQ(verify, X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(ClientHandshake(client, family, tls.port, "127.0.0.2", &verify), 0);
    EXPECT_EQ(verify, X509_V_ERR_IP_ADDRESS_MISMATCH);
    if (family == 1) {
      EXPECT_EQ(ClientHandshake(client, family, tls.port, "127.0.0.1", &verify), 1);
    }
    SSL_CTX_free(client);
  }
  SSL_CTX_free(server);
}

// A peer that connects and never speaks does not hold the server's
// handshake for longer than its limit.
TEST_F(Tls, SilentPeerEndsTheHandshakeAtItsLimit) {
  const Keys& k = TheKeys();
  ConfigureHttp(k.cert, k.key, kPass);
  SSL_CTX* ctx = HttpCreateServerTlsContext("http");
  ASSERT_NE(ctx, nullptr);
  {
    TlsServer server(ctx, 2, 300);
    NetAddress lo = Loopback(2);
    int fd = NetConnectAddress(&lo, server.port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 100 && server.timedOut == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.timedOut.load(), 1);
    close(fd);
  }
  SSL_CTX_free(ctx);
}

}  // namespace
