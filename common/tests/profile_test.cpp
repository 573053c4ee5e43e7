// profile_test.cpp - the profile engine: getters with write-back, file form
// kept around changes, structure form, paths, secrets, two writers at once
// and files exchanged with crudini.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/profile.h"
#include "common/scramble.h"
#include "testsupport/testsupport.h"

namespace {

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/profile_test.log"); }

// A fresh profile file for one test, with the installation key in place.
std::string UseProfile(const std::string& name, const std::string& text) {
  char key[ZUVA_MAX_PATH];
  ScrambleKeyFilePath(key, sizeof key);
  ScrambleCreateKeyFile(key);
  std::string path = zt::Root() + "/" + name + ".zbp";
  zt::WriteFile(path, text);
  // The profile name holds for the whole process, so the getters and setters, which take no file,
  // work on the file of the latest call.
  ProfileSetFileName(path.c_str());
  return path;
}

// Finds the first line that starts with exactly this key, in whatever section, and minds case. In
// "[s]\nb=5" the match for b is at 3, so the value starts at 3 + 1 + 2 = 6. The newline in the
// search text keeps a key from matching the end of a longer one. Without a line end behind the
// value, the rest of the text is returned.
std::string ValueOf(const std::string& text, const std::string& key) {
  size_t p = text.find("\n" + key + "=");
  if (p == std::string::npos) return "<missing>";
  p += key.size() + 2;
  return text.substr(p, text.find_first_of("\r\n", p) - p);
}

TEST(Profile, NumberAndYesNoGettersWriteBackAndLog) {
  struct Case {
    const char* stored;  // null: key missing
    int64_t want;
    bool logged;
  };
  // Leading digits are enough for a number, so "12abc" gives 12 in silence. A result of 0 is
  // logged unless the text is "0", empty or missing, which is why "00" is reported although its
  // value is right.
  const Case ints[] = {{nullptr, 0, false}, {"0", 0, false},     {"00", 0, true},
                       {"abc", 0, true},    {"12abc", 12, false}, {"-7", -7, false},
                       {"", 0, false}};
  int i = 0;
  for (const auto& c : ints) {
    std::string key = "n" + std::to_string(i++);
    std::string text = "[main]\r\n";
    if (c.stored) text += key + "=" + c.stored + "\r\n";
    std::string path = UseProfile("ints", text);
    // The log keeps growing over the cases, so each search starts where the log ended before the
    // call.
    size_t logBefore = LogText().size();
    EXPECT_EQ(ProfileGetInt(nullptr, key.c_str()), c.want) << key;
    std::string wantLine = "error: config: main." + key + " is not a number";
    EXPECT_EQ(LogText().find(wantLine, logBefore) != std::string::npos, c.logged) << key;
    // A missing key is written back as an empty one, while a malformed value stays as it was
    // typed.
    EXPECT_EQ(ValueOf(zt::ReadFile(path), key), c.stored ? c.stored : "") << key;
  }

  // Case does not matter for yes and no. Anything else, such as "1", counts as no and is logged.
  const Case yesno[] = {{"YES", 1, false}, {"yes", 1, false}, {"No", 0, false},
                        {"", 0, false},    {"1", 0, true},    {nullptr, 0, false}};
  for (const auto& c : yesno) {
    // The counter runs on from the first loop, so no key name is used twice in the test.
    std::string key = "y" + std::to_string(i++);
    std::string text = "[opts]\n";
    if (c.stored) text += key + "=" + c.stored + "\n";
    std::string path = UseProfile("yesno", text);
    size_t logBefore = LogText().size();
    EXPECT_EQ(ProfileGetYesNo("opts", key.c_str()), c.want) << key;
    std::string wantLine = "error: config: opts." + key + " is not 'yes', 'no' or empty";
    EXPECT_EQ(LogText().find(wantLine, logBefore) != std::string::npos, c.logged) << key;
    EXPECT_EQ(ValueOf(zt::ReadFile(path), key), c.stored ? c.stored : "") << key;
  }
}

TEST(Profile, Int64WritesUnsignedFormAndReadsItBack) {
  std::string path = UseProfile("int64", "");
  ASSERT_TRUE(ProfileSetInt64("big", "v", -2));
  // The negative number is stored as its unsigned 64-bit form: 2 to the power of 64, less 2.
  // Reading must wrap it back to -2.
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "v"), "18446744073709551614");
  EXPECT_EQ(ProfileGetInt64("big", "v"), -2);
  ASSERT_TRUE(ProfileSetInt64("big", "w", 1234567890123LL));
  EXPECT_EQ(ProfileGetInt64("big", "w"), 1234567890123LL);
}

