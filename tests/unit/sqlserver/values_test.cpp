/*
 * Pins down the exact text the SQL Server value helpers produce, so a change in quoting, precision
 * or letter case shows up as a failed comparison. The first test passes one value of each cell
 * kind through a JSON writer and compares the whole output. The second checks the string helpers:
 * identifier quoting, column type text, system name lookup, error translation and the certificate
 * setting. Both are mostly tables of input and expected text, so a new case is usually one more
 * row.
 */
#include "kinds/sqlserver/values.h"

#include "kinds/sqlserver/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace vn::kinds::sqlserver {
namespace {

// A new writer for each call keeps one cell's output from running into the next.
std::string json_of(const tds::Value& v) {
  json::Writer w;
  write_sqlserver_value(w, v);
  return w.take();
}

text::CivilTime civil(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                      std::uint32_t nanos) {
  text::CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s, c.nanos = nanos;
  return c;
}

TEST(SqlServerValues, CellsAsJson) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    tds::Value value;
    const char* json;
  };
  // Integers stay bare numbers up to 9007199254740991 (2^53 - 1) in magnitude; from 2^53 on they
  // become strings, because a reader that stores numbers as doubles could round them. Decimals are
  // strings for the same exactness, and NaN and infinity because JSON has no number for them.
  // Fractions of a second print as none, three or nine digits: 120000000 ns gives .120, 123456700
  // ns gives .123456700. The binary case passes its length, since the leading zero byte would
  // otherwise end the string.
  const Case cases[] = {
      {tds::Null{}, "null"},
      {std::string("a\"b"), R"("a\"b")"},
      {std::int64_t{9007199254740991}, "9007199254740991"},
      {std::int64_t{9007199254740992}, R"("9007199254740992")"},
      {std::int64_t{-9007199254740992}, R"("-9007199254740992")"},
      {std::numeric_limits<std::int64_t>::min(), R"("-9223372036854775808")"},
      {std::int32_t{-5}, "-5"},
      {std::int16_t{300}, "300"},
      {std::uint8_t{255}, "255"},
      {true, "true"},
      {12.34, "12.34"},
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {-std::numeric_limits<double>::infinity(), R"("-inf")"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {tds::Decimal{"-0.05"}, R"("-0.05")"},
      {tds::DateTime{civil(2024, 3, 5, 7, 8, 9, 123456700)}, R"("2024-03-05 07:08:09.123456700")"},
      {tds::DateTime{civil(2024, 3, 5, 7, 8, 9, 120000000)}, R"("2024-03-05 07:08:09.120")"},
      {tds::DateTime{civil(1899, 12, 31, 0, 0, 0, 0)}, R"("1899-12-31 00:00:00")"},
      {tds::Date{civil(1, 1, 1, 0, 0, 0, 0)}, R"("0001-01-01")"},
      {tds::TimeOfDay{(7 * 3600 + 8 * 60 + 9) * 1000000000ull}, R"("07:08:09")"},
      // 2024-03-05 07:08:09 at +05:30, shown in local time (UTC here).
      {tds::DateTimeOffset{text::epoch_time_of(civil(2024, 3, 5, 1, 38, 9, 0)), 330},
       R"("2024-03-05 01:38:09")"},
      {tds::Binary{std::string("\x00\xab\xff", 3)}, R"("0x00abff")"},
      {tds::Binary{}, R"("0x")"},
      {tds::Guid{"6F9619FF-8B86-D011-B42D-00C04FC964FF"}, R"("6F9619FF-8B86-D011-B42D-00C04FC964FF")"},
      {tds::Xml{"<a>1</a>"}, R"("<a>1</a>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.value), c.json) << c.json;
}

