#include "kinds/redis/mirror.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "json/record.h"
#include "kinds/redis/key_cache.h"
#include "kinds/redis/listers.h"
#include "log/log.h"
#include "records/sync_events.h"
#include "registry/local_call.h"
#include "runtime/notify.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "text/time.h"

namespace vn::redis {
namespace {

void send(const MirrorOptions& options, records::RedisSyncProgress p) {
  if (options.emit) options.emit("redis-sync-progress", json::to_text(p));
}

records::RedisSyncProgress progress(const std::string& id, const std::string& name, std::string status,
                                    std::uint32_t current, std::uint32_t total, std::uint32_t keys,
                                    std::optional<std::string> error = std::nullopt) {
  records::RedisSyncProgress p;
  p.datasource_id = id;
  p.datasource_name = name;
  p.status = std::move(status);
  p.current_db = static_cast<std::int32_t>(current);
  p.total_dbs = static_cast<std::int32_t>(total);
  p.keys_synced = static_cast<std::int32_t>(keys);
  p.error_message = std::move(error);
  return p;
}

template <class F>
asio::awaitable<Result<void>> write(const RedisAccess& access, F fn) {
  co_return co_await access.registry.database->with_transaction(std::move(fn));
}

// A batch of rows being written on the database lane while the walk reads on.
struct PendingWrite {
  runtime::Notify done;  // woken once, when `result` holds the outcome
  Result<void> result;
  std::size_t rows = 0;
};

asio::awaitable<void> write_rows(RedisAccess access, std::shared_ptr<PendingWrite> pending, std::string id,
                                 std::uint16_t d, std::vector<RedisKeyEntry> rows, std::string synced_at,
                                 std::string batch_id) {
  try {
    pending->result = co_await write(access, [&](database::Connection& c) {
      return upsert_redis_keys(c, id, d, rows, synced_at, batch_id);
    });
  } catch (const std::exception& e) {
    pending->result = errf("Failed to batch insert redis_keys: {}", e.what());
  }
  pending->done.notify_one();
}

}  // namespace

asio::awaitable<Result<void>> sync_redis_keys(RedisAccess access, MirrorOptions options, std::string id) {
  auto pool = co_await registry::pool_of(access.registry);
  if (!pool) co_return Err{std::move(pool).error()};
  auto source = co_await load_redis_source(access, id);
  if (!source) co_return Err{std::move(source).error()};
  const std::string& name = source->name;
  const KeyWriterTurn turn = co_await wait_for_key_writer_turn(id);
  const auto started = std::chrono::system_clock::now();
  send(options, progress(id, name, "in_progress", 0, 16, 0));

  auto client = co_await connect_source_routes(access, *pool, id, *source, std::nullopt, kMirrorFallbackLog);
  if (!client) {
    send(options, progress(id, name, "failed", 0, 16, 0, client.error()));
    co_return errf("Failed to connect to Redis: {}", client.error());
  }

  const std::vector<std::uint16_t> dbs = co_await get_redis_database_count(*client);
  const auto total = static_cast<std::uint32_t>(dbs.size());
  const std::string synced_at = text::rfc3339_utc_now();
  const std::string batch_id = registry::new_uuid();
  std::uint32_t keys_synced = 0;
  std::optional<std::string> first_failure;

  for (std::uint16_t d : dbs) {
    send(options, progress(id, name, "in_progress", d, total, keys_synced));
    std::optional<std::string> failure;
    bool skipped = false;
    std::vector<RedisKeyEntry> batch;
    std::shared_ptr<PendingWrite> pending;
    // Waits for the write under way, if any.
    auto settle = [&]() -> asio::awaitable<Result<void>> {
      if (!pending) co_return Result<void>{};
      co_await pending->done.notified();
      Result<void> r = std::move(pending->result);
      if (r) keys_synced += static_cast<std::uint32_t>(pending->rows);
      pending.reset();
      if (options.after_write) co_await options.after_write();
      co_return r;
    };
    // Hands the batch to the database lane once the write before it is done: one write at a
    // time, beside the reads of the next batch.
    auto flush = [&]() -> asio::awaitable<Result<void>> {
      if (auto settled = co_await settle(); !settled) co_return settled;
      if (batch.empty()) co_return Result<void>{};
      pending = std::make_shared<PendingWrite>();
      pending->rows = batch.size();
      runtime::spawn(write_rows(access, pending, id, d, std::move(batch), synced_at, batch_id));
      batch = {};
      co_return Result<void>{};
    };
    // The first SCAN step alone (its SELECT tells whether the server has this database); after
    // it every round trip reads the types and times to live of one step's keys and fetches the
    // names of the next step.
    auto first = co_await scan_redis_db_keys(*client, d, 0, options.scan_count);
    if (!first) {
      failure = std::move(first).error();
      // A number the server refuses is no loss: the server has no such database.
      skipped = !link_lost(*client);
    } else {
      ScanStep step = std::move(*first);
      for (;;) {
        std::optional<std::uint64_t> next;
        if (step.cursor != 0) next = step.cursor;
        auto read = co_await read_key_entries_then_scan(*client, d, step.items, next, options.scan_count);
        if (!read) {
          failure = std::move(read).error();
          break;
        }
        for (RedisKeyEntry& e : read->entries) batch.push_back(std::move(e));
        if (batch.size() >= options.batch_rows) {
          if (auto w = co_await flush(); !w) {
            failure = std::move(w).error();
            break;
          }
        }
        if (!read->scan) break;  // the server's walk is complete
        if (!*read->scan) {
          failure = std::move(*read->scan).error();
          skipped = !link_lost(*client);
          break;
        }
        step = std::move(**read->scan);
      }
    }
    // What was read stays: every row is a key that existed.
    if (auto w = co_await flush(); !w && !failure) failure = std::move(w).error();
    if (auto w = co_await settle(); !w && !failure) failure = std::move(w).error();

    if (failure) {
      log::warn(kLogTarget, "Failed to scan DB {}: {}", d, *failure);
      if (!skipped && !first_failure) first_failure = failure;
    } else {
      const std::string& sid = id;
      auto swept = co_await write(access, [&sid, d, &batch_id](database::Connection& c) {
        return delete_stale_redis_keys(c, sid, d, batch_id);
      });
      if (!swept && !first_failure) first_failure = std::move(swept).error();
    }
    co_await runtime::sleep_for(options.pause_after_db);
  }
  if (!first_failure) {
    const std::string& sid = id;
    auto dropped = co_await write(
        access, [&sid, total](database::Connection& c) { return delete_unlisted_redis_dbs(c, sid, total); });
    if (!dropped) first_failure = std::move(dropped).error();
  }

  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started)
          .count();
  const std::string status = first_failure ? "failed" : "success";
  const std::string message = first_failure ? *first_failure : fmt::format("已同步 {} 个 Key", keys_synced);
  auto update = [&](database::Connection& c) -> Result<std::int64_t> {
    return c.execute(
        "UPDATE datasources SET last_sync_time = ?, last_sync_status = ?, last_sync_message = ?, "
        "last_sync_duration_ms = ? WHERE id = ?",
        {synced_at, status, message, static_cast<long long>(duration_ms), id});
  };
  (void)co_await access.registry.database->with_connection(update);

  if (first_failure) {
    send(options, progress(id, name, "failed", total, total, keys_synced, first_failure));
    co_return Err{std::move(*first_failure)};
  }
  send(options, progress(id, name, "completed", total, total, keys_synced));
  co_return Result<void>{};
}

}  // namespace vn::redis
