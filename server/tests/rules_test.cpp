// Rules: loading from and saving to the profile, the shared store between
// programs, module validation, editing, and the rule timing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/profile.h"
#include "common/scramble.h"
#include "common/shm.h"
#include "common/strings.h"
#include "common/time.h"
#include "server/dialog_context.h"
#include "server/plugins.h"
#include "server/rules.h"
#include "testsupport/testsupport.h"

namespace {

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/rules_test.log"); }

// A fresh profile with the given text; the key file is made once.
std::string UseProfile(const std::string& name, const std::string& text) {
  static bool keyMade = [] {
    char key[ZUVA_MAX_PATH];
    ScrambleKeyFilePath(key, sizeof key);
    ScrambleCreateKeyFile(key);
    return true;
  }();
  (void)keyMade;
  std::string path = zt::Root() + "/" + name + ".zbp";
  zt::WriteFile(path, text);
  ProfileSetFileName(path.c_str());
  return path;
}

std::string Get(const char* section, const char* key) {
  char v[300];
  ProfileGetString(section, key, v, sizeof v);
  return v;
}

// Section text of a profile file ("" when the section has no keys).
std::string SectionText(const std::string& file, const std::string& section) {
  std::string text = zt::ReadFile(file);
  size_t at = text.find("[" + section + "]");
  if (at == std::string::npos) return "";
  at = text.find('\n', at);
  if (at == std::string::npos) return "";
  size_t end = text.find("\n[", at);
  std::string body = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return body;
}

// The section names of a profile file, in order.
std::vector<std::string> Headers(const std::string& file) {
  std::vector<std::string> out;
  std::string text = zt::ReadFile(file);
  for (size_t at = 0; (at = text.find('[', at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') out.push_back(text.substr(at + 1, text.find(']', at) - at - 1));
  }
  return out;
}

// Plug-ins of a test, from the fixtures, under their names.
std::string PluginTree(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  std::string root = zt::Root() + "/" + name;
  for (auto& [fixture, target] : files) {
    std::string to = root + "/" + target;
    zt::Shell("mkdir -p '" + to.substr(0, to.rfind('/')) + "' && cp '" + zt::BinDir() +
              "/.fixtures/" + fixture + ".so' '" + to + "'");
  }
  return root;
}

int32_t At(int day, int month, int year, int hour, int minute) {
  return TimeMake(day, month, year) + hour * 3600 + minute * 60;
}

DialogRule Rule(uint32_t flags, int start, int end, int mask) {
  DialogRule r{};
  strcpy(r.name, "Timed");
  r.flags = flags;
  r.startTime = static_cast<uint16_t>(start);
  r.endTime = static_cast<uint16_t>(end);
  r.weekDayMask = static_cast<uint16_t>(mask);
  return r;
}

class Rules : public ::testing::Test {
 protected:
  void TearDown() override {
    RuleUnload();
    AdapterScanFolder("");
  }
};

TEST_F(Rules, LoadBoundsRenumberAndSave) {
  std::string file = UseProfile("load",
      "[main]\r\n"
      "[script]\r\nname=stray\r\n"
      "[script00]\r\nname=Night\r\nflags=-268434432\r\nstartTime=2000\r\nendTime=0\r\n"
      "delay=45\r\nweekDayMask=127\r\nfOnce=yes\r\ntarget=\r\n"
      "[script03]\r\nname=\r\nsource=0301\r\n"
      "[script05]\r\nname=ZUVABOX Anrufbeantworter\r\nstartTime=480\r\nendTime=1080\r\n"
      "dsn=calls\r\ndsnuser=zuva\r\nresource=/srv/greetings/a\r\nadindex=2\r\nnextStart=-5\r\n"
      "[script07]\r\nname=Fax\r\nendTime=1500\r\nrepeat=70000\r\n");
  ProfileSetPassword("script05", "dsnpass", "Gehe1m!");

  ASSERT_EQ(RuleLoad(0), 3);
  ASSERT_EQ(RuleStorePresent(), 1);
  DialogRule r;
  ASSERT_TRUE(RuleCopy(0, &r));
  EXPECT_STREQ(r.name, "Night");
  EXPECT_EQ(r.flags, 0xF0000400u);  // kept as read; the save clears the top bits
  EXPECT_EQ(r.startTime, 1439);
  EXPECT_EQ(r.endTime, 1440);
  EXPECT_EQ(r.delay, 30);
  EXPECT_EQ(r.fOnce, 1);
  ASSERT_TRUE(RuleCopy(1, &r));
  EXPECT_STREQ(r.name, "ZUVABOX Voicemail");
  EXPECT_EQ(r.startTime, 480);
  EXPECT_EQ(r.endTime, 1080);
  EXPECT_STREQ(r.dsnpass, "Gehe1m!");  // plain in the store
  EXPECT_STREQ(r.resource, "/srv/greetings/a");
  EXPECT_EQ(r.adindex, 2);
  EXPECT_EQ(r.nextStart, -5);
  ASSERT_TRUE(RuleCopy(2, &r));
  EXPECT_STREQ(r.name, "Fax");
  EXPECT_EQ(r.endTime, 1440);
  EXPECT_EQ(r.repeat, 70000 & 0xFFFF);
  EXPECT_FALSE(RuleCopy(3, &r));
  EXPECT_EQ(RuleGet(3), nullptr);
  EXPECT_EQ(RuleGet(-1), nullptr);
  // Loading purged the empty keys and dropped the sections without a rule.
  EXPECT_EQ(SectionText(file, "script05").find("\nsource="), std::string::npos);
  EXPECT_EQ(SectionText(file, "script03"), "");
  EXPECT_EQ(SectionText(file, "script"), "");
  EXPECT_EQ(SectionText(file, "script42"), "");
  EXPECT_EQ(Headers(file), (std::vector<std::string>{"main", "script00", "script05", "script07"}));

  RuleSaveAll();
  EXPECT_EQ(Get("script00", "name"), "Night");
  EXPECT_EQ(Get("script00", "flags"), "1024");
  EXPECT_EQ(Get("script01", "name"), "ZUVABOX Voicemail");
  EXPECT_EQ(Get("script02", "name"), "Fax");
  for (const char* gone : {"script03", "script05", "script07"}) EXPECT_EQ(SectionText(file, gone), "") << gone;
  EXPECT_EQ(Headers(file), (std::vector<std::string>{"main", "script00", "script01", "script02"}));
  std::string saved = zt::ReadFile(file);
  EXPECT_EQ(saved.find("Gehe1m!"), std::string::npos) << "the password is stored enciphered";
  // The resource path moved with its rule to script01.
  EXPECT_EQ(SectionText(file, "script01").find("resource=/srv/greetings/a") != std::string::npos, true)
      << SectionText(file, "script01");

  // Saving rules that did not change leaves the file as it is (each key
  // written would be a rewrite of it): the empty keys are not written, the
  // password is not enciphered anew.
  struct stat before {}, after {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  RuleSaveAll();
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(zt::ReadFile(file), saved);

  // A new first opener reads the saved profile back to the same rules.
  RuleUnload();
  ASSERT_EQ(RuleLoad(0), 3);
  ASSERT_TRUE(RuleCopy(1, &r));
  EXPECT_STREQ(r.name, "ZUVABOX Voicemail");
  EXPECT_STREQ(r.dsnpass, "Gehe1m!");
  EXPECT_STREQ(r.resource, "/srv/greetings/a");
  EXPECT_EQ(r.nextStart, -5);
  ASSERT_TRUE(RuleCopy(0, &r));
  EXPECT_EQ(r.flags, 0x400u);
}

// Another program maps the filled store: it keeps the store's rules (no
// reread of the profile), adds the rule of an installed internal module and
// edits a rule in place, which this program sees at its next lookup.
ZT_CHILD(second_opener) {
  ProfileSetFileName(argv[0]);
  AdapterScanFolder(argv[1]);
  int n = RuleLoad(0);
  if (n != 2) return 10 + n;
  DialogRule* r = RuleGet(0);
  r->startTime = 600;
  strcpy(r->name, "Edited");
  RuleUnload();
  return 0;
}

TEST_F(Rules, SecondOpenerKeepsTheStoreAndAddsInternalRules) {
  std::string file = UseProfile("shared", "[script00]\r\nname=First\r\nflags=256\r\n");
  ASSERT_EQ(RuleLoad(0), 1);
  std::string plugins = PluginTree("shared_plugins", {{"fx_module_internal", "queue/queue.zbd"},
                                                      {"fx_module", "vm.zbd"}});
  ProfileSetString("script01", "name", "Not Read");  // a second opener must not see it
  auto result = zt::RunChild("second_opener", {file, plugins}, 30000);
  ASSERT_EQ(result.exitCode, 0) << result.output;

  ASSERT_EQ(RuleCount(), 2);
  DialogRule r;
  ASSERT_TRUE(RuleCopy(0, &r));
  EXPECT_STREQ(r.name, "Edited");
  EXPECT_EQ(r.startTime, 600);
  ASSERT_TRUE(RuleCopy(1, &r));
  EXPECT_STREQ(r.name, "Fixture Queue");
  EXPECT_EQ(r.flags, 0x2802u | DMF_RULE_ACTIVE);
  EXPECT_EQ(r.endTime, 1440);
  EXPECT_EQ(r.weekDayMask, 127);
  EXPECT_EQ(r.repeat, 1);
  EXPECT_EQ(r.fOnce, 1);
  EXPECT_EQ(r.startTime, 0);
}

TEST_F(Rules, StoreThatCannotBeMapped) {
  UseProfile("failsafe", "[script00]\r\nname=Only\r\n");
  ShmSection blocker = {-1, nullptr, 0};
  ASSERT_TRUE(ShmOpen(&blocker, "shared_dialog_info", 64));  // too small for the store
  EXPECT_EQ(RuleLoad(0), -1);
  EXPECT_EQ(RuleStorePresent(), 0);
  EXPECT_NE(LogText().find("can't open shared dialog info:"), std::string::npos);
  EXPECT_EQ(RuleLoad(1), 1);
  EXPECT_NE(LogText().find("fail safe mode: allocated local instead of global shared memory"),
            std::string::npos);
  RuleUnload();
  ShmClose(&blocker);
}

TEST_F(Rules, ValidationAndRefreshFromModules) {
  std::string file = UseProfile("validate",
      "[script00]\r\nname=Fixture Voicemail\r\nflags=805437696\r\n"  // 0x30010100
      "[script01]\r\nname=Gone\r\nflags=256\r\n"
      "[script02]\r\nname=Asleep\r\nflags=0\r\n"
      "[script03]\r\nname=Forward\r\nflags=4352\r\nsource=0309\r\n");
  ASSERT_EQ(RuleLoad(0), 4);
  RuleGet(0)->flags |= 0x44;  // module bits the module no longer reports
  AdapterScanFolder(PluginTree("validate_plugins", {{"fx_module", "vm.zbd"}}).c_str());
  ASSERT_EQ(AdapterScanCount(PLUGIN_KIND_MODULE), 1);

  EXPECT_EQ(RuleValidateModules(), 2);
  EXPECT_EQ(RuleGet(0)->flags & DMF_MODULE_MISSING, 0u);
  EXPECT_EQ(RuleGet(1)->flags, 0x100u | DMF_MODULE_MISSING);
  EXPECT_EQ(RuleGet(2)->flags, 0u);        // inactive: not looked at
  EXPECT_EQ(RuleGet(3)->flags, 0x1100u);   // forwarding needs no module
  EXPECT_NE(LogText().find("error: dialog module 'Gone' missing"), std::string::npos);
  EXPECT_EQ(LogText().find("'Forward' missing"), std::string::npos);
  EXPECT_EQ(Get("script01", "flags"), "256");  // saved without the top bits
  EXPECT_EQ(RuleValidateModules(), 0);

  // Module flags replace all but the active bit and the four top bits.
  uint32_t old = RuleGet(0)->flags;
  EXPECT_EQ(RuleRefreshFromModules(), 1);
  EXPECT_EQ(RuleGet(0)->flags, (old & 0xF0000100u) | 0x20200u);
  char line[128];
  snprintf(line, sizeof line, "dialog Fixture Voicemail: changed flags from 0x%08x to 0x00020200", old);
  EXPECT_NE(LogText().find(line), std::string::npos) << line;
  EXPECT_EQ(Get("script00", "flags"), std::to_string((old & 0x00000100u) | 0x20200u));
  EXPECT_EQ(RuleRefreshFromModules(), 0);
  (void)file;
}

// Loading and saving leave no empty rule sections: a profile without rules
// comes back from the first load as it was, and a deleted rule's section
// goes with its header.
TEST_F(Rules, ProfileKeepsNoEmptyRuleSections) {
  const std::string before = "; rules follow\r\n[main]\r\nname=zuva\r\nbasedir=\r\n";
  std::string file = UseProfile("empty", before);
  ASSERT_EQ(RuleLoad(0), 0);
  EXPECT_EQ(zt::ReadFile(file), before);

  DialogRule r{};
  for (const char* name : {"One", "Two", "Three"}) {
    StrLCpy(r.name, name, sizeof r.name);
    ASSERT_EQ(RuleAppend(&r), 1);
  }
  RuleSaveAll();
  EXPECT_EQ(Headers(file), (std::vector<std::string>{"main", "script00", "script01", "script02"}));
  ASSERT_EQ(RuleDelete(0), 1);
  RuleSaveAll();
  EXPECT_EQ(Headers(file), (std::vector<std::string>{"main", "script00", "script01"}));
  EXPECT_EQ(Get("script00", "name"), "Two");
  EXPECT_EQ(Get("script01", "name"), "Three");
  while (RuleCount() > 0) RuleDelete(0);
  RuleSaveAll();
  EXPECT_EQ(zt::ReadFile(file), before);
}

TEST_F(Rules, Editing) {
  UseProfile("edit", "");
  ASSERT_EQ(RuleLoad(0), 0);
  DialogRule r{};
  for (int i = 0; i < RULE_CAPACITY; i++) {
    snprintf(r.name, sizeof r.name, "R%d", i);
    ASSERT_EQ(RuleAppend(&r), 1) << i;
  }
  EXPECT_EQ(RuleAppend(&r), 0);  // full
  EXPECT_EQ(RuleDuplicate(0), 0);
  EXPECT_EQ(RuleCount(), RULE_CAPACITY);

  EXPECT_EQ(RuleDelete(0), 1);
  EXPECT_STREQ(RuleGet(0)->name, "R1");
  EXPECT_EQ(RuleCount(), 99);
  EXPECT_EQ(RuleDuplicate(98), 1);  // the last one, into the freed place
  EXPECT_STREQ(RuleGet(99)->name, "R99");
  EXPECT_EQ(RuleDelete(99), 1);
  EXPECT_EQ(RuleDuplicate(0), 1);
  EXPECT_STREQ(RuleGet(0)->name, "R1");
  EXPECT_STREQ(RuleGet(1)->name, "R1");
  EXPECT_STREQ(RuleGet(2)->name, "R2");
  EXPECT_EQ(RuleSwap(2, 99), 1);
  EXPECT_STREQ(RuleGet(2)->name, "R99");
  EXPECT_STREQ(RuleGet(99)->name, "R2");
  struct {
    int (*op)(int);
    int i;
  } ignored[] = {{RuleDelete, -1}, {RuleDelete, 100}, {RuleDuplicate, -1}, {RuleDuplicate, 100}};
  for (auto& c : ignored) EXPECT_EQ(c.op(c.i), 0) << c.i;
  EXPECT_EQ(RuleSwap(0, 100), 0);
  EXPECT_EQ(RuleSwap(-1, 0), 0);
  EXPECT_EQ(RuleCount(), 100);

  // A reader's copy is bounded even when a writer left a text unterminated.
  memset(RuleGet(5)->name, 'x', sizeof r.name);
  ASSERT_TRUE(RuleCopy(5, &r));
  EXPECT_EQ(strlen(r.name), sizeof r.name - 1);
}

TEST(RuleTiming, ActiveNow) {
  // 14.12.2026 is a Monday.
  DialogRule wrap = Rule(0x100, 1380, 60, 127);
  DialogRule night = Rule(0x100, 1320, 360, 127);
  DialogRule monday = Rule(0x100, 0, 1440, 2);
  DialogRule mondayNight = Rule(0x100, 1380, 60, 2);
  DialogRule missing = Rule(0x10000100, 0, 1440, 127);
  DialogRule inactive = Rule(0x200, 0, 1440, 127);
  struct {
    const DialogRule* rule;
    int day, hour, minute, want;
  } cases[] = {
      {&wrap, 14, 23, 30, 1},   {&wrap, 15, 0, 30, 1},     {&wrap, 15, 1, 0, 0},
      {&wrap, 14, 22, 59, 0},   {&night, 14, 23, 0, 1},    {&night, 15, 5, 59, 1},
      {&night, 15, 6, 0, 0},    {&night, 14, 22, 0, 1},    {&monday, 14, 10, 0, 1},
      {&monday, 15, 10, 0, 0},  {&monday, 13, 23, 59, 0},  {&mondayNight, 14, 23, 30, 1},
      {&mondayNight, 15, 0, 30, 0},  // the weekday is the day of the moment asked about
      {&missing, 14, 10, 0, 0}, {&inactive, 14, 10, 0, 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(RuleActiveAt(c.rule, At(c.day, 12, 2026, c.hour, c.minute)), c.want)
        << c.rule->startTime << "-" << c.rule->endTime << " mask " << c.rule->weekDayMask << " on "
        << c.day << ". " << c.hour << ":" << c.minute;
}

TEST(RuleTiming, NextStart) {
  DialogRule monday = Rule(0x900, 480, 540, 2);  // 08:00-09:00, Mondays
  int32_t mon0800 = At(14, 12, 2026, 8, 0);
  int32_t nextMon0800 = At(21, 12, 2026, 8, 0);
  struct {
    int32_t now;
    int32_t nextStartMinute;  // the rule's nextStart
    int32_t want;
  } cases[] = {
      {At(14, 12, 2026, 10, 0), 0, nextMon0800},
      {At(14, 12, 2026, 8, 30), 0, At(14, 12, 2026, 8, 30)},
      {At(14, 12, 2026, 8, 30), At(14, 12, 2026, 8, 45) / 60, At(14, 12, 2026, 8, 45)},
      {At(14, 12, 2026, 8, 30), At(14, 12, 2026, 9, 30) / 60, nextMon0800},
      {At(13, 12, 2026, 23, 0), 0, mon0800},
      {At(14, 12, 2026, 7, 59), 0, mon0800},
      {At(14, 12, 2026, 9, 0), 0, nextMon0800},
      {At(10, 12, 2026, 12, 0), 0, mon0800},
  };
  for (auto& c : cases) {
    monday.nextStart = c.nextStartMinute;
    EXPECT_EQ(RuleNextStartAt(&monday, c.now), c.want) << c.now << " next " << c.nextStartMinute;
  }
  // Across the change to summer time the window still opens at 08:00 local.
  DialogRule daily = Rule(0x900, 480, 540, 127);
  // (29.3.2026: 02:00 becomes 03:00, so 08:00 is midnight + 7 hours.)
  EXPECT_EQ(RuleNextStartAt(&daily, At(28, 3, 2026, 12, 0)), TimeMake(29, 3, 2026) + 7 * 3600);
  EXPECT_EQ(RuleNextStartAt(&daily, TimeMake(29, 3, 2026) + 7 * 3600 + 1800),
            TimeMake(29, 3, 2026) + 7 * 3600 + 1800);
  // None: a window that wraps midnight, no weekday, module missing, inactive.
  DialogRule none[] = {Rule(0x900, 1380, 60, 127), Rule(0x900, 480, 540, 0x80),
                       Rule(0x10000900, 480, 540, 127), Rule(0x800, 480, 540, 127)};
  for (auto& r : none) EXPECT_EQ(RuleNextStartAt(&r, At(14, 12, 2026, 8, 30)), 0) << r.flags;
}

}  // namespace
