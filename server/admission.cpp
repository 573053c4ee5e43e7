// admission.cpp - call events, rule selection and admission (see admission.h).
#include "server/admission.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/thread.h"
#include "common/time.h"
#include "fax/faxpipeline.h"
#include "net/dmtp_request.h"
#include "server/calls.h"
#include "server/dialoglist.h"
#include "server/dialogmgr.h"
#include "db/odbc.h"
#include "server/plugins.h"
#include "server/rules.h"
#include "server/runtime.h"
#include "audio/wav.h"

namespace {

std::atomic<void (*)(DialogContext*)> g_faxDataHook{nullptr};

const char* OrUnknown(const char* number) { return number && *number ? number : "<unknown>"; }

bool EqualNoCase(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

const AudioAdapter* Audio() { return AudioAdapterGet(); }

// Resources taken for one rule while it is tried.
struct Taken {
  int recognizer = -1;
  int faxBuffer = -1;
  int ownOdbc = -1;
  bool lineReserved = false;
};

void GiveBack(int32_t handle, Taken& t) {
  if (t.faxBuffer != -1) {
    FaxFreeBuffer(t.faxBuffer);
    t.faxBuffer = -1;
  }
  if (t.recognizer != -1) {
    if (const RecAdapter* r = RecAdapterGet()) r->RecCloseHandle(t.recognizer);
    t.recognizer = -1;
  }
  if (t.ownOdbc != -1) {
    OdbcRelease(t.ownOdbc);
    t.ownOdbc = -1;
  }
  if (t.lineReserved) {
    if (const AudioAdapter* a = Audio()) a->AudioServiceRequest(handle, AUDIO_SERVICE_RELEASE);
    t.lineReserved = false;
  }
}

void ZeroSlot(DialogContext* c) { memset(static_cast<void*>(c), 0, sizeof *c); }

int ProbeFreeSlot(int start) {
  for (int n = 0; n < static_cast<int>(DIALOG_SLOTS); n++) {
    int slot = (start + n) % static_cast<int>(DIALOG_SLOTS);
    DialogContext* c = DialogSlot(slot);
    if (c && DialogLoad(c->state) == DIALOG_FREE) return slot;
  }
  return -1;
}

}  // namespace

void DialogFillSlot(DialogContext* c, const DialogRule& rule, const char* modulePath, int recognizer,
                    int faxBuffer, int ownOdbc) {
  memset(static_cast<void*>(c), 0, sizeof *c);
  for (auto& e : c->connections) e.callHandle = -1;
  c->createdTime = TimeNow();
  c->recognizerHandle = recognizer;
  c->faxBuffer = faxBuffer;
  const DialogServiceState& s = DialogServicesBound();
  c->odbcConnection = ownOdbc != -1 ? ownOdbc : (s.odbc ? s.odbcConnection : -1);
  c->adProfile = rule.adindex;
  c->ruleFlags = rule.flags;
  c->silenceMs = -1;
  StrLCpy(c->modulePath, modulePath ? modulePath : "", sizeof c->modulePath);
  StrLCpy(c->ruleName, rule.name, sizeof c->ruleName);
  StrLCpy(c->resourcePath, rule.resource, sizeof c->resourcePath);
  DialogStore(c->state, DIALOG_IN_USE);
}

namespace {

void FillSlot(DialogContext* c, const DialogRule& rule, const char* modulePath, const Taken& t) {
  DialogFillSlot(c, rule, modulePath, t.recognizer, t.faxBuffer, t.ownOdbc);
}

void ClearRuleFlag(int i, uint32_t bit) {
  if (DialogRule* r = RuleGet(i)) std::atomic_ref<uint32_t>(r->flags).fetch_and(~bit);
}

// --- a rule's own data source ------------------------------------------------
//
// A connect waits on the database host for up to the login limit. It never
// runs under the dialog list's lock. A ring does not wait for it either: the
// adapter delivers every line's events on one thread, so a ring that waited
// would hold up the rings and hang-ups of every other line. The connect runs
// on a thread of its own, the ring is answered "no decision yet" and the
// adapter asks again in its next round; the ticket of the attempt rides in
// word 8 of the ring record between the rounds. The slot is taken only once
// the connection stands, in one step under the list lock.

// How long a ring waits for the connect it started before it answers "no
// decision yet": a database that answers at once takes the call in the same
// ring round.
constexpr int kConnectGraceMs = 300;

struct PendingConnect {
  intptr_t ticket = 0;
  int32_t handle = -1;
  std::string dsn, user, password;
  bool done = false;
  bool dropped = false;  // nobody will take the connection: its thread releases it
  int connection = -1;
};

struct PendingTable {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::shared_ptr<PendingConnect>> list;
  intptr_t lastTicket = 0;
};

PendingTable& Pending() {
  static PendingTable* table = new PendingTable;  // lives to the process end: connects may still end
  return *table;
}

unsigned ConnectThread(void* arg) {
  std::unique_ptr<std::shared_ptr<PendingConnect>> own(static_cast<std::shared_ptr<PendingConnect>*>(arg));
  PendingConnect& p = **own;
  int c = OdbcConnect(p.dsn.c_str(), p.user.c_str(), p.password.c_str());
  bool dropped;
  {
    std::lock_guard<std::mutex> lock(Pending().mutex);
    explicit_bzero(p.password.data(), p.password.size());
    dropped = p.dropped;
    p.connection = dropped ? -1 : c;
    p.done = true;
  }
  Pending().done.notify_all();
  if (dropped && c >= 0) OdbcRelease(c);
  return 0;
}

// Takes an attempt out of the table; a finished one gives its connection
// back, a running one does when it ends. The caller holds the table's mutex.
int DropLocked(std::vector<std::shared_ptr<PendingConnect>>::iterator it) {
  PendingConnect& p = **it;
  int release = p.done ? p.connection : -1;
  p.dropped = true;
  p.connection = -1;
  Pending().list.erase(it);
  return release;
}

// Drops every attempt made for a call handle (the call is gone, or the
// handle rings for another call).
void DropConnectsOf(int32_t h) {
  PendingTable& table = Pending();
  std::vector<int> release;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    for (size_t i = 0; i < table.list.size();) {
      if (table.list[i]->handle == h)
        release.push_back(DropLocked(table.list.begin() + static_cast<std::ptrdiff_t>(i)));
      else
        ++i;
    }
  }
  for (int c : release)
    if (c >= 0) OdbcRelease(c);
}

// The attempt that an earlier ring round of this call started for the same
// data source, else a new one (started set); null when no thread could be
// started.
std::shared_ptr<PendingConnect> FindOrStartConnect(int32_t h, const DialogRule& rule, intptr_t ticket,
                                                   bool* started) {
  PendingTable& table = Pending();
  *started = false;
  int release = -1;
  std::shared_ptr<PendingConnect> p;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto it = table.list.begin(); ticket && it != table.list.end(); ++it) {
      if ((*it)->ticket != ticket) continue;
      // A round that reached another rule first (the time window of this
      // one ended meanwhile) has no use for it.
      if ((*it)->handle == h && strcasecmp((*it)->dsn.c_str(), rule.dsn) == 0 && (*it)->user == rule.dsnuser)
        p = *it;
      else
        release = DropLocked(it);
      break;
    }
  }
  if (release >= 0) OdbcRelease(release);
  if (p) return p;
  // What is left for this handle belongs to a former call on it.
  DropConnectsOf(h);
  p = std::make_shared<PendingConnect>();
  p->handle = h;
  p->dsn = rule.dsn;
  p->user = rule.dsnuser;
  p->password = rule.dsnpass;
  auto* arg = new std::shared_ptr<PendingConnect>(p);
  SysThreadHandle t = SysCreateThread(ConnectThread, arg, nullptr);
  if (!t) {
    delete arg;
    LogWrite("dialog error: %s: can't start a thread to open DSN %s", rule.name, rule.dsn);
    return nullptr;
  }
  SysCloseThread(t);
  std::lock_guard<std::mutex> lock(table.mutex);
  p->ticket = ++table.lastTicket;
  table.list.push_back(p);
  *started = true;
  return p;
}

