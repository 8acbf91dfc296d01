#include "database/database.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

#include "database/schema.h"
#include "log/log.h"
#include "test_support.h"

namespace vn::database {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DatabaseTest : public testing::DatabaseFixture {
 protected:
  fs::path db_file() const { return data_dir() / "data.db"; }
  // Reads in binary so that two calls can be compared byte for byte. A file that cannot be opened
  // gives an empty string, not an error.
  std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DatabaseTest, FirstStartCreatesAPrivateFileWithTheFullSchema) {
  log::ScopedCapture capture;
  ASSERT_TRUE(init(quiet_options()));
  EXPECT_TRUE(capture.sink().contains("Database path: sqlite:" + db_file().string() + "?mode=rwc"));
  EXPECT_TRUE(capture.sink().contains("Database initialized successfully"));
  Pool p = pool();
  EXPECT_EQ(p.file(), db_file());
  // Page size and vacuum mode are settled when the first table is written, so these values show
  // that init sets them before it runs the schema. Mode 2 is incremental.
  EXPECT_EQ(*p.fetch_one_int("PRAGMA page_size"), 8192);
  EXPECT_EQ(*p.fetch_one_int("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(*p.fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 7);
  auto mode = p.fetch_all("PRAGMA journal_mode");
  EXPECT_EQ(*(*mode)[0].text("journal_mode"), "wal");
  // The write-ahead log and its shared-memory index exist while the pool is open. The log holds
  // the same rows as the main file, so it needs the same private mode.
  for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) {
    EXPECT_EQ(testing::file_mode(data_dir() / f), 0600u) << f;
  }
  EXPECT_FALSE(init(quiet_options()));  // once per run
}

TEST_F(DatabaseTest, TheConfiguredFolderHoldsTheFile) {
  fs::path elsewhere = root_ / "elsewhere";
  // Must be saved before init, which picks the folder when it opens the pool.
  ASSERT_TRUE(paths().save_cache_directory(elsewhere.string()));
  ASSERT_TRUE(init(quiet_options()));
  EXPECT_EQ(pool().file(), elsewhere / "data.db");
  EXPECT_FALSE(fs::exists(db_file()));
}

TEST_F(DatabaseTest, PoolAccessTellsNotInitializedFromNotAvailable) {
  Result<Pool> before = run(get_db_pool(state()));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Database not initialized");
  ASSERT_TRUE(init(quiet_options()));
  Pool held = pool();
  ASSERT_TRUE(held.execute("INSERT INTO environments (id, name, color) VALUES ('e', 'e', '#fff')"));
  // Swapping in nullopt keeps the state initialized but leaves it without a pool, which is what
  // separates this second error from the first. `taken` holds on to the handle that was swapped
  // out.
  std::optional<Pool> taken = run(state().exchange(std::nullopt));
  Result<Pool> empty = run(get_db_pool(state()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Database pool not available");
  // A copy taken earlier keeps working on its file.
  EXPECT_EQ(*held.fetch_one_int("SELECT COUNT(*) FROM environments WHERE id = 'e'"), 1);
}

// A file written by a later version (a layout mark past this build's, a column this build does
// not know) is refused as it is: no step runs on it, nothing is set on it.
TEST_F(DatabaseTest, ALaterLayoutIsRefusedAndLeftUnchanged) {
  fs::create_directories(data_dir());
  {
    // This connection closes at the end of the block, so everything it wrote is in place before
    // the bytes are read for the comparison.
    Connection c = std::move(*Connection::open(db_file()));
    ASSERT_TRUE(run_schema_steps(c));
    ASSERT_TRUE(c.execute_batch("ALTER TABLE datasources ADD COLUMN later_setting TEXT;"
                                "INSERT INTO datasources (id, name, type, host, port, later_setting) "
                                "VALUES ('s', 'S', 'mysql', 'h', 1, 'kept');"
                                "PRAGMA user_version = 999;"));
  }
  const std::string before = file_bytes(db_file());
  Result<void> r = init(quiet_options());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("has layout 999, newer than the layout 20 this version knows"), std::string::npos)
      << r.error();
  // Switching a file to write-ahead logging changes bytes in its header, so equal bytes also show
  // that the journal mode was not touched before the refusal.
  EXPECT_EQ(file_bytes(db_file()), before);
  EXPECT_FALSE(fs::exists(data_dir() / "data.db-wal"));
  EXPECT_EQ(run(get_db_pool(state())).error(), "Database not initialized");
}

// An empty data.db holds nothing any more: the start makes a new database in it and says so.
TEST_F(DatabaseTest, AnEmptyFileIsReportedAndStartsANewDatabase) {
  fs::create_directories(data_dir());
  // Opening the stream for output is enough to create the file with zero bytes.
  std::ofstream(db_file(), std::ios::binary).flush();
  log::ScopedCapture capture;
  ASSERT_TRUE(init(quiet_options()));
  EXPECT_TRUE(capture.sink().contains("The database file " + db_file().string() + " is empty (0 bytes)"));
  EXPECT_EQ(*pool().fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 7);
}

// A configured folder that cannot name one (relative: it would follow the working folder; a NUL
// byte: the name would be cut short there) is not used: the data folder is, with a warning, and
// nothing is created where the text points.
TEST_F(DatabaseTest, AnUnusableConfiguredFolderFallsBackToTheDataFolder) {
  // `json_value` is raw JSON text with its own quotes, `why` is the reason expected inside the
  // warning, and `not_made` is the path that would appear if the text were followed after all.
  struct Case {
    std::string json_value, why;
    fs::path not_made;
  };
  const fs::path cwd = fs::current_path();
  fs::create_directories(root_ / "cwd");
  // The working folder belongs to the whole process. It is moved under root_ so that a relative
  // path, if followed, would land in a place the test can check, and it is put back at the end for
  // the tests that run later.
  fs::current_path(root_ / "cwd");
  const Case cases[] = {
      {R"("relative/db")", "the folder must be an absolute path", root_ / "cwd" / "relative"},
      {"\"" + (root_ / "stray").string() + R"(\u0000/db")", "the folder name holds a NUL byte", root_ / "stray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_value);
    // A state accepts init only once, so each case gets a new one. The second case opens the
    // data.db that the first one made.
    state_ = std::make_unique<DatabaseState>();
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "config.json", std::ios::binary) << "{\"cache_directory\": " << c.json_value << "}";
    log::ScopedCapture capture;
    ASSERT_TRUE(init(quiet_options()));
    EXPECT_EQ(pool().file(), db_file());
    EXPECT_TRUE(capture.sink().contains("The database folder that config.json names cannot be used (" + c.why +
                                        "); the data folder is used instead"));
    // For the second case, a C call given "stray", NUL, "/db" would see only "stray", so a folder
    // of that name would betray a shortened path.
    EXPECT_FALSE(fs::exists(c.not_made));
    EXPECT_EQ(*paths().resolve_cache_directory(), *paths().app_data_dir_string());
  }
  fs::current_path(cwd);
}

// Files start-up cannot use: each gives a clear error, start-up goes on, the file is unchanged.
TEST_F(DatabaseTest, UnusableFileFailsInitAndIsLeftAlone) {
  fs::create_directories(data_dir());
  // Longer than SQLite's 100-byte header, so SQLite reads a complete header and rejects it as
  // foreign. An empty file would instead count as a new database.
  std::string junk(10000, 'x');
  std::ofstream(db_file(), std::ios::binary) << junk;
  Result<void> r = init(quiet_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error returned from database: (code: 26) file is not a database");
  EXPECT_EQ(file_bytes(db_file()), junk);
  EXPECT_EQ(run(get_db_pool(state())).error(), "Database not initialized");
}

TEST_F(DatabaseTest, FileLockedByAnotherProcessFailsQuickly) {
  fs::create_directories(data_dir());
  {
    // Closed before the fork below, since a SQLite connection must not be carried into a child
    // process.
    Connection c = std::move(*Connection::open(db_file()));
    ASSERT_TRUE(c.execute_batch("CREATE TABLE keep (x); INSERT INTO keep VALUES (1);"));
  }
  // The pipe orders the two processes: the parent reads one byte that the child writes only after
  // its BEGIN EXCLUSIVE. Without it, init could run before the lock is taken and succeed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child opens its own connection and then sleeps in pause(), so the lock stays held until
    // the parent kills it; the kernel drops the locks of a dead process.
    Connection c = std::move(*Connection::open(db_file()));
    (void)c.execute_batch("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
    char one = 1;
    (void)::write(ready[1], &one, 1);
    ::pause();
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  DatabaseOptions o = quiet_options();
  // Bounds how long opening waits for the lock; with 50 ms the test gets its error quickly.
  o.open_busy_timeout = std::chrono::milliseconds(50);
  Result<void> r = init(o);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("database is locked"), std::string::npos) << r.error();
  Connection c = std::move(*Connection::open(db_file()));
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM keep"), 1);
}

// Runs `body` in a child process and answers its exit code.
template <class F>
int in_child(F&& body) {
  pid_t child = ::fork();
  // _exit skips static destructors and exit handlers, so the child neither repeats the test
  // program's cleanup nor prints its buffered output a second time.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal is kept apart from the small codes the bodies return: signal 9 gives
  // 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DatabaseTest, ReadOnlyFileGivesAClearError) {
  ASSERT_TRUE(init(quiet_options()));
  ASSERT_TRUE(pool().execute("INSERT INTO environments (id, name, color) VALUES ('e', 'e', '#fff')"));
  // Lets go of the pool before the modes change and before the fork, so the child starts without
  // inherited connections.
  state_.reset();
  // Other users get read and search rights on the folders, so the child can reach the file and its
  // failure comes from missing write permission, not from a closed path.
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(data_dir().parent_path(), fs::perms(0755));
  fs::permissions(data_dir(), fs::perms(0755));
  for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) {
    if (fs::exists(data_dir() / f)) fs::permissions(data_dir() / f, fs::perms(0444));
  }
  // Root may write anything, so the check runs as an ordinary user.
  int code = in_child([&] {
    // Giving up root cannot be undone, which is why this happens in a child. Codes: 2 the user
    // could not be changed, 3 the pool opened after all, 4 it failed with some other text.
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 2;
    Result<Pool> r = open_local_pool(db_file(), quiet_options());
    if (r) return 3;
    return r.error().find("readonly") != std::string::npos ||
                   r.error().find("unable to open") != std::string::npos
               ? 0
               : 4;
  });
  EXPECT_EQ(code, 0);
  for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) {
    // The owner needs write access again before the file is reopened below.
    if (fs::exists(data_dir() / f)) fs::permissions(data_dir() / f, fs::perms(0600));
  }
  Connection c = std::move(*Connection::open(db_file()));
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM environments WHERE id = 'e'"), 1);
}

