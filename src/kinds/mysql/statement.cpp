// The user's statement on a connection of the pool: its run in the write flow, its rows read one
// at a time (binary protocol), and its stop.

#include <mariadb/mysql.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kinds/execute_flow.h"
#include "kinds/mysql/client.h"
#include "kinds/mysql/column_comments.h"
#include "kinds/mysql/failure.h"
#include "kinds/mysql/first_flight.h"
#include "query/column_types.h"
#include "query/statement_deadline.h"
#include "query/statement_guards.h"

namespace vn::kinds::mysql {
namespace {

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const {
    if (s != nullptr) mysql_stmt_close(s);
  }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Rows of an executed prepared statement, read one at a time from the connection.
class StatementRows : public query::RowSource {
 public:
  StatementRows(MYSQL_STMT* stmt, MYSQL* mysql, MYSQL_RES* meta, std::string host, std::uint16_t port)
      : stmt_(stmt), mysql_(mysql), host_(std::move(host)), port_(port) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    cols_.resize(n);
    names_.resize(n);
    binds_.resize(n);
    cells_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      names_[i].assign(fields[i].name, fields[i].name_length);
      Col& c = cols_[i];
      c.column = {static_cast<std::uint8_t>(fields[i].type), fields[i].flags, fields[i].length};
      MYSQL_BIND& b = binds_[i];
      b.length = &c.length;
      b.is_null = &c.is_null;
      b.error = &c.error;
      const std::uint8_t t = c.column.type;
      if (query::is_mysql_integer_type(t) || t == query::kMySqlYear) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = (c.column.flags & query::kMySqlUnsignedFlag) != 0;
      } else if (t == query::kMySqlFloat) {
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
      } else if (t == query::kMySqlDouble) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
      } else if (t == query::kMySqlDate || t == query::kMySqlTime || t == query::kMySqlDateTime ||
                 t == query::kMySqlTimestamp) {
        b.buffer_type = static_cast<enum_field_types>(t);
        b.buffer = &c.time;
        b.buffer_length = sizeof(MYSQL_TIME);
      } else {
        c.bytes.assign(std::min<std::uint64_t>(std::max<std::uint64_t>(c.column.length, 16), 4096), '\0');
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        c.is_bytes = true;
      }
    }
  }

  Result<void> bind() {
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0)
      return Err{stmt_failure(stmt_, mysql_, host_, port_).text};
    return ok();
  }

  Result<bool> next_row() override {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
      failure_ = stmt_failure(stmt_, mysql_, host_, port_);
      return Err{failure_.text};
    }
    ++rows_read_;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      Col& c = cols_[i];
      if (!c.is_bytes || c.is_null || c.length <= c.bytes.size()) {
        c.whole.clear();
        continue;
      }
      // A long value: fetched whole.
      c.whole.assign(c.length, '\0');
      MYSQL_BIND one{};
      unsigned long got = 0;
      one.buffer_type = MYSQL_TYPE_BLOB;
      one.buffer = c.whole.data();
      one.buffer_length = c.whole.size();
      one.length = &got;
      if (mysql_stmt_fetch_column(stmt_, &one, static_cast<unsigned>(i), 0) != 0) {
        failure_ = stmt_failure(stmt_, mysql_, host_, port_);
        return Err{failure_.text};
      }
    }
    return true;
  }

  std::vector<query::ColumnDescriptor> columns() override {
    std::vector<query::ColumnDescriptor> out;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const auto& c = cols_[i].column;
      out.push_back({names_[i], std::string(query::mysql_column_type_name(c.type, c.flags, c.length))});
    }
    return out;
  }

  std::size_t cell_count() const override { return cols_.size(); }

  void write_cell(std::size_t i, json::Writer& out) override {
    Col& c = cols_[i];
    query::MySqlCell cell;
    cell.column = c.column;
    cell.is_null = c.is_null != 0;
    if (!cell.is_null) {
      if (c.is_bytes) {
        cell.bytes = c.whole.empty() && c.length <= c.bytes.size()
                         ? std::string_view(c.bytes.data(), c.length)
                         : std::string_view(c.whole);
      } else if (c.column.type == query::kMySqlFloat) {
        cell.real = static_cast<double>(c.f);
      } else if (c.column.type == query::kMySqlDouble) {
        cell.real = c.d;
      } else if (binds_[i].buffer == &c.time) {
        cell.time = {c.time.year,
                     c.time.month,
                     c.time.day,
                     c.time.hour,
                     c.time.minute,
                     c.time.second,
                     static_cast<std::uint32_t>(c.time.second_part),
                     c.time.neg != 0};
        if (c.column.type == query::kMySqlTime) cell.time.hour += c.time.day * 24;
      } else {
        cell.integer = c.integer;
      }
    }
    query::write_mysql_cell(cell, out);
  }

  std::uint64_t rows_read() const { return rows_read_; }
  const ClientFailure& failure() const { return failure_; }

 private:
  struct Col {
    query::MySqlColumn column;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    std::int64_t integer = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME time{};
    std::string bytes;
    std::string whole;
    bool is_bytes = false;
  };
  MYSQL_STMT* stmt_;
  MYSQL* mysql_;
  std::string host_;
  std::uint16_t port_;
  std::vector<Col> cols_;
  std::vector<std::string> names_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<query::MySqlCell> cells_;
  std::uint64_t rows_read_ = 0;
  ClientFailure failure_;
};

