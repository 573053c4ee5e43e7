// log.cpp - minimal log: stamped lines to standard error.
//
// Stands until the log with its file, rotation and queue is in place; the
// line form and the message cut are already final.
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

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
  if (len > 0) {
    ssize_t w = write(STDERR_FILENO, line, static_cast<size_t>(len));
    (void)w;
  }
}
