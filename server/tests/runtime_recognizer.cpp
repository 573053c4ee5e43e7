// A speech recognizer for the runtime tests: one pool of four handles. A
// started handle recognises for 300 ms (or its time-out parameter 5, when
// shorter), then reports state 0. Its result is the text of its rule; a rule
// that begins with "!" yields no result on its first start, so a caller
// must start again. FixtureRecStarts and FixtureRecTimeout let the tests see
// how often a handle was started and the time-out last set.
#include <chrono>
#include <cstring>

#include "audio/recapi.h"
#include "common/sysdefs.h"

namespace {
struct Handle {
  bool used = false;
  bool running = false;
  int starts = 0;      // all starts of the handle
  int ruleStarts = 0;  // starts since the rule last changed
  int timeout = 0;
  std::chrono::steady_clock::time_point started;
  char rule[128] = "";
};
Handle g_handles[4];
bool Valid(int h) { return h >= 0 && h < 4 && g_handles[h].used; }
bool HasResult(const Handle& h) { return h.rule[0] && h.ruleStarts >= (h.rule[0] == '!' ? 2 : 1); }
}  // namespace

ZUVA_EXPORT const char* GetInfo(int* type) {
  if (type) *type = 2;
  return "Runtime Recognizer";
}
ZUVA_EXPORT int RecInit(void) { return 1; }
ZUVA_EXPORT int RecClose(void) {
  for (auto& h : g_handles) h = Handle();
  return 1;
}
ZUVA_EXPORT int RecGetFreeHandles(void) {
  int n = 0;
  for (auto& h : g_handles) n += !h.used;
  return n;
}
ZUVA_EXPORT int RecGetHandle(void) {
  for (int i = 0; i < 4; i++)
    if (!g_handles[i].used) {
      g_handles[i] = Handle();
      g_handles[i].used = true;
      return i;
    }
  return -1;
}
ZUVA_EXPORT int RecCloseHandle(int h) {
  if (!Valid(h)) return 0;
  g_handles[h] = Handle();
  return 1;
}
ZUVA_EXPORT int RecSetParam(int h, int parameter, int value) {
  if (!Valid(h)) return 0;
  if (parameter == 5) g_handles[h].timeout = value;
  return 1;
}
ZUVA_EXPORT int RecSetGrammar(int h, const char*) { return Valid(h) ? 1 : 0; }
ZUVA_EXPORT int RecSetRule(int h, const char* rule) {
  if (!Valid(h) || !rule || !rule[0]) return 0;
  if (strcmp(g_handles[h].rule, rule) != 0) g_handles[h].ruleStarts = 0;
  strncpy(g_handles[h].rule, rule, sizeof g_handles[h].rule - 1);
  return 1;
}
ZUVA_EXPORT int RecAddRulePattern(int h, const char*, const char*, const char*) { return Valid(h) ? 1 : 0; }
ZUVA_EXPORT int RecTransferAudioData(int h, const void*, int, int) { return Valid(h) ? 1 : 0; }
ZUVA_EXPORT int RecAudiotype(int h, int) { return Valid(h) ? 1 : 0; }
ZUVA_EXPORT int RecStart(int h) {
  if (!Valid(h) || !g_handles[h].rule[0]) return 0;
  g_handles[h].running = true;
  g_handles[h].starts++;
  g_handles[h].ruleStarts++;
  g_handles[h].started = std::chrono::steady_clock::now();
  return 1;
}
ZUVA_EXPORT int RecAbort(int h) {
  if (!Valid(h)) return 0;
  g_handles[h].running = false;
  return 1;
}
ZUVA_EXPORT int RecSetCallback(int h, void*) { return Valid(h) ? 1 : 0; }
ZUVA_EXPORT int RecGetState(int h) {
  if (!Valid(h)) return -1;
  Handle& x = g_handles[h];
  if (!x.running) return 0;
  int ms = x.timeout > 0 && x.timeout < 300 ? x.timeout : 300;
  if (std::chrono::steady_clock::now() - x.started >= std::chrono::milliseconds(ms)) x.running = false;
  return x.running ? 2 : 0;
}
ZUVA_EXPORT int RecGetNumResults(int h) { return Valid(h) && HasResult(g_handles[h]) ? 1 : 0; }
ZUVA_EXPORT int RecGetResultConf(int h, int index) {
  return Valid(h) && index == 0 && HasResult(g_handles[h]) ? 80 : 0;
}
ZUVA_EXPORT const char* RecGetUtterance(int h, int index) {
  if (!Valid(h) || index != 0 || !HasResult(g_handles[h])) return nullptr;
  const char* r = g_handles[h].rule;
  return r[0] == '!' ? r + 1 : r;
}
ZUVA_EXPORT int RecGetKeyValue(int h, int, const char*, char* value) {
  if (value) value[0] = 0;
  return Valid(h) ? 1 : 0;
}
// Read by the tests.
ZUVA_EXPORT int FixtureRecStarts(int h);
ZUVA_EXPORT int FixtureRecTimeout(int h);
ZUVA_EXPORT int FixtureRecStarts(int h) { return Valid(h) ? g_handles[h].starts : -1; }
ZUVA_EXPORT int FixtureRecTimeout(int h) { return Valid(h) ? g_handles[h].timeout : -1; }
