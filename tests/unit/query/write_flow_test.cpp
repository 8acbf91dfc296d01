// The one write flow of the relational kinds, over a session that notes what it was asked to send.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kinds/execute_flow.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vn::kinds {
namespace {

using query::StatementShape;

struct NotedSession {
  std::vector<std::string> sent;
  bool refuse_transaction = false;  // the statement, held, is refused before it runs
  bool statement_fails = false;
  bool commits_itself = false;  // the statement, held, commits the transaction itself
  CommitAnswer commit_answer = CommitAnswer::committed();
  bool server_stopped = false;

  asio::awaitable<Result<void>> begin() {
    sent.push_back("BEGIN");
    co_return ok();
  }
  asio::awaitable<Sent> send(StatementShape shape) {
    sent.push_back(shape == StatementShape::held ? "statement held" : shape == StatementShape::own_commit
                                                                          ? "statement outright"
                                                                          : "statement read");
    if (shape == StatementShape::held && refuse_transaction)
      co_return unexpected(SendFailure{"cannot run inside a transaction block", true});
    if (statement_fails) co_return unexpected(SendFailure{"syntax error"});
    QueryOutput output{std::nullopt, 3};
    output.committed_itself = shape == StatementShape::held && commits_itself;
    co_return output;
  }
  asio::awaitable<Result<void>> rollback() {
    sent.push_back("ROLLBACK");
    co_return ok();
  }
  asio::awaitable<CommitAnswer> commit() {
    sent.push_back("COMMIT");
    co_return commit_answer;
  }
  std::function<void()> server_stop() {
    return [this] { server_stopped = true; };
  }
};

struct FlowCase {
  std::string name;
  StatementShape shape;
  std::function<void(NotedSession&, query::CommitGate&)> set_up;
  std::vector<std::string> sent;
  std::string answer;  // "3 rows" or the failure text
};

TEST(WriteFlow, EachShapeSendsWhatItNeedsOnceAndTheCommitDecides) {
  const std::string cancelled(query::kQueryCancelledText);
  const std::string unknown(query::kCommitUnknownText);
  auto nothing = [](NotedSession&, query::CommitGate&) {};
  auto committed_then_stopped = [](NotedSession& s, query::CommitGate& g) {
    s.commits_itself = true;
    g.request_stop();
  };
  const FlowCase cases[] = {
      {"a read", StatementShape::read, nothing, {"statement read"}, "3 rows"},
      {"a held write", StatementShape::held, nothing, {"BEGIN", "statement held", "COMMIT"}, "3 rows"},
      {"a write that commits by itself", StatementShape::own_commit, nothing, {"statement outright"}, "3 rows"},
      {"a held write the server refuses inside a transaction: sent again once, outright",
       StatementShape::held, [](NotedSession& s, query::CommitGate&) { s.refuse_transaction = true; },
       {"BEGIN", "statement held", "ROLLBACK", "statement outright"}, "3 rows"},
      {"a held write that fails: never sent again, nothing committed", StatementShape::held,
       [](NotedSession& s, query::CommitGate&) { s.statement_fails = true; }, {"BEGIN", "statement held"},
       "syntax error"},
      {"a stop before the commit: no COMMIT goes", StatementShape::held,
       [](NotedSession&, query::CommitGate& g) { g.request_stop(); }, {"BEGIN", "statement held"}, cancelled},
      {"a held statement that committed the transaction itself, a stop since: its commit answers",
       StatementShape::held, committed_then_stopped, {"BEGIN", "statement held"}, "3 rows"},
      {"a stop before a statement that commits by itself: nothing goes", StatementShape::own_commit,
       [](NotedSession&, query::CommitGate& g) { g.request_stop(); }, {}, cancelled},
      {"a COMMIT the server refuses", StatementShape::held,
       [](NotedSession& s, query::CommitGate&) { s.commit_answer = CommitAnswer::refused("could not serialize"); },
       {"BEGIN", "statement held", "COMMIT"}, "could not serialize"},
      {"a COMMIT whose answer was lost", StatementShape::held,
       [](NotedSession& s, query::CommitGate&) { s.commit_answer = CommitAnswer::unknown("connection lost"); },
       {"BEGIN", "statement held", "COMMIT"}, unknown},
  };
  runtime::Runtime rt{1, 1};
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    NotedSession session;
    query::CommitGate gate;
    c.set_up(session, gate);
    auto out = runtime::block_on(rt, run_statement_flow(session, c.shape, gate));
    EXPECT_EQ(session.sent, c.sent);
    EXPECT_EQ(out ? std::to_string(out->rows_affected) + " rows" : out.error(), c.answer);
  }
}

// A statement that commits by itself passes the gate as it is sent: a later stop is refused and
// asks the server to stop it instead.
TEST(WriteFlow, AStopAfterAStatementThatCommitsByItselfAsksTheServer) {
  runtime::Runtime rt{1, 1};
  NotedSession session;
  query::CommitGate gate;
  (void)runtime::block_on(rt, run_statement_flow(session, StatementShape::own_commit, gate));
  EXPECT_FALSE(gate.request_stop());
  EXPECT_TRUE(session.server_stopped);
}

// The blocking form runs the same flow on the calling thread.
TEST(WriteFlow, TheBlockingFormRunsTheSameFlow) {
  struct Blocking {
    std::vector<std::string> sent;
    Result<void> begin() {
      sent.push_back("BEGIN");
      return ok();
    }
    Sent send(StatementShape) {
      sent.push_back("statement");
      return QueryOutput{std::nullopt, 1};
    }
    Result<void> rollback() { return ok(); }
    CommitAnswer commit() {
      sent.push_back("COMMIT");
      return CommitAnswer::unknown("no answer from the server within 30 s");
    }
    std::function<void()> server_stop() { return {}; }
  } session;
  query::CommitGate gate;
  auto out = run_statement_flow_here(session, StatementShape::held, gate);
  EXPECT_EQ(session.sent, (std::vector<std::string>{"BEGIN", "statement", "COMMIT"}));
  EXPECT_EQ(out.error(), query::kCommitUnknownText);
}

}  // namespace
}  // namespace vn::kinds
