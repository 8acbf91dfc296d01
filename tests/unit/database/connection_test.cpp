#include "database/connection.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "test_support.h"

namespace vn::database {
namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir();
    conn_.emplace(std::move(*Connection::open(dir_ / "t.db")));
  }
  void TearDown() override {
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }
  Connection& c() { return *conn_; }

  std::filesystem::path dir_;
  std::optional<Connection> conn_;
};

TEST_F(ConnectionTest, RowsDecodeByColumnNameWithClearErrors) {
  auto row = c().fetch_optional("SELECT 'a' AS t, NULL AS n, 7 AS i, 2.5 AS r, x'0102' AS b");
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  EXPECT_EQ(*r.text("t"), "a");
  EXPECT_EQ(*r.text("n"), "");  // NULL into a required text gives the empty text
  EXPECT_EQ(*r.optional_text("n"), std::nullopt);
  EXPECT_EQ(*r.int64("n"), 0);
  EXPECT_EQ(*r.int64("i"), 7);
  EXPECT_EQ(*r.real("r"), 2.5);
  EXPECT_EQ(*r.real("i"), 7.0);
  EXPECT_EQ(*r.blob("b"), (Blob{1, 2}));
  EXPECT_TRUE(*r.boolean("i"));

  struct Bad {
    Result<std::string> got;
    const char* text;
  };
  auto as_text = [](auto res) -> Result<std::string> {
    if (res) return std::string("decoded");
    return Err{res.error()};
  };
  const Bad cases[] = {
      {as_text(r.text("missing")), "no column found for name: missing"},
      {as_text(r.text("i")),
       "error occurred while decoding column \"i\": mismatched types; expected TEXT, found INTEGER"},
      {as_text(r.int64("t")),
       "error occurred while decoding column \"t\": mismatched types; expected INTEGER, found TEXT"},
      {as_text(r.int64("r")),
       "error occurred while decoding column \"r\": mismatched types; expected INTEGER, found REAL"},
      {as_text(r.optional_text("b")),
       "error occurred while decoding column \"b\": mismatched types; expected TEXT, found BLOB"},
  };
  for (const Bad& b : cases) {
    ASSERT_FALSE(b.got);
    EXPECT_EQ(b.got.error(), b.text);
  }
}

TEST_F(ConnectionTest, BoundValuesAreStoredAsGivenNeverAsSql) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE t (a TEXT, b INTEGER, c BLOB, d REAL);"));
  std::string hostile = "x'); DROP TABLE t; --";
  std::optional<std::string> none;
  ASSERT_TRUE(c().execute("INSERT INTO t VALUES (?, ?, ?, ?)", {hostile, 42, Blob{}, none}));
  auto row = c().fetch_optional("SELECT a, b, typeof(c) AS ct, d FROM t");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->text("a"), hostile);
  EXPECT_EQ(*(*row)->int64("b"), 42);
  EXPECT_EQ(*(*row)->text("ct"), "blob");  // an empty blob stays a blob
  EXPECT_EQ(*(*row)->optional_real("d"), std::nullopt);

  Result<Statement> named = c().prepare("SELECT :v + 1 AS x");
  ASSERT_TRUE(named);
  ASSERT_TRUE(named->bind(":v", 4));
  auto one = named->fetch_optional();
  EXPECT_EQ(*(*one)->int64("x"), 5);

  EXPECT_FALSE(c().execute("INSERT INTO t VALUES (?, ?, ?, ?)", {1}));  // wrong number of values
  EXPECT_FALSE(c().prepare("SELECT 1; SELECT 2"));                      // one statement per prepare

  // Values lent to one run are read in place and are gone from the statement afterwards.
  Result<Statement> insert = c().prepare("INSERT INTO t (a, c) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  {
    std::string lent = "lent text";
    const Blob blob{1, 2, 3};
    const Param values[] = {lent, blob};
    ASSERT_TRUE(insert->run_with(values));
  }
  const Param too_few[] = {1};
  EXPECT_FALSE(insert->run_with(too_few));
  ASSERT_TRUE(insert->run());
  auto rows = c().fetch_all("SELECT a, typeof(c) AS ct FROM t WHERE rowid > 1 ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].text("a"), "lent text");
  EXPECT_EQ(*(*rows)[0].text("ct"), "blob");
  EXPECT_EQ(*(*rows)[1].optional_text("a"), std::nullopt) << "nothing lent stays bound";
}

