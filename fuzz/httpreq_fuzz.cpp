// httpreq_fuzz.cpp - the web server's request reader on one connection.
//
// The input is every byte a peer sends on one connection before it closes,
// fed over a socket pair; requests are read one after the other as on a
// kept connection, with the body of each (when it is small enough to take
// here) read behind its headers. Every request must come out within the
// reader's limits, and only GET and POST may be served.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzzsupport.h"
#include "net/httpreq.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRoot();
  FuzzConnection conn(data, size);

  HttpReadLimits limits;
  limits.headMs = limits.bodyMs = 2000;
  for (int later = 0;; later = 1) {
    HttpRequest req;
    const int status = HttpReadRequest(conn.fd, nullptr, &req, later, 0, limits);
    FuzzCheck(status == 0 || status == -1 || status == 400 || status == 405 || status == 408 ||
              status == 500 || status == 501);
    FuzzCheck(strlen(req.method) <= HTTP_METHOD_MAX && strlen(req.url) <= HTTP_URL_MAX &&
              strlen(req.host) <= HTTP_HOST_MAX);
    FuzzCheck(req.contentLength >= 0 && req.rangeFirst >= -1 && req.rangeLast >= -1);
    if (status == 0) {
      FuzzCheck(strcmp(req.method, "GET") == 0 || strcmp(req.method, "POST") == 0);
      const char* host = TplVarsLookup(&req.vars, "HTTP_HOST");
      FuzzCheck(host ? strcmp(host, req.host) == 0 : req.host[0] == 0);
    }
    bool more = status == 0 && !req.close;
    if (more && req.contentLength > HTTP_BODY_MAX) {
      HttpBody body;
      FuzzCheck(HttpReadBody(conn.fd, nullptr, &req, &body, limits.bodyMs) == 413);
      FuzzCheck(body.memory == nullptr && body.fd < 0);
      more = false;
    } else if (more && req.contentLength > 0) {
      // A body larger than the input cannot arrive; only small ones are
      // taken, so the replay stays within its allocation cap.
      if (req.contentLength > static_cast<int64_t>(size)) {
        more = false;
      } else {
        HttpBody body;
        const int r = HttpReadBody(conn.fd, nullptr, &req, &body, limits.bodyMs);
        FuzzCheck(r == 0 || r == 408);
        FuzzCheck((r == 0) == (body.memory != nullptr || body.fd >= 0));
        if (body.memory) FuzzCheck(strlen(body.memory) <= static_cast<size_t>(req.contentLength));
        HttpBodyFree(&body);
        more = r == 0;
      }
    }
    HttpRequestFree(&req);
    if (!more) break;
  }
  return 0;
}
