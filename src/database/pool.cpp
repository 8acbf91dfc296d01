#include "database/pool.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vn::database {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
constexpr const char* kPoolNotAvailable = "Database pool not available";

struct Waiter {
  std::condition_variable cv;
  std::unique_ptr<Connection> given;  // an idle connection handed over
  Clock::time_point given_created{};
  bool may_open = false;  // a free place to open a new connection in
  bool refused = false;   // the pool was retired
};

Result<std::unique_ptr<Connection>> connect(const PoolOptions& options) {
  VN_TRY(create_private_file(options.file));
  Connection conn = VN_TRY(Connection::open(options.file, OpenMode::read_write_create));
  if (sqlite3_db_readonly(conn.raw(), "main") == 1) {
    return err(sqlite_error_text(SQLITE_READONLY, "attempt to write a readonly database"));
  }
  sqlite3_busy_timeout(conn.raw(), static_cast<int>(options.open_busy_timeout.count()));
  for (const std::string& setting : options.connection_settings) VN_TRY(conn.execute_batch(setting));
  if (options.after_connect) options.after_connect(conn);
  return std::make_unique<Connection>(std::move(conn));
}

}  // namespace

struct PoolShared {
  enum class State { serving, exclusive, retired };
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  explicit PoolShared(PoolOptions o) : options(std::move(o)) {
    if (!options.now) options.now = [] { return Clock::now(); };
  }

  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable drained;  // signalled when a loaned connection comes back
  std::deque<Idle> idle;            // most recently used at the back
  std::deque<Waiter*> waiters;
  std::uint32_t open = 0;  // idle + on loan + being opened
  std::uint64_t opened_total = 0;
  State state = State::serving;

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

  // Hands idle connections and free places to waiters, first come first served.
  void serve_waiters() {
    if (state != State::serving) return;
    while (!waiters.empty()) {
      Waiter* w = waiters.front();
      if (!idle.empty()) {
        Idle item = std::move(idle.back());
        idle.pop_back();
        w->given = std::move(item.conn);
        w->given_created = item.created;
      } else if (open < options.max_connections) {
        ++open;
        w->may_open = true;
      } else {
        break;
      }
      waiters.pop_front();
      w->cv.notify_one();
    }
  }

  void take_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lock(mutex);
      Clock::time_point now = options.now();
      // A connection left inside a transaction, or past its lifetime, is not handed out again.
      if (state == State::retired || !conn->autocommit() || now - created >= options.max_lifetime) {
        doomed.push_back(std::move(conn));
        --open;
      } else {
        idle.push_back(Idle{std::move(conn), created, now});
      }
      collect_expired(doomed);
      serve_waiters();
      drained.notify_all();
    }
  }

  void forget_one() {
    std::lock_guard lock(mutex);
    --open;
    serve_waiters();
    drained.notify_all();
  }
};

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<PoolShared> pool, std::unique_ptr<Connection> conn,
                                   Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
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
}

void PooledConnection::discard() {
  if (!pool_ || !conn_) return;
  conn_.reset();
  std::shared_ptr<PoolShared> pool = std::move(pool_);
  pool->forget_one();
}

// ---- Pool ----

Result<Pool> Pool::open(PoolOptions options) {
  if (options.max_connections == 0) return err("pool needs at least one connection");
  auto shared = std::make_shared<PoolShared>(std::move(options));
  std::unique_ptr<Connection> first = VN_TRY(connect(shared->options));
  Clock::time_point now = shared->options.now();
  shared->idle.push_back(PoolShared::Idle{std::move(first), now, now});
  shared->open = 1;
  shared->opened_total = 1;
  return Pool(std::move(shared));
}

Result<PooledConnection> Pool::acquire() {
  PoolShared& s = *shared_;
  Clock::time_point deadline = Clock::now() + s.options.acquire_timeout;
  std::vector<std::unique_ptr<Connection>> doomed;
  std::unique_lock lock(s.mutex);
  s.collect_expired(doomed);

  for (;;) {
    if (s.state == PoolShared::State::retired) return err(kPoolNotAvailable);
    std::unique_ptr<Connection> conn;
    Clock::time_point created{};
    bool may_open = false;

    if (s.state == PoolShared::State::serving && s.waiters.empty() && !s.idle.empty()) {
      PoolShared::Idle item = std::move(s.idle.back());
      s.idle.pop_back();
      conn = std::move(item.conn);
      created = item.created;
    } else if (s.state == PoolShared::State::serving && s.waiters.empty() &&
               s.open < s.options.max_connections) {
      ++s.open;
      may_open = true;
    } else {
      Waiter w;
      s.waiters.push_back(&w);
      bool served = w.cv.wait_until(lock, deadline, [&] { return w.given || w.may_open || w.refused; });
      if (!served) {
        std::erase(s.waiters, &w);
        return err(kPoolTimedOut);
      }
      if (w.refused) return err(kPoolNotAvailable);
      conn = std::move(w.given);
      created = w.given_created;
      may_open = w.may_open;
    }

    if (conn) {
      // Checked without running a statement: a connection still inside a transaction, or
      // expired while idle, is closed and its place reused.
      bool healthy = conn->autocommit() && s.options.now() - created < s.options.max_lifetime;
      if (!s.options.test_before_acquire || healthy) {
        lock.unlock();
        doomed.clear();
        return PooledConnection(shared_, std::move(conn), created);
      }
      doomed.push_back(std::move(conn));
      may_open = true;  // keep its place in the count and open a fresh one
    }

    if (may_open) {
      lock.unlock();
      doomed.clear();
      Result<std::unique_ptr<Connection>> fresh = connect(s.options);
      if (!fresh) {
        s.forget_one();
        return Err{std::move(fresh).error()};
      }
      {
        std::lock_guard relock(s.mutex);
        ++s.opened_total;
      }
      return PooledConnection(shared_, std::move(*fresh), s.options.now());
    }
  }
}

