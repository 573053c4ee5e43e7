// rules.cpp - the rule store, rule loading and saving, and rule timing (see
// rules.h).
#include "server/rules.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/profile.h"
#include "common/shm.h"
#include "common/strings.h"
#include "common/time.h"
#include "server/dialog_context.h"
#include "server/plugins.h"

namespace {

// Keeps the dialog rules in one store, in shared memory or in private memory in fail safe mode,
// and moves them between that store and the profile. RuleLoad comes first and either adopts a
// store that is already filled or fills it from the profile sections. The editing functions change
// only the store, and RuleSaveAll writes it back; the two module checks call it themselves when
// they changed something. Those checks look modules up in the scan lists, so they depend on an
// earlier plug-in scan. The timing functions work on a single rule and need no store.
ShmSection g_section = {-1, nullptr, 0};
DialogRuleStore* g_store = nullptr;
// Tells RuleUnload how the store was obtained: true for calloc, false for the shared section.
bool g_private = false;

template <size_t N>
void Bound(char (&text)[N]) {
  text[N - 1] = 0;
}

// Forces a final zero into each text field, as a record in shared memory can be written by another
// program and need not be terminated.
void BoundAll(DialogRule* r) {
  Bound(r->name);
  Bound(r->source);
  Bound(r->target);
  Bound(r->dsn);
  Bound(r->dsnuser);
  Bound(r->dsnpass);
  Bound(r->resource);
}

void ReadRule(const char* section, DialogRule* r) {
  memset(r, 0, sizeof *r);
  ProfileGetString(section, "name", r->name, sizeof r->name);
  if (!r->name[0]) return;  // no rule here: the section is deleted unread
  ProfileGetString(section, "source", r->source, sizeof r->source);
  ProfileGetString(section, "target", r->target, sizeof r->target);
  r->flags = static_cast<uint32_t>(ProfileGetInt(section, "flags"));
  uint16_t start = static_cast<uint16_t>(ProfileGetInt(section, "startTime"));
  uint16_t end = static_cast<uint16_t>(ProfileGetInt(section, "endTime"));
  // Times are minutes of the day. A start past 1439 becomes 1439; an end of 0 or past 1440 becomes
  // 1440, the end of the day, so that an end of 0 does not make an empty window.
  r->startTime = start > 1439 ? 1439 : start;
  r->endTime = end == 0 || end > 1440 ? 1440 : end;
  r->weekDayMask = static_cast<uint16_t>(ProfileGetInt(section, "weekDayMask"));
  r->repeat = static_cast<uint16_t>(ProfileGetInt(section, "repeat"));
  r->nextStart = ProfileGetInt(section, "nextStart");
  r->fOnce = ProfileGetYesNo(section, "fOnce");
  uint16_t delay = static_cast<uint16_t>(ProfileGetInt(section, "delay"));
  r->delay = delay > 30 ? 30 : delay;
  ProfileGetString(section, "dsn", r->dsn, sizeof r->dsn);
  ProfileGetString(section, "dsnuser", r->dsnuser, sizeof r->dsnuser);
  ProfileGetPassword(section, "dsnpass", r->dsnpass, sizeof r->dsnpass);
  r->adindex = ProfileGetInt(section, "adindex");
  ProfileGetPath(section, "resource", r->resource, sizeof r->resource);
}

void WriteRule(const char* section, const DialogRule& stored) {
  DialogRule r = stored;  // a bounded copy: the GUI may be writing the record
  BoundAll(&r);
  // Every key written is a committed rewrite of the profile. A key with an
  // empty value is removed at once instead of being written empty and then
  // purged, and the password is enciphered anew only when it changed: saving
  // rules that did not change rewrites nothing.
  auto text = [&](const char* key, const char* value) {
    ProfileSetString(section, key, value && *value ? value : nullptr);
  };
  text("name", r.name);
  text("source", r.source);
  text("target", r.target);
  // The top four bits are left out of the profile: 0x10000103 is saved as 0x00000103.
  ProfileSetInt(section, "flags", static_cast<int32_t>(r.flags & 0x0FFFFFFF));
  ProfileSetInt(section, "startTime", r.startTime);
  ProfileSetInt(section, "endTime", r.endTime);
  ProfileSetInt(section, "weekDayMask", r.weekDayMask);
  ProfileSetInt(section, "repeat", r.repeat);
  ProfileSetInt(section, "nextStart", r.nextStart);
  ProfileSetYesNo(section, "fOnce", r.fOnce != 0);
  ProfileSetInt(section, "delay", r.delay);
  text("dsn", r.dsn);
  text("dsnuser", r.dsnuser);
  if (!r.dsnpass[0]) {
    text("dsnpass", nullptr);
  } else {
    char current[sizeof r.dsnpass + 1] = "";
    ProfileGetPassword(section, "dsnpass", current, sizeof current);
    if (strcmp(current, r.dsnpass) != 0) ProfileSetPassword(section, "dsnpass", r.dsnpass);
    // Wipes the plain password from the stack; explicit_bzero is used because a plain memset
    // before the end of the scope may be optimized away.
    explicit_bzero(current, sizeof current);
  }
  ProfileSetInt(section, "adindex", r.adindex);
  // The resource path moves with its rule when the rules are renumbered;
  // left behind it would be deleted with the old section or handed to
  // another rule.
  if (r.resource[0]) {
    ProfileSetPath(section, "resource", r.resource);
  } else {
    text("resource", nullptr);
  }
  ProfilePurgeSection(section);
}

// Two digits at least: rule 7 is stored in script07, rule 12 in script12. The number is the rule's
// position in the store.
void SectionName(char* out, size_t size, int i) { snprintf(out, size, "script%02d", i); }

// Ignores case, unlike the module lookup, so a rule whose name differs only in case is enough to
// keep RuleAddInternal from adding another.
bool HasRuleNamed(const char* name) {
  int n = RuleCount();
  for (int i = 0; i < n; i++) {
    DialogRule r;
    if (RuleCopy(i, &r) && strcasecmp(r.name, name) == 0) return true;
  }
  return false;
}

// The stored capacity is limited to RULE_CAPACITY, because the rules array has no more room
// whatever the shared memory says.
int Capacity() {
  if (!g_store) return 0;
  int c = g_store->capacity;
  return c < 0 ? 0 : (c > RULE_CAPACITY ? RULE_CAPACITY : c);
}

// Loaded atomically and clamped to 0..Capacity(), since other programs can change it: with a
// capacity of 20, a stored count of 25 is read as 20 and -1 as 0.
int Count() {
  if (!g_store) return 0;
  int n = std::atomic_ref<int32_t>(g_store->count).load();
  return n < 0 ? 0 : (n > Capacity() ? Capacity() : n);
}

void SetCount(int n) { std::atomic_ref<int32_t>(g_store->count).store(n); }

}  // namespace

