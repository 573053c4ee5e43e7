// dmtpjob_test.cpp - job records in the dialog manager: event 16 takes a
// record only for the job services' handles, sanitises it and marks an
// internal job; the dialog's release frees a record the dialog owns.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/audioapi.h"
#include "net/dmtp/dmtp.h"
#include "server/admission.h"
#include "server/dialoglist.h"
#include "server/dialogmgr.h"
#include "testsupport/testsupport.h"

namespace {

DialogContext* Fill(int slot, int32_t handle) {
  DialogContext* c = DialogSlot(slot);
  memset(static_cast<void*>(c), 0, sizeof *c);
  for (auto& e : c->connections) e.callHandle = -1;
  c->connections[3] = ConnectionEntry{handle, 0, 0, 4, 1, {0, 0, 0, 0}};
  c->recognizerHandle = c->odbcConnection = c->faxBuffer = -1;
  DialogStore(c->state, DIALOG_IN_USE);
  return c;
}

TEST(DialogJobRecord, TakenOnlyFromTheJobServices) {
  ASSERT_GE(DialogListOpen(), 0);
  struct Case {
    int32_t handle;
    int length;
    int answer;
  } const cases[] = {
      {0x10005, static_cast<int>(sizeof(DmtpRequest)), 0},      // DMTP
      {0x30005, static_cast<int>(sizeof(DmtpRequest)), 0},      // SMTP server
      {0x20005, static_cast<int>(sizeof(DmtpRequest)), -1},     // reserved range
      {0x0005, static_cast<int>(sizeof(DmtpRequest)), -1},      // a line's call
      {0x10006, static_cast<int>(sizeof(DmtpRequest)) - 24, -1},  // another layout
  };
  for (const Case& k : cases) {
    DialogContext* c = Fill(5, k.handle);
    DmtpRequest r{};
    strcpy(r.target, "0'30");
    r.options = DMTP_OPT_INTERNAL;
    EXPECT_EQ(DialogCallEvent(k.handle, AUDIOCB_JOB, 0, k.length, &r), k.answer) << std::hex << k.handle;
    EXPECT_EQ(c->job, k.answer == 0 ? &r : nullptr) << std::hex << k.handle;
    EXPECT_STREQ(r.target, k.answer == 0 ? "0`30" : "0'30");
    EXPECT_EQ((c->ruleFlags & DMF_INTERNAL) != 0, k.answer == 0);
    c->job = nullptr;  // not a record of the service: nothing to free
    DialogRelease(c);
  }
  DialogListClose();
}

// The scripted half of the dialog manager: the ring fills a slot as the
// admission would, the record goes to the real event handler.
int32_t g_handle = 0;
int Manager(int h, int e, int v, int n, const void* r) {
  if (e == AUDIOCB_RING) {
    g_handle = h;
    Fill(7, h);
    return 4;
  }
  if (e == AUDIOCB_JOB) return DialogCallEvent(h, e, v, n, r);
  return 0;  // event 1: no thread in this test
}

TEST(DialogJobRecord, ReleaseFreesAnInternalRequest) {
  ASSERT_GE(DialogListOpen(), 0);
  DmtpTestTimes t;
  t.beatMs = 1;
  DmtpSetTestTimes(&t);
  ASSERT_EQ(DmtpSetInfoCallback(Manager), 1);
  auto* r = static_cast<DmtpRequest*>(calloc(1, sizeof(DmtpRequest)));
  r->content = malloc(32);
  r->contentSize = 32;
  r->options = DMTP_OPT_INTERNAL;
  strcpy(r->source, "queue's");
  ASSERT_EQ(DmtpInternalRequest("queue", "ortel.zbd", r), 0);
  DialogContext* c = DialogSlot(7);
  ASSERT_EQ(c->job, r);
  EXPECT_STREQ(r->source, "queue`s");
  // The leak checker sees the record, its content and body if the release
  // does not free them.
  r->response.data = malloc(8);
  r->response.length = 8;
  DialogRelease(c);
  EXPECT_EQ(c->job, nullptr);
  DmtpSetInfoCallback(nullptr);
  DmtpSetTestTimes(nullptr);
  DialogListClose();
}

}  // namespace
