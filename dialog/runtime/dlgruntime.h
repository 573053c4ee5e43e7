// dlgruntime.h - the module runtime: what the dialog modules share.
//
// Owns: the records the modules read from their tables (accounts, voicemail
// boxes, call-through rows, messages, contacts), the prompt helpers, the
// configuration rows with per-user overrides, the number rules, the call
// log and the daily cleanup, and the notification mail and request that
// follow a stored message or fax.
//
// Every function runs on the calling module's dialog thread and reaches the
// server only through the slots of its DialogContext (the dialog's ODBC
// connection, DialogSay, the mail and directory slots, the heap). Outside
// text put into SQL is always quoted with OdbcQuote; statements are sized
// from their parts. Nothing is kept between dialogs except the directory
// attribute map (loaded once per process) and the two number prefixes.
//
// Records: text fields are NUL-terminated with fixed sizes; a database value
// that does not fit leaves its field empty and logs "error: DB field too
// long (> n)". Each record is zeroed before it is filled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/dialog_context.h"

struct DlgNumberRights {
  int32_t allow_ext;  // may dial outside numbers at all
  int32_t allow_mobile;
  int32_t allow_special;
  int32_t allow_abroad;
};

struct DlgAccount {
  char userid[64];
  char account[256];
  char dbusername[16];
  char dbpassword[16];
  DlgNumberRights rights;
};

struct DlgMailbox {
  char phone_int[128];
  char pin[16];
  char email[256];
  char greeting[64];
  int32_t pin_always;
  int32_t deny_msg;
};

struct DlgMerloRow {
  char phone_remote[128];
  char phone_last[128];
  int32_t exec_callback;  // empty or "no" 0, "yes" 1, otherwise the number
  int32_t allow_callback;
  DlgNumberRights rights;
};

struct DlgMessage {
  char userid[64];
  int32_t time;  // seconds since 1970, from the sortid
  char phone_remote[128];
  char phone_local[128];
  char record[64];
  char rec_ext[16];
};

// The persons a call concerns. email lists mail addresses, printer names and
// folders, separated by "," or ";".
struct DlgContact {
  char userid[64];
  char contactid[64];
  char parentid[64];
  char gender[15];
  char title1[64];
  char title2[64];
  char firstname1[64];
  char firstname2[64];
  char lastname1[64];
  char lastname2[64];
  char department[64];
  char phone_int[128];
  char phone_ext[128];
  char phone_fax[128];
  char email[256];
  int32_t away;
  int32_t visible;
  int32_t used;
  int32_t deny_msg;
};

// ------------------------------------------------------------ small rules
// Copies value into out (size bytes with the terminator); null gives an
// empty field, a value that does not fit too (logged). 1 when copied.
int DlgCopyField(char* out, size_t size, const char* value);
int DlgIsYes(const char* text);      // "yes" in any case
int DlgParseBool(const char* text);  // "yes" 1; null, "" or "no" 0; else its number
int DlgIsSid(const char* text);      // begins "S-1-"
// "%08x" of the complemented time, and back.
void DlgSortId(char out[9], int32_t time);
int32_t DlgSortIdTime(const char* sortid);

// The clock of the runtime (seconds since 1970); null restores the system's.
void DlgSetClock(int32_t (*now)(void));
int32_t DlgNow(void);
// The modules' own pauses (ms); a hook set by a test takes them (null:
// real sleeping).
void DlgSetSleep(void (*sleep)(int ms));
void DlgSleep(int ms);

// ------------------------------------------------------------ the call
// 1 while the dialog is not aborted and holds a call.
int DlgCallPresent(const DialogContext* ctx);
// Ends the dialog through the server (DialogEnd); never returns.
[[noreturn]] void DlgEnd(DialogContext* ctx);

// ---------------------------------------------------------------- prompts
// Each returns the result of its last DialogSay (1 played, 0 not).
int DlgSayGreeting(DialogContext* ctx, int secondsOfDay);
int DlgSayDigits(DialogContext* ctx, const char* text);
int DlgPlayPrompt(DialogContext* ctx, const char* label, int pauseMs);
int DlgSayToken(DialogContext* ctx, const char* token, int pauseMs);
int DlgSoundsLikeInPlace(DialogContext* ctx, char* token, size_t size);
int DlgSayContactName(DialogContext* ctx, const DlgContact* contact);
int DlgSayContactSalutation(DialogContext* ctx, const DlgContact* contact);
void DlgGenerateNamePrompts(DialogContext* ctx);
char* DlgContactDisplayName(DialogContext* ctx, const DlgContact* contact, char* buffer, size_t size);
void DlgSetVoiceParams(DialogContext* ctx, uint16_t language, uint16_t sublanguage, uint16_t gender,
                       uint16_t age);

