#pragma once

// Rows of the local table redis_keys, the cache of a Redis source's key names. The values are
// bound as statement parameters, never spliced into the statement text: a key name is server
// data and may hold quotes or a NUL byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace vn::query {

struct RedisKeyRow {
  std::string id;  // redis_key_row_id of the data source, database and key name
  std::string datasource_id;
  std::int64_t db_index = 0;
  std::string key_name;
  std::string key_type;
  std::int64_t ttl = 0;
  std::string synced_at;
  std::string sync_batch_id;
};

// The first 16 lower-case hexadecimal digits of the BLAKE3 digest of
// "<datasource id>:<db index in decimal>:<key name>": the same key of one database always gets
// the same id, so a later sync replaces its row.
std::string redis_key_row_id(std::string_view datasource_id, std::int64_t db_index,
                             std::string_view key_name);

RedisKeyRow redis_key_row(std::string_view datasource_id, std::int64_t db_index, std::string key_name,
                          std::string key_type, std::int64_t ttl, std::string_view synced_at,
                          std::string_view sync_batch_id);

// "INSERT OR REPLACE INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl,
// synced_at, sync_batch_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)" with one group of eight
// parameters per row (rows >= 1), bound in the order of RedisKeyRow's members.
std::string redis_key_insert_statement(std::size_t rows);

// The same rows written in place: a row stored under the same id for the same source, database
// and name keeps its place and gets the new type, TTL, time stamp and batch id, and none of the
// indexes on those three is rewritten. A row of another key under the same id (two names whose
// cut digests meet) is left alone and not counted as changed, so a statement that changed fewer
// rows than it holds is run again as redis_key_insert_statement, which replaces it.
std::string redis_key_upsert_statement(std::size_t rows);

// Rows per statement that keep the parameter count within SQLite's default limit (32766).
inline constexpr std::size_t kRedisKeyRowsPerStatement = 4000;

}  // namespace vn::query
