// crash.cpp - crash handler, ELF core dump, crash report and pruning of
// crash files (see crash.h).
//
// Everything between the fatal signal and the closing line of the report
// runs with write() from static buffers: the crashed thread may hold the
// allocator's or the log's lock, and another thread may be inside the
// loader. The memory map comes from /proc/self/smaps (never from
// dl_iterate_phdr, which takes the loader's lock), the stack walk from
// libunwind, which this module loads privately (RTLD_LOCAL) so that its
// _Unwind_* functions never stand in for the C++ runtime's.
#include "common/crash.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libunwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/procinfo.h"
#include "common/strings.h"

namespace {

// ---------------------------------------------------------------- state

constexpr size_t kPage = 4096;
// Sizes both g_maps and g_segments. Mappings beyond this number are left out of the dump and of
// address lookups.
constexpr size_t kMaxMappings = 8192;
// Also sizes g_argv, which needs one address per frame besides the fixed addr2line words and the
// closing null.
constexpr size_t kMaxFrames = 64;
constexpr uint64_t kMaxDumpMapping = 1ull << 30;  // larger ones are reservations
constexpr int kSourceTimeMs = 10000;               // addr2line, all modules together
constexpr int kRuleWidth = 70;

// Taken once by CrashInstallHandler; the handler only reads them.
struct Settings {
  CrashForm form = CRASH_FORM_SERVER;
  char program[ZUVA_MAX_NAME] = "zuva";
  char logFolder[ZUVA_MAX_PATH] = "";
  char product[160] = "";
  char cpu[320] = "";
  char os[320] = "";
  char user[200] = "";
  mode_t fileMode = 0660;
  gid_t group = 0;
  bool haveGroup = false;
  // An offset from UTC in seconds and the UTC second from which it holds. The entries are in
  // rising order, so the last one that has begun is the one in force.
  struct ZoneStep {
    int64_t from;
    int32_t offset;
  } zone[24] = {};
  int zoneCount = 0;
};
Settings g_set;

std::atomic<CrashDialogListHook> g_listHook{nullptr};
std::atomic<CrashReleaseHook> g_releaseHook{nullptr};
// Crashes that got a dump attempt. OnCrash stops at two, and the number can exceed one because a
// server may survive the crash of a dialog thread.
std::atomic<int> g_crashes{0};

// The static buffers below belong to the thread in g_owner.
std::atomic<pid_t> g_owner{0};
// Set while this thread handles its crash, log lines and release included.
thread_local bool t_handling = false;

// One address range, with start included and end excluded. Entries are referred to by their index
// in g_maps, which holds only until the next ReadMappings.
struct Mapping {
  uintptr_t start, end;
  uint64_t offset, inode;
  uint32_t name;  // offset into g_names; names end with a zero byte
  uint8_t perms;  // 1 read, 2 write, 4 execute, 8 shared
  bool dontDump;
  bool anonPages;
};
enum : uint8_t { PERM_R = 1, PERM_W = 2, PERM_X = 4, PERM_S = 8 };

Mapping g_maps[kMaxMappings];
size_t g_mapCount = 0;
char g_names[512 * 1024];
size_t g_namesLen = 0;
char g_readBuf[64 * 1024];
char g_line[4400];
char g_notes[512 * 1024];
char g_auxv[4096];
char g_sourceOut[64 * 1024];
char g_argStore[16 * 1024];
const char* g_argv[kMaxFrames + 8];
alignas(16) const char g_zeroPage[kPage] = {};

// One stack level. WalkStack fills in the addresses and the function; WriteSources later sets the
// mapping and, where addr2line knows them, the file, the line and a better function name.
struct Frame {
  uintptr_t ip, sp;
  int mapping;  // index of a mapping of its module, -1 none
  char function[160];
  char file[240];
  unsigned line;
};
Frame g_frames[kMaxFrames];
int g_frameCount = 0;

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// nanosleep stores the time left back into ts, so a sleep cut short by a signal goes on for the
// remainder only.
void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Holds the static buffers; the owner may enter again (the handler calls
// the public writers).
class Owner {
 public:
  Owner() : tid_(Tid()) {
    for (;;) {
      // Must be reset on every pass: a failed exchange overwrites it with the current owner, and
      // the next try would then compare against that thread instead of "free".
      pid_t expected = 0;
      if (g_owner.compare_exchange_strong(expected, tid_)) break;
      if (expected == tid_) {
        nested_ = true;
        break;
      }
      SleepMs(2);
    }
  }
  ~Owner() {
    // Only the outermost Owner gives the buffers back. If a nested one did, another thread could
    // overwrite the tables while the outer code still reads them.
    if (!nested_) g_owner.store(0);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

 private:
  pid_t tid_;
  bool nested_ = false;
};

// ---------------------------------------------------------------- output

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, otherwise the loop might never end.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Bounded text to a descriptor, with the few formats the report needs.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { Flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Text stays in the buffer until it is full, flushed or the Writer is destroyed. Whoever writes
  // to the same descriptor by another way must call Flush first to keep the order.
  Writer& Ch(char c) {
    if (len_ == sizeof buf_) Flush();
    buf_[len_++] = c;
    return *this;
  }
  Writer& Mem(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Ch(s[i]);
    return *this;
  }
  Writer& Str(const char* s) {
    while (s && *s) Ch(*s++);
    return *this;
  }
  // Prints exactly the given number of digits, at most 16, and drops higher ones: 0x1a2b with 8
  // digits gives 00001a2b.
  Writer& Hex(uint64_t v, int digits) {
    char t[16];
    for (int i = digits - 1; i >= 0; --i, v >>= 4) t[i] = "0123456789abcdef"[v & 15];
    return Mem(t, static_cast<size_t>(digits));
  }
  // Digits are produced from the lowest up and then written in reverse. minDigits pads with zeros,
  // so minute 5 with two digits prints as 05; it may not exceed the 20 places of t.
  Writer& Dec(uint64_t v, int minDigits = 1) {
    char t[20];
    int n = 0;
    do {
      t[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v || n < minDigits);
    while (n) Ch(t[--n]);
    return *this;
  }
  Writer& Rule(char c) {
    for (int i = 0; i < kRuleWidth; ++i) Ch(c);
    return Ch('\n');
  }
  // The buffer is emptied even when the write fails, so later text still finds room. One failure
  // keeps ok_ false for good, and a negative descriptor discards the text silently.
  bool Flush() {
    if (len_ && fd_ >= 0 && !WriteAll(fd_, buf_, len_)) ok_ = false;
    len_ = 0;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  char buf_[2048];
  size_t len_ = 0;
  bool ok_ = true;
};

// Appends to a fixed buffer, cutting at its end.
void Append(char* out, size_t size, const char* s) {
  // If out has no terminator within size, n equals size and nothing is written at all.
  size_t n = strnlen(out, size);
  while (s && *s && n + 1 < size) out[n++] = *s++;
  if (n < size) out[n] = 0;
}

// Counts the digits first, so no leading zeros appear: 0x1a2b takes four, and 0 still prints as
// 0x0.
void AppendHex(char* out, size_t size, uint64_t v) {
  char t[24] = "0x";
  int digits = 1;
  for (uint64_t x = v >> 4; x; x >>= 4) ++digits;
  for (int i = digits - 1; i >= 0; --i, v >>= 4) t[2 + i] = "0123456789abcdef"[v & 15];
  t[2 + digits] = 0;
  Append(out, size, t);
}

// ---------------------------------------------------------------- memory map

bool ParseHex(const char*& p, uint64_t* v) {
  uint64_t x = 0;
  const char* start = p;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') x = x * 16 + uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f') x = x * 16 + uint64_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') x = x * 16 + uint64_t(c - 'A' + 10);
    else break;
  }
  *v = x;
  // p is left at the first character that is not a digit. If it has not moved there was no number,
  // which is how ParseMapLine recognizes a line that is not a mapping.
  return p != start;
}

bool ParseDec(const char*& p, uint64_t* v) {
  uint64_t x = 0;
  const char* start = p;
  for (; *p >= '0' && *p <= '9'; ++p) x = x * 10 + uint64_t(*p - '0');
  *v = x;
  return p != start;
}

void SkipBlanks(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

// Calls f for every line of a /proc file, lines cut to g_line.
template <class F>
bool ForEachLine(const char* path, F f) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Kept across reads, so a line that is split between two chunks is put together again. The
  // callback must not start another ForEachLine, because both would share g_readBuf and g_line.
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, g_readBuf, sizeof g_readBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = g_readBuf[i];
      if (c == '\n') {
        g_line[len] = 0;
        f(g_line);
        len = 0;
      } else if (len + 1 < sizeof g_line) {
        g_line[len++] = c;
      }
    }
  }
  // Delivers a last line that has no newline.
  if (len) {
    g_line[len] = 0;
    f(g_line);
  }
  close(fd);
  return true;
}

// One header line of maps/smaps: "start-end perms offset dev inode path".
bool ParseMapLine(const char* p, Mapping* m) {
  uint64_t start, end, offset, inode;
  // The tests run left to right and each moves p on, so a line in another form fails at the first
  // part that does not match.
  if (!ParseHex(p, &start) || *p++ != '-' || !ParseHex(p, &end) || *p++ != ' ') return false;
  uint8_t perms = 0;
  if (p[0] == 'r') perms |= PERM_R;
  if (p[1] == 'w') perms |= PERM_W;
  if (p[2] == 'x') perms |= PERM_X;
  if (p[3] == 's') perms |= PERM_S;
  if (!p[0] || !p[1] || !p[2] || !p[3]) return false;
  p += 4;
  SkipBlanks(p);
  if (!ParseHex(p, &offset)) return false;
  SkipBlanks(p);
  while (*p && *p != ' ') ++p;  // device
  SkipBlanks(p);
  if (!ParseDec(p, &inode)) return false;
  SkipBlanks(p);
  size_t n = strlen(p);
  // The kernel adds this ending when the file was removed or replaced on disk. Without it, all
  // mappings of the file carry the plain path in the report and the dump.
  if (n >= 10 && strcmp(p + n - 10, " (deleted)") == 0) n -= 10;
  if (g_namesLen + n + 1 > sizeof g_names) n = 0;
  m->start = start;
  m->end = end;
  m->offset = offset;
  m->inode = inode;
  m->perms = perms;
  m->dontDump = false;
  m->anonPages = false;
  m->name = static_cast<uint32_t>(g_namesLen);
  memcpy(g_names + g_namesLen, p, n);
  g_namesLen += n;
  g_names[g_namesLen++] = 0;
  return true;
}

// Reads the process's mappings into g_maps (smaps when it can be read:
// it also tells which mappings must not be dumped and which hold pages of
// their own).
void ReadMappings() {
  g_mapCount = 0;
  g_namesLen = 0;
  auto onLine = [](const char* line) {
    const char* sp = strchr(line, ' ');
    const char* dash = strchr(line, '-');
    // Only a header line such as "7f00-8000 r-xp ..." has a dash before its first blank. A field
    // line such as "Anonymous:  4 kB" does not pass this test.
    if (dash && sp && dash < sp) {
      if (g_mapCount < kMaxMappings && ParseMapLine(line, &g_maps[g_mapCount])) ++g_mapCount;
      return;
    }
    // smaps lists the fields of a mapping below its header line, so they are stored with the
    // newest entry.
    if (!g_mapCount) return;
    Mapping& m = g_maps[g_mapCount - 1];
    if (strncmp(line, "Anonymous:", 10) == 0) {
      const char* p = line + 10;
      SkipBlanks(p);
      uint64_t kb = 0;
      ParseDec(p, &kb);
      // Resident anonymous pages in a file mapping are private copies the process has changed.
      // DumpSize keeps such a mapping even when it is no longer writable, as with relocated data
      // that was made read-only.
      m.anonPages = kb > 0;
    } else if (strncmp(line, "VmFlags:", 8) == 0) {
      // Looks for dd as a whole word, the kernel's mark for memory excluded from core dumps, so a
      // blank or the end of the line must follow it.
      for (const char* p = line + 8; (p = strstr(p, " dd")) != nullptr; p += 3) {
        if (p[3] == ' ' || p[3] == 0) m.dontDump = true;
      }
    }
  };
  // The fallback to maps has no field lines, so dontDump and anonPages then stay false for every
  // mapping.
  if (!ForEachLine("/proc/self/smaps", onLine)) ForEachLine("/proc/self/maps", onLine);
}

const char* MapName(const Mapping& m) { return g_names + m.name; }

// Returns an index into g_maps or -1. It sees the state of the last ReadMappings, not memory
// mapped since.
int FindMapping(uintptr_t address) {
  for (size_t i = 0; i < g_mapCount; ++i) {
    if (address >= g_maps[i].start && address < g_maps[i].end) return static_cast<int>(i);
  }
  return -1;
}

// A mapping that belongs to a module: a file, or the kernel's vdso.
bool IsModuleMapping(const Mapping& m) {
  const char* n = MapName(m);
  return n[0] == '/' || strcmp(n, "[vdso]") == 0;
}

// The whole range must lie in one mapping. A range that runs into the next mapping is refused even
// if that one is readable too.
bool Readable(uintptr_t address, size_t size) {
  int i = FindMapping(address);
  return i >= 0 && (g_maps[i].perms & PERM_R) && address + size <= g_maps[i].end;
}

// The result of ModuleOfMapping. phdrs points at the module's own program headers in memory, not
// at a copy, and stays null when they could not be reached.
struct Module {
  int base;          // mapping that starts the module, -1 unknown
  uintptr_t start;   // address of its first byte (the ELF header)
  bool elf;
  bool dynamic;      // ET_DYN: addresses in the file are relative
  uintptr_t bias;    // load address minus the file's addresses
  const Elf64_Phdr* phdrs;
  int phnum;
};

// The module of a mapping: the lowest mapping of the same file at offset 0.
bool ModuleOfMapping(int index, Module* mod) {
  // False means only that the address belongs to no module. A module whose header is missing or
  // unreadable still gives true, with elf false and no program headers, so callers check those
  // fields themselves.
  if (index < 0 || !IsModuleMapping(g_maps[index])) return false;
  const Mapping& m = g_maps[index];
  mod->base = -1;
  for (size_t i = 0; i < g_mapCount; ++i) {
    const Mapping& c = g_maps[i];
    if (c.offset == 0 && c.inode == m.inode && strcmp(MapName(c), MapName(m)) == 0 &&
        (mod->base < 0 || c.start < g_maps[mod->base].start))
      mod->base = static_cast<int>(i);
  }
  // Without a mapping at offset 0 the start is worked back from the file offset: a mapping at
  // 0x7f0000003000 with offset 0x2000 gives 0x7f0000001000.
  mod->start = mod->base >= 0 ? g_maps[mod->base].start : m.start - m.offset;
  mod->elf = false;
  mod->dynamic = false;
  mod->bias = mod->start;
  mod->phdrs = nullptr;
  mod->phnum = 0;
  if (mod->base < 0 || !Readable(mod->start, sizeof(Elf64_Ehdr))) return true;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(mod->start);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return true;
  mod->elf = true;
  mod->dynamic = eh->e_type == ET_DYN;
  // The headers are read straight from memory, so the table has to be mapped as a whole. Otherwise
  // the module counts as ELF but without segments.
  if (eh->e_phentsize != sizeof(Elf64_Phdr) ||
      !Readable(mod->start + eh->e_phoff, size_t(eh->e_phnum) * sizeof(Elf64_Phdr)))
    return true;
  mod->phdrs = reinterpret_cast<const Elf64_Phdr*>(mod->start + eh->e_phoff);
  mod->phnum = eh->e_phnum;
  // A program with fixed addresses runs where its file says, so nothing is subtracted from its
  // addresses.
  if (!mod->dynamic) {
    mod->bias = 0;
  } else {
    for (int i = 0; i < mod->phnum; ++i) {
      if (mod->phdrs[i].p_type != PT_LOAD) continue;
      // The module's start corresponds to the page that holds its first load segment. If that
      // segment begins at address 0 in the file, as is usual for shared libraries, the bias is
      // simply the start.
      mod->bias = mod->start - (mod->phdrs[i].p_vaddr & ~uintptr_t(kPage - 1));
      break;
    }
  }
  return true;
}

// Load segment (from 1) and offset of an address in its module; segment 0
// and the offset from the module's start when no segment holds it.
void SegmentOf(const Module& mod, uintptr_t address, unsigned* section, uintptr_t* offset) {
  // With a bias of 0x555555554000, address 0x555555556a2b becomes 0x2a2b. If the second load
  // segment begins at 0x1000 and covers it, the result is segment 2, offset 0x1a2b.
  uintptr_t rel = address - mod.bias;
  unsigned n = 0;
  for (int i = 0; i < mod.phnum; ++i) {
    const Elf64_Phdr& ph = mod.phdrs[i];
    if (ph.p_type != PT_LOAD) continue;
    ++n;
    if (rel >= ph.p_vaddr && rel < ph.p_vaddr + ph.p_memsz) {
      *section = n;
      *offset = rel - ph.p_vaddr;
      return;
    }
  }
  *section = 0;
  *offset = address - mod.start;
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// ---------------------------------------------------------------- local time

int32_t ZoneOffsetAt(time_t t) {
  struct tm tm;
  // A time that cannot be converted is treated as UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The zone's offsets from now on for three years, so that the handler can
// tell local time without the zone lock of localtime.
void TakeZoneRules() {
  // Samples one moment per day and, when the offset differs from the day before, searches for the
  // exact second of the change. Two changes that cancel out within one day go unnoticed. It uses
  // localtime_r, so it has to run at install and not in the handler.
  time_t now = time(nullptr);
  int32_t cur = ZoneOffsetAt(now);
  g_set.zone[0] = {INT64_MIN, cur};
  g_set.zoneCount = 1;
  time_t t = now;
  for (int day = 1; day <= 3 * 366 && g_set.zoneCount < 24; ++day) {
    time_t next = now + time_t(day) * 86400;
    int32_t o = ZoneOffsetAt(next);
    if (o != cur) {
      time_t lo = t, hi = next;
      // lo always has the old offset and hi another one. When they are one second apart, hi is the
      // first second of the new rule; a day takes about 17 halvings.
      while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        if (ZoneOffsetAt(mid) == cur) lo = mid;
        else hi = mid;
      }
      g_set.zone[g_set.zoneCount++] = {int64_t(hi), o};
      cur = o;
    }
    t = next;
  }
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil LocalCivil(time_t t) {
  // Times before the install use the offset that was in force then, and times after the last known
  // change keep its offset.
  int32_t offset = g_set.zone[0].offset;
  for (int i = 1; i < g_set.zoneCount; ++i) {
    if (int64_t(t) >= g_set.zone[i].from) offset = g_set.zone[i].offset;
  }
  int64_t s = int64_t(t) + offset;
  // Division in C++ rounds toward zero, so negative times are shifted first: -1 second becomes day
  // -1 with 86399 seconds left, which is 23:59:59 on the day before.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rest = s - days * 86400;
  // Days since 1970 to a civil date (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  // The calculation counts 400-year eras of 146097 days and lets years begin in March, which puts
  // the leap day last. For day 0, z is 719468, the era 4 and yoe 369; mp is 10, so the month is
  // January, and the year becomes 369 + 1600 + 1 = 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  c.month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  c.year = int(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
  c.hour = unsigned(rest / 3600);
  c.minute = unsigned(rest / 60 % 60);
  c.second = unsigned(rest % 60);
  return c;
}

// ---------------------------------------------------------------- libunwind

// Loaded privately at install: its _Unwind_* functions stay out of the
// process's symbol scope.
struct Unwind {
  decltype(&unw_init_local2) initLocal2 = nullptr;
  decltype(&unw_step) step = nullptr;
  decltype(&unw_get_reg) getReg = nullptr;
  decltype(&unw_get_proc_name) getProcName = nullptr;
  bool ok = false;
};
Unwind g_unwind;

// Must have run before a crash is handled, since dlopen takes the loader's lock. It tries once per
// process; after a failure ok stays false and stack walks show only the crashing address.
void LoadUnwind() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libunwind-x86_64.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    // The unw_ names in the header are macros. The library exports the functions under these names
    // for its architecture, so dlsym has to ask for them.
    g_unwind.initLocal2 = reinterpret_cast<decltype(g_unwind.initLocal2)>(dlsym(h, "_Ux86_64_init_local2"));
    g_unwind.step = reinterpret_cast<decltype(g_unwind.step)>(dlsym(h, "_Ux86_64_step"));
    g_unwind.getReg = reinterpret_cast<decltype(g_unwind.getReg)>(dlsym(h, "_Ux86_64_get_reg"));
    g_unwind.getProcName =
        reinterpret_cast<decltype(g_unwind.getProcName)>(dlsym(h, "_Ux86_64_get_proc_name"));
    g_unwind.ok = g_unwind.initLocal2 && g_unwind.step && g_unwind.getReg && g_unwind.getProcName;
  });
}

