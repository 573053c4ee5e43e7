// time.cpp - seconds since 1970, calendar parts and German date texts
// (contract in time.h).
//
// Local conversions go through localtime_r and mktime with tm_isdst = -1,
// so the zone rules decide whether a date falls into summer time: a July
// midnight made with "standard time" would come out an hour off.
#include "common/time.h"

#include <time.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/strings.h"

namespace {

// ISO-8859-1 texts; the source is UTF-8, so non-ASCII letters are escapes.
const char* const kMonthNames[12] = {"Januar",    "Februar", "M\xE4rz",    "April",
                                     "Mai",       "Juni",    "Juli",       "August",
                                     "September", "Oktober", "November",   "Dezember"};
// Indexed by tm_wday, which counts from Sunday, so the order of the names must stay.
const char* const kWeekdayNames[7] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                      "Donnerstag", "Freitag", "Samstag"};
// English names kept apart from the German ones, because HTTP dates must not follow the user's
// language; strftime's %a and %b would follow the process locale.
const char* const kHttpWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kHttpMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Target reports this size for a function's own buffer, so each static buffer handed to it must be
// at least this large.
constexpr size_t kStaticSize = 128;

// Since 0 stands for now, the very first second of 1970 cannot be expressed as a time.
time_t Resolve(int32_t time) { return time == 0 ? ::time(nullptr) : static_cast<time_t>(time); }

struct tm Local(int32_t time) {
  time_t t = Resolve(time);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// mktime with the zone deciding about summer time; -1 outside the 32-bit time.
int32_t MakeLocal(struct tm tm) {
  // The struct is a copy, so the fields mktime normalises do not reach the caller.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // The range is checked before the cast narrows the value: a date in 2040 lies above 2147483647
  // and gives -1 instead of wrapping to a negative time. The second before 1970 also yields -1 and
  // cannot be told from a failure.
  if (t == static_cast<time_t>(-1) || t < INT32_MIN || t > INT32_MAX) return -1;
  return static_cast<int32_t>(t);
}

// The caller's buffer, or the function's own static one.
char* Target(char* buffer, size_t& size, char* own) {
  // The size is passed by reference because the caller's following snprintf or StrLCpy must be
  // bounded by the buffer really chosen.
  if (buffer == nullptr || size == 0) {
    size = kStaticSize;
    return own;
  }
  return buffer;
}

// Days since 1970 of a local calendar date: tells "yesterday" and
// "tomorrow" across the turn of a year as well as within it.
long DayNumber(const struct tm& tm) {
  using namespace std::chrono;
  // Only the date counts, not the clock time. 31 December 2023 is day 19722 and 1 January 2024 day
  // 19723, one apart, where tm_yday would jump from 364 to 0.
  sys_days d = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
               day{static_cast<unsigned>(tm.tm_mday)};
  return d.time_since_epoch().count();
}

// Sekunde, Minute and Stunde all form the plural with "n"; zero takes the plural too, as in "vor 0
// Sekunden".
const char* Plural(unsigned n) { return n == 1 ? "" : "n"; }

}  // namespace

int32_t TimeNow() { return static_cast<int32_t>(::time(nullptr)); }

