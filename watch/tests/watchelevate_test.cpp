// watchelevate_test.cpp - a desktop user's start of zuvawatch without a
// switch: it restarts itself through pkexec, and the elevated copy shows the
// control window on the user's display, on the user's data root.
//
// The desktop user is uid 1000 of a user namespace. pkexec is a stand-in
// first on its PATH that does what pkexec does with the environment: of the
// caller's it keeps DISPLAY and XAUTHORITY when the action whose exec.path
// names the program (the build tree's .policy beside the programs) allows
// the GUI, and nothing else; it becomes root in a user namespace of its own.
// systemctl is a fake bind-mounted in a mount namespace, which records who
// asked on which data root. And the .policy the install writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QXmlStreamReader>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

const char kPolicy[] = "com.oskavel.zuvabox.zuvawatch.policy";
const char kExecPath[] = "org.freedesktop.policykit.exec.path";
const char kAllowGui[] = "org.freedesktop.policykit.exec.allow_gui";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool WaitFor(int ms, const auto& done) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (done()) return true;
    usleep(100 * 1000);
  }
  return done();
}

// An X server of the test's own (xvfb-run), up until the end of the scope.
class XServer {
 public:
  bool Start() {
    std::string info = zt::Root() + "/x11";
    xvfb_ = zt::Spawn({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "/bin/sh", "-c",
                       "echo \"$DISPLAY $XAUTHORITY\" > " + Quote(info) + "; while [ ! -e " + Quote(stop_) +
                           " ]; do sleep 0.1; done"});
    std::string x11;
    if (!WaitFor(30000, [&] { return (x11 = zt::ReadFile(info)).find('\n') != std::string::npos; })) return false;
    size_t blank = x11.find(' ');
    display = x11.substr(0, blank);
    xauthority = x11.substr(blank + 1, x11.find('\n') - blank - 1);
    return true;
  }
  ~XServer() {
    zt::WriteFile(stop_, "");
    xvfb_.Wait(30000);
  }
  // Standard output of an X client on this display.
  std::string Client(const std::vector<std::string>& argv) {
    return zt::Run(argv, 30000, {"DISPLAY=" + display, "XAUTHORITY=" + xauthority}).output;
  }

  std::string display, xauthority;

 private:
  std::string stop_ = zt::Root() + "/x11stop";
  zt::Child xvfb_;
};

// The pids of the top-level windows with that title (_NET_WM_PID).
std::vector<int> WindowPids(XServer& x, const std::string& title) {
  std::vector<int> pids;
  std::string tree = x.Client({"/usr/bin/xwininfo", "-root", "-tree"});
  for (size_t at = tree.find("\"" + title + "\""); at != std::string::npos;
       at = tree.find("\"" + title + "\"", at + 1)) {
    size_t line = tree.rfind('\n', at);
    std::string id = tree.substr(line + 1, at - line - 1);
    size_t first = id.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    id = id.substr(first, id.find(' ', first) - first);
    std::string prop = x.Client({"/usr/bin/xprop", "-id", id, "_NET_WM_PID"});
    size_t eq = prop.find(" = ");
    if (eq != std::string::npos) pids.push_back(atoi(prop.c_str() + eq + 3));
  }
  return pids;
}

