/*
 * Serves the ad-hoc statement and the catalogue reads of both server kinds through the shared
 * execute and browse flows. A catalogue command wraps its read in a Fetch for run_browse, which
 * either connects while loading and then fetches (MySQL), or loads only the settings row and then
 * connects and fetches inside the proxy switch (OceanBase). execute_query instead connects in its
 * loader for both kinds, then runs the statement. Its runner and its comment lookup share one
 * ReadComments record, so the lookup has something to give only after a read has run.
 */
#include "kinds/mysql/commands.h"

#include <fmt/format.h>

#include "kinds/browse_flow.h"
#include "kinds/execute_flow.h"
#include "kinds/mysql/catalogue.h"
#include "kinds/mysql/executor.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/statement_guards.h"
#include "records/query_result.h"
#include "text/debug_form.h"

namespace vn::kinds::mysql {
namespace {

// Used where the attempt only connects, as in execute_query. log_switch fills the placeholders:
// first whether the failed attempt went through a proxy, then its error text.
constexpr std::string_view kConnectionSwitch =
    "OceanBase connection error (use_proxy={}), auto-switching proxy and retrying: {}";
// Used by the browse commands, whose attempt covers both the connect and the fetch, so the
// reported error may come from either.
constexpr std::string_view kOperationSwitch =
    "OceanBase operation error (use_proxy={}), auto-switching proxy and retrying: {}";

using Names = std::vector<std::string>;
using Columns = std::vector<records::MySqlColumnInfo>;
using Indexes = std::vector<records::MySqlIndexInfo>;

// What one browse command runs on a connected data source.
template <class T>
using Fetch = std::function<asio::awaitable<Result<T>>(MySqlDataSource)>;

// The OceanBase source of a browse call: its settings row. The operation connects from it under
// the proxy switch, so that a network failure of the statements also switches the mode.
struct SwitchedRow {
  // Kept beside the row because the switch reads the proxy mode of `id` from the local database,
  // and may store a new one, after the loader has finished.
  vn::database::Pool pool;
  std::string id;
  SourceRow row;
  // The database to open, already settled between the caller's choice and the stored one.
  std::optional<std::string> target;
};

// MySQL: the data source connected with the proxy fallback (its failure fails the command).
// OceanBase: the settings row (its failure is answered), each fetch under the switch.
template <class Payload, class T>
asio::awaitable<Result<std::string>> run_browse(registry::Context ctx, Kind kind, std::string id,
                                                std::optional<std::string> database, std::string_view key,
                                                Fetch<T> fetch, std::string_view failure_line,
                                                std::function<std::string(const T&)> success_line) {
  const std::string_view target = texts_of(kind).commands_target;
  // The MySQL retry in the other proxy mode happens inside the loader, so the operation below
  // starts on a settled connection and a failing fetch is not repeated by this path.
  if (kind == Kind::mysql) {
    SourceLoader<MySqlDataSource> load = [database](
                                             registry::Context ctx, vn::database::Pool pool,
                                             std::string id) -> asio::awaitable<Sourced<MySqlDataSource>> {
      auto connected =
          co_await connect_mysql_with_fallback(std::move(ctx), std::move(pool), std::move(id), database);
      // A bare Err is the outer failure, the one that fails the command. The OceanBase loader
      // wraps its Err in a Result, which makes it an answer to the caller.
      if (!connected) co_return Err{std::move(connected).error()};
      co_return Result<MySqlDataSource>(std::move(connected->source));
    };
    // The source is passed on as a copy, which shares its pool, tunnel and failure record with the
    // original through shared pointers.
    std::function<asio::awaitable<Result<T>>(const MySqlDataSource&)> op = [fetch](const MySqlDataSource& s) {
      return fetch(s);
    };
    co_return co_await browse<Payload, MySqlDataSource, T>(std::move(ctx), std::move(id),
                                                           {key, target, failure_line}, std::move(load),
                                                           std::move(op), std::move(success_line));
  }
  SourceLoader<SwitchedRow> load = [database](registry::Context ctx, vn::database::Pool pool,
                                              std::string id) -> asio::awaitable<Sourced<SwitchedRow>> {
    auto row = co_await load_source_row(std::move(ctx), pool, Kind::oceanbase, id);
    // The inner Result carries this failure, so the command itself succeeds and its reply reports
    // the error.
    if (!row) co_return Result<SwitchedRow>(Err{std::move(row).error()});
    // Presence decides, not content: a caller's empty string still wins over a stored "shop" and
    // opens on no database, while an absent value falls back to "shop".
    std::optional<std::string> target = database ? database : row->database;
    co_return Result<SwitchedRow>(
        SwitchedRow{std::move(pool), std::move(id), std::move(*row), std::move(target)});
  };
  // The connect belongs to the operation here, not to the loader, because the switch must be able
  // to repeat it with another proxy setting.
  std::function<asio::awaitable<Result<T>>(const SwitchedRow&)> op =
      [fetch](const SwitchedRow& s) -> asio::awaitable<Result<T>> {
    // Each call gets a fresh, unconnected source, so a second attempt builds its own tunnel and
    // pool. The fetch may run twice within one command and must therefore bear repetition.
    std::function<asio::awaitable<Result<T>>(MySqlDataSource)> attempt =
        [fetch](MySqlDataSource source) -> asio::awaitable<Result<T>> {
      auto connected = co_await connect_data_source(source, Kind::oceanbase);
      if (!connected) co_return Err{std::move(connected).error()};
      // The source can be moved away because the switch took its own pointer to last_failure
      // before the attempt and reads the cause from there.
      co_return co_await fetch(std::move(source));
    };
    co_return co_await run_with_oceanbase_switch<T>(s.pool, s.id, s.row, s.target, attempt, kOperationSwitch);
  };
  // The caller's failure_line is not used for this kind: both failure texts are "Failed: " and no
  // success line is passed.
  co_return co_await browse<Payload, SwitchedRow, T>(std::move(ctx), std::move(id),
                                                     {key, target, "Failed: ", "Failed: "}, std::move(load),
                                                     std::move(op), nullptr);
}

// The success line of a MySQL browse command (OceanBase's write none).
template <class T>
std::function<std::string(const T&)> success_of(Kind kind, std::function<std::string(const T&)> line) {
  // An empty function stands for "no line", the same value run_browse hands on for this kind.
  if (kind == Kind::oceanbase) return nullptr;
  return line;
}

// The three commands on one table of a database: the call line of `command` ("table_ddl"), the
// fetch, and the success line (MySQL's) naming the table.
template <class Payload, class T>
asio::awaitable<Result<std::string>> on_table(
    registry::Context ctx, Kind kind, std::string id, std::string database, std::string table,
    std::string_view command, std::string_view key,
    asio::awaitable<Result<T>> (*fetch)(MySqlDataSource, Kind, std::string), std::string_view failure_line,
    std::function<std::string(const T&, const std::string& table)> success_line) {
  const auto& t = texts_of(kind);
  // Logged before the arguments are moved below. The type and the command join into one name, so
  // "mysql" and "table_ddl" give "get_mysql_table_ddl called for ...".
  log::info(t.commands_target, "get_{}_{} called for datasource: {}, database: {}, table: {}", t.type,
            command, id, database, table);
  // The table name is copied out of the closure on each call. Moving it would leave a second
  // attempt under the OceanBase switch with an emptied name.
  Fetch<T> run = [fetch, kind, table](MySqlDataSource s) { return fetch(std::move(s), kind, table); };
  // Binds the table name so that the two-argument line fits the one-argument form run_browse
  // takes.
  auto success = success_of<T>(kind, [success_line, table](const T& v) { return success_line(v, table); });
  co_return co_await run_browse<Payload, T>(std::move(ctx), kind, std::move(id), std::move(database), key,
                                            std::move(run), failure_line, std::move(success));
}

// What a read's lookup of its column comments gave.
struct ReadComments {
  // Handed out once: the lookup in execute_query moves the list away.
  std::vector<std::optional<std::string>> found;
  // Set when the comments could not be read although the statement itself succeeded. It leads to a
  // warning and a reply without comments, not to a failed read.
  std::optional<std::string> failure;
};

}  // namespace

// The loader has three endings: an Err fails the command, a SourceFailure inside the Source is
// answered with its own line, and a connected source goes on to the runner.
asio::awaitable<Result<std::string>> execute_query(registry::Context ctx, Kind kind, std::string id,
                                                   std::string statement,
                                                   std::optional<std::string> database) {
  // Refers to a constant with static lifetime, so the closures below may hold it by reference
  // across suspensions.
  const auto& t = texts_of(kind);
  log::info(t.commands_target, "execute_{}_query called for datasource: {}, database: {}, query: {}", t.type,
            id, text::debug(database), query::statement_log_form(statement));
  // The comments of a read's columns, which come with its execute.
  auto read_comments = std::make_shared<ReadComments>();
  // The row (its failure fails the command), then the connection on the chosen database: MySQL's
  // with the proxy fallback (its failure fails the command), OceanBase's under the switch (its
  // failure is answered).
  StatementLoader<MySqlDataSource> load = [kind, database, &t](
                                              registry::Context ctx, vn::database::Pool pool,
                                              std::string id) -> asio::awaitable<Loaded<MySqlDataSource>> {
    using Source = Expected<MySqlDataSource, SourceFailure>;
    auto row_r = co_await load_source_row(ctx, pool, kind, id);
    if (!row_r) co_return Err{std::move(row_r).error()};
    auto row = std::move(*row_r);
    log::info(t.commands_target, "Found datasource: {}, host: {}, port: {}, database: {}", row.name, row.host,
              row.port, text::debug(row.database));
    // The same choice as in run_browse: a given database wins even when empty, and the stored one
    // fills in only for an absent value.
    std::optional<std::string> target = database ? database : row.database;
    if (kind == Kind::mysql) {
      // The last argument is setup_with_first_read: the session set-up waits for the first read
      // statement and travels with it.
      auto source = co_await connect_mysql_row(pool, id, row, target, true);
      if (!source) co_return Err{std::move(source).error()};
      co_return Source(std::move(*source));
    }
    // Counts connects so that the failure line can tell a first failure from a failed retry. The
    // attempt may hold it by reference because it is awaited within this coroutine.
    int attempts = 0;
    std::function<asio::awaitable<Result<MySqlDataSource>>(MySqlDataSource)> attempt =
        [&attempts](MySqlDataSource s) -> asio::awaitable<Result<MySqlDataSource>> {
      ++attempts;
      // Set inside the attempt because the switch builds its sources with record_from, which
      // leaves the flag off.
      s.setup_with_first_read = true;
      auto connected = co_await connect_data_source(s, Kind::oceanbase);
      if (!connected) co_return Err{std::move(connected).error()};
      co_return s;
    };
    // Only the connect runs under the switch, so a failure of the user's statement never makes
    // this switch send it a second time. The browse path differs, as its fetch lies inside the
    // attempt.
    auto connected = co_await run_with_oceanbase_switch<MySqlDataSource>(pool, id, row, target, attempt,
                                                                         kConnectionSwitch);
    if (!connected) {
      // One attempt means the first failure did not count as a network failure. Two mean the other
      // mode was tried as well, and the error is then that of the second attempt.
      std::string_view line = attempts > 1 ? "Retry connect failed: " : "Failed to connect: ";
      co_return Source(unexpected(SourceFailure{std::move(connected).error(), line}));
    }
    co_return Source(std::move(*connected));
  };
  PlainRunner<MySqlDataSource> run =
      [kind, read_comments](const MySqlDataSource& source, kinds::StatementRun what,
                            std::shared_ptr<query::CommitGate> gate) -> asio::awaitable<Result<QueryOutput>> {
    // The commit gate goes down with the statement, since run_query is where the statement is
    // carried out.
    auto outcome = co_await run_query(source, kind, std::move(what.statement), std::move(gate));
    if (!outcome) co_return Err{std::move(outcome).error()};
    QueryOutput output;
    // A write reports its row count alone: rows stay unset and the shared comment record is left
    // untouched.
    if (outcome->is_write) {
      output.rows_affected = outcome->rows_affected;
    } else {
      // The comment lookup dereferences these rows, so it may be called only with the output of a
      // run that took this branch.
      output.rows = std::move(outcome->rows);
      output.table_columns = outcome->table_columns;
      *read_comments = {std::move(outcome->column_comments), std::move(outcome->comments_failure)};
    }
    co_return output;
  };
  // The comments the read's own lookup gave, by the tables its result's metadata names.
  CommentLookup<MySqlDataSource> comments =
      [read_comments, &t](
          const MySqlDataSource&,
          const QueryOutput& output) -> asio::awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> found;
    // A result without columns has nothing to comment on, so it returns before anything is logged.
    if (output.rows->columns.empty()) co_return found;
    // The rows are already in hand, so a failed lookup costs only the comments: a warning is
    // logged and the list stays empty.
    if (read_comments->failure) {
      log::warn(t.commands_target, "Failed to fetch column comments: {}", *read_comments->failure);
      co_return found;
    }
    // Moves the list out of the shared record, so a second call would not find it there.
    found = std::move(read_comments->found);
    log::info(t.commands_target, "Fetched column comments: {}", text::debug(found));
    co_return found;
  };
  // Both kinds go through the same runner; the SqlKind tells the shared execute flow which of them
  // it is serving.
  ExecuteRules rules{.kind = kind == Kind::mysql ? query::SqlKind::mysql : query::SqlKind::oceanbase,
                     .log_target = t.commands_target,
                     .guard = GuardAt::in_run,
                     .cancel_covers_load = false,
                     .loaded_line = "Connected successfully, executing query..."};
  // The runner and the lookup own the comment record jointly through their closures, so it lives
  // as long as either of them.
  co_return co_await execute_statement<MySqlDataSource>(
      std::move(ctx), std::move(id), std::move(statement), std::nullopt, rules, std::move(load),
      runner_of<MySqlDataSource>(std::move(run)), std::move(comments));
}

