// The one write flow of the relational kinds, over a session that notes what it was asked to send.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kinds/execute_flow.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

namespace vn::kinds {
namespace {

using namespace std::chrono_literals;
using query::StatementShape;

// Short, because the cases with a one-hour answer wait this bound out in real time; the slow but
// unstopped case takes four times as long, 200 ms, to show that no bound applies there.
constexpr std::chrono::milliseconds kBound{50};

// Plays the server side of a flow: each call that would reach a server adds a line to `sent`, and
// the flags, set by a case before the flow starts, choose how the call ends. The flow has to see
// the same members a real session would offer, so their names and results must stay in step with
// what the flow template calls.
struct NotedSession {
  std::vector<std::string> sent;
  bool refuse_transaction = false;  // the statement, held, is refused before it runs
  bool statement_fails = false;
  bool commits_itself = false;      // the statement, held, commits the transaction itself
  bool answer_lost = false;         // the connection breaks once the statement went
  bool leaves_transaction = false;  // the server says a transaction is open after the statement
  CommitAnswer commit_answer = CommitAnswer::committed();
  // The statement's answer takes this long (the link dead: past any bound); a stop is asked for
  // as it starts when `stop_at_send` is set.
  std::chrono::milliseconds statement_takes{0};
  // Kept apart from the statement's delay, so that a case can let the statement answer at once and
  // hang on the COMMIT alone.
  std::chrono::milliseconds commit_takes{0};
  // Borrowed, not owned: it points at the gate of the case being run and is used only inside send.
  // Null means that no stop is asked for.
  query::CommitGate* stop_at_send = nullptr;
  bool server_stopped = false;
  bool dropped = false;

