/*
 * Opens Redis connections, directly or through a SOCKS5 tunnel, and turns commands and their
 * replies into typed results. A source is loaded, tried over its routes and becomes a client that
 * owns its connection and tunnel; the steps then send commands over that connection and parse the
 * replies with shared helpers. The selected database is state of the connection, so steps without
 * a database argument work on whichever one was selected last. A reply of an unexpected shape
 * closes the connection, and failures carry a prefix naming the step that failed.
 */
#include "kinds/redis/client.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "base/growing_text.h"
#include "connect/proxy_mode.h"
#include "connect/saved_source.h"
#include "json/writer.h"
#include "kinds/redis/connector.h"
#include "log/log.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace vn::redis {
namespace {

Err not_connected() {
  return Err{std::string(kNotConnected)};
}

Err shape_error(RedisClient& client, std::string_view what) {
  // The peer answered something that is not the reply of what was asked: its later replies
  // cannot be trusted to match our requests.
  if (client.connection) client.connection->close();
  return errf("protocol error: {}", what);
}

// The whole text must be one unsigned number: `12` gives 12, while an empty text, `12x`, `-1` and
// a value beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Err wrap(std::string_view templ_prefix, const std::string& inner) {
  return errf("{}{}", templ_prefix, inner);
}

// Uses `client.connection` without a check, so the public steps test `connected()` before they
// come here. `max_reply` is the limit passed on for the reply; the larger reads override the small
// default.
asio::awaitable<Result<Reply>> send(RedisClient& client, Command command, std::uint64_t max_reply = kSmallReply) {
  return client.connection->command(std::move(command), max_reply);
}

// Builds a command that owns its arguments. The fold appends them from left to right, so the
// command word stays first.
template <class... A>
Command command_of(A&&... args) {
  Command c;
  c.reserve(sizeof...(A));
  (c.emplace_back(std::forward<A>(args)), ...);
  return c;
}

// The arguments as one command (a braced list inside co_await trips the compiler), its reply
// small (a status, a number, a type, a SCAN step of the usual count).
template <class... A>
asio::awaitable<Result<Reply>> send(RedisClient& client, A&&... args) {
  return client.connection->command(command_of(std::forward<A>(args)...), kSmallReply);
}

// The same for a command that reads a value or a page of one: as large as a value may be.
template <class... A>
asio::awaitable<Result<Reply>> read_value(RedisClient& client, A&&... args) {
  return client.connection->command(command_of(std::forward<A>(args)...), kValueReply);
}



// The parameters are taken by value because the coroutine keeps using them after it has suspended.
// One call is one try over one route: no `proxy` means direct.
asio::awaitable<Result<RedisClient>> attempt_connect(RedisSource source, std::optional<std::uint16_t> db,
                                                     Timeouts timeouts, std::optional<std::string> proxy) {
  RedisClient client;
  client.link = record_from(source);
  client.link.db = db;  // the command's database, never the saved one
  client.link.timeouts = timeouts;
  client.proxy = std::move(proxy);
  auto opened = co_await connect_redis_client(client);
  if (!opened) co_return Err{std::move(opened).error()};
  co_return client;
}

}  // namespace

asio::awaitable<Result<void>> connect_redis_client(RedisClient& client) {
  // Works on a copy, so a tunnel's address replaces host and port for this opening only and
  // `client.link` keeps the server's own.
  LinkSettings link = client.link;
  if (client.proxy) {
    auto tunnel = co_await net::create_socks5_tunnel(*client.proxy, link.host, link.port);
    if (!tunnel) co_return Err{std::move(tunnel).error()};
    // The tunnel is kept in the client next to the connection that runs through it, so that it is
    // not dropped when this function returns.
    client.tunnel = std::move(*tunnel);
    link.host = client.tunnel->host();
    link.port = client.tunnel->port();
  }
  // Through a tunnel the host and port are those of the tunnel's end, so reaching them does not
  // yet show that Redis answers; the ping is asked for in that case only.
  link.ping_after_setup = client.tunnel != nullptr;
  auto conn = co_await RedisConnection::open(std::move(link));
  if (!conn) co_return errf("Failed to connect to Redis: {}", conn.error());
  client.connection = std::move(*conn);
  co_return Result<void>{};
}

