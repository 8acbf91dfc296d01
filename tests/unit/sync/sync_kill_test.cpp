// A process killed in the middle of a queued sync, at chosen SQLite steps: the file stays whole,
// a reader that follows the source's current batch sees the old snapshot or the new one and never
// a mix, and the next start closes the cut-off run and runs what was still queued.
//
// Each run happens in a child process of its own (fork before any runtime exists here), so the
// kill takes down the runtime, the pool and every in-flight statement at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "connect/connector.h"
#include "database/database.h"
#include "database/schema.h"
#include "platform/paths.h"
#include "progress/progress.h"
#include "registry/context.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "sync/run_services.h"
#include "sync/scheduler.h"
#include "sync/synchronizer.h"

namespace vn::sync::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kOldRows = 300;
constexpr int kNewRows = 1200;  // one database and its tables, in three batches of 400
constexpr int kBatch = 400;

// Lists one database and its tables, writing them in batches with a control check before each.
class ThreeBatches : public connect::DataSourceConnector {
 public:
  asio::awaitable<Result<bool>> test_connection() const override { co_return true; }
  asio::awaitable<Result<std::string>> get_version() const override { co_return std::string("1"); }
  records::VersionCompatibility check_version_compatibility(std::string_view) const override {
    return records::VersionCompatibility::unknown;
  }
  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    const std::string db = new_object_id();
    std::vector<MetadataObject> rows{{db, "db", "database", "db", std::nullopt}};
    for (int i = 1; i < kNewRows; ++i) {
      rows.push_back({new_object_id(), "t" + std::to_string(i), "table", "db.t" + std::to_string(i), db});
      if (rows.size() == kBatch || i == kNewRows - 1) {
        if (!co_await check_sync_control(run)) co_return err(kSyncCancelled);
        if (auto w = co_await write_metadata_batch(run, rows); !w) co_return Err{w.error()};
        rows.clear();
      }
    }
    co_return connect::SyncSummary{"同步完成", static_cast<std::uint32_t>(kNewRows)};
  }
};

std::shared_ptr<connect::ConnectorFactory> factory() {
  return std::make_shared<connect::ConnectorFactory>([] {
    connect::ConnectorRegistry table;
    table["fake"] = [](connect::ConnectionConfig) -> asio::awaitable<Result<connect::ConnectorBox>> {
      co_return connect::ConnectorBox(std::make_unique<ThreeBatches>());
    };
    return table;
  });
}

class SyncKill : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vn-sync-kill-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static database::Connection open(const fs::path& file) { return std::move(*database::Connection::open(file)); }
  static std::string text(database::Connection& c, const std::string& sql) {
    auto row = c.fetch_optional(sql);
    if (!row) return "<" + row.error() + ">";
    if (!*row) return "<none>";
    const database::Value* v = (*row)->find((*row)->column_names().front());
    if (const auto* t = std::get_if<std::string>(v)) return *t;
    if (const auto* n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
    return "<null>";
  }
  static std::int64_t number(database::Connection& c, const std::string& sql) {
    return c.fetch_one_int(sql).value_or(-1);
  }

  // The rows a reader of the source's current batch sees, and how many rows the source has.
  static std::pair<std::int64_t, std::int64_t> visible_and_all(database::Connection& c) {
    return {number(c,
                   "SELECT COUNT(*) FROM metadata_objects o JOIN datasources d ON d.id = o.datasource_id "
                   "WHERE d.id = 's' AND o.sync_batch_id = d.sync_batch_id"),
            number(c, "SELECT COUNT(*) FROM metadata_objects WHERE datasource_id = 's'")};
  }

  // A source with a complete earlier snapshot, current under batch 'old'.
  void make_base(const fs::path& folder) {
    fs::create_directories(folder);
    auto c = open(folder / "data.db");
    ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
    ASSERT_TRUE(database::run_schema_steps(c));
    ASSERT_TRUE(c.execute(
        "INSERT INTO datasources (id, name, type, host, port, sync_batch_id) VALUES ('s', 's', 'fake', 'h', 1, "
        "'old')"));
    ASSERT_TRUE(c.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kOldRows) +
        ") INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) "
        "SELECT 'old' || i, 's', 'o' || i, 'table', 'db.o' || i, 'old' FROM n;"));
  }

  static void copy_folder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& f : fs::directory_iterator(from)) fs::copy_file(f.path(), to / f.path().filename());
  }

  // In a child: the application's database and sync layer on `folder`. `start` runs on the
  // runtime; the child then waits until no run is queued or going on, and exits. With `kill_at`
  // > 0 it kills itself at that progress callback of any of its connections. True when killed.
  static bool in_child(const fs::path& folder, long kill_at,
                       const std::function<asio::awaitable<void>(SyncServices)>& start) {
    pid_t child = ::fork();
    if (child == 0) {
      auto steps = std::make_shared<long>(0);
      runtime::Runtime rt(2, 4);
      database::DatabaseState state;
      database::DatabaseOptions o;
      o.start_maintenance = false;
      if (kill_at > 0) {
        o.after_connect = [steps, kill_at](database::Connection& c) {
          c.set_progress_handler(64, [steps, kill_at] {
            if (++*steps >= kill_at) ::raise(SIGKILL);
            return 0;
          });
        };
      }
      platform::Paths paths = platform::Paths::for_folders(folder, folder.parent_path() / "user");
      if (!runtime::block_on(rt, database::init_database(state, paths, o))) ::_exit(2);
      SyncServices s;
      s.ctx.database = &state;
      s.ctx.connectors = factory();
      s.ctx.secrets = std::make_shared<registry::SecretKeys>(folder.parent_path() / "user" / "secret.key");
      runtime::block_on(rt, start(s));
      auto pool = runtime::block_on(rt, database::get_db_pool(state));
      if (!pool) ::_exit(4);
      for (int i = 0; i < 2000; ++i) {
        auto entry = runtime::block_on(rt, read_sync_progress("s"));
        const bool live =
            entry && (entry->status == SyncStatus::queued || entry->status == SyncStatus::in_progress);
        // A worker removes its queue row after its run has given the permit back.
        const bool queue_empty = pool->fetch_one_int("SELECT COUNT(*) FROM sync_queue").value_or(1) == 0;
        if (!live && queue_empty && sync_worker_semaphore().available() == 3) ::_exit(0);
        std::this_thread::sleep_for(5ms);
      }
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return false;
  }

  fs::path dir_;
};

