// answer.cpp - the voicemail dialog (see answer.h).
//
// Waits: "take a key without further waiting" is DialogWaitKey with time-out
// 0, which still waits out the prompts queued before it, so a key pressed
// during a greeting or a menu is seen and a menu nobody answers does not
// spin. A wait that ends because the caller hung up ends the dialog. The
// message itself is recorded by the runtime in a loop of its own, so a
// message that ends with the hang-up is still stored and mailed.
//
// PINs: an entry is looked up by the PIN alone, so wrong entries count
// against the calling number across calls (pin_lock, see pinlock.h); an
// empty entry is a wrong one and is never looked up.
#include "dialog/answer/answer.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "dialog/runtime/dlgsql.h"
#include "dialog/runtime/pinlock.h"

using dlg::Sql;

namespace {

// This capacity sizes the vector in AnswerStart and is passed with it to each contact lookup, so
// the two stay equal; kMaxMessages does the same for the message list.
constexpr int kMaxContacts = 64;
constexpr int kMaxMessages = 64;
// The cap applies to the announcement alone: with 62 new messages the caller hears "more than" and
// 59, and the loop still goes through all 62.
constexpr int kMostSaid = 59;           // more messages are "more than 59"
constexpr int kRounds = 5;              // menu rounds without a valid choice
constexpr int kPinTries = 5;            // wrong PINs per call
constexpr int kPinTimeouts = 3;         // key time-outs of one PIN entry
constexpr int kPinKeys = 15;
// A failed random draw uses up a try just as a refused PIN does, so the loop in DlgAnswerNewPin is
// bounded either way.
constexpr int kNewPinTries = 20;
constexpr int kGreetingMaxMs = 60000;
constexpr int kMinGreetingBytes = 16000;  // one second of 16-bit PCM at 8 kHz
constexpr int kPcmFormat = 264;
const char kModule[] = "answer";

bool CallPresent(const DialogContext* ctx) { return DlgCallPresent(ctx) != 0; }

// Callers rely on this not returning. WaitKey would otherwise report a hang-up as a time-out, and
// DlgAnswerTakeMessage would go on with a mailbox that was not found.
[[noreturn]] void End(DialogContext* ctx) { DlgEnd(ctx); }

void Say(DialogContext* ctx, const char* label, int pauseMs) { DlgPlayPrompt(ctx, label, pauseMs); }

void SayText(DialogContext* ctx, const char* text) { ctx->services.DialogSay(ctx, text); }

// One choice of a menu: what it does, then its key.
void SayChoice(DialogContext* ctx, const char* label, const char* press) {
  Say(ctx, label, 200);
  Say(ctx, press, 1000);
}

// The format carries the punctuation, "%d." for the day of a date and "%d" elsewhere. 16 bytes
// hold the longest int with its sign, the dot and the terminator.
void SayNumber(DialogContext* ctx, const char* format, int value) {
  char text[16];
  snprintf(text, sizeof text, format, value);
  SayText(ctx, text);
}

// A key, or 0 after the time-out; a caller who hung up ends the dialog.
int WaitKey(DialogContext* ctx, int timeoutMs) {
  // The service returns 0 both for a time-out and for a hang-up, so the call state is asked only
  // then. A key that did arrive is handed on even if the caller has gone since.
  int key = ctx->services.DialogWaitKey(ctx, timeoutMs);
  if (!key && !CallPresent(ctx)) End(ctx);
  return key;
}

// A menu key sleeps a moment, so the next prompt does not cut in.
int MenuKey(DialogContext* ctx, int timeoutMs) {
  int key = WaitKey(ctx, timeoutMs);
  if (key) DlgSleep(1500);
  return key;
}

// The log row of a number without a contact of its own.
DlgContact NumberOnly(const char* number, const char* userid) {
  // The braces zero the whole row, so each field not copied here is empty or 0. Numbers too long
  // for the field are cut.
  DlgContact c{};
  StrLCpy(c.phone_int, number, sizeof c.phone_int);
  StrLCpy(c.userid, userid, sizeof c.userid);
  return c;
}

// Gives the userid that all contacts have in common, else "0": users 7 and 7 give "7", users 7 and
// 9 or an empty list give "0". The result may point into contacts[0], so the array must outlive
// its use.
const char* SharedUserid(const DlgContact* contacts, int count) {
  if (count <= 0) return "0";
  for (int i = 1; i < count; i++)
    if (strcmp(contacts[i].userid, contacts[0].userid) != 0) return "0";
  return contacts[0].userid;
}

// All three are in milliseconds, while the configuration holds seconds.
struct Limits {
  int firstMs, endMs, maxMs;
};

// A value of -1 counts as not configured and takes the default, so a missing first time-out
// becomes 8 * 1000 = 8000 ms. A configured 0 stays 0, which RecordUntilSilence takes as a reason
// to stop.
Limits ReadLimits(DialogContext* ctx) {
  auto seconds = [ctx](const char* label, int missing) {
    int v = DlgConfigGetInt(ctx, label);
    return (v == -1 ? missing : v) * 1000;
  };
  return {seconds("answerphone_timeout", 8), seconds("answerphone_endtimeout", 3),
          seconds("answerphone_maxtime", 60)};
}

// Until the caller is silent long enough, the longest time or the hang-up.
void RecordUntilSilence(DialogContext* ctx, const Limits& limits, int maxMs) {
  // Storing 0 starts a new measurement and the -1 after the loop ends it. The loop only reads the
  // value in between; the counting is done outside this function.
  DialogStore(ctx->silenceMs, 0);
  for (int elapsed = 0; CallPresent(ctx) && elapsed < maxMs; elapsed += 100) {
    // The caller gets the longer limit to begin speaking and the shorter one afterwards. With 8000
    // and 3000, a caller who falls silent at 4 s is still recorded at 7.5 s, but the check at 8.1
    // s sees about 4.1 s of silence and ends the recording.
    const int limit = elapsed <= limits.firstMs ? limits.firstMs : limits.endMs;
    if (limit <= 0 || DialogLoad(ctx->silenceMs) >= limit) break;
    DlgSleep(100);
  }
  DialogStore(ctx->silenceMs, -1);
}

// Returns only with number filled. The count starts at 1, so the fifth wrong entry ends the call
// through DlgAnswerGoodbye, which does not come back.
void EnterPinOrEnd(DialogContext* ctx, char* number, size_t size) {
  for (int failures = 1;; failures++) {
    if (DlgAnswerEnterPin(ctx, number, size)) return;
    SayText(ctx, "@1000");
    Say(ctx, "p_ab_pin_not_found", 1000);
    if (failures >= kPinTries) DlgAnswerGoodbye(ctx);
  }
}

// Expects midnight as the start of the day on which the call began. A message from 86400 s before
// it or later is "yesterday"; one second older and it gets weekday, day and month.
void SayWhen(DialogContext* ctx, int32_t time, int32_t midnight) {
  Say(ctx, "p_ab_received", 0);
  if (time >= midnight) {
    Say(ctx, "p_today", 500);
  } else if (time >= midnight - 86400) {
    Say(ctx, "p_yesterday", 500);
  } else {
    SayText(ctx, TimeWeekdayName(time));
    SayText(ctx, "@100");
    Say(ctx, "p_den", 100);
    SayNumber(ctx, "%d.", TimeDay(time));
    SayText(ctx, "@100");
    SayText(ctx, TimeMonthName(time));
    SayText(ctx, "@100");
  }
  Say(ctx, "p_attime", 0);
  SayNumber(ctx, "%d", TimeHour(time));
  Say(ctx, "p_clock", 0);
  SayNumber(ctx, "%d", TimeMinute(time));
  SayText(ctx, "@1000");
}

// The new messages of the mailbox, each with its menu.
void PlayMessages(DialogContext* ctx, const char* number, bool isNew, int32_t midnight) {
  const DialogServices& s = ctx->services;
  std::vector<DlgMessage> messages(kMaxMessages);
  const int count = DlgGetNewMessages(ctx, messages.data(), kMaxMessages, number, "wav");
  if (count == 0) {
    Say(ctx, isNew ? "p_ab_setredirect" : "p_ab_nomsg", 1000);
    // Lets the announcement finish before the main menu follows.
    s.WaitPrompt(ctx);
    return;
  }
  if (count == 1) {
    Say(ctx, "p_ab_youhaveonemsg", 500);
    Say(ctx, "p_ab_nowplaying1msg", 500);
  } else {
    Say(ctx, "p_ab_youhave", 0);
    if (count > kMostSaid) Say(ctx, "p_ab_more_than", 0);
    SayNumber(ctx, "%d", count > kMostSaid ? kMostSaid : count);
    Say(ctx, "p_ab_newmsg", 500);
    Say(ctx, "p_ab_nowplayingmsg", 500);
  }
  for (int i = 0; i < count; i++) {
    const DlgMessage& m = messages[i];
    if (i > 0) Say(ctx, "p_ab_nextmsg", 1000);
    // Drops keys pressed during the previous message, so they cannot answer the menu of this one.
    s.DialogClearKeys(ctx);
    SayWhen(ctx, m.time, midnight);
    int key = '1';
    while (key == '1') {
      std::string file = std::string(m.record) + ".pcm";
      SayText(ctx, file.c_str());
      SayText(ctx, "@1000");
      // The menu is repeated until a key comes. WaitKey with 0 returns once the queued prompts are
      // over, so the "@10000" queued last is what gives the caller time to choose; a hang-up ends
      // the dialog inside WaitKey.
      for (key = 0; !key;) {
        SayChoice(ctx, "p_ab_msg_again", "p_ab_press1");
        SayChoice(ctx, "p_ab_msg_save", "p_ab_press2");
        SayChoice(ctx, "p_ab_msg_next", "p_ab_press3");
        SayChoice(ctx, "p_ab_returntomain", "p_ab_press0");
        SayText(ctx, "@10000");
        key = WaitKey(ctx, 0);
      }
      if (key >= '0' && key <= '3')
        DlgSleep(1500);
      else
        Say(ctx, "p_ab_invalidchoice", 2000);
    }
    // Saving writes nothing to the log row, so the message is not marked as played.
    if (key == '2') {
      Say(ctx, "p_ab_msg_saved", 1000);
    } else if (key == '3') {
      // The row is narrowed by mailbox number as well as by recording, so a row of another number
      // with the same recording keeps its state.
      dlg::Exec(ctx, Sql("UPDATE logfile SET played='yes' WHERE record=").Value(m.record).Raw(" AND phone_local=").Value(number));
    } else if (key == '0') {
      // Leaves the message loop; this message and those after it are not marked as played.
      break;
    }
  }
  s.DialogClearKeys(ctx);
}

// The main menu; returns when the caller wants to log in again.
void MainMenu(DialogContext* ctx, const char* number) {
  // The rounds count only time-outs and invalid keys in a row: after a submenu the continue skips
  // the increment and the count starts again at 0. Choice 3 is the one way to return; the fifth
  // idle round ends the call.
  DlgMailbox box;
  for (int rounds = 0;;) {
    Say(ctx, "p_ab_mainmenu", 1000);
    // Read again in each round, since the submenus change the PIN and greeting and the wording of
    // choice 2 depends on the greeting.
    DlgGetMailbox(ctx, &box, number);
    SayChoice(ctx, "p_ab_hearorchangepin", "p_ab_press1");
    SayChoice(ctx, box.greeting[0] ? "p_ab_hearorchangegreeting" : "p_ab_recordgreeting", "p_ab_press2");
    SayChoice(ctx, "p_ab_relogin", "p_ab_press3");
    Say(ctx, "p_ab_hangupifyouwant", 1000);
    switch (MenuKey(ctx, 10000)) {
      case '1':
        DlgAnswerPinMenu(ctx, &box);
        rounds = 0;
        continue;
      case '2':
        DlgAnswerGreetingMenu(ctx, &box);
        rounds = 0;
        continue;
      case '3':
        return;
      case 0:
        break;
      default:
        Say(ctx, "p_ab_invalidchoice", 1000);
        break;
    }
    if (++rounds >= kRounds) DlgAnswerGoodbye(ctx);
  }
}

struct IdleOnExit {
  // No request thread of the runtime may outlive the module's library, also
  // when the runtime ends the thread in one of its waits.
  ~IdleOnExit() { NotifyJobWaitIdle(30000); }
};

}  // namespace