// ---------------------------------------------------------------- exceptions

struct NamedCode {
  uint32_t code;
  const char* name;
};
constexpr NamedCode kNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
    {CRASH_ABORT, "ABORT"},
};

// Null tells CrashExceptionName to ask SysErrorText for a description instead.
const char* TableName(uint32_t code) {
  for (const auto& n : kNames) {
    if (n.code == code) return n.name;
  }
  return nullptr;
}

uintptr_t Reg(const ucontext_t* uc, int r) { return static_cast<uintptr_t>(uc->uc_mcontext.gregs[r]); }

// Turns the signal into one of the exception codes the report prints. ReadMappings must come
// first, because the stack overflow test looks up the fault address in g_maps.
void Classify(int signo, const siginfo_t* si, const ucontext_t* uc, CrashException* e) {
  e->signo = signo;
  e->info = si;
  e->context = uc;
  e->write = 0;
  e->faultAddress = reinterpret_cast<uintptr_t>(si ? si->si_addr : nullptr);
  int code = si ? si->si_code : 0;
  switch (signo) {
    case SIGSEGV: {
      e->code = CRASH_ACCESS_VIOLATION;
      // Page faults (trap 14) carry the write bit in the error code; any
      // other protection fault names no address.
      if (Reg(uc, REG_TRAPNO) == 14) {
        e->write = (Reg(uc, REG_ERR) & 2) ? 1 : 0;
      } else if (code == SI_KERNEL) {
        // The kernel gives no usable address in this case. All ones marks it as unknown and keeps
        // it out of the stack test below.
        e->faultAddress = ~uintptr_t(0);
      }
      uintptr_t sp = Reg(uc, REG_RSP);
      uintptr_t a = e->faultAddress;
      int i = FindMapping(a);
      bool unreadable = i < 0 || !(g_maps[i].perms & PERM_R);
      // An address within 64 KB of the stack pointer that is unmapped or unreadable means the
      // stack ran into its guard area. With rsp at 0x7ffc00001000, a fault at 0x7ffc00000ff8
      // qualifies; a null pointer is far from rsp and stays an access violation.
      if (a != ~uintptr_t(0) && unreadable && a + 65536 >= sp && a < sp + 65536)
        e->code = CRASH_STACK_OVERFLOW;
      break;
    }
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: e->code = CRASH_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: e->code = CRASH_INT_OVERFLOW; break;
        case FPE_FLTDIV: e->code = 0xC000008E; break;
        case FPE_FLTOVF: e->code = 0xC0000091; break;
        case FPE_FLTUND: e->code = 0xC0000093; break;
        case FPE_FLTRES: e->code = 0xC000008F; break;
        case FPE_FLTSUB: e->code = 0xC000008C; break;
        // Invalid operations and codes without a case of their own are reported as
        // FLT_INVALID_OPERATION.
        default: e->code = 0xC0000090; break;
      }
      break;
    case SIGILL: e->code = CRASH_ILLEGAL_INSTRUCTION; break;
    case SIGTRAP: e->code = code == TRAP_TRACE ? CRASH_SINGLE_STEP : CRASH_BREAKPOINT; break;
    case SIGBUS: e->code = code == BUS_ADRALN ? CRASH_DATATYPE_MISALIGNMENT : CRASH_IN_PAGE_ERROR; break;
    default: e->code = CRASH_ABORT; break;
  }
}

