// zuvaserver.h - the server program `zuva` run by a test on its data root:
// started as a child, its log read from where it stood at the start, and
// commands written into its entry of the process-info table.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/procinfo.h"
#include "testsupport/testsupport.h"

namespace zt {

// The server's profile and log below the data root.
inline std::string ServerProfilePath() { return Root() + "/lib/ZUVABOX/zuva.zbp"; }
inline std::string ServerLogPath() { return Root() + "/lib/ZUVABOX/log/zuva.log"; }

// The profile keys every test server gets unless its test wrote the
// section itself: SSDP stays off, so that servers of parallel tests neither
// bind port 1900 nor announce themselves on the machine's interfaces.
inline void ServerProfileDefaults(const std::string& path = ServerProfilePath()) {
  std::string text = ReadFile(path);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower.find("[ssdp]") != std::string::npos) return;
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, text + "[ssdp]\r\ndisable=yes\r\n");
}

struct ServerProcess {
  Child child;
  size_t logStart = 0;
  std::string program;  // the server to start; empty: BinDir()/zuva
  // The server's data root (its ZUVA_ROOT); empty: this program's. A server
  // on another root has its own shared memory, which Entry and Command do
  // not reach.
  std::string root;

  std::string ProfilePath() const { return root.empty() ? ServerProfilePath() : root + "/lib/ZUVABOX/zuva.zbp"; }
  std::string LogPath() const { return root.empty() ? ServerLogPath() : root + "/lib/ZUVABOX/log/zuva.log"; }

  // Starts `zuva` with the arguments; true once it logged that it started.
  bool Start(const std::vector<std::string>& args, int ms = 30000) {
    ServerProfileDefaults(ProfilePath());
    SetServicePorts(ProfilePath());
    logStart = ReadFile(LogPath()).size();
    std::vector<std::string> argv{program.empty() ? BinDir() + "/zuva" : program};
    argv.insert(argv.end(), args.begin(), args.end());
    child = root.empty() ? Spawn(argv) : Spawn(argv, {"ZUVA_ROOT=" + root});
    return WaitLog("-- ZUVA server started", ms);
  }
  // The log written since the start; all of it when it is shorter than at
  // the start (the server rotated it at its first line).
  std::string Log() const {
    std::string all = ReadFile(LogPath());
    return all.size() >= logStart ? all.substr(logStart) : all;
  }
  bool WaitLog(const std::string& text, int ms) const {
    for (int waited = 0; waited < ms; waited += 50) {
      if (Log().find(text) != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  int Count(const std::string& text) const {
    std::string log = Log();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
    return n;
  }
  // The server's entry in the process-info table.
  ProcInfoEntry* Entry() const {
    if (!ProcInfoOpen()) return nullptr;
    for (auto& e : ProcInfoBase()->entries)
      if (std::atomic_ref<uint32_t>(e.processId).load() == static_cast<uint32_t>(child.pid)) return &e;
    return nullptr;
  }
  // Writes a command and waits for its answer bits; the command word after.
  uint32_t Command(uint32_t code, int ms = 40000) const {
    ProcInfoEntry* e = Entry();
    if (!e) return 0;
    std::atomic_ref<uint32_t> word(e->command);
    word.store(code);
    for (int waited = 0; waited < ms; waited += 20) {
      uint32_t w = word.load();
      if (w & (PROCINFO_DONE | PROCINFO_FAILED)) return w;
      usleep(20 * 1000);
    }
    return word.load();
  }
  // Asks the server to stop and reaps it.
  RunResult Stop() {
    if (child.pid <= 0) return {};
    Command(PROCINFO_CMD_STOP_SERVER, 60000);
    return child.Wait(60000);
  }
};

}  // namespace zt