TEST(Elevation, DesktopStartShowsTheWindowElevatedOnItsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the namespaces and the bind mount need root";
  if (zt::Shell("command -v xvfb-run xwininfo xprop >/dev/null") != 0) GTEST_SKIP() << "xvfb-run or x11-utils missing";
  if (zt::Shell("unshare --user --map-user=1000 --map-group=1000 unshare --user --map-root-user true") != 0)
    GTEST_SKIP() << "no nested user namespaces here";
  const std::string root = zt::Root(), dir = root + "/elevate";
  ASSERT_EQ(zt::Shell("mkdir -p " + Quote(dir + "/bin") + " " + Quote(root + "/home")), 0);
  const std::string calls = dir + "/systemctl.calls", pidFile = dir + "/elevated.pid", out = dir + "/out";

  zt::WriteFile(dir + "/systemctl", "#!/bin/sh\necho \"$(id -u) ${ZUVA_ROOT:-(none)} $*\" >> " + Quote(calls) +
                                        "\nprintf 'LoadState=loaded\\nActiveState=active\\n'\n");
  zt::WriteFile(dir + "/bin/pkexec", R"(#!/usr/bin/python3
import glob, os, sys
import xml.etree.ElementTree as ET
program = sys.argv[1]
if not program.startswith('/'):
    sys.exit(127)
gui = False
for policy in glob.glob(os.path.join(')" + zt::BinDir() + R"(', '*.policy')):
    for action in ET.parse(policy).getroot().iter('action'):
        keys = {a.get('key'): (a.text or '').strip() for a in action.iter('annotate')}
        if keys.get(')" + kExecPath + R"(') == program:
            gui = keys.get(')" + kAllowGui + R"(') == 'true'
env = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'HOME': '/root', 'USER': 'root', 'LOGNAME': 'root',
       'SHELL': '/bin/sh', 'PKEXEC_UID': str(os.getuid())}
if gui:
    env.update({k: os.environ[k] for k in ('DISPLAY', 'XAUTHORITY') if k in os.environ})
with open(')" + pidFile + R"(', 'w') as f:
    f.write(str(os.getpid()))
os.execve('/usr/bin/unshare', ['unshare', '--user', '--map-root-user', '--', program] + sys.argv[2:], env)
)");
  ASSERT_EQ(zt::Shell("chmod 755 " + Quote(dir + "/systemctl") + " " + Quote(dir + "/bin/pkexec")), 0);

  XServer x;
  ASSERT_TRUE(x.Start()) << "no X server";
  // The user's session: its display, its root and a variable pkexec drops.
  std::string user = "env -i DISPLAY=" + Quote(x.display) + " XAUTHORITY=" + Quote(x.xauthority) +
                     " ZUVA_ROOT=" + Quote(root) + " HOME=" + Quote(root + "/home") + " PATH=" + Quote(dir + "/bin") +
                     ":/usr/bin:/bin QT_QPA_PLATFORM=offscreen " + Quote(zt::BinDir() + "/zuvawatch");
  std::string script = "exec >" + Quote(out) + " 2>&1\nmount --bind " + Quote(dir + "/systemctl") +
                       " /usr/bin/systemctl || exit 90\n"
                       "exec unshare --user --map-user=1000 --map-group=1000 -- " + user + "\n";
  zt::RunResult start =
      zt::Run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, 60000);
  EXPECT_EQ(start.exitCode, 0) << zt::ReadFile(out);

  // The copy's first query runs once its window is up.
  const std::string query = "0 " + root + " show -p LoadState,ActiveState zuvaWatchService.service\n";
  int elevated = 0;
  std::vector<int> pids;
  WaitFor(60000, [&] {
    elevated = atoi(zt::ReadFile(pidFile).c_str());
    pids = WindowPids(x, "ZUVA Watch");
    return elevated > 0 && !pids.empty() && zt::ReadFile(calls).find(query) != std::string::npos;
  });
  ASSERT_GT(elevated, 0) << "pkexec never ran\n" << zt::ReadFile(out);
  // The window is the elevated copy's, on the real display (not offscreen),
  // and it is still open: the copy did not print the state and end.
  EXPECT_EQ(pids, std::vector<int>{elevated}) << zt::ReadFile(out);
  EXPECT_EQ(kill(elevated, 0), 0) << zt::ReadFile(out);
  EXPECT_EQ(zt::ReadFile(out).find("Service aktiv"), std::string::npos) << zt::ReadFile(out);
  // Its queries ran as root on the user's data root.
  EXPECT_NE(zt::ReadFile(calls).find(query), std::string::npos) << zt::ReadFile(calls);
  kill(elevated, SIGTERM);
  WaitFor(10000, [&] { return kill(elevated, 0) != 0 || zt::ReadFile("/proc/" + std::to_string(elevated) +
                                                                      "/stat").find(") Z ") != std::string::npos; });
}

// The annotations of the one action of a .policy file; none, with the
// reason in error, for a file that is no well-formed policy configuration.
std::map<std::string, std::string> Annotations(const std::string& path, std::string* error) {
  std::map<std::string, std::string> keys;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    *error = "cannot open " + path;
    return {};
  }
  QXmlStreamReader xml(&file);
  int actions = 0;
  if (!xml.readNextStartElement() || xml.name() != QStringLiteral("policyconfig")) {
    *error = "no policyconfig";
    return {};
  }
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QStringLiteral("action")) actions++;
    if (xml.name() == QStringLiteral("annotate")) {
      std::string key = xml.attributes().value("key").toString().toStdString();
      keys[key] = xml.readElementText().toStdString();
    }
  }
  if (xml.hasError()) *error = xml.errorString().toStdString();
  else if (actions != 1) *error = std::to_string(actions) + " actions";
  return error->empty() ? keys : std::map<std::string, std::string>{};
}

TEST(Elevation, PolicyNamesTheProgramAndKeepsTheDisplay) {
  char bin[PATH_MAX];
  ASSERT_NE(realpath(zt::BinDir().c_str(), bin), nullptr);
  struct Case {
    const char* prefix;  // the install's; null: the build tree's copy
    std::string file, program;
  } cases[] = {
      {nullptr, zt::BinDir() + "/" + kPolicy, std::string(bin) + "/zuvawatch"},
      {"/opt/zuvabox", "", "/opt/zuvabox/bin/zuvawatch"},
      {"/opt/a&b <c>", "", "/opt/a&b <c>/bin/zuvawatch"},  // text that XML must escape
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.program);
    if (c.prefix) {
      std::string dest = zt::Root() + "/dest" + std::to_string(n++);
      zt::RunResult r = zt::Run({ZUVA_CMAKE, "--install", zt::BinDir() + "/..", "--component", "polkit",
                                 "--prefix", c.prefix},
                                120000, {"DESTDIR=" + dest});
      ASSERT_EQ(r.exitCode, 0) << r.output;
      c.file = dest + "/usr/share/polkit-1/actions/" + kPolicy;
    }
    std::string error;
    std::map<std::string, std::string> keys = Annotations(c.file, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(keys[kExecPath], c.program);
    EXPECT_EQ(keys[kAllowGui], "true");
  }
}

}  // namespace
