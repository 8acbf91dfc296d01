#pragma once

// The Redis browsing commands: each takes the local pool, opens its own client on the saved
// source (with the proxy fallback), runs its steps and answers; the client, its connection and
// any tunnel go when the command ends.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/redis/client.h"
#include "records/redis.h"

namespace vn::redis {

using Db = std::optional<std::uint16_t>;

// Under the operation deadline ("Redis operation timed out after {}s").
asio::awaitable<Result<std::uint64_t>> get_redis_db_size(RedisAccess access, std::string id, Db db);
asio::awaitable<Result<records::RedisKeyInfo>> get_redis_key_info(RedisAccess access, std::string id,
                                                                  std::string key, Db db);
asio::awaitable<Result<std::string>> get_redis_key_value(RedisAccess access, std::string id, std::string key,
                                                         Db db);
// The same value as the command's reply, the JSON text of one string.
asio::awaitable<Result<std::string>> get_redis_key_value_json(RedisAccess access, std::string id,
                                                              std::string key, Db db);
asio::awaitable<Result<std::uint64_t>> get_redis_key_length(RedisAccess access, std::string id,
                                                            std::string key, std::string key_type, Db db);
// Database 0 unless `db` is given.
asio::awaitable<Result<bool>> check_redis_key_exists(RedisAccess access, std::string id, std::string key,
                                                     Db db);
asio::awaitable<Result<std::vector<std::string>>> get_redis_list_range(RedisAccess access, std::string id,
                                                                       std::string key, std::int64_t start,
                                                                       std::int64_t stop, Db db);
asio::awaitable<Result<records::RedisSetPage>> get_redis_set_members(RedisAccess access, std::string id,
                                                                     std::string key, std::uint64_t cursor,
                                                                     std::uint64_t count, Db db);
asio::awaitable<Result<std::vector<records::RedisZsetMember>>> get_redis_zset_range(
    RedisAccess access, std::string id, std::string key, std::int64_t start, std::int64_t stop, Db db);
asio::awaitable<Result<records::RedisHashPage>> get_redis_hash_fields(RedisAccess access, std::string id,
                                                                      std::string key, std::uint64_t cursor,
                                                                      std::uint64_t count, Db db);
asio::awaitable<Result<std::vector<records::RedisStreamEntry>>> get_redis_stream_entries(
    RedisAccess access, std::string id, std::string key, std::string start_id, std::uint64_t count, Db db);
// Cancellable by cancel_datasource_query (connection included), under the operation deadline.
asio::awaitable<Result<records::RedisKeyPage>> scan_redis_keys(RedisAccess access, std::string id,
                                                               std::string pattern, Db db,
                                                               std::uint64_t cursor, std::uint64_t count);
// Cancellable once connected; no deadline.
asio::awaitable<Result<records::RedisKeySearchResult>> search_redis_keys(RedisAccess access, std::string id,
                                                                         std::string pattern, Db db,
                                                                         std::uint64_t limit,
                                                                         std::uint64_t max_scan);

}  // namespace vn::redis
