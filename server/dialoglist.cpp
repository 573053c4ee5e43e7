// dialoglist.cpp - the shared dialog list, context set-up and the list's
// small operations (see dialoglist.h).
#include "server/dialoglist.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/csection.h"
#include "common/log.h"
#include "common/procinfo.h"
#include "common/shm.h"
#include "common/strings.h"
#include "common/time.h"
#include "net/mail.h"
#include "net/pop3.h"

namespace {

// DialogListOpen and DialogListMap both open the section by this name, so a process that reads the
// list finds the one the owner filled. The string must be the same in both programs.
const char kListName[] = "zuvaSharedDialogList";

// Held by DialogListOpen and DialogListClose alone. The read-only mapping has its own ShmSection,
// g_readerSection, so closing one leaves the other in place.
ShmSection g_section = {-1, nullptr, 0};
// Points either into g_section's view or at g_private. A non-null g_private is also the mark of
// the fallback: DialogListClose uses it to choose between free and ShmClose, and DialogListShared
// to answer 0.
DialogContext* g_list = nullptr;       // the list in use
DialogContext* g_private = nullptr;    // process memory when the section was refused
ShmSection g_readerSection = {-1, nullptr, 0};

CriticalSection g_listLock;
std::once_flag g_lockOnce;

// Running totals, indexed by the DIALOG_COUNT_ values. DialogListClear leaves them alone, so they
// keep counting when the list is emptied.
std::atomic<int32_t> g_counters[3];
// Results of the last DialogUpdateCounters pass, not live counts. Atomic, so the getters need no
// list lock.
std::atomic<int> g_used{0};
std::atomic<int> g_active{0};
std::atomic<DialogEndHandler> g_endHandler{nullptr};

// Contexts refused by DialogCheckVersion since their last init.
std::mutex g_refusedMutex;
// The addresses are only compared, not followed. Order has no meaning here, which lets Forget fill
// a gap with the last entry.
const DialogContext* g_refused[64];
int g_refusedCount = 0;

const char* Name(const DialogContext* ctx) { return ctx && ctx->ruleName[0] ? ctx->ruleName : "?"; }

// Indexed by slot number, in the member order of DialogServices. Missing and DialogServiceSet use
// the same numbers, so a new service needs the same position in the struct, in this table and in
// MakeTemplate's Missing calls.
const char* const kServiceNames[DIALOG_SERVICE_COUNT] = {
    "DialogWaitEnd", "DialogEnd", "DialogCauseText", "DialogDbQuery", "DialogDbExec",
    "OdbcCloseQuery", "OdbcGetString", "OdbcGetText", "OdbcGetInt", "OdbcGetDouble",
    "OdbcGetUInt", "OdbcSetColumn", "OdbcFetch", "DialogSay", "DialogSetVolume", "WaitPrompt",
    "DialogWaitSilence", "DialogOpenFile", "DialogCloseFile", "DialogRecognize",
    "DialogRecSetParam", "DialogRecAddRulePattern", "DialogRecGetNumResults",
    "DialogRecGetResultConf", "DialogRecGetUtterance", "DialogRecGetKeyValue",
    "DialogRecSetGrammar", "DialogGetKey", "DialogWaitKey", "DialogPeekKey", "DialogClearKeys",
    "DialogConnect", "DialogConnectTimeout", "DialogTransfer", "DialogTransferTimeout",
    "DialogCompleteTransfer", "DialogHangup", "DialogHold", "DialogRetrieve", "MailCreate",
    "MailQueue", "MailAddPart", "MailFree", "Pop3Fetch", "Pop3MailFileName", "FaxSaveReceived",
    "FaxConvertData", "FaxWriteSendReport", "FaxPrintReceived", "DialogSendFax", "allocate",
    "duplicate", "free", "DmtpInternalRequest", "DialogAdGetAttribute", "DialogAdFindUsers",
    "DialogAdProfileStatus"};

// A service whose module has not installed it: one log line and the slot's
// failure value.
void Missing(const DialogContext* ctx, int slot) {
  // Services that take no context pass null here, so their line cannot say which dialog made the
  // call.
  if (ctx)
    LogWrite("dialog %s: service %s not available", Name(ctx), kServiceNames[slot]);
  else
    LogWrite("dialog error: service %s not available", kServiceNames[slot]);
}

// The server's heap for memory that modules hand over (slots 50 to 52).
void* HeapAllocate(size_t size) { return malloc(size ? size : 1); }
// strdup allocates with malloc, so the copy is released through HeapFree like a block from
// HeapAllocate.
char* HeapDuplicate(const char* text) { return text ? strdup(text) : nullptr; }
void HeapFree(void* memory) { free(memory); }

// Gives each slot a callable function, so a module that calls a service nobody installed gets a
// log line and a failure value instead of jumping through a null pointer. The lambdas capture
// nothing, which is what lets them convert to plain function pointers.
DialogServices MakeTemplate() {
  DialogServices s{};
  s.DialogWaitEnd = [](DialogContext* c) { Missing(c, 0); };
  s.DialogEnd = [](DialogContext* c) { Missing(c, 1); };
  s.DialogCauseText = [](int) -> const char* { Missing(nullptr, 2); return nullptr; };
  // Failure values differ by service: a query fails with -1, while DialogDbExec below fails with
  // 0. Keep each one when editing, since callers test for it.
  s.DialogDbQuery = [](DialogContext* c, const char*) { Missing(c, 3); return -1; };
  s.DialogDbExec = [](DialogContext* c, const char*) { Missing(c, 4); return 0; };
  s.OdbcCloseQuery = [](int) { Missing(nullptr, 5); return 0; };
  s.OdbcGetString = [](int, const char*) -> const char* { Missing(nullptr, 6); return nullptr; };
  s.OdbcGetText = [](int, const char*) -> const char* { Missing(nullptr, 7); return nullptr; };
  s.OdbcGetInt = [](int, const char*) -> int32_t { Missing(nullptr, 8); return 0; };
  s.OdbcGetDouble = [](int, const char*) -> double { Missing(nullptr, 9); return 0; };
  s.OdbcGetUInt = [](int, const char*) -> uint32_t { Missing(nullptr, 10); return 0; };
  s.OdbcSetColumn = [](int, const char*, const char*) { Missing(nullptr, 11); return 0; };
  s.OdbcFetch = [](int) { Missing(nullptr, 12); return 0; };
  s.DialogSay = [](DialogContext* c, const char*) { Missing(c, 13); return 0; };
  s.DialogSetVolume = [](DialogContext* c, int) { Missing(c, 14); return -1; };
  s.WaitPrompt = [](DialogContext* c) { Missing(c, 15); };
  s.DialogWaitSilence = [](DialogContext* c, int, int) { Missing(c, 16); return 0; };
  s.DialogOpenFile = [](DialogContext* c, const char*, int) { Missing(c, 17); return 0; };
  s.DialogCloseFile = [](DialogContext* c) { Missing(c, 18); return 0; };
  s.DialogRecognize = [](DialogContext* c, const char*, int) { Missing(c, 19); };
  s.DialogRecSetParam = [](DialogContext* c, int, int) { Missing(c, 20); return 0; };
  s.DialogRecAddRulePattern = [](DialogContext* c, const char*, const char*, const char*) {
    Missing(c, 21);
    return 0;
  };
  s.DialogRecGetNumResults = [](DialogContext* c) { Missing(c, 22); return 0; };
  s.DialogRecGetResultConf = [](DialogContext* c, int) { Missing(c, 23); return 0; };
  // Gives an empty string, where the Odbc text getters give null.
  s.DialogRecGetUtterance = [](DialogContext* c, int) -> const char* { Missing(c, 24); return ""; };
  s.DialogRecGetKeyValue = [](DialogContext* c, int, const char*, char*) { Missing(c, 25); return 0; };
  s.DialogRecSetGrammar = [](DialogContext* c, const char*) { Missing(c, 26); return 0; };
  s.DialogGetKey = [](DialogContext* c) { Missing(c, 27); return 0; };
  s.DialogWaitKey = [](DialogContext* c, int) { Missing(c, 28); return 0; };
  s.DialogPeekKey = [](DialogContext* c) { Missing(c, 29); return 0; };
  s.DialogClearKeys = [](DialogContext* c) { Missing(c, 30); return 0; };
  s.DialogConnect = [](DialogContext* c, const char*, const char*, int) { Missing(c, 31); return 0; };
  s.DialogConnectTimeout = [](DialogContext* c, const char*, const char*, int, int) {
    Missing(c, 32);
    return 0;
  };
  s.DialogTransfer = [](DialogContext* c, const char*, int) { Missing(c, 33); return 0; };
  s.DialogTransferTimeout = [](DialogContext* c, const char*, int, int) { Missing(c, 34); return 0; };
  s.DialogCompleteTransfer = [](DialogContext* c) { Missing(c, 35); return 0; };
  s.DialogHangup = [](DialogContext* c) { Missing(c, 36); return 0; };
  s.DialogHold = [](DialogContext* c) { Missing(c, 37); return 0; };
  s.DialogRetrieve = [](DialogContext* c) { Missing(c, 38); return 0; };
  // Mail and POP3 are the server's own libraries; only the size types differ.
  s.MailCreate = MailCreate;
  // A negative int cast straight to size_t would become a huge buffer size, so anything below 1 is
  // passed as 0.
  s.MailQueue = [](MailMessage* message, char* spoolName, int size) {
    return MailQueue(message, spoolName, size > 0 ? static_cast<size_t>(size) : 0);
  };
  s.MailAddPart = MailAddPart;
  s.MailFree = MailFree;
  s.Pop3Fetch = Pop3Fetch;
  s.Pop3MailFileName = [](char* buffer, int size, const char* identity) {
    return Pop3MailFileName(buffer, size > 0 ? static_cast<size_t>(size) : 0, identity);
  };
  s.FaxSaveReceived = [](int, const char*, int, int*) { Missing(nullptr, 45); return 0; };
  s.FaxConvertData = [](const void*, int, const char*, int, int* pages) {
    Missing(nullptr, 46);
    // Zeroed so that a caller reading the page count after a failure does not pick up an
    // uninitialised value.
    if (pages) *pages = 0;
    return 0;
  };
  s.FaxWriteSendReport = [](const FaxReportInfo*, const void*, int, const char*) {
    Missing(nullptr, 47);
    return 0;
  };
  s.FaxPrintReceived = [](int, const char*, const char*) { Missing(nullptr, 48); return 0; };
  s.DialogSendFax = [](DialogContext* c, const char*, int, DmtpRequest*) { Missing(c, 49); return 0; };
  s.Allocate = HeapAllocate;
  s.Duplicate = HeapDuplicate;
  s.Free = HeapFree;
  s.DmtpInternalRequest = [](const char*, const char*, DmtpRequest*) {
    Missing(nullptr, 53);
    return 503;
  };
  s.DialogAdGetAttribute = [](DialogContext* c, const char*, const char*, char* buffer, int size) {
    Missing(c, 54);
    // Leaves an empty text behind, so a caller that overlooks the -1 still reads a terminated
    // string.
    if (buffer && size > 0) buffer[0] = 0;
    return -1;
  };
  s.DialogAdFindUsers = [](DialogContext* c, int, int, const char*, char*) { Missing(c, 55); return -1; };
  s.DialogAdProfileStatus = [](DialogContext* c) { Missing(c, 56); return -1; };
  return s;
}

// Guards the template's contents: DialogServiceSet writes single slots while DialogContextInit
// copies the whole table.
std::mutex g_templateMutex;
// Built on first use, so a service can be installed even during static initialisation. The
// language makes the construction itself thread-safe; later access needs g_templateMutex.
DialogServices& Template() {
  static DialogServices t = MakeTemplate();
  return t;
}

// Called from both DialogListOpen and DialogListLock, so the lock works before the list is open
// and is initialised only once.
void LockInit() { std::call_once(g_lockOnce, [] { CriticalSectionInit(&g_listLock); }); }

void Forget(const DialogContext* ctx) {
  std::lock_guard<std::mutex> g(g_refusedMutex);
  for (int i = 0; i < g_refusedCount; i++)
    if (g_refused[i] == ctx) {
      // Moves the last entry into the gap: with three entries and a match at index 0, entry 2 goes
      // to 0 and the count becomes 2. Stopping at the first match is enough because
      // DialogCheckVersion adds no duplicates.
      g_refused[i] = g_refused[--g_refusedCount];
      return;
    }
}

}  // namespace

