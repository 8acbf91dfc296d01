#include "kinds/redis/connector.h"

#include <charconv>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "connect/connect_frame.h"
#include "kinds/redis/key_cache.h"
#include "kinds/redis/listers.h"
#include "log/log.h"
#include "query/version_rules.h"
#include "records/sync_events.h"
#include "registry/context.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "sync/progress.h"
#include "text/time.h"

namespace vn::redis {
namespace {

constexpr const char* kSyncCancelled = "SYNC_CANCELLED";

using Change = std::function<void(sync::SyncProgress&)>;

// A change of the run's progress entry. Named before it is awaited: a lambda temporary inside
// a co_await expression is destroyed twice by the compiler in use.
using Change = std::function<void(sync::SyncProgress&)>;

// The run's progress entry and its `sync-progress` events (one every 500 ms at most, and the
// last one at once).
class RunProgress {
 public:
  explicit RunProgress(const connect::SyncRun& run) : run_(run), last_(std::chrono::steady_clock::now()) {}
  asio::awaitable<void> change(std::function<void(sync::SyncProgress&)> f) {
    co_await sync::update_sync_progress(run_.datasource_id, std::move(f));
  }
  asio::awaitable<void> emit(bool now = false) {
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_ < std::chrono::milliseconds(500)) co_return;
    last_ = t;
    auto p = co_await sync::read_sync_progress(run_.datasource_id);
    if (p && run_.emit) run_.emit("sync-progress", records::sync_progress_json(*p));
  }

