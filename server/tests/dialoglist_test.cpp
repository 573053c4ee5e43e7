// The shared dialog list: context set-up and service slots, the version
// check, finding calls, counters, the status dump, the refused section, and
// a reader in another program while a simulated call holds a context.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/audioapi.h"
#include "common/procinfo.h"
#include "common/shm.h"
#include "common/time.h"
#include "net/mail.h"
#include "server/dialoglist.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"

namespace {

// Exercises the dialog list from inside one process, then from a second one that reads the same
// shared memory. Most tests open the list through the fixture, write contexts straight into
// numbered slots and check what the list functions return or log. Log checks search the whole file
// whichever test wrote the line, so a check that a line is absent has to run before anything that
// could log it. The final test drives the list through a simulated line: its callback fills,
// updates and frees a slot while a child process prints the slots in use.
std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/dialoglist_test.log"); }
bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

// DialogListOpen must return 1 here; 0 is the answer when the shared section is refused and a
// private list is used, as DialogListRefused shows. A failed ASSERT in SetUp skips the test body,
// so no test works on a list of the wrong kind.
class DialogList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DialogListOpen(), 1); }
  void TearDown() override { DialogListClose(); }
};

TEST_F(DialogList, ContextInitAndServiceSlots) {
  DialogContext* c = DialogSlot(7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(DialogSlotOf(c), 7);
  // Slots run from 0 to 255. An index on either side gives null, and a context that is not part of
  // the list, like the local one below, has slot -1.
  EXPECT_EQ(DialogSlot(256), nullptr);
  EXPECT_EQ(DialogSlot(-1), nullptr);
  DialogContext outside{};
  EXPECT_EQ(DialogSlotOf(&outside), -1);

  // The name is set before DialogContextInit on purpose: the log line checked further down starts
  // with "dialog Voicemail", so the init has to keep ruleName while it fills version, size and
  // services.
  strcpy(c->ruleName, "Voicemail");
  EXPECT_EQ(DialogContextInit(c), c);
  EXPECT_EQ(c->version, 25u);
  EXPECT_EQ(c->size, sizeof(DialogContext));
  EXPECT_EQ(c->checkVersion, &DialogCheckVersion);

  // The server's heap (slots 50 to 52).
  char* copy = c->services.Duplicate("Ansage");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "Ansage");
  c->services.Free(copy);
  // A request for zero bytes must still give a block that can be freed, so a null result keeps its
  // meaning of failure.
  void* block = c->services.Allocate(0);
  EXPECT_NE(block, nullptr);
  c->services.Free(block);
  EXPECT_EQ(c->services.Duplicate(nullptr), nullptr);

  // Slots of modules not installed yet: one line each and the failure value.
  char buffer[16] = "x";
  // The 5 here and the "x" in the buffer are there to be overwritten: the checks after the loop
  // show that an unavailable service clears its output parameters as well as returning its failure
  // value.
  int pages = 5;
  struct {
    const char* name;
    // Results of different types are compared as long. OdbcGetString returns a pointer, so its
    // entry holds 1 when that is null; DialogRecGetUtterance is dereferenced and must therefore
    // give an empty string, not null.
    long got, want;
  } missing[] = {
      {"DialogSay", c->services.DialogSay(c, "p_hallo"), 0},
      {"DialogDbQuery", c->services.DialogDbQuery(c, "select 1"), -1},
      {"OdbcGetString", c->services.OdbcGetString(1, "#1") == nullptr, 1},
      {"DialogRecGetUtterance", *c->services.DialogRecGetUtterance(c, 0), 0},
      {"DialogAdGetAttribute", c->services.DialogAdGetAttribute(c, "u", "a", buffer, sizeof buffer), -1},
      {"FaxConvertData", c->services.FaxConvertData("", 0, "/x", 15, &pages), 0},
      {"DmtpInternalRequest", c->services.DmtpInternalRequest("src", "fax.zbd", nullptr), 503},
      {"FaxPrintReceived", c->services.FaxPrintReceived(0, "lp", "Fax"), 0},
  };
  for (auto& m : missing) EXPECT_EQ(m.got, m.want) << m.name;
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(pages, 0);
  // A service called with a context logs the rule's name. OdbcGetString receives no context, so
  // its line begins with "dialog error" instead.
  EXPECT_TRUE(Logged("dialog Voicemail: service DialogSay not available"));
  EXPECT_TRUE(Logged("dialog error: service OdbcGetString not available"));
  EXPECT_FALSE(Logged("service MailCreate not available"));

  // Mail and POP3 are the server's own: a message is built in the mail
  // library and a POP3 name asked before the client started is empty.
  MailMessage* m = c->services.MailCreate("a@b.de", "c@d.de", "Betreff");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->subject, "Betreff");
  EXPECT_EQ(c->services.MailAddPart(m, 0, "text/plain", "Hallo", 0), 0);
  EXPECT_STREQ(m->parts[0].data, "Hallo");
  c->services.MailFree(m);
  char name[64] = "x";
  EXPECT_EQ(c->services.Pop3MailFileName(name, sizeof name, "0123"), 0);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(c->services.Pop3Fetch(nullptr, "127.0.0.1", 110, "u", "p", 0), -1);
  EXPECT_STREQ(DialogServiceName(13), "DialogSay");
  EXPECT_STREQ(DialogServiceName(50), "allocate");
  EXPECT_STREQ(DialogServiceName(56), "DialogAdProfileStatus");

  // An installed service reaches every context initialised afterwards.
  int (*say)(DialogContext*, const char*) = [](DialogContext*, const char* text) {
    // Answers 1 for "p_ok", which the unavailable DialogSay cannot do since it returns 0. The
    // lambda captures nothing, so it converts to the plain function pointer that DialogServiceSet
    // takes.
    return strcmp(text, "p_ok") == 0 ? 1 : 0;
  };
  // Slot 57 lies just past 56, the highest slot named above, and is refused with 0. A null
  // function is refused too, even for the valid slot 13.
  EXPECT_EQ(DialogServiceSet(57, reinterpret_cast<void*>(say)), 0);
  EXPECT_EQ(DialogServiceSet(13, nullptr), 0);
  ASSERT_EQ(DialogServiceSet(13, reinterpret_cast<void*>(say)), 1);
  DialogContextInit(DialogSlot(8));
  EXPECT_EQ(DialogSlot(8)->services.DialogSay(DialogSlot(8), "p_ok"), 1);
  EXPECT_EQ(DialogSlot(8)->services.DialogSay, say);
}