asio::awaitable<Result<RedisSource>> load_redis_source(const RedisAccess& access, std::string id) {
  co_return co_await connect::load_saved_source(access.registry, records::DataSourceKind::redis, std::move(id));
}

asio::awaitable<Result<RedisClient>> connect_source_routes(const RedisAccess& access, database::Pool pool,
                                                           std::string id, const RedisSource& source,
                                                           std::optional<std::uint16_t> db,
                                                           std::string_view fallback_log) {
  const Timeouts timeouts = access.timeouts;
  // Captures its own copies of the source, database and timeouts, so it can be run again for
  // another route without leaning on the caller's references.
  std::function<asio::awaitable<Result<RedisClient>>(std::optional<std::string>)> attempt =
      [source, db, timeouts](std::optional<std::string> proxy) {
        return attempt_connect(source, db, timeouts, std::move(proxy));
      };
  // The view is copied into a string that the callback owns, so the message does not depend on how
  // long the caller's text lives.
  const std::string log_text(fallback_log);
  std::function<void(const connect::FallbackSwitch&)> on_switch = [log_text](const connect::FallbackSwitch&) {
    log::warn(kLogTarget, "{}", log_text);
  };
  // The source's proxy setting picks the route tried first; `proxy_fallback_from` gets that route
  // together with the attempt to run and the callback for a switch.
  std::optional<std::string> first = co_await connect::first_route(source.use_proxy);
  co_return co_await connect::proxy_fallback_from<RedisClient>(std::move(first), std::move(pool), std::move(id),
                                                               std::move(attempt), std::move(on_switch));
}

asio::awaitable<Result<RedisClient>> connect_source_with_fallback(const RedisAccess& access,
                                                                  database::Pool pool, std::string id,
                                                                  const RedisSource& source,
                                                                  std::optional<std::uint16_t> db,
                                                                  std::string_view fallback_log) {
  auto client =
      co_await connect_source_routes(access, std::move(pool), std::move(id), source, db, fallback_log);
  if (!client) co_return errf("Failed to connect to Redis: {}", client.error());
  co_return std::move(*client);
}

asio::awaitable<Result<RedisClient>> connect_redis_with_fallback(const RedisAccess& access,
                                                                 database::Pool pool, std::string id,
                                                                 std::optional<std::uint16_t> db,
                                                                 std::string_view fallback_log) {
  // `id` is copied here because it is needed again below, where it is moved.
  auto source = co_await load_redis_source(access, id);
  if (!source) co_return Err{std::move(source).error()};
  co_return co_await connect_source_with_fallback(access, std::move(pool), std::move(id), *source, db,
                                                  fallback_log);
}

// ---- reading replies

Result<std::int64_t> reply_integer(RedisClient& client, const Reply& reply) {
  // Anything but an integer goes through `shape_error`, which closes the connection, so the caller
  // cannot go on with this link after the failure.
  if (reply.type() != ReplyType::integer) return shape_error(client, "expected an integer reply");
  return reply.root().integer();
}

Result<std::vector<Bytes>> reply_strings(RedisClient& client, ReplyView view) {
  // A nil reply counts as an empty list, not as an error.
  if (view.is_nil()) return std::vector<Bytes>{};
  if (!view.is_aggregate()) return shape_error(client, "expected an array reply");
  std::vector<Bytes> out;
  out.reserve(view.size());
  ReplyView item = view.first_child();
  for (std::size_t i = 0; i < view.size(); ++i, item = item.next_sibling()) {
    if (item.is_nil()) {
      // A nil item keeps its place as an empty string. The list `a`, nil, 7 becomes `a`, an empty
      // string and `7`, so callers that read the result as pairs stay aligned.
      out.emplace_back();
    } else if (item.has_bytes() && !item.is_error()) {
      out.emplace_back(item.bytes());
    } else if (item.type() == ReplyType::integer) {
      out.emplace_back(std::to_string(item.integer()));
    } else {
      return shape_error(client, "expected an array of strings");
    }
  }
  return out;
}