// Accepts each request without looking at the call; who is calling and for which mailbox is sorted
// out in AnswerStart.
int AnswerStartRequest(DialogContext*) { return START_ACCEPT; }

// Never returns, and the retry loops depend on that as their way out. The queued farewell is
// waited for first, because ending the dialog at once would cut it off.
void DlgAnswerGoodbye(DialogContext* ctx) {
  Say(ctx, "p_canthelpyou", 500);
  Say(ctx, "p_bye", 0);
  ctx->services.WaitPrompt(ctx);
  DlgSleep(2000);
  End(ctx);
}

// Returns 1 only if a greeting is set and the service reports 1 for it. In each other case the
// result is 0 and DlgAnswerTakeMessage speaks the standard announcement instead.
int DlgAnswerPlayGreeting(DialogContext* ctx, const DlgMailbox* box) {
  return box->greeting[0] && ctx->services.DialogSay(ctx, box->greeting) == 1 ? 1 : 0;
}

// Returns only when a key other than # shows that the owner is calling, and AnswerStart then asks
// for a PIN. Every other path ends the dialog, with or without a recorded message.
void DlgAnswerTakeMessage(DialogContext* ctx, const char* number, const DlgContact* contacts, int count,
                          int sayName) {
  const DlgContact owner = NumberOnly(number, SharedUserid(contacts, count));
  // Logged before the greeting plays, so a caller who hangs up during it still leaves an entry.
  // The owner's path below deletes it again by its sortid.
  const uint32_t sortid = NotifyLogEntry(ctx, 0, &owner, "Anrufbeantworter", nullptr, 0);
  DlgMailbox box;
  if (!DlgGetMailbox(ctx, &box, number)) {
    LogWrite("%s: error: no entry for number '%s'", ctx->ruleName, number);
    DlgSleep(2000);
    End(ctx);
  }
  if (!DlgAnswerPlayGreeting(ctx, &box)) {
    if (count == 1 && sayName) {
      Say(ctx, "p_ab_thisismailboxof", 200);
      DlgSayContactName(ctx, &contacts[0]);
    } else {
      Say(ctx, "p_ab_thisismailboxofnr", 200);
      DlgSayDigits(ctx, number);
    }
    SayText(ctx, "@700");
    Say(ctx, "p_ab_noonehere", 200);
    if (!box.deny_msg) Say(ctx, "p_ab_leaveyourmsg", 200);
  }
  // Waits out the whole announcement. A # is treated like no key at all and leads on to the
  // recording.
  const int key = WaitKey(ctx, 0);
  if (key && key != '#') {
    // The owner calls: this is no message.
    char id[9];
    // The column is matched as eight lower-case hex digits with leading zeros: 0x1a2b becomes
    // "00001a2b", which with the terminator fills the nine bytes.
    snprintf(id, sizeof id, "%08x", sortid);
    dlg::Exec(ctx, Sql("DELETE FROM logfile WHERE sortid=").Value(id));
    return;
  }
  if (!box.deny_msg) {
    // Stands in as the recipient when the number has no contact, with the e-mail address taken
    // from the mailbox itself.
    DlgContact admin = NumberOnly(number, "0");
    StrLCpy(admin.lastname1, "(Administrator)", sizeof admin.lastname1);
    StrLCpy(admin.email, box.email, sizeof admin.email);
    SayText(ctx, "@500");
    Say(ctx, "p_ab_msgbeep", 0);
    if (count > 0)
      NotifyVoiceMessage(ctx, sortid, contacts, count, NOTIFY_VOICE_MESSAGE);
    else
      NotifyVoiceMessage(ctx, sortid, &admin, 1, NOTIFY_VOICE_MESSAGE);
    Say(ctx, "p_bye", 0);
  }
  ctx->services.WaitPrompt(ctx);
  DlgSleep(2000);
  End(ctx);
}

