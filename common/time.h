// time.h - the suite's time: seconds since 1970, calendar parts and the
// German date texts.
//
// A time is a signed 32-bit count of seconds since 1970-01-01 00:00:00 UTC;
// wherever a function takes a time, 0 means now. Calendar parts and texts
// are taken in local time (localtime_r; the zone offset from tm_gmtoff).
// Month and weekday names come from fixed ISO-8859-1 tables, never from the
// process locale, so "M\xE4rz" is the same byte string on every machine.
// The HTTP dates of the web servers are English and in UTC.
//
// Text functions write into the caller's buffer and return it; given no
// buffer or a size of 0 they use a static buffer of 128 characters of their
// own (one per function, overwritten by the next call, not safe for
// concurrent calls). Texts are cut to the buffer. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>

// Broken-down local time of the Windows form (what TimeFromSystemTime takes).
struct SystemTime {
  uint16_t year;          // four digits
  uint16_t month;         // 1 to 12
  uint16_t dayOfWeek;     // 0 Sunday to 6 Saturday (not read)
  uint16_t day;           // 1 to 31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;  // not read
};

// Clock.
int32_t TimeNow();
// Local time minus UTC in seconds, now.
int32_t TimeZoneOffset();
int32_t TimeUtcToLocal(int32_t time);  // time + offset
int32_t TimeLocalToUtc(int32_t time);  // time - offset

// Local midnight of a date: day clamped to 1..31, month to 1..12, year to
// 1900 and above; whether daylight-saving time applies is left to the zone
// rules. -1 when the date lies outside the 32-bit time.
int32_t TimeMake(int day, int month, int year);
// The local time of a record's date and clock time, converted like TimeMake.
int32_t TimeFromSystemTime(const SystemTime* st);

// Calendar parts of a time (0 = now).
int TimeBreakDown(int32_t time);  // converts; always 0
int TimeSecondsOfDay(int32_t time);  // hour * 3600 + minute * 60 + second
int TimeWeekday(int32_t time);       // 0 Sunday to 6 Saturday
const char* TimeWeekdayName(int32_t time);  // "Sonntag" ... "Samstag"
int TimeHour(int32_t time);
int TimeMinute(int32_t time);
int TimeSecond(int32_t time);
int TimeDay(int32_t time);    // 1 to 31
int TimeMonth(int32_t time);  // 1 to 12
const char* TimeMonthName(int32_t time);  // "Januar" ... "Dezember"
int TimeYear(int32_t time);   // four digits

// German texts (time 0 = now).
// "hh:mm Uhr" for a time of today, else "d.m., hh:mm Uhr"; static buffer.
const char* TimeFormatShort(int32_t time);
// "14. M\xE4rz 2024"; static buffer.
const char* TimeFormatDate(int32_t time);
// "14. M\xE4rz 2024, 09:05:00 Uhr".
char* TimeFormatDateTime(int32_t time, char* buffer, size_t size);
// "14.03.2024 09:05:00", the form of log time stamps.
char* TimeFormatStamp(int32_t time, char* buffer, size_t size);
// strftime of the local time with the given format.
char* TimeFormat(int32_t time, char* buffer, size_t size, const char* format);
// The time relative to a reference (0 = now): "nie" for time 0; "vor 5
// Minuten", "in 45 Sekunden", "vor 3 Stunden" below a day; from a day on
// "gestern, 17:30 Uhr", "morgen, 08:00 Uhr" for the calendar day before or
// after the reference's, else "14.03., 09:05 Uhr" within the reference's
// year and "14.03.2023, 09:05 Uhr" outside it.
char* TimeFormatRelative(char* buffer, size_t size, int32_t time, int32_t reference);
// HTTP date in UTC: "Fri, 02 Jan 1970 00:00:00 GMT".
char* TimeFormatRfc1123(int32_t time, char* buffer, size_t size);
