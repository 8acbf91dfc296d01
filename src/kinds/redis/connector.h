#pragma once

// RedisConnector: the connector of kind `redis`. Its constructor opens one connection (directly
// or through the local tunnel) under a 10-second deadline; the connector then tests it with
// PING, reads the version from INFO server, and syncs: one `redis_db` metadata object per
// database and every key name, with its type and time to live, into the key cache, in its turn
// among the writers of the source's keys (a sync_redis_keys of the same source runs before or
// after it, never beside it).
//
// The settings' `params` set no client option (they may come from an imported file), and
// the database text only chooses the first SELECT.

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/connector.h"
#include "kinds/redis/connection.h"

namespace vn::redis {

inline constexpr std::string_view kConnectorLogTarget = "varnitude_lib::datasource::redis";

struct ConnectorOptions {
  std::chrono::milliseconds connect_deadline{10'000};
  std::chrono::milliseconds pause_between_steps{5};
  std::chrono::milliseconds pause_after_db{50};
  std::uint64_t scan_count = 2000;
  std::size_t batch_entries = 500;
  // Awaited after each batch of keys has been committed (tests hold a sync there).
  std::function<asio::awaitable<void>()> after_write;
};

asio::awaitable<Result<connect::ConnectorBox>> new_redis_connector(connect::ConnectionConfig config,
                                                                   ConnectorOptions options = {});

// The settings' database text as a number: one leading "+" allowed; anything else, none.
std::optional<std::uint16_t> redis_db_index(const std::optional<std::string>& database);

// The link of a source's settings: the saved host and port, the password, the database of
// redis_db_index; the default time-outs. The route (`socks5_proxy`) is not the link's.
LinkSettings record_from(const connect::ConnectionConfig& config);

}  // namespace vn::redis
