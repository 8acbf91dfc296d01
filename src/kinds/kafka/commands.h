#pragma once

// The Kafka commands: each runs the source command frame around one client operation and
// answers the bare JSON array. A failure falls back to the other proxy mode only when it came
// from the network (the client's transport, resolve and deadline failures, the tunnel's), never
// on what the cluster answered, and never on an authentication text alone.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/kafka/client.h"
#include "registry/context.h"

namespace vn::kinds::kafka {

asio::awaitable<Result<std::string>> get_kafka_topics(registry::Context ctx, std::string id,
                                                      KafkaTimings timings = {});
asio::awaitable<Result<std::string>> get_kafka_partitions(registry::Context ctx, std::string id,
                                                          std::string topic, KafkaTimings timings = {});
// Cancellable by cancel_datasource_query with the data source's id; each attempt registers anew.
asio::awaitable<Result<std::string>> get_kafka_messages(registry::Context ctx, std::string id, std::string topic,
                                                        std::int32_t partition,
                                                        std::optional<std::int64_t> start_offset,
                                                        std::optional<std::uint64_t> limit,
                                                        KafkaTimings timings = {});

}  // namespace vn::kinds::kafka
