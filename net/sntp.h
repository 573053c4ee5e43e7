// sntp.h - the SNTP client: sets the system clock once at server start from
// the first time server of section "sntp" that answers.
//
// Owns nothing beyond the clock step that tests replace. Keys: `sync`
// (yes/no, default no), `server0` to `server9` (names or IPv4 addresses,
// tried in order, empty ones skipped). NTP version 3 in client mode over
// UDP port 123, one request per server, 3 s for the answer.
//
// SntpQuery returns 0 with the offset (server minus local clock, seconds),
// -1 on a local network error, -2 when the name does not resolve or no
// answer came in time, -3 when the answer is not one to trust: another
// sender, another originate stamp than the nonce sent, not mode 4 version 3,
// or a server that says it is not synchronised (leap indicator 3, stratum 0
// or no transmit stamp).
//
// Callers: the server thread (SntpStart).
#pragma once

#include <cstdint>

// Steps the system clock by the offset in seconds; 0 when done.
typedef int (*SntpClockStep)(double seconds);
// Replaces the clock step (tests); null restores the real one, which steps
// CLOCK_REALTIME with clock_adjtime(ADJ_SETOFFSET).
void SntpSetClockStep(SntpClockStep step);

// Whether this process may set the system clock (CAP_SYS_TIME effective).
int SntpMaySetClock();
// Seconds since 1900-01-01 of an NTP time stamp.
double SntpTimestampToSeconds(uint32_t seconds, uint32_t fraction);
// The local clock on the NTP scale.
double SntpNow();
int SntpQuery(const char* server, double* offset);
// One synchronisation over the configured servers; the thread body.
unsigned SntpThread(void* arg);
// With `sync` set and the privilege present, starts SntpThread; 1 when it
// was started.
int SntpStart();
