// The adapter conformance test run on lindra.zba against capisim over the
// real libcapi20. The line's coding is bit-reversed A-law; the ring rounds
// keep their real pace (capisim cannot shorten the adapter's own timing).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "audio/audioapi.h"
#include "audio/tests/conformance.h"
#include "audio/wav.h"
#include "sim/capisim/capisim.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

uint8_t LineByte(int16_t sample) { return WavReverseBits(G711LinearToAlaw(sample)); }
int16_t Sample(uint8_t line) { return G711AlawToLinear(WavReverseBits(line)); }

class CapiLine : public ConformanceLine {
 public:
  CapiLine() {
    capisim::Controller ctrl;
    ctrl.b1Protocols = 0x13;  // with fax
    ctrl.b2Protocols = 0x13;
    ctrl.b3Protocols = 0x31;
    capisim::Options o;
    o.controllers = {ctrl};
    sim_ = std::make_unique<capisim::Sim>(o);
    std::string why;
    started_ = sim_->Start(&why);
    sim_->SetDataConfirm(LinePace());
    EXPECT_TRUE(started_) << why;
    sim_->SetEventHook([this](const std::string& line) { OnSimEvent(line); });
    // The adapter reads its settings at load: the profile comes first.
    zt::Shell("mkdir -p " + zt::Root() + "/lib/ZUVABOX");
    zt::WriteFile(zt::Root() + "/lib/ZUVABOX/zuva.zbp",
                  "[lindra.zba]\ncapi_remote=rcapi 127.0.0.1 " + std::to_string(sim_->Port()) + "\n");
    worker_ = std::thread([this] { Work(); });
  }
  ~CapiLine() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    sim_->Stop();
  }

  std::string AdapterPath() override { return zt::BinDir() + "/lindra.zba"; }
  bool Attach() override { return started_; }
  void Detach() override {
    sim_->SetDataConfirm(LinePace());
    std::lock_guard<std::mutex> g(mu_);
    placedTaken_ = placed_.size();
  }
  void FastRings() override {}

  int Ring(int type, const std::string& caller, const std::string& called,
           const std::string& redirecting) override {
    capisim::IncomingCall call;
    call.cip = type == AUDIO_CONN_FAX ? 17 : 1;
    call.called = called;
    call.calling = caller;
    const uint32_t plci = sim_->Ring(call);
    if (!plci) return -1;
    {
      std::lock_guard<std::mutex> g(mu_);
      incoming_.insert(plci);
    }
    if (!redirecting.empty()) {
      // type/plan, presentation/screening, reason (unconditional), digits
      std::vector<uint8_t> element = {0x01, 0x80, 0x8F};
      element.insert(element.end(), redirecting.begin(), redirecting.end());
      sim_->SendInfo(plci, 0x0074, element);
    }
    return int(plci);
  }
  bool RemoteHangup(int call, int cause) override { return sim_->HangUp(uint32_t(call), uint16_t(cause)); }
  bool Dtmf(int call, const std::string& digits) override {
    // The fax tone: the far end turns into a receiving fax station, which
    // brings up its fax connection once the adapter switched.
    if (digits == "X") return sim_->SetFax(uint32_t(call), {});
    return sim_->SendDtmf(uint32_t(call), digits);
  }
  bool SendAudio(int call, const std::string& path) override {
    const std::string pcm = zt::ReadFile(path);
    std::vector<uint8_t> line(pcm.size() / 2);
    for (size_t i = 0; i < line.size(); ++i) {
      int16_t s;
      memcpy(&s, pcm.data() + 2 * i, 2);
      line[i] = LineByte(s);
    }
    return sim_->Play(uint32_t(call), line);
  }
  bool SetOutcome(const std::string& number, const std::string& outcome) override {
    std::istringstream in(outcome);
    std::string kind, word;
    in >> kind;
    capisim::Outcome o;
    if (kind == "answer") {
      o.kind = capisim::Outcome::Answer;
    } else if (kind == "busy") {
      o.kind = capisim::Outcome::Busy;
    } else if (kind == "reject") {
      o.kind = capisim::Outcome::Refuse;
    } else if (kind == "noanswer") {
      o.kind = capisim::Outcome::NoAnswer;
      o.delay = 2000ms;  // the network gives up
    } else {
      return false;
    }
    std::vector<long> delays;
    while (in >> word) {
      if (word == "cause" || word == "clear") {
        std::string value;
        if (!(in >> value)) return false;
        const auto v = uint16_t(std::stoul(value, nullptr, 0));
        (word == "cause" ? o.info : o.clearReason) = v;
      } else if (word != "none") {
        delays.push_back(std::stol(word));
      }
    }
    // capisim knows one delay: until the answer or the refusal.
    if (!delays.empty()) o.delay = std::chrono::milliseconds(delays.back());
    sim_->SetOutcome(number, o);
    return true;
  }
  bool Refuse(const std::string& service, int info) override {
    const uint16_t function = service == "hold" ? 2 : service == "retrieve" ? 3 : service == "transfer" ? 6 : 0;
    if (!function) return false;
    capisim::ServiceOutcome o;
    o.indicationInfo = uint16_t(info);
    sim_->SetServiceOutcome(3, function, o);
    return true;
  }
  // A card confirms a block when its buffer has room again, which the line
  // empties at its own pace: the adapter cannot run ahead of the line.
  static capisim::DataConfirm LinePace() {
    capisim::DataConfirm c;
    c.mode = capisim::DataConfirm::LinePace;
    return c;
  }
  bool ConfirmDelay(int ms) override {
    capisim::DataConfirm c = LinePace();
    if (ms > 0) {
      c.mode = capisim::DataConfirm::Late;
      c.late = std::chrono::milliseconds(ms);
    }
    sim_->SetDataConfirm(c);
    return true;
  }
  int PlacedCall(int timeoutMs) override {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return placed_.size() > placedTaken_; }))
      return -1;
    return int(placed_[placedTaken_++]);
  }
  std::string Played(int call) override {
    const uint32_t plci = PlciOf(call);
    if (!plci || !sim_->Call(plci)) return "(none)";
    // Blocks the adapter sent may still be on their way: the bytes are all
    // there once their count stays put for a while.
    std::optional<capisim::CallRecord> record = sim_->Call(plci);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      auto now = sim_->Call(plci);
      const bool settled = now->played.size() == record->played.size();
      record = std::move(now);
      if (settled && i >= 2) break;
    }
    if (!Speech(record->bProtocol)) return std::string(record->played.begin(), record->played.end());
    std::string out;
    for (uint8_t b : record->played) {
      const int16_t s = Sample(b);
      out.append(reinterpret_cast<const char*>(&s), 2);
    }
    return out;
  }
  std::string LineCoded(const std::string& samples) override {
    std::string out = samples;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      int16_t s;
      memcpy(&s, out.data() + i, 2);
      s = Sample(LineByte(s));
      memcpy(out.data() + i, &s, 2);
    }
    return out;
  }
  std::string DeflectedTo(int call, int timeoutMs) override {
    std::string to;
    sim_->WaitUntil(
        [&] {
          const auto r = sim_->Call(uint32_t(call));
          return r && !(to = r->deflectedTo).empty();
        },
        std::chrono::milliseconds(timeoutMs));
    return to;
  }

 private:
  // A B protocol struct chooses fax when its B3 protocol (third word) is 4
  // or 5; empty is CAPI's default, speech.
  static bool Speech(const std::vector<uint8_t>& bp) {
    if (bp.size() < 6) return true;
    const int b3 = bp[4] | bp[5] << 8;
    return b3 != 4 && b3 != 5;
  }

  // The line's id of a call: its PLCI; a channel number of the adapter
  // (below 0x100) names the call its CONNECT_REQ placed.
  uint32_t PlciOf(int id) {
    if (id >= 0x100) return uint32_t(id);
    size_t index = 0;
    std::optional<size_t> found;
    for (const capisim::Message& m : sim_->Received()) {
      if (m.command != 0x02 || m.subcommand != 0x80) continue;  // CONNECT_REQ
      if (m.number == id) found = index;
      ++index;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (!found) return 0;
    // Requests refused at once placed no call: they are not in `placed_`.
    size_t at = *found;
    for (size_t r : refused_)
      if (r <= at) --at;
    return at < placed_.size() ? placed_[at] : 0;
  }

  // Runs under capisim's lock: only notes what happened.
  void OnSimEvent(const std::string& line) {
    std::istringstream in(line);
    std::string what;
    uint32_t plci = 0;
    in >> what >> plci;
    std::lock_guard<std::mutex> g(mu_);
    if (what == "dialled") {
      placed_.push_back(plci);
    } else if (what == "refused") {
      refused_.push_back(placed_.size());
    } else if (what == "answered" && incoming_.count(plci)) {
      toConnect_.push_back(plci);
    } else if (what == "cleared") {
      incoming_.erase(plci);
    } else {
      return;
    }
    cv_.notify_all();
  }

  // An accepted incoming call gets its B3 connection from the network.
  void Work() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || !toConnect_.empty(); });
      if (stop_) return;
      const uint32_t plci = toConnect_.front();
      toConnect_.pop_front();
      g.unlock();
      sim_->ConnectB3(plci);
      g.lock();
    }
  }

  std::unique_ptr<capisim::Sim> sim_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> placed_;  // PLCIs of the adapter's calls, in order
  std::vector<size_t> refused_;   // for each refused request: calls placed before it
  size_t placedTaken_ = 0;
  std::set<uint32_t> incoming_;
  std::deque<uint32_t> toConnect_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<ConformanceLine> ConformanceLineMake() { return std::make_unique<CapiLine>(); }
