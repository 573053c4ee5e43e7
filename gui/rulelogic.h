// rulelogic.h - what the rules pane computes, apart from its windows: the
// cells of a rule's row, the editor's clamps and choices, and which editor
// controls a rule lets the user change.
#pragma once

#include <QString>
#include <cstdint>

#include "server/dialog_rule.h"

// Rule bits the pane reads (module flags and the rule's own).
enum : uint32_t {
  GUI_RULE_ODBC = 0x10,
  GUI_RULE_ACTIVE = 0x100,
  GUI_RULE_ANSWERS = 0x200,
  GUI_RULE_PLACES = 0x400,
  GUI_RULE_TIMED = 0x800,
  GUI_RULE_REDIRECTS = 0x1000,
  GUI_RULE_INTERNAL = 0x2000,
  GUI_RULE_DIRECTORY = 0x4000,
  GUI_RULE_NETWORK_ONLY = 0x100000,
  GUI_RULE_MODULE_MISSING = 0x10000000,
};

// The delay choices in seconds, in the order of their drop list.
enum : int { GUI_RULE_DELAYS = 11 };
extern const int kGuiRuleDelays[GUI_RULE_DELAYS];

// "Wochentage": "Täglich", "keine", or the set days Monday to Sunday with
// runs joined ("Mo-Fr", "Sa,So", "Mo,Mi,Fr"); no run wraps from Sunday.
QString GuiRuleWeekdays(uint16_t mask);
// Weekday check box i (0 = Monday) stands for this mask bit.
inline uint16_t GuiRuleWeekdayBit(int box) { return uint16_t(1u << ((box + 1) % 7)); }
// "Ziel" and "Wiederholung"; next is RuleNextStart's answer, now the time
// (both seconds since 1970).
QString GuiRuleTargetText(const DialogRule& rule);
QString GuiRuleRepeatText(const DialogRule& rule, int32_t next, int32_t now);
// A row's item data: 1 (drawn black) when active, its module present and
// a weekday set; else 0 (grey).
int GuiRuleRowKind(const DialogRule& rule);

// The time edits {start hour, start minute, end hour, end minute} of a
// rule (an end of 1440 shows as 00:00), and back: clamped in place (the
// caller rewrites the edits), an end of 0 meaning midnight, an end equal
// to the start moved to one minute after it; an end before the start stays
// (the window runs over midnight).
void GuiRuleShowTimes(const DialogRule& rule, int times[4]);
void GuiRuleReadTimes(int times[4], DialogRule* rule);

// Repetition units of the drop list.
enum : int { GUI_RULE_MINUTES = 0, GUI_RULE_HOURS = 1, GUI_RULE_DAYS = 2 };
// The count and unit shown for repeat: days when divisible by 1440 (also
// 0), else hours when by 60, else minutes.
void GuiRuleShowRepeat(uint16_t repeat, int* count, int* unit);
// Takes count (clamped in place to 65535) in the unit; at most 65535
// minutes; a changed repeat clears nextStart.
void GuiRuleReadRepeat(int* count, int unit, DialogRule* rule);
// The delay choice shown for a delay: the first not below it, else the
// last.
int GuiRuleDelayChoice(int delay);

// Which editor controls are enabled for the current record. enable is the
// caller's wish; dialog handling running, a missing module or an inactive
// rule take it back.
struct GuiRuleEnabling {
  bool add, module, weekdays, daily, repeat, once, source, target, dsn, dsnLogin, directory;
  bool redirectHeading;  // "Leite Verbindungen um auf" instead of "Starte Verbindungen als"
};
GuiRuleEnabling GuiRuleEnable(const DialogRule& rule, bool newRule, bool enable, bool dialogsActive,
                              bool dsnChosen);
