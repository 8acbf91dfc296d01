#include "query/statement_guards.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "query/readonly_mode.h"
#include "text/case.h"
#include "text/utf8.h"

namespace vn::query {

namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view kWritePrefixes[] = {"INSERT", "UPDATE",   "DELETE",  "DROP",  "ALTER",
                                               "CREATE", "TRUNCATE", "REPLACE", "RENAME"};

constexpr std::string_view kPostgresPrefixes[] = {"SELECT", "SHOW", "DESC",  "EXPLAIN",
                                                  "WITH",   "SET",  "RESET", "DISCARD"};
constexpr std::string_view kMySqlPrefixes[] = {"SELECT", "SHOW", "DESC", "EXPLAIN", "USE"};
constexpr std::string_view kSqlServerPrefixes[] = {"SELECT", "WITH", "SET", "USE"};
constexpr std::string_view kOraclePrefixes[] = {"SELECT", "WITH"};
constexpr std::string_view kDamengPrefixes[] = {"SELECT", "WITH", "EXPLAIN", "DESC", "SHOW"};

constexpr std::string_view kPostgresForbidden[] = {"INSERT",   "UPDATE", "DELETE", "DROP", "ALTER", "CREATE",
                                                   "TRUNCATE", "GRANT",  "REVOKE", "LOCK", "CALL"};
constexpr std::string_view kMySqlForbidden[] = {"INSERT", "UPDATE",   "DELETE", "DROP",  "ALTER",
                                                "CREATE", "TRUNCATE", "GRANT",  "REVOKE"};
constexpr std::string_view kSqlServerForbidden[] = {"INSERT",  "UPDATE",   "DELETE", "DROP",    "ALTER",
                                                    "CREATE",  "TRUNCATE", "GRANT",  "REVOKE",  "EXEC",
                                                    "EXECUTE", "MERGE",    "BACKUP", "RESTORE", "DBCC"};
constexpr std::string_view kOracleForbidden[] = {"INSERT", "UPDATE",   "DELETE", "DROP",   "ALTER",
                                                 "CREATE", "TRUNCATE", "GRANT",  "REVOKE", "MERGE"};

// Functions that write a file on the server's host. A read-only transaction does not stop them,
// as they change nothing in the database. Looked for as whole words anywhere in the text, also
// inside literals and quoted names: a quoted name calls the function as well, and a literal may be
// a text that the server runs.
constexpr std::string_view kPostgresFileWriters[] = {"LO_EXPORT"};

constexpr std::string_view kForbiddenText = "Forbidden operations detected in query";
// A statement that no reading of the file-write scan gets through (a quoted piece or a comment
// that never closes) is refused: what the scan cannot read it cannot clear.
constexpr std::string_view kUnclosedStatementText =
    "Query cannot be checked in read-only mode: a quoted text or comment in it is not closed";

struct KindGuard {
  Words prefixes;
  Words forbidden;
  std::string_view not_read_text;
  std::string_view forbidden_text;
  bool refuses_blank;
  bool read_only_session;
  bool refuses_file_writes = false;  // SELECT ... INTO OUTFILE / INTO DUMPFILE
  Words file_writers = {};           // functions that write a file on the server's host
};

const KindGuard& guard_of(SqlKind kind) {
  static const KindGuard kPostgres{kPostgresPrefixes,
                                   kPostgresForbidden,
                                   "Only read-only queries are allowed (SELECT, SHOW, DESC, EXPLAIN, WITH)",
                                   kForbiddenText,
                                   false,
                                   true,
                                   false,
                                   kPostgresFileWriters};
  static const KindGuard kMySql{kMySqlPrefixes,
                                kMySqlForbidden,
                                "Only read-only queries are allowed (SELECT, SHOW, DESC, EXPLAIN)",
                                kForbiddenText,
                                false,
                                true,
                                true};
  static const KindGuard kSqlServer{kSqlServerPrefixes,
                                    kSqlServerForbidden,
                                    "Only read-only queries are allowed (SELECT, WITH, SET, USE)",
                                    kForbiddenText,
                                    true,
                                    false};
  static const KindGuard kOracle{
      kOraclePrefixes,
      kOracleForbidden,
      "Only SELECT and WITH queries are allowed (read-only mode)",
      "Query contains forbidden operations (INSERT, UPDATE, DELETE, DROP, ALTER, CREATE, TRUNCATE, GRANT, "
      "REVOKE, MERGE)",
      true,
      false};
  static const KindGuard kDameng{kDamengPrefixes,
                                 kMySqlForbidden,
                                 "Only SELECT and WITH queries are allowed (read-only mode)",
                                 "Query contains forbidden operations (INSERT, UPDATE, DELETE, DROP, ALTER, "
                                 "CREATE, TRUNCATE, GRANT, REVOKE)",
                                 true,
                                 false};
  switch (kind) {
    case SqlKind::mysql:
    case SqlKind::oceanbase:
      return kMySql;
    case SqlKind::postgresql:
      return kPostgres;
    case SqlKind::sqlserver:
      return kSqlServer;
    case SqlKind::oracle:
      return kOracle;
    case SqlKind::dameng:
      return kDameng;
  }
  return kMySql;
}

bool starts_with_any(std::string_view text, Words prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// The character that ends at `end`, or U+FFFD when the bytes before it are no whole character.
char32_t char_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const char32_t c = text::next_char(text, pos);
  return pos == end ? c : text::kReplacementChar;
}

// The MySQL lexer's pieces, as far as the file-write scan needs them.
bool is_mysql_name_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' ||
         c >= 0x80;
}

