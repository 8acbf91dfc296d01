#include "app/commands/mysql.h"

#include <fmt/format.h>

#include "app/commands/connection.h"
#include "app/services.h"
#include "kinds/mysql/catalogue.h"
#include "kinds/mysql/connection.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/statement_guards.h"
#include "records/query_result.h"
#include "text/debug_form.h"

namespace vn::app::commands {
namespace {

using kinds::mysql::Kind;
using kinds::mysql::MySqlDataSource;
using kinds::mysql::texts_of;

constexpr std::string_view kConnectionSwitch =
    "OceanBase connection error (use_proxy={}), auto-switching proxy and retrying: {}";
constexpr std::string_view kOperationSwitch =
    "OceanBase operation error (use_proxy={}), auto-switching proxy and retrying: {}";

std::string failed_query_reply(std::string error) {
  return records::response_json(records::kResultsKey, records::QueryResponse::failure(std::move(error)));
}

asio::awaitable<CommandResult> execute_query(Invocation call, Kind kind) {
  const auto& t = texts_of(kind);
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto statement = VN_CO_TRY(call.args.required<std::string>("query"));
  auto database = VN_CO_TRY(call.args.optional<std::string>("database"));
  log::info(t.commands_target, "execute_{}_query called for datasource: {}, database: {}, query: {}", t.type,
            id, text::debug(database), query::statement_log_form(statement));
  registry::Context ctx = registry_context(*call.services);
  auto pool_r = co_await registry::pool_of(ctx);
  if (!pool_r) co_return Err{std::move(pool_r).error()};
  auto pool = std::move(*pool_r);
  auto row_r = co_await kinds::mysql::load_source_row(ctx, pool, kind, id);
  if (!row_r) co_return Err{std::move(row_r).error()};
  auto row = std::move(*row_r);
  log::info(t.commands_target, "Found datasource: {}, host: {}, port: {}, database: {}", row.name, row.host,
            row.port, text::debug(row.database));
  std::optional<std::string> target = database ? database : row.database;

  MySqlDataSource source;
  if (kind == Kind::mysql) {
    auto source_r = co_await kinds::mysql::connect_mysql_row(pool, id, row, target);
    if (!source_r) co_return Err{std::move(source_r).error()};
    source = std::move(*source_r);
  } else {
    int attempts = 0;
    std::function<asio::awaitable<Result<MySqlDataSource>>(MySqlDataSource)> attempt =
        [&attempts](MySqlDataSource s) -> asio::awaitable<Result<MySqlDataSource>> {
      ++attempts;
      auto connected = co_await kinds::mysql::connect_data_source(s, Kind::oceanbase);
      if (!connected) co_return Err{std::move(connected).error()};
      co_return s;
    };
    auto connected = co_await kinds::mysql::run_with_oceanbase_switch<MySqlDataSource>(
        pool, id, row, target, attempt, kConnectionSwitch);
    if (!connected) {
      if (attempts > 1) {
        log::error(t.commands_target, "Retry connect failed: {}", connected.error());
      } else {
        log::error(t.commands_target, "Failed to connect: {}", connected.error());
      }
      co_return failed_query_reply(std::move(connected).error());
    }
    source = std::move(*connected);
  }
  log::info(t.commands_target, "Connected successfully, executing query...");

  auto outcome = co_await query::run_cancellable<kinds::mysql::StatementOutcome>(
      id, kinds::mysql::run_query(source, kind, statement));
  if (!outcome) {
    log::error(t.commands_target, "Query execution failed: {}", outcome.error());
    co_return failed_query_reply(std::move(outcome).error());
  }
  if (outcome->is_write) {
    log::info(t.commands_target, "Query executed successfully, {} rows returned", 0);
    records::QueryResult written;
    written.rows_affected = outcome->rows_affected;
    co_return records::response_json(records::kResultsKey, records::QueryResponse::ok(std::move(written)));
  }
  const query::ResultRows& rows = outcome->rows;
  log::info(t.commands_target, "Query executed successfully, {} rows returned", rows.row_count);
  std::vector<std::optional<std::string>> comments;
  if (!rows.columns.empty()) {
    if (!target) {
      log::warn(t.commands_target, "No target database, skipping column comments");
    } else if (auto table = kinds::mysql::extract_target_table(statement, t.commands_target); !table) {
      comments.assign(rows.columns.size(), std::nullopt);
      log::info(t.commands_target, "Fetched column comments: {}", text::debug(comments));
    } else {
      auto map = co_await kinds::mysql::fetch_column_comments(source, *target, *table, rows.source_names);
      if (!map) {
        std::string text = fmt::format("Failed to fetch column comments: {}", map.error());
        log::warn(t.commands_target, "Failed to fetch column comments: {}", text);
      } else {
        comments = query::collect_column_comments(rows.source_names, *map);
        log::info(t.commands_target, "Fetched column comments: {}", text::debug(comments));
      }
    }
  }
  co_return query::query_response_json(rows, comments);
}

// The reply envelope of one browse command.
template <class T>
std::string browse_reply(std::string_view key, Result<T> r) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!r) return records::response_json(key, records::DdlResponse::failure(std::move(r).error()));
    return records::response_json(key, records::DdlResponse::ok(std::move(*r)));
  } else {
    using Response = records::CommandResponse<T>;
    if (!r) return records::response_json(key, Response::failure(std::move(r).error()));
    return records::response_json(key, Response::ok(std::move(*r)));
  }
}

