#pragma once

// The remoting client on Asio coroutines: one TCP connection per call (directly or through a
// local SOCKS5 tunnel that the connection owns until it closes), one request frame written in
// one piece and one response frame read into one buffer sized by its length word, every step
// under its own deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/result.h"
#include "net/socks5_tunnel.h"
#include "runtime/strand.h"
#include "wire/rocketmq/frame.h"

namespace vn::wire::rocketmq {

struct RemotingDeadlines {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds write{10'000};
  std::chrono::milliseconds read_length{15'000};
  std::chrono::milliseconds read_data{15'000};
  std::chrono::milliseconds heartbeat_write{5'000};
  std::chrono::milliseconds pull_write{10'000};
};

// One open remoting connection. Closing it (or dropping it) also stops its tunnel.
struct RemotingConnection {
  std::unique_ptr<net::Socks5Tunnel> tunnel;  // declared first: the socket closes before it stops
  asio::ip::tcp::socket socket;

  explicit RemotingConnection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  ~RemotingConnection();
  RemotingConnection(RemotingConnection&&) = default;
  void close();
};

// Direct: "Connection timed out to {host:port}", "Failed to connect to {host:port}: {}".
// Proxied: the tunnel's own text, "Connection timed out via proxy", "Failed to connect via proxy: {}".
asio::awaitable<Result<RemotingConnection>> connect_rocketmq(std::optional<std::string> proxy, std::string host,
                                                             std::uint16_t port, RemotingDeadlines deadlines = {});

// Writes one whole frame under `timeout`: "{timed_out}" on expiry, "{failed}: {}" on an error.
asio::awaitable<Result<void>> write_rocketmq_frame(RemotingConnection& c, std::string frame,
                                                   std::chrono::milliseconds timeout, std::string_view timed_out,
                                                   std::string_view failed);

// "Read response length timed out", "Failed to read response length: {}", "Response too large: {}
// bytes" (nothing allocated for it), "Read response data timed out", "Failed to read response
// data: {}", then the texts of decode_rocketmq_frame. An end of stream reads "connection reset".
asio::awaitable<Result<RocketMQRemotingResponse>> read_rocketmq_response(RemotingConnection& c,
                                                                         RemotingDeadlines deadlines = {});

struct RemotingRequest {
  std::int32_t code = 0;
  std::int32_t opaque = 0;
  ExtFields ext_fields;
  std::optional<std::string> body;
};

// Connect, write ("Write request timed out", "Failed to write request: {}"), read one frame
// (its opaque is not compared), close.
asio::awaitable<Result<RocketMQRemotingResponse>> send_rocketmq_request(std::optional<std::string> proxy,
                                                                        std::string host, std::uint16_t port,
                                                                        RemotingRequest request,
                                                                        RemotingDeadlines deadlines = {});

// The same call under the name the connector and the sync use.
inline asio::awaitable<Result<RocketMQRemotingResponse>> rocketmq_remoting_call(
    std::optional<std::string> proxy, std::string host, std::uint16_t port, RemotingRequest request,
    RemotingDeadlines deadlines = {}) {
  return send_rocketmq_request(std::move(proxy), std::move(host), port, std::move(request), deadlines);
}

// Each step runs under its deadline (net::within); work making many requests may run on one
// strand from the start.
using runtime::on_strand;

// True for the texts of this client (connect, tunnel, write, read, frame): a failure on the way
// to the server, as against a server's answer that the callers word themselves.
bool is_remoting_transport_error(std::string_view text);

}  // namespace vn::wire::rocketmq
