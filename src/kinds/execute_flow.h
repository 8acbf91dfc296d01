#pragma once

// The one flow of the ad-hoc statement commands of the relational kinds: guard the statement,
// load the call's source and run the statement as one cancellable run of the data source, and
// answer. What differs between kinds is the source (a record loaded and probed per call for
// Oracle and Dameng, a pool opened for the call for MySQL, OceanBase and PostgreSQL), where the
// guard and the registration stand (before the load, or once the source is connected) and how
// the statement meets the call's commit gate. A cancel stops the run for real (the gate
// interrupts the session) before "查询已取消" goes out; a commit already sent decides the reply.
//
// run_gated puts the gate in front of a statement that a kind drives on the runtime itself
// (PostgreSQL); the blocking kinds (Oracle, Dameng, MySQL, OceanBase) hand the gate's
// request_stop to their blocking call on the client lane as its stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "base/result.h"
#include "database/pool.h"
#include "connect/error_kinds.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/commit_gate.h"
#include "query/readonly_mode.h"
#include "query/result_rows.h"
#include "query/statement_guards.h"
#include "records/query_result.h"
#include "registry/context.h"

namespace vn::kinds {

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> gated_work(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

}  // namespace detail

// Runs `work` (a statement on a connection the coroutine drives, not a blocking call) so that
// its gate decides what a cancel of the caller does: a stop the gate takes cancels the work
// where it stands (its connection closes, and the server rolls its transaction back); one the
// gate refuses (the commit is out) lets the work finish, and its result is what this answers.
template <class T>
asio::awaitable<T> run_gated(std::shared_ptr<query::CommitGate> gate, asio::awaitable<T> work) {
  struct State {
    asio::cancellation_signal signal;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  auto executor = co_await asio::this_coro::executor;
  auto start = [gate, state, executor, work = std::move(work)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([gate, state](asio::cancellation_type) {
        if (!state->done && gate->request_stop()) state->signal.emit(asio::cancellation_type::terminal);
      });
    }
    auto finish = [state, handler = std::move(handler)](std::exception_ptr e, std::optional<T> v) mutable {
      state->done = true;
      std::move(handler)(std::move(e), std::move(v));
    };
    asio::co_spawn(executor, detail::gated_work<T>(std::move(work)),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  };
  std::optional<T> out =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
          std::move(start), asio::use_awaitable);
  co_return std::move(*out);
}

// What one ad-hoc statement gave: rows of a read, or the count of a write.
struct QueryOutput {
  std::optional<query::ResultRows> rows;
  std::uint64_t rows_affected = 0;
  bool table_columns = false;  // some column of the rows names the table it comes from
};

// What a statement's run is told besides the source.
struct StatementRun {
  std::string statement;
  std::optional<std::string> schema;
  // Set when the frame guards the statement: the switch as the command read it, and whether the
  // statement runs as a write (count, then commit).
  bool readonly = true;
  bool write = false;
};

// A source of the call that could not be had: its text answers the call, logged after `line`.
struct SourceFailure {
  std::string text;
  std::string_view line = "Failed to connect: ";
};

// A kind's load of the call's source: Err fails the command itself; a SourceFailure is answered.
template <class Record>
using Loaded = Result<Expected<Record, SourceFailure>>;

template <class Record>
using StatementLoader =
    std::function<asio::awaitable<Loaded<Record>>(registry::Context, database::Pool, std::string)>;

// A loader whose failure is always answered, after "Failed to connect: ".
template <class Record, class Load>
StatementLoader<Record> answering_loader(Load load) {
  return [load](registry::Context ctx, database::Pool, std::string id) -> asio::awaitable<Loaded<Record>> {
    Result<Record> record = co_await load(std::move(ctx), std::move(id));
    if (!record) co_return Expected<Record, SourceFailure>(unexpected(SourceFailure{std::move(record).error()}));
    co_return Expected<Record, SourceFailure>(std::move(*record));
  };
}

// Runs the statement on the loaded source. The gate is the call's: a kind that drives the
// statement on the runtime puts it in front with run_gated; a blocking kind hands its
// request_stop to the blocking call as its stop.
template <class Record>
using StatementRunner = std::function<asio::awaitable<Result<QueryOutput>>(const Record&, StatementRun,
                                                                           std::shared_ptr<query::CommitGate>)>;

// The column comments of the rows a read gave (none: no comments member), looked up on the
// source once the cancellable run has ended.
template <class Record>
using CommentLookup =
    std::function<asio::awaitable<std::vector<std::optional<std::string>>>(const Record&, const QueryOutput&)>;

struct ExecuteRules {
  query::SqlKind kind;
  std::string_view log_target;  // the command's
  // What an authentication failure of the run reads as; empty: every failure is answered as it is.
  std::string_view auth_text;
  // Whether the frame guards the statement first, before the local pool (otherwise the kind's
  // run guards it, on the loaded source).
  bool guard_first = true;
  // Whether the cancellable run is registered before the load (a cancel during the connection
  // test counts) or only once the source is loaded.
  bool cancel_covers_load = true;
  std::string_view loaded_line;  // logged at info level once the source is loaded, when set
};

// The one flow of the ad-hoc statement commands of the relational kinds: guard the statement
// (where the rules say), take the local pool, load the source and run the statement as one
// cancellable run of the data source (its gate deciding what a cancel does once a commit is
// out), and answer the reply envelope. The caller logs its own call line first.
template <class Record>
asio::awaitable<Result<std::string>> execute_statement(registry::Context ctx, std::string id,
                                                       std::string statement, std::optional<std::string> schema,
                                                       ExecuteRules rules, StatementLoader<Record> load,
                                                       StatementRunner<Record> run,
                                                       CommentLookup<Record> comments = nullptr) {
  using records::QueryResponse;
  auto failure = [](std::string text) {
    return records::response_json(records::kResultsKey, QueryResponse::failure(std::move(text)));
  };
  StatementRun what{std::move(statement), std::move(schema)};
  if (rules.guard_first) {
    what.readonly = query::is_readonly_mode();
    auto plan = query::check_statement(rules.kind, what.statement, what.readonly);
    if (!plan) co_return failure(std::move(plan).error());
    what.write = plan->run == query::StatementRun::command;
  }
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};

