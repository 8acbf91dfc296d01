#include "database/pool.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/thread_name.h"
#include "log/log.h"
#include "runtime/blocking.h"
#include "runtime/race.h"

namespace vn::database {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
constexpr const char* kRetiredPoolText = "Database pool not available";

constexpr std::string_view kIncrementalVacuumSetting = "PRAGMA auto_vacuum = INCREMENTAL;";

// Setting the vacuum mode stores it in the file's header, a write (and on a file without a
// write-ahead log, a new log synced to disk) even when the file has that mode already. A file
// in incremental mode has nothing to change, so its connections skip the setting.
bool incremental_vacuum_already(Connection& conn) {
  Result<std::int64_t> mode = conn.fetch_one_int("PRAGMA auto_vacuum;");
  return mode && *mode == 2;
}

Result<std::unique_ptr<Connection>> connect(const PoolOptions& options) {
  VN_TRY(create_private_file(options.file));
  Connection conn = VN_TRY(Connection::open(options.file, OpenMode::read_write_create));
  if (sqlite3_db_readonly(conn.raw(), "main") == 1) {
    return err(sqlite_error_text(SQLITE_READONLY, "attempt to write a readonly database"));
  }
  sqlite3_busy_timeout(conn.raw(), static_cast<int>(options.open_busy_timeout.count()));
  for (const std::string& setting : options.connection_settings) {
    if (setting == kIncrementalVacuumSetting && incremental_vacuum_already(conn)) continue;
    VN_TRY(conn.execute_batch(setting));
  }
  if (options.after_connect) options.after_connect(conn);
  return std::make_unique<Connection>(std::move(conn));
}

constexpr const char* kPoolLogTarget = "varnitude_lib::database";

// Ends what a connection coming back from a loan still has under way: statements stepped but
// not reset, then a transaction not ended. Either is a fault of the code that held the loan,
// logged with the statements' text. A statement left under way keeps the connection's implicit
// transaction open, so its writes, and those of every later user, would stay unseen by other
// connections. False when the connection could not be brought back to a clean state (it is
// then closed instead of kept).
bool end_unfinished_work(Connection& conn) {
  sqlite3* db = conn.raw();
  std::string busy;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s) == 0) continue;
    const char* sql = sqlite3_sql(s);
    if (!busy.empty()) busy += "; ";
    busy += sql != nullptr ? sql : "?";
    // Reset, not finalized: the statement still belongs to its owner. Resetting the last
    // unfinished writer commits the implicit transaction it kept open.
    sqlite3_reset(s);
  }
  if (!busy.empty()) {
    log::error(kPoolLogTarget, "a pooled connection came back with statements under way, now reset: {}", busy);
  }
  if (conn.autocommit()) return true;
  // The statements still prepared on it name the code that left it so.
  std::string prepared;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    const char* sql = sqlite3_sql(s);
    if (!prepared.empty()) prepared += "; ";
    prepared += sql != nullptr ? sql : "?";
  }
  log::error(kPoolLogTarget, "a pooled connection came back inside a transaction, now rolled back{}{}",
             prepared.empty() ? "" : "; statements still prepared: ", prepared);
  return conn.execute_batch("ROLLBACK") && conn.autocommit();
}

constexpr std::chrono::seconds kQuietBeforeRelease{1};

// The memory an idle connection can do without: its page cache and its map of the file (the
// pages of a map count as the process's own while it is mapped). Neither is a statement, and
// neither changes what a later statement reads. A large cache given back also goes back to the
// system: the allocator keeps freed pages of its heap otherwise.
bool release_idle_memory(Connection& conn) {
  sqlite3* db = conn.raw();
  int cache_before = 0, cache_after = 0, highest = 0;
  (void)sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cache_before, &highest, 0);
  (void)sqlite3_db_release_memory(db);
  sqlite3_int64 no_map = 0;
  (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &no_map);
  (void)sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cache_after, &highest, 0);
  constexpr int kWorthTrimming = 8 << 20;
  return cache_before - cache_after >= kWorthTrimming;
}

// The map of the settings, given back to a connection being handed out.
void restore_working_memory(Connection& conn, std::int64_t mmap_size) {
  sqlite3_int64 size = mmap_size;
  (void)sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_MMAP_SIZE, &size);
}

// Runs `fn` when it goes out of scope, however the scope is left.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