asio::awaitable<Result<std::string>> get_databases(registry::Context ctx, Kind kind, std::string id) {
  const auto& t = texts_of(kind);
  log::info(t.commands_target, "get_{}_databases called for datasource: {}", t.type, id);
  Fetch<Names> fetch = [kind](MySqlDataSource s) { return fetch_databases(std::move(s), kind); };
  auto success =
      success_of<Names>(kind, [](const Names& n) { return fmt::format("Found {} databases", n.size()); });
  // No database is passed, so the connection opens on the stored one, or on none when nothing is
  // stored.
  co_return co_await run_browse<Names, Names>(std::move(ctx), kind, std::move(id), std::nullopt,
                                              records::kDatabasesKey, std::move(fetch),
                                              "Failed to get databases: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_tables(registry::Context ctx, Kind kind, std::string id,
                                                std::string database) {
  const auto& t = texts_of(kind);
  log::info(t.commands_target, "get_{}_tables called for datasource: {}, database: {}", t.type, id, database);
  // The closure keeps its own copy of the name, which also serves to open the connection and to
  // word the success line.
  Fetch<Names> fetch = [kind, database](MySqlDataSource s) {
    return fetch_tables(std::move(s), kind, database);
  };
  auto success = success_of<Names>(kind, [database](const Names& n) {
    return fmt::format("Found {} tables in database {}", n.size(), database);
  });
  co_return co_await run_browse<Names, Names>(std::move(ctx), kind, std::move(id), database,
                                              records::kTablesKey, std::move(fetch),
                                              "Failed to get tables: ", std::move(success));
}

asio::awaitable<Result<std::string>> get_table_ddl(registry::Context ctx, Kind kind, std::string id,
                                                   std::string database, std::string table) {
  // The payload is an optional string although the fetch gives a plain one; the column and index
  // commands use one type for both.
  co_return co_await on_table<std::optional<std::string>, std::string>(
      std::move(ctx), kind, std::move(id), std::move(database), std::move(table), "table_ddl",
      records::kDdlKey, fetch_table_ddl,
      "Failed to get table DDL: ", [](const std::string&, const std::string& table) {
        return fmt::format("Got DDL for table {}", table);
      });
}

asio::awaitable<Result<std::string>> get_table_structure(registry::Context ctx, Kind kind, std::string id,
                                                         std::string database, std::string table) {
  // An empty list from the fetch is still a success here and would be logged as "Got 0 columns for
  // table ...".
  co_return co_await on_table<Columns, Columns>(
      std::move(ctx), kind, std::move(id), std::move(database), std::move(table), "table_structure",
      records::kColumnsKey, fetch_table_columns,
      "Failed to get table structure: ", [](const Columns& c, const std::string& table) {
        return fmt::format("Got {} columns for table {}", c.size(), table);
      });
}

asio::awaitable<Result<std::string>> get_table_indexes(registry::Context ctx, Kind kind, std::string id,
                                                       std::string database, std::string table) {
  // The count in the success line is the number of MySqlIndexInfo records the fetch returned.
  co_return co_await on_table<Indexes, Indexes>(
      std::move(ctx), kind, std::move(id), std::move(database), std::move(table), "table_indexes",
      records::kIndexesKey, fetch_table_indexes,
      "Failed to get table indexes: ", [](const Indexes& i, const std::string& table) {
        return fmt::format("Got {} indexes for table {}", i.size(), table);
      });
}

}  // namespace vn::kinds::mysql