  // What the cancellable run gave besides the statement's output: the source, or why there is none.
  struct Outcome {
    std::optional<SourceFailure> load_error;
    std::optional<Record> record;
    QueryOutput output;
  };
  auto gate = std::make_shared<query::CommitGate>();
  auto work = [](std::optional<Record> record, registry::Context ctx, database::Pool pool, std::string id,
                 StatementRun what, std::shared_ptr<query::CommitGate> gate, StatementLoader<Record> load,
                 StatementRunner<Record> run) -> asio::awaitable<Result<Outcome>> {
    if (!record) {
      auto loaded = co_await load(std::move(ctx), std::move(pool), std::move(id));
      if (!loaded) co_return Err{std::move(loaded).error()};
      if (!*loaded) co_return Outcome{std::move(*loaded).error(), std::nullopt, {}};
      record.emplace(std::move(**loaded));
    }
    auto output = co_await run(*record, std::move(what), gate);
    if (!output) co_return Err{std::move(output).error()};
    co_return Outcome{std::nullopt, std::move(record), std::move(*output)};
  };
  std::optional<Record> record;
  if (!rules.cancel_covers_load) {
    auto loaded = co_await load(ctx, *pool, id);
    if (!loaded) co_return Err{std::move(loaded).error()};
    if (!*loaded) {
      SourceFailure f = std::move(*loaded).error();
      log::error(rules.log_target, "{}{}", f.line, f.text);
      co_return failure(std::move(f.text));
    }
    record.emplace(std::move(**loaded));
    if (!rules.loaded_line.empty()) log::info(rules.log_target, "{}", rules.loaded_line);
  }
  auto hook = [gate] { (void)gate->request_stop(); };
  auto raced = co_await query::run_cancellable<Outcome>(
      id, work(std::move(record), ctx, std::move(*pool), id, std::move(what), gate, std::move(load), std::move(run)),
      hook);
  if (raced && raced->load_error) {
    log::error(rules.log_target, "{}{}", raced->load_error->line, raced->load_error->text);
    co_return failure(std::move(raced->load_error->text));
  }
  if (!raced) {
    std::string text = std::move(raced).error();
    log::error(rules.log_target, "Query execution failed: {}", text);
    if (!rules.auth_text.empty() && connect::is_auth_error(text)) text = std::string(rules.auth_text);
    co_return failure(std::move(text));
  }
  QueryOutput& output = raced->output;
  if (!output.rows) {
    log::info(rules.log_target, "Query executed successfully, {} rows returned", 0);
    raced->record.reset();
    records::QueryResult result;
    result.rows_affected = output.rows_affected;
    co_return records::response_json(records::kResultsKey, QueryResponse::ok(std::move(result)));
  }
  log::info(rules.log_target, "Query executed successfully, {} rows returned", output.rows->row_count);
  std::vector<std::optional<std::string>> column_comments;
  if (comments) column_comments = co_await comments(*raced->record, output);
  raced->record.reset();  // the source (its tunnel) is let go before the reply is made
  co_return query::query_response_json(*output.rows, column_comments);
}

}  // namespace vn::kinds