// Returns 1 with the mailbox number in out, or 0 with out empty; out may be null. Time-outs add up
// over the whole entry and keys do not reset them, so the third one ends the call even if digits
// came in between.
int DlgAnswerEnterPin(DialogContext* ctx, char* out, size_t size) {
  if (out && size) out[0] = 0;
  Say(ctx, "p_ab_enter_pin", 0);
  std::string pin;
  for (int timeouts = 0;;) {
    const int key = WaitKey(ctx, 10000);
    if (key == '#') break;
    if (key) {
      if (pin.size() < kPinKeys) pin += static_cast<char>(key);
      continue;
    }
    if (++timeouts >= kPinTimeouts) DlgAnswerGoodbye(ctx);
    Say(ctx, pin.empty() ? "p_ab_enter_pin" : "p_ab_enter_pin_more", 0);
  }
  DlgSleep(1500);
  // Checked after the entry and before the lookup, so a locked number hears the same prompt as for
  // a wrong PIN and learns nothing about the one it entered.
  if (DlgPinLocked(ctx, kModule, ctx->caller)) {
    // Refused uncounted, right or wrong.
    Say(ctx, "p_ab_pin_not_found", 1000);
    DlgAnswerGoodbye(ctx);
  }
  std::string found;
  // A new mailbox row starts out with empty strings, so looking up an empty entry could match a
  // mailbox that has no PIN yet.
  if (!pin.empty()) {
    dlg::Rows r(ctx, Sql("SELECT phone_int FROM answer WHERE pin=").Value(pin.c_str()));
    if (r.Next()) found = r.Text("phone_int");
  }
  if (found.empty()) {
    DlgPinCountFailure(ctx, kModule, ctx->caller);
    return 0;
  }
  if (out && size) StrLCpy(out, found.c_str(), size);
  return 1;
}

