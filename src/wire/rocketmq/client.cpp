/*
 * Sends a request to a RocketMQ server over TCP and reads back one response, as asio coroutines
 * with a deadline on the socket steps. The full exchange connects directly or through a SOCKS5
 * tunnel, writes the encoded request, reads a four-byte length and then that many bytes, decodes
 * them and closes. The connect, write and read functions can also be called one by one, in that
 * order, on a connection the caller keeps; a timed-out or failed step closes it. Failures travel
 * as text, and is_remoting_transport_error recognises them by how that text begins, so rewording a
 * message here means changing its list too.
 */
#include "wire/rocketmq/client.h"

#include <array>
#include <system_error>
#include <vector>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "net/io_error.h"
#include "net/step_deadline.h"
#include "net/tcp_connect.h"

namespace vn::wire::rocketmq {
namespace {

using Tcp = asio::ip::tcp;

std::string step_error_text(const std::error_code& ec) {
  // A peer (or a tunnel whose proxy gave up) that closes early is a lost connection.
  if (ec == asio::error::eof) return "connection reset";
  return net::io_error_text(ec);
}

// One socket step under `timeout`: nothing when the deadline passed first (a step that still
// answered after it counts as timed out); the step's own error code otherwise.
template <class Step>
asio::awaitable<std::optional<std::error_code>> within(std::chrono::milliseconds timeout, Step step) {
  // The awaitable made by step() reads its captures through the closure, so the closure must
  // outlive it. Holding step as a by-value parameter keeps it in this coroutine's frame until the
  // wait ends.
  co_return co_await net::within(timeout, step());
}

// The result has two levels: an empty optional is a time-out, and a present but zero error code is
// success. A stream that ends before n bytes have come yields eof, never a short read.
asio::awaitable<std::optional<std::error_code>> read_exact(Tcp::socket& socket, char* data, std::size_t n,
                                                           std::chrono::milliseconds timeout) {
  auto step = [&socket, data, n]() -> asio::awaitable<std::error_code> {
    std::error_code ec;
    co_await asio::async_read(socket, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  co_return co_await within(timeout, step);
}

// Holds bytes by reference across the wait, so the caller's string must stay alive and unchanged
// until this finishes.
asio::awaitable<std::optional<std::error_code>> write_all(Tcp::socket& socket, const std::string& bytes,
                                                          std::chrono::milliseconds timeout) {
  auto step = [&socket, &bytes]() -> asio::awaitable<std::error_code> {
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  co_return co_await within(timeout, step);
}

asio::awaitable<Result<RemotingConnection>> connect_direct(std::string host, std::uint16_t port,
                                                           std::chrono::milliseconds timeout) {
  // Built before host is moved into the connect below, because both error texts still need it.
  const std::string address = fmt::format("{}:{}", host, port);
  // The frame's connect: the resolver for a name (an address needs no lookup), under the deadline.
  auto socket = co_await net::within(timeout, net::tcp_connect(std::move(host), port));
  if (!socket) co_return errf("Connection timed out to {}", address);
  if (!*socket) co_return errf("Failed to connect to {}: {}", address, socket->error());
  co_return RemotingConnection(std::move(**socket));
}

asio::awaitable<Result<RemotingConnection>> connect_proxied(std::string proxy, std::string host,
                                                            std::uint16_t port, std::chrono::milliseconds timeout) {
  auto tunnel = co_await net::create_socks5_tunnel(proxy, host, port);
  if (!tunnel) co_return Err{std::move(tunnel).error()};
  // Connects to the tunnel's own endpoint; the target host and port were already given to the
  // tunnel.
  auto socket = co_await net::within(timeout, net::tcp_connect((*tunnel)->host(), (*tunnel)->port()));
  if (!socket) {
    (*tunnel)->abort();  // whatever the tunnel forwards for this attempt ends now
    co_return err("Connection timed out via proxy");
  }
  if (!*socket) co_return errf("Failed to connect via proxy: {}", socket->error());
  RemotingConnection c(std::move(**socket));
  // The connection takes over the tunnel so that it lasts as long as the socket using it. Left in
  // the local variable, it would be destroyed on return.
  c.tunnel = std::move(*tunnel);
  co_return c;
}

}  // namespace

RemotingConnection::~RemotingConnection() { close(); }

// May run twice, for instance after a failed read and again from the destructor: by then the
// socket is no longer open and there is no tunnel left to drop. Errors are ignored because the
// peer may already have gone.
void RemotingConnection::close() {
  std::error_code ignored;
  if (socket.is_open()) {
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  tunnel.reset();
}

asio::awaitable<Result<RemotingConnection>> connect_rocketmq(std::optional<std::string> proxy, std::string host,
                                                             std::uint16_t port, RemotingDeadlines deadlines) {
  if (proxy) co_return co_await connect_proxied(std::move(*proxy), std::move(host), port, deadlines.connect);
  co_return co_await connect_direct(std::move(host), port, deadlines.connect);
}

// The frame is taken by value so its bytes live through the write. The two texts are views, so
// they must outlive the call, as string literals do; timed_out is returned as it stands, while
// failed gets a colon and the reason added.
asio::awaitable<Result<void>> write_rocketmq_frame(RemotingConnection& c, std::string frame,
                                                   std::chrono::milliseconds timeout, std::string_view timed_out,
                                                   std::string_view failed) {
  auto ec = co_await write_all(c.socket, frame, timeout);
  if (!ec) {
    // Part of the frame may already be sent, so another request on this stream would land in the
    // middle of it.
    c.close();
    co_return err(std::string(timed_out));
  }
  if (*ec) {
    c.close();
    co_return errf("{}: {}", failed, step_error_text(*ec));
  }
  co_return ok();
}

// Once a whole frame has been read the connection stays open, even if decoding fails; closing it
// is then up to the caller.
asio::awaitable<Result<RocketMQRemotingResponse>> read_rocketmq_response(RemotingConnection& c,
                                                                         RemotingDeadlines deadlines) {
  std::array<char, 4> word{};
  auto ec = co_await read_exact(c.socket, word.data(), word.size(), deadlines.read_length);
  if (!ec) {
    c.close();
    co_return err("Read response length timed out");
  }
  if (*ec) {
    c.close();
    co_return errf("Failed to read response length: {}", step_error_text(*ec));
  }
  const auto* b = reinterpret_cast<const unsigned char*>(word.data());
  // The length is big-endian: bytes 00 00 01 2C give 256 + 44 = 300. Reading them as unsigned char
  // keeps a byte of 0x80 or more from turning negative and spoiling the higher bits.
  const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  // Checked before the buffer is allocated, since the peer picks this number and 32 bits allow
  // almost 4 GiB. A length equal to the limit passes.
  if (length > kMaxResponseLength) {
    c.close();
    co_return errf("Response too large: {} bytes", length);
  }
  std::string frame(length, '\0');
  // A zero length skips the read and hands the decoder an empty string.
  if (length > 0) {
    ec = co_await read_exact(c.socket, frame.data(), frame.size(), deadlines.read_data);
    if (!ec) {
      c.close();
      co_return err("Read response data timed out");
    }
    if (*ec) {
      c.close();
      co_return errf("Failed to read response data: {}", step_error_text(*ec));
    }
  }
  co_return decode_rocketmq_frame(std::move(frame));
}

namespace {

asio::awaitable<Result<RocketMQRemotingResponse>> send_request_now(std::optional<std::string> proxy, std::string host,
                                                                   std::uint16_t port, RemotingRequest request,
                                                                   RemotingDeadlines deadlines) {
  auto c = co_await connect_rocketmq(std::move(proxy), std::move(host), port, deadlines);
  if (!c) co_return Err{std::move(c).error()};
  // The body is passed as a view into request, which this coroutine's frame owns.
  std::string frame = encode_rocketmq_request(
      request.code, request.opaque, request.ext_fields,
      request.body ? std::optional<std::string_view>(*request.body) : std::nullopt);
  auto written = co_await write_rocketmq_frame(*c, std::move(frame), deadlines.write, "Write request timed out",
                                               "Failed to write request");
  if (!written) co_return Err{std::move(written).error()};
  auto response = co_await read_rocketmq_response(*c, deadlines);
  c->close();
  co_return response;
}

}  // namespace

asio::awaitable<Result<RocketMQRemotingResponse>> send_rocketmq_request(std::optional<std::string> proxy,
                                                                        std::string host, std::uint16_t port,
                                                                        RemotingRequest request,
                                                                        RemotingDeadlines deadlines) {
  co_return co_await on_strand(
      send_request_now(std::move(proxy), std::move(host), port, std::move(request), deadlines));
}

bool is_remoting_transport_error(std::string_view text) {
  // The size must match the number of entries. A larger one would leave empty views at the end,
  // and every text starts with an empty prefix, so any error would count as a transport error.
  static constexpr std::array<std::string_view, 19> kPrefixes{
      "Connection timed out to ",
      "Failed to connect to ",
      "Connection timed out via proxy",
      "Failed to connect via proxy: ",
      "Failed to bind local port for SOCKS5 tunnel: ",
      "Failed to get local address: ",
      "Write request timed out",
      "Failed to write request: ",
      "Read response length timed out",
      "Failed to read response length: ",
      "Response too large: ",
      "Read response data timed out",
      "Failed to read response data: ",
      "Invalid response: header extends beyond data",
      "Failed to parse response header: ",
      "Write heartbeat timed out",
      "Failed to write heartbeat: ",
      "Write pull request timed out",
      "Failed to write pull request: ",
  };
  for (auto p : kPrefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace vn::wire::rocketmq
