#pragma once

// The one flow of the ad-hoc statement commands of the kinds that connect for every call
// (Oracle, Dameng): guard the statement, then, as one cancellable run of the data source
// (registered before the load, so a cancel during the connection test counts), load and probe
// the source and run the statement on the client lane. A cancel stops the run for real (its
// gate interrupts the session) before "查询已取消" goes out; a commit already sent decides the reply.
//
// run_gated puts the same gate in front of a statement that a kind drives on the runtime itself
// (PostgreSQL); the blocking kinds (MySQL, OceanBase) hand the gate's request_stop to their
// blocking call as its stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
#include "connect/error_kinds.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/commit_gate.h"
#include "query/readonly_mode.h"
#include "query/result_rows.h"
#include "query/statement_guards.h"
#include "records/query_result.h"
#include "registry/context.h"
#include "text/debug_form.h"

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
};

// What a statement's run is told besides the record.
struct StatementRun {
  std::string statement;
  std::optional<std::string> schema;
  bool readonly = true;  // the switch as the command read it
  bool write = false;    // run as a write: count, then commit
};

struct ExecuteRules {
  query::SqlKind kind;
  std::string_view command;     // "execute_dameng_query"
  std::string_view log_target;  // the command's
  std::string_view auth_text;   // what an authentication failure reads as
};

template <class Record>
asio::awaitable<Result<std::string>> execute_statement(
    registry::Context ctx, std::string id, std::string statement, std::optional<std::string> schema,
    ExecuteRules rules, std::function<asio::awaitable<Result<Record>>(registry::Context, std::string)> load,
    std::function<asio::awaitable<Result<QueryOutput>>(const Record&, StatementRun,
                                                       std::shared_ptr<query::CommitGate>)>
        run) {
  using records::QueryResponse;
  log::info(rules.log_target, "{} called for datasource: {}, schema: {}", rules.command, id,
            text::debug(schema));
  const bool readonly = query::is_readonly_mode();
  auto plan = query::check_statement(rules.kind, statement, readonly);
  if (!plan)
    co_return records::response_json(records::kResultsKey, QueryResponse::failure(std::move(plan).error()));
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};

  struct Outcome {
    std::optional<std::string> load_error;
    QueryOutput output;
  };
  auto gate = std::make_shared<query::CommitGate>();
  StatementRun what{std::move(statement), std::move(schema), readonly,
                    plan->run == query::StatementRun::command};
  auto work = [](registry::Context ctx, std::string id, StatementRun what,
                 std::shared_ptr<query::CommitGate> gate,
                 std::function<asio::awaitable<Result<Record>>(registry::Context, std::string)> load,
                 std::function<asio::awaitable<Result<QueryOutput>>(const Record&, StatementRun,
                                                                    std::shared_ptr<query::CommitGate>)>
                     run) -> asio::awaitable<Result<Outcome>> {
    auto record = co_await load(std::move(ctx), std::move(id));
    if (!record) co_return Outcome{std::move(record).error(), {}};
    auto output = co_await run(*record, std::move(what), gate);
    if (!output) co_return Err{std::move(output).error()};
    co_return Outcome{std::nullopt, std::move(*output)};
  };
  auto hook = [gate] { (void)gate->request_stop(); };
  auto raced = co_await query::run_cancellable<Outcome>(
      id, work(ctx, id, std::move(what), gate, std::move(load), std::move(run)), hook);
  if (raced && raced->load_error) {
    log::error(rules.log_target, "Failed to connect: {}", *raced->load_error);
    co_return records::response_json(records::kResultsKey,
                                     QueryResponse::failure(std::move(*raced->load_error)));
  }
  if (!raced) {
    std::string text = std::move(raced).error();
    log::error(rules.log_target, "Query execution failed: {}", text);
    if (connect::is_auth_error(text)) text = std::string(rules.auth_text);
    co_return records::response_json(records::kResultsKey, QueryResponse::failure(std::move(text)));
  }
  QueryOutput& output = raced->output;
  if (output.rows) {
    log::info(rules.log_target, "Query executed successfully, {} rows returned", output.rows->row_count);
    co_return query::query_response_json(*output.rows);
  }
  log::info(rules.log_target, "Query executed successfully, {} rows returned", 0);
  records::QueryResult result;
  result.rows_affected = output.rows_affected;
  co_return records::response_json(records::kResultsKey, QueryResponse::ok(std::move(result)));
}

}  // namespace vn::kinds
