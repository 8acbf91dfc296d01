// A kill at any moment leaves a file that opens, passes its integrity check and reaches the
// final layout at the next start without losing rows. Child processes do the work and are
// killed at chosen points: after a chosen number of SQLite steps, or a chosen time into a
// relocation.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "database/relocation.h"
#include "database/schema.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace vn::database {
namespace {
namespace fs = std::filesystem;

// The work under test runs in a forked child, while the parent checks the file the child left. The
// parent's pools and connections are closed before each fork, since an SQLite connection must not
// be carried across one.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening the file is itself part of the check, as SQLite then recovers whatever journal the
  // killed child left. A sound file gives the single row "ok"; a query that fails gives its error
  // text, which the comparison with "ok" then shows.
  static std::string integrity(const fs::path& file) {
    Connection c = std::move(*Connection::open(file));
    auto rows = c.fetch_all("PRAGMA integrity_check");
    if (!rows) return rows.error();
    return *(*rows)[0].text("integrity_check");
  }
  // A failed query counts as -1, so a missing table is not mistaken for an empty one.
  static std::int64_t count(const fs::path& file, const char* table) {
    Connection c = std::move(*Connection::open(file));
    return c.fetch_one_int(fmt::format("SELECT COUNT(*) FROM {}", table)).value_or(-1);
  }
  static void copy_db(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    // In WAL mode committed rows may still be in the -wal file, so copying the main file alone
    // could drop them. Either companion may be absent, for instance after the last connection
    // closed normally.
    for (const char* s : {"", "-wal", "-shm"}) {
      fs::path f = from;
      f += s;
      fs::path t = to;
      t += s;
      if (fs::exists(f)) fs::copy_file(f, t, fs::copy_options::overwrite_existing);
    }
  }

  // Runs `work` in a child that kills itself at the `kill_at`-th progress callback of any of
  // its connections. Answers true when the child was killed (false: it finished first).
  static bool killed_after(long kill_at, const std::function<void(DatabaseOptions&)>& work) {
    pid_t child = ::fork();
    if (child == 0) {
      // One counter serves all connections of the child: with `kill_at` 5, three callbacks on one
      // connection and two on another end it. The handlers share its ownership.
      auto steps = std::make_shared<long>(0);
      DatabaseOptions o;
      o.start_maintenance = false;
      o.after_connect = [steps, kill_at](Connection& c) {
        c.set_progress_handler(64, [steps, kill_at] {
          // SIGKILL cannot be caught, so no destructor, rollback or checkpoint runs, as in a real
          // kill. Returning 0 lets the statement go on.
          if (++*steps >= kill_at) ::raise(SIGKILL);
          return 0;
        });
      };
      // The child has to end right after this call: returning from here would run the rest of the
      // test a second time in the child.
      work(o);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status);
  }

  fs::path dir_;
};

// A file in an early layout with enough rows that the rebuild takes many steps.
void build_old_file(const fs::path& file) {
  Connection c = std::move(*Connection::open(file));
  ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
  ASSERT_TRUE(run_schema_steps(c, 8));
  // This row goes in before the objects that name 'ds' as their datasource, because foreign keys
  // are switched on above.
  ASSERT_TRUE(
      c.execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('ds', 'n', 'mysql', 'h', 1)"));
  ASSERT_TRUE(
      c.execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                      "INSERT INTO metadata_objects (id, datasource_id, name, type, path) SELECT 'm' || i, "
                      "'ds', 'o' || i, 'table', 'p' || i FROM n;"));
}

