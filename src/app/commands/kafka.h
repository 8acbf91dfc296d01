/*
 * Declares the Kafka commands, which run as coroutines and own the Invocation passed to them.
 */
#pragma once

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_kafka_topics(Invocation call);
asio::awaitable<CommandResult> get_kafka_partitions(Invocation call);
asio::awaitable<CommandResult> get_kafka_messages(Invocation call);

}  // namespace vn::app::commands
