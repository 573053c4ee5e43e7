// ssdplog.h - the log of the SSDP service, "ssdp.log", which the
// announcements and the description server both write.
//
// Lines are "[dd.mm.yyyy hh:mm:ss] peer\tmessage", the web servers' form
// (HttpLogTo of httpreq.h).
#pragma once

#include "net/socket.h"

void SsdpLog(const NetAddress* peer, const char* format, ...) __attribute__((format(printf, 2, 3)));
