#pragma once

// The data-source registry commands: reading, creating, updating and deleting saved data
// sources, clearing expired Redis key names, list files, exports, templates and team bundles.

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_data_sources(Invocation call);
asio::awaitable<CommandResult> get_data_source(Invocation call);
asio::awaitable<CommandResult> get_data_source_password(Invocation call);
asio::awaitable<CommandResult> create_data_source(Invocation call);
asio::awaitable<CommandResult> update_data_source(Invocation call);
asio::awaitable<CommandResult> delete_data_source(Invocation call);
asio::awaitable<CommandResult> cleanup_expired_redis_keys(Invocation call);
asio::awaitable<CommandResult> generate_import_template(Invocation call);
asio::awaitable<CommandResult> preview_import_file(Invocation call);
asio::awaitable<CommandResult> import_data_sources(Invocation call);
asio::awaitable<CommandResult> export_data_sources(Invocation call);
asio::awaitable<CommandResult> preview_team_bundle(Invocation call);
asio::awaitable<CommandResult> import_team_bundle(Invocation call);
asio::awaitable<CommandResult> export_team_bundle(Invocation call);

}  // namespace vn::app::commands