enum class Own { Ready, Failed, Waiting };

// The rule's own connection, made with the list lock released. With a
// ticket (a ring) the connect runs on its own thread and may still be
// Waiting; without one the caller waits for it. Called and returns with the
// list lock held.
Own ConnectOwn(int32_t h, const DialogRule& rule, intptr_t* ticket, int* connection) {
  *connection = -1;
  DIALOG_LIST_UNLOCK();
  if (!ticket) {
    *connection = OdbcConnect(rule.dsn, rule.dsnuser, rule.dsnpass);
    DIALOG_LIST_LOCK();
    return *connection >= 0 ? Own::Ready : Own::Failed;
  }
  bool started = false;
  std::shared_ptr<PendingConnect> p = FindOrStartConnect(h, rule, *ticket, &started);
  bool done = !p;
  if (p) {
    *ticket = p->ticket;
    PendingTable& table = Pending();
    std::unique_lock<std::mutex> lock(table.mutex);
    table.done.wait_for(lock, std::chrono::milliseconds(started ? kConnectGraceMs : 0),
                        [&] { return p->done || p->dropped; });
    done = p->done && !p->dropped;
    if (done) {
      *connection = p->connection;
      std::erase(table.list, p);
    }
  }
  DIALOG_LIST_LOCK();
  if (!done) return Own::Waiting;
  *ticket = 0;
  return *connection >= 0 ? Own::Ready : Own::Failed;
}

