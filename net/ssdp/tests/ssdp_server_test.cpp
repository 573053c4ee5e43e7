// SSDP through the server program, in a network namespace of its own with
// only loopback up: the data root's set-up step writes the uuid and the
// description, `zuva -r` is found by gssdp-discover, its LOCATION is
// fetched with curl, this program's client role sees it (as a server only
// while dialog handling runs), and the stop says byebye to both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "net/ssdp/ssdp.h"
#include "net/tests/httpd_cases.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

namespace {

std::atomic<int> gFlags{0};
void OnChange(int flags) { gFlags.fetch_or(flags); }

std::string SsdpLogText() {
  char folder[ZUVA_MAX_PATH];
  LogGetFolder(folder, sizeof folder);
  return zt::ReadFile(std::string(folder) + "/ssdp.log");
}

bool WaitSsdpLog(const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (SsdpLogText().find(text) != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

// The peer table changes before the change callback runs: a flag is waited
// for, not read once the table shows the change.
bool WaitFlag(int flag, int ms) {
  return zt::WaitFor([flag] { return (gFlags.load() & flag) != 0; }, ms);
}

bool WaitPeers(int serversOnly, int want, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (SsdpGetPeers(nullptr, 0, serversOnly) == want) return true;
    usleep(20 * 1000);
  }
  return false;
}

ZT_CHILD(program) {
  CHILD_CHECK(zt::Shell("ip link set lo up") == 0);
  // the installation's step: uuid, folder and description into the root
  zt::Shell("mkdir -p '" + zt::Root() + "/lib/ZUVABOX'");
  zt::WriteFile(zt::ServerProfilePath(), "[audio]\r\ndll=simline.zba\r\n");
  const zt::RunResult setup = zt::Run(
      {"/bin/bash", zt::SourceDir() + "/scripts/setup-root.d/50-ssdp.sh", zt::Root(), zt::BinDir()},
      30000);
  CHILD_CHECK(setup.exitCode == 0);
  ProfileSetFileName(zt::ServerProfilePath().c_str());
  char uuidText[64] = "";
  ProfileGetString("ssdp", "uuid", uuidText, sizeof uuidText);
  const std::string uuid = uuidText;
  CHILD_CHECK(uuid.size() == 36);
  const std::string description = zt::ReadFile(zt::Root() + "/htdocs/ssdp/zuvabox.xml");
  CHILD_CHECK(description.find("<UDN>uuid:" + uuid + "</UDN>") != std::string::npos);
  zt::ServerProcess server;
  CHILD_CHECK(server.Start({"-r"}));
  CHILD_CHECK(server.WaitLog("SSDP service started", 10000));
  const std::string log = server.Log();
  const std::string listening = "SSDP http server listening on port ";
  const size_t at = log.find(listening);
  CHILD_CHECK(at != std::string::npos);
  const int port = atoi(log.c_str() + at + listening.size());
  const std::string location = "http://127.0.0.1:" + std::to_string(port) + "/zuvabox.xml";

  std::string out;
  CHILD_CHECK(zt::Shell("gssdp-discover -i lo -t upnp:rootdevice -n 2", &out) == 0);
  if (out.find("resource available") == std::string::npos ||
      out.find("USN:      uuid:" + uuid + "::upnp:rootdevice") == std::string::npos ||
      out.find("Location: " + location) == std::string::npos) {
    fprintf(stderr, "gssdp-discover:\n%s\nserver log:\n%s", out.c_str(), log.c_str());
    return 1;
  }
  const httptest::Response r = httptest::Parse([&] {
    std::string fetched;
    zt::Shell("curl -s -i --max-time 10 '" + location + "'", &fetched);
    return fetched;
  }());
  CHILD_CHECK(r.status == 200 && r.body == description);

  // the client role beside the server
  ProfileSetFileName((zt::Root() + "/client.zbp").c_str());
  CHILD_CHECK(SsdpStart(SSDP_ROLE_CLIENT, OnChange) == 1);
  const std::string usn = "uuid:" + uuid + "::upnp:rootdevice";
  CHILD_CHECK(WaitSsdpLog("\tadded " + usn + " (search)\r\n", 5000));
  CHILD_CHECK(WaitPeers(0, 1, 5000));
  CHILD_CHECK(SsdpGetPeers(nullptr, 0, 1) == 0);
  CHILD_CHECK(WaitFlag(SSDP_CHANGE_ADDED, 5000));
  SsdpPeerInfo peer{};
  CHILD_CHECK(SsdpGetPeers(&peer, 1, 0) == 1);
  CHILD_CHECK(peer.family == 1 && peer.address[0] == 127 && peer.address[3] == 1);

  // dialog handling re-announces at once with state 1
  CHILD_CHECK(server.Command(PROCINFO_CMD_START_DIALOGS) & PROCINFO_DONE);
  CHILD_CHECK(WaitPeers(1, 1, 5000));
  CHILD_CHECK(WaitFlag(SSDP_CHANGE_STATE, 5000));
  CHILD_CHECK(WaitSsdpLog("\tupdated " + usn + " (notify)\r\n", 1000));

  // the stop says byebye: to a listener started before it and to the client
  zt::Child watcher = zt::Spawn(
      {"/usr/bin/gssdp-discover", "-i", "lo", "-t", "upnp:rootdevice", "-m", "unavailable", "-n", "6"});
  bool bound = false;
  for (int waited = 0; waited < 5000 && !bound; waited += 20) {
    std::string sockets;
    zt::Shell("ss -Hulnp", &sockets);
    bound = sockets.find("gssdp-discover") != std::string::npos;
    if (!bound) usleep(20 * 1000);
  }
  CHILD_CHECK(bound);
  CHILD_CHECK(server.Stop().exitCode == 0);
  CHILD_CHECK(WaitPeers(0, 0, 5000));
  CHILD_CHECK(WaitFlag(SSDP_CHANGE_REMOVED, 5000));
  CHILD_CHECK(WaitSsdpLog("\tremoved " + usn + " (byebye)\r\n", 1000));
  const zt::RunResult unavailable = watcher.Wait(20000);
  if (unavailable.output.find("resource unavailable") == std::string::npos ||
      unavailable.output.find("USN:      " + usn) == std::string::npos) {
    fprintf(stderr, "gssdp-discover -m unavailable:\n%s", unavailable.output.c_str());
    return 1;
  }
  CHILD_CHECK(SsdpStop() == 1);
  return 0;
}

TEST(SsdpServerProgram, FoundFetchedSeenAndGone) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=program");
  zt::RunResult r = zt::Run(cmd, 180000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
