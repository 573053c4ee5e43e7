// files_test.cpp - folders, names, whole files, temporary files, virtual
// folders, access checks and the version record of our binaries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/profile.h"
#include "testsupport/testsupport.h"

namespace {

// Runs the file and folder helpers on real files, mostly below the test root, and checks the
// results through lstat, the log text and child processes. The tests share one log file, so a
// check notes the log's size first and searches only behind it. Temporary files outside the test
// root need another environment, so a child of this same program makes them and prints the name it
// got.
std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/files_test.log"); }

// Looks at the name itself through lstat, so a link shows as a link and not as its target. A
// missing file gives 0, which passes neither S_ISDIR nor S_ISREG.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(Files, FoldersBelowTheRoot) {
  const std::string& r = zt::Root();
  char out[ZUVA_MAX_PATH];
  struct Case {
    const char* what;
    int (*fn)(char*, size_t);
    std::string want;
  };
  const Case cases[] = {
      {"common", SysCommonAppDataFolder, r + "/lib/ZUVABOX/"},
      {"user", [](char* o, size_t s) { return SysAppDataFolder(o, s, 2); }, r + "/data/ZUVABOX/"},
      {"log mode", [](char* o, size_t s) { return SysAppDataFolder(o, s, 0); }, r + "/lib/ZUVABOX/"},
      {"temp", SysTempFolder, r + "/tmp/"},
      {"runtime", SysRuntimeFolder, r + "/run/"},
      {"user registry", SysUserConfigFolder, r + "/config/ZUVABOX/"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.fn(out, sizeof out)) << c.what;
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_TRUE(S_ISDIR(ModeOf(out))) << c.what;
    // Even below an empty root "/tmp/" has five characters and needs six bytes with the
    // terminator.
    EXPECT_FALSE(c.fn(out, 5)) << c.what << ": too small a buffer";
  }
  EXPECT_EQ(ModeOf(r + "/tmp/") & 0777, 0700u);

  ASSERT_TRUE(SysModuleFolder(nullptr, out, sizeof out));
  EXPECT_EQ(std::string(out) + "files_test", zt::SelfPath());
  // An address inside a module names that module, here a function of this program.
  ASSERT_TRUE(SysModuleName(reinterpret_cast<SysModule>(&LogText), out, sizeof out));
  EXPECT_STREQ(out, "files_test");
  EXPECT_STREQ(SysProgramFolder(), (zt::BinDir() + "/").c_str());
}

