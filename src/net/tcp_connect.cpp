/*
 * Opens TCP connections and normalises host texts, with parse_ip_literal deciding whether a text
 * is an address or a name. dial_text and certificate_name both go through numeric_text and differ
 * only in whether an IPv6 zone is kept. tcp_connect runs connect_now, which resolves and then
 * connects, either directly or as a whole under one deadline.
 */
#include "net/tcp_connect.h"

#include <cerrno>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/io_error.h"
#include "net/resolver.h"
#include "runtime/race.h"

namespace vn::net {

std::optional<asio::ip::address> parse_ip_literal(std::string_view host) {
  // Brackets are stripped only as a pair; "[::1" keeps its bracket, fails to parse and counts as a
  // name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

namespace {

// The host's address in its plain numeric form, the zone kept as its interface number or left
// out; a name unchanged.
std::string numeric_text(std::string_view host, bool with_zone) {
  const auto literal = parse_ip_literal(host);
  if (!literal) return std::string(host);
  if (literal->is_v4()) return literal->to_string();
  asio::ip::address_v6 v6 = literal->to_v6();
  const unsigned long zone = v6.scope_id();
  // The zone is read first and then cleared, so to_string() prints the bare address and the number
  // can be appended by hand: scope 2 gives "fe80::1" and then "fe80::1%2".
  v6.scope_id(0);
  std::string text = v6.to_string();
  if (with_zone && zone != 0) text += "%" + std::to_string(zone);
  return text;
}

}  // namespace

std::string dial_text(std::string_view host) { return numeric_text(host, true); }

std::string certificate_name(std::string_view host) { return numeric_text(host, false); }

namespace {

asio::awaitable<Result<Tcp::socket>> connect_now(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(std::move(host), port);
  if (!endpoints) co_return Err{std::move(endpoints).error()};
  std::error_code ec;
  Tcp::socket socket(executor);
  co_await asio::async_connect(socket, *endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(io_error_text(ec));
  // The result is ignored: a connection without this option is still usable.
  socket.set_option(Tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<Tcp::socket>> tcp_connect(std::string host, std::uint16_t port,
                                                 std::optional<runtime::Clock::duration> timeout) {
  if (!timeout) co_return co_await connect_now(std::move(host), port);
  auto done = co_await runtime::with_deadline(connect_now(std::move(host), port), *timeout);
  // No socket call reported this error, so the system's timeout text is made from the errno value.
  if (!done) co_return err(os_error_text(ETIMEDOUT));
  co_return std::move(*done);
}

}  // namespace vn::net
