// Tests of the HTTP server API layer with curl as the client on loopback:
// each test has its own session, URL group and queue, which it closes again.
#include "platform/httpapi/httpapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

struct Received {
  uint32_t rc = 0;
  std::vector<char> buffer;
  const HTTP_REQUEST* req() const { return reinterpret_cast<const HTTP_REQUEST*>(buffer.data()); }
  std::string Url() const { return std::string(req()->pRawUrl, req()->RawUrlLength); }
};

class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HttpInitialize(2, HTTP_INITIALIZE_SERVER, nullptr), 0u);
    ASSERT_EQ(HttpCreateServerSession(2, &session_, 0), 0u);
    ASSERT_EQ(HttpCreateRequestQueue(2, nullptr, nullptr, 0, &queue_), 0u);
    ASSERT_EQ(HttpCreateUrlGroup(session_, &group_, 0), 0u);
    HTTP_BINDING_INFO bind{1, queue_};
    ASSERT_EQ(HttpSetUrlGroupProperty(group_, HttpServerBindingProperty, &bind, sizeof bind), 0u);
    port_ = zt::FreeLoopbackPort();
  }
  void TearDown() override {
    EXPECT_EQ(HttpCloseUrlGroup(group_), 0u);
    EXPECT_EQ(HttpCloseRequestQueue(queue_), 0u);
    EXPECT_EQ(HttpCloseServerSession(session_), 0u);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), 0u);
  }
  uint32_t Add(const std::string& url, uint64_t context) {
    return HttpAddUrlToUrlGroup(group_, url.c_str(), context, 0);
  }
  std::string At(int port) const { return "http://" + std::string("*:") + std::to_string(port) + "/"; }

  // The next request, with a buffer grown to the size the layer asks for.
  Received Receive() {
    Received r;
    r.buffer.resize(sizeof(HTTP_REQUEST));
    uint32_t need = 0;
    auto* req = reinterpret_cast<HTTP_REQUEST*>(r.buffer.data());
    r.rc = HttpReceiveHttpRequest(queue_, 0, 0, req, static_cast<uint32_t>(r.buffer.size()), &need, nullptr);
    if (r.rc == HTTPAPI_MORE_DATA) {
      const HTTP_ID id = req->RequestId;
      r.buffer.resize(need);
      req = reinterpret_cast<HTTP_REQUEST*>(r.buffer.data());
      r.rc = HttpReceiveHttpRequest(queue_, id, 0, req, need, &need, nullptr);
    }
    return r;
  }

  uint32_t Reply(const HTTP_REQUEST* req, uint16_t status, const std::string& body,
                 std::vector<HTTP_UNKNOWN_HEADER> extra = {}) {
    HTTP_RESPONSE res{};
    res.StatusCode = status;
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.pBuffer = body.data();
    chunk.BufferLength = body.size();
    res.EntityChunkCount = 1;
    res.pEntityChunks = &chunk;
    res.UnknownHeaderCount = static_cast<uint16_t>(extra.size());
    res.pUnknownHeaders = extra.data();
    return HttpSendHttpResponse(queue_, req->RequestId, 0, &res, nullptr, nullptr, nullptr, 0, nullptr,
                                nullptr);
  }

  // curl in the background; its output (-w after the body) when it ends.
  static std::future<std::string> Curl(const std::string& args) {
    return std::async(std::launch::async, [args] {
      std::string out;
      zt::Shell("curl -s -m 20 -w ' %{http_code}' " + args, &out);
      return out;
    });
  }

  // A connection from the loopback address `from` that has sent `bytes`.
  int Send(const char* from, const std::string& bytes) const {
    const int s = zt::Connect(from, port_);
    EXPECT_GE(s, 0) << from;
    EXPECT_TRUE(zt::SendAll(s, bytes));
    return s;
  }
  // What the peer reads until the server closes ("<closed>" then) or 10 s
  // pass.
  static std::string ReadToClose(int s) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return out;
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) return out + "<closed>";
      out.append(buf, static_cast<size_t>(n));
    }
  }

  HTTP_ID session_ = 0, group_ = 0;
  HTTP_QUEUE queue_ = nullptr;
  int port_ = 0;
};