TEST_F(DatabaseTest, FullDiskFailsTheWriteAndLosesNothing) {
  ASSERT_TRUE(init(quiet_options()));
  ASSERT_TRUE(pool().execute("INSERT INTO environments (id, name, color) VALUES ('kept', 'kept', '#fff')"));
  state_.reset();
  int code = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 2 << 20 is 2 MiB, as both soft and hard limit on the size of a file this process writes.
    // With SIGXFSZ ignored, a write past it returns an error instead of killing the child.
    rlimit limit{2 << 20, 2 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Result<Pool> p = open_local_pool(db_file(), quiet_options());
    if (!p) return 2;
    std::string big(100000, 'z');
    // 1000 rows of 100,000 bytes come to about 100 MB against a limit of 2 MiB, so an insert has
    // to fail long before the loop ends; reaching the end gives code 3.
    for (int i = 0; i < 1000; ++i) {
      Result<std::int64_t> w = p->execute("INSERT INTO environments (id, name, color) VALUES (?, ?, ?)",
                                          {"x" + std::to_string(i), "n" + std::to_string(i), big});
      if (!w)
        return w.error().find("disk") != std::string::npos || w.error().find("I/O") != std::string::npos ? 0
                                                                                                         : 4;
    }
    return 3;
  });
  EXPECT_EQ(code, 0);
  Connection c = std::move(*Connection::open(db_file()));
  EXPECT_EQ(*(*c.fetch_all("PRAGMA integrity_check"))[0].text("integrity_check"), "ok");
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM environments WHERE id = 'kept'"), 1);
}

