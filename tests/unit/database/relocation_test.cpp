/*
 * Moves a live SQLite database to another folder and checks what the move leaves behind: the rows
 * in the copy, the pool served afterwards, the folder saved in config.json and the files on both
 * sides. The tests work through migrate or reconnect_database and then call pool() again, because
 * a Pool taken earlier stays tied to the file it was opened on. Failures are provoked with a
 * connection on loan, a settings path that is a directory, and a connect hook that throws; after
 * them the original file must be served again. Tests that need a restart, other options or no
 * initialisation replace state_ with a new DatabaseState.
 */
#include "database/relocation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include "log/log.h"
#include "test_support.h"

namespace vn::database {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RelocationTest : public testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    ASSERT_TRUE(init(quiet_options()));
    // The insert goes through pool(), which needs an initialised state, so it follows init. This
    // single row is the baseline for the row counts in the tests below.
    ASSERT_TRUE(
        pool().execute("INSERT INTO datasources (id, name, type, host, port, password) VALUES ('ds', 'n', "
                       "'mysql', 'h', 1, 'p')"));
  }
  Result<void> migrate(const std::string& dir) { return run(migrate_database(state(), paths(), dir)); }
  // Returns the raw bytes, so comparisons pin the JSON down to its spaces and line breaks. A
  // missing file gives an empty string.
  std::string config_text() {
    std::ifstream in(data_dir() / "config.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A failed query gives -1, which no real count equals, so the comparison in the test fails
  // instead of an error being dereferenced.
  static std::int64_t rows(Pool p) {
    return p.fetch_one_int("SELECT COUNT(*) FROM datasources").value_or(-1);
  }
};

TEST_F(RelocationTest, MovesTheDatabaseWithEveryWriteAndSwitchesOver) {
  Pool old = pool();
  fs::path target = root_ / "moved";
  fs::create_directories(target);
  // What an earlier database left at the target: a file and its log.
  std::ofstream(target / "data.db") << "older database";
  // SQLite looks for a log under this name when it opens data.db, so the stale one must not stay
  // beside the new file.
  std::ofstream(target / "data.db-wal") << "stale log";
  std::ofstream(target / "notes.txt") << "user's own file";

  log::ScopedCapture capture;
  ASSERT_TRUE(migrate(target.string()));
  EXPECT_TRUE(capture.sink().contains("Migrating database from " + (data_dir() / "data.db").string() +
                                      " to " + (target / "data.db").string()));
  EXPECT_TRUE(capture.sink().contains("Database files copied successfully"));
  EXPECT_TRUE(capture.sink().contains("Reconnecting database to: sqlite:" + (target / "data.db").string() +
                                      "?mode=rwc"));
  EXPECT_TRUE(capture.sink().contains("Database reconnected successfully"));

  Pool moved = pool();
  EXPECT_EQ(moved.file(), target / "data.db");
  EXPECT_EQ(rows(moved), 1);
  EXPECT_EQ(*(*moved.fetch_all("PRAGMA integrity_check"))[0].text("integrity_check"), "ok");
  // The datasources table has a password column, so the file is readable and writable by its owner
  // alone.
  EXPECT_EQ(testing::file_mode(target / "data.db"), 0600u);
  EXPECT_EQ(config_text(), "{\n  \"cache_directory\": \"" + target.string() + "\"\n}");

  // The original stays; the target's earlier files are kept aside, not deleted.
  EXPECT_TRUE(fs::exists(data_dir() / "data.db"));
  EXPECT_EQ(std::ifstream(target / "notes.txt").rdbuf() != nullptr, true);
  int replaced = 0;
  for (auto& e : fs::directory_iterator(target)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("data.db.replaced-")) ++replaced;
    EXPECT_FALSE(name.starts_with(".data.db.copy-")) << name;
  }
  // The two are data.db and data.db-wal; notes.txt does not carry the prefix and is not counted.
  EXPECT_EQ(replaced, 2);

  // A handle from before the switch can no longer write into the abandoned file.
  Result<std::int64_t> late =
      old.execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('late', 'n', 't', 'h', 1)");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Database pool not available");
}

