// adsi_test.cpp - the directory mirror against a private slapd: which
// accounts are mirrored, value texts, the mirror file, write-back of changes
// made by another program (and what is refused), binding rules and errors.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/profile.h"
#include "common/scramble.h"
#include "directory/adsi.h"
#include "directory/tests/adsi_slapd.h"
#include "platform/directory/directory.h"
#include "testsupport/testsupport.h"

namespace {

// Checks the directory mirror end to end against a private slapd, next to two plain tests of value
// formatting and splitting. The Mirror fixture starts the server, writes a profile file with five
// directory profiles and starts the mirror once for the whole suite. The tests then compare three
// views of the same data: the Ad functions, the SQLite file and the directory as ldapsearch shows
// it. Edits made by one test stay for the next, so the order of definition matters. Log lines
// serve as proof of refusals and finished passes.
constexpr const char* kAnna = "S-1-5-21-1-2-3-1001";
constexpr const char* kBernd = "S-1-5-21-1-2-3-1002";
constexpr const char* kCarla = "S-1-5-21-1-2-3-1003";
constexpr const char* kDora = "S-1-5-21-1-2-3-1004";
constexpr const char* kEmil = "S-1-5-21-1-2-3-1005";

// Thirty numbers of 12 characters each, +49301000000 to +49301000029. Joined with ';' they take 30
// * 12 + 29 = 389 characters, more than the 255 at which the mirror cuts a list, which the
// write-back test needs.
std::string LongList() {
  std::string more;
  for (int i = 0; i < 30; ++i) more += "otherTelephone: +4930" + std::to_string(1000000 + i) + "\n";
  return more;
}

// Returns the whole log so far, so a search in it also finds lines that an earlier test caused.
std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/adsi_test.log"); }

std::string Attr(int profile, const char* sid, const char* name) {
  char buf[1024] = "<none>";
  if (!AdUserAttribute(profile, sid, name, buf, sizeof buf)) return "<none>";
  return buf;
}

// Polls about every 50 ms and returns as soon as the condition holds. The time spent in done()
// comes on top of ms, and the last call after the loop means that even an ms below 50 tests the
// condition once.
template <typename F>
bool WaitFor(F done, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Server and mirror are shared by the suite because starting them is slow. Later tests see earlier
// edits: Dora's department is "Vertrieb" until the reread test makes it "Einkauf", so shuffling
// the tests would break expectations.
class Mirror : public ::testing::Test {
 protected:
  // The server comes first because its ports are known after Start and go into the profile. All
  // settings and passwords are in place before AdStart.
  static void SetUpTestSuite() {
    // The control values decide who is mirrored: 512 is a normal account, 514 = 512 + 2 is
    // disabled, 528 = 512 + 16 is locked out and 66048 = 65536 + 512 is normal with a password
    // that does not expire. That leaves Anna, Dora and Emil, the 3 users expected throughout.
    std::string users =
        zt::Slapd::User("Anna Alt", 1001, 512,
                        "otherTelephone: a\notherTelephone: b\ntitle: Chef\n"
                        "comment: O'Neil sagt \"ja\"; oder?\n"
                        "wWWHomePage: http://example.test/\n"
                        "accountExpires: 9223372036854775807\npwdLastSet: 132000000000000000\n"
                        "objectGUID:: AAECAwQFBgcICQoLDA0ODw==\n") +
        zt::Slapd::User("Bernd Bald", 1002, 514) + zt::Slapd::User("Carla Chor", 1003, 528) +
        zt::Slapd::User("Dora Dach", 1004, 512, "department: Vertrieb\n" + LongList()) +
        zt::Slapd::User("Emil Ernst", 1005, 66048);
    std::string error;
    // Without an account the mirror binds with a Kerberos ticket when the
    // user has one; these tests bind anonymously instead.
    setenv("KRB5CCNAME", (zt::Root() + "/no-ticket").c_str(), 1);
    // The suite owns this pointer; TearDownTestSuite deletes it, and the destructor stops the
    // server.
    slapd_ = new zt::Slapd;
    ASSERT_TRUE(slapd_->Start(zt::Root() + "/slapd", users, &error)) << error;

    char key[260];
    ScrambleKeyFilePath(key, sizeof key);
    ScrambleCreateKeyFile(key);
    std::string profile = zt::Root() + "/zuva.zbp";
    zt::WriteFile(profile, "[main]\n");
    ProfileSetFileName(profile.c_str());
    std::string port = std::to_string(slapd_->port());
    std::string sslPort = std::to_string(slapd_->sslPort());
    struct Setting {
      const char* section;
      const char* key;
      std::string value;
    };
    // Section ad00 is profile index 0, ad01 index 1 and so on. Sections from ad05 on are not set
    // at all, and the status test expects the same -2 for them as for the disabled ad03.
    const Setting settings[] = {
        // StartTLS with an account
        {"ad00", "enabled", "yes"}, {"ad00", "name", "Zentrale"},
        {"ad00", "host", "127.0.0.1"}, {"ad00", "port", port},
        {"ad00", "filter", "(objectClass=user)"}, {"ad00", "aduser", zt::Slapd::kAdmin},
        // LDAPS with an account, base given
        {"ad01", "enabled", "yes"}, {"ad01", "host", "127.0.0.1"}, {"ad01", "port", sslPort},
        {"ad01", "usessl", "yes"}, {"ad01", "base", zt::Slapd::kPeople},
        {"ad01", "filter", "(objectClass=user)"}, {"ad01", "aduser", zt::Slapd::kAdmin},
        // anonymous
        {"ad02", "enabled", "yes"}, {"ad02", "host", "127.0.0.1"}, {"ad02", "port", port},
        {"ad02", "filter", "(objectClass=user)"},
        // disabled, no name
        {"ad03", "enabled", "no"}, {"ad03", "host", "127.0.0.1"},
        // an account, but the server's name does not match its certificate
        {"ad04", "enabled", "yes"}, {"ad04", "host", "localhost"}, {"ad04", "port", port},
        {"ad04", "aduser", zt::Slapd::kAdmin},
    };
    for (const auto& s : settings) ProfileSetString(s.section, s.key, s.value.c_str());
    // Passwords go through their own call instead of the table of plain strings. ad02 gets none
    // because it has no account and stays anonymous.
    ProfileSetPassword("ad00", "adpass", zt::Slapd::kPassword);
    ProfileSetPassword("ad01", "adpass", zt::Slapd::kPassword);
    ProfileSetPassword("ad04", "adpass", zt::Slapd::kPassword);
    ASSERT_EQ(AdStart(), 1);
    // Before the first read the enabled profiles count no users.
    EXPECT_EQ(AdProfileStatus(0), 0);
    // AdStart returns before the first read is done, so the tests must not begin until users have
    // arrived. Profile 4 is left out of the wait because its status is expected to stay 0.
    ASSERT_TRUE(WaitFor([] { return AdProfileStatus(0) > 0 && AdProfileStatus(1) > 0; }, 15000));
  }

  // The mirror stops before the server it talks to. The last test starts the mirror again, so
  // there is something to stop here even after a full run.
  static void TearDownTestSuite() {
    AdStop();
    delete slapd_;
    slapd_ = nullptr;
  }

  // Returns an empty string if the call fails without writing, because the buffer starts out
  // empty.
  static std::string DbPath(int profile) {
    char path[260] = "";
    AdProfileDbPath(profile, path, sizeof path);
    return path;
  }

  // Works on the file of profile 0 from a separate process, like a foreign program. The query
  // stands in double quotes for the shell, so it may hold single quotes but no double quote, '$'
  // or backtick. The timeout lets sqlite3 wait while the mirror holds the lock. Rows come back
  // with a newline each; a successful update gives an empty string.
  static std::string Sql(const std::string& query) {
    std::string out;
    zt::Shell("sqlite3 -cmd '.timeout 10000' '" + DbPath(0) + "' \"" + query + "\"", &out);
    return out;
  }

  // Values of one attribute in the directory, one per line, sorted.
  static std::string Ldap(const std::string& cn, const std::string& attribute) {
    std::string out;
    // Without ldif-wrap=no, long values would be folded and grep would lose their continuation
    // lines. A missing attribute gives an empty string, which is how the tests see a deletion.
    slapd_->Tool("ldapsearch -LLL -x -o ldif-wrap=no -b 'cn=" + cn + "," + zt::Slapd::kPeople +
                     "' -s base '(objectClass=*)' " + attribute + " | grep -i '^" + attribute +
                     ":' | sort",
                 &out);
    return out;
  }

  static zt::Slapd* slapd_;
};

zt::Slapd* Mirror::slapd_ = nullptr;

TEST(AdValueText, TextsByKind) {
  struct Case {
    const char* name;
    DirKind kind;
    std::vector<std::string> values;
    std::string want;
  };
  // The name counts as well as the kind: 132000000000000000 is a date for pwdLastSet but stays a
  // number for lastLogonTimestamp. As 100 ns steps since 1601 it is 13200000000 s, or 1555526400 s
  // after 1970, hence 2019-04-17 18:40:00. The offset +0130 is subtracted to reach UTC: 03:04:05
  // becomes 01:34:05. Octet strings are built with a length because they contain zero bytes.
  const Case cases[] = {
      {"isSingleValued", DirKind::Boolean, {"TRUE"}, "1"},
      {"showInAdvancedViewOnly", DirKind::Boolean, {"FALSE"}, "0"},
      {"userAccountControl", DirKind::Integer, {"66048"}, "66048"},
      {"badPwdCount", DirKind::Integer, {"-1"}, "4294967295"},
      // the directory's large integers may come with the integer syntax
      {"uSNChanged", DirKind::Integer, {"12884901888"}, "12884901888"},
      {"lastLogonTimestamp", DirKind::LargeInteger, {"132000000000000000"}, "132000000000000000"},
      {"accountExpires", DirKind::Integer, {"9223372036854775807"}, "never"},
      {"pwdLastSet", DirKind::LargeInteger, {"132000000000000000"}, "2019-04-17 18:40:00"},
      {"lastLogon", DirKind::LargeInteger, {"0"}, "1601-01-01 00:00:00"},
      {"whenCreated", DirKind::Time, {"20240102030405.0Z"}, "2024-01-02 03:04:05"},
      {"whenChanged", DirKind::Time, {"20240102030405+0130"}, "2024-01-02 01:34:05"},
      {"objectSid", DirKind::Octets, {std::string("\x01\x02\0\0\0\0\0\x05\x15\0\0\0\xE9\x03\0\0", 16)},
       "S-1-5-21-1001"},
      {"objectGUID", DirKind::Octets,
       {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)},
       "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {"userCertificate", DirKind::Octets, {std::string("\x00\xff\x10", 3)}, "00ff10"},
      {"otherTelephone", DirKind::String, {"a", "b"}, "a;b"},
      {"info", DirKind::String, {"O'Neil \"x\"; y"}, "O'Neil \"x\"; y"},
  };
  for (const auto& c : cases) {
    DirAttribute a;
    a.name = c.name;
    a.kind = c.kind;
    a.values = c.values;
    // Starts as true, so the check below fails unless AdValueText clears the flag itself.
    bool cut = true;
    EXPECT_EQ(AdValueText(a, &cut), c.want) << c.name;
    EXPECT_FALSE(cut) << c.name;
  }
  // A multi-valued text stops at 255 characters (never inside a character)
  // and says so; one long value stays whole.
  DirAttribute list{"otherTelephone", DirKind::String, {}};
  // Three characters but six bytes per value, so that a limit counted in bytes would give another
  // length than one counted in characters.
  for (int i = 0; i < 100; ++i) list.values.push_back("\xC3\xA4\xC3\xA4\xC3\xA4");
  bool cut = false;
  std::string text = AdValueText(list, &cut);
  EXPECT_TRUE(cut);
  // A value and its separator take 4 characters or 7 bytes. 63 of them fill 252 characters and 441
  // bytes; the 3 characters left hold another 6 bytes, which makes 255 characters in 447 bytes.
  EXPECT_EQ(text.size(), 255u / 4 * 7 + 6u);  // 63 values and the separators, "ää" of the 64th
  DirAttribute one{"info", DirKind::String, {std::string(400, 'x')}};
  EXPECT_EQ(AdValueText(one, &cut).size(), 400u);
  // The flag was true from the list before, so this also shows that it is reset on the next call.
  EXPECT_FALSE(cut);
}

// Empty parts are kept: n separators give n + 1 parts, and an empty text gives one empty part
// rather than none.
TEST(AdSplit, Parts) {
  EXPECT_EQ(AdSplit(u"", u';'), std::vector<std::u16string>{u""});
  EXPECT_EQ(AdSplit(u"a;;b", u';'), (std::vector<std::u16string>{u"a", u"", u"b"}));
  EXPECT_EQ(AdSplit(u"a;", u';'), (std::vector<std::u16string>{u"a", u""}));
}

TEST_F(Mirror, ProfilesNamesAndStatus) {
  char name[64];
  struct Case {
    int profile;
    int status;
    const char* name;
  };
  // A status of 0 or more is the number of mirrored users, -2 a profile that is off or not set up,
  // -1 an index outside the range. Names made up for unnamed profiles count from one, so index 1
  // is "#2".
  const Case cases[] = {
      {0, 3, "Zentrale"}, {1, 3, "AD-Profil #2"}, {3, -2, "AD-Profil #4 (inaktiv)"},
      {7, -2, "AD-Profil #8 (inaktiv)"}, {8, -1, nullptr}, {-1, -1, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdProfileStatus(c.profile), c.status) << c.profile;
    EXPECT_EQ(AdProfileDisplayName(c.profile, name, sizeof name), c.name ? 1 : 0);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
  // The mirror lies in the private temporary folder, readable by us only.
  std::string path = DbPath(0);
  // rfind with start position 0 can match at the beginning alone, which makes this a prefix test.
  EXPECT_EQ(path.rfind(zt::Root() + "/tmp/adb", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char buf[260];
  // A disabled profile, an index out of range, a null buffer and a buffer of size 0 are all
  // answered with 0.
  EXPECT_EQ(AdProfileDbPath(3, buf, sizeof buf), 0);
  EXPECT_EQ(AdProfileDbPath(8, buf, sizeof buf), 0);
  EXPECT_EQ(AdProfileDbPath(0, nullptr, 10), 0);
  EXPECT_EQ(AdProfileDbPath(0, buf, 0), 0);
}

TEST_F(Mirror, EnabledNormalAccountsWithTheirValues) {
  struct Case {
    const char* sid;
    const char* attribute;
    const char* want;
  };
  const Case cases[] = {
      {kAnna, "otherTelephone", "a;b"},
      {kAnna, "OTHERTELEPHONE", "a;b"},
      {kAnna, "objectSid", kAnna},
      {kAnna, "userAccountControl", "512"},
      {kAnna, "accountExpires", "never"},
      {kAnna, "pwdLastSet", "2019-04-17 18:40:00"},
      {kAnna, "objectGUID", "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {kAnna, "comment", "O'Neil sagt \"ja\"; oder?"},
      {kAnna, "sAMAccountName", "u1001"},
      {kAnna, "mobile", "<none>"},
      {kEmil, "userAccountControl", "66048"},
      {kBernd, "sAMAccountName", "<none>"},  // disabled
      {kCarla, "sAMAccountName", "<none>"},  // locked out
      {"S-1-5-21-9", "sAMAccountName", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Attr(0, c.sid, c.attribute), c.want) << c.attribute;
  // The LDAPS profile reads the same accounts.
  EXPECT_EQ(AdProfileStatus(1), 3);
  EXPECT_EQ(Attr(1, kDora, "department"), "Vertrieb");
  // A null buffer of size 0 asks just whether the attribute exists; a null SID or a bad profile
  // index gives 0.
  EXPECT_EQ(AdUserAttribute(0, kAnna, "title", nullptr, 0), 1);
  EXPECT_EQ(AdUserAttribute(0, nullptr, "title", nullptr, 0), 0);
  EXPECT_EQ(AdUserAttribute(9, kAnna, "title", nullptr, 0), 0);
  char16_t wide[32];
  ASSERT_EQ(AdUserAttributeW(0, u"S-1-5-21-1-2-3-1001", u"title", wide, 32), 1);
  EXPECT_EQ(std::u16string(wide), u"Chef");

  AdFindResult found[4];
  // The value is compared without regard to case: the directory holds "Vertrieb".
  ASSERT_EQ(AdFindUsers(0, found, 4, "department", "VERTRIEB"), 1);
  EXPECT_STREQ(found[0].sid, kDora);
  EXPECT_STREQ(found[0].name, "u1004");
  // Without an attribute the search returns all mirrored users. The result is the number of
  // entries filled in, so room for 2 gives 2 although 3 match; an attribute with a null value
  // finds the users that have it, here Anna with her title.
  EXPECT_EQ(AdFindUsers(0, found, 4, nullptr, nullptr), 3);
  EXPECT_EQ(AdFindUsers(0, found, 2, nullptr, nullptr), 2);
  EXPECT_EQ(AdFindUsers(0, found, 4, "title", nullptr), 1);
  EXPECT_EQ(AdFindUsers(0, found, 4, "department", "Einkauf"), 0);
  AdFindResultW wfound[2];
  ASSERT_EQ(AdFindUsersW(0, wfound, 2, u"sAMAccountName", u"U1005"), 1);
  EXPECT_EQ(std::u16string(wfound[0].sid), u"S-1-5-21-1-2-3-1005");
}

TEST_F(Mirror, FileHoldsTheTablesAsTheWebPagesExpect) {
  std::string schema;
  zt::Shell("sqlite3 -cmd '.timeout 10000' '" + DbPath(0) + "' .schema", &schema);
  // The text is compared whole, so a changed column, its order or an added index or trigger makes
  // this fail. Programs that read and edit the file depend on this layout.
  EXPECT_EQ(schema,
            "CREATE TABLE user (sid TEXT, key TEXT, value TEXT, changed INTEGER);\n"
            "CREATE TABLE proplist (sort INTEGER, name TEXT, sngval INTEGER, maxlen INTEGER);\n");
  EXPECT_EQ(Sql("SELECT value FROM user WHERE sid='" + std::string(kAnna) +
                "' AND key='otherTelephone'"),
            "a;b\n");
  EXPECT_EQ(Sql("SELECT count(DISTINCT sid) FROM user"), "3\n");
  // Listed: the schema's Unicode string attributes of the property table,
  // with their index, single-value flag and maximum length.
  EXPECT_EQ(Sql("SELECT sort, name, sngval, maxlen FROM proplist ORDER BY sort"),
            "6|title|1|12\n7|department|1|64\n12|otherTelephone|0|64\n27|wWWHomePage|1|2048\n"
            "32|comment|1|0\n");
}

// Six edits are made in the file: three must reach the directory and three must be refused, each
// refusal with its own reason in the log. The log line with the count of 3 ties both halves
// together.
TEST_F(Mirror, ChangesOfAnotherProgramGoBackToTheDirectory) {
  std::string dora(kDora), anna(kAnna);
  // Dora's 389 characters arrive cut to 255, so staying below 260 proves that the value in the
  // file is not the whole list. The newline that sqlite3 adds is removed afterwards, before the
  // text goes into an UPDATE.
  std::string longList = Sql("SELECT value FROM user WHERE sid='" + dora + "' AND key='otherTelephone'");
  ASSERT_LT(longList.size(), 260u);
  longList.pop_back();
  // One transaction makes all edits visible at once. Made one by one they could fall into
  // different passes, and no single log line would then report 3 changes. The new title has 13
  // characters against a limit of 12.
  std::string sql =
      "BEGIN;"
      "UPDATE user SET value='x;;y' WHERE sid='" + anna + "' AND key='otherTelephone';"
      "UPDATE user SET value='' WHERE sid='" + anna + "' AND key='comment';"
      "UPDATE user SET value='http://a.test/;b' WHERE sid='" + anna + "' AND key='wWWHomePage';"
      "UPDATE user SET value='abcdefghijklm' WHERE sid='" + anna + "' AND key='title';"
      "UPDATE user SET value='514' WHERE sid='" + dora + "' AND key='userAccountControl';"
      "UPDATE user SET value='" + longList + ";+49301' WHERE sid='" + dora + "' AND key='otherTelephone';"
      "COMMIT;";
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Sql(sql), "");
  ASSERT_TRUE(WaitFor([] { return Ldap("Anna Alt", "otherTelephone") == "otherTelephone: x\notherTelephone: y\n"; },
                      8000))
      << Ldap("Anna Alt", "otherTelephone");
  auto took = std::chrono::steady_clock::now() - started;
  // The clock started before the edits, so this checks that the write-back waits a while after a
  // change instead of acting at once.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  // The changes go back one by one: the pass is over with its log line.
  ASSERT_TRUE(WaitFor([] { return LogText().find("'Zentrale': wrote 3 change(s) back to server") !=
                                  std::string::npos; }, 8000))
      << LogText();
  // Setting the value to an empty text removes the attribute from the directory.
  EXPECT_EQ(Ldap("Anna Alt", "comment"), "");
  // A single-valued attribute refuses the list and takes the whole text.
  EXPECT_EQ(Ldap("Anna Alt", "wWWHomePage"), "wWWHomePage: http://a.test/;b\n");
  // Refused: longer than the schema allows, not listed, a list shown cut.
  EXPECT_EQ(Ldap("Anna Alt", "title"), "title: Chef\n");
  EXPECT_EQ(Ldap("Dora Dach", "userAccountControl"), "userAccountControl: 512\n");
  std::string phones;
  // Lines are counted instead of compared: 30 shows that the cut list did not replace the full
  // one.
  slapd_->Tool("ldapsearch -LLL -x -b 'cn=Dora Dach," + std::string(zt::Slapd::kPeople) +
                   "' -s base '(objectClass=*)' otherTelephone | grep -c '^otherTelephone:'",
               &phones);
  EXPECT_EQ(phones, "30\n");
  // The file keeps the text as the other program wrote it, while the directory got just the two
  // non-empty parts.
  EXPECT_EQ(Attr(0, kAnna, "otherTelephone"), "x;;y");
  EXPECT_EQ(Attr(0, kAnna, "comment"), "<none>");
  EXPECT_TRUE(WaitFor([] { return LogText().find("'Zentrale': wrote 3 change(s) back to server") !=
                                  std::string::npos; }, 3000))
      << LogText();
  std::string log = LogText();
  EXPECT_NE(log.find("userAccountControl of S-1-5-21-1-2-3-1004 not written back: not a listed"),
            std::string::npos);
  EXPECT_NE(log.find("title of S-1-5-21-1-2-3-1001 not written back: longer than 12"),
            std::string::npos);
  EXPECT_NE(log.find("otherTelephone of S-1-5-21-1-2-3-1004 not written back: the list was cut"),
            std::string::npos);
}

// Covers two sides of sharing the file: a forced reread must not overwrite edits that are still
// waiting, and it must not pull the file away from a program that has it open.
TEST_F(Mirror, RereadSendsPendingEditsFirstAndReadersKeepTheirFile) {
  // A program that keeps the mirror open, as the web pages do.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath(0).c_str(), &reader), SQLITE_OK);
  sqlite3_busy_timeout(reader, 10000);
  std::string emil(kEmil);
  // One edit changes an existing row, the other inserts a row for an attribute Emil did not have;
  // both must count as pending changes.
  ASSERT_EQ(sqlite3_exec(reader,
                         ("UPDATE user SET value='Einkauf' WHERE sid='" + std::string(kDora) +
                          "' AND key='department';INSERT INTO user VALUES('" + emil +
                          "','department','Lager',0)").c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Read again at once: the edits go out before the directory is read.
  ASSERT_EQ(AdReadUsers(0), 1);
  // If the directory were read first, Dora would show "Vertrieb" again and Emil's new row would be
  // gone.
  EXPECT_EQ(Attr(0, kDora, "department"), "Einkauf");
  EXPECT_EQ(Attr(0, kEmil, "department"), "Lager");
  EXPECT_EQ(Ldap("Dora Dach", "department"), "department: Einkauf\n");

  // The rewrite waits for a reader's open transaction, and the reader's
  // connection then sees the new rows in the same file.
  ASSERT_EQ(slapd_->Tool("ldapmodify -x -D '" + std::string(zt::Slapd::kAdmin) + "' -w '" +
                             zt::Slapd::kPassword + "' -f /dev/stdin <<'EOF'\ndn: cn=Emil Ernst," +
                             zt::Slapd::kPeople + "\nchangetype: modify\nreplace: title\ntitle: Lagerist\nEOF\n",
                         nullptr),
            0);
  // BEGIN alone takes no lock in SQLite; the SELECT after it does, and the lock lasts until
  // COMMIT.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM user;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The commit has to come from a second thread because AdReadUsers below occupies this one while
  // it waits for the lock.
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(AdReadUsers(0), 1);
  // Joined before the connection is used again, so that the COMMIT is done and the next statement
  // reads the new state.
  release.join();
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader,
                               ("SELECT value FROM user WHERE key='title' AND sid='" + emil + "'").c_str(),
                               -1, &st, nullptr),
            SQLITE_OK);
  // The connection was opened before the rewrite. A replaced file would leave it on the old rows,
  // without the title just set in the directory.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Lagerist");
  sqlite3_finalize(st);
  sqlite3_close(reader);
}

// Input and output of the narrow functions use one byte for the last character, 0xE4, while the
// directory must receive it as the two UTF-8 bytes C3 A4.
TEST_F(Mirror, SetAttributeAndItsFailures) {
  // Through LDAPS with the account.
  EXPECT_EQ(AdSetAttributeA(1, kEmil, "ipPhone", "+49 30 \xE4"), 1);
  std::string out;
  // ldapsearch prints values outside ASCII in base64 after a double colon; "KzQ5IDMwIMOk" is "+49
  // 30 " followed by C3 A4.
  slapd_->Tool("ldapsearch -LLL -x -b 'cn=Emil Ernst," + std::string(zt::Slapd::kPeople) +
                   "' -s base '(objectClass=*)' ipPhone",
               &out);
  EXPECT_NE(out.find("ipPhone:: KzQ5IDMwIMOk"), std::string::npos) << out;  // UTF-8 in the directory
  EXPECT_EQ(Attr(1, kEmil, "ipPhone"), "+49 30 \xE4");
  // Anonymous sessions may read but not write; unknown users are refused.
  EXPECT_EQ(AdProfileStatus(2), 3);
  // Three ways to fail, each with 0: a session without write access, a SID that is not in the
  // directory and a profile index out of range.
  EXPECT_EQ(AdSetAttributeA(2, kEmil, "ipPhone", "1"), 0);
  EXPECT_EQ(AdSetAttributeA(0, "S-1-5-21-9", "ipPhone", "1"), 0);
  EXPECT_EQ(AdSetAttributeA(8, kEmil, "ipPhone", "1"), 0);
  EXPECT_NE(LogText().find("error writing AD attribute: Access is denied. (80070005)"),
            std::string::npos);
}

TEST_F(Mirror, PasswordNeverGoesOutWithoutTls) {
  // "localhost" is not the name in the server's certificate.
  ASSERT_TRUE(WaitFor([] { return LogText().find("error listing attributes of AD-profile 'AD-Profil #5': (80090308)") !=
                                  std::string::npos; }, 8000))
      << LogText();
  std::string log = LogText();
  EXPECT_NE(log.find("password of cn=admin,dc=zuva,dc=test not sent"), std::string::npos);
  EXPECT_EQ(log.find(zt::Slapd::kPassword), std::string::npos);
  EXPECT_EQ(AdProfileStatus(4), 0);
}

// Stopping deletes the mirror file and changes the status to -3, which sets a stopped mirror apart
// from a disabled profile (-2) and from one not read yet (0).
TEST_F(Mirror, StopRemovesTheMirror) {
  // Runs last (tests run in order of definition): stop and start again.
  std::string path = DbPath(0);
  // DbPath returns an empty string on failure, and the check that the file is gone would then pass
  // without proving anything.
  ASSERT_FALSE(path.empty());
  AdStop();
  EXPECT_FALSE(zt::FileExists(path));
  EXPECT_EQ(AdProfileStatus(0), -3);
  EXPECT_EQ(Attr(0, kAnna, "title"), "<none>");
  EXPECT_NE(LogText().find("Active Directory interface stopped"), std::string::npos);
  // A second start in the same process must work and read the same 3 users again, which shows that
  // AdStop leaves nothing behind that blocks it.
  ASSERT_EQ(AdStart(), 1);
  EXPECT_TRUE(WaitFor([] { return AdProfileStatus(0) == 3; }, 10000));
}

}  // namespace
