// procinfo.h - the process-info table shared by the server, the GUI and the
// watchdog.
//
// "Global\zuva_shared" holds two header words and 32 entries of 684 bytes,
// byte-exact as every program of the suite expects; "Global\zuva_shared_mutex"
// guards the entries' management fields (claiming, visiting, freeing) and
// "Global\zuva_shared_event" is set after every change. The command word,
// heartbeat and counters are single 32-bit words with one writer each and
// are accessed atomically without the mutex. Claiming and freeing never
// happen without the mutex: when it cannot be taken they fail.
//
// The kernel start time of an entry's process is kept in the reserved bytes
// (offset 584), so an entry whose pid was reused by another process is never
// taken for the program.
#pragma once

#include "common/sysdefs.h"

enum : uint32_t {
  PROCINFO_ENTRIES = 32,
  PROCINFO_PLACEHOLDER = 0x12345678,
  PROCINFO_WATCHDOG_TIMEOUT = 300,
};

enum ProcInfoCommand : uint32_t {
  PROCINFO_CMD_START_DIALOGS = 1,
  PROCINFO_CMD_STOP_DIALOGS = 2,
  PROCINFO_CMD_STOP_SERVER = 3,
  PROCINFO_CMD_KILL_SERVER = 4,
  PROCINFO_CMD_START_SMTP = 5,
  PROCINFO_CMD_STOP_SMTP = 6,
  PROCINFO_CMD_START_HTTP = 7,
  PROCINFO_CMD_STOP_HTTP = 8,
  PROCINFO_CMD_START_DIRECTORY = 9,
  PROCINFO_CMD_STOP_DIRECTORY = 10,
  PROCINFO_CMD_RESUME_DIALOGS = 11,
  PROCINFO_CMD_PAUSE_DIALOGS = 12,
  PROCINFO_CMD_MASK = 0x7F,  // 0x80 and above are status bits
};

enum ProcInfoStatus : uint32_t {
  PROCINFO_TAKEN = 0x80,
  PROCINFO_DONE = 0x100,
  PROCINFO_FAILED = 0x200,
  PROCINFO_RESTARTING = 0x400,
  PROCINFO_NOT_STARTED = 0x800,
};

struct ProcInfoEntry {
  uint32_t processId;    // 0 free, PROCINFO_PLACEHOLDER not yet started
  uint32_t startTime;    // when the entry was claimed
  uint32_t lastVisit;
  uint32_t visitCount;
  uint32_t crashCount;
  uint32_t command;      // low byte ProcInfoCommand, higher bits ProcInfoStatus
  uint32_t heartbeat;
  char modulePath[260];
  char profilePath[260];
  uint32_t options;      // bit 0 dialog handling active, bit 1 start minimised
  uint32_t window;       // X11 window id of the GUI's main window, 0 none
  int32_t counters[7];
  uint32_t kernelStartLo;  // kernel start time of the process (clock ticks)
  uint32_t kernelStartHi;
  uint8_t reserved[92];
};

struct ProcInfoTable {
  uint32_t watchdogTime;  // 0 none, 1 always alive, else time of its last pass
  uint32_t liveEntries;
  ProcInfoEntry entries[PROCINFO_ENTRIES];
};

static_assert(sizeof(ProcInfoEntry) == 684);
static_assert(offsetof(ProcInfoEntry, command) == 20);
static_assert(offsetof(ProcInfoEntry, heartbeat) == 24);
static_assert(offsetof(ProcInfoEntry, modulePath) == 28);
static_assert(offsetof(ProcInfoEntry, profilePath) == 288);
static_assert(offsetof(ProcInfoEntry, options) == 548);
static_assert(offsetof(ProcInfoEntry, window) == 552);
static_assert(offsetof(ProcInfoEntry, counters) == 556);
static_assert(offsetof(ProcInfoEntry, kernelStartLo) == 584);
static_assert(sizeof(ProcInfoTable) == 21896);
static_assert(offsetof(ProcInfoTable, entries) == 8);

