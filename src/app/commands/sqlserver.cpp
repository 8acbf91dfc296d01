/*
 * Decodes the arguments of SQL Server calls and forwards them to the functions in
 * kinds::sqlserver, whose results are returned as they come. A handler reads its text arguments in
 * turn and ends with the first error, before a registry context is built or the server is
 * involved. The commands on a single table or view share one helper, which differs per command
 * only in the argument key and the function it calls.
 */
#include "app/commands/sqlserver.h"

#include "app/commands/connection.h"
#include "app/services.h"
#include "kinds/sqlserver/commands.h"

namespace vn::app::commands {
namespace {

namespace ss = kinds::sqlserver;

// Every argument here is required text, so a missing one is an error and not an empty string; an
// empty database or schema gets no special treatment at this level.
Result<std::string> text_arg(const Invocation& call, std::string_view key) {
  return call.args.required<std::string>(key);
}

}  // namespace

asio::awaitable<CommandResult> execute_sqlserver_query(Invocation call) {
  auto id = VN_CO_TRY(text_arg(call, "datasourceId"));
  auto query = VN_CO_TRY(text_arg(call, "query"));
  auto database = VN_CO_TRY(text_arg(call, "database"));
  // The context is made anew from the services for this call. The strings are moved, as the
  // handler has no further use for them.
  co_return co_await ss::execute_sqlserver_query(registry_context(*call.services), std::move(id),
                                                 std::move(query), std::move(database));
}

asio::awaitable<CommandResult> get_sqlserver_databases(Invocation call) {
  auto id = VN_CO_TRY(text_arg(call, "datasourceId"));
  co_return co_await ss::get_sqlserver_databases(registry_context(*call.services), std::move(id));
}

asio::awaitable<CommandResult> get_sqlserver_schemas(Invocation call) {
  auto id = VN_CO_TRY(text_arg(call, "datasourceId"));
  auto database = VN_CO_TRY(text_arg(call, "database"));
  co_return co_await ss::get_sqlserver_schemas(registry_context(*call.services), std::move(id),
                                               std::move(database));
}

asio::awaitable<CommandResult> get_sqlserver_tables(Invocation call) {
  auto id = VN_CO_TRY(text_arg(call, "datasourceId"));
  auto database = VN_CO_TRY(text_arg(call, "database"));
  auto schema = VN_CO_TRY(text_arg(call, "schema"));
  co_return co_await ss::get_sqlserver_tables(registry_context(*call.services), std::move(id),
                                              std::move(database), std::move(schema));
}

asio::awaitable<CommandResult> get_sqlserver_views(Invocation call) {
  auto id = VN_CO_TRY(text_arg(call, "datasourceId"));
  auto database = VN_CO_TRY(text_arg(call, "database"));
  auto schema = VN_CO_TRY(text_arg(call, "schema"));
  co_return co_await ss::get_sqlserver_views(registry_context(*call.services), std::move(id),
                                             std::move(database), std::move(schema));
}

namespace {

using ObjectOp = asio::awaitable<Result<std::string>> (*)(registry::Context, std::string, std::string,
                                                          std::string, std::string);

// The four commands on one table or view: datasourceId, database, schema and the object's name.
asio::awaitable<CommandResult> object_command(Invocation call, std::string_view object_key, ObjectOp op) {
  auto id = VN_CO_TRY(text_arg(call, "datasourceId"));
  auto database = VN_CO_TRY(text_arg(call, "database"));
  auto schema = VN_CO_TRY(text_arg(call, "schema"));
  // The coroutine starts only when it is awaited, so the text behind object_key must still exist
  // then; the callers pass string literals, which do.
  auto object = VN_CO_TRY(text_arg(call, object_key));
  // The target takes four strings in the order id, database, schema, object. The compiler cannot
  // tell them apart, so a new ObjectOp has to keep that order.
  co_return co_await op(registry_context(*call.services), std::move(id), std::move(database),
                        std::move(schema), std::move(object));
}

}  // namespace

asio::awaitable<CommandResult> get_sqlserver_table_indexes(Invocation call) {
  co_return co_await object_command(std::move(call), "table", ss::get_sqlserver_table_indexes);
}

asio::awaitable<CommandResult> get_sqlserver_table_structure(Invocation call) {
  co_return co_await object_command(std::move(call), "table", ss::get_sqlserver_table_structure);
}

asio::awaitable<CommandResult> get_sqlserver_table_ddl(Invocation call) {
  co_return co_await object_command(std::move(call), "table", ss::get_sqlserver_table_ddl);
}

// Same path as the table commands, but the object's name is read from "view", so a call that sends
// "table" fails.
asio::awaitable<CommandResult> get_sqlserver_view_ddl(Invocation call) {
  co_return co_await object_command(std::move(call), "view", ss::get_sqlserver_view_ddl);
}

}  // namespace vn::app::commands
