/*
 * Gives each catalogue command two small callables, one that reads and one that words the success
 * log line, and hands both to the browse flow through SchemaParts. The three listings go through
 * run and work on the loaded record. The DDL, column and index reads go through framed, which
 * first makes a session target and enters the blocking frame for them. The statement command takes
 * the execute flow instead: it builds a runner that looks up the host and then runs the query with
 * a commit gate as its stop hook. The commands share no state between calls.
 */
#pragma once

// The work of SchemaCommands<Kind> (kinds/schema_commands.h), included only where a kind
// instantiates them. The browse commands run in the one browse flow, the statement in the one
// execute flow; what differs between the kinds is `Kind`:
//
//   Kind::Record, Kind::Target             the loaded record and a session target made from it
//   Kind::name, Kind::log_target           "oracle" in the call lines ("get_oracle_schemas ..."),
//                                          the commands' log target
//   Kind::load(ctx, id)                    load and probe the saved source
//   Kind::list_schemas(record)             the three listings (each in the blocking frame)
//   Kind::list_tables(record, schema)
//   Kind::list_views(record, schema)
//   Kind::blocking(failure_text, target, op)   one catalogue read in the blocking frame
//   Kind::view_ddl, Kind::table_ddl, Kind::columns, Kind::indexes
//                                          the four reads: (target, schema, name) -> Result<...>
//   Kind::sql_kind, Kind::auth_text        the statement's guards, and what an authentication
//                                          failure of its run reads as
//   Kind::look_up(target)                  the target with its host looked up (awaitable)
//   Kind::run_query(target, what, gate)    the statement on the client lane -> Result<QueryOutput>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/saved_source.h"
#include "kinds/browse_flow.h"
#include "kinds/execute_flow.h"
#include "kinds/schema_commands.h"
#include "log/log.h"
#include "query/commit_gate.h"
#include "records/columns.h"
#include "records/query_result.h"
#include "registry/context.h"
#include "text/debug_form.h"

namespace vn::kinds {

namespace detail {

// Adapts a kind's callables to the browse flow. Payload and T have to be named by the caller
// because no argument lets the compiler deduce them; the callable types are deduced from the
// lambdas.
template <class Kind>
struct SchemaParts {
  using Record = typename Kind::Record;
  using Target = typename Kind::Target;

  // The browse flow on the record of the call: `op` (const Record&) -> awaitable<Result<T>>,
  // `success` (const T&) -> its log line.
  template <class Payload, class T, class Op, class Line>
  static asio::awaitable<Result<std::string>> run(registry::Context ctx, std::string id, std::string_view key,
                                                  Op op, std::string_view failure_line, Line success) {
    // key and failure_line are views that stay in use across suspensions. The commands below pass
    // string literals and records:: constants, which outlive the coroutine; a view of a temporary
    // string would dangle here.
    BrowseTexts texts{key, Kind::log_target, failure_line};
    SourceLoader<Record> load = answered_loader<Record>(
        [](registry::Context c, std::string i) { return Kind::load(std::move(c), std::move(i)); });
    // Erasing the lambda types means browse is instantiated per Payload, Record and T, not once
    // per command. std::function requires copyable callables, so op and success may not capture
    // move-only values.
    std::function<asio::awaitable<Result<T>>(const Record&)> operation = std::move(op);
    std::function<std::string(const T&)> line = std::move(success);
    co_return co_await browse<Payload, Record, T>(std::move(ctx), std::move(id), texts, std::move(load),
                                                  std::move(operation), std::move(line));
  }

