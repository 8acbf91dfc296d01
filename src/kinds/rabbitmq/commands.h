#pragma once

// The RabbitMQ commands: each runs the source command frame around one management API call
// on the data source's virtual host and answers the bare JSON array.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "registry/context.h"

namespace vn::kinds::rabbitmq {

asio::awaitable<Result<std::string>> get_rabbitmq_queues(registry::Context ctx, std::string id);
asio::awaitable<Result<std::string>> get_rabbitmq_exchanges(registry::Context ctx, std::string id);
// `count` already checked against 0..kMaxPeekCount.
asio::awaitable<Result<std::string>> get_rabbitmq_queue_messages(registry::Context ctx, std::string id,
                                                                 std::string queue,
                                                                 std::optional<std::int32_t> count);

}  // namespace vn::kinds::rabbitmq
