/*
 * Follows query results from a row source to the JSON reply, and checks the column type names
 * shown with them. An in-memory source hands rows to assemble_rows, which caps them, makes column
 * names distinct and writes the rows as JSON text; query_response_json then wraps that text in a
 * reply. The source counts its fetches, so the tests can see how much was read as well as what
 * came out. The last two tests map the type codes of MySQL, PostgreSQL and SQL Server to names.
 */
#include "query/result_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/column_types.h"

namespace vn::query {
namespace {

using Cell = std::variant<std::monostate, std::int64_t, std::string>;

// Rows held in memory that count how many rows were fetched.
class CountedRows : public RowSource {
 public:
  CountedRows(std::vector<ColumnDescriptor> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  // The failure check comes before the end check, so a source can be made to fail even after its
  // last row. Only a delivered row raises the count; the call that reports the end does not.
  Result<bool> next_row() override {
    if (fail_at_ && fetched_ == *fail_at_) return err("Lost connection to server during query");
    if (fetched_ == rows_.size()) return false;
    current_ = fetched_++;
    return true;
  }
  // Counts the requests, so a test can prove that the columns were not asked for.
  std::vector<ColumnDescriptor> columns() override {
    ++columns_asked_;
    return columns_;
  }
  // The width is that of the current row, not of the column list, which lets a test supply rows of
  // uneven length. It is meaningful only after next_row has returned true.
  std::size_t cell_count() const override { return rows_[current_].size(); }
  void write_cell(std::size_t column, json::Writer& out) override {
    const Cell& c = rows_[current_][column];
    if (std::holds_alternative<std::monostate>(c)) {
      out.write_null();
    } else if (const auto* i = std::get_if<std::int64_t>(&c)) {
      out.write_int(*i);
    } else {
      out.write_string(std::get<std::string>(c));
    }
  }

  std::size_t fetched_ = 0;
  std::size_t columns_asked_ = 0;
  // Number of rows to deliver before next_row fails; unset means it does not fail.
  std::optional<std::size_t> fail_at_;

 private:
  std::vector<ColumnDescriptor> columns_;
  std::vector<std::vector<Cell>> rows_;
  std::size_t current_ = 0;
};

CountedRows numbered(std::size_t n) {
  std::vector<std::vector<Cell>> rows;
  // Each row holds its own index, so a value in the output tells which row it came from.
  for (std::size_t i = 0; i < n; ++i) rows.push_back({static_cast<std::int64_t>(i)});
  return CountedRows({{"n", "BIGINT"}}, std::move(rows));
}

TEST(ResultRows, EmptyResultHasNoColumns) {
  CountedRows source({{"a", "INT"}}, {});
  auto rows = assemble_rows(source);
  ASSERT_TRUE(rows);
  // With no first row the columns are never requested, and the reply lists none even though the
  // source has one.
  EXPECT_EQ(source.columns_asked_, 0u);
  EXPECT_EQ(query_response_json(*rows),
            R"({"success":true,"results":{"columns":[],"column_types":[],"column_comments":[],"rows":[],)"
            R"("truncated":false,"rows_affected":null},"error":null})");
}

// Only a whole rows value of the writer is put into a reply: rows never written stand for an
// empty result, a value left open makes a failure reply, and either reply is JSON.
TEST(ResultRows, OnlyWholeRowsTextReachesTheReply) {
  const std::string empty =
      R"({"success":true,"results":{"columns":[],"column_types":[],"column_comments":[],"rows":[],)"
      R"("truncated":false,"rows_affected":null},"error":null})";
  EXPECT_EQ(query_response_json(ResultRows()), empty);
  EXPECT_EQ(query_response_json(ResultRows::none()), empty);

  const std::string failed =
      R"({"success":false,"results":null,"error":"Failed to write query result: the rows are incomplete"})";
  // An array begun and not ended leaves the rows text incomplete, and putting that into a reply
  // would break the JSON around it.
  ResultRows open_array;
  open_array.rows.begin_array();
  EXPECT_EQ(query_response_json(open_array), failed);
  ResultRows unwritten_with_columns;  // columns but no rows text: not an empty result either
  unwritten_with_columns.columns = {"a"};
  unwritten_with_columns.column_types = {"INT"};
  unwritten_with_columns.row_count = 1;
  EXPECT_EQ(query_response_json(unwritten_with_columns), failed);

  // Without the reply envelope there is no place for an error message, so an incomplete result is
  // written as null.
  json::Writer out;
  write_query_result(out, open_array);
  EXPECT_EQ(out.text(), "null");
  json::Writer whole;
  write_query_result(whole, ResultRows());
  EXPECT_TRUE(nlohmann::json::accept(whole.text())) << whole.text();
}

// The cap bounds fetching too: the row after the cap is fetched only to learn that it exists.
TEST(ResultRows, CapAndFetching) {
  // At exactly 5000 rows the extra call reports the end, so 5000 are fetched and nothing is
  // truncated. At 5001 the extra call delivers a row, which sets the flag and is dropped. At
  // 100000 reading still stops after 5001.
  for (const auto& [n, kept, fetched, truncated] :
       std::vector<std::tuple<std::size_t, std::size_t, std::size_t, bool>>{{1, 1, 1, false},
                                                                            {5000, 5000, 5000, false},
                                                                            {5001, 5000, 5001, true},
                                                                            {100000, 5000, 5001, true}}) {
    auto source = numbered(n);
    auto rows = assemble_rows(source);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->row_count, kept) << n;
    EXPECT_EQ(source.fetched_, fetched) << n;
    EXPECT_EQ(rows->truncated, truncated) << n;
    const auto parsed = nlohmann::json::parse(rows->rows_json());
    ASSERT_EQ(parsed.size(), kept);
    // The last value kept is kept - 1, so it is the first rows that survive the cap.
    EXPECT_EQ(parsed.back()["n"], kept - 1);  // server order
  }
}

TEST(ResultRows, KeysAscendAndRepeatedNamesKeepEveryValue) {
  // The second x would become x_2, but a real column has that name, so it takes x_3. Names compare
  // exactly, which leaves X distinct from x.
  CountedRows source(
      {{"b", "INT"}, {"a", "INT"}, {"x", "INT"}, {"x", "INT"}, {"x_2", "TEXT"}, {"X", "INT"}},
      {{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::string("five"), Cell{}}});
  auto rows = assemble_rows(source);
  ASSERT_TRUE(rows);
  // The column lists stay in the server's order, with the names as sent kept beside them, while
  // the keys inside a row are sorted by byte value, which puts X before a.
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"b", "a", "x", "x_3", "x_2", "X"}));
  EXPECT_EQ(rows->source_names, (std::vector<std::string>{"b", "a", "x", "x", "x_2", "X"}));
  EXPECT_EQ(rows->column_types.size(), 6u);
  EXPECT_EQ(rows->rows_json(), R"([{"X":null,"a":2,"b":1,"x":3,"x_2":"five","x_3":4}])");
}

