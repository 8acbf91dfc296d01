#include "kinds/postgresql/executor.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "kinds/execute_flow.h"
#include "kinds/postgresql/values.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/readonly_mode.h"
#include "query/result_rows.h"
#include "query/statement_guards.h"
#include "records/query_result.h"
#include "runtime/blocking.h"
#include "runtime/spawn.h"
#include "text/utf8.h"

namespace vn::postgresql {

namespace {

constexpr std::string_view kTypeLookupSql =
    "SELECT t.oid, t.typname, t.typtype, t.typcategory, t.typbasetype, t.typelem FROM pg_type t WHERE t.oid "
    "= "
    "ANY($1::oid[]) OR t.oid IN (SELECT typelem FROM pg_type WHERE oid = ANY($1::oid[])) OR t.oid IN (SELECT "
    "typbasetype FROM pg_type WHERE oid = ANY($1::oid[]))";

// The rows kept, read back by the shared result assembly: each column's name, type name and
// way of writing its cells worked out once for the result.
class BufferedRows : public query::RowSource {
 public:
  BufferedRows(const PgRows& rows, const PgCatalogTypes& catalog) : rows_(rows), catalog_(catalog) {
    writers_.reserve(rows.columns().size());
    for (const PgColumn& c : rows.columns()) writers_.emplace_back(c.type, c.text_form, catalog);
  }
  Result<bool> next_row() override { return ++at_ < rows_.size(); }
  std::vector<query::ColumnDescriptor> columns() override {
    std::vector<query::ColumnDescriptor> out;
    out.reserve(rows_.columns().size());
    for (const PgColumn& c : rows_.columns()) out.push_back({c.name, pg_type_name(c.type, catalog_)});
    return out;
  }
  std::size_t cell_count() const override { return rows_.columns().size(); }
  void write_cell(std::size_t column, json::Writer& out) override {
    const PgRow row = rows_[at_];
    const int c = static_cast<int>(column);
    writers_[column].write(out, row.value(c), row.length(c));
  }

