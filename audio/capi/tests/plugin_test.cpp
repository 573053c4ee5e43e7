// lindra.zba as the server loads it: dlopen, the exports bound by name, the
// settings read at load, and an open against capisim through the real
// libcapi20.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "audio/audioapi.h"
#include "common/files.h"
#include "sim/capisim/capisim.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

// Loads the adapter library with dlopen, binds its exports by name and calls them while a capisim
// instance plays the CAPI side. The profile has to be written before dlopen, because loading
// already reads it and writes a default back. One table of calls runs twice: before the open each
// entry must answer AUDIO_ERR_NOT_ACTIVE, after it the entry's own result, and the last entry
// closes the adapter. What is left behind, the log, the status file and the simulator's
// registrations, is checked around that close.
template <typename F>
F Bind(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

std::string LogFolder() { return zt::Root() + "/lib/ZUVABOX/log/"; }

// Joins the files whose names start with capi_ and contain .log, in the order readdir gives them,
// so the text is not sorted by time. The extension test keeps capi_status.txt out. A missing
// folder yields an empty string, since the loop does not start with a null d.
std::string AdapterLog() {
  DIR* d = opendir(LogFolder().c_str());
  std::string text;
  for (dirent* e = d ? readdir(d) : nullptr; e; e = readdir(d))
    if (std::string(e->d_name).rfind("capi_", 0) == 0 && std::string(e->d_name).find(".log") != std::string::npos)
      text += zt::ReadFile(LogFolder() + e->d_name);
  if (d) closedir(d);
  return text;
}

int g_data = 0;  // an address that is not code

TEST(CapiPlugin, ExportsAgainstCapisim) {
  capisim::Sim sim;
  std::string why;
  ASSERT_TRUE(sim.Start(&why)) << why;
  const std::string profile = zt::Root() + "/lib/ZUVABOX/zuva.zbp";
  zt::Shell("mkdir -p " + zt::Root() + "/lib/ZUVABOX");
  // tmplog_days is left empty on purpose of the later check: the load must fill in 3 and write it
  // back. The port is known only after sim.Start, so the profile cannot be written earlier.
  zt::WriteFile(profile, "[lindra.zba]\ndebug=1\ntmplog_days=\ncapi_remote=rcapi 127.0.0.1 " +
                             std::to_string(sim.Port()) + "\n");

  const std::string path = zt::BinDir() + "/lindra.zba";
  uint32_t fileHigh = 0, productHigh = 0;
  ASSERT_TRUE(SysFileVersion(path.c_str(), &fileHigh, &productHigh));
  // The major version sits in the upper 16 bits and the minor in the lower, so 0x00030000 reads as
  // 3 and 0.
  EXPECT_EQ(fileHigh, 0x00030000u) << "3.0, which the server asks of an adapter";

  // RTLD_NOW resolves the library's symbols here, so a missing dependency fails at this line and
  // not at a later call. RTLD_LOCAL keeps the exports out of the global scope; they are reached
  // through the handle.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(zt::ReadFile(profile).find("tmplog_days=3"), std::string::npos) << "written back at load";

  auto getInfo = Bind<AudioGetInfoFn>(lib, "GetInfo");
  auto open = Bind<AudioOpenFn>(lib, "AudioOpen");
  auto close = Bind<AudioCloseFn>(lib, "AudioClose");
  auto verbose = Bind<AudioGetVerboseInfoFn>(lib, "AudioGetVerboseInfo");
  auto setCallback = Bind<AudioSetCallbackFn>(lib, "AudioSetCallback");
  auto setParam = Bind<AudioSetParamFn>(lib, "AudioSetParam");
  auto getParam = Bind<AudioGetParamFn>(lib, "AudioGetParam");
  auto getState = Bind<AudioGetStateFn>(lib, "AudioGetState");
  auto hangup = Bind<AudioHangupFn>(lib, "AudioHangup");
  auto connect = Bind<AudioConnectFn>(lib, "AudioConnect");
  auto reconnect = Bind<AudioReconnectFn>(lib, "AudioReconnect");
  auto sendData = Bind<AudioSendDataFn>(lib, "AudioSendData");
  auto sendFile = Bind<AudioSendFileFn>(lib, "AudioSendFile");
  auto sendDtmf = Bind<AudioSendDTMFFn>(lib, "AudioSendDTMF");
  auto service = Bind<AudioServiceRequestFn>(lib, "AudioServiceRequest");
  auto transfer = Bind<AudioCallTransferFn>(lib, "AudioCallTransfer");
  auto conference = Bind<AudioConferenceFn>(lib, "AudioConference");
  // dlsym gives null for a name the library does not export. Checking them together stops the test
  // before a null pointer could be called.
  ASSERT_TRUE(getInfo && open && close && verbose && setCallback && setParam && getParam && getState && hangup &&
              connect && reconnect && sendData && sendFile && sendDtmf && service && transfer && conference &&
              Bind<AudioDebugFn>(lib, "AudioDebug"));

  EXPECT_STREQ(getInfo(nullptr), "Audio Adapter CAPI 2.0");
  int type = 0;
  getInfo(&type);
  EXPECT_EQ(type, 1);
  EXPECT_STREQ(verbose(0x3490), "Normal call clearing");
  EXPECT_STREQ(verbose(-23), "WRONG CAPI version (not 2.x)");
  // The adapter has to tell a code address from a data address: g_data lives in the data segment
  // and is refused. That refusal also leaves the log line looked for at the end.
  EXPECT_EQ(setCallback(reinterpret_cast<AudioCallbackFn>(&g_data)), AUDIO_ERR_POINTER);
  EXPECT_EQ(setCallback(nullptr), AUDIO_OK);

  // The exports that need an open adapter, and what they answer once it is
  // open (a free channel is a bad channel).
  const struct {
    const char* name;
    // Runs once closed and once open, in table order. The order counts in the second pass:
    // parameter 4 is set to 7 before it is read back, and AudioClose must stay last.
    std::function<int()> call;
    int whenOpen;
  } exports[] = {
      {"AudioHangup", [&] { return hangup(0); }, AUDIO_ERR_PARAM},
      {"AudioConnect", [&] { return connect("12-3", "", 0, -1, 1, nullptr); }, AUDIO_ERR_PARAM},
      {"AudioReconnect", [&] { return reconnect(0, 3, ""); }, AUDIO_ERR_PARAM},
      {"AudioSendData", [&] { return sendData(0, "x", 1, 1032); }, AUDIO_ERR_PARAM},
      {"AudioSendFile", [&] { return sendFile(0, nullptr, 0); }, AUDIO_ERR_PARAM},
      {"AudioSendDTMF", [&] { return sendDtmf(0, "1"); }, AUDIO_ERR_PARAM},
      {"AudioServiceRequest", [&] { return service(0, 1); }, AUDIO_ERR_PARAM},
      {"AudioCallTransfer", [&] { return transfer(0, 1, 1); }, AUDIO_ERR_PARAM},
      {"AudioConference", [&] { return conference(0, 1, 1); }, AUDIO_ERR_PARAM},
      {"AudioGetParam(-1, 0)", [&] { return getParam(-1, 0); }, 100},
      {"AudioSetParam(-1, 4, 7)", [&] { return setParam(-1, 4, 7); }, AUDIO_OK},
      {"AudioGetParam(-1, 4)", [&] { return getParam(-1, 4); }, 7},
      {"AudioSetParam(-2, 0, 1)", [&] { return setParam(-2, 0, 1); }, AUDIO_ERR_PARAM},
      {"AudioSetParam(-1, 5, 1)", [&] { return setParam(-1, 5, 1); }, AUDIO_ERR_PARAM},
      {"AudioSetParam(N, 0, 1)", [&] { return setParam(4, 0, 1); }, AUDIO_ERR_PARAM},
      {"AudioGetParam(free channel)", [&] { return getParam(0, 0); }, AUDIO_ERR_STATE},
      {"AudioGetState(free channel)", [&] { return getState(3); }, AUDIO_STATE_IDLE},
      {"AudioGetState(N)", [&] { return getState(4); }, AUDIO_ERR_PARAM},
      {"AudioClose", [&] { return close(); }, AUDIO_OK},
  };
  for (const auto& e : exports) EXPECT_EQ(e.call(), AUDIO_ERR_NOT_ACTIVE) << e.name << " before AudioOpen";

  ASSERT_EQ(open(), AUDIO_OK);
  EXPECT_EQ(open(), AUDIO_ERR_ACTIVE);
  // With debug above 0 the status file shows the channels (2 B channels).
  const std::string status = LogFolder() + "capi_status.txt";
  // The file is written by the adapter's own thread, so its appearance is polled: 500 rounds of 10
  // ms give it about 5 seconds.
  for (int i = 0; i < 500 && !zt::FileExists(status); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(zt::FileExists(status));
  // The header is followed by four lines of five tabs, one for each free channel. This agrees with
  // the table above, where channel 3 is valid and 4 is refused.
  EXPECT_EQ(zt::ReadFile(status), "\t#\tCtrl\tStatus\tNummer\tDauer\n"
                                      "\t\t\t\t\t\n\t\t\t\t\t\n\t\t\t\t\t\n\t\t\t\t\t\n");
  // An idle table is not written again: the file (a new one at each write,
  // renamed over the old) stays the same over a few of the thread's rounds.
  struct stat before {}, after {};
  ASSERT_EQ(stat(status.c_str(), &before), 0);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(stat(status.c_str(), &after), 0);
  // The inode shows a replaced file; the time down to nanoseconds also catches a rewrite that
  // happened to get the same inode number.
  EXPECT_TRUE(after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
      << "rewritten while nothing changed";
  // The last entry closes the adapter, so the checks below already see it closed.
  for (const auto& e : exports) EXPECT_EQ(e.call(), e.whenOpen) << e.name << " while open";
  EXPECT_FALSE(zt::FileExists(status)) << "removed at close";
  EXPECT_EQ(close(), AUDIO_ERR_NOT_ACTIVE);

  // Read after the close, since the line about AudioClose is one of those expected.
  const std::string log = AdapterLog();
  EXPECT_NE(log.find("lindra.zba 1.1.15.16 ("), std::string::npos);
  EXPECT_NE(log.find("error: set info callback to invalid code pointer"), std::string::npos);
  EXPECT_NE(log.find("AudioClose() OK"), std::string::npos);
  // The release travels to capisim over a connection, so the count of applications may reach 0 a
  // moment after AudioClose has returned.
  EXPECT_TRUE(sim.WaitUntil([&] { return sim.Applications() == 0; }, 5000ms));
  EXPECT_EQ(sim.ProtocolErrors(), std::vector<std::string>{});
  // Kept loaded, as the server keeps its adapters.
}

}  // namespace