// ---------------------------------------------------------------- dump

void AddNote(size_t* len, uint32_t type, const void* desc, size_t size) {
  // A note is 12 bytes of header, the name padded to 8 and the data padded to a multiple of 4: 5
  // bytes of data need 12 + 8 + 8 = 28. A note that does not fit is left out whole, so those
  // already stored stay readable.
  size_t need = 12 + 8 + ((size + 3) & ~size_t(3));
  if (*len + need > sizeof g_notes) return;
  char* p = g_notes + *len;
  // The 5 is the name's length with its terminator; the padding to 8 is not counted.
  uint32_t head[3] = {5, static_cast<uint32_t>(size), type};
  memcpy(p, head, 12);
  memcpy(p + 12, "CORE\0\0\0\0", 8);
  memcpy(p + 20, desc, size);
  memset(p + 20 + size, 0, need - 20 - size);
  *len += need;
}

// Reads until the end of the file or until out is full. Returns the number of bytes and adds no
// terminator; 0 also covers a file that cannot be opened.
size_t ReadSmallFile(const char* path, char* out, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  while (len < size) {
    ssize_t n = read(fd, out + len, size - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  return len;
}

// The signal context and the core file keep the registers in different orders, so each one is
// moved by name.
void FillRegisters(const ucontext_t* uc, elf_gregset_t& r) {
  const greg_t* g = uc->uc_mcontext.gregs;
  user_regs_struct u = {};
  u.r15 = g[REG_R15];
  u.r14 = g[REG_R14];
  u.r13 = g[REG_R13];
  u.r12 = g[REG_R12];
  u.rbp = g[REG_RBP];
  u.rbx = g[REG_RBX];
  u.r11 = g[REG_R11];
  u.r10 = g[REG_R10];
  u.r9 = g[REG_R9];
  u.r8 = g[REG_R8];
  u.rax = g[REG_RAX];
  u.rcx = g[REG_RCX];
  u.rdx = g[REG_RDX];
  u.rsi = g[REG_RSI];
  u.rdi = g[REG_RDI];
  // All ones says that the thread was not inside a system call, so a debugger does not try to
  // restart one.
  u.orig_rax = ~0ull;
  u.rip = g[REG_RIP];
  // The context packs four 16-bit selectors into one word: cs lowest, then gs, fs and ss.
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  u.cs = csgsfs & 0xFFFF;
  u.gs = (csgsfs >> 16) & 0xFFFF;
  u.fs = (csgsfs >> 32) & 0xFFFF;
  u.ss = (csgsfs >> 48) & 0xFFFF;
  if (!u.ss) u.ss = 0x2b;
  u.eflags = g[REG_EFL];
  u.rsp = g[REG_RSP];
  // This reads the register of the running thread, so the context passed in has to belong to the
  // thread that writes the dump.
  unsigned long base = 0;
  // The thread pointer: glibc keeps it in the first word of the TCB.
  asm volatile("mov %%fs:0, %0" : "=r"(base));
  u.fs_base = base;
  static_assert(sizeof u == sizeof r);
  memcpy(&r, &u, sizeof r);
}

bool IsAnonymousName(const char* n) {
  return n[0] == 0 || strcmp(n, "[heap]") == 0 || strcmp(n, "[stack]") == 0 ||
         strncmp(n, "[anon", 5) == 0 || strncmp(n, "[stack:", 7) == 0;
}

// How much of a mapping goes into the dump: all of what the process wrote
// itself, the ELF header page of every module (gdb matches files by it),
// nothing of devices, reservations and the sanitizers' shadow.
uint64_t DumpSize(const Mapping& m) {
  // The exclusions come first because they win over the rules that keep memory: a writable device
  // mapping is still left out. Shared memory under /dev/shm is data and passes.
  const char* n = MapName(m);
  uint64_t size = m.end - m.start;
  if (!(m.perms & PERM_R) || m.dontDump) return 0;
  if (strcmp(n, "[vvar]") == 0 || strcmp(n, "[vsyscall]") == 0) return 0;
  if (strncmp(n, "/dev/", 5) == 0 && strncmp(n, "/dev/shm/", 9) != 0) return 0;
  if (size > kMaxDumpMapping) return 0;
  if ((m.perms & PERM_W) || IsAnonymousName(n) || m.anonPages || strcmp(n, "[vdso]") == 0)
    return size;
  // Read permission was checked at the top, which this look at the mapping's first bytes depends
  // on.
  if (m.offset == 0 && n[0] == '/' && size >= kPage &&
      memcmp(reinterpret_cast<const void*>(m.start), ELFMAG, SELFMAG) == 0)
    return kPage;
  return 0;
}

// Copies memory to the file; pages that cannot be read become zeros, so
// every segment keeps the place its header gives it.
bool WriteMemory(int fd, uintptr_t start, uint64_t size) {
  uintptr_t p = start;
  uintptr_t end = start + size;
  while (p < end) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(end - p, 1u << 20));
    // The system call itself: the sanitizers' write() would check the
    // memory against their shadow and object to its redzones.
    ssize_t n = syscall(SYS_write, fd, reinterpret_cast<const void*>(p), chunk);
    if (n > 0) {
      p += static_cast<uintptr_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that meets an unreadable page first stops short of it, and the next one fails with
    // EFAULT. The gap up to the next page boundary is then filled with zeros: from 0x5010 it runs
    // to 0x6000.
    if (n < 0 && errno == EFAULT) {
      uintptr_t next = std::min<uintptr_t>((p | (kPage - 1)) + 1, end);
      if (!WriteAll(fd, g_zeroPage, next - p)) return false;
      p = next;
      continue;
    }
    return false;
  }
  return true;
}

uint64_t g_pagemap[512];

// Copies an anonymous mapping, leaving a hole in the file for every page
// the process never touched (neither present nor swapped out): such pages
// read as zeros, and thread stacks are mostly made of them.
bool WriteAnonymous(int fd, uintptr_t start, uint64_t size) {
  // pagemap holds one 8-byte entry per page, so the entry for address 0x7000 is at offset 56. One
  // pass reads up to 512 entries, which cover 2 MB.
  int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pm < 0) return WriteMemory(fd, start, size);
  bool ok = true;
  uintptr_t p = start, end = start + size;
  while (ok && p < end) {
    size_t pages = std::min<uint64_t>((end - p) / kPage, sizeof g_pagemap / sizeof g_pagemap[0]);
    ssize_t n = pread(pm, g_pagemap, pages * sizeof g_pagemap[0], off_t(p / kPage * sizeof g_pagemap[0]));
    // Without page information the rest is copied in full, which makes the file larger but loses
    // nothing.
    if (n < static_cast<ssize_t>(sizeof g_pagemap[0])) {
      ok = WriteMemory(fd, p, end - p);
      break;
    }
    pages = static_cast<size_t>(n) / sizeof g_pagemap[0];
    for (size_t i = 0; ok && i < pages;) {
      bool used = (g_pagemap[i] >> 62) & 3;  // bit 63 present, bit 62 swapped
      // Neighbouring pages in the same state are handled as one run, so a long untouched stretch
      // costs a single seek.
      size_t j = i + 1;
      while (j < pages && bool((g_pagemap[j] >> 62) & 3) == used) ++j;
      uintptr_t from = p + i * kPage;
      uint64_t length = (j - i) * kPage;
      if (used) ok = WriteMemory(fd, from, length);
      else ok = lseek(fd, off_t(length), SEEK_CUR) >= 0;
      i = j;
    }
    p += pages * kPage;
  }
  close(pm);
  return ok;
}

