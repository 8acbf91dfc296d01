/*
 * Converts instants between system_clock time points, seconds with nanoseconds, and broken-down
 * calendar times, and writes and reads them as text. Writing runs from a time point through
 * to_epoch_time to utc_civil or local_civil, then through the put_ writers, or through format_tm
 * when a strftime pattern is given. Reading goes the other way: a Reader walks the text,
 * read_date_time fills a CivilTime, and epoch_time_of turns that into an instant. Splitting an
 * instant uses floor_div, so nanoseconds count forward from their second before 1970 too. Local
 * conversions depend on the C library's process-wide time zone, which tzset reloads.
 */
#include "text/time.h"
#include "text/local_zone.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace vn::text {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds towards minus infinity, where C++ division rounds towards zero. With a = -1 and b =
// 1'000'000'000, q is 0 and the remainder is -1, so the answer is -1 and the caller's a - q * b
// comes to 999'999'999 instead of a negative count.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of a counted year. 1970-01-01 becomes year 1969, era 4, yoe 369 and doy 306, so
  // doe is 135'080 and 4 * 146'097 + 135'080 - 719'468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // spill into the next one. For 1970-01-01, doe is 135'080 and (135'080 - 92 + 3 - 0) / 365 gives
  // 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February. They belong to the next
  // calendar year, which is why y then gains the 1 that days_from_civil took off.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool is_leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12 because it indexes the table; read_date_time checks the month before calling
// this. February has 28 days in 1900 and 29 in 2000.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// A tm counts years from 1900 and months from 0, and has no field below the second, so the
// nanoseconds travel beside it.
CivilTime civil_from_tm(const std::tm& tm, std::uint32_t nanos) {
  CivilTime c;
  c.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  c.month = static_cast<unsigned>(tm.tm_mon + 1);
  c.day = static_cast<unsigned>(tm.tm_mday);
  c.hour = static_cast<unsigned>(tm.tm_hour);
  c.minute = static_cast<unsigned>(tm.tm_min);
  c.second = static_cast<unsigned>(tm.tm_sec);
  c.nanos = nanos;
  c.utc_offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return c;
}

// localtime_r alone keeps the zone read earlier; tzset picks up a changed TZ (or, with TZ unset,
// a changed system zone file, at the cost of a file check).
bool local_tm(std::int64_t seconds, std::tm& out, bool reread_zone = true) {
  // Where time_t is narrower than 64 bits, the cast below would change a large value, so such a
  // value is refused first.
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
    return false;
  const auto tt = static_cast<std::time_t>(seconds);
  if (reread_zone) tzset();
  // Null comes back when the year does not fit tm_year; callers then answer nullopt or fall back
  // to UTC.
  return localtime_r(&tt, &out) != nullptr;
}

// tm_wday and tm_yday are worked out here because strftime reads them for conversions such as %a
// and %j and does not derive them from the date.
std::tm tm_from_civil(const CivilTime& c) {
  std::tm tm{};
  const std::int64_t days = days_from_civil(c.year, c.month, c.day);
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(c.hour);
  tm.tm_min = static_cast<int>(c.minute);
  tm.tm_sec = static_cast<int>(c.second);
  // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive before the second
  // remainder: day -1 gives 10 % 7 = 3, a Wednesday.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - days_from_civil(c.year, 1, 1));
  // A CivilTime does not say whether daylight saving was in force, and a negative flag means
  // unknown to the C library.
  tm.tm_isdst = -1;
  tm.tm_gmtoff = c.utc_offset_seconds;
  return tm;
}

