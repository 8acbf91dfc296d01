/*
 * Checks the MySQL kind's statement building, its connection parameters and its reading of
 * catalogue rows, with hand-built inputs and no server. One half compares generated SQL text
 * exactly: quoted names, hexadecimal values, and the lookup of column comments. The other half
 * fills a TextResult as if a server had answered and hands it to a mapper, so cells that are null,
 * not UTF-8 or of another type can be tried at will. A TextResult pairs its columns, which carry a
 * type and flags, with rows of optional strings; the mappers look at both, so changing a column's
 * type or flags changes how the same cells read.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kinds/mysql/catalogue.h"
#include "kinds/mysql/client.h"
#include "kinds/mysql/column_comments.h"
#include "kinds/mysql/connector.h"
#include "kinds/mysql/text_result.h"

namespace vn::kinds::mysql {
namespace {

TEST(MySqlStatements, QuotesNamesWithBackticksDoubled) {
  EXPECT_EQ(quote_mysql_identifier("a`b"), "`a``b`");
  EXPECT_EQ(quote_mysql_identifier("`"), "````");
  EXPECT_EQ(quote_mysql_identifier(""), "``");
  // The explicit length keeps the zero byte, at which a plain literal would end: three bytes go in
  // and five come out.
  EXPECT_EQ(quote_mysql_identifier(std::string("x\0y", 3)), std::string("`x\0y`", 5));
}

// The program's own values go into its statements as hexadecimal literals, which read the same
// whether or not the session takes backslashes as escapes.
TEST(MySqlStatements, ValuesBecomeHexadecimalLiterals) {
  EXPECT_EQ(text_literal(""), "_utf8mb4 X''");
  // The quote and the backslash become the plain digits 27 and 5C, so neither can end the literal
  // or escape anything.
  EXPECT_EQ(text_literal("x'\\"), "_utf8mb4 X'78275C'");
  EXPECT_EQ(text_literal(std::string("\0\xff", 2)), "_utf8mb4 X'00FF'");
  // Only the first and last question marks are placeholders; the ones inside quotes and backticks
  // are copied through. Two values therefore satisfy a text with four marks.
  EXPECT_EQ(*with_quoted_values("SELECT ?, '?', `?` FROM t WHERE a = ?", {"a", "b"}),
            "SELECT _utf8mb4 X'61', '?', `?` FROM t WHERE a = _utf8mb4 X'62'");
}

// One part per table the columns name, none for a column of no table; each column's comment by
// its database, table and column, the table's case ignored only where no table of those very
// names was listed.
TEST(MySqlStatements, ColumnCommentsByTheTablesTheResultNames) {
  // Five sources give three SELECT parts: shop.cmt is named twice and asked for once, and x has no
  // table. The parts follow the order in which the tables first appear.
  const std::vector<ColumnSource> sources = {
      {"shop", "cmt", "a"}, {"other", "cmt", "A"},   {"", "", "x"},
      {"shop", "cmt", "b"}, {"shop", "Folded", "c"},
  };
  EXPECT_EQ(
      comments_lookup(sources),
      "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM INFORMATION_SCHEMA.COLUMNS WHERE "
      "TABLE_SCHEMA = _utf8mb4 X'73686F70' AND TABLE_NAME = _utf8mb4 X'636D74' UNION ALL "
      "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM INFORMATION_SCHEMA.COLUMNS WHERE "
      "TABLE_SCHEMA = _utf8mb4 X'6F74686572' AND TABLE_NAME = _utf8mb4 X'636D74' UNION ALL "
      "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM INFORMATION_SCHEMA.COLUMNS WHERE "
      "TABLE_SCHEMA = _utf8mb4 X'73686F70' AND TABLE_NAME = _utf8mb4 X'466F6C646564'");
  // With no table to ask about, the statement is empty.
  EXPECT_EQ(comments_lookup({{"", "", "x"}}), "");
  // Column a takes "shop a" and not the CMT row, because shop.cmt was listed exactly. Column A
  // still finds other.cmt.a, and shop.Folded.c finds SHOP.folded.C, as no exact table competes.
  TextResult rows;
  for (auto [db, table, column, comment] : std::vector<std::array<const char*, 4>>{
           {"shop", "cmt", "a", "shop a"},
           {"shop", "CMT", "a", "the other case"},
           {"shop", "cmt", "b", ""},
           {"other", "cmt", "a", "other a"},
           {"SHOP", "folded", "C", "folded c"},
       })
    rows.rows.push_back({std::string(db), std::string(table), std::string(column), std::string(comment)});
  // An empty comment that was listed stays an empty string, while a column without a table gives
  // nullopt.
  const std::vector<std::optional<std::string>> expected = {"shop a", "other a", std::nullopt, "",
                                                            "folded c"};
  EXPECT_EQ(comments_of(sources, rows), expected);
  EXPECT_EQ(comments_of(sources, TextResult{}), std::vector<std::optional<std::string>>(sources.size()));
}

TEST(MySqlStatements, ConnectionParameters) {
  EXPECT_EQ(parse_connect_params(std::nullopt)->tls, TlsMode::preferred);
  // The value is percent-decoded, so %2F becomes a slash; the mode is accepted in lower case here
  // and in upper case below.
  auto p = parse_connect_params("ssl-mode=verify_identity&ssl-ca=%2Fetc%2Fca.pem");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tls, TlsMode::verify_identity);
  EXPECT_EQ(p->ssl_ca, "/etc/ca.pem");
  EXPECT_EQ(parse_connect_params("ssl-mode=DISABLED")->tls, TlsMode::disabled);
  EXPECT_EQ(parse_connect_params("allowPublicKeyRetrieval=true").error(),
            "unknown connection parameter: allowPublicKeyRetrieval");
  EXPECT_EQ(parse_connect_params("ssl-mode=sometimes").error(),
            "invalid value of connection parameter ssl-mode: sometimes");
}

// Rows chosen for their edges: a full row, the default text NULL in three spellings, null cells,
// and a Null cell that is not UTF-8.
TextResult describe_rows() {
  TextResult r;
  for (const char* n : {"Field", "Type", "Null", "Key", "Default", "Extra"}) r.columns.push_back({n, 253, 0});
  r.rows = {
      {"id", "int(11)", "NO", "PRI", std::nullopt, "auto_increment"},
      {"a", "varchar(5)", "YES", "", "NULL", ""},
      {"b", "int", "yes", "", "null", ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "NULL ", std::nullopt},
      {"c", "int", std::string("\xff"), "MUL", "", ""},
  };
  return r;
}

TEST(MySqlStatements, ColumnRowsTakeTheDefaultOfAnUnreadableCell) {
  auto cols = map_column_rows(describe_rows());
  ASSERT_EQ(cols.size(), 5u);
  // Extra is joined to the type with one space.
  EXPECT_EQ(cols[0].data_type, "int(11) auto_increment");
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_EQ(cols[0].key, "PRI");
  EXPECT_EQ(cols[0].default_value, std::nullopt);
  EXPECT_TRUE(cols[1].nullable);
  EXPECT_EQ(cols[1].key, std::nullopt);
  // Only the exact text "NULL" counts as no default; "null" and "NULL " with its trailing space
  // are kept as they are.
  EXPECT_EQ(cols[1].default_value, std::nullopt);
  // The match with YES is exact, so "yes" reads as not nullable.
  EXPECT_FALSE(cols[2].nullable);
  EXPECT_EQ(cols[2].default_value, "null");
  EXPECT_EQ(cols[3].name, "");
  EXPECT_EQ(cols[3].data_type, "");
  EXPECT_TRUE(cols[3].nullable);
  EXPECT_EQ(cols[3].default_value, "NULL ");
  EXPECT_TRUE(cols[4].nullable);  // not UTF-8: counts as YES
  // A cell of a type that is not text is unreadable too.
  TextResult numeric = describe_rows();
  // The cell still holds "id"; the column's type alone makes it read as empty.
  numeric.columns[0].type = 8;
  EXPECT_EQ(map_column_rows(numeric)[0].name, "");
}

TEST(MySqlStatements, IndexRowsGroupedAndOrdered) {
  TextResult r;
  r.columns = {{"Table", 253, 0},
               {"Non_unique", 8, 0},
               {"Key_name", 253, 0},
               {"Seq_in_index", 8, 0},
               {"Column_name", 253, 0}};
  // A null pointer has to become nullopt before any std::string is made, since constructing one
  // from a null pointer is undefined.
  auto row = [](const char* non_unique, const char* name, std::optional<std::string> column) {
    return std::vector<std::optional<std::string>>{
        "t", non_unique ? std::optional<std::string>(non_unique) : std::nullopt, name, "1",
        std::move(column)};
  };
  r.rows = {row("1", "a2", "x"),       row("0", "b1", "y"),
            row("0", "PRIMARY", "id"), row("0", "a1", "z"),
            row("1", "Z2", "w"),       row("0", "a1", "v"),
            row(nullptr, "n", "q"),    row("0", "expr", std::nullopt),
            row("0", "primary", "p"),  row("x", "bad", "k")};
  auto idx = map_index_rows(r);
  // PRIMARY leads, then the unique indexes, then the others, each group in byte order, which puts
  // "Z2" before "a2". A Non_unique cell that is null or "x" puts its index among the others.
  std::vector<std::string> names;
  for (const auto& i : idx) names.push_back(i.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"PRIMARY", "a1", "b1", "expr", "primary", "Z2", "a2", "bad", "n"}));
  // Both rows of a1 carry sequence 1, so z before v is the order of the rows, not of the alphabet.
  EXPECT_EQ(idx[1].columns, (std::vector<std::string>{"z", "v"}));
  // A null column name keeps its place as an empty string.
  EXPECT_EQ(idx[3].columns, (std::vector<std::string>{""}));
  EXPECT_FALSE(idx[4].is_primary);
  // Non_unique sent unsigned counts as not unique.
  r.columns[1].flags = 0x20;
  EXPECT_FALSE(map_index_rows(r)[1].is_unique);
}

// The list depends on the kind, so sys is a system database for mysql and an ordinary one for
// oceanbase; case matters.
TEST(MySqlStatements, SystemDatabasesByKind) {
  EXPECT_TRUE(is_system_database(Kind::mysql, "sys"));
  EXPECT_FALSE(is_system_database(Kind::mysql, "Sys"));
  EXPECT_TRUE(is_system_database(Kind::mysql, "performance_schema"));
  EXPECT_FALSE(is_system_database(Kind::oceanbase, "sys"));
  EXPECT_FALSE(is_system_database(Kind::oceanbase, "performance_schema"));
  EXPECT_TRUE(is_system_database(Kind::oceanbase, "oceanbase"));
}

TEST(MySqlStatements, FirstColumnNamesSkipNullAndNonUtf8) {
  TextResult r;
  r.columns = {{"Database", 253, 0x80}};
  r.rows = {{"b"}, {std::nullopt}, {std::string("\xff")}, {"a"}};
  // The names keep the order of the rows; they are not sorted.
  EXPECT_EQ(first_column_names(r), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace vn::kinds::mysql
