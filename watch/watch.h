// watch.h - the watchdog: keeps the programs of the process-info table
// running.
//
// WatchServiceMain runs the watchdog until a stop or a shutdown: it marks
// the table as watched (its watchdog time), keeps the rule store mapped,
// and runs WatchThread, which starts again every program whose process has
// ended or whose heartbeat is more than 300 s old, and writes an image of
// the table's 32 entries to the state file "zuvawatch.state" in the common
// data folder on every pass. The file outlives a shutdown and is deleted by
// a stop, so the next start brings back what ran before a reboot only.
//
// One watchdog runs on a machine: it holds an exclusive lock on
// "zuvawatch.lock" in the common data folder, which is the same for every
// user and session. A second watchdog ends with "ZUVA Watch already
// running"; a watchdog time left set in the table by a watchdog that died
// (and so holds no lock) is taken over by the next one.
//
// Programs are started only from regular files inside the watchdog's own
// folder, each in a session of its own with its standard streams on
// /dev/null. A process is known by its pid and its kernel start time, so a
// pid reused by another process is never signalled.
#pragma once

#include <string>

#include "common/procinfo.h"

enum : int {
  WATCH_CONTROL_STOP = 1,
  WATCH_CONTROL_SHUTDOWN = 5,
};

// The exit status of the program: 0 after a stop or shutdown, 1 when the
// table cannot be opened or another watchdog runs. underSystemd: started by
// the service manager (notifications, SIGTERM asks whether the machine
// shuts down); else the foreground mode (SIGTERM and SIGINT stop, SIGUSR1
// stands for a shutdown).
int WatchServiceMain(bool underSystemd);
// Ends a running WatchServiceMain (from any thread; one control at a time).
void WatchServiceCtrlHandler(int control);

// Starts the entry's program ("+r" with options bit 0, else "-r", and the
// profile path); the caller holds the table mutex. 1 or 0.
int WatchStartProcess(ProcInfoEntry* entry);
// Logs and starts an ended entry's program again under the table mutex.
int WatchRestartProcess(ProcInfoEntry* entry);

// Path of the watchdog's lock file; "" when the common data folder is
// unavailable.
std::string WatchLockPath();
// Path of the state file; "" when the common data folder is unavailable.
const char* WatchStateFilePath();

// Program entry: the switches and the modes without one. Each switch says
// on the console what happened (standard output) or why it failed
// (standard error), and the exit status is 0 or 1; -h or --help prints the
// usage (0), an unknown switch prints it to standard error (2).
//
// The copy that pkexec starts (PKEXEC_UID set, or a first argument
// "--root=FOLDER") only shows the control window, on the data root FOLDER
// when given, since pkexec passes no ZUVA_ROOT. FOLDER must be an absolute
// path without links whose every element only root can change; any other
// argument ends the copy with a message and exit status 1.
int WatchMain(int argc, char** argv);
