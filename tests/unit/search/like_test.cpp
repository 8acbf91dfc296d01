#include <gtest/gtest.h>

#include <sqlite3.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "database/like.h"

namespace vn::search::testing {
namespace {

using namespace std::string_literals;

// Texts without a NUL: the database's LIKE answers as SQLite's own, byte for byte of the rules
// (ASCII case, "_" over multi-byte and ill-formed sequences, runs of wildcards).
TEST(Like, AnswersAsSqlitesOwnWhereNoNulStands) {
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "A",
                                          "abc",
                                          "ABC",
                                          "a_c",
                                          "a%c",
                                          "order_items",
                                          "OrderXItems",
                                          "ÄÖÜ",
                                          "äöü",
                                          "日本語",
                                          "\xFF\xFE",
                                          "\xC3",
                                          "\xC3(",
                                          "\xE0\x83\xA9t",
                                          "\xED\xA0\x80",
                                          "\xEF\xBF\xBF",
                                          "\xA9",
                                          "aaaaab",
                                          "Ω",
                                          "ω"};
  const std::vector<std::string> patterns = {
      "",   "%",    "_",     "%%",    "__",     "%_",    "_%",           "a",
      "A%", "%C",   "a_c",   "%a%c%", "a%%c",   "%b%",   "%B%",          "ä%",
      "Ä%", "_öü",  "%本%",  "___",   "%\xFF%", "\xC3%", "%\xA9",        "%\xEF\xBF\xBD%",
      "_t", "%a%b", "%%%%b", "a_%_b", "%ω%",    "%Ω%",   "%_%_%_%_%_%_%"};
  for (const auto& p : patterns)
    for (const auto& t : texts)
      EXPECT_EQ(database::like_match(p, t), sqlite3_strlike(p.c_str(), t.c_str(), 0) == 0)
          << "pattern '" << p << "' text '" << t << "'";
}

// The same over texts and patterns drawn from pieces that make LIKE work hard: wildcards next
// to each other, letters in both cases, lead and continuation bytes alone and together.
TEST(Like, AnswersAsSqlitesOwnOverDrawnTexts) {
  const char* const pieces[] = {
      "a",       "A", "b", "Z", "%", "_", "\xC3", "\xA9", "\xC3\xA9", "\xE6\x97\xA5", "\xFF", "\xED\xA0\x80",
      "\xC0\x80"};
  std::mt19937 draw(35);
  auto text = [&](bool wildcards) {
    std::string out;
    const int n = static_cast<int>(draw() % 7);
    for (int i = 0; i < n; ++i) {
      std::string_view piece = pieces[draw() % std::size(pieces)];
      if (!wildcards && (piece == "%" || piece == "_")) piece = "b";
      out += piece;
    }
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string p = text(true), t = text(draw() % 4 == 0);
    ASSERT_EQ(database::like_match(p, t), sqlite3_strlike(p.c_str(), t.c_str(), 0) == 0)
        << "pattern '" << p << "' text '" << t << "'";
  }
}

// A NUL is a character like any other, in the pattern and in the text, in the matcher and in
// the statements' LIKE.
TEST(Like, ReadsBothTextsToTheirLength) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"%db1\0zzz%"s, "db1", false},
      {"%db1\0zzz%"s, "db1\0zzz"s, true},
      {"%DB1\0ZZZ%"s, "x.db1\0zzz.y"s, true},
      {"db1\0"s, "db1", false},
      {"%\0%"s, "abc", false},
      {"%\0%"s, "a\0c"s, true},
      {"a_c", "a\0c"s, true},
      {"%c%", "a\0c"s, true},
      {"a", "a\0"s, false},
      {"a%", "a\0"s, true},
      {"\0"s, "\0"s, true},
      {"%\0"s, ""s, false},
  };
  auto conn = database::Connection::open(":memory:", database::OpenMode::read_write_create);
  ASSERT_TRUE(conn) << conn.error();
  for (const auto& c : cases) {
    EXPECT_EQ(database::like_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    auto in_statement = conn->fetch_one_int("SELECT ? LIKE ?", {c.text, c.pattern});
    ASSERT_TRUE(in_statement) << in_statement.error();
    EXPECT_EQ(*in_statement, c.match ? 1 : 0) << c.pattern << " / " << c.text << " in a statement";
  }
  auto others = conn->fetch_one_int(
      "SELECT (NULL LIKE 'a') IS NULL AND ('a' LIKE NULL) IS NULL AND 5 LIKE '5' AND 'x' LIKE 'X'");
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(*others, 1);
}

}  // namespace
}  // namespace vn::search::testing
