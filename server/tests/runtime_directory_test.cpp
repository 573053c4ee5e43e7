// Directory lookups of the dialog runtime: the dialog's profile and the
// three lookups against users mirrored from a private slapd.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/profile.h"
#include "directory/adsi.h"
#include "directory/tests/adsi_slapd.h"
#include "server/dialoglist.h"
#include "server/runtime.h"
#include "testsupport/testsupport.h"

namespace {

// The last number of each SID is the one passed to zt::Slapd::User below, so the SIDs and those
// calls must change together.
constexpr const char* kAnna = "S-1-5-21-1-2-3-1001";
constexpr const char* kDora = "S-1-5-21-1-2-3-1004";

class RuntimeDirectory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Anna and Dora differ only in the case of their department, so a search that matches both
    // shows that case is ignored; Bernd is the one who must not match.
    std::string users = zt::Slapd::User("Anna Alt", 1001, 512, "department: Vertrieb\n") +
                        zt::Slapd::User("Bernd Bald", 1002, 512, "department: Lager\n") +
                        zt::Slapd::User("Dora Dach", 1004, 512, "department: vertrieb\n");
    // Points Kerberos at a ticket cache under the test root, so a ticket of whoever runs the tests
    // is not picked up.
    setenv("KRB5CCNAME", (zt::Root() + "/no-ticket").c_str(), 1);
    slapd_ = new zt::Slapd;
    std::string error;
    ASSERT_TRUE(slapd_->Start(zt::Root() + "/slapd", users, &error)) << error;
    std::string profile = zt::Root() + "/zuva.zbp";
    zt::WriteFile(profile, "[main]\n");
    ProfileSetFileName(profile.c_str());
    // Profile 1 ("ad01") reads the directory anonymously; profile 0 is off.
    ProfileSetString("ad01", "enabled", "yes");
    ProfileSetString("ad01", "host", "127.0.0.1");
    // The port is known only once the server has started, so Start has to come before this.
    ProfileSetString("ad01", "port", std::to_string(slapd_->port()).c_str());
    ProfileSetString("ad01", "filter", "(objectClass=user)");
    ASSERT_EQ(AdStart(), 1);
    // Polls up to 750 times, 20 ms apart, about 15 seconds in all, and stops early at the first
    // positive status.
    for (int i = 0; i < 750 && AdProfileStatus(1) <= 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(AdProfileStatus(1), 3);
  }

  static void TearDownTestSuite() {
    // The directory client is stopped while its server still exists.
    AdStop();
    delete slapd_;
    slapd_ = nullptr;
  }

  static zt::Slapd* slapd_;
};
zt::Slapd* RuntimeDirectory::slapd_ = nullptr;

TEST_F(RuntimeDirectory, TheDialogsProfileAndItsUsers) {
  DialogContext ctx{};
  // The rule's own profile (adProfile n is profile n - 1), else the default.
  const struct {
    int adProfile;
    int standard;
    // {1, 1, 0} shows that the rule's own profile 0 wins over the default 1; {9, 1, 8} that a
    // profile not set up here is still returned.
    int want;
  } cases[] = {{2, 0, 1}, {1, 1, 0}, {0, 1, 1}, {0, 0, 0}, {9, 1, 8}};
  for (const auto& c : cases) {
    ctx.adProfile = c.adProfile;
    ProfileSetInt("ad", "standard", c.standard);
    EXPECT_EQ(DialogAdProfile(&ctx), c.want) << c.adProfile << " " << c.standard;
  }

  ctx.adProfile = 0;
  ProfileSetInt("ad", "standard", 1);
  EXPECT_EQ(DialogAdProfileStatus(&ctx), 3);
  char value[64] = "";
  EXPECT_EQ(DialogAdGetAttribute(&ctx, kAnna, "sAMAccountName", value, sizeof value), 1);
  EXPECT_STREQ(value, "u1001");
  EXPECT_EQ(DialogAdGetAttribute(&ctx, kAnna, "mobile", value, sizeof value), 0);
  // The context started zeroed, so a value here was set by the calls above.
  EXPECT_NE(ctx.heartbeat, 0);

  AdFindResult found[4];
  // The lookup takes a plain char buffer and fills it with AdFindResult records, so the count
  // passed must not exceed the four entries.
  char* out = reinterpret_cast<char*>(found);
  EXPECT_EQ(DialogAdFindUsers(&ctx, 0, 4, "department=VERTRIEB", out), 2);
  EXPECT_STREQ(found[0].sid, kAnna);
  EXPECT_STREQ(found[1].sid, kDora);
  EXPECT_STREQ(found[1].name, "u1004");
  EXPECT_EQ(DialogAdFindUsers(&ctx, 1, 4, "department=Vertrieb", out), 1);  // from the second on
  EXPECT_STREQ(found[0].sid, kDora);
  EXPECT_EQ(DialogAdFindUsers(&ctx, 0, 1, "department", out), 1);  // at most count
  EXPECT_EQ(DialogAdFindUsers(&ctx, 0, 4, "", out), 3);
  EXPECT_EQ(DialogAdFindUsers(&ctx, 0, 4, "department=Einkauf", out), 0);

  // A rule whose profile is not enabled finds nothing.
  ctx.adProfile = 1;
  // The default is still profile 1, so these results also show that there is no fallback to it.
  EXPECT_EQ(DialogAdProfileStatus(&ctx), -2);
  EXPECT_EQ(DialogAdGetAttribute(&ctx, kAnna, "sAMAccountName", value, sizeof value), 0);
  EXPECT_EQ(DialogAdFindUsers(&ctx, 0, 4, "department=Vertrieb", out), 0);
}

}  // namespace
