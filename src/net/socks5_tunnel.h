#pragma once

// A local SOCKS5 tunnel: a listener on 127.0.0.1 (port chosen by the system) whose every
// accepted connection is carried through the SOCKS5 proxy to one fixed target. A driver that
// can only dial host:port is pointed at the tunnel and speaks its own protocol unchanged.
//
// Per tunnel there is one accept loop; per accepted connection one task that opens the proxied
// connection and two copy tasks, one per direction. Ends of stream are passed on both ways;
// a failed read or write resets both connections, so a proxy that dies shows up at the driver
// as a reset connection (a network failure), and so does a proxy that cannot be reached.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"

namespace vn::net {

inline constexpr std::string_view kProxyLogTarget = "varnitude_lib::proxy";

class Socks5Tunnel {
 public:
  struct State;
  explicit Socks5Tunnel(std::shared_ptr<State> state);
  Socks5Tunnel(const Socks5Tunnel&) = delete;
  Socks5Tunnel& operator=(const Socks5Tunnel&) = delete;
  // Stops accepting: later connections to the port are refused; connections already
  // forwarded go on until both their directions have ended.
  ~Socks5Tunnel();

  asio::ip::tcp::endpoint local_addr() const;
  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const;

  // For an abandoned connect attempt: stops accepting and resets every connection the tunnel
  // still forwards, so the driver that dialled it gives up at once.
  void abort();

  // Whether a connection of this tunnel failed on the proxy's side: the proxy could not be
  // reached, refused or broke off the handshake, or its connection failed while relaying. A
  // driver's failure then came from the path, whatever text the driver gives it.
  bool proxy_failed() const;

 private:
  std::shared_ptr<State> state_;
};

struct TunnelOptions {
  // How long a connection's proxy handshake may go on after its client ended its sending side.
  // A client that has gone cannot be told from one that only half-closed, so it is given this
  // long; one whose connection failed ends the handshake at once.
  std::chrono::milliseconds handshake_grace{30'000};
  // How long a connection's way through the proxy (connect, method negotiation, CONNECT) may
  // take: a proxy that accepts and stays silent then resets the client's connection instead of
  // holding it. As long as the longest connect deadline of the drivers behind a tunnel.
  std::chrono::milliseconds handshake_deadline{15'000};
};

// "Failed to bind local port for SOCKS5 tunnel: {}", "Failed to get local address: {}".
// Nothing is sent to the proxy here: a wrong or dead proxy shows per connection. The making owns
// its texts: a caller that stops waiting for it (a library thread's bounded wait) may free its own.
asio::awaitable<Result<std::unique_ptr<Socks5Tunnel>>> create_socks5_tunnel(std::string proxy_addr,
                                                                            std::string target_host,
                                                                            std::uint16_t target_port,
                                                                            TunnelOptions options = {});

// Tunnel tasks still running in the process (accept loops, connection tasks, copy tasks).
struct TunnelTasks {
  std::size_t accept_loops = 0;
  std::size_t connections = 0;
  std::size_t copies = 0;
  std::size_t total() const { return accept_loops + connections + copies; }
};
TunnelTasks live_tunnel_tasks();

}  // namespace vn::net
