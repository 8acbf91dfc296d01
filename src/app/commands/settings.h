#pragma once

// The small housekeeping commands of the shell.

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_app_version(Invocation call);
asio::awaitable<CommandResult> get_socks5_proxy(Invocation call);
asio::awaitable<CommandResult> set_socks5_proxy(Invocation call);

// Answered inside the dispatch call: true when the read-only switch is off.
CommandResult is_write_mode(Invocation& call);

}  // namespace vn::app::commands
