/*
 * Checks hex encoding and decoding, and two ways to show bytes that may not be text. Both
 * renderings return valid UTF-8 unchanged and differ in the fallback: one turns the whole input
 * into tagged hex, the other escapes byte by byte.
 */
#include "text/hex.h"

#include <string>

#include <gtest/gtest.h>

namespace vn::text {
namespace {

TEST(Hex, EncodesEveryByteAsTwoDigits) {
  // The length is passed because the zero byte would end the literal.
  EXPECT_EQ(hex_encode(std::string("\xff\x00\x0a\x7f", 4)), "ff000a7f");
  EXPECT_EQ(hex_encode_upper(std::string("\xff\x00\xab", 3)), "FF00AB");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(hex_decode("ff00aB"), std::string("\xff\x00\xab", 3));
  // Empty input is a success with an empty result, unlike an odd number of digits or a character
  // that is no hex digit, which give no value.
  EXPECT_EQ(hex_decode(""), "");
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("0g").has_value());
}

TEST(ByteRenderings, HexTaggedOnlyWhenNotUtf8) {
  const struct {
    std::string in;
    std::string expected;
  } cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"a\n\x01", "a\n\x01"},  // control characters are valid UTF-8 and pass
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {std::string("\xff\x00", 2), "(HEX) ff00"},
      {std::string("\x00\xff", 2), "(HEX) 00ff"},
      {"\xFF\xFE", "(HEX) fffe"},
      {"\xC3\x28", "(HEX) c328"},
      {"a\xC3\xA9\xFF", "(HEX) 61c3a9ff"},  // all the bytes, not only the bad ones
  };
  for (const auto& c : cases) EXPECT_EQ(hex_tagged_text(c.in), c.expected) << c.in;
}

// Validity is decided for the whole input first. So the newline in "a\nb" stays, while a newline
// next to a bad byte becomes \x0a.
TEST(ByteRenderings, EscapedOnlyWhenNotUtf8) {
  const struct {
    std::string in;
    std::string expected;
  } cases[] = {
      {"user:1", "user:1"},
      {"a\nb", "a\nb"},
      {"\xE6\x95\xB0", "\xE6\x95\xB0"},
      {"f\x80o", "f\\x80o"},
      {"a\xFF", "a\\xff"},
      // once escaping, every byte outside 0x20..0x7E is escaped, valid characters included
      {"\xC3\xA9\n \x7F\xFF~", "\\xc3\\xa9\\x0a \\x7f\\xff~"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped_text(c.in), c.expected) << c.in;
}

}  // namespace
}  // namespace vn::text
