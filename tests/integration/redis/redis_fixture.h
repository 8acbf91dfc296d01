#pragma once

// A real local database with saved Redis sources, the servers of tests/servers/with-servers.sh
// by their variables, and a connection of our own to seed data.

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fixture.h"
#include "kinds/redis/client.h"
#include "net/proxy_address.h"

namespace vn::redis::testing {

using registry::testing::take;

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The named variable, or the test is skipped (failed in CI): it needs tests/servers/with-servers.sh.
#define VN_REQUIRE_ENV(out, name)                                                                            \
  std::string out;                                                                                           \
  do {                                                                                                       \
    auto value_ = ::vn::redis::testing::env(name);                                                           \
    if (!value_) {                                                                                           \
      const std::string why_ = std::string(name) + " is not set: run through tests/servers/with-servers.sh"; \
      if (::vn::redis::testing::env("CI").value_or("") == "true") FAIL() << why_;                            \
      GTEST_SKIP() << why_;                                                                                  \
    }                                                                                                        \
    out = *value_;                                                                                           \
  } while (0)

class RedisFixture : public registry::testing::RegistryFixture {
 protected:
  void TearDown() override {
    run(net::write_socks5_proxy_addr(std::nullopt));
    RegistryFixture::TearDown();
  }

  void add_source(const std::string& id, const std::string& host, long long port,
                  std::optional<std::string> password = std::nullopt, int use_proxy = 0,
                  const std::string& type = "redis") {
    take(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, password, use_proxy, status) "
                       "VALUES (?, ?, ?, ?, ?, "
                       "?, ?, 'connected')",
                       {id, "name-" + id, type, host, port, password, use_proxy}));
  }

  RedisAccess access() {
    RedisAccess a;
    a.registry = ctx_;
    a.timeouts = {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
    return a;
  }

  // A connection of our own to the server, on database `db`.
  std::unique_ptr<RedisConnection> seed_connection(const std::string& host, const std::string& port,
                                                   std::optional<std::uint16_t> db = {},
                                                   std::optional<std::string> password = {}) {
    LinkSettings s;
    s.host = host;
    s.port = static_cast<std::uint16_t>(std::stoi(port));
    s.db = db;
    s.password = std::move(password);
    return take(run(RedisConnection::open(s)));
  }
  void seed(RedisConnection& c, std::vector<Command> commands) {
    auto replies = take(run(c.pipeline(std::move(commands))));
    for (const Reply& r : replies) EXPECT_FALSE(r.root().is_error()) << r.root().bytes();
  }

  // Starts `op` on the runtime and hands back its future.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(rt_.executor(), std::move(op), asio::use_future);
  }

  int use_proxy_of(const std::string& id) {
    return std::stoi(column("SELECT use_proxy FROM datasources WHERE id = ?", {id}));
  }
};

}  // namespace vn::redis::testing
