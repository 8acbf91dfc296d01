/*
 * Checks the quoted, escaped text made for log lines. debug_str handles one string, debug_form
 * extends the same form to optionals, tuples, pairs and lists, and debug passes a value to fmt.
 * Nested strings are quoted and escaped at any depth tested here, so an absent value and an empty
 * string stay distinct.
 */
#include "text/debug_form.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace vn::text {
namespace {

TEST(DebugStr, EscapesLikeALogLineShowsThem) {
  const struct {
    std::string in;
    const char* expected;
  } cases[] = {
      {"socks5://127.0.0.1:1080", R"("socks5://127.0.0.1:1080")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\x", R"("C:\\dir\\x")"},
      {"it's", R"("it's")"},
      {std::string("a\nb\rc\td\0e", 9), R"("a\nb\rc\td\0e")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control
      {"caf\xC3\xA9 \xE6\x95\xB0 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x95\xB0 \xF0\x9F\x98\x80\""},
      {"a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},                                      // no-break space
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")"},  // format characters
      {"\xE2\x80\xA8", R"("\u{2028}")"},                      // line separator
      {"e\xCC\x81", R"("e\u{301}")"},                         // combining acute accent
      {"\xEE\x80\x80", R"("\u{e000}")"},                      // private use
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // ill-formed byte as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.expected) << c.in;
}

TEST(DebugForm, OptionalsTuplesAndLists) {
  EXPECT_EQ(debug_form(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>("a\"b")), R"(Some("a\"b"))");
  using Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(debug_form(std::optional<Triple>(Triple{1, 3, 3})), "Some((1, 3, 3))");
  EXPECT_EQ(debug_form(std::optional<Triple>()), "None");
  // Three states in one list: a text, no value, and an empty text, which is Some("") and not None.
  const std::vector<std::optional<std::string>> comments = {"id", std::nullopt, ""};
  EXPECT_EQ(debug_form(comments), R"([Some("id"), None, Some("")])");
  EXPECT_EQ(debug_form(std::vector<int>{}), "[]");
  // A tuple of one element keeps a trailing comma, which tells it from a value in parentheses.
  EXPECT_EQ(debug_form(std::tuple<int>{7}), "(7,)");
  EXPECT_EQ(debug_form(std::pair<std::string, bool>{"k", true}), R"(("k", true))");
  EXPECT_EQ(debug_form(std::optional<std::int64_t>(-5)), "Some(-5)");
  EXPECT_EQ(debug_form(std::string_view("x")), R"("x")");
  // A literal is a char array, yet it must come out as a quoted string, not as a list of
  // characters.
  EXPECT_EQ(debug_form("lit"), R"("lit")");
}

TEST(DebugForm, FormatsThroughFmt) {
  const std::optional<std::string> addr = "127.0.0.1:1080";
  const std::optional<std::string> none;
  EXPECT_EQ(fmt::format("SOCKS5 proxy set to: {}", debug(addr)),
            R"(SOCKS5 proxy set to: Some("127.0.0.1:1080"))");
  // Width and alignment apply to the finished text: None has four characters, so two blanks fill
  // it up to six.
  EXPECT_EQ(fmt::format("[{:>6}]", debug(none)), "[  None]");
}

}  // namespace
}  // namespace vn::text
