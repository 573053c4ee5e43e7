// simring.cpp - rings the server through the simulated line (simline.zba),
// for a person watching `make run`.
//
//   simring [caller [called]]     (defaults: 0301 and 0123)
//
// Rings a speech call, prints what the server answers, then reads lines
// from standard input: digits are sent as keys, "x" as a fax tone, "q" or
// the end of input hangs up. The server's log shows the call meanwhile.
// The line's socket is taken from ZUVA_SIMLINE_SOCKET or the data root
// (ZUVA_ROOT), as the adapter does.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simline/simline_driver.h"

namespace {

// The next event of the kinds a person wants to see, or none within ms.
std::vector<std::string> NextEvent(SimLineDriver& line, int ms) {
  static const char* const kKinds[] = {"ring", "hangup", "cleared", "service", "reconnect", "play-end"};
  for (int waited = 0;; waited += 50) {
    for (const char* kind : kKinds) {
      auto ev = line.WaitEvent(kind, 0);
      if (!ev.empty()) return ev;
    }
    if (waited >= ms) return {};
    usleep(50 * 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string caller = argc > 1 ? argv[1] : "0301";
  std::string called = argc > 2 ? argv[2] : "0123";
  SimLineDriver line;
  std::string path = SimLineDriver::DefaultPath();
  if (!line.Connect(path, 3000)) {
    fprintf(stderr, "simring: no simulated line at %s (is the server running with simline.zba?)\n",
            path.c_str());
    return 1;
  }
  std::string answer = line.Command("ring 1 " + caller + " " + called);
  if (answer.rfind("ok ", 0) != 0) {
    fprintf(stderr, "simring: %s\n", answer.c_str());
    return 1;
  }
  std::string ch = answer.substr(3);
  printf("ringing on channel %s: %s -> %s\n", ch.c_str(), caller.c_str(), called.c_str());
  // Wait for the connection or the end of the call, reporting ring answers.
  for (int waited = 0; waited < 60000; waited += 500) {
    auto ev = NextEvent(line, 500);
    if (ev.empty()) continue;
    std::string all;
    for (auto& w : ev) all += (all.empty() ? "" : " ") + w;
    printf("%s\n", all.c_str());
    if (ev[0] == "cleared" || ev[0] == "hangup") return 0;
    if (ev[0] == "ring" && ev.size() > 3 && ev[3] != "-1" && std::stoi(ev[3]) >= 1 && std::stoi(ev[3]) <= 5)
      break;
  }
  printf("connected: type digits to send keys, x for a fax tone, q to hang up\n");
  std::string input;
  for (;;) {
    struct pollfd p = {0, POLLIN, 0};
    int r = poll(&p, 1, 200);
    for (auto ev = NextEvent(line, 0); !ev.empty(); ev = NextEvent(line, 0)) {
      std::string all;
      for (auto& w : ev) all += (all.empty() ? "" : " ") + w;
      printf("%s\n", all.c_str());
      if (ev[0] == "cleared") return 0;
    }
    if (r <= 0) continue;
    if (!std::getline(std::cin, input) || input == "q") break;
    if (input == "x")
      line.Command("faxtone " + ch);
    else if (!input.empty())
      line.Command("dtmf " + ch + " " + input);
  }
  line.Command("hangup " + ch);
  auto ev = line.WaitEvent("cleared", 5000);
  printf("hung up\n");
  return 0;
}
