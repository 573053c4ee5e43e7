// Tests of the SNTP client against chronyd (under faketime for a server
// clock that is off) and a scripted server for answers not to trust, each in
// a network namespace of its own, where port 123 on 127.0.0.1 and 127.0.0.2
// is the test's. The clock step is replaced, except under a user namespace,
// where the kernel refuses the real one.
#include <arpa/inet.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/profile.h"
#include "net/sntp.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

std::vector<double> g_steps;
int RecordStep(double seconds) {
  g_steps.push_back(seconds);
  return 0;
}

void UseProfile(const std::string& server0, const std::string& server1) {
  ProfileSetFileName((zt::Root() + "/sntp.zbp").c_str());
  ProfileSetString("sntp", "server0", server0.c_str());
  ProfileSetString("sntp", "server1", server1.c_str());
}

bool Listening(const std::string& address) {
  std::string out;
  zt::Shell("ss -Hlun 'sport = :123'", &out);
  return out.find(address + ":123") != std::string::npos;
}

// chronyd serving on address:123 with its clock shifted by faketime's
// offset; without local it has no time source and says it is unsynchronised.
zt::Child Chronyd(const std::string& address, const std::string& shift, bool local = true) {
  const std::string base = zt::Root() + "/chrony-" + address;
  std::string conf = "bindaddress " + address + "\nport 123\ncmdport 0\nallow 127.0.0.0/8\n";
  if (local) conf += "local stratum 8\n";
  conf += "pidfile " + base + ".pid\ndriftfile " + base + ".drift\n";
  zt::WriteFile(base + ".conf", conf);
  unlink((base + ".pid").c_str());  // left by one killed before
  // libfaketime preloaded into chronyd itself, so that the child to stop is
  // chronyd and not faketime(1)'s wrapper.
  glob_t lib{};
  glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &lib);
  const std::string preload = lib.gl_pathc > 0 ? lib.gl_pathv[0] : "libfaketime.so.1";
  globfree(&lib);
  zt::Child c = zt::Spawn({"/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", base + ".conf"},
                          {"LD_PRELOAD=" + preload, "FAKETIME=" + shift});
  for (int i = 0; i < 500 && !Listening(address); i++) usleep(20 * 1000);
  return c;
}

int BindUdp(const char* address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(123);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int LogCount(const std::string& text) {
  LogFlush();
  return nettest::CountInLog(text);
}

// The number logged right after the last line start given.
double LoggedNumber(const std::string& start) {
  const std::string log = zt::ReadFile(nettest::LogPath());
  const size_t at = log.rfind(start);
  return at == std::string::npos ? NAN : strtod(log.c_str() + at + start.size(), nullptr);
}

// Server clock shift, the line logged with the offset, the step taken
// (none: NAN).
struct OffsetCase {
  const char* shift;
  const char* line;
  double offset;
  double step;
};

ZT_CHILD(offsets) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  SntpSetClockStep(RecordStep);
  const OffsetCase cases[] = {
      {"+0s", "SNTP: no time adjustment necessary (", 0, NAN},
      {"+50s", "SNTP: system time adjusted by ", 50, 50},
      {"-50s", "SNTP: system time adjusted by ", -50, -50},
      {"+1000s", "SNTP error: time adjustment to great (", 1000, NAN},
  };
  // server1 is a socket of the test: after an answer of server0, good or
  // refused, it must hear nothing.
  int second = BindUdp("127.0.0.2");
  CHILD_CHECK(second >= 0);
  UseProfile("127.0.0.1", "127.0.0.2");
  for (const OffsetCase& c : cases) {
    fprintf(stderr, "case %s\n", c.shift);
    zt::Child server = Chronyd("127.0.0.1", c.shift);
    g_steps.clear();
    const int before = LogCount(c.line);
    SntpThread(nullptr);
    CHILD_CHECK(nettest::WaitForLog(c.line, 2000) && LogCount(c.line) == before + 1);
    CHILD_CHECK(std::fabs(LoggedNumber(c.line) - c.offset) < 0.05);
    if (std::isnan(c.step)) {
      CHILD_CHECK(g_steps.empty());
    } else {
      CHILD_CHECK(g_steps.size() == 1 && std::fabs(g_steps[0] - c.step) < 1);
    }
    char probe[64];
    CHILD_CHECK(recv(second, probe, sizeof probe, MSG_DONTWAIT) < 0);
    server.Kill(SIGTERM);
    server.Wait(10000);
  }
  close(second);
  return 0;
}

// How the scripted server spoils its answer.
enum Spoil { kOtherOriginate, kLeapUnsynchronised, kStratumZero, kNoTransmit };

