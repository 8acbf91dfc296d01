#pragma once

// The per-source proxy mode (`use_proxy` of `datasources`) and the one connect rule every
// caller follows: try in the stored mode; on a network-type failure that is not an
// authentication failure switch to the other mode, try once more, and store the mode when
// that attempt succeeds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/error_kinds.h"
#include "database/pool.h"
#include "net/proxy_address.h"

namespace vn::connect {

// The proxy address to connect through: the run's address when the source's mode is on (any
// nonzero value), absent otherwise, also when the row is missing or the read fails.
asio::awaitable<std::optional<std::string>> get_use_proxy(database::Pool pool, std::string id);

// The stored mode read on a connection the caller already holds (a caller that reads the
// source's row there saves a trip to another thread): on when `use_proxy` reads as a nonzero
// 32-bit number; off when the row is missing or the read fails.
bool read_use_proxy(database::Connection& c, std::string_view id);
// The mode of a value read from `use_proxy`: on when it is a nonzero 32-bit number; a value
// that does not read as one counts as unreadable (off: connect directly).
bool use_proxy_on(const Result<std::int64_t>& mode);
// The route of a first attempt in that mode: the run's proxy address when on and one is set.
asio::awaitable<std::optional<std::string>> first_route(bool use_proxy);

// Stores 1 or 0; a missing row or a failing statement is not reported.
asio::awaitable<void> set_use_proxy(database::Pool pool, std::string id, bool on);

// What proxy_fallback tells its caller before the second attempt (for its own log line).
struct FallbackSwitch {
  bool to_proxy = false;             // the second attempt goes through the proxy
  std::string first_error;           // why the first attempt failed
  std::optional<std::string> proxy;  // the address of the proxied attempt
};

// Which failed first attempts are tried once more in the other mode.
struct FallbackRules {
  // An authentication text ends the command (kinds whose peer checks a password).
  bool auth_ends = true;
  // Whether the failure is of a kind the text may be judged at all; empty: every failure. A kind
  // that knows a text came from what its server answered (not from the network) says no here,
  // whatever words the text holds.
  std::function<bool()> judged;
  // Whether the kind knows the failure was of the network (an error number that names a lost or
  // impossible connection, or its tunnel's proxy failed), whatever words the text holds; empty:
  // the text decides.
  std::function<bool()> network;
};

// `attempt(proxy)` connects directly (no address) or through the proxy, first by `proxy` (the
// first_route of the stored mode; proxy_fallback below reads it itself). An attempt that fails
// with an authentication text, or a text that is not network-type, is not retried; nor is one
// that could not switch (mode off and no address set for the run).
template <class T>
asio::awaitable<Result<T>> proxy_fallback_from(
    std::optional<std::string> proxy, database::Pool pool, std::string id,
    std::function<asio::awaitable<Result<T>>(std::optional<std::string> proxy)> attempt,
    std::function<void(const FallbackSwitch&)> on_switch = {}, FallbackRules rules = {}) {
  const bool first_via_proxy = proxy.has_value();
  Result<T> first = co_await attempt(proxy);
  if (first) co_return first;
  if (!rules.network || !rules.network()) {
    if (rules.auth_ends && is_auth_error(first.error())) co_return first;
    if ((rules.judged && !rules.judged()) || !is_connection_error(first.error())) co_return first;
  }
  std::optional<std::string> other;
  if (!first_via_proxy) {
    other = co_await net::read_socks5_proxy_addr();
    if (!other) co_return first;
  }
  if (on_switch) on_switch(FallbackSwitch{!first_via_proxy, first.error(), other ? other : proxy});
  Result<T> second = co_await attempt(other);
  if (second) co_await set_use_proxy(pool, id, other.has_value());
  co_return second;
}

template <class T>
asio::awaitable<Result<T>> proxy_fallback(
    database::Pool pool, std::string id,
    std::function<asio::awaitable<Result<T>>(std::optional<std::string> proxy)> attempt,
    std::function<void(const FallbackSwitch&)> on_switch = {}, FallbackRules rules = {}) {
  std::optional<std::string> proxy = co_await get_use_proxy(pool, id);
  co_return co_await proxy_fallback_from<T>(std::move(proxy), std::move(pool), std::move(id),
                                            std::move(attempt), std::move(on_switch), std::move(rules));
}

}  // namespace vn::connect
