/*
 * Hands the RocketMQ commands to the RocketMQ kind. Each coroutine decodes its arguments in order
 * and ends at the first failure, so the kind runs only when decoding has succeeded; its result is
 * returned unchanged.
 */
#include "app/commands/rocketmq.h"

#include "app/commands/connection.h"
#include "kinds/rocketmq/commands.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_rocketmq_topics(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return co_await kinds::rocketmq::get_rocketmq_topics(registry_context(*call.services), std::move(id));
}

asio::awaitable<CommandResult> get_rocketmq_topic_queues(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto topic = VN_CO_TRY(call.args.required<std::string>("topic"));
  co_return co_await kinds::rocketmq::get_rocketmq_topic_queues(registry_context(*call.services), std::move(id),
                                                                std::move(topic));
}

// `startOffset` and `limit` may be missing and then go on as unset optionals: with limit = 50
// alone, the kind gets no start offset and a limit of 50.
asio::awaitable<CommandResult> get_rocketmq_messages(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto topic = VN_CO_TRY(call.args.required<std::string>("topic"));
  // Required and signed; a negative queue id is not stopped here.
  auto queue_id = VN_CO_TRY(call.args.required<std::int32_t>("queueId"));
  auto start_offset = VN_CO_TRY(call.args.optional<std::int64_t>("startOffset"));
  auto limit = VN_CO_TRY(call.args.optional<std::uint64_t>("limit"));
  co_return co_await kinds::rocketmq::get_rocketmq_messages(registry_context(*call.services), std::move(id),
                                                            std::move(topic), queue_id, start_offset, limit);
}

asio::awaitable<CommandResult> get_rocketmq_consumer_groups(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return co_await kinds::rocketmq::get_rocketmq_consumer_groups(registry_context(*call.services), std::move(id));
}

asio::awaitable<CommandResult> get_rocketmq_consumer_group_progress(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto group = VN_CO_TRY(call.args.required<std::string>("group"));
  auto topic = VN_CO_TRY(call.args.required<std::string>("topic"));
  // Group goes before topic, both as strings, so a swap would still compile and ask about the
  // wrong pair.
  co_return co_await kinds::rocketmq::get_rocketmq_consumer_group_progress(
      registry_context(*call.services), std::move(id), std::move(group), std::move(topic));
}

}  // namespace vn::app::commands
