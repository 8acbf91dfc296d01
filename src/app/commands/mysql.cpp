/*
 * Serves the MySQL and OceanBase commands with one set of helpers, because both go through the
 * same kind code and differ only in the Kind value. Each public command moves its Invocation into
 * a helper together with that Kind; the helper decodes the arguments, stops at the first that
 * fails, and awaits the shared function. The per-table commands also pass the function to run, so
 * one helper covers them for both servers.
 */
#include "app/commands/mysql.h"

#include "app/commands/connection.h"
#include "app/services.h"
#include "kinds/mysql/commands.h"

namespace vn::app::commands {
namespace {

namespace my = kinds::mysql;
using my::Kind;

// The SQL arrives under the key `query`. Without `database` the optional goes on empty; this layer
// picks no default.
asio::awaitable<CommandResult> execute_query(Invocation call, Kind kind) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto statement = VN_CO_TRY(call.args.required<std::string>("query"));
  auto database = VN_CO_TRY(call.args.optional<std::string>("database"));
  co_return co_await my::execute_query(registry_context(*call.services), kind, std::move(id),
                                       std::move(statement), std::move(database));
}

asio::awaitable<CommandResult> databases(Invocation call, Kind kind) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  co_return co_await my::get_databases(registry_context(*call.services), kind, std::move(id));
}

// Unlike execute_query, this fails when `database` is missing.
asio::awaitable<CommandResult> tables(Invocation call, Kind kind) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  co_return co_await my::get_tables(registry_context(*call.services), kind, std::move(id),
                                    std::move(database));
}

using TableOp = asio::awaitable<Result<std::string>> (*)(registry::Context, Kind, std::string, std::string,
                                                         std::string);

// The three commands on one table: datasourceId, database and table.
asio::awaitable<CommandResult> table_command(Invocation call, Kind kind, TableOp op) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  // TableOp takes id, database and table as three plain strings, so a changed order would still
  // compile and look up the wrong table.
  co_return co_await op(registry_context(*call.services), kind, std::move(id), std::move(database),
                        std::move(table));
}

}  // namespace

// The Invocation is moved into the helper's coroutine frame, which keeps it alive while the helper
// is suspended.
asio::awaitable<CommandResult> execute_mysql_query(Invocation call) {
  co_return co_await execute_query(std::move(call), Kind::mysql);
}

asio::awaitable<CommandResult> get_mysql_databases(Invocation call) {
  co_return co_await databases(std::move(call), Kind::mysql);
}

asio::awaitable<CommandResult> get_mysql_tables(Invocation call) {
  co_return co_await tables(std::move(call), Kind::mysql);
}

// The function passed selects the operation. It must match the TableOp signature exactly, since a
// function pointer converts no argument types.
asio::awaitable<CommandResult> get_mysql_table_ddl(Invocation call) {
  co_return co_await table_command(std::move(call), Kind::mysql, my::get_table_ddl);
}

asio::awaitable<CommandResult> get_mysql_table_structure(Invocation call) {
  co_return co_await table_command(std::move(call), Kind::mysql, my::get_table_structure);
}

asio::awaitable<CommandResult> get_mysql_table_indexes(Invocation call) {
  co_return co_await table_command(std::move(call), Kind::mysql, my::get_table_indexes);
}

// From here on the commands mirror the MySQL ones with Kind::oceanbase, so a change to a helper
// reaches both sets.
asio::awaitable<CommandResult> execute_oceanbase_query(Invocation call) {
  co_return co_await execute_query(std::move(call), Kind::oceanbase);
}

asio::awaitable<CommandResult> get_oceanbase_databases(Invocation call) {
  co_return co_await databases(std::move(call), Kind::oceanbase);
}

asio::awaitable<CommandResult> get_oceanbase_tables(Invocation call) {
  co_return co_await tables(std::move(call), Kind::oceanbase);
}

asio::awaitable<CommandResult> get_oceanbase_table_ddl(Invocation call) {
  co_return co_await table_command(std::move(call), Kind::oceanbase, my::get_table_ddl);
}

asio::awaitable<CommandResult> get_oceanbase_table_structure(Invocation call) {
  co_return co_await table_command(std::move(call), Kind::oceanbase, my::get_table_structure);
}

asio::awaitable<CommandResult> get_oceanbase_table_indexes(Invocation call) {
  co_return co_await table_command(std::move(call), Kind::oceanbase, my::get_table_indexes);
}

}  // namespace vn::app::commands
