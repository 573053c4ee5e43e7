// registry_test.cpp - the `.reg` stores and the Reg* functions on them:
// value kinds, user-before-machine reads, names with keys in them, paths,
// enciphered secrets, key trees, file types, and writers in parallel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/scramble.h"
#include "platform/registry/registry.h"
#include "testsupport/testsupport.h"

namespace {

// Both helpers give the raw text of a store file, so a test can check what is written and not just
// what the Reg functions read back.
std::string Machine() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/machine.reg"); }
std::string User() { return zt::ReadFile(zt::Root() + "/config/ZUVABOX/user.reg"); }

class Registry : public testing::Test {
 protected:
  // Runs before each test, so that the key file exists before a secret is set or read.
  void SetUp() override {
    char key[ZUVA_MAX_PATH];
    ScrambleKeyFilePath(key, sizeof key);
    ScrambleCreateKeyFile(key);
  }
};

// Works on a store of its own through RegStoreSet and RegStoreQuery, first comparing the file byte
// for byte, then reading the values back, some under another spelling of their key.
TEST_F(Registry, StoreFileFormAndValueKinds) {
  std::string path = zt::Root() + "/form.reg";
  RegStore store{path.c_str(), "HKEY_LOCAL_MACHINE", 0600, 0, false};
  uint32_t dw = 0x0003001B;
  const char bin[] = {0x00, 0x7F, static_cast<char>(0xFF)};
  ASSERT_TRUE(RegStoreSet(store, "Software\\A", "Version", REG_TYPE_DWORD, &dw, 4));
  // The size counts the terminator: d, quote, q, backslash and zero make 5 bytes, which qualifies
  // for the quoted form; the null name shows up as @ in the file.
  ASSERT_TRUE(RegStoreSet(store, "Software\\A", nullptr, REG_TYPE_SZ, "d\"q\\", 5));
  ASSERT_TRUE(RegStoreSet(store, "Software\\A", "bin", REG_TYPE_BINARY, bin, 3));
  // The line feed forces the hex(1) form, as it would otherwise split the value over two lines.
  ASSERT_TRUE(RegStoreSet(store, "Software\\A", "ctl", REG_TYPE_SZ, "a\nb", 4));
  // The literal's own terminator is the fifth byte, after x, 0, y and 0. The key path keeps its
  // lower-case spelling in a header of its own, although it lies below Software\A.
  ASSERT_TRUE(RegStoreSet(store, "software\\a\\B", "multi", REG_TYPE_MULTI_SZ, "x\0y\0", 5));
  EXPECT_EQ(zt::ReadFile(path),
            "REGEDIT4\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\A]\n"
            "\"Version\"=dword:0003001b\n"
            "@=\"d\\\"q\\\\\"\n"
            "\"bin\"=hex:00,7f,ff\n"
            "\"ctl\"=hex(1):61,0a,62,00\n"
            "\n[HKEY_LOCAL_MACHINE\\software\\a\\B]\n"
            "\"multi\"=hex(7):78,00,79,00,00\n");
  struct Case {
    const char* key;
    const char* name;
    uint32_t type;
    std::string data;
  };
  // The dword's bytes are given in little-endian order, 1b 00 03 00. Other letter case and a
  // trailing backslash must lead to the same key.
  const Case cases[] = {
      {"SOFTWARE\\a", "VERSION", REG_TYPE_DWORD, std::string("\x1B\x00\x03\x00", 4)},
      {"Software\\A\\", "", REG_TYPE_SZ, std::string("d\"q\\\0", 5)},
      {"Software\\A", "bin", REG_TYPE_BINARY, std::string(bin, 3)},
      {"Software\\A", "ctl", REG_TYPE_SZ, std::string("a\nb\0", 4)},
      {"Software\\A\\b", "multi", REG_TYPE_MULTI_SZ, std::string("x\0y\0\0", 5)},
  };
  for (const auto& c : cases) {
    char buf[32];
    uint32_t type = 0;
    size_t needed = 0;
    ASSERT_TRUE(RegStoreQuery(store, c.key, c.name, buf, sizeof buf, &type, &needed)) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::string(buf, needed), c.data) << c.name;
  }
  char small[2];
  size_t needed = 0;
  // Three stored bytes do not fit into two: the call fails, yet still reports the full size.
  EXPECT_FALSE(RegStoreQuery(store, "Software\\A", "bin", small, sizeof small, nullptr, &needed));
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(needed, 3u);
  EXPECT_FALSE(RegStoreQuery(store, "Software\\A", "nope", small, sizeof small, nullptr, nullptr));
  EXPECT_EQ(errno, ENOENT);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, UserBeforeMachineAndNamesWithKeys) {
  ASSERT_TRUE(RegSetDword(0, "Count", 1));
  EXPECT_EQ(RegGetDword("Count"), 1u);
  // The first argument picks the store, 0 for the machine and 1 for the user. Both now hold the
  // value, and the user's 2 hides the machine's 1, with letter case ignored.
  ASSERT_TRUE(RegSetDword(1, "count", 2));
  EXPECT_EQ(RegGetDword("COUNT"), 2u);
  EXPECT_EQ(RegGetDword("missing"), 0u);

  // The name carries a key in front of the backslash: "Sub\Name" ends as value Name in key Sub
  // under the base key.
  ASSERT_TRUE(RegSetString(0, "Sub\\Name", "v"));
  EXPECT_NE(Machine().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\OSKAVEL\\ZUVADM\\Sub]\n\"Name\"=\"v\""),
            std::string::npos);
  char buf[16];
  uint32_t type = 0;
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY "\\Sub", "Name", buf,
                            sizeof buf, &type));
  EXPECT_EQ(type, REG_TYPE_SZ);
  EXPECT_STREQ(buf, "v");
  EXPECT_EQ(buf[15], 0);  // zero-filled behind the data

  // binary reads zero-fill, failing reads clear the whole buffer
  memset(buf, 'x', sizeof buf);
  ASSERT_TRUE(RegSetBinary(1, "blob", "ab", 2));
  ASSERT_TRUE(RegGetBinary("blob", buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 4), std::string("ab\0\0", 4));
  memset(buf, 'x', sizeof buf);
  EXPECT_FALSE(RegGetData("nothing", buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
  // An empty value is stored, but the binary read treats it like a missing one and reports ENOENT.
  ASSERT_TRUE(RegSetBinary(1, "blob", nullptr, 0));
  EXPECT_FALSE(RegGetBinary("blob", buf, sizeof buf));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Registry, MultiStringsAndPaths) {
  char buf[8];
  // Six bytes: a, 0, b, c, 0 and the literal's own zero, which closes the list.
  ASSERT_TRUE(RegSetMultiString(0, "list", "a\0bc\0", 6));
  ASSERT_TRUE(RegGetMultiString("list", buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 6), std::string("a\0bc\0\0", 6));
  ASSERT_TRUE(RegSetString(0, "one", "abcde"));
  ASSERT_TRUE(RegGetMultiString("one", buf, 7));  // needs text, terminator and one more
  EXPECT_EQ(std::string(buf, 7), std::string("abcde\0\0", 7));
  EXPECT_FALSE(RegGetMultiString("one", buf, 6));
  EXPECT_EQ(errno, ERANGE);

  // a path inside the program folder is stored relative and read back
  // against the program folder, wherever the current folder is
  std::string program = SysProgramFolder();
  // The program folder's name has to end with a slash, as the plain joining here and below relies
  // on it.
  ASSERT_TRUE(RegSetPath(0, "Prompts", (program + "prompts/de").c_str()));
  char out[ZUVA_MAX_PATH];
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, "Prompts", out, sizeof out,
                            nullptr));
  EXPECT_STREQ(out, "prompts/de");
  ASSERT_TRUE(RegGetPath("Prompts", out, sizeof out));
  EXPECT_EQ(std::string(out), program + "prompts/de");
  ASSERT_TRUE(RegSetPath(0, "Abs", "/srv/x"));
  ASSERT_TRUE(RegGetPath("Abs", out, sizeof out));
  EXPECT_STREQ(out, "/srv/x");
  // Stored as plain text with a backslash, the path is still read relative to the program folder,
  // and the backslash turns into a slash.
  ASSERT_TRUE(RegSetString(0, "Old", "spool\\in"));
  ASSERT_TRUE(RegGetPath("Old", out, sizeof out));
  EXPECT_EQ(std::string(out), program + "spool/in");
}

