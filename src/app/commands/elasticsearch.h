/*
 * Declares the coroutine commands that browse and search Elasticsearch; each takes its Invocation
 * by value and answers with a CommandResult.
 */
#pragma once

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_elasticsearch_indices(Invocation call);
asio::awaitable<CommandResult> get_elasticsearch_mapping(Invocation call);
asio::awaitable<CommandResult> search_elasticsearch_documents(Invocation call);
asio::awaitable<CommandResult> search_elasticsearch_dsl(Invocation call);

}  // namespace vn::app::commands
