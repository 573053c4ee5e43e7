// SSDP: the datagram parser and lines, the address choice for LOCATION, the
// timers and the peer table with given times, the status texts of the
// description server; and, each in a network namespace of its own with only
// loopback up, the announcements byte for byte, the search answers, the
// description server and the switch that keeps SSDP off.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/profile.h"
#include "net/ssdp/ssdp.h"
#include "net/ssdp/ssdpweb.h"
#include "net/tests/httpd_cases.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

NetAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int maskBits = 0) {
  NetAddress n{};
  n.family = 1;
  n.address[0] = a;
  n.address[1] = b;
  n.address[2] = c;
  n.address[3] = d;
  const uint32_t mask = maskBits ? ~uint32_t{0} << (32 - maskBits) : 0;
  for (int i = 0; i < 4; ++i) n.address[4 + i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
  return n;
}

std::string SsdpLogText() {
  char folder[ZUVA_MAX_PATH];
  LogGetFolder(folder, sizeof folder);
  return zt::ReadFile(std::string(folder) + "/ssdp.log");
}

bool WaitSsdpLogFor(const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (SsdpLogText().find(text) != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// --- lines and messages -------------------------------------------------------

TEST(SsdpLines, ReadLineTakesEachEnding) {
  const struct {
    std::string data, line;
    size_t consumed;
  } cases[] = {
      {"ab\r\ncd", "ab", 4}, {"ab\ncd", "ab", 3}, {"ab\rcd", "ab", 3}, {"ab\r", "ab", 3},
      {"ab", "ab", 2},       {"\r\n", "", 2},     {"\n\r", "", 1},     {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::string line = "old";
    EXPECT_EQ(SsdpReadLine(&line, c.data.data(), c.data.size()), c.consumed);
    EXPECT_EQ(line, c.line);
  }
}

TEST(SsdpLines, AppendLineWritesWholeLinesOnly) {
  char buf[8];
  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(SsdpAppendLine(buf, sizeof buf, "abcde"), 7u);  // and its terminator
  EXPECT_EQ(std::string(buf), "abcde\r\n");
  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(SsdpAppendLine(buf, sizeof buf, "abcdef"), 0u);
  EXPECT_EQ(buf[0], 'X');
  char small[4];
  EXPECT_EQ(SsdpCopyText(small, sizeof small, "abcdef"), 3u);
  EXPECT_EQ(std::string(small), "abc");
}

TEST(SsdpMessage, ParsesRequestsResponsesAndRefusesTheRest) {
  const struct {
    const char* name;
    std::string data;
    int ok, kind;
    std::string methodOrReason, target;
    unsigned status;
    std::string usn, st;
  } cases[] = {
      {"notify", "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
                 "NTS: ssdp:alive\r\nUSN:  uuid:a::upnp:rootdevice \t\r\nX-DM-STATE: 1\r\n\r\n",
       1, 1, "notify", "*", 0, "uuid:a::upnp:rootdevice", ""},
      {"response in lower case, LF ends", "\n\nhttp/1.1   200 OK  Fine\nst:upnp:rootdevice\nUsN: u\n",
       1, 2, "OK Fine", "", 200, "u", "upnp:rootdevice"},
      {"search, CR ends", "M-SEARCH * HTTP/1.1\rST: ssdp:all\rBogus: x\rno colon\r", 1, 1,
       "m-search", "*", 0, "", "ssdp:all"},
      {"two words", "NOTIFY *\r\nNT: x\r\n", 0, 0, "", "", 0, "", ""},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n", 0, 0, "", "", 0, "", ""},
      {"status 0", "HTTP/1.1 000 OK\r\n", 0, 0, "", "", 0, "", ""},
      {"empty", "\r\n\r\n", 0, 0, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SsdpMessage m;
    ASSERT_EQ(SsdpMessageParse(&m, c.data.data(), c.data.size()), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == 1) {
      EXPECT_EQ(m.method, c.methodOrReason);
      EXPECT_EQ(m.target, c.target);
    } else {
      EXPECT_EQ(m.reason, c.methodOrReason);
      EXPECT_EQ(m.status, c.status);
    }
    EXPECT_EQ(SsdpMessageHeader(&m, SSDP_H_USN), c.usn);
    EXPECT_EQ(SsdpMessageHeader(&m, SSDP_H_ST), c.st);
  }
  // only the table's names stay, in their order
  const std::string notify = cases[0].data;
  SsdpMessage m;
  ASSERT_EQ(SsdpMessageParse(&m, notify.data(), notify.size()), 1);
  std::vector<int> ids;
  for (const auto& h : m.headers) ids.push_back(h.first);
  EXPECT_EQ(ids, (std::vector<int>{SSDP_H_HOST, SSDP_H_NT, SSDP_H_NTS, SSDP_H_USN, SSDP_H_STATE}));
  EXPECT_EQ(SsdpMessageHeaderNumber(&m, SSDP_H_STATE), 1u);
  EXPECT_EQ(SsdpMessageGetHeader(&m, SSDP_H_LOCATION), nullptr);
}

TEST(SsdpAddresses, LocationAddressIsTheFirstLocalOneInTheSubnet) {
  const NetAddress table[] = {V4(192, 168, 1, 10, 24), V4(10, 0, 0, 5, 8),
                              V4(10, 1, 0, 5, 16), V4(127, 0, 0, 1, 8)};
  const struct {
    NetAddress asked;
    int found;
    NetAddress want;
  } cases[] = {
      {V4(192, 168, 1, 77), 1, V4(192, 168, 1, 10)},
      {V4(192, 168, 2, 77), 0, {}},
      {V4(10, 1, 0, 9), 1, V4(10, 0, 0, 5)},  // the first entry in table order
      {V4(127, 0, 0, 1), 1, V4(127, 0, 0, 1)},
      {V4(127, 0, 0, 2), 1, V4(127, 0, 0, 1)},
      {V4(203, 0, 113, 5), 0, {}},
  };
  for (const auto& c : cases) {
    char text[64];
    SCOPED_TRACE(NetAddressToText(text, sizeof text, &c.asked));
    NetAddress out{};
    ASSERT_EQ(SsdpLocalAddressIn(table, 4, &out, &c.asked), c.found);
    if (c.found) {
      EXPECT_TRUE(NetAddressEqual(&out, &c.want));
    }
  }
}

// --- timers and peers with given times ------------------------------------------

// The round in which an announcement is first due again, counted from the
// round of the clock's jump (rounds one second apart after it).
int RoundsUntilAnnounce(int roles, int64_t jumpTo) {
  SsdpTimers t;
  const int64_t start = 1'700'000'000;
  int64_t last = start;  // announced in the first round
  EXPECT_EQ(SsdpTimersRound(&t, roles, start, 0) & SSDP_DUE_ANNOUNCE, SSDP_DUE_ANNOUNCE);
  for (int round = 0; round < 500; ++round) {
    if (SsdpTimersRound(&t, roles, jumpTo + round, last) & SSDP_DUE_ANNOUNCE) return round;
  }
  return -1;
}

TEST(SsdpTimers, AClockJumpPausesTheTimers) {
  const int64_t start = 1'700'000'000;
  // set back an hour: the announcement waits 60 rounds instead of going at once
  EXPECT_EQ(RoundsUntilAnnounce(SSDP_ROLE_SERVER, start - 3600), SSDP_PAUSE_SERVER);
  EXPECT_EQ(RoundsUntilAnnounce(SSDP_ROLE_SERVER | SSDP_ROLE_CLIENT, start - 3600),
            SSDP_PAUSE_SERVER);
  // forwards past the announcement's time: the same pause
  EXPECT_EQ(RoundsUntilAnnounce(SSDP_ROLE_SERVER, start + 7200), SSDP_PAUSE_SERVER);
  // a step of 3 s is no jump; after 1800 s and one more the round announces
  SsdpTimers t;
  EXPECT_EQ(SsdpTimersRound(&t, SSDP_ROLE_SERVER, start, start), 0);
  EXPECT_EQ(SsdpTimersRound(&t, SSDP_ROLE_SERVER, start + 3, start), 0);
  EXPECT_EQ(SsdpTimersRound(&t, SSDP_ROLE_SERVER, start + 1801, start - 2000) & SSDP_DUE_ANNOUNCE,
            0);  // that step was a jump
  // the client's expiry check pauses 90 rounds
  SsdpTimers c;
  EXPECT_EQ(SsdpTimersRound(&c, SSDP_ROLE_CLIENT, start, 0), SSDP_DUE_EXPIRY);
  int round = 0;
  while (round < 500 && !(SsdpTimersRound(&c, SSDP_ROLE_CLIENT, start - 3600 + round, 0) &
                          SSDP_DUE_EXPIRY)) {
    ++round;
  }
  EXPECT_EQ(round, SSDP_PAUSE_CLIENT);
}

TEST(SsdpPeers, APeerSeenOnceGoesBetween2160And2520SecondsLater) {
  const NetAddress from = V4(192, 168, 1, 20);
  for (int64_t offset : {0, 1, 200, 359}) {
    SCOPED_TRACE(offset);
    const int64_t start = 1'700'000'000;
    SsdpTimers t;
    // the thread has run for a while before the peer comes
    for (int64_t now = start; now < start + offset; ++now) {
      if (SsdpTimersRound(&t, SSDP_ROLE_CLIENT, now, 0) & SSDP_DUE_EXPIRY) SsdpPeersExpire(now);
    }
    const int64_t seen = start + offset;
    ASSERT_EQ(SsdpPeerSeen("uuid:once", &from, 1900, 0, seen, "notify"), SSDP_CHANGE_ADDED);
    int64_t gone = -1;
    for (int64_t now = seen; now < seen + 3000 && gone < 0; ++now) {
      if ((SsdpTimersRound(&t, SSDP_ROLE_CLIENT, now, 0) & SSDP_DUE_EXPIRY) &&
          (SsdpPeersExpire(now) & SSDP_CHANGE_REMOVED)) {
        gone = now - seen;
      }
    }
    EXPECT_GE(gone, SSDP_PEER_LIFETIME);
    EXPECT_LE(gone, SSDP_PEER_LIFETIME + SSDP_CHECK_INTERVAL);
    EXPECT_EQ(SsdpGetPeers(nullptr, 0, 0), 0);
  }
  EXPECT_NE(SsdpLogText().find("192.168.1.20\tremoved uuid:once (timeout)\r\n"), std::string::npos);
}

TEST(SsdpPeers, ChangesStatesAndByebye) {
  const NetAddress a = V4(10, 0, 0, 7), b = V4(10, 0, 0, 8);
  const int64_t now = 1'700'000'000;
  const struct {
    const char* usn;
    const NetAddress* from;
    uint32_t state;
    int want;
  } seen[] = {
      {"uuid:a", &a, 0, SSDP_CHANGE_ADDED},
      {"uuid:b", &b, 1, SSDP_CHANGE_ADDED},
      {"uuid:a", &a, 0, SSDP_CHANGE_UPDATED},
      {"uuid:a", &a, 1, SSDP_CHANGE_UPDATED | SSDP_CHANGE_STATE},
      {"uuid:b", &b, 0, SSDP_CHANGE_UPDATED | SSDP_CHANGE_STATE},
  };
  for (const auto& s : seen) {
    SCOPED_TRACE(s.usn);
    EXPECT_EQ(SsdpPeerSeen(s.usn, s.from, 4000, s.state, now, "search"), s.want);
  }
  SsdpPeerInfo out[4] = {};
  EXPECT_EQ(SsdpGetPeers(nullptr, 0, 0), 2);
  ASSERT_EQ(SsdpGetPeers(out, 4, 1), 1);  // servers only: state bit 0
  EXPECT_EQ(out[0].family, 1);
  EXPECT_EQ(memcmp(out[0].address, a.address, 4), 0);
  EXPECT_EQ(out[0].port, 4000);
  EXPECT_EQ(SsdpGetPeers(out, 1, 0), 1);  // within the capacity
  EXPECT_EQ(SsdpPeerGone("uuid:a", &a), SSDP_CHANGE_REMOVED);
  EXPECT_EQ(SsdpPeerGone("uuid:a", &a), 0);
  EXPECT_EQ(SsdpPeerGone("uuid:b", &b), SSDP_CHANGE_REMOVED);
  EXPECT_EQ(SsdpGetPeers(nullptr, 0, 0), 0);
  const std::string log = SsdpLogText();
  for (const char* line : {"10.0.0.7\tadded uuid:a (search)\r\n", "10.0.0.7\tupdated uuid:a (search)\r\n",
                           "10.0.0.8\tremoved uuid:b (byebye)\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(SsdpPeers, InventedUsnsStopAtTheCap) {
  const NetAddress from = V4(192, 168, 7, 7);
  const int64_t now = 1'700'000'000;
  const size_t logStart = SsdpLogText().size();
  int added = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string usn = "uuid:invented-" + std::to_string(i);
    if (SsdpPeerSeen(usn.c_str(), &from, 1900, 0, now, "notify") == SSDP_CHANGE_ADDED) ++added;
  }
  EXPECT_EQ(added, SSDP_MAX_PEERS);
  EXPECT_EQ(SsdpGetPeers(nullptr, 0, 0), SSDP_MAX_PEERS);
  // a known peer is still refreshed, and the refusal is logged once
  EXPECT_EQ(SsdpPeerSeen("uuid:invented-0", &from, 1900, 1, now, "notify"),
            SSDP_CHANGE_UPDATED | SSDP_CHANGE_STATE);
  EXPECT_EQ(Count(SsdpLogText().substr(logStart), "peer table full"), 1);
  // a place that comes free takes a new peer
  EXPECT_EQ(SsdpPeerGone("uuid:invented-1", &from), SSDP_CHANGE_REMOVED);
  EXPECT_EQ(SsdpPeerSeen("uuid:new", &from, 1900, 0, now, "notify"), SSDP_CHANGE_ADDED);
  EXPECT_EQ(SsdpPeersExpire(now + SSDP_PEER_LIFETIME + 1), SSDP_CHANGE_REMOVED);
  EXPECT_EQ(SsdpGetPeers(nullptr, 0, 0), 0);
}

TEST(SsdpWeb, StatusTexts) {
  const struct {
    int status;
    const char* text;
  } cases[] = {{100, "Continue"},      {200, "OK"},        {304, "Not Modified"},
               {405, "Method not allowed"}, {505, "HTTP Version Not Supported"},
               {413, "Unknown"},       {900, "Unknown"},   {907, "Unknown"},
               {302, "Unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(SsdpWebStatusText(c.status), c.text) << c.status;
}

// --- in a network namespace -------------------------------------------------------

// A UDP socket on 0.0.0.0:port (1900 shared), joined to the group on
// 127.0.0.1 when asked; or bound to an address for sending searches.
int Udp(const char* bindTo, uint16_t port, bool join) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, bindTo, &sa.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  in_addr lo{};
  inet_pton(AF_INET, strcmp(bindTo, "0.0.0.0") == 0 ? "127.0.0.1" : bindTo, &lo);
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  if (join) {
    ip_mreq req{};
    inet_pton(AF_INET, "239.255.255.250", &req.imr_multiaddr);
    req.imr_interface = lo;
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
      close(s);
      return -1;
    }
  }
  return s;
}

// The next datagram within ms whose text contains `with`; "" when none came.
std::string Receive(int s, int ms, const std::string& with = "", std::string* from = nullptr) {
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[9000];
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return "";
    std::string text(buf, static_cast<size_t>(n));
    if (text.find(with) == std::string::npos) continue;
    if (from) {
      char addr[32];
      *from = inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    }
    return text;
  }
}

void SendSearch(int s, const std::string& st) {
  const std::string text = "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nST: " + st +
                           "\r\nMan: \"ssdp:discover\"\r\nMX: 3\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::string Notify(const std::string& uuid, unsigned port, const char* nts, int state) {
  return "NOTIFY * HTTP/1.1\r\nSERVER: ZUVABOX 3.0.27\r\nHOST: 239.255.255.250:1900\r\n"
         "LOCATION: http://127.0.0.1:" + std::to_string(port) + "/zuvabox.xml\r\n"
         "NT: upnp:rootdevice\r\nNTS: " + std::string(nts) + "\r\nUSN: uuid:" + uuid +
         "::upnp:rootdevice\r\nCACHE-CONTROL: max-age=1800\r\nX-DM-ROLE: server\r\n"
         "X-DM-STATE: " + std::to_string(state) + "\r\n\r\n";
}

void RunInNamespace(const char* child) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back(std::string("--zt-child=") + child);
  zt::RunResult r = zt::Run(cmd, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

constexpr char kUuid[] = "0b9c2f1e-5a6d-4e3f-8a7b-1c2d3e4f5a6b";

// The server role: announcements, answers, state and byebye, with loopback
// and a public address on `lo`.
ZT_CHILD(announce) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.5/32 dev lo") == 0);
  const std::string docroot = zt::Root() + "/announce/";
  zt::Shell("mkdir -p '" + docroot + "'");
  ProfileSetFileName((zt::Root() + "/announce.zbp").c_str());
  ProfileSetString("ssdp", "uuid", kUuid);
  ProfileSetString("ssdp", "docroot", docroot.c_str());
  const int listener = Udp("0.0.0.0", 1900, true);
  CHILD_CHECK(listener >= 0);
  CHILD_CHECK(SsdpStart(SSDP_ROLE_SERVER, nullptr) == 1);
  const unsigned port = SsdpWebPort();
  CHILD_CHECK(port > 0);
  CHILD_CHECK(nettest::WaitForLog("SSDP http server listening on port " + std::to_string(port) +
                                      " (IPv4)",
                                  1000));
  CHILD_CHECK(nettest::WaitForLog("SSDP service started", 1000));
  // one NOTIFY from each address, each with its own LOCATION
  std::string got, from, fromPublic;
  for (int i = 0; i < 2; ++i) {
    std::string sender;
    const std::string text = Receive(listener, 5000, "NOTIFY", &sender);
    if (sender == "127.0.0.1") {
      got = text;
      from = sender;
    } else if (text.find("LOCATION: http://203.0.113.5:" + std::to_string(port) + "/") !=
               std::string::npos) {
      fromPublic = sender;
    }
  }
  if (got != Notify(kUuid, port, "ssdp:alive", 0) || fromPublic != "203.0.113.5") {
    fprintf(stderr, "from %s / %s:\n%s", from.c_str(), fromPublic.c_str(), got.c_str());
    return 1;
  }

  CHILD_CHECK(SsdpSetState(1) == 1);
  got = Receive(listener, 2000, "LOCATION: http://127.0.0.1:");
  CHILD_CHECK(got == Notify(kUuid, port, "ssdp:alive", 1));

  // searches: one answer for the root device from a local address, none
  // for another target or from a public address
  const int searcher = Udp("127.0.0.1", 0, false);
  SendSearch(searcher, "upnp:rootdevice");
  got = Receive(searcher, 3000);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nSERVER: ZUVABOX 3.0.27\r\nLOCATION: http://127.0.0.1:" +
      std::to_string(port) + "/zuvabox.xml\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
      "ST: upnp:rootdevice\r\nUSN: uuid:" + kUuid + "::upnp:rootdevice\r\nX-DM-ROLE: server\r\n"
      "X-DM-STATE: 1\r\n\r\n";
  if (got != answer) {
    fprintf(stderr, "answer:\n%s", got.c_str());
    return 1;
  }
  CHILD_CHECK(Receive(searcher, 1000).empty());
  SendSearch(searcher, "ssdp:all");
  CHILD_CHECK(Receive(searcher, 1000).empty());
  const int foreign = Udp("203.0.113.5", 0, false);
  SendSearch(foreign, "upnp:rootdevice");
  CHILD_CHECK(Receive(foreign, 1000).empty());

  CHILD_CHECK(SsdpStop() == 1);
  got = Receive(listener, 2000, "LOCATION: http://127.0.0.1:");
  CHILD_CHECK(got == Notify(kUuid, port, "ssdp:byebye", 1));
  CHILD_CHECK(nettest::WaitForLog("SSDP sending byebye", 1000));
  CHILD_CHECK(nettest::WaitForLog("SSDP service stopped", 1000));
  CHILD_CHECK(SsdpSetState(0) == 0);  // not running
  close(listener);
  close(searcher);
  close(foreign);
  return 0;
}

// The description server: static files as on the socket web server, the
// method and parent-step refusals, scripts, and silence towards a public
// peer.
ZT_CHILD(describe) {
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 203.0.113.5/32 dev lo") == 0);
  const std::string docroot = zt::Root() + "/describe/";
  zt::Shell("mkdir -p '" + docroot + "sub'");
  zt::WriteFile(docroot + "zuvabox.php", "<?php echo getenv('SSDP_UUID'); ?>");
  zt::WriteFile(docroot + "1000.bin", httptest::Thousand());
  zt::WriteFile(docroot + "sub/index.html", "index\n");
  zt::WriteFile(docroot + "page.dbhtml", "{template}");
  zt::WriteFile(docroot + ".htaccess", "RewriteMatch /old\\.bin /1000.bin\nAddCharset ISO-8859-1 .bin\n");
  ProfileSetFileName((zt::Root() + "/describe.zbp").c_str());
  ProfileSetString("ssdp", "uuid", kUuid);
  ProfileSetString("ssdp", "docroot", docroot.c_str());
  CHILD_CHECK(SsdpStart(SSDP_ROLE_SERVER, nullptr) == 1);
  const int port = SsdpWebPort();
  const struct {
    std::string args, path;
    int status;
    std::string inHead, body;  // body "-": not compared
  } cases[] = {
      {"-I", "/zuvabox.xml", 405, "Allow: GET, POST\r\n", "-"},
      {"-r -100", "/1000.bin", 206, "Content-Range: bytes 900-999/1000\r\n",
       httptest::Thousand().substr(900)},
      {"-z 'Jan 1 2100 00:00:00 GMT'", "/1000.bin", 304, "", ""},
      {"", "/old.bin", 200, "; charset=ISO-8859-1\r\n", httptest::Thousand()},
      {"--path-as-is", "/sub/../1000.bin", 404, "", "<h1>\r\n404 Not found\r\n</h1>\r\n"},
      {"", "/sub/", 200, "Connection: keep-alive\r\n", "index\n"},
      {"", "/sub", 404, "", "-"},
      {"", "/missing", 404, "", "-"},
      {"", "/missing.cgi", 404, "", "-"},
      {"", "/page.dbhtml", 200, "", "{template}"},  // templates go out as they are
      {"", "/zuvabox.xml", 500, "", "-"},  // a PHP script without php-cgi
  };
  for (const auto& c : cases) {
    const httptest::Response r = httptest::Curl(c.args, "127.0.0.1", port, c.path);
    if (r.status != c.status || r.head.find(c.inHead) == std::string::npos ||
        (c.body != "-" && r.body != c.body)) {
      fprintf(stderr, "%s %s: %d\n%s%s\n", c.args.c_str(), c.path.c_str(), r.status,
              r.head.c_str(), r.body.c_str());
      return 1;
    }
  }
  // the script is found for the page, run through php-cgi and given the uuid
  ProfileSetString("http", "php-cgi", "/usr/bin/php-cgi");
  // (php-cgi starts slowly in a loaded sanitizer run: a generous limit)
  const httptest::Response described =
      httptest::Curl("--max-time 60", "127.0.0.1", port, "/zuvabox.xml");
  const std::string log = SsdpLogText();
  if (described.status != 200 || described.body != kUuid) {
    fprintf(stderr, "zuvabox.xml: %d\n%s%s\n%s\n", described.status, described.head.c_str(),
            described.body.c_str(), log.c_str());
    return 1;
  }
  // a request's line is logged after its answer went out
  CHILD_CHECK(WaitSsdpLogFor("127.0.0.1\t206  GET 127.0.0.1:" + std::to_string(port) + "/1000.bin\r\n", 5000));
  CHILD_CHECK(WaitSsdpLogFor("127.0.0.1\t200  GET 127.0.0.1:" + std::to_string(port) + "/zuvabox.xml\r\n", 5000));
  // a public peer: closed unread at the accept (an empty reply, or a reset
  // when its request was in before the close), without a byte
  std::string out;
  const int rc = zt::Shell("curl -s -i --max-time 10 --interface 203.0.113.5 http://203.0.113.5:" +
                               std::to_string(port) + "/1000.bin",
                           &out);
  if ((rc != 52 && rc != 56) || !out.empty()) {
    fprintf(stderr, "curl %d: %s\n", rc, out.c_str());
    return 1;
  }
  CHILD_CHECK(WaitSsdpLogFor("ssdp: foreign peer closed 203.0.113.5", 5000));
  SsdpStop();
  // idle connections up to a cap hold their threads; one more is closed at
  // once (from the same address, or from any once the total is reached),
  // and a place that comes free is taken again: with the default caps, then
  // with the profile's
  uint16_t capped = 0;
  auto connectFrom = [&](int last) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{}, to{};
    own.sin_family = to.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(last));
    to.sin_port = htons(capped);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(s);
      return -1;
    }
    return s;
  };
  auto closedAtOnce = [](int s) {
    char byte;
    const bool closed = s >= 0 && NetWaitReadable(s, 10) == 1 && recv(s, &byte, 1, 0) <= 0;
    if (s >= 0) close(s);
    return closed;
  };
  const struct {
    int total, perPeer;  // in the profile: 0 for none
    int wantTotal, wantPerPeer;
  } caps[] = {{0, 0, SSDP_WEB_MAX_CONNECTIONS, 16}, {4, 3, 4, 3}};
  for (const auto& c : caps) {
    ProfileSetInt("ssdp", "maxConnections", c.total);
    ProfileSetInt("ssdp", "maxConnectionsPerPeer", c.perPeer);
    CHILD_CHECK(SsdpStart(SSDP_ROLE_SERVER, nullptr) == 1);
    capped = SsdpWebPort();
    std::vector<int> idle;
    for (int i = 0; i < c.wantPerPeer; ++i) idle.push_back(connectFrom(1));
    CHILD_CHECK(closedAtOnce(connectFrom(1)));  // over the cap of 127.0.0.1
    int last = 1;
    while (static_cast<int>(idle.size()) < c.wantTotal) {  // other addresses still come in
      ++last;
      for (int i = 0; i < c.wantPerPeer && static_cast<int>(idle.size()) < c.wantTotal; ++i)
        idle.push_back(connectFrom(last));
    }
    CHILD_CHECK(closedAtOnce(connectFrom(last + 1)));  // over the total
    for (int fd : idle) {
      CHILD_CHECK(fd >= 0 && NetWaitReadable(fd, 0) == 0);  // still open
    }
    const std::string perPeer = "ssdp: too many connections from one address (per address, limit " +
                                std::to_string(c.wantPerPeer) + "), refused 127.0.0.1 ";
    const std::string total = "ssdp: too many connections (in total, limit " + std::to_string(c.wantTotal) +
                              "), refused 127.0.0." + std::to_string(last + 1) + " ";
    CHILD_CHECK(WaitSsdpLogFor(perPeer, 5000));
    CHILD_CHECK(WaitSsdpLogFor(total, 5000));
    for (int fd : idle) close(fd);
    int status = 0;
    for (int tries = 0; tries < 100 && status != 200; ++tries) {
      status = httptest::Curl("", "127.0.0.1", capped, "/sub/").status;
    }
    CHILD_CHECK(status == 200);
    SsdpStop();
  }
  // the port is closed with the stop
  NetAddress lo = nettest::Loopback(1);
  const int s = NetConnectAddress(&lo, capped);
  CHILD_CHECK(s < 0);
  return 0;
}

// Switched off: no socket, nothing on port 1900.
ZT_CHILD(disabled) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  ProfileSetFileName((zt::Root() + "/disabled.zbp").c_str());
  ProfileSetYesNo("ssdp", "disable", 1);
  const int listener = Udp("0.0.0.0", 1900, true);
  CHILD_CHECK(listener >= 0);
  CHILD_CHECK(SsdpStart(SSDP_ROLE_SERVER | SSDP_ROLE_CLIENT, nullptr) == 0);
  std::string out;
  CHILD_CHECK(zt::Shell("ss -Hulnp", &out) == 0);
  // only the test's own listener holds the port
  CHILD_CHECK(Count(out, ":1900") == 1);
  CHILD_CHECK(Receive(listener, 1500).empty());
  CHILD_CHECK(SsdpWebPort() == 0);
  close(listener);
  return 0;
}

// A program that ends without the stop: its receive threads still run
// while the exit tears the program down, and must find their records.
ZT_CHILD(leftrunning) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  ProfileSetFileName((zt::Root() + "/leftrunning.zbp").c_str());
  CHILD_CHECK(SsdpStart(SSDP_ROLE_CLIENT, nullptr) == 1);
  CHILD_CHECK(nettest::WaitForLog("SSDP service started", 1000));
  usleep(200 * 1000);  // the threads are in their loop
  return 0;
}

TEST(SsdpNamespace, AnnouncementsAndAnswers) { RunInNamespace("announce"); }
TEST(SsdpNamespace, ExitWithoutTheStop) { RunInNamespace("leftrunning"); }
TEST(SsdpNamespace, DescriptionServer) { RunInNamespace("describe"); }
TEST(SsdpNamespace, DisabledOpensNothing) { RunInNamespace("disabled"); }

}  // namespace
