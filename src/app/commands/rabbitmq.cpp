/*
 * Decodes the RabbitMQ commands' arguments and awaits the RabbitMQ kind. Only the message peek
 * adds a rule of its own: it checks the count before the kind is called.
 */
#include "app/commands/rabbitmq.h"

#include <fmt/format.h>

#include "app/commands/connection.h"
#include "kinds/rabbitmq/client.h"
#include "kinds/rabbitmq/commands.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_rabbitmq_queues(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return co_await kinds::rabbitmq::get_rabbitmq_queues(registry_context(*call.services), std::move(id));
}

asio::awaitable<CommandResult> get_rabbitmq_exchanges(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return co_await kinds::rabbitmq::get_rabbitmq_exchanges(registry_context(*call.services), std::move(id));
}

asio::awaitable<CommandResult> get_rabbitmq_queue_messages(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto queue = VN_CO_TRY(call.args.required<std::string>("queue"));
  // A missing `count` skips the range check and reaches the kind unset.
  auto count = VN_CO_TRY(call.args.optional<std::int32_t>("count"));
  // The server answers a negative count with the whole queue, and a huge one in one body.
  if (count && (*count < 0 || *count > kinds::rabbitmq::kMaxPeekCount)) {
    // Both ends of the range are allowed: 0 and kMaxPeekCount pass, while -1 ends here with an
    // error that quotes it as integer `-1`.
    co_return errf(
        "invalid args `count` for command `{}`: invalid value: integer `{}`, expected a count from 0 to {}",
        call.command, *count, kinds::rabbitmq::kMaxPeekCount);
  }
  co_return co_await kinds::rabbitmq::get_rabbitmq_queue_messages(registry_context(*call.services),
                                                                  std::move(id), std::move(queue), count);
}

}  // namespace vn::app::commands