// ODBC needs of a rule (0x10): Ready, Failed (the rule is skipped after its
// log line) or Waiting (a ring's connect runs on).
Own OpenRuleOdbc(int32_t h, const DialogRule& rule, intptr_t* ticket, Taken& t) {
  if (!(rule.flags & DMF_USES_ODBC)) return Own::Ready;
  if (rule.dsn[0]) {
    int c = -1;
    Own got = ConnectOwn(h, rule, ticket, &c);
    if (got == Own::Failed) LogWrite("dialog error: %s: can't open DSN %s", rule.name, rule.dsn);
    if (got == Own::Ready) t.ownOdbc = c;
    return got;
  }
  if (!DialogServicesBound().odbc) {
    LogWrite("dialog error: %s: ODBC not available", rule.name);
    return Own::Failed;
  }
  return Own::Ready;
}

// Splits "pattern=replacement", both right-trimmed.
void SplitTarget(const char* target, std::string& pattern, std::string& replacement) {
  std::string t = target;
  size_t eq = t.find('=');
  pattern = eq == std::string::npos ? t : t.substr(0, eq);
  replacement = eq == std::string::npos ? "" : t.substr(eq + 1);
  auto rtrim = [](std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  };
  rtrim(pattern);
  rtrim(replacement);
}

}  // namespace

