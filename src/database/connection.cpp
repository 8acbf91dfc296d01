/*
 * Wraps SQLite connections, statements, rows and transactions so that failures come back as Result
 * values. A Connection prepares a Statement, which is bound, stepped and copied out into Rows that
 * no longer depend on it. When a Statement from prepare ends, it goes back reset and unbound to a
 * StatementCache shared with its connection, and the next prepare of the same text takes it from
 * there. Closing the connection closes that cache first, so statements that end later are
 * finalized. A Transaction rolls back when it is destroyed without a commit. create_private_file
 * stands apart and prepares the file before a connection opens it.
 */
#include "database/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "database/like.h"
#include "platform/paths.h"

namespace vn::database {
namespace {

// The case numbers follow the order of the alternatives in Value, so a change of that order must
// be made here too.
std::string_view storage_class_name(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "INTEGER";
    case 2:
      return "REAL";
    case 3:
      return "TEXT";
    default:
      return "BLOB";
  }
}

Err missing_column(std::string_view column) {
  return errf("no column found for name: {}", column);
}

Err type_mismatch(std::string_view column, std::string_view expected, const Value& found) {
  return errf("error occurred while decoding column \"{}\": mismatched types; expected {}, found {}", column,
              expected, storage_class_name(found));
}

}  // namespace

std::string sqlite_error_text(int code, std::string_view message) {
  return fmt::format("error returned from database: (code: {}) {}", code, message);
}

// ---- Row ----

const std::vector<std::string>& Row::column_names() const {
  // A Row without names still has to return a reference, so it refers to one empty list that lives
  // as long as the program.
  static const std::vector<std::string> kNone;
  return names_ ? *names_ : kNone;
}

const Value* Row::find(std::string_view column) const {
  if (!names_) return nullptr;
  // The comparison is exact, letter case included. When a query yields two columns of one name,
  // the first is found and the other cannot be reached by name.
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return &values_[i];
  }
  return nullptr;
}

Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  const Value* v = find(column);
  if (!v) return missing_column(column);
  // NULL is a valid answer and becomes an empty optional. No other type is converted: a number
  // stored in the column is a type mismatch, not its text.
  if (std::holds_alternative<std::monostate>(*v)) return std::optional<std::string>();
  if (const auto* s = std::get_if<std::string>(v)) return std::optional<std::string>(*s);
  return type_mismatch(column, "TEXT", *v);
}

Result<std::string> Row::text(std::string_view column) const {
  std::optional<std::string> v = VN_TRY(optional_text(column));
  // NULL and empty text look the same here. A caller that must tell them apart uses optional_text.
  return v ? std::move(*v) : std::string();
}

Result<std::optional<std::int64_t>> Row::optional_int64(std::string_view column) const {
  const Value* v = find(column);
  if (!v) return missing_column(column);
  if (std::holds_alternative<std::monostate>(*v)) return std::optional<std::int64_t>();
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::optional<std::int64_t>(*i);
  return type_mismatch(column, "INTEGER", *v);
}

Result<std::int64_t> Row::int64(std::string_view column) const {
  std::optional<std::int64_t> v = VN_TRY(optional_int64(column));
  return v.value_or(0);
}

Result<std::int32_t> Row::int32(std::string_view column) const {
  std::int64_t v = VN_TRY(int64(column));
  // 2147483648 is refused here instead of wrapping to a negative number. NULL has already become 0
  // in int64.
  if (v < INT32_MIN || v > INT32_MAX) {
    return errf("error occurred while decoding column \"{}\": value {} out of range for a 32-bit integer",
                column, v);
  }
  return static_cast<std::int32_t>(v);
}

Result<bool> Row::boolean(std::string_view column) const {
  std::int64_t v = VN_TRY(int64(column));
  return v != 0;
}

Result<std::optional<double>> Row::optional_real(std::string_view column) const {
  const Value* v = find(column);
  if (!v) return missing_column(column);
  if (std::holds_alternative<std::monostate>(*v)) return std::optional<double>();
  if (const auto* d = std::get_if<double>(v)) return std::optional<double>(*d);
  // SQLite may hold a whole number as INTEGER, so a stored 3 reads as 3.0. Beyond 2^53 the
  // conversion can lose low digits.
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::optional<double>(static_cast<double>(*i));
  return type_mismatch(column, "REAL", *v);
}

