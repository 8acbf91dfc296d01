#pragma once

#include "app/command.h"

namespace vn::app::commands {

// Moves the local database into another folder and switches the application to it.
asio::awaitable<CommandResult> migrate_database(Invocation call);

}  // namespace vn::app::commands
