#include <gtest/gtest.h>

#include <string_view>

#include "records/float32.h"
#include "search/scoring.h"

namespace vn::search {
namespace {

using namespace std::string_view_literals;

TEST(Scoring, WorkedValuesAndEdges) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view query;
    std::string_view json;
  };
  const Case cases[] = {
      {"Orders", "db.Orders", "ORDERS", "100.0"},
      {"users", "app.users", "user", "92.0"},
      {"order_items", "shop.public.order_items", "order", "86.818184"},
      {"users", "app.users", "ser", "82.0"},
      {"customer_orders", "shop.public.customer_orders", "order", "73.333336"},
      {"abc", "x.y.abc_def", "abc_d", "52.727272"},
      {"t_log", "archive.orders.t_log", "orders", "52.0"},
      {"tmp", "db.schema.tmp_orders", "orders", "50.0"},
      {"abc", "x", "zz", "0.0"},
      {"order:42", "DB3", "order", "89.375"},
      {"", "", "", "100.0"},
      {"abc", "", "", "80.0"},
      {"x", "", "zz", "0.0"},
      // Lower case of other byte lengths: ΩΩ (6 bytes) lowers to ωω (4); the ratio is held at 1,
      // so a prefix stays <= 95 and a containment <= 90 (unheld: 98 and 91.1).
      {"\xCF\x89\xCF\x89"
       "a",
       "", "\xE2\x84\xA6\xE2\x84\xA6", "95.0"},
      {"a\xCF\x89\xCF\x89\xCF\x89\xCF\x89", "", "\xE2\x84\xA6\xE2\x84\xA6\xE2\x84\xA6\xE2\x84\xA6",
       "87.77778"},
      {"\xC4\xB0", "", "i", "87.5"},  // İ lowers to i and a combining dot
      // Ill-formed bytes and NUL are scored, not refused.
      {"a\0b"sv, "", "b", "73.333336"},
      {"\xFF"
       "abc",
       "", "abc", "77.5"},
  };
  for (const auto& c : cases) {
    const float score = score_search_match(c.name, c.path, c.query);
    EXPECT_EQ(records::f32_text(score), c.json) << c.name << " / " << c.path << " / " << c.query;
    EXPECT_GE(score, 0.0f);
    EXPECT_LE(score, 100.0f);
  }
}

}  // namespace
}  // namespace vn::search
