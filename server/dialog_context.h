// dialog_context.h - the dialog context: the record of one dialog, shared by
// the server, every dialog module and the GUI.
//
// A dialog (an incoming call, a network request or a run of a timed rule)
// lives in a DialogContext. The server keeps 256 of them in the shared dialog
// list "zuvaSharedDialogList" (server/dialoglist.h), the GUI reads that list
// without a lock, and a module gets a pointer to its own context in
// StartRequest and Start and reaches the server only through the 57 service
// functions at its end. The context is the whole interface between server and
// module, so its layout is fixed here for every program and plug-in: fields
// in their historic order, fixed-size texts, pointer fields 8 bytes, the
// padding that 64-bit alignment needs spelled out as pad fields, and the size
// the modules check equal to sizeof (DIALOG_CONTEXT_SIZE). The interface
// version stays 25.
//
// Fields that one thread writes and another polls (state, abortFlag,
// heartbeat, the key indices, bytesToPlay, silenceMs and the entries'
// callHandle, stateBits and cause) are read and written through the atomic
// helpers at the end of this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/sysdefs.h"
#include "audio/ttsvoice.h"

struct DialogContext;
struct DmtpRequest;
struct MailMessage;
struct StrList;
struct FaxReportInfo;

enum : uint32_t {
  DIALOG_INTERFACE_VERSION = 25,
  DIALOG_SLOTS = 256,
  DIALOG_SERVICE_COUNT = 57,
  DIALOG_CONNECTIONS = 4,
  DIALOG_KEY_RING = 128,
  DIALOG_NUMBER_SIZE = 128,
};

// The activity word of a context.
enum DialogState : int32_t {
  DIALOG_FREE = 0,
  DIALOG_IN_USE = 1,
  DIALOG_DIALLING = 2,
  DIALOG_WAIT_CONNECT = 3,
  DIALOG_SENDING_FAX = 4,
  DIALOG_FAX_END = 5,
  DIALOG_HANGING_UP = 6,
  DIALOG_RETRIEVING = 7,
  DIALOG_TRANSFERRING = 8,
};

// Call types; an audio adapter knows 1 to 3.
enum DialogCallType : int32_t {
  CALL_TYPE_SPEECH = 1,
  CALL_TYPE_DATA = 2,
  CALL_TYPE_FAX = 3,
  CALL_TYPE_NETWORK = 4,   // DMTP or SMTP-server request
  CALL_TYPE_INTERNAL = 5,  // request addressed to a module by its file name
};

// The capability word of a module's GetInfo plus the rule store's own bits.
enum DialogModuleFlags : uint32_t {
  DMF_ADDITIONAL_LINE = 0x1,
  DMF_NEEDS_AUDIO = 0x2,
  DMF_NEEDS_RECOGNIZER = 0x4,
  DMF_NEEDS_TTS = 0x8,
  DMF_USES_ODBC = 0x10,
  DMF_TAKES_FAX = 0x40,
  DMF_RULE_ACTIVE = 0x100,
  DMF_ANSWERS_CALLS = 0x200,
  DMF_PLACES_CALLS = 0x400,
  DMF_TIMED = 0x800,
  DMF_FORWARDING = 0x1000,
  DMF_INTERNAL = 0x2000,
  DMF_DIRECTORY = 0x4000,
  DMF_ACCEPT_SPEECH = 0x20000,
  DMF_ACCEPT_DATA = 0x40000,
  DMF_ACCEPT_FAX = 0x80000,
  DMF_NETWORK_REQUESTS = 0x100000,
  DMF_INTERNAL_REQUESTS = 0x200000,
  DMF_MODULE_MISSING = 0x10000000,
  DMF_FIRST_START = 0x20000000,
};

// A module's answer to StartRequest.
enum StartRequestResult : int32_t {
  START_ACCEPT = 0,
  START_DENY = 1,
  START_CALL_BACK = 2,  // refuse now, call back after the hang-up
  START_NEXT_RULE = 3,
};

// The server's answer to a ringing call.
enum RingAnswer : int32_t {
  RING_NO_DECISION = -1,  // any negative value
  RING_ACCEPT_SPEECH = 1,
  RING_ACCEPT_DATA = 2,
  RING_ACCEPT_FAX = 3,
  RING_ACCEPT_NETWORK = 4,
  RING_ACCEPT_INTERNAL = 5,
  RING_FORWARD = 32,
  RING_DENY = 34,
  RING_DENY_CALL_BACK = 35,
  RING_PAUSED = 36,
};

// One call of a dialog. Entry 0 holds the incoming call or request (entry 3
// a network request admitted as a call); placed calls take the first free.
struct ConnectionEntry {
  int32_t callHandle;     // -1 free
  int32_t stateBits;      // AudioStateBits as last reported
  int32_t cause;          // the line's disconnect cause or the server's code
  int32_t callType;       // DialogCallType
  int32_t primary;        // 1: the dialog's own call; its hang-up ends it
  uint16_t faxResult[4];  // bit rate, resolution, format, pages
};
static_assert(sizeof(ConnectionEntry) == 28);
static_assert(offsetof(ConnectionEntry, faxResult) == 20);

