#pragma once

// What SQL Server replies become in the system: result cells as JSON, names quoted for the
// generated DDL, the column type texts of the structure view, the system databases and schemas
// the lists leave out, and the texts users read for the TDS client's failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "query/result_rows.h"
#include "wire/tds/connection.h"

namespace vn::kinds::sqlserver {

// One cell as JSON: texts as strings, bigint as a number within +-(2^53 - 1) and as its decimal
// text beyond, the other integers and bit as they are, float and money as numbers ("NaN", "inf",
// "-inf" when not finite), real as the shortest text of its 32-bit value, decimals as their
// exact text, date-times and times by the shared time texts (a datetimeoffset in local time),
// uniqueidentifier in the server's text form, xml as text, binary and UDT as "0x" hex. NULL is null.
void write_sqlserver_value(json::Writer& out, const tds::Value& value);

// The rows of one kept result set, for the shared row assembly.
class SqlServerRowSource : public query::RowSource {
 public:
  explicit SqlServerRowSource(const tds::ResultSet& set) : set_(set) {}
  Result<bool> next_row() override;
  std::vector<query::ColumnDescriptor> columns() override;
  std::size_t cell_count() const override;
  void write_cell(std::size_t column, json::Writer& out) override;

 private:
  const tds::ResultSet& set_;
  std::size_t next_ = 0;
};

// "[" + name with every "]" doubled + "]".
std::string quote_sqlserver_identifier(std::string_view name);
std::vector<std::string> quote_sqlserver_identifiers(const std::vector<std::string>& names);

// nvarchar(50), nvarchar(MAX), decimal(10,2), float(53); other names unchanged.
std::string format_sqlserver_column_type(std::string_view type, std::optional<std::int64_t> length,
                                         std::optional<std::int64_t> precision,
                                         std::optional<std::int64_t> scale);

bool is_sqlserver_system_database(std::string_view name);
bool is_sqlserver_system_schema(std::string_view name);

inline constexpr std::string_view kSqlServerAuthFailedText =
    "Authentication failed: invalid username or password.";

// A refused login reads as kSqlServerAuthFailedText; a database that cannot be opened and a
// network-type failure get an explanation in front; anything else passes unchanged.
std::string translate_sqlserver_error(std::string_view text);

}  // namespace vn::kinds::sqlserver