bool equals_ascii_nocase(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) != upper[i]) return false;
  }
  return true;
}

bool digit_at(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (digit_at(s, i)) ++i;
  return i;
}

// Where an exponent that begins at `i` (e or E, an optional sign, at least one digit) ends, or
// `i` itself when there is no such exponent there.
std::size_t exponent_end(std::string_view s, std::size_t i) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return i;
  std::size_t at = i + 1;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
  return digit_at(s, at) ? skip_digits(s, at) : i;
}

// Where the number that the server's lexer reads from `i` (a digit, or a point before a digit)
// ends; none when what begins there is a name, which runs to the end of its name bytes.
//  - 0x and hex digits, or 0b and binary digits, is a number only when no name byte follows;
//    otherwise the whole run is a name (0x1e1into is one name).
//  - Digits that a name byte follows are a number only when that byte begins an exponent (1e1,
//    1E+1); the next word then begins right after the exponent's digits (1e1into reads as 1e1
//    and into). Otherwise the run is a name (1abc, 1eabc).
//  - Digits followed by a point, and a point before a digit, take a fraction and an optional
//    exponent; the number ends after them, whatever follows (1.5into, .5e1into, 1.into).
std::optional<std::size_t> mysql_number_end(std::string_view s, std::size_t i) {
  const auto name_at = [&](std::size_t at) {
    return at < s.size() && is_mysql_name_byte(static_cast<unsigned char>(s[at]));
  };
  if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'b')) {
    const bool hex = s[i + 1] == 'x';
    std::size_t at = i + 2;
    const auto digit = [hex](char d) {
      if (!hex) return d == '0' || d == '1';
      return (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F');
    };
    while (at < s.size() && digit(s[at])) ++at;
    if (at > i + 2 && !name_at(at)) return at;
    return std::nullopt;
  }
  std::size_t at = skip_digits(s, i);
  if (at < s.size() && s[at] == '.') return exponent_end(s, skip_digits(s, at + 1));
  if (!name_at(at)) return at;
  const std::size_t end = exponent_end(s, at);
  if (end != at) return end;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point that `digits` hexadecimal digits from `at` give, or none.
std::optional<char32_t> hex_at(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<char32_t>(d);
  }
  return value;
}

