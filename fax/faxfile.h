// faxfile.h - output files of the fax writers, written whole or not at all.
//
// A writer opens a FaxOutFile for its destination path, writes into a
// temporary file beside it and calls Commit, which commits it into place
// through the file layer (synced, renamed, folder synced). A writer that
// fails (or returns early) leaves no partial file: the destructor removes
// the temporary file, and an existing file at the destination stays as it
// was, also after a power cut.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/files.h"

class FaxOutFile {
 public:
  FaxOutFile() = default;
  FaxOutFile(const FaxOutFile&) = delete;
  FaxOutFile& operator=(const FaxOutFile&) = delete;

  // Creates the temporary file; false (errno set) when that fails.
  bool Open(const char* path) { return file_.Open(path, 0666, 0) != 0; }
  // Descriptor of the temporary file (for libraries that take one).
  int Fd() const { return file_.Fd(); }
  // A stdio stream over the temporary file (made on first use).
  FILE* Stream() { return file_.Stream(); }
  bool Write(const void* data, size_t size) { return file_.Write(data, size) != 0; }
  // Flushes and commits onto the destination. false on any error; the
  // temporary file is then removed.
  bool Commit() { return file_.Commit() != 0; }
  // Removes the temporary file.
  void Abort() { file_.Abort(); }

 private:
  FileCommitter file_;
};
