// tarvik.h - the exports of the event-log message library (libtarvik.so).
//
// InitEventSource registers the event source "ZUVABOX" with messageFile as
// its message and category file, unless a registration exists (then 1
// without a change); 1 done, 0 after the failure was logged. TarvikMessage
// gives the text of a category (1 to 4) or event id in German (1031) or
// English (1033), ending with "\r\n"; null when unknown.
#pragma once

#include <cstdint>

#include "common/sysdefs.h"

ZUVA_EXPORT int InitEventSource(const char* messageFile);
ZUVA_EXPORT const char* TarvikMessage(uint32_t id, unsigned language);