// Whether `s` from `at` spells the rest of `word` (upper-case ASCII), each character either as
// itself in either case or as a Unicode escape: an escape character (any one character, as
// UESCAPE may choose it), then four hexadecimal digits or + and six, giving its code point. True
// only where at least one character is such an escape.
bool spells_with_escapes(std::string_view s, std::size_t at, std::string_view word, bool escaped) {
  if (word.empty()) return escaped;
  const char want = word.front();
  const auto is_want = [want](char32_t c) {
    return c == static_cast<unsigned char>(want) ||
           (want >= 'A' && want <= 'Z' && c == static_cast<unsigned char>(want + 32));
  };
  if (at >= s.size()) return false;
  if (is_want(static_cast<unsigned char>(s[at])) && spells_with_escapes(s, at + 1, word.substr(1), escaped))
    return true;
  std::size_t after = at;
  (void)text::next_char(s, after);
  if (const auto c = hex_at(s, after, 4); c && is_want(*c) && spells_with_escapes(s, after + 4, word.substr(1), true))
    return true;
  if (after < s.size() && s[after] == '+') {
    if (const auto c = hex_at(s, after + 1, 6);
        c && is_want(*c) && spells_with_escapes(s, after + 7, word.substr(1), true))
      return true;
  }
  return false;
}

// Whether `word` stands in `s` written with Unicode escapes (U&"..." names and U&'...' literals,
// with the default escape character or one that UESCAPE chose): a name so written calls the
// function as well. Every escape character is tried, so the UESCAPE clause need not be read, and
// such a spelling counts wherever it stands: what stands around it may be escapes too.
bool contains_escaped_word(std::string_view s, std::string_view word) {
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (spells_with_escapes(s, at, word, false)) return true;
  }
  return false;
}

// What the readings of a statement come to: whether one that parses holds INTO OUTFILE or INTO
// DUMPFILE as code, and whether any parses at all.
struct FileWriteReadings {
  bool parses = false;
  bool writes = false;
};

// One place in one reading: where the next piece begins and what the reading holds there.
struct ReadingAt {
  std::size_t at = 0;
  bool in_run_comment = false;  // inside a /*! ... */ that this reading runs as code
  bool after_into = false;      // the word just before, with only blanks and comments since, is INTO
  bool writes = false;          // INTO OUTFILE or INTO DUMPFILE was read as code

  std::uint64_t key() const {
    return static_cast<std::uint64_t>(at) << 3 | (in_run_comment ? 4u : 0u) | (after_into ? 2u : 0u) |
           (writes ? 1u : 0u);
  }
};

// `--` starts a comment when the end of the text, a blank or a control character follows it
// (MariaDB takes any control character there, not only a space).
bool dash_comment_at(std::string_view s, std::size_t i) {
  if (s[i] != '-' || i + 1 >= s.size() || s[i + 1] != '-') return false;
  if (i + 2 == s.size()) return true;
  const auto next = static_cast<unsigned char>(s[i + 2]);
  return next <= ' ' || next == 0x7F;
}

