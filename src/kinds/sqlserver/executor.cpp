#include "kinds/sqlserver/executor.h"

#include <fmt/format.h>

#include "kinds/sqlserver/values.h"
#include "log/log.h"
#include "net/step_deadline.h"
#include "query/statement_deadline.h"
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

  // The statement in the write flow: held inside a transaction of the connection, committed
  // only when no cancel came first (a cancel before that stops the statement with an attention
  // or finds it done and closes the connection, which rolls it back); or, when it commits by
  // itself, sent outright once through the gate, a later cancel answered by what the server said.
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
  const query::StatementShape shape = readonly ? query::StatementShape::read : plan->shape;
  // A held statement may end the frame's transaction itself (`...; COMMIT`, `BEGIN TRAN; ...;
  // ROLLBACK`: only the outermost commit or rollback does), which the server tells in its
  // ENVCHANGE tokens. Once it has committed, what it wrote stands: the gate is passed as the
  // commit is read, so that a later cancel only stops the rest of the statement (an attention)
  // and is answered as refused.
  if (shape == query::StatementShape::held && gate) {
    options.on_commit = [gate, cancel] {
      std::function<void()> stop;
      if (cancel) stop = [c = *cancel] { c.cancel(); };
      (void)gate->begin_commit(std::move(stop));
    };
  }
  struct Session {
    tds::Connection& conn;
    const std::string& statement;
    const tds::ReplyOptions& options;
    bool is_write;
    std::optional<runtime::CancellationToken> cancel;
    tds::Reply reply;
    static std::string failure_text(const tds::ReplyFailure& f) {
      if (f.cancelled) return std::string(query::kQueryCancelledText);
      return translate_sqlserver_error(f.text);
    }
    asio::awaitable<Result<void>> begin() {
      tds::Reply begun = co_await conn.transaction(tds::TransactionRequest::begin);
      if (begun.failure) co_return Err{failure_text(*begun.failure)};
      co_return ok();
    }
    asio::awaitable<Result<void>> rollback() {
      tds::Reply undone = co_await conn.transaction(tds::TransactionRequest::rollback);
      if (undone.failure) co_return Err{failure_text(*undone.failure)};
      co_return ok();
    }
    asio::awaitable<kinds::Sent> send(query::StatementShape shape) {
      reply = co_await conn.execute(statement, {}, options);
      // A cancel sends an attention; when the statement's reply ended before the server
      // acknowledged it, the server had run the statement, and the answer is its result.
      if (shape == query::StatementShape::own_commit && reply.failure && reply.failure->cancelled &&
          reply.failure->finished)
        reply.failure.reset();
      if (shape == query::StatementShape::held && reply.transaction.first_end != tds::TransactionEnd::none) {
        if (auto ended = ended_itself()) co_return std::move(*ended);
      }
      if (!reply.failure) co_return kinds::QueryOutput{};
      const auto& f = *reply.failure;
      const bool refused = shape == query::StatementShape::held && !f.cancelled && refused_in_transaction(reply);
      if (f.cancelled || is_write || !f.after_first_result)
        co_return unexpected(kinds::SendFailure{failure_text(f), refused});
      co_return unexpected(kinds::SendFailure{fmt::format("Failed to fetch query results: {}", f.text), refused});
    }
    // A held statement that ended the frame's transaction itself is answered by what the server
    // said of that end, never by a COMMIT of the frame's (there is nothing left to commit; a
    // transaction the statement began after it is its own, and goes with the connection's close:
    // rolled back). Committed: what it did stands, also when a stop came between the server's
    // commit and this client reading it, and the answer is what it did up to a stop. Rolled back:
    // a failure, the stop's when one stopped it, else the rollback's. Ended without saying how:
    // whether it stands is unknown. A server error, or the road lost, is answered as such. Nothing:
    // the reply goes on as a statement's.
    std::optional<kinds::Sent> ended_itself() {
      const bool stopped = reply.failure && reply.failure->cancelled;
      const bool failed = reply.failure && !stopped;  // a server error, or the road lost
      switch (reply.transaction.first_end) {
        case tds::TransactionEnd::committed:
          if (failed) return std::nullopt;
          reply.failure.reset();
          return kinds::QueryOutput{.committed_itself = true};
        case tds::TransactionEnd::rolled_back:
          if (reply.failure) return std::nullopt;
          return unexpected(kinds::SendFailure{std::string(kSqlServerRolledBackText)});
        case tds::TransactionEnd::ended:
          if (failed) return std::nullopt;
          log::error(kDatasourceLogTarget,
                     "the server ended the transaction without saying whether it committed");
          return unexpected(kinds::SendFailure{std::string(query::kCommitUnknownText)});
        case tds::TransactionEnd::none:
          break;
      }
      return std::nullopt;
    }
    asio::awaitable<kinds::CommitAnswer> commit() {
      tds::Reply answered = co_await conn.transaction(tds::TransactionRequest::commit, false);
      if (answered.failure) {
        const auto& f = *answered.failure;
        if (f.server_error && !conn.transport_failed())
          co_return kinds::CommitAnswer::refused(translate_sqlserver_error(f.text));
        co_return kinds::CommitAnswer::unknown(f.text);
      }
      co_return kinds::CommitAnswer::committed();
    }
    // The session runs with autocommit on: a statement that commits by itself leaves no
    // transaction open.
    bool transaction_open() const { return false; }
    void drop() { conn.close(); }
    std::function<void()> server_stop() {
      if (!cancel) return {};
      return [c = *cancel] { c.cancel(); };
    }
  } session{**conn, statement, options, is_write, cancel, {}};
  query::CommitGate no_gate;
  const kinds::FlowTerms terms{shape, !is_write, sqlserver_read_bound().get()};
  auto done = co_await kinds::run_statement_flow(session, terms, gate ? *gate : no_gate);
  if (!done) co_return failed(std::move(done).error());
  const tds::Reply& reply = session.reply;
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
