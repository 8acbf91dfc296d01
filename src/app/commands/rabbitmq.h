/*
 * Declares the RabbitMQ commands, coroutines that look at queues, exchanges and the messages of
 * one queue.
 */
#pragma once

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_rabbitmq_queues(Invocation call);
asio::awaitable<CommandResult> get_rabbitmq_exchanges(Invocation call);
asio::awaitable<CommandResult> get_rabbitmq_queue_messages(Invocation call);

}  // namespace vn::app::commands
