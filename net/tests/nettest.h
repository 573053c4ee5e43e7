// nettest.h - helpers shared by the socket layer's tests: connected pairs on
// loopback, a peer that feeds bytes whole or one at a time, and waiting for a
// line in the program's log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/log.h"
#include "net/socket.h"
#include "testsupport/testsupport.h"

namespace nettest {

inline NetAddress Loopback(int family) {
  NetAddress a{};
  a.family = family;
  if (family == 1) {
    a.address[0] = 127;
    a.address[3] = 1;
  } else {
    a.address[15] = 1;
  }
  return a;
}

// A connected TCP pair over loopback made by the layer itself: `server` is
// the accepted end, `client` the connecting one.
struct Pair {
  int listener = -1, server = -1, client = -1;
  explicit Pair(int family) {
    listener = NetListenTcp(family, 0);
    EXPECT_GE(listener, 0);
    uint16_t port = 0;
    EXPECT_EQ(NetGetLocalAddress(listener, nullptr, &port), 1);
    NetAddress lo = Loopback(family);
    client = NetConnectAddress(&lo, port);
    EXPECT_GE(client, 0);
    EXPECT_EQ(NetWaitReadable(listener, 5), 1);
    server = NetAccept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
  }
  ~Pair() {
    for (int fd : {listener, server, client}) {
      if (fd >= 0) close(fd);
    }
  }
};

// Sends data from another thread, whole or one byte per send with a pause
// between, so the reader meets every split of its input; then closes the
// sending side when asked to (the reader sees the peer close).
struct Feeder {
  std::thread thread;
  Feeder(int fd, std::string data, bool trickle, bool closeAfter) {
    thread = std::thread([=] {
      if (trickle) {
        for (char c : data) {
          EXPECT_EQ(NetSendAll(fd, nullptr, &c, 1), 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      } else if (!data.empty()) {
        EXPECT_EQ(NetSendAll(fd, nullptr, data.data(), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
      }
      if (closeAfter) shutdown(fd, SHUT_WR);
    });
  }
  ~Feeder() { thread.join(); }
};

inline std::string LogPath() {
  char path[ZUVA_MAX_PATH];
  LogGetPath(path, sizeof path, nullptr);
  return path;
}

inline int CountInLog(const std::string& text) {
  std::string log = zt::ReadFile(LogPath());
  int n = 0;
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

// Waits up to ms for the text to appear in the log (the log may write
// behind the caller).
inline bool WaitForLog(const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (CountInLog(text) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nettest
