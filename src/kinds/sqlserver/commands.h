/*
 * Declares the coroutines behind the SQL Server commands: one runs a user's statement, the others
 * read names, structure or DDL text. They take their arguments by value, so a caller's strings
 * need not outlive the call while the coroutine is suspended. None needs another to have run
 * first, since the record is loaded and probed for the call itself.
 */
#pragma once

// The nine SQL Server commands after their arguments are decoded: each answers the reply JSON
// ({"success":..., "<payload>":..., "error":...}), or fails itself only when the local database
// cannot be reached.

#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "registry/context.h"

namespace vn::kinds::sqlserver {

// The statement is run in `database`, not in the one saved with the source.
asio::awaitable<Result<std::string>> execute_sqlserver_query(registry::Context ctx, std::string datasource_id,
                                                             std::string query, std::string database);
asio::awaitable<Result<std::string>> get_sqlserver_databases(registry::Context ctx,
                                                             std::string datasource_id);
asio::awaitable<Result<std::string>> get_sqlserver_schemas(registry::Context ctx, std::string datasource_id,
                                                           std::string database);
// The names go from the outside in: database, schema, then the object where there is one. They are
// all plain strings, so the compiler does not notice two that are swapped.
asio::awaitable<Result<std::string>> get_sqlserver_tables(registry::Context ctx, std::string datasource_id,
                                                          std::string database, std::string schema);
asio::awaitable<Result<std::string>> get_sqlserver_views(registry::Context ctx, std::string datasource_id,
                                                         std::string database, std::string schema);
asio::awaitable<Result<std::string>> get_sqlserver_table_indexes(registry::Context ctx,
                                                                 std::string datasource_id,
                                                                 std::string database, std::string schema,
                                                                 std::string table);
// Answers with column records, for a caller that lays them out itself.
asio::awaitable<Result<std::string>> get_sqlserver_table_structure(registry::Context ctx,
                                                                   std::string datasource_id,
                                                                   std::string database, std::string schema,
                                                                   std::string table);
// The text is generated from the columns, so it is not a script stored on the server.
asio::awaitable<Result<std::string>> get_sqlserver_table_ddl(registry::Context ctx, std::string datasource_id,
                                                             std::string database, std::string schema,
                                                             std::string table);
// Unlike the table's, this text is the one stored for the view.
asio::awaitable<Result<std::string>> get_sqlserver_view_ddl(registry::Context ctx, std::string datasource_id,
                                                            std::string database, std::string schema,
                                                            std::string view);

}  // namespace vn::kinds::sqlserver
