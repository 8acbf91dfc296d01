// The shape of a statement in write mode, from the words it begins with: held inside a
// transaction that the call commits behind its gate, or committed by itself.
//
// Each kind leans to the side whose mistakes stay honest. A statement taken to commit by itself
// that did not runs outside a transaction: a cancel then asks the server to stop it and the
// server's answer is the reply. A statement held that commits by itself would commit before the
// gate, and a cancel would answer "cancelled" for a write that stands. So MySQL and OceanBase
// hold only the statements known to stay inside a transaction; PostgreSQL, whose DDL is
// transactional, commits by itself only what cannot run inside a transaction block or may end
// the transaction (and a statement it misjudges is refused by the server before it runs, which
// the frame answers by sending it outright); Oracle and Dameng commit every DDL implicitly.

#include <string>
#include <string_view>
#include <vector>

#include "query/statement_guards.h"
#include "text/utf8.h"

namespace vn::query {

namespace {

constexpr std::size_t kLeadingWords = 4;

bool is_ascii_word_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The first words of the statement, upper-cased ASCII, past white space, comments and opening
// parentheses. MySQL's comments that the server runs (/*! ... */, /*M! ... */) are read as code.
std::vector<std::string> leading_words(SqlKind kind, std::string_view s) {
  const bool mysql = kind == SqlKind::mysql || kind == SqlKind::oceanbase;
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n && words.size() < kLeadingWords) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '(') {
      ++i;
      continue;
    }
    if (c <= ' ') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t at = i;
      if (text::is_whitespace(text::next_char(s, at))) {
        i = at;
        continue;
      }
      break;
    }
    if ((c == '-' && i + 1 < n && s[i + 1] == '-') || (mysql && c == '#')) {
      const std::size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t at = i + 2;
      if (mysql) {
        if (at < n && s[at] == 'M' && at + 1 < n && s[at + 1] == '!') ++at;
        if (at < n && s[at] == '!') {
          for (++at; at < n && s[at] >= '0' && s[at] <= '9';) ++at;
          i = at;
          continue;
        }
      }
      // PostgreSQL's comments nest; the others end at the first "*/".
      int depth = 1;
      while (at < n && depth > 0) {
        if (kind == SqlKind::postgresql && s[at] == '/' && at + 1 < n && s[at + 1] == '*') {
          ++depth;
          at += 2;
        } else if (s[at] == '*' && at + 1 < n && s[at + 1] == '/') {
          --depth;
          at += 2;
        } else {
          ++at;
        }
      }
      i = at;
      continue;
    }
    if (mysql && c == '*' && i + 1 < n && s[i + 1] == '/') {  // the end of a comment run as code
      i += 2;
      continue;
    }
    if (!is_ascii_word_byte(c)) break;
    std::size_t end = i;
    while (end < n && is_ascii_word_byte(static_cast<unsigned char>(s[end]))) ++end;
    std::string word(s.substr(i, end - i));
    for (char& ch : word) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    words.push_back(std::move(word));
    i = end;
  }
  return words;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  for (std::string_view w : list) {
    if (word == w) return true;
  }
  return false;
}

// MySQL and OceanBase: the statements that stay inside a transaction. Every other one may
// commit implicitly (DDL, account statements, LOCK TABLES, SET autocommit, ANALYZE TABLE ...) or
// may run one that does (CALL).
StatementShape mysql_shape(const std::vector<std::string>& w) {
  if (w.empty()) return StatementShape::own_commit;
  return is_one_of(w[0], {"SELECT", "WITH", "TABLE", "VALUES", "INSERT", "UPDATE", "DELETE", "REPLACE", "DO",
                          "SHOW", "DESC", "DESCRIBE", "EXPLAIN", "HELP"})
             ? StatementShape::held
             : StatementShape::own_commit;
}

