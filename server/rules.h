// rules.h - the rules and the shared rule store, linked into the server, the
// GUI and the watchdog.
//
// The store "shared_dialog_info" holds up to 100 DialogRule records in
// priority order. The first program to map it fills it from the profile
// sections "script00" to "script99"; later openers keep its contents, so the
// GUI's edits reach the running server through the store and the store
// outlives a server restart while the watchdog keeps it mapped. No lock
// guards it between programs: RuleGet gives the record in place (for the
// GUI's editor and the server's single-field updates); readers that need a
// consistent view copy it out with RuleCopy, which bounds its texts.
//
// Saving writes the rules in order as "script00" ... and deletes the
// sections behind the last rule, so rules are renumbered without gaps.
// Loading deletes the sections without a rule, so neither leaves an empty
// section in the profile.
// The password `dsnpass` is plain in the store (the GUI's rules pane shows
// and edits it there) and enciphered in the profile.
#pragma once

#include <cstdint>

#include "server/dialog_rule.h"

// Maps the store and fills it when it is new; the rule count, or -1 when it
// cannot be mapped and failSafe is 0. With failSafe the program works on a
// private copy after "fail safe mode: allocated local instead of global
// shared memory".
int RuleLoad(int failSafe);
// Unmaps the store (program end).
void RuleUnload();
int RuleStorePresent();
int RuleCount();
// Rule i in place; null when out of range or not mapped.
DialogRule* RuleGet(int i);
// Copies rule i out with every text NUL-terminated within its field; 1 or 0.
int RuleCopy(int i, DialogRule* out);

// Server start: marks rules whose module is missing (0x10000000); the number
// of rules changed (saved when any).
int RuleValidateModules();
// Takes flags and names of installed modules; the number of changes (saved
// when any).
int RuleRefreshFromModules();
// Appends a rule for every scanned internal module (0x2000) that has none;
// the number added.
int RuleAddInternal();
// Writes the store to the profile.
void RuleSaveAll();

// Editing (the GUI's rule editor). Out-of-range indices and a full store do
// nothing; 1 when done, else 0.
int RuleAppend(const DialogRule* rule);
int RuleDelete(int i);
int RuleDuplicate(int i);
int RuleSwap(int i, int j);
// The template of an internal rule: all zero but endTime 1440, weekDayMask
// 127, repeat 1 and fOnce 1.
void RuleInternalTemplate(DialogRule* rule);

// 1 when the rule is active at the time (0: now): active, module present,
// today's weekday in the mask and the minute inside the window (a window
// whose start is not before its end wraps midnight).
int RuleActiveNow(const DialogRule* rule);
int RuleActiveAt(const DialogRule* rule, int32_t time);
// Next timed start (seconds since 1970) at or after the time (0: now), 0
// when none; windows that wrap midnight give none.
int32_t RuleNextStart(const DialogRule* rule);
int32_t RuleNextStartAt(const DialogRule* rule, int32_t time);