int RuleLoad(int failSafe) {
  if (!g_store) {
    if (ShmOpen(&g_section, "shared_dialog_info", sizeof(DialogRuleStore))) {
      g_store = static_cast<DialogRuleStore*>(g_section.view);
      g_private = false;
    } else {
      LogWrite("can't open shared dialog info: %s", strerror(errno));
      if (!failSafe) return -1;
      // Zeroed memory matters here: the capacity of 0 is what sends a private store on to the
      // loading from the profile below.
      g_store = static_cast<DialogRuleStore*>(calloc(1, sizeof(DialogRuleStore)));
      if (!g_store) return -1;
      g_private = true;
      LogWrite("fail safe mode: allocated local instead of global shared memory");
    }
  }
  if (g_store->capacity != 0) {
    // Another program filled the store: keep its rules.
    RuleAddInternal();
    RuleRefreshFromModules();
    return Count();
  }
  // Must be set before the loop, as RuleAppend refuses a rule while the capacity is 0.
  g_store->capacity = RULE_CAPACITY;
  SetCount(0);
  ProfileDeleteSection("script");
  for (int i = 0; i < RULE_CAPACITY; i++) {
    char section[24];
    SectionName(section, sizeof section, i);
    DialogRule r;
    ReadRule(section, &r);
    // Sections without a name leave no gap in the store: if script01 is empty, the rule of
    // script02 becomes rule 1, and the next save writes it to script01.
    if (!r.name[0]) {
      ProfileDeleteSection(section);
      continue;
    }
    // Modules are looked up by exact name, so the German name is replaced before the rule enters
    // the store. The profile keeps the old one until the next save.
    if (strcmp(r.name, "ZUVABOX Anrufbeantworter") == 0)
      StrLCpy(r.name, "ZUVABOX Voicemail", sizeof r.name);
    ProfilePurgeSection(section);
    RuleAppend(&r);
  }
  return Count();
}

