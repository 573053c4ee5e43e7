// faxfile.h - output files of the fax writers, written whole or not at all.
//
// A writer opens a FaxOutFile for its destination path, writes into a
// temporary file beside it and calls Commit, which flushes, closes and
// renames it into place. A writer that fails (or returns early) leaves no
// partial file: the destructor removes the temporary file, and an existing
// file at the destination stays as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class FaxOutFile {
 public:
  FaxOutFile() = default;
  FaxOutFile(const FaxOutFile&) = delete;
  FaxOutFile& operator=(const FaxOutFile&) = delete;
  ~FaxOutFile();

  // Creates the temporary file; false (errno set) when that fails.
  bool Open(const char* path);
  // Descriptor of the temporary file (for libraries that take one).
  int Fd() const { return fd_; }
  // A stdio stream over the temporary file (made on first use).
  FILE* Stream();
  bool Write(const void* data, size_t size);
  // Flushes, closes and renames onto the destination. false on any error;
  // the temporary file is then removed.
  bool Commit();
  // Removes the temporary file.
  void Abort();

 private:
  std::string path_, temp_;
  int fd_ = -1;
  FILE* stream_ = nullptr;
  bool failed_ = false;
};