// Returns 1 for the shared section and 0 for the private fallback, with which dialogs still run
// but other processes cannot see them. A second call keeps the existing mapping.
int DialogListOpen() {
  LockInit();
  if (!g_list) {
    if (ShmOpen(&g_section, kListName, DIALOG_LIST_SIZE)) {
      g_list = static_cast<DialogContext*>(g_section.view);
    } else {
      if (static_cast<uint32_t>(errno) == SHM_ERROR_INCOMPATIBLE)
        LogWrite("error initializing shared memory: incompatible application components");
      else
        LogWrite("error initializing shared memory: %s", strerror(errno));
      g_private = static_cast<DialogContext*>(calloc(DIALOG_SLOTS, sizeof(DialogContext)));
      g_list = g_private;
    }
  }
  // Runs on every call, also when the list was already open, so stale records from an earlier run
  // vanish, but so would those of running dialogs.
  DialogListClear();
  return g_private ? 0 : 1;
}

void DialogListClose() {
  if (g_private) {
    free(g_private);
    g_private = nullptr;
  } else if (g_list) {
    ShmClose(&g_section);
  }
  // With the pointer null, DialogSlot and DialogFindCall answer "nothing", and DialogListOpen can
  // map the list afresh.
  g_list = nullptr;
}

void DialogListClear() {
  if (g_list) memset(static_cast<void*>(g_list), 0, DIALOG_LIST_SIZE);
  g_used = 0;
  g_active = 0;
}

