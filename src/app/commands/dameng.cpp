/*
 * Decodes the arguments of the Dameng commands and passes them to the functions of the same names
 * in kinds::dameng, whose replies go back unchanged. The handlers keep no state between calls;
 * each builds a fresh registry context from the services of its invocation. Arguments are decoded
 * before that context is built, so a call with a missing argument does not reach the key lookup in
 * registry_context.
 */
#include "app/commands/dameng.h"

#include "app/commands/connection.h"
#include "app/services.h"
#include "kinds/dameng/commands.h"

namespace vn::app::commands {

namespace dm = kinds::dameng;

// Needs only the data source id. The key is "datasourceId", which the caller must match exactly;
// the connection tests use "id" instead.
asio::awaitable<CommandResult> get_dameng_schemas(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  co_return co_await dm::get_dameng_schemas(registry_context(*call.services), std::move(id));
}

// The invocation is taken by value, so its arguments live in the coroutine frame and do not depend
// on the caller's copy across a suspension.
asio::awaitable<CommandResult> get_dameng_tables(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto schema = VN_CO_TRY(call.args.required<std::string>("schema"));
  co_return co_await dm::get_dameng_tables(registry_context(*call.services), std::move(id),
                                           std::move(schema));
}

asio::awaitable<CommandResult> get_dameng_views(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto schema = VN_CO_TRY(call.args.required<std::string>("schema"));
  co_return co_await dm::get_dameng_views(registry_context(*call.services), std::move(id), std::move(schema));
}

// The object name is read from "view" here and from "table" in the table commands, so the keys
// cannot be swapped between them.
asio::awaitable<CommandResult> get_dameng_view_ddl(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto schema = VN_CO_TRY(call.args.required<std::string>("schema"));
  auto view = VN_CO_TRY(call.args.required<std::string>("view"));
  co_return co_await dm::get_dameng_view_ddl(registry_context(*call.services), std::move(id),
                                             std::move(schema), std::move(view));
}

// Arguments are read in the order id, schema, table, so when several are missing the first of
// these decides the error.
asio::awaitable<CommandResult> get_dameng_table_ddl(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto schema = VN_CO_TRY(call.args.required<std::string>("schema"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  co_return co_await dm::get_dameng_table_ddl(registry_context(*call.services), std::move(id),
                                              std::move(schema), std::move(table));
}

asio::awaitable<CommandResult> get_dameng_table_structure(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto schema = VN_CO_TRY(call.args.required<std::string>("schema"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  co_return co_await dm::get_dameng_table_structure(registry_context(*call.services), std::move(id),
                                                    std::move(schema), std::move(table));
}

asio::awaitable<CommandResult> get_dameng_table_indexes(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto schema = VN_CO_TRY(call.args.required<std::string>("schema"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  co_return co_await dm::get_dameng_table_indexes(registry_context(*call.services), std::move(id),
                                                  std::move(schema), std::move(table));
}

// Here the schema may be left out, whereas the browse commands that take one require it. The
// optional is passed on as decoded, leaving the absent case to kinds::dameng.
asio::awaitable<CommandResult> execute_dameng_query(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto query = VN_CO_TRY(call.args.required<std::string>("query"));
  auto schema = VN_CO_TRY(call.args.optional<std::string>("schema"));
  co_return co_await dm::execute_dameng_query(registry_context(*call.services), std::move(id),
                                              std::move(query), std::move(schema));
}

}  // namespace vn::app::commands
