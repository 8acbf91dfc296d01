#pragma once

// What the RocketMQ commands, the connector and the topic sync ask of a cluster: the brokers
// from the name server's cluster table, a topic's queue ids from its route, a queue's offsets,
// one pull of messages, the topic and consumer-group tables and a group's progress. Every
// request opens its own connection (a pull: one per broker for its heartbeat and pull).
//
// Every broker of the cluster table is read, each at its address under id "0" (else "1"),
// reached at the name server's host on the port it registered; the first broker is the first
// such name in byte order. A queue id stands for that queue on every broker whose part of the
// topic's route has it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "records/rocketmq.h"
#include "wire/rocketmq/client.h"
#include "wire/rocketmq/message.h"

namespace vn::kinds::rocketmq {

// The consumer group the browsing pulls announce and use.
inline constexpr std::string_view kBrowseGroup = "Varnitude_Browse";
// Most queue ids a route may give (one request per queue id and more in the progress).
inline constexpr std::int64_t kMaxRouteQueues = 65'536;
// Frames of other requests read past while waiting for the pull's answer.
inline constexpr int kMaxForeignFrames = 1'024;

struct RocketMQSettings {
  std::string name_server_address;    // host:port
  std::optional<std::string> proxy;   // every connection through this SOCKS5 proxy
  std::optional<std::string> params;  // held, not read
  wire::rocketmq::RemotingDeadlines deadlines;
  // The whole message pull, every broker and every frame read past included: each step's own
  // deadline does not bound a broker that keeps sending other frames.
  std::chrono::milliseconds pull_deadline{30'000};
  // The whole progress of a consumer group: every offset request of every queue, and the broker
  // list and route before them (one request waits up to its own deadlines, three a queue).
  std::chrono::milliseconds progress_deadline{60'000};
};

struct BrokerEntry {
  std::string name;
  std::string address;  // the name server's host, a colon, the broker's port text
  bool operator==(const BrokerEntry&) const = default;
};

// "Failed to get broker cluster info: {}", "Empty response body", "Failed to parse cluster info:
// {}", "No brokers found in cluster", or the client's texts.
asio::awaitable<Result<std::vector<BrokerEntry>>> list_rocketmq_brokers(RocketMQSettings s);

// The queue ids 0..n-1 for the largest read-queue count of the route (never empty).
// "Failed to get topic route: {}", "Empty response body for route", "Failed to parse route: {}".
asio::awaitable<Result<std::vector<std::int32_t>>> get_rocketmq_topic_route(RocketMQSettings s, std::string topic);

// "Failed to get max offset: {}", "No offset in response".
asio::awaitable<Result<std::int64_t>> get_rocketmq_max_offset(RocketMQSettings s, std::string host,
                                                              std::uint16_t port, std::string topic,
                                                              std::int32_t queue_id, std::int32_t opaque);

// One batch of one queue (`limit` none: 50) from each broker that holds it, in cluster order
// (one broker: no route is asked). "Failed to pull messages: {}" for an answer that refuses
// without a body, the decoder's text, the heartbeat's and pull's write texts; "Failed to pull
// messages: timed out after {} ms" when the whole pull passes the settings' pull deadline.
asio::awaitable<Result<wire::rocketmq::RocketMQMessageBatch>> pull_rocketmq_message_batch(
    RocketMQSettings s, std::string topic, std::int32_t queue_id, std::optional<std::int64_t> start_offset,
    std::optional<std::uint64_t> limit);
// The same batch decoded into records.
asio::awaitable<Result<std::vector<records::RocketMQMessage>>> pull_rocketmq_messages(
    RocketMQSettings s, std::string topic, std::int32_t queue_id, std::optional<std::int64_t> start_offset,
    std::optional<std::uint64_t> limit);

// Every broker's topics without the system ones, by name (one broker's failure fails the
// list). "Failed to get topics: {}", "Empty response body for topics", "Failed to parse
// topics: {}".
asio::awaitable<Result<std::vector<records::RocketMQTopic>>> list_rocketmq_topics(RocketMQSettings s);

// Every broker's groups, by name. "Failed to get consumer groups: {}", "Empty response body
// for consumer groups", "Failed to parse consumer groups: {}".
asio::awaitable<Result<std::vector<records::RocketMQConsumerGroup>>> fetch_rocketmq_consumer_groups(
    RocketMQSettings s);

// One row per queue id of the route, the totals of the brokers that hold it. An offset that
// cannot be read is -1, and so is the lag then; only the broker list and the route fail the
// whole, and the settings' progress deadline: "Failed to get consumer group progress: timed out
// after {} ms".
asio::awaitable<Result<std::vector<records::RocketMQQueueProgress>>> fetch_rocketmq_group_progress(
    RocketMQSettings s, std::string topic, std::string group);

bool is_reserved_topic(std::string_view name);
bool is_reserved_group(std::string_view name);

// The heartbeat body announcing the browsing consumer of `topic`.
std::string heartbeat_body(std::string_view topic);

}  // namespace vn::kinds::rocketmq
