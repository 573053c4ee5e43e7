// replay_main.cpp - the driver of a fuzz target in the normal builds.
//
// Feeds every regular file of the folders (or the files) named on the
// command line to LLVMFuzzerTestOneInput, in name order, so a failure
// names the same input on every run. A folder without any input fails: a
// saved corpus that vanished would otherwise pass silently.
//
// The replay holds each input to the limits the fuzzer ran it under
// (scripts/fuzz): an input that runs longer than -timeout=N seconds (25 by
// default) fails the replay, and under AddressSanitizer no single
// allocation may exceed 2048 MB. An oversize request fails as a failed
// malloc would, so the replay goes on, and the sanitizer's warning about it
// fails the test (FAIL_REGULAR_EXPRESSION of the replay tests). Other
// libFuzzer options ("-name=value") are accepted and ignored, so the same
// command line serves both drivers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzzsupport.h"

namespace fs = std::filesystem;

// Read by AddressSanitizer at start-up; ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options();
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "max_allocation_size_mb=2048:allocator_may_return_null=1";
}

namespace {

char g_current[4096];  // the input being replayed, for the time-out report
unsigned g_timeout = 25;

void OnTimeout(int) {
  static const char head[] = "replay: time limit exceeded on ";
  ssize_t ignored = write(STDERR_FILENO, head, sizeof head - 1);
  ignored = write(STDERR_FILENO, g_current, strlen(g_current));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') {
      paths.push_back(argv[i]);
    } else if (strncmp(argv[i], "-timeout=", 9) == 0) {
      g_timeout = static_cast<unsigned>(strtoul(argv[i] + 9, nullptr, 10));
    }
  }
  if (paths.empty()) {
    fprintf(stderr, "usage: %s [-timeout=seconds] <corpus folder or file>...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (const char* arg : paths) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      size_t before = inputs.size();
      for (const auto& e : fs::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) inputs.push_back(e.path().string());
      }
      if (ec || inputs.size() == before) {
        fprintf(stderr, "%s: no inputs in %s\n", argv[0], arg);
        return 1;
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      fprintf(stderr, "%s: cannot read %s\n", argv[0], arg);
      return 1;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  struct sigaction sa = {};
  sa.sa_handler = OnTimeout;
  sigaction(SIGALRM, &sa, nullptr);
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
      return 1;
    }
    // stderr first: a crash inside the target then shows which input it was
    fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
    snprintf(g_current, sizeof g_current, "%s", path.c_str());
    alarm(g_timeout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    alarm(0);
  }
  printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
