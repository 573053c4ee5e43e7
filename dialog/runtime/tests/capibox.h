// A box on a simulated ISDN line for end-to-end tests of the dialog modules:
// the capisim program as the network and its far ends, the real `zuva +r`
// with lindra.zba over the installed libcapi20, and the database through
// unixODBC, all in the test's root. The test writes its database and ODBC
// data sources; Box writes zuva.zbp, starts capisim and the server, and
// steers capisim over its control socket.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace capibox {

inline std::string At(const std::string& name) { return zt::Root() + "/" + name; }

// Runs statements on an SQLite file; the output without its last line breaks.
inline std::string Sqlite(const std::string& db, const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + db + "' \"" + sql + "\"", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A new SQLite file with the modules' schema; false (and the reason) when
// sqlite3 refused it.
inline bool CreateSqlite(const std::string& db, std::string* why) {
  zt::Shell("rm -f '" + db + "' && mkdir -p \"$(dirname '" + db + "')\"");
  zt::RunResult r =
      zt::Run({"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\"", db, zt::SourceDir() + "/dialog/schema/sqlite.sql"}, 30000);
  if (r.exitCode != 0 && why) *why = r.output;
  return r.exitCode == 0;
}

// 16-bit samples of a square tone.
inline std::string Tone(int samples, int amplitude, int period) {
  std::string t;
  for (int i = 0; i < samples; i++) {
    int16_t v = int16_t((i / period) % 2 ? amplitude : -amplitude);
    t.append(reinterpret_cast<const char*>(&v), 2);
  }
  return t;
}

// 16-bit samples as the line carries them: bit-reversed A-law.
inline std::string Line(const std::string& pcm) {
  std::string out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int16_t s;
    memcpy(&s, pcm.data() + i, 2);
    out += char(WavReverseBits(G711LinearToAlaw(s)));
  }
  return out;
}

struct Setup {
  // capisim's --controller description (e.g. "b1=0x13,b2=0x13,b3=0x31" for
  // the fax protocols); empty: its default controller.
  std::string controller;
  // Dialog modules run from a private program folder holding only the
  // server, the adapter and these files of the build; empty: the build's
  // folder with every module.
  std::vector<std::string> modules;
  // The rest of zuva.zbp: rules, [tts], [smtp], ... as CR LF lines.
  std::string profile;
  // Runs once zuva.zbp is written, before the server starts (for what the
  // text cannot hold, e.g. a rule's scrambled database password).
  std::function<void()> beforeServer;
  // Further keys of the [audio] section (e.g. "conn_setup_timeout=15"), as
  // CR LF lines.
  std::string audio;
};

class Box {
 public:
  Box() = default;
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() { Stop(); }

  // Starts capisim, writes zuva.zbp, starts the server and waits until its
  // dialog handling runs; false with the reason in `why`.
  bool Start(const Setup& setup, std::string* why) {
    std::vector<std::string> argv{zt::BinDir() + "/capisim", "--port", "0"};
    if (!setup.controller.empty()) argv.insert(argv.end(), {"--controller", setup.controller});
    server.root = root;
    sim = root.empty() ? zt::Spawn(argv) : zt::Spawn(argv, {"ZUVA_ROOT=" + root});
    const std::string first = zt::ReadLine(sim.outFd);
    if (first.rfind("port ", 0) != 0) return Fail(why, "capisim: " + first);
    capiPort = std::stoi(first.substr(5));
    if (!setup.modules.empty()) {
      const std::string prog = In("prog");
      std::string copy = "rm -rf '" + prog + "' && mkdir -p '" + prog + "' && cp '" + zt::BinDir() + "/zuva' '" +
                         zt::BinDir() + "/lindra.zba'";
      for (const std::string& m : setup.modules) copy += " '" + zt::BinDir() + "/" + m + "'";
      if (zt::Shell(copy + " '" + prog + "/'") != 0) return Fail(why, "cannot make the program folder " + prog);
      server.program = prog + "/zuva";
    }
    zt::Shell("mkdir -p '" + In("lib/ZUVABOX") + "'");
    zt::WriteFile(In("lib/ZUVABOX/zuva.zbp"), "[audio]\r\ndll=lindra.zba\r\n" + setup.audio +
                                                  "[lindra.zba]\r\ncapi_remote=rcapi 127.0.0.1 " +
                                                  std::to_string(capiPort) + "\r\n" + setup.profile);
    if (setup.beforeServer) setup.beforeServer();
    if (!control.Connect(In("run/capisim.sock"), 10000)) return Fail(why, "capisim's control socket");
    if (!server.Start({"+r"}) || !server.WaitLog("dialog module started", 30000))
      return Fail(why, "server: " + server.Log());
    return true;
  }

  void Stop() {
    control.Disconnect();
    if (server.child.pid > 0) {
      server.child.Kill(SIGTERM);
      server.child.Wait(60000);
    }
    if (sim.pid > 0) {
      sim.Kill(SIGTERM);
      sim.Wait(10000);
    }
  }

  // Offers a call (a capisim "ring" line) and waits until the server took
  // it, with the B channel up when `b3`; its PLCI, "" when that failed.
  std::string Call(const std::string& ring, bool b3 = true) {
    const std::string answer = control.Command(ring);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    if (answer.rfind("ok ", 0) != 0) return "";
    const std::string plci = answer.substr(3);
    if (control.WaitEvent("answered " + plci, 20000).empty()) {
      ADD_FAILURE() << "call " << plci << " not answered\n" << server.Log();
      return "";
    }
    if (b3) {
      EXPECT_EQ(control.Command("b3 " + plci).substr(0, 2), "ok");
    }
    return plci;
  }

  // Everything the adapter played on the call so far, as line bytes.
  std::string Played(const std::string& plci) {
    const std::string path = In("played.raw");
    unlink(path.c_str());
    control.Command("played " + plci + " " + path);
    return zt::ReadFile(path);
  }
  // Until the adapter has played these 16-bit samples on the call.
  bool WaitPlayed(const std::string& plci, const std::string& pcm, int ms = 30000) {
    const std::string line = Line(pcm);
    for (int waited = 0; waited < ms; waited += 50) {
      if (Played(plci).find(line) != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  // Until the server's log holds `text` at least `count` times.
  bool WaitCount(const std::string& text, int count, int ms = 60000) const {
    for (int waited = 0; waited < ms; waited += 50) {
      if (server.Count(text) >= count) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // Until `count` dialogs of the rule have finished.
  bool WaitFinished(const std::string& rule, int count, int ms = 60000) const {
    return WaitCount("dialog " + rule + " finished", count, ms);
  }

  // A path below the box's root.
  std::string In(const std::string& name) const { return (root.empty() ? zt::Root() : root) + "/" + name; }

  // The box's data root, set before Start: capisim and the server run on it
  // (ZUVA_ROOT), with its profile, log, control socket and shared memory;
  // empty: this program's root. Two boxes on two roots run side by side.
  std::string root;
  int capiPort = 0;
  zt::Child sim;
  zt::ServerProcess server;
  SimLineDriver control;

 private:
  static bool Fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
  }
};

// `make run` as a person uses it (testsupport/zuvaserver.h).
using MakeRun = zt::MakeRun;

}  // namespace capibox