int DialogSelectForCall(int32_t h, char* called, const char* caller, const char* redirecting,
                        int callType, int* typeInOut, int flags, int32_t ringStart, intptr_t* connectTicket) {
  const bool byPointer = typeInOut != nullptr;
  const int type = byPointer ? *typeInOut : callType;
  const char* number = called ? called : "";
  DIALOG_LIST_LOCK();
  DialogUpdateCounters();
  if (DialogUsedCount() > 255) {
    LogWrite("dialog error: no free dialog resources");
    DIALOG_LIST_UNLOCK();
    return SELECT_NO_SLOT;
  }
  const int32_t now = TimeNow();
  const int minute = TimeSecondsOfDay(now) / 60;
  const int weekday = TimeWeekday(now);
  const DialogServiceState& svc = DialogServicesBound();
  int result = SELECT_NO_RULE;
  const int count = RuleCount();
  for (int i = 0; i < count; i++) {
    DialogRule rule;
    if (!RuleCopy(i, &rule)) break;
    if ((rule.flags & (DMF_MODULE_MISSING | DMF_ANSWERS_CALLS | DMF_RULE_ACTIVE)) !=
        (DMF_ANSWERS_CALLS | DMF_RULE_ACTIVE))
      continue;
    const char* modulePath = DialogModulePath(&rule);
    // 1. Called number.
    char translated[DIALOG_NUMBER_SIZE] = "";
    if (rule.flags & DMF_NETWORK_REQUESTS) {
      if (!modulePath || !EqualNoCase(number, FileNamePart(modulePath))) continue;
      ClearRuleFlag(i, DMF_ADDITIONAL_LINE);
      rule.flags &= ~static_cast<uint32_t>(DMF_ADDITIONAL_LINE);
    } else {
      std::string pattern, replacement;
      SplitTarget(rule.target, pattern, replacement);
      if (!*number) {
        if (!pattern.empty()) continue;
        StrLCpy(translated, replacement.c_str(), sizeof translated);
      } else if (!pattern.empty()) {
        if (!StrMatchWildcardNoCase(number, pattern.c_str())) continue;
        StrLCpy(translated, number, sizeof translated);
        StrReplaceWildcard(translated, sizeof translated, pattern.c_str(), replacement.c_str());
      } else {
        if (flags & SELECT_NEEDS_TARGET) continue;
        StrLCpy(translated, replacement.c_str(), sizeof translated);
      }
    }
    // 2. Day and time.
    if (!((rule.weekDayMask & 0xFF) & (1u << weekday))) continue;
    if (rule.startTime < rule.endTime) {
      if (minute < rule.startTime || minute >= rule.endTime) continue;
    } else if (!(minute >= rule.startTime || minute < rule.endTime)) {
      continue;
    }
    // 3. Call type.
    int effective = type;
    if (type == CALL_TYPE_SPEECH && !byPointer) {
      if (!(rule.flags & DMF_ACCEPT_SPEECH)) continue;
    } else if (type == CALL_TYPE_SPEECH) {
      if (rule.flags & DMF_ACCEPT_FAX)
        effective = CALL_TYPE_FAX;
      else if (!(rule.flags & DMF_ACCEPT_SPEECH))
        continue;
    } else if (type == CALL_TYPE_DATA) {
      if (!(rule.flags & DMF_ACCEPT_DATA)) continue;
    } else if (type == CALL_TYPE_FAX) {
      if (!(rule.flags & DMF_ACCEPT_FAX)) continue;
    } else if (type == CALL_TYPE_NETWORK) {
      if (!(rule.flags & DMF_NETWORK_REQUESTS)) continue;
    } else if (type != CALL_TYPE_INTERNAL) {
      continue;
    }
    // 4. Ring delay: the adapter asks again; later rules wait as well.
    if (rule.delay > 0 && ringStart > 0 && now < ringStart + rule.delay) {
      DIALOG_LIST_UNLOCK();
      return SELECT_DELAYED;
    }
    // 5. Needs.
    if ((rule.flags & DMF_NEEDS_TTS) && !svc.tts) {
      LogWrite("dialog error: %s: TTS not available", rule.name);
      continue;
    }
    if ((rule.flags & DMF_NEEDS_RECOGNIZER) && !svc.recognizer) {
      LogWrite("dialog error: %s: recognition not available", rule.name);
      continue;
    }
    if (effective == CALL_TYPE_FAX && (rule.flags & DMF_TAKES_FAX) && !svc.fax) {
      LogWrite("dialog error: %s: fax not available", rule.name);
      continue;
    }
    Taken taken;
    Own odbc = OpenRuleOdbc(h, rule, connectTicket, taken);
    if (odbc == Own::Waiting) {
      DIALOG_LIST_UNLOCK();
      return SELECT_CONNECTING;
    }
    if (odbc == Own::Failed) continue;
    // 6. Resources.
    if (rule.flags & DMF_NEEDS_RECOGNIZER) {
      const RecAdapter* r = RecAdapterGet();
      taken.recognizer = r ? r->RecGetHandle() : -1;
      if (taken.recognizer == -1) {
        LogWrite("dialog error: %s: no free recognition handle", rule.name);
        GiveBack(h, taken);
        continue;
      }
    }
    if (effective == CALL_TYPE_FAX && (rule.flags & DMF_TAKES_FAX)) {
      taken.faxBuffer = FaxAllocBuffer();
      if (taken.faxBuffer == -1) {
        LogWrite("dialog error: %s: no free fax handle", rule.name);
        GiveBack(h, taken);
        continue;
      }
    }
    if (!(flags & SELECT_NO_LINE_RESERVE) && (rule.flags & DMF_ADDITIONAL_LINE)) {
      const AudioAdapter* a = Audio();
      int answer = a ? a->AudioServiceRequest(h, AUDIO_SERVICE_RESERVE) : -1;
      // 1: this call holds a reservation already, which serves the rule.
      if (answer != 0 && answer != 1) {
        LogWrite("dialog error: %s: additional line denied", rule.name);
        GiveBack(h, taken);
        continue;
      }
      taken.lineReserved = answer == 0;
    }
    // 7. Forwarding.
    if ((rule.flags & DMF_FORWARDING) && byPointer && rule.source[0]) {
      GiveBack(h, taken);
      if (called) StrLCpy(called, rule.source, DIALOG_NUMBER_SIZE);
      *typeInOut = RING_FORWARD;
      DIALOG_LIST_UNLOCK();
      return 0;
    }
    // 8. Slot.
    int slot = ProbeFreeSlot(h & 0xFF);
    if (slot < 0) {
      GiveBack(h, taken);
      result = SELECT_NO_SLOT;
      break;
    }
    DialogContext* c = DialogSlot(slot);
    FillSlot(c, rule, modulePath, taken);
    ConnectionEntry& e = c->connections[effective == CALL_TYPE_NETWORK ? 3 : 0];
    e.callHandle = h;
    e.callType = effective;
    e.primary = 1;
    ClearRuleFlag(i, DMF_FIRST_START);
    c->incoming = 1;
    StrLCpy(c->called, translated[0] ? translated : number, sizeof c->called);
    StrLCpy(c->caller, caller ? caller : "", sizeof c->caller);
    StrLCpy(c->redirecting, redirecting ? redirecting : "", sizeof c->redirecting);
    StrLCpy(c->ruleSource, rule.source, sizeof c->ruleSource);
    // 9. Admission.
    int answer = modulePath ? DialogModuleAdmit(c) : DIALOG_ADMIT_LOAD_FAILED;
    if (answer == START_ACCEPT) {
      if (byPointer) *typeInOut = effective;
      DIALOG_LIST_UNLOCK();
      return slot;
    }
    if (answer == START_CALL_BACK) {
      DialogStore(c->callbackPending, 1);
      c->incoming = 0;
      DIALOG_LIST_UNLOCK();
      return SELECT_CALL_BACK;
    }
    ZeroSlot(c);
    // 10. What the refused rule took goes back.
    GiveBack(h, taken);
    if (answer == START_NEXT_RULE) continue;
    result = answer == START_DENY ? SELECT_DENIED : SELECT_IGNORED;
    DIALOG_LIST_UNLOCK();
    return result;
  }
  DIALOG_LIST_UNLOCK();
  return result;
}

