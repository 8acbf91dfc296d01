#pragma once

// Name lookups, one way for every connect path. The system resolver cannot be interrupted, so a
// lookup runs on a thread of the runtime's client lane, side by side with other lookups (at most
// kLookupsAtOnce at once; a further one waits, cancellably, for a place), and the coroutine that
// waits for it can be given up at once by a deadline, a cancel or a race it loses: the lookup then
// finishes on its thread and its answer is dropped. An address literal is answered without any
// lookup.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"

namespace vn::net {

inline constexpr std::size_t kLookupsAtOnce = 16;

// The addresses of `host` ("db.example", "10.0.0.5", "::1", "[::1]") with `port`, in the order
// the system resolver gives them. Fails with "failed to lookup address information: {cause}"
// ("... Name or service not known", "... Temporary failure in name resolution"); a wait given up
// throws asio::system_error (operation_aborted), as every abandoned wait of the runtime does.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(std::string host, std::uint16_t port);

// The same lookup for code that already runs on a blocking thread: it waits for the answer there.
Result<std::vector<asio::ip::tcp::endpoint>> resolve_now(const std::string& host, std::uint16_t port);

}  // namespace vn::net