// The service functions, in slot order.
struct DialogServices {
  void (*DialogWaitEnd)(DialogContext* ctx);                                 // 0
  void (*DialogEnd)(DialogContext* ctx);                                     // 1
  const char* (*DialogCauseText)(int cause);                                 // 2
  int (*DialogDbQuery)(DialogContext* ctx, const char* sql);                 // 3
  int (*DialogDbExec)(DialogContext* ctx, const char* sql);                  // 4
  int (*OdbcCloseQuery)(int statement);                                      // 5
  // A column is named by its text ("#n" or the column's name) or by its
  // number cast to the pointer type (numbers below 65536).
  const char* (*OdbcGetString)(int statement, const char* column);           // 6
  const char* (*OdbcGetText)(int statement, const char* column);             // 7
  int32_t (*OdbcGetInt)(int statement, const char* column);                  // 8
  double (*OdbcGetDouble)(int statement, const char* column);                // 9
  uint32_t (*OdbcGetUInt)(int statement, const char* column);                // 10
  int (*OdbcSetColumn)(int statement, const char* column, const char* text); // 11
  int (*OdbcFetch)(int statement);                                           // 12
  int (*DialogSay)(DialogContext* ctx, const char* prompt);                  // 13
  int (*DialogSetVolume)(DialogContext* ctx, int volume);                    // 14
  void (*WaitPrompt)(DialogContext* ctx);                                    // 15
  int (*DialogWaitSilence)(DialogContext* ctx, int silenceMs, int timeoutMs);  // 16
  int (*DialogOpenFile)(DialogContext* ctx, const char* path, int append);   // 17
  int (*DialogCloseFile)(DialogContext* ctx);                                // 18
  void (*DialogRecognize)(DialogContext* ctx, const char* rule, int timeoutMs);  // 19
  int (*DialogRecSetParam)(DialogContext* ctx, int parameter, int value);    // 20
  int (*DialogRecAddRulePattern)(DialogContext* ctx, const char* rule, const char* pattern,
                                 const char* value);                         // 21
  int (*DialogRecGetNumResults)(DialogContext* ctx);                         // 22
  int (*DialogRecGetResultConf)(DialogContext* ctx, int index);              // 23
  const char* (*DialogRecGetUtterance)(DialogContext* ctx, int index);       // 24
  int (*DialogRecGetKeyValue)(DialogContext* ctx, int index, const char* key,
                              char* value);                                  // 25
  int (*DialogRecSetGrammar)(DialogContext* ctx, const char* grammar);       // 26
  int (*DialogGetKey)(DialogContext* ctx);                                   // 27
  int (*DialogWaitKey)(DialogContext* ctx, int timeoutMs);                   // 28
  int (*DialogPeekKey)(DialogContext* ctx);                                  // 29
  int (*DialogClearKeys)(DialogContext* ctx);                                // 30
  int (*DialogConnect)(DialogContext* ctx, const char* calling, const char* called,
                       int restrict);                                        // 31
  int (*DialogConnectTimeout)(DialogContext* ctx, const char* calling, const char* called,
                              int restrict, int timeoutS);                   // 32
  int (*DialogTransfer)(DialogContext* ctx, const char* number, int restrict);  // 33
  int (*DialogTransferTimeout)(DialogContext* ctx, const char* number, int restrict,
                               int timeoutS);                                // 34
  int (*DialogCompleteTransfer)(DialogContext* ctx);                         // 35
  int (*DialogHangup)(DialogContext* ctx);                                   // 36
  int (*DialogHold)(DialogContext* ctx);                                     // 37
  int (*DialogRetrieve)(DialogContext* ctx);                                 // 38
  MailMessage* (*MailCreate)(const char* from, const char* to, const char* subject);  // 39
  int (*MailQueue)(MailMessage* message, char* spoolName, int size);         // 40
  int (*MailAddPart)(MailMessage* message, int parent, const char* contentType,
                     const char* data, int flags);                           // 41
  void (*MailFree)(MailMessage* message);                                    // 42
  int (*Pop3Fetch)(StrList* newMail, const char* host, int port, const char* user,
                   const char* password, int useTls);                        // 43
  int (*Pop3MailFileName)(char* buffer, int size, const char* identity);     // 44
  int (*FaxSaveReceived)(int slot, const char* basePath, int wanted, int* pages);  // 45
  int (*FaxConvertData)(const void* data, int length, const char* basePath, int wanted,
                        int* pages);                                         // 46
  int (*FaxWriteSendReport)(const FaxReportInfo* info, const void* data, int length,
                            const char* basePath);                           // 47
  int (*FaxPrintReceived)(int slot, const char* printer, const char* document);  // 48
  int (*DialogSendFax)(DialogContext* ctx, const char* number, int restrict,
                       DmtpRequest* request);                                // 49
  void* (*Allocate)(size_t size);                                            // 50
  char* (*Duplicate)(const char* text);                                      // 51
  void (*Free)(void* memory);                                                // 52
  int (*DmtpInternalRequest)(const char* source, const char* module,
                             DmtpRequest* request);                          // 53
  int (*DialogAdGetAttribute)(DialogContext* ctx, const char* user, const char* attribute,
                              char* buffer, int size);                       // 54
  int (*DialogAdFindUsers)(DialogContext* ctx, int first, int count, const char* filter,
                           char* result);                                    // 55
  int (*DialogAdProfileStatus)(DialogContext* ctx);                          // 56
};
static_assert(sizeof(DialogServices) == DIALOG_SERVICE_COUNT * sizeof(void*));