struct PoolShared {
  enum class State { serving, exclusive, retired };
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
    bool released = false;  // its cache and map were given back (release_when_quiet)
  };
  // What a holder of a place gets: an idle connection, or a free place to open one in.
  struct Taken {
    std::unique_ptr<Connection> conn;
    Clock::time_point created{};
    std::vector<std::unique_ptr<Connection>> doomed;  // closed by the taker, outside the lock
  };

  explicit PoolShared(PoolOptions o) : options(std::move(o)), places(options.max_connections) {
    if (!options.now) options.now = [] { return Clock::now(); };
    if (options.working_mmap_size > 0) releaser = std::jthread([this](std::stop_token stop) { release_when_quiet(stop); });
  }

  PoolOptions options;
  mutable std::mutex mutex;
  std::deque<Idle> idle;   // most recently used at the back
  std::uint32_t open = 0;  // idle + on loan + being opened
  std::uint64_t opened_total = 0;
  State state = State::serving;
  runtime::Semaphore places;  // one per connection; a loan holds one
  std::uint32_t on_loan = 0;
  std::chrono::steady_clock::time_point last_return;  // when a loan was last given back
  // The releaser waits for a loan to be given back (not for the end of a quiet spell): only then
  // does a return wake it.
  bool releaser_waits_for_return = false;
  std::condition_variable_any quiet_changed;
  // Last member: stopped and joined before the rest goes.
  std::jthread releaser;

  // Once no loan has been out for kQuietBeforeRelease, the idle connections give their memory
  // back. A burst of work (a search as it is typed, a sync's batches) keeps its cache and map;
  // a process left alone holds next to nothing. The returns during a quiet spell's wait wake
  // nobody: when the wait ends, the spell is counted again from the last of them.
  void release_when_quiet(std::stop_token stop) {
    name_this_thread("vn-db-releaser");
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      releaser_waits_for_return = true;
      quiet_changed.wait(lock, stop, [&] { return on_loan == 0 && has_unreleased(); });
      releaser_waits_for_return = false;
      if (stop.stop_requested()) return;
      auto until = last_return + kQuietBeforeRelease;
      while (!stop.stop_requested() && on_loan == 0 && std::chrono::steady_clock::now() < until) {
        (void)quiet_changed.wait_until(lock, stop, until, [] { return false; });
        until = last_return + kQuietBeforeRelease;
      }
      if (stop.stop_requested()) return;
      if (on_loan > 0) continue;
      // Under the lock: a connection is never released while it is being handed out.
      bool trim = false;
      for (Idle& item : idle) {
        if (item.released) continue;
        trim = release_idle_memory(*item.conn) || trim;
        item.released = true;
      }
      if (trim) (void)::malloc_trim(0);
    }
  }
  bool has_unreleased() const {
    return std::any_of(idle.begin(), idle.end(), [](const Idle& i) { return !i.released; });
  }

  bool expired(Clock::time_point created, Clock::time_point idle_since, Clock::time_point now) const {
    return now - created >= options.max_lifetime || now - idle_since >= options.idle_timeout;
  }

  // Moves expired idle connections into `doomed` (closed by the caller, outside the lock).
  void collect_expired(std::vector<std::unique_ptr<Connection>>& doomed) {
    Clock::time_point now = options.now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(it->created, it->idle_since, now)) {
        doomed.push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }

  // With a place held: the most recently used idle connection that is fit to hand out, else
  // a reserved count to open a new one in (conn empty).
  Result<Taken> take() {
    Taken t;
    std::lock_guard lock(mutex);
    if (state == State::retired) return err(kRetiredPoolText);
    collect_expired(t.doomed);
    while (!idle.empty()) {
      Idle item = std::move(idle.back());
      idle.pop_back();
      // Checked without running a statement: a connection still inside a transaction, or
      // past its lifetime, is closed and its place reused.
      bool healthy = item.conn->autocommit() && options.now() - item.created < options.max_lifetime;
      if (!options.test_before_acquire || healthy) {
        if (item.released) restore_working_memory(*item.conn, options.working_mmap_size);
        ++on_loan;
        t.conn = std::move(item.conn);
        t.created = item.created;
        return t;
      }
      t.doomed.push_back(std::move(item.conn));
      --open;
    }
    ++open;
    ++on_loan;
    return t;
  }

  // Turns what take() gave into a loan; opens the new connection when there is none (blocking).
  Result<PooledConnection> lend(std::shared_ptr<PoolShared> self, Taken t, runtime::Semaphore::Permit place) {
    t.doomed.clear();
    if (t.conn) return PooledConnection(std::move(self), std::move(t.conn), t.created, std::move(place));
    Result<std::unique_ptr<Connection>> fresh = connect(options);
    if (!fresh) {
      forget_one();
      return Err{std::move(fresh).error()};
    }
    {
      std::lock_guard lock(mutex);
      ++opened_total;
    }
    return PooledConnection(std::move(self), std::move(*fresh), options.now(), std::move(place));
  }

  void take_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    std::vector<std::unique_ptr<Connection>> doomed;
    // Outside the lock: ending a transaction writes to the file. A loan that turned CHECK
    // constraints off leaves them on for the next one.
    const bool clean =
        end_unfinished_work(*conn) && (conn->check_constraints_on() || conn->set_check_constraints(true));
    std::lock_guard lock(mutex);
    --on_loan;
    last_return = std::chrono::steady_clock::now();
    if (releaser_waits_for_return) quiet_changed.notify_all();
    Clock::time_point now = options.now();
    // A connection that could not be brought back to a clean state, or past its lifetime, is
    // not handed out again.
    if (state == State::retired || !clean || now - created >= options.max_lifetime) {
      doomed.push_back(std::move(conn));
      --open;
    } else {
      idle.push_back(Idle{std::move(conn), created, now});
    }
    collect_expired(doomed);
  }

  void forget_one() {
    std::lock_guard lock(mutex);
    --open;
    --on_loan;
  }
};

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<PoolShared> pool, std::unique_ptr<Connection> conn,
                                   Clock::time_point created, runtime::Semaphore::Permit place)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), place_(std::move(place)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    place_ = std::move(other.place_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() {
  if (!pool_ || !conn_) return;
  std::shared_ptr<PoolShared> pool = std::move(pool_);
  pool->take_back(std::move(conn_), created_);
  place_.release();  // after the connection is idle again, so the next in line finds it
}

void PooledConnection::discard() {
  if (!pool_ || !conn_) return;
  conn_.reset();
  std::shared_ptr<PoolShared> pool = std::move(pool_);
  pool->forget_one();
  place_.release();
}

// ---- Pool ----

Result<Pool> Pool::open(PoolOptions options) {
  if (options.max_connections == 0) return err("pool needs at least one connection");
  auto shared = std::make_shared<PoolShared>(std::move(options));
  std::unique_ptr<Connection> first = VN_TRY(connect(shared->options));
  Clock::time_point now = shared->options.now();
  {
    // The pool's quiet-time thread already reads these.
    std::lock_guard lock(shared->mutex);
    shared->idle.push_back(PoolShared::Idle{std::move(first), now, now});
    shared->open = 1;
    shared->opened_total = 1;
  }
  return Pool(std::move(shared));
}

namespace {
bool retired(const PoolShared& s) {
  std::lock_guard lock(s.mutex);
  return s.state == PoolShared::State::retired;
}
}  // namespace

asio::awaitable<Result<PooledConnection>> Pool::acquire() const {
  std::shared_ptr<PoolShared> shared = shared_;
  if (retired(*shared)) co_return err(kRetiredPoolText);
  std::optional<runtime::Semaphore::Permit> place =
      co_await runtime::with_deadline(shared->places.acquire(), shared->options.acquire_timeout);
  if (!place) co_return err(kPoolTimedOut);
  Result<PoolShared::Taken> taken = shared->take();
  if (!taken) co_return Err{std::move(taken).error()};
  if (taken->conn && taken->doomed.empty()) {
    co_return PooledConnection(shared, std::move(taken->conn), taken->created, std::move(*place));
  }
  // Closing and opening connections block. An abandoned open still ends in a loan, which
  // goes back to the idle list when the dropped result is destroyed.
  auto open_job = [shared, t = std::move(*taken), p = std::move(*place)]() mutable {
    return shared->lend(shared, std::move(t), std::move(p));
  };
  co_return co_await runtime::run_blocking_database(std::move(open_job));
}

Result<PooledConnection> Pool::acquire_blocking() const {
  if (retired(*shared_)) return err(kRetiredPoolText);
  std::optional<runtime::Semaphore::Permit> place =
      shared_->places.acquire_blocking(Clock::now() + shared_->options.acquire_timeout);
  if (!place) return err(kPoolTimedOut);
  Result<PoolShared::Taken> taken = shared_->take();
  if (!taken) return Err{std::move(taken).error()};
  return shared_->lend(shared_, std::move(*taken), std::move(*place));
}

Result<void> Pool::execute_batch(std::string_view sql) {
  return with_connection([&](Connection& c) { return c.execute_batch(sql); });
}

Result<std::int64_t> Pool::execute(std::string_view sql, std::initializer_list<Param> params) {
  PooledConnection c = VN_TRY(acquire_blocking());
  Statement stmt = VN_TRY(c->prepare(sql));
  VN_TRY(stmt.bind_all(std::span<const Param>(params.begin(), params.size())));
  return stmt.run();
}

Result<std::int64_t> Pool::fetch_one_int(std::string_view sql, std::initializer_list<Param> params) {
  PooledConnection c = VN_TRY(acquire_blocking());
  return c->fetch_one_int(sql, params);
}

Result<std::vector<Row>> Pool::fetch_all(std::string_view sql, std::initializer_list<Param> params) {
  PooledConnection c = VN_TRY(acquire_blocking());
  return c->fetch_all(sql, params);
}

void Pool::close_expired() {
  std::vector<std::unique_ptr<Connection>> doomed;
  std::lock_guard lock(shared_->mutex);
  shared_->collect_expired(doomed);
}

Result<void> Pool::run_exclusive(std::chrono::milliseconds wait, bool retire_after,
                                 const std::function<Result<void>(Connection&)>& fn) {
  PoolShared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.state == PoolShared::State::retired) return err(kRetiredPoolText);
    if (s.state == PoolShared::State::exclusive) return err("the database is already being copied");
    s.state = PoolShared::State::exclusive;
  }
  // However this is left (a failure, an exception from fn), the pool serves again unless it
  // was retired, and every place taken here is given back.
  std::vector<runtime::Semaphore::Permit> places;
  OnExit restore{[&] {
    {
      std::lock_guard lock(s.mutex);
      if (s.state == PoolShared::State::exclusive) s.state = PoolShared::State::serving;
    }
    places.clear();
  }};

  // Holding every place means every loan is back and no new one can start.
  const Clock::time_point deadline = Clock::now() + wait;
  for (std::uint32_t i = 0; i < s.options.max_connections; ++i) {
    std::optional<runtime::Semaphore::Permit> place = s.places.acquire_blocking(deadline);
    if (!place) return err("database connections still in use; try again when running work has finished");
    places.push_back(std::move(*place));
  }

  Result<PoolShared::Taken> taken = s.take();
  if (!taken) return Err{std::move(taken).error()};
  Result<PooledConnection> loan = s.lend(shared_, std::move(*taken), runtime::Semaphore::Permit{});
  if (!loan) return Err{std::move(loan).error()};

  Result<void> r = fn(loan->get());  // an exception gives the connection back on its way out

  if (r && retire_after) {
    std::vector<std::unique_ptr<Connection>> doomed;
    std::lock_guard lock(s.mutex);
    s.state = PoolShared::State::retired;
    // The loan is closed as it comes back (a retired pool keeps nothing); the idle ones now.
    for (auto& item : s.idle) doomed.push_back(std::move(item.conn));
    s.open -= static_cast<std::uint32_t>(doomed.size());
    s.idle.clear();
  }
  return r;
}

PoolStats Pool::stats() const {
  std::lock_guard lock(shared_->mutex);
  return PoolStats{shared_->open, static_cast<std::uint32_t>(shared_->idle.size()),
                   static_cast<std::uint32_t>(shared_->places.waiting()), shared_->opened_total};
}

const std::filesystem::path& Pool::file() const {
  return shared_->options.file;
}

const std::vector<std::string>& local_connection_settings() {
  // page_size and auto_vacuum come before journal_mode, so that a file this connection
  // creates gets its page size and vacuum mode before it turns to write-ahead logging.
  static const std::vector<std::string> kSettings = {
      "PRAGMA page_size = 8192;",     std::string(kIncrementalVacuumSetting),
      "PRAGMA journal_mode = WAL;",   "PRAGMA foreign_keys = ON;",
      "PRAGMA synchronous = NORMAL;", "PRAGMA busy_timeout = 30000;",
      "PRAGMA cache_size = -262144;", "PRAGMA mmap_size = " + std::to_string(kLocalMmapSize) + ";",
      "PRAGMA temp_store = MEMORY;",  "PRAGMA wal_autocheckpoint = 5000;",
  };
  return kSettings;
}

}  // namespace vn::database
