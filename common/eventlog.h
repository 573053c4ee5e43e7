// eventlog.h - the suite's events in the system event log, and the message
// table of the event source "ZUVABOX".
//
// LogReportEvent sends one event as a syslog datagram (platform/eventlog):
// the priority follows the type, the ident is "ZUVABOX", the text is the
// English message of the event id with "%1" filled in, behind the id. A
// failure is logged once per process. The message table (both languages,
// categories and events) is compiled into the common library, so no program
// has to load another library to format an event; libtarvik carries the
// same table.
#pragma once

#include "common/sysdefs.h"

enum : unsigned {
  EVENTLOG_ERROR_TYPE = 1,
  EVENTLOG_WARNING_TYPE = 2,
  EVENTLOG_INFORMATION_TYPE = 4,
};

enum : unsigned {
  EVENT_LANG_GERMAN = 1031,
  EVENT_LANG_ENGLISH = 1033,
};

enum : uint32_t {
  EVENT_CATEGORY_SERVER = 1,
  EVENT_CATEGORY_WATCH = 2,
  EVENT_CATEGORY_CLIENT = 3,
  EVENT_CATEGORY_GENERIC = 4,
  EVENT_WATCH_STARTED = 0x400203E8,
  EVENT_WATCH_STOPPED = 0x400203E9,
  EVENT_SERVER_STARTED = 0x400203EA,
  EVENT_SERVER_STOPPED = 0x400203EB,
  EVENT_SERVER_RESTARTING = 0x400203EC,
  EVENT_LOGIN_FAILED = 0x800203F3,
  EVENT_RUN_AS_FAILED = 0xC00203F2,
  EVENT_LOG_WRITE_ERROR = 0xC00203F5,
};

// 1 written, 0 failed (logged once per process).
int LogReportEvent(unsigned type, unsigned category, uint32_t eventId, const char* text);
// The text is "<code> <system message>".
int LogReportEventError(unsigned type, unsigned category, uint32_t eventId, unsigned code);
// Heap copy (free()) of the identity of the process's user: its uid as text.
char* SysGetProcessUserSid();
// Socket the events go to; none means "/dev/log" (tests set their own).
void LogSetEventSocket(const char* path);

// Message table: the text of a category (1 to 4) or event id in the
// language, with its "\r\n"; none when unknown.
const char* EventLogMessage(uint32_t id, unsigned language);
// The English text of an event with "%1" filled in and without the line end.
size_t EventLogFormat(char* out, size_t size, uint32_t eventId, const char* insert);

// Does nothing. The log refers to it, so that eventlog.cpp, whose
// constructor turns log write errors into events, is linked into every
// program that logs.
void EventLogLinkAnchor();
