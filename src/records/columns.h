/*
 * Holds the column and index records of each database family and describes to the JSON layer how
 * they are keyed. Each struct has a json::Record specialisation below that pairs key texts with
 * member pointers, so a new member needs an entry there too. mysql_column_info fills a MySQL
 * column from one described row, and the sort_indexes overloads order a finished list in place by
 * the flags and name in its records.
 */
#pragma once

// Column and index records of the SQL table-structure and table-index commands, one pair per
// family of kinds. Every key is always written; an absent value is null; integers are i64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace vn::records {

// The default is written under the key "default", not under the member's name.
struct PostgresColumnInfo {
  std::string name;
  std::string data_type;
  bool nullable = false;
  std::optional<std::string> key;  // "PRI" or null
  std::optional<std::string> default_value;
  std::optional<std::string> comment;
};

// No sort_indexes overload takes this type, so a list of these keeps the order in which it was
// filled.
struct PostgresIndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_primary = false;
  std::optional<std::string> definition;
};

struct MySqlColumnInfo {
  std::string name;
  // Not always the bare type: mysql_column_info appends the server's extra text to it.
  std::string data_type;
  bool nullable = false;
  // Null stands for a column without a key; mysql_column_info never stores an empty text here.
  std::optional<std::string> key;
  std::optional<std::string> default_value;
};

// Both flags may be set at once; sort_indexes then lets is_primary decide.
struct MySqlIndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_primary = false;
};

// Length, precision and scale are optional because they do not apply to every type. Null means
// that no value was given and must stay distinct from 0, which is a valid scale.
struct OracleColumnInfo {
  std::string name;
  std::string data_type;
  bool nullable = false;
  std::optional<std::int64_t> data_length;
  std::optional<std::int64_t> data_precision;
  std::optional<std::int64_t> data_scale;
  std::optional<std::int64_t> char_length;
};

// Has no primary flag, which is why its sort_indexes overload ranks by uniqueness alone.
struct OracleIndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  // Stands unless the code that fills the record overwrites it, so the key is written with a text
  // even when no type was set.
  std::string index_type = "NORMAL";
};

// Unlike the PostgreSQL and MySQL records, this one writes its default under the key
// "default_value".
struct SqlServerColumnInfo {
  std::string name;
  std::string data_type;
  bool nullable = false;
  std::optional<std::int64_t> max_length;
  std::optional<std::int64_t> precision;
  std::optional<std::int64_t> scale;
  std::optional<std::string> default_value;
  std::optional<std::string> key;  // last, after default_value
};

struct SqlServerIndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_primary = false;
  // As with the Oracle record, this is the value written when the filling code sets none.
  std::string index_type = "CLUSTERED";
};

// MySQL/OceanBase column from one row of the server's description: the extra text follows the
// type after a space when not empty; nullable unless the null flag reads other than "YES"; an
// empty key and an empty or "NULL" default are null.
MySqlColumnInfo mysql_column_info(std::string name, std::string type,
                                  std::optional<std::string_view> null_flag, std::string_view key,
                                  std::optional<std::string_view> default_value, std::string_view extra);

// Index list orders for lists gathered per index.
// MySQL, OceanBase and SQL Server: primary first, then unique, then the rest, each by name.
void sort_indexes(std::vector<MySqlIndexInfo>& indexes);
void sort_indexes(std::vector<SqlServerIndexInfo>& indexes);
// Oracle and Dameng: unique first, then the rest, each by name.
void sort_indexes(std::vector<OracleIndexInfo>& indexes);

}  // namespace vn::records

// The specialisations stand after the structs because taking a member pointer needs the complete
// type. The quoted texts are the JSON keys: renaming a member leaves the output alone, while
// changing a text changes what readers of the JSON see.
template <>
struct vn::json::Record<vn::records::PostgresColumnInfo> {
  using C = vn::records::PostgresColumnInfo;
  static constexpr std::string_view name = "PostgresColumnInfo";
  // The key "default" cannot also be the member's name, since default is a C++ keyword; hence the
  // pairing with default_value.
  static constexpr auto fields = std::tuple{
      field("name", &C::name), field("data_type", &C::data_type),   field("nullable", &C::nullable),
      field("key", &C::key),   field("default", &C::default_value), field("comment", &C::comment)};
};

