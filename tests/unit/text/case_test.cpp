/*
 * Checks upper- and lower-casing of UTF-8 text against fixed byte strings, including mappings that
 * change the length and those that depend on neighbouring characters. One test switches the
 * process locale to show that the result does not depend on it. The ASCII helpers are held to a
 * narrower rule: bytes outside the ASCII letters pass through unchanged.
 */
#include "text/case.h"

#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vn::text {
namespace {

// The name goes into the failure message, because many of the texts are hard to tell apart when
// printed.
struct CaseMapping {
  const char* name;
  std::string in;
  std::string expected;
};

TEST(CaseMapping, UpperUsesFullRootMappings) {
  // The output can differ in length from the input: the one-character ligature becomes two
  // letters, and an ill-formed byte grows to the three bytes of U+FFFD. The sharp s literal is
  // split because the e after \x9F would be read as another hex digit.
  const std::vector<CaseMapping> cases = {
      {"ascii", "select 1", "SELECT 1"},
      {"sharp s expands",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"dotless i", "\xC4\xB1", "I"},
      {"dotted i stays I outside Turkish", "i", "I"},
      {"long s", "\xC5\xBF", "S"},
      {"ligature fi expands", "\xEF\xAC\x81", "FI"},
      {"titlecase dz", "\xC7\x85", "\xC7\x84"},
      {"greek with accents", "\xCE\xAC", "\xCE\x86"},
      {"unchanged CJK", "\xE6\x95\xB0\xE6\x8D\xAE", "\xE6\x95\xB0\xE6\x8D\xAE"},
      {"ill-formed bytes become U+FFFD", "a\xFF", "A\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.expected) << c.name;
}

TEST(CaseMapping, LowerUsesFullRootMappings) {
  // Sigma depends on its surroundings: after a letter and before a blank or the end it becomes the
  // final form, while alone it becomes the ordinary one. A mapping that sees one character at a
  // time cannot pass these rows.
  const std::vector<CaseMapping> cases = {
      {"ascii", "SELECT", "select"},
      {"latin accents", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ -> été
      {"capital I with dot keeps the dot as a combining mark", "\xC4\xB0", "i\xCC\x87"},
      {"plain I is not Turkish-lowered", "I", "i"},
      // ὈΔΥΣΣΕΎΣ -> ὀδυσσεύς: only the word-final sigma becomes ς
      {"final sigma", "\xE1\xBD\x88\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\x8E\xCE\xA3",
       "\xE1\xBD\x80\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x8D\xCF\x82"},
      {"final sigma before a blank", "\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2"},
      {"lone sigma is not final", "\xCE\xA3", "\xCF\x83"},
      {"sharp s stays", "\xC3\x9F", "\xC3\x9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.expected) << c.name;
}

TEST(CaseMapping, IgnoresTheProcessLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // The name is copied because a later setlocale call may overwrite the storage behind the
  // pointer.
  const std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "tr_TR.UTF-8");  // may not exist; the mapping must not care either way
  EXPECT_EQ(to_upper("i"), "I");
  EXPECT_EQ(to_lower("I"), "i");
  // The locale belongs to the whole process, so it is put back for the tests that follow. The
  // checks above are EXPECTs, which do not return early and skip this.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(CaseMapping, AsciiVariantsLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("\xC3\x89"
                        "Ab-Z"),
            "\xC3\x89"
            "ab-z");
  EXPECT_EQ(ascii_upper("stra\xC3\x9F"
                        "e\xFF"),
            "STRA\xC3\x9F"
            "E\xFF");
  EXPECT_TRUE(eq_ignore_ascii_case("Select", "sELECT"));
  // These are the upper and lower case of one accented letter. They count as different here, since
  // just the ASCII letters are folded.
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  // A common prefix is not enough: the lengths must match.
  EXPECT_FALSE(eq_ignore_ascii_case("abc", "abcd"));
}

}  // namespace
}  // namespace vn::text
