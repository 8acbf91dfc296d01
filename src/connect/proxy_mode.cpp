/*
 * Reads and writes the `use_proxy` value of a source and turns it into a first route. Both readers
 * share one query and one range rule, so a failed read means a direct connection.
 */
#include "connect/proxy_mode.h"

#include <cstdint>

#include "database/database.h"

namespace vn::connect {

namespace {

constexpr std::string_view kReadMode = "SELECT COALESCE(use_proxy, 0) FROM datasources WHERE id = ?";

}  // namespace

bool use_proxy_on(const Result<std::int64_t>& mode) {
  // -1 counts as on, while 4294967296 is nonzero but outside 32 bits and counts as off.
  return mode && *mode != 0 && *mode >= INT32_MIN && *mode <= INT32_MAX;
}

asio::awaitable<std::optional<std::string>> get_use_proxy(database::Pool pool, std::string id) {
  auto read = [id](database::Connection& c) { return c.fetch_one_int(kReadMode, {id}); };
  Result<std::int64_t> mode = co_await database::with_pool_connection(std::move(pool), std::move(read));
  co_return co_await first_route(use_proxy_on(mode));
}

bool read_use_proxy(database::Connection& c, std::string_view id) {
  return use_proxy_on(c.fetch_one_int(kReadMode, {id}));
}

asio::awaitable<std::optional<std::string>> first_route(bool use_proxy) {
  // With the mode off, the proxy address is not even looked up.
  if (!use_proxy) co_return std::nullopt;
  co_return co_await net::read_socks5_proxy_addr();
}

asio::awaitable<void> set_use_proxy(database::Pool pool, std::string id, bool on) {
  auto write = [id, on](database::Connection& c) {
    return c.execute("UPDATE datasources SET use_proxy = ? WHERE id = ?", {on, id});
  };
  (void)co_await database::with_pool_connection(std::move(pool), std::move(write));
}

}  // namespace vn::connect