TEST(Profile, LookupRulesAndCutValues) {
  UseProfile("lookup",
             "; comment\r\n"
             "[Main]\r\n"
             "  Name = \"quoted value\"  \r\n"
             "name=second\r\n"
             "single='x'\r\n"
             "[main]\r\n"
             "other=from the second main\r\n"
             "[Sect]\r\n"
             "long=abcdefghij\r\n");
  char out[64];
  // Section and key names match without regard to case. Blanks around the key and the value are
  // dropped, then one pair of quotes, and the first of two equal keys wins over "name=second".
  EXPECT_STREQ(ProfileGetString(nullptr, "NAME", out, sizeof out), "quoted value");
  EXPECT_STREQ(ProfileGetString("MAIN", "single", out, sizeof out), "x");
  // the first [main] wins: the key of the second one is not seen
  EXPECT_STREQ(ProfileGetString("main", "other", out, sizeof out), "");
  // A buffer of 5 bytes holds four characters and the terminating zero. The getter writes back
  // what it returned, so a small buffer shortens the stored value for later readers too.
  EXPECT_STREQ(ProfileGetString("sect", "long", out, 5), "abcd");
  // the cut value is what the write-back stores
  EXPECT_STREQ(ProfileGetString("sect", "long", out, sizeof out), "abcd");
}

TEST(Profile, WritesKeepTheFileAroundTheChange) {
  std::string path = UseProfile("form",
                                "; kept comment\r\n"
                                "[main]\r\n"
                                "a=1\r\n"
                                "B = 2\r\n"
                                "\r\n"
                                "; about spool\r\n"
                                "[spool]\r\n"
                                "x=old\r\n");
  // The key is found without regard to case and keeps the spelling of the file, so "B = 2" becomes
  // "B=3": the changed line loses its blanks, the lines around it stay.
  ASSERT_TRUE(ProfileSetString("MAIN", "b", "3"));
  // A new key goes directly behind the last key of its section. The blank line and the comment
  // that follow stay with the next section.
  ASSERT_TRUE(ProfileSetString("main", "c", "new"));
  // A null value removes the whole line; an empty string would leave "x=" in place.
  ASSERT_TRUE(ProfileSetString("spool", "x", nullptr));
  // CR and LF each turn into a blank, hence the two blanks expected below. Otherwise the second
  // half of the value would become a key line of its own.
  ASSERT_TRUE(ProfileSetString("spool", "y", "line\r\nbreak=forged"));
  ASSERT_TRUE(ProfileSetString("added", "k", "v"));
  EXPECT_EQ(zt::ReadFile(path),
            "; kept comment\r\n"
            "[main]\r\n"
            "a=1\r\n"
            "B=3\r\n"
            "c=new\r\n"
            "\r\n"
            "; about spool\r\n"
            "[spool]\r\n"
            "y=line  break=forged\r\n"
            "[added]\r\n"
            "k=v\r\n");

  // LF files stay LF; a new file gets CR LF
  std::string lf = UseProfile("lf", "[main]\na=1\n");
  ProfileSetString(nullptr, "b", "2");
  EXPECT_EQ(zt::ReadFile(lf), "[main]\na=1\nb=2\n");
  std::string fresh = zt::Root() + "/fresh.zbp";
  unlink(fresh.c_str());
  ProfileSetFileName(fresh.c_str());
  char out[8];
  // Even a getter creates the file when it is missing, because its write-back stores the key with
  // an empty value.
  ProfileGetString("s", "k", out, sizeof out);
  EXPECT_EQ(zt::ReadFile(fresh), "[s]\r\nk=\r\n");
}

