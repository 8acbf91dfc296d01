/*
 * Each MySQL command has an OceanBase twin that takes the same arguments, since the two share
 * their implementation and differ only in the kind passed down.
 */
#pragma once

// The MySQL and OceanBase commands: ad-hoc statements and the browse commands.

#include "app/command.h"

namespace vn::app::commands {

// `database` is optional for a statement, but required for listing tables.
asio::awaitable<CommandResult> execute_mysql_query(Invocation call);
asio::awaitable<CommandResult> get_mysql_databases(Invocation call);
asio::awaitable<CommandResult> get_mysql_tables(Invocation call);
// The three table commands need `datasourceId`, `database` and `table`, all required.
asio::awaitable<CommandResult> get_mysql_table_ddl(Invocation call);
asio::awaitable<CommandResult> get_mysql_table_structure(Invocation call);
asio::awaitable<CommandResult> get_mysql_table_indexes(Invocation call);

asio::awaitable<CommandResult> execute_oceanbase_query(Invocation call);
asio::awaitable<CommandResult> get_oceanbase_databases(Invocation call);
asio::awaitable<CommandResult> get_oceanbase_tables(Invocation call);
asio::awaitable<CommandResult> get_oceanbase_table_ddl(Invocation call);
asio::awaitable<CommandResult> get_oceanbase_table_structure(Invocation call);
asio::awaitable<CommandResult> get_oceanbase_table_indexes(Invocation call);

}  // namespace vn::app::commands
