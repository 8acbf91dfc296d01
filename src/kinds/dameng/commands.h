#pragma once

// The Dameng browse commands and the ad-hoc statement command, after their arguments were
// decoded: each answers the reply envelope's JSON text, or fails with the local database's text.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "registry/context.h"

namespace vn::kinds::dameng {

asio::awaitable<Result<std::string>> get_dameng_schemas(registry::Context ctx, std::string id);
asio::awaitable<Result<std::string>> get_dameng_tables(registry::Context ctx, std::string id,
                                                       std::string schema);
asio::awaitable<Result<std::string>> get_dameng_views(registry::Context ctx, std::string id,
                                                      std::string schema);
asio::awaitable<Result<std::string>> get_dameng_view_ddl(registry::Context ctx, std::string id,
                                                         std::string schema, std::string view);
asio::awaitable<Result<std::string>> get_dameng_table_ddl(registry::Context ctx, std::string id,
                                                          std::string schema, std::string table);
asio::awaitable<Result<std::string>> get_dameng_table_structure(registry::Context ctx, std::string id,
                                                                std::string schema, std::string table);
asio::awaitable<Result<std::string>> get_dameng_table_indexes(registry::Context ctx, std::string id,
                                                              std::string schema, std::string table);
asio::awaitable<Result<std::string>> execute_dameng_query(registry::Context ctx, std::string id,
                                                          std::string query,
                                                          std::optional<std::string> schema);

}  // namespace vn::kinds::dameng