// A last line that ends in a bare CR (an editor that wrote old Mac line
// ends, or a file cut after the CR) gets only its LF before anything new
// goes behind it: neither the old value nor the new line may take in the CR.
TEST(Profile, NewLineBehindLastLineEndingInBareCr) {
  struct Case {
    const char* section;
    std::string want;
  } cases[] = {
      {"s", "[s]\r\nx=1\r\ny=2\r\n"},           // a key of the last section
      {"t", "[s]\r\nx=1\r\n[t]\r\ny=2\r\n"},    // a new section
  };
  for (const Case& c : cases) {
    // Without the missing LF, the new line would follow directly on the CR and the file would hold
    // mixed line ends.
    std::string path = UseProfile("barecr", "[s]\r\nx=1\r");
    ASSERT_TRUE(ProfileSetString(c.section, "y", "2"));
    EXPECT_EQ(zt::ReadFile(path), c.want) << c.section;
    char out[16];
    EXPECT_STREQ(ProfileGetString("s", "x", out, sizeof out), "1") << c.section;
    EXPECT_STREQ(ProfileGetString(c.section, "y", out, sizeof out), "2") << c.section;
  }
}

TEST(Profile, WriteKeepsModeAndPurgeDropsEmptyKeys) {
  std::string path = UseProfile("mode", "[p]\r\ne1=\r\nkeep=1\r\ne2=\r\n");
  // chmod sets the mode exactly, whatever the umask was when the file was made, so the check below
  // has a known starting value.
  chmod(path.c_str(), 0640);
  // The empty keys stand before and after one with a value, so removing them must not shift or
  // take the line between them.
  ProfilePurgeSection("p");
  EXPECT_EQ(zt::ReadFile(path), "[p]\r\nkeep=1\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Profile, DeleteSectionRemovesHeaderKeysAndComments) {
  struct Case {
    const char* name;
    const char* section;  // null: main
    std::string before, after;
  } cases[] = {
      {"middle, with its comments", "Spool",
       "; top\r\n[main]\r\na=1\r\n[spool]\r\nx=1\r\n; about y\r\n\r\ny=\r\n[fax]\r\nz=2\r\n",
       "; top\r\n[main]\r\na=1\r\n[fax]\r\nz=2\r\n"},
      {"last, without a final line end", "fax", "[main]\na=1\n[fax]\nz=2",
       "[main]\na=1\n"},
      {"header only", "script07", "[script07]\r\n[script08]\r\nname=x\r\n",
       "[script08]\r\nname=x\r\n"},
      {"every occurrence", "dup", "[dup]\r\na=1\r\n[other]\r\nb=2\r\n[DUP]\r\nc=3\r\n",
       "[other]\r\nb=2\r\n"},
      {"none given means main", nullptr, "[main]\r\na=1\r\n[x]\r\nb=2\r\n", "[x]\r\nb=2\r\n"},
      {"a key of that name is no section", "a", "[main]\r\na=1\r\n", "[main]\r\na=1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = UseProfile("delete", c.before);
    // A section runs from its header to the next header or the end of the file, with the comments
    // and blank lines in between. Lines in front of the header belong to the section before and
    // stay. The result is also 1 when no such section exists.
    EXPECT_EQ(ProfileDeleteSection(c.section), 1);
    EXPECT_EQ(zt::ReadFile(path), c.after);
  }

  // Nothing to delete: the file is not rewritten.
  std::string path = UseProfile("delete", "[main]\r\na=1\r\n");
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(ProfileDeleteSection("missing"), 1);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // Same inode means that no new file was put in place of the old one.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(Profile, StructureForm) {
  std::string path = UseProfile("struct", "");
  const uint8_t block[] = {0x01, 0xAB, 0xFF, 0x00};
  ASSERT_TRUE(ProfileSetStruct("s", "b", block, sizeof block));
  // Each byte is two hex digits, followed by one check byte that is the low byte of the sum: 0x01
  // + 0xAB + 0xFF + 0x00 = 0x1AB.
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "b"), "01ABFF00AB");  // sum 0x1AB -> AB
  uint8_t got[4] = {};
  EXPECT_TRUE(ProfileGetStruct("s", "b", got, sizeof got));
  EXPECT_EQ(memcmp(got, block, 4), 0);
  uint8_t wrongSize[3];
  // The block size must match exactly. A stored block of 4 bytes takes 10 digits with its check
  // byte, where 3 bytes would take 8.
  EXPECT_FALSE(ProfileGetStruct("s", "b", wrongSize, sizeof wrongSize));
  // Same data with a check byte one too high, so the sum alone has to give it away.
  ProfileSetString("s", "bad", "01ABFF00AC");
  EXPECT_FALSE(ProfileGetStruct("s", "bad", got, sizeof got));
  EXPECT_FALSE(ProfileGetStruct("s", "missing", got, sizeof got));
  // no write-back from the structure getter
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "missing"), "<missing>");
}