// ---- maintenance ----

void make_free_pages(Pool& p) {
  // Writes 300 blobs of 4000 bytes, about 1.2 MB, and deletes them all. Without full auto-vacuum
  // the emptied pages stay in the file on its free list. A failed ASSERT here leaves only this
  // helper, not the calling test.
  ASSERT_TRUE(p.execute_batch("CREATE TABLE IF NOT EXISTS filler (x BLOB);"));
  ASSERT_TRUE(
      p.execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                      "INSERT INTO filler SELECT randomblob(4000) FROM n;"));
  ASSERT_TRUE(p.execute_batch("DELETE FROM filler;"));
}

TEST_F(DatabaseTest, StartupVacuumLogsEachStepAndMakesAnOldFileIncremental) {
  fs::create_directories(data_dir());
  {
    Connection c = std::move(*Connection::open(db_file()));
    // Writing a table without choosing a vacuum mode fixes the file at mode 0, which init's
    // connection settings cannot change by themselves; it takes a VACUUM.
    ASSERT_TRUE(c.execute_batch("PRAGMA page_size = 4096; CREATE TABLE early (x);"));
  }
  ASSERT_TRUE(init(quiet_options()));
  Pool p = pool();
  EXPECT_EQ(*p.fetch_one_int("PRAGMA auto_vacuum"), 0);
  log::ScopedCapture capture;
  run(run_startup_vacuum(p));
  // VACUUM applies the new vacuum mode, but it cannot change the page size of a file in
  // write-ahead logging mode, so 4096 stays.
  EXPECT_EQ(*p.fetch_one_int("PRAGMA page_size"), 4096);
  EXPECT_EQ(*p.fetch_one_int("PRAGMA auto_vacuum"), 2);
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] WAL checkpoint(TRUNCATE) completed"));
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] VACUUM completed"));
  EXPECT_FALSE(capture.sink().contains("freelist_count="));
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] Done in "));
}

