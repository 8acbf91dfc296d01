#include "kinds/redis/listers.h"

#include "text/hex.h"

namespace vn::redis {

asio::awaitable<std::vector<std::uint16_t>> get_redis_database_count(RedisClient& client) {
  std::uint16_t n = 16;
  if (client.connected()) {
    Command c{"CONFIG", "GET", "databases"};
    auto r = co_await client.connection->command(std::move(c));
    if (r) {
      if (auto count = reply_database_count(*r)) n = *count;
    }
  }
  std::vector<std::uint16_t> out(n);
  for (std::uint16_t i = 0; i < n; ++i) out[i] = i;
  co_return out;
}

asio::awaitable<Result<ScanStep>> scan_redis_db_keys(RedisClient& client, std::uint16_t d,
                                                     std::uint64_t cursor, std::uint64_t count) {
  co_return co_await scan_keys(client, d, cursor, "*", count);
}

asio::awaitable<Result<std::vector<RedisKeyEntry>>> read_key_entries(RedisClient& client, std::uint16_t d,
                                                                     const std::vector<Bytes>& keys) {
  if (!client.connected()) co_return Err{std::string(kNotConnected)};
  std::vector<RedisKeyEntry> out;
  if (keys.empty()) co_return out;
  std::vector<Command> commands;
  commands.reserve(2 * keys.size() + 1);
  commands.push_back({"SELECT", std::to_string(d)});
  for (const Bytes& k : keys) commands.push_back({"TYPE", k});
  for (const Bytes& k : keys) commands.push_back({"TTL", k});
  auto replies = co_await client.connection->pipeline(std::move(commands));
  if (!replies) co_return errf("Failed to get key types batch: {}", replies.error());
  if (replies->front().root().is_error())
    co_return errf("Failed to select database: {}", replies->front().root().bytes());
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ReplyView type = (*replies)[1 + i].root();
    const ReplyView ttl = (*replies)[1 + keys.size() + i].root();
    RedisKeyEntry e;
    e.key_name = text::escaped_text(keys[i]);
    e.key_type = (type.type() == ReplyType::status || type.type() == ReplyType::bulk)
                     ? std::string(type.bytes())
                     : std::string("unknown");
    e.ttl = ttl.type() == ReplyType::integer ? ttl.integer() : -1;
    out.push_back(std::move(e));
  }
  co_return out;
}

bool link_lost(const RedisClient& client) {
  return !client.connected() || !client.connection->is_open();
}

}  // namespace vn::redis
