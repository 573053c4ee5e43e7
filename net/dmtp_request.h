// dmtp_request.h - the job record that travels with a DMTP, mail or queued
// fax job from the service that received it to the dialog that runs it.
//
// One record per job, owned by the service that filled it; the dialog
// module writes progress, status, the option bits 0x8 and 0x10, the repeat
// count and the response. Every program and plug-in shares this layout: the
// field order and the sizes of the text fields are fixed, pointers take 8
// bytes (so the record is 1872 bytes here), and the static_asserts below
// keep it from drifting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket.h"

// The response body a module attaches; `data` comes from the server's
// allocation function and is freed by the service after the answer.
struct DmtpResponseBody {
  void* data;
  uint32_t length;
  uint32_t padding0;  // alignment of the pointer below
  const char* contentType;
};

struct DmtpRequest {
  uint32_t version;      // 9, 16, 17 or 32 (high nibble major, low minor)
  uint32_t progress;     // raised while the module works
  int32_t status;        // current DmtpResult, 0 until one is set
  uint32_t padding0;     // alignment of the pointer below
  const void* content;   // the document (TIFF, SFF or PDF bytes)
  uint32_t contentSize;
  char contentType[128];
  char source[128];
  char target[128];
  char user[64];
  char pass[64];
  char email[128];
  char client[128];
  char clientId[128];
  uint32_t ip;           // IPv4 in network order; 0 for IPv6 clients
  char sourceName[128];
  char targetName[128];
  char guid[40];
  uint32_t options;      // DmtpOptions bits
  uint32_t RepeatAfter;
  uint32_t RepeatMax;
  uint32_t RepeatCount;  // bit 0x10000000: the job is finished
  char tsid[128];
  char clip[128];
  NetAddress clientAddress;
  int32_t authType;
  char iwa_name[64];
  char iwa_domain[64];
  char iwa_sid[64];
  char osUser[128];
  uint32_t padding1;     // alignment of the response's pointers
  DmtpResponseBody response;
};

static_assert(offsetof(DmtpRequest, progress) == 4);
static_assert(offsetof(DmtpRequest, status) == 8);
static_assert(offsetof(DmtpRequest, content) == 16);
static_assert(offsetof(DmtpRequest, contentSize) == 24);
static_assert(offsetof(DmtpRequest, contentType) == 28);
static_assert(offsetof(DmtpRequest, source) == 156);
static_assert(offsetof(DmtpRequest, target) == 284);
static_assert(offsetof(DmtpRequest, user) == 412);
static_assert(offsetof(DmtpRequest, ip) == 924);
static_assert(offsetof(DmtpRequest, guid) == 1184);
static_assert(offsetof(DmtpRequest, options) == 1224);
static_assert(offsetof(DmtpRequest, RepeatCount) == 1236);
static_assert(offsetof(DmtpRequest, tsid) == 1240);
static_assert(offsetof(DmtpRequest, clip) == 1368);
static_assert(offsetof(DmtpRequest, clientAddress) == 1496);
static_assert(offsetof(DmtpRequest, authType) == 1520);
static_assert(offsetof(DmtpRequest, osUser) == 1716);
static_assert(offsetof(DmtpRequest, response) == 1848);
static_assert(offsetof(DmtpResponseBody, length) == 8);
static_assert(offsetof(DmtpResponseBody, contentType) == 16);
static_assert(sizeof(DmtpResponseBody) == 24);
static_assert(sizeof(DmtpRequest) == 1872);

// The record's size as the services pass and check it.
enum : uint32_t { DMTP_REQUEST_SIZE = sizeof(DmtpRequest) };