// A file in incremental mode is rewritten only when a quarter of it or more is free; its few
// free pages go back by the reclaim instead.
TEST_F(DatabaseTest, StartupVacuumRewritesAnIncrementalFileOnlyWhenMuchOfItIsFree) {
  ASSERT_TRUE(init(quiet_options()));
  Pool p = pool();
  ASSERT_TRUE(p.execute_batch("CREATE TABLE kept (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                              "FROM n WHERE i < 400) INSERT INTO kept SELECT randomblob(4000) FROM n;"));
  // 20 of 400 equal rows is about 5% of the file, well below the quarter that calls for a rewrite.
  ASSERT_TRUE(p.execute_batch("DELETE FROM kept WHERE rowid <= 20;"));
  ASSERT_GT(*p.fetch_one_int("PRAGMA freelist_count"), 0);
  {
    log::ScopedCapture capture;
    run(run_startup_vacuum(p));
    EXPECT_FALSE(capture.sink().contains("VACUUM completed"));
    EXPECT_TRUE(capture.sink().contains("[StartupVacuum] freelist_count="));
    EXPECT_TRUE(capture.sink().contains("[StartupVacuum] Done in "));
    EXPECT_EQ(*p.fetch_one_int("PRAGMA freelist_count"), 0);
  }
  // Rows 21 to 300 go, 280 of the 380 left, so roughly 74% of the file is free and the rewrite is
  // due.
  ASSERT_TRUE(p.execute_batch("DELETE FROM kept WHERE rowid <= 300;"));
  log::ScopedCapture capture;
  run(run_startup_vacuum(p));
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] VACUUM completed"));
  EXPECT_EQ(*p.fetch_one_int("SELECT COUNT(*) FROM kept"), 100);
}

TEST_F(DatabaseTest, FailedVacuumStillReclaims) {
  DatabaseOptions o = quiet_options();
  // Every connection gives up on a lock at once, so a held write lock makes VACUUM fail.
  o.after_connect = [](Connection& c) { (void)c.execute_batch("PRAGMA busy_timeout = 0;"); };
  ASSERT_TRUE(init(o));
  Pool p = pool();
  make_free_pages(p);
  {
    // Opening a connection sets auto_vacuum, which itself waits for the write lock: have
    // idle connections ready before the lock is taken.
    std::vector<PooledConnection> warm;
    // Holding four loans at once forces four separate connections; taken and returned one at a
    // time, they could all be the same one.
    for (int i = 0; i < 4; ++i) warm.push_back(*p.acquire_blocking());
  }
  auto blocker = *p.acquire_blocking();
  // Takes the write lock but still lets others read, so counting the free pages works while VACUUM
  // and incremental_vacuum both fail.
  ASSERT_TRUE(blocker->execute_batch("BEGIN IMMEDIATE;"));
  log::ScopedCapture capture;
  run(run_startup_vacuum(p));
  (void)blocker->execute_batch("ROLLBACK;");
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] VACUUM failed: "));
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] freelist_count="));
  EXPECT_TRUE(capture.sink().contains("[Vacuum] incremental_vacuum error: "));
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] Done in "));
}