// Every reading the servers may take of `s` with the given quoting rules. A versioned comment
// (/*!NNNNN ... */, /*M!NNNNNN ... */) is run by a server whose version is at least NNNNN and
// skipped whole by any other (MariaDB also skips 50700 to 99999), so each one is read both ways:
// skipped, and as code from after five digits, six, all of them, or none (a run of digits of
// another length is no version). A reading in which a quoted piece or a comment stays open does
// not parse; the server refuses such a text. Readings that meet again at the same place and
// state go on as one, so the work stays linear in the text however many comments it holds.
FileWriteReadings file_write_readings(std::string_view s, bool escapes_in_single, bool escapes_in_double) {
  const std::size_t n = s.size();
  FileWriteReadings out;
  std::unordered_set<std::uint64_t> seen;
  std::vector<ReadingAt> pending{ReadingAt{}};
  seen.insert(pending.back().key());
  const auto go_on = [&](ReadingAt next) {
    if (seen.insert(next.key()).second) pending.push_back(next);
  };
  while (!pending.empty()) {
    ReadingAt r = pending.back();
    pending.pop_back();
    const std::size_t i = r.at;
    if (i >= n) {
      // A /*! ... */ still open at the end counts as parsing: whatever the server does with
      // it, a file write read in it refuses.
      out.parses = true;
      out.writes = out.writes || r.writes;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    ReadingAt next = r;
    if (c == '\'' || c == '"' || c == '`') {
      const bool escapes = c == '\'' ? escapes_in_single : c == '"' ? escapes_in_double : false;
      std::size_t at = i + 1;
      bool closed = false;
      while (at < n) {
        if (escapes && s[at] == '\\') {
          at += 2;
        } else if (static_cast<unsigned char>(s[at]) == c) {
          ++at;
          if (at < n && static_cast<unsigned char>(s[at]) == c) {
            ++at;  // a doubled quote stands for itself
            continue;
          }
          closed = true;
          break;
        } else {
          ++at;
        }
      }
      if (!closed) continue;  // this reading does not parse
      next.at = at;
      next.after_into = false;
      go_on(next);
      continue;
    }
    if (c == '#' || dash_comment_at(s, i)) {
      const std::size_t end = s.find('\n', i);
      next.at = end == std::string_view::npos ? n : end + 1;
      go_on(next);
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t close = s.find("*/", i + 2);
      std::size_t at = i + 2;
      if (at + 1 < n && s[at] == 'M' && s[at + 1] == '!') ++at;
      if (at < n && s[at] == '!') {
        const std::size_t digits_from = at + 1;
        const std::size_t digits = skip_digits(s, digits_from) - digits_from;
        for (const std::size_t taken : {std::size_t{0}, std::size_t{5}, std::size_t{6}, digits}) {
          if (taken > digits) continue;
          ReadingAt code = r;
          code.at = digits_from + taken;
          code.in_run_comment = true;
          go_on(code);
        }
      }
      if (close == std::string_view::npos) continue;  // skipped, the comment never ends
      next.at = close + 2;
      go_on(next);
      continue;
    }
    if (r.in_run_comment && c == '*' && i + 1 < n && s[i + 1] == '/') {
      next.at = i + 2;
      next.in_run_comment = false;
      go_on(next);
      continue;
    }
    if (c <= ' ') {
      next.at = i + 1;
      go_on(next);
      continue;
    }
    if (c >= 0x80) {
      std::size_t at = i;
      if (text::is_whitespace(text::next_char(s, at))) {
        next.at = at;
        go_on(next);
        continue;
      }
    }
    if ((c >= '0' && c <= '9') || (c == '.' && digit_at(s, i + 1))) {
      if (const auto number_end = mysql_number_end(s, i)) {
        next.at = *number_end;
        next.after_into = false;
        go_on(next);
        continue;
      }
    }
    if (!is_mysql_name_byte(c)) {
      next.at = i + 1;
      next.after_into = false;
      go_on(next);
      continue;
    }
    std::size_t end = i;
    while (end < n) {
      const auto b = static_cast<unsigned char>(s[end]);
      if (!is_mysql_name_byte(b)) break;
      if (b >= 0x80) {
        std::size_t at = end;
        if (text::is_whitespace(text::next_char(s, at))) break;
        end = at;
      } else {
        ++end;
      }
    }
    std::string_view word = s.substr(i, end - i);
    // A name may begin with digits; what follows them is read as a word of its own too.
    std::string_view tail = word.substr(std::min(word.find_first_not_of("0123456789"), word.size()));
    for (std::string_view w : {word, tail}) {
      if (r.after_into && (equals_ascii_nocase(w, "OUTFILE") || equals_ascii_nocase(w, "DUMPFILE")))
        next.writes = true;
    }
    next.after_into = equals_ascii_nocase(tail, "INTO");
    next.at = end;
    go_on(next);
  }
  return out;
}

// Every reading the server may take: whether a backslash escapes the next character inside a
// literal is the server's setting (NO_BACKSLASH_ESCAPES), and inside double quotes it does not
// where they quote names (ANSI_QUOTES).
FileWriteReadings file_write_readings(std::string_view statement) {
  FileWriteReadings all;
  for (const auto& [single, dbl] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, false}}) {
    const FileWriteReadings one = file_write_readings(statement, single, dbl);
    all.parses = all.parses || one.parses;
    all.writes = all.writes || one.writes;
  }
  return all;
}

}  // namespace