TEST_F(Registry, Secrets) {
  char out[80];
  ASSERT_TRUE(RegSetSecret(0, "Db\\Password", "geheim"));
  std::string machine = Machine();
  EXPECT_EQ(machine.find("geheim"), std::string::npos);
  uint8_t raw[80];
  uint32_t type = 0;
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY "\\Db", "Password", raw,
                            sizeof raw, &type));
  EXPECT_EQ(type, REG_TYPE_BINARY);
  ASSERT_TRUE(RegGetSecret("Db\\Password", out, sizeof out));
  EXPECT_STREQ(out, "geheim");
  // A short buffer is no failure here: 4 bytes take 3 characters and the terminator.
  EXPECT_TRUE(RegGetSecret("Db\\Password", out, 4));
  EXPECT_STREQ(out, "geh");

  // a plain text value in its place is read and enciphered on first read
  ASSERT_TRUE(RegSetString(1, "Mail", "plain pw"));
  ASSERT_TRUE(RegGetSecret("Mail", out, sizeof out));
  EXPECT_STREQ(out, "plain pw");
  // Reading alone has replaced the stored text; the type checked below is now binary instead of
  // text.
  EXPECT_EQ(User().find("plain pw"), std::string::npos);
  ASSERT_TRUE(RegQueryValue(REG_ROOT_CURRENT_USER, ZUVA_REG_BASE_KEY, "Mail", raw, sizeof raw,
                            &type));
  EXPECT_EQ(type, REG_TYPE_BINARY);
  ASSERT_TRUE(RegGetSecret("Mail", out, sizeof out));
  EXPECT_STREQ(out, "plain pw");

  // too long to encipher: not used, left alone
  std::string longText(64, 'z');
  ASSERT_TRUE(RegSetString(0, "Long", longText.c_str()));
  EXPECT_FALSE(RegGetSecret("Long", out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_NE(Machine().find(longText), std::string::npos);

  // check words that differ after deciphering: the empty text
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY "\\Db", "Password", raw,
                            sizeof raw, nullptr));
  // One flipped bit in the stored bytes is enough to make the read fail and leave an empty text.
  raw[1] ^= 0x01;
  ASSERT_TRUE(RegSetBinary(0, "Db\\Password", raw, 68));
  EXPECT_FALSE(RegGetSecret("Db\\Password", out, sizeof out));
  EXPECT_STREQ(out, "");
  ASSERT_TRUE(RegSetBinary(0, "Short", raw, 67));
  EXPECT_FALSE(RegGetSecret("Short", out, sizeof out));
}

