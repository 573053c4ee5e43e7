// dialog_rule.h - the rule record and the shared rule store, shared by the
// server, the GUI and the watchdog.
//
// A rule binds a dialog module to the calls, requests and times it runs for.
// Rules stand in priority order in the store "shared_dialog_info", which all
// three programs map; the GUI edits records in place while the server reads
// them, so the layout is byte-exact (1056 bytes, no pointers) and every change
// is one aligned store of a 16- or 32-bit field or a text copy. Readers copy
// a rule out (RuleCopy in server/rules.h) and bound its texts before use.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
  RULE_CAPACITY = 100,
  RULE_TEXT_SIZE = 128,
  RULE_PATH_SIZE = 260,
};

struct DialogRule {
  char name[128];        // the module's display name
  char source[128];      // own number for placed calls; forwarding target
  char target[128];      // called-number rule "pattern=replacement"
  uint32_t flags;        // DialogModuleFlags and rule bits
  uint16_t startTime;    // minute of the day the window opens, 0 to 1439
  uint16_t endTime;      // minute of the day it closes, 1 to 1440
  uint16_t weekDayMask;  // bit 0 Sunday ... bit 6 Saturday
  uint16_t repeat;       // minutes between timed starts, 0 not timed
  int32_t nextStart;     // minutes since 1970 before which no timed start
  int32_t fOnce;         // at most one running instance of a timed rule
  uint16_t delay;        // seconds a call rings before the rule takes it
  char dsn[128];
  char dsnuser[128];
  char dsnpass[128];     // plain in the store, enciphered in the profile
  uint16_t reserved;
  int32_t adindex;       // 0 default directory profile, n profile n - 1
  char resource[260];    // path handed to the dialog
};
static_assert(sizeof(DialogRule) == 1056);
static_assert(offsetof(DialogRule, flags) == 384);
static_assert(offsetof(DialogRule, startTime) == 388);
static_assert(offsetof(DialogRule, weekDayMask) == 392);
static_assert(offsetof(DialogRule, nextStart) == 396);
static_assert(offsetof(DialogRule, fOnce) == 400);
static_assert(offsetof(DialogRule, delay) == 404);
static_assert(offsetof(DialogRule, dsn) == 406);
static_assert(offsetof(DialogRule, dsnuser) == 534);
static_assert(offsetof(DialogRule, dsnpass) == 662);
static_assert(offsetof(DialogRule, adindex) == 792);
static_assert(offsetof(DialogRule, resource) == 796);

// "shared_dialog_info": rules 0 to count - 1 are valid; capacity is 0 in a
// store that nobody has filled yet.
struct DialogRuleStore {
  int32_t count;
  int32_t capacity;
  DialogRule rules[RULE_CAPACITY];
};
static_assert(sizeof(DialogRuleStore) == 105608);
static_assert(offsetof(DialogRuleStore, rules) == 8);
