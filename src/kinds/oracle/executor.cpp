#include "kinds/oracle/executor.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "json/writer.h"
#include "kinds/oracle/connection.h"
#include "kinds/oracle/errors.h"
#include "log/log.h"
#include "query/result_rows.h"
#include "query/statement_guards.h"

namespace vn::kinds::oracle {
namespace {

using client::Session;
using client::Statement;

// The run's time-stamp formats put "." and the type's fraction digits after the seconds; a type
// without fraction digits keeps no lone dot there.
void drop_empty_fraction(const client::ColumnInfo& c, std::string& text) {
  const bool stamp = c.type == 180 || c.type == 181 || c.type == 231;
  constexpr std::size_t kDot = 19;  // "YYYY-MM-DD HH:MM:SS" is 19 bytes
  if (stamp && c.scale == 0 && text.size() > kDot && text[kDot] == '.' &&
      (text.size() == kDot + 1 || text[kDot + 1] == ' ')) {
    text.erase(kDot, 1);
  }
}

class OracleRows : public query::RowSource {
 public:
  explicit OracleRows(Statement& stmt) : stmt_(stmt) {}
  Result<bool> next_row() override { return oracle::next_row(stmt_); }
  std::vector<query::ColumnDescriptor> columns() override {
    std::vector<query::ColumnDescriptor> out;
    for (const auto& c : stmt_.columns()) out.push_back({c.name, oracle_type_description(c)});
    return out;
  }
  std::size_t cell_count() const override { return stmt_.columns().size(); }
  void write_cell(std::size_t column, json::Writer& out) override {
    auto v = stmt_.cell(column);
    if (!v) {
      out.write_string(v.error());  // a value not read whole says why in its place
    } else if (*v) {
      drop_empty_fraction(stmt_.columns()[column], **v);
      out.write_string(**v);
    } else {
      out.write_null();
    }
  }

 private:
  Statement& stmt_;
};

// The library's words for a call whose connection went (end of file on the channel, not
// connected, lost contact, the transport reset or failed): the server's answer, if any, is lost.
bool lost_connection(std::string_view error) {
  static constexpr std::string_view kCodes[] = {"ORA-03113", "ORA-03114", "ORA-03135", "ORA-12537",
                                                "ORA-12547", "ORA-12571", "DPI-1080"};
  for (std::string_view code : kCodes) {
    if (error.find(code) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<QueryOutput> run_oracle_query(const OracleTarget& t, const StatementRun& run,
                                     std::shared_ptr<query::CommitGate> gate) {
  auto opened = Session::open(t.username, t.password, t.connect_string());
  if (!opened) return err(query::translate_oracle_error(opened.error()));
  std::shared_ptr<Session> session(std::move(*opened));
  gate->set_interrupt([session] { session->interrupt(); });
  struct ClearInterrupt {
    std::shared_ptr<query::CommitGate> gate;
    ~ClearInterrupt() { gate->set_interrupt({}); }
  } clear{gate};

  auto simple = [&](const std::string& sql, std::string_view failure) -> Result<void> {
    auto stmt = session->prepare(sql);
    if (!stmt) return err(fmt::format(fmt::runtime(failure), stmt.error()));
    auto done = (*stmt)->execute();
    if (!done) return err(fmt::format(fmt::runtime(failure), done.error()));
    return {};
  };
  if (run.schema) {
    // The name goes inside a quoted identifier, which a quote or a NUL would end early.
    if (run.schema->find_first_of(std::string_view("\"\0", 2)) != std::string::npos) {
      return err("Failed to set schema: the schema name holds a double quote or a NUL character");
    }
    VN_TRY(simple(fmt::format("ALTER SESSION SET CURRENT_SCHEMA = \"{}\"", *run.schema),
                  "Failed to set schema: {}"));
  }
  if (run.readonly) {
    auto stmt = session->prepare("SET TRANSACTION READ ONLY");
    if (!stmt) return err(query::read_only_switch_failure(stmt.error()));
    if (auto done = (*stmt)->execute(); !done) return err(query::read_only_switch_failure(done.error()));
  }
  // Dates and time stamps as year-month-day hour:minute:second, the fraction in the type's digits.
  VN_TRY(
      simple("ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = "
             "'YYYY-MM-DD HH24:MI:SS.FF' NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM'",
             "Query execution failed: {}"));

  // The statement in the write flow. The server begins a transaction by itself: BEGIN sends
  // nothing, and a statement that commits by itself is committed once it has run (a DDL has
  // committed already; a block or a procedure may leave work open).
  struct OracleSession {
    Session& session;
    const StatementRun& run;
    std::shared_ptr<Session> shared;
    QueryOutput output;
    Result<void> begin() { return ok(); }
    Result<void> rollback() { return err("the server refused no transaction"); }
    std::function<void()> server_stop() {
      return [s = shared] { s->interrupt(); };
    }
    kinds::CommitAnswer commit() {
      auto committed = session.commit();
      if (committed) return kinds::CommitAnswer::committed();
      // ORA-02091: the server rolled the transaction back at its commit. Anything else may have
      // lost the answer.
      if (committed.error().find("ORA-02091") != std::string::npos)
        return kinds::CommitAnswer::refused(fmt::format("Failed to commit: {}", committed.error()));
      return kinds::CommitAnswer::unknown(committed.error());
    }
    kinds::Sent send(query::StatementShape shape) {
      auto failed = [](std::string text) { return unexpected(kinds::SendFailure{std::move(text)}); };
      if (run.write || shape == query::StatementShape::own_commit) {
        auto stmt = session.prepare(run.statement);
        if (!stmt) return failed(fmt::format("Query execution failed: {}", stmt.error()));
        auto done = (*stmt)->execute();
        // A statement that commits by itself (a DDL), once sent, took effect or not as the
        // server answered (its stop at a cancel included); a lost connection leaves it unknown.
        if (!done && shape == query::StatementShape::own_commit && lost_connection(done.error()))
          return failed(*kinds::commit_failure(kinds::CommitAnswer::unknown(done.error())));
        if (!done) return failed(fmt::format("Query execution failed: {}", done.error()));
        auto count = (*stmt)->row_count();
        if (!count) return failed(fmt::format("Failed to get row count: {}", count.error()));
        log::info(kDatasourceLogTarget, "Write query affected {} rows", *count);
        output.rows_affected = *count;
        return QueryOutput{};
      }
      auto stmt = session.prepare(run.statement);
      if (!stmt) return failed(fmt::format("Failed to build statement: {}", stmt.error()));
      // What the library does not type as a query (MERGE, GRANT, CALL, a block) would run and
      // change data on this path; it is refused unexecuted.
      if (!(*stmt)->is_query()) {
        return failed("Query execution failed: DPI-1013: not supported: the statement is not a query");
      }
      auto done = (*stmt)->execute();
      if (!done) return failed(fmt::format("Query execution failed: {}", done.error()));
      OracleRows source(**stmt);
      auto rows = query::assemble_rows(source);
      if (!rows) return failed(std::move(rows).error());
      output.rows = std::move(*rows);
      return QueryOutput{};
    }
    // The library does not say whether work is open: a statement that commits by itself is
    // always committed after it (a DDL has committed already; a block may leave work open).
    bool transaction_open() const { return true; }
    void interrupt() { shared->interrupt(); }
    void drop() {}  // the session is the call's own, closed as the call ends
  } flow{*session, run, session, {}};
  VN_TRY(kinds::run_statement_flow_here(
      flow, kinds::FlowTerms{run.shape, !run.write, oracle_read_bound().get()}, *gate));
  return std::move(flow.output);
}

}  // namespace vn::kinds::oracle