int DlgAnswerNewPin(DialogContext* ctx, DlgMailbox* box) {
  for (int attempt = 0; attempt < kNewPinTries; attempt++) {
    uint32_t draw = 0;
    if (getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw)) continue;
    char pin[16];
    // Yields five digits from 10000 to 99999 without a leading zero: a draw of 123456 leaves 33456
    // and becomes 43456.
    snprintf(pin, sizeof pin, "%u", 10000u + draw % 90000u);
    // A PIN another mailbox has is refused by the unique index: draw again.
    if (dlg::Exec(ctx, Sql("UPDATE answer SET pin=").Value(pin).Raw(" WHERE phone_int=").Value(box->phone_int)) == 1) {
      // The copy in memory changes only after the database took the PIN, so the menu never reads
      // out one that was not stored.
      StrLCpy(box->pin, pin, sizeof box->pin);
      return 1;
    }
  }
  LogWrite("%s: error: no new PIN stored for mailbox '%s' after %d tries", ctx->ruleName, box->phone_int,
           kNewPinTries);
  return 0;
}

// Reads the PIN from box, which DlgAnswerNewPin updates. The flag fresh selects the "new PIN"
// wording for the one round after a successful change; if the change failed, the old PIN is read
// out again.
void DlgAnswerPinMenu(DialogContext* ctx, DlgMailbox* box) {
  bool fresh = false;
  for (int rounds = 0;;) {
    ctx->services.DialogClearKeys(ctx);
    Say(ctx, fresh ? "p_ab_yournewpinis" : "p_ab_yourpinis", 500);
    DlgSayDigits(ctx, box->pin);
    SayChoice(ctx, "p_ab_changepin", "p_ab_press1");
    SayChoice(ctx, "p_ab_hearpinagain", "p_ab_press2");
    SayChoice(ctx, "p_ab_returntomain", "p_ab_press0");
    const int key = MenuKey(ctx, 10000);
    fresh = false;
    if (key == '0') return;
    if (key == '1') {
      fresh = DlgAnswerNewPin(ctx, box) == 1;
      rounds = 0;
      continue;
    }
    if (key == '2') {
      rounds = 0;
      continue;
    }
    if (key) Say(ctx, "p_ab_invalidchoice", 1000);
    if (++rounds >= kRounds) DlgAnswerGoodbye(ctx);
  }
}

