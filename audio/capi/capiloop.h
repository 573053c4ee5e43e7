// capiloop.h - opening and closing the CAPI adapter, its message thread and
// the threads it starts.
//
// CapiOpen registers with CAPI (the steps of AudioOpen: library, version,
// profiles, table, registration, message thread, LISTEN on each usable
// controller, supplementary services) and answers the adapter result;
// CapiClose ends every thread of the adapter before it frees the table.
// The message thread (MessageLoop) blocks on the library's descriptor and a
// stop descriptor the close signals (a library without a descriptor: waits
// of about 100 ms), reads each message and dispatches it by command and
// subcommand (CapiDispatch); CONNECT_IND goes to a ring thread of its own,
// and the loop waits until that thread signals it has taken its record.
//
// A fatal error of the library (0x1109, or a peer that is gone: a wait that
// reports a message while the queue stays empty) stops the adapter: every
// open call is hung up (0x34EF), the application is released, the exports
// answer -2 and the process's restart flag is set, so the server restarts
// and opens the line again.
#pragma once

#include <cstddef>
#include <cstdint>

// The open state, the callback and the threads the open and close manage.
#include "audio/capi/capiadapter.h"

int CapiOpen();
int CapiClose();

// One message as the library delivered it (the dispatch reads within its
// length only). Used by the message thread and the fuzz target.
void CapiDispatch(const uint8_t* message, size_t size);

// For tests: the wait of the message thread in each round (default 100 ms)
// and the rounds of "readable, yet empty" that count as a dead peer.
void CapiSetLoopTiming(int waitMs, int deadRounds);