 private:
  const connect::SyncRun& run_;
  std::chrono::steady_clock::time_point last_;
};

template <class T>
asio::awaitable<Result<T>> until_cancelled(const connect::SyncRun& run, asio::awaitable<Result<T>> op) {
  auto r = co_await runtime::race(std::move(op), wait_for_cancel(run));
  if (!r) co_return Result<T>(err(kSyncCancelled));
  co_return std::move(*r);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> database_list(RedisClient& client) {
  co_return co_await get_redis_database_count(client);
}

// One metadata object of type redis_db, under the run's batch id.
asio::awaitable<Result<void>> write_db_object(const connect::SyncRun& run, const std::string& name) {
  if (!run.pool) co_return err("Database pool not available");
  auto pool = *run.pool;
  auto job = [pool, id = run.datasource_id, batch = run.sync_batch_id, name]() -> Result<void> {
    auto conn = pool.acquire_blocking();
    if (!conn) return Err{conn.error()};
    const std::string now = text::rfc3339_utc_now();
    auto r = (*conn)->execute(
        "INSERT INTO metadata_objects (id, datasource_id, name, type, path, parent_id, sync_batch_id, "
        "created_at, "
        "updated_at) VALUES (?, ?, ?, 'redis_db', ?, NULL, ?, ?, ?)",
        {registry::new_uuid(), id, name, name, batch, now, now});
    if (!r) return Err{r.error()};
    return Result<void>{};
  };
  co_return co_await runtime::run_blocking_database(std::move(job));
}

class RedisConnector : public connect::DataSourceConnector {
 public:
  RedisConnector(std::unique_ptr<RedisConnection> connection, std::shared_ptr<net::Socks5Tunnel> tunnel,
                 ConnectorOptions options)
      : tunnel_(std::move(tunnel)), options_(options) {
    client_.connection = std::move(connection);
  }

  asio::awaitable<Result<bool>> test_connection() const override {
    if (!client_.connected()) co_return err(std::string(kNotConnected));
    Command ping{"PING"};
    auto r = co_await client_.connection->command(std::move(ping));
    if (!r) co_return errf("Connection test failed: {}", r.error());
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    if (!client_.connected()) co_return err(std::string(kNotConnected));
    Command info{"INFO", "server"};
    auto r = co_await client_.connection->command(std::move(info));
    if (!r) co_return errf("Failed to get server info: {}", r.error());
    std::string_view text = r->root().bytes();
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      constexpr std::string_view kPrefix = "redis_version:";
      if (line.substr(0, kPrefix.size()) == kPrefix) {
        std::string_view v = line.substr(kPrefix.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        co_return std::string(v);
      }
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    co_return err("Failed to parse Redis version");
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_version_compatibility("redis", version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override;

 private:
  // Keys of one database: its count, or the error that ended it.
  asio::awaitable<Result<std::uint32_t>> sync_db(const connect::SyncRun& run, RunProgress& progress,
                                                 std::uint16_t d, std::uint32_t& run_keys) const;

  std::shared_ptr<net::Socks5Tunnel> tunnel_;  // declared first: it goes last
  mutable RedisClient client_;
  ConnectorOptions options_;
};

asio::awaitable<Result<std::uint32_t>> RedisConnector::sync_db(const connect::SyncRun& run,
                                                               RunProgress& progress, std::uint16_t d,
                                                               std::uint32_t& run_keys) const {
  std::vector<RedisKeyEntry> batch;
  std::uint32_t db_keys = 0;
  std::uint64_t cursor = 0;
  std::uint64_t step_number = 0;
  const std::string name = fmt::format("db{}", d);
  auto write_batch = [&]() -> asio::awaitable<Result<void>> {
    auto written = co_await write_redis_key_cache_batch(run, d, batch);
    if (!written) co_return written;
    batch.clear();
    const std::uint32_t total = run_keys;
    Change change1 = [total](sync::SyncProgress& p) { p.tables_synced = total; };
    co_await progress.change(std::move(change1));
    co_await progress.emit();
    co_return Result<void>{};
  };
  for (;;) {
    ++step_number;
    if (co_await sync::is_sync_cancelled(run.datasource_id) || run.cancel_signal.pending())
      co_return err(kSyncCancelled);
    if (!client_.connected()) co_return err(std::string(kNotConnected));
    auto step = co_await until_cancelled(run, scan_redis_db_keys(client_, d, cursor, options_.scan_count));
    if (!step) co_return Err{std::move(step).error()};
    log::debug(kConnectorLogTarget, "SCAN iteration {}: cursor={} -> new_cursor={}, keys_count={}",
               step_number, cursor, step->cursor, step->items.size());
    cursor = step->cursor;
    if (!step->items.empty()) {
      auto entries = co_await read_key_entries(client_, d, step->items);
      if (!entries) co_return Err{std::move(entries).error()};
      for (RedisKeyEntry& e : *entries) {
        batch.push_back(std::move(e));
        ++db_keys;
        ++run_keys;
        if (batch.size() >= options_.batch_entries) {
          auto written = co_await write_batch();
          if (!written) co_return Err{std::move(written).error()};
          const std::string keys_text = std::to_string(run_keys);
          Change change2 = [name, keys_text](sync::SyncProgress& p) {
            p.current_database = name;
            p.current_table = keys_text;
          };
          co_await progress.change(std::move(change2));
        }
      }
    }
    if (cursor == 0) break;
    co_await runtime::sleep_for(options_.pause_between_steps);
  }
  log::info(kConnectorLogTarget, "SCAN completed for db{}: iterations={}, total_keys={}", d, step_number,
            db_keys);
  if (!batch.empty()) {
    auto written = co_await write_batch();
    if (!written) co_return Err{std::move(written).error()};
  }
  // Read to its end: the keys the server no longer has leave the cache.
  auto swept = co_await finish_redis_key_cache_db(run, d);
  if (!swept) co_return Err{std::move(swept).error()};
  co_return db_keys;
}

asio::awaitable<Result<connect::SyncSummary>> RedisConnector::sync_metadata(
    const connect::SyncRun& run) const {
  log::info(kConnectorLogTarget, "Redis sync_metadata: datasource_id={}", run.datasource_id);
  RunProgress progress(run);
  co_await progress.emit();
  if (!client_.connected()) co_return err(std::string(kNotConnected));
  auto dbs = co_await until_cancelled(run, database_list(client_));
  if (!dbs) co_return Err{std::move(dbs).error()};
  const auto total = static_cast<std::uint32_t>(dbs->size());
  Change change3 = [total](sync::SyncProgress& p) {
    p.total_databases = total;
    p.total_tables = 0;
  };
  co_await progress.change(std::move(change3));
  co_await progress.emit();
  std::uint32_t done = 0, objects = 0, run_keys = 0;
  bool all_read = true;
  for (std::uint16_t d : *dbs) {
    if (co_await sync::is_sync_cancelled(run.datasource_id) || run.cancel_signal.pending())
      co_return err(kSyncCancelled);
    const std::string name = fmt::format("db{}", d);
    Change change4 = [name](sync::SyncProgress& p) {
      p.current_database = name;
      p.current_table.reset();
    };
    co_await progress.change(std::move(change4));
    co_await progress.emit();
    if (auto w = co_await write_db_object(run, name); !w)
      log::error(kConnectorLogTarget, "Failed to insert redis_db metadata for {}: {}", name, w.error());
    ++objects;
    auto keys = co_await sync_db(run, progress, d, run_keys);
    if (keys) {
      const std::uint32_t k = run_keys;
      Change change5 = [total, k](sync::SyncProgress& p) {
        p.total_databases = total;
        p.total_tables = k;
      };
      co_await progress.change(std::move(change5));
      log::info(kConnectorLogTarget, "Synced {} keys from db{}", *keys, d);
    } else {
      // A cancel ends the run as cancelled wherever it is noticed.
      if (keys.error() == kSyncCancelled) co_return err(kSyncCancelled);
      all_read = false;
      log::error(kConnectorLogTarget, "Failed to sync keys for DB {}: {}", d, keys.error());
      if (run_keys == 0) co_return errf("Failed to sync Redis DB {}: {}", d, keys.error());
      log::warn(kConnectorLogTarget, "Partial sync completed for datasource {}, some keys may be missing",
                run.datasource_id);
    }
    Change change6 = [](sync::SyncProgress& p) {
      p.databases_synced += 1;
      p.current_table.reset();
    };
    co_await progress.change(std::move(change6));
    co_await progress.emit();
    ++done;
    co_await runtime::sleep_for(options_.pause_after_db);
  }
  if (all_read) {
    if (auto dropped = co_await drop_unlisted_redis_key_dbs(run, total); !dropped)
      co_return Err{std::move(dropped).error()};
  }
  co_await progress.emit(true);
  log::info(kConnectorLogTarget, "Redis sync completed: {} databases, total keys {}", done, run_keys);
  co_return connect::SyncSummary{fmt::format("同步完成：{} 个数据库", done), objects};
}

}  // namespace

std::optional<std::uint16_t> redis_db_index(const std::optional<std::string>& database) {
  if (!database) return std::nullopt;
  std::string_view s = *database;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

asio::awaitable<Result<connect::ConnectorBox>> new_redis_connector(connect::ConnectionConfig config,
                                                                   ConnectorOptions options) {
  connect::ConnectRules rules{options.connect_deadline, "Redis connection timed out",
                              "Failed to connect to Redis: "};
  const std::optional<std::string> password = config.password;
  const std::optional<std::uint16_t> db = redis_db_index(config.database);
  connect::ConnectStep step = [password, db, options](connect::ConnectTarget target) {
    return [](connect::ConnectTarget target, std::optional<std::string> password,
              std::optional<std::uint16_t> db,
              ConnectorOptions options) -> asio::awaitable<Result<connect::ConnectorBox>> {
      LinkSettings link;
      link.host = target.host;
      link.port = target.port;
      link.password = std::move(password);
      link.db = db;
      link.timeouts.connect = options.connect_deadline;
      auto conn = co_await RedisConnection::open(std::move(link));
      if (!conn) co_return errf("Failed to connect to Redis: {}", conn.error());
      co_return std::make_unique<RedisConnector>(std::move(*conn), std::move(target.tunnel), options);
    }(std::move(target), password, db, options);
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

}  // namespace vn::redis
