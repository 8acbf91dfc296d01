#pragma once

// The local database: the one SQLite file that holds all local state, opened once per run
// with fixed connection and pool settings, brought to the current format at every start,
// and handed to the rest of the system through DatabaseState and get_db_pool.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "database/pool.h"
#include "runtime/blocking.h"
#include "runtime/cancellation_token.h"
#include "runtime/rw_lock.h"
#include "runtime/semaphore.h"

namespace vn::platform {
class Paths;
}

namespace vn::database {

class DataFolderLock;

inline constexpr const char* kLogTarget = "varnitude_lib::database";
inline constexpr const char* kDatabaseNotInitialized = "Database not initialized";
inline constexpr const char* kPoolNotAvailable = "Database pool not available";

// Settings of how the database is opened. The defaults are the system's; tests shorten the
// time-outs and hook into new connections.
struct DatabaseOptions {
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // The lock wait of a connection while its settings run.
  std::chrono::milliseconds open_busy_timeout{30'000};
  // How long a relocation waits for connections on loan to come back before it gives up.
  std::chrono::milliseconds relocation_drain_timeout{30'000};
  std::function<void(Connection&)> after_connect;
  // Start the start-up maintenance after a successful init_database (only the start that
  // owns the data folder does).
  bool start_maintenance = true;
  // When set, the start-up maintenance waits for this token before its first statement: the
  // start's own setup (which writes to the file) then never waits behind a VACUUM.
  std::optional<runtime::CancellationToken> maintenance_after;
  // How long the start as a whole waits on another process's lock of the file: init_database
  // and every call made before `maintenance_after` is cancelled (the rest of the setup) share it.
  // Past it a statement that finds the file locked fails at once, so the start ends and the
  // program serves; later calls wait as usual.
  std::chrono::milliseconds start_wait{10'000};
  // The lock of the data folder this run holds (none in tests without one): a relocation goes
  // ahead only while no other process has the folder open, since that one would go on writing
  // to the file left behind.
  const DataFolderLock* folder_lock = nullptr;
};

namespace detail {

// Lets a waiting coroutine stop the statements of its call on a database thread.
struct StatementStop {
  std::mutex mutex;
  sqlite3* db = nullptr;    // while the call runs
  bool stopped = false;     // asked to stop: a call not begun yet does not begin
  bool committing = false;  // the commit has begun: it is let finish

  // The stop of run_blocking_database: false (let it finish) once the commit has begun.
  bool stop();
};

// For its lifetime, a lock wait on `c` ends at `deadline` (or at the connection's own wait,
// whichever comes first); afterwards the connection waits as its settings say. `cut` tells
// whether the deadline ended a wait.
class BusyUntil {
 public:
  BusyUntil(Connection& c, std::chrono::steady_clock::time_point deadline);
  ~BusyUntil();
  BusyUntil(const BusyUntil&) = delete;
  BusyUntil& operator=(const BusyUntil&) = delete;
  bool cut() const { return cut_; }

 private:
  static int wait(void* self, int count);
  Connection& c_;
  std::chrono::steady_clock::time_point deadline_;
  bool cut_ = false;
};

// Marks the call as running on `c` for its duration; `began` is false when it was stopped
// before it began.
class StatementScope {
 public:
  StatementScope(StatementStop& stop, Connection& c);
  ~StatementScope();
  bool began() const { return began_; }
  // False when stopped: the transaction is then rolled back instead.
  bool begin_commit();

 private:
  StatementStop& stop_;
  bool began_ = false;
};

inline constexpr const char* kStopped = "the local database call was stopped";
// How long a stopped call is waited for: a statement waiting on another process's lock
// sees the stop only when its busy time-out ends.
inline constexpr std::chrono::milliseconds kStatementStopWait{35'000};

// What stops the start-up maintenance: its token for the coroutine, and the statement of
// the step under way, interrupted directly (also from a thread outside the runtime, after
// the runtime stopped running coroutines).
struct MaintenanceStop {
  runtime::CancellationToken token;
  std::mutex mutex;
  std::shared_ptr<StatementStop> step;
  // While the maintenance waits for its start: the token it waits on, cancelled by stop() too.
  std::optional<runtime::CancellationToken> gate;
  void stop();
};

template <class R>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;

}  // namespace detail

// The pool slot of the running application: an asynchronous read-write lock over an
// optional pool handle. A state that never saw a successful init_database answers
// "Database not initialized" for the whole run.
class DatabaseState {
 public:
  DatabaseState();
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;

  bool initialized() const { return initialized_.load(std::memory_order_acquire); }

  // Copies the handle out under the read lock.
  asio::awaitable<std::optional<Pool>> current() const;
  // Under the write lock: puts `pool` into the slot and answers what it held.
  asio::awaitable<std::optional<Pool>> exchange(std::optional<Pool> pool);

  const DatabaseOptions& options() const { return options_; }

  // The one way a call site reaches the local database:
  //   auto rows = co_await state.with_connection([id](Connection& c) { return c.fetch_all(...); });
  // Runs fn(Connection&), which answers a Result, on a pooled connection on the runtime's
  // database lane. Fails with "Database not initialized", "Database pool not available" or
  // the pool's wait text before fn runs. When the waiting coroutine is cancelled (a race, a
  // deadline around it), the statement under way is interrupted and the caller resumes once
  // fn has returned and the connection is back in the pool.
  template <class F>
  auto with_connection(F fn) const -> asio::awaitable<std::invoke_result_t<F&, Connection&>>;
  // The same inside BEGIN IMMEDIATE ... COMMIT: an Err from fn (or an exception) rolls back.
  // Once the commit has begun a cancellation no longer stops it: the caller waits for it and
  // gets its outcome, so a write that took effect is never reported as stopped.
  template <class F>
  auto with_transaction(F fn) const -> asio::awaitable<std::invoke_result_t<F&, Connection&>>;

  // Stops the start-up maintenance (at exit): its statement is interrupted. Any thread.
  void stop_maintenance() const { maintenance_->stop(); }
  // Shared, so a stop hook may outlive the state.
  const std::shared_ptr<detail::MaintenanceStop>& maintenance_stop() const { return maintenance_; }
  // Held for the whole of a relocation, so two never run at once.
  const runtime::Semaphore& relocation_permit() const { return relocation_; }

 private:
  friend asio::awaitable<Result<void>> init_database(DatabaseState& state, const platform::Paths& paths,
                                                     DatabaseOptions options);

  // While the start is under way, when its waits end (see DatabaseOptions::start_wait).
  std::optional<std::chrono::steady_clock::time_point> start_wait_end() const;

  runtime::RwLocked<std::optional<Pool>> slot_;
  std::atomic<bool> initialized_{false};
  std::chrono::steady_clock::time_point start_deadline_{};
  DatabaseOptions options_;
  runtime::Semaphore relocation_{1};  // one relocation at a time
  std::shared_ptr<detail::MaintenanceStop> maintenance_ = std::make_shared<detail::MaintenanceStop>();

  template <class F>
  auto run_call(F fn, bool transaction) const -> asio::awaitable<std::invoke_result_t<F&, Connection&>>;
};

// A copy of the pool handle, or "Database not initialized" / "Database pool not available".
asio::awaitable<Result<Pool>> get_db_pool(const DatabaseState& state);

namespace detail {

// fn(Connection&) on a connection of `pool` on the database lane, as with_connection makes the
// call; `start_wait()`, asked once the connection is there, says when its lock waits end while
// the start is under way.
template <class F, class StartWait>
auto run_on_pool(Pool pool, F fn, bool transaction, StartWait start_wait)
    -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(is_result<R>, "the call answers a Result");
  Result<PooledConnection> conn = co_await pool.acquire();
  if (!conn) co_return R(Err{std::move(conn).error()});
  const std::optional<std::chrono::steady_clock::time_point> start = start_wait();
  auto stop = std::make_shared<StatementStop>();
  auto call = [c = std::move(*conn), fn = std::move(fn), stop, transaction, start]() mutable -> R {
    std::optional<BusyUntil> bounded;
    if (start) bounded.emplace(*c, *start);
    StatementScope scope(*stop, *c);
    if (!scope.began()) return R(err(kStopped));
    if (!transaction) return fn(*c);
    Result<Transaction> tx = c->transaction();
    if (!tx) return R(Err{std::move(tx).error()});
    R r = fn(*c);
    if (!r) return r;  // rolled back as tx goes
    if (!scope.begin_commit()) return R(err(kStopped));
    if (Result<void> committed = tx->commit(); !committed) return R(Err{std::move(committed).error()});
    return r;
  };
  auto halt = [stop] { return stop->stop(); };
  co_return co_await runtime::run_blocking_database(std::move(call), std::move(halt), kStatementStopWait);
}

}  // namespace detail

template <class F>
auto DatabaseState::run_call(F fn, bool transaction) const
    -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  Result<Pool> pool = co_await get_db_pool(*this);
  if (!pool) co_return R(Err{std::move(pool).error()});
  auto start_wait = [this] { return start_wait_end(); };
  co_return co_await detail::run_on_pool(std::move(*pool), std::move(fn), transaction, start_wait);
}

// with_connection for code that holds a pool handle of its own (a background task, a sync run):
// the same wait for a connection that holds no thread, the same lane and the same stop.
template <class F>
auto with_pool_connection(Pool pool, F fn) -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  auto no_start_wait = [] { return std::optional<std::chrono::steady_clock::time_point>{}; };
  return detail::run_on_pool(std::move(pool), std::move(fn), false, no_start_wait);
}

template <class F>
auto DatabaseState::with_connection(F fn) const -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  return run_call(std::move(fn), false);
}

template <class F>
auto DatabaseState::with_transaction(F fn) const -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  return run_call(std::move(fn), true);
}

