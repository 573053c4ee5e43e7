// rulelogic_test.cpp - the rules pane's cells, editor clamps and enabling
// rules, as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gui/rulelogic.h"

namespace {

// The rest of the rule stays zero, with empty texts, so a test sets just the fields it is about.
// The default mask 127 is every weekday.
DialogRule Rule(uint32_t flags, uint16_t mask = 127) {
  DialogRule r = {};
  r.flags = flags;
  r.weekDayMask = mask;
  return r;
}

// Bit 0 is Sunday and bit 6 Saturday, but the text runs from Monday to Sunday. Three or more days
// in a row become a range, two stay a list: 0x77 lacks only Wednesday and gives "Mo,Di,Do-So".
// Sunday and Monday are not joined across the week's end, and bit 7 is ignored.
TEST(RuleLogic, WeekdayTexts) {
  struct Case {
    uint16_t mask;
    const char* text;
  } cases[] = {
      {127, "Täglich"},  {0, "keine"},         {0x3E, "Mo-Fr"},       {0x41, "Sa,So"},
      {0x2A, "Mo,Mi,Fr"}, {0x03, "Mo,So"},      {0x01, "So"},          {0x7E, "Mo-Sa"},
      {0x77, "Mo,Di,Do-So"}, {0x80 | 0x3E, "Mo-Fr"}, {0x80, "keine"}, {0x06, "Mo,Di"},
  };
  for (const Case& c : cases) EXPECT_EQ(GuiRuleWeekdays(c.mask).toStdString(), c.text) << c.mask;
  // the boxes Monday to Sunday make the mask of every day
  uint16_t mask = 0;
  // The result can reach 127 only if the boxes cover all seven day bits between them.
  for (int box = 0; box < 7; box++) mask |= GuiRuleWeekdayBit(box);
  EXPECT_EQ(mask, 127);
  EXPECT_EQ(GuiRuleWeekdayBit(0), 0x02);  // Monday
  EXPECT_EQ(GuiRuleWeekdayBit(6), 0x01);  // Sunday
}

// Times are minutes since midnight, so 17:30 is 1050. An end of 00:00 becomes 1440, and an end
// equal to the start is moved one minute on, so the span is never empty. An end before the start
// is kept, as the span then runs over midnight.
TEST(RuleLogic, TimesAreClampedAndAnEndEqualToTheStartFollowsIt) {
  struct Case {
    // Start hour, start minute, end hour, end minute, as typed.
    int in[4];
    int shown[4];  // the edits after clamping
    uint16_t start, end;
  } cases[] = {
      {{8, 0, 17, 30}, {8, 0, 17, 30}, 480, 1050},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 1440},            // end 00:00 is midnight
      {{24, 60, 25, 99}, {23, 59, 23, 59}, 1439, 1440},  // clamped; end equal to the start
      {{10, 0, 10, 0}, {10, 0, 10, 0}, 600, 601},
      {{23, 0, 1, 0}, {23, 0, 1, 0}, 1380, 60},          // over midnight
      {{12, 0, 10, 0}, {12, 0, 10, 0}, 720, 600},
      {{23, 59, 0, 0}, {23, 59, 0, 0}, 1439, 1440},
  };
  for (const Case& c : cases) {
    DialogRule r = Rule(0);
    // The clamped values are written back into the array, as the edits must show what was stored.
    // The table row itself is const.
    int times[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
    GuiRuleReadTimes(times, &r);
    EXPECT_EQ(std::vector<int>(times, times + 4), std::vector<int>(c.shown, c.shown + 4)) << c.start;
    EXPECT_EQ(r.startTime, c.start);
    EXPECT_EQ(r.endTime, c.end);
  }
  DialogRule r = Rule(0);
  r.startTime = 75;
  r.endTime = 1440;
  int times[4];
  // The way back: 75 is 1:15, and 1440 is shown as 0:00. An hour of 24 would be clamped to 23 when
  // the edits are read again.
  GuiRuleShowTimes(r, times);
  EXPECT_EQ(std::vector<int>(times, times + 4), std::vector<int>({1, 15, 0, 0}));
}

// The repetition is stored in minutes and shown in the largest unit that divides it evenly: 120 is
// 2 hours, but 90 stays 90 minutes. Zero is shown as 0 days.
TEST(RuleLogic, RepetitionIsShownByDivisibilityAndCapped) {
  struct Shown {
    uint16_t repeat;
    int count, unit;
  } shown[] = {
      {0, 0, GUI_RULE_DAYS},      {1440, 1, GUI_RULE_DAYS},   {2880, 2, GUI_RULE_DAYS},
      {60, 1, GUI_RULE_HOURS},    {120, 2, GUI_RULE_HOURS},   {90, 90, GUI_RULE_MINUTES},
      {65535, 65535, GUI_RULE_MINUTES},
  };
  for (const Shown& s : shown) {
    // No row expects -1, so an output the function failed to set would be noticed.
    int count = -1, unit = -1;
    GuiRuleShowRepeat(s.repeat, &count, &unit);
    EXPECT_EQ(count, s.count) << s.repeat;
    EXPECT_EQ(unit, s.unit) << s.repeat;
  }
  // Reading caps twice: the count itself at 65535, and the product in minutes at 65535. 50 days
  // are 72000 minutes, which would wrap to 6464 in the 16-bit field; the edit keeps its 50.
  struct Read {
    int count, unit;
    uint16_t before;
    int countAfter;
    uint16_t repeat;
    bool nextStartCleared;
  } reads[] = {
      {5, GUI_RULE_HOURS, 300, 5, 300, false},  // unchanged: the next start stays
      {2, GUI_RULE_HOURS, 60, 2, 120, true},
      {70000, GUI_RULE_MINUTES, 0, 65535, 65535, true},
      {50, GUI_RULE_DAYS, 0, 50, 65535, true},  // 72000 minutes
      {0, GUI_RULE_DAYS, 1440, 0, 0, true},
  };
  for (const Read& c : reads) {
    DialogRule r = Rule(0);
    r.repeat = c.before;
    // Any value but 0 will do: a changed repetition must reset the next start to 0, an unchanged
    // one must leave it alone.
    r.nextStart = 12345;
    int count = c.count;
    GuiRuleReadRepeat(&count, c.unit, &r);
    EXPECT_EQ(count, c.countAfter) << c.count;
    EXPECT_EQ(r.repeat, c.repeat) << c.count;
    EXPECT_EQ(r.nextStart, c.nextStartCleared ? 0 : 12345) << c.count;
  }
}

// The function returns an index into kGuiRuleDelays. A delay between two choices goes up to the
// next, so 7 becomes 10, and one above 30 falls back to 30.
TEST(RuleLogic, DelayChoices) {
  struct Case {
    int delay, seconds;
  } cases[] = {{0, 0}, {5, 5}, {7, 10}, {10, 10}, {26, 30}, {30, 30}, {31, 30}, {600, 30}};
  for (const Case& c : cases) EXPECT_EQ(kGuiRuleDelays[GuiRuleDelayChoice(c.delay)], c.seconds) << c.delay;
}

// For the repetition, an inactive rule is reported first, then a missing weekday, then a
// repetition of 0, and only then is the next start looked at. A next start of 0 reads as not
// active, and one already past as due at once.
TEST(RuleLogic, RowCells) {
  struct Case {
    uint32_t flags;
    uint16_t mask, repeat;
    int32_t next;
    const char* target;
    const char* repetition;
    // 1 needs the active bit 0x100, at least one real weekday and a module that is present. A
    // missing module changes the kind but leaves the target text as it is.
    int kind;
  } cases[] = {
      {0, 127, 0, 0, "---", "---", 0},
      {0x200 | 0x800, 127, 60, 0, "nicht aktiv", "nicht aktiv", 0},
      {0x100 | 0x200, 127, 0, 0, "0*=10*", "---", 1},
      {0x100 | 0x800, 0, 60, 0, "---", "kein Tag definiert", 0},
      {0x100 | 0x800, 127, 0, 0, "---", "keine Wiederholung", 1},
      {0x100 | 0x800, 127, 60, 0, "---", "nicht aktiv", 1},
      {0x100 | 0x800, 127, 60, 1710403000, "---", "sobald möglich", 1},
      {0x100 | 0x800, 127, 60, 1710403600, "---", "14.3., 09:06 Uhr", 1},
      {0x10000100 | 0x200, 127, 0, 0, "0*=10*", "---", 0},  // module missing
      {0x100, 0x80, 0, 0, "---", "---", 0},                  // no weekday
  };
  // The two next starts in the table lie 500 seconds before and 100 seconds after this time. The
  // later one is 09:06:40, shown without its seconds.
  const int32_t now = 1710403500;  // 14.03.2024 09:05:00 in Berlin
  for (const Case& c : cases) {
    DialogRule r = Rule(c.flags, c.mask);
    r.repeat = c.repeat;
    // Each row has a target, so "---" in that cell comes from the flags and not from an empty
    // text.
    strcpy(r.target, "0*=10*");
    EXPECT_EQ(GuiRuleTargetText(r).toStdString(), c.target) << std::hex << c.flags;
    EXPECT_EQ(GuiRuleRepeatText(r, c.next, now).toStdString(), c.repetition) << std::hex << c.flags;
    EXPECT_EQ(GuiRuleRowKind(r), c.kind) << std::hex << c.flags;
  }
}

// The controls a rule lets the user change, named in a fixed order.
std::string Enabled(const GuiRuleEnabling& on) {
  const std::pair<bool, const char*> names[] = {
      {on.add, "add"},       {on.module, "module"}, {on.weekdays, "weekdays"}, {on.daily, "daily"},
      {on.repeat, "repeat"}, {on.once, "once"},     {on.source, "source"},     {on.target, "target"},
      {on.dsn, "dsn"},       {on.dsnLogin, "login"}, {on.directory, "directory"}, {on.redirectHeading, "redirect"},
  };
  std::string out;
  for (const auto& [set, name] : names)
    if (set) out += (out.empty() ? "" : " ") + std::string(name);
  return out;
}

// An inactive rule, a missing module, active dialog handling or a false enable leaves just the
// module choice. Bit 0x2000 locks the module and, for a new rule, adding it. Bit 0x100000 locks
// the target even with 0x200 set.
TEST(RuleLogic, EnablingRules) {
  // This row still lacks "daily", because its mask already has every day, and "add", because the
  // rule is not new.
  const uint32_t all = 0x100 | 0x10 | 0x200 | 0x400 | 0x800 | 0x4000;
  struct Case {
    const char* what;
    uint32_t flags;
    uint16_t mask;
    // With dsnChosen false the data source can be changed but not its login.
    bool newRule, named, enable, dialogsActive, dsnChosen;
    const char* enabled;
  } cases[] = {
      {"every bit", all, 127, false, true, true, false, true,
       "module weekdays repeat once source target dsn login directory"},
      {"dialog handling active", all, 127, false, true, true, true, true, "module"},
      {"module missing", all | 0x10000000, 127, false, true, true, false, true, "module"},
      {"inactive", all & ~0x100u, 127, false, true, true, false, true, "module"},
      {"not asked", all, 127, false, true, false, false, true, "module"},
      {"some days", 0x100, 0x3E, false, true, true, false, false, "module weekdays daily"},
      {"internal", 0x100 | 0x800 | 0x2000, 0x3E, false, true, true, false, false, "weekdays daily repeat"},
      {"network requests only", 0x100 | 0x200 | 0x100000, 127, false, true, true, false, false, "module weekdays"},
      {"default data source", 0x100 | 0x10, 127, false, true, true, false, false, "module weekdays dsn"},
      {"redirects", 0x100 | 0x400 | 0x1000, 127, false, true, true, false, false,
       "module weekdays source redirect"},
      {"new rule with a module", 0x100, 127, true, true, true, false, false, "add module weekdays"},
      {"new rule without one", 0x100, 127, true, false, false, false, false, "module"},
      {"new internal rule", 0x100 | 0x2000, 127, true, true, true, false, false, "weekdays"},
  };
  for (const Case& c : cases) {
    DialogRule r = Rule(c.flags, c.mask);
    if (c.named) strcpy(r.name, "Demo Dialog");
    // Comparing the whole list makes a control enabled by mistake fail as surely as a missing one.
    EXPECT_EQ(Enabled(GuiRuleEnable(r, c.newRule, c.enable, c.dialogsActive, c.dsnChosen)), c.enabled) << c.what;
  }
}

}  // namespace