// DmtpResult: codes below 200 report progress, 200 and above are final.
enum DmtpResult : int32_t {
  DMTP_CONTINUE = 100,
  DMTP_DIALING = 101,
  DMTP_ANSWERED = 102,
  DMTP_TRANSMITTING = 103,
  DMTP_RECEIVING = 104,
  DMTP_PROCEEDING = 105,
  DMTP_PREPARING = 106,
  DMTP_CALLING = 107,
  DMTP_CONNECTING = 108,
  DMTP_SENDING = 120,
  DMTP_OK = 200,
  DMTP_USER_ABORT = 201,
  DMTP_INACTIVE = 202,
  DMTP_JOB_QUEUED = 210,
  DMTP_JOB_INFO = 211,
  DMTP_JOB_CANCEL = 212,
  DMTP_FORWARDED = 220,
  DMTP_NOT_MODIFIED = 304,
  DMTP_BAD_REQUEST = 400,
  DMTP_UNAUTHORIZED = 401,
  DMTP_FORBIDDEN = 403,
  DMTP_NOT_FOUND = 404,
  DMTP_METHOD_NOT_ALLOWED = 405,
  DMTP_NOT_ACCEPTABLE = 406,
  DMTP_TIMEOUT = 408,
  DMTP_SERVER_ERROR = 500,
  DMTP_NOT_IMPLEMENTED = 501,
  DMTP_UNAVAILABLE = 503,
  DMTP_VERSION_NOT_SUPPORTED = 505,
  DMTP_CALL_ERROR = 600,
  DMTP_LINE_UNAVAILABLE = 601,
  DMTP_BUSY = 602,
  DMTP_NO_ANSWER = 603,
  DMTP_BAD_ADDRESS = 604,
  DMTP_NO_DIALTONE = 605,
  DMTP_DISCONNECTED = 606,
  DMTP_NOT_COMPATIBLE = 607,
  DMTP_NOT_CONNECTED = 608,
  DMTP_GATEWAY_ERROR = 609,
  DMTP_NO_CALLBACK_NUMBER = 610,
  DMTP_BAD_INPUT = 611,
  DMTP_ABORTED_TRANSFER = 612,
  DMTP_HANDOVER_ERROR = 613,
};

// DmtpOptions: bits of `options`.
enum : uint32_t {
  DMTP_OPT_INTERNAL_MARK = 0x1,
  DMTP_OPT_SUCCESS_MAIL = 0x2,
  DMTP_OPT_FAILURE_MAIL = 0x4,
  DMTP_OPT_WILL_RETRY = 0x8,
  DMTP_OPT_FINAL_ATTEMPT = 0x10,
  DMTP_OPT_QUEUE = 0x20,
  DMTP_OPT_FAILURE_MAIL_FINAL = 0x40,
  DMTP_OPT_INTERNAL = 0x80,  // call type 5, dialog marked internal
  DMTP_OPT_RUN_QUEUED = 0x100,
  DMTP_OPT_CANCEL_QUEUED = 0x200,
};

// Protocol versions (high nibble major, low nibble minor).
enum : uint32_t { DMTP_V09 = 9, DMTP_V10 = 16, DMTP_V11 = 17, DMTP_V20 = 32 };

// DmtpService: service numbers of the client list.
enum : uint32_t {
  DMTP_SERVICE_NONE = 0,
  DMTP_SERVICE_STATUS = 1,
  DMTP_SERVICE_UNKNOWN = 100,
  DMTP_SERVICE_FAX = 101,
  DMTP_SERVICE_RIBEN = 102,
};

// One record of the published client list (shared memory
// "dmtpSharedClientList"), read by the GUI: byte-exact.
struct DmtpClientRecord {
  NetAddress address;
  uint32_t service;       // DmtpService
  uint32_t status;        // last status code
  uint32_t lastActivity;  // seconds since 1970
  uint32_t count;         // connections merged into this record
  char user[32];
  char agent[64];
  char name[64];          // clientId, or "anon@<address>"
  char osUser[64];
};
static_assert(offsetof(DmtpClientRecord, service) == 24);
static_assert(offsetof(DmtpClientRecord, status) == 28);
static_assert(offsetof(DmtpClientRecord, lastActivity) == 32);
static_assert(offsetof(DmtpClientRecord, count) == 36);
static_assert(offsetof(DmtpClientRecord, user) == 40);
static_assert(offsetof(DmtpClientRecord, agent) == 72);
static_assert(offsetof(DmtpClientRecord, name) == 136);
static_assert(offsetof(DmtpClientRecord, osUser) == 200);
static_assert(sizeof(DmtpClientRecord) == 264);

// The status texts and small tests every party links (server, GUI, dialog
// modules). Texts are constants; the German ones are ISO-8859-1.
extern "C" {
const char* DmtpStatusText(int code);    // English reason phrase, "Unknown"
const char* DmtpStatusTextDe(int code);  // German text, "Unbekannt"
const char* DmtpServiceName(uint32_t service);
const char* DmtpVersionName(uint32_t version);
int DmtpIsRetryable(int code);  // a queued fax is tried again after these
int DmtpIsBusy(int code);       // a busy result is not counted as an attempt
// Replaces every "'" by "`" in place: the modules put these texts into SQL
// statements between single quotes.
void DmtpSanitizeString(char* text);
// DmtpSanitizeString on every text field of the record.
void DmtpSanitizeRequest(DmtpRequest* request);
}
