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
  const char* contentType;
};

struct DmtpRequest {
  uint32_t version;      // 9, 16, 17 or 32 (high nibble major, low minor)
  uint32_t progress;     // raised while the module works
  int32_t status;        // current DmtpResult, 0 until one is set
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
static_assert(sizeof(DmtpResponseBody) == 24);
static_assert(sizeof(DmtpRequest) == 1872);

// The record's size as the services pass and check it.
enum : uint32_t { DMTP_REQUEST_SIZE = sizeof(DmtpRequest) };
