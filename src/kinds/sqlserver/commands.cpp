#include "kinds/sqlserver/commands.h"

#include "connect/error_kinds.h"
#include "kinds/sqlserver/catalogue.h"
#include "kinds/sqlserver/executor.h"
#include "kinds/sqlserver/values.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/readonly_mode.h"
#include "query/statement_guards.h"
#include "records/columns.h"
#include "records/query_result.h"
#include "runtime/race.h"
#include "text/utf8.h"

namespace vn::kinds::sqlserver {
namespace {

using records::CommandResponse;
constexpr std::string_view kLog = kCommandsLogTarget;

template <class T>
std::string failure_reply(std::string_view key, std::string text) {
  return records::response_json(key, CommandResponse<T>::failure(std::move(text)));
}

// The probed record, or the reply that answers the failure (logged "Failed to connect: {}").
struct Loaded {
  std::optional<SqlServerConfig> config;
  std::string failure_text;
};

asio::awaitable<Result<Loaded>> load(const registry::Context& ctx, const std::string& id) {
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto config = co_await load_sqlserver_config(ctx, std::move(*pool), id);
  if (!config) {
    log::error(kLog, "Failed to connect: {}", config.error());
    co_return Loaded{std::nullopt, std::move(config).error()};
  }
  co_return Loaded{std::move(*config), {}};
}

// The shared flow of the commands with a list or text payload: load, run, answer.
template <class T, class Op>
asio::awaitable<Result<std::string>> answer(const registry::Context& ctx, const std::string& id,
                                            std::string_view key, std::string_view failure_line, Op op,
                                            std::function<void(const T&)> on_success) {
  auto loaded = co_await load(ctx, id);
  if (!loaded) co_return Err{std::move(loaded).error()};
  if (!loaded->config) co_return failure_reply<T>(key, std::move(loaded->failure_text));
  Result<T> result = co_await op(*loaded->config);
  loaded->config.reset();  // its tunnel closes before the reply
  if (!result) {
    log::error(kLog, fmt::runtime(failure_line), result.error());
    co_return failure_reply<T>(key, std::move(result).error());
  }
  on_success(*result);
  co_return records::response_json(key, CommandResponse<T>::ok(std::move(*result)));
}

using Names = std::vector<std::string>;

}  // namespace

asio::awaitable<Result<std::string>> execute_sqlserver_query(registry::Context ctx, std::string datasource_id,
                                                             std::string query, std::string database) {
  log::info(kLog, "execute_sqlserver_query called for datasource: {}, database: {}", datasource_id, database);
  using Reply = CommandResponse<std::optional<records::QueryResult>>;
  auto failure = [](std::string text) {
    return records::response_json(records::kResultsKey, Reply::failure(std::move(text)));
  };
  if (text::is_blank(query)) co_return failure(std::string(query::kEmptyQueryText));
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};

  // Registered before the record is loaded, so a cancel also stops the probe and the login.
  auto& registry = query::query_cancellations();
  const runtime::CancellationToken token = registry.register_run(datasource_id);
  struct Unregister {
    query::QueryCancellationRegistry& registry;
    const std::string& id;
    const runtime::CancellationToken& token;
    ~Unregister() { registry.unregister_run(id, token); }
  } unregister{registry, datasource_id, token};

  const std::string cancelled_text(query::kQueryCancelledText);
  auto loaded = co_await runtime::race(load_sqlserver_config(ctx, std::move(*pool), datasource_id), token);
  if (!loaded) {
    log::error(kLog, "Query execution failed: {}", cancelled_text);
    co_return failure(cancelled_text);
  }
  if (!*loaded) {
    log::error(kLog, "Failed to connect: {}", loaded->error());
    co_return failure(std::move(*loaded).error());
  }
  SqlServerConfig config = std::move(**loaded);
  auto outcome = co_await run_sqlserver_query(config, std::move(query), std::move(database),
                                              query::is_readonly_mode(), token);
  config = SqlServerConfig{};  // its tunnel closes before the reply
  if (auto* done = std::get_if<SqlServerQueryResult>(&outcome)) {
    log::info(kLog, "Query executed successfully, {} rows returned", done->row_count);
    co_return std::move(done->reply_json);
  }
  auto& f = std::get<SqlServerQueryFailure>(outcome);
  log::error(kLog, "Query execution failed: {}", f.text);
  // Only a refused login is reworded: a statement's own text mentioning the word stays as is.
  if (f.at_connect && connect::is_auth_error(f.text)) f.text = std::string(kSqlServerAuthFailedText);
  co_return failure(std::move(f.text));
}

asio::awaitable<Result<std::string>> get_sqlserver_databases(registry::Context ctx,
                                                             std::string datasource_id) {
  log::info(kLog, "get_sqlserver_databases called for datasource: {}", datasource_id);
  auto op = [](const SqlServerConfig& c) { return list_names(c, NameList::databases, "master"); };
  co_return co_await answer<Names>(ctx, datasource_id, records::kDatabasesKey, "Failed to get databases: {}",
                                   op,
                                   [](const Names& n) { log::info(kLog, "Found {} databases", n.size()); });
}

