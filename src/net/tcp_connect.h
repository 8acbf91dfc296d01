#pragma once

// Opening a TCP connection by host name or address: every address the resolver gives (see
// resolver.h) is tried in turn; a failure carries the cause in the system's words (see
// io_error.h). A deadline ends the lookup too.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.h"
#include "runtime/timer.h"

namespace vn::net {

using Tcp = asio::ip::tcp;

// Texts: the resolver's ("failed to lookup address information: ..."), the last address's
// connect error ("Connection refused (os error 111)"), or, when `timeout` passes first,
// "Connection timed out (os error 110)". The socket lives on the calling coroutine's executor.
asio::awaitable<Result<Tcp::socket>> tcp_connect(std::string host, std::uint16_t port,
                                                 std::optional<runtime::Clock::duration> timeout = {});

// A host text as a literal address ("10.0.0.5", "::1", "[::1]"), or nothing for a name.
std::optional<asio::ip::address> parse_ip_literal(std::string_view host);

// The host as a client library that dials a host text itself must be handed it: an address in
// its plain numeric form (an IPv6 address without brackets, its zone as the interface number:
// "[::1]" as "::1", "fe80::1%eth0" as "fe80::1%2"), which the library takes as that address
// instead of looking it up as a name; a name unchanged.
std::string dial_text(std::string_view host);

// The name a server's certificate is checked against for a host text: an address in its plain
// numeric form without brackets or zone ("[::1]" and "::1%lo" as "::1"), which a TLS layer checks
// as that IP address and never sends as the server name indication (names only go there); a
// name unchanged.
std::string certificate_name(std::string_view host);

}  // namespace vn::net
