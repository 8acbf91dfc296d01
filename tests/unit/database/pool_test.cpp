#include "database/pool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "test_support.h"

namespace vn::database {
namespace {
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  PoolOptions options(std::uint32_t max = 30) {
    PoolOptions o;
    o.file = dir_ / "data.db";
    o.max_connections = max;
    o.connection_settings = local_connection_settings();
    o.now = [this] { return now_; };
    return o;
  }
  static void wait_for_waiters(Pool& pool, std::uint32_t n) {
    while (pool.stats().waiting < n) std::this_thread::yield();
  }

  std::filesystem::path dir_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Each new connection, first or later, carries the same ten settings.
void expect_local_settings(Connection& c) {
  const std::pair<const char*, std::string> expected[] = {
      {"PRAGMA page_size", "8192"},     {"PRAGMA auto_vacuum", "2"},
      {"PRAGMA journal_mode", "wal"},   {"PRAGMA foreign_keys", "1"},
      {"PRAGMA synchronous", "1"},      {"PRAGMA busy_timeout", "30000"},
      {"PRAGMA cache_size", "-262144"}, {"PRAGMA mmap_size", "536870912"},
      {"PRAGMA temp_store", "2"},       {"PRAGMA wal_autocheckpoint", "5000"},
  };
  for (const auto& [pragma, value] : expected) {
    auto row = c.fetch_optional(pragma);
    ASSERT_TRUE(row && *row) << pragma;
    const Value* v = (*row)->find((*row)->column_names().front());
    std::string got = std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v)
                                                              : std::to_string(std::get<std::int64_t>(*v));
    EXPECT_EQ(got, value) << pragma;
  }
}

// On a file that has the settings already, opening connections writes nothing: no frame goes
// to the write-ahead log (the vacuum mode is stored in the file only when it differs).
TEST_F(PoolTest, OpeningOnASetUpFileWritesNothing) {
  { (void)*Pool::open(options()); }  // creates the file with its settings; the log is removed at close
  Pool pool = *Pool::open(options());
  auto a = *pool.acquire_blocking();
  auto b = *pool.acquire_blocking();
  expect_local_settings(*a);
  expect_local_settings(*b);
  const auto wal = dir_ / "data.db-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
}

TEST_F(PoolTest, EveryNewConnectionGetsTheTenSettings) {
  Pool pool = *Pool::open(options());
  EXPECT_EQ(testing::file_mode(dir_ / "data.db"), 0600u);
  auto a = *pool.acquire_blocking();
  auto b = *pool.acquire_blocking();  // a second, new connection
  expect_local_settings(*a);
  expect_local_settings(*b);
  EXPECT_EQ(pool.stats().opened_total, 2u);
  ASSERT_TRUE(a->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  EXPECT_EQ(testing::file_mode(dir_ / "data.db-wal"), 0600u);
  EXPECT_EQ(testing::file_mode(dir_ / "data.db-shm"), 0600u);
}

TEST_F(PoolTest, WaitersAreServedFirstComeFirstServed) {
  Pool pool = *Pool::open(options(1));
  auto held = *pool.acquire_blocking();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto c = pool.acquire_blocking();
      ASSERT_TRUE(c);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    wait_for_waiters(pool, static_cast<std::uint32_t>(i + 1));
  }
  { auto drop = std::move(held); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, AcquireTimesOutWhenNothingComesBack) {
  PoolOptions o = options(1);
  o.acquire_timeout = 30ms;
  Pool pool = *Pool::open(o);
  auto held = *pool.acquire_blocking();
  Result<PooledConnection> late = pool.acquire_blocking();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "pool timed out while waiting for an open connection");
  EXPECT_EQ(pool.stats().waiting, 0u);
}

TEST_F(PoolTest, IdleAndOldConnectionsAreClosed) {
  Pool pool = *Pool::open(options());
  { auto c = *pool.acquire_blocking(); }
  now_ += 599s;
  { auto c = *pool.acquire_blocking(); }
  EXPECT_EQ(pool.stats().opened_total, 1u);
  now_ += 601s;  // idle too long
  pool.close_expired();
  EXPECT_EQ(pool.stats().open, 0u);
  { auto c = *pool.acquire_blocking(); }
  EXPECT_EQ(pool.stats().opened_total, 2u);
  // Kept busy, it is still retired after its lifetime.
  for (int i = 0; i < 4; ++i) {
    now_ += 500s;
    auto c = *pool.acquire_blocking();
  }
  EXPECT_EQ(pool.stats().opened_total, 3u);
}

// The mappings of the file the process holds, from its own list of mappings.
int mappings_of(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = std::filesystem::canonical(file).string();
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++n;
  }
  return n;
}