// A planned load segment. The plan has to be complete before anything is written, because the
// program headers with all file offsets come before the data. fileSize may be smaller than the
// address range, or zero.
struct Segment {
  uintptr_t start, end;
  uint64_t offset, fileSize;
  uint32_t flags;
  bool anonymous;
};
Segment g_segments[kMaxMappings];

// The file consists of the ELF header, one note header and one header per segment, the notes,
// zeros up to a page boundary, and then the memory. The caller holds Owner. The first failed write
// gives up and leaves an incomplete file behind.
bool WriteDumpLocked(int fd, const CrashException* e) {
  ReadMappings();
  size_t notes = 0;

  elf_prstatus st = {};
  st.pr_info.si_signo = e->signo;
  st.pr_info.si_code = e->info ? e->info->si_code : 0;
  st.pr_cursig = static_cast<short>(e->signo);
  st.pr_pid = Tid();
  st.pr_ppid = getppid();
  st.pr_pgrp = getpgrp();
  st.pr_sid = getsid(0);
  FillRegisters(e->context, st.pr_reg);
  st.pr_fpvalid = e->context->uc_mcontext.fpregs ? 1 : 0;
  AddNote(&notes, NT_PRSTATUS, &st, sizeof st);

  elf_prpsinfo ps = {};
  ps.pr_state = 0;
  ps.pr_sname = 'R';
  ps.pr_uid = getuid();
  ps.pr_gid = getgid();
  ps.pr_pid = getpid();
  ps.pr_ppid = getppid();
  ps.pr_pgrp = getpgrp();
  ps.pr_sid = getsid(0);
  memcpy(ps.pr_fname, g_set.program, strnlen(g_set.program, sizeof ps.pr_fname - 1));
  size_t args = ReadSmallFile("/proc/self/cmdline", ps.pr_psargs, sizeof ps.pr_psargs - 1);
  // The kernel separates the arguments with zero bytes, so they become blanks to read as one line.
  // The last byte read is left alone.
  for (size_t i = 0; i + 1 < args; ++i) {
    if (!ps.pr_psargs[i]) ps.pr_psargs[i] = ' ';
  }
  AddNote(&notes, NT_PRPSINFO, &ps, sizeof ps);

  if (e->info) AddNote(&notes, NT_SIGINFO, e->info, sizeof(siginfo_t));
  size_t auxv = ReadSmallFile("/proc/self/auxv", g_auxv, sizeof g_auxv);
  if (auxv) AddNote(&notes, NT_AUXV, g_auxv, auxv);
  if (e->context->uc_mcontext.fpregs)
    AddNote(&notes, NT_FPREGSET, e->context->uc_mcontext.fpregs, sizeof(struct _libc_fpstate));

  // NT_FILE: count, page size, (start, end, page offset) per file mapping,
  // then the names. Built behind the other notes, then added as one.
  {
    uint64_t count = 0;
    size_t nameBytes = 0;
    for (size_t i = 0; i < g_mapCount; ++i) {
      if (MapName(g_maps[i])[0] != '/') continue;
      ++count;
      nameBytes += strlen(MapName(g_maps[i])) + 1;
    }
    size_t size = 16 + count * 24 + nameBytes;
    size_t at = notes + 20;
    // The 8 spare bytes cover the padding at the end. A list that is too long is left out as a
    // whole.
    if (at + size + 8 <= sizeof g_notes) {
      char* d = g_notes + at;
      uint64_t head[2] = {count, kPage};
      memcpy(d, head, 16);
      // The names start behind all the triples, so two positions move forward side by side. With
      // two mappings the triples start at 16 and the names at 64.
      size_t triples = 16, names = 16 + count * 24;
      for (size_t i = 0; i < g_mapCount; ++i) {
        const Mapping& m = g_maps[i];
        if (MapName(m)[0] != '/') continue;
        uint64_t t[3] = {m.start, m.end, m.offset / kPage};
        memcpy(d + triples, t, 24);
        triples += 24;
        size_t n = strlen(MapName(m)) + 1;
        memcpy(d + names, MapName(m), n);
        names += n;
      }
      uint32_t head2[3] = {5, static_cast<uint32_t>(size), NT_FILE};
      memcpy(g_notes + notes, head2, 12);
      memcpy(g_notes + notes + 12, "CORE\0\0\0\0", 8);
      size_t padded = (size + 3) & ~size_t(3);
      memset(d + size, 0, padded - size);
      notes += 20 + padded;
    }
  }

  size_t segs = 0;
  // The limit keeps the number of headers within the 16-bit e_phnum field.
  for (size_t i = 0; i < g_mapCount && segs < 65000; ++i) {
    const Mapping& m = g_maps[i];
    if (!(m.perms & (PERM_R | PERM_W | PERM_X))) continue;  // guards and reservations
    if (m.dontDump) continue;
    Segment& s = g_segments[segs++];
    s.start = m.start;
    s.end = m.end;
    s.fileSize = DumpSize(m);
    // Shared memory is excluded because a page this process never touched may still hold what
    // others wrote. Leaving a hole for it would show zeros instead.
    s.anonymous = IsAnonymousName(MapName(m)) && !(m.perms & PERM_S);
    s.flags = ((m.perms & PERM_R) ? PF_R : 0) | ((m.perms & PERM_W) ? PF_W : 0) |
              ((m.perms & PERM_X) ? PF_X : 0);
  }
  size_t phnum = segs + 1;
  // For three segments the headers take 64 + 56 * 4 = 288 bytes; with 4000 bytes of notes that
  // makes 4288, and the memory starts at 8192.
  uint64_t data = (64 + 56 * phnum + notes + kPage - 1) & ~uint64_t(kPage - 1);
  uint64_t at = data;
  for (size_t i = 0; i < segs; ++i) {
    // Every fileSize is a whole number of pages, so each segment starts on a page boundary as
    // p_align requires. Segments without data share the offset of the next one.
    g_segments[i].offset = at;
    at += g_segments[i].fileSize;
  }

  Elf64_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = 64;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = static_cast<Elf64_Half>(phnum);
  if (!WriteAll(fd, &eh, sizeof eh)) return false;

  Elf64_Phdr ph = {};
  ph.p_type = PT_NOTE;
  ph.p_offset = 64 + 56 * phnum;
  ph.p_filesz = notes;
  ph.p_align = 4;
  if (!WriteAll(fd, &ph, sizeof ph)) return false;
  for (size_t i = 0; i < segs; ++i) {
    ph = {};
    ph.p_type = PT_LOAD;
    ph.p_flags = g_segments[i].flags;
    ph.p_offset = g_segments[i].offset;
    ph.p_vaddr = g_segments[i].start;
    ph.p_filesz = g_segments[i].fileSize;
    // The full size of the mapping, even when less was saved. The difference tells a debugger that
    // the rest has to come from the module's file.
    ph.p_memsz = g_segments[i].end - g_segments[i].start;
    ph.p_align = kPage;
    if (!WriteAll(fd, &ph, sizeof ph)) return false;
  }
  if (!WriteAll(fd, g_notes, notes)) return false;
  uint64_t pad = data - (64 + 56 * phnum + notes);
  if (pad && !WriteAll(fd, g_zeroPage, pad)) return false;
  for (size_t i = 0; i < segs; ++i) {
    const Segment& g = g_segments[i];
    if (!g.fileSize) continue;
    if (!(g.anonymous ? WriteAnonymous(fd, g.start, g.fileSize) : WriteMemory(fd, g.start, g.fileSize)))
      return false;
  }
  // A hole at the end still counts to the file's size.
  return ftruncate(fd, off_t(at)) == 0;
}

