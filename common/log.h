// log.h - the text log.
//
// LogWrite appends one stamped line to the program's log file. It never
// fails towards the caller.
#pragma once

#include "common/sysdefs.h"

void LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));
