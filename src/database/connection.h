#pragma once

// A thin, safe layer over one SQLite connection: prepared statements with bound values
// (SQL is never built from outside input), stepping, rows read by column name, several
// statements run as one text, and transactions that roll back unless committed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vn::database {

using Blob = std::vector<std::uint8_t>;

// One SQLite value as stored: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// The text of an SQLite failure: "error returned from database: (code: 19) UNIQUE constraint
// failed: environments.name".
std::string sqlite_error_text(int code, std::string_view message);

// A value to bind. Built implicitly from the usual C++ types; std::nullopt and nullptr bind NULL.
class Param {
 public:
  Param(std::nullptr_t) {}                                        // NOLINT
  Param(std::nullopt_t) {}                                        // NOLINT
  Param(bool v) : v_(std::int64_t{v ? 1 : 0}) {}                  // NOLINT
  Param(int v) : v_(std::int64_t{v}) {}                           // NOLINT
  Param(unsigned v) : v_(std::int64_t{v}) {}                      // NOLINT
  Param(long v) : v_(std::int64_t{v}) {}                          // NOLINT
  Param(long long v) : v_(std::int64_t{v}) {}                     // NOLINT
  Param(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}    // NOLINT
  Param(double v) : v_(v) {}                                      // NOLINT
  Param(const char* v) : v_(std::string_view(v)) {}               // NOLINT
  Param(std::string_view v) : v_(v) {}                            // NOLINT
  Param(const std::string& v) : v_(std::string_view(v)) {}        // NOLINT
  Param(std::span<const std::uint8_t> v) : v_(v) {}               // NOLINT
  Param(const Blob& v) : v_(std::span<const std::uint8_t>(v)) {}  // NOLINT
  template <class T>
  Param(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Param(*v);
  }

  using Storage =
      std::variant<std::monostate, std::int64_t, double, std::string_view, std::span<const std::uint8_t>>;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// A row copied out of a statement, read by column name. Decoding follows one rule for every
// reader: a column the row lacks, or a value of another storage class, fails; SQL NULL read
// as a required value gives its empty form (empty text, 0).
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& column_names() const;
  // nullptr when the row has no such column.
  const Value* find(std::string_view column) const;

  Result<std::string> text(std::string_view column) const;
  Result<std::optional<std::string>> optional_text(std::string_view column) const;
  Result<std::int64_t> int64(std::string_view column) const;
  Result<std::optional<std::int64_t>> optional_int64(std::string_view column) const;
  Result<std::int32_t> int32(std::string_view column) const;
  Result<bool> boolean(std::string_view column) const;
  Result<double> real(std::string_view column) const;
  Result<std::optional<double>> optional_real(std::string_view column) const;
  Result<Blob> blob(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;
struct StatementCache;

// What the statements a connection keeps for the next prepare of their text may hold: all of
// them together, and one (its text included; a longer one is finalized when it ends). A few
// dozen texts that are run again and again take a few KiB each; a text made for one call, such
// as an IN list of thousands of values, can take megabytes and is not run again.
inline constexpr std::size_t kKeptBytesPerConnection = std::size_t{512} << 10;
inline constexpr std::size_t kKeptStatementBytes = std::size_t{64} << 10;

// A prepared statement. Parameters are numbered from 1 (or named `:name`, `?NNN`).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, const Param& value);
  Result<void> bind(std::string_view name, const Param& value);
  // Binds the values to parameters 1, 2, ... in order.
  Result<void> bind_all(std::span<const Param> values);
  Result<void> reset();  // ready to step again; bindings stay

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring any rows; returns the number of rows changed.
  Result<std::int64_t> run();
  // Binds the values to parameters 1, 2, ... and runs as run() does, with the texts and blobs
  // read where they stand rather than copied (they outlive the call), then clears the bindings.
  // For a statement run many times over.
  Result<std::int64_t> run_with(std::span<const Param> values);
  // The current row (after step() gave true).
  Row row() const;
  // Steps to completion and returns every row.
  Result<std::vector<Row>> fetch_all();
  // The first row, if any; the statement is then reset.
  Result<std::optional<Row>> fetch_optional();

  int column_count() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  // Back to the connection's cache of idle statements (when it came from one), else finalized.
  void release() noexcept;
  Result<void> check_bind(int rc);
  // `lend`: the value is read where it stands, not copied.
  Result<void> bind_value(int index, const Param& value, bool lend);
  Result<void> bind_values(std::span<const Param> values, bool lend);

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::shared_ptr<const std::vector<std::string>> names_;
  // Where the statement goes when it ends, its text (the key it is found by there), and what it
  // holds, once measured there.
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;
  std::size_t bytes_ = 0;
};

class Transaction;

enum class OpenMode { read_write_create, read_write, read_only };

class Connection {
 public:
  // Opens the file. SQLite creates a missing file (read_write_create) with the owner-only
  // mode 0600 given by the caller's creation of it; see create_private_file.
  static Result<Connection> open(const std::filesystem::path& file,
                                 OpenMode mode = OpenMode::read_write_create);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds the values in order and steps to completion; the rows changed.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs a text of several statements one after another, stopping at the first failure
  // (those before it stay done). Takes no parameters: for fixed SQL only.
  Result<void> execute_batch(std::string_view sql);
  // The first column of the first row as an integer.
  Result<std::int64_t> fetch_one_int(std::string_view sql, std::initializer_list<Param> params = {});
  Result<std::vector<Row>> fetch_all(std::string_view sql, std::initializer_list<Param> params = {});
  Result<std::optional<Row>> fetch_optional(std::string_view sql, std::initializer_list<Param> params = {});

  // BEGIN IMMEDIATE by default, so a writer takes the write lock up front (waiting under the
  // busy time-out) instead of failing on upgrade half-way through.
  enum class Begin { immediate, deferred };
  Result<Transaction> transaction(Begin begin = Begin::immediate);

  // False while a transaction is open.
  bool autocommit() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

  // The tables' CHECK constraints, on unless turned off here. Statements prepared while they
  // are off skip them. A pooled connection has them on again when its loan ends.
  Result<void> set_check_constraints(bool on);
  bool check_constraints_on() const { return check_constraints_on_; }

  // Called every `instructions` virtual-machine steps; a non-zero return interrupts the
  // statement. For tests that stop work at chosen points.
  void set_progress_handler(int instructions, std::function<int()> handler);

 private:
  explicit Connection(sqlite3* db);
  // Finalizes the idle statements and closes the connection.
  void close() noexcept;
  Result<Statement> prepare_bound(std::string_view sql, std::initializer_list<Param> params);

  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<int()>> progress_;
  bool check_constraints_on_ = true;
  // The statements prepare() made, once they ended, reset and without bindings, for the next
  // prepare() of the same text: a connection at work runs the same few texts again and again.
  // Up to 32, within kKeptBytesPerConnection.
  std::shared_ptr<StatementCache> cache_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Creates `file` with mode 0600 when it does not exist, and narrows an existing one to 0600,
// so that the database and the companions SQLite derives from it are private to the user.
Result<void> create_private_file(const std::filesystem::path& file);

}  // namespace vn::database
