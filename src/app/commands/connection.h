#pragma once

// The connection-test commands, and the registry context every data-source command runs with
// (its background hooks start the status checks here).

#include <asio/awaitable.hpp>

#include "app/command.h"
#include "registry/context.h"

namespace vn::app::commands {

// The local database, the secret key, the connector factory and the background hooks.
registry::Context registry_context(const AppServices& services);

asio::awaitable<CommandResult> test_connection(Invocation call);
asio::awaitable<CommandResult> test_connection_with_config(Invocation call);

}  // namespace vn::app::commands