TEST(Files, NamesAndExtensions) {
  struct Case {
    const char* path;
    const char* name;
    const char* ext;  // null: none
  };
  // Both kinds of slash separate folders, and a dot counts only in the last part: "file" below the
  // folder "a.b" has no extension, "file.tar.gz" has "gz".
  const Case cases[] = {
      {"a/b\\c", "c", nullptr},
      {"C:\\a.b\\file", "file", nullptr},
      {"/x.y/file.tar.gz", "file.tar.gz", "gz"},
      {"plain", "plain", nullptr},
      {"dir/.hidden", ".hidden", "hidden"},
      {"trailing/", "", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(FileNamePart(c.path), c.name) << c.path;
    const char* ext = FileExtension(c.path);
    if (c.ext) {
      EXPECT_STREQ(ext, c.ext) << c.path;
    } else {
      EXPECT_EQ(ext, nullptr) << c.path;
    }
  }
  std::string inside = std::string(SysProgramFolder()) + "x/y";
  EXPECT_STREQ(FileStripProgramFolder(inside.c_str()), "x/y");
  EXPECT_STREQ(FileStripProgramFolder("/elsewhere/x"), "/elsewhere/x");
}

TEST(Files, WholeFiles) {
  std::string p = zt::Root() + "/whole.bin";
  const char data[] = "ab\0cd";
  // Five bytes with a zero in the middle: the length counts, not the first zero, and the literal's
  // own terminator stays out of the file.
  ASSERT_TRUE(FileWrite(p.c_str(), data, 5));
  EXPECT_EQ(FileSize(p.c_str()), 5u);
  EXPECT_TRUE(FileExists(p.c_str()));
  size_t size = 0;
  char* got = FileRead(p.c_str(), &size);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(memcmp(got, data, 5), 0);
  // One zero byte follows the content and is not counted in size, so text can be used as a string.
  EXPECT_EQ(got[5], 0);
  free(got);
  ASSERT_TRUE(FileWrite(p.c_str(), "x", 1));  // truncates
  EXPECT_EQ(FileSize(p.c_str()), 1u);
  EXPECT_EQ(FileRead((zt::Root() + "/missing").c_str(), &size), nullptr);
  EXPECT_EQ(FileRead(zt::Root().c_str(), &size), nullptr);  // a folder
  EXPECT_EQ(FileSize((zt::Root() + "/missing").c_str()), 0u);
  EXPECT_FALSE(FileExists((zt::Root() + "/missing").c_str()));

  ASSERT_TRUE(FileRenameExtension(p.c_str(), ".txt"));
  EXPECT_TRUE(FileExists((zt::Root() + "/whole.txt").c_str()));
  ASSERT_TRUE(FileRenameExtension((zt::Root() + "/whole.txt").c_str(), "pdf"));
  EXPECT_TRUE(FileExists((zt::Root() + "/whole.pdf").c_str()));

  // 1 Jan 2024 12:00 UTC is 13:00 in Berlin
  struct utimbuf t = {1704110400, 1704110400};
  ASSERT_EQ(utime((zt::Root() + "/whole.pdf").c_str(), &t), 0);
  // The time comes back as local clock time counted in seconds, so winter time in Berlin adds
  // 3600. A missing file gives 0.
  EXPECT_EQ(FileModTime((zt::Root() + "/whole.pdf").c_str()), 1704110400 + 3600);
  EXPECT_EQ(FileModTime((zt::Root() + "/missing").c_str()), 0);
  // The input counts 100 ns steps since 1601: 116444736000000000 of them lie before 1970, and
  // 10000000 make a second. No zone is added here.
  EXPECT_EQ(FileTimeToUnix(116444736000000000ULL + 10000000ULL * 1704110400), 1704110400);
}

TEST(Files, TemporaryFilesAreExclusiveAndPrivate) {
  char a[ZUVA_MAX_PATH], b[ZUVA_MAX_PATH];
  FILE* fa = FileCreateTemp(a, sizeof a, nullptr);
  FILE* fb = FileCreateTemp(b, sizeof b, ".wav");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  fclose(fa);
  fclose(fb);
  EXPECT_NE(std::string(a), b);
  EXPECT_EQ(std::string(a).rfind(zt::Root() + "/tmp/zuva", 0), 0u) << a;
  EXPECT_STREQ(FileExtension(a), "tmp");
  EXPECT_STREQ(FileExtension(b), "wav");
  EXPECT_EQ(ModeOf(a) & 0777, 0600u);

  // Plant links at the next names: they are skipped, never followed.
  std::string name = a;
  // The last 12 characters are eight hex digits and ".tmp"; strtoul below stops at the dot.
  std::string stem = name.substr(0, name.size() - 12);  // up to the counter
  unsigned counter = static_cast<unsigned>(strtoul(name.c_str() + name.size() - 12, nullptr, 16));
  std::string victim = zt::Root() + "/victim";
  // The first file took counter value n and the second n + 1, so the next names to be tried are n
  // + 2 to n + 4.
  for (unsigned i = 2; i <= 4; ++i) {
    char next[32];
    snprintf(next, sizeof next, "%08x.tmp", counter + i);
    ASSERT_EQ(symlink(victim.c_str(), (stem + next).c_str()), 0);
  }
  char c[ZUVA_MAX_PATH];
  FILE* fc = FileCreateTemp(c, sizeof c, "tmp");
  ASSERT_NE(fc, nullptr);
  fputs("data", fc);
  fclose(fc);
  // The links point at a file that does not exist; opening one of them for writing would have
  // created it.
  EXPECT_FALSE(zt::FileExists(victim));
  EXPECT_TRUE(S_ISREG(ModeOf(c)));
}

ZT_CHILD(temp_outside_root) {
  char name[ZUVA_MAX_PATH];
  FILE* f = FileCreateTemp(name, sizeof name, nullptr);
  if (!f) return 3;
  fclose(f);
  // The parent takes the whole output as the file name, so nothing else may be printed.
  printf("%s", name);
  return 0;
}

// Without ZUVA_ROOT the temporary folder lives in the shared $TMPDIR, where
// another local user may have made any fixed name of ours first, or under
// the service unit in the runtime folder the service manager made.
TEST(Files, TemporaryFolderNobodyElseCanTakeFirst) {
  std::string shared = zt::Root() + "/shared";
  mkdir(shared.c_str(), 01777);
  // The mode given to mkdir is cut by the umask; chmod sets it in full, open to all with the
  // sticky bit of a shared temporary folder.
  chmod(shared.c_str(), 01777);
  // What another user prepared: the old fixed name, open to all, and a
  // link in it where a file of ours could land.
  std::string planted = shared + "/zuvabox-" + std::to_string(getuid());
  ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
  chmod(planted.c_str(), 0777);
  ASSERT_EQ(symlink((zt::Root() + "/victim").c_str(), (planted + "/zuva").c_str()), 0);
  // lchown changes the link itself, not its target. Giving files away needs root, so other users
  // skip the test here.
  if (lchown((planted + "/zuva").c_str(), 65534, 65534) != 0 || chown(planted.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "another user's folder needs root to make here";
  std::string runtime = zt::Root() + "/unitrun";
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);

  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string under;  // where the file must be
  } cases[] = {
      {"no unit", {"ZUVA_ROOT=", "TMPDIR=" + shared, "RUNTIME_DIRECTORY="}, shared + "/zuvabox-"},
      {"under the unit", {"ZUVA_ROOT=", "TMPDIR=" + shared, "RUNTIME_DIRECTORY=" + runtime}, runtime + "/tmp/"},
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = zt::Run({zt::SelfPath(), "--zt-child=temp_outside_root"}, 20000, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind(c.under, 0), 0u) << r.output;
    // The planted folder also starts with "/zuvabox-" below the shared one, so the check above
    // would let it pass.
    EXPECT_EQ(r.output.rfind(planted + "/", 0), std::string::npos) << r.output;
    std::string folder = r.output.substr(0, r.output.rfind('/'));
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (first.empty()) first = folder;
  }
  // A second process gets a folder of its own, not a name one could guess.
  auto again = zt::Run({zt::SelfPath(), "--zt-child=temp_outside_root"}, 20000, cases[0].env);
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.substr(0, again.output.rfind('/')), first);
  // The planted folder is as it was left, and nothing reached the victim.
  EXPECT_EQ(ModeOf(planted) & 0777, 0777u);
  EXPECT_FALSE(zt::FileExists(zt::Root() + "/victim"));
}