TEST(ResultRows, DistinctNames) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(distinct_column_names({"id", "id", "id"}), (Names{"id", "id_2", "id_3"}));
  // A name that the server sent further on is already reserved, so the repeat skips id_2 and takes
  // id_3.
  EXPECT_EQ(distinct_column_names({"id", "id", "id_2"}), (Names{"id", "id_3", "id_2"}));
  EXPECT_EQ(distinct_column_names({"id_2", "id", "id"}), (Names{"id_2", "id", "id_3"}));
  // An empty name is treated like the others: its repeat is the empty string plus _2.
  EXPECT_EQ(distinct_column_names({"", ""}), (Names{"", "_2"}));
  EXPECT_EQ(distinct_column_names({}), Names{});
}

// Comments are looked up by the server's names, so a renamed repeat still finds its comment.
TEST(ResultRows, CommentsUseTheRealNames) {
  CountedRows source({{"UserName", "VARCHAR"}, {"id", "INT"}, {"id", "INT"}, {"alias", "INT"}},
                     {{std::string("bob"), std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}});
  auto rows = assemble_rows(source);
  ASSERT_TRUE(rows);
  // The map's keys are lower case, so UserName is looked up as username. A key present without a
  // comment gives null in the reply.
  const std::map<std::string, std::optional<std::string>> map{
      {"username", "login name"}, {"id", "key"}, {"alias", std::nullopt}};
  const auto comments = collect_column_comments(rows->source_names, map);
  EXPECT_EQ(comments, (std::vector<std::optional<std::string>>{"login name", "key", "key", std::nullopt}));
  const auto reply = nlohmann::json::parse(query_response_json(*rows, comments));
  EXPECT_EQ(reply["results"]["columns"], nlohmann::json({"UserName", "id", "id_2", "alias"}));
  EXPECT_EQ(reply["results"]["column_comments"], nlohmann::json({"login name", "key", "key", nullptr}));
  EXPECT_EQ(reply["results"]["rows"][0]["id_2"], 2);
}

// Rows of another length than the columns (the Oracle and Dameng row loops): the shorter decides.
TEST(ResultRows, CellsPairWithNamesUpToTheShorterList) {
  CountedRows source({{"a", "Number"}, {"b", "Number"}},
                     {{std::int64_t{1}}, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}});
  auto rows = assemble_rows(source);
  ASSERT_TRUE(rows);
  // A missing cell leaves its key out rather than writing null, and a cell beyond the last column
  // is dropped.
  EXPECT_EQ(rows->rows_json(), R"([{"a":1},{"a":1,"b":2}])");
}