// A number written against the next word (1e1INTO, .5INTO) ends where the server's lexer ends it,
// so that the INTO after it is seen.
bool writes_server_file_mysql(std::string_view statement) {
  const FileWriteReadings readings = file_write_readings(statement);
  return readings.writes || !readings.parses;
}

std::string read_only_switch_failure(std::string_view cause) {
  return fmt::format("Query execution failed: {}", cause);
}

bool is_word_char(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  return (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at > 0 && is_word_char(char_before(text, at))) continue;
    const std::size_t end = at + word.size();
    if (end < text.size()) {
      std::size_t pos = end;
      if (is_word_char(text::next_char(text, pos))) continue;
    }
    return true;
  }
  return false;
}

std::string guarded_text(std::string_view statement) {
  return text::to_upper(text::trim(statement));
}

bool is_write_statement(std::string_view guarded) {
  return starts_with_any(guarded, kWritePrefixes);
}

bool is_read_only_statement(SqlKind kind, std::string_view guarded) {
  return starts_with_any(guarded, guard_of(kind).prefixes);
}

bool has_forbidden_keyword(SqlKind kind, std::string_view guarded) {
  for (std::string_view word : guard_of(kind).forbidden) {
    if (contains_whole_word(guarded, word)) return true;
  }
  return false;
}

Result<StatementPlan> check_statement(SqlKind kind, std::string_view statement, bool readonly) {
  const KindGuard& guard = guard_of(kind);
  if (guard.refuses_blank && text::is_blank(statement)) return err(std::string(kEmptyQueryText));
  const std::string guarded = guarded_text(statement);
  if (readonly) {
    if (!starts_with_any(guarded, guard.prefixes)) return err(std::string(guard.not_read_text));
    for (std::string_view word : guard.forbidden) {
      if (contains_whole_word(guarded, word)) return err(std::string(guard.forbidden_text));
    }
    if (guard.refuses_file_writes) {
      const FileWriteReadings readings = file_write_readings(statement);
      if (readings.writes) return err(std::string(guard.forbidden_text));
      if (!readings.parses) return err(std::string(kUnclosedStatementText));
    }
    for (std::string_view word : guard.file_writers) {
      if (contains_whole_word(guarded, word) || contains_escaped_word(statement, word))
        return err(std::string(guard.forbidden_text));
    }
  }
  StatementPlan plan;
  plan.run = is_write_statement(guarded) ? StatementRun::command : StatementRun::query;
  plan.read_only_session = readonly && guard.read_only_session;
  plan.shape = readonly ? StatementShape::read : write_shape(kind, statement);
  return plan;
}

Result<StatementPlan> check_statement(SqlKind kind, std::string_view statement) {
  if (guard_of(kind).refuses_blank && text::is_blank(statement)) return err(std::string(kEmptyQueryText));
  return check_statement(kind, statement, is_readonly_mode());
}

Result<void> recheck_dameng_write(std::string_view statement, bool readonly) {
  if (readonly && is_write_statement(guarded_text(statement)))
    return err(std::string(kDamengReadOnlyWriteText));
  return ok();
}

Result<void> recheck_dameng_write(std::string_view statement) {
  if (!is_write_statement(guarded_text(statement))) return ok();
  return recheck_dameng_write(statement, is_readonly_mode());
}

std::string statement_log_form(std::string_view statement) {
  constexpr std::size_t kMaxWordChars = 16;
  const std::string_view trimmed = text::trim(statement);
  std::string word;
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < trimmed.size() && n < kMaxWordChars; ++n) {
    const char32_t c = text::next_char(trimmed, pos);
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) break;
    text::append_utf8(word, c);
  }
  return fmt::format("{} ({} bytes)", word.empty() ? "statement" : text::to_upper(word), statement.size());
}

}  // namespace vn::query
