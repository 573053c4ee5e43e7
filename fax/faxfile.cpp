// faxfile.cpp - temporary file beside the destination, renamed on success.
#include "fax/faxfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// Data goes into a uniquely named file beside the destination, and Commit renames it into place
// only if nothing failed. Errors in Write or Stream stay in failed_, so a later success cannot
// hide them. Abort discards the file.
static std::atomic<unsigned> g_serial{0};

FaxOutFile::~FaxOutFile() { Abort(); }

bool FaxOutFile::Open(const char* path) {
  Abort();
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  path_ = path;
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".%d.%u.part", static_cast<int>(getpid()), g_serial++);
    temp_ = path_ + suffix;
    // O_EXCL refuses a name already taken: if serial 0 exists, the next try uses 1.
    fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      failed_ = false;
      return true;
    }
    if (errno != EEXIST) break;
  }
  // Left set, the name would make Abort unlink a file not created here.
  temp_.clear();
  return false;
}

FILE* FaxOutFile::Stream() {
  if (!stream_ && fd_ >= 0) {
    stream_ = fdopen(fd_, "wb");
    if (!stream_) failed_ = true;
  }
  return stream_;
}

bool FaxOutFile::Write(const void* data, size_t size) {
  if (size == 0) return !failed_;
  FILE* f = Stream();
  if (!f || fwrite(data, 1, size, f) != size) failed_ = true;
  return !failed_;
}

bool FaxOutFile::Commit() {
  if (fd_ < 0) return false;
  bool ok = !failed_;
  if (stream_) {
    // ferror also catches failed writes made directly on Stream().
    if (fflush(stream_) != 0 || ferror(stream_)) ok = false;
    if (fclose(stream_) != 0) ok = false;
    stream_ = nullptr;
  } else if (close(fd_) != 0) {
    ok = false;
  }
  fd_ = -1;
  if (ok && rename(temp_.c_str(), path_.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp_.c_str());
  }
  temp_.clear();
  return ok;
}

void FaxOutFile::Abort() {
  if (stream_) {
    fclose(stream_);
    stream_ = nullptr;
    // fclose has closed the descriptor too; a second close could hit a reused number.
    fd_ = -1;
  } else if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}