void RuleUnload() {
  if (!g_store) return;
  if (g_private)
    free(g_store);
  else
    ShmClose(&g_section);
  // Clearing the pointer makes a later RuleLoad open the store again. Pointers from RuleGet are
  // invalid from here on.
  g_store = nullptr;
  g_private = false;
}

int RuleStorePresent() { return g_store ? 1 : 0; }

int RuleCount() { return Count(); }

// Returns the live record, whose text may be unterminated or changing; RuleCopy gives a bounded
// copy for reading. After a delete, duplicate or swap the pointer may show another rule.
DialogRule* RuleGet(int i) {
  if (!g_store || i < 0 || i >= Count()) return nullptr;
  return &g_store->rules[i];
}

int RuleCopy(int i, DialogRule* out) {
  DialogRule* r = RuleGet(i);
  if (!r || !out) return 0;
  memcpy(static_cast<void*>(out), r, sizeof *out);
  BoundAll(out);
  return 1;
}

int RuleValidateModules() {
  int changed = 0;
  int n = RuleCount();
  for (int i = 0; i < n; i++) {
    DialogRule* r = RuleGet(i);
    if (!r) break;
    std::atomic_ref<uint32_t> flags(r->flags);
    uint32_t f = flags.load();
    // Inactive and forwarding rules are not checked, so their missing flag stays as it was.
    if (!(f & DMF_RULE_ACTIVE) || (f & DMF_FORWARDING)) continue;
    DialogRule copy;
    RuleCopy(i, &copy);
    uint32_t want;
    // Goes by the scan lists: without a scan beforehand every rule checked here would be marked as
    // missing.
    if (DialogModulePath(&copy)) {
      want = f & ~static_cast<uint32_t>(DMF_MODULE_MISSING);
    } else {
      want = f | DMF_MODULE_MISSING;
      LogWrite("error: dialog module '%s' missing", copy.name);
    }
    // Only a real change is stored and counted, so a module that stays missing is logged at each
    // call but does not cause another save.
    if (want != f) {
      flags.store(want);
      changed++;
    }
  }
  if (changed) RuleSaveAll();
  return changed;
}

int RuleRefreshFromModules() {
  int changed = 0;
  int n = RuleCount();
  for (int i = 0; i < n; i++) {
    DialogRule copy;
    if (!RuleCopy(i, &copy) || (copy.flags & DMF_FORWARDING)) continue;
    const char* path = DialogModulePath(&copy);
    if (!path) continue;
    uint32_t moduleFlags = 0;
    char name[RULE_TEXT_SIZE];
    if (!DialogModuleGetInfo(path, name, sizeof name, &moduleFlags)) continue;
    DialogRule* r = RuleGet(i);
    if (!r) break;
    std::atomic_ref<uint32_t> flags(r->flags);
    uint32_t old = flags.load();
    // The bits in 0xF0000100 belong to the rule and survive; the others come from the module. With
    // old flags 0x10000103 and a module reporting 0x7, 0x3 is compared with 0x7 and the result is
    // 0x10000107.
    if (moduleFlags != (old & 0x0FFFFEFF)) {
      LogWrite("dialog %s: changed flags from 0x%08x to 0x%08x", copy.name, old, moduleFlags);
      flags.store((old & 0xF0000100) | moduleFlags);
      changed++;
    }
    if (strcmp(name, copy.name) != 0) {
      LogWrite("dialog %s: changed name to '%s'", copy.name, name);
      StrLCpy(r->name, name, sizeof r->name);
      changed++;
    }
  }
  if (changed) RuleSaveAll();
  return changed;
}

