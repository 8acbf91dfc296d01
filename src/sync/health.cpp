#include "sync/health.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "connect/connector.h"
#include "connect/saved_source.h"
#include "database/database.h"
#include "log/log.h"
#include "progress/progress.h"
#include "records/sync_events.h"
#include "registry/store.h"
#include "runtime/race.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "text/time.h"

namespace vn::sync {

namespace {

asio::awaitable<std::string> probe(SyncServices s, std::string id, std::string kind) {
  if (!s.ctx.connectors || s.ctx.database == nullptr) co_return "error";
  auto table = s.ctx.connectors->connector_registry();
  auto entry = table.find(kind);
  if (entry == table.end()) co_return "error";
  connect::Constructor construct = entry->second;
  auto pool = co_await database::get_db_pool(*s.ctx.database);
  if (!pool) co_return "error";
  auto config = co_await connect::load_connection_config(s.ctx, *pool, std::move(id));
  if (!config) co_return "error";
  auto connector = co_await construct(std::move(*config));
  if (!connector) co_return "error";
  auto tested = co_await (*connector)->test_connection();
  co_return tested&&* tested ? "connected" : "error";
}

// One pass's probes, taken in row order by a few workers, and their results.
struct PassResults {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::string> kinds;
  std::vector<std::string> statuses;
  std::vector<std::string> began;  // when each probe began, in the form of the stored times
  std::size_t next = 0;       // the next row no worker has taken
  std::size_t remaining = 0;  // workers still running
  WakeSignal done;
};

// Probes rows until none is left: each probe's deadline starts when the worker takes its row.
asio::awaitable<void> probe_worker(std::shared_ptr<PassResults> results, SyncServices s,
                                   std::chrono::milliseconds deadline) {
  for (;;) {
    std::size_t index = 0;
    std::string id;
    std::string kind;
    {
      std::lock_guard lock(results->mutex);
      if (results->next == results->ids.size()) {
        if (--results->remaining == 0) results->done.wake();
        co_return;
      }
      index = results->next++;
      id = results->ids[index];
      kind = results->kinds[index];
      results->began[index] = text::rfc3339_utc_now();
    }
    std::string status = co_await check_datasource_health(s, std::move(id), std::move(kind), deadline);
    std::lock_guard lock(results->mutex);
    results->statuses[index] = std::move(status);
  }
}

}  // namespace

asio::awaitable<std::string> check_datasource_health(SyncServices services, std::string id, std::string kind,
                                                     std::chrono::milliseconds deadline) {
  try {
    auto outcome =
        co_await runtime::with_deadline(probe(std::move(services), std::move(id), std::move(kind)), deadline);
    co_return outcome ? *outcome : std::string("error");
  } catch (const std::exception&) {
    co_return "error";
  }
}

asio::awaitable<Result<void>> run_health_pass(SyncServices s, std::chrono::milliseconds deadline,
                                              std::size_t probes_at_once) {
  if (s.ctx.database == nullptr) co_return err(database::kDatabaseNotInitialized);
  auto pool = co_await database::get_db_pool(*s.ctx.database);
  if (!pool) co_return Err{pool.error()};
  auto list = [](database::Connection& c) { return c.fetch_all("SELECT id, type FROM datasources"); };
  auto rows = co_await s.ctx.database->with_connection(list);
  if (!rows) co_return err("Failed to query datasources: " + rows.error());
  if (rows->empty()) co_return Result<void>{};

  auto results = std::make_shared<PassResults>();
  for (const auto& row : *rows) {
    auto id = row.text("id");
    auto kind = row.text("type");
    results->ids.push_back(id ? *id : std::string());
    results->kinds.push_back(kind ? *kind : std::string());
  }
  results->statuses.assign(rows->size(), "error");
  results->began.assign(rows->size(), std::string());
  // Each probe holds a connection (and a lookup) while it runs, so a long list is probed a few
  // at a time: a pass then takes time, not the process's descriptors.
  const std::size_t workers = std::clamp<std::size_t>(probes_at_once, 1, rows->size());
  results->remaining = workers;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i) runtime::spawn(executor, probe_worker(results, s, deadline));
  co_await results->done.wait();
  // The pass's time is when its probes have ended: a long pass must not date its results from
  // its beginning.
  const std::string checked_at = text::rfc3339_utc_now();
  const std::vector<std::string>& ids = results->ids;

  std::vector<records::DatasourceHealthEvent> events;
  std::size_t connected = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string status;
    std::string began;
    {
      std::lock_guard lock(results->mutex);
      status = results->statuses[i];
      began = results->began[i];
    }
    // A status stored while this probe ran (a user's connection test stamps its time too) is
    // newer than the probe's and stays; the event then carries it. The stored times are all UTC
    // texts of one form, whose byte order is their time order; a time past the pass's end (a
    // clock set back since) is no newer than the probe.
    auto store = [status, checked_at, began, id = ids[i]](database::Connection& c) -> Result<std::string> {
      const std::int64_t changed = VN_TRY(
          c.execute("UPDATE datasources SET status = ?, last_health_check_time = ? WHERE id = ? AND "
                    "(last_health_check_time IS NULL OR last_health_check_time < ? OR last_health_check_time > ?)",
                    {status, checked_at, id, began, checked_at}));
      if (changed > 0) return status;
      auto row = VN_TRY(c.fetch_optional("SELECT status FROM datasources WHERE id = ?", {id}));
      if (!row) return status;
      auto stored = row->optional_text("status");
      return stored && *stored ? **stored : status;
    };
    if (auto stored = co_await s.ctx.database->with_connection(std::move(store))) status = std::move(*stored);
    if (status == "connected") ++connected;
    events.push_back({ids[i], status, checked_at});
  }
  log::info(kSchedulerLogTarget, "[HealthCheck] Completed: {} connected, {} error", connected,
            ids.size() - connected);
  if (s.emit) s.emit("datasource-health", records::health_event_payload(events));
  co_return Result<void>{};
}

asio::awaitable<void> health_check_loop(SyncServices services, std::shared_ptr<std::atomic<bool>> running,
                                        HealthCheckOptions options) {
  log::info(kSchedulerLogTarget, "[HealthCheck] Starting, first check in {}s",
            options.first_delay.count() / 1000);
  co_await runtime::sleep_for(options.first_delay);
  for (;;) {
    if (!running->load()) {
      log::info(kSchedulerLogTarget, "[HealthCheck] Stopped");
      co_return;
    }
    if (auto pass = co_await run_health_pass(services, options.probe_deadline, options.probes_at_once); !pass) {
      log::error(kSchedulerLogTarget, "[HealthCheck] Error: {}", pass.error());
    }
    co_await runtime::sleep_for(options.interval);
  }
}

}  // namespace vn::sync