Result<void> Pool::execute_batch(std::string_view sql) {
  return with_connection([&](Connection& c) { return c.execute_batch(sql); });
}

Result<std::int64_t> Pool::execute(std::string_view sql, std::initializer_list<Param> params) {
  PooledConnection c = VN_TRY(acquire());
  Statement stmt = VN_TRY(c->prepare(sql));
  VN_TRY(stmt.bind_all(std::span<const Param>(params.begin(), params.size())));
  return stmt.run();
}

Result<std::int64_t> Pool::fetch_one_int(std::string_view sql, std::initializer_list<Param> params) {
  PooledConnection c = VN_TRY(acquire());
  return c->fetch_one_int(sql, params);
}

Result<std::vector<Row>> Pool::fetch_all(std::string_view sql, std::initializer_list<Param> params) {
  PooledConnection c = VN_TRY(acquire());
  return c->fetch_all(sql, params);
}

void Pool::close_expired() {
  std::vector<std::unique_ptr<Connection>> doomed;
  std::lock_guard lock(shared_->mutex);
  shared_->collect_expired(doomed);
  shared_->serve_waiters();
}

Result<void> Pool::run_exclusive(std::chrono::milliseconds wait, bool retire_after,
                                 const std::function<Result<void>(Connection&)>& fn) {
  PoolShared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.state == PoolShared::State::retired) return err(kPoolNotAvailable);
  if (s.state == PoolShared::State::exclusive) return err("the database is already being copied");
  s.state = PoolShared::State::exclusive;

  auto back_to_serving = [&] {
    s.state = PoolShared::State::serving;
    s.serve_waiters();
  };

  bool drained = s.drained.wait_for(lock, wait, [&] { return s.open == s.idle.size(); });
  if (!drained) {
    back_to_serving();
    return err("database connections still in use; try again when running work has finished");
  }

  std::unique_ptr<Connection> conn;
  Clock::time_point created{};
  if (!s.idle.empty()) {
    conn = std::move(s.idle.back().conn);
    created = s.idle.back().created;
    s.idle.pop_back();
  } else {
    ++s.open;
  }
  lock.unlock();

  if (!conn) {
    Result<std::unique_ptr<Connection>> fresh = connect(s.options);
    if (!fresh) {
      lock.lock();
      --s.open;
      back_to_serving();
      return Err{std::move(fresh).error()};
    }
    conn = std::move(*fresh);
    created = s.options.now();
  }

  Result<void> r = fn(*conn);

  std::vector<std::unique_ptr<Connection>> doomed;
  lock.lock();
  if (r && retire_after) {
    s.state = PoolShared::State::retired;
    doomed.push_back(std::move(conn));
    for (auto& item : s.idle) doomed.push_back(std::move(item.conn));
    s.open -= static_cast<std::uint32_t>(doomed.size());
    s.idle.clear();
    for (Waiter* w : s.waiters) {
      w->refused = true;
      w->cv.notify_one();
    }
    s.waiters.clear();
  } else {
    s.idle.push_back(PoolShared::Idle{std::move(conn), created, s.options.now()});
    back_to_serving();
  }
  lock.unlock();
  return r;
}

PoolStats Pool::stats() const {
  std::lock_guard lock(shared_->mutex);
  return PoolStats{shared_->open, static_cast<std::uint32_t>(shared_->idle.size()),
                   static_cast<std::uint32_t>(shared_->waiters.size()), shared_->opened_total};
}

const std::filesystem::path& Pool::file() const {
  return shared_->options.file;
}

const std::vector<std::string>& local_connection_settings() {
  // page_size and auto_vacuum come before journal_mode, so that a file this connection
  // creates gets its page size and vacuum mode before it turns to write-ahead logging.
  static const std::vector<std::string> kSettings = {
      "PRAGMA page_size = 8192;",     "PRAGMA auto_vacuum = INCREMENTAL;",
      "PRAGMA journal_mode = WAL;",   "PRAGMA foreign_keys = ON;",
      "PRAGMA synchronous = NORMAL;", "PRAGMA busy_timeout = 30000;",
      "PRAGMA cache_size = -262144;", "PRAGMA mmap_size = 536870912;",
      "PRAGMA temp_store = MEMORY;",  "PRAGMA wal_autocheckpoint = 5000;",
  };
  return kSettings;
}

}  // namespace vn::database
