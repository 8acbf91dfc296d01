#pragma once

// Time texts: RFC 3339 in UTC or local time, the SQLite "YYYY-MM-DD HH:MM:SS" form, the local
// date-and-time form of values and records, strftime-style patterns, and reading them back.
//
// Fractions of a second follow one rule everywhere: none when zero, else a point and 3, 6 or 9
// digits, the fewest that hold the value exactly (.250, .000001, .123456700).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::text {

// A broken-down date and time. `utc_offset_seconds` is local time minus UTC (0 for UTC).
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999
  std::int32_t utc_offset_seconds = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// An instant as whole seconds since 1970-01-01 00:00:00 UTC plus nanoseconds; it spans far more
// years than system_clock::time_point does.
struct EpochTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999, always forward from `seconds`
  friend bool operator==(const EpochTime&, const EpochTime&) = default;
};

EpochTime to_epoch_time(std::chrono::system_clock::time_point tp);
// Milliseconds since the epoch, negative ones included.
EpochTime epoch_time_from_millis(std::int64_t millis);
// Nullopt when the instant lies outside what time_point holds (about 1678 to 2262).
std::optional<std::chrono::system_clock::time_point> to_time_point(EpochTime t);

// Calendar conversion (proleptic Gregorian, any year).
CivilTime utc_civil(EpochTime t);
// The zone the operating system reports as local for that instant (TZ respected, daylight saving
// included). Nullopt when the system cannot convert it (its year does not fit).
std::optional<CivilTime> local_civil(EpochTime t);
// The instant of a civil time; `utc_offset_seconds` is taken into account. Fields are not checked.
EpochTime epoch_time_of(const CivilTime& c);

// Pieces. A year from 0 to 9999 has four digits; any other carries its sign and at least four
// digits (+10000, -0001).
std::string year_text(std::int64_t year);
std::string fraction_text(std::uint32_t nanos);            // "", ".123", ".123456" or ".123456789"
std::string offset_text(std::int32_t utc_offset_seconds);  // "+00:00", "+08:00", "-03:30"
std::string date_text(std::int64_t year, unsigned month, unsigned day);  // 2024-01-15
std::string time_of_day_text(unsigned hour, unsigned minute, unsigned second,
                             std::uint32_t nanos);  // 10:30:00.250

// The same two texts written into `out` (room for kDateTextRoom and kTimeOfDayTextRoom bytes),
// answering the end: for the cells of a long result, no text made per value.
inline constexpr std::size_t kDateTextRoom = 48;
inline constexpr std::size_t kTimeOfDayTextRoom = 64;
char* put_date_text(char* out, std::int64_t year, unsigned month, unsigned day);
char* put_time_of_day_text(char* out, unsigned hour, unsigned minute, unsigned second, std::uint32_t nanos);

// "YYYY-MM-DD HH:MM:SS" plus the fraction; no offset.
std::string date_time_text(const CivilTime& c);
// "YYYY-MM-DDTHH:MM:SS" plus the fraction and the offset, never "Z".
std::string rfc3339_text(const CivilTime& c);

// 2026-12-15T03:25:19.123+00:00
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);
std::string rfc3339_utc_now();
// The local wall-clock time with its numeric offset: 2026-12-15T11:25:19.123+08:00. Falls back to
// the UTC form when the system cannot convert the instant.
std::string rfc3339_local(std::chrono::system_clock::time_point tp);
std::string rfc3339_local_now();

// The database's current-timestamp form, UTC, whole seconds: 2026-12-15 03:25:19
std::string format_sqlite_utc(std::chrono::system_clock::time_point tp);
std::string sqlite_utc_now();

// Local date and time, fraction by the common rule: 2024-05-01 13:45:07.123
std::string local_date_time_text(std::chrono::system_clock::time_point tp);
// Nullopt when the system cannot convert the instant.
std::optional<std::string> local_date_time_text(EpochTime t);

// strftime patterns (glibc conversions) plus these, as the log and record texts use them:
//   %.f   the fraction by the common rule, with its point ("" when zero)
//   %.3f %.6f %.9f   a point and exactly 3, 6 or 9 digits (truncated)
//   %3f %6f %9f      the same digits without the point
//   %:z   the offset as +08:00
// format_local(tp, "%Y-%m-%d %H:%M:%S%.3f") gives 2024-05-01 13:45:07.123.
std::string format_utc(std::chrono::system_clock::time_point tp, std::string_view pattern);
std::string format_local(std::chrono::system_clock::time_point tp, std::string_view pattern);
std::string format_civil(const CivilTime& c, std::string_view pattern);

// RFC 3339 with its offset: date, "T", "t" or a blank, hh:mm:ss, an optional fraction of one or
// more digits (beyond nine ignored), then "Z", "z" or +hh:mm / -hh:mm; nothing may follow. A
// second of 60 (a leap second) counts as the next second's start.
std::optional<EpochTime> parse_rfc3339_epoch(std::string_view text);
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Exactly "YYYY-MM-DD HH:MM:SS", read as UTC.
std::optional<std::chrono::system_clock::time_point> parse_sqlite_utc(std::string_view text);

}  // namespace vn::text
