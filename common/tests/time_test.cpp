// Tests of the time conversions and the German date texts. The test main
// sets TZ=Europe/Berlin; tests that change the zone put it back.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/time.h"

namespace {

// Switches the process's time zone for one scope.
class Zone {
 public:
  // The C library may keep using the zone it has already read, so tzset must follow setenv before
  // the next local conversion.
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the fixed Berlin zone, not the one found at construction, so Zone objects must not
  // be nested: the end of an inner one would leave the outer scope in Berlin time.
  ~Zone() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

constexpr int32_t kHour = 3600;
// A nominal day. Adding multiples of it keeps the clock time only while no summer time change lies
// in between.
constexpr int32_t kDay = 86400;

}  // namespace

TEST(TimeMake, LocalMidnightWithTheZoneDecidingSummerTime) {
  struct Case {
    int day, month, year;
    int32_t want;
  } cases[] = {
      {14, 3, 2024, 1710370800},   // winter: 13.03. 23:00 UTC
      {1, 7, 2024, 1719784800},    // summer: 30.06. 22:00 UTC
      {31, 3, 2024, 1711839600},   // day summer time begins, midnight still winter
      {27, 10, 2024, 1729980000},  // day summer time ends, midnight still summer
      {0, 13, 2020, 1606777200},   // clamped to 1 December 2020
      {32, 0, 2024, 1706655600},   // clamped to 31 January 2024
      {19, 1, 2038, 2147468400},   // last midnight of the 32-bit time
      {20, 1, 2038, -1},
      {1, 1, 1800, -1},            // 1900, before the 32-bit time
  };
  // The zone offset shows in the wanted values: midnight of 1 July is 22:00 UTC, that of 14 March
  // 23:00 UTC. The midnight after 19 January 2038 would be 2147468400 + 86400 = 2147554800, above
  // the int32_t maximum of 2147483647, hence -1.
  for (const auto& c : cases) {
    EXPECT_EQ(TimeMake(c.day, c.month, c.year), c.want) << c.day << "." << c.month << "." << c.year;
    // -1 is the failure result here, not a time, so it has no seconds of the day to check.
    if (c.want != -1) {
      EXPECT_EQ(TimeSecondsOfDay(c.want), 0);
    }
  }
}

TEST(TimeFromSystemTime, LocalClockTimeInWinterSummerAndAfterTheChange) {
  struct Case {
    // The third value of each initializer is the weekday and the fourth the day: {2024, 7, 1, 1,
    // ...} is Monday, 1 July. The last one is milliseconds, and 999 of them must be dropped, not
    // rounded up to the next second.
    SystemTime st;
    int32_t want;
  } cases[] = {
      {{2024, 1, 1, 15, 8, 0, 0, 0}, 1705302000},
      {{2024, 7, 1, 1, 14, 30, 15, 999}, 1719837015},
      {{2024, 3, 0, 31, 3, 0, 0, 0}, 1711846800},  // first second of summer time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeFromSystemTime(&c.st), c.want) << c.want;
  }
}

TEST(TimeParts, GermanMonthAndWeekdayNames) {
  // The umlaut is the single byte E4, not a two-byte UTF-8 sequence. The escape ends before the r
  // because r is no hex digit.
  const char* months[] = {"Januar", "Februar", "M\xE4rz",    "April",   "Mai",      "Juni",
                          "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  for (int m = 1; m <= 12; ++m) {
    // Adding hours to midnight gives the same clock time here because no 15th of a month in 2024
    // is a day on which Berlin changes its clocks. The sum 36000 + 1200 + 30 is the 37230 expected
    // below.
    int32_t t = TimeMake(15, m, 2024) + 10 * kHour + 20 * 60 + 30;
    EXPECT_EQ(TimeMonth(t), m);
    EXPECT_STREQ(TimeMonthName(t), months[m - 1]);
    EXPECT_EQ(TimeDay(t), 15);
    EXPECT_EQ(TimeYear(t), 2024);
    EXPECT_EQ(TimeHour(t), 10);
    EXPECT_EQ(TimeMinute(t), 20);
    EXPECT_EQ(TimeSecond(t), 30);
    EXPECT_EQ(TimeSecondsOfDay(t), 37230);
  }
  const char* weekdays[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                            "Donnerstag", "Freitag", "Samstag"};
  for (int d = 0; d < 7; ++d) {
    // The seven days run from 10 to 16 March, before the change on the 31st, so whole days can be
    // added. Noon keeps each time well inside its day.
    int32_t t = 1710025200 + d * kDay + 12 * kHour;  // from Sunday 10 March 2024
    EXPECT_EQ(TimeWeekday(t), d);
    EXPECT_STREQ(TimeWeekdayName(t), weekdays[d]);
  }
  // The names do not follow the process locale.
  EXPECT_STREQ(TimeMonthName(1710370800), "M\xE4rz");
  // Time 0 stands for the current time in these functions, not for 1970.
  EXPECT_EQ(TimeYear(0), TimeYear(TimeNow()));
}

TEST(TimeFormat, FixedTexts) {
  const int32_t t = 1710403500;  // 14.03.2024 09:05:00
  char buf[64];
  struct Case {
    const char* name;
    // A std::string, so each text is copied as soon as it is made. The calls share buf or an
    // internal buffer, and a later one may overwrite the text of an earlier one.
    std::string got;
    std::string want;
  } cases[] = {
      {"date", TimeFormatDate(t), "14. M\xE4rz 2024"},
      {"date and time", TimeFormatDateTime(t, buf, sizeof buf), "14. M\xE4rz 2024, 09:05:00 Uhr"},
      {"date and time, own buffer", TimeFormatDateTime(t, nullptr, 0),
       "14. M\xE4rz 2024, 09:05:00 Uhr"},
      {"date and time, cut", TimeFormatDateTime(t, buf, 8), "14. M\xE4r"},
      {"stamp", TimeFormatStamp(t, buf, sizeof buf), "14.03.2024 09:05:00"},
      {"stamp, own buffer", TimeFormatStamp(t, buf, 0), "14.03.2024 09:05:00"},
      {"strftime", TimeFormat(t, buf, sizeof buf, "%Y-%m-%d %H:%M"), "2024-03-14 09:05"},
      {"strftime, cut", TimeFormat(t, buf, 5, "%Y-%m-%d %H:%M"), "2024"},
      {"last winter second", TimeFormatDateTime(1711846799, buf, sizeof buf),
       "31. M\xE4rz 2024, 01:59:59 Uhr"},
      {"first summer second", TimeFormatDateTime(1711846800, buf, sizeof buf),
       "31. M\xE4rz 2024, 03:00:00 Uhr"},
      {"short, summer", TimeFormatShort(1719837015), "1.7., 14:30 Uhr"},
  };
  // The size includes the terminator: 8 leaves seven characters, "14. M\xE4r", and 5 leaves
  // "2024". Plain strftime promises no usable text when the result does not fit, so the cut case
  // pins down that TimeFormat still delivers the beginning. A size of 0 selects the internal
  // buffer even when buf is given.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
  // The clock reading counts, not the time elapsed: only 7200 seconds have passed since midnight,
  // but the clock already shows 03:00.
  EXPECT_EQ(TimeSecondsOfDay(1711846800), 3 * kHour);
}

TEST(TimeFormatShort, TodayOnlyForTodaysDateOfThisYear) {
  int32_t todayMidnight = TimeMake(TimeDay(0), TimeMonth(0), TimeYear(0));
  // On a day with a clock change this is 11:00 or 13:00, still the same date. The wanted texts
  // therefore take the hour from the time itself.
  int32_t todayNoon = todayMidnight + 12 * kHour;
  int32_t yesterdayNoon = todayMidnight - 12 * kHour;
  // The same day of the year, one year back.
  struct tm now {};
  time_t n = time(nullptr);
  localtime_r(&n, &now);
  // tm_yday counts from 0, so adding it to 1 January lands on the same day number of last year. A
  // comparison of day numbers without the year would wrongly treat this time as today.
  int32_t lastYearNoon = TimeMake(1, 1, TimeYear(0) - 1) + now.tm_yday * kDay + 12 * kHour;
  auto clock = [](int32_t t) {
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d Uhr", TimeHour(t), TimeMinute(t));
    return std::string(text);
  };
  auto dayMonth = [&](int32_t t) {
    return std::to_string(TimeDay(t)) + "." + std::to_string(TimeMonth(t)) + "., " + clock(t);
  };
  struct Case {
    int32_t time;
    std::string want;
  } cases[] = {
      {todayNoon, clock(todayNoon)},
      {yesterdayNoon, dayMonth(yesterdayNoon)},
      {lastYearNoon, dayMonth(lastYearNoon)},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(TimeFormatShort(c.time), c.want.c_str()) << c.time;
  }
}

TEST(TimeFormatRelative, GermanTextsAroundAReference) {
  const int32_t noon = 1718186400;       // Wednesday 12.06.2024 12:00 (summer)
  // Going back 90000 seconds, or 25 hours, from this noon crosses the change and gives 10:00 the
  // day before, where an ordinary day would give 11:00.
  const int32_t dstNoon = 1711879200;    // 31.03.2024 12:00, a 23-hour day
  const int32_t newYear = 1735722000;    // 01.01.2025 10:00
  const int32_t oldYear = 1735635600;    // 31.12.2024 10:00
  struct Case {
    int32_t time, reference;
    const char* want;
  } cases[] = {
      {noon, noon, "vor 0 Sekunden"},
      {noon - 1, noon, "vor 1 Sekunde"},
      {noon - 59, noon, "vor 59 Sekunden"},
      {noon - 60, noon, "vor 1 Minute"},
      {noon - 3599, noon, "vor 59 Minuten"},
      {noon - 3600, noon, "vor 1 Stunde"},
      {noon - 86399, noon, "vor 23 Stunden"},
      {noon + 45, noon, "in 45 Sekunden"},
      {noon + 7200, noon, "in 2 Stunden"},
      {noon - 90000, noon, "gestern, 11:00 Uhr"},
      {noon + 90000, noon, "morgen, 13:00 Uhr"},
      {noon - 3 * kDay, noon, "09.06., 12:00 Uhr"},
      {noon + 10 * kDay, noon, "22.06., 12:00 Uhr"},
      // One year and a day back is not "gestern" (same day of the year + 1).
      {noon - 366 * kDay, noon, "12.06.2023, 12:00 Uhr"},
      {noon - 365 * kDay, noon, "13.06.2023, 12:00 Uhr"},
      {newYear - 26 * kHour, newYear, "gestern, 08:00 Uhr"},
      {oldYear + 26 * kHour, oldYear, "morgen, 12:00 Uhr"},
      {newYear - 5 * kDay, newYear, "27.12.2024, 10:00 Uhr"},
      {dstNoon - 90000, dstNoon, "gestern, 10:00 Uhr"},
      {0, noon, "nie"},
  };
  // Below one day the distance is cut to whole units: 3599 seconds are 59 minutes, 86399 are 23
  // hours. From one day on the calendar decides: neighbouring days get a word, even across New
  // Year, other days of the reference's year a date without the year, and the rest a full date. A
  // time of 0 means never, unlike a reference of 0.
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_STREQ(TimeFormatRelative(buf, sizeof buf, c.time, c.reference), c.want)
        << c.time << " " << c.reference;
  }
  char small[6];
  EXPECT_STREQ(TimeFormatRelative(small, sizeof small, noon - 300, noon), "vor 5");
  EXPECT_STREQ(TimeFormatRelative(nullptr, 0, noon - 300, noon), "vor 5 Minuten");
  // Reference 0 is now.
  char buf[64];
  // If the clock ticks between the two readings, the distance becomes 7201 seconds, which is still
  // two whole hours.
  EXPECT_STREQ(TimeFormatRelative(buf, sizeof buf, TimeNow() - 7200, 0), "vor 2 Stunden");
}