TEST_F(ConnectionTest, BatchStopsAtFirstFailureAndKeepsWhatRan) {
  Result<void> r = c().execute_batch(
      "CREATE TABLE a (x); INSERT INTO a VALUES (1); INSERT INTO nowhere VALUES (2); INSERT INTO a VALUES "
      "(3);");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(*c().fetch_one_int("SELECT COUNT(*) FROM a"), 1);
  EXPECT_TRUE(c().execute_batch("  -- only a comment\n"));
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE a (x);"));
  {
    Transaction tx = std::move(*c().transaction());
    ASSERT_TRUE(c().execute("INSERT INTO a VALUES (1)"));
  }
  EXPECT_EQ(*c().fetch_one_int("SELECT COUNT(*) FROM a"), 0);
  EXPECT_TRUE(c().autocommit());
  {
    Transaction tx = std::move(*c().transaction());
    ASSERT_TRUE(c().execute("INSERT INTO a VALUES (2)"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(*c().fetch_one_int("SELECT COUNT(*) FROM a"), 1);
}

TEST_F(ConnectionTest, FetchOneIntNeedsAnIntegerRow) {
  EXPECT_EQ(*c().fetch_one_int("SELECT 41 + 1"), 42);
  EXPECT_FALSE(c().fetch_one_int("SELECT 'x'"));
  EXPECT_FALSE(c().fetch_one_int("SELECT 1 WHERE 0"));
}

// A text prepared again takes the statement an earlier prepare of it left, reset and unbound.
TEST_F(ConnectionTest, ATextPreparedAgainStartsAfreshWithItsOwnValues) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE a (x, y); INSERT INTO a VALUES (1, 'one'), (2, 'two'), (3, 'three');"));
  const std::string_view pick = "SELECT x FROM a WHERE x >= ?1 ORDER BY x";
  {
    Statement s = std::move(*c().prepare(pick));
    ASSERT_TRUE(s.bind(1, Param(std::int64_t{2})));
    ASSERT_TRUE(*s.step());  // left on its first row
  }
  EXPECT_TRUE(c().autocommit());
  Result<std::vector<Row>> rows = c().fetch_all(pick, {Param(std::int64_t{1})});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u) << "from the first row, with the new value";
  {
    Statement unbound = std::move(*c().prepare(pick));
    EXPECT_FALSE(*unbound.step()) << "no value is left bound";
  }
  // Two statements of one text at once, each on its own rows.
  {
    Statement first = std::move(*c().prepare(pick));
    Statement second = std::move(*c().prepare(pick));
    ASSERT_TRUE(first.bind(1, Param(std::int64_t{3})));
    ASSERT_TRUE(second.bind(1, Param(std::int64_t{1})));
    ASSERT_TRUE(*first.step());
    ASSERT_TRUE(*second.step());
    EXPECT_EQ(*first.row().int64("x"), 3);
    EXPECT_EQ(*second.row().int64("x"), 1);
  }
  // The table's new column shows in the text prepared before it was added.
  ASSERT_TRUE(c().fetch_all("SELECT * FROM a"));
  ASSERT_TRUE(c().execute_batch("ALTER TABLE a ADD COLUMN z DEFAULT 'zed';"));
  auto row = c().fetch_optional("SELECT * FROM a");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(**row).text("z"), "zed");
  // A refused text is refused every time.
  EXPECT_FALSE(c().prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(c().prepare("SELECT 1; SELECT 2"));
  // A statement that outlives its connection still ends cleanly.
  Statement late = std::move(*c().prepare(pick));
  conn_.reset();
  EXPECT_EQ(late.column_count(), 1);
}

// What a connection keeps of its ended statements stays within its bytes, whatever texts it was
// given: a statement of an IN list of thousands of values (megabytes) is not kept at all, and
// texts of a few dozen KiB each only up to the bound, while a short text is still kept.
TEST_F(ConnectionTest, TheKeptStatementsStayWithinTheirBytes) {
  ASSERT_TRUE(c().execute_batch("CREATE TABLE s (id TEXT PRIMARY KEY, name, type, host, port);"));
  const std::string_view short_text = "SELECT name FROM s WHERE id = ?";
  ASSERT_TRUE(c().fetch_all(short_text, {"x"}));
  sqlite3_stmt* kept = c().prepare(short_text)->raw();
  auto in_list = [](int values, int text) {
    std::string sql = fmt::format("SELECT id, name, type, host, port, {} AS text FROM s WHERE id IN (", text);
    for (int i = 0; i < values; ++i) sql += i == 0 ? "?" : ",?";
    return sql + ")";
  };
  struct Case {
    const char* what;
    int values, texts;
  };
  // In this order: the last case fills what may be kept, which would hide the others' growth.
  for (const Case& k :
       {Case{"one text of 30,000 values", 30'000, 1}, Case{"40 texts of 1,000 values", 1000, 40},
        Case{"40 texts of 100 values", 100, 40}}) {
    SCOPED_TRACE(k.what);
    const sqlite3_int64 before = sqlite3_memory_used();
    for (int t = 0; t < k.texts; ++t) {
      Result<Statement> s = c().prepare(in_list(k.values, t));
      ASSERT_TRUE(s) << s.error();
      ASSERT_TRUE(s->bind(1, "x"));
      ASSERT_TRUE(s->fetch_all());
    }
    EXPECT_LE(sqlite3_memory_used() - before, static_cast<sqlite3_int64>(kKeptBytesPerConnection));
    if (k.values >= 1000) {
      EXPECT_EQ(c().prepare(short_text)->raw(), kept) << "the short text was let go";
    }
  }
}

}  // namespace
}  // namespace vn::database
