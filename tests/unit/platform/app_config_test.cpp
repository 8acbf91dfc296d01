/*
 * Checks the text form of the settings in both directions, without touching the disk. A table of
 * inputs goes through the parser and each verdict and folder is compared, then settings are
 * rendered, matched byte for byte and parsed again. Both functions return a Result, so a refusal
 * is told apart from valid settings that name no folder.
 */
#include "platform/app_config.h"

#include <gtest/gtest.h>

namespace vn::platform {
namespace {

struct ReadCase {
  const char* text;
  bool valid;
  // Empty both when the text is refused and when it is accepted without a folder; valid tells the
  // two apart.
  std::optional<std::string> folder;
};

TEST(AppConfigTest, ReadsTheSettingsFileByItsRules) {
  const ReadCase cases[] = {
      {"{}", true, std::nullopt},
      {"  \n{ }\t\n", true, std::nullopt},
      {R"({"cache_directory": null})", true, std::nullopt},
      {R"({"cache_directory": "D:\\db"})", true, "D:\\db"},
      {R"({"other": [1, {"cache_directory": 5}], "cache_directory": "/srv/db", "x": true})", true, "/srv/db"},
      {R"({"cache_directory": "/a", "cache_directory": "/b"})", false, std::nullopt},
      {R"({"cache_directory": null, "cache_directory": "/b"})", false, std::nullopt},
      {R"({"cache_directory": 5})", false, std::nullopt},
      {R"({"cache_directory": ["/a"]})", false, std::nullopt},
      {R"({"cache_directory": "/a"} {})", false, std::nullopt},
      {R"({} {})", false, std::nullopt},
      {"[]", false, std::nullopt},
      {R"(["/one"])", true, "/one"},
      {"[null]", true, std::nullopt},
      {R"(["/one", "/two"])", false, std::nullopt},
      {"[5]", false, std::nullopt},
      {"\"/bare\"", false, std::nullopt},
      {"", false, std::nullopt},
      {"{", false, std::nullopt},
      {"\xEF\xBB\xBF{}", false, std::nullopt},
  };
  for (const ReadCase& c : cases) {
    Result<AppConfig> r = parse_app_config(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    // A wrong verdict is already reported above; this guard keeps a refused result from being
    // dereferenced.
    if (r && c.valid) {
      EXPECT_EQ(r->cache_directory, c.folder) << c.text;
    }
  }
}

TEST(AppConfigTest, WritesThreeLinesAndReadsBack) {
  Result<std::string> text = render_app_config(AppConfig{"D:\\db"});
  ASSERT_TRUE(text);
  // The single backslash of the value becomes two in the output, and no newline follows the
  // closing brace.
  EXPECT_EQ(*text, "{\n  \"cache_directory\": \"D:\\\\db\"\n}");
  EXPECT_EQ(parse_app_config(*text)->cache_directory, "D:\\db");

  EXPECT_EQ(*render_app_config(AppConfig{}), "{\n  \"cache_directory\": null\n}");
  // Non-ASCII stays UTF-8; control characters are escaped.
  EXPECT_EQ(*render_app_config(AppConfig{"/数据/\"q\"\t"}),
            "{\n  \"cache_directory\": \"/数据/\\\"q\\\"\\t\"\n}");
}

TEST(AppConfigTest, RefusesToWriteTextThatIsNotUtf8) {
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_FALSE(render_app_config(AppConfig{std::string("/bad\xFF")}));
}

}  // namespace
}  // namespace vn::platform