DialogContext* DialogSlot(int slot) {
  if (!g_list || slot < 0 || slot >= static_cast<int>(DIALOG_SLOTS)) return nullptr;
  return &g_list[slot];
}

// Gives -1 for a context that does not lie in the list in use; WakeOf relies on that to recognise
// contexts held elsewhere.
int DialogSlotOf(const DialogContext* ctx) {
  if (!g_list || ctx < g_list || ctx >= g_list + DIALOG_SLOTS) return -1;
  return static_cast<int>(ctx - g_list);
}

int DialogListShared() { return g_list && !g_private ? 1 : 0; }

namespace {

// Process-private futex words: only this process's threads wait on them.
struct alignas(64) WakeWord {
  // Only a change of the value matters, so wrapping past the 32-bit limit does no harm. The
  // 64-byte alignment keeps wakes of one slot from disturbing the cache line of its neighbour.
  std::atomic<uint32_t> count{0};
};
WakeWord g_wake[DIALOG_SLOTS];

std::atomic<uint32_t>& WakeOf(const DialogContext* ctx) {
  int slot = DialogSlotOf(ctx);
  // A context outside the list borrows a word chosen by its address: 0x1040 shifted right by 6 is
  // 65, then reduced modulo the slot count. Two contexts may share a word; the cost is an extra
  // wake, which waiting loops must tolerate anyway.
  if (slot < 0) slot = static_cast<int>((reinterpret_cast<uintptr_t>(ctx) >> 6) % DIALOG_SLOTS);
  return g_wake[slot].count;
}

// The futex call needs the address of a plain 32-bit word. The assertion proves that the atomic is
// exactly that, with no hidden lock beside it.
uint32_t* FutexAddress(std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&word);
}

}  // namespace

