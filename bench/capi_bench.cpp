// Calls at once through lindra.zba: the server (`zuva +r`) with the CAPI
// adapter against the capisim program on a temporary root, one rule giving
// speech calls to the scripted dialog "Testablauf" (its greeting 10 s long;
// without a database, so its row is not written).
// For N = 1, 2, 4 ... up to the limit, then bisection, capisim rings N calls
// at once and each caller speaks 10 s while the greeting plays. Prints per N
// the ring-to-answer latency p50/p99 on the bench's own clock (from the
// ring command to capisim's "answered" event), and the same less the
// adapter's first ring round (31 ring steps of 100 ms: 3.1 s); the time from AudioSendFile to the play's first block on
// the line p50/p99 (the adapter's "first block" lines in its temporary
// log); CPU per call (utime + stime over the steady phase / N /
// seconds) of the server and of capisim; and whether the calls held real
// time: no line ran dry while its greeting had bytes left, every greeting
// reached the line whole, and every block capisim sent was answered. At the
// end the largest N that held real time. Not a test; run by hand on the run
// build:
//   build/run/bin/capi_bench [largest N, default 256]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "common/files.h"
#include "sim/simline/simline_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGreetingSamples = 80000;  // 10 s
constexpr double kFirstRoundMs = 3100;  // 31 ring steps of 100 ms