// A MySQL browse command: connect (failing the command), run, reply.
template <class T, class Op>
asio::awaitable<CommandResult> mysql_browse(Invocation& call, std::string id,
                                            std::optional<std::string> database, Op op, std::string_view key,
                                            std::string_view fail_line,
                                            std::function<void(const T&)> on_success) {
  const auto& t = texts_of(Kind::mysql);
  registry::Context ctx = registry_context(*call.services);
  auto pool_r = co_await registry::pool_of(ctx);
  if (!pool_r) co_return Err{std::move(pool_r).error()};
  auto pool = std::move(*pool_r);
  auto connected_r = co_await kinds::mysql::connect_mysql_with_fallback(ctx, pool, id, std::move(database));
  if (!connected_r) co_return Err{std::move(connected_r).error()};
  auto connected = std::move(*connected_r);
  Result<T> r = co_await op(std::move(connected.source));
  if (r) {
    on_success(*r);
  } else {
    log::error(t.commands_target, "{}", fmt::format(fmt::runtime(fail_line), r.error()));
  }
  co_return browse_reply<T>(key, std::move(r));
}

// The OceanBase frame: the settings row, then the operation (connect and statements) under the
// OceanBase switch; every failure becomes a reply.
template <class T>
asio::awaitable<CommandResult> oceanbase_browse(Invocation& call, std::string id,
                                                std::optional<std::string> database,
                                                std::function<asio::awaitable<Result<T>>(MySqlDataSource)> op,
                                                std::string_view key) {
  const auto& t = texts_of(Kind::oceanbase);
  registry::Context ctx = registry_context(*call.services);
  auto pool_r = co_await registry::pool_of(ctx);
  if (!pool_r) co_return Err{std::move(pool_r).error()};
  auto pool = std::move(*pool_r);
  Result<T> r = Err{std::string()};
  auto row = co_await kinds::mysql::load_source_row(ctx, pool, Kind::oceanbase, id);
  if (!row) {
    r = Err{std::move(row).error()};
  } else {
    std::optional<std::string> target = database ? database : row->database;
    std::function<asio::awaitable<Result<T>>(MySqlDataSource)> attempt =
        [op](MySqlDataSource s) -> asio::awaitable<Result<T>> {
      auto connected = co_await kinds::mysql::connect_data_source(s, Kind::oceanbase);
      if (!connected) co_return Err{std::move(connected).error()};
      co_return co_await op(std::move(s));
    };
    r = co_await kinds::mysql::run_with_oceanbase_switch<T>(pool, id, *row, target, attempt,
                                                            kOperationSwitch);
  }
  if (!r) log::error(t.commands_target, "Failed: {}", r.error());
  co_return browse_reply<T>(key, std::move(r));
}

using Names = std::vector<std::string>;
using Columns = std::vector<records::MySqlColumnInfo>;
using Indexes = std::vector<records::MySqlIndexInfo>;

}  // namespace

asio::awaitable<CommandResult> execute_mysql_query(Invocation call) {
  co_return co_await execute_query(std::move(call), Kind::mysql);
}

asio::awaitable<CommandResult> execute_oceanbase_query(Invocation call) {
  co_return co_await execute_query(std::move(call), Kind::oceanbase);
}

asio::awaitable<CommandResult> get_mysql_databases(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  const auto target = texts_of(Kind::mysql).commands_target;
  log::info(target, "get_mysql_databases called for datasource: {}", id);
  auto op = [](MySqlDataSource s) { return kinds::mysql::fetch_databases(std::move(s), Kind::mysql); };
  std::function<void(const Names&)> on_success = [target](const Names& n) {
    log::info(target, "Found {} databases", n.size());
  };
  co_return co_await mysql_browse<Names>(call, id, std::nullopt, op, records::kDatabasesKey,
                                         "Failed to get databases: {}", on_success);
}

asio::awaitable<CommandResult> get_mysql_tables(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  const auto target = texts_of(Kind::mysql).commands_target;
  log::info(target, "get_mysql_tables called for datasource: {}, database: {}", id, database);
  auto op = [database](MySqlDataSource s) {
    return kinds::mysql::fetch_tables(std::move(s), Kind::mysql, database);
  };
  std::function<void(const Names&)> on_success = [target, database](const Names& n) {
    log::info(target, "Found {} tables in database {}", n.size(), database);
  };
  co_return co_await mysql_browse<Names>(call, id, database, op, records::kTablesKey,
                                         "Failed to get tables: {}", on_success);
}

