#include "kinds/redis/key_cache.h"

#include <algorithm>

#include "query/redis_key_rows.h"
#include "sync/run_services.h"

namespace vn::redis {

Result<void> upsert_redis_keys(database::Connection& c, std::string_view datasource_id, std::uint16_t db,
                               const std::vector<RedisKeyEntry>& entries, std::string_view synced_at,
                               std::string_view batch_id) {
  for (std::size_t at = 0; at < entries.size(); at += query::kRedisKeyRowsPerStatement) {
    const std::size_t n = std::min(query::kRedisKeyRowsPerStatement, entries.size() - at);
    auto statement = c.prepare(query::redis_key_insert_statement(n));
    if (!statement) return errf("Failed to batch insert redis_keys: {}", statement.error());
    int index = 1;
    std::vector<std::string> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      ids.push_back(query::redis_key_row_id(datasource_id, db, entries[at + i].key_name));
    for (std::size_t i = 0; i < n; ++i) {
      const RedisKeyEntry& e = entries[at + i];
      const database::Param values[] = {ids[i],     datasource_id, static_cast<long long>(db),
                                        e.key_name, e.key_type,    static_cast<long long>(e.ttl),
                                        synced_at,  batch_id};
      for (const auto& v : values) {
        if (auto b = statement->bind(index++, v); !b)
          return errf("Failed to batch insert redis_keys: {}", b.error());
      }
    }
    if (auto r = statement->run(); !r) return errf("Failed to batch insert redis_keys: {}", r.error());
  }
  return Result<void>{};
}

Result<void> delete_stale_redis_keys(database::Connection& c, std::string_view datasource_id,
                                     std::uint16_t db, std::string_view batch_id) {
  auto r = c.execute(
      "DELETE FROM redis_keys WHERE datasource_id = ? AND db_index = ? AND (sync_batch_id IS NULL OR "
      "sync_batch_id "
      "!= ?)",
      {datasource_id, static_cast<long long>(db), batch_id});
  if (!r) return errf("Failed to delete from redis_keys: {}", r.error());
  return Result<void>{};
}

Result<void> delete_unlisted_redis_dbs(database::Connection& c, std::string_view datasource_id,
                                       std::uint32_t databases) {
  auto r = c.execute("DELETE FROM redis_keys WHERE datasource_id = ? AND db_index >= ?",
                     {datasource_id, static_cast<long long>(databases)});
  if (!r) return errf("Failed to delete from redis_keys: {}", r.error());
  return Result<void>{};
}

asio::awaitable<Result<void>> write_redis_key_cache_batch(const connect::SyncRun& run, std::uint16_t db,
                                                          const std::vector<RedisKeyEntry>& entries) {
  if (entries.empty()) co_return Result<void>{};
  sync::WriteAttempt body = [id = run.datasource_id, batch = run.batch_id, db, entries](
                                database::Connection& c, const std::string& now) {
    return upsert_redis_keys(c, id, db, entries, now, batch);
  };
  co_return co_await sync::run_write_attempts(run, std::move(body));
}

asio::awaitable<Result<void>> finish_redis_key_cache_db(const connect::SyncRun& run, std::uint16_t db) {
  sync::WriteAttempt body = [id = run.datasource_id, batch = run.batch_id, db](database::Connection& c,
                                                                               const std::string&) {
    return delete_stale_redis_keys(c, id, db, batch);
  };
  co_return co_await sync::run_write_attempts(run, std::move(body));
}

asio::awaitable<Result<void>> drop_unlisted_redis_key_dbs(const connect::SyncRun& run,
                                                          std::uint32_t databases) {
  sync::WriteAttempt body = [id = run.datasource_id, databases](database::Connection& c, const std::string&) {
    return delete_unlisted_redis_dbs(c, id, databases);
  };
  co_return co_await sync::run_write_attempts(run, std::move(body));
}

}  // namespace vn::redis
