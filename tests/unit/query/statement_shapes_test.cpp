/*
 * Checks how a statement is sorted by its relation to a transaction: whether it can be held inside
 * one or commits by itself. The first table drives write_shape for each database kind, and the
 * next test shows that check_statement puts the same answer into its plan, but only in writable
 * mode. The last test covers refusal_names_statement, which compares the command named in a
 * server's refusal with the beginning of the statement that was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "query/statement_guards.h"

namespace vn::query {
namespace {

// Short names keep the table below to one line a row: held work can stay in an open transaction,
// own_commit work cannot be relied on to do so.
constexpr StatementShape H = StatementShape::held;
constexpr StatementShape O = StatementShape::own_commit;

struct ShapeCase {
  SqlKind kind;
  std::string_view statement;
  StatementShape shape;
};

// Blanks, comments and an opening parenthesis are skipped before the first word is read, and
// PostgreSQL comments nest. One word is often not enough: "REINDEX TABLE t" is held, but
// CONCURRENTLY after TABLE makes it commit by itself, and CLUSTER is held only when it names a
// table. The defaults also lean opposite ways: PostgreSQL holds a word it does not know, such as
// CALLS, while MySQL gives own_commit even for an empty text.
const ShapeCase kShapeCases[] = {
    // PostgreSQL: its DDL is transactional and held; what cannot run inside a transaction block,
    // or may end the transaction, commits by itself.
    {SqlKind::postgresql, "insert into t values (1)", H},
    {SqlKind::postgresql, "SELECT nextval('s')", H},
    {SqlKind::postgresql, "CREATE TABLE t (n int)", H},
    {SqlKind::postgresql, "create index i on t (n)", H},
    {SqlKind::postgresql, "DROP DATABASE IF EXISTS d", O},
    {SqlKind::postgresql, "CALL batch_procedure()", O},
    {SqlKind::postgresql, "  call p()", O},
    {SqlKind::postgresql, "/* nightly */ VACUUM ANALYZE t", O},
    {SqlKind::postgresql, "-- note\nvacuum", O},
    {SqlKind::postgresql, "/* a /* nested */ comment */ CALL p()", O},
    {SqlKind::postgresql, "(CALL p())", O},
    {SqlKind::postgresql, "DO $$BEGIN COMMIT; END$$", O},
    {SqlKind::postgresql, "CREATE DATABASE d", O},
    {SqlKind::postgresql, "create tablespace ts location '/x'", O},
    {SqlKind::postgresql, "CREATE UNIQUE INDEX CONCURRENTLY i ON t (n)", O},
    {SqlKind::postgresql, "DROP INDEX CONCURRENTLY i", O},
    {SqlKind::postgresql, "REINDEX TABLE CONCURRENTLY t", O},
    {SqlKind::postgresql, "REINDEX DATABASE d", O},
    {SqlKind::postgresql, "REINDEX TABLE t", H},
    {SqlKind::postgresql, "ALTER SYSTEM SET work_mem = '8MB'", O},
    {SqlKind::postgresql, "ALTER DATABASE d SET TABLESPACE ts", O},
    {SqlKind::postgresql, "ALTER DATABASE d RENAME TO e", H},
    {SqlKind::postgresql, "ALTER TABLE t DETACH PARTITION p CONCURRENTLY", O},
    {SqlKind::postgresql, "CLUSTER", O},
    {SqlKind::postgresql, "CLUSTER VERBOSE", O},
    {SqlKind::postgresql, "CLUSTER t USING i", H},
    {SqlKind::postgresql, "DISCARD ALL", O},
    {SqlKind::postgresql, "CREATE SUBSCRIPTION s CONNECTION 'x' PUBLICATION p", O},
    {SqlKind::postgresql, "COMMIT", O},
    {SqlKind::postgresql, "PREPARE TRANSACTION 'x'", O},
    {SqlKind::postgresql, "PREPARE q AS SELECT 1", H},
    {SqlKind::postgresql, "CALLS", H},  // a word, not CALL
    // MySQL and OceanBase: only what is known to stay inside a transaction is held.
    {SqlKind::mysql, "UPDATE t SET a = 1", H},
    {SqlKind::mysql, "select * from t", H},
    {SqlKind::mysql, "  replace into t values (1)", H},
    {SqlKind::mysql, "CREATE TABLE t (a int)", O},
    {SqlKind::mysql, "TRUNCATE t", O},
    {SqlKind::mysql, "CALL p()", O},
    {SqlKind::mysql, "GRANT SELECT ON d.* TO u", O},
    {SqlKind::mysql, "LOCK TABLES t WRITE", O},
    {SqlKind::mysql, "SET autocommit = 1", O},
    {SqlKind::mysql, "ANALYZE TABLE t", O},
    {SqlKind::mysql, "/*!50000 CREATE */ TABLE t (a int)", O},  // the server runs what the comment holds
    {SqlKind::mysql, "/* plain */ INSERT INTO t VALUES (1)", H},
    {SqlKind::mysql, "# note\nDELETE FROM t", H},
    {SqlKind::mysql, "", O},
    {SqlKind::oceanbase, "ALTER TABLE t ADD c int", O},
    {SqlKind::oceanbase, "insert into t values (1)", H},
    // Oracle and Dameng: every DDL commits implicitly, and a block may commit inside.
    {SqlKind::oracle, "CREATE INDEX i ON t (n)", O},
    {SqlKind::oracle, "truncate table t", O},
    {SqlKind::oracle, "RENAME a TO b", O},
    {SqlKind::oracle, "GRANT SELECT ON t TO u", O},
    {SqlKind::oracle, "COMMENT ON TABLE t IS 'x'", O},
    {SqlKind::oracle, "BEGIN p; END;", O},
    {SqlKind::oracle, "UPDATE t SET a = 1", H},
    {SqlKind::oracle, "MERGE INTO t USING s ON (1 = 1) WHEN MATCHED THEN UPDATE SET a = 1", H},
    {SqlKind::dameng, "DROP TABLE t", O},
    {SqlKind::dameng, "ALTER TABLE t ADD c INT", O},
    {SqlKind::dameng, "DELETE FROM t", H},
    // SQL Server: what the server refuses inside a user transaction.
    {SqlKind::sqlserver, "CREATE DATABASE d", O},
    {SqlKind::sqlserver, "ALTER DATABASE d SET RECOVERY SIMPLE", O},
    {SqlKind::sqlserver, "BACKUP DATABASE d TO DISK = 'x'", O},
    {SqlKind::sqlserver, "RECONFIGURE", O},
    {SqlKind::sqlserver, "CREATE FULLTEXT CATALOG c", O},
    {SqlKind::sqlserver, "CREATE TABLE t (a int)", H},
    {SqlKind::sqlserver, "UPDATE t SET a = 1", H},
};

