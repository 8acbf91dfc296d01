/*
 * Pins down what the JSON reader accepts, how values are written back, and the exact wording and
 * position of its errors. Tables of input and expected text are run through round(), which gives
 * one string for success and failure alike. Separate tests check the nesting limit and that
 * from_text() on a generic value behaves as parse() does.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/record.h"

namespace vn::json {
namespace {

// Parses and writes back compactly, or gives the error text.
std::string round(std::string_view text) {
  auto v = parse(text);
  return v ? to_text(*v) : v.error();
}

// `out` holds either the rewritten text or the error text, so one comparison also catches an input
// that fails where it should parse, or the reverse.
struct Case {
  std::string in;
  std::string out;
};

TEST(Parse, ValuesAndNumberKinds) {
  // Objects come back with sorted keys, as nlohmann::json stores them in an ordered map. Integers
  // stay exact from -2^63 up to 2^64-1 and turn into doubles beyond that. `-0` becomes a double
  // too, because an integer can't keep the sign. Numbers too small for a double become zero with
  // their sign kept, even when the exponent has twelve digits.
  const Case cases[] = {
      {" \t\r\n[ 1 , 2 ] ", "[1,2]"},
      {R"({"b":1,"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]},"b":1})"},
      {R"({"a":1,"a":[2]})", R"({"a":[2]})"},  // a repeated key keeps the last value
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // beyond 64 bits: a double
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"-0", "-0.0"},
      {"0", "0"},
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"1e-2", "0.01"},
      {"0.1", "0.1"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e999999999999", "0.0"},
      {"1e-999999999999", "0.0"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {R"("\ud83d\ude00\u00e9\/\b")", "\"😀é/\\b\""},
      {"\"\xc3\xa9\"", "\"é\""},
      {"true", "true"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(round(c.in), c.out) << c.in;

  auto v = parse("[1,-1,1.5]");
  ASSERT_TRUE(v);
  // The text of 1 and 1.0 differs, but that of a signed and an unsigned 1 doesn't, so the stored
  // kind is checked directly. is_number_integer() is true for unsigned values as well.
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
}

TEST(Parse, SyntaxErrorsWithPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"a\xe4\xb8\"]", "invalid unicode code point at line 1 column 6"},
      {"{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"2 3", "trailing characters at line 1 column 3"},
      {"[]x", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
      {"[\n1,\n\n  ]", "trailing comma at line 4 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(round(c.in), c.out) << c.in;
}

TEST(Parse, NestingLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  // The 128th bracket is itself the error position, so the limit is applied on opening a level and
  // not after reading its content.
  EXPECT_EQ(round(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')));
  // Each `{"a":` is 5 bytes, so 127 of them fill 635 columns and the next brace, level 128, stands
  // at 636.
  EXPECT_EQ(round(objects + "{"), "recursion limit exceeded at line 1 column 636");
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_EQ(round(std::string(10000, '[')), "recursion limit exceeded at line 1 column 128");
  EXPECT_FALSE(parse(std::string(100000, '{')));
}

TEST(Parse, FromTextOfGenericValueIsParse) {
  auto v = from_text<nlohmann::json>(R"( {"k": [1, "x"]} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"k":[1,"x"]})");
  // The second array starts at byte 4; the blank before it is skipped and doesn't count as
  // trailing characters.
  EXPECT_EQ(from_text<nlohmann::json>("[] []").error(), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace vn::json
