// log.cpp - minimal log: stamped lines appended to the program's log file.
//
// Stands until the log with its modes, rotation and queue is in place. The
// line form, the message cut and the file's place are already final: mode 0,
// "<common application data>/ZUVABOX/log/<program>.log" (with ZUVA_ROOT=R:
// R/lib/ZUVABOX/log/). Each line is one write() to a file opened O_APPEND.
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static std::string SeamLogPath() {
  const char* root = getenv("ZUVA_ROOT");
  std::string dir = root && *root ? std::string(root) + "/lib/ZUVABOX" : "/var/lib/ZUVABOX";
  mkdir(dir.c_str(), 0770);
  dir += "/log";
  mkdir(dir.c_str(), 0770);
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string name = "zuva";
  if (n > 0) {
    self[n] = 0;
    name = strrchr(self, '/') + 1;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return dir + "/" + name + ".log";
}

void LogWrite(const char* format, ...) {
  char msg[224];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  if (n < 0 || n >= static_cast<int>(sizeof msg)) {
    snprintf(msg + 219, sizeof msg - 219, " ...");
  }
  for (char* p = msg; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 32) *p = ' ';
  }
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char line[256];
  int len = snprintf(line, sizeof line, "[%02d.%02d.%04d %02d:%02d:%02d] %s\r\n", tm.tm_mday,
                     tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
  if (len <= 0) return;
  static const std::string path = SeamLogPath();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd >= 0) {
    ssize_t w = write(fd, line, static_cast<size_t>(len));
    (void)w;
    close(fd);
  }
  if (isatty(STDERR_FILENO)) {
    ssize_t w = write(STDERR_FILENO, line, static_cast<size_t>(len));
    (void)w;
  }
}
