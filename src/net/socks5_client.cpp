/*
 * Opens a TCP connection through a SOCKS5 proxy. Address text is parsed into a host, a port and an
 * optional login; socks5_connect dials the proxy and passes the socket to the handshake, which
 * agrees on authentication, logs in if asked, requests the target and reads the whole reply. Each
 * step waits for the answer to the one before, and the first failure ends the exchange with a
 * text. After success the socket carries plain bytes to and from the target.
 */
#include "net/socks5_client.h"

#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/io_error.h"

namespace vn::net {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kUserPassword = 2;
// Only ever received: the proxy sends it when no offered method suits it.
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIpv4 = 1;
constexpr std::uint8_t kDomain = 3;
constexpr std::uint8_t kIpv6 = 4;

std::string_view reply_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// An end of stream here means the proxy hung up in mid-exchange, which says more than the general
// end-of-file text.
std::string read_failure(const std::error_code& ec) {
  if (ec == asio::error::eof) return "proxy closed the connection during the handshake";
  return io_error_text(ec);
}

}  // namespace

Result<ProxyAddress> parse_proxy_address(std::string_view text) {
  ProxyAddress out;
  std::string_view rest = text;
  // The last `@` ends the login and the first colon splits it: `u:p:x@y@h:1080` gives user `u`,
  // password `p:x@y`, host `h` and port 1080.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = user_info.find(':');
    out.username = std::string(user_info.substr(0, colon));
    // Without a colon the password is empty rather than absent. The handshake dereferences both
    // fields after testing only the user name, so they must be set together.
    out.password = colon == std::string_view::npos ? std::string() : std::string(user_info.substr(colon + 1));
    // The handshake sends each length as a single byte; 256 would wrap to 0.
    if (out.username->size() > 255 || out.password->size() > 255)
      return err("proxy user name or password is longer than 255 bytes");
  }
  std::string_view host;
  std::string_view port;
  // Brackets keep an IPv6 address's own colons away from the port: `[::1]:1080` gives host `::1`.
  // Text that ends at the bracket has no port and is refused.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return errf("invalid proxy address `{}`", proxy_address_for_log(text));
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos)
      return errf("invalid proxy address `{}`: no port", proxy_address_for_log(text));
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check is what rejects `80x`. Without the
  // upper bound, 70000 would be narrowed to port 4464.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535)
    return errf("invalid proxy address `{}`", proxy_address_for_log(text));
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