std::string g_root;

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Starts a program with its standard output on a pipe; the pid.
pid_t Start(const std::vector<std::string>& argv, int* out) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  *out = p[0];
  return pid;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool WaitLog(const std::string& text, int ms) {
  const std::string path = g_root + "/lib/ZUVABOX/log/zuva.log";
  for (int waited = 0; waited < ms; waited += 100) {
    if (ReadText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

std::string Line(int samples, int amplitude, int period) {
  std::string out;
  for (int i = 0; i < samples; ++i)
    out += char(WavReverseBits(G711LinearToAlaw(int16_t((i / period) % 2 ? amplitude : -amplitude))));
  return out;
}

// The adapter's "first block %u ms after AudioSendFile" lines written since
// the last call (every file of its temporary log, which takes level 1).
std::vector<double> NewFirstBlockTimes() {
  static std::map<std::string, size_t> seen;
  std::vector<double> out;
  const std::string marker = "first block ";
  for (const auto& e : std::filesystem::directory_iterator(g_root + "/lib/ZUVABOX/log")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("_capitmp_", 0) != 0) continue;
    const std::string text = ReadText(e.path().string());
    size_t& from = seen[name];
    for (size_t at = text.find(marker, from); at != std::string::npos; at = text.find(marker, at + 1))
      out.push_back(atof(text.c_str() + at + marker.size()));
    from = text.size();
  }
  return out;
}

struct Result {
  bool realTime = false;
  double p50 = 0, p99 = 0, firstP50 = 0, firstP99 = 0, serverCpu = 0, simCpu = 0;
  int answered = 0, underruns = 0, shortGreetings = 0, pending = 0;
};

Result Round(SimLineDriver& control, int n, pid_t server, pid_t sim) {
  Result r;
  control.ClearEvents();
  std::map<std::string, Clock::time_point> rung;
  for (int i = 0; i < n; ++i) {
    const std::string reply = control.Command("ring speech 0" + std::to_string(3000000 + i) + " 0123");
    if (reply.rfind("ok ", 0) == 0) rung[reply.substr(3)] = Clock::now();
  }
  std::vector<double> latency;
  std::set<std::string> up;
  while (up.size() < rung.size()) {
    const auto w = control.WaitEvent("answered", 30000);
    if (w.size() < 2) break;
    const auto at = rung.find(w[1]);
    if (at == rung.end() || up.count(w[1])) continue;
    latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at->second).count());
    up.insert(w[1]);
  }
  r.answered = int(up.size());
  const std::string speech = g_root + "/speech.raw";
  for (const std::string& plci : up) {
    control.Command("b3 " + plci);
    control.Command("play " + plci + " " + speech);
  }
  // The steady phase: every greeting playing, every caller speaking.
  std::this_thread::sleep_for(1s);
  const double s0 = CpuSeconds(server), m0 = CpuSeconds(sim);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(7s);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.serverCpu = (CpuSeconds(server) - s0) / seconds / std::max(1, r.answered);
  r.simCpu = (CpuSeconds(sim) - m0) / seconds / std::max(1, r.answered);
  std::this_thread::sleep_for(4s);
  // Underruns while the greetings played (a pause after a greeting's end is
  // not one: capisim counts only a block that follows soon after).
  for (;;) {
    const auto w = control.WaitEvent("underrun", 0);
    if (w.empty()) break;
    ++r.underruns;
  }
  for (const std::string& plci : up) {
    const std::string path = g_root + "/played.raw";
    unlink(path.c_str());
    control.Command("played " + plci + " " + path);
    if (ReadText(path).size() < size_t(kGreetingSamples)) ++r.shortGreetings;
  }
  for (const auto& [plci, when] : rung) control.Command("hangup " + plci);
  for (size_t cleared = 0; cleared < rung.size();)
    if (control.WaitEvent("cleared", 10000).empty()) break; else ++cleared;
  std::this_thread::sleep_for(2s);  // the dialogs end
  // Once every call is cleared, no block capisim sent may be unanswered.
  const std::string pending = control.Command("pending");
  r.pending = pending.rfind("ok ", 0) == 0 ? atoi(pending.c_str() + 3) : -1;
  r.p50 = Percentile(latency, 0.5);
  r.p99 = Percentile(latency, 0.99);
  const std::vector<double> first = NewFirstBlockTimes();
  r.firstP50 = Percentile(first, 0.5);
  r.firstP99 = Percentile(first, 0.99);
  r.realTime = r.answered == n && r.underruns == 0 && r.shortGreetings == 0 && r.pending == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int limit = argc > 1 ? atoi(argv[1]) : 256;
  char root[] = "/tmp/capi-bench.XXXXXX";
  if (!mkdtemp(root)) return 2;
  g_root = root;
  setenv("ZUVA_ROOT", root, 1);
  const std::string dir = g_root + "/lib/ZUVABOX", bin = SysProgramFolder();
  const std::string socketPath = g_root + "/run/capisim.sock";
  setenv("ZUVA_CAPISIM_SOCKET", socketPath.c_str(), 1);
  for (const char* sub : {"/lib/ZUVABOX/log", "/static", "/record", "/cache", "/run"})
    std::filesystem::create_directories(g_root + sub);

  int simOut = -1;
  // Primary-rate controllers of 30 B channels, as many as the calls need.
  const int controllers = std::max(1, (limit + 29) / 30);
  const pid_t sim = Start({bin + "capisim", "--port", "0", "--controllers", std::to_string(controllers),
                           "--channels", std::to_string(std::min(limit, 30))},
                          &simOut);
  const std::string first = ReadLine(simOut);
  if (first.rfind("port ", 0) != 0) {
    fprintf(stderr, "capisim: %s\n", first.c_str());
    return 1;
  }
  std::string greeting;
  for (int i = 0; i < kGreetingSamples; ++i) {
    const int16_t v = int16_t((i / 8) % 2 ? 5000 : -5000);
    greeting.append(reinterpret_cast<const char*>(&v), 2);
  }
  WriteText(g_root + "/static/begruessung.pcm", greeting);
  WriteText(g_root + "/static/danke.pcm", greeting.substr(0, 1600));
  WriteText(g_root + "/speech.raw", Line(kGreetingSamples, 7000, 10));
  WriteText(dir + "/zuva.zbp",
            "[audio]\r\ndll=lindra.zba\r\n[lindra.zba]\r\ncapi_remote=rcapi 127.0.0.1 " + first.substr(5) +
                "\r\ndebug=0\r\n[tts]\r\npcm_static=" + g_root + "/static/\r\npcm_record=" + g_root +
                "/record/\r\npcm_dynamic=" + g_root + "/cache/\r\n[ssdp]\r\ndisable=yes\r\n[dmtp]\r\nport=" +
                std::to_string(FreePort()) + "\r\nsslport=" + std::to_string(FreePort()) +
                "\r\n[script00]\r\nname=Testablauf\r\nflags=" + std::to_string(0x100 | 0x200 | 0x20000) +
                "\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=0*\r\n");
  SimLineDriver control;
  if (!control.Connect(socketPath, 10000)) {
    fprintf(stderr, "capisim's control socket not reached\n");
    return 1;
  }
  int serverOut = -1;
  const pid_t server = Start({bin + "zuva", "+r"}, &serverOut);
  if (!WaitLog("dialog module started", 60000)) {
    fprintf(stderr, "server not started; see %s\n", root);
    return 1;
  }
  // Drains the server's output so it never blocks on a full pipe.
  std::thread([serverOut] {
    char buf[4096];
    while (read(serverOut, buf, sizeof buf) > 0) {
    }
  }).detach();

  printf("%5s %10s %10s %12s %12s %12s %12s %12s %12s %s\n", "N", "p50 ms", "p99 ms", "p50-3.1s ms", "p99-3.1s ms",
         "1st blk p50", "1st blk p99", "srv CPU/call", "sim CPU/call", "real time");
  int good = 0, bad = 0;
  auto run = [&](int n) {
    const Result r = Round(control, n, server, sim);
    printf("%5d %10.1f %10.1f %12.1f %12.1f %12.0f %12.0f %11.2f%% %11.2f%% %s", n, r.p50, r.p99,
           r.p50 - kFirstRoundMs, r.p99 - kFirstRoundMs, r.firstP50, r.firstP99, 100 * r.serverCpu, 100 * r.simCpu,
           r.realTime ? "yes" : "no");
    if (!r.realTime)
      printf(" (answered %d, underruns %d, short greetings %d, unanswered blocks %d)", r.answered, r.underruns,
             r.shortGreetings, r.pending);
    printf("\n");
    fflush(stdout);
    return r.realTime;
  };
  for (int n = 1; n <= limit; n *= 2) {
    if (!run(n)) {
      bad = n;
      break;
    }
    good = n;
  }
  while (bad && bad - good > 1) {
    const int mid = (good + bad) / 2;
    (run(mid) ? good : bad) = mid;
  }
  printf("largest N in real time: %d%s\n", good, bad ? "" : " (the limit)");
  control.Disconnect();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  // A failed round leaves its logs for a look.
  if (bad)
    printf("logs kept in %s/lib/ZUVABOX/log\n", root);
  else
    std::filesystem::remove_all(root);
  return 0;
}
