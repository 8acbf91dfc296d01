#include "kinds/oracle/commands.h"

#include <fmt/format.h>

#include "kinds/browse_flow.h"
#include "kinds/oracle/connection.h"
#include "kinds/oracle/errors.h"
#include "text/debug_form.h"

namespace vn::kinds::oracle {
namespace {

using Names = std::vector<std::string>;
using Columns = std::vector<records::OracleColumnInfo>;
using Indexes = std::vector<records::OracleIndexInfo>;

template <class Payload, class T>
asio::awaitable<Result<std::string>> run_browse(
    registry::Context ctx, std::string id, std::string_view key,
    std::function<asio::awaitable<Result<T>>(const OracleConnector&)> op, std::string_view failure_line,
    std::function<std::string(const T&)> success_line) {
  BrowseTexts texts{key, kLogTarget, failure_line};
  auto load = answered_loader<OracleConnector>(load_oracle_datasource);
  co_return co_await browse<Payload, OracleConnector, T>(
      std::move(ctx), std::move(id), texts, std::move(load), std::move(op), std::move(success_line));
}

// One of the four operations the command itself puts in the blocking frame.
template <class T, class Op>
std::function<asio::awaitable<Result<T>>(const OracleConnector&)> framed(std::string_view failure_text,
                                                                         Op op) {
  return [failure_text, op](const OracleConnector& record) -> asio::awaitable<Result<T>> {
    OracleTarget target = record.target();
    co_return co_await run_oracle_blocking(failure_text, std::move(target), op);
  };
}

}  // namespace

asio::awaitable<Result<std::string>> get_oracle_schemas(registry::Context ctx, std::string id) {
  log::info(kLogTarget, "get_oracle_schemas called for datasource: {}", id);
  std::function<asio::awaitable<Result<Names>>(const OracleConnector&)> op = list_oracle_schemas;
  std::function<std::string(const Names&)> success = [](const Names& n) {
    return fmt::format("Found {} schemas", n.size());
  };
  co_return co_await run_browse<Names, Names>(std::move(ctx), std::move(id), records::kSchemasKey,
                                              std::move(op), "Failed to get schemas: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_oracle_tables(registry::Context ctx, std::string id,
                                                       std::string schema) {
  log::info(kLogTarget, "get_oracle_tables called for datasource: {}, schema: {}", id, schema);
  std::function<asio::awaitable<Result<Names>>(const OracleConnector&)> op =
      [schema](const OracleConnector& r) { return list_oracle_tables(r, schema); };
  std::function<std::string(const Names&)> success = [schema](const Names& n) {
    return fmt::format("Found {} tables in schema {}", n.size(), schema);
  };
  co_return co_await run_browse<Names, Names>(std::move(ctx), std::move(id), records::kTablesKey,
                                              std::move(op), "Failed to get tables: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_oracle_views(registry::Context ctx, std::string id,
                                                      std::string schema) {
  log::info(kLogTarget, "get_oracle_views called for datasource: {}, schema: {}", id, schema);
  std::function<asio::awaitable<Result<Names>>(const OracleConnector&)> op =
      [schema](const OracleConnector& r) { return list_oracle_views(r, schema); };
  std::function<std::string(const Names&)> success = [schema](const Names& n) {
    return fmt::format("Found {} views in schema {}", n.size(), schema);
  };
  co_return co_await run_browse<Names, Names>(std::move(ctx), std::move(id), records::kViewsKey,
                                              std::move(op), "Failed to get views: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_oracle_view_ddl(registry::Context ctx, std::string id,
                                                         std::string schema, std::string view) {
  log::info(kLogTarget, "get_oracle_view_ddl called for datasource: {}, schema: {}, view: {}", id, schema,
            view);
  auto op = framed<std::string>("View DDL query task failed: {}", [schema, view](const OracleTarget& t) {
    return query_oracle_view_ddl(t, schema, view);
  });
  std::function<std::string(const std::string&)> success = [schema, view](const std::string&) {
    return fmt::format("Got DDL for view {}.{}", schema, view);
  };
  co_return co_await run_browse<std::optional<std::string>, std::string>(
      std::move(ctx), std::move(id), records::kDdlKey, std::move(op),
      "Failed to get view DDL: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_oracle_table_ddl(registry::Context ctx, std::string id,
                                                          std::string schema, std::string table) {
  log::info(kLogTarget, "get_oracle_table_ddl called for datasource: {}, schema: {}, table: {}", id, schema,
            table);
  auto op = framed<std::string>("DDL query task failed: {}", [schema, table](const OracleTarget& t) {
    return query_oracle_table_ddl(t, schema, table);
  });
  std::function<std::string(const std::string&)> success = [schema, table](const std::string&) {
    return fmt::format("Got DDL for table {}.{}", schema, table);
  };
  co_return co_await run_browse<std::optional<std::string>, std::string>(
      std::move(ctx), std::move(id), records::kDdlKey, std::move(op),
      "Failed to get table DDL: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_oracle_table_structure(registry::Context ctx, std::string id,
                                                                std::string schema, std::string table) {
  log::info(kLogTarget, "get_oracle_table_structure called for datasource: {}, schema: {}, table: {}", id,
            schema, table);
  auto op = framed<Columns>("Column query task failed: {}", [schema, table](const OracleTarget& t) {
    return query_oracle_columns(t, schema, table);
  });
  std::function<std::string(const Columns&)> success = [schema, table](const Columns& c) {
    return fmt::format("Got {} columns for table {}.{}", c.size(), schema, table);
  };
  co_return co_await run_browse<Columns, Columns>(std::move(ctx), std::move(id), records::kColumnsKey,
                                                  std::move(op),
                                                  "Failed to get table structure: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_oracle_table_indexes(registry::Context ctx, std::string id,
                                                              std::string schema, std::string table) {
  log::info(kLogTarget, "get_oracle_table_indexes called for datasource: {}, schema: {}, table: {}", id,
            schema, table);
  auto op = framed<Indexes>("Index query task failed: {}", [schema, table](const OracleTarget& t) {
    return query_oracle_indexes(t, schema, table);
  });
  std::function<std::string(const Indexes&)> success = [schema, table](const Indexes& i) {
    return fmt::format("Got {} indexes for table {}.{}", i.size(), schema, table);
  };
  co_return co_await run_browse<Indexes, Indexes>(std::move(ctx), std::move(id), records::kIndexesKey,
                                                  std::move(op),
                                                  "Failed to get table indexes: ", std::move(success));
}

asio::awaitable<Result<std::string>> execute_oracle_query(registry::Context ctx, std::string id,
                                                          std::string query,
                                                          std::optional<std::string> schema) {
  log::info(kLogTarget, "execute_oracle_query called for datasource: {}, schema: {}", id, text::debug(schema));
  PlainRunner<OracleConnector> run = [](const OracleConnector& record, StatementRun what,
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
