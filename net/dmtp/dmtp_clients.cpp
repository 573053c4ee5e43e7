// dmtp_clients.cpp - DMTP client table and "dmtpSharedClientList" (see
// dmtp_clients.h).
#include "net/dmtp/dmtp_clients.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// The table's lock for a scope. An enter that fails within 30 s (a hung
// holder, reported and flagged for a restart) leaves `held` false: the
// caller fails without touching the table.
struct Locked {
  bool held;
  Locked() : held(CSectionEnterOrGiveUp(&T().lock, 30000, __FILE__, __LINE__) != 0) {}
  ~Locked() {
    if (held) CSectionLeave(&T().lock, __FILE__, __LINE__);
  }
};

// A client name as the merge compares it.
std::string NameKey(const char* name) {
  std::string key(name, strnlen(name, sizeof DmtpClientRecord::name));
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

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
  // Each name's place in `merged` (or kDropped past the list's size), so
  // that an entry costs one lookup however many clients there are.
  constexpr size_t kDropped = ~size_t{0};
  std::unordered_map<std::string, size_t> index;
  index.reserve(t.entries.size());
  for (const Entry& e : t.entries) {
    if (!Used(e)) continue;
    const DmtpClientRecord& r = e.record;
    auto [at, added] = index.try_emplace(NameKey(r.name), kDropped);
    if (added) {
      if (merged.size() < DMTP_CLIENT_MAX_RECORDS) {
        at->second = merged.size();
        merged.push_back(r);
      }
      continue;
    }
    if (at->second == kDropped) continue;
    DmtpClientRecord* same = &merged[at->second];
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

int DmtpClientAdd(uint32_t key1, uint32_t key2, const NetAddress* address, const DmtpRequest* request) {
  if ((key1 == 0 && key2 == 0) || !request) return 0;
  Locked hold;
  if (!hold.held) return 0;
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
  return 1;
}

int DmtpClientUpdate(uint32_t key1, uint32_t key2, uint32_t service, uint32_t status) {
  Locked hold;
  if (!hold.held) return 0;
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
  if (!hold.held) return 0;
  std::unordered_set<std::string> names;
  for (const Entry& e : T().entries)
    if (Used(e)) names.insert(NameKey(e.record.name));
  return static_cast<int>(names.size());
}

void DmtpClientPublish() {
  Locked hold;
  if (!hold.held) return;
  PublishLocked();
}

void DmtpClientClear() {
  Locked hold;
  if (!hold.held) return;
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
  if (!hold.held) return 0;
  Table& t = T();
  if (t.section.view) return 1;
  return ShmOpen(&t.section, "dmtpSharedClientList", DMTP_CLIENT_LIST_SIZE);
}

void DmtpClientListClose() {
  Locked hold;
  if (!hold.held) return;
  if (T().section.view) ShmClose(&T().section);
}

void DmtpSetClock(int32_t (*now)(void)) { g_clock.store(now); }