// A connection given back keeps its page cache and map while work goes on; once the pool has
// been left alone for a moment it keeps neither, and handed out again, it works with the
// settings' map and reads what was written.
TEST_F(PoolTest, AnIdleConnectionGivesItsCacheAndMapBack) {
  PoolOptions o = options(1);
  o.working_mmap_size = kLocalMmapSize;
  Pool pool = *Pool::open(o);
  auto cache_used = [](Connection& c) {
    int used = 0, highest = 0;
    (void)sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  auto map_limit = [](Connection& c) {
    sqlite3_int64 size = -1;  // asks without changing it
    (void)sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_MMAP_SIZE, &size);
    return size;
  };
  {
    auto c = *pool.acquire_blocking();
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 2000) INSERT INTO filler SELECT randomblob(4000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);"));
    ASSERT_EQ(*c->fetch_one_int("SELECT COUNT(*) FROM filler WHERE length(x) = 4000"), 2000);
    EXPECT_GT(cache_used(*c), 4 << 20);
    EXPECT_EQ(mappings_of(dir_ / "data.db"), 1);
  }
  {
    auto c = *pool.acquire_blocking();  // right away: as it was
    EXPECT_GT(cache_used(*c), 4 << 20);
  }
  for (int i = 0; i < 500 && mappings_of(dir_ / "data.db") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mappings_of(dir_ / "data.db"), 0);
  auto c = *pool.acquire_blocking();
  EXPECT_EQ(pool.stats().opened_total, 1u);  // the same connection
  EXPECT_LT(cache_used(*c), 1 << 20);
  EXPECT_EQ(map_limit(*c), kLocalMmapSize);
  EXPECT_EQ(*c->fetch_one_int("SELECT COUNT(*) FROM filler WHERE length(x) = 4000"), 2000);
  EXPECT_EQ(mappings_of(dir_ / "data.db"), 1);
  expect_local_settings(*c);
}