TEST_F(Layer, ClosingTheQueueEndsABlockedReceive) {
  std::promise<uint32_t> result;
  std::thread receiver([&] { result.set_value(Receive().rc); });
  std::this_thread::yield();
  ASSERT_EQ(HttpCloseRequestQueue(queue_), 0u);
  receiver.join();
  EXPECT_EQ(result.get_future().get(), static_cast<uint32_t>(HTTPAPI_OPERATION_ABORTED));
  EXPECT_EQ(Receive().rc, static_cast<uint32_t>(HTTPAPI_OPERATION_ABORTED));
  // the fixture's close finds it closed already
  queue_ = nullptr;
  ASSERT_EQ(HttpCreateRequestQueue(2, nullptr, nullptr, 0, &queue_), 0u);
}

// A body past the memory part is read back whole, then 38; the answer comes
// from a file descriptor at an offset.
TEST_F(Layer, BodyReadsToItsEndAndAFileAnswers) {
  ASSERT_EQ(Add(At(port_), 7), 0u);
  std::string data;
  for (int i = 0; data.size() < 3 * 1024 * 1024 + 5; ++i) data += std::to_string(i) + ",";
  const std::string file = zt::Root() + "/body.bin";
  zt::WriteFile(file, data);
  auto client = Curl("--data-binary @" + file + " 'http://127.0.0.1:" + std::to_string(port_) + "/up?x=1'");
  Received r = Receive();
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.Url(), "/up?x=1");
  EXPECT_EQ(r.req()->Verb, HttpVerbPOST);
  EXPECT_EQ(r.req()->UrlContext, 7u);
  EXPECT_TRUE(r.req()->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS);
  std::string got;
  char piece[65536];
  uint32_t n = 0, rc = 0;
  while ((rc = HttpReceiveRequestEntityBody(queue_, r.req()->RequestId, 0, piece, sizeof piece, &n, nullptr)) == 0)
    got.append(piece, n);
  EXPECT_EQ(rc, static_cast<uint32_t>(HTTPAPI_HANDLE_EOF));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();

  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  HTTP_RESPONSE res{};
  res.StatusCode = 200;
  HTTP_DATA_CHUNK chunk{};
  chunk.DataChunkType = HttpDataChunkFromFileHandle;
  chunk.FileHandle = fd;
  chunk.StartingOffset = 2;
  chunk.Length = 6;
  res.EntityChunkCount = 1;
  res.pEntityChunks = &chunk;
  EXPECT_EQ(HttpSendHttpResponse(queue_, r.req()->RequestId, 0, &res, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            0u);
  close(fd);  // the layer keeps its own
  EXPECT_EQ(client.get(), data.substr(2, 6) + " 200");

  // parts read into the answer and parts sent from the file, with the rest
  // of the file (UINT64_MAX) and past its end cut to it
  const struct {
    uint64_t offset, length;
  } parts[] = {{0, 65536}, {1, 65536}, {100, UINT64_MAX}, {data.size() - 10, 1000}, {data.size(), 0}};
  for (const auto& part : parts) {
    SCOPED_TRACE(std::to_string(part.offset) + "+" + std::to_string(part.length));
    auto again = Curl("-o - 'http://127.0.0.1:" + std::to_string(port_) + "/part'");
    Received p = Receive();
    ASSERT_EQ(p.rc, 0u);
    const int part_fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    chunk.FileHandle = part_fd;
    chunk.StartingOffset = part.offset;
    chunk.Length = part.length;
    EXPECT_EQ(HttpSendHttpResponse(queue_, p.req()->RequestId, 0, &res, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              0u);
    close(part_fd);
    const std::string want = data.substr(part.offset, part.length == UINT64_MAX ? std::string::npos : part.length);
    const std::string answer = again.get();
    EXPECT_EQ(answer.size(), want.size() + 4);
    EXPECT_TRUE(answer == want + " 200");
  }
}

// A header block over 16 KiB is answered by the layer and never queued; the
// next request is served. The answer's extra headers may repeat.
TEST_F(Layer, OversizedHeaderBlockIsRefusedAndTheNextServed) {
  ASSERT_EQ(Add(At(port_), 1), 0u);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(Curl("-H 'X-Big: " + std::string(20 * 1024, 'a') + "' " + url + "/big").get(), " 431");
  {
    // just within the limit: queued whole, and the connection's memory holds it
    auto within = Curl("-H 'X-Big: " + std::string(16 * 1024 - 120, 'w') + "' " + url + "/within");
    Received w = Receive();
    ASSERT_EQ(w.rc, 0u);
    EXPECT_EQ(w.Url(), "/within");
    EXPECT_EQ(Reply(w.req(), 200, "", {}), 0u);
    EXPECT_EQ(within.get(), " 200");
  }
  auto client = Curl("-D - -o /dev/null " + url + "/next");
  Received r = Receive();
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.Url(), "/next");
  const std::string n = "WWW-Authenticate", a = "Negotiate", b = "NTLM";
  std::vector<HTTP_UNKNOWN_HEADER> extra = {
      {static_cast<uint16_t>(n.size()), static_cast<uint16_t>(a.size()), n.c_str(), a.c_str()},
      {static_cast<uint16_t>(n.size()), static_cast<uint16_t>(b.size()), n.c_str(), b.c_str()}};
  EXPECT_EQ(Reply(r.req(), 401, "", extra), 0u);
  const std::string head = client.get();
  EXPECT_NE(head.find("WWW-Authenticate: Negotiate\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("WWW-Authenticate: NTLM\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), " 401");
}

