// faxrelease_test.cpp - a fax dialog released while its call's data is on
// its way: the buffer is freed only when the call's end is reported, so
// the data neither lands in a freed buffer nor in the next dialog's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "audio/audioapi.h"
#include "fax/faxpipeline.h"
#include "server/admission.h"
#include "server/dialoglist.h"
#include "server/dialogmgr.h"
#include "testsupport/testsupport.h"

namespace {

constexpr int kSlot = 5;

DialogContext* Fill(int32_t handle, int faxBuffer) {
  DialogContext* c = DialogSlot(kSlot);
  memset(static_cast<void*>(c), 0, sizeof *c);
  for (auto& e : c->connections) e.callHandle = -1;
  c->connections[0] = ConnectionEntry{handle, 0, 0, CALL_TYPE_FAX, 1, {0, 0, 0, 0}};
  c->recognizerHandle = c->odbcConnection = -1;
  c->faxBuffer = faxBuffer;
  c->silenceMs = -1;
  DialogStore(c->state, DIALOG_IN_USE);
  return c;
}

std::atomic<bool> g_armed{false};
int g_nextBuffer = -1;

// Inside the data event of the first call: its dialog is released and the
// next call's dialog takes the slot with a fax buffer of its own.
void ReleaseAndRefill(DialogContext* c) {
  if (!g_armed.exchange(false)) return;
  DialogRelease(c);
  g_nextBuffer = FaxAllocBuffer();
  Fill(0x0006, g_nextBuffer);
}

TEST(FaxRelease, DataOnItsWayStaysWithItsCall) {
  ASSERT_GE(DialogListOpen(), 0);
  ASSERT_EQ(FaxInit(), 1);
  const int32_t call = 0x0005;  // a line's call
  const int first = FaxAllocBuffer();
  ASSERT_GE(first, 0);
  Fill(call, first);
  std::string page = "Sfff";
  page.append(300, 'x');

  g_armed = true;
  DialogSetFaxDataHook(ReleaseAndRefill);
  DialogCallEvent(call, AUDIOCB_DATA, 0, static_cast<int>(page.size()), page.data());
  DialogSetFaxDataHook(nullptr);
  ASSERT_FALSE(g_armed.load()) << "the data event did not reach the hook";

  EXPECT_NE(g_nextBuffer, first) << "the buffer was freed while its call was up";
  EXPECT_EQ(FaxBufferLength(g_nextBuffer), 0u) << "the next dialog got the earlier call's data";
  EXPECT_EQ(FaxBufferLength(first), page.size());

  // The call's end frees the buffer: it is the next one taken.
  DialogCallEvent(call, AUDIOCB_HANGUP, 0, 0x3490, nullptr);
  EXPECT_EQ(FaxBufferLength(first), 0u);
  const int again = FaxAllocBuffer();
  EXPECT_EQ(again, first);

  // A dialog whose call already ended gives its buffer back at once.
  DialogCallEvent(0x0006, AUDIOCB_HANGUP, 0, 0x3490, nullptr);
  EXPECT_EQ(DialogLoad(DialogSlot(kSlot)->state), DIALOG_FREE);
  EXPECT_EQ(FaxAllocBuffer(), g_nextBuffer);
  DialogListClose();
}

}  // namespace
