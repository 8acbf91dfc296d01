#pragma once

// When a cached Redis key name has outlived its time to live: the rule that the key clean-up and
// the metadata search share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/time.h"

namespace vn::registry {

// Whole seconds from `synced_at` (RFC 3339) to `now`, truncated toward zero and negative when
// `synced_at` lies ahead; none when `synced_at` does not parse.
std::optional<std::int64_t> seconds_since_sync(std::string_view synced_at, const text::EpochTime& now);

// A key with a TTL of 0 or more whose synced time parses and lies at least TTL seconds back.
bool redis_key_expired(std::int64_t ttl, std::string_view synced_at, const text::EpochTime& now);

}  // namespace vn::registry