// Answers every request on 127.0.0.1:123 until its socket is shut down, with
// a clock 500 s ahead and the one fault.
void ScriptedServer(int fd, Spoil spoil) {
  for (;;) {
    uint32_t w[12];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = recvfrom(fd, w, sizeof w, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n != static_cast<ssize_t>(sizeof w)) return;
    const unsigned leap = spoil == kLeapUnsynchronised ? 3 : 0, stratum = spoil == kStratumZero ? 0 : 2;
    const uint32_t now = static_cast<uint32_t>(SntpNow() + 500);
    uint32_t r[12] = {};
    r[0] = htonl(leap << 30 | 3u << 27 | 4u << 24 | stratum << 16);
    r[6] = w[10];
    r[7] = spoil == kOtherOriginate ? w[11] ^ htonl(1) : w[11];
    r[8] = htonl(now);
    r[10] = spoil == kNoTransmit ? 0 : htonl(now);
    sendto(fd, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

struct Scripted {
  int fd;
  std::thread thread;
  explicit Scripted(Spoil spoil) : fd(BindUdp("127.0.0.1")) {
    if (fd >= 0) thread = std::thread(ScriptedServer, fd, spoil);
  }
  ~Scripted() {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
};

// server0 gives an answer not to trust (it would move the clock by 500 s or
// to nowhere); it counts as none and server1 (50 s off) is used.
ZT_CHILD(untrusted) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  SntpSetClockStep(RecordStep);
  UseProfile("127.0.0.1", "127.0.0.2");
  zt::Child second = Chronyd("127.0.0.2", "+50s");
  for (Spoil spoil : {kOtherOriginate, kLeapUnsynchronised, kStratumZero, kNoTransmit}) {
    fprintf(stderr, "spoil %d\n", spoil);
    Scripted server(spoil);
    CHILD_CHECK(server.fd >= 0);
    double offset = 0;
    CHILD_CHECK(SntpQuery("127.0.0.1", &offset) == -3);
    g_steps.clear();
    SntpThread(nullptr);
    CHILD_CHECK(g_steps.size() == 1 && std::fabs(g_steps[0] - 50) < 1);
  }
  {
    fprintf(stderr, "unsynchronised chronyd\n");
    zt::Child first = Chronyd("127.0.0.1", "+500s", false);
    double offset = 0;
    CHILD_CHECK(SntpQuery("127.0.0.1", &offset) == -3);
    g_steps.clear();
    SntpThread(nullptr);
    CHILD_CHECK(g_steps.size() == 1 && std::fabs(g_steps[0] - 50) < 1);
  }
  return 0;
}

// The real clock step, only ever where the kernel refuses it: in a user
// namespace, whose root has CAP_SYS_TIME there but not over the clock.
ZT_CHILD(refused) {
  CHILD_CHECK(zt::ReadFile("/proc/self/uid_map").find("4294967295") == std::string::npos);
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  SntpSetClockStep(nullptr);
  UseProfile("127.0.0.1", "");
  ProfileSetYesNo("sntp", "sync", 1);
  zt::Child server = Chronyd("127.0.0.1", "+50s");
  CHILD_CHECK(SntpMaySetClock());
  CHILD_CHECK(SntpStart() == 1);
  CHILD_CHECK(nettest::WaitForLog("SNTP error: can't adjust system time", 10000));
  return 0;
}

ZT_CHILD(unprivileged) {
  SntpSetClockStep(RecordStep);
  UseProfile("127.0.0.1", "");
  ProfileSetYesNo("sntp", "sync", 0);
  CHILD_CHECK(SntpStart() == 0);  // off: not even the privilege is looked at
  ProfileSetYesNo("sntp", "sync", 1);
  CHILD_CHECK(!SntpMaySetClock() && SntpStart() == 0);
  CHILD_CHECK(nettest::WaitForLog("SNTP: user has no priviliges to adjust system time", 2000));
  CHILD_CHECK(g_steps.empty());
  return 0;
}

void RunIn(std::vector<std::string> cmd, const char* child) {
  cmd.push_back(zt::SelfPath());
  cmd.push_back(std::string("--zt-child=") + child);
  zt::RunResult r = zt::Run(cmd, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

void RunInNetNamespace(const std::vector<std::string>& options, const char* child) {
  std::vector<std::string> cmd = zt::UnshareCommand(options);
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  RunIn(cmd, child);
}

TEST(SntpPeer, OffsetDecidesTheStep) { RunInNetNamespace({"--net"}, "offsets"); }

TEST(SntpPeer, AnswerNotToTrustCountsAsNone) { RunInNetNamespace({"--net"}, "untrusted"); }

TEST(SntpPeer, RefusedStepIsLogged) {
  RunInNetNamespace({"--user", "--map-root-user", "--net"}, "refused");
}

TEST(SntpPrivilege, WithoutTheCapabilityNothingStarts) {
  RunIn({"/usr/bin/setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time"}, "unprivileged");
}

}  // namespace
