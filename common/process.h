// process.h - processes, restart and respawn, and the small system services
// that several programs share (description lines, error texts, CPU and
// memory figures).
//
// Every process is started by fork and exec with an argument array (never a
// command string that a shell or a parser splits), with every descriptor but
// standard input, output and error closed in the child. A child that nobody
// waits for is reaped through its own pidfd by a small reaper thread, so no
// zombie stays behind and no wait for any child steals another's.
// Programs are started from their installed path: /proc/self/exe names the
// old binary after an upgrade.
//
// Every child but the server itself starts with an empty ambient capability
// set: the server may hold capabilities as ambient ones (granted by its
// service unit), and those would otherwise pass to every program it runs,
// CGI scripts and converters included. SysSpawn is the one place that starts
// children for the whole suite; it clears the set in the child, between
// fork and exec, so the caller keeps its own.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "common/sysdefs.h"

// Standard stream of a child: SYS_SPAWN_KEEP leaves the caller's, SYS_SPAWN_NULL
// puts /dev/null there; any other value is a descriptor of the caller
// (above 2, or the stream's own number) that becomes that stream.
enum : int { SYS_SPAWN_KEEP = -1, SYS_SPAWN_NULL = -2 };

struct SysSpawnSpec {
  const char* const* argv = nullptr;  // argv[0] is the program's path
  const char* const* envp = nullptr;  // null: the caller's environment
  int in = SYS_SPAWN_KEEP, out = SYS_SPAWN_KEEP, err = SYS_SPAWN_KEEP;
  const char* folder = nullptr;  // working folder of the child; null: the caller's
  bool searchPath = false;       // argv[0] without '/' is looked up in PATH
  bool processGroup = false;     // the child leads a process group of its own
  bool session = false;          // the child leads a session of its own
  bool keepAmbient = false;      // only for the server started as itself
};

// Starts a child: every descriptor above standard error closed, every signal
// at its default disposition and none blocked, the ambient capability set
// empty unless keepAmbient. Returns 0 with the child's pid, or the errno
// value of the failed start (a program that cannot be executed is reported
// here, its short-lived child already reaped). Without searchPath it uses
// only async-signal-safe calls and allocates nothing, so a signal handler
// may call it.
int SysSpawn(const SysSpawnSpec& spec, pid_t* pid);

// Installed path of the running program (without " (deleted)"); returns its
// length, 0 when it is unknown or does not fit into size.
size_t SysSelfPath(char* out, size_t size);

// Starts argv[0] (a path, or a name searched in PATH) with argv. With wait,
// waits up to seconds for its end: 0 on a time-out (errno ETIMEDOUT; the
// program keeps running) or a failed start or wait. Returns 1 otherwise.
int SysRunProgram(const char* const* argv, int wait, unsigned seconds);

// Starts this program again with "+r" or "-r" and the profile path (the
// given one, else the current profile). Does not end the caller.
int SysRestartSelf(int dialogsActive, const char* profilePath);

// Start this program again with the arguments (null-terminated, may be
// none) in its own folder. RestartProcess and RestartProcessElevated end the
// calling process (exit code 0, logs flushed) when the start succeeded;
// RespawnProcess returns 1 and the caller goes on. On failure each logs its
// name with the error code and returns 0 with errno set.
// RestartProcessElevated starts the copy through the pkexec found in PATH
// when the caller is not root (EPERM when there is none); pkexec keeps
// little of the environment, so what the copy needs goes in its arguments.
int RestartProcess(const char* const* args);
int RestartProcessElevated(const char* const* args);
int RespawnProcess(const char* const* args);

// Whether code at path may run with this process's rights: the file (after
// symbolic links) and every folder above it are owned by root or by this
// process's user, and none is writable by group or others (a sticky folder
// such as /tmp counts as closed: nobody else may rename or remove what is
// not his there). Whoever else could change one of them could put his code
// in our place. Returns 1 with the resolved path in real (callers load or
// start that one, so that a link changed after the check swaps nothing), or
// 0 with the offending path and the reason in why.
enum : int {
  SYS_TRUST_ROOT_ONLY = 1,  // root alone may own them, not this process's user
  SYS_TRUST_FOLDER = 2,     // path names a folder (else a regular file)
  SYS_TRUST_NO_LINKS = 4,   // an absolute path without any symbolic link in it
};
int SysPathTrusted(const char* path, int flags, std::string* real, std::string* why);
// dlopen (RTLD_NOW | RTLD_LOCAL) of a plug-in or library by its resolved
// path once SysPathTrusted accepts it; a refused one is logged as
// "<logPrefix>error: refusing to load <path>: <reason>" and gives null; a
// path that names nothing gives null without a line (errno ENOENT).
void* SysLoadTrustedLibrary(const char* path, const char* logPrefix);

// Runs the start-up batch: one command per line behind a wait time in
// seconds, each through /bin/sh -c. A batch that SysPathTrusted refuses is
// logged with the reason and skipped (0).
// Returns 1, or 0 when the file cannot be opened or was skipped.
int SysRunStartupBatch(const char* path, int deleteAfter);

// Description lines: with a file they are printed into it followed by a
// line end, else logged; with a buffer also copied there.
void SysCpuInfo(FILE* file, char* out, size_t size);
void SysOsInfo(FILE* file, char* out, size_t size);
void SysUserInfo(FILE* file, char* out, size_t size);

// The system's text for an error code (errno values, and the suite's own
// codes), without trailing blanks and line ends. Returns out.
char* SysErrorText(unsigned code, char* out, size_t size);
// Logs "<text> <code> <message>" (decimal code; eight hex digits above
// 0x80000000).
void SysLogError(const char* text, unsigned code);

// CPU use of the process in percent since the previous call (at most 99;
// the first call gives 0).
int SysCpuUsage();
// Resident set of the process in bytes, 0 when unavailable.
size_t SysWorkingSet();
// Minutes to add to local time to get UTC.
int SysTimeZoneBias();
// Kernel version, major * 256 + minor.
unsigned SysWindowsVersion();
// Processor architecture code of the system (9 for x86-64).
unsigned SysProcessorArchitecture();
// 1 when the processor reports a hypervisor.
int SysIsVirtualized();
// 1 when the process runs with root rights.
int SysIsAdmin();
// "host\user" of the process; 0 for a missing buffer.
int SysGetUserNameEx(char* out, size_t size);
// Asks the system to restart: through systemd first, then forced, which
// also ends programs that hang. 1 when the request was taken.
int SysReboot();
// With open, makes standard output line-buffered (8192 bytes) for a
// debugging console; a Linux program has its terminal already. 1 or 0.
int SysConsole(int open);
// Fills the buffer with filler bytes (never used for keys).
void SysRandomBytes(void* buffer, size_t length);
