/*
 * Every command is a coroutine that owns its Invocation, so the arguments outlive each suspension.
 */
#pragma once

// The PostgreSQL commands: decode the arguments, then the kind's own command.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> execute_postgresql_query(Invocation call);
asio::awaitable<CommandResult> get_postgresql_databases(Invocation call);
asio::awaitable<CommandResult> get_postgresql_schemas(Invocation call);
// The three listing commands need `database` but can go without `schema`.
asio::awaitable<CommandResult> get_postgresql_tables(Invocation call);
asio::awaitable<CommandResult> get_postgresql_views(Invocation call);
asio::awaitable<CommandResult> get_postgresql_materialized_views(Invocation call);
// From here on `schema` is required as well, next to the name of the view or table.
asio::awaitable<CommandResult> get_postgresql_view_ddl(Invocation call);
asio::awaitable<CommandResult> get_postgresql_table_ddl(Invocation call);
asio::awaitable<CommandResult> get_postgresql_table_structure(Invocation call);
asio::awaitable<CommandResult> get_postgresql_table_indexes(Invocation call);

}  // namespace vn::app::commands