// The URL whose host is the Host name comes before the port's "*"; a port
// without a "*" URL answers other names 400 itself.
TEST_F(Layer, HostRouting) {
  const int other = zt::FreeLoopbackPort();
  ASSERT_NE(other, port_);
  ASSERT_EQ(Add("http://*:" + std::to_string(port_) + "/", 2), 0u);
  ASSERT_EQ(Add("http://Box.Test:" + std::to_string(port_) + "/", 1), 0u);
  ASSERT_EQ(Add("http://named.test:" + std::to_string(other) + "/", 3), 0u);
  EXPECT_EQ(Add("http://box.test:" + std::to_string(port_) + "/", 9), static_cast<uint32_t>(HTTPAPI_ALREADY_EXISTS));
  EXPECT_EQ(Add("ftp://box.test:1/", 9), static_cast<uint32_t>(HTTPAPI_INVALID_PARAMETER));
  const struct {
    int port;
    const char* host;
    uint64_t context;  // 0: answered 400 by the layer
  } cases[] = {{port_, "BOX.test:1234", 1}, {port_, "box.test", 1}, {port_, "box.tes", 2},
               {port_, "", 2},              {other, "named.test", 3}, {other, "box.test", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " on " + std::to_string(c.port));
    auto client = Curl("-H 'Host: " + std::string(c.host) + "' http://127.0.0.1:" + std::to_string(c.port) + "/r");
    if (c.context == 0) {
      EXPECT_EQ(client.get(), " 400");
      continue;
    }
    Received r = Receive();
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.req()->UrlContext, c.context);
    EXPECT_EQ(Reply(r.req(), 200, "ok"), 0u);
    EXPECT_EQ(client.get(), "ok 200");
  }
}

