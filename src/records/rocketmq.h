#pragma once

// The RocketMQ records the browse commands answer with, each written as one compact JSON object
// with its members always present (an absent text as null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace vn::records {

struct RocketMQMessage {
  std::int32_t queue_id = 0;
  std::int64_t queue_offset = 0;
  std::string born_timestamp;
  std::string body;
  std::string topic;
  std::optional<std::string> tags;
  std::optional<std::string> keys;
  std::string store_timestamp;
  bool operator==(const RocketMQMessage&) const = default;
};

struct RocketMQTopic {
  std::string topic_name;
  std::int32_t read_queue_nums = 8;
  std::int32_t write_queue_nums = 8;
  std::int32_t perm = 6;
  bool operator==(const RocketMQTopic&) const = default;
};

struct RocketMQConsumerGroup {
  std::string group_name;
  bool operator==(const RocketMQConsumerGroup&) const = default;
};

struct RocketMQQueueProgress {
  std::int32_t queue_id = 0;
  std::int64_t consumer_offset = -1;
  std::int64_t min_offset = -1;
  std::int64_t max_offset = -1;
  std::int64_t lag = -1;
  bool operator==(const RocketMQQueueProgress&) const = default;
};

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::RocketMQMessage> {
  using M = vn::records::RocketMQMessage;
  static constexpr std::string_view name = "RocketMQMessage";
  static constexpr auto fields =
      std::tuple{field("queue_id", &M::queue_id),         field("queue_offset", &M::queue_offset),
                 field("born_timestamp", &M::born_timestamp), field("body", &M::body),
                 field("topic", &M::topic),               field("tags", &M::tags),
                 field("keys", &M::keys),                 field("store_timestamp", &M::store_timestamp)};
};

template <>
struct vn::json::Record<vn::records::RocketMQTopic> {
  using T = vn::records::RocketMQTopic;
  static constexpr std::string_view name = "RocketMQTopic";
  static constexpr auto fields =
      std::tuple{field("topic_name", &T::topic_name), field("read_queue_nums", &T::read_queue_nums),
                 field("write_queue_nums", &T::write_queue_nums), field("perm", &T::perm)};
};

template <>
struct vn::json::Record<vn::records::RocketMQConsumerGroup> {
  using G = vn::records::RocketMQConsumerGroup;
  static constexpr std::string_view name = "RocketMQConsumerGroup";
  static constexpr auto fields = std::tuple{field("group_name", &G::group_name)};
};

template <>
struct vn::json::Record<vn::records::RocketMQQueueProgress> {
  using P = vn::records::RocketMQQueueProgress;
  static constexpr std::string_view name = "RocketMQQueueProgress";
  static constexpr auto fields =
      std::tuple{field("queue_id", &P::queue_id), field("consumer_offset", &P::consumer_offset),
                 field("min_offset", &P::min_offset), field("max_offset", &P::max_offset),
                 field("lag", &P::lag)};
};
