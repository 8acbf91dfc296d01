/*
 * Connects the sync commands to the progress registry in the sync namespace and to the datasources
 * and sync_queue tables. A manual start looks up the data source and passes its name and type to
 * the synchronizer, together with a view of the application that carries the event broadcast.
 * Pause and resume change the registry and then broadcast the new state, while the progress reads
 * only turn registry entries into JSON. Commands that touch a table call pool_of first, because
 * the database pointer may be null.
 */
#include "app/commands/sync.h"

#include "app/commands/connection.h"
#include "app/services.h"
#include "database/database.h"
#include "json/record.h"
#include "log/log.h"
#include "progress/progress.h"
#include "records/arguments.h"
#include "records/results.h"
#include "records/sync_events.h"

namespace vn::app::commands {

namespace {

asio::awaitable<void> emit_progress(const AppServices& services, std::string id) {
  // Read again after the change, so the event carries the state now stored. The entry may have
  // gone in the meantime, and then nothing is sent.
  auto entry = co_await sync::read_sync_progress(std::move(id));
  if (entry && services.events != nullptr)
    services.events->emit("sync-progress", records::sync_progress_json(*entry));
}

// Callers use the pool only as a check: once it succeeds, services.database is known not to be
// null and can be dereferenced for with_connection.
asio::awaitable<Result<database::Pool>> pool_of(const AppServices& services) {
  if (services.database == nullptr) co_return err(database::kDatabaseNotInitialized);
  co_return co_await database::get_db_pool(*services.database);
}

}  // namespace

sync::SyncServices sync_services(const AppServices& services) {
  sync::SyncServices s;
  s.ctx = registry_context(services);
  if (EventEmitter* events = services.events) {
    // The closure keeps a bare pointer, so the emitter has to outlive every sync started with it.
    // Without an emitter, emit stays empty.
    s.emit = [events](std::string_view event, std::string payload) {
      events->emit(event, std::move(payload));
    };
  }
  return s;
}

asio::awaitable<CommandResult> sync_metadata(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto pool = co_await pool_of(*call.services);
  if (!pool) co_return Err{std::move(pool).error()};
  // The id is captured by copy, since it is needed again for the start below.
  auto read = [id](database::Connection& c) {
    return c.fetch_optional("SELECT type, name FROM datasources WHERE id = ?", {id});
  };
  auto row = co_await call.services->database->with_connection(std::move(read));
  if (!row) co_return Err{std::move(row).error()};
  // Two levels are tested: the outer one is a failed query, the inner one a query that found no
  // row.
  if (!*row) co_return err("Data source not found");
  auto kind = VN_CO_TRY((*row)->text("type"));
  auto name = VN_CO_TRY((*row)->text("name"));
  auto started = co_await sync::start_manual_sync(sync_services(*call.services), id, name, kind, false);
  if (!started) co_return Err{std::move(started).error()};
  co_return json::to_text(*started);
}

asio::awaitable<CommandResult> get_sync_progress(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return records::optional_sync_progress_json(co_await sync::read_sync_progress(std::move(id)));
}

asio::awaitable<CommandResult> get_all_sync_progress(Invocation) {
  co_return records::sync_progress_list_json(co_await sync::list_all_sync_progress());
}

asio::awaitable<CommandResult> pause_sync(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  const bool changed = co_await sync::pause_sync_progress(id);
  // A call that changed nothing answers false and stays silent, so listeners do not get an event
  // for an unchanged state.
  if (changed) co_await emit_progress(*call.services, id);
  co_return json::to_text(changed);
}

asio::awaitable<CommandResult> resume_sync(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  const bool changed = co_await sync::resume_sync_progress(id);
  if (changed) co_await emit_progress(*call.services, id);
  co_return json::to_text(changed);
}

asio::awaitable<CommandResult> cancel_sync(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  // The reply tells whether the cancel changed anything; unlike pause and resume, no event is sent
  // from here.
  co_return json::to_text(co_await sync::cancel_sync_progress(std::move(id)));
}

asio::awaitable<CommandResult> update_auto_sync_config(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto config = VN_CO_TRY(call.args.required<records::AutoSyncConfig>("config"));
  auto pool = co_await pool_of(*call.services);
  if (!pool) co_return Err{std::move(pool).error()};
  // One setting feeds two columns: the UPDATE writes this number to both auto_sync_enabled and
  // full_sync_enabled, so they cannot drift apart here. It also sets the retry attempt back to 0,
  // so attempts counted under the old settings do not use up the new retry count.
  const long long enabled = config.full_sync_enabled ? 1 : 0;
  auto update = [id, config, enabled](database::Connection& c) {
    return c.execute(
        "UPDATE datasources SET auto_sync_enabled = ?, full_sync_enabled = ?, full_sync_time = ?, "
        "auto_sync_retry_count = ?, auto_sync_retry_attempt = 0 WHERE id = ?",
        {enabled, enabled, config.full_sync_time, static_cast<long long>(config.retry_count), id});
  };
  auto done = co_await call.services->database->with_connection(std::move(update));
  if (!done) co_return err("Failed to update sync config: " + done.error());
  log::info(sync::kSchedulerLogTarget, "[Scheduler] Updated sync config for {}: enabled={}, time={}", id,
            config.full_sync_enabled, config.full_sync_time);
  co_return json::to_text(true);
}

asio::awaitable<CommandResult> get_active_syncs(Invocation) {
  co_return json::to_text(co_await sync::list_running_sync_ids());
}

asio::awaitable<CommandResult> cancel_all_syncs(Invocation call) {
  // Checked before anything is cancelled: without a database the command fails as a whole and
  // leaves the running syncs alone.
  auto pool = co_await pool_of(*call.services);
  if (!pool) co_return Err{std::move(pool).error()};
  co_await sync::cancel_all_running_syncs();
  auto queued = co_await sync::list_queued_sync_ids();
  for (const auto& id : queued) {
    // The cancel wakes the entry's worker, which leaves the line for a permit at once.
    (void)co_await sync::cancel_sync_progress(id);
    // Comes after the cancel, which needs the entry to be there in order to wake its worker.
    co_await sync::remove_sync_progress(id);
  }
  // Empties the stored queue as well as the one in memory. The result is dropped, so a failed
  // delete does not turn the reply into an error.
  auto clear = [](database::Connection& c) { return c.execute("DELETE FROM sync_queue"); };
  (void)co_await call.services->database->with_connection(std::move(clear));
  log::info("varnitude_lib::commands::datasource", "All syncs cancelled, queued tasks cleared: {}",
            queued.size());
  // The JSON literal null, written out as the reply text.
  co_return std::string("null");
}

}  // namespace vn::app::commands
