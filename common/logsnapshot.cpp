// logsnapshot.cpp - the log snapshot (see logsnapshot.h).
#include "common/logsnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/zip.h"

namespace {

// The archive's descriptor, handed to minizip in place of a file name so
// the archive is the very file created exclusively above.
voidpf OpenArchiveFd(voidpf, const void* name, int) {
  int fd = *static_cast<const int*>(name);
  return fdopen(fd, "wb");
}

// Adds one entry from a regular file (never through a symbolic link: the
// folders read here are writable by the suite's group).
bool AddFileEntry(zipFile zf, const std::string& path, const std::string& entry) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  zip_fileinfo info = {};
  info.dosDate = ZipFileDate(path.c_str());
  if (!info.dosDate) info.dosDate = 0x00210000;  // 1 January 1980
  bool ok = zipOpenNewFileInZip64(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, 9, st.st_size >= 0xFFFFFFFFLL ? 1 : 0) == ZIP_OK;
  char block[16384];
  while (ok) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = zipWriteInFileInZip(zf, block, static_cast<unsigned>(n)) == ZIP_OK;
  }
  if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
  close(fd);
  return ok;
}

bool AddTextEntry(zipFile zf, const char* entry, const char* text) {
  zip_fileinfo info = {};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  info.tmz_date.tm_sec = static_cast<unsigned>(tm.tm_sec);
  info.tmz_date.tm_min = static_cast<unsigned>(tm.tm_min);
  info.tmz_date.tm_hour = static_cast<unsigned>(tm.tm_hour);
  info.tmz_date.tm_mday = static_cast<unsigned>(tm.tm_mday);
  info.tmz_date.tm_mon = static_cast<unsigned>(tm.tm_mon);
  info.tmz_date.tm_year = static_cast<unsigned>(tm.tm_year + 1900);
  if (zipOpenNewFileInZip64(zf, entry, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0) !=
      ZIP_OK)
    return false;
  bool ok = zipWriteInFileInZip(zf, text, static_cast<unsigned>(strlen(text))) == ZIP_OK;
  return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

// Every regular file of a folder, as prefix + name, in name order.
void AddFolder(zipFile zf, const std::string& folder, const std::string& prefix, const char* mask) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* de = readdir(d)) {
    if (de->d_name[0] == '.' && (!de->d_name[1] || (de->d_name[1] == '.' && !de->d_name[2])))
      continue;
    if (mask && fnmatch(mask, de->d_name, 0) != 0) continue;
    names.emplace_back(de->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) AddFileEntry(zf, folder + n, prefix + n);
}

}  // namespace

int SysCreateLogSnapshot(char* out, size_t size, const char* comment) {
  char temp[ZUVA_MAX_PATH];
  if (!SysTempFolder(temp, sizeof temp)) return 0;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  uint32_t tick = static_cast<uint32_t>(int64_t(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000);
  // Private folder, a name nobody else can take, readable by the owner only:
  // the archive holds the profile and outgoing mail.
  char path[ZUVA_MAX_PATH + 160];
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries, ++tick) {
    snprintf(path, sizeof path, "%sZUVABOX_Logfile_Snapshot_%04d_%02d_%02d_%02d.%02d_%08x.zip", temp,
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tick);
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return 0;
  }
  if (fd < 0) return 0;
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  io.zopen64_file = OpenArchiveFd;
  zipFile zf = zipOpen2_64(&fd, APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) {
    close(fd);
    unlink(path);
    return 0;
  }

  // What an installation keeps beside the profile, from the data root.
  char common[ZUVA_MAX_PATH] = "";
  SysCommonAppDataFolder(common, sizeof common);
  std::string base = common;
  if (!base.empty()) {
    for (const char* name : {"zuva.zbp", "zuva.zbp.old", "Setup.log"}) AddFileEntry(zf, base + name, name);
    AddFolder(zf, base + "audio/", "audio/", "*.log");
    AddFolder(zf, base + "spool/mail/outgoing/", "spool/mail/outgoing/", nullptr);
  }
  // The suite folder of the log mode: its profile, the comment and the logs.
  char suite[ZUVA_MAX_PATH] = "";
  SysAppDataFolder(suite, sizeof suite, 0);
  if (suite[0]) {
    if (base != suite) AddFileEntry(zf, std::string(suite) + "zuva.zbp", "zuva.zbp");
    if (comment && *comment) AddTextEntry(zf, "log/_comment.txt", comment);
    AddFolder(zf, std::string(suite) + "log/", "log/", nullptr);
  }
  int rc = zipClose(zf, nullptr);
  if (rc != ZIP_OK) LogWrite("error: log snapshot %s not completed", path);
  if (out && size) StrLCpy(out, path, size);
  return 1;
}
