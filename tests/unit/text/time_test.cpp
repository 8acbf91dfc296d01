/*
 * Checks the conversions between instants, calendar fields and texts, in UTC and in local time. An
 * instant is either a system_clock time_point or an EpochTime of seconds and nanoseconds, which
 * reaches years that a time_point cannot hold. Tests that depend on the time zone hold a ScopedTz
 * while they run, because TZ is shared by the whole process. Parsing is tested against accepted
 * and refused forms, and the calendar by converting there and back.
 */
#include "text/time.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vn::text {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The sum is made in 64-bit nanoseconds, so seconds must stay within about 9.2 thousand million
// either side of 1970. Negative nanos are allowed: at(0, -1) is the last nanosecond of 1969. The
// cast fits clocks whose own unit is coarser.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(seconds * 1'000'000'000 + nanos)));
}

constexpr std::int64_t k20261215T032519 = 1'797'305'119;
constexpr std::int64_t k20231114T221320 = 1'700'000'000;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv can invalidate the pointer. If TZ was not set, saved_
    // stays empty, which differs from a TZ set to an empty text.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library take up the changed variable; without it, local conversions could
    // go on using the former zone.
    tzset();
  }
  ~ScopedTz() {
    // An unset TZ is restored by removing the variable, since setting it to an empty text would
    // not be the same state.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Rfc3339Utc, FractionHasTheFewestOf369Digits) {
  const struct {
    std::int64_t nanos;
    const char* expected;
  } cases[] = {
      {0, "2026-12-15T03:25:19+00:00"},
      {123'000'000, "2026-12-15T03:25:19.123+00:00"},
      {500'000'000, "2026-12-15T03:25:19.500+00:00"},
      {123'456'000, "2026-12-15T03:25:19.123456+00:00"},
      {1'000, "2026-12-15T03:25:19.000001+00:00"},
      {123'456'789, "2026-12-15T03:25:19.123456789+00:00"},
      {123'456'700, "2026-12-15T03:25:19.123456700+00:00"},  // a 100 ns clock tick
      {1, "2026-12-15T03:25:19.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(k20261215T032519, c.nanos)), c.expected);
  EXPECT_EQ(rfc3339_utc(at(0)), "1970-01-01T00:00:00+00:00");
  // Seconds round down, not towards zero: one nanosecond before the epoch is second -1 with
  // 999'999'999 nanoseconds.
  EXPECT_EQ(rfc3339_utc(at(0, -1)), "1969-12-31T23:59:59.999999999+00:00");
  // 2000 is divisible by 400, so this century year has a 29 February.
  EXPECT_EQ(rfc3339_utc(at(951'782'400)), "2000-02-29T00:00:00+00:00");
}

TEST(Rfc3339Utc, NowReadsBackAndIsUtc) {
  const auto before = system_clock::now();
  const std::string text = rfc3339_utc_now();
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  const auto back = parse_rfc3339(text);
  ASSERT_TRUE(back.has_value()) << text;
  // Holds as long as the text carries the clock's full resolution. A fraction cut to milliseconds
  // could read back earlier than the time taken before it.
  EXPECT_GE(*back, before);
}

TEST(SqliteUtc, WholeSecondsWithABlank) {
  // The fraction is dropped, not rounded up into the next second.
  EXPECT_EQ(format_sqlite_utc(at(k20261215T032519, 999'999'999)), "2026-12-15 03:25:19");
  EXPECT_EQ(format_utc(at(k20261215T032519), "%Y-%m-%d %H:%M:%S"), "2026-12-15 03:25:19");
  EXPECT_EQ(sqlite_utc_now().size(), 19u);
  EXPECT_EQ(parse_sqlite_utc("2026-12-15 03:25:19"), at(k20261215T032519));
  // The form is exact: a T, a fraction, missing seconds or a leading blank is refused. So is
  // second 60, which the RFC 3339 parser below accepts.
  for (const char* bad : {"2026-12-15T03:25:19", "2026-12-15 03:25:19.1", "2026-12-15 03:25",
                          "2026-13-01 00:00:00", "2026-12-15 03:25:60", " 2026-12-15 03:25:19", ""}) {
    EXPECT_FALSE(parse_sqlite_utc(bad).has_value()) << bad;
  }
}

TEST(LocalTime, FollowsTzWithItsOffset) {
  // The sign in a POSIX zone text is reversed: CST-8 lies eight hours east of UTC. 22:13:20 UTC
  // therefore reads 06:13:20 on the next day.
  ScopedTz tz("CST-8");  // UTC+8, no daylight saving
  EXPECT_EQ(local_date_time_text(at(k20231114T221320)), "2023-11-15 06:13:20");
  EXPECT_EQ(local_date_time_text(at(k20231114T221320, 123'000'000)), "2023-11-15 06:13:20.123");
  EXPECT_EQ(local_date_time_text(at(k20231114T221320, 250'000'000)), "2023-11-15 06:13:20.250");
  EXPECT_EQ(local_date_time_text(at(k20231114T221320, 1'000)), "2023-11-15 06:13:20.000001");
  EXPECT_EQ(local_date_time_text(epoch_time_from_millis(1'700'000'000'123)), "2023-11-15 06:13:20.123");
  EXPECT_EQ(rfc3339_local(at(k20261215T032519, 123'000'000)), "2026-12-15T11:25:19.123+08:00");
  EXPECT_EQ(format_local(at(k20231114T221320), "%H:%M"), "06:13");
  EXPECT_EQ(format_local(at(k20231114T221320, 7'000'000), "%Y-%m-%d %H:%M:%S%.3f %:z"),
            "2023-11-15 06:13:20.007 +08:00");
}

TEST(LocalTime, DaylightSavingOfTheInstant) {
  // The changeover rules stand in the zone text itself, so no zone database is needed: summer time
  // runs from the second Sunday in March to the first Sunday in November.
  ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(rfc3339_local(at(1'705'320'000)), "2024-01-15T07:00:00-05:00");  // 12:00 UTC in winter
  EXPECT_EQ(rfc3339_local(at(1'719'835'200)), "2024-07-01T08:00:00-04:00");  // 12:00 UTC in summer
  const auto local = local_civil(EpochTime{1'719'835'200, 5});
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->utc_offset_seconds, -4 * 3600);
  EXPECT_EQ(local->nanos, 5u);
  // The way back subtracts the stored offset: 08:00 at -04:00 is 12:00 UTC again. The 5
  // nanoseconds pass through both conversions.
  EXPECT_EQ(epoch_time_of(*local), (EpochTime{1'719'835'200, 5}));
}

TEST(LocalTime, UtcZoneWritesPlusZero) {
  ScopedTz tz("UTC0");
  // A zero offset is written as +00:00, not as Z.
  EXPECT_EQ(rfc3339_local(at(k20261215T032519)), "2026-12-15T03:25:19+00:00");
}

TEST(TimePatterns, FractionAndOffsetExtensions) {
  // The last field is the UTC offset in seconds, here 19800 for +05:30.
  const CivilTime c{2024, 5, 1, 13, 45, 7, 123'456'789, 5 * 3600 + 30 * 60};
  // Shorter fractions are cut, not rounded: six digits of .123456789 are .123456. A point in the
  // directive puts a point in the output. A lone % at the end of the pattern is kept. Day 122 is 1
  // May of a leap year: 31 + 29 + 31 + 30 + 1.
  const struct {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2024-05-01 13:45:07"},
      {"%.f", ".123456789"},
      {"%.3f|%.6f|%.9f", ".123|.123456|.123456789"},
      {"%3f|%6f|%9f", "123|123456|123456789"},
      {"%:z", "+05:30"},
      {"%a %b %j %%", "Wed May 122 %"},
      {"100%", "100%"},
      {"", ""},
  };
  for (const auto& p : cases) EXPECT_EQ(format_civil(c, p.pattern), p.expected) << p.pattern;
  CivilTime whole = c;
  whole.nanos = 0;
  // Without a fraction %.f writes nothing, not even the point, while %.3f keeps its three digits.
  EXPECT_EQ(format_civil(whole, "%S%.f"), "07");
  EXPECT_EQ(format_civil(whole, "%S%.3f"), "07.000");
}

TEST(CivilTime, YearsOutsideFourDigitsCarryTheirSign) {
  EXPECT_EQ(year_text(0), "0000");
  EXPECT_EQ(year_text(999), "0999");
  EXPECT_EQ(year_text(9999), "9999");
  EXPECT_EQ(year_text(10000), "+10000");
  EXPECT_EQ(year_text(262142), "+262142");
  // The padding to four digits does not count the sign.
  EXPECT_EQ(year_text(-1), "-0001");
  EXPECT_EQ(year_text(-262143), "-262143");
  EXPECT_EQ(date_time_text(utc_civil(EpochTime{253'402'300'800, 0})), "+10000-01-01 00:00:00");
  // One second before the year 0000 begins. The count has a year zero, so the year before it is
  // -0001.
  EXPECT_EQ(date_time_text(utc_civil(EpochTime{-62'167'219'201, 0})), "-0001-12-31 23:59:59");
}

TEST(CivilTime, DateTimeTextsKeepTheirFieldWidths) {
  struct Case {
    CivilTime c;
    const char* expected;
  };
  // The initialisers leave out the UTC offset. In the last row the nanoseconds are 2000 whole
  // milliseconds, so the fraction is written as .2000, wider than its usual three digits.
  const Case cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, "0001-01-01 00:00:00"},
      {{9999, 12, 31, 23, 59, 59, 999'999'900}, "9999-12-31 23:59:59.999999900"},
      {{2024, 3, 5, 7, 8, 9, 120'000'000}, "2024-03-05 07:08:09.120"},
      {{2024, 3, 5, 7, 8, 9, 1'000}, "2024-03-05 07:08:09.000001"},
      {{2024, 3, 5, 7, 8, 9, 5}, "2024-03-05 07:08:09.000000005"},
      // Out-of-range fields (never made by the conversions) are written whole, not cut.
      {{2024, 100, 5, 123, 8, 9, 2'000'000'000}, "2024-100-05 123:08:09.2000"},
  };
  for (const auto& k : cases) EXPECT_EQ(date_time_text(k.c), k.expected);
  EXPECT_EQ(time_of_day_text(7, 8, 9, 0), "07:08:09");
  EXPECT_EQ(fraction_text(0), "");
}

TEST(CivilTime, CalendarRoundTripsOverAWideRange) {
  // An ASSERT in a lambda ends that call alone, so the loops below go on and report further
  // instants.
  const auto check = [](std::int64_t s) {
    const EpochTime t{s, 42};
    const CivilTime c = utc_civil(t);
    ASSERT_EQ(epoch_time_of(c), t) << s;
    ASSERT_TRUE(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour < 24) << s;
  };
  // Years -262143..262143 in steps of about 46 years, then every day (plus a drift) from 1600 to 2500.
  for (std::int64_t s = -8'334'601'228'800; s < 8'210'298'326'400; s += 1'468'800'000 + 12'345) check(s);
  for (std::int64_t s = -11'676'096'000; s < 16'725'225'600; s += 86'400 + 7) check(s);
  EXPECT_EQ(utc_civil(EpochTime{951'868'799, 0}), (CivilTime{2000, 2, 29, 23, 59, 59, 0, 0}));
  // 2100 is not a leap year, so this midnight follows 28 February directly.
  EXPECT_EQ(utc_civil(EpochTime{4'107'542'400, 0}), (CivilTime{2100, 3, 1, 0, 0, 0, 0, 0}));
}

TEST(EpochTime, MillisAndTimePoints) {
  EXPECT_EQ(epoch_time_from_millis(1'500), (EpochTime{1, 500'000'000}));
  // -1 ms is second -1 plus 999 ms: the nanoseconds stay non-negative before the epoch too.
  EXPECT_EQ(epoch_time_from_millis(-1), (EpochTime{-1, 999'000'000}));
  EXPECT_EQ(to_epoch_time(at(0, -1)), (EpochTime{-1, 999'999'999}));
  EXPECT_EQ(to_time_point(EpochTime{k20261215T032519, 7}), at(k20261215T032519, 7));
  EXPECT_FALSE(to_time_point(EpochTime{253'402'300'800, 0}).has_value());  // year 10000
}

TEST(ParseRfc3339, AcceptsTheFormWithAnOffset) {
  // An offset is subtracted to get UTC: 11:25:19 at +08:00 is 03:25:19, and 23:55:19 at -03:30 is
  // 03:25:19 on the next day. The leap second 23:59:60 gets the same number as the second after
  // it, 2017-01-01 00:00:00.
  const struct {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"2026-12-15T03:25:19+00:00", k20261215T032519, 0},
      {"2026-12-15T03:25:19Z", k20261215T032519, 0},
      {"2026-12-15t03:25:19z", k20261215T032519, 0},
      {"2026-12-15 03:25:19+00:00", k20261215T032519, 0},
      {"2026-12-15T11:25:19.5+08:00", k20261215T032519, 500'000'000},
      {"2026-12-14T23:55:19.123456789-03:30", k20261215T032519, 123'456'789},
      {"2026-12-15T03:25:19.1234567891234Z", k20261215T032519, 123'456'789},  // digits past nine dropped
      {"2026-12-15T03:25:59.5Z", k20261215T032519 + 40, 500'000'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800, 0},  // leap second
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339_epoch(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, (EpochTime{c.seconds, c.nanos})) << c.text;
  }
  EXPECT_EQ(parse_rfc3339("2026-12-15T03:25:19.123456789+00:00"), at(k20261215T032519, 123'456'789));
}

TEST(ParseRfc3339, RefusesOtherForms) {
  // Each text breaks one part of the form, so a parser that skips a single check accepts one of
  // them.
  for (const char* bad : {
           "2026-12-15T03:25:19",        // no offset
           "2026-12-15 03:25:19",        // the SQLite form
           "2026-12-15T03:25:19+0000",   // offset without colon
           "2026-12-15T03:25:19+24:00",  // offset hour
           "2026-12-15T03:25:19.Z",      // point without digits
           "2026-12-15T03:25Z",          // no seconds
           "2026-12-15T03:25:19Z ",      // trailing blank
           "2026-12-15_03:25:19Z",       // separator
           "2026-02-29T00:00:00Z",       // not a leap year
           "2026-12-15T24:00:00Z",       // hour
           "2026-12-15T23:60:00Z",       // minute
           "2026-12-15T23:59:61Z",       // second
           "26-12-15T03:25:19Z",         // two-digit year
           "+2026-12-15T03:25:19Z",      // sign
           "",
       }) {
    EXPECT_FALSE(parse_rfc3339_epoch(bad).has_value()) << bad;
  }
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z").has_value());  // beyond time_point
}

}  // namespace
}  // namespace vn::text
