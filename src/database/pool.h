#pragma once

// A small connection pool over one SQLite file. Handles are shared and reference-counted:
// every copy of a Pool refers to the same pool, which (with its idle connections) closes when
// the last copy goes; a connection handed out keeps its pool alive until it is given back.
// Each loan holds one place of a first-come-first-served semaphore with as many places as
// connections, so coroutines (acquire) and blocking threads (acquire_blocking) wait in one
// line; a coroutine's wait holds no thread and ends when it is cancelled.
//
// SQLite calls block: statements run on the runtime's database lane (DatabaseState's
// with_connection and with_transaction do all of it for a call site).

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "database/connection.h"
#include "runtime/semaphore.h"

namespace vn::database {

struct PoolOptions {
  std::filesystem::path file;
  std::uint32_t max_connections = 30;
  std::uint32_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
  // How long a new connection waits on a lock while its settings run (the settings
  // themselves set the wait for everything after).
  std::chrono::milliseconds open_busy_timeout{30'000};
  // Statements run, in order, on every new connection before anything else.
  std::vector<std::string> connection_settings;
  // With a size above 0: a connection given back drops its page cache and its map of the file
  // (a file-control call, no statement), and gets the map back, at this size, when it is handed
  // out again. An idle connection then holds next to no memory, while one at work has the
  // settings' cache and map.
  std::int64_t working_mmap_size = 0;
  // Runs after the settings on every new connection (tests use it to interrupt work).
  std::function<void(Connection&)> after_connect;
  // The clock for idle and lifetime checks; injectable for tests.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Pool;
struct PoolShared;

// A connection on loan from the pool, given back when this goes out of scope.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& get() { return *conn_; }

  // Closes the connection instead of giving it back (after a failure that may have left it
  // in a bad state).
  void discard();

 private:
  friend class Pool;
  struct Slot;
  friend struct PoolShared;
  PooledConnection(std::shared_ptr<PoolShared> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created, runtime::Semaphore::Permit place);
  void give_back();

  std::shared_ptr<PoolShared> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
  runtime::Semaphore::Permit place_;  // given back after the connection
};

struct PoolStats {
  std::uint32_t open = 0;  // connections that exist (idle + in use)
  std::uint32_t idle = 0;
  std::uint32_t waiting = 0;  // acquirers waiting in line
  std::uint64_t opened_total = 0;
};

class Pool {
 public:
  // Opens the pool and its first connection (which stays idle), so that a file that cannot
  // be opened or set up fails here.
  static Result<Pool> open(PoolOptions options);

  // Waits (at most the acquire time-out) for an idle connection, a new one or one given back;
  // a new connection is opened on the database lane. Throws asio::system_error
  // (operation_aborted) when the wait is cancelled.
  asio::awaitable<Result<PooledConnection>> acquire() const;
  // The same for code that already runs on a blocking thread.
  Result<PooledConnection> acquire_blocking() const;

  // Runs fn(Connection&) on a pooled connection and returns what it returns (blocking).
  template <class F>
  auto with_connection(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    auto conn = acquire_blocking();
    if (!conn) return Err{std::move(conn).error()};
    return fn(conn->get());
  }

  // Convenience forms on a pooled connection.
  Result<void> execute_batch(std::string_view sql);
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
  Result<std::int64_t> fetch_one_int(std::string_view sql, std::initializer_list<Param> params = {});
  Result<std::vector<Row>> fetch_all(std::string_view sql, std::initializer_list<Param> params = {});

  // Closes idle connections past their idle time-out or lifetime (also done on every
  // acquire and give-back).
  void close_expired();

  // Stops handing out connections, waits up to `wait` until every loaned one is back, and
  // then runs fn on one connection of the pool while nobody else can. Afterwards the pool
  // serves again, or, with retire_after set and fn succeeding, refuses every later acquire
  // with "Database pool not available". Used to copy the file while no write can slip by.
  // Blocking. An exception from fn leaves the pool serving and is passed on.
  Result<void> run_exclusive(std::chrono::milliseconds wait, bool retire_after,
                             const std::function<Result<void>(Connection&)>& fn);

  PoolStats stats() const;
  const std::filesystem::path& file() const;
  long use_count() const { return shared_.use_count(); }
  bool same_pool(const Pool& other) const { return shared_ == other.shared_; }

 private:
  explicit Pool(std::shared_ptr<PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<PoolShared> shared_;
};

// The size of the map of the file that a connection to the local database works with.
inline constexpr std::int64_t kLocalMmapSize = 536870912;

// The ten settings every connection to the local database gets, in their order.
const std::vector<std::string>& local_connection_settings();

}  // namespace vn::database
