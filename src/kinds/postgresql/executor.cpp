#include "kinds/postgresql/executor.h"

#include <set>
#include <utility>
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

// The catalog entries of a result's types that are not built in (with their elements and a
// domain's base), read before the statement runs, and whether each of those types, itself or its
// element, lacks a binary output (a domain takes its base's).
constexpr std::string_view kTypeLookupSql =
    "SELECT t.oid, t.typname, t.typtype, t.typcategory, t.typbasetype, t.typelem, COALESCE(t.oid = ANY($1::oid[]) "
    "AND (t.typsend = 0 OR (t.typelem <> 0 AND e.typsend = 0)), false) FROM pg_catalog.pg_type t LEFT JOIN "
    "pg_catalog.pg_type e ON e.oid = t.typelem WHERE t.oid = ANY($1::oid[]) OR t.oid IN (SELECT typelem FROM "
    "pg_catalog.pg_type WHERE oid = ANY($1::oid[])) OR t.oid IN (SELECT typbasetype FROM pg_catalog.pg_type WHERE "
    "oid = ANY($1::oid[]))";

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

// Built-in types without a binary output function (aclitem, gtsvector and their arrays): a result
// that holds one is asked for in text form.
bool lacks_binary_output(std::uint32_t oid) {
  return oid == 1033 || oid == 1034 || oid == 3642 || oid == 3644;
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

namespace {

// The call's connection as the write flow drives it: the user's statement streamed with at most
// 5,000 rows kept, the transaction's words (the flow bounds the COMMIT's answer).
struct PgSession {
  PgPooled& conn;
  const std::string& statement;
  bool is_write = false;
  bool readonly = false;
  bool in_transaction = false;  // a transaction of ours is open around the statement
  std::shared_ptr<StatementStop> stop;
  PgRows kept;
  std::size_t read = 0;
  std::uint64_t affected = 0;
  bool text_results = false;
  PgCatalogTypes catalog;  // what the catalog says of the result's types that are not built in

  static std::string failed(std::string_view e) { return fmt::format("Query execution failed: {}", e); }

  // The statements that go in one flight with the statement's description, ahead of it: the
  // search path (when `search_path` is set, the first of them) and the transaction's BEGIN.
  std::vector<std::string> preludes;
  bool search_path = false;
  asio::awaitable<Result<void>> begin() {
    preludes.emplace_back("BEGIN");
    co_return ok();
  }
  asio::awaitable<Result<void>> rollback() {
    in_transaction = false;
    if (auto undone = co_await conn->execute("ROLLBACK"); !undone) {
      conn.discard();
      co_return Err{failed(undone.error())};
    }
    co_return ok();
  }
  asio::awaitable<kinds::CommitAnswer> commit() {
    auto answer = co_await conn->execute("COMMIT");
    if (!answer) {
      // The server's own refusal (a deferred constraint, a serialization failure) rolled the
      // transaction back; anything else lost the answer.
      if (conn.has_connection() && !conn->failed_state().empty())
        co_return kinds::CommitAnswer::refused(failed(answer.error()));
      conn.discard();
      co_return kinds::CommitAnswer::unknown(answer.error());
    }
    co_return kinds::CommitAnswer::committed();
  }
  // What the server's status says after the statement: a transaction is open (the statement was
  // a BEGIN, say), which the flow commits rather than leave to the connection's close.
  bool transaction_open() const {
    return conn.has_connection() && PQtransactionStatus(conn->raw()) == PQTRANS_INTRANS;
  }
  void drop() { conn.discard(); }
  std::function<void()> server_stop() {
    return [s = stop] { s->fire(); };
  }

  // Sends the statement and reads its reply: rows kept up to one past the cap.
  asio::awaitable<Result<void>> run() {
    kept.clear();
    read = 0;
    if (auto sent = co_await conn->send(statement, {}, text_results); !sent) co_return Err{std::move(sent).error()};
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
  }

  // Whether the result is asked for in text form, from its columns' types, before it runs: a
  // type without a binary output would be refused at the first row, after the statement had
  // begun to run. The types not built in are looked up in the catalogue (one more round trip,
  // only for them), which also gives their names and how their values read; when that fails,
  // text is asked for.
  asio::awaitable<Result<bool>> text_form_needed() {
    auto types = co_await conn->describe(preludes, statement);
    preludes.clear();
    if (conn.has_connection() && PQtransactionStatus(conn->raw()) != PQTRANS_IDLE) in_transaction = true;
    if (!types) co_return Err{std::move(types).error()};
    std::set<std::uint32_t> other;
    bool text = false;
    for (std::uint32_t oid : *types) {
      if (lacks_binary_output(oid)) text = true;
      if (!is_builtin_type(oid)) other.insert(oid);
    }
    if (other.empty()) co_return text;
    std::string list = "{";
    // Built by appending: prepending to a temporary trips g++ 12's -Wrestrict at -O3.
    for (auto oid : other) {
      if (list.size() > 1) list += ',';
      list += std::to_string(oid);
    }
    list += "}";
    const std::vector<std::string> params{list};
    auto found = co_await conn->fetch_all(kTypeLookupSql, params);
    if (!found) co_return true;
    for (const auto& row : *found) {
      auto oid = read_integer(row, 0);
      auto name = read_text(row, 1);
      auto typtype = read_text(row, 2);
      auto category = read_text(row, 3);
      auto base = read_integer(row, 4);
      auto element = read_integer(row, 5);
      if (read_bool(row, 6).value_or(false)) text = true;
      if (!oid || !name) continue;
      PgCatalogType t;
      t.name = std::move(*name);
      t.typtype = typtype && !typtype->empty() ? (*typtype)[0] : 'b';
      t.category = category && !category->empty() ? (*category)[0] : 'U';
      t.base = static_cast<std::uint32_t>(base.value_or(0));
      t.element = static_cast<std::uint32_t>(element.value_or(0));
      catalog.emplace(static_cast<std::uint32_t>(*oid), std::move(t));
    }
    co_return text;
  }

  asio::awaitable<kinds::Sent> send(query::StatementShape) {
    const bool sets_path = std::exchange(search_path, false);
    auto text_form = co_await text_form_needed();
    if (!text_form) {
      const int at = conn.has_connection() ? conn->failed_prelude() : -1;
      if (at == 0 && sets_path)
        co_return unexpected(kinds::SendFailure{fmt::format("Failed to set search_path: {}", text_form.error())});
      if (at >= 0 && readonly)
        co_return unexpected(kinds::SendFailure{query::read_only_switch_failure(text_form.error())});
      co_return unexpected(kinds::SendFailure{failed(text_form.error())});
    }
    text_results = *text_form;
    if (auto done = co_await run(); !done) {
      // 25001 naming the statement's own command: refused before it ran, so it goes again outright.
      const bool refused =
          in_transaction && conn.has_connection() && conn->failed_state() == "25001" &&
          query::refusal_names_statement(query::SqlKind::postgresql, statement, conn->failed_message());
      // No refusal of the server's and the connection gone: the statement may have run.
      const bool lost =
          conn.has_connection() && conn->failed_state().empty() && PQstatus(conn->raw()) == CONNECTION_BAD;
      co_return unexpected(kinds::SendFailure{failed(done.error()), refused, lost});
    }
    co_return kinds::QueryOutput{};
  }
};

}  // namespace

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

  PgSession session{conn, statement};
  session.is_write = plan.run == query::StatementRun::command;
  session.readonly = readonly;
  session.stop = stop;
  // The search path is set on the connection ahead of the statement, outside its transaction. It
  // goes in the flight of the statement's description, except for a statement that commits by
  // itself: that one passes the gate first, so a cancel before it still finds nothing sent.
  if (schema) {
    std::string set_path = fmt::format("SET search_path TO {}, public", quote_identifier(*schema));
    if (plan.shape == query::StatementShape::own_commit) {
      auto set = co_await conn->execute(set_path);
      if (!set) co_return errf("Failed to set search_path: {}", set.error());
    } else {
      session.preludes.push_back(std::move(set_path));
      session.search_path = true;
    }
  }
  // Read-only: beside the guard's text test, the statement runs inside a read-only transaction
  // that is never committed, so whatever it changed through a function (a large object, say) is
  // undone; its BEGIN goes in the flight of the statement's description. The connection is then
  // closed, never reused: the session's end rolls the transaction back, with no ROLLBACK to wait
  // for. DISCARD cannot run inside a transaction and resets only the session.
  // Write mode: the write flow holds the statement in a transaction committed behind the gate,
  // or sends it outright when it commits by itself.
  const bool read_only_transaction = plan.read_only_session && !starts_discard(statement);
  if (read_only_transaction) session.preludes.emplace_back("BEGIN READ ONLY");
  const kinds::FlowTerms terms{plan.shape, !session.is_write, pool.options().catalogue_deadline};
  auto done = co_await kinds::run_statement_flow(session, terms, *gate);
  if (read_only_transaction) conn.discard();
  if (!done) co_return Err{std::move(done).error()};
  if (session.is_write) {
    log::info(kDatasourceLogTarget, "Write query affected {} rows", session.affected);
    co_return kinds::QueryOutput{std::nullopt, session.affected};
  }
  log::info(kDatasourceLogTarget, "Query returned {} rows", session.read);
  BufferedRows source(session.kept, session.catalog);
  auto rows = query::assemble_rows(source, query::kMaxResultRows);
  if (!rows) co_return fail(rows.error());
  if (session.read > query::kMaxResultRows) rows->truncated = true;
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