// Read this before testing the condition to wait for, then pass it to DialogWakeWait. Read after
// the test, it could already include the wake that mattered, and the thread would sleep through
// it.
uint32_t DialogWakeCount(const DialogContext* ctx) { return WakeOf(ctx).load(); }

void DialogWake(const DialogContext* ctx) {
  std::atomic<uint32_t>& word = WakeOf(ctx);
  // The count must rise before the futex call: a thread that is just about to sleep then finds a
  // changed value and does not sleep. INT32_MAX wakes every waiter on the word.
  word.fetch_add(1);
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void DialogWakeWait(const DialogContext* ctx, uint32_t seen, int timeoutMs) {
  // Zero or less means no wait at all, not an endless one.
  if (timeoutMs <= 0) return;
  std::atomic<uint32_t>& word = WakeOf(ctx);
  // A relative limit, split because the nanosecond part must stay below one second: 1500 ms
  // becomes 1 s and 500000000 ns.
  const timespec limit = {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
  // The kernel compares the word with `seen` before it sleeps: a wake since
  // the caller read the count returns at once (EAGAIN). A signal (EINTR)
  // ends the wait early, which the caller's loop takes like a wake.
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
}

void DialogAbort(DialogContext* ctx) {
  // The flag is set before the wake, so the woken thread sees it when it tests again. The other
  // way round it could find nothing and go back to sleep.
  DialogStore(ctx->abortFlag, 1);
  DialogWake(ctx);
}

const DialogContext* DialogListMap() {
  // The first successful mapping is kept and handed out again until DialogListUnmap. A failed
  // attempt is not remembered, so a reader may call again once the section exists.
  if (g_readerSection.view) return static_cast<const DialogContext*>(g_readerSection.view);
  if (!ShmOpen(&g_readerSection, kListName, DIALOG_LIST_SIZE)) return nullptr;
  return static_cast<const DialogContext*>(g_readerSection.view);
}

void DialogListUnmap() {
  if (g_readerSection.view) ShmClose(&g_readerSection);
}

int DialogListLock(const char* file, unsigned line) {
  LockInit();
  (void)file;
  // The source name of this lock in time-out reports is "dialog".
  return CSectionEnter(&g_listLock, 30000, "dialog", line);
}

void DialogListUnlock(const char* file, unsigned line) {
  (void)file;
  CSectionLeave(&g_listLock, "dialog", line);
}

// Sets only the version, size, check function and service table; the other fields stay as the
// caller left them.
DialogContext* DialogContextInit(DialogContext* ctx) {
  if (!ctx) return ctx;
  ctx->version = DIALOG_INTERFACE_VERSION;
  ctx->size = DIALOG_CONTEXT_SIZE;
  ctx->checkVersion = DialogCheckVersion;
  {
    std::lock_guard<std::mutex> g(g_templateMutex);
    // The table is copied by value, so a service installed later reaches only contexts initialised
    // after that.
    ctx->services = Template();
  }
  // List slots are reused at the same address, so an old refusal would otherwise count against the
  // next dialog.
  Forget(ctx);
  return ctx;
}

// The module passes the version and size it was built with. On a mismatch the context is marked as
// refused, then aborted, and last its thread may be ended.
void DialogCheckVersion(DialogContext* ctx, int version, int size) {
  if (version == static_cast<int>(DIALOG_INTERFACE_VERSION) &&
      size == static_cast<int>(DIALOG_CONTEXT_SIZE))
    return;
  LogWrite("system error: dialog struct has wrong version or size");
  if (!ctx) return;
  {
    // The block releases the mutex before the end handler runs, since a thread ended while holding
    // it would block every later check.
    std::lock_guard<std::mutex> g(g_refusedMutex);
    bool known = false;
    // A context can be checked in StartRequest and again in Start, and Forget removes one entry
    // only, so it must be listed once.
    for (int i = 0; i < g_refusedCount; i++) known = known || g_refused[i] == ctx;
    if (!known && g_refusedCount < static_cast<int>(sizeof g_refused / sizeof g_refused[0]))
      g_refused[g_refusedCount++] = ctx;
  }
  DialogAbort(ctx);
  // Only the dialog's own thread may be ended here. Admission calls a
  // module's StartRequest on the adapter's or a network thread under the
  // list and adapter locks: ending that thread would hang all call
  // handling, so there the mark is all, and admission refuses the call.
  bool ownThread = ctx->threadHandle != nullptr &&
                   ctx->threadId == static_cast<uint32_t>(syscall(SYS_gettid));
  // Loaded once, so the pointer tested is the pointer called even if DialogSetEndHandler runs
  // meanwhile.
  DialogEndHandler end = g_endHandler.load();
  if (ownThread && end) end(ctx);
}

// Lets the caller of a module's StartRequest learn of a mismatch, since checkVersion itself
// returns nothing.
int DialogVersionRefused(const DialogContext* ctx) {
  std::lock_guard<std::mutex> g(g_refusedMutex);
  for (int i = 0; i < g_refusedCount; i++)
    if (g_refused[i] == ctx) return 1;
  return 0;
}

void DialogSetEndHandler(DialogEndHandler handler) { g_endHandler = handler; }

int DialogServiceSet(int slot, void* function) {
  // Null is refused, so a slot can be replaced but not emptied.
  if (slot < 0 || slot >= static_cast<int>(DIALOG_SERVICE_COUNT) || !function) return 0;
  std::lock_guard<std::mutex> g(g_templateMutex);
  // Treats the struct as an array of pointers. This holds only while DialogServices consists of
  // function pointers alone, in slot order.
  void** table = reinterpret_cast<void**>(&Template());
  table[slot] = function;
  return 1;
}

const char* DialogServiceName(int slot) {
  if (slot < 0 || slot >= static_cast<int>(DIALOG_SERVICE_COUNT)) return "";
  return kServiceNames[slot];
}

int DialogFindCall(int32_t handle, int* entry) {
  if (entry) *entry = 0;
  // -1 marks a free entry; it names no call.
  if (!g_list || handle == -1) return -1;
  DIALOG_LIST_LOCK();
  int found = -1;
  // The low byte is only a starting guess: handle 0x10005 begins at slot 5. The loop then wraps
  // through all slots, so a call held elsewhere is still found, just later.
  int start = handle & 0xFF;
  for (int n = 0; n < static_cast<int>(DIALOG_SLOTS) && found < 0; n++) {
    int slot = (start + n) % DIALOG_SLOTS;
    DialogContext& c = g_list[slot];
    // A free slot may still hold old handles, so its entries are not compared.
    if (DialogLoad(c.state) == DIALOG_FREE) continue;
    for (int e = 0; e < static_cast<int>(DIALOG_CONNECTIONS); e++) {
      if (DialogLoad(c.connections[e].callHandle) == handle) {
        found = slot;
        if (entry) *entry = e;
        break;
      }
    }
  }
  DIALOG_LIST_UNLOCK();
  return found;
}

void DialogCounterAdd(int counter) {
  if (counter >= 0 && counter < 3) g_counters[counter]++;
}

int DialogCounterGet(int counter) { return counter >= 0 && counter < 3 ? g_counters[counter].load() : 0; }

// Counts afresh instead of adjusting totals, so a missed change cannot add up. Used means any slot
// not free; active also needs a thread and a rule without DMF_INTERNAL.
void DialogUpdateCounters() {
  int used = 0, active = 0;
  if (g_list) {
    // Under the list lock: admission fills a slot (its flags) under it while
    // the scheduler and the control loop count.
    DIALOG_LIST_LOCK();
    for (unsigned i = 0; i < DIALOG_SLOTS; i++) {
      DialogContext& c = g_list[i];
      if (DialogLoad(c.state) == DIALOG_FREE) continue;
      used++;
      if (std::atomic_ref<void*>(c.threadHandle).load() && !(c.ruleFlags & DMF_INTERNAL)) active++;
    }
    DIALOG_LIST_UNLOCK();
  }
  // Stored even without a list, in which case both become 0.
  g_used = used;
  g_active = active;
  // The published counters need this process's own record. Counter 0 is a current figure, 1 to 3
  // are totals that only grow.
  if (ProcInfoGetCurrent()) {
    ProcInfoSetCounter(0, active);
    ProcInfoSetCounter(1, g_counters[DIALOG_COUNT_INCOMING].load());
    ProcInfoSetCounter(2, g_counters[DIALOG_COUNT_CALL_DIALOGS].load());
    ProcInfoSetCounter(3, g_counters[DIALOG_COUNT_TIMED_DIALOGS].load());
  }
}

int DialogUsedCount() { return g_used.load(); }
int DialogActiveCount() { return g_active.load(); }

// Reads without the list lock, so a dump may mix old and new values but does not hold up call
// handling.
void DialogStatusDump(FILE* stream) {
  if (!stream || !g_list) return;
  int32_t now = TimeNow();
  for (unsigned i = 0; i < DIALOG_SLOTS; i++) {
    const DialogContext& c = g_list[i];
    if (DialogLoad(c.state) == DIALOG_FREE) continue;
    // The record may change under us: print bounded copies.
    char name[128], path[260], text[128];
    // strnlen stops at the end of the field, so a text without its terminator is not read past;
    // StrLCpy then cuts it to the buffer.
    StrLCpy(name, std::string(c.ruleName, strnlen(c.ruleName, sizeof c.ruleName)).c_str(), sizeof name);
    StrLCpy(path, std::string(c.modulePath, strnlen(c.modulePath, sizeof c.modulePath)).c_str(),
            sizeof path);
    fprintf(stream, "* %s (%s)\n", name, path);
    int32_t started = c.startedTime;
    // A start time of 0 means not started and prints 0. The format is %u followed by the letter s,
    // so a start 60 seconds ago gives "60s".
    fprintf(stream, "  running: %us\n", started ? static_cast<unsigned>(now - started) : 0u);
    struct {
      const char* label;
      const char* field;
    } numbers[] = {{"    local: %s\n", c.called},
                   {"   remote: %s\n", c.caller},
                   {" redirect: %s\n", c.redirecting},
                   {"   source: %s\n", c.ruleSource}};
    for (auto& n : numbers) {
      size_t len = strnlen(n.field, DIALOG_NUMBER_SIZE);
      if (!len) continue;
      // Up to 127 characters are copied whole; a longer number is cut to 127, leaving room for the
      // terminator set next.
      memcpy(text, n.field, len < sizeof text ? len : sizeof text - 1);
      text[len < sizeof text ? len : sizeof text - 1] = 0;
      // The label serves as the format, so each one in the table must hold exactly one %s. The
      // number goes in as an argument, where a percent sign in it has no effect.
      fprintf(stream, n.label, text);
    }
  }
}

const char* DialogCallTypeName(int type) {
  switch (type) {
    case CALL_TYPE_SPEECH: return "speech";
    case CALL_TYPE_DATA: return "data";
    case CALL_TYPE_FAX: return "fax";
    case CALL_TYPE_NETWORK: return "network";
    default: return "unknown type";
  }
}

// Each class spans 65536 handles: 0x12345 lies above 0xFFFF and up to 0x1FFFF, so it is class 2.
// Negative handles, including the free mark -1, and those above 0x3FFFF give 0.
int CallHandleClass(int32_t handle) {
  if (handle < 0) return 0;
  if (handle <= 0xFFFF) return 1;
  if (handle <= 0x1FFFF) return 2;
  if (handle <= 0x2FFFF) return 3;
  if (handle <= 0x3FFFF) return 4;
  return 0;
}
