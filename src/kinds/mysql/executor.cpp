#include "kinds/mysql/executor.h"

#include <chrono>
#include <utility>

#include <asio/this_coro.hpp>

#include "kinds/mysql/stop.h"
#include "log/log.h"
#include "query/statement_guards.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vn::kinds::mysql {

using namespace std::chrono_literals;

asio::awaitable<Result<StatementOutcome>> run_query(MySqlDataSource source, Kind kind, std::string statement,
                                                    std::shared_ptr<query::CommitGate> gate) {
  const KindTexts& t = texts_of(kind);
  log::info(t.datasource_target, "Executing query: {}", query::statement_log_form(statement));
  auto plan = query::check_statement(kind == Kind::mysql ? query::SqlKind::mysql : query::SqlKind::oceanbase,
                                     statement);
  if (!plan) co_return Err{std::move(plan).error()};
  if (!source.pool) co_return err("Not connected to database");

  auto state = std::make_shared<StopState>();
  auto executor = co_await asio::this_coro::executor;
  auto pool = source.pool;
  StatementRun run{plan->run == query::StatementRun::command, plan->read_only_session};
  // A read's column comments come with its execute.
  run.comments = !run.is_write;
  run.comments_reply_cap = source.reply_cap;
  // Write mode: what the statement does is committed behind the gate (see run_statement).
  if (!gate) gate = std::make_shared<query::CommitGate>();
  if (!run.read_only_session) {
    run.gate = gate;
    run.shape = plan->shape;
    run.bound = source.statement_deadline;
    // A statement that commits by itself is only asked to stop: the server's answer decides.
    run.server_stop = [state, executor, pool, route = source.tunnel] {
      std::shared_ptr<Connection> c = state->current();
      if (c) runtime::spawn(executor, send_kill(pool->settings(), c->thread_id(), route));
    };
  }
  auto call = [pool, sql = std::move(statement), run, state]() -> Result<StatementOutcome> {
    auto seen = [state](std::shared_ptr<Connection> c) { return state->seen(std::move(c)); };
    ClientFailure failure;
    auto r = run_statement(*pool, sql, run, seen, &failure);
    state->release();
    if (!r && !failure.whole) return errf("Query execution failed: {}", r.error());
    return r;
  };
  // A cancel the gate takes answers at once and sends KILL QUERY for the running statement in a
  // task of its own (bounded by the KILL's time-outs; failing that, the statement's socket is
  // shut). The call keeps its thread and client place until the server has stopped the
  // statement; its result is dropped. One the gate refuses (the COMMIT is out) waits for the call.
  gate->set_interrupt([state, executor, pool, route = source.tunnel] {
    std::shared_ptr<Connection> c = state->mark_stopped();
    if (!c) return;
    // A runtime that stops first never sends the KILL: the statement's socket is shut then, so the
    // call does not hold the runtime's join.
    if (runtime::Runtime* rt = runtime::Runtime::try_current()) {
      rt->on_stop([weak = std::weak_ptr<Connection>(c)] {
        if (auto conn = weak.lock()) conn->shut_down_socket();
      });
    }
    runtime::spawn(executor, send_stop(pool->settings(), c, route));
  });
  auto stop = [gate] { return gate->request_stop(); };
  auto outcome = co_await runtime::run_blocking_client(pool->limit(), std::move(call), std::move(stop), 0ms);
  if (!outcome) co_return Err{std::move(outcome).error()};
  if (outcome->is_write) {
    log::info(t.datasource_target, "Write query affected {} rows", outcome->rows_affected);
  } else {
    log::info(t.datasource_target, "Query returned {} rows", outcome->rows_read);
  }
  co_return outcome;
}

}  // namespace vn::kinds::mysql