TEST_F(Registry, KeysTreesAndSubkeys) {
  const char* base = ZUVA_REG_BASE_KEY "\\Profiles";
  ASSERT_TRUE(RegCreateKey(REG_ROOT_CURRENT_USER, (std::string(base) + "\\first").c_str()));
  // Only the deeper key is created, so "second" gets no entry of its own and is still listed below
  // as a direct subkey.
  ASSERT_TRUE(RegSetDefaultValue(REG_ROOT_CURRENT_USER, (std::string(base) + "\\second\\deep").c_str(),
                                 "x"));
  ASSERT_TRUE(RegCreateKey(REG_ROOT_LOCAL_MACHINE, (std::string(base) + "\\machine").c_str()));
  char name[32];
  ASSERT_TRUE(RegEnumSubkey("Profiles", 0, name, sizeof name));
  EXPECT_STREQ(name, "first");
  ASSERT_TRUE(RegEnumSubkey("profiles", 1, name, sizeof name));
  EXPECT_STREQ(name, "second");
  // The machine's subkeys are not appended to the user's: index 2 fails although the machine store
  // holds one.
  EXPECT_FALSE(RegEnumSubkey("Profiles", 2, name, sizeof name));
  ASSERT_TRUE(RegDeleteTree(REG_ROOT_CURRENT_USER, base));
  EXPECT_EQ(User().find("Profiles"), std::string::npos);
  // the user store has none now: the machine's are listed
  ASSERT_TRUE(RegEnumSubkey("Profiles", 0, name, sizeof name));
  EXPECT_STREQ(name, "machine");
  EXPECT_FALSE(RegDeleteTree(REG_ROOT_CURRENT_USER, base));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(RegSetValue(REG_ROOT_LOCAL_MACHINE, base, "t", "abc", -1, REG_TYPE_SZ));
  ASSERT_TRUE(RegDeleteValue(REG_ROOT_LOCAL_MACHINE, base, "t"));
  EXPECT_FALSE(RegDeleteValue(REG_ROOT_LOCAL_MACHINE, base, "t"));
}

