#pragma once

// The five RocketMQ browse commands: each runs the source command frame around one operation and
// answers the bare JSON array. Only a failure on the way to the cluster switches the proxy mode;
// a server's answer never does, whatever its remark says.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "registry/context.h"

namespace vn::kinds::rocketmq {

asio::awaitable<Result<std::string>> get_rocketmq_topics(registry::Context ctx, std::string id);
asio::awaitable<Result<std::string>> get_rocketmq_topic_queues(registry::Context ctx, std::string id,
                                                               std::string topic);
// Cancellable by cancel_datasource_query with the data source's id ("查询已取消").
asio::awaitable<Result<std::string>> get_rocketmq_messages(registry::Context ctx, std::string id, std::string topic,
                                                           std::int32_t queue_id,
                                                           std::optional<std::int64_t> start_offset,
                                                           std::optional<std::uint64_t> limit);
asio::awaitable<Result<std::string>> get_rocketmq_consumer_groups(registry::Context ctx, std::string id);
// Cancellable as the messages are.
asio::awaitable<Result<std::string>> get_rocketmq_consumer_group_progress(registry::Context ctx, std::string id,
                                                                          std::string group, std::string topic);

}  // namespace vn::kinds::rocketmq