TEST(SqlServerValues, NamesTypesAndTexts) {
  // Only the closing bracket is doubled; an opening bracket, dot or quote inside the name passes
  // through unchanged.
  EXPECT_EQ(quote_sqlserver_identifier("a]b"), "[a]]b]");
  EXPECT_EQ(quote_sqlserver_identifier(""), "[]");
  EXPECT_EQ(quote_sqlserver_identifier("x[.y'\""), "[x[.y'\"]");

  using O = std::optional<std::int64_t>;
  struct TypeCase {
    const char* type;
    // An empty optional means the column reports no such attribute, which differs from a reported
    // 0.
    O length, precision, scale;
    const char* text;
  };
  // A length of -1 becomes MAX, and a decimal scale of 0 is dropped, so 10 and 0 give decimal(10).
  // Type names match by exact case, so NVARCHAR with length 20 gets no suffix. Attributes that a
  // type doesn't show are ignored, as with precision 10 on int or scale 7 on datetime2.
  const TypeCase types[] = {
      {"nvarchar", -1, {}, {}, "nvarchar(MAX)"},
      {"varchar", 50, {}, {}, "varchar(50)"},
      {"varbinary", {}, {}, {}, "varbinary"},
      {"NVARCHAR", 20, {}, {}, "NVARCHAR"},
      {"float", {}, 53, {}, "float(53)"},
      {"real", {}, 24, {}, "real(24)"},
      {"decimal", {}, 10, 2, "decimal(10,2)"},
      {"decimal", {}, 10, 0, "decimal(10)"},
      {"numeric", {}, 18, {}, "numeric(18)"},
      {"decimal", {}, {}, {}, "decimal"},
      {"int", {}, 10, 0, "int"},
      {"datetime2", {}, {}, 7, "datetime2"},
  };
  for (const auto& t : types)
    EXPECT_EQ(format_sqlserver_column_type(t.type, t.length, t.precision, t.scale), t.text) << t.text;

  for (const char* db : {"master", "tempdb", "model", "msdb", "Resource", "ReportServer",
                         "ReportServerTempDB", "ReportServer$Reports"})
    EXPECT_TRUE(is_sqlserver_system_database(db)) << db;
  // Matching is exact, including case and leading spaces.
  for (const char* db : {"MASTER", "Master", "shop", "", " master"})
    EXPECT_FALSE(is_sqlserver_system_database(db)) << db;
  // The db_ prefix alone is enough, so a schema named db_sales counts as a system one too.
  for (const char* s : {"sys", "guest", "INFORMATION_SCHEMA", "db_owner", "db_", "db_sales"})
    EXPECT_TRUE(is_sqlserver_system_schema(s)) << s;
  for (const char* s : {"dbo", "DB_OWNER", "", "Sys"}) EXPECT_FALSE(is_sqlserver_system_schema(s)) << s;

  // A failed login is replaced by a fixed text, while the next two cases put a hint in front and
  // keep the original message.
  EXPECT_EQ(translate_sqlserver_error("Login failed for user 'sa'."), kSqlServerAuthFailedText);
  EXPECT_EQ(translate_sqlserver_error("Cannot open database \"x\""),
            "Database not found.\n\nOriginal error: Cannot open database \"x\"");
  EXPECT_EQ(translate_sqlserver_error("connection reset"),
            "Connection failed. Please check if SQL Server is running.\n\nOriginal error: connection reset");
  EXPECT_EQ(translate_sqlserver_error("Connection refused"), "Connection refused");
  EXPECT_EQ(translate_sqlserver_error("Invalid object name 't'."), "Invalid object name 't'.");

  // Trust is the default when the parameters are absent, unparsable or lack the key; an explicit
  // false turns it off, as a boolean or as the string "false".
  EXPECT_TRUE(trust_server_certificate_from_params(std::nullopt));
  EXPECT_TRUE(trust_server_certificate_from_params("not json"));
  EXPECT_TRUE(trust_server_certificate_from_params(R"({"other":1})"));
  EXPECT_FALSE(trust_server_certificate_from_params(R"({"trustServerCertificate":false})"));
  EXPECT_FALSE(trust_server_certificate_from_params(R"({"trustServerCertificate":"false"})"));
}

}  // namespace
}  // namespace vn::kinds::sqlserver
