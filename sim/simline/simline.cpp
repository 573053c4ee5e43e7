// simline.cpp - the simulated line: an audio adapter (simline.zba) with the
// whole adapter contract of audio/audioapi.h, driven by tests and by people
// over a local stream socket instead of a telephone line.
//
// Owns: the channel table, the adapter lock, one engine thread that delivers
// every event (ring rounds, connects, hang-ups, DTMF, received audio, play
// progress at line speed, supplementary-service results) and one socket
// thread that takes the driver's commands. Every callback is made on the
// engine thread while holding the adapter lock, so the server's callback is
// never entered twice at once; the exports take the same (recursive) lock and
// only schedule work for the engine, so they may be called from inside the
// callback.
//
// The socket is listened on from AudioOpen to AudioClose at the path of the
// environment variable ZUVA_SIMLINE_SOCKET, else "simline.sock" in the
// runtime folder (ZUVA_ROOT/run, /run/zuvabox as root, else
// $XDG_RUNTIME_DIR/zuvabox). The protocol is one text line per command; the
// answer is one line "ok ..." or "err ...". Lines that begin with "event"
// report what the server did: ring answers, placed calls, hang-ups, service
// requests, transfers, conferences, reconnects and the end of playing. The
// commands are listed in sim/simline/simline_driver.h.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audioapi.h"
#include "common/csection.h"
#include "common/log.h"
#include "common/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLineFormat = AUDIO_FORMAT_ISDN_ALAW_8K;
constexpr int kBlockFormat = AUDIO_FORMAT_PCM16_8K;
constexpr int kBlockSamples = 160;
constexpr int kBlockMs = 20;

// B channels of the simulated line; the channel table is twice that.
int g_lines = 2;
constexpr int kMaxChannels = 64;

struct PlaySegment {
  int bytesPerSample;
  std::string data;
  size_t offset = 0;
};

struct Channel {
  bool used = false;
  unsigned gen = 0;          // bumped when freed: stale engine tasks drop out
  int state = 0;             // AudioStateBits without the playing bit
  bool incoming = false;
  bool signalled = false;    // at least one AUDIOCB_RING was sent
  bool disconnecting = false;
  bool reserved = false;     // holds an additional line (service 3)
  int type = 0;
  int bridged = -1;          // channel bridged with (transfer mode 5) or joined with (3)
  bool joined = false;       // transfer mode 3: cleared together with `bridged`
  int clearCause = AUDIO_REASON_NORMAL;  // reported when the server clears the call
  std::string caller, called, redirecting, faxId;
  // Ring record, kept across the rounds of one incoming call.
  char ringCalling[AUDIO_RING_NUMBER_SIZE] = {};
  char ringCalled[AUDIO_RING_NUMBER_SIZE] = {};
  char ringRedirecting[AUDIO_RING_NUMBER_SIZE] = {};
  AudioRingInfo ring{};
  // Call record.
  char ciCalling[AUDIO_NUMBER_SIZE] = {};
  char ciCalled[AUDIO_NUMBER_SIZE] = {};
  char ciRedirecting[AUDIO_NUMBER_SIZE] = {};
  char ciFourth[AUDIO_NUMBER_SIZE] = {};
  char ciFax[AUDIO_NUMBER_SIZE] = {};
  AudioCallInfo info{};
  AudioFaxResult fax{};
  int params[AUDIO_PARAM_COUNT] = {};
  // Playing.
  std::deque<PlaySegment> play;
  int playRemaining = 0;     // samples still to play
  bool playTicking = false;
  std::string played;        // every byte sent, as given, for the driver
  int largestBlock = 0;      // the largest block AudioSendData took
  int refusedBlocks = 0;     // blocks offered while the window was full
};

const char kEmpty[1] = {0};

CriticalSection g_lock;  // the adapter lock
std::once_flag g_lockOnce;
void LockInit() { std::call_once(g_lockOnce, [] { CriticalSectionInit(&g_lock); }); }

struct AdapterLock {
  AdapterLock() {
    LockInit();
    CSectionEnter(&g_lock, 30000, "simline.cpp", __LINE__);
  }
  ~AdapterLock() { CSectionLeave(&g_lock, "simline.cpp", __LINE__); }
};

AudioCallbackFn g_callback = nullptr;
bool g_open = false;
int g_debug = 0;
Channel g_channels[kMaxChannels];
int g_defaults[AUDIO_PARAM_COUNT] = {100, 100, 2048, 0, 0};
int g_firstRingMs = 3000;
int g_ringIntervalMs = 2500;
int g_connectMs = 200;         // outgoing: alerting and answer steps
int g_noAnswerMs = 1000;       // outgoing: "noanswer" gives up after this

// How placed calls to a number go.
struct Outcome {
  std::string kind = "answer";  // answer, busy, reject, noanswer
  int alertMs = -1;             // to alerting (busy, reject: to the clearing); -1 g_connectMs
  int answerMs = -1;            // alerting to answer (noanswer: to giving up); -1 the
                                // timing's value; kNever: it rings until the caller gives up
  int cause = 0;                // of busy or reject; 0 their usual cause
  int clearCause = AUDIO_REASON_NORMAL;  // reported when the server clears the call
};
constexpr int kNever = -2;
constexpr int kRejectCause = 0x3495;  // ISDN cause 21, call rejected
std::map<std::string, Outcome> g_outcomes;  // called number -> outcome
int g_confirmMs = 0;           // how long a sent data block waits for its confirmation
constexpr int kDataWindow = 7;  // unconfirmed blocks the line takes
constexpr int kWindowFull = 0x1103;  // the answer to a block beyond them
// Refused supplementary services: the info value their event carries.
std::map<std::string, int> g_refusals;  // hold, retrieve, transfer
// What the last cleared call of a channel sent (played, largest block).
struct Sent {
  std::string played;
  int largestBlock = 0;
  int refusedBlocks = 0;
};
Sent g_lastSent[kMaxChannels];

int ChannelCount() { return std::min(2 * g_lines, kMaxChannels); }

// --- engine: timed tasks run on one thread under the adapter lock ---------

struct Task {
  Clock::time_point due;
  uint64_t seq;
  std::function<void()> fn;
};

std::mutex g_qMutex;
std::condition_variable g_qCv;
std::vector<Task> g_queue;
uint64_t g_seq = 0;
bool g_stop = false;
std::thread g_engine;
std::thread g_server;
int g_listenFd = -1;
int g_wakePipe[2] = {-1, -1};
std::string g_socketPath;