TEST(Files, VirtualFolders) {
  std::string profile = zt::Root() + "/vf.zbp";
  zt::WriteFile(profile,
                "[main]\nbasedir=/suite/\n"
                "[spool]\nfax.out=/spool/fax/out/\nfax.in=spool\\fax\\in\nmail.in=\n"
                "[http]\ncgi-bin=/srv/cgi\n");
  ProfileSetFileName(profile.c_str());
  char out[ZUVA_MAX_PATH];
  EXPECT_STREQ(FileSpoolPath(out, sizeof out, "/fax.out/job1.tif"), "/spool/fax/out/job1.tif");
  // Names match in any case. The entry is relative, so basedir goes in front, and its backslashes
  // become slashes: spool\fax\in gives /suite/spool/fax/in/.
  EXPECT_STREQ(FileSpoolPath(out, sizeof out, "/FAX.IN/a.sff"), "/suite/spool/fax/in/a.sff");
  EXPECT_STREQ(FileSpoolPath(out, sizeof out, "/cgi-bin/run"), "/srv/cgi/run");
  size_t before = LogText().size();
  EXPECT_EQ(FileSpoolPath(out, sizeof out, "/mail.in/m1"), nullptr);
  EXPECT_NE(LogText().find("error: spool/mail.in not specified", before), std::string::npos);
  EXPECT_EQ(FileSpoolPath(out, sizeof out, "/other/x"), nullptr);
  EXPECT_EQ(FileSpoolPath(out, 10, "/fax.out/job1.tif"), nullptr);  // never a cut path
  // virtual whether mapped or not, so callers can refuse what failed to map
  for (const char* p : {"/fax.out/job1.tif", "/Mail.In/m1", "/record/x"}) EXPECT_EQ(FileIsVirtualPath(p), 1) << p;
  // A virtual path needs the leading slash, a known name and a slash behind it, which "/record"
  // lacks.
  for (const char* p : {"/other/x", "record/x", "/record", ""}) EXPECT_EQ(FileIsVirtualPath(p), 0) << p;
  EXPECT_EQ(FileIsVirtualPath(nullptr), 0);

  char text[ZUVA_MAX_PATH] = "copy /fax.out/a /mail.in/b /fax.in/c /fax.out/d";
  // Replaces in place, so the buffer needs room to grow: "/fax.in/c" becomes
  // "/suite/spool/fax/in/c", 9 characters to 21. An unmapped folder stays as written, and the call
  // still succeeds when another was mapped.
  EXPECT_TRUE(FileResolveVirtualFolders(text, sizeof text));
  EXPECT_STREQ(text,
               "copy /spool/fax/out/a /mail.in/b /suite/spool/fax/in/c /spool/fax/out/d");
  char none[64] = "nothing here /mail.in/x";
  EXPECT_FALSE(FileResolveVirtualFolders(none, sizeof none));
  EXPECT_STREQ(none, "nothing here /mail.in/x");
}

