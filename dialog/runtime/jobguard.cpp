// jobguard.cpp - a job's password log-in under the login guard (see
// jobguard.h).
#include "dialog/runtime/jobguard.h"

#include <netinet/in.h>

#include <cstring>

#include "server/dialog_context.h"

// Copies the client address of a job's record into a zeroed socket address, so the port stays 0; a
// null request or a family other than 1 (IPv4) and 2 (IPv6) gives length 0. The stop test treats a
// null context as "go on".
socklen_t DlgJobPeer(const DmtpRequest* request, sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  if (!request) return 0;
  const NetAddress& a = request->clientAddress;
  if (a.family == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, a.address, 4);
    return sizeof *in;
  }
  if (a.family == 2) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, a.address, 16);
    in6->sin6_scope_id = a.scope;
    return sizeof *in6;
  }
  return 0;
}

int DlgJobLoginStop(void* ctx) {
  return ctx && DialogLoad(static_cast<DialogContext*>(ctx)->abortFlag) ? 1 : 0;
}