// Four threads insert through the old handle until an insert is refused. Only inserts reported as
// successful are counted, so a row accepted too late for the copy would leave the new file short
// of the total.
TEST_F(RelocationTest, WritesRacingTheMoveAreAllInTheCopyOrRefused) {
  Pool old = pool();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // The id joins thread and loop number, such as w2-17, so threads never collide on the
        // primary key and a failed insert is not a duplicate.
        Result<std::int64_t> r =
            old.execute("INSERT INTO datasources (id, name, type, host, port) VALUES (?, 'n', 't', 'h', 1)",
                        {fmt::format("w{}-{}", t, i)});
        if (r)
          ++written;
        else
          break;
      }
    });
  }
  while (written < 50) std::this_thread::yield();
  // At least 50 inserts have succeeded by now, so the move begins in the middle of a stream of
  // writes.
  ASSERT_TRUE(migrate((root_ / "moved").string()));
  stop = true;
  for (auto& w : writers) w.join();
  Pool moved = pool();
  // The joins above make written final. The extra one is the row from SetUp: 60 successful inserts
  // must give 61 rows.
  EXPECT_EQ(rows(moved), written + 1);
}

// A process id that no longer runs: a child that has ended and been waited for.
pid_t ended_process() {
  pid_t child = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing stream buffers
  // inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Waiting for the child is what frees its id; as a zombie it would still count as an existing
  // process.
  return child;
}

// Copies that relocations cut short left behind (the process killed mid-copy) go at the next
// relocation into that folder and at the next start on it; a running process's copy stays.
TEST_F(RelocationTest, CopiesLeftByEndedProcessesAreRemoved) {
  const pid_t dead = ended_process();
  // This child sleeps until it is killed at the end of the test, so its id belongs to a running
  // process during both checks.
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  // The names hold the process id and eight hex digits. The second is the rollback journal SQLite
  // keeps beside a file it is writing, which has to go together with its copy.
  const std::vector<std::string> stale = {fmt::format(".data.db.copy-{}-0badcafe", dead),
                                          fmt::format(".data.db.copy-{}-0badcafe-journal", dead)};
  // Each name stays for its own reason: its process still runs, its last part is not of the
  // expected form although the process has ended, or it has nothing to do with copies.
  const std::vector<std::string> kept = {fmt::format(".data.db.copy-{}-12345678", live),
                                         fmt::format(".data.db.copy-{}-notours", dead), "notes.txt"};
  auto leave = [&](const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& n : stale) std::ofstream(folder / n) << "sealed rows";
    for (const auto& n : kept) std::ofstream(folder / n) << "kept";
  };
  auto check = [&](const fs::path& folder) {
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(folder / n)) << folder / n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(folder / n)) << folder / n;
  };
  const fs::path target = root_ / "moved";
  leave(target);
  ASSERT_TRUE(migrate(target.string()));
  check(target);

  leave(target);
  // The move has saved the target as the database folder, so a new state opens the file there.
  // This covers the clean-up at start, with the stale files laid down again.
  state_ = std::make_unique<DatabaseState>();
  ASSERT_TRUE(init(quiet_options()));
  EXPECT_EQ(pool().file(), target / "data.db");
  check(target);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST_F(RelocationTest, RefusesRelativeFoldersAndSkipsTheSameFolder) {
  Result<void> r = migrate("relative/dir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid destination path: the folder must be an absolute path");
  // A NUL byte would cut the name short: the folder before it would be made and used.
  Result<void> cut = migrate((root_ / "stray").string() + std::string(1, '\0') + "/db");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Invalid destination path: the folder name holds a NUL byte");
  EXPECT_FALSE(fs::exists(root_ / "stray"));

  // The link's path differs from the data folder's while both lead to the same place, so comparing
  // the path texts would take this for a real move.
  fs::create_directory_symlink(data_dir(), root_ / "link");
  log::ScopedCapture capture;
  ASSERT_TRUE(migrate((root_ / "link").string()));
  EXPECT_TRUE(capture.sink().contains("Source and destination are the same, skipping migration"));
  EXPECT_FALSE(fs::exists(data_dir() / "config.json"));
  EXPECT_EQ(rows(pool()), 1);
  EXPECT_EQ(pool().file(), data_dir() / "data.db");
}

TEST_F(RelocationTest, WithoutASourceANewFileWithTheSchemaIsUsed) {
  fs::path elsewhere = root_ / "configured";
  ASSERT_TRUE(paths().save_cache_directory(elsewhere.string()));  // names a folder with no file
  log::ScopedCapture capture;
  ASSERT_TRUE(migrate((root_ / "fresh").string()));
  EXPECT_TRUE(capture.sink().contains("Source database does not exist, creating at new location"));
  Pool p = pool();
  EXPECT_EQ(p.file(), root_ / "fresh" / "data.db");
  // The five preset environments come from the schema steps, so the count shows that these ran on
  // the new file.
  EXPECT_EQ(*p.fetch_one_int("SELECT COUNT(*) FROM environments"), 5);
  EXPECT_EQ(paths().load_cache_directory(), (root_ / "fresh").string());
}

