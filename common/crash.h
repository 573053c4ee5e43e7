// crash.h - crash reports and crash dumps.
//
// CrashInstallHandler catches the fatal signals of the process (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT) on the thread's alternate signal
// stack. For a crash it writes, into the log folder, an ELF core file
// "_<program>.%08x.dmp" (the first of now, now + 1, ... that does not exist
// yet) that gdb opens together with the program, and a text report of the
// same name with ".report". The handler itself writes with write() from
// preformatted static buffers only: no malloc, no LogWrite, no locks. After
// the files it logs the exception through the log's timed lock, and then
//  - for a dialog thread of the server (the release hook says so) the
//    dialog is released and only that thread ends, through the recovery
//    point of SysCreateThread;
//  - otherwise the crash count of the program's process entry rises and the
//    process ends with exit code 128 + the signal number (never 0, so the
//    watchdog and any parent see the failure).
// The third crash of a process writes no files and ends it. An alarm of
// CRASH_ALARM_SECONDS ends the process should the handling itself hang.
//
// The signals map onto the suite's exception codes (CrashExceptionName):
//   SIGSEGV  0xC0000005 ACCESS_VIOLATION (read or write from the fault
//            context), 0xC00000FD STACK_OVERFLOW for a fault next to the
//            stack pointer outside any readable mapping (a guard page)
//   SIGFPE   0xC0000094 INT_DIVIDE_BY_ZERO, 0xC0000095 INT_OVERFLOW and the
//            floating-point codes 0xC000008C to 0xC0000093
//   SIGILL   0xC000001D ILLEGAL_INSTRUCTION
//   SIGTRAP  0x80000003 BREAKPOINT, 0x80000004 SINGLE_STEP for a trace trap
//   SIGBUS   0x80000002 DATATYPE_MISALIGNMENT for a misaligned access, else
//            0xC0000006 IN_PAGE_ERROR (a mapped file that cannot be read)
//   SIGABRT  0xE0000001 ABORT (the suite's own code: abort() was called)
//
// Sanitizers: the test build's AddressSanitizer installs its own handlers
// for SIGSEGV, SIGBUS and SIGFPE before main runs. It lets a program replace
// them (allow_user_segv_handler is on by default), so CrashInstallHandler,
// called from main, takes these signals over; do not run a program with
// ASAN_OPTIONS handle_segv=2 (exclusive), which would keep them.
//
// CrashCleanupDumps prunes old crash files at the start of the server and
// the GUI. The log snapshot, which takes the crash files along with the
// logs, is logsnapshot.h.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/sysdefs.h"
#include "common/thread.h"

enum : uint32_t {
  CRASH_BREAKPOINT = 0x80000003,
  CRASH_SINGLE_STEP = 0x80000004,
  CRASH_DATATYPE_MISALIGNMENT = 0x80000002,
  CRASH_ACCESS_VIOLATION = 0xC0000005,
  CRASH_IN_PAGE_ERROR = 0xC0000006,
  CRASH_ILLEGAL_INSTRUCTION = 0xC000001D,
  CRASH_NONCONTINUABLE = 0xC0000025,
  CRASH_INT_DIVIDE_BY_ZERO = 0xC0000094,
  CRASH_INT_OVERFLOW = 0xC0000095,
  CRASH_STACK_OVERFLOW = 0xC00000FD,
  CRASH_ABORT = 0xE0000001,
};

// Seconds after which a crash whose handling hangs ends the process.
enum : unsigned { CRASH_ALARM_SECONDS = 60 };

// The two forms of the handler: the server's (dialog threads survive, the
// report lists the active dialogs, the process entry counts the crash) and
// the GUI's (no dialog section, the process always ends, the table is left
// alone).
enum CrashForm : int { CRASH_FORM_SERVER = 0, CRASH_FORM_GUI = 1 };

// One fatal signal as the handler saw it.
struct CrashException {
  int signo;
  const siginfo_t* info;
  const ucontext_t* context;  // the registers at the fault
  uint32_t code;              // the suite's exception code
  int write;                  // access violation: 1 write, 0 read
  uintptr_t faultAddress;     // the address that could not be accessed
};

// Hooks of the server. Both run on the crashed thread inside the handler.
// The dialog-list hook writes the running dialogs into the report with
// write() on fd only (no malloc, no locks). The release hook is called
// after the files are written, with the kernel id of the crashed thread;
// when that thread is a dialog thread it releases its dialog, stores the
// thread's handle and returns 1, else it returns 0.
typedef void (*CrashDialogListHook)(int fd);
typedef int (*CrashReleaseHook)(unsigned threadId, SysThreadHandle* thread);
void CrashSetDialogHooks(CrashDialogListHook list, CrashReleaseHook release);

// Installs the handlers for the whole process and gives the calling thread
// an alternate signal stack when it has none (threads of SysCreateThread
// have one). Takes the program name, log folder, the report's fixed lines
// and the local-time rules now, since the handler may not ask for them.
// Again: refreshes them (and the form). 1 or 0 (errno).
int CrashInstallHandler(CrashForm form = CRASH_FORM_SERVER);

// Crashes handled so far in this process.
int CrashCount();

// The name of a code (table above and the other exception names of the
// suite); for other codes the system's text in a static buffer of 512
// characters.
const char* CrashExceptionName(uint32_t code);

// Writes the ELF core file of the current process (the crashed thread's
// registers) to fd; 1 or 0. Safe inside a signal handler.
int CrashWriteDump(int fd, const CrashException* exception);
// Writes the report to fd (when fd >= 0): every section up to and including
// the active dialogs, then the source lines that addr2line finds (a child
// with a time limit), then the closing line. Safe inside a signal handler.
void CrashWriteReport(int fd, const CrashException* exception);
// The stack-walk and module sections alone, from the given registers.
void CrashWriteStackTrace(int fd, const ucontext_t* context);

// The module that holds the address: its path, the number (from 1) of the
// ELF load segment that holds it and the offset in that segment. 1 or 0.
int CrashModuleOfAddress(uintptr_t address, char* module, size_t size, unsigned* section,
                         uintptr_t* offset);

// Crash file records for pruning.
enum : uint32_t { CRASH_FILE_READONLY = 0x01, CRASH_FILE_DIRECTORY = 0x10, CRASH_FILE_NORMAL = 0x80 };
struct CrashFileRecord {
  char name[ZUVA_MAX_PATH];  // file name without folder
  uint32_t attributes;
  int64_t creationTime;      // seconds since 1970
  int64_t lastAccessTime;
  int64_t lastWriteTime;
  uint64_t size;
};
// Appends a record for every entry of the pattern's folder whose name
// matches its last part ("/var/lib/ZUVABOX/log/*.dmp"); returns how many.
int CrashListFiles(std::vector<CrashFileRecord>* list, const char* pattern);
// Sort order of CrashCleanupDumps: newer last write first.
bool CrashCompareTime(const CrashFileRecord& a, const CrashFileRecord& b);
// Deletes the crash files of the log folder older than days and those
// beyond the keep newest; returns the number of files looked at.
int CrashCleanupDumps(int days, int keep);
