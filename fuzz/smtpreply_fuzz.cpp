// smtpreply_fuzz.cpp - the SMTP client's replies on a byte stream.
//
// A session reads its server's replies through a buffered reader; the
// stand-alone reader takes each line off the socket on its own. Both are
// given the same stream over two connections and must agree reply by
// reply: the same results (codes, or the same failure) and the same lines
// in the protocol log, until the stream ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "net/smtpc.h"

namespace {

constexpr int kTimeoutMs = 5000;

struct Transcript {
  char* text = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&text, &size);
  ~Transcript() {
    if (file) fclose(file);
    free(text);
  }
  std::string Take() {
    fclose(file);
    file = nullptr;
    return std::string(text, size);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRoot();
  FuzzConnection plain(data, size), buffered(data, size);
  SmtpReplyReader reader(buffered.fd);
  Transcript plainLog, bufferedLog;
  FuzzCheck(plainLog.file && bufferedLog.file);
  for (;;) {
    int want = SmtpReadReply(plain.fd, nullptr, kTimeoutMs, plainLog.file);
    int got = reader.Reply(nullptr, kTimeoutMs, bufferedLog.file);
    FuzzCheck(got == want);
    if (want < 0 && want != -3) break;  // a line too long is dropped, the rest read on
  }
  FuzzCheck(plainLog.Take() == bufferedLog.Take());
  return 0;
}
