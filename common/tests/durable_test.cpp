// durable_test.cpp - every writer that replaces a file commits it durably.
//
// The file layer's calls are recorded through its test seam. A writer must
// write its temporary file, sync it, rename it over the target and sync the
// folder, in that order. Then the writer is run again, stopped after each
// step in turn (from the stop on every call fails and changes nothing, as
// after a power cut): every file of the writer's folders must then hold its
// old content or the new one whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/ttscache.h"
#include "audio/wav.h"
#include "common/files.h"
#include "common/profile.h"
#include "fax/bmppage.h"
#include "fax/pdfwrite.h"
#include "fax/sff.h"
#include "net/mail.h"
#include "platform/registry/registry.h"
#include "server/dialoglist.h"
#include "server/plugins.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

// One recorded step: 'W' write, 'F' fsync, 'R' rename. path is the file
// (or folder) the descriptor was opened on; to the rename's target.
struct Step {
  char kind;
  std::string path, to;
  std::string data;  // what a write wrote
};

struct Recorder {
  std::map<int, std::string> open;  // descriptor -> path
  std::set<std::string> created;    // temporary files made through the seam
  std::vector<Step> steps;
  size_t stopAfter = SIZE_MAX;  // steps allowed before the power goes
  bool stopped = false;

  // Counts a step; false once the power is gone.
  bool Go() {
    if (stopped || steps.size() >= stopAfter) {
      stopped = true;
      errno = EIO;
      return false;
    }
    return true;
  }
};

Recorder g_rec;

int RecOpen(const char* path, int flags, mode_t mode) {
  if (g_rec.stopped) {
    errno = EIO;
    return -1;
  }
  int fd = FileCommitSystemOps()->open(path, flags, mode);
  if (fd >= 0) {
    g_rec.open[fd] = path;
    if (flags & O_CREAT) g_rec.created.insert(path);
  }
  return fd;
}

ssize_t RecWrite(int fd, const void* data, size_t size) {
  if (!g_rec.Go()) return -1;
  ssize_t n = FileCommitSystemOps()->write(fd, data, size);
  if (n > 0) {
    g_rec.steps.push_back({'W', g_rec.open[fd], "",
                           std::string(static_cast<const char*>(data), static_cast<size_t>(n))});
  }
  return n;
}

int RecFsync(int fd) {
  if (!g_rec.Go()) return -1;
  g_rec.steps.push_back({'F', g_rec.open[fd], "", ""});
  return FileCommitSystemOps()->fsync(fd);
}

// Closing changes nothing on the disk; the descriptor is given back even
// after the stop so that a test run leaks none.
int RecClose(int fd) {
  g_rec.open.erase(fd);
  return FileCommitSystemOps()->close(fd);
}

int RecRename(const char* from, const char* to) {
  if (!g_rec.Go()) return -1;
  g_rec.steps.push_back({'R', from, to, ""});
  return FileCommitSystemOps()->rename(from, to);
}

int RecUnlink(const char* path) {
  if (g_rec.stopped) {
    errno = EIO;
    return -1;
  }
  return FileCommitSystemOps()->unlink(path);
}

const FileCommitOps kRecOps = {RecOpen, RecWrite, RecFsync, RecClose, RecRename, RecUnlink};

// Runs fn with the seam recording (and stopping after stopAfter steps).
bool Recorded(const std::function<bool()>& fn, size_t stopAfter) {
  g_rec = Recorder{};
  g_rec.stopAfter = stopAfter;
  FileCommitSetOps(&kRecOps);
  bool ok = fn();
  FileCommitSetOps(nullptr);
  return ok;
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The steps as letters: W and F on the file that the next rename moves, R,
// and D for the sync of the folder of the rename before it; '?' for any
// other step.
std::string Shape(const std::vector<Step>& steps) {
  std::string shape;
  std::string lastTarget;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == 'R') {
      shape += 'R';
      lastTarget = s.to;
      continue;
    }
    std::string nextTemp;
    for (size_t j = i + 1; j < steps.size() && nextTemp.empty(); ++j)
      if (steps[j].kind == 'R') nextTemp = steps[j].path;
    if (s.path == nextTemp) {
      shape += s.kind;
    } else if (s.kind == 'F' && !lastTarget.empty() && s.path == Folder(lastTarget)) {
      shape += 'D';
      lastTarget.clear();
    } else {
      shape += '?';
    }
  }
  return shape;
}

// A run of writes counts as one.
std::string Squeezed(const std::string& shape) {
  std::string out;
  for (char c : shape)
    if (!(c == 'W' && !out.empty() && out.back() == 'W')) out += c;
  return out;
}

// Every regular file below root with its content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path().string()] = zt::ReadFile(e.path().string());
  return files;
}

