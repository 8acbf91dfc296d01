#pragma once

// A real local database in a throw-away folder, a runtime to drive the registry's coroutines,
// and the installation key in that folder.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.h"
#include "platform/paths.h"
#include "registry/context.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vn::registry::testing {

namespace fs = std::filesystem;

template <class T>
T take(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  if (!r) std::abort();
  return std::move(*r);
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vn-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_.emplace(platform::Paths::for_folders(dir_ / "data", dir_ / "user"));
    database::DatabaseOptions options;
    options.start_maintenance = false;
    auto init = run(database::init_database(state_, *paths_, options));
    ASSERT_TRUE(init) << init.error();
    pool_ = take(run(database::get_db_pool(state_)));
    ctx_.database = &state_;
    fs::create_directories(dir_ / "user");
    ctx_.secrets = std::make_shared<SecretKeys>(dir_ / "user" / "secret.key");
  }

  void TearDown() override {
    pool_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt_, std::move(op));
  }

  fs::path write_file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::string column(const std::string& sql, std::initializer_list<database::Param> params = {}) {
    auto row =
        take(pool_->with_connection([&](database::Connection& c) { return c.fetch_optional(sql, params); }));
    if (!row) return "<none>";
    const auto* v = row->find(row->column_names().front());
    if (std::holds_alternative<std::monostate>(*v)) return "<null>";
    if (auto* s = std::get_if<std::string>(v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
    return "<other>";
  }

  std::int64_t count(const std::string& sql) { return take(pool_->fetch_one_int(sql)); }

  // A second pool on the same file with one connection, for the wait for it.
  database::Pool single_connection_pool(
      std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30)) {
    database::PoolOptions po;
    po.file = pool_->file();
    po.max_connections = 1;
    po.acquire_timeout = acquire_timeout;
    po.connection_settings = database::local_connection_settings();
    return take(database::Pool::open(po));
  }

  // Runs `op` while the one connection of `one` is held and abandons it once it waits in line:
  // true when it answered stopped and nothing of it is left waiting (no thread holds the wait).
  template <class T>
  bool leaves_the_line_when_abandoned(database::Pool& one, asio::awaitable<T> op) {
    std::optional<database::PooledConnection> held = take(one.acquire_blocking());
    runtime::CancellationToken stop;
    auto raced = std::async(std::launch::async, [&] { return run(runtime::race(std::move(op), stop)); });
    while (one.stats().waiting == 0) std::this_thread::yield();
    stop.cancel();
    const bool stopped = !raced.get();
    const bool left = one.stats().waiting == 0;
    held.reset();
    return stopped && left;
  }

  runtime::Runtime rt_{2, 4};
  fs::path dir_;
  std::optional<platform::Paths> paths_;
  database::DatabaseState state_;
  std::optional<database::Pool> pool_;
  Context ctx_;
};

}  // namespace vn::registry::testing
