#pragma once

// The Redis browsing commands and the key mirror: each decodes its arguments in order and hands
// them to the Redis kind.

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_redis_db_size(Invocation call);
asio::awaitable<CommandResult> get_redis_key_info(Invocation call);
asio::awaitable<CommandResult> get_redis_key_value(Invocation call);
asio::awaitable<CommandResult> get_redis_key_length(Invocation call);
asio::awaitable<CommandResult> check_redis_key_exists(Invocation call);
asio::awaitable<CommandResult> get_redis_list_range(Invocation call);
asio::awaitable<CommandResult> get_redis_set_members(Invocation call);
asio::awaitable<CommandResult> get_redis_zset_range(Invocation call);
asio::awaitable<CommandResult> get_redis_hash_fields(Invocation call);
asio::awaitable<CommandResult> get_redis_stream_entries(Invocation call);
asio::awaitable<CommandResult> scan_redis_keys(Invocation call);
asio::awaitable<CommandResult> search_redis_keys(Invocation call);
asio::awaitable<CommandResult> sync_redis_keys(Invocation call);

}  // namespace vn::app::commands