// Digits are cut off, not rounded: 999'999'999 at 3 digits gives 999, so the text cannot claim a
// second that has not come. A count other than 3 or 6 gives nine digits.
std::string fraction_digits(std::uint32_t nanos, int digits) {
  switch (digits) {
    case 3:
      return fmt::format("{:03}", nanos / 1'000'000);
    case 6:
      return fmt::format("{:06}", nanos / 1'000);
    default:
      return fmt::format("{:09}", nanos);
  }
}

bool is_strftime_flag(char c) {
  return c == '-' || c == '_' || c == '0' || c == '^' || c == '#';
}

// Copies plain text and takes each % in turn: first the extra fraction and offset forms, then one
// strftime conversion at a time. The extra forms must be tried first, since the strftime scan
// would read the 3 of %3f as a width.
std::string format_tm(const std::tm& tm, std::uint32_t nanos, std::int32_t offset, std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    // A % that is the last character starts no conversion and is copied as it stands.
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out.push_back(pattern[i++]);
      continue;
    }
    const std::string_view rest = pattern.substr(i + 1);
    if (rest.starts_with(".f")) {
      out += fraction_text(nanos);
      i += 3;
      continue;
    }
    if (rest.size() >= 3 && rest[0] == '.' && (rest[1] == '3' || rest[1] == '6' || rest[1] == '9') &&
        rest[2] == 'f') {
      out += '.';
      out += fraction_digits(nanos, rest[1] - '0');
      i += 4;
      continue;
    }
    if (rest.size() >= 2 && (rest[0] == '3' || rest[0] == '6' || rest[0] == '9') && rest[1] == 'f') {
      out += fraction_digits(nanos, rest[0] - '0');
      i += 3;
      continue;
    }
    if (rest.starts_with(":z")) {
      out += offset_text(offset);
      i += 3;
      continue;
    }
    // One strftime conversion: flags, width, an E or O modifier, then the conversion letter.
    std::size_t j = 0;
    while (j < rest.size() && is_strftime_flag(rest[j])) ++j;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    if (j < rest.size() && (rest[j] == 'E' || rest[j] == 'O')) ++j;
    // Flags, a width or a modifier with no letter after them, such as a closing "%-", are copied
    // unchanged, and the text ends there.
    if (j >= rest.size()) {
      out.append(pattern.substr(i));
      break;
    }
    // Built by appending: prepending to a temporary trips g++ 12's -Wrestrict at -O3.
    std::string conversion(1, '%');
    conversion.append(rest.data(), j + 1);
    char buf[256];
    // strftime returns 0 both for an empty result and for one that does not fit buf. Either way
    // nothing is appended, and buf is not read.
    const std::size_t n = std::strftime(buf, sizeof buf, conversion.c_str(), &tm);
    out.append(buf, n);
    i += conversion.size();
  }
  return out;
}

}  // namespace

EpochTime to_epoch_time(std::chrono::system_clock::time_point tp) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::int64_t s = floor_div(ns, kNanosPerSecond);
  return {s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)};
}

// A value of -1 gives second -1 with 999 milliseconds left over, hence nanos 999'000'000.
EpochTime epoch_time_from_millis(std::int64_t millis) {
  const std::int64_t s = floor_div(millis, 1000);
  return {s, static_cast<std::uint32_t>((millis - s * 1000) * 1'000'000)};
}

