#pragma once

// The two catalogue listings of a PostgreSQL metadata sync: the server's databases over the
// connector's own pool, and the tables, views and materialized views of one database over a
// one-connection pool of its own that takes the connector's route (its tunnel, when it has one)
// and its connection parameters.

#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/postgresql/pool.h"

namespace vn::postgresql {

using ObjectPair = std::pair<std::string, std::string>;  // (schema, name)

struct DatabaseObjects {
  std::vector<ObjectPair> tables;
  std::vector<ObjectPair> views;
  std::vector<ObjectPair> materialized_views;
};

// "Failed to get databases: {}". Names in the server's order; unreadable rows left out.
asio::awaitable<Result<std::vector<std::string>>> list_postgresql_databases(const PgPool& pool);

// `route` is the connector's login; only its database is replaced. "Failed to connect to
// database {}: {}", "Failed to get tables for {}: {}", "Failed to get views for {}: {}",
// "Failed to get materialized views for {}: {}".
asio::awaitable<Result<DatabaseObjects>> list_postgresql_database_objects(PgLogin route, std::string database,
                                                                          PgPoolOptions options = {});

}  // namespace vn::postgresql
