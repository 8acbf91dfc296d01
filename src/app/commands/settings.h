#pragma once

// The small housekeeping commands of the shell.

#include <string>
#include <string_view>

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> open_external_url(Invocation call);
asio::awaitable<CommandResult> open_logs_dir(Invocation call);
asio::awaitable<CommandResult> get_socks5_proxy(Invocation call);
asio::awaitable<CommandResult> set_socks5_proxy(Invocation call);
asio::awaitable<CommandResult> get_launch_context(Invocation call);
asio::awaitable<CommandResult> set_webview_zoom(Invocation call);
asio::awaitable<CommandResult> get_app_version(Invocation call);
asio::awaitable<CommandResult> get_cache_directory(Invocation call);
asio::awaitable<CommandResult> get_default_db_dir(Invocation call);

// Answered inside the dispatch call: true when the read-only switch is off.
CommandResult is_write_mode(Invocation& call);

// The link schemes open_external_url hands to the system opener.
bool is_openable_link(std::string_view url);

// A proxy address as log lines show it: any user-info part ("user:secret@") left out.
std::string without_user_info(std::string_view addr);

}  // namespace vn::app::commands
