/*
 * Turns what the TDS client returns into what the rest of the program shows: JSON cells, quoted
 * names, type texts and readable errors. SqlServerRowSource is a cursor over one result set that
 * it only references, so the set must outlive it; the row assembly advances it with next_row and
 * then writes the current row's cells, each through write_sqlserver_value. The remaining functions
 * are independent, keep no state and compare names and texts case-sensitively.
 */
#include "kinds/sqlserver/values.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "records/float32.h"
#include "text/time.h"
#include "wire/tds/value_text.h"

namespace vn::kinds::sqlserver {
namespace {

// From 2^53 on, a double no longer tells neighbouring integers apart: 9007199254740993 reads back
// as 9007199254740992. Both comparisons with this limit are strict, so 9007199254740991 is written
// as a number and 9007199254740992 already as text.
constexpr std::int64_t kExactIntegerLimit = 9007199254740992;  // 2^53

// JSON has no literal for NaN or the infinities, so these go out as strings, and a reader of a
// float column must accept both kinds.
void write_float(json::Writer& out, double v) {
  if (std::isnan(v)) return out.write_string("NaN");
  if (std::isinf(v)) return out.write_string(v > 0 ? "inf" : "-inf");
  out.write_double(v);
}

}  // namespace

void write_sqlserver_value(json::Writer& out, const tds::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, tds::Null>) {
          out.write_null();
        } else if constexpr (std::is_same_v<V, std::string>) {
          out.write_string(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          if (v > -kExactIntegerLimit && v < kExactIntegerLimit) {
            out.write_int(v);
          } else {
            out.write_string(fmt::format("{}", v));
          }
        } else if constexpr (std::is_same_v<V, std::int32_t> || std::is_same_v<V, std::int16_t> ||
                             std::is_same_v<V, std::uint8_t>) {
          out.write_int(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.write_bool(v);
        } else if constexpr (std::is_same_v<V, double>) {
          write_float(out, v);
        } else if constexpr (std::is_same_v<V, float>) {
          // Non-finite values must leave before write_raw, which would put them into the JSON
          // unquoted. Finite ones are not widened to double, since 0.1f would then read
          // 0.10000000149011612.
          if (!std::isfinite(v)) return write_float(out, v);
          out.write_raw(records::f32_text(v));
        } else if constexpr (std::is_same_v<V, tds::Decimal>) {
          out.write_string(v.text);
        } else if constexpr (std::is_same_v<V, tds::DateTime>) {
          out.write_string(text::date_time_text(v.civil));
        } else if constexpr (std::is_same_v<V, tds::Date>) {
          out.write_string(text::date_text(v.civil.year, v.civil.month, v.civil.day));
        } else if constexpr (std::is_same_v<V, tds::TimeOfDay>) {
          out.write_string(tds::time_text(v.nanos));
        } else if constexpr (std::is_same_v<V, tds::DateTimeOffset>) {
          out.write_string(tds::date_time_offset_local_text(v));
        } else if constexpr (std::is_same_v<V, tds::Binary>) {
          out.write_string(tds::binary_text(v.bytes));
        } else if constexpr (std::is_same_v<V, tds::Guid> || std::is_same_v<V, tds::Xml>) {
          out.write_string(v.text);
        } else {
          // The condition depends on V, so it fails only when this branch is instantiated: a new
          // alternative in tds::Value stops the build here until it gets a branch of its own.
          static_assert(!sizeof(V), "every value kind is written");
        }
      },
      value);
}

// next_ counts the rows handed out, so the current row is next_ - 1 and 0 means before the first.
// With three rows, the fourth call returns false and leaves the third current.
Result<bool> SqlServerRowSource::next_row() {
  if (next_ >= set_.rows.size()) return false;
  ++next_;
  return true;
}

std::vector<query::ColumnDescriptor> SqlServerRowSource::columns() {
  std::vector<query::ColumnDescriptor> out;
  if (!set_.columns) return out;
  out.reserve(set_.columns->size());
  for (const tds::Column& c : *set_.columns) out.push_back({c.name, tds::wire_type_name(c.type)});
  return out;
}

std::size_t SqlServerRowSource::cell_count() const {
  return next_ == 0 ? 0 : set_.rows[next_ - 1].size();
}

// Needs a next_row that returned true and a column below cell_count(): neither index is checked,
// and with next_ at 0 the subtraction would wrap around.
void SqlServerRowSource::write_cell(std::size_t column, json::Writer& out) {
  write_sqlserver_value(out, set_.rows[next_ - 1][column]);
}

// A lone "]" would end the identifier early, so a]b becomes [a]]b]. The two reserved extra bytes
// are for the outer brackets; each doubled one may grow the string.
std::string quote_sqlserver_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('[');
  for (char c : name) {
    out.push_back(c);
    if (c == ']') out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> quote_sqlserver_identifiers(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(quote_sqlserver_identifier(n));
  return out;
}

// An absent number gives the bare name. The length is printed as passed, with no conversion
// between bytes and characters, and -1 stands for MAX. A zero scale is dropped: precision 10 and
// scale 0 give decimal(10). Types outside the three groups ignore all the numbers, so a datetime2
// with a scale stays datetime2.
std::string format_sqlserver_column_type(std::string_view type, std::optional<std::int64_t> length,
                                         std::optional<std::int64_t> precision,
                                         std::optional<std::int64_t> scale) {
  const std::string name(type);
  if (type == "char" || type == "nchar" || type == "varchar" || type == "nvarchar" || type == "binary" ||
      type == "varbinary") {
    if (!length) return name;
    if (*length == -1) return name + "(MAX)";
    return fmt::format("{}({})", name, *length);
  }
  if (type == "real" || type == "float") {
    return precision ? fmt::format("{}({})", name, *precision) : name;
  }
  if (type == "decimal" || type == "numeric") {
    if (!precision) return name;
    if (scale && *scale > 0) return fmt::format("{}({},{})", name, *precision, *scale);
    return fmt::format("{}({})", name, *precision);
  }
  return name;
}

// The prefix test also covers names such as ReportServerTempDB.
bool is_sqlserver_system_database(std::string_view name) {
  return name == "master" || name == "tempdb" || name == "model" || name == "msdb" || name == "Resource" ||
         name.starts_with("ReportServer");
}

bool is_sqlserver_system_schema(std::string_view name) {
  return name == "sys" || name == "guest" || name == "INFORMATION_SCHEMA" || name.starts_with("db_");
}

// The first match wins, so the order matters: a text with both "Login failed" and "connection" is
// answered as a refused login, and the original text is dropped only in that case. The capital L
// counts too: the server's "Cannot open database ... The login failed." passes the first test and
// is reported as a missing database.
std::string translate_sqlserver_error(std::string_view text) {
  if (text.find("Login failed") != std::string_view::npos) return std::string(kSqlServerAuthFailedText);
  if (text.find("Cannot open database") != std::string_view::npos)
    return fmt::format("Database not found.\n\nOriginal error: {}", text);
  if (text.find("A network-related") != std::string_view::npos ||
      text.find("connection") != std::string_view::npos)
    return fmt::format("Connection failed. Please check if SQL Server is running.\n\nOriginal error: {}",
                       text);
  return std::string(text);
}

}  // namespace vn::kinds::sqlserver
