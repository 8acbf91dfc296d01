#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "database/database.h"
#include "log/log.h"
#include "runtime/blocking.h"
#include "runtime/race.h"

namespace vn::database {

namespace {

using MaintenanceStop = std::shared_ptr<detail::MaintenanceStop>;

// One maintenance statement on its own pooled connection, on the database lane. Nothing when
// the maintenance was stopped first (the statement under way is interrupted).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&, Connection&>>> step(const Pool& pool,
                                                                           const MaintenanceStop& stop,
                                                                           F fn) {
  using R = std::invoke_result_t<F&, Connection&>;
  auto statement = std::make_shared<detail::StatementStop>();
  if (stop) {
    std::lock_guard lock(stop->mutex);
    stop->step = statement;
  }
  if (stop && stop->token.is_cancelled()) (void)statement->stop();
  auto job = [pool, statement, fn]() mutable -> R {
    auto conn = pool.acquire_blocking();
    if (!conn) return R(Err{std::move(conn).error()});
    detail::StatementScope scope(*statement, conn->get());
    if (!scope.began()) return R(err(detail::kStopped));
    return fn(conn->get());
  };
  auto halt = [statement] { return statement->stop(); };
  auto call = runtime::run_blocking_database(std::move(job), std::move(halt), detail::kStatementStopWait);
  std::optional<R> out;
  if (stop) {
    out = co_await runtime::race(std::move(call), stop->token);
  } else {
    out = co_await std::move(call);
  }
  if (stop) {
    std::lock_guard lock(stop->mutex);
    stop->step.reset();
  }
  if (stop && stop->token.is_cancelled()) out.reset();
  co_return out;
}

auto batch(std::string sql) {
  return [sql = std::move(sql)](Connection& c) { return c.execute_batch(sql); };
}
auto count_free_pages() {
  return [](Connection& c) { return c.fetch_one_int("PRAGMA freelist_count;"); };
}

// Whether the start's VACUUM does what the reclaim cannot. It rewrites the whole file (seconds
// of work and, with temporary data in memory, a copy of the file in memory on a large cache),
// so it runs only for a file that takes incremental vacuum mode on that way, or one whose free
// pages are a quarter of it or more. Any other file's free pages go back by the reclaim after it.
auto vacuum_needed() {
  return [](Connection& c) -> Result<bool> {
    const std::int64_t mode = VN_TRY(c.fetch_one_int("PRAGMA auto_vacuum;"));
    if (mode != 2) return true;
    const std::int64_t pages = VN_TRY(c.fetch_one_int("PRAGMA page_count;"));
    const std::int64_t free_pages = VN_TRY(c.fetch_one_int("PRAGMA freelist_count;"));
    return free_pages > 0 && free_pages * 4 >= pages;
  };
}

}  // namespace

asio::awaitable<void> run_startup_vacuum(Pool pool, MaintenanceStop stop,
                                         std::optional<runtime::CancellationToken> after) {
  auto stopped = [] { log::info(kLogTarget, "[StartupVacuum] Stopped"); };
  if (after && stop) {
    // One wait for whichever comes first, the start or the stop: the gate is cancelled with
    // `after` and by the stop, so no waiter is cancelled under it.
    const runtime::CancellationToken gate = after->child();
    {
      std::lock_guard lock(stop->mutex);
      stop->gate = gate;
    }
    if (stop->token.is_cancelled()) gate.cancel();
    co_await gate.cancelled();
    {
      std::lock_guard lock(stop->mutex);
      stop->gate.reset();
    }
    if (stop->token.is_cancelled()) co_return stopped();
  } else if (after) {
    co_await after->cancelled();
  }
  auto started = std::chrono::steady_clock::now();

  std::optional<Result<void>> checkpoint =
      co_await step(pool, stop, batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  if (!checkpoint) co_return stopped();
  if (*checkpoint) {
    log::info(kLogTarget, "[StartupVacuum] WAL checkpoint(TRUNCATE) completed");
  } else {
    log::error(kLogTarget, "[StartupVacuum] WAL checkpoint failed: {}", checkpoint->error());
  }

  std::optional<Result<bool>> needed = co_await step(pool, stop, vacuum_needed());
  if (!needed) co_return stopped();
  if (!*needed || **needed) {
    std::optional<Result<void>> vacuum = co_await step(pool, stop, batch("VACUUM;"));
    if (!vacuum) co_return stopped();
    if (*vacuum) {
      log::info(kLogTarget, "[StartupVacuum] VACUUM completed");
    } else {
      log::error(kLogTarget, "[StartupVacuum] VACUUM failed: {}", vacuum->error());
    }
  } else {
    log::debug(kLogTarget, "[StartupVacuum] VACUUM skipped: the file is in incremental vacuum mode");
  }

  std::optional<Result<std::int64_t>> free_pages = co_await step(pool, stop, count_free_pages());
  if (!free_pages) co_return stopped();
  if (*free_pages && **free_pages > 0) {
    log::info(kLogTarget, "[StartupVacuum] freelist_count={}, running incremental vacuum...", **free_pages);
    co_await reclaim_free_pages(pool, stop);
  }

  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(kLogTarget, "[StartupVacuum] Done in {}ms", elapsed.count());
}

asio::awaitable<void> reclaim_free_pages(const Pool& pool_ref, MaintenanceStop stop) {
  Pool pool = pool_ref;
  if (!co_await step(pool, stop, batch("PRAGMA wal_checkpoint(TRUNCATE);"))) co_return;

  std::optional<std::int64_t> before_last_pass;
  for (;;) {
    std::optional<Result<std::int64_t>> count = co_await step(pool, stop, count_free_pages());
    if (!count || !*count || **count == 0) co_return;
    // A pass that left the free list as long as it was frees nothing more on the next one
    // (a file not in incremental auto-vacuum mode): stop instead of looping for ever.
    if (before_last_pass && **count >= *before_last_pass) {
      log::debug(kLogTarget, "[Vacuum] freelist still {}, stopping", **count);
      co_return;
    }
    std::optional<Result<void>> pass =
        co_await step(pool, stop, batch("PRAGMA incremental_vacuum(50000000);"));
    if (!pass) co_return;
    if (!*pass) {
      log::error(kLogTarget, "[Vacuum] incremental_vacuum error: {}", pass->error());
      co_return;
    }
    log::debug(kLogTarget, "[Vacuum] freelist was {}, continuing...", **count);
    before_last_pass = **count;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace vn::database
