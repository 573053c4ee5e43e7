// rulelogic.cpp - the computations of the rules pane (see rulelogic.h).
#include "gui/rulelogic.h"

#include <algorithm>

#include "common/time.h"

// Turns rules into row texts and editor values, and editor input back into rule fields. The Show
// functions split stored minutes for the edits; the Read functions clamp the input, correct the
// caller's values in place and store minutes again. GuiRuleEnable derives the state of the
// controls from the rule's flags. No state is kept between calls. The delays must stay in
// ascending order, as GuiRuleDelayChoice takes the first that is large enough.
const int kGuiRuleDelays[GUI_RULE_DELAYS] = {0, 1, 2, 3, 4, 5, 10, 15, 20, 25, 30};

namespace {

// Indexed by check box number, Monday first, while in the mask Sunday is bit 0 and Monday bit 1.
const char* const kDays[7] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};

bool Active(const DialogRule& r) { return r.flags & GUI_RULE_ACTIVE; }

}  // namespace

QString GuiRuleWeekdays(uint16_t mask) {
  mask &= 0x7F;
  if (mask == 0x7F) return QString::fromUtf8("Täglich");
  if (mask == 0) return QStringLiteral("keine");
  QString text;
  for (int d = 0; d < 7;) {
    if (!(mask & GuiRuleWeekdayBit(d))) {
      d++;
      continue;
    }
    // Extends the run to its last set day. Mask 0x3E gives "Mo-Fr"; 0x43 gives "Mo,Sa,So", since a
    // run of two is joined by a comma.
    int last = d;
    while (last + 1 < 7 && (mask & GuiRuleWeekdayBit(last + 1))) last++;
    if (!text.isEmpty()) text += u',';
    text += QString::fromLatin1(kDays[d]);
    if (last > d) text += QString::fromLatin1(last - d == 1 ? "," : "-") + QString::fromLatin1(kDays[last]);
    d = last + 1;
  }
  return text;
}

QString GuiRuleTargetText(const DialogRule& r) {
  if (!(r.flags & GUI_RULE_ANSWERS)) return QStringLiteral("---");
  if (!Active(r)) return QStringLiteral("nicht aktiv");
  // strnlen stops at the field's end, so a target that fills it without a NUL is read correctly.
  return QString::fromLatin1(r.target, qsizetype(strnlen(r.target, sizeof r.target)));
}

QString GuiRuleRepeatText(const DialogRule& r, int32_t next, int32_t now) {
  if (!(r.flags & GUI_RULE_TIMED)) return QStringLiteral("---");
  if (!Active(r)) return QStringLiteral("nicht aktiv");
  if (!(r.weekDayMask & 0x7F)) return QStringLiteral("kein Tag definiert");
  if (r.repeat == 0) return QStringLiteral("keine Wiederholung");
  if (next == 0) return QStringLiteral("nicht aktiv");
  // A start that is due or already past falls through to the last text.
  if (next > now) return QString::fromLatin1(TimeFormatShort(next));
  return QString::fromUtf8("sobald möglich");
}

int GuiRuleRowKind(const DialogRule& r) {
  // Comparing both bits at once requires the active bit set and the missing bit clear.
  return (r.flags & (GUI_RULE_MODULE_MISSING | GUI_RULE_ACTIVE)) == GUI_RULE_ACTIVE && (r.weekDayMask & 0x7F) ? 1 : 0;
}

void GuiRuleShowTimes(const DialogRule& r, int times[4]) {
  times[0] = r.startTime / 60;
  times[1] = r.startTime % 60;
  // An end of 1440 gives hour 24, which the remainder turns into 0.
  times[2] = (r.endTime / 60) % 24;
  times[3] = r.endTime % 60;
}

void GuiRuleReadTimes(int times[4], DialogRule* r) {
  for (int i = 0; i < 4; i++) times[i] = std::clamp(times[i], 0, i % 2 ? 59 : 23);
  r->startTime = uint16_t(times[0] * 60 + times[1]);
  int end = times[2] * 60 + times[3];
  // Comes before the comparison with the start, so 00:00 to 00:00 becomes the whole day, 0 to
  // 1440, and not a single minute.
  if (end == 0) end = 1440;
  // An end before the start is a window over midnight, as the server takes it.
  if (r->startTime == end) end = r->startTime + 1;
  r->endTime = uint16_t(end);
}

void GuiRuleShowRepeat(uint16_t repeat, int* count, int* unit) {
  if (repeat % 1440 == 0) {
    *count = repeat / 1440;
    *unit = GUI_RULE_DAYS;
  } else if (repeat % 60 == 0) {
    *count = repeat / 60;
    *unit = GUI_RULE_HOURS;
  } else {
    *count = repeat;
    *unit = GUI_RULE_MINUTES;
  }
}

void GuiRuleReadRepeat(int* count, int unit, DialogRule* r) {
  *count = std::clamp(*count, 0, 65535);
  const int64_t factor = unit == GUI_RULE_DAYS ? 1440 : unit == GUI_RULE_HOURS ? 60 : 1;
  // 100 days would be 144000 minutes and are stored as 65535, while *count stays 100.
  const auto minutes = uint16_t(std::min<int64_t>(*count * factor, 65535));
  // Reading back an unchanged repeat must not discard the start already planned.
  if (minutes == r->repeat) return;
  r->repeat = minutes;
  r->nextStart = 0;
}

int GuiRuleDelayChoice(int delay) {
  // A delay of 7 picks index 6 (10 seconds); 60 exceeds them all and gets the last, 30.
  for (int i = 0; i < GUI_RULE_DELAYS; i++)
    if (kGuiRuleDelays[i] >= delay) return i;
  return GUI_RULE_DELAYS - 1;
}

GuiRuleEnabling GuiRuleEnable(const DialogRule& r, bool newRule, bool enable, bool dialogsActive, bool dsnChosen) {
  const uint32_t f = r.flags;
  // Most controls hang on this; add, module and the heading do not, so they ignore enable and the
  // active bit.
  const bool e = enable && !dialogsActive && !(f & GUI_RULE_MODULE_MISSING) && (f & GUI_RULE_ACTIVE);
  const bool internal = f & GUI_RULE_INTERNAL;
  GuiRuleEnabling on = {};
  on.add = newRule && r.name[0] && !internal;
  on.module = !internal;
  on.weekdays = e;
  on.daily = e && (r.weekDayMask & 0x7F) != 0x7F;
  on.repeat = e && (f & GUI_RULE_TIMED);
  // Builds on repeat, so it also needs a timed rule.
  on.once = on.repeat && !internal;
  on.source = e && (f & GUI_RULE_PLACES);
  on.target = e && (f & GUI_RULE_ANSWERS) && !(f & GUI_RULE_NETWORK_ONLY);
  on.dsn = e && (f & GUI_RULE_ODBC);
  on.dsnLogin = on.dsn && dsnChosen;
  on.directory = e && (f & GUI_RULE_DIRECTORY);
  on.redirectHeading = f & GUI_RULE_REDIRECTS;
  return on;
}
