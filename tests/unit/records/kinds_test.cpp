/*
 * Holds the table of data source kinds to its rules: names are unique and read back by exact text,
 * and default ports are nonzero.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "records/kinds.h"

namespace vn::records {
namespace {

TEST(Kinds, EachKindIsDescribedOnceAndReadBackByItsExactText) {
  std::set<std::string_view> names;
  for (const auto& k : kKinds) {
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    EXPECT_EQ(parse_kind(k.name), k.kind);
    // Comparing addresses shows that describe returns the table's own entry, not a copy.
    EXPECT_EQ(&describe(k.kind), &k);
    EXPECT_NE(k.default_port, 0) << k.name;
  }
  EXPECT_EQ(names.size(), 11u);
  for (std::string_view other : {"MySQL", " redis", "redis ", "", "mongodb"}) {
    EXPECT_EQ(parse_kind(other), std::nullopt) << other;
  }
  EXPECT_TRUE(describe(DataSourceKind::redis).caches_key_names);
  EXPECT_FALSE(describe(DataSourceKind::kafka).caches_key_names);
}

}  // namespace
}  // namespace vn::records
