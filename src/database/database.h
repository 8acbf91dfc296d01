#pragma once

// The local database: the one SQLite file that holds all local state, opened once per run
// with fixed connection and pool settings, brought to the current format at every start,
// and handed to the rest of the system through DatabaseState and get_db_pool.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/pool.h"
#include "runtime/rw_lock.h"
#include "runtime/semaphore.h"

namespace vn::platform {
class Paths;
}

namespace vn::database {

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
  // Start the start-up maintenance after a successful init_database.
  bool start_maintenance = true;
};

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
  // Held for the whole of a relocation, so two never run at once.
  const runtime::Semaphore& relocation_permit() const { return relocation_; }

 private:
  friend asio::awaitable<Result<void>> init_database(DatabaseState& state, const platform::Paths& paths,
                                                     DatabaseOptions options);

  runtime::RwLocked<std::optional<Pool>> slot_;
  std::atomic<bool> initialized_{false};
  DatabaseOptions options_;
  runtime::Semaphore relocation_{1};  // one relocation at a time
};

// A copy of the pool handle, or "Database not initialized" / "Database pool not available".
asio::awaitable<Result<Pool>> get_db_pool(const DatabaseState& state);

// Opens data.db where the settings put it, runs the schema steps and fills `state`; on
// success also starts run_startup_vacuum as a detached task. Runs once per run.
asio::awaitable<Result<void>> init_database(DatabaseState& state, const platform::Paths& paths,
                                            DatabaseOptions options = {});

// The text a database file is named by in log lines: "sqlite:{path}?mode=rwc".
std::string connection_text(const std::filesystem::path& file);

// Opens a pool on `file` with the system's ten connection settings and pool settings.
Result<Pool> open_local_pool(const std::filesystem::path& file, const DatabaseOptions& options);

// Start-up maintenance: checkpoint, VACUUM, then reclaim free pages. Logs, never fails.
asio::awaitable<void> run_startup_vacuum(Pool pool);

// Returns free pages to the file system by incremental-vacuum passes until the free list is
// empty, or a pass frees nothing (a file not in incremental auto-vacuum mode). Never fails.
asio::awaitable<void> reclaim_free_pages(const Pool& pool);

}  // namespace vn::database