TEST_F(DatabaseTest, ReclaimEmptiesTheFreeList) {
  ASSERT_TRUE(init(quiet_options()));
  Pool p = pool();
  make_free_pages(p);
  ASSERT_GT(*p.fetch_one_int("PRAGMA freelist_count"), 0);
  log::ScopedCapture capture;
  run(reclaim_free_pages(p));
  EXPECT_EQ(*p.fetch_one_int("PRAGMA freelist_count"), 0);
  EXPECT_TRUE(capture.sink().contains("[Vacuum] freelist was "));
  // Emptied so that the check below sees only what the second reclaim logs.
  capture.sink().clear();
  run(reclaim_free_pages(p));  // nothing to do: one checkpoint, one count
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST_F(DatabaseTest, ReclaimStopsOnAFileWithoutIncrementalVacuum) {
  fs::create_directories(data_dir());
  {
    Connection c = std::move(*Connection::open(db_file()));
    ASSERT_TRUE(c.execute_batch("PRAGMA auto_vacuum = NONE; CREATE TABLE early (x);"));
  }
  ASSERT_TRUE(init(quiet_options()));
  Pool p = pool();
  make_free_pages(p);
  // Incremental vacuum frees nothing in mode 0, so the count must be the same afterwards; the
  // reclaim has to end on that lack of progress.
  std::int64_t free_pages = *p.fetch_one_int("PRAGMA freelist_count");
  ASSERT_GT(free_pages, 0);
  log::ScopedCapture capture;
  run(reclaim_free_pages(p));  // returns instead of looping for ever
  EXPECT_EQ(*p.fetch_one_int("PRAGMA freelist_count"), free_pages);
  EXPECT_TRUE(capture.sink().contains("stopping"));
}

TEST_F(DatabaseTest, InitStartsTheMaintenanceTask) {
  DatabaseOptions o;  // maintenance on
  log::ScopedCapture capture;
  ASSERT_TRUE(init(o));
  // Maintenance runs in the background, so the log is polled for up to 2000 x 5 ms, about 10
  // seconds, and the loop ends as soon as the line appears.
  for (int i = 0; i < 2000 && !capture.sink().contains("[StartupVacuum] Done in "); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] Done in "));
}

// The maintenance waits for its start; a stop while it waits ends it without a step, and a
// start after a stop runs nothing either.
TEST_F(DatabaseTest, TheMaintenanceWaitsForItsStartAndAStopEndsTheWait) {
  auto wait_for = [](log::CaptureSink& sink, std::string_view text) {
    for (int i = 0; i < 2000 && !sink.contains(text); ++i) std::this_thread::sleep_for(5ms);
    return sink.contains(text);
  };
  // Cancelling this token is the start signal: maintenance waits until `after` is cancelled.
  runtime::CancellationToken after;
  DatabaseOptions o;
  o.maintenance_after = after;
  log::ScopedCapture capture;
  ASSERT_TRUE(init(o));
  // Gives a task that wrongly ignored the token time to log something.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(capture.sink().contains("[StartupVacuum]"));
  state().stop_maintenance();
  EXPECT_TRUE(wait_for(capture.sink(), "[StartupVacuum] Stopped"));
  after.cancel();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(capture.sink().contains("WAL checkpoint"));
}

TEST_F(DatabaseTest, TheMaintenanceRunsOnceItsStartComes) {
  runtime::CancellationToken after;
  DatabaseOptions o;
  o.maintenance_after = after;
  log::ScopedCapture capture;
  ASSERT_TRUE(init(o));
  // Cancelled only after init has returned, so the start reaches a pool that is already open.
  after.cancel();
  for (int i = 0; i < 2000 && !capture.sink().contains("[StartupVacuum] Done in "); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] WAL checkpoint(TRUNCATE) completed"));
  EXPECT_TRUE(capture.sink().contains("[StartupVacuum] Done in "));
}

}  // namespace
}  // namespace vn::database