// ---------------------------------------------------------------- report

// "name:0002:00001a2b" or the address alone outside every module.
void WriteLocation(Writer& w, uintptr_t address) {
  Module mod;
  int i = FindMapping(address);
  if (!ModuleOfMapping(i, &mod)) {
    w.Str("?:0000:").Hex(address, 16);
    return;
  }
  unsigned section;
  uintptr_t offset;
  SegmentOf(mod, address, &section, &offset);
  w.Str(BaseName(MapName(g_maps[i]))).Ch(':').Hex(section, 4).Ch(':').Hex(offset, 8);
}

void WalkStack(const ucontext_t* uc) {
  g_frameCount = 0;
  // Without libunwind the report still shows where the crash happened, as a single frame taken
  // from the registers.
  if (!g_unwind.ok) {
    g_frames[0] = {};
    g_frames[0].ip = Reg(uc, REG_RIP);
    g_frames[0].sp = Reg(uc, REG_RSP);
    g_frameCount = 1;
    return;
  }
  unw_cursor_t cursor;
  auto* ctx = reinterpret_cast<unw_context_t*>(const_cast<ucontext_t*>(uc));
  // The flag says that the context comes from a signal: its address is the faulting instruction
  // itself and not a return address.
  if (g_unwind.initLocal2(&cursor, ctx, UNW_INIT_SIGNAL_FRAME) != 0) return;
  for (;;) {
    unw_word_t ip = 0, sp = 0;
    g_unwind.getReg(&cursor, UNW_REG_IP, &ip);
    g_unwind.getReg(&cursor, UNW_REG_SP, &sp);
    Frame& f = g_frames[g_frameCount++];
    f = {};
    f.ip = ip;
    f.sp = sp;
    f.mapping = -1;
    unw_word_t off = 0;
    if (ip && g_unwind.getProcName(&cursor, f.function, sizeof f.function, &off) == 0) {
      // Adds the distance into the function to its name, for example "main+0x1b".
      char plus[24] = "+";
      AppendHex(plus, sizeof plus, off);
      Append(f.function, sizeof f.function, plus);
    } else {
      f.function[0] = 0;
    }
    // The frame is already counted here, so a zero address is kept as the last entry and WriteWalk
    // prints it as NULL.
    if (!ip || !sp || g_frameCount == static_cast<int>(kMaxFrames)) break;
    if (g_unwind.step(&cursor) <= 0) break;
  }
}

// Prints what WalkStack left in g_frames. WriteLocation looks up g_maps, so the mappings must be
// current as well.
void WriteWalk(Writer& w) {
  w.Rule('-');
  w.Str("Address          Frame            Location\n");
  for (int i = 0; i < g_frameCount; ++i) {
    const Frame& f = g_frames[i];
    w.Hex(f.ip, 16).Ch(' ').Hex(f.sp, 16).Ch(' ');
    if (!f.ip) {
      w.Str("NULL\n");
      continue;
    }
    WriteLocation(w, f.ip);
    if (f.function[0]) w.Str(" (").Str(f.function).Ch(')');
    w.Ch('\n');
  }
}

void WriteModules(Writer& w) {
  w.Rule('-');
  w.Str("Address          Module\n");
  for (size_t i = 0; i < g_mapCount; ++i) {
    const Mapping& m = g_maps[i];
    if (m.offset != 0 || !IsModuleMapping(m)) continue;
    Module mod;
    // A file can be mapped at offset 0 more than once. Only its lowest such mapping passes, so
    // each module gets one line, and mapped data files fail the ELF test.
    if (!ModuleOfMapping(static_cast<int>(i), &mod) || mod.base != static_cast<int>(i) || !mod.elf)
      continue;
    w.Hex(m.start, 16).Ch(' ').Str(MapName(m)).Ch('\n');
  }
}

