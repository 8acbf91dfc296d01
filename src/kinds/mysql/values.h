#pragma once

// The JSON value of one MySQL or OceanBase result cell, read from the prepared-statement
// result format: integers in fixed widths, FLOAT and DOUBLE as binary numbers, dates and
// times as packed fields, everything else (DECIMAL included) as the bytes the server sent.
// A chain of typed readings is tried in a fixed order; the first that takes the column and
// decodes the value decides, and a cell no reading takes is null.

#include <cstdint>
#include <string_view>

#include "json/writer.h"

namespace vn::query {

// Protocol type codes the readings and the client look at.
enum MySqlTypeCode : std::uint8_t {
  kMySqlDecimal = 0,
  kMySqlTiny = 1,
  kMySqlShort = 2,
  kMySqlLong = 3,
  kMySqlFloat = 4,
  kMySqlDouble = 5,
  kMySqlNull = 6,
  kMySqlTimestamp = 7,
  kMySqlLongLong = 8,
  kMySqlInt24 = 9,
  kMySqlDate = 10,
  kMySqlTime = 11,
  kMySqlDateTime = 12,
  kMySqlYear = 13,
  kMySqlVarchar = 15,
  kMySqlBit = 16,
  kMySqlJson = 245,
  kMySqlNewDecimal = 246,
  kMySqlEnum = 247,
  kMySqlSet = 248,
  kMySqlTinyBlob = 249,
  kMySqlMediumBlob = 250,
  kMySqlLongBlob = 251,
  kMySqlBlob = 252,
  kMySqlVarString = 253,
  kMySqlString = 254,
  kMySqlGeometry = 255,
};

// True for the codes a result column may carry (0 to 13, 15, 16, 245 to 255).
bool is_known_mysql_type(std::uint8_t type_code);
bool is_mysql_integer_type(std::uint8_t type_code);  // TINY, SHORT, LONG, INT24, LONGLONG
bool is_mysql_string_type(std::uint8_t type_code);   // VARCHAR, ENUM, the BLOBs, VAR_STRING, STRING

struct MySqlColumn {
  std::uint8_t type = kMySqlNull;
  std::uint32_t flags = 0;
  std::uint64_t length = 0;
};

// A packed date or time as the prepared-statement format carries it. A TIME value may have
// `hour` above 23 (the days folded in) and `negative` set.
struct MySqlTimeValue {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t microsecond = 0;
  bool negative = false;
};

// One cell. Which member holds the value follows the column's type: `integer` for the integer
// types and YEAR (the bits of an unsigned value when the column is UNSIGNED), `real` for FLOAT
// (already widened) and DOUBLE, `time` for DATE, TIME, DATETIME and TIMESTAMP, `bytes` for
// every other type.
struct MySqlCell {
  MySqlColumn column;
  bool is_null = true;
  std::int64_t integer = 0;
  double real = 0;
  MySqlTimeValue time;
  std::string_view bytes;
};

// Writes the cell's value. TIMESTAMP values arrive in UTC and are written in the machine's
// local time.
void write_mysql_cell(const MySqlCell& cell, json::Writer& out);

// The time-of-day text of a TIME value ("08:05:03", "-01:30:00"); none from 24 hours on.
bool mysql_time_of_day_text(const MySqlTimeValue& time, std::string& out);

}  // namespace vn::query