TEST(ResultRows, BadBytesAndFetchErrors) {
  // Both the column name and the cell hold bytes that are not valid UTF-8, which would make the
  // reply unreadable as JSON. The lone e9 comes out as U+FFFD, the bytes ef bf bd.
  CountedRows source({{"n\xff", "TEXT"}}, {{std::string("caf\xe9")}});
  auto rows = assemble_rows(source);
  ASSERT_TRUE(rows);
  const auto reply = query_response_json(*rows);
  EXPECT_TRUE(nlohmann::json::accept(reply));
  EXPECT_NE(reply.find("caf\xef\xbf\xbd"), std::string::npos);

  auto failing = numbered(10);
  // Rows 0 to 3 arrive and the next fetch fails. The whole result is then the error, and the four
  // rows already read are not returned.
  failing.fail_at_ = 4;
  auto failed = assemble_rows(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Lost connection to server during query");
}

TEST(ColumnTypes, MySql) {
  // The code alone does not settle the name. 0x01 is BOOLEAN at length 1, signed or not, and
  // TINYINT at other lengths. The binary flag turns VARCHAR into VARBINARY and TEXT into BLOB, and
  // it wins over the enum flag when both are set. An unlisted code gives UNKNOWN.
  const struct {
    std::uint8_t code;
    std::uint32_t flags;
    std::uint64_t length;
    std::string_view name;
  } cases[] = {
      {0x01, 0, 1, "BOOLEAN"},
      {0x01, kMySqlUnsignedFlag, 1, "BOOLEAN"},
      {0x01, 0, 4, "TINYINT"},
      {0x01, kMySqlUnsignedFlag, 3, "TINYINT UNSIGNED"},
      {0x03, kMySqlUnsignedFlag, 10, "INT UNSIGNED"},
      {0x03, 0, 11, "INT"},
      {0x08, kMySqlUnsignedFlag, 20, "BIGINT UNSIGNED"},
      {0x09, 0, 8, "MEDIUMINT"},
      {0x00, 0, 10, "DECIMAL"},
      {0xF6, 0, 10, "DECIMAL"},
      {0xFD, kMySqlBinaryFlag, 10, "VARBINARY"},
      {0xFD, 0, 10, "VARCHAR"},
      {0x0F, 0, 10, "VARCHAR"},
      {0xFC, kMySqlBinaryFlag, 65535, "BLOB"},
      {0xFC, 0, 65535, "TEXT"},
      {0xF9, kMySqlBinaryFlag, 255, "TINYBLOB"},
      {0xFB, 0, 1, "LONGTEXT"},
      {0xFE, kMySqlBinaryFlag | kMySqlEnumFlag, 1, "BINARY"},
      {0xFE, kMySqlEnumFlag, 1, "ENUM"},
      {0xFE, 0, 1, "CHAR"},
      {0xF5, 0, 0, "JSON"},
      {0x0C, 0, 19, "DATETIME"},
      {0x07, 0, 19, "TIMESTAMP"},
      {0x0D, 0, 4, "YEAR"},
      {0xFF, 0, 0, "GEOMETRY"},
      {0x06, 0, 0, "NULL"},
      {0x0E, 0, 0, "UNKNOWN"},
  };
  // The code is cast to int for the failure message because a uint8_t would print as a character.
  for (const auto& c : cases)
    EXPECT_EQ(mysql_column_type_name(c.code, c.flags, c.length), c.name) << int(c.code);
}

TEST(ColumnTypes, PostgresAndSqlServer) {
  // A leading underscore marks an array type in PostgreSQL's catalog, and it becomes a trailing
  // pair of brackets.
  EXPECT_EQ(postgres_column_type_name(1007, "_int4"), "INT4[]");
  EXPECT_EQ(postgres_column_type_name(1042, "bpchar"), "CHAR");
  EXPECT_EQ(postgres_column_type_name(1043, "varchar"), "VARCHAR");
  EXPECT_EQ(postgres_column_type_name(1184, "timestamptz"), "TIMESTAMPTZ");
  // The internal one-byte type keeps its quotes, which tell it apart from CHAR, the name given to
  // bpchar.
  EXPECT_EQ(postgres_column_type_name(18, "char"), "\"CHAR\"");
  EXPECT_EQ(postgres_column_type_name(1002, "_char"), "\"CHAR\"[]");
  EXPECT_EQ(postgres_column_type_name(2278, "void"), "VOID");
  // Types without a display name of their own keep the catalog's spelling, so xml and the
  // user-defined mood stay in lower case. With no name to fall back on, the result is a question
  // mark.
  EXPECT_EQ(postgres_column_type_name(142, "xml"), "xml");
  EXPECT_EQ(postgres_column_type_name(70000, "mood"), "mood");
  EXPECT_EQ(postgres_column_type_name(70000, ""), "?");
  // SQL Server types are looked up by their one-byte protocol code, and an unmapped code gives
  // Unknown.
  EXPECT_EQ(sqlserver_column_type_name(0xA7), "BigVarChar");
  EXPECT_EQ(sqlserver_column_type_name(0xE7), "NVarchar");
  EXPECT_EQ(sqlserver_column_type_name(0x26), "Intn");
  EXPECT_EQ(sqlserver_column_type_name(0x6E), "Money");
  EXPECT_EQ(sqlserver_column_type_name(0x2B), "DatetimeOffsetn");
  EXPECT_EQ(sqlserver_column_type_name(0x00), "Unknown");
}

}  // namespace
}  // namespace vn::query
