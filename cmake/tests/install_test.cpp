// install_test.cpp - the installation as a site meets it: `cmake --install`
// of this build tree into a folder of the test's own (DESTDIR), held against
// the build tree's bin/ (every program, plug-in and library there, nothing
// built only for the tests, every library found from the installed place),
// then the installed `zuva +r` on a data root of its own, rung over capisim
// (the voicemail takes a message); and the Debian package: built with
// cpack, listed, and installed into a scratch root with `dpkg --root`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dialog/runtime/tests/mailcheck.h"
#include "testsupport/testsupport.h"

namespace {

const char kPrefix[] = "/opt/zuvabox";

std::string Q(const std::string& s) { return "'" + s + "'"; }

bool WaitFor(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (done()) return true;
    usleep(100 * 1000);
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The ELF files directly in a folder (programs, plug-ins, libraries).
std::set<std::string> ElfFiles(const std::string& folder) {
  std::string out;
  zt::Shell("cd " + Q(folder) + " && for f in *; do [ -f \"$f\" ] && [ \"$(head -c 4 \"$f\" | od -An -c | tr -d ' ')\" = "
            "'177ELF' ] && echo \"$f\"; done",
            &out);
  std::vector<std::string> lines = Lines(out);
  return {lines.begin(), lines.end()};
}

// One installation for every test of this program.
class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dest_ = zt::Root() + "/dest";
    std::string out;
    installRc_ = zt::Shell("DESTDIR=" + Q(dest_) + " " ZUVA_CMAKE " --install " + Q(ZUVA_BINARY_DIR) +
                               " --prefix " + kPrefix + " 2>&1",
                           &out, 300000);
    installOut_ = out;
  }
  static std::string Bin() { return dest_ + kPrefix + "/bin"; }

  static std::string dest_, installOut_;
  static int installRc_;
};
std::string Installed::dest_, Installed::installOut_;
int Installed::installRc_ = -1;

TEST_F(Installed, TreeHoldsEveryProgramPluginAndLibraryOfTheBuild) {
  ASSERT_EQ(installRc_, 0) << installOut_;
  const std::set<std::string> built = ElfFiles(zt::BinDir());
  const std::set<std::string> installed = ElfFiles(Bin());
  std::set<std::string> buildOnly;
  for (const std::string& name : Lines(zt::ReadFile(std::string(ZUVA_BINARY_DIR) + "/install-build-only.txt")))
    buildOnly.insert(name);
  // Every file of bin/ is installed or built only for tests, simulators and
  // benchmarks; nothing else comes in.
  for (const std::string& name : built) {
    if (buildOnly.count(name)) {
      EXPECT_EQ(installed.count(name), 0u) << name << " is built for the tests only, yet installed";
    } else {
      EXPECT_EQ(installed.count(name), 1u) << name << " is missing in the installation";
    }
  }
  for (const std::string& name : installed) EXPECT_EQ(built.count(name), 1u) << name << " is not in bin/";
  // What a site needs, whatever the lists above say.
  for (const char* name : {"zuva", "zuvawatch", "zuvagui", "kelvo", "tovan", "velko", "wemba", "sql", "dsn",
                           "lindra.zba", "ttsespeak.zba", "answer.zbd", "merlo.zbd", "ortel.zbd", "riben.zbd",
                           "sarvo.zbd", "dunmor.zbd", "libtarvik.so", "libtessel.so", "libpellin.so",
                           "libzuvahttpapi.so", "libzuvasqlite.so"})
    EXPECT_EQ(installed.count(name), 1u) << name;
  for (const char* name : {"capisim", "simline.zba", "service_test", "guiscreens", "dmtpstub.zbd"})
    EXPECT_EQ(installed.count(name), 0u) << name;
  for (const std::string file : {"sysusers.d/zuva.conf", "systemd/zuvaWatchService.service.in"})
    EXPECT_EQ(zt::ReadFile(Bin() + "/" + file), zt::ReadFile(zt::BinDir() + "/" + file)) << file;
  for (const char* schema : {"sqlite.sql", "postgresql.sql"})
    EXPECT_EQ(zt::ReadFile(dest_ + kPrefix + "/share/schema/" + schema),
              zt::ReadFile(zt::SourceDir() + "/dialog/schema/" + schema));
  const std::string policy =
      zt::ReadFile(dest_ + "/usr/share/polkit-1/actions/com.oskavel.zuvabox.zuvawatch.policy");
  EXPECT_NE(policy.find(">/opt/zuvabox/bin/zuvawatch<"), std::string::npos) << policy;

  // Every library each file links is found, the suite's own from the
  // installed folder, and no file still points into the build tree.
  for (const std::string& name : installed) {
    SCOPED_TRACE(name);
    const std::string path = Bin() + "/" + name;
    std::string ldd, dyn;
    EXPECT_EQ(zt::Shell("ldd " + Q(path) + " 2>&1", &ldd), 0) << ldd;
    EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
    for (const char* own : {"libtessel.so", "libtarvik.so", "libzuvahttpapi.so", "libpellin.so"}) {
      size_t at = ldd.find(std::string(own) + " => ");
      if (at != std::string::npos) {
        EXPECT_EQ(ldd.compare(at + strlen(own) + 4, Bin().size(), Bin()), 0) << ldd;
      }
    }
    zt::Shell("readelf -d " + Q(path), &dyn);
    EXPECT_EQ(dyn.find(ZUVA_BINARY_DIR), std::string::npos) << dyn;
  }
}