TEST_F(CrashTest, KillDuringTheSchemaStepsLosesNothing) {
  fs::path base = dir_ / "base" / "data.db";
  fs::create_directories(base.parent_path());
  build_old_file(base);
  int kills = 0;
  // The kill points grow by about half: 1, 2, 4, 7, 11, 17, 26. There is no upper bound; the loop
  // ends with the first child that finishes its work unkilled, and that file is checked too.
  for (long at = 1;; at = at * 3 / 2 + 1) {
    fs::path file = dir_ / fmt::format("run-{}", at) / "data.db";
    copy_db(base, file);
    bool killed = killed_after(at, [&](DatabaseOptions& o) {
      Result<Pool> pool = open_local_pool(file, o);
      if (pool) (void)run_schema_steps(*pool);
    });
    SCOPED_TRACE(fmt::format("killed after {} progress steps", at));
    ASSERT_EQ(integrity(file), "ok");
    // The next start has no kill handler and must complete the steps from wherever the child
    // stopped.
    Result<Pool> next = open_local_pool(file, DatabaseOptions{});
    ASSERT_TRUE(next);
    ASSERT_TRUE(run_schema_steps(*next));
    EXPECT_EQ(*next->fetch_one_int("SELECT COUNT(*) FROM metadata_objects"), 3000);
    EXPECT_EQ(*next->fetch_one_int("SELECT COUNT(*) FROM pragma_table_info('datasources')"), 34);
    // No table under a name ending in "_new" may be left behind by an interrupted rebuild.
    EXPECT_EQ(*next->fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_new'"), 0);
    fs::remove_all(file.parent_path());
    if (!killed) break;
    ++kills;
  }
  // Guards against an empty pass: if the children finished at once, the loop would end early with
  // hardly any kill tested.
  EXPECT_GT(kills, 5);
}

TEST_F(CrashTest, KillDuringVacuumLosesNothing) {
  fs::path base = dir_ / "base" / "data.db";
  fs::create_directories(base.parent_path());
  {
    Result<Pool> pool = open_local_pool(base, DatabaseOptions{});
    ASSERT_TRUE(pool && run_schema_steps(*pool));
    ASSERT_TRUE(pool->execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('ds', 'n', 'mysql', 'h', 1)"));
    // Deleting the even ids leaves 2000 of 4000 rows and gives the vacuum free space to reclaim.
    ASSERT_TRUE(
        pool->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                            "INSERT INTO metadata_objects (id, datasource_id, name, type, path) SELECT 'm' "
                            "|| i, 'ds', 'o' || i, 'table', 'p' || i FROM n;"
                            "DELETE FROM metadata_objects WHERE CAST(substr(id, 2) AS INTEGER) % 2 = 0;"));
  }
  int kills = 0;
  for (long at = 1;; at = at * 2 + 1) {
    fs::path file = dir_ / fmt::format("run-{}", at) / "data.db";
    copy_db(base, file);
    bool killed = killed_after(at, [&](DatabaseOptions& o) {
      Result<Pool> pool = open_local_pool(file, o);
      if (!pool) return;
      (void)pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
      (void)pool->execute_batch("VACUUM;");
      (void)pool->execute_batch("PRAGMA incremental_vacuum(50000000);");
    });
    SCOPED_TRACE(fmt::format("killed after {} progress steps", at));
    ASSERT_EQ(integrity(file), "ok");
    EXPECT_EQ(count(file, "metadata_objects"), 2000);
    fs::remove_all(file.parent_path());
    if (!killed) break;
    ++kills;
  }
  EXPECT_GT(kills, 5);
}

TEST_F(CrashTest, KillDuringARelocationLeavesAWorkingDatabase) {
  fs::path app = dir_ / "app" / "data";
  platform::Paths paths = platform::Paths::for_folders(app, dir_ / "user");
  fs::create_directories(app);
  {
    Result<Pool> pool = open_local_pool(app / "data.db", DatabaseOptions{});
    ASSERT_TRUE(pool && run_schema_steps(*pool));
    ASSERT_TRUE(pool->execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('ds', 'n', 'mysql', 'h', 1)"));
    // Each path is 80 random hex digits, about 1.6 MB over 20000 rows, so the relocation has real
    // data to move.
    ASSERT_TRUE(
        pool->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                            "INSERT INTO metadata_objects (id, datasource_id, name, type, path) SELECT 'm' "
                            "|| i, 'ds', 'o' || i, 'table', hex(randomblob(40)) FROM n;"));
  }
  fs::path target = dir_ / "target";
  for (int delay_us : {0, 200, 500, 1000, 2000, 4000, 8000, 16000, 32000, 64000}) {
    SCOPED_TRACE(fmt::format("killed {} us into the relocation", delay_us));
    // Every round starts without a target or a setting, but on the same original database.
    fs::remove_all(target);
    fs::remove(app / "config.json");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // The runtime is built after the fork because threads do not survive into a child.
      runtime::Runtime rt(1, 2);
      DatabaseState state;
      DatabaseOptions o;
      o.start_maintenance = false;
      if (!runtime::block_on(rt, init_database(state, paths, o))) ::_exit(2);
      char one = 1;
      (void)::write(ready[1], &one, 1);
      (void)runtime::block_on(rt, migrate_database(state, paths, target.string()));
      ::_exit(0);
    }
    char got = 0;
    // Blocks until the child has opened its database, so the delay is measured from the start of
    // the relocation and not from the fork.
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The original is whole; where the settings point, a whole database is found.
    ASSERT_EQ(integrity(app / "data.db"), "ok");
    EXPECT_EQ(count(app / "data.db", "metadata_objects"), 20000);
    std::optional<std::string> configured = paths.load_cache_directory();
    // Without a configured directory the switch had not happened yet, and the original is the
    // database in use.
    fs::path used = configured ? fs::path(*configured) / "data.db" : app / "data.db";
    ASSERT_EQ(integrity(used), "ok");
    EXPECT_EQ(count(used, "metadata_objects"), 20000);
    fs::remove(app / "config.json");
  }
}

}  // namespace
}  // namespace vn::database
