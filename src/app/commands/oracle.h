#pragma once

// The Oracle browse commands and execute_oracle_query: arguments decoded here, the work in
// kinds/oracle.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_oracle_schemas(Invocation call);
asio::awaitable<CommandResult> get_oracle_tables(Invocation call);
asio::awaitable<CommandResult> get_oracle_views(Invocation call);
asio::awaitable<CommandResult> get_oracle_view_ddl(Invocation call);
asio::awaitable<CommandResult> get_oracle_table_ddl(Invocation call);
asio::awaitable<CommandResult> get_oracle_table_structure(Invocation call);
asio::awaitable<CommandResult> get_oracle_table_indexes(Invocation call);
asio::awaitable<CommandResult> execute_oracle_query(Invocation call);

}  // namespace vn::app::commands