std::atomic<int> g_ended{0};

TEST_F(DialogList, VersionCheckEndsOnlyTheDialogsOwnThread) {
  // The handler merely counts, so the test's own thread survives the point where a dialog would be
  // ended and can go on checking.
  DialogSetEndHandler([](DialogContext*) { g_ended++; });
  DialogContext* c = DialogContextInit(DialogSlot(3));
  strcpy(c->ruleName, "Old");

  c->checkVersion(c, 25, static_cast<int>(sizeof(DialogContext)));
  EXPECT_EQ(DialogVersionRefused(c), 0);
  EXPECT_FALSE(Logged("wrong version or size"));

  // On a thread that is not the dialog's (admission on the adapter's or a
  // network thread): marked and refused, but the caller goes on.
  c->checkVersion(c, 24, 2392);
  EXPECT_TRUE(Logged("system error: dialog struct has wrong version or size"));
  EXPECT_EQ(DialogVersionRefused(c), 1);
  EXPECT_EQ(c->abortFlag, 1);
  EXPECT_EQ(g_ended.load(), 0);

  // On the dialog's own thread the dialog is ended.
  DialogContextInit(c);
  // The init and this reset come first, so the refusal expected below is caused by the second
  // check and is not left over from the one before.
  c->abortFlag = 0;
  EXPECT_EQ(DialogVersionRefused(c), 0);
  static int threadObject;
  c->threadHandle = &threadObject;
  // The test's thread takes the part of the dialog's thread: threadHandle is non-null and threadId
  // is the caller's kernel thread id. With the same kind of mismatch but without these two fields,
  // the earlier call returned without ending anything.
  c->threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  c->checkVersion(c, 25, 2392);  // the size of the 32-bit record is not ours
  EXPECT_EQ(g_ended.load(), 1);
  EXPECT_EQ(DialogVersionRefused(c), 1);
  DialogSetEndHandler(nullptr);
}