asio::awaitable<Result<std::string>> get_sqlserver_schemas(registry::Context ctx, std::string datasource_id,
                                                           std::string database) {
  log::info(kLog, "get_sqlserver_schemas called for datasource: {}, database: {}", datasource_id, database);
  auto op = [database](const SqlServerConfig& c) { return list_names(c, NameList::schemas, database); };
  co_return co_await answer<Names>(
      ctx, datasource_id, records::kSchemasKey, "Failed to get schemas: {}", op,
      [&](const Names& n) { log::info(kLog, "Found {} schemas in database {}", n.size(), database); });
}

asio::awaitable<Result<std::string>> get_sqlserver_tables(registry::Context ctx, std::string datasource_id,
                                                          std::string database, std::string schema) {
  log::info(kLog, "get_sqlserver_tables called for datasource: {}, database: {}, schema: {}", datasource_id,
            database, schema);
  auto op = [database, schema](const SqlServerConfig& c) {
    return list_names(c, NameList::tables, database, schema);
  };
  co_return co_await answer<Names>(
      ctx, datasource_id, records::kTablesKey, "Failed to get tables: {}", op,
      [&](const Names& n) { log::info(kLog, "Found {} tables in {}.{}", n.size(), database, schema); });
}

asio::awaitable<Result<std::string>> get_sqlserver_views(registry::Context ctx, std::string datasource_id,
                                                         std::string database, std::string schema) {
  log::info(kLog, "get_sqlserver_views called for datasource: {}, database: {}, schema: {}", datasource_id,
            database, schema);
  auto op = [database, schema](const SqlServerConfig& c) {
    return list_names(c, NameList::views, database, schema);
  };
  co_return co_await answer<Names>(
      ctx, datasource_id, records::kViewsKey, "Failed to get views: {}", op,
      [&](const Names& n) { log::info(kLog, "Found {} views in {}.{}", n.size(), database, schema); });
}

asio::awaitable<Result<std::string>> get_sqlserver_table_indexes(registry::Context ctx,
                                                                 std::string datasource_id,
                                                                 std::string database, std::string schema,
                                                                 std::string table) {
  log::info(kLog, "get_sqlserver_table_indexes called: {}.{}.{}", database, schema, table);
  using Indexes = std::vector<records::SqlServerIndexInfo>;
  auto op = [database, schema, table](const SqlServerConfig& c) {
    return get_sqlserver_indexes(c, database, schema, table);
  };
  co_return co_await answer<Indexes>(
      ctx, datasource_id, records::kIndexesKey, "Failed to get table indexes: {}", op,
      [&](const Indexes& i) { log::info(kLog, "Got {} indexes for table {}.{}", i.size(), schema, table); });
}

asio::awaitable<Result<std::string>> get_sqlserver_table_structure(registry::Context ctx,
                                                                   std::string datasource_id,
                                                                   std::string database, std::string schema,
                                                                   std::string table) {
  log::info(kLog, "get_sqlserver_table_structure called: {}.{}.{}", database, schema, table);
  using Columns = std::vector<records::SqlServerColumnInfo>;
  auto op = [database, schema, table](const SqlServerConfig& c) {
    return get_sqlserver_columns(c, database, schema, table);
  };
  co_return co_await answer<Columns>(
      ctx, datasource_id, records::kColumnsKey, "Failed to get table structure: {}", op,
      [&](const Columns& c) { log::info(kLog, "Got {} columns for table {}.{}", c.size(), schema, table); });
}

asio::awaitable<Result<std::string>> get_sqlserver_table_ddl(registry::Context ctx, std::string datasource_id,
                                                             std::string database, std::string schema,
                                                             std::string table) {
  log::info(kLog, "get_sqlserver_table_ddl called: {}.{}.{}", database, schema, table);
  auto op = [database, schema,
             table](const SqlServerConfig& c) -> asio::awaitable<Result<std::optional<std::string>>> {
    auto ddl = co_await get_table_ddl(c, database, schema, table);
    if (!ddl) co_return Err{std::move(ddl).error()};
    co_return std::optional<std::string>(std::move(*ddl));
  };
  co_return co_await answer<std::optional<std::string>>(ctx, datasource_id, records::kDdlKey,
                                                        "Failed to get table DDL: {}", op,
                                                        [](const std::optional<std::string>&) {});
}

asio::awaitable<Result<std::string>> get_sqlserver_view_ddl(registry::Context ctx, std::string datasource_id,
                                                            std::string database, std::string schema,
                                                            std::string view) {
  log::info(kLog, "get_sqlserver_view_ddl called: {}.{}.{}", database, schema, view);
  auto op = [database, schema,
             view](const SqlServerConfig& c) -> asio::awaitable<Result<std::optional<std::string>>> {
    auto ddl = co_await get_view_ddl(c, database, schema, view);
    if (!ddl) co_return Err{std::move(ddl).error()};
    co_return std::optional<std::string>(std::move(*ddl));
  };
  co_return co_await answer<std::optional<std::string>>(ctx, datasource_id, records::kDdlKey,
                                                        "Failed to get view DDL: {}", op,
                                                        [](const std::optional<std::string>&) {});
}

}  // namespace vn::kinds::sqlserver