// IPv6 and IPv4 peers on the one daemon of a port; IPv4 peers are given as
// IPv4 addresses, known headers by their ids, others as pairs.
TEST_F(Layer, PeersOfBothFamilies) {
  ASSERT_EQ(Add(At(port_), 1), 0u);
  const struct {
    const char* host;
    int family;
  } cases[] = {{"[::1]", AF_INET6}, {"127.0.0.1", AF_INET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = Curl("-g -A agent/1 -H 'X-Own: v' http://" + std::string(c.host) + ":" +
                       std::to_string(port_) + "/p");
    Received r = Receive();
    ASSERT_EQ(r.rc, 0u);
    ASSERT_NE(r.req()->pRemoteAddress, nullptr);
    EXPECT_EQ(r.req()->pRemoteAddress->sa_family, c.family);
    EXPECT_EQ(r.req()->pLocalAddress->sa_family, c.family);
    const HTTP_KNOWN_HEADER& agent = r.req()->KnownHeaders[HttpHeaderUserAgent];
    EXPECT_EQ(std::string(agent.pRawValue, agent.RawValueLength), "agent/1");
    bool own = false;
    for (uint16_t i = 0; i < r.req()->UnknownHeaderCount; ++i) {
      const HTTP_UNKNOWN_HEADER& h = r.req()->pUnknownHeaders[i];
      own = own || (std::string(h.pName, h.NameLength) == "X-Own" && std::string(h.pRawValue, h.RawValueLength) == "v");
    }
    EXPECT_TRUE(own);
    EXPECT_EQ(Reply(r.req(), 200, "x"), 0u);
    EXPECT_EQ(client.get(), "x 200");
  }
}

// With schemes on the group a request carries one login entry: without an
// Authorization header "not authenticated", with one "failure".
TEST_F(Layer, LoginEntry) {
  // (a keytab that is not there: no login can succeed)
  const std::string keytab = zt::Root() + "/none.keytab";
  HTTP_SERVER_AUTHENTICATION_INFO auth{1, HTTP_AUTH_ENABLE_NEGOTIATE | HTTP_AUTH_ENABLE_NTLM, keytab.c_str()};
  ASSERT_EQ(HttpSetUrlGroupProperty(group_, HttpServerAuthenticationProperty, &auth, sizeof auth), 0u);
  ASSERT_EQ(Add(At(port_), 1), 0u);
  const struct {
    const char* args;
    uint32_t status;
  } cases[] = {{"", HttpAuthStatusNotAuthenticated}, {"-H 'Authorization: NTLM TlRMTVNTUAAB'", HttpAuthStatusFailure}};
  for (const auto& c : cases) {
    auto client = Curl(std::string(c.args) + " http://127.0.0.1:" + std::to_string(port_) + "/");
    Received r = Receive();
    ASSERT_EQ(r.rc, 0u);
    ASSERT_EQ(r.req()->RequestInfoCount, 1u);
    EXPECT_EQ(r.req()->pRequestInfo[0].AuthStatus, c.status);
    EXPECT_EQ(Reply(r.req(), 403, ""), 0u);
    EXPECT_EQ(client.get(), " 403");
  }
}

// TLS from an enciphered key and its pass phrase; below TLS 1.2 nothing is
// served, and a wrong pass phrase starts no daemon.
TEST_F(Layer, TlsFromAnEncipheredKey) {
  const std::string dir = zt::Root() + "/tls";
  std::string out;
  ASSERT_EQ(zt::Shell("mkdir -p " + dir + " && cd " + dir +
                          " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256"
                          " -pass pass:geheim -out key.pem 2>&1 && openssl req -x509 -key key.pem"
                          " -passin pass:geheim -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                          " -days 2 -out cert.pem 2>&1",
                      &out),
            0)
      << out;
  const std::string cert = zt::ReadFile(dir + "/cert.pem"), key = zt::ReadFile(dir + "/key.pem");
  const uint16_t wrongPort = static_cast<uint16_t>(zt::FreeLoopbackPort());
  HTTP_TLS_CONFIG wrong{wrongPort, cert.c_str(), key.c_str(), "falsch"};
  HTTP_TLS_CONFIG right{0, cert.c_str(), key.c_str(), "geheim"};
  ASSERT_EQ(HttpSetServiceConfiguration(nullptr, HTTP_CONFIG_TLS, &wrong, sizeof wrong, nullptr), 0u);
  ASSERT_EQ(HttpSetServiceConfiguration(nullptr, HTTP_CONFIG_TLS, &right, sizeof right, nullptr), 0u);
  EXPECT_EQ(Add("https://*:" + std::to_string(wrongPort) + "/", 1), static_cast<uint32_t>(HTTPAPI_SHARING_VIOLATION));
  ASSERT_EQ(Add("https://*:" + std::to_string(port_) + "/", 1), 0u);
  EXPECT_EQ(Add(At(port_), 2), static_cast<uint32_t>(HTTPAPI_ALREADY_EXISTS));  // the port speaks TLS
  const std::string url = " https://127.0.0.1:" + std::to_string(port_) + "/s";
  EXPECT_EQ(Curl("--cacert " + dir + "/cert.pem --tlsv1.1 --tls-max 1.1 --ciphers 'DEFAULT:@SECLEVEL=0'" + url).get(), " 000");
  auto client = Curl("--cacert " + dir + "/cert.pem" + url);
  Received r = Receive();
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.Url(), "/s");
  EXPECT_TRUE(r.req()->Flags & HTTP_REQUEST_FLAG_HTTPS);
  EXPECT_EQ(Reply(r.req(), 200, "tls"), 0u);
  EXPECT_EQ(client.get(), "tls 200");
  EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HTTP_CONFIG_TLS, &wrong, sizeof wrong, nullptr), 0u);
  EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HTTP_CONFIG_TLS, &right, sizeof right, nullptr), 0u);
}

}  // namespace