// Puts one call into the given connection of a slot. The other connections get -1 because 0 is a
// valid handle (CallHandleClass puts it in class 1), so a zeroed entry would look like a call. A
// non-null threadHandle marks the dialog's thread as started; what it points to does not matter.
void Fill(int slot, int32_t handle, int entry, uint32_t flags = 0, bool thread = false) {
  DialogContext* c = DialogSlot(slot);
  c->state = DIALOG_IN_USE;
  for (auto& e : c->connections) e.callHandle = -1;
  c->connections[entry].callHandle = handle;
  c->ruleFlags = flags;
  static int threadObject;
  c->threadHandle = thread ? &threadObject : nullptr;
}

TEST_F(DialogList, FindCallProbesFromTheHandleAndWraps) {
  Fill(0x10, 0x12345, 2);  // below 0x45: found after the wrap from 255 to 0
  Fill(0x45, 0x10045, 0);
  Fill(0x46, 0x33333, 3);
  DialogSlot(0x47)->connections[0].callHandle = 0x22222;  // a free slot is not searched
  // The search starts at the slot given by the handle's low byte and goes upward. 0x12345 starts
  // at 0x45, passes 255 and reaches 0x10; 0x33333 starts at 0x33 and reaches 0x46. The -1 case
  // matters because unused connections hold -1 and must not match. The odd start value of entry
  // shows that a miss sets it to 0.
  int entry = -7;
  struct {
    int32_t handle;
    int slot, entry;
  } cases[] = {{0x12345, 0x10, 2}, {0x10045, 0x45, 0}, {0x33333, 0x46, 3}, {0x22222, -1, 0},
               {-1, -1, 0}, {0x99999, -1, 0}};
  for (auto& c : cases) {
    EXPECT_EQ(DialogFindCall(c.handle, &entry), c.slot) << std::hex << c.handle;
    EXPECT_EQ(entry, c.entry) << std::hex << c.handle;
  }
}

TEST_F(DialogList, CountersLeaveOutInternalAndUnstartedDialogs) {
  ASSERT_TRUE(ProcInfoOpen());
  ProcInfoEntry* own = ProcInfoGetEntry(nullptr);
  ASSERT_NE(own, nullptr);
  // The counters are written to the current process entry, so one has to be set before
  // DialogUpdateCounters for ProcInfoGetCounter to read anything back.
  ProcInfoSetCurrent(own);
  Fill(1, 1, 0, 0, true);                    // running
  Fill(2, 2, 0, DMF_INTERNAL, true);         // internal: not a running dialog
  Fill(3, 3, 0, 0, false);                   // filled, thread not started
  DialogCounterAdd(DIALOG_COUNT_INCOMING);
  DialogCounterAdd(DIALOG_COUNT_INCOMING);
  DialogCounterAdd(DIALOG_COUNT_TIMED_DIALOGS);
  // An index of 7 must leave the four counters read below as they are.
  DialogCounterAdd(7);
  DialogUpdateCounters();
  // Three slots are filled, but just slot 1 has a started thread and no DMF_INTERNAL flag, hence 3
  // used and 1 active. Counter 0 repeats the active number; counters 1 and 3 hold the two incoming
  // calls and the one timed dialog.
  EXPECT_EQ(DialogUsedCount(), 3);
  EXPECT_EQ(DialogActiveCount(), 1);
  EXPECT_EQ(ProcInfoGetCounter(0), 1);
  EXPECT_EQ(ProcInfoGetCounter(1), 2);
  EXPECT_EQ(ProcInfoGetCounter(2), 0);
  EXPECT_EQ(ProcInfoGetCounter(3), 1);
  DialogListClear();
  DialogUpdateCounters();
  EXPECT_EQ(DialogUsedCount(), 0);
  EXPECT_EQ(ProcInfoGetCounter(0), 0);
  ProcInfoFreeEntry(own);
  // Cleared so that the freed entry does not stay behind as the current one.
  ProcInfoSetCurrent(nullptr);
  ProcInfoClose();
}

