#include "kinds/oracle/commands.h"

#include <fmt/format.h>

#include "kinds/execute_flow.h"
#include "kinds/oracle/connection.h"
#include "kinds/oracle/errors.h"
#include "kinds/schema_browse.h"
#include "text/debug_form.h"

namespace vn::kinds::oracle {
namespace {

// The kind's part of the browse commands.
struct OracleBrowse {
  using Record = OracleConnector;
  using Target = OracleTarget;
  static constexpr std::string_view name = "oracle";
  static constexpr std::string_view log_target = kLogTarget;
  static constexpr auto load = load_oracle_datasource;
  static constexpr auto list_schemas = list_oracle_schemas;
  static constexpr auto list_tables = list_oracle_tables;
  static constexpr auto list_views = list_oracle_views;
  static constexpr auto view_ddl = query_oracle_view_ddl;
  static constexpr auto table_ddl = query_oracle_table_ddl;
  static constexpr auto columns = query_oracle_columns;
  static constexpr auto indexes = query_oracle_indexes;
  template <class F>
  static auto blocking(std::string_view failure_text, Target target, F op) {
    return run_oracle_blocking(failure_text, std::move(target), std::move(op));
  }
};

using Browse = SchemaBrowse<OracleBrowse>;

}  // namespace

asio::awaitable<Result<std::string>> get_oracle_schemas(registry::Context ctx, std::string id) {
  co_return co_await Browse::schemas(std::move(ctx), std::move(id));
}

asio::awaitable<Result<std::string>> get_oracle_tables(registry::Context ctx, std::string id,
                                                       std::string schema) {
  co_return co_await Browse::tables(std::move(ctx), std::move(id), std::move(schema));
}

asio::awaitable<Result<std::string>> get_oracle_views(registry::Context ctx, std::string id,
                                                      std::string schema) {
  co_return co_await Browse::views(std::move(ctx), std::move(id), std::move(schema));
}

asio::awaitable<Result<std::string>> get_oracle_view_ddl(registry::Context ctx, std::string id,
                                                         std::string schema, std::string view) {
  co_return co_await Browse::view_ddl(std::move(ctx), std::move(id), std::move(schema), std::move(view));
}

asio::awaitable<Result<std::string>> get_oracle_table_ddl(registry::Context ctx, std::string id,
                                                          std::string schema, std::string table) {
  co_return co_await Browse::table_ddl(std::move(ctx), std::move(id), std::move(schema), std::move(table));
}

asio::awaitable<Result<std::string>> get_oracle_table_structure(registry::Context ctx, std::string id,
                                                                std::string schema, std::string table) {
  co_return co_await Browse::table_structure(std::move(ctx), std::move(id), std::move(schema),
                                             std::move(table));
}

asio::awaitable<Result<std::string>> get_oracle_table_indexes(registry::Context ctx, std::string id,
                                                              std::string schema, std::string table) {
  co_return co_await Browse::table_indexes(std::move(ctx), std::move(id), std::move(schema),
                                           std::move(table));
}

asio::awaitable<Result<std::string>> execute_oracle_query(registry::Context ctx, std::string id,
                                                          std::string query,
                                                          std::optional<std::string> schema) {
  log::info(kLogTarget, "execute_oracle_query called for datasource: {}, schema: {}", id,
            text::debug(schema));
  PlainRunner<OracleConnector> run =
      [](const OracleConnector& record, StatementRun what,
         std::shared_ptr<query::CommitGate> gate) -> asio::awaitable<Result<QueryOutput>> {
    OracleTarget target = record.target();
    auto found = co_await with_address(std::move(target));
    if (!found) co_return Err{std::move(found).error()};
    auto call = [t = std::move(*found), what = std::move(what), gate] {
      return run_oracle_query(t, what, gate);
    };
    auto stop = [gate] { return gate->request_stop(); };
    co_return co_await connect::run_blocking_frame(record.places(), "Query task failed: {}", std::move(call),
                                                   std::move(stop));
  };
  ExecuteRules rules{query::SqlKind::oracle, kLogTarget, query::kOracleAuthFailedText};
  auto load = answering_loader<OracleConnector>(load_oracle_datasource);
  co_return co_await execute_statement<OracleConnector>(std::move(ctx), std::move(id), std::move(query),
                                                        std::move(schema), rules, std::move(load),
                                                        runner_of<OracleConnector>(std::move(run)));
}

}  // namespace vn::kinds::oracle
