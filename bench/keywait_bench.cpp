// Key latency: the time from a key on the simulated line to the return of
// the dialog runtime's DialogWaitKey. simline.zba is bound as the server
// binds it, a small event callback routes the call and its keys into one
// dialog context (DialogPutKey, as the server's callback does), a thread
// waits in DialogWaitKey, and the bench sends "dtmf" over the line's socket
// at a random moment of the wait. Prints the latencies' minimum, median,
// mean and maximum in milliseconds. Not a test; run by hand:
//   build/run/bin/keywait_bench [keys]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/profile.h"
#include "server/dialoglist.h"
#include "server/plugins.h"
#include "server/runtime.h"
#include "sim/simline/simline_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

DialogContext g_ctx;

int Callback(int ch, int event, int p1, int, const void* data) {
  ConnectionEntry& e = g_ctx.connections[0];
  switch (event) {
    case AUDIOCB_RING:
      return AUDIO_CONN_SPEECH;
    case AUDIOCB_CALL:
      e.callType = p1;
      e.primary = 1;
      DialogStore(e.stateBits, AUDIO_STATE_CONNECTED);
      DialogStore(e.callHandle, ch);
      break;
    case AUDIOCB_DTMF:
      for (const char* k = static_cast<const char*>(data); k && *k; k++) DialogPutKey(&g_ctx, *k);
      break;
    default:
      break;
  }
  return 0;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? atoi(argv[1]) : 50;
  char root[] = "/tmp/keywait-bench.XXXXXX";
  if (!mkdtemp(root)) return 2;
  setenv("ZUVA_ROOT", root, 1);
  const std::string profile = std::string(root) + "/zuva.zbp";
  ProfileSetFileName(profile.c_str());
  ProfileSetString("audio", "dll", (std::string(SysProgramFolder()) + "simline.zba").c_str());

  DialogContextInit(&g_ctx);
  for (auto& e : g_ctx.connections) e.callHandle = -1;
  g_ctx.silenceMs = -1;
  g_ctx.recognizerHandle = -1;
  g_ctx.odbcConnection = -1;
  g_ctx.state = DIALOG_IN_USE;
  snprintf(g_ctx.ruleName, sizeof g_ctx.ruleName, "keywait");

  if (!AudioAdapterLoad()) {
    fprintf(stderr, "simline.zba not loaded\n");
    return 1;
  }
  const AudioAdapter* a = AudioAdapterGet();
  if (a->AudioSetCallback(Callback) != 0 || a->AudioOpen() != 0) return 1;
  SimLineDriver line;
  if (!line.Connect(SimLineDriver::DefaultPath())) return 1;
  line.Command("timing 20 50 20 200");
  std::string r = line.Command("ring 1 0301234 0309999");
  if (r.rfind("ok ", 0) != 0) return 1;
  const std::string ch = r.substr(3);
  for (int i = 0; i < 500 && DialogLoad(g_ctx.connections[0].callHandle) == -1; i++) usleep(10 * 1000);
  if (DialogLoad(g_ctx.connections[0].callHandle) == -1) return 1;

  std::mt19937 random(4711);
  std::uniform_int_distribution<int> delayMs(150, 400);
  std::vector<double> latencies;
  for (int i = 0; i < keys; i++) {
    std::atomic<bool> returned{false};
    Clock::time_point back;
    int got = 0;
    std::thread waiter([&] {
      got = DialogWaitKey(&g_ctx, 10000);
      back = Clock::now();
      returned = true;
    });
    // A random moment of the wait: a wait that polls is caught at any
    // point of its step.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    const Clock::time_point sent = Clock::now();
    line.Command("dtmf " + ch + " 5");
    waiter.join();
    if (got != '5') {
      fprintf(stderr, "key %d: wait returned %d\n", i, got);
      return 1;
    }
    latencies.push_back(Ms(back - sent));
  }
  line.Command("hangup " + ch);
  line.Disconnect();
  a->AudioClose();

  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  printf("key to DialogWaitKey return over %d keys: min %.3f ms, median %.3f ms, mean %.3f ms, max %.3f ms\n",
         keys, latencies.front(), latencies[latencies.size() / 2], sum / latencies.size(), latencies.back());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