 private:
  const PgRows& rows_;
  const PgCatalogTypes& catalog_;
  std::vector<PgCellWriter> writers_;
  std::size_t at_ = static_cast<std::size_t>(-1);
};

// The catalog entries of the result's types that are not built in, read once the statement has
// ended: on its own connection, or on another one when that was closed. A failed lookup leaves
// the names "?" and the values null.
asio::awaitable<PgCatalogTypes> lookup_types(const PgPool& pool, PgPooled& used,
                                             const std::vector<PgColumn>& columns) {
  PgCatalogTypes catalog;
  std::set<std::uint32_t> unknown;
  for (const PgColumn& c : columns) {
    if (!is_builtin_type(c.type)) unknown.insert(c.type);
  }
  if (unknown.empty()) co_return catalog;
  std::string list = "{";
  // Built by appending: prepending to a temporary trips g++ 12's -Wrestrict at -O3.
  for (auto oid : unknown) {
    if (list.size() > 1) list += ',';
    list += std::to_string(oid);
  }
  list += "}";
  const std::vector<std::string> params{list};
  Result<PgRows> rows = err("");
  if (used.has_connection()) {
    rows = co_await used->fetch_all(kTypeLookupSql, params);
  } else {
    auto other = co_await pool.acquire();
    if (!other) co_return catalog;
    rows = co_await (*other)->fetch_all(kTypeLookupSql, params);
  }
  if (!rows) co_return catalog;
  for (const auto& row : *rows) {
    auto oid = read_integer(row, 0);
    auto name = read_text(row, 1);
    auto typtype = read_text(row, 2);
    auto category = read_text(row, 3);
    auto base = read_integer(row, 4);
    auto element = read_integer(row, 5);
    if (!oid || !name) continue;
    PgCatalogType t;
    t.name = std::move(*name);
    t.typtype = typtype && !typtype->empty() ? (*typtype)[0] : 'b';
    t.category = category && !category->empty() ? (*category)[0] : 'U';
    t.base = static_cast<std::uint32_t>(base.value_or(0));
    t.element = static_cast<std::uint32_t>(element.value_or(0));
    catalog.emplace(static_cast<std::uint32_t>(*oid), std::move(t));
  }
  co_return catalog;
}

// The server refused to send a result column in binary form: its type has no binary output
// (aclitem, some extension types). The refusal comes before the first row is sent.
bool lacks_binary_output(const PgConnection& conn, std::string_view failure) {
  return conn.failed_state() == "42883" && failure.starts_with("no binary output function available for type");
}

// The statement is a DISCARD (its first word, as the guard reads it).
bool starts_discard(std::string_view statement) {
  const std::string guarded = query::guarded_text(statement);
  constexpr std::string_view kWord = "DISCARD";
  if (!guarded.starts_with(kWord)) return false;
  std::size_t at = kWord.size();
  return at == guarded.size() || !query::is_word_char(text::next_char(guarded, at));
}

// Cancel requests get places of their own, apart from every server's calls, so that a cancel is
// sent however busy its server's places are.
const runtime::ClientLimit& cancel_limit() {
  static const runtime::ClientLimit limit(4);
  return limit;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void StatementStop::arm(std::shared_ptr<PgCancelKey> key, std::shared_ptr<net::Socks5Tunnel> route) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
  route_ = std::move(route);
}

void StatementStop::fire() {
  std::shared_ptr<PgCancelKey> key;
  std::shared_ptr<net::Socks5Tunnel> route;
  {
    std::lock_guard lock(mutex_);
    key = key_;
    route = route_;
  }
  if (!key) return;
  auto send = [](std::shared_ptr<PgCancelKey> k,
                 std::shared_ptr<net::Socks5Tunnel> r) -> asio::awaitable<void> {
    auto call = [k, r] { k->send(); };
    co_await runtime::run_blocking_client(cancel_limit(), std::move(call));
  };
  runtime::spawn(send(std::move(key), std::move(route)));
}

asio::awaitable<Result<kinds::QueryOutput>> run_postgresql_query(std::shared_ptr<const PostgresConnector> record,
                                                                 std::string statement,
                                                                 std::optional<std::string> schema,
                                                                 std::shared_ptr<StatementStop> stop,
                                                                 std::shared_ptr<query::CommitGate> gate) {
  if (schema) {
    log::info(kDatasourceLogTarget, "Executing PostgreSQL query on schema {}: {}", *schema,
              query::statement_log_form(statement));
  } else {
    log::info(kDatasourceLogTarget, "Executing PostgreSQL query: {}", query::statement_log_form(statement));
  }
  const bool readonly = query::is_readonly_mode();
  const query::StatementPlan plan =
      VN_CO_TRY(query::check_statement(query::SqlKind::postgresql, statement, readonly));
  if (record->pool() == nullptr) co_return err(std::string(kNotConnectedText));
  const PgPool& pool = *record->pool();

  auto fail = [](const std::string& e) { return errf("Query execution failed: {}", e); };
  auto taken = co_await pool.acquire();
  if (!taken)
    co_return schema ? errf("Failed to acquire connection: {}", taken.error()) : fail(taken.error());
  PgPooled conn = std::move(*taken);
  if (!stop) stop = std::make_shared<StatementStop>();
  if (!gate) gate = std::make_shared<query::CommitGate>();
  stop->arm(conn->cancel_key(), record->tunnel());

  if (schema) {
    const std::string search_path = fmt::format("SET search_path TO {}, public", quote_identifier(*schema));
    auto set = co_await conn->execute(search_path);
    if (!set) co_return errf("Failed to set search_path: {}", set.error());
  }
  // Read-only: beside the guard's text test, the statement runs inside a read-only transaction
  // that is always rolled back, so whatever it changed through a function (a large object, say)
  // is undone. A connection left inside that transaction (a failure, a cancel, the row cap) is
  // closed, never reused. DISCARD cannot run inside a transaction and resets only the session.
  const bool rolled_back = plan.read_only_session && !starts_discard(statement);
  if (rolled_back) {
    auto begun = co_await conn->execute("BEGIN READ ONLY");
    if (!begun) co_return err(query::read_only_switch_failure(begun.error()));
  }
  // Write mode: whatever the statement changes is committed behind the gate, so that a cancel
  // either comes before the COMMIT (the connection closes and the server rolls back) or finds
  // the COMMIT sent and lets its answer decide the reply. A statement the server will not run
  // inside a transaction (VACUUM, CREATE DATABASE, a procedure that commits) runs on its own:
  // it passes the gate as it is sent, so a cancel then asks the server to stop it and the
  // server's answer, done or stopped, is the reply.
  bool committed_here = !readonly;
  if (committed_here) {
    if (auto begun = co_await conn->execute("BEGIN"); !begun) co_return fail(begun.error());
  }

  const bool is_write = plan.run == query::StatementRun::command;
  PgRows kept;
  std::size_t read = 0;
  std::uint64_t affected = 0;
  // Sends the statement and reads its reply: rows kept up to one past the cap.
  bool text_results = false;
  auto run = [&]() -> asio::awaitable<Result<void>> {
    kept.clear();
    read = 0;
    if (auto sent = co_await conn->send(statement, {}, text_results); !sent)
      co_return Err{std::move(sent).error()};
    for (;;) {
      auto step = co_await conn->step();
      if (!step) co_return Err{std::move(step).error()};
      if (!step->row) {
        affected = step->rows_affected.value_or(0);
        break;
      }
      ++read;
      if (!is_write && kept.size() <= query::kMaxResultRows) kept.add(step->row->result);
      step->row.reset();  // the row's own result goes at once
      // Read-only: the row after the cap only tells that there are more; the statement is
      // stopped there and its connection closed. Otherwise the statement runs to its end (a
      // stop would roll back what it did), its surplus rows dropped as they come.
      if (readonly && !is_write && read > query::kMaxResultRows) {
        stop->fire();
        conn.discard();
        break;
      }
    }
    co_return ok();
  };
  auto done = co_await run();
  // A result the server cannot send in binary form is asked for once more in text form. The
  // failed try's transaction is rolled back and a fresh one begun, so whatever the statement did
  // is undone before it runs again and it takes effect once. A statement that ran outside any
  // transaction is never run twice.
  if (!done && (committed_here || rolled_back) && conn.has_connection() &&
      lacks_binary_output(*conn, done.error())) {
    if (auto undone = co_await conn->execute("ROLLBACK"); !undone) {
      conn.discard();
      co_return fail(undone.error());
    }
    if (auto begun = co_await conn->execute(committed_here ? "BEGIN" : "BEGIN READ ONLY"); !begun) {
      conn.discard();
      co_return committed_here ? fail(begun.error()) : err(query::read_only_switch_failure(begun.error()));
    }
    text_results = true;
    done = co_await run();
  }
  if (!done && committed_here && conn.has_connection()) {
    const std::string& state = conn->failed_state();
    // 25001: cannot run inside a transaction block; 2D000: a transaction ended inside the statement.
    if (state == "25001" || state == "2D000") {
      if (auto undone = co_await conn->execute("ROLLBACK"); !undone) co_return fail(undone.error());
      committed_here = false;
      if (!gate->begin_commit([stop] { stop->fire(); })) co_return err(std::string(query::kQueryCancelledText));
      done = co_await run();
    }
  }
  if (!done) co_return fail(done.error());
  if (committed_here) {
    if (!gate->begin_commit()) co_return err(std::string(query::kQueryCancelledText));
    if (auto end = co_await conn->execute("COMMIT"); !end) co_return fail(end.error());
  }
  if (rolled_back && conn.has_connection()) {
    if (auto undone = co_await conn->execute("ROLLBACK"); !undone) {
      conn.discard();
      co_return fail(undone.error());
    }
  }
  if (is_write) {
    log::info(kDatasourceLogTarget, "Write query affected {} rows", affected);
    co_return kinds::QueryOutput{std::nullopt, affected};
  }
  log::info(kDatasourceLogTarget, "Query returned {} rows", read);
  PgCatalogTypes catalog;
  if (!kept.empty()) catalog = co_await lookup_types(pool, conn, kept.columns());
  BufferedRows source(kept, catalog);
  auto rows = query::assemble_rows(source, query::kMaxResultRows);
  if (!rows) co_return fail(rows.error());
  if (read > query::kMaxResultRows) rows->truncated = true;
  co_return kinds::QueryOutput{std::move(*rows)};
}

asio::awaitable<Result<kinds::QueryOutput>> run_gated_postgresql_query(
    std::shared_ptr<const PostgresConnector> record, kinds::StatementRun what,
    std::shared_ptr<query::CommitGate> gate) {
  auto stop = std::make_shared<StatementStop>();
  // A stop the gate takes sends the server's cancel; the gated run then closes the connection.
  gate->set_interrupt([stop] { stop->fire(); });
  co_return co_await kinds::run_gated<Result<kinds::QueryOutput>>(
      gate, run_postgresql_query(std::move(record), std::move(what.statement), std::move(what.schema), stop, gate));
}

}  // namespace vn::postgresql
