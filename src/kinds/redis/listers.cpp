/*
 * Asks one client for the databases, scan steps and key details that a walk over a server needs.
 * Key details travel in a single pipeline whose replies are matched to keys by position, so the
 * order in which commands are pushed and the indexes used to read the replies must change
 * together.
 */
#include "kinds/redis/listers.h"

#include "text/hex.h"

namespace vn::redis {

asio::awaitable<std::vector<std::uint16_t>> get_redis_database_count(RedisClient& client) {
  // Stays 16 when the client is not connected, the command fails or the reply gives no count.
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

namespace {

// A refused TYPE or TTL spoils only its own field. Redis answers TTL with -1 for a key that never
// expires, so a missing answer reads the same; its -2 for a key already gone is kept as it is.
RedisKeyEntry key_entry(const Bytes& key, const ReplyView& type, const ReplyView& ttl) {
  RedisKeyEntry e;
  e.key_name = text::escaped_text(key);
  e.key_type = (type.type() == ReplyType::status || type.type() == ReplyType::bulk)
                   ? std::string(type.bytes())
                   : std::string("unknown");
  e.ttl = ttl.type() == ReplyType::integer ? ttl.integer() : -1;
  return e;
}

}  // namespace

asio::awaitable<Result<EntriesThenScan>> read_key_entries_then_scan(RedisClient& client, std::uint16_t d,
                                                                    const std::vector<Bytes>& keys,
                                                                    std::optional<std::uint64_t> cursor,
                                                                    std::uint64_t count) {
  // Checked before the empty case, so a client without a link fails even when there is nothing to
  // ask.
  if (!client.connected()) co_return Err{std::string(kNotConnected)};
  EntriesThenScan out;
  if (keys.empty() && !cursor) co_return out;
  std::vector<Command> commands;
  commands.reserve(2 * keys.size() + 2);
  // First, because the commands after it act on the selected database.
  commands.push_back({"SELECT", std::to_string(d)});
  for (const Bytes& k : keys) commands.push_back({"TYPE", k});
  for (const Bytes& k : keys) commands.push_back({"TTL", k});
  // An absent cursor, not 0, means no scan: 0 is the cursor that starts one.
  if (cursor)
    commands.push_back({"SCAN", std::to_string(*cursor), "MATCH", "*", "COUNT", std::to_string(count)});
  auto replies = co_await client.connection->pipeline(std::move(commands));
  if (!replies) co_return errf("Failed to get key types batch: {}", replies.error());
  // The later commands still ran, but not on database d, so their replies are dropped.
  if (replies->front().root().is_error())
    co_return errf("Failed to select database: {}", replies->front().root().bytes());
  out.entries.reserve(keys.size());
  // Reply 0 is SELECT's. With three keys, TYPE answers are 1 to 3, TTL answers 4 to 6, and the
  // SCAN, if sent, is 7.
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.entries.push_back(
        key_entry(keys[i], (*replies)[1 + i].root(), (*replies)[1 + keys.size() + i].root()));
  if (cursor) {
    const Reply& scan = replies->back();
    if (scan.root().is_error()) {
      // A scan failure goes into out.scan and not into the function's result, so the entries
      // already read are kept.
      out.scan = errf("Failed to scan keys: {}", scan.root().bytes());
    } else if (auto step = reply_scan(client, scan); !step) {
      out.scan = errf("Failed to scan keys: {}", step.error());
    } else {
      out.scan = std::move(*step);
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<RedisKeyEntry>>> read_key_entries(RedisClient& client, std::uint16_t d,
                                                                     const std::vector<Bytes>& keys) {
  // No cursor, so the count of 0 is never sent.
  auto read = co_await read_key_entries_then_scan(client, d, keys, std::nullopt, 0);
  if (!read) co_return Err{std::move(read).error()};
  co_return std::move(read->entries);
}

bool link_lost(const RedisClient& client) {
  // The order matters: connection is only dereferenced once connected() holds.
  return !client.connected() || !client.connection->is_open();
}

}  // namespace vn::redis
