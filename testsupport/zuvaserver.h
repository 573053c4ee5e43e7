// zuvaserver.h - the server program `zuva` run by a test on its data root:
// started as a child, its log read from where it stood at the start, and
// commands written into its entry of the process-info table.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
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

// `make run` as a person uses it: scripts/setup-root on a new root below the
// test's root, with free ports for capisim, the web server and the mail
// relay, then scripts/start-server on it. Stopping the script's children
// (the server, capisim) ends the script, also when an assertion ends the
// test early.
class MakeRun {
 public:
  MakeRun() = default;
  MakeRun(const MakeRun&) = delete;
  MakeRun& operator=(const MakeRun&) = delete;
  ~MakeRun() { Stop(); }

  // Until the server's dialog handling runs; false with the reason in `why`.
  bool Start(std::string* why) {
    const std::string scripts = SourceDir() + "/scripts";
    if (Shell("'" + scripts + "/setup-root' '" + root + "' '" + BinDir() + "' >/dev/null") != 0)
      return Fail(why, "setup-root failed");
    const std::string profile = root + "/lib/ZUVABOX/zuva.zbp";
    if (Shell("sed -i 's/127.0.0.1 2662/127.0.0.1 " + std::to_string(FreeLoopbackPort()) +
                  "/; s/^port=8080/port=" + std::to_string(FreeLoopbackPort()) + "/; s/127.0.0.1:2525/127.0.0.1:" +
                  std::to_string(FreeLoopbackPort()) + "/' '" + profile + "'") != 0)
      return Fail(why, "cannot set the ports in " + profile);
    SetServicePorts(profile);
    script = Spawn({scripts + "/start-server", root, BinDir()}, {"ZUVA_ROOT=" + root});
    // A loaded machine may take long to start the server (voices, ODBC).
    for (int waited = 0; waited < 120000; waited += 100) {
      if (Log().find("dialog module started") != std::string::npos) return true;
      usleep(100 * 1000);
    }
    return Fail(why, "server: " + Log());
  }

  void Stop() {
    if (script.pid <= 0) return;
    std::string children;
    Shell("pgrep -P " + std::to_string(script.pid), &children);
    for (size_t at = 0; at < children.size();) {
      const size_t end = children.find('\n', at);
      const int pid = atoi(children.substr(at, end - at).c_str());
      if (pid > 0) kill(pid, SIGTERM);
      at = end == std::string::npos ? children.size() : end + 1;
    }
    script.Wait(60000);
  }

  // The server's log.
  std::string Log() const { return ReadFile(root + "/lib/ZUVABOX/log/zuva.log"); }

  const std::string root = Root() + "/runroot";
  Child script;

 private:
  static bool Fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
  }
};

}  // namespace zt