TEST_F(DialogList, StatusDump) {
  DialogContext* c = DialogSlot(9);
  c->state = DIALOG_DIALLING;
  strcpy(c->ruleName, "Voicemail");
  strcpy(c->modulePath, "/opt/zuvabox/answer.zbd");
  c->startedTime = TimeNow() - 5;
  strcpy(c->called, "100");
  strcpy(c->caller, "0301234");
  memset(c->ruleSource, 'S', sizeof c->ruleSource);  // unterminated: cut to the field
  DialogContext* d = DialogSlot(200);
  // This context has no start time, numbers or source, so the dump shows 0s and leaves those lines
  // out. Slot 200 also comes after slot 9 in the output.
  d->state = DIALOG_IN_USE;
  strcpy(d->ruleName, "Fax");
  char* text = nullptr;
  size_t size = 0;
  // The stream allocates the text itself. Pointer and size are valid once it is closed, and the
  // caller has to free the text.
  FILE* f = open_memstream(&text, &size);
  DialogStatusDump(f);
  fclose(f);
  std::string want = "* Voicemail (/opt/zuvabox/answer.zbd)\n  running: 5s\n    local: 100\n"
                     "   remote: 0301234\n   source: " + std::string(127, 'S') + "\n"
                     "* Fax ()\n  running: 0s\n";
  std::string got(text, size);
  free(text);
  if (got != want) {  // a second may pass between the stamp and the dump
    want.replace(want.find("5s"), 2, "6s");
  }
  EXPECT_EQ(got, want);
}

TEST(DialogNames, CallTypesAndHandleClasses) {
  struct {
    int type;
    const char* name;
  } types[] = {{1, "speech"}, {2, "data"}, {3, "fax"}, {4, "network"}, {5, "unknown type"},
               {0, "unknown type"}};
  for (auto& t : types) EXPECT_STREQ(DialogCallTypeName(t.type), t.name) << t.type;
  // Handles are classed in blocks of 0x10000: the upper part plus one, so 0x2FFFF gives 2 + 1 = 3.
  // From 0x40000 on, and for negative values, the class is 0. The cases take both ends of each
  // block.
  struct {
    int32_t handle;
    int cls;
  } handles[] = {{0, 1},       {0xFFFF, 1},  {0x10000, 2}, {0x1FFFF, 2}, {0x20000, 3},
                 {0x2FFFF, 3}, {0x30000, 4}, {0x3FFFF, 4}, {0x40000, 0}, {-1, 0}};
  for (auto& h : handles) EXPECT_EQ(CallHandleClass(h.handle), h.cls) << std::hex << h.handle;
}

TEST(DialogListRefused, PrivateListWhenTheSectionIsIncompatible) {
  ShmSection older = {-1, nullptr, 0};
  ASSERT_TRUE(ShmOpen(&older, "zuvaSharedDialogList", 4096));  // an older, smaller list
  // The small section is still held open at this point, so the list finds it under its own name.
  // The open answers 0, yet the slots must work in private memory.
  EXPECT_EQ(DialogListOpen(), 0);
  EXPECT_EQ(DialogListShared(), 0);
  EXPECT_TRUE(Logged("error initializing shared memory: incompatible application components"));
  ASSERT_NE(DialogSlot(255), nullptr);
  DialogSlot(255)->state = DIALOG_IN_USE;  // the whole list is there
  DialogListClose();
  ShmClose(&older);
}

// --- a reader in another program -----------------------------------------

// Prints "<slot> <state> <caller>" of every used context of the shared list.
ZT_CHILD(read_list) {
  const DialogContext* list = DialogListMap();
  if (!list) return 2;
  for (int i = 0; i < 256; i++) {
    // The state is read once into a local, so the test for a free slot and the printed number
    // agree even if the other program changes it in between.
    int32_t state = DialogLoad(list[i].state);
    if (state == DIALOG_FREE) continue;
    char caller[128];
    memcpy(caller, list[i].caller, sizeof caller);
    // The copy is terminated by hand, because the field belongs to another program and could be
    // read in the middle of a write.
    caller[127] = 0;
    printf("%d %d %s\n", i, state, caller);
  }
  DialogListUnmap();
  return 0;
}

