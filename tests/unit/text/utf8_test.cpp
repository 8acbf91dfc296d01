/*
 * Checks how UTF-8 text is validated, repaired, counted, cut and trimmed. Ill-formed input is not
 * an error for the lossy functions: each maximal part that could have begun a character becomes
 * one U+FFFD. Decoding character by character, counting and appending are held to the same
 * substitution, so their results agree. Cuts by byte or by character must not split a valid
 * character.
 */
#include "text/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vn::text {
namespace {

// A std::string rather than a literal, so that + joins it to the other expected parts.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  // A cut-off start of a valid sequence counts once: E2 82 gives one replacement. Bytes that
  // cannot belong together count one by one: ED may not be followed by A0, so ED A0 80 gives
  // three.
  const std::vector<LossyCase> cases = {
      {"empty", "", ""},
      {"valid multi-byte text", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"control characters are valid", std::string("a\0\n\x7F", 4), std::string("a\0\n\x7F", 4)},
      {"truncated 4-byte sequence mid-text", "Hello \xF0\x90\x80World", "Hello " + R + "World"},
      {"truncated 3-byte sequence at end", "ab\xE2\x82", "ab" + R},
      {"truncated 2-byte sequence at end", "\xC3", R},
      {"lead byte followed by ASCII",
       "\xE2\x82"
       "A",
       R + "A"},
      {"lone continuation bytes", "\x80\xBF", R + R},
      {"overlong 2-byte (C0, C1)", "\xC0\xAF\xC1\xBF", R + R + R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"highest code point is valid", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"F5..FF are never valid", "\xF5\xF8\x88\x80\x80\x80\xFE\xFF", R + R + R + R + R + R + R + R},
      {"Unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.expected) << c.name;
    // The repair leaves valid text alone and changes the ill-formed rows, so comparing bytes with
    // expected also tells whether the input is valid.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.name;
    // Char-by-char decoding agrees with the lossy text.
    std::string rebuilt;
    // The loop has no step of its own: next_char takes pos by reference and must move it by at
    // least one byte, even on ill-formed input, or this would not end.
    for (std::size_t pos = 0; pos < c.bytes.size();) append_utf8(rebuilt, next_char(c.bytes, pos));
    EXPECT_EQ(rebuilt, c.expected) << c.name;
  }
}

TEST(Utf8, ValidPrefixStopsAtFirstIllFormedByte) {
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9\xFF"
                              "cd"),
            4u);
  // A sequence cut off by the end of the text is not part of the valid prefix: just a and b count.
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);
  EXPECT_EQ(valid_utf8_prefix("abc"), 3u);
}

TEST(Utf8, AppendUtf8ReplacesNonCharacters) {
  std::string out;
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\U0001F600');
  // A surrogate and a number above U+10FFFF have no UTF-8 form, so each appends U+FFFD behind what
  // is already there.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xC3\xA9\xF0\x9F\x98\x80" + R + R);
}

TEST(Utf8, CountsAndTruncatesByCharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(char_count(""), 0u);
  // FF stands alone and E2 82 is one cut-off sequence, so three bytes count as two characters.
  EXPECT_EQ(char_count("\xFF\xE2\x82"), 2u);  // as their U+FFFD substitutes
  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_chars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(truncate_chars(text, 10), text);
  // The characters take 1, 2, 3 and 4 bytes. A limit of 2 falls inside the second one and goes
  // back to 1; a limit of 9 falls inside the last one and goes back to 6.
  EXPECT_EQ(truncate_bytes(text, 2), "a");  // inside é
  EXPECT_EQ(truncate_bytes(text, 3), "a\xC3\xA9");
  EXPECT_EQ(truncate_bytes(text, 9), "a\xC3\xA9\xE2\x82\xAC");  // inside 😀
  EXPECT_EQ(truncate_bytes(text, 100), text);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, trimmed, start, end;
  };
  // In the last row A0 stands alone, so it is an ill-formed byte and not the no-break space, which
  // is C2 A0.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      // U+3000, U+00A0, U+0085, U+2029, U+202F, U+1680, U+2000, U+200A
      {"\xE3\x80\x80\xC2\xA0x\xC2\x85\xE2\x80\xA9", "x", "x\xC2\x85\xE2\x80\xA9", "\xE3\x80\x80\xC2\xA0x"},
      {"\xE2\x80\xAF\xE1\x9A\x80y\xE2\x80\x80\xE2\x80\x8A", "y", "y\xE2\x80\x80\xE2\x80\x8A",
       "\xE2\x80\xAF\xE1\x9A\x80y"},
      // U+200B and U+FEFF are not White_Space
      {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF",
       "\xE2\x80\x8Bz\xEF\xBB\xBF"},
      // ill-formed bytes are not white space and stop the trim
      {" \xFF \xA0", "\xFF \xA0", "\xFF \xA0", " \xFF \xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
  EXPECT_TRUE(is_blank(" \xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Utf8, AsCharsViewsBinaryBuffers) {
  // 0xFF lies above the range of a signed char, yet it must reach the decoder as the same byte and
  // be replaced there.
  const std::vector<std::uint8_t> bytes = {0x61, 0xFF};
  EXPECT_EQ(to_utf8_lossy(as_chars(bytes)), "a" + R);
}

}  // namespace
}  // namespace vn::text