// ------------------------------------------------------------------- rows
// column names a column of `account` (letters, digits and "_" only), or
// "sid" for a directory user. 1 when found.
int DlgGetAccount(DialogContext* ctx, DlgAccount* out, const char* column, const char* value);
int DlgGetMailbox(DialogContext* ctx, DlgMailbox* out, const char* phoneInt);
int DlgMerloLookup(DialogContext* ctx, DlgMerloRow* out, const char* phoneRemote);
int DlgMerloInsert(DialogContext* ctx, const DlgMerloRow* row);
// Unplayed messages of a mailbox, newest first; extension filters by media
// kind; consecutive rows of one recording count once. Their number.
int DlgGetNewMessages(DialogContext* ctx, DlgMessage* out, int capacity, const char* phoneLocal,
                      const char* extension);
int DlgGetContact(DialogContext* ctx, DlgContact* out, const char* contactid);
int DlgFindContactsByPhone(DialogContext* ctx, DlgContact* out, int capacity, const char* number);
int DlgFindContactsByFax(DialogContext* ctx, DlgContact* out, int capacity, const char* number);

// Directory: the map from contact columns to directory attributes.
int DlgAdLoadAttributes(DialogContext* ctx);
// The attribute mapped for column into out ("" when none).
void DlgAdMapAttribute(const char* column, char* out, size_t size);
int DlgAdApplyItem(DialogContext* ctx, DlgContact* out, const char* userSid);
int DlgAdGetContacts(DialogContext* ctx, DlgContact* out, int capacity, const char* column,
                     const char* value);
// Forgets the map (tests).
void DlgAdResetAttributes(void);

// ---------------------------------------------------------- configuration
int DlgConfigGetInt(DialogContext* ctx, const char* label);  // -1 missing
int DlgConfigGetBool(DialogContext* ctx, const char* label);
void DlgConfigGetString(DialogContext* ctx, char* buffer, size_t size, const char* label);
// The first non-empty value of (userid, contactid), (userid, "*") and the
// global row; a copy from the server's heap (free it with
// ctx->services.Free), null when none.
char* DlgConfigLocalGet(DialogContext* ctx, const char* userid, const char* contactid,
                        const char* label);
int DlgConfigLocalGetInt(DialogContext* ctx, const char* userid, const char* contactid,
                         const char* label);
int64_t DlgConfigLocalGetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                               const char* label);
int DlgConfigLocalGetBool(DialogContext* ctx, const char* userid, const char* contactid,
                          const char* label);
void DlgConfigLocalGetString(DialogContext* ctx, char* buffer, size_t size, const char* userid,
                             const char* contactid, const char* label);
// Writes at the most specific level named; the result of DialogDbExec.
int DlgConfigLocalSet(DialogContext* ctx, const char* userid, const char* contactid,
                      const char* label, const char* value);
int DlgConfigLocalSetInt(DialogContext* ctx, const char* userid, const char* contactid,
                         const char* label, int value);
int DlgConfigLocalSetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                           const char* label, int64_t value);
int DlgConfigLocalSetBool(DialogContext* ctx, const char* userid, const char* contactid,
                          const char* label, int value);

// The job notification settings, read on the dialog thread with their
// defaults.
struct DlgNotifySettings {
  int enabled;
  char path[128];        // notifyPath, "/cgi-bin/activity"
  char server[128];      // notifyServer, "127.0.0.1"
  int port;              // notifyPort, 80
  char dataSource[128];  // notifyDataSource, else the profile's odbc dsn
};
void DlgReadNotifySettings(DialogContext* ctx, DlgNotifySettings* out);

// ------------------------------------------------------------ number rules
// Reads number_prefix and number_cc_prefix for every later check (a module
// does so at the start of each dialog).
void DlgReadNumberPrefixes(DialogContext* ctx);
// 1 when number may be dialled with rights (null: none).
int DlgCheckNumberRules(DialogContext* ctx, const char* number, const DlgNumberRights* rights);
// Forgets the prefixes (tests).
void DlgResetNumberPrefixes(void);