void Schedule(int delayMs, std::function<void()> fn) {
  std::lock_guard<std::mutex> q(g_qMutex);
  g_queue.push_back({Clock::now() + std::chrono::milliseconds(delayMs), g_seq++, std::move(fn)});
  g_qCv.notify_all();
}

void EngineLoop() {
  std::unique_lock<std::mutex> q(g_qMutex);
  while (!g_stop) {
    if (g_queue.empty()) {
      g_qCv.wait(q);
      continue;
    }
    auto it = std::min_element(g_queue.begin(), g_queue.end(), [](const Task& a, const Task& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (it->due > Clock::now()) {
      Clock::time_point due = it->due;  // the queue may grow while we wait
      g_qCv.wait_until(q, due);
      continue;
    }
    Task task = std::move(*it);
    g_queue.erase(it);
    q.unlock();
    {
      AdapterLock lock;
      if (g_open) task.fn();
    }
    q.lock();
  }
}

// --- driver connections ----------------------------------------------------

std::mutex g_clientMutex;
std::vector<int> g_clients;

void Notify(const std::string& line) {
  std::lock_guard<std::mutex> c(g_clientMutex);
  std::string text = line + "\n";
  for (int fd : g_clients) send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string Field(const std::string& s) { return s.empty() ? "-" : s; }

// --- callback ----------------------------------------------------------------

int Deliver(int channel, int event, int p1, int p2, const void* data) {
  if (!g_callback) return -1;
  return g_callback(channel, event, p1, p2, data);
}

bool Valid(int ch) { return ch >= 0 && ch < ChannelCount() && g_channels[ch].used; }

void FillCallInfo(Channel& c) {
  StrLCpy(c.ciCalling, c.caller.c_str(), sizeof c.ciCalling);
  StrLCpy(c.ciCalled, c.called.c_str(), sizeof c.ciCalled);
  StrLCpy(c.ciRedirecting, c.redirecting.c_str(), sizeof c.ciRedirecting);
  c.ciFourth[0] = 0;
  StrLCpy(c.ciFax, c.faxId.c_str(), sizeof c.ciFax);
  c.info = AudioCallInfo{c.ciCalling, c.ciCalled, c.ciRedirecting, c.ciFourth, c.ciFax,
                         {0, 0, 0}, nullptr};
}

void StopPlaying(int ch, bool report) {
  Channel& c = g_channels[ch];
  bool was = !c.play.empty() || c.playRemaining > 0;
  c.play.clear();
  c.playRemaining = 0;
  if (was && report) {
    Deliver(ch, AUDIOCB_PLAY_PROGRESS, 0, 0, nullptr);
    Deliver(ch, AUDIOCB_PLAY_END, 0, 0, nullptr);
    Notify("event play-end " + std::to_string(ch) + " " + std::to_string(c.played.size()));
  }
}

void FreeChannel(int ch) {
  Channel& c = g_channels[ch];
  unsigned gen = c.gen + 1;
  if (c.bridged >= 0 && c.bridged < kMaxChannels) {
    g_channels[c.bridged].bridged = -1;
    g_channels[c.bridged].joined = false;
  }
  g_lastSent[ch] = Sent{std::move(c.played), c.largestBlock, c.refusedBlocks};
  c = Channel();
  c.gen = gen;
}

// The call is cleared: the hang-up event (when the call was signalled) and
// the free channel.
void Clear(int ch, int reason) {
  Channel& c = g_channels[ch];
  if (!c.used) return;
  StopPlaying(ch, (c.state & AUDIO_STATE_CONNECTED) != 0);
  bool report = !c.incoming || c.signalled;
  c.state = AUDIO_STATE_IDLE;
  if (report) {
    FillCallInfo(c);
    bool fax = c.type == AUDIO_CONN_FAX;
    if (fax) c.info.fax = &c.fax;
    Deliver(ch, AUDIOCB_HANGUP, 0, reason & 0xFFFF, &c.info);
  }
  Notify("event cleared " + std::to_string(ch) + " " + std::to_string(reason));
  // Calls joined by a transfer (mode 3) end together.
  int partner = c.joined ? c.bridged : -1;
  FreeChannel(ch);
  if (partner >= 0) Clear(partner, reason);
}

void Connected(int ch) {
  Channel& c = g_channels[ch];
  c.state = (c.state & ~(AUDIO_STATE_SETUP | AUDIO_STATE_RINGING | AUDIO_STATE_HELD)) |
            AUDIO_STATE_CONNECTED;
  FillCallInfo(c);
  Deliver(ch, AUDIOCB_CALL, c.type, AUDIO_INFO_SIZE, &c.info);
}

// One ring round of an incoming call.
void RingRound(int ch, unsigned gen) {
  Channel& c = g_channels[ch];
  if (!c.used || c.gen != gen || (c.state & AUDIO_STATE_CONNECTED)) return;
  StrLCpy(c.ringCalling, c.caller.c_str(), sizeof c.ringCalling);
  StrLCpy(c.ringCalled, c.called.c_str(), sizeof c.ringCalled);
  StrLCpy(c.ringRedirecting, c.redirecting.c_str(), sizeof c.ringRedirecting);
  c.ring.calling = c.ringCalling;
  c.ring.called = c.ringCalled;
  c.ring.redirecting = c.ringRedirecting;
  c.ring.empty3 = kEmpty;
  c.ring.empty4 = kEmpty;
  c.ring.ringCount++;
  c.signalled = true;
  c.state |= AUDIO_STATE_RINGING;
  int answer = Deliver(ch, AUDIOCB_RING, c.type, AUDIO_INFO_SIZE, &c.ring);
  if (!c.used || c.gen != gen) return;  // hung up from inside the callback
  std::string round = std::to_string(c.ring.ringCount);
  if (answer < 0) {
    Notify("event ring " + std::to_string(ch) + " " + round + " " + std::to_string(answer));
    Schedule(g_ringIntervalMs, [ch, gen] { RingRound(ch, gen); });
    return;
  }
  if (answer == AUDIO_RING_DEFLECT) {
    char target[AUDIO_RING_NUMBER_SIZE];
    StrLCpy(target, c.ringCalled, sizeof target);
    Notify("event ring " + std::to_string(ch) + " " + round + " 32 " + Field(target));
    Notify("event cleared " + std::to_string(ch) + " 0");
    FreeChannel(ch);  // deflected: no hang-up event
    return;
  }
  if (answer == AUDIO_RING_IGNORE) {
    Notify("event ring " + std::to_string(ch) + " " + round + " 36");
    Notify("event cleared " + std::to_string(ch) + " 0");
    FreeChannel(ch);  // left to other applications: no hang-up event
    return;
  }
  Notify("event ring " + std::to_string(ch) + " " + round + " " + std::to_string(answer));
  int type = answer == 0 ? c.type : answer;
  if (type < AUDIO_CONN_SPEECH || type > AUDIO_CONN_FAX) {
    // Accepted with a type the line cannot carry, or a reject value: the
    // network clears the call, which was signalled.
    Clear(ch, answer >= 6 ? answer : AUDIO_REASON_NORMAL);
    return;
  }
  c.type = type;
  unsigned g = gen;
  Schedule(0, [ch, g] {
    Channel& cc = g_channels[ch];
    if (!cc.used || cc.gen != g) return;
    Connected(ch);
    if (cc.used && cc.gen == g && !cc.redirecting.empty()) {
      // Redirect information after acceptance: a record shaped like the ring
      // record with words 5 to 8 zero.
      StrLCpy(cc.ringCalling, cc.caller.c_str(), sizeof cc.ringCalling);
      StrLCpy(cc.ringCalled, cc.called.c_str(), sizeof cc.ringCalled);
      StrLCpy(cc.ringRedirecting, cc.redirecting.c_str(), sizeof cc.ringRedirecting);
      AudioRingInfo r{cc.ringCalling, cc.ringCalled, cc.ringRedirecting, kEmpty, kEmpty, 0, 0, 0, 0};
      Deliver(ch, AUDIOCB_REDIRECT, cc.type, AUDIO_INFO_SIZE, &r);
    }
  });
}

int FreeLines() {
  int busy = 0;
  for (int i = 0; i < ChannelCount(); i++) {
    const Channel& c = g_channels[i];
    if (!c.used) continue;
    busy += c.reserved ? 2 : 1;
  }
  return g_lines - busy;
}

int TakeChannel() {
  for (int i = 0; i < ChannelCount(); i++)
    if (!g_channels[i].used) {
      Channel& c = g_channels[i];
      c.used = true;
      c.state = AUDIO_STATE_SETUP;
      std::copy(std::begin(g_defaults), std::end(g_defaults), c.params);
      c.params[AUDIO_PARAM_UNCONFIRMED] = 0;
      return i;
    }
  return -1;
}

// Play tick: one block of 160 samples at line speed.
void PlayTick(int ch, unsigned gen) {
  Channel& c = g_channels[ch];
  if (!c.used || c.gen != gen) return;
  c.playTicking = false;
  if (c.play.empty()) return;
  if (!(c.state & AUDIO_STATE_CONNECTED)) {
    StopPlaying(ch, true);
    return;
  }
  Deliver(ch, AUDIOCB_PLAY_PROGRESS, 0, c.playRemaining, nullptr);
  if (!c.used || c.gen != gen || c.play.empty()) return;
  int samples = kBlockSamples;
  while (samples > 0 && !c.play.empty()) {
    PlaySegment& s = c.play.front();
    size_t want = static_cast<size_t>(samples) * s.bytesPerSample;
    size_t take = std::min(want, s.data.size() - s.offset);
    c.played.append(s.data, s.offset, take);
    s.offset += take;
    int n = static_cast<int>(take / s.bytesPerSample);
    samples -= n;
    c.playRemaining -= n;
    if (s.offset >= s.data.size()) c.play.pop_front();
  }
  if (c.play.empty()) {
    c.playRemaining = 0;
    Deliver(ch, AUDIOCB_PLAY_PROGRESS, 0, 0, nullptr);
    if (!c.used || c.gen != gen) return;
    Deliver(ch, AUDIOCB_PLAY_END, 0, 0, nullptr);
    Notify("event play-end " + std::to_string(ch) + " " + std::to_string(c.played.size()));
    return;
  }
  c.playTicking = true;
  Schedule(kBlockMs, [ch, gen] { PlayTick(ch, gen); });
}

// Received audio from a file, in 160-sample blocks (data: 2048 bytes, or
// the block size given).
void FeedBlock(int ch, unsigned gen, std::string data, size_t offset, size_t blockBytes) {
  Channel& c = g_channels[ch];
  if (!c.used || c.gen != gen || !(c.state & AUDIO_STATE_CONNECTED)) return;
  bool speech = c.type == AUDIO_CONN_SPEECH;
  size_t unit = speech ? 2 : 1;
  size_t block = blockBytes ? blockBytes : speech ? kBlockSamples * 2 : 2048;
  size_t take = std::min(block, data.size() - offset);
  take -= take % unit;
  if (take == 0) {
    Notify("event audio-done " + std::to_string(ch));
    return;
  }
  Deliver(ch, AUDIOCB_DATA, kBlockFormat, static_cast<int>(take / unit), data.data() + offset);
  offset += take;
  if (offset + unit > data.size()) {
    Notify("event audio-done " + std::to_string(ch));
    return;
  }
  Schedule(kBlockMs, [ch, gen, data = std::move(data), offset, blockBytes]() mutable {
    FeedBlock(ch, gen, std::move(data), offset, blockBytes);
  });
}

// Outgoing call progress by the called number's outcome: step 0 alerting
// (or the clearing of a busy or rejected call), step 1 the answer.
void OutgoingStep(int ch, unsigned gen, int step) {
  Channel& c = g_channels[ch];
  if (!c.used || c.gen != gen) return;
  auto it = g_outcomes.find(c.called);
  const Outcome o = it == g_outcomes.end() ? Outcome() : it->second;
  if (o.kind == "busy" || o.kind == "reject") {
    Clear(ch, o.cause ? o.cause : o.kind == "busy" ? AUDIO_REASON_BUSY : kRejectCause);
    return;
  }
  if (step == 0) {
    // Alerting ends the set-up phase, as on a CAPI line.
    c.state = (c.state & ~AUDIO_STATE_SETUP) | AUDIO_STATE_RINGING;
    FillCallInfo(c);
    Deliver(ch, AUDIOCB_RING, c.type, AUDIO_INFO_SIZE, &c.info);
    if (o.answerMs == kNever) return;
    int delay = o.answerMs >= 0 ? o.answerMs : o.kind == "noanswer" ? g_noAnswerMs : g_connectMs;
    Schedule(delay, [ch, gen] { OutgoingStep(ch, gen, 1); });
    return;
  }
  if (o.kind == "noanswer") {
    Clear(ch, AUDIO_REASON_NO_ANSWER);
    return;
  }
  Connected(ch);
}

// The confirmation of one sent data block.
void Confirm(int ch, unsigned gen) {
  Channel& c = g_channels[ch];
  if (c.used && c.gen == gen && c.params[AUDIO_PARAM_UNCONFIRMED] > 0) c.params[AUDIO_PARAM_UNCONFIRMED]--;
}

bool Readable(const char* s, size_t limit) {
  if (!s) return false;
  return strnlen(s, limit) < limit;
}

bool ExecutableAddress(const void* p) {
  FILE* f = fopen("/proc/self/maps", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  while (!found && fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi)
      found = perms[2] == 'x';
  }
  fclose(f);
  return found;
}

// --- driver commands -----------------------------------------------------------

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string Dash(const std::string& s) { return s == "-" ? std::string() : s; }

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

int ToInt(const std::string& s, bool* ok) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 0);
  *ok = !s.empty() && *end == 0 && errno == 0 && v >= INT32_MIN && v <= INT32_MAX;
  return static_cast<int>(v);
}

std::string Command(const std::string& line) {
  std::vector<std::string> w = Split(line);
  if (w.empty()) return "err empty";
  const std::string& cmd = w[0];
  bool ok = true;
  AdapterLock lock;
  auto channelArg = [&](size_t i, int* ch) {
    if (w.size() <= i) return false;
    *ch = ToInt(w[i], &ok);
    return ok && Valid(*ch);
  };
  if (cmd == "ring") {  // ring <type> <caller> <called> [<redirecting>]
    if (w.size() < 4) return "err usage: ring <type> <caller> <called> [<redirecting>]";
    int type = ToInt(w[1], &ok);
    if (!ok || type < AUDIO_CONN_SPEECH || type > AUDIO_CONN_FAX) return "err type";
    if (!g_open) return "err closed";
    if (FreeLines() <= 0) return "err no line";
    int ch = TakeChannel();
    if (ch < 0) return "err no channel";
    Channel& c = g_channels[ch];
    c.incoming = true;
    c.type = type;
    c.caller = Dash(w[2]).substr(0, 31);
    c.called = Dash(w[3]).substr(0, 31);
    c.redirecting = w.size() > 4 ? Dash(w[4]).substr(0, 31) : std::string();
    c.ring = AudioRingInfo{};
    c.ring.ringStart = static_cast<intptr_t>(time(nullptr));
    unsigned gen = c.gen;
    Schedule(g_firstRingMs, [ch, gen] { RingRound(ch, gen); });
    return "ok " + std::to_string(ch);
  }
  if (cmd == "hangup") {  // hangup <ch> [<cause>]: the remote side clears
    int ch;
    if (!channelArg(1, &ch)) return "err channel";
    int cause = w.size() > 2 ? ToInt(w[2], &ok) : AUDIO_REASON_NORMAL;
    if (!ok) return "err cause";
    Schedule(0, [ch, cause, gen = g_channels[ch].gen] {
      if (Valid(ch) && g_channels[ch].gen == gen) Clear(ch, cause);
    });
    return "ok";
  }
  if (cmd == "dtmf" || cmd == "faxtone") {  // dtmf <ch> <digits>; faxtone <ch>
    int ch;
    if (!channelArg(1, &ch)) return "err channel";
    std::string digits = cmd == "faxtone" ? "X" : (w.size() > 2 ? w[2] : "");
    if (digits.empty() || digits.size() > 127) return "err digits";
    Schedule(0, [ch, digits, gen = g_channels[ch].gen] {
      if (!Valid(ch) || g_channels[ch].gen != gen) return;
      Deliver(ch, AUDIOCB_DTMF, 0, static_cast<int>(digits.size()), digits.c_str());
    });
    return "ok";
  }
  if (cmd == "audio") {  // audio <ch> <file> [<block bytes>]: received data from a file
    int ch;
    if (!channelArg(1, &ch) || w.size() < 3) return "err usage: audio <ch> <file> [<block bytes>]";
    long blockBytes = w.size() > 3 ? strtol(w[3].c_str(), nullptr, 10) : 0;
    if (blockBytes < 0 || blockBytes > 65536) return "err block bytes";
    std::string data;
    if (!ReadWhole(w[2], &data)) return "err file";
    Schedule(0, [ch, gen = g_channels[ch].gen, data = std::move(data), blockBytes]() mutable {
      FeedBlock(ch, gen, std::move(data), 0, static_cast<size_t>(blockBytes));
    });
    return "ok";
  }
  if (cmd == "outcome") {
    // outcome <number> answer|busy|reject|noanswer [<alert ms> [<answer ms>|none]]
    //         [cause <cause>] [clear <cause>]
    const char* usage =
        "err usage: outcome <number> answer|busy|reject|noanswer [<alert ms> [<answer ms>|none]] "
        "[cause <cause>] [clear <cause>]";
    if (w.size() < 3 || (w[2] != "answer" && w[2] != "busy" && w[2] != "reject" && w[2] != "noanswer"))
      return usage;
    Outcome o;
    o.kind = w[2];
    size_t i = 3;
    for (int* delay : {&o.alertMs, &o.answerMs}) {
      if (i >= w.size() || w[i] == "cause" || w[i] == "clear") break;
      if (w[i] == "none" && delay == &o.answerMs) {
        *delay = kNever;
      } else {
        *delay = ToInt(w[i], &ok);
        if (!ok || *delay < 0) return usage;
      }
      i++;
    }
    for (; i + 1 < w.size(); i += 2) {
      int value = ToInt(w[i + 1], &ok);
      if (!ok || value <= 0 || value > 0xFFFF) return usage;
      if (w[i] == "cause")
        o.cause = value;
      else if (w[i] == "clear")
        o.clearCause = value;
      else
        return usage;
    }
    if (i != w.size()) return usage;
    g_outcomes[w[1]] = o;
    return "ok";
  }
  if (cmd == "param") {  // param <ch|-1> <index> <value>: as the line's configuration sets it
    if (w.size() != 4) return "err usage: param <ch|-1> <index> <value>";
    int ch = ToInt(w[1], &ok);
    int index = ok ? ToInt(w[2], &ok) : 0;
    int value = ok ? ToInt(w[3], &ok) : 0;
    if (!ok || index < 0 || index >= AUDIO_PARAM_COUNT || ch < -1 || ch >= ChannelCount())
      return "err value";
    if (ch == -1) {
      g_defaults[index] = value;
      return "ok";
    }
    if (!Valid(ch) || index == AUDIO_PARAM_UNCONFIRMED) return "err channel";
    g_channels[ch].params[index] = value;
    return "ok";
  }
  if (cmd == "confirm") {  // confirm <ms>: how long sent data blocks stay unconfirmed
    int ms = w.size() == 2 ? ToInt(w[1], &ok) : -1;
    if (!ok || ms < 0) return "err usage: confirm <ms>";
    g_confirmMs = ms;
    return "ok";
  }
  if (cmd == "refuse") {  // refuse hold|retrieve|transfer <info>; info 0 takes the refusal back
    if (w.size() != 3 || (w[1] != "hold" && w[1] != "retrieve" && w[1] != "transfer"))
      return "err usage: refuse hold|retrieve|transfer <info>";
    int info = ToInt(w[2], &ok);
    if (!ok || info < 0 || info > 0xFFFF) return "err info";
    if (info)
      g_refusals[w[1]] = info;
    else
      g_refusals.erase(w[1]);
    return "ok";
  }
  if (cmd == "faxresult") {  // faxresult <ch> <rate> <res> <format> <pages> [<id>]
    int ch;
    if (!channelArg(1, &ch) || w.size() < 6) return "err usage";
    Channel& c = g_channels[ch];
    c.fax = AudioFaxResult{static_cast<uint16_t>(ToInt(w[2], &ok)),
                           static_cast<uint16_t>(ToInt(w[3], &ok)),
                           static_cast<uint16_t>(ToInt(w[4], &ok)),
                           static_cast<uint16_t>(ToInt(w[5], &ok))};
    if (w.size() > 6) c.faxId = w[6].substr(0, 31);
    return "ok";
  }
  if (cmd == "charge" || cmd == "display" || cmd == "datetime") {
    int ch = -1;
    if (cmd != "display" && !channelArg(1, &ch)) return "err channel";
    if (cmd == "charge") {
      int units = w.size() > 2 ? ToInt(w[2], &ok) : 1;
      Schedule(0, [ch, units] { if (Valid(ch)) Deliver(ch, AUDIOCB_CHARGE, 0, units, nullptr); });
    } else if (cmd == "datetime") {
      Schedule(0, [ch] {
        if (!Valid(ch)) return;
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        unsigned char b[5] = {static_cast<unsigned char>(t.tm_year % 100),
                              static_cast<unsigned char>(t.tm_mon + 1),
                              static_cast<unsigned char>(t.tm_mday),
                              static_cast<unsigned char>(t.tm_hour),
                              static_cast<unsigned char>(t.tm_min)};
        Deliver(ch, AUDIOCB_DATETIME, 0, 5, b);
      });
    } else {
      std::string text = line.size() > 8 ? line.substr(8) : std::string();
      Schedule(0, [text] { Deliver(0, AUDIOCB_DISPLAYMSG, 0, 0, text.c_str()); });
    }
    return "ok";
  }
  if (cmd == "state") {
    int ch = w.size() > 1 ? ToInt(w[1], &ok) : -1;
    if (!ok || ch < 0 || ch >= ChannelCount()) return "err channel";
    const Channel& c = g_channels[ch];
    return "ok " + std::to_string(c.state | (c.play.empty() ? 0 : AUDIO_STATE_PLAYING)) + " " +
           std::to_string(c.type) + " " + std::to_string(c.reserved ? 1 : 0);
  }
  if (cmd == "played") {  // played <ch> <file>: what was sent, as given; "ok <bytes> <largest block> <refused blocks>"
    int ch = w.size() > 1 ? ToInt(w[1], &ok) : -1;
    if (!ok || ch < 0 || ch >= ChannelCount() || w.size() < 3) return "err usage";
    // A cleared call's bytes stay until its channel is cleared again.
    const Channel& c = g_channels[ch];
    const Sent sent = c.used ? Sent{c.played, c.largestBlock, c.refusedBlocks} : g_lastSent[ch];
    std::ofstream f(w[2], std::ios::binary | std::ios::trunc);
    f.write(sent.played.data(), static_cast<std::streamsize>(sent.played.size()));
    if (!f) return "err file";
    return "ok " + std::to_string(sent.played.size()) + " " + std::to_string(sent.largestBlock) + " " +
           std::to_string(sent.refusedBlocks);
  }
  if (cmd == "timing") {  // timing <first ring ms> <ring interval ms> [<connect ms> <noanswer ms>]
    if (w.size() < 3) return "err usage";
    int a = ToInt(w[1], &ok), b = ok ? ToInt(w[2], &ok) : 0;
    if (!ok || a < 0 || b < 1) return "err value";
    g_firstRingMs = a;
    g_ringIntervalMs = b;
    if (w.size() >= 5) {
      g_connectMs = std::max(0, ToInt(w[3], &ok));
      g_noAnswerMs = std::max(0, ToInt(w[4], &ok));
    }
    return "ok";
  }
  if (cmd == "lines") {  // lines <B channels>
    int n = w.size() > 1 ? ToInt(w[1], &ok) : 0;
    if (!ok || n < 1 || n > kMaxChannels / 2) return "err value";
    for (int i = 0; i < kMaxChannels; i++)
      if (g_channels[i].used) return "err busy";
    g_lines = n;
    return "ok";
  }
  if (cmd == "channels") return "ok " + std::to_string(ChannelCount());
  return "err unknown command";
}

void ServeClient(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply = Command(line) + "\n";
      std::lock_guard<std::mutex> c(g_clientMutex);
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
}

void ServerLoop() {
  std::vector<std::thread> clients;
  for (;;) {
    struct pollfd p[2] = {{g_listenFd, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    int fd = accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> c(g_clientMutex);
      g_clients.push_back(fd);
    }
    clients.emplace_back([fd] {
      ServeClient(fd);
      std::lock_guard<std::mutex> c(g_clientMutex);
      g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), fd), g_clients.end());
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
}

std::string SocketPath() {
  if (const char* env = getenv("ZUVA_SIMLINE_SOCKET"); env && *env) return env;
  std::string folder;
  if (const char* root = getenv("ZUVA_ROOT"); root && *root) {
    folder = std::string(root) + "/run";
  } else if (geteuid() == 0) {
    folder = "/run/zuvabox";
  } else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    folder = std::string(xdg) + "/zuvabox";
  } else {
    folder = "/tmp/zuvabox-" + std::to_string(geteuid());
  }
  mkdir(folder.c_str(), 0700);
  return folder + "/simline.sock";
}

int StartSocket() {
  g_socketPath = SocketPath();
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (g_socketPath.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, g_socketPath.c_str(), g_socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(g_socketPath.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  chmod(g_socketPath.c_str(), 0600);
  g_listenFd = fd;
  return 0;
}

}  // namespace

// --- the exports ---------------------------------------------------------------

ZUVA_EXPORT const char* GetInfo(int* type) {
  if (type) *type = AUDIO_ADAPTER_KIND;
  return "Simulated Line";
}

ZUVA_EXPORT int AudioSetCallback(AudioCallbackFn fn) {
  if (fn && !ExecutableAddress(reinterpret_cast<const void*>(fn))) {
    LogWrite("error: set info callback to invalid code pointer %p", reinterpret_cast<void*>(fn));
    return AUDIO_ERR_POINTER;
  }
  AdapterLock lock;
  g_callback = fn;
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioOpen(void) {
  {
    AdapterLock lock;
    if (g_open) return AUDIO_ERR_ACTIVE;
  }
  if (pipe2(g_wakePipe, O_CLOEXEC) != 0) return AUDIO_ERR_RESOURCE;
  if (StartSocket() != 0) {
    LogWrite("AUDIO error: simulated line: can't listen on %s", g_socketPath.c_str());
    close(g_wakePipe[0]);
    close(g_wakePipe[1]);
    return AUDIO_ERR_INIT;
  }
  {
    AdapterLock lock;
    for (auto& c : g_channels) {
      unsigned gen = c.gen + 1;
      c = Channel();
      c.gen = gen;
    }
    g_defaults[0] = 100;
    g_defaults[1] = 100;
    g_defaults[2] = 2048;
    g_defaults[3] = 0;
    g_defaults[4] = 0;
    g_outcomes.clear();
    g_refusals.clear();
    g_confirmMs = 0;
    for (auto& p : g_lastSent) p = Sent();
    g_firstRingMs = 3000;
    g_ringIntervalMs = 2500;
    g_connectMs = 200;
    g_noAnswerMs = 1000;
    g_open = true;
  }
  {
    std::lock_guard<std::mutex> q(g_qMutex);
    g_stop = false;
    g_queue.clear();
  }
  g_engine = std::thread(EngineLoop);
  g_server = std::thread(ServerLoop);
  LogWrite("simulated line listening on %s", g_socketPath.c_str());
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioClose(void) {
  {
    AdapterLock lock;
    if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
    g_open = false;
    g_callback = nullptr;
  }
  {
    std::lock_guard<std::mutex> q(g_qMutex);
    g_stop = true;
    g_queue.clear();
    g_qCv.notify_all();
  }
  if (write(g_wakePipe[1], "x", 1) < 0) {
    // the threads also end when their sockets close
  }
  // Closed from inside the callback the engine thread cannot wait for
  // itself; it ends on its own after the current event.
  if (g_engine.joinable()) {
    if (g_engine.get_id() == std::this_thread::get_id())
      g_engine.detach();
    else
      g_engine.join();
  }
  if (g_server.joinable()) g_server.join();
  close(g_listenFd);
  g_listenFd = -1;
  unlink(g_socketPath.c_str());
  close(g_wakePipe[0]);
  close(g_wakePipe[1]);
  g_wakePipe[0] = g_wakePipe[1] = -1;
  AdapterLock lock;
  for (auto& c : g_channels) {
    unsigned gen = c.gen + 1;
    c = Channel();
    c.gen = gen;
  }
  return AUDIO_OK;
}

ZUVA_EXPORT const char* AudioGetVerboseInfo(int code) {
  if (const char* text = AudioResultText(code)) return text;
  static char unknown[32];
  snprintf(unknown, sizeof unknown, "unknown code %04x", static_cast<unsigned>(code) & 0xFFFFFFFFu);
  return unknown;
}

ZUVA_EXPORT int AudioDebug(int level) {
  AdapterLock lock;
  g_debug = level < 0 ? 0 : level;
  return 0;
}

ZUVA_EXPORT int AudioHangup(int channel) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(channel)) return AUDIO_ERR_PARAM;
  Channel& c = g_channels[channel];
  if (c.disconnecting) return AUDIO_OK;
  c.disconnecting = true;
  Notify("event hangup " + std::to_string(channel));
  Schedule(0, [channel, gen = c.gen] {
    if (Valid(channel) && g_channels[channel].gen == gen) Clear(channel, g_channels[channel].clearCause);
  });
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioConnect(const char* called, const char* calling, int restrict, int channelRef,
                             int type, const char* faxStationId) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Readable(called, 128)) return AUDIO_ERR_POINTER;
  if (!*called || strspn(called, "0123456789#*+") != strlen(called)) return AUDIO_ERR_PARAM;
  if (calling && !Readable(calling, 128)) return AUDIO_ERR_POINTER;
  if (type < AUDIO_CONN_SPEECH || type > AUDIO_CONN_FAX) return AUDIO_ERR_PARAM;
  bool anyController = channelRef < 0 || channelRef > 0xFFFF;
  if (!anyController) {
    if (channelRef >= ChannelCount() || !g_channels[channelRef].used) return AUDIO_ERR_PARAM;
  }
  // A consultation call of a call with a reserved line takes that line.
  bool useReservation = !anyController && g_channels[channelRef].reserved;
  if (!useReservation && FreeLines() <= 0) return AUDIO_ERR_RESOURCE;
  int ch = TakeChannel();
  if (ch < 0) return AUDIO_ERR_RESOURCE;
  if (useReservation) g_channels[channelRef].reserved = false;
  Channel& c = g_channels[ch];
  c.incoming = false;
  c.type = type;
  c.called = std::string(called).substr(0, 31);
  c.caller = calling ? std::string(calling).substr(0, 31) : std::string();
  c.faxId = faxStationId && Readable(faxStationId, 128) ? std::string(faxStationId).substr(0, 31)
                                                         : std::string();
  int alertMs = g_connectMs;
  if (auto it = g_outcomes.find(c.called); it != g_outcomes.end()) {
    c.clearCause = it->second.clearCause;
    if (it->second.alertMs >= 0) alertMs = it->second.alertMs;
  }
  Notify("event connect " + std::to_string(ch) + " " + Field(c.called) + " " + Field(c.caller) +
         " " + std::to_string(type) + " " + std::to_string(restrict ? 1 : 0));
  Schedule(alertMs, [ch, gen = c.gen] { OutgoingStep(ch, gen, 0); });
  return ch;
}

ZUVA_EXPORT int AudioReconnect(int channel, int type, const char* faxStationId) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(channel) || type < AUDIO_CONN_SPEECH || type > AUDIO_CONN_FAX) return AUDIO_ERR_PARAM;
  Channel& c = g_channels[channel];
  if (!(c.state & AUDIO_STATE_CONNECTED) || c.disconnecting) return AUDIO_ERR_STATE;
  StopPlaying(channel, false);
  c.type = type;
  if (faxStationId && Readable(faxStationId, 128)) c.faxId = std::string(faxStationId).substr(0, 31);
  Notify("event reconnect " + std::to_string(channel) + " " + std::to_string(type));
  Schedule(0, [channel, gen = c.gen] {
    if (Valid(channel) && g_channels[channel].gen == gen) Connected(channel);
  });
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioSendData(int channel, const void* data, int length, int format) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(channel) || length < 0 || length > 2048) return AUDIO_ERR_PARAM;
  Channel& c = g_channels[channel];
  if (!(c.state & AUDIO_STATE_CONNECTED) || c.disconnecting || c.bridged >= 0 || c.type < 1 ||
      c.type > 3)
    return AUDIO_ERR_STATE;
  if (!data && length > 0) return AUDIO_ERR_POINTER;
  // Blocks wait for the line's confirmation; beyond the window the line
  // takes nothing until one is confirmed.
  if (c.params[AUDIO_PARAM_UNCONFIRMED] >= kDataWindow) {
    c.refusedBlocks++;
    return kWindowFull;
  }
  if (g_confirmMs > 0) {
    c.params[AUDIO_PARAM_UNCONFIRMED]++;
    Schedule(g_confirmMs, [channel, gen = c.gen] { Confirm(channel, gen); });
  }
  size_t bytes = static_cast<size_t>(length);
  if (c.type == AUDIO_CONN_SPEECH && (format >> 8) != 2 && (format >> 8) != 3 && format != kLineFormat)
    bytes *= 2;  // 16-bit samples
  c.played.append(static_cast<const char*>(data), bytes);
  c.largestBlock = std::max(c.largestBlock, length);
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioSendFile(int channel, const char* path, int format) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(channel)) return AUDIO_ERR_PARAM;
  Channel& c = g_channels[channel];
  if (!path) {
    StopPlaying(channel, true);
    return AUDIO_OK;
  }
  if (!(c.state & AUDIO_STATE_CONNECTED) || c.disconnecting) return AUDIO_ERR_STATE;
  if (!Readable(path, 260)) return AUDIO_ERR_POINTER;
  int bytesPerSample;
  switch (format) {
    case AUDIO_FORMAT_PCM16_8K: bytesPerSample = 2; break;
    case 0x208: case 0x308: case AUDIO_FORMAT_ISDN_ALAW_8K: bytesPerSample = 1; break;  // G.711
    default: return AUDIO_ERR_PARAM;
  }
  std::string data;
  if (!ReadWhole(path, &data)) return AUDIO_ERR_FILE;
  data.resize(data.size() - data.size() % bytesPerSample);
  if (data.empty()) return AUDIO_OK;
  c.playRemaining += static_cast<int>(data.size() / bytesPerSample);
  c.play.push_back(PlaySegment{bytesPerSample, std::move(data)});
  int remaining = c.playRemaining;
  unsigned gen = c.gen;
  Schedule(0, [channel, gen, remaining] {
    if (Valid(channel) && g_channels[channel].gen == gen)
      Deliver(channel, AUDIOCB_PLAY_PROGRESS, 0, remaining, nullptr);
  });
  if (!c.playTicking) {
    c.playTicking = true;
    Schedule(kBlockMs, [channel, gen] { PlayTick(channel, gen); });
  }
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioSendDTMF(int channel, const char* digits) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(channel)) return AUDIO_ERR_PARAM;
  if (!Readable(digits, 128)) return AUDIO_ERR_POINTER;
  if (!(g_channels[channel].state & AUDIO_STATE_CONNECTED)) return AUDIO_ERR_STATE;
  Notify("event dtmf-sent " + std::to_string(channel) + " " + Field(digits));
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioServiceRequest(int channel, int service) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(channel)) return AUDIO_ERR_PARAM;
  Channel& c = g_channels[channel];
  int result;
  // A refused hold or retrieve is sent, and the network answers it with the
  // refusal's info; the call stays as it was.
  auto refused = [&](const char* name, int event) {
    auto it = g_refusals.find(name);
    if (it == g_refusals.end()) return false;
    Schedule(0, [channel, event, info = it->second, gen = c.gen] {
      if (Valid(channel) && g_channels[channel].gen == gen) Deliver(channel, event, 0, info, nullptr);
    });
    return true;
  };
  switch (service) {
    case AUDIO_SERVICE_HOLD:
      if (!(c.state & AUDIO_STATE_CONNECTED) || (c.state & AUDIO_STATE_HELD)) {
        result = AUDIO_ERR_STATE;
        break;
      }
      result = AUDIO_OK;
      if (refused("hold", AUDIOCB_HOLD)) break;
      StopPlaying(channel, true);
      c.state = (c.state & ~AUDIO_STATE_CONNECTED) | AUDIO_STATE_HELD;
      Schedule(0, [channel, gen = c.gen] {
        if (Valid(channel) && g_channels[channel].gen == gen)
          Deliver(channel, AUDIOCB_HOLD, 0, 0, nullptr);
      });
      break;
    case AUDIO_SERVICE_RETRIEVE:
      if (!(c.state & AUDIO_STATE_HELD)) {
        result = AUDIO_ERR_STATE;
        break;
      }
      result = AUDIO_OK;
      if (refused("retrieve", AUDIOCB_RETRIEVE)) break;
      Schedule(0, [channel, gen = c.gen] {
        if (!Valid(channel) || g_channels[channel].gen != gen) return;
        Deliver(channel, AUDIOCB_RETRIEVE, 0, 0, nullptr);
        if (Valid(channel) && g_channels[channel].gen == gen) Connected(channel);
      });
      break;
    case AUDIO_SERVICE_RESERVE:
      if (c.reserved) {
        result = 1;
      } else if (FreeLines() <= 0) {
        result = AUDIO_ERR_RESOURCE;
      } else {
        c.reserved = true;
        result = AUDIO_OK;
      }
      break;
    case AUDIO_SERVICE_RELEASE:
      c.reserved = false;
      result = AUDIO_OK;
      break;
    default:
      result = AUDIO_ERR_PARAM;
  }
  Notify("event service " + std::to_string(channel) + " " + std::to_string(service) + " " +
         std::to_string(result));
  return result;
}

