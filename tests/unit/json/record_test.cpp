/*
 * Checks how structs described by Record and Enum specializations are written to JSON and read
 * back. The structs here are small samples, each with a different mix of required, optional,
 * omitted, enum and nested members. Reading is tested by two routes: from_text() works on the text
 * and reports line and column, while from_value() converts an already parsed value and reports
 * none. error_of() and value_error_of() reduce these routes to a string, so that tables of inputs
 * can be compared with expected messages. Those messages are matched in full, so a change of
 * wording or position breaks the tests.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/record.h"

namespace vn::json {
namespace {

enum class Strategy : std::uint8_t { skip, overwrite, rename };

struct Saved {
  std::string object_type;
  // Holds any JSON value, null included; the field must still be present when the record is read.
  nlohmann::json navigation;
};

// The main sample: the order of the members in its Record below, not in this struct, decides the
// output order and the array form.
struct Source {
  std::string name;
  std::string host;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  Strategy strategy = Strategy::skip;
  std::vector<Saved> templates;
};

// The counterpart to Source without any omission flags, so an empty optional and an empty list are
// still written.
struct Probe {
  bool success = false;
  std::optional<std::string> version;
  std::int64_t latency_ms = 0;
  double ratio = 0;
  std::vector<std::string> tags;
};

// Two variants and one variant give other wordings than the three of Strategy: "`left` or `right`"
// and "`only`" instead of "one of ...".
enum class Pair { left, right };
enum class Single { only };

struct Options {
  Pair pair = Pair::left;
  Single single = Single::only;
};

// A single field brings out the singular "1 element" in the length error, and its signed 32-bit
// type lets both ends of the range be tested.
struct One {
  std::int32_t n = 0;
};

}  // namespace

template <>
struct Enum<Strategy> {
  // The specializations stand outside the unnamed namespace, because a template can only be
  // specialized in a namespace that encloses it. The order of this list is the order in which
  // error messages name the variants.
  static constexpr EnumText<Strategy> values[] = {
      {Strategy::skip, "skip"}, {Strategy::overwrite, "overwrite"}, {Strategy::rename, "rename"}};
};
template <>
struct Enum<Pair> {
  static constexpr EnumText<Pair> values[] = {{Pair::left, "left"}, {Pair::right, "right"}};
};
template <>
struct Enum<Single> {
  static constexpr EnumText<Single> values[] = {{Single::only, "only"}};
};

template <>
struct Record<Saved> {
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::tuple{
      field("objectType", &Saved::object_type),
      field("navigationMetadata", &Saved::navigation),
  };
};

template <>
struct Record<Source> {
  // This name is what readers see in messages such as "expected struct Source".
  static constexpr std::string_view name = "Source";
  // The two flags on templates belong together: an empty list is left out on writing, so reading
  // has to accept its absence, or the output for a record without templates could not be read
  // back. The optional username needs no such flag to be absent.
  static constexpr auto fields = std::tuple{
      field("name", &Source::name),
      field("host", &Source::host),
      field("port", &Source::port),
      field("username", &Source::username, omit_if_none),
      field("strategy", &Source::strategy),
      field("templates", &Source::templates, omit_if_empty | default_if_absent),
  };
};

template <>
struct Record<Probe> {
  static constexpr std::string_view name = "Probe";
  // Without flags, version may be absent on reading because it is optional, but a missing tags is
  // an error.
  static constexpr auto fields = std::tuple{
      field("success", &Probe::success),
      field("version", &Probe::version),
      field("latencyMs", &Probe::latency_ms),
      field("ratio", &Probe::ratio),
      field("tags", &Probe::tags),
  };
};

template <>
struct Record<Options> {
  static constexpr std::string_view name = "Options";
  static constexpr auto fields = std::tuple{field("pair", &Options::pair), field("single", &Options::single)};
};

template <>
struct Record<One> {
  static constexpr std::string_view name = "One";
  static constexpr auto fields = std::tuple{field("n", &One::n)};
};

namespace {

template <class T>
std::string error_of(std::string_view text) {
  // "<ok>" stands for success, so a case that is wrongly accepted shows up as a plain text
  // mismatch.
  auto r = from_text<T>(text);
  return r ? std::string("<ok>") : r.error();
}

template <class T>
std::string value_error_of(std::string_view text) {
  auto v = parse(text);
  // The marker separates a syntax error in the test input from a conversion error, which is what
  // the callers want to see.
  if (!v) return "<not json: " + v.error() + ">";
  auto r = from_value<T>(*v);
  return r ? std::string("<ok>") : r.error();
}

TEST(RecordWrite, MembersInDeclaredOrderWithOmissionRules) {
  // Both omission rules apply here: username is none and templates is empty, so neither key
  // appears.
  Source bare{"db", "h", 3306, std::nullopt, Strategy::rename, {}};
  EXPECT_EQ(to_text(bare), R"({"name":"db","host":"h","port":3306,"strategy":"rename"})");

  // The quote and the newline are escaped, while the non-ASCII character is written as it is. A
  // null navigation is written out, as its field has no omission flag.
  Source full{"a\"b\n中", "h", 1, "root", Strategy::skip, {{"table", nullptr}}};
  EXPECT_EQ(to_text(full), R"({"name":"a\"b\n中","host":"h","port":1,"username":"root","strategy":"skip",)"
                           R"("templates":[{"objectType":"table","navigationMetadata":null}]})");

  Probe probe{true, std::nullopt, -1, 0.5, {}};
  EXPECT_EQ(to_text(probe), R"({"success":true,"version":null,"latencyMs":-1,"ratio":0.5,"tags":[]})");

  // The same record indented by two spaces a level, with member order and escapes unchanged.
  EXPECT_EQ(to_pretty(full),
            "{\n"
            "  \"name\": \"a\\\"b\\n中\",\n"
            "  \"host\": \"h\",\n"
            "  \"port\": 1,\n"
            "  \"username\": \"root\",\n"
            "  \"strategy\": \"skip\",\n"
            "  \"templates\": [\n"
            "    {\n"
            "      \"objectType\": \"table\",\n"
            "      \"navigationMetadata\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(RecordRead, RoundTripsCompactAndPretty) {
  // The port is 2^32-1, the largest value its type holds. The nested braces build the object
  // {"a":[1.5],"b":1}.
  Source full{
      "n", "h", 4294967295u, "u", Strategy::overwrite, {{"t", nlohmann::json{{"b", 1}, {"a", {1.5}}}}}};
  for (const auto& text : {to_text(full), to_pretty(full)}) {
    auto back = from_text<Source>(text);
    ASSERT_TRUE(back) << back.error();
    // Source has no equality operator, so the two records are compared through their compact text.
    EXPECT_EQ(to_text(*back), to_text(full));
  }
}

TEST(RecordRead, AcceptedForms) {
  // One input covers several rules: the unknown environmentId is skipped whatever its depth, a
  // variant may be written as a map from its name to null, null reads as an empty optional, and
  // the absent templates become an empty list.
  auto r = from_text<Source>(
      R"({"name":"a","environmentId":{"deep":[1,{"x":[null,"\u00e9"]}]},"host":"h","port":70000,)"
      R"("strategy":{"rename":null},"username":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, 70000u);
  EXPECT_EQ(r->strategy, Strategy::rename);
  EXPECT_FALSE(r->username);
  EXPECT_TRUE(r->templates.empty());

  // Array form in declared order; the defaulted last field may be left off.
  auto a = from_text<Source>(R"(["a","h",1,"u","skip"])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->username, "u");
  // The array form also works inside another one: the template is given as a pair, in the order of
  // Saved's fields.
  auto b = from_text<Source>(R"( [ "a" , "h" , 1 , null , "skip" , [ ["t", {"k": 1}] ] ] )");
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->templates.size(), 1u);
  EXPECT_EQ(b->templates[0].navigation, (nlohmann::json{{"k", 1}}));

  // An explicit null is a value for a raw JSON field, unlike leaving the field out, which is an
  // error.
  auto saved = from_text<Saved>(R"({"objectType":"t","navigationMetadata":null})");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->navigation.is_null());

  // An integer is accepted for a double, so 3 reads as 3.0; the opposite direction is refused, as
  // the port cases below show.
  auto probe = from_text<Probe>(R"({"success":false,"latencyMs":-5,"ratio":3,"tags":["x"]})");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_FALSE(probe->version);
  EXPECT_EQ(probe->ratio, 3.0);
}

TEST(RecordRead, ErrorTextsAndPositions) {
  const std::string head = R"({"name":"a","host":"h",)";  // 23 bytes
  // With the 23 bytes of head and the 7 of `"port":`, the port value starts at column 31. A scalar
  // of the wrong type is reported at its last byte, so 3306.0 gives 36, but a list or map is
  // reported at 30, before its opening bracket. Floating point values in messages are spelled out
  // without an exponent: 1.5e-7 reads 0.00000015. A repeated field is refused right after its key,
  // even if no colon follows, whereas parse() keeps the last value.
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {head + R"("port":3306.0,"strategy":"skip"})",
       "invalid type: floating point `3306.0`, expected u32 at line 1 column 36"},
      {head + R"("port":3e3,"strategy":"skip"})",
       "invalid type: floating point `3000.0`, expected u32 at line 1 column 33"},
      {head + R"("port":"3306","strategy":"skip"})",
       "invalid type: string \"3306\", expected u32 at line 1 column 36"},
      {head + R"("port":-1,"strategy":"skip"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {head + R"("port":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {head + R"("port":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 32"},
      {head + R"("port":null})", "invalid type: null, expected u32 at line 1 column 34"},
      {head + R"("port":true})", "invalid type: boolean `true`, expected u32 at line 1 column 34"},
      {head + R"("port":[1]})", "invalid type: sequence, expected u32 at line 1 column 30"},
      {head + R"("port":{}})", "invalid type: map, expected u32 at line 1 column 30"},
      {head + R"("port":99999999999999999999})",
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 50"},
      {head + R"("port":1.5e-7})",
       "invalid type: floating point `0.00000015`, expected u32 at line 1 column 36"},
      {head + R"("port":1e16})",
       "invalid type: floating point `10000000000000000.0`, expected u32 at line 1 column 34"},
      {head + R"("port":"a\"b\n\t\\\u0001é\u200b"})",
       R"(invalid type: string "a\"b\n\t\\\u{1}é\u{200b}", expected u32 at line 1 column 56)"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":  [1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"name":"a","host":"h","strategy":"skip"})", "missing field `port` at line 1 column 41"},
      {R"({"name":"a",  "name" :"b"})", "duplicate field `name` at line 1 column 21"},
      {R"({"name":"a","name"})", "duplicate field `name` at line 1 column 19"},
      {head + R"("port":1,"strategy":"Skip"})",
       "unknown variant `Skip`, expected one of `skip`, `overwrite`, `rename` at line 1 column 49"},
      {head + R"("port":1,"strategy":5})", "expected value at line 1 column 44"},
      {head + R"("port":1,"strategy":null})", "expected value at line 1 column 44"},
      {head + R"("port":1,"strategy":{"rename":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 54"},
      {head + R"("port":1,"strategy":{"rename":null,"x":1}})", "expected value at line 1 column 57"},
      {head + R"("port":1,"strategy":{"nope":null}})",
       "unknown variant `nope`, expected one of `skip`, `overwrite`, `rename` at line 1 column 50"},
      {head + R"("port":1,"strategy":{5:null}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 45"},
      {head + R"("port":1,"strategy":"skip","templates":null})",
       "invalid type: null, expected a sequence at line 1 column 66"},
      {head + R"("port":1,"strategy":"skip","templates":[{"objectType":"t"}]})",
       "missing field `navigationMetadata` at line 1 column 81"},
      {head + R"("port":1,"strategy":"skip","templates":{}})",
       "invalid type: map, expected a sequence at line 1 column 62"},
      {head + R"("port":1,"strategy":"skip","x":[1,}})", "expected value at line 1 column 58"},
      {head + R"("port":1,"strategy":"skip","x":{"a":1,}})", "key must be a string at line 1 column 62"},
      {head + R"("port":1,"strategy":"skip","x":"\xff"})", "invalid escape at line 1 column 57"},
      {head + "\"port\":1,\"strategy\":\"skip\",\"x\":[\"\xc3(\"]}",
       "invalid unicode code point at line 1 column 59"},
      {head + R"("port":1,"strategy":"skip"} x)", "trailing characters at line 1 column 52"},
      {head + R"("port":1,"strategy":"skip",})", "trailing comma at line 1 column 51"},
      {R"(["a","h",1])", "invalid length 3, expected struct Source with 6 elements at line 1 column 11"},
      {R"(["a","h",1,null])", "invalid length 4, expected struct Source with 6 elements at line 1 column 16"},
      {R"(["a","h",1,null,"skip",[],  7])", "trailing characters at line 1 column 29"},
      {R"(["a","h",1,null,"skip",[],])", "trailing comma at line 1 column 27"},
      {R"([])", "invalid length 0, expected struct Source with 6 elements at line 1 column 2"},
      {R"("a")", "invalid type: string \"a\", expected struct Source at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Source at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"name\": \"a\",\n  \"port\": -1\n}",
       "invalid value: integer `-1`, expected u32 at line 3 column 12"},
  };
  // Skipped members are still checked for syntax, but a trailing comma in a skipped object is
  // reported as "key must be a string", not as parse() words it. A short array fails with its own
  // length and the full count of 6, although five elements are enough because templates has a
  // default. An element too many is "trailing characters" at its first byte.
  for (const auto& c : cases) EXPECT_EQ(error_of<Source>(c.in), c.error) << c.in;

  EXPECT_EQ(error_of<Options>(R"({"pair":"up"})"),
            "unknown variant `up`, expected `left` or `right` at line 1 column 12");
  EXPECT_EQ(error_of<Options>(R"({"pair":"left","single":"x"})"),
            "unknown variant `x`, expected `only` at line 1 column 27");
  EXPECT_EQ(error_of<One>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
  // 2147483648 is one above the largest 32-bit signed value, and the next case is one below the
  // smallest.
  EXPECT_EQ(error_of<One>(R"({"n":2147483648})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 15");
  EXPECT_EQ(error_of<One>(R"({"n":-2147483649})"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 16");
  EXPECT_EQ(error_of<Probe>(R"({"success":1})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 12");
  // 2^63 is too large for a signed field but still fits an unsigned 64-bit number, so the message
  // calls it an integer and not a floating point value.
  EXPECT_EQ(error_of<Probe>(R"({"success":true,"latencyMs":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47");
  EXPECT_EQ(error_of<Probe>(R"({"success":true,"latencyMs":1,"ratio":"x"})"),
            "invalid type: string \"x\", expected f64 at line 1 column 41");
  // The missing field is found only at the closing brace, which is column 40. version is absent as
  // well, but isn't reported, because it is optional.
  EXPECT_EQ(error_of<Probe>(R"({"success":true,"latencyMs":1,"ratio":1})"),
            "missing field `tags` at line 1 column 40");
}

TEST(RecordRead, NestingLimitCountsEveryLevel) {
  // Source (1) > templates (2) > Saved (3) > navigationMetadata arrays from level 4.
  const auto with_nav = [](int levels) {
    return R"({"name":"a","host":"h","port":1,"strategy":"skip","templates":[{"objectType":"t","navigationMetadata":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}]}";
  };
  // Three levels are taken by the record around the arrays, so 124 more reach the limit of 127.
  EXPECT_TRUE(from_text<Source>(with_nav(124)));
  // The text before the first bracket is 102 bytes long; the 125th bracket, at level 128, is
  // therefore at column 227.
  EXPECT_EQ(error_of<Source>(with_nav(125)), "recursion limit exceeded at line 1 column 227");
  // Skipped members are limited too.
  const auto with_unknown = [](int levels) {
    return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // One's own object is level 1, so 126 brackets still fit. The skipping then succeeds, and the
  // error is the missing field at the closing brace: 5 + 252 + 1 = 258.
  EXPECT_EQ(error_of<One>(with_unknown(126)), "missing field `n` at line 1 column 258");
  EXPECT_EQ(error_of<One>(with_unknown(127)), "recursion limit exceeded at line 1 column 132");
  // The column is the same as with 127 brackets, which shows that reading stops at the limit
  // however much input follows.
  EXPECT_EQ(error_of<One>(R"({"x":)" + std::string(20000, '[')),
            "recursion limit exceeded at line 1 column 132");
}

TEST(RecordFromValue, SameTextsWithoutPositions) {
  const std::string head = R"({"name":"a","host":"h",)";
  // Most messages equal those of the text reader with the position cut off, but some differ: a
  // number for a variant gives "expected string or map" instead of "expected value", a variant map
  // with two keys has its own message, and surplus array elements are reported by total length.
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {head + R"("port":70000,"strategy":"skip"})", "<ok>"},
      {head + R"("port":3306.0,"strategy":"skip"})", "invalid type: floating point `3306.0`, expected u32"},
      {head + R"("port":"3306","strategy":"skip"})", "invalid type: string \"3306\", expected u32"},
      {head + R"("port":-1,"strategy":"skip"})", "invalid value: integer `-1`, expected u32"},
      {head + R"("strategy":"skip"})", "missing field `port`"},
      {head + R"("port":1,"strategy":"Skip"})",
       "unknown variant `Skip`, expected one of `skip`, `overwrite`, `rename`"},
      {head + R"("port":1,"strategy":{"rename":null}})", "<ok>"},
      {head + R"("port":1,"strategy":{"rename":1}})", "invalid type: integer `1`, expected unit"},
      {head + R"("port":1,"strategy":{"rename":null,"x":null}})",
       "invalid value: map, expected map with a single key"},
      {head + R"("port":1,"strategy":5})", "invalid type: integer `5`, expected string or map"},
      {head + R"("port":1,"strategy":"skip","templates":null})", "invalid type: null, expected a sequence"},
      {head + R"("port":1,"strategy":"skip","templates":[{"objectType":"t"}]})",
       "missing field `navigationMetadata`"},
      // Members are met in key order: "host" fails before "port".
      {R"({"port":"x","host":1,"name":"n","strategy":"skip"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["a","h",1,null,"skip"])", "<ok>"},
      {R"(["a","h",1])", "invalid length 3, expected struct Source with 6 elements"},
      {R"(["a","h",1,null,"skip",[],7])", "invalid length 7, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Source"},
  };
  // Since each input goes through parse() first, repeated keys have already been merged and
  // members arrive sorted by name, not in the order of the text.
  for (const auto& c : cases) EXPECT_EQ(value_error_of<Source>(c.in), c.error) << c.in;
}

TEST(RecordFromValue, PrimitivesForArgumentDecoding) {
  using nlohmann::json;
  EXPECT_EQ(*from_value<std::int64_t>(json(-5)), -5);
  EXPECT_EQ(from_value<std::int64_t>(json("x")).error(), "invalid type: string \"x\", expected i64");
  // json keeps 2^63 as an unsigned number, which is why the message can show it exactly.
  EXPECT_EQ(from_value<std::int64_t>(json(std::uint64_t{1} << 63)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  // 300 exceeds the 255 of a u8 and -129 is one below the smallest i8; neither is wrapped or
  // clamped.
  EXPECT_EQ(from_value<std::uint8_t>(json(300)).error(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(from_value<std::int8_t>(json(-129)).error(), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(from_value<std::uint64_t>(json(-1)).error(), "invalid value: integer `-1`, expected u64");
  // Even a whole floating point value is refused for an integer field; 5 for a double, on the next
  // line, is accepted.
  EXPECT_EQ(from_value<std::uint32_t>(json(2.0)).error(), "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(*from_value<double>(json(5)), 5.0);
  EXPECT_EQ(from_value<double>(json(nullptr)).error(), "invalid type: null, expected f64");
  EXPECT_EQ(from_value<bool>(json(1)).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_FALSE(*from_value<std::optional<std::string>>(json(nullptr)));
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**from_value<std::optional<std::string>>(json("s")), "s");
  // The message names the inner type, so an optional doesn't show in the error.
  EXPECT_EQ(from_value<std::optional<std::string>>(json(5)).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(from_value<std::vector<std::string>>(json::object()).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(from_value<std::vector<std::string>>(json::array({"a", 1})).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(from_value<Strategy>(json("Skip")).error(),
            "unknown variant `Skip`, expected one of `skip`, `overwrite`, `rename`");
  EXPECT_EQ(*from_value<Strategy>(json("rename")), Strategy::rename);
  EXPECT_EQ(from_value<std::string>(json::array()).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(from_value<std::string>(json(-1.5)).error(),
            "invalid type: floating point `-1.5`, expected a string");
  // A byte that isn't valid UTF-8 is replaced in the message by U+FFFD, the bytes EF BF BD, so the
  // error text itself stays valid UTF-8.
  EXPECT_EQ(from_value<std::uint32_t>(json("a\xff")).error(),
            "invalid type: string \"a\xEF\xBF\xBD\", expected u32");
}

TEST(RecordText, PrimitivesFromText) {
  // Blanks around a bare value are skipped on both sides, but a second value after it is refused.
  EXPECT_EQ(*from_text<std::uint32_t>(" 7 "), 7u);
  EXPECT_EQ(from_text<std::uint32_t>("7 8").error(), "trailing characters at line 1 column 3");
  EXPECT_EQ(*from_text<Strategy>(R"( {"overwrite" : null } )"), Strategy::overwrite);
  // As with fields, a nested list is reported just before its bracket: the comma is column 3 and
  // the bracket column 4.
  EXPECT_EQ(from_text<std::vector<std::int32_t>>("[1,[2]]").error(),
            "invalid type: sequence, expected i32 at line 1 column 3");
  // The leading `n` is already taken as the start of null, so the cut-off word is an end-of-input
  // error and not a wrong type for a boolean.
  EXPECT_EQ(from_text<std::optional<bool>>("nul").error(), "EOF while parsing a value at line 1 column 3");
}

}  // namespace
}  // namespace vn::json