TEST(Profile, PathsJoinBaseFolder) {
  struct Case {
    const char* basedir;
    const char* value;
    std::string want;
  };
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // Backslashes become slashes. A relative value is joined to the base folder, with a slash added
  // where that lacks one, and an empty base folder stands for the current directory. Values with a
  // leading slash or a drive letter are left unjoined, and an empty value stays empty instead of
  // turning into the base folder.
  const Case cases[] = {
      {"/suite/", "spool\\fax", "/suite/spool/fax"},
      {"/suite", "spool/fax", "/suite/spool/fax"},
      {"/suite/", "/abs/x", "/abs/x"},
      {"/suite/", "C:/x/y", "C:/x/y"},
      {"/suite/", "\\old\\style", "/old/style"},
      {"/suite/", "", ""},
      {"", "rel/a", std::string(cwd) + "/rel/a"},
  };
  for (const auto& c : cases) {
    UseProfile("paths", std::string("[main]\nbasedir=") + c.basedir + "\n[spool]\np=" + c.value +
                            "\n");
    char out[ZUVA_MAX_PATH];
    EXPECT_EQ(ProfileGetPath("spool", "p", out, sizeof out), std::string(c.want)) << c.value;
  }

  std::string program = SysProgramFolder();
  std::string path = UseProfile("setpath", "[main]\nbasedir=" + program + "\n");
  // The setter does the reverse: a path below the base folder is stored without that prefix, so
  // the installation can be moved by changing basedir alone. Other paths are stored whole.
  ProfileSetPath("spool", "in", (program + "spool/in").c_str());
  ProfileSetPath("spool", "out", "/elsewhere/out");
  std::string text = zt::ReadFile(path);
  EXPECT_EQ(ValueOf(text, "in"), "spool/in");
  EXPECT_EQ(ValueOf(text, "out"), "/elsewhere/out");
  // With an empty base folder there is no prefix to take off, so the full path is stored.
  path = UseProfile("setpath2", "[main]\nbasedir=\n");
  ProfileSetPath("spool", "in", (program + "spool/in").c_str());
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "in"), program + "spool/in");
}

TEST(Profile, Secrets) {
  // The first bad value is a plain text too long to be enciphered. The second has the 66
  // characters of an enciphered value but cannot be deciphered.
  std::string path = UseProfile("secret", "[db]\nplain=typed pw\ntoolong=" + std::string(32, 'x') +
                                              "\ndamaged=" + std::string(66, 'A') + "\n");
  char out[64];
  // a plain secret is returned as typed and enciphered in its place
  EXPECT_STREQ(ProfileGetPassword("db", "plain", out, sizeof out), "typed pw");
  std::string stored = ValueOf(zt::ReadFile(path), "plain");
  // The stored length does not follow the length of the secret: "typed pw" has eight characters,
  // the one set below has six, and both take 66.
  EXPECT_EQ(stored.size(), 66u);
  EXPECT_EQ(stored.find("typed"), std::string::npos);
  EXPECT_STREQ(ProfileGetPassword("db", "plain", out, sizeof out), "typed pw");
  // A value already enciphered is left as it is; enciphering it again on each read would make it
  // unreadable.
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "plain"), stored);

  ASSERT_TRUE(ProfileSetPassword("db", "set", "s3cr\xE4t"));
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "set").size(), 66u);
  EXPECT_STREQ(ProfileGetPassword("db", "set", out, sizeof out), "s3cr\xE4t");
  EXPECT_STREQ(ProfileGetPassword("db", "set", out, 4), "s3c");
  ProfileSetPassword("db", "empty", "");
  // An empty secret is stored as an empty value, so it can be told in the file from one that is
  // set.
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "empty"), "");
  EXPECT_STREQ(ProfileGetPassword("db", "missing", out, sizeof out), "");
  EXPECT_EQ(ValueOf(zt::ReadFile(path), "missing"), "");

  // too long or damaged: empty result, reported once without the value, left alone
  size_t logBefore = LogText().size();
  // The second round must add nothing to the log, which the counts of 1 below show.
  for (int round = 0; round < 2; ++round) {
    EXPECT_STREQ(ProfileGetPassword("db", "toolong", out, sizeof out), "");
    EXPECT_STREQ(ProfileGetPassword("db", "damaged", out, sizeof out), "");
  }
  std::string text = zt::ReadFile(path);
  EXPECT_EQ(ValueOf(text, "toolong"), std::string(32, 'x'));
  EXPECT_EQ(ValueOf(text, "damaged"), std::string(66, 'A'));
  std::string log = LogText().substr(logBefore);
  // The log must not repeat the secret; any four characters of the long value would be found here.
  EXPECT_EQ(log.find("xxxx"), std::string::npos);
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("db.toolong"), 1u);
  EXPECT_EQ(count("db.damaged"), 1u);
}