  // One of the four reads the command itself puts in the blocking frame: `read` (const Target&).
  template <class Payload, class T, class Read, class Line>
  static asio::awaitable<Result<std::string>> framed(registry::Context ctx, std::string id,
                                                     std::string_view key, std::string_view failure_text,
                                                     Read read, std::string_view failure_line, Line success) {
    // This lambda is itself a coroutine, so its captures live in the closure and not in the
    // coroutine frame. The function object that holds it, and the record it is given, must outlive
    // the awaitable it returns.
    auto op = [failure_text, read](const Record& record) -> asio::awaitable<Result<T>> {
      // The target can be made only now, when the flow has loaded the record; each read gets a
      // target of its own and gives it away to the frame.
      Target target = record.target();
      co_return co_await Kind::blocking(failure_text, std::move(target), read);
    };
    // Two failure texts are in play: failure_text has a {} placeholder and went to the blocking
    // frame above, while failure_line ends in a colon and goes on to the browse flow.
    co_return co_await run<Payload, T>(std::move(ctx), std::move(id), key, std::move(op), failure_line,
                                       std::move(success));
  }
};

using Names = std::vector<std::string>;
using Columns = std::vector<records::OracleColumnInfo>;
using Indexes = std::vector<records::OracleIndexInfo>;

}  // namespace detail

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::schemas(registry::Context ctx, std::string id) {
  using detail::Names;
  // Logged before id is moved away and before the source is loaded, so a call whose load fails
  // still leaves this line.
  log::info(Kind::log_target, "get_{}_schemas called for datasource: {}", Kind::name, id);
  // Returns the listing's awaitable without awaiting it, so this lambda is no coroutine and the
  // flow does the waiting.
  auto op = [](const auto& record) { return Kind::list_schemas(record); };
  auto success = [](const Names& n) { return fmt::format("Found {} schemas", n.size()); };
  co_return co_await detail::SchemaParts<Kind>::template run<Names, Names>(
      std::move(ctx), std::move(id), records::kSchemasKey, op, "Failed to get schemas: ", success);
}

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::tables(registry::Context ctx, std::string id,
                                                                  std::string schema) {
  using detail::Names;
  log::info(Kind::log_target, "get_{}_tables called for datasource: {}, schema: {}", Kind::name, id, schema);
  // Each lambda copies schema for itself, because the read and the success line run at different
  // times and neither may depend on the other's copy.
  auto op = [schema](const auto& record) { return Kind::list_tables(record, schema); };
  auto success = [schema](const Names& n) {
    return fmt::format("Found {} tables in schema {}", n.size(), schema);
  };
  co_return co_await detail::SchemaParts<Kind>::template run<Names, Names>(
      std::move(ctx), std::move(id), records::kTablesKey, op, "Failed to get tables: ", success);
}

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::views(registry::Context ctx, std::string id,
                                                                 std::string schema) {
  using detail::Names;
  log::info(Kind::log_target, "get_{}_views called for datasource: {}, schema: {}", Kind::name, id, schema);
  auto op = [schema](const auto& record) { return Kind::list_views(record, schema); };
  auto success = [schema](const Names& n) {
    return fmt::format("Found {} views in schema {}", n.size(), schema);
  };
  // The answer has the same shape as that of tables, a list of names; the key, the texts and the
  // listing called are what differ.
  co_return co_await detail::SchemaParts<Kind>::template run<Names, Names>(
      std::move(ctx), std::move(id), records::kViewsKey, op, "Failed to get views: ", success);
}

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::view_ddl(registry::Context ctx, std::string id,
                                                                    std::string schema, std::string view) {
  log::info(Kind::log_target, "get_{}_view_ddl called for datasource: {}, schema: {}, view: {}", Kind::name,
            id, schema, view);
  // Takes a target, not a record, and returns a plain Result: it runs inside the blocking frame,
  // so there is nothing to await.
  auto read = [schema, view](const auto& target) { return Kind::view_ddl(target, schema, view); };
  // The DDL text is ignored on purpose of the signature: the line names the view and leaves its
  // definition out.
  auto success = [schema, view](const std::string&) {
    return fmt::format("Got DDL for view {}.{}", schema, view);
  };
  // The read yields a plain string while the answer is typed as an optional one. A kind therefore
  // has to report a missing view as an error, since its result has no absent state.
  co_return co_await detail::SchemaParts<Kind>::template framed<std::optional<std::string>, std::string>(
      std::move(ctx), std::move(id), records::kDdlKey, "View DDL query task failed: {}", read,
      "Failed to get view DDL: ", success);
}

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::table_ddl(registry::Context ctx, std::string id,
                                                                     std::string schema, std::string table) {
  log::info(Kind::log_target, "get_{}_table_ddl called for datasource: {}, schema: {}, table: {}", Kind::name,
            id, schema, table);
  auto read = [schema, table](const auto& target) { return Kind::table_ddl(target, schema, table); };
  auto success = [schema, table](const std::string&) {
    return fmt::format("Got DDL for table {}.{}", schema, table);
  };
  // Shares kDdlKey with view_ddl, so both answers carry their text under the same key.
  co_return co_await detail::SchemaParts<Kind>::template framed<std::optional<std::string>, std::string>(
      std::move(ctx), std::move(id), records::kDdlKey, "DDL query task failed: {}", read,
      "Failed to get table DDL: ", success);
}

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::table_structure(registry::Context ctx,
                                                                           std::string id, std::string schema,
                                                                           std::string table) {
  using detail::Columns;
  log::info(Kind::log_target, "get_{}_table_structure called for datasource: {}, schema: {}, table: {}",
            Kind::name, id, schema, table);
  auto read = [schema, table](const auto& target) { return Kind::columns(target, schema, table); };
  // An empty list is no failure at this level; it would be logged as "Got 0 columns for table
  // S.T".
  auto success = [schema, table](const Columns& c) {
    return fmt::format("Got {} columns for table {}.{}", c.size(), schema, table);
  };
  // The Columns alias fixes the element type to records::OracleColumnInfo, so each kind that
  // instantiates this must yield that record from its columns read.
  co_return co_await detail::SchemaParts<Kind>::template framed<Columns, Columns>(
      std::move(ctx), std::move(id), records::kColumnsKey, "Column query task failed: {}", read,
      "Failed to get table structure: ", success);
}

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::table_indexes(registry::Context ctx,
                                                                         std::string id, std::string schema,
                                                                         std::string table) {
  using detail::Indexes;
  log::info(Kind::log_target, "get_{}_table_indexes called for datasource: {}, schema: {}, table: {}",
            Kind::name, id, schema, table);
  auto read = [schema, table](const auto& target) { return Kind::indexes(target, schema, table); };
  auto success = [schema, table](const Indexes& i) {
    return fmt::format("Got {} indexes for table {}.{}", i.size(), schema, table);
  };
  // As with the columns, the alias binds each kind to one record type, here
  // records::OracleIndexInfo.
  co_return co_await detail::SchemaParts<Kind>::template framed<Indexes, Indexes>(
      std::move(ctx), std::move(id), records::kIndexesKey, "Index query task failed: {}", read,
      "Failed to get table indexes: ", success);
}

template <class Kind>
asio::awaitable<Result<std::string>> SchemaCommands<Kind>::execute(registry::Context ctx, std::string id,
                                                                   std::string query,
                                                                   std::optional<std::string> schema) {
  using Record = typename Kind::Record;
  // schema is optional, so it goes through the debug form, which can word an absent value. The
  // query text is not part of this line.
  log::info(Kind::log_target, "execute_{}_query called for datasource: {}, schema: {}", Kind::name, id,
            text::debug(schema));
  // Captures nothing, so this coroutine does not depend on its closure staying alive. The
  // statement and the gate are held by value, but record is a reference and is read again after
  // the look-up suspends, so it must live until the run ends.
  PlainRunner<Record> run =
      [](const Record& record, StatementRun what,
         std::shared_ptr<query::CommitGate> gate) -> asio::awaitable<Result<QueryOutput>> {
    // The look-up comes before the blocking frame, so a host that cannot be found ends the run
    // with its own error before the statement is handed over.
    auto found = co_await Kind::look_up(record.target());
    if (!found) co_return Err{std::move(found).error()};
    // The call owns the target and the statement, and shares the gate with the stop callable
    // below, so both act on one commit state.
    auto call = [t = std::move(*found), what = std::move(what), gate] {
      return Kind::run_query(t, what, gate);
    };
    auto stop = [gate] { return gate->request_stop(); };
    // Calls the connect frame directly because this run also passes the record's places and a stop
    // callable, which the three arguments of Kind::blocking do not cover.
    co_return co_await connect::run_blocking_frame(record.places(), "Query task failed: {}", std::move(call),
                                                   std::move(stop));
  };
  ExecuteRules rules{Kind::sql_kind, Kind::log_target, Kind::auth_text};
  auto load = answering_loader<Record>(Kind::load);
  co_return co_await execute_statement<Record>(std::move(ctx), std::move(id), std::move(query),
                                               std::move(schema), rules, std::move(load),
                                               runner_of<Record>(std::move(run)));
}

}  // namespace vn::kinds