// Opens data.db where the settings put it, runs the schema steps and fills `state`; on
// success also starts run_startup_vacuum as a detached task. Runs once per run.
asio::awaitable<Result<void>> init_database(DatabaseState& state, const platform::Paths& paths,
                                            DatabaseOptions options = {});

// The text a database file is named by in log lines: "sqlite:{path}?mode=rwc".
std::string connection_text(const std::filesystem::path& file);

// Opens a pool on `file` with the system's ten connection settings and pool settings.
Result<Pool> open_local_pool(const std::filesystem::path& file, const DatabaseOptions& options);

// Start-up maintenance: checkpoint, VACUUM, then reclaim free pages. Logs, never fails. Ends
// early, with its statement interrupted, when `stop` is stopped. With `after`, it begins once
// that token is cancelled.
asio::awaitable<void> run_startup_vacuum(Pool pool, std::shared_ptr<detail::MaintenanceStop> stop = nullptr,
                                         std::optional<runtime::CancellationToken> after = std::nullopt);

// Returns free pages to the file system by incremental-vacuum passes until the free list is
// empty, or a pass frees nothing (a file not in incremental auto-vacuum mode). Never fails.
asio::awaitable<void> reclaim_free_pages(const Pool& pool,
                                         std::shared_ptr<detail::MaintenanceStop> stop = nullptr);

}  // namespace vn::database
