// control.h - the server program: start-up, the services' start order and
// the control loop.
//
// ServerMain is the whole of `zuva`'s main: it reads the switch ("+r"
// starts dialog handling, "-r" does not; for a second start they forward
// commands 1 and 2 to the running server), takes the program's entry in the
// process-info table and runs ServerThread, whose control loop executes the
// commands that the GUI or a second start writes into the entry and ends
// the process for a stop (command 3, SIGINT), a kill (command 4, SIGTERM)
// or a restart (the restart flag).
#pragma once

#include <cstddef>
#include <cstdint>

int ServerMain(int argc, char** argv);
void ServerVersionText(char* buffer, size_t size);
// The clock of the control loop (seconds since 1970, as TimeNow): the
// heartbeat it publishes, its uptime and the daily restart (after 23 hours
// up, in the hour from 03:00, with the watchdog alive and no dialog thread
// running). Null restores TimeNow. Set before ServerMain, by tests.
void ServerSetClock(int32_t (*now)(void));