std::optional<std::chrono::system_clock::time_point> to_time_point(EpochTime t) {
  using std::chrono::nanoseconds;
  // 64-bit nanoseconds hold 9'223'372'036 whole seconds. Taking one off leaves room to add the
  // nanos below without overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (t.seconds > kMax || t.seconds < -kMax) return std::nullopt;
  const nanoseconds ns(t.seconds * kNanosPerSecond + static_cast<std::int64_t>(t.nanos));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

CivilTime utc_civil(EpochTime t) {
  CivilTime c;
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // The second of the day stays within 0 to 86'399 before 1970 as well: second -1 is day -1 with
  // sod 86'399, which reads 1969-12-31 23:59:59.
  const std::int64_t sod = t.seconds - days * kSecondsPerDay;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = t.nanos;
  return c;
}

std::optional<CivilTime> local_civil(EpochTime t) {
  std::tm tm{};
  if (!local_tm(t.seconds, tm)) return std::nullopt;
  return civil_from_tm(tm, t.nanos);
}

// Goes with local_civil_as_read, which skips tzset: refresh once, then convert many instants
// without a zone check for each. The zone belongs to the whole process, so other threads see the
// change too.
void refresh_local_zone() { tzset(); }

std::optional<CivilTime> local_civil_as_read(EpochTime t) {
  std::tm tm{};
  if (!local_tm(t.seconds, tm, false)) return std::nullopt;
  return civil_from_tm(tm, t.nanos);
}

EpochTime epoch_time_of(const CivilTime& c) {
  const std::int64_t days = days_from_civil(c.year, c.month, c.day);
  const std::int64_t s = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  // The offset is local minus UTC, so it is subtracted: 1970-01-01 08:00:00 at 28'800 gives second
  // 0.
  return {s - c.utc_offset_seconds, c.nanos};
}

namespace {

// Fixed-width decimal digits of v (v < 10^width), written at p; returns the end.
char* put_digits(char* p, std::uint64_t v, int width) {
  // Filling from the right supplies the leading zeros: 7 at width 2 becomes 07.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The date and time texts are written once per value of a long result: digits into one buffer,
// without a formatting call per field.
char* put_date(char* p, std::int64_t year, unsigned month, unsigned day) {
  // The longest date fits kDateTextRoom: up to 20 characters for a 64-bit year, 10 each for month
  // and day, and two dashes make 42 of 48 bytes.
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, static_cast<std::uint64_t>(year), 4);
  } else {
    const std::string y = year_text(year);
    p = std::copy(y.begin(), y.end(), p);
  }
  // put_digits at width 2 would lose the leading digits of a larger number, so fmt writes these in
  // full.
  if (month > 99 || day > 99) {
    const std::string md = fmt::format("-{:02}-{:02}", month, day);
    return std::copy(md.begin(), md.end(), p);
  }
  *p++ = '-';
  p = put_digits(p, month, 2);
  *p++ = '-';
  return put_digits(p, day, 2);
}

// Picks the fewest of 3, 6 or 9 digits that lose nothing: 250'000'000 gives .250 and 1'000 gives
// .000001, while 123'456'700 needs all nine. Zero writes nothing, not even the point.
char* put_fraction(char* p, std::uint32_t nanos) {
  if (nanos == 0) return p;
  *p++ = '.';
  if (nanos >= 1'000'000'000) {  // not a fraction: the counts in full
    const std::string n = nanos % 1'000'000 == 0 ? fmt::format("{:03}", nanos / 1'000'000)
                          : nanos % 1'000 == 0   ? fmt::format("{:06}", nanos / 1'000)
                                                 : fmt::format("{:09}", nanos);
    return std::copy(n.begin(), n.end(), p);
  }
  if (nanos % 1'000'000 == 0) return put_digits(p, nanos / 1'000'000, 3);
  if (nanos % 1'000 == 0) return put_digits(p, nanos / 1'000, 6);
  return put_digits(p, nanos, 9);
}

// At worst this writes three fields of 10 digits, two colons and an 11-byte fraction, 43 bytes in
// all, within kTimeOfDayTextRoom.
char* put_time_of_day(char* p, unsigned hour, unsigned minute, unsigned second, std::uint32_t nanos) {
  if (hour > 99 || minute > 99 || second > 99) {
    const std::string t = fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    p = std::copy(t.begin(), t.end(), p);
  } else {
    p = put_digits(p, hour, 2);
    *p++ = ':';
    p = put_digits(p, minute, 2);
    *p++ = ':';
    p = put_digits(p, second, 2);
  }
  return put_fraction(p, nanos);
}

}  // namespace

// The sign counts towards the width of five, so -1 becomes -0001 and 10000 becomes +10000.
std::string year_text(std::int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return fmt::format("{:+05}", year);
}

