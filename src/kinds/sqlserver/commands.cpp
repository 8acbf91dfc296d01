/*
 * Answers the SQL Server commands by joining three things: a loader that yields a probed
 * connection record, an operation that runs on that record, and a shared flow that shapes the
 * reply. The browse commands hand answer() an operation, a payload key, a failure line and, except
 * for the two DDL reads, a success line; answer() passes them to browse. A user's statement goes
 * through execute_statement instead, with a runner that ties the commit gate to a cancellation
 * token. No state is kept here between calls: a command holds its arguments in its closures by
 * value, and the record is loaded anew for it.
 */
#include "kinds/sqlserver/commands.h"

#include "kinds/browse_flow.h"
#include "kinds/execute_flow.h"
#include "kinds/sqlserver/catalogue.h"
#include "kinds/sqlserver/executor.h"
#include "kinds/sqlserver/values.h"
#include "log/log.h"
#include "query/readonly_mode.h"
#include "query/statement_guards.h"
#include "runtime/cancellation_token.h"
#include "records/columns.h"
#include "records/query_result.h"

namespace vn::kinds::sqlserver {
namespace {

constexpr std::string_view kLog = kCommandsLogTarget;

// The probed record of the call; its failure is answered.
asio::awaitable<Sourced<SqlServerConfig>> load(registry::Context ctx, vn::database::Pool pool,
                                               std::string id) {
  // The loader's Result is held in a local, and the co_return turns it into the Sourced form that
  // the browse frame takes from a SourceLoader.
  auto config = co_await load_sqlserver_config(std::move(ctx), std::move(pool), std::move(id));
  co_return config;
}

// The one server read of a browse command. The record arrives by reference and the awaitable may
// go on using it, so the caller has to keep the record alive until the read has finished, not
// merely until the call returns.
template <class T>
using Operation = std::function<asio::awaitable<Result<T>>(const SqlServerConfig&)>;
// Builds the success line from the value that was read, before it is known how the reply is
// worded. An empty function is allowed: the DDL commands pass none and get the nullptr default of
// answer().
template <class T>
using Line = std::function<std::string(const T&)>;

// The browse frame on the record of the call (a text payload answers as an optional text).
template <class T, class Payload = T>
asio::awaitable<Result<std::string>> answer(registry::Context ctx, std::string id, std::string_view key,
                                            std::string_view failure_line, Operation<T> op,
                                            Line<T> success_line = nullptr) {
  // T is what the operation returns and Payload is what the reply carries; they differ only for
  // the DDL texts. The key and the failure line travel as string views across the awaits, so they
  // must point at storage that outlives the whole call, as the literals and the records::
  // constants used below do.
  SourceLoader<SqlServerConfig> loader = load;
  co_return co_await browse<Payload, SqlServerConfig, T>(std::move(ctx), std::move(id),
                                                         {key, kLog, failure_line}, std::move(loader),
                                                         std::move(op), std::move(success_line));
}

using Names = std::vector<std::string>;

}  // namespace

// Runs the user's own text in `database`. The flow gets the loading and the running as separate
// steps, so that it can put its checks and the cancel registration around them.
asio::awaitable<Result<std::string>> execute_sqlserver_query(registry::Context ctx, std::string datasource_id,
                                                             std::string query, std::string database) {
  log::info(kLog, "execute_sqlserver_query called for datasource: {}, database: {}", datasource_id, database);
  // Registered before the record is loaded, so a cancel also stops the probe and the login. The
  // gate's stop sends the statement's attention; the run answers it by itself.
  auto load = answering_loader<SqlServerConfig>(load_sqlserver_config);
  // Captures the database by value because it runs after the record has been loaded. The capture
  // lives in the closure, not in the coroutine's frame, so the runner object has to stay alive
  // until the run it started has ended.
  StatementRunner<SqlServerConfig> run = [database](const SqlServerConfig& config, StatementRun what,
                                                    std::shared_ptr<query::CommitGate> gate)
      -> asio::awaitable<RunResult> {
    // A fresh token for this run: the gate's interrupt and the connection hold copies of the same
    // one, so cancelling through the gate reaches this statement and no other.
    runtime::CancellationToken cancel;
    // Set before the statement is awaited below; set later, a stop that came during the connect
    // would find no interrupt to call.
    gate->set_interrupt([cancel] { cancel.cancel(); });
    // The gate goes both to run_gated and to the statement itself, so the two agree on one state.
    // Read-only mode is asked for here, when the run starts, so a switch made while the record was
    // loading counts for this statement.
    co_return co_await run_gated(gate,
                                 run_sqlserver_statement(config, std::move(what.statement), database,
                                                         query::is_readonly_mode(), cancel, gate),
                                 GatedStop::interrupt_only);
  };
  // Only a refused login is reworded: a statement's own text mentioning the word stays as is.
  ExecuteRules rules{.kind = query::SqlKind::sqlserver,
                     .log_target = kLog,
                     .auth_text = kSqlServerAuthFailedText,
                     .guard = GuardAt::blank_first,
                     .rewording = AuthRewording::login_failure};
  // The loader and the runner are moved in, since the flow owns them from here on.
  co_return co_await execute_statement<SqlServerConfig>(std::move(ctx), std::move(datasource_id), std::move(query),
                                                        std::nullopt, rules, std::move(load), std::move(run));
}

// Takes no database argument, as the list is what a user picks one from.
asio::awaitable<Result<std::string>> get_sqlserver_databases(registry::Context ctx,
                                                             std::string datasource_id) {
  log::info(kLog, "get_sqlserver_databases called for datasource: {}", datasource_id);
  // Reads through "master", which every SQL Server instance has, so the list does not depend on
  // the database saved with the source. The schema argument keeps its empty default.
  Operation<Names> op = [](const SqlServerConfig& c) { return list_names(c, NameList::databases, "master"); };
  // Counts the names after the read: a list of three gives "Found 3 databases", and an empty list
  // is still a success, with 0.
  Line<Names> success = [](const Names& n) { return fmt::format("Found {} databases", n.size()); };
  co_return co_await answer<Names>(std::move(ctx), std::move(datasource_id), records::kDatabasesKey,
                                   "Failed to get databases: ", std::move(op), std::move(success));
}

asio::awaitable<Result<std::string>> get_sqlserver_schemas(registry::Context ctx, std::string datasource_id,
                                                           std::string database) {
  log::info(kLog, "get_sqlserver_schemas called for datasource: {}, database: {}", datasource_id, database);
  // The lambda is no coroutine: it copies the database into the by-value parameter of list_names
  // and returns the awaitable. Nothing in the read therefore refers back to the closure, only to
  // the record.
  Operation<Names> op = [database](const SqlServerConfig& c) {
    return list_names(c, NameList::schemas, database);
  };
  // Needs its own copy of the database, since the operation and the success line are moved into
  // the flow as two independent functions.
  Line<Names> success = [database](const Names& n) {
    return fmt::format("Found {} schemas in database {}", n.size(), database);
  };
  co_return co_await answer<Names>(std::move(ctx), std::move(datasource_id), records::kSchemasKey,
                                   "Failed to get schemas: ", std::move(op), std::move(success));
}

asio::awaitable<Result<std::string>> get_sqlserver_tables(registry::Context ctx, std::string datasource_id,
                                                          std::string database, std::string schema) {
  log::info(kLog, "get_sqlserver_tables called for datasource: {}, database: {}, schema: {}", datasource_id,
            database, schema);
  // Both names are copied, as they are used again by the success line. With the database "shop"
  // and the schema "dbo", four tables read as "Found 4 tables in shop.dbo".
  Operation<Names> op = [database, schema](const SqlServerConfig& c) {
    return list_names(c, NameList::tables, database, schema);
  };
  Line<Names> success = [database, schema](const Names& n) {
    return fmt::format("Found {} tables in {}.{}", n.size(), database, schema);
  };
  co_return co_await answer<Names>(std::move(ctx), std::move(datasource_id), records::kTablesKey,
                                   "Failed to get tables: ", std::move(op), std::move(success));
}

asio::awaitable<Result<std::string>> get_sqlserver_views(registry::Context ctx, std::string datasource_id,
                                                         std::string database, std::string schema) {
  log::info(kLog, "get_sqlserver_views called for datasource: {}, database: {}, schema: {}", datasource_id,
            database, schema);
  // Differs from the table list only in the NameList value, which selects the statement, and in
  // the payload key. A change to how one of the two passes its names belongs in the other as well.
  Operation<Names> op = [database, schema](const SqlServerConfig& c) {
    return list_names(c, NameList::views, database, schema);
  };
  Line<Names> success = [database, schema](const Names& n) {
    return fmt::format("Found {} views in {}.{}", n.size(), database, schema);
  };
  co_return co_await answer<Names>(std::move(ctx), std::move(datasource_id), records::kViewsKey,
                                   "Failed to get views: ", std::move(op), std::move(success));
}

asio::awaitable<Result<std::string>> get_sqlserver_table_indexes(registry::Context ctx,
                                                                 std::string datasource_id,
                                                                 std::string database, std::string schema,
                                                                 std::string table) {
  log::info(kLog, "get_sqlserver_table_indexes called: {}.{}.{}", database, schema, table);
  using Indexes = std::vector<records::SqlServerIndexInfo>;
  // The result is a vector of index records rather than names, so answer() is used with T =
  // Indexes and the payload has the same type.
  Operation<Indexes> op = [database, schema, table](const SqlServerConfig& c) {
    return get_sqlserver_indexes(c, database, schema, table);
  };
  Line<Indexes> success = [schema, table](const Indexes& i) {
    return fmt::format("Got {} indexes for table {}.{}", i.size(), schema, table);
  };
  co_return co_await answer<Indexes>(std::move(ctx), std::move(datasource_id), records::kIndexesKey,
                                     "Failed to get table indexes: ", std::move(op), std::move(success));
}

asio::awaitable<Result<std::string>> get_sqlserver_table_structure(registry::Context ctx,
                                                                   std::string datasource_id,
                                                                   std::string database, std::string schema,
                                                                   std::string table) {
  log::info(kLog, "get_sqlserver_table_structure called: {}.{}.{}", database, schema, table);
  using Columns = std::vector<records::SqlServerColumnInfo>;
  // Gives the columns as records; the DDL command below goes through get_table_ddl and returns
  // text instead.
  Operation<Columns> op = [database, schema, table](const SqlServerConfig& c) {
    return get_sqlserver_columns(c, database, schema, table);
  };
  Line<Columns> success = [schema, table](const Columns& c) {
    return fmt::format("Got {} columns for table {}.{}", c.size(), schema, table);
  };
  co_return co_await answer<Columns>(std::move(ctx), std::move(datasource_id), records::kColumnsKey,
                                     "Failed to get table structure: ", std::move(op), std::move(success));
}

asio::awaitable<Result<std::string>> get_sqlserver_table_ddl(registry::Context ctx, std::string datasource_id,
                                                             std::string database, std::string schema,
                                                             std::string table) {
  log::info(kLog, "get_sqlserver_table_ddl called: {}.{}.{}", database, schema, table);
  Operation<std::string> op = [database, schema, table](const SqlServerConfig& c) {
    return get_table_ddl(c, database, schema, table);
  };
  // T stays std::string, the type the operation yields, while the payload is an optional string.
  // Both template arguments must be written out, because Payload would otherwise default to T. No
  // success line is given.
  co_return co_await answer<std::string, std::optional<std::string>>(
      std::move(ctx), std::move(datasource_id), records::kDdlKey, "Failed to get table DDL: ", std::move(op));
}

asio::awaitable<Result<std::string>> get_sqlserver_view_ddl(registry::Context ctx, std::string datasource_id,
                                                            std::string database, std::string schema,
                                                            std::string view) {
  log::info(kLog, "get_sqlserver_view_ddl called: {}.{}.{}", database, schema, view);
  Operation<std::string> op = [database, schema, view](const SqlServerConfig& c) {
    return get_view_ddl(c, database, schema, view);
  };
  // Shares the payload key with the table DDL, so a reader of the reply handles both in one way;
  // only the failure line tells them apart.
  co_return co_await answer<std::string, std::optional<std::string>>(
      std::move(ctx), std::move(datasource_id), records::kDdlKey, "Failed to get view DDL: ", std::move(op));
}

}  // namespace vn::kinds::sqlserver
