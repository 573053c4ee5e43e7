// loginguard.h - the brake on password guessing over the network.
//
// Every password or Windows log-in of a network peer (DMTP over TCP and
// over HTTP, SMTP AUTH, call-back orders, the API web server's logins) is
// checked between LoginGuardEnter and LoginGuardLeave, keyed by the peer's
// address: an IPv4 address whole, an IPv6 address by its /64 (one
// subscriber holds a whole /64), a v4-mapped IPv6 address as its IPv4
// address. Failures of one key are counted across connections and
// services. The count lapses 15 minutes after the key's last failure and
// only then: a success leaves it, so a guesser with an account of his own
// cannot reset it between guesses. From the third failure on, every attempt
// of the key, right or wrong, is let through only once a delay has passed
// since its last failure: 1 s, doubling with each further failure up to
// `[login] maxDelay` seconds (default 15). Attempts of one key are let
// through one after another, so neither parallel connections nor giving up
// early on a slow answer gains anything; other keys never wait. The start of
// the delay and its lapse are logged once per key.
//
// One state per process: each linked copy of the common library looks up
// LOGIN_GUARD_SYMBOL with dlsym(RTLD_DEFAULT, ...) at first use and works on
// the table of the copy behind it, so the server's services and plug-ins
// count together; a program that exports nothing (tools, tests) keeps its
// own. The server exports it through zuva_export_login_guard(<target>)
// (common/loginguard.cmake). Thread-safe; the waits block the caller's
// thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "common/sysdefs.h"

enum : int {
  LOGIN_NOT_CHECKED = -1,  // left without a check (the attempt was dropped)
  LOGIN_FAILED = 0,
  LOGIN_OK = 1,
  LOGIN_GUARD_LAPSE_SECONDS = 900,
  LOGIN_GUARD_MAX_DELAY_DEFAULT = 15,
};

struct LoginGuardTicket {
  uint8_t key[17];  // family byte, then the address (IPv6: its /64)
  bool held;        // this attempt holds its key's turn
};

// Waits until an attempt from `peer` may be checked and returns 1; the
// caller checks the password and then calls LoginGuardLeave with the
// outcome. A peer that is neither IPv4 nor IPv6 (or null) is not guarded:
// 1 at once. While waiting, stop(arg) is asked a few times a second when
// given; once it returns non-zero the wait ends with 0 and the attempt must
// not be checked (LoginGuardLeave is still allowed and does nothing).
int LoginGuardEnter(const sockaddr* peer, socklen_t length, LoginGuardTicket* ticket,
                    int (*stop)(void* arg) = nullptr, void* arg = nullptr);
// Ends the attempt: LOGIN_OK, LOGIN_FAILED (counted) or LOGIN_NOT_CHECKED.
void LoginGuardLeave(LoginGuardTicket* ticket, int outcome);

// 1 when the two passwords are equal ignoring the case of ASCII letters
// (as strcasecmp in the C locale), compared in a time that does not depend
// on where they differ. Null counts as empty.
int LoginPasswordEqual(const char* a, const char* b);

// An attempt as a scope: entered on construction, left as not checked
// unless Checked was called.
class LoginAttempt {
 public:
  LoginAttempt(const sockaddr* peer, socklen_t length, int (*stop)(void*) = nullptr, void* arg = nullptr)
      : admitted_(LoginGuardEnter(peer, length, &ticket_, stop, arg) == 1) {}
  ~LoginAttempt() { LoginGuardLeave(&ticket_, LOGIN_NOT_CHECKED); }
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;
  // False when the wait was stopped: do not check.
  bool Admitted() const { return admitted_; }
  void Checked(bool ok) { LoginGuardLeave(&ticket_, ok ? LOGIN_OK : LOGIN_FAILED); }

 private:
  LoginGuardTicket ticket_{};
  bool admitted_;
};

// The exported table (C layout, so every copy of the library can use the
// exporting copy's functions).
struct LoginGuardOps {
  uint32_t size;
  int (*enter)(const sockaddr* peer, socklen_t length, LoginGuardTicket* ticket, int (*stop)(void*), void* arg);
  void (*leave)(LoginGuardTicket* ticket, int outcome);
};
#define LOGIN_GUARD_SYMBOL "ZuvaLoginGuard"
ZUVA_EXPORT const LoginGuardOps* ZuvaLoginGuard(void);

// Test seam: the clock in milliseconds this copy's own table reads
// (null: the monotonic clock).
void LoginGuardSetClock(int64_t (*nowMs)());
