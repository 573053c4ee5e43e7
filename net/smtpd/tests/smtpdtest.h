// smtpdtest.h - what the SMTP server's tests share: the check of a client
// from outside, run in a network namespace of the test's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/dmtp/tests/dmtptest.h"
#include "testsupport/testsupport.h"

namespace smtpdtest {

// The address the namespace's loopback gets: this namespace's own, but no
// local or private one. False when it could not be set.
inline bool AddForeignAddress() {
  return zt::Shell("ip link set lo up && ip addr add 203.0.113.5/32 dev lo") == 0;
}

// Whether a client from that address to the server on `port` is closed
// without a byte and the server logs it in `log` (read after the session);
// what differs is printed.
template <typename ReadLog>
bool ForeignPeerDenied(int port, ReadLog log) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.5", &from.sin_addr);
  to.sin_addr = from.sin_addr;
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::string got = "no connection";
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    got = dmtptest::ReadAll(fd);
  close(fd);
  bool ok = got.empty();
  if (!ok) fprintf(stderr, "got '%s'\n", got.c_str());
  std::string text = log();
  for (int i = 0; i < 100 && text.find("smtpd: foreign peer closed 203.0.113.5") == std::string::npos; ++i) {
    usleep(20 * 1000);
    text = log();
  }
  if (text.find("smtpd: foreign peer closed 203.0.113.5") == std::string::npos ||
      text.find("203.0.113.5\tconnection opened") != std::string::npos) {
    fprintf(stderr, "no closing line, or a session: %s\n", text.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace smtpdtest
