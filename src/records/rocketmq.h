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

// A message's members as views of texts kept elsewhere: a record's own, or the bytes of a pull
// answer with the time texts made for them.
struct RocketMQMessageView {
  std::int32_t queue_id = 0;
  std::int64_t queue_offset = 0;
  std::string_view born_timestamp;
  std::string_view body;
  std::string_view topic;
  std::optional<std::string_view> tags;
  std::optional<std::string_view> keys;
  std::string_view store_timestamp;
};

inline RocketMQMessageView view_of(const RocketMQMessage& m) {
  auto optional_view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  return {m.queue_id, m.queue_offset,        m.born_timestamp,      m.body,
          m.topic,    optional_view(m.tags), optional_view(m.keys), m.store_timestamp};
}

// The one writer of a message's JSON object, for the record and for a pull answer's bytes
// alike. Texts that are not UTF-8 are written with each invalid sequence as U+FFFD, as the
// record's own texts were made.
void write_rocketmq_message(json::Writer& w, const RocketMQMessageView& m);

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
struct vn::json::Codec<vn::records::RocketMQMessage> {
  static void write(Writer& w, const vn::records::RocketMQMessage& m) {
    vn::records::write_rocketmq_message(w, vn::records::view_of(m));
  }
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
  static constexpr auto fields = std::tuple{
      field("queue_id", &P::queue_id), field("consumer_offset", &P::consumer_offset),
      field("min_offset", &P::min_offset), field("max_offset", &P::max_offset), field("lag", &P::lag)};
};
