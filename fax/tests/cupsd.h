// cupsd.h - a private CUPS scheduler for tests that print.
//
// Start runs cupsd in a folder of its own (own configuration, own socket,
// CUPS_SERVER and the calling thread's libcups server pointed at it) with the queue "zuvaq" that
// passes documents unchanged into one file. The queue's description gives A4
// sheets with margins, so the printable area is exercised. (A raw queue,
// made without a description, would be simpler, but CUPS 2.4 runs no
// process for a raw job on a file device and writes nothing.)
#pragma once

#include <string>

#include "testsupport/testsupport.h"

namespace zt {

class Cupsd {
 public:
  static constexpr const char* kQueue = "zuvaq";

  ~Cupsd() { Stop(); }
  // false (with the scheduler's error log in error) when the queue is not
  // ready.
  bool Start(const std::string& dir, std::string* error);
  void Stop();
  // Waits until the queue has no pending job.
  void WaitIdle() const;
  // The number of jobs the queue took so far.
  int Jobs() const;

  const std::string& socket() const { return socket_; }
  // The file the queue prints into.
  const std::string& printed() const { return out_; }

 private:
  Child* daemon_ = nullptr;
  std::string socket_, out_;
};

}  // namespace zt
