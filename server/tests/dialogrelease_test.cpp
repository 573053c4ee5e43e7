// dialogrelease_test.cpp - a dialog slot is released once, also when two
// threads release it at the same time (the dialog's own thread at its end
// and the scheduler or the crash path).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/strings.h"
#include "common/time.h"
#include "server/dialoglist.h"
#include "server/dialogmgr.h"
#include "testsupport/testsupport.h"

namespace {

std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/dialogrelease_test.log"); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The state a second release left behind, seen from inside the first.
int32_t g_stateAfterSecond = -2;
std::atomic<bool> g_armed{false};

// Runs inside the first release only: a second one that got as far as the
// hook must not start a third.
void SecondReleaseMeanwhile(DialogContext* c) {
  if (!g_armed.exchange(false)) return;
  std::thread other([c] {
    DialogRelease(c);
    g_stateAfterSecond = DialogLoad(c->state);
  });
  other.join();
}

TEST(DialogRelease, SecondReleaseDuringTheFirstReturnsAtOnce) {
  DialogListOpen();
  DialogContext* c = DialogSlot(3);
  ASSERT_NE(c, nullptr);
  StrLCpy(c->ruleName, "Anrufbeantworter", sizeof c->ruleName);
  c->recognizerHandle = -1;
  c->odbcConnection = -1;
  DialogStore(c->startedTime, TimeNow());
  DialogStore(c->state, DIALOG_IN_USE);

  g_armed = true;
  DialogSetReleaseHook(SecondReleaseMeanwhile);
  std::thread first([c] { DialogRelease(c); });
  first.join();
  DialogSetReleaseHook(nullptr);

  EXPECT_NE(g_stateAfterSecond, DIALOG_FREE) << "the slot was freed while its release ran";
  EXPECT_EQ(DialogLoad(c->state), DIALOG_FREE);
  EXPECT_EQ(Count(LogText(), "dialog Anrufbeantworter finished"), 1u) << LogText();
  DialogListClose();
}

}  // namespace
