#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "database/database.h"
#include "log/log.h"
#include "runtime/blocking.h"

namespace vn::database {

asio::awaitable<void> run_startup_vacuum(Pool pool) {
  auto started = std::chrono::steady_clock::now();

  // (g++ 12: a capturing lambda is named before the co_await that takes it.)
  auto checkpoint_job = [pool]() mutable { return pool.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); };
  Result<void> checkpoint = co_await runtime::run_blocking(std::move(checkpoint_job));
  if (checkpoint) {
    log::info(kLogTarget, "[StartupVacuum] WAL checkpoint(TRUNCATE) completed");
  } else {
    log::error(kLogTarget, "[StartupVacuum] WAL checkpoint failed: {}", checkpoint.error());
  }

  auto vacuum_job = [pool]() mutable { return pool.execute_batch("VACUUM;"); };
  Result<void> vacuum = co_await runtime::run_blocking(std::move(vacuum_job));
  if (vacuum) {
    log::info(kLogTarget, "[StartupVacuum] VACUUM completed");
  } else {
    log::error(kLogTarget, "[StartupVacuum] VACUUM failed: {}", vacuum.error());
  }

  auto count_job = [pool]() mutable { return pool.fetch_one_int("PRAGMA freelist_count;"); };
  Result<std::int64_t> free_pages = co_await runtime::run_blocking(std::move(count_job));
  if (free_pages && *free_pages > 0) {
    log::info(kLogTarget, "[StartupVacuum] freelist_count={}, running incremental vacuum...", *free_pages);
    co_await reclaim_free_pages(pool);
  }

  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(kLogTarget, "[StartupVacuum] Done in {}ms", elapsed.count());
}

asio::awaitable<void> reclaim_free_pages(const Pool& pool_ref) {
  Pool pool = pool_ref;
  auto checkpoint_job = [pool]() mutable { return pool.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); };
  (void)co_await runtime::run_blocking(std::move(checkpoint_job));

  std::optional<std::int64_t> before_last_pass;
  for (;;) {
    auto count_job = [pool]() mutable { return pool.fetch_one_int("PRAGMA freelist_count;"); };
    Result<std::int64_t> count = co_await runtime::run_blocking(std::move(count_job));
    if (!count || *count == 0) co_return;
    // A pass that left the free list as long as it was frees nothing more on the next one
    // (a file not in incremental auto-vacuum mode): stop instead of looping for ever.
    if (before_last_pass && *count >= *before_last_pass) {
      log::debug(kLogTarget, "[Vacuum] freelist still {}, stopping", *count);
      co_return;
    }
    auto pass_job = [pool]() mutable { return pool.execute_batch("PRAGMA incremental_vacuum(50000000);"); };
    Result<void> pass = co_await runtime::run_blocking(std::move(pass_job));
    if (!pass) {
      log::error(kLogTarget, "[Vacuum] incremental_vacuum error: {}", pass.error());
      co_return;
    }
    log::debug(kLogTarget, "[Vacuum] freelist was {}, continuing...", *count);
    before_last_pass = *count;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace vn::database
