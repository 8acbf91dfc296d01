/*
 * Reads the catalogue of a MySQL-protocol server: databases, tables, a table's DDL, columns and
 * indexes. The statements all go through run_catalogue_read, which leases a pooled connection,
 * runs the query as a blocking call and bounds it by the source's deadline. The browse functions
 * first check that there is a pool, then prefix a failure with their step's text or decode the
 * rows. The sync listers wrap a bare pool in a temporary source and race the same read against a
 * cancel signal. A StopState shared by the call and its stop tells the stop which connection to
 * end.
 */
#include "kinds/mysql/catalogue.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "kinds/mysql/stop.h"
#include "log/log.h"
#include "net/step_deadline.h"
#include "query/column_types.h"
#include "query/statement_deadline.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/spawn.h"
#include "text/case.h"
#include "text/utf8.h"

namespace vn::kinds::mysql {

// Only reads run here, so a stop shuts the connection's socket at once (the call returns), and
// KILL QUERY on a connection of its own ends what the server still runs of it.
asio::awaitable<Result<TextResult>> run_catalogue_read(const MySqlDataSource& source, std::string sql,
                                                       std::vector<std::string> params) {
  // The call may outlive this coroutine once the deadline has answered, so it works on handles of
  // its own and not on the source reference.
  auto pool = source.pool;
  auto note = source.last_failure;
  auto state = std::make_shared<StopState>();
  auto call = [pool, sql = std::move(sql), params = std::move(params), note, state,
               cap = source.reply_cap]() -> Result<TextResult> {
    ClientFailure f;
    // The pool shows a connection to this hook before leasing it, so that a stop can find it. When
    // the hook answers false, acquire discards the connection and fails, and the statement is not
    // sent.
    auto seen = [state](std::shared_ptr<Connection> c) { return state->seen(std::move(c)); };
    auto lease = pool->acquire(&f, seen);
    if (!lease) {
      *note = f;
      return Err{f.text};
    }
    auto r = fetch_text(**lease, sql, params, &f, cap);
    // The state lets go of the connection before the lease ends: back in the pool it may serve
    // another statement, which a late stop must not hit.
    state->release();
    if (!r) {
      *note = f;
      // After an error the server itself reported, such as a missing table, the connection is
      // still in step and can be reused. After a lost connection or a reply over the cap it is
      // not, so the pool must not get it back.
      if (!f.server_answered) lease->discard();
    }
    return r;
  };
  auto executor = co_await asio::this_coro::executor;
  auto stop = [state, executor, pool, route = source.tunnel] {
    std::shared_ptr<Connection> c = state->mark_stopped();
    if (!c) return;
    // The socket goes first because that frees the blocked call at once, while the kill has to log
    // in on a new connection. The kill is spawned so that the stop does not wait for it.
    c->shut_down_socket();
    runtime::spawn(executor, send_kill(pool->settings(), c->thread_id(), route));
  };
  auto read = runtime::run_blocking_client(pool->limit(), std::move(call), std::move(stop));
  // The deadline covers the whole call: leasing, a login if the pool has no idle connection, and
  // the read of every row.
  auto answered = co_await net::within(source.statement_deadline, std::move(read));
  if (!answered) {
    // Neither a refusal nor a failed path: the server took the statement and went quiet.
    *note = {query::no_answer_text(source.statement_deadline), false, false};
    co_return Err{note->text};
  }
  // The outer layer only says whether the deadline passed; the inner result may still be a
  // failure, which the call has already noted.
  co_return std::move(*answered);
}

namespace {

// The index is checked against the row and the column list, since either may be shorter than the
// position asked for. A NULL, a column of a non-string type and invalid UTF-8 all count as
// unreadable.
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

// Doubling keeps a backtick in the name from ending the quoted part: a`b becomes `a``b`. A dot
// gets no special treatment, so db.t is one identifier and not a table t in db.
std::string quote_mysql_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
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
    // The length of the valid prefix is also the zero-based position of the first bad byte: for
    // the bytes 61 62 FF it is 2, less than the size 3, and the log names byte 2.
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

// The source is taken by value so that this coroutine's frame owns it while run_catalogue_read,
// which takes a reference, is suspended.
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
  // An identifier cannot be sent as a quoted value, so the name is quoted into the statement's
  // text.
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
  // The table name carries no database, so the server looks it up in the connection's current one.
  std::string sql = "SHOW CREATE TABLE " + quote_mysql_identifier(table);
  log::info(t.datasource_target, "Executing query: {}", sql);
  auto rows = co_await run_catalogue_read(source, std::move(sql));
  if (!rows) co_return errf("Failed to get table DDL: {}", rows.error());
  if (rows->rows.empty()) co_return err("Table not found");
  const auto& row = rows->rows.front();
  // SHOW CREATE TABLE answers the name in the first column and the statement in the second.
  if (row.size() < 2) co_return err("Failed to parse DDL: the result has no second column");
  if (!row[1]) co_return err("Failed to parse DDL: the value is NULL");
  if (!text::is_valid_utf8(*row[1])) co_return err("Failed to parse DDL: the value is not valid UTF-8");
  co_return *row[1];
}

// The positions follow DESCRIBE: Field, Type, Null, Key, Default, Extra.
std::vector<records::MySqlColumnInfo> map_column_rows(const TextResult& r) {
  std::vector<records::MySqlColumnInfo> out;
  for (const auto& row : r.rows) {
    std::optional<std::string_view> null_flag;
    if (readable_text(r, row, 2)) null_flag = *row[2];
    // No default and an empty default stay apart: a NULL cell leaves this unset, an empty text
    // gives a present, empty view. The views point into the result's cells, which outlive the call
    // below.
    std::optional<std::string_view> def;
    if (readable_text(r, row, 4)) def = *row[4];
    std::string key = text_or_empty(r, row, 3);
    std::string extra = text_or_empty(r, row, 5);
    out.push_back(records::mysql_column_info(text_or_empty(r, row, 0), text_or_empty(r, row, 1), null_flag,
                                             key, def, extra));
  }
  return out;
}

// SHOW INDEX gives one row per indexed column, so rows are grouped by index name. The rows
// (PRIMARY, id), (ix, a), (ix, b) give two entries, ix holding a and b in row order. The map holds
// positions in the output, which stay right only while entries are appended; sorting therefore
// waits until the loop is done.
std::vector<records::MySqlIndexInfo> map_index_rows(const TextResult& r) {
  std::vector<records::MySqlIndexInfo> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& row : r.rows) {
    // 1 means not unique. It stands unless the cell is a signed integer column's text that parses
    // whole and fits 32 bits, so an unreadable flag never makes an index look unique.
    long long non_unique = 1;
    if (row.size() > 1 && r.columns.size() > 1 && row[1] && query::is_mysql_integer_type(r.columns[1].type) &&
        (r.columns[1].flags & query::kMySqlUnsignedFlag) == 0) {
      try {
        // stoll stops quietly at trailing text, which the count of used characters reveals; empty
        // or overflowing text throws, and the default stays.
        std::size_t used = 0;
        long long v = std::stoll(*row[1], &used);
        if (used == row[1]->size() && v >= INT32_MIN && v <= INT32_MAX) non_unique = v;
      } catch (...) {
      }
    }
    std::string name = text_or_empty(r, row, 2);
    // An unreadable column name, such as the NULL that MySQL gives for an expression key part,
    // becomes an empty entry and keeps its place among the index's columns.
    std::string column = text_or_empty(r, row, 4);
    auto found = at.find(name);
    // Uniqueness comes from the index's first row; later rows only add their column.
    if (found != at.end()) {
      out[found->second].columns.push_back(std::move(column));
      continue;
    }
    // The size before the append is the position the new entry will get.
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
  // The lambda captures nothing and takes its values as parameters, which the coroutine's frame
  // keeps; captures would live only as long as the lambda object.
  auto listing = [](MySqlDataSource s, std::string q,
                    std::string prefix) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto rows = co_await run_catalogue_read(s, std::move(q));
    if (!rows) co_return Err{prefix + rows.error()};
    co_return first_column_names(*rows);
  };
  auto raced = co_await runtime::race(listing(std::move(source), std::move(sql), std::move(failure_prefix)),
                                      cancel.wait());
  // A cancel gives no result at all, so the caller can tell it from a failed listing.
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
  // The statement is run as the caller built it; the database name only goes into the failure
  // text.
  co_return co_await raced_listing(std::move(pool), std::move(statement),
                                   fmt::format("Failed to get tables for {}: ", database), std::move(cancel),
                                   deadline, reply_cap);
}

}  // namespace vn::kinds::mysql