  asio::awaitable<Result<void>> begin() {
    sent.push_back("BEGIN");
    co_return ok();
  }
  // The noted text carries the shape, so a case can tell a first attempt inside a transaction from
  // a second one sent outright. The note is made before any failure, so a failed statement still
  // counts as sent. The failures are tried in a fixed order, and the first that applies ends the
  // call.
  asio::awaitable<Sent> send(StatementShape shape) {
    sent.push_back(shape == StatementShape::held         ? "statement held"
                   : shape == StatementShape::own_commit ? "statement outright"
                                                         : "statement read");
    // Tied to the held shape, so the second, outright attempt gets through. The `true` sets this
    // failure apart from the plain one below: here the flow rolls back and sends again, there it
    // stops after one attempt.
    if (shape == StatementShape::held && refuse_transaction)
      co_return unexpected(SendFailure{"cannot run inside a transaction block", true});
    if (statement_fails) co_return unexpected(SendFailure{"syntax error"});
    // The third value marks a connection that broke after the statement went. For a statement that
    // commits by itself the flow must then answer "unknown", since the write may have happened;
    // for a held one this text is the answer.
    if (answer_lost) co_return unexpected(SendFailure{"connection lost", false, true});
    // Asked before the wait, so the stop arrives while the answer is still outstanding. Its result
    // is dropped because a statement that commits by itself has already passed the gate by now.
    if (stop_at_send != nullptr) (void)stop_at_send->request_stop();
    if (statement_takes.count() > 0) co_await runtime::sleep_for(statement_takes);
    // No result set and three affected rows, which the test prints as "3 rows".
    QueryOutput output{std::nullopt, 3};
    output.committed_itself = shape == StatementShape::held && commits_itself;
    co_return output;
  }
  asio::awaitable<Result<void>> rollback() {
    sent.push_back("ROLLBACK");
    co_return ok();
  }
  // Noted before the wait, so a COMMIT whose answer is given up still shows up in `sent`.
  asio::awaitable<CommitAnswer> commit() {
    sent.push_back("COMMIT");
    if (commit_takes.count() > 0) co_await runtime::sleep_for(commit_takes);
    co_return commit_answer;
  }
  // Does not change once a COMMIT has gone, so the expected lists also show that the flow sends a
  // single COMMIT for a transaction left open and does not loop until the session reports it
  // closed.
  bool transaction_open() const { return leaves_transaction; }
  void drop() { dropped = true; }
  // The function holds a bare pointer to this session, so the session must still exist whenever a
  // stop is asked for through a gate that was given this function.
  std::function<void()> server_stop() {
    return [this] { server_stopped = true; };
  }
};

struct FlowCase {
  std::string name;
  FlowTerms terms;
  // Gets the gate as well as the session, so a case can ask for the stop before the flow has
  // begun.
  std::function<void(NotedSession&, query::CommitGate&)> set_up;
  std::vector<std::string> sent;
  std::string answer;  // "3 rows" or the failure text
  bool dropped = false;
};

TEST(WriteFlow, EachShapeSendsWhatItNeedsOnceAndTheCommitDecides) {
  const std::string cancelled(query::kQueryCancelledText);
  const std::string unknown(query::kCommitUnknownText);
  const std::string read_unknown(query::kReadCommitUnknownText);
  // The second value tells a read from a write. It is separate from the shape: `held_read` runs in
  // a transaction like a write, yet a lost COMMIT must answer with the read text, because its rows
  // did arrive.
  const FlowTerms read{StatementShape::read, true, kBound};
  const FlowTerms held{StatementShape::held, false, kBound};
  const FlowTerms held_read{StatementShape::held, true, kBound};
  const FlowTerms own{StatementShape::own_commit, false, kBound};
  auto nothing = [](NotedSession&, query::CommitGate&) {};
  // With the stop alone, a held write sends the same two lines and answers "cancelled". The
  // statement's report that it committed has to win over the stop, so the answer here is "3 rows".
  auto committed_then_stopped = [](NotedSession& s, query::CommitGate& g) {
    s.commits_itself = true;
    g.request_stop();
  };
  const FlowCase cases[] = {
      {"a read", read, nothing, {"statement read"}, "3 rows"},
      {"a held write", held, nothing, {"BEGIN", "statement held", "COMMIT"}, "3 rows"},
      {"a write that commits by itself", own, nothing, {"statement outright"}, "3 rows"},
      {"a write that commits by itself on a session that left a transaction open: committed",
       own,
       [](NotedSession& s, query::CommitGate&) { s.leaves_transaction = true; },
       {"statement outright", "COMMIT"},
       "3 rows"},
      {"... and that COMMIT refused",
       own,
       [](NotedSession& s, query::CommitGate&) {
         // The statement itself succeeded with three rows, but the refusal of the COMMIT that
         // follows must replace that answer.
         s.leaves_transaction = true;
         s.commit_answer = CommitAnswer::refused("could not serialize");
       },
       {"statement outright", "COMMIT"},
       "could not serialize"},
      {"a held write the server refuses inside a transaction: sent again once, outright",
       held,
       [](NotedSession& s, query::CommitGate&) { s.refuse_transaction = true; },
       {"BEGIN", "statement held", "ROLLBACK", "statement outright"},
       "3 rows"},
      {"a held write that fails: never sent again, nothing committed",
       held,
       [](NotedSession& s, query::CommitGate&) { s.statement_fails = true; },
       {"BEGIN", "statement held"},
       "syntax error"},
      {"a write that commits by itself whose connection broke once it went: unknown",
       own,
       [](NotedSession& s, query::CommitGate&) { s.answer_lost = true; },
       {"statement outright"},
       unknown,
       true},
      {"a held write whose connection broke: its failure, the transaction gone with the connection",
       held,
       [](NotedSession& s, query::CommitGate&) { s.answer_lost = true; },
       {"BEGIN", "statement held"},
       "connection lost"},
      {"a stop before the commit: no COMMIT goes",
       held,
       [](NotedSession&, query::CommitGate& g) { g.request_stop(); },
       {"BEGIN", "statement held"},
       cancelled},
      {"a held statement that committed the transaction itself, a stop since: its commit answers",
       held,
       committed_then_stopped,
       {"BEGIN", "statement held"},
       "3 rows"},
      {"a stop before a statement that commits by itself: nothing goes",
       own,
       [](NotedSession&, query::CommitGate& g) { g.request_stop(); },
       {},
       cancelled},
      {"a COMMIT the server refuses",
       held,
       [](NotedSession& s, query::CommitGate&) {
         s.commit_answer = CommitAnswer::refused("could not serialize");
       },
       {"BEGIN", "statement held", "COMMIT"},
       "could not serialize"},
      {"a COMMIT whose answer was lost",
       held,
       [](NotedSession& s, query::CommitGate&) {
         // Unlike a refusal, whose own text is passed on, the text "connection lost" is replaced
         // by the fixed "unknown" text. The session is not dropped here, because the COMMIT did
         // return; only the cases given up at the bound expect a drop.
         s.commit_answer = CommitAnswer::unknown("connection lost");
       },
       {"BEGIN", "statement held", "COMMIT"},
       unknown},
      {"a held read whose COMMIT's answer was lost: its rows came, its functions' writes are unknown",
       held_read,
       [](NotedSession& s, query::CommitGate&) {
         s.commit_answer = CommitAnswer::unknown("connection lost");
       },
       {"BEGIN", "statement held", "COMMIT"},
       read_unknown},
      {"a COMMIT whose answer never comes: given up at the bound, the connection dropped",
       held,
       [](NotedSession& s, query::CommitGate&) { s.commit_takes = 1h; },
       {"BEGIN", "statement held", "COMMIT"},
       unknown,
       true},
      {"... of a held read",
       held_read,
       [](NotedSession& s, query::CommitGate&) { s.commit_takes = 1h; },
       {"BEGIN", "statement held", "COMMIT"},
       read_unknown,
       true},
      {"a statement that commits by itself behind a dead link, stopped: given up at the bound after the stop",
       own,
       [](NotedSession& s, query::CommitGate& g) {
         // The answer would take an hour, so the case can end in time only if the stop starts the
         // bound: about 50 ms later the flow gives up, drops the session and answers "unknown".
         s.statement_takes = 1h;
         s.stop_at_send = &g;
       },
       {"statement outright"},
       unknown,
       true},
      {"a statement that commits by itself and takes long, not stopped: no bound, its answer is the reply",
       own,
       [](NotedSession& s, query::CommitGate&) { s.statement_takes = 4 * kBound; },
       {"statement outright"},
       "3 rows"},
  };
  runtime::Runtime rt{1, 1};
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, since both keep state: a gate that was stopped or passed once would
    // decide the next case too.
    NotedSession session;
    query::CommitGate gate;
    c.set_up(session, gate);
    auto out = runtime::block_on(rt, run_statement_flow(session, c.terms, gate));
    EXPECT_EQ(session.sent, c.sent);
    // Folds success and failure into one text, so each row of the table needs a single expected
    // answer: 3 affected rows become "3 rows", a failure its own message.
    EXPECT_EQ(out ? std::to_string(out->rows_affected) + " rows" : out.error(), c.answer);
    EXPECT_EQ(session.dropped, c.dropped);
  }
}

// A statement that commits by itself passes the gate as it is sent: a later stop is refused and
// asks the server to stop it instead.
TEST(WriteFlow, AStopAfterAStatementThatCommitsByItselfAsksTheServer) {
  runtime::Runtime rt{1, 1};
  NotedSession session;
  // Outlives the flow on purpose: block_on returns after the statement has gone, and the stop
  // below is asked of this same gate while the session is still alive.
  query::CommitGate gate;
  (void)runtime::block_on(
      rt, run_statement_flow(session, FlowTerms{StatementShape::own_commit, false, kBound}, gate));
  EXPECT_FALSE(gate.request_stop());
  EXPECT_TRUE(session.server_stopped);
}

// The blocking form runs the same flow on the calling thread; a bound that passes interrupts the
// call under way from a watch thread (here the call waits until it is interrupted, as a read on
// a dead link does until its socket is shut).
TEST(WriteFlow, TheBlockingFormRunsTheSameFlowAndInterruptsAnAnswerGivenUp) {
  // The blocking counterpart of the session above. `interrupted` is set through interrupt() from
  // the watch thread while the calling thread waits for it, which is why it has a mutex and a
  // condition variable.
  struct Blocking {
    std::vector<std::string> sent;
    bool statement_hangs = false;
    bool commit_hangs = false;
    bool leaves_transaction = false;
    query::CommitGate* stop_at_send = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool interrupted = false;
    bool dropped = false;
    // True once interrupted, false after ten seconds. On false the hanging call goes on to a
    // normal answer, so a flow that fails to interrupt shows up as a wrong answer and not as a
    // test that hangs.
    bool wait_for_interrupt() {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, 10s, [this] { return interrupted; });
    }
    Result<void> begin() {
      sent.push_back("BEGIN");
      return ok();
    }
    Sent send(StatementShape) {
      sent.push_back("statement");
      // Must come before the wait: a statement that commits by itself has no bound until a stop is
      // asked for, so without it nothing would interrupt the wait.
      if (stop_at_send != nullptr) (void)stop_at_send->request_stop();
      if (statement_hangs && wait_for_interrupt()) return unexpected(SendFailure{"connection cut"});
      return QueryOutput{std::nullopt, 1};
    }
    Result<void> rollback() { return ok(); }
    CommitAnswer commit() {
      sent.push_back("COMMIT");
      if (commit_hangs && wait_for_interrupt()) return CommitAnswer::unknown("connection cut");
      return CommitAnswer::committed();
    }
    bool transaction_open() const { return leaves_transaction; }
    void drop() { dropped = true; }
    // The flag is set under the lock, so the waiting thread cannot miss it between its check and
    // its sleep; the lock is let go before the wake-up so that thread can take it at once.
    void interrupt() {
      {
        std::lock_guard lock(mutex);
        interrupted = true;
      }
      cv.notify_all();
    }
    // An empty function, which would throw if called: this session has no way to ask the server,
    // so the stopped case can end only through interrupt().
    std::function<void()> server_stop() { return {}; }
  };
  struct Case {
    std::string name;
    StatementShape shape;
    std::function<void(Blocking&, query::CommitGate&)> set_up;
    std::vector<std::string> sent;
    std::string answer;
  };
  const std::string unknown(query::kCommitUnknownText);
  const Case cases[] = {
      {"a held write",
       StatementShape::held,
       [](Blocking&, query::CommitGate&) {},
       {"BEGIN", "statement", "COMMIT"},
       "1 rows"},
      {"a COMMIT whose answer never comes",
       StatementShape::held,
       [](Blocking& s, query::CommitGate&) { s.commit_hangs = true; },
       {"BEGIN", "statement", "COMMIT"},
       unknown},
      {"a statement that commits by itself on a session that left a transaction open",
       StatementShape::own_commit,
       [](Blocking& s, query::CommitGate&) { s.leaves_transaction = true; },
       {"statement", "COMMIT"},
       "1 rows"},
      {"a statement that commits by itself behind a dead link, stopped",
       StatementShape::own_commit,
       [](Blocking& s, query::CommitGate& g) {
         s.statement_hangs = true;
         s.stop_at_send = &g;
       },
       {"statement"},
       unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocking session;
    query::CommitGate gate;
    c.set_up(session, gate);
    auto out = run_statement_flow_here(session, FlowTerms{c.shape, false, kBound}, gate);
    EXPECT_EQ(session.sent, c.sent);
    EXPECT_EQ(out ? std::to_string(out->rows_affected) + " rows" : out.error(), c.answer);
    // Ties the two flags together for each case: a session whose call was cut off must be dropped,
    // and one that answered in time must be kept.
    EXPECT_EQ(session.dropped, session.interrupted);
  }
}

}  // namespace
}  // namespace vn::kinds
