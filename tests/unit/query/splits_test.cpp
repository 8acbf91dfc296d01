#include "query/splits.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vn::query {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Splits, VersionParts) {
  EXPECT_EQ(split_version_parts("8.0.36"), (Pieces{"8", "0", "36"}));
  EXPECT_EQ(split_version_parts("8."), (Pieces{"8", ""}));
  EXPECT_EQ(split_version_parts(".5"), (Pieces{"", "5"}));
  EXPECT_EQ(split_version_parts("1..2"), (Pieces{"1", "", "2"}));
  EXPECT_EQ(split_version_parts(""), (Pieces{""}));
  EXPECT_EQ(split_version_parts("7"), (Pieces{"7"}));
}

TEST(Splits, HostPort) {
  EXPECT_EQ(split_host_port("broker:9092"), (Pieces{"9092", "broker"}));
  EXPECT_EQ(split_host_port("a:b:9092"), (Pieces{"9092", "a:b"}));
  EXPECT_EQ(split_host_port("broker"), (Pieces{"broker"}));
  EXPECT_EQ(split_host_port("broker:"), (Pieces{"", "broker"}));
  EXPECT_EQ(split_host_port(""), (Pieces{""}));
}

TEST(Splits, Words) {
  EXPECT_EQ(split_words("  SELECT  *\tFROM\nt  "), (Pieces{"SELECT", "*", "FROM", "t"}));
  // U+3000 (ideographic space) and U+00A0 are Unicode white space; U+200B is not.
  EXPECT_EQ(split_words("a\u3000b\u00a0c\u200bd"), (Pieces{"a", "b", "c\u200bd"}));
  EXPECT_EQ(split_words(" \t\n"), Pieces{});
  EXPECT_EQ(split_words(""), Pieces{});
  // Bytes that are not UTF-8 stay inside their word and never end the walk early.
  EXPECT_EQ(split_words("\xff\xfe x\xe3\x80"), (Pieces{"\xff\xfe", "x\xe3\x80"}));
  EXPECT_EQ(split_words("a \xe3"), (Pieces{"a", "\xe3"}));
}

}  // namespace
}  // namespace vn::query