// Without a greeting only recording is offered, and key 2 then counts as invalid. Recording and
// listening reset the idle rounds.
void DlgAnswerGreetingMenu(DialogContext* ctx, DlgMailbox* box) {
  const DialogServices& s = ctx->services;
  const Limits limits = ReadLimits(ctx);
  for (int rounds = 0;;) {
    s.DialogClearKeys(ctx);
    if (box->greeting[0]) {
      SayChoice(ctx, "p_ab_changegreeting", "p_ab_press1");
      SayChoice(ctx, "p_ab_heargreeting", "p_ab_press2");
    } else {
      SayChoice(ctx, "p_ab_recordgreeting2", "p_ab_press1");
    }
    SayChoice(ctx, "p_ab_returntomain", "p_ab_press0");
    const int key = MenuKey(ctx, 10000);
    if (key == '0') return;
    if (key == '1') {
      Say(ctx, "p_ab_saygreeting", 500);
      Say(ctx, "p_ab_msgbeep", 0);
      char name[192];
      // The name depends on the mailbox number alone, so each recording of a mailbox goes to the
      // same name. It is made fit for a file name before the path is built from it.
      snprintf(name, sizeof name, "greeting_%s", box->phone_int);
      StrToFileName(name);
      const std::string virtualPath = std::string("/record/") + name + ".pcm";
      std::string file;
      if (s.DialogOpenFile(ctx, virtualPath.c_str(), 0)) {
        // An empty path later means that no file was opened, which skips trimming and deletion.
        file = ctx->recordingPath;
        RecordUntilSilence(ctx, limits, kGreetingMaxMs);
        s.DialogCloseFile(ctx);
      }
      Say(ctx, "p_thankyou", 500);
      struct stat st {};
      // Trimming must come before the size check, so that a recording of mere silence shrinks
      // below the minimum and is rejected.
      if (!file.empty()) WavTrimSilence(file.c_str(), kPcmFormat, -1);
      if (!file.empty() && stat(file.c_str(), &st) == 0 && st.st_size >= kMinGreetingBytes) {
        StrLCpy(box->greeting, name, sizeof box->greeting);
        dlg::Exec(ctx, Sql("UPDATE answer SET greeting=").Value(name).Raw(" WHERE phone_int=").Value(box->phone_int));
        Say(ctx, "p_ab_greetingwasrecorded", 500);
      } else {
        if (!file.empty()) unlink(file.c_str());
        // A failed or too short recording clears the greeting in memory and in the database, so
        // later callers get the standard announcement.
        box->greeting[0] = 0;
        dlg::Exec(ctx, Sql("UPDATE answer SET greeting='' WHERE phone_int=").Value(box->phone_int));
      }
      s.WaitPrompt(ctx);
      rounds = 0;
      continue;
    }
    if (key == '2' && box->greeting[0]) {
      Say(ctx, "p_ab_playgreeting", 500);
      const std::string greeting = std::string(box->greeting) + ".pcm";
      SayText(ctx, greeting.c_str());
      SayText(ctx, "@1000");
      // Waits until the greeting has played, since the next round clears the keys and starts the
      // menu. The key itself is not used.
      MenuKey(ctx, 0);
      rounds = 0;
      continue;
    }
    if (key) Say(ctx, "p_ab_invalidchoice", 1000);
    if (++rounds >= kRounds) DlgAnswerGoodbye(ctx);
  }
}

