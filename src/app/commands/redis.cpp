/*
 * Connects the Redis commands to the Redis kind. Each coroutine decodes its arguments in order,
 * stops at the first that fails, and awaits the kind with an access object made by access_of.
 * Typed results go through reply_of, which turns a value into JSON text and passes an error on;
 * get_redis_key_value and sync_redis_keys go without it, the first having its text already and the
 * second answering null. Defaults are filled in only for scanning and searching.
 */
#include "app/commands/redis.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/connection.h"
#include "app/services.h"
#include "json/record.h"
#include "kinds/redis/commands.h"
#include "kinds/redis/mirror.h"

namespace vn::app::commands {
namespace {

// Builds a new access for each call and sets only the registry; other members keep the defaults
// RedisAccess gives them. `call.services` must not be null.
redis::RedisAccess access_of(const Invocation& call) {
  redis::RedisAccess access;
  access.registry = registry_context(*call.services);
  return access;
}

// T is whatever the kind function yields on success; json::to_text must accept it.
template <class T>
CommandResult reply_of(Result<T> r) {
  // The error is moved out and wrapped again, because a Result<T> is not in general a
  // CommandResult.
  if (!r) return Err{std::move(r).error()};
  return json::to_text(*r);
}

}  // namespace

asio::awaitable<CommandResult> get_redis_db_size(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  // The type can hold 0 to 65535. A missing `db` is not turned into 0 here: the kind sees an unset
  // optional.
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(co_await redis::get_redis_db_size(access_of(call), std::move(id), db));
}

asio::awaitable<CommandResult> get_redis_key_info(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(co_await redis::get_redis_key_info(access_of(call), std::move(id), std::move(key), db));
}

asio::awaitable<CommandResult> get_redis_key_value(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  // The value's text is the reply as it is: a long value is not copied once more.
  co_return co_await redis::get_redis_key_value_json(access_of(call), std::move(id), std::move(key), db);
}

asio::awaitable<CommandResult> get_redis_key_length(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  // `keyType` comes from the caller and is handed on as given; nothing here compares it with the
  // stored key.
  auto key_type = VN_CO_TRY(call.args.required<std::string>("keyType"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(co_await redis::get_redis_key_length(access_of(call), std::move(id), std::move(key),
                                                          std::move(key_type), db));
}

asio::awaitable<CommandResult> check_redis_key_exists(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(
      co_await redis::check_redis_key_exists(access_of(call), std::move(id), std::move(key), db));
}

asio::awaitable<CommandResult> get_redis_list_range(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  // The bounds are signed and not checked here: start = 0 and stop = -1 reach the kind as given,
  // the pair that Redis itself reads as the whole list.
  auto start = VN_CO_TRY(call.args.required<std::int64_t>("start"));
  auto stop = VN_CO_TRY(call.args.required<std::int64_t>("stop"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(
      co_await redis::get_redis_list_range(access_of(call), std::move(id), std::move(key), start, stop, db));
}

asio::awaitable<CommandResult> get_redis_set_members(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  // Cursor and count are required, unlike in scan_redis_keys, so the caller must send the first
  // cursor itself.
  auto cursor = VN_CO_TRY(call.args.required<std::uint64_t>("cursor"));
  auto count = VN_CO_TRY(call.args.required<std::uint64_t>("count"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(co_await redis::get_redis_set_members(access_of(call), std::move(id), std::move(key),
                                                           cursor, count, db));
}

asio::awaitable<CommandResult> get_redis_zset_range(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  auto start = VN_CO_TRY(call.args.required<std::int64_t>("start"));
  auto stop = VN_CO_TRY(call.args.required<std::int64_t>("stop"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(
      co_await redis::get_redis_zset_range(access_of(call), std::move(id), std::move(key), start, stop, db));
}

// Takes the arguments of get_redis_set_members in the same order; only the kind function differs.
asio::awaitable<CommandResult> get_redis_hash_fields(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  auto cursor = VN_CO_TRY(call.args.required<std::uint64_t>("cursor"));
  auto count = VN_CO_TRY(call.args.required<std::uint64_t>("count"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(co_await redis::get_redis_hash_fields(access_of(call), std::move(id), std::move(key),
                                                           cursor, count, db));
}

asio::awaitable<CommandResult> get_redis_stream_entries(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto key = VN_CO_TRY(call.args.required<std::string>("key"));
  // The start id is text, since a Redis stream id such as 1-0 has two parts and is not a plain
  // integer.
  auto start_id = VN_CO_TRY(call.args.required<std::string>("startId"));
  auto count = VN_CO_TRY(call.args.required<std::uint64_t>("count"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  co_return reply_of(co_await redis::get_redis_stream_entries(access_of(call), std::move(id), std::move(key),
                                                              std::move(start_id), count, db));
}

asio::awaitable<CommandResult> scan_redis_keys(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto pattern = VN_CO_TRY(call.args.required<std::string>("pattern"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  auto cursor = VN_CO_TRY(call.args.optional<std::uint64_t>("cursor"));
  auto count = VN_CO_TRY(call.args.optional<std::uint64_t>("count"));
  // Missing values become cursor 0, where a Redis SCAN begins, and count 500. With cursor = 42 and
  // no count the kind gets 42 and 500. An explicit count of 0 is kept, as value_or replaces only
  // an unset optional.
  co_return reply_of(co_await redis::scan_redis_keys(access_of(call), std::move(id), std::move(pattern), db,
                                                     cursor.value_or(0), count.value_or(500)));
}

asio::awaitable<CommandResult> search_redis_keys(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto pattern = VN_CO_TRY(call.args.required<std::string>("pattern"));
  auto db = VN_CO_TRY(call.args.optional<std::uint16_t>("db"));
  auto limit = VN_CO_TRY(call.args.optional<std::uint64_t>("limit"));
  auto max_scan = VN_CO_TRY(call.args.optional<std::uint64_t>("maxScan"));
  // Two separate limits: with limit = 20 and no maxScan the kind gets 20 and 50000. Both are
  // uint64 and adjacent, so swapping them would still compile.
  co_return reply_of(co_await redis::search_redis_keys(access_of(call), std::move(id), std::move(pattern), db,
                                                       limit.value_or(500), max_scan.value_or(50000)));
}

asio::awaitable<CommandResult> sync_redis_keys(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  redis::MirrorOptions options;
  if (EventEmitter* events = call.services->events) {
    // The lambda copies the pointer, because the variable `events` ends with this block while the
    // callback lives on in the options. The emitter itself must outlive the sync.
    options.emit = [events](std::string_view event, std::string payload) {
      events->emit(event, std::move(payload));
    };
  }
  auto done = co_await redis::sync_redis_keys(access_of(call), std::move(options), std::move(id));
  // Only failure carries anything back to the caller; on success the reply is null.
  if (!done) co_return Err{std::move(done).error()};
  co_return null_reply();
}

}  // namespace vn::app::commands