// Cuts at the same last `@` as the parser, so a password containing `@` is dropped whole. Text
// without one is returned unchanged.
std::string proxy_address_for_log(std::string_view text) {
  auto at = text.rfind('@');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

asio::awaitable<Result<void>> socks5_handshake(Tcp::socket& socket, const ProxyAddress& proxy,
                                               std::string_view target_host, std::uint16_t target_port) {
  // The request is checked before anything is sent.
  std::vector<std::uint8_t> request{kVersion, kConnect, 0};
  // A literal travels as raw address bytes; any other host is sent as a name, which leaves the
  // lookup to the proxy.
  if (auto literal = parse_ip_literal(target_host)) {
    if (literal->is_v4()) {
      request.push_back(kIpv4);
      auto bytes = literal->to_v4().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    } else {
      request.push_back(kIpv6);
      auto bytes = literal->to_v6().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    }
  } else {
    if (target_host.empty()) co_return err("target host is empty");
    // The name is preceded by a one-byte length, so 255 is the longest that fits.
    if (target_host.size() > 255) co_return err("target host name is longer than 255 bytes");
    request.push_back(kDomain);
    request.push_back(static_cast<std::uint8_t>(target_host.size()));
    request.insert(request.end(), target_host.begin(), target_host.end());
  }
  // The port goes high byte first: 8080 is sent as 0x1F, 0x90.
  request.push_back(static_cast<std::uint8_t>(target_port >> 8));
  request.push_back(static_cast<std::uint8_t>(target_port & 0xFF));

  std::error_code ec;
  // Failures land in ec instead of being thrown. Every operation below shares it, so it must be
  // tested before the next await overwrites it.
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  const bool with_login = proxy.username.has_value();
  std::vector<std::uint8_t> greeting{kVersion, 1, kNoAuth};
  // The second byte counts the methods that follow. With a login both are offered, and the proxy
  // may still choose to go without.
  if (with_login) greeting = {kVersion, 2, kNoAuth, kUserPassword};
  co_await asio::async_write(socket, asio::buffer(greeting), use);
  if (ec) co_return err(io_error_text(ec));

  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(socket, asio::buffer(choice), use);
  if (ec) co_return err(read_failure(ec));
  if (choice[0] != kVersion) co_return errf("proxy answered with version {} instead of 5", choice[0]);
  if (choice[1] == kNoAcceptable) co_return err("proxy accepts none of the offered authentication methods");
  if (choice[1] == kUserPassword && with_login) {
    // The login message starts with its own version number, 1, not kVersion.
    std::vector<std::uint8_t> login{1, static_cast<std::uint8_t>(proxy.username->size())};
    login.insert(login.end(), proxy.username->begin(), proxy.username->end());
    login.push_back(static_cast<std::uint8_t>(proxy.password->size()));
    login.insert(login.end(), proxy.password->begin(), proxy.password->end());
    co_await asio::async_write(socket, asio::buffer(login), use);
    if (ec) co_return err(io_error_text(ec));
    std::array<std::uint8_t, 2> status{};
    co_await asio::async_read(socket, asio::buffer(status), use);
    if (ec) co_return err(read_failure(ec));
    if (status[1] != 0) co_return err("proxy rejected the user name and password");
  } else if (choice[1] != kNoAuth) {
    co_return errf("proxy chose authentication method {}, which was not offered", choice[1]);
  }

  co_await asio::async_write(socket, asio::buffer(request), use);
  if (ec) co_return err(io_error_text(ec));
  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(socket, asio::buffer(head), use);
  if (ec) co_return err(read_failure(ec));
  if (head[0] != kVersion) co_return errf("proxy answered with version {} instead of 5", head[0]);
  if (head[1] != 0)
    co_return errf("proxy refused the connection request: {} ({})", reply_text(head[1]), head[1]);
  // The reply's length depends on its address type, and the extra 2 bytes are the port. For a
  // name, a length byte comes first: 9 means 11 more bytes to read.
  std::size_t rest = 0;
  switch (head[3]) {
    case kIpv4:
      rest = 4 + 2;
      break;
    case kIpv6:
      rest = 16 + 2;
      break;
    case kDomain: {
      std::array<std::uint8_t, 1> len{};
      co_await asio::async_read(socket, asio::buffer(len), use);
      if (ec) co_return err(read_failure(ec));
      rest = std::size_t{len[0]} + 2;
      break;
    }
    default:
      co_return errf("proxy answered with unknown address type {}", head[3]);
  }
  // The bound address is not used, but it must be read exactly: bytes left over would look like
  // the target's first data, and reading further would swallow that data. The largest case, a
  // 255-byte name and its port, fills the 257 bytes.
  std::array<std::uint8_t, 257> bound{};
  co_await asio::async_read(socket, asio::buffer(bound.data(), rest), use);
  if (ec) co_return err(read_failure(ec));
  co_return ok();
}

// The proxy is held by reference and must outlive the awaited call. The target host is a copy in
// this coroutine's frame, so the handshake's view of it stays valid.
asio::awaitable<Result<Tcp::socket>> socks5_connect(const ProxyAddress& proxy, std::string target_host,
                                                    std::uint16_t target_port) {
  auto socket = co_await tcp_connect(proxy.host, proxy.port);
  if (!socket) co_return Err{std::move(socket).error()};
  auto shaken = co_await socks5_handshake(*socket, proxy, target_host, target_port);
  // The socket is still owned here, so a failed handshake closes the connection on return.
  if (!shaken) co_return Err{std::move(shaken).error()};
  co_return std::move(*socket);
}

}  // namespace vn::net
