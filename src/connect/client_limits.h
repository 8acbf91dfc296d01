#pragma once

// How many network client library calls run at once: at most kSourceCalls for one server (its
// saved host and port), and at most kKindCalls for every server of one kind together, so that
// one server's long statements hold only its own places and never stop another server's calls.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/kinds.h"
#include "runtime/blocking.h"

namespace vn::connect {

inline constexpr std::size_t kSourceCalls = 8;
inline constexpr std::size_t kKindCalls = 16;

// The cap of one kind, alive for the whole process.
const runtime::ClientLimit& kind_client_cap(records::DataSourceKind kind);

// The limit of one server of `kind`, within its kind's cap: created on first use, alive for the
// whole process.
const runtime::ClientLimit& client_limit(records::DataSourceKind kind, std::string_view host,
                                         std::uint16_t port);

}  // namespace vn::connect
