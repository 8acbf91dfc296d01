#include "database/database.h"

#include <sqlite3.h>
#include <asio/this_coro.hpp>

#include "database/schema.h"
#include "log/log.h"
#include "platform/paths.h"
#include "runtime/blocking.h"
#include "runtime/spawn.h"

namespace vn::database {

namespace detail {

bool StatementStop::stop() {
  std::lock_guard lock(mutex);
  if (committing) return false;
  stopped = true;
  if (db != nullptr) sqlite3_interrupt(db);
  return true;
}

StatementScope::StatementScope(StatementStop& stop, Connection& c) : stop_(stop) {
  std::lock_guard lock(stop_.mutex);
  if (stop_.stopped) return;
  stop_.db = c.raw();
  began_ = true;
}

StatementScope::~StatementScope() {
  std::lock_guard lock(stop_.mutex);
  stop_.db = nullptr;  // never interrupt the next user of the connection
}

bool StatementScope::begin_commit() {
  std::lock_guard lock(stop_.mutex);
  if (stop_.stopped) return false;
  stop_.committing = true;
  return true;
}

void MaintenanceStop::stop() {
  token.cancel();
  std::shared_ptr<StatementStop> current;
  std::optional<runtime::CancellationToken> waiting;
  {
    std::lock_guard lock(mutex);
    current = step;
    waiting = gate;
  }
  if (waiting) waiting->cancel();
  if (current) (void)current->stop();
}

}  // namespace detail

DatabaseState::DatabaseState() = default;

asio::awaitable<std::optional<Pool>> DatabaseState::current() const {
  auto guard = co_await slot_.read();
  co_return *guard;
}

asio::awaitable<std::optional<Pool>> DatabaseState::exchange(std::optional<Pool> pool) {
  auto guard = co_await slot_.write();
  std::optional<Pool> old = std::move(*guard);
  *guard = std::move(pool);
  co_return old;
}

asio::awaitable<Result<Pool>> get_db_pool(const DatabaseState& state) {
  if (!state.initialized()) co_return err(kDatabaseNotInitialized);
  std::optional<Pool> pool = co_await state.current();
  if (!pool) co_return err(kPoolNotAvailable);
  co_return std::move(*pool);
}

std::string connection_text(const std::filesystem::path& file) {
  return fmt::format("sqlite:{}?mode=rwc", file.string());
}

Result<Pool> open_local_pool(const std::filesystem::path& file, const DatabaseOptions& options) {
  PoolOptions po;
  // The pool gets the path itself, never a parsed address, so no character of a folder name
  // can change how the file is opened.
  po.file = file;
  po.max_connections = 30;
  po.min_connections = 0;
  po.acquire_timeout = options.acquire_timeout;
  po.idle_timeout = options.idle_timeout;
  po.max_lifetime = options.max_lifetime;
  po.test_before_acquire = true;
  po.open_busy_timeout = options.open_busy_timeout;
  po.connection_settings = local_connection_settings();
  po.working_mmap_size = kLocalMmapSize;
  po.after_connect = options.after_connect;
  return Pool::open(std::move(po));
}

asio::awaitable<Result<void>> init_database(DatabaseState& state, const platform::Paths& paths,
                                            DatabaseOptions options) {
  if (state.initialized()) co_return err("Database already initialized");
  // (g++ 12: a capturing lambda is named before the co_await that takes it.)
  auto open_and_migrate = [paths, options]() -> Result<Pool> {
    std::optional<std::string> folder = paths.load_cache_directory();
    std::filesystem::path file = VN_TRY(paths.database_file_path(folder));
    log::info(kLogTarget, "Database path: {}", connection_text(file));
    Pool pool = VN_TRY(open_local_pool(file, options));
    VN_TRY(run_schema_steps(pool));
    return pool;
  };
  Result<Pool> opened = co_await runtime::run_blocking_database(std::move(open_and_migrate));
  if (!opened) co_return Err{std::move(opened).error()};

  Pool maintenance = *opened;
  state.options_ = options;
  std::optional<Pool> slot(std::move(*opened));
  (void)co_await state.exchange(std::move(slot));
  state.initialized_.store(true, std::memory_order_release);
  if (options.start_maintenance) {
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor,
                   run_startup_vacuum(std::move(maintenance), state.maintenance_, options.maintenance_after));
  }
  log::info(kLogTarget, "Database initialized successfully");
  co_return ok();
}

}  // namespace vn::database