int DialogSelectForRequest(int32_t h, const char* moduleFile, const char* caller) {
  DIALOG_LIST_LOCK();
  int result = SELECT_NO_RULE;
  const int count = RuleCount();
  for (int i = 0; i < count; i++) {
    DialogRule rule;
    if (!RuleCopy(i, &rule)) break;
    if ((rule.flags & (DMF_MODULE_MISSING | DMF_INTERNAL_REQUESTS | DMF_RULE_ACTIVE)) !=
        (DMF_INTERNAL_REQUESTS | DMF_RULE_ACTIVE))
      continue;
    const char* modulePath = DialogModulePath(&rule);
    if (!modulePath || !EqualNoCase(FileNamePart(modulePath), moduleFile)) continue;
    Taken taken;
    if (OpenRuleOdbc(h, rule, nullptr, taken) != Own::Ready) continue;
    int slot = ProbeFreeSlot(h & 0xFF);
    if (slot < 0) {
      GiveBack(h, taken);
      break;
    }
    DialogContext* c = DialogSlot(slot);
    FillSlot(c, rule, modulePath, taken);
    c->connections[0].callHandle = h;
    c->connections[0].callType = CALL_TYPE_NETWORK;
    c->connections[0].primary = 1;
    ClearRuleFlag(i, DMF_FIRST_START);
    c->incoming = 1;
    StrLCpy(c->called, moduleFile ? moduleFile : "", sizeof c->called);
    StrLCpy(c->caller, caller ? caller : "", sizeof c->caller);
    int answer = DialogModuleAdmit(c);
    if (answer == START_ACCEPT) {
      DIALOG_LIST_UNLOCK();
      return slot;
    }
    if (answer == START_CALL_BACK) {
      DialogStore(c->callbackPending, 1);
      c->incoming = 0;
      DIALOG_LIST_UNLOCK();
      return slot;
    }
    ZeroSlot(c);
    GiveBack(h, taken);
    if (answer == START_NEXT_RULE) continue;
    result = answer == START_DENY ? SELECT_DENIED : SELECT_IGNORED;
    break;
  }
  DIALOG_LIST_UNLOCK();
  return result;
}

