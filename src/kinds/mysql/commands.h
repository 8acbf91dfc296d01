#pragma once

// The MySQL and OceanBase commands after their arguments were decoded: the ad-hoc statement and
// the browse commands. Each answers the reply envelope's JSON text, or fails the command itself
// (no local database; for MySQL also a source that cannot be loaded or connected).

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/mysql/connection.h"
#include "registry/context.h"

namespace vn::kinds::mysql {

// `database`: the one to open and to look the column comments up in (none: the stored one).
asio::awaitable<Result<std::string>> execute_query(registry::Context ctx, Kind kind, std::string id,
                                                   std::string statement, std::optional<std::string> database);

asio::awaitable<Result<std::string>> get_databases(registry::Context ctx, Kind kind, std::string id);
asio::awaitable<Result<std::string>> get_tables(registry::Context ctx, Kind kind, std::string id,
                                                std::string database);
asio::awaitable<Result<std::string>> get_table_ddl(registry::Context ctx, Kind kind, std::string id,
                                                   std::string database, std::string table);
asio::awaitable<Result<std::string>> get_table_structure(registry::Context ctx, Kind kind, std::string id,
                                                         std::string database, std::string table);
asio::awaitable<Result<std::string>> get_table_indexes(registry::Context ctx, Kind kind, std::string id,
                                                       std::string database, std::string table);

}  // namespace vn::kinds::mysql