// PostgreSQL: what cannot run inside a transaction block, and what may end the transaction.
StatementShape postgresql_shape(const std::vector<std::string>& w, std::string_view guarded) {
  if (w.empty()) return StatementShape::held;
  const std::string_view w0 = w[0];
  const std::string_view w1 = w.size() > 1 ? std::string_view(w[1]) : std::string_view();
  // A procedure or a block may COMMIT or ROLLBACK inside; the transaction words end the frame's.
  if (is_one_of(w0, {"CALL", "DO", "VACUUM", "BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT", "SAVEPOINT",
                     "RELEASE"}))
    return StatementShape::own_commit;
  if (w0 == "PREPARE" && w1 == "TRANSACTION") return StatementShape::own_commit;
  if ((w0 == "CREATE" || w0 == "DROP") && (w1 == "DATABASE" || w1 == "TABLESPACE" || w1 == "SUBSCRIPTION"))
    return StatementShape::own_commit;
  if (w0 == "ALTER" && (w1 == "SYSTEM" || w1 == "SUBSCRIPTION")) return StatementShape::own_commit;
  // ALTER DATABASE ... SET TABLESPACE moves the database's files.
  if (w0 == "ALTER" && w1 == "DATABASE" && contains_whole_word(guarded, "TABLESPACE")) return StatementShape::own_commit;
  // CREATE [UNIQUE] INDEX CONCURRENTLY, DROP INDEX CONCURRENTLY, REINDEX ... CONCURRENTLY,
  // ALTER TABLE ... DETACH PARTITION ... CONCURRENTLY.
  if (is_one_of(w0, {"CREATE", "DROP", "REINDEX", "ALTER"}) && contains_whole_word(guarded, "CONCURRENTLY"))
    return StatementShape::own_commit;
  if (w0 == "REINDEX" && (w1 == "DATABASE" || w1 == "SYSTEM")) return StatementShape::own_commit;
  // CLUSTER without a table reclusters every table, one transaction each.
  if (w0 == "CLUSTER" && (w.size() == 1 || (w1 == "VERBOSE" && w.size() == 2))) return StatementShape::own_commit;
  if (w0 == "DISCARD" && w1 == "ALL") return StatementShape::own_commit;
  return StatementShape::held;
}

// Oracle and Dameng: every DDL statement commits implicitly, before and after it runs; a PL/SQL
// block or a procedure may commit inside; ALTER SESSION and ALTER SYSTEM are undone by no
// rollback.
StatementShape oracle_shape(const std::vector<std::string>& w) {
  if (w.empty()) return StatementShape::held;
  return is_one_of(w[0], {"CREATE", "DROP", "ALTER", "TRUNCATE", "RENAME", "GRANT", "REVOKE", "COMMENT", "AUDIT",
                          "NOAUDIT", "ANALYZE", "ASSOCIATE", "DISASSOCIATE", "FLASHBACK", "PURGE", "BEGIN",
                          "DECLARE", "CALL", "EXEC", "EXECUTE", "COMMIT", "ROLLBACK", "SAVEPOINT"})
             ? StatementShape::own_commit
             : StatementShape::held;
}

// SQL Server: the statements the server refuses inside a user transaction. A batch that ends
// the transaction itself is told by the server's transaction reports, and one that the server
// refuses part way is sent again outright by the frame.
StatementShape sqlserver_shape(const std::vector<std::string>& w) {
  if (w.empty()) return StatementShape::held;
  const std::string_view w0 = w[0];
  const std::string_view w1 = w.size() > 1 ? std::string_view(w[1]) : std::string_view();
  if (is_one_of(w0, {"BACKUP", "RESTORE", "RECONFIGURE", "KILL"})) return StatementShape::own_commit;
  if (is_one_of(w0, {"CREATE", "ALTER", "DROP"}) && (w1 == "DATABASE" || w1 == "FULLTEXT"))
    return StatementShape::own_commit;
  return StatementShape::held;
}

}  // namespace

bool refusal_names_statement(SqlKind kind, std::string_view statement, std::string_view refusal) {
  constexpr std::string_view kTail = " cannot run inside a transaction block";
  if (!refusal.ends_with(kTail)) return false;
  const std::vector<std::string> words = leading_words(kind, statement);
  if (words.empty() || !refusal.starts_with(words[0])) return false;
  const std::string_view named = refusal.substr(0, refusal.size() - kTail.size());
  return named.size() == words[0].size() || named[words[0].size()] == ' ';
}

StatementShape write_shape(SqlKind kind, std::string_view statement) {
  const std::vector<std::string> words = leading_words(kind, statement);
  switch (kind) {
    case SqlKind::mysql:
    case SqlKind::oceanbase:
      return mysql_shape(words);
    case SqlKind::postgresql:
      return postgresql_shape(words, guarded_text(statement));
    case SqlKind::sqlserver:
      return sqlserver_shape(words);
    case SqlKind::oracle:
    case SqlKind::dameng:
      return oracle_shape(words);
  }
  return StatementShape::own_commit;
}

}  // namespace vn::query
