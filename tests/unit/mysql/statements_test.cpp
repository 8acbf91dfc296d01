#include <gtest/gtest.h>

#include "kinds/mysql/catalogue.h"
#include "kinds/mysql/client.h"
#include "kinds/mysql/connector.h"

namespace vn::kinds::mysql {
namespace {

TEST(MySqlStatements, QuotesNamesWithBackticksDoubled) {
  EXPECT_EQ(quote_mysql_identifier("a`b"), "`a``b`");
  EXPECT_EQ(quote_mysql_identifier("`"), "````");
  EXPECT_EQ(quote_mysql_identifier(""), "``");
  EXPECT_EQ(quote_mysql_identifier(std::string("x\0y", 3)), std::string("`x\0y`", 5));
}

TEST(MySqlStatements, TargetTableOfAStatement) {
  const struct {
    const char* statement;
    std::optional<std::string> table;
  } cases[] = {
      {"select * from `users` where id = 1", "USERS"},
      {"  SELECT FROM_UNIXTIME(t) FROM x", "_UNIXTIME(T)"},
      {"DESCRIBE orders", "ORDERS"},
      {"desc `Orders`", "ORDERS"},
      {"SHOW TABLE STATUS", "STATUS"},
      {"SHOW CREATE TABLE t", std::nullopt},
      {"SHOW COLUMNS FROM t", "T"},
      {"SELECT 1", std::nullopt},
      {"SELECT * FROM shop.t", "SHOP.T"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_target_table(c.statement, "test"), c.table) << c.statement;
}

// The name as written goes to the server only when it is the same bytes as the upper-cased one,
// character for character; where upper-casing changed a length before it, there is none.
TEST(MySqlStatements, TargetTableAsWritten) {
  const struct {
    const char* statement;
    std::optional<std::string> upper, as_written;
  } cases[] = {
      {"select * from `users` where id = 1", "USERS", "users"},
      {"desc `Orders`", "ORDERS", "Orders"},
      {"SHOW TABLE Mixed_Case", "MIXED_CASE", "Mixed_Case"},
      {"SELECT '名字' AS n FROM Ünïcode", "ÜNÏCODE", "Ünïcode"},
      {"SELECT 'straße' FROM Tab", "TAB", "Tab"},           // ß becomes SS: two bytes both
      {"SELECT '\xef\xac\x80' FROM Tab", "TAB", std::nullopt},  // the ligature ff, three bytes, becomes FF
      {"SELECT 'ı' FROM Tab", "TAB", std::nullopt},           // the dotless i, two bytes, becomes I
      {"SELECT 1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = target_table_of(c.statement);
    ASSERT_EQ(name.has_value(), c.upper.has_value()) << c.statement;
    if (!name) continue;
    EXPECT_EQ(name->upper, *c.upper) << c.statement;
    EXPECT_EQ(name->as_written, c.as_written) << c.statement;
  }
}

TEST(MySqlStatements, ConnectionParameters) {
  EXPECT_EQ(parse_connect_params(std::nullopt)->tls, TlsMode::preferred);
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
  EXPECT_EQ(cols[0].data_type, "int(11) auto_increment");
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_EQ(cols[0].key, "PRI");
  EXPECT_EQ(cols[0].default_value, std::nullopt);
  EXPECT_TRUE(cols[1].nullable);
  EXPECT_EQ(cols[1].key, std::nullopt);
  EXPECT_EQ(cols[1].default_value, std::nullopt);
  EXPECT_FALSE(cols[2].nullable);
  EXPECT_EQ(cols[2].default_value, "null");
  EXPECT_EQ(cols[3].name, "");
  EXPECT_EQ(cols[3].data_type, "");
  EXPECT_TRUE(cols[3].nullable);
  EXPECT_EQ(cols[3].default_value, "NULL ");
  EXPECT_TRUE(cols[4].nullable);  // not UTF-8: counts as YES
  // A cell of a type that is not text is unreadable too.
  TextResult numeric = describe_rows();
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
  std::vector<std::string> names;
  for (const auto& i : idx) names.push_back(i.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"PRIMARY", "a1", "b1", "expr", "primary", "Z2", "a2", "bad", "n"}));
  EXPECT_EQ(idx[1].columns, (std::vector<std::string>{"z", "v"}));
  EXPECT_EQ(idx[3].columns, (std::vector<std::string>{""}));
  EXPECT_FALSE(idx[4].is_primary);
  // Non_unique sent unsigned counts as not unique.
  r.columns[1].flags = 0x20;
  EXPECT_FALSE(map_index_rows(r)[1].is_unique);
}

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
  EXPECT_EQ(first_column_names(r), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace vn::kinds::mysql