// The installed server on a data root of its own (set up by scripts/setup-root
// for the installed folder): capisim from the build tree is its line, and a
// caller leaves a message on the voicemail.
TEST_F(Installed, InstalledServerAnswersARingWithTheVoicemail) {
  ASSERT_EQ(installRc_, 0) << installOut_;
  const std::string root = zt::Root() + "/siteroot";
  ASSERT_EQ(zt::Shell(Q(zt::SourceDir() + "/scripts/setup-root") + " " + Q(root) + " " + Q(Bin()) + " >/dev/null"), 0);
  const std::string profile = root + "/lib/ZUVABOX/zuva.zbp";
  const int capiPort = zt::FreeLoopbackPort();
  ASSERT_EQ(zt::Shell("sed -i 's/127.0.0.1 2662/127.0.0.1 " + std::to_string(capiPort) + "/; s/^port=8080/port=" +
                      std::to_string(zt::FreeLoopbackPort()) + "/; s/127.0.0.1:2525/127.0.0.1:" +
                      std::to_string(zt::FreeLoopbackPort()) + "/' " + Q(profile)),
            0);
  zt::SetServicePorts(profile);
  // The adapter and the voices are the installed ones.
  const std::string text = zt::ReadFile(profile);
  EXPECT_NE(text.find("dll=" + Bin() + "/ttsespeak.zba"), std::string::npos) << text;

  zt::Child sim = zt::Spawn({zt::BinDir() + "/capisim", "--port", std::to_string(capiPort), "--confirm", "line",
                             "--controller", "b1=0x13,b2=0x13,b3=0x31"},
                            {"ZUVA_ROOT=" + root});
  zt::Child server = zt::Spawn({Bin() + "/zuva", "+r"}, {"ZUVA_ROOT=" + root});
  const std::string log = root + "/lib/ZUVABOX/log/zuva.log";
  ASSERT_TRUE(WaitFor([&] { return zt::ReadFile(log).find("dialog module started") != std::string::npos; }, 120000))
      << zt::ReadFile(log);
  // It runs the installed adapter and modules, not the build tree's.
  const std::string maps = zt::ReadFile("/proc/" + std::to_string(server.pid) + "/maps");
  EXPECT_NE(maps.find(Bin() + "/lindra.zba"), std::string::npos);
  EXPECT_NE(maps.find(Bin() + "/answer.zbd"), std::string::npos);
  EXPECT_EQ(maps.find(zt::BinDir() + "/"), std::string::npos);

  const std::string speech = root + "/speech.wav", fifo = root + "/keys";
  ASSERT_EQ(zt::Shell("sox -n -r 8000 -c 1 -b 16 " + Q(speech) + " synth 3 square 440 vol 0.5 && mkfifo " + Q(fifo)), 0);
  zt::Child ring = zt::Spawn({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" 0301234 0124 < \"$2\"", root,
                              zt::BinDir() + "/capiring", fifo},
                             {"ZUVA_ROOT=" + root});
  FILE* keys = fopen(fifo.c_str(), "w");
  ASSERT_NE(keys, nullptr);
  const std::string record = root + "/lib/ZUVABOX/prompts/record/";
  std::string pcm;
  ASSERT_TRUE(WaitFor([&] { return !(pcm = mailcheck::FileIn(record, ".pcm")).empty(); }, 60000)) << zt::ReadFile(log);
  fprintf(keys, "p %s\n", speech.c_str());
  fflush(keys);
  ASSERT_TRUE(WaitFor([&] { return zt::ReadFile(pcm).size() >= 40000; }, 30000)) << zt::ReadFile(log);
  fputs("q\n", keys);
  fclose(keys);
  zt::RunResult rung = ring.Wait(30000);
  EXPECT_EQ(rung.exitCode, 0) << rung.output;
  std::string mail;
  ASSERT_TRUE(WaitFor([&] { return !(mail = mailcheck::FileIn(root + "/spool/", ".out")).empty(); }, 60000))
      << zt::ReadFile(log);
  EXPECT_EQ(mailcheck::Parse(mail).subject, "Anruf in Abwesenheit von 0301234");

  server.Kill(SIGINT);
  server.Wait(60000);
  sim.Kill(SIGTERM);
  sim.Wait(10000);
}

}  // namespace

