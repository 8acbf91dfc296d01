/*
 * Checks how one MySQL cell is written as JSON. Small builders make a MySqlCell from a column
 * type, flags and a value in the field that type uses; json_of runs it through write_mysql_cell,
 * and the tests compare the exact text. TIMESTAMP cells also depend on the process's time zone,
 * which ScopedTz sets for a block and then puts back. The last test checks which type codes are
 * known.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "kinds/mysql/values.h"
#include "query/column_types.h"

namespace vn::query {
namespace {

std::string json_of(const MySqlCell& cell) {
  json::Writer w;
  write_mysql_cell(cell, w);
  return w.take();
}

// The value is passed signed even for unsigned columns, where its bits are read again: -1 with the
// unsigned flag is written as 18446744073709551615.
MySqlCell integer(std::uint8_t type, std::int64_t v, std::uint32_t flags = 0) {
  MySqlCell c;
  c.column = {type, flags, 20};
  c.is_null = false;
  c.integer = v;
  return c;
}

MySqlCell bytes(std::uint8_t type, std::string_view b, std::uint32_t flags = 0) {
  MySqlCell c;
  c.column = {type, flags, 255};
  c.is_null = false;
  c.bytes = b;
  return c;
}

MySqlCell real(std::uint8_t type, double v) {
  MySqlCell c;
  c.column = {type, 0, 12};
  c.is_null = false;
  c.real = v;
  return c;
}

// The time's fields run year, month, day, hour, minute, second, microseconds, negative; those left
// out are zero or false.
MySqlCell time_cell(std::uint8_t type, MySqlTimeValue t) {
  MySqlCell c;
  c.column = {type, kMySqlBinaryFlag, 26};
  c.is_null = false;
  c.time = t;
  return c;
}

// Signed integers stay JSON numbers up to 9007199254740991 either way, the range in which a double
// holds each integer exactly; one further they become strings. Unsigned ones are strings even when
// small, such as 7.
TEST(MySqlValues, EveryReadingInItsOrder) {
  // The length is given because the second byte is zero.
  const std::string ff00("\xff\x00", 2);
  // Bytes are judged by content, not by the binary flag: "abc" with the flag is text, while
  // invalid UTF-8 without it becomes a size note. JSON objects come out with sorted keys, the last
  // of two equal keys winning. A fraction of whole milliseconds gets three digits (120000 gives
  // .120), any other six (1 gives .000001), and zero none.
  const struct {
    MySqlCell cell;
    const char* json;
  } cases[] = {
      {integer(kMySqlLongLong, 9007199254740991), "9007199254740991"},
      {integer(kMySqlLongLong, 9007199254740992), "\"9007199254740992\""},
      {integer(kMySqlLongLong, -9007199254740991), "-9007199254740991"},
      {integer(kMySqlLongLong, -9007199254740992), "\"-9007199254740992\""},
      {integer(kMySqlLongLong, INT64_MIN), "\"-9223372036854775808\""},
      {integer(kMySqlLongLong, -1, kMySqlUnsignedFlag), "\"18446744073709551615\""},
      {integer(kMySqlLong, 7, kMySqlUnsignedFlag), "\"7\""},
      {integer(kMySqlTiny, 1), "1"},
      {integer(kMySqlYear, 2024, kMySqlUnsignedFlag), "\"2024\""},
      {integer(kMySqlYear, 2024), "null"},
      {bytes(kMySqlBit, "\x05", kMySqlUnsignedFlag), "\"5\""},
      {bytes(kMySqlBit, "\x01"), "true"},
      {bytes(kMySqlBit, std::string_view("\x00\x00", 2)), "false"},
      {bytes(kMySqlBit, std::string_view("\x01\x00", 2)), "null"},  // 256 is no boolean
      {real(kMySqlDouble, 1.5), "1.5"},
      {real(kMySqlFloat, static_cast<double>(0.1f)), "0.10000000149011612"},
      {real(kMySqlDouble, std::numeric_limits<double>::infinity()), "null"},
      {bytes(kMySqlNewDecimal, "12.50"), "\"12.50\""},
      {bytes(kMySqlNewDecimal, "1234567890123456789012345678901234567890.123456789012345678901234"),
       "\"1234567890123456789012345678901234567890.123456789012345678901234\""},
      {bytes(kMySqlVarString, "abc", kMySqlBinaryFlag), "\"abc\""},
      {bytes(kMySqlBlob, ff00, kMySqlBinaryFlag), "\"<binary: 2 bytes>\""},
      {bytes(kMySqlVarString, "", kMySqlBinaryFlag), "\"\""},
      {bytes(kMySqlString, "caf\xc3\xa9"), "\"café\""},
      {bytes(kMySqlString, "\xe9t\xe9"), "\"<binary: 3 bytes>\""},
      {bytes(kMySqlJson, R"({"b": [1, 2], "a": {"z": 1, "y": 2}, "b": 3})"), R"({"a":{"y":2,"z":1},"b":3})"},
      {bytes(kMySqlJson, "{nope"), "null"},
      // Numbers keep the server's text: no rounding to a double, no range a double sets.
      {bytes(kMySqlJson, "[123456789012345678901234567890, 1e-400, 1E400, -0, 0.10]"),
       "[123456789012345678901234567890,1e-400,1E400,-0,0.10]"},
      {bytes(kMySqlJson, "[01]"), "null"},
      {bytes(kMySqlJson, "[1.]"), "null"},
      {bytes(kMySqlGeometry, "\x01\x02"), "null"},
      {bytes(kMySqlSet, "a,b"), "null"},
      {time_cell(kMySqlDate, {2024, 1, 5}), "\"2024-01-05\""},
      {time_cell(kMySqlDate, {0, 0, 0}), "null"},
      {time_cell(kMySqlTime, {0, 0, 0, 8, 5, 3}), "\"08:05:03\""},
      {time_cell(kMySqlTime, {0, 0, 0, 25, 0, 0}), "null"},
      {time_cell(kMySqlTime, {0, 0, 0, 1, 30, 0, 0, true}), "\"-01:30:00\""},
      {time_cell(kMySqlDateTime, {2024, 1, 15, 10, 30, 0, 120000}), "\"2024-01-15 10:30:00.120\""},
      {time_cell(kMySqlDateTime, {2024, 1, 15, 10, 30, 0, 1}), "\"2024-01-15 10:30:00.000001\""},
      {time_cell(kMySqlDateTime, {2024, 1, 15, 10, 30, 0}), "\"2024-01-15 10:30:00\""},
      {time_cell(kMySqlDateTime, {0, 0, 0, 0, 0, 0}), "null"},
  };
  // The expected text is the failure message, as each case fails on this same line.
  for (const auto& c : cases) EXPECT_EQ(json_of(c.cell), c.json) << c.json;
  MySqlCell null_cell = integer(kMySqlLong, 5);
  // The null mark wins over the 5 still stored in the cell.
  null_cell.is_null = true;
  EXPECT_EQ(json_of(null_cell), "null");
}

// The environment belongs to the whole process, so no other thread may read or change it while an
// instance is made or destroyed.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied, since setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; not every conversion function rereads it by itself.
    tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, so the destructor removes the variable instead of leaving it blank.
  std::optional<std::string> saved_;
};

TEST(MySqlValues, TimestampIsShownInLocalTime) {
  {
    // POSIX zone texts count hours west of UTC, so the minus means ahead: 02:30 becomes 10:30.
    ScopedTz tz("UTC-8");  // eight hours ahead, no daylight saving
    EXPECT_EQ(json_of(time_cell(kMySqlTimestamp, {2024, 1, 15, 2, 30, 0})), "\"2024-01-15 10:30:00\"");
  }
  {
    // The two dates show that the offset comes from the cell's own date, not from today's.
    ScopedTz tz("Europe/Berlin");  // +01:00 in winter, +02:00 in summer
    EXPECT_EQ(json_of(time_cell(kMySqlTimestamp, {2024, 1, 15, 2, 30, 0})), "\"2024-01-15 03:30:00\"");
    EXPECT_EQ(json_of(time_cell(kMySqlTimestamp, {2024, 7, 15, 2, 30, 0, 250000})),
              "\"2024-07-15 04:30:00.250\"");
    // DATETIME is never shifted.
    EXPECT_EQ(json_of(time_cell(kMySqlDateTime, {2024, 7, 15, 2, 30, 0})), "\"2024-07-15 02:30:00\"");
  }
}

// Tries both sides of the gaps in the codes: 13 and 16 are known but 14 and 17 are not, and 245 is
// the first known after 244.
TEST(MySqlValues, KnownTypeCodes) {
  EXPECT_TRUE(is_known_mysql_type(13));
  EXPECT_FALSE(is_known_mysql_type(14));
  EXPECT_TRUE(is_known_mysql_type(16));
  EXPECT_FALSE(is_known_mysql_type(17));
  EXPECT_FALSE(is_known_mysql_type(244));
  EXPECT_TRUE(is_known_mysql_type(245));
}

}  // namespace
}  // namespace vn::query