int DialogRedirect(int32_t h, const char* number, const char* caller, const char* redirecting,
                   int callType) {
  int entry = 0;
  int oldSlot = DialogFindCall(h, &entry);
  DialogContext* old = DialogSlot(oldSlot);
  if (!old || !old->connections[entry].primary) return 0;
  char buffer[DIALOG_NUMBER_SIZE];
  StrLCpy(buffer, number ? number : "", sizeof buffer);
  int type = callType;
  int slot = DialogSelectForCall(h, buffer, caller, redirecting, callType, &type,
                                 SELECT_NEEDS_TARGET | SELECT_NO_LINE_RESERVE, TimeNow());
  if (slot < 0 || type == RING_FORWARD) return 0;
  DialogContext* fresh = DialogSlot(slot);
  int32_t bits = DialogLoad(old->connections[entry].stateBits);
  DialogStore(old->connections[entry].callHandle, -1);
  if (!DialogStartThread(slot)) {
    DialogStore(fresh->connections[0].callHandle, -1);
    DialogRelease(fresh);
    DialogStore(old->connections[entry].callHandle, h);
    return 0;
  }
  DialogStore(fresh->connections[0].stateBits, bits);
  if (const AudioAdapter* a = Audio()) {
    if (!(fresh->ruleFlags & DMF_ADDITIONAL_LINE)) a->AudioServiceRequest(h, AUDIO_SERVICE_RELEASE);
    a->AudioSendFile(h, nullptr, 0);
  }
  if (std::atomic_ref<void*>(old->threadHandle).load())
    DialogAbort(old);
  else
    DialogRelease(old);
  DialogCounterAdd(DIALOG_COUNT_CALL_DIALOGS);
  LogWrite("redirected dialog %s to dialog %s", old->ruleName, fresh->ruleName);
  return 1;
}

namespace {

// A fax tone in the keys of a speech dialog: the call goes to a fax dialog.
void FaxTone(int32_t h, DialogContext* c) {
  LogWrite("dialog %s: fax tone detected", c->ruleName);
  char called[DIALOG_NUMBER_SIZE];
  StrLCpy(called, c->called, sizeof called);
  int slot = DialogSelectForCall(h, called, c->caller, c->redirecting, CALL_TYPE_FAX, nullptr, 0, -1);
  if (slot < 0) {
    LogWrite("dialog %s: error: no fax dialog found", c->ruleName);
    DialogAbort(c);
    return;
  }
  DialogContext* fax = DialogSlot(slot);
  const AudioAdapter* a = Audio();
  int rc = a ? a->AudioReconnect(h, CALL_TYPE_FAX, c->ownFaxId) : -1;
  if (rc == 0) {
    for (auto& e : c->connections)
      if (DialogLoad(e.callHandle) == h) DialogStore(e.callHandle, -1);
    DialogAbort(c);
    return;
  }
  LogWrite("dialog %s: can't handle fax, dialog abort", c->ruleName);
  // The call still belongs to the speech dialog: the fax slot lets go of
  // the handle before its release, which would hang the call up.
  DialogStore(fax->connections[0].callHandle, -1);
  DialogStore(fax->connections[3].callHandle, -1);
  DialogRelease(fax);
  DialogAbort(c);
}

int Ring(int32_t h, DialogContext* found, int entry, int v, const void* record) {
  if (found && !found->connections[entry].primary) {
    DialogStore(found->connections[entry].callType, v);
    return 0;
  }
  // The far end of a placed call rings (its call information, whose word 6
  // is 0, where an incoming call's ring record counts its rings from 1)
  // before the placement stored the handle: no call to admit. Job requests
  // have handles of their own classes.
  if (!found && CallHandleClass(h) == 1 && record && static_cast<const AudioRingInfo*>(record)->ringCount == 0)
    return 0;
  if (!DialogAccepting()) {
    DialogCounterAdd(DIALOG_COUNT_INCOMING);
    return RING_PAUSED;
  }
  auto* ring = static_cast<AudioRingInfo*>(const_cast<void*>(record));
  if (!ring) return -1;
  if (v == CALL_TYPE_INTERNAL)
    return DialogSelectForRequest(h, ring->called, ring->calling) >= 0 ? RING_ACCEPT_NETWORK : -1;
  int T = v;
  char calledBefore[DIALOG_NUMBER_SIZE];
  StrLCpy(calledBefore, ring->called ? ring->called : "", sizeof calledBefore);
  int slot = DialogSelectForCall(h, ring->called, ring->calling, ring->redirecting, v, &T, 0,
                                 static_cast<int32_t>(ring->ringStart), &ring->word8);
  // A rule's data source is still being connected: no decision this round.
  if (slot == SELECT_CONNECTING) return -1;
  const char* caller = OrUnknown(ring->calling);
  if (slot >= 0 && T >= 1 && T <= 5) {
    DialogCounterAdd(DIALOG_COUNT_INCOMING);
    DialogContext* c = DialogSlot(slot);
    if (!EqualNoCase(c->called, calledBefore))
      LogWrite("%s connect from %s to %s (=> %s): accepted", DialogCallTypeName(T), caller,
               OrUnknown(calledBefore), OrUnknown(c->called));
    else
      LogWrite("%s connect from %s to %s: accepted", DialogCallTypeName(T), caller,
               OrUnknown(calledBefore));
    return T;
  }
  if (slot >= 0 && T == RING_FORWARD) {
    LogWrite("%s connect from %s redirect to %s", DialogCallTypeName(v), caller, ring->called);
    return RING_FORWARD;
  }
  if (slot >= 0) return -1;
  bool changed = slot != ring->word7;
  ring->word7 = slot;
  char prefix[512];
  char via[160] = "";
  if (ring->redirecting && *ring->redirecting) snprintf(via, sizeof via, " (via %s)", ring->redirecting);
  snprintf(prefix, sizeof prefix, "%s connect from %s%s to %s", DialogCallTypeName(v), caller, via,
           OrUnknown(calledBefore));
  switch (slot) {
    case SELECT_CALL_BACK:
      if (changed) LogWrite("%s: callback, wait for hangup", prefix);
      return RING_DENY_CALL_BACK;
    case SELECT_DENIED:
      if (changed) LogWrite("%s: denied", prefix);
      return RING_DENY;
    case SELECT_IGNORED:
      if (changed) LogWrite("%s: ignored", prefix);
      return -1;
    case SELECT_DELAYED:
      if (changed) LogWrite("%s: delayed", prefix);
      return -1;
    case SELECT_NO_RULE:
      if (changed) LogWrite("%s: no dialog rule / no resources", prefix);
      return -1;
    default:
      return -1;
  }
}

}  // namespace