TEST_F(Registry, FileTypesAndInstallationValues) {
  // A different version is set first, so the check further down proves that the registration
  // overwrites it.
  ASSERT_TRUE(RegSetDword(0, "Version", 5));
  ASSERT_TRUE(RegRegisterFileTypes());
  std::string machine = Machine(), user = User();
  std::string icon = zt::SelfPath() + ",0";
  const char* want[] = {
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.zba]\n@=\"ZUVA.Adapter\"",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\ZUVA.Adapter]\n@=\"ZUVA Adapter\"",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.zbd]\n@=\"ZUVA.Dialog\"",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\ZUVA.Dialog]\n@=\"ZUVA Dialog\"",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.zbp]\n@=\"ZUVA.Profil\"",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\ZUVA.Profil]\n@=\"ZUVA Profil\"",
  };
  // Header and default value are searched as one piece, so the default value must be the first
  // line under its key.
  for (const char* w : want) EXPECT_NE(machine.find(w), std::string::npos) << w;
  for (const char* cls : {"Adapter", "Dialog", "Profil"}) {
    std::string w = std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\ZUVA.") + cls +
                     "\\DefaultIcon]\n@=\"" + icon + "\"";
    EXPECT_NE(machine.find(w), std::string::npos) << w;
  }
  char buf[ZUVA_MAX_PATH];
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE,
                            "System\\CurrentControlSet\\Control\\Session Manager\\Environment",
                            "ZUVAPATH", buf, sizeof buf, nullptr));
  EXPECT_STREQ(buf, SysProgramFolder());
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, nullptr, buf, sizeof buf,
                            nullptr));
  EXPECT_STREQ(buf, ZUVA_DISPLAY_NAME);
  ASSERT_TRUE(RegQueryValue(REG_ROOT_CURRENT_USER, ZUVA_REG_BASE_KEY, nullptr, buf, sizeof buf,
                            nullptr));
  EXPECT_STREQ(buf, "ZUVA Client");
  // The default value of the base key differs per store: the display name for the machine, the
  // client's name for the user.
  EXPECT_EQ(machine.find("ZUVA Client"), std::string::npos);
  uint32_t version = 0;
  ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, "Version", &version,
                            sizeof version, nullptr));
  EXPECT_EQ(version, 0x0003001Bu);

  std::string mime = zt::ReadFile(zt::Root() + "/share/mime/packages/zuvabox.xml");
  EXPECT_NE(mime.find("<glob pattern=\"*.zbp\"/>"), std::string::npos);
  std::string desktop = zt::ReadFile(zt::Root() + "/share/applications/zuvabox.desktop");
  EXPECT_NE(desktop.find("MimeType=application/x-zuva-adapter;application/x-zuva-dialog;"
                         "application/x-zuva-profile;"),
            std::string::npos);
  EXPECT_NE(desktop.find("Exec=\"" + zt::SelfPath() + "\" %f"), std::string::npos);
}

// Runs in a child process and adds 200 values to one key, each by a separate load and save of the
// whole store file.
ZT_CHILD(set_values) {
  for (int i = 0; i < 200; ++i) {
    // argv[0] is the first argument given to SpawnChild, here "a", "b" or "c", so the children
    // write distinct names from Par\a0 to Par\c199.
    std::string name = std::string("Par\\") + argv[0] + std::to_string(i);
    if (!RegSetDword(0, name.c_str(), static_cast<uint32_t>(i))) return 1;
  }
  return 0;
}

// Three processes make 600 changes to the same file. A writer that loaded it before another one
// saved would put back a copy without the other's value; holding the exclusive lock from load to
// save prevents that.
TEST_F(Registry, ParallelWritersLoseNothing) {
  auto a = zt::SpawnChild("set_values", {"a"});
  auto b = zt::SpawnChild("set_values", {"b"});
  auto c = zt::SpawnChild("set_values", {"c"});
  for (auto* ch : {&a, &b, &c}) {
    auto r = ch->Wait(120000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  for (const char* p : {"a", "b", "c"}) {
    for (int i = 0; i < 200; ++i) {
      std::string name = std::string("Par\\") + p + std::to_string(i);
      ASSERT_EQ(RegGetDword(name.c_str()), static_cast<uint32_t>(i)) << name;
    }
  }
}

}  // namespace