// Contacts found for the called number, or else a redirecting number, make this a call for a
// mailbox, and a message is taken. If that returns, or if neither applies, the caller is the owner
// and goes through login, messages and main menu in an endless loop that ends only with the
// dialog.
void AnswerStart(DialogContext* ctx) {
  ctx->checkVersion(ctx, static_cast<int>(DIALOG_INTERFACE_VERSION), static_cast<int>(DIALOG_CONTEXT_SIZE));
  IdleOnExit idle;
  const DialogServices& s = ctx->services;
  // The recording limits are read by the message recording at every call.
  const int volume = DlgConfigGetInt(ctx, "prompt_volume");
  s.DialogSetVolume(ctx, volume == -1 ? 100 : volume);
  DlgReadNumberPrefixes(ctx);
  char ignore[128];
  DlgConfigGetString(ctx, ignore, sizeof ignore, "ignore_prefix");
  const size_t cut = strlen(ignore);
  // Done before the caller's number is used for contacts, mailbox and PIN lock. The regions
  // overlap, hence memmove, and the + 1 takes the terminator along: "0049301234" without "0049"
  // moves 10 - 4 + 1 = 7 bytes and leaves "301234".
  if (cut && strncmp(ctx->caller, ignore, cut) == 0) memmove(ctx->caller, ctx->caller + cut, strlen(ctx->caller) - cut + 1);

  const int32_t now = DlgNow();
  const int secondsOfDay = TimeSecondsOfDay(now);
  // Fixed once for the call, so a call that runs past midnight keeps the same "today".
  const int32_t midnight = now - secondsOfDay;
  SayText(ctx, "@700");

  std::vector<DlgContact> contacts(kMaxContacts);
  bool pinRequired = false;
  int n = DlgFindContactsByPhone(ctx, contacts.data(), kMaxContacts, ctx->called);
  if (n > 0) {
    DlgAnswerTakeMessage(ctx, ctx->called, contacts.data(), n, 0);
    pinRequired = true;
  } else if (ctx->redirecting[0]) {
    n = DlgFindContactsByPhone(ctx, contacts.data(), kMaxContacts, ctx->redirecting);
    // May pass a count of 0; the log row then gets userid "0" and the message goes to the
    // mailbox's own address.
    DlgAnswerTakeMessage(ctx, ctx->redirecting, contacts.data(), n, 0);
    pinRequired = true;
  }

  n = DlgFindContactsByPhone(ctx, contacts.data(), kMaxContacts, ctx->caller);
  DlgSayGreeting(ctx, secondsOfDay);
  SayText(ctx, "@500");
  // A number without a contact cannot be matched to an owner, so only a PIN opens a mailbox.
  if (n == 0) pinRequired = true;
  if (pinRequired) Say(ctx, "p_ab_iamthemailbox", 500);

  for (;;) {
    char number[128] = "";
    bool isNew = false;
    DlgMailbox box;
    if (pinRequired) {
      EnterPinOrEnd(ctx, number, sizeof number);
    } else {
      // A known caller gets the mailbox of the calling number without a PIN, unless pin_always is
      // set; the entered PIN then decides which mailbox is opened.
      StrLCpy(number, ctx->caller, sizeof number);
      if (!DlgGetMailbox(ctx, &box, number)) {
        Say(ctx, "p_ab_iamthemailbox", 500);
        dlg::Exec(ctx, Sql("INSERT INTO answer VALUES(").Value(number).Raw(", '', '', '', '', '')"));
        // The new row is read back first, because DlgAnswerNewPin finds it by box.phone_int.
        if (DlgGetMailbox(ctx, &box, number)) DlgAnswerNewPin(ctx, &box);
        isNew = true;
      } else if (box.pin_always) {
        EnterPinOrEnd(ctx, number, sizeof number);
      }
    }
    const DlgContact row = NumberOnly(number, "0");
    NotifyLogEntry(ctx, 0, &row, "AB-Abfrage", nullptr, 1);
    PlayMessages(ctx, number, isNew, midnight);
    MainMenu(ctx, number);
    // Logging in again always takes a PIN; otherwise a known caller would land in the same mailbox
    // and could not reach another.
    pinRequired = true;
  }
}
