// dmtp_clients.h - the table of DMTP clients and its published form.
//
// Owns the in-process table (entries of two 32-bit keys and a public
// DmtpClientRecord, under the clients lock) and the shared memory
// "dmtpSharedClientList" that the GUI reads: a u32 record count, a u32
// change counter and at most 2048 records of 264 bytes, the entries merged
// by client name (without case), most recent first.
//
// Keys: a TCP connection is keyed by its connection serial (key2 0), never
// by its socket: the system hands a closed socket's number to the next
// connection at once, which would then inherit the closed one's entry. Both
// keys 0 mark a free entry.
//
// Callers: the DMTP service (connection threads, start and stop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/dmtp_request.h"

enum : uint32_t {
  DMTP_CLIENT_MAX_RECORDS = 2048,
  DMTP_CLIENT_IDLE_SECONDS = 1800,
  DMTP_CLIENT_LIST_SIZE = 8 + 264 * DMTP_CLIENT_MAX_RECORDS,  // 540680
};

// Registers a client: name = clientId, or "anon@<address>"; an entry of the
// same keys stays as it is. Publishes. 1, or 0 when the table's lock could
// not be had within 30 s (then nothing is touched; so for every call here).
int DmtpClientAdd(uint32_t key1, uint32_t key2, const NetAddress* address, const DmtpRequest* request);
// Stores service and status (unless a status query would hide a job's
// service) and the activity time; publishes. 1 when the entry was found.
int DmtpClientUpdate(uint32_t key1, uint32_t key2, uint32_t service, uint32_t status);
// Distinct client names among the used entries.
int DmtpClientCount();
// Clears entries idle over 1800 s and writes the merged list.
void DmtpClientPublish();
// Empties the table and the published list (count 0, counter bumped).
void DmtpClientClear();

// The shared memory of the list: opened by the service's start, closed by
// its stop. 1 or 0.
int DmtpClientListOpen();
void DmtpClientListClose();

// What the table takes as now (seconds since 1970); null: TimeNow.
void DmtpSetClock(int32_t (*now)(void));
