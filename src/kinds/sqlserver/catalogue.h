#pragma once

// The catalogue reads of SQL Server: the names of the browse lists, a table's indexes and
// columns, the generated table DDL, a view's stored text, and the listers of the metadata sync.
// Each opens its own connection from the record and closes it before it returns; user-given
// names reach the server only as parameters or bracket-quoted.

#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/sqlserver/connection.h"
#include "records/columns.h"

namespace vn::kinds::sqlserver {

// The four browse lists, with their statements, NULL rules and filters.
enum class NameList { databases, schemas, tables, views };
asio::awaitable<Result<std::vector<std::string>>> list_names(const SqlServerConfig& config, NameList list,
                                                             std::string database, std::string schema = {});

asio::awaitable<Result<std::vector<records::SqlServerIndexInfo>>> get_sqlserver_indexes(
    const SqlServerConfig& config, std::string database, std::string schema, std::string table);

asio::awaitable<Result<std::vector<records::SqlServerColumnInfo>>> get_sqlserver_columns(
    const SqlServerConfig& config, std::string database, std::string schema, std::string table);

// CREATE TABLE text built from the columns; primary-key columns in the key's own order.
std::string table_ddl_text(std::string_view schema, std::string_view table,
                           const std::vector<records::SqlServerColumnInfo>& columns,
                           const std::vector<std::string>& key_order);
asio::awaitable<Result<std::string>> get_table_ddl(const SqlServerConfig& config, std::string database,
                                                   std::string schema, std::string table);

asio::awaitable<Result<std::string>> get_view_ddl(const SqlServerConfig& config, std::string database,
                                                  std::string schema, std::string view);

// The sync's listers.
using ObjectPair = std::pair<std::string, std::string>;  // (schema, name)
struct SchemaObjects {
  std::vector<ObjectPair> tables;
  std::vector<ObjectPair> views;
};
asio::awaitable<Result<std::vector<std::string>>> list_sqlserver_databases(const SqlServerConfig& config);
// The tables and views of every user schema of `database`. A schema whose tables or views the
// server refuses to list (an error it raises for the statement) loses those, with a warning;
// every other failure fails the listing with its text.
asio::awaitable<Result<SchemaObjects>> list_sqlserver_schema_objects(const SqlServerConfig& config,
                                                                     std::string database);

}  // namespace vn::kinds::sqlserver
