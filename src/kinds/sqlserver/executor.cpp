#include "kinds/sqlserver/executor.h"

#include <fmt/format.h>

#include "kinds/sqlserver/values.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/statement_guards.h"

namespace vn::kinds::sqlserver {
namespace {

// The server refused the statement inside a user transaction: 226 (a statement not allowed in a
// multi-statement transaction: CREATE DATABASE, ALTER DATABASE ...), 574 (one that cannot be used
// inside a user transaction: BACKUP, RESTORE, RECONFIGURE ...).
bool refused_in_transaction(const tds::Reply& reply) {
  for (const auto& m : reply.messages) {
    if (m.error && (m.number == 226 || m.number == 574)) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<kinds::RunResult> run_sqlserver_statement(const SqlServerConfig& config, std::string statement,
                                                          std::string database, bool readonly,
                                                          std::optional<runtime::CancellationToken> cancel,
                                                          std::shared_ptr<query::CommitGate> gate) {
  using Failure = kinds::RunFailure;
  const auto cancelled = unexpected(Failure{std::string(query::kQueryCancelledText)});
  auto failed = [](std::string text) { return unexpected(Failure{std::move(text)}); };
  auto plan = query::check_statement(query::SqlKind::sqlserver, statement, readonly);
  if (!plan) co_return failed(std::move(plan).error());

  auto conn = co_await connect_sqlserver(config, std::move(database), cancel);
  if (!conn) {
    if (cancel && cancel->is_cancelled()) co_return cancelled;
    co_return unexpected(Failure{std::move(conn).error(), true});
  }

  // Write mode: the statement runs inside a transaction of the connection, committed only when no
  // cancel came first; once the COMMIT is out a cancel no longer stops it and its answer is the
  // reply. A cancel before that stops the statement (an attention) or finds it done and closes the
  // connection, which rolls it back. A statement the server refuses inside a transaction (CREATE
  // DATABASE, BACKUP, ...) runs on its own: a cancel then answers by what the server said.
  bool held = !readonly;
  if (held) {
    tds::Reply begun = co_await (*conn)->transaction(tds::TransactionRequest::begin);
    if (begun.failure) {
      if (begun.failure->cancelled) co_return cancelled;
      co_return failed(translate_sqlserver_error(begun.failure->text));
    }
  }
  const bool is_write = plan->run == query::StatementRun::command;
  tds::ReplyOptions options;
  if (is_write) {
    // Rows of a write are not wanted: none is kept.
    options.keep = tds::ReplyOptions::Keep::first_set;
    options.keep_rows = 0;
  } else {
    // Only the last set with rows is kept, and of it one row past the cap, which tells that the
    // result was truncated: the reply is read on without holding what it would drop.
    options.keep = tds::ReplyOptions::Keep::last_non_empty;
    options.keep_rows = query::kMaxResultRows + 1;
  }
  tds::Reply reply = co_await (*conn)->execute(statement, {}, options);
  if (held && reply.failure && !reply.failure->cancelled && refused_in_transaction(reply)) {
    tds::Reply undone = co_await (*conn)->transaction(tds::TransactionRequest::rollback);
    if (undone.failure) {
      if (undone.failure->cancelled) co_return cancelled;
      co_return failed(translate_sqlserver_error(undone.failure->text));
    }
    held = false;
    reply = co_await (*conn)->execute(statement, {}, options);
    // A cancel sends an attention; when the statement's reply ended before the server
    // acknowledged it, the server had run the statement, and the answer is its result.
    if (reply.failure && reply.failure->cancelled && reply.failure->finished) reply.failure.reset();
  }
  if (reply.failure) {
    const auto& f = *reply.failure;
    if (f.cancelled) co_return cancelled;
    if (is_write || !f.after_first_result) co_return failed(translate_sqlserver_error(f.text));
    co_return failed(fmt::format("Failed to fetch query results: {}", f.text));
  }
  if (held) {
    // A cancel that came first leaves the transaction to the connection's close: rolled back.
    if (cancel && cancel->is_cancelled()) co_return cancelled;
    if (gate && !gate->begin_commit()) co_return cancelled;
    tds::Reply committed = co_await (*conn)->transaction(tds::TransactionRequest::commit, false);
    if (committed.failure) co_return failed(translate_sqlserver_error(committed.failure->text));
  }
  if (is_write) {
    const std::uint64_t total = reply.affected_rows();
    log::info(kDatasourceLogTarget, "Write query affected {} rows", total);
    co_return kinds::QueryOutput{std::nullopt, total};
  }

  if (reply.result_sets.empty() || reply.result_sets.back().row_count == 0) co_return kinds::QueryOutput{};
  const tds::ResultSet& kept = reply.result_sets.back();
  SqlServerRowSource source(kept);
  auto rows = query::assemble_rows(source);
  if (!rows) co_return failed(fmt::format("Failed to fetch query results: {}", rows.error()));
  // Rows past the kept ones were counted, not kept.
  if (kept.row_count > query::kMaxResultRows) rows->truncated = true;
  co_return kinds::QueryOutput{std::move(*rows)};
}

asio::awaitable<std::variant<SqlServerQueryResult, SqlServerQueryFailure>> run_sqlserver_query(
    const SqlServerConfig& config, std::string statement, std::string database, bool readonly,
    std::optional<runtime::CancellationToken> cancel) {
  auto output = co_await run_sqlserver_statement(config, std::move(statement), std::move(database), readonly,
                                                 std::move(cancel));
  if (!output) {
    kinds::RunFailure f = std::move(output).error();
    co_return SqlServerQueryFailure{std::move(f.text), f.at_login};
  }
  co_return SqlServerQueryResult{kinds::statement_reply(*output), output->rows ? output->rows->row_count : 0};
}

}  // namespace vn::kinds::sqlserver