// ------------------------------------------------------- after the call
int NotifyMediaKind(const char* extension);  // 1 audio, 2 fax, 0 other
int NotifyCheckMailAddress(const char* text);
// Inserts a log row (sortid 0; a sortid no other row has) or updates the
// row of sortid. flag: userid "0". Returns the sortid used, 0 on failure.
uint32_t NotifyLogEntry(DialogContext* ctx, uint32_t sortid, const DlgContact* contact,
                        const char* result, const char* recordFile, int flag);
// The daily expiry of messages and faxes (once a day, by nextCleanup): of
// dialogs that end together only the one that claims the day runs it.
void DlgDailyCleanup(DialogContext* ctx);
// Test seam: called once the due value is read, before the day is claimed,
// so a test can let another dialog run the cleanup in between. Null (the
// default) calls nothing.
void DlgSetCleanupHook(void (*hook)(DialogContext* ctx));
// After the beep: records the caller's message into "/record/" until the
// silence limits, the longest time or the hang-up, then (above 1 s) stores
// it as MP3 (unless boolNoMP3) and WAV, writes a log row per contact (the
// given sortid updates the first), sends NotifyJob and the mail (kind of
// NotifyBuildMail). A hang-up never ends the thread before that is done.
void NotifyVoiceMessage(DialogContext* ctx, uint32_t sortid, const DlgContact* contacts, int count, int kind);
// Stores the received fax of the context's fax buffer in "/fax.in/" as PDF,
// TIFF and PNG, logs, mails, prints and copies it.
void NotifyInFax(DialogContext* ctx, uint32_t sortid, const DlgContact* contacts, int count);
// 0 when a printer (CUPS destination) of that name can be opened, else an
// error code.
int NotifyPrinterExists(const char* name);
// Copies the fax's PDF (mask 2) and TIFF (mask 4) beside faxFile into
// folder under their own names, never over an existing file. 0 or errno.
int NotifyCopyFaxFiles(const char* dialogName, const char* faxFile, const char* folder, int mask);
// Each entry of the contacts' lists that is not a mail address: printed
// when it names a printer (once per printer unless [main] print_duplicates
// is yes), else the fax files are copied into it as a folder.
void NotifyPrintOrCopy(DialogContext* ctx, const DlgContact* contacts, int count, const char* faxFile, int mask);

// ------------------------------------------------------------ notification
// HTML to plain text in place.
void NotifyHtmlToText(char* text);

// Mail kinds of NotifyBuildMail.
enum : int {
  NOTIFY_VOICE_MESSAGE = -1,
  NOTIFY_FAX_RECEIVED = -2,
  NOTIFY_FAX_SENT = -3,
  NOTIFY_FAX_NOT_SENT = -4,
  NOTIFY_TICKET_FAX = -5,
  // 0 and above: a call not put through that became a voice message; 1 the
  // person was absent, 2 the number was missing or not allowed, else the
  // call's cause.
};
// Composes the notification mail for the contacts' mail addresses and
// queues one message per distinct address. attachments may hold nulls;
// preview (a picture file, may be null) is shown in the HTML form. value:
// the length in seconds, the pages or the final status. The number of
// messages queued.
int NotifyBuildMail(DialogContext* ctx, const DlgContact* contacts, int count, const char* const* attachments,
                    int attachmentCount, const char* preview, int kind, int value);

// The job notification request for the owner's data, when notifyEnable is
// set: the settings are read here, the request runs on a thread of its own
// that owns its copy of them.
void NotifyJob(DialogContext* ctx, uint32_t sortid, const char* owner);
// Waits until no request thread runs any more (a module calls it before it
// returns, so its library is never unloaded under a running request). 1
// when idle, 0 after timeoutMs.
int NotifyJobWaitIdle(int timeoutMs);

// Hands a fax job to the fax-to-mail gateway: the document as TIFF with a
// headline, mailed to "<target>@<f2mDomain>" (target must be a number).
// 1 when queued, else 0 with a log line.
int NotifyFaxToMail(DialogContext* ctx, const char* userid, const char* target, const DmtpRequest* request);
