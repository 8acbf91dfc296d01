/*
 * Holds the structs that RabbitMQ answers are read into and, for each one, a Record specialisation
 * that ties JSON keys to its members. A response body goes through the matching read function,
 * which yields a vector of structs or a failure, and the matching json function turns such a
 * vector back into text. A member added to a struct must also be listed in its field table to be
 * part of the JSON description.
 */
#pragma once

// RabbitMQ management answers, read strictly: the body must be an array of objects whose known
// members have the declared types; a repeated key, a missing or null `name`, or a wrong type
// makes the whole answer unreadable. Unknown members are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/record.h"

namespace vn::records {

// Only `name` is a plain string; the optional members keep an absent value apart from false or 0,
// so a queue that reports no `messages` is not taken for an empty one.
struct RabbitMQQueue {
  std::string name;
  std::optional<std::string> type;
  std::optional<bool> durable;
  std::optional<bool> auto_delete;
  std::optional<std::int64_t> messages;
  std::optional<std::int32_t> consumers;
  bool operator==(const RabbitMQQueue&) const = default;
};

struct RabbitMQExchange {
  std::string name;
  std::optional<std::string> type;
  std::optional<bool> durable;
  std::optional<bool> auto_delete;
  bool operator==(const RabbitMQExchange&) const = default;
};

// Unlike a queue or an exchange, a message has no required member: each is optional or, for
// `properties`, a JSON value that can itself be null.
struct RabbitMQMessage {
  std::optional<std::string> payload;
  std::optional<std::int64_t> payload_bytes;
  std::optional<bool> redelivered;
  std::optional<std::string> exchange;
  std::optional<std::string> routing_key;
  std::optional<std::int64_t> message_count;
  nlohmann::json properties;  // null when absent or null
};

Result<std::vector<RabbitMQQueue>> read_rabbitmq_queues(std::string_view body);
Result<std::vector<RabbitMQExchange>> read_rabbitmq_exchanges(std::string_view body);
Result<std::vector<RabbitMQMessage>> read_rabbitmq_messages(std::string_view body);

std::string rabbitmq_queues_json(const std::vector<RabbitMQQueue>& queues);
std::string rabbitmq_exchanges_json(const std::vector<RabbitMQExchange>& exchanges);
std::string rabbitmq_messages_json(const std::vector<RabbitMQMessage>& messages);

}  // namespace vn::records

// Specialised out here because vn::records does not enclose vn::json, and below the structs
// because the member pointers need complete types.
template <>
struct vn::json::Record<vn::records::RabbitMQQueue> {
  using Q = vn::records::RabbitMQQueue;
  static constexpr std::string_view name = "RabbitMQQueue";
  static constexpr auto fields =
      std::tuple{field("name", &Q::name),         field("type", &Q::type),
                 field("durable", &Q::durable),   field("auto_delete", &Q::auto_delete),
                 field("messages", &Q::messages), field("consumers", &Q::consumers)};
};

template <>
struct vn::json::Record<vn::records::RabbitMQExchange> {
  using E = vn::records::RabbitMQExchange;
  static constexpr std::string_view name = "RabbitMQExchange";
  static constexpr auto fields =
      std::tuple{field("name", &E::name), field("type", &E::type), field("durable", &E::durable),
                 field("auto_delete", &E::auto_delete)};
};

template <>
struct vn::json::Record<vn::records::RabbitMQMessage> {
  using M = vn::records::RabbitMQMessage;
  static constexpr std::string_view name = "RabbitMQMessage";
  // `properties` is a bare JSON value, not an optional, so it carries default_if_absent to be left
  // at its default null when the key is missing.
  static constexpr auto fields = std::tuple{field("payload", &M::payload),
                                            field("payload_bytes", &M::payload_bytes),
                                            field("redelivered", &M::redelivered),
                                            field("exchange", &M::exchange),
                                            field("routing_key", &M::routing_key),
                                            field("message_count", &M::message_count),
                                            field("properties", &M::properties, default_if_absent)};
};
