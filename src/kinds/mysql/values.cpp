#include "kinds/mysql/values.h"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "query/column_types.h"
#include "text/time.h"

namespace vn::query {
namespace {

constexpr std::int64_t kLargestExact = (std::int64_t{1} << 53) - 1;

bool is_zero_date(const MySqlTimeValue& t) {
  return t.year == 0 && t.month == 0 && t.day == 0;
}

bool valid_date(const MySqlTimeValue& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

bool valid_clock(const MySqlTimeValue& t) {
  return t.hour < 24 && t.minute < 60 && t.second < 60 && t.microsecond < 1'000'000;
}

// "YYYY-MM-DD", then for a date and time " HH:MM:SS" and the fraction: digits and punctuation
// only, so the text goes into the reply as it is.
void write_date_time(const MySqlTimeValue& t, bool with_time, json::Writer& out) {
  char buf[text::kDateTextRoom + 1 + text::kTimeOfDayTextRoom];
  char* p = text::put_date_text(buf, t.year, t.month, t.day);
  if (with_time) {
    *p++ = ' ';
    p = text::put_time_of_day_text(p, t.hour, t.minute, t.second, t.microsecond * 1000);
  }
  out.write_plain_string(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

// The value of a BIT column: its bytes as one unsigned number, most significant byte first.
bool bit_value(std::string_view bytes, std::uint64_t& value) {
  if (bytes.size() > 8) return false;
  value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  return true;
}

// Valid UTF-8 as the text, anything else as a note of its size (one pass over a text).
void write_bytes(std::string_view bytes, json::Writer& out) {
  if (!out.write_utf8_string(bytes)) out.write_string(fmt::format("<binary: {} bytes>", bytes.size()));
}

}  // namespace

bool is_known_mysql_type(std::uint8_t code) {
  return code <= 13 || code == 15 || code == 16 || code >= 245;
}

bool is_mysql_integer_type(std::uint8_t code) {
  return code == kMySqlTiny || code == kMySqlShort || code == kMySqlLong || code == kMySqlInt24 ||
         code == kMySqlLongLong;
}

bool is_mysql_string_type(std::uint8_t code) {
  return code == kMySqlVarchar || code == kMySqlEnum || (code >= kMySqlTinyBlob && code <= kMySqlString);
}

bool mysql_time_of_day_text(const MySqlTimeValue& t, std::string& out) {
  if (!valid_clock(t)) return false;
  out = t.negative ? "-" : "";
  out += text::time_of_day_text(t.hour, t.minute, t.second, t.microsecond * 1000);
  return true;
}

void write_mysql_cell(const MySqlCell& cell, json::Writer& out) {
  if (cell.is_null) {
    out.write_null();
    return;
  }
  const std::uint8_t type = cell.column.type;
  const bool is_unsigned = (cell.column.flags & kMySqlUnsignedFlag) != 0;

  if (is_mysql_integer_type(type) && !is_unsigned) {
    const std::int64_t v = cell.integer;
    if (v >= -kLargestExact && v <= kLargestExact) {
      out.write_int(v);
    } else {
      out.write_string(fmt::format("{}", v));
    }
    return;
  }
  if ((is_mysql_integer_type(type) || type == kMySqlYear || type == kMySqlBit) && is_unsigned) {
    std::uint64_t v = static_cast<std::uint64_t>(cell.integer);
    if (type == kMySqlBit && !bit_value(cell.bytes, v)) {
      out.write_null();
      return;
    }
    out.write_string(fmt::format("{}", v));
    return;
  }
  switch (type) {
    case kMySqlFloat:
    case kMySqlDouble:
      if (std::isfinite(cell.real)) {
        out.write_double(cell.real);
      } else {
        out.write_null();
      }
      return;
    case kMySqlDecimal:
    case kMySqlNewDecimal:
      // The server's text, at any length: it is already the exact decimal with its scale.
      out.write_string(cell.bytes);
      return;
    case kMySqlBit: {
      std::uint64_t v = 0;
      if (bit_value(cell.bytes, v) && v <= 127) {
        out.write_bool(v != 0);
      } else {
        out.write_null();
      }
      return;
    }
    case kMySqlDate:
      if (is_zero_date(cell.time) || !valid_date(cell.time)) break;
      write_date_time(cell.time, false, out);
      return;
    case kMySqlTime: {
      std::string t;
      if (!mysql_time_of_day_text(cell.time, t)) break;
      out.write_string(t);
      return;
    }
    case kMySqlDateTime:
      if (is_zero_date(cell.time) || !valid_date(cell.time) || !valid_clock(cell.time)) break;
      write_date_time(cell.time, true, out);
      return;
    case kMySqlTimestamp: {
      if (is_zero_date(cell.time) || !valid_date(cell.time) || !valid_clock(cell.time)) break;
      text::CivilTime utc;
      utc.year = cell.time.year;
      utc.month = cell.time.month;
      utc.day = cell.time.day;
      utc.hour = cell.time.hour;
      utc.minute = cell.time.minute;
      utc.second = cell.time.second;
      utc.nanos = cell.time.microsecond * 1000;
      auto local = text::local_civil(text::epoch_time_of(utc));
      if (!local) break;
      out.write_plain_string(text::date_time_text(*local));
      return;
    }
    case kMySqlJson: {
      // Members ordered by name, a repeated name keeping its last value; the server's own
      // number texts stay, digits and magnitudes beyond a double included.
      auto doc = json::document_json(cell.bytes);
      if (!doc) break;
      out.write_raw(*doc);
      return;
    }
    default:
      if (is_mysql_string_type(type)) {
        write_bytes(cell.bytes, out);
        return;
      }
      break;
  }
  out.write_null();
}

}  // namespace vn::query
