#pragma once

// The frame every connecting kind's constructor shares: the kind's deadline over the whole
// connect step (the local SOCKS5 tunnel included when the settings name a proxy), the kind's
// texts, and nothing left of an attempt that is abandoned or fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/connector.h"
#include "net/socks5_tunnel.h"

namespace vn::connect {

struct ConnectRules {
  std::chrono::milliseconds deadline;
  std::string timeout_text;    // "MySQL connection timed out"
  std::string failure_prefix;  // "Failed to connect to MySQL: " (the connect step's text follows once)
};

// Where the driver dials: the server itself, or the local tunnel in front of it. The connector
// keeps `tunnel` for as long as it may open connections (its pool), and releases it with itself.
struct ConnectTarget {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<net::Socks5Tunnel> tunnel;
};

using ConnectStep = std::function<asio::awaitable<Result<ConnectorBox>>(ConnectTarget target)>;

// Opens the tunnel when `config.socks5_proxy` is set, runs `step` against the target, all under
// `rules.deadline`. On the deadline: `rules.timeout_text`; on a failure E: prefix + E. Either way
// the tunnel is stopped and its forwarded connections reset, so a driver still connecting
// through it gives up at once.
asio::awaitable<Result<ConnectorBox>> connect_under_deadline(const ConnectionConfig& config,
                                                             const ConnectRules& rules, ConnectStep step);

}  // namespace vn::connect
