/*
 * Declares coroutines that run a statement on a PostgreSQL data source or browse its databases,
 * schemas, relations and their structure. They start from the registry context and a data source
 * id, and those that look inside one relation take their strings bundled in BrowseArgs. Arguments
 * are taken by value, so a suspended coroutine holds its own copies and a caller may let go of its
 * strings while the call is under way.
 */
#pragma once

// The PostgreSQL commands after their arguments are decoded: each answers the reply JSON, or
// fails the command itself (no local database; for the statement command also its row load).

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/postgresql/pool.h"
#include "registry/context.h"

namespace vn::postgresql {

using CommandReply = Result<std::string>;

// Four strings of one type in a row: an initializer that swaps two of them still compiles, so fill
// them by field name.
struct BrowseArgs {
  std::string datasource_id;
  std::string database;
  std::string schema;
  std::string name;  // table or view
  PgPoolOptions options = {};
};

// An absent database or schema is nullopt, which the type keeps apart from an empty string.
asio::awaitable<CommandReply> execute_postgresql_query(registry::Context ctx, std::string datasource_id,
                                                       std::string query, std::optional<std::string> database,
                                                       std::optional<std::string> schema,
                                                       PgPoolOptions options = {});
// `options` (here and in BrowseArgs) set the pool of the call, its statement deadline included.
asio::awaitable<CommandReply> get_postgresql_databases(registry::Context ctx, std::string datasource_id,
                                                       PgPoolOptions options = {});
// A PostgreSQL session belongs to one database and cannot list the schemas of another, hence the
// required database.
asio::awaitable<CommandReply> get_postgresql_schemas(registry::Context ctx, std::string datasource_id,
                                                     std::string database, PgPoolOptions options = {});
asio::awaitable<CommandReply> get_postgresql_tables(registry::Context ctx, std::string datasource_id,
                                                    std::string database, std::optional<std::string> schema,
                                                    PgPoolOptions options = {});
asio::awaitable<CommandReply> get_postgresql_views(registry::Context ctx, std::string datasource_id,
                                                   std::string database, std::optional<std::string> schema,
                                                   PgPoolOptions options = {});
asio::awaitable<CommandReply> get_postgresql_materialized_views(registry::Context ctx,
                                                                std::string datasource_id,
                                                                std::string database,
                                                                std::optional<std::string> schema,
                                                                PgPoolOptions options = {});
// The caller must say which kind of view it means, as PostgreSQL catalogues materialized views
// apart from plain ones.
asio::awaitable<CommandReply> get_postgresql_view_ddl(registry::Context ctx, BrowseArgs args,
                                                      bool is_materialized);
asio::awaitable<CommandReply> get_postgresql_table_ddl(registry::Context ctx, BrowseArgs args);
asio::awaitable<CommandReply> get_postgresql_table_structure(registry::Context ctx, BrowseArgs args);
asio::awaitable<CommandReply> get_postgresql_table_indexes(registry::Context ctx, BrowseArgs args);

}  // namespace vn::postgresql
