/*
 * Pins down the exact text the JSON writer gives for strings, doubles, integers, records and
 * generic values. Two small helpers run one string or one double through a fresh Writer, and many
 * tables of input and expected text go through them. Other tests drive a Writer through its begin,
 * key, value and end calls, or hand it a whole value. Where an independent answer exists the text
 * is held against it: the standard library's shortest digits, strtod, a read back into the record,
 * or the generic parse of the same text.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/number_format.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace vn::json {
namespace {

// The text of one top-level string, quotes included, so the expected texts in the tables carry
// their own quotes.
std::string string_text(std::string_view s) {
  Writer w;
  w.write_string(s);
  return w.take();
}

std::string double_text(double d) {
  Writer w;
  w.write_double(d);
  return w.take();
}

TEST(Writer, EscapesExactlyTheConventionSet) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"é中😀", "\"é中😀\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 stays raw
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.in), c.out) << c.in;
}

// A cut-off sequence that was valid so far becomes one replacement, while a byte that cannot start
// or continue a sequence gets its own. So e4 b8 gives one, but ed a0 80 gives three: a0 may not
// follow ed, which leaves ed, a0 and 80 each alone.
TEST(Writer, InvalidUtf8IsWrittenLossily) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xff", fffd},
      {"a\xc3", "a" + fffd},
      {"\xc3(", fffd + "("},
      {"\xe4\xb8", fffd},  // truncated three-byte sequence: one replacement
      {"\xe4\xb8x\xe4\xb8\xad", fffd + "x中"},
      {"\xf0\x9f\x98", fffd},                           // truncated four-byte sequence
      {"\xed\xa0\x80", fffd + fffd + fffd},             // encoded surrogate
      {"\xc0\xaf", fffd + fffd},                        // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_text(c.in), "\"" + c.out + "\"") << c.in;
    // None of the inputs holds a character that needs escaping, so the same expected text serves
    // with quotes for the writer and without them here.
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_FALSE(is_valid_utf8(c.in));
    // The one-pass form refuses the text and leaves the writer as it stood, commas and all.
    for (const std::string& prefix : {std::string(), std::string("plain text before ") + "\"\n"}) {
      Writer w;
      w.begin_object();
      w.key("a");
      w.write_int(1);
      w.key("b");
      // The refusal comes after key("b"), so the key must still be waiting for its value. The next
      // string then becomes that value, with no second colon or comma. With the longer prefix the
      // bad bytes follow 20 good ones, two of which need escapes, and none of those may remain in
      // the text.
      EXPECT_FALSE(w.write_utf8_string(prefix + c.in)) << c.in;
      w.write_utf8_string("ok\t");
      w.key("c");
      w.begin_array();
      // Here the bad bytes come first, and the refused string would have been the array's first
      // element. It must not count as one, or the null after it would get a leading comma.
      EXPECT_FALSE(w.write_utf8_string(c.in + prefix));
      w.write_null();
      EXPECT_TRUE(w.write_utf8_string(prefix + "é中😀"));
      w.end_array();
      w.end_object();
      EXPECT_EQ(w.text(), "{\"a\":1,\"b\":\"ok\\t\",\"c\":[null," + string_text(prefix + "é中😀") + "]}");
    }
  }
  // f4 8f bf bf is U+10FFFF, the last code point; f4 90 80 80 in the table above is the first
  // sequence past it.
  EXPECT_TRUE(is_valid_utf8("é中😀\xf4\x8f\xbf\xbf"));
  EXPECT_EQ(to_valid_utf8("é中"), "é中");
}

// Plain bytes are skipped eight at a time: every form at every offset of a word, after long
// clean runs, and next to another form.
TEST(Writer, EscapesAndReplacementsAtEveryOffsetOfLongRuns) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } forms[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {" ", " "},  // 0x20, the first byte written as is
      {"\x7f", "\x7f"},
      {"é", "é"},
      {"中", "中"},
      {"😀", "😀"},
      {"\xff", fffd},
      {"\xe4\xb8", fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\"\x01\xc3", R"(\"\u0001)" + fffd},
  };
  for (const auto& f : forms) {
    // Lengths 0 to 17 put the form at each of the eight offsets of a word at least twice, after
    // zero, one or two whole clean words.
    for (std::size_t before = 0; before <= 17; ++before) {
      // The tail ends just after the form, within a word, exactly on a word's length, or one byte
      // over it. Its 'z' is no continuation byte, so a truncated form stays truncated.
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string in = std::string(before, 'a') + f.in + std::string(after, 'z');
        const std::string out = std::string(before, 'a') + f.out + std::string(after, 'z');
        EXPECT_EQ(string_text(in), "\"" + out + "\"") << before << " " << after << " " << f.in;
      }
    }
  }
  // Truncated sequences at the very end of a long clean run; a long text with forms throughout.
  const std::string run(1000, 'x');
  EXPECT_EQ(string_text(run + "\xe4"), "\"" + run + fffd + "\"");
  EXPECT_EQ(string_text(run + "\xf0\x9f\x98"), "\"" + run + fffd + "\"");
  std::string in;
  std::string out;
  // Two rows in three end in c0, which is never valid in UTF-8, so each gives one replacement
  // whether the next row or the end follows. Row 0 gives a tab, 中 and a quote, row 1 a
  // replacement.
  for (int i = 0; i < 5000; ++i) {
    in += "row " + std::to_string(i) + (i % 3 == 0 ? "\t中\"" : "\xc0");
    out += "row " + std::to_string(i) + (i % 3 == 0 ? "\\t中\\\"" : fffd);
  }
  EXPECT_EQ(string_text(in), "\"" + out + "\"");
}

// A string's text built alone is the writer's, with or without anything to escape.
TEST(Writer, AStringsOwnTextIsTheWritersText) {
  const std::string run(5000, 'a');
  for (const std::string& in :
       {std::string(), run, run + "\"", "\x01" + run, run + "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", run + "\xff",
        run + "\xe4\xb8", std::string("a\0b", 3), std::string("\\/\n\t")})
    EXPECT_EQ(string_json(in), string_text(in)) << in.substr(in.size() > 8 ? in.size() - 8 : 0);
}

// Values from 1e-5 up to but not including 1e16 are written plainly, with ".0" when whole; outside
// that range an exponent is used, without zero padding: 1e-6, not 1e-06. 9007199254740993 is 2^53
// + 1, which a double cannot hold, so the literal itself is already ...992 before it is written.
TEST(Writer, DoublesShortestRoundTripInTheConventionForm) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.2345e15, "1234500000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.in), c.out) << c.out;
  // JSON has no number for NaN or the infinities, so null stands in and the value cannot be read
  // back.
  EXPECT_EQ(double_text(std::nan("")), "null");
  EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(double_text(-std::numeric_limits<double>::infinity()), "null");
}

// The digits and exponent of every text are those of the standard library's shortest form, over
// doubles of every exponent, short decimals and the neighbours of powers of ten.
TEST(Writer, DoubleDigitsAreTheStandardShortestForm) {
  std::vector<double> values;
  // The seed is fixed and the standard defines this generator's output, so a failing value comes
  // up again on the next run.
  std::mt19937_64 bits(20241216);
  // Raw bit patterns reach all exponents, both signs and subnormals. Some are NaN or infinite; the
  // loop below skips those.
  for (int i = 0; i < 200'000; ++i) values.push_back(std::bit_cast<double>(bits()));
  for (int i = 0; i < 20'000; ++i) values.push_back(static_cast<double>(bits() % 1'000'000) / 100.0);
  // Few decimal places, the values of prices and ratios, at every place count and near 2^32.
  for (int i = 1; i < 20'000; ++i) {
    values.insert(values.end(), {i * 1.37, -i * 0.1, i / 1000.0, i / 7.0, i * 1e-9, 4294967296.0 - i / 4.0,
                                 static_cast<double>(bits() % 100'000'000) / 1e8, i * 100.0});
  }
  for (int e = -323; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    // The neighbours of a power of ten are where the digits change most: one step below it can
    // need a long run of nines. At e = 308 the last product overflows to infinity and is skipped.
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), 3.25 * p});
  }
  int wrong = 0;
  for (const double v : values) {
    // Zero is left out because stripping its leading zeros below would leave no digits to compare
    // with "0".
    if (!std::isfinite(v) || v == 0) continue;
    char sci[64];
    // to_chars writes no terminating NUL, so the length comes from the returned pointer. The
    // longest shortest form, such as -1.7976931348623157e+308, takes 24 characters.
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const std::string_view s(sci, static_cast<std::size_t>(end - sci));
    const std::size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e)) {
      if (c >= '0' && c <= '9') digits += c;
    }
    // stoi takes the sign and any padding, so "-06" and "-6" compare as the same exponent.
    const int exp = std::stoi(std::string(s.substr(e + 1)));
    // The text read back: the same digits (zeros aside) and the same value.
    const std::string text = double_text(v);
    std::string got;
    for (char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') got += c;
    }
    // Removes the zeros that only place the point: 0.00015 collects as 000015 and becomes 15.
    // Zeros at the end go only while there are more digits than expected, so 100.0 collects as
    // 1000 and becomes 1.
    got.erase(0, std::min(got.find_first_not_of('0'), got.size()));
    while (got.size() > digits.size() && got.back() == '0') got.pop_back();
    // The digits ignore sign and point, so the strtod comparison is what catches a wrong sign or
    // magnitude. The exponent is compared only when the text has one.
    const bool same = got == digits && std::strtod(text.c_str(), nullptr) == v &&
                      (text.find('e') == std::string::npos ||
                       std::stoi(text.substr(text.find('e') + 1)) == exp);
    // The count goes up for every mismatch, but only the first five are printed.
    if (!same && ++wrong <= 5) ADD_FAILURE() << text << " for " << s;
  }
  EXPECT_EQ(wrong, 0);
}

// Reading errors name a number in plain decimal at every magnitude, with the same digits.
TEST(NumberText, PlainDecimalNeverAnExponent) {
  // The shortest digits are kept and zeros fill the rest. The largest double has 17 digits and 292
  // zeros, 309 places before the point; the smallest has 323 zeros after the point and then its 5.
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {3306.0, "3306.0"},
      {1e16, "10000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {-2.5e-6, "-0.0000025"},
      {1.2345e16, "12345000000000000.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e21, "1000000000000000000000.0"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') + ".0"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    const std::string text = format_double_plain(c.in);
    EXPECT_EQ(text, c.out);
    // -0.0 equals 0.0 here, so only the text comparison above checks the sign of zero.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.in) << text;
  }
}

// One member per integer width. The tests fill it by position, so the order matters: four signed,
// then four unsigned.
struct Widths {
  std::int8_t i8;
  std::int16_t i16;
  std::int32_t i32;
  std::int64_t i64;
  std::uint8_t u8;
  std::uint16_t u16;
  std::uint32_t u32;
  std::uint64_t u64;
};

}  // namespace

// A specialization must stand in a namespace that encloses the template, so the unnamed namespace
// is closed before it and opened again after. It must also come before the first use of Widths as
// a record.
template <>
struct Record<Widths> {
  static constexpr std::string_view name = "Widths";
  // The order here is the order of the keys in the text; a record's keys are not sorted as those
  // of a generic value are.
  static constexpr auto fields = std::tuple{
      field("i8", &Widths::i8),   field("i16", &Widths::i16), field("i32", &Widths::i32),
      field("i64", &Widths::i64), field("u8", &Widths::u8),   field("u16", &Widths::u16),
      field("u32", &Widths::u32), field("u64", &Widths::u64),
  };
};

namespace {

TEST(Writer, IntegersOfEveryWidthExactly) {
  const Widths lo{INT8_MIN, INT16_MIN, INT32_MIN, INT64_MIN, 0, 0, 0, 0};
  // The largest u64 would come out as 18446744073709551616 if it passed through a double, so this
  // row shows that integers keep every digit. The 8-bit members must come out as numbers, not
  // characters.
  const Widths hi{INT8_MAX, INT16_MAX, INT32_MAX, INT64_MAX, UINT8_MAX, UINT16_MAX, UINT32_MAX, UINT64_MAX};
  EXPECT_EQ(
      to_text(lo),
      R"({"i8":-128,"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808,"u8":0,"u16":0,"u32":0,"u64":0})");
  EXPECT_EQ(to_text(hi),
            R"({"i8":127,"i16":32767,"i32":2147483647,"i64":9223372036854775807,"u8":255,"u16":65535,)"
            R"("u32":4294967295,"u64":18446744073709551615})");
  // Read back both ways.
  auto back = from_text<Widths>(to_text(hi));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->u64, UINT64_MAX);
  EXPECT_EQ(back->i8, INT8_MAX);
  auto low = from_text<Widths>(to_text(lo));
  ASSERT_TRUE(low) << low.error();
  EXPECT_EQ(low->i64, INT64_MIN);
}

TEST(Writer, PrettyForm) {
  // The keys go in as b, a, c and come out sorted. Empty containers stay on one line, and no
  // newline follows the last brace.
  const auto value = nlohmann::json::parse(R"({"b":[1,[],{}],"a":{"x":null,"y":"s"},"c":[]})");
  Writer w(Style::pretty);
  w.write_value(value);
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": \"s\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  Writer empty(Style::pretty);
  empty.write_value(nlohmann::json::object());
  EXPECT_EQ(empty.text(), "{}");
  Writer scalar(Style::pretty);
  scalar.write_value(5);
  EXPECT_EQ(scalar.text(), "5");
}

TEST(Writer, GenericValuesInAscendingByteOrderWithNumbersPerKind) {
  nlohmann::json v = nlohmann::json::object();
  // Inserted out of order on purpose. By bytes, "B" (0x42) comes before "a" (0x61), "a" before the
  // longer "aa", and "é" last, since its first byte is 0xc3.
  v["b"] = 1;
  v["é"] = -1;
  v["aa"] = std::uint64_t{18446744073709551615u};
  v["B"] = 2.0;
  v["a"] = nlohmann::json::array({true, false, nullptr, "t\n", 1e16});
  EXPECT_EQ(to_text(v),
            R"({"B":2.0,"a":[true,false,null,"t\n",1e+16],"aa":18446744073709551615,"b":1,"é":-1})");
  nlohmann::json nonfinite = nlohmann::json::array({std::nan(""), std::numeric_limits<double>::infinity()});
  EXPECT_EQ(to_text(nonfinite), "[null,null]");
  // A generic text with invalid UTF-8 never throws.
  EXPECT_EQ(to_text(nlohmann::json("\xff")), "\"\xEF\xBF\xBD\"");
}

TEST(Writer, ExplicitContainersRawValuesAndTake) {
  Writer w;
  EXPECT_TRUE(w.text().empty());
  w.begin_object();
  w.key("k");
  w.begin_array();
  w.write_int(-1);
  w.write_uint(2);
  w.end_array();
  w.key("n");
  w.write_null();
  w.end_object();
  EXPECT_EQ(w.text(), R"({"k":[-1,2],"n":null})");
  // text() leaves the content in place, so take() still returns all of it; after take() the writer
  // is empty.
  EXPECT_EQ(w.take(), R"({"k":[-1,2],"n":null})");
  EXPECT_TRUE(w.text().empty());

  // An already written reply embedded in an envelope.
  Writer envelope;
  envelope.begin_object();
  envelope.key("id");
  envelope.write_int(7);
  envelope.key("ok");
  // The raw text goes in unquoted as the value of "ok", and the writer still places the colon and
  // closing brace around it.
  envelope.write_raw(to_text(nlohmann::json::array({1, "x"})));
  envelope.end_object();
  Writer moved = std::move(envelope);
  EXPECT_EQ(moved.take(), R"({"id":7,"ok":[1,"x"]})");
}

// A text of several megabytes, taken a step at a time, comes out whole; the writer then writes on
// as a new one, and a second large text after the first is whole too.
TEST(Writer, LargeTextTakenWholeAndTheWriterWritesOn) {
  Writer w;
  for (int round = 0; round < 2; ++round) {
    std::string expected = "[";
    w.begin_array();
    for (int i = 0; i < 300'000; ++i) {
      // The round shifts every number, so text left over from the first round would show up in the
      // second.
      const std::string item = "item-" + std::to_string(i * 7 + round);
      w.write_string(item);
      expected += (i == 0 ? "\"" : ",\"") + item + "\"";
    }
    w.end_array();
    expected += "]";
    // Keeps the test honest about size: the text must stay above 3 MiB.
    ASSERT_GT(expected.size(), std::size_t{3} << 20);
    const std::string taken = w.take();
    // A plain comparison, so that a failure prints two lengths instead of megabytes of text.
    EXPECT_TRUE(taken == expected) << "round " << round << ": " << taken.size() << " bytes of " << expected.size();
    EXPECT_TRUE(w.text().empty());
  }
  w.begin_object();
  w.key("after");
  w.write_bool(true);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"after":true})");
}

// A value copied from its text is written as the generic value read from the same text is, in
// both forms, and a text the generic read refuses is refused with the same error.
TEST(Writer, ValueCopiedFromTextAsItsGenericValue) {
  // The nesting limit from both sides: 127 open arrays are read, 128 are refused.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  // No expected output is listed: the generic parse decides whether each text is good, and how
  // repeated keys, escapes and invalid UTF-8 should come out.
  const std::vector<std::string> texts = {
           R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"b":1,"a":{"d":[3,{"z":0,"y":1}],"c":null},"b":3})",
           R"({"z":{"k":1,"k":{"x":2,"w":3}},"y":[],"x":{}})", R"({"\u00e9":1,"e":2,"":3," ":4,"\u0000":5})",
           R"({"a":1,"b":2,"c":3})", R"(["\ud83d\ude00\t\"\\\/","\u001f",true,false,null])",
           "[0,-0,1.0,1e2,-1.5e-7,18446744073709551615,-9223372036854775808,123456789012345678901234567890]",
           "  [ 1 , { \"b\" : 2 , \"a\" : 1 } ]  ", R"("x")", "42", "{\"\xff\":\"\xc3(\",\"a\":\"\xe2\x82\"}",
           deep_ok,
           // refused
           "[1,]", R"({"a":1,})", R"({"a" 1})", "[1 2]", R"({"a":})", "", "[", "{", R"({"a":1)", "[1e999]",
           R"(["\ud800"])", "tru", "{1:2}", "[1]x", R"({"a":1,"b":[1,2,}])", "[-]", deep_bad};
  for (const std::string& text : texts) {
    auto generic = parse(text);
    for (const Style style : {Style::compact, Style::pretty}) {
      Writer copied(style);
      // Reading uses up the reader, so each style needs a new one.
      Reader reader(text);
      auto copy = copied.write_read_value(reader);
      // The end is checked only after a good value, so the first error is kept. "[1]x" is a good
      // value and fails only here.
      if (copy) copy = reader.end();
      if (!generic) {
        ASSERT_FALSE(copy) << text;
        EXPECT_EQ(copy.error(), generic.error()) << text;
        continue;
      }
      ASSERT_TRUE(copy) << text << ": " << copy.error();
      Writer expected(style);
      expected.write_value(*generic);
      EXPECT_EQ(copied.text(), expected.text()) << text;
    }
  }
  // Inside an open object, after a key, as a member value.
  Writer w;
  w.begin_object();
  w.key("v");
  // The copied object sorts its own keys, b and a, while the outer ones keep the order of the
  // calls. The key after it must get its comma as after any other value.
  Reader reader(R"({"b":[2],"a":1})");
  ASSERT_TRUE(w.write_read_value(reader));
  w.key("w");
  w.write_int(3);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"v":{"a":1,"b":[2]},"w":3})");
}

}  // namespace
}  // namespace vn::json
