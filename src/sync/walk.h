#pragma once

// The common walk of a kind's metadata sync: a kind gives its listers, its filter and its
// texts, and walk_catalogue does the rest, the same way for every kind:
//
//   start log; throttled emit; the kind's readiness check ("Not connected to database");
//   databases listed (raced against the cancel), "Found {} databases", the kind's filter;
//   totals (kept databases, 0 tables); then per database: control check, "Processing database: {}",
//   current database, its `database` row (no batch check after it), its objects listed (raced
//   against the cancel), the kind's found line, total_tables grown by the database's count
//   (summed over the databases), and per object: control check, current table and tables_synced + 1
//   (one registry step), its row (parent: the database row), a write once the batch holds
//   `batch_size` rows;
//   finish_database_progress(0); then the last write, an emit at once, the completion log and
//   SyncSummary{completion message, objects}.
//
//   sync::CatalogueWalk walk;
//   walk.log_target = "varnitude_lib::datasource::mysql";
//   walk.start_log = fmt::format("MySQL sync_metadata: datasource_id={}, host={}:{}", run.datasource_id, h,
//   p); walk.list_databases = [this] { return list_mysql_databases(pool_); };     //
//   awaitable<Result<vector<string>>> walk.keep_database = [](const std::string& name) { return
//   !is_mysql_system_database(name); }; walk.list_objects = [this](std::string db) { return
//   list_tables(pool_, db); };  // awaitable<Result<vector<CatalogueObject>>> walk.completion_log = [](const
//   WalkCounts& c) { return fmt::format("MySQL sync completed: ...", ...); }; walk.completion_message =
//   [](const WalkCounts& c) { return fmt::format("同步完成：{} 个数据库，{} 张表", c.databases,
//   c.objects_below); }; co_return co_await sync::walk_catalogue(run, std::move(walk));
//
// Every failure returns at once with its text (a listing's, the writer's, "SYNC_CANCELLED");
// rows still in the batch are dropped, rows already written stay for the synchronizer's clean-up.
// Nothing here deletes, sets a status or logs a failure.
// Kinds without a database level (topics, queues, indices) use walk_flat_catalogue.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connect/connector.h"
#include "sync/run_services.h"

namespace vn::sync {

// One object a kind lists below a database (or the whole source, for a flat walk).
struct CatalogueObject {
  std::string name;
  std::string type;  // "table", "view", "materialized_view", "kafka_topic" ...
  std::string path;  // empty: "{database}.{name}" (flat walk: the name)
};

// What a walk counted; handed to the kind's texts.
struct WalkCounts {
  std::uint32_t objects = 0;        // rows produced, databases included
  std::uint32_t databases = 0;      // database rows
  std::uint32_t objects_below = 0;  // rows below the databases (tables, views ...; topics in a flat walk)
  std::map<std::string, std::uint32_t, std::less<>> by_type;  // rows below the databases, per type

  std::uint32_t of_type(std::string_view type) const {
    auto it = by_type.find(type);
    return it == by_type.end() ? 0 : it->second;
  }
};

using DatabaseLister = std::function<asio::awaitable<Result<std::vector<std::string>>>()>;
using ObjectLister =
    std::function<asio::awaitable<Result<std::vector<CatalogueObject>>>(std::string database)>;

struct CatalogueWalk {
  std::string log_target;  // the kind's log target; every line at info level
  std::string start_log;   // the first line, whole
  // Checked after the first emit: an error text ends the sync with it (a connector without
  // its pool: "Not connected to database"). Empty: no check.
  std::function<std::optional<std::string>()> not_ready;
  DatabaseLister list_databases;
  // "Found {} databases" with the number listed, before the filter; empty text: no line.
  std::string found_databases_log = "Found {} databases";
  // Which listed databases are synced (the system-database filter); empty: all, in order.
  std::function<bool(const std::string&)> keep_database;
  ObjectLister list_objects;
  // The line after one database's listing; empty: "Found {} tables in database {}".
  std::function<std::string(const std::string& database, const std::vector<CatalogueObject>&)>
      found_objects_log;
  std::size_t batch_size = 500;
  std::function<std::string(const WalkCounts&)> completion_log;      // empty: no line
  std::function<std::string(const WalkCounts&)> completion_message;  // SyncSummary::message
};

asio::awaitable<Result<connect::SyncSummary>> walk_catalogue(const connect::SyncRun& run, CatalogueWalk walk);

// The walk of a source without a database level: one listing (raced against the cancel), totals
// (0 databases, the objects listed as tables), and per object: control check, current table
// ("" as database) and tables_synced + 1, its row (no parent, path = name unless given), a write
// once the batch holds `batch_size` rows; then the last write, an emit at once, the completion.
struct FlatCatalogueWalk {
  std::string log_target;
  std::string start_log;
  std::function<std::optional<std::string>()> not_ready;
  std::function<asio::awaitable<Result<std::vector<CatalogueObject>>>()> list_objects;
  std::string found_objects_log;  // "... {}" with the number listed; empty: no line
  std::size_t batch_size = 100;
  std::function<std::string(const WalkCounts&)> completion_log;
  std::function<std::string(const WalkCounts&)> completion_message;
};

asio::awaitable<Result<connect::SyncSummary>> walk_flat_catalogue(const connect::SyncRun& run,
                                                                  FlatCatalogueWalk walk);

}  // namespace vn::sync