ZUVA_EXPORT int AudioCallTransfer(int heldChannel, int activeChannel, int mode) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(heldChannel) || !Valid(activeChannel) || heldChannel == activeChannel || mode < 0 ||
      mode > 5)
    return AUDIO_ERR_PARAM;
  if (mode == 0) mode = g_defaults[AUDIO_PARAM_TRANSFER_MODE] ? g_defaults[AUDIO_PARAM_TRANSFER_MODE] : 2;
  Channel& h = g_channels[heldChannel];
  Channel& a = g_channels[activeChannel];
  if ((mode == 1 || mode == 2 || mode == 4) &&
      (!(h.state & AUDIO_STATE_HELD) || !(a.state & AUDIO_STATE_CONNECTED)))
    return AUDIO_ERR_STATE;
  Notify("event transfer " + std::to_string(heldChannel) + " " + std::to_string(activeChannel) +
         " " + std::to_string(mode));
  if (auto it = g_refusals.find("transfer"); it != g_refusals.end()) {
    // Refused by the network: its answer carries the info, both calls stay.
    int event = mode == 4 ? AUDIOCB_3PTY_BEGIN : AUDIOCB_ECT;
    Schedule(0, [heldChannel, event, info = it->second, hg = h.gen] {
      if (Valid(heldChannel) && g_channels[heldChannel].gen == hg) Deliver(heldChannel, event, 0, info, nullptr);
    });
    return AUDIO_OK;
  }
  if (mode == 3 || mode == 5) {
    // Bridged here (5) or joined by the line (3), which keeps both calls
    // until one side clears and then clears the other.
    h.bridged = activeChannel;
    a.bridged = heldChannel;
    h.joined = a.joined = mode == 3;
    return AUDIO_OK;
  }
  if (mode == 4) {
    Schedule(0, [heldChannel] {
      if (Valid(heldChannel)) Deliver(heldChannel, AUDIOCB_3PTY_BEGIN, 0, 0, nullptr);
    });
    return AUDIO_OK;
  }
  // The network joins the two calls and clears both towards us.
  Schedule(0, [heldChannel, activeChannel, hg = h.gen, ag = a.gen] {
    if (Valid(heldChannel) && g_channels[heldChannel].gen == hg)
      Deliver(heldChannel, AUDIOCB_ECT, 0, 0, nullptr);
    if (Valid(heldChannel) && g_channels[heldChannel].gen == hg) Clear(heldChannel, AUDIO_REASON_NORMAL);
    if (Valid(activeChannel) && g_channels[activeChannel].gen == ag)
      Clear(activeChannel, AUDIO_REASON_NORMAL);
  });
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioConference(int heldChannel, int activeChannel, int begin) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (!Valid(heldChannel) || !Valid(activeChannel) || heldChannel == activeChannel)
    return AUDIO_ERR_PARAM;
  auto heldAndActive = [](int h, int a) {
    return (g_channels[h].state & AUDIO_STATE_HELD) && (g_channels[a].state & AUDIO_STATE_CONNECTED);
  };
  if (!heldAndActive(heldChannel, activeChannel)) {
    if (!heldAndActive(activeChannel, heldChannel)) return AUDIO_ERR_STATE;
    LogWrite("warning: conference: held and active channel swapped");
    std::swap(heldChannel, activeChannel);
  }
  Notify("event conference " + std::to_string(heldChannel) + " " + std::to_string(activeChannel) +
         " " + std::to_string(begin ? 1 : 0));
  int event = begin ? AUDIOCB_3PTY_BEGIN : AUDIOCB_3PTY_END;
  Schedule(0, [heldChannel, event] {
    if (Valid(heldChannel)) Deliver(heldChannel, event, 0, 0, nullptr);
  });
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioSetParam(int channel, int index, int value) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (index < 0 || index >= AUDIO_PARAM_COUNT || channel < -1 || channel >= ChannelCount())
    return AUDIO_ERR_PARAM;
  if (channel == -1) {
    if (index == AUDIO_PARAM_TRANSFER_MODE && (value < 0 || value > 5)) value = 0;
    g_defaults[index] = value;
    return AUDIO_OK;
  }
  if (!g_channels[channel].used) return AUDIO_ERR_STATE;
  if (index == AUDIO_PARAM_UNCONFIRMED) return AUDIO_ERR_READONLY;
  g_channels[channel].params[index] = value;
  return AUDIO_OK;
}

ZUVA_EXPORT int AudioGetParam(int channel, int index) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (index < 0 || index >= AUDIO_PARAM_COUNT || channel < -1 || channel >= ChannelCount())
    return AUDIO_ERR_PARAM;
  if (channel == -1) return g_defaults[index];
  if (!g_channels[channel].used) return AUDIO_ERR_STATE;
  return g_channels[channel].params[index];
}

ZUVA_EXPORT int AudioGetState(int channel) {
  AdapterLock lock;
  if (!g_open) return AUDIO_ERR_NOT_ACTIVE;
  if (channel < 0 || channel >= ChannelCount()) return AUDIO_ERR_PARAM;
  const Channel& c = g_channels[channel];
  if (!c.used) return AUDIO_STATE_IDLE;
  return c.state | (c.play.empty() ? 0 : AUDIO_STATE_PLAYING);
}