ZT_CHILD(set_secret) {
  ProfileSetFileName(argv[0]);
  return ProfileSetPassword("db", "pw", argv[1]) ? 0 : 1;
}

ZT_CHILD(no_key) {
  ProfileSetFileName(argv[0]);
  char out[64];
  ProfileGetPassword("db", "enc", out, sizeof out);
  bool storedNothing = !ProfileSetPassword("db", "new", "x");
  char key[ZUVA_MAX_PATH];
  ScrambleKeyFilePath(key, sizeof key);
  // Exit code 0 needs all three: an empty result, a refused store and still no key file. The first
  // two calls must come before the last check, since it shows that neither of them created a key.
  return (*out == 0 && storedNothing && !zt::FileExists(key)) ? 0 : 1;
}

TEST(Profile, SecretAcrossProcessesAndWithoutKey) {
  std::string path = UseProfile("cross", "");
  auto r = zt::RunChild("set_secret", {path, "from child"}, 20000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  char out[64];
  EXPECT_STREQ(ProfileGetPassword("db", "pw", out, sizeof out), "from child");

  // another installation root without a key file: nothing deciphered,
  // nothing stored in the clear, no key made up
  std::string other = zt::Root() + "/nokey";
  mkdir(other.c_str(), 0700);
  std::string otherProfile = other + "/zuva.zbp";
  // The value is copied from the first root, where it deciphers, so the missing key is the one
  // thing that can stop it here.
  zt::WriteFile(otherProfile, "[db]\nenc=" + ValueOf(zt::ReadFile(path), "pw") + "\n");
  // The helper is started through Run because it needs another ZUVA_ROOT in its environment.
  r = zt::Run({zt::SelfPath(), "--zt-child=no_key", otherProfile}, 20000,
              {"ZUVA_ROOT=" + other});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Not even an empty key may be left behind by the refused store.
  EXPECT_EQ(ValueOf(zt::ReadFile(otherProfile), "new"), "<missing>");
}

ZT_CHILD(set_many) {
  ProfileSetFileName(argv[0]);
  for (int i = 0; i < 500; ++i) {
    std::string key = std::string(argv[1]) + std::to_string(i);
    // Each call is a full read, change and write of the file, so two such helpers on one file meet
    // often.
    if (!ProfileSetInt("many", key.c_str(), i)) return 1;
  }
  return 0;
}

TEST(Profile, TwoWritersLoseNoKeys) {
  std::string path = UseProfile("many", "[many]\r\n");
  // Each helper puts its own letter in front of its keys, so they never write the same key and a
  // missing one can only be a lost update.
  auto a = zt::SpawnChild("set_many", {path, "a"});
  auto b = zt::SpawnChild("set_many", {path, "b"});
  auto ra = a.Wait(120000), rb = b.Wait(120000);
  ASSERT_EQ(ra.exitCode, 0) << ra.output;
  ASSERT_EQ(rb.exitCode, 0) << rb.output;
  for (const char* p : {"a", "b"}) {
    for (int i = 0; i < 500; ++i) {
      std::string key = p + std::to_string(i);
      // A missing key reads as 0, so a lost a17 shows up as 0 against 17.
      ASSERT_EQ(ProfileGetInt("many", key.c_str()), i) << key;
    }
  }
}

// Makes and deletes a section over and over.
ZT_CHILD(churn_section) {
  ProfileSetFileName(argv[0]);
  for (int i = 0; i < 300; ++i) {
    // Each round ends with the delete, so the section must be gone once the helper has finished.
    if (!ProfileSetInt("churn", "k", i) || !ProfileDeleteSection("churn")) return 1;
  }
  return 0;
}

TEST(Profile, DeletingSectionsLosesNoOtherWriters) {
  std::string path = UseProfile("churn", "[many]\r\n");
  auto writer = zt::SpawnChild("set_many", {path, "w"});
  auto deleter = zt::SpawnChild("churn_section", {path});
  auto rw = writer.Wait(120000), rd = deleter.Wait(120000);
  ASSERT_EQ(rw.exitCode, 0) << rw.output;
  ASSERT_EQ(rd.exitCode, 0) << rd.output;
  // Read once after both helpers have ended. The raw text is searched, because a getter would
  // write missing keys back into the file under test.
  std::string text = zt::ReadFile(path);
  EXPECT_EQ(text.find("[churn]"), std::string::npos);
  for (int i = 0; i < 500; ++i) {
    std::string key = "w" + std::to_string(i);
    ASSERT_EQ(ValueOf(text, key), std::to_string(i)) << key;
  }
}

TEST(Profile, CrudiniReadsOursAndWeReadCrudinis) {
  std::string path = UseProfile("crudini", "");
  ProfileSetString("server", "host", "mail.example.org");
  ProfileSetInt("server", "port", 2525);
  std::string out;
  ASSERT_EQ(zt::Shell("crudini --get " + path + " server host", &out), 0) << out;
  EXPECT_EQ(out, "mail.example.org\n");
  ASSERT_EQ(zt::Shell("crudini --get " + path + " server port", &out), 0) << out;
  EXPECT_EQ(out, "2525\n");
  // The tool rewrites the file in its own form, and the getters below must read both its new keys
  // and the port stored before.
  ASSERT_EQ(zt::Shell("crudini --set " + path + " server user 'alice b'", &out), 0) << out;
  ASSERT_EQ(zt::Shell("crudini --set " + path + " other flag yes", &out), 0) << out;
  char buf[64];
  EXPECT_STREQ(ProfileGetString("server", "user", buf, sizeof buf), "alice b");
  EXPECT_EQ(ProfileGetInt("server", "port"), 2525);
  EXPECT_EQ(ProfileGetYesNo("other", "flag"), 1);
}

ZT_CHILD(locate) {
  // No profile name is set first, so the call has to find the file on its own.
  printf("%s", ProfileGetFileName());
  return 0;
}

TEST(Profile, LocateFallsBackToCommonThenTemporaryFolder) {
  std::string other = zt::Root() + "/locate";
  mkdir(other.c_str(), 0700);
  // Run in a new process, because this one already has a profile name set by earlier tests and
  // another root.
  auto r = zt::Run({zt::SelfPath(), "--zt-child=locate"}, 20000, {"ZUVA_ROOT=" + other});
  EXPECT_EQ(r.output, other + "/tmp/zuva.zbp");
  // An empty file is enough: the choice depends on its being there, not on what it holds.
  zt::WriteFile(other + "/lib/ZUVABOX/zuva.zbp", "");
  r = zt::Run({zt::SelfPath(), "--zt-child=locate"}, 20000, {"ZUVA_ROOT=" + other});
  EXPECT_EQ(r.output, other + "/lib/ZUVABOX/zuva.zbp");
}

TEST(Profile, ReadNameAndEntryField) {
  std::string path = UseProfile("named", "[main]\nname=Station 1\n");
  EXPECT_STREQ(ProfileReadName(path.c_str()), "Station 1");
  char field[ZUVA_MAX_PATH] = "";
  // Registers a buffer that receives the profile path whenever it is located; here that is the
  // name UseProfile has set.
  ProfileSetEntryPathField(field, sizeof field);
  ProfileLocate(nullptr);
  EXPECT_EQ(std::string(field), path);
  // The buffer is local to this test, so it must be taken back before the function ends, or a
  // later call would write to a dead stack address.
  ProfileSetEntryPathField(nullptr, 0);
  char buf[32] = "/etc/";
  // Without a name given, the default file name is added behind the folder already in the buffer.
  ProfileAppendFileName(buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "/etc/zuva.zbp");
}

}  // namespace