template <>
struct vn::json::Record<vn::records::PostgresIndexInfo> {
  using I = vn::records::PostgresIndexInfo;
  static constexpr std::string_view name = "PostgresIndexInfo";
  // The column names go out as a list under "columns", and a missing definition still has its key,
  // with null.
  static constexpr auto fields =
      std::tuple{field("name", &I::name), field("columns", &I::columns), field("is_unique", &I::is_unique),
                 field("is_primary", &I::is_primary), field("definition", &I::definition)};
};

template <>
struct vn::json::Record<vn::records::MySqlColumnInfo> {
  using C = vn::records::MySqlColumnInfo;
  static constexpr std::string_view name = "MySqlColumnInfo";
  // Same "default" key as in the PostgreSQL record, but there is no "comment" key here.
  static constexpr auto fields =
      std::tuple{field("name", &C::name), field("data_type", &C::data_type), field("nullable", &C::nullable),
                 field("key", &C::key), field("default", &C::default_value)};
};

template <>
struct vn::json::Record<vn::records::MySqlIndexInfo> {
  using I = vn::records::MySqlIndexInfo;
  static constexpr std::string_view name = "MySqlIndexInfo";
  // Readers get both flags as stored and not the rank used for sorting.
  static constexpr auto fields =
      std::tuple{field("name", &I::name), field("columns", &I::columns), field("is_unique", &I::is_unique),
                 field("is_primary", &I::is_primary)};
};

template <>
struct vn::json::Record<vn::records::OracleColumnInfo> {
  using C = vn::records::OracleColumnInfo;
  static constexpr std::string_view name = "OracleColumnInfo";
  // All four numeric keys are present for each column, so a text column also carries
  // "data_precision" and "data_scale", as null when unset.
  static constexpr auto fields = std::tuple{field("name", &C::name),
                                            field("data_type", &C::data_type),
                                            field("nullable", &C::nullable),
                                            field("data_length", &C::data_length),
                                            field("data_precision", &C::data_precision),
                                            field("data_scale", &C::data_scale),
                                            field("char_length", &C::char_length)};
};

template <>
struct vn::json::Record<vn::records::OracleIndexInfo> {
  using I = vn::records::OracleIndexInfo;
  static constexpr std::string_view name = "OracleIndexInfo";
  // There is no "is_primary" key, because the struct has no such member.
  static constexpr auto fields =
      std::tuple{field("name", &I::name), field("columns", &I::columns), field("is_unique", &I::is_unique),
                 field("index_type", &I::index_type)};
};

template <>
struct vn::json::Record<vn::records::SqlServerColumnInfo> {
  using C = vn::records::SqlServerColumnInfo;
  static constexpr std::string_view name = "SqlServerColumnInfo";
  // "key" comes after "default_value", matching the member order of the struct; keep both in step
  // when adding a field.
  static constexpr auto fields = std::tuple{field("name", &C::name),
                                            field("data_type", &C::data_type),
                                            field("nullable", &C::nullable),
                                            field("max_length", &C::max_length),
                                            field("precision", &C::precision),
                                            field("scale", &C::scale),
                                            field("default_value", &C::default_value),
                                            field("key", &C::key)};
};

template <>
struct vn::json::Record<vn::records::SqlServerIndexInfo> {
  using I = vn::records::SqlServerIndexInfo;
  static constexpr std::string_view name = "SqlServerIndexInfo";
  // The only index record here that has both "is_primary" and "index_type".
  static constexpr auto fields =
      std::tuple{field("name", &I::name), field("columns", &I::columns), field("is_unique", &I::is_unique),
                 field("is_primary", &I::is_primary), field("index_type", &I::index_type)};
};
