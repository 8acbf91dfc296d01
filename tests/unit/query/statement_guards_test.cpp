/*
 * Checks how SQL statements are screened before they run, for each database kind and for read-only
 * and writable mode. Table rows pass through check_statement, which yields either a plan (run as
 * query or as command) or a refusal text; the test folds both outcomes into one string and
 * compares it with the row. The later tests call the smaller helpers directly: the one that trims
 * and upper-cases, the tests of first words and forbidden words, the whole-word search, the
 * repeated Dameng check and the form used for logging. The tests share no mutable state, so they
 * may run in any order.
 */
#include "query/statement_guards.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vn::query {
namespace {

// The A texts refuse a statement for how it begins, the B texts for something found further in.
// They are compared byte for byte, so a changed wording in the guard must be changed here too. The
// words listed in the text are not the full set: the MySQL rows also accept "use shop" and
// "describe t".
constexpr std::string_view kMySqlA = "Only read-only queries are allowed (SELECT, SHOW, DESC, EXPLAIN)";
// PostgreSQL also lets SET, DISCARD and RESET begin a read-only statement, though this text does
// not name them.
constexpr std::string_view kPostgresA =
    "Only read-only queries are allowed (SELECT, SHOW, DESC, EXPLAIN, WITH)";
constexpr std::string_view kSqlServerA = "Only read-only queries are allowed (SELECT, WITH, SET, USE)";
// Dameng refuses with this text as well, as the "CALL p()" row shows, even though it accepts DESC
// and SHOW, which Oracle's rule and this wording leave out.
constexpr std::string_view kOracleA = "Only SELECT and WITH queries are allowed (read-only mode)";
// Shared by MySQL, OceanBase, PostgreSQL and SQL Server. It also answers for INTO OUTFILE, INTO
// DUMPFILE and lo_export, so the text alone does not tell which rule refused the statement.
constexpr std::string_view kB = "Forbidden operations detected in query";
// Differs from the Dameng text by MERGE, and so do the rules: "SELECT 'merge' FROM dual" is
// refused for Oracle and accepted for Dameng.
constexpr std::string_view kOracleB =
    "Query contains forbidden operations (INSERT, UPDATE, DELETE, DROP, ALTER, CREATE, TRUNCATE, GRANT, "
    "REVOKE, "
    "MERGE)";
constexpr std::string_view kDamengB =
    "Query contains forbidden operations (INSERT, UPDATE, DELETE, DROP, ALTER, CREATE, TRUNCATE, GRANT, "
    "REVOKE)";
// This refusal wins over the file-write one: "SELECT 1 INTO OUTFILE '/p" lacks its closing quote
// and gets this text, not kB. Writable mode does not look for it, so "SELECT 'abc" passes there as
// a query.
constexpr std::string_view kUnclosed =
    "Query cannot be checked in read-only mode: a quoted text or comment in it is not closed";
// These two words stand for the StatementRun of an accepted statement. They share the expected
// column with the refusal texts, so neither may ever equal one of those.
constexpr std::string_view kQuery = "query";
constexpr std::string_view kCommand = "command";

struct GuardCase {
  SqlKind kind;
  // True turns the guards on. With false, the first word only chooses between query and command,
  // and the sole refusal left in these rows is "Empty query", which MySQL does not give.
  bool readonly;
  std::string statement;
  std::string_view expected;  // the refusal text, or "query" / "command"
};

// The first word is judged before the forbidden words: "insert into t values (1)" gets the A text,
// while "SELECT 1; DROP TABLE t" gets B. The forbidden-word search ignores quotes and comments, so
// 'a-delete' is refused, yet `delete_me` passes because the underscore joins the word. The MySQL
// scan for INTO OUTFILE does honour quotes and comments, so 'INTO OUTFILE' as a literal passes.
// One literal is split after \xff because a hex escape swallows every hex digit that follows, and
// the d and e of "delete" are such digits.
const GuardCase kGuardCases[] = {
    // MySQL, read-only.
    {SqlKind::mysql, true, "select * from t", kQuery},
    {SqlKind::mysql, true, "  \n\tSELECT 1", kQuery},
    {SqlKind::mysql, true, "SHOW CREATE TABLE t", kB},
    {SqlKind::mysql, true, "SELECT created_at FROM update_log", kQuery},
    {SqlKind::mysql, true, "SELECT 'a-delete'", kB},
    {SqlKind::mysql, true, "SELECT * FROM t FOR UPDATE", kB},
    {SqlKind::mysql, true, "/* hi */ SELECT 1", kMySqlA},
    {SqlKind::mysql, true, "(SELECT 1)", kMySqlA},
    {SqlKind::mysql, true, "SELECTX", kQuery},
    {SqlKind::mysql, true, "use shop", kQuery},
    {SqlKind::mysql, true, "describe t", kQuery},
    {SqlKind::mysql, true, "", kMySqlA},
    {SqlKind::mysql, true, "   ", kMySqlA},
    {SqlKind::mysql, true, "insert into t values (1)", kMySqlA},
    {SqlKind::mysql, true, "SELECT 1; DROP TABLE t", kB},
    {SqlKind::mysql, true, "SELECT `delete_me`", kQuery},
    {SqlKind::mysql, true, "SELECT x_delete", kQuery},
    {SqlKind::mysql, true, "SELECT 1delete", kQuery},
    {SqlKind::mysql, true, "SELECT délete", kQuery},  // é is a letter
    {SqlKind::mysql, true, "SELECT éDELETE", kQuery},
    {SqlKind::mysql, true, "SELECT \u0301delete", kQuery},  // a combining mark is a word character
    {SqlKind::mysql, true, "SELECT \u200ddelete", kQuery},  // so is a join control
    {SqlKind::mysql, true, "SELECT \u00a0delete", kB},      // no-break space is not
    {SqlKind::mysql, true, "SELECT 1 -- grant", kB},
    {SqlKind::mysql, true, "SELECT 'ſelect' UPDATE", kB},
    {SqlKind::mysql, true, "select ınsert", kB},  // dotless ı upper-cases to I
    {SqlKind::mysql, true,
     "select \xff"
     "delete",
     kB},  // an invalid byte is no word character
    {SqlKind::mysql, true, "select \xff\xfe", kQuery},
    {SqlKind::mysql, true, "\xff select", kMySqlA},
    // A statement that writes a file on the server's host, however its words are spaced or hidden,
    // and the same words where the server reads them as data or comment.
    {SqlKind::mysql, true, "SELECT 'x' INTO OUTFILE 'x.txt'", kB},
    {SqlKind::mysql, true, "select 'x' into dumpfile '/tmp/d'", kB},
    {SqlKind::mysql, true, "SELECT 1 INTO/**/OUTFILE 'f'", kB},
    {SqlKind::mysql, true, "SELECT 1 INTO\n\t\v OutFile 'f'", kB},
    {SqlKind::mysql, true, "SELECT 1 INTO -- note\nOUTFILE 'f'", kB},
    {SqlKind::mysql, true, "SELECT 1 INTO # note\r\nDUMPFILE 'f'", kB},
    {SqlKind::mysql, true, "SELECT 1 INTO\u3000OUTFILE 'f'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!INTO OUTFILE 'f'*/", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!50100 INTO */ OUTFILE 'f'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*M!100100INTO DUMPFILE 'f'*/", kB},
    {SqlKind::mysql, true, "SELECT 1--1 INTO OUTFILE 'f'", kB},  // minus minus one, no comment
    {SqlKind::mysql, true, "SELECT 1INTO OUTFILE 'f'", kB},
    {SqlKind::mysql, true, "SELECT 'a\\' INTO OUTFILE '/tmp/x'", kB},  // a literal where \ escapes nothing
    {SqlKind::mysql, true, "SELECT \"a\\\" INTO OUTFILE '/tmp/x' -- \"", kB},  // double quotes quote names
    // A number ends where the server's lexer ends it, and INTO may follow it with no space.
    {SqlKind::mysql, true, "SELECT 1e1INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1.5e1INTO DUMPFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT .5e1INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 0e0INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1E+1INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1e-10into dumpfile '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1.e1INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1.5INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT .5INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1.INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1.5.5e1INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1.5eINTO OUTFILE '/p'", kQuery},  // e without digits: eINTO is a name
    {SqlKind::mysql, true, "SELECT 0x1F INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 0b101 INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT /*! 1e1INTO OUTFILE '/p'*/", kB},
    // A versioned comment is run by a server of that version or newer and skipped whole by any
    // other: a file write read either way is refused, and what the skipped reading hides (a quote,
    // # or -- that would run past the comment) hides nothing.
    {SqlKind::mysql, true, "SELECT 1 INTO /*!999999 zz */ OUTFILE '/path'", kB},
    {SqlKind::mysql, true, "SELECT 1 INTO /*M!100100 zz */ DUMPFILE '/path'", kB},
    {SqlKind::mysql, true, "SELECT 1 INTO /*!50700 @a, */ OUTFILE '/path'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!99999 ' */ INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!99999 \" */ INTO OUTFILE '/p' -- \"", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!99999 ` */ INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!99999 # */ INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*M!99999 -- */ INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!1234567 ' */ INTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1 /*!500001INTO OUTFILE '/p' */", kB},
    {SqlKind::mysql, true, "SELECT /*!40101 SQL_NO_CACHE */ * FROM t /*!99999 it's */", kQuery},
    {SqlKind::mysql, true, "SELECT 1 /*!99999 INTO OUTFILE '/p' */ INTO @a", kB},
    // -- followed by any control character starts a comment (MariaDB): a quote after it hides nothing.
    {SqlKind::mysql, true, "SELECT 1 --\x7f'\nINTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1 --\x01'\nINTO OUTFILE '/p'", kB},
    {SqlKind::mysql, true, "SELECT 1 --\x7f INTO OUTFILE '/p'", kQuery},
    // A text that no reading gets through is refused: the scan cannot clear what it cannot read.
    {SqlKind::mysql, true, "SELECT 1 INTO OUTFILE '/p", kUnclosed},
    {SqlKind::mysql, true, "SELECT 'abc", kUnclosed},
    {SqlKind::mysql, true, "SELECT 1 /* INTO OUTFILE '/p'", kUnclosed},
    {SqlKind::mysql, true, "SELECT 1 /*!99999 x", kQuery},  // open, run as code: nothing writes
    {SqlKind::oceanbase, true, "SELECT `a", kUnclosed},
    {SqlKind::mysql, false, "SELECT 'abc", kQuery},
    {SqlKind::mysql, true, "SELECT 1e1INTO @a", kQuery},
    // Names that begin with digits run to their end: no INTO stands in them.
    {SqlKind::mysql, true, "SELECT 1eINTO, OUTFILE FROM t", kQuery},
    {SqlKind::mysql, true, "SELECT 0x1e1INTO, OUTFILE FROM t", kQuery},
    {SqlKind::mysql, true, "SELECT 0b1e1INTO, OUTFILE FROM t", kQuery},
    {SqlKind::mysql, true, "SELECT 1abcINTO, OUTFILE FROM t", kQuery},
    {SqlKind::mysql, true, "SELECT 1e1, 2.5e3 FROM t", kQuery},
    {SqlKind::mysql, true, "SELECT 'INTO OUTFILE' AS a", kQuery},
    {SqlKind::mysql, true, "SELECT \"into dumpfile\"", kQuery},
    {SqlKind::mysql, true, "SELECT `into outfile` FROM t", kQuery},
    {SqlKind::mysql, true, "SELECT 'it\\'s into outfile'", kQuery},
    {SqlKind::mysql, true, "SELECT 'it''s into outfile', \"a \"\" into dumpfile\"", kQuery},
    {SqlKind::mysql, true, "SELECT 1 -- INTO OUTFILE 'f'", kQuery},
    {SqlKind::mysql, true, "SELECT 1 # into outfile 'f'", kQuery},
    {SqlKind::mysql, true, "SELECT 1 /* INTO OUTFILE 'f' */", kQuery},
    {SqlKind::mysql, true, "SELECT outfile, into_x, dumpfile FROM t", kQuery},
    {SqlKind::mysql, true, "SELECT 1 INTO @a", kQuery},
    {SqlKind::mysql, true, "SELECT 1 INTO_OUTFILE", kQuery},
    {SqlKind::oceanbase, true, "SELECT * FROM t INTO OUTFILE '/tmp/t.csv'", kB},
    {SqlKind::postgresql, true, "SELECT 1 AS into, 2 AS outfile", kQuery},
    {SqlKind::mysql, false, "SELECT 'x' INTO OUTFILE 'x.txt'", kQuery},
    {SqlKind::oceanbase, true, "SHOW CREATE TABLE t", kB},
    {SqlKind::oceanbase, true, "desc t", kQuery},
    // PostgreSQL.
    {SqlKind::postgresql, true, "SET search_path TO app", kQuery},
    {SqlKind::postgresql, true, "DISCARD ALL", kQuery},
    {SqlKind::postgresql, true, "reset all", kQuery},
    {SqlKind::postgresql, true, "SELECT call FROM t", kB},
    {SqlKind::postgresql, true, "EXPLAIN DELETE FROM t", kB},
    {SqlKind::postgresql, true, "with x as (select 1) select * from x", kQuery},
    {SqlKind::postgresql, true, "SELECT * FROM t FOR UPDATE", kB},
    {SqlKind::postgresql, true, "lock table t", kPostgresA},
    {SqlKind::postgresql, true, "SELECT 1; LOCK t", kB},
    {SqlKind::postgresql, true, "USE db", kPostgresA},
    // lo_export writes a file on the server's host, which no read-only transaction stops.
    {SqlKind::postgresql, true, "SELECT lo_export(16401, '/tmp/out')", kB},
    {SqlKind::postgresql, true,
     "select pg_catalog.LO_EXPORT (l.oid, '/tmp/out') from pg_largeobject_metadata l", kB},
    {SqlKind::postgresql, true, "SELECT \"lo_export\"(16401, '/tmp/out')", kB},
    {SqlKind::postgresql, true, "SELECT * FROM lo_export/**/(16401, '/tmp/out')", kB},
    {SqlKind::postgresql, true, "SELECT query_to_xml('select lo_export(1, ''/tmp/o'')', true, true, '')", kB},
    // The same name written with Unicode escapes, with the default escape character or UESCAPE's.
    {SqlKind::postgresql, true, "SELECT U&\"lo\\005fexport\"(16401, '/tmp/out')", kB},
    {SqlKind::postgresql, true, "SELECT U&\"\\006C\\006F\\005F\\0065\\0078port\"(1, '/tmp/o')", kB},
    {SqlKind::postgresql, true, "SELECT u&\"lo!005fexport\" UESCAPE '!' (16401, '/tmp/out')", kB},
    {SqlKind::postgresql, true, "SELECT U&\"lo\\+00005fexport\"(1, '/tmp/o')", kB},
    {SqlKind::postgresql, true, "SELECT pg_catalog.U&\"\u00e9006co\u00e9005fexport\" UESCAPE '\u00e9' (1, '/tmp/o')", kB},
    {SqlKind::postgresql, true, "SELECT query_to_xml('select U&\"lo#005fexport\" uescape ''#''(1, ''/o'')', true, true, '')",
     kB},
    {SqlKind::postgresql, true, "SELECT U&'select\\0020lo\\005fexport(1, ''/o'')'", kB},
    {SqlKind::postgresql, true, "SELECT U&\"d\\0061t\\+000061\" FROM U&\"\\0074\"", kQuery},
    {SqlKind::postgresql, true, "SELECT lo_exported, my_lo_export FROM t", kQuery},
    {SqlKind::postgresql, false, "SELECT lo_export(16401, '/tmp/out')", kQuery},
    {SqlKind::mysql, true, "SELECT lo_export(1, '/tmp/out')", kQuery},
    // SQL Server.
    {SqlKind::sqlserver, true, "EXEC sp_who", kSqlServerA},
    {SqlKind::sqlserver, true, "SELECT 1; EXEC sp_who", kB},
    {SqlKind::sqlserver, true, "SET NOCOUNT ON", kQuery},
    {SqlKind::sqlserver, true, "SELECT * FROM t MERGE", kB},
    {SqlKind::sqlserver, true, "SHOW TABLES", kSqlServerA},
    {SqlKind::sqlserver, true, "   ", "Empty query"},
    {SqlKind::sqlserver, false, " \u3000 ", "Empty query"},
    // Oracle.
    {SqlKind::oracle, true, "DESC t", kOracleA},
    {SqlKind::oracle, true, "SELECT 'merge' FROM dual", kOracleB},
    {SqlKind::oracle, true, "select sysdate from dual", kQuery},
    {SqlKind::oracle, true, "", "Empty query"},
    {SqlKind::oracle, false, "\t", "Empty query"},
    // Dameng.
    {SqlKind::dameng, true, "DESC t", kQuery},
    {SqlKind::dameng, true, "SHOW TABLES", kQuery},
    {SqlKind::dameng, true, "SELECT 'merge' FROM dual", kQuery},
    {SqlKind::dameng, true, "SELECT 1 FROM t FOR UPDATE", kDamengB},
    {SqlKind::dameng, true, "CALL p()", kOracleA},
    {SqlKind::dameng, false, "  ", "Empty query"},
    // Writes allowed: no guard, the first word decides.
    {SqlKind::mysql, false, "insert into t values (1)", kCommand},
    {SqlKind::mysql, false, "select 1", kQuery},
    {SqlKind::mysql, false, "", kQuery},
    {SqlKind::mysql, false, "  replace into t values (1)", kCommand},
    {SqlKind::mysql, false, "rename table a to b", kCommand},
    {SqlKind::mysql, false, "with x as (select 1) delete from t", kQuery},
    {SqlKind::postgresql, false, "truncate t", kCommand},
    {SqlKind::postgresql, false, "GRANT ALL ON t TO u", kQuery},
    {SqlKind::sqlserver, false, "EXEC sp_who", kQuery},
    {SqlKind::oracle, false, "update t set a = 1", kCommand},
    {SqlKind::dameng, false, "DROP TABLE t", kCommand},
    {SqlKind::mysql, false, "UPDATEX", kCommand},
};

TEST(StatementGuards, TableOfCases) {
  for (const auto& c : kGuardCases) {
    const auto plan = check_statement(c.kind, c.statement, c.readonly);
    // Only the branch that fits the outcome is evaluated: run is read from an accepted plan,
    // error() from a refused one. The explicit std::string is needed because a string_view does
    // not convert to a string by itself, and both branches must give one type.
    const std::string got =
        plan ? std::string(plan->run == StatementRun::command ? kCommand : kQuery) : plan.error();
    // EXPECT lets the loop go on after a mismatch, so one run reports every failing row. The
    // message gives the kind as its enum number, then the mode and the statement, since the rows
    // have no names.
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.kind) << (c.readonly ? " read-only " : " writable ")
                               << '"' << c.statement << '"';
  }
}

// The flag needs both conditions: read-only mode was asked for, and the kind is one whose plan
// requests such a session. SQL Server and Oracle get false even in read-only mode. Each line
// dereferences the plan unchecked, which holds only while "SELECT 1" is accepted for every kind
// used here.
TEST(StatementGuards, ReadOnlySessionWhereTheServerOffersIt) {
  EXPECT_TRUE(check_statement(SqlKind::mysql, "SELECT 1", true)->read_only_session);
  EXPECT_TRUE(check_statement(SqlKind::oceanbase, "SELECT 1", true)->read_only_session);
  EXPECT_TRUE(check_statement(SqlKind::postgresql, "SELECT 1", true)->read_only_session);
  EXPECT_FALSE(check_statement(SqlKind::mysql, "SELECT 1", false)->read_only_session);
  EXPECT_FALSE(check_statement(SqlKind::sqlserver, "SELECT 1", true)->read_only_session);
  EXPECT_FALSE(check_statement(SqlKind::oracle, "SELECT 1", true)->read_only_session);
}

// The helpers are given upper-case text, the form guarded_text produces. is_read_only_statement
// looks at how the text begins, has_forbidden_keyword at whole words anywhere in it, and both take
// their word lists from the kind.
TEST(StatementGuards, PerKindTests) {
  EXPECT_TRUE(is_read_only_statement(SqlKind::postgresql, "DESCRIBE T"));
  // SET is refused as a beginning for MySQL, while the table accepts it for PostgreSQL and SQL
  // Server.
  EXPECT_FALSE(is_read_only_statement(SqlKind::mysql, "SET A = 1"));
  EXPECT_TRUE(is_read_only_statement(SqlKind::dameng, "EXPLAIN SELECT 1"));
  // A text shorter than the keyword does not match it. The match is on the beginning rather than
  // on a whole word, which is why "SELECTX" passes in the table.
  EXPECT_FALSE(is_read_only_statement(SqlKind::dameng, "SEL"));
  EXPECT_TRUE(has_forbidden_keyword(SqlKind::oracle, "SELECT 1 MERGE"));
  // The same text is forbidden for Oracle one line above: MERGE is on Oracle's list and not on
  // MySQL's.
  EXPECT_FALSE(has_forbidden_keyword(SqlKind::mysql, "SELECT 1 MERGE"));
  EXPECT_TRUE(has_forbidden_keyword(SqlKind::sqlserver, "SELECT 1 DBCC"));
  EXPECT_FALSE(has_forbidden_keyword(SqlKind::dameng, "SELECT 1 LOCK"));
  EXPECT_TRUE(has_forbidden_keyword(SqlKind::postgresql, "SELECT 1 LOCK"));
  // Upper-casing follows the full Unicode mapping, so the single ß becomes SS and six characters
  // become seven. A position found in the guarded text therefore need not point at the same place
  // in the statement.
  EXPECT_EQ(guarded_text("  straße\t"), "STRASSE");
  EXPECT_TRUE(is_write_statement("INSERT"));
  EXPECT_FALSE(is_write_statement("insert"));  // the guarded text is upper case already
}

// A hit counts only when the characters on both sides are no word characters; the start and end of
// the text count as boundaries too.
TEST(StatementGuards, WholeWords) {
  EXPECT_TRUE(contains_whole_word("DROP", "DROP"));
  // The hit at offset 1 fails because of the X before it, so the search must go on to find the
  // free-standing word at offset 6. Stopping at the first hit would let a forbidden word hide
  // behind a harmless name.
  EXPECT_TRUE(contains_whole_word("XDROP DROP", "DROP"));
  // Each of the five near misses breaks one side: a letter before, a letter after, an underscore
  // before, an underscore after and a digit after.
  EXPECT_FALSE(contains_whole_word("XDROP DROPX _DROP DROP_ DROP9", "DROP"));
  EXPECT_TRUE(contains_whole_word("A.DROP(B)", "DROP"));
  EXPECT_TRUE(contains_whole_word("\xe4\xb8\xad DROP", "DROP"));
  // The neighbour on the left has to be decoded as a whole character: its three bytes form one
  // ideograph, which joins the word. The literal is split so that the D of DROP is not read as
  // part of the \xad escape.
  EXPECT_FALSE(
      contains_whole_word("\xe4\xb8\xad"
                          "DROP",
                          "DROP"));  // CJK ideographs are alphabetic
  EXPECT_FALSE(contains_whole_word("", "DROP"));
  // Stray continuation bytes on the left and a cut-off lead byte on the right decode to no
  // character, so they count as boundaries and the word is still found.
  EXPECT_TRUE(
      contains_whole_word("\x80\x80\x80"
                          "DROP\xe4",
                          "DROP"));
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_TRUE(is_word_char(U'\u203f'));  // undertie: connector punctuation
  EXPECT_TRUE(is_word_char(U'\u0663'));  // Arabic-Indic digit three
  EXPECT_FALSE(is_word_char(U'-'));
  // The sum is U+2260, the not-equal sign, a symbol and so no word character.
  EXPECT_FALSE(is_word_char(U'\u2160' + 0x100));
}

// This check takes the raw statement: the leading spaces and lower case of the first line are
// handled inside, whereas is_write_statement expects upper-case text. It refuses only when the
// read-only flag is set and the statement writes; the other two lines each drop one of these
// conditions.
TEST(StatementGuards, DamengWorkerRecheck) {
  EXPECT_EQ(recheck_dameng_write("  insert into t values (1)", true).error(),
            "当前为只读模式，不允许执行写操作");
  EXPECT_TRUE(recheck_dameng_write("insert into t values (1)", false));
  EXPECT_TRUE(recheck_dameng_write("select 1", true));
}

// The log form keeps the first word in upper case and the size, so passwords and data further in
// stay out of the log. The size counts the bytes of the whole statement as given: two leading
// spaces and 38 more bytes make the 40 here.
TEST(StatementGuards, LogFormHidesTheStatement) {
  EXPECT_EQ(statement_log_form("  create user bob identified by 'secret'"), "CREATE (40 bytes)");
  EXPECT_EQ(statement_log_form("select 1"), "SELECT (8 bytes)");
  // A statement that does not begin with a word gets the neutral "statement", since echoing its
  // start would put the quoted text into the log.
  EXPECT_EQ(statement_log_form("'secret'"), "statement (8 bytes)");
  EXPECT_EQ(statement_log_form(""), "statement (0 bytes)");
  EXPECT_EQ(statement_log_form("\xff\xfe"), "statement (2 bytes)");
  // The word is cut after sixteen letters, A to P, while the size still tells all 26 bytes. This
  // bounds how much of an unexpected text can reach the log.
  EXPECT_EQ(statement_log_form("abcdefghijklmnopqrstuvwxyz"), "ABCDEFGHIJKLMNOP (26 bytes)");
  // The invalid byte ends the word but still counts towards the size: six letters and one byte
  // make seven.
  EXPECT_EQ(statement_log_form("select\xff"), "SELECT (7 bytes)");
}

}  // namespace
}  // namespace vn::query