typedef void (*DialogCheckVersionFn)(DialogContext* ctx, int version, int size);

struct DialogContext {
  uint32_t version;                   // 25
  uint32_t size;                      // DIALOG_CONTEXT_SIZE
  DialogCheckVersionFn checkVersion;  // DialogCheckVersion
  int32_t state;                      // DialogState
  int32_t abortFlag;                  // nonzero: the dialog must end
  int32_t createdTime;                // when the slot was filled
  int32_t startedTime;                // when the thread started, 0 none
  int32_t heartbeat;                  // last service call or wait step
  uint32_t pad0;
  void* threadHandle;                 // the dialog thread (SysThreadHandle), null none
  uint32_t threadId;
  uint32_t pad1;
  void* moduleHandle;                 // the module library, loaded by the thread
  char modulePath[260];
  char ruleName[128];                 // the dialog's name in log lines
  char resourcePath[260];
  int32_t recognizerHandle;           // -1 none
  int32_t faxBuffer;                  // -1 none
  int32_t odbcConnection;             // -1 none
  int32_t adProfile;                  // 0 default, n profile n - 1
  uint32_t ruleFlags;                 // DialogModuleFlags and rule bits
  char keyRing[128];                  // received DTMF keys
  int32_t keyRead;                    // 0 to 127
  int32_t keyWrite;                   // 0 to 127; equal: empty
  uint32_t pad2;
  void* recordingFile;                // open recording (FILE*), null none
  char recordingPath[260];
  ConnectionEntry connections[4];
  int32_t bytesToPlay;                // prompt bytes still to play
  int32_t silenceMs;                  // current silence of the caller, -1 not measured
  uint8_t reserved[8];
  int32_t incoming;                   // 1: made for a call or request
  int32_t callbackPending;            // 1: refuse, start after the hang-up
  char called[128];                   // translated called number / module file name
  char caller[128];
  char ruleSource[128];               // own number for placed calls
  char redirecting[128];
  char fourthNumber[128];
  char ownFaxId[128];
  char remoteStationId[128];
  TtsVoiceParams ttsVoice;            // voice of the prompts
  uint32_t pad3;
  DmtpRequest* job;                   // the job record of a network request
  DialogServices services;
};

enum : uint32_t { DIALOG_CONTEXT_SIZE = sizeof(DialogContext) };

static_assert(offsetof(DialogContext, checkVersion) == 8);
static_assert(offsetof(DialogContext, state) == 16);
static_assert(offsetof(DialogContext, heartbeat) == 32);
static_assert(offsetof(DialogContext, threadHandle) == 40);
static_assert(offsetof(DialogContext, threadId) == 48);
static_assert(offsetof(DialogContext, moduleHandle) == 56);
static_assert(offsetof(DialogContext, modulePath) == 64);
static_assert(offsetof(DialogContext, ruleName) == 324);
static_assert(offsetof(DialogContext, resourcePath) == 452);
static_assert(offsetof(DialogContext, recognizerHandle) == 712);
static_assert(offsetof(DialogContext, ruleFlags) == 728);
static_assert(offsetof(DialogContext, keyRing) == 732);
static_assert(offsetof(DialogContext, keyWrite) == 864);
static_assert(offsetof(DialogContext, recordingFile) == 872);
static_assert(offsetof(DialogContext, recordingPath) == 880);
static_assert(offsetof(DialogContext, connections) == 1140);
static_assert(offsetof(DialogContext, bytesToPlay) == 1252);
static_assert(offsetof(DialogContext, incoming) == 1268);
static_assert(offsetof(DialogContext, called) == 1276);
static_assert(offsetof(DialogContext, caller) == 1404);
static_assert(offsetof(DialogContext, remoteStationId) == 2044);
static_assert(offsetof(DialogContext, ttsVoice) == 2172);
static_assert(offsetof(DialogContext, job) == 2192);
static_assert(offsetof(DialogContext, services) == 2200);
static_assert(sizeof(DialogContext) == 2656);
// The shared list: 256 contexts, no header.
constexpr size_t DIALOG_LIST_SIZE = size_t{DIALOG_SLOTS} * sizeof(DialogContext);

// Atomic access to the polled fields (the field must be one of them).
inline std::atomic_ref<int32_t> DialogAtomic(int32_t& field) { return std::atomic_ref<int32_t>(field); }
inline int32_t DialogLoad(const int32_t& field) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(field)).load();
}
inline void DialogStore(int32_t& field, int32_t value) { std::atomic_ref<int32_t>(field).store(value); }