void WriteRegisters(Writer& w, const ucontext_t* uc) {
  struct R {
    const char* label;
    int reg;
  };
  auto line = [&](std::initializer_list<R> regs) {
    for (const R& r : regs) {
      w.Str(r.label);
      if (r.reg >= 0) w.Hex(Reg(uc, r.reg), 16);
    }
    w.Ch('\n');
  };
  uint64_t csgsfs = Reg(uc, REG_CSGSFS);
  // The signal context has no ds and es, so these two are the values at the time of the report.
  unsigned short ds = 0, es = 0;
  asm volatile("mov %%ds, %0" : "=r"(ds));
  asm volatile("mov %%es, %0" : "=r"(es));
  line({{" rax:", REG_RAX}, {" rbx:", REG_RBX}, {" rcx:", REG_RCX}, {" rdx:", REG_RDX}});
  line({{" rsi:", REG_RSI}, {" rdi:", REG_RDI}});
  line({{"  r8:", REG_R8}, {"  r9:", REG_R9}, {" r10:", REG_R10}, {" r11:", REG_R11},
        {" r12:", REG_R12}, {" r13:", REG_R13}, {" r14:", REG_R14}, {" r15:", REG_R15}});
  w.Str("  cs:").Hex(csgsfs & 0xFFFF, 16).Str(" rip:").Hex(Reg(uc, REG_RIP), 16).Ch('\n');
  w.Str("  ss:").Hex((csgsfs >> 48) & 0xFFFF, 16).Str(" rsp:").Hex(Reg(uc, REG_RSP), 16);
  w.Str(" rbp:").Hex(Reg(uc, REG_RBP), 16).Ch('\n');
  w.Str("  ds:").Hex(ds, 16).Str("  es:").Hex(es, 16).Str("  fs:").Hex((csgsfs >> 32) & 0xFFFF, 16);
  w.Str("  gs:").Hex((csgsfs >> 16) & 0xFFFF, 16).Ch('\n');
  w.Str(" flg:").Hex(Reg(uc, REG_EFL), 16).Ch('\n');
}

