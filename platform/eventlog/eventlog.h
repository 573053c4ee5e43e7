// eventlog.h - the system event log on Linux: classic syslog datagrams.
//
// One datagram per event to the local syslog socket ("/dev/log", settable
// for tests) in the form "<PRI>Mmm dd hh:mm:ss IDENT[pid]: text", which
// journald and rsyslog both parse. The time stamp is local time with English
// month names, whatever the locale.
#pragma once

#include <cstddef>

enum EventLogStage {
  EVENTLOG_STAGE_NONE = 0,
  EVENTLOG_STAGE_OPEN = 1,  // the socket could not be made or reached
  EVENTLOG_STAGE_SEND = 2,  // the datagram was not taken
};

// Socket path for every following send; none or "" means "/dev/log".
void EventLogSetSocketPath(const char* path);
// Builds the datagram text (for tests and diagnostics); returns its length.
size_t EventLogFormatDatagram(char* out, size_t size, int priority, const char* ident,
                              const char* text);
// Sends one datagram: 1, or 0 with errno and the failing stage.
int EventLogSend(int priority, const char* ident, const char* text, EventLogStage* failedStage);