std::string fraction_text(std::uint32_t nanos) {
  char buf[16];
  return std::string(buf, put_fraction(buf, nanos));
}

std::string offset_text(std::int32_t utc_offset_seconds) {
  const char sign = utc_offset_seconds < 0 ? '-' : '+';
  // Widened before negating, since the lowest 32-bit value has no positive counterpart. For
  // -12'600 the text is -03:30; seconds within a minute are dropped.
  const std::int64_t a =
      utc_offset_seconds < 0 ? -static_cast<std::int64_t>(utc_offset_seconds) : utc_offset_seconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

char* put_date_text(char* out, std::int64_t year, unsigned month, unsigned day) {
  return put_date(out, year, month, day);
}

char* put_time_of_day_text(char* out, unsigned hour, unsigned minute, unsigned second, std::uint32_t nanos) {
  return put_time_of_day(out, hour, minute, second, nanos);
}

std::string date_text(std::int64_t year, unsigned month, unsigned day) {
  char buf[kDateTextRoom];
  return std::string(buf, put_date(buf, year, month, day));
}

std::string time_of_day_text(unsigned hour, unsigned minute, unsigned second, std::uint32_t nanos) {
  char buf[kTimeOfDayTextRoom];
  return std::string(buf, put_time_of_day(buf, hour, minute, second, nanos));
}

std::string date_time_text(const CivilTime& c) {
  // Holds the longest date, a blank and the longest time: 42 + 1 + 43 = 86 bytes.
  char buf[112];
  char* p = put_date(buf, c.year, c.month, c.day);
  *p++ = ' ';
  return std::string(buf, put_time_of_day(p, c.hour, c.minute, c.second, c.nanos));
}

std::string rfc3339_text(const CivilTime& c) {
  return date_text(c.year, c.month, c.day) + 'T' + time_of_day_text(c.hour, c.minute, c.second, c.nanos) +
         offset_text(c.utc_offset_seconds);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point tp) {
  return rfc3339_text(utc_civil(to_epoch_time(tp)));
}

std::string rfc3339_utc_now() {
  return rfc3339_utc(std::chrono::system_clock::now());
}

std::string rfc3339_local(std::chrono::system_clock::time_point tp) {
  const EpochTime t = to_epoch_time(tp);
  const std::optional<CivilTime> local = local_civil(t);
  return rfc3339_text(local ? *local : utc_civil(t));
}

std::string rfc3339_local_now() {
  return rfc3339_local(std::chrono::system_clock::now());
}

std::string format_sqlite_utc(std::chrono::system_clock::time_point tp) {
  CivilTime c = utc_civil(to_epoch_time(tp));
  // With nanos at zero, put_fraction writes nothing, which leaves whole seconds rounded down.
  c.nanos = 0;
  return date_time_text(c);
}

std::string sqlite_utc_now() {
  return format_sqlite_utc(std::chrono::system_clock::now());
}

std::string local_date_time_text(std::chrono::system_clock::time_point tp) {
  const EpochTime t = to_epoch_time(tp);
  const std::optional<CivilTime> local = local_civil(t);
  return date_time_text(local ? *local : utc_civil(t));
}

std::optional<std::string> local_date_time_text(EpochTime t) {
  const std::optional<CivilTime> local = local_civil(t);
  if (!local) return std::nullopt;
  return date_time_text(*local);
}

std::string format_utc(std::chrono::system_clock::time_point tp, std::string_view pattern) {
  return format_civil(utc_civil(to_epoch_time(tp)), pattern);
}

// Hands format_tm the tm that localtime_r filled, not one rebuilt from a CivilTime, so the zone
// name and daylight-saving flag are still there for strftime.
std::string format_local(std::chrono::system_clock::time_point tp, std::string_view pattern) {
  const EpochTime t = to_epoch_time(tp);
  std::tm tm{};
  if (!local_tm(t.seconds, tm)) return format_civil(utc_civil(t), pattern);
  return format_tm(tm, t.nanos, static_cast<std::int32_t>(tm.tm_gmtoff), pattern);
}

std::string format_civil(const CivilTime& c, std::string_view pattern) {
  return format_tm(tm_from_civil(c), c.nanos, c.utc_offset_seconds, pattern);
}

namespace {

// A cursor over a text that must outlive it. Each read moves i_ only on success and reports
// failure otherwise, so calls can be chained with ||. i_ stays at or below the text's size, which
// keeps the subtraction in digits() from wrapping.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool digits(std::size_t n, unsigned& value) {
    if (s_.size() - i_ < n) return false;
    value = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    return true;
  }
  bool lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view set, char& got) {
    if (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) {
      got = s_[i_++];
      return true;
    }
    return false;
  }
  // One or more digits; the first nine give the nanoseconds, the rest are dropped.
  bool fraction(std::uint32_t& nanos) {
    std::size_t n = 0;
    std::uint32_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Digits past the ninth are consumed but not added, so v stays at or below 999'999'999 and
      // fits 32 bits.
      if (n < 9) v = v * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
      ++n;
      ++i_;
    }
    if (n == 0) return false;
    // Scales a short fraction up to nanoseconds: "25" is read as 25 and multiplied by ten seven
    // times, giving 250'000'000.
    for (std::size_t k = n; k < 9; ++k) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// "YYYY-MM-DD" then `sep` then "HH:MM:SS", range-checked.
