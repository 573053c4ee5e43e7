// admission.h - call events, rule selection and admission.
//
// DialogCallEvent is the dialog manager's one event callback: the audio
// adapter calls it on its threads (serialised by the adapter's lock), and it
// runs on dialog threads for internal requests. For a ringing call it picks
// the rule, fills a free slot of the dialog list under the list lock, asks
// the module's StartRequest and answers the ring; for admitted calls it
// starts the dialog thread when the connection stands; for running dialogs
// it stores received audio, keys, play progress and hang-ups into the
// context, and turns a fax tone in a speech dialog into a fax dialog.
//
// An additional line reserved for a rule (service 3) is given back
// (service 4) when the rule is refused, skipped or forwards the call.
#pragma once

#include <cstdint>

// The adapter callback (AudioCallbackFn): event answers as the adapter
// contract gives them, -1 for events of handles no dialog holds.
int DialogCallEvent(int handle, int event, int value, int length, const void* record);
// Test seam: a fax call's data event calls the hook once it has read the
// dialog's fax buffer, before it appends to it, so a test can release the
// dialog in between. Null (the default) calls nothing.
struct DialogContext;
void DialogSetFaxDataHook(void (*hook)(DialogContext* ctx));

// Selection flags.
enum : int { SELECT_NEEDS_TARGET = 1, SELECT_NO_LINE_RESERVE = 2 };
// Results below 0.
enum : int {
  SELECT_NO_RULE = -1, SELECT_NO_SLOT = -2, SELECT_DELAYED = -3, SELECT_IGNORED = -4,
  SELECT_DENIED = -5, SELECT_CALL_BACK = -6, SELECT_CONNECTING = -7,
};
// Selects the rule for a call and admits it. `called` is a 128-byte buffer
// (a forwarding rule writes its number into it). With typeInOut the call
// type is read from and the effective type (or 32 for forwarding) written
// to it; without it callType is the type. Slot index or a negative result.
// A rule's own data source is connected outside the list lock. With
// connectTicket (a ring: word 8 of its record, 0 at the first round) the
// connect runs on a thread of its own and the result is SELECT_CONNECTING
// until it ends; ask again with the same word. Without it the call waits
// for the connect, at most the login limit.
int DialogSelectForCall(int32_t handle, char* called, const char* caller, const char* redirecting,
                        int callType, int* typeInOut, int flags, int32_t ringStart,
                        intptr_t* connectTicket = nullptr);
// A request addressed to a module by its file name: slot, -1, -4 or -5.
int DialogSelectForRequest(int32_t handle, const char* moduleFile, const char* caller);
// Hands a running call to the dialog of another rule: 1 or 0.
int DialogRedirect(int32_t handle, const char* number, const char* caller, const char* redirecting,
                   int callType);

struct DialogContext;
struct DialogRule;
// Zeroes a slot and fills it for a rule (no connection entries, numbers
// empty); the scheduler and admission share it.
void DialogFillSlot(DialogContext* c, const DialogRule& rule, const char* modulePath, int recognizer,
                    int faxBuffer, int ownOdbc);
