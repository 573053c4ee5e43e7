// Tests of the socket layer over real loopback sockets, IPv4 and IPv6.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

using namespace nettest;

namespace {

// Truncates to whole milliseconds. The steady clock keeps the time bounds of the tests below valid
// even if the system clock is set while they run.
int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// One expected call of NetRecvLine. A result of 0 or more is the length of the line without its CR
// LF. The negative ones used here are -1 when the peer has closed, -3 when the line does not fit
// the buffer and -4 when the time ran out.
struct Want {
  int result;
  std::string text;  // the line when result >= 0
};

// One input and the reads made on it. The reads share a connection, so each one starts at the byte
// where the one before stopped, and their order matters.
struct LineCase {
  const char* name;
  std::string input;
  bool closeAfter;  // the peer closes after the input, else stays silent
  int size;         // buffer size of NetRecvLine
  std::vector<Want> reads;
};

// In the case of the over-long line, size 10 makes the read take 9 bytes, "012345678", before it
// gives -3. The rest, "9abc" and its CR LF, then reads as a line of 4. A caller that goes on after
// -3 can therefore take the tail of a line for a new one.
const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"bare LF stays in the line", "abc\ndef\r\n", true, 64, {{7, "abc\ndef"}, {-1, ""}}},
      {"CR LF alone", "\r\n", true, 64, {{0, ""}, {-1, ""}}},
      {"bare CR stays", "a\rb\r\nnext\r\n", true, 64, {{3, "a\rb"}, {4, "next"}, {-1, ""}}},
      // size - 4 characters fit; size - 3 give -3 after taking size - 1
      // bytes, which here is the whole line, so the next one reads clean.
      {"longest line that fits", "abcdef\r\nx\r\n", true, 10, {{6, "abcdef"}, {1, "x"}}},
      {"one character too long", "abcdefg\r\nnext\r\n", true, 10, {{-3, ""}, {4, "next"}}},
      {"over-long line leaves its rest", "0123456789abc\r\nz\r\n", true, 10,
       {{-3, ""}, {4, "9abc"}, {1, "z"}}},
      {"peer closes inside a line", "ab", true, 64, {{-1, ""}}},
      {"silent peer", "ab", false, 64, {{-4, ""}}},
      {"silent peer after a line", "ok\r\n", false, 64, {{2, "ok"}, {-4, ""}}},
  };
  return cases;
}

// The parameters are the address family, 1 for IPv4 and 2 for IPv6, and the trickle flag that is
// handed to Feeder.
class LineTest : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(LineTest, RecvLineResults) {
  auto [family, trickle] = GetParam();
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that bytes one case leaves unread cannot reach the next.
    // The feeder is declared after the pair whose client socket it uses, so it is destroyed first;
    // keep this order.
    Pair pair(family);
    Feeder feeder(pair.client, c.input, trickle, c.closeAfter);
    for (const Want& want : c.reads) {
      // No case may have a size above 64, since c.size is what NetRecvLine is told about this
      // buffer. The filling of X makes a missing terminator show up as extra characters in the
      // comparison.
      char buf[64];
      memset(buf, 'X', sizeof buf);
      // A silent peer is given 300 ms; everything else has ample time.
      int got = NetRecvLine(pair.server, nullptr, buf, c.size, want.result == -4 ? 300 : 10000);
      // A wrong result ends the test, because the later reads would start at the wrong place in
      // the stream.
      ASSERT_EQ(got, want.result);
      if (got >= 0) {
        EXPECT_EQ(std::string(buf), want.text);
      }
    }
  }
}