TEST(TimeFormatRfc1123, SameUtcTextInEveryZone) {
  struct Case {
    int32_t time;
    const char* want;
  } cases[] = {
      {86400, "Fri, 02 Jan 1970 00:00:00 GMT"},
      {1719837015, "Mon, 01 Jul 2024 12:30:15 GMT"},
      {1711846799, "Sun, 31 Mar 2024 00:59:59 GMT"},
      {INT32_MAX, "Tue, 19 Jan 2038 03:14:07 GMT"},
  };
  // New York lies behind UTC and Kiritimati 14 hours ahead, so a text built from local time would
  // show another hour and often another date.
  for (const char* tz : {"Europe/Berlin", "America/New_York", "Pacific/Kiritimati"}) {
    Zone zone(tz);
    for (const auto& c : cases) {
      char buf[64];
      EXPECT_STREQ(TimeFormatRfc1123(c.time, buf, sizeof buf), c.want) << tz;
    }
  }
  char buf[64];
  // 0 means now here too, which is why the table starts at 86400. The text changes with the clock,
  // so only its fixed length and ending are checked.
  std::string now = TimeFormatRfc1123(0, buf, sizeof buf);
  EXPECT_EQ(now.size(), 29u);
  EXPECT_EQ(now.substr(25), " GMT");
}

TEST(TimeZoneOffset, FollowsTheZone) {
  struct Case {
    const char* tz;
    int32_t want;  // -1: either of the two Berlin offsets
  } cases[] = {{"UTC", 0}, {"Asia/Kolkata", 19800}, {"America/Caracas", -14400}, {"Europe/Berlin", -1}};
  for (const auto& c : cases) {
    Zone zone(c.tz);
    int32_t offset = TimeZoneOffset();
    // The offset is the one in force now, so the season of the test run decides between 3600 and
    // 7200.
    if (c.want == -1) {
      EXPECT_TRUE(offset == 3600 || offset == 7200) << offset;
    } else {
      EXPECT_EQ(offset, c.want) << c.tz;
    }
    // The value converted lies in January 1970, yet the current offset is expected, not the one
    // valid at that date.
    EXPECT_EQ(TimeUtcToLocal(1000000), 1000000 + offset);
    EXPECT_EQ(TimeLocalToUtc(1000000), 1000000 - offset);
  }
}
