#pragma once

// A SOCKS5 client (RFC 1928): method negotiation (no authentication, and user name and password
// (RFC 1929) when the proxy address carries them), then CONNECT to a target given as an IPv4 or
// IPv6 literal or as a name that the proxy resolves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "net/tcp_connect.h"

namespace vn::net {

// A proxy address as the user enters it: "host:port", "[v6]:port", optionally preceded by
// "user:password@".
struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

Result<ProxyAddress> parse_proxy_address(std::string_view text);

// The address without any "user:password@" part, for log lines.
std::string proxy_address_for_log(std::string_view text);

// Connects to the proxy and through it to target_host:target_port. The error texts are the
// client's own causes ("proxy refused the connection request: host unreachable", the proxy
// connect's system error ...); callers put their own words in front.
asio::awaitable<Result<Tcp::socket>> socks5_connect(const ProxyAddress& proxy, std::string target_host,
                                                    std::uint16_t target_port);

// The handshake on an open connection to the proxy (exposed for the tunnel, which opens the
// connection itself so that it can abandon it).
asio::awaitable<Result<void>> socks5_handshake(Tcp::socket& socket, const ProxyAddress& proxy,
                                               std::string_view target_host, std::uint16_t target_port);

}  // namespace vn::net
