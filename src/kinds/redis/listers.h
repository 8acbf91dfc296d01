#pragma once

// What the walks over a whole server (the key mirror and the connector's metadata sync) ask of
// a client: the database list, one SCAN step of one database, and the types and times to live
// of one step's keys, pipelined (TYPE alone: no value is read to learn a type).

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/redis/client.h"
#include "kinds/redis/key_cache.h"

namespace vn::redis {

// CONFIG GET databases read as 0..65535 databases; 16 when it fails or cannot be read.
asio::awaitable<std::vector<std::uint16_t>> get_redis_database_count(RedisClient& client);

// SELECT d ("Failed to select database: {}"), then SCAN cursor MATCH * COUNT `count` ("Failed to
// scan keys: {}"). The names as the server sent them (raw bytes).
asio::awaitable<Result<ScanStep>> scan_redis_db_keys(RedisClient& client, std::uint16_t d,
                                                     std::uint64_t cursor, std::uint64_t count = 2000);

// One pipeline: SELECT d, TYPE of every key, TTL of every key. A key without an answer gets
// "unknown" and -1. The raw names go out; only the stored name is escaped. A failed pipeline:
// "Failed to get key types batch: {}".
asio::awaitable<Result<std::vector<RedisKeyEntry>>> read_key_entries(RedisClient& client, std::uint16_t d,
                                                                     const std::vector<Bytes>& keys);

// The same pipeline with the next SCAN step (cursor MATCH * COUNT `count`) at its end, when a
// cursor is given: one round trip reads one step's keys and fetches the next step's names.
// The entries stand even when only the SCAN failed ("Failed to scan keys: {}" in `scan`).
struct EntriesThenScan {
  std::vector<RedisKeyEntry> entries;
  std::optional<Result<ScanStep>> scan;
};
asio::awaitable<Result<EntriesThenScan>> read_key_entries_then_scan(RedisClient& client, std::uint16_t d,
                                                                    const std::vector<Bytes>& keys,
                                                                    std::optional<std::uint64_t> cursor,
                                                                    std::uint64_t count);

// True when the link itself was lost (not a refusal by the server, which keeps the link).
bool link_lost(const RedisClient& client);

}  // namespace vn::redis
