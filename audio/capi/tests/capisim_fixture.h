// The frame of a test of the CAPI adapter against capisim over the real
// libcapi20: the profile in the test's root, a quick message loop and ring
// wait, capisim on a free loopback port named in the profile, and the check
// such a test ends with (every indication answered, no protocol error).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audio/capi/capicall.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capiloop.h"
#include "common/profile.h"
#include "sim/capisim/capisim.h"
#include "testsupport/testsupport.h"

// Polls an adapter-side condition (capisim's WaitUntil checks only when its
// own loop turns).
inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class CapisimFixture : public ::testing::Test {
 public:
  void SetUp() override {
    profile_ = zt::Root() + "/capi.zbp";
    ProfileSetFileName(profile_.c_str());
    CapiLogSetSettings({1, 0, 0});
    CapiSetLoopTiming(20, 5);
    CapiSetRingStep(1);
  }
  void TearDown() override {
    CapiClose();
    if (sim_) sim_->Stop();
  }
  // Starts capisim, names it and `keys` in the adapter's section, sets the
  // callback and opens the adapter.
  void OpenOn(const capisim::Options& options, AudioCallbackFn callback, const std::string& keys = "") {
    sim_ = std::make_unique<capisim::Sim>(options);
    std::string why;
    ASSERT_TRUE(sim_->Start(&why)) << why;
    zt::WriteFile(profile_, "[lindra.zba]\ncapi_remote=rcapi 127.0.0.1 " + std::to_string(sim_->Port()) + "\n" + keys);
    CapiSetCallback(callback);
    ASSERT_EQ(CapiOpen(), AUDIO_OK);
  }
  void ExpectCleanProtocol() {
    EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->PendingResponses().empty(); }, std::chrono::milliseconds(5000)))
        << ::testing::PrintToString(sim_->PendingResponses());
    EXPECT_TRUE(sim_->ProtocolErrors().empty()) << ::testing::PrintToString(sim_->ProtocolErrors());
  }

  std::string profile_;
  std::unique_ptr<capisim::Sim> sim_;
};