// tm_gmtoff includes summer time when it is in force, so for Germany this is 3600 in winter and
// 7200 in summer.
int32_t TimeZoneOffset() {
  struct tm tm = Local(0);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int32_t TimeUtcToLocal(int32_t time) { return time + TimeZoneOffset(); }

int32_t TimeLocalToUtc(int32_t time) { return time - TimeZoneOffset(); }

// The day is clamped to 31 whatever the month, and mktime carries the excess over: 31 April
// becomes 1 May. The zeroed struct supplies midnight.
int32_t TimeMake(int day, int month, int year) {
  if (day < 1) day = 1;
  if (day > 31) day = 31;
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (year < 1900) year = 1900;
  struct tm tm {};
  tm.tm_mday = day;
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  return MakeLocal(tm);
}

// Nothing is clamped here; mktime normalises fields out of range, so hour 25 becomes 01:00 of the
// next day.
int32_t TimeFromSystemTime(const SystemTime* st) {
  struct tm tm {};
  tm.tm_year = st->year - 1900;
  tm.tm_mon = st->month - 1;
  tm.tm_mday = st->day;
  tm.tm_hour = st->hour;
  tm.tm_min = st->minute;
  tm.tm_sec = st->second;
  return MakeLocal(tm);
}

int TimeBreakDown(int32_t time) {
  (void)Local(time);
  return 0;
}

// Reads the wall clock: 09:05:00 gives 32700. On a day when the clocks change this differs from
// the seconds elapsed since midnight.
int TimeSecondsOfDay(int32_t time) {
  struct tm tm = Local(time);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

int TimeWeekday(int32_t time) { return Local(time).tm_wday; }
const char* TimeWeekdayName(int32_t time) { return kWeekdayNames[Local(time).tm_wday]; }
int TimeHour(int32_t time) { return Local(time).tm_hour; }
int TimeMinute(int32_t time) { return Local(time).tm_min; }
int TimeSecond(int32_t time) { return Local(time).tm_sec; }
int TimeDay(int32_t time) { return Local(time).tm_mday; }
int TimeMonth(int32_t time) { return Local(time).tm_mon + 1; }
const char* TimeMonthName(int32_t time) { return kMonthNames[Local(time).tm_mon]; }
int TimeYear(int32_t time) { return Local(time).tm_year + 1900; }

const char* TimeFormatShort(int32_t time) {
  static char own[kStaticSize];
  struct tm tm = Local(time);
  struct tm today = Local(0);
  // The year is compared as well, since the day of the year alone would also match the same date
  // in another year.
  if (tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday) {
    snprintf(own, sizeof own, "%02d:%02d Uhr", tm.tm_hour, tm.tm_min);
  } else {
    snprintf(own, sizeof own, "%d.%d., %02d:%02d Uhr", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour,
             tm.tm_min);
  }
  return own;
}

const char* TimeFormatDate(int32_t time) {
  static char own[kStaticSize];
  struct tm tm = Local(time);
  snprintf(own, sizeof own, "%d. %s %d", tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + 1900);
  return own;
}

char* TimeFormatDateTime(int32_t time, char* buffer, size_t size) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  struct tm tm = Local(time);
  snprintf(out, size, "%d. %s %d, %02d:%02d:%02d Uhr", tm.tm_mday, kMonthNames[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

char* TimeFormatStamp(int32_t time, char* buffer, size_t size) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  struct tm tm = Local(time);
  snprintf(out, size, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

char* TimeFormat(int32_t time, char* buffer, size_t size, const char* format) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  struct tm tm = Local(time);
  // strftime leaves nothing usable when the text does not fit: format into
  // room of our own and cut, like every other text here.
  char full[1024];
  // strftime returns 0 when the text exceeds the 1024 bytes, and the next line then turns the
  // unspecified contents into an empty text. Names from %A or %B follow the process locale, not
  // the tables above.
  size_t n = strftime(full, sizeof full, format ? format : "", &tm);
  full[n] = 0;
  StrLCpy(out, full, size);
  return out;
}

char* TimeFormatRelative(char* buffer, size_t size, int32_t time, int32_t reference) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  // Tested before anything is converted, because Local would take 0 as now.
  if (time == 0) {
    StrLCpy(out, "nie", size);
    return out;
  }
  // 64 bits keep the difference from overflowing: two 32-bit times can lie up to about 4.29
  // billion seconds apart.
  int64_t ref = reference == 0 ? TimeNow() : reference;
  const char* direction = ref >= time ? "vor" : "in";
  uint64_t diff = static_cast<uint64_t>(ref >= time ? ref - time : time - ref);
  // The divisions below round down: 119 seconds read "1 Minute" and 5400 seconds "1 Stunde". Under
  // 86400 seconds the calendar day plays no part, so 23:00 seen from 01:00 the next day is "vor 2
  // Stunden", not "gestern".
  if (diff < 60) {
    unsigned n = static_cast<unsigned>(diff);
    snprintf(out, size, "%s %u Sekunde%s", direction, n, Plural(n));
  } else if (diff < 3600) {
    unsigned n = static_cast<unsigned>(diff / 60);
    snprintf(out, size, "%s %u Minute%s", direction, n, Plural(n));
  } else if (diff < 86400) {
    unsigned n = static_cast<unsigned>(diff / 3600);
    snprintf(out, size, "%s %u Stunde%s", direction, n, Plural(n));
  } else {
    struct tm t = Local(time);
    struct tm r = Local(static_cast<int32_t>(ref));
    // Calendar days decide, not multiples of 24 hours. From 14 March 09:00, 12 March 23:00 is 34
    // hours back but two dates away, so it gets its date instead of "gestern".
    long days = DayNumber(r) - DayNumber(t);
    if (days == 1) {
      snprintf(out, size, "gestern, %02d:%02d Uhr", t.tm_hour, t.tm_min);
    } else if (days == -1) {
      snprintf(out, size, "morgen, %02d:%02d Uhr", t.tm_hour, t.tm_min);
    } else if (t.tm_year == r.tm_year) {
      snprintf(out, size, "%02d.%02d., %02d:%02d Uhr", t.tm_mday, t.tm_mon + 1, t.tm_hour,
               t.tm_min);
    } else {
      snprintf(out, size, "%02d.%02d.%04d, %02d:%02d Uhr", t.tm_mday, t.tm_mon + 1,
               t.tm_year + 1900, t.tm_hour, t.tm_min);
    }
  }
  return out;
}

char* TimeFormatRfc1123(int32_t time, char* buffer, size_t size) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  time_t t = Resolve(time);
  struct tm tm {};
  // Unlike the other texts this one skips Local, as the fixed "GMT" suffix is true only for UTC
  // fields.
  gmtime_r(&t, &tm);
  snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kHttpWeekdays[tm.tm_wday],
           tm.tm_mday, kHttpMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return out;
}