TEST_F(PoolTest, AConnectionLeftInATransactionIsNotHandedOutAgain) {
  Pool pool = *Pool::open(options(1));
  log::ScopedCapture logged;
  {
    auto c = *pool.acquire_blocking();
    ASSERT_TRUE(c->execute_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto c = *pool.acquire_blocking();
  EXPECT_TRUE(c->autocommit());
  EXPECT_EQ(*c->fetch_one_int("SELECT COUNT(*) FROM t"), 0);
  EXPECT_TRUE(logged.sink().contains("came back inside a transaction, now rolled back"));
}

// A statement still under way when its loan comes back keeps the connection's implicit
// transaction open: a writer's rows, and those of every later user, would stay unseen by other
// connections. It is reset as the connection comes back, and logged with its text.
TEST_F(PoolTest, AStatementLeftUnderWayIsEndedWhenItsConnectionComesBack) {
  struct Case {
    const char* name;
    const char* left;  // stepped once and left
  };
  const Case cases[] = {
      {"writer", "INSERT INTO t VALUES (1), (2) RETURNING x"},
      {"reader", "SELECT x FROM t"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(dir_ / "data.db");
    Pool pool = *Pool::open(options(1));
    ASSERT_TRUE(pool.execute_batch("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (0);"));
    log::ScopedCapture logged;
    std::optional<Statement> left;
    {
      auto c = *pool.acquire_blocking();
      left.emplace(*c->prepare(k.left));
      ASSERT_TRUE(*left->step());
    }
    EXPECT_EQ(sqlite3_stmt_busy(left->raw()), 0);
    EXPECT_TRUE(logged.sink().contains(k.left)) << "the log shows the statement";
    // The next user's write reaches another connection at once.
    ASSERT_TRUE(pool.execute("INSERT INTO t VALUES (3)"));
    auto other = *Connection::open(dir_ / "data.db");
    EXPECT_EQ(*other.fetch_one_int("SELECT COUNT(*) FROM t WHERE x = 3"), 1);
    EXPECT_EQ(*other.fetch_one_int("SELECT COUNT(*) FROM t"), std::string(k.name) == "writer" ? 4 : 2);
    EXPECT_EQ(pool.stats().opened_total, 1u) << "the connection is kept";
    left.reset();
  }
}

// A loan that turned CHECK constraints off gives its connection back with them on again: the
// next loan of the same connection has them tested.
TEST_F(PoolTest, CheckConstraintsAreOnAgainWhenAConnectionComesBack) {
  Pool pool = *Pool::open(options(1));
  ASSERT_TRUE(pool.execute_batch("CREATE TABLE t (x INTEGER CHECK (x > 0))"));
  {
    auto c = *pool.acquire_blocking();
    ASSERT_TRUE(c->set_check_constraints(false));
    EXPECT_EQ(*c->fetch_one_int("PRAGMA ignore_check_constraints"), 1);
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (-1)")) << "left out for this loan";
  }
  auto c = *pool.acquire_blocking();
  EXPECT_TRUE(c->check_constraints_on());
  EXPECT_EQ(*c->fetch_one_int("PRAGMA ignore_check_constraints"), 0);
  auto refused = c->execute("INSERT INTO t VALUES (-2)");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos) << refused.error();
  EXPECT_EQ(pool.stats().opened_total, 1u) << "the connection is kept";
}

// Opening a further connection leaves the locks of the open ones in place. Were the shared lock
// on the file dropped, another process's last connection would take the exclusive lock as it
// closes and remove the write-ahead log this process still writes to: what it commits after
// that reaches no other process until it exits.
TEST_F(PoolTest, ANewConnectionLeavesTheLocksOfTheOpenOnesInPlace) {
  Pool pool = *Pool::open(options());
  auto a = *pool.acquire_blocking();
  ASSERT_TRUE(a->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  auto b = *pool.acquire_blocking();
  ASSERT_EQ(pool.stats().opened_total, 2u) << "b is a new connection";
  const std::string file = (dir_ / "data.db").string();
  pid_t child = ::fork();
  if (child == 0) {
    // Whether an exclusive lock on the shared-lock range of the file would be refused.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;
    probe.l_len = 510;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the shared lock on the file is gone";
}

TEST_F(PoolTest, HandleCopiesShareOnePoolThatOutlivesTheOriginal) {
  std::optional<Pool> original = *Pool::open(options());
  Pool copy = *original;
  EXPECT_TRUE(copy.same_pool(*original));
  auto loan = *original->acquire_blocking();
  original.reset();
  ASSERT_TRUE(loan->execute_batch("CREATE TABLE t (x);"));
  EXPECT_TRUE(copy.execute("INSERT INTO t VALUES (1)"));
}

TEST_F(PoolTest, ExclusiveRunWaitsForLoansAndRetiresThePool) {
  Pool pool = *Pool::open(options());
  ASSERT_TRUE(pool.execute_batch("CREATE TABLE t (x);"));
  std::optional<PooledConnection> loan = *pool.acquire_blocking();
  std::atomic<bool> ran{false};
  std::thread copier([&] {
    Result<void> r = pool.run_exclusive(10s, true, [&](Connection& c) -> Result<void> {
      ran = true;
      return c.execute("INSERT INTO t VALUES (1)").has_value() ? ok() : err("insert failed");
    });
    EXPECT_TRUE(r);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);  // still waiting for the loan
  std::thread latecomer([&] {
    Result<PooledConnection> c = pool.acquire_blocking();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Database pool not available");
  });
  wait_for_waiters(pool, 1);
  loan.reset();
  copier.join();
  latecomer.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.stats().open, 0u);
  EXPECT_FALSE(pool.acquire_blocking());
}

TEST_F(PoolTest, ExclusiveRunThatCannotDrainServesAgain) {
  Pool pool = *Pool::open(options());
  auto loan = *pool.acquire_blocking();
  Result<void> r = pool.run_exclusive(20ms, true, [](Connection&) { return ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(pool.acquire_blocking());
  // A failing body leaves the pool serving as well.
  { auto drop = std::move(loan); }
  EXPECT_FALSE(pool.run_exclusive(1s, true, [](Connection&) -> Result<void> { return err("no"); }));
  EXPECT_TRUE(pool.acquire_blocking());
}

// An exception from the exclusive body passes on and leaves the pool serving, with every
// connection back.
TEST_F(PoolTest, ExceptionFromTheExclusiveBodyLeavesThePoolServing) {
  Pool pool = *Pool::open(options(2));
  EXPECT_THROW((void)pool.run_exclusive(
                   1s, true, [](Connection&) -> Result<void> { throw std::runtime_error("copy failed"); }),
               std::runtime_error);
  PoolStats s = pool.stats();
  EXPECT_EQ(s.open, s.idle);
  auto a = pool.acquire_blocking();
  auto b = pool.acquire_blocking();
  EXPECT_TRUE(a && b) << (a ? b.error() : a.error());
  EXPECT_FALSE(pool.run_exclusive(10ms, false, [](Connection&) { return ok(); }));  // loans out: cannot drain
  a = err("released");
  b = err("released");
  EXPECT_TRUE(pool.run_exclusive(1s, false, [](Connection&) { return ok(); }));
}

TEST_F(PoolTest, ManyThreadsShareThirtyConnections) {
  Pool pool = *Pool::open(options());
  ASSERT_TRUE(pool.execute_batch("CREATE TABLE t (x INTEGER);"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto r = pool.execute("INSERT INTO t VALUES (?)", {i * 100 + k});
        if (!r) {
          if (failures++ == 0) ADD_FAILURE() << r.error();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool.stats().open, 30u);
  EXPECT_EQ(*pool.fetch_one_int("SELECT COUNT(*) FROM t"), 640);
}

}  // namespace
}  // namespace vn::database