namespace {

// A read that hands out the first 40 bytes and then fails.
ssize_t FailingRead(int fd, void* buffer, size_t size) {
  static thread_local int calls = 0;
  // Calls come in pairs, one that reads and one that fails. The counter is kept between uses, so a
  // profile read has to consume both for the next one to start with data again.
  if (calls++ % 2 == 0) return read(fd, buffer, size < 40 ? size : 40);
  errno = EIO;
  return -1;
}

}  // namespace

// get|set with every descriptor taken: the profile cannot be opened.
ZT_CHILD(profile_no_descriptors) {
  CHILD_CHECK(argc == 2);
  ProfileSetFileName(argv[0]);
  std::vector<int> fds;
  // Opens until the process has no descriptor left, so the next open, that of the profile, must
  // fail.
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  // A buffer that is not empty beforehand shows that the getter cleared it and did not just leave
  // it alone.
  char v[64] = "x";
  if (std::string(argv[1]) == "get") {
    ProfileGetString("main", "anykey", v, sizeof v);
    for (int fd : fds) close(fd);
    CHILD_CHECK(v[0] == 0);
    return 0;
  }
  const int set = ProfileSetString("main", "anykey", "new");
  // The result is kept and checked after the descriptors are released, so that a failed check can
  // use files again.
  for (int fd : fds) close(fd);
  CHILD_CHECK(set == 0);
  return 0;
}

