#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "kinds/postgresql/rows.h"
#include "kinds/postgresql/values.h"

namespace vn::postgresql {
namespace {

// A one-row result as libpq gives it in single-row mode: text, bytea (binary) and int4 (text
// form) columns, nothing for NULL.
PGresult* one_row(const std::vector<std::optional<std::string>>& values) {
  PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_SINGLE_TUPLE);
  PGresAttDesc columns[3] = {{const_cast<char*>("name"), 0, 0, 1, 25, -1, -1},
                             {const_cast<char*>("bytes"), 0, 0, 1, 17, -1, -1},
                             {const_cast<char*>("n"), 0, 0, 0, 23, 4, -1}};
  EXPECT_TRUE(PQsetResultAttrs(r, 3, columns));
  for (int c = 0; c < static_cast<int>(values.size()); ++c) {
    const auto& v = values[static_cast<std::size_t>(c)];
    EXPECT_TRUE(PQsetvalue(r, 0, c, v ? const_cast<char*>(v->data()) : nullptr,
                           v ? static_cast<int>(v->size()) : -1));
  }
  return r;
}

TEST(PostgresRows, ValuesAreKeptAsTheyCameAndTheirMemoryIsCounted) {
  const std::string big(100 << 10, 'b');  // larger than the rows' shared blocks
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::vector<std::optional<std::string>> values;
  };
  std::vector<Case> cases = {
      {{std::string(""), std::nullopt, std::string("7")}},
      {{std::nullopt, with_nul, std::string("-1")}},
      {{big, big, std::nullopt}},
      {{std::string("short"), std::string(""), std::string("12")}},
  };
  // Many rows of 200 bytes after them, across many shared blocks.
  for (int i = 0; i < 10'000; ++i)
    cases.push_back({{std::string(200, static_cast<char>('a' + i % 26)), std::nullopt, std::to_string(i)}});
  PgRows rows;
  std::size_t value_bytes = 0;
  for (const auto& c : cases) {
    PGresult* r = one_row(c.values);
    rows.add(r);
    PQclear(r);  // nothing of the result is needed once the row is copied
    for (const auto& v : c.values) value_bytes += v ? v->size() : 0;
  }
  ASSERT_EQ(rows.size(), cases.size());
  ASSERT_EQ(rows.columns().size(), 3u);
  EXPECT_EQ(rows.columns()[1].name, "bytes");
  EXPECT_EQ(rows.columns()[1].type, 17u);
  EXPECT_FALSE(rows.columns()[1].text_form);
  EXPECT_TRUE(rows.columns()[2].text_form);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const PgRow row = rows[i];
    for (int c = 0; c < 3; ++c) {
      const auto& want = cases[i].values[static_cast<std::size_t>(c)];
      if (!want) {
        EXPECT_TRUE(row.is_null(c));
        EXPECT_EQ(row.value(c), nullptr);
        EXPECT_EQ(row.length(c), -1);
        continue;
      }
      ASSERT_FALSE(row.is_null(c));
      ASSERT_EQ(row.length(c), static_cast<int>(want->size()));
      EXPECT_EQ(std::string(row.value(c), want->size()), *want);
      EXPECT_EQ(row.value(c)[want->size()], '\0');
    }
  }
  EXPECT_EQ(read_text(rows[1], 0), std::nullopt);
  EXPECT_EQ(read_text(rows[3], 0), "short");
  EXPECT_EQ(read_text(rows[3], 3), std::nullopt);  // a column the row lacks
  // What is held is the bytes and a little for each value and row, not a result per row.
  EXPECT_GE(rows.held_bytes(), value_bytes);
  EXPECT_LE(rows.held_bytes(), value_bytes + cases.size() * 3 * 16 + (std::size_t{1} << 20));
}

// Rows moved away and rows added to the store left behind each keep their own values.
TEST(PostgresRows, AStoreMovedFromStartsAfresh) {
  auto add = [](PgRows& rows, const std::string& name) {
    PGresult* r = one_row({name, std::nullopt, std::string("1")});
    rows.add(r);
    PQclear(r);
  };
  PgRows first;
  add(first, "kept");
  PgRows second = std::move(first);
  add(first, "after");
  add(second, "moved");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(read_text(first[0], 0), "after");
  EXPECT_EQ(read_text(second[0], 0), "kept");
  EXPECT_EQ(read_text(second[1], 0), "moved");
}

}  // namespace
}  // namespace vn::postgresql
