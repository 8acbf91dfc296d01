#include "kinds/mysql/catalogue.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "log/log.h"
#include "net/step_deadline.h"
#include "query/column_types.h"
#include "query/statement_guards.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "text/case.h"
#include "text/utf8.h"

namespace vn::kinds::mysql {
namespace {

using namespace std::chrono_literals;

// Stops of cancelled statements get places of their own, so that hung statements holding every
// place of the kind never keep a stop from being sent.
const runtime::ClientLimit& stop_limit() {
  static const runtime::ClientLimit limit(4);
  return limit;
}

// The stop of an abandoned statement, in a task of its own: `route` (the local tunnel, when the
// connection runs through one) is kept until the KILL's connection is done with it.
// A server that took the KILL has ended the statement by the time its answer is read; one that
// did not (it went quiet) gets its socket shut a moment later, so the call always returns.
asio::awaitable<void> send_stop(ConnectSettings settings, std::shared_ptr<Connection> target,
                                std::shared_ptr<net::Socks5Tunnel> route) {
  auto call = [settings = std::move(settings), target, route] { stop_statement(settings, target); };
  try {
    co_await runtime::run_blocking_client(stop_limit(), std::move(call));
    co_await runtime::sleep_for(kKillAnswerTimeout);
  } catch (...) {
  }
  target->shut_down_socket();
}

asio::awaitable<void> send_kill(ConnectSettings settings, unsigned long thread_id,
                                std::shared_ptr<net::Socks5Tunnel> route) {
  auto call = [settings = std::move(settings), thread_id, route] { (void)kill_query(settings, thread_id); };
  try {
    co_await runtime::run_blocking_client(stop_limit(), std::move(call));
  } catch (...) {
  }
}

// The connection a blocking call is using, for its stop from the caller's side.
class StopState {
 public:
  // The call's ConnectionSeen: false once stopped.
  bool seen(std::shared_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    conn_ = std::move(c);
    return true;
  }
  // The call is done with its connection.
  void release() {
    std::lock_guard lock(mutex_);
    conn_.reset();
  }
  // The connection in use, if any.
  std::shared_ptr<Connection> current() {
    std::lock_guard lock(mutex_);
    return conn_;
  }
  // Marks the call stopped: the connection in use, if any, poisoned (never pooled again).
  std::shared_ptr<Connection> mark_stopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (conn_) conn_->poison();
    return conn_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
  bool stopped_ = false;
};

}  // namespace

// Only reads run here, so a stop shuts the connection's socket at once (the call returns), and
// KILL QUERY on a connection of its own ends what the server still runs of it.
asio::awaitable<Result<TextResult>> run_catalogue_read(const MySqlDataSource& source, std::string sql,
                                                       std::vector<std::string> params) {
  auto pool = source.pool;
  auto note = source.last_failure;
  auto state = std::make_shared<StopState>();
  auto call = [pool, sql = std::move(sql), params = std::move(params), note, state,
               cap = source.reply_cap]() -> Result<TextResult> {
    ClientFailure f;
    auto seen = [state](std::shared_ptr<Connection> c) { return state->seen(std::move(c)); };
    auto lease = pool->acquire(&f, seen);
    if (!lease) {
      *note = f;
      return Err{f.text};
    }
    auto r = fetch_text(**lease, sql, params, &f, cap);
    state->release();
    if (!r) {
      *note = f;
      if (!f.server_answered) lease->discard();
    }
    return r;
  };
  auto executor = co_await asio::this_coro::executor;
  auto stop = [state, executor, pool, route = source.tunnel] {
    std::shared_ptr<Connection> c = state->mark_stopped();
    if (!c) return;
    c->shut_down_socket();
    runtime::spawn(executor, send_kill(pool->settings(), c->thread_id(), route));
  };
  auto read = runtime::run_blocking_client(pool->limit(), std::move(call), std::move(stop));
  auto answered = co_await net::within(source.statement_deadline, std::move(read));
  if (!answered) {
    // Neither a refusal nor a failed path: the server took the statement and went quiet.
    *note = {query::no_answer_text(source.statement_deadline), false, false};
    co_return Err{note->text};
  }
  co_return std::move(*answered);
}

namespace {

bool readable_text(const TextResult& r, const std::vector<std::optional<std::string>>& row, std::size_t i) {
  if (i >= row.size() || i >= r.columns.size() || !row[i]) return false;
  if (!query::is_mysql_string_type(r.columns[i].type)) return false;
  return text::is_valid_utf8(*row[i]);
}

std::string text_or_empty(const TextResult& r, const std::vector<std::optional<std::string>>& row,
                          std::size_t i) {
  return readable_text(r, row, i) ? *row[i] : std::string();
}

}  // namespace

std::string quote_mysql_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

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

std::vector<std::string> first_column_names(const TextResult& result) {
  std::vector<std::string> names;
  for (const auto& row : result.rows) {
    if (row.empty() || !row[0] || !text::is_valid_utf8(*row[0])) continue;
    names.push_back(*row[0]);
  }
  return names;
}

namespace {

// The browse listings decode names with a log line for each row left out.
std::vector<std::string> decode_names(const TextResult& result, std::string_view what,
                                      std::string_view target) {
  std::vector<std::string> names;
  for (const auto& row : result.rows) {
    if (row.empty() || !row[0]) {
      log::error(target, "Failed to get {} name: {}", what, "the value is NULL");
      continue;
    }
    std::size_t valid = text::valid_utf8_prefix(*row[0]);
    if (valid != row[0]->size()) {
      log::error(target, "Failed to convert {} name to UTF-8: invalid utf-8 sequence at byte {}", what,
                 valid);
      continue;
    }
    if (what == "database") log::debug(target, "Found database: {}", *row[0]);
    names.push_back(*row[0]);
  }
  return names;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> fetch_databases(MySqlDataSource source, Kind kind) {
  const KindTexts& t = texts_of(kind);
  if (!source.pool) co_return err("Not connected to database");
  auto rows = co_await run_catalogue_read(source, "SHOW DATABASES");
  if (!rows) co_return errf("Failed to get databases: {}", rows.error());
  log::info(t.datasource_target, "SHOW DATABASES returned {} rows", rows->rows.size());
  auto names = decode_names(*rows, "database", t.datasource_target);
  log::info(t.datasource_target, "Parsed {} database names", names.size());
  co_return names;
}

asio::awaitable<Result<std::vector<std::string>>> fetch_tables(MySqlDataSource source, Kind kind,
                                                               std::string database) {
  const KindTexts& t = texts_of(kind);
  if (!source.pool) co_return err("Not connected to database");
  std::string sql = "SHOW TABLES FROM " + quote_mysql_identifier(database);
  log::info(t.datasource_target, "Executing query: {}", sql);
  auto rows = co_await run_catalogue_read(source, std::move(sql));
  if (!rows) co_return errf("Failed to get tables: {}", rows.error());
  log::info(t.datasource_target, "Query returned {} rows for database {}", rows->rows.size(), database);
  co_return decode_names(*rows, "table", t.datasource_target);
}

asio::awaitable<Result<std::string>> fetch_table_ddl(MySqlDataSource source, Kind kind, std::string table) {
  const KindTexts& t = texts_of(kind);
  if (!source.pool) co_return err("Not connected to database");
  std::string sql = "SHOW CREATE TABLE " + quote_mysql_identifier(table);
  log::info(t.datasource_target, "Executing query: {}", sql);
  auto rows = co_await run_catalogue_read(source, std::move(sql));
  if (!rows) co_return errf("Failed to get table DDL: {}", rows.error());
  if (rows->rows.empty()) co_return err("Table not found");
  const auto& row = rows->rows.front();
  if (row.size() < 2) co_return err("Failed to parse DDL: the result has no second column");
  if (!row[1]) co_return err("Failed to parse DDL: the value is NULL");
  if (!text::is_valid_utf8(*row[1])) co_return err("Failed to parse DDL: the value is not valid UTF-8");
  co_return *row[1];
}

std::vector<records::MySqlColumnInfo> map_column_rows(const TextResult& r) {
  std::vector<records::MySqlColumnInfo> out;
  for (const auto& row : r.rows) {
    std::optional<std::string_view> null_flag;
    if (readable_text(r, row, 2)) null_flag = *row[2];
    std::optional<std::string_view> def;
    if (readable_text(r, row, 4)) def = *row[4];
    std::string key = text_or_empty(r, row, 3);
    std::string extra = text_or_empty(r, row, 5);
    out.push_back(records::mysql_column_info(text_or_empty(r, row, 0), text_or_empty(r, row, 1), null_flag,
                                             key, def, extra));
  }
  return out;
}

std::vector<records::MySqlIndexInfo> map_index_rows(const TextResult& r) {
  std::vector<records::MySqlIndexInfo> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& row : r.rows) {
    long long non_unique = 1;
    if (row.size() > 1 && r.columns.size() > 1 && row[1] && query::is_mysql_integer_type(r.columns[1].type) &&
        (r.columns[1].flags & query::kMySqlUnsignedFlag) == 0) {
      try {
        std::size_t used = 0;
        long long v = std::stoll(*row[1], &used);
        if (used == row[1]->size() && v >= INT32_MIN && v <= INT32_MAX) non_unique = v;
      } catch (...) {
      }
    }
    std::string name = text_or_empty(r, row, 2);
    std::string column = text_or_empty(r, row, 4);
    auto found = at.find(name);
    if (found != at.end()) {
      out[found->second].columns.push_back(std::move(column));
      continue;
    }
    at.emplace(name, out.size());
    records::MySqlIndexInfo info;
    info.is_unique = non_unique == 0;
    info.is_primary = name == "PRIMARY";
    info.name = std::move(name);
    info.columns.push_back(std::move(column));
    out.push_back(std::move(info));
  }
  records::sort_indexes(out);
  return out;
}

asio::awaitable<Result<std::vector<records::MySqlColumnInfo>>> fetch_table_columns(MySqlDataSource source,
                                                                                   Kind kind,
                                                                                   std::string table) {
  const KindTexts& t = texts_of(kind);
  if (!source.pool) co_return err("Not connected to database");
  std::string sql = "DESCRIBE " + quote_mysql_identifier(table);
  log::info(t.datasource_target, "Executing query: {}", sql);
  auto rows = co_await run_catalogue_read(source, std::move(sql));
  if (!rows) co_return errf("Failed to get table columns: {}", rows.error());
  co_return map_column_rows(*rows);
}

asio::awaitable<Result<std::vector<records::MySqlIndexInfo>>> fetch_table_indexes(MySqlDataSource source,
                                                                                  Kind kind,
                                                                                  std::string table) {
  const KindTexts& t = texts_of(kind);
  if (!source.pool) co_return err("Not connected to database");
  std::string sql = "SHOW INDEX FROM " + quote_mysql_identifier(table);
  log::info(t.datasource_target, "Executing query: {}", sql);
  auto rows = co_await run_catalogue_read(source, std::move(sql));
  if (!rows) co_return errf("Failed to get table indexes: {}", rows.error());
  co_return map_index_rows(*rows);
}

namespace {

asio::awaitable<std::optional<Result<std::vector<std::string>>>> raced_listing(
    std::shared_ptr<Pool> pool, std::string sql, std::string failure_prefix, sync::WakeSignal cancel,
    std::chrono::milliseconds deadline, std::size_t reply_cap) {
  MySqlDataSource source;
  source.pool = std::move(pool);
  source.statement_deadline = deadline;
  source.reply_cap = reply_cap;
  auto listing = [](MySqlDataSource s, std::string q,
                    std::string prefix) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto rows = co_await run_catalogue_read(s, std::move(q));
    if (!rows) co_return Err{prefix + rows.error()};
    co_return first_column_names(*rows);
  };
  auto raced = co_await runtime::race(listing(std::move(source), std::move(sql), std::move(failure_prefix)),
                                      cancel.wait());
  if (!raced) co_return std::nullopt;
  co_return std::move(*raced);
}

}  // namespace

asio::awaitable<std::optional<Result<std::vector<std::string>>>> list_mysql_databases(
    std::shared_ptr<Pool> pool, sync::WakeSignal cancel, std::chrono::milliseconds deadline,
    std::size_t reply_cap) {
  co_return co_await raced_listing(std::move(pool), "SHOW DATABASES",
                                   "Failed to get databases: ", std::move(cancel), deadline, reply_cap);
}

asio::awaitable<std::optional<Result<std::vector<std::string>>>> list_mysql_tables(
    std::string statement, std::shared_ptr<Pool> pool, std::string database, sync::WakeSignal cancel,
    std::chrono::milliseconds deadline, std::size_t reply_cap) {
  co_return co_await raced_listing(std::move(pool), std::move(statement),
                                   fmt::format("Failed to get tables for {}: ", database), std::move(cancel),
                                   deadline, reply_cap);
}

}  // namespace vn::kinds::mysql
