#pragma once

// PostgreSQL values in their binary result form: as the JSON cells of a query result, as the
// server's own text form (array elements, and the types a reply shows as text), and the typed
// reads of the catalog statements.

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/writer.h"
#include "kinds/postgresql/rows.h"

namespace vn::postgresql {

// What the server's type catalog says of a type that is not built in.
struct PgCatalogType {
  std::string name;
  char typtype = 'b';         // 'e' enumeration, 'd' domain, 'b' base, 'c' composite ...
  char category = 'U';        // 'A' for an array type
  std::uint32_t base = 0;     // a domain's base type
  std::uint32_t element = 0;  // an array's element type
};

using PgCatalogTypes = std::unordered_map<std::uint32_t, PgCatalogType>;

// True when the oid is one of the built-in types named by the type-name table.
bool is_builtin_type(std::uint32_t oid);

// The type name a result column reports (built-in table, else the catalog's name, else "?").
std::string pg_type_name(std::uint32_t oid, const PgCatalogTypes& catalog);

// How the cells of one result column are written, worked out once for the column from its type
// (built-in, or what the catalog says of it) and the form the server sent its values in.
class PgCellWriter {
 public:
  PgCellWriter(std::uint32_t oid, bool text_form, const PgCatalogTypes& catalog);
  // As write_pg_cell, or write_pg_text_cell for a column sent in text form.
  void write(json::Writer& out, const char* data, int length) const;

 private:
  const PgCatalogTypes* catalog_;
  std::uint32_t decoded_ = 0;  // the built-in type the values are read as
  std::uint8_t kind_ = 0;
  bool text_form_ = false;
};

// One cell as a JSON value; SQL NULL and values of types without a decoder are null.
void write_pg_cell(json::Writer& out, std::uint32_t oid, const char* data, int length,
                   const PgCatalogTypes& catalog);

// One cell the server sent in its text form, as a JSON value: numbers, booleans and JSON
// documents as the binary read gives them, every other value as the server's text.
void write_pg_text_cell(json::Writer& out, std::uint32_t oid, const char* data, int length,
                        const PgCatalogTypes& catalog);

// The server's text form of a value; false for a type without a decoder.
bool pg_text_form(std::string& out, std::uint32_t oid, const char* data, int length,
                  const PgCatalogTypes& catalog);

// Typed reads of a catalog statement's cell; nothing for NULL, a column the row lacks, or a
// value that does not read as that type.
std::optional<std::string> read_text(const PgRow& row, int column);
std::optional<bool> read_bool(const PgRow& row, int column);
std::optional<std::int64_t> read_integer(const PgRow& row, int column);
std::optional<std::vector<std::string>> read_text_array(const PgRow& row, int column);

// The date and time forms of result cells, exposed for tests.
std::string pg_date_form(std::int32_t days_since_2000);
std::string pg_time_form(std::int64_t micros);
std::string pg_timestamp_form(std::int64_t micros_since_2000);
std::string pg_interval_text(std::int64_t micros, std::int32_t days, std::int32_t months);
std::string pg_numeric_text(std::string_view binary);

}  // namespace vn::postgresql
