// dmtp_clients.cpp - DMTP client table and "dmtpSharedClientList" (see
// dmtp_clients.h).
#include "net/dmtp/dmtp_clients.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/csection.h"
#include "common/shm.h"
#include "common/strings.h"
#include "common/time.h"

namespace {

struct Entry {
  uint32_t key1;
  uint32_t key2;
  DmtpClientRecord record;
};
static_assert(sizeof(Entry) == 272);

struct ListHeader {
  uint32_t count;
  uint32_t changes;
};

struct Table {
  CriticalSection lock;
  std::vector<Entry> entries;
  ShmSection section{-1, nullptr, 0};
  Table() { CriticalSectionInit(&lock); }
};

Table& T() {
  static Table* t = new Table;  // connection threads may outlive static destruction
  return *t;
}

std::atomic<int32_t (*)(void)> g_clock{nullptr};

uint32_t Now() {
  auto fn = g_clock.load();
  return static_cast<uint32_t>(fn ? fn() : TimeNow());
}

struct Locked {
  Locked() { CSectionEnter(&T().lock, 30000, __FILE__, __LINE__); }
  ~Locked() { CSectionLeave(&T().lock, __FILE__, __LINE__); }
};

bool Used(const Entry& e) { return e.key1 != 0 || e.key2 != 0; }

Entry* FindLocked(uint32_t key1, uint32_t key2) {
  for (Entry& e : T().entries)
    if (Used(e) && e.key1 == key1 && e.key2 == key2) return &e;
  return nullptr;
}

void PublishLocked() {
  Table& t = T();
  const uint32_t now = Now();
  for (Entry& e : t.entries)
    if (Used(e) && now > e.record.lastActivity && now - e.record.lastActivity > DMTP_CLIENT_IDLE_SECONDS)
      e = Entry{};
  std::vector<DmtpClientRecord> merged;
  for (const Entry& e : t.entries) {
    if (!Used(e)) continue;
    const DmtpClientRecord& r = e.record;
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const DmtpClientRecord& m) { return strcasecmp(m.name, r.name) == 0; });
    if (same == merged.end()) {
      if (merged.size() < DMTP_CLIENT_MAX_RECORDS) merged.push_back(r);
      continue;
    }
    same->count++;
    if (r.lastActivity > same->lastActivity) {
      same->lastActivity = r.lastActivity;
      if (r.service != DMTP_SERVICE_STATUS) {
        same->service = r.service;
        same->status = r.status;
      }
      if (r.user[0]) memcpy(same->user, r.user, sizeof same->user);
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const DmtpClientRecord& a, const DmtpClientRecord& b) {
    return a.lastActivity > b.lastActivity;
  });
  if (!t.section.view) return;
  auto* base = static_cast<uint8_t*>(t.section.view);
  auto* header = reinterpret_cast<ListHeader*>(base);
  if (!merged.empty()) memcpy(base + sizeof(ListHeader), merged.data(), merged.size() * sizeof(DmtpClientRecord));
  std::atomic_ref<uint32_t>(header->count).store(static_cast<uint32_t>(merged.size()));
  std::atomic_ref<uint32_t>(header->changes).fetch_add(1);
}

}  // namespace

void DmtpClientAdd(uint32_t key1, uint32_t key2, const NetAddress* address, const DmtpRequest* request) {
  if ((key1 == 0 && key2 == 0) || !request) return;
  Locked hold;
  Table& t = T();
  if (!FindLocked(key1, key2)) {
    Entry* e = nullptr;
    for (Entry& f : t.entries)
      if (!Used(f)) {
        e = &f;
        break;
      }
    if (!e) {
      // Grown by 128 entries at a time, as the table always was.
      if (t.entries.size() == t.entries.capacity()) t.entries.reserve(t.entries.size() + 128);
      t.entries.push_back(Entry{});
      e = &t.entries.back();
    }
    *e = Entry{};
    e->key1 = key1;
    e->key2 = key2;
    DmtpClientRecord& r = e->record;
    if (address) r.address = *address;
    StrLCpy(r.user, request->user, sizeof r.user);
    StrLCpy(r.agent, request->client, sizeof r.agent);
    if (request->clientId[0]) {
      StrLCpy(r.name, request->clientId, sizeof r.name);
    } else {
      char text[64] = "";
      if (address) NetAddressToText(text, sizeof text, address);
      StrLCpy(r.name, (std::string("anon@") + text).c_str(), sizeof r.name);
    }
    StrLCpy(r.osUser, request->osUser, sizeof r.osUser);
    r.lastActivity = Now();
    r.count = 1;
  }
  PublishLocked();
}

int DmtpClientUpdate(uint32_t key1, uint32_t key2, uint32_t service, uint32_t status) {
  Locked hold;
  Entry* e = FindLocked(key1, key2);
  if (e) {
    // A status query on a connection does not hide the job it ran.
    if (!(e->record.service != 0 && service == DMTP_SERVICE_STATUS)) {
      e->record.service = service;
      e->record.status = status;
    }
    e->record.lastActivity = Now();
  }
  PublishLocked();
  return e ? 1 : 0;
}

int DmtpClientCount() {
  Locked hold;
  std::vector<const char*> names;
  for (const Entry& e : T().entries) {
    if (!Used(e)) continue;
    if (std::none_of(names.begin(), names.end(), [&](const char* n) { return strcasecmp(n, e.record.name) == 0; }))
      names.push_back(e.record.name);
  }
  return static_cast<int>(names.size());
}

void DmtpClientPublish() {
  Locked hold;
  PublishLocked();
}

void DmtpClientClear() {
  Locked hold;
  Table& t = T();
  std::vector<Entry>().swap(t.entries);
  if (t.section.view) {
    auto* header = static_cast<ListHeader*>(t.section.view);
    std::atomic_ref<uint32_t>(header->count).store(0);
    std::atomic_ref<uint32_t>(header->changes).fetch_add(1);
  }
}

int DmtpClientListOpen() {
  Locked hold;
  Table& t = T();
  if (t.section.view) return 1;
  return ShmOpen(&t.section, "dmtpSharedClientList", DMTP_CLIENT_LIST_SIZE);
}

void DmtpClientListClose() {
  Locked hold;
  if (T().section.view) ShmClose(&T().section);
}

void DmtpSetClock(int32_t (*now)(void)) { g_clock.store(now); }