Result<double> Row::real(std::string_view column) const {
  std::optional<double> v = VN_TRY(optional_real(column));
  return v.value_or(0.0);
}

Result<Blob> Row::blob(std::string_view column) const {
  const Value* v = find(column);
  if (!v) return missing_column(column);
  if (std::holds_alternative<std::monostate>(*v)) return Blob();
  if (const auto* b = std::get_if<Blob>(v)) return *b;
  // Text is accepted as its raw bytes, because SQLite can hold TEXT in a column declared BLOB.
  if (const auto* s = std::get_if<std::string>(v)) return Blob(s->begin(), s->end());
  return type_mismatch(column, "BLOB", *v);
}

// ---- The idle statements of a connection ----

struct StatementCache {
  // At most this many idle statements are kept. A second bound, kKeptBytesPerConnection, limits
  // their total size.
  static constexpr std::size_t kSize = 32;

  struct Idle {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::size_t bytes = 0;
  };

  // Guards `open`, `idle` and `bytes`. A statement in use is not in the list, so its user steps it
  // without this lock.
  std::mutex mutex;
  bool open = true;
  std::vector<Idle> idle;  // most recently ended at the back
  std::size_t bytes = 0;   // what the idle statements hold together

  // An idle statement of this text, with the text moved into `key` and its size into `size`;
  // null when there is none.
  sqlite3_stmt* take(std::string_view sql, std::string& key, std::size_t& size) {
    std::lock_guard lock(mutex);
    // The search starts at the back, where the most recently ended statements are.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->sql != sql) continue;
      sqlite3_stmt* stmt = it->stmt;
      key = std::move(it->sql);
      size = it->bytes;
      bytes -= it->bytes;
      // The base of a reverse iterator points one element further on. With idle statements A, B, C
      // and `it` at B, next(it).base() is the forward iterator to B itself.
      idle.erase(std::next(it).base());
      return stmt;
    }
    return nullptr;
  }

  // `size`: what the statement holds, measured when it first ended (0: not yet).
  void give_back(std::string key, sqlite3_stmt* stmt, std::size_t size) noexcept {
    // The reset ends a read that was left halfway, which would otherwise hold its lock on the
    // database. Clearing the bindings drops old values, so the next user starts with every
    // parameter NULL.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // A text longer than a statement may hold is not kept: its statement holds more again. Any
    // other is measured once, reset and unbound, when it first ends (a walk over the statement,
    // a few per cent of its prepare) and keeps that size while it is reused.
    if (size == 0 && key.size() < kKeptStatementBytes)
      size = key.size() + static_cast<std::size_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0));
    std::lock_guard lock(mutex);
    // The same text can be in use twice, since take removes the entry and a second prepare then
    // compiles its own statement. Only the first one to end is kept, the other is finalized below.
    const bool held = std::any_of(idle.begin(), idle.end(), [&](const Idle& e) { return e.sql == key; });
    if (open && !held && size > 0 && size <= kKeptStatementBytes) {
      // This method is noexcept, so a failed allocation must not leave it. `stmt` is then still
      // set and the statement is finalized instead of kept.
      try {
        idle.push_back(Idle{std::move(key), stmt, size});
        bytes += size;
        stmt = nullptr;
      } catch (...) {
      }
    }
    if (stmt) sqlite3_finalize(stmt);
    // The longest idle go first, until both bounds hold.
    std::size_t gone = 0;
    // With 33 idle statements one goes, and more follow while the byte total is too high. The
    // total reaches 0 with the last entry, so `gone` cannot pass the end of the list.
    while (idle.size() - gone > kSize || bytes > kKeptBytesPerConnection) {
      sqlite3_finalize(idle[gone].stmt);
      bytes -= idle[gone].bytes;
      ++gone;
    }
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(gone));
  }

  // Finalizes every idle statement; with `closing`, those that end later are finalized too.
  void clear(bool closing) noexcept {
    std::vector<Idle> doomed;
    {
      // The list is swapped out under the lock and finalized after it is released, so other users
      // of the cache do not wait for that work.
      std::lock_guard lock(mutex);
      // Statements still in use hold the cache through their shared pointer. When they end,
      // give_back sees `open` false and finalizes them.
      if (closing) open = false;
      doomed.swap(idle);
      bytes = 0;
    }
    for (auto& e : doomed) sqlite3_finalize(e.stmt);
  }
};

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      names_(std::move(other.names_)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to its own cache before the members are overwritten,
    // otherwise it would leak.
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    names_ = std::move(other.names_);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  // The members are emptied first, so a second call finds nothing to release. A statement without
  // a cache, as execute_batch makes them, is finalized directly.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  std::shared_ptr<StatementCache> cache = std::move(cache_);
  if (!stmt) return;
  if (cache) {
    cache->give_back(std::move(sql_), stmt, bytes_);
  } else {
    sqlite3_finalize(stmt);
  }
}

Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return ok();
  return err(sqlite_error_text(rc, sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

Result<void> Statement::bind_value(int index, const Param& value, bool lend) {
  const auto& v = value.storage();
  // A lent text or blob is read where it stands until the bindings are cleared.
  const auto keep = lend ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int rc = SQLITE_OK;
  switch (v.index()) {
    case 0:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case 1:
      rc = sqlite3_bind_int64(stmt_, index, std::get<1>(v));
      break;
    case 2:
      rc = sqlite3_bind_double(stmt_, index, std::get<2>(v));
      break;
    case 3: {
      std::string_view s = std::get<3>(v);
      rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), keep, SQLITE_UTF8);
      break;
    }
    default: {
      auto b = std::get<4>(v);
      // A zero-length blob still binds as a blob, not NULL.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), keep);
      break;
    }
  }
  return check_bind(rc);
}

