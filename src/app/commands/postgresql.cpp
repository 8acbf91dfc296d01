/*
 * Answers the PostgreSQL commands by decoding their arguments and awaiting the PostgreSQL kind,
 * whose result is returned as it is. Decoding runs in a fixed order and the first argument that
 * fails ends the command, so the kind is never called with part of its arguments. Commands about
 * one view or table share browse_args; the listing and query commands decode their own, because
 * they need fewer names or accept some as optional.
 */
#include "app/commands/postgresql.h"

#include "app/commands/connection.h"
#include "kinds/postgresql/commands.h"

namespace vn::app::commands {

namespace {

// Fills the arguments that name a single object. `name_key` says which argument holds the object's
// name: with "view" and an argument view = "v1", a.name becomes "v1"; with "table" the same field
// is read from `table`. An error returns at once and the partly filled value is dropped. It is an
// ordinary function, hence VN_TRY where the coroutines use VN_CO_TRY.
Result<postgresql::BrowseArgs> browse_args(const Arguments& args, std::string_view name_key) {
  postgresql::BrowseArgs a;
  a.datasource_id = VN_TRY(args.required<std::string>("datasourceId"));
  a.database = VN_TRY(args.required<std::string>("database"));
  a.schema = VN_TRY(args.required<std::string>("schema"));
  a.name = VN_TRY(args.required<std::string>(name_key));
  return a;
}

}  // namespace

asio::awaitable<CommandResult> execute_postgresql_query(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto query = VN_CO_TRY(call.args.required<std::string>("query"));
  // `database` and `schema` are both optional here and stay unset when missing; the kind decides
  // what that means.
  auto database = VN_CO_TRY(call.args.optional<std::string>("database"));
  auto schema = VN_CO_TRY(call.args.optional<std::string>("schema"));
  co_return co_await postgresql::execute_postgresql_query(registry_context(*call.services), std::move(id),
                                                          std::move(query), std::move(database),
                                                          std::move(schema));
}

asio::awaitable<CommandResult> get_postgresql_databases(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  co_return co_await postgresql::get_postgresql_databases(registry_context(*call.services), std::move(id));
}

asio::awaitable<CommandResult> get_postgresql_schemas(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  co_return co_await postgresql::get_postgresql_schemas(registry_context(*call.services), std::move(id),
                                                        std::move(database));
}

asio::awaitable<CommandResult> get_postgresql_tables(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  // `schema` is optional for the listing commands, while browse_args insists on it.
  auto schema = VN_CO_TRY(call.args.optional<std::string>("schema"));
  co_return co_await postgresql::get_postgresql_tables(registry_context(*call.services), std::move(id),
                                                       std::move(database), std::move(schema));
}

asio::awaitable<CommandResult> get_postgresql_views(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto schema = VN_CO_TRY(call.args.optional<std::string>("schema"));
  co_return co_await postgresql::get_postgresql_views(registry_context(*call.services), std::move(id),
                                                      std::move(database), std::move(schema));
}

asio::awaitable<CommandResult> get_postgresql_materialized_views(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto schema = VN_CO_TRY(call.args.optional<std::string>("schema"));
  co_return co_await postgresql::get_postgresql_materialized_views(
      registry_context(*call.services), std::move(id), std::move(database), std::move(schema));
}

asio::awaitable<CommandResult> get_postgresql_view_ddl(Invocation call) {
  auto a = VN_CO_TRY(browse_args(call.args, "view"));
  // The flag is required, so the caller must say which sort of view it means; nothing here infers
  // it from the name.
  auto materialized = VN_CO_TRY(call.args.required<bool>("isMaterialized"));
  co_return co_await postgresql::get_postgresql_view_ddl(registry_context(*call.services), std::move(a),
                                                         materialized);
}

asio::awaitable<CommandResult> get_postgresql_table_ddl(Invocation call) {
  auto a = VN_CO_TRY(browse_args(call.args, "table"));
  co_return co_await postgresql::get_postgresql_table_ddl(registry_context(*call.services), std::move(a));
}

// Takes the same arguments as the table DDL command; a missing `schema` or `table` is an error
// before the kind is reached.
asio::awaitable<CommandResult> get_postgresql_table_structure(Invocation call) {
  auto a = VN_CO_TRY(browse_args(call.args, "table"));
  co_return co_await postgresql::get_postgresql_table_structure(registry_context(*call.services),
                                                                std::move(a));
}

asio::awaitable<CommandResult> get_postgresql_table_indexes(Invocation call) {
  auto a = VN_CO_TRY(browse_args(call.args, "table"));
  co_return co_await postgresql::get_postgresql_table_indexes(registry_context(*call.services), std::move(a));
}

}  // namespace vn::app::commands