// Only a missing profile reads as empty. One that is there and cannot be
// read gives the defaults and is not written: neither the getter's
// write-back nor a setter may replace it with the one key they hold.
TEST(Profile, AFileThatCannotBeReadIsNeverWritten) {
  // The failing read stops after 40 bytes, one short of the bracket that closes [script00].
  // Writing back from such a piece would lose the name and the flags, which the comparison with
  // this text would show.
  const std::string text = "[main]\r\nbasedir=/opt/zuvabox/\r\n[script00]\r\nname=Voicemail\r\nflags=770\r\n";
  const std::string path = zt::Root() + "/unreadable.zbp";
  enum Cut { kMissing, kNoDescriptors, kFailingRead };
  const struct {
    const char* what;
    Cut cut;
  } cases[] = {{"missing file", kMissing}, {"no descriptors", kNoDescriptors}, {"read fails midway", kFailingRead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool set : {false, true}) {
      unlink(path.c_str());
      if (c.cut != kMissing) zt::WriteFile(path, text);
      const size_t logged = LogText().size();
      if (c.cut == kNoDescriptors) {
        // Done in a helper, since using up the descriptors here would also stop the test from
        // reading files.
        zt::RunResult r = zt::RunChild("profile_no_descriptors", {path, set ? "set" : "get"}, 30000);
        EXPECT_EQ(r.exitCode, 0) << r.output;
      } else {
        ProfileSetFileName(path.c_str());
        if (c.cut == kFailingRead) ProfileSetReadHook(FailingRead);
        char v[64] = "x";
        if (set) {
          // A missing profile is the one case where storing works, as there is nothing that could
          // be lost.
          EXPECT_EQ(ProfileSetString("main", "anykey", "new"), c.cut == kMissing ? 1 : 0);
        } else {
          ProfileGetString("main", "anykey", v, sizeof v);
          EXPECT_STREQ(v, "");
        }
        // Removed in each round, so that the missing file and descriptor cases are not mixed up
        // with the read failure.
        ProfileSetReadHook(nullptr);
        if (c.cut == kFailingRead) {
          EXPECT_NE(LogText().find("error: config: can't read " + path, logged), std::string::npos);
        }
      }
      if (c.cut == kMissing) {
        // The getter leaves the key empty and the setter leaves its value; in the other two cases
        // the file must be the same to the byte.
        EXPECT_EQ(zt::ReadFile(path), set ? "[main]\r\nanykey=new\r\n" : "[main]\r\nanykey=\r\n");
      } else {
        EXPECT_EQ(zt::ReadFile(path), text);
      }
    }
  }
}
