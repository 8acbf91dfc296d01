/*
 * Gives each test its own database and the helpers to fill it. SetUp() initialises state_ under
 * the temporary folder and takes pool_ from it; the writers and count() go straight to that pool,
 * while run() blocks on rt_ until a command's coroutine ends. Setup must succeed first, since the
 * helpers dereference pool_ without a check.
 */
#pragma once

// A real local database on a throw-away file, made by the schema steps, a runtime to drive the
// commands, and a fixture writer for the cached tables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "database/database.h"
#include "platform/paths.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "temp_dir.h"

namespace vn::search::testing {

// Records the error text first, then aborts, because a failed result holds no value to return.
template <class T>
T take(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  if (!r) std::abort();
  return std::move(*r);
}

class LocalDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.emplace(platform::Paths::for_folders(dir_.path / "data", dir_.path / "user"));
    database::DatabaseOptions options;
    options.start_maintenance = false;
    auto init = run(database::init_database(state_, *paths_, options));
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs on a
    // half-made database.
    ASSERT_TRUE(init) << init.error();
    pool_ = take(run(database::get_db_pool(state_)));
  }
  void TearDown() override { pool_.reset(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt_, std::move(op));
  }

  void exec(const std::string& sql, std::initializer_list<database::Param> params = {}) {
    auto done = pool_->execute(sql, params);
    // A fatal assertion leaves only this helper; the test is marked failed but carries on.
    ASSERT_TRUE(done) << done.error() << " in " << sql;
  }
  // The same on one connection with foreign keys off: rows that name a missing row.
  void exec_unchecked(const std::string& sql, std::initializer_list<database::Param> params = {}) {
    // SQLite keeps the foreign key setting per connection, so the switch and the statement must
    // share one.
    auto done = pool_->with_connection([&](database::Connection& c) -> Result<std::int64_t> {
      VN_TRY(c.execute("PRAGMA foreign_keys = OFF"));
      // The result is held, not returned at once, so that a failing statement still gets foreign
      // keys switched back on.
      auto n = c.execute(sql, params);
      VN_TRY(c.execute("PRAGMA foreign_keys = ON"));
      return n;
    });
    ASSERT_TRUE(done) << done.error() << " in " << sql;
  }
  std::int64_t count(const std::string& sql) { return take(pool_->fetch_one_int(sql)); }

  // A data source; `batch` is its last complete sync batch (none: NULL).
  void source(const std::string& id, const std::string& type, std::optional<std::string> version = {},
              std::optional<std::string> env = {}, std::optional<std::string> batch = {}) {
    // Unchecked, so env may name an environment that does not exist.
    exec_unchecked(
        "INSERT INTO datasources (id, name, type, host, port, version, environment_id, sync_batch_id) "
        "VALUES (?, ?, ?, 'h', 1, ?, ?, ?)",
        {id, "name-" + id, type, version, env, batch});
  }
  void object(const std::string& id, const std::string& ds, const std::string& name, const std::string& type,
              const std::string& path, std::optional<std::string> batch = {}) {
    exec_unchecked(
        "INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) VALUES (?, ?, ?, "
        "?, "
        "?, ?)",
        {id, ds, name, type, path, batch});
  }
  void key(const std::string& id, const std::string& ds, int db, const std::string& name, std::int64_t ttl,
           const std::string& synced_at, const std::string& type = "string") {
    exec(
        "INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, synced_at) VALUES (?, "
        "?, ?, ?, ?, ?, ?)",
        {id, ds, db, name, type, ttl, synced_at});
  }

  // Members are destroyed in reverse order: the pool and state go before the folder holding their
  // file, and the runtime goes last.
  runtime::Runtime rt_{2, 4};
  vn::testing::TempDir dir_{"vn-search"};
  std::optional<platform::Paths> paths_;
  database::DatabaseState state_;
  std::optional<database::Pool> pool_;
};

}  // namespace vn::search::testing