asio::awaitable<CommandResult> get_mysql_table_ddl(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  const auto target = texts_of(Kind::mysql).commands_target;
  log::info(target, "get_mysql_table_ddl called for datasource: {}, database: {}, table: {}", id, database,
            table);
  auto op = [table](MySqlDataSource s) {
    return kinds::mysql::fetch_table_ddl(std::move(s), Kind::mysql, table);
  };
  std::function<void(const std::string&)> on_success = [target, table](const std::string&) {
    log::info(target, "Got DDL for table {}", table);
  };
  co_return co_await mysql_browse<std::string>(call, id, database, op, records::kDdlKey,
                                               "Failed to get table DDL: {}", on_success);
}

asio::awaitable<CommandResult> get_mysql_table_structure(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  const auto target = texts_of(Kind::mysql).commands_target;
  log::info(target, "get_mysql_table_structure called for datasource: {}, database: {}, table: {}", id,
            database, table);
  auto op = [table](MySqlDataSource s) {
    return kinds::mysql::fetch_table_columns(std::move(s), Kind::mysql, table);
  };
  std::function<void(const Columns&)> on_success = [target, table](const Columns& c) {
    log::info(target, "Got {} columns for table {}", c.size(), table);
  };
  co_return co_await mysql_browse<Columns>(call, id, database, op, records::kColumnsKey,
                                           "Failed to get table structure: {}", on_success);
}

asio::awaitable<CommandResult> get_mysql_table_indexes(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  const auto target = texts_of(Kind::mysql).commands_target;
  log::info(target, "get_mysql_table_indexes called for datasource: {}, database: {}, table: {}", id,
            database, table);
  auto op = [table](MySqlDataSource s) {
    return kinds::mysql::fetch_table_indexes(std::move(s), Kind::mysql, table);
  };
  std::function<void(const Indexes&)> on_success = [target, table](const Indexes& i) {
    log::info(target, "Got {} indexes for table {}", i.size(), table);
  };
  co_return co_await mysql_browse<Indexes>(call, id, database, op, records::kIndexesKey,
                                           "Failed to get table indexes: {}", on_success);
}

asio::awaitable<CommandResult> get_oceanbase_databases(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  log::info(texts_of(Kind::oceanbase).commands_target, "get_oceanbase_databases called for datasource: {}",
            id);
  std::function<asio::awaitable<Result<Names>>(MySqlDataSource)> op = [](MySqlDataSource s) {
    return kinds::mysql::fetch_databases(std::move(s), Kind::oceanbase);
  };
  co_return co_await oceanbase_browse<Names>(call, id, std::nullopt, op, records::kDatabasesKey);
}

asio::awaitable<CommandResult> get_oceanbase_tables(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  log::info(texts_of(Kind::oceanbase).commands_target,
            "get_oceanbase_tables called for datasource: {}, database: {}", id, database);
  std::function<asio::awaitable<Result<Names>>(MySqlDataSource)> op = [database](MySqlDataSource s) {
    return kinds::mysql::fetch_tables(std::move(s), Kind::oceanbase, database);
  };
  co_return co_await oceanbase_browse<Names>(call, id, database, op, records::kTablesKey);
}

asio::awaitable<CommandResult> get_oceanbase_table_ddl(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  log::info(texts_of(Kind::oceanbase).commands_target,
            "get_oceanbase_table_ddl called for datasource: {}, database: {}, table: {}", id, database,
            table);
  std::function<asio::awaitable<Result<std::string>>(MySqlDataSource)> op = [table](MySqlDataSource s) {
    return kinds::mysql::fetch_table_ddl(std::move(s), Kind::oceanbase, table);
  };
  co_return co_await oceanbase_browse<std::string>(call, id, database, op, records::kDdlKey);
}

asio::awaitable<CommandResult> get_oceanbase_table_structure(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  log::info(texts_of(Kind::oceanbase).commands_target,
            "get_oceanbase_table_structure called for datasource: {}, database: {}, table: {}", id, database,
            table);
  std::function<asio::awaitable<Result<Columns>>(MySqlDataSource)> op = [table](MySqlDataSource s) {
    return kinds::mysql::fetch_table_columns(std::move(s), Kind::oceanbase, table);
  };
  co_return co_await oceanbase_browse<Columns>(call, id, database, op, records::kColumnsKey);
}

asio::awaitable<CommandResult> get_oceanbase_table_indexes(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("datasourceId"));
  auto database = VN_CO_TRY(call.args.required<std::string>("database"));
  auto table = VN_CO_TRY(call.args.required<std::string>("table"));
  log::info(texts_of(Kind::oceanbase).commands_target,
            "get_oceanbase_table_indexes called for datasource: {}, database: {}, table: {}", id, database,
            table);
  std::function<asio::awaitable<Result<Indexes>>(MySqlDataSource)> op = [table](MySqlDataSource s) {
    return kinds::mysql::fetch_table_indexes(std::move(s), Kind::oceanbase, table);
  };
  co_return co_await oceanbase_browse<Indexes>(call, id, database, op, records::kIndexesKey);
}

}  // namespace vn::app::commands