std::string Pcm16(const std::vector<int16_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

// One writer of the suite: prepare puts the old state in place below its
// folder (the seam is off then), run replaces a file. failsWhenStopped: the
// writer's result tells its caller that the file was not committed.
struct Writer {
  const char* name;
  std::function<void(const std::string& dir)> prepare;
  std::function<bool(const std::string& dir)> run;
  int commits;
  bool failsWhenStopped;
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

const BmpPage* Page() {
  static BmpPage* page = BmpInit(64, 32, 0);
  return page;
}

bool QueueMail() {
  MailMessage* m = MailCreate("box@example.org", "user@example.org", "Nachricht");
  MailAddPart(m, 0, "text/plain", "Sie haben eine neue Nachricht.\n", 0);
  bool ok = MailQueue(m, nullptr, 0) == 1;
  MailFree(m);
  return ok;
}

void SetUpPrompts(const std::string& dir) {
  for (const char* sub : {"static", "record", "cache"}) fs::create_directories(dir + sub);
  zt::WriteFile(dir + "zuva.zbp", "[tts]\r\npcm_static=" + dir + "static\r\npcm_record=" + dir +
                                      "record\r\npcm_dynamic=" + dir + "cache\r\n");
  ProfileSetFileName((dir + "zuva.zbp").c_str());
  ASSERT_EQ(TtsSetup(), 1);
  zt::WriteFile(dir + "static/willkommen.pcm", std::string(4000, '\x11') + std::string(3000, '\x22'));
  zt::WriteFile(dir + "static/copy.pcm", "old copy");
}

const Writer kWriters[] = {
    {"profile",
     [](const std::string& dir) {
       zt::WriteFile(dir + "zuva.zbp", "[main]\r\nkey=old\r\nother=kept\r\n");
       ProfileSetFileName((dir + "zuva.zbp").c_str());
     },
     [](const std::string&) { return ProfileSetString("main", "key", "new value") == 1; }, 1, true},
    {"registry store",
     [](const std::string& dir) {
       unlink((dir + "machine.reg").c_str());
       const std::string path = dir + "machine.reg";
       RegStore store{path.c_str(), "HKEY_LOCAL_MACHINE", 0660, 0, false};
       ASSERT_EQ(RegStoreSet(store, "SOFTWARE\\X", "v", REG_TYPE_SZ, "old", 4), 1);
     },
     [](const std::string& dir) {
       const std::string path = dir + "machine.reg";
       RegStore store{path.c_str(), "HKEY_LOCAL_MACHINE", 0660, 0, false};
       return RegStoreSet(store, "SOFTWARE\\X", "v", REG_TYPE_SZ, "new value", 10) == 1;
     },
     1, true},
    // The first mail also writes the defaults of the mail keys into the
    // profile (a getter's write-back): the earlier mail leaves one commit.
    {"mail spool",
     [](const std::string& dir) {
       ProfileSetFileName((dir + "zuva.zbp").c_str());
       fs::remove_all(dir + "out");
       fs::create_directories(dir + "out");
       MailSetOutPath((dir + "out/").c_str());
       ASSERT_TRUE(QueueMail());
     },
     [](const std::string&) { return QueueMail(); }, 1, true},
    {"fax file (SFF)",
     [](const std::string& dir) { zt::WriteFile(dir + "page.sff", "old sff"); },
     [](const std::string& dir) { return SffWriteFile((dir + "page.sff").c_str(), Page(), 1) == 1; },
     1, true},
    {"fax file (PDF, streamed)",
     [](const std::string& dir) { zt::WriteFile(dir + "page.pdf", "old pdf"); },
     [](const std::string& dir) { return PdfWritePages((dir + "page.pdf").c_str(), Page(), 1) == 1; },
     1, true},
    {"trimmed WAV file",
     [](const std::string& dir) {
       std::vector<int16_t> v(24000, 100);
       v[12000] = 5000;
       zt::WriteFile(dir + "t.pcm", Pcm16(v));
     },
     [](const std::string& dir) { return WavTrimSilence((dir + "t.pcm").c_str(), 0x0108, 200) == 1; },
     1, true},
    {"prompt cache index",
     [](const std::string& dir) {
       zt::WriteFile(dir + "a.pcm", "a");
       zt::WriteFile(dir + "b.pcm", "b");
       zt::WriteFile(dir + "cache3.list", "# generated file. do not edit!\na.pcm 264 1 7,1,1,30,0,0,0,0 Hallo\n");
       TtsCacheFree();
       TtsCacheOpen(dir.c_str());
     },
     [](const std::string& dir) {
       TtsCacheAdd((dir + "b.pcm").c_str(), "Tschuess", 264, 1, nullptr);
       return TtsCacheSave() == 1;
     },
     1, true},
    // The prompt is a static file, entered in the cache without a write of
    // its index: the copy is the one commit.
    {"prompt copy", SetUpPrompts,
     [](const std::string&) {
       static DialogContext ctx;
       DialogContextInit(&ctx);
       return DialogSay(&ctx, "{copy.pcm}willkommen") == 1;
     },
     1, false},
};

class Durable : public ::testing::TestWithParam<Writer> {};

TEST_P(Durable, WritesSyncsRenamesSyncsFolderAndSurvivesAStopAnywhere) {
  const Writer& w = GetParam();
  std::string dir = zt::Root() + "/durable/" + w.name;
  for (char& c : dir)
    if (c == ' ' || c == '(' || c == ')' || c == ',') c = '_';
  dir += '/';
  fs::create_directories(dir);

  w.prepare(dir);
  ASSERT_TRUE(Recorded([&] { return w.run(dir); }, SIZE_MAX)) << w.name;
  const std::vector<Step> full = g_rec.steps;
  std::string want;
  for (int i = 0; i < w.commits; ++i) want += "WFRD";
  EXPECT_EQ(Squeezed(Shape(full)), want) << w.name << ": " << Shape(full);

  for (size_t stop = 0; stop < full.size(); ++stop) {
    w.prepare(dir);
    const auto before = Snapshot(dir);
    bool ok = Recorded([&] { return w.run(dir); }, stop);
    const Recorder rec = g_rec;
    if (w.failsWhenStopped) {
      EXPECT_FALSE(ok) << w.name << " stopped after " << stop;
    }

    // What each rename that happened put in place: the bytes written to
    // its temporary file.
    std::map<std::string, std::string> renamed;
    for (const Step& s : rec.steps) {
      if (s.kind != 'R') continue;
      std::string bytes;
      for (const Step& t : rec.steps)
        if (t.kind == 'W' && t.path == s.path) bytes += t.data;
      renamed[s.to] = bytes;
    }
    auto after = Snapshot(dir);
    for (const auto& [path, content] : after) {
      if (rec.created.count(path) && !renamed.count(path)) continue;  // a temporary file left over
      auto r = renamed.find(path);
      if (r != renamed.end()) {
        EXPECT_EQ(content, r->second) << w.name << " stopped after " << stop << ": " << path;
        EXPECT_FALSE(content.empty()) << w.name << ": " << path;
      } else {
        auto b = before.find(path);
        ASSERT_NE(b, before.end()) << w.name << " stopped after " << stop << ": new " << path;
        EXPECT_EQ(content, b->second) << w.name << " stopped after " << stop << ": " << path;
      }
    }
    for (const auto& [path, content] : before)
      EXPECT_TRUE(after.count(path)) << w.name << " stopped after " << stop << ": lost " << path;
    for (const std::string& temp : rec.created) unlink(temp.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, Durable, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           std::string n;
                           for (char c : std::string(info.param.name)) {
                             if (isalnum(static_cast<unsigned char>(c))) n += c;
                           }
                           return n;
                         });

// The committer on its own: a failure before the rename leaves the target
// and no temporary file; modes as asked.
TEST(FileCommit, FailureLeavesTheTargetAndModesFollowTheFlags) {
  const std::string dir = zt::Root() + "/commit/";
  fs::create_directories(dir);
  const std::string path = dir + "f";
  zt::WriteFile(path, "old");
  chmod(path.c_str(), 0640);

  // Each step failing on its own (a full disk, a failed sync): the
  // temporary file is removed and the error reaches the caller.
  struct Failing {
    const char* what;
    void (*set)(FileCommitOps*);
  };
  const Failing failing[] = {
      {"write", [](FileCommitOps* o) { o->write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }; }},
      {"fsync", [](FileCommitOps* o) { o->fsync = [](int) { errno = ENOSPC; return -1; }; }},
      {"rename", [](FileCommitOps* o) { o->rename = [](const char*, const char*) { errno = ENOSPC; return -1; }; }},
  };
  for (const Failing& f : failing) {
    FileCommitOps ops = *FileCommitSystemOps();
    f.set(&ops);
    FileCommitSetOps(&ops);
    errno = 0;
    EXPECT_EQ(FileCommit(path.c_str(), "new", 3, 0600, 0), 0) << f.what;
    EXPECT_EQ(errno, ENOSPC) << f.what;
    FileCommitSetOps(nullptr);
    EXPECT_EQ(zt::ReadFile(path), "old") << f.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << f.what;
  }

  struct Case {
    const char* what;
    bool exists;
    int flags;
    mode_t want;
  };
  const mode_t mask = umask(022);
  const Case cases[] = {
      {"kept from the old file", true, FILE_COMMIT_KEEP_MODE, 0640},
      {"new file, umask applies", false, FILE_COMMIT_KEEP_MODE, 0644},
      {"exact", true, FILE_COMMIT_EXACT_MODE, 0666},
      {"exact, new file", false, FILE_COMMIT_KEEP_MODE | FILE_COMMIT_EXACT_MODE, 0666},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    if (c.exists) {
      zt::WriteFile(path, "old");
      chmod(path.c_str(), 0640);
    }
    ASSERT_EQ(FileCommit(path.c_str(), "new", 3, 0666, c.flags), 1) << c.what;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.what;
    EXPECT_EQ(zt::ReadFile(path), "new") << c.what;
  }
  umask(mask);
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string(), path) << "left over";
}

}  // namespace