bool read_date_time(Reader& r, std::string_view separators, CivilTime& c) {
  unsigned y = 0;
  char sep = 0;
  if (!r.digits(4, y) || !r.lit('-') || !r.digits(2, c.month) || !r.lit('-') || !r.digits(2, c.day) ||
      !r.one_of(separators, sep) || !r.digits(2, c.hour) || !r.lit(':') || !r.digits(2, c.minute) ||
      !r.lit(':') || !r.digits(2, c.second))
    return false;
  c.year = y;
  // The month test must come before days_in_month, which indexes a table with it. The upper bound
  // of the second is left to the callers, as one of them accepts 60. On failure c may be partly
  // filled.
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month) &&
         c.hour <= 23 && c.minute <= 59;
}

}  // namespace

std::optional<EpochTime> parse_rfc3339_epoch(std::string_view text) {
  Reader r(text);
  CivilTime c;
  if (!read_date_time(r, "Tt ", c) || c.second > 60) return std::nullopt;
  // A point must be followed by at least one digit; without a point, nanos stays 0.
  if (r.lit('.') && !r.fraction(c.nanos)) return std::nullopt;
  char zone = 0;
  if (!r.one_of("Zz+-", zone)) return std::nullopt;
  if (zone == '+' || zone == '-') {
    unsigned oh = 0;
    unsigned om = 0;
    if (!r.digits(2, oh) || !r.lit(':') || !r.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    const auto off = static_cast<std::int32_t>(oh * 3600 + om * 60);
    // "-03:30" gives 3 * 3600 + 30 * 60 = 12'600, stored as -12'600.
    c.utc_offset_seconds = zone == '-' ? -off : off;
  }
  if (!r.done()) return std::nullopt;
  return epoch_time_of(c);  // a second of 60 simply lands on the next second
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  const std::optional<EpochTime> t = parse_rfc3339_epoch(text);
  if (!t) return std::nullopt;
  // A valid text can still give nullopt here: year 9999 parses as an EpochTime but lies beyond
  // what to_time_point accepts.
  return to_time_point(*t);
}

std::optional<std::chrono::system_clock::time_point> parse_sqlite_utc(std::string_view text) {
  Reader r(text);
  CivilTime c;
  // Requiring done() right after the seconds refuses a fraction, an offset or trailing blanks.
  if (!read_date_time(r, " ", c) || c.second > 59 || !r.done()) return std::nullopt;
  return to_time_point(epoch_time_of(c));
}

}  // namespace vn::text
