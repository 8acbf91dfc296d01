/*
 * Declares RocketMQ command coroutines, which take their Invocation by value so that it lives on
 * in the coroutine across suspension and answer with a CommandResult.
 */
#pragma once

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_rocketmq_topics(Invocation call);
asio::awaitable<CommandResult> get_rocketmq_topic_queues(Invocation call);
asio::awaitable<CommandResult> get_rocketmq_messages(Invocation call);
asio::awaitable<CommandResult> get_rocketmq_consumer_groups(Invocation call);
asio::awaitable<CommandResult> get_rocketmq_consumer_group_progress(Invocation call);

}  // namespace vn::app::commands