Result<void> Statement::bind_values(std::span<const Param> values, bool lend) {
  // SQLite would run with a missing parameter as NULL, so a wrong count is refused before anything
  // is bound.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(values.size()) != expected) {
    return errf("statement takes {} parameters, {} given", expected, values.size());
  }
  // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
  for (std::size_t i = 0; i < values.size(); ++i)
    VN_TRY(bind_value(static_cast<int>(i + 1), values[i], lend));
  return ok();
}

Result<void> Statement::bind(int index, const Param& value) {
  return bind_value(index, value, false);
}

Result<void> Statement::bind(std::string_view name, const Param& value) {
  std::string key(name);
  // The name includes its prefix character, as in ":id". Index 0 means that the statement has no
  // such parameter.
  int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) return errf("no parameter named {} in the statement", name);
  return bind(index, value);
}

Result<void> Statement::bind_all(std::span<const Param> values) {
  return bind_values(values, false);
}

Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return err(sqlite_error_text(rc, sqlite3_errmsg(sqlite3_db_handle(stmt_))));
  return ok();
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message belongs to the connection and a later call may replace it, so it is copied before
  // the reset.
  std::string text = sqlite_error_text(rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  sqlite3_reset(stmt_);
  return err(std::move(text));
}

Result<std::int64_t> Statement::run() {
  // Rows the statement yields, for example from a RETURNING clause, are stepped over and dropped.
  // The loop is what carries the statement to its end.
  while (VN_TRY(step())) {
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE on the connection. After another
  // kind of statement, such as CREATE TABLE, this is still the number of an earlier one.
  std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changed;
}

Result<std::int64_t> Statement::run_with(std::span<const Param> values) {
  // The values are lent, not copied, so they have to stay alive only during this call. The
  // bindings are cleared even when binding stopped halfway.
  Result<void> bound = bind_values(values, true);
  Result<std::int64_t> ran = bound ? run() : Result<std::int64_t>(Err{std::move(bound).error()});
  // Nothing lent stays behind for a later step.
  sqlite3_clear_bindings(stmt_);
  return ran;
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  // The names are collected at the first row and shared by all rows of this Statement, so a long
  // result stores them once.
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name ? name : "");
    }
    names_ = std::move(names);
  }
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The type is asked before the value is read, because reading a column as another type can
    // convert it in place.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(std::int64_t{sqlite3_column_int64(stmt_, i)});
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        // The text is fetched before its length, since the fetch may convert the encoding and
        // change the byte count. Taking the length from SQLite also keeps zero bytes inside the
        // text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        values.emplace_back(
            std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
        break;
      }
      case SQLITE_BLOB: {
        // SQLite gives a null pointer for a zero-length blob, which becomes an empty Blob and not
        // NULL.
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
        values.emplace_back(p ? Blob(p, p + len) : Blob());
        break;
      }
      default:
        values.emplace_back(std::monostate{});
        break;
    }
  }
  return Row(names_, std::move(values));
}

Result<std::vector<Row>> Statement::fetch_all() {
  std::vector<Row> rows;
  while (VN_TRY(step())) rows.push_back(row());
  sqlite3_reset(stmt_);
  return rows;
}