// Runs addr2line for the frames of one module and fills in their function,
// file and line. The child is killed at the deadline.
void ResolveModule(int mapping, int64_t deadline) {
  static const char kTool[] = "/usr/bin/addr2line";
  Module mod;
  if (!ModuleOfMapping(mapping, &mod) || !mod.elf || MapName(g_maps[mapping])[0] != '/') return;
  if (access(kTool, X_OK) != 0) return;
  int idx[kMaxFrames];
  int n = 0;
  size_t store = 0;
  // Copies a word into g_argStore, because each address is built in a local buffer that is gone
  // before the child starts. Null means the store is full, and the remaining frames are then not
  // resolved.
  auto keep = [&](const char* s) -> const char* {
    size_t len = strlen(s) + 1;
    if (store + len > sizeof g_argStore) return nullptr;
    memcpy(g_argStore + store, s, len);
    const char* p = g_argStore + store;
    store += len;
    return p;
  };
  int argc = 0;
  g_argv[argc++] = kTool;
  g_argv[argc++] = "-f";
  g_argv[argc++] = "-C";
  g_argv[argc++] = "-e";
  g_argv[argc++] = MapName(g_maps[mapping]);
  for (int i = 0; i < g_frameCount; ++i) {
    const Frame& f = g_frames[i];
    if (f.mapping < 0 || !f.ip) continue;
    Module fm;
    // Frames of other modules get a child of their own, since addr2line works on one file at a
    // time.
    if (!ModuleOfMapping(f.mapping, &fm) || fm.base != mod.base) continue;
    // Return addresses point behind the call; the call is the line wanted.
    uintptr_t a = (i == 0 ? f.ip : f.ip - 1) - (mod.dynamic ? mod.bias : 0);
    // A caller's frame at 0x555555555140 in a library with its bias at 0x555555554000 is passed as
    // 0x113f.
    char hex[24] = "";
    AppendHex(hex, sizeof hex, a);
    const char* arg = keep(hex);
    if (!arg) break;
    g_argv[argc++] = arg;
    // Remembers which frame each address came from, as the output lists only the results, in the
    // order of the arguments.
    idx[n++] = i;
  }
  g_argv[argc] = nullptr;
  if (!n) return;

  int pipeFd[2];
  if (pipe2(pipeFd, O_CLOEXEC) != 0) return;
  static const char* const env[] = {"LC_ALL=C", nullptr};
  SysSpawnSpec spec;
  spec.argv = g_argv;
  spec.envp = env;
  spec.in = SYS_SPAWN_NULL;
  spec.out = pipeFd[1];
  spec.err = SYS_SPAWN_NULL;
  pid_t pid = -1;
  int spawned = SysSpawn(spec, &pid);
  // The parent has to close its copy of the write end, otherwise read would never report the end
  // of the output.
  close(pipeFd[1]);
  if (spawned != 0) {
    close(pipeFd[0]);
    return;
  }
  size_t got = 0;
  bool timedOut = false;
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p = {pipeFd[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the deadline check at the top, which ends the loop.
    if (r <= 0) continue;
    if (got >= sizeof g_sourceOut - 1) break;
    ssize_t k = read(pipeFd[0], g_sourceOut + got, sizeof g_sourceOut - 1 - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  // Closed before waiting: a child that still has output to write then fails instead of blocking
  // on a full pipe, and waitpid can return.
  close(pipeFd[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output cut off by the deadline is not used. The frames keep the names that libunwind found.
  if (timedOut) return;
  g_sourceOut[got] = 0;

  // Two lines per address: the function, then "file:line" ("??:0" unknown).
  char* p = g_sourceOut;
  for (int k = 0; k < n && *p; ++k) {
    char* fn = p;
    char* nl = strchr(p, '\n');
    if (!nl) break;
    *nl = 0;
    char* loc = nl + 1;
    nl = strchr(loc, '\n');
    if (!nl) break;
    *nl = 0;
    p = nl + 1;
    Frame& f = g_frames[idx[k]];
    // The last colon is the one before the line number, since the path may contain others.
    // ParseDec stops at the first other character, so text behind the number does no harm.
    char* colon = strrchr(loc, ':');
    if (!colon || loc[0] == '?') continue;
    *colon = 0;
    const char* num = colon + 1;
    uint64_t line = 0;
    if (!ParseDec(num, &line) || !line) continue;
    f.line = static_cast<unsigned>(line);
    f.file[0] = 0;
    Append(f.file, sizeof f.file, loc);
    // An unknown function name does not replace the one from the stack walk.
    if (fn[0] != '?') {
      f.function[0] = 0;
      Append(f.function, sizeof f.function, fn);
    }
  }
}

void WriteSources(Writer& w) {
  // The deadline is shared by all modules, so a slow first one leaves less time for the others.
  int64_t deadline = MonotonicMs() + kSourceTimeMs;
  for (int i = 0; i < g_frameCount; ++i) {
    g_frames[i].mapping = FindMapping(g_frames[i].ip);
    g_frames[i].line = 0;
  }
  // One child per module, in the order the modules first appear.
  for (int i = 0; i < g_frameCount && MonotonicMs() < deadline; ++i) {
    Module mod;
    if (g_frames[i].mapping < 0 || !ModuleOfMapping(g_frames[i].mapping, &mod)) continue;
    bool seen = false;
    // Frames of one module are resolved together at its first appearance. Later frames find that
    // module among the earlier ones and start no second child.
    for (int j = 0; j < i && !seen; ++j) {
      Module other;
      seen = g_frames[j].mapping >= 0 && ModuleOfMapping(g_frames[j].mapping, &other) &&
             other.base == mod.base;
    }
    if (!seen) ResolveModule(g_frames[i].mapping, deadline);
  }
  bool any = false;
  for (int i = 0; i < g_frameCount; ++i) any = any || g_frames[i].line;
  // When no line is known the whole section is left out, heading included.
  if (!any) return;
  w.Rule('-');
  w.Str("Address          Frame            Source\n");
  for (int i = 0; i < g_frameCount; ++i) {
    const Frame& f = g_frames[i];
    if (!f.line) continue;
    w.Hex(f.ip, 16).Ch(' ').Hex(f.sp, 16).Ch(' ').Str(f.file).Str(" (l.").Dec(f.line).Ch(')');
    if (f.function[0]) w.Str(" in ").Str(f.function);
    w.Ch('\n');
  }
}

// The caller holds Owner. The mappings are read again here because CrashWriteReport can be called
// on its own, without a dump before it.
void WriteReportLocked(int fd, const CrashException* e) {
  const ucontext_t* uc = e->context;
  uintptr_t pc = Reg(uc, REG_RIP);
  ReadMappings();
  Writer w(fd);
  w.Rule('=');
  Civil c = LocalCivil(time(nullptr));
  w.Str("Error report ").Dec(c.day).Ch('.').Dec(c.month).Ch('.').Dec(unsigned(c.year));
  w.Str(", ").Dec(c.hour).Ch(':').Dec(c.minute, 2).Ch(':').Dec(c.second, 2).Str("\n\n");
  w.Str(g_set.product).Ch('\n');
  w.Str(g_set.cpu).Ch('\n').Str(g_set.os).Ch('\n').Str(g_set.user).Ch('\n');

  w.Rule('-');
  int mi = FindMapping(pc);
  w.Str("module: ").Str(mi >= 0 && IsModuleMapping(g_maps[mi]) ? MapName(g_maps[mi]) : "?").Ch('\n');
  w.Str("thread: 0x").Hex(static_cast<uint32_t>(Tid()), 8).Ch('\n');
  w.Str("  code: 0x").Hex(e->code, 8).Str(" (").Str(CrashExceptionName(e->code)).Str(")\n");
  if (e->code == CRASH_ACCESS_VIOLATION || e->code == CRASH_STACK_OVERFLOW)
    w.Str("    op: ").Str(e->write ? "write" : "read").Str(" at 0x").Hex(e->faultAddress, 16).Ch('\n');
  w.Str("  addr: 0x").Hex(pc, 16).Ch('\n');
  w.Str("  flag: ").Str(e->code == CRASH_NONCONTINUABLE ? "non-" : "").Str("continuable\n");
  unsigned section = 0;
  uintptr_t offset = 0;
  Module mod;
  // Outside every module, section and offset keep their zeros.
  if (ModuleOfMapping(mi, &mod)) SegmentOf(mod, pc, &section, &offset);
  w.Str("   sec: 0x").Hex(section, 4).Ch('\n');
  w.Str("   ofs: 0x").Hex(offset, 8).Ch('\n');

  w.Rule('-');
  WriteRegisters(w, uc);
  WalkStack(uc);
  WriteWalk(w);
  WriteModules(w);
  if (g_set.form == CRASH_FORM_SERVER) {
    w.Rule('-');
    w.Str("Active Dialogs:\n");
    // The hook writes to the descriptor itself, so the text so far must be in the file before it.
    w.Flush();
    if (CrashDialogListHook hook = g_listHook.load(); hook && fd >= 0) hook(fd);
  }
  // The slowest part stands at the end: it starts child processes and may wait for them up to the
  // full ten seconds.
  WriteSources(w);
  w.Rule('=');
}

// ---------------------------------------------------------------- handler

std::atomic<int> g_alarmExit{0};

// Uses only write and _exit, because the thread it interrupts may hold any lock. Without a stored
// exit code the process ends with 128 + 14 = 142.
void OnAlarm(int) {
  static const char text[] = "crash handling did not end in time\n";
  ssize_t n = write(2, text, sizeof text - 1);
  (void)n;
  _exit(g_alarmExit.load() ? g_alarmExit.load() : 128 + SIGALRM);
}

// "_<program>.%08x.dmp": the first time from now on whose dump does not
// exist yet; the report takes the same name.
int CreateDumpFile(char* dump, size_t dumpSize, char* report, size_t reportSize) {
  // A name holds the time as eight hex digits. If the file for 65000000 exists the next try is
  // 65000001, so two crashes within one second get separate files.
  uint32_t t = static_cast<uint32_t>(time(nullptr));
  for (int tries = 0; tries < 1000; ++tries, ++t) {
    dump[0] = 0;
    Append(dump, dumpSize, g_set.logFolder);
    Append(dump, dumpSize, "_");
    Append(dump, dumpSize, g_set.program);
    Append(dump, dumpSize, ".");
    char hex[9];
    for (int i = 7; i >= 0; --i) hex[7 - i] = "0123456789abcdef"[(t >> (i * 4)) & 15];
    hex[8] = 0;
    Append(dump, dumpSize, hex);
    report[0] = 0;
    Append(report, reportSize, dump);
    Append(dump, dumpSize, ".dmp");
    Append(report, reportSize, ".report");
    // O_EXCL makes the test and the creation one step, so two processes that crash together cannot
    // get the same file.
    int fd = open(dump, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, g_set.fileMode);
    if (fd >= 0) {
      if (g_set.haveGroup && fchown(fd, static_cast<uid_t>(-1), g_set.group) == 0) {
      }
      // The process's umask may have removed bits from the mode given to open.
      fchmod(fd, g_set.fileMode);
      return fd;
    }
    // Only a name that is taken is worth another try; a missing folder or a full disk would fail
    // for the next name too.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// _exit runs no exit handlers, so the log has to be flushed here. The exit code follows the
// shell's rule: signal 11 gives 139.
void EndProcess(int signo) {
  LogFlushAll();
  _exit(128 + signo);
}

// Takes the buffers, classifies the fault, writes dump and report, then releases the buffers and
// logs. After that either the crashed dialog thread alone ends or the process does.
void OnCrash(int signo, siginfo_t* si, void* ctx) {
  pid_t tid = Tid();
  const auto* uc = static_cast<const ucontext_t*>(ctx);
  if (t_handling || g_owner.load() == tid) {
    // The handling itself crashed: leave at once.
    static const char text[] = " error: exception in exception handler\n";
    ssize_t n = write(2, text, sizeof text - 1);
    (void)n;
    _exit(128 + signo);
  }
  t_handling = true;
  int exitCode = 128 + signo;
  CrashException e;
  char module[ZUVA_MAX_PATH] = "?";
  char dump[ZUVA_MAX_PATH + 40], report[ZUVA_MAX_PATH + 40];
  bool dumpOk = false, reportOk = false;
  int count;
  unsigned previousAlarm = 0;
  struct sigaction oldAlarm = {};
  {
    Owner own;
    // An alarm ends the process should anything below hang.
    g_alarmExit.store(exitCode);
    struct sigaction sa = {};
    sa.sa_handler = OnAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &oldAlarm);
    // alarm returns the seconds left of an earlier alarm, which is set again if the process goes
    // on.
    previousAlarm = alarm(CRASH_ALARM_SECONDS);
    sigset_t alarmSet;
    sigemptyset(&alarmSet);
    sigaddset(&alarmSet, SIGALRM);
    // The crashed thread may have blocked SIGALRM, and the time limit would then not reach it.
    pthread_sigmask(SIG_UNBLOCK, &alarmSet, nullptr);

    ReadMappings();
    Classify(signo, si, uc, &e);
    int mi = FindMapping(Reg(uc, REG_RIP));
    if (mi >= 0 && IsModuleMapping(g_maps[mi])) {
      module[0] = 0;
      Append(module, sizeof module, MapName(g_maps[mi]));
    }
    count = g_crashes.load();
    // Only the first two crashes of a process get files. Any later one is logged briefly and ends
    // the process, even in a server.
    if (count < 2) {
      g_crashes.store(count + 1);
      int fd = CreateDumpFile(dump, sizeof dump, report, sizeof report);
      if (fd >= 0) {
        dumpOk = WriteDumpLocked(fd, &e);
        close(fd);
      }
      int rfd = -1;
      // The report shares the dump's name, so it is attempted only when the dump file could be
      // created. The dump itself may have failed halfway.
      if (fd >= 0) {
        // open, fstat and fcntl only: safe in a signal handler. A FIFO or a
        // second name planted in the log folder is passed over.
        rfd = FileOpenRegular(report, O_WRONLY | O_CREAT | O_TRUNC, g_set.fileMode);
      }
      if (rfd >= 0) {
        if (g_set.haveGroup && fchown(rfd, static_cast<uid_t>(-1), g_set.group) == 0) {
        }
        fchmod(rfd, g_set.fileMode);
        WriteReportLocked(rfd, &e);
        close(rfd);
        reportOk = true;
      }
    }
  }

  // Afterwards the log, through its lock with a time limit.
  if (count >= 2) {
    LogWrite(" error: exception in exception handler");
    EndProcess(signo);
  }
  if (!dumpOk) LogWrite(" error: can't write dump in exception handler");
  LogWrite("=====================");
  LogWrite(" error: exception raised");
  LogWrite("module: %s", module);
  LogWrite("  code: 0x%08x (%s)", e.code, CrashExceptionName(e.code));
  LogWrite("  addr: 0x%016lx", static_cast<unsigned long>(Reg(uc, REG_RIP)));
  LogWrite("  flag: continuable");
  LogWrite("---------------------");
  if (!reportOk) {
    LogWrite("error writing error report");
    LogWrite(" error: can't write dump in exception handler");
  }

  if (g_set.form == CRASH_FORM_SERVER) {
    CrashReleaseHook release = g_releaseHook.load();
    SysThreadHandle thread = nullptr;
    if (release && release(static_cast<unsigned>(tid), &thread)) {
      // Only this thread ends, through its recovery point; the rest of the
      // process goes on as if nothing had happened.
      alarm(0);
      sigaction(SIGALRM, &oldAlarm, nullptr);
      if (previousAlarm) alarm(previousAlarm);
      // If the thread runs on after its recovery, a later crash in it would otherwise be taken for
      // a crash inside the handler.
      t_handling = false;
      if (thread) SysTerminateThread(thread);
      // Reached only when there is no thread handle or the thread could not be ended. The process
      // then ends like any other.
      LogWrite("error: crashed dialog thread 0x%08x cannot be ended", static_cast<unsigned>(tid));
    }
    if (ProcInfoEntry* entry = ProcInfoGetCurrent()) {
      // Counted only on the way to the end of the process; a thread that was released does not get
      // here.
      std::atomic_ref<uint32_t>(entry->crashCount).fetch_add(1);
    }
    ProcInfoClose();
  }
  EndProcess(signo);
}

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};

// Creates each folder that is followed by a slash: "/var/log/zuva/" makes all three, while without
// the final slash the last one is not made. Errors are ignored, since most of these folders exist
// already.
void MakeFolders(const char* path) {
  char p[ZUVA_MAX_PATH];
  StrLCpy(p, path, sizeof p);
  for (char* s = p + 1; *s; ++s) {
    if (*s != '/') continue;
    *s = 0;
    mkdir(p, 0770);
    *s = '/';
  }
}

// Gives the calling thread an alternate signal stack when it has none.
void EnsureAltStack() {
  // A handler cannot run on a stack that has overflowed, so it needs one of its own. The setting
  // belongs to the calling thread only. Once in use the memory is never unmapped.
  constexpr size_t kSize = 256 * 1024;
  stack_t cur = {};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kSize) return;
  void* mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st = {};
  st.ss_sp = mem;
  st.ss_size = kSize;
  if (sigaltstack(&st, nullptr) != 0) munmap(mem, kSize);
}

}  // namespace

// ---------------------------------------------------------------- interface

void CrashSetDialogHooks(CrashDialogListHook list, CrashReleaseHook release) {
  // Either hook may be null; the handler tests each one before calling it.
  g_listHook.store(list);
  g_releaseHook.store(release);
}

int CrashInstallHandler(CrashForm form) {
  // Everything that needs the loader, the allocator or the registry is done here, before the
  // signals are connected, so that the handler finds it ready.
  LoadUnwind();
  {
    Owner own;
    g_set.form = form;
    char self[ZUVA_MAX_PATH];
    if (SysSelfPath(self, sizeof self)) StrLCpy(g_set.program, BaseName(self), sizeof g_set.program);
    LogGetFolder(g_set.logFolder, sizeof g_set.logFolder);
    MakeFolders(g_set.logFolder);
    char name[128] = "";
    uint32_t type = 0;
    // A missing, empty or non-text value falls back to the built-in product name.
    if (!RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, nullptr, name, sizeof name, &type) ||
        type != REG_TYPE_SZ || !name[0])
      StrLCpy(name, ZUVA_DISPLAY_NAME, sizeof name);
    snprintf(g_set.product, sizeof g_set.product, "%s %d.%d.%d.%d (%s build)", name, ZUVA_VERSION_MAJOR,
             ZUVA_VERSION_MINOR, ZUVA_VERSION_PATCH, ZUVA_VERSION_BUILD,
#ifdef ZUVA_TEST_BUILD
             "test"
#else
             "release"
#endif
    );
    if (FILE* null = fopen("/dev/null", "we")) {
      SysCpuInfo(null, g_set.cpu, sizeof g_set.cpu);
      SysOsInfo(null, g_set.os, sizeof g_set.os);
      SysUserInfo(null, g_set.user, sizeof g_set.user);
      fclose(null);
    }
    if (const SysSecurity* sec = SysOpenSecurity(0)) {
      g_set.fileMode = sec->fileMode;
      g_set.group = sec->group;
      g_set.haveGroup = sec->haveGroup;
    }
    TakeZoneRules();
  }
  EnsureAltStack();
  struct sigaction sa = {};
  sa.sa_sigaction = OnCrash;
  // SA_NODEFER: a fault inside the handling comes back to the handler,
  // which then leaves at once instead of the kernel killing silently.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) {
    // Stops at the first signal that cannot be connected; those set before it keep the handler.
    if (sigaction(s, &sa, nullptr) != 0) return 0;
  }
  return 1;
}

int CrashCount() { return g_crashes.load(); }

const char* CrashExceptionName(uint32_t code) {
  if (const char* name = TableName(code)) return name;
  // The static buffer is shared by all threads and overwritten by the next unknown code, so use or
  // copy the text at once.
  static char text[512];
  SysErrorText(code, text, sizeof text);
  return text;
}

int CrashWriteDump(int fd, const CrashException* exception) {
  // The context is required because all registers in the dump come from it. e->info may be null,
  // and the signal note is then left out.
  if (fd < 0 || !exception || !exception->context) return 0;
  Owner own;
  return WriteDumpLocked(fd, exception) ? 1 : 0;
}

void CrashWriteReport(int fd, const CrashException* exception) {
  if (fd < 0 || !exception || !exception->context) return;
  Owner own;
  WriteReportLocked(fd, exception);
}

void CrashWriteStackTrace(int fd, const ucontext_t* context) {
  if (fd < 0 || !context) return;
  // Lets the trace work in a process that never installed the handler. The first call loads the
  // library, so it does not belong in a signal handler.
  LoadUnwind();
  Owner own;
  ReadMappings();
  Writer w(fd);
  WalkStack(context);
  WriteWalk(w);
  WriteModules(w);
}

int CrashModuleOfAddress(uintptr_t address, char* module, size_t size, unsigned* section,
                         uintptr_t* offset) {
  Owner own;
  ReadMappings();
  int i = FindMapping(address);
  Module mod;
  // An address outside every module returns 0 and leaves all outputs untouched. Each output
  // pointer may be null.
  if (!ModuleOfMapping(i, &mod)) return 0;
  unsigned s = 0;
  uintptr_t o = 0;
  SegmentOf(mod, address, &s, &o);
  if (module && size) StrLCpy(module, MapName(g_maps[i]), size);
  if (section) *section = s;
  if (offset) *offset = o;
  return 1;
}

// ---------------------------------------------------------------- crash files

int CrashListFiles(std::vector<CrashFileRecord>* list, const char* pattern) {
  if (!list || !pattern) return 0;
  const char* slash = strrchr(pattern, '/');
  std::string folder(slash ? pattern : ".", slash ? std::max<size_t>(size_t(slash - pattern), 1) : 1);
  std::string mask = slash ? slash + 1 : pattern;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  int count = 0;
  while (struct dirent* de = readdir(d)) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    if (fnmatch(mask.c_str(), de->d_name, 0) != 0) continue;
    struct statx sx;
    // Links are described themselves and not followed. An entry that vanished since it was listed
    // is skipped.
    if (statx(dirfd(d), de->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
      continue;
    CrashFileRecord r = {};
    StrLCpy(r.name, de->d_name, sizeof r.name);
    if (S_ISDIR(sx.stx_mode)) r.attributes = CRASH_FILE_DIRECTORY;
    if (!(sx.stx_mode & 0222)) r.attributes |= CRASH_FILE_READONLY;
    if (!r.attributes) r.attributes = CRASH_FILE_NORMAL;
    // Not every file system records a creation time; the time of the last status change stands in
    // for it.
    r.creationTime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    r.lastAccessTime = sx.stx_atime.tv_sec;
    r.lastWriteTime = sx.stx_mtime.tv_sec;
    r.size = sx.stx_size;
    // Adds to the list without clearing it, which CrashCleanupDumps uses to gather two patterns.
    // The return value counts only the entries of this call.
    list->push_back(r);
    ++count;
  }
  closedir(d);
  return count;
}

// Newest first. Equal times are ordered by name, so the result does not depend on the order in
// which the folder was read.
bool CrashCompareTime(const CrashFileRecord& a, const CrashFileRecord& b) {
  if (a.lastWriteTime != b.lastWriteTime) return a.lastWriteTime > b.lastWriteTime;
  return strcmp(a.name, b.name) > 0;
}

// keep counts files, not crashes: a crash normally leaves a dump and a report, so a keep of 10
// holds about five crashes. Files older than the given days go even when fewer remain. The result
// is the number of files found, deleted ones included.
int CrashCleanupDumps(int days, int keep) {
  char folder[ZUVA_MAX_PATH];
  LogGetFolder(folder, sizeof folder);
  std::vector<CrashFileRecord> files;
  CrashListFiles(&files, (std::string(folder) + "*.dmp").c_str());
  CrashListFiles(&files, (std::string(folder) + "*.report").c_str());
  std::sort(files.begin(), files.end(), CrashCompareTime);
  int64_t limit = int64_t(time(nullptr)) - int64_t(days) * 86400;
  int counted = 0;
  for (const CrashFileRecord& f : files) {
    if (f.attributes & CRASH_FILE_DIRECTORY) continue;
    ++counted;
    if (f.lastWriteTime < limit || counted > keep) unlink((std::string(folder) + f.name).c_str());
  }
  return counted;
}