int RuleAddInternal() {
  int added = 0;
  int n = AdapterScanCount(PLUGIN_KIND_MODULE);
  for (int i = 0; i < n; i++) {
    const char* name = AdapterScanName(PLUGIN_KIND_MODULE, i);
    const char* path = AdapterScanPath(PLUGIN_KIND_MODULE, i);
    // Checked before GetInfo is called, so a module that already has a rule is not asked again.
    if (!name || !path || HasRuleNamed(name)) continue;
    uint32_t flags = 0;
    if (!DialogModuleGetInfo(path, nullptr, 0, &flags) || !(flags & DMF_INTERNAL)) continue;
    DialogRule r;
    RuleInternalTemplate(&r);
    StrLCpy(r.name, name, sizeof r.name);
    // The template leaves name and flags empty; the module supplies both, and the rule starts out
    // active. It reaches the profile only with the next RuleSaveAll.
    r.flags = flags | DMF_RULE_ACTIVE;
    if (RuleAppend(&r)) added++;
  }
  return added;
}

void RuleSaveAll() {
  if (!g_store) return;
  int n = Count();
  for (int i = 0; i < RULE_CAPACITY; i++) {
    char section[24];
    SectionName(section, sizeof section, i);
    // Sections beyond the last rule are deleted; otherwise a removed rule would come back at the
    // next load.
    if (i >= n)
      ProfileDeleteSection(section);
    else
      WriteRule(section, g_store->rules[i]);
  }
}

int RuleAppend(const DialogRule* rule) {
  if (!g_store || !rule) return 0;
  int n = Count();
  if (n >= Capacity()) return 0;
  // The record is written before the count is raised, so a reader that goes by the count does not
  // meet a slot that is not filled yet.
  memcpy(static_cast<void*>(&g_store->rules[n]), rule, sizeof *rule);
  SetCount(n + 1);
  return 1;
}

int RuleDelete(int i) {
  int n = Count();
  if (!g_store || i < 0 || i >= n) return 0;
  // With five rules, deleting rule 1 moves three records down, lowers the count to 4 and then
  // clears slot 4, which by then lies outside the count.
  memmove(static_cast<void*>(&g_store->rules[i]), &g_store->rules[i + 1],
          sizeof(DialogRule) * static_cast<size_t>(n - i - 1));
  SetCount(n - 1);
  memset(static_cast<void*>(&g_store->rules[n - 1]), 0, sizeof(DialogRule));
  return 1;
}

int RuleDuplicate(int i) {
  int n = Count();
  if (!g_store || i < 0 || i >= n || n >= Capacity()) return 0;
  // Shifts rule i and all after it up by one and leaves slot i untouched, so i and i + 1 are equal
  // afterwards. With four rules and i = 1, three records move to slots 2 to 4.
  memmove(static_cast<void*>(&g_store->rules[i + 1]), &g_store->rules[i],
          sizeof(DialogRule) * static_cast<size_t>(n - i));
  SetCount(n + 1);
  return 1;
}

int RuleSwap(int i, int j) {
  int n = Count();
  if (!g_store || i < 0 || j < 0 || i >= n || j >= n) return 0;
  // Nothing to do, and memcpy must not be given the same record as source and destination.
  if (i == j) return 1;
  DialogRule t;
  memcpy(static_cast<void*>(&t), &g_store->rules[i], sizeof t);
  memcpy(static_cast<void*>(&g_store->rules[i]), &g_store->rules[j], sizeof t);
  memcpy(static_cast<void*>(&g_store->rules[j]), &t, sizeof t);
  return 1;
}

void RuleInternalTemplate(DialogRule* rule) {
  memset(rule, 0, sizeof *rule);
  // With the start left at 0 this is the whole day, and 127 sets the bits of all seven weekdays.
  rule->endTime = 1440;
  rule->weekDayMask = 127;
  rule->repeat = 1;
  rule->fOnce = 1;
}

