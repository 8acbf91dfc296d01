#pragma once

// The one flow of the ad-hoc statement commands of the relational kinds: guard the statement,
// load the call's source and run the statement as one cancellable run of the data source, and
// answer. What differs between kinds is the source (a record loaded and probed per call for
// Oracle, Dameng and SQL Server, a pool opened for the call for MySQL, OceanBase and
// PostgreSQL), where the guard and the registration stand (before the load, or once the source
// is connected) and how the statement meets the call's commit gate. A cancel stops the run for
// real (the gate interrupts the session) before "查询已取消" goes out; a commit already sent
// decides the reply.
//
// run_gated puts the gate in front of a statement that a kind drives on the runtime itself
// (PostgreSQL; SQL Server, whose interrupt is the statement's attention); the blocking kinds
// (Oracle, Dameng, MySQL, OceanBase) hand the gate's request_stop to their blocking call on the
// client lane as its stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "base/result.h"
#include "connect/error_kinds.h"
#include "database/pool.h"
#include "kinds/call_watch.h"
#include "log/log.h"
#include "net/step_deadline.h"
#include "query/cancellation.h"
#include "query/commit_gate.h"
#include "query/readonly_mode.h"
#include "query/result_rows.h"
#include "query/statement_deadline.h"
#include "query/statement_guards.h"
#include "records/query_result.h"
#include "registry/context.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "text/utf8.h"

