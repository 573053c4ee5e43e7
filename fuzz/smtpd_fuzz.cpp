// smtpd_fuzz.cpp - a whole SMTP session from the bytes a client sends.
//
// The input is every byte of one connection, fed over a socket pair to the
// session, with a dialog manager that takes every job at once. The session
// must end without a fault, answer only well-formed reply lines, no more of
// them than its command cap allows, and leave no job record behind once
// the dialogs it started are released.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "audio/audioapi.h"
#include "common/profile.h"
#include "fuzz/fuzzsupport.h"
#include "net/smtpd/smtpd.h"

namespace {

std::vector<DmtpRequest*> g_jobs;

int TakeAll(int, int event, int, int, const void* data) {
  if (event == AUDIOCB_RING) return 4;
  if (event == AUDIOCB_JOB) {
    auto* r = static_cast<DmtpRequest*>(const_cast<void*>(data));
    g_jobs.push_back(r);
    std::atomic_ref<int32_t>(r->status).store(210);
  }
  return 0;
}

bool WellFormed(const std::string& line) {
  return line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
         isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])) &&
         (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ProfileSetFileName((FuzzRoot() + "zuva.zbp").c_str());
    SmtpdTestTimes t;
    t.beatMs = 0;
    t.readMs = 200;
    SmtpdSetTestTimes(&t);
    return SmtpdSetInfoCallback(TakeAll) == 1;
  }();
  FuzzCheck(ready);
  FuzzConnection conn(data, size);
  SmtpdServeConnection(dup(conn.fd), false);

  std::string replies;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(conn.peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    replies.append(buf, static_cast<size_t>(n));
  }
  size_t count = 0;
  for (size_t start = 0; start < replies.size();) {
    size_t end = replies.find("\r\n", start);
    FuzzCheck(end != std::string::npos);
    FuzzCheck(WellFormed(replies.substr(start, end - start)));
    start = end + 2;
    count++;
  }
  // Greeting, at most four lines per command (EHLO), the data phase's two.
  FuzzCheck(count <= 1 + 4 * (SMTPD_DEFAULT_COMMAND_MAX + 2) + 2);
  for (DmtpRequest* r : g_jobs) FuzzCheck(SmtpdJobReleased(r) == 1);
  g_jobs.clear();
  FuzzCheck(SmtpdJobCount() == 0);
  return 0;
}
