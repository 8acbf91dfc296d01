/*
 * Turns Kafka command calls into calls of the Kafka kind: each coroutine decodes its arguments in
 * turn, stops at the first one that fails, and returns the kind's result unchanged.
 */
#include "app/commands/kafka.h"

#include "app/commands/connection.h"
#include "kinds/kafka/commands.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_kafka_topics(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return co_await kinds::kafka::get_kafka_topics(registry_context(*call.services), std::move(id));
}

asio::awaitable<CommandResult> get_kafka_partitions(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto topic = VN_CO_TRY(call.args.required<std::string>("topic"));
  co_return co_await kinds::kafka::get_kafka_partitions(registry_context(*call.services), std::move(id),
                                                        std::move(topic));
}

// `startOffset` and `limit` may be missing; they are handed on still unset, so any default for
// them is chosen by the kind.
asio::awaitable<CommandResult> get_kafka_messages(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto topic = VN_CO_TRY(call.args.required<std::string>("topic"));
  // The partition has no default and is not range-checked here.
  auto partition = VN_CO_TRY(call.args.required<std::int32_t>("partition"));
  auto start_offset = VN_CO_TRY(call.args.optional<std::int64_t>("startOffset"));
  auto limit = VN_CO_TRY(call.args.optional<std::uint64_t>("limit"));
  co_return co_await kinds::kafka::get_kafka_messages(registry_context(*call.services), std::move(id),
                                                      std::move(topic), partition, start_offset, limit);
}

}  // namespace vn::app::commands