void DialogSetFaxDataHook(void (*hook)(DialogContext* ctx)) { g_faxDataHook.store(hook); }

int DialogCallEvent(int h, int e, int v, int n, const void* r) {
  // The end of a call goes to the fax buffers waiting for it once its
  // handle is cleared, whichever way the event leaves.
  struct EndNote {
    int32_t handle;
    ~EndNote() {
      if (handle != -1) DialogCallEnded(handle);
    }
  } endNote{e == AUDIOCB_HANGUP ? h : -1};
  int entry = 0;
  int slot = DialogFindCall(h, &entry);
  // A placed call that ended before its placement stored the handle.
  if (slot < 0 && e == AUDIOCB_HANGUP && DialogTakeEarlyEnd(h, n, &slot, &entry)) return 0;
  DialogContext* c = DialogSlot(slot);
  if (c) {
    const AudioAdapter* a = Audio();
    if (a && CallHandleClass(h) == 1) DialogStore(c->connections[entry].stateBits, a->AudioGetState(h));
    if (e < 1 || e > 17) return 0;
  } else if (e != AUDIOCB_RING) {
    // A call cleared while its rule's data source was being connected.
    if (e == AUDIOCB_HANGUP) DropConnectsOf(h);
    return -1;
  }
  if (e == AUDIOCB_RING) return Ring(h, c, entry, v, r);
  ConnectionEntry& ce = c->connections[entry];
  switch (e) {
    case AUDIOCB_CALL: {
      if (!ce.primary || std::atomic_ref<void*>(c->threadHandle).load()) return 0;
      if (auto* info = static_cast<const AudioCallInfo*>(r)) {
        if (info->faxStationId) StrLCpy(c->remoteStationId, info->faxStationId, sizeof c->remoteStationId);
        if (info->fourth) StrLCpy(c->fourthNumber, info->fourth, sizeof c->fourthNumber);
      }
      if (!DialogStartThread(slot))
        DialogRelease(c);
      else if (!(c->ruleFlags & DMF_INTERNAL))
        DialogCounterAdd(DIALOG_COUNT_CALL_DIALOGS);
      return 0;
    }
    case AUDIOCB_HANGUP: {
      if (auto* info = static_cast<const AudioCallInfo*>(r)) {
        if (info->faxStationId) StrLCpy(c->remoteStationId, info->faxStationId, sizeof c->remoteStationId);
        if (info->fax) {
          ce.faxResult[0] = info->fax->bitRate;
          ce.faxResult[1] = info->fax->resolution;
          ce.faxResult[2] = info->fax->format;
          ce.faxResult[3] = info->fax->pages;
        }
      }
      if (DialogLoad(c->callbackPending)) {
        DialogStore(c->callbackPending, 0);
        if (!std::atomic_ref<void*>(c->threadHandle).load()) {
          memset(&ce, 0, sizeof ce);
          DialogStore(ce.callHandle, -1);
          if (!DialogStartThread(slot)) DialogRelease(c);
        }
        return 0;
      }
      DialogStore(ce.callHandle, -1);
      DialogStore(ce.cause, n);
      // The caller's hang-up sets the abort flag before the dialog is woken:
      // woken first, it would find no call and no abort and go back into its
      // module, which then writes what belongs to a finished call.
      if (ce.primary && std::atomic_ref<void*>(c->threadHandle).load()) {
        DialogAbort(c);
      } else {
        DialogWake(c);
        if (ce.primary) DialogRelease(c);
      }
      return 0;
    }
    case AUDIOCB_DATA: {
      const auto* data = static_cast<const uint8_t*>(r);
      int type = DialogLoad(ce.callType);
      if (type == CALL_TYPE_SPEECH) {
        const RecAdapter* rec = RecAdapterGet();
        if (c->recognizerHandle != -1 && rec) rec->RecTransferAudioData(c->recognizerHandle, data, n, v);
        int silence = DialogLoad(c->silenceMs);
        if (silence >= 0) DialogStore(c->silenceMs, WavSilenceRun(silence, data, n, -1, v));
      }
      if (type == CALL_TYPE_FAX && data && n > 0) {
        int buffer = DialogLoad(c->faxBuffer);
        if (void (*hook)(DialogContext*) = g_faxDataHook.load()) hook(c);
        if (buffer != -1) FaxAppendData(buffer, data, static_cast<size_t>(n));
      }
      if (data && n > 0)
        DialogRecordData(c, data, type == CALL_TYPE_SPEECH ? 2 * static_cast<size_t>(n) : static_cast<size_t>(n));
      return 0;
    }
    case AUDIOCB_PLAY_END:
      DialogStore(c->bytesToPlay, 0);
      DialogWake(c);
      return 0;
    case AUDIOCB_PLAY_PROGRESS:
      DialogStore(c->bytesToPlay, n);
      if (n == 0) DialogWake(c);
      return 0;
    case AUDIOCB_DTMF: {
      const char* keys = static_cast<const char*>(r);
      for (int i = 0; keys && i < n && keys[i]; i++) {
        if (ce.primary && (keys[i] == 'X' || keys[i] == 'Y'))
          FaxTone(h, c);
        else
          DialogPutKey(c, static_cast<unsigned char>(keys[i]));
      }
      return 0;
    }
    case AUDIOCB_REDIRECT: {
      auto* info = static_cast<const AudioCallInfo*>(r);
      const char* text = info ? info->redirecting : nullptr;
      if (!text) return 0;
      if (strnlen(text, 128) <= 127) {
        if (!EqualNoCase(text, c->redirecting)) {
          StrLCpy(c->redirecting, text, sizeof c->redirecting);
          LogWrite("dialog %s: redirect from %s", c->ruleName, text);
        }
      } else {
        LogWrite("dialog %s: error: redirect information too long", c->ruleName);
      }
      return 0;
    }
    case AUDIOCB_JOB: {
      // Only the job services' handles carry records: DMTP and the SMTP
      // server. A refused record stays with its sender.
      const int cls = CallHandleClass(h);
      if ((cls != 2 && cls != 4) || !r || n != static_cast<int>(sizeof(DmtpRequest))) return -1;
      auto* job = static_cast<DmtpRequest*>(const_cast<void*>(r));
      // The modules put the texts into SQL between single quotes.
      DmtpSanitizeRequest(job);
      if (job->options & DMTP_OPT_INTERNAL) c->ruleFlags |= DMF_INTERNAL;
      std::atomic_ref<DmtpRequest*>(c->job).store(job);
      return 0;
    }
    case AUDIOCB_DISPLAYMSG:
      LogWrite("dialog %s: %s", c->ruleName, r ? static_cast<const char*>(r) : "");
      return 0;
    default:
      return 0;
  }
}