Result<ScanStep> reply_scan(RedisClient& client, const Reply& reply) {
  ReplyView root = reply.root();
  // The expected shape is a cursor and a list: `17` with `a` and `b` gives cursor 17 and two
  // items. SCAN, SSCAN and HSCAN share it; the last one's list holds fields and values in turn.
  if (root.type() != ReplyType::array || root.size() != 2)
    return shape_error(client, "expected a cursor and a list");
  ReplyView cursor = root.first_child();
  ReplyView items = cursor.next_sibling();
  std::optional<std::uint64_t> next;
  if (cursor.type() == ReplyType::bulk || cursor.type() == ReplyType::status)
    next = parse_u64(cursor.bytes());
  // The cursor must be readable, because it is sent back to continue and 0 marks the end of the
  // iteration; a guessed value would repeat or cut short the scan.
  if (!next) return shape_error(client, "the cursor is not a number");
  if (!items.is_aggregate()) return shape_error(client, "expected a cursor and a list");
  auto strings = reply_strings(client, items);
  if (!strings) return Err{std::move(strings).error()};
  return ScanStep{*next, std::move(*strings)};
}

std::optional<std::uint16_t> reply_database_count(const Reply& reply) {
  ReplyView root = reply.root();
  if (!root.is_aggregate()) return std::nullopt;
  auto items = root.elements();
  // A list of name, value pairs (or a map of them under the newer protocol).
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    // Looks at names only, two items apart, so a value that happens to read `databases` is not
    // mistaken for the setting. A last item without a partner is not reached.
    if (!items[i].has_bytes() || items[i].bytes() != "databases") continue;
    std::string_view v = items[i + 1].bytes();
    unsigned n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number is read into a wider type first, so 70000 is refused here instead of wrapping to
    // 4464 in 16 bits.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

// ---- steps

asio::awaitable<Result<void>> select_database(RedisClient& client, std::optional<std::uint16_t> db) {
  if (!client.connected()) co_return not_connected();
  // No database means that the connection stays on the one it has, and nothing is sent.
  if (!db) co_return Result<void>{};
  auto r = co_await send(client, "SELECT", std::to_string(*db));
  if (!r) co_return wrap("Failed to select database: ", r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> get_db_size(RedisClient& client, std::optional<std::uint16_t> db) {
  if (!client.connected()) co_return not_connected();
  // DBSIZE counts the selected database only, so the SELECT has to come first on the same
  // connection.
  auto selected = co_await select_database(client, db);
  if (!selected) co_return Err{std::move(selected).error()};
  auto r = co_await send(client, "DBSIZE");
  if (!r) co_return wrap("Failed to get database size: ", r.error());
  auto n = reply_integer(client, *r);
  if (!n) co_return wrap("Failed to get database size: ", n.error());
  co_return static_cast<std::uint64_t>(*n);
}

asio::awaitable<Result<std::string>> get_key_type(RedisClient& client, const Bytes& key) {
  if (!client.connected()) co_return not_connected();
  auto t = co_await send(client, "TYPE", key);
  if (!t) co_return wrap("Failed to get key type: ", t.error());
  // TYPE answers with a simple string, and a bulk string is accepted as well. For a key that does
  // not exist the name is `none`, which is returned like any other type.
  if (t->type() != ReplyType::status && t->type() != ReplyType::bulk)
    co_return wrap("Failed to get key type: ", shape_error(client, "expected a type name").message);
  std::string type(t->root().bytes());
  // Only strings need the second command. The whole value is fetched to tell text from binary, and
  // one that is not valid UTF-8 is reported as `hex`, a name of this program and not of Redis.
  if (type != "string") co_return type;
  auto v = co_await read_value(client, "GET", key);
  if (!v) co_return wrap("Failed to get string value: ", v.error());
  if (!text::is_valid_utf8(v->root().bytes())) co_return std::string("hex");
  co_return type;
}

asio::awaitable<Result<std::int64_t>> get_redis_key_ttl(RedisClient& client, const Bytes& key) {
  if (!client.connected()) co_return not_connected();
  auto r = co_await send(client, "TTL", key);
  if (!r) co_return wrap("Failed to get TTL: ", r.error());
  auto n = reply_integer(client, *r);
  if (!n) co_return wrap("Failed to get TTL: ", n.error());
  // Redis's special answers pass through unchanged: -1 for a key without an expiry, -2 for a key
  // that does not exist.
  co_return *n;
}

namespace {

// A value's text written as its reply is read: plain text, or the JSON text of one string written
// from the reply's bytes a piece at a time (no text of the whole value, and no list of its items,
// in between), in a block that grows in place.
class ValueText {
 public:
  // In JSON mode the opening quote is written here and the closing one in `take`, so the text is
  // complete only after `take`, which is to be called once, at the end.
  explicit ValueText(bool as_json) : as_json_(as_json) {
    if (as_json_) out_.append("\"", 1);
  }
  // Text that is UTF-8 (a separator, a score made valid).
  void text(std::string_view t) {
    if (!as_json_) return out_.append(t.data(), t.size());
    // Each piece is quoted by itself and its outer quotes are dropped, so the pieces join into one
    // JSON string. A piece `a"b` adds `a\"b`. This works because each piece is whole UTF-8.
    const std::string quoted = json::string_json(t);
    out_.append(quoted.data() + 1, quoted.size() - 2);
  }
  // A byte string as shown: valid UTF-8 as it is, any other byte by byte (0x20 to 0x7E as
  // itself, every other byte as \x and two lower-case hexadecimal digits).
  void bytes(std::string_view b) {
    // Validity is judged for the byte string as a whole: one invalid byte switches all of it to
    // the escaped form, including its newlines and any characters that were valid.
    if (text::is_valid_utf8(b)) return text(b);
    static constexpr char kDigits[] = "0123456789abcdef";
    // Works through 16 KiB of input at a time. Each byte becomes at most four characters, so
    // `piece_` stays within 64 KiB however large the value is.
    constexpr std::size_t kPiece = 16 * 1024;
    for (std::size_t at = 0; at < b.size(); at += kPiece) {
      piece_.clear();
      for (const char ch : b.substr(at, kPiece)) {
        // The cast keeps bytes from 0x80 up from being negative where `char` is signed; the shift
        // below would then give a wrong index. Byte 0xFF becomes `\xff`, and a newline becomes
        // `\x0a`.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c <= 0x7E) {
          piece_.push_back(ch);
        } else {
          const char e[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0x0F]};
          piece_.append(e, 4);
        }
      }
      // The piece is plain ASCII by now, so it meets what `text` expects; in JSON mode that call
      // escapes the backslashes once more.
      text(piece_);
    }
  }
  std::string take() {
    if (as_json_) out_.append("\"", 1);
    return out_.take();
  }

 private:
  bool as_json_;
  GrowingText out_;
  std::string piece_;
};

// The bytes of an item of a collection's reply: a string, nothing for nil, or an integer's digits.
std::optional<std::string_view> item_bytes(const ReplyView& item, std::string& digits) {
  if (item.is_nil()) return std::string_view();
  if (item.has_bytes() && !item.is_error()) return item.bytes();
  if (item.type() == ReplyType::integer) {
    // The view returned points into the caller's `digits`, so it holds only until that buffer is
    // used again. `value_by_type` keeps one buffer for each half of a pair for this reason.
    digits = std::to_string(item.integer());
    return std::string_view(digits);
  }
  return std::nullopt;
}

// The value by its type; with `as_json`, the value's text is the JSON text of one string. The
// text is written from the reply's bytes as they are, and the reply goes before the text is
// handed out.
asio::awaitable<Result<std::pair<std::string, std::string>>> value_by_type(RedisClient& client, const Bytes& key,
                                                                           bool as_json) {
  if (!client.connected()) co_return not_connected();
  auto t = co_await send(client, "TYPE", key);
  if (!t) co_return wrap("Failed to get key type: ", t.error());
  if (t->type() != ReplyType::status && t->type() != ReplyType::bulk)
    co_return wrap("Failed to get key type: ", shape_error(client, "expected a type name").message);
  std::string type(t->root().bytes());
  // Chosen together with the command, so that every later failure names the type that was being
  // read.
  std::string_view failure;
  Command c;
  if (type == "string") {
    failure = "Failed to get string value: ";
    c = {"GET", key};
  } else if (type == "hash") {
    failure = "Failed to get hash value: ";
    c = {"HGETALL", key};
  } else if (type == "list") {
    failure = "Failed to get list value: ";
    c = {"LRANGE", key, "0", "-1"};
  } else if (type == "set") {
    failure = "Failed to get set value: ";
    c = {"SMEMBERS", key};
  } else if (type == "zset") {
    failure = "Failed to get zset value: ";
    c = {"ZRANGE", key, "0", "-1", "WITHSCORES"};
  } else {
    // A type without a branch above, such as `stream`, is a successful answer whose value is this
    // sentence, and no second command is sent. A missing key ends here too, as type `none`.
    std::string value = fmt::format("Unsupported type: {}", type);
    co_return std::pair{type, as_json ? json::string_json(value) : std::move(value)};
  }
  auto r = co_await send(client, std::move(c), kValueReply);
  if (!r) co_return wrap(failure, r.error());
  // Held in an optional so that it can be freed before the function ends. `root` and the views
  // taken from it point into this reply and must not be used after the reset.
  std::optional<Reply> reply(std::move(*r));
  const ReplyView root = reply->root();
  ValueText value(as_json);
  if (type == "string") {
    // Nil is let through: the key may have been deleted between TYPE and GET, which is not a
    // protocol error.
    if (!root.is_nil() && !root.has_bytes())
      co_return wrap(failure, shape_error(client, "expected a string").message);
    const std::string_view bytes = root.bytes();
    // A text to write as it is goes out in one copy of its own size.
    if (as_json && text::is_valid_utf8(bytes)) co_return std::pair{type, json::string_json(bytes)};
    value.bytes(bytes);
  } else if (!root.is_nil()) {
    if (!root.is_aggregate()) co_return wrap(failure, shape_error(client, "expected an array reply").message);
    // Hashes and sorted sets arrive as one flat list, field then value or member then score, and
    // are read two items at a time.
    const bool pairs = type == "hash" || type == "zset";
    // The pairs of HGETALL and ZRANGE WITHSCORES two items at a time; a last item alone is left out.
    const std::size_t n = pairs ? root.size() / 2 * 2 : root.size();
    std::string first_digits, second_digits;
    ReplyView item = root.first_child();
    // Entries are joined by newlines, with none after the last. A hash with a=1 and b=2 becomes
    // `a: 1`, a newline and `b: 2`; a sorted set member m with score 1.5 becomes `1.5: m`.
    for (std::size_t i = 0; i < n; i += pairs ? 2 : 1) {
      const auto first = item_bytes(item, first_digits);
      if (!first) co_return wrap(failure, shape_error(client, "expected an array of strings").message);
      item = item.next_sibling();
      if (i > 0) value.text("\n");
      if (!pairs) {
        value.bytes(*first);
        continue;
      }
      const auto second = item_bytes(item, second_digits);
      if (!second) co_return wrap(failure, shape_error(client, "expected an array of strings").message);
      item = item.next_sibling();
      if (type == "hash") {
        value.bytes(*first);
        value.text(": ");
        value.bytes(*second);
      } else {
        // The score first, as the server wrote it; the member after.
        if (text::is_valid_utf8(*second)) {
          // A score is expected to be text, so it goes through `text` and not `bytes`; any invalid
          // part is replaced rather than shown as hexadecimal.
          value.text(*second);
        } else {
          value.text(text::to_utf8_lossy(*second));
        }
        value.text(": ");
        value.bytes(*first);
      }
    }
  }
  reply.reset();
  co_return std::pair{type, value.take()};
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, std::string>>> get_redis_value_by_type(RedisClient& client,
                                                                                     const Bytes& key) {
  // Gives the type with the plain text; binary parts are already escaped, so the text cannot be
  // turned back into the original bytes with certainty.
  co_return co_await value_by_type(client, key, false);
}

asio::awaitable<Result<std::string>> get_redis_value_json(RedisClient& client, const Bytes& key) {
  auto value = co_await value_by_type(client, key, true);
  if (!value) co_return Err{std::move(value).error()};
  // The type is dropped. For an unsupported type this is the JSON string of the sentence that says
  // so, not an error.
  co_return std::move(value->second);
}

asio::awaitable<Result<std::uint64_t>> get_key_length(RedisClient& client, const Bytes& key,
                                                      std::string_view key_type) {
  if (!client.connected()) co_return not_connected();
  struct Row {
    std::string_view type, command, failure;
  };
  // Pairs each type with the command that counts it without reading its content. For a string that
  // is the length in bytes, for the others the number of elements.
  static constexpr Row kRows[] = {
      {"string", "STRLEN", "Failed to get string length: "},
      {"list", "LLEN", "Failed to get list length: "},
      {"set", "SCARD", "Failed to get set cardinality: "},
      {"zset", "ZCARD", "Failed to get zset cardinality: "},
      {"hash", "HLEN", "Failed to get hash length: "},
      {"stream", "XLEN", "Failed to get stream length: "},
  };
  for (const Row& row : kRows) {
    if (row.type != key_type) continue;
    auto r = co_await send(client, std::string(row.command), key);
    if (!r) co_return wrap(row.failure, r.error());
    auto n = reply_integer(client, *r);
    if (!n) co_return wrap(row.failure, n.error());
    co_return static_cast<std::uint64_t>(*n);
  }
  // A type outside the table gives 0 without asking the server, so 0 does not prove that the key
  // is empty.
  co_return std::uint64_t{0};
}

asio::awaitable<Result<bool>> key_exists(RedisClient& client, const Bytes& key) {
  if (!client.connected()) co_return not_connected();
  auto r = co_await send(client, "EXISTS", key);
  if (!r) co_return wrap("Failed to check key existence: ", r.error());
  auto n = reply_integer(client, *r);
  if (!n) co_return wrap("Failed to check key existence: ", n.error());
  // EXISTS counts the keys found; with one key named it answers 0 or 1.
  co_return *n != 0;
}

asio::awaitable<Result<std::vector<Bytes>>> get_list_range(RedisClient& client, const Bytes& key,
                                                           std::int64_t start, std::int64_t stop) {
  if (!client.connected()) co_return not_connected();
  // Both ends are included and negative positions count from the tail: 0 and 99 read up to 100
  // items, 0 and -1 the whole list. A range past the end gives an empty list.
  auto r = co_await read_value(client, "LRANGE", key, std::to_string(start), std::to_string(stop));
  if (!r) co_return wrap("Failed to get list range: ", r.error());
  auto items = reply_strings(client, r->root());
  if (!items) co_return wrap("Failed to get list range: ", items.error());
  co_return std::move(*items);
}

asio::awaitable<Result<ScanStep>> scan_set(RedisClient& client, const Bytes& key, std::uint64_t cursor,
                                           std::uint64_t count) {
  if (!client.connected()) co_return not_connected();
  // Start with cursor 0 and pass back the returned one until it is 0 again. `count` is a hint to
  // the server, so a step may bring more, fewer or no members, and a member may come twice.
  auto r = co_await read_value(client, "SSCAN", key, std::to_string(cursor), "COUNT", std::to_string(count));
  if (!r) co_return wrap("Failed to scan set: ", r.error());
  auto step = reply_scan(client, *r);
  if (!step) co_return wrap("Failed to scan set: ", step.error());
  co_return std::move(*step);
}

asio::awaitable<Result<std::vector<Bytes>>> get_zset_range(RedisClient& client, const Bytes& key,
                                                           std::int64_t start, std::int64_t stop) {
  if (!client.connected()) co_return not_connected();
  auto r =
      co_await read_value(client, "ZRANGE", key, std::to_string(start), std::to_string(stop), "WITHSCORES");
  if (!r) co_return wrap("Failed to get zset range: ", r.error());
  auto items = reply_strings(client, r->root());
  if (!items) co_return wrap("Failed to get zset range: ", items.error());
  co_return std::move(*items);
}

asio::awaitable<Result<ScanStep>> scan_hash(RedisClient& client, const Bytes& key, std::uint64_t cursor,
                                            std::uint64_t count) {
  if (!client.connected()) co_return not_connected();
  // Items come as field, value, field, value: a step over 5 fields holds 10 strings. The cursor
  // works as in `scan_set`.
  auto r = co_await read_value(client, "HSCAN", key, std::to_string(cursor), "COUNT", std::to_string(count));
  if (!r) co_return wrap("Failed to scan hash: ", r.error());
  auto step = reply_scan(client, *r);
  if (!step) co_return wrap("Failed to scan hash: ", step.error());
  co_return std::move(*step);
}

asio::awaitable<Result<std::vector<StreamEntryBytes>>> get_stream_entries(RedisClient& client,
                                                                          const Bytes& key,
                                                                          const Bytes& start_id,
                                                                          std::uint64_t count) {
  if (!client.connected()) co_return not_connected();
  // XRANGE includes `start_id` itself and `+` is the newest entry. Asking again from the last id
  // received would therefore return that entry a second time.
  auto r = co_await read_value(client, "XRANGE", key, start_id, "+", "COUNT", std::to_string(count));
  constexpr std::string_view kFailure = "Failed to get stream entries: ";
  if (!r) co_return wrap(kFailure, r.error());
  ReplyView root = r->root();
  std::vector<StreamEntryBytes> out;
  // No stream data is an empty list, not an error.
  if (root.is_nil()) co_return out;
  if (!root.is_aggregate())
    co_return wrap(kFailure, shape_error(client, "expected a list of entries").message);
  out.reserve(root.size());
  for (ReplyView entry : root.elements()) {
    // Each entry is an id and a flat list of its fields and values, for instance `1-0` with `f`,
    // `v`. One entry of another shape fails the whole call and closes the connection.
    if (!entry.is_aggregate() || entry.size() != 2)
      co_return wrap(kFailure, shape_error(client, "expected an entry id and its fields").message);
    ReplyView id = entry.first_child();
    if (!id.has_bytes() || id.is_error())
      co_return wrap(kFailure, shape_error(client, "expected an entry id").message);
    // A nil in place of the fields becomes an empty list through `reply_strings`, so the entry is
    // kept with its id alone.
    auto flat = reply_strings(client, id.next_sibling());
    if (!flat) co_return wrap(kFailure, flat.error());
    out.push_back(StreamEntryBytes{Bytes(id.bytes()), std::move(*flat)});
  }
  co_return out;
}

asio::awaitable<Result<ScanStep>> scan_keys(RedisClient& client, std::optional<std::uint16_t> db,
                                            std::uint64_t cursor, const Bytes& pattern, std::uint64_t count) {
  if (!client.connected()) co_return not_connected();
  // Without `db` the scan runs on the database the connection is on, so a caller continuing with a
  // cursor must keep to the same database.
  auto selected = co_await select_database(client, db);
  if (!selected) co_return Err{std::move(selected).error()};
  // One SCAN step only. MATCH filters after the server has picked its keys, so the list can be
  // empty while the cursor is not 0; only cursor 0 means the end.
  auto r = co_await send(client, command_of("SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT",
                                            std::to_string(count)),
                         kScanReply);
  if (!r) co_return wrap("Failed to scan keys: ", r.error());
  auto step = reply_scan(client, *r);
  if (!step) co_return wrap("Failed to scan keys: ", step.error());
  co_return std::move(*step);
}

asio::awaitable<Result<KeySearch>> search_keys(RedisClient& client, std::optional<std::uint16_t> db,
                                               Bytes pattern, std::uint64_t limit, std::uint64_t max_scan) {
  if (!client.connected()) co_return not_connected();
  // Selected once, before the loop: the setting stays with the connection for all the steps that
  // follow.
  auto selected = co_await select_database(client, db);
  if (!selected) co_return Err{std::move(selected).error()};
  KeySearch found;
  std::vector<Bytes>& keys = found.keys;
  std::uint64_t read = 0;
  std::uint64_t cursor = 0;
  for (;;) {
    // `pattern` is copied into each command, not moved, because the next pass needs it again.
    auto r = co_await send(client, command_of("SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", "1000"),
                           kScanReply);
    if (!r) co_return wrap("Failed to scan keys: ", r.error());
    auto step = reply_scan(client, *r);
    if (!step) co_return wrap("Failed to scan keys: ", step.error());
    read += step->items.size();
    for (Bytes& k : step->items) keys.push_back(std::move(k));
    cursor = step->cursor;
    if (keys.size() >= limit) {
      // Steps are appended whole and can overshoot. With a limit of 1000, 900 keys held and 300
      // new ones make 1200, which are cut back to 1000.
      keys.resize(static_cast<std::size_t>(limit));
      found.has_more = true;
      break;
    }
    if (read >= max_scan) {
      // Stopped before the end of the iteration: more keys may match.
      found.has_more = cursor != 0;
      break;
    }
    // The server has gone through the whole database. With any other cursor the loop goes on, even
    // if this step matched nothing.
    if (cursor == 0) break;
  }
  co_return found;
}

}  // namespace vn::redis
