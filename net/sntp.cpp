// sntp.cpp - the SNTP client (see sntp.h).
#include "net/sntp.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "common/log.h"
#include "common/profile.h"
#include "common/thread.h"
#include "net/socket.h"

namespace {

// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr double kNtpUnixOffset = 2208988800.0;
constexpr uint16_t kNtpPort = 123;
constexpr int kAnswerSeconds = 3;
constexpr uint32_t kRequestWord0 = 0x1B000000;  // LI 0, version 3, mode 3 (client)

int RealClockStep(double seconds) {
  timex tx{};
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  // Rounded down, also for negative values, so that the rest is never negative: -0.25 becomes -1
  // second and 750,000,000 nanoseconds.
  double whole = std::floor(seconds);
  tx.time.tv_sec = static_cast<time_t>(whole);
  // With ADJ_NANO the field holds nanoseconds, always 0 to 10^9 - 1.
  long nanos = std::lround((seconds - whole) * 1e9);
  // Rounding can give a full second: a rest of 0.9999999997 becomes 10^9, which the kernel would
  // refuse, so it is carried over.
  if (nanos >= 1000000000L) {
    tx.time.tv_sec += 1;
    nanos -= 1000000000L;
  }
  tx.time.tv_usec = nanos;
  // On success the call returns the clock's state, which may be above 0, so only negative values
  // are failures.
  return clock_adjtime(CLOCK_REALTIME, &tx) < 0 ? -1 : 0;
}

// Atomic because SntpThread loads it on its own thread while SntpSetClockStep may replace it. A
// null step puts RealClockStep back.
std::atomic<SntpClockStep> g_step{RealClockStep};

uint32_t TickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Cut to 32 bits, it wraps after about 49.7 days. That does no harm, since it only makes
  // requests distinguishable.
  return static_cast<uint32_t>(ts.tv_sec * 1000ULL + ts.tv_nsec / 1000000);
}

double StampAt(const uint32_t* w, int first) { return SntpTimestampToSeconds(w[first], w[first + 1]); }

}  // namespace

void SntpSetClockStep(SntpClockStep step) { g_step.store(step ? step : RealClockStep); }

// Looks at the effective capability set, which the kernel checks when the clock is set. A failed
// query counts as no.
int SntpMaySetClock() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return 0;
  return (data[CAP_TO_INDEX(CAP_SYS_TIME)].effective & CAP_TO_MASK(CAP_SYS_TIME)) != 0;
}

double SntpTimestampToSeconds(uint32_t seconds, uint32_t fraction) {
  // The fraction counts in units of 2^-32 seconds, so 0x80000000 is half a second.
  return static_cast<double>(seconds) + static_cast<double>(fraction) / 4294967296.0;
}

double SntpNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + kNtpUnixOffset + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns 0 with *offset set, -1 for a local failure, -2 when the name does not resolve or no
// answer comes, and -3 for an answer that is rejected. *offset is written only on 0.
int SntpQuery(const char* server, double* offset) {
  if (!offset || !NetInit()) return -1;
  int sock = Net4BindUdp(0, 0);
  if (sock < 0) return -1;
  int result = -2;
  const uint32_t address = Net4Resolve(server);
  if (address != 0) {
    const uint32_t tick = TickMs();
    const uint32_t nonce[2] = {tick, ntohl(address) ^ tick};
    uint32_t request[12] = {htonl(kRequestWord0)};
    // The transmit stamp carries the nonce instead of the time. A server copies it into the
    // originate stamp, words 6 and 7 of its answer, which ties the answer to this request.
    request[10] = htonl(nonce[0]);
    request[11] = htonl(nonce[1]);
    result = -1;
    if (Net4SendTo(sock, address, kNtpPort, request, sizeof request) == sizeof request) {
      const double t1 = SntpNow();
      uint32_t w[12] = {};
      uint32_t from = 0;
      uint16_t fromPort = 0;
      const int n = Net4RecvFromTimeout(sock, w, sizeof w, kAnswerSeconds, &from, &fromPort);
      const double t4 = SntpNow();
      if (n <= 0) {
        result = -2;
      } else {
        for (uint32_t& word : w) word = ntohl(word);
        const unsigned leap = w[0] >> 30, version = (w[0] >> 27) & 7, mode = (w[0] >> 24) & 7;
        const unsigned stratum = (w[0] >> 16) & 0xFF;
        // An unsynchronised server's stamps would move the clock to its idea
        // of the time, which may be anything: such an answer counts as none.
        const bool trusted = leap != 3 && stratum != 0 && (w[10] | w[11]) != 0;
        // The offset is the mean of both directions, so equal travel times cancel out. With t1 =
        // 100, server stamps 105.1 and 105.2 and t4 = 100.3, it is (5.1 + 4.9) / 2 = 5 seconds.
        if (n == static_cast<int>(sizeof w) && from == address && w[6] == nonce[0] && w[7] == nonce[1] &&
            mode == 4 && version == 3 && trusted) {
          *offset = ((StampAt(w, 8) - t1) + (StampAt(w, 10) - t4)) / 2;
          result = 0;
        } else {
          result = -3;
        }
      }
    }
  }
  close(sock);
  return result;
}

// Tries server0 to server9 in order and skips empty entries. The first valid answer ends the
// search, even if the clock is then left alone; -2 and -3 move on to the next server.
unsigned SntpThread(void*) {
  for (int n = 0; n < 10; n++) {
    char key[24], server[257] = "";
    snprintf(key, sizeof key, "server%d", n);
    ProfileGetString("sntp", key, server, sizeof server);
    if (!server[0]) continue;
    double offset = 0;
    const int rc = SntpQuery(server, &offset);
    if (rc == 0) {
      // Offsets of 0.1 to 900 seconds, in either direction, are applied: 5 steps the clock, while
      // 0.05 and -1000 are only logged.
      if (std::fabs(offset) > 900) {
        LogWrite("SNTP error: time adjustment to great (%.3f seconds)", offset);
      } else if (std::fabs(offset) < 0.1) {
        LogWrite("SNTP: no time adjustment necessary (%.3f seconds)", offset);
      } else if (g_step.load()(offset) != 0) {
        LogWrite("SNTP error: can't adjust system time");
      } else {
        LogWrite("SNTP: system time adjusted by %.3f seconds", offset);
      }
      return 0;
    }
    // A local error would meet the other servers too, so the search ends here.
    if (rc == -1) {
      LogWrite("SNTP: local network error");
      return 0;
    }
  }
  LogWrite("warning: can't connect to SNTP server");
  return 0;
}

// Returns 1 only when the thread was started; the result of the query itself appears only in the
// log.
int SntpStart() {
  if (!ProfileGetYesNo("sntp", "sync")) return 0;
  if (!SntpMaySetClock()) {
    LogWrite("SNTP: user has no priviliges to adjust system time");
    return 0;
  }
  SysThreadHandle thread = SysCreateThread(SntpThread, nullptr, nullptr);
  if (!thread) return 0;
  // It runs once and ends; nobody waits for it.
  SysCloseThread(thread);
  return 1;
}