TEST(StatementShapes, EachKindsWordsNameTheShape) {
  for (const auto& c : kShapeCases) {
    // The kind is printed as its enum number beside the statement, because the same text can have
    // different shapes: CREATE TABLE is held for PostgreSQL and SQL Server but not for MySQL.
    EXPECT_EQ(write_shape(c.kind, c.statement), c.shape)
        << static_cast<int>(c.kind) << " \"" << c.statement << '"';
  }
}

// Read-only plans get the shape read. In writable mode even a plain SELECT is held rather than
// read, since a SELECT can change data through a function it calls, as nextval does. The plans are
// dereferenced unchecked, so every statement here must be one that its mode accepts.
TEST(StatementShapes, ThePlanCarriesTheShapeInWriteModeOnly) {
  EXPECT_EQ(check_statement(SqlKind::postgresql, "SELECT 1", true)->shape, StatementShape::read);
  EXPECT_EQ(check_statement(SqlKind::mysql, "SELECT 1", true)->shape, StatementShape::read);
  EXPECT_EQ(check_statement(SqlKind::postgresql, "SELECT 1", false)->shape, StatementShape::held);
  EXPECT_EQ(check_statement(SqlKind::postgresql, "VACUUM", false)->shape, StatementShape::own_commit);
  EXPECT_EQ(check_statement(SqlKind::oracle, "DROP TABLE t", false)->shape, StatementShape::own_commit);
  // Shape and run are separate answers about one statement: DROP TABLE on Oracle is run as a
  // command and also commits by itself.
  EXPECT_EQ(check_statement(SqlKind::oracle, "DROP TABLE t", false)->run, StatementRun::command);
}

// A refusal inside a transaction block is the statement's own only when it names the command
// the statement begins with; one raised part way by what the statement called (a function
// meeting the transaction) is not, and the statement is never sent again for it.
TEST(StatementShapes, ARefusalInsideATransactionNamesTheStatementsOwnCommand) {
  // The command is compared without regard to case, after leading comments and as whole words, so
  // all three words of CREATE INDEX CONCURRENTLY must match and VACUUMED does not count as VACUUM.
  // The nextval row shows what a wrong true would cost: the sequence has already moved and does
  // not roll back, so sending the statement again would move it twice. The last row guards against
  // an empty command name, which would otherwise match the beginning of any text.
  const struct {
    std::string_view statement;
    // The wording matters as well as the command: "VACUUM cannot be executed from a function"
    // names the right command but is not a refusal about a transaction block, so it gives false.
    std::string_view refusal;
    bool own;
  } cases[] = {
      {"VACUUM t", "VACUUM cannot run inside a transaction block", true},
      {"/* nightly */ vacuum analyze t", "VACUUM cannot run inside a transaction block", true},
      {"create index concurrently i on t (n)",
       "CREATE INDEX CONCURRENTLY cannot run inside a transaction block", true},
      {"SELECT nextval('s') AS n, set_config('transaction_isolation', 'serializable', false) AS s",
       "SET TRANSACTION ISOLATION LEVEL must be called before any query", false},
      {"SELECT run_vacuum()", "VACUUM cannot run inside a transaction block", false},
      {"VACUUMED", "VACUUM cannot run inside a transaction block", false},
      {"VACUUM t", "VACUUM cannot be executed from a function", false},
      {"", " cannot run inside a transaction block", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_names_statement(SqlKind::postgresql, c.statement, c.refusal), c.own)
        << '"' << c.statement << "\" / \"" << c.refusal << '"';
  }
}

}  // namespace
}  // namespace vn::query
