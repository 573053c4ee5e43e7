// capiadapter.h - what every part of the CAPI adapter shares: whether it is
// open, its callback into the server and the threads it starts.
//
// The callback is called under the adapter lock, one call at a time; the
// open and close (capiloop.h) set and clear it. Threads started here (ring,
// play, status threads) are collected as they end and waited for by the
// close before it frees the table.
//
// Callers: the message loop and the open and close (capiloop.cpp), the
// calls (capicall.cpp), the supplementary services and the status file.
#pragma once

#include <functional>

#include "audio/audioapi.h"

// Whether the adapter is registered with CAPI.
bool CapiIsOpen();

// The callback, called under the adapter lock (null: dropped).
void CapiSetCallback(AudioCallbackFn fn);
int CapiCallback(int channel, int event, int p1, int p2, const void* data);
// As CapiCallback, but -1 (no decision yet) when no callback is set: a ring
// without a server stays undecided.
int CapiRingCallback(int channel, int event, int p1, int p2, const void* data);
// Whether this thread is inside the callback (holding the adapter lock).
bool CapiInCallback();

// Starts a thread of the adapter; CapiClose waits for each to end before
// it frees the table. False when it cannot be started.
bool CapiStartThread(std::function<void()> body);
// Waits for every thread started so (CapiClose does this itself).
void CapiJoinThreads();
