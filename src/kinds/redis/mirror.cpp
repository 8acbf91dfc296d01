#include "kinds/redis/mirror.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "json/record.h"
#include "kinds/redis/catalogue.h"
#include "kinds/redis/key_cache.h"
#include "log/log.h"
#include "records/sync_events.h"
#include "registry/local_call.h"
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

// The failure of a link the server stopped answering on (its connect or a reply waited out
// its deadline).
bool link_timed_out(std::string_view failure) {
  return failure.find(kReplyTimedOut) != std::string_view::npos ||
         failure.find(kConnectTimedOut) != std::string_view::npos;
}

template <class F>
asio::awaitable<Result<void>> write(const RedisAccess& access, F fn) {
  co_return co_await access.registry.database->with_transaction(std::move(fn));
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

  // A cluster node holds only a part of the keys: its walk would stand for all of them.
  std::optional<std::string> run_failure = co_await cluster_mode_refusal(*client);
  std::vector<std::uint16_t> dbs;
  if (!run_failure) dbs = co_await get_redis_database_count(*client);
  const auto total = static_cast<std::uint32_t>(dbs.size());
  const std::string synced_at = text::rfc3339_utc_now();
  const std::string batch_id = registry::new_uuid();
  std::uint32_t keys_synced = 0;
  // Every database that could not be read, with why; the first one's text; whether any was read.
  UnreadDatabases unread;
  std::optional<std::string> first_unread;
  bool any_read = false;

  const auto deadline = std::chrono::steady_clock::now() + options.run_deadline;
  const std::string timed_out = fmt::format("Redis key sync timed out after {} ms", options.run_deadline.count());
  KeyWalk walk;
  walk.stop = [deadline]() -> asio::awaitable<void> { co_await runtime::sleep_until(deadline); };
  walk.stopped_text = timed_out;
  walk.scan_count = options.scan_count;
  walk.batch_rows = options.batch_rows;
  walk.rows_per_write = std::max(options.batch_rows, kKeyRowsPerWrite);
  walk.rows_ahead = 2 * walk.rows_per_write;
  // The databases from `at` on are not read, for `why`.
  auto not_read = [&](std::size_t at, const std::string& why) {
    if (!first_unread) first_unread = why;
    for (; at < dbs.size(); ++at) unread.add(dbs[at], why);
  };
  for (std::size_t at = 0; at < dbs.size(); ++at) {
    const std::uint16_t d = dbs[at];
    if (std::chrono::steady_clock::now() >= deadline) {
      not_read(at, timed_out);
      break;
    }
    send(options, progress(id, name, "in_progress", d, total, keys_synced));
    walk.write = [access, id, d, synced_at, batch_id](std::vector<KeyBatch> rows) -> asio::awaitable<Result<void>> {
      co_return co_await write(access, [&](database::Connection& c) -> Result<void> {
        return with_bounded_page_memory(c, [&]() -> Result<void> {
          RedisKeyUpsert upsert(c);
          for (const KeyBatch& b : rows) VN_TRY(upsert.write(id, d, *b, synced_at, batch_id));
          return Result<void>{};
        });
      });
    };
    if (options.after_write) {
      walk.after_write = [hook = options.after_write](std::uint32_t, bool) -> asio::awaitable<void> {
        co_await hook();
      };
    }
    // What was read stays, also after a failure: every row is a key that existed.
    const KeyWalkEnd walked = co_await walk_redis_db_keys(*client, d, walk);
    keys_synced += walked.written;
    if (walked.absent) {
      // The server's word that it has no database of this number (the list was assumed).
      log::info(kLogTarget, "Skipped DB {}: {}", d, *walked.failure);
    } else if (walked.failure) {
      log::warn(kLogTarget, "Failed to scan DB {}: {}", d, *walked.failure);
      // A link that timed out no longer answers, and the run's own time is up: the databases
      // after this one are not read either.
      if (*walked.failure == timed_out || link_timed_out(*walked.failure)) {
        not_read(at, *walked.failure);
        break;
      }
      if (!first_unread) first_unread = walked.failure;
      unread.add(d, *walked.failure);
    } else {
      any_read = true;
      const std::string& sid = id;
      auto swept = co_await write(access, [&sid, d, &batch_id](database::Connection& c) {
        return with_bounded_page_memory(c, [&] { return delete_stale_redis_keys(c, sid, d, batch_id); });
      });
      if (!swept && !run_failure) run_failure = std::move(swept).error();
    }
    co_await runtime::sleep_for(options.pause_after_db);
  }
  // A server none of whose databases could be read (SCAN or SELECT refused, a replica without its
  // master, a server still loading) was not mirrored: the first database's text says why. One
  // that could read some names each database it could not.
  std::optional<std::string> first_failure = std::move(run_failure);
  if (!any_read && first_unread) {
    first_failure = first_unread;
  } else if (!unread.empty()) {
    first_failure = unread.text();
  }
  if (!first_failure) {
    const std::string& sid = id;
    auto dropped = co_await write(
        access, [&sid, total](database::Connection& c) {
          return with_bounded_page_memory(c, [&] { return delete_unlisted_redis_dbs(c, sid, total); });
        });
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
