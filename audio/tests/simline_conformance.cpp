// The adapter conformance test run against the simulated line.
#include <gtest/gtest.h>

#include <sstream>

#include "audio/tests/conformance.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"

namespace {

// Turns the conformance requests into text commands and event waits on one SimLineDriver
// connection, and reads the replies back as the flag, id or text the tests expect. Attach has to
// connect driver_ before a command can reach the line, and Detach ends that connection. Ring and
// PlacedCall yield the call ids that the later commands name.
class SimLine : public ConformanceLine {
 public:
  std::string AdapterPath() override { return zt::BinDir() + "/simline.zba"; }
  bool Attach() override { return driver_.Connect(SimLineDriver::DefaultPath()); }
  void Detach() override { driver_.Disconnect(); }
  void FastRings() override { driver_.Command("timing 100 150 20 200"); }
  int Ring(int type, const std::string& caller, const std::string& called,
           const std::string& redirecting) override {
    std::string reply = driver_.Command("ring " + std::to_string(type) + " " + Dash(caller) + " " +
                                        Dash(called) + " " + Dash(redirecting));
    // The reply "ok 7" gives 7. A reply without the "ok " prefix becomes -1 before stoi could
    // throw on its text.
    return reply.rfind("ok ", 0) == 0 ? std::stoi(reply.substr(3)) : -1;
  }
  bool RemoteHangup(int call, int cause) override {
    return Ok(driver_.Command("hangup " + std::to_string(call) + " " + std::to_string(cause)));
  }
  bool Dtmf(int call, const std::string& digits) override {
    return Ok(driver_.Command("dtmf " + std::to_string(call) + " " + digits));
  }
  bool SendAudio(int call, const std::string& path) override {
    return Ok(driver_.Command("audio " + std::to_string(call) + " " + path));
  }
  bool SetOutcome(const std::string& number, const std::string& outcome) override {
    return Ok(driver_.Command("outcome " + number + " " + outcome));
  }
  bool Refuse(const std::string& service, int info) override {
    return Ok(driver_.Command("refuse " + service + " " + std::to_string(info)));
  }
  bool ConfirmDelay(int ms) override { return Ok(driver_.Command("confirm " + std::to_string(ms))); }
  int PlacedCall(int timeoutMs) override {
    auto w = driver_.WaitEvent("connect", timeoutMs);
    // The call's id is the second word of the event; a wait that brings nothing leaves w too short
    // and gives -1.
    return w.size() > 1 ? std::stoi(w[1]) : -1;
  }
  std::string Played(int call) override {
    std::string path = zt::Root() + "/played.raw";
    if (!Ok(driver_.Command("played " + std::to_string(call) + " " + path))) return "(none)";
    return zt::ReadFile(path);
  }
  std::string DeflectedTo(int call, int timeoutMs) override {
    // Ring events that do not match are consumed and skipped, so they are gone for a later wait.
    for (;;) {
      auto w = driver_.WaitEvent("ring", timeoutMs);
      if (w.empty()) return "";
      if (w.size() > 4 && w[1] == std::to_string(call) && w[3] == "32") return w[4];
    }
  }

 private:
  // An empty number would leave no word in the command and shift the numbers behind it.
  static std::string Dash(const std::string& s) { return s.empty() ? "-" : s; }
  static bool Ok(const std::string& reply) { return reply.rfind("ok", 0) == 0; }
  SimLineDriver driver_;
};

}  // namespace

std::unique_ptr<ConformanceLine> ConformanceLineMake() { return std::make_unique<SimLine>(); }
