// dmtpreq_fuzz.cpp - the DMTP service's request reader on one connection.
//
// The input is every byte a peer sends before it closes, fed over a socket
// pair; requests are read one after the other as on a kept connection.
// Every request read must keep its fields within their limits, carry none
// of the option bits only the server may set, and hold exactly the content
// it announced.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzzsupport.h"
#include "net/dmtp/dmtp.h"

namespace {

bool Bounded(const char* field, size_t size, size_t limit) {
  size_t n = strnlen(field, size);
  return n < size && n <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRoot();
  FuzzConnection conn(data, size);

  DmtpReadLimits limits;
  limits.firstLineMs = limits.lineMs = limits.contentMs = 2000;
  for (;;) {
    DmtpRequest r{};
    DmtpRequestLine line{};
    const int status = DmtpReadRequest(conn.fd, nullptr, "fuzz", &r, &line, limits);
    FuzzCheck(status == 0 || status == -1 || status == -4 || status == -5 || status == 400);
    FuzzCheck(strlen(line.method) <= DMTP_METHOD_MAX && strlen(line.target) <= DMTP_TARGET_MAX);
    FuzzCheck(r.version <= 32);
    if (status == 0) {
      FuzzCheck(r.version >= 1);
      FuzzCheck((r.options & 0x180u) == 0);
      FuzzCheck(r.authType == 1);
      FuzzCheck(Bounded(r.source, sizeof r.source, 127) && Bounded(r.target, sizeof r.target, 127) &&
                Bounded(r.user, sizeof r.user, 63) && Bounded(r.pass, sizeof r.pass, 63) &&
                Bounded(r.email, sizeof r.email, 127) && Bounded(r.contentType, sizeof r.contentType, 127) &&
                Bounded(r.guid, sizeof r.guid, 39) && Bounded(r.clip, sizeof r.clip, 127) &&
                Bounded(r.client, sizeof r.client, 127) && Bounded(r.osUser, sizeof r.osUser, 127));
      FuzzCheck(r.contentSize <= static_cast<uint32_t>(DMTP_CONTENT_MAX));
      FuzzCheck((r.content != nullptr) == (r.contentSize > 0));
    } else {
      FuzzCheck(r.content == nullptr);
    }
    DmtpFreeContent(&r);
    if (status != 0) break;
  }
  return 0;
}
