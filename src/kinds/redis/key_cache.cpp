#include "kinds/redis/key_cache.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "query/redis_key_rows.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/semaphore.h"
#include "runtime/timer.h"
#include "sync/progress.h"
#include "text/time.h"

namespace vn::redis {
namespace {

constexpr const char* kSyncCancelled = "SYNC_CANCELLED";
constexpr int kAttempts = 5;

// The one write permit every writer of the sync cache shares.
const runtime::Semaphore& write_permit() {
  static const runtime::Semaphore permit(1);
  return permit;
}

using Attempt = std::function<Result<void>(database::Connection&, const std::string& timestamp)>;

asio::awaitable<Result<void>> attempt_in_transaction(database::Pool pool, Attempt body) {
  auto job = [pool, body = std::move(body)]() mutable -> Result<void> {
    auto conn = pool.acquire_blocking();
    if (!conn) return errf("Failed to begin transaction: {}", conn.error());
    auto tx = (*conn)->transaction();
    if (!tx) return errf("Failed to begin transaction: {}", tx.error());
    const std::string now = text::rfc3339_utc_now();
    if (auto r = body(**conn, now); !r) return r;  // rolled back as tx goes
    if (auto committed = tx->commit(); !committed)
      return errf("Failed to commit transaction: {}", committed.error());
    return Result<void>{};
  };
  co_return co_await runtime::run_blocking_database(std::move(job));
}

asio::awaitable<Result<void>> run_attempts(const connect::SyncRun& run, Attempt body) {
  if (!run.pool) co_return err("Database pool not available");
  std::string last;
  for (int n = 1; n <= kAttempts; ++n) {
    auto permit = co_await runtime::race(write_permit().acquire(), wait_for_cancel(run));
    if (!permit) co_return err(kSyncCancelled);
    auto r = co_await attempt_in_transaction(*run.pool, body);
    permit.reset();
    if (r) co_return r;
    last = std::move(r).error();
    if (n == kAttempts) break;
    const bool paused =
        co_await runtime::race(runtime::sleep_for(std::chrono::milliseconds(100 * n)), wait_for_cancel(run));
    if (!paused) co_return err(kSyncCancelled);
  }
  co_return Err{std::move(last)};
}

}  // namespace

asio::awaitable<void> wait_for_cancel(const connect::SyncRun& run) {
  if (co_await sync::is_sync_cancelled(run.datasource_id)) co_return;
  const sync::WakeSignal signal = run.cancel_signal;
  co_await signal.wait();
  signal.wake();  // the cancel stays visible to the next wait of this run
}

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
  Attempt body = [id = run.datasource_id, batch = run.sync_batch_id, db, entries](database::Connection& c,
                                                                                  const std::string& now) {
    return upsert_redis_keys(c, id, db, entries, now, batch);
  };
  co_return co_await run_attempts(run, std::move(body));
}

asio::awaitable<Result<void>> finish_redis_key_cache_db(const connect::SyncRun& run, std::uint16_t db) {
  Attempt body = [id = run.datasource_id, batch = run.sync_batch_id, db](database::Connection& c,
                                                                         const std::string&) {
    return delete_stale_redis_keys(c, id, db, batch);
  };
  co_return co_await run_attempts(run, std::move(body));
}

asio::awaitable<Result<void>> drop_unlisted_redis_key_dbs(const connect::SyncRun& run,
                                                          std::uint32_t databases) {
  Attempt body = [id = run.datasource_id, databases](database::Connection& c, const std::string&) {
    return delete_unlisted_redis_dbs(c, id, databases);
  };
  co_return co_await run_attempts(run, std::move(body));
}

}  // namespace vn::redis
