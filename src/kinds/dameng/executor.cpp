#include "kinds/dameng/executor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/writer.h"
#include "kinds/dameng/connection.h"
#include "kinds/dameng/values.h"
#include "log/log.h"
#include "query/result_rows.h"
#include "query/statement_guards.h"
#include "wire/dameng/client.h"
#include "wire/dameng/row.h"

namespace vn::kinds::dameng {
namespace {

namespace dm = wire::dameng;

// The rows of a read, one at a time, cells by their column's type kind.
class DamengRows : public query::RowSource {
 public:
  explicit DamengRows(const dm::DmResult& result) : result_(result) {}
  Result<bool> next_row() override {
    if (next_ >= result_.rows.size()) return false;
    current_ = &result_.rows[next_++];
    return true;
  }
  std::vector<query::ColumnDescriptor> columns() override {
    std::vector<query::ColumnDescriptor> out;
    for (const auto& c : result_.columns) out.push_back({c.name, std::to_string(c.kind)});
    return out;
  }
  std::size_t cell_count() const override { return current_->values.size(); }
  void write_cell(std::size_t column, json::Writer& out) override {
    const std::uint32_t kind = column < result_.columns.size() ? result_.columns[column].kind : 0;
    query::write_dameng_value(out, *current_, column, kind);
  }

 private:
  const dm::DmResult& result_;
  std::size_t next_ = 0;
  const dm::DmRow* current_ = nullptr;
};

}  // namespace

Result<QueryOutput> run_dameng_query(const DamengTarget& t, const StatementRun& run,
                                     std::shared_ptr<query::CommitGate> gate) {
  gate->set_interrupt([stop = t.stop] { stop.stop(); });
  dm::DmConfig config = dm::dm_config_new(t.host, t.port, t.username, t.password);
  if (run.schema) config = dm::dm_config_with_schema(std::move(config), *run.schema);
  config.addresses = t.addresses;
  config.use_tls = t.use_tls;
  config.server_name = t.server_name;
  config.stop = t.stop;
  config.auto_commit = false;  // a write commits once, after the gate
  auto connected = dm::dm_connect_with_config(config);
  if (!connected) return err(query::translate_dameng_error(connected.error()));
  dm::DmClient client = std::move(connected).value();

  if (run.schema && !run.schema->empty()) {
    // The name goes inside a quoted identifier, which a quote or a NUL would end early.
    if (run.schema->find_first_of(std::string_view("\"\0", 2)) != std::string::npos) {
      return err("Failed to set schema: the schema name holds a double quote or a NUL character");
    }
    auto set = dm::dm_execute_update(client, fmt::format("SET SCHEMA \"{}\"", *run.schema));
    if (!set) return errf("Failed to set schema: {}", set.error().display());
  }
  // Read-only mode holds the server to it too; where it will not be held, nothing is sent.
  if (run.readonly) {
    auto ro = dm::dm_execute_update(client, "SET TRANSACTION READ ONLY");
    if (!ro) return err(query::read_only_switch_failure(ro.error().display()));
  }

  // The statement in the write flow. The server begins a transaction by itself: BEGIN sends
  // nothing, and a statement that commits by itself is committed once it has run (a DDL has
  // committed already, DDL_AUTO_COMMIT being on; a block or a procedure may leave work open).
  // The flow awaits the COMMIT's answer within the kind's read bound: past it the client is
  // stopped and the answer counts as lost.
  struct DamengSession {
    dm::DmClient& client;
    const StatementRun& run;
    dm::DmStop stop;
    QueryOutput output;
    Result<void> begin() { return ok(); }
    Result<void> rollback() { return err("the server refused no transaction"); }
    std::function<void()> server_stop() {
      return [s = stop] { s.stop(); };
    }
    kinds::CommitAnswer commit() {
      auto committed = dm::dm_client_commit(client);
      if (committed) return kinds::CommitAnswer::committed();
      if (committed.error().kind == dm::DmErrorKind::Server)
        return kinds::CommitAnswer::refused(fmt::format("Failed to commit: {}", committed.error().display()));
      return kinds::CommitAnswer::unknown(committed.error().display());
    }
    // The failure of an update is the server's own answer, read whole (a refusal), or the
    // statement never went (not logged in, a NUL byte in it).
    static bool answered_by_server(const dm::DmError& e) {
      return e.kind == dm::DmErrorKind::Query || e.kind == dm::DmErrorKind::Server ||
             e.kind == dm::DmErrorKind::NotConnected;
    }
    kinds::Sent send(query::StatementShape shape) {
      auto failed = [](std::string text) { return unexpected(kinds::SendFailure{std::move(text)}); };
      if (run.write || shape == query::StatementShape::own_commit) {
        if (auto again = query::recheck_dameng_write(run.statement); !again)
          return failed(std::move(again).error());
        auto count = dm::dm_execute_update(client, run.statement);
        // A statement that commits by itself (a DDL), once sent, took effect or not as the
        // server answered; an answer lost, cut off by a cancel or unreadable leaves it unknown.
        if (!count && shape == query::StatementShape::own_commit && !answered_by_server(count.error()))
          return failed(*kinds::commit_failure(kinds::CommitAnswer::unknown(count.error().display())));
        if (!count) return failed(fmt::format("Query execution failed: {}", count.error().display()));
        log::info(kDatasourceLogTarget, "Write query affected {} rows", *count);
        output.rows_affected = *count;
        return QueryOutput{};
      }
      auto result = dm::dm_query(client, run.statement, query::kMaxResultRows + 1);
      if (!result) return failed(fmt::format("Query execution failed: {}", result.error().display()));
      DamengRows source(*result);
      auto rows = query::assemble_rows(source);
      if (!rows) return failed(std::move(rows).error());
      output.rows = std::move(*rows);
      return QueryOutput{};
    }
    // A statement that commits by itself is always committed after it: the client is not told
    // whether work is open.
    bool transaction_open() const { return true; }
    void interrupt() { stop.stop(); }
    void drop() {}  // the client is the call's own, closed as the call ends
  } flow{client, run, t.stop, {}};
  VN_TRY(kinds::run_statement_flow_here(
      flow, kinds::FlowTerms{run.shape, !run.write, dameng_read_bound().get()}, *gate));
  (void)dm::dm_close(client);
  return std::move(flow.output);
}

}  // namespace vn::kinds::dameng