namespace {

// 127.0.0.2 stands for a peer outside the local ranges here.
int AllButTwoAreLocal(const sockaddr* peer) {
  return !(peer->sa_family == AF_INET &&
           reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr == htonl(0x7f000002));
}

// A peer that its URL does not admit is queued at the end of its head
// without its body, and its connection closes after the answer; a local
// peer, or one on a URL that admits every peer, is queued with its body.
TEST_F(Layer, PeerNotAdmittedIsQueuedWithoutItsBody) {
  HTTP_CONNECTIONS_CONFIG peers{static_cast<uint16_t>(port_), 0, 0, 0, AllButTwoAreLocal, nullptr};
  ASSERT_EQ(HttpSetServiceConfiguration(nullptr, HTTP_CONFIG_CONNECTIONS, &peers, sizeof peers, nullptr), 0u);
  ASSERT_EQ(Add(At(port_), 1), 0u);
  ASSERT_EQ(HttpAddUrlToUrlGroup(group_, ("http://open.test:" + std::to_string(port_) + "/").c_str(), 2,
                                 HTTP_URL_FLAG_FOREIGN_PEERS),
            0u);
  const struct {
    const char* from;
    const char* host;
    uint64_t length;  // of the body queued
  } cases[] = {{"127.0.0.2", "box.test", 0}, {"127.0.0.1", "box.test", 5}, {"127.0.0.2", "open.test", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.host);
    const int s = Send(c.from, "POST /up HTTP/1.1\r\nHost: " + std::string(c.host) +
                                   "\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
    Received r = Receive();
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.req()->ContentLength, c.length);
    EXPECT_EQ((r.req()->Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0, c.length > 0);
    char piece[16];
    uint32_t n = 0;
    const uint32_t rc = HttpReceiveRequestEntityBody(queue_, r.req()->RequestId, 0, piece, sizeof piece, &n, nullptr);
    EXPECT_EQ(c.length ? std::string(piece, n) : std::to_string(rc), c.length ? "hello" : "38");
    ASSERT_EQ(Reply(r.req(), c.length ? 200 : 403, ""), 0u);
    const std::string out = ReadToClose(s);
    close(s);
    if (c.length) {
      EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    } else {
      EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << out;
      EXPECT_EQ(out.substr(out.size() - 8), "<closed>") << out;
    }
  }
  EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HTTP_CONFIG_CONNECTIONS, &peers, sizeof peers, nullptr), 0u);
}

}  // namespace
