#pragma once

// The SOCKS5 proxy address for this run: in memory only, absent at every start.

#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace vn::net {

asio::awaitable<std::optional<std::string>> read_socks5_proxy_addr();

// Replaces the address; `while_locked` runs with the new value before the lock is released,
// so a log line about the change cannot interleave with a later change.
asio::awaitable<void> write_socks5_proxy_addr(
    std::optional<std::string> addr,
    const std::function<void(const std::optional<std::string>&)>& while_locked = {});

}  // namespace vn::net
