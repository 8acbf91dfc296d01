/*
 * Pins down the switch that decides whether writes are allowed, first as a parser of plain text,
 * then through conf/app.conf below a directory. Read-only is the default in both: missing, empty
 * or malformed text gives true, and the first line whose key is readonly settles the answer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "query/readonly_mode.h"

namespace vn::query {
namespace {

TEST(ReadonlySwitch, OnlyTheFirstReadonlyLineWithExactlyFalseAllowsWrites) {
  struct Case {
    const char* text;
    bool readonly;
  };
  // With a byte order mark in front, the first line's key no longer matches, so the parser goes on
  // to the next line. That is why the mark alone stays read-only while the same text with a
  // second, plain line allows writes.
  const Case cases[] = {
      {"", true},
      {"readonly=false", false},
      {"readonly = false", false},
      {"   readonly   =   false   ", false},
      {"readonly=False", true},
      {"readonly=0", true},
      {"readonly=\"false\"", true},
      {"readonly=false #comment", true},
      {"readonly=true\nreadonly=false", true},
      {"readonly=false\nreadonly=true", false},
      {"#readonly=false", true},
      {"  # readonly=false", true},
      {"Readonly=false", true},
      {"readonly:false", true},
      {"\xEF\xBB\xBFreadonly=false", true},
      {"\xEF\xBB\xBFreadonly=false\nreadonly=false", false},
      {"readonly=false\r\n", false},
      {"# settings\r\nother=1\r\nreadonly=false\r\n", false},
      {"readonly=", true},
      {"readonly=false=1", true},
      {"readonly\xC2\xA0=\xE3\x80\x80" "false", false},  // Unicode white space is trimmed too
      {"readonly=false\xFF", true},                          // not UTF-8: the whole file counts as absent
  };
  for (const auto& c : cases) EXPECT_EQ(readonly_from_switch_text(c.text), c.readonly) << c.text;
}

TEST(ReadonlySwitch, ReadsTheFileAnewEachTime) {
  // The process id keeps test programs running side by side out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vn-readonly-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(is_readonly_mode_in(dir)) << "no conf folder";
  std::filesystem::create_directories(dir / "conf");
  { std::ofstream(dir / "conf" / "app.conf") << ""; }
  EXPECT_TRUE(is_readonly_mode_in(dir)) << "empty file";
  { std::ofstream(dir / "conf" / "app.conf") << "readonly=false\n"; }
  // The temporary stream closes at the end of its statement, so the text is on disk before this
  // read.
  EXPECT_FALSE(is_readonly_mode_in(dir));
  { std::ofstream(dir / "conf" / "app.conf") << "readonly=true\n"; }
  EXPECT_TRUE(is_readonly_mode_in(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vn::query
