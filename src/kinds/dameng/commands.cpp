#include "kinds/dameng/commands.h"

#include <fmt/format.h>

#include "kinds/dameng/connection.h"
#include "kinds/dameng/values.h"
#include "kinds/execute_flow.h"
#include "kinds/schema_browse.h"
#include "text/debug_form.h"

namespace vn::kinds::dameng {
namespace {

// The kind's part of the browse commands.
struct DamengBrowse {
  using Record = DamengConnector;
  using Target = DamengTarget;
  static constexpr std::string_view name = "dameng";
  static constexpr std::string_view log_target = kLogTarget;
  static constexpr auto load = load_dameng_datasource;
  static constexpr auto list_schemas = list_dameng_schemas;
  static constexpr auto list_tables = list_dameng_tables;
  static constexpr auto list_views = list_dameng_views;
  static constexpr auto view_ddl = query_dameng_view_ddl;
  static constexpr auto table_ddl = query_dameng_table_ddl;
  static constexpr auto columns = query_dameng_columns;
  static constexpr auto indexes = query_dameng_indexes;
  template <class F>
  static auto blocking(std::string_view failure_text, Target target, F op) {
    return run_dameng_blocking(failure_text, std::move(target), std::move(op));
  }
};

using Browse = SchemaBrowse<DamengBrowse>;

}  // namespace

asio::awaitable<Result<std::string>> get_dameng_schemas(registry::Context ctx, std::string id) {
  co_return co_await Browse::schemas(std::move(ctx), std::move(id));
}

asio::awaitable<Result<std::string>> get_dameng_tables(registry::Context ctx, std::string id,
                                                       std::string schema) {
  co_return co_await Browse::tables(std::move(ctx), std::move(id), std::move(schema));
}

asio::awaitable<Result<std::string>> get_dameng_views(registry::Context ctx, std::string id,
                                                      std::string schema) {
  co_return co_await Browse::views(std::move(ctx), std::move(id), std::move(schema));
}

asio::awaitable<Result<std::string>> get_dameng_view_ddl(registry::Context ctx, std::string id,
                                                         std::string schema, std::string view) {
  co_return co_await Browse::view_ddl(std::move(ctx), std::move(id), std::move(schema), std::move(view));
}

asio::awaitable<Result<std::string>> get_dameng_table_ddl(registry::Context ctx, std::string id,
                                                          std::string schema, std::string table) {
  co_return co_await Browse::table_ddl(std::move(ctx), std::move(id), std::move(schema), std::move(table));
}

asio::awaitable<Result<std::string>> get_dameng_table_structure(registry::Context ctx, std::string id,
                                                                std::string schema, std::string table) {
  co_return co_await Browse::table_structure(std::move(ctx), std::move(id), std::move(schema),
                                             std::move(table));
}

asio::awaitable<Result<std::string>> get_dameng_table_indexes(registry::Context ctx, std::string id,
                                                              std::string schema, std::string table) {
  co_return co_await Browse::table_indexes(std::move(ctx), std::move(id), std::move(schema),
                                           std::move(table));
}

asio::awaitable<Result<std::string>> execute_dameng_query(registry::Context ctx, std::string id,
                                                          std::string query,
                                                          std::optional<std::string> schema) {
  log::info(kLogTarget, "execute_dameng_query called for datasource: {}, schema: {}", id,
            text::debug(schema));
  PlainRunner<DamengConnector> run =
      [](const DamengConnector& record, StatementRun what,
         std::shared_ptr<query::CommitGate> gate) -> asio::awaitable<Result<QueryOutput>> {
    DamengTarget target = record.target();
    auto found = co_await with_addresses(std::move(target));
    if (!found) co_return Err{std::move(found).error()};
    auto call = [t = std::move(*found), what = std::move(what), gate] {
      return run_dameng_query(t, what, gate);
    };
    auto stop = [gate] { return gate->request_stop(); };
    co_return co_await connect::run_blocking_frame(record.places(), "Query task failed: {}", std::move(call),
                                                   std::move(stop));
  };
  ExecuteRules rules{query::SqlKind::dameng, kLogTarget, query::kDamengAuthFailedText};
  auto load = answering_loader<DamengConnector>(load_dameng_datasource);
  co_return co_await execute_statement<DamengConnector>(std::move(ctx), std::move(id), std::move(query),
                                                        std::move(schema), rules, std::move(load),
                                                        runner_of<DamengConnector>(std::move(run)));
}

}  // namespace vn::kinds::dameng