TEST(Files, AccessChecks) {
  std::string p = zt::Root() + "/acc";
  zt::WriteFile(p, "x");
  // Set by chmod, as the mode of a new file depends on the umask. With no execute bit at all even
  // root is refused execution.
  chmod(p.c_str(), 0644);
  EXPECT_TRUE(FileCheckAccess(p.c_str(), FILE_ACCESS_GENERIC_READ));
  EXPECT_FALSE(FileCheckAccess(p.c_str(), FILE_ACCESS_GENERIC_EXECUTE));
  chmod(p.c_str(), 0755);
  EXPECT_TRUE(FileCheckAccess(p.c_str(), FILE_ACCESS_GENERIC_READ | FILE_ACCESS_EXECUTE));
  size_t before = LogText().size();
  EXPECT_FALSE(FileCheckAccess((zt::Root() + "/missing").c_str(), FILE_ACCESS_GENERIC_READ));
  EXPECT_NE(LogText().find("GetFileSecurity(1) error", before), std::string::npos);
}

TEST(Files, VersionRecord) {
  uint32_t fh = 0, fl = 0, ph = 0, pl = 0;
  ASSERT_TRUE(SysFileVersionParts(zt::SelfPath().c_str(), &fh, &fl, &ph, &pl));
  EXPECT_EQ(fh, 0x00030000u);
  // Each half is a 16-bit number: 0x001B is 27 and 0x0022 is 34, so together with 0x00030000 the
  // version reads 3.0.27.34.
  EXPECT_EQ(fl, 0x001B0022u);  // 27.34
  EXPECT_EQ(ph, 0x00030000u);
  EXPECT_EQ(pl, 0x001B0022u);
  std::string older = zt::BinDir() + "/versionprobe.zbd";
  ASSERT_TRUE(SysFileVersionParts(older.c_str(), &fh, &fl, &ph, &pl));
  EXPECT_EQ(fl, 0x001A0022u);  // 26.34
  // Cleared, so that the check below sees what the next call wrote and not what the one before
  // left.
  fh = ph = 0;
  EXPECT_TRUE(SysFileVersion(older.c_str(), &fh, &ph));
  EXPECT_EQ(fh, 0x00030000u);
  std::string text = zt::Root() + "/text";
  zt::WriteFile(text, "not a program");
  // Neither a text file nor a program without the version record gives a version.
  EXPECT_FALSE(SysFileVersion(text.c_str(), &fh, &ph));
  EXPECT_FALSE(SysFileVersion("/bin/true", &fh, &ph));  // not one of ours
}

}  // namespace
