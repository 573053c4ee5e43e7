// capistatus.h - the adapter's status view.
//
// A server plug-in opens no window: while `debug` is above 0 the status
// thread looks at the rows of the connection table once a second and,
// when their text changed (during a call its duration moves), writes them
// to "capi_status.txt" beside the adapter logs (a temporary file renamed
// over it, so a reader never sees half a table); it removes the file when
// the adapter closes. One line per channel, tab-separated: icon (empty behind
// the last channel in use, 0 free, 1 in use, 2 incoming and 3 outgoing in
// CONNECT B3 ACTIVE), "#" (channel + 1), "Ctrl", "Status" (German, in
// ISO-8859-1), "Nummer" (the remote number, "???" when empty), "Dauer".
#pragma once

#include <ctime>
#include <string>

// The file's text for the connection table at time `now`.
std::string CapiStatusText(time_t now);
// "Dauer" of a call connected `seconds` ago: "1T 02:03:04", "01:02:03",
// "02:03".
std::string CapiStatusDuration(long seconds);
std::string CapiStatusPath();

// Starts the status thread (through CapiStartThread); it ends when the
// adapter closes. CapiStatusStop wakes it and removes the file.
void CapiStatusStart();
void CapiStatusStop();
