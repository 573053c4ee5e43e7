// ssdplog.cpp - the log of the SSDP service (see ssdplog.h).
#include "net/ssdp/ssdplog.h"

#include <cstdarg>

#include "net/httpreq.h"

void SsdpLog(const NetAddress* peer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HttpLogTo("ssdp.log", peer, format, args);
  va_end(args);
}
