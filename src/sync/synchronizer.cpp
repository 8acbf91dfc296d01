#include "sync/synchronizer.h"

#include <asio/this_coro.hpp>

#include <optional>

#include "connect/connector.h"
#include "connect/error_kinds.h"
#include "connect/proxy_mode.h"
#include "connect/saved_source.h"
#include "database/database.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "progress/progress.h"
#include "records/sync_events.h"
#include "registry/chunk_delete.h"
#include "registry/store.h"
#include "runtime/spawn.h"
#include "sync/run_services.h"
#include "text/time.h"

namespace vn::sync {

namespace {

constexpr const char* kTarget = kSynchronizerLogTarget;

using Bindings = std::vector<database::Value>;

// One statement on the database lane with its values bound in order.
asio::awaitable<Result<void>> write_row(const SyncServices& s, const char* sql, Bindings values) {
  if (s.ctx.database == nullptr) co_return err(database::kDatabaseNotInitialized);
  auto call = [sql = std::string(sql), values = std::move(values)](database::Connection& c) -> Result<void> {
    auto stmt = c.prepare(sql);
    if (!stmt) return Err{stmt.error()};
    for (std::size_t i = 0; i < values.size(); ++i) {
      const database::Value& v = values[i];
      database::Param p = nullptr;
      if (const auto* t = std::get_if<std::string>(&v)) p = database::Param(*t);
      if (const auto* n = std::get_if<std::int64_t>(&v)) p = database::Param(static_cast<long long>(*n));
      if (auto bound = stmt->bind(static_cast<int>(i) + 1, p); !bound) return bound;
    }
    auto ran = stmt->run();
    if (!ran) return Err{ran.error()};
    return {};
  };
  co_return co_await s.ctx.database->with_connection(std::move(call));
}

// A bookkeeping statement; its outcome is not reported (the run goes on).
asio::awaitable<void> bookkeep(const SyncServices& s, const char* sql, Bindings values) {
  (void)co_await write_row(s, sql, std::move(values));
}

database::Value opt_int(const std::optional<std::uint64_t>& v) {
  if (!v) return std::monostate{};
  return static_cast<std::int64_t>(*v);
}

asio::awaitable<void> emit_entry(const SyncServices& s, const std::string& id) {
  std::optional<SyncProgress> entry = co_await read_sync_progress(id);
  if (!entry || !s.emit) co_return;
  try {
    s.emit("sync-progress", records::sync_progress_json(*entry));
  } catch (...) {
    // A failed send is ignored.
  }
}

// The failure ending: own batch gone, log and source marked failed, entry failed, announced
// and removed.
asio::awaitable<void> end_failed(const SyncServices& s, database::Pool pool, const std::string& id,
                                 const std::string& log_id, const std::string& batch_id,
                                 const std::string& error, const std::string& end_time) {
  log::error(kTarget, "Sync failed for datasource {}: {}", id, error);
  co_await cleanup_partial_batch(pool, id, batch_id);
  {
    Bindings values{end_time, error, log_id};
    co_await bookkeep(s,
                      "UPDATE sync_logs SET status = 'failed', end_time = ?, error_message = ? WHERE id = ?",
                      std::move(values));
  }
  co_await fail_sync_progress(id, error);
  {
    Bindings values{end_time, id};
    co_await bookkeep(s,
                      "UPDATE datasources SET last_sync_time = ?, last_sync_status = 'failed', "
                      "last_sync_duration_ms = NULL WHERE id = ?",
                      std::move(values));
  }
  co_await emit_entry(s, id);
  co_await remove_sync_progress(id);
}

// Makes the source's connector; `proxy` (when given) replaces the stored mode's address.
asio::awaitable<Result<connect::ConnectorBox>> make_connector(
    const SyncServices& s, database::Pool pool, std::string kind, std::string id,
    std::optional<std::optional<std::string>> proxy, std::optional<std::string>* route = nullptr) {
  if (!s.ctx.connectors) co_return err(connect::unsupported_kind_text(kind));
  auto table = s.ctx.connectors->connector_registry();
  auto entry = table.find(kind);
  if (entry == table.end()) co_return err(connect::unsupported_kind_text(kind));
  connect::Constructor construct = entry->second;
  auto config = co_await connect::load_connection_config(s.ctx, pool, std::move(id));
  if (!config) co_return Err{std::move(config).error()};
  if (proxy) config->socks5_proxy = *proxy;
  if (route) *route = config->socks5_proxy;
  co_return co_await construct(std::move(*config));
}

bool retried_on(const std::string& error) {
  return connect::is_connection_error(error) && !connect::is_auth_error(error);
}

// The counters of the entry back to 0 before a retry writes the batch again.
asio::awaitable<void> reset_counters(std::string id) {
  std::function<void(SyncProgress&)> change = [](SyncProgress& p) {
    p.databases_synced = p.tables_synced = p.total_databases = p.total_tables = 0;
    p.current_database.reset();
    p.current_table.reset();
  };
  co_await update_sync_progress(std::move(id), std::move(change));
}

constexpr const char* kThisBatch = "datasource_id = ? AND sync_batch_id = ?";
constexpr const char* kOtherBatches = "datasource_id = ? AND (sync_batch_id IS NULL OR sync_batch_id != ?)";

// Deletes the source's rows of `table` that `condition` picks (both fixed texts of this file;
// the id and batch are bound), logging a failure with `failure_log`.
asio::awaitable<void> delete_rows(database::Pool pool, const char* table, const char* condition,
                                  std::string id, std::string batch_id, const char* failure_log) {
  std::vector<std::string> values{std::move(id), std::move(batch_id)};
  std::string t = table;
  std::string c = condition;
  Result<void> r =
      co_await registry::chunk_delete(std::move(pool), std::move(t), std::move(c), std::move(values));
  if (!r) log::error(kTarget, fmt::runtime(failure_log), r.error());
}

}  // namespace

const runtime::Semaphore& sync_worker_semaphore() {
  static const runtime::Semaphore* semaphore = new runtime::Semaphore(3);
  return *semaphore;
}

asio::awaitable<void> cleanup_partial_batch(database::Pool pool, std::string id, std::string batch_id) {
  co_await delete_rows(pool, "metadata_objects", kThisBatch, id, batch_id,
                       "Failed to cleanup partial metadata_objects: {}");
}

asio::awaitable<void> execute_sync(SyncServices s, std::string id, std::string name, std::string kind,
                                   std::string log_id, std::string batch_id,
                                   runtime::Semaphore::Permit permit, bool full_sync) {
  Result<database::Pool> pool = err(database::kDatabaseNotInitialized);
  if (s.ctx.database != nullptr) pool = co_await database::get_db_pool(*s.ctx.database);
  if (!pool) {
    log::error(kTarget, "execute_sync: failed to get pool: {}", pool.error());
    // Nothing can be written; the entry must not stay in progress for the whole run.
    co_await fail_sync_progress(id, pool.error());
    co_await emit_entry(s, id);
    co_await remove_sync_progress(id);
    co_return;
  }

  connect::SyncRun run;
  run.datasource_id = id;
  run.datasource_name = name;
  run.datasource_type = kind;
  run.batch_id = batch_id;
  run.pool = *pool;
  if (auto signal = co_await get_cancel_signal(id)) run.cancel_signal = *signal;
  run.emit = s.emit;

  Result<connect::SyncSummary> r = err("");
  bool built = false;
  // The proxy the first attempt went through (none: direct). The retry takes the other road from
  // this one, not from the stored mode read after the failure: a command's own fallback may have
  // stored a new mode meanwhile, and the other road from that one is the road that just failed.
  std::optional<std::string> first_route;
  {
    Result<connect::ConnectorBox> connector =
        co_await make_connector(s, *pool, kind, id, std::nullopt, &first_route);
    if (connector) {
      built = true;
      r = co_await (*connector)->sync_metadata(run);
    } else {
      log::error(kTarget, "execute_sync: failed to create connector: {}", connector.error());
      r = Err{connector.error()};
    }
  }
  if (!r && retried_on(r.error())) {
    const std::string first = r.error();
    const bool old_mode = first_route.has_value();
    std::optional<std::string> other;
    if (!old_mode) other = co_await net::read_socks5_proxy_addr();
    if (old_mode || other) {
      log::warn(kTarget, "sync_metadata failed with connection error, trying proxy fallback: {}", first);
      // The first attempt's rows go before the retry writes the batch again.
      co_await cleanup_partial_batch(*pool, id, batch_id);
      co_await reset_counters(id);
      Result<connect::ConnectorBox> retry = co_await make_connector(s, *pool, kind, id, other);
      if (!retry) {
        log::error(kTarget, "Failed to create connector for retry: {}", retry.error());
      } else {
        built = true;
        co_await connect::set_use_proxy(*pool, id, !old_mode);
        log::info(kTarget, "Toggled use_proxy: {} -> {}", old_mode, !old_mode);
        r = co_await (*retry)->sync_metadata(run);
      }
    }
  }
  const std::string end_time = text::rfc3339_utc_now();
  if (!r && !built) {
    const std::string error = "创建连接器失败: " + r.error();
    co_await end_failed(s, *pool, id, log_id, batch_id, error, end_time);
    co_return;
  }

  if (r) {
    // The new batch becomes the source's current one in one statement, then the others go. Were
    // the others deleted after a failed switch, readers would be left with no current rows.
    Bindings values{batch_id, id};
    Result<void> switched =
        co_await write_row(s, "UPDATE datasources SET sync_batch_id = ? WHERE id = ?", std::move(values));
    if (!switched) r = err("Failed to switch to the new batch: " + switched.error());
  }
  if (r) {
    log::info(kTarget, "Sync completed for datasource {}: {} objects", id, r->object_count);
    co_await delete_rows(*pool, "metadata_objects", kOtherBatches, id, batch_id,
                         "Failed to delete old metadata_objects: {}");
    {
      database::Value unread = std::monostate{};
      if (r->unread) unread = *r->unread;
      Bindings values{end_time, static_cast<std::int64_t>(static_cast<std::int32_t>(r->object_count)),
                      std::move(unread), log_id};
      co_await bookkeep(s,
                        "UPDATE sync_logs SET status = 'success', end_time = ?, object_count = ?, "
                        "error_message = ? WHERE id = ?",
                        std::move(values));
    }
    co_await complete_sync_progress(id, r->unread);
    std::optional<SyncProgress> entry = co_await read_sync_progress(id);
    {
      Bindings values{end_time, r->message, opt_int(entry ? entry->duration_ms : std::nullopt), id};
      co_await bookkeep(s,
                        "UPDATE datasources SET last_sync_time = ?, last_sync_status = 'success', "
                        "last_sync_message = ?, last_sync_duration_ms = ? WHERE id = ?",
                        std::move(values));
    }
    if (full_sync) {
      {
        Bindings values{end_time, id};
        co_await bookkeep(
            s, "UPDATE datasources SET auto_sync_retry_attempt = 0, last_full_sync_time = ? WHERE id = ?",
            std::move(values));
      }
    }
    co_await emit_entry(s, id);
    // The pages of the deleted batch go back to the system once the run has been reported: the
    // checkpoint and the vacuum passes take as long as the deletion, and nothing the run reports
    // depends on them. The run still ends only after them, so its worker holds its place meanwhile.
    co_await database::reclaim_free_pages(*pool);
    co_return;
  }

  if (r.error() == kSyncCancelled) {
    log::info(kTarget, "Sync cancelled for datasource {}", id);
    co_await cleanup_partial_batch(*pool, id, batch_id);
    {
      Bindings values{end_time, std::string(kUserCancelledText), log_id};
      co_await bookkeep(
          s, "UPDATE sync_logs SET status = 'failed', end_time = ?, error_message = ? WHERE id = ?",
          std::move(values));
    }
    co_await mark_sync_cancelled(id);
    std::optional<SyncProgress> entry = co_await read_sync_progress(id);
    {
      Bindings values{end_time, std::string(kUserCancelledText),
                      opt_int(entry ? entry->duration_ms : std::nullopt), id};
      co_await bookkeep(s,
                        "UPDATE datasources SET last_sync_time = ?, last_sync_status = 'failed', "
                        "last_sync_message = ?, last_sync_duration_ms = ? WHERE id = ?",
                        std::move(values));
    }
    co_await emit_entry(s, id);
    co_await remove_sync_progress(id);
    co_return;
  }
  co_await end_failed(s, *pool, id, log_id, batch_id, r.error(), end_time);
  (void)permit;
}

asio::awaitable<Result<records::SyncMetadataResult>> start_manual_sync(SyncServices s, std::string id,
                                                                       std::string name, std::string kind,
                                                                       bool full_sync) {
  records::SyncMetadataResult reply;
  if (auto entry = co_await read_sync_progress(id);
      entry && (entry->status == SyncStatus::in_progress || entry->status == SyncStatus::paused)) {
    reply.message = kSyncInProgressText;
    co_return reply;
  }
  std::optional<runtime::Semaphore::Permit> permit = sync_worker_semaphore().try_acquire();
  if (!permit) {
    reply.message = kNoWorkerPermitText;
    co_return reply;
  }
  // Test and start in one step: a start that came in meanwhile wins, this one is refused.
  if (!co_await try_start_sync_progress(id, name, kind)) {
    reply.message = kSyncInProgressText;
    co_return reply;
  }
  const std::string log_id = registry::new_uuid();
  const std::string start_time = text::rfc3339_utc_now();
  const std::string batch_id = registry::new_uuid();
  auto insert = [log_id, id, start_time](database::Connection& c) -> Result<std::int64_t> {
    return c.execute(
        "INSERT INTO sync_logs (id, datasource_id, status, start_time) VALUES (?, ?, 'in_progress', ?)",
        {log_id, id, start_time});
  };
  Result<std::int64_t> inserted = err(database::kDatabaseNotInitialized);
  if (s.ctx.database != nullptr) inserted = co_await s.ctx.database->with_connection(std::move(insert));
  if (!inserted) {
    permit->release();
    const std::string error = "Failed to create sync log: " + inserted.error();
    // The entry must not stay in progress: it ends failed as a run's failure would.
    co_await fail_sync_progress(id, error);
    {
      Bindings values{start_time, id};
      co_await bookkeep(s,
                        "UPDATE datasources SET last_sync_time = ?, last_sync_status = 'failed' WHERE id = ?",
                        std::move(values));
    }
    co_await emit_entry(s, id);
    co_await remove_sync_progress(id);
    co_return Err{error};
  }
  co_await emit_entry(s, id);
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn(executor, execute_sync(s, id, std::move(name), std::move(kind), log_id, batch_id,
                                        std::move(*permit), full_sync));
  reply.success = true;
  reply.message = "同步已开始";
  co_return reply;
}

}  // namespace vn::sync