int RuleActiveAt(const DialogRule* rule, int32_t time) {
  if (!rule) return 0;
  uint32_t flags = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(rule->flags)).load();
  // Bit 0x100 has to be set and bit 0x10000000 clear; testing both with one mask needs only one
  // atomic load.
  if ((flags & 0x10000100) != 0x100) return 0;
  if (time == 0) time = TimeNow();
  int day = TimeWeekday(time);
  if (!(rule->weekDayMask & (1u << day))) return 0;
  int m = TimeSecondsOfDay(time) / 60;
  int start = rule->startTime, end = rule->endTime;
  if (start < end) return start <= m && m < end ? 1 : 0;
  // A window that ends before it starts runs past midnight: from 1320 to 360, minute 1380 and
  // minute 300 are inside, 720 is not. The weekday tested above is that of the given time, so the
  // part after midnight counts for the new day.
  return m >= start || m < end ? 1 : 0;
}

int RuleActiveNow(const DialogRule* rule) { return RuleActiveAt(rule, 0); }

namespace {

// The local time of the given minute of the day on the local date of t.
// Calendar-based, so the day of a daylight-saving change is no exception:
// stepping by 86400 seconds from one opening would land an hour off there.
int32_t AtMinuteOfDay(int32_t t, int minute) {
  // Expects a minute below 1440, which would otherwise become hour 24.
  SystemTime st{};
  st.year = static_cast<uint16_t>(TimeYear(t));
  st.month = static_cast<uint16_t>(TimeMonth(t));
  st.day = static_cast<uint16_t>(TimeDay(t));
  st.hour = static_cast<uint16_t>(minute / 60);
  st.minute = static_cast<uint16_t>(minute % 60);
  return TimeFromSystemTime(&st);
}

}  // namespace

// Returns now itself when the window is already open, otherwise the next opening; 0 means that
// there is none. A window that does not end after it starts on the same day also gives 0.
int32_t RuleNextStartAt(const DialogRule* rule, int32_t now) {
  if (!rule) return 0;
  uint32_t flags = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(rule->flags)).load();
  unsigned mask = rule->weekDayMask & 0x7F;
  if ((flags & 0x10000100) != 0x100 || mask == 0) return 0;
  int a = rule->startTime * 60, b = rule->endTime * 60;
  if (a >= b) return 0;
  if (now == 0) now = TimeNow();
  int64_t t = now;
  // nextStart is in minutes, hence the factor 60, and is widened first because the product can
  // exceed 32 bits. It only moves the search later, never before now.
  int64_t next = static_cast<int64_t>(rule->nextStart) * 60;
  if (next > t) t = next;
  if (t > INT32_MAX) return 0;
  // Eight days always reach a weekday of the mask.
  for (int day = 0; day < 9; day++) {
    int32_t t32 = static_cast<int32_t>(t);
    int32_t opening = AtMinuteOfDay(t32, rule->startTime);
    // Before the opening the time moves up to it; later in the day it stays and has to pass the
    // window check. For Mondays from 480 to 720, a search begun on Monday at 13:00 fails that
    // check and ends at 08:00 a week later, in the eighth pass.
    if (t32 < opening) t32 = opening;
    int s = TimeSecondsOfDay(t32);
    if (s >= a && s < b && (mask & (1u << TimeWeekday(t32)))) return t32;
    // The opening of the next day: from noon, a day later is that date.
    int32_t noon = AtMinuteOfDay(t32, 12 * 60);
    // A date that cannot be converted or would overflow the 32-bit time ends the search instead of
    // wrapping around.
    if (noon < 0 || static_cast<int64_t>(noon) + 86400 > INT32_MAX) return 0;
    t = AtMinuteOfDay(noon + 86400, rule->startTime);
  }
  return 0;
}

int32_t RuleNextStart(const DialogRule* rule) { return RuleNextStartAt(rule, 0); }
