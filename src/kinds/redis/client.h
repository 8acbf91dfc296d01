#pragma once

// A Redis client for one command or one connector use: the settings of the server, its
// SOCKS5 tunnel and its connection; the way a saved data source becomes an open client (with
// the proxy fallback); and the steps that every command runs on an open client.
//
// The server is reached by structured host and port, never by an address text: the password
// goes out as AUTH's own argument and the database as a SELECT, so no byte of either (nor an
// "@", "/" or "?" in the host) can change where the client goes or what it asks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/saved_source.h"
#include "database/pool.h"
#include "kinds/redis/connection.h"
#include "net/socks5_tunnel.h"
#include "registry/context.h"

namespace vn::redis {

inline constexpr std::string_view kLogTarget = "varnitude_lib::commands::redis";
inline constexpr std::string_view kNotConnected = "Not connected to Redis";

struct RedisClient {
  LinkSettings link;  // the server's host and port: a tunnel's end replaces them when the link opens
  std::optional<std::string> proxy;
  std::unique_ptr<net::Socks5Tunnel> tunnel;  // declared before the connection: it goes last
  std::unique_ptr<RedisConnection> connection;

  bool connected() const { return connection != nullptr; }
};

// Opens the tunnel (its text unchanged on failure), then the connection ("Failed to connect to
// Redis: {}" around the link's text).
asio::awaitable<Result<void>> connect_redis_client(RedisClient& client);

// What the commands reach the local database and the server with.
struct RedisAccess {
  registry::Context registry;  // the local database and the key that opens saved passwords
  Timeouts timeouts;
  std::chrono::milliseconds operation_deadline{10'000};  // get_redis_db_size, scan_redis_keys
};

// A saved Redis source as the commands read it: its settings, the password opened, and the
// stored proxy mode read with the row.
using RedisSource = connect::SavedSource;

// The Redis row through connect::load_saved_source (its texts: "Failed to get datasource: {}",
// "Data source not found or not Redis type", "端口号无效"), the stored proxy mode read with it
// (an unreadable value means direct).
asio::awaitable<Result<RedisSource>> load_redis_source(const RedisAccess& access, std::string id);

inline constexpr std::string_view kFallbackLog = "Redis connection failed, retrying with proxy fallback";

// The source's client, open: first in the stored proxy mode, once more in the other mode after
// a network-type failure (the mode is stored when that attempt works). "Failed to connect to
// Redis: {}" around the last attempt's text.
asio::awaitable<Result<RedisClient>> connect_redis_with_fallback(
    const RedisAccess& access, database::Pool pool, std::string id, std::optional<std::uint16_t> db,
    std::string_view fallback_log = kFallbackLog);
// The same for a source already loaded; _routes answers the last attempt's own text.
asio::awaitable<Result<RedisClient>> connect_source_routes(const RedisAccess& access, database::Pool pool,
                                                           std::string id, const RedisSource& source,
                                                           std::optional<std::uint16_t> db,
                                                           std::string_view fallback_log);
asio::awaitable<Result<RedisClient>> connect_source_with_fallback(const RedisAccess& access,
                                                                  database::Pool pool, std::string id,
                                                                  const RedisSource& source,
                                                                  std::optional<std::uint16_t> db,
                                                                  std::string_view fallback_log);

// ---- steps on an open client ("Not connected to Redis" on one that is not)

using Bytes = std::string;

// SELECT when `db` is given ("Failed to select database: {}").
asio::awaitable<Result<void>> select_database(RedisClient& client, std::optional<std::uint16_t> db);

asio::awaitable<Result<std::uint64_t>> get_db_size(RedisClient& client, std::optional<std::uint16_t> db);
// TYPE's answer; "hex" for a string whose value is not UTF-8.
asio::awaitable<Result<std::string>> get_key_type(RedisClient& client, const Bytes& key);
asio::awaitable<Result<std::int64_t>> get_redis_key_ttl(RedisClient& client, const Bytes& key);
// (type, value text).
asio::awaitable<Result<std::pair<std::string, std::string>>> get_redis_value_by_type(RedisClient& client,
                                                                                     const Bytes& key);
// The value text as the JSON text of one string, a string key's written from its reply at once.
asio::awaitable<Result<std::string>> get_redis_value_json(RedisClient& client, const Bytes& key);
asio::awaitable<Result<std::uint64_t>> get_key_length(RedisClient& client, const Bytes& key,
                                                      std::string_view key_type);
asio::awaitable<Result<bool>> key_exists(RedisClient& client, const Bytes& key);
asio::awaitable<Result<std::vector<Bytes>>> get_list_range(RedisClient& client, const Bytes& key,
                                                           std::int64_t start, std::int64_t stop);

struct ScanStep {
  std::uint64_t cursor = 0;
  std::vector<Bytes> items;
};
asio::awaitable<Result<ScanStep>> scan_set(RedisClient& client, const Bytes& key, std::uint64_t cursor,
                                           std::uint64_t count);
// The flat member, score, member, score ... list.
asio::awaitable<Result<std::vector<Bytes>>> get_zset_range(RedisClient& client, const Bytes& key,
                                                           std::int64_t start, std::int64_t stop);
// The flat field, value ... list with the next cursor.
asio::awaitable<Result<ScanStep>> scan_hash(RedisClient& client, const Bytes& key, std::uint64_t cursor,
                                            std::uint64_t count);

struct StreamEntryBytes {
  Bytes id;
  std::vector<Bytes> flat;
};
asio::awaitable<Result<std::vector<StreamEntryBytes>>> get_stream_entries(RedisClient& client,
                                                                          const Bytes& key,
                                                                          const Bytes& start_id,
                                                                          std::uint64_t count);
// The bound of a SCAN step's reply. COUNT is only a hint to the server, and a key name may be as
// long as a string value: one step may honestly hold as much as a value, whatever it asked for.
inline constexpr std::uint64_t kScanReply = kValueReply;
// One SCAN step (SELECT first when `db` is given).
asio::awaitable<Result<ScanStep>> scan_keys(RedisClient& client, std::optional<std::uint16_t> db,
                                            std::uint64_t cursor, const Bytes& pattern, std::uint64_t count);
// SCAN steps of 1000 until `limit` keys, `max_scan` keys read, or the end of the iteration; the
// key names as they came (raw bytes). `has_more`: the limit was reached, or the read stopped at
// `max_scan` before the iteration's end.
struct KeySearch {
  std::vector<Bytes> keys;
  bool has_more = false;
};
asio::awaitable<Result<KeySearch>> search_keys(RedisClient& client, std::optional<std::uint16_t> db,
                                               Bytes pattern, std::uint64_t limit, std::uint64_t max_scan);

// ---- reading replies (a reply of another shape closes the connection: the peer is not
// answering what was asked)

Result<std::int64_t> reply_integer(RedisClient& client, const Reply& reply);
Result<ScanStep> reply_scan(RedisClient& client, const Reply& reply);
Result<std::vector<Bytes>> reply_strings(RedisClient& client, ReplyView view);
// CONFIG GET databases as a count; nothing when it cannot be read as 0..65535.
std::optional<std::uint16_t> reply_database_count(const Reply& reply);

}  // namespace vn::redis
