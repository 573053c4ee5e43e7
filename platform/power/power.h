// power.h - keeping the machine awake while the server handles calls.
//
// PowerInhibitSleep(true) takes an "idle" inhibitor lock of logind over the
// system bus and holds it as long as its descriptor stays open;
// PowerInhibitSleep(false) gives it back. Without a system bus (containers,
// CI) there is nothing to inhibit and both calls do nothing. Called by the
// dialog manager when dialog handling starts and stops; one thread at a time.
#pragma once

void PowerInhibitSleep(bool on);
