/*
 * Takes a key's age from its sync time and holds it against the TTL.
 */
#include "registry/key_expiry.h"

namespace vn::registry {

std::optional<std::int64_t> seconds_since_sync(std::string_view synced_at, const text::EpochTime& now) {
  auto synced = text::parse_rfc3339_epoch(synced_at);
  if (!synced) return std::nullopt;
  std::int64_t secs = now.seconds - synced->seconds;
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(synced->nanos);
  // From 10.9 s to 12.1 s the seconds differ by 2, yet 1.2 s passed: the result is 1.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

bool redis_key_expired(std::int64_t ttl, std::string_view synced_at, const text::EpochTime& now) {
  if (ttl < 0) return false;
  auto elapsed = seconds_since_sync(synced_at, now);
  // A sync time that does not parse counts as not expired.
  return elapsed && *elapsed >= ttl;
}

}  // namespace vn::registry
