#pragma once

// What the MySQL and OceanBase commands and connectors read from a connected data source: the
// browse listings, table descriptions, the column comments and the sync listers.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/mysql/connection.h"
#include "progress/progress.h"
#include "records/columns.h"

namespace vn::kinds::mysql {

// Every backtick doubled, the whole in backticks.
std::string quote_mysql_identifier(std::string_view name);

// A text-protocol read on a connection of the source's pool, under the source's statement
// deadline: once it passes, "no answer from the server within ..." at once, the connection's
// socket is shut (the call returns) and KILL QUERY ends what the server still runs of it. The
// failure is noted in the source.
asio::awaitable<Result<TextResult>> run_catalogue_read(const MySqlDataSource& source, std::string sql,
                                                       std::vector<std::string> params = {});

asio::awaitable<Result<std::vector<std::string>>> fetch_databases(MySqlDataSource source, Kind kind);
asio::awaitable<Result<std::vector<std::string>>> fetch_tables(MySqlDataSource source, Kind kind,
                                                               std::string database);
asio::awaitable<Result<std::string>> fetch_table_ddl(MySqlDataSource source, Kind kind, std::string table);
asio::awaitable<Result<std::vector<records::MySqlColumnInfo>>> fetch_table_columns(MySqlDataSource source,
                                                                                   Kind kind,
                                                                                   std::string table);
asio::awaitable<Result<std::vector<records::MySqlIndexInfo>>> fetch_table_indexes(MySqlDataSource source,
                                                                                  Kind kind,
                                                                                  std::string table);

// Row mappings (a cell that cannot be read gives its position's default).
std::vector<records::MySqlColumnInfo> map_column_rows(const TextResult& result);
std::vector<records::MySqlIndexInfo> map_index_rows(const TextResult& result);

// The sync listers: the listing (under `deadline`, its reply within `reply_cap`) raced against
// the sync's cancel signal. Cancelled: nullopt. Failures "Failed to get databases: {}",
// "Failed to get tables for {}: {}".
asio::awaitable<std::optional<Result<std::vector<std::string>>>> list_mysql_databases(
    std::shared_ptr<Pool> pool, sync::WakeSignal cancel,
    std::chrono::milliseconds deadline = query::kCatalogueDeadline,
    std::size_t reply_cap = query::kCatalogueReplyCap);
asio::awaitable<std::optional<Result<std::vector<std::string>>>> list_mysql_tables(
    std::string statement, std::shared_ptr<Pool> pool, std::string database, sync::WakeSignal cancel,
    std::chrono::milliseconds deadline = query::kCatalogueDeadline,
    std::size_t reply_cap = query::kCatalogueReplyCap);

// First column of each row as strict UTF-8 (rows that are NULL or not UTF-8 left out).
std::vector<std::string> first_column_names(const TextResult& result);

}  // namespace vn::kinds::mysql
