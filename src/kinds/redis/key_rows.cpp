/*
 * Builds the ids, rows and statement texts for the table redis_keys. The id is derived from
 * source, database and key name alone, which lets the upsert find a key's earlier row. Both
 * statements share one builder and so one parameter order; they differ only in what happens when
 * an id is already taken.
 */
#include "kinds/redis/key_rows.h"

#include <utility>

#include <fmt/format.h>

#include "query/blake3.h"

namespace vn::query {

std::string redis_key_row_id(std::string_view datasource_id, std::int64_t db_index,
                             std::string_view key_name) {
  std::string hash = blake3_hex(fmt::format("{}:{}:{}", datasource_id, db_index, key_name));
  // Sixteen hexadecimal digits keep 64 bits of the digest, so two keys can, rarely, share an id;
  // the upsert's WHERE tells them apart.
  hash.resize(16);
  return hash;
}

RedisKeyRow redis_key_row(std::string_view datasource_id, std::int64_t db_index, std::string key_name,
                          std::string key_type, std::int64_t ttl, std::string_view synced_at,
                          std::string_view sync_batch_id) {
  RedisKeyRow row;
  // Computed before key_name is moved from below.
  row.id = redis_key_row_id(datasource_id, db_index, key_name);
  row.datasource_id = std::string(datasource_id);
  row.db_index = db_index;
  row.key_name = std::move(key_name);
  row.key_type = std::move(key_type);
  row.ttl = ttl;
  row.synced_at = std::string(synced_at);
  row.sync_batch_id = std::string(sync_batch_id);
  return row;
}

namespace {

std::string rows_statement(std::string_view head, std::size_t rows, std::string_view tail) {
  constexpr std::string_view kColumns =
      " INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, synced_at, sync_batch_id) VALUES ";
  constexpr std::string_view kGroup = "(?, ?, ?, ?, ?, ?, ?, ?)";
  std::string sql;
  // Each group is counted with its two-character separator, so two rows reserve 52 characters for
  // groups and use 50.
  sql.reserve(head.size() + kColumns.size() + rows * (kGroup.size() + 2) + tail.size());
  sql += head;
  sql += kColumns;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += kGroup;
  }
  sql += tail;
  return sql;
}

}  // namespace

std::string redis_key_insert_statement(std::size_t rows) {
  return rows_statement("INSERT OR REPLACE", rows, "");
}

// In the WHERE, bare column names mean the stored row and excluded the incoming one.
std::string redis_key_upsert_statement(std::size_t rows) {
  return rows_statement("INSERT", rows,
                        " ON CONFLICT (id) DO UPDATE SET key_type = excluded.key_type, ttl = excluded.ttl, "
                        "synced_at = excluded.synced_at, sync_batch_id = excluded.sync_batch_id "
                        "WHERE datasource_id = excluded.datasource_id AND db_index = excluded.db_index AND "
                        "key_name = excluded.key_name");
}

}  // namespace vn::query
