#pragma once

// The guards in front of every ad-hoc SQL statement. While the read-only switch is on, a
// statement must begin with one of its kind's read prefixes and hold none of its kind's
// forbidden words; in either mode its first word decides whether it runs as a command (rows
// affected) or as a query (rows fetched). The guards are a coarse text filter, not a parser:
// they never change the statement, they only decide whether it is sent. Where the server
// offers a read-only session the executor also opens its connection read-only.

#include <string>
#include <string_view>

#include "base/result.h"

namespace vn::query {

enum class SqlKind { mysql, oceanbase, postgresql, sqlserver, oracle, dameng };

enum class StatementRun { query, command };

// How a statement meets the server's transactions, from its kind's words:
//  - read: read-only mode; the statement runs as a read (in a read-only session or transaction
//    where the kind offers one) and nothing of it is committed;
//  - held: write mode; the statement runs inside a transaction that is committed behind the
//    call's gate, so that a cancel before the COMMIT rolls it back;
//  - own_commit: write mode; the statement ends a transaction of its own accord or cannot run
//    inside one (DDL where the kind commits it implicitly, a procedure that may commit,
//    VACUUM ...): it passes the gate as it is sent, and the server's answer decides the reply.
enum class StatementShape { read, held, own_commit };

struct StatementPlan {
  StatementRun run = StatementRun::query;
  StatementShape shape = StatementShape::read;
  // Hold the server to read-only as well: MySQL and OceanBase with kMySqlReadOnlySession,
  // PostgreSQL inside a read-only transaction that is rolled back.
  bool read_only_session = false;
};

inline constexpr std::string_view kEmptyQueryText = "Empty query";
inline constexpr std::string_view kDamengReadOnlyWriteText = "当前为只读模式，不允许执行写操作";
inline constexpr std::string_view kMySqlReadOnlySession = "SET SESSION TRANSACTION READ ONLY";

// The guards of one statement for `kind` with the switch as given: the refusal text, or how to
// run it. SQL Server, Oracle and Dameng refuse a blank statement with "Empty query" in either mode.
Result<StatementPlan> check_statement(SqlKind kind, std::string_view statement, bool readonly);
// The same with the switch read from its file (after the blank test).
Result<StatementPlan> check_statement(SqlKind kind, std::string_view statement);

// The Dameng worker's second look, just before a write statement is sent: the switch read again
// must allow writes. A statement that is not a write passes without reading the switch.
Result<void> recheck_dameng_write(std::string_view statement, bool readonly);
Result<void> recheck_dameng_write(std::string_view statement);

// True when the statement, read as the MySQL and OceanBase servers read it, has INTO OUTFILE or
// INTO DUMPFILE outside its literals, quoted names and comments, or when no reading of it parses.
// A versioned comment (/*!NNNNN ... */, /*M!NNNNNN ... */) is read both as code and as skipped,
// since whether the server runs it depends on its version. Such a statement writes a file on the
// server's host, which no read-only transaction stops; read-only mode refuses it.
bool writes_server_file_mysql(std::string_view statement);

// Where a kind also holds the server to read-only (a read-only session or transaction), a failure
// of that switch ends the statement unsent, with the text of a failed statement around the
// server's words, the same for every kind.
std::string read_only_switch_failure(std::string_view cause);

// The text the guards look at: trimmed of Unicode white space, upper-cased by the full mapping.
std::string guarded_text(std::string_view statement);

// The shape of a statement in write mode, from its leading words (comments and opening
// parentheses before them skipped): held, or own_commit.
StatementShape write_shape(SqlKind kind, std::string_view statement);
// Whether the server's refusal to run a statement inside a transaction block names the
// statement's own command: "X cannot run inside a transaction block", X beginning with the
// statement's first word ("VACUUM", "CREATE INDEX CONCURRENTLY"). Only such a refusal came
// before any of the statement ran; one raised by something it called, part way, did not.
bool refusal_names_statement(SqlKind kind, std::string_view statement, std::string_view refusal);

// The tests over a guarded text.
bool is_write_statement(std::string_view guarded);
bool is_read_only_statement(SqlKind kind, std::string_view guarded);
bool has_forbidden_keyword(SqlKind kind, std::string_view guarded);

// True when `word` occurs in `text` with no word character directly before or after it.
// Word characters: alphabetic, marks, decimal digits, connector punctuation, the join controls.
bool contains_whole_word(std::string_view text, std::string_view word);
bool is_word_char(char32_t c);

// What a log line shows of a statement: its first word and its length, never its text (a
// statement may carry a password, as CREATE USER ... IDENTIFIED BY does).
std::string statement_log_form(std::string_view statement);

}  // namespace vn::query
