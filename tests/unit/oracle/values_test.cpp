/*
 * Checks, without any server, how Dameng cell bytes become JSON and how schema names, column types
 * and error messages of Dameng and Oracle are classified or worded. Most tests walk a table of
 * inputs and exact expected texts; the Dameng ones build a row of one value in memory and convert
 * it directly.
 */
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "kinds/dameng/values.h"
#include "kinds/oracle/catalogue.h"
#include "kinds/oracle/errors.h"
#include "text/utf8.h"
#include "wire/dameng/error.h"

namespace vn::query {
namespace {

namespace dm = wire::dameng;

// The null pointer, not the length, marks a NULL: with null set, the value still carries the size
// of bytes. The string is taken by value, so the pointer into it stays valid until the conversion
// returns.
std::string cell(std::string bytes, std::uint32_t kind, bool null = false) {
  dm::DmValue v{null ? nullptr : bytes.data(), static_cast<std::uint32_t>(bytes.size())};
  if (!null && bytes.empty()) v.data = nullptr;
  dm::DmRow row{std::span<const dm::DmValue>(&v, 1)};
  return dameng_value_to_json(row, 0, kind);
}

// Copies the number as it lies in memory, so on a little-endian machine -300 as 16 bits gives the
// bytes D4 FE.
template <class T>
std::string le(T v) {
  std::string out(sizeof v, '\0');
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

TEST(DamengValue, ByColumnKind) {
  struct Case {
    std::string bytes;
    std::uint32_t kind;
    const char* json;
  };
  // Integers stay JSON numbers up to 2^53 - 1 in magnitude; from 9007199254740992 on they are
  // quoted, because a reader that holds numbers as doubles could no longer tell neighbours apart.
  // Infinity has no JSON number and becomes null. A date's year has its high byte first: 07 E8 is
  // 7 * 256 + 232 = 2024. The midnight case passes its length of 7, since a plain literal would
  // end at the first zero byte.
  const Case cases[] = {
      {"\x01", 1, "1"},
      {"\xff", 2, "-1"},
      {le<std::int16_t>(-300), 6, "-300"},
      {le<std::int32_t>(-7), 4, "-7"},
      {le<std::int64_t>(9007199254740991LL), 5, "9007199254740991"},
      {le<std::int64_t>(9007199254740992LL), 5, "\"9007199254740992\""},
      {le<std::int64_t>(-9007199254740992LL), 5, "\"-9007199254740992\""},
      {le<std::int64_t>(std::numeric_limits<std::int64_t>::min()), 5, "\"-9223372036854775808\""},
      {"abc", 4, "\"abc\""},  // three bytes: no integer reading, so text
      {le<double>(0.5), 8, "0.5"},
      {le<double>(std::numeric_limits<double>::infinity()), 8, "null"},
      {"\x07\xe8\x03\x05\x07\x08\x09", 12, "\"2024-03-05 07:08:09\""},
      {std::string("\x07\xe8\x03\x05\x00\x00\x00", 7), 10, "\"2024-03-05 00:00:00\""},
      {"text é", 3, "\"text é\""},
      {"a\xff", 3, "\"a\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(cell(c.bytes, c.kind), c.json) << c.kind << " " << c.bytes.size();
  EXPECT_EQ(cell("", 3), "null");
  // An empty value that is not NULL: an empty text, and NULL where the kind has no empty form.
  const char none = 0;
  for (const auto& [kind, json] : {std::pair<std::uint32_t, const char*>{3, "\"\""}, {14, "\"\""},
                                   {4, "null"}, {12, "null"}}) {
    // The cell helper cannot build this value: it gives empty bytes a null pointer, which reads as
    // NULL. Here the address is real and only the length is 0.
    const dm::DmValue v{&none, 0};
    EXPECT_EQ(dameng_value_to_json(dm::DmRow{std::span<const dm::DmValue>(&v, 1)}, 0, kind), json) << kind;
  }
  EXPECT_EQ(cell("x", 3, true), "null");
  // Index 2 lies past the end of a row without values, and must read as NULL.
  dm::DmRow empty{};
  EXPECT_EQ(dameng_value_to_json(empty, 2, 3), "null");
}

// Text that is not UTF-8 reads as its lossy text: one U+FFFD for each maximal ill-formed part.
TEST(DamengValue, IllFormedTextIsTheLossyText) {
  // For example, E2 82 is the start of one character cut short and gives one U+FFFD, while ED A0
  // 80 gives three, because A0 may not follow ED.
  const std::string cases[] = {
      "\xc3(",         "\xe2\x82",       "x\xe2\x82\x28",     "\xf0\x9f\x98",      "\xf0\x9f\x98!",
      "\xed\xa0\x80",    "\xe0\x80\xaf",    "\xf4\x90\x80\x80", "\xc0\xaf",         "\xfe\xff",
      "ok\xc2",        "\x80\x80\"\\\n", "\xf8\x88\x80\x80\x80", "\xe6\x97\xa5\xff\xe6",
  };
  for (const auto& bytes : cases) {
    json::Writer expected;
    // The expected text is computed by the shared lossy conversion and JSON writer, so this holds
    // the cell's result equal to theirs, escapes included. Kind 0 must read as text just as kind 3
    // does.
    expected.write_string(text::to_utf8_lossy(bytes));
    EXPECT_EQ(cell(bytes, 3), expected.text()) << bytes;
    EXPECT_EQ(cell(bytes, 0), expected.text()) << bytes;
  }
}

TEST(DamengTexts, SystemSchemasAndErrors) {
  EXPECT_TRUE(is_dameng_system_schema("SYSDBA"));
  // The match is on the whole name and its case.
  for (const char* name : {"SYSDBA2", "sysdba", "SYSTEM", ""})
    EXPECT_FALSE(is_dameng_system_schema(name)) << name;
  EXPECT_EQ(translate_dameng_error("auth failed: login refused"), "认证失败：用户名或密码错误");
  EXPECT_EQ(translate_dameng_error("not connected"),
            "连接失败，请检查主机和端口是否正确。\n\n原始错误: not connected");
  // Neither half is enough for the credentials text: a lone Login and an auth failed without login
  // both pass through unchanged.
  EXPECT_EQ(translate_dameng_error("Login"), "Login");
  EXPECT_EQ(translate_dameng_error("auth failed: bad"), "auth failed: bad");
}

TEST(OracleTexts, TranslationOrder) {
  const std::string url(kOracleInstantClientUrl);
  struct Case {
    const char* message;
    std::string text;
  };
  // A message with two codes gets one translation, here that of ORA-12154. The credentials text is
  // the one that leaves out the original error. Codes match by case, so ora-12541 passes
  // unchanged.
  const Case cases[] = {
      {"DPI-1047: Cannot locate", "Oracle Instant Client not found. Please download and install it from " +
                                      url + "\n\nOriginal error: DPI-1047: Cannot locate"},
      {"ORA-12154 ORA-01017",
       "TNS:could not resolve the connect identifier.\n\nOriginal error: ORA-12154 ORA-01017"},
      {"ORA-01017: invalid username/password; logon denied",
       "Authentication failed: invalid username/password."},
      {"ORA-12514: x",
       "Service name not found. Please check the service name.\n\nOriginal error: ORA-12514: x"},
      {"ORA-12541: y",
       "No listener. Please check if Oracle is running on the specified host and port.\n\nOriginal error: "
       "ORA-12541: y"},
      {"ora-12541: lower", "ora-12541: lower"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_oracle_error(c.message), c.text) << c.message;
}

TEST(OracleCatalogue, SchemaFilterTypesAndMarkers) {
  using kinds::oracle::is_oracle_system_schema;
  // SYS is matched whole, so SYS_OWNER is an ordinary schema, while APEX_ and FLOWS_ are prefixes
  // that need their underscore and capitals.
  for (const char* s : {"SYS", "XS$NULL", "PDBADMIN", "APEX_230100", "FLOWS_X"})
    EXPECT_TRUE(is_oracle_system_schema(s)) << s;
  for (const char* s : {"APEX", "FLOWS", "apex_x", "SYS_OWNER", "HR"})
    EXPECT_FALSE(is_oracle_system_schema(s)) << s;
  using kinds::oracle::client::ColumnInfo;
  // The numbers after the name are type, size, precision and scale. Varchar2 shows the size,
  // Number and IntervalDS the last two, Timestamp the scale alone.
  EXPECT_EQ(kinds::oracle::oracle_type_description(ColumnInfo{"A", 2, 22, 10, 2}), "Number(10, 2)");
  EXPECT_EQ(kinds::oracle::oracle_type_description(ColumnInfo{"A", 1, 50, 0, 0}), "Varchar2(50)");
  EXPECT_EQ(kinds::oracle::oracle_type_description(ColumnInfo{"A", 12, 7, 0, 0}), "Date");
  EXPECT_EQ(kinds::oracle::oracle_type_description(ColumnInfo{"A", 180, 11, 0, 3}), "Timestamp(3)");
  EXPECT_EQ(kinds::oracle::oracle_type_description(ColumnInfo{"A", 183, 11, 2, 6}), "IntervalDS(2, 6)");
  // Connect failures worded without a network marker get one; others pass unchanged.
  EXPECT_NE(
      kinds::oracle::client::with_network_marker("ORA-12541: TNS:no listener").find("connection refused"),
      std::string::npos);
  EXPECT_EQ(kinds::oracle::client::with_network_marker("ORA-01017: denied"), "ORA-01017: denied");
}

}  // namespace
}  // namespace vn::query