namespace {

// The Debian package of this build: its contents and fields, and, where
// the test may make a mount namespace of its own, an install into a scratch
// root and a removal that leaves the data folder.
TEST(DebianPackage, ListsTheInstallationAndInstallsIntoAScratchRoot) {
  const std::string pkg = zt::Root() + "/pkg";
  std::string out;
  ASSERT_EQ(zt::Shell(ZUVA_CPACK " -G DEB --config " + Q(std::string(ZUVA_BINARY_DIR) + "/CPackConfig.cmake") +
                          " -B " + Q(pkg) + " 2>&1",
                      &out, 600000),
            0)
      << out;
  std::string deb;
  ASSERT_EQ(zt::Shell("ls " + Q(pkg) + "/zuvabox_*.deb", &deb), 0) << out;
  deb = Lines(deb).at(0);
  EXPECT_NE(deb.find("zuvabox_3.0.27.34_amd64.deb"), std::string::npos) << deb;

  std::string list;
  ASSERT_EQ(zt::Shell("dpkg-deb -c " + Q(deb), &list), 0) << list;
  for (const char* file : {"./opt/zuvabox/bin/zuva", "./opt/zuvabox/bin/zuvawatch", "./opt/zuvabox/bin/lindra.zba",
                           "./opt/zuvabox/bin/answer.zbd", "./opt/zuvabox/bin/libtarvik.so",
                           "./opt/zuvabox/bin/kelvo", "./opt/zuvabox/bin/sysusers.d/zuva.conf",
                           "./opt/zuvabox/bin/systemd/zuvaWatchService.service.in",
                           "./opt/zuvabox/share/schema/sqlite.sql",
                           "./usr/share/polkit-1/actions/com.oskavel.zuvabox.zuvawatch.policy"})
    EXPECT_NE(list.find(std::string(file) + "\n"), std::string::npos) << file << " not in\n" << list;
  EXPECT_EQ(list.find("/capisim\n"), std::string::npos) << list;
  // Nothing in the package is writable by group or others.
  for (const std::string& line : Lines(list))
    EXPECT_TRUE(line[5] != 'w' && line[8] != 'w') << line;

  std::string fields;
  ASSERT_EQ(zt::Shell("dpkg-deb -f " + Q(deb) + " Package Version Depends", &fields), 0) << fields;
  EXPECT_NE(fields.find("Package: zuvabox\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("Version: 3.0.27.34\n"), std::string::npos) << fields;
  // Computed from the linked libraries, and what the suite starts or binds
  // by name.
  for (const char* dep : {"libc6 (", "libssl3 (", "ghostscript", "php-cgi", "cups-client", "espeak-ng-data",
                          "libcapi20-3", "libsqliteodbc", "systemd"})
    EXPECT_NE(fields.find(dep), std::string::npos) << dep << " not in\n" << fields;

  if (geteuid() != 0) GTEST_SKIP() << "installing into a scratch root needs root";
  // The scratch root; the rest of the file system is read-only in the
  // namespace, so the maintainer scripts (run outside a chroot, below
  // DPKG_ROOT) cannot touch this machine's accounts or folders.
  const std::string s = zt::Root() + "/scratch";
  ASSERT_EQ(zt::Shell("mkdir -p " + Q(s) + "/etc " + Q(s) + "/tmp " + Q(s) + "/var/lib/dpkg/info " + Q(s) +
                      "/var/lib/dpkg/updates " + Q(s) + "/var/log && touch " + Q(s) + "/var/lib/dpkg/status"),
            0);
  const std::string inNamespace =
      "unshare -m sh -c 'mount --make-rprivate / && mount --bind \"$0\" \"$0\" && "
      "mount -o remount,bind,ro / && exec \"$@\"' " + Q(s) + " env TMPDIR=" + Q(s + "/tmp") +
      " PATH=/usr/sbin:/usr/bin:/sbin:/bin ";
  const std::string dpkg =
      "dpkg --root=" + Q(s) + " --log=" + Q(s + "/var/log/dpkg.log") + " --force-script-chrootless --force-depends ";
  if (zt::Shell(inNamespace + "true 2>&1", &out) != 0) GTEST_SKIP() << "no mount namespace here: " << out;
  ASSERT_EQ(zt::Shell(inNamespace + dpkg + "-i " + Q(deb) + " 2>&1", &out, 300000), 0) << out;
  EXPECT_NE(out.find("/opt/zuvabox/bin/zuvawatch -i"), std::string::npos) << out;  // the service is left to it
  EXPECT_TRUE(zt::FileExists(s + "/opt/zuvabox/bin/zuva"));
  const std::string passwd = zt::ReadFile(s + "/etc/passwd");
  size_t at = passwd.find("\nzuva:");
  if (passwd.rfind("zuva:", 0) == 0) at = 0;
  ASSERT_NE(at, std::string::npos) << passwd;
  struct stat data {}, key {};
  ASSERT_EQ(stat((s + "/var/lib/ZUVABOX").c_str(), &data), 0);
  EXPECT_TRUE(S_ISDIR(data.st_mode));
  EXPECT_EQ(data.st_mode & 07777, 0770u);
  EXPECT_NE(data.st_uid, 0u);
  ASSERT_EQ(stat((s + "/var/lib/ZUVABOX/zuva.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 07777, 0640u);
  EXPECT_EQ(key.st_uid, 0u);
  EXPECT_EQ(key.st_gid, data.st_gid);
  EXPECT_EQ(key.st_size, 24);
  const std::string firstKey = zt::ReadFile(s + "/var/lib/ZUVABOX/zuva.key");
  // A second configure keeps the key; removal leaves the data folder.
  ASSERT_EQ(zt::Shell(inNamespace + dpkg + "-i " + Q(deb) + " 2>&1", &out, 300000), 0) << out;
  EXPECT_EQ(zt::ReadFile(s + "/var/lib/ZUVABOX/zuva.key"), firstKey);
  ASSERT_EQ(zt::Shell(inNamespace + dpkg + "-r zuvabox 2>&1", &out, 300000), 0) << out;
  EXPECT_FALSE(zt::FileExists(s + "/opt/zuvabox/bin/zuva"));
  EXPECT_EQ(zt::ReadFile(s + "/var/lib/ZUVABOX/zuva.key"), firstKey);
}

}  // namespace