Result<std::optional<Row>> Statement::fetch_optional() {
  std::optional<Row> first;
  // Further rows are ignored. The first is copied out before the reset, which would invalidate the
  // column data SQLite lends.
  if (VN_TRY(step())) first = row();
  sqlite3_reset(stmt_);
  return first;
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file, OpenMode mode) {
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
  // connection at the same time.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::read_write_create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::read_write:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::read_only:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must be closed. The message
  // is read from it first.
  if (rc != SQLITE_OK) {
    std::string text = sqlite_error_text(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  // A connection on which this fails is closed and not handed out, so every opened Connection has
  // passed it.
  rc = install_like(db);
  if (rc != SQLITE_OK) {
    std::string text = sqlite_error_text(rc, sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return err(std::move(text));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      progress_(std::move(other.progress_)),
      check_constraints_on_(std::exchange(other.check_constraints_on_, true)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    progress_ = std::move(other.progress_);
    check_constraints_on_ = std::exchange(other.check_constraints_on_, true);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

void Connection::close() noexcept {
  // The idle statements are finalized before the handle is closed. If a Statement is still in use,
  // sqlite3_close_v2 delays the real end of the connection until that one is finalized.
  if (std::shared_ptr<StatementCache> cache = std::move(cache_)) cache->clear(true);
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<void> Connection::set_check_constraints(bool on) {
  // The setting changes as its statement is prepared, so a failure may come after it took
  // effect: they count as off from the first attempt to turn them off until they are on again.
  if (!on) check_constraints_on_ = false;
  // An idle statement was prepared under the setting before.
  if (cache_) cache_->clear(false);
  VN_TRY(
      execute_batch(on ? "PRAGMA ignore_check_constraints = OFF" : "PRAGMA ignore_check_constraints = ON"));
  check_constraints_on_ = on;
  return ok();
}

Connection::~Connection() { close(); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    std::string key;
    std::size_t bytes = 0;
    // Reuse needs the same text byte for byte. The cached key and measured size move into the
    // Statement, so they need not be computed again when it ends.
    if (sqlite3_stmt* idle = cache_->take(sql, key, bytes)) {
      Statement s(this, idle);
      s.cache_ = cache_;
      s.sql_ = std::move(key);
      s.bytes_ = bytes;
      return s;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return err(sqlite_error_text(rc, sqlite3_errmsg(db_)));
  // Text with only white space or comments prepares without an error but yields no statement.
  if (!stmt) return err("error returned from database: empty statement");
  Statement s(this, stmt);
  // One statement per prepare: anything after it but white space or comments is refused
  // rather than silently dropped.
  if (tail && *tail) {
    sqlite3_stmt* extra = nullptr;
    const char* end = sql.data() + sql.size();
    if (tail < end) {
      rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
      if (extra) {
        sqlite3_finalize(extra);
        return err("error returned from database: more than one statement in a prepared text");
      }
    }
  }
  // The cache is attached only after the checks, so a text refused above is finalized and not kept
  // for reuse.
  if (cache_) {
    s.sql_ = std::string(sql);
    s.cache_ = cache_;
  }
  return s;
}

Result<Statement> Connection::prepare_bound(std::string_view sql, std::initializer_list<Param> params) {
  Statement stmt = VN_TRY(prepare(sql));
  // bind_all copies the values. The returned Statement may be stepped after the caller's parameter
  // list is gone, so they cannot be lent here.
  VN_TRY(stmt.bind_all(std::span<const Param>(params.begin(), params.size())));
  return stmt;
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  Statement stmt = VN_TRY(prepare_bound(sql, params));
  return stmt.run();
}

Result<void> Connection::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  // Each statement is prepared only after the one before has run, so a later one can use a table
  // an earlier one created. The first failure ends the batch, and what ran before it stays in
  // effect unless the caller has a transaction open.
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return err(sqlite_error_text(rc, sqlite3_errmsg(db_)));
    if (!raw) break;  // only white space or comments were left
    Statement stmt(this, raw);
    VN_TRY(stmt.run());
    p = tail;
  }
  return ok();
}

Result<std::int64_t> Connection::fetch_one_int(std::string_view sql, std::initializer_list<Param> params) {
  Statement stmt = VN_TRY(prepare_bound(sql, params));
  // Having no row is an error, whereas a NULL in the first column reads as 0. Later rows are not
  // looked at.
  if (!VN_TRY(stmt.step()))
    return err("no rows returned by a query that expected to return at least one row");
  if (stmt.column_count() < 1) return err("no column found for index: 0");
  sqlite3_stmt* raw = stmt.raw();
  int type = sqlite3_column_type(raw, 0);
  if (type != SQLITE_INTEGER && type != SQLITE_NULL) {
    // Only the type of this value matters: it selects the storage class name in the error text.
    Value found = type == SQLITE_FLOAT  ? Value(0.0)
                  : type == SQLITE_TEXT ? Value(std::string())
                                        : Value(Blob());
    return type_mismatch(sqlite3_column_name(raw, 0), "INTEGER", found);
  }
  return std::int64_t{sqlite3_column_int64(raw, 0)};
}

Result<std::vector<Row>> Connection::fetch_all(std::string_view sql, std::initializer_list<Param> params) {
  Statement stmt = VN_TRY(prepare_bound(sql, params));
  return stmt.fetch_all();
}

Result<std::optional<Row>> Connection::fetch_optional(std::string_view sql,
                                                      std::initializer_list<Param> params) {
  Statement stmt = VN_TRY(prepare_bound(sql, params));
  return stmt.fetch_optional();
}

Result<Transaction> Connection::transaction(Begin begin) {
  // IMMEDIATE takes the write lock at once, so a busy database shows up here. DEFERRED waits for
  // the first read or write to take a lock.
  VN_TRY(execute_batch(begin == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  // The Transaction keeps the address of this Connection, which must therefore neither move nor
  // end before it.
  return Transaction(this);
}

bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}
std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}
std::string Connection::last_error() const {
  return sqlite3_errmsg(db_);
}

void Connection::set_progress_handler(int instructions, std::function<int()> handler) {
  if (!handler) {
    // SQLite holds a bare pointer to the handler, so it is unregistered before the function is
    // freed.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  // The function lives on the heap, so its address stays valid when the Connection is moved. A
  // nonzero answer from it interrupts the running statement.
  progress_ = std::make_unique<std::function<int()>>(std::move(handler));
  sqlite3_progress_handler(
      db_, instructions, [](void* p) { return (*static_cast<std::function<int()>*>(p))(); }, progress_.get());
}

// ---- Transaction ----

Transaction::~Transaction() {
  // A finished Transaction has no connection any more. The autocommit test covers a transaction
  // that SQLite has already ended by itself.
  if (conn_ && !conn_->autocommit()) (void)conn_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!conn_) return err("transaction already finished");
  Connection* c = std::exchange(conn_, nullptr);
  Result<void> r = c->execute_batch("COMMIT");
  // A COMMIT that fails, for example because the database is busy, can leave the transaction open.
  // It is rolled back so that the connection can be used again, so the caller must repeat the
  // whole transaction and not just the commit.
  if (!r && !c->autocommit()) (void)c->execute_batch("ROLLBACK");
  return r;
}

Result<void> Transaction::rollback() {
  if (!conn_) return err("transaction already finished");
  Connection* c = std::exchange(conn_, nullptr);
  if (c->autocommit()) return ok();  // SQLite already rolled it back (e.g. after a full disk)
  return c->execute_batch("ROLLBACK");
}

// Makes sure the file exists with access for its owner alone before SQLite opens it. O_EXCL makes
// the creation fail with EEXIST when the file is already there, and only its mode is then
// adjusted.
Result<void> create_private_file(const std::filesystem::path& file) {
  // An existing file is never opened here: closing any descriptor of a file drops every POSIX
  // lock this process holds on it, those of its SQLite connections included. Another process
  // could then take the database's exclusive lock as its last connection closes, and remove
  // the write-ahead log this process still writes to, so that what it commits next reaches
  // no other connection (until this process checkpoints its log at exit) and their view of
  // the file can turn out inconsistent.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return ok();
  }
  if (errno != EEXIST) {
    // A folder we may not write (read-only): let SQLite report it when it opens.
    if (errno == EACCES || errno == EROFS) return ok();
    return err(os_error_text(errno));
  }
  // The mode is changed by path, so no descriptor is opened. A file with mode 0644 becomes 0600.
  // Files of another user are left as they are, and a failing stat or chmod is not reported.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    ::chmod(file.c_str(), st.st_mode & 0700);
  }
  return ok();
}

}  // namespace vn::database