TEST_F(RelocationTest, EmptyFolderMovesBackToTheDataFolder) {
  ASSERT_TRUE(migrate((root_ / "away").string()));
  // The first move left its original data.db in the data folder, so the way back meets an older
  // file under the same name.
  ASSERT_TRUE(migrate(""));
  EXPECT_EQ(config_text(), "{\n  \"cache_directory\": null\n}");
  Pool p = pool();
  EXPECT_EQ(p.file(), data_dir() / "data.db");
  EXPECT_EQ(rows(p), 1);
}

TEST_F(RelocationTest, AFailedMovePutsTheOldPoolBack) {
  // A state whose relocation gives up quickly while a connection is on loan.
  state_ = std::make_unique<DatabaseState>();
  DatabaseOptions o = quiet_options();
  o.relocation_drain_timeout = 30ms;
  ASSERT_TRUE(init(o));
  Pool current = pool();
  // Held in an optional so that the connection can be given back at a chosen moment, after the
  // move has failed.
  std::optional<PooledConnection> loan = *current.acquire_blocking();
  Result<void> r = migrate((root_ / "target").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to copy database: "), std::string::npos) << r.error();
  loan.reset();
  EXPECT_EQ(pool().file(), data_dir() / "data.db");
  EXPECT_TRUE(pool().execute(
      "INSERT INTO datasources (id, name, type, host, port) VALUES ('after', 'n', 't', 'h', 1)"));
  EXPECT_FALSE(fs::exists(data_dir() / "config.json"));

  // The settings file cannot be written: same outcome.
  fs::create_directories(data_dir() / "config.json" / "x");
  // config.json is now a directory with something in it, so no file can be written under that name
  // or renamed over it.
  r = migrate((root_ / "target").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to write config: "), std::string::npos) << r.error();
  EXPECT_EQ(pool().file(), data_dir() / "data.db");
  // The two rows are the one from SetUp and the one inserted after the first failed move.
  EXPECT_EQ(rows(pool()), 2);
}

TEST_F(RelocationTest, WithoutInitialisationTheFileStillMoves) {
  state_ = std::make_unique<DatabaseState>();  // as after a failed start
  // SetUp wrote data.db through the earlier state, so a file with one row exists although this
  // state has no pool.
  ASSERT_TRUE(migrate((root_ / "target").string()));
  EXPECT_EQ(run(get_db_pool(state())).error(), "Database not initialized");
  Connection c = std::move(*Connection::open(root_ / "target" / "data.db"));
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM datasources"), 1);
  EXPECT_EQ(paths().load_cache_directory(), (root_ / "target").string());
}

TEST_F(RelocationTest, ReconnectSwapsThePoolAndOldCopiesKeepTheirFile) {
  Pool old = pool();
  ASSERT_TRUE(run(reconnect_database(state(), paths(), (root_ / "other").string())));
  Pool fresh = pool();
  EXPECT_EQ(fresh.file(), root_ / "other" / "data.db");
  // In the first test an insert through the old handle is refused after migrate; after a mere
  // reconnect the old handle still answers.
  EXPECT_EQ(rows(old), 1);  // still on its own file
}

}  // namespace
}  // namespace vn::database

namespace vn::database {
namespace {

// An exception out of the copy step (here: opening the new file) still puts the old pool back,
// and the pool that was held exclusively for the copy serves again.
class RelocationFailureTest : public testing::DatabaseFixture {};

TEST_F(RelocationFailureTest, AnExceptionFromTheCopyPutsTheOldPoolBack) {
  DatabaseOptions o = quiet_options();
  const std::string target = (root_ / "moved").string();
  // Throws only for a database file whose path begins with the target folder, so init in the data
  // folder succeeds and the failure comes when the copy is opened.
  o.after_connect = [target](Connection& c) {
    const char* name = sqlite3_db_filename(c.raw(), "main");
    if (name != nullptr && std::string_view(name).starts_with(target)) throw std::runtime_error("disk gone");
  };
  ASSERT_TRUE(init(o));
  Pool before = pool();
  Result<void> r = run(migrate_database(state(), paths(), target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to copy database: disk gone");
  Pool after = pool();
  // Asks for the very same pool, which a new pool opened on the original file would not satisfy.
  EXPECT_TRUE(after.same_pool(before));
  EXPECT_TRUE(after.fetch_one_int("SELECT COUNT(*) FROM datasources"));
}

}  // namespace
}  // namespace vn::database
