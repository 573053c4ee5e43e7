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
  // The index of client names, lower-cased: each name has a number while an
  // entry carries it, so that merging by name costs no comparison of texts.
  std::vector<uint32_t> nameOf;  // per entry: the number of its name
  std::unordered_map<std::string, uint32_t> names;
  std::vector<std::string> nameKeys;  // per number; empty: free
  std::vector<uint32_t> nameUsers;    // per number: entries that carry it
  std::vector<uint32_t> freeNames;
  // Reused by every publication.
  std::vector<int32_t> slots;  // per name number: its place in `merged`
  std::vector<DmtpClientRecord> merged;
  std::vector<uint32_t> order;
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

// The number of a client name, taken for one more entry.
uint32_t TakeNameLocked(const char* name) {
  Table& t = T();
  std::string key = NameKey(name);
  auto it = t.names.find(key);
  if (it != t.names.end()) {
    t.nameUsers[it->second]++;
    return it->second;
  }
  uint32_t n;
  if (!t.freeNames.empty()) {
    n = t.freeNames.back();
    t.freeNames.pop_back();
  } else {
    n = static_cast<uint32_t>(t.nameKeys.size());
    t.nameKeys.emplace_back();
    t.nameUsers.push_back(0);
  }
  t.nameKeys[n] = key;
  t.nameUsers[n] = 1;
  t.names.emplace(std::move(key), n);
  return n;
}

// Frees a used entry; its name goes with the last entry that carries it.
void DropLocked(size_t i) {
  Table& t = T();
  const uint32_t n = t.nameOf[i];
  if (--t.nameUsers[n] == 0) {
    t.names.erase(t.nameKeys[n]);
    t.nameKeys[n].clear();
    t.freeNames.push_back(n);
  }
  t.entries[i] = Entry{};
}

Entry* FindLocked(uint32_t key1, uint32_t key2) {
  for (Entry& e : T().entries)
    if (Used(e) && e.key1 == key1 && e.key2 == key2) return &e;
  return nullptr;
}

void PublishLocked() {
  Table& t = T();
  const uint32_t now = Now();
  for (size_t i = 0; i < t.entries.size(); i++) {
    const Entry& e = t.entries[i];
    if (Used(e) && now > e.record.lastActivity && now - e.record.lastActivity > DMTP_CLIENT_IDLE_SECONDS)
      DropLocked(i);
  }
  // Entries merge into the record of their name, in the table's order; the
  // names past the list's size are left out.
  constexpr int32_t kNone = -1, kLeftOut = -2;
  t.slots.assign(t.nameKeys.size(), kNone);
  t.merged.clear();
  for (size_t i = 0; i < t.entries.size(); i++) {
    const Entry& e = t.entries[i];
    if (!Used(e)) continue;
    const DmtpClientRecord& r = e.record;
    int32_t& slot = t.slots[t.nameOf[i]];
    if (slot == kNone) {
      if (t.merged.size() < DMTP_CLIENT_MAX_RECORDS) {
        slot = static_cast<int32_t>(t.merged.size());
        t.merged.push_back(r);
      } else {
        slot = kLeftOut;
      }
      continue;
    }
    if (slot == kLeftOut) continue;
    DmtpClientRecord* same = &t.merged[static_cast<size_t>(slot)];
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
  if (!t.section.view) return;
  // Most recent first; the records are written in that order, not moved.
  t.order.resize(t.merged.size());
  for (size_t i = 0; i < t.order.size(); i++) t.order[i] = static_cast<uint32_t>(i);
  std::stable_sort(t.order.begin(), t.order.end(), [&](uint32_t a, uint32_t b) {
    return t.merged[a].lastActivity > t.merged[b].lastActivity;
  });
  auto* base = static_cast<uint8_t*>(t.section.view);
  auto* header = reinterpret_cast<ListHeader*>(base);
  auto* records = reinterpret_cast<DmtpClientRecord*>(base + sizeof(ListHeader));
  for (size_t i = 0; i < t.order.size(); i++) records[i] = t.merged[t.order[i]];
  std::atomic_ref<uint32_t>(header->count).store(static_cast<uint32_t>(t.merged.size()));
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
      t.nameOf.push_back(0);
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
    t.nameOf[static_cast<size_t>(e - t.entries.data())] = TakeNameLocked(r.name);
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
  return static_cast<int>(T().names.size());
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
  std::vector<uint32_t>().swap(t.nameOf);
  std::unordered_map<std::string, uint32_t>().swap(t.names);
  std::vector<std::string>().swap(t.nameKeys);
  std::vector<uint32_t>().swap(t.nameUsers);
  std::vector<uint32_t>().swap(t.freeNames);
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
