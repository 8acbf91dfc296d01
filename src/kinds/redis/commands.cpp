/*
 * Runs the Redis commands: each call gets the local database pool, opens a client of its own for
 * the saved source, runs its step on it and shapes the reply into records or text. No client
 * outlives its call, so a scan's position survives only in the cursor handed back to the caller.
 * Errors from the pool or the connect pass through unchanged, while a failed main step gets a
 * prefix naming it. The size query and the key scan race the operation deadline, the key scan and
 * the key search can be cancelled by id, and the other commands set no limit of their own here.
 */
#include "kinds/redis/commands.h"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "net/step_deadline.h"
#include "query/cancellation.h"
#include "records/conversions.h"
#include "runtime/race.h"
#include "text/hex.h"

namespace vn::redis {
namespace {

// The cast drops the fraction: a deadline of 10'000 ms reads "10s", and one of 1'500 ms would read
// "1s".
Err timed_out(const RedisAccess& access) {
  return errf("Redis operation timed out after {}s",
              std::chrono::duration_cast<std::chrono::seconds>(access.operation_deadline).count());
}

// The inner text goes in as an argument, not as part of the format, so braces in a server's
// message are printed as they are.
Err wrap(std::string_view prefix, const std::string& inner) {
  return errf("{}{}", prefix, inner);
}

// Takes its arguments by value so that the coroutine's frame owns them while the deadline runner
// drives it.
asio::awaitable<Result<std::uint64_t>> db_size_work(RedisAccess access, database::Pool pool, std::string id,
                                                    Db db) {
  auto client = co_await connect_redis_with_fallback(access, std::move(pool), std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto n = co_await get_db_size(*client, db);
  if (!n) co_return wrap("Failed to get database size: ", n.error());
  co_return *n;
}

// The whole scan as one unit of work, connect included, so that the deadline and the cancel in
// scan_redis_keys cover the connect and its proxy retry too.
asio::awaitable<Result<records::RedisKeyPage>> scan_work(RedisAccess access, database::Pool pool,
                                                         std::string id, std::string pattern, Db db,
                                                         std::uint64_t cursor, std::uint64_t count) {
  auto client = co_await connect_redis_with_fallback(access, std::move(pool), std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto step = co_await scan_keys(*client, db, cursor, pattern, count);
  if (!step) co_return wrap("Failed to scan keys: ", step.error());
  co_return records::redis_key_page(step->cursor, records::redis_key_names_text(step->items));
}

// Owns the client: the connection lives in this coroutine's frame and closes when the frame is
// destroyed, whether the search finished or not.
asio::awaitable<Result<KeySearch>> search_work(RedisClient client, Db db, std::string pattern,
                                               std::uint64_t limit, std::uint64_t max_scan) {
  co_return co_await search_keys(client, db, std::move(pattern), limit, max_scan);
}

// The local pool, then the source's client (their texts unchanged).
asio::awaitable<Result<RedisClient>> open_client(const RedisAccess& access, std::string id, Db db) {
  // `access` is only a reference here. It stays valid because callers await this at once and hold
  // their own copy in their frame; starting it detached would need a copy.
  auto pool = co_await registry::pool_of(access.registry);
  if (!pool) co_return Err{std::move(pool).error()};
  co_return co_await connect_redis_with_fallback(access, std::move(*pool), std::move(id), db);
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> get_redis_db_size(RedisAccess access, std::string id, Db db) {
  auto pool = co_await registry::pool_of(access.registry);
  if (!pool) co_return Err{std::move(pool).error()};
  // The result is nested: an empty outer value means the deadline passed, otherwise the inner one
  // is the work's own answer or error. The pool was obtained before this, so that wait does not
  // count against the deadline.
  auto r = co_await runtime::with_deadline(db_size_work(access, std::move(*pool), std::move(id), db),
                                           access.operation_deadline);
  if (!r) co_return timed_out(access);
  co_return std::move(*r);
}

asio::awaitable<Result<records::RedisKeyInfo>> get_redis_key_info(RedisAccess access, std::string id,
                                                                  std::string key, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto type = co_await get_key_type(*client, key);
  if (!type) co_return wrap("Failed to get key type: ", type.error());
  auto ttl = co_await get_redis_key_ttl(*client, key);
  // A failed TTL read does not fail the command: the type is still returned, with -1 as the TTL.
  // Redis itself answers -1 for a key without expiry, so the caller cannot tell the two apart.
  // `key` is moved only here, after both reads have used it.
  co_return records::RedisKeyInfo{std::move(key), std::move(*type), ttl ? *ttl : -1};
}

asio::awaitable<Result<std::string>> get_redis_key_value(RedisAccess access, std::string id, std::string key,
                                                         Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto value = co_await get_redis_value_by_type(*client, key);
  if (!value) co_return wrap("Failed to get key value: ", value.error());
  // Only the value text is returned; the type in `first` is dropped.
  co_return std::move(value->second);
}

asio::awaitable<Result<std::string>> get_redis_key_value_json(RedisAccess access, std::string id,
                                                              std::string key, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto value = co_await get_redis_value_json(*client, key);
  if (!value) co_return wrap("Failed to get key value: ", value.error());
  co_return std::move(*value);
}

asio::awaitable<Result<std::uint64_t>> get_redis_key_length(RedisAccess access, std::string id,
                                                            std::string key, std::string key_type, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  // The type is the caller's word, not asked of the server again in this function.
  auto n = co_await get_key_length(*client, key, key_type);
  if (!n) co_return wrap("Failed to get key length: ", n.error());
  co_return *n;
}

asio::awaitable<Result<bool>> check_redis_key_exists(RedisAccess access, std::string id, std::string key,
                                                     Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto found = co_await key_exists(*client, key);
  if (!found) co_return wrap("Failed to check key existence: ", found.error());
  co_return *found;
}

asio::awaitable<Result<std::vector<std::string>>> get_redis_list_range(RedisAccess access, std::string id,
                                                                       std::string key, std::int64_t start,
                                                                       std::int64_t stop, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto items = co_await get_list_range(*client, key, start, stop);
  if (!items) co_return wrap("Failed to get list range: ", items.error());
  // Each item is replaced in place by its display text, so order and count stay those of the
  // reply.
  for (std::string& item : *items) item = records::redis_value_text(item);
  co_return std::move(*items);
}

asio::awaitable<Result<records::RedisSetPage>> get_redis_set_members(RedisAccess access, std::string id,
                                                                     std::string key, std::uint64_t cursor,
                                                                     std::uint64_t count, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto step = co_await scan_set(*client, key, cursor, count);
  if (!step) co_return wrap("Failed to scan set: ", step.error());
  for (std::string& item : step->items) item = records::redis_value_text(item);
  // The cursor goes back with the page, and the caller passes it in again to continue. `count`
  // need not match the number of members returned.
  co_return records::redis_set_page(step->cursor, std::move(step->items));
}

asio::awaitable<Result<std::vector<records::RedisZsetMember>>> get_redis_zset_range(
    RedisAccess access, std::string id, std::string key, std::int64_t start, std::int64_t stop, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto flat = co_await get_zset_range(*client, key, start, stop);
  if (!flat) co_return wrap("Failed to get zset range: ", flat.error());
  // The reply alternates member and score; the conversion pairs them up.
  co_return records::redis_zset_members(*flat);
}

asio::awaitable<Result<records::RedisHashPage>> get_redis_hash_fields(RedisAccess access, std::string id,
                                                                      std::string key, std::uint64_t cursor,
                                                                      std::uint64_t count, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto step = co_await scan_hash(*client, key, cursor, count);
  if (!step) co_return wrap("Failed to scan hash: ", step.error());
  std::vector<records::RedisHashField> fields;
  fields.reserve(step->items.size() / 2);
  // Fields and values alternate, so the step is two. Testing `i + 1` keeps the second read in
  // range: 5 items give the pairs 0-1 and 2-3 and leave the last one out, and an empty reply gives
  // none, where `size() - 1` would wrap around.
  for (std::size_t i = 0; i + 1 < step->items.size(); i += 2) {
    fields.push_back(
        {records::redis_value_text(step->items[i]), records::redis_value_text(step->items[i + 1])});
  }
  co_return records::redis_hash_page(step->cursor, std::move(fields));
}

asio::awaitable<Result<std::vector<records::RedisStreamEntry>>> get_redis_stream_entries(
    RedisAccess access, std::string id, std::string key, std::string start_id, std::uint64_t count, Db db) {
  auto client = co_await open_client(access, std::move(id), db);
  if (!client) co_return Err{std::move(client).error()};
  auto entries = co_await get_stream_entries(*client, key, start_id, count);
  if (!entries) co_return wrap("Failed to get stream entries: ", entries.error());
  std::vector<records::RedisStreamEntry> out;
  out.reserve(entries->size());
  // One record per entry, in the order of the reply, built from its id and its flat list.
  for (const auto& e : *entries) out.push_back(records::redis_stream_entry_from_reply(e.id, e.flat));
  co_return out;
}

asio::awaitable<Result<records::RedisKeyPage>> scan_redis_keys(RedisAccess access, std::string id,
                                                               std::string pattern, Db db,
                                                               std::uint64_t cursor, std::uint64_t count) {
  auto pool = co_await registry::pool_of(access.registry);
  if (!pool) co_return Err{std::move(pool).error()};
  // One race for the whole call: the work against a cancel of the registered token, under the
  // command's deadline. The registration ends with the run however it ends, the deadline included.
  query::detail::Registration registration(query::query_cancellations(), id);
  // A copy of the token, used both to stop the race and, after it, to tell a cancelled run from
  // one that failed by itself.
  const runtime::CancellationToken stop = registration.token;
  // Three layers come back: `r` is empty when the deadline passed, `*r` when the cancel won, and
  // `**r` is the work's own result. They must be tested in that order, since each is reached
  // through the one before.
  auto r = co_await net::within(
      access.operation_deadline,
      runtime::race(scan_work(access, std::move(*pool), id, std::move(pattern), db, cursor, count), stop));
  if (!r) co_return timed_out(access);
  // Work that still answered once stopped failed because it was stopped (its socket closed).
  if (!*r || (stop.is_cancelled() && !**r)) co_return Err{std::string(query::kQueryCancelledText)};
  // A page that was complete when the cancel arrived is still returned, and an error without a
  // cancel keeps its own text.
  co_return std::move(**r);
}

asio::awaitable<Result<records::RedisKeySearchResult>> search_redis_keys(RedisAccess access, std::string id,
                                                                         std::string pattern, Db db,
                                                                         std::uint64_t limit,
                                                                         std::uint64_t max_scan) {
  auto pool = co_await registry::pool_of(access.registry);
  if (!pool) co_return Err{std::move(pool).error()};
  // `id` is copied, not moved, because the cancellable run below registers under it. Connecting
  // happens before that run, so a cancel by this id reaches only the search itself.
  auto client = co_await connect_redis_with_fallback(access, std::move(*pool), id, db);
  if (!client) co_return Err{std::move(client).error()};
  // The client moves into the work, so this function must not use it afterwards. No operation
  // deadline applies: `limit` and `max_scan` are what bound the search.
  auto found = co_await query::run_cancellable<KeySearch>(
      id, search_work(std::move(*client), db, std::move(pattern), limit, max_scan));
  if (!found) co_return wrap("Failed to search keys: ", found.error());
  records::RedisKeySearchResult result;
  // Names are matched and collected as raw bytes and turned into text only here, for the answer.
  result.keys = records::redis_key_names_text(found->keys);
  result.has_more = found->has_more;
  co_return result;
}

}  // namespace vn::redis
