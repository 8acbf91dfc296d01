#pragma once

// The Dameng browse commands and execute_dameng_query: arguments decoded here, the work in
// kinds/dameng.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_dameng_schemas(Invocation call);
asio::awaitable<CommandResult> get_dameng_tables(Invocation call);
asio::awaitable<CommandResult> get_dameng_views(Invocation call);
asio::awaitable<CommandResult> get_dameng_view_ddl(Invocation call);
asio::awaitable<CommandResult> get_dameng_table_ddl(Invocation call);
asio::awaitable<CommandResult> get_dameng_table_structure(Invocation call);
asio::awaitable<CommandResult> get_dameng_table_indexes(Invocation call);
asio::awaitable<CommandResult> execute_dameng_query(Invocation call);

}  // namespace vn::app::commands