// Opens or creates the table, mutex and event; 1 or 0 (errno). Again while
// open: 1.
int ProcInfoOpen();
// Unmaps the table, closes the mutex, sets the event once and closes it.
void ProcInfoClose();
ProcInfoTable* ProcInfoBase();

// Takes the table mutex, waiting up to 2000 ms (an abandoned mutex counts
// as taken): 1 taken; 0 logged as a time-out or failure, and the following
// ProcInfoLeave releases nothing.
int ProcInfoEnter();
void ProcInfoLeave();
void ProcInfoSignal();
// 1 when the change event was set within the time.
int ProcInfoWaitChange(unsigned ms);

// With a name: the first used entry whose program file name equals it
// (without regard to case). Without: this process's own entry, visited, or
// a free entry claimed for it; the profile module then keeps the entry's
// profile path up to date. None when the table is full, the mutex
// cannot be taken for a claim, or the program path does not fit.
ProcInfoEntry* ProcInfoGetEntry(const char* name);
// Claims a placeholder entry for a program the watchdog is to start; none
// when the table is full, the mutex was not taken or the path does not fit.
ProcInfoEntry* ProcInfoAddEntry(const char* modulePath);
// Frees an entry (process id 0) under the mutex; 1 or 0.
int ProcInfoFreeEntry(ProcInfoEntry* entry);
// 1 when the entry's process runs: a real pid whose kernel start time is the
// one recorded at the claim (a placeholder is not running).
int ProcInfoEntryAlive(const ProcInfoEntry* entry);
int ProcInfoWatchdogAlive();
// Kernel start time of a process in clock ticks since boot (what an entry
// records at offset 584), 0 when there is no such process.
uint64_t ProcInfoProcessStartTime(uint32_t pid);
// Running entries of this program's path; raises the other instances'
// windows when a display exists.
int ProcInfoCountInstances();

// The entry this program works with: its own in the server, the server's in
// the GUI.
ProcInfoEntry* ProcInfoGetCurrent();
void ProcInfoSetCurrent(ProcInfoEntry* entry);

// Requests on the current entry.
int ProcInfoServerRunning();
int ProcInfoDialogsActive();
int ProcInfoGetCounter(int index);
int ProcInfoSetCounter(int index, int value);
// Starts the server "zuva" from this program's folder: at once when main
// invoke_method is 1, else through a placeholder entry for the watchdog.
int ProcInfoStartServer();
// Hands the server a command: 1 done, 0 failed or no answer. A command not
// taken within 3 s is withdrawn, so it never runs later.
int ProcInfoRequest(uint32_t code);
int ProcInfoWaitFlags(uint32_t bits, unsigned ms);

// Requesting side: writes a command once the word holds none that waits or
// runs (empty, or answered), within ms; 1 when written. A command written
// over one being served would get that one's answer bits and never run.
int ProcInfoPostCommand(ProcInfoEntry* entry, uint32_t code, unsigned ms);
// Waits up to ms until the word holds no command that waits or runs; true
// then. What a running command changes (the dialog bit) is in place after.
bool ProcInfoWaitCommandIdle(ProcInfoEntry* entry, unsigned ms);

// Serving side: takes a pending command (marks it taken) and returns its
// code, 0 when there is none or the requester withdrew it.
uint32_t ProcInfoTakeCommand(ProcInfoEntry* entry);
// ORs status bits into the entry's command word.
void ProcInfoSetStatus(ProcInfoEntry* entry, uint32_t bits);

// The German message boxes of the requests go to this hook (a GUI program
// sets one); without one they are logged.
typedef void (*ProcInfoMessageHook)(const char* text, const char* caption);
void ProcInfoSetMessageHook(ProcInfoMessageHook hook);

// Test seam: ProcInfoRequest calls the hook when its command was not taken
// in time, just before it withdraws it, so a test can let the server take
// the command in between. Null (the default) calls nothing.
typedef void (*ProcInfoWithdrawHook)(ProcInfoEntry* entry);
void ProcInfoSetWithdrawHook(ProcInfoWithdrawHook hook);
