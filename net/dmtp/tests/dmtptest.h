// dmtptest.h - what the DMTP tests share: a client on loopback that reads
// answers line by line, the answer without its keep-alive lines, and the
// rule sections of the server tests.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace dmtptest {

inline const std::string kServer = "Server: ZUVABOX/3.0.27-34\r\n";

// A dialog rule section of the server's profile that takes jobs of the
// module with that display name.
constexpr unsigned kActive = 0x100, kAnswers = 0x200, kNetwork = 0x100000, kInternalRequests = 0x200000;
inline std::string Rule(int n, const std::string& name, unsigned flags) {
  char section[16];
  snprintf(section, sizeof section, "[script%02d]\r\n", n);
  return section + ("name=" + name + "\r\nflags=" + std::to_string(flags) +
                    "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n");
}

// Everything a socket gets up to the peer's close (10 s without a byte end
// the wait).
inline std::string ReadAll(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// A client over loopback (family 1 IPv4, 2 IPv6).
struct Client {
  int fd = -1;
  Client(int family, int port) {
    fd = socket(family == 1 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == 1) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  void Send(const std::string& data, bool trickle = false) {
    if (!trickle) {
      ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
      return;
    }
    for (char c : data) {
      ASSERT_EQ(send(fd, &c, 1, MSG_NOSIGNAL), 1);
      usleep(1000);
    }
  }
  // One line with its CR LF; "" when the server closed or 10 s passed.
  std::string Line() {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return "";
      char c;
      if (recv(fd, &c, 1, 0) != 1) return "";
      line += c;
    }
    return line;
  }
  // Everything up to the server's close.
  std::string All() { return ReadAll(fd); }
  // One answer: progress lines and the final head (no body).
  std::string Answer() {
    std::string all;
    bool final = false;
    for (std::string line = Line(); !line.empty(); line = Line()) {
      all += line;
      if (!final && line.rfind("DMTP/", 0) == 0 && line.size() > 9 && line[9] != '1') final = true;
      if (final && line == "\r\n") break;
    }
    return all;
  }
  bool Closed() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
  }
};

// The answer without its keep-alive lines, whose number depends on the pace.
// Lines may end with CR LF (the wire) or LF (a client's print).
inline std::string WithoutContinue(std::string text) {
  for (size_t at; (at = text.find(" 100 Continue")) != std::string::npos;) {
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    text.erase(start, (end == std::string::npos ? text.size() : end + 1) - start);
  }
  return text;
}


}  // namespace dmtptest