// The line reader that allocates its result and the reader of an exact count, each on a connection
// of its own.
TEST_P(LineTest, RecvLongLineAndExact) {
  auto [family, trickle] = GetParam();
  {
    Pair pair(family);
    // Gives three reads: 7 characters with the bare LF kept, then an empty line, then "rest",
    // which has no line end before the peer closes and so counts as -1 and not as a line.
    Feeder feeder(pair.client, "abc\ndef\r\n\r\nrest", trickle, true);
    char* line = nullptr;
    ASSERT_EQ(NetRecvLongLine(pair.server, nullptr, &line, 2000), 7);
    EXPECT_STREQ(line, "abc\ndef");
    free(line);
    ASSERT_EQ(NetRecvLongLine(pair.server, nullptr, &line, 2000), 0);
    EXPECT_STREQ(line, "");
    // An empty line is an allocated string too, so the caller has to free it just like a longer
    // one.
    free(line);
    // A value that is neither null nor a real pointer: the check for nullptr below passes only if
    // the failing call itself cleared it. It must not be freed or read.
    line = reinterpret_cast<char*>(1);
    EXPECT_EQ(NetRecvLongLine(pair.server, nullptr, &line, 2000), -1);
    EXPECT_EQ(line, nullptr);
  }
  {
    Pair pair(family);
    // The peer stays open here, so that the read after the tenth byte runs into its time limit
    // (-4) and does not see a close (-1).
    Feeder feeder(pair.client, "0123456789", trickle, false);
    char buf[16] = {};
    // The 4 and 6 bytes use up the ten sent. A count of 0 asks for nothing, so it succeeds at once
    // even though the peer is silent.
    EXPECT_EQ(NetRecvExact(pair.server, nullptr, buf, 4, 2000), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(NetRecvExact(pair.server, nullptr, buf, 6, 2000), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(NetRecvExact(pair.server, nullptr, buf, 1, 200), -4);
    EXPECT_EQ(NetRecvExact(pair.server, nullptr, buf, 0, 200), 0);
  }
}

// Two families times two ways of feeding make four instances of each LineTest.
INSTANTIATE_TEST_SUITE_P(Families, LineTest,
                         testing::Combine(testing::Values(1, 2), testing::Bool()),
                         [](const auto& info) {
                           // Test names may hold only letters and digits and must differ within
                           // the suite, so both parameters go into the name, as in
                           // "IPv6ByteByByte".
                           return std::string(std::get<0>(info.param) == 1 ? "IPv4" : "IPv6") +
                                  (std::get<1>(info.param) ? "ByteByByte" : "Whole");
                         });

TEST(Socket, LongLineGrowsToItsCapAndNoFurther) {
  Pair pair(1);
  std::string longLine(100000, 'x');
  std::string tooLong(NET_LONG_LINE_MAX - 1, 'y');  // with CR LF one byte over
  Feeder feeder(pair.client, longLine + "\r\n" + tooLong + "\r\n", false, true);
  char* line = nullptr;
  ASSERT_EQ(NetRecvLongLine(pair.server, nullptr, &line, 10000), 100000);
  EXPECT_EQ(std::string(line), longLine);
  free(line);
  line = reinterpret_cast<char*>(1);
  // The second line is NET_LONG_LINE_MAX - 1 characters plus CR LF, which makes NET_LONG_LINE_MAX
  // + 1 bytes. The read takes all but the last of them and gives up, again with the pointer
  // cleared.
  EXPECT_EQ(NetRecvLongLine(pair.server, nullptr, &line, 10000), -3);
  EXPECT_EQ(line, nullptr);
  // Exactly the cap was taken: the LF of the over-long line is next.
  char buf[8];
  EXPECT_EQ(NetRecvExact(pair.server, nullptr, buf, 1, 2000), 1);
  EXPECT_EQ(buf[0], '\n');
}

// A line is taken off the socket up to its LF and no further, so a protocol
// can hand the socket to a TLS handshake right after it.
TEST(Socket, LineReaderTakesNothingBeyondTheLine) {
  Pair pair(2);
  // All 13 bytes go out in one call: 8 of the word, 2 of the line end and 3 that stand for the
  // start of a handshake. The reader thus has the chance to take too much.
  ASSERT_EQ(NetSendAll(pair.client, nullptr, "STARTTLS\r\n\x16\x03\x01", 13), 13);
  char buf[64];
  ASSERT_EQ(NetRecvLine(pair.server, nullptr, buf, sizeof buf, 2000), 8);
  EXPECT_STREQ(buf, "STARTTLS");
  ASSERT_EQ(NetWaitReadable(pair.server, 2), 1);
  // A plain recv, past the socket layer: it finds the three bytes only if they are still in the
  // kernel and not in some buffer of NetRecvLine.
  EXPECT_EQ(recv(pair.server, buf, sizeof buf, 0), 3);
  EXPECT_EQ(memcmp(buf, "\x16\x03\x01", 3), 0);
}

TEST(Socket, AcceptedSocketsAreNonBlockingAndCloseOnExec) {
  Pair pair(1);
  EXPECT_TRUE(fcntl(pair.server, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(pair.server, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(pair.client, F_GETFL) & O_NONBLOCK);
  char c;
  EXPECT_EQ(NetRecvRaw(pair.server, nullptr, &c, 1), -1);  // would block, not hang
  NetAddress peer, local;
  uint16_t peerPort = 0, localPort = 0;
  // The two ends of one connection must agree: the peer as seen by the accepted socket is the
  // local address and port of the connecting one.
  ASSERT_EQ(NetGetPeerAddress(pair.server, &peer, &peerPort), 1);
  ASSERT_EQ(NetGetLocalAddress(pair.client, &local, &localPort), 1);
  EXPECT_EQ(NetAddressEqual(&peer, &local), 1);
  EXPECT_EQ(peerPort, localPort);
  EXPECT_EQ(NetIsConnected(pair.client), 1);
  // A listening socket has no peer. The address still holds the result of the call above, so
  // family 0 shows that a failing call clears it.
  EXPECT_EQ(NetGetPeerAddress(pair.listener, &peer, nullptr), 0);
  EXPECT_EQ(peer.family, 0);
}

// IPv6 listeners take only IPv6, so both families can listen on one port.
TEST(Socket, BothFamiliesListenOnOnePort) {
  // Port 0 lets the system choose. The IPv6 listener then asks for that same number, which would
  // fail if it also claimed IPv4.
  int v4 = NetListenTcp(1, 0);
  ASSERT_GE(v4, 0);
  uint16_t port = 0;
  ASSERT_EQ(NetGetLocalAddress(v4, nullptr, &port), 1);
  int v6 = NetListenTcp(2, port);
  ASSERT_GE(v6, 0);
  for (int family : {1, 2}) {
    NetAddress lo = Loopback(family);
    // The kernel completes the handshake through the listener's queue before anyone accepts, so
    // one thread can connect first and accept afterwards.
    int c = NetConnectAddress(&lo, port);
    ASSERT_GE(c, 0);
    int listener = family == 1 ? v4 : v6;
    ASSERT_EQ(NetWaitReadable(listener, 5), 1);
    NetAddress peer;
    int s = NetAccept(listener, &peer, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer.family, family);
    close(s);
    close(c);
  }
  // 3 is neither of the two families, so this is refused whatever the port.
  EXPECT_EQ(NetListenTcp(3, port), -1);
  close(v4);
  close(v6);
}

TEST(Socket, PortInUseIsRetriedWithOneWarningThenReported) {
  // This socket keeps the port for the whole test, so that every retry below fails.
  int holder = NetListenTcp(1, 0);
  ASSERT_GE(holder, 0);
  uint16_t port = 0;
  ASSERT_EQ(NetGetLocalAddress(holder, nullptr, &port), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NetListenTcp(1, port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  int64_t took = MsSince(start);
  // The lower bound proves that the call really kept retrying before it gave up; the upper one
  // that it does not retry for ever.
  EXPECT_GE(took, 4500);
  EXPECT_LT(took, 15000);
  // The log carries the Winsock name of the error although errno holds EADDRINUSE. The port number
  // in the text keeps messages about other ports out of the counts.
  std::string error = "network error: unable to bind to port " + std::to_string(port) +
                      " (IPv4): WSAEADDRINUSE";
  ASSERT_TRUE(WaitForLog(error, 3000));
  EXPECT_EQ(CountInLog(error), 1);
  EXPECT_EQ(CountInLog("network warning: port " + std::to_string(port) +
                       " already in use, retrying ..."),
            1);
  close(holder);
}

TEST(Socket, ConnectRefusedAndBadArguments) {
  // Opening and closing a listener yields a port number that was free a moment ago, which is the
  // way to get a refusal without a fixed port.
  int l = NetListenTcp(1, 0);
  uint16_t port = 0;
  NetGetLocalAddress(l, nullptr, &port);
  close(l);  // nobody listens there now
  NetAddress lo = Loopback(1);
  EXPECT_EQ(NetConnectAddress(&lo, port), -1);
  EXPECT_STREQ(NetErrorName(errno), "WSAECONNREFUSED");
  EXPECT_EQ(NetConnectAddress(&lo, 0), -1);
  EXPECT_EQ(NetConnectHost("", 80), -1);
  EXPECT_EQ(NetConnectHost("localhost", 0), -1);
  // The top-level domain "invalid" is reserved and never exists, so the name cannot resolve.
  EXPECT_EQ(NetConnectHost("no-such-host.invalid", 80), -1);
  EXPECT_EQ(Net4ConnectAddress(0, 80), -1);
}

// A peer whose accept queue is full never answers the handshake: the
// connect gives up at its limit instead of waiting for the kernel's.
TEST(Socket, ConnectGivesUpAtItsTimeLimit) {
  // Made by hand because the test needs a backlog of 0, and NetListenTcp has no parameter for it.
  // The port stays 0 in the bind, and getsockname reads back the one chosen.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  // The first value limits connecting, the second sending. The call names no socket, so the limits
  // hold for later connections too until they are set back to 0 below.
  NetSetTimeLimits(300, 0);
  NetAddress lo = Loopback(1);
  std::vector<int> open;
  bool timedOut = false;
  // Even with a backlog of 0 the kernel queues a connection or so, hence the first attempts may
  // succeed. The loop goes on until one times out, eight at most.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto start = std::chrono::steady_clock::now();
    int fd = NetConnectAddress(&lo, ntohs(sa.sin_port));
    if (fd >= 0) {
      // Kept open, and never accepted, so that the queue stays full for the next attempt.
      open.push_back(fd);
      continue;
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(MsSince(start), 5000);
    timedOut = true;
  }
  NetSetTimeLimits(0, 0);
  EXPECT_TRUE(timedOut);
  for (int fd : open) close(fd);
  close(l);
}

// A peer that stops reading: the sender gives up once nothing moved for the
// send limit.
TEST(Socket, SendToAPeerThatStopsReadingGivesUp) {
  Pair pair(1);
  // 64 MiB, far more than the socket buffers of both ends take up, so the sending must come to a
  // stop when the client reads nothing.
  std::vector<char> big(64 << 20, 'x');
  NetSetTimeLimits(0, 300);
  auto start = std::chrono::steady_clock::now();
  // The result is -2 even though part of the data went out; the caller does not learn how much.
  EXPECT_EQ(NetSendAll(pair.server, nullptr, big.data(), static_cast<int>(big.size())), -2);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(MsSince(start), 20000);
  NetSetTimeLimits(0, 0);
  EXPECT_EQ(NetSendAll(-1, nullptr, "x", 1), -2);
}

TEST(Socket, SendLineAndFiles) {
  Pair pair(1);
  std::string path = zt::Root() + "/data.bin";
  std::string data;
  // Byte i is the letter i modulo 26, so a range that starts one byte off gives different text.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('A' + i % 26);
  zt::WriteFile(path, data);
  std::string longText(3000, 'L');
  // The count returned includes the CR LF: 5 + 2 here, 3000 + 2 for the long line.
  EXPECT_EQ(NetSendLine(pair.server, nullptr, "short"), 7);
  EXPECT_EQ(NetSendLine(pair.server, nullptr, longText.c_str()), 3002);
  EXPECT_EQ(NetSendFile(pair.server, nullptr, path.c_str()), 5000);
  // Both ends of the range are inclusive, so 2 to 4 is 3 bytes and 2047 to 4099 is 2053. An end
  // before the start sends nothing, and an end past the file is cut: 4990 to 6000 sends the last
  // 10 of 5000 bytes.
  EXPECT_EQ(NetSendFileRange(pair.server, nullptr, path.c_str(), 2, 4), 3);
  EXPECT_EQ(NetSendFileRange(pair.server, nullptr, path.c_str(), 2047, 4099), 2053);
  EXPECT_EQ(NetSendFileRange(pair.server, nullptr, path.c_str(), 7, 6), 0);
  EXPECT_EQ(NetSendFileRange(pair.server, nullptr, path.c_str(), 4990, 6000), 10);
  EXPECT_EQ(NetSendFile(pair.server, nullptr, (path + ".missing").c_str()), 0);
  std::string want = "short\r\n" + longText + "\r\n" + data + data.substr(2, 3) +
                     data.substr(2047, 2053) + data.substr(4990);
  std::vector<char> got(want.size());
  // The 10075 bytes were all sent before this first read, so they must fit into the socket
  // buffers. Much larger data would need a reader running beside the sends.
  ASSERT_EQ(NetRecvExact(pair.client, nullptr, got.data(), static_cast<int>(got.size()), 5000),
            static_cast<int>(want.size()));
  // Compared inside EXPECT_TRUE, so that a failure does not print both texts.
  EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
}

TEST(Socket, UdpBothFamilies) {
  for (int family : {1, 2}) {
    SCOPED_TRACE(family);
    // This socket is bound to any address and the other to loopback only, so the sender's address
    // seen below has one possible value.
    int a = NetBindUdp(family, 0);
    NetAddress lo = Loopback(family);
    int b = NetBindUdpAddress(&lo, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    uint16_t portA = 0, portB = 0;
    NetGetLocalAddress(a, nullptr, &portA);
    NetGetLocalAddress(b, nullptr, &portB);
    char buf[32];
    NetAddress from;
    uint16_t fromPort = 0;
    // No datagram waiting is 0, with or without a time limit, and not an error. A missing buffer
    // is -1.
    EXPECT_EQ(NetRecvFrom(a, buf, sizeof buf, &from, &fromPort), 0);
    EXPECT_EQ(NetRecvFromTimeout(a, buf, sizeof buf, 1, &from, &fromPort), 0);
    EXPECT_EQ(NetSendTo(b, &lo, portA, "ping", 4), 4);
    EXPECT_EQ(NetRecvFromTimeout(a, buf, sizeof buf, 5, &from, &fromPort), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    EXPECT_EQ(NetAddressEqual(&from, &lo), 1);
    EXPECT_EQ(fromPort, portB);
    EXPECT_EQ(NetRecvFrom(a, nullptr, 4, &from, &fromPort), -1);
    close(a);
    close(b);
  }
  // The Net4 functions take and return addresses in network byte order, hence the htonl; ports go
  // in as they came out.
  uint32_t lo4 = htonl(INADDR_LOOPBACK);
  int a = Net4BindUdp(lo4, 0);
  int b = Net4BindUdp(0, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  uint16_t portA = 0;
  uint32_t addr = 0;
  ASSERT_EQ(Net4GetLocalPort(a, &addr, &portA), 1);
  EXPECT_EQ(addr, lo4);
  EXPECT_EQ(Net4SendTo(b, lo4, portA, "pong", 4), 4);
  char buf[8];
  uint16_t fromPort = 0;
  EXPECT_EQ(Net4RecvFromTimeout(a, buf, sizeof buf, 5, &addr, &fromPort), 4);
  // The one datagram was taken by the call before, so this one finds nothing and returns at once.
  EXPECT_EQ(Net4RecvFrom(a, buf, sizeof buf, &addr, &fromPort), 0);
  close(a);
  close(b);
}

TEST(Socket, Ipv4Family) {
  int l = Net4ListenTcp(0);
  ASSERT_GE(l, 0);
  uint16_t port = 0;
  uint32_t addr = 0;
  ASSERT_EQ(Net4GetLocalPort(l, &addr, &port), 1);
  EXPECT_EQ(Net4Resolve("127.0.0.1"), htonl(INADDR_LOOPBACK));
  // A failed lookup gives 0, the same value as the address 0.0.0.0.
  EXPECT_EQ(Net4Resolve(""), 0u);
  int c = Net4ConnectHost("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ASSERT_EQ(NetWaitReadable(l, 5), 1);
  int s = NetAccept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  uint16_t peerPort = 0, localPort = 0;
  ASSERT_EQ(Net4GetPeerPort(s, &addr, &peerPort), 1);
  ASSERT_EQ(Net4GetLocalPort(c, nullptr, &localPort), 1);
  EXPECT_EQ(peerPort, localPort);
  EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
  char name[64];
  NetAddress lo = Loopback(1);
  ASSERT_EQ(NetGetNameInfo(name, sizeof name, &lo), 1);
  EXPECT_STREQ(name, "localhost");
  NetAddress none{};
  // The buffer still holds "localhost" from the call above, so the empty text shows that a failure
  // clears it.
  EXPECT_EQ(NetGetNameInfo(name, sizeof name, &none), 0);
  EXPECT_STREQ(name, "");
  // The loopback address is named "localhost": that is no name.
  EXPECT_EQ(Net4ReverseLookup(name, sizeof name, htonl(INADDR_LOOPBACK)), 0);
  EXPECT_STREQ(name, "");
  close(s);
  close(c);
  close(l);
}

// --- texts and address tests ---

NetAddress V6(const char* text, uint32_t scope = 0) {
  NetAddress a{};
  a.family = 2;
  // An EXPECT and not an ASSERT, because the fatal kind can only be used in functions that return
  // void. The text is added to name the faulty table entry.
  EXPECT_EQ(inet_pton(AF_INET6, text, a.address), 1) << text;
  a.scope = scope;
  return a;
}

// Fills the first four bytes of the address; the others stay zero.
NetAddress V4(const char* text) {
  NetAddress a{};
  a.family = 1;
  EXPECT_EQ(inet_pton(AF_INET, text, a.address), 1) << text;
  return a;
}

// The longest run of zero groups becomes "::", the first one where two are equal, and even a
// single zero group is shortened if there is no longer run. The scope is written after "%" only
// when it is not 0.
TEST(NetText, AddressTextsAndLocalRanges) {
  struct Case {
    NetAddress address;
    const char* text;
    int local;
  };
  const Case cases[] = {
      {V6("::1"), "[::1]", 1},
      {V6("::"), "[::]", 0},
      {V6("fe80::1", 4), "[fe80::1%4]", 1},
      {V6("2001:db8:0:0:0:0:0:1"), "[2001:db8::1]", 0},
      {V6("::ffff:10.0.0.1"), "[::ffff:10.0.0.1]", 0},
      {V6("::10.0.0.1"), "[::10.0.0.1]", 0},
      {V6("2001:db8:0:1:0:0:0:1"), "[2001:db8:0:1::1]", 0},
      {V6("1:0:0:2:0:0:3:4"), "[1::2:0:0:3:4]", 0},
      {V6("1:0:2:3:4:5:6:7"), "[1::2:3:4:5:6:7]", 0},
      {V6("1:2:3:4:5:6:7:0"), "[1:2:3:4:5:6:7::]", 0},
      {V6("1:2:3:4:5:6:7:8"), "[1:2:3:4:5:6:7:8]", 0},
      {V6("ABCD:EF::"), "[abcd:ef::]", 0},
      {V6("fc00::1"), "[fc00::1]", 0},
      {V6("fd12::1"), "[fd12::1]", 1},
      {V6("febf::1"), "[febf::1]", 1},
      {V6("fec0::1"), "[fec0::1]", 0},
      {V4("172.15.0.1"), "172.15.0.1", 0},
      {V4("172.16.0.1"), "172.16.0.1", 1},
      {V4("172.31.255.255"), "172.31.255.255", 1},
      {V4("172.32.0.1"), "172.32.0.1", 0},
      {V4("100.64.0.1"), "100.64.0.1", 0},
      {V4("0.1.2.3"), "0.1.2.3", 1},
      {V4("10.255.0.1"), "10.255.0.1", 1},
      {V4("127.0.0.1"), "127.0.0.1", 1},
      {V4("169.254.9.9"), "169.254.9.9", 1},
      {V4("169.255.0.1"), "169.255.0.1", 0},
      {V4("192.0.2.200"), "192.0.2.200", 1},
      {V4("192.0.3.1"), "192.0.3.1", 0},
      {V4("192.88.99.1"), "192.88.99.1", 1},
      {V4("192.168.1.1"), "192.168.1.1", 1},
      {V4("198.18.0.1"), "198.18.0.1", 1},
      {V4("198.19.255.255"), "198.19.255.255", 1},
      {V4("198.20.0.1"), "198.20.0.1", 0},
      {V4("223.255.255.255"), "223.255.255.255", 0},
      {V4("224.0.0.1"), "224.0.0.1", 1},
      {V4("255.255.255.255"), "255.255.255.255", 1},
      {V4("8.8.8.8"), "8.8.8.8", 0},
  };
  for (const Case& c : cases) {
    char text[64];
    EXPECT_STREQ(NetAddressToText(text, sizeof text, &c.address), c.text);
    EXPECT_EQ(NetIsLocalAddress(&c.address), c.local) << c.text;
  }
  // Family 0 stands for no address: its text is empty, which must replace the "junk", and it is
  // not local.
  NetAddress none{};
  char text[8] = "junk";
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &none), "");
  EXPECT_EQ(NetIsLocalAddress(&none), 0);
  // A text cut at the buffer size stays terminated.
  NetAddress v6 = V6("2001:db8::1");
  // Eight bytes leave room for 7 characters and the terminator.
  EXPECT_STREQ(NetAddressToText(text, sizeof text, &v6), "[2001:d");
}

TEST(NetText, AddressEquality) {
  // The first two differ in scope alone and still count as equal, so equality does not tell two
  // links apart.
  NetAddress a = V6("fe80::1", 1), b = V6("fe80::1", 7), c = V4("10.0.0.1");
  NetAddress d = c;
  d.address[5] = 0xff;  // a netmask byte is no part of an IPv4 address
  EXPECT_EQ(NetAddressEqual(&a, &b), 1);
  EXPECT_EQ(NetAddressEqual(&c, &d), 1);
  EXPECT_EQ(NetAddressEqual(&a, &c), 0);
  EXPECT_EQ(NetAddressEqual(&a, nullptr), 0);
  NetAddress zero{};
  // An address of family 0 equals nothing, not even itself.
  EXPECT_EQ(NetAddressEqual(&zero, &zero), 0);
  sockaddr_storage ss;
  int len = 0;
  ASSERT_EQ(NetMakeSockaddr(reinterpret_cast<sockaddr*>(&ss), &len, &b, 80), 1);
  // The length must be that of the family's own structure, sockaddr_in6 with 28 bytes or
  // sockaddr_in with 16, and not that of the storage around it.
  EXPECT_EQ(len, 28);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 7u);
  ASSERT_EQ(NetMakeSockaddr(reinterpret_cast<sockaddr*>(&ss), &len, &c, 80), 1);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(NetMakeSockaddr(reinterpret_cast<sockaddr*>(&ss), &len, &zero, 80), 0);
}

TEST(NetText, UrlDecodeAndHex) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A percent sign without two hex digits behind it stays as it is. A decoded byte is not
  // converted to another character set: %e4 becomes the single byte 0xE4.
  const Case url[] = {
      {"a+b", "a b"}, {"%41%42", "AB"}, {"100%", "100%"}, {"%4", "%4"},
      {"%4g", "%4g"}, {"%zz1", "%zz1"}, {"%e4x", "\xe4x"}, {"", ""},
  };
  for (const Case& c : url) {
    // The decoding works in place, so the literal is copied into a writable buffer first.
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    NetUrlDecode(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  char path[] = "a/b/c";
  char* end = NetSlashToBackslash(path);
  EXPECT_STREQ(path, "a\\b\\c");
  // The pointer returned is that of the terminator, 5 characters on.
  EXPECT_EQ(end, path + 5);
  char hex[16];
  EXPECT_EQ(NetHexEncode(hex, "\x01\xab\xff", 3), 6);
  EXPECT_STREQ(hex, "01abff");
  // Hex decoding never writes past the size it is given: the byte behind
  // it keeps its guard value.
  struct Hex { const char* text; size_t size; int ret; std::string want; } hexes[] = {
      {"01 ab\tFF", 8, 3, std::string("\x01\xab\xff", 3)},
      {"12 3", 8, 2, std::string("\x12\x30", 2)},
      {"0102030405", 2, 2, std::string("\x01\x02", 2)},
      {"010 2", 1, 1, std::string("\x01", 1)},
      {"123", 2, 2, std::string("\x12\x30", 2)},
      {"abcd", 0, 0, ""},
      {"12x34", 8, 1, "\x12"},
  };
  for (const Hex& h : hexes) {
    // One byte more than the largest size in the table, so that there is a guard byte at
    // bytes[h.size] in every case.
    uint8_t bytes[9];
    memset(bytes, 0xEE, sizeof bytes);
    // Blanks and tabs are skipped, and another character ends the decoding, so "12x34" gives one
    // byte. A last single digit becomes the high half of a byte: "123" gives 0x12 and 0x30.
    EXPECT_EQ(NetHexDecode(bytes, h.size, h.text), h.ret) << h.text << " in " << h.size;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(h.ret)), h.want) << h.text;
    EXPECT_EQ(bytes[h.size], 0xEE) << h.text << " in " << h.size;
  }
}

TEST(NetText, ErrorNames) {
  EXPECT_STREQ(NetErrorName(0), "No Error");
  EXPECT_STREQ(NetErrorName(EWOULDBLOCK), "WSAEWOULDBLOCK");
  EXPECT_STREQ(NetErrorName(ECONNRESET), "WSAECONNRESET");
  // The same function names errno values and the resolver's EAI codes. They do not collide, since
  // the latter are negative in glibc.
  EXPECT_STREQ(NetErrorName(EAI_NONAME), "WSAHOST_NOT_FOUND");
  EXPECT_STREQ(NetErrorName(EAI_AGAIN), "WSATRY_AGAIN");
  EXPECT_STREQ(NetErrorName(99999), "Unknown Error (99999)");
}

// The texts returned for unknown codes and for addresses without an output
// buffer belong to the calling thread: another thread's call does not
// change them under it.
TEST(NetText, ReturnedTextsArePerThread) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      NetAddress a{};
      a.family = 1;
      a.address[0] = 10;
      // Each thread has its own number in both texts, so a buffer shared between threads would
      // show the text of another.
      a.address[3] = static_cast<uint8_t>(t);
      std::string wantError = "Unknown Error (" + std::to_string(90000 + t) + ")";
      std::string wantText = "10.0.0." + std::to_string(t);
      for (int i = 0; i < 20000; ++i) {
        const char* e = NetErrorName(90000 + t);
        const char* s = NetAddressToText(nullptr, 0, &a);
        // Compared only after both calls, which leaves the other threads time to overwrite a text
        // that was not this thread's own.
        if (wantError != e || wantText != s) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Socket, ResolveNumericAndFamilies) {
  NetAddress a;
  // Family 0 accepts either family, and the result tells which one it was. With a family given, a
  // numeric address of the other one is refused.
  ASSERT_EQ(NetResolve(&a, 0, "127.0.0.1"), 1);
  EXPECT_EQ(a.family, 1);
  ASSERT_EQ(NetResolve(&a, 2, "::1"), 1);
  EXPECT_EQ(a.family, 2);
  EXPECT_EQ(NetResolve(&a, 2, "127.0.0.1"), 0);
  EXPECT_EQ(NetResolve(&a, 1, ""), 0);
  EXPECT_EQ(NetResolve(&a, 0, "no-such-host.invalid"), 0);
  // A failed lookup leaves its reason in errno in a form that NetErrorName understands, so it has
  // to be read before another call changes it.
  EXPECT_STREQ(NetErrorName(errno), "WSAHOST_NOT_FOUND");
}

}  // namespace