// A stand-in for admission: the ringing call takes a context of the list.
int SimCallback(int channel, int event, int p1, int, const void* data) {
  if (event == AUDIOCB_RING) {
    auto ring = static_cast<const AudioRingInfo*>(data);
    DIALOG_LIST_LOCK();
    DialogContext* c = DialogSlot(channel & 0xFF);
    memset(static_cast<void*>(c), 0, sizeof *c);
    for (auto& e : c->connections) e.callHandle = -1;
    c->connections[0] = ConnectionEntry{channel, 0, 0, p1, 1, {0, 0, 0, 0}};
    snprintf(c->caller, sizeof c->caller, "%s", ring->calling);
    snprintf(c->called, sizeof c->called, "%s", ring->called);
    // The state is stored last. The reader in the other program does not take the lock, so a slot
    // may show as in use after its connection and numbers are in place, not before.
    DialogStore(c->state, DIALOG_IN_USE);
    DIALOG_LIST_UNLOCK();
    return p1;
  }
  int entry;
  // Later events carry the channel alone. The ring used the slot of the channel's low byte, which
  // is where DialogFindCall begins, so the first probe finds it.
  int slot = DialogFindCall(channel, &entry);
  if (slot < 0) return -1;
  DialogContext* c = DialogSlot(slot);
  if (event == AUDIOCB_CALL) DialogStore(c->state, DIALOG_WAIT_CONNECT);
  if (event == AUDIOCB_HANGUP) DialogStore(c->state, DIALOG_FREE);
  return 0;
}

TEST_F(DialogList, AnotherProgramSeesTheCallInTheSharedList) {
  void* sim = dlopen((zt::BinDir() + "/simline.zba").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(sim, nullptr) << dlerror();
  auto setCallback = reinterpret_cast<AudioSetCallbackFn>(dlsym(sim, "AudioSetCallback"));
  auto open = reinterpret_cast<AudioOpenFn>(dlsym(sim, "AudioOpen"));
  auto close = reinterpret_cast<AudioCloseFn>(dlsym(sim, "AudioClose"));
  auto getState = reinterpret_cast<AudioGetStateFn>(dlsym(sim, "AudioGetState"));
  ASSERT_TRUE(setCallback && open && close && getState);
  ASSERT_EQ(setCallback(SimCallback), 0);
  ASSERT_EQ(open(), 0);
  SimLineDriver line;
  ASSERT_TRUE(line.Connect(SimLineDriver::DefaultPath()));
  ASSERT_EQ(line.Command("timing 50 100"), "ok");
  std::string reply = line.Command("ring 1 0301777 200");
  ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  int channel = std::stoi(reply.substr(3));
  // The call connects in the simulator's own time, so its state is polled for up to 100 times 20
  // ms, about two seconds.
  for (int i = 0; i < 100 && getState(channel) != AUDIO_STATE_CONNECTED; i++) usleep(20000);
  ASSERT_EQ(getState(channel), AUDIO_STATE_CONNECTED);

  auto seen = zt::RunChild("read_list", {}, 20000);
  ASSERT_EQ(seen.exitCode, 0) << seen.output;
  EXPECT_NE(seen.output.find(std::to_string(channel & 0xFF) + " 3 0301777\n"), std::string::npos)
      << seen.output;

  ASSERT_EQ(line.Command("hangup " + std::to_string(channel) + " 0x3490"), "ok");
  // The slot is freed by the hangup event, which arrives after the command was answered; reading
  // before "cleared" could still find the call.
  ASSERT_FALSE(line.WaitEvent("cleared", 5000).empty());
  seen = zt::RunChild("read_list", {}, 20000);
  ASSERT_EQ(seen.exitCode, 0) << seen.output;
  // The hangup changes the state and leaves the caller's number in the slot, so its absence shows
  // that the reader skips free slots.
  EXPECT_EQ(seen.output.find("0301777"), std::string::npos) << seen.output;
  line.Disconnect();
  EXPECT_EQ(close(), 0);
}

}  // namespace
