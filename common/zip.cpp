// zip.cpp - zip archives written through minizip.
#include "common/zip.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

// Writes zip archives through minizip. ZipOpen wraps minizip's handle, ZipAddFile streams one file
// at a time into it, and ZipClose finishes the archive and deletes the wrapper, which must not be
// used afterwards.
struct ZipArchive {
  zipFile zf;
};

namespace {

constexpr size_t kBlock = 16384;

// minizip's own stdio functions, except that the archive is opened
// close-on-exec, so that a program started meanwhile never inherits it.
voidpf OpenCloexec(voidpf, const void* filename, int mode) {
  const char* how = nullptr;
  // Appending asks for reading and writing together, so it fails this comparison and reaches
  // "r+be", which keeps the existing contents.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    how = "rbe";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
    how = "r+be";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
    how = "wbe";
  if (!filename || !how) return nullptr;
  return fopen64(static_cast<const char*>(filename), how);
}

uint32_t DosDate(time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  int year = tm.tm_year + 1900;
  // The year has seven bits counted from 1980, hence 2107 as the last one.
  if (year < 1980 || year > 2107) return 0;
  uint32_t date = uint32_t((year - 1980) << 9) | uint32_t((tm.tm_mon + 1) << 5) | uint32_t(tm.tm_mday);
  // Seconds are stored halved to fit five bits. 14 March 2024 09:05:00 gives date 0x586E and time
  // 0x48A0.
  uint32_t time = uint32_t(tm.tm_hour << 11) | uint32_t(tm.tm_min << 5) | uint32_t(tm.tm_sec / 2);
  return (date << 16) | time;
}

// Closes the input on every return path of ZipAddFile.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

uint32_t ZipFileDate(const char* fileName) {
  struct stat st;
  if (!fileName || stat(fileName, &st) != 0) return 0;
  return DosDate(st.st_mtime);
}

ZipArchive* ZipOpen(const char* path, int append) {
  if (!path) return nullptr;
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  // Must follow the fill call, which would otherwise overwrite it.
  io.zopen64_file = OpenCloexec;
  struct stat st;
  int mode = append && stat(path, &st) == 0 ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE;
  zipFile zf = zipOpen2_64(path, mode, nullptr, &io);
  if (!zf) return nullptr;
  return new ZipArchive{zf};
}

int ZipAddFile(ZipArchive* archive, const char* fileName) {
  if (!archive || !fileName) return 0;
  Fd in{open(fileName, O_RDONLY | O_CLOEXEC)};
  struct stat st;
  // Opened before the entry, so that a file that cannot be read leaves no
  // empty entry behind; only regular files have contents to store.
  if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  zip_fileinfo info = {};
  info.dosDate = DosDate(st.st_mtime);
  if (!info.dosDate) return 0;
  // Decided from the size before any data is written, because the entry's header is laid out
  // first.
  int zip64 = st.st_size >= 0xFFFFFFFFLL ? 1 : 0;
  if (zipOpenNewFileInZip64(archive->zf, fileName, &info, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, 9, zip64) != ZIP_OK)
    return 0;
  bool ok = true;
  char block[kBlock];
  for (;;) {
    ssize_t n = read(in.fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (zipWriteInFileInZip(archive->zf, block, static_cast<unsigned>(n)) != ZIP_OK) {
      ok = false;
      break;
    }
  }
  // The entry is closed after a failed read or write too, so none stays open for the next call.
  if (zipCloseFileInZip(archive->zf) != ZIP_OK) ok = false;
  return ok ? 1 : 0;
}

int ZipClose(ZipArchive* archive) {
  if (!archive) return 0;
  int rc = zipClose(archive->zf, nullptr);
  delete archive;
  return rc == ZIP_OK ? 1 : 0;
}