TEST_F(SyncKill, AKillMidSyncLeavesOneWholeSnapshotAndTheNextStartMendsTheRunState) {
  const fs::path base = dir_ / "base" / "data";
  make_base(base);
  int kills = 0;
  bool saw_old = false;
  bool saw_new = false;
  for (long at = 1;; at = at * 3 / 2 + 1) {
    SCOPED_TRACE("killed at progress step " + std::to_string(at));
    const fs::path folder = dir_ / ("run-" + std::to_string(at)) / "data";
    copy_folder(base, folder);
    const bool killed = in_child(folder, at, [](SyncServices s) -> asio::awaitable<void> {
      (void)co_await queue_full_sync(s, "s", "s", "fake");
    });
    {
      auto c = open(folder / "data.db");
      ASSERT_EQ(text(c, "PRAGMA integrity_check"), "ok");
      auto [visible, all] = visible_and_all(c);
      const std::string current = text(c, "SELECT sync_batch_id FROM datasources WHERE id = 's'");
      if (current == "old") {
        EXPECT_EQ(visible, kOldRows);
        saw_old = true;
      } else {
        EXPECT_EQ(visible, kNewRows) << "a new batch is current only once it is whole";
        saw_new = true;
      }
      if (!killed) {
        EXPECT_EQ(all, kNewRows) << "a finished run leaves its batch alone";
        EXPECT_EQ(number(c, "SELECT COUNT(*) FROM sync_logs WHERE status = 'success'"), 1);
      }
    }

    // The next start: the cut-off run is closed, stale rows go, and a sync still queued runs.
    const bool restarted_killed = in_child(folder, 0, [](SyncServices s) -> asio::awaitable<void> {
      (void)co_await restore_sync_queue(s);
    });
    ASSERT_FALSE(restarted_killed);
    {
      auto c = open(folder / "data.db");
      ASSERT_EQ(text(c, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(number(c, "SELECT COUNT(*) FROM sync_logs WHERE status = 'in_progress'"), 0);
      EXPECT_EQ(number(c, "SELECT COUNT(*) FROM sync_queue"), 0) << "nothing left queued or running";
      auto [visible, all] = visible_and_all(c);
      EXPECT_EQ(visible, all) << "only the current batch stays";
      EXPECT_TRUE(visible == kOldRows || visible == kNewRows) << visible;
      const std::int64_t cut_off =
          number(c, "SELECT COUNT(*) FROM sync_logs WHERE status = 'failed' AND error_message = '应用重启，同步中断'");
      const std::int64_t succeeded = number(c, "SELECT COUNT(*) FROM sync_logs WHERE status = 'success'");
      EXPECT_LE(cut_off, 1);
      if (cut_off == 0 && succeeded == 0) {
        EXPECT_EQ(number(c, "SELECT COUNT(*) FROM sync_logs"), 0) << "killed before the run began";
      }
    }
    fs::remove_all(folder.parent_path());
    if (!killed) break;
    ++kills;
  }
  EXPECT_GT(kills, 5);
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace vn::sync::testing
