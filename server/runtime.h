// runtime.h - the dialog runtime: the service functions through which a
// dialog module plays prompts, reads keys, records, waits for silence, asks
// the speech recognizer and looks things up in the database and the
// directory mirror, and the ending of a dialog.
//
// RuntimeServicesInstall puts these functions into the service table of the
// dialog list (DialogServiceSet), so every context that DialogContextInit
// fills afterwards carries them; the server calls it once before dialog
// handling starts and passes DialogRelease, which the runtime calls before
// it ends a dialog thread.
//
// All service functions run on the dialog's own thread. Each refreshes the
// context's heartbeat. A function that waits sleeps until the dialog is
// woken (DialogWake, server/dialoglist.h: a key, a hang-up, the end of a
// prompt, the abort flag) and looks again at least every second; silence
// and the recognizer's state are looked at every 100 ms. When it finds
// abortFlag set it releases the dialog and ends the thread with
// pthread_exit (its unwinding runs the destructors of the thread's frames
// up to the thread's start, which ends the thread as if it had returned; a
// module's catch (...) must let abi::__forced_unwind pass). DialogWaitKey
// is the one waiting function that returns 0 instead, and DialogWaitEnd
// waits without heartbeat.
//
// The event callback of the server (on the adapter's threads) keeps
// bytesToPlay and silenceMs current, stores keys with DialogPutKey (which
// wakes the dialog), wakes the dialog at a hang-up and at the end of a
// prompt and hands received audio to DialogRecordData; these are the only
// runtime functions meant for other threads.
#pragma once

#include <cstddef>

#include "server/dialog_context.h"
#include "audio/ttsvoice.h"

typedef void (*RuntimeReleaseFn)(DialogContext* ctx);

// Installs the service functions of the runtime into the dialog list's
// template; release (may be null) is called before a dialog thread ends.
void RuntimeServicesInstall(RuntimeReleaseFn release);

// Ends the dialog: closes its recording, releases it, then pthread_exit(0).
// Never returns. Also fit as the dialog list's end handler.
[[noreturn]] void RuntimeEndDialog(DialogContext* ctx);

// How often a waiting function looks again without being woken (1000 ms);
// ms <= 0 restores that. Tests set it long, so that only a wake ends a wait
// early.
void RuntimeSetWaitBeat(int ms);

// ---------------------------------------------------------------- slots
[[noreturn]] void DialogWaitEnd(DialogContext* ctx);
[[noreturn]] void DialogEnd(DialogContext* ctx);
// German text of a call result code; "Unbekannter Fehler" for unknown codes.
const char* DialogCauseText(int code);
int DialogDbQuery(DialogContext* ctx, const char* sql);
int DialogDbExec(DialogContext* ctx, const char* sql);

// "{name}text" copies the prompt of text to name beside it (name must be a
// plain file name) and plays nothing; "@ms" is silence; otherwise the text
// names a prompt file or is spoken. 1 when played (or copied), else 0.
int DialogSay(DialogContext* ctx, const char* text);
// Waits until the prompt has played, a key stops it, every call is gone or
// (bytes + 1000) / 8 + 1000 ms have passed.
void WaitPrompt(DialogContext* ctx);
// Sets the send volume of every call; the adapter's answer for the dialog's
// own call (the primary entry, else the first call), -1 without a call.
int DialogSetVolume(DialogContext* ctx, int volume);
// 0 when no call is left, else silenceMs (also after the time-out).
int DialogWaitSilence(DialogContext* ctx, int silenceMs, int timeoutMs);

// Recording of the received data of the dialog's calls. A virtual path
// ("/record/...") is mapped through the virtual folders. An open recording
// is closed first.
int DialogOpenFile(DialogContext* ctx, const char* path, int append);
// Flushes, syncs (fsync) and closes the recording, so whatever refers to it
// afterwards finds it on disk. 0 when nothing was open or all went well,
// EOF when it could not be written or synced (logged as a write error).
int DialogCloseFile(DialogContext* ctx);
// For the event callback: appends bytes to the dialog's open recording
// (a short write logs "dialog %s: error writing data to file"). Returns the
// bytes written, -1 when no recording is open. Each dialog has a lock of
// its own (contexts outside the dialog list share one): the stream is
// handed over under it by DialogOpenFile, DialogCloseFile and
// RuntimeEndDialog, so a recording is never closed in the middle of a
// block; the release of a dialog should close it with DialogCloseFile for
// the same reason. The lock is held for nothing else.
int DialogRecordData(DialogContext* ctx, const void* data, size_t bytes);

// Test seam of the recording lock (null: none, the default). Called with
// RUNTIME_RECORD_WRITING by DialogRecordData between taking the stream and
// writing the block, the lock held; with RUNTIME_RECORD_WAITING by any
// thread that finds a dialog's recording lock taken, before it waits.
enum RuntimeRecordStep : int { RUNTIME_RECORD_WRITING = 1, RUNTIME_RECORD_WAITING = 2 };
typedef void (*RuntimeRecordHook)(DialogContext* ctx, int step);
void RuntimeSetRecordHook(RuntimeRecordHook hook);

void DialogRecognize(DialogContext* ctx, const char* rule, int timeoutMs);
int DialogRecSetParam(DialogContext* ctx, int parameter, int value);
int DialogRecAddRulePattern(DialogContext* ctx, const char* rule, const char* pattern,
                            const char* value);
int DialogRecGetNumResults(DialogContext* ctx);
int DialogRecGetResultConf(DialogContext* ctx, int index);
const char* DialogRecGetUtterance(DialogContext* ctx, int index);
int DialogRecGetKeyValue(DialogContext* ctx, int index, const char* key, char* value);
int DialogRecSetGrammar(DialogContext* ctx, const char* grammar);

// The DTMF ring (127 keys at most).
int DialogPutKey(DialogContext* ctx, int key);  // 1 stored, 0 dropped
int DialogGetKey(DialogContext* ctx);           // oldest key, 0 none
int DialogPeekKey(DialogContext* ctx);          // oldest key kept, 0 none
int DialogClearKeys(DialogContext* ctx);        // the new read index
// Waits up to timeoutMs plus the time the current prompt still needs; a key
// stops the prompt and is returned. 0 on time-out and when the dialog is to
// end (the module then returns by itself).
int DialogWaitKey(DialogContext* ctx, int timeoutMs);

// Directory lookups in the dialog's profile: adProfile - 1, or the key
// `standard` of section `ad` when the rule has none.
int DialogAdProfile(const DialogContext* ctx);
int DialogAdGetAttribute(DialogContext* ctx, const char* user, const char* attribute,
                         char* buffer, int size);
// filter "attribute=value" ("attribute" alone: users that have it; empty:
// every user). Fills result with up to count 84-byte AdFindResult items,
// skipping the first `first` matches; the number filled.
int DialogAdFindUsers(DialogContext* ctx, int first, int count, const char* filter,
                      char* result);
int DialogAdProfileStatus(DialogContext* ctx);

// ---------------------------------------------------------------- prompts
// The audio file for a prompt text in the format: a file of the static or
// record prompt folder, a cached one, silence for "@ms", or speech made by
// the best text-to-speech adapter for the voice (null: the preferred
// default voice). Null when none can be found or made.
const char* PromptFindOrCreate(const char* text, int format, int persistent,
                               const TtsVoiceParams* voice);
