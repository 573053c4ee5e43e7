// capiring.cpp - rings the box through capisim, for a person watching
// `make run`.
//
//   capiring [caller [called]]     (defaults: 0301 and 0123)
//
// Rings a speech call on capisim's control socket and prints what the box
// does with it; once answered, lines typed on standard input go out as
// DTMF digits ("x" is the fax tone), "f <file.sff>" sends a fax after the
// fax tone (shown as "fax-end <plci> <reason>" once it is through),
// "p <file.wav>" speaks the file into the call, "q" or the end of input
// hangs up. What the box played is saved as capiring-<plci>.wav in the
// current folder.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/capisim/control_path.h"
#include "sim/simline/simline_driver.h"

namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string all;
  for (const auto& w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

// The next event of the kinds a person wants to see, or none.
std::vector<std::string> NextEvent(SimLineDriver& line) {
  static const char* const kKinds[] = {"answered", "rejected", "alerted", "b3-up", "dtmf-sent",
                                       "fax-end", "hangup", "cleared", "error"};
  for (const char* kind : kKinds) {
    auto ev = line.WaitEvent(kind, 0);
    if (!ev.empty()) return ev;
  }
  return {};
}

void Save(SimLineDriver& line, const std::string& plci) {
  const std::string file = "capiring-" + plci + ".wav";
  // capisim writes the file: it needs the whole path of ours.
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) {
    printf("nothing saved: no current folder\n");
    return;
  }
  const std::string answer = line.Command("record " + plci + " " + std::string(cwd) + "/" + file);
  if (answer.rfind("ok ", 0) == 0)
    printf("what the box played: %s (%s samples)\n", file.c_str(), answer.substr(3).c_str());
  else
    printf("nothing saved: %s\n", answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string caller = argc > 1 ? argv[1] : "0301";
  const std::string called = argc > 2 ? argv[2] : "0123";
  const std::string path = capisim::ControlSocketPath();
  SimLineDriver line;
  if (path.empty() || !line.Connect(path, 3000)) {
    fprintf(stderr, "capiring: no capisim at %s (is it running?)\n", path.c_str());
    return 1;
  }
  const std::string answer = line.Command("ring speech " + caller + " " + called);
  if (answer.rfind("ok ", 0) != 0) {
    fprintf(stderr, "capiring: %s\n", answer.c_str());
    return 1;
  }
  const std::string plci = answer.substr(3);
  printf("ringing as PLCI %s: %s -> %s\n", plci.c_str(), caller.c_str(), called.c_str());
  bool answered = false;
  for (int waited = 0; !answered && waited < 60000; waited += 200) {
    for (auto ev = NextEvent(line); !ev.empty(); ev = NextEvent(line)) {
      printf("%s\n", Join(ev).c_str());
      if (ev[0] == "cleared" || ev[0] == "rejected") return 0;
      if (ev[0] == "answered") answered = true;
    }
    if (!answered) usleep(200 * 1000);
  }
  if (!answered) {
    printf("no answer\n");
    line.Command("hangup " + plci);
    return 0;
  }
  // The caller's side opens the B-channel connection, as a telephone's
  // network does once the call is answered.
  line.Command("b3 " + plci);
  printf("answered: type digits to send keys, x for the fax tone, f <file.sff> to send a fax,\n"
         "p <file.wav> to speak a recording (8 kHz), q to hang up\n");
  std::string input;
  for (;;) {
    pollfd p = {0, POLLIN, 0};
    const int r = poll(&p, 1, 200);
    for (auto ev = NextEvent(line); !ev.empty(); ev = NextEvent(line)) {
      printf("%s\n", Join(ev).c_str());
      if (ev[0] == "cleared") {
        Save(line, plci);
        return 0;
      }
    }
    if (r <= 0) continue;
    if (!std::getline(std::cin, input) || input == "q") break;
    if (input.rfind("f ", 0) == 0 || input.rfind("p ", 0) == 0) {
      // capisim reads the file: it needs the whole path of ours.
      std::string file = input.substr(2);
      char cwd[4096];
      if (!file.empty() && file[0] != '/' && getcwd(cwd, sizeof cwd)) file = std::string(cwd) + "/" + file;
      const char* command = input[0] == 'f' ? "fax " : "play ";
      printf("%s\n", line.Command(command + plci + " " + file).c_str());
    } else if (!input.empty()) {
      const std::string result = line.Command("dtmf " + plci + " " + (input == "x" ? "X" : input));
      if (result != "ok") printf("%s\n", result.c_str());
    }
  }
  line.Command("hangup " + plci);
  line.WaitEvent("cleared", 5000);
  Save(line, plci);
  printf("hung up\n");
  return 0;
}
