// bench_mp3 - converts a 10-minute recording at 8 kHz (the line's format)
// to MP3 with WavConvertFile in-process and with the lame program at the
// same constant bit rate, and prints both times and their ratio.
//
// Usage: bench_mp3 [work folder] (default: the private temporary folder
// of the machine, $TMPDIR or /tmp). Needs the lame program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/wav.h"

extern char** environ;

namespace {

// Ten minutes of something like speech: a few wandering partials with
// syllable-like loudness, noise, and pauses.
std::vector<uint8_t> Recording(int seconds) {
  const int rate = 8000;
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0, 300);
  std::vector<uint8_t> pcm(static_cast<size_t>(seconds) * rate * 2);
  double phase[3] = {0, 0, 0};
  for (int i = 0; i < seconds * rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double pitch = 140 + 40 * std::sin(t * 1.3);
    const double env = std::max(0.0, std::sin(t * 2 * M_PI * 3.5)) * (std::fmod(t, 7.0) < 5.5 ? 1 : 0);
    double v = 0;
    for (int k = 0; k < 3; ++k) {
      phase[k] += 2 * M_PI * pitch * (k + 1) / rate;
      v += std::sin(phase[k]) / (k + 1);
    }
    const int s = static_cast<int>(9000 * env * v + noise(rng));
    const int16_t c = static_cast<int16_t>(std::clamp(s, -32768, 32767));
    pcm[2 * i] = static_cast<uint8_t>(c & 0xFF);
    pcm[2 * i + 1] = static_cast<uint8_t>((c >> 8) & 0xFF);
  }
  return pcm;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int RunLame(const std::string& in, const std::string& out) {
  const std::string kbps = std::to_string(WAV_MP3_KBPS);
  std::vector<std::string> args = {"lame", "--quiet", "-r", "-s", "8", "--bitwidth", "16", "--signed",
                                   "--little-endian", "-m", "m", "--cbr", "-b", kbps, in, out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // lame warns on standard error that its input library may seek in raw
  // input; the output is checked by size below.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "lame", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  dir += "/bench_mp3." + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0700) != 0) {
    perror(dir.c_str());
    return 1;
  }
  const std::string raw = dir + "/talk.pcm", ours = dir + "/ours.mp3", theirs = dir + "/lame.mp3";
  const auto pcm = Recording(600);
  FILE* f = fopen(raw.c_str(), "wb");
  if (!f || fwrite(pcm.data(), 1, pcm.size(), f) != pcm.size() || fclose(f) != 0) {
    perror(raw.c_str());
    return 1;
  }

  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (!WavConvertFile(ours.c_str(), 0x0608, raw.c_str(), 0x0108)) {
      fprintf(stderr, "WavConvertFile failed\n");
      return 1;
    }
    best[0] = std::min(best[0], Seconds(start));
    start = std::chrono::steady_clock::now();
    if (RunLame(raw, theirs) != 0) {
      fprintf(stderr, "the lame program failed (is it installed?)\n");
      return 1;
    }
    best[1] = std::min(best[1], Seconds(start));
  }
  printf("10 minutes at 8 kHz to MP3, %d kbit/s CBR mono, best of 3:\n", WAV_MP3_KBPS);
  printf("  in-process   %8.3f s  %10lld bytes\n", best[0], SizeOf(ours));
  printf("  lame program %8.3f s  %10lld bytes\n", best[1], SizeOf(theirs));
  printf("  ratio in-process / lame: %.2f\n", best[0] / best[1]);
  unlink(raw.c_str());
  unlink(ours.c_str());
  unlink(theirs.c_str());
  rmdir(dir.c_str());
  return 0;
}
