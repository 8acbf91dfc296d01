#include "database/database.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <thread>

#include "database/relocation.h"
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

// The lock wait the connection settings give every connection.
constexpr std::chrono::milliseconds kSettingsBusyWait{30'000};

BusyUntil::BusyUntil(Connection& c, std::chrono::steady_clock::time_point deadline)
    : c_(c), deadline_(std::min(deadline, std::chrono::steady_clock::now() + kSettingsBusyWait)) {
  sqlite3_busy_handler(c_.raw(), &BusyUntil::wait, this);
}

BusyUntil::~BusyUntil() {
  sqlite3_busy_timeout(c_.raw(), static_cast<int>(kSettingsBusyWait.count()));
}

int BusyUntil::wait(void* self, int count) {
  auto* me = static_cast<BusyUntil*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (now >= me->deadline_) {
    me->cut_ = true;
    return 0;
  }
  // Short steps first, as SQLite's own wait takes them, then at most 50 ms.
  const auto step = std::chrono::milliseconds(std::min(count + 1, 50));
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, me->deadline_ - now));
  return 1;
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

std::optional<std::chrono::steady_clock::time_point> DatabaseState::start_wait_end() const {
  if (!options_.maintenance_after || options_.maintenance_after->is_cancelled()) return std::nullopt;
  return start_deadline_;
}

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

namespace {

// Looks at a database file before anything is set on it. A file whose layout mark is past this
// build's was written by a later version: the steps here would take it back to their own layout
// and drop what they do not know, so it is refused untouched. An empty file holds no database
// (whatever was in it is gone); a new one is made in it, and the user is told.
Result<void> check_existing_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ok();
  if (st.st_size == 0) {
    log::warn(kLogTarget,
              "The database file {} is empty (0 bytes): it holds no saved data, so a new, empty database is "
              "made in it",
              file.string());
    return ok();
  }
  Result<Connection> reader = Connection::open(file, OpenMode::read_only);
  if (!reader) return ok();  // the open that follows reports what is wrong with it
  Result<std::int64_t> mark = reader->fetch_one_int("PRAGMA user_version;");
  if (mark && *mark > kSchemaLayoutVersion) {
    return errf(
        "The database file {} has layout {}, newer than the layout {} this version knows: it was written by a "
        "later version of Varnitude, and is left unchanged. Use that version, or move the file away to start a "
        "new database",
        file.string(), *mark, kSchemaLayoutVersion);
  }
  return ok();
}

}  // namespace

asio::awaitable<Result<void>> init_database(DatabaseState& state, const platform::Paths& paths,
                                            DatabaseOptions options) {
  if (state.initialized()) co_return err("Database already initialized");
  // (g++ 12: a capturing lambda is named before the co_await that takes it.)
  const auto deadline = std::chrono::steady_clock::now() + options.start_wait;
  auto open_and_migrate = [paths, options, deadline]() mutable -> Result<Pool> {
    std::string rejected;
    std::optional<std::string> folder = paths.load_cache_directory(&rejected);
    if (!rejected.empty()) {
      log::warn(kLogTarget, "The database folder that config.json names cannot be used ({}); the data folder is used instead",
                rejected);
    }
    std::filesystem::path file = VN_TRY(paths.database_file_path(folder));
    log::info(kLogTarget, "Database path: {}", connection_text(file));
    VN_TRY(check_existing_file(file));
    remove_stale_copies(file.parent_path());
    options.open_busy_timeout = std::min(options.open_busy_timeout, options.start_wait);
    Pool pool = VN_TRY(open_local_pool(file, options));
    // The steps run on one connection, their lock waits within what is left of the start's.
    Result<void> steps = [&]() -> Result<void> {
      PooledConnection conn = VN_TRY(pool.acquire_blocking());
      // Closed afterwards rather than kept: the pool's next connection gets its lock wait
      // (and a test's hook) as every new connection does.
      struct Discard {
        PooledConnection& c;
        ~Discard() { c.discard(); }
      } discard{conn};
      detail::BusyUntil bounded(*conn, deadline);
      Result<void> r = run_schema_steps(*conn);
      if (!r && bounded.cut()) {
        return errf("another process holds the database file {} locked, longer than the start waits ({} ms): {}",
                    file.string(), options.start_wait.count(), r.error());
      }
      return r;
    }();
    if (!steps) return Err{std::move(steps).error()};
    return pool;
  };
  Result<Pool> opened = co_await runtime::run_blocking_database(std::move(open_and_migrate));
  if (!opened) co_return Err{std::move(opened).error()};

  Pool maintenance = *opened;
  state.options_ = options;
  state.start_deadline_ = deadline;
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