// A read-only read runs only in a session the server reports outside any transaction: the
// read-only switch covers the next transaction, not one already open (as init_connect can leave
// one). One that is open is rolled back (nothing of the user's ran in it); a session that the
// server still reports inside one, or whose state the library cannot tell, runs nothing.
bool outside_transaction(Connection& conn, ClientFailure& f) {
  std::optional<unsigned> status = conn.server_status();
  if (status && (*status & SERVER_STATUS_IN_TRANS) == 0) return true;
  if (status) {
    if (!conn.execute("ROLLBACK", &f)) return false;
    status = conn.server_status();
    if (status && (*status & SERVER_STATUS_IN_TRANS) == 0) return true;
  }
  f = {"the session stays inside a transaction, which a read-only session does not cover", false};
  return false;
}

// Reads and drops the result sets that follow the first (a CALL's further sets and its closing
// status), so that the connection is ready for its next statement.
Result<void> drain_results(MYSQL_STMT* stmt) {
  for (;;) {
    const int next = mysql_stmt_next_result(stmt);
    if (next == -1) return ok();
    if (next != 0) return err("");
    if (mysql_stmt_field_count(stmt) == 0) continue;
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return err("");
    }
  }
}

}  // namespace

Result<StatementOutcome> run_statement(Pool& pool, std::string_view sql, StatementRun run,
                                       const ConnectionSeen& on_connection, ClientFailure* failure) {
  ClientFailure f;  // the last failure
  auto fail = [&](ClientFailure last) -> Result<StatementOutcome> {
    f = last;
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  auto lease = pool.acquire(&f, on_connection);
  if (!lease) return fail(f);
  Connection& conn = **lease;
  // The session's mode follows the statement's (the set-up may have made it read-only already).
  if (run.read_only_session != conn.read_only_session()) {
    const std::string_view mode = run.read_only_session
                                      ? query::kMySqlReadOnlySession
                                      : std::string_view("SET SESSION TRANSACTION READ WRITE");
    if (!conn.execute(mode, &f)) return fail(f);
    conn.set_read_only_session(run.read_only_session);
  }
  // Held inside a transaction: a failure leaves it open, and the connection, closed, rolls it back.
  struct Uncommitted {
    Pool::Lease& lease;
    bool open = false;
    ~Uncommitted() {
      if (open) lease.discard();
    }
  } uncommitted{*lease};
  bool went = false;  // the statement was handed to the server (its answer may be lost after)
  // The user's statement, read to its end.
  auto send_statement = [&](query::StatementShape shape) -> Result<StatementOutcome> {
    MYSQL* m = conn.handle();
    const std::string host = m->host ? m->host : "";
    StmtHandle stmt(mysql_stmt_init(m));
    if (!stmt) return fail(conn.failure());
    // A statement that ends well is closed with the connection, or when the next one comes.
    struct Kept {
      StmtHandle& stmt;
      Pool::Lease& lease;
      ~Kept() {
        if (stmt && !lease.discarded() && !lease->poisoned()) lease->keep_statement(stmt.release());
      }
    } kept{stmt, *lease};
    // The lookup of the comments of a read's columns, and its answer.
    std::vector<ColumnSource> sources;
    std::optional<Result<TextResult>> looked_up;
    auto ended = [&](FlightEnd end) -> std::optional<Result<StatementOutcome>> {
      if (end == FlightEnd::done) return std::nullopt;
      if (end == FlightEnd::out_of_step) lease->discard();
      return fail(f);
    };
    const bool read = shape == query::StatementShape::read && !run.is_write;
    if (read && conn.setup_pending()) {
      // A read's prepare goes in the flight of the connection's set-up; its execute waits for the
      // set-up's answers. (A write, or a statement that may commit, waits for them before it is
      // prepared: a set-up that fails behind it would answer a failure for what it did.)
      const SetupRequest setup = *conn.take_setup();
      if (auto failed = ended(prepare_after_setup(conn, setup, stmt.get(), sql, f)))
        return std::move(*failed);
      if (run.read_only_session && !outside_transaction(conn, f)) {
        lease->discard();
        return fail(f);
      }
      if (run.comments) sources = column_sources(stmt.get());
      if (auto failed = ended(execute_prepared(conn, stmt.get(), comments_lookup(sources),
                                               run.comments_reply_cap, looked_up, f)))
        return std::move(*failed);
    } else {
      if (!conn.settle(&f)) return fail(f);
      if (run.read_only_session && read && !outside_transaction(conn, f)) {
        lease->discard();
        return fail(f);
      }
      // A read whose comments are wanted is prepared first: its answer names the tables of the
      // columns, whose comments are then asked for in the execute's flight.
      if (read && run.comments) {
        if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
          f = stmt_failure(stmt.get(), m, host, m->port);
          if (!f.server_answered) lease->discard();
          return fail(f);
        }
        sources = column_sources(stmt.get());
        if (auto failed = ended(execute_prepared(conn, stmt.get(), comments_lookup(sources),
                                                 run.comments_reply_cap, looked_up, f)))
          return std::move(*failed);
      } else {
        // Where the server takes both at once, the prepare and the execute go in one request. A
        // statement with a "?" anywhere goes in two, so that its parameters are found unbound
        // before anything runs, as they always were.
        const bool direct = sql.find('?') == std::string_view::npos;
        went = true;
        if (direct ? mariadb_stmt_execute_direct(stmt.get(), sql.data(), sql.size()) != 0
                   : mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0 ||
                         mysql_stmt_execute(stmt.get()) != 0) {
          f = stmt_failure(stmt.get(), m, host, m->port);
          if (!f.server_answered) lease->discard();
          return fail(f);
        }
      }
    }
    StatementOutcome out;
    if (looked_up) {
      if (*looked_up) {
        out.column_comments = comments_of(sources, **looked_up);
      } else {
        out.comments_failure = looked_up->error();
      }
    } else if (run.comments) {
      out.column_comments.assign(sources.size(), std::nullopt);
    }
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
    if (run.is_write) {
      if (meta != nullptr) mysql_free_result(meta);
      out.is_write = true;
      out.rows_affected = mysql_stmt_affected_rows(stmt.get());
      if (out.rows_affected == static_cast<std::uint64_t>(-1)) out.rows_affected = 0;
      if (auto drained = drain_results(stmt.get()); !drained) {
        f = stmt_failure(stmt.get(), m, host, m->port);
        lease->discard();
        return fail(f);
      }
      return out;
    }
    if (meta == nullptr) {
      // A read that gives no result set (USE, SET, DO, SELECT ... INTO @v): a result without rows.
      out.rows = query::ResultRows::none();
      if (auto drained = drain_results(stmt.get()); !drained) {
        f = stmt_failure(stmt.get(), m, host, m->port);
        lease->discard();
        return fail(f);
      }
      return out;
    }
    // A column type the readings do not know fails the statement.
    {
      unsigned n = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      for (unsigned i = 0; i < n; ++i) {
        if (fields[i].table_length > 0 || fields[i].org_table_length > 0) out.table_columns = true;
        if (!query::is_known_mysql_type(static_cast<std::uint8_t>(fields[i].type))) {
          std::string text = fmt::format("column `{}` has the unsupported type code {}",
                                         std::string_view(fields[i].name, fields[i].name_length),
                                         static_cast<unsigned>(fields[i].type));
          mysql_free_result(meta);
          lease->discard();
          return fail({std::move(text), true});
        }
      }
    }
    StatementRows rows(stmt.get(), m, meta, host, m->port);
    mysql_free_result(meta);
    if (auto b = rows.bind(); !b) {
      lease->discard();
      return fail({b.error(), false});
    }
    auto assembled = query::assemble_rows(rows);
    if (!assembled) {
      if (!rows.failure().server_answered) lease->discard();
      return fail(rows.failure().text.empty() ? ClientFailure{assembled.error(), false} : rows.failure());
    }
    out.rows = std::move(*assembled);
    if (out.rows.truncated) {
      if (run.read_only_session) {
        // Nothing of a read is lost by stopping it: the server is told to stop sending.
        stop_statement(pool.settings(), lease->shared());
        lease->shared()->shut_down_socket();
        lease->discard();
        stmt.reset();
      } else {
        // Read to the end, keeping nothing.
        for (;;) {
          auto more = rows.next_row();
          if (!more) {
            if (!rows.failure().server_answered) lease->discard();
            return fail(rows.failure());
          }
          if (!*more) break;
        }
      }
    }
    out.rows_read = rows.rows_read();
    if (!out.rows.truncated || !run.read_only_session) {
      if (auto drained = drain_results(stmt.get()); !drained) {
        f = stmt_failure(stmt.get(), m, host, m->port);
        lease->discard();
        return fail(f);
      }
    }
    return out;
  };
  struct Session {
    Connection& conn;
    Uncommitted& uncommitted;
    decltype(send_statement)& statement;
    const bool& went;
    StatementRun& run;
    ClientFailure& f;
    std::optional<StatementOutcome> outcome;
    Result<void> begin() {
      uncommitted.open = true;
      if (!conn.execute("START TRANSACTION", &f)) return Err{f.text};
      return ok();
    }
    kinds::Sent send(query::StatementShape shape) {
      auto r = statement(shape);
      if (!r) {
        // Sent, and no answer of the server's: the connection broke on the way back.
        const bool lost = shape == query::StatementShape::own_commit && went && !f.server_answered;
        return unexpected(kinds::SendFailure{std::move(r).error(), false, lost});
      }
      outcome.emplace(std::move(*r));
      return kinds::QueryOutput{};
    }
    Result<void> rollback() { return err("the server refused no transaction"); }
    kinds::CommitAnswer commit() {
      if (!conn.execute("COMMIT", &f)) {
        if (f.server_answered) return kinds::CommitAnswer::refused(f.text);
        uncommitted.lease.discard();
        return kinds::CommitAnswer::unknown(f.text);
      }
      uncommitted.open = false;
      return kinds::CommitAnswer::committed();
    }
    // What the server's status says after the statement: a transaction open (a session that
    // runs without autocommit, as a server set to start its sessions so makes them) holds what
    // the statement did until a COMMIT. A status the library cannot tell counts as open: a
    // COMMIT with nothing to commit costs a round trip, one left out loses the write.
    bool transaction_open() {
      const std::optional<unsigned> status = conn.server_status();
      const bool open = !status || (*status & SERVER_STATUS_IN_TRANS) != 0;
      if (open) uncommitted.open = true;
      return open;
    }
    void drop() { uncommitted.lease.discard(); }
    void interrupt() { conn.shut_down_socket(); }
    std::function<void()> server_stop() { return run.server_stop; }
  } session{conn, uncommitted, send_statement, went, run, f, std::nullopt};
  const kinds::FlowTerms terms{run.gate ? run.shape : query::StatementShape::read, !run.is_write, run.bound};
  query::CommitGate no_gate;
  auto done = kinds::run_statement_flow_here(session, terms, run.gate ? *run.gate : no_gate);
  if (!done) {
    // The flow's own answer (cancelled, or unknown) is the reply as it is.
    if (done.error() != f.text) f = ClientFailure{done.error(), false, false, true};
    return fail(f);
  }
  return std::move(*session.outcome);
}

bool kill_query(const ConnectSettings& settings, unsigned long thread_id) {
  ConnectSettings s = settings;
  s.connect_timeout = kKillConnectTimeout;
  s.io_timeout = kKillAnswerTimeout;
  ClientFailure f;
  std::unique_ptr<Connection> killer = open_connection(s, f);
  return killer && killer->execute(fmt::format("KILL QUERY {}", thread_id));
}

void stop_statement(const ConnectSettings& settings, const std::shared_ptr<Connection>& target) {
  if (!kill_query(settings, target->thread_id())) target->shut_down_socket();
}

}  // namespace vn::kinds::mysql
