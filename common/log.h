// log.h - the text log of every program and plug-in of the suite.
//
// LogWrite appends one line "[dd.mm.yyyy hh:mm:ss] message\r\n" to the
// program's log file (<common data>/ZUVABOX/log/<program>.log in mode 0;
// with ZUVA_ROOT=R that is R/lib/ZUVABOX/log/). The message is cut to 219
// characters plus " ..." when it needs 224 or more, control bytes become
// blanks, and the whole line goes out in one write() to a file opened with
// O_APPEND, so processes and linked copies sharing the file never tear a
// line. LogWrite never fails towards the caller.
//
// The state (mode, flags, module, path, lock, queue) exists once per linked
// copy of the common library. The first line of a process resolves the
// path, probes the lock file "MutexNoLog" in the runtime folder (any process
// that switched logging off with LogSetMode(4) holds a read lock on it; the
// probe takes nothing) and rotates the log into
// "<log>.YYYY_MM_DD_HH_MM.zip" when it is larger than main maxlogfilesize.
#pragma once

#include <cstdint>

#include "common/sysdefs.h"

enum : int {
  LOG_MODE_COMMON = 0,    // <common data>/ZUVABOX/log/
  LOG_MODE_COMMON_1 = 1,  // the same (set explicitly by the PDF converter)
  LOG_MODE_USER = 2,      // <per-user data>/ZUVABOX/log/
  LOG_MODE_MODULE = 3,    // the module's own folder
  LOG_MODE_OFF = 4,       // logging off for every program of the suite
};
// LOG_FLAG_NO_ECHO: lines are not copied to a terminal on standard error,
// for a console program that prints its own lines to standard output.
enum : uint32_t { LOG_FLAG_QUEUED = 1, LOG_FLAG_NO_ECHO = 2 };

void LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Module handle: any address inside the module; null means the program.
void LogSetModule(const void* module);
void LogSetFlags(uint32_t flags);
void LogSetMode(int mode);
// Logging off for this linked copy only: unlike LogSetMode(4) it takes no
// "MutexNoLog", so the other programs of the suite keep their logs.
void LogSetOwnOff();
int LogGetMode();
void LogGetFolder(char* out, size_t size);
void LogGetPath(char* out, size_t size, const char* name);
// Appends one finished line (name is a file of the log folder): one open,
// one write, one close per line. The folder is found once and kept; when
// the file cannot be opened because the folder was removed, the folder is
// made again and the open tried once more.
bool LogAppendLine(const char* name, const char* line, size_t length);
int LogRotateFile(const char* path);
void LogFlush();
void LogFlushAll();
void LogReportWriteError(uint32_t code);
void LogQueueInit();

// Where write errors of the log are reported: the event-log client sets
// this when it starts (type, category, event id, text). Until it is set, a
// write error is reported on standard error when that is a terminal.
using LogEventSink = void (*)(int type, int category, uint32_t eventId, const char* text);
void LogSetEventSink(LogEventSink sink);
