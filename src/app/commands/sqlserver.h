/*
 * Declares coroutines that own their Invocation by value and answer with a reply or the first
 * error met.
 */
#pragma once

// The SQL Server commands: arguments decoded here, the work in kinds/sqlserver.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> execute_sqlserver_query(Invocation call);
asio::awaitable<CommandResult> get_sqlserver_databases(Invocation call);
asio::awaitable<CommandResult> get_sqlserver_schemas(Invocation call);
asio::awaitable<CommandResult> get_sqlserver_tables(Invocation call);
asio::awaitable<CommandResult> get_sqlserver_views(Invocation call);
// This command and the next two read the object's name from "table"; the view command reads it
// from "view".
asio::awaitable<CommandResult> get_sqlserver_table_indexes(Invocation call);
asio::awaitable<CommandResult> get_sqlserver_table_structure(Invocation call);
asio::awaitable<CommandResult> get_sqlserver_table_ddl(Invocation call);
asio::awaitable<CommandResult> get_sqlserver_view_ddl(Invocation call);

}  // namespace vn::app::commands