namespace vn::kinds {

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> gated_work(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

}  // namespace detail

// What a stop the gate takes does to a gated run: cancel the work where it stands, or leave it
// to the gate's interrupt, which stops the work (an attention on its connection) so that it
// answers by itself.
enum class GatedStop { cancel_work, interrupt_only };

// Runs `work` (a statement on a connection the coroutine drives, not a blocking call) so that
// its gate decides what a cancel of the caller does: a stop the gate takes cancels the work
// where it stands (its connection closes, and the server rolls its transaction back), or, with
// GatedStop::interrupt_only, waits for the work its interrupt stopped; one the gate refuses (the
// commit is out) lets the work finish, and its result is what this answers.
template <class T>
asio::awaitable<T> run_gated(std::shared_ptr<query::CommitGate> gate, asio::awaitable<T> work,
                             GatedStop on_stop = GatedStop::cancel_work) {
  struct State {
    asio::cancellation_signal signal;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  auto executor = co_await asio::this_coro::executor;
  auto start = [gate, state, executor, on_stop, work = std::move(work)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([gate, state, on_stop](asio::cancellation_type) {
        if (!state->done && gate->request_stop() && on_stop == GatedStop::cancel_work)
          state->signal.emit(asio::cancellation_type::terminal);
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
  // A held statement that committed the call's transaction itself, as the server said: no COMMIT
  // of the frame's follows, and a stop that came meanwhile did not undo what it did.
  bool committed_itself = false;
};

// Why a run failed: the text answered, and whether it is the refusal of the login of the run's
// own connection.
struct RunFailure {
  std::string text;
  bool at_login = false;
};
using RunResult = Expected<QueryOutput, RunFailure>;

// The success reply of a statement: its rows (with their column comments, when looked up), or
// the count of a write (or of a read that gave no rows).
inline std::string statement_reply(const QueryOutput& output,
                                   const std::vector<std::optional<std::string>>& comments = {}) {
  if (output.rows) return query::query_response_json(*output.rows, comments);
  records::QueryResult result;
  result.rows_affected = output.rows_affected;
  return records::response_json(records::kResultsKey, records::QueryResponse::ok(std::move(result)));
}

// One statement of the call as the kind sent it: its output, or why it failed.
struct SendFailure {
  std::string text;
  // The server refused to run the statement inside a transaction, before any of it ran
  // (PostgreSQL's 25001, SQL Server's 226 and 574): the frame rolls back and sends it outright.
  bool refused_transaction = false;
  // The statement went and the connection broke before its answer came: for one that commits by
  // itself, whether it took effect is unknown.
  bool answer_lost = false;
};
using Sent = Expected<QueryOutput, SendFailure>;

// What the COMMIT of a held statement came to.
struct CommitAnswer {
  enum class Outcome {
    committed,
    refused,  // the server answered with a refusal: the transaction was rolled back
    unknown,  // the answer was lost (the flow gives up one that does not come within its bound)
  };
  Outcome outcome = Outcome::committed;
  std::string text;  // the refusal's text, or why the answer is unknown (for the log)
  static CommitAnswer committed() { return {}; }
  static CommitAnswer refused(std::string why) { return {Outcome::refused, std::move(why)}; }
  static CommitAnswer unknown(std::string why) { return {Outcome::unknown, std::move(why)}; }
};

// What a COMMIT's answer leaves to reply: nothing when it committed; the server's refusal; or,
// when the answer was lost or late, the unknown text of what the statement did (the cause goes
// to the log).
inline std::optional<std::string> commit_failure(CommitAnswer answer, bool reads = false) {
  switch (answer.outcome) {
    case CommitAnswer::Outcome::committed:
      return std::nullopt;
    case CommitAnswer::Outcome::refused:
      return std::move(answer.text);
    case CommitAnswer::Outcome::unknown:
      break;
  }
  log::error("varnitude_lib::commands::query", "COMMIT answer unknown: {}", answer.text);
  return std::string(reads ? query::kReadCommitUnknownText : query::kCommitUnknownText);
}

// What the write flow is told of the statement besides its session.
struct FlowTerms {
  query::StatementShape shape = query::StatementShape::read;
  // The statement gives rows (a read, held in write mode since its functions may write), not a count.
  bool reads = false;
  // The kind's statement deadline: once begin_commit has passed, how long the answer that
  // decides the reply is waited for (the COMMIT's; a statement that commits by itself, from the
  // moment a stop is asked for).
  std::chrono::milliseconds bound = query::kCatalogueDeadline;
};

namespace detail {

// Whether an answer that came as the bound passed is still the server's word.
inline bool server_said(const CommitAnswer& a) {
  return a.outcome != CommitAnswer::Outcome::unknown;
}
inline bool server_said(const Sent& s) {
  return s.has_value();
}

// The stop side of a wait bounded from the moment a stop is asked for.
struct StopThenBound {
  runtime::CancellationToken asked;
  std::chrono::milliseconds bound;
  bool expired = false;
};
inline asio::awaitable<void> expire_after_stop(std::shared_ptr<StopThenBound> wait) {
  co_await wait->asked.cancelled_or_given_up();
  if (!wait->asked.is_cancelled()) co_return;  // given up: the step ended before any stop
  // The wait is a statement of its own, not a condition: g++ 12 compiles that soundly.
  const bool passed = co_await runtime::deadline_passes(wait->bound);
  if (passed) wait->expired = true;
}

// The waits of a session driven on the runtime: a timer races the answer (net::within), and the
// answer given up is cancelled where it stands.
struct RuntimeWaits {
  template <class T>
  asio::awaitable<std::optional<T>> within(std::chrono::milliseconds bound, asio::awaitable<T> step) {
    co_return co_await net::within(bound, std::move(step));
  }
  // A wait whose bound starts when a stop is asked for (from any thread, through server_stop).
  struct AfterStop {
    runtime::CancellationToken asked;
    std::chrono::milliseconds bound;
    std::function<void()> server_stop(std::function<void()> inner) {
      return [asked = asked, inner = std::move(inner)] {
        asked.cancel();
        if (inner) inner();
      };
    }
    template <class T>
    asio::awaitable<std::optional<T>> within(asio::awaitable<T> step) {
      auto wait = std::make_shared<StopThenBound>(StopThenBound{asked, bound});
      // Which side ended first, as noting_end reads it: the stop side's note.
      auto expired = std::shared_ptr<bool>(wait, &wait->expired);
      auto in_time = std::make_shared<bool>(false);
      auto r = co_await runtime::race(net::detail::noting_end(std::move(step), expired, in_time),
                                      expire_after_stop(wait));
      if (!r || !*in_time) co_return std::nullopt;
      co_return std::move(r);
    }
  };
  AfterStop after_stop(std::chrono::milliseconds bound) {
    return AfterStop{runtime::CancellationToken(), bound};
  }
};

// The waits of a session whose calls block the thread: a watch thread interrupts the call under
// way when the bound passes (CallWatch), and the call returns with its connection cut.
template <class Session>
struct BlockingWaits {
  Session& session;
  template <class T>
  asio::awaitable<std::optional<T>> within(std::chrono::milliseconds bound, asio::awaitable<T> step) {
    CallWatch watch(bound, [&s = session] { s.interrupt(); });
    T value = co_await std::move(step);
    watch.end();
    if (watch.fired() && !server_said(value)) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }
  struct AfterStop {
    std::shared_ptr<CallWatch> watch;
    std::function<void()> server_stop(std::function<void()> inner) {
      return [weak = std::weak_ptr<CallWatch>(watch), inner = std::move(inner)] {
        if (auto w = weak.lock()) w->start();
        if (inner) inner();
      };
    }
    template <class T>
    asio::awaitable<std::optional<T>> within(asio::awaitable<T> step) {
      T value = co_await std::move(step);
      watch->end();
      if (watch->fired() && !server_said(value)) co_return std::nullopt;
      co_return std::optional<T>(std::move(value));
    }
  };
  AfterStop after_stop(std::chrono::milliseconds bound) {
    return AfterStop{std::make_shared<CallWatch>(
        bound, [&s = session] { s.interrupt(); }, CallWatch::Start::on_start)};
  }
};

template <class Session, class Waits>
struct StatementFlow {
  Session& session;
  FlowTerms terms;
  query::CommitGate& gate;
  Waits waits;

  static Result<QueryOutput> answered(Sent sent) {
    if (!sent) return Err{std::move(sent).error().text};
    return std::move(*sent);
  }
  static Result<QueryOutput> cancelled() { return Err{std::string(query::kQueryCancelledText)}; }

  // The answer that decides was lost or did not come within the bound: the session's connection
  // goes, and whether the statement took effect is unknown (of a read whose COMMIT it was, its
  // rows had come).
  std::string given_up(std::string_view what, std::string_view cause, bool rows_came) {
    session.drop();
    log::error("varnitude_lib::commands::query", "{} answer unknown: {}", what, cause);
    return std::string(rows_came ? query::kReadCommitUnknownText : query::kCommitUnknownText);
  }

  // COMMIT, its answer awaited within the bound: what it leaves to reply. `of_a_read`: the
  // COMMIT of a held read, whose rows came before it.
  asio::awaitable<std::optional<std::string>> commit(bool of_a_read) {
    std::optional<CommitAnswer> answer = co_await waits.within(terms.bound, session.commit());
    if (!answer) co_return given_up("COMMIT", query::no_answer_text(terms.bound), of_a_read);
    co_return commit_failure(std::move(*answer), of_a_read);
  }

  // The statement that commits by itself, through the gate: unbounded until a stop is asked
  // for, then within the bound. The server's status after it says whether it left a
  // transaction open (a session that starts without autocommit): that one is committed.
  asio::awaitable<Result<QueryOutput>> own_commit() {
    auto after_stop = waits.after_stop(terms.bound);
    if (!gate.begin_commit(after_stop.server_stop(session.server_stop()))) co_return cancelled();
    std::optional<Sent> sent = co_await after_stop.within(session.send(query::StatementShape::own_commit));
    if (!sent) co_return Err{given_up("statement", query::no_answer_text(terms.bound), false)};
    if (!*sent && sent->error().answer_lost) co_return Err{given_up("statement", sent->error().text, false)};
    if (!*sent) co_return answered(std::move(*sent));
    // What that COMMIT holds is what the statement did, rows or not: the write's words.
    if (session.transaction_open()) {
      if (auto failed = co_await commit(false)) co_return Err{std::move(*failed)};
    }
    co_return std::move(**sent);
  }

  asio::awaitable<Result<QueryOutput>> run() {
    if (terms.shape == query::StatementShape::read) co_return answered(co_await session.send(terms.shape));
    if (terms.shape == query::StatementShape::own_commit) co_return co_await own_commit();
    if (auto begun = co_await session.begin(); !begun) co_return Err{std::move(begun).error()};
    Sent sent = co_await session.send(query::StatementShape::held);
    if (!sent && sent.error().refused_transaction) {
      if (auto undone = co_await session.rollback(); !undone) co_return Err{std::move(undone).error()};
      co_return co_await own_commit();
    }
    if (!sent) co_return Err{std::move(sent).error().text};
    if (sent->committed_itself) co_return std::move(*sent);
    // A stop that came first leaves the transaction to the connection's close: rolled back.
    if (!gate.begin_commit()) co_return cancelled();
    if (auto failed = co_await commit(terms.reads)) co_return Err{std::move(*failed)};
    co_return std::move(*sent);
  }
};

}  // namespace detail

// The one write flow of the relational kinds, over the kind's session of the call:
//
//   read        the statement, as it is;
//   held        BEGIN, the statement, the gate's begin_commit, COMMIT;
//   own_commit  the gate's begin_commit (with the session's server stop), the statement, and
//               COMMIT when the server says a transaction is still open after it.
//
// A held statement the server refuses to run inside a transaction is rolled back and, once
// through the gate, sent outright: the one statement ever sent again, and only because none of
// it ran. Once begin_commit has passed, the answer that decides the reply is the reply:
// committed, the server's refusal, or, when it was lost or did not come within terms.bound, the
// unknown text (the same for every kind, with no kind's words before it), the session then
// dropping its connection; never "cancelled". Before a stop, a statement that commits by itself
// has no bound: it may run for hours.
// A held statement that committed the transaction itself (QueryOutput::committed_itself) is
// answered by that commit, whatever a stop did meanwhile.
//
// The session (a kind's connection of the call) answers:
//   awaitable<Result<void>>   begin()            BEGIN / START TRANSACTION
//   awaitable<Sent>           send(shape)        the user's statement, read to its end
//   awaitable<Result<void>>   rollback()         after a refused statement
//   awaitable<CommitAnswer>   commit()           COMMIT and its answer (the flow bounds the wait)
//   bool                      transaction_open() after a statement that commits by itself: the
//                                                server's status says a transaction is open
//   void                      drop()             the answer was given up: the connection goes
//   std::function<void()>     server_stop()      asks the server to stop the statement under way
// Its failure texts are answered as they are. A blocking kind runs the flow on its client
// thread with run_statement_flow_here.
template <class Session>
asio::awaitable<Result<QueryOutput>> run_statement_flow(Session& session, FlowTerms terms,
                                                        query::CommitGate& gate) {
  detail::StatementFlow<Session, detail::RuntimeWaits> flow{session, terms, gate, {}};
  co_return co_await flow.run();
}

// run_statement_flow for a kind whose session calls block (run on the client lane): the
// session's calls are plain functions, here run one after the other on this thread, and a bound
// that passes interrupts the call under way from a watch thread.
//   Result<void> begin(); Sent send(shape); Result<void> rollback(); CommitAnswer commit();
//   bool transaction_open(); void drop(); std::function<void()> server_stop();
//   void interrupt()   (any thread) cuts the call under way, which then returns
template <class BlockingSession>
Result<QueryOutput> run_statement_flow_here(BlockingSession& blocking, FlowTerms terms,
                                            query::CommitGate& gate) {
  struct Adapter {
    BlockingSession& s;
    asio::awaitable<Result<void>> begin() { co_return s.begin(); }
    asio::awaitable<Sent> send(query::StatementShape shape) { co_return s.send(shape); }
    asio::awaitable<Result<void>> rollback() { co_return s.rollback(); }
    asio::awaitable<CommitAnswer> commit() { co_return s.commit(); }
    bool transaction_open() { return s.transaction_open(); }
    void drop() { s.drop(); }
    std::function<void()> server_stop() { return s.server_stop(); }
  } adapter{blocking};
  detail::StatementFlow<Adapter, detail::BlockingWaits<BlockingSession>> flow{
      adapter, terms, gate, {blocking}};
  asio::io_context here;
  std::optional<Result<QueryOutput>> out;
  std::exception_ptr fault;
  asio::co_spawn(here, flow.run(), [&](std::exception_ptr e, Result<QueryOutput> r) {
    fault = e;
    if (!e) out.emplace(std::move(r));
  });
  here.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

// What a statement's run is told besides the source.
struct StatementRun {
  std::string statement;
  std::optional<std::string> schema;
  // Set when the frame guards the statement: the switch as the command read it, whether the
  // statement runs as a write (its count, not its rows), and its shape in the write flow.
  bool readonly = true;
  bool write = false;
  query::StatementShape shape = query::StatementShape::read;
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

// A loader whose failure is always answered, after "Failed to connect: "; `load` takes the
// local pool too, or only the context and the id.
template <class Record, class Load>
StatementLoader<Record> answering_loader(Load load) {
  return [load](registry::Context ctx, database::Pool pool, std::string id) -> asio::awaitable<Loaded<Record>> {
    Result<Record> record = Err{std::string()};
    if constexpr (std::is_invocable_v<Load, registry::Context, database::Pool, std::string>) {
      record = co_await load(std::move(ctx), std::move(pool), std::move(id));
    } else {
      record = co_await load(std::move(ctx), std::move(id));
    }
    if (!record) co_return Expected<Record, SourceFailure>(unexpected(SourceFailure{std::move(record).error()}));
    co_return Expected<Record, SourceFailure>(std::move(*record));
  };
}

// Runs the statement on the loaded source. The gate is the call's: a kind that drives the
// statement on the runtime puts it in front with run_gated; a blocking kind hands its
// request_stop to the blocking call as its stop.
template <class Record>
using StatementRunner =
    std::function<asio::awaitable<RunResult>(const Record&, StatementRun, std::shared_ptr<query::CommitGate>)>;

// A runner whose failures are all the statement's: none is told apart as its login's.
template <class Record>
using PlainRunner =
    std::function<asio::awaitable<Result<QueryOutput>>(const Record&, StatementRun, std::shared_ptr<query::CommitGate>)>;

template <class Record>
StatementRunner<Record> runner_of(PlainRunner<Record> run) {
  return [run](const Record& record, StatementRun what,
               std::shared_ptr<query::CommitGate> gate) -> asio::awaitable<RunResult> {
    auto output = co_await run(record, std::move(what), std::move(gate));
    if (!output) co_return unexpected(RunFailure{std::move(output).error()});
    co_return std::move(*output);
  };
}

// The column comments of the rows a read gave (none: no comments member), looked up on the
// source once the cancellable run has ended.
template <class Record>
using CommentLookup =
    std::function<asio::awaitable<std::vector<std::optional<std::string>>>(const Record&, const QueryOutput&)>;

// Where the statement is guarded: wholly by the frame, before the local pool; only its blank
// test there, the rest by the kind's run; or wholly by the run, on the loaded source.
enum class GuardAt { first, blank_first, in_run };

// Which failures of the run read as the kind's authentication text, when they are one.
enum class AuthRewording { any_failure, login_failure };

struct ExecuteRules {
  query::SqlKind kind;
  std::string_view log_target;  // the command's
  // What an authentication failure of the run reads as; empty: every failure is answered as it is.
  std::string_view auth_text;
  GuardAt guard = GuardAt::first;
  AuthRewording rewording = AuthRewording::any_failure;
  // Whether the cancellable run is registered before the load (a cancel during the connection
  // test counts) or only once the source is loaded.
  bool cancel_covers_load = true;
  // Without cancel_covers_load: logged at info level once the source is loaded, when set.
  std::string_view loaded_line;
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
  auto unsourced = [&rules, failure](SourceFailure f) {
    log::error(rules.log_target, "{}{}", f.line, f.text);
    return failure(std::move(f.text));
  };
  StatementRun what{std::move(statement), std::move(schema)};
  if (rules.guard == GuardAt::blank_first && text::is_blank(what.statement))
    co_return failure(std::string(query::kEmptyQueryText));
  if (rules.guard == GuardAt::first) {
    what.readonly = query::is_readonly_mode();
    auto plan = query::check_statement(rules.kind, what.statement, what.readonly);
    if (!plan) co_return failure(std::move(plan).error());
    what.write = plan->run == query::StatementRun::command;
    what.shape = plan->shape;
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
  auto at_login = std::make_shared<bool>(false);  // the run's failure is its login's
  auto work = [](std::optional<Record> record, registry::Context ctx, database::Pool pool, std::string id,
                 StatementRun what, std::shared_ptr<query::CommitGate> gate, std::shared_ptr<bool> at_login,
                 StatementLoader<Record> load, StatementRunner<Record> run) -> asio::awaitable<Result<Outcome>> {
    if (!record) {
      auto loaded = co_await load(std::move(ctx), std::move(pool), std::move(id));
      if (!loaded) co_return Err{std::move(loaded).error()};
      if (!*loaded) co_return Outcome{std::move(*loaded).error(), std::nullopt, {}};
      record.emplace(std::move(**loaded));
    }
    auto output = co_await run(*record, std::move(what), gate);
    if (!output) {
      *at_login = output.error().at_login;
      co_return Err{std::move(output).error().text};
    }
    co_return Outcome{std::nullopt, std::move(record), std::move(*output)};
  };
  std::optional<Record> record;
  if (!rules.cancel_covers_load) {
    auto loaded = co_await load(ctx, *pool, id);
    if (!loaded) co_return Err{std::move(loaded).error()};
    if (!*loaded) co_return unsourced(std::move(*loaded).error());
    record.emplace(std::move(**loaded));
    if (!rules.loaded_line.empty()) log::info(rules.log_target, "{}", rules.loaded_line);
  }
  auto raced = co_await query::run_gated_cancellable<Outcome>(
      id, work(std::move(record), ctx, std::move(*pool), id, std::move(what), gate, at_login, std::move(load),
           std::move(run)),
      gate);
  if (raced && raced->load_error) co_return unsourced(std::move(*raced->load_error));
  if (!raced) {
    std::string text = std::move(raced).error();
    log::error(rules.log_target, "Query execution failed: {}", text);
    const bool login = rules.rewording == AuthRewording::any_failure || *at_login;
    if (!rules.auth_text.empty() && login && connect::is_auth_error(text)) text = std::string(rules.auth_text);
    co_return failure(std::move(text));
  }
  QueryOutput& output = raced->output;
  log::info(rules.log_target, "Query executed successfully, {} rows returned",
            output.rows ? output.rows->row_count : 0);
  std::vector<std::optional<std::string>> column_comments;
  if (output.rows && comments) column_comments = co_await comments(*raced->record, output);
  raced->record.reset();  // the source (its tunnel) is let go before the reply is made
  co_return statement_reply(output, column_comments);
}

}  // namespace vn::kinds
